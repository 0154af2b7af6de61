// Load balancing: the fence a lag back, the queue estimate, the per-frame lag adaptation, the copy-mode
// acceptance test in its order, the two-sided stencil state and the buffers' culling statistics. The
// fences are retired by the test; the command manager answers a queue count the test sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng_test.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_load_balance.h"

// Declared outside the unnamed namespace on purpose: inside it the name would get internal linkage
// and no longer refer to the function defined elsewhere.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

// The leak check in SetUp and TearDown counts only allocations made under this tag.
constexpr ULONG kTag = MakePoolTag("DZYN");
// Direct3D 9 render state numbers. PATCHSEGMENTS carries the bits of a float in a ULONG, so the
// tests pass it through Bits() or as a raw pattern.
constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14, RS_CULLMODE = 22, RS_ZFUNC = 23, RS_STENCILENABLE = 52,
                RS_STENCILZFAIL = 54, RS_STENCILFUNC = 56, RS_VERTEXBLEND = 151, RS_PATCHSEGMENTS = 164,
                RS_TWOSIDEDSTENCILMODE = 185, RS_CCW_STENCILZFAIL = 187;

// The command manager's queue count and the fence service: a stamp above the retired one is pending.
ULONG gQueueCount = 0, gQueueQueries = 0;
ULONGLONG gRetiredStamp = 0;
// Stands in for the command manager: the answer goes into the fourth ULONG of the reply. Counting
// the calls lets a test tell a fresh answer from a locally kept estimate.
ULONG APIENTRY QueueAnswer(HANDLE, HANDLE, PVOID, PVOID reply) {
  ++gQueueQueries;
  static_cast<ULONG*>(reply)[3] = gQueueCount;
  return ORRIN_OK;
}
// The stamp arrives in two halves; the high one is widened before the shift so its bits are not
// lost. With gRetiredStamp at 40, stamp 40 counts as reached and stamp 50 is pending.
ULONG APIENTRY FenceAnswer(HANDLE, ULONG, ULONG, ULONG low, ULONG high) {
  return (ULONGLONG{high} << 32 | low) <= gRetiredStamp ? 0 : KS_FENCE_PENDING;
}

