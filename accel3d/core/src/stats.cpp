// Statistics capture. Not built yet: no capture is ever on, so there is nothing to carry over or count.
#include "core/device_core.h"

BOOL bStatsCaptureOn(const DeviceRecord*) { return FALSE; }
void vStatsCarryOver(DeviceRecord*, DeviceRecord*) {}
void vStatsSurfaceCreated(DeviceRecord*, ULONG, const SurfRecord*) {}
void vStatsSurfaceDestroyed(DeviceRecord*, const SurfRecord*, ULONG) {}
