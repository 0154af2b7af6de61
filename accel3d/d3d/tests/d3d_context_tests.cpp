// Contexts: create and destroy through the HAL callbacks, the in-callback word, initialisation with
// its work-arounds, default state, frame timing and the small operations of the layers.
#include <bit>

#include "d3d_fixture.h"

namespace d3dtest {
namespace {

// Drives contexts through their whole life against a scripted layer. A test sets settings,
// processor words or script fields first, creates a context, reads the context and the device's
// list, count and current pointer, then destroys it. Those device fields, the lock and the target
// belong to the fixture and are shared by every context in a test, so whatever a step changes
// stays changed until the test resets it. Leak checks take the allocation count before the first
// create and compare it after both the context and the local are gone. The timing fixture further
// down adds a clock that the test moves by hand.
class D3dContextTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    // The caps are filled in after the base set-up and before HalInit, so they are already in
    // place when the HAL initialises.
    script.caps.MaxTextureWidth = script.caps.MaxTextureHeight = 1024;
    ASSERT_EQ(HalInit(), S_OK);
  }
};

TEST_F(D3dContextTest, CreateAndDestroyLeaveNoAllocation) {
  const size_t before = LiveAllocations();
  HRESULT hr = E_FAIL;
  D3dContext* ctx = Create(&hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(ctx, nullptr);
  // Shows that the create really allocates; without this the equal counts after the destroy would
  // prove nothing.
  EXPECT_GT(LiveAllocations(), before);
  EXPECT_EQ(device->D3d.pContextList, ctx);
  EXPECT_EQ(device->D3d.ulContextCount, 1u);
  EXPECT_EQ(device->D3d.pCurrentContext, ctx);
  EXPECT_EQ(ctx->ulInterfaceVersion, 5u);
  EXPECT_EQ(ctx->ulProcessId, 77u);
  EXPECT_EQ(ctx->aulTargetHandle[0], 0x101u);
  EXPECT_EQ(ctx->pCmdBuf, &device->CmdBufs.Cur);
  EXPECT_EQ(ctx->ulMipCheckEntries, 16u * 16u);
  EXPECT_NE(ctx->aIlBuffers[4].pBegin, nullptr);
  EXPECT_EQ(Destroy(ctx), S_OK);
  DestroyLocal();  // the local's handle node outlives its contexts
  EXPECT_EQ(LiveAllocations(), before);
  EXPECT_EQ(device->D3d.pContextList, nullptr);
  EXPECT_EQ(device->D3d.ulContextCount, 0u);
  EXPECT_EQ(device->D3d.pCurrentContext, nullptr);
}

// With "SoftVAPEnable" on a processor the engine can use, the context gets its software vertex
// pipeline from the engine itself, and gives it back when it goes.
TEST_F(D3dContextTest, TheSoftwareVertexEngineComesAndGoesWithTheContext) {
  // The processor words stay set for both halves of the test and only the setting changes, so the
  // null pipeline in the second half is due to the setting alone.
  constexpr ULONG kEngineFeatures = 1u << 25 | 1u << 24 | 1u << 5 | 1u << 4 | 1u << 1;
  device->ulCpuFeatures = kEngineFeatures;
  device->ulCpuKind = 9;
  Setting(SET_SoftVAPEnable) = 1;  // direct fixed-function processing
  Setting(SET_SoftVAPVBChunkCopySize) = 0x10000;
  const size_t before = LiveAllocations();
  HRESULT hr = E_FAIL;
  D3dContext* ctx = Create(&hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->pSwvPipeline, nullptr);
  EXPECT_EQ(Destroy(ctx), S_OK);
  DestroyLocal();
  EXPECT_EQ(LiveAllocations(), before);

  Setting(SET_SoftVAPEnable) = 0;
  ctx = Create(&hr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->pSwvPipeline, nullptr);
  EXPECT_EQ(Destroy(ctx), S_OK);
}

TEST_F(D3dContextTest, RefusedCreatesLeaveNoContextAndNoAllocation) {
  TestSurface flagged(0x102, 64, 64);
  flagged.record.ulSurfFlags = 0x800;
  TestSurface noRecord(0x103, 64, 64);
  noRecord.global.dwReserved1 = 0;
  // The arrange functions capture nothing, which lets them convert to plain function pointers; the
  // test object is passed in so that they can still reach the fixture. Depth surfaces carry their
  // defect before the loop starts, so their rows arrange nothing.
  struct Case {
    const char* name;
    void (*arrange)(D3dContextTest*, TestSurface*);
    TestSurface* depth;
    HRESULT want;
  };
  const size_t before = LiveAllocations();
  const Case cases[] = {
      {"no device", [](D3dContextTest* t, TestSurface*) { t->ddGlobal.dhpdev = nullptr; }, nullptr, E_INVALIDARG},
      {"target flagged 0x800", [](D3dContextTest* t, TestSurface*) { t->target.record.ulSurfFlags = 0x800; }, nullptr,
       E_INVALIDARG},
      {"target without record", [](D3dContextTest* t, TestSurface*) { t->target.global.dwReserved1 = 0; }, nullptr,
       E_INVALIDARG},
      {"depth flagged 0x800", [](D3dContextTest*, TestSurface*) {}, &flagged, E_INVALIDARG},
      {"depth without record", [](D3dContextTest*, TestSurface*) {}, &noRecord, E_INVALIDARG},
      {"layer refuses", [](D3dContextTest* t, TestSurface*) { t->script.contextCreateResult = E_OUTOFMEMORY; }, nullptr,
       E_OUTOFMEMORY},
      {"deferred error", [](D3dContextTest* t, TestSurface*) { t->script.contextCreateDeferred = E_FAIL; }, nullptr,
       E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row. If the null dhpdev of the first row stayed, the later rows that
    // want E_INVALIDARG would pass for the wrong reason.
    ddGlobal.dhpdev = kDevHandle;
    target.Reset(0x101, 640, 480);
    script.contextCreateResult = S_OK;
    script.contextCreateDeferred = S_OK;
    c.arrange(this, c.depth);
    // Starts as success, so the wanted error must have been written by the create itself.
    HRESULT hr = S_OK;
    EXPECT_EQ(Create(&hr, 5, c.depth), nullptr);
    EXPECT_EQ(hr, c.want);
    EXPECT_EQ(device->D3d.pContextList, nullptr);
    EXPECT_EQ(device->D3d.ulContextCount, 0u);
    EXPECT_EQ(device->D3d.pCurrentContext, nullptr);
    DestroyLocal();
    EXPECT_EQ(LiveAllocations(), before);
  }
}

TEST_F(D3dContextTest, FailedRecordAllocationIsReported) {
  // The failure is armed for this one create and cleared straight after it, before anything else
  // can allocate under the same tag.
  EngTestFailAllocation(kTag, 0);
  HRESULT hr = S_OK;
  EXPECT_EQ(Create(&hr), nullptr);
  EngTestClearAllocationFailure();
  // This status is a positive number, so a test for negative HRESULTs does not catch it; the null
  // context is what shows the failure.
  EXPECT_EQ(hr, 0x201);
  EXPECT_EQ(device->D3d.ulContextCount, 0u);
}

// Every create removes its marks, also one whose record could not be had; with the window open it
// takes and gives back the lock.
TEST_F(D3dContextTest, InCallbackWordIsRestoredAfterGoodAndFailedCreates) {
  for (bool windowOpen : {false, true}) {
    SCOPED_TRACE(windowOpen ? "window open" : "window closed");
    lock.ulWindowState = windowOpen ? 1 : 0;
    lock.ulWindowBudget = 100;
    // Read after the window is set up and before the first create, as the value that each later
    // step has to bring back.
    const ULONGLONG word = ullDxInCallbackWord(&lock);
    D3dContext* good = Create();
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(ullDxInCallbackWord(&lock), word);
    EngTestFailAllocation(kTag, 0);
    EXPECT_EQ(Create(), nullptr);
    EngTestClearAllocationFailure();
    EXPECT_EQ(ullDxInCallbackWord(&lock), word);
    // The third kind of create: the record allocation is no longer made to fail, but the target is
    // refused. The flag is cleared again at once because the next pass needs a good create.
    target.record.ulSurfFlags = 0x800;
    EXPECT_EQ(Create(), nullptr);
    target.record.ulSurfFlags = 0;
    EXPECT_EQ(ullDxInCallbackWord(&lock), word);
    EXPECT_EQ(lock.ulRecursion, 0u);
    EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
    // Closed by hand in both passes, so that an open window after the destroy can only be the
    // destroy's own doing.
    lock.ulWindowState = 0;
    EXPECT_EQ(Destroy(good), S_OK);
    EXPECT_EQ(ullDxInCallbackWord(&lock), word);
    // A destroy leaves the window open for the next hundred callbacks.
    EXPECT_EQ(lock.ulWindowState, 1u);
    EXPECT_EQ(lock.ulWindowBudget, 100u);
  }
}

TEST_F(D3dContextTest, ApplicationsThatIgnoreDeferredErrorsStillGetTheirContext) {
  script.contextCreateDeferred = E_FAIL;
  for (ULONG app : {114u, 152u}) {
    script.contextCreateAppId = app;
    HRESULT hr = E_FAIL;
    D3dContext* ctx = Create(&hr);
    ASSERT_NE(ctx, nullptr) << app;
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ctx->ulErrorPolicy, D3D_APP_ERROR_POLICY_IGNORE);
    Destroy(ctx);
  }
  // The same deferred error now meets an id right next to 114 and the create fails, so the
  // exemption belongs to single ids and not to a range.
  script.contextCreateAppId = 115;
  HRESULT hr = S_OK;
  EXPECT_EQ(Create(&hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
}

TEST_F(D3dContextTest, DefaultViewportAndScissorAreTheTarget) {
  D3dContext* ctx = Create();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Viewport.ulWidth, 640u);
  EXPECT_EQ(ctx->Viewport.ulHeight, 480u);
  EXPECT_EQ(ctx->Viewport.fMinZ, 0.0f);
  EXPECT_EQ(ctx->Viewport.fMaxZ, 1.0f);
  EXPECT_EQ(ctx->Scissor.right, 640);
  EXPECT_EQ(ctx->Scissor.bottom, 480);
  EXPECT_EQ(ctx->fNearW, 1.0f);
  EXPECT_EQ(ctx->ulPrimitiveKind, D3D_PRIMITIVE_NONE);
  EXPECT_EQ(ulGetRenderState(ctx, 8), 3u);
  // Render states are held as 32-bit words, so a float state is compared by its bit pattern: 1.0f
  // is 0x3F800000.
  EXPECT_EQ(ulGetRenderState(ctx, 38), std::bit_cast<ULONG>(1.0f));
  EXPECT_EQ(ulGetRenderState(ctx, 80), 0xFFFFFFFFu);
  // Stage 0 starts with a different colour operation from stage 3, so one stage cannot stand for
  // the other.
  EXPECT_EQ(ctx->aulStage[0][TSS_COLOR_OP], 4u);
  EXPECT_EQ(ctx->aulStage[3][TSS_COLOR_OP], 1u);
  EXPECT_EQ(ctx->aulSampler[20][SS_ADDRESS_U], 1u);  // vertex sampler 260
  EXPECT_EQ(ctx->ulDirtyA & DIRTY_A_VIEWPORT, DIRTY_A_VIEWPORT);
  Destroy(ctx);

  // The scissor settings are applied when a context is made, hence the second create. They give a
  // start and a size while the context keeps edges: 10 + 100 = 110 on the right and 20 + 50 = 70
  // at the bottom. The viewport still covers the whole target.
  Setting(SET_UserScissorEnable) = 1;
  Setting(SET_UserScissorStartX) = 10;
  Setting(SET_UserScissorStartY) = 20;
  Setting(SET_UserScissorWidth) = 100;
  Setting(SET_UserScissorHeight) = 50;
  ctx = Create();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Scissor.left, 10);
  EXPECT_EQ(ctx->Scissor.top, 20);
  EXPECT_EQ(ctx->Scissor.right, 110);
  EXPECT_EQ(ctx->Scissor.bottom, 70);
  EXPECT_EQ(ctx->Viewport.ulWidth, 640u);
  Destroy(ctx);
}

TEST_F(D3dContextTest, WorkAroundsChangeTheSettingCopiesByApplication) {
  // These starting values differ from what the work-arounds leave behind, so a change is visible.
  // The rows for applications 5, 96 and 1 want the starting value back and show that other ids are
  // left alone.
  Setting(SET_CMipLevel) = 1;
  Setting(SET_ForceILOnDynamicSurfaces) = 0;
  Setting(SET_EnableBoolConstOpt) = 1;
  Setting(SET_EnableFloatConstOpt) = 1;
  Setting(SET_SoftVAPEnable) = 0xF;
  Setting(SET_iboBits) = 5;
  Setting(SET_VBMemLoader) = 0x100;
  Setting(SET_ATMF) = 1;
  device->ullLocalMemSize = 0x10000000;  // 256 MB
  // The member pointer lets a single loop check a different settings word in each row.
  struct Row {
    ULONG app, sorrel;
    ULONG D3dCtxSettings::*word;
    ULONG want;
  };
  using S = D3dCtxSettings;
  const Row rows[] = {
      {22, 2, &S::ulCMipLevel, 2},       {22, 0, &S::ulCMipLevel, 4},       {257, 0, &S::ulCMipLevel, 3},
      {5, 0, &S::ulCMipLevel, 1},        {101, 0, &S::ulVbMemLoader, 0x77}, {96, 0, &S::ulVbMemLoader, 0x100},
      {221, 0, &S::ulForceIlOnDynamic, 1}, {235, 0, &S::ulAfterForceIl, 1}, {349, 0, &S::ulBoolConstOpt, 0},
      {349, 0, &S::ulFloatConstOpt, 0},  {166, 0, &S::ulAtmf, 0},           {28, 0, &S::ulSoftVapEnable, 0x3},
      {132, 0, &S::ulIboBits, 0},        {170, 0, &S::ulIboBits, 0},        {170, 0, &S::ulSoftVapEnable, 0x3},
      {1, 0, &S::ulIboBits, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "application " << r.app);
    Setting(SET_SorrelAI) = r.sorrel;
    // Built by hand instead of through the create callback: the target and the application id must
    // be in the record before dCtxInit, which applies the work-arounds. They alter only the
    // context's copy, so application 5 still finds ulCMipLevel at 1 after earlier rows raised
    // theirs to 4 and 3.
    D3dContext* ctx = pCtxAlloc(device, 5);
    ASSERT_NE(ctx, nullptr);
    ctx->apTarget[0] = &target.record;
    script.contextCreateAppId = r.app;
    ctx->ulAppId = r.app;  // as application detection stores it before the work-arounds
    ASSERT_EQ(dCtxInit(ctx, device), S_OK);
    EXPECT_EQ(ctx->Settings.*r.word, r.want);
    vCtxDestroy(device, ctx);
  }
}

TEST_F(D3dContextTest, DestroyingAnotherContextKeepsTheCurrentOne) {
  D3dContext* first = Create();
  D3dContext* second = Create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(device->D3d.pCurrentContext, second);
  EXPECT_EQ(Destroy(first), S_OK);
  EXPECT_EQ(device->D3d.pCurrentContext, second);
  // With the first context unlinked, the second must be both the head and the end of the list.
  EXPECT_EQ(device->D3d.pContextList, second);
  EXPECT_EQ(second->pNext, nullptr);
  EXPECT_EQ(Destroy(second), S_OK);
  EXPECT_EQ(device->D3d.pCurrentContext, nullptr);
}

TEST_F(D3dContextTest, DestroyAnswersTheLayersSlotWhenTheContextHadHardwareState) {
  script.contextCreateMakesState = true;
  script.contextDestroyResult = MakeDdHresult(0x827);
  D3dContext* ctx = Create();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Destroy(ctx), MakeDdHresult(0x827));
  EXPECT_EQ(script.contextDestroyCalls, 1u);
  // The scripted destroy result stays at the error, so S_OK and an unchanged call count show that
  // the layer's slot is skipped when the context has no hardware state.
  script.contextCreateMakesState = false;
  ctx = Create();
  EXPECT_EQ(Destroy(ctx), S_OK);
  EXPECT_EQ(script.contextDestroyCalls, 1u);
  // A zero handle names no context. The result starts as S_OK, so the callback has to write the
  // error itself.
  ContextDestroyData bogus{0, S_OK};
  dD3dContextDestroy(&bogus);
  EXPECT_EQ(bogus.ddrval, E_INVALIDARG);
}

