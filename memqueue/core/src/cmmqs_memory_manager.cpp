/*
 * Builds the device's memory pools, places blocks in their heaps and gives everything back at the
 * end. A manager is made in miniport memory, then initialised from the miniport's memory report,
 * which must precede the settings and the pools. Placement goes by pool mask or by id list; the
 * list form ends in the mask form, which walks poolTable and tries each selected pool through its
 * heaps, retirement, growth and a switch of engine mode. Success is told by the block in the
 * returned handle, not by the CPU address, which may be 0. The availability word gates the list
 * and ring-buffer paths, while the mask path does not look at it.
 */
#include "cmmqs_memory_manager.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "cmmqs_device.h"
#include "cmmqs_parts.h"

namespace {

// The fixed properties of one pool, copied into it by the manager's constructor. A placeable value
// of 0 keeps the pool out of placement by id list.
struct PoolDef {
  ULONG id;
  const char* name;
  ULONG kind;
  BYTE placeable;
  ULONG unit;
};

// Row order carries no meaning, because each row finds its pool by id. Every id below
// CMMQS_POOL_TABLE_SIZE needs a row, since several loops use the poolTable entries without a null
// check.
constexpr PoolDef kPools[] = {
    {CMMQS_POOL_AGP, "AGP", CMMQS_POOL_KIND_PAGES, 1, 1},
    {CMMQS_POOL_FRAME_BUFFER, "Frame Buffer", CMMQS_POOL_KIND_LOCAL, 1, 1024},
    {CMMQS_POOL_INVISIBLE_FRAME_BUFFER, "Invisible Frame Buffer", CMMQS_POOL_KIND_LOCAL, 0, 1024},
    {CMMQS_POOL_GART_USWC, "GART USWC", CMMQS_POOL_KIND_PAGES, 1, 1024},
    {CMMQS_POOL_SHARED_GART_USWC, "Shared GART USWC", CMMQS_POOL_KIND_PAGES, 1, 1024},
    {CMMQS_POOL_PCI_GART, "PCI GART", CMMQS_POOL_KIND_PAGES, 1, 1024},
    {CMMQS_POOL_GART_CACHEABLE, "GART Cacheable", CMMQS_POOL_KIND_PAGES, 1, 1024},
    {CMMQS_POOL_SHARED_GART_CACHEABLE, "Shared GART Cacheable", CMMQS_POOL_KIND_PAGES, 1, 1024},
    {CMMQS_POOL_NON_PAGEABLE, "Non-Pageable", CMMQS_POOL_KIND_SYSTEM, 1, 1},
    {CMMQS_POOL_PAGEABLE, "Pageable", CMMQS_POOL_KIND_SYSTEM, 1, 32},
    {CMMQS_POOL_SHARED_PAGEABLE, "Shared Pageable", CMMQS_POOL_KIND_SYSTEM, 1, 1},
    {CMMQS_POOL_TAG_SPACE, "Zmask, HiZ, Cmask", CMMQS_POOL_KIND_TAGS, 0, 1},
    {CMMQS_POOL_SYSTEM_USWC, "System USWC", CMMQS_POOL_KIND_PAGES, 1, 4096},
    {CMMQS_POOL_SYSTEM_CACHEABLE, "System CACHEABLE", CMMQS_POOL_KIND_PAGES, 1, 4096},
};

// Ids 0, 3, 5 and 6 need a bit of the availability word, and another for engine requests.
struct AvailabilityBits {
  // Both columns hold bit numbers, not masks.
  ULONG id, use, engine;
};
constexpr AvailabilityBits kAvailability[] = {
    {CMMQS_POOL_AGP, 0, 1},
    {CMMQS_POOL_PCI_GART, 3, 4},
    {CMMQS_POOL_GART_USWC, 7, 8},
    {CMMQS_POOL_GART_CACHEABLE, 9, 10},
};

// Null means the pool has no row, which the callers take as no restriction.
const AvailabilityBits* availabilityOf(ULONG id) {
  for (const auto& row : kAvailability)
    if (row.id == id) return &row;
  return nullptr;
}

// The capability bytes are indexed by pool id. A missing device, missing capabilities or an id
// past the array all count as not present.
bool present(const CmmqsMemoryManager* manager, ULONG id) {
  const CmmqsDevice* device = manager->device;
  return device && device->activeCaps && id < CMMQS_CAPS_BYTES && device->activeCaps[id] != 0;
}

// Takes the first heap in list order that can hold the request; the heap is reported only when a
// block was found.
CmmqsHeapBlock* allocFromPool(CmmqsPool* pool, ULONG direction, ULONGLONG size, CmmqsAlignment alignment,
                              const CmmqsAddressRange* window, bool engine, CmmqsHeap** where) {
  for (CmmqsHeap* heap = pool->firstHeap; heap; heap = heap->nextHeap) {
    // A quick rejection only: enough free bytes in total may still be scattered, so the heap's own
    // allocation can fail afterwards.
    if (heap->freeList.total < size) continue;
    if (CmmqsHeapBlock* block = pCmmqsHeapAlloc(engine, heap, direction, size, alignment, window)) {
      *where = heap;
      return block;
    }
  }
  return nullptr;
}

// Each pool grows at most once per engine mode of a request, so a grown heap that still cannot
// hold the request ends the pool's turn instead of growing it without end.
CmmqsHeapBlock* placeInPool(CmmqsMemoryManager* manager, CmmqsPool* pool, ULONG direction, ULONGLONG size,
                            CmmqsAlignment alignment, const CmmqsAddressRange* window, bool callerEngine, bool* engine,
                            CmmqsHeap** where) {
  bool grown = false;
  // Each pass starts with a fresh try over all heaps, so space gained by retirement, growth or a
  // mode switch is used at once.
  for (;;) {
    if (CmmqsHeapBlock* block = allocFromPool(pool, direction, size, alignment, window, *engine, where)) return block;
    // Waiting for retirement is worth a retry only if more than the requested size is pending and
    // the call did retire something; otherwise the pool moves on to growth.
    if (ullCmmqsPoolPendingTotal(pool) > size &&
        bCmmqsSurfMgrRetireCompleted(manager->device ? manager->device->surfaceManager : nullptr, pool->id))
      continue;
    // After a switch of mode, a failed try ends the pool's turn here, so growth happens only in
    // the caller's mode.
    if (*engine != callerEngine) return nullptr;
    // The phase is added so that a block offset inside its alignment unit still fits the new heap:
    // size 0x10000 with phase 0x200 asks for 0x10200. The comparison with size below rejects a sum
    // that wrapped.
    ULONGLONG growth = size + alignment.phase;
    if (!grown && growth >= size && pCmmqsPoolGrow(pool, growth, *engine, window)) {
      grown = true;
      continue;
    }
    // Only a pool that keeps engine and other memory apart has a second mode to try.
    if (!pool->splitByEngine) return nullptr;
    *engine = !*engine;
    grown = false;
  }
}

// Heaps carry no backing handle in the request (its last word).
void sendMapping(CmmqsMemoryManager* manager, ULONGLONG gpuAddress, ULONG cpuAddress, ULONGLONG size, ULONG kind) {
  // 64-bit values go in as low word, then high word: GPU address 0x180000000 becomes 0x80000000
  // and 1. The CPU address has 32 bits, so its high word is 0.
  ULONG record[10] = {1,
                      0,
                      static_cast<ULONG>(gpuAddress),
                      static_cast<ULONG>(gpuAddress >> 32),
                      cpuAddress,
                      0,
                      static_cast<ULONG>(size),
                      static_cast<ULONG>(size >> 32),
                      kind,
                      0};
  // The record is passed by address, with its length of 10 words, and lives on this stack frame,
  // so it is valid only during the call.
  ulCmmqsMiniportForwardCount(&manager->device->miniport, static_cast<ULONG>(reinterpret_cast<uintptr_t>(record)),
                              10);
}

}  // namespace

