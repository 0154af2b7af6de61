// Family-8 raster state: viewport and guard band, scissors with the empty-scissor work-around, clip
// control and planes, fill/cull/shade, depth bias and point size.
#include <cstring>
#include <functional>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/fetch_program.h"
#include "hwl8/settings.h"
#include "hwl8_draw_fixture.h"

// Calls the family-8 raster emitters directly and checks what they leave in two places: the
// packets in the command stream and the context's copy of the registers. A test sets render states
// through vSetRenderState, writes viewport, targets, shader handle or settings straight into the
// context, runs an emitter and compares words. Packets wait until Regs() collects them, so a
// skipped call leaves older packets in front. Some emitters change a register copy and raise a
// dirty group bit without sending that register.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
#define HWL8_TEST_DECLARE(name) void name(D3dContext* context, HwlContextState* state);
HWL8_TEST_DECLARE(vHwl8EmitViewport)
HWL8_TEST_DECLARE(vHwl8EmitGuardBand)
HWL8_TEST_DECLARE(vHwl8EmitScreenScissor)
HWL8_TEST_DECLARE(vHwl8EmitWindowScissor)
HWL8_TEST_DECLARE(vHwl8EmitClipPlaneEnable)
HWL8_TEST_DECLARE(vHwl8EmitClipDisable)
HWL8_TEST_DECLARE(vHwl8EmitClipPlanes)
HWL8_TEST_DECLARE(vHwl8EmitFillCullShade)
HWL8_TEST_DECLARE(vHwl8EmitDepthBias)
HWL8_TEST_DECLARE(vHwl8EmitSlopeScale)
HWL8_TEST_DECLARE(vHwl8EmitPointSize)
HWL8_TEST_DECLARE(vHwl8EmitLegacyDepthBias)
HWL8_TEST_DECLARE(vHwl8EmitTessellation)
#undef HWL8_TEST_DECLARE

namespace {
using namespace hwl8test;

constexpr ULONG RS_FILLMODE = 8, RS_SHADEMODE = 9, RS_CULLMODE = 22, RS_CLIPPLANEENABLE = 152, RS_POINTSIZE = 154,
                RS_POINTSIZE_MIN = 155, RS_POINTSIZE_MAX = 166, RS_COLORWRITEENABLE = 168,
                RS_SCISSORTESTENABLE = 174, RS_SLOPESCALEDEPTHBIAS = 175, RS_DEPTHBIAS = 195;

// Registers and float render states are held as 32-bit words, so floats are compared by bit
// pattern: 1.0f is 0x3F800000.
ULONG Bits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
FLOAT Float(ULONG u) {
  FLOAT f;
  std::memcpy(&f, &u, 4);
  return f;
}

class Hwl8RasterState : public Hwl8Draws {
 protected:
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx.get(), state, value); }
  void RsF(ULONG state, FLOAT value) { Rs(state, Bits(value)); }
  // Reads the context's copy, which can be ahead of the stream: the fill mode test sees 0x205
  // change here with no packet for it.
  ULONG Reg(ULONG r) { return state()->aulCtxReg[r]; }
  // Keeps context register writes and skips other packets. The first payload word is the register
  // offset and the rest fill consecutive registers, so {0x81, a, b} sets 0x81 and 0x82. The tests
  // count on getting just the packets since the previous call; a bare Regs() discards them.
  std::vector<std::vector<ULONG>> Regs() {
    std::vector<std::vector<ULONG>> out;
    for (const sim::Packet3& p : Packets())
      if (p.opcode == PKT3_SET_CONTEXT_REG) out.push_back(p.payload);
    return out;
  }
};

