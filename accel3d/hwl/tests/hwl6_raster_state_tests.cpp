// Family-6 raster state: the family's scissor ends and guard-band limits on the shared algorithms,
// shade mode, the legacy offset format and the split-frame generic scissors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/device_core.h"
#include "hwl6/fetch_program.h"
#include "hwl6/raster_state.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

// Declared at global scope on purpose: inside the unnamed namespace it would name a different
// function with internal linkage and would not link.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG RS_SHADEMODE = 9, RS_ZBIAS = 47, RS_COLORWRITEENABLE = 168, RS_SCISSORTESTENABLE = 174;

// Register words hold float bit patterns, so the bits are copied, not converted: F(0x3F800000) is
// 1.0f.
FLOAT F(ULONG u) {
  FLOAT f;
  std::memcpy(&f, &u, 4);
  return f;
}

class Hwl6Raster : public Hwl6State {
 protected:
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx.get(), state, value); }
  // The surfaces are locals of the test body and are already gone when this runs, so the context
  // must forget them before the base teardown uses it.
  void TearDown() override {
    for (SurfRecord*& slot : ctx->apTarget) slot = nullptr;
    ctx->pDepth = nullptr;
    Hwl6State::TearDown();
  }
};

// Tiled frames on two GPUs: register 659 is written once per GPU, each with its own tile word's bit.
TEST_F(Hwl6Raster, TiledFramesWriteTheScanModePerGpu) {
  Surf target(256, 256, DDSCAPS_3DDEVICE);
  target.s()->ulSurfFlags2 |= 2;  // a multi-GPU target
  ctx->apTarget[0] = target.s();
  device->ulGpuCount = 2, device->ulMgpuMode = 3;
  // Only GPU 1's tile word has bit 11 set, and it comes out as bit 18 of the register, so the two
  // writes must differ in that bit.
  s->aulTile22C8[0] = 0, s->aulTile22C8[1] = 1u << 11;
  s->aulCtxReg[HWL6_REG_SC_MODE] = 0;
  Mark();
  vHwl6UpdateScanTilingBits(ctx.get(), s);
  Read();
  // The single-GPU setup is restored before the assertions because a failing ASSERT leaves the
  // test at once.
  device->ulGpuCount = 1, device->ulMgpuMode = 0;
  std::vector<ULONG> values;
  ULONG predicated = 0;
  for (const Packet& p : packets) predicated += p.op == PKT3_PRED_EXEC;
  for (const Write& w : writes)
    if (w.first == 659) values.push_back(w.second);
  ASSERT_EQ(values.size(), 2u) << "one write per GPU";
  EXPECT_EQ(predicated, 2u);
  EXPECT_EQ(values[0], 1u << 3 | 1u << 12);
  EXPECT_EQ(values[1], 1u << 3 | 1u << 12 | 1u << 18) << "GPU 1's tile word";
  // The context keeps one copy for both GPUs, so the comparison covers the bits they share, 3 and
  // 12, and leaves out bit 18.
  EXPECT_EQ(s->aulCtxReg[HWL6_REG_SC_MODE] & (1u << 3 | 1u << 12), 1u << 3 | 1u << 12);
}

TEST_F(Hwl6Raster, WithoutTheScissorTestTheScreenScissorEndsAt0x2000) {
  Rs(RS_SCISSORTESTENABLE, 0);
  // The seed is 0x80058005: stale coordinates 5 and 5 that must be replaced, plus bits 15 and 31
  // that must survive.
  s->aulCtxReg[HWL6_REG_SCREEN_SCISSOR] = 0x80008000u | 0x00050005u;
  vHwl6EmitScreenScissor(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_SCREEN_SCISSOR), 0x80008000u) << "bits 15 and 31 kept";
  EXPECT_EQ(Last().at(HWL6_REG_SCREEN_SCISSOR + 1), 0x2000u | 0x2000u << 16);
  Rs(RS_SCISSORTESTENABLE, 1);
  // Each corner packs x in the low half and y in the high half, so left 1 and top 2 give 1 | 2 <<
  // 16. The masks drop bits 15 and 31 from the comparison.
  ctx->Scissor = {1, 2, 300, 400};
  vHwl6EmitScreenScissor(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_SCREEN_SCISSOR) & 0x7FFF7FFF, 1u | 2u << 16);
  EXPECT_EQ(Last().at(HWL6_REG_SCREEN_SCISSOR + 1) & 0x7FFF7FFF, 300u | 400u << 16);
}