// The pools are members of the manager; this fills in their fixed properties and links them into
// the table. Sizes and heaps follow in bCmmqsMemMgrCreatePools.
CmmqsMemoryManager::CmmqsMemoryManager(CmmqsDevice* owner) : device(owner) {
  for (const PoolDef& def : kPools) {
    CmmqsPool* pool = pCmmqsPoolFromId(this, def.id);
    pool->manager = this;
    pool->id = def.id;
    pool->name = def.name;
    pool->kind = def.kind;
    pool->placeable = def.placeable;
    pool->unit = def.unit;
    // A pool with a higher id is left out of the table, so table walks do not reach it and it must
    // be handled by name.
    if (def.id < CMMQS_POOL_TABLE_SIZE) poolTable[def.id] = pool;
  }
}

// Returns the address of a member, so the pointer lasts as long as the manager. Unknown ids,
// including the end-of-list id, give null.
CmmqsPool* pCmmqsPoolFromId(CmmqsMemoryManager* m, ULONG id) {
  switch (id) {
    case CMMQS_POOL_AGP: return &m->agp;
    case CMMQS_POOL_FRAME_BUFFER: return &m->frameBuffer;
    case CMMQS_POOL_INVISIBLE_FRAME_BUFFER: return &m->invisibleFrameBuffer;
    case CMMQS_POOL_GART_USWC: return &m->gartUswc;
    case CMMQS_POOL_SHARED_GART_USWC: return &m->sharedGartUswc;
    case CMMQS_POOL_PCI_GART: return &m->pciGart;
    case CMMQS_POOL_GART_CACHEABLE: return &m->gartCacheable;
    case CMMQS_POOL_SHARED_GART_CACHEABLE: return &m->sharedGartCacheable;
    case CMMQS_POOL_NON_PAGEABLE: return &m->nonPageable;
    case CMMQS_POOL_PAGEABLE: return &m->pageable;
    case CMMQS_POOL_SHARED_PAGEABLE: return &m->sharedPageable;
    case CMMQS_POOL_TAG_SPACE: return &m->tagSpace;
    case CMMQS_POOL_SYSTEM_USWC: return &m->systemUswc;
    case CMMQS_POOL_SYSTEM_CACHEABLE: return &m->systemCacheable;
    default: return nullptr;
  }
}

