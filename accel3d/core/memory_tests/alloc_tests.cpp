// Video-memory allocations against the display driver's memory manager and a fake command manager.
#include <memory>

#include "core/exports.h"
#include "d3d/d3d_context.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

using MM = sim::MemoryManagerAccel3d;

// Keeps the low 32 bits of a pointer, so that record fields can be compared with the 32-bit words
// of the manager's requests and replies.
ULONG ulAddr(PVOID p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }

// ---- the memory manager, kind by kind ----

TEST_F(MemoryTest, FlagsWordOfEachKindAsTheManagerReceivesIt) {
  // `expected` is word 1 of the allocate request. Request bit 0x1 adds 0x20 to the local word
  // (0x10820601 becomes 0x10820621) but 0x800000 to the non-local one. Bit 0x80 adds 0x04000000.
  // Bit 0x100 changes only the low digit: 0x607 becomes 0x60B for kind 2, and 0x608 becomes 0x60A
  // for kind 3.
  struct Case {
    ULONG kind, requestFlags, expected;
  } cases[] = {
      {1, 0, 0x10820601},          // local; the visible size covers half the memory
      {1, 0x1, 0x10820621},        // secondary connection
      {4, 0, 0x10800606},          // invisible local
      {2, 0, 0x10000607},          // non-local
      {2, 0x100, 0x1000060B},      // non-local, variant placement
      {6, 0, 0x10000604},          // system pool
      {3, 0, 0x10000608},          // cached non-local
      {3, 0x100, 0x1000060A},
      {2, 0x80, 0x14000607},       // request bit 7
      {2, 0x1, 0x10800607},        // the secondary connection adds 0x800000
  };
  for (const Case& c : cases) {
    // Dropping the earlier requests lets the one-element comparison below prove that this kind
    // took exactly one allocate request, with no retry.
    mm().requests.clear();
    AllocRequest r = Request({c.kind}, 0x10000, c.requestFlags);
    AllocRecord rec;
    vAllocCreate(&rec, device.get(), &r);
    ASSERT_NE(rec.pvDriver, nullptr) << c.kind;
    ASSERT_EQ(mm().RequestsOf(MM_ALLOCATE, 1), std::vector<ULONG>{c.expected}) << c.kind << " " << c.requestFlags;
    // Bit 0 of the request flags picks the connection, so the request must carry the handle of
    // that same connection.
    EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE, 2)[0], ulMemMgrConnection(device.get(), c.requestFlags & 1));
    EXPECT_EQ(rec.ulPlacement, c.kind);
    bAllocFree(&rec, device.get(), nullptr);
  }
  EXPECT_TRUE(mm().allocations.empty());
  // A visible size under half the local memory asks for 0x10000 in place of 0x20000.
  device->ChipInfo.aulChipInfo[5] = 64u << 20;
  mm().requests.clear();
  AllocRequest r = Request({1});
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE, 1), std::vector<ULONG>{0x10810601});
  bAllocFree(&rec, device.get(), nullptr);
}

TEST_F(MemoryTest, RecordTakesTheReplyFieldsAndTheTag) {
  AllocRequest r = Request({2}, 0x3000);
  // 0x800 differs from the 0x1000 alignment that `Request` fills in, so the check on `ulAlignment`
  // can tell which of the two was used.
  r.ulExtra = 0x800;
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  ASSERT_EQ(mm().allocations.size(), 1u);
  const auto& [handle, a] = *mm().allocations.begin();
  EXPECT_EQ(ulAddr(rec.hMem), handle);
  EXPECT_EQ(ulAddr(rec.pvDriver), a.driver);
  EXPECT_EQ(ulAddr(rec.pvProcess), a.process);
  EXPECT_EQ(rec.ullGpuAddr, a.gpu);
  // The second address lies 4 GiB above the first. A read that mixed up the two fields, or kept
  // only 32 bits, would fail here.
  EXPECT_EQ(rec.ullGpuAddr2, a.gpu + 0x100000000ull);
  EXPECT_EQ(rec.ulSize, 0x3000u);
  EXPECT_EQ(rec.ulAlignment, 0x800u);  // the extra word wins over the alignment
  EXPECT_EQ(rec.ulExtra, 0u);
  // The tag joins a fixed high half with the low 16 bits of the GPU address: an address ending in
  // 0x3000 would give 0x4D563000.
  EXPECT_EQ(rec.ulTag, 0x4D560000u | (a.gpu & 0xFFFF));
  EXPECT_EQ(rec.ulOwnerPid, kPid);
  bAllocFree(&rec, device.get(), nullptr);
}

TEST_F(MemoryTest, WideFormReadsTheSurfaceDescription) {
  // Mode 1 makes the allocator send the wide request, whose size and alignment sit at other
  // offsets. The record must still come out with the same fields as from the narrow form.
  device->ulTiledLayoutMode = 1;
  AllocRequest r = Request({1}, 0x2000);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  ASSERT_EQ(mm().RequestsOf(MM_ALLOCATE_WIDE, 0), std::vector<ULONG>{40});
  EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE_WIDE, 4)[0], 0x2000u);  // size at +16 in this form
  EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE_WIDE, 6)[0], 0x1000u);  // alignment at +24
  const auto& a = mm().allocations.begin()->second;
  EXPECT_EQ(ulAddr(rec.pvDriver), a.driver);
  EXPECT_EQ(ulAddr(rec.pvProcess), a.process);
  EXPECT_EQ(rec.ullGpuAddr, a.gpu);
  EXPECT_EQ(rec.ullGpuAddr2, a.gpu + 0x100000000ull);
  bAllocFree(&rec, device.get(), nullptr);
}

