// Family-8 textures: the resource descriptor slot 35 builds, the sampler emitters' resource and
// sampler writes, the whole-resource write of a fresh buffer and the fixed-function pixel constants.
#include <bit>
#include <vector>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/samplers.h"
#include "hwl8_draw_fixture.h"

// Fills in a context's texture, sampler and constant state by hand, calls the emitters directly
// and checks the packets and state masks they leave behind. The usual path is a Texture, then
// dHwl8BuildTextureDesc to fill its descriptor, then Sampler() to bind it and raise change flags,
// then an emit call, then Packets(). The expectations rely on each Packets() call giving just what
// was emitted since the previous one, so a test can emit several times. In the packets checked
// here, payload word 0 is the destination offset, so descriptor word n is found at payload[n + 1].
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {
using namespace hwl8test;

// A texture surface with its family texture record: the front end's words and the descriptor.
struct Texture {
  // The record and the surface point at each other through apLevel[0] and pTexRecord. Those
  // pointers are not adjusted by a copy, so keep a Texture where it was constructed, and alive
  // while a sampler state refers to it. Format 21 is D3DFMT_A8R8G8B8.
  Texture(ULONG w, ULONG h, ULONG texFlags = 0, ULONG format = 21) : surf(w, h, DDSCAPS_TEXTURE, format) {
    rec.Base.ulFlags = texFlags;
    rec.Base.ulLevelCount = 1;
    rec.Base.apLevel[0] = s();
    s()->pTexRecord = &rec;
    s()->ullSurfGpuAddr = 0x12345600;
    s()->ulTileWord = 0x17;
    s()->Alloc.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x77));
    surf.w()->ulLibPitch = w;
    surf.w()->ulTexComponent = 0x0A0C0000;  // z, y, x, w selects of a BGRA texture
    surf.w()->ulTexFormat = 0x1A;
  }
  SurfRecord* s() { return surf.s(); }
  ULONG* d() { return rec.aulResource; }
  Surf surf;
  Hwl8TexRecord rec{};
};

class Hwl8Textures : public Hwl8Draws {
 protected:
  void SetUp() override {
    Hwl8Draws::SetUp();
    // A scale of 1 leaves the descriptor's optimisation field unreduced. A test that wants the
    // reduction lowers the scale before it emits.
    state()->fTargetSizeScale = 1.0f;
  }
  // Pixel sampler i (or vertex sampler i) with the texture bound, all address modes wrap, and the
  // change flags given.
  ULONG* Sampler(ULONG i, Texture* t, ULONG flags, bool vertex = false) {
    // Pixel and vertex samplers share one state array, with vertex sampler i at index 17 + i,
    // while their change flags and masks are separate. The flags are ORed in, so flags that are
    // still pending from an earlier call survive.
    ULONG* r = ctx->aulSampler[vertex ? 17 + i : i];
    r[SS_TEXTURE] = t ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t->s())) : 0;
    r[SS_ADDRESS_U] = r[SS_ADDRESS_V] = r[SS_ADDRESS_W] = 1;
    if (vertex) {
      ctx->aulVertexSamplerDirty[i] |= flags;
      ctx->ulVertexSamplerDirtyMask |= 1u << i;
    } else {
      ctx->aulSamplerDirty[i] |= flags;
      ctx->ulSamplerDirtyMask |= 1u << i;
    }
    // Returning the state words lets a caller override one on top of the defaults, before the emit
    // call reads them.
    return r;
  }
  std::vector<sim::Packet3> Of(const std::vector<sim::Packet3>& all, ULONG opcode) {
    std::vector<sim::Packet3> out;
    for (const sim::Packet3& p : all)
      if (p.opcode == opcode) out.push_back(p);
    return out;
  }
  // The three sampler words that the one SET_SAMPLER written carried.
  std::vector<ULONG> SamplerWritten() {
    const auto s = Of(Packets(), PKT3_SET_SAMPLER);
    EXPECT_EQ(s.size(), 1u);
    // EXPECT_EQ does not stop the test, so four zero words stand in when no packet was written and
    // the callers can still index up to word 3.
    return s.empty() ? std::vector<ULONG>(4) : s[0].payload;
  }
};