ULONG Bits(float f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A hand-built device and context with one bound vertex buffer and 16-bit indices, the smallest
// draw the acceptance test lets through. No pipeline exists until a test calls Init, so settings
// and load-balance bits can differ per test.
class SwvLoadBalanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gQueueCount = gQueueQueries = 0;
    gRetiredStamp = 0;
    // Taken before the pipeline allocates, so TearDown compares against this baseline and not
    // against zero.
    live = EngTestLiveAllocations(kTag);
    settings = std::make_unique<HwlSettings>();
    std::memset(settings.get(), 0, sizeof(HwlSettings));
    settings->aulWord[SET_SoftVAPDbgDis] = 32;
    // With 7 here the application test is accepted once its detection entry is flagged; changing
    // the value to 6 refuses the same draw.
    settings->aulWord[SET_ESP] = 7;
    device = std::make_unique<DeviceRecord>();
    device->pSettings = settings.get();
    device->ulCpuFeatures = 1u << 25 | 1u << 24 | 1u << 1;
    device->ulCpuKind = 9;
    // Bit n - 1 of the mask goes with entry n - 1 of the table, so both lines must use the same
    // index. The queue test clears the mask to act as if there were no manager.
    device->OrrinEntries.ulAvailable = 1u << (ORRIN_LOOKUP_MAPPING - 1);
    device->OrrinEntries.aEntry[ORRIN_LOOKUP_MAPPING - 1].pfn = QueueAnswer;
    device->KernelServices.slot(14) = reinterpret_cast<ULONG_PTR>(&FenceAnswer);
    // Raw zeroed memory on which no constructor runs; it must go back through std::free, as
    // TearDown does.
    ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    ctx->pDevice = device.get();
    // Zero is not the starting value of the second field, so calloc alone does not suffice here.
    for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
    vb.ulPlacement = 1;
    vb.ulSize = 4096;
    D3dStreamRecord& s = ctx->aStreams[0];
    s.pBuffer = &vb;
    s.ulStride = 4;
    s.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
    ctx->ulStreamsUsed = 1;
    ctx->Index.ulStride = 2;
  }
  // The pipeline hangs off the context, so it is destroyed before the context's memory is freed,
  // and the allocations are counted only after both.
  void TearDown() override {
    vSwvContextDestroy(ctx);
    std::free(ctx);
    EXPECT_EQ(EngTestLiveAllocations(kTag), live) << "allocations left";
  }
  // The settings are written first because dSwvContextInit builds the pipeline from them. The
  // upper half of param becomes the special lag limit: 40u << 16 gives 40. A failed init is only
  // recorded here, so callers check the pointer before using it.
  SwvPipeline* Init(DWORD bits, DWORD param = 0) {
    ctx->Settings.ulSoftVapEnable = 0xC;
    ctx->Settings.ulSoftVapLbBits = bits;
    ctx->Settings.ulSoftVapLbParam = param;
    EXPECT_EQ(dSwvContextInit(ctx), 0u);
    return static_cast<SwvPipeline*>(ctx->pSwvPipeline);
  }
  // A fence in the device's table: pending until the test retires its stamp.
  void Submit(ULONG index, ULONGLONG stamp) {
    // A fence index holds the table slot in its low 16 bits and the generation in its high 16: 2u
    // << 16 | 190 is slot 190 of generation 2.
    FenceEntry& e = device->aFences[index & 0xFFFF];
    e = {};
    e.ulGeneration = index >> 16;
    e.ulGpuMask = 1;
    e.aullStamp[0] = stamp;
  }
  // Builds the state bSwvSpecialStateTest looks for: on depth failure one winding decrements the
  // stencil (8) and the other increments it (7), the stencil function is ALWAYS (8), the depth
  // function LESSEQUAL (4), and depth writes are off. The depth surface flag is part of the
  // condition too.
  void TwoSidedStencil() {
    vSetRenderState(ctx, RS_STENCILENABLE, 1);
    vSetRenderState(ctx, RS_TWOSIDEDSTENCILMODE, 1);
    vSetRenderState(ctx, RS_STENCILZFAIL, 8);
    vSetRenderState(ctx, RS_CCW_STENCILZFAIL, 7);
    vSetRenderState(ctx, RS_ZWRITEENABLE, 0);
    vSetRenderState(ctx, RS_STENCILFUNC, 8);
    vSetRenderState(ctx, RS_ZENABLE, 1);
    vSetRenderState(ctx, RS_ZFUNC, 4);
    depth.ulSurfFlags = 0x400000;
    ctx->pDepth = &depth;
  }

  size_t live = 0;
  std::unique_ptr<HwlSettings> settings;
  // Declared after settings so it is destroyed first; the record keeps a plain pointer to them.
  std::unique_ptr<DeviceRecord> device;
  D3dContext* ctx = nullptr;
  BufRecord vb{};
  SurfRecord depth{};
};

// Slots run from 1 to 199, so each step below slot 1 adds 199 and takes one generation off. Slot 5
// less 14 is -9, which becomes 190 one generation back; slot 5 less 255 is -250, which needs two
// steps and ends at 148. Generation 0 wraps to 0xFFFF.
TEST(SwvFenceBehind, StepsBackAcrossGenerationsWithoutLeavingSlotsOneTo199) {
  const struct {
    DWORD fence, lag, expected;
  } kCases[] = {
      {3u << 16 | 5, 14, 2u << 16 | 190},   // below slot 1: the previous generation
      {3u << 16 | 15, 14, 3u << 16 | 1},    // exactly slot 1
      {3u << 16 | 1, 1, 2u << 16 | 199},
      {3u << 16 | 5, 199, 2u << 16 | 5},    // a whole generation
      {3u << 16 | 5, 255, 1u << 16 | 148},  // a lag above 198 wraps instead of going negative
      {0u << 16 | 5, 14, 0xFFFFu << 16 | 190},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ulSwvFenceBehind(c.fence, c.lag), c.expected) << std::hex << c.fence << " lag " << std::dec << c.lag;
    const DWORD slot = ulSwvFenceBehind(c.fence, c.lag) & 0xFFFF;
    EXPECT_TRUE(slot >= 1 && slot <= 199);
  }
}

