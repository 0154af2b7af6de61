// Family-8 settings. Not built yet: the family tail keeps its zeroes.
#include "hwl8/hwl8.h"

extern "C" HRESULT APIENTRY dHwl8ReadSettings(DeviceRecord*, PVOID) { return 0; }
