// Surface creation, destruction, lock and unlock callbacks. Not built yet: the platform is told
// the driver did not handle them.
#include "core/exports.h"
#include "win/status.h"

extern "C" {
DWORD APIENTRY DdCreateSurface(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdCanCreateSurface(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdDestroySurface(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdLock(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdUnlock(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
}
