// Family-6 textures and samplers: slot 35's resource words, the null resource of an empty stage and
// the sampler-block words of the dirty stages.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "hwl/packets.h"
#include "core/device_core.h"
#include "core/surf_internal.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng_test.h"
#include "hwl6/blits.h"
#include "hwl6/shaders.h"
#include "hwl6/shadow.h"
#include "hwl6/textures.h"
#include "hwl6/validate.h"
#include "hwl6/vertex_input.h"
#include "hwl6/writers.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

namespace {

// Each test sets context state, calls Mark(), runs an emitter, then calls Read(), after which
// `packets` and `uploads` hold what was written since the mark. Checks look either at those
// packets or at the saved words in `s`, such as aulSampler, which the emitters update alongside.
class Hwl6Textures : public Hwl6State {
 protected:
  // A 2D texture record of `levels` levels over `surf`.
  TexRecord* MakeTexture(Surf& surf, ULONG levels) {
    // The one buffer is zeroed and reused on each call, so two surfaces made this way share a
    // single record. A test that needs two textures at once has to bring its own bytes, as the
    // re-emit test does.
    bytes.assign(HWL6_TEXTURE_BYTES, 0);
    auto* t = reinterpret_cast<TexRecord*>(bytes.data());
    t->ulLevelCount = levels;
    // The surface only borrows the record, whose storage is the fixture's. Each test that comes
    // through here sets the pointer back to null before its surface goes out of scope.
    surf.s()->pTexRecord = t;
    return t;
  }
  // The state word holds the record's address itself, so the address has to fit a ULONG. Binding
  // marks nothing dirty; the caller does that separately.
  void Bind(ULONG stage, SurfRecord* s) { ctx->aulSampler[stage][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s)); }
  // Replaces the stage's flags but adds to the mask, so several stages can be pending while a
  // second call for one stage drops its earlier flags.
  void Dirty(ULONG stage, ULONG flags) {
    ctx->aulSamplerDirty[stage] = flags;
    ctx->ulSamplerDirtyMask |= 1u << stage;
  }
  // Control-constant space as the GPU holds it after the packets read: offset -> value.
  std::map<ULONG, ULONG> CtlSpace() const {
    // The first body word is the start offset and the values follow at consecutive offsets: a body
    // of {o, a, b} gives m[o] = a and m[o + 1] = b. A later packet overwrites an earlier one, as
    // it would on the GPU.
    std::map<ULONG, ULONG> m;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_CTL_CONST)
        for (size_t k = 1; k < p.body.size(); ++k) m[p.body[0] + ULONG(k) - 1] = p.body[k];
    return m;
  }
  // The resource words of the last resource packet for `stage` (empty when none).
  std::vector<ULONG> Resource() const {
    // No stage is compared here: the result comes from the last full resource packet of any stage.
    // Body word 0 is the offset and is left out, so index 4 of the result is resource word 4.
    std::vector<ULONG> r;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_RESOURCE && p.body.size() >= 8) r.assign(p.body.begin() + 1, p.body.begin() + 8);
    return r;
  }
  // Runs the pixel stages with `flags` dirty on `stage` and reads what they wrote.
  void Run(ULONG stage, ULONG flags) {
    // The dirty state is set again for every run because the pass clears it. The last argument 0
    // picks the pixel stages; 1 picks the vertex stages.
    Dirty(stage, flags);
    Mark();
    vHwl6EmitTextureStages(ctx.get(), s, 0);
    Read();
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
  // This points into the record itself, so the rebuild for the cube flag further down shows
  // through the same pointer.
  const ULONG* w = pHwl6TexHw(t)->aulResource;
  // Bits 0-2 hold the dimension code, 1 for 2D and 3 for a cube; the tile mode 4 starts at bit 3.
  // The pitch is stored in units of eight less one, 256 / 8 - 1 = 31, and the width less one, 255.
  EXPECT_EQ(w[0], 1u | 4u << 3 | 31u << 8 | 255u << 19);
  EXPECT_EQ(w[1], 255u | 0u << 13 | 26u << 26);
  // The address is stored without its low eight bits: 0x12345600 >> 8 = 0x123456.
  EXPECT_EQ(w[2], 0x123456u);
  EXPECT_EQ(w[4], 0x00FAC688u);
  // The word holds the index of the last level, so nine levels give 8.
  EXPECT_EQ(w[5], 8u);
  EXPECT_EQ(w[6] & 0xC00001FF, 0x800000F0u);
  // The flag is read only when the description is built, so changing it needs another build before
  // the dimension code follows.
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
    // Body word 0 is the offset, so body[5] is resource word 4, the one word that is not zero. The
    // next check ORs the other six together to prove them all zero at once.
    EXPECT_EQ(p.body[5], HWL6_NULL_RESOURCE_WORD4);
    EXPECT_EQ(p.body[1] | p.body[2] | p.body[3] | p.body[4] | p.body[6] | p.body[7], 0u);
  }
  EXPECT_TRUE(found) << "never skipped";
  // The pass has to consume both levels of dirty state, the mask bit and the stage's flags, even
  // when no texture is bound.
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0u);
  EXPECT_EQ(ctx->aulSamplerDirty[2], 0u);
  // A texture change raises validation bits 0, 3 and 4 together.
  EXPECT_EQ(s->ulValidation & 0x19, 0x19u);
}