TEST_F(MemoryTest, NonLocalWithoutProcessAddressIsFreedAndTheNextKindTried) {
  mm().omitProcessAddress = true;
  // The kinds are tried in list order: non-local first, then local. The refusal of the first
  // answer must therefore lead to a second request.
  AllocRequest r = Request({2, 1});
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  ASSERT_EQ(mm().RequestsOf(MM_ALLOCATE, 1).size(), 2u);
  // The first answer was handed back: {48, 4, connection, hMem}.
  ASSERT_EQ(mm().RequestsOf(MM_FREE, 0).size(), 1u);
  const std::vector<ULONG> freed = FirstRequest(MM_FREE);
  EXPECT_EQ(freed[0], 48u);
  EXPECT_EQ(freed[1], 4u);
  EXPECT_EQ(freed[2], ulMemMgrConnection(device.get(), 0));
  EXPECT_EQ(freed[3], 0x1000u);  // the first handle the manager gave
  // Local memory is accepted without one.
  EXPECT_EQ(rec.ulPlacement, 1u);
  EXPECT_EQ(rec.pvProcess, nullptr);
  // Only the local allocation is left; a rejected non-local one that was not handed back would
  // make this 2.
  EXPECT_EQ(mm().allocations.size(), 1u);
  bAllocFree(&rec, device.get(), nullptr);
}

TEST_F(MemoryTest, BadRequestsAndRefusalsAllocateNothing) {
  AllocRecord rec;
  AllocRequest none = Request({});
  vAllocCreate(&rec, device.get(), &none);
  EXPECT_EQ(rec.pvDriver, nullptr);
  // Eight kinds are supplied and the count is then raised by hand to nine, so the request claims
  // one more kind than it was given.
  AllocRequest nine = Request({1, 1, 1, 1, 1, 1, 1, 1});
  nine.ulKindCount = 9;
  vAllocCreate(&rec, device.get(), &nine);
  EXPECT_EQ(rec.pvDriver, nullptr);
  // Both bad counts are turned down before the manager is asked, which also lets the count of 2
  // below stand for the next request alone.
  EXPECT_TRUE(mm().RequestsOf(MM_ALLOCATE, 0).empty());
  // 104 is not retried: one request per kind.
  mm().forcedAnswer[MM_ALLOCATE] = MM_SIZE_REFUSED;
  AllocRequest two = Request({1, 4});
  vAllocCreate(&rec, device.get(), &two);
  EXPECT_EQ(rec.pvDriver, nullptr);
  EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE, 0).size(), 2u);
}

TEST_F(MemoryTest, ShortReplyIsAFailureAndWhatItNamedIsFreed) {
  mm().replySizeWord = 100;  // under the 144 bytes read
  AllocRequest r = Request({1});
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  EXPECT_EQ(rec.pvDriver, nullptr);
  // The caller gets a record with no driver address and so has nothing to free; the allocator
  // itself has to hand back what the short reply named.
  EXPECT_TRUE(mm().allocations.empty());
}

TEST_F(MemoryTest, ConnectionReplyWithoutItsHandleFailsTheOpen) {
  // The fixture's connections are closed first, so that the open below has to ask for new ones and
  // meets the shortened reply.
  vMemMgrClose(device.get());
  mm().replySizeWord = 8;
  EXPECT_FALSE(bMemMgrOpen(device.get()));
  EXPECT_EQ(ulMemMgrConnection(device.get(), 0), 0u);
}

TEST_F(MemoryTest, TiledLayoutModeNeedsBothConnectionsAndTheInformationFlag) {
  vMemMgrClose(device.get());
  mm().connFlags = MM_CONN_TILED;
  // The connections report the tiled flag in both rounds and only the information flag changes, so
  // that flag alone decides between mode 0 and mode 1. The open itself succeeds either way.
  device->Ks.Info.ulFlags = 0;
  ASSERT_TRUE(bMemMgrOpen(device.get()));
  EXPECT_EQ(device->ulTiledLayoutMode, 0u);
  vMemMgrClose(device.get());
  device->Ks.Info.ulFlags = KS_INFO_LONG_REQUEST;
  ASSERT_TRUE(bMemMgrOpen(device.get()));
  EXPECT_EQ(device->ulTiledLayoutMode, 1u);
  EXPECT_EQ(mm().closes, 4u);  // both connections, twice
}

// ---- freeing: cache, deferral, fences ----