// ---- slot 35 ----

TEST_F(Hwl8Textures, SlotThirtyFiveBuildsTheDescriptorFromTheSurfaceAndItsRecord) {
  struct Case {
    const char* what;
    ULONG texFlags, caps, fourcc, levels;
    ULONG dimension, bit5, pitchField, cubeFaces, level1Word;
  } cases[] = {
      {"2D", 0, 0, 0, 1, 1, 0, 64 / 8 - 1, 0, 0},
      {"cube map", TEX_FLAG_CUBE, 0, 0, 1, 3, 0, 64 / 8 - 1, 5, 0},
      {"volume", TEX_FLAG_VOLUME, 0, 0, 1, 2, 0, 64 / 8 - 1, 0, 0},
      {"depth texture", 0, 0x20000, 0, 1, 1, 1, 64 / 8 - 1, 0, 0},
      {"block format: library pitch in blocks", 0, 0, Fcc("DXT5"), 1, 1, 0, 64 / 2 - 1, 0, 0},
      {"mip chain", 0, 0, 0, 3, 1, 0, 64 / 8 - 1, 0, 0xABCDE},
  };
  SetSetting(SET_SorrelAI, 1);
  for (const Case& c : cases) {
    Texture t(100, 30, c.texFlags);
    t.s()->ulCaps |= c.caps;
    t.surf.w()->ulLibPitch = 64;
    if (c.fourcc) t.surf.Fourcc(c.fourcc);
    Surf next(50, 15, DDSCAPS_TEXTURE);
    next.s()->ullSurfGpuAddr = 0xABCDE00;
    t.rec.Base.ulLevelCount = c.levels;
    // Level 1 is linked in every case, but word 3 takes its address only when the level count
    // exceeds one. The single-level cases therefore also prove that a stale link is ignored.
    t.rec.Base.apLevel[1] = next.s();
    t.s()->ulTileParams = 0x5000 | 2 << 9 | 1 << 6 | 3 << 3 | 1;  // split 5, aspect 2, height 1, width 3, banks 1
    t.d()[5] = 0xC0000000;  // kept
    // This 5 is already in the descriptor and must survive the build. The 5 in the tile parameters
    // above is a different value, which ends up in bits 29-31 of word 6.
    t.d()[7] = 0x00005000;  // bits 12-14 kept
    ASSERT_EQ(dHwl8BuildTextureDesc(device.get(), t.s()), S_OK) << c.what;
    const ULONG* d = t.d();
    EXPECT_EQ(d[0] & 7, c.dimension) << c.what;
    EXPECT_EQ(d[0] >> 5 & 1, c.bit5) << c.what;
    EXPECT_EQ(d[0] >> 6 & 0xFFF, c.pitchField) << c.what;
    // Sizes are stored less one, so 100 by 30 reads back as 99 and 29.
    EXPECT_EQ(d[0] >> 18, 99u) << c.what;
    EXPECT_EQ(d[1] & 0x3FFF, 29u) << c.what;
    // Addresses are stored in units of 256 bytes, with the tile word ORed into the low bits:
    // 0x12345600 >> 8 is 0x123456, and with 0x17 it becomes 0x123457.
    EXPECT_EQ(d[2], 0x123456u | 0x17u) << c.what;
    EXPECT_EQ(d[3], c.level1Word) << c.what;
    EXPECT_EQ(d[4], 0x0A0C0000u) << c.what;
    EXPECT_EQ(d[5], 0xC0000000u | c.cubeFaces << 17 | (c.levels - 1)) << c.what;
    EXPECT_EQ(d[6], 5u << 29 | 7u << 3 | 4u) << c.what << ": chip 100 revision 30 with \"SorrelAI\" 1";
    EXPECT_EQ(d[7], 2u << 30 | c.bit5 << 15 | 1u << 16 | 1u << 10 | 3u << 8 | 2u << 6 | 0x5000 | 0x1A) << c.what;
  }
}