TEST_F(Hwl6Textures, SamplerWordsFromTheTables) {
  // The states go through tables and do not reach the hardware words unchanged: address modes 1, 4
  // and 5 become 0, 6 and 3, minification filter 3 becomes 5, magnification filter 8 becomes 3 and
  // a maximum anisotropy of 7 becomes 3.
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
  // Opaque black has a border mode of its own, so the colour itself need not be sent.
  for (const Packet& p : packets) EXPECT_NE(p.op, static_cast<ULONG>(PKT3_SET_CONFIG_REG)) << "no colour registers";
  // Each word a stage change writes lands where the whole-block write of the re-emit puts that word.
  const std::map<ULONG, ULONG> changed = CtlSpace();
  Mark();
  vHwl6EmitSamplerBlocks(s, ctx.get());
  Read();
  const std::map<ULONG, ULONG> whole = CtlSpace();
  // Word n of the stage's saved block lands at the table's offset plus 4 plus n.
  const ULONG block = Hwl6SamplerOffset[0][1] + 4;
  // These words must all have been written by the stage change. Without this check the loop below
  // would also pass on an empty map, as it compares only what is there.
  for (ULONG w : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 14u}) EXPECT_EQ(changed.count(block + w), 1u) << "word " << w;
  for (const auto& [offset, value] : changed) {
    EXPECT_TRUE(offset >= block && offset < block + 16) << "offset " << offset << " lies outside stage 1's block";
    const auto it = whole.find(offset);
    ASSERT_NE(it, whole.end()) << offset;
    EXPECT_EQ(value, it->second) << "block word " << offset - block;
  }
  // The count is tested first because at() throws on a missing key, which would hide the plain
  // failure message.
  EXPECT_EQ(changed.count(block + 9) ? changed.at(block + 9) : 0, 1u) << "the border mode";
}

TEST_F(Hwl6Textures, BorderModesAndDepthCompareFormats) {
  // Transparent black, opaque black and opaque white have fixed modes 0 to 2. Any other colour
  // gets mode 3, where the border registers supply it.
  EXPECT_EQ(ulHwl6BorderMode(0), 0u);
  EXPECT_EQ(ulHwl6BorderMode(0xFF000000), 1u);
  EXPECT_EQ(ulHwl6BorderMode(0xFFFFFFFF), 2u);
  EXPECT_EQ(ulHwl6BorderMode(0x80FF0000), 3u);
  for (ULONG f : {28u, 50u, 70u, 74u, 76u, 80u, 81u, 82u, 83u, 111u, 114u}) EXPECT_TRUE(bHwl6IsDepthCompareFormat(f)) << f;
  // 75 and 77 lie directly beside accepted codes, which shows that the formats form a list and not
  // a range.
  for (ULONG f : {0u, 21u, 75u, 77u}) EXPECT_FALSE(bHwl6IsDepthCompareFormat(f)) << f;
  // The shared code reaches the builder through this hook and sizes texture records by
  // cjTextureHw, so both must be this family's.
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
  // On chip 81 the bit is set as soon as one axis does not wrap: 3, 1, 1 gives 1 while 1, 1, 1
  // gives 0. The last two rows would qualify by address mode but have chips on which the bit stays
  // clear.
  const Case cases[] = {{81, 10, 1, 1, 1, 0}, {81, 10, 3, 1, 1, 1}, {72, 30, 3, 3, 3, 0}, {85, 255, 3, 3, 3, 0}};
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.revision;
    ss[SS_ADDRESS_U] = k.u, ss[SS_ADDRESS_V] = k.v, ss[SS_ADDRESS_W] = k.w;
    // Clears what the previous case left, so the bit read below comes from this run alone.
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
  // The start value has ones only in the kept bits, so the expected word shows both that they
  // survive and what the tuning adds.
  s->aulSampler[0][1][14] = 0xFF800018;  // bits 3-4 and 23-31 are kept
  // In the packed word t rounds to 4 in bits 0-2, l is counted in 1/32 steps from bit 5, 0.75 x 32
  // = 24, and n is a twelve-bit two's complement number from bit 11, 4096 - 29 = 0xFE3.
  vHwl6StageLodTuning(s, 0, 1, ss);
  // t = (3 x 0.0909 + 1) x 3 = 3.82, l = 0.75, n = -0.4545 in 6.6 fixed point (-29).
  EXPECT_EQ(s->aulSampler[0][1][14], 0xFF800018u | 4u | 24u << 5 | 0xFE3u << 11);
  EXPECT_EQ(s->aulSampler[0][1][6], 3u);
  ss[SS_MIP_FILTER] = 0;  // no mip filter, linear magnification, no bias: no l and n, and t = 0
  vHwl6StageLodTuning(s, 0, 1, ss);
  // The earlier t, l and n have to be wiped and not merely left alone, so only the kept bits
  // remain.
  EXPECT_EQ(s->aulSampler[0][1][14], 0xFF800018u);
}