TEST_F(Hwl6Raster, TheGuardBandUsesTheStateLimits) {
  ctx->Viewport = {100, 0, 200, 100, 0.0f, 1.0f};
  // Both settings lie far above the two limits tried, so the expected factor depends on
  // afGuardBand alone.
  ctx->pDevice->pSettings->aulWord[SET_TclGuardbandClipAcceptX] = 100000;
  ctx->pDevice->pSettings->aulWord[SET_TclGuardbandClipAcceptY] = 100000;
  vHwl6EmitViewport(ctx.get(), s);
  for (FLOAT limit : {8192.0f, 16384.0f}) {
    s->afGuardBand[0] = s->afGuardBand[1] = limit;
    vHwl6EmitGuardBand(ctx.get(), s);
    Read();
    const FLOAT xs = 100.0f;  // half the width
    // The viewport runs from x 100 to 300, and the smaller room on either side decides. For limit
    // 8192 that is min(8291, 7891) = 7891, and the factor is (100 + 7891) / 100 = 79.91.
    const FLOAT extent = std::min(100.0f + limit - 1, limit - 1 - 300.0f);
    EXPECT_EQ(F(Last().at(HWL6_REG_GUARD_BAND + 2)), (xs + extent) / xs) << limit;
  }
}

TEST_F(Hwl6Raster, OnlyShadeModeOneIsFlat) {
  // Mode 1 comes first, so the later modes also prove that the flat bit is cleared again. Mode 5,
  // outside the Direct3D shade modes, counts as not flat.
  for (ULONG mode : {1u, 2u, 5u}) {
    Rs(RS_SHADEMODE, mode);
    vHwl6EmitFillCullShade(ctx.get(), s);
    EXPECT_EQ(s->aulCtxReg[HWL6_REG_INTERP_CONTROL] & 1, mode == 1 ? 1u : 0u) << mode;
  }
  EXPECT_EQ(s->ulGroupDirty & 0x30, 0x30u);
}

TEST_F(Hwl6Raster, TheOffsetFormatFollowsTheDepthCode) {
  struct Case {
    ULONG code, word;
  };
  // Codes 6 and 7 share one word, and so do 4 and 5; codes 1 and 2 each have their own.
  const Case cases[] = {{6, 0x1E9}, {7, 0x1E9}, {4, 0x1EC}, {5, 0x1EC}, {1, 0xF0}, {2, 0xE8}};
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  for (const Case& k : cases) {
    z.w()->ulRenderFormat = k.code;
    EXPECT_EQ(ulHwl6OffsetFormat(z.s()), k.word) << k.code;
  }
  // Having no depth surface is a valid input and gives 0.
  EXPECT_EQ(ulHwl6OffsetFormat(nullptr), 0u);
  z.w()->ulRenderFormat = 6;
  ctx->pDepth = z.s();
  // The second half takes the same answer through the emit path: with code 6 bound as the depth
  // target, the register must receive the 0x1E9 found above.
  Rs(RS_ZBIAS, 1);
  vHwl6EmitLegacyDepthBias(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_OFFSET_FORMAT), 0x1E9u);
}

