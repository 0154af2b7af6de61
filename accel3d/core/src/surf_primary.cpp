// Primary surfaces and display tiling: the display's rotation, the desktop primary record and retiling.
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/surf_create.h"

DisplayRotation RotationOf(DeviceRecord* device) {
  DisplayRotation r{};
  r.bPrimaryFlag = DriverCalls.pfnPrimaryFlag ? DriverCalls.pfnPrimaryFlag(device->hDev2D) : 0;
  const ULONG* block = device->ulTiledLayoutMode ? device->ChipInfo.aulChipInfoExt : device->ChipInfo.aulAdapter;
  r.ulRotation = block[device->ulTiledLayoutMode ? 27 : 13];
  r.ulDisplayWord = block[1];
  r.ulDisplayWidth = block[device->ulTiledLayoutMode ? 24 : 10];
  return r;
}

// The desktop's layout is re-read from the display driver's event area; the heap and memory-manager
// queries of the primary are not built, so the description keeps what was last read.
void vSurfQueryPrimary(DeviceRecord* device) {
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  const ULONG params = area[24] & 0xFFFF;
  device->ulPrimaryTileParams = (device->ulPrimaryTileParams & 0xFFFF0000) | params;
  if (device->pSurfCurrentPrimary) device->pSurfCurrentPrimary->ulTileParams = params;
}

// Not built: no desktop primary record is made, and surfaces are placed as on an unrotated desktop.
LONG lSurfCreateDesktopPrimary(DeviceRecord*, DD_CREATESURFACEDATA*) { return 0; }

// The displayed records take the new format index; the display driver decides.
BOOL bSurfRetilePrimary(DeviceRecord* device, ULONG t) {
  const ULONG mask = SURF_FORMAT_INDEX_MASK << SURF_FORMAT_INDEX_SHIFT;
  t &= mask;
  SurfRecord* p = device->pSurfCurrentPrimary;
  const ULONG oldIndex = p ? ulSurfFormatIndex(p) : 0;
  if (t != device->ulDisplayFormatWord && p) {
    vCmdBufKick(device);
    vSurfSetFormatIndex(p, t >> SURF_FORMAT_INDEX_SHIFT);
    if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, p, 2);
  }
  if (p) device->ulPrimaryTileParams = p->ulTileParams;
  const BOOL accepted = bEscSetScanoutFormat(t, device);
  if (accepted) {
    device->ulDisplayFormatWord = t;
  } else if (p && ulSurfFormatIndex(p) != oldIndex) {
    // A refused format leaves the display as it was: the record goes back to the old layout.
    vSurfSetFormatIndex(p, oldIndex);
    if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, p, 2);
  }
  return accepted;
}

void vSurfRotateSize(DeviceRecord* device, SurfRecord* s) {
  const DisplayRotation r = RotationOf(device);
  if (!device->pSurfDesktopPrimary) return;
  const bool flip = s->ulCaps & DDSCAPS_FLIP;
  if (r.ulRotation == 0 && (flip || (!r.bPrimaryFlag && !(r.ulDisplayWord & 0x100)))) return;
  s->ulSurfFlags |= SURF_FLAG_ROTATED;
  if ((r.ulRotation == 1 || r.ulRotation == 3) && !(flip && s->ulWidth == r.ulDisplayWidth)) {
    const ULONG w = s->ulWidth;
    s->ulWidth = s->ulHeight;
    s->ulHeight = w;
  }
}
