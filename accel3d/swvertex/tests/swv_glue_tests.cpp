// Per-context glue on a front-end context and a device record: the enable reductions, load-balancing
// words, the processor mask, caps adjustment, make-current, constants, and creation failures in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "core/hash_cache.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng_test.h"
#include "hwl/d3d_caps_request.h"
#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_glue.h"

// The front end's render-state service.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
// Values arrive as raw bytes and the count is in registers, not bytes: the tests below compare 16
// bytes per integer register and 4 per boolean.
void vVsSetIntConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
void vVsSetBoolConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);

namespace {

// The live-allocation counts and the injected failures below both work on this tag, so the leak
// checks cover what is allocated under it.
constexpr ULONG kTag = MakePoolTag("DZYN");
// Processor feature bits are named by bit position. The mask test below combines them to show
// which capability each one adds.
constexpr DWORD F25 = 1u << 25, F24 = 1u << 24, F9 = 1u << 9, F8 = 1u << 8, F7 = 1u << 7, F6 = 1u << 6, F5 = 1u << 5,
                F4 = 1u << 4, F1 = 1u << 1;

// A device with its settings record and processor words, and one front-end context on it.
class SwvGlue : public ::testing::Test {
 protected:
  // Any armed allocation failure is cleared before anything is created, and the live count is
  // taken as the baseline TearDown compares with. Work that allocates under the tag must come
  // after that line.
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
    // The zeroed context starts with a null pSwvPipeline, so the destroy call at the head of the
    // first Init has no pipeline to release. The memory comes from calloc and must go back through
    // std::free.
    ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    ctx->pDevice = device.get();
    ctx->Consts.paulVertexFloat = floats;
    // Zero is not the wanted start value for the second member, so the entries are set explicitly
    // after the calloc.
    for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
  }
  // The pipeline is destroyed before the context that points to it is freed, and the count is
  // compared last. A test that still holds a tagged object at this point fails with "allocations
  // left".
  void TearDown() override {
    vSwvContextDestroy(ctx);
    EXPECT_EQ(ctx->pSwvPipeline, nullptr);
    std::free(ctx);
    EngTestClearAllocationFailure();
    EXPECT_EQ(EngTestLiveAllocations(kTag), live) << "allocations left";
  }
  void Set(ULONG word, DWORD value) { settings->aulWord[word] = value; }
  // Destroys the current pipeline before creating the next, so a test can call it repeatedly, but
  // anything taken from Pipe() before the call is stale afterwards. A return of 0 does not promise
  // a pipeline: enable 0 and an unusable processor both give 0 with a null Pipe().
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
  // Pairs of requested enable bits and the bits kept. Bits 0 and 1 are the direct modes, bits 2
  // and 3 the copy modes: 5 (bits 0 and 2) becomes 1, 10 (bits 1 and 3) becomes 2, 15 becomes 3,
  // while 12 has no direct bit and stays 12.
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
    // Declaration serials start at 1, so the all-ones start value does not match the first
    // declaration linked.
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
  // Bits 7, 8 and 9 of the first word switch on its fields. With bit 7, the value from bit 16 up
  // (20) replaces the lag, normal and base limits but not the special one. With bit 8, the value
  // at bit 22 (12) becomes the mirror log, and a zero field gives 31 instead of the default 26.
  // With bit 9, the value at bit 27 (5) becomes the size class limit. In the parameter 0x02090000,
  // byte 2 gives the special limit 9 and the top byte gives output mode 2.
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
    // This value comes from the SET_SoftVAPVBChunkCopySize word stored in SetUp, not from the row.
    EXPECT_EQ(lb.cjChunkCopy, 0x10000u);
  }
}

TEST_F(SwvGlue, OutputModeByteGivesTheEnginesContextFlags) {
  // The mode is the top byte of the parameter, hence the shift by 24. The byte is partly a number
  // and partly flags: 5 and 6 give unrelated words, while 0x44 gives 0x1600, which is the 0x1000
  // of mode 4 with 0x600 added for the 0x40 bit.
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
  // The mask grows with the features: F24 with F1 gives 1, F25 gives 3, F4 adds 4, F5 adds 8, F6
  // adds 32, F7 adds 64, F8 adds 128 and F9 adds 256. The first row is therefore 3 + 4 + 8 + 128 +
  // 256 = 399. F24 or F1 alone gives 0. With a nonzero target the type comes from its top byte
  // instead of the processor kind, so 0x0500000F gives type 5.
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
    // The mask is returned and also stored in the creation parameters, and the two must agree.
    EXPECT_EQ(ulSwvCpuCaps(device.get(), &p), r.mask);
    EXPECT_EQ(p.ulCpuCaps, r.mask);
    EXPECT_EQ(p.ulCpuType, r.type);
  }
  // Without a usable processor there is no pipeline.
  Set(SET_SoftVAPDbgTargetCPU, 0);
  // The target override left by the last row has to be zero again here, so that the processor's
  // own features decide. F1 alone gives mask 0, and creation then reports success without making a
  // pipeline.
  device->ulCpuFeatures = F1;
  ASSERT_EQ(Init(2), 0u);
  EXPECT_EQ(Pipe(), nullptr);
}

