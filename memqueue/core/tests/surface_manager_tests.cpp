// The surface manager's working parts and the placement of surfaces in the pools.
#include "cmmqs_parts.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

class Surfaces : public DeviceFixture {
 protected:
  // The context is a bare one on the stack with nothing but its device filled in, which is enough
  // to open a client on the kernel path. The reply gives a handle, and the tests work with the
  // client behind it, so it is looked up once here.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    surfaces = device->surfaceManager;
    CmmqsContext context{};
    context.device = device;
    CmmqsOpenClientRequest rq{32, 3u << 8, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    ASSERT_EQ(ulCmmqsOpenClientOn(&context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    client = static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
  }
  CmmqsCreationRecord Record(ULONG type, ULONGLONG size, ULONG poolClass = 0) {
    CmmqsCreationRecord r{};
    r.flags = type | poolClass;
    r.size = size;
    r.alignment = {4096, 0};
    return r;
  }
  // Adds up pages, while freePages.count gives the number of ranges. Tests need both figures to
  // tell a merged list from one that lost or gained pages.
  ULONG PagesInFreeList() {
    ULONG n = 0;
    for (void* e = surfaces->freePages.first; e; e = CmmqsPageSpanLinks::next(e))
      n += static_cast<CmmqsPageSpan*>(e)->pages;
    return n;
  }
  CmmqsSurfaceManager* surfaces = nullptr;
  CmmqsClient* client = nullptr;
};

TEST(SurfaceSize, RowsAndHeightsAreRoundedToTheirAlignments) {
  // The members are bits per element, row alignment, height alignment, width and height, then the
  // expected results. In the first case 6 bytes are rounded to a pitch of 8 and 5 rows to 6,
  // giving 48 bytes. In the second, 400 bytes become 512 and 10 rows become 16, giving 8192.
  struct Case {
    ULONG e, a, h;
    ULONGLONG w;
    ULONG n;
    ULONGLONG pitch, size;
  } const cases[] = {
      {15, 4, 2, 3, 5, 8, 48},     // byte width 6, height 6
      {32, 256, 8, 100, 10, 512, 8192},
      {8, 3, 3, 10, 4, 12, 72},    // not powers of two
      {8, 0, 0, 10, 4, 10, 40},    // an alignment of 0 aligns nothing
  };
  for (const Case& c : cases) {
    ULONGLONG pitch = 0;
    EXPECT_EQ(ullCmmqsSurfaceSize(c.e, c.a, c.h, c.w, c.n, &pitch), c.size) << c.e << " " << c.w;
    EXPECT_EQ(pitch, c.pitch);
  }
  EXPECT_EQ(ulCmmqsRoundUpPow2(5), 8u);
  EXPECT_EQ(ulCmmqsRoundUpPow2(8), 8u);
}

// A request takes one page more than its bytes fill, so 9 pages of bytes use up the range of 10
// exactly and leave no remainder in the list. With an eleventh page merged in, the same request
// has to split the range and leave 1 page. The last request would need 12 of the 11 pages and
// finds nothing.
TEST_F(Surfaces, PageRangesFitWholeSplitAndMerge) {
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 0, 10));
  CmmqsPageSpan* whole = pCmmqsFindFreePages(surfaces, 9 * 4096, 0);  // needs 10 pages
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->pages, 10u);
  EXPECT_EQ(surfaces->freePages.count, 0u);
  vCmmqsReturnPages(whole, surfaces);
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 10 * 4096, 1));
  EXPECT_EQ(surfaces->freePages.count, 1u) << "neighbours merge";

  CmmqsPageSpan* split = pCmmqsFindFreePages(surfaces, 9 * 4096, 0);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->start, 0u);
  ASSERT_EQ(surfaces->freePages.count, 1u);
  EXPECT_EQ(static_cast<CmmqsPageSpan*>(surfaces->freePages.first)->pages, 1u);
  vCmmqsReturnPages(split, surfaces);
  EXPECT_EQ(surfaces->freePages.count, 1u);
  EXPECT_EQ(PagesInFreeList(), 11u);
  EXPECT_EQ(pCmmqsFindFreePages(surfaces, 11 * 4096, 0), nullptr);
}

