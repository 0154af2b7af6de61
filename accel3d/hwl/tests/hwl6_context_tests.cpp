// The family-6 context state: creation's records by chip, application and setting, its failures
// leaving nothing behind, the scratch rectangles, the target-size scale and the special states.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "hwl/packets.h"
#include "core/hash_cache.h"
#include "d3d/d3d_context.h"
#include "eng/eng_test.h"
#include "hwl6/context_state.h"
#include "hwl6/shaders.h"
#include "hwl6_slots_fixture.h"

// The front end's draw-time stream set-up.
void vStreamsSetupDraw(ULONG start, D3dContext* context, ULONG byteOffset, ULONG count);

using namespace hwl6test;

namespace {

// Live-allocation counts and forced failures are keyed to this tag. Blocks a test allocates itself
// use it too, so a destroy that frees them brings the count back to the baseline.
constexpr ULONG kTag = MakePoolTag("DZYN");

// Holds a front-end context bound to the base fixture's device. The family block is not built in
// SetUp, because creation reads the chip, application and settings: a test sets those first and
// then calls Create. To try another configuration it destroys the block and creates again on the
// same context.
class Hwl6Context : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
  }
  void TearDown() override {
    // The block goes before the base fixture takes the device down. Some tests have already
    // destroyed it and others never create one, so destroy also runs here on a context whose
    // pHwlState is null.
    dHwl6ContextDestroy(ctx.get());
    Hwl6Slots::TearDown();
  }
  Hwl6ContextState* Create() {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failed create the test goes on with whatever the block pointer then
    // is.
    EXPECT_EQ(dHwl6ContextCreate(ctx.get()), S_OK);
    return pHwl6Block(ctx.get());
  }
  std::unique_ptr<D3dContext> ctx;
};

TEST_F(Hwl6Context, TheTargetSizeScaleComesFromTarget0Only) {
  Hwl6ContextState* s = Create();
  ASSERT_NE(s, nullptr);
  // The small target gives 800 / 1598, about 0.50. The large one would give about 2.0, but the
  // scale is held at 1.0.
  Surf small(800, 600, DDSCAPS_3DDEVICE), large(3200, 2400, DDSCAPS_3DDEVICE);
  s->ulGroupDirty = 0;
  dHwl6SetRenderTarget(ctx.get(), 0, small.s());
  EXPECT_FLOAT_EQ(s->fTargetSizeScale, 800.0f / 1598.0f);
  // Each target has its own dirty bit, 0x100 shifted left by the target's index. Target 1 adds
  // 0x200, and as nothing clears the word in between, the next check finds 0x300.
  EXPECT_EQ(s->ulGroupDirty, 0x100u);
  EXPECT_EQ(ctx->ulStageDirtyMask & 0xFFFF, 0xFFFFu);
  dHwl6SetRenderTarget(ctx.get(), 1, large.s());
  EXPECT_FLOAT_EQ(s->fTargetSizeScale, 800.0f / 1598.0f);
  EXPECT_EQ(s->ulGroupDirty, 0x300u);
  dHwl6SetRenderTarget(ctx.get(), 0, large.s());
  EXPECT_FLOAT_EQ(s->fTargetSizeScale, 1.0f);
  // An index past the eight targets is refused without touching the block.
  s->ulGroupDirty = 0;
  // The refusal is silent: the call still returns S_OK, so only the untouched dirty word shows
  // that nothing was set.
  EXPECT_EQ(dHwl6SetRenderTarget(ctx.get(), 8, large.s()), S_OK);
  EXPECT_EQ(s->ulGroupDirty, 0u);
}