TEST_F(SwvLoadBalanceTest, TheGpuIsBehindWhileTheFenceALagBackIsPending) {
  SwvPipeline* p = Init(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lb.ulLagLimit, 14u);
  // The default lag of 14 back from slot 5 of generation 3 lands on slot 190 of generation 2, the
  // fence submitted next.
  device->ulFenceCounter = 3u << 16 | 5;
  Submit(2u << 16 | 190, 40);
  EXPECT_TRUE(bSwvGpuBehind(ctx));
  gRetiredStamp = 40;
  EXPECT_FALSE(bSwvGpuBehind(ctx)) << "the GPU reached the fence";
  Submit(2u << 16 | 190, 50);
  // Stamp 50 is still pending, so only the generation mismatch can make the answer false.
  device->aFences[190].ulGeneration = 3;  // the slot was reused: the old fence retired long ago
  EXPECT_FALSE(bSwvGpuBehind(ctx));
  device->ulFenceCounter = 0;
  EXPECT_FALSE(bSwvGpuBehind(ctx)) << "nothing submitted yet";
  // The bit overrides even the case of no submissions, which the line before reported as not
  // behind.
  p->lb.ulBits |= SWV_LB_ALWAYS_BEHIND;
  EXPECT_TRUE(bSwvGpuBehind(ctx));
}

TEST_F(SwvLoadBalanceTest, ASpecialLagAbove198StillNamesAFenceSlot) {
  SwvPipeline* p = Init(SWV_LB_SPECIAL, 255u << 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lb.ulSpecialLagLimit, 255u);
  TwoSidedStencil();
  device->ulFenceCounter = 3u << 16 | 5;
  // 255 fences back from slot 5 of generation 3 is slot 148 of generation 1. A pending fence there
  // shows that the special lag was used, not the normal 14.
  Submit(1u << 16 | 148, 9);
  EXPECT_TRUE(bSwvCopyModeAccept(ctx, 0, 9));
  EXPECT_EQ(p->lb.ulLagLimit, 255u);
  EXPECT_EQ(p->lb.ulSpecialState, 1u);
  gRetiredStamp = 9;
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9));
}

TEST_F(SwvLoadBalanceTest, TheLagAdaptsToTheSubmissionsOfAFrame) {
  // The expected lags fit half the submissions held between 14 and 100: 60 gives 30, 300 stops at
  // 100 and 10 stays at 14. The third row clears the flag and must bring the lag back from 100 to
  // 14, so the order of the rows matters.
  const struct {
    DWORD submissions, adaptive, lag;
  } kCases[] = {{60, 1, 30}, {300, 1, 100}, {60, 0, 14}, {10, 1, 14}};
  SwvPipeline* p = Init(SWV_LB_ADAPT);
  ASSERT_NE(p, nullptr);
  DWORD total = 0;
  for (const auto& c : kCases) {
    device->D3d.ulCallbacksSinceFrame = c.submissions;
    device->D3d.ulAdaptiveLag = c.adaptive;
    vSwvFrameStats(ctx);
    total += c.submissions;
    EXPECT_EQ(p->lb.ulLagLimit, c.lag) << c.submissions << " submissions, flag " << c.adaptive;
    EXPECT_EQ(p->lb.ulNormalLagLimit, c.lag);
    EXPECT_EQ(p->lb.queue.ulTotal, total);
    EXPECT_EQ(p->lb.queue.bNewFrame, 1u);
  }
  // Without bit 11 the lag stays whatever it is.
  p->lb.ulBits = 0;
  p->lb.ulLagLimit = 14;
  // The adaptive flag is still 1 from the last row, so with the bit set this frame would raise the
  // lag to 100.
  device->D3d.ulCallbacksSinceFrame = 300;
  vSwvFrameStats(ctx);
  EXPECT_EQ(p->lb.ulLagLimit, 14u);
}