TEST_F(MemoryTest, ReuseModeZeroReleasesAtOnceModeOneCachesUpToTheLimit) {
  AllocRequest r = Request({1}, 0x1000);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  bAllocFree(&rec, device.get(), nullptr);
  EXPECT_TRUE(mm().allocations.empty());

  setting(SET_AllocReuseMode) = 1;
  // The loop below depends on this default: 257 records are exactly one more than the cache takes.
  ASSERT_EQ(setting(SET_AllocMaxCached), 256u);
  std::vector<AllocRecord> recs(257);
  // The whole set is allocated before any record is freed. Freeing in the same loop would let the
  // next request take the cached record, and the cache would never fill.
  for (AllocRecord& a : recs) vAllocCreate(&a, device.get(), &r);
  for (AllocRecord& a : recs) bAllocFree(&a, device.get(), nullptr);
  EXPECT_EQ(device->Alloc.Cache.ulCount, 256u);
  EXPECT_EQ(mm().allocations.size(), 256u);  // the 257th was released, not lost
  // A request of the same shape is served from the cache.
  const size_t asked = mm().RequestsOf(MM_ALLOCATE, 0).size();
  vAllocCreate(&rec, device.get(), &r);
  EXPECT_NE(rec.pvDriver, nullptr);
  // The flag marks a record served from the cache; the unchanged request count below confirms that
  // the manager was not asked.
  EXPECT_NE(rec.ulFlags & ALLOC_FROM_CACHE, 0u);
  EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE, 0).size(), asked);
  bAllocFree(&rec, device.get(), nullptr);
  vAllocCacheFlush(device.get());
  EXPECT_TRUE(mm().allocations.empty());
}

TEST_F(MemoryTest, CachedRecordWaitsForItsFenceAndKeepsItsMappingToItsProcess) {
  setting(SET_AllocReuseMode) = 1;
  // With automatic running off, the fence written below stays unreached until `Run`, which keeps
  // the freed record busy for as long as the test needs.
  processor.SetAutoRun(false);
  vCmdBufInit(device.get());
  // Non-local memory has to come with a process address, as local memory need not, so a cached
  // record of this kind is tied to the process it was mapped for.
  AllocRequest r = Request({2}, 0x1000);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  // Freed with the stamp of work the GPU has not done yet.
  const ULONG fence = WriteOneDword();
  ASSERT_NE(fence, 0u);
  bAllocFreeFenced(device.get(), fence, &rec);
  vAllocCreate(&rec, device.get(), &r);
  EXPECT_EQ(rec.ulFlags & ALLOC_FROM_CACHE, 0u);  // a fresh allocation, not the busy one
  // One allocation is the busy record waiting in the cache, the other is the fresh one made
  // because the first could not be reused.
  EXPECT_EQ(mm().allocations.size(), 2u);
  bAllocFree(&rec, device.get(), nullptr);
  // The GPU work is now done, so the fence no longer keeps a record back and only the process id
  // can decide the next lookups.
  processor.Run();
  // Another process gets no record whose mapping belongs to the first.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x999));
  AllocRecord other;
  vAllocCreate(&other, device.get(), &r);
  EXPECT_EQ(other.ulFlags & ALLOC_FROM_CACHE, 0u);
  EXPECT_EQ(other.ulOwnerPid, 0x999u);
  bAllocFree(&other, device.get(), nullptr);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(kPid));
  // Back under the first process id, the same request that missed for process 0x999 is served from
  // the cache.
  vAllocCreate(&rec, device.get(), &r);
  EXPECT_NE(rec.ulFlags & ALLOC_FROM_CACHE, 0u);
  bAllocFree(&rec, device.get(), nullptr);
  vAllocCacheFlush(device.get());
  vCmdBufTeardown(device.get());
  EXPECT_TRUE(mm().allocations.empty());
}

TEST_F(MemoryTest, RecordOfAnotherClientIsReleasedWhenThatProcessEnds) {
  AllocRequest r = Request({1}, 0x1000);
  AllocRecord rec;
  // The process id is switched before the allocation because the record takes its owner from the
  // process current at that moment.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x111));
  vAllocCreate(&rec, device.get(), &r);
  vProcessListAdd(device.get(), 0x111);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(kPid));
  EXPECT_TRUE(bProcessIsClient(device.get(), 0x111));
  EXPECT_FALSE(bProcessIsClient(device.get(), kPid));  // never the caller itself
  // The owner is another process still on the client list, so the free succeeds only in queueing
  // the record: the manager keeps the allocation until that process is reported gone.
  bAllocFree(&rec, device.get(), nullptr);
  EXPECT_EQ(mm().allocations.size(), 1u);
  // The end of an unrelated process must leave the queued record alone, since the release goes by
  // owner id.
  vAllocFreeProcessDeferred(device.get(), 0x222);
  EXPECT_EQ(mm().allocations.size(), 1u);
  vProcessListRemove(device.get(), 0x111);
  vAllocFreeProcessDeferred(device.get(), 0x111);
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_EQ(device->Alloc.Deferred.ulCount, 0u);
}

