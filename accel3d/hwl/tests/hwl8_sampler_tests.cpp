// Family-8 sampler words: the translation tables and word builders, case by case.
#include <gtest/gtest.h>

#include "d3d/d3d_context.h"
#include "hwl8/samplers.h"

namespace {

// Checks how sampler state becomes the three sampler words, by picking bit fields out of the
// result. The tests start from a state that wraps on all three axes, change the fields of interest
// and run the word builders on a local array. Some calls reuse an array holding an earlier result.
// The last test leaves the words aside and folds per-stage dirty flags into one validation word.
Hwl8SamplerState Wrap() {
  Hwl8SamplerState s{};
  s.aulAddress[0] = s.aulAddress[1] = s.aulAddress[2] = 1;
  return s;
}

TEST(Hwl8SamplerWords, BorderColoursUseTheFixedKindsAndOnlyOthersAFloatColour) {
  struct Case {
    ULONG colour, kind;
  } cases[] = {{0, 0}, {0xFF000000, 1}, {0xFFFFFFFF, 2}, {0x80FF0000, 3}};
  for (const Case& c : cases) {
    Hwl8SamplerState s = Wrap();
    s.ulBorderColor = c.colour;
    ULONG w[3] = {0, 0, 0};
    // -1 lies outside the range of a colour channel, so it survives unless the call writes a
    // colour.
    FLOAT rgba[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ulHwl8SetBorderColor(w, s, rgba), c.kind) << std::hex << c.colour;
    EXPECT_EQ(w[0] >> 20 & 3, c.kind);
    EXPECT_EQ(rgba[0] == -1.0f, c.kind != 3) << "only the register kind has a colour to write";
  }
}

TEST(Hwl8SamplerWords, LodBiasAnisotropyCubeWrapAndPointSampling) {
  // "ASE" with four samples under supersampling: 0 becomes -0.8 (6.8 fixed point, 14 bits).
  EXPECT_FLOAT_EQ(eHwl8LodBias(0.0f, TRUE, 4, TRUE, 1), -0.8f);
  EXPECT_EQ(eHwl8LodBias(0.0f, FALSE, 4, TRUE, 1), 0.0f);
  EXPECT_EQ(eHwl8LodBias(0.0f, TRUE, 4, TRUE, 0), 0.0f);
  Hwl8SamplerState s = Wrap();
  ULONG w[3] = {0, 0, 0};
  // -0.8 * 256 = -204.8, cut to -204, which is 0x4000 - 0xCC = 0x3F34 in 14 bits.
  vHwl8SetFiltersAndLod(w, s, eHwl8LodBias(0.0f, TRUE, 4, TRUE, 1), 0);
  EXPECT_EQ(w[2] & 0x3FFF, 0x3F34u);
  EXPECT_EQ(w[2] >> 28 & 1, 1u) << "point sampling";
  // w still holds the earlier result, so the call has to clear bit 28 and not merely leave it
  // unset.
  vHwl8SetFiltersAndLod(w, s, 0.0f, 289);
  EXPECT_EQ(w[2] >> 28 & 1, 0u) << "application 289 is exempt";

  s.ulMinFilter = HWL8_MIN_ANISOTROPIC;
  s.ulMagFilter = 2;
  s.ulMipFilter = HWL8_MIP_LINEAR;
  s.ulMaxAnisotropy = 16;
  s.ulMaxMipLevel = 3;
  vHwl8SetFiltersAndLod(w, s, 0.0f, 0);
  EXPECT_EQ(w[0] >> 17 & 7, 4u) << "anisotropy 16";
  EXPECT_EQ(w[0] >> 27 & 1, 1u);
  EXPECT_EQ(w[1] >> 24 & 0xF, 5u);
  EXPECT_EQ(w[2] >> 22 & 0x3F, 8u);
  EXPECT_EQ(w[1] & 0xFFF, 3u << 8) << "maximum level in 5.8";
  EXPECT_EQ(w[0] >> 9 & 3, 1u);
  EXPECT_EQ(w[0] >> 11 & 3, 3u);

  ULONG c[3] = {0, 0, 0};
  EXPECT_FALSE(bHwl8SetAddressModes(c, Wrap(), 0, TRUE));
  EXPECT_EQ(c[2] >> 29 & 1, 0u) << "cube map, all wrap";
  Hwl8SamplerState b = Wrap();
  b.aulAddress[1] = 4;  // border
  // One border axis makes the call return TRUE and turns on the cube bit that the all-wrap state
  // left off. The code for axis 1 starts at bit 3.
  EXPECT_TRUE(bHwl8SetAddressModes(c, b, HWL8_SAMPLER_VERTEX_KIND, TRUE));
  EXPECT_EQ(c[0] & 0x1FF, 6u << 3) << "wrap is code 0, border code 6";
  EXPECT_EQ(c[2] >> 29, 5u) << "cube bit and vertex kind";
}

TEST(Hwl8SamplerWords, TablesAndCompareFormats) {
  EXPECT_EQ(ulHwl8AddressCode(5), 3u);
  EXPECT_EQ(ulHwl8FilterCode(3), 3u);
  EXPECT_EQ(ulHwl8MipCode(6), 0u);
  EXPECT_EQ(ulHwl8AnisotropyCode(7), 3u);
  EXPECT_EQ(ulHwl8AnisotropyCode(99), 4u) << "past the table: its last entry";
  for (ULONG f : {28u, 50u, 70u, 74u, 76u, 80u, 81u, 82u, 111u, 114u}) EXPECT_TRUE(bHwl8IsCompareFormat(f)) << f;
  for (ULONG f : {21u, 77u, 113u}) EXPECT_FALSE(bHwl8IsCompareFormat(f)) << f;
}

TEST(Hwl8SamplerWords, StageChangesFoldIntoTheValidationWord) {
  auto ctx = std::make_unique<D3dContext>();
  ctx->ulStageDirtyMask = 0x80000000u | 1u << 0 | 1u << 2 | 1u << 3;
  ctx->aulStageDirty[0] = 0x08;
  // 0x20 lies within 0x3B and is taken; 0x04 lies outside it and must stay, although this stage's
  // bit in the mask is cleared.
  ctx->aulStageDirty[2] = 0x20 | 0x04;
  ctx->aulStageDirty[3] = 0x10;
  ULONG v = 0;
  lHwl8NoteStageChanges(ctx.get(), &v);
  EXPECT_EQ(v, 1u << 0 | 1u << 1 | 1u << 3 | 1u << 4);
  EXPECT_EQ(ctx->ulStageDirtyMask, 0x80000000u) << "bit 31 is not a stage";
  EXPECT_EQ(ctx->aulStageDirty[2], 0x04u) << "only the flags of 0x3B are taken";
}

}  // namespace
