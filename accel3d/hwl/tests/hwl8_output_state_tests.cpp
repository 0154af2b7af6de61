// Family-8 depth, stencil, alpha, blend, colour-output and sample-mask state: the translation tables
// with their defaults, the register images the emitters leave and the packets they write.
#include <utility>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/output_state.h"
#include "hwl8/program.h"
#include "hwl8_draw_fixture.h"

// Checks output-merger state at three levels: the value translations, the register images in
// aulCtxReg, and the packets written. A test sets Direct3D render states through Rs, calls one
// emitter, then reads images with Reg and drains packets with Regs, so what one Regs call returns
// is gone for the next. Some emitters send no packet for a register but change its image or a
// surface's words and set a bit in ulGroupDirty, which the tests check instead. Tests that change
// the chip revision must call vHwl8SetChipRegNumbers afterwards, and again on restoring it. The
// last fixture replays the state with vHwl8EmitAllCtxGroups and compares both streams.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
// These declarations are written by hand and must be kept in step with the definitions. C++ links
// functions by their parameter types, so a changed parameter list shows up when linking, not when
// compiling.
void vHwl8EmitStencil(D3dContext* context, HwlContextState* state);
void vHwl8EmitAlphaTest(D3dContext* context, HwlContextState* state);
void vHwl8SetBlendEnable(D3dContext* context, HwlContextState* state);
void vHwl8EmitBlend(D3dContext* context, HwlContextState* state);
void vHwl8EmitTargetMask(D3dContext* context, HwlContextState* state);
void vHwl8EmitSampleMask(D3dContext* context, HwlContextState* state);
void vHwl8EmitSrgbWrite(D3dContext* context, HwlContextState* state);
void vHwl8UpdateHiStencil(D3dContext* context, HwlContextState* state);
void vHwl8EmitMultisampleAlt(D3dContext* context, HwlContextState* state);
void vHwl8UpdateTargetClearBits(D3dContext* context, HwlContextState* state);
void vHwl8SetChipRegNumbers(DeviceRecord* device);

