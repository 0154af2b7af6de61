// The base pool behaviour, pool sizes and pool growth.
#include "cmmqs_pool.h"

#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"

// A value of 10 with multiple 4 becomes 12. Near the top of the 64-bit range the result is rounded
// down instead, so it can be smaller than the value; carving and growth compare the two to notice
// a size that cannot be rounded up.
ULONGLONG ullCmmqsRoundUp(ULONGLONG value, ULONGLONG multiple) {
  if (multiple == 0 || value % multiple == 0) return value;
  ULONGLONG rounded = value + (multiple - value % multiple);
  return rounded < value ? value - value % multiple : rounded;  // no wrap into a small value
}

ULONGLONG ullCmmqsRoundDown(ULONGLONG value, ULONGLONG multiple) {
  return multiple == 0 ? value : value - value % multiple;
}

// Sizes are rounded first and capped by the total afterwards, so a capped size need not be a
// multiple. Total 90, initial 30, delta 50 and multiple 16 give 32 and 64, and the delta then
// shrinks to the remaining 58.
void vCmmqsPoolSetSizes(CmmqsPool* pool, ULONGLONG total, ULONGLONG initial, ULONGLONG delta, ULONGLONG multiple) {
  pool->total = total;
  pool->multiple = multiple;
  if (multiple == 0) {
    pool->initial = pool->delta = 0;
    return;
  }
  initial = ullCmmqsRoundUp(initial, multiple);
  delta = ullCmmqsRoundUp(delta, multiple);
  if (total == 0) {
    pool->initial = initial;
    pool->delta = delta;
    return;
  }
  pool->initial = initial < total ? initial : total;
  ULONGLONG room = total - pool->initial;
  pool->delta = delta < room ? delta : room;
}

ULONG ulCmmqsPoolAddHeap(CmmqsPool* pool, CmmqsHeap* heap) {
  // The walk from the tail passes strictly greater keys, so a heap with key 20 added to 10, 20, 30
  // lands behind the existing 20. Ending on null puts the heap first.
  CmmqsHeap* after = pool->lastHeap;
  while (after && after->orderKey > heap->orderKey) after = after->previousHeap;
  heap->previousHeap = after;
  heap->nextHeap = after ? after->nextHeap : pool->firstHeap;
  if (heap->nextHeap)
    heap->nextHeap->previousHeap = heap;
  else
    pool->lastHeap = heap;
  if (after)
    after->nextHeap = heap;
  else
    pool->firstHeap = heap;
  return ++pool->heapCount;
}

void vCmmqsPoolUnlinkHeap(CmmqsPool* pool, CmmqsHeap* heap) {
  if (heap->previousHeap)
    heap->previousHeap->nextHeap = heap->nextHeap;
  else if (pool->firstHeap == heap)
    pool->firstHeap = heap->nextHeap;
  else
    return;  // not linked (a sub-heap)
  if (heap->nextHeap)
    heap->nextHeap->previousHeap = heap->previousHeap;
  else
    pool->lastHeap = heap->previousHeap;
  // With its links cleared, a second unlink of the same heap takes the early return and leaves
  // heapCount right.
  heap->nextHeap = heap->previousHeap = nullptr;
  pool->heapCount--;
}

ULONGLONG ullCmmqsPoolPendingTotal(const CmmqsPool* pool) {
  ULONGLONG pending = 0;
  for (const CmmqsHeap* heap = pool->firstHeap; heap; heap = heap->nextHeap) pending += heap->pendingList.total;
  return pending;
}

ULONGLONG ullCmmqsPoolLargestExtent(const CmmqsPool* pool) {
  ULONGLONG best = 0;
  for (const CmmqsHeap* heap = pool->firstHeap; heap; heap = heap->nextHeap) {
    ULONGLONG extent = ullCmmqsLargestAlignedExtent(heap, CmmqsAlignment{1, 0});
    if (extent > best) best = extent;
  }
  return best;
}

ULONGLONG ullCmmqsUsedBytesOfCode2(const CmmqsPool* pool) {
  ULONGLONG bytes = 0;
  for (const CmmqsHeap* heap = pool->firstHeap; heap; heap = heap->nextHeap)
    for (auto* block = static_cast<const CmmqsHeapBlock*>(heap->usedList.links.first); block; block = block->next)
      if ((block->usage & CMMQS_USAGE_CODE_MASK) == 2) bytes += block->size;
  return bytes;
}