TEST_F(Hwl6Context, TheBalancingRecordAndGuardBandFollowTheChip) {
  // Chips 72 and 81 appear at two revisions each. The revision changes their balancing row but not
  // their guard band, which is 16384 for chip 81 and 8192 for 72 and 85.
  struct Case {
    ULONG chip, rev;
    std::vector<ULONG> row;
    FLOAT limit;
  } cases[] = {
      {72, 50, {98, 128, 80, 8, 32, 80, 4, 184}, 8192.0f},
      {72, 30, {53, 128, 40, 8, 32, 40, 4, 120}, 8192.0f},
      {81, 30, {53, 160, 40, 8, 40, 40, 4, 120}, 16384.0f},
      {81, 70, {164, 160, 128, 8, 40, 128, 4, 248}, 16384.0f},
      {85, 0, {164, 128, 80, 8, 32, 80, 4, 248}, 8192.0f},
  };
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip, device->ulChipRevision = c.rev;
    tail()->ulUDGPRS = 2;
    Hwl6ContextState* s = Create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::vector<ULONG>(s->aulBalance, s->aulBalance + 8), c.row) << c.chip << "/" << c.rev;
    EXPECT_EQ(s->afGuardBand[0], c.limit);
    EXPECT_EQ(s->afGuardBand[1], c.limit);
    dHwl6ContextDestroy(ctx.get());
  }
  // Without shader-resource mode 2 the record stays zero.
  tail()->ulUDGPRS = 0;
  // The device is still chip 85 from the last case, whose row began with 164, so the zero comes
  // from the mode and not from the chip.
  Hwl6ContextState* s = Create();
  EXPECT_EQ(s->aulBalance[0], 0u);
}

TEST_F(Hwl6Context, PipeCount2Gives64ScratchRectangles) {
  tail()->ulPipeCount = 2;
  Hwl6ContextState* s = Create();
  ASSERT_NE(s->pScratchRects, nullptr);
  ASSERT_EQ(s->pScratchRects->ulCount, 64u);
  const Hwl6Rect& a = s->pScratchRects->pRects[0];
  // Index 63 is 7 * 8 + 7, and its corner is 7 * 256 across and 7 * 128 down. That fits an eight
  // by eight grid of rectangles, each 16 wide and 8 high at this pipe count.
  const Hwl6Rect& z = s->pScratchRects->pRects[63];
  EXPECT_EQ((std::vector<LONG>{a.left, a.top, a.right, a.bottom}), (std::vector<LONG>{0, 0, 16, 8}));
  EXPECT_EQ((std::vector<LONG>{z.left, z.top, z.right, z.bottom}), (std::vector<LONG>{1792, 896, 1808, 904}));
  // The count is 128 divided by the pipe count and the width is 8 times it, so more pipes give
  // fewer, wider rectangles: 4 pipes give 32 of width 32.
  struct Row {
    ULONG pipes, count;
  } rows[] = {{1, 128}, {4, 32}, {8, 16}};
  for (const Row& r : rows) {
    tail()->ulPipeCount = r.pipes;
    dHwl6ContextDestroy(ctx.get());
    s = Create();
    EXPECT_EQ(s->pScratchRects->ulCount, r.count) << r.pipes;
    EXPECT_EQ(s->pScratchRects->pRects[0].right, static_cast<LONG>(8 * r.pipes));
  }
}

TEST_F(Hwl6Context, ACreateWithAnyAllocationFailingLeavesNothing) {
  // Taken before the first create, so whatever the fixture already holds under the tag is part of
  // the baseline.
  const size_t before = EngTestLiveAllocations(kTag);
  ctx->aWorkerSet[WORKER_SLOT_HWL].ulCount = 9;  // more workers than records: four bindings
  bool succeeded = false;
  // Each pass lets one more allocation through before the forced failure, so every allocation of
  // creation fails in turn. The loop ends at the first create that makes fewer allocations than
  // the skip count and so succeeds.
  for (unsigned skip = 0; skip < 512 && !succeeded; ++skip) {
    EngTestFailAllocation(kTag, skip);
    const HRESULT hr = dHwl6ContextCreate(ctx.get());
    // Cleared at once, so that a failure not yet used up can't hit an allocation made after the
    // create.
    EngTestClearAllocationFailure();
    succeeded = hr == S_OK;
    if (!succeeded) {
      EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == MakeDdHresult(0x827) || hr == MakeDdHresult(0x17C)) << std::hex << hr;
    } else {
      EXPECT_EQ(pHwl6Block(ctx.get())->ulWorkerBindings, HWL6_WORKER_SLOTS);
    }
    // The front end destroys a context whose create failed.
    EXPECT_EQ(dHwl6ContextDestroy(ctx.get()), S_OK);
    EXPECT_EQ(ctx->pHwlState, nullptr);
    EXPECT_EQ(EngTestLiveAllocations(kTag), before) << "failing allocation " << skip;
  }
  // Without this check, a create that still failed at the 512th pass would end the loop unnoticed.
  EXPECT_TRUE(succeeded);
}

