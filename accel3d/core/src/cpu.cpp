// CPU detection and kernel helpers. Not built yet: no CPU features are recorded.
#include "core/device_core.h"

void vCpuDetect(DeviceRecord*) {}