// --- Base operations -----------------------------------------------------------------------

ULONG CmmqsPool::Init(CmmqsMemoryManager*, const BYTE*) { return 0; }

void CmmqsPool::ReleaseAll() {
  for (CmmqsHeap* heap = lastHeap; heap;) {
    // Read before DestroyHeap, which can recycle the record that holds the link.
    CmmqsHeap* before = heap->previousHeap;
    vCmmqsHeapClear(heap);
    DestroyHeap(heap);
    heap = before;
  }
}

// Pools that need neither the window nor the size hint override just CreateBackedHeap. The hint
// then stays 0, and pCmmqsPoolGrow skips its attempt with a fitting size.
CmmqsHeap* CmmqsPool::CreateHeap(ULONGLONG size, ULONGLONG*, const CmmqsAddressRange*) { return CreateBackedHeap(size); }

CmmqsHeap* CmmqsPool::CreateBackedHeap(ULONGLONG) { return nullptr; }

bool CmmqsPool::ReleaseIdleHeaps(bool) {
  bool destroyed = false;
  // The first heap stays even when it is wholly free, and the aggressive flag makes no difference
  // in the base pool.
  for (CmmqsHeap* heap = lastHeap; heap && heap != firstHeap;) {
    CmmqsHeap* before = heap->previousHeap;
    if (heap->freeList.total == heap->size && DestroyHeap(heap)) destroyed = true;
    heap = before;
  }
  return destroyed;
}

void CmmqsPool::DiscardHeap(CmmqsHeap* heap) {
  vCmmqsHeapClear(heap);
  // Unlinking reads the links from the record, so it must come before the record is recycled.
  // Backing memory is not returned here; the overriding DestroyHeap methods that have some return
  // it beforehand.
  vCmmqsPoolUnlinkHeap(this, heap);
  vCmmqsRecycleHeapRecord(manager, heap);
}

bool CmmqsPool::DestroyHeap(CmmqsHeap* heap) {
  DiscardHeap(heap);
  return true;
}

CmmqsHeapBlock* CmmqsPool::CarveFromHeaps(CmmqsHeap** where, CmmqsAlignment alignment, ULONGLONG size, bool engine) {
  if (size == 0) return nullptr;
  for (CmmqsHeap* heap = firstHeap; heap; heap = heap->nextHeap) {
    if (heap->freeList.total < size || !bCmmqsHeapServes(heap, engine)) continue;
    if (splitByEngine && heap->mode != 0 && heap->mode != 2) continue;
    ULONGLONG rounded = heap->exact ? size : ullCmmqsRoundUp(size, CMMQS_HEAP_GRANULE);
    // The first test catches a round-up that ran out of 64-bit range, the second a heap whose free
    // total covers the size but not the rounded size.
    if (rounded < size || heap->freeList.total < rounded) continue;
    for (auto* block = static_cast<CmmqsHeapBlock*>(heap->freeList.links.first); block; block = block->next) {
      if (block->size < rounded) continue;
      if (bCmmqsHeapCarveAligned(heap, block, rounded, alignment)) {
        *where = heap;
        return block;
      }
    }
  }
  return nullptr;
}

void* CmmqsPool::Allocate(CmmqsMemHandle* handle, CmmqsAlignment alignment, ULONGLONG size) {
  CmmqsHeap* heap = nullptr;
  CmmqsHeapBlock* block = CarveFromHeaps(&heap, alignment, size, false);
  if (!block && size != 0 && size + alignment.phase > size && pCmmqsPoolGrow(this, size + alignment.phase, false, nullptr))
    block = CarveFromHeaps(&heap, alignment, size, false);
  if (!block) return nullptr;
  *handle = CmmqsMemHandle{heap, block};
  return pCmmqsBlockCpuAddress(heap, block);
}