TEST_F(MemoryTest, FencedFreeCarriesTheStampToTheManager) {
  vCmdBufInit(device.get());
  AllocRequest r = Request({1}, 0x1000);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  const ULONG fence = WriteOneDword();
  ASSERT_NE(fence, 0u);
  bAllocFreeFenced(device.get(), fence, &rec);
  // The free names a fence, so the buffer that writes it has to be submitted first; otherwise the
  // manager would wait for a stamp still sitting in an unsent buffer.
  EXPECT_EQ(processor.Consumed().size(), 1u);  // the buffer holding the fence went first
  const auto& freed = mm().requests.back().words;
  // Word 1 is 1 for a free with a fence, where the unfenced free of a rejected allocation carries
  // 4. Word 4 then holds the low 32 bits of the fence's GPU address.
  EXPECT_EQ(freed[1], 1u);
  EXPECT_EQ(freed[4], static_cast<ULONG>(llFenceGpu(fence, device.get())));
  EXPECT_EQ(rec.pvDriver, nullptr);
  vCmdBufTeardown(device.get());
}

// Mode 2 caches two applications' shapes, the application being the current context's.
TEST_F(MemoryTest, ReuseModeTwoCachesTheShapesOfTheCurrentContextsApplication) {
  setting(SET_AllocReuseMode) = 2;
  auto ctx = std::make_unique<D3dContext>();
  device->D3d.pCurrentContext = ctx.get();
  device->Alloc.ulDetectedAppId = 0;  // named by its profile, not detected
  // Size and alignment count as a pair for application 218: 0x15800 goes with 0x4000 and 0x2B000
  // with 0x8000, while 0x15800 with 0x8000 is refused. Flag 0x20 is needed and 0x28 spoils it.
  // Application 331 needs both bits of 0x40040 and a size up to 16384, so 16388 is just over the
  // limit.
  struct Case {
    ULONG app, flags, size, alignment;
    bool cached;
  } cases[] = {
      {218, 0x20, 0x15800, 0x4000, true},
      {218, 0x20, 0x2B000, 0x8000, true},
      {218, 0x28, 0x15800, 0x4000, false},  // flag 3 as well
      {218, 0x20, 0x15800, 0x8000, false},
      {218, 0x40, 0x15800, 0x4000, false},
      {331, 0x40040, 4096, 0x1000, true},
      {331, 0x40040, 16384, 0x1000, true},
      {331, 0x40040, 16388, 0x1000, false},
      {331, 0x40, 4096, 0x1000, false},
      {100, 0x20, 0x15800, 0x4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.app << " flags " << c.flags << " size " << c.size);
    ctx->ulAppId = c.app;
    AllocRequest r = Request({1}, c.size, c.flags);
    r.ulAlignment = c.alignment;
    AllocRecord rec;
    vAllocCreate(&rec, device.get(), &r);
    ASSERT_NE(rec.pvDriver, nullptr);
    bAllocFree(&rec, device.get(), nullptr);
    EXPECT_EQ(device->Alloc.Cache.ulCount, c.cached ? 1u : 0u);
    EXPECT_EQ(mm().allocations.size(), c.cached ? 1u : 0u);
    if (!c.cached) continue;
    // A record that came from the cache goes back to it, whatever the application is by then.
    vAllocCreate(&rec, device.get(), &r);
    ASSERT_NE(rec.ulFlags & ALLOC_FROM_CACHE, 0u);
    // Application 0 has no cached shapes, so only the record's own `ALLOC_FROM_CACHE` flag can
    // send it back to the cache.
    ctx->ulAppId = 0;
    bAllocFree(&rec, device.get(), nullptr);
    EXPECT_EQ(device->Alloc.Cache.ulCount, 1u);
    // Emptying the cache here lets the next case start from a count of 0, which its own check
    // relies on.
    vAllocCacheFlush(device.get());
    EXPECT_TRUE(mm().allocations.empty());
  }
  // The device holds a raw pointer to a context that `ctx` destroys at the end of the test, so it
  // is cleared before the fixture is torn down.
  device->D3d.pCurrentContext = nullptr;
}

TEST_F(MemoryTest, CacheTrimReleasesRecordsOlderThanTheFrameAge) {
  setting(SET_AllocReuseMode) = 1;
  setting(SET_AllocMaxFrameAge) = 4;
  AllocRequest r = Request({1}, 0x1000);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  // The frames are the current context's, as the front end counts them at each frame's end.
  auto ctx = std::make_unique<D3dContext>();
  // The context becomes current before the free, so the age of the cached record is measured on
  // the same frame counter that the trims read.
  device->D3d.pCurrentContext = ctx.get();
  bAllocFree(&rec, device.get(), nullptr);
  // The limit of 4 is inclusive: at frame word 4 the record stays, and at 5 it is older than the
  // limit and is released.
  ctx->Timing.ulWord = 4;
  vAllocCacheTrim(device.get());
  EXPECT_EQ(device->Alloc.Cache.ulCount, 1u);
  ctx->Timing.ulWord = 5;
  vAllocCacheTrim(device.get());
  EXPECT_EQ(device->Alloc.Cache.ulCount, 0u);
  EXPECT_TRUE(mm().allocations.empty());
  device->D3d.pCurrentContext = nullptr;
}