TEST_F(SwvGlue, CapsAreAdjustedForTheSoftwarePath) {
  auto request = std::make_unique<HwlD3dCapsRequest>();
  HwlD3dFormatEntry formats[2] = {};
  formats[0].dwOperations = 0x800001;
  formats[1].dwOperations = 0x800040;
  // Restores the request and the settings words that the adjustment overwrites, so the cases do
  // not feed into each other. The format operations, the enable word, the debug word and the
  // processor features are not restored: they carry over from case to case unless set again.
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
  // The reference stays valid through later resets, because they overwrite the same request in
  // place.
  const D3dCaps9& c = request->Caps;
  EXPECT_EQ(c.PrimitiveMiscCaps, 0xFFu);
  // The caps hold the Direct3D version token for vs_1_1, while the settings word holds the same
  // version as the decimal number 11. Both have to change together.
  EXPECT_EQ(c.VertexShaderVersion, 0xFFFE0101u);
  EXPECT_EQ(settings->aulWord[SET_VertexShaderVersion], 11u);
  EXPECT_EQ(c.MaxVertexShaderConst, 256u);
  // Bit 23 is removed from both entries and the other operations are kept: 0x800001 becomes 0x1
  // and 0x800040 becomes 0x40.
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
  // Bit 20 is the one device cap taken away: 0x1FFFFF becomes 0x0FFFFF.
  EXPECT_EQ(c.DevCaps, 0x0FFFFFu);
  // Or-ing the five fields makes one comparison prove that each is zero.
  EXPECT_EQ(c.VertexProcessingCaps | c.MaxActiveLights | c.MaxUserClipPlanes | c.MaxVertexBlendMatrices |
                c.MaxVertexBlendMatrixIndex,
            0u);

  // Copy modes leave the caps alone.
  reset();
  // The processor features are still F1 from the previous case, so this also shows that a
  // copy-only enable word leaves TCLEnable set even where no processor mask can be formed.
  Set(SET_SoftVAPEnable, 0xC);
  vSwvAdjustCaps(device.get(), request.get());
  EXPECT_EQ(settings->aulWord[SET_TCLEnable], 1u);
}

TEST_F(SwvGlue, MakeCurrentAccumulatesAndClearsTheEnginesDirtyBits) {
  ASSERT_EQ(Init(1), 0u);
  Set(SET_SoftVAPDbgDis, 0);
  // All bits are set so that the result shows exactly which ones make-current takes. The other
  // three words get distinct values to tell their destinations apart.
  ctx->ulDirtyA = 0xFFFFFFFF;
  ctx->ulDirtyB = 0x11;
  ctx->ulStageDirtyMask = 0x22;
  ctx->ulSamplerDirtyMask = 0x33;
  vSwvContextMakeCurrent(ctx);
  EXPECT_EQ(Pipe()->aulDirty[0], 0xFFFFFFFFu);
  EXPECT_EQ(Pipe()->aulDirty[3], 0x33u);
  // The two masks together leave 0xFDEF81C0, so the bits 0x02107E3F now belong to the engine and
  // are cleared in the context. The remaining bits stay set for the front end, although the
  // engine's copy has received them too.
  EXPECT_EQ(ctx->ulDirtyA, 0xFDEF85C4u & 0xFFFFFBFBu);
  EXPECT_EQ(ctx->ulDirtyB | ctx->ulStageDirtyMask | ctx->ulSamplerDirtyMask, 0u);
  // Without the direct fixed-function bit the words are only accumulated.
  ASSERT_EQ(Init(2), 0u);
  // Bit 2 is among those cleared under enable 1 above, so finding it still set below shows that
  // the enable mode decides the clearing, not the bit.
  ctx->ulDirtyA = 0x4;
  ctx->ulDirtyB = 0x8;
  vSwvContextMakeCurrent(ctx);
  EXPECT_EQ(Pipe()->aulDirty[1], 0x8u);
  EXPECT_EQ(ctx->ulDirtyA, 0x4u);
}

TEST_F(SwvGlue, FloatConstantsAreNotedAsOneRangeFromRegisterZero) {
  ASSERT_EQ(Init(1), 0u);
  // Registers 10 to 19 are noted as the range 0 to 19, since the range starts at register zero.
  // The second note, 0 to 4, lies inside it and must not shrink the count of 20.
  vSwvNoteFloatConstants(ctx, 10, 10);
  vSwvNoteFloatConstants(ctx, 0, 5);
  EXPECT_EQ(Pipe()->aPending[0].usFirst, 0u);
  EXPECT_EQ(Pipe()->aPending[0].usCount, 20u);
  floats[3][1] = 0x3F800000;
  EXPECT_EQ(dSwvFlushConstants(ctx, &Pipe()->aPending[0]), 0u);
  // Noting does not check the limit: 250 + 10 gives a count of 260, and the flush is what refuses
  // it. A caller must therefore look at the flush status.
  vSwvNoteFloatConstants(ctx, 250, 10);
  EXPECT_EQ(Pipe()->aPending[0].usCount, 260u);
  EXPECT_EQ(dSwvFlushConstants(ctx, &Pipe()->aPending[0]), SWV_ERR_INVALID) << "past the engine's 256";
}

