// Family-6 textures and samplers: slot 35's resource words, the null resource of an empty stage and
// the sampler-block words of the dirty stages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hwl/packets.h"
#include "hwl6/textures.h"
#include "hwl6/writers.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

namespace {

class Hwl6Textures : public Hwl6State {
 protected:
  // A 2D texture record of `levels` levels over `surf`.
  TexRecord* MakeTexture(Surf& surf, ULONG levels) {
    bytes.assign(HWL6_TEXTURE_BYTES, 0);
    auto* t = reinterpret_cast<TexRecord*>(bytes.data());
    t->ulLevelCount = levels;
    surf.s()->pTexRecord = t;
    return t;
  }
  void Bind(ULONG stage, SurfRecord* s) { ctx->aulSampler[stage][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s)); }
  void Dirty(ULONG stage, ULONG flags) {
    ctx->aulSamplerDirty[stage] = flags;
    ctx->ulSamplerDirtyMask |= 1u << stage;
  }
  // Control-constant writes: (offset, value).
  std::vector<std::pair<ULONG, ULONG>> Ctl() const {
    std::vector<std::pair<ULONG, ULONG>> v;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_CTL_CONST && p.body.size() >= 2) v.push_back({p.body[0], p.body[1]});
    return v;
  }
  std::vector<BYTE> bytes;
};

TEST_F(Hwl6Textures, A256SquareTextureWithNineLevels) {
  Surf surf(256, 256, DDSCAPS_TEXTURE);
  surf.s()->ulPitchPixels = 256;
  surf.w()->ulLibTileMode = 4;
  surf.w()->ulHwFormat = 26;
  surf.w()->ulTexComponent = 0x00FAC688;
  surf.s()->ullSurfGpuAddr = 0x12345600;
  TexRecord* t = MakeTexture(surf, 9);
  EXPECT_EQ(dHwl6BuildTextureDesc(nullptr, surf.s()), S_OK);
  const ULONG* w = pHwl6TexHw(t)->aulResource;
  EXPECT_EQ(w[0], 1u | 4u << 3 | 31u << 8 | 255u << 19);
  EXPECT_EQ(w[1], 255u | 0u << 13 | 26u << 26);
  EXPECT_EQ(w[2], 0x123456u);
  EXPECT_EQ(w[4], 0x00FAC688u);
  EXPECT_EQ(w[5], 8u);
  EXPECT_EQ(w[6] & 0xC00001FF, 0x800000F0u);
  t->ulFlags |= TEX_FLAG_CUBE;
  dHwl6BuildTextureDesc(nullptr, surf.s());
  EXPECT_EQ(w[0] & 7, 3u);
  surf.s()->pTexRecord = nullptr;
}

TEST_F(Hwl6Textures, AnEmptyStageGetsTheNullResource) {
  Bind(2, nullptr);
  Dirty(2, HWL6_STAGE_TEXTURE);
  Mark();
  vHwl6EmitTextureStages(ctx.get(), s, 0);
  Read();
  bool found = false;
  for (const Packet& p : packets) {
    if (p.op != PKT3_SET_RESOURCE) continue;
    found = true;
    ASSERT_GE(p.body.size(), 8u);
    EXPECT_EQ(p.body[5], HWL6_NULL_RESOURCE_WORD4);
    EXPECT_EQ(p.body[1] | p.body[2] | p.body[3] | p.body[4] | p.body[6] | p.body[7], 0u);
  }
  EXPECT_TRUE(found) << "never skipped";
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0u);
  EXPECT_EQ(ctx->aulSamplerDirty[2], 0u);
  EXPECT_EQ(s->ulValidation & 0x19, 0x19u);
}

TEST_F(Hwl6Textures, SamplerWordsFromTheTables) {
  ULONG* ss = ctx->aulSampler[1];
  ss[SS_ADDRESS_U] = 1, ss[SS_ADDRESS_V] = 4, ss[SS_ADDRESS_W] = 5;
  ss[SS_MIN_FILTER] = 3, ss[SS_MAG_FILTER] = 8, ss[SS_MIP_FILTER] = 2, ss[SS_MAX_ANISOTROPY] = 7;
  ss[SS_BORDER_COLOR] = 0xFF000000;
  Dirty(1, HWL6_STAGE_ADDRESS | HWL6_STAGE_FILTERS | HWL6_STAGE_BORDER);
  Mark();
  vHwl6EmitTextureStages(ctx.get(), s, 0);
  Read();
  const ULONG* w = s->aulSampler[0][1];
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 6u);
  EXPECT_EQ(w[2], 3u);
  EXPECT_EQ(w[3], 5u) << "anisotropic minification is code 5 on this family";
  EXPECT_EQ(w[4], 3u);
  EXPECT_EQ(w[5], 2u);
  EXPECT_EQ(w[6], 3u);
  EXPECT_EQ(w[9], 1u) << "opaque black";
  for (const Packet& p : packets) EXPECT_NE(p.op, static_cast<ULONG>(PKT3_SET_CONFIG_REG)) << "no colour registers";
  const ULONG base = Hwl6SamplerOffset[0][1];
  bool wroteBorder = false;
  for (const auto& [offset, value] : Ctl())
    if (offset == base + 9) wroteBorder = value == 1;
  EXPECT_TRUE(wroteBorder);
}