namespace {
using namespace hwl8test;

// The values are Direct3D 9 render state numbers. The write mask of target 0 is 168, while targets
// 1 to 3 follow each other from 190, which is why a loop over targets has to treat target 0 apart.
constexpr ULONG RS_ZFUNC = 23, RS_SRCBLEND = 19, RS_DESTBLEND = 20, RS_ALPHAREF = 24, RS_ALPHAFUNC = 25,
                RS_ALPHATESTENABLE = 15, RS_ALPHABLENDENABLE = 27, RS_STENCILENABLE = 52, RS_STENCILFAIL = 53,
                RS_STENCILZFAIL = 54, RS_STENCILPASS = 55, RS_STENCILFUNC = 56, RS_STENCILREF = 57,
                RS_STENCILMASK = 58, RS_STENCILWRITEMASK = 59, RS_MULTISAMPLEMASK = 162, RS_COLORWRITEENABLE = 168,
                RS_BLENDOP = 171, RS_CCW_STENCILFUNC = 189, RS_COLORWRITEENABLE1 = 190, RS_SRGBWRITEENABLE = 194,
                RS_SRCBLENDALPHA = 207, RS_DESTBLENDALPHA = 208, RS_BLENDOPALPHA = 209;

// Compare functions and stencil operations map to the Direct3D value minus one, so LESS, 2,
// becomes 1 and DECR, 8, becomes 7. The second argument of ulHwl8CompareCode is the answer for
// values past the end, 3 for depth and 7 for stencil. Zero is not past the end and gives 0 even
// when the default is 3. The factor 0xFFFFFFFF guards the bounds check against wrapping.
TEST(Hwl8OutputTables, TranslateWithTheirDefaultsPastTheEnd) {
  struct Case {
    const char* what;
    ULONG got, expected;
  } cases[] = {
      {"ZFUNC 0", ulHwl8CompareCode(0, 3), 0},
      {"ZFUNC 9", ulHwl8CompareCode(9, 3), 3},
      {"ZFUNC LESS", ulHwl8CompareCode(2, 3), 1},
      {"STENCILFUNC 9", ulHwl8CompareCode(9, 7), 7},
      {"STENCILFUNC ALWAYS", ulHwl8CompareCode(8, 7), 7},
      {"STENCILFAIL 9 keeps", ulHwl8StencilOpCode(9), 0},
      {"STENCILOP DECR", ulHwl8StencilOpCode(8), 7},
      {"BLENDOP REVSUBTRACT", ulHwl8BlendFunction(3), 4},
      {"BLENDOP MAX", ulHwl8BlendFunction(5), 3},
      {"BLENDOP 6", ulHwl8BlendFunction(6), 0},
      {"colour factor INVBLENDFACTOR", ulHwl8ColorFactor(15), 14},
      {"colour factor 18", ulHwl8ColorFactor(18), 0},
      {"alpha factor SRCCOLOR", ulHwl8AlphaFactor(3), 0},
      {"alpha factor DESTALPHA", ulHwl8AlphaFactor(7), 6},
      {"alpha factor 0xFFFFFFFF", ulHwl8AlphaFactor(0xFFFFFFFF), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Hwl8OutputTables, AlphaReferenceIsExactOverEveryByte) {
  EXPECT_EQ(ulHwl8AlphaRefBits(128, 0), 0x3F008081u);
  EXPECT_EQ(ulHwl8AlphaRefBits(128, 1), 0x3F008000u);
  EXPECT_EQ(ulHwl8AlphaRefBits(0, 0), 0u);
  EXPECT_EQ(ulHwl8AlphaRefBits(255, 0), 0x3F800000u);
  EXPECT_EQ(ulHwl8AlphaRefBits(200, 2), 0u) << "integer targets";
  // The bits are compared through memcpy, which reads the float without breaking aliasing rules.
  // Equality is exact on purpose: the expected value is divided in double and rounded once, so a
  // shortcut such as multiplying by a rounded 1/255 could miss by one bit for some bytes.
  for (ULONG r = 0; r < 256; ++r) {
    const ULONG bits = ulHwl8AlphaRefBits(r, 0);
    FLOAT f;
    std::memcpy(&f, &bits, 4);
    EXPECT_EQ(f, static_cast<FLOAT>(r / 255.0)) << r;
    // Half precision keeps 10 mantissa bits, truncated.
    const ULONG half = ulHwl8AlphaRefBits(r, 1);
    // A float has 23 mantissa bits, so keeping 10 clears the low 13, mask 0x1FFF. For 128 that
    // turns 0x3F008081 into 0x3F008000.
    EXPECT_EQ(half, r ? bits & ~0x1FFFu : 0u) << r;
  }
}

class Hwl8OutputState : public Hwl8Draws {
 protected:
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx.get(), state, value); }
  // Reads the image that the emitter leaves in the context state, which can change without a
  // packet being written.
  ULONG Reg(ULONG r) { return state()->aulCtxReg[r]; }
  // The (register, values) of the SET_CONTEXT_REG packets written since the last call.
  std::vector<std::vector<ULONG>> Regs() {
    std::vector<std::vector<ULONG>> out;
    for (const sim::Packet3& p : Packets())
      if (p.opcode == PKT3_SET_CONTEXT_REG) out.push_back(p.payload);
    return out;
  }
  Surf target{64, 64, 0};
};

// Function 9 falls back to 7 and fail operation 9 to 0, keep. Pass 3 becomes 2, depth fail 8
// becomes 7 and the back-face function 4 becomes 3, each in its own field above the preserved
// depth bits 0x76.
TEST_F(Hwl8OutputState, StencilFillsTheDepthControlAndBothReferenceWords) {
  state()->aulCtxReg[0x200] = 0x76;  // depth fields kept
  state()->aulCtxReg[0x10C] = 0xAB000000;
  Rs(RS_STENCILENABLE, 1);
  Rs(RS_STENCILFUNC, 9);
  Rs(RS_STENCILFAIL, 9);
  Rs(RS_STENCILPASS, 3);
  Rs(RS_STENCILZFAIL, 8);
  Rs(RS_CCW_STENCILFUNC, 4);
  Rs(RS_STENCILREF, 0x1F5);
  Rs(RS_STENCILMASK, 0x0F);
  Rs(RS_STENCILWRITEMASK, 0xF0);
  // Read just before the emitter runs, because aulStencilRefKept must hold the word as it was
  // before the new reference was merged in.
  const ULONG before = Reg(0x10C);
  vHwl8EmitStencil(ctx.get(), state());
  EXPECT_EQ(Reg(0x200), 0x76u | 1 | 7u << 8 | 0u << 11 | 2u << 14 | 7u << 17 | 3u << 20);
  // From the top byte down: AB is preserved, F0 is the write mask, 0F the compare mask and F5 the
  // reference, cut to eight bits from 0x1F5. The second word takes the same three values under its
  // own top byte, which was 0.
  EXPECT_EQ(Reg(0x10C), 0xABF00FF5u);
  EXPECT_EQ(Reg(0x10D), 0x00F00FF5u);
  EXPECT_EQ(state()->aulStencilRefKept[0], before);
  // The depth control image changed but gets no packet here. Bit 13 marks its group instead, and
  // the single packet covers the two reference words.
  EXPECT_TRUE(state()->ulGroupDirty & (1u << 13));
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x10C, 0xABF00FF5u, 0x00F00FF5u}}));
}

