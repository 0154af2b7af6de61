// Family-6 multi-GPU operations: the heap-select and shadow words of slots 75 and 76, and the
// predicated wait and signal packets (no enable gate on this family).
#include <cstring>
#include <memory>
#include <vector>

#include "hwl/dispatch.h"

#include "hwl/packets.h"
#include "hwl6/mgpu.h"
#include "hwl6/hwl6.h"
#include "hwl8/hwl8.h"
#include "eng/eng_test.h"
#include "hwl6/blits.h"
#include "core/blt_requests.h"
#include "hwl/mgpu_fills.h"
#include "hwl6_slots_fixture.h"
#include "mgpu/mgpu.h"

namespace {
using namespace hwl6test;

class Hwl6Mgpu : public Hwl6Slots {
 protected:
  // Both mode words are cleared before the base teardown runs, since tests leave them set. The GPU
  // counts are not covered here; the tests that change them put them back themselves.
  void TearDown() override {
    device->ulAfrMode = device->ulMgpuMode = 0;
    Hwl6Slots::TearDown();
  }
};

TEST_F(Hwl6Mgpu, StartAndStopWords) {
  Hwl6Settings& t = *tail();
  // The first five numbers are settings and modes, the last three the words expected after the
  // start. Only the shadow setting of the active mode counts: in the two alternate-frame rows the
  // split setting has the opposite value and does not change the result.
  struct Case {
    const char* what;
    ULONG nonLocalMaskRam, split, afr, sfrShadow, afrShadow;
    ULONG heap, shadow, runTime;
  } cases[] = {
      {"mask RAM on", 1, 0, 0, 1, 1, 0x10, 1, 0},
      {"mask RAM off", 0, 0, 0, 1, 1, 0x110, 1, 0},
      {"split without its shadow", 0, 2, 0, 0, 1, 0x110, 0, 0},
      {"alternate frame with its shadow", 0, 0, 1, 0, 1, 0x110, 1, 1},
      {"alternate frame without it", 0, 0, 1, 1, 0, 0x110, 0, 0},
  };
  for (const Case& c : cases) {
    t.ulGemelNonLocalMaskRam = c.nonLocalMaskRam;
    t.ulSFRStateShadowEnable = c.sfrShadow, t.ulAFRStateShadowEnable = c.afrShadow;
    // Shadowing starts as 1 and the run-time word as 0, the opposite of what some rows expect, so
    // a start that wrote neither would be caught. With split mode 2 and its setting at 0, for
    // example, the 1 must become 0.
    t.ulShadowEnable = 1;
    device->ulMgpuMode = c.split, device->ulAfrMode = c.afr;
    device->Mgpu.ulHwShadowOn = 0;
    dHwl6MgpuStart(device.get());
    EXPECT_EQ(t.ulHeapSelectCopy, c.heap) << c.what;
    EXPECT_EQ(t.ulShadowEnable, c.shadow) << c.what;
    EXPECT_EQ(device->Mgpu.ulHwShadowOn, c.runTime) << c.what;
  }
  // No start case yields 0x33, so finding it in the copy shows that the stop took it from this
  // word.
  t.ulResourceHeapSelect = 0x33;
  dHwl6MgpuStop(device.get());
  EXPECT_EQ(t.ulHeapSelectCopy, 0x33u);
  EXPECT_EQ(device->Mgpu.ulHwShadowOn, 0u);
}

TEST_F(Hwl6Mgpu, PredicatedWaitForGpu2) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  recorder.StandIn(0x100, 0x1200);  // the signal's and the wait's words
  MgpuSignalRequest begin{0, 0, 0x55, 0, {0x100, 0}, 0};
  // The signal goes first so that whatever opens the command buffer is already written when the
  // position is taken, and the difference below counts the wait's words alone.
  dHwl6MgpuSignal(device.get(), &begin);  // begins the buffer
  const ULONG* from = cb->pulCur;
  MgpuWaitRequest wait{1, 2, 0x55, 0, {0x1238, 0}};
  dHwl6MgpuWait(device.get(), &wait);
  // Two words for the predicate packet and seven for the wait, its header and six more.
  ASSERT_EQ(cb->pulCur - from, 9);
  EXPECT_EQ(from[0], Type3Header(PKT3_PRED_EXEC, 1));
  // The low part, 7, is the length of the wait packet that follows. It has to change with that
  // packet, or the predicate would cover the wrong number of words.
  EXPECT_EQ(from[1], 0x04000007u);
  EXPECT_EQ(from[2], Type3Header(PKT3_WAIT_REG_MEM, 6));
  // The order is that of the WAIT_REG_MEM packet: function, low and high address, reference value,
  // mask, poll interval.
  EXPECT_EQ(std::vector<ULONG>(from + 3, from + 9), (std::vector<ULONG>{0x115, 0x1230, 0, 1, 0xFFFFFFFF, 10}));
}

