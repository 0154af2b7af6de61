// The caps request of dispatch slot 9, between the device core and the hardware layer.
#pragma once
#include <cstddef>

#include "ddi/ddraw_driverinfo.h"
#include "win/types.h"

struct HalCapsRequest {
  ULONG cjSize;  // 396
  ULONG ulFourCcCount;
  ULONG* pulFourCc;
  ULONG ulWord;  // kept by the device after the FourCC list
  DDNTCORECAPS Caps;
  ULONG aulNonLocalCaps[13];
  ULONG aulMoreSurfaceCaps[3];
};
static_assert(sizeof(HalCapsRequest) == 396);
static_assert(offsetof(HalCapsRequest, Caps) == 16);