TEST_F(Hwl8Textures, TextureOptimisationNeedsSorrelAiTwoOnTheStrictChips) {
  struct Case {
    // With the setting at 1, chip 90 and chip 100 revision 10 get no optimisation while chip 100
    // revision 30 gets the full 7. Chip 90 reaches 7 once the setting is 2, and a setting of 0
    // gives 0 on chip 95.
    ULONG chip, revision, ai, expected;
  } cases[] = {{90, 5, 1, 0}, {90, 5, 2, 7}, {100, 10, 1, 0}, {100, 30, 1, 7}, {95, 5, 0, 0}};
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip;
    device->ulChipRevision = c.revision;
    SetSetting(SET_SorrelAI, c.ai);
    Texture t(16, 16);
    dHwl8BuildTextureDesc(device.get(), t.s());
    EXPECT_EQ(t.d()[6] >> 3 & 7, c.expected) << c.chip << " rev " << c.revision << " ai " << c.ai;
  }
}

// ---- the sampler emitters ----

TEST_F(Hwl8Textures, ABoundTextureIsCopiedWithItsCurrentAddressAndAnEmptySamplerReadsZeroZeroZeroOne) {
  Texture t(64, 64, TEX_FLAG_COLOR_KEY);
  dHwl8BuildTextureDesc(device.get(), t.s());
  // The descriptor still holds the old address at this point. The packet must show the new one,
  // 0x55500000 >> 8 = 0x555000, which proves that the emitter patches the address in at emission.
  t.s()->ullSurfGpuAddr = 0x55500000;  // moved since slot 35
  state()->fTargetSizeScale = 0.5f;
  Sampler(2, &t, 0x1);
  Sampler(3, nullptr, 0x1);
  // Relocations go to a list of the test's own for this one emission.
  CmdBuf* cb = ctx->pCmdBuf;
  std::vector<CmdBufReloc> relocs(8);
  const ULONG mode = cb->ulRelocMode, count = cb->ulRelocCount;
  CmdBufReloc* cur = cb->pRelocCur;
  cb->ulRelocMode = 1, cb->ulRelocCount = 0, cb->pRelocCur = relocs.data();
  vHwl8EmitSamplers(ctx.get(), state(), 0);
  const ULONG recorded = cb->ulRelocCount;
  // The command buffer's own relocation state goes back before the first ASSERT, because a failing
  // ASSERT returns at once and would leave pRelocCur pointing into the local vector.
  cb->ulRelocMode = mode, cb->ulRelocCount = count, cb->pRelocCur = cur;
  ASSERT_EQ(recorded, 2u) << "only the bound texture relocates";
  EXPECT_EQ(relocs[0].ulControl >> 24, 5u);
  EXPECT_EQ(relocs[1].ulControl >> 24, 32u);
  const auto all = Packets();
  const auto res = Of(all, PKT3_SET_RESOURCE);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].payload[0], 2u * 8);
  EXPECT_EQ(res[0].payload[3], 0x555000u | 0x17u);
  // 7 scaled by 0.5 is 3.5, which the integer field holds as 3.
  EXPECT_EQ(res[0].payload[7] >> 3 & 7, 3u) << "optimisation 7 at half the target size";
  EXPECT_EQ(res[1].payload[0], 3u * 8);
  // The leading 24 is the offset, 3 * 8. In 0x0B240000 the 3-bit selects from bit 16 upwards are
  // 4, 4, 4 and 5, meaning constants 0, 0, 0 and 1.
  EXPECT_EQ(res[1].payload, (std::vector<ULONG>{24, 0, 0, 0, 0, 0x0B240000, 0, 0, 0}));
  EXPECT_EQ(Of(all, PKT3_SET_SAMPLER).size(), 2u);
  EXPECT_EQ(state()->ulColorKeyMask, 1u << 2);
  EXPECT_EQ(state()->ulValidation & 7, 7u);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0u);
  EXPECT_EQ(ctx->aulSamplerDirty[2], 0u);
}

