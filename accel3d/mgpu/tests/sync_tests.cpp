// Sync commands and transfers on the simulated two-GPU board.
#include "sync_fixture.h"

#include "d3d/d3d_buffer.h"
#include "mgpu/rules.h"

namespace mgpu_sync_test {
namespace {

using Sync = TwoGpuBoard;

// The setting acts as a bit mask: bit 0 lets kind 0 through, bit 1 lets kind 1 through, and either
// bit is enough for kind 4 to allocate. With 2, for example, memory is made, kind 0 records
// nothing and kind 1 records events.
TEST_F(Sync, WaitSemaphoreEnableFiltersKinds) {
  struct Case {
    ULONG enable;
    bool creates;  // kind 4 makes memory
    bool kind0, kind1;
  } cases[] = {{0, false, false, false}, {1, true, true, false}, {2, true, false, true}, {3, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enable);
    setting(SET_GemelWaitSemaphoreEnable) = c.enable;
    // The flag is set by hand because kind 4 goes through lMgpuSync here, not through
    // CreateSemaphores, which would set it afterwards.
    device->Mgpu.ulMgpuAppFlags |= MGPU_APP_SEMAPHORES;
    // A filtered kind 4 also answers 0, so the result cannot tell whether memory was made; the
    // allocation pointer has to.
    EXPECT_EQ(lMgpuSync(device.get(), 4, 3, 3), 0);
    EXPECT_EQ(device->MgpuSync.SemAlloc.pvDriver != nullptr, c.creates);
    events.clear();
    lMgpuSync(device.get(), 0, 3, 3);
    EXPECT_EQ(!events.empty(), c.kind0);
    events.clear();
    lMgpuSync(device.get(), 1, 3, 3);
    EXPECT_EQ(!events.empty(), c.kind1);
    lMgpuSync(device.get(), 5, 3, 3);
    EXPECT_EQ(device->MgpuSync.SemAlloc.pvDriver, nullptr);
  }
  // LiveNonLocal flushes the allocation cache before it counts, so memory parked there after a
  // free is not taken for a leak.
  EXPECT_EQ(LiveNonLocal(), 0u);
}

// With both masks at 3 each GPU signals the other's ring and then waits on its own. Both signals
// come before the first wait, since a GPU that waited before the other's signal was queued could
// stall the pair.
TEST_F(Sync, CrossOrderSignalsAllThenWaitsAndClears) {
  CreateSemaphores();
  const MgpuSyncState& s = device->MgpuSync;
  // Two single semaphores come first, then ring 0, then ring 1. With a ring size of 3, ring 0
  // would start 2 strides after ullSem0 and ring 1 would start 5 strides after it.
  EXPECT_EQ(s.ullRing0, s.ullSem0 + 2 * MGPU_SEM_STRIDE);
  EXPECT_EQ(s.ullRing1, s.ullSem0 + (s.ulRingSize + 2) * MGPU_SEM_STRIDE);
  ASSERT_EQ(lMgpuSync(device.get(), 0, 3, 3), 0);
  ASSERT_EQ(Kinds(), "SSWCWC");
  EXPECT_EQ(events[0].gpu, 1u);  // GPU 1 signals GPU 0's ring
  EXPECT_EQ(events[0].address, s.ullRing0);
  EXPECT_EQ(events[1].gpu, 0u);
  EXPECT_EQ(events[1].address, s.ullRing1);
  // Events 2 and 3 are the wait and its clear. The waiting GPU resets the very address it waited
  // on, so the slot does not still hold an old signal when the ring comes round to it again.
  for (int k : {2, 3}) {
    EXPECT_EQ(events[k].gpu, 0u);
    EXPECT_EQ(events[k].address, s.ullRing0);
  }
  for (int k : {4, 5}) {
    EXPECT_EQ(events[k].gpu, 1u);
    EXPECT_EQ(events[k].address, s.ullRing1);
  }
  // The indices count per waiting GPU, and one call in both directions advances each ring by a
  // single slot.
  EXPECT_EQ(s.aulRingIndex[0], 1u);
  EXPECT_EQ(s.aulRingIndex[1], 1u);
}

// Signal mask 2 and wait mask 1 make GPU 1 signal and GPU 0 wait, so ring 0 alone is used. With
// three slots of 16 bytes the four signals land at offsets 0, 16, 32 and again 0.
TEST_F(Sync, RingIndexWrapsAtRingSize) {
  // The size is set before CreateSemaphores because creation fixes ulRingSize and the place of
  // ring 1 along with it.
  setting(SET_GemelRendSemaRingSize) = 3;
  CreateSemaphores();
  const MgpuSyncState& s = device->MgpuSync;
  for (int i = 0; i < 4; ++i) lMgpuSync(device.get(), 0, 0x2, 0x1);
  const auto signals = Only('S');
  ASSERT_EQ(signals.size(), 4u);
  const ULONGLONG expected[] = {s.ullRing0, s.ullRing0 + 16, s.ullRing0 + 32, s.ullRing0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(signals[i].address, expected[i]) << i;
}

TEST_F(Sync, RingSizeZeroTakesTheDefault) {
  setting(SET_GemelRendSemaRingSize) = 0;
  CreateSemaphores();
  EXPECT_EQ(device->MgpuSync.ulRingSize, MGPU_RING_SIZE_DEFAULT);
  // Three syncs leave the index at 3, so a size of 0 neither pins the ring to one slot nor wraps
  // it early.
  for (int i = 0; i < 3; ++i) lMgpuSync(device.get(), 0, 0x2, 0x1);
  EXPECT_EQ(device->MgpuSync.aulRingIndex[0], 3u);
}

TEST_F(Sync, FrameKindsNeedTwoGpusAndFollowTheFrame) {
  CreateSemaphores();
  // The semaphores already exist when the board shrinks to one GPU, so the silence that follows
  // comes from the GPU count and not from absent memory.
  Afr(1);
  lMgpuSync(device.get(), 1, 1, 1);
  EXPECT_TRUE(events.empty());
  Afr(2);
  device->ulFrameIndex = 1;  // GPU 1's frame
  lMgpuSync(device.get(), 1, 3, 3);
  // In frame 1 the first two events clear GPU 0's frame semaphore and signal GPU 1's. The
  // remaining six are the same SSWCWC sequence that kind 0 emits for masks 3 and 3.
  ASSERT_EQ(Kinds(), "CSSSWCWC") << "the frame flags, then both GPUs past them";
  EXPECT_EQ(events[0].gpu, 0u);
  EXPECT_EQ(events[0].address, device->MgpuSync.ullSem0);
  EXPECT_EQ(events[0].topMask, 3u);
  EXPECT_EQ(events[1].gpu, 1u);
  EXPECT_EQ(events[1].address, device->MgpuSync.ullSem1);
  EXPECT_EQ(events[7].topMask, 3u);
  EXPECT_EQ(TopMask(device.get()), 1u) << "the all-GPU mask is popped";
  events.clear();
  device->Mgpu.ulAfrSkipMode = 1;
  device->ulFrameIndex = 0;
  // Kind 2 consumes a frame semaphore as a ring slot is consumed, by a wait and then a clear, here
  // on ullSem0. The hook is recorded ahead of both.
  lMgpuSync(device.get(), 2, 0, 1);  // acquire on GPU 0, after the hook
  EXPECT_EQ(Kinds(), "HWC");
  EXPECT_EQ(events[1].address, device->MgpuSync.ullSem0);
  events.clear();
  lMgpuSync(device.get(), 3, 0, 0);  // release from GPU 1 into frame semaphore 0
  ASSERT_EQ(Kinds(), "S");
  EXPECT_EQ(events[0].gpu, 1u);
  EXPECT_EQ(events[0].address, device->MgpuSync.ullSem0);
  // An unknown kind is refused with an error, unlike a known kind that is filtered out, which
  // answers 0.
  EXPECT_EQ(lMgpuSync(device.get(), 9, 0, 0), E_INVALIDARG);
}

// The mask names seven signalling GPUs, but the loop has to stop at the board's two. Counting
// absent GPUs would use up ring slots that no hardware ever signals.
TEST_F(Sync, MasksBeyondTheBoardAreIgnored) {
  CreateSemaphores();
  lMgpuSync(device.get(), 0, 0xFE, 0x1);  // GPUs 1-7 signal GPU 0: only GPU 1 exists
  EXPECT_EQ(Only('S').size(), 1u);
  EXPECT_EQ(device->MgpuSync.aulRingIndex[0], 1u);
}

// Freeing must go by the memory the device owns and not by the sync state or the settings. The
// state is reset and kind 5 is disabled first, so a release that relied on either would leave
// allocations behind.
TEST_F(Sync, FreeingResourcesReleasesEverything) {
  CreateSemaphores();
  ASSERT_TRUE(bMgpuStagingCreate(device.get(), 4096, 8192));
  ASSERT_TRUE(bAfrAllocChain(device.get(), 2));
  EXPECT_EQ(LiveNonLocal(), 3u);
  vMgpuResetState(device.get());  // the state goes, the memory stays owned
  setting(SET_GemelWaitSemaphoreEnable) = 0;  // and the destroy command is filtered out
  vMgpuFreeResources(device.get());
  EXPECT_EQ(LiveNonLocal(), 0u);
  EXPECT_EQ(device->Afr.aSlotRing, nullptr);
}

TEST_F(Sync, SemaphoreCreationFailureReportsNoMemory) {
  // The heap refuses before anything is created, so creation itself fails; lMgpuSyncCommand is
  // called directly because CreateSemaphores asserts success.
  mm().refuseHeap[sim::MemoryManagerAccel3d::kNonLocal] = true;
  EXPECT_EQ(lMgpuSyncCommand(device.get(), 4), DDERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(device->MgpuSync.SemAlloc.pvDriver, nullptr);
  // After the failure a sync must emit nothing, since there is no semaphore address to signal or
  // wait on.
  lMgpuSync(device.get(), 0, 3, 3);
  EXPECT_TRUE(events.empty());
}

// ---- transfers ----
class Transfer : public TwoGpuBoard {
 protected:
  // The base SetUp comes first because it installs the recorders and the two-GPU frame setup.
  // Semaphores are made before any transfer so that staged copies can order their two steps.
  void SetUp() override {
    TwoGpuBoard::SetUp();
    CreateSemaphores();
    source = Make(64, 100);  // 256-byte rows
    ASSERT_NE(source, nullptr);
    // Source and target are the same record: a transfer moves one surface's content between the
    // GPUs' own copies of it, and the masks tell the two sides apart.
    target = source;
  }
  void DeviceStaging(ULONG rows) {
    // The size is given in bytes, so the rows are multiplied by the source's 256-byte row: 30 rows
    // ask for 7680 bytes, and chunk sizes can be checked in rows.
    ASSERT_TRUE(bMgpuStagingCreate(device.get(), 4096, rows * 256));
  }
  // The arguments from and to are GPU masks and not indices, so the defaults 1 and 2 mean GPU 0 to
  // GPU 1. Events are cleared first, which lets checks after a call see that transfer alone.
  HRESULT Move(ULONG from = 1, ULONG to = 2, ULONG flags = 0) {
    events.clear();
    MgpuTransfer t{flags, 0, from, to, source, target};
    return hMgpuTransfer(device.get(), &t);
  }
  // Copies that read the source are counted and those that read a staging buffer are left out. A
  // staged transfer copies every row twice, so counting both steps would double the rows.
  std::vector<ULONG> ChunkRows() const {
    std::vector<ULONG> rows;
    for (const Event& e : Only('X')) {
      if (e.copy.pSource == source) rows.push_back(e.copy.ulRowCount);
    }
    return rows;
  }
  SurfRecord* source = nullptr;
  SurfRecord* target = nullptr;
};

TEST_F(Transfer, DirectCopyRunsOnTheSourceForEachTarget) {
  EXPECT_EQ(Move(1, 2), S_OK);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u);
  // The copy runs under the source GPU's mask and names its destination in the target word, so one
  // GPU does the work and nothing has to be synchronised.
  EXPECT_EQ(copies[0].topMask, 1u);
  EXPECT_EQ(copies[0].gpu, 2u);
  EXPECT_EQ(copies[0].copy.ulRowCount, 100u);
  EXPECT_EQ(TopMask(device.get()), 1u);
  EXPECT_EQ(Move(1, 0x6), S_OK) << "GPU 2 is not on the board";
  EXPECT_EQ(Only('X').size(), 1u);
}

TEST_F(Transfer, DeviceStagingChunksAlternateBuffers) {
  DeviceStaging(30);
  device->Mgpu.ulP2PFlags |= 0x10 | 0x100;  // staged, no temporary staging for one source
  ASSERT_EQ(Move(1, 2), S_OK);
  // The 100 rows are cut to the 30-row buffer: three full chunks and a rest of 10.
  EXPECT_EQ(ChunkRows(), (std::vector<ULONG>{30, 30, 30, 10}));
  std::vector<SurfRecord*> buffers;
  for (const Event& e : Only('X')) {
    // Copies alternate between the two steps. A copy from the surface fills a buffer on GPU 0; the
    // next one empties it on GPU 1 at the row where that chunk began, 0, 30, 60 and 90.
    if (e.copy.pSource == source) {
      buffers.push_back(e.copy.pTarget);
      EXPECT_EQ(e.topMask, 1u);
    } else {
      EXPECT_EQ(e.copy.pSource, buffers.back()) << "the target side reads the buffer just written";
      EXPECT_EQ(e.topMask, 2u);
      EXPECT_EQ(e.copy.ulTargetRow, 30u * (buffers.size() - 1));
    }
  }
  ASSERT_EQ(buffers.size(), 4u);
  // Two buffers let the source fill one while the target still reads the other.
  EXPECT_NE(buffers[0], buffers[1]);
  // Each chunk: copy, sync 0 between the steps (two signals... one GPU each way: S W C), copy; from
  // the third chunk on the source first waits for the target to have read the buffer.
  const std::string k = Kinds();
  EXPECT_EQ(k.substr(0, 10), "XSWCXXSWCX");
  // This extra SWC precedes the third chunk, the first to reuse a buffer. Without it the source
  // could overwrite rows the target has not read yet.
  EXPECT_EQ(k.substr(10, 3), "SWC");
}

TEST_F(Transfer, SplitFrameLocalStagingCarriesTheTargetsPartitionClipped) {
  DeviceStaging(30);
  device->Mgpu.ulP2PFlags |= 0x10 | 0x100;
  // left, top, split x, bottom, x in use, y in use, width, height of a 64 x 100 target
  const ULONG partition[8] = {0, 0, 32, 100, 32, 40, 64, 100};
  std::copy(std::begin(partition), std::end(partition), target->aulMgpuSplit);
  // The vertical words are cut to the buffer's height: bottom 100, y in use 40 and height 100 all
  // become 30. The horizontal words stay, as the staging rows are as wide as the target's.
  const std::vector<ULONG> clipped = {0, 0, 32, 30, 32, 30, 64, 30};  // the staging holds 30 rows
  auto stagingSplits = [&] {
    std::vector<std::vector<ULONG>> out;
    // The recorder saved the partition words while the slot ran, so the values are those the copy
    // saw, even if the staging record was changed or freed afterwards.
    for (const Event& e : Only('X')) {
      if (e.copy.pSource == source) out.emplace_back(std::begin(e.aulTargetSplit), std::end(e.aulTargetSplit));
    }
    return out;
  };
  // Mode 2 without alternate frames is a split mode. The three transfers below show that the
  // partition is carried when both the split mode and the frame-local flag are present, and is
  // zero when either is absent.
  device->ulAfrMode = 0;
  device->ulMgpuMode = 2;
  ASSERT_EQ(Move(1, 2, MGPU_XFER_FRAME_LOCAL), S_OK);
  auto splits = stagingSplits();
  ASSERT_EQ(splits.size(), 4u);
  for (const auto& s : splits) EXPECT_EQ(s, clipped);
  ASSERT_EQ(Move(1, 2), S_OK);
  for (const auto& s : stagingSplits()) EXPECT_EQ(s, std::vector<ULONG>(8, 0)) << "not frame-local";
  device->ulMgpuMode = 0;
  device->ulAfrMode = 1;
  ASSERT_EQ(Move(1, 2, MGPU_XFER_FRAME_LOCAL), S_OK);
  for (const auto& s : stagingSplits()) EXPECT_EQ(s, std::vector<ULONG>(8, 0)) << "not a split mode";
}

TEST_F(Transfer, TemporaryStagingTakesBufferRows) {
  // Bit 0x100 is left clear here, so temporary buffers may be used; the setting of 30 then decides
  // the chunk size and not the 10 rows of device staging.
  DeviceStaging(10);  // 2 x 10 rows hold less than the surface
  device->Mgpu.ulP2PFlags |= 0x10;
  setting(SET_Gemel2StepP2PBuffer_H) = 30;
  const size_t before = LiveNonLocal();
  ASSERT_EQ(Move(1, 2), S_OK);
  EXPECT_EQ(ChunkRows(), (std::vector<ULONG>{30, 30, 30, 10}));
  EXPECT_EQ(LiveNonLocal(), before) << "temporary buffers are freed";
}

// From the third chunk on a temporary buffer the target may still read is replaced by a fresh one;
// with the command and memory manager the transfer waits until it is idle and keeps it. Either way
// the source never waits on the target.
TEST_F(Transfer, ReusedTemporaryStagingIsReplacedOrWaitedFor) {
  DeviceStaging(10);
  device->Mgpu.ulP2PFlags |= 0x10;
  setting(SET_Gemel2StepP2PBuffer_H) = 30;
  for (ULONG kmm : {0u, 1u}) {
    SCOPED_TRACE(kmm);
    // The pass without the manager runs first, since nothing in the loop switches the manager off
    // again.
    if (kmm) UseManager();
    ASSERT_EQ(Move(1, 2), S_OK);
    std::vector<SurfRecord*> memory;  // the staging record each chunk is written into
    for (const Event& e : Only('X')) {
      if (e.copy.pSource == source) memory.push_back(e.copy.pTarget);
    }
    ASSERT_EQ(memory.size(), 4u);
    EXPECT_NE(memory[0], memory[1]);
    EXPECT_EQ(memory[2] == memory[0], kmm == 1);
    EXPECT_EQ(memory[3] == memory[1], kmm == 1);
    // Four chunks of five events each. With device staging there would be another SWC before the
    // third and fourth chunks; here replacing the buffer or waiting for idle on the CPU takes its
    // place.
    EXPECT_EQ(Kinds(), "XSWCXXSWCXXSWCXXSWCX") << "only the steps' own syncs";
  }
}

TEST_F(Transfer, FailingTemporaryStagingTakesTheDeviceStaging) {
  DeviceStaging(20);
  device->Mgpu.ulP2PFlags |= 0x10;
  setting(SET_Gemel2StepP2PBuffer_H) = 30;
  // Refusal starts after the device staging was made, so only the temporary allocation fails. The
  // transfer then falls back to chunks of 20 rows, five for the surface's 100.
  mm().refuseHeap[sim::MemoryManagerAccel3d::kNonLocal] = true;
  ASSERT_EQ(Move(1, 2), S_OK);
  EXPECT_EQ(ChunkRows(), (std::vector<ULONG>{20, 20, 20, 20, 20}));
}

TEST_F(Transfer, PlanarSurfacesNeedFortyEightStagingRows) {
  DeviceStaging(40);
  device->Mgpu.ulP2PFlags |= 0x10;
  setting(SET_Gemel2StepP2PBuffer_H) = 16;
  source->ulHeight = 40;
  const PVOID deviceMemory = device->Mgpu.aStaging[0].pvDriver;
  ASSERT_EQ(Move(1, 2), S_OK);
  ASSERT_FALSE(Only('X').empty());
  // Memory is compared and not the staging records, because targetMemory holds the driver
  // allocation behind whichever record the copy used.
  EXPECT_EQ(Only('X')[0].targetMemory, deviceMemory) << "40 rows of room cover 40 rows";
  source->ulFormatCode = MakeFourcc('N', 'V', '1', '2');
  ASSERT_EQ(Move(1, 2), S_OK);
  const auto copies = Only('X');
  ASSERT_FALSE(copies.empty());
  EXPECT_NE(copies[0].targetMemory, deviceMemory) << "a planar surface takes temporary staging";
  ULONG rows = 0;
  // The rows are summed because the chunk size for a planar surface is not fixed here; copies out
  // of the staging add 0, so no row counts twice.
  for (const Event& e : copies) rows += e.copy.pSource == source ? e.copy.ulRowCount : 0;
  EXPECT_EQ(rows, 40u) << "every row is copied, in chunks that fit beside the chroma";
}

TEST_F(Transfer, NoStagingAtAllTransfersNothing) {
  device->Mgpu.ulP2PFlags |= 0x10;
  // The semaphores were made in SetUp, so the refusal affects staging alone.
  mm().refuseHeap[sim::MemoryManagerAccel3d::kNonLocal] = true;
  // S_FALSE passes the SUCCEEDED macro, so a caller that must know whether data moved has to
  // compare with S_OK.
  EXPECT_EQ(Move(1, 2), S_FALSE);
  EXPECT_TRUE(Only('X').empty());
}

TEST_F(Transfer, TiledModeNeverStages) {
  DeviceStaging(30);
  device->ulAfrMode = 0;
  device->ulMgpuMode = 3;
  device->Mgpu.ulP2PFlags |= 0x10;
  // Staging memory is present, so the refusal comes from the mode and not from a lack of buffers.
  EXPECT_EQ(Move(1, 2), S_FALSE);
  EXPECT_TRUE(Only('X').empty());
  device->Mgpu.ulP2PFlags &= ~0x10u;
  EXPECT_EQ(Move(1, 2), S_OK) << "a direct copy is made";
  EXPECT_EQ(Only('X').size(), 1u);
}

TEST_F(Transfer, ClassSwitchesAndEmptySurfaces) {
  // SetUp enabled classes 0x7; leaving out bit 0x2 switches textures off. A class that is off
  // answers S_FALSE, while an empty surface answers S_OK because there was nothing to move.
  device->Mgpu.ulP2PFlags = 0x1 | 0x4;  // textures off
  source->ulCaps |= DDSCAPS_TEXTURE;
  EXPECT_EQ(Move(1, 2), S_FALSE);
  source->ulCaps &= ~DDSCAPS_TEXTURE;
  EXPECT_EQ(Move(1, 2), S_OK);
  EXPECT_EQ(Only('X').size(), 1u);
  const ULONG rows = source->ulHeight;
  source->ulHeight = 0;
  EXPECT_EQ(Move(1, 2), S_OK);
  EXPECT_TRUE(Only('X').empty());
  source->ulHeight = rows;
}

TEST_F(Transfer, StagingRecordsThatCannotBeMadeFreeEverything) {
  DeviceStaging(10);
  device->Mgpu.ulP2PFlags |= 0x10;
  setting(SET_Gemel2StepP2PBuffer_H) = 30;
  const size_t before = LiveNonLocal();
  // Record creation now fails while the heap still grants memory. Unlike a refused allocation,
  // this does not fall back to the device staging: the transfer ends with an error before any
  // copy.
  device->Hwl.pfnSurfaceCreate = FailingCreate;
  EXPECT_EQ(Move(1, 2), E_OUTOFMEMORY);
  device->Hwl.pfnSurfaceCreate = memtest::FakeLinearCreate;
  EXPECT_TRUE(Only('X').empty());
  // An equal count shows that the memory obtained before the records failed was given back.
  EXPECT_EQ(LiveNonLocal(), before);
  EXPECT_EQ(device->MgpuSync.ulFailedTransfers, 1u);
  MgpuTransfer t{0, 0, 1, 2, source, target};
  EXPECT_EQ(lMgpuTransferSurface(device.get(), &t), 0) << "callers that ignore the result still see 0";
}

}  // namespace
}  // namespace mgpu_sync_test

namespace mgpu_sync_test {
namespace {

// Nothing is added to Transfer; the separate type gives these tests their own suite. They follow
// the low byte of ulMgpuValid, the mask of GPUs whose copy is current.
class SurfaceSync : public Transfer {};

TEST_F(SurfaceSync, UseBringsTheSurfaceToTheNeededGpus) {
  source->ulMgpuValid = 0x1;
  source->ulMgpuMarks = MGPU_MARK_NEEDS_UPDATE;
  // GPUs 0x3 are needed and 0x1 is valid, so 0x2 is missing and one copy to GPU 1 is enough.
  vMgpuSurfSyncForUse(source, device.get(), 0x3, 0, TRUE);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 0x3u);
  EXPECT_EQ(source->ulMgpuMarks & MGPU_MARK_NEEDS_UPDATE, 0u);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].gpu, 2u);
  EXPECT_EQ(TopMask(device.get()), 1u);
  events.clear();
  vMgpuSurfSyncForUse(source, device.get(), 0x3, 0, TRUE);
  EXPECT_TRUE(events.empty()) << "already valid everywhere";
}

