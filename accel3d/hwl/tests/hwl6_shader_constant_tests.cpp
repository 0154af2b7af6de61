// Family-6 vertex booleans and fixed-function pixel constant groups on a created context.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hwl/packets.h"
#include "hwl6/shader_constants.h"
#include "hwl6/textures.h"
#include "hwl6_state_fixture.h"
#include "il/il_fixed_pixel.h"

using namespace hwl6test;

// Checks which shader constants the family-6 emitters write, and where. The tests set context or
// state fields directly, call Mark, run one emitter, call Read, and then inspect the captured
// packets and the state block. The first test uses the placements made at context creation. Those
// built on Hwl6ShaderConsts overwrite them with fixed ones, so exact offsets can be expected.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG RS_TEXTUREFACTOR = 60;
constexpr ULONG D3DFMT_R5G6B5 = 23;

FLOAT F(ULONG u) {
  FLOAT f;
  std::memcpy(&f, &u, 4);
  return f;
}

class Hwl6ShaderConsts : public Hwl6State {
 protected:
  void SetUp() override {
    Hwl6State::SetUp();
    // Each placement word holds the group's first constant in bits 0-7 and its constant count in
    // bits 24-31. The five ranges follow one another without gaps: 10-17, 18-25, 26-33, 34 and
    // 35-42.
    ULONG* p = s->FfConsts.aulPlacement;
    p[FFG_BUMP] = 10 | 8u << 24;
    p[FFG_LUMINANCE] = 18 | 8u << 24;
    p[FFG_STAGE] = 26 | 8u << 24;
    p[FFG_TEXFACTOR] = 34 | 1u << 24;
    p[FFG_KEY] = 35 | 8u << 24;
  }
  // Filters the packets of the latest Read down to float constant writes, so other packets do not
  // affect the counts.
  std::vector<Packet> AluWrites() const {
    std::vector<Packet> v;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_ALU_CONST) v.push_back(p);
    return v;
  }
};

// A new context places the fixed-function groups apart, below the fog constants, and the generator
// is told the same places.
TEST_F(Hwl6State, FixedFunctionGroupsArePlacedAtCreationAndGivenToTheGenerator) {
  const ULONG* p = s->FfConsts.aulPlacement;
  const ULONG need[FFG_GROUPS] = {8, 8, 8, 1, 8};
  std::vector<bool> used(256, false);
  for (ULONG g = 0; g < FFG_GROUPS; ++g) {
    const ULONG first = p[g] & 0xFF, count = p[g] >> 24;
    EXPECT_EQ(count, need[g]) << "group " << g;
    EXPECT_LE(first + count, 250u) << "group " << g << " reaches the fog constants";
    // The bound of 256 keeps a bad placement from indexing past the end of the map; the check
    // above still reports it.
    for (ULONG k = first; k < first + count && k < 256; ++k) {
      EXPECT_FALSE(used[k]) << "constant " << k << " in two groups";
      used[k] = true;
    }
  }
  IlFfPsOptions o{};
  vHwlFfPlaceOptions(p, &o);
  EXPECT_EQ(o.ulTexFactorConst, p[FFG_TEXFACTOR] & 0xFF);
  EXPECT_EQ(o.bStageConstBase, p[FFG_STAGE] & 0xFF);
  EXPECT_EQ(o.bBump0Base, p[FFG_BUMP] & 0xFF);
  // Both bump bases are expected to name the start of the same group.
  EXPECT_EQ(o.bBump1Base, p[FFG_BUMP] & 0xFF);
  EXPECT_EQ(o.bLumBase, p[FFG_LUMINANCE] & 0xFF);
  EXPECT_EQ(o.bKeyBase, p[FFG_KEY] & 0xFF);
}

TEST_F(Hwl6ShaderConsts, OnlyTheTextureFactorWritesOneConstant) {
  vSetRenderState(ctx.get(), RS_TEXTUREFACTOR, 0x80FF0000);
  // Clears bits 5-8 first, so that work left pending by setup adds no packets of its own.
  s->ulValidation = (s->ulValidation & ~0x1E0u) | HWL6_VALIDATE_FF_TEXFACTOR;
  Mark();
  vHwl6EmitFfPixelConsts(ctx.get(), s);
  Read();
  const auto alu = AluWrites();
  ASSERT_EQ(alu.size(), 1u);
  EXPECT_EQ(alu[0].body.size(), 5u) << "offset and one constant";
  // The packet offset counts dwords, four to a constant: constant 34 starts at 136.
  EXPECT_EQ(alu[0].body[0], 34u * 4);
  EXPECT_EQ(F(alu[0].body[1]), 1.0f);
  // The factor's top byte, 0x80, is alpha and lands in the fourth component as 128/255; red, 0xFF,
  // comes first as 1.0.
  EXPECT_EQ(F(alu[0].body[4]), 128.0f / 255.0f);
  EXPECT_EQ(s->ulValidation & 0x1E0, 0u);
}

