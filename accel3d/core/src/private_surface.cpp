// Private surface commands. Not built yet: the adapter block is accepted and nothing is taken from it.
#include "core/device_core.h"

LONG lAdapterBlockApply(DeviceRecord*, const ULONG*) { return 1; }