TEST_F(SwvGlue, IntegerAndBooleanConstantsAreWrittenAtOnce) {
  ASSERT_EQ(Init(2), 0u);
  const DWORD ints[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const DWORD bools[3] = {1, 0, 1};
  // The hook takes the start register first and the context second, unlike the front-end entries.
  // Both files hold 16 registers: booleans 13 to 15 just fit, while 14 + 3 and 15 + 2 both reach
  // 17 and are refused.
  EXPECT_EQ(dSwvSetIntConstants(3, ctx, 2, ints), 0u);
  EXPECT_EQ(dSwvSetBoolConstants(13, ctx, 3, bools), 0u);
  EXPECT_EQ(dSwvSetIntConstants(15, ctx, 2, ints), SWV_ERR_INVALID);
  EXPECT_EQ(dSwvSetBoolConstants(14, ctx, 3, bools), SWV_ERR_INVALID);
  EXPECT_EQ(Pipe()->aPending[1].usCount, 0u) << "nothing left pending without a dedicated worker";
}

// The front end's constant entries reach the engine's register files with the hooks' own arguments.
TEST_F(SwvGlue, TheFrontEndsConstantWritesReachTheEngine) {
  ASSERT_EQ(Init(2), 0u);
  // The zeroed context has neither register limits nor shadow buffers for the front-end entries,
  // so the test supplies both before calling them. The buffers are sized for the largest class,
  // 256 registers of 16 bytes.
  VsConstClass classes[3] = {};
  classes[0].ulRegisters = 256;
  classes[1].ulRegisters = classes[2].ulRegisters = 16;
  alignas(16) static BYTE shadow[3][256 * 16];
  ctx->Vs.pConsts = classes;
  for (DWORD k = 0; k < 3; ++k) ctx->apVsConstShadow[k] = shadow[k];
  const DWORD ints[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const DWORD bools[3] = {1, 0, 1};
  vVsSetIntConstants(ctx, 3, 2, reinterpret_cast<const BYTE*>(ints));
  vVsSetBoolConstants(ctx, 13, 3, reinterpret_cast<const BYTE*>(bools));
  const SwvExecContext& e = Pipe()->pEngine->execContext;
  const BYTE* copy = e.apbCopy[0];
  ASSERT_NE(copy, nullptr);
  // The copy holds the register files one after another, located by alRegionOffset. An integer
  // register takes 16 bytes, so register 3 lies 48 bytes into its region; a boolean takes 4, so
  // register 13 lies 52 bytes in.
  EXPECT_EQ(std::memcmp(copy + e.alRegionOffset[SWV_RT_INT] + 3 * 16, ints, sizeof ints), 0);
  EXPECT_EQ(std::memcmp(copy + e.alRegionOffset[SWV_RT_BOOL] + 13 * 4, bools, sizeof bools), 0);
}

TEST_F(SwvGlue, ADedicatedWorkersConstantsWaitForTheNextDraw) {
  // Creation sees one worker record marked as dedicated and sets SWV_PIPE_DEDICATED from it. The
  // records are local to the test, so the context's worker table is emptied right after Init and
  // the flag alone carries the mode from there on.
  WorkerRecord records[1] = {};
  ctx->Workers.pRecords = records;
  ctx->Workers.ulCreated = 1;
  ctx->Workers.lDedicated = 0;
  ASSERT_EQ(Init(2), 0u);
  ctx->Workers = {};
  ASSERT_EQ(Pipe()->flFlags & SWV_PIPE_DEDICATED, SWV_PIPE_DEDICATED);
  const DWORD ints[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const DWORD bools[3] = {1, 0, 1};
  VsConstClass classes[3] = {};
  classes[0].ulRegisters = 256;
  classes[1].ulRegisters = classes[2].ulRegisters = 16;
  alignas(16) static BYTE shadow[3][256 * 16];
  ctx->Vs.pConsts = classes;
  for (DWORD k = 0; k < 3; ++k) ctx->apVsConstShadow[k] = shadow[k];
  vVsSetIntConstants(ctx, 3, 2, reinterpret_cast<const BYTE*>(ints));
  vVsSetBoolConstants(ctx, 13, 3, reinterpret_cast<const BYTE*>(bools));
  const SwvExecContext& e = Pipe()->pEngine->execContext;
  const BYTE* copy = e.apbCopy[0];
  ASSERT_NE(copy, nullptr);
  const DWORD zeros[8] = {};
  // The same locations that receive the data in the previous test must still read as zero, which
  // shows that the write was deferred and not merely noted as well.
  EXPECT_EQ(std::memcmp(copy + e.alRegionOffset[SWV_RT_INT] + 3 * 16, zeros, sizeof ints), 0) << "not written yet";
  EXPECT_EQ(std::memcmp(copy + e.alRegionOffset[SWV_RT_BOOL] + 13 * 4, zeros, sizeof bools), 0);
  const SwvPendingConsts& pi = Pipe()->aPending[1];
  const SwvPendingConsts& pb = Pipe()->aPending[2];
  // The end of each range is exact, 3 + 2 = 5 and 13 + 3 = 16, but the start is only bounded. A
  // range may begin earlier than the registers written, as it does for float constants, provided
  // that it covers them.
  EXPECT_EQ(pi.usFirst + pi.usCount, 5u);
  EXPECT_LE(pi.usFirst, 3u);
  EXPECT_EQ(pb.usFirst + pb.usCount, 16u);
  EXPECT_LE(pb.usFirst, 13u);
}

TEST_F(SwvGlue, EveryAllocationFailureOfContextCreationLeavesNothing) {
  Set(SET_DefaultVBSize, 4096);  // the output vertex buffer is made too
  // A creation without failures comes first, to prove that the output buffer really is made and
  // that destroying the context returns to the baseline. Otherwise the sweep could pass without
  // reaching that allocation.
  ASSERT_EQ(Init(1), 0u);
  ASSERT_NE(Pipe()->output.pOutputVB, nullptr);
  vSwvContextDestroy(ctx);
  ASSERT_EQ(EngTestLiveAllocations(kTag), live);
  bool reached = false;
  // Each round makes allocation number k fail. Once k passes the last allocation, Init succeeds
  // and the sweep is complete. The bound of 400 keeps the loop finite, and the check on reached
  // fails if creation ever needs more.
  for (unsigned k = 0; k < 400 && !reached; ++k) {
    SCOPED_TRACE(k);
    // The failure is armed immediately before Init. No pipeline exists at that point, so the
    // destroy inside Init does not disturb the count.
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
  // Copy modes tolerate a missing engine: creation succeeds, but the mode bits are cleared so that
  // the pipeline does nothing. A direct mode cannot work without the engine, so Init(1) below
  // returns an error and leaves no pipeline.
  ASSERT_EQ(Init(0xC), 0u);
  ASSERT_NE(Pipe(), nullptr);
  EXPECT_EQ(Pipe()->flFlags & 0xFF, 0u);
  EXPECT_EQ(Pipe()->pEngine, nullptr);
  // Noting constants must accept a pipeline without an engine and record nothing.
  vSwvNoteFloatConstants(ctx, 0, 4);
  EXPECT_EQ(Pipe()->aPending[0].usCount, 0u);
  EXPECT_EQ(Init(1), SWV_ERR_MISSING);
  EXPECT_EQ(Pipe(), nullptr);
}

// Output map entries {kind, usage, usage index, register, register word with the component at bits 22-23}.
SwvOutputDecl Out(BYTE usage, BYTE index, BYTE reg, DWORD component) {
  // The component is a number from 0 to 3, not a mask, so a full four-component output needs four
  // entries. Component 3 gives 0xC00000 in the register word.
  return {1, usage, index, reg, component << 22};
}

// The output declaration of a program of the shader version whose output map is `map`.
template <size_t N>
VsDeclObject* OutputDecl(D3dContext* ctx, SwvProgramRecord& rec, SwvProgramLink& link, const SwvOutputDecl (&map)[N],
                         DWORD version) {
  // The link keeps a pointer to the record, so both belong to the caller and must outlive the use
  // of the declaration. The caller also has to free the returned object before TearDown counts
  // allocations. EXPECT is used because ASSERT cannot return from a function with a result.
  rec = {};
  rec.pOutputMap = map;
  rec.ulOutputMapCount = N;
  link = {};
  link.pRecord = &rec;
  EXPECT_EQ(dSwvBuildVertexFetch(ctx, &link, version, 0x3800000), 0u);
  return static_cast<VsDeclObject*>(link.pOutputDecl);
}

TEST_F(SwvGlue, AVersion3OutputMapGivesPreTransformedPositionAndItsCoordinates) {
  ASSERT_EQ(Init(2), 0u);
  const SwvOutputDecl map[] = {Out(0, 0, 0, 0), Out(0, 0, 0, 1), Out(0, 0, 0, 2), Out(0, 0, 0, 3),
                               Out(5, 1, 1, 0), Out(5, 1, 1, 1)};
  SwvProgramRecord rec;
  SwvProgramLink link;
  const auto* d = OutputDecl(ctx, rec, link, map, 0xFFFE0300);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->ulElementCount, 2u);
  // The map's position usage 0 comes out as 9, the Direct3D usage for an already transformed
  // position.
  EXPECT_EQ(d->aElements[0].bUsage, 9);
  EXPECT_EQ(d->aElements[0].bType, 3);  // float4
  EXPECT_EQ(d->aElements[0].usOffset, 0);
  EXPECT_EQ(d->aElements[1].bUsage, 5);
  EXPECT_EQ(d->aElements[1].bUsageIndex, 1);
  EXPECT_EQ(d->aElements[1].bType, 1);  // float2
  EXPECT_EQ(d->aElements[1].usOffset, 16);
  // Both upper fields carry the element's size in dwords and the low bits its offset in dwords.
  // The second element has two floats at byte 16, hence 2, 2 and 4, and the stride is 16 + 8 = 24
  // bytes.
  EXPECT_EQ(d->aulFetch[0], 4u << 26 | 4u << 21 | 0);
  EXPECT_EQ(d->aulFetch[1], 2u << 26 | 2u << 21 | 4);
  EXPECT_EQ(link.cjOutputStride, 24u);
  EXPECT_EQ(d->ulFvf, 0x004u | 1u << 8);  // position, one coordinate of size code 0 (float2)
  EXPECT_EQ(d->ulFlags, 0x410000u | 0x3800000u);
  EXPECT_EQ(link.flOutputs, 2u);
  EXPECT_EQ(link.abOutputRegs[1], 1);
  vSwvFreeOutputDecl(static_cast<VsDeclObject*>(link.pOutputDecl), ctx);
}

TEST_F(SwvGlue, LegacyOutputsAreLaidOutInTheFixedOrder) {
  ASSERT_EQ(Init(2), 0u);
  // Kinds: texture coordinate 0 (x, y, z), fog, colour 1, position, point size.
  const SwvOutputDecl map[] = {Out(3, 0, 8, 0), Out(3, 0, 8, 1), Out(3, 0, 8, 2), Out(4, 0, 7, 0),
                               Out(2, 1, 4, 0), Out(0, 0, 0, 3), Out(1, 0, 1, 0)};
  SwvProgramRecord rec;
  SwvProgramLink link;
  const auto* d = OutputDecl(ctx, rec, link, map, 0xFFFE0200);
  ASSERT_EQ(d->ulElementCount, 5u);
  // The order is position, point size, colour, fog, coordinates. Position takes 16 bytes, the next
  // three take 4 each because the colour is packed, and the three-float coordinate takes 12:
  // offsets 0, 16, 20, 24, 28 and a stride of 40.
  const BYTE usages[5] = {9, 4, 10, 11, 5}, types[5] = {3, 0, 4, 0, 2}, offsets[5] = {0, 16, 20, 24, 28};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d->aElements[i].bUsage, usages[i]) << i;
    EXPECT_EQ(d->aElements[i].bType, types[i]) << i;
    EXPECT_EQ(d->aElements[i].usOffset, offsets[i]) << i;
  }
  EXPECT_EQ(d->aElements[2].bUsageIndex, 1);
  EXPECT_EQ(link.cjOutputStride, 40u);
  EXPECT_EQ(d->ulFvf, 0x004u | 0x020u | 0x080u | 0x2000u | 1u << 16 | 1u << 8);
  EXPECT_EQ(link.flOutputs, 3u);
  vSwvFreeOutputDecl(static_cast<VsDeclObject*>(link.pOutputDecl), ctx);
}

// Legacy colours past index 0 all draw as colour 1 and coordinates past 7 as coordinate 7: each slot is
// one element, so the chip layer never sees two elements of one usage. Freeing the object the context
// draws with leaves the context without a declaration.
TEST_F(SwvGlue, LegacyOutputsOfOneSlotGiveOneElement) {
  ASSERT_EQ(Init(2), 0u);
  // Colours 1 and 2 share slot 1, and coordinates 7 and 9 share slot 7. The register of the first
  // entry is kept, 4 and 8, so registers 5 and 9 do not appear. Coordinate 2 comes after 7 in the
  // map but before it in the declaration.
  const SwvOutputDecl map[] = {Out(0, 0, 0, 3), Out(2, 1, 4, 0), Out(2, 2, 5, 0), Out(3, 7, 8, 0), Out(3, 7, 8, 1),
                               Out(3, 9, 9, 0), Out(3, 2, 10, 0)};
  SwvProgramRecord rec;
  SwvProgramLink link;
  auto* d = OutputDecl(ctx, rec, link, map, 0xFFFE0200);
  ASSERT_EQ(d->ulElementCount, 4u);
  const BYTE usages[4] = {9, 10, 5, 5}, indices[4] = {0, 1, 2, 7}, types[4] = {3, 4, 0, 1}, regs[4] = {0, 4, 10, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d->aElements[i].bUsage, usages[i]) << i;
    EXPECT_EQ(d->aElements[i].bUsageIndex, indices[i]) << i;
    EXPECT_EQ(d->aElements[i].bType, types[i]) << i;
    EXPECT_EQ(link.abOutputRegs[i], regs[i]) << i;
  }
  EXPECT_EQ(link.cjOutputStride, 16u + 4 + 4 + 8);
  // Two coordinates: float1 (size code 3) in slot 0, float2 (code 0) in slot 1.
  EXPECT_EQ(d->ulFvf, 0x004u | 0x080u | 3u << 16 | 0u << 18 | 2u << 8);
  // Making the object current first lets the free show that it also clears the context's pointer,
  // which would otherwise refer to released memory.
  ctx->Vs.pCurrentDecl = d;
  vSwvFreeOutputDecl(d, ctx);
  EXPECT_EQ(ctx->Vs.pCurrentDecl, nullptr);
}