TEST_F(Hwl6Context, Aarm2IsSwitchedOffForTheDeviceOnChip75) {
  device->ulChipFamily = 75, device->ulChipRevision = 0;
  word(SET_AARM) = 2;
  Hwl6ContextState* s = Create();
  // Creation writes back to the device's setting, not just to its own block, so the change
  // outlasts this context. That is why the second half of the test sets the word again.
  EXPECT_EQ(word(SET_AARM), 0u);
  EXPECT_EQ(s->ulSharedMetadataFlag, 1u);
  EXPECT_NE(s->pSharedMetadata, nullptr);
  dHwl6ContextDestroy(ctx.get());
  device->ulChipFamily = 81, device->ulChipRevision = 5;
  word(SET_AARM) = 1;
  s = Create();
  EXPECT_EQ(s->ulSharedMetadataFlag, 0u);
  EXPECT_EQ(s->pSharedMetadata, nullptr);  // late chips share no metadata
}

TEST_F(Hwl6Context, ApplicationsChangeTuningAndTargetWords) {
  ctx->ulAppId = 22;
  tail()->ulRPE = 4;
  Hwl6ContextState* s = Create();
  EXPECT_EQ(s->afTune[0][0], 1.0f);
  EXPECT_EQ(s->afTune[1][0], 1.0f);
  EXPECT_EQ(s->afTune[0][15], 2.0f);
  EXPECT_EQ(s->afTune[1][1], 1.2f);
  EXPECT_EQ(s->ulTargetWorkaround, 4u);
  dHwl6ContextDestroy(ctx.get());
  tail()->ulVOM = 3;
  ctx->ulAppId = 338;
  s = Create();
  // The device word still holds 4 from the first case; application 338 turns it into 6.
  EXPECT_EQ(s->ulTargetWorkaround, 6u);
  EXPECT_EQ(s->ulVOM, 3u);
  EXPECT_EQ(s->bFogLinearize, 0u);
  EXPECT_EQ(s->afTune[0][15], 1.0f);
  EXPECT_EQ(s->ulGroupDirty & 1, 1u);
  EXPECT_EQ(ctx->abCreated[1], 1u);
  dHwl6ContextDestroy(ctx.get());
  ctx->ulAppId = 304;
  word(SET_AntiAlias) = 2;
  s = Create();
  // The device word is still 3, as application 338 saw it, so the zero comes from application 304
  // with its anti-aliasing setting.
  EXPECT_EQ(s->ulVOM, 0u);
  dHwl6ContextDestroy(ctx.get());
  ctx->ulAppId = 320;
  ctx->Settings.ulAntiAlias = 2;
  s = Create();
  // Here creation changes the front end's own copy of the setting in the context, which stays
  // changed after the block is destroyed.
  EXPECT_EQ(ctx->Settings.ulAntiAlias, 0u);  // chip 72
  dHwl6ContextDestroy(ctx.get());
  ctx->ulAppId = 165;
  s = Create();
  EXPECT_EQ(s->bFogLinearize, 1u);
  EXPECT_EQ(s->ulFlipClear, 0u) << "165 is not on the built-in list";
  dHwl6ContextDestroy(ctx.get());
  ctx->ulAppId = 204;  // the engine family, the built-in list
  s = Create();
  EXPECT_EQ(s->bFogLinearize, 1u);
  EXPECT_EQ(s->ulFlipClear, 1u);
}

TEST_F(Hwl6Context, TheImagesStartFromTheirDefaults) {
  word(SET_PixelCenter) = 1;
  Hwl6ContextState* s = Create();
  EXPECT_EQ(s->aulCtxReg[770], 0x2Du);
  EXPECT_EQ(s->aulCtxReg[849], 0xAA00u);
  EXPECT_EQ(s->aul145[1], 0x20002000u);
  EXPECT_EQ(s->aulSampler[1][15][12], 1023u);
  // The base value is 0x07000002; the early chip's 1 makes it 0x07000003.
  EXPECT_EQ(s->ulConfig2542, 0x07000003u);  // an early chip adds 1
  EXPECT_EQ(s->aulNine[15], 9u);
}

