// Residency lists over a memory manager whose pools have byte limits, so placement fails on demand.
#include <vector>

#include "move_fixture.h"
#include "orrin/parts.h"

namespace {

struct PoolLimits {
  ULONGLONG limit[kOrrinPoolRecords] = {};  // 0: no limit
  std::vector<OrrinAllocation*> made;
  std::vector<std::pair<ULONG, ULONG>> asked;  // (kind, allocation handle), in order
  std::vector<ULONG> options;                  // the request options of each ask, in the same order
  decltype(OrrinMemoryOperations::pfnAllocBuffer) real = nullptr;
};
PoolLimits* limits = nullptr;

ULONG LimitedAlloc(OrrinCallScope* scope, ULONG kind, ULONG selector, ULONG flags, ULONG alignment, ULONG offset,
                   ULONG sizeLow, ULONG sizeHigh, OrrinPlacement* block, OrrinAllocation* a) {
  limits->asked.emplace_back(kind, a->handle);
  limits->options.push_back(flags);
  if (kind < kOrrinPoolRecords && limits->limit[kind]) {
    ULONGLONG used = 0;
    for (const OrrinAllocation* m : limits->made) {
      if (m != a && (m->stateFlags & kAllocPlaced) && m->pool == kind) used += m->size;
    }
    if (used + a->size > limits->limit[kind]) return kOrrinNoMemory;
  }
  return limits->real(scope, kind, selector, flags, alignment, offset, sizeLow, sizeHigh, block, a);
}

constexpr ULONG kMiB = 1u << 20;

struct ResidencyTest : MoveTest {
  PoolLimits pools;
  OrrinWorkQueue* q = nullptr;
  void SetUp() override {
    MoveTest::SetUp();
    Up(6, 71);
    limits = &pools;
    pools.real = scope.context->operations.pfnAllocBuffer;
    scope.context->operations.pfnAllocBuffer = LimitedAlloc;
    q = fake.root->workQueue;
    ASSERT_NE(nullptr, q);
    q->flags |= 1;  // residency on
    SetBcFlags(0x2F);  // moves go through the copy unit
  }
  void TearDown() override {
    limits = nullptr;
    MoveTest::TearDown();
  }
  // An unplaced allocation with a placement list; creation flags permit every listed kind.
  OrrinAllocation* Listed(std::initializer_list<BYTE> kinds, ULONG priority, ULONG size, ULONG usage = 18) {
    ULONG flags = 0;
    for (BYTE k : kinds) flags |= 1u << (k - 1);
    OrrinAllocation* a = New(flags, size, false);
    if (!a) return nullptr;
    ULONG n = 0;
    for (BYTE k : kinds) a->kinds[n++] = k;
    a->residencyWord = n | (priority << 7);
    a->priority = priority;
    a->placementMask = flags;
    a->usageType = usage;
    a->stateFlags |= kAllocDescription;
    pools.made.push_back(a);
    return a;
  }
};

TEST_F(ResidencyTest, PlacementIndexCountsKinds1And2AsOneTier) {
  OrrinAllocation* a = Listed({1, 2}, 128, 4096);
  OrrinAllocation* b = Listed({3, 1}, 128, 4096);
  EXPECT_EQ(0u, ulOrrinPlacementIndex(a));  // not placed
  pools.limit[1] = 1;
  q->stateWord |= 2;  // statistics on
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
  EXPECT_EQ(2u, a->pool);
  EXPECT_EQ(1u, ulOrrinPlacementIndex(a));
  pools.limit[1] = 0;
  pools.limit[3] = 1;
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, b));
  EXPECT_EQ(2u, ulOrrinPlacementIndex(b));
  EXPECT_EQ(1u, q->belowFirstChoice);
  EXPECT_EQ(1u, q->byIndex[1]);
  EXPECT_EQ(1u, q->byIndex[2]);
  ASSERT_EQ(kOrrinOk, ulOrrinReleaseMemory(&scope, b));
  EXPECT_EQ(0u, q->belowFirstChoice);
  EXPECT_EQ(0u, q->byIndex[2]);
  EXPECT_EQ(0u, b->pool);
}

TEST_F(ResidencyTest, BatchPlacesByPriorityWithUnlistedAs128) {
  OrrinAllocation* mid = Listed({1}, 200, 4096);
  OrrinAllocation* unset = New(kKind1, 4096, false);  // no list: priority 128
  OrrinAllocation* top = Listed({1}, 255, 4096);
  OrrinPatchItem items[3] = {};
  items[0].allocation = mid;
  items[1].allocation = unset;
  items[2].allocation = top;
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceBatch(&scope, items, 3, 0));
  ASSERT_EQ(3u, pools.asked.size());
  EXPECT_EQ(top->handle, pools.asked[0].second);
  EXPECT_EQ(mid->handle, pools.asked[1].second);
  EXPECT_EQ(unset->handle, pools.asked[2].second);
  for (const OrrinPatchItem& i : items) EXPECT_EQ(0u, i.allocation->stateFlags & 0x400000);
}