// The manager comes from the miniport, not from a heap: the heaps are its own.
CmmqsMemoryManager* pCmmqsCreateMemoryManager(CmmqsDevice* device) {
  void* memory = pvCmmqsMiniportAllocate(&device->miniport, sizeof(CmmqsMemoryManager));
  // Constructed in place, so vCmmqsDestroyMemoryManager must call the destructor itself before
  // freeing the memory.
  return memory ? new (memory) CmmqsMemoryManager(device) : nullptr;
}

// Reads the memory report, then the settings, then creates the pools. The order matters: the
// settings depend on memory kinds found in the report. A failed report returns before settings or
// pools are touched.
bool bCmmqsMemMgrInit(CmmqsMemoryManager* manager, CmmqsDevice* device, ULONG value, ULONG, ULONG chunkSize) {
  manager->device = device;
  manager->value = value;
  manager->chunkSize = chunkSize;
  // Zeroed first, so a field the report leaves alone reads as 0.
  BYTE description[CmmqsMemDesc::kSize] = {};
  if (device->ops->memoryReport(device, description) != CMMQS_MINIPORT_SUCCESS) return false;
  using namespace CmmqsMemDesc;
  manager->reservedSize = read<ULONGLONG>(description, kReservedSize);
  manager->value40 = read<ULONG>(description, kValue40);
  manager->value48 = read<ULONGLONG>(description, kValue48);
  manager->value78 = read<ULONG>(description, kValue78);
  // Local memory is the sum of the visible and the invisible frame buffer rows.
  manager->localMemorySize = row<ULONGLONG>(description, CMMQS_POOL_FRAME_BUFFER, kRowSize) +
                             row<ULONGLONG>(description, CMMQS_POOL_INVISIBLE_FRAME_BUFFER, kRowSize);
  manager->memoryKindA = read<ULONGLONG>(description, kGartUswcSize) != 0;
  manager->memoryKindB = read<ULONGLONG>(description, kGartCacheableSize) != 0;

  // The adapter information may be missing; the words taken from it then count as 0.
  const ULONG* adapter = device->adapterInfo;
  CmmqsSettingsInputs in{};
  in.memoryKindA = manager->memoryKindA;
  in.memoryKindB = manager->memoryKindB;
  in.poolCapApplies = bCmmqsPoolCapApplies(manager->configWord, device->creationValue, adapter ? adapter[2] : 0);
  in.adapterCapabilityWord = adapter ? adapter[3] : 0;
  vCmmqsReadSettings(&device->settings, CmmqsMiniportSettingsSource(&device->miniport, nullptr), in);

  manager->initialised = bCmmqsMemMgrCreatePools(manager, description) ? 1 : 0;
  return manager->initialised != 0;
}