TEST_F(MemoryTest, FailedAllocationEmptiesTheCache) {
  setting(SET_AllocReuseMode) = 1;
  AllocRequest small = Request({1}, 0x1000);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &small);
  bAllocFree(&rec, device.get(), nullptr);
  // The cached record is local while the failing request is non-local, so the cache is emptied
  // even though the refused heap is a different one.
  mm().refuseHeap[MM::kNonLocal] = true;
  AllocRequest other = Request({2}, 0x2000);
  vAllocCreate(&rec, device.get(), &other);
  EXPECT_EQ(rec.pvDriver, nullptr);
  EXPECT_EQ(device->Alloc.Cache.ulCount, 0u);
  EXPECT_TRUE(mm().allocations.empty());
}

// ---- budget ----

TEST_F(MemoryTest, BudgetAcceptsNinetyFivePercentAndOneByteMoreOnlyWithTwoContexts) {
  device->ullLocalMemSize = 100u << 20;  // 0.95 of it is 99,614,720 bytes exactly
  device->Ks.Settings.ulOrrinTrackMem = 1;
  device->D3d.ulContextCount = 1;
  EXPECT_TRUE(bVidMemBudgetCharge(device.get(), 99'614'720));
  // The charge is given back so that the next one starts from 0 and fails by its single extra
  // byte, not because of what was already used.
  vVidMemBudgetRelease(device.get(), 99'614'720);
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
  EXPECT_FALSE(bVidMemBudgetCharge(device.get(), 99'614'721));
  // A refused charge must leave the total as it was, because the caller has nothing to release
  // afterwards.
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
  device->D3d.ulContextCount = 2;
  EXPECT_TRUE(bVidMemBudgetCharge(device.get(), 99'614'721));
  // Subtracting the largest 64-bit value from 99,614,721 would wrap around; the release clamps the
  // total at 0 instead.
  vVidMemBudgetRelease(device.get(), ~0ull);  // stops at 0
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
  // With tracking off, even the largest amount is accepted and nothing is added to the total.
  device->Ks.Settings.ulOrrinTrackMem = 0;
  device->D3d.ulContextCount = 1;
  EXPECT_TRUE(bVidMemBudgetCharge(device.get(), ~0ull));
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
}

// ---- heap summaries ----

TEST_F(MemoryTest, HeapSummaryFromHeapInformationAndMemoryConfiguration) {
  mm().heapBytes[MM::kLocal] = 200u << 20;
  mm().heapBytes[MM::kNonLocal] = 300u << 20;
  mm().heapBytes[MM::kInvisible] = 50u << 20;
  AllocRequest r = Request({1}, 1u << 20);
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  // The two modes read the heap figures from different sources, and the same numbers are expected
  // from both. The 1 MiB allocation above accounts for 200 MiB total against 199 MiB free.
  for (ULONG tiled : {0u, 1u}) {
    device->ulTiledLayoutMode = tiled;
    AllocHeapSummary s{};
    // A marker for the one field the summary must leave untouched; the check below expects it
    // unchanged.
    s.ulKept = 0x5A;
    vAllocHeapSummary(device.get(), &s, 1);
    EXPECT_EQ(s.ullTotal, 200ull << 20) << tiled;
    EXPECT_EQ(s.ullFree, 199ull << 20) << tiled;
    EXPECT_EQ(s.ullAddress, 0x00100000u) << tiled;
    EXPECT_EQ(s.ulKept, 0x5Au);
    vAllocHeapSummary(device.get(), &s, 2);
    EXPECT_EQ(s.ullTotal, 300ull << 20) << tiled;
    vAllocHeapSummary(device.get(), &s, 4);
    EXPECT_EQ(s.ullTotal, 50ull << 20) << tiled;
    // Kind 3 has no heap of its own here. The structure still holds the 50 MiB of the call before,
    // so reading 0 shows that the field was written.
    vAllocHeapSummary(device.get(), &s, 3);
    EXPECT_EQ(s.ullTotal, 0u);
  }
  // The record was allocated before the loop changed the mode, so the mode is put back before the
  // record is freed.
  device->ulTiledLayoutMode = 0;
  bAllocFree(&rec, device.get(), nullptr);
}

TEST_F(MemoryTest, HeapSummaryFromTheCommandManagerClampsAnUnderflow) {
  UseManager();
  // The total is word 1 less word 2, here 1000 - 400 = 600, and the free amount is word 3, 100.
  mgr.heapWords[1] = 1000, mgr.heapWords[2] = 400, mgr.heapWords[3] = 100;
  AllocHeapSummary s{};
  vAllocHeapSummary(device.get(), &s, 2);
  EXPECT_EQ(mgr.lastRequest[11][2], 3u);  // kind 2 is heap code 3
  EXPECT_EQ(s.ullTotal, 600u);
  EXPECT_EQ(s.ullFree, 100u);
  // 1000 - 2000 would wrap to a huge unsigned total; the summary reports 0 instead.
  mgr.heapWords[2] = 2000;
  vAllocHeapSummary(device.get(), &s, 1);
  EXPECT_EQ(s.ullTotal, 0u);
}

// ---- the command manager ----

