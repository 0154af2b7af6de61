// The memory manager: pool growth, placement by mask and list, fallback, retirement, sub-heaps,
// the ring buffer and shutdown, on a device of the miniport stand-in.
#include "cmmqs_parts.h"
#include "device_fixture.h"

namespace {

// Takes the memory manager from sizing its pools to shutdown. Allocations enter by a mask of pools
// or by a list, try the heaps there, retire pending frees, grow the pool if its settings permit,
// and go on to the next pool. Tests shape the simulated memory before Create and then follow
// blocks by offset, owning pool and recorded miniport requests. The chip's ring and write-back
// blocks already lie at the top of the Frame Buffer after Create, so expected offsets and totals
// are worked out from their actual positions. The last tests check that failed creation and normal
// destruction leave nothing behind.
constexpr ULONG kFrameBufferBit = 1u << CMMQS_POOL_FRAME_BUFFER;
constexpr ULONG kUswcBit = 1u << CMMQS_POOL_GART_USWC;

class Pools : public DeviceFixture {
 protected:
  // A GART USWC aperture of 128 MB at 0x40000000, as the default board has none that large.
  void WithLargeUswc(ULONGLONG size = 0x8000000) {
    miniport.Memory().gartUswcSize = miniport.Memory().gartUswcLimit = size;
    miniport.Memory().rows[CMMQS_POOL_GART_USWC].gpuAddress = 0x40000000;
  }
  // Walks the chain and compares it with the pool's own counter, so each use also checks that
  // linking and unlinking kept the two in step.
  ULONG HeapCount(const CmmqsPool& pool) const {
    ULONG n = 0;
    for (CmmqsHeap* h = pool.firstHeap; h; h = h->nextHeap) ++n;
    EXPECT_EQ(n, pool.heapCount);
    return n;
  }
  // The chip's start takes the Frame Buffer's top for its ring and write-back block; the tests'
  // own Frame Buffer placements lie below that.
  ULONGLONG ChipBytes() const { return device->chip->ringBlock.block->size + device->chip->writeBackBlock.block->size; }
  // Takes the lower of the two offsets, so tests need not know which chip block lies below the
  // other. The result is both the end of the free space under them and, with the heap starting at
  // offset 0, its size.
  ULONGLONG BelowChip() const {
    ULONGLONG ring = device->chip->ringBlock.block->offset, writeBack = device->chip->writeBackBlock.block->offset;
    return ring < writeBack ? ring : writeBack;
  }
  // The handle starts zeroed and the allocator's return value is dropped, so callers recognise a
  // failure by a null block.
  CmmqsMemHandle Place(ULONG mask, ULONGLONG size, bool engine = false, CmmqsAlignment alignment = {32, 0}) {
    CmmqsMemHandle h{};
    pCmmqsPoolAllocByMask(manager, mask, size, alignment, nullptr, &h, engine);
    return h;
  }
};

// A total of 0 sets no limit: 0x2000001 rounds up to 0x2001000 and 5 to 0x1000. With a total of
// 0x3000000 and an initial 0x2000000, the delta is cut to the remaining 0x1000000. A total of
// 0x100000 caps the initial size and leaves a delta of 0. A multiple of 0 turns both sizes to 0,
// which is how a pool is kept from growing.
TEST(PoolSizes, InitialAndDeltaRoundToTheMultipleWithinTheTotal) {
  struct Case {
    ULONGLONG total, initial, delta, multiple, expectInitial, expectDelta;
  };
  for (Case c : {Case{0, 0x2000001, 5, 0x1000, 0x2001000, 0x1000}, Case{0x3000000, 0x2000000, 0x2000000, 0x40000, 0x2000000, 0x1000000},
                 Case{0x100000, 0x2000000, 0x800000, 0x40000, 0x100000, 0}, Case{0x8000000, 0x2000000, 0x800000, 0, 0, 0}}) {
    CmmqsPool pool;
    vCmmqsPoolSetSizes(&pool, c.total, c.initial, c.delta, c.multiple);
    EXPECT_EQ(pool.initial, c.expectInitial) << std::hex << c.total << " " << c.initial;
    EXPECT_EQ(pool.delta, c.expectDelta) << std::hex << c.total << " " << c.initial;
    EXPECT_EQ(pool.total, c.total);
    EXPECT_EQ(pool.multiple, c.multiple);
  }
  EXPECT_EQ(ullCmmqsRoundUp(0x40001, 0x40000), 0x80000u);
  EXPECT_EQ(ullCmmqsRoundUp(0x80000, 0x40000), 0x80000u);
  EXPECT_EQ(ullCmmqsRoundDown(0x7FFFF, 0x40000), 0x40000u);
  EXPECT_LE(ullCmmqsRoundUp(~0ull - 5, 32), ~0ull - 5);  // never wraps to a small value
  // A multiple of 0 means no rounding, so the value comes back as it was and nothing is divided by
  // zero.
  EXPECT_EQ(ullCmmqsRoundUp(77, 0), 77u);
}

TEST_F(Pools, FourteenPoolsWithTheirNamesKindsAndTable) {
  Create();
  struct Row {
    ULONG id;
    const char* name;
    ULONG kind;
    BYTE placeable;
    ULONG unit;
  };
  const Row rows[] = {{0, "AGP", 1, 1, 1},
                      {1, "Frame Buffer", 0, 1, 1024},
                      {2, "Invisible Frame Buffer", 0, 0, 1024},
                      {3, "GART USWC", 1, 1, 1024},
                      {4, "Shared GART USWC", 1, 1, 1024},
                      {5, "PCI GART", 1, 1, 1024},
                      {6, "GART Cacheable", 1, 1, 1024},
                      {7, "Shared GART Cacheable", 1, 1, 1024},
                      {8, "Non-Pageable", 3, 1, 1},
                      {9, "Pageable", 3, 1, 32},
                      {10, "Shared Pageable", 3, 1, 1},
                      {11, "Zmask, HiZ, Cmask", 2, 0, 1},
                      {13, "System USWC", 1, 1, 4096},
                      {14, "System CACHEABLE", 1, 1, 4096}};
  for (const Row& r : rows) {
    CmmqsPool* pool = pCmmqsPoolFromId(manager, r.id);
    ASSERT_NE(pool, nullptr) << r.id;
    EXPECT_STREQ(pool->name, r.name);
    EXPECT_EQ(pool->id, r.id);
    EXPECT_EQ(pool->kind, r.kind) << r.name;
    EXPECT_EQ(pool->placeable, r.placeable) << r.name;
    EXPECT_EQ(pool->unit, r.unit) << r.name;
    // The table is read for ids below 11 alone; for the later pools both sides are null, so that
    // they are reached through pCmmqsPoolFromId and not through the table.
    EXPECT_EQ(r.id < 11 ? manager->poolTable[r.id] : nullptr, r.id < 11 ? pool : nullptr);
  }
  // Id 12 is a gap between 11 and 13, and the lookup must answer null for it and not a neighbour.
  EXPECT_EQ(pCmmqsPoolFromId(manager, 12), nullptr);
  EXPECT_EQ(manager->initialised, 1);
  // The default board: 128 MB visible local memory, 32 MB apertures, one Pageable heap.
  EXPECT_EQ(manager->frameBuffer.TotalSize(), 128u << 20);
  EXPECT_EQ(manager->localMemorySize, 256u << 20);
  EXPECT_EQ(HeapCount(manager->pageable), 1u);
  // This heap exists right after creation, at the pool's initial size, before any test has
  // allocated.
  EXPECT_EQ(manager->pageable.firstHeap->size, manager->pageable.initial);
}

// The first heap gets the initial 0x2000000, as that exceeds the 0x900000 asked for. The second
// rounds 0x900000 up to a multiple of the delta 0x800000, giving 0x1000000, and starts where the
// first ends: 0x40000000 + 0x2000000 = 0x42000000.
TEST_F(Pools, GrowthTakesTheInitialSizeThenDeltaMultiples) {
  WithLargeUswc();
  Create();
  CmmqsPool& pool = manager->gartUswc;
  EXPECT_EQ(pool.initial, 0x2000000u);
  EXPECT_EQ(pool.delta, 0x800000u);
  EXPECT_EQ(pool.multiple, 0x40000u);
  CmmqsHeap* first = pCmmqsPoolGrow(&pool, 0x900000, false, nullptr);
  CmmqsHeap* second = pCmmqsPoolGrow(&pool, 0x900000, false, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size, 0x2000000u);
  EXPECT_EQ(second->size, 0x1000000u);
  EXPECT_EQ(first->gpuAddress, 0x40000000u);
  EXPECT_EQ(second->gpuAddress, 0x42000000u);
  EXPECT_EQ(first->mode, 2u);  // a split pool: the heap serves requests without the engine flag
  auto sent = miniport.SentWith(CMMQS_MPFN_APERTURE_MEMORY);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].words[0], 0x1000000u);  // size
  EXPECT_EQ(sent[1].words[2], 0x42000000u);  // GPU address of the range
  EXPECT_EQ(sent[1].words[4], 14u);          // GART USWC's kind code
  EXPECT_EQ(HeapCount(pool), 2u);
}

