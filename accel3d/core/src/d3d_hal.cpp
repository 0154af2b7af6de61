// The Direct3D front end's HAL set-up belongs to its own folder; until it is built the device has
// no Direct3D HAL data.
#include "core/device_core.h"

HRESULT dD3dHalInit(DeviceRecord*, PVOID) { return 0; }
void vD3dHalExit(DeviceRecord*) {}