TEST_F(Hwl6Textures, DepthCompareStagesReadTheDepthSelects) {
  Surf surf(64, 64, DDSCAPS_TEXTURE);
  surf.s()->ulFormatCode = 80;  // a depth-compare format
  surf.w()->ulHwFormat = 1;
  surf.w()->ulTexComponent = 0x00FAC688;
  MakeTexture(surf, 1);
  dHwl6BuildTextureDesc(nullptr, surf.s());
  Bind(0, surf.s());
  tail()->ulDbWorkArounds = 4;
  // A pointer to the live saved word. It is preloaded with bits 6 and 8 so that the run has to
  // clear both: bit 6 through the work-around, and bit 8 as the stale half of the two-bit compare
  // state.
  ULONG* w15 = &s->aulSampler[0][0][15];
  *w15 = 1u << 6 | 1u << 8;
  ctx->aulSampler[0][SS_FETCH4] = 1;
  Run(0, HWL6_STAGE_TEXTURE);
  ASSERT_EQ(Resource().size(), 7u);
  // The mask drops the old select bits in the upper half and keeps the lower half: 0x00FAC688
  // becomes 0x0088C688, and with the compare selects 0x0688C688.
  EXPECT_EQ(Resource()[4], (0x00FAC688u & 0xF688FFFF) | 0x6880000);
  EXPECT_EQ(*w15, 1u << 7) << "bit 6 cleared by the work-around, bits 7-8 the compare state";
  // Compare off again: the surface's own selects come back and bit 7 goes.
  ctx->aulSampler[0][SS_FETCH4] = 0;
  Run(0, HWL6_STAGE_TEXTURE);
  // The record was not built again in between, so the compare selects must have gone only into the
  // emitted words and not into the texture's stored ones.
  EXPECT_EQ(Resource()[4], 0x00FAC688u);
  EXPECT_EQ(*w15 & (3u << 7), 0u);
  // Not a compare format: the request changes nothing.
  surf.s()->ulFormatCode = 21;
  ctx->aulSampler[0][SS_FETCH4] = 1;
  Run(0, HWL6_STAGE_TEXTURE);
  EXPECT_EQ(Resource()[4], 0x00FAC688u);
  Bind(0, nullptr);
  surf.s()->pTexRecord = nullptr;
}

// A re-emit that writes every resource again (resources not shadowed) gives each stage back the
// words its stage pass wrote, the compare selects included, and the vertex stages their textures.
TEST_F(Hwl6Textures, RewritingAllResourcesRestoresWhatTheStagePassWrote) {
  Surf depth(64, 64, DDSCAPS_TEXTURE);
  depth.s()->ulFormatCode = 80;  // a depth-compare format
  depth.w()->ulHwFormat = 1;
  depth.w()->ulTexComponent = 0x00FAC688;
  depth.s()->ullSurfGpuAddr = 0x40000000;
  MakeTexture(depth, 1);
  dHwl6BuildTextureDesc(nullptr, depth.s());
  Bind(2, depth.s());
  ctx->aulSampler[2][SS_FETCH4] = 1;
  Surf vertex(32, 32, DDSCAPS_TEXTURE);
  vertex.s()->ullSurfGpuAddr = 0x50000000;
  // The vertex texture needs its own record bytes, since the fixture's buffer already serves the
  // depth texture.
  std::vector<BYTE> vertexTex(HWL6_TEXTURE_BYTES, 0);
  reinterpret_cast<TexRecord*>(vertexTex.data())->ulLevelCount = 1;
  vertex.s()->pTexRecord = vertexTex.data();
  dHwl6BuildTextureDesc(nullptr, vertex.s());
  const ULONG block = ulSamplerBlock(D3D_SAMPLER_VERTEX0);
  ctx->aulSampler[block][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(vertex.s()));
  // Both passes and the rewrite can send many resources, so the packets are told apart by their
  // offset, with the last write to an offset winning.
  auto byOffset = [this] {
    std::map<ULONG, std::vector<ULONG>> m;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_RESOURCE && p.body.size() >= 8) m[p.body[0]].assign(p.body.begin() + 1, p.body.begin() + 8);
    return m;
  };
  Dirty(2, HWL6_STAGE_TEXTURE);
  // Vertex stages have their own flags and mask, numbered from 0, although their sampler states
  // share one array with the pixel stages.
  ctx->aulVertexSamplerDirty[0] = HWL6_STAGE_TEXTURE;
  ctx->ulVertexSamplerDirtyMask = 1;
  Mark();
  vHwl6EmitTextureStages(ctx.get(), s, 0);
  vHwl6EmitTextureStages(ctx.get(), s, 1);
  Read();
  const auto staged = byOffset();
  const ULONG pixelAt = Hwl6TexResourceOffset[0][2], vertexAt = Hwl6TexResourceOffset[1][0];
  ASSERT_TRUE(staged.count(pixelAt) && staged.count(vertexAt));
  ASSERT_EQ(staged.at(pixelAt)[4], (0x00FAC688u & 0xF688FFFF) | 0x6880000) << "the compare selects";
  // With this bit clear the resources count as not shadowed, so the rewrite below has to send them
  // itself.
  s->Shadow.ulKindMask &= ~(1u << SHADOW6_RESOURCE);
  Mark();
  vHwl6EmitAllResources(ctx.get(), s);
  Read();
  const auto again = byOffset();
  ASSERT_TRUE(again.count(pixelAt) && again.count(vertexAt));
  EXPECT_EQ(again.at(pixelAt), staged.at(pixelAt));
  EXPECT_EQ(again.at(vertexAt), staged.at(vertexAt));
  EXPECT_EQ(again.at(vertexAt)[2], 0x500000u) << "the vertex texture, not the null resource";
  // A texture change still pending: the rewrite builds the new texture's words, not the old image.
  Surf other(16, 16, DDSCAPS_TEXTURE);
  other.s()->ullSurfGpuAddr = 0x60000000;
  // The new surface borrows the record the vertex texture used, so the build below overwrites
  // those words in place.
  other.s()->pTexRecord = vertexTex.data();
  ctx->aulSampler[block][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(other.s()));
  dHwl6BuildTextureDesc(nullptr, other.s());
  // The stage is left dirty and no stage pass runs, so the rewrite itself has to pick up the new
  // binding: 0x60000000 >> 8 = 0x600000.
  ctx->aulVertexSamplerDirty[0] = HWL6_STAGE_TEXTURE;
  ctx->ulVertexSamplerDirtyMask = 1;
  Mark();
  vHwl6EmitAllResources(ctx.get(), s);
  Read();
  EXPECT_EQ(byOffset().at(vertexAt)[2], 0x600000u);
  EXPECT_EQ(byOffset().at(vertexAt)[0], pHwl6TexHw(reinterpret_cast<TexRecord*>(vertexTex.data()))->aulResource[0]);
  // The sampler words hold raw addresses, so they are cleared before the surfaces they point to go
  // out of scope.
  ctx->aulSampler[block][SS_TEXTURE] = 0;
  ctx->ulVertexSamplerDirtyMask = 0;
  Bind(2, nullptr);
  depth.s()->pTexRecord = vertex.s()->pTexRecord = other.s()->pTexRecord = nullptr;
}

