// The multi-GPU fills both layers share (slots 83 and 84): the rectangles, colours and GPU masks of
// each fill on a two-GPU device, seen through recording family operations.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/device_record.h"
#include "core/library_client.h"
#include "core/settings.h"
#include "core/surf_record.h"
#include "eng/eng_test.h"
#include "core/blt_requests.h"
#include "hwl/mgpu_fills.h"
#include "mgpu/mgpu.h"
#include "hwl_test_support.h"
#include "win/status.h"

namespace {

// Runs the shared multi-GPU fill and transfer entries against operation tables whose functions
// note what they are handed, so the tests check requests rather than pixels. The entries call
// Record, RecordCopy or RecordTransfer, which append to file-level vectors; a fixture's SetUp
// empties those it checks, and a test with several cases has to clear them again between calls.
// The device is zeroed memory made to look like two GPUs, with a scratch request that the entries
// borrow and must give back. The copy-rectangle test stands apart and needs neither device nor
// recorder.
struct Fill {
  BltRect rect;
  float colour[4];
  ULONG flags;
  ULONG mask;  // the top of the GPU-mask stack while it ran
};
std::vector<Fill> g_fills;
ULONG g_prepared = 0, g_reemits = 0;

void Prepare(DeviceRecord*, SurfRecord*) { ++g_prepared; }
void Describe(DeviceRecord*, SurfRecord*, BltFillRequest*, BOOL) {}
// The mask has to be read here, while the fill runs, because a second pass's mask is popped again
// before the entry returns. A negative depth means an empty stack and is noted as mask 0. Only the
// first rectangle is kept, and the colour words are read back as the float bits they hold.
ULONG Record(DeviceRecord* d, BltFillDesc* r) {
  Fill f{r->Rects[0], {}, r->Flags, d->MaskStack.lDepth >= 0 ? d->MaskStack.aulEntry[d->MaskStack.lDepth] : 0};
  for (int k = 0; k < 4; ++k) f.colour[k] = std::bit_cast<float>(r->FillColor[k]);
  g_fills.push_back(f);
  return 0;
}
void Reemit(DeviceRecord*) { ++g_reemits; }
const HwlMgpuFillOps kOps = {Prepare, Describe, Record, Reemit};

class MgpuFills : public ::testing::Test {
 protected:
  // Depth 0 is the index of the top entry, so the stack starts with one mask, 3, which names both
  // GPUs. A test that checks the depth expects 0 again afterwards.
  void SetUp() override {
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 2;
    device->MaskStack.lDepth = 0;
    device->MaskStack.aulEntry[0] = 3;
    device->pScratchRequest = scratch.data();
    surf.ulWidth = 1280, surf.ulHeight = 1024;
    g_fills.clear(), g_prepared = g_reemits = 0;
  }
  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device{static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord)))};
  std::vector<ULONGLONG> scratch = std::vector<ULONGLONG>(BLT_SCRATCH_REQUEST_BYTES / 8 + 1);
  SurfRecord surf{};
};

TEST_F(MgpuFills, PrimaryFillCoversTheSurface) {
  ASSERT_EQ(dHwlMgpuFillPrimary(device.get(), &surf, kOps), S_OK);
  ASSERT_EQ(g_fills.size(), 1u);
  EXPECT_EQ(g_fills[0].rect.right, 1280);
  EXPECT_EQ(g_fills[0].rect.bottom, 1024);
  EXPECT_EQ(g_fills[0].flags, HWL_MGPU_FILL_FLAGS);
  EXPECT_EQ(g_fills[0].colour[0] + g_fills[0].colour[3], 0.0f);
  EXPECT_EQ(surf.ulSurfFlags2 & HWL_SURF2_MGPU_FILLED, HWL_SURF2_MGPU_FILLED);
  EXPECT_EQ(g_reemits, 1u);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  // No request memory: E_FAIL, nothing prepared or filled.
  device->LibClient.bScratchInUse = 1;
  // With the scratch request marked busy the fill has to allocate one, and that allocation is made
  // to fail.
  EngTestFailAllocation(0, 0);
  g_prepared = 0;
  EXPECT_EQ(dHwlMgpuFillPrimary(device.get(), &surf, kOps), E_FAIL);
  EXPECT_EQ(dHwlMgpuVisualConfirm(device.get(), &surf, kOps), S_OK) << "no mode is active";
  device->Mgpu.ulHwSplitMode = 2;
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwlMgpuVisualConfirm(device.get(), &surf, kOps), E_FAIL);
  EngTestClearAllocationFailure();
  EXPECT_EQ(g_fills.size(), 1u);
}

