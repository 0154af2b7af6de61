// Texture-stage and sampler state: the stored words, the filter policies and the dirty bits.
#include "d3d_fixture.h"
#include "d3d_private.h"
#include "mgpu/sync.h"

namespace d3dtest {
namespace {

// A video-memory texture record as the handle tables make it.
struct TestTexture {
  SurfRecord record{};
  TexRecord tex{};
  TestTexture(ULONG width, ULONG height, ULONG texFlags = TEX_FLAG_VIDMEM, ULONG levels = 1) {
    record.ulWidth = width;
    record.ulHeight = height;
    tex.ulFlags = texFlags;
    tex.ulLevelCount = levels;
    record.pTexRecord = &tex;
  }
};

class D3dTextureTest : public D3dContextFixture {
 protected:
  void ClearDirty() {
    ctx->ulDirtyA = ctx->ulStageDirtyMask = ctx->ulSamplerDirtyMask = ctx->ulVertexSamplerDirtyMask = 0;
    ctx->ulDisplacementDirty = 0;
    for (ULONG& w : ctx->aulStageDirty) w = 0;
    for (ULONG& w : ctx->aulSamplerDirty) w = 0;
    for (ULONG& w : ctx->aulVertexSamplerDirty) w = 0;
  }
};

TEST_F(D3dTextureTest, UnbindingATextureMarksTheStageCount) {
  TestTexture t(64, 64);
  vTexBindToSampler(&t.record, 3, ctx);
  EXPECT_EQ(t.record.pOwnerContext, ctx);
  EXPECT_EQ(ctx->ulSingleLevelMask & 0x8, 0x8u);  // one level
  ClearDirty();
  vTexSetByHandle(3, 0, ctx);
  EXPECT_EQ(ctx->ulDirtyA & 0x4000000, 0x4000000u);
  EXPECT_EQ(ctx->ulStageDirtyMask, 0x80000008u);
  EXPECT_EQ(ctx->aulStageDirty[3], 0x3u);
  EXPECT_EQ(ctx->aulSamplerDirty[3] & 0x1, 0x1u);
  EXPECT_EQ(ctx->aulSampler[3][SS_TEXTURE], 0u);
  EXPECT_EQ(ctx->ulSingleLevelMask & 0x8, 0u);
  ClearDirty();
  vTexSetByHandle(3, 0, ctx);  // none to none: the stage count cannot change
  EXPECT_EQ(ctx->ulDirtyA, 0u);
  vTexSetByHandle(17, 5, ctx);  // not a sampler
  vTexSetByHandle(258, 0, ctx);
  EXPECT_EQ(ctx->ulVertexSamplerDirtyMask, 0x2u);
  EXPECT_EQ(ctx->aulVertexSamplerDirty[1], 0x1u);
}

TEST_F(D3dTextureTest, StageAndSamplerStatesAsTheTableStoresThem) {
  struct Case {
    const char* name;
    ULONG stage, state, value, word, stored;
  } cases[] = {
      {"colour op 16 on stage 0", 0, 1, 16, TSS_COLOR_OP, 12},
      {"colour op 16 on stage 1", 1, 1, 16, TSS_COLOR_OP, 16},
      {"alpha op 16 on stage 0", 0, 4, 16, TSS_ALPHA_OP, 12},
      {"transform flags 0x105", 2, 24, 0x105, TSS_FLAGS_AS_SET, 0x104},
      {"transform flags 3", 2, 24, 0x3, TSS_FLAGS_AS_SET, 0x3},
      {"argument 64 becomes 2", 1, 2, 64, TSS_COLOR_ARG1, 2},
      {"argument low bits 7 become 2", 1, 5, 0x17, TSS_ALPHA_ARG1, 2},
      {"stage 0 argument 0x21 loses its low bits", 0, 3, 0x21, TSS_COLOR_ARG2, 0x20},
      {"stage 1 argument 0x21 kept", 1, 3, 0x21, TSS_COLOR_ARG2, 0x21},
      {"bump 11", 4, 10, 0x3F800000, TSS_BUMP11, 0x3F800000},
      {"constant", 5, 32, 0xFF00FF, TSS_CONSTANT, 0xFF00FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDirty();
    vTssSet(ctx, c.stage, c.state, c.value);
    EXPECT_EQ(ctx->aulStage[c.stage][c.word], c.stored);
    EXPECT_EQ(ctx->ulStageDirtyMask & (1u << c.stage), 1u << c.stage);
  }
  // The effective transform flags follow the flags as set.
  ClearDirty();
  vTssSet(ctx, 2, 24, 0x105);
  EXPECT_EQ(ctx->aulStage[2][TSS_FLAGS], 0x104u);
  EXPECT_EQ(ctx->aulStageDirty[2] & 0x8, 0x8u);
  EXPECT_EQ(ctx->ulDirtyA & 0x80, 0x80u);

  vTssSet(ctx, 3, 1, 4);
  ClearDirty();
  vTssSet(ctx, 3, 1, 1);  // to "disable": the active stage count may change
  EXPECT_EQ(ctx->ulStageDirtyMask & 0x80000000, 0x80000000u);
  EXPECT_EQ(ctx->ulDirtyA & 0x4000000, 0x4000000u);

  ClearDirty();
  const ULONG before = ctx->aulSampler[0][SS_ADDRESS_U];
  vSamplerStateSet(ctx, 0, 12, 6);  // not an address mode
  EXPECT_EQ(ctx->aulSampler[0][SS_ADDRESS_U], before);
  EXPECT_EQ(ctx->aulSamplerDirty[0], 0u);
  vTssSet(ctx, 2, 13, 4);  // a sampler state through the stage op
  EXPECT_EQ(ctx->aulSampler[2][SS_ADDRESS_U], 4u);
  EXPECT_EQ(ctx->aulSampler[2][SS_ADDRESS_U_SET], 4u);
  EXPECT_EQ(ctx->aulSamplerDirty[2], 0x4u);
  vSamplerStateSet(ctx, 12, 25, 2);
  EXPECT_EQ(ctx->aulSampler[12][SS_ADDRESS_W], 2u);
  vSamplerStateSet(ctx, 16, 12, 2);  // neither a pixel, displacement nor vertex sampler
  EXPECT_EQ(ctx->ulSamplerDirtyMask & ~0x1004u, 0u);
}

TEST_F(D3dTextureTest, FilterPolicies) {
  Setting(SET_BindMinMagAniso) = 0;
  Setting(SET_ForceMinFilter) = 2;
  for (ULONG f : {1u, 2u, 3u, 9u}) {
    vSamplerStateSet(ctx, 1, 17, f);
    EXPECT_EQ(ctx->aulSampler[1][SS_MIN_FILTER], 1u) << f;
  }
  Setting(SET_ForceMinFilter) = 0;

  ctx->ulInterfaceVersion = 3;  // older runtimes number magnification differently
  vSamplerStateSet(ctx, 1, 16, 3);
  EXPECT_EQ(ctx->aulSampler[1][SS_MAG_FILTER_SET], 4u);
  vSamplerStateSet(ctx, 1, 18, 3);
  EXPECT_EQ(ctx->aulSampler[1][SS_MIP_FILTER_SET], 2u);
  ctx->ulInterfaceVersion = 9;

  // Bound min and mag: an anisotropic minification with a mip filter takes magnification along.
  Setting(SET_BindMinMagAniso) = 1;
  vSamplerStateSet(ctx, 2, 16, 2);
  vSamplerStateSet(ctx, 2, 18, 2);
  vSamplerStateSet(ctx, 2, 17, 3);
  EXPECT_EQ(ctx->aulSampler[2][SS_MAG_FILTER], 3u);
  vSamplerStateSet(ctx, 2, 17, 2);  // and lets it go again
  EXPECT_EQ(ctx->aulSampler[2][SS_MAG_FILTER], 2u);
  ctx->Settings.ulAnisoDegree = 1;  // anisotropy off: 3 becomes linear
  vSamplerStateSet(ctx, 2, 16, 3);
  EXPECT_EQ(ctx->aulSampler[2][SS_MAG_FILTER], 2u);
  ctx->Settings.ulAnisoDegree = 0;

  Setting(SET_ForceMipFilter) = 3;
  vSamplerStateSet(ctx, 4, 18, 0);
  EXPECT_EQ(ctx->aulSampler[4][SS_MIP_FILTER], 2u);
  vSamplerStateSet(ctx, 256, 18, 0);  // the displacement sampler stores the value
  EXPECT_EQ(ctx->aulSampler[ulSamplerBlock(256)][SS_MIP_FILTER], 0u);
  EXPECT_EQ(ctx->ulDisplacementDirty & 0x8, 0x8u);
  Setting(SET_ForceMipFilter) = 0;

  // LOD bias: the per-sampler offset, except for two applications.
  Setting(static_cast<SettingWord>(SET_LODAdj00 + 5)) = std::bit_cast<ULONG>(0.5f);
  vSamplerStateSet(ctx, 5, 19, std::bit_cast<ULONG>(1.0f));
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[5][SS_LOD_BIAS]), 1.5f);
  ctx->ulAppId = 103;
  vSamplerStateSet(ctx, 5, 19, std::bit_cast<ULONG>(1.0f));
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[5][SS_LOD_BIAS]), 1.0f);
  vSamplerStateSet(ctx, 5, 19, MakeFourcc('G', 'E', 'T', '4'));  // a switch, not a bias
  EXPECT_EQ(ctx->aulSampler[5][SS_FETCH4], 1u);
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[5][SS_LOD_BIAS]), 1.0f);
}

