// A context's fourteen memory operations, picked by its two revision bits, and the forwarders through
// which the rest of the manager calls them.
#include "orrin/core.h"
#include "orrin/parts.h"

// Fills a context's operation table from its flags and sends each memory call to the installed
// entry. The flags must be final before the install, because the forwarders look only at the table
// and a later flag change has no effect until this runs again. Each forwarder returns the
// operation's own status, or kOrrinFailure when the scope, its context or the entry is missing.
void vOrrinInstallMemOps(OrrinContext* context) {
  if (!context) return;
  const bool second = context->contextFlags & kContextSecondRevision;
  // Buffers follow their own flag, so a context can pair second-revision surfaces and pools with
  // first-revision buffers, or the reverse.
  const bool secondBuffers = context->contextFlags & kContextSecondBufferRevision;
  vOrrinInstallSurfaceOps(&context->operations, second);
  vOrrinInstallPoolOps(&context->operations, second);
  vOrrinInstallBufferOps(&context->operations, secondBuffers);
}

namespace {

// The installed operation of the scope's context, or null without a context or operation.
template <typename Op>
Op Installed(const OrrinCallScope* scope, Op OrrinMemoryOperations::*member) {
  // The member pointer selects the entry, so one lookup with its null checks serves all forwarders
  // whatever their signatures.
  return scope && scope->context ? scope->context->operations.*member : nullptr;
}

}  // namespace

ULONG ulOrrinAllocBuffer(OrrinCallScope* scope, ULONG poolType, ULONG selector, ULONG callerFlags, ULONG alignment,
                         ULONG offset, ULONG sizeLow, ULONG sizeHigh, OrrinPlacement* block,
                         OrrinAllocation* allocation) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnAllocBuffer);
  return op ? op(scope, poolType, selector, callerFlags, alignment, offset, sizeLow, sizeHigh, block, allocation)
            : kOrrinFailure;
}

// Also refuses a null allocation; the other forwarders hand their pointers on unchecked, and the
// operation has to deal with them.
ULONG ulOrrinQuerySurface(OrrinCallScope* scope, OrrinAllocation* allocation) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnQuerySurface);
  return op && allocation ? op(scope, allocation) : kOrrinFailure;
}

ULONG ulOrrinRelocateSurface(OrrinCallScope* scope, const void* lockRequest, OrrinAllocation* allocation,
                             ULONG extraFlag) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnRelocateSurface);
  return op ? op(scope, lockRequest, allocation, extraFlag) : kOrrinFailure;
}

ULONG ulOrrinCreateTableBuffer(OrrinCallScope* scope, const void* request, OrrinTableObject* object) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnCreateTableBuffer);
  return op ? op(scope, request, object) : kOrrinFailure;
}

ULONG ulOrrinSetSurfaceLayout(OrrinCallScope* scope, OrrinAllocation* allocation, void* view) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnSetSurfaceLayout);
  return op ? op(scope, allocation, view) : kOrrinFailure;
}

ULONG ulOrrinClearSurfaceLayout(OrrinCallScope* scope, OrrinAllocation* allocation, void* view) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnClearSurfaceLayout);
  return op ? op(scope, allocation, view) : kOrrinFailure;
}

ULONG ulOrrinAllocMemoryBlock(OrrinCallScope* scope, ULONG offset, ULONG sizeLow, ULONG sizeHigh, ULONG alignment,
                              ULONG blockFlags, ULONG* outHandle, ULONGLONG* outAddress) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnAllocMemoryBlock);
  return op ? op(scope, offset, sizeLow, sizeHigh, alignment, blockFlags, outHandle, outAddress) : kOrrinFailure;
}

// Not a pure query: the pool operations behind it also rewrite the pool records and the adapter
// summary.
ULONG ulOrrinQueryPoolSizes(OrrinCallScope* scope, ULONG poolType, void* out) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnQueryPoolSizes);
  return op ? op(scope, poolType, out) : kOrrinFailure;
}

// Rewrites the pool records and summary without returning sizes. Unlike a size query for pool type
// 0, it does not set the pool mask.
ULONG ulOrrinRefreshPools(OrrinCallScope* scope) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnRefreshPools);
  return op ? op(scope) : kOrrinFailure;
}

// Writes only to the caller's record and leaves the pool records as they are.
ULONG ulOrrinQueryPoolUsage(OrrinCallScope* scope, ULONG poolType, ULONG include, void* out) {
  auto op = Installed(scope, &OrrinMemoryOperations::pfnQueryPoolUsage);
  return op ? op(scope, poolType, include, out) : kOrrinFailure;
}
