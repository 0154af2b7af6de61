/*
 * Gives the kinds of pool their own ways to obtain and return heaps: fixed local memory, AGP
 * backing, aperture ranges filled with system pages, miniport allocations, tag space and engine
 * copies. Init sets the growth sizes, after which pCmmqsPoolGrow reaches a kind through CreateHeap
 * or CreateBackedHeap. Creation takes a record, obtains what backs it, attaches the heap and links
 * it last, so a failure has to undo just the earlier steps. Destruction returns the backing while
 * the record still holds its handle or pointer; a refused release leaves the heap linked.
 */
#include "cmmqs_pool_kinds.h"

#include "cmmqs_binding.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"

namespace {

using namespace CmmqsMemDesc;

// Goes through the pool's manager and its device, so Init must store the manager before it calls
// this or settingsOf.
const CmmqsMiniportInterface* miniportOf(const CmmqsPool* pool) { return &pool->manager->device->miniport; }
const CmmqsSettings& settingsOf(const CmmqsPool* pool) { return pool->manager->device->settings; }

ULONG lo(ULONGLONG v) { return static_cast<ULONG>(v); }
ULONG hi(ULONGLONG v) { return static_cast<ULONG>(v >> 32); }

// The heap of a local-memory pool, from its row of the description.
ULONG initLocalHeap(CmmqsPool* pool, const BYTE* d) {
  ULONG id = pool->id;
  ULONGLONG size = row<ULONGLONG>(d, id, kRowSize);
  // Multiple 0 keeps the pool from growing: the one heap made below stands for the memory of the
  // row.
  vCmmqsPoolSetSizes(pool, size, 0, 0, 0);
  pool->secondAddress = row<ULONGLONG>(d, id, kRowSecondAddress);
  pool->cpuAddress = row<ULONG>(d, id, kRowCpuAddress);
  pool->gpuAddress = row<ULONGLONG>(d, id, kRowGpuAddress);
  if (size == 0) return 0;
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(pool->manager);
  if (!heap) return 0;
  heap->secondAddress = pool->secondAddress;
  heap->cpuAddress = pool->cpuAddress;
  heap->backing[1] = row<ULONG>(d, id, kRowFurtherValue);
  heap->gpuAddress = pool->gpuAddress;
  heap->size = static_cast<ULONG>(size);  // the row's size is kept to 32 bits
  heap->backing[0] = row<ULONG>(d, id, kRowBackingHandle);
  if (!bCmmqsHeapAttach(heap, pool, id)) {
    vCmmqsRecycleHeapRecord(pool->manager, heap);
    return 0;
  }
  ulCmmqsPoolAddHeap(pool, heap);
  return 1;
}

// A multiple that divides the aperture neither way moves up to the aperture granule.
ULONGLONG apertureMultiple(ULONGLONG setting, ULONGLONG size, ULONGLONG limit) {
  // A setting of 0 stays 0, which leaves the pool unable to grow. With size 250 and limit 256 a
  // setting of 64 is kept, because it divides the limit.
  ULONGLONG m = setting < size ? setting : size;
  if (m != 0 && size % m != 0 && limit % m != 0) m = ullCmmqsRoundUp(m, CMMQS_APERTURE_GRANULE);
  return m;
}

// The second argument is ignored, so the heap over the whole aperture carries the aperture
// attribute whichever pool id is passed.
void CDECLCALL vSetApertureAttribute(CmmqsHeap* heap, ULONG) { heap->attribute = CMMQS_HEAP_ATTRIBUTE_APERTURE; }

void linkSystemHeap(CmmqsPool* pool, CmmqsHeap* heap) {
  ulCmmqsPoolAddHeap(pool, heap);
  // These pools start with total 0, so their initial and delta sizes are not capped. From then on
  // the total is the sum of the linked heaps, which TotalSize and FreeSize report.
  pool->total += heap->size;
}

void dropSystemHeap(CmmqsPool* pool, CmmqsHeap* heap) {
  // Saved first, because the record is recycled before the total is corrected. The subtraction
  // stops at 0 so that the unsigned total cannot wrap.
  ULONGLONG size = heap->size;
  vCmmqsHeapClear(heap);
  vCmmqsPoolUnlinkHeap(pool, heap);
  vCmmqsRecycleHeapRecord(pool->manager, heap);
  pool->total -= size < pool->total ? size : pool->total;
}

// System pages for a heap of `size` bytes at `gpuAddress` (0: wherever the miniport puts them).
bool obtainPages(CmmqsPool* pool, CmmqsHeap* heap, ULONGLONG size, ULONGLONG gpuAddress, ULONGLONG* largest) {
  heap->size = size;
  heap->gpuAddress = gpuAddress;
  // 64-bit values travel as two 32-bit halves, low half first: 0x123456789 becomes 0x23456789 and
  // 1.
  const ULONG values[4] = {lo(size), hi(size), lo(gpuAddress), hi(gpuAddress)};
  ULONG pair[2] = {};
  if (bCmmqsMiniportObtainApertureMemory(miniportOf(pool), heap, values, pool->id, pair) && heap->backing[0] != 0)
    return true;
  // The hint arrives low half first as well, so the pair 0x1000, 1 means 0x100001000. If the
  // miniport writes nothing the hint is 0, and pCmmqsPoolGrow makes no attempt with it.
  if (largest) *largest = (ULONGLONG{pair[1]} << 32) | pair[0];
  return false;
}

}  // namespace

