// Residency lists and priorities, as far as the surface operations and the fence query need them.
#include "orrin/core.h"
#include "orrin/parts.h"

// No allocation carries a kinds list until the residency lists exist.
const BYTE* ulOrrinResidencyKinds(const OrrinAllocation*) { return nullptr; }

ULONG ulOrrinHistoryBacklog(OrrinCallScope*) { return 0; }
