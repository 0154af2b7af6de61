// Demonstration step: colour fills and copies on the CPU path, and a flip chain of three, driven
// through the device core's static libraries on the display driver's kernel services and memory.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/blt.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "core/obj_pool.h"
#include "core/settings.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "ddi/ddraw_blt.h"
#include "demo.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "win/status.h"

namespace {

// demoDevice hands this record out for every handle, so it has to be set before the device core
// first looks up a device.
DeviceRecord* g_demoDevice = nullptr;
// Raised once per demoFlip call, so the printed total shows how many flips reached the layer slot
// and not just DdFlip.
ULONG g_flipsProgrammed = 0;

ULONG APIENTRY demoServices(HANDLE, PVOID table, ULONG id) { return sim::ulAnswerAccel3dKernelServices(table, id); }
DeviceRecord* APIENTRY demoDevice(HANDLE) { return g_demoDevice; }
// The layers' surface and flip slots are not built yet: surfaces are laid out linearly, the display
// takes each flip at once and is never in vertical blank.
HRESULT APIENTRY demoCreate(DeviceRecord*, SurfRecord* s, PVOID, PVOID request) {
  // The pitch is rounded up to a multiple of 256 bytes. A 64-pixel row at 32 bits is exactly 256
  // bytes and stays so, giving 64 pitch pixels and 8192 bytes for 32 rows; a 65-pixel row would
  // need 260 bytes and get 512, or 128 pitch pixels.
  auto* r = static_cast<SurfCreateRequest*>(request);
  r->ulPitch = (s->ulWidth * (s->ulBpp / 8) + 255) / 256 * 256;
  r->ulPitchPixels = r->ulPitch / (s->ulBpp / 8);
  r->ulRows = s->ulHeight;
  r->ulSize = r->ulPitch * r->ulRows;
  r->ulAlignment = 256;
  r->ulAllocate = 1;
  return S_OK;
}
HRESULT APIENTRY demoFinish(DeviceRecord*, SurfRecord*, LONG) { return S_OK; }
HRESULT APIENTRY demoSurface(DeviceRecord*, SurfRecord*) { return S_OK; }
// Counts the call and reports success without touching any display state.
HRESULT APIENTRY demoFlip(DeviceRecord*, SurfRecord*, ULONG, ULONG) {
  ++g_flipsProgrammed;
  return S_OK;
}
HRESULT APIENTRY demoFlipDone(DeviceRecord*, SurfRecord*, ULONG) { return S_OK; }
ULONG APIENTRY demoVblank(DeviceRecord*, ULONG) { return 0; }

// Reads one pixel through a CPU lock held only for the copy. The offset takes four bytes per
// pixel, so it fits 32-bit surfaces only, and x and y are not range-checked. A refused lock gives
// 0, which looks the same as a pixel holding 0.
ULONG pixel(DeviceRecord* device, SurfRecord* s, ULONG x, ULONG y) {
  ULONG v = 0;
  if (auto* p = static_cast<BYTE*>(bSurfLockMemory(0, device, s, 0, nullptr))) {
    std::memcpy(&v, p + y * s->ulPitch + x * 4, 4);
    bSurfUnlockMemory(device, s);
  }
  return v;
}

int runBlt(const demo::Options&) {
  // The table is global, so the previous contents are kept and put back on both ways out. Clearing
  // it first leaves every entry null except the two set below.
  DriverCallsTable saved = DriverCalls;
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  DriverCalls.pfnKernelServices = demoServices;
  DriverCalls.pfnDeviceFromHandle = demoDevice;
  // The services object is built on the processor, so the processor is declared first and, by
  // reverse destruction, outlives it.
  sim::CommandProcessor processor;
  sim::KernelServicesAccel3d services(processor);
  // The vector zero-fills the storage, so every field not set below starts as 0 or null. It also
  // owns the record, which is gone once this function returns.
  std::vector<BYTE> bytes(sizeof(DeviceRecord));
  auto* device = reinterpret_cast<DeviceRecord*>(bytes.data());
  g_demoDevice = device;
  device->hDev2D = device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D00);
  device->ulGpuCount = 1;
  device->ullLocalMemSize = 256u << 20;
  auto settings = std::make_unique<HwlSettings>();
  SettingsInputs in{};
  in.ullLocalMemSize = device->ullLocalMemSize;
  vSettingsDefaults(settings->aulWord, &in);
  device->pSettings = settings.get();
  // The memory manager is opened only if the kernel services query succeeded.
  if (!bKernelServicesQuery(device) || !bMemMgrOpen(device)) {
    std::printf("   kernel services or memory manager refused\n");
    DriverCalls = saved;
    return 1;
  }
  vCmdBufInit(device);
  vMgpuStackReset(device, 1);
  // The same 744 goes to the device and to the surface pool; change both together.
  device->Hwl.cjSurface = 744;
  device->pSurfPool = pPoolCreate(744, 0, 0, 0);
  device->Hwl.pfnSurfaceCreate = demoCreate;
  device->Hwl.pfnSurfaceFinish = demoFinish;
  device->Hwl.pfnSurfaceDestroy = demoSurface;
  device->Hwl.pfnFlip = demoFlip;
  device->Hwl.pfnSurfaceNotify = demoFlipDone;
  device->Hwl.pfnGetVBlankStatus = demoVblank;
  device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = settings->aulWord[SET_FlipQueueSize];