TEST_F(Hwl6Raster, SplitFrameGenericScissorsAreClampedToTheTarget) {
  auto t = Target(0x100000, 20);
  t->s()->ulWidth = 640, t->s()->ulHeight = 480;
  // Bit 1 marks a multi-GPU target, as in the tiled test, but mode 2 below selects the split frame
  // where that test uses mode 3.
  t->s()->ulSurfFlags2 |= 2;
  ULONG* p = t->s()->aulMgpuSplit;
  // Split at x 320 of a partition recorded larger than the target.
  p[0] = 0, p[1] = 0, p[4] = 320, p[5] = 0, p[6] = 1000, p[7] = 900;
  ctx->apTarget[0] = t->s();
  device->ulMgpuMode = 2;
  device->ulGpuCount = 2;
  Rs(RS_COLORWRITEENABLE, 0xF);
  vHwl6EmitGenericScissor(ctx.get(), s);
  EXPECT_EQ(s->ulMultiGpu, 1u);
  EXPECT_EQ(s->aul144[0], 0u);
  // GPU 0 covers x 0 to 320 and GPU 1 x 320 to 640. The recorded end of 1000 by 900 is cut to the
  // target's 640 by 480.
  EXPECT_EQ(s->aul145[0], 320u | 480u << 16);
  EXPECT_EQ(s->aul144[1], 320u);
  EXPECT_EQ(s->aul145[1], 640u | 480u << 16);
  // Mode, GPU count and colour mask go back together, after which the scissor must open to 0x2000
  // by 0x2000 and ulMultiGpu must drop to 0.
  device->ulMgpuMode = 0;
  device->ulGpuCount = 1;
  Rs(RS_COLORWRITEENABLE, 0);
  vHwl6EmitGenericScissor(ctx.get(), s);
  EXPECT_EQ(s->ulMultiGpu, 0u);
  EXPECT_EQ(s->aul145[0], 0x2000u | 0x2000u << 16);
}

TEST_F(Hwl6Raster, UserClipPlanesGoToTheirRegistersOnlyWhileEnabled) {
  constexpr ULONG RS_CLIPPLANEENABLE = 152;
  // Each value names its own place, 10 times the plane plus the component, so plane 5's z is 52
  // and a swapped register would show.
  for (ULONG i = 0; i < D3D_CLIP_PLANES; ++i)
    for (ULONG k = 0; k < 4; ++k) ctx->afClipPlanes[i][k] = static_cast<FLOAT>(10 * i + k);
  Rs(RS_CLIPPLANEENABLE, 0);
  vHwl6EmitClipPlanes(ctx.get(), s);
  Read();
  EXPECT_TRUE(writes.empty());
  Rs(RS_CLIPPLANEENABLE, 0x21);
  vHwl6EmitClipPlanes(ctx.get(), s);
  Read();
  EXPECT_EQ(F(Last().at(904 + 4 * 5 + 2)), 52.0f) << "plane 5, z";
  // Mask 0x21 enables planes 0 and 5, yet 24 registers are written: four words for each of six
  // planes.
  EXPECT_EQ(Regs().size(), 24u);
  // Identity view and projection carry the planes unchanged.
  for (Matrix4* m : {&ctx->Transform.View, &ctx->Transform.Projection}) {
    *m = Matrix4{};
    // Elements 0, 5, 10 and 15 are the diagonal of the 4 by 4 matrix.
    for (ULONG k = 0; k < 4; ++k) m->e[5 * k] = 1.0f;
  }
  vHwl6EmitClipPlanesTransformed(ctx.get(), s);
  Read();
  EXPECT_EQ(F(Last().at(904 + 4 * 3 + 1)), 31.0f);
}