TEST_F(MemoryTest, ManagerRequestCarriesCodesAndPlacementBits) {
  UseManager();
  // Code n sets placement bit n - 1. Kinds 2 and 3 become codes 3 and 4, stored low byte first as
  // 0x0403, and give bits 0x4 and 0x8, together 0xC. With flag 0x100 the same kinds become codes 8
  // and 7, giving 0xC0 plus the top bit. Kinds 4 and 7 become codes 2 and 6, giving 0x22, to which
  // flag 0x1 adds 0x40000000.
  struct Case {
    std::initializer_list<ULONG> kinds;
    ULONG flags, gpus;
    ULONG bits;          // placement bits sent
    ULONG codes;         // the code bytes, low first
    ULONG recordFlags;   // facts kept in the record
  } cases[] = {
      {{1}, 0, 1, 0x1, 0x01, 0x80004000},
      {{2, 3}, 0, 1, 0xC, 0x0403, 0x80008000},
      {{2, 3}, 0x100, 1, 0x800000C0, 0x0708, 0x80000100},
      {{4, 7}, 0x1, 1, 0x40000022, 0x0602, 0x80010001},
      {{1}, 0, 2, 0x08000001, 0x01, 0x80004000},          // two GPUs: bit 27
      {{1}, 0x4, 2, 0x10000001, 0x01, 0x80024004},        // flags in 0x22001C: bit 28, counted local
      {{1}, 0x180, 2, 0x90000001, 0x01, 0x80024180},      // bits 7 and 8: bit 28
  };
  for (const Case& c : cases) {
    device->ulGpuCount = c.gpus;
    AllocRequest r{};
    for (ULONG k : c.kinds) r.aulKind[r.ulKindCount++] = k;
    r.ulSize = 0x4000;
    r.ulAlignment = 0x100;
    r.ulFlags = c.flags;
    AllocRecord rec;
    vAllocCreate(&rec, device.get(), &r);
    const std::vector<ULONG>& q = mgr.lastRequest[3];
    EXPECT_EQ(q[2], c.bits) << std::hex << c.codes;
    // The description the manager reads: the packed word at +24, the code bytes from +28.
    EXPECT_EQ(q[6] & 7, c.kinds.size());
    EXPECT_EQ(q[7], c.codes);
    EXPECT_EQ(q[3], 0x4000u);
    EXPECT_EQ(q[24], 0x4000u);
    EXPECT_EQ(rec.ulFlags, c.recordFlags) << std::hex << c.codes;
    // No mapping exists before the first lock, so `pvDriver` holds the manager's handle: a
    // non-zero value there is what marks the record as allocated.
    EXPECT_EQ(rec.pvDriver, rec.hKmm);
    EXPECT_EQ(rec.ulPlacement, 1u);
  }
}

TEST_F(MemoryTest, ManagerLockMapsAndARemapLetsTheEarlierLockGo) {
  UseManager();
  AllocRequest r = Request({1});
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  const ULONG handle = ulAddr(rec.hKmm);
  AllocLockRequest plain{0, nullptr, {}};
  ULONGLONG first = llAllocLock(&rec, device.get(), &plain);
  // The fake manager derives the address from the handle, so handle 2 would be mapped at
  // 0x7002000. The process mapping below uses another base, which keeps the two apart.
  EXPECT_EQ(static_cast<ULONG>(first), 0x7000000 + (handle << 12));
  EXPECT_EQ(mgr.lastRequest[7][3], 0x14u);  // bit 4, bit 2
  const ULONG firstLock = rec.ulKmmLock;
  // The first lock gave no process address, so this one cannot share it: the memory is mapped anew
  // under a new lock, and the earlier lock is handed back to the manager.
  AllocLockRequest process{ALLOC_LOCK_PROCESS, nullptr, {}};
  llAllocLock(&rec, device.get(), &process);
  EXPECT_EQ(mgr.lastRequest[7][3], 0x18u);  // bit 4, bit 3
  EXPECT_EQ(ulAddr(process.pvProcess), 0x3000000 + (handle << 12));
  EXPECT_NE(rec.ulFlags & ALLOC_MAPPED, 0u);
  ASSERT_EQ(mgr.unlocks.size(), 1u);
  EXPECT_EQ(mgr.unlocks[0], std::make_pair(handle, firstLock));
  EXPECT_NE(rec.ulKmmLock, firstLock);
  // The record counts both callers although the manager now holds a single lock, so only the
  // second unlock below may reach the manager.
  EXPECT_EQ(rec.ulLockCount, 2u);
  EXPECT_FALSE(bAllocUnlock(device.get(), 0, &rec));
  EXPECT_EQ(mgr.unlocks.size(), 1u);
  EXPECT_FALSE(bAllocUnlock(device.get(), 0, &rec));
  ASSERT_EQ(mgr.unlocks.size(), 2u);
  // After the last unlock `pvDriver` falls back to the handle, not to null, so the record still
  // counts as allocated and the free below destroys it.
  EXPECT_EQ(rec.pvDriver, rec.hKmm);
  EXPECT_EQ(rec.pvProcess, nullptr);
  EXPECT_EQ(rec.ulPlacement, 0u);
  bAllocFree(&rec, device.get(), nullptr);
  EXPECT_EQ(mgr.destroyed, std::vector<ULONG>{handle});
}