TEST_F(SurfaceSync, AFailedTransferLeavesTheOtherGpuInvalid) {
  DeviceStaging(10);
  device->Mgpu.ulP2PFlags |= 0x10;
  setting(SET_Gemel2StepP2PBuffer_H) = 30;
  device->Hwl.pfnSurfaceCreate = FailingCreate;
  source->ulMgpuValid = 0x1;
  // The valid mask may grow only after the copy succeeded. Otherwise GPU 1 would go on using old
  // content and no later use would repair it.
  vMgpuSurfSyncForUse(source, device.get(), 0x3, 0, TRUE);
  device->Hwl.pfnSurfaceCreate = memtest::FakeLinearCreate;
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 0x1u) << "not copied, so not valid on GPU 1";
  vMgpuSurfSyncForUse(source, device.get(), 0x3, 0, TRUE);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 0x3u) << "the next use transfers again";
}

TEST_F(SurfaceSync, RepeatCounterLimitsTransfers) {
  source->ulMgpuFlags = MGPU_SURF_LIMITED;
  source->ulMgpuRepeat = 1;
  source->ulMgpuMarks = MGPU_MARK_NEEDS_UPDATE;
  for (int i = 0; i < 2; ++i) {
    // Validity is put back on every pass, since the first transfer raises it to 3 and the second
    // pass would then have nothing to do. With a repeat count of 1 the second pass copies nothing
    // and leaves the mask at 1.
    source->ulMgpuValid = 0x1;
    vMgpuSurfSyncForUse(source, device.get(), 0x3, 0, TRUE);
  }
  EXPECT_EQ(Only('X').size(), 1u);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 0x1u);
  EXPECT_EQ(source->ulMgpuMarks & MGPU_MARK_NEEDS_UPDATE, 0u);
}

