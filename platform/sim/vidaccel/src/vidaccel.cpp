// The video-acceleration image as the device core sees it: the hand-over export fills chosen entries
// with the conventions the core calls them with, and the objects are made through the core's services.
#include <cstring>

#include "sim/vidaccel.h"

#define VIDACCEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

sim::VidaccelState g_state;
ULONG_PTR g_services[50];

template <typename Fn>
Fn Service(ULONG offset) {
  return reinterpret_cast<Fn>(g_services[offset / 4]);
}

// Objects are the core's shared memory: 16 bytes, a kind letter in the first.
PVOID pMake(char kind) {
  auto calloc16 = Service<PVOID(APIENTRY*)(ULONG)>(0x18);
  PVOID object = calloc16 ? calloc16(16) : nullptr;
  if (!object) return nullptr;
  static_cast<char*>(object)[0] = kind;
  ++g_state.ulLiveObjects;
  ++g_state.ulCreates[kind - 'A'];
  return object;
}
void vFree(PVOID object) {
  if (!object) return;
  ++g_state.ulDestroys[static_cast<char*>(object)[0] - 'A'];
  --g_state.ulLiveObjects;
  if (auto free16 = Service<BOOL(APIENTRY*)(PVOID)>(0x1C)) free16(object);
}

PVOID APIENTRY pCreateA(ULONG_PTR, HANDLE, PVOID device) {
  g_state.pLastDevice = device;
  // The register-argument services: a fresh event answers 1 when set the first time.
  auto create = Service<PVOID(APIENTRY*)()>(0x8C);
  auto set = Service<ULONG(FASTCALL*)(ULONG_PTR, PVOID)>(0x94);
  auto destroy = Service<void(FASTCALL*)(PVOID)>(0x90);
  if (create && set && destroy) {
    PVOID event = create();
    g_state.ulEventSetAnswer = event ? set(0, event) : 0xFFFFFFFF;
    destroy(event);
  }
  return pMake('A');
}
PVOID CDECLCALL pCreateB(ULONG_PTR, HANDLE, PVOID device) {
  g_state.pLastDevice = device;
#ifdef VIDACCEL_NO_OBJECT_B
  return nullptr;
#else
  return pMake('B');
#endif
}
PVOID APIENTRY pCreateC(ULONG_PTR, HANDLE, PVOID) { return pMake('C'); }
void APIENTRY vDestroyStd(PVOID object) { vFree(object); }
void CDECLCALL vDestroyCdecl(PVOID object) { vFree(object); }
void CDECLCALL vEventBits(PVOID, ULONG bits) { g_state.ulLastEventBits = bits; }
ULONG_PTR APIENTRY ulVpeAccess(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e;
}

}  // namespace

// The build without the hand-over export offers the same routine under another name.
#ifdef VIDACCEL_NO_EXPORT
#define VIDACCEL_INIT vMMDLLSetup
#else
#define VIDACCEL_INIT vMMDLLInitFuncs
#endif
VIDACCEL_EXPORT void APIENTRY VIDACCEL_INIT(const ULONG_PTR* services, ULONG_PTR* entries) {
  ++g_state.ulInitCalls;
  g_state.ulServicesSize = services ? static_cast<ULONG>(services[0]) : 0;
  g_state.ulEntriesSize = entries ? static_cast<ULONG>(entries[0]) : 0;
  if (!services || !entries || services[0] != sizeof(g_services)) return;
  std::memcpy(g_services, services, sizeof(g_services));
  g_state.pServices = g_services;
  g_state.ulLockWord = services[0x70 / 4];
  entries[1] = reinterpret_cast<ULONG_PTR>(pCreateB);
  entries[3] = reinterpret_cast<ULONG_PTR>(vDestroyCdecl);
  entries[10] = reinterpret_cast<ULONG_PTR>(vEventBits);
  entries[13] = reinterpret_cast<ULONG_PTR>(pCreateC);
  entries[16] = reinterpret_cast<ULONG_PTR>(vDestroyStd);
  entries[17] = reinterpret_cast<ULONG_PTR>(ulVpeAccess);
  entries[18] = reinterpret_cast<ULONG_PTR>(pCreateA);
  entries[20] = reinterpret_cast<ULONG_PTR>(vDestroyStd);
}

VIDACCEL_EXPORT sim::VidaccelState* CDECLCALL VidaccelTestState() { return &g_state; }
