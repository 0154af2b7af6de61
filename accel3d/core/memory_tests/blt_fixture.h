// Surfaces in the display driver's memory, laid out linearly by a fake hardware layer, and recording
// fakes of the blit, transfer and flip slots in the device's table copy.
#pragma once
#include <vector>

#include "core/blt.h"
#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "ddi/ddraw_blt.h"
#include "ddi/ddraw_surface.h"
#include "memory_fixture.h"

namespace memtest {

// What the fake slots are to answer, and copies of the requests they were given. Requests are
// stored by value because the callers pass pointers to structures of their own. Assigning a fresh
// BltSlots resets both halves at once, so a test sets its answers after that assignment, not
// before.
struct BltSlots {
  HRESULT answer = S_OK;  // of slots 16, 17, 19, 20
  std::vector<DdFillRequest> fills;
  std::vector<DdUploadRequest> uploads;
  std::vector<DdReadbackRequest> readbacks;
  std::vector<DdRectRequest> copies;
  std::vector<std::pair<SurfRecord*, ULONG>> flips;  // target, immediate flag
  ULONG flipDoneAfter = 0;  // slot 26 answers busy this many times
  std::vector<ULONG> vblank;  // slot 23's answers in turn; the last repeats
  ULONG vblankAsked = 0;
  ULONG scanLine = 77;
  ULONG gdiCalls = 0;
  LONG gdiDepth = 0;  // the mask stack's depth the GDI operation saw
};
// The fakes are plain functions with no argument for test state, so they reach the running fixture
// through these pointers. BltTest::SetUp sets them before a fake can be called.
inline BltSlots* g_slots = nullptr;
inline DeviceRecord* g_bltDevice = nullptr;

extern "C" {
// Pitches are rounded up to 256 bytes: a 16 x 16 surface at 32 bits has 64-byte rows, so it gets
// pitch 256, 64 pitch pixels and 4096 bytes in total. Block formats count rows of 4 x 4 blocks
// instead of pixel rows. Tests must therefore step by ulPitch and not by width times pixel size.
inline HRESULT APIENTRY FakeLinearCreate(DeviceRecord*, SurfRecord* s, PVOID, PVOID request) {
  auto* r = static_cast<SurfCreateRequest*>(request);
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  const ULONG bytes = block ? block * ((s->ulWidth + 3) / 4) : s->ulWidth * (s->ulBpp / 8);
  r->ulPitch = (bytes + 255) / 256 * 256;
  r->ulPitchPixels = block ? r->ulPitch : r->ulPitch / (s->ulBpp / 8);
  r->ulRows = block ? (s->ulHeight + 3) / 4 : s->ulHeight;
  r->ulSize = r->ulPitch * r->ulRows;
  r->ulAlignment = 256;
  r->ulAllocate = 1;
  return S_OK;
}
inline HRESULT APIENTRY FakeFinishOk(DeviceRecord*, SurfRecord*, LONG) { return S_OK; }
inline HRESULT APIENTRY FakeSurfaceOk(DeviceRecord*, SurfRecord*) { return S_OK; }
inline HRESULT APIENTRY FakeFill(DeviceRecord*, PVOID r) {
  g_slots->fills.push_back(*static_cast<DdFillRequest*>(r));
  return g_slots->answer;
}
inline HRESULT APIENTRY FakeUpload(DeviceRecord*, PVOID r) {
  g_slots->uploads.push_back(*static_cast<DdUploadRequest*>(r));
  return g_slots->answer;
}
inline HRESULT APIENTRY FakeReadback(DeviceRecord*, PVOID r) {
  g_slots->readbacks.push_back(*static_cast<DdReadbackRequest*>(r));
  return g_slots->answer;
}
inline HRESULT APIENTRY FakeCopy(DeviceRecord*, PVOID r) {
  g_slots->copies.push_back(*static_cast<DdRectRequest*>(r));
  return g_slots->answer;
}
// A flip writes its commands into the current buffer.
inline HRESULT APIENTRY FakeFlip(DeviceRecord* device, SurfRecord* target, ULONG, ULONG immediate) {
  g_slots->flips.push_back({target, immediate});
  if (ULONG* p = pCmdBufReserveDwords(device->CmdBufs.pCmdBufCur, 1)) *p = 0x80000000;
  return S_OK;
}
// The counter runs on past the end of the list while the answer stays at the last entry: {1, 0}
// reads 1, 0, 0 and so on. An empty list reads as 0.
inline ULONG APIENTRY FakeVblank(DeviceRecord*, ULONG) {
  auto& v = g_slots->vblank;
  const ULONG i = g_slots->vblankAsked++;
  return v.empty() ? 0 : v[i < v.size() ? i : v.size() - 1];
}
inline ULONG APIENTRY FakeScanLine(DeviceRecord*, ULONG) { return g_slots->scanLine; }
// Query 4 is the one that can be busy, and each busy answer uses up one count; other queries
// succeed and leave the count alone.
inline HRESULT APIENTRY FakeFlipDone(DeviceRecord*, SurfRecord*, ULONG what) {
  if (what != 4 || g_slots->flipDoneAfter == 0) return S_OK;
  --g_slots->flipDoneAfter;
  return DDERR_WASSTILLDRAWING;
}
// Ignores the handle, so whatever value dd holds leads to the device under test.
inline DeviceRecord* APIENTRY BltDeviceFromHandle(HANDLE) { return g_bltDevice; }
}

inline DDPIXELFORMAT RgbFormat(ULONG bpp) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_RGB, f.dwRGBBitCount = bpp;
  return f;
}