TEST_F(Hwl8RasterState, AnEmptyViewportWithNothingBoundIsOnePixel) {
  Rs(RS_COLORWRITEENABLE, 0);
  ctx->Viewport = {10, 20, 0, 0, 0.25f, 0.75f};
  vHwl8EmitViewport(ctx.get(), state());
  // The viewport counts as 1 by 1, so the half size is 0.5 and the centre is 10 + 0.5 and 20 +
  // 0.5. The y scale is negative because screen y runs downwards. Depth gets 0.75 - 0.25 = 0.5 as
  // scale and 0.25 as offset.
  EXPECT_EQ(Float(Reg(0x10F)), 0.5f);
  EXPECT_EQ(Float(Reg(0x110)), 10.5f);
  EXPECT_EQ(Float(Reg(0x111)), -0.5f);
  EXPECT_EQ(Float(Reg(0x112)), 20.5f);
  EXPECT_EQ(Float(Reg(0x113)), 0.5f);
  EXPECT_EQ(Float(Reg(0x114)), 0.25f);
  const auto regs = Regs();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0], (std::vector<ULONG>{0x206, 0x300})) << "no program: positions are in screen space";
  EXPECT_EQ(regs[1][0], 0x10Fu);
  EXPECT_EQ(regs[1].size(), 7u);
}

TEST_F(Hwl8RasterState, ViewportTakesTheTargetSizeAndTransformsForAProgram) {
  Surf target{640, 480, 0};
  ctx->apTarget[0] = target.s();
  Rs(RS_COLORWRITEENABLE, 0xF);
  ctx->Viewport = {0, 0, 0, 0, 0.0f, 1.0f};
  ctx->ulVsHandle = 7;
  vHwl8EmitViewport(ctx.get(), state());
  EXPECT_EQ(Float(Reg(0x10F)), 320.0f);
  EXPECT_EQ(Float(Reg(0x111)), -240.0f);
  EXPECT_EQ(Reg(0x206), 0x43Fu);
}

TEST_F(Hwl8RasterState, GuardBandRaisesPointExtentsTo128) {
  ctx->Viewport = {0, 0, 100, 100, 0.0f, 1.0f};
  ctx->ulLimitWord = 0;
  SetSetting(SET_TclGuardbandClipAcceptX, 1000);
  SetSetting(SET_TclGuardbandClipAcceptY, 1000);
  SetSetting(SET_TclGuardbandDiscardX, 0);
  SetSetting(SET_TclGuardbandDiscardY, 0);
  vHwl8EmitViewport(ctx.get(), state());
  Regs();
  struct Case {
    ULONG kind;
    FLOAT clip, discard;  // extents: the settings (1000 clip, 0 discard), discard 128 for points
  } cases[] = {{0, 1000.0f, 0.0f}, {11, 1000.0f, 128.0f}};
  for (const Case& c : cases) {
    ctx->ulPrimitiveKind = c.kind;
    vHwl8EmitGuardBand(ctx.get(), state());
    const auto regs = Regs();
    ASSERT_EQ(regs.size(), 1u);
    ASSERT_EQ(regs[0].size(), 5u);
    const FLOAT h = 50.0f;
    const FLOAT clip = std::min(c.clip, 32767.0f - 100.0f);
    // The words are ratios to the half size, with 1.0 at the viewport edge. A clip extent of 1000
    // gives 1050 / 50 = 21, a discard extent of 0 gives 1, and 128 for points gives 178 / 50 =
    // 3.56.
    EXPECT_EQ(Float(regs[0][1]), (h + clip) / h) << c.kind;
    EXPECT_EQ(Float(regs[0][2]), (h + c.discard) / h) << c.kind;
    EXPECT_EQ(Float(regs[0][3]), (h + clip) / h) << c.kind;
    EXPECT_EQ(Float(regs[0][4]), (h + c.discard) / h) << c.kind;
  }
  // The context's limit caps the clip extents; points still reach 128.
  ctx->ulLimitWord = 64;
  ctx->ulPrimitiveKind = 11;
  vHwl8EmitGuardBand(ctx.get(), state());
  // The limit of 64 alone would give 114 / 50 = 2.28, so the rise to 128 for points has to come
  // after the cap.
  EXPECT_EQ(Float(Regs()[0][1]), (50.0f + 128.0f) / 50.0f);
}