// The config rewrite of a re-emit writes back the border colours the stages set, in the registers
// the stage pass wrote them to.
TEST_F(Hwl6Textures, TheConfigRewriteRestoresTheStagesBorderColours) {
  // A colour write is one offset, relative to CONFIG_REG_BASE, and four values, hence the body
  // size of 5. Other config packets are ignored.
  auto configAt = [this] {
    std::map<ULONG, std::vector<ULONG>> m;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_CONFIG_REG && p.body.size() == 5) m[p.body[0] + CONFIG_REG_BASE].assign(p.body.begin() + 1, p.body.end());
    return m;
  };
  ctx->aulSampler[5][SS_BORDER_COLOR] = 0x80FF4020;
  Run(5, HWL6_STAGE_BORDER);
  const auto staged = configAt();
  // Each stage has four consecutive registers, so stage 5 starts at 0x2900 + 20 = 0x2914.
  const ULONG reg = 0x2900 + 4 * 5;
  ASSERT_TRUE(staged.count(reg));
  // The state is packed as alpha, red, green, blue, but the registers take red, green, blue,
  // alpha. Red 0xFF becomes 1.0 and alpha 0x80 moves to the end.
  FLOAT want[4] = {1.0f, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f};
  ULONG bits[4];
  // The packets carry the bit patterns of the floats, so the comparison is made on bits and is
  // exact.
  std::memcpy(bits, want, sizeof(bits));
  EXPECT_EQ(staged.at(reg), std::vector<ULONG>(bits, bits + 4));
  Mark();
  vHwl6EmitConfigRegs(ctx->pCmdBuf, s, FALSE);
  Read();
  const auto again = configAt();
  ASSERT_TRUE(again.count(reg));
  EXPECT_EQ(again.at(reg), staged.at(reg));
  Mark();
  vHwl6EmitConfigRegs(ctx->pCmdBuf, s, TRUE);
  Read();
  EXPECT_FALSE(configAt().count(reg)) << "skipped when asked";
}

TEST_F(Hwl6Textures, StageMasksFollowTheBoundTextures) {
  Surf surf(64, 64, DDSCAPS_TEXTURE);
  TexRecord* t = MakeTexture(surf, 1);
  t->ulFlags = 0x20 | 0x40;  // colour keyed, read as depth
  dHwl6BuildTextureDesc(nullptr, surf.s());
  Bind(3, surf.s());
  Run(3, HWL6_STAGE_TEXTURE);
  EXPECT_EQ(s->ulHasTextureMask, 1u << 3);
  EXPECT_EQ(s->ulDepthReadMask, 1u << 3);
  // With the texture gone the stage must leave the mask again; a pass that only ever set bits
  // would fail here.
  Bind(3, nullptr);
  Run(3, HWL6_STAGE_TEXTURE);
  EXPECT_EQ(s->ulHasTextureMask, 0u);
  surf.s()->pTexRecord = nullptr;
}

