// Residency lists and priorities, as far as the surface operations, the locks and the transfers need
// them: placement in the first pool kind the creation flags permit, and the release of a placement.
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

// No allocation carries a kinds list until the residency lists exist.
const BYTE* ulOrrinResidencyKinds(const OrrinAllocation*) { return nullptr; }

ULONG ulOrrinHistoryBacklog(OrrinCallScope*) { return 0; }

// Gives the placement's memory back to the memory manager.
ULONG ulOrrinReleaseMemory(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinFailure;
  if (allocation->current.mmObject) ulOrrinFreeSurface(scope, allocation->current.mmObject, 0, 0, 0);
  allocation->current = OrrinPlacement{};
  allocation->stateFlags &= ~kAllocPlaced;
  allocation->pool = 0;
  ulOrrinRecomputeState(allocation);
  return kOrrinOk;
}

// Until the residency lists exist: the first pool kind the creation flags permit (bits 0-4 for kinds
// 1-5), straight from the memory manager, without eviction or retries.
ULONG ulOrrinPlaceAllocation(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinNoMemory;
  if (allocation->stateFlags & kAllocPlaced) return kOrrinOk;
  const ULONG sizeLow = static_cast<ULONG>(allocation->size), sizeHigh = static_cast<ULONG>(allocation->size >> 32);
  for (ULONG kind = 1; kind <= 5; ++kind) {
    if (!(allocation->creationFlags & (1u << (kind - 1)))) continue;
    if (ulOrrinAllocBuffer(scope, kind, 0, 0, 0, 0, sizeLow, sizeHigh, &allocation->current, allocation) != kOrrinOk) {
      continue;
    }
    allocation->stateFlags |= kAllocPlaced | 1;
    allocation->pool = kind;
    ulOrrinRecomputeState(allocation);
    return kOrrinOk;
  }
  return kOrrinNoMemory;
}