TEST_F(Hwl8RasterState, ScissorsWithTheEmptyScissorWorkAround) {
  // The words hold x in the low half and y in the high half. With the work-around on, a right edge
  // of 0 moves left to 1 and a bottom edge of 0 moves top to 1, so the scissor stays empty with
  // its start beyond its end. With it off, zeros go out unchanged.
  struct Case {
    ULONG workaround;
    RECTL rect;
    ULONG topLeft, bottomRight;
  } cases[] = {
      {0, {5, 6, 100, 200}, 5 | 6u << 16, 100 | 200u << 16},
      {1, {0, 0, 0, 200}, 1, 200u << 16},
      {1, {0, 0, 50, 0}, 1u << 16, 50},
      {0, {0, 0, 0, 0}, 0, 0},
  };
  Rs(RS_SCISSORTESTENABLE, 1);
  for (const Case& c : cases) {
    tail()->ulPAworkarounds = c.workaround;
    ctx->Scissor = c.rect;
    vHwl8EmitScreenScissor(ctx.get(), state());
    EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0xC, c.topLeft}, {0xD, c.bottomRight}}));
  }
  Rs(RS_SCISSORTESTENABLE, 0);
  vHwl8EmitScreenScissor(ctx.get(), state());
  EXPECT_EQ(Reg(0xD), 0x3FFFu | 0x3FFFu << 16);
  // The window scissor is the viewport's rectangle.
  tail()->ulPAworkarounds = 0;
  // The lower right corner is origin plus size: 8 + 16 = 24 and 4 + 32 = 36.
  ctx->Viewport = {8, 4, 16, 32, 0.0f, 1.0f};
  Regs();
  vHwl8EmitWindowScissor(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x81, 8 | 4u << 16, 24 | 36u << 16}}));
}

TEST_F(Hwl8RasterState, ClipControlAndPlanes) {
  for (ULONG i = 0; i < D3D_CLIP_PLANES; ++i)
    for (ULONG k = 0; k < 4; ++k) ctx->afClipPlanes[i][k] = static_cast<FLOAT>(10 * i + k);
  state()->aulCtxReg[0x16F] = 0x1234;
  Rs(RS_CLIPPLANEENABLE, 0);
  vHwl8EmitClipPlanes(ctx.get(), state());
  EXPECT_TRUE(Regs().empty()) << "enable 0 leaves the planes";
  EXPECT_EQ(Reg(0x16F), 0x1234u);
  // Bits 0, 2 and 6. All six planes are written, not just the enabled ones, and the enable field
  // checked below has six bits, so 0x45 becomes 0x05.
  Rs(RS_CLIPPLANEENABLE, 0x45);
  ctx->ulVsHandle = 3;  // a shader: planes as given
  vHwl8EmitClipPlanes(ctx.get(), state());
  const auto planes = Regs();
  ASSERT_EQ(planes.size(), 6u);
  EXPECT_EQ(planes[5], (std::vector<ULONG>{0x16F + 20, Bits(50), Bits(51), Bits(52), Bits(53)}));
  vHwl8EmitClipPlaneEnable(ctx.get(), state());
  EXPECT_EQ(Reg(0x204) & 0x3F, 0x05u);
  vHwl8EmitClipDisable(ctx.get(), state());
  EXPECT_FALSE(Reg(0x204) & (1u << 16));
  // Without a shader bit 16 goes on, and the plane enables from the earlier call must survive
  // beside it: 0x10000 | 0x05.
  ctx->ulVsHandle = 0;
  vHwl8EmitClipDisable(ctx.get(), state());
  const auto last = Regs().back();
  EXPECT_EQ(last[0], 0x204u);
  EXPECT_EQ(last[1] & 0x1003F, 0x10005u);
}

