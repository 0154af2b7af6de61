/*
 * Divides heaps into blocks and keeps each block on a free, used or pending list, with a byte
 * total beside each list. Allocation carves a free block and moves the wanted part to the used
 * list; release puts it back in offset order and merges it with touching neighbours, or parks it
 * in a timestamp bin until the engine has passed that time. Block, bin and heap records come from
 * spare lists in the memory manager, refilled in chunks from the miniport. Unlinking a block does
 * not change a list's total, so code that moves blocks must adjust it as well.
 */
#include "cmmqs_heap.h"

#include <cstring>
#include <initializer_list>

#include "cmmqs_device.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_wait.h"

namespace {

constexpr ULONGLONG kMaxRoundable = ~0ull - (CMMQS_HEAP_GRANULE - 1);

// False when the size cannot be rounded without wrapping.
bool roundToGranule(ULONGLONG* size) {
  // Sizes above the limit would wrap to a small number when rounded up, and a huge request would
  // then appear to succeed.
  if (*size > kMaxRoundable) return false;
  *size = ullCmmqsRoundUp(*size, CMMQS_HEAP_GRANULE);
  return true;
}

CmmqsList* links(CmmqsBlockList* list) { return &list->links; }
CmmqsHeapBlock* head(const CmmqsBlockList* list) { return static_cast<CmmqsHeapBlock*>(list->links.first); }
CmmqsHeapBlock* tail(const CmmqsBlockList* list) { return static_cast<CmmqsHeapBlock*>(list->links.last); }

void initList(CmmqsBlockList* list, CmmqsMemoryManager* owner) {
  std::memset(list, 0, sizeof *list);
  list->owner = owner;
}

void* deviceAllocate(CmmqsMemoryManager* manager, ULONGLONG bytes) {
  // The miniport takes a 32-bit size, so a larger request is refused here rather than cut short by
  // the cast.
  if (!manager->device || bytes == 0 || bytes > 0xFFFFFFFFull) return nullptr;
  return pvCmmqsMiniportAllocate(&manager->device->miniport, static_cast<ULONG>(bytes));
}

CmmqsRecordChunk* addChunk(CmmqsMemoryManager* manager, ULONGLONG bytes, ULONG kind) {
  auto* chunk = static_cast<CmmqsRecordChunk*>(deviceAllocate(manager, bytes));
  if (!chunk) return nullptr;
  chunk->bytes = static_cast<ULONG>(bytes);
  chunk->kind = kind;
  chunk->next = manager->chunks;
  manager->chunks = chunk;
  return chunk;
}

// Records of `recordSize` bytes carved after the chunk header.
template <typename T>
ULONG carveRecords(CmmqsRecordChunk* chunk, T** spare) {
  // Only whole records are carved and any leftover bytes stay unused. Callers first check that the
  // chunk is larger than its header, since the subtraction would otherwise wrap. Records are not
  // cleared here but when they are taken.
  ULONG count = (chunk->bytes - sizeof(CmmqsRecordChunk)) / sizeof(T);
  auto* records = reinterpret_cast<T*>(chunk + 1);
  for (ULONG i = 0; i < count; ++i) {
    records[i].next = *spare;
    *spare = &records[i];
  }
  return count;
}

void pushUsed(CmmqsHeap* heap, CmmqsHeapBlock* block) {
  // The block must already have its final size, because that size leaves the free total and enters
  // the used total. Splitting beforehand needs no adjustment, as the pieces stay on the free list.
  heap->freeList.total -= block->size;
  vCmmqsBlockListUnlink(&heap->freeList, block);
  CmmqsBlockLinks::PushFront(links(&heap->usedList), block);
  heap->usedList.total += block->size;
}

// Unaligned carve: a remainder of more than 32 bytes becomes a free block of its own.
bool carveUnaligned(CmmqsHeap* heap, CmmqsHeapBlock* block, ULONGLONG size) {
  // A small remainder goes to the caller with the block. Asking 64 bytes of a 128-byte block
  // splits off 64, but asking 64 of a 96-byte block hands out all 96.
  if (block->size - size > CMMQS_HEAP_GRANULE) {
    CmmqsHeapBlock* rest = pCmmqsTakeBlockRecord(heap->manager);
    if (!rest) return false;
    rest->size = block->size - size;
    rest->offset = block->offset + size;
    block->size = size;
    CmmqsBlockLinks::InsertAfter(links(&heap->freeList), block, rest);
  }
  pushUsed(heap, block);
  return true;
}

// The span of a free block cut to a window, as heap offsets [start, end).
bool spanInWindow(const CmmqsHeap* heap, const CmmqsHeapBlock* block, const CmmqsAddressRange* window,
                  ULONGLONG* start, ULONGLONG* end) {
  *start = block->offset;
  *end = block->offset + block->size;
  if (!window) return true;
  // The window is in GPU addresses and the result in heap offsets. With the heap at 0x1000, a
  // block at offset 0x100 of size 0x200 covers 0x1100 to 0x1300; a window of 0x1180 to 0x1280 cuts
  // it to offsets 0x180 to 0x280.
  ULONGLONG gpuStart = heap->gpuAddress + block->offset;
  ULONGLONG gpuEnd = gpuStart + block->size;
  // Rejects a block whose end address wraps and a window that runs backwards, as the cuts below
  // would be wrong for both.
  if (gpuEnd < gpuStart || window->end < window->start) return false;
  if (gpuEnd < window->start || gpuStart > window->end) return false;
  if (gpuStart < window->start) *start += window->start - gpuStart;
  if (gpuEnd > window->end) *end -= gpuEnd - window->end;
  return *end >= *start;
}

// Cuts up to three pieces from one free block: lead, wanted part and trail. Taking 0x200 bytes at
// 0x400 from a block of 0x1000 at offset 0 leaves free pieces of 0x400 before and 0xA00 after. The
// block record passed in always becomes the wanted part.
bool carveAt(CmmqsHeap* heap, CmmqsHeapBlock* block, ULONGLONG size, CmmqsAlignment alignment,
             const CmmqsAddressRange* window, bool highest) {
  ULONGLONG start, end;
  if (!spanInWindow(heap, block, window, &start, &end) || end - start < size) return false;
  ULONGLONG position = ullCmmqsAlignOffset(heap, alignment, start, end - start, size, highest);
  // Alignment can push the position out of the span on either side. Testing position > end first
  // keeps the last subtraction from wrapping.
  if (position < start || position > end || end - position < size) return false;

  if (position > block->offset) {
    CmmqsHeapBlock* lead = pCmmqsTakeBlockRecord(heap->manager);
    if (!lead) return false;
    lead->offset = block->offset;
    lead->size = position - block->offset;
    CmmqsBlockLinks::InsertBefore(links(&heap->freeList), block, lead);
    block->size -= lead->size;
    block->offset = position;
  }
  if (block->size > size) {
    CmmqsHeapBlock* trail = pCmmqsTakeBlockRecord(heap->manager);
    if (!trail) {
      // The lead may already be split off, so merging joins it to the block again and the free
      // list returns to its former layout.
      vCmmqsFreeListMerge(&heap->freeList, block);
      return false;
    }
    trail->offset = block->offset + size;
    trail->size = block->size - size;
    block->size = size;
    CmmqsBlockLinks::InsertAfter(links(&heap->freeList), block, trail);
  }
  pushUsed(heap, block);
  return true;
}

bool addToBin(CmmqsHeap* heap, CmmqsHeapBlock* block, BYTE engineFlag, LONGLONG timestamp) {
  CmmqsList* bins = links(&heap->pendingList);
  // Bins are kept in ascending key order and searched from the newest end, where a fresh timestamp
  // usually belongs. With keys 10, 20 and 30, a block stamped 25 passes 30, stops at 20 and gets a
  // new bin after it.
  auto* bin = static_cast<CmmqsPendingBin*>(bins->last);
  for (; bin; bin = bin->previous) {
    if (bin->key == timestamp && bin->engineFlag == engineFlag) break;
    if (bin->key < timestamp) {
      CmmqsPendingBin* fresh = pCmmqsTakeBinRecord(heap->manager);
      if (!fresh) return false;
      CmmqsBinLinks::InsertAfter(bins, bin, fresh);
      bin = fresh;
      break;
    }
  }
  // The search ran off the front, so no bin has a smaller key and the new one becomes the first.
  if (!bin) {
    bin = pCmmqsTakeBinRecord(heap->manager);
    if (!bin) return false;
    CmmqsBinLinks::PushFront(bins, bin);
  }
  // An empty bin is one just taken from the spare list; it gets its key and engine flag here,
  // before its first block.
  if (bin->blocks.links.count == 0) {
    bin->key = timestamp;
    bin->engineFlag = engineFlag;
  }
  // Counted before the insert, because merging inside the bin can enlarge block->size with bytes
  // that are already in the total.
  heap->pendingList.total += block->size;
  vCmmqsFreeListInsert(&bin->blocks, block);
  return true;
}

void retireBin(CmmqsHeap* heap, CmmqsPendingBin* bin) {
  heap->pendingList.total -= bin->blocks.total;
  CmmqsBinLinks::Unlink(links(&heap->pendingList), bin);
  while (CmmqsHeapBlock* block = head(&bin->blocks)) {
    // The block must leave the bin before it enters the free list, since both lists use the same
    // link fields.
    vCmmqsBlockListUnlink(&bin->blocks, block);
    vCmmqsFreeListInsert(&heap->freeList, block);
  }
  CmmqsMemoryManager* manager = heap->manager;
  bin->next = manager->spareBins;
  manager->spareBins = bin;
  manager->spareBinCount++;
}

void CDECLCALL vSetAttribute(CmmqsHeap* heap, ULONG attribute) { heap->attribute = attribute; }

}  // namespace