TEST_F(Hwl8Textures, CompareFlagSelectsXyzwOnlyOnACompareFormat) {
  struct Case {
    // Format 80 is D3DFMT_D16. Its expected word 0x06880000 holds the selects 0, 1, 2, 3 from bit
    // 16 upwards, which is plain xyzw. Format 21 keeps the word from its record, and its bit in
    // the compare mask, set beforehand, must be cleared.
    ULONG format, word4, mask;
  } cases[] = {{80, 0x06880000, 1u << 1}, {21, 0x0A0C0000, 0}};
  for (const Case& c : cases) {
    Texture t(16, 16, 0, c.format);
    dHwl8BuildTextureDesc(device.get(), t.s());
    state()->ulCompareMask = 1u << 1;
    state()->ulValidation = 0;
    Sampler(1, &t, 0x1)[SS_FETCH4] = 1;
    vHwl8EmitSamplers(ctx.get(), state(), 0);
    const auto res = Of(Packets(), PKT3_SET_RESOURCE);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].payload[5], c.word4) << c.format;
    EXPECT_EQ(state()->ulCompareMask, c.mask) << c.format;
    EXPECT_EQ(state()->ulValidation & 1, 1u) << "bits 0-2 follow every pixel resource";
  }
}

TEST_F(Hwl8Textures, SamplerWordsFromTheSamplerStates) {
  // Border colours: the three fixed kinds write no border-colour registers, any other colour does.
  for (ULONG colour : {0u, 0xFF000000u, 0xFFFFFFFFu, 0x80402010u}) {
    Sampler(0, nullptr, 0x10)[SS_BORDER_COLOR] = colour;
    vHwl8EmitSamplers(ctx.get(), state(), 0);
    const auto all = Packets();
    const bool registers = !Of(all, PKT3_SET_CONFIG_REG).empty();
    EXPECT_EQ(registers, colour == 0x80402010u) << std::hex << colour;
    EXPECT_EQ(state()->aulBorderPending[0] & 1, colour == 0x80402010u ? 1u : 0u);
  }
  // "ASE" with four super-samples: LOD bias 0 becomes -0.8 (6.8 fixed point).
  ctx->Settings.ulAse = 1;
  ctx->Settings.ulAfterAse = 1;
  ctx->ulSampleCount = 4;
  ctx->ulFlags |= CTX_FLAG_SUPER_SAMPLE;
  Sampler(0, nullptr, 0x8);
  vHwl8EmitSamplers(ctx.get(), state(), 0);
  // The bias is a 14-bit two's complement field: -0.8 * 256 = -204.8, cut to -204, and 0x4000 -
  // 204 = 0x3F34.
  EXPECT_EQ(SamplerWritten()[3] & 0x3FFF, 0x3F34u);
  // Anisotropy 16 with anisotropic minification and linear mip filtering.
  ULONG* r = Sampler(0, nullptr, 0x8);
  r[SS_MIN_FILTER] = 3, r[SS_MIP_FILTER] = 2, r[SS_MAX_ANISOTROPY] = 16;
  vHwl8EmitSamplers(ctx.get(), state(), 0);
  const auto w = SamplerWritten();
  // The ratio is stored as its base-2 logarithm, so 16 gives 4.
  EXPECT_EQ(w[1] >> 17 & 7, 4u);
  EXPECT_EQ(w[2] >> 24 & 0xF, 5u);
  EXPECT_EQ(w[3] >> 22 & 0x3F, 8u);
}

TEST_F(Hwl8Textures, CubeMapsClearTheCubeBitOnlyWhenAllAddressModesWrap) {
  Texture cube(16, 16, TEX_FLAG_CUBE);
  dHwl8BuildTextureDesc(device.get(), cube.s());
  Sampler(0, &cube, 0x5);
  vHwl8EmitSamplers(ctx.get(), state(), 0);
  EXPECT_EQ(SamplerWritten()[3] >> 29 & 1, 0u);
  Sampler(0, &cube, 0x4)[SS_ADDRESS_V] = 4;  // border
  vHwl8EmitSamplers(ctx.get(), state(), 0);
  EXPECT_EQ(SamplerWritten()[3] >> 29 & 1, 1u);
  // Bit 0 stands for sampler 0, which now has one address mode set to border.
  EXPECT_EQ(state()->aulBorderMask[0], 1u);
}

