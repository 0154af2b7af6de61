// The pool kinds: sizes from the adapter memory description and the settings, backing memory
// from the miniport, idle-heap rules and the reserved part of the Frame Buffer.
#include "device_fixture.h"

namespace {

// Describes memory to the simulated miniport, creates the device, and then checks what the pools
// made of it. The description and settings must be in place before Create, because the pools take
// their sizes and addresses from them there. Tests then grow pools, allocate and release heaps,
// and compare two views: the pool's own totals and lists, and the requests the miniport recorded.
// Where a test needs several configurations it tears the device down and destroys it before
// creating the next.
class PoolKinds : public DeviceFixture {
 protected:
  void Aperture(ULONG id, ULONGLONG size, ULONGLONG gpu) {
    sim::AdapterMemory& m = miniport.Memory();
    // Size and limit are set together, so the pool's total equals the size asked for; a test that
    // needs them apart raises the limit afterwards.
    if (id == CMMQS_POOL_GART_USWC) m.gartUswcSize = m.gartUswcLimit = size;
    if (id == CMMQS_POOL_GART_CACHEABLE) m.gartCacheableSize = size;
    if (id == CMMQS_POOL_PCI_GART) m.pciGartSize = static_cast<ULONG>(size);
    if (id == CMMQS_POOL_SHARED_GART_USWC) m.sharedGartUswcSize = static_cast<ULONG>(size);
    m.rows[id].gpuAddress = gpu;
  }
  ULONG Heaps(const CmmqsPool& pool) const { return pool.heapCount; }
};

// Each setting acts on the other aperture: 0x80000 given for USWC turns up in the cacheable
// multiple, while USWC keeps 0x40000. A value of 0x30000 is raised to 0x40000, but 0x20000, which
// divides 0x40000 evenly, is kept.
TEST_F(PoolKinds, ApertureMultiplesGoCrosswiseAndRoundToTheGranule) {
  struct Case {
    const char* setting;
    ULONG value;
    ULONGLONG uswcMultiple, cacheableMultiple;
  };
  for (Case c : {Case{"MultipleSizeGARTCacheable", 0x30000, 0x40000, 0x40000},
                 Case{"MultipleSizeGARTUSWC", 0x80000, 0x40000, 0x80000},
                 Case{"MultipleSizeGARTCacheable", 0x20000, 0x20000, 0x40000}}) {
    // Cleared in each round, or the setting from the round before would still apply.
    board.registry.clear();
    // The number is written in decimal, so 0x30000 is stored as "196608"; the AGP test below uses
    // the hexadecimal form.
    board.registry[c.setting] = std::to_string(c.value);
    Aperture(CMMQS_POOL_GART_USWC, 0x1000000, 0x40000000);
    Aperture(CMMQS_POOL_GART_CACHEABLE, 0x1000000, 0x50000000);
    Create();
    EXPECT_EQ(manager->gartUswc.multiple, c.uswcMultiple) << c.setting << " " << c.value;
    EXPECT_EQ(manager->gartCacheable.multiple, c.cacheableMultiple) << c.setting << " " << c.value;
    EXPECT_EQ(manager->gartUswc.splitByEngine, 1);
    EXPECT_EQ(manager->gartCacheable.splitByEngine, 0);
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
  }
}

TEST_F(PoolKinds, AnApertureOfSizeZeroHasNoHeapAndNeverGrows) {
  Aperture(CMMQS_POOL_GART_USWC, 0, 0x40000000);
  Create();
  // With all availability bits set, the refusals below come from the size of zero and not from a
  // pool being switched off.
  vCmmqsSetPoolAvailability(manager, ~0u);
  EXPECT_EQ(manager->gartUswc.apertureHeap, nullptr);
  EXPECT_EQ(manager->gartUswc.multiple, 0u);
  EXPECT_EQ(pCmmqsPoolGrow(&manager->gartUswc, 4096, false, nullptr), nullptr);
  CmmqsMemHandle h{};
  pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_GART_USWC, 4096, {32, 0}, nullptr, &h, false);
  EXPECT_EQ(h.block, nullptr);
  // Both growth and allocation gave up before asking the miniport for pages.
  EXPECT_TRUE(miniport.SentWith(CMMQS_MPFN_APERTURE_MEMORY).empty());
  // The shared apertures have no growth settings at all.
  EXPECT_EQ(manager->sharedGartUswc.multiple, 0u);
  EXPECT_EQ(manager->sharedGartCacheable.initial, 0u);
}

