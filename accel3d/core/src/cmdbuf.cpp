// Command buffers. Not built yet: these entries do nothing until the buffers exist.
#include "core/device_core.h"

void vCmdBufReleaseCurrentStorage(DeviceRecord*) {}
void vCmdBufFlushPending(DeviceRecord*) {}
void vCmdBufKick(DeviceRecord*) {}
void vCmdBufSetGpuMask(DeviceRecord*, ULONG) {}

HRESULT lCmdBufCreate(DeviceRecord*) { return 0; }
void vCmdBufRelease(DeviceRecord*) {}