TEST_F(SurfaceSync, MarkWrittenKeepsTheOtherSlotsCopyWhenItDirectlyPrecedes) {
  device->ulFrameIndex = 4;
  vMgpuSurfMarkWritten(device.get(), source);
  EXPECT_EQ(source->ulMgpuLastWrite, 4u);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 1u) << "the top mask's GPUs";
  // The option was off during frame 4, so that write left no index in slot 0. This is why frame 5
  // finds 0 there and not 4.
  setting(SET_GemelEnableRepeatUpdatesOpt) = 1;
  // The writer is taken from the top of the mask stack, not from the frame index, so both have to
  // be moved together to stand for GPU 1's frame.
  vMgpuPushMask(device.get(), 2);
  device->ulFrameIndex = 5;  // GPU 1 writes right after GPU 0's frame 4
  vMgpuSurfMarkWritten(device.get(), source);
  EXPECT_EQ(source->aulMgpuSlotWrite[1], 5u);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 2u) << "slot 0's index 0 does not precede 5: only GPU 1";
  vMgpuPushMask(device.get(), 1);
  device->ulFrameIndex = 6;
  vMgpuSurfMarkWritten(device.get(), source);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 3u) << "GPU 1's frame 5 directly precedes: both copies hold it";
}

TEST_F(SurfaceSync, LockReadsGatherOnGpu0) {
  source->ulMgpuMarks = MGPU_MARK_LOCK_SYNC;
  source->ulMgpuValid = 0x1;
  lMgpuSurfSyncForLock(nullptr, device.get(), source, 0, 0);
  EXPECT_TRUE(events.empty()) << "GPU 0 already holds what a read needs";
  // In frame 1 the frame's GPU is GPU 1, which makes it the source of the copy; GPU 0 is the
  // destination because lock reads are served from there.
  device->ulFrameIndex = 1;
  source->ulMgpuValid = 0x2;
  lMgpuSurfSyncForLock(nullptr, device.get(), source, 0, 0);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].gpu, 1u) << "to GPU 0";
  EXPECT_EQ(copies[0].topMask, 2u) << "from GPU 1, the frame's";
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 3u);
  events.clear();
  source->ulMgpuMarks = 0;
  source->ulMgpuValid = 0x2;
  lMgpuSurfSyncForLock(nullptr, device.get(), source, 0, 0);
  EXPECT_TRUE(events.empty()) << "no lock sync asked";
}

