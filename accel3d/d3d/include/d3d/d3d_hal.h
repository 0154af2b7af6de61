// Direct3D HAL set-up at device creation, the driver-information GUIDs and driver-state requests.
#pragma once
#include "ddi/d3dhal.h"
#include "hwl/d3d_caps_request.h"
#include "win/types.h"

struct DeviceRecord;

// (device, HAL information): the order device creation calls it in. 0 or the hardware layer's error.
HRESULT dD3dHalInit(DeviceRecord* device, PVOID halInfo);
// Frees every list the set-up made; a second call finds nothing to free.
void vD3dHalExit(DeviceRecord* device);

HRESULT dD3dHalQueryCaps(DeviceRecord* device, PVOID halInfo);
void vD3dHalFillCallbacks(DeviceRecord* device, PVOID halInfo);
void vD3dHalMultisampleTypes(DeviceRecord* device, const HwlD3dCapsRequest* request);
void vD3dHalFillGlobalData(DeviceRecord* device, const HwlD3dCapsRequest* request);
// The version-8 caps (212 bytes) made from the Direct3D 9 caps.
void pD3dCapsDx8(const D3dCaps9* caps, BYTE* out);

// Always 1; the answer is in the data's result word.
BOOL bD3dGetDriverInfo(DD_GETDRIVERINFODATA* data, DeviceRecord* device);
BOOL bD3dGetDriverState(DeviceRecord* device, DD_GETDRIVERINFODATA* data);