TEST_F(Hwl6ShaderConsts, AColourKeyTakesItsAlphaFromTheWSelect) {
  Surf surf(16, 16, DDSCAPS_TEXTURE, 16);
  surf.s()->ulFormatCode = D3DFMT_R5G6B5;
  std::vector<BYTE> bytes(HWL6_TEXTURE_BYTES, 0);
  auto* t = reinterpret_cast<TexRecord*>(bytes.data());
  t->ulColorKey = 0xF800;  // pure red
  surf.s()->pTexRecord = t;
  ctx->aulSampler[0][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surf.s()));
  for (ULONG select : {5u, 4u}) {
    // The select sits from bit 25 up in resource word 4: 5 must give an alpha of one, 4 an alpha
    // of zero.
    pHwl6TexHw(t)->aulResource[4] = select << 25;
    s->ulValidation |= HWL6_VALIDATE_FF_KEY;
    Mark();
    vHwl6EmitFfPixelConsts(ctx.get(), s);
    Read();
    const FLOAT* key = s->FfConsts.afKey[0];
    EXPECT_EQ(key[0], 1.0f);
    EXPECT_EQ(key[1], 0.0f);
    EXPECT_EQ(key[2], 0.0f);
    EXPECT_EQ(key[3], select == 5 ? 1.0f : 0.0f) << select;
    const auto alu = AluWrites();
    ASSERT_EQ(alu.size(), 1u);
    EXPECT_EQ(alu[0].body.size(), 1u + 32) << "eight constants";
  }
  // The surface is local to this test, so the sampler must drop its address before the fixture
  // tears the context down.
  ctx->aulSampler[0][SS_TEXTURE] = 0;
}

TEST_F(Hwl6ShaderConsts, VertexBooleansKeepTheBitsPastTheCount) {
  s->aulBoolConst[1] = 0xF0;
  // Any nonzero value counts as true, so 0, 5, 1 become binary 110. With a count of 3 only bits
  // 0-2 are replaced, and 0xF0 becomes 0xF6.
  ctx->aulVertexBool[0] = 0, ctx->aulVertexBool[1] = 5, ctx->aulVertexBool[2] = 1;
  ctx->ulVertexBoolCount = 3;
  Mark();
  vHwl6EmitVertexBools(s, ctx.get());
  Read();
  EXPECT_EQ(s->aulBoolConst[1], 0xF0u | 0b110u);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].op, static_cast<ULONG>(PKT3_SET_BOOL_CONST));
  EXPECT_EQ(packets[0].body, (std::vector<ULONG>{1, 0xF6}));
}

TEST_F(Hwl6ShaderConsts, TheReemitWritesAllFiveGroupsInOrder) {
  Mark();
  vHwl6ReemitFfPixelConsts(ctx.get(), s);
  Read();
  std::vector<ULONG> firsts, sizes;
  // Turns each dword offset back into a constant index and leaves the offset word out of the size.
  for (const Packet& p : AluWrites()) firsts.push_back(p.body[0] / 4), sizes.push_back(static_cast<ULONG>(p.body.size() - 1));
  EXPECT_EQ(firsts, (std::vector<ULONG>{10, 18, 26, 34, 35}));
  EXPECT_EQ(sizes, (std::vector<ULONG>{32, 32, 32, 4, 32}));
}

TEST_F(Hwl6ShaderConsts, AChangeOfVertexPathReloadsAllConstants) {
  std::vector<ULONG> values(256 * 4);
  for (ULONG i = 0; i < values.size(); ++i) values[i] = i;
  ctx->Consts.paulVertexFloat = reinterpret_cast<const ULONG(*)[4]>(values.data());
  ctx->Consts.ulVertexFloatCount = 256;
  ctx->Consts.ulVertexRangeCount = 0;
  s->bConstantsRestart = 0;
  Mark();
  vHwl6EmitVertexFloatConsts(ctx.get(), s);
  Read();
  EXPECT_TRUE(AluWrites().empty()) << "nothing dirty, no restart";
  // The dirty range count is still zero, so the restart flag alone must cause the full load.
  s->bConstantsRestart = 1;
  Mark();
  vHwl6EmitVertexFloatConsts(ctx.get(), s);
  Read();
  ULONG written = 0;
  // Summing over packets lets the emitter split the 256 constants as it likes.
  for (const Packet& p : AluWrites()) written += static_cast<ULONG>(p.body.size() - 1) / 4;
  EXPECT_EQ(written, 256u);
  EXPECT_EQ(s->bConstantsRestart, 0u);
  EXPECT_EQ(ctx->Consts.ulVertexRangeCount, 0u);
  // The context only borrowed the local vector's storage, so the pointer is cleared before the
  // vector goes away.
  ctx->Consts.paulVertexFloat = nullptr;
  ctx->Consts.ulVertexFloatCount = 0;
}

}  // namespace