TEST_F(Hwl8Textures, VertexSamplersWriteAtTheirOwnOffsetsAndLeaveThePixelMasks) {
  // The colour key flag is there to show that a vertex sampler does not set a bit in
  // ulColorKeyMask, as a pixel sampler with the same texture would.
  Texture t(16, 16, TEX_FLAG_COLOR_KEY);
  dHwl8BuildTextureDesc(device.get(), t.s());
  Sampler(1, &t, 0x5, true);
  state()->ulValidation = 0;
  vHwl8EmitSamplers(ctx.get(), state(), HWL8_SAMPLER_VERTEX_KIND);
  const auto all = Packets();
  const auto res = Of(all, PKT3_SET_RESOURCE);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].payload[0], (176u + 1) * 8);
  const auto s = Of(all, PKT3_SET_SAMPLER);
  ASSERT_EQ(s.size(), 1u);
  // A sampler takes three words and the vertex samplers start at hardware index 18, so sampler 1
  // lands at 18 * 3 + 3 = 57. This base differs from the 17 used to index the context's state
  // array.
  EXPECT_EQ(s[0].payload[0], 54u + 3);
  EXPECT_EQ(s[0].payload[3] >> 31, 1u);
  EXPECT_EQ(state()->ulColorKeyMask, 0u);
  EXPECT_EQ(state()->ulValidation, 0u);
  EXPECT_EQ(ctx->ulVertexSamplerDirtyMask, 0u);
}

TEST_F(Hwl8Textures, AFreshBufferGetsEveryResourceOrOnlyTheBoundOnesWhenShadowed) {
  Texture t(16, 16);
  ctx->aulSampler[4][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t.s()));
  // The marker goes into the context state's stored copy, not into the texture's descriptor, so
  // finding it in the packet shows which of the two is written.
  state()->aulResource[4][0] = 0xDEAD;
  state()->Shadow.ulKindMask &= ~HWL8_SHADOW_RESOURCE;
  vHwl8EmitAllResources(ctx.get(), state());
  // Sixteen pixel and four vertex resources are written, bound or not.
  EXPECT_EQ(Of(Packets(), PKT3_SET_RESOURCE).size(), 16u + 4u);
  state()->Shadow.ulKindMask |= HWL8_SHADOW_RESOURCE;
  vHwl8EmitAllResources(ctx.get(), state());
  const auto res = Of(Packets(), PKT3_SET_RESOURCE);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].payload[0], 4u * 8);
  EXPECT_EQ(res[0].payload[1], 0xDEADu);
}

// ---- fixed-function pixel constants ----

class Hwl8FfConsts : public Hwl8Textures {
 protected:
  // Constants are compared as raw bits, so a float must match exactly.
  ULONG F(FLOAT f) { return std::bit_cast<ULONG>(f); }
};