bool bCmmqsMemMgrCreatePools(CmmqsMemoryManager* manager, const BYTE* description) {
  // Heap and block records must exist before the pools are initialised, so a failure of either
  // ends the set-up with no pool touched.
  if (!bCmmqsAddHeapRecords(manager, CMMQS_INITIAL_HEAP_RECORDS)) return false;
  if (!bCmmqsAddBlockRecords(manager, 4)) return false;
  bCmmqsAddBinRecords(manager, 2);
  for (CmmqsPool* pool : manager->poolTable) pool->Init(manager, description);
  // These three lie outside the table and are initialised without a memory report.
  for (CmmqsPool* pool : {static_cast<CmmqsPool*>(&manager->tagSpace), static_cast<CmmqsPool*>(&manager->systemUswc),
                          static_cast<CmmqsPool*>(&manager->systemCacheable)})
    pool->Init(manager, nullptr);
  return true;
}

void vCmmqsMemMgrShutdown(CmmqsMemoryManager* manager) {
  // Retirement comes first, with both timestamps at their all-covering value, so pending blocks
  // are dealt with before the pools release their heaps.
  bCmmqsRetirePools(manager, CMMQS_SHUTDOWN_RETIRE_MASK, CMMQS_TIMESTAMP_ALL, CMMQS_TIMESTAMP_ALL);
  for (CmmqsPool* pool : manager->poolTable) pool->ReleaseAll();
  manager->tagSpace.ReleaseAll();
  manager->systemUswc.ReleaseAll();
  manager->systemCacheable.ReleaseAll();
}

// Drops the spare lists without walking them and frees the record chunks instead. Run it after the
// pools are released, as no heap, block or bin record may be used afterwards.
void vCmmqsMemMgrFreeCaches(CmmqsMemoryManager* manager) {
  manager->spareBlocks = nullptr;
  manager->spareBins = nullptr;
  manager->spareHeaps = nullptr;
  manager->spareBlockCount = manager->spareBinCount = manager->spareHeapCount = 0;
  while (CmmqsRecordChunk* chunk = manager->chunks) {
    // The next link is taken before the chunk holding it is freed.
    manager->chunks = chunk->next;
    vCmmqsMiniportFree(&manager->device->miniport, chunk);
  }
}

void vCmmqsDestroyMemoryManager(CmmqsMemoryManager* manager) {
  if (!manager) return;
  // Pools were made from the first heap records on; a manager without them has nothing to give back.
  if (manager->chunks) vCmmqsMemMgrShutdown(manager);
  vCmmqsMemMgrFreeCaches(manager);
  // The device pointer is saved because the manager's memory is still to be freed through it after
  // the destructor has run.
  CmmqsDevice* device = manager->device;
  manager->~CmmqsMemoryManager();
  vCmmqsMiniportFree(&device->miniport, manager);
}