TEST_F(D3dTextureTest, LevelDiscardAndCubeClamp) {
  Setting(SET_TexLevelDiscard) = 7;
  TestTexture big(2048, 2048), wide(1024, 512), small(256, 256);
  EXPECT_EQ(ulMaxMipLevel(0, ctx, &big.record), 3u);
  EXPECT_EQ(ulMaxMipLevel(0, ctx, &wide.record), 1u);
  EXPECT_EQ(ulMaxMipLevel(0, ctx, &small.record), 0u);
  EXPECT_EQ(ulMaxMipLevel(257, ctx, &big.record), 0u);  // vertex samplers keep their level
  vTexBindToSampler(&big.record, 6, ctx);
  EXPECT_EQ(ctx->aulSampler[6][SS_MAX_MIP_LEVEL], 3u);
  ctx->aulSampler[7][SS_MAX_MIP_LEVEL_SET] = 2;  // a level set by the application wins
  EXPECT_EQ(ulMaxMipLevel(7, ctx, &big.record), 2u);

  Setting(SET_ForceClampOnCubeMap) = 1;
  TestTexture cube(64, 64, TEX_FLAG_VIDMEM | TEX_FLAG_CUBE), flat(64, 64);
  vSamplerStateSet(ctx, 1, 13, 1);
  vTexBindToSampler(&cube.record, 1, ctx);
  EXPECT_EQ(ctx->aulSampler[1][SS_ADDRESS_U], 3u);
  vSamplerStateSet(ctx, 1, 14, 1);  // clamped while the cube map is bound
  EXPECT_EQ(ctx->aulSampler[1][SS_ADDRESS_V], 3u);
  vTexBindToSampler(&flat.record, 1, ctx);  // back to the values as set
  EXPECT_EQ(ctx->aulSampler[1][SS_ADDRESS_U], 1u);
  EXPECT_EQ(ctx->aulSampler[1][SS_ADDRESS_V], 3u);  // set while clamped
}