TEST_F(MemoryTest, RefusedFirstLockKeepsTheAllocation) {
  UseManager();
  AllocRequest r = Request({1});
  AllocRecord rec;
  vAllocCreate(&rec, device.get(), &r);
  // A non-zero answer makes the manager refuse the lock. The refusal must neither raise the lock
  // count nor clear the mark that the memory is allocated.
  mgr.lockAnswer = 27;
  AllocLockRequest plain{0, nullptr, {}};
  EXPECT_EQ(static_cast<ULONG>(llAllocLock(&rec, device.get(), &plain)), 0u);
  EXPECT_EQ(rec.ulLockCount, 0u);
  EXPECT_EQ(rec.pvDriver, rec.hKmm);  // still allocated, so still freed
  bAllocFree(&rec, device.get(), nullptr);
  EXPECT_EQ(mgr.destroyed.size(), 1u);
}

TEST_F(MemoryTest, UserMemoryIsWrappedByWholePagesAndAWrappingRangeRefused) {
  UseManager();
  AllocRecord rec;
  // 0x10000F00 + 0x200 ends at 0x10001100. Rounded outward to whole pages that is 0x10000000 to
  // 0x10002000, so 0x2000 bytes are wrapped. The offset 0xF00 into the first page is kept in
  // `ulExtra` and added to the GPU address.
  vAllocCreateUserMem(&rec, device.get(), reinterpret_cast<PVOID>(0x10000F00), 0x200);
  const std::vector<ULONG>& q = mgr.lastRequest[9];
  EXPECT_EQ(q[2], 0x10000000u);
  EXPECT_EQ(q[4], 0x2000u);  // the range crosses into the second page
  EXPECT_EQ(q[5], 7u);
  EXPECT_EQ(q[6], 0x2000u);
  EXPECT_EQ(rec.ulFlags, 0x80000002u);
  EXPECT_EQ(rec.ullGpuAddr, 0x00900F00u);
  EXPECT_EQ(rec.ulExtra, 0xF00u);
  EXPECT_EQ(rec.ulAlignment, 0x100u);
  vAllocFreeMemBlock(device.get(), &rec);
  EXPECT_EQ(mgr.destroyed.size(), 1u);
  // The earlier request is erased so that a count of 0 below proves the refused range was not sent
  // to the manager.
  mgr.lastRequest.erase(9);
  // 0xFFFFF000 + 0x2000 passes the end of a 32-bit address space and would wrap to 0x1000.
  vAllocCreateUserMem(&rec, device.get(), reinterpret_cast<PVOID>(0xFFFFF000u), 0x2000);
  EXPECT_EQ(rec.pvDriver, nullptr);
  EXPECT_EQ(mgr.lastRequest.count(9), 0u);
}

TEST_F(MemoryTest, RegisteredBlockTakesHandleAndAddress) {
  std::vector<BYTE> memory(0x1000);
  AllocRecord rec;
  vAllocCreateMemBlock(device.get(), &rec, memory.data(), 0x1000);
  ASSERT_EQ(mm().blocks.size(), 1u);
  EXPECT_EQ(mm().RequestsOf(MM_REGISTER_BLOCK, 0), std::vector<ULONG>{32});
  EXPECT_EQ(rec.ulFlags, ALLOC_CALLER_MEMORY);
  // The driver address is the caller's own buffer: the manager only registers it, and freeing the
  // record removes the registration while the vector keeps the bytes.
  EXPECT_EQ(rec.pvDriver, memory.data());
  EXPECT_EQ(ulAddr(rec.hMem), mm().blocks.begin()->first);
  EXPECT_EQ(rec.ulPlacement, 3u);
  vAllocFreeMemBlock(device.get(), &rec);
  EXPECT_TRUE(mm().blocks.empty());
}

TEST_F(MemoryTest, SmallHelpers) {
  // Flag 0x4 or bit 21 gives 255 and beats 0x20, as 0x24 shows. Flag 0x20 alone gives 129, and
  // 0x40 or bit 20 gives 128, which 0x2000 together with 0x40 raises to 130.
  struct Case {
    ULONG flags, code;
  } codes[] = {{0, 0}, {0x4, 255}, {0x20, 129}, {0x40, 128}, {0x2040, 130}, {1u << 21, 255}, {1u << 20, 128}, {0x24, 255}};
  for (const Case& c : codes) {
    ULONG pair[2];
    vAllocPlacementFromFlags(pair, c.flags);
    EXPECT_EQ(pair[0], c.code) << std::hex << c.flags;
    EXPECT_EQ(pair[1], c.code);
  }
  // Word 0 is the number of entries after it. Removing 3 drops the three matches, closes the gaps
  // in order and lowers the count from 5 to 2.
  ULONG list[] = {5, 3, 7, 3, 9, 3};
  vListRemoveValue(list, 3);
  EXPECT_EQ(list[0], 2u);
  EXPECT_EQ(list[1], 7u);
  EXPECT_EQ(list[2], 9u);
  // Indexed by the manager's code, the reverse of the codes sent in requests: code 2 is kind 4 and
  // code 3 is kind 2. Codes 4 and 5 both give kind 3, and codes 0 and 6 give 0.
  const ULONG kinds[7] = {0, 1, 4, 2, 3, 3, 0};
  for (ULONG code = 0; code < 7; ++code) EXPECT_EQ(ulKindFromManagerCode(code), kinds[code]);
}

}  // namespace
}  // namespace memtest