TEST_F(Hwl6Mgpu, MultiGpuBlockBySplitKind) {
  Surf surf(1280, 1024, DDSCAPS_3DDEVICE);
  // Two rectangles of four words each, as left, top, right, bottom. They cut the 1024 rows at 512,
  // one half for each GPU.
  const ULONG split[8] = {0, 0, 1280, 512, 0, 512, 1280, 1024};
  std::memcpy(surf.s()->aulMgpuSplit, split, sizeof(split));
  MgpuBlitInfo block{};
  vHwl6FillMgpuBlitInfo(&block, device.get(), surf.s(), 0);
  EXPECT_EQ(block.ulMode, 0u) << "no multi-GPU mode: nothing written";
  EXPECT_EQ(block.ulGpusPerFrame, 0u);

  // The block numbers its modes differently from the device: device mode 2 becomes block mode 1,
  // and device mode 3 becomes 2.
  device->ulGpuCount = 2, device->ulGpusPerFrame = 2, device->ulMgpuMode = 2;
  vHwl6FillMgpuBlitInfo(&block, device.get(), surf.s(), 0);
  EXPECT_EQ(block.ulGpusPerFrame, 2u);
  EXPECT_EQ(block.ulMode, 1u);
  EXPECT_EQ(std::vector<ULONG>(block.aulSplit[0], block.aulSplit[0] + 4), (std::vector<ULONG>{0, 0, 1280, 512}));
  EXPECT_EQ(std::vector<ULONG>(block.aulSplit[1], block.aulSplit[1] + 4), (std::vector<ULONG>{0, 512, 1280, 1024}));

  device->ulMgpuMode = 3;
  tail()->ulBackendCfg = 2;  // tile-size bits 2
  // The block is cleared so that nothing left by the split call can pass for a result of the tiled
  // one.
  block = {};
  vHwl6FillMgpuBlitInfo(&block, device.get(), surf.s(), 0);
  EXPECT_EQ(block.ulMode, 2u);
  EXPECT_EQ(block.ulTileWidth, 64u);
  EXPECT_EQ(block.ulTileHeight, 64u);
  device->ulGpuCount = 1, device->ulGpusPerFrame = 0;
}

std::vector<BltCopyDesc> g_copies;
std::vector<BltRect> g_srcRects;
ULONG RecordCopy(BltLibHandle, BltCopyDesc* r) {
  g_copies.push_back(*r);
  // The first source rectangle is taken during the call, so the tests need not follow SrcRects
  // after the slot has released its request memory.
  g_srcRects.push_back(r->SrcRects[0]);
  return 0;
}