TEST_F(D3dTextureTest, AnisotropicPromotionOfMipmappedTextures) {
  TestTexture t(128, 128, TEX_FLAG_VIDMEM, 8);
  t.record.ulCaps = 0x400000;
  vTexBindToSampler(&t.record, 0, ctx);
  vSamplerStateSet(ctx, 0, 18, 2);
  vSamplerStateSet(ctx, 0, 16, 2);
  vSamplerStateSet(ctx, 0, 17, 2);
  ctx->Settings.ulAnisoDegree = 8;
  vTexAnisoPromote(ctx);
  EXPECT_EQ(ctx->aulSampler[0][SS_MAG_FILTER], 3u);
  EXPECT_EQ(ctx->aulSampler[0][SS_MIN_FILTER], 3u);
  vSamplerStateSet(ctx, 0, 18, 0);  // without a mip filter it returns to the value as set
  vTexAnisoPromote(ctx);
  EXPECT_EQ(ctx->aulSampler[0][SS_MIN_FILTER], 2u);
}

std::vector<SurfRecord*> g_notified;
HRESULT APIENTRY ScriptNotify(DeviceRecord*, SurfRecord* s, ULONG flags) {
  if (flags == 1) g_notified.push_back(s);
  return S_OK;
}

TEST_F(D3dTextureTest, FlushBeforeADrawUpdatesStaleTexturesOfTheCountedSamplers) {
  g_notified.clear();
  device->Hwl.pfnSurfaceNotify = &ScriptNotify;
  TestTexture top(64, 64), level(32, 32), other(64, 64), fresh(64, 64);
  level.record.pChainTop = &top.record;  // a level bound alone readies its chain's top
  top.record.ulMgpuNeedsUpdate = 1;
  other.record.ulMgpuNeedsUpdate = 1;
  vTexBindToSampler(&level.record, 2, ctx);
  vTexBindToSampler(&fresh.record, 3, ctx);
  vTexBindToSampler(&other.record, 9, ctx);  // fixed function reads samplers 0-7 only
  vTexFlushForDraw(ctx);
  EXPECT_EQ(g_notified, (std::vector<SurfRecord*>{&top.record}));
  EXPECT_EQ(top.record.ulMgpuNeedsUpdate & 1, 0u);
  EXPECT_EQ(other.record.ulMgpuNeedsUpdate & 1, 1u);
  vTexFlushForDraw(ctx);  // updated once
  EXPECT_EQ(g_notified.size(), 1u);
}