// --- Placement -----------------------------------------------------------------------------

void* pCmmqsPoolAllocByMask(CmmqsMemoryManager* manager, ULONG mask, ULONGLONG size, CmmqsAlignment alignment,
                            const CmmqsAddressRange* window, CmmqsMemHandle* handle, bool engine) {
  *handle = CmmqsMemHandle{};
  // A zero size or both directions at once yields null, with the handle already cleared.
  if (size == 0 || (mask & (CMMQS_PLACE_TOP_DOWN | CMMQS_PLACE_BOTTOM_UP)) == (CMMQS_PLACE_TOP_DOWN | CMMQS_PLACE_BOTTOM_UP))
    return nullptr;
  // With neither direction bit set, placement is bottom-up.
  ULONG direction = (mask & CMMQS_PLACE_TOP_DOWN) ? 0 : 1;
  bool current = engine;
  for (CmmqsPool* pool : manager->poolTable) {
    if (!pool) break;
    // The mask only selects pools. Which of them is tried first follows from the table order, so a
    // caller needing its own order must use the list form.
    if (!(mask & (1u << pool->id))) continue;
    CmmqsHeap* heap = nullptr;
    CmmqsHeapBlock* block = placeInPool(manager, pool, direction, size, alignment, window, engine, &current, &heap);
    if (!block) continue;
    *handle = CmmqsMemHandle{heap, block};
    // The zero fill below covers the block's actual size, which can exceed the size asked for.
    BYTE* address = pCmmqsBlockCpuAddress(heap, block);
    // A heap the CPU cannot reach has nothing to zero-fill through.
    if ((mask & CMMQS_PLACE_ZERO_FILL) && heap->cpuAddress) std::memset(address, 0, static_cast<size_t>(block->size));
    return address;
  }
  return nullptr;
}

// A pool without a row in kAvailability is available whatever the word says.
bool bCmmqsPoolAvailable(const CmmqsMemoryManager* manager, ULONG poolId) {
  const AvailabilityBits* bits = availabilityOf(poolId);
  return !bits || (manager->availability & (1u << bits->use));
}

// Tests the engine bit alone. For GART USWC the word 0x100 passes here but fails
// bCmmqsPoolAvailable, which wants bit 7; 0x180 passes both.
bool bCmmqsPoolEngineUsable(const CmmqsMemoryManager* manager, ULONG poolId) {
  const AvailabilityBits* bits = availabilityOf(poolId);
  return !bits || (manager->availability & (1u << bits->engine));
}

void* pCmmqsPoolAllocByList(CmmqsMemoryManager* manager, const ULONG* poolIds, ULONG maskBits, ULONGLONG size,
                            CmmqsAlignment alignment, const CmmqsAddressRange* window, CmmqsMemHandle* handle,
                            bool engineCheck, bool engine) {
  *handle = CmmqsMemHandle{};
  if (!poolIds) return nullptr;
  // A list that begins with the end marker means any placeable pool outside system memory. Each is
  // tried in table order as a list of one, so the availability checks below still apply.
  if (poolIds[0] == CMMQS_POOL_NONE) {
    for (CmmqsPool* pool : manager->poolTable) {
      if (pool->kind == CMMQS_POOL_KIND_SYSTEM || !pool->placeable) continue;
      const ULONG one[2] = {pool->id, CMMQS_POOL_NONE};
      void* p = pCmmqsPoolAllocByList(manager, one, maskBits, size, alignment, window, handle, engineCheck, engine);
      if (handle->block) return p;
    }
    return nullptr;
  }
  // A list that lacks its end stops at the first id outside the table.
  for (const ULONG* id = poolIds; *id < CMMQS_POOL_TABLE_SIZE; ++id) {
    // An unsuitable pool is skipped rather than failing the request; the next id in the list gets
    // its turn.
    if (!bCmmqsPoolAvailable(manager, *id)) continue;
    if (engineCheck && !bCmmqsPoolEngineUsable(manager, *id)) continue;
    CmmqsPool* pool = manager->poolTable[*id];
    if (pool->kind == CMMQS_POOL_KIND_SYSTEM || !pool->placeable) continue;
    // A heap the CPU cannot reach answers address 0 for its first block: the handle tells.
    void* p = pCmmqsPoolAllocByMask(manager, maskBits | (1u << *id), size, alignment, window, handle, engine);
    if (handle->block) return p;
  }
  return nullptr;
}