void vCmmqsSetUsageClass(CmmqsHeapBlock* block, ULONG usageClass) {
  // Only the class bits change; a class too large for its field is cut by the mask and cannot
  // spill into the neighbouring bits.
  block->usage = (block->usage & ~CMMQS_USAGE_CLASS_MASK) | ((usageClass << CMMQS_USAGE_CLASS_SHIFT) & CMMQS_USAGE_CLASS_MASK);
}

// --- Record caches -------------------------------------------------------------------------

bool bCmmqsAddBlockRecords(CmmqsMemoryManager* manager, ULONG units) {
  // The product is formed in 64 bits, so an oversized request is refused by the allocation helper
  // and does not wrap.
  CmmqsRecordChunk* chunk = addChunk(manager, ULONGLONG{units} * manager->chunkSize, 1);
  if (chunk && chunk->bytes > sizeof *chunk) manager->spareBlockCount += carveRecords(chunk, &manager->spareBlocks);
  // Success means that a spare record exists, so this can be true even when the new chunk could
  // not be allocated.
  return manager->spareBlocks != nullptr;
}

bool bCmmqsAddBinRecords(CmmqsMemoryManager* manager, ULONG units) {
  CmmqsRecordChunk* chunk = addChunk(manager, ULONGLONG{units} * manager->chunkSize, 2);
  if (chunk && chunk->bytes > sizeof *chunk) manager->spareBinCount += carveRecords(chunk, &manager->spareBins);
  return manager->spareBins != nullptr;
}