TEST_F(Hwl8RasterState, FillCullAndShade) {
  // In setup, bits 0 and 1 select the culled winding, bit 3 is the polygon mode, and the two
  // primitive types start at bits 5 and 8: 0 points, 1 lines, 2 solid. Solid fill leaves the
  // polygon mode at 0. Of the shade values here, 1 alone sets interp.
  struct Case {
    ULONG fill, cull, shade, setup, interp;
  } cases[] = {
      {2, 1, 2, 1u << 3 | 1u << 5 | 1u << 8, 0},       // wire frame: polygon mode 1, both types lines
      {3, 2, 1, 2u << 5 | 2u << 8 | 1, 1},             // solid, cull clockwise, flat
      {1, 3, 7, 1u << 3 | 0u << 5 | 0u << 8 | 2, 0},   // points, cull counter-clockwise
      {9, 0, 1, 2u << 5 | 2u << 8, 1},                 // past the range: solid
  };
  for (const Case& c : cases) {
    Rs(RS_FILLMODE, c.fill), Rs(RS_CULLMODE, c.cull), Rs(RS_SHADEMODE, c.shade);
    state()->ulGroupDirty = 0;
    vHwl8EmitFillCullShade(ctx.get(), state());
    EXPECT_EQ(Reg(0x205) & 0x7FB, c.setup) << c.fill;
    // The one packet is for 0x1B5. The setup word changes in the register copy without being sent,
    // and dirty bit 8 is raised.
    const auto regs = Regs();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0][0], 0x1B5u);
    EXPECT_EQ(regs[0][1] & 1, c.interp) << c.fill;
    EXPECT_EQ(state()->ulGroupDirty, 1u << 8);
  }
}

TEST_F(Hwl8RasterState, DepthBiasAndSlopeScale) {
  RsF(RS_DEPTHBIAS, 0.0f);
  RsF(RS_SLOPESCALEDEPTHBIAS, 0.5f);
  vHwl8EmitDepthBias(ctx.get(), state());
  vHwl8EmitSlopeScale(ctx.get(), state());
  const auto regs = Regs();
  ASSERT_EQ(regs.size(), 6u);
  EXPECT_EQ(regs[0][0], 0x205u);
  EXPECT_EQ(regs[0][1] & 0x1800, 3u << 11) << "both offsets on: the slope is not 0";
  EXPECT_EQ(regs[1], (std::vector<ULONG>{0x2E3, 0}));
  EXPECT_EQ(regs[2], (std::vector<ULONG>{0x2E1, 0}));
  // The slope goes out times 16, so 0.5 becomes 8.0 in both registers.
  EXPECT_EQ(regs[4], (std::vector<ULONG>{0x2E2, Bits(8.0f)}));
  EXPECT_EQ(regs[5], (std::vector<ULONG>{0x2E0, Bits(8.0f)}));
  RsF(RS_SLOPESCALEDEPTHBIAS, 0.0f);
  vHwl8EmitDepthBias(ctx.get(), state());
  EXPECT_EQ(Regs()[0][1] & 0x1800, 0u);
}