TEST_F(SurfaceSync, BlitOfAStaleSourceMakesItWholeFirst) {
  SurfRecord* dst = Make(64, 16);
  // The source is marked stale and the destination split, so one blit shows both sides: the source
  // is repaired before it is read, and the destination's parts differ between GPUs afterwards.
  source->ulMgpuFlags = MGPU_SURF_STALE;
  dst->ulMgpuFlags = MGPU_SURF_SPLIT;
  vMgpuBltSync(device.get(), dst, source);
  EXPECT_FALSE(source->ulMgpuFlags & MGPU_SURF_STALE);
  EXPECT_TRUE(source->ulMgpuFlags & MGPU_SURF_GDI_WRITTEN2);
  EXPECT_TRUE(dst->ulMgpuFlags & MGPU_SURF_STALE) << "a split destination is stale after the blit";
}

TEST_F(SurfaceSync, PrimarySyncRunsSlot83ForAPendingGdiWrite) {
  source->ulMgpuFlags = MGPU_SURF_GDI_WRITTEN;
  // The written flag alone triggers nothing; the pending mark is what asks for the sync.
  EXPECT_EQ(lMgpuPrimarySync(device.get(), source), 0);
  EXPECT_TRUE(Only('P').empty()) << "nothing pending";
  source->ulMgpuMarks = MGPU_MARK_GDI_PENDING;
  device->pSurfDesktopPrimary = source;
  lMgpuPrimarySync(device.get(), source);
  // The device's pointer is cleared right after the call so that it does not outlast the borrowed
  // surface.
  device->pSurfDesktopPrimary = nullptr;
  EXPECT_EQ(Only('P').size(), 1u);
  EXPECT_EQ(Only('X').size(), 1u) << "GPU 0's content goes to GPU 1 first";
  EXPECT_EQ(source->ulMgpuMarks & MGPU_MARK_GDI_PENDING, 0u);
}