TEST_F(SwvGlue, DeclarationsGetAnEngineElementListAndLoseItAgain) {
  ASSERT_EQ(Init(2), 0u);
  // Taken after Init, so the later comparison concerns the declaration's own allocations and not
  // the pipeline's.
  const size_t before = EngTestLiveAllocations(kTag);
  auto decl = std::make_unique<VsDeclObject>();
  decl->ulElementCount = 2;
  // The members follow the Direct3D vertex element order: stream, offset, type, method, usage,
  // usage index.
  decl->aElements[0] = {0, 0, 2, 0, 0, 0};   // position float3
  decl->aElements[1] = {1, 12, 4, 0, 10, 0};  // colour on stream 1
  ASSERT_EQ(dSwvCreateDeclaration(ctx, decl.get()), 0);
  const auto* link = static_cast<const SwvDeclLink*>(decl->pvEngineLink);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->ulSerial, 1u);
  EXPECT_EQ(link->pEngine, Pipe()->pEngine);
  ASSERT_EQ(link->pList->ulCount, 2u);
  const SwvElement& e = link->pList->pElements[1];
  EXPECT_EQ(e.ulKind, 1u);
  EXPECT_EQ(e.ulStream, 1u);
  EXPECT_EQ(e.ulOffset, 12u);
  EXPECT_EQ(e.ulType & SWV_ELEMENT_TYPE_MASK, 4u);
  // Linked once only; the engine's own kind is never linked.
  EXPECT_EQ(dSwvCreateDeclaration(ctx, decl.get()), 0);
  EXPECT_EQ(decl->pvEngineLink, link);
  auto other = std::make_unique<VsDeclObject>();
  other->ulFlags = 0x440000;
  EXPECT_EQ(dSwvCreateDeclaration(ctx, other.get()), 0);
  EXPECT_EQ(other->pvEngineLink, nullptr);
  // More elements than the staging area holds: no link, 2.
  other->ulFlags = 0;
  other->ulElementCount = 65;
  EXPECT_EQ(dSwvCreateDeclaration(ctx, other.get()), SWV_ERR_INVALID);
  EXPECT_EQ(other->pvEngineLink, nullptr);
  // Deleting a declaration that never got a link succeeds, so a caller need not remember whether
  // creation worked.
  EXPECT_EQ(dSwvDeleteDeclaration(ctx, other.get()), 0);
  EXPECT_EQ(dSwvDeleteDeclaration(ctx, decl.get()), 0);
  EXPECT_EQ(decl->pvEngineLink, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
  // A failed list allocation leaves the link null with its status.
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(dSwvCreateDeclaration(ctx, decl.get()), SWV_ERR_NOMEMORY);
  EXPECT_EQ(decl->pvEngineLink, nullptr);
}