TEST_F(Hwl6Mgpu, TransferCopiesTheRowsAndKeepsDepthMasks) {
  // The fixture does not replace the blit table, so each test here that records copies saves the
  // table, installs the recorder and restores the table at its end.
  const Hwl6BltEntries saved = g_Hwl6Blt;
  g_Hwl6Blt.pfnCopy = RecordCopy;
  g_copies.clear(), g_srcRects.clear();
  Surf src(256, 256, DDSCAPS_3DDEVICE), dst(256, 256, DDSCAPS_3DDEVICE);
  MgpuTransferRequest q{};
  q.ulFlags = MGPU_TRANSFER_ALT_ADDRESS | MGPU_TRANSFER_CONDITIONAL;
  q.ulTargetWord = 2;
  // The first row and the count become the rectangle's top and bottom: 16 and 16 + 32 = 48.
  q.ulSourceRow = 16, q.ulRowCount = 32;
  q.pSource = src.s(), q.pTarget = dst.s();
  src.s()->ulSurfFlags |= 0x800000;
  src.s()->ulSurfFlags3 |= 0x2000;  // metadata: the compressed mark goes
  dst.s()->ulSurfFlags3 |= 0x20000;  // a depth target: both valid masks gain the target GPUs
  // The contents start out valid on the GPU of bit 0. Adding target word 2 gives 1 | 2 = 3, the
  // value expected in both surfaces' low byte.
  src.s()->ulMgpuValid = 1;
  EXPECT_EQ(dHwl6MgpuTransfer(device.get(), &q), S_OK);
  ASSERT_EQ(g_copies.size(), 1u);
  EXPECT_EQ(g_srcRects[0].top, 16);
  EXPECT_EQ(g_srcRects[0].bottom, 48);
  EXPECT_EQ(g_copies[0].Dst.Flags & HWL_DESC_ALT_ADDRESS, HWL_DESC_ALT_ADDRESS);
  EXPECT_EQ(src.s()->ulSurfFlags & 0x800000, 0u);
  EXPECT_EQ(src.s()->ulMgpuValid & 0xFF, 3u);
  EXPECT_EQ(dst.s()->ulMgpuValid & 0xFF, 3u);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  // No request memory, or no request: E_FAIL, no copy, and no GPU claims the depth contents.
  src.s()->ulMgpuValid = 1, dst.s()->ulMgpuValid = 0;
  device->LibClient.bScratchInUse = 1;
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwl6MgpuTransfer(device.get(), &q), E_FAIL);
  EngTestClearAllocationFailure();
  // The whole word is compared here, not just the low byte. The masks may be widened only once the
  // request memory is there, or a GPU would be taken to hold depth that was not copied to it.
  EXPECT_EQ(src.s()->ulMgpuValid, 1u);
  EXPECT_EQ(dst.s()->ulMgpuValid, 0u);
  device->LibClient.bScratchInUse = 0;
  EXPECT_EQ(dHwl6MgpuTransfer(device.get(), nullptr), E_FAIL);
  // Still the one copy from the transfer that succeeded.
  EXPECT_EQ(g_copies.size(), 1u);
  g_Hwl6Blt = saved;
}