bool bCmmqsAddHeapRecords(CmmqsMemoryManager* manager, ULONG count) {
  CmmqsRecordChunk* chunk = addChunk(manager, sizeof(CmmqsRecordChunk) + ULONGLONG{count} * sizeof(CmmqsHeap), 0);
  if (!chunk) return false;
  auto* heaps = reinterpret_cast<CmmqsHeap*>(chunk + 1);
  for (ULONG i = 0; i < count; ++i) {
    vCmmqsHeapRecordInit(&heaps[i], manager);
    heaps[i].nextHeap = manager->spareHeaps;
    manager->spareHeaps = &heaps[i];
  }
  manager->spareHeapCount += count;
  return true;
}

namespace {
// Pops a cleared record from a spare list, refilling it by one chunk unit when it is empty.
template <typename T>
T* takeSpare(CmmqsMemoryManager* manager, T** spare, ULONG* count, bool (*refill)(CmmqsMemoryManager*, ULONG)) {
  // Refills only when the list is empty, and fails only if that leaves it empty. The record is
  // zeroed after its link has been read, so callers start from null links and zero sizes.
  if (!*spare && !refill(manager, 1)) return nullptr;
  T* record = *spare;
  *spare = record->next;
  --*count;
  std::memset(record, 0, sizeof *record);
  return record;
}
}  // namespace