TEST_F(Hwl6Raster, LinesAndWireframeSetTheLineDepthBitUnderTheWorkAround) {
  constexpr ULONG RS_FILLMODE = 8;
  tail()->ulDbWorkArounds |= 1u << 3;
  // Bit 14 is seeded so that its clearing shows: the two-bit field at 13 must become 1, meaning
  // bit 13 on and bit 14 off.
  s->aulCtxReg[836] = 1u << 14;
  ctx->ulPrimitiveKind = 8;
  vHwl6UpdateLineModeBits(ctx.get(), s);
  EXPECT_EQ(s->aulCtxReg[836] >> 13 & 3, 1u);
  // Kind 4 takes its answer from the fill mode: solid (3) gives 0 and wireframe (2) gives 1,
  // whereas kind 8 gave 1 before any fill mode was set here.
  ctx->ulPrimitiveKind = 4;
  Rs(RS_FILLMODE, 3);
  vHwl6UpdateLineModeBits(ctx.get(), s);
  EXPECT_EQ(s->aulCtxReg[836] >> 13 & 3, 0u);
  Rs(RS_FILLMODE, 2);
  vHwl6UpdateLineModeBits(ctx.get(), s);
  EXPECT_EQ(s->aulCtxReg[836] >> 13 & 3, 1u) << "wireframe";
  tail()->ulDbWorkArounds &= ~(1u << 3);
}

TEST_F(Hwl6Raster, TessellationNeedsAVertexShaderObjectAndIsOffWithoutNPatches) {
  // Zeroed words stand for the declaration object, with one extra word to cover a size that is not
  // a multiple of four.
  std::vector<ULONG> declBytes(HWL6_DECL_OBJECT_BYTES / 4 + 1, 0);
  ctx->Vs.pCurrentDecl = reinterpret_cast<VsDeclObject*>(declBytes.data());
  s->pCurrentVs = nullptr;
  vHwl6EmitTessellationAndFetch(ctx.get(), s);
  Read();
  EXPECT_TRUE(writes.empty()) << "no vertex-shader object: nothing";
  std::vector<ULONG> vsBytes(64, 0);
  s->pCurrentVs = reinterpret_cast<VsObject*>(vsBytes.data());
  // The register copy starts at 1, so the 0 expected below must be written and cannot be a
  // leftover.
  s->aulCtxReg[HWL6_REG_TESS_ENABLE] = 1;
  ctx->ulFlags &= ~(1u << 13);
  vHwl6EmitTessellationAndFetch(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_TESS_ENABLE), 0u);
  EXPECT_FALSE(Wrote(HWL6_REG_TESS));
  EXPECT_TRUE(Wrote(680)) << "the fetch program's words follow";
  // Both objects live in local vectors, so the context and state must let go of them before the
  // test returns.
  s->pCurrentVs = nullptr;
  ctx->Vs.pCurrentDecl = nullptr;
}

// Screen-space positions on a target the video image scaled down are scaled by its factors, only
// while the device honours surface scaling.
TEST_F(Hwl6Raster, AScaledTargetScalesScreenSpacePositions) {
  Surf target(200, 100, DDSCAPS_3DDEVICE);
  target.s()->ulSurfFlags2 |= SURF_FLAG2_SCALED;
  target.s()->fScaleX = 0.5f, target.s()->fScaleY = 0.25f;
  ctx->apTarget[0] = target.s();
  Rs(RS_COLORWRITEENABLE, 0xF);
  ctx->ulVsHandle = 0;
  ctx->Vs.pCurrentDecl = nullptr;
  // With an empty viewport the expected scales are half the target's size, 200 / 2 = 100 and -100
  // / 2 = -50, with y flipped.
  ctx->Viewport = D3dViewport{};
  for (ULONG mark : {0u, 1u}) {
    device->Video.ulPlaybackMark = mark;
    Mark();
    vHwl6EmitViewport(ctx.get(), s);
    Read();
    const auto last = Last();
    // Scaling adds bits 0 and 2, which turns 0x300 into 0x305. The scale registers then hold the
    // surface's own factors, 0.5 and 0.25.
    EXPECT_EQ(last.at(518) & 0x73F, mark ? 0x305u : 0x300u) << mark;
    EXPECT_EQ(F(last.at(271)), mark ? 0.5f : 100.0f);
    EXPECT_EQ(F(last.at(273)), mark ? 0.25f : -50.0f);
    EXPECT_EQ(F(last.at(272)), 100.0f) << "the offsets stay";
  }
  device->Video.ulPlaybackMark = 0;
}