TEST_F(Hwl8OutputState, HierarchicalStencilFillsOnlyEmptyCompareWords) {
  // Builds a compare word: bit 24 marks it as in use, with the mask from bit 12, the value from
  // bit 4 and the function at the bottom. Mask 0x3F, value 4 and function 1 give 0x0103F041.
  auto packed = [](ULONG mask, ULONG value, ULONG function) { return 1u << 24 | mask << 12 | value << 4 | function; };
  constexpr ULONG kOld = packed(0xFF, 9, 2);
  // Mode 1 fills the second word from the stencil operations; mode 2 puts the compare function and
  // reference into the first empty word. A word that is already set is never replaced. Dirty bit 5
  // is expected whenever stencil is on and the surface has metadata, even if no word changed.
  struct Case {
    const char* what;
    ULONG mode, flags, enable, func, pass, zfail, first, second;  // compare words before
    ULONG wantFirst, wantSecond, dirty;
  } cases[] = {
      {"mode 1, INCR: the cleared value, function 1", 1, HWL8_SURF_METADATA, 1, 8, 7, 1, 0, 0, 0, packed(0x3F, 4, 1), 0x20},
      {"mode 1, REPLACE of a new reference", 1, HWL8_SURF_METADATA, 1, 8, 1, 3, 0, 0, 0, packed(0x3F, 6, 2), 0x20},
      {"mode 1, second word already set", 1, HWL8_SURF_METADATA, 1, 8, 8, 1, 0, kOld, 0, kOld, 0x20},
      {"mode 1, KEEP: nothing", 1, HWL8_SURF_METADATA, 1, 8, 1, 1, 0, 0, 0, 0, 0x20},
      {"mode 2, LESS into the first", 2, HWL8_SURF_METADATA, 1, 2, 1, 1, 0, 0, packed(0x3F, 6, 1), 0, 0x20},
      {"mode 2, first taken: the second", 2, HWL8_SURF_METADATA, 1, 2, 1, 1, kOld, 0, kOld, packed(0x3F, 6, 1), 0x20},
      {"mode 2, function 9: compare code 3", 2, HWL8_SURF_METADATA, 1, 9, 1, 1, 0, 0, packed(0x3F, 6, 3), 0, 0x20},
      {"mode 2, ALWAYS: nothing", 2, HWL8_SURF_METADATA, 1, 8, 1, 1, 0, 0, 0, 0, 0x20},
      {"mode 0", 0, HWL8_SURF_METADATA, 1, 2, 7, 7, 0, 0, 0, 0, 0x20},
      {"no metadata: not touched", 2, 0, 1, 2, 1, 1, 0, 0, 0, 0, 0},
      {"stencil off: not touched", 2, HWL8_SURF_METADATA, 0, 2, 1, 1, 0, 0, 0, 0, 0},
  };
  Surf depth{64, 64, 0};
  for (const Case& c : cases) {
    depth.s()->ulSurfFlags = c.flags;
    depth.w()->ulHiStencilCompare = c.first;
    depth.hw.ulHiStencilCompare2 = c.second;
    // The stencil value of the last clear is 4 while the reference is 6, so a compare word shows
    // which of the two it was built from.
    depth.w()->aulLastClear[0] = 4;
    ctx->pDepth = depth.s();
    tail()->ulHiSEnabled = c.mode;
    Rs(RS_STENCILENABLE, c.enable), Rs(RS_STENCILFUNC, c.func), Rs(RS_STENCILPASS, c.pass);
    Rs(RS_STENCILZFAIL, c.zfail), Rs(RS_STENCILREF, 6), Rs(RS_STENCILMASK, 0x3F);
    state()->ulGroupDirty = 0;
    vHwl8UpdateHiStencil(ctx.get(), state());
    EXPECT_EQ(depth.w()->ulHiStencilCompare, c.wantFirst) << c.what;
    EXPECT_EQ(depth.hw.ulHiStencilCompare2, c.wantSecond) << c.what;
    EXPECT_EQ(state()->ulGroupDirty, c.dirty) << c.what;
  }
  // Now the reference equals the cleared value 4. Both compare words are still 0 from the last
  // case, so a word filled by mistake would be seen.
  Rs(RS_STENCILREF, 4), Rs(RS_STENCILPASS, 3), Rs(RS_STENCILENABLE, 1), tail()->ulHiSEnabled = 1;
  depth.s()->ulSurfFlags = HWL8_SURF_METADATA;
  vHwl8UpdateHiStencil(ctx.get(), state());
  EXPECT_EQ(depth.hw.ulHiStencilCompare2, 0u) << "REPLACE of the cleared value needs no compare";
  ctx->pDepth = nullptr;
  EXPECT_TRUE(Regs().empty()) << "the depth target is rewritten by the dirty groups";
}

// Function 12 is out of range and becomes 7, always pass; bit 3 of register 0x104 is the enable.
// Once alpha-to-mask is requested while multisampling, the enable bit drops out, but the function
// and the reference are still written.
TEST_F(Hwl8OutputState, AlphaTestWritesControlAndReferenceUnlessCoverageTakesOver) {
  ctx->apTarget[0] = target.s();
  Rs(RS_ALPHATESTENABLE, 1);
  Rs(RS_ALPHAFUNC, 12);
  Rs(RS_ALPHAREF, 128);
  vHwl8EmitAlphaTest(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x104, 8 | 7u}, {0x10E, 0x3F008081u}}));
  target.s()->ulFormatCode = 113;  // half float
  ctx->ulAlphaToMaskRequest = 1;
  ctx->ulMsaaFlags = 1;
  vHwl8EmitAlphaTest(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x104, 7u}, {0x10E, 0x3F008000u}}));
}

