// Construction of the family objects, for the creation path only.
#pragma once
#include "addrlib/surfaddr_calc.h"

constexpr uint32_t SURFADDR_CALC6_BYTES = 64;
constexpr uint32_t SURFADDR_CALC8_BYTES = 92;
constexpr uint32_t SURFADDR_DECODER_BYTES = 28;

SurfAddrCalc* pSurfAddrConstruct6(void* pMem, uint32_t client);
SurfAddrCalc* pSurfAddrConstruct8(void* pMem, uint32_t client);
