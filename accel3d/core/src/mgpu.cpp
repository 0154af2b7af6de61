// Multi-GPU coordination as far as the device core needs it.
#include "core/device_core.h"

BOOL bMgpuModeOn(const DeviceRecord* device) { return device->ulMgpuMode || device->ulAfrMode ? TRUE : FALSE; }

ULONG ulMgpuAllMask(const DeviceRecord* device) {
  return device->ulGpuCount >= 32 ? ~0u : (1u << device->ulGpuCount) - 1;
}

// The mask stack, transfers and sync commands are not built yet.
void vMgpuPushMask(DeviceRecord*, ULONG) {}
ULONG ulMgpuPopMask(DeviceRecord*) { return 1; }
void vMgpuResetMask(DeviceRecord*, ULONG) {}
LONG lMgpuTransferSurface(DeviceRecord*, const MgpuTransfer*) { return 0; }
LONG lMgpuSync(DeviceRecord*, ULONG, ULONG, ULONG) { return 0; }