// The words that follow tessellation are the chosen variant's own: the instanced one only while the
// declaration is marked instanced and the draw asks for it (ahead of tessellation), else the
// tessellation one when it exists, else the plain one.
TEST_F(Hwl6Raster, TheFetchWordsComeFromTheChosenVariant) {
  std::vector<ULONG> declBytes(HWL6_DECL_OBJECT_BYTES / 4 + 1, 0);
  auto* decl = reinterpret_cast<VsDeclObject*>(declBytes.data());
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  ULONG code[3] = {};
  for (ULONG v = 0; v < FETCH6_VARIANTS; ++v) {
    Hwl6FetchProgram& p = hw->aVariant[v];
    // A non-null pvDriver is what marks a variant as built; the word it points at carries no
    // program. The other fields differ by v, so a register filled from the wrong variant is
    // caught.
    p.Alloc.pvDriver = &code[v];
    p.ulGpuAddr8 = 0x1000 * (v + 1);
    p.ulCfSize8 = 10 + v, p.ulTotal8 = 20 + v, p.ulAluEnd8 = 30 + v, p.ulDividedOrExtra = 40 + v;
    p.alDivider[0] = static_cast<LONG>(50 + v), p.alDivider[1] = -1;
  }
  ctx->Vs.pCurrentDecl = decl;
  std::vector<ULONG> vsBytes(64, 0);
  s->pCurrentVs = reinterpret_cast<VsObject*>(vsBytes.data());
  hw->aVariant[FETCH6_TESS].pBuiltFor = s->pCurrentVs;  // no rebuild for this shader
  struct Case {
    ULONG instancing, perDraw, tess;
    bool tessBuilt;
    ULONG want;
  };
  // The second row shows that a marked declaration is not enough when the per-draw flag is
  // missing. In the fourth, tessellation is on but its variant is not built, so the plain one is
  // used.
  const Case cases[] = {
      {1, 8, CTX_FLAG_TESSELLATION, true, FETCH6_INSTANCED},
      {1, 0, CTX_FLAG_TESSELLATION, true, FETCH6_TESS},  // marked, but the draw does not ask
      {0, 8, CTX_FLAG_TESSELLATION, true, FETCH6_TESS},
      {0, 0, CTX_FLAG_TESSELLATION, false, FETCH6_PLAIN},
      {0, 0, 0, true, FETCH6_PLAIN},
  };
  for (const Case& k : cases) {
    hw->ulInstancing = k.instancing;
    ctx->ulPerDrawFlags = k.perDraw;
    ctx->ulFlags = (ctx->ulFlags & ~CTX_FLAG_TESSELLATION) | k.tess;
    // Rewritten for each row, because a null left by the unbuilt case would carry over to the next
    // one.
    hw->aVariant[FETCH6_TESS].Alloc.pvDriver = k.tessBuilt ? &code[FETCH6_TESS] : nullptr;
    Mark();
    vHwl6EmitTessellationAndFetch(ctx.get(), s);
    Read();
    const auto last = Last();
    const ULONG v = k.want;
    EXPECT_EQ(last.at(549), 0x1000 * (v + 1)) << v;
    EXPECT_EQ(last.at(550), 10 + v);
    EXPECT_EQ(last.at(551), 20 + v);
    EXPECT_EQ(last.at(552), 30 + v);
    EXPECT_EQ(last.at(553), 40 + v);
    EXPECT_EQ(last.at(567), 0u);
    EXPECT_EQ(last.at(680), 50 + v);
    EXPECT_EQ(last.at(681), 0xFFFFFFFFu) << "an unused divider";
    EXPECT_EQ(s->aulCtxReg[553], 40 + v) << "kept for the re-emit";
  }
  ctx->ulFlags &= ~CTX_FLAG_TESSELLATION;
  ctx->ulPerDrawFlags = 0;
  s->pCurrentVs = nullptr;
  ctx->Vs.pCurrentDecl = nullptr;
}

}  // namespace
