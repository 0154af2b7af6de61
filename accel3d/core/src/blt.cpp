// Blit callback, surface copy and colour fill. Not built yet.
#include "core/device_core.h"
#include "core/exports.h"
#include "win/status.h"

LONG lBltColorFill(DeviceRecord*, SurfRecord*, ULONG, const RECTL*) { return E_NOTIMPL; }

extern "C" {
DWORD APIENTRY DdBlt(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdGetBltStatus(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdSetColorKey(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
}