// A DirectDraw surface as the runtime hands it: its record in video memory, or system memory.
struct DdSurface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  std::vector<BYTE> sysmem;
  // dwReserved1 carries the record and is read back by FlipTest::rec. The record is borrowed and
  // is read here, so it must not be null. lpGbl points into this same object, which means a copied
  // DdSurface would still refer to the first one's g.
  DdSurface(SurfRecord* r, DWORD caps = DDSCAPS_VIDEOMEMORY) {
    g.dwReserved1 = reinterpret_cast<ULONG_PTR>(r);
    g.wWidth = r->ulWidth, g.wHeight = r->ulHeight, g.ddpfSurface = r->PixelFormat;
    g.lPitch = LONG(r->ulPitch);
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps;
  }
  // The 64 spare bytes leave room for moving the start up by as much as 31 bytes to reach the
  // alignment.
  DdSurface(ULONG w, ULONG h, ULONG bpp, ULONG pitch) : sysmem(pitch * h + 64) {
    g.wWidth = w, g.wHeight = h, g.ddpfSurface = RgbFormat(bpp), g.lPitch = LONG(pitch);
    // 32-byte aligned memory, as applications' surfaces usually are
    g.fpVidMem = (reinterpret_cast<ULONG_PTR>(sysmem.data()) + 31) & ~ULONG_PTR{31};
    l.lpGbl = &g, l.ddsCaps.dwCaps = DDSCAPS_SYSTEMMEMORY;
  }
  BYTE* bytes() { return reinterpret_cast<BYTE*>(g.fpVidMem); }
};

class BltTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    g_slots = &slots;
    g_bltDevice = device.get();
    DriverCalls.pfnDeviceFromHandle = BltDeviceFromHandle;
    // The record size given here and the element size of the pool below have to agree, as surface
    // records come from that pool.
    device->Hwl.cjSurface = 744;
    device->pSurfPool = pPoolCreate(744, 0, 0, 0);
    device->Hwl.pfnSurfaceCreate = FakeLinearCreate;
    device->Hwl.pfnSurfaceFinish = FakeFinishOk;
    device->Hwl.pfnSurfaceDestroy = FakeSurfaceOk;
    device->Hwl.pfnSurfaceNotify = FakeFlipDone;
    vCmdBufInit(device.get());
    vMgpuStackReset(device.get(), 1);
  }
  // Surfaces go first, while the device, its command buffers and the pool that holds their records
  // still exist; the pool goes after them.
  void TearDown() override {
    for (SurfRecord* s : made) vSurfDestroyInternal(s, device.get());
    vStagingRelease(device.get());
    vCmdBufTeardown(device.get());
    vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
    MemoryTest::TearDown();
  }
  // SetUp leaves these four slots unset, so a test that skips this call exercises the CPU paths
  // instead.
  void UseLayerSlots() {
    device->Hwl.pfnColorFill = FakeFill;
    device->Hwl.pfnUploadFromSysMem = FakeUpload;
    device->Hwl.pfnReadbackToSysMem = FakeReadback;
    device->Hwl.pfnBlt = FakeCopy;
  }
  // Returns null when creation fails. A surface that was made is listed in `made`, and TearDown
  // destroys it; tests do not free it themselves.
  SurfRecord* Make(ULONG w, ULONG h, ULONG bpp = 32) {
    const DDPIXELFORMAT f = RgbFormat(bpp);
    SurfRecord* s = pSurfCreateInternalRect(&f, device.get(), w, h);
    if (s) made.push_back(s);
    return s;
  }
  // Runs `body` on the surface's mapped bytes.
  template <class F>
  void Mapped(SurfRecord* s, F&& body) {
    auto* p = static_cast<BYTE*>(bSurfLockMemory(0, device.get(), s, 0, nullptr));
    // A failed assertion leaves just this function, without calling the body, and the calling test
    // carries on. Pixel would then return 0.
    ASSERT_NE(p, nullptr);
    body(p);
    bSurfUnlockMemory(device.get(), s);
  }
  ULONG Pixel(SurfRecord* s, ULONG x, ULONG y) {
    ULONG v = 0;
    Mapped(s, [&](BYTE* p) { std::memcpy(&v, p + y * s->ulPitch + x * 4, 4); });
    return v;
  }
  DD_DIRECTDRAW_GLOBAL dd{reinterpret_cast<PVOID>(0x2D), 0, 0};
  BltSlots slots;
  std::vector<SurfRecord*> made;
};

}  // namespace memtest
