// Per-context glue on a front-end context and a device record: the enable reductions, load-balancing
// words, the processor mask, caps adjustment, make-current, constants, and creation failures in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "eng/eng_test.h"
#include "hwl/d3d_caps_request.h"
#include "swvertex/swv_glue.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr DWORD F25 = 1u << 25, F24 = 1u << 24, F9 = 1u << 9, F8 = 1u << 8, F7 = 1u << 7, F6 = 1u << 6, F5 = 1u << 5,
                F4 = 1u << 4, F1 = 1u << 1;

// A device with its settings record and processor words, and one front-end context on it.
class SwvGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    EngTestClearAllocationFailure();
    live = EngTestLiveAllocations(kTag);
    settings = std::make_unique<HwlSettings>();
    std::memset(settings.get(), 0, sizeof(HwlSettings));
    device = std::make_unique<DeviceRecord>();
    device->pSettings = settings.get();
    device->ulCpuFeatures = F25 | F24 | F5 | F4 | F1;
    device->ulCpuKind = 9;
    Set(SET_SoftVAPDbgDis, 32);
    Set(SET_SoftVAPVBChunkCopySize, 0x10000);
    ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    ctx->pDevice = device.get();
    ctx->Consts.paulVertexFloat = floats;
    for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
  }
  void TearDown() override {
    vSwvContextDestroy(ctx);
    EXPECT_EQ(ctx->pSwvPipeline, nullptr);
    std::free(ctx);
    EngTestClearAllocationFailure();
    EXPECT_EQ(EngTestLiveAllocations(kTag), live) << "allocations left";
  }
  void Set(ULONG word, DWORD value) { settings->aulWord[word] = value; }
  DWORD Init(DWORD enable, DWORD bits = 0, DWORD param = 0) {
    vSwvContextDestroy(ctx);
    ctx->Settings.ulSoftVapEnable = enable;
    ctx->Settings.ulSoftVapLbBits = bits;
    ctx->Settings.ulSoftVapLbParam = param;
    return dSwvContextInit(ctx);
  }
  SwvPipeline* Pipe() const { return static_cast<SwvPipeline*>(ctx->pSwvPipeline); }

  size_t live = 0;
  std::unique_ptr<HwlSettings> settings;
  std::unique_ptr<DeviceRecord> device;
  D3dContext* ctx = nullptr;
  ULONG floats[256][4] = {};
};