TEST_F(Hwl6Context, TileWordsAreKeptForTwoGpusAtMost) {
  // The fourth argument goes in at bit 3 and the entry number, the third, at bit 11, over a
  // constant 1: 1 + 16 + 2048 = 0x811.
  EXPECT_EQ(ulHwl6GpuTileWord(2, 0, 1, 2), 1u | 2u << 3 | 1u << 11);
  // With the second and third arguments both 1 the entry wraps round at two GPUs, so bit 11 stays
  // clear.
  EXPECT_EQ(ulHwl6GpuTileWord(2, 1, 1, 0), 1u);  // entry 0 again
  EXPECT_EQ(ulHwl6GpuTileWord(1, 0, 0, 0), 1u);
  EXPECT_EQ(ulHwl6GpuTileWord(4, 0, 0, 0), 0u);
  // Entry 2 is past the two that are kept, so the word is 0 even though the GPU count is valid.
  EXPECT_EQ(ulHwl6GpuTileWord(2, 0, 2, 0), 0u);
}

TEST_F(Hwl6Context, TheConfigTileWordsFollowTheSplitKindAndGpusPerFrame) {
  tail()->ulBackendCfg = 2;
  struct Case {
    ULONG split, gpus, w0, w1;
  } cases[] = {
      {3, 2, 1u | 2u << 3, 1u | 2u << 3 | 1u << 11},
      {4, 1, 1u | 2u << 3, 0},
      {3, 4, 0, 0},  // more GPUs a frame than the adapter has
      {2, 2, 0, 0},  // split frames keep no tile words
  };
  for (const Case& c : cases) {
    device->ulMgpuMode = c.split, device->ulGpusPerFrame = c.gpus;
    // Filled with ones beforehand, so an expected 0 must have been written by the call and can't
    // be a word it skipped.
    ULONG words[HWL6_TILE_GPUS] = {~0u, ~0u};
    vHwl6InitGpuTileWords(device.get(), words, 0);
    EXPECT_EQ(words[0], c.w0) << c.split << " " << c.gpus;
    EXPECT_EQ(words[1], c.w1) << c.split << " " << c.gpus;
  }
  device->ulMgpuMode = 0, device->ulGpusPerFrame = 1;
}

TEST_F(Hwl6Context, SpecialStateType3NeedsTessellationSupportAndKnownCodes) {
  Create();
  tail()->ulTessellationSupport = 1;
  EXPECT_TRUE(bHwl6SetSpecialRenderState(ctx.get(), 3, 1));
  EXPECT_NE(ctx->ulFlags & 0x2000, 0u);
  EXPECT_EQ(ctx->Draw.ulTessellationActive, 1u);
  // Code 4 selects stream 5; the front end's stream set-up then flags it as the layer's stream.
  BufRecord factors{};
  ctx->aStreams[5].pBuffer = &factors;
  ctx->aStreams[6].ulFlags |= STREAM_FLAG_LAYER_SELECTED;
  // The low four bits hold the code and the bits above them the stream: 0x54 is code 4 with stream
  // 5.
  EXPECT_TRUE(bHwl6SetSpecialRenderState(ctx.get(), 3, 0x54));
  EXPECT_EQ(ctx->Draw.ulLayerStream, 5u);
  // Selecting the stream only records a request. The flag moves from stream 6 to stream 5 here, at
  // draw set-up, which also clears the request.
  vStreamsSetupDraw(0, ctx.get(), 0, 0);
  EXPECT_NE(ctx->aStreams[5].ulFlags & STREAM_FLAG_LAYER_SELECTED, 0u);
  EXPECT_EQ(ctx->aStreams[6].ulFlags & STREAM_FLAG_LAYER_SELECTED, 0u) << "one stream is selected";
  EXPECT_EQ(ctx->Draw.bLayerStreamRequest, 0u) << "the request is taken";
  // The stream points at a local record that is gone by the time TearDown runs, so the pointer is
  // cleared here.
  ctx->aStreams[5] = {}, ctx->aStreams[6] = {};
  const ULONG flags = ctx->ulFlags;
  // An unknown code is refused before the context flags are touched.
  EXPECT_FALSE(bHwl6SetSpecialRenderState(ctx.get(), 3, 7));
  EXPECT_EQ(ctx->ulFlags, flags);
  tail()->ulTessellationSupport = 0;
  EXPECT_FALSE(bHwl6SetSpecialRenderState(ctx.get(), 3, 1));
}

}  // namespace