TEST_F(Hwl8RasterState, LegacyDepthBiasScalesWithTheDepthRange) {
  constexpr ULONG RS_ZBIAS = 47;
  // The ratio is second / first. Above 150000 the bias words grow with it: 600000 / 2 = 300000
  // turns 2 into 4 and 16 into 32. A first value of 0 counts as ratio 0 instead of dividing.
  // Without z-bias the offsets and enables are 0 although both bias states are set, and the format
  // word still follows the depth target.
  struct Case {
    const char* what;
    ULONG zbias;
    FLOAT first, second;
    ULONG depthKind;  // 0: no depth target
    FLOAT offset, scale;
    ULONG enable, format;
  } cases[] = {
      {"ratio at most 150000: unscaled", 1, 1.0f, 150000.0f, 2, 2.0f, 16.0f, 3, 0xE8},
      {"ratio 300000: doubled", 1, 2.0f, 600000.0f, 1, 4.0f, 32.0f, 3, 0xF0},
      {"first range value 0: ratio 0", 1, 0.0f, 1e9f, 0, 2.0f, 16.0f, 3, 0},
      {"no z-bias: all off", 0, 1.0f, 1e9f, 2, 0.0f, 0.0f, 0, 0xE8},
  };
  for (const Case& c : cases) {
    Surf depth{64, 64, 0};
    depth.w()->ulDepthInfo = c.depthKind;
    ctx->pDepth = c.depthKind ? depth.s() : nullptr;
    Rs(RS_ZBIAS, c.zbias);  // the front end derives both bias words from it; the test sets its own
    RsF(RS_DEPTHBIAS, 2.0f);
    RsF(RS_SLOPESCALEDEPTHBIAS, 0.5f);
    ctx->afDepthRange[0] = c.first, ctx->afDepthRange[1] = c.second;
    state()->ulGroupDirty = 0;
    vHwl8EmitLegacyDepthBias(ctx.get(), state());
    EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x2E3, Bits(c.offset)},
                                                       {0x2E1, Bits(c.offset)},
                                                       {0x2E2, Bits(c.scale)},
                                                       {0x2E0, Bits(c.scale)},
                                                       {0x2DE, c.format}}))
        << c.what;
    EXPECT_EQ(Reg(0x205) >> 11 & 3, c.enable) << c.what;
    EXPECT_EQ(state()->ulGroupDirty, 1u << 8) << c.what;
  }
  // The last depth surface ended with its loop pass, so the context must not keep its address.
  ctx->pDepth = nullptr;
}