TEST_F(Hwl6Textures, AnisotropicMagnificationMaskAndTheStageOnePointOverride) {
  ULONG* ss = ctx->aulSampler[1];
  ss[SS_MIN_FILTER] = 3, ss[SS_MAG_FILTER] = 8;  // both anisotropic (code 5, 3)
  s->ulValidation = 0;
  Run(1, HWL6_STAGE_FILTERS);
  EXPECT_EQ(s->ulAnisoMagMask, 1u << 1);
  EXPECT_EQ(s->ulValidation & 1, 1u) << "the pixel program is looked up again";
  // Cleared between runs because the emitters add bits to this word; otherwise the earlier look-up
  // request would pass for a new one.
  s->ulValidation = 0;
  Run(1, HWL6_STAGE_FILTERS);
  EXPECT_EQ(s->ulValidation & 1, 0u) << "no change, no look-up";
  // Application 160's copy of stage 1 forces point filters there.
  s->ulValidation = 1u << 22;
  Run(1, HWL6_STAGE_FILTERS);
  // Both filter words become 1 although the states still ask for codes 5 and 3. The stage
  // therefore leaves the anisotropic mask, and that change requests another program look-up.
  EXPECT_EQ(s->aulSampler[0][1][3], 1u);
  EXPECT_EQ(s->aulSampler[0][1][4], 1u);
  EXPECT_EQ(s->ulAnisoMagMask, 0u);
  EXPECT_EQ(s->ulValidation & 1, 1u);
}

TEST_F(Hwl6Textures, CoordinateTruncationOfPointSampledStages) {
  tail()->ulBrillTruncateTxCoord = 1;
  ULONG* ss = ctx->aulSampler[2];
  struct Case {
    ULONG mag, min, mip, app, bit;
  };
  // The first row sets bit 9 of word 15. Each later row differs from it in one value, a
  // magnification filter, a mip filter or an application number, and has to clear the bit again.
  const Case cases[] = {{0, 0, 0, 0, 1}, {2, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 289, 0}, {0, 0, 0, 278, 0}};
  for (const Case& k : cases) {
    ss[SS_MAG_FILTER] = k.mag, ss[SS_MIN_FILTER] = k.min, ss[SS_MIP_FILTER] = k.mip;
    ctx->ulAppId = k.app;
    Run(2, HWL6_STAGE_FILTERS);
    EXPECT_EQ(s->aulSampler[0][2][15] >> 9 & 1, k.bit) << k.mag << k.min << k.mip << " app " << k.app;
  }
}

TEST_F(Hwl6Textures, FloatTexturesAndApplication154Filters) {
  Surf surf(64, 64, DDSCAPS_TEXTURE);
  surf.w()->ulHwFormat = 35;
  surf.w()->ulTexComponent = 0x00000200;
  MakeTexture(surf, 1);
  dHwl6BuildTextureDesc(nullptr, surf.s());
  Bind(0, surf.s());
  ULONG* ss = ctx->aulSampler[0];
  tail()->ulFP32FP = 1;
  ss[SS_MIN_FILTER] = 2, ss[SS_MAG_FILTER] = 3;  // codes 1 and 5
  // The resource and the filters are dirtied together, because the select bits of word 4 depend on
  // the filters for this format.
  Run(0, HWL6_STAGE_TEXTURE | HWL6_STAGE_FILTERS);
  ASSERT_EQ(Resource().size(), 7u);
  EXPECT_EQ(Resource()[4] & 0x300, 0x200u) << "filtered: the surface's selects";
  ss[SS_MAG_FILTER] = 2;
  // Only the filters are dirty, yet the resource is sent again: with both filter states at 2 the
  // selects change from 0x200 to 0x100.
  Run(0, HWL6_STAGE_FILTERS);
  EXPECT_EQ(Resource()[4] & 0x300, 0x100u) << "unfiltered: bit 8 alone";
  // Application 154 samples format 35 with point filters and reads no depth.
  ctx->ulAppId = 154;
  // All four low bits are preset, so the zero expected below shows that the whole mask is dropped
  // and not just stage 0's bit.
  s->ulDepthReadMask = 0xF;
  Run(0, HWL6_STAGE_FILTERS);
  EXPECT_EQ(s->aulSampler[0][0][3], 0u);
  EXPECT_EQ(s->aulSampler[0][0][4], 0u);
  EXPECT_EQ(s->ulDepthReadMask, 0u);
  Bind(0, nullptr);
  surf.s()->pTexRecord = nullptr;
}

