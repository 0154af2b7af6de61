// Surface creation, destruction, lock and unlock, surface-extension and Direct3D buffer callbacks.
// Not built yet: the platform is told the driver did not handle them.
#include "core/exports.h"
#include "win/status.h"

extern "C" {
DWORD APIENTRY DdCreateSurface(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdCanCreateSurface(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdDestroySurface(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdLock(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdUnlock(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdCreateSurfaceEx(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdGetDriverState(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdDestroyDDLocal(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdCanCreateD3DBuffer(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdCreateD3DBuffer(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdDestroyD3DBuffer(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdLockD3DBuffer(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdUnlockD3DBuffer(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
}
