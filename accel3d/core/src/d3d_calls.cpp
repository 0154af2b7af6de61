// The least behaviour of the Direct3D front end's calls, until the front end is built: no GUID of its
// own is answered, no companion exists and no handle node holds a surface. Weak, so the front end's
// definitions replace them in the image.
#include "core/d3d_calls.h"

#define D3D_PLACEHOLDER __attribute__((weak))

D3D_PLACEHOLDER BOOL bD3dGetDriverInfo(DD_GETDRIVERINFODATA*, DeviceRecord*) { return FALSE; }
D3D_PLACEHOLDER BOOL bD3dGetDriverState(DeviceRecord*, DD_GETDRIVERINFODATA*) { return FALSE; }
D3D_PLACEHOLDER PVOID pMsaaResolveSurface(SurfRecord*) { return nullptr; }
D3D_PLACEHOLDER void vMgpuMarkValid(DeviceRecord*, PVOID, ULONG) {}
D3D_PLACEHOLDER void vSurfFree(DeviceRecord*, PVOID, ULONG) {}
D3D_PLACEHOLDER SurfRecord* pMsaaCompanionSurface(PVOID) { return nullptr; }