// Each half of a blend word has the source factor in bits 0-4, the function in bits 5-7 and the
// destination factor in bits 8-12; the alpha half sits 16 bits higher. BOTHSRCALPHA gives source
// code 4 and destination code 5, replacing the code 3 that the destination state 4 would give.
TEST_F(Hwl8OutputState, BlendFactorsFollowTheOverridesAndTheTargetsAlpha) {
  ctx->apTarget[0] = target.s();  // no alpha channel
  struct Case {
    const char* what;
    ULONG src, dst, op, srcA, dstA, opA;
    ULONG color, alpha;  // bits 0-12 and 16-28 of every blend word
  } cases[] = {
      {"BOTHSRCALPHA overrides the destination", 12, 4, 1, 2, 1, 1, 4 | 5u << 8, 1 | 0u << 8},
      {"DESTALPHA on a no-alpha target is ONE for colour only", 7, 8, 1, 7, 8, 1, 1 | 0u << 8, 6 | 7u << 8},
      {"SRCCOLOR as an alpha factor gives 0", 2, 2, 1, 3, 4, 1, 1 | 1u << 8, 0},
      {"MIN makes both factors ONE", 5, 6, 4, 5, 6, 5, 1 | 2u << 5 | 1u << 8, 1 | 3u << 5 | 1u << 8},
      {"out-of-range values take the defaults", 40, 40, 9, 40, 40, 9, 0, 0},
  };
  Rs(RS_ALPHABLENDENABLE, 1);
  for (const Case& c : cases) {
    Rs(RS_SRCBLEND, c.src), Rs(RS_DESTBLEND, c.dst), Rs(RS_BLENDOP, c.op);
    Rs(RS_SRCBLENDALPHA, c.srcA), Rs(RS_DESTBLENDALPHA, c.dstA), Rs(RS_BLENDOPALPHA, c.opA);
    // This call owns bit 30, the enable, in all eight blend words; the next fills in factors and
    // functions. Neither may disturb the other's bits, so both are checked together.
    vHwl8SetBlendEnable(ctx.get(), state());
    vHwl8EmitBlend(ctx.get(), state());
    for (ULONG i = 0; i < 8; ++i) {
      EXPECT_EQ(Reg(0x1E0 + i) & 0x1FFF, c.color) << c.what;
      EXPECT_EQ(Reg(0x1E0 + i) >> 16 & 0x1FFF, c.alpha) << c.what;
      EXPECT_TRUE(Reg(0x1E0 + i) & (1u << 30)) << c.what;
    }
    EXPECT_EQ(state()->aulBlendControlTail[3], Reg(0x1E0)) << c.what;
  }
  // Nothing was drained inside the loop, so this holds one packet for each of the five cases. They
  // start at 0x105 with four values. The blend words themselves are not among them; dirty bit 9
  // stands for those.
  const auto regs = Regs();
  ASSERT_EQ(regs.size(), 5u);
  EXPECT_EQ(regs[0][0], 0x105u);
  EXPECT_EQ(regs[0].size(), 5u);
  EXPECT_TRUE(state()->ulGroupDirty & (1u << 9));
  // Blending off: the enable bit goes, nothing is written.
  Rs(RS_ALPHABLENDENABLE, 0);
  vHwl8SetBlendEnable(ctx.get(), state());
  vHwl8EmitBlend(ctx.get(), state());
  EXPECT_FALSE(Reg(0x1E7) & (1u << 30));
  EXPECT_TRUE(Regs().empty());
}

TEST_F(Hwl8OutputState, BlendKeepsDestinationAlphaOnATargetWithIt) {
  target.s()->PixelFormat.dwFlags |= DDPF_ALPHAPIXELS;
  ctx->apTarget[0] = target.s();
  Rs(RS_ALPHABLENDENABLE, 1);
  Rs(RS_SRCBLEND, 7), Rs(RS_DESTBLEND, 8), Rs(RS_BLENDOP, 1);
  vHwl8EmitBlend(ctx.get(), state());
  // With an alpha channel, DESTALPHA and INVDESTALPHA keep their codes 6 and 7. On the target
  // without one, the same states gave 1 and 0 for colour.
  EXPECT_EQ(Reg(0x1E0) & 0x1FFF, 6 | 7u << 8);
}