TEST_F(D3dContextTest, MakeCurrentRevalidatesOnlyOnAChange) {
  D3dContext* first = Create();
  D3dContext* second = Create();
  // Counted after both creates, so that validations made by them do not matter. The second context
  // is already current, which makes the first call below a change to itself.
  const ULONG before = script.validateCalls;
  vCtxMakeCurrent(second);
  EXPECT_EQ(script.validateCalls, before);
  // Set by hand so that the real switch has something to clear.
  device->CmdBufs.Cur.bStateNotEmitted = 1;
  vCtxMakeCurrent(first);
  EXPECT_EQ(script.validateCalls, before + 1);
  EXPECT_EQ(device->D3d.pCurrentContext, first);
  EXPECT_EQ(device->CmdBufs.Cur.bStateNotEmitted, 0u);
  Destroy(first);
  Destroy(second);
}

// Turns virtual time on before the context is made and off only after it is destroyed, so the
// context spends its whole life on the clock that the tests advance.
class D3dFrameTimingTest : public D3dContextTest {
 protected:
  void SetUp() override {
    D3dContextTest::SetUp();
    EngTestSetVirtualTime(true);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    Destroy(ctx);
    EngTestSetVirtualTime(false);
    D3dContextTest::TearDown();
  }
  D3dContext* ctx = nullptr;
};