TEST_F(SwvGlue, VertexShadersGetAProgramAndAnOutputDeclaration) {
  ASSERT_EQ(Init(2), 0u);
  const size_t before = EngTestLiveAllocations(kTag);
  // vs_1_1: dcl_position v0; m4x4 oPos, v0, c0; end.
  std::vector<ULONG> tokens = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000,
                               0x00000014, 0xC00F0000, 0x90E40000, 0xA0E40000, 0x0000FFFF};
  auto vs = std::make_unique<VsObject>();
  vs->ulVersion = 0xFFFE0101;
  vs->pulTokens = tokens.data();
  vs->ulTokenBytes = static_cast<ULONG>(4 * tokens.size());
  vs->aInputs[0].ulWord = 0 | 0 << 8 | 0 << 16 | VS_IO_USED;
  vs->ulInputCount = 1;
  ASSERT_EQ(dSwvCreateVertexShader(ctx, vs.get()), 0);
  const auto* link = static_cast<const SwvProgramLink*>(vs->pvProgramLink);
  ASSERT_NE(link, nullptr);
  EXPECT_NE(link->pRecord, nullptr);
  EXPECT_EQ(link->ulSerial, 1u);
  EXPECT_EQ(link->ulStreamMask, ~0u);
  EXPECT_EQ(link->ulUsedPairs, 1u);
  EXPECT_EQ(link->ulAllPairs, 1u);
  const auto* out = static_cast<const VsDeclObject*>(link->pOutputDecl);
  ASSERT_NE(out, nullptr);
  // The shader writes its position through a matrix multiply, and the output declaration must
  // begin with it as a transformed float4.
  ASSERT_GE(out->ulElementCount, 1u);
  EXPECT_EQ(out->aElements[0].bUsage, 9);
  EXPECT_EQ(out->aElements[0].bType, 3);
  EXPECT_EQ(dSwvDeleteVertexShader(ctx, vs.get()), 0);
  EXPECT_EQ(vs->pvProgramLink, nullptr);
  // The engine's caches keep their pages; a second shader's life leaves the count where the first did.
  const size_t settled = EngTestLiveAllocations(kTag);
  EXPECT_LE(settled - before, 4u);
  ASSERT_EQ(dSwvCreateVertexShader(ctx, vs.get()), 0);
  // Deleting the first shader does not give its serial back, so a new program cannot be mistaken
  // for the old one by serial.
  EXPECT_EQ(static_cast<const SwvProgramLink*>(vs->pvProgramLink)->ulSerial, 2u);
  EXPECT_EQ(dSwvDeleteVertexShader(ctx, vs.get()), 0);
  EXPECT_EQ(EngTestLiveAllocations(kTag), settled);
  // Tokens the translator refuses: 1, no link.
  tokens = {0xFFFE0101, 0x12345678};
  // The byte count must shrink with the token list: two words are 8 bytes.
  vs->ulTokenBytes = 8;
  EXPECT_EQ(dSwvCreateVertexShader(ctx, vs.get()), SWV_ERR_MISSING);
  EXPECT_EQ(vs->pvProgramLink, nullptr);
}