TEST_F(PoolKinds, ApertureSizesAreTheLimitMinusWhatIsUsed) {
  Aperture(CMMQS_POOL_GART_USWC, 0x2000000, 0x40000000);
  // Raised above the size of 0x2000000, to show that the total follows the limit.
  miniport.Memory().gartUswcLimit = 0x3000000;
  Create();
  CmmqsAperturePool& pool = manager->gartUswc;
  EXPECT_EQ(pool.TotalSize(), 0x3000000u);
  EXPECT_EQ(pool.FreeSize(), 0x3000000u);
  CmmqsMemHandle h{};
  pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_GART_USWC, 0x100000, {32, 0}, nullptr, &h, false);
  ASSERT_NE(h.block, nullptr);
  // The free size falls by the block placed: 0x3000000 - 0x100000 = 0x2F00000.
  EXPECT_EQ(pool.FreeSize(), 0x2F00000u);
  // Two levels of heap: the aperture heap hands out address ranges and has its own attribute,
  // while the heap made on such a range carries the pool's id.
  EXPECT_EQ(pool.apertureHeap->attribute, CMMQS_HEAP_ATTRIBUTE_APERTURE);
  EXPECT_EQ(h.heap->attribute, CMMQS_POOL_GART_USWC);
  EXPECT_EQ(h.heap->gpuAddress, 0x40000000u);
}

TEST_F(PoolKinds, AFailedPageRequestLeavesTheApertureAsItWas) {
  Aperture(CMMQS_POOL_GART_USWC, 0x4000000, 0x40000000);
  Create();
  miniport.FailCall(CMMQS_MPFN_APERTURE_MEMORY);
  EXPECT_EQ(manager->gartUswc.CreateHeap(0x1000000, nullptr, nullptr), nullptr);
  // CreateHeap takes an address range before it asks for pages. When the pages are refused the
  // range must go back, or the aperture would shrink with each failure.
  EXPECT_EQ(manager->gartUswc.apertureHeap->freeList.total, 0x4000000u);
  EXPECT_EQ(Heaps(manager->gartUswc), 0u);
  // The miniport reports how much it could have given: growth retries with that, rounded down.
  miniport.SetPageLimit(0xA50000);
  CmmqsHeap* heap = pCmmqsPoolGrow(&manager->gartUswc, 0x100000, false, nullptr);
  ASSERT_NE(heap, nullptr);
  // 0xA50000 rounded down to the multiple 0x40000 is 41 * 0x40000 = 0xA40000, still ample for the
  // 0x100000 asked for.
  EXPECT_EQ(heap->size, 0xA40000u);
}

TEST_F(PoolKinds, IdleHeapsGoByRuleAOrRuleB) {
  Aperture(CMMQS_POOL_GART_USWC, 0x8000000, 0x40000000);
  Aperture(CMMQS_POOL_SHARED_GART_USWC, 0x800000, 0x60000000);
  Create();
  CmmqsAperturePool& pool = manager->gartUswc;
  CmmqsHeap* h[3];
  // The loop variable is a reference to the pointer, so each new heap is stored in the array.
  for (auto*& heap : h) heap = pCmmqsPoolGrow(&pool, 0x100000, false, nullptr);
  ASSERT_TRUE(h[0] && h[1] && h[2]);
  // A block in the middle heap makes it busy, which also protects the idle heap after it.
  CmmqsHeapBlock* busy = pCmmqsHeapTakeUnaligned(h[1], 64, false);
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(pool.ReleaseIdleHeaps(false));  // the last heap survives: the one before it is in use
  EXPECT_EQ(Heaps(pool), 3u);
  // Passing true sets aside the condition on the heap before, so the idle last heap goes while the
  // busy one stays.
  EXPECT_TRUE(pool.ReleaseIdleHeaps(true));
  EXPECT_EQ(Heaps(pool), 2u);
  CmmqsMemHandle handle{h[1], busy};
  vCmmqsHeapFreeBlock(&handle);
  // With its block freed, the mapping count is all that holds this heap; it stops the idle sweep
  // and a direct DestroyHeap alike.
  h[1]->mappingCount = 1;
  EXPECT_FALSE(pool.ReleaseIdleHeaps(false));  // mapped
  EXPECT_FALSE(pool.DestroyHeap(h[1]));
  h[1]->mappingCount = 0;
  EXPECT_TRUE(pool.ReleaseIdleHeaps(false));
  EXPECT_EQ(Heaps(pool), 1u);  // never the first heap
  EXPECT_EQ(pool.firstHeap, h[0]);
  // The ranges of both released heaps are back in the aperture, leaving just the first heap's
  // range taken.
  EXPECT_EQ(pool.apertureHeap->freeList.total, 0x8000000u - h[0]->size);

  CmmqsAperturePool& shared = manager->sharedGartUswc;
  ASSERT_NE(shared.CreateHeap(0x100000, nullptr, nullptr), nullptr);
  EXPECT_TRUE(shared.ReleaseIdleHeaps(false));  // rule B: the first heap too
  EXPECT_EQ(Heaps(shared), 0u);
}

