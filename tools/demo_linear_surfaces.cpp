/*
 * Fills a device's surface slots with functions that lay surfaces out linearly and otherwise just
 * report success.
 */
#include "demo_linear_surfaces.h"

#include "core/device_record.h"
#include "core/surf_create.h"
#include "core/surf_record.h"
#include "win/status.h"

namespace {

HRESULT APIENTRY linearCreate(DeviceRecord*, SurfRecord* s, PVOID, PVOID request) {
  auto* r = static_cast<SurfCreateRequest*>(request);
  if (r->ulFlags & SCR_FORCED_INDEX) vSurfSetFormatIndex(s, r->ulFormatIndex);
  if (!(r->ulFlags & SCR_PITCH_GIVEN)) {
    // Rounds the row up to 256 bytes: 100 pixels at 32 bits are 400 bytes, giving a pitch of 512
    // bytes or 128 pixels. A pitch already given is kept.
    r->ulPitch = (s->ulWidth * (s->ulBpp / 8) + 255) / 256 * 256;
    r->ulPitchPixels = r->ulPitch / (s->ulBpp / 8);
    r->ulRows = s->ulHeight;
    r->ulSize = r->ulPitch * r->ulRows;
  }
  r->ulAlignment = 4096;
  r->ulAllocate = 1;
  return S_OK;
}
HRESULT APIENTRY linearFinish(DeviceRecord*, SurfRecord*, LONG) { return S_OK; }
HRESULT APIENTRY linearNothing(DeviceRecord*, SurfRecord*) { return S_OK; }

}  // namespace

void demo::UseLinearSurfaceSlots(DeviceRecord* device) {
  device->Hwl.pfnSurfaceCreate = linearCreate;
  device->Hwl.pfnSurfaceFinish = linearFinish;
  device->Hwl.pfnSurfaceDestroy = linearNothing;
  device->Hwl.pfnSurfaceAllocMetadata = linearNothing;
}