// With shaders the samplers they use are counted: the pixel shader's sampler mask in place of
// stages 0-7, and the vertex samplers and the displacement sampler a declared vertex shader samples.
TEST_F(D3dTextureTest, FlushCountsTheSamplersTheShadersUse) {
  g_notified.clear();
  device->Hwl.pfnSurfaceNotify = &ScriptNotify;
  TestTexture stage0(64, 64), sampler10(64, 64), vertex1(64, 64), vertex3(64, 64), displacement(64, 64);
  for (TestTexture* t : {&stage0, &sampler10, &vertex1, &vertex3, &displacement}) t->record.ulMgpuNeedsUpdate = 1;
  vTexBindToSampler(&stage0.record, 0, ctx);
  vTexBindToSampler(&sampler10.record, 10, ctx);
  vTexBindToSampler(&vertex1.record, D3D_SAMPLER_VERTEX0 + 1, ctx);
  vTexBindToSampler(&vertex3.record, D3D_SAMPLER_VERTEX0 + 3, ctx);
  vTexBindToSampler(&displacement.record, D3D_SAMPLER_DISPLACEMENT, ctx);
  PsObject ps{};
  ps.ulVersion = 0xFFFF0300;
  ps.ulSamplerMask = 1u << 10;
  VsObject vs{};
  vs.ulFlags = VS_FLAG_FUNCTION;
  vs.ulSamplerMask = 1u << 1;  // vertex sampler 1 only, no displacement sampling
  PVOID const savedPs = ctx->pCurrentPixelShader;
  PVOID const savedVs = ctx->Vs.pCurrentProgram;
  ctx->pCurrentPixelShader = &ps;
  ctx->Vs.pCurrentProgram = &vs;
  vTexFlushForDraw(ctx);
  EXPECT_EQ(g_notified, (std::vector<SurfRecord*>{&sampler10.record, &vertex1.record}));
  vs.ulFlags |= VS_FLAG_SAMPLE_INPUT;
  vTexFlushForDraw(ctx);
  EXPECT_EQ(g_notified.back(), &displacement.record);
  EXPECT_EQ(stage0.record.ulMgpuNeedsUpdate & 1, 1u);
  EXPECT_EQ(vertex3.record.ulMgpuNeedsUpdate & 1, 1u);
  ctx->pCurrentPixelShader = savedPs;
  ctx->Vs.pCurrentProgram = savedVs;
  for (ULONG n : {0u, 10u, D3D_SAMPLER_VERTEX0 + 1, D3D_SAMPLER_VERTEX0 + 3, D3D_SAMPLER_DISPLACEMENT}) {
    vTexBindToSampler(nullptr, n, ctx);
  }
}

TEST_F(D3dTextureTest, FlushInAMultiGpuModeBringsAStaleTextureUpToDate) {
  TestTexture top(64, 64), level(32, 32);
  level.record.pChainTop = &top.record;
  vTexBindToSampler(&level.record, 1, ctx);
  for (ULONG mode : {0u, 2u}) {
    SCOPED_TRACE(mode);
    device->ulMgpuMode = mode;
    top.record.ulMgpuFlags = MGPU_SURF_STALE;  // the other GPU's part is out of date
    vTexFlushForDraw(ctx);
    EXPECT_EQ((top.record.ulMgpuFlags & MGPU_SURF_STALE) != 0, mode == 0);
  }
  device->ulMgpuMode = 0;
  vTexBindToSampler(nullptr, 1, ctx);
}

TEST(D3dMipQueries, FacesAndLevelOffsets) {
  struct Case {
    ULONG caps2, face;
  } faces[] = {{0x400, 0}, {0x800, 1}, {0x1000, 2}, {0x2000, 3}, {0x4000, 4}, {0x8000, 5}, {0x200, 0}};
  for (const Case& c : faces) EXPECT_EQ(ulCubeFaceFromCaps(c.caps2 | 0x200), c.face) << c.caps2;
  SurfRecord top{}, level{};
  top.ulWidth = 256, top.ulHeight = 64;
  level.ulWidth = 32, level.ulHeight = 8;
  level.pChainTop = &top;
  EXPECT_EQ(ulSurfMipLevelOffset(&level), 0u);  // not a mip level
  level.ulCaps = 0x400000;
  EXPECT_EQ(ulSurfMipLevelOffset(&level), 3u);
  EXPECT_EQ(ulSurfCubeBaseSwizzle(&level, 0), 0u);
}

}  // namespace
}  // namespace d3dtest
