/*
 * Exercises a pool that cuts pages into fixed-size elements, the owner list its users can thread
 * through those elements, and the growing array that holds the page table. A trailer behind each
 * element carries its links and page slot; the links serve the free list while the element is free
 * and the owner list while it is in use. The pool tests change the pool, then walk its lists and
 * add up its counts in one shared check. Fixtures compare live allocations before and after, so a
 * lost page or table shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/obj_pool.h"
#include "eng/eng_test.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");

struct PageSizeCase {
  BOOL bFit;
  ULONG elemSize;
  ULONG pageSize;
};

TEST(PoolPageSize, SmallestWasteRatioWinsAndTiesKeepTheSmallerPage) {
  // Waste is what remains after dividing the page by the element size plus a 12-byte trailer. For
  // 80 that stride is 92, and 133 of them take 12236 of 12256 bytes, leaving 20.
  const PageSizeCase cases[] = {
      {FALSE, 80, 4064},  // no fitting asked
      {TRUE, 20, 4064},   // 4064 mod 32 = 0
      {TRUE, 52, 16352},  // 32 bytes wasted by each size: the largest page has the smallest ratio
      {TRUE, 80, 12256},  // 20/12256 beats 16/4064, 64/8160, 68/16352
      {TRUE, 20000, 4064},  // nothing fits: every ratio is 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ulPoolPageSize(c.bFit, c.elemSize), c.pageSize) << "fit " << c.bFit << " size " << c.elemSize;
  }
}

TEST(PoolInit, RaisesElementSizeAndKeepsCheckFlag) {
  ObjPool pool;
  // Filled with junk so that a field which vPoolInit fails to set does not pass as zero by luck.
  std::memset(&pool, 0xCD, sizeof(pool));
  vPoolInit(TRUE, 78, &pool, 1);
  EXPECT_EQ(pool.ulElemSize, 80u);
  EXPECT_EQ(pool.ulPageSize, 12256u);
  EXPECT_EQ(pool.PageTable.ulElemSize, sizeof(ObjPoolPage));
  // The page table takes no memory until the first element is allocated.
  EXPECT_EQ(pool.PageTable.pData, nullptr);
  EXPECT_EQ(pool.ulCheck, 1u);
  EXPECT_EQ(pool.pHead, nullptr);
  EXPECT_EQ(pool.pFreeHead, nullptr);
  EXPECT_EQ(pool.ulPages, 0u);
}

class PoolTest : public ::testing::Test {
 protected:
  static constexpr ULONG kElem = 100;  // stride 112: 36 elements in a 4064-byte page
  static constexpr ULONG kPerPage = 4064 / (kElem + 12);

  void SetUp() override {
    liveBefore = EngTestLiveAllocations(kTag);
    vPoolInit(FALSE, kElem, &pool, 1);
  }
  void TearDown() override {
    vPoolDestroy(&pool);
    EngTestClearAllocationFailure();
    EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore);
  }

  // Fetched anew at each use, because growing the page table can move it.
  ObjPoolPage* pages() { return static_cast<ObjPoolPage*>(pool.PageTable.pData); }
  ObjPoolTrailer* trailer(PVOID e) { return pPoolTrailer(&pool, e); }

  std::vector<PVOID> allocate(size_t n) {
    std::vector<PVOID> out;
    for (size_t i = 0; i < n; ++i) {
      PVOID e = pPoolAlloc(&pool);
      EXPECT_NE(e, nullptr);
      // Stops at the first refusal, so the result may be shorter than asked and holds no null
      // pointers.
      if (!e) break;
      out.push_back(e);
    }
    return out;
  }

  // The free list is well linked, holds ulFree elements, and each page's free elements form one run
  // from its first to its last free element; the counts add up.
  void checkInvariants() {
    ULONG n = 0;
    PVOID prev = nullptr;
    std::set<ULONG> pagesSeen;
    // Not a real slot number, so the first free element opens a new run.
    ULONG runPage = ~0u;
    for (PVOID e = pool.pFreeHead; e; e = trailer(e)->pNext) {
      // A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_EQ(trailer(e)->pPrev, prev);
      const ULONG page = trailer(e)->ulPage;
      // Guards the page table lookups below against a damaged trailer.
      ASSERT_LT(page, pool.PageTable.ulCapacity);
      if (page != runPage) {
        // A failed insert means that the list came back to a page it had already left. Releasing a
        // page cuts its run out of the list between first and last free element, which works only
        // if the run is unbroken.
        ASSERT_TRUE(pagesSeen.insert(page).second) << "page " << page << " has two runs";
        ASSERT_EQ(pages()[page].pFirstFree, e);
        if (prev) {
          // Entering a new page ends the run before it, so the element just passed must be that
          // page's last free one.
          ASSERT_EQ(pages()[runPage].pLastFree, prev);
        }
        runPage = page;
      }
      prev = e;
      ++n;
    }
    // The final run has no page after it to trigger this check, so it is made here.
    if (prev) {
      ASSERT_EQ(pages()[runPage].pLastFree, prev);
    }
    EXPECT_EQ(n, pool.ulFree);
    ULONG held = 0, inUse = 0;
    for (ULONG i = 0; i < pool.PageTable.ulCapacity; ++i) {
      // A released page leaves its slot in the table with a null pointer, so the walk covers the
      // capacity and skips such slots.
      if (!pages()[i].pMem) continue;
      ++held;
      inUse += pages()[i].ulInUse;
      if (!pagesSeen.count(i)) {
        // A held page with no element on the free list must not point at one.
        EXPECT_EQ(pages()[i].pFirstFree, nullptr);
      }
    }
    EXPECT_EQ(held, pool.ulPages);
    EXPECT_EQ(pool.ulTotal, pool.ulPages * pool.ulPerPage);
    EXPECT_EQ(inUse + pool.ulFree, pool.ulTotal);
  }

  ObjPool pool{};
  size_t liveBefore = 0;
};

TEST_F(PoolTest, AllocationsAcrossPagesAreZeroedDistinctAndInsideTheirPage) {
  auto elems = allocate(3 * kPerPage + 1);
  ASSERT_EQ(elems.size(), 3 * kPerPage + 1);
  EXPECT_EQ(pool.ulPages, 4u);
  EXPECT_EQ(pool.ulPerPage, kPerPage);
  EXPECT_EQ(pool.ulTotal, 4 * kPerPage);
  // 109 elements of 36 per page need four pages, or 144 elements, and leave 35 free.
  EXPECT_EQ(pool.ulFree, kPerPage - 1);
  EXPECT_EQ(pool.ulLastSlot, 3u);
  EXPECT_EQ(pool.ulCheck, 1u);
  for (PVOID e : elems) {
    const ULONG page = trailer(e)->ulPage;
    ASSERT_LT(page, 4u);
    const auto* base = static_cast<BYTE*>(pages()[page].pMem);
    const auto* p = static_cast<BYTE*>(e);
    ASSERT_GE(p, base);
    // The trailer has to fit into the page as well as the data.
    ASSERT_LE(p + kElem + 12, base + pool.ulPageSize);
    EXPECT_EQ((p - base) % (kElem + 12), 0);
    EXPECT_TRUE(std::all_of(p, p + kElem, [](BYTE b) { return b == 0; }));
    std::memset(e, 0xA5, kElem);  // the trailers next door must survive this
  }
  std::vector<PVOID> sorted = elems;
  // Sorting brings equal addresses together, so one pass finds an element handed out twice.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(pages()[i].ulInUse, i < 3 ? kPerPage : 1u);
  checkInvariants();
  EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore + 5);  // four pages and the page table
}

TEST_F(PoolTest, FreedElementsComeBackZeroedAndPagesStayAtTenOrFewer) {
  auto elems = allocate(3 * kPerPage);
  // Free every other element, page by page interleaved, so runs must be kept together.
  for (size_t i = 0; i < elems.size(); i += 2) EXPECT_EQ(pPoolFree(&pool, elems[i]), nullptr);
  checkInvariants();
  for (size_t i = 1; i < elems.size(); i += 2) pPoolFree(&pool, elems[i]);
  checkInvariants();
  EXPECT_EQ(pool.ulPages, 3u);  // wholly free pages stay in a small pool
  EXPECT_EQ(pool.ulFree, 3 * kPerPage);
  // The same number fits into the three pages that were kept, so no new page is needed.
  auto again = allocate(3 * kPerPage);
  EXPECT_EQ(pool.ulPages, 3u);
  for (PVOID e : again) {
    const auto* p = static_cast<BYTE*>(e);
    ASSERT_TRUE(std::all_of(p, p + kElem, [](BYTE b) { return b == 0; }));
  }
  checkInvariants();
}

TEST_F(PoolTest, WhollyFreePageIsReleasedOnlyWhenThePoolHoldsElevenPages) {
  for (ULONG pagesHeld : {10u, 11u}) {
    // SetUp runs once per test, so each round builds its own pool; in the first round the one
    // destroyed is still empty.
    vPoolDestroy(&pool);
    vPoolInit(FALSE, kElem, &pool, 1);
    auto elems = allocate(pagesHeld * kPerPage);
    ASSERT_EQ(pool.ulPages, pagesHeld);
    // A slot in the middle, so releasing it leaves a hole and not a shorter table.
    const ULONG slot = 4;
    for (PVOID e : elems) {
      // The trailer is read before the free, because freeing the last element of the page can
      // release the memory it lies in.
      if (trailer(e)->ulPage == slot) pPoolFree(&pool, e);
    }
    checkInvariants();
    if (pagesHeld == 10) {
      EXPECT_EQ(pool.ulPages, 10u);
      EXPECT_NE(pages()[slot].pMem, nullptr);
      EXPECT_EQ(pool.ulFree, kPerPage);
    } else {
      EXPECT_EQ(pool.ulPages, 10u);
      EXPECT_EQ(pages()[slot].pMem, nullptr);
      // The released page's 36 elements must leave the free list together with it.
      EXPECT_EQ(pool.ulFree, 0u);
      EXPECT_EQ(pool.ulTotal, 10 * kPerPage);
      // Remembers the hole, so the next page fills it before the table grows.
      EXPECT_EQ(pool.ulFirstFreeSlot, slot);
      EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore + 11);  // ten pages and the table
      // The next page goes back into the released slot.
      PVOID e = pPoolAlloc(&pool);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(trailer(e)->ulPage, slot);
      EXPECT_EQ(pool.ulPages, 11u);
      checkInvariants();
    }
  }
}

TEST_F(PoolTest, ReleasingTheLastSlotLowersIt) {
  auto elems = allocate(11 * kPerPage);
  EXPECT_EQ(pool.ulLastSlot, 10u);
  for (PVOID e : elems) {
    if (trailer(e)->ulPage == 10) pPoolFree(&pool, e);
  }
  EXPECT_EQ(pool.ulPages, 10u);
  // Slots 0 to 10 were held; with slot 10 released, 9 is the highest one in use.
  EXPECT_EQ(pool.ulLastSlot, 9u);
  checkInvariants();
}

TEST_F(PoolTest, FailedPageAllocationAnswersNullAndLeavesThePoolUsable) {
  EngTestFailAllocation(kTag, 1);  // the page table succeeds, the page fails
  EXPECT_EQ(pPoolAlloc(&pool), nullptr);
  // The counts may change only once the page is there, otherwise they would describe elements that
  // do not exist.
  EXPECT_EQ(pool.ulPages, 0u);
  EXPECT_EQ(pool.ulTotal, 0u);
  EXPECT_EQ(pool.ulLastSlot, 0u);
  PVOID e = pPoolAlloc(&pool);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(pool.ulPages, 1u);
  checkInvariants();
}

// Records with 64-bit fields come from pools: every element of every page is 8-aligned, its trailer
// follows its data, and neighbours never overlap, whatever the record's size.
TEST(PoolAlignment, EveryElementOfOddSizedRecordsIsEightAligned) {
  const size_t before = EngTestLiveAllocations(kTag);
  for (ULONG elemSize : {1u, 13u, 20u, 21u, 78u, 100u, 333u}) {
    for (BOOL fit : {FALSE, TRUE}) {
      ObjPool pool;
      vPoolInit(fit, elemSize, &pool, 0);
      std::vector<BYTE*> elems;
      // Goes on until at least two pages are held and none of their elements is free, so that the
      // first and last elements of a page are checked too.
      do {
        auto* e = static_cast<BYTE*>(pPoolAlloc(&pool));
        ASSERT_NE(e, nullptr);
        elems.push_back(e);
      } while (pool.ulPages < 2 || pool.ulFree > 0);
      // In address order, the next entry is the nearest neighbour, which is the one that could
      // overlap.
      std::sort(elems.begin(), elems.end());
      for (size_t i = 0; i < elems.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(elems[i]) % 8, 0u) << "size " << elemSize << " element " << i;
        EXPECT_EQ(reinterpret_cast<BYTE*>(pPoolTrailer(&pool, elems[i])), elems[i] + pool.ulElemSize);
        if (i + 1 < elems.size()) {
          // At least this far apart, not exactly: alignment padding or the step to another page
          // may add a gap.
          EXPECT_GE(elems[i + 1] - elems[i], static_cast<ptrdiff_t>(pool.ulElemSize + sizeof(ObjPoolTrailer)));
        }
      }
      EXPECT_EQ(pool.ulTotal, elems.size());
      for (BYTE* e : elems) pPoolFree(&pool, e);
      vPoolDestroy(&pool);
    }
  }
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
}

TEST(PoolTooSmallPage, ElementLargerThanAPageIsRefused) {
  const size_t before = EngTestLiveAllocations(kTag);
  ObjPool pool;
  // 4060 bytes and a 12-byte trailer make 4072, more than the 4064 of an unfitted page.
  vPoolInit(FALSE, 4060, &pool, 0);
  EXPECT_EQ(pPoolAlloc(&pool), nullptr);
  vPoolDestroy(&pool);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
}

TEST_F(PoolTest, OwnerListKeepsHeadTailAndCount) {
  auto e = allocate(4);
  // The second argument is the element to insert after; null puts the new one at the head.
  vPoolListInsert(&pool, nullptr, e[0]);        // [0]
  vPoolListInsert(&pool, e[0], e[1]);           // [0 1]
  vPoolListInsert(&pool, nullptr, e[2]);        // [2 0 1]
  vPoolListInsert(&pool, e[0], e[3]);           // [2 0 3 1]
  auto order = [&] {
    std::vector<PVOID> v;
    PVOID prev = nullptr;
    for (PVOID x = pool.pHead; x; x = trailer(x)->pNext) {
      // The back links are checked on the way, since a list can read correctly forwards while they
      // are wrong.
      EXPECT_EQ(trailer(x)->pPrev, prev);
      prev = x;
      v.push_back(x);
    }
    EXPECT_EQ(pool.pTail, prev);
    EXPECT_EQ(v.size(), pool.ulCount);
    return v;
  };
  EXPECT_EQ(order(), (std::vector<PVOID>{e[2], e[0], e[3], e[1]}));
  vPoolListUnlink(&pool, e[3]);  // middle
  EXPECT_EQ(order(), (std::vector<PVOID>{e[2], e[0], e[1]}));
  vPoolListUnlink(&pool, e[2]);  // head
  vPoolListUnlink(&pool, e[1]);  // tail
  EXPECT_EQ(order(), (std::vector<PVOID>{e[0]}));
  // Unlinking must also clear the element's own links, not only those of its neighbours.
  for (PVOID x : {e[1], e[2], e[3]}) {
    EXPECT_EQ(trailer(x)->pNext, nullptr);
    EXPECT_EQ(trailer(x)->pPrev, nullptr);
  }
  vPoolListUnlink(&pool, e[0]);
  EXPECT_EQ(pool.pHead, nullptr);
  EXPECT_EQ(pool.pTail, nullptr);
  EXPECT_EQ(pool.ulCount, 0u);
  // Freed only after leaving the owner list, because the free list uses the same trailer links.
  for (PVOID x : e) pPoolFree(&pool, x);
  checkInvariants();
}

class GrowArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore = EngTestLiveAllocations(kTag); }
  void TearDown() override {
    // The block is freed here by hand, as the array's memory belongs to whoever holds the array.
    if (array.pData) EngFreeMem(array.pData);
    EngTestClearAllocationFailure();
    EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore);
  }
  GrowArray array{nullptr, 16, 0};
  size_t liveBefore = 0;
};

TEST_F(GrowArrayTest, GrowsByDoublingAndKeepsOldElements) {
  struct Step {
    ULONG index;
    ULONG capacity;  // (size - 32) / 16
  };
  // Block sizes are powers of two less 32 bytes. Index 254 needs 255 * 16 + 32 = 4112 bytes, more
  // than 4096, so the block becomes 8192 and holds 510 elements. Index 5000 skips several sizes at
  // once.
  const Step steps[] = {{0, 254}, {253, 254}, {254, 510}, {600, 1022}, {5000, 8190}};
  ULONG stamped = 0;
  for (const auto& s : steps) {
    auto* e = static_cast<ULONG*>(pArrayElement(s.index, &array));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(array.ulCapacity, s.capacity) << "index " << s.index;
    // An element is 16 bytes, or four ULONGs, hence the factor 4.
    EXPECT_EQ(e, static_cast<ULONG*>(array.pData) + 4 * s.index);
    if (s.index != 0) {
      EXPECT_EQ(e[0], 0u) << "a new element reads as zero";
    }
    // Every element stamped before survived the moves.
    for (ULONG i = 0; i < stamped; ++i) ASSERT_EQ(static_cast<ULONG*>(array.pData)[4 * i], i + 1);
    // Stamps are index + 1, so no stamp is zero and an element that was lost cannot pass for a new
    // one.
    for (ULONG i = stamped; i <= s.index; ++i) static_cast<ULONG*>(array.pData)[4 * i] = i + 1;
    stamped = s.index + 1;
  }
  // One block is live after several growths, so each move must have freed the block it left.
  EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore + 1);
}

TEST_F(GrowArrayTest, RefusalsLeaveTheArrayAsItWas) {
  ASSERT_TRUE(bArrayGrow(10, &array));
  // Copies the pointer and the capacity, so that a refusal which had already moved or freed the
  // block would be noticed.
  const GrowArray before = array;
  EngTestFailAllocation(kTag, 0);
  EXPECT_FALSE(bArrayGrow(300, &array));
  // Set again because the refused growth above used up the first failure.
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(pArrayElement(300, &array), nullptr);
  EXPECT_FALSE(bArrayGrow(0xFFFFFFF0u, &array));  // no power of two holds it
  EXPECT_EQ(array.pData, before.pData);
  EXPECT_EQ(array.ulCapacity, before.ulCapacity);
  // An element size of zero is refused, even for index 0.
  GrowArray empty{nullptr, 0, 0};
  EXPECT_FALSE(bArrayGrow(0, &empty));
  EXPECT_EQ(pArrayElement(0, &empty), nullptr);
}

}  // namespace