TEST_F(SwvLoadBalanceTest, TheQueueEstimateAsksTheManagerOncePerFrameAndAtTheLimit) {
  SwvPipeline* p = Init(0);
  ASSERT_NE(p, nullptr);
  // A new frame forces a query. Its answer, 7, is stored along with the submission count of that
  // moment, 2, and later estimates add the submissions made since.
  p->lb.queue.bNewFrame = 1;
  gQueueCount = 7;
  device->D3d.ulCallbacksSinceFrame = 2;
  EXPECT_EQ(ulSwvQueuedBuffers(ctx), 7u);
  EXPECT_EQ(gQueueQueries, 1u);
  device->D3d.ulCallbacksSinceFrame = 5;  // three more submissions on top of the manager's seven
  EXPECT_EQ(ulSwvQueuedBuffers(ctx), 10u);
  EXPECT_EQ(gQueueQueries, 1u);
  EXPECT_FALSE(bSwvQueueBehind(ctx));
  // 7 plus the 7 submissions since the query makes 14, the lag limit, so the estimate is no longer
  // relied on.
  device->D3d.ulCallbacksSinceFrame = 9;  // the estimate reaches the limit: the manager is asked again
  gQueueCount = 20;
  EXPECT_EQ(ulSwvQueuedBuffers(ctx), 20u);
  EXPECT_EQ(gQueueQueries, 2u);
  EXPECT_TRUE(bSwvQueueBehind(ctx));
  // Without a manager answer the queue counts as empty.
  device->OrrinEntries.ulAvailable = 0;
  p->lb.queue.bNewFrame = 1;
  EXPECT_EQ(ulSwvQueuedBuffers(ctx), 0u);
}

// Each case changes one thing of an acceptable draw (9 triangles, 16-bit indices, the GPU behind).
TEST_F(SwvLoadBalanceTest, TheAcceptanceTestRefusesEachFailingCondition) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and reach the draw only through
    // these four arguments.
    void (*change)(D3dContext*, BufRecord*, HwlSettings*, DeviceRecord*);
    DWORD code, primitives;
    bool accepted;
  };
  // Limits come in pairs, such as 8 and 9 triangles or segments of 1.0 and 1.0001. The NaN row
  // matters because every ordered comparison with NaN is false: a check that refuses only values
  // greater than 1 would let it through.
  const Case kCases[] = {
      {"acceptable", [](D3dContext*, BufRecord*, HwlSettings*, DeviceRecord*) {}, 0, 9, true},
      {"8 triangles", [](D3dContext*, BufRecord*, HwlSettings*, DeviceRecord*) {}, 0, 8, false},
      {"not an indexed list", [](D3dContext*, BufRecord*, HwlSettings*, DeviceRecord*) {}, 2, 9, false},
      {"32-bit indices", [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { c->Index.ulStride = 4; }, 0, 9,
       false},
      {"PATCHSEGMENTS 1.0",
       [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { vSetRenderState(c, RS_PATCHSEGMENTS, Bits(1.0f)); },
       0, 9, true},
      {"PATCHSEGMENTS 1.0001",
       [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { vSetRenderState(c, RS_PATCHSEGMENTS, Bits(1.0001f)); },
       0, 9, false},
      {"PATCHSEGMENTS NaN",
       [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { vSetRenderState(c, RS_PATCHSEGMENTS, 0x7FC00000); },
       0, 9, false},
      {"vertex blending", [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { vSetRenderState(c, RS_VERTEXBLEND, 1); },
       0, 9, false},
      {"no culling", [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { vSetRenderState(c, RS_CULLMODE, 1); },
       0, 9, false},
      {"caller memory", [](D3dContext*, BufRecord* b, HwlSettings*, DeviceRecord*) { b->ulPlacement = BUF_PLACEMENT_USER; },
       0, 9, false},
      {"never copied", [](D3dContext*, BufRecord* b, HwlSettings*, DeviceRecord*) { b->ulFlags |= 0x20000; }, 0, 9, false},
      {"stream refused", [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { c->aStreams[0].ulFlags |= 0x8; },
       0, 9, false},
      {"larger than mirrored", [](D3dContext*, BufRecord* b, HwlSettings*, DeviceRecord*) { b->ulSize = (1u << 26) + 1; },
       0, 9, false},
      {"instances", [](D3dContext* c, BufRecord*, HwlSettings*, DeviceRecord*) { c->ulInstanceCount = 2; }, 0, 9, false},
      {"power plan", [](D3dContext*, BufRecord*, HwlSettings* s, DeviceRecord*) { s->aulWord[SET_Dozeplan] = 1; }, 0, 9,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (&c != kCases) {
      TearDown();
      SetUp();
    }
    // Forcing the GPU to count as behind keeps the fence from being the reason for a refusal.
    SwvPipeline* p = Init(SWV_LB_ALWAYS_BEHIND);
    ASSERT_NE(p, nullptr);
    // Applied after Init, so the pipeline itself is created from the unchanged state.
    c.change(ctx, &vb, settings.get(), device.get());
    EXPECT_EQ(bSwvCopyModeAccept(ctx, c.code, c.primitives) != FALSE, c.accepted);
  }
}

TEST_F(SwvLoadBalanceTest, CopyModeWaitsForTheGpuToFallBehind) {
  SwvPipeline* p = Init(0);
  ASSERT_NE(p, nullptr);
  // 14 back from slot 20 is slot 6 of the same generation.
  device->ulFenceCounter = 1u << 16 | 20;
  Submit(1u << 16 | 6, 3);
  gRetiredStamp = 2;
  EXPECT_TRUE(bSwvCopyModeAccept(ctx, 0, 9));
  gRetiredStamp = 3;
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9));
  // The query mode asks the queue instead of the fence.
  p->ulQueryMode = 1;
  p->lb.queue.bNewFrame = 1;
  // The queue counts as behind only above the limit: 15 is accepted and 14 refused, although an
  // estimate of 14 is already enough to ask the manager again.
  gQueueCount = 15;
  EXPECT_TRUE(bSwvCopyModeAccept(ctx, 0, 9));
  p->lb.queue.bNewFrame = 1;
  gQueueCount = 14;
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9));
}

TEST_F(SwvLoadBalanceTest, TheApplicationBitNeedsOneOfTheTwoApplications) {
  Init(SWV_LB_ALWAYS_BEHIND | SWV_LB_APP_ONLY);
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9));
  device->AppDetect.aEntry[2].ulFlags = 1;
  EXPECT_TRUE(bSwvCopyModeAccept(ctx, 0, 9));
  settings->aulWord[SET_ESP] = 6;
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9));
}

