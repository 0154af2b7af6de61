// The least behaviour of the Direct3D front end's calls that its own units do not define yet: no
// companion exists. Weak, so the front end's definitions replace them.
#include "core/d3d_calls.h"

#define D3D_PLACEHOLDER __attribute__((weak))

D3D_PLACEHOLDER void vMgpuMarkValid(DeviceRecord*, PVOID, ULONG) {}
D3D_PLACEHOLDER SurfRecord* pMsaaCompanionSurface(PVOID) { return nullptr; }