// Each target has four bits in register 0x8E, so masks 0xF and 0x5 combine to 0x5F. aulTargetMask
// names the channels that stand for the whole target: with red enabled and a value of 1, target 0
// gets all four bits. Bits 4-6 of register 0x202 become 0 when no target is written.
TEST_F(Hwl8OutputState, TargetMaskAndColourMode) {
  Surf second{64, 64, 0};
  ctx->apTarget[0] = target.s();
  ctx->apTarget[1] = second.s();
  struct Case {
    const char* what;
    ULONG w0, w1, r32fMask, g16r16Mask, mask, mode;
  } cases[] = {
      {"all write masks 0", 0, 0, 0, 0, 0, 0},
      {"plain masks", 0xF, 0x5, 0, 0, 0x5F, 1},
      {"target 0 as R32F takes red for all", 0x1, 0, 1, 0, 0xF, 1},
      {"target 1 as G16R16 takes red and green", 0, 0x3, 0, 2, 0xF0, 1},
  };
  for (const Case& c : cases) {
    Rs(RS_COLORWRITEENABLE, c.w0), Rs(RS_COLORWRITEENABLE1, c.w1);
    // Targets 2 and 3 use states 191 and 192. They are cleared so that their default masks do not
    // reach the expected value.
    for (ULONG k = 2; k < 4; ++k) Rs(RS_COLORWRITEENABLE1 + k - 1, 0);
    state()->aulTargetMask[0] = c.r32fMask;
    state()->aulTargetMask[1] = c.g16r16Mask;
    vHwl8EmitTargetMask(ctx.get(), state());
    EXPECT_EQ(Reg(0x8E), c.mask) << c.what;
    EXPECT_EQ(Reg(0x202) >> 4 & 7, c.mode) << c.what;
    Regs();
  }
  // A NULL target writes nothing and does not count for the colour mode.
  second.Fourcc(Fcc("NULL"));
  // The real target has mask 0 and the NULL one 0xF. Both registers must come out as 0, and since
  // the colour mode was 1 after the last case, the change causes a second packet.
  Rs(RS_COLORWRITEENABLE, 0), Rs(RS_COLORWRITEENABLE1, 0xF);
  state()->aulTargetMask[0] = state()->aulTargetMask[1] = 0;
  vHwl8EmitTargetMask(ctx.get(), state());
  EXPECT_EQ(Reg(0x8E), 0u);
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x8E, 0}, {0x202, 0}}));
  // Unchanged mode: only the mask register.
  vHwl8EmitTargetMask(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x8E, 0}}));
}

TEST_F(Hwl8OutputState, SrgbWriteSetsColourControlBitThree) {
  state()->aulCtxReg[0x202] = 0x10;
  // Any nonzero value counts as on: 5 sets just bit 3, so 0x10 becomes 0x18 and the rest of the
  // register stays.
  Rs(RS_SRGBWRITEENABLE, 5);
  vHwl8EmitSrgbWrite(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x202, 0x18}}));
}

// The mask is cut to the target's sample count and repeated in each byte: 0x36 with four samples
// leaves 6, hence 0x06060606. A full mask stays all ones instead of becoming 0x0F0F0F0F.
TEST_F(Hwl8OutputState, SampleMaskKeepsTheTargetsSamples) {
  target.s()->ulSampleCount = 4;
  ctx->apTarget[0] = target.s();
  ctx->ulMsaaFlags = 1;
  Rs(RS_MULTISAMPLEMASK, 0xFFFFFFFF);
  vHwl8EmitSampleMask(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x30F, 0xFFFFFFFF}})) << "all samples even while multisampling";
  Rs(RS_MULTISAMPLEMASK, 0x36);
  vHwl8EmitSampleMask(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x30F, 0x06060606}}));
  // The render state is still 0x36, but without multisampling it must not mask anything.
  ctx->ulMsaaFlags = 0;
  vHwl8EmitSampleMask(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x30F, 0xFFFFFFFF}}));
}

}  // namespace

void vHwl8EmitMultisample(D3dContext* context, HwlContextState* state);
ULONG ulHwl8LineControlReg(const D3dContext* context);

