// Video-acceleration image binding: loading the outside image, the services table handed to it, its
// entry table, and the three video objects each device makes through it.
#include <cstring>
#include <mutex>

#include "callbacks_shared.h"
#include "core/cpu.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "mgpu/stats.h"
#include "win/status.h"

// One table for the process, filled by the image's init routine and read by index. An empty entry
// means that routine is absent, which the callers below test before each call.
VideoDllEntryTable VideoDllEntries;

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kMiniportSetVideo = 0x232180;

// The entry table is one for the process while each device holds its own load of the image: the
// table is filled at the first load and cleared when the last one goes, never under a working device.
std::mutex& LoadLock() {
  static std::mutex m;
  return m;
}
// Counts successful loads that are not yet unloaded. It is read and changed only under LoadLock.
ULONG g_imageLoads = 0;

using PFN_VID_INIT = void(APIENTRY*)(VideoDllServices* services, VideoDllEntryTable* entries);
using PFN_VID_CREATE_CDECL = PVOID(CDECLCALL*)(ULONG_PTR context, HANDLE hDev, DeviceRecord* device);
using PFN_VID_CREATE = PVOID(APIENTRY*)(ULONG_PTR context, HANDLE hDev, DeviceRecord* device);
using PFN_VID_OBJECT_CDECL = void(CDECLCALL*)(PVOID object);
using PFN_VID_OBJECT = void(APIENTRY*)(PVOID object);

template <typename Fn>
Fn Entry(ULONG k) {
  return reinterpret_cast<Fn>(VideoDllEntries.entry(k));
}

// ---- the simple services ----
// (device, surface record, horizontal, vertical): the factors arrive as the bits of 32-bit floats.
LONG APIENTRY lVidSvcSurfaceScale(DeviceRecord* device, SurfRecord* surface, ULONG horizontal, ULONG vertical) {
  FLOAT h, v;
  // Copies the bits instead of converting the number: 0x3F800000 arrives as 1.0, not as
  // 1065353216.0.
  std::memcpy(&h, &horizontal, 4);
  std::memcpy(&v, &vertical, 4);
  return lSurfSetScale(device, surface, h, v);
}


LONG APIENTRY lVidSvcDriverCall13(HANDLE hDev) {
  // An empty slot answers -1 here, while the two calls below answer 0.
  return DriverCalls.pfnStateWord ? DriverCalls.pfnStateWord(hDev) : -1;
}
ULONG_PTR APIENTRY lVidSvcDriverCall16(ULONG_PTR a) { return DriverCalls.pfnVideo16 ? DriverCalls.pfnVideo16(a) : 0; }
ULONG_PTR APIENTRY lVidSvcDriverCall17(ULONG_PTR a) { return DriverCalls.pfnVideo17 ? DriverCalls.pfnVideo17(a) : 0; }
void APIENTRY vVidSvcDriverCall18(ULONG_PTR a, ULONG_PTR b) {
  if (DriverCalls.pfnVideo18) DriverCalls.pfnVideo18(a, b);
}

ULONG APIENTRY ulVidSvcKernelServices(HANDLE hDev, PVOID table, ULONG requestId) {
  if (!DriverCalls.pfnKernelServices) return 4;
  if (table) {
    // The caller's table must have room for 116 bytes. It is cleared, then the size goes into the
    // first word and 4 into the second before the driver fills it.
    std::memset(table, 0, 116);
    static_cast<ULONG*>(table)[0] = 116;
    static_cast<ULONG*>(table)[1] = 4;
  }
  return DriverCalls.pfnKernelServices(hDev, table, requestId);
}

ULONG_PTR APIENTRY lVidSvcDriverCall38(ULONG_PTR a, ULONG kind, ULONG_PTR b) {
  // Kinds 1 to 6 pass, so the narrowing to a byte loses nothing.
  if (kind < 1 || kind > 6 || !DriverCalls.pfnVideoRequest) return 0;
  return DriverCalls.pfnVideoRequest(a, static_cast<BYTE>(kind), b);
}