TEST_F(SurfaceSync, VisualConfirmAndSuperSamplingSlots) {
  EXPECT_EQ(lMgpuSurfHook(device.get(), source), 0);
  EXPECT_TRUE(Only('P').empty()) << "visual confirmation off";
  setting(SET_GemelVisualConfirm) = 1;
  lMgpuSurfHook(device.get(), source);
  // The fill and the visual confirmation slots share one recorder, so a P event does not tell
  // which of them ran.
  EXPECT_EQ(Only('P').size(), 1u);
  source->ulMgpuFlags = MGPU_SURF_SUPER_AA_ASK | MGPU_SURF_SUPER_AA_DONE;
  lMgpuSuperAaPrepare(device.get(), source);
  EXPECT_EQ(source->ulMgpuFlags, 0u) << "outside super-sampling the marks go";
}

TEST_F(SurfaceSync, UnlockSpreadsGpu0sContent) {
  // Validity names GPU 1 alone, yet the copy still goes from GPU 0: after an unlock GPU 0's memory
  // holds what was written, whatever the mask said before.
  source->ulMgpuValid = 0x2;
  lMgpuSurfSyncAfterUnlock(device.get(), source);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].topMask, 1u);
  EXPECT_EQ(copies[0].gpu, 2u);
  EXPECT_EQ(source->ulMgpuValid & 0xFF, 0x3u);
  EXPECT_EQ(TopMask(device.get()), 1u);
}

}  // namespace
}  // namespace mgpu_sync_test