CmmqsHeap* CmmqsPool::CreateSubHeap(ULONGLONG size, CmmqsAlignment alignment, const CmmqsAddressRange* window) {
  // Pool 3 gives 0x80000008 and the frame buffer 0x40000002. The test against 32 avoids an
  // undefined shift for larger ids.
  ULONG mask = id == CMMQS_POOL_FRAME_BUFFER ? (CMMQS_PLACE_TOP_DOWN | (1u << CMMQS_POOL_FRAME_BUFFER))
                                             : ((id < 32 ? 1u << id : 0) | CMMQS_PLACE_BOTTOM_UP);
  CmmqsMemHandle parent{};
  pCmmqsPoolAllocByMask(manager, mask, size, alignment, window, &parent, false);
  if (!parent.block) return nullptr;
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) {
    vCmmqsHeapFreeBlock(&parent);
    return nullptr;
  }
  heap->pool = this;
  heap->setAttribute(heap, id);
  heap->range = parent;
  heap->secondAddress = parent.heap->secondAddress + parent.block->offset;
  // A parent without a CPU address passes on 0, not a bare offset that would look like an address.
  heap->cpuAddress = parent.heap->cpuAddress ? parent.heap->cpuAddress + static_cast<ULONG>(parent.block->offset) : 0;
  heap->gpuAddress = parent.heap->gpuAddress + parent.block->offset;
  heap->size = parent.block->size;
  // The backing handle is borrowed from the parent heap; DestroySubHeap gives back the parent
  // block and does not release the handle.
  heap->backing[0] = parent.heap->backing[0];
  heap->exact = 1;
  CmmqsHeapBlock* whole = pCmmqsTakeBlockRecord(manager);
  if (!whole) {
    vCmmqsRecycleHeapRecord(manager, heap);
    vCmmqsHeapFreeBlock(&parent);
    return nullptr;
  }
  whole->size = heap->size;
  vCmmqsFreeListInsert(&heap->freeList, whole);
  parent.block->usage = ulCmmqsUsageWord(0x81, 6);
  return heap;
}

void CmmqsPool::DestroySubHeap(CmmqsHeap* heap) {
  if (!heap) return;
  vCmmqsHeapFreeBlock(&heap->range);
  heap->range = CmmqsMemHandle{};
  vCmmqsHeapClear(heap);
  vCmmqsRecycleHeapRecord(manager, heap);
}

ULONGLONG CmmqsPool::TotalSize() { return total; }

// Room the pool has not grown into yet counts as free: total 1000 with one heap of 200, 50 of it
// used, gives 950. A pool with total 0 answers 0.
ULONGLONG CmmqsPool::FreeSize() {
  ULONGLONG used = 0;
  for (CmmqsHeap* heap = firstHeap; heap; heap = heap->nextHeap) used += heap->usedList.total;
  return used < total ? total - used : 0;
}

// --- Growth --------------------------------------------------------------------------------

CmmqsHeap* pCmmqsPoolGrow(CmmqsPool* pool, ULONGLONG size, bool engine, const CmmqsAddressRange* window) {
  if (pool->multiple == 0) return nullptr;
  ULONGLONG base = pool->heapCount == 0 ? pool->initial : pool->delta;
  // A request of 100 with delta 64 asks for 128. With delta 0, as when the initial size took the
  // whole total, rounding leaves the request as it is.
  if (base < size) base = ullCmmqsRoundUp(size, pool->delta);
  if (base == 0 || base < size) return nullptr;

  ULONGLONG largest = 0;
  CmmqsHeap* heap = pool->CreateHeap(base, &largest, window);
  if (!heap && pool->ReleaseIdleHeaps(true)) heap = pool->CreateHeap(base, &largest, window);
  if (!heap && largest > 0) {
    // With multiple 16 and a largest extent of 100 this tries 96, provided the request is smaller.
    // A request of exactly 96 is left to the next step, which arrives at the same size.
    ULONGLONG fitting = ullCmmqsRoundDown(largest, pool->multiple);
    if (fitting > size) heap = pool->CreateHeap(fitting, &largest, window);
  }
  if (!heap) {
    // The last attempt uses the smallest multiple that holds the request, for example 112 for 100
    // with multiple 16.
    ULONGLONG least = ullCmmqsRoundUp(size, pool->multiple);
    if (least >= size) heap = pool->CreateHeap(least, &largest, window);
  }
  if (!heap) return nullptr;

  const CmmqsDevice* device = pool->manager->device;
  if (device && device->settings.DisableDualPool != 0)
    heap->mode = 0;
  else if (pool->splitByEngine)
    heap->mode = engine ? 1 : 2;
  else
    heap->mode = 0;
  return heap;
}
