// DirectDraw HAL information. The caps and HAL fills are not built yet; the floating-point save
// area's size is known.
#include "core/device_core.h"
#include "eng/eng.h"

HRESULT lHalCapsFill(DeviceRecord*, PVOID) { return 0; }

HRESULT lFpSaveAreaInit(DeviceRecord* device) {
  device->cjFpSave = EngSaveFloatingPointState(nullptr, 0);
  return 0;
}

void vHalInfoFill(DeviceRecord*, PVOID) {}
