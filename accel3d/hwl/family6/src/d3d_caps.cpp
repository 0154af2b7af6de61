// The family's Direct3D caps and format list. Not built yet: the request is left as the front end
// prepared it (no caps, no formats), so a device still comes up with an empty Direct3D HAL.
#include "hwl/d3d_caps_request.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

extern "C" HRESULT APIENTRY dHwl6GetD3dCaps(DeviceRecord*, HwlD3dCapsRequest*) { return S_OK; }
