// Registry settings of the device.
#include "core/device_core.h"

// The typed registry read is not built yet: nothing is read.
BOOL bRegReadTyped(DeviceRecord*, PCSTR, ULONG, PVOID) { return FALSE; }

BOOL bSettingEnableAADescribeSurface(const DeviceRecord* device) {
  return device->pSettings && device->pSettings->ulEnableAADescribeSurface ? TRUE : FALSE;
}