TEST_F(Hwl6Textures, AlternateFramesScaleTheFilterBitsAndApplication140GetsItsConstant) {
  Surf surf(4, 4, DDSCAPS_TEXTURE);
  MakeTexture(surf, 1);
  dHwl6BuildTextureDesc(nullptr, surf.s());
  Bind(1, surf.s());
  Run(1, HWL6_STAGE_TEXTURE);
  EXPECT_EQ(Resource()[6] & 0xE0, 0u) << "one GPU: bits 5-7 clear";
  device->ulMgpuMode = 1;
  s->fTargetSizeScale = 0.5f;
  ctx->ulAppId = 140;
  Run(1, HWL6_STAGE_TEXTURE);
  // 7 x 0.5 = 3.5, which is cut to 3 in bits 5-7.
  EXPECT_EQ(Resource()[6] >> 5 & 7, 3u) << "7 x 0.5 rounded down";
  bool found = false;
  for (const Upload& u : uploads)
    if (u.offset == 1012) {
      found = true;
      FLOAT e;
      std::memcpy(&e, &u.words[2], 4);
      // 0x3B000000 is the float 1/512. The third word is the target scale divided by 64, 0.5 / 64
      // = 0.0078125.
      EXPECT_EQ(u.words[0], 0x3B000000u);
      EXPECT_EQ(u.words[1], 0x3B000000u);
      EXPECT_FLOAT_EQ(e, 0.5f / 64.0f);
      EXPECT_EQ(u.words[3], 0u);
    }
  EXPECT_TRUE(found);
  device->ulMgpuMode = 0;
  Bind(1, nullptr);
  surf.s()->pTexRecord = nullptr;
}

TEST_F(Hwl6Textures, StageDirtFoldsIntoTheValidationWord) {
  struct Case {
    ULONG flags, validation;
  };
  // Several flags share validation bits: 0x01 and 0x08 both give bits 0 and 3, while 0x02 gives
  // bit 3 alone. Flag 0x04 folds into nothing.
  const Case cases[] = {{0x01, 0x09}, {0x02, 0x08}, {0x08, 0x09}, {0x10, 0x20}, {0x20, 0x40}, {0x04, 0x00}};
  for (const Case& k : cases) {
    ULONG v = 0;
    // 0x40 is not a folded flag, so it has to survive. So does mask bit 31, set below, although
    // stage 5's own bit is cleared.
    ctx->aulStageDirty[5] = k.flags | 0x40;
    ctx->ulStageDirtyMask = 1u << 5 | 1u << 31;
    vHwl6EmitTextureStages(ctx.get(), s);
    v = s->ulValidation;
    s->ulValidation = 0;
    EXPECT_EQ(v, k.validation) << k.flags;
    // 0x3B is the union of the folded flags 0x01, 0x02, 0x08, 0x10 and 0x20, so 0x04 stays set in
    // the stage's word.
    EXPECT_EQ(ctx->aulStageDirty[5], (k.flags & ~0x3Bu) | 0x40) << "only the folded flags are taken";
    EXPECT_EQ(ctx->ulStageDirtyMask, 1u << 31);
  }
  ctx->aulStageDirty[1] = 0x08;  // a flag of a stage whose bit is clear stays
  ctx->ulStageDirtyMask = 0;
  ULONG v = 0;
  EXPECT_EQ(ulHwl6CollectStageDirt(ctx.get(), &v), 0u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ctx->aulStageDirty[1], 0x08u);
}

TEST_F(Hwl6Textures, WrapStatesReachTheTextureCoordinateInputs) {
  Hwl6Program program{};
  ULONG* in = program.Info.aulInputControl;
  // The low four bits say what the input is, with 5 for a texture coordinate. Its index starts at
  // bit 4, and the wrap bits occupy 13-16.
  in[0] = 5 | 0 << 4;   // texture coordinate 0
  in[1] = 5 | 2 << 4 | 0xFu << 13;   // texture coordinate 2, old bits
  in[2] = 10 | 0 << 4;  // a colour
  in[3] = 254;
  s->pBoundPixelProgram = &program;
  // 0x1C has a bit above the four-bit field; only 0xC may reach the input word, or it would spill
  // into bit 17. The old 0xF in that field has to be replaced, not ORed.
  ctx->aulWrap[0] = 0x3, ctx->aulWrap[2] = 0x1C;
  s->ulWrapMask = 0x5;
  s->ulGroupDirty = 0;
  vHwl6ApplyWrapToInterp(ctx.get(), s);
  EXPECT_EQ(in[0] >> 13 & 0xF, 0x3u);
  EXPECT_EQ(in[1] >> 13 & 0xF, 0xCu) << "the state's low four bits";
  EXPECT_EQ(in[2], 10u);
  EXPECT_EQ(in[3], 254u);
  // The input words have changed, so their register group has to be marked for sending.
  EXPECT_EQ(s->ulGroupDirty & 0x2, 0x2u);
  s->ulWrapMask = 0;
  vHwl6ApplyWrapToInterp(ctx.get(), s);
  EXPECT_EQ(in[0] >> 13 & 0xF, 0u) << "no wrap: the bits are cleared";
  s->pBoundPixelProgram = nullptr;
}

std::vector<std::pair<BltRect, BltRect>> g_mipCopies;
// Stands in for the blit library's copy: it notes the first source and destination rectangle and
// moves no pixels. The list is a global because a plain function pointer can carry no state.
ULONG RecordMipCopy(BltLibHandle, BltCopyDesc* r) {
  g_mipCopies.push_back({r->SrcRects[0], r->DstRects[0]});
  return 0;
}