TEST_F(Hwl8RasterState, NPatchTessellationWordsByKindAndForm) {
  constexpr ULONG RS_MINTESS = 178, RS_MAXTESS = 179, RS_ADAPTIVE = 184;
  // Zeroed raw storage serves as the declaration. The 64-bit elements align it, and the extra one
  // covers a size that 8 does not divide.
  std::vector<ULONGLONG> declBytes(HWL8_DECL_OBJECT_BYTES / 8 + 1);
  auto* decl = reinterpret_cast<VsDeclObject*>(declBytes.data());
  decl->aElements[decl->ulElementCount++] = {0, 0, 2, 0, 0, 0};  // a float3 position
  Vs vs;
  ctx->Vs.pCurrentDecl = decl;
  state()->pCurrentVs = vs.o();
  // The maximum is held between 1 and 15: 20 gives 15 and 0.5 gives 1. Without adaptive mode the
  // minimum passes unchanged, even 2 over a maximum of 1. In adaptive mode it is raised to 1 and
  // cut to the maximum, so 0.5 gives 1 and 9 gives 4. A strip takes three indices first and then
  // one at a time, a list three each time.
  struct Case {
    const char* what;
    ULONG flags, adaptive, kind, indexBytes;
    FLOAT minIn, minOut, maxIn, maxOut;
    ULONG control, group, firstDec, dec, v0, v1, f0, f1;
  } cases[] = {
      {"list, 16-bit indices", 1u << 13, 0, 0, 2, 0.5f, 0.5f, 20.0f, 15.0f,
       1, 2, 3, 3, 7 | 3 << 8 | 3 << 16, 0, 0x30201000, 0},
      {"strip, 32-bit indices", 1u << 13, 0, 3, 4, 2.0f, 2.0f, 0.5f, 1.0f,
       1, 2, 3, 1, 7 | 6 << 8 | 2 << 16, 0, 0x61412101, 0},
      {"adaptive, wide vectors", 3u << 13, 1, 1, 4, 0.5f, 1.0f, 6.0f, 6.0f,
       2, 0x800E, 4, 4, 1 | 8 << 8, 15 | 8 << 8 | 8 << 16, 0x66462607, 0x61462606},
      {"adaptive, minimum above the maximum", 1u << 13, 1, 2, 2, 9.0f, 4.0f, 4.0f, 4.0f,
       2, 0xD, 3, 3, 1 | 6 << 8, 7 | 6 << 8 | 6 << 16, 0x66462607, 0x61462606},
  };
  for (const Case& c : cases) {
    ctx->ulFlags = c.flags;
    ctx->ulPrimitiveKind = c.kind;
    ctx->Index.ulStride = c.indexBytes;
    Rs(RS_ADAPTIVE, c.adaptive);
    RsF(RS_MINTESS, c.minIn), RsF(RS_MAXTESS, c.maxIn);
    state()->aulCtxReg[0x285] = 0;
    state()->ulGroupDirty = 0;
    vHwl8EmitTessellation(ctx.get(), state());
    // The enable at 0x284 comes last, once the other tessellation registers are written.
    const std::vector<std::vector<ULONG>> want = {
        {0x285, c.control}, {0x286, Bits(c.maxOut)}, {0x287, Bits(c.minOut)}, {0x288, 0}, {0x289, c.group},
        {0x28A, c.firstDec}, {0x28B, c.dec},         {0x28C, c.v0},           {0x28D, c.v1}, {0x28E, c.f0},
        {0x28F, c.f1},       {0x284, 1}};
    EXPECT_EQ(Regs(), want) << c.what;
    EXPECT_NE(pHwl8Decl(decl)->Tess.Mem.Alloc.pvDriver, nullptr) << c.what;
    EXPECT_EQ(state()->ulGroupDirty, 1u << 11) << c.what;
  }
  ctx->ulFlags = 0;
  vHwl8EmitTessellation(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x284, 0}})) << "off: the enable alone";
  ctx->ulFlags = 1u << 13;
  state()->pCurrentVs = nullptr;
  vHwl8EmitTessellation(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x284, 0}})) << "no vertex program: untessellated";
  ctx->Vs.pCurrentDecl = nullptr;
  vHwl8EmitTessellation(ctx.get(), state());
  EXPECT_TRUE(Regs().empty()) << "no declaration: nothing written";
  // The context no longer points at the declaration, so its program is freed through decl; the
  // vector behind it would not release that block.
  vHwFreeMemBlock(&pHwl8Decl(decl)->Tess.Mem, device.get(), 0);
  ctx->ulFlags = 0;
}

TEST_F(Hwl8RasterState, TheTessellationProgramIsRebuiltOnlyForAnotherProgramOrPatchForm) {
  constexpr ULONG RS_ADAPTIVE = 184;
  std::vector<ULONGLONG> declBytes(HWL8_DECL_OBJECT_BYTES / 8 + 1);
  auto* decl = reinterpret_cast<VsDeclObject*>(declBytes.data());
  decl->aElements[decl->ulElementCount++] = {0, 0, 2, 0, 0, 0};
  Vs first, second;
  ctx->Vs.pCurrentDecl = decl;
  ctx->ulFlags = CTX_FLAG_TESSELLATION;
  state()->pCurrentVs = first.o();
  Hwl8FetchProgram& tess = pHwl8Decl(decl)->Tess;
  // A mark in the code survives only while the program is kept.
  auto emitKept = [&] {
    // The program must exist before the mark is written, hence the plain emit and the assert
    // below. A rebuild may move the code, so pvDriver is read again after the call.
    static_cast<ULONG*>(tess.Mem.Alloc.pvDriver)[1] = 0xA5A5A5A5;
    vHwl8EmitTessellation(ctx.get(), state());
    return static_cast<const ULONG*>(tess.Mem.Alloc.pvDriver)[1] == 0xA5A5A5A5;
  };
  vHwl8EmitTessellation(ctx.get(), state());
  ASSERT_TRUE(bHwl8FetchProgramBuilt(tess));
  // The steps build on one another and undo nothing: the quad step still runs with the second
  // program, and the last step repeats the full combination.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool kept;
  } steps[] = {
      {"nothing changed", [] {}, true},
      {"another vertex program", [&] { state()->pCurrentVs = second.o(); }, false},
      {"quad patches", [&] { ctx->ulFlags |= CTX_FLAG_QUAD_PATCH; }, false},
      {"adaptive tessellation", [&] { Rs(RS_ADAPTIVE, 1); }, false},
      {"the patch-coordinate copy", [&] { ctx->ulFlags |= 0x8000; }, false},
      {"the same again", [] {}, true},
  };
  for (const Step& st : steps) {
    st.change();
    EXPECT_EQ(emitKept(), st.kept) << st.what;
    EXPECT_EQ(Regs().back(), (std::vector<ULONG>{0x284, 1})) << st.what;
  }
  Rs(RS_ADAPTIVE, 0);
  ctx->ulFlags = 0;
  vHwFreeMemBlock(&tess.Mem, device.get(), 0);
}