namespace {

TEST_F(Hwl6Context, HookFlagsAndSoftwareVertexHooksFollowTheApplicationAndDevice) {
  struct Case {
    ULONG app, splitMode, softVap, runtime;
    bool flagsCleared, hooks;
  } cases[] = {
      {159, 0, 0, 4, true, false},  // its own rule, which also clears the option word
      {1, 2, 0, 5, true, false},    // a configured multi-GPU mode
      {88, 0, 1, 9, true, true},    // no split or alternate frames at run time
      {1, 0, 1, 4, false, true},
  };
  for (const Case& c : cases) {
    ctx->ulAppId = c.app;
    ctx->ulInterfaceVersion = c.runtime;
    ctx->aulSwvFlags[0] = 0xF;
    ctx->aulSwvFlags[1] = 7;
    // Cleared for each case, so a null hook means this create installed none and a set one can't
    // be left from the case before.
    std::memset(ctx->abSwvDrawWords, 0, sizeof(ctx->abSwvDrawWords));
    device->Mgpu.ulHwSplitMode = c.splitMode;
    word(SET_SoftVAPEnable) = c.softVap;
    Hwl6ContextState* s = Create();
    // Clearing takes bits 2 and 3 out of 0xF and leaves 0x3.
    EXPECT_EQ(ctx->aulSwvFlags[0], c.flagsCleared ? 0x3u : 0xFu) << c.app;
    EXPECT_EQ(ctx->aulSwvFlags[1], c.app == 159 ? 0u : 7u) << c.app;
    PVOID hooks[HWL6_SWV_HOOKS];
    std::memcpy(hooks, ctx->abSwvDrawWords, sizeof(hooks));
    EXPECT_EQ(hooks[1], c.hooks ? reinterpret_cast<PVOID>(&dHwl6DrawImmediate) : nullptr) << c.app;
    EXPECT_EQ(hooks[2], c.hooks ? reinterpret_cast<PVOID>(&dHwl6DrawEdgeFlagLines) : nullptr) << c.app;
    EXPECT_EQ(hooks[3], hooks[1]);
    EXPECT_EQ(s->aOption[0].aulWord[2], c.runtime >= 5 ? 1u : 0u) << c.app;
    EXPECT_NE(s->pFfPixelCache, nullptr);
    dHwl6ContextDestroy(ctx.get());
  }
  device->Mgpu.ulHwSplitMode = 0;
}

// The kernel services' answer to the feature query, which the test sets.
ULONG g_ksFeatures = 0;
// Stands in for the kernel service and fills in just the feature word. It is stored as a plain
// address and called through a cast, so its signature and calling convention must match what the
// caller expects.
ULONG APIENTRY KsInfo(HANDLE, PVOID info) {
  static_cast<KsInfoRecord*>(info)->ulFeatures = g_ksFeatures;
  return 0;
}

// Application 123 keeps no shader-resource mode where the kernel memory manager is there, as the
// services answer now: the device's word from the start alone is not enough.
TEST_F(Hwl6Context, Application123DropsTheShaderResourceModeUnderTheKernelMemoryManager) {
  tail()->ulUDGPRS = 2;
  device->KernelServices.slot(5) = reinterpret_cast<ULONG_PTR>(&KsInfo);
  // The mode drops to 0 only when all three agree: application 123, the feature in the start word
  // and the feature in the answer now. Each other row breaks one of them and keeps mode 2.
  struct Case {
    ULONG app, startFeatures, nowFeatures, mode;
  } cases[] = {
      {123, KS_FEATURE_KMM, KS_FEATURE_KMM, 0},
      {123, KS_FEATURE_KMM, 0, 2},
      {123, 0, KS_FEATURE_KMM, 2},
      {124, KS_FEATURE_KMM, KS_FEATURE_KMM, 2},
  };
  for (const Case& c : cases) {
    ctx->ulAppId = c.app;
    device->Ks.Info.ulFeatures = c.startFeatures;
    g_ksFeatures = c.nowFeatures;
    EXPECT_EQ(Create()->ulShaderResourceMode, c.mode) << c.app << " " << c.startFeatures << " " << c.nowFeatures;
    dHwl6ContextDestroy(ctx.get());
  }
  // The slot is emptied so that later calls on the device no longer reach the test's function.
  device->KernelServices.slot(5) = 0;
  device->Ks.Info.ulFeatures = 0;
}

// A record whose last use is the current buffer's fence is released only once that buffer has been
// submitted; fence 0 releases it at once and submits nothing.
TEST_F(Hwl6Context, AFencedReleaseOnTheCurrentBuffersFenceSubmitsThatBufferFirst) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  AllocRequest q{};
  q.ulKindCount = 1;
  q.aulKind[0] = PLACEMENT_LOCAL;
  q.ulAlignment = q.ulSize = 0x1000;
  for (bool current : {false, true}) {
    AllocRecord r{};
    vAllocCreate(&r, device.get(), &q);
    ASSERT_NE(r.pvDriver, nullptr);
    const ULONG nop[1] = {0};
    // Puts work into the current buffer, so that there is something to submit in the second pass.
    ASSERT_TRUE(bCmdBufWritePacket(cb, Type3Header(0x10, 1), nop, 1, 0, FALSE));
    // The fence and the stamp are read before the release, because a submission changes the
    // buffer's state. A changed stamp is how the test sees that the buffer was submitted.
    const ULONG fence = cb->ulFence;
    const ULONGLONG stamp = cb->aullLastStamp[0];
    vHwl6FreeAfterFence(ctx.get(), &r, current ? fence : 0);
    EXPECT_EQ(r.pvDriver, nullptr) << current;
    EXPECT_EQ(cb->aullLastStamp[0] != stamp, current) << current;
  }
}