ULONG ulCmmqsPoolKindCode(ULONG poolId) {
  switch (poolId) {
    case CMMQS_POOL_GART_USWC: return 14;
    case CMMQS_POOL_SHARED_GART_USWC: return 44;
    case CMMQS_POOL_GART_CACHEABLE: return 13;
    case CMMQS_POOL_SHARED_GART_CACHEABLE: return 28;
    case CMMQS_POOL_SYSTEM_USWC: return 270;
    case CMMQS_POOL_SYSTEM_CACHEABLE: return 269;
    default: return 0;
  }
}

// --- Local memory --------------------------------------------------------------------------

ULONG CmmqsFrameBufferPool::Init(CmmqsMemoryManager* m, const BYTE* d) {
  manager = m;
  ULONG made = initLocalHeap(this, d);
  const ULONG* adapter = m->device ? m->device->adapterInfo : nullptr;
  reservedPart = adapter && (adapter[6] & (1u << 28)) ? 1 : 0;
  ULONGLONG start = gpuAddress, end = start;
  if (reservedPart) {
    // The reserve is measured from the lower of the two local memories, and just the part reaching
    // into this one is cut off. With this pool at 0x1000, invisible memory at 0 and a reserve of
    // 0x2000, the end is 0x2000 and 0x1000 bytes are reserved here. A reserve that ends below this
    // pool cuts off nothing.
    ULONGLONG low = start;
    ULONGLONG invisibleGpu = row<ULONGLONG>(d, CMMQS_POOL_INVISIBLE_FRAME_BUFFER, kRowGpuAddress);
    if (row<ULONGLONG>(d, CMMQS_POOL_INVISIBLE_FRAME_BUFFER, kRowSize) != 0 && invisibleGpu < low) low = invisibleGpu;
    ULONGLONG reservedEnd = low + m->reservedSize;
    if (reservedEnd > end) end = reservedEnd;
  }
  boundaryStart = start;
  boundaryEnd = end;
  reservedSize = end - start;
  reportedStart = end;
  reportedEnd = start + total;
  reportedTotal = reportedEnd > end ? reportedEnd - end : 0;
  return made;
}

ULONGLONG CmmqsFrameBufferPool::FreeSize() {
  ULONGLONG used = 0;
  for (CmmqsHeap* heap = firstHeap; heap; heap = heap->nextHeap) used += heap->usedList.total;
  // Free bytes inside the reserved part count as taken; used ones there are already in the used
  // total. With total 100, limit 20 and the first 10 bytes used, another 10 are added and 80
  // remain. The loop stops at the first block beyond the limit, so it relies on a free list in
  // offset order.
  ULONGLONG below = 0, limit = boundaryEnd - boundaryStart;
  if (firstHeap)
    for (auto* block = static_cast<CmmqsHeapBlock*>(firstHeap->freeList.links.first); block && block->offset < limit;
         block = block->next)
      below += (block->offset + block->size <= limit ? block->size : limit - block->offset);
  ULONGLONG taken = used + below;
  return taken < total ? total - taken : 0;
}