TEST_F(Pools, PoolsOfMultipleZeroNeverGrowAndTheMaskGoesOn) {
  WithLargeUswc();
  Create();
  vCmmqsSetPoolAvailability(manager, 1u << 7);
  EXPECT_EQ(pCmmqsPoolGrow(&manager->frameBuffer, 4096, false, nullptr), nullptr);
  EXPECT_EQ(pCmmqsPoolGrow(&manager->invisibleFrameBuffer, 4096, false, nullptr), nullptr);
  // Takes 120 of the 128 MB, so under 8 MB remain and the 16 MB request further down has to go on
  // to the next pool of the mask.
  ASSERT_NE(Place(kFrameBufferBit, 120u << 20).block, nullptr);
  // Neither pool has 200 MB, so the search runs through the whole mask and ends with a null block.
  CmmqsMemHandle h = Place(kFrameBufferBit | kUswcBit, 200u << 20);  // larger than both
  ASSERT_EQ(h.block, nullptr);
  h = Place(kFrameBufferBit | kUswcBit, 16u << 20);
  ASSERT_NE(h.block, nullptr);
  EXPECT_EQ(h.heap->pool, &manager->gartUswc);
  // The full Frame Buffer was passed over without a second heap being made for it.
  EXPECT_EQ(HeapCount(manager->frameBuffer), 1u);
}