TEST_F(ResidencyTest, BatchFailureReports19AndKeepsPlacedMembers) {
  OrrinAllocation* top = Listed({1}, 255, kMiB);
  OrrinAllocation* low = Listed({1}, 100, kMiB);
  pools.limit[1] = kMiB;
  OrrinPatchItem items[2] = {};
  items[0].allocation = low;
  items[1].allocation = top;
  EXPECT_EQ(19u, ulOrrinPlaceBatch(&scope, items, 2, 0));
  EXPECT_EQ(1u, top->pool);
  EXPECT_EQ(0u, low->pool);
  EXPECT_EQ(0u, low->stateFlags & 0x400000);
}

TEST_F(ResidencyTest, PriorityZeroFrameBufferOnlyFallsBackToKind3) {
  OrrinAllocation* a = Listed({1}, 0, kMiB);
  pools.limit[1] = 1;
  EXPECT_EQ(19u, ulOrrinPlaceAllocation(&scope, a));  // without flag 0x4 no fallback
  EXPECT_EQ(1u, a->residencyWord & 7);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a, 0x4));
  EXPECT_EQ(3u, a->pool);
  EXPECT_EQ(2u, a->residencyWord & 7);
  EXPECT_EQ(3u, a->kinds[1]);
  EXPECT_NE(0u, a->placementMask & 4);
}

TEST_F(ResidencyTest, VictimSearchTakesSlackIntoAccount) {
  q->ciuFlags2 = (q->ciuFlags2 & ~0xFF0000u) | (20u << 16);
  q->stateWord &= ~(3u << 24);  // age priorities 0: only the sizes decide
  struct Case {
    ULONG victimSize;
    bool taken;
  } cases[] = {{kMiB * 12 / 10, true}, {kMiB * 13 / 10, false}, {kMiB, true}};
  for (const Case& c : cases) {
    OrrinAllocation* victim = Listed({1, 3}, 100, c.victimSize);
    ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, victim));
    OrrinAllocation* want = Listed({1}, 200, kMiB);
    OrrinPatchItem item{};
    item.allocation = want;
    EXPECT_EQ(c.taken ? victim : nullptr, pOrrinFindVictim(1, &scope, &item)) << c.victimSize;
    ulOrrinReleaseMemory(&scope, victim);
  }
}

TEST_F(ResidencyTest, VictimSearchComputesAgePrioritiesNow) {
  OrrinAllocation* victim = Listed({1, 3}, 100, kMiB);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, victim));
  OrrinPatchItem item{};
  item.allocation = Listed({1}, 200, kMiB);
  q->stateWord &= ~(3u << 24);  // mode 0: every age priority is 0
  victim->agePriority = 255;    // a stale one from an earlier pass
  EXPECT_EQ(victim, pOrrinFindVictim(1, &scope, &item));
  q->stateWord |= 1u << 24;  // mode 1: the priority byte shifted by the age, above the threshold
  EXPECT_EQ(nullptr, pOrrinFindVictim(1, &scope, &item));
  EXPECT_EQ(100u, victim->agePriority) << "stored for mode 1";
}

TEST_F(ResidencyTest, VictimSearchRefusesHigherPriorityAndUnevictableClasses) {
  OrrinAllocation* pinned = Listed({1, 3}, 255, kMiB);
  OrrinAllocation* other = Listed({1, 3}, 100, kMiB, 3);  // class bit 4, clear in the default mask
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, pinned));
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, other));
  OrrinPatchItem item{};
  item.allocation = Listed({1}, 200, kMiB);
  EXPECT_EQ(nullptr, pOrrinFindVictim(1, &scope, &item));
}

TEST_F(ResidencyTest, EvictionPassDemotesAVictimAndKeepsItsContents) {
  OrrinAllocation* victim = Listed({1, 4}, 100, kMiB);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, victim));
  Fill(Bytes(victim), kMiB, 9);
  pools.limit[1] = kMiB;
  OrrinAllocation* want = Listed({1}, 200, kMiB);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, want, 0x8));
  EXPECT_EQ(1u, want->pool);
  EXPECT_EQ(4u, victim->pool);
  EXPECT_TRUE(Holds(Bytes(victim), kMiB, 9));
  EXPECT_NE(0u, victim->stateFlags & 0x4000000);
  EXPECT_EQ(ULONGLONG{kMiB}, q->demotedBytes);
  EXPECT_EQ(0u, q->moveDepth);
}

// Heap mode (placement word bit 15) asks every placement with 0x20000, the one after an eviction
// pass made room too.
TEST_F(ResidencyTest, AHeapModeAllocationKeepsItsOptionThroughTheEvictionPasses) {
  OrrinAllocation* victim = Listed({1, 4}, 100, kMiB);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, victim));
  pools.limit[1] = kMiB;
  OrrinAllocation* want = Listed({1}, 200, kMiB);
  want->residencyWord |= 0x8000;
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, want, 0x8));
  EXPECT_EQ(1u, want->pool);
  EXPECT_EQ(4u, victim->pool);
  size_t asks = 0;
  for (size_t i = 0; i < pools.asked.size(); ++i) {
    if (pools.asked[i].second != want->handle) continue;
    ++asks;
    EXPECT_EQ(0x20000u, pools.options[i] & 0x30000) << "ask " << asks;
  }
  EXPECT_EQ(2u, asks) << "the first try and the one after the victim moved";
}