TEST_F(Hwl6Textures, BorderModesAndDepthCompareFormats) {
  EXPECT_EQ(ulHwl6BorderMode(0), 0u);
  EXPECT_EQ(ulHwl6BorderMode(0xFF000000), 1u);
  EXPECT_EQ(ulHwl6BorderMode(0xFFFFFFFF), 2u);
  EXPECT_EQ(ulHwl6BorderMode(0x80FF0000), 3u);
  for (ULONG f : {28u, 50u, 70u, 74u, 76u, 80u, 81u, 82u, 83u, 111u, 114u}) EXPECT_TRUE(bHwl6IsDepthCompareFormat(f)) << f;
  for (ULONG f : {0u, 21u, 75u, 77u}) EXPECT_FALSE(bHwl6IsDepthCompareFormat(f)) << f;
  EXPECT_EQ(device->Hwl.pfnBuildTextureDesc, reinterpret_cast<HwlOp>(&dHwl6BuildTextureDesc));
  EXPECT_EQ(device->Hwl.cjTextureHw, HWL6_TEXTURE_BYTES);
}

TEST_F(Hwl6Textures, LateChipsFilterCubeMapsAcrossFacesUnlessTheyWrap) {
  Surf surf(64, 64, DDSCAPS_TEXTURE);
  TexRecord* t = MakeTexture(surf, 1);
  t->ulFlags |= TEX_FLAG_CUBE;
  Bind(0, surf.s());
  ULONG* ss = ctx->aulSampler[0];
  struct Case {
    ULONG chip, revision, u, v, w, bit;
  };
  const Case cases[] = {{81, 10, 1, 1, 1, 0}, {81, 10, 3, 1, 1, 1}, {72, 30, 3, 3, 3, 0}, {85, 255, 3, 3, 3, 0}};
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.revision;
    ss[SS_ADDRESS_U] = k.u, ss[SS_ADDRESS_V] = k.v, ss[SS_ADDRESS_W] = k.w;
    s->aulSampler[0][0][15] = 0;
    Dirty(0, HWL6_STAGE_ADDRESS);
    vHwl6EmitTextureStages(ctx.get(), s, 0);
    EXPECT_EQ(s->aulSampler[0][0][15] >> 10 & 1, k.bit) << k.chip << " rev " << k.revision << " u " << k.u;
  }
  Bind(0, nullptr);
  surf.s()->pTexRecord = nullptr;
}

TEST_F(Hwl6Textures, LodTuningOfAnAnisotropicTrilinearStage) {
  ULONG ss[D3D_SAMPLER_WORDS] = {};
  ss[SS_MIN_FILTER] = 3, ss[SS_MAG_FILTER] = 2, ss[SS_MIP_FILTER] = 2, ss[SS_MAX_ANISOTROPY] = 7;
  s->afTune[0][1] = 1.0f, s->afTune[1][1] = 1.0f;
  s->aulSampler[0][1][14] = 0xFF800018;  // bits 3-4 and 23-31 are kept
  vHwl6StageLodTuning(s, 0, 1, ss);
  // t = (3 x 0.0909 + 1) x 3 = 3.82, l = 0.75, n = -0.4545 in 6.6 fixed point (-29).
  EXPECT_EQ(s->aulSampler[0][1][14], 0xFF800018u | 4u | 24u << 5 | 0xFE3u << 11);
  EXPECT_EQ(s->aulSampler[0][1][6], 3u);
  ss[SS_MIP_FILTER] = 0;  // no mip filter, linear magnification, no bias: no l and n, and t = 0
  vHwl6StageLodTuning(s, 0, 1, ss);
  EXPECT_EQ(s->aulSampler[0][1][14], 0xFF800018u);
}

}  // namespace