namespace memtest {
namespace {

// The video image's video memory: placement by kind, the four output words, the free.
TEST_F(MemoryTest, VideoImageMemoryFollowsItsKindAndIsFreedWithItsRecord) {
  // Kinds 0, 1 and 2 map to placements 1, 2 and 3, kind 4 stays 4, and the unlisted 9 falls back
  // to local. The top bit is not part of the kind: 0x80000002 is kind 2 on the second connection.
  struct Case {
    ULONG kind, placement, connection;
  } cases[] = {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {4, 4, 0}, {9, 1, 0}, {0x80000002, 3, 1}};
  for (const Case& c : cases) {
    mm().requests.clear();
    ULONG out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    vDdHslVideoMemoryAlloc(device.get(), nullptr, 0x2000, reinterpret_cast<PVOID*>(out), c.kind);
    // Output word 4 is the address of the allocation record, which the caller must keep because
    // the free takes that record and not the memory address.
    auto* record = reinterpret_cast<AllocRecord*>(static_cast<ULONG_PTR>(out[4]));
    ASSERT_NE(record, nullptr) << c.kind;
    EXPECT_EQ(record->ulPlacement, c.placement) << c.kind;
    EXPECT_EQ(out[0], ulAddr(record->pvDriver));
    EXPECT_EQ(out[1], 0xEEu);  // not written
    EXPECT_EQ(out[2], static_cast<ULONG>(record->ullGpuAddr));
    EXPECT_EQ(out[3], ulAddr(record->pvProcess));
    EXPECT_EQ(mm().RequestsOf(MM_ALLOCATE, 2)[0], ulMemMgrConnection(device.get(), c.connection)) << c.kind;
    EXPECT_TRUE(bDdHslVideoMemoryFree(device.get(), nullptr, record, nullptr));
  }
  EXPECT_TRUE(mm().allocations.empty());
  // No record can be had: every output word is 0 and nothing is allocated.
  EngTestFailAllocation(MakePoolTag("DZYN"), 0);
  // The words are filled with the marker again, so the zeros checked below must have been written
  // by the failing call.
  ULONG out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  vDdHslVideoMemoryAlloc(device.get(), nullptr, 0x2000, reinterpret_cast<PVOID*>(out), 0);
  EngTestClearAllocationFailure();
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0xEEu);
  EXPECT_EQ(out[4], 0u);
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_FALSE(bDdHslVideoMemoryFree(device.get(), nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace memtest

namespace memtest {
namespace {

// The video image's buffers of kind 4: system memory with its allocation record in the word before.
TEST_F(MemoryTest, VideoImageBuffersOfKindFourKeepTheirRecordBeforeThem) {
  VideoDllServices services{};
  vVidSurfaceServices(&services);
  // The service table is indexed by word while services are named by byte offset, so 0xAC is entry
  // 43 and 0xB0 is entry 44.
  auto alloc = reinterpret_cast<PVOID(APIENTRY*)(DeviceRecord*, const ULONG*)>(services.aulWord[0xAC / 4]);
  auto release = reinterpret_cast<BOOL(APIENTRY*)(DeviceRecord*, const ULONG*)>(services.aulWord[0xB0 / 4]);
  ASSERT_NE(alloc, nullptr);
  const ULONG request[3] = {100, 0, 4};
  auto* p = static_cast<ULONG*>(alloc(device.get(), request));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ulAddr(p) % 4, 0u);
  // The word just before the returned address holds the record's address. The caller passes only
  // its buffer back, so the free finds the record there and the word must not be overwritten.
  auto* record = reinterpret_cast<AllocRecord*>(static_cast<ULONG_PTR>(p[-1]));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ulPlacement, PLACEMENT_SYSTEM);
  // Word 24 covers bytes 96 to 99, the last of the 100 requested, so the buffer is cleared right
  // to its end.
  EXPECT_EQ(p[24], 0u);
  EXPECT_EQ(mm().allocations.size(), 1u);
  // The free request repeats the kind, because a buffer of kind 4 has a record before it that must
  // be released too, while kind 1 is plain kernel memory.
  const ULONG freeRequest[2] = {ulAddr(p), 4};
  EXPECT_TRUE(release(device.get(), freeRequest));
  EXPECT_TRUE(mm().allocations.empty());
  // Without a device nothing is made; kind 1 is plain kernel memory.
  EXPECT_EQ(alloc(nullptr, request), nullptr);
  const ULONG plain[3] = {16, 0, 1};
  PVOID q = alloc(device.get(), plain);
  ASSERT_NE(q, nullptr);
  const ULONG freePlain[2] = {ulAddr(q), 1};
  EXPECT_TRUE(release(device.get(), freePlain));
  EXPECT_TRUE(mm().allocations.empty());
}

}  // namespace
}  // namespace memtest