TEST_F(Hwl6Mgpu, SplitTransferCarriesBothOfTheTargetsRectanglesAndItsGpuWords) {
  const Hwl6BltEntries saved = g_Hwl6Blt;
  g_Hwl6Blt.pfnCopy = RecordCopy;
  g_copies.clear(), g_srcRects.clear();
  Surf src(1280, 1024, DDSCAPS_3DDEVICE), dst(1280, 1024, DDSCAPS_3DDEVICE);
  const ULONG split[8] = {0, 0, 1280, 512, 0, 512, 1280, 1024};
  // Only the target is given split rectangles, so finding them in the block shows which surface
  // they were read from.
  std::memcpy(dst.s()->aulMgpuSplit, split, sizeof(split));
  device->ulGpuCount = 2, device->ulGpusPerFrame = 2, device->ulMgpuMode = 2;
  MgpuTransferRequest q{};
  q.ulFlags = MGPU_TRANSFER_FILL_BLOCK | MGPU_TRANSFER_ALT_ADDRESS;
  // The source and target GPU words go into the two surface descriptors, while the target word
  // goes into the multi-GPU block.
  q.ulSourceGpuWord = 1, q.ulTargetGpuWord = 2, q.ulTargetWord = 2;
  q.pSource = src.s(), q.pTarget = dst.s();
  EXPECT_EQ(dHwl6MgpuTransfer(device.get(), &q), S_OK);
  ASSERT_EQ(g_copies.size(), 1u);
  const MgpuBlitInfo* block = pHwl6MgpuBlock(&g_copies[0]);
  EXPECT_EQ(block->ulGpusPerFrame, 2u);
  EXPECT_EQ(block->ulMode, 1u);
  EXPECT_EQ(std::vector<ULONG>(block->aulSplit[0], block->aulSplit[0] + 4), (std::vector<ULONG>{0, 0, 1280, 512}));
  EXPECT_EQ(std::vector<ULONG>(block->aulSplit[1], block->aulSplit[1] + 4), (std::vector<ULONG>{0, 512, 1280, 1024}));
  EXPECT_EQ(block->ulTargetWord, 2u) << "the target word in the block";
  EXPECT_EQ(ulHwlDescGpuWord(g_copies[0].Src), 1u);
  EXPECT_EQ(ulHwlDescGpuWord(g_copies[0].Dst), 2u);

  // Without flag bit 1 the block stays empty.
  g_copies.clear(), g_srcRects.clear();
  // The device stays in split mode, so the empty block can only be due to the missing flag.
  q.ulFlags = 0;
  EXPECT_EQ(dHwl6MgpuTransfer(device.get(), &q), S_OK);
  ASSERT_EQ(g_copies.size(), 1u);
  EXPECT_EQ(pHwl6MgpuBlock(&g_copies[0])->ulMode, 0u);
  EXPECT_EQ(pHwl6MgpuBlock(&g_copies[0])->ulGpusPerFrame, 0u);
  device->ulGpuCount = 1, device->ulGpusPerFrame = 0;
  g_Hwl6Blt = saved;
}

// A depth transfer with flag bit 1 in split or tiled mode expands the target's depth under the
// target GPUs and leaves the valid masks alone; in any other mode it widens both valid masks.
TEST_F(Hwl6Mgpu, DepthTransfersExpandTheTargetOrWidenTheValidMasksByMode) {
  const Hwl6BltEntries saved = g_Hwl6Blt;
  g_Hwl6Blt.pfnCopy = RecordCopy;
  device->ulGpuCount = 2, device->ulGpusPerFrame = 2;
  // The last two rows each break one of the two conditions, split mode without the flag and
  // another mode with it, so neither is enough by itself.
  struct Case {
    ULONG mode, flags;
    bool expandsTarget;
  } cases[] = {
      {2, MGPU_TRANSFER_FILL_BLOCK, true},
      {3, MGPU_TRANSFER_FILL_BLOCK, true},
      {2, 0, false},
      {4, MGPU_TRANSFER_FILL_BLOCK, false},
  };
  for (const Case& c : cases) {
    g_copies.clear(), g_srcRects.clear();
    // New surfaces for each case, since a depth-expanded mark left by one case would decide the
    // check in the next.
    Surf src(64, 64, DDSCAPS_3DDEVICE), dst(64, 64, DDSCAPS_3DDEVICE);
    src.s()->ulSurfFlags3 |= 0x20000, dst.s()->ulSurfFlags3 |= 0x20000;  // depth, no metadata
    src.s()->ulMgpuValid = 1, dst.s()->ulMgpuValid = 0;
    device->ulMgpuMode = c.mode;
    MgpuTransferRequest q{};
    q.ulFlags = c.flags, q.ulTargetWord = 2;
    q.pSource = src.s(), q.pTarget = dst.s();
    // Expanding the target works under a pushed GPU mask. The depth is noted first so that a push
    // without its pop shows up below.
    const LONG depth = device->MaskStack.lDepth;
    EXPECT_EQ(dHwl6MgpuTransfer(device.get(), &q), S_OK) << c.mode;
    EXPECT_EQ(g_copies.size(), 1u) << c.mode;
    EXPECT_NE(pHwl6Words(src.s())->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED, 0u) << "a depth source is expanded first";
    EXPECT_EQ((pHwl6Words(dst.s())->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED) != 0, c.expandsTarget) << c.mode;
    EXPECT_EQ(device->MaskStack.lDepth, depth) << "the target mask is popped again";
    // Widening gives both surfaces the source's mask plus the target word, 1 | 2 = 3. Where the
    // target was expanded instead, the masks keep their starting values, 1 and 0.
    EXPECT_EQ(src.s()->ulMgpuValid & 0xFF, c.expandsTarget ? 1u : 3u) << c.mode;
    EXPECT_EQ(dst.s()->ulMgpuValid & 0xFF, c.expandsTarget ? 0u : 3u) << c.mode;
  }
  device->ulGpuCount = 1, device->ulGpusPerFrame = 0;
  g_Hwl6Blt = saved;
}