ULONG CmmqsInvisibleFrameBufferPool::Init(CmmqsMemoryManager* m, const BYTE* d) {
  manager = m;
  return initLocalHeap(this, d);
}

// --- AGP -----------------------------------------------------------------------------------

ULONG CmmqsAgpPool::Init(CmmqsMemoryManager* m, const BYTE* d) {
  manager = m;
  ULONGLONG size = read<ULONG>(d, kAgpSize);
  const CmmqsSettings& s = settingsOf(this);
  ULONGLONG mult = s.MultipleSizeAGP < size ? s.MultipleSizeAGP : size;
  // A multiple that does not divide the size is still kept if it already lies on the aperture
  // granule.
  if (mult != 0 && size % mult != 0 && mult % CMMQS_APERTURE_GRANULE != 0)
    mult = ullCmmqsRoundUp(mult, CMMQS_APERTURE_GRANULE);
  vCmmqsPoolSetSizes(this, size, s.InitialAgpPoolSize, s.DeltaAgpPoolSize, mult);
  secondAddress = row<ULONGLONG>(d, CMMQS_POOL_AGP, kRowSecondAddress);
  gpuAddress = row<ULONGLONG>(d, CMMQS_POOL_AGP, kRowGpuAddress);
  bytesInUse = 0;
  return 1;
}

