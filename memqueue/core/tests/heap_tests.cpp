// Heaps: placement, merging, deferred frees and the record caches, on heaps of a device's manager.
#include <cstring>
#include <random>

#include "cmmqs_alloc.h"
#include "cmmqs_procedures.h"
#include "device_fixture.h"

namespace {

// Heaps made through Make are remembered and returned to the manager before the device goes away,
// so a test need not free its blocks.
class Heap : public DeviceFixture {
 protected:
  void SetUp() override { Create(); }
  void TearDown() override {
    for (CmmqsHeap* heap : heaps) {
      // Clearing returns the block records to the manager's cache; the heap's own record follows,
      // and it must not be used after that.
      vCmmqsHeapClear(heap);
      vCmmqsRecycleHeapRecord(manager, heap);
    }
    DeviceFixture::TearDown();
  }
  // Size, address and exactness are set before attaching, as the attach builds the heap from them.
  // An exact heap does not round aligned requests up to 32 bytes.
  CmmqsHeap* Make(ULONGLONG size, ULONGLONG gpu = 0, bool exact = false) {
    CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
    heap->size = size;
    heap->gpuAddress = gpu;
    heap->exact = exact;
    EXPECT_TRUE(bCmmqsHeapAttach(heap, nullptr, 1));
    heaps.push_back(heap);
    return heap;
  }
  static CmmqsHeapBlock* First(const CmmqsBlockList& list) { return static_cast<CmmqsHeapBlock*>(list.links.first); }
  std::vector<CmmqsHeap*> heaps;
};

// Free list sorted, merged and disjoint; free, used and pending bytes add up to the heap.
void ExpectSound(const CmmqsHeap* heap) {
  ULONGLONG freeBytes = 0, usedBytes = 0;
  const CmmqsHeapBlock* previous = nullptr;
  for (auto* b = static_cast<const CmmqsHeapBlock*>(heap->freeList.links.first); b; b = b->next) {
    if (previous) {
      // The comparison is strict because a free block ending exactly where the next begins should
      // have been merged with it.
      ASSERT_LT(previous->offset + previous->size, b->offset) << "unsorted or unmerged at " << b->offset;
    }
    ASSERT_EQ(b->usage, 0u);
    freeBytes += b->size;
    previous = b;
  }
  for (auto* b = static_cast<const CmmqsHeapBlock*>(heap->usedList.links.first); b; b = b->next) usedBytes += b->size;
  EXPECT_EQ(heap->freeList.total, freeBytes);
  EXPECT_EQ(heap->usedList.total, usedBytes);
  // Pending blocks count by their list total: they are neither free nor used until retired, yet
  // still occupy the heap.
  EXPECT_EQ(freeBytes + usedBytes + heap->pendingList.total, heap->size);
}

// Three 64-byte blocks fill the heap. Freeing the outer two leaves two separate free blocks;
// freeing the middle one joins all three into one, which needs one record and releases two.
TEST_F(Heap, BlocksFreedFirstThirdSecondMergeIntoOneAndReturnTwoRecords) {
  CmmqsHeap* heap = Make(192);
  CmmqsHeapBlock* b[3];
  for (auto*& block : b) block = pCmmqsHeapTakeUnaligned(heap, 64, false);
  ASSERT_TRUE(b[0] && b[1] && b[2]);
  EXPECT_EQ(heap->freeList.links.count, 0u);
  ULONG spare = manager->spareBlockCount;
  for (int i : {0, 2, 1}) {
    CmmqsMemHandle h{heap, b[i]};
    vCmmqsHeapFreeBlock(&h);
    EXPECT_EQ(h.block, nullptr);
  }
  ASSERT_EQ(heap->freeList.links.count, 1u);
  EXPECT_EQ(First(heap->freeList)->offset, 0u);
  EXPECT_EQ(First(heap->freeList)->size, 192u);
  EXPECT_EQ(manager->spareBlockCount, spare + 2);
  ExpectSound(heap);
}

TEST_F(Heap, UnalignedFirstFitRoundsTo32AndSplitsOnlyPast32SpareBytes) {
  struct Case {
    ULONGLONG heapSize, request, blockSize, freeLeft;
  };
  // Requests round up to 32 bytes, and a rest of 32 or less stays with the block. Thus 32 out of
  // 64 takes all 64, while 32 out of 65 leaves 33 free. A request for 65 rounds to 96 and does not
  // fit in 64.
  for (Case c : {Case{4096, 1, 32, 4064}, Case{64, 32, 64, 0}, Case{65, 32, 32, 33}, Case{96, 33, 96, 0}, Case{100, 33, 64, 36},
                 Case{64, 65, 0, 64}}) {
    CmmqsHeap* heap = Make(c.heapSize);
    CmmqsHeapBlock* block = pCmmqsHeapTakeUnaligned(heap, c.request, false);
    EXPECT_EQ(block ? block->size : 0, c.blockSize) << c.heapSize << "/" << c.request;
    EXPECT_EQ(heap->freeList.total, c.freeLeft) << c.heapSize << "/" << c.request;
    ExpectSound(heap);
  }
}

TEST_F(Heap, BadSizesGiveNoBlock) {
  CmmqsHeap* heap = Make(4096);
  EXPECT_EQ(pCmmqsHeapTakeUnaligned(heap, 0, false), nullptr);
  EXPECT_EQ(pCmmqsHeapTakeUnaligned(heap, ~0ull - 5, false), nullptr);  // rounding would wrap to 0
  EXPECT_EQ(pCmmqsHeapAlloc(false, heap, 1, 0, {0, 0}, nullptr), nullptr);
  EXPECT_EQ(pCmmqsHeapAlloc(false, heap, 1, ~0ull - 5, {4096, 0}, nullptr), nullptr);
  EXPECT_EQ(heap->freeList.total, 4096u);
}

TEST_F(Heap, AlignedPlacementIsTheLowestAlignedPositionAndSplitsExactly) {
  for (bool exact : {false, true}) {
    CmmqsHeap* heap = Make(16384, 4096, exact);
    // With the heap at GPU address 4096, the free space now starts at 4128. The next multiple of
    // 4096 is 8192, which is offset 4096, and the 4064 bytes skipped must stay free.
    ASSERT_NE(pCmmqsHeapTakeUnaligned(heap, 32, false), nullptr);  // the free block starts at 32
    CmmqsHeapBlock* block = pCmmqsHeapAlloc(false, heap, 1, 100, {4096, 0}, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->offset, 4096u);
    EXPECT_EQ(ullCmmqsBlockGpuAddress(block, heap), 8192u);
    EXPECT_EQ(block->size, exact ? 100u : 128u);
    CmmqsHeapBlock* below = First(heap->freeList);
    EXPECT_EQ(below->offset, 32u);
    EXPECT_EQ(below->size, 4064u);
    // The free list is in offset order, so the second entry is what remains above the block,
    // starting right at its end even when the size is the unrounded 100.
    EXPECT_EQ(below->next->offset, 4096u + block->size);
    ExpectSound(heap);
  }
}

TEST_F(Heap, PhaseIsUsedAsIsOnlyWhenTheRemainderMatches) {
  struct Case {
    ULONGLONG start, expected;
  };
  // A position fits when its remainder modulo 0x1000 is 0x100. A start of 0x101 has just missed
  // one and moves to 0x1100, while 0x100 and 0x1100 are taken as they are.
  for (Case c : {Case{0x100, 0x100}, Case{0x101, 0x1100}, Case{0, 0x100}, Case{0x1100, 0x1100}}) {
    // Exact, so that a lead of an odd size leaves the free block starting right after it.
    CmmqsHeap* heap = Make(0x4000, 0, true);
    if (c.start) {
      ASSERT_NE(pCmmqsHeapAlloc(false, heap, 1, c.start, {1, 0}, nullptr), nullptr);
    }
    CmmqsHeapBlock* block = pCmmqsHeapAlloc(false, heap, 1, 64, {0x1000, 0x100}, nullptr);
    ASSERT_NE(block, nullptr) << c.start;
    EXPECT_EQ(block->offset, c.expected) << c.start;
    ExpectSound(heap);
  }
}

TEST_F(Heap, TopDownTakesTheHighestAlignedPositionAndNeverWraps) {
  CmmqsHeap* heap = Make(0x10000);
  // A direction of 0 places from the top and 1 from the bottom. The highest start that fits is
  // 0x10000 - 0x100 = 0xFF00, and aligning it down gives 0xF000.
  CmmqsHeapBlock* top = pCmmqsHeapAlloc(false, heap, 0, 0x100, {0x1000, 0}, nullptr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->offset, 0xF000u);
  // The only position with phase 0x800 lies past a 0x500-byte heap: below it would wrap.
  CmmqsHeap* small = Make(0x500);
  EXPECT_EQ(pCmmqsHeapAlloc(false, small, 0, 0x100, {0x1000, 0x800}, nullptr), nullptr);
  EXPECT_EQ(pCmmqsHeapAlloc(false, small, 1, 0x100, {0x1000, 0x800}, nullptr), nullptr);
  ExpectSound(small);
}

TEST_F(Heap, WindowBoundsThePlacement) {
  CmmqsHeap* heap = Make(0x10000, 0x100000);
  // The window is given in GPU addresses, not heap offsets, and its end is exclusive: two 0x1000
  // blocks fill it, the upper one ending at 0x106000.
  CmmqsAddressRange window{0x104000, 0x106000};
  CmmqsHeapBlock* low = pCmmqsHeapAlloc(false, heap, 1, 0x1000, {0x1000, 0}, &window);
  CmmqsHeapBlock* high = pCmmqsHeapAlloc(false, heap, 0, 0x1000, {0x1000, 0}, &window);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(ullCmmqsBlockGpuAddress(low, heap), 0x104000u);
  EXPECT_EQ(ullCmmqsBlockGpuAddress(high, heap), 0x105000u);
  EXPECT_EQ(pCmmqsHeapAlloc(false, heap, 1, 32, {32, 0}, &window), nullptr);  // the window is full
  // The heap covers 0x100000 up to 0x110000, so this window does not meet it at all.
  CmmqsAddressRange outside{0x200000, 0x300000};
  EXPECT_EQ(pCmmqsHeapAlloc(false, heap, 1, 32, {32, 0}, &outside), nullptr);
  // Rounded to 128 bytes the request would overrun this 100-byte window, so it can succeed only at
  // its exact size.
  CmmqsAddressRange exactWindow{0x108000, 0x108000 + 100};
  CmmqsHeapBlock* exactBlock = pCmmqsHeapAlloc(false, heap, 1, 100, {1, 0}, &exactWindow);
  ASSERT_NE(exactBlock, nullptr);
  EXPECT_EQ(exactBlock->size, 100u);  // a window of exactly the size is not rounded
  ExpectSound(heap);
}

TEST_F(Heap, DeferredFreeWaitsForItsTimestampAndEngine) {
  CmmqsHeap* heap = Make(4096);
  CmmqsHeapBlock* a = pCmmqsHeapTakeUnaligned(heap, 64, false);
  CmmqsHeapBlock* b = pCmmqsHeapTakeUnaligned(heap, 64, false);
  // The last two arguments are the engine and the timestamp to wait for. Both blocks wait for 10,
  // but on different engines, so they cannot share a bin.
  vCmmqsHeapFreeDeferred(heap, a, 0, 10);
  vCmmqsHeapFreeDeferred(heap, b, 1, 10);
  EXPECT_EQ(heap->pendingList.total, 128u);
  EXPECT_EQ(heap->pendingList.links.count, 2u);  // one bin per engine
  ExpectSound(heap);
  // Retiring takes the reached timestamp of engine 0, then of engine 1. 9 is short of 10 on both;
  // reaching 10 exactly is enough, first for one block and then for the other.
  EXPECT_FALSE(bCmmqsHeapRetire(heap, 9, 9));
  EXPECT_TRUE(bCmmqsHeapRetire(heap, 10, 9));
  EXPECT_EQ(heap->pendingList.total, 64u);
  EXPECT_TRUE(bCmmqsHeapRetire(heap, 10, 10));
  EXPECT_EQ(heap->pendingList.total, 0u);
  EXPECT_EQ(heap->freeList.links.count, 1u);  // merged back into one block
  ExpectSound(heap);
}

TEST_F(Heap, RetiringWalksBinsInKeyOrderAndStopsPastBothTimestamps) {
  CmmqsHeap* heap = Make(4096);
  struct Pending {
    LONGLONG key;
    BYTE flag;
    bool retired;
  };
  // With timestamps 10 and 20, key order is -3, 5, 15, 18, 25. Key 18 waits for engine 0 and
  // stays, but lies below 20, so the walk may not end there; 25 is past both. The entries are
  // deliberately out of order to exercise the sorted insert.
  const Pending pending[] = {{25, 1, false}, {5, 0, true}, {15, 1, true}, {18, 0, false}, {-3, 1, true}};
  std::vector<CmmqsHeapBlock*> blocks;
  for (const Pending& p : pending) {
    blocks.push_back(pCmmqsHeapTakeUnaligned(heap, 32, false));
    vCmmqsHeapFreeDeferred(heap, blocks.back(), p.flag, p.key);
  }
  LONGLONG last = -100;
  for (auto* bin = static_cast<CmmqsPendingBin*>(heap->pendingList.links.first); bin; bin = bin->next) {
    // Strictly rising keys show the list is sorted; -100 lies below the smallest key, so the first
    // bin passes too.
    EXPECT_GT(bin->key, last);
    last = bin->key;
  }
  EXPECT_TRUE(bCmmqsHeapRetire(heap, 10, 20));
  ULONG left = 0;
  for (auto* bin = static_cast<CmmqsPendingBin*>(heap->pendingList.links.first); bin; bin = bin->next) {
    ++left;
    bool expectedLeft = false;
    // The keys are all different, so a bin's key is enough to find its entry. A bin with an
    // unknown key leaves expectedLeft false and fails the check.
    for (const Pending& p : pending)
      if (p.key == bin->key) expectedLeft = !p.retired;
    EXPECT_TRUE(expectedLeft) << bin->key;
  }
  EXPECT_EQ(left, 2u);
  ExpectSound(heap);
}

TEST_F(Heap, DeferredFreeWithoutABinFreesAtOnce) {
  CmmqsHeap* heap = Make(4096);
  CmmqsHeapBlock* block = pCmmqsHeapTakeUnaligned(heap, 64, false);
  // The spare bins are hidden and the refill call is made to fail, so no bin can be had. The list
  // is put back afterwards so that the manager keeps its records.
  CmmqsPendingBin* spare = manager->spareBins;
  manager->spareBins = nullptr;
  miniport.FailCall(sim::EntryCode(24));  // the bin cache cannot grow
  vCmmqsHeapFreeDeferred(heap, block, 0, 99);
  manager->spareBins = spare;
  // Without a bin there is nowhere to note the timestamp, so the block returns to the free list
  // immediately although 99 has not been reached.
  EXPECT_EQ(heap->pendingList.total, 0u);
  EXPECT_EQ(heap->freeList.total, 4096u);
  ExpectSound(heap);
}

TEST_F(Heap, TailShrinkClearAndLargestExtents) {
  CmmqsHeap* heap = Make(0x3000, 0x100010);
  // The heap starts at GPU 0x100010, so the first 0x1000 boundary is 0x101000, at offset 0xFF0. A
  // tail block runs from there to the heap's end, 0x2010 bytes.
  CmmqsHeapBlock* tail = pCmmqsHeapTakeTail(heap, false, 0x1000);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(ullCmmqsBlockGpuAddress(tail, heap), 0x101000u);
  EXPECT_EQ(tail->size, 0x3000u - 0xFF0);
  EXPECT_EQ(pCmmqsHeapTakeTail(heap, false, 0x1000), nullptr);  // the last free block ends short of the heap
  // Shrinking gives the upper part back as a free block: the tail ends at 0xFF0 + 0x1000 = 0x1FF0,
  // leaving 0x1010 bytes above it.
  vCmmqsHeapShrinkBlock(heap, tail, 0x1000);
  EXPECT_EQ(tail->size, 0x1000u);
  ExpectSound(heap);
  EXPECT_EQ(ullCmmqsLargestFreeBlock(&heap->freeList), 0x3000u - 0xFF0 - 0x1000);
  // From GPU 0x100010: the free blocks are 0xFF0 at 0 and 0x1010 at 0x1FF0; 256-aligned, the
  // second offers from 0x100100 on.
  EXPECT_EQ(ullCmmqsLargestAlignedExtent(heap, {0x100, 0}), 0x1010u);
  // The multiples of 0x4000 nearby are 0x100000, below the heap, and 0x104000, past its end at
  // 0x103010.
  EXPECT_EQ(ullCmmqsLargestAlignedExtent(heap, {0x4000, 0}), 0u);  // no aligned position inside either block
  ULONG spare = manager->spareBlockCount;
  // Counted before the clear, which moves the records of both the free and the used list to the
  // spare cache.
  ULONG inUse = heap->freeList.links.count + heap->usedList.links.count;
  vCmmqsHeapClear(heap);
  EXPECT_EQ(manager->spareBlockCount, spare + inUse);
  EXPECT_EQ(heap->freeList.total + heap->usedList.total, 0u);
}

TEST_F(Heap, RandomPlacementsKeepTheListsSound) {
  CmmqsHeap* heap = Make(1 << 20, 0x40000);
  // A fixed seed makes a failing run repeatable with the same build.
  std::mt19937 random(7);
  std::vector<CmmqsHeapBlock*> used;
  for (int i = 0; i < 2000; ++i) {
    if (!used.empty() && random() % 3 == 0) {
      size_t at = random() % used.size();
      CmmqsMemHandle h{heap, used[at]};
      if (random() % 2)
        vCmmqsHeapFreeBlock(&h);
      else
        vCmmqsHeapFreeDeferred(heap, used[at], random() % 2, random() % 50);
      // After either kind of free the heap may reuse the record, so the pointer must leave the
      // list of used blocks.
      used.erase(used.begin() + at);
    } else {
      ULONG size = 1 + random() % 5000;
      // Alignments run from 1 to 4096. The unaligned path still promises multiples of 32, which
      // the remainder check below relies on.
      CmmqsAlignment alignment{1u << (random() % 13), 0};
      bool aligned = random() % 2;
      CmmqsHeapBlock* b = aligned ? pCmmqsHeapAlloc(false, heap, random() % 2, size, alignment, nullptr)
                                  : pCmmqsHeapTakeUnaligned(heap, size, false);
      // Null is an accepted answer here, as the heap may be too full or too fragmented for the
      // request.
      if (b) {
        EXPECT_GE(b->size, size);
        EXPECT_EQ((heap->gpuAddress + b->offset) % (aligned ? alignment.alignment : 32), 0u);
        used.push_back(b);
      }
    }
    if (i % 100 == 0) bCmmqsHeapRetire(heap, random() % 50, random() % 50);
    ExpectSound(heap);
  }
  // The deferred keys stay below 50, so 1000 retires whatever is pending. Once the remaining used
  // blocks are freed too, merging must leave a single block of the heap's full size.
  bCmmqsHeapRetire(heap, 1000, 1000);
  for (CmmqsHeapBlock* b : used) {
    CmmqsMemHandle h{heap, b};
    vCmmqsHeapFreeBlock(&h);
  }
  EXPECT_EQ(heap->freeList.links.count, 1u);
  EXPECT_EQ(heap->freeList.total, heap->size);
}

TEST_F(Heap, WarmCachesMakeAllocateAndFreeAllocateNothing) {
  CmmqsHeap* heap = Make(1 << 16);
  // Both counts are taken after the heap exists, so setting it up is not charged to the loop. Each
  // pass frees what it takes, so the cached records must suffice for all 1000.
  unsigned before = miniport.Allocations();
  size_t live = EngTestLiveAllocations(0);
  for (int i = 0; i < 1000; ++i) {
    CmmqsHeapBlock* a = pCmmqsHeapAlloc(false, heap, i % 2, 100 + i, {256, 0}, nullptr);
    ASSERT_NE(a, nullptr);
    // The handle lives inside the vector and its address holds only until the vector next grows,
    // so it is freed and popped within the same pass.
    void* object = pvCmmqsHeapAlloc(manager, 64 + i % 100, 0x90, &taken.emplace_back());
    ASSERT_NE(object, nullptr);
    CmmqsMemHandle h{heap, a};
    vCmmqsHeapFreeBlock(&h);
    vCmmqsHeapFree(&taken.back());
    taken.pop_back();
  }
  EXPECT_EQ(miniport.Allocations(), before);
  EXPECT_EQ(EngTestLiveAllocations(0), live);
}

TEST_F(Heap, DriverMemoryHeadersAndTheFreeByMarker) {
  auto* p = static_cast<BYTE*>(pCmmqsAllocMem(nullptr, device, 0, 0, 40, 24));
  ASSERT_NE(p, nullptr);
  ULONG header[4];
  std::memcpy(header, p - 16, 16);
  // The header holds the heap and block pointers as 32-bit words, ahead of two marker words. The
  // free is given no device and has to find its heap through them.
  auto* heap = reinterpret_cast<CmmqsHeap*>(static_cast<uintptr_t>(header[0]));
  auto* block = reinterpret_cast<CmmqsHeapBlock*>(static_cast<uintptr_t>(header[1]));
  EXPECT_EQ(heap->pool, &manager->pageable);
  EXPECT_EQ(header[2], 0x31A879FDu);
  EXPECT_EQ(header[3], 0xAB6F2C5Eu);
  // The usage word depends on the type passed last to the allocation: 24 gives 0xA0A3 here, and
  // the cases below cover 25 and 7.
  EXPECT_EQ(block->usage, 0xA3u | 0xA000u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], 0);
  ULONGLONG used = heap->usedList.total, size = block->size;
  EXPECT_EQ(size, 64u);  // 40 bytes and the header, rounded
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, p, 0), 1u);
  EXPECT_EQ(heap->usedList.total, used - size);

  struct Usage {
    ULONG type, word;
  };
  for (Usage u : {Usage{25, 0x20A3}, Usage{7, 0x6092}}) {
    void* q = pCmmqsAllocMem(nullptr, device, 0, 0, 8, u.type);
    ASSERT_NE(q, nullptr);
    // Three words before the pointer is header word 1, the block pointer read above.
    EXPECT_EQ(reinterpret_cast<CmmqsHeapBlock*>(static_cast<uintptr_t>(static_cast<ULONG*>(q)[-3]))->usage, u.word);
    EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, q, 0), 1u);
  }

  // Without a device the memory comes from the plain allocator. Its marker is also the last word
  // before the pointer, so the one free call can tell the two kinds apart.
  void* plain = pCmmqsAllocMem(nullptr, nullptr, 0, 0, 8, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(static_cast<ULONG*>(plain)[-1], 0xABCD1234u);
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, plain, 0), 1u);
  // Freeing null counts as success here, unlike bCmmqsPlainFreeMem, which answers false.
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, nullptr, 0), 1u);
  // Words 0 to 3 act as the header of a pointer to word 4. The marker matches neither kind, so the
  // call must refuse and not try to free stack memory.
  ULONG other[5] = {0, 0, 0, 0x12345678, 0};
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, &other[4], 0), 0u);
  // A size whose header would wrap 32 bits gives null.
  EXPECT_EQ(pCmmqsHeapAllocMem(manager, 7, 0xFFFFFFF8u), nullptr);
}

}  // namespace