TEST_F(PoolKinds, AgpHeapsComeFromTheMiniportsBackingEntries) {
  miniport.Memory().agpSize = 0x4000000;
  miniport.Memory().rows[CMMQS_POOL_AGP].secondAddress = 0x1000;
  miniport.Memory().rows[CMMQS_POOL_AGP].gpuAddress = 0x70000000;
  board.registry["MultipleSizeAGP"] = "0x30000";
  Create();
  CmmqsAgpPool& agp = manager->agp;
  EXPECT_EQ(agp.multiple, 0x40000u);  // 0x30000 divides neither the aperture nor the granule
  CmmqsHeap* heap = pCmmqsPoolGrow(&agp, 0x100000, false, nullptr);
  ASSERT_NE(heap, nullptr);
  // The first growth takes the pool's initial size, although 0x100000 was asked for.
  EXPECT_EQ(heap->size, agp.initial);
  // The heap's offset in the aperture is its second address less the base 0x1000, and the GPU
  // address is that offset from 0x70000000. A heap at 0x1000 would thus get 0x70000000.
  EXPECT_EQ(heap->gpuAddress, heap->secondAddress - 0x1000 + 0x70000000);
  EXPECT_EQ(agp.bytesInUse, heap->size);
  auto asked = miniport.SentWith(sim::EntryCode(40));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].words[5], agp.initial);
  // A second heap gives the release something to take, since the first is kept.
  ASSERT_NE(pCmmqsPoolGrow(&agp, 0x100000, false, nullptr), nullptr);
  EXPECT_TRUE(agp.ReleaseIdleHeaps(true));
  EXPECT_EQ(agp.heapCount, 1u);
  EXPECT_EQ(agp.bytesInUse, heap->size);
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(44)).size(), 1u);
  // No more than the aperture.
  EXPECT_EQ(agp.CreateBackedHeap(0x4000000), nullptr);
}

TEST_F(PoolKinds, FrameBufferReservedPartFollowsALowerInvisibleFrameBuffer) {
  sim::AdapterMemory& m = miniport.Memory();
  m.rows[CMMQS_POOL_FRAME_BUFFER].gpuAddress = 0x1000000;
  m.rows[CMMQS_POOL_FRAME_BUFFER].size = 0x4000000;
  // The invisible part covers 0x800000 up to 0x1000000, exactly where the visible one begins. A
  // reserved 0x1000000 counted from the lower start ends at 0x1800000, which is 0x800000 into the
  // visible part.
  m.rows[CMMQS_POOL_INVISIBLE_FRAME_BUFFER].gpuAddress = 0x800000;
  m.rows[CMMQS_POOL_INVISIBLE_FRAME_BUFFER].size = 0x800000;
  m.reservedSize = 0x1000000;
  struct Case {
    bool flag;
    ULONGLONG reserved;
  };
  for (Case c : {Case{false, 0}, Case{true, 0x800000}}) {
    // Bit 28 of this adapter word decides whether there is a reserved part; the memory description
    // is the same in both rounds.
    adapter[6] = c.flag ? 1u << 28 : 0;
    Create();
    CmmqsFrameBufferPool& fb = manager->frameBuffer;
    EXPECT_EQ(fb.reservedSize, c.reserved) << c.flag;
    EXPECT_EQ(fb.boundaryEnd, 0x1000000u + c.reserved);
    EXPECT_EQ(fb.TotalSize(), 0x4000000u - c.reserved);
    // The chip's ring and write-back block, placed at device creation, are in use.
    const ULONGLONG chipBytes = device->chip->ringBlock.block->size + device->chip->writeBackBlock.block->size;
    EXPECT_EQ(fb.FreeSize(), 0x4000000u - c.reserved - chipBytes);
    CmmqsMemHandle h{};
    pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_FRAME_BUFFER, 0x100000, {32, 0}, nullptr, &h, false);
    ASSERT_NE(h.block, nullptr);
    // The block lies in the reserved part when there is one: it is counted once, as used.
    EXPECT_EQ(fb.FreeSize(), 0x4000000u - (c.reserved ? c.reserved : 0x100000) - chipBytes);
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
  }
}