namespace {
using namespace hwl8test;

// With one GPU the surface flag 0x800000 decides. With alternate frames the byte at bit 8 of
// ulMgpuValid decides, with one bit per GPU: frame mask 2 picks the second GPU, so target 0 with 2
// there counts as cleared and target 2 with 1 does not, although it carries the flag.
TEST_F(Hwl8OutputState, TargetClearBitsFollowTheFastClearOfTheDrawingGpu) {
  constexpr ULONG kInfo = 4, kClear = 11, kState = 1u << 17, kFastCleared = 0x800000;
  Surf second{64, 64, 0};
  ctx->apTarget[0] = target.s();
  ctx->apTarget[2] = second.s();
  // The two targets get different clear values, so a copy taken from the wrong surface would be
  // noticed.
  for (ULONG k = 0; k < 4; ++k) target.w()->aulLastClear[k] = 0x100 + k, second.w()->aulLastClear[k] = 0x200 + k;
  struct Case {
    const char* what;
    ULONG afr, frameMask, flags0, expand0, flags2, expand2;
    bool want0, want2;
  } cases[] = {
      {"one GPU: the fast-cleared flag", 0, 0, kFastCleared, 0, 0, 1, true, false},
      {"one GPU: the expand byte does not count", 0, 0, 0, 3, kFastCleared, 0, false, true},
      {"alternate frames: the frame's GPU", 1, 2, 0, 2, kFastCleared, 1, true, false},
      {"alternate frames without a frame mask: the first GPU", 1, 0, 0, 1, 0, 2, true, false},
  };
  for (const Case& c : cases) {
    device->ulAfrMode = c.afr, device->ulGpuCount = c.afr ? 2 : 1;
    device->ulFrameSlots = 1, device->ulFrameIndex = 0, device->aulFrameMask[0] = c.frameMask;
    target.s()->ulSurfFlags = c.flags0, target.s()->ulMgpuValid = c.expand0 << 8;
    second.s()->ulSurfFlags = c.flags2, second.s()->ulMgpuValid = c.expand2 << 8;
    // Stale bits of the other answer, so both directions are seen.
    for (auto [t, want] : {std::pair{&target, c.want0}, std::pair{&second, c.want2}}) {
      t->w()->aulTargetImage[kInfo] = 0x5 | (want ? 0 : kState);
      t->w()->ulColorInfo = 0x30 | (want ? 0 : kState);
    }
    state()->ulGroupDirty = 0;
    vHwl8UpdateTargetClearBits(ctx.get(), state());
    // The same bit 17 is kept in two places, the register image and ulColorInfo. Both must change
    // while the other bits, 0x5 and 0x30, stay.
    EXPECT_EQ(target.w()->aulTargetImage[kInfo], 0x5 | (c.want0 ? kState : 0)) << c.what;
    EXPECT_EQ(target.w()->ulColorInfo, 0x30 | (c.want0 ? kState : 0)) << c.what;
    EXPECT_EQ(second.w()->aulTargetImage[kInfo] & kState, c.want2 ? kState : 0) << c.what;
    EXPECT_EQ(second.w()->ulColorInfo & kState, c.want2 ? kState : 0) << c.what;
    // Target k owns dirty bit k + 1. Target 1 is not bound, so bit 2 must stay clear.
    EXPECT_EQ(state()->ulGroupDirty, 1u << 1 | 1u << 3) << c.what << ": targets 0 and 2 rewritten";
  }
  for (ULONG k = 0; k < 4; ++k) {
    // The four clear colour words go into the image from index 11 on.
    EXPECT_EQ(target.w()->aulTargetImage[kClear + k], 0x100 + k);
    EXPECT_EQ(second.w()->aulTargetImage[kClear + k], 0x200 + k);
  }
  EXPECT_TRUE(Regs().empty()) << "the targets are written by the dirty groups";
  // Puts the device back to one GPU and unbinds the second target, which is local to this test.
  device->ulAfrMode = 0, device->ulGpuCount = 1, device->aulFrameMask[0] = 0;
  ctx->apTarget[2] = nullptr;
}

// Register 0x301 holds the logarithm of the sample count, 2 for four samples, and from bit 13 the
// largest coordinate in the table. That is 6 for the ordinary positions, such as (-6, -2), and 8
// for the two-pass ones, which include (-2, -8). Override 2 turns multisampling on in register
// 0x292 even if the render state is off.
TEST_F(Hwl8OutputState, MultisampleSetsCountDistanceAndModes) {
  constexpr ULONG kAa = 0x301, RS_MULTISAMPLEANTIALIAS = 161, RS_ANTIALIASEDLINEENABLE = 176;
  target.s()->ulSampleCount = 4;
  ctx->apTarget[0] = target.s();
  struct Case {
    ULONG msaaFlags, antialias, override, lineAa;
    ULONG log2, distance, mode0, line9;
  } cases[] = {
      {1, 1, 0, 0, 2, 6, 1, 1},
      {1 | 0x10, 0, 2, 0, 2, 8, 1, 1},  // two-pass positions; forced on
      {1, 0, 0, 0, 2, 6, 0, 1},
      {0, 1, 0, 1, 0, 0, 0, 1},         // off: line smoothing from its render state
      {0, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ctx->ulMsaaFlags = c.msaaFlags;
    ctx->ulMsaaOverride = c.override;
    Rs(RS_MULTISAMPLEANTIALIAS, c.antialias);
    Rs(RS_ANTIALIASEDLINEENABLE, c.lineAa);
    state()->ulGroupDirty = 0;
    vHwl8EmitMultisample(ctx.get(), state());
    EXPECT_EQ(Reg(kAa) & 7, c.log2);
    EXPECT_EQ(Reg(kAa) >> 13 & 0xF, c.distance);
    EXPECT_EQ(Reg(0x292) & 1, c.mode0);
    // The register number is asked for, not written out. Bit 9 is set while multisampling whatever
    // the render state says, and follows that state when multisampling is off.
    EXPECT_EQ(Reg(ulHwl8LineControlReg(ctx.get())) >> 9 & 1, c.line9);
    EXPECT_EQ(state()->ulGroupDirty, 1u << 6 | 1u << 7 | 1u << 12);
    const auto packets = Regs();
    std::vector<ULONG> regs;
    for (const auto& r : packets) regs.push_back(r[0]);
    if (c.msaaFlags & 0x10) {
      // One set of sample locations per GPU first: set 0 of the 4-sample super-sampling table.
      EXPECT_EQ(regs, (std::vector<ULONG>{775, 775, 0x292, 0x293, kAa}));
      // Read from the low byte, this is (-2, -8), (6, -4), (4, 0) and (-4, 4).
      EXPECT_EQ(packets[0][1], 0x4C04C68Eu);
    } else if (c.msaaFlags & 1) {
      // The sample locations go first: the 4-sample table in every register.
      EXPECT_EQ(regs, (std::vector<ULONG>{775, 0x292, 0x293, kAa}));
      EXPECT_EQ(packets[0], (std::vector<ULONG>{775, 0x26A26EEA, 0x26A26EEA, 0x26A26EEA, 0x26A26EEA, 0x26A26EEA,
                                                0x26A26EEA, 0x26A26EEA, 0x26A26EEA}));
    } else {
      EXPECT_EQ(regs, (std::vector<ULONG>{0x292, 0x293, kAa}));
    }
  }
}

}  // namespace

void vHwl8EmitAlphaToMask(D3dContext* context, HwlContextState* state);

namespace {
using namespace hwl8test;

// The quality level separates coverage from stored samples. Here four samples at quality 1 give
// exponent 3 for coverage, so eight, and 2 for exposed and depth samples. The exponents end up in
// register images, in the target's attribute word and in the depth information word, so surfaces
// are changed as well as registers.
TEST_F(Hwl8OutputState, AlternativeMultisampleTakesItsCodesFromTheQualityLevel) {
  device->ulChipFamily = 100, device->ulChipRevision = 10;  // the chips of the per-pixel form
  // Must follow the change of revision and come before any emitter, since the register numbers
  // depend on the chip.
  vHwl8SetChipRegNumbers(device.get());
  target.s()->ulSampleCount = 4;
  target.s()->ulSampleQuality = 1;  // exposed 2, coverage 3, depth 2
  target.w()->ulColorAttrib = 0x80000010;
  Surf depth{64, 64, 0};
  depth.w()->ulDepthInfo = 2;
  ctx->apTarget[0] = target.s();
  ctx->pDepth = depth.s();
  ctx->ulMsaaFlags = 1;
  Rs(161, 1);
  state()->ulGroupDirty = 0;
  vHwl8EmitMultisampleAlt(ctx.get(), state());
  auto packets = Regs();
  std::vector<ULONG> regs;
  for (const auto& r : packets) regs.push_back(r[0]);
  ASSERT_EQ(regs.size(), 7u);
  EXPECT_EQ(std::vector<ULONG>(regs.begin(), regs.begin() + 4), (std::vector<ULONG>{766, 757, 0x292, 0x293}));
  EXPECT_EQ(std::vector<ULONG>(regs.begin() + 5, regs.end()), (std::vector<ULONG>{0x201, 1}));
  // The number of this register depends on the chip, so it is taken from the stream and used again
  // after switching off. The value checked next is coverage 3, distance 8 and exposed 2.
  const ULONG aaReg = regs[4];
  EXPECT_EQ(Reg(aaReg), 3u | 8u << 13 | 2u << 20);
  EXPECT_EQ(Reg(0x201), 0x172222u);
  EXPECT_EQ(Reg(1) >> 4 & 7, 2u);
  EXPECT_EQ(Reg(4) >> 8 & 1, 1u);
  EXPECT_EQ(Reg(0x292) & 1, 1u);
  // 0x13 is 3 in the low three bits and 2 in the bits above them. The bits outside that field,
  // 0x80000010, must survive both this call and the switch back.
  EXPECT_EQ(target.w()->ulColorAttrib, 0x80000010u | 0x13u << 24) << "the other attribute bits kept";
  EXPECT_EQ(depth.w()->ulDepthInfo, 2u | 2u << 2);
  // Bits 1 and 5 are there because the words of colour target 0 and of the depth target changed;
  // the others are the same three that the per-sample form marks.
  EXPECT_EQ(state()->ulGroupDirty, 1u << 1 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 12);

  ctx->ulMsaaFlags = 0;
  vHwl8EmitMultisampleAlt(ctx.get(), state());
  packets = Regs();
  // Two fewer than before: the position packet and the centroid packet are left out, and the other
  // five registers are still written to reset them.
  ASSERT_EQ(packets.size(), 5u) << "off: no sample locations";
  EXPECT_EQ(Reg(aaReg), 0u);
  EXPECT_EQ(Reg(0x201), 0x170001u);
  EXPECT_EQ(Reg(1) >> 4 & 7, 0u);
  EXPECT_EQ(target.w()->ulColorAttrib, 0x80000010u);
  EXPECT_EQ(depth.w()->ulDepthInfo, 2u);
  ctx->pDepth = nullptr;
  // Revision 30 is the per-sample form that the other tests expect. The register numbers have to
  // be set again along with it.
  device->ulChipRevision = 30;
  vHwl8SetChipRegNumbers(device.get());
}

TEST_F(Hwl8OutputState, AlphaToMaskWithSharpenConstants) {
  ctx->ulAlphaToMaskRequest = 1;
  ctx->ulMsaaFlags = 1;
  Rs(RS_ALPHAREF, 128);
  vHwl8EmitAlphaToMask(ctx.get(), state());
  EXPECT_EQ(Regs(), (std::vector<std::vector<ULONG>>{{0x2DC, Reg(0x2DC)}}));
  EXPECT_EQ(Reg(0x2DC) & 1, 1u);
  // With a sharpen mode and a bound program the three constants go to ALU dword 904 first.
  Hwl8Program program{};
  state()->pBoundPixelProgram = &program;
  ctx->Settings.ulSharpen = 1;
  vHwl8EmitAlphaToMask(ctx.get(), state());
  // Packets is used here because Regs would drop the constants packet. The order counts: the
  // constants come first, then register 0x2DC.
  const auto all = Packets();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].opcode, PKT3_SET_ALU_CONST);
  EXPECT_EQ(all[0].payload[0], 904u);
  FLOAT k[3];
  std::memcpy(k, &all[0].payload[1], sizeof(k));
  // For a reference of 128 the constants come to about 2.789, -0.492 and 0.502.
  EXPECT_FLOAT_EQ(k[0], 1.4f * 255 / 128);
  EXPECT_FLOAT_EQ(k[1], -(128 * 0.7f * 1.4f) / 255);
  EXPECT_FLOAT_EQ(k[2], 128.0f / 255);
  // The program is a local, so the context state must stop pointing at it before the test ends;
  // the next call then runs without a bound program.
  state()->pBoundPixelProgram = nullptr;
  state()->pulAluConsts904 = nullptr;
  // Multisampling off: the bit goes.
  ctx->ulMsaaFlags = 0;
  // ulAlphaToMaskRequest is still 1, so this shows that the request alone does not set the bit.
  vHwl8EmitAlphaToMask(ctx.get(), state());
  EXPECT_EQ(Reg(0x2DC) & 1, 0u);
}

}  // namespace