// A nonzero begin opens a statistics frame. Zero closes it and then submits the current command
// buffer if there is one. The result is 1 in every case, even without a device.
LONG FASTCALL lVidSvcFrameMark(DeviceRecord* device, ULONG_PTR, ULONG begin) {
  if (!device) return 1;
  if (begin) {
    lStatsFrameBegin(device);
  } else {
    lStatsFrameEnd(device);
    if (device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  }
  return 1;
}

LONG FASTCALL lVidSvcStartThread(HANDLE miniport, const ULONG_PTR* start) {
  if (!start) return E_INVALIDARG;
  // The first word of the caller's pair is the thread routine, the second its context.
  ThreadStartRequest request{sizeof(ThreadStartRequest), reinterpret_cast<PFN_SYSTEM_THREAD>(start[0]),
                             reinterpret_cast<PVOID>(start[1]), nullptr};
  return lStartSystemThread(&request, miniport);
}

DWORD FASTCALL lVidSvcMiniportIoctl(HANDLE miniport, ULONG value) {
  DWORD returned = 0;
  return EngDeviceIoControl(miniport, kMiniportSetVideo, &value, sizeof(value), nullptr, 0, &returned);
}

PEVENT APIENTRY pVidSvcEventCreate() {
  PEVENT event = nullptr;
  return EngCreateEvent(&event) ? event : nullptr;
}
void FASTCALL vVidSvcEventDelete(PEVENT event) {
  if (event) EngDeleteEvent(event);
}
ULONG FASTCALL bVidSvcEventSet(ULONG_PTR, PEVENT event) {
  if (!event) return 0;
  // EngSetEvent reports the previous state, so 1 means that this call changed the event from unset
  // to set, and 0 that it was set already or is null.
  return EngSetEvent(event) ? 0 : 1;
}
ULONG FASTCALL ulVidSvcEventWait(ULONG_PTR, PEVENT event, LONG milliseconds) {
  if (!event) return 0;
  // -1 waits without limit, which a null timeout expresses.
  if (milliseconds == -1) return EngWaitForSingleObject(event, nullptr);
  LARGE_INTEGER timeout{};
  // A negative timeout is relative and counts units of 100 ns: 5 ms become -50000. Through the
  // unsigned cast, other negative inputs turn into very long waits instead of absolute times.
  timeout.QuadPart = -static_cast<LONGLONG>(static_cast<ULONG>(milliseconds)) * 10000;
  return EngWaitForSingleObject(event, &timeout);
}

// Kind 4 is refused, kind 1 gets nonpaged memory and other kinds get pageable memory. The block
// comes back zeroed and is released through bVidSvcMemFree.
PVOID APIENTRY pVidSvcMemAlloc(ULONG size, ULONG kind) {
  if (kind == 4) return nullptr;
  return EngAllocMem(FL_ZERO_MEMORY | (kind == 1 ? FL_NONPAGED_MEMORY : 0), size, kTag);
}
BOOL APIENTRY bVidSvcMemFree(PVOID memory, ULONG_PTR) {
  if (memory) EngFreeMem(memory);
  return TRUE;
}

void APIENTRY vVidSvcQueryMgpu(DeviceRecord* device, ULONG flag, ULONG* out) {
  // Only flag 0 is answered. For any other flag the caller's variable keeps its old value.
  if (out && flag == 0) *out = device && bMgpuModeOn(device) ? 1 : 0;
}

void APIENTRY vVidSvcSurfaceNotify(DeviceRecord* device, const ULONG_PTR* notice, ULONG_PTR) {
  if (device && notice) vDD4DISPSurfaceNotify(device, notice);
}

// Builds the table passed to the image's init routine. Offsets are in bytes and each word is four
// bytes wide, so 0x4C lands in word 19. Words that nobody sets stay zero from the memset.
void vBuildServices(VideoDllServices* s) {
  std::memset(s, 0, sizeof(*s));
  auto put = [s](ULONG offset, auto fn) { s->aulWord[offset / 4] = reinterpret_cast<ULONG_PTR>(fn); };
  s->aulWord[0] = sizeof(VideoDllServices);
  put(0x04, lVidSvcSurfaceScale);
  put(0x08, dDdHslEscape);
  put(0x0C, pDdHslQueryDeviceObject);
  put(0x10, bDdHslQueryRegistryValue);
  put(0x14, bDdHslQueryCIInfo);
  put(0x18, pDdHslSharedMemCalloc);
  put(0x1C, bDdHslSharedMemFree);
  put(0x20, vDdHslVideoMemoryAlloc);
  put(0x24, bDdHslVideoMemoryFree);
  put(0x28, lVidSvcDriverCall13);
  put(0x4C, lVidSvcDriverCall16);
  put(0x50, lVidSvcDriverCall17);
  put(0x54, vVidSvcDriverCall18);
  put(0x5C, ulVidSvcKernelServices);
  // This word holds the value returned by pDxDeviceLock(), not the address of a service routine.
  s->aulWord[0x70 / 4] = reinterpret_cast<ULONG_PTR>(pDxDeviceLock());
  put(0x78, lVidSvcDriverCall38);
  put(0x7C, lVidSvcSetVideoState);
  put(0x80, lVidSvcFrameMark);
  put(0x84, lVidSvcStartThread);
  put(0x88, lVidSvcMiniportIoctl);
  put(0x8C, pVidSvcEventCreate);
  put(0x90, vVidSvcEventDelete);
  put(0x94, bVidSvcEventSet);
  put(0x98, ulVidSvcEventWait);
  put(0x9C, pVidSvcMemAlloc);
  put(0xA0, bVidSvcMemFree);
  put(0xC0, vVidSvcQueryMgpu);
  put(0xC4, vVidSvcSurfaceNotify);
  // Runs last because the memset above would wipe out whatever it adds.
  vVidSurfaceServices(s);
}

// Drops one device's load. When the count reaches zero the shared table is cleared, so Entry
// returns null instead of an address inside an image that is gone.
void vUnloadImage(HANDLE image) {
  std::lock_guard<std::mutex> g(LoadLock());
  EngUnloadImage(image);
  if (g_imageLoads && --g_imageLoads == 0) {
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
  }
}

}  // namespace

