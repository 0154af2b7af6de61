// Family-6 state validation (slot 39): the clear-mark limit, the depth group's writes, the
// partial-write special pass, the vertex-sampler gate, the ROP codes and the full re-emit.
#include <gtest/gtest.h>

#include <vector>

#include "d3d/d3d_shaders.h"
#include "hwl6/surface.h"
#include "hwl6/shaders.h"
#include "hwl6/textures.h"
#include "hwl6/validate.h"
#include "hwl6/writers.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14, RS_ROP = 12, RS_ALPHABLENDENABLE = 27;

class Hwl6Validate : public Hwl6State {
 protected:
  void Validate(ULONG force = 0) {
    Mark();
    EXPECT_EQ(dHwl6ValidateState(ctx.get(), force), S_OK);
    Read();
  }
  ULONG Count(ULONG reg) const {
    ULONG n = 0;
    for (const Write& w : writes) n += w.first == reg;
    return n;
  }
};

TEST_F(Hwl6Validate, SlotThirtyNineIsTheFamilyValidation) {
  EXPECT_EQ(device->Hwl.pfnValidateState, reinterpret_cast<HwlOp>(&dHwl6ValidateState));
  EXPECT_NE(device->Hwl.pfnReemitState, nullptr);
}

TEST_F(Hwl6Validate, WithTwoFastClearedTargetsOnlyTargetZeroKeepsItsMark) {
  std::vector<std::unique_ptr<Surf>> t;
  for (ULONG i = 0; i < 3; ++i) {
    t.push_back(Target(0x100000ull * (i + 1), 20 + i));
    ctx->apTarget[i] = t.back()->s();
  }
  // Targets 0 and 1 fast-cleared (flag bit 23 and info bit 21); target 2 has the flag only.
  for (ULONG i = 0; i < 3; ++i) t[i]->s()->ulSurfFlags |= 1u << 23;
  t[0]->w()->ulColorInfo |= 1u << 21;
  t[1]->w()->ulColorInfo |= 1u << 21;
  Validate();
  EXPECT_TRUE(t[0]->s()->ulSurfFlags & (1u << 23));
  EXPECT_FALSE(t[1]->s()->ulSurfFlags & (1u << 23));
  EXPECT_FALSE(t[2]->s()->ulSurfFlags & (1u << 23));
  // One fast-cleared target alone keeps its mark wherever it is.
  t[1]->s()->ulSurfFlags |= 1u << 23;
  t[0]->w()->ulColorInfo &= ~(1u << 21);
  Validate();
  EXPECT_TRUE(t[1]->s()->ulSurfFlags & (1u << 23));
  for (SurfRecord*& slot : ctx->apTarget) slot = nullptr;
}

TEST_F(Hwl6Validate, DepthWordWritesTheDepthControlOncePerBitBeforeTheFunction) {
  vSetRenderState(ctx.get(), RS_ZENABLE, 1);
  vSetRenderState(ctx.get(), RS_ZWRITEENABLE, 1);
  vSetRenderState(ctx.get(), 23, 4);  // D3DRS_ZFUNC LESSEQUAL: compare code 3
  s->aulCtxReg[0x200] = 0x70;  // the old function stays until the function's own write
  ctx->ulDirtyB = 0x40;
  Validate();
  std::vector<ULONG> depth;
  for (const Write& w : writes)
    if (w.first == 0x200) depth.push_back(w.second);
  EXPECT_EQ(depth, (std::vector<ULONG>{0x72, 0x76, 0x36})) << "enable first, then write enable, then the function";
  EXPECT_EQ(ctx->ulDirtyB, 0u);
}

TEST_F(Hwl6Validate, PartialWriteSpecialPassSkipsTheMaskAndBlendEmittersAndRewritesThemAtTheEnd) {
  vSetRenderState(ctx.get(), RS_ALPHABLENDENABLE, 1);
  for (ULONG special : {0u, 2u}) {
    s->ulSpecialPass = special;
    s->aulCtxReg[514] = 0;
    s->aulCtxReg[142] = 0xF;
    ctx->ulDirtyB = 0x1000100 | 0x1002000;
    Validate();
    if (special) {
      EXPECT_EQ(s->aulCtxReg[514] & 0xFF00, 0u) << "the blend enables were not touched";
      EXPECT_TRUE(Wrote(142)) << "the work-around's own target-mask and blend step";
      EXPECT_TRUE(Wrote(480));
      EXPECT_TRUE(Wrote(261));
    } else {
      EXPECT_EQ(s->aulCtxReg[514] & 0xFF00, 0xFF00u);
      EXPECT_EQ(Last().at(514) & 0xFF00, 0xFF00u);
      EXPECT_TRUE(Wrote(142)) << "the target-mask emitter itself";
    }
  }
  s->ulSpecialPass = 0;
}

