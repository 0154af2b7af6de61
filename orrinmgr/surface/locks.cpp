// Allocation locks and CPU mappings, as far as the pool information and the entries need them.
#include "orrin/core.h"
#include "orrin/parts.h"

// A pool lets a share of its size be locked: from 20 % for small pools up to 60 % from 150 MiB on.
ULONGLONG ullOrrinLockBudget(ULONGLONG poolSize) {
  ULONGLONG percent = (poolSize >> 20) / 3 + 10;
  if (percent < 20) percent = 20;
  if (percent > 60) percent = 60;
  return poolSize / 100 * percent;
}

// Nothing is left pending while no lock path exists.
ULONG ulOrrinFinishPendingUnlock(OrrinCallScope*, OrrinAllocation*) { return kOrrinOk; }

ULONG ulOrrinLockBody(OrrinCallScope*, ULONG, const BYTE*, BYTE*, ULONG, OrrinAllocation*) { return kOrrinFailure; }

ULONG ulOrrinUnlockBody(OrrinCallScope*, ULONG, const BYTE*, OrrinAllocation*) { return kOrrinFailure; }