// With victim search on, range eviction takes members whose age priority, as of now, is at most the
// threshold; a value a former pass stored does not decide.
TEST_F(ResidencyTest, RangeEvictionComputesAgePrioritiesNow) {
  OrrinAllocation* a = Listed({1}, 100, 2 * kMiB);
  OrrinAllocation* b = Listed({1}, 100, kMiB);
  for (OrrinAllocation* x : {a, b}) ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, x));
  q->ciuFlags2 = (q->ciuFlags2 & ~0x1FEu) | 1 | (3u << 1);  // victim search, threshold 3
  q->stateWord = (q->stateWord & ~(3u << 24)) | (1u << 24);  // mode 1: the priority byte shifted by the age
  q->counters[0] = 100;
  OrrinPatchItem item{};
  item.allocation = Listed({1}, 200, 2 * kMiB);
  a->lastUse = 99;  // used a step ago: 100 >> 1
  a->agePriority = 0;
  EXPECT_FALSE(bOrrinEvictRange(&scope, 1, &item));
  EXPECT_EQ(1u, a->pool);
  EXPECT_EQ(50u, a->agePriority);
  a->lastUse = 10;  // long unused: 0
  a->agePriority = 255;
  ASSERT_TRUE(bOrrinEvictRange(&scope, 1, &item));
  EXPECT_EQ(0u, a->pool);
  EXPECT_EQ(1u, b->pool);
}

// A demotion that finds no room below evicts instead (request flag 0x4); a busy allocation is evicted
// only once its fence was asked for again, and only with request flag 0x10.
TEST_F(ResidencyTest, ADemotionThatCannotMoveABusyAllocationEvictsItAfterItsFence) {
  pools.limit[4] = 1;  // nothing fits below kind 1
  fake.services.reachedFence = 5;
  for (const auto& [flags, evicted] : {std::pair{0x4u, false}, {0x4u | 0x10u, true}}) {
    OrrinAllocation* a = Listed({1, 4}, 100, kMiB);
    ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
    a->current.lockWords[0] = 5;  // its last use
    a->stateFlags |= kAllocBusy;
    ulOrrinRecomputeState(a);
    ASSERT_EQ(11u, a->state);
    fake.services.slots[14].busy = 1;  // the first question still finds the GPU at it
    EXPECT_EQ(evicted ? 1u : 0u, pOrrinDemote(&scope, a, 0, 0, flags)) << flags;
    EXPECT_EQ(evicted ? 0u : 1u, a->pool) << flags;
    EXPECT_EQ(evicted, (a->stateFlags & kAllocContentsSaved) != 0) << flags;
    fake.services.slots[14].busy = 0;
  }
}

TEST_F(ResidencyTest, MoveDepthLimitRefusesTheSixthNestedMove) {
  OrrinAllocation* a = Listed({1, 4}, 100, 4096);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
  q->moveDepth = 5;
  EXPECT_EQ(0u, pOrrinDemote(&scope, a, 0, 0, 0));
  EXPECT_EQ(1u, a->pool);
  q->moveDepth = 4;
  EXPECT_EQ(1u, pOrrinDemote(&scope, a, 0, 0, 0));
  EXPECT_EQ(4u, a->pool);
  EXPECT_EQ(4u, q->moveDepth);
  EXPECT_EQ(0u, pOrrinDemote(&scope, a, 0, 0, 0)) << "nothing below its last kind";
}

TEST_F(ResidencyTest, ThresholdsRiseByAThirdOfTheirHeadroom) {
  ULONG word = (60u << 1) | (10u << 16) | 1;
  const ULONG expected[][2] = {{125, 40}, {190, 70}, {255, 100}};
  for (const auto& e : expected) {
    vOrrinRaiseThresholds(&word, 60, 10);
    EXPECT_EQ(e[0], (word >> 1) & 0xFF);
    EXPECT_EQ(e[1], (word >> 16) & 0xFF);
  }
  EXPECT_EQ(1u, word & 1);
}

TEST_F(ResidencyTest, LargeTestCapsThePoolAt32MiB) {
  OrrinAdapterInfo* info = fake.root->info;
  info->poolFigures1[1] = 256ull << 20;
  info->poolFigures1[3] = 8ull << 20;
  const BYTE big[] = {1, 3}, small[] = {3};
  struct Case {
    const BYTE* kinds;
    ULONG count;
    ULONGLONG size;
    ULONG large;
  } cases[] = {{big, 2, 0x2000000ull * 65 / 100, 1}, {big, 2, 0x2000000ull * 65 / 100 - 1, 0},
               {small, 1, (8ull << 20) * 65 / 100, 1}, {small, 1, 4ull << 20, 0}, {big, 0, 1ull << 40, 0}};
  for (const Case& c : cases) {
    ULONG large = 7;
    ASSERT_EQ(kOrrinOk, ulOrrinIsLarge(&scope, c.kinds, c.count, c.size, &large));
    EXPECT_EQ(c.large, large) << c.size;
  }
  OrrinCallScope bare{};
  ULONG large = 0;
  EXPECT_EQ(kOrrinFailure, ulOrrinIsLarge(&bare, big, 2, 1, &large));
}

}  // namespace

