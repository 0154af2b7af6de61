// Device creation and teardown.
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"

BOOL bDeviceHasLock() { return pDxDeviceLock() != nullptr; }

extern "C" {

// Device creation is not built yet: no device is made and the cell stays empty.
BOOL APIENTRY bDD4DISPInitDD(HANDLE, PVOID, ULONG_PTR, DeviceRecord** deviceCell, PVOID, ULONG* fourCcCount,
                             ULONG*) {
  if (deviceCell) *deviceCell = nullptr;
  if (fourCcCount) *fourCcCount = 0;
  return FALSE;
}

void APIENTRY vDD4DISPExitDD(DeviceRecord* device) {
  if (device) EngFreeMem(device);
}

}  // extern "C"
