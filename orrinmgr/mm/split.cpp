// Submission in pieces: until the cut points are read, a buffer whose allocations do not fit at once
// is refused as placement failed.
#include "orrin/core.h"
#include "orrin/parts.h"

ULONG ulOrrinSubmitInPieces(OrrinCallScope*, const BYTE*, BYTE*, ULONG, OrrinAllocation*) {
  return kOrrinPlacementBatchFailed;
}

// The state packet replayed at the head of a later piece: header, then the two remembered values.
ULONG ulOrrinEmitTwoWordPacket(ULONG* out, ULONG value1, ULONG value2) {
  if (!out) return 0;
  out[0] = 0xC0012800;
  out[1] = value1;
  out[2] = value2;
  return 3;
}