TEST_F(D3dFrameTimingTest, AverageFollowsTheIntervalsAndIgnoresHugeOnes) {
  vCtxEndFrame(nullptr);  // nothing to do
  ctx->Timing.ullLastStamp = EngReadTimeStampCounter();
  EngTestAdvance100ns(10'000);  // 1 ms: 1,000,000 time-stamp ticks
  vCtxFrameTiming(ctx);
  const ULONG first = ctx->Timing.ulAverageInterval;
  // The average is kept in units of 1,024 ticks, so 1,000,000 ticks become 976. The first interval
  // is taken whole, not halved against an empty average.
  EXPECT_NEAR(first, 1'000'000 >> 10, 2);
  EngTestAdvance100ns(30'000);
  vCtxFrameTiming(ctx);
  // Each new interval weighs as much as all the history before it: 976 / 2 + 2929 / 2 gives 1952.
  // The tolerance of 2 covers the rounding.
  EXPECT_NEAR(ctx->Timing.ulAverageInterval, first / 2 + (3'000'000 >> 10) / 2, 2);
  const ULONG average = ctx->Timing.ulAverageInterval;
  // Shifted right by 10 this interval is 1025 << 22, or 4,299,161,600, just more than 32 bits can
  // hold. It has to be dropped, as a truncated value would spoil the average.
  ctx->Timing.ullLastStamp = EngReadTimeStampCounter() - (1025ull << 32);
  vCtxFrameTiming(ctx);
  EXPECT_EQ(ctx->Timing.ulAverageInterval, average);
  ctx->Timing.ullLastStamp = EngReadTimeStampCounter() + 1000;  // a clock that went back
  vCtxFrameTiming(ctx);
  EXPECT_EQ(ctx->Timing.ulAverageInterval, average);
}

TEST_F(D3dFrameTimingTest, TemporalAaWaitsForEnoughFastFrames) {
  // The fixture has already created the context, so the test relies on the end of a frame reading
  // these settings as they stand then.
  Setting(SET_AntiAlias) = 2;
  Setting(SET_TemporalAAMultiplier) = 2;
  Setting(SET_TemporalAAFrameThreshold) = 30;
  Setting(SET_TemporalAAFrameEnableCount) = 3;
  Setting(SET_TemporalAAFrameDisableCount) = 1;
  device->ulCpuClockMhz = 1000;  // the engine's time-stamp counter: 1 ms frames run at 1,000 a second
  // The first frame has no interval before it (here: a stamp not yet reached), so it counts as slow.
  ctx->Timing.ullLastStamp = EngReadTimeStampCounter() + 100'000'000;
  std::vector<bool> on;
  for (int frame = 0; frame < 5; ++frame) {
    EngTestAdvance100ns(10'000);
    vCtxEndFrame(ctx);
    on.push_back(ctx->ulMsaaFlags & MSAA_FLAG_TEMPORAL);
  }
  // Frame 0 counts as slow; frames 1, 2 and 3 bring the run of fast frames to the enable count of
  // 3, so the flag first shows at index 3.
  EXPECT_EQ(on, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(ctx->ulDirtyB & DIRTY_B_TEMPORAL_AA, DIRTY_B_TEMPORAL_AA);
  // Even averaged with the 1 ms frames before it, the first of these gives an interval of about
  // half a second, or 2 frames a second against a threshold of 30.
  for (int frame = 0; frame < 2; ++frame) {
    EngTestAdvance100ns(10'000'000);  // 1 s frames: below the threshold
    vCtxEndFrame(ctx);
  }
  // The run of fast frames starts again from zero, so temporal mode has to earn its way back.
  EXPECT_EQ(ctx->Timing.ulTaaEnableCount, 0u);
  EXPECT_EQ(ctx->ulMsaaFlags & MSAA_FLAG_TEMPORAL, 0u);
}

TEST_F(D3dContextTest, SurfaceValidityFollowsTheAlternateFrameModeAndTheMaskStack) {
  struct Row {
    ULONG afr;
    LONG depth;
    ULONG top;
    ULONG wantValid;
  };
  // A depth of -1 is an empty stack and 0 means that entry 0 is on top. Without alternate frames
  // the mark is one fixed bit; with them it is the top mask, or 0x1 when the stack is empty or its
  // top is zero.
  const Row rows[] = {{0, -1, 0, 0x800000}, {1, -1, 0, 0x1}, {1, 0, 0, 0x1}, {1, 0, 0x2, 0x2}};
  for (const Row& r : rows) {
    SurfRecord s{};
    device->ulAfrMode = r.afr;
    device->MaskStack.lDepth = r.depth;
    device->MaskStack.aulEntry[0] = r.top;
    EXPECT_FALSE(bMgpuSurfValidOnGpu(device, &s));
    vMgpuMarkSurface(device, &s);
    EXPECT_EQ(s.ulMgpuValid, r.wantValid);
    EXPECT_TRUE(bMgpuSurfValidOnGpu(device, &s));
  }
  // The device is still in the last row's state, alternate frames with one mask on the stack, so a
  // surface marked for 0x1 is not valid under mask 0x2.
  SurfRecord other{};
  other.ulMgpuValid = 0x1;
  device->MaskStack.aulEntry[0] = 0x2;
  EXPECT_FALSE(bMgpuSurfValidOnGpu(device, &other));
}

TEST_F(D3dContextTest, DepthStencilWritesNeedTheirEnablesAndMasks) {
  D3dContext* ctx = Create();
  ASSERT_NE(ctx, nullptr);
  // The two records are told apart by different words, one by ulSurfFlags2 and the other by its
  // pixel format flags, so each answers for its own kind of write.
  SurfRecord z{};
  z.ulSurfFlags2 = 0x20000;
  SurfRecord stencil{};
  stencil.PixelFormat.dwFlags = 0x4000;
  vSetRenderState(ctx, 7, 1);
  vSetRenderState(ctx, 14, 1);
  vSetRenderState(ctx, 23, 4);
  EXPECT_TRUE(bCtxWritesDepthStencil(ctx, &z));
  vSetRenderState(ctx, 23, 1);  // never passes
  EXPECT_FALSE(bCtxWritesDepthStencil(ctx, &z));
  EXPECT_FALSE(bCtxWritesDepthStencil(ctx, &stencil));  // stencil off by default
  // State 23 is still at the value that never passes, so this true answer shows that stencil
  // writes do not depend on the depth comparison.
  vSetRenderState(ctx, 52, 1);
  EXPECT_TRUE(bCtxWritesDepthStencil(ctx, &stencil));
  vSetRenderState(ctx, 59, 0);
  EXPECT_FALSE(bCtxWritesDepthStencil(ctx, &stencil));
  // A null context is allowed here and counts as writing nothing.
  EXPECT_FALSE(bCtxWritesDepthStencil(nullptr, &z));
  Destroy(ctx);
}

}  // namespace
}  // namespace d3dtest
