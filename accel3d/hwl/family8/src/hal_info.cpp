// Slot 9: what the DirectDraw HAL of a family-8 device offers. Pure: fixed data and the primary's depth.
#include "hwl/caps_common.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

extern "C" HRESULT APIENTRY dHwl8GetHalInfo(DeviceRecord* device, PVOID request) {
  auto* info = static_cast<HwlHalInfo*>(request);
  if (info) vHwlFillHalInfo(device, info, HwlHalFourcc, HWL_HAL_FOURCC_COUNT);
  return S_OK;
}