TEST_F(Hwl6Mgpu, PresentCopyOfAnAllocationsRange) {
  const Hwl6BltEntries saved = g_Hwl6Blt;
  g_Hwl6Blt.pfnCopy = RecordCopy;
  g_copies.clear(), g_srcRects.clear();
  AllocRecord alloc{};
  alloc.ullGpuAddr = 0x100000000ull;
  alloc.ulSize = 8192;
  // Offset 256 is added to the allocation's address, 0x100000000 + 0x100, and source and target
  // both get the result. The 4096 bytes become a row 1024 wide, at four bytes an element.
  HwPresentCopyRequest q{0, 256, 4096, &alloc, nullptr};
  EXPECT_EQ(dHwl6MgpuPresentCopy(device.get(), &q), S_OK);
  ASSERT_EQ(g_copies.size(), 1u);
  EXPECT_EQ(g_copies[0].Src.GpuAddress.Value(), 0x100000100ull);
  EXPECT_EQ(g_copies[0].Dst.GpuAddress.Value(), 0x100000100ull);
  EXPECT_EQ(g_srcRects[0].right, 1024);
  // The start still lies inside the 8192 bytes, but the range would end at 8000 + 4096 = 12096.
  // Such a range is skipped whole, not shortened, and the call still succeeds.
  q.ulOffset = 8000;  // past the allocation's end
  EXPECT_EQ(dHwl6MgpuPresentCopy(device.get(), &q), S_OK);
  EXPECT_EQ(g_copies.size(), 1u) << "nothing copied";
  EXPECT_EQ(dHwl6MgpuPresentCopy(device.get(), nullptr), E_FAIL);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  g_Hwl6Blt = saved;
}

TEST_F(Hwl6Mgpu, SyncSurfaceTakesItsRequestBeforeLookingForTheCompanion) {
  Surf surf(64, 64, DDSCAPS_3DDEVICE);
  MgpuSyncSurfaceRequest request{0, surf.s()};
  EXPECT_EQ(dHwl6MgpuSyncSurface(device.get(), &request), S_OK) << "no owning context: nothing to do";
  EXPECT_EQ(dHwl6MgpuSyncSurface(device.get(), nullptr), MakeDdHresult(0x827));
  // With an owning context the slot no longer returns early and goes on to take its request
  // memory, which is then made to fail.
  surf.s()->pOwnerContext = &currentCtx;
  surf.s()->ulSurfFlags |= 0x40;
  device->LibClient.bScratchInUse = 1;
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwl6MgpuSyncSurface(device.get(), &request), MakeDdHresult(0x827))
      << "reported although no companion would have been touched";
  EngTestClearAllocationFailure();
  device->LibClient.bScratchInUse = 0;
  // Cleared so that the check after the next call sees only what that call sets.
  current.ulReemit = 0;
  EXPECT_EQ(dHwl6MgpuSyncSurface(device.get(), &request), S_OK);
  EXPECT_EQ(current.ulReemit, 0u) << "no companion: no copy and no re-emit";
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
}