TEST_F(Pools, MaskDirectionAndBadMasks) {
  Create();
  // The two direction bits contradict each other, so the request fails although there is room; a
  // size of 0 is refused in the same way.
  EXPECT_EQ(Place(kFrameBufferBit | CMMQS_PLACE_TOP_DOWN | CMMQS_PLACE_BOTTOM_UP, 4096).block, nullptr);
  EXPECT_EQ(Place(kFrameBufferBit, 0).block, nullptr);
  CmmqsMemHandle top = Place(kFrameBufferBit | CMMQS_PLACE_TOP_DOWN, 4096);
  CmmqsMemHandle bottom = Place(kFrameBufferBit | CMMQS_PLACE_BOTTOM_UP, 4096);
  ASSERT_TRUE(top.block && bottom.block);
  EXPECT_EQ(top.block->offset, BelowChip() - 4096);
  EXPECT_EQ(bottom.block->offset, 0u);
  // The pool table marks this pool as not placeable, yet naming it in a mask works. That mark
  // matters for list placement, which passes it over.
  EXPECT_EQ(Place(1u << CMMQS_POOL_INVISIBLE_FRAME_BUFFER, 4096).heap->pool, &manager->invisibleFrameBuffer);
}

TEST_F(Pools, SplitPoolRetriesTheOtherModesHeapsBeforeTheNextPool) {
  // The aperture is exactly as large as the first heap, so one growth uses it up and a second must
  // fail.
  WithLargeUswc(0x2000000);  // room for one heap only
  miniport.Memory().sharedGartCacheableSize = 0x1000000;
  miniport.Memory().rows[CMMQS_POOL_SHARED_GART_CACHEABLE].gpuAddress = 0x50000000;
  Create();
  // A heap with room in the next pool makes that pool a real alternative; otherwise landing in the
  // first pool would prove nothing about the order.
  ASSERT_NE(manager->sharedGartCacheable.CreateHeap(0x100000, nullptr, nullptr), nullptr);
  CmmqsMemHandle plain = Place(kUswcBit, 4096, false);
  // This request comes first so that the aperture's one heap is made for requests without the
  // engine flag.
  ASSERT_NE(plain.block, nullptr);
  EXPECT_EQ(plain.heap->mode, 2u);
  // Growing fails (the aperture is full), so the engine request falls back to the mode-2 heap
  // rather than to the next pool of the mask.
  CmmqsMemHandle engine = Place(kUswcBit | (1u << CMMQS_POOL_SHARED_GART_CACHEABLE), 4096, true);
  ASSERT_NE(engine.block, nullptr);
  EXPECT_EQ(engine.heap, plain.heap);
}