CmmqsHeapBlock* pCmmqsTakeBlockRecord(CmmqsMemoryManager* manager) {
  return takeSpare(manager, &manager->spareBlocks, &manager->spareBlockCount, bCmmqsAddBlockRecords);
}

CmmqsPendingBin* pCmmqsTakeBinRecord(CmmqsMemoryManager* manager) {
  CmmqsPendingBin* bin = takeSpare(manager, &manager->spareBins, &manager->spareBinCount, bCmmqsAddBinRecords);
  if (!bin) return nullptr;
  bin->owner = manager;
  // The block list needs its owner because merging hands absorbed records back through it.
  initList(&bin->blocks, manager);
  return bin;
}

void vCmmqsHeapRecordInit(CmmqsHeap* heap, CmmqsMemoryManager* manager) {
  std::memset(heap, 0, sizeof *heap);
  heap->setAttribute = vSetAttribute;
  heap->manager = manager;
  initList(&heap->freeList, manager);
  initList(&heap->usedList, manager);
  initList(&heap->pendingList, manager);
}

CmmqsHeap* pCmmqsTakeHeapRecord(CmmqsMemoryManager* manager) {
  if (!manager->spareHeaps && !bCmmqsAddHeapRecords(manager, CMMQS_HEAP_RECORD_REFILL)) return nullptr;
  CmmqsHeap* heap = manager->spareHeaps;
  // The next link has to be read before the init call below, which zeroes the whole record.
  manager->spareHeaps = heap->nextHeap;
  manager->spareHeapCount--;
  vCmmqsHeapRecordInit(heap, manager);
  return heap;
}

void vCmmqsRecycleBlockRecord(CmmqsMemoryManager* manager, CmmqsHeapBlock* block) {
  // The block must already be off its list, as its links are overwritten here. Its other fields
  // stay until the record is taken again.
  block->next = manager->spareBlocks;
  block->previous = nullptr;
  manager->spareBlocks = block;
  manager->spareBlockCount++;
}

void vCmmqsRecycleHeapRecord(CmmqsMemoryManager* manager, CmmqsHeap* heap) {
  heap->nextHeap = manager->spareHeaps;
  manager->spareHeaps = heap;
  manager->spareHeapCount++;
}

// --- List primitives -----------------------------------------------------------------------

void vCmmqsBlockListUnlink(CmmqsBlockList* list, CmmqsHeapBlock* block) { CmmqsBlockLinks::Unlink(links(list), block); }

// Offset order, scanning from whichever end the midpoint test says is nearer.
void vCmmqsFreeListInsert(CmmqsBlockList* list, CmmqsHeapBlock* block) {
  block->usage = 0;
  CmmqsList* l = links(list);
  CmmqsHeapBlock* first = head(list);
  CmmqsHeapBlock* last = tail(list);
  // The midpoint is computed from the distance between first and last, so large offsets cannot
  // wrap. With first at 0 and last at 1000, a block at 400 is placed by scanning forward and one
  // at 700 by scanning backward.
  if (!first) {
    CmmqsBlockLinks::Append(l, block);
  } else if (first == last || block->offset <= first->offset + (last->offset - first->offset) / 2) {
    CmmqsHeapBlock* at = first;
    while (at && at->offset <= block->offset) at = at->next;
    if (at)
      CmmqsBlockLinks::InsertBefore(l, at, block);
    else
      CmmqsBlockLinks::Append(l, block);
  } else {
    CmmqsHeapBlock* at = last;
    while (at && at->offset >= block->offset) at = at->previous;
    if (at)
      CmmqsBlockLinks::InsertAfter(l, at, block);
    else
      CmmqsBlockLinks::PushFront(l, block);
  }
  // The total is raised before the merge, which enlarges the block by neighbours that are already
  // counted.
  list->total += block->size;
  vCmmqsFreeListMerge(list, block);
}

// The block passed in survives and absorbs its neighbours, so the caller's pointer stays valid.
// Blocks at 0 of size 64, at 64 of size 32 and at 96 of size 32 become one at 0 of size 128. Only
// direct neighbours are examined, so the list must be in offset order; its total does not change.
void vCmmqsFreeListMerge(CmmqsBlockList* list, CmmqsHeapBlock* block) {
  CmmqsHeapBlock* before = block->previous;
  if (before && before->offset + before->size == block->offset) {
    block->offset = before->offset;
    block->size += before->size;
    vCmmqsBlockListUnlink(list, before);
    vCmmqsRecycleBlockRecord(list->owner, before);
  }
  CmmqsHeapBlock* after = block->next;
  if (after && block->offset + block->size == after->offset) {
    block->size += after->size;
    vCmmqsBlockListUnlink(list, after);
    vCmmqsRecycleBlockRecord(list->owner, after);
  }
}