TEST_F(Hwl6Textures, Application88SamplesTheSmallestLevelOfTheStageZeroChain) {
  // The blit table is global, so the test restores it at the end; otherwise later tests would go
  // on using the recorder.
  const Hwl6BltEntries saved = g_Hwl6Blt;
  g_Hwl6Blt.pfnCopy = RecordMipCopy;
  g_mipCopies.clear();
  const size_t before = EngTestLiveAllocations(0);
  // Internal surfaces come from the device's record pools.
  device->pSurfPool = pPoolCreate(HWL6_SURFACE_BYTES, 0, 0, 0);
  device->pSurfHwPool = pPoolCreate(HWL6_SURFACE_HW_BYTES, 0, 0, 0);
  device->Surf.bWantHwRecords = 1;
  const ULONG chainTag = MakePoolTag("6MIP");
  Surf surf(256, 128, DDSCAPS_TEXTURE);
  surf.Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  Lay(surf, 1);
  MakeTexture(surf, 1);
  Bind(0, surf.s());
  std::vector<BYTE> psBytes(sizeof(PsObject) + sizeof(Hwl6PsHw), 0);
  auto* ps = reinterpret_cast<PsObject*>(psBytes.data());
  ps->ulFlags = 0x20;
  ctx->pCurrentPixelShader = ps;
  ctx->ulSamplerDirtyMask = 0, ctx->ulStageDirtyMask = 0;
  vHwl6App88ShaderFix(ctx.get(), s);
  ASSERT_NE(s->pStage0MipChain, nullptr);
  auto* smallest = reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(ctx->aulSampler[15][SS_TEXTURE]));
  // The chain halves the 256 x 128 texture four times: 128 x 64, 64 x 32, 32 x 16 and 16 x 8.
  // Index 3 is therefore the smallest, and it is bound to stage 15.
  ASSERT_EQ(smallest, s->pStage0MipChain->apSurf[3]);
  EXPECT_EQ(smallest->ulWidth, 16u);
  EXPECT_EQ(smallest->ulHeight, 8u);
  EXPECT_EQ(ctx->aulSampler[15][SS_MAX_ANISOTROPY], 4u);
  EXPECT_EQ(s->ulValidation & (1u << 14), 1u << 14);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0x8000u);
  EXPECT_EQ(ctx->ulStageDirtyMask, 1u << 31);
  ASSERT_EQ(g_mipCopies.size(), 4u) << "each level from the one before";
  EXPECT_EQ(g_mipCopies[0].first.right, 256);
  EXPECT_EQ(g_mipCopies[0].second.right, 128);
  EXPECT_EQ(g_mipCopies[3].first.right, 32);
  EXPECT_EQ(g_mipCopies[3].second.bottom, 8);
  // Every call fills the chain again; it is made once.
  SurfRecord* const first = s->pStage0MipChain->apSurf[0];
  vHwl6App88ShaderFix(ctx.get(), s);
  EXPECT_EQ(g_mipCopies.size(), 8u);
  EXPECT_EQ(s->pStage0MipChain->apSurf[0], first);
  // The flag gone: the substitution is undone once.
  ps->ulFlags = 0;
  ctx->ulSamplerDirtyMask = 0;
  vHwl6App88ShaderFix(ctx.get(), s);
  EXPECT_EQ(ctx->aulSampler[15][SS_TEXTURE], 0u);
  EXPECT_EQ(s->ulValidation & (1u << 14), 0u);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0x8000u);
  // With the mask cleared, one more call without the flag must leave it at zero; undoing the
  // substitution each time would dirty stage 15 on every call.
  ctx->ulSamplerDirtyMask = 0;
  vHwl6App88ShaderFix(ctx.get(), s);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0u);
  vHwl6FreeStage0MipChain(device.get(), s);
  EXPECT_EQ(EngTestLiveAllocations(chainTag), 0u);
  // A texture 0 too small for four levels turns the work-around off.
  Surf tiny(8, 8, DDSCAPS_TEXTURE);
  tiny.Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  Lay(tiny, 1);
  MakeTexture(tiny, 1);
  Bind(0, tiny.s());
  ps->ulFlags = 0x20;
  vHwl6App88ShaderFix(ctx.get(), s);
  EXPECT_EQ(s->pStage0MipChain, nullptr);
  EXPECT_EQ(ps->ulFlags & 0x20, 0u);
  EXPECT_EQ(EngTestLiveAllocations(chainTag), 0u);
  ctx->pCurrentPixelShader = nullptr;
  Bind(0, nullptr);
  surf.s()->pTexRecord = nullptr;
  tiny.s()->pTexRecord = nullptr;
  g_Hwl6Blt = saved;
  // The pools are destroyed before the final count, since their own memory is part of what must
  // return to the starting figure.
  vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
  vDevicePoolDestroy(device->pSurfHwPool);
  device->pSurfPool = device->pSurfHwPool = nullptr;
  EXPECT_EQ(EngTestLiveAllocations(0), before) << "the levels' records and memory are back";
}

