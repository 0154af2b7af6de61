// Backing stores, as far as the system-allocation entry needs them: no backing block is made yet.
#include "orrin/core.h"
#include "orrin/parts.h"

ULONG ulOrrinAllocBackingBlock(OrrinCallScope*, OrrinAllocation*, ULONGLONG, ULONG, ULONG) { return kOrrinNoMemory; }
