// Flip, vertical blank, scan line and overlay callbacks, and the surface busy test. The callbacks are
// not built yet; the busy test has its pending-flip part, which every other callback relies on.
#include "core/device_core.h"
#include "core/exports.h"
#include "core/surf_create.h"
#include "win/status.h"

// While a flip is pending, the surface it left (or any surface) is busy until slot 26 says the display
// has let go of it; the first test after that closes the flip.
ULONG ulSurfBusy(DeviceRecord* device, SurfRecord* surface) {
  if (!device) return 0;
  if (device->ulFlipPending && (surface == SURF_BUSY_ANY || surface == device->pSurfFlipAway)) {
    const ULONG busy = device->Hwl.pfnSurfaceNotify
                           ? static_cast<ULONG>(device->Hwl.pfnSurfaceNotify(device, nullptr, 4))
                           : 0;
    if (busy) return busy;
  }
  if (device->ulFlipPending) {
    device->ulFlipPending = 0;
    if (device->pSurfFlipAway) vSurfTrackUse(device->pSurfFlipAway, device->CmdBufs.pCmdBufCur);
    device->pSurfFlipAway = nullptr;
  }
  return 0;
}

extern "C" {
DWORD APIENTRY DdFlip(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdGetFlipStatus(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdWaitForVerticalBlank(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdGetScanLine(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdUpdateOverlay(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdSetOverlayPosition(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
}