// Visits every heap of the selected table pools even after one has retired something, and answers
// whether any did.
bool bCmmqsRetirePools(CmmqsMemoryManager* manager, ULONG mask, LONGLONG timestampA, LONGLONG timestampB) {
  bool retired = false;
  for (CmmqsPool* pool : manager->poolTable) {
    if (!(mask & (1u << pool->id))) continue;
    for (CmmqsHeap* heap = pool->firstHeap; heap; heap = heap->nextHeap)
      retired |= bCmmqsHeapRetire(heap, timestampA, timestampB);
  }
  return retired;
}

// The order of preference is GART USWC, AGP, GART cacheable, PCI GART, then the frame buffer,
// which needs no capability byte. The caller must add each answer to tried, or it gets the same
// one again.
ULONG ulCmmqsNextFallbackPool(ULONG tried, const CmmqsMemoryManager* manager) {
  auto untried = [&](ULONG id) { return !(tried & (1u << id)); };
  const ULONG* adapter = manager->device ? manager->device->adapterInfo : nullptr;
  // Bit 15 of the adapter's third word rules out AGP; without adapter information AGP is allowed.
  bool agpAllowed = !(adapter && (adapter[2] & (1u << 15)));
  if (untried(CMMQS_POOL_GART_USWC) && present(manager, CMMQS_POOL_GART_USWC)) return CMMQS_POOL_GART_USWC;
  if (untried(CMMQS_POOL_AGP) && present(manager, CMMQS_POOL_AGP) && agpAllowed) return CMMQS_POOL_AGP;
  if (untried(CMMQS_POOL_GART_CACHEABLE) && present(manager, CMMQS_POOL_GART_CACHEABLE)) return CMMQS_POOL_GART_CACHEABLE;
  if (untried(CMMQS_POOL_PCI_GART) && present(manager, CMMQS_POOL_PCI_GART)) return CMMQS_POOL_PCI_GART;
  if (untried(CMMQS_POOL_FRAME_BUFFER)) return CMMQS_POOL_FRAME_BUFFER;
  return CMMQS_POOL_NONE;
}

// Stores the word and passes its engine bits on to the pools. The shared pools follow the bit of
// their unshared counterparts, and a pool that is not present keeps its earlier flag.
void vCmmqsSetPoolAvailability(CmmqsMemoryManager* manager, ULONG word) {
  manager->availability = word;
  // Keeps the low 13 bits: 0x2181 is mirrored as 0x0181. In that word bit 8 is set and bits 1, 4
  // and 10 are clear, so only the two USWC pools become usable for the engine.
  manager->availabilityMirror = word & 0x1FFF;
  struct {
    ULONG id, bit;
  } const flags[] = {{CMMQS_POOL_AGP, 1},          {CMMQS_POOL_PCI_GART, 4},
                     {CMMQS_POOL_GART_USWC, 8},    {CMMQS_POOL_SHARED_GART_USWC, 8},
                     {CMMQS_POOL_GART_CACHEABLE, 10}, {CMMQS_POOL_SHARED_GART_CACHEABLE, 10}};
  for (const auto& f : flags)
    if (present(manager, f.id)) manager->poolTable[f.id]->engineUsable = (word >> f.bit) & 1;
}