TEST_F(Pools, RetirementAtShutdownSkipsTheInvisibleAndSharedPools) {
  miniport.Memory().sharedGartCacheableSize = 0x1000000;
  miniport.Memory().rows[CMMQS_POOL_SHARED_GART_CACHEABLE].gpuAddress = 0x50000000;
  Create();
  // The mask has bits 0, 1, 3, 5, 6, 8 and 9 set. Bits 2, 4, 7 and 10, the invisible pool and the
  // shared ones, are clear.
  EXPECT_EQ(CMMQS_SHUTDOWN_RETIRE_MASK, 0x36Bu);
  // The shared aperture has no growth settings, so it gets a heap by hand.
  ASSERT_NE(manager->sharedGartCacheable.CreateHeap(0x100000, nullptr, nullptr), nullptr);
  ULONG ids[] = {CMMQS_POOL_FRAME_BUFFER, CMMQS_POOL_INVISIBLE_FRAME_BUFFER, CMMQS_POOL_SHARED_GART_CACHEABLE,
                 CMMQS_POOL_PAGEABLE};
  for (ULONG id : ids) {
    CmmqsMemHandle h = Place(1u << id, 4096);
    ASSERT_NE(h.block, nullptr) << id;
    // The block waits for timestamp 5 and is counted as pending until then; it is not yet free
    // space.
    vCmmqsHeapFreeDeferred(h.heap, h.block, 0, 5);
  }
  // This timestamp value stands above the fence of 5 without the chip having reached it, so the
  // pool mask alone decides what is retired.
  EXPECT_TRUE(bCmmqsRetirePools(manager, CMMQS_SHUTDOWN_RETIRE_MASK, CMMQS_TIMESTAMP_ALL, CMMQS_TIMESTAMP_ALL));
  for (ULONG id : ids) {
    bool retired = (CMMQS_SHUTDOWN_RETIRE_MASK >> id) & 1;
    // For the pools outside the mask the 4096 bytes must still be pending.
    EXPECT_EQ(ullCmmqsPoolPendingTotal(pCmmqsPoolFromId(manager, id)), retired ? 0u : 4096u) << id;
  }
}

TEST_F(Pools, PendingBytesAreRetiredThroughTheSurfaceManagerBeforeGrowing) {
  Create();
  // Takes everything below the chip's blocks, so a later placement has just this block's bytes to
  // draw on.
  CmmqsMemHandle all = Place(kFrameBufferBit, BelowChip());
  ASSERT_NE(all.block, nullptr);
  // Fence 40 holds the bytes back. The first attempt fails, and the same call succeeds once the
  // completed timestamp equals 40, without an explicit retire in between: placement does that
  // itself.
  vCmmqsHeapFreeDeferred(all.heap, all.block, 0, 40);
  EXPECT_EQ(Place(kFrameBufferBit, 4096).block, nullptr);  // the engine has not reached 40
  device->chip->completedTimestamps[0] = 40;
  EXPECT_NE(Place(kFrameBufferBit, 4096).block, nullptr);
}

// The argument is a mask of pools already tried. On this board the chain runs 0, 5, 1 and then 11.
// The adapter flag leaves out pool 0, so an empty mask gives 5; without PCI GART, a mask of pools
// 3 and 0 leads straight to 1.
TEST_F(Pools, FallbackChainByPresenceAndTheAdapterFlag) {
  Create();
  // Points into the device's own block, so each case takes effect at once without creating the
  // device again.
  BYTE* caps = device->capabilityBlocks[0];  // active: AGP and PCI GART, no GART USWC or Cacheable
  struct Case {
    ULONG tried;
    bool withoutPci, agpFlag;
    ULONG next;
  };
  const ULONG uswcAgp = (1u << 3) | (1u << 0);
  for (Case c : {Case{0, false, false, 0}, Case{1u << 0, false, false, 5}, Case{(1u << 0) | (1u << 5), false, false, 1},
                 Case{(1u << 0) | (1u << 1) | (1u << 5), false, false, 11}, Case{0, false, true, 5},
                 Case{uswcAgp, true, false, 1}, Case{uswcAgp | (1u << 1), true, false, 11}}) {
    caps[5] = c.withoutPci ? 0 : 1;
    adapter[2] = c.agpFlag ? 1u << 15 : 0;
    EXPECT_EQ(ulCmmqsNextFallbackPool(c.tried, manager), c.next) << std::hex << c.tried;
  }
  // With GART USWC present it comes before all the others, so an empty mask now gives 3.
  caps[3] = 1;
  EXPECT_EQ(ulCmmqsNextFallbackPool(0, manager), 3u);
}