TEST_F(MgpuFills, MarksBySplitKind) {
  // On the 1280 by 1024 surface a split gets a strip 4 pixels wide down the right edge, 1280 - 4 =
  // 1276, and the other kinds a 128-pixel square in the top right corner, 1280 - 128 = 1152. Two
  // of the cases draw the square twice, the second time for one GPU: mask 1 for super-sampling in
  // hardware, mask 2 for tiled.
  struct Case {
    const char* what;
    ULONG split, superAaHw;
    std::vector<BltRect> rects;
    std::vector<float> green;  // second colour channel of each fill
    std::vector<ULONG> masks;
  } cases[] = {
      {"split, no shared edge", 2, 0, {{1276, 0, 1280, 1024}}, {1.0f}, {3}},
      {"super-sampling", 4, 0, {{1152, 0, 1280, 128}}, {1.0f}, {3}},
      {"super-sampling in hardware", 4, 1, {{1152, 0, 1280, 128}, {1152, 0, 1280, 128}}, {1.0f, 1.0f}, {3, 1}},
      {"tiled", 3, 0, {{1152, 0, 1280, 128}, {1152, 0, 1280, 128}}, {0.0f, 1.0f}, {3, 2}},
  };
  device->ulMgpuMode = 2;  // a mode on: the frame mask is the device's
  device->aulFrameMask[0] = 3;
  for (const Case& c : cases) {
    g_fills.clear();
    device->Mgpu.ulHwSplitMode = c.split;
    device->Mgpu.ulSuperAaHw = c.superAaHw;
    ASSERT_EQ(dHwlMgpuVisualConfirm(device.get(), &surf, kOps), S_OK) << c.what;
    ASSERT_EQ(g_fills.size(), c.rects.size()) << c.what;
    for (size_t i = 0; i < g_fills.size(); ++i) {
      const BltRect& r = g_fills[i].rect;
      EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
                (std::vector<LONG>{c.rects[i].left, c.rects[i].top, c.rects[i].right, c.rects[i].bottom}))
          << c.what << " fill " << i;
      EXPECT_EQ(g_fills[i].colour[1], c.green[i]) << c.what << " fill " << i;
      EXPECT_EQ(g_fills[i].mask, c.masks[i]) << c.what << " fill " << i;
    }
    EXPECT_EQ(device->MaskStack.lDepth, 0) << c.what << ": the second pass's mask is popped";
  }
  // The shared edge of the two GPUs' split rectangles: a horizontal boundary gets a strip above it.
  g_fills.clear();
  device->Mgpu.ulHwSplitMode = 2;
  surf.ulSurfFlags2 |= HWL_SURF2_SPLIT_EDGE;
  // Two rectangles as left, top, right, bottom: the first ends at row 512 where the second begins,
  // so the strip takes rows 512 - 4 = 508 up to 512 across the full width.
  const ULONG split[8] = {0, 0, 1280, 512, 0, 512, 1280, 1024};
  std::memcpy(surf.aulMgpuSplit, split, sizeof(split));
  ASSERT_EQ(dHwlMgpuVisualConfirm(device.get(), &surf, kOps), S_OK);
  ASSERT_EQ(g_fills.size(), 1u);
  EXPECT_EQ(g_fills[0].rect.top, 508);
  EXPECT_EQ(g_fills[0].rect.bottom, 512);
  EXPECT_EQ(g_fills[0].rect.right, 1280);
}

