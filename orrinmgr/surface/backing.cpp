// Backing stores, as far as the system-allocation entry and the lock paths need them: no backing
// block is made yet, so a lock through a backing store answers 16 and its unlock 11.
#include "orrin/core.h"
#include "orrin/parts.h"

ULONG ulOrrinAllocBackingBlock(OrrinCallScope*, OrrinAllocation*, ULONGLONG, ULONG, ULONG) { return kOrrinNoMemory; }

ULONG ulOrrinReleaseAllocationStorage(OrrinCallScope*, OrrinAllocation*, ULONG) { return kOrrinOk; }

ULONG ulOrrinEnsureBackingCopy(OrrinCallScope*, OrrinAllocation*) { return kOrrinFailure; }

ULONG ulOrrinLockThroughBackingStore(OrrinCallScope*, const BYTE*, BYTE*, ULONG, OrrinAllocation*) {
  return kOrrinNoView;
}

ULONG ulOrrinUnlockThroughBackingStore(OrrinCallScope*, const BYTE*, OrrinAllocation*) { return kOrrinWrongKind; }