TEST_F(Pools, ListPlacementHonoursAvailabilityAndSkipsSystemAndUnplaceablePools) {
  WithLargeUswc();
  // Large enough for the 256 MB request, so its being passed over is due to the pool's mark and
  // not to its size.
  miniport.Memory().rows[CMMQS_POOL_INVISIBLE_FRAME_BUFFER].size = 512u << 20;
  Create();
  // A list that holds just the end marker names no pool in particular and lets the search consider
  // any.
  const ULONG anyPool[] = {CMMQS_POOL_NONE};
  CmmqsMemHandle h{};
  // Larger than the Frame Buffer: only the unplaceable Invisible Frame Buffer or a system pool
  // could hold it.
  EXPECT_EQ(pCmmqsPoolAllocByList(manager, anyPool, 0, 256u << 20, {32, 0}, nullptr, &h, false, false), nullptr);
  // The pageable pool was not grown to serve the request either; it still has the heap it was
  // created with.
  EXPECT_EQ(manager->pageable.heapCount, 1u);
  // The same size placed by mask succeeds, which proves that the room was there all along.
  EXPECT_NE(Place(1u << CMMQS_POOL_INVISIBLE_FRAME_BUFFER, 256u << 20).block, nullptr);

  const ULONG uswcOnly[] = {CMMQS_POOL_GART_USWC, CMMQS_POOL_NONE};
  EXPECT_EQ(pCmmqsPoolAllocByList(manager, uswcOnly, 0, 4096, {32, 0}, nullptr, &h, false, false), nullptr);
  // Bit 7 opens GART USWC to ordinary requests. The engine request that follows still fails, and
  // passes once bit 8 is added as well.
  vCmmqsSetPoolAvailability(manager, 1u << 7);
  EXPECT_EQ(pCmmqsPoolAllocByList(manager, uswcOnly, 0, 4096, {32, 0}, nullptr, &h, true, false), nullptr);
  EXPECT_NE(pCmmqsPoolAllocByList(manager, uswcOnly, 0, 4096, {32, 0}, nullptr, &h, false, false), nullptr);
  EXPECT_EQ(h.heap->pool, &manager->gartUswc);
  vCmmqsSetPoolAvailability(manager, (1u << 7) | (1u << 8));
  EXPECT_NE(pCmmqsPoolAllocByList(manager, uswcOnly, 0, 4096, {32, 0}, nullptr, &h, true, false), nullptr);
  const ULONG system[] = {CMMQS_POOL_PAGEABLE, CMMQS_POOL_NONE};
  // Naming a system pool in the list does not help: list placement refuses it even for 64 bytes.
  EXPECT_EQ(pCmmqsPoolAllocByList(manager, system, 0, 64, {32, 0}, nullptr, &h, false, false), nullptr);
}

TEST_F(Pools, AvailabilityWordSetsEngineFlagsOfPresentPools) {
  Create();
  vCmmqsSetPoolAvailability(manager, 0xFFFFFFFFu);
  // Just the low 13 bits of the word are kept, so 0xFFFFFFFF is stored as 0x1FFF.
  EXPECT_EQ(manager->availabilityMirror, 0x1FFFu);
  EXPECT_EQ(manager->agp.engineUsable, 1);
  EXPECT_EQ(manager->pciGart.engineUsable, 1);
  EXPECT_EQ(manager->gartUswc.engineUsable, 0);  // not on this board's capability block
  // The query answers from the availability word, while the pool's own flag above also needs the
  // pool to be present. The two can therefore differ for a pool this board lacks.
  EXPECT_TRUE(bCmmqsPoolEngineUsable(manager, CMMQS_POOL_GART_USWC));
  // Bit 0 by itself makes AGP available but not usable by the engine, and the flag set by the
  // earlier word must be cleared again.
  vCmmqsSetPoolAvailability(manager, 1u << 0);
  EXPECT_EQ(manager->agp.engineUsable, 0);
  EXPECT_FALSE(bCmmqsPoolEngineUsable(manager, CMMQS_POOL_AGP));
  EXPECT_TRUE(bCmmqsPoolAvailable(manager, CMMQS_POOL_AGP));
  EXPECT_FALSE(bCmmqsPoolAvailable(manager, CMMQS_POOL_PCI_GART));
}