TEST_F(SwvLoadBalanceTest, TheTwoSidedStencilStateIsSpecial) {
  SwvPipeline* p = Init(SWV_LB_ALWAYS_BEHIND | SWV_LB_SPECIAL | SWV_LB_SPECIAL_ONLY, 40u << 16);
  ASSERT_NE(p, nullptr);
  // Everything else about the draw is acceptable, and the normal lag limit must stay in force
  // after the refusal.
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9)) << "bit 12 refuses outside the special state";
  EXPECT_EQ(p->lb.ulLagLimit, 14u);
  TwoSidedStencil();
  EXPECT_TRUE(bSwvSpecialStateTest(ctx));
  // 1 is D3DCULL_NONE, which refuses an ordinary draw.
  vSetRenderState(ctx, RS_CULLMODE, 1);  // waived for the special state
  EXPECT_TRUE(bSwvCopyModeAccept(ctx, 0, 9));
  EXPECT_EQ(p->lb.ulSpecialState, 1u);
  EXPECT_EQ(p->lb.ulLagLimit, 40u);
  // Application 88 is special only with a shader that says so.
  ctx->ulAppId = 88;
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9));
  EXPECT_EQ(p->lb.ulSpecialState, 0u);
  // Leaving the special state must put the normal limit back, or later ordinary draws would be
  // judged by the lag of 40.
  EXPECT_EQ(p->lb.ulLagLimit, 14u);
  ctx->ulAppId = 0;
  const struct {
    ULONG state, value;
  } kBreaks[] = {{RS_STENCILENABLE, 0}, {RS_TWOSIDEDSTENCILMODE, 0}, {RS_STENCILZFAIL, 7}, {RS_ZWRITEENABLE, 1},
                 {RS_STENCILFUNC, 4},   {RS_ZENABLE, 0},             {RS_ZFUNC, 8}};
  for (const auto& b : kBreaks) {
    // Sets the whole state again, undoing the previous row's change, so each row differs from the
    // special state in one value.
    TwoSidedStencil();
    vSetRenderState(ctx, b.state, b.value);
    EXPECT_FALSE(bSwvSpecialStateTest(ctx)) << "state " << b.state;
  }
  TwoSidedStencil();
  vSetRenderState(ctx, RS_STENCILZFAIL, 7);
  vSetRenderState(ctx, RS_CCW_STENCILZFAIL, 8);
  vSetRenderState(ctx, RS_ZFUNC, 2);
  EXPECT_TRUE(bSwvSpecialStateTest(ctx)) << "the mirrored operations and LESS";
  // The render states still match here, so the depth surface alone decides.
  depth.ulSurfFlags = 0;
  EXPECT_FALSE(bSwvSpecialStateTest(ctx));
}