// A depth surface of kinds 1, 6 and 7 that the CPU path wrote marks every pixel stage that samples it,
// and for a vertex stage the pixel stage of its number; other depth kinds mark nothing.
TEST_F(Hwl6Textures, ADepthWriteMarksTheStagesThatSampleTheSurface) {
  Surf depth(64, 64, DDSCAPS_TEXTURE), other(64, 64, DDSCAPS_TEXTURE);
  Bind(3, depth.s());
  Bind(9, other.s());
  // Vertex sampler 2 uses the depth surface as well, which is why pixel stage 2 is expected to be
  // marked although nothing is bound there.
  Bind(ulSamplerBlock(D3D_SAMPLER_VERTEX0 + 2), depth.s());
  for (ULONG kind : {1u, 4u, 6u, 7u}) {
    depth.w()->ulRenderFormat = kind;
    ctx->ulSamplerDirtyMask = 0;
    std::memset(ctx->aulSamplerDirty, 0, sizeof(ctx->aulSamplerDirty));
    vHwl6MarkDepthTexturesDirty(ctx.get(), depth.s());
    const bool marks = kind != 4;
    // Bit 3 comes from the direct binding and bit 2 from the vertex sampler. Stage 9 holds another
    // surface and has to stay clean for every kind.
    EXPECT_EQ(ctx->ulSamplerDirtyMask, marks ? (1u << 3 | 1u << 2) : 0u) << kind;
    EXPECT_EQ(ctx->aulSamplerDirty[3], marks ? HWL6_STAGE_TEXTURE : 0u) << kind;
    EXPECT_EQ(ctx->aulSamplerDirty[2], marks ? HWL6_STAGE_TEXTURE : 0u) << kind;
    EXPECT_EQ(ctx->aulSamplerDirty[9], 0u);
  }
  vHwl6MarkDepthTexturesDirty(nullptr, depth.s());  // no context: nothing to mark
  ctx->ulSamplerDirtyMask = 0;
  std::memset(ctx->aulSamplerDirty, 0, sizeof(ctx->aulSamplerDirty));
  for (ULONG st : {3u, 9u, ulSamplerBlock(D3D_SAMPLER_VERTEX0 + 2)}) Bind(st, nullptr);
}

// The address writer ends with the late chips' cube-map filter bit, as the stage pass always ran it.
TEST_F(Hwl6Textures, TheAddressWriterSetsTheLateChipFilterBit) {
  device->ulChipFamily = 81, device->ulChipRevision = 10;
  Surf cube(64, 64, DDSCAPS_TEXTURE);
  TexRecord* t = MakeTexture(cube, 1);
  t->ulFlags |= TEX_FLAG_CUBE;
  ctx->aulSampler[0][SS_ADDRESS_U] = ctx->aulSampler[0][SS_ADDRESS_V] = 1;
  ctx->aulSampler[0][SS_ADDRESS_W] = 3;  // clamp: not wrap on all three
  s->aulSampler[0][0][15] = 0;
  // Calls the writer directly, with no dirty flags and no stage pass, so the filter bit can only
  // come from the writer itself.
  vHwl6EmitStageAddress(ctx.get(), s, 0, 0, ctx->aulSampler[0], cube.s());
  EXPECT_EQ(s->aulSampler[0][0][15] >> 10 & 1, 1u);
  ctx->aulSampler[0][SS_ADDRESS_W] = 1;
  vHwl6EmitStageAddress(ctx.get(), s, 0, 0, ctx->aulSampler[0], cube.s());
  EXPECT_EQ(s->aulSampler[0][0][15] >> 10 & 1, 0u) << "wrap on all three axes";
  cube.s()->pTexRecord = nullptr;
  device->ulChipFamily = 72, device->ulChipRevision = 30;
}

// A reused record starts from zero, its family words and its sub-record included, but stays in its
// pool with its own sub-record.
TEST_F(Hwl6Textures, AResetRecordKeepsOnlyItsBookkeeping) {
  // The fill patterns are not zero, so any byte the reset misses shows up. The last byte of the
  // record is checked to prove that its full size was cleared.
  std::vector<BYTE> record(device->Hwl.cjSurface, 0xAB), hw(device->Hwl.cjSurfaceHw, 0xCD);
  auto* r = reinterpret_cast<SurfRecord*>(record.data());
  // Any distinct address will do as the pool, as the test only compares the pointer afterwards.
  PVOID pool = &bytes;
  r->pHw = hw.data(), r->pPool = pool, r->cjRecord = device->Hwl.cjSurface;
  vHwl6ResetSurfaceRecord(device.get(), r);
  EXPECT_EQ(r->pHw, hw.data());
  EXPECT_EQ(r->pPool, pool);
  EXPECT_EQ(r->cjRecord, device->Hwl.cjSurface);
  EXPECT_EQ(r->ulWidth, 0u);
  EXPECT_EQ(r->ulSurfFlags, 0u);
  EXPECT_EQ(pHwl6Words(r)->ulHwFormat, 0u) << "the family's words";
  EXPECT_EQ(record.back(), 0u);
  for (BYTE b : hw) ASSERT_EQ(b, 0u);
}

}  // namespace