namespace {

TEST_F(ResidencyTest, EvictionSavesTheContentsAndPlacementRestoresThem) {
  OrrinAllocation* a = Listed({1}, 100, 64 * 1024);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
  Fill(Bytes(a), 64 * 1024, 3);
  ASSERT_TRUE(bOrrinEvict(a, &scope));
  EXPECT_EQ(0u, a->pool);
  EXPECT_EQ(kAllocContentsSaved | kAllocBackingCopy, a->stateFlags & 0x13);
  EXPECT_EQ(2u, a->state);
  EXPECT_FALSE(bOrrinEvict(a, &scope)) << "nothing placed to evict";
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
  EXPECT_TRUE(Holds(Bytes(a), 64 * 1024, 3));
  EXPECT_EQ(0x808u, a->stateFlags & 0x808);
}

// Sub-operation 0x500 of the diagnostic escape runs the eviction on the caller's allocation.
TEST_F(ResidencyTest, TheDiagnosticEscapeEvictsAnAllocation) {
  OrrinAllocation* a = Listed({1}, 100, 64 * 1024);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
  Fill(Bytes(a), 64 * 1024, 5);
  ULONG in[3] = {0x500, context, a->handle};
  ULONG out[2] = {};
  ASSERT_EQ(0x900001u, ulOrrinEscape(kPrimary, 0x900300, sizeof in, in, sizeof out, out));
  EXPECT_EQ(kOrrinOk, out[0]);
  EXPECT_EQ(0u, a->pool) << "its pool memory given back";
  EXPECT_EQ(kAllocContentsSaved | kAllocBackingCopy, a->stateFlags & 0x13);
  ASSERT_EQ(0x900001u, ulOrrinEscape(kPrimary, 0x900300, sizeof in, in, sizeof out, out));
  EXPECT_EQ(kOrrinNoMemory, out[0]) << "nothing placed to evict";
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
  EXPECT_TRUE(Holds(Bytes(a), 64 * 1024, 5));
}

TEST_F(ResidencyTest, RangeEvictionTakesTheRunThatReachesTheSize) {
  OrrinAllocation* a = Listed({1}, 100, kMiB);
  OrrinAllocation* b = Listed({1}, 100, kMiB);
  OrrinAllocation* keep = Listed({1}, 100, kMiB, 3);  // not evictable: ends the first run
  OrrinAllocation* d = Listed({1}, 100, kMiB);
  for (OrrinAllocation* x : {a, b, keep, d}) ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, x));
  OrrinPatchItem item{};
  item.code = 0x200;
  item.allocation = Listed({1}, 200, 2 * kMiB);
  ASSERT_TRUE(bOrrinEvictRange(&scope, 1, &item));
  EXPECT_EQ(0u, a->pool);
  EXPECT_EQ(0u, b->pool);
  EXPECT_EQ(1u, keep->pool);
  EXPECT_EQ(1u, d->pool);
  EXPECT_EQ(0x6800u, item.code & 0x6800);
  item.allocation = Listed({1}, 200, 3 * kMiB);
  EXPECT_FALSE(bOrrinEvictRange(&scope, 1, &item)) << "no run reaches 3 MiB";
  EXPECT_EQ(1u, d->pool);
}

}  // namespace