TEST_F(Hwl6Validate, VertexSamplersReachTheEmitterOnlyWhereVertexTexturesAreRead) {
  struct Case {
    ULONG flags;
    BOOL reads;
  } cases[] = {{0, FALSE}, {1u << 15, TRUE}, {1u << 13, TRUE}, {1u << 14, FALSE}};
  for (const Case& k : cases) {
    ctx->ulFlags = k.flags;
    EXPECT_EQ(bHwl6ReadsVertexSamplers(ctx.get()), k.reads) << k.flags;
  }
  // The vertex-sampler word alone still runs the pixel side: the alpha-sharpen bit is taken up.
  ctx->ulFlags = 0;
  ctx->Settings.ulSharpen = 1;
  ctx->ulMsaaFlags = 1;
  ctx->ulVertexSamplerDirtyMask = 1;
  s->ulValidation = 0;
  Validate();
  EXPECT_TRUE(s->ulValidation & (1u << 23));
  ctx->Settings.ulSharpen = 0, ctx->ulMsaaFlags = 0, ctx->ulVertexSamplerDirtyMask = 0;
}

TEST_F(Hwl6Validate, AChangedTargetKindRewritesThatColourTarget) {
  // An object of the layer's size: validation reads the shader's hardware part.
  std::vector<ULONGLONG> bytes(HWL6_PS_OBJECT_BYTES / 8 + 1);
  PsObject& shader = *reinterpret_cast<PsObject*>(bytes.data());
  ctx->pCurrentPixelShader = &shader;
  auto t0 = Target(0x100000, 30), t1 = Target(0x200000, 31);
  t1->s()->ulFormatCode = 114;  // R32F
  ctx->apTarget[0] = t0->s(), ctx->apTarget[1] = t1->s();
  s->ulTargetWorkaround = 1;
  ctx->ulDirtyB = 0x2;  // any pixel-side change runs the check
  Validate();
  EXPECT_EQ(s->aulTargetMask[0], 0x2u);
  EXPECT_TRUE(Wrote(40 + 1)) << "target 1's info register";
  EXPECT_FALSE(Wrote(40)) << "target 0 kept its kind";
  ctx->ulDirtyB = 0x2;
  Validate();
  EXPECT_FALSE(Wrote(40 + 1)) << "no change: no rewrite";
  ctx->apTarget[0] = ctx->apTarget[1] = nullptr;
  ctx->pCurrentPixelShader = nullptr;
  dHwl6PixelShaderDestroy(ctx.get(), &shader);  // the target kinds asked for a variant list
}

TEST_F(Hwl6Validate, RopCodesByRenderState) {
  struct Case {
    ULONG rop2, code;
  } cases[] = {{0, 0}, {1, 0}, {2, 0x11}, {14, 0xDD}, {16, 0xFF}, {17, 0xCC}, {200, 0xCC}};
  for (const Case& k : cases) {
    vSetRenderState(ctx.get(), RS_ROP, k.rop2);
    ctx->ulDirtyB = 0x1000;
    Validate();
    EXPECT_EQ((s->aulCtxReg[514] >> 16) & 0xFF, k.code) << k.rop2;
    EXPECT_EQ(Last().at(514), s->aulCtxReg[514]) << "the group pass writes the colour control";
  }
}

TEST_F(Hwl6Validate, ForceOrTheDeviceRequestRunsTheFullReemit) {
  Validate(1);
  bool control = false;
  for (const Packet& p : packets) control |= p.op == PKT3_CONTEXT_CONTROL;
  EXPECT_TRUE(control);
  EXPECT_EQ(s->ulReemit, 0u);
  Validate(0);
  for (const Packet& p : packets) EXPECT_NE(p.op, PKT3_CONTEXT_CONTROL) << "nothing asked: no re-emit";
  device->ulReemitRequest |= 2;
  Validate(0);
  EXPECT_EQ(device->ulReemitRequest & 2, 0u) << "the re-emit answers the device's request";
}

