// Sampler translation tables the families share: Direct3D address modes, mip filters and maximum
// anisotropy to hardware codes. A value past a table gives the table's last code.
#pragma once
#include "win/types.h"

ULONG ulHwlAddressCode(ULONG d3dAddressMode);
ULONG ulHwlMipCode(ULONG d3dMipFilter);
ULONG ulHwlAnisotropyCode(ULONG maxAnisotropy);
