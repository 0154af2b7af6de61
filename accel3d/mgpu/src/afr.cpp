// Alternate-frame rendering's flip chain. The chain ring is not built yet: a chain of any length is
// accepted with no ring behind it, so the flip path keeps presenting from the primary.
#include "mgpu/mode.h"

BOOL bAfrAllocChain(DeviceRecord*, ULONG) { return TRUE; }