TEST_F(Hwl8FfConsts, OnlyTheChangedGroupsAreWritten) {
  vSetRenderState(ctx.get(), 60, 0xFF0080FF);  // D3DRS_TEXTUREFACTOR
  // Set after the render state call, so that the texture factor is the one group pending, whatever
  // else that call marked.
  state()->ulValidation = 0x40;
  vHwl8EmitFfPixelConsts(ctx.get(), state());
  const auto alu = Of(Packets(), PKT3_SET_ALU_CONST);
  ASSERT_EQ(alu.size(), 1u);
  EXPECT_EQ(alu[0].payload.size(), 5u) << "one constant";
  EXPECT_EQ(alu[0].payload[0], 4u * 251);
  // The D3DCOLOR is split into red, green, blue, alpha order: 0xFF0080FF gives 0, 128/255, 1 and
  // 1.
  EXPECT_EQ(std::vector<ULONG>(alu[0].payload.begin() + 1, alu[0].payload.end()),
            (std::vector<ULONG>{0, F(128.0f / 255.0f), F(1.0f), F(1.0f)}));
  EXPECT_EQ(state()->ulValidation & 0x78, 0u);

  ctx->aulStage[1][TSS_BUMP00] = F(0.5f), ctx->aulStage[1][TSS_BUMP10] = F(0.25f);
  ctx->aulStage[1][TSS_BUMP01] = F(2.0f), ctx->aulStage[1][TSS_BUMP11] = F(4.0f);
  ctx->aulStage[1][TSS_LUMINANCE_SCALE] = F(3.0f), ctx->aulStage[1][TSS_LUMINANCE_OFFSET] = F(-1.0f);
  state()->ulValidation = 0x08;
  vHwl8EmitFfPixelConsts(ctx.get(), state());
  const auto both = Of(Packets(), PKT3_SET_ALU_CONST);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].payload[0], 4u * 235) << "luminance first";
  // Words 1 to 4 belong to stage 0, so stage 1 starts at word 5. Luminance is stored with the
  // offset before the scale.
  EXPECT_EQ(std::vector<ULONG>(both[0].payload.begin() + 5, both[0].payload.begin() + 9),
            (std::vector<ULONG>{F(-1.0f), F(3.0f), 0, 0}));
  EXPECT_EQ(both[1].payload[0], 4u * 227);
  // The matrix goes out as 00, 10, 01, 11, not in the order 00, 01, 10, 11.
  EXPECT_EQ(std::vector<ULONG>(both[1].payload.begin() + 5, both[1].payload.begin() + 9),
            (std::vector<ULONG>{F(0.5f), F(0.25f), F(2.0f), F(4.0f)}));
}

TEST_F(Hwl8FfConsts, ColourKeysTakeTheDescriptorsAlphaSelectAndUnboundSamplersKeepTheirs) {
  Texture noAlpha(16, 16, TEX_FLAG_COLOR_KEY, 22);  // X8R8G8B8
  noAlpha.rec.Base.ulColorKey = 0x00FF0000;
  noAlpha.d()[4] = 5u << 25;  // w reads constant 1
  ctx->aulSampler[0][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(noAlpha.s()));
  state()->pFfPixelCache->aulColorKey[1][0] = 0x1234;
  state()->ulValidation = 0x20;
  vHwl8EmitFfPixelConsts(ctx.get(), state());
  const auto alu = Of(Packets(), PKT3_SET_ALU_CONST);
  ASSERT_EQ(alu.size(), 1u);
  ASSERT_EQ(alu[0].payload.size(), 33u) << "eight constants";
  EXPECT_EQ(alu[0].payload[0], 4u * 216);
  // The key's own alpha byte is 0, yet alpha is written as 1.0, because the texture's w select
  // makes every sample read 1 there and the key has to match that.
  EXPECT_EQ(std::vector<ULONG>(alu[0].payload.begin() + 1, alu[0].payload.begin() + 5),
            (std::vector<ULONG>{F(1.0f), 0, 0, F(1.0f)}));
  EXPECT_EQ(alu[0].payload[5], 0x1234u) << "sampler 1 has no texture";
}

TEST_F(Hwl8FfConsts, ReemitWritesEveryGroupFromTheStoredValues) {
  state()->pFfPixelCache->aulTextureFactor[2] = 0x42;
  vHwl8ReemitFfPixelConsts(ctx.get(), state());
  const auto alu = Of(Packets(), PKT3_SET_ALU_CONST);
  std::vector<ULONG> firsts;
  for (const sim::Packet3& p : alu) firsts.push_back(p.payload[0] / 4);
  // The order differs from the change-driven path above, which writes 235 before 227. The texture
  // factor at 251 is therefore packet 3, and its component 2 is payload word 3.
  EXPECT_EQ(firsts, (std::vector<ULONG>{227, 235, 243, 251, 216}));
  ASSERT_EQ(alu.size(), 5u);
  EXPECT_EQ(alu[3].payload[3], 0x42u);
}

}  // namespace