namespace {
using namespace hwl8test;

// A fresh buffer's whole groups restore what the multisample emitters last wrote: the same sample
// locations (per-sample or per-pixel form, by chip) and the sample mask untouched.
class Hwl8MultisampleReemit : public Hwl8OutputState {
 protected:
  // Compares only the register where a packet starts. A packet that begins lower and runs across
  // reg is not found.
  std::vector<std::vector<ULONG>> At(const std::vector<std::vector<ULONG>>& packets, ULONG reg) {
    std::vector<std::vector<ULONG>> out;
    for (const auto& p : packets)
      if (p[0] == reg) out.push_back(p);
    return out;
  }
  void Multisampled(ULONG samples, ULONG quality) {
    target.s()->ulSampleCount = samples;
    target.s()->ulSampleQuality = quality;
    ctx->apTarget[0] = target.s();
    ctx->ulMsaaFlags = 1;
  }
  // The restore sits in TearDown because it then also runs after a failed ASSERT has left the test
  // body early. The target is unbound and the register numbers are set back before the base class
  // takes over.
  void TearDown() override {
    ctx->apTarget[0] = nullptr;
    device->ulChipRevision = 30;
    vHwl8SetChipRegNumbers(device.get());
    Hwl8OutputState::TearDown();
  }
};

TEST_F(Hwl8MultisampleReemit, PerSampleChipsGetTheirLocationsBackAndKeepTheMask) {
  Multisampled(4, 0);
  Rs(RS_MULTISAMPLEMASK, 0x5);
  vHwl8EmitMultisample(ctx.get(), state());
  vHwl8EmitSampleMask(ctx.get(), state());
  const auto written = Regs();
  const auto locations = At(written, 775);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0][1], 0x26A26EEAu);
  const ULONG mask = Reg(783);
  // Mask 0x5 fits in four samples and is repeated in each of the four bytes.
  EXPECT_EQ(mask, 0x05050505u);

  // The stream was drained just before, so what follows comes from the full re-emit alone. It must
  // repeat the same location packet and mask, and write nothing for the per-pixel form.
  vHwl8EmitAllCtxGroups(state(), ctx.get());
  const auto again = Regs();
  EXPECT_EQ(At(again, 775), locations);
  EXPECT_EQ(At(again, 783), (std::vector<std::vector<ULONG>>{{783, mask}}));
  EXPECT_TRUE(At(again, 766).empty());
  EXPECT_TRUE(At(again, 757).empty());
}

