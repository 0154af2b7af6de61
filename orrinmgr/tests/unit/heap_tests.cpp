// The default context, the four heaps, and the searches, collections, iterations, exchange and
// eviction over the allocation table.
#include <gtest/gtest.h>

#include "orrin_fixture.h"

namespace {

// Brings up an adapter for each test and keeps a call scope for it. `New` and `Release` go through
// the request routines, while `pool` and other fields are written straight into the record to
// arrange a case.
struct OrrinHeapTest : CoreTest {
  OrrinCallScope s;
  void SetUp() override {
    CoreTest::SetUp();
    BringUp(false);
    s = Scope();
  }
  // The default context is a 64-bit one: the size goes at byte 96.
  OrrinAllocation* New(ULONGLONG size, ULONG pool = 1, ULONG flags = 0) {
    // The request is a raw block: its first word repeats the block's length of 128 and its third
    // carries the creation flags. The last argument below, 8, is the state under which the content
    // search later finds these records.
    BYTE request[128] = {};
    const ULONG words[3] = {128, 0, flags};
    std::memcpy(request, words, sizeof words);
    std::memcpy(request + 96, &size, sizeof size);
    OrrinAllocation* a = pOrrinNewAllocation(s.pair, request, 8);
    if (a) a->pool = pool;
    return a;
  }
  void Release(OrrinAllocation* a) {
    const OrrinReleaseRequest r{12, 0, a->handle};
    ASSERT_EQ(kOrrinOk, ulOrrinReleaseAllocation(&s, &r));
  }
  OrrinAllocation* At(ULONG index) { return pOrrinAllocationByHandle(fake.root, index); }
};

// The adapter's allocation occupies handle 0, which is why other tests find their first allocation
// at handle 1 and why four heaps make a count of 5.
TEST_F(OrrinHeapTest, DefaultContextHoldsTheAdaptersOwnObjectsAtIndexZero) {
  OrrinDirectory* d = fake.root->directory;
  OrrinContext* c = fake.root->defaultContext;
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(kContextDefault, c->kind);
  ASSERT_EQ(d->ownAllocation, At(0));
  EXPECT_EQ(1u, d->ownAllocation->creationFlags);
  EXPECT_EQ(2u, d->ownAllocation->creationWordA);
  EXPECT_EQ(c->handle, d->ownAllocation->owner);
  auto* own = static_cast<OrrinTableObject*>(d->ownTableObject);
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(0u, own->index);
  EXPECT_EQ(1u, own->type);
  EXPECT_EQ(0u, own->flags & 1);
  EXPECT_EQ(0u, static_cast<OrrinView*>(d->reservedViews[0])->index);
  EXPECT_EQ(1u, static_cast<OrrinView*>(d->reservedViews[1])->index);
  EXPECT_NE(nullptr, c->operations.pfnRefreshPools);
  EXPECT_NE(nullptr, c->operations.pfnSubmitCommandBuffer);
}

TEST_F(OrrinHeapTest, DefaultContextIsWideByTheAdapterFlagsAndTheTwoRevisions) {
  struct Row {
    ULONG adapterFlags, flagA, flagB;
    bool wide;
  };
  // The rows fit one rule: bit 2 without bit 3 makes the context wide, and with bit 3 also set it
  // takes bit 1 and both revision flags. So 0x4 is wide and 0xC is not, while 0xE is wide with 1,
  // 1 and not with 1, 0.
  const Row rows[] = {{0x4, 0, 0, true}, {0x0, 1, 1, false}, {0xC, 1, 1, false},
                      {0xE, 1, 1, true}, {0xE, 1, 0, false}, {0x3C, 1, 1, false}, {0x3E, 1, 1, true}};
  for (const Row& r : rows) {
    // A context exists already, from setup or from the row before, and has to go first; its own
    // allocation goes with it, so the count is 0. The new adapter flags must be in place before
    // the next context is created.
    ASSERT_TRUE(bOrrinDestroyDefaultContext(&s));
    EXPECT_EQ(0u, fake.root->defaultContextHandle);
    EXPECT_EQ(0u, fake.root->allocationCount);
    fake.root->adapterFlags = r.adapterFlags;
    ASSERT_TRUE(bOrrinCreateDefaultContext(&s, r.flagA, r.flagB));
    const ULONG flags = fake.root->defaultContext->contextFlags;
    EXPECT_EQ(r.wide, (flags & kContextWide) != 0) << std::hex << r.adapterFlags << " " << r.flagA << r.flagB;
    EXPECT_EQ((r.flagA ? 0x10u : 0u) | (r.flagB ? 0x20u : 0u), flags & 0x30);
  }
}

// A heap gets one kind bit plus the shared bit 0x200000. Those with 0x1000 and 0x4000 belong to
// this scope's device and are placed; the other two are only created.
TEST_F(OrrinHeapTest, EnsureHeapsCreatesAllFourInOrderAndPlacesTheDevicesTwo) {
  ASSERT_TRUE(bOrrinEnsureHeaps(&s));
  const ULONG masks[] = {0x201000, 0x204000, 0x202000, 0x208000};
  for (ULONG i = 0; i < 4; ++i) {
    OrrinAllocation* h = At(i + 1);
    ASSERT_NE(nullptr, h) << i;
    // The mask covers the four kind bits together, so a heap carrying a second one would fail.
    EXPECT_EQ(masks[i], h->stateFlags & 0x20F000) << i;
    ASSERT_NE(nullptr, h->heapRecord);
    EXPECT_EQ(h->handle, *static_cast<ULONG*>(h->heapRecord));
    EXPECT_EQ(0x88000001u, h->creationFlags);  // "OrrinFlags" bits 2 and 4: bit 27 instead of 28
  }
  EXPECT_EQ(5u, fake.root->allocationCount);
  // Heap A is the primary surface (handle 0), heap B the display surface.
  const sim::OrrinMemoryManagerModel& mm = fake.services.memoryManager;
  ASSERT_EQ(2u, mm.Count(0x1B));
  EXPECT_EQ(kDisplaySurface, mm.RequestWord(0x1B, 12));
  OrrinAllocation* a = pOrrinFindHeap(&s, 0x1000);
  OrrinAllocation* b = pOrrinFindHeap(&s, 0x4000);
  EXPECT_EQ(At(1), a);
  EXPECT_EQ(0x100000000ull, a->current.gpuAddress);
  EXPECT_EQ(0x100800000ull, b->current.gpuAddress);
  EXPECT_EQ(1u, a->pool);
  EXPECT_EQ(kAllocPlaced, a->stateFlags & kAllocPlaced);
  EXPECT_EQ(nullptr, pOrrinFindHeap(&s, 0x10));

  // A second call finds them and only places again.
  ASSERT_TRUE(bOrrinEnsureHeaps(&s));
  EXPECT_EQ(5u, fake.root->allocationCount);
  vOrrinDestroyHeap(&s, 0x1000);
  EXPECT_EQ(nullptr, pOrrinFindHeap(&s, 0x1000));
  EXPECT_EQ(4u, fake.root->allocationCount);
}

// Both devices share one allocation table, so the first one's scope can look up heaps created
// through the second. The call creates all four but places only 0x2000 and 0x8000.
TEST_F(OrrinHeapTest, EnsureHeapsOfTheSecondaryDevicePlacesItsOwnAndFailsWithoutADisplaySurface) {
  ASSERT_TRUE(bOrrinInitialize(kSecondary, 8, 2, &fake.root));
  OrrinCallScope second = Scope(kSecondary);
  ASSERT_TRUE(bOrrinEnsureHeaps(&second));
  ASSERT_NE(nullptr, pOrrinFindHeap(&s, 0x2000));
  EXPECT_EQ(kAllocPlaced, pOrrinFindHeap(&s, 0x2000)->stateFlags & kAllocPlaced);
  EXPECT_EQ(0x100800000ull, pOrrinFindHeap(&s, 0x8000)->current.gpuAddress);
  EXPECT_EQ(0u, pOrrinFindHeap(&s, 0x1000)->stateFlags & kAllocPlaced);  // the primary's stay as they were
  // The heaps exist by now, yet the call places again each time and so notices that the surface is
  // gone.
  fake.services.memoryManager.surfaces.erase(kDisplaySurface);
  EXPECT_FALSE(bOrrinEnsureHeaps(&second));
}

// Uses the base fixture, because the registry value must be in place before the adapter is brought
// up, and the heap fixture does that in its own setup.
TEST_F(CoreTest, FirstRevisionHeapsArePlacedThroughTheNarrowQuery) {
  fake.board.registryRaw["OrrinFlags"] = {0x30, 0, 0, 0};
  BringUp(false);
  OrrinCallScope s = Scope();
  ASSERT_TRUE(bOrrinEnsureHeaps(&s));
  const sim::OrrinMemoryManagerModel& mm = fake.services.memoryManager;
  EXPECT_EQ(0u, mm.Count(0x1B));
  ASSERT_EQ(2u, mm.Count(5));
  EXPECT_EQ(144u, mm.Last(5)->replySize);
  OrrinAllocation* b = pOrrinFindHeap(&s, 0x4000);
  EXPECT_EQ(0x00800000ull, b->current.gpuAddress);  // 32-bit in the first revision
  EXPECT_EQ(0x800000ull, b->size);
  EXPECT_EQ(0x80000001u, b->creationFlags);  // "OrrinFlags" bit 2 clear: bit 28 stays as it was
}

// Each row builds its candidates in order, searches pool 1 and releases them again, so that no row
// sees another's leftovers. A candidate has to be at least as large as the reference and at most
// 0x10000000 bytes larger.
TEST_F(OrrinHeapTest, BestFitTakesTheSmallestExcessWithinAgeAndSize) {
  struct Candidate {
    ULONG pool;
    ULONGLONG size;
    ULONG age;
    ULONG stateFlags;
    ULONG description;
  };
  struct Row {
    const char* name;
    std::vector<Candidate> candidates;
    int expected;  // index into candidates, -1 for none
  };
  const ULONGLONG ref = 0x1000;
  // The two age rows differ in one number: excess 0x1000 beats 0x2000 at age 4 against 5, but
  // loses at age 9. In the row of skipped candidates the causes are another pool, one byte too
  // small, and the state bits 0x100 and 0x80000.
  const std::vector<Row> rows = {
      {"more than 256 MB larger", {{1, ref + 0x10000001, 0, 0, 0}}, -1},
      {"exactly 256 MB larger", {{1, ref + 0x10000000, 0, 0, 0}}, 0},
      {"ties go to the higher index", {{1, ref + 8, 3, 0, 0}, {1, ref + 8, 3, 0, 0}}, 1},
      {"smaller excess but older is refused", {{1, ref + 0x2000, 5, 0, 0}, {1, ref + 0x1000, 9, 0, 0}}, 0},
      {"smaller excess and younger wins", {{1, ref + 0x2000, 5, 0, 0}, {1, ref + 0x1000, 4, 0, 0}}, 1},
      {"other pool, smaller, skipped",
       {{2, ref, 0, 0, 0}, {1, ref - 1, 0, 0, 0}, {1, ref, 0, 0x100, 0}, {1, ref, 0, 0x80000, 0}},
       -1},
      {"class 1 with field 0xFF in pool 1", {{1, ref, 0, 0, 1 | (0xFF << 7)}, {1, ref + 4, 0, 0, 1 | (0xFE << 7)}}, 1},
  };
  // The reference stays in pool 0 while pool 1 is searched, so it cannot turn up as its own exact
  // fit.
  OrrinAllocation* reference = New(ref, 0);
  for (const Row& row : rows) {
    std::vector<OrrinAllocation*> made;
    for (const Candidate& c : row.candidates) {
      OrrinAllocation* a = New(c.size, c.pool);
      ASSERT_NE(nullptr, a);
      a->ageStamp = c.age;
      a->stateFlags |= c.stateFlags;
      // In the last row this word rules out the exact fit: field 0xFF is passed over and the
      // candidate 4 bytes larger, with 0xFE, is taken.
      std::memcpy(a->description, &c.description, 4);
      made.push_back(a);
    }
    OrrinAllocation* best = pOrrinFindBestFit(&s, 1, reference);
    EXPECT_EQ(row.expected < 0 ? nullptr : made[row.expected], best) << row.name;
    for (OrrinAllocation* a : made) Release(a);
  }
  Release(reference);
  EXPECT_EQ(nullptr, pOrrinFindBestFit(&s, 1, nullptr));
}

TEST_F(OrrinHeapTest, CollectionsStayWithinTheirArray) {
  std::vector<OrrinAllocation*> made;
  for (ULONG i = 0; i < 5; ++i) made.push_back(New(0x1000 * (i + 1), 3));
  made[1]->stateFlags |= 0x200;  // locked: skipped by the size collection
  made[2]->stateFlags |= kAllocPlaced | kAllocResident;
  made[3]->stateFlags |= kAllocPlaced;
  made[3]->placementIndex = 2;
  made[4]->stateFlags |= kAllocPlaced;
  made[4]->placementIndex = 1;
  OrrinAllocation* out[3] = {};
  // A marker past the two entries offered below. It is compared and not dereferenced, and made[4]
  // would have overwritten it had the limit of 2 been ignored.
  out[2] = reinterpret_cast<OrrinAllocation*>(0x1234);
  EXPECT_EQ(2u, ulOrrinCollectBySize(&s, 3, 0x1000, out, 2));
  EXPECT_EQ(made[0], out[0]);
  EXPECT_EQ(made[3], out[1]);  // 2 is locked and 3 resident: both skipped
  EXPECT_EQ(reinterpret_cast<OrrinAllocation*>(0x1234), out[2]);
  // Sizes from 0x3000 up are made[2], made[3] and made[4]; the resident made[2] drops out and
  // leaves 2.
  EXPECT_EQ(2u, ulOrrinCollectBySize(&s, 3, 0x3000, out, 3));
  EXPECT_EQ(made[3], out[0]);
  EXPECT_EQ(3u, ulOrrinCollectPlacedBySize(&s, 3, 0, out, 3));  // the skip set does not count here
  EXPECT_EQ(made[2], out[0]);
  // Of the placed ones, made[3] with placement index 2 is taken; made[2] is resident and made[4]
  // has index 1.
  EXPECT_EQ(1u, ulOrrinCollectEvictable(&s, out, 3));
  EXPECT_EQ(made[3], out[0]);
  EXPECT_EQ(0u, ulOrrinCollectBySize(&s, 4, 0, out, 3));
  EXPECT_GE(ulOrrinAllocationCapacity(&s), 1024u);
  for (OrrinAllocation* a : made) Release(a);
}

// `small` and `large` point at the same 8 bytes but own 2 and 8 of them. A search for "ABCD"
// therefore has to pass over `small`, although the bytes behind its pointer would match.
TEST_F(OrrinHeapTest, FindByContentNeverReadsPastAnAllocation) {
  BYTE memory[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  OrrinAllocation* small = New(2);
  OrrinAllocation* large = New(8);
  OrrinAllocation* other = New(8);
  small->current.cpuAddress = memory;
  large->current.cpuAddress = memory;
  other->state = 9;
  ULONG count = 0;
  EXPECT_EQ(large, pOrrinFindByContent(&s, 8, "ABCD", 4, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(small, pOrrinFindByContent(&s, 8, "AB", 2, &count));
  EXPECT_EQ(nullptr, pOrrinFindByContent(&s, 8, "ABX", 3, &count));
  EXPECT_EQ(large, pOrrinFindByContent(&s, 8, nullptr, 0, &count));  // the last one of the state
  EXPECT_EQ(other, pOrrinFindByContent(&s, 9, nullptr, 0, &count));
  EXPECT_EQ(1u, count);
  for (OrrinAllocation* a : {small, large, other}) Release(a);
}

// Records the handles that reach each action. `failOn` 0 means no failure, since the walk does not
// hand out handle 0.
struct WalkLog {
  std::vector<ULONG> chosen, others;
  ULONG failOn = 0;
};
BOOL EvenHandle(OrrinHandleTable*, OrrinCallScope*, OrrinAllocation* a, void*) { return (a->handle & 1) == 0; }
ULONG Chosen(OrrinCallScope*, OrrinAllocation* a, void* arg, ULONG) {
  auto* log = static_cast<WalkLog*>(arg);
  log->chosen.push_back(a->handle);
  return a->handle == log->failOn ? 12 : kOrrinOk;
}
ULONG Other(OrrinCallScope*, OrrinAllocation* a, void* arg, ULONG user) {
  // Adding `user` to the handle shows that the argument arrives: with 100, handle 1 is logged as
  // 101.
  static_cast<WalkLog*>(arg)->others.push_back(a->handle + user);
  return kOrrinOk;
}

TEST_F(OrrinHeapTest, IterationRunsTheActionsAndStopsWhereAsked) {
  for (int i = 0; i < 5; ++i) New(0x100);  // handles 1-5
  WalkLog all;
  EXPECT_EQ(kOrrinOk, ulOrrinForEachAllocation(&s, EvenHandle, Chosen, 0, Other, 0, &all, 100));
  EXPECT_EQ((std::vector<ULONG>{2, 4}), all.chosen);
  EXPECT_EQ((std::vector<ULONG>{101, 103, 105}), all.others);
  WalkLog first;
  // The 1 after `Chosen` ends the walk after the first chosen allocation; the second action may be
  // null.
  EXPECT_EQ(kOrrinOk, ulOrrinForEachAllocation(&s, EvenHandle, Chosen, 1, nullptr, 0, &first, 0));
  EXPECT_EQ((std::vector<ULONG>{2}), first.chosen);
  WalkLog failing;
  failing.failOn = 2;
  EXPECT_EQ(12u, ulOrrinForEachAllocation(&s, EvenHandle, Chosen, 0, Other, 0, &failing, 0));
  EXPECT_EQ((std::vector<ULONG>{1}), failing.others);
  // The filter and the first action are required; leaving out either gives 23.
  EXPECT_EQ(23u, ulOrrinForEachAllocation(&s, nullptr, Chosen, 0, nullptr, 0, &all, 0));
  EXPECT_EQ(23u, ulOrrinForEachAllocation(&s, EvenHandle, nullptr, 0, nullptr, 0, &all, 0));
  for (ULONG h = 1; h <= 5; ++h) Release(At(h));
}

// Accepts each view, so the restriction to one allocation can come only from the allocation passed
// to the walk.
BOOL AnyView(OrrinHandleTable*, OrrinCallScope*, OrrinView*, void*) { return TRUE; }
ULONG CountView(OrrinCallScope*, OrrinView* v, void* arg, ULONG) {
  static_cast<std::vector<ULONG>*>(arg)->push_back(v->index);
  return kOrrinOk;
}

TEST_F(OrrinHeapTest, ViewIterationVisitsOnlyTheAllocationsViews) {
  OrrinAllocation* a = New(0x100);
  OrrinAllocation* b = New(0x100);
  BYTE request[128] = {};
  // Byte 8 of the request names the allocation; the same block serves all four views, with that
  // word rewritten once in between.
  std::memcpy(request + 8, &a->handle, 4);
  ASSERT_NE(nullptr, pOrrinCreateView(&s, request));
  OrrinView* second = pOrrinCreateView(&s, request);
  std::memcpy(request + 8, &b->handle, 4);
  ASSERT_NE(nullptr, pOrrinCreateView(&s, request));
  ASSERT_NE(nullptr, pOrrinCreateView(&s, request));
  std::vector<ULONG> seen;
  EXPECT_EQ(kOrrinOk, ulOrrinForEachView(&s, AnyView, CountView, 0, nullptr, 0, a, &seen, 0));
  EXPECT_EQ((std::vector<ULONG>{1, second->index}), seen);
  Release(a);
  Release(b);
}

TEST_F(OrrinHeapTest, SwapExchangesRecordsButEachKeepsItsHandleAndPlacements) {
  OrrinAllocation* a = New(0x100, 1);
  OrrinAllocation* b = New(0x200, 2);
  a->gpu0.gpuAddress = 0xAAAA;
  b->gpu0.gpuAddress = 0xBBBB;
  const ULONG ha = a->handle, hb = b->handle;
  const OrrinReleaseRequest ra{12, 0, ha}, rb{12, 0, hb}, missing{12, 0, 0x777};
  ASSERT_EQ(kOrrinOk, bOrrinSwapAllocations(&s, &ra, &rb));
  EXPECT_EQ(ha, a->handle);
  EXPECT_EQ(hb, b->handle);
  EXPECT_EQ(0x200u, a->size);
  EXPECT_EQ(2u, a->pool);
  // `placements[0]` points into its own record. Exchanged along with the rest, it would leave `a`
  // referring to the placement inside `b`, so the pointer must stay while the placement's contents
  // move.
  EXPECT_EQ(&a->gpu0, a->placements[0]);
  EXPECT_EQ(&b->gpu0, b->placements[0]);
  EXPECT_EQ(0xBBBBu, a->placements[0]->gpuAddress);
  EXPECT_EQ(kOrrinBadAllocation, bOrrinSwapAllocations(&s, &ra, &missing));
  Release(a);
  Release(b);
}

TEST_F(OrrinHeapTest, EvictionStopsInTheMiddleOfAnAllocationOnceTheTargetIsReached) {
  // A fresh adapter of four GPUs, so that placement mode 2 has four records.
  bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root);
  // Has to be set before the bring-up: 1 + 3 gives the four GPUs. The scope is then taken anew,
  // because setup's was made for the adapter just disabled.
  fake.additionalGpus = 3;
  BringUp(false);
  s = Scope();
  ASSERT_EQ(4u, fake.root->gpuCount);
  OrrinAllocation* heap = New(0x1000, 1);
  OrrinAllocation* locked = New(0x1000, 1);
  OrrinAllocation* perGpu = New(0x1000, 1, 2u << 27);
  // The three start with the same bits, and then `heap` is marked as a heap and `locked` gets
  // 0x100. Only `perGpu` is left to give up memory.
  for (OrrinAllocation* a : {heap, locked, perGpu}) a->stateFlags |= kAllocPlaced | kAllocBackingCopy | 0x10;
  heap->stateFlags |= kAllocHeap;
  locked->stateFlags |= 0x100;
  heap->gpu0 = OrrinPlacement{};
  heap->gpu0.mmObject = 0x50;
  locked->gpu0.mmObject = 0x51;
  for (ULONG g = 0; g < 4; ++g) {
    ASSERT_NE(nullptr, perGpu->placements[g]);
    perGpu->placements[g]->mmObject = 0x60 + g;
    perGpu->placements[g]->size = 0x1000;
  }
  const size_t freed = fake.services.memoryManager.Count(4);
  // The target is 0x1800 and a placement frees 0x1000. After the first the sum is still short,
  // after the second it is 0x2000, so the eviction stops with the objects of GPUs 2 and 3
  // untouched.
  EXPECT_EQ(0x2000u, ullOrrinEvictForSpace(&s, 0x1800));
  EXPECT_EQ(freed + 2, fake.services.memoryManager.Count(4));
  EXPECT_EQ(0x61u, fake.services.memoryManager.RequestWord(4, 12));
  EXPECT_EQ(0u, perGpu->placements[1]->mmObject);
  EXPECT_EQ(0x62u, perGpu->placements[2]->mmObject);
  EXPECT_EQ(0u, perGpu->stateFlags & 0x12);
  EXPECT_EQ(1u, perGpu->state);  // placed: the state follows the placement bits
  // A refusing memory manager frees nothing.
  perGpu->stateFlags |= kAllocBackingCopy;
  // Two refusals are queued, one for each object still held, 0x62 and 0x63. The answer counts only
  // what was really freed, so it is 0.
  fake.services.memoryManager.injected[4] = {202, 202};
  EXPECT_EQ(0u, ullOrrinEvictForSpace(&s, 0x1000));
  for (OrrinAllocation* a : {heap, locked, perGpu}) Release(a);
}

}  // namespace