// --- Placement -----------------------------------------------------------------------------

bool bCmmqsHeapServes(const CmmqsHeap* heap, bool engine) {
  // Modes matter only when the pool is split by engine: mode 1 serves engine requests, mode 2 the
  // others, and any further non-zero mode serves none.
  if (!heap->pool || !heap->pool->splitByEngine || heap->mode == 0) return true;
  if (heap->mode == 1) return engine;
  if (heap->mode == 2) return !engine;
  return false;
}

ULONGLONG ullCmmqsAlignOffset(const CmmqsHeap* heap, CmmqsAlignment alignment, ULONGLONG offset, ULONGLONG length,
                              ULONGLONG size, bool highest) {
  // Alignment applies to the real address, which is the CPU address in a system pool and the GPU
  // address elsewhere; the result is a heap offset again.
  bool system = heap->pool && heap->pool->kind == CMMQS_POOL_KIND_SYSTEM;
  ULONGLONG base = system ? heap->cpuAddress : heap->gpuAddress;
  ULONGLONG a = alignment.alignment ? alignment.alignment : 1;
  ULONGLONG b = alignment.alignment ? alignment.phase : 0;
  // Lowest fit: with base 0x1000, offset 0x10, alignment 0x100 and phase 0x20, address 0x1010
  // moves up to 0x1020, giving offset 0x20.
  if (!highest) {
    ULONGLONG address = base + offset;
    ULONGLONG q = address / a;
    if (address % a > b) ++q;
    return q * a + b - base;
  }
  // Highest fit starts where the request would end flush with the span and moves down. For the
  // same base, alignment and phase, offset 0, length 0x1000 and size 0x180 give 0x1E80, lowered to
  // 0x1E20, so offset 0xE20. The result may lie outside the span, so callers must check it.
  ULONGLONG address = base + offset + length - size;
  ULONGLONG q = address / a;
  if (address % a < b) --q;
  return q * a + b - base;
}

CmmqsHeapBlock* pCmmqsHeapTakeUnaligned(CmmqsHeap* heap, ULONGLONG size, bool engine) {
  if (size == 0 || !bCmmqsHeapServes(heap, engine) || !roundToGranule(&size)) return nullptr;
  // A quick refusal only: enough free bytes in total does not mean that one block is large enough.
  if (heap->freeList.total < size) return nullptr;
  for (CmmqsHeapBlock* block = head(&heap->freeList); block; block = block->next)
    if (block->size >= size && carveUnaligned(heap, block, size)) return block;
  return nullptr;
}

bool bCmmqsHeapCarveAligned(CmmqsHeap* heap, CmmqsHeapBlock* block, ULONGLONG size, CmmqsAlignment alignment) {
  // The size is used as given, without rounding to the granule, and the block must be on this
  // heap's free list.
  return carveAt(heap, block, size, alignment, nullptr, false);
}

CmmqsHeapBlock* pCmmqsHeapAlloc(bool engine, CmmqsHeap* heap, ULONG direction, ULONGLONG size,
                                CmmqsAlignment alignment, const CmmqsAddressRange* window) {
  if (size == 0 || !bCmmqsHeapServes(heap, engine)) return nullptr;
  // A window exactly as large as the request must not be rounded: 100 bytes would become 128 and
  // no longer fit their own window.
  bool exactWindow = window && window->end - window->start == size;
  if (!heap->exact && !exactWindow && !roundToGranule(&size)) return nullptr;
  if (heap->freeList.total < size) return nullptr;
  // Direction 1 scans from the lowest block and places at its low end; any other value scans from
  // the highest and places at its high end, so the two kinds of request grow towards each other.
  if (direction == 1) {
    for (CmmqsHeapBlock* block = head(&heap->freeList); block; block = block->next)
      if (block->size >= size && carveAt(heap, block, size, alignment, window, false)) return block;
    return nullptr;
  }
  for (CmmqsHeapBlock* block = tail(&heap->freeList); block; block = block->previous)
    if (block->size >= size && carveAt(heap, block, size, alignment, window, true)) return block;
  return nullptr;
}

