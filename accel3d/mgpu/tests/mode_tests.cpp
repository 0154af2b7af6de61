// The multi-GPU mode choice over settings, boards and applications, the report values, and the
// status text drawn from the choice.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mgpu_fixture.h"

namespace {
using mgpu_test::MgpuDevice;

// Runs the mode choice against the fixture's boards, processes and settings, then checks the
// device fields, the reports sent to the display and the status text. A typical test sets the
// words, the primary and the board, names a process, calls lMgpuChooseMode and reads the result;
// vMgpuReset returns the device to one GPU before the next choice. Status drawing ends in colour
// fills, which RecordFill collects through the Fills pointer so that rectangles can be checked
// without a real surface.
struct Fill {
  RECTL rect;
  ULONG colour;
};
// The fill hook receives only the device and the request, so the test's list is reached through
// this pointer. While it is null, fills are accepted and dropped.
std::vector<Fill>* Fills = nullptr;
HRESULT APIENTRY RecordFill(DeviceRecord*, PVOID request) {
  const auto* r = static_cast<const DdFillRequest*>(request);
  if (Fills) Fills->push_back({r->rect, r->ulColour});
  return S_OK;
}

class MgpuMode : public MgpuDevice {
 protected:
  // The base SetUp has to run first because it creates the device that the fill hook is stored in.
  void SetUp() override {
    MgpuDevice::SetUp();
    primary = static_cast<SurfRecord*>(::operator new(sizeof(SurfRecord)));
    std::memset(primary, 0, sizeof(SurfRecord));
    status = static_cast<SurfRecord*>(::operator new(sizeof(SurfRecord)));
    std::memset(status, 0, sizeof(SurfRecord));
    status->ulWidth = STATUS_SURFACE_WIDTH;
    status->ulHeight = STATUS_SURFACE_HEIGHT;
    device->Hwl.pfnColorFill = &RecordFill;
    Fills = &fills;
  }
  void TearDown() override {
    Fills = nullptr;
    // The device must let go of the status surface before its memory is freed, and the base
    // TearDown comes last because it frees the device itself.
    device->pSurfStatusText = nullptr;
    ::operator delete(primary);
    ::operator delete(status);
    MgpuDevice::TearDown();
  }
  void Primary(ULONG w, ULONG h) {
    primary->ulWidth = w;
    primary->ulHeight = h;
    device->pSurfCurrentPrimary = primary;
  }
  // Runs one line writer into a buffer of the standard size. The returned count must equal the
  // string's length, so it leaves out the terminator.
  std::string Line(ULONG (*writer)(DeviceRecord*, ULONG, char*, ULONG), ULONG reasons) {
    char text[STATUS_LINE_BYTES];
    const ULONG n = writer(device, reasons, text, sizeof(text));
    EXPECT_EQ(n, std::strlen(text));
    return text;
  }
  // The link serves the first head (an empty link-head mask); the second head stands for no link.
  static ULONG Head(bool link) { return link ? 0 : 1; }
  SurfRecord* primary = nullptr;
  SurfRecord* status = nullptr;
  std::vector<Fill> fills;
};

TEST_F(MgpuMode, ChoiceTable) {
  // Each row holds the settings and board that go in, then the expected split mode,
  // alternate-frame mode, GPU count, reason bits and two masks. Alternating frames gives masks 1
  // and 2; one GPU gives 1 and 1; the four-GPU row splits each frame, so both its masks are 3, the
  // bits of two GPUs together.
  struct Case {
    const char* name;
    ULONG gpus;
    bool link;
    const char* image;
    ULONG gemelMode;
    ULONG sorrel;
    ULONG rotation;
    ULONG primaryW, primaryH;  // 0: no primary known
    ULONG split, afr, gpuCount, reason;
    ULONG mask0, mask1;
  } cases[] = {
      {"tiled with AFR ends as pure AFR", 2, true, "viewer.exe", 11, 1, 0, 1920, 1080, 0, 1, 2, 0, 1, 2},
      {"super-sampling, anti-aliasing off", 2, true, "SplinterCell.exe", 4, 1, 0, 1920, 1080, 0, 1, 2, 0x12, 1, 2},
      {"automatic without SorrelAI", 2, true, "viewer.exe", 100, 0, 0, 1920, 1080, 0, 0, 1, 0x8, 1, 1},
      {"rotated head", 2, true, "SplinterCell2.exe", 100, 1, 1, 1920, 1080, 0, 0, 1, 0x4, 1, 1},
      {"small screen", 2, false, "viewer.exe", 100, 1, 0, 640, 480, 0, 0, 1, 0, 1, 1},
      {"800 x 600 is not small", 2, false, "viewer.exe", 100, 1, 0, 800, 600, 0, 1, 2, 0, 1, 2},
      {"application 28 without a primary", 2, true, "BF2.exe", 100, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {"application 28 with a primary", 2, true, "BF2.exe", 100, 1, 0, 1600, 1200, 0, 1, 2, 0x10, 1, 2},
      {"exclusion without a link", 2, false, "BF2.exe", 100, 1, 0, 1600, 1200, 0, 0, 1, 0x21, 1, 1},
      {"one-GPU list", 2, true, "pop.exe", 100, 1, 0, 1920, 1080, 0, 0, 1, 0x1, 1, 1},
      {"unlisted: compatible AFR", 2, true, "viewer.exe", 100, 1, 0, 1920, 1080, 0, 1, 2, 0, 1, 2},
      {"desktop compositor", 2, true, "Dwm.exe", 1, 1, 0, 1920, 1080, 0, 0, 1, 0, 1, 1},
      {"four GPUs", 4, true, "viewer.exe", 2, 1, 0, 1920, 1080, 2, 0, 2, 0, 3, 3},
      {"mode 0", 2, true, "viewer.exe", 0, 1, 0, 1920, 1080, 0, 0, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    word(SET_GemelMode) = c.gemelMode;
    word(SET_SorrelAI) = c.sorrel;
    device->ChipInfo.aulAdapter[13] = c.rotation;
    // The pointer would otherwise carry over from the row before, and the row without a primary
    // depends on it being null.
    device->pSurfCurrentPrimary = nullptr;
    if (c.primaryW) Primary(c.primaryW, c.primaryH);
    Board(c.gpus, c.link);
    // Each row gets its own process id from its index, 500 for the first and 513 for the last, so
    // every choice is made for a new process.
    Process(500 + static_cast<ULONG>(&c - cases), std::string("C:\\Games\\") + c.image);
    lMgpuChooseMode(Head(c.link), device);
    EXPECT_EQ(device->ulMgpuMode, c.split);
    EXPECT_EQ(device->ulAfrMode, c.afr);
    EXPECT_EQ(device->ulGpuCount, c.gpuCount);
    EXPECT_EQ(device->Mgpu.ulReason, c.reason);
    EXPECT_EQ(ulMgpuMask(device, 2), c.mask0);
    // The first mask is read at the frame index the choice leaves behind, the second at frame 1.
    // Only alternating rows change between the two.
    device->ulFrameIndex = 1;
    EXPECT_EQ(ulMgpuMask(device, 2), c.mask1);
    // The active flag must agree with bMgpuModeOn in every row, whether the choice ended on one
    // GPU or more.
    EXPECT_EQ(device->Mgpu.ulStateFlags & MGPU_STATE_ACTIVE, bMgpuModeOn(device) ? MGPU_STATE_ACTIVE : 0u);
    vMgpuReset(device);
  }
}

TEST_F(MgpuMode, UnlistedAutomaticIsCompatibleAfrWithSplitDefaultOtherwise) {
  Primary(1920, 1080);
  Board(2, true);
  Process(600, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(true), device);
  EXPECT_EQ(device->Mgpu.ulCompatAfr, 1u);
  vMgpuReset(device);
  // With the compatible form forbidden, the same unlisted program falls back to split mode 2,
  // where each group mask holds a single GPU: 1 for the first and 2 for the second.
  word(SET_GemelAllowCompatibleAFR) = 0;
  Process(601, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(true), device);
  EXPECT_EQ(device->ulMgpuMode, 2u);
  EXPECT_EQ(device->ulAfrMode, 0u);
  EXPECT_EQ(device->Mgpu.aulGroupMask[0], 1u);
  EXPECT_EQ(device->Mgpu.aulGroupMask[1], 2u);
}

TEST_F(MgpuMode, ProfileMgpuEnableOverridesTheLists) {
  Primary(1920, 1080);
  Board(2, true);
  // The record is stored under the id that Process sets next, because the driver's answers are
  // looked up by process id.
  display.profiles[700] = sim::BuildProfileData({{"MgpuEnable", "Off"}});
  Process(700, "C:\\Games\\SplinterCell2.exe");  // on the alternate-frame list
  lMgpuChooseMode(Head(true), device);
  EXPECT_FALSE(bMgpuModeOn(device));
  vMgpuReset(device);
  display.profiles[701] = sim::BuildProfileData({{"MgpuEnable", "On"}});
  Process(701, "C:\\Games\\pop.exe");  // on the one-GPU list
  lMgpuChooseMode(Head(true), device);
  EXPECT_TRUE(bMgpuModeOn(device));  // enabled, and on no alternate-frame list: the compatible form
  EXPECT_EQ(device->ulAfrMode, 1u);
  EXPECT_EQ(device->Mgpu.ulCompatAfr, 1u);
}

TEST_F(MgpuMode, ReportValues) {
  // The report follows more than the chosen mode: super-sampling reports its hardware value only
  // with hardware blending, and forced pass-through reports no link even on a board that has one.
  struct Case {
    const char* name;
    bool link;
    ULONG gemelMode;
    ULONG superAaHw;
    ULONG passthrough;
    ULONG report;
  } cases[] = {
      {"alternate frame, link", true, 1, 0, 0, MGPU_REPORT_AFR},
      {"alternate frame, no link", false, 1, 0, 0, MGPU_REPORT_NO_LINK},
      {"split, link", true, 2, 0, 0, MGPU_REPORT_SPLIT},
      {"tiled, link", true, 3, 0, 0, MGPU_REPORT_SPLIT},
      {"super-sampling, hardware blending", true, 4, 1, 0, MGPU_REPORT_SUPER_AA_HW},
      {"super-sampling, software blending", true, 4, 0, 0, MGPU_REPORT_OFF},
      {"super-sampling without a link", false, 4, 1, 0, MGPU_REPORT_NO_LINK},
      {"pass-through forced", true, 1, 0, 1, MGPU_REPORT_NO_LINK},
  };
  Primary(1920, 1080);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    word(SET_GemelMode) = c.gemelMode;
    word(SET_GemelSuperAAHw) = c.superAaHw;
    word(SET_GemelForceDonglePassthrough) = c.passthrough;
    Board(2, c.link);
    Process(800, "C:\\Games\\viewer.exe");
    display.reports.clear();
    lMgpuChooseMode(Head(c.link), device);
    ASSERT_FALSE(display.reports.empty());
    // Only the last report is compared, so a choice may send others before it.
    EXPECT_EQ(display.reports.back(), c.report);
    display.reports.clear();
    vMgpuReset(device);
    // The reset sends exactly one report, and it says the mode is off.
    ASSERT_EQ(display.reports.size(), 1u);
    EXPECT_EQ(display.reports.back(), MGPU_REPORT_OFF);
  }
}

TEST_F(MgpuMode, LinkCountsOnlyForTheHeadsItServes) {
  Primary(1920, 1080);
  word(SET_GemelMode) = 1;
  // The mask has one bit per head. Mask 0x2 serves head 1 and not head 0, while an empty mask
  // serves head 0 only. In the last row mask 0x1 does match head 0, but the cleared dongle setting
  // still makes the link unusable.
  struct Case {
    ULONG headMask, head, dongle;
    ULONG linkUsable, report;
  } cases[] = {{0x2, 0, 1, 0, MGPU_REPORT_NO_LINK},
               {0x2, 1, 1, 1, MGPU_REPORT_AFR},
               {0x0, 0, 1, 1, MGPU_REPORT_AFR},
               {0x0, 1, 1, 0, MGPU_REPORT_NO_LINK},
               {0x1, 0, 0, 0, MGPU_REPORT_NO_LINK}};
  for (const Case& c : cases) {
    word(SET_GemelDongle) = c.dongle;
    Board(2, true);
    // Board does not write the head mask, so each row sets it after the board is described and
    // before the choice.
    device->Topology.ulLinkHeadMask = c.headMask;
    Process(950, "C:\\Games\\viewer.exe");
    display.reports.clear();
    lMgpuChooseMode(c.head, device);
    EXPECT_EQ(device->ulLinkUsable, c.linkUsable) << c.headMask << " " << c.head;
    ASSERT_FALSE(display.reports.empty());
    EXPECT_EQ(display.reports.back(), c.report) << c.headMask << " " << c.head;
    vMgpuReset(device);
  }
}

TEST_F(MgpuMode, ANewProcessOnOneGpuReportsTheModeOff) {
  Primary(1920, 1080);
  Board(2, true);
  Process(960, "C:\\Games\\SplinterCell2.exe");
  lMgpuChooseMode(Head(true), device);
  ASSERT_TRUE(bMgpuModeOn(device));
  // Drops the reports of the first choice, so the single entry expected below belongs to the
  // second process.
  display.reports.clear();
  Process(961, "C:\\Games\\pop.exe");
  lMgpuChooseMode(Head(true), device);
  EXPECT_FALSE(bMgpuModeOn(device));
  ASSERT_EQ(display.reports.size(), 1u);
  EXPECT_EQ(display.reports[0], MGPU_REPORT_OFF);
  // Frame 1 rendered on the second GPU under the earlier mode; its mask must fall back to 1, or
  // odd frames would still go there.
  EXPECT_EQ(device->aulFrameMask[1], 1u);
}

// The hooks receive only the device, so the counts live outside the fixture and the test has to
// zero them before use.
ULONG Starts = 0, Stops = 0;
LONG APIENTRY CountStart(DeviceRecord*) { return ++Starts, 0; }
void APIENTRY CountStop(DeviceRecord*) { ++Stops; }

TEST_F(MgpuMode, TheLayerStartsForTheHardwarePairAlone) {
  device->Hwl.pfnMgpuStart = reinterpret_cast<HwlOp>(&CountStart);
  device->Hwl.pfnMgpuStop = reinterpret_cast<HwlOp>(&CountStop);
  Starts = Stops = 0;
  Primary(1920, 1080);
  Board(2, true);
  word(SET_GemelMode) = 0;
  // The first mode word is 0 and the second is 3, so the hardware pair holds a split mode while
  // rendering keeps one GPU. That alone must start the layer, once, and the reset must stop it
  // once.
  word(SET_GemelModeSecond) = 3;
  Process(970, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(true), device);
  EXPECT_FALSE(bMgpuModeOn(device));  // rendering stays on one GPU
  EXPECT_EQ(device->Mgpu.ulHwSplitMode, 3u);
  EXPECT_EQ(device->Mgpu.ulHwAfrMode, 0u);
  EXPECT_EQ(Starts, 1u);
  vMgpuReset(device);
  EXPECT_EQ(Stops, 1u);
  EXPECT_EQ(device->Mgpu.ulHwSplitMode, 0u);
  // Nothing chosen, nothing started.
  word(SET_GemelModeSecond) = 0;
  Process(971, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(true), device);
  // Still 1 from the first choice: with both mode words at 0 the start hook is not called again.
  EXPECT_EQ(Starts, 1u);
}

// Software frame skipping starts counting at the choice that turns it on: N frames from
// "GemelSWAFRMaxFrameRate", the counter's frequency read. With the link there is nothing to skip.
TEST_F(MgpuMode, TheSoftwareFrameSkipStartsWithTheAlternateFrameChoice) {
  Board(2, false);
  Primary(1920, 1080);
  word(SET_GemelMode) = 1;
  word(SET_GemelSWAFRMaxFrameRate) = 25;
  Process(980, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(false), device);
  ASSERT_EQ(device->ulAfrMode, 1u);
  EXPECT_EQ(device->Mgpu.ulSwAfrSkip, 1u);
  EXPECT_EQ(device->Afr.ulSkipInterval, 25u);
  // The counter's frequency depends on the machine, so the test asks only that it was read.
  EXPECT_NE(device->Afr.ullSkipFrequency, 0u);
  vMgpuReset(device);
  // Cleared by hand so that a leftover interval of 25 cannot reach the zero check after the second
  // choice.
  device->Afr = AfrState{};
  Board(2, true);
  Process(981, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(true), device);
  ASSERT_EQ(device->ulAfrMode, 1u);
  EXPECT_EQ(device->Mgpu.ulSwAfrSkip, 0u);
  EXPECT_EQ(device->Afr.ulSkipInterval, 0u);
  vMgpuReset(device);
}

TEST_F(MgpuMode, ResetStateKeepsTheTopology) {
  Board(2, true);
  Primary(1920, 1080);
  word(SET_GemelMode) = 1;
  Process(900, "C:\\Games\\viewer.exe");
  lMgpuChooseMode(Head(true), device);
  ASSERT_TRUE(bMgpuModeOn(device));
  vMgpuReset(device);
  EXPECT_FALSE(bMgpuModeOn(device));
  EXPECT_EQ(device->ulGpuCount, 1u);
  EXPECT_EQ(device->Mgpu.ulStateFlags, 0u);
  // The reset clears what the choice decided, but the board's GPU count and the usable link
  // describe the hardware and must survive for the next choice.
  EXPECT_EQ(device->Topology.ulAdapterGpuCount, 2u);
  EXPECT_EQ(device->ulLinkUsable, 1u);
}

// ---- status text ----

TEST(StatusRows, RunsOfSetBits) {
  // Column 0 is the top bit and a run's end is exclusive. 0xA0 is 1010 0000, so columns 0 and 2
  // give {0, 1} and {2, 3}. The lowest bit is ignored, which is why 0xFF ends at 7 and 0x01 gives
  // no run.
  struct Case {
    ULONG bits;
    std::vector<std::pair<ULONG, ULONG>> runs;
  } cases[] = {
      {0xFF, {{0, 7}}},
      {0xA0, {{0, 1}, {2, 3}}},
      {0x01, {}},
      {0x00, {}},
      {0x7E, {{1, 7}}},
      {0xAA, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
  };
  for (const Case& c : cases) {
    // Seven columns hold at most four separate runs, as 0xAA shows, so four entries are enough.
    ULONG runs[4][2];
    const ULONG n = ulStatusRowRuns(c.bits, runs);
    ASSERT_EQ(n, c.runs.size()) << std::hex << c.bits;
    for (ULONG i = 0; i < n; ++i) {
      EXPECT_EQ(runs[i][0], c.runs[i].first) << std::hex << c.bits;
      EXPECT_EQ(runs[i][1], c.runs[i].second) << std::hex << c.bits;
    }
  }
}

TEST(StatusFont, RightmostColumnEmpty) {
  for (ULONG c = 0; c < 128; ++c) {
    // The run finder ignores the lowest bit, so a glyph that used it would lose its last column
    // when drawn.
    for (ULONG r = 0; r < 8; ++r) EXPECT_EQ(StatusFont[c][r] & 1, 0) << c;
  }
  // An entirely empty table would pass the loop above; this shows that at least one glyph has
  // pixels.
  EXPECT_NE(StatusFont['A'][1], 0);
}

TEST_F(MgpuMode, DisabledDrawsNothing) {
  vStatusTextDraw(device, 0);
  EXPECT_EQ(device->pSurfStatusText, nullptr);
  EXPECT_TRUE(fills.empty());
}

TEST_F(MgpuMode, GlyphsAreRowRunsInsideTheSurface) {
  vStatusGlyphDraw('A' + 128, 10, status, device, 16, 0xABCDEF);  // codes are taken modulo 128
  ULONG expected = 0;
  for (ULONG r = 0; r < 8; ++r) {
    ULONG runs[4][2];
    // One fill is expected for each run, so the total over the eight rows of 'A' is the exact fill
    // count.
    expected += ulStatusRowRuns(StatusFont['A'][r], runs);
  }
  ASSERT_EQ(fills.size(), expected);
  for (const Fill& f : fills) {
    EXPECT_EQ(f.colour, 0xABCDEFu);
    EXPECT_EQ(f.rect.bottom - f.rect.top, 1);
    EXPECT_GE(f.rect.left, 16);
    // The glyph starts at column 16 and has seven usable columns, so no fill may end beyond 16 + 7
    // = 23. Its eight rows cover 10 to 17.
    EXPECT_LE(f.rect.right, 23);
    EXPECT_GE(f.rect.top, 10);
    EXPECT_LT(f.rect.top, 18);
  }
  // At the surface's edges nothing reaches past it.
  fills.clear();
  // This glyph starts four columns before the right edge, so part of it must still be drawn; the
  // next one starts on the edge, where no column fits.
  vStatusGlyphDraw('W', 26, status, device, STATUS_SURFACE_WIDTH - 4, 1);
  vStatusGlyphDraw('W', 0, status, device, STATUS_SURFACE_WIDTH, 1);
  ASSERT_FALSE(fills.empty());
  for (const Fill& f : fills) {
    EXPECT_LE(f.rect.right, LONG(STATUS_SURFACE_WIDTH));
    EXPECT_LT(f.rect.top, LONG(STATUS_SURFACE_HEIGHT));
  }
}

TEST_F(MgpuMode, ModeLine) {
  Primary(1920, 1080);
  Board(2, true);
  Process(1000, "C:\\Games\\SplinterCell2.exe");
  lMgpuChooseMode(Head(true), device);
  // The numbers are the GPUs in use and the GPUs on the adapter, so the same board shows 2/2 here
  // and 1/2 after the reset.
  EXPECT_EQ(Line(&vStatusLineMgpu, device->Mgpu.ulReason), "DX9 Gemel Mode: Gemel;2/2;HW DP-AFR");
  EXPECT_EQ(Line(&vStatusLineMgpu, MGPU_REASON_APP_SETTINGS), "DX9 Gemel Mode: Gemel;2/2;HW CP-AFR");
  vMgpuReset(device);
  // Two reason bits are passed but one text comes out: the SorrelAI reason wins over the one-GPU
  // reason.
  EXPECT_EQ(Line(&vStatusLineMgpu, MGPU_REASON_SORREL_OFF | MGPU_REASON_ONE_GPU), "DX9 Gemel Mode: Solo;1/2;SorAI Off");
  EXPECT_EQ(Line(&vStatusLineMgpu, MGPU_REASON_NO_PRIMARY), "DX9 Gemel Mode: Solo;1/2;2-10-10-10 Mode");
  EXPECT_EQ(Line(&vStatusLineMgpu, 0), "DX9 Gemel Mode: Solo;1/2;");
  Board(1, false);
  // On a one-GPU adapter the line is fixed and the reason passed in does not show.
  EXPECT_EQ(Line(&vStatusLineMgpu, MGPU_REASON_ROTATION), "DX9 Solo Mode");
}

TEST_F(MgpuMode, AppAndProfileLines) {
  display.profiles[1100] =
      sim::BuildProfileData({{"Version", "2"}, {"CFAACaps", "0x1F"}, {"SuperAA", "Off"}, {"DRMDMABlt", "0"}, {"MaxGPUs", "1"}});
  Board(2, true);
  Process(1100, "C:\\Games\\FEAR.exe");
  // Loads the profile for the current process. The profile line is drawn from what this call
  // stored, so it is called again after each process change.
  ulAppProfileGet(device, nullptr);
  EXPECT_EQ(Line(&vStatusLineApp, 0), "APP: FEAR.exe;Detected;ver=1");
  // Values are normalised on output: "0x1F" is printed as hexadecimal without its prefix, and both
  // "Off" and "0" become FALSE.
  EXPECT_EQ(Line(&vStatusLineProfile, 0), "Ext Profile: Ver=2;CFAACaps=1F;SuperAA=FALSE;DRMDMABlt=FALSE;MaxGPUs=1;");
  Process(1101, "C:\\Games\\viewer.exe");
  ulAppProfileGet(device, nullptr);
  EXPECT_EQ(Line(&vStatusLineApp, 0), "APP: viewer.exe;Unknown");
  EXPECT_EQ(Line(&vStatusLineProfile, 0), "Ext Profile: ");
  // No profile call follows this change, yet the line reports the failure, so the application line
  // asks for the image name each time it is written.
  display.path = "";
  EXPECT_EQ(Line(&vStatusLineApp, 0), "APP: Failed");
}

TEST_F(MgpuMode, DrawKeepsTheMaskStack) {
  word(SET_DisplayEnable) = 1;
  word(SET_DisplayColor) = 0xFF00FF00;
  // The surface is supplied in advance, so the draw inside the mode choice already has somewhere
  // to put its text.
  device->pSurfStatusText = status;
  Primary(1920, 1080);
  Board(2, true);
  Process(1200, "C:\\Games\\SplinterCell2.exe");
  lMgpuChooseMode(Head(true), device);  // draws once
  ASSERT_FALSE(fills.empty());
  EXPECT_EQ(fills.front().colour, 0u);  // the whole surface is cleared first
  EXPECT_EQ(fills.front().rect.right, LONG(STATUS_SURFACE_WIDTH));
  const GpuMaskStack before = device->MaskStack;
  fills.clear();
  vStatusTextDraw(device, 0);
  // Drawing may change the GPU mask on the way, but the stack must come back byte for byte, or
  // later rendering would go to the wrong GPUs.
  EXPECT_EQ(std::memcmp(&before, &device->MaskStack, sizeof(before)), 0);
  ASSERT_GT(fills.size(), 1u);
  // Starts at 1 because the first fill is the clear, which uses colour 0 instead of the configured
  // text colour.
  for (size_t i = 1; i < fills.size(); ++i) {
    EXPECT_EQ(fills[i].colour, 0xFF00FF00u);
    EXPECT_LE(fills[i].rect.right, LONG(STATUS_SURFACE_WIDTH));
    EXPECT_LT(fills[i].rect.top, 30);
  }
}

}  // namespace
