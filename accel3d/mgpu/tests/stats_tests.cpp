// Statistics capture: the window, frame bookkeeping, and the timing wrappers in the device's slots
// and the contexts' draw tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "mgpu/stats.h"
#include "win/status.h"

namespace {

// The clock every capture read goes through: each read steps it by `step`.
ULONGLONG g_clock = 0;
// Zero makes intervals last no time; a step of 7 makes a call timed by one read before and one
// after come out as 7 ticks.
ULONGLONG g_clockStep = 0;
ULONGLONG ullTestClock() {
  const ULONGLONG now = g_clock;
  g_clock += g_clockStep;
  return now;
}

// `slot` is the table slot of the stub that ran, or 100 plus the entry's kind for a draw, so both
// sorts of call share one list in calling order.
struct Call {
  ULONG slot;
  std::vector<ULONG_PTR> args;
};
std::vector<Call> g_calls;

// Each slot's stub returns its own number, here 0x11, so a test can tell that a wrapper passed the
// result back unchanged.
HRESULT APIENTRY dSlot11(DeviceRecord*, SurfRecord* s, PVOID a, PVOID b) {
  g_calls.push_back({11, {reinterpret_cast<ULONG_PTR>(s), reinterpret_cast<ULONG_PTR>(a), reinterpret_cast<ULONG_PTR>(b)}});
  return 0x11;
}
HRESULT APIENTRY dSlot13(DeviceRecord*, SurfRecord* s) {
  g_calls.push_back({13, {reinterpret_cast<ULONG_PTR>(s)}});
  return 0x13;
}
HRESULT APIENTRY dSlot20(DeviceRecord*, PVOID p) {
  g_calls.push_back({20, {reinterpret_cast<ULONG_PTR>(p)}});
  return 0x20;
}
HRESULT APIENTRY dSlot39(D3dContext*, ULONG full) {
  g_calls.push_back({39, {full}});
  return 0x39;
}
HRESULT APIENTRY dSlot44(D3dContext*, ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG f) {
  g_calls.push_back({44, {a, b, c, d, e, f}});
  return 0x44;
}
HRESULT APIENTRY dDraw(D3dContext*, ULONG kind, ULONG primitives, ULONG count) {
  g_calls.push_back({100 + kind, {primitives, count}});
  return S_OK;
}

// Owns a device record with five filled slots and the contexts linked to it. The tests drive the
// capture by frame begin and end, or install the hooks directly, and then compare tables, records
// and the calls the stubs noted.
struct StatsTest : ::testing::Test {
  DeviceRecord* device = nullptr;
  std::vector<D3dContext*> contexts;