// The sync operations are plain function pointers, so the companion to hand out is passed through
// this global.
SurfRecord* g_companion = nullptr;
SurfRecord* Companion(SurfRecord*) { return g_companion; }
// Fills in just the two sizes, which is enough for the check on the target's width.
void DescribeNothing(DeviceRecord*, SurfRecord* s, BltSurfaceDesc* d) { d->Width = s->ulWidth, d->Height = s->ulHeight; }
ULONG g_syncReemits = 0;
void CountReemit(DeviceRecord*) { ++g_syncReemits; }

TEST_F(Hwl6Mgpu, SyncSurfaceCopiesTheCompanionBackWithTheFamilysPeerFlag) {
  const Hwl6BltEntries saved = g_Hwl6Blt;
  g_Hwl6Blt.pfnCopy = RecordCopy;
  Surf surf(128, 64, DDSCAPS_3DDEVICE), companion(128, 64, DDSCAPS_3DDEVICE);
  surf.s()->pOwnerContext = &currentCtx;
  surf.s()->ulSurfFlags |= HWL_SURF_MS_COMPANION;
  g_companion = companion.s();
  // The copy operation is the family's own, which ends in the recorder installed above. The 0x2 is
  // the flag matched against each case's marks: marks 0x2 ask for the filtered copy, marks 0x1 do
  // not.
  const HwlMgpuSyncOps ops = {Companion, DescribeNothing, ulHwl6BltCopy, 0x2, TRUE, CountReemit};
  MgpuSyncSurfaceRequest request{0, surf.s()};
  struct Case {
    ULONG marks;
    bool filtered;
  } cases[] = {{0x2, true}, {0x1, false}};
  for (const Case& c : cases) {
    g_copies.clear(), g_syncReemits = 0;
    // The shared routine is called directly instead of the family's slot, so that the test can
    // pass its own operations and marks.
    EXPECT_EQ(dHwlMgpuSyncSurface(device.get(), &request, ops, c.marks), S_OK);
    ASSERT_EQ(g_copies.size(), 1u) << c.marks;
    // All the bits of 0x83 must be set for the copy to count as filtered; having some of them is
    // not enough.
    EXPECT_EQ((g_copies[0].Flags & 0x83) == 0x83, c.filtered) << c.marks;
    EXPECT_EQ(g_copies[0].Dst.Width, 128u);
    EXPECT_EQ(g_syncReemits, 1u);
  }
  g_companion = nullptr;
  g_Hwl6Blt = saved;
}

// No filler stands in for a missing operation any more: each family's own fill must give every slot
// the contract calls without a test, on every chip kind.
TEST(HwlTables, EveryRequiredSlotOfBothFamiliesIsFilled) {
  struct Chip {
    ULONG family, code, revision;
  } chips[] = {{6, 70, 3}, {6, 71, 23}, {6, 75, 0}, {6, 81, 5}, {8, 90, 19}, {8, 91, 20}, {8, 100, 30}};
  for (const Chip& c : chips) {
    // Each chip gets a new zeroed record and table, so a slot filled for one chip cannot hide a
    // gap in the next.
    auto record = std::make_unique<DeviceRecord>();
    record->ulChipFamily = c.code, record->ulChipRevision = c.revision, record->ulFamilyCode = c.family;
    HwlDispatchTable table{};
    // The two fills take their arguments in opposite order: family 6 the record first, family 8
    // the table first.
    const HRESULT hr = c.family == 6 ? dHwl6FillDispatch(record.get(), &table) : dHwl8FillDispatch(&table, record.get());
    ASSERT_EQ(hr, S_OK) << "chip " << c.code;
    for (ULONG i = 0; i < HWL_SLOT_COUNT; ++i) {
      if (!kHwlSlotInfo[i].required) continue;
      EXPECT_NE(table.slot(i), 0u) << "chip " << c.code << " slot " << i << " " << kHwlSlotInfo[i].name;
    }
    // Disable has to release what the fill allocated for the record. The count after the loop
    // finds whatever any chip left behind.
    EXPECT_EQ(c.family == 6 ? dHwl6Disable(record.get()) : dHwl8Disable(record.get()), S_OK);
  }
  EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), 0u);
}

}  // namespace
