// Submission in pieces: until the cut points are read, a buffer whose allocations do not fit at once
// is refused as placement failed.
#include "orrin/core.h"
#include "orrin/parts.h"

ULONG ulOrrinSubmitInPieces(OrrinCallScope*, const BYTE*, BYTE*, ULONG, OrrinAllocation*) {
  return kOrrinPlacementBatchFailed;
}