// Pages 0 to 1 and 5 to 6 are apart until 2 to 4 fills the gap. The new range must then merge on
// both sides; merging on one side alone would leave a count of 2.
TEST_F(Surfaces, ReturningARangeBetweenTwoNeighboursLeavesOneRange) {
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 0, 2));
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 5 * 4096, 2));
  EXPECT_EQ(surfaces->freePages.count, 2u);
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 2 * 4096, 3));
  ASSERT_EQ(surfaces->freePages.count, 1u);
  EXPECT_EQ(static_cast<CmmqsPageSpan*>(surfaces->freePages.first)->pages, 7u);
}

// The free range covers pages 1 to 8, and the first multiple of 4 in it is page 4. One page of
// bytes takes two pages, 4 and 5, so pages 1 to 3 and 6 to 8 must go back to the list: 6 in total.
TEST_F(Surfaces, AnAlignedRequestSplitsOffTheSkippedPages) {
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 4096, 8));
  CmmqsPageSpan* span = pCmmqsFindFreePages(surfaces, 4096, 4 * 4096);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->start, 4u * 4096);
  EXPECT_EQ(span->pages, 2u);
  EXPECT_EQ(PagesInFreeList(), 6u);
}

TEST_F(Surfaces, DeferredEntriesRetireByTheEngineTheirFlagsName) {
  CmmqsMemHandle a{}, b{};
  ASSERT_NE(pCmmqsDriverAlloc(manager, 64, &a), nullptr);
  ASSERT_NE(pCmmqsDriverAlloc(manager, 64, &b), nullptr);
  // Both entries wait for the same fence value and differ only in the flag. That flag makes the
  // first follow completed timestamp 0, the other follows timestamp 1.
  ASSERT_TRUE(bCmmqsDeferBlock(surfaces, a, 5, CMMQS_DEFER_FIRST));
  ASSERT_TRUE(bCmmqsDeferBlock(surfaces, b, 5, 0));
  device->chip->completedTimestamps[0] = 10;
  device->chip->completedTimestamps[1] = 0;
  EXPECT_TRUE(bCmmqsRetireDeferred(surfaces, 0));
  ASSERT_EQ(surfaces->deferred.count, 1u);
  EXPECT_EQ(static_cast<CmmqsDeferredEntry*>(surfaces->deferred.first)->block.block, b.block);
  // A completed value equal to the fence is enough; it need not be past it.
  device->chip->completedTimestamps[1] = 5;
  EXPECT_TRUE(bCmmqsRetireDeferred(surfaces, 0));
  EXPECT_EQ(surfaces->deferred.count, 0u);
}

// When a mask names two pools, the one with the lower bit decides: AGP with PCI GART answers 11,
// the AGP status. An empty mask gives 13, the same as the pageable pool.
TEST(Placement, NoMemoryStatusGoesByTheFirstPoolOfTheMask) {
  struct Case {
    ULONG mask, status;
  } const cases[] = {
      {1u << CMMQS_POOL_FRAME_BUFFER, 10}, {1u << CMMQS_POOL_SHARED_GART_USWC, 23}, {0, 13},
      {1u << CMMQS_POOL_INVISIBLE_FRAME_BUFFER | 1u << CMMQS_POOL_AGP, 19},
      {1u << CMMQS_POOL_AGP | 1u << CMMQS_POOL_PCI_GART, 11}, {1u << CMMQS_POOL_GART_CACHEABLE, 21},
      {1u << CMMQS_POOL_PAGEABLE, 13},
  };
  for (const Case& c : cases) EXPECT_EQ(ulCmmqsNoMemoryStatus(c.mask), c.status) << c.mask;
}