namespace mgpu_sync_test {
namespace {

struct BufferCopy {
  ULONG flags, start, pages, topMask;
};
// The device slot is a plain function with no context argument, so the recorder reaches the test's
// vector through this global.
std::vector<BufferCopy>* g_bufferCopies = nullptr;
// The slot is filled through a cast, so the compiler does not check the signature; calling
// convention and parameters must match the device's call exactly.
extern "C" HRESULT APIENTRY RecordBufferCopy(DeviceRecord* d, MgpuBufferCopyRequest* r) {
  g_bufferCopies->push_back({r->ulFlags, r->ulStartOffset, r->ulPages, TopMask(d)});
  return S_OK;
}

class Broadcast : public TwoGpuBoard {
 protected:
  void SetUp() override {
    TwoGpuBoard::SetUp();
    CreateSemaphores();
    g_bufferCopies = &copies;
    device->Hwl.pfnMgpuPresentCopy = reinterpret_cast<HwlOp>(&RecordBufferCopy);
    buffer.ulSize = buffer.ulAllocSize = 64 * 4096;
    buffer.ulPlacement = 1;
    // The bit is added after the base SetUp, which assigns the whole word and would otherwise
    // erase it.
    device->Mgpu.ulP2PFlags |= 0x8;
  }
  void TearDown() override {
    // The pointer is cleared because copies belongs to the fixture and dies with it.
    g_bufferCopies = nullptr;
    TwoGpuBoard::TearDown();
  }
  std::vector<BufferCopy> copies;
  BufRecord buffer{};
};

TEST_F(Broadcast, DirtyPagesGoDirectlyFromGpu0) {
  // The byte range is widened to whole pages: 5000 rounds down to 4096 and 9000 rounds up to
  // 12288, which makes two pages.
  buffer.ulDirtyStart = 5000;
  buffer.ulDirtyEnd = 9000;  // pages 1 and 2
  vMgpuBufferSync(device.get(), &buffer);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].start, 4096u);
  EXPECT_EQ(copies[0].pages, 2u);
  EXPECT_EQ(copies[0].topMask, 1u);
  EXPECT_EQ(buffer.ulDirtyStart, buffer.ulDirtyEnd) << "the range is emptied";
  copies.clear();
  vMgpuBufferSync(device.get(), &buffer);
  EXPECT_TRUE(copies.empty());
  buffer.ulPlacement = 2;  // non-local without the manager: not broadcast
  buffer.ulDirtyEnd = 4096;
  vMgpuBufferSync(device.get(), &buffer);
  EXPECT_TRUE(copies.empty());
}