PVOID APIENTRY pDdHslSharedMemCalloc(ULONG size) { return EngAllocMem(FL_ZERO_MEMORY, size, kTag); }

// Spreads three bits over the device's video state: bit 1 goes to ulStateWord, bit 0 to
// ulSecondWord, and bit 2 sets the playback mark if the setting allows it. With bits 7 on a
// cleared state, all three are set provided the setting is nonzero. The setting's value is
// returned.
extern "C" LONG APIENTRY lVidSvcSetVideoState(DeviceRecord* device, ULONG bits) {
  if (!device) return 0;
  VideoImageState& v = device->Video;
  const ULONG before = v.ulStateWord;
  v.ulStateWord = (v.ulStateWord & ~2u) | (bits & 2u);
  // The notification goes out only when bit 1 changes, so repeating the same state stays silent.
  if ((before ^ v.ulStateWord) & 2u) vEscNotifyState((bits & 2u) ? 1 : 0, device, 16);
  v.ulSecondWord = (v.ulSecondWord & ~1u) | (bits & 1u);
  const LONG allowed = static_cast<LONG>(ulSettingOf(device, SET_MMRRAllowed));
  v.ulPlaybackMark = allowed && (bits & 4u) ? 1 : 0;
  return allowed;
}

// Each call takes its own load of the image, but the init routine runs only when the count was
// zero. A null result means the image or its init routine was not found, and then the count has
// not moved.
HANDLE bVidDllLoad() {
  HANDLE image = EngLoadImage(u"vidaccel");
  if (!image) return nullptr;
  auto init = reinterpret_cast<PFN_VID_INIT>(EngFindImageProcAddress(image, "vMMDLLInitFuncs"));
  if (!init) {
    // Unloads directly instead of through vUnloadImage, because this load was never counted.
    EngUnloadImage(image);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(LoadLock());
  if (g_imageLoads++ == 0) {
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
    VideoDllEntries.cjSize = sizeof(VideoDllEntries);
    // The table lives on this stack frame, so the image has to take what it needs from it during
    // init.
    VideoDllServices services;
    vBuildServices(&services);
    init(&services, &VideoDllEntries);
  }
  return image;
}

// Returns TRUE on every path: a missing image or entry leaves the matching object pointers unset
// and does not fail the device.
BOOL bVidDllObjectsCreate(DeviceRecord* device) {
  device->hVideoImage = bVidDllLoad();
  if (!device->hVideoImage) return TRUE;
  const ULONG_PTR context = device->ulVideoContext;
  HANDLE hDev = device->hDev2D;
  if (auto a = Entry<PFN_VID_CREATE>(18)) device->pVideoObjA = a(context, hDev, device);
  if (auto b = Entry<PFN_VID_CREATE_CDECL>(1)) device->pVideoObjB = b(context, hDev, device);
  // Object A is not kept without object B, so it is destroyed again when B could not be made.
  // Object C is created regardless of the other two.
  if (!device->pVideoObjB && device->pVideoObjA) {
    if (auto destroyA = Entry<PFN_VID_OBJECT>(20)) destroyA(device->pVideoObjA);
    device->pVideoObjA = nullptr;
  }
  if (auto c = Entry<PFN_VID_CREATE>(13)) device->pVideoObjC = c(context, hDev, device);
  return TRUE;
}

// The objects go first because their destroy routines are reached through the table, which the
// unload may clear. Null checks let it run after a partial creation, and the cleared fields make a
// second call do nothing.
void vVidDllObjectsDestroy(DeviceRecord* device) {
  if (device->pVideoObjA) {
    if (auto f = Entry<PFN_VID_OBJECT>(20)) f(device->pVideoObjA);
    device->pVideoObjA = nullptr;
  }
  if (device->pVideoObjB) {
    if (auto f = Entry<PFN_VID_OBJECT_CDECL>(3)) f(device->pVideoObjB);
    device->pVideoObjB = nullptr;
  }
  if (device->pVideoObjC) {
    if (auto f = Entry<PFN_VID_OBJECT>(16)) f(device->pVideoObjC);
    device->pVideoObjC = nullptr;
  }
  if (device->hVideoImage) vUnloadImage(device->hVideoImage);
  device->hVideoImage = nullptr;
}

namespace {
// One call per routine and argument count: GCC merges two calls in one function that differ only in
// their convention.
using PFN_VID_2 = LONG(APIENTRY*)(PVOID, PVOID);
using PFN_VID_3 = LONG(APIENTRY*)(PVOID, PVOID, PVOID);
using PFN_VID_2_CDECL = LONG(CDECLCALL*)(PVOID, PVOID);
using PFN_VID_3_CDECL = LONG(CDECLCALL*)(PVOID, PVOID, PVOID);
__attribute__((noipa)) LONG lCallCalleePops2(ULONG_PTR p, PVOID o, PVOID a) { return reinterpret_cast<PFN_VID_2>(p)(o, a); }
__attribute__((noipa)) LONG lCallCalleePops3(ULONG_PTR p, PVOID o, PVOID a, PVOID b) {
  return reinterpret_cast<PFN_VID_3>(p)(o, a, b);
}
__attribute__((noipa)) LONG lCallCallerPops2(ULONG_PTR p, PVOID o, PVOID a) {
  return reinterpret_cast<PFN_VID_2_CDECL>(p)(o, a);
}
__attribute__((noipa)) LONG lCallCallerPops3(ULONG_PTR p, PVOID o, PVOID a, PVOID b) {
  return reinterpret_cast<PFN_VID_3_CDECL>(p)(o, a, b);
}
}  // namespace

// Calls a table entry with an object and one or two arguments. A result of 0 can come from the
// entry or from a call that was not made; pass called to tell them apart.
LONG lVidEntryCall(ULONG entry, PVOID object, ULONG count, const PVOID* args, BOOL* called) {
  const ULONG_PTR p = VideoDllEntries.entry(entry);
  const BOOL there = p && object && (count == 1 || count == 2) ? TRUE : FALSE;
  if (called) *called = there;
  if (!there) return 0;
  // The image fixes the convention per entry: these pop their own arguments, the rest leave it to us.
  const bool calleePops = entry == 5 || (entry >= 13 && entry <= 24) || (entry >= 26 && entry <= 34) ||
                          (entry >= 36 && entry <= 38);
  // The convention must match the entry, since a wrong one leaves the stack pointer off by the
  // size of the arguments. args[1] is read only for a count of 2.
  if (count == 1) return calleePops ? lCallCalleePops2(p, object, args[0]) : lCallCallerPops2(p, object, args[0]);
  return calleePops ? lCallCalleePops3(p, object, args[0], args[1]) : lCallCallerPops3(p, object, args[0], args[1]);
}

LONG lVidEntryCall(ULONG entry, PVOID object, PVOID data, BOOL* called) {
  return lVidEntryCall(entry, object, 1, &data, called);
}

LONG lVidSurfaceHook(PVOID a, PVOID b) { return lVidEntryCall(22, a, b, nullptr); }

// Asks the image about FOURCC surfaces only. Without object B or entry 11 the call yields 0 and
// the answer is FALSE.
BOOL bVidClaimsSurface(DeviceRecord* device, DD_SURFACE_GLOBAL* g) {
  constexpr ULONG kVidEntryClaims = 11;
  if (!device || !g || !(g->ddpfSurface.dwFlags & DDPF_FOURCC)) return FALSE;
  return lVidEntryCall(kVidEntryClaims, device->pVideoObjB, g, nullptr) != 0 ? TRUE : FALSE;
}