TEST_F(Pools, RingBufferFollowsTheFallbackChainPastUnavailablePools) {
  Create();
  CmmqsChip* chip = device->chip;
  // The block has to be given back first, so that the allocation below starts from the same free
  // space as the one made at creation.
  vCmmqsFreeEngineBuffer(chip);  // the one the chip's start placed
  ASSERT_TRUE(bCmmqsAllocEngineBuffer(chip));
  EXPECT_EQ(chip->ringBlock.heap->pool, &manager->frameBuffer);  // GART USWC, AGP and PCI GART unavailable
  // From the top even as a fallback (the base is the primary's): right under the write-back block.
  const ULONGLONG ringEnd = chip->ringBlock.block->offset + chip->ringBytes;
  ASSERT_LE(ringEnd, chip->writeBackBlock.block->offset);
  // A gap smaller than the alignment is just what aligning the start downwards can leave; a larger
  // one would mean the ring was not placed as high as possible.
  EXPECT_LT(chip->writeBackBlock.block->offset - ringEnd, CMMQS_CHIP_RING_ALIGNMENT);
  EXPECT_EQ(chip->ringBlock.block->usage, 0x6083u);
  EXPECT_EQ(chip->ringBytes, device->settings.QSringBufferSizeBytes);
  EXPECT_EQ(chip->ringGpuAddress % CMMQS_CHIP_RING_ALIGNMENT, 0u);
  vCmmqsFreeEngineBuffer(chip);
  EXPECT_EQ(chip->ringBlock.block, nullptr);
  // After the ring is freed, the write-back block is the sole one still counted as used.
  EXPECT_EQ(manager->frameBuffer.firstHeap->usedList.total, chip->writeBackBlock.block->size);
}