TEST_F(Broadcast, StagedChunksAndMissingStaging) {
  device->Mgpu.ulP2PFlags |= 0x20 | 0x2000;  // staged, no temporary staging
  buffer.ulDirtyStart = 0;
  buffer.ulDirtyEnd = 5 * 4096;
  vMgpuBufferSync(device.get(), &buffer);
  EXPECT_TRUE(copies.empty());
  // The range must survive a sync that copied nothing, or the pages would never reach GPU 1 once
  // staging becomes available.
  EXPECT_EQ(buffer.ulDirtyEnd, 5u * 4096) << "nothing copied: still dirty";
  ASSERT_TRUE(bMgpuStagingCreate(device.get(), 4096, 2 * 4096));
  events.clear();
  vMgpuBufferSync(device.get(), &buffer);
  ASSERT_EQ(copies.size(), 6u) << "three chunks of two, two and one pages, two steps each";
  const ULONG pages[] = {2, 2, 2, 2, 1, 1};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(copies[i].pages, pages[i]) << i;
    // Even entries are GPU 0 filling the staging and odd ones GPU 1 reading it, so every pair
    // carries the same number of pages.
    EXPECT_EQ(copies[i].topMask, i % 2 ? 2u : 1u) << i;
  }
  EXPECT_EQ(buffer.ulDirtyStart, buffer.ulDirtyEnd);
  // Sync 0 between the steps, and before the third chunk the source waits for the target.
  EXPECT_EQ(Only('W').size(), 4u);
}

}  // namespace
}  // namespace mgpu_sync_test