TEST(MgpuCopyRect, RowsOfTheTransferCutToBothSurfaces) {
  SurfRecord src{}, dst{};
  src.ulWidth = 640, src.ulHeight = 480;
  dst.ulWidth = 800, dst.ulHeight = 400;
  // Both rectangles are min(640, 800) = 640 wide. A row count of 0 asks for all rows, here
  // min(480, 400) = 400. From source row 460 only 480 - 460 = 20 of the 64 rows remain, and the
  // target is cut to 20 as well. Target row 500 lies beyond 400, so both rectangles come back
  // empty, at row 0.
  struct Case {
    ULONG sourceRow, targetRow, rows;
    BltRect source, target;
  } cases[] = {
      {0, 0, 0, {0, 0, 640, 400}, {0, 0, 640, 400}},          // whole: the smaller surface's rows
      {100, 50, 64, {0, 100, 640, 164}, {0, 50, 640, 114}},
      {460, 0, 64, {0, 460, 640, 480}, {0, 0, 640, 20}},      // cut at the source's bottom
      {0, 500, 10, {0, 0, 640, 0}, {0, 0, 640, 0}},           // target row past the target: nothing
  };
  for (const Case& c : cases) {
    MgpuTransferRequest t{};
    t.pSource = &src, t.pTarget = &dst;
    t.ulSourceRow = c.sourceRow, t.ulTargetRow = c.targetRow, t.ulRowCount = c.rows;
    BltCopyRequest r;
    vHwOpDescCopyRect(&r, &t);
    EXPECT_EQ((std::vector<LONG>{r.SrcRect.top, r.SrcRect.right, r.SrcRect.bottom}),
              (std::vector<LONG>{c.source.top, c.source.right, c.source.bottom}))
        << c.sourceRow;
    EXPECT_EQ((std::vector<LONG>{r.DstRect.top, r.DstRect.bottom}), (std::vector<LONG>{c.target.top, c.target.bottom}))
        << c.targetRow;
    // The descriptor points into the request that holds it, so the request must stay where it is
    // while the descriptor is in use.
    EXPECT_EQ(r.Desc.SrcRects, &r.SrcRect);
  }
}


// ---- slot 77: the conditional transfer and the ordinary copy ----
std::vector<BltCopyDesc> g_copies;
std::vector<BltTransferRequest> g_transfers;
std::vector<BltCopyDesc> g_blocks;
void PrepareNothing(DeviceRecord*, const MgpuTransferRequest*) {}
void DescribeWidth(DeviceRecord*, SurfRecord* s, BltSurfaceDesc* desc) { desc->Width = s->ulWidth; }
ULONG RecordCopy(DeviceRecord*, BltCopyDesc* r) {
  g_copies.push_back(*r);
  return 1;  // ignored
}
ULONG RecordTransfer(DeviceRecord*, BltTransferRequest* r) {
  g_transfers.push_back(*r);
  return 1;
}
// Leaves a mark in the request when the block is asked for; finding it in the recorded copy shows
// that this ran before RecordCopy.
void RecordHeld(DeviceRecord*, const MgpuTransferRequest* q, BltCopyDesc* r) {
  if (q->ulFlags & MGPU_TRANSFER_FILL_BLOCK) r->PatternCount = 0x77;
}
constexpr HRESULT kNoMemory = 0x88760827;
const HwlMgpuTransferOps kTransfer = {PrepareNothing, DescribeWidth, RecordCopy, RecordTransfer, RecordHeld, kNoMemory};

// Public members, and dev() for the protected device, let the case table's lambdas change a
// fixture through a MgpuTransfers pointer; protected access from the generated test class would
// not reach through the base type.
class MgpuTransfers : public MgpuFills {
 public:
  void SetUp() override {
    // Has to come first: it zeroes the whole device record and would wipe the fields set below.
    MgpuFills::SetUp();
    g_copies.clear(), g_transfers.clear();
    settings.aulWord[SET_GemelEnableSWAFRCondAbort] = 1;
    device->pSettings = &settings;
    device->MgpuSync.ulMarkerGpuMask = 3;
    device->MgpuSync.ullMarkerBase = 0x1'0000'2000ull;
    device->MgpuSync.hMarkerAlloc = 0x66;
    device->MgpuSync.pCondTransferState = &condState;
    FrameOn(1);
    source.ulWidth = 256, target.ulWidth = 128;
    source.ulHeight = target.ulHeight = 64;
    q.ulFlags = MGPU_TRANSFER_CONDITIONAL | MGPU_TRANSFER_ALT_ADDRESS;
    q.ulSourceGpuWord = 0x11, q.ulTargetGpuWord = 0x22, q.ulTargetWord = 0x102;
    q.pSource = &source, q.pTarget = &target;
  }
  // The current alternate frame on GPU g of two.
  void FrameOn(ULONG g) {
    // Slot 0 holds mask 1 and slot 1 mask 2, so the frame index g selects GPU g.
    device->ulAfrMode = 1, device->ulFrameSlots = 2;
    device->aulFrameMask[0] = 1, device->aulFrameMask[1] = 2;
    device->ulFrameIndex = g;
  }
  DeviceRecord* dev() { return device.get(); }
  HwlSettings settings{};
  ULONG condState = 0;
  SurfRecord source{}, target{};
  MgpuTransferRequest q{};
};