// Application 160: while a shader with flag bit 9 stays bound, sampler 1's state is copied over
// sampler 15 on one validation and undone on the next; the stage's own pending changes survive.
TEST_F(Hwl6Validate, Application160CopiesSamplerOneOverFifteenOnAlternateValidations) {
  std::vector<ULONGLONG> bytes(HWL6_PS_OBJECT_BYTES / 8 + 1);
  PsObject& shader = *reinterpret_cast<PsObject*>(bytes.data());
  shader.ulFlags = 1u << 9;
  ctx->pCurrentPixelShader = &shader;
  ctx->ulAppId = 160;
  for (ULONG k = 0; k < D3D_SAMPLER_WORDS; ++k) ctx->aulSampler[1][k] = k == SS_TEXTURE ? 0 : 100 + k;
  const std::vector<ULONG> one(ctx->aulSampler[1], ctx->aulSampler[1] + D3D_SAMPLER_WORDS);
  auto stageResources = [&](ULONG stage) {
    ULONG n = 0;
    for (const Packet& p : packets) n += p.op == PKT3_SET_RESOURCE && !p.body.empty() && p.body[0] == Hwl6TexResourceOffset[0][stage];
    return n;
  };
  // Stage 1's texture changed before the copy: its resource still goes out.
  ctx->aulSamplerDirty[1] = HWL6_STAGE_TEXTURE;
  ctx->ulSamplerDirtyMask = 1u << 1;
  Validate();
  EXPECT_TRUE(s->ulValidation & (1u << 22));
  EXPECT_EQ(std::vector<ULONG>(ctx->aulSampler[15], ctx->aulSampler[15] + D3D_SAMPLER_WORDS), one);
  EXPECT_EQ(ctx->aulSampler[1][15], 1u);
  EXPECT_EQ(stageResources(1), 1u) << "the texture change of stage 1 was kept";
  EXPECT_EQ(stageResources(15), 1u) << "sampler 15 is written whole";
  Validate();
  EXPECT_FALSE(s->ulValidation & (1u << 22));
  EXPECT_EQ(ctx->aulSampler[1][15], 0u);
  EXPECT_EQ(stageResources(1), 1u);
  EXPECT_EQ(stageResources(15), 0u);
  ctx->ulAppId = 0;
  ctx->pCurrentPixelShader = nullptr;
  dHwl6PixelShaderDestroy(ctx.get(), &shader);
}

// Per-pixel depth output is read from the shader's tokens: a written depth-output register, or
// texdepth below 2.0. A literal of a constant definition that happens to look like one is no write.
TEST_F(Hwl6Validate, APixelShaderWritesDepthWhenItsTokensWriteTheDepthOutput) {
  constexpr ULONG kDepthDst = 0x80000000u | 1u << 28 | 1u << 11 | 0x1u << 16;  // register type 9
  struct Case {
    const char* what;
    std::vector<ULONG> tokens;
    BOOL writes;
  } cases[] = {
      {"2.0 mov oDepth", {0xFFFF0200, 2u << 24 | 1, kDepthDst, 0x80E40000, 0x0000FFFF}, TRUE},
      {"2.0 def with a look-alike literal",
       {0xFFFF0200, 5u << 24 | 81, 0xA00F0000, kDepthDst, 0, 0, 0, 2u << 24 | 1, 0x800F0800, 0x80E40000, 0x0000FFFF},
       FALSE},
      {"2.0 comment holding a look-alike", {0xFFFF0200, 1u << 16 | 0xFFFE, kDepthDst, 0x0000FFFF}, FALSE},
      {"1.4 texdepth", {0xFFFF0104, 87, 0x800F0005, 0x0000FFFF}, TRUE},
      {"1.1 mov r0, t0", {0xFFFF0101, 1, 0x800F0000, 0xB0E40000, 0x0000FFFF}, FALSE},
  };
  for (Case& k : cases) {
    PsObject ps{};
    ps.ulVersion = k.tokens[0];
    ps.pulTokens = k.tokens.data();
    ps.ulTokenBytes = static_cast<ULONG>(4 * k.tokens.size());
    ctx->pCurrentPixelShader = &ps;
    EXPECT_EQ(bHwl6PsWritesDepth(ctx.get()), k.writes) << k.what;
  }
  ctx->pCurrentPixelShader = nullptr;
  EXPECT_FALSE(bHwl6PsWritesDepth(ctx.get()));
}

}  // namespace