  // 32 bits per pixel with no alpha mask, which matches the four-byte reads in pixel().
  const DDPIXELFORMAT rgb{sizeof(DDPIXELFORMAT), DDPF_RGB, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  SurfRecord* chain[3] = {};
  // All three creations are tried even if one fails; the check after the loop and the cleanup at
  // the end both allow for null entries.
  for (auto& s : chain) s = pSurfCreateInternalRect(&rgb, device, 64, 32);
  int status = chain[0] && chain[1] && chain[2] ? 0 : 1;
  if (status == 0) {
    // No fill or copy slot: the device core does both on the CPU through mapped memory.
    DdFillRequest fill = FillRequestOf(chain[0], 0xFF2040C0, nullptr);
    const LONG filled = lBltColorFill(device, &fill);
    DdFillRequest part = FillRequestOf(chain[0], 0xFFFFFFFF, nullptr);
    // Covers x 8 to 23 and y 8 to 15, so pixel (10,10) turns white while (0,0) keeps the first
    // fill's 0xFF2040C0.
    part.rect = RECTL{8, 8, 24, 16};
    lBltColorFill(device, &part);
    DdRectRequest copy = CopyRequestOf(chain[1], RECTL{0, 0, 64, 32}, chain[0], RECTL{0, 0, 64, 32});
    const LONG copied = lBltRect(device, &copy);
    // Repeats the copy request with only the flags changed. Its result is printed but does not
    // affect the step's status.
    DdRectRequest keyed = copy;
    keyed.ulFlags = RECT_SRC_KEY;
    const LONG refused = lBltRect(device, &keyed);
    std::printf("   fill 64 x 32 -> 0x%08lX, pixel (0,0) 0x%08lX, (10,10) 0x%08lX\n", static_cast<unsigned long>(filled),
                static_cast<unsigned long>(pixel(device, chain[0], 0, 0)),
                static_cast<unsigned long>(pixel(device, chain[0], 10, 10)));
    std::printf("   copy to the second surface -> 0x%08lX, its pixel (10,10) 0x%08lX; a colour-keyed copy on the CPU "
                "-> 0x%08lX (not supported there)\n",
                static_cast<unsigned long>(copied), static_cast<unsigned long>(pixel(device, chain[1], 10, 10)),
                static_cast<unsigned long>(refused));
    // The white pixel in the second surface proves two things at once: the partial fill, whose own
    // result is dropped, and the copy after it.
    if (filled != S_OK || copied != S_OK || pixel(device, chain[1], 10, 10) != 0xFFFFFFFF) status = 1;

    DD_DIRECTDRAW_GLOBAL dd{reinterpret_cast<PVOID>(0x2D00), 0, 0};
    DD_SURFACE_GLOBAL g[3]{};
    DD_SURFACE_LOCAL l[3]{};
    for (int i = 0; i < 3; ++i) {
      // The surface record travels in the reserved field of the global part, and each local part
      // points to its global one, so both arrays must outlive the flips.
      g[i].dwReserved1 = reinterpret_cast<ULONG_PTR>(chain[i]);
      l[i].lpGbl = &g[i];
      l[i].ddsCaps.dwCaps = DDSCAPS_FLIP | DDSCAPS_VIDEOMEMORY;
    }
    // Four flips over three surfaces go 0 to 1, 1 to 2, 2 to 0 and 0 to 1 again, so the chain
    // wraps once.
    for (int k = 0; k < 4; ++k) {
      // The result starts as E_FAIL, so a DdFlip that never writes it counts as a failure.
      DD_FLIPDATA f{&dd, &l[k % 3], &l[(k + 1) % 3], 0, E_FAIL, nullptr};
      DdFlip(&f);
      std::printf("   flip %d: surface %d -> %d: 0x%08lX, pending %lu, queue read index %lu\n", k + 1, k % 3,
                  (k + 1) % 3, static_cast<unsigned long>(f.ddRVal), static_cast<unsigned long>(device->ulFlipPending),
                  static_cast<unsigned long>(device->Present.ulFlipQueueRead));
      if (f.ddRVal != S_OK) status = 1;
    }
    std::printf("   flips programmed: %lu; submissions: %lu\n", static_cast<unsigned long>(g_flipsProgrammed),
                static_cast<unsigned long>(device->CmdBufs.ulSubmitCount));
  }
  // Teardown runs roughly backwards from setup: surfaces go before the pool they came from, and
  // the memory manager closes last. The callbacks and settings stay in place until then.
  for (SurfRecord* s : chain) {
    if (s) vSurfDestroyInternal(s, device);
  }
  vStagingRelease(device);
  vAllocStateDestroy(device);
  vCmdBufTeardown(device);
  vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device);
  vMemMgrClose(device);
  device->pSettings = nullptr;
  g_demoDevice = nullptr;
  DriverCalls = saved;
  return status;
}

}  // namespace

DEMO_STEP(120, "blt", runBlt);