  void SetUp() override {
    device = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    device->ulCpuClockMhz = 1000;
    Fill(11, reinterpret_cast<ULONG_PTR>(dSlot11));
    Fill(13, reinterpret_cast<ULONG_PTR>(dSlot13));
    Fill(20, reinterpret_cast<ULONG_PTR>(dSlot20));
    Fill(39, reinterpret_cast<ULONG_PTR>(dSlot39));
    Fill(44, reinterpret_cast<ULONG_PTR>(dSlot44));
    g_clock = 1000;
    g_clockStep = 0;
    g_calls.clear();
    vStatsSetTimeSource(ullTestClock);
  }
  void TearDown() override {
    // Stopping comes before the freeing, since it restores the contexts' draw tables and folds
    // their records into the device.
    lStatsStop(device);
    for (D3dContext* c : contexts) {
      if (c->pStats) EngFreeMem(c->pStats);
      std::free(c);
    }
    std::free(device);
    vStatsSetTimeSource(nullptr);
  }
  // A slot as the layer filled it: in the working table and in the statistics area's copy.
  void Fill(ULONG slot, ULONG_PTR fn) {
    reinterpret_cast<ULONG_PTR*>(&device->Hwl)[slot] = fn;
    // The saved copy is split in two arrays: slot 11 goes to index 7 of the first, slot 39 to
    // index 12 of the second. A slot below 4 or above 74 has no place in either.
    if (slot <= 26)
      device->Stats.aulSavedSlots4to26[slot - 4] = fn;
    else
      device->Stats.aulSavedSlots27to74[slot - 27] = fn;
  }
  D3dContext* AddContext() {
    auto* c = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    c->pDevice = device;
    for (PFN_D3D_DRAW& e : c->apfnOwnDraw) e = dDraw;
    // The draw table in use starts as the context's own, which is what the hooks must save and put
    // back. pStats stays null until a capture or a test supplies one.
    c->pDrawTable = c->apfnOwnDraw;
    c->pNext = device->D3d.pContextList;
    device->D3d.pContextList = c;
    contexts.push_back(c);
    return c;
  }
  void Frame() {
    lStatsFrameBegin(device);
    lStatsFrameEnd(device);
  }
  std::vector<ULONG_PTR> Table() const {
    const auto* w = reinterpret_cast<const ULONG_PTR*>(&device->Hwl);
    return {w, w + HWL_SLOT_COUNT};
  }
};

TEST_F(StatsTest, StartShapesTheWindowOrRefusesIt) {
  struct Case {
    // The order follows lStatsStart's own, with the end frame before the start. In the first row
    // the window is cut to 4096 frames: 100 + 4096 = 4196.
    ULONG end, start, step, continuous, shortCapture;
    LONG status;
    ULONG wantEnd, wantStep, wantContinuous;
  };
  const Case cases[] = {
      {10000, 100, 1, 0, 0, S_OK, 4196, 1, 0},
      {200, 100, 0, 0, 0, S_OK, 200, 1, 0},
      {200, 100, 5, 1, 1, S_OK, 200, 1, 0},  // short: step 1, never continuous
      {0, 0, 3, 0, 1, S_OK, 0, 1, 0},        // short ignores the window
      {0, 0, 1, 0, 0, E_INVALIDARG, 0, 0, 0},
      {100, 100, 1, 0, 0, E_INVALIDARG, 0, 0, 0},
      {99, 100, 1, 0, 0, E_INVALIDARG, 0, 0, 0},
  };
  // Starts follow one another with no stop between them. The first refused row comes after a
  // running capture, so it also shows that a refused start leaves capture off.
  for (const Case& c : cases) {
    EXPECT_EQ(lStatsStart(c.end, device, c.start, c.step, c.continuous, c.shortCapture, 0), c.status) << c.end;
    EXPECT_EQ(bStatsCaptureOn(device), c.status == S_OK) << c.end;
    if (c.status != S_OK) continue;
    EXPECT_EQ(device->Capture.ulEndFrame, c.wantEnd) << c.end;
    EXPECT_EQ(device->Capture.ulStep, c.wantStep) << c.end;
    EXPECT_EQ(device->Capture.bContinuous, c.wantContinuous) << c.end;
    EXPECT_EQ(device->Capture.fMinRate, STATS_MIN_RATE_START);
  }
}

TEST_F(StatsTest, HistoriesAreSizedByTheWindowAndFreedOnStopOrFailure) {
  const ULONG tag = MakePoolTag("DZYN");
  const size_t before = EngTestLiveAllocations(tag);
  ASSERT_EQ(lStatsStart(110, device, 10, 1, 0, 0, 1), S_OK);
  EXPECT_EQ(device->Capture.ulHistoryEntries, 100u);
  EXPECT_EQ(EngTestLiveAllocations(tag), before + STATS_HISTORIES);
  lStatsStop(device);
  EXPECT_EQ(EngTestLiveAllocations(tag), before);
  EXPECT_FALSE(bStatsCaptureOn(device));

  ASSERT_EQ(lStatsStart(0, device, 0, 1, 0, 1, 1), S_OK);
  EXPECT_EQ(device->Capture.ulHistoryEntries, STATS_SHORT_SAMPLES);
  // Replaces the running short capture without a stop. If the earlier arrays were not released,
  // the count at the end of the test would be too high. A continuous capture takes the full size
  // whatever its window, here 5.
  ASSERT_EQ(lStatsStart(5, device, 0, 1, 1, 0, 1), S_OK);
  EXPECT_EQ(device->Capture.ulHistoryEntries, STATS_MAX_SAMPLES);
  lStatsStop(device);

  // The seventh array cannot be had: nothing stays allocated and the capture is off.
  EngTestFailAllocation(tag, 6);
  EXPECT_EQ(lStatsStart(110, device, 10, 1, 0, 0, 1), E_OUTOFMEMORY);
  EngTestClearAllocationFailure();
  EXPECT_FALSE(bStatsCaptureOn(device));
  EXPECT_EQ(EngTestLiveAllocations(tag), before);
}

TEST_F(StatsTest, FramesOfZeroTicksCountSixtyEach) {
  // The end frame is not part of the window: starting at 1 and ending at 3 samples frames 1 and 2.
  ASSERT_EQ(lStatsStart(3, device, 1, 1, 0, 0, 1), S_OK);
  Frame();  // frame 1: the window's first
  Frame();  // frame 2
  const StatsState& s = device->Capture;
  EXPECT_EQ(s.apulHistory[0][0], 60u);
  EXPECT_EQ(s.apulHistory[0][1], 60u);
  EXPECT_EQ(s.fMinRate, 60.0f);
  EXPECT_EQ(s.fMaxRate, 60.0f);
  EXPECT_EQ(s.ulSampleIndex, 2u);
  EXPECT_EQ(s.ullTotalTicks, 0u);
  Frame();  // frame 3 is past the window: nothing more is sampled
  EXPECT_EQ(s.ulSampleIndex, 2u);
}

TEST_F(StatsTest, RatesUseTheCpuClockAndSixtyFourBitFrameTicks) {
  ASSERT_EQ(lStatsStart(10, device, 1, 2, 0, 0, 1), S_OK);
  const ULONGLONG ticks[] = {500'000'000ull, 5'000'000'000ull, 250'000'000ull};  // 2, 0.2 and 4 fps at 1000 MHz
  for (ULONGLONG t : ticks) {
    // The step is on for the begin alone: its read moves the clock by `t`, the end reads the later
    // time, and the frame lasts `t` ticks. The second value is above 4,294,967,295, which 32 bits
    // cannot hold.
    g_clockStep = t;
    lStatsFrameBegin(device);
    g_clockStep = 0;
    lStatsFrameEnd(device);
  }
  const StatsState& s = device->Capture;
  EXPECT_EQ(s.ullTotalTicks, 5'750'000'000ull);
  EXPECT_FLOAT_EQ(s.fMinRate, 0.2f);
  EXPECT_EQ(s.ulMinRateFrame, 1u);
  EXPECT_FLOAT_EQ(s.fMaxRate, 4.0f);
  EXPECT_EQ(s.ulMaxRateFrame, 2u);
  // Frames over elapsed seconds, 3 / 5.75, or about 0.52; the mean of the three rates would be
  // about 2.07.
  EXPECT_DOUBLE_EQ(s.dAverageRate, 3.0 / 5.75);
  // Step 2: frame 0 fills sample 0 alone (2 / 2), frames 1 and 2 sample 1 at frame 2 ((0 + 4) / 2).
  EXPECT_EQ(s.apulHistory[0][0], 1u);
  EXPECT_EQ(s.apulHistory[0][1], 2u);
  EXPECT_EQ(s.ulSampleIndex, 2u);
}

TEST_F(StatsTest, HooksInstallAndRemoveIdempotently) {
  D3dContext* ctx = AddContext();
  const std::vector<ULONG_PTR> filled = Table();
  ASSERT_EQ(lStatsStart(100, device, 1, 1, 0, 0, 0), S_OK);
  // The start itself gives a record to contexts that already exist; the hooks need it to save the
  // draw table.
  ASSERT_NE(ctx->pStats, nullptr);

  vStatsHooksInstall(device);
  const std::vector<ULONG_PTR> once = Table();
  // A second install must not save the timing table as the context's own, or the wrapped draws
  // would lead back into themselves.
  vStatsHooksInstall(device);
  EXPECT_EQ(Table(), once);
  for (ULONG slot : {11u, 13u, 20u, 39u, 44u}) EXPECT_NE(once[slot], filled[slot]) << slot;
  EXPECT_EQ(once[14], 0u);  // empty slots stay empty
  EXPECT_EQ(ctx->pDrawTable, pStatsTimingDrawTable());
  EXPECT_EQ(ctx->pStats->pSavedDrawTable, ctx->apfnOwnDraw);

  vStatsHooksRemove(device);
  vStatsHooksRemove(device);
  EXPECT_EQ(Table(), filled);
  EXPECT_EQ(ctx->pDrawTable, ctx->apfnOwnDraw);
}

TEST_F(StatsTest, WrappersCallTheFilledOperationsAndTimeThem) {
  D3dContext* ctx = AddContext();
  ASSERT_EQ(lStatsStart(100, device, 1, 1, 0, 0, 0), S_OK);
  // Enters frame 1, inside the window, which puts the wrappers in. The clock still stands, so the
  // step of 7 applies just to the calls below.
  lStatsFrameBegin(device);
  g_clockStep = 7;
  int a = 0, b = 0;
  auto* surf = reinterpret_cast<SurfRecord*>(&a);
  using Fn11 = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, PVOID, PVOID);
  using Fn44 = HRESULT(APIENTRY*)(D3dContext*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG);
  EXPECT_EQ(reinterpret_cast<Fn11>(device->Hwl.slot(11))(device, surf, &b, nullptr), 0x11);
  EXPECT_EQ(reinterpret_cast<Fn11>(device->Hwl.slot(11))(device, surf, &b, nullptr), 0x11);
  EXPECT_EQ(reinterpret_cast<Fn44>(device->Hwl.slot(44))(ctx, 1, 2, 3, 4, 5, 6), 0x44);
  EXPECT_EQ(ctx->pDrawTable[4](ctx, 4, 30, 90), S_OK);
  EXPECT_EQ(ctx->pDrawTable[5](ctx, 5, 12, 36), S_OK);
  EXPECT_EQ(ctx->pDrawTable[12](ctx, 12, 1, 1), E_INVALIDARG);  // past the context's own entries

  // Two calls of slot 11, one of slot 44 and two draws. The refused entry 12 reached no stub.
  ASSERT_EQ(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[0].args, (std::vector<ULONG_PTR>{reinterpret_cast<ULONG_PTR>(surf), reinterpret_cast<ULONG_PTR>(&b), 0}));
  EXPECT_EQ(g_calls[2].args, (std::vector<ULONG_PTR>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(g_calls[3].slot, 104u);
  EXPECT_EQ(g_calls[3].args, (std::vector<ULONG_PTR>{30, 90}));

  // Each wrapped call takes one step of 7, so the two give a total of 14 and a longest of 7.
  const StatsTiming& t = device->Capture.aTiming[0];
  EXPECT_EQ(t.ulCalls, 2u);
  EXPECT_EQ(t.ullTotal, 14u);
  EXPECT_EQ(t.ulLongest, 7u);
  EXPECT_EQ(ctx->pStats->aGroup[STATS_CTX_GROUP_SLOTS + 1].ulCount, 1u);
  EXPECT_EQ(ctx->pStats->aGroup[STATS_CTX_GROUP_DRAW + 4].ulCount, 1u);
  EXPECT_EQ(ctx->pStats->aGroup[STATS_CTX_GROUP_DRAW + 4].ullTotal, 7u);
  // 30 + 12; the refused draw's single primitive is not added.
  EXPECT_EQ(device->Capture.ullPrimitives, 42u);
}

TEST_F(StatsTest, TheStateWrapperRefreshesDirtyAverages) {
  D3dContext* ctx = AddContext();
  ASSERT_EQ(lStatsStart(100, device, 1, 1, 0, 0, 0), S_OK);
  lStatsFrameBegin(device);
  // Four draws give the count of 4 that the refresh below works with.
  for (ULONG i = 0; i < 4; ++i) ctx->pDrawTable[0](ctx, 0, 1, 3);
  StatsRunningAverage& avg = device->Capture.aAverages[2];
  avg = {1, 2, 10.0};
  using Fn39 = HRESULT(APIENTRY*)(D3dContext*, ULONG);
  EXPECT_EQ(reinterpret_cast<Fn39>(device->Hwl.slot(39))(ctx, 1), 0x39);
  // (10 x 2 + (4 - 2)^2) / 4
  EXPECT_DOUBLE_EQ(avg.dAverage, 6.0);
  // The refresh also stores the new count and clears the mark, so the same draws are not weighed
  // in twice.
  EXPECT_EQ(avg.ulCount, 4u);
  EXPECT_EQ(avg.bDirty, 0u);
  EXPECT_EQ(device->Capture.aAverages[0].dAverage, 0.0);  // not dirty: untouched
}

TEST_F(StatsTest, HooksStandOnlyInsideTheWindowAndReachNewContexts) {
  D3dContext* first = AddContext();
  // The window holds frames 2 and 3. Begin advances the frame and decides on the hooks, so a check
  // placed after it sees the state for that frame.
  ASSERT_EQ(lStatsStart(4, device, 2, 1, 0, 0, 0), S_OK);
  lStatsFrameBegin(device);  // frame 1: before the window
  EXPECT_EQ(device->Hwl.slot(39), reinterpret_cast<ULONG_PTR>(dSlot39));
  EXPECT_EQ(first->pDrawTable, first->apfnOwnDraw);
  lStatsFrameEnd(device);
  lStatsFrameBegin(device);  // frame 2
  EXPECT_NE(device->Hwl.slot(39), reinterpret_cast<ULONG_PTR>(dSlot39));
  EXPECT_EQ(first->pDrawTable, pStatsTimingDrawTable());

  // A context made during the capture takes its record at creation and the timing table next frame.
  D3dContext* late = AddContext();
  late->pStats = static_cast<D3dCtxStats*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(D3dCtxStats), MakePoolTag("DZYN")));
  EXPECT_EQ(late->pDrawTable, late->apfnOwnDraw);
  lStatsFrameEnd(device);
  lStatsFrameBegin(device);  // frame 3
  EXPECT_EQ(late->pDrawTable, pStatsTimingDrawTable());
  lStatsFrameEnd(device);
  lStatsFrameBegin(device);  // frame 4: past the end
  // No stop has been called: reaching the end frame is enough to take the hooks out, from the late
  // context too.
  EXPECT_EQ(device->Hwl.slot(39), reinterpret_cast<ULONG_PTR>(dSlot39));
  EXPECT_EQ(late->pDrawTable, late->apfnOwnDraw);
  EXPECT_EQ(first->pDrawTable, first->apfnOwnDraw);
}

TEST_F(StatsTest, ReplacedDrawTablesAreWrappedAgainAndRestoredAsReplaced) {
  D3dContext* ctx = AddContext();
  ASSERT_EQ(lStatsStart(100, device, 1, 1, 0, 0, 0), S_OK);
  lStatsFrameBegin(device);
  static const PFN_D3D_DRAW other[D3D_DRAW_ENTRIES] = {dDraw, dDraw, dDraw, dDraw, dDraw, dDraw,
                                                       dDraw, dDraw, dDraw, dDraw, dDraw, dDraw};
  ctx->pDrawTable = other;
  // Takes the new table as the one to save, so the stop gives back `other` and not the context's
  // own entries.
  lPerfHookReinstall(ctx);
  EXPECT_EQ(ctx->pDrawTable, pStatsTimingDrawTable());
  lStatsStop(device);
  EXPECT_EQ(ctx->pDrawTable, other);
  EXPECT_EQ(ctx->pStats, nullptr);  // flushed into the device's totals
}

TEST_F(StatsTest, TexturesAndBuffersAreCountedInsideTheWindow) {
  ASSERT_EQ(lStatsStart(100, device, 1, 1, 0, 0, 1), S_OK);
  SurfRecord* tex = static_cast<SurfRecord*>(std::calloc(1, sizeof(SurfRecord)));
  // The counters take the texture's size from here, 4096 bytes per counted call; passing the same
  // record again counts it again.
  tex->ulSize = 4096;
  vStatsSurfaceCreated(device, DDSCAPS_TEXTURE | DDSCAPS_LOCALVIDMEM, tex);  // frame 0: outside
  EXPECT_EQ(device->Capture.ulTexCreatedTotal, 0u);
  lStatsFrameBegin(device);
  vStatsSurfaceCreated(device, DDSCAPS_TEXTURE | DDSCAPS_LOCALVIDMEM, tex);
  vStatsSurfaceCreated(device, DDSCAPS_TEXTURE | DDSCAPS_NONLOCALVIDMEM, tex);
  vStatsSurfaceCreated(device, DDSCAPS_LOCALVIDMEM, tex);  // not a texture
  // The first flag puts a buffer under marked bytes, the last under non-local, and neither means
  // local: 300 marked, 100 non-local, 200 local.
  vStatsBufferCreated(device, 300, 1, 0, 0);
  vStatsBufferCreated(device, 100, 0, 0, 1);
  vStatsBufferCreated(device, 200, 0, 0, 0);
  // Goes before the frame ends, so current sums and peaks part: marked bytes fall to 0 while their
  // largest stays 300.
  vStatsBufferDestroyed(device, 0, 300, 1, 0);
  lStatsFrameEnd(device);
  const StatsState& s = device->Capture;
  EXPECT_EQ(s.ulTexLocalBytes, 4096u);
  EXPECT_EQ(s.ulTexNonLocalBytes, 4096u);
  EXPECT_EQ(s.ulTexCreatedTotal, 4u);  // two at creation, two again at the frame's end
  EXPECT_EQ(s.ulMostCreated, 2u);
  EXPECT_EQ(s.ulLargestTexBytes, 8192u);
  const StatsBufferSet& v = s.aBuffers[STATS_VERTEX_BUFFERS];
  EXPECT_EQ(v.ulLocalBytes, 200u);
  EXPECT_EQ(v.ulNonLocalBytes, 100u);
  EXPECT_EQ(v.ulMarkedBytes, 0u);
  EXPECT_EQ(v.ulCreated, 3u);
  EXPECT_EQ(v.ulDestroyed, 1u);
  EXPECT_EQ(v.ulAlive, 2u);
  EXPECT_EQ(v.ulMostAlive, 3u);
  EXPECT_EQ(v.ulLargest, 300u);
  EXPECT_EQ(v.ulSmallest, 100u);
  EXPECT_EQ(v.ulLargestBytes, 600u);
  EXPECT_EQ(s.ulLargestMarkedBytes, 300u);
  EXPECT_EQ(s.apulHistory[1][0], 2u);     // textures created
  EXPECT_EQ(s.apulHistory[2][0], 4096u);  // local texture memory
  EXPECT_EQ(s.apulHistory[4][0], 200u);   // local buffer memory at the frame's end
  std::free(tex);
}

TEST_F(StatsTest, CarryOverMovesTheCaptureToTheNewRecord) {
  ASSERT_EQ(lStatsStart(10, device, 1, 1, 0, 0, 1), S_OK);
  Frame();
  Frame();
  auto* next = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
  next->ulCpuClockMhz = 1000;
  vStatsCarryOver(device, next);
  // The capture moves rather than being copied: the old record is off, and the new one holds the
  // frame count and the histories with their samples.
  EXPECT_FALSE(bStatsCaptureOn(device));
  ASSERT_TRUE(bStatsCaptureOn(next));
  EXPECT_EQ(next->Capture.ulFrame, 2u);
  EXPECT_EQ(next->Capture.ulSampleIndex, 2u);
  EXPECT_EQ(next->Capture.apulHistory[0][1], 60u);
  // The first frame end after the move only clears the marker.
  lStatsFrameBegin(next);
  lStatsFrameEnd(next);
  // Frame 3 lies in the window, yet adds no sample while the marker is set.
  EXPECT_EQ(next->Capture.ulSampleIndex, 2u);
  EXPECT_EQ(next->Capture.bCarriedOver, 0u);
  // The histories now belong to `next`, and TearDown stops just `device`, so this stop is what
  // frees them.
  lStatsStop(next);
  std::free(next);
}

}  // namespace
