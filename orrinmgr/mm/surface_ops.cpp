// Surface and block operations of the memory manager, as far as heaps, eviction and mappings need them:
// the surface query that places a heap, surface release, unlock and memory-block placement. The other
// operations of the set answer 23 until their own work lands.
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

constexpr ULONG kOpFreeSurface = 4;
constexpr ULONG kOpPlaceMemoryBlock = 0x0E;
constexpr ULONG kOpUnlockSurface = 0x14;
constexpr ULONG kOpQuerySurfaceFirst = 5;
constexpr ULONG kOpQuerySurfaceSecond = 0x1B;

// Heap A is the primary surface (handle 0); heap B the display surface the display driver reports.
bool QueriedHandle(OrrinCallScope* scope, const OrrinAllocation* a, ULONG* handle) {
  if (a->stateFlags & kAllocHeapA) {
    *handle = 0;
    return true;
  }
  if (a->stateFlags & kAllocHeapB) return ulOrrinDisplayValue(scope, handle) && *handle != 0;
  *handle = a->current.mmObject;
  return true;
}

ULONG QuerySurface(OrrinCallScope* scope, OrrinAllocation* a, bool second) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !a) return kOrrinFailure;
  ULONG handle = 0;
  if (!QueriedHandle(scope, a, &handle)) return kOrrinFailure;
  ULONG request[12] = {48, 0, ulOrrinScopeClient(scope), handle};
  CmmqsSurfaceDescription wide{};
  CmmqsSurfaceDescription1 narrow{};
  void* reply = second ? static_cast<void*>(&wide) : static_cast<void*>(&narrow);
  const ULONG replySize = second ? sizeof wide : sizeof narrow;
  const ULONG status = ulOrrinMapStatus(ulOrrinMmRequest(binding, second ? kOpQuerySurfaceSecond : kOpQuerySurfaceFirst,
                                                         sizeof request, request, replySize, reply));
  if (status != kOrrinOk) return status;
  const CmmqsDescriptionHead& head = second ? wide.head : narrow.head;
  OrrinPlacement& p = a->current;
  p.cpuAddress = reinterpret_cast<void*>(head.cpuAddress);
  p.gpuAddress = second ? wide.gpuAddress : narrow.gpuAddress;
  p.mmObject = head.handle;
  a->size = second ? wide.placedSize : narrow.placedSize;
  a->state = 1;
  a->stateFlags |= kAllocPlaced;
  a->pool = ulOrrinPoolType(head.state & 0xF);
  return kOrrinOk;
}

ULONG QuerySurfaceFirst(OrrinCallScope* scope, OrrinAllocation* a) { return QuerySurface(scope, a, false); }
ULONG QuerySurfaceSecond(OrrinCallScope* scope, OrrinAllocation* a) { return QuerySurface(scope, a, true); }

ULONG AllocBufferPending(OrrinCallScope*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, OrrinPlacement*,
                         OrrinAllocation*) {
  return kOrrinFailure;
}
ULONG RelocatePending(OrrinCallScope*, const void*, OrrinAllocation*, ULONG) { return kOrrinFailure; }
ULONG TableBufferPending(OrrinCallScope*, const void*, OrrinTableObject*) { return kOrrinFailure; }
ULONG UpdatePending(OrrinKernelBinding*, ULONG, void*, ULONG, void*) { return kOrrinFailure; }
ULONG LayoutPending(OrrinCallScope*, OrrinAllocation*, void*) { return kOrrinFailure; }
ULONG MemoryBlockPending(OrrinCallScope*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG* handle, ULONGLONG* address) {
  if (handle) *handle = 0;
  if (address) *address = 0;
  return kOrrinFailure;
}

}  // namespace

 void vOrrinInstallSurfaceOps(OrrinMemoryOperations* ops, bool second) {
  ops->pfnAllocBuffer = AllocBufferPending;
  ops->pfnQuerySurface = second ? QuerySurfaceSecond : QuerySurfaceFirst;
  ops->pfnRelocateSurface = RelocatePending;
  ops->pfnCreateTableBuffer = TableBufferPending;
  ops->pfnUpdateSurface = UpdatePending;
  ops->pfnSetSurfaceLayout = LayoutPending;
  ops->pfnClearSurfaceLayout = LayoutPending;
  ops->pfnAllocMemoryBlock = MemoryBlockPending;
}

ULONG ulOrrinFreeSurface(OrrinCallScope* scope, ULONG surface, ULONG extended, ULONG valueLow, ULONG valueHigh) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG request[12] = {48, 4, ulOrrinScopeClient(scope), surface};
  if (extended) {
    request[1] = 1;
    request[4] = valueLow;
    request[5] = valueHigh;
  }
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpFreeSurface, sizeof request, request, 0, nullptr));
}

ULONG ulOrrinUnlockSurface(OrrinCallScope* scope, ULONG kind, ULONG gpu, ULONG surface) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG mode = 0;
  if (kind == 2) mode = gpu < scope->root->gpuCount ? 4 | (gpu & 3) : 4;
  ULONG request[4] = {16, ulOrrinScopeClient(scope), surface, mode};
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpUnlockSurface, sizeof request, request, 0, nullptr));
}

// Mode 4 releases the block; modes 1 and 2 place it at the address, which follows at +16.
ULONG ulOrrinPlaceMemoryBlock(OrrinCallScope* scope, ULONG mode, ULONG block, ULONG addressLow, ULONG addressHigh) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  if (mode == 0) mode = 4;
  ULONG request[8] = {32, mode, ulOrrinScopeClient(scope), block};
  if (mode != 4) {
    request[4] = addressLow;
    request[5] = addressHigh;
  }
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpPlaceMemoryBlock, sizeof request, request, 0, nullptr));
}

ULONG ulOrrinReleaseMapping(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinFailure;
  if (!(allocation->stateFlags & kAllocMapping)) return kOrrinOk;
  const ULONG status = ulOrrinUnlockSurface(scope, 0, 0, allocation->current.mmObject);
  if (status != kOrrinOk) return status;
  allocation->stateFlags &= ~kAllocMapping;
  allocation->current.mappedAddress = nullptr;
  return kOrrinOk;
}