TEST_F(Pools, SubHeapsAreCarvedFromTheirPoolAndGiveTheBlockBack) {
  Create();
  CmmqsHeap* sub = manager->frameBuffer.CreateSubHeap(0x10000, {0x1000, 0}, nullptr);
  ASSERT_NE(sub, nullptr);
  // The sub-heap takes the highest free 0x10000 bytes, ending where the chip's blocks begin.
  EXPECT_EQ(sub->range.block->offset, BelowChip() - 0x10000);  // the Frame Buffer's from the top
  EXPECT_EQ(sub->range.block->usage, 0x6081u);
  EXPECT_EQ(sub->gpuAddress, manager->frameBuffer.gpuAddress + sub->range.block->offset);
  EXPECT_EQ(sub->size, 0x10000u);
  EXPECT_EQ(sub->exact, 1);
  EXPECT_EQ(sub->attribute, CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(HeapCount(manager->frameBuffer), 1u);  // not linked into the pool
  CmmqsHeapBlock* inner = pCmmqsHeapAlloc(false, sub, 1, 100, {1, 0}, nullptr);
  ASSERT_NE(inner, nullptr);
  // In an exact heap sizes are not rounded: 100 bytes asked for give a block of 100.
  EXPECT_EQ(inner->size, 100u);
  manager->frameBuffer.DestroySubHeap(sub);
  // Destroying the sub-heap returned its range to the Frame Buffer, even with a block still
  // allocated inside it.
  EXPECT_EQ(manager->frameBuffer.firstHeap->usedList.total, ChipBytes());

  CmmqsHeap* tags = manager->tagSpace.CreateSubHeap(0x4000, {1, 0}, nullptr);
  ASSERT_NE(tags, nullptr);
  // Tag space has neither a CPU nor a GPU address; both are 0, and its total size is simply that
  // of the sub-heaps that exist.
  EXPECT_EQ(tags->gpuAddress + tags->cpuAddress, 0u);
  EXPECT_EQ(manager->tagSpace.TotalSize(), 0x4000u);
  manager->tagSpace.DestroySubHeap(tags);
  EXPECT_EQ(manager->tagSpace.TotalSize(), 0u);
}

TEST_F(Pools, UsageRemappingAndTheLowestLocalAddress) {
  WithLargeUswc();
  // The visible part is put above the invisible one, so the lowest address has to come from
  // comparing the two and not from the Frame Buffer's row.
  miniport.Memory().rows[CMMQS_POOL_FRAME_BUFFER].gpuAddress = 0x8000000;
  miniport.Memory().rows[CMMQS_POOL_INVISIBLE_FRAME_BUFFER].gpuAddress = 0x1000000;
  Create();
  EXPECT_EQ(ullCmmqsLowestLocalAddress(manager), 0x1000000u);
  CmmqsMemHandle h = Place(kFrameBufferBit, 0x100000);
  ASSERT_NE(h.block, nullptr);
  ULONGLONG freeBytes = 0, second = 0;
  vCmmqsPoolUsage(manager, CMMQS_POOL_FRAME_BUFFER, 0, &freeBytes, &second);
  EXPECT_EQ(freeBytes, (128u << 20) - 0x100000 - ChipBytes());
  EXPECT_EQ(second, 128u << 20);
  // With bit 31 set the second result changes its meaning, from the pool's total size to its
  // largest free extent.
  vCmmqsPoolUsage(manager, CMMQS_POOL_FRAME_BUFFER, 1u << 31, &freeBytes, &second);
  EXPECT_EQ(second, BelowChip() - 0x100000);  // the largest extent: from the block to the chip's

  // A heap must exist, or the empty list of requests below would also hold with nothing to
  // announce.
  ASSERT_NE(pCmmqsPoolGrow(&manager->gartUswc, 0x100000, false, nullptr), nullptr);
  vCmmqsRemapApertures(manager);
  EXPECT_TRUE(miniport.SentWith(sim::EntryCode(152)).empty());  // the engine does not ask for it
  device->chip->announcesApertureMappings = 1;
  vCmmqsRemapApertures(manager);
  auto sent = miniport.SentWith(sim::EntryCode(152));
  ASSERT_EQ(sent.size(), 1u);
  // The GPU address, CPU address, size and kind code of the heap are each followed by a zero word.
  // 0x0E is the 14 that the page request for this pool carries.
  const std::vector<ULONG> expected = {1, 0, 0x40000000, 0, manager->gartUswc.firstHeap->cpuAddress, 0,
                                       0x2000000, 0, 0x0E, 0};
  EXPECT_EQ(sent[0].words, expected);
}

TEST_F(Pools, WithoutDriverMemoryCreationFailsAndLeavesNothing) {
  miniport.FailCall(sim::EntryCode(32), 0, 1000);  // no paged memory for the Pageable pool
  // The request is filled in by hand because the test needs the failing result of the creation
  // call itself.
  request.size = sizeof request;
  request.miniportDevice = &handle;
  request.deviceSlot = &device;
  request.memMgrChunkSize = kChunkSize;
  request.chipFamilyCode = 90;
  request.adapterInfo = adapter;
  request.chipArgument = chipArgument;
  request.externalFlags = &externalFlags;
  EXPECT_FALSE(bCmmqsCreateDevice(&request));
  EXPECT_EQ(device, nullptr);
  // Creation got part of the way before the pageable pool failed, and whatever it had allocated
  // must have been given back.
  EXPECT_EQ(miniport.LiveBlocks(), 0u);
  // Lifted so that the second failure comes from the chunk size alone.
  miniport.ClearFailures();
  request.memMgrChunkSize = 8;  // smaller than any record: the caches stay empty
  EXPECT_FALSE(bCmmqsCreateDevice(&request));
  EXPECT_EQ(miniport.LiveBlocks(), 0u);
}

TEST_F(Pools, DestroyingTheDeviceGivesEveryHeapBack) {
  WithLargeUswc();
  Create();
  // One heap from the aperture, one of non-pageable memory and one for an engine copy, because
  // each kind goes back by a different route at shutdown.
  ASSERT_NE(pCmmqsPoolGrow(&manager->gartUswc, 0x900000, false, nullptr), nullptr);
  ASSERT_NE(manager->nonPageable.CreateHeap(100, nullptr, nullptr), nullptr);
  CmmqsMemHandle copy{};
  ASSERT_NE(pCmmqsAllocEngineCopy(manager, CMMQS_POOL_SYSTEM_USWC, 0x3000, {4096, 0}, &copy), nullptr);
  EXPECT_GT(miniport.LiveBacking(), 2u);
  vCmmqsTeardownDevice(device, nullptr);
  device->ops->destroy(device, CMMQS_DESTROY_FREE);
  // Destroying also clears the caller's pointer to the device, so it cannot be used afterwards by
  // mistake.
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(miniport.SentWith(CMMQS_MPFN_REQUEST23).size(), 2u);  // the aperture's and the copies' pages
}

}  // namespace