TEST_F(Hwl8MultisampleReemit, PerPixelChipsGetTheirPositionsAndCentroidOrderBackAndKeepTheMask) {
  device->ulChipRevision = 10;
  vHwl8SetChipRegNumbers(device.get());
  Multisampled(2, 1);  // position type 2
  Rs(RS_MULTISAMPLEMASK, 0x3);
  vHwl8EmitMultisampleAlt(ctx.get(), state());
  vHwl8EmitSampleMask(ctx.get(), state());
  const auto written = Regs();
  const auto positions = At(written, 766), centroid = At(written, 757);
  ASSERT_EQ(positions.size(), 1u);
  ASSERT_EQ(centroid.size(), 1u);
  EXPECT_EQ(centroid[0], (std::vector<ULONG>{757, 0x10321032, 0x10321032}));
  // In this form the mask takes two registers, 782 and 783, with sixteen bits per pixel: 0x3
  // becomes 0x30003. The sixteen position registers from 766 end at 781, just below it, whereas
  // the per-sample set from 775 would run through 782.
  const ULONG mask[2] = {Reg(782), Reg(783)};
  EXPECT_EQ(mask[0], 0x30003u);

  vHwl8EmitAllCtxGroups(state(), ctx.get());
  const auto again = Regs();
  EXPECT_EQ(At(again, 766), positions);
  EXPECT_EQ(At(again, 757), centroid);
  EXPECT_TRUE(At(again, 775).empty()) << "the per-sample writer would overwrite register 782";
  // Checks the images as well as the packets, because a later re-emit would send whatever the
  // images hold.
  EXPECT_EQ(Reg(782), mask[0]);
  EXPECT_EQ(Reg(783), mask[1]);
}

}  // namespace