// Sends the mapping of each GART heap to the miniport again, but only for a chip that announces
// its mappings. Heaps with GPU address 0 are passed over.
void vCmmqsRemapApertures(CmmqsMemoryManager* manager) {
  const CmmqsChip* chip = manager->device ? manager->device->chip : nullptr;
  if (!chip || !chip->announcesApertureMappings) return;
  for (ULONG id : {CMMQS_POOL_GART_USWC, CMMQS_POOL_SHARED_GART_USWC, CMMQS_POOL_GART_CACHEABLE,
                   CMMQS_POOL_SHARED_GART_CACHEABLE}) {
    ULONG kind = ulCmmqsPoolKindCode(id);
    for (CmmqsHeap* heap = manager->poolTable[id]->firstHeap; heap; heap = heap->nextHeap)
      if (heap->gpuAddress) sendMapping(manager, heap->gpuAddress, heap->cpuAddress, heap->size, kind);
  }
  // Clients' linear buffers and memory blocks join here once clients place them.
}

ULONGLONG ullCmmqsLowestLocalAddress(const CmmqsMemoryManager* manager) {
  ULONGLONG address = manager->frameBuffer.gpuAddress;
  const CmmqsPool& invisible = manager->invisibleFrameBuffer;
  // An empty invisible pool is ignored, since its address would otherwise pull the result down
  // without any memory behind it.
  if (invisible.total != 0 && invisible.gpuAddress < address) address = invisible.gpuAddress;
  return address;
}

void vCmmqsPoolUsage(CmmqsMemoryManager* manager, ULONG poolId, ULONG flags, ULONGLONG* freeOut,
                     ULONGLONG* secondOut) {
  CmmqsPool* pool = pCmmqsPoolFromId(manager, poolId);
  // An unknown id reports zero for both values instead of leaving them unset.
  if (!pool) {
    *freeOut = *secondOut = 0;
    return;
  }
  *freeOut = pool->FreeSize();
  // Bit 28 adds the surface manager's bytes for this pool to the free figure. Bit 31 makes the
  // second value the largest extent instead of the total size.
  if (flags & (1u << 28))
    *freeOut += ullCmmqsSurfMgrPoolSurfaceBytes(manager->device ? manager->device->surfaceManager : nullptr, poolId);
  *secondOut = (flags & (1u << 31)) ? ullCmmqsPoolLargestExtent(pool) : pool->TotalSize();
}

// --- The engine's ring buffer --------------------------------------------------------------

bool bCmmqsAllocChipBlock(CmmqsMemoryManager* manager, ULONG location, ULONGLONG size, ULONG alignment,
                          CmmqsMemHandle* handle, bool frameBufferFromTop) {
  *handle = CmmqsMemHandle{};
  // Starts at the requested pool and works through the fallbacks. Each id is marked as tried
  // before the next is asked for, which keeps the search from repeating a pool and ends it once
  // the answer lies outside the table.
  ULONG id = location;
  ULONG tried = 0;
  while (id < CMMQS_POOL_TABLE_SIZE) {
    tried |= 1u << id;
    if (bCmmqsPoolAvailable(manager, id)) {
      // Top-down applies when the frame buffer was the first choice, or when it is a fallback and
      // the caller asked for that; other pools are filled from the bottom.
      bool top = location == CMMQS_POOL_FRAME_BUFFER || (frameBufferFromTop && id == CMMQS_POOL_FRAME_BUFFER);
      ULONG mask = (1u << id) | (top ? CMMQS_PLACE_TOP_DOWN : CMMQS_PLACE_BOTTOM_UP);
      // The returned address is ignored, as it can be 0 for a valid block; the handle decides.
      pCmmqsPoolAllocByMask(manager, mask, size, CmmqsAlignment{alignment, 0}, nullptr, handle, false);
      if (handle->block) return true;
    }
    id = ulCmmqsNextFallbackPool(tried, manager);
  }
  return false;
}

