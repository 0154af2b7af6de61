// Fences.
#include <cstring>

#include "core/device_core.h"

void vFenceTableReset(DeviceRecord* device) {
  device->ulFenceCounter = 0;
  std::memset(device->aFences, 0, sizeof(device->aFences));
}