TEST_F(PoolKinds, SystemPoolsAllocateThroughTheirOwnServices) {
  Create();
  CmmqsHeap* np = manager->nonPageable.CreateHeap(100, nullptr, nullptr);
  ASSERT_NE(np, nullptr);
  EXPECT_EQ(np->size, 0x2000u);  // 8 KB steps
  EXPECT_EQ(np->gpuAddress, 0u);
  EXPECT_EQ(manager->nonPageable.TotalSize(), 0x2000u);
  CmmqsHeap* paged = manager->pageable.CreateHeap(100, nullptr, nullptr);
  ASSERT_NE(paged, nullptr);
  EXPECT_EQ(paged->size, 128u);
  EXPECT_EQ(paged->cpuAddress % 32, 0u);
  // Paged memory uses its CPU address as GPU address too, whereas the non-pageable heap above has
  // 0.
  EXPECT_EQ(paged->gpuAddress, paged->cpuAddress);
  for (CmmqsHeap* h = manager->pageable.firstHeap; h && h->nextHeap; h = h->nextHeap)
    EXPECT_LE(h->orderKey, h->nextHeap->orderKey);  // heaps in address order
  EXPECT_FALSE(miniport.SentWith(sim::EntryCode(32)).empty());
  EXPECT_EQ(manager->sharedPageable.CreateHeap(100, nullptr, nullptr), nullptr);
  EXPECT_TRUE(manager->nonPageable.DestroyHeap(np));
  EXPECT_EQ(manager->nonPageable.TotalSize(), 0u);
  // Allocation from a pool grows it by the size plus the phase.
  CmmqsMemHandle h{};
  // The pair is alignment and phase: the address must leave a remainder of 0x10 when divided by
  // 0x1000. Growing by size plus phase leaves room for that shift.
  ASSERT_NE(manager->nonPageable.Allocate(&h, {0x1000, 0x10}, 0x3000), nullptr);
  EXPECT_EQ((h.heap->cpuAddress + h.block->offset) % 0x1000, 0x10u);
  EXPECT_EQ(h.heap->size, 0x4000u);  // round up (0x3010, the 0x2000 delta)
}

TEST_F(PoolKinds, EngineCopiesComeFromSystemPagesOfTheirKind) {
  Create();
  for (ULONG id : {CMMQS_POOL_SYSTEM_USWC, CMMQS_POOL_SYSTEM_CACHEABLE}) {
    CmmqsMemHandle h{};
    BYTE* p = static_cast<BYTE*>(pCmmqsAllocEngineCopy(manager, id, 0x2345, {0x1000, 0}, &h));
    ASSERT_NE(p, nullptr) << id;
    // Bits 12 to 15 of the usage word hold the kind of use, which must be 6 for both pools.
    EXPECT_EQ((h.block->usage >> 12) & 0xF, 6u);
    EXPECT_EQ(h.heap->attribute, id);
    EXPECT_EQ(h.heap->size, 0x100000u);
    // The last of the 0x2345 bytes, so the write proves that the pages reach to the end of the
    // request.
    p[0x2344] = 1;  // the pages are real
    auto sent = miniport.SentWith(CMMQS_MPFN_APERTURE_MEMORY);
    ASSERT_FALSE(sent.empty());
    // The last request is looked at, because in the second round the list still holds the first
    // pool's.
    EXPECT_EQ(sent.back().words[4], id == CMMQS_POOL_SYSTEM_USWC ? 270u : 269u);
  }
  CmmqsMemHandle none{};
  // The pageable pool does not serve engine copies, so it is refused even for 64 bytes.
  EXPECT_EQ(pCmmqsAllocEngineCopy(manager, CMMQS_POOL_PAGEABLE, 64, {1, 0}, &none), nullptr);
}

}  // namespace