namespace {

// Allocations placed below their first choice (list {1, 4} in kind 4) and a finished history entry.
struct PromotionTest : ResidencyTest {
  void Prepare() {
    q->stateWord = (q->stateWord & ~((0x1Fu << 4) | (0x7Fu << 17) | (3u << 24) | (1u << 26) | (1u << 30))) | 0x2 |
                   0x4 | 0x8 | (4u << 4) | (0x7Fu << 17) | (1u << 24) | 1;
    q->stateWord &= ~(0xFFu << 9);
    q->counters[0] = 10;
    OrrinFencePosition at{};
    vOrrinRecordFence(&scope, fake.root->submission, 0, 1, 0, &at, 0);
    pOrrinFenceSlot(&scope, at.slot)->flags |= 4;  // retired
    pOrrinFenceSlot(&scope, at.slot)->time = 7;    // age 3
  }
  OrrinAllocation* Below(ULONG size, ULONG lastUse) {
    OrrinAllocation* a = Listed({1, 4}, 128, size);
    pools.limit[1] = 1;
    EXPECT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
    pools.limit[1] = 0;
    a->lastUse = lastUse;
    return a;
  }
};

TEST_F(PromotionTest, AgeBelowTheThresholdWaitsForABudgetGapAbove1MiB) {
  q->stateWord |= 2;
  OrrinAllocation* a = Below(kMiB, 10);
  Prepare();
  ASSERT_EQ(1u, q->belowFirstChoice);
  EXPECT_EQ(1u, ulOrrinPromotionPass(&scope));
  EXPECT_EQ(4u, a->pool) << "age 3 under threshold 4 and no budget gap";
  q->demotedSnapshot = 0x100000 + 5;
  q->promotedSnapshot = 5;
  EXPECT_EQ(1u, ulOrrinPromotionPass(&scope));
  EXPECT_EQ(4u, a->pool) << "a gap of exactly 1 MiB is not enough";
  q->demotedSnapshot += 1;
  EXPECT_EQ(1u, ulOrrinPromotionPass(&scope));
  EXPECT_EQ(1u, a->pool);
  EXPECT_NE(0u, a->stateFlags & 0x8000000);
  EXPECT_EQ(0u, q->belowFirstChoice);
}

TEST_F(PromotionTest, AFailedSizeSkipsLaterCandidatesAsLargeOrLarger) {
  q->stateWord |= 2;
  OrrinAllocation* first = Below(4 * kMiB, 10);   // newest: promoted first
  OrrinAllocation* same = Below(4 * kMiB, 9);
  OrrinAllocation* smaller = Below(2 * kMiB, 8);
  Prepare();
  q->demotedSnapshot = 4 * kMiB;
  pools.limit[1] = 3 * kMiB;
  pools.asked.clear();
  EXPECT_EQ(1u, ulOrrinPromotionPass(&scope));
  EXPECT_EQ(4u, first->pool);
  EXPECT_EQ(4u, same->pool);
  EXPECT_EQ(1u, smaller->pool);
  ULONG kind1Asks = 0;
  for (const auto& asked : pools.asked) kind1Asks += asked.first == 1;
  EXPECT_EQ(2u, kind1Asks) << "the failed 4 MiB one and the 2 MiB one; the second 4 MiB one is not tried";
}

// Set-info asking a placed allocation for a pool it is not in, or another size, moves it to a new
// placement under the same handle with its contents; one that still fits is updated where it is.
TEST_F(ResidencyTest, SetInfoMovesAPlacedAllocationThatNoLongerFits) {
  OrrinAllocation* a = New(kKind1, 0x1000);
  ASSERT_EQ(1u, a->pool);
  const ULONG handle = a->handle;
  Fill(Bytes(a), 0x1000, 3);
  const ULONG count = fake.root->allocationCount;
  const ULONG object = a->current.mmObject;
  std::vector<ULONG> request(32, 0), reply(16, 0);
  request[0] = 128;
  reply[0] = 64;
  request[1] = context;
  request[2] = handle;
  request[3] = kKind1;
  request[24] = 0x1000;
  ASSERT_EQ(kOrrinOk, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(object, a->current.mmObject) << "same size and pool: updated in place";

  std::vector<ULONG> view(32, 0);
  view[2] = handle;
  ASSERT_NE(nullptr, pOrrinCreateView(&scope, reinterpret_cast<const BYTE*>(view.data())));
  request[3] = kKind4;
  request[24] = 0x2000;
  ASSERT_EQ(kOrrinOk, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(handle, reply[1]);
  a = pOrrinAllocationByHandle(fake.root, handle);
  EXPECT_EQ(1u, a->viewCount) << "the view went with the new memory";
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(4u, a->pool);
  EXPECT_EQ(0x2000u, a->size);
  EXPECT_EQ(handle, a->handle);
  EXPECT_EQ(0x9u, a->stateFlags & 0x9);
  EXPECT_EQ(count, fake.root->allocationCount) << "the second record is gone";
  EXPECT_TRUE(Holds(Bytes(a), 0x1000, 3)) << "the contents moved with it";

  // No room for the new placement: 19, the old handle answered, nothing changed.
  pools.limit[1] = 1;
  request[3] = kKind1;
  reply[1] = 0;
  EXPECT_EQ(19u, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(handle, reply[1]);
  EXPECT_EQ(4u, a->pool);
  EXPECT_EQ(count, fake.root->allocationCount);
  EXPECT_TRUE(Holds(Bytes(a), 0x1000, 3));

  // Keep: the views stay behind and leave with the old memory (the fixture checks nothing leaks).
  pools.limit[1] = 0;
  request[6] = 1u << 17;
  ASSERT_EQ(kOrrinOk, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(1u, a->pool);
  EXPECT_EQ(0u, a->viewCount);
  EXPECT_EQ(nullptr, a->inlineView);
}

// Out of the write-combined aperture: the allocation moves to a pool it still may use and keeps the
// creation flags it had; with no pool left it stays (11), and an adapter with capability 2 needs nothing.
TEST_F(ResidencyTest, ReplaceOutOfPoolMovesThroughSetInfoAndRestoresTheRequest) {
  OrrinAllocation* a = New(kKind3, 0x1000);
  ASSERT_EQ(3u, a->pool);
  Fill(Bytes(a), 0x1000, 9);
  EXPECT_EQ(11u, ulOrrinReplaceOutOfPool(&scope, 3, a)) << "no other pool";
  EXPECT_EQ(3u, a->pool);
  a->creationFlags |= kKind1;
  const ULONG flags = a->creationFlags;
  fake.root->info->capabilityWord |= 0x100;
  EXPECT_EQ(kOrrinOk, ulOrrinReplaceOutOfPool(&scope, 3, a));
  EXPECT_EQ(3u, a->pool) << "capability 2: left where it is";
  fake.root->info->capabilityWord &= ~0x100u;
  ASSERT_EQ(kOrrinOk, ulOrrinReplaceOutOfPool(&scope, 3, a));
  EXPECT_EQ(1u, a->pool);
  EXPECT_EQ(flags, a->creationFlags);
  EXPECT_TRUE(Holds(Bytes(a), 0x1000, 9));
}

// Lock option 0x8 places an unplaced allocation in the kinds of its list in turn, each alone, and keeps
// the list as it was; option 0x10 tries the kinds one by one with a lock in place each.
TEST_F(ResidencyTest, LockOptionsPlaceInTheListKindsInTurn) {
  auto lock = [&](OrrinAllocation* a, ULONG options) {
    std::vector<ULONG> r(32, 0), reply(48, 0);
    r[0] = 128;
    reply[0] = 192;
    r[1] = context;
    r[2] = a->handle;
    r[3] = 0x4 | 0x1;  // in place, kernel address
    r[4] = 1;          // linear
    r[6] = 32;
    r[8] = 64;
    r[9] = 16;
    r[10] = 256;
    r[11] = 16;
    r[13] = options;
    return ulOrrinLockAllocation(kPrimary, 0, r.data(), reply.data());
  };
  struct Case {
    const char* name;
    ULONG options;
    ULONGLONG limitOfKind4;
    ULONG pool;
  } cases[] = {{"place, room in the first kind", 0x8, 0, 4},
               {"place, no room in the first kind", 0x8, 1, 1},
               {"one by one, room in the first kind", 0x10, 0, 4},
               {"one by one, no room in the first kind", 0x10, 1, 1}};
  for (const Case& c : cases) {
    pools.limit[4] = c.limitOfKind4;
    OrrinAllocation* a = Listed({4, 1}, 128, 0x1000);
    ASSERT_EQ(kOrrinOk, lock(a, c.options)) << c.name;
    EXPECT_EQ(c.pool, a->pool) << c.name;
    EXPECT_EQ(2u, a->residencyWord & 7) << c.name;
    EXPECT_EQ(4u, a->kinds[0]) << c.name;
    EXPECT_EQ(1u, a->kinds[1]) << c.name;
    ulOrrinReleaseMemory(&scope, a);
  }
  // The first kind full: option 0x8 demotes the occupant that fits best and takes its place.
  pools.limit[4] = 0x1000;
  OrrinAllocation* occupant = Listed({4, 1}, 128, 0x1000);
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, occupant));
  ASSERT_EQ(4u, occupant->pool);
  OrrinAllocation* a = Listed({4, 1}, 128, 0x1000);
  ASSERT_EQ(kOrrinOk, lock(a, 0x8));
  EXPECT_EQ(4u, a->pool);
  EXPECT_EQ(1u, occupant->pool) << "moved down its own list";
  pools.limit[4] = 0;
}

// Set-info to another size of an allocation that has only a backing copy: a fresh record under the same
// handle with a backing copy of the new size holding the contents; without a copy's address, 23.
TEST_F(ResidencyTest, SetInfoOfABackingCopyMakesAFreshRecordOfTheNewSize) {
  OrrinAllocation* a = New(kKind1, 0x1000, false);
  ASSERT_EQ(kOrrinOk, ulOrrinAllocGpuCopies(&scope, 0x1000, 0, a, 0));
  a->stateFlags |= kAllocBackingCopy;
  ASSERT_NE(nullptr, a->gpu0.cpuAddress);
  Fill(static_cast<BYTE*>(a->gpu0.cpuAddress), 0x1000, 5);
  const ULONG handle = a->handle, count = fake.root->allocationCount;
  std::vector<ULONG> request(32, 0), reply(16, 0);
  request[0] = 128;
  reply[0] = 64;
  request[1] = context;
  request[2] = handle;
  request[3] = kKind1;
  request[24] = 0x3000;
  ASSERT_EQ(kOrrinOk, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(handle, reply[1]);
  EXPECT_EQ(0x3000u, a->size);
  EXPECT_EQ(0x12u, a->stateFlags & 0x12);
  EXPECT_LE(0x3000u, a->gpu0.size);
  EXPECT_TRUE(Holds(static_cast<const BYTE*>(a->gpu0.cpuAddress), 0x1000, 5)) << "the contents came along";
  EXPECT_EQ(count, fake.root->allocationCount);
  // Backing-copy flag without an address: the fresh record replaces it all the same, and 23.
  a->stateFlags |= 0x4;
  ulOrrinFreeGpuCopies(&scope, a, 0);
  request[24] = 0x2000;
  EXPECT_EQ(23u, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(0x2000u, a->size);
  EXPECT_EQ(8u, a->state);
}

TEST_F(ResidencyTest, HistoryBacklogIsTheNewestStampAheadOfTheAdapterValue) {
  EXPECT_EQ(0u, ulOrrinHistoryBacklog(&scope)) << "no submission yet";
  OrrinFencePosition at{};
  vOrrinRecordFence(&scope, fake.root->submission, 0, 0x10, 1, &at, 0);
  EXPECT_EQ(0u, ulOrrinHistoryBacklog(&scope)) << "no adapter value";
  const BYTE behind[8] = {0x0C, 0, 0, 0, 1, 0, 0, 0};  // 0x1'0000000C
  ASSERT_EQ(kOrrinOk, vOrrinSetAdapterIdentifier(&scope, behind));
  EXPECT_EQ(4u, ulOrrinHistoryBacklog(&scope));
  vOrrinRecordFence(&scope, fake.root->submission, 0, 0x20, 1, &at, 0);
  EXPECT_EQ(0x14u, ulOrrinHistoryBacklog(&scope)) << "the newest entry counts";
  const BYTE ahead[8] = {0, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_EQ(kOrrinOk, vOrrinSetAdapterIdentifier(&scope, ahead));
  EXPECT_EQ(0u, ulOrrinHistoryBacklog(&scope)) << "a value past the stamp is no backlog";
}

}  // namespace

namespace {

// Submission in pieces: allocations that cannot be resident together, named on either side of draws.
struct PiecesTest : ResidencyTest {
  static PiecesTest* self;
  std::vector<std::vector<ULONG>> sent;  // each piece's words as it went out
  std::vector<OrrinPatchEntry> list = std::vector<OrrinPatchEntry>(8);
  OrrinAllocation* buffer = nullptr;
  ULONG reply[18] = {72};
  OrrinAllocation* refused = nullptr;
  bool refuseForGood = false;
  // The refused allocation finds no room until a piece has gone out (or never).
  static ULONG Refusing(OrrinCallScope* s, ULONG kind, ULONG selector, ULONG flags, ULONG alignment, ULONG offset,
                        ULONG sizeLow, ULONG sizeHigh, OrrinPlacement* block, OrrinAllocation* a) {
    if (a == self->refused && (self->refuseForGood || self->sent.empty())) return kOrrinNoMemory;
    return self->pools.real(s, kind, selector, flags, alignment, offset, sizeLow, sizeHigh, block, a);
  }
  static ULONG Record(OrrinCallScope*, const ULONG*, OrrinAllocation* a, ULONGLONG* stamp) {
    const ULONG* w = static_cast<const ULONG*>(a->current.cpuAddress);
    self->sent.emplace_back(w, w + a->current.size / 4);
    *stamp = self->sent.size();
    return kOrrinOk;
  }
  void SetUp() override {
    ResidencyTest::SetUp();
    self = this;
    scope.context->operations.pfnSubmitCommandBuffer = Record;
    scope.context->operations.pfnAllocBuffer = Refusing;
    buffer = New(kKind4, 4096);
    ASSERT_NE(nullptr, buffer);
    buffer->current.flags |= 0x8;
    buffer->gpu0.cpuAddress = list.data();
    buffer->gpu0.size = list.size() * 16;
  }
  // The staging block grows to the largest command buffer the system-allocation entry makes.
  void MakeCommandBuffer(ULONG bytes) {
    std::vector<ULONG> request(16, 0), made(16, 0);
    request[0] = made[0] = 64;
    request[1] = context;
    request[4] = bytes;
    ASSERT_EQ(kOrrinOk, ulOrrinCreateSystemAllocation(kPrimary, 0, request.data(), made.data()));
  }
  ULONG* Words() { return static_cast<ULONG*>(buffer->current.cpuAddress); }
  ULONG Submit(const std::vector<ULONG>& commands, ULONG flags = 0) {
    std::memcpy(Words(), commands.data(), commands.size() * 4);
    ULONG request[16] = {64, 0, buffer->handle, static_cast<ULONG>(commands.size() * 4), flags};
    return ulOrrinSubmitBody(&scope, reinterpret_cast<const BYTE*>(request), reinterpret_cast<BYTE*>(reply), 72,
                             buffer);
  }
};
PiecesTest* PiecesTest::self = nullptr;

// A register write naming A, the state packet, a draw (a cut), a write naming B, a draw, a write.
const std::vector<ULONG> kTwoDraws = {0x00000100, 0,          0xC0012800, 0xAB, 0xCD, 0xC0002900, 1,
                                      0x00000100, 0,          0xC0002900, 2,    0x00000100, 0x77};

TEST_F(PiecesTest, BuffersWhoseAllocationsDoNotFitTogetherGoOutPieceByPiece) {
  OrrinAllocation* a = Listed({1}, 128, kMiB);
  OrrinAllocation* b = Listed({1}, 128, kMiB);
  refused = b;  // no room for B until the first piece has gone out
  // Family 6, row 4: type 1 with mask 0xFFFFFF00.
  list[0] = {0x04000000, a->handle, 0x10, 4};
  list[1] = {0x04000000, b->handle, 0x20, 32};
  MakeCommandBuffer(16);
  EXPECT_EQ(19u, Submit(kTwoDraws)) << "a staging block smaller than the commands";
  EXPECT_TRUE(sent.empty());
  MakeCommandBuffer(4096);
  ASSERT_EQ(kOrrinOk, Submit(kTwoDraws));
  ASSERT_EQ(3u, sent.size());
  ASSERT_EQ(7u, sent[0].size()) << "up to the first draw, from the client's buffer";
  EXPECT_EQ((static_cast<ULONG>(a->current.gpuAddress) & 0xFFFFFF00) | 0x10, sent[0][1]);
  EXPECT_EQ(0xC0012800u, sent[0][2]);
  const ULONG patchedB = (static_cast<ULONG>(b->current.gpuAddress) & 0xFFFFFF00) | 0x20;
  const std::vector<ULONG> second = {0xC0012800, 0xAB, 0xCD, 0x00000100, patchedB, 0xC0002900, 2};
  EXPECT_EQ(second, sent[1]) << "the state replayed, then up to the second draw";
  const std::vector<ULONG> third = {0xC0012800, 0xAB, 0xCD, 0x00000100, 0x77};
  EXPECT_EQ(third, sent[2]);
  EXPECT_EQ(1u, a->current.lockWords[0]) << "A went out with the first piece";
  EXPECT_EQ(2u, b->current.lockWords[0]) << "B with the second";
  EXPECT_NE(0u, b->stateFlags & kAllocBusy);
  const OrrinFenceSlot* slot = pOrrinFenceSlot(&scope, reply[2]);
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(3u, slot->stamp) << "the reply's fence is the last piece's";
  EXPECT_EQ(0u, pOrrinSubmissionFlags(fake.root)[0] & 0x80000) << "the splitting option is put back";
}

// The pieces are one counted submission: paced once, after the last piece.
TEST_F(PiecesTest, ACountedSubmissionSentInPiecesIsPacedOnce) {
  OrrinAllocation* a = Listed({1}, 128, kMiB);
  OrrinAllocation* b = Listed({1}, 128, kMiB);
  refused = b;
  list[0] = {0x04000000, a->handle, 0x10, 4};
  list[1] = {0x04000000, b->handle, 0x20, 32};
  MakeCommandBuffer(4096);
  OrrinWorkQueue* q = fake.root->workQueue;
  ASSERT_NE(nullptr, q);
  q->stateWord |= 1;
  q->pacing = 0;
  for (ULONG n = 0; n < 40; ++n) vOrrinRecordFence(&scope, fake.root->submission, 0, n, 0, nullptr, 0);
  const ULONG time = q->counters[0];
  ASSERT_EQ(kOrrinOk, Submit(kTwoDraws, 1));
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(time + 1, q->counters[0]);
  EXPECT_EQ(20u, q->pacing) << "the forty earlier fences and the last piece's";
}

TEST_F(PiecesTest, ALaterCutAtTheVeryEndIsTheLastPiece) {
  OrrinAllocation* a = Listed({1}, 128, kMiB);
  OrrinAllocation* b = Listed({1}, 128, kMiB);
  refused = b;
  list[0] = {0x04000000, a->handle, 0x10, 4};
  list[1] = {0x04000000, b->handle, 0x20, 32};
  MakeCommandBuffer(4096);
  const std::vector<ULONG> endsWithADraw(kTwoDraws.begin(), kTwoDraws.end() - 2);
  ASSERT_EQ(kOrrinOk, Submit(endsWithADraw));
  ASSERT_EQ(2u, sent.size()) << "no third piece holding only the replayed state";
  EXPECT_EQ(7u, sent[1].size());
  EXPECT_EQ(2u, pOrrinFenceSlot(&scope, reply[2])->stamp);
}

// An allocation made with a description takes its placement list from it.
TEST_F(ResidencyTest, CreationTakesThePlacementListFromTheDescription) {
  std::vector<ULONG> create(32, 0), created(16, 0);
  create[0] = 128;
  created[0] = 64;
  create[1] = context;
  create[2] = kKind1 | kKind4;
  create[3] = create[24] = 0x1000;
  create[6] = 2 | 200u << 7;  // two kinds, priority byte 200
  create[7] = 0x0104;         // kinds 4, then 1
  ASSERT_EQ(kOrrinOk, ulOrrinCreateAllocation(kPrimary, 0, create.data(), created.data()));
  const OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, created[1]);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(2u, a->residencyWord & 7);
  EXPECT_EQ(4u, a->kinds[0]);
  EXPECT_EQ(1u, a->kinds[1]);
  EXPECT_EQ(200u, a->priority);
  EXPECT_EQ(kKind1 | kKind4, a->placementMask & 0xFF);
  EXPECT_NE(0u, a->stateFlags & 0x40) << "a placement list"; 
}

TEST_F(PiecesTest, FailuresBeforeOrWhileCutting) {
  OrrinAllocation* a = Listed({1}, 128, kMiB);
  OrrinAllocation* b = Listed({1}, 128, kMiB);
  list[0] = {0x04000000, a->handle, 0x10, 4};
  list[1] = {0x04000000, b->handle, 0x20, 32};
  refused = b;
  refuseForGood = true;
  MakeCommandBuffer(4096);
  // A kind-0 context sees the second piece's placement fail; the first piece has gone out.
  EXPECT_EQ(19u, Submit(kTwoDraws));
  EXPECT_EQ(1u, sent.size());
  // Other kinds of context see no failure once cutting has begun: before the second cut a marker goes
  // out in place of what was not sent; after it, nothing.
  scope.context->kind = 1;
  sent.clear();
  EXPECT_EQ(kOrrinOk, Submit(kTwoDraws));
  EXPECT_EQ(1u, sent.size()) << "the first piece, no marker";
  sent.clear();
  ulOrrinReleaseMemory(&scope, a);
  refused = a;
  EXPECT_EQ(kOrrinOk, Submit(kTwoDraws));
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(4u, sent[0].size());
  EXPECT_EQ(0xC0021000u, sent[0][0]);
  EXPECT_EQ((240u << 16) | 5, sent[0][2]) << "five items: three entries and two cuts";
  EXPECT_EQ((2u << 16) | 1, sent[0][3]) << "two cuts, one reached";
  scope.context->kind = 0;
  // No cut point at all: 19.
  sent.clear();
  list[1] = {};
  EXPECT_EQ(19u, Submit({0x00000100, 0}));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