TEST_F(MgpuTransfers, ConditionalTransferAbortsOnTheCurrentGpusMarkerWord) {
  ASSERT_EQ(dHwlMgpuTransfer(device.get(), &q, kTransfer), S_OK);
  ASSERT_EQ(g_transfers.size(), 1u);
  EXPECT_TRUE(g_copies.empty());
  const BltTransferRequest& t = g_transfers[0];
  EXPECT_EQ(t.Flags, HWL_TRANSFER_CONDITIONAL);
  EXPECT_EQ(t.FilterWord0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&condState)));
  // The marker address 0x1'0000'2000 travels as two words, low 0x2000 and high 0x1. GPU 1 uses the
  // first marker, with no offset added.
  EXPECT_EQ(t.FilterWord1, 0x2000u) << "GPU 1: word 0";
  EXPECT_EQ(t.FilterWord2, 0x1u);
  EXPECT_EQ(t.Src.Width, 256u);
  EXPECT_EQ(t.Dst.Width, 128u);
  EXPECT_EQ(ulHwlDescGpuWord(t.Src), 0x11u);
  EXPECT_EQ(ulHwlDescGpuWord(t.Dst), 0x22u);
  EXPECT_EQ(t.Dst.Flags & HWL_DESC_ALT_ADDRESS, HWL_DESC_ALT_ADDRESS);
  EXPECT_EQ(t.SampleMask, 0x102u) << "the target word in the target-GPU word";
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);

  // No request memory: the family's failure, nothing handed on.
  device->LibClient.bScratchInUse = 1;
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwlMgpuTransfer(device.get(), &q, kTransfer), kNoMemory);
  EngTestClearAllocationFailure();
  device->LibClient.bScratchInUse = 0;
  EXPECT_EQ(g_transfers.size(), 1u);
  EXPECT_TRUE(g_copies.empty());
}

TEST_F(MgpuTransfers, OrdinaryCopyWheneverTheConditionCannotBeMet) {
  struct Case {
    const char* what;
    void (*set)(MgpuTransfers*);
    bool familyForm = true;
  } cases[] = {
      {"GPU 0: its word would lie before the markers", [](MgpuTransfers* t) { t->FrameOn(0); }},
      {"no bit 31", [](MgpuTransfers* t) { t->q.ulFlags &= ~MGPU_TRANSFER_CONDITIONAL; }},
      {"GemelEnableSWAFRCondAbort off", [](MgpuTransfers* t) { t->settings.aulWord[SET_GemelEnableSWAFRCondAbort] = 0; }},
      {"no marker allocation", [](MgpuTransfers* t) { t->dev()->MgpuSync.hMarkerAlloc = 0; }},
      {"no state block", [](MgpuTransfers* t) { t->dev()->MgpuSync.pCondTransferState = nullptr; }},
      {"no family form", [](MgpuTransfers*) {}, false},
  };
  for (const Case& c : cases) {
    // Starts each case from a transfer that would be conditional, undoing the change the previous
    // case made, and empties the recorders.
    SetUp();
    c.set(this);
    HwlMgpuTransferOps ops = kTransfer;
    if (!c.familyForm) ops.pfnTransfer = nullptr;
    ASSERT_EQ(dHwlMgpuTransfer(device.get(), &q, ops), S_OK) << c.what;
    EXPECT_TRUE(g_transfers.empty()) << c.what;
    ASSERT_EQ(g_copies.size(), 1u) << c.what;
    const BltCopyDesc& r = g_copies[0];
    EXPECT_EQ(r.Src.Width, 256u) << c.what;
    EXPECT_EQ(ulHwlDescGpuWord(r.Src), 0x11u) << c.what;
    EXPECT_EQ(ulHwlDescGpuWord(r.Dst), 0x22u) << c.what;
    EXPECT_EQ(r.SampleMask, 0x102u) << c.what;
    EXPECT_EQ(r.PatternCount, 0u) << "no block without flag bit 1";
    EXPECT_EQ(device->LibClient.bScratchInUse, 0u) << c.what;
  }
  // Flag bit 1 asks the family's block; without bit 2 the target keeps its own address and word.
  SetUp();
  // Replaces the whole flag word, so the conditional and alternate-address bits go too and the
  // request takes the ordinary copy path.
  q.ulFlags = MGPU_TRANSFER_FILL_BLOCK;
  ASSERT_EQ(dHwlMgpuTransfer(device.get(), &q, kTransfer), S_OK);
  ASSERT_EQ(g_copies.size(), 1u);
  EXPECT_EQ(g_copies[0].PatternCount, 0x77u);
  EXPECT_EQ(g_copies[0].Dst.Flags & HWL_DESC_ALT_ADDRESS, 0u);
  EXPECT_EQ(g_copies[0].SampleMask, 0u);
}

}  // namespace
