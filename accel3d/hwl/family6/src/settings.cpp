// Family-6 settings. Not built yet: the family tail keeps its zeroes.
#include "hwl6/hwl6.h"

extern "C" HRESULT APIENTRY dHwl6ReadSettings(DeviceRecord*, PVOID) { return 0; }