CmmqsHeapBlock* pCmmqsHeapTakeTail(CmmqsHeap* heap, bool engine, ULONG alignment) {
  if (!bCmmqsHeapServes(heap, engine)) return nullptr;
  CmmqsHeapBlock* block = tail(&heap->freeList);
  // Only a free block that reaches the very end of the heap qualifies. All of it after the padding
  // is handed out, so the caller reads the obtained size from the block.
  if (!block || block->offset + block->size != heap->size) return nullptr;
  ULONGLONG address = heap->gpuAddress + block->offset;
  ULONG pad = alignment ? static_cast<ULONG>(ullCmmqsRoundUp(address, alignment) - address) : 0;
  // The padding stays behind as a free block of its own. An address of 0x10010 with alignment
  // 0x1000 needs 0xFF0 bytes, and a block no larger than that is refused.
  if (pad != 0) {
    if (pad >= block->size) return nullptr;
    CmmqsHeapBlock* lead = pCmmqsTakeBlockRecord(heap->manager);
    if (!lead) return nullptr;
    lead->offset = block->offset;
    lead->size = pad;
    CmmqsBlockLinks::InsertBefore(links(&heap->freeList), block, lead);
    block->offset += pad;
    block->size -= pad;
  }
  pushUsed(heap, block);
  return block;
}

// --- Release -------------------------------------------------------------------------------

void vCmmqsHeapShrinkBlock(CmmqsHeap* heap, CmmqsHeapBlock* block, ULONGLONG newSize) {
  if (newSize >= block->size) return;
  CmmqsHeapBlock* rest = pCmmqsTakeBlockRecord(heap->manager);
  // Without a spare record the block keeps its full size, so callers should read block->size
  // afterwards instead of assuming newSize.
  if (!rest) return;
  rest->size = block->size - newSize;
  rest->offset = block->offset + newSize;
  heap->usedList.total -= rest->size;
  block->size = newSize;
  vCmmqsFreeListInsert(&heap->freeList, rest);
}

void vCmmqsHeapFreeBlock(CmmqsMemHandle* handle) {
  if (!handle || !handle->heap || !handle->block) return;
  CmmqsHeap* heap = handle->heap;
  // The used total is reduced first, because the insert below may merge the block and change its
  // size.
  heap->usedList.total -= handle->block->size;
  vCmmqsBlockListUnlink(&heap->usedList, handle->block);
  vCmmqsFreeListInsert(&heap->freeList, handle->block);
  // Nulling the block makes a second release through this handle return at once; the heap pointer
  // is kept.
  handle->block = nullptr;
}

void vCmmqsHeapFreeDeferred(CmmqsHeap* heap, CmmqsHeapBlock* block, BYTE engineFlag, LONGLONG timestamp) {
  // The block leaves the used list at once, but its bytes cannot be allocated again until its bin
  // is retired.
  heap->usedList.total -= block->size;
  vCmmqsBlockListUnlink(&heap->usedList, block);
  if (addToBin(heap, block, engineFlag, timestamp)) return;
  // Without a bin nothing may be lost: once every engine is idle the block is free at once.
  CmmqsDevice* device = heap->manager->device;
  vCmmqsWaitEngineIdle(device);
  vCmmqsWaitMultimediaIdle(device);
  vCmmqsFreeListInsert(&heap->freeList, block);
}

bool bCmmqsHeapRetire(CmmqsHeap* heap, LONGLONG timestampA, LONGLONG timestampB) {
  bool retired = false;
  CmmqsListCursor cursor{};
  CmmqsList* bins = links(&heap->pendingList);
  // A cursor drives the walk because retiring a bin reuses its next link for the spare list, so
  // the loop cannot step from the bin itself.
  for (auto* bin = static_cast<CmmqsPendingBin*>(CmmqsBinLinks::Begin(&cursor, bins)); bin;
       bin = static_cast<CmmqsPendingBin*>(CmmqsBinLinks::Step(&cursor))) {
    // Keys ascend, so once one is beyond both timestamps all later ones are too. With A = 20 and B
    // = 10, bins 10 (flag 1) and 20 (flag 0) are retired, 15 (flag 1) is skipped and 25 ends the
    // walk.
    if (bin->key > timestampA && bin->key > timestampB) break;
    bool done = (bin->engineFlag == 0 && bin->key <= timestampA) || (bin->engineFlag == 1 && bin->key <= timestampB);
    if (!done) continue;
    retireBin(heap, bin);
    retired = true;
  }
  CmmqsBinLinks::End(&cursor);
  return retired;
}