TEST_F(Hwl6Context, DestroyReleasesTheMipChainAndTheBuiltInProgram) {
  const size_t before = EngTestLiveAllocations(kTag);
  Hwl6ContextState* s = Create();
  // The chain record and its buffer are separate allocations, so destroy has to free both to reach
  // the baseline count.
  auto* chain = static_cast<Hwl6MipChain*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6MipChain), kTag));
  chain->pBuffer = EngAllocMem(FL_ZERO_MEMORY, 256, kTag);
  s->pStage0MipChain = chain;
  auto* program = static_cast<Hwl6BuiltInPixelProgram*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6BuiltInPixelProgram), kTag));
  // A system-memory block is pool memory: freed with the record.
  program->Mem.Alloc.pvDriver = EngAllocMem(FL_ZERO_MEMORY, 128, kTag);
  program->Mem.ulState = MEMBLOCK_ALLOCATED | MEMBLOCK_SYSTEM;
  s->pBuiltInPixelProgram = program;
  // The variant cache drops each entry through its callback before it is freed.
  static ULONG dropped;
  dropped = 0;
  HashCacheCreate h{};
  h.ulFlags = HASH_CACHE_LIMITED | HASH_CACHE_MOVE_ON_HIT;
  h.ulHashKind = HASH_KIND_JENKINS;
  h.ulKeyDwords = 4;
  h.ulLimit = 16, h.ulEvictCount = 1;
  h.ulLog2Buckets = 9;
  h.pfnDestroy = [](PVOID, PVOID, PVOID) { ++dropped; };
  HashCache* variants = pHashCacheCreate(&h, device.get());
  ASSERT_NE(variants, nullptr);
  const ULONG key[4] = {1, 2, 3, 4};
  // The cache entry is the same program that the block points to. The callback only counts, so the
  // memory is freed once, through the block's pointer.
  ASSERT_EQ(dHashCacheInsert(device.get(), variants, program, key), S_OK);
  vHwl6PsVariantCacheDestroy(ctx.get());  // the one creation made, replaced by the test's
  s->pPixelVariants = variants;
  EXPECT_EQ(dHwl6ContextDestroy(ctx.get()), S_OK);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(ctx->pHwlState, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
}

}  // namespace
