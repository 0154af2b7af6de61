// The least behaviour of services the surface layout calls whose own units are built later: the
// flip-mode switch and the device core's active-head word. Weak, so the real definitions replace them.
#include "hwl6/surface.h"

#define LATER_UNIT __attribute__((weak))

// Nothing to switch until the flip unit programs the heads.
LATER_UNIT ULONG ulHwl6SetFlipMode(DeviceRecord*, ULONG, ULONG) { return 0; }
// Both heads are present until the device core keeps the word.
LATER_UNIT ULONG ulHwl6ActiveHeads(const DeviceRecord*) { return 3; }