CmmqsHeap* CmmqsAgpPool::CreateBackedHeap(ULONGLONG size) {
  vCmmqsHaltRunningQueues(manager->device->queueServer);
  // The first test keeps the subtraction from wrapping. With total 256 and 200 in use, a request
  // of 56 passes and one of 64 is refused. The last test is there because the miniport takes a
  // 32-bit size.
  if (total < bytesInUse || total - bytesInUse < size || size > 0xFFFFFFFFull) return nullptr;
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) return nullptr;
  if (!bCmmqsMiniportObtainBacking(miniportOf(this), heap, static_cast<ULONG>(size))) {
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  // Moves the heap's distance from the second base over to the GPU base: bases 0x1000 and 0x80000
  // turn 0x3000 into 0x82000.
  heap->gpuAddress = heap->secondAddress - secondAddress + gpuAddress;
  if (!bCmmqsHeapAttach(heap, this, CMMQS_POOL_AGP)) {
    bCmmqsMiniportReleaseBacking(miniportOf(this), heap);
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  bytesInUse += static_cast<ULONG>(heap->size);
  ulCmmqsPoolAddHeap(this, heap);
  return heap;
}

bool CmmqsAgpPool::ReleaseIdleHeaps(bool aggressive) { return bCmmqsReleaseIdleHeapsByRule(this, aggressive, false); }

bool CmmqsAgpPool::DestroyHeap(CmmqsHeap* heap) {
  if (!bCmmqsMiniportReleaseBacking(miniportOf(this), heap)) return false;
  // Read before DiscardHeap recycles the record. A refused release has returned by now, with the
  // heap still linked and counted.
  ULONG size = static_cast<ULONG>(heap->size);
  bytesInUse -= size < bytesInUse ? size : bytesInUse;
  DiscardHeap(heap);
  return true;
}

// --- Apertures -----------------------------------------------------------------------------

ULONG CmmqsAperturePool::Init(CmmqsMemoryManager* m, const BYTE* d) {
  manager = m;
  switch (id) {
    case CMMQS_POOL_PCI_GART:
      ConfigureAperture(m, read<ULONG>(d, kPciGartSize), read<ULONG>(d, kPciGartSize), row<ULONGLONG>(d, id, kRowGpuAddress));
      break;
    case CMMQS_POOL_GART_USWC:
      splitByEngine = 1;
      // Here the size and the limit come from separate fields; the other apertures use one value
      // for both. FreeSize measures against the limit.
      ConfigureAperture(m, read<ULONGLONG>(d, kGartUswcSize), read<ULONGLONG>(d, kGartUswcLimit),
                        row<ULONGLONG>(d, id, kRowGpuAddress));
      break;
    case CMMQS_POOL_GART_CACHEABLE:
      ConfigureAperture(m, read<ULONGLONG>(d, kGartCacheableSize), read<ULONGLONG>(d, kGartCacheableSize),
                        row<ULONGLONG>(d, id, kRowGpuAddress));
      break;
    case CMMQS_POOL_SHARED_GART_USWC:
      ConfigureAperture(m, read<ULONG>(d, kSharedGartUswcSize), read<ULONG>(d, kSharedGartUswcSize),
                        row<ULONGLONG>(d, id, kRowGpuAddress));
      break;
    case CMMQS_POOL_SHARED_GART_CACHEABLE:
      ConfigureAperture(m, read<ULONGLONG>(d, kSharedGartCacheableSize), read<ULONGLONG>(d, kSharedGartCacheableSize),
                        row<ULONGLONG>(d, id, kRowGpuAddress));
      break;
  }
  return apertureHeap ? 1 : 0;
}

void CmmqsAperturePool::ConfigureAperture(CmmqsMemoryManager* m, ULONGLONG size, ULONGLONG apertureLimit,
                                          ULONGLONG apertureGpu) {
  manager = m;
  const CmmqsSettings& s = settingsOf(this);
  // The shared apertures match no case below and keep zeros, so their multiple is 0 and
  // pCmmqsPoolGrow refuses them.
  ULONGLONG init = 0, step = 0, setting = 0;
  // The multiple settings go crosswise between the two GART pools.
  switch (id) {
    case CMMQS_POOL_GART_USWC:
      init = s.InitialGARTUSWCPoolSize, step = s.DeltaGARTUSWCPoolSize, setting = s.MultipleSizeGARTCacheable;
      break;
    case CMMQS_POOL_GART_CACHEABLE:
      init = s.InitialGartCacheablePoolSize, step = s.DeltaGARTCacheablePoolSize, setting = s.MultipleSizeGARTUSWC;
      break;
    case CMMQS_POOL_PCI_GART:
      init = s.InitialPCIGartPoolSize, step = s.DeltaPCIGartPoolSize, setting = s.MultipleSizePCIGART;
      break;
  }
  vCmmqsPoolSetSizes(this, size, init, step, apertureMultiple(setting, size, apertureLimit));
  limit = apertureLimit;
  if (total == 0) return;
  // This heap tracks address ranges, not memory, and stays off the pool's heap list. It is
  // allocated directly from the miniport, so it must be freed there and not recycled like the
  // records of ordinary heaps.
  auto* heap = static_cast<CmmqsHeap*>(pvCmmqsMiniportAllocate(&m->device->miniport, sizeof(CmmqsHeap)));
  if (!heap) return;
  vCmmqsHeapRecordInit(heap, m);
  heap->setAttribute = vSetApertureAttribute;
  heap->size = size;
  heap->gpuAddress = apertureGpu;
  if (!bCmmqsHeapAttach(heap, this, CMMQS_HEAP_ATTRIBUTE_APERTURE)) {
    vCmmqsMiniportFree(&m->device->miniport, heap);
    return;
  }
  // Stored after the attach has succeeded, so a non-null apertureHeap is complete. Init derives
  // its answer from it.
  apertureHeap = heap;
  gpuAddress = apertureGpu;
}

CmmqsHeapBlock* pCmmqsApertureTakeRange(CmmqsAperturePool* pool, ULONGLONG size, const CmmqsAddressRange* window,
                                        CmmqsMemHandle* range) {
  *range = CmmqsMemHandle{};
  CmmqsHeap* aperture = pool->apertureHeap;
  if (!aperture || (!window && aperture->freeList.total < size)) return nullptr;
  ULONG multiple = static_cast<ULONG>(pool->multiple);
  // Aligning to the pool's multiple makes each heap's range start on that boundary within the
  // aperture.
  CmmqsHeapBlock* block = pCmmqsHeapAlloc(false, aperture, 1, size, CmmqsAlignment{multiple, 0}, window);
  if (block) *range = CmmqsMemHandle{aperture, block};
  return block;
}

CmmqsHeap* CmmqsAperturePool::CreateHeap(ULONGLONG size, ULONGLONG* largest, const CmmqsAddressRange* window) {
  CmmqsMemHandle range{};
  if (!pCmmqsApertureTakeRange(this, size, window, &range)) return nullptr;
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) {
    vCmmqsHeapFreeBlock(&range);
    return nullptr;
  }
  // The range offset fixes the GPU address the pages must appear at. The size hint is filled when
  // the pages fail, not when the address range was already refused above.
  if (!obtainPages(this, heap, size, apertureHeap->gpuAddress + range.block->offset, largest)) {
    vCmmqsHeapFreeBlock(&range);
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  if (!bCmmqsHeapAttach(heap, this, id)) {
    // The pages go back while the record still holds their handle; the address range and the
    // record follow.
    bCmmqsMiniportReleaseSystemPages(miniportOf(this), heap);
    vCmmqsHeapFreeBlock(&range);
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  heap->range = range;
  ulCmmqsPoolAddHeap(this, heap);
  return heap;
}

bool CmmqsAperturePool::DestroyHeap(CmmqsHeap* heap) {
  if (heap->mappingCount > 0) return false;
  // The address range is freed after the pages are gone, so no other heap can be given addresses
  // that are still backed. If the miniport refuses, the range stays taken and the heap stays
  // linked.
  if (!bCmmqsMiniportReleaseSystemPages(miniportOf(this), heap)) return false;
  vCmmqsHeapFreeBlock(&heap->range);
  heap->range = CmmqsMemHandle{};
  DiscardHeap(heap);
  return true;
}

void CmmqsAperturePool::ReleaseAll() {
  // The base walk runs first because DestroyHeap returns ranges to apertureHeap, which must still
  // exist then.
  CmmqsPool::ReleaseAll();
  if (!apertureHeap) return;
  vCmmqsHeapClear(apertureHeap);
  vCmmqsMiniportFree(miniportOf(this), apertureHeap);
  apertureHeap = nullptr;
}

bool CmmqsAperturePool::ReleaseIdleHeaps(bool aggressive) {
  // Shared apertures may give up their first heap too, while the others keep it.
  return bCmmqsReleaseIdleHeapsByRule(this, aggressive, shared);
}

ULONGLONG CmmqsAperturePool::FreeSize() {
  ULONG used = 0;
  for (CmmqsHeap* heap = firstHeap; heap; heap = heap->nextHeap) used += lo(heap->usedList.total);
  ULONG room = lo(limit);
  return used > room ? 0 : room - used;
}

bool bCmmqsReleaseIdleHeapsByRule(CmmqsPool* pool, bool aggressive, bool firstHeapToo) {
  bool destroyed = false;
  CmmqsSurfaceManager* surfaces = pool->manager->device ? pool->manager->device->surfaceManager : nullptr;
  for (CmmqsHeap* heap = pool->lastHeap; heap;) {
    // Taken before the heap can be destroyed and its record recycled.
    CmmqsHeap* before = heap->previousHeap;
    if (!before && !firstHeapToo) break;
    if (heap->freeList.total == heap->size) {
      bool release;
      if (aggressive) {
        // Mappings are removed first because an aperture heap with a mapping count above 0 refuses
        // to be destroyed.
        vCmmqsSurfMgrRemoveHeapMappings(surfaces, heap);
        release = true;
      } else {
        // Without pressure a heap goes when the one before it is wholly free too, which leaves one
        // idle heap as a spare. With A in use and B and C free, C is released and B stays.
        release = heap->mappingCount == 0 && (!before || before->freeList.total == before->size);
      }
      if (release && pool->DestroyHeap(heap)) destroyed = true;
    }
    heap = before;
  }
  return destroyed;
}

// --- System memory -------------------------------------------------------------------------

ULONG CmmqsSystemPool::Init(CmmqsMemoryManager* m, const BYTE*) {
  manager = m;
  const CmmqsSettings& s = settingsOf(this);
  ULONG init = 0, step = 0;
  switch (id) {
    case CMMQS_POOL_NON_PAGEABLE: init = s.InitialNonPageablePoolSize, step = s.DeltaNonPageablePoolSize; break;
    case CMMQS_POOL_PAGEABLE: init = s.InitialPageablePoolSize, step = s.DeltaPageablePoolSize; break;
    case CMMQS_POOL_SHARED_PAGEABLE: init = s.InitialSharedPageablePoolSize, step = s.DeltaSharedPageablePoolSize; break;
  }
  // Total 0 leaves growth without an upper bound; sizes are rounded to the manager's chunk size.
  vCmmqsPoolSetSizes(this, 0, init, step, m->chunkSize);
  return 1;
}

CmmqsHeap* CmmqsNonPageablePool::CreateBackedHeap(ULONGLONG size) {
  size = ullCmmqsRoundUp(size, CMMQS_NON_PAGED_GRANULE);
  // Zero is refused, as is anything the miniport's 32-bit size cannot hold.
  if (size == 0 || size > 0xFFFFFFFFull) return nullptr;
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) return nullptr;
  void* memory = pvCmmqsMiniportAllocate(miniportOf(this), static_cast<ULONG>(size));
  if (!memory) {
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  heap->allocation = memory;
  heap->cpuAddress = static_cast<ULONG>(reinterpret_cast<uintptr_t>(memory));
  heap->size = size;
  if (!bCmmqsHeapAttach(heap, this, id)) {
    vCmmqsMiniportFree(miniportOf(this), memory);
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  linkSystemHeap(this, heap);
  return heap;
}

bool CmmqsNonPageablePool::DestroyHeap(CmmqsHeap* heap) {
  // The pointer lives in the record, so the memory is freed before dropSystemHeap recycles it.
  vCmmqsMiniportFree(miniportOf(this), heap->allocation);
  dropSystemHeap(this, heap);
  return true;
}

ULONG CmmqsPageablePool::Init(CmmqsMemoryManager* m, const BYTE* d) {
  CmmqsSystemPool::Init(m, d);
  // The first heap is made at once, so Init fails when the initial size is 0 or the memory cannot
  // be had.
  return CreateHeap(initial, nullptr, nullptr) ? 1 : 0;
}

CmmqsHeap* CmmqsPageablePool::CreateBackedHeap(ULONGLONG size) {
  size = ullCmmqsRoundUp(size, CMMQS_HEAP_GRANULE);
  // The upper bound leaves room for the extra alignment bytes within 32 bits.
  if (size == 0 || size > 0xFFFFFFFFull - CMMQS_HEAP_GRANULE) return nullptr;
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) return nullptr;
  // The extra bytes let the start move up to a granule boundary without losing size. If the
  // granule were 16, memory at 0x1005 would start the heap at 0x1010 and the 15 spare bytes would
  // cover the 11 skipped.
  void* memory = pvCmmqsMiniportPagedAllocate(miniportOf(this), static_cast<ULONG>(size + CMMQS_HEAP_GRANULE - 1));
  if (!memory) {
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  ULONG address = static_cast<ULONG>(reinterpret_cast<uintptr_t>(memory));
  // The unaligned address both sorts the heaps by address and is what DestroyHeap passes back to
  // the miniport, so it must not change while the heap lives.
  heap->orderKey = address;
  heap->cpuAddress = static_cast<ULONG>(ullCmmqsRoundUp(address, CMMQS_HEAP_GRANULE));
  heap->gpuAddress = heap->cpuAddress;
  heap->size = size;
  if (!bCmmqsHeapAttach(heap, this, id)) {
    vCmmqsMiniportPagedFree(miniportOf(this), memory);
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  linkSystemHeap(this, heap);
  return heap;
}

bool CmmqsPageablePool::DestroyHeap(CmmqsHeap* heap) {
  vCmmqsMiniportPagedFree(miniportOf(this), reinterpret_cast<void*>(static_cast<uintptr_t>(heap->orderKey)));
  dropSystemHeap(this, heap);
  return true;
}

// --- Tag space -----------------------------------------------------------------------------

ULONG CmmqsTagSpacePool::Init(CmmqsMemoryManager* m, const BYTE*) {
  manager = m;
  // With multiple 0 the pool does not grow on demand; its heaps come from CreateSubHeap.
  vCmmqsPoolSetSizes(this, 0, 0, 0, 0);
  return 1;
}

CmmqsHeap* CmmqsTagSpacePool::CreateSubHeap(ULONGLONG size, CmmqsAlignment, const CmmqsAddressRange*) {
  // Unlike the base version, this takes no parent block, ignores alignment and window, and links
  // the heap into the pool's own list.
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) return nullptr;
  heap->size = size;
  heap->exact = 1;
  if (!bCmmqsHeapAttach(heap, this, id)) {
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  linkSystemHeap(this, heap);
  return heap;
}

bool CmmqsTagSpacePool::DestroyHeap(CmmqsHeap* heap) {
  dropSystemHeap(this, heap);
  return true;
}

// --- Engine copies -------------------------------------------------------------------------

ULONG CmmqsEngineCopyPool::Init(CmmqsMemoryManager* m, const BYTE*) {
  manager = m;
  // The first heap and later ones ask for the same step, rounded up to the chunk size.
  vCmmqsPoolSetSizes(this, 0, CMMQS_ENGINE_COPY_STEP, CMMQS_ENGINE_COPY_STEP, m->chunkSize);
  return 1;
}

CmmqsHeap* CmmqsEngineCopyPool::CreateBackedHeap(ULONGLONG size) {
  CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
  if (!heap) return nullptr;
  if (!obtainPages(this, heap, size, 0, nullptr) || !bCmmqsHeapAttach(heap, this, id)) {
    // A nonzero handle means pages were obtained and the attach failed, or the miniport left a
    // handle despite failing; either way they are returned before the record is.
    if (heap->backing[0]) bCmmqsMiniportReleaseSystemPages(miniportOf(this), heap);
    vCmmqsRecycleHeapRecord(manager, heap);
    return nullptr;
  }
  linkSystemHeap(this, heap);
  return heap;
}

bool CmmqsEngineCopyPool::DestroyHeap(CmmqsHeap* heap) {
  // On refusal the heap stays linked and the total still includes it.
  if (!bCmmqsMiniportReleaseSystemPages(miniportOf(this), heap)) return false;
  dropSystemHeap(this, heap);
  return true;
}

void* pCmmqsAllocEngineCopy(CmmqsMemoryManager* manager, ULONG poolId, ULONGLONG size, CmmqsAlignment alignment,
                            CmmqsMemHandle* handle) {
  *handle = CmmqsMemHandle{};
  if (poolId != CMMQS_POOL_SYSTEM_USWC && poolId != CMMQS_POOL_SYSTEM_CACHEABLE) return nullptr;
  CmmqsPool* pool = pCmmqsPoolFromId(manager, poolId);
  CmmqsHeap* heap = nullptr;
  CmmqsHeapBlock* block = nullptr;
  // The step expression keeps the heap in place once a block is found, so the handle names the
  // heap the block came from.
  for (heap = pool->firstHeap; heap && !block; heap = block ? heap : heap->nextHeap) {
    ULONGLONG rounded = heap->exact ? size : ullCmmqsRoundUp(size, CMMQS_HEAP_GRANULE);
    if (size == 0 || rounded < size || heap->freeList.total < rounded || !bCmmqsHeapServes(heap, false)) continue;
    for (auto* b = static_cast<CmmqsHeapBlock*>(heap->freeList.links.first); b && !block; b = b->next)
      if (b->size >= rounded && bCmmqsHeapCarveAligned(heap, b, rounded, alignment)) block = b;
  }
  if (!block && size != 0) {
    heap = pCmmqsPoolGrow(pool, size, false, nullptr);
    // Allocates straight from the new heap without another search. If the alignment does not fit,
    // the call fails but the heap stays in the pool for later requests.
    block = heap ? pCmmqsHeapAlloc(false, heap, 1, size, alignment, nullptr) : nullptr;
  }
  if (!block) return nullptr;
  vCmmqsSetUsageClass(block, 6);
  *handle = CmmqsMemHandle{heap, block};
  return pCmmqsBlockCpuAddress(heap, block);
}