void vCmmqsHeapClear(CmmqsHeap* heap) {
  // Empties the used and free lists without touching the pending bins. The block records return to
  // the spare list, so handles that still point to them must not be used afterwards.
  for (CmmqsBlockList* list : {&heap->usedList, &heap->freeList}) {
    while (CmmqsHeapBlock* block = head(list)) {
      list->total -= block->size;
      vCmmqsBlockListUnlink(list, block);
      vCmmqsRecycleBlockRecord(heap->manager, block);
    }
    list->total = 0;
  }
}

ULONGLONG ullCmmqsLargestFreeBlock(const CmmqsBlockList* list) {
  ULONGLONG best = 0;
  for (CmmqsHeapBlock* block = head(list); block; block = block->next)
    if (block->size > best) best = block->size;
  return best;
}

ULONGLONG ullCmmqsLargestAlignedExtent(const CmmqsHeap* heap, CmmqsAlignment alignment) {
  ULONGLONG best = 0;
  for (CmmqsHeapBlock* block = head(&heap->freeList); block; block = block->next) {
    // Alignment can only shorten a block, so one no larger than the best extent so far cannot
    // improve it.
    if (block->size <= best) continue;
    ULONGLONG end = block->offset + block->size;
    // A size of 0 asks just for the first aligned position. With base 0 and alignment 0x100, a
    // block at 0x40 of size 0x300 ends at 0x340 and starts at 0x100, giving 0x240 usable bytes.
    ULONGLONG position = ullCmmqsAlignOffset(heap, alignment, block->offset, block->size, 0, false);
    if (position < block->offset || position >= end) continue;
    if (end - position > best) best = end - position;
  }
  return best;
}

ULONGLONG ullCmmqsBlockGpuAddress(const CmmqsHeapBlock* block, const CmmqsHeap* heap) {
  return block ? heap->gpuAddress + block->offset : 0;
}

bool bCmmqsHeapAttach(CmmqsHeap* heap, CmmqsPool* pool, ULONG attribute) {
  heap->pool = pool;
  heap->setAttribute(heap, attribute);
  if (heap->size == 0) return true;
  // The whole heap starts as one free block; its offset is 0 because taken records are zeroed. A
  // heap of size 0 gets no block, yet still counts as attached.
  CmmqsHeapBlock* block = pCmmqsTakeBlockRecord(heap->manager);
  if (!block) return false;
  block->size = heap->size;
  vCmmqsFreeListInsert(&heap->freeList, block);
  return true;
}

// --- The image's own objects -------------------------------------------------------------

void* pvCmmqsHeapAlloc(CmmqsMemoryManager* manager, ULONG size, ULONG usage, CmmqsMemHandle* handle) {
  CmmqsMemHandle local{};
  // The local handle lets the usage word be set even when the caller passes none, but that caller
  // then has nothing to give to the free call.
  CmmqsMemHandle* out = handle ? handle : &local;
  *out = CmmqsMemHandle{};
  if (!manager) return nullptr;
  void* memory = pCmmqsDriverAlloc(manager, size, out);
  if (memory) out->block->usage = ulCmmqsUsageWord(usage, 6);
  return memory;
}

void vCmmqsHeapFree(CmmqsMemHandle* handle) {
  if (!handle || !handle->block) return;
  vCmmqsHeapFreeBlock(handle);
  *handle = CmmqsMemHandle{};
}

void vCmmqsHeapMarkHandleTableBlock(const CmmqsMemHandle& handle) {
  if (!handle.block) return;
  // Clears the 0x370 bits, sets 0x8F and drops the top byte, keeping the rest: 0x12000370 becomes
  // 0x8F. It has to run after the allocation, which writes the usage word itself.
  handle.block->usage = ((handle.block->usage & ~0x370u) | 0x8Fu) & 0x00FFFFFFu;
}