// The asked class is kept where the pool can serve it, as with 7 in AGP. Otherwise the pool's own
// class is used: AGP turns 0 into 2, and the Frame Buffer turns 6 into 1.
TEST(Placement, PoolClassFollowsThePoolAndTheAskedClass) {
  struct Case {
    ULONG pool, asked, expected;
  } const cases[] = {
      {CMMQS_POOL_PCI_GART, 3, 3},     {CMMQS_POOL_PCI_GART, 8, 8},    {CMMQS_POOL_AGP, 7, 7},
      {CMMQS_POOL_AGP, 0, 2},          {CMMQS_POOL_FRAME_BUFFER, 6, 1}, {CMMQS_POOL_GART_CACHEABLE, 9, 9},
      {CMMQS_POOL_GART_CACHEABLE, 0, 8}, {CMMQS_POOL_SHARED_PAGEABLE, 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ulCmmqsPoolClassFor(c.pool, c.asked), c.expected) << c.pool;
}

TEST_F(Surfaces, ASurfaceLandsInTheFrameBufferAndGoesBackOnRelease) {
  CmmqsCreationRecord r = Record(0x100, 0x10000);
  // A value that no success returns, so the check below proves that the status was written.
  ULONG status = 99;
  CmmqsSurface* s = pCmmqsPlaceSurface(surfaces, client, &r, nullptr, 1u << CMMQS_POOL_FRAME_BUFFER, &status, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(status, CMMQS_OK);
  EXPECT_EQ(s->poolId, static_cast<ULONG>(CMMQS_POOL_FRAME_BUFFER));
  EXPECT_EQ(s->flags & CMMQS_SURF_POOL_CLASS_MASK, 1u);
  // The record asks for no mapping class, so 3 is what the placement itself fills in.
  EXPECT_EQ((s->flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT, 3u);
  EXPECT_EQ(pvCmmqsHandleLookup(&surfaces->surfaces, s->handle), s);
  EXPECT_EQ(client->surfaces.count, 1u);
  ULONG handle = s->handle;
  g_CmmqsSurfaceManagerOps.releaseSurface(surfaces, nullptr, s);
  EXPECT_EQ(pvCmmqsHandleLookup(&surfaces->surfaces, handle), nullptr);
  EXPECT_EQ(client->surfaces.count, 0u);
  // Release ends the handle and takes the surface off its client, but the object goes to a free
  // list. A pointer kept across a release can therefore come to mean another surface.
  EXPECT_EQ(surfaces->freeObjects.count, 1u);
  // The pooled object is taken again before any new one is made.
  CmmqsSurface* again = pCmmqsPlaceSurface(surfaces, client, &r, nullptr, 1u << CMMQS_POOL_FRAME_BUFFER, &status, false);
  EXPECT_EQ(again, s);
}

// One terabyte cannot fit, so the failure status is the one that belongs to the mask: 10 for the
// Frame Buffer and 13 for an empty mask. Neither attempt may leave a surface on the client's list.
TEST_F(Surfaces, ARequestThatNeverFitsAnswersThePoolsStatus) {
  CmmqsCreationRecord r = Record(0x100, 1ull << 40);
  ULONG status = 0;
  EXPECT_EQ(pCmmqsPlaceSurface(surfaces, client, &r, nullptr, 1u << CMMQS_POOL_FRAME_BUFFER, &status, true), nullptr);
  EXPECT_EQ(status, 10u);
  EXPECT_EQ(pCmmqsPlaceSurface(surfaces, client, &r, nullptr, 0, &status, true), nullptr);
  EXPECT_EQ(status, 13u);
  EXPECT_EQ(client->surfaces.count, 0u);
}

TEST_F(Surfaces, LinearBuffersInGartCacheableGetOneCopyPerFilledEngineSlot) {
  // The two integers merely make slots 0 and 2 non-null, as the copies depend on which slots are
  // filled. Slot 1 stays empty and must get no copy. The copies come from the system cacheable
  // pool, although the surface itself lies in the GART one.
  int engineA = 0, engineB = 0;
  device->queueServer->engines[0] = &engineA;
  device->queueServer->engines[2] = &engineB;
  CmmqsCreationRecord r = Record(CMMQS_SURF_TYPE_LINEAR, 0x1800);
  ULONG status = 0;
  CmmqsSurface* s = pCmmqsPlaceSurface(surfaces, client, &r, nullptr, 1u << CMMQS_POOL_GART_CACHEABLE, &status, false);
  ASSERT_NE(s, nullptr) << status;
  EXPECT_EQ(s->poolId, static_cast<ULONG>(CMMQS_POOL_GART_CACHEABLE));
  EXPECT_EQ(ulCmmqsPoolOfHeap(s->copies[0].heap), static_cast<ULONG>(CMMQS_POOL_SYSTEM_CACHEABLE));
  EXPECT_EQ(s->copies[1].block, nullptr);
  EXPECT_EQ(ulCmmqsPoolOfHeap(s->copies[2].heap), static_cast<ULONG>(CMMQS_POOL_SYSTEM_CACHEABLE));
  EXPECT_EQ(s->copies[0].block->size, 0x2000u) << "aperture buffers round to pages";

  CmmqsSurface* local = pCmmqsPlaceSurface(surfaces, client, &r, nullptr, 1u << CMMQS_POOL_FRAME_BUFFER, &status, false);
  ASSERT_NE(local, nullptr);
  for (const CmmqsMemHandle& copy : local->copies) EXPECT_EQ(copy.block, nullptr);
  // The slots point at local variables, so they are emptied before the fixture takes the device
  // down.
  device->queueServer->engines[0] = device->queueServer->engines[2] = nullptr;
}

// A refusal leaves every handle without a block, so a caller has nothing to give back afterwards.
TEST_F(Surfaces, LinearBuffersRefuseMasksWithoutCopyPools) {
  CmmqsMemHandle handles[4];
  EXPECT_FALSE(bCmmqsAllocWithEngineCopies({1, 0}, manager, 1u << CMMQS_POOL_AGP, 4096, nullptr, handles));
  EXPECT_FALSE(bCmmqsAllocWithEngineCopies({1, 0}, manager, 1u << CMMQS_POOL_PAGEABLE, 4096, nullptr, handles));
  for (const CmmqsMemHandle& h : handles) EXPECT_EQ(h.block, nullptr);
}

TEST(TagRanges, TilesAcrossTimesTilesDown) {
  CmmqsTagTable table{};
  table.tileWidth = 8;
  table.tileHeight = 4;
  // Part tiles are dropped: 100 / 8 gives 12 across, and a height of 9 gives 2 tiles of 4 down, so
  // 12 * 2 = 24. A tile width of 0 gives 0 tiles instead of a division by zero.
  EXPECT_EQ(ulCmmqsTagTiles(&table, 100, 4), 12u);
  EXPECT_EQ(ulCmmqsTagTiles(&table, 100, 9), 24u);
  table.tileWidth = 0;
  EXPECT_EQ(ulCmmqsTagTiles(&table, 100, 9), 0u);
}

// Ranges are taken from the bottom of the tag heap up, so the tail stays whole for a request that
// asks for it; what is taken is given back on free.
TEST_F(Surfaces, TagRangesComeFromTheBottomOfTheTagHeapUp) {
  CmmqsMemoryManager* manager = device->memoryManager;
  CmmqsHeap* heap = manager->tagSpace.CreateSubHeap(0x1000, {1, 0}, nullptr);
  ASSERT_NE(heap, nullptr);
  CmmqsTagTable table{};
  table.heaps[0] = heap;
  table.alignment[0] = 16;
  table.tileWidth = 8;
  table.tileHeight = 8;
  // 64 by 64 with tiles of 8 by 8 is 64 tiles, which fills offsets 0 to 63 of the heap. The next
  // range therefore starts at 64, already a multiple of the alignment of 16.
  CmmqsTagRange* first = pCmmqsAllocTagRange(manager, &table, 0, 64, 64, false);  // 64 tiles
  CmmqsTagRange* second = pCmmqsAllocTagRange(manager, &table, 0, 64, 32, false);
  // Failure is reported by a special pointer value, so a check against null would not catch it.
  ASSERT_NE(reinterpret_cast<uintptr_t>(first), CMMQS_NO_TAG_RANGE);
  ASSERT_NE(reinterpret_cast<uintptr_t>(second), CMMQS_NO_TAG_RANGE);
  EXPECT_EQ(first->range.block->offset, 0u);
  EXPECT_EQ(first->range.block->size, 64u);
  EXPECT_EQ(second->range.block->offset, 64u);
  // Both ranges go back before the sub-heap is destroyed, and the free total shows that nothing of
  // it is still taken.
  EXPECT_EQ(ulCmmqsFreeTagRange(first), 1u);
  EXPECT_EQ(ulCmmqsFreeTagRange(second), 1u);
  EXPECT_EQ(heap->freeList.total, 0x1000u);
  manager->tagSpace.DestroySubHeap(heap);
}

}  // namespace