TEST_F(SwvGlue, CopyModesYieldToDirectModes) {
  const DWORD rows[][2] = {{5, 1}, {10, 2}, {12, 12}, {15, 3}, {3, 3}, {4, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    ASSERT_EQ(Init(r[0]), 0u);
    ASSERT_NE(Pipe(), nullptr);
    EXPECT_EQ(Pipe()->flFlags & 0xFF, r[1]);
    EXPECT_NE(Pipe()->pEngine, nullptr);
    EXPECT_NE(Pipe()->pvBindingCache, nullptr);
    EXPECT_EQ(Pipe()->ulPrimitivesWritten, 1u);
    EXPECT_EQ(Pipe()->ulNextProgramSerial, 1u);
    EXPECT_EQ(Pipe()->ulLastDeclSerial, 0xFFFFFFFFu);
  }
  ASSERT_EQ(Init(0), 0u);
  EXPECT_EQ(Pipe(), nullptr);
}

TEST_F(SwvGlue, LoadBalancingWordsComeFromTheBitsAndTheParameter) {
  struct Row {
    DWORD bits, param;
    DWORD lag, normal, base, special, sizeClass, mirror, outputMode;
  };
  const Row rows[] = {
      {0, 0, 14, 14, 14, 14, 8, 26, 0},
      {0x80 | (20 << 16), 0, 20, 20, 20, 14, 8, 26, 0},
      {0x100, 0, 14, 14, 14, 14, 8, 31, 0},
      {0x100 | (12u << 22), 0, 14, 14, 14, 14, 8, 12, 0},
      {0x200 | (5u << 27), 0, 14, 14, 14, 14, 5, 26, 0},
      {0, 0x02090000, 14, 14, 14, 9, 8, 26, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.bits << " " << r.param);
    ASSERT_EQ(Init(1, r.bits, r.param), 0u);
    const SwvLoadBalance& lb = Pipe()->lb;
    EXPECT_EQ(lb.ulLagLimit, r.lag);
    EXPECT_EQ(lb.ulNormalLagLimit, r.normal);
    EXPECT_EQ(lb.ulBaseLagLimit, r.base);
    EXPECT_EQ(lb.ulSpecialLagLimit, r.special);
    EXPECT_EQ(lb.ulSizeClassLimit, r.sizeClass);
    EXPECT_EQ(lb.ulMirrorLog2, r.mirror);
    EXPECT_EQ(lb.ucOutputMode, r.outputMode);
    EXPECT_EQ(lb.ulBits, r.bits);
    EXPECT_EQ(lb.cjChunkCopy, 0x10000u);
  }
}

TEST_F(SwvGlue, OutputModeByteGivesTheEnginesContextFlags) {
  const DWORD rows[][2] = {{4, 0x1000}, {5, 0x6000}, {6, 0x4000}, {7, 0x8000}, {8, 0x200}, {3, 0}, {0x44, 0x1600}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    ASSERT_EQ(Init(1, 0, r[0] << 24), 0u);
    EXPECT_EQ(Pipe()->pEngine->execContext.ulContextFlags, r[1]);
  }
}

TEST_F(SwvGlue, FeatureWordsGiveTheFirstMatchingMask) {
  struct Row {
    DWORD features, kind, target, mask, type;
  };
  const Row rows[] = {
      {F25 | F9 | F8 | F5 | F4, 0, 0, 399, 0},
      {F25 | F8 | F4, 8, 0, 135, 4},
      {F25 | F7 | F6 | F5 | F4, 22, 0, 111, 1},
      {F25 | F6 | F5 | F4, 24, 0, 47, 3},
      {F25 | F5 | F4, 18, 0, 15, 2},
      {F25 | F4, 21, 0, 7, 2},
      {F25, 23, 0, 3, 2},
      {F24 | F1, 9, 0, 1, 5},
      {F1, 0, 0, 0, 0},
      {F24, 0, 0, 0, 0},
      {F25 | F24 | F5 | F4 | F1, 0, 0x0500000F, 15, 5},
      // The override only narrows: features the processor lacks, and 64-bit code, are dropped.
      {F25 | F24 | F1, 0, 0x0500000F, 3, 5},
      {F25 | F5 | F4, 0, 0x0080000F, 15, 0},
      {F25 | F5 | F4, 0, 0x01000001, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.features << " " << r.target);
    device->ulCpuFeatures = r.features;
    device->ulCpuKind = r.kind;
    Set(SET_SoftVAPDbgTargetCPU, r.target);
    SwvCreateParams p{};
    EXPECT_EQ(ulSwvCpuCaps(device.get(), &p), r.mask);
    EXPECT_EQ(p.ulCpuCaps, r.mask);
    EXPECT_EQ(p.ulCpuType, r.type);
  }
  // Without a usable processor there is no pipeline.
  Set(SET_SoftVAPDbgTargetCPU, 0);
  device->ulCpuFeatures = F1;
  ASSERT_EQ(Init(2), 0u);
  EXPECT_EQ(Pipe(), nullptr);
}

TEST_F(SwvGlue, CapsAreAdjustedForTheSoftwarePath) {
  auto request = std::make_unique<HwlD3dCapsRequest>();
  HwlD3dFormatEntry formats[2] = {};
  formats[0].dwOperations = 0x800001;
  formats[1].dwOperations = 0x800040;
  auto reset = [&] {
    std::memset(request.get(), 0, sizeof(HwlD3dCapsRequest));
    request->Formats.pEntries = formats;
    request->Formats.ulEntryCount = 2;
    D3dCaps9& c = request->Caps;
    c.PrimitiveMiscCaps = 0x1FF;
    c.DevCaps = 0x1FFFFF;
    c.VertexProcessingCaps = 0x7B;
    c.MaxActiveLights = 8;
    c.MaxUserClipPlanes = 6;
    c.MaxVertexBlendMatrices = 4;
    c.MaxVertexBlendMatrixIndex = 255;
    Set(SET_VertexShaderVersion, 0);
    Set(SET_LVB, 1);
    Set(SET_HwIB, 1);
    Set(SET_TCLEnable, 1);
  };
  reset();
  Set(SET_SoftVAPEnable, 3);
  Set(SET_SoftVAPDbgDis, 0x100);
  vSwvAdjustCaps(device.get(), request.get());
  const D3dCaps9& c = request->Caps;
  EXPECT_EQ(c.PrimitiveMiscCaps, 0xFFu);
  EXPECT_EQ(c.VertexShaderVersion, 0xFFFE0101u);
  EXPECT_EQ(settings->aulWord[SET_VertexShaderVersion], 11u);
  EXPECT_EQ(c.MaxVertexShaderConst, 256u);
  EXPECT_EQ(formats[0].dwOperations, 0x1u);
  EXPECT_EQ(formats[1].dwOperations, 0x40u);
  EXPECT_EQ(settings->aulWord[SET_LVB], 0u);
  EXPECT_EQ(settings->aulWord[SET_HwIB], 0u);
  EXPECT_EQ(c.MaxVertexBlendMatrixIndex, 0u);
  EXPECT_EQ(c.VertexProcessingCaps, 0x7Bu);

  // Bit 0 alone: shader caps and the blend index stay.
  reset();
  Set(SET_SoftVAPEnable, 1);
  Set(SET_SoftVAPDbgDis, 0);
  vSwvAdjustCaps(device.get(), request.get());
  EXPECT_EQ(c.PrimitiveMiscCaps, 0x1FFu);
  EXPECT_EQ(c.VertexShaderVersion, 0u);
  EXPECT_EQ(c.MaxVertexBlendMatrixIndex, 255u);
  EXPECT_EQ(settings->aulWord[SET_LVB], 1u);

  // No usable processor: no vertex processing is reported.
  reset();
  device->ulCpuFeatures = F1;
  vSwvAdjustCaps(device.get(), request.get());
  EXPECT_EQ(settings->aulWord[SET_TCLEnable], 0u);
  EXPECT_EQ(c.DevCaps, 0x0FFFFFu);
  EXPECT_EQ(c.VertexProcessingCaps | c.MaxActiveLights | c.MaxUserClipPlanes | c.MaxVertexBlendMatrices |
                c.MaxVertexBlendMatrixIndex,
            0u);

  // Copy modes leave the caps alone.
  reset();
  Set(SET_SoftVAPEnable, 0xC);
  vSwvAdjustCaps(device.get(), request.get());
  EXPECT_EQ(settings->aulWord[SET_TCLEnable], 1u);
}

TEST_F(SwvGlue, MakeCurrentAccumulatesAndClearsTheEnginesDirtyBits) {
  ASSERT_EQ(Init(1), 0u);
  Set(SET_SoftVAPDbgDis, 0);
  ctx->ulDirtyA = 0xFFFFFFFF;
  ctx->ulDirtyB = 0x11;
  ctx->ulStageDirtyMask = 0x22;
  ctx->ulSamplerDirtyMask = 0x33;
  vSwvContextMakeCurrent(ctx);
  EXPECT_EQ(Pipe()->aulDirty[0], 0xFFFFFFFFu);
  EXPECT_EQ(Pipe()->aulDirty[3], 0x33u);
  EXPECT_EQ(ctx->ulDirtyA, 0xFDEF85C4u & 0xFFFFFBFBu);
  EXPECT_EQ(ctx->ulDirtyB | ctx->ulStageDirtyMask | ctx->ulSamplerDirtyMask, 0u);
  // Without the direct fixed-function bit the words are only accumulated.
  ASSERT_EQ(Init(2), 0u);
  ctx->ulDirtyA = 0x4;
  ctx->ulDirtyB = 0x8;
  vSwvContextMakeCurrent(ctx);
  EXPECT_EQ(Pipe()->aulDirty[1], 0x8u);
  EXPECT_EQ(ctx->ulDirtyA, 0x4u);
}

TEST_F(SwvGlue, FloatConstantsAreNotedAsOneRangeFromRegisterZero) {
  ASSERT_EQ(Init(1), 0u);
  vSwvNoteFloatConstants(ctx, 10, 10);
  vSwvNoteFloatConstants(ctx, 0, 5);
  EXPECT_EQ(Pipe()->aPending[0].usFirst, 0u);
  EXPECT_EQ(Pipe()->aPending[0].usCount, 20u);
  floats[3][1] = 0x3F800000;
  EXPECT_EQ(dSwvFlushConstants(ctx, &Pipe()->aPending[0]), 0u);
  vSwvNoteFloatConstants(ctx, 250, 10);
  EXPECT_EQ(Pipe()->aPending[0].usCount, 260u);
  EXPECT_EQ(dSwvFlushConstants(ctx, &Pipe()->aPending[0]), SWV_ERR_INVALID) << "past the engine's 256";
}

TEST_F(SwvGlue, IntegerAndBooleanConstantsAreWrittenAtOnce) {
  ASSERT_EQ(Init(2), 0u);
  const DWORD ints[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const DWORD bools[3] = {1, 0, 1};
  EXPECT_EQ(dSwvSetIntConstants(3, ctx, 2, ints), 0u);
  EXPECT_EQ(dSwvSetBoolConstants(13, ctx, 3, bools), 0u);
  EXPECT_EQ(dSwvSetIntConstants(15, ctx, 2, ints), SWV_ERR_INVALID);
  EXPECT_EQ(dSwvSetBoolConstants(14, ctx, 3, bools), SWV_ERR_INVALID);
  EXPECT_EQ(Pipe()->aPending[1].usCount, 0u) << "nothing left pending without a dedicated worker";
}

TEST_F(SwvGlue, EveryAllocationFailureOfContextCreationLeavesNothing) {
  ASSERT_EQ(Init(1), 0u);
  vSwvContextDestroy(ctx);
  ASSERT_EQ(EngTestLiveAllocations(kTag), live);
  bool reached = false;
  for (unsigned k = 0; k < 400 && !reached; ++k) {
    SCOPED_TRACE(k);
    EngTestFailAllocation(kTag, k);
    const DWORD s = Init(1);
    if (s == 0) {
      reached = true;  // k allocations are all the creation makes
      EXPECT_NE(Pipe(), nullptr);
      break;
    }
    EXPECT_EQ(Pipe(), nullptr);
    EXPECT_EQ(EngTestLiveAllocations(kTag), live);
    EngTestClearAllocationFailure();
  }
  EXPECT_TRUE(reached);
}

TEST_F(SwvGlue, AnEngineThatCannotBeMadeLeavesCopyModeInert) {
  // "SoftVAPDbgDis" bit 7 asks for interpreted mode, which creation refuses.
  Set(SET_SoftVAPDbgDis, 0x80);
  ASSERT_EQ(Init(0xC), 0u);
  ASSERT_NE(Pipe(), nullptr);
  EXPECT_EQ(Pipe()->flFlags & 0xFF, 0u);
  EXPECT_EQ(Pipe()->pEngine, nullptr);
  vSwvNoteFloatConstants(ctx, 0, 4);
  EXPECT_EQ(Pipe()->aPending[0].usCount, 0u);
  EXPECT_EQ(Init(1), SWV_ERR_MISSING);
  EXPECT_EQ(Pipe(), nullptr);
}

}  // namespace