TEST_F(Hwl8RasterState, PointSizeIsLimitedTo256InTwelveFour) {
  // Sizes are halved and kept with four fraction bits, so 2.0 gives 1.0 * 16 = 16. A size of 400
  // ends at 256, which gives 128 * 16 = 0x800, and 10 with a maximum of 3 gives 1.5 * 16 = 24.
  struct Case {
    FLOAT size, min, max;
    ULONG half, halfMin, halfMax;
  } cases[] = {
      {400.0f, 1.0f, 300.0f, 0x800, 8, 0x800},
      {2.0f, 1.0f, 64.0f, 16, 8, 0x200},
      {0.5f, 1.0f, 64.0f, 8, 8, 0x200},      // below the minimum
      {10.0f, 0.0f, 3.0f, 24, 0, 24},
  };
  for (const Case& c : cases) {
    RsF(RS_POINTSIZE, c.size), RsF(RS_POINTSIZE_MIN, c.min), RsF(RS_POINTSIZE_MAX, c.max);
    vHwl8EmitPointSize(ctx.get(), state());
    const auto regs = Regs();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0], (std::vector<ULONG>{0x280, c.half | c.half << 16, c.halfMin | c.halfMax << 16})) << c.size;
    EXPECT_EQ(regs[1][0], 0x1B5u);
  }
}

}  // namespace

// Declared outside the unnamed namespace, because inside it they would name separate internal
// functions and the calls would not link.
void vHwl8EmitGenericScissor(D3dContext* context, HwlContextState* state);
void vHwl8EmitViewportScissor(D3dContext* context, HwlContextState* state);

namespace {
using namespace hwl8test;

TEST_F(Hwl8RasterState, GenericAndViewportScissorsFollowTheTargets) {
  Surf target{640, 480, 0}, depth{320, 200, 0};
  ctx->apTarget[0] = target.s();
  Rs(168, 0xF);
  vHwl8EmitGenericScissor(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x90, 0x80000000u}, {0x91, 640 | 480u << 16}})) << "bit 31 kept";
  // With colour writes off the bound target stops counting, and the scissor opens to 0x3FFF on
  // both axes.
  Rs(168, 0);
  vHwl8EmitGenericScissor(ctx.get(), state());
  EXPECT_EQ(Regs()[1][1], 0x3FFFu | 0x3FFFu << 16);

  // Colour writes are still off, so the depth surface alone gives the size, and it counts only
  // while state 7 is on.
  ctx->pDepth = depth.s();
  Rs(7, 1);  // depth on
  tail()->ulPAworkarounds = 1;
  vHwl8EmitViewportScissor(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x94, 0x80000000u, 320 | 200u << 16}}));
  Rs(7, 0);
  vHwl8EmitViewportScissor(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x94, 0x80000000u, 0x3FFF | 0x3FFFu << 16}}));
  ctx->pDepth = nullptr;
}

}  // namespace