// ---- fixed-function programs and constants ----

DWORD Bits(float f) {
  // Copies the bit pattern, since render states carry floats as integers: 1.0f becomes 0x3F800000.
  // A cast would convert the value instead.
  DWORD b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Starts with the direct fixed-function bit set. Tests set context state and key words, call Touch
// to pass the dirty bits through make-current, run dSwvUpdateConstants, and then read the engine's
// float registers. Without Touch the update does not learn that context state changed.
class SwvFixedFunction : public SwvGlue {
 protected:
  void SetUp() override {
    SwvGlue::SetUp();
    ASSERT_EQ(Init(1), 0u);
  }
  // The light table needs both the context and the device, so it goes before the base TearDown
  // frees the context. The base destroys the pipeline a second time, which by then has nothing
  // left to release.
  void TearDown() override {
    vSwvContextDestroy(ctx);
    if (ctx->Lights.pTable) vHashCacheDestroy(ctx->Lights.pTable, device.get());
    ctx->Lights.pTable = nullptr;
    SwvGlue::TearDown();
  }
  const float* C(DWORD reg) const {
    const SwvExecContext& c = Pipe()->pEngine->execContext;
    return reinterpret_cast<const float*>(c.apbCopy[0] + c.alRegionOffset[SWV_RT_FLOAT] + 16 * reg);
  }
  void ExpectC(DWORD reg, float x, float y, float z, float w) {
    const float* v = C(reg);
    EXPECT_FLOAT_EQ(v[0], x) << "c" << reg;
    EXPECT_FLOAT_EQ(v[1], y) << "c" << reg;
    EXPECT_FLOAT_EQ(v[2], z) << "c" << reg;
    EXPECT_FLOAT_EQ(v[3], w) << "c" << reg;
  }
  void Rs(ULONG state, float v) { vSetRenderState(ctx, state, Bits(v)); }
  // Tests write the generator's key directly, which chooses the constants an update considers
  // needed without selecting a program first.
  DWORD* Key() { return Pipe()->ff.gen.aulKey; }
  // The front end marks state changed; the next make-current gathers the bits for the engine.
  void Touch(ULONG bits) {
    ctx->ulDirtyA |= bits;
    vSwvContextMakeCurrent(ctx);
  }
  DWORD Dirty() const { return Pipe()->aulDirty[0]; }
  // The light table with one light under the index, in active slot 0.
  LightRecord* AddLight(ULONG index) {
    HashCacheCreate c{0, HASH_KIND_JENKINS, 1, 0, 0, 4, nullptr, nullptr};
    ctx->Lights.pTable = pHashCacheCreate(&c, device.get());
    light = LightRecord{};
    light.ulIndex = index;
    EXPECT_EQ(dHashCacheInsert(device.get(), ctx->Lights.pTable, &light, &light.ulIndex), 0);
    // Slots hold light indices, so unused ones need the empty marker; a zero left by calloc would
    // read as an index.
    for (ULONG& s : ctx->Lights.aulSlot) s = LIGHT_SLOT_EMPTY;
    ctx->Lights.aulSlot[0] = index;
    return &light;
  }
  LightRecord light{};
};

TEST_F(SwvFixedFunction, C0IsWrittenAtInitialisation) { ExpectC(0, 0.5f, 0.0f, 2.0f, 4.0f); }

TEST_F(SwvFixedFunction, FogParametersFollowStartEndAndDensity) {
  struct Row {
    float start, end, density, c0, c1;
  };
  // The first two values are end / (end - start) and -1 / (end - start), so the fog at distance d
  // is their linear combination. For 10 and 20 that gives 2 and -0.1, which is 1 at distance 10
  // and 0 at 20. Equal start and end would divide by zero and give 0 and 0 instead.
  for (const Row& r : {Row{10, 20, 0.5f, 2.0f, -0.1f}, Row{5, 5, 0.3f, 0, 0}, Row{0, 1, 0, 1, -1}}) {
    SCOPED_TRACE(r.start);
    Rs(36, r.start);
    Rs(37, r.end);
    Rs(38, r.density);
    Key()[FFK_FEATURES] = FFK_VERTEX_FOG;
    Touch(SWV_FFD_FOG);
    ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
    ExpectC(SWV_FFC_FOG, r.c0, r.c1, -r.density, -r.density * r.density);
    EXPECT_EQ(Dirty() & SWV_FFD_FOG, 0u);
  }
}

TEST_F(SwvFixedFunction, SpotConesClampAndTheirDegenerateForms) {
  const float eps = 1.7453294e-5f;
  struct Row {
    float theta, phi, scale, bias;
  };
  // The scale is the reciprocal of cos(theta / 2) - cos(phi / 2), and the bias is -cos(phi / 2)
  // times it. The cosine of the angle then maps to 0 at the outer cone and 1 at the inner. When
  // phi is not larger than theta, a small step is added so that the difference is not zero.
  const float s1 = 1.0f / (std::cos(0.2f) - std::cos(0.5f));
  const float sEq = 1.0f / (std::cos(0.25f) - std::cos((0.5f + eps) / 2));
  const Row rows[] = {{0.4f, 1.0f, s1, -std::cos(0.5f) * s1},
                      {0.5f, 0.3f, sEq, -std::cos((0.5f + eps) / 2) * sEq},  // phi below theta is theta
                      {0, 0, 0, 0},
                      {3.14159265f, 3.14159265f, 0, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.phi);
    // The preset -9 shows that both outputs are written even in the degenerate rows.
    float scale = -9, bias = -9;
    vSwvSpotValues(r.theta, r.phi, &scale, &bias);
    EXPECT_FLOAT_EQ(scale, r.scale);
    EXPECT_FLOAT_EQ(bias, r.bias);
  }
}

TEST_F(SwvFixedFunction, LightsAreWrittenInViewSpaceWithNanAttenuationReplaced) {
  LightRecord* l = AddLight(5);
  l->ulType = LIGHT_TYPE_POINT;
  const float diffuse[4] = {1, 0.5f, 0.25f, 1}, specular[4] = {1, 1, 1, 1}, ambient[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  std::memcpy(l->afDiffuse, diffuse, 16);
  std::memcpy(l->afSpecular, specular, 16);
  std::memcpy(l->afAmbient, ambient, 16);
  l->afPosition[0] = 1;
  l->afPosition[1] = 2;
  l->afPosition[2] = 3;
  l->fRange = 10;
  l->afAttenuation[0] = 1;
  // The sign of a NaN is kept: it is replaced by a large finite value of the same sign, which the
  // checks on L + 6 confirm.
  l->afAttenuation[1] = -std::numeric_limits<float>::quiet_NaN();
  l->afAttenuation[2] = std::numeric_limits<float>::quiet_NaN();
  // Material: diffuse (0.5, 0.5, 0.5, 0.75), ambient 1, specular 0.5, emissive 0, power 8.
  float mat[17] = {0.5f, 0.5f, 0.5f, 0.75f, 1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 8};
  std::memcpy(ctx->aulMaterial, mat, sizeof mat);
  // View: a translation by (10, 0, 0), stored transposed.
  float view[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(ctx->Transform.View.e, view, sizeof view);
  Key()[FFK_FEATURES] = FFK_LIGHTING;
  Key()[FFK_LIGHT0] = 0x3;
  Touch(SWV_FFD_LIGHTS | SWV_FFD_MATERIAL);
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  const DWORD L = SWV_FFC_LIGHTS;
  // The view moves x by 10, so light position 1 becomes 11.
  ExpectC(L + 5, 11, 2, 3, 1);
  EXPECT_FLOAT_EQ(C(L + 6)[0], 1.0f);
  EXPECT_FLOAT_EQ(C(L + 6)[1], -1.5845633e29f);
  EXPECT_FLOAT_EQ(C(L + 6)[2], 1.5845633e29f);
  // The fourth attenuation component is the range squared, 10 * 10.
  EXPECT_FLOAT_EQ(C(L + 6)[3], 100.0f);
  // Light colours are multiplied by the material beforehand: diffuse 0.5 * 0.5 = 0.25 and 0.25 *
  // 0.5 = 0.125. The fourth component of the specular and ambient registers carries the material
  // power, 8.
  ExpectC(L + 1, 0.5f, 0.25f, 0.125f, 0.75f);
  ExpectC(L + 2, 0.5f, 0.5f, 0.5f, 8);
  ExpectC(L, 0.1f, 0.2f, 0.3f, 8);
  ExpectC(SWV_FFC_MATERIAL + 1, 0.5f, 0.5f, 0.5f, 0.75f);
  EXPECT_EQ(Dirty() & SWV_FFD_LIGHTING_CLEAR, 0u);

  // A directional light: the negated view-space direction, and the half vector for a viewer at infinity.
  l->afDirection[0] = 0;
  l->afDirection[1] = 0;
  l->afDirection[2] = 2;
  // The record's type still says point light; changing the key word alone switches the constants
  // to the directional form. Direction (0, 0, 2) is normalised and negated to (0, 0, -1), and the
  // view's translation does not affect it.
  Key()[FFK_LIGHT0] = 0x1;
  Touch(SWV_FFD_LIGHTS);
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  ExpectC(L + 3, 0, 0, -1, 0);
  ExpectC(L + 4, 0, 0, -1, 0);
}

TEST_F(SwvFixedFunction, MatricesAndTextureTransformsFollowTheirDirtyBits) {
  float view[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float proj[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(ctx->Transform.View.e, view, sizeof view);
  std::memcpy(ctx->Transform.Projection.e, proj, sizeof proj);
  for (int i = 0; i < 16; ++i) ctx->Transform.aWorld[0].e[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  // Distinct values expose the layout: unlike world and view, which are stored transposed, a
  // texture matrix is transposed on writing, so its first register receives elements 0, 4, 8 and
  // 12.
  for (int i = 0; i < 16; ++i) ctx->Transform.afTexture[0][i] = static_cast<float>(i);
  Key()[FFK_FEATURES] = FFK_TEX_TRANSFORM;
  Key()[FFK_STAGES] = 0;
  ctx->Transform.ulTextureDirtyMask = 0xFF;
  Touch(SWV_FFD_VIEW | SWV_FFD_PROJECTION | SWV_FFD_TEXTURE);
  EXPECT_EQ(ctx->Transform.ulTextureDirtyMask, 0u) << "the engine writes them now";
  EXPECT_EQ(ctx->ulDirtyA & SWV_FFD_MATRICES, 0u);
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  // Stored world x view x projection: the first row is (2, 0, 0, 20).
  ExpectC(SWV_FFC_WVP, 2, 0, 0, 20);
  ExpectC(SWV_FFC_WVP + 1, 0, 3, 0, 0);
  // No texture transform is counted: none is written, the mask stays.
  ExpectC(SWV_FFC_TEXTURE, 0, 0, 0, 0);
  EXPECT_EQ(Pipe()->ff.ulTextureDirty, 0xFFu);
  // No Touch is needed here, because the pending texture mask held by the engine is enough.
  // Counting one stage writes it and clears its bit, 0xFF to 0xFE, while the other stages wait.
  Key()[FFK_STAGES] = 1;
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  ExpectC(SWV_FFC_TEXTURE, 0, 4, 8, 12);
  EXPECT_EQ(Pipe()->ff.ulTextureDirty, 0xFEu);
  // Nothing dirty: c8 is not written again.
  ctx->Transform.aWorld[0].e[3] = 7;
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  ExpectC(SWV_FFC_WVP, 2, 0, 0, 20);
}

// A world matrix the application changes reaches its blend constants only when it changed: the changed
// matrix comes with the context's world mask through make-current.
TEST_F(SwvFixedFunction, AChangedWorldMatrixIsWrittenAgain) {
  float view[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(ctx->Transform.View.e, view, sizeof view);
  for (Matrix4& w : ctx->Transform.aWorld)
    for (int i = 0; i < 16; ++i) w.e[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  Key()[FFK_FEATURES] = FFK_EYE_POSITION;
  Key()[FFK_BLEND_COUNT] = 2;
  Touch(SWV_FFD_VIEW);
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  ExpectC(SWV_FFC_BLEND + 4, 1, 0, 0, 10);
  // World 1 scaled by 2 (stored transposed: the diagonal), world 0 changed in the context without its mark.
  for (int i : {0, 5, 10}) ctx->Transform.aWorld[1].e[i] = 2.0f;
  // This change is a trap: world 0 is not marked, so its first constant must still read 1 and not
  // 5.
  ctx->Transform.aWorld[0].e[0] = 5.0f;
  // Bit 1 of the first mask word stands for world 1, whose constants start four registers after
  // those of world 0. Make-current takes the mask over and clears it in the context.
  ctx->Transform.aulWorldDirtyMask[0] |= 0x2;
  Touch(0x1000);
  EXPECT_EQ(ctx->Transform.aulWorldDirtyMask[0], 0u);
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  // The scale applies before the view, so the translation stays 10 and is not doubled.
  ExpectC(SWV_FFC_BLEND + 4, 2, 0, 0, 10);
  ExpectC(SWV_FFC_BLEND + 5, 0, 2, 0, 0);
  ExpectC(SWV_FFC_BLEND, 1, 0, 0, 10);  // world 0 was not marked
}

TEST_F(SwvFixedFunction, TweenFactorsAndPointSize) {
  Rs(170, 0.25f);
  Rs(154, 2.0f);
  Rs(158, 1);
  Rs(159, 2);
  Rs(160, 3);
  ctx->Viewport.ulHeight = 480;
  Key()[FFK_FEATURES] = FFK_TWEEN | FFK_POINT_SCALE;
  Touch(SWV_FFD_TWEEN | SWV_FFD_POINT_SIZE);
  ASSERT_EQ(dSwvUpdateConstants(ctx), 0u);
  // The two weights sum to one: 1 - 0.25 and 0.25.
  ExpectC(SWV_FFC_TWEEN, 0.75f, 0.25f, 0, 0);
  // The three scale factors are passed through, and the size is multiplied by the viewport height:
  // 2 * 480 = 960.
  ExpectC(SWV_FFC_POINT, 1, 2, 3, 960);
}

TEST_F(SwvFixedFunction, WithoutACacheEveryDrawBuildsAndReleasesTheLast) {
  VsDeclObject decl{};
  decl.ulElementCount = 1;
  decl.aElements[0] = {0, 0, 2, 0, 0, 0};  // position, float3
  SwvDeclLink link{};
  link.ulSerial = 7;
  vIlMapDeclUsages(decl.aulPerSet, link.aulUsageMap, &decl);
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cache" : "no cache");
    // Bit 1 of the debug word turns the program cache off. The word is set before Init because the
    // cache is made, or left out, at creation.
    Set(SET_SoftVAPDbgDis, cached ? 0 : 0x2);
    ASSERT_EQ(Init(1), 0u);
    EXPECT_EQ(Pipe()->ff.pvCache != nullptr, cached);
    SwvProgramLink* out = nullptr;
    EXPECT_EQ(dSwvSelectProgram(ctx, &out), SWV_ERR_INVALID) << "no declaration";
    // Init made a new pipeline, so the declaration and its link have to be set again in each
    // round.
    Pipe()->ff.pDeclaration = &decl;
    Pipe()->ff.pDeclLink = &link;
    const SwvCompileState& cs = Pipe()->pEngine->compileState;
    for (int draw = 0; draw < 2; ++draw) {
      // Marks the selection dirty so that the second draw really selects again, although nothing
      // else has changed.
      Touch(SWV_FFD_SELECT);
      ASSERT_EQ(dSwvSelectProgram(ctx, &out), 0u);
      ASSERT_NE(out, nullptr);
    }
    EXPECT_EQ(Key()[1], 7u);
    // With the cache the second draw finds the first program: one registered, none released.
    // Without it the second draw builds another with serial 2 and releases the first, so a program
    // pointer is good only until the next selection.
    EXPECT_EQ(cs.ulProgramsRegistered, cached ? 1u : 2u);
    EXPECT_EQ(cs.ulProgramsReleased, cached ? 0u : 1u);
    EXPECT_EQ(out->ulSerial, cached ? 1u : 2u);
  }
}

}  // namespace