TEST_F(SwvLoadBalanceTest, TheCullingStatisticAveragesAnEighthOfItsSevenSamples) {
  SwvPipeline* p = Init(SWV_LB_ALWAYS_BEHIND | SWV_LB_BUFFER_STATS);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pSwvBufferStats(p, nullptr), nullptr);
  SwvBufferStats* s = pSwvBufferStats(p, &vb);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pSwvBufferStats(p, &vb), s) << "allocated once";
  // The sum of the seven samples is divided by eight: 7 * 0.4 / 8 = 0.35. The average therefore
  // stays below the true mean.
  for (int i = 0; i < 7; ++i) vSwvStatsAddSample(s, 0.4f);
  EXPECT_NEAR(s->fAverage, 0.35f, 1e-6f);
  vSwvStatsAddSample(s, 0.4f);  // the ring replaces the oldest sample
  EXPECT_NEAR(s->fAverage, 0.35f, 1e-6f);
  EXPECT_TRUE(bSwvCopyModeAccept(ctx, 0, 9));
  EXPECT_EQ(p->lb.pFirstStream, &vb);
  // Seven samples overwrite the whole ring wherever its index stands, giving an average of 7 / 8 =
  // 0.875.
  for (int i = 0; i < 7; ++i) vSwvStatsAddSample(s, 1.0f);
  // Read before the call, because the refusal itself stores a sample and moves the index on.
  const DWORD next = s->ulIndex;
  EXPECT_FALSE(bSwvCopyModeAccept(ctx, 0, 9)) << "most triangles are kept: copy mode does not pay";
  // The refused draw adds 0.6 in place of a 1.0, so an eighth of the sum falls to 6.6 / 8 = 0.825
  // and repeated refusals pull the average down.
  EXPECT_FLOAT_EQ(s->afSample[next], 0.6f);
}

TEST_F(SwvLoadBalanceTest, TheStatisticsTableIsBoundedAndFreedWithThePipeline) {
  SwvPipeline* p = Init(SWV_LB_BUFFER_STATS);
  ASSERT_NE(p, nullptr);
  // Three buffers more than the table holds, so the first of the extra ones has to take over entry
  // 0. That the statistics are freed is checked by the allocation count in TearDown.
  BufRecord buffers[SWV_STATS_RECORDS + 3]{};
  for (BufRecord& b : buffers) ASSERT_NE(pSwvBufferStats(p, &b), nullptr);
  DWORD kept = 0;
  for (SwvBufferStats* s : p->lb.apStats) kept += s != nullptr;
  EXPECT_EQ(kept, SWV_STATS_RECORDS);
  EXPECT_EQ(p->lb.apStats[0]->pBuffer, &buffers[SWV_STATS_RECORDS]) << "the oldest statistic made room";
}

TEST_F(SwvLoadBalanceTest, DirtyBitsComeBackOnceAfterARefusal) {
  SwvPipeline* p = Init(0);
  ASSERT_NE(p, nullptr);
  // The flag is a one-time request: the first call sets the dirty bits and clears it.
  p->flFlags |= 0x4000;
  vSwvRestoreDirtyBits(p, ctx);
  EXPECT_EQ(ctx->ulDirtyA, 0x10018100u);
  EXPECT_EQ(p->flFlags & 0x4000, 0u);
  // Cleared by hand so that a second restore would show up.
  ctx->ulDirtyA = 0;
  vSwvRestoreDirtyBits(p, ctx);
  EXPECT_EQ(ctx->ulDirtyA, 0u);
}

}  // namespace