// Takes the location and size of the ring from the settings, so those must be read beforehand. The
// engine's ring fields are written only on success.
bool bCmmqsAllocEngineBuffer(CmmqsChip* engine) {
  CmmqsDevice* device = engine->header.device;
  CmmqsMemHandle handle{};
  // The device places its ring before any aperture may be used, so the Frame Buffer is often the
  // fallback; from the top, its base stays free for the primary that the surface manager's start
  // reserves there.
  if (!bCmmqsAllocChipBlock(device->memoryManager, device->settings.QSringBufferLocation,
                            device->settings.QSringBufferSizeBytes, engine->ringAlignment, &handle, true))
    return false;
  handle.block->usage = ulCmmqsUsageWord(0x83, 6);
  engine->ringBlock = handle;
  engine->ringGpuAddress = ullCmmqsBlockGpuAddress(handle.block, handle.heap);
  engine->ringCpuAddress = static_cast<ULONG>(reinterpret_cast<uintptr_t>(pCmmqsBlockCpuAddress(handle.heap, handle.block)));
  // Records the size of the block received, which may be larger than the configured size.
  engine->ringBytes = static_cast<ULONG>(handle.block->size);
  return true;
}

// Frees the block first, while the handle still names it, then clears the ring fields so that
// nothing keeps pointing at released memory.
void vCmmqsFreeEngineBuffer(CmmqsChip* engine) {
  vCmmqsHeapFreeBlock(&engine->ringBlock);
  engine->ringBlock = CmmqsMemHandle{};
  engine->ringGpuAddress = 0;
  engine->ringCpuAddress = 0;
  engine->ringBytes = 0;
}

// --- Driver memory -------------------------------------------------------------------------

void* pCmmqsDriverAlloc(CmmqsMemoryManager* manager, ULONGLONG size, CmmqsMemHandle* handle) {
  *handle = CmmqsMemHandle{};
  CmmqsPool* pool = &manager->pageable;
  CmmqsHeapBlock* block = nullptr;
  CmmqsHeap* heap = pool->firstHeap;
  // The step expression runs after a successful try as well, so it holds on to the heap once a
  // block is found; moving on would pair the block with the wrong heap.
  for (; heap && !block; heap = block ? heap : heap->nextHeap)
    if (heap->freeList.total >= size) block = pCmmqsHeapTakeUnaligned(heap, size, false);
  // When no heap has room, the pool grows once by the requested size and only the new heap is
  // tried.
  if (!block) {
    heap = pCmmqsPoolGrow(pool, size, false, nullptr);
    block = heap ? pCmmqsHeapTakeUnaligned(heap, size, false) : nullptr;
  }
  if (!block) return nullptr;
  vCmmqsSetUsageClass(block, 6);
  BYTE* address = pCmmqsBlockCpuAddress(heap, block);
  // Clears the whole block, including any bytes beyond the requested size.
  std::memset(address, 0, static_cast<size_t>(block->size));
  *handle = CmmqsMemHandle{heap, block};
  return address;
}

// Puts a header in front of the memory that records its heap and block, and returns the address
// just past it. The owner can thus be found from the pointer by stepping back one header.
void* pCmmqsHeapAllocMem(CmmqsMemoryManager* manager, ULONG type, ULONG size) {
  // Refuses a size that would wrap once the header is added, which would yield a block far too
  // small.
  if (!manager || size > 0xFFFFFFFFu - sizeof(CmmqsHeapAllocHeader)) return nullptr;
  CmmqsMemHandle handle{};
  auto* header = static_cast<CmmqsHeapAllocHeader*>(pCmmqsDriverAlloc(manager, size + sizeof(CmmqsHeapAllocHeader), &handle));
  if (!header) return nullptr;
  // Replaces the usage class that pCmmqsDriverAlloc set; types 24 and 25 get words of their own
  // and all others share one.
  handle.block->usage = type == 24 ? ulCmmqsUsageWord(0xA3, 0xA)
                        : type == 25 ? ulCmmqsUsageWord(0xA3, 0x2)
                                     : ulCmmqsUsageWord(0x92, 6);
  *header = CmmqsHeapAllocHeader{handle.heap, handle.block, CMMQS_HEAP_MARKER_LOW, CMMQS_HEAP_MARKER};
  return header + 1;
}
