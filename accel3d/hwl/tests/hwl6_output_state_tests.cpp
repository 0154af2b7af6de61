// Family-6 depth, stencil, alpha, blend, target-mask and sample-mask emitters, and the multisample
// partial-write work-around, on a created context with the packets read back.
#include <gtest/gtest.h>

#include <cstring>

#include "hwl6/output_state.h"
#include "hwl6/settings.h"
#include "hwl6/shadow.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

// Each test sets render states through vSetRenderState, or sets up the bound target, the context's
// flags and the chip directly, then calls one emitter. Results are checked in two places: the
// register shadow that reg() exposes, and the packets that Read() collects for Last(), Wrote() and
// writes. The shadow keeps its values between calls, so tests preload it to show which bits an
// emitter keeps, and later steps in a test often depend on what earlier ones left there. Pointers
// to locals and several work-around bits are put back at a test's end.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

// These are Direct3D 9 render-state numbers, passed on unchecked by Rs(), so a wrong number would
// quietly set a different state.
constexpr ULONG RS_SRCBLEND = 19, RS_DESTBLEND = 20, RS_ALPHAREF = 24, RS_ALPHAFUNC = 25, RS_ALPHABLENDENABLE = 27,
                RS_STENCILFAIL = 53, RS_STENCILFUNC = 56, RS_STENCILREF = 57, RS_STENCILMASK = 58,
                RS_STENCILWRITEMASK = 59, RS_MULTISAMPLEMASK = 162, RS_COLORWRITEENABLE = 168,
                RS_CCW_STENCILPASS = 188, RS_SRCBLENDALPHA = 207;
// Direct3D 9 blend factors, not register codes: in the checks below 6 appears as 5 and, on the
// early chip, 12 appears as 11.
constexpr ULONG BLEND_ONE = 2, BLEND_INVSRCALPHA = 6, BLEND_DESTALPHA = 7, BLEND_BOTHSRCALPHA = 12;

class Hwl6Output : public Hwl6State {
 protected:
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx.get(), state, value); }
  // Returns a reference, so a test can preload a shadow word as well as read it. The index is the
  // same register number that keys Last().
  ULONG& reg(ULONG r) { return s->aulCtxReg[r]; }
  void UseChip(ULONG chip, ULONG revision) {
    device->ulChipFamily = chip;
    device->ulChipRevision = revision;
  }
  // Target 0 with or without an alpha channel.
  std::unique_ptr<Surf> BindTarget(bool alpha, ULONG samples = 0) {
    auto t = Target(0x100000, 20);
    t->Rgb(0xFF0000, 0xFF00, 0xFF, alpha ? 0xFF000000 : 0);
    if (samples) t->Msaa(samples);
    // The context keeps only a raw pointer, so the caller must hold the returned surface for as
    // long as the context may use it.
    ctx->apTarget[0] = t->s();
    return t;
  }
  void TearDown() override {
    // The surfaces are locals of the test body and are already destroyed here, so the slots are
    // cleared before the base class tears the context down.
    for (SurfRecord*& slot : ctx->apTarget) slot = nullptr;
    Hwl6State::TearDown();
  }
};

// Taking one from the API value within three bits makes REPLACE, 3, into 2 and the invalid 0 into
// 7, which is why zero inputs are expected to read back as 7.
TEST_F(Hwl6Output, StencilOperationsAndTheAlphaFunctionTakeTheValueMinusOne) {
  Rs(RS_STENCILFAIL, 0);
  Rs(RS_CCW_STENCILPASS, 3);  // REPLACE
  Rs(RS_STENCILFUNC, 12);     // past the table: 3
  Rs(RS_STENCILREF, 0x1AB);
  Rs(RS_STENCILMASK, 0xCD);
  Rs(RS_STENCILWRITEMASK, 0xEF);
  // The top byte is not the stencil's: 0x77 must survive in the front word, while the word after
  // it is expected with a zero there.
  reg(HWL6_REG_STENCIL_REF) = 0x77000000;
  vHwl6EmitStencil(ctx.get(), s);
  Read();
  const ULONG dc = reg(HWL6_REG_DEPTH_CONTROL);
  EXPECT_EQ(dc >> 11 & 7, 7u) << "STENCILFAIL 0";
  EXPECT_EQ(dc >> 26 & 7, 2u) << "CCW_STENCILPASS REPLACE";
  EXPECT_EQ(dc >> 8 & 7, 3u);
  // Reference, compare mask and write mask fill the low three bytes in that order. The reference
  // 0x1AB is cut to its low byte, 0xAB.
  EXPECT_EQ(Last().at(HWL6_REG_STENCIL_REF), 0x77EFCDABu);
  EXPECT_EQ(Last().at(HWL6_REG_STENCIL_REF + 1), 0x00EFCDABu);
  EXPECT_TRUE(Wrote(HWL6_REG_DEPTH_CONTROL));
  Rs(RS_ALPHAFUNC, 0);
  Rs(RS_ALPHAREF, 128);
  vHwl6EmitAlphaTest(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_ALPHA_TEST) & 7, 7u) << "ALPHAFUNC 0";
  FLOAT ref;
  std::memcpy(&ref, &reg(HWL6_REG_ALPHA_REF), 4);
  EXPECT_EQ(ref, 128.0f / 255.0f);
}

TEST_F(Hwl6Output, UnormToFloatIsTheExactQuotient) {
  for (ULONG n : {1u, 2u, 7u, 8u, 10u, 16u}) {
    const ULONG top = (1u << n) - 1;
    // Widths up to 10 bits are tested in full. At 16 bits the step of 97 visits 676 values and
    // stops at 65475, so the top value needs its own check after the loop.
    for (ULONG a = 0; a <= top; a += n > 10 ? 97 : 1) {
      // The quotient is formed in double and rounded to float once. Equality is exact, so a result
      // that is one rounding step away fails.
      EXPECT_EQ(eHwl6UnormToFloat(a, n), static_cast<FLOAT>(static_cast<double>(a) / top)) << a << " of " << n;
    }
    EXPECT_EQ(eHwl6UnormToFloat(top, n), 1.0f);
  }
}

TEST_F(Hwl6Output, ColourFactorsFollowTheTargetAndTheChip) {
  auto t = BindTarget(false);
  Rs(RS_ALPHABLENDENABLE, 1);
  Rs(RS_SRCBLEND, BLEND_DESTALPHA);
  Rs(RS_DESTBLEND, BLEND_INVSRCALPHA);
  vHwl6PackColorBlend(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) & 0x1F, 1u) << "no alpha: DESTALPHA reads as ONE";
  // The bound surface is changed in place without binding it again, so the next pack has to take
  // the alpha mask from the surface itself.
  t->Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  Rs(RS_SRCBLEND, BLEND_BOTHSRCALPHA);
  UseChip(72, 30);  // early: the factor's own code, destination kept
  vHwl6PackColorBlend(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) & 0x1F, 11u);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) >> 8 & 0x1F, 5u) << "INVSRCALPHA kept";
  // On this chip the one source factor stands for two codes: 4 for the source and 5 for the
  // destination. The alpha half is checked for the same pair at bits 16 and 24.
  UseChip(82, 5);  // late: the pair
  vHwl6PackColorBlend(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) & 0x1F, 4u);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) >> 8 & 0x1F, 5u);
  Rs(RS_SRCBLENDALPHA, BLEND_BOTHSRCALPHA);
  vHwl6PackAlphaBlend(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) >> 16 & 0x1F, 4u);
  EXPECT_EQ(reg(HWL6_REG_BLEND_CONTROL) >> 24 & 0x1F, 5u);
  Mark();
  vHwl6EmitBlend(ctx.get(), s);
  Read();
  EXPECT_TRUE(Wrote(HWL6_REG_BLEND_CONSTANT));
  EXPECT_TRUE(Wrote(HWL6_REG_BLEND_CONTROL)) << "through the four-register writer";
}

// With blending, colour becomes 0 * source + 1 * destination and so stays as it was, while alpha
// takes the source. That lets the target mask be opened to 0xF although only alpha was asked for.
TEST_F(Hwl6Output, AlphaOnlyWritesWithMultisamplingKeepTheDestinationColour) {
  auto t = BindTarget(true, 4);
  pHwl6Settings(device.get())->ulCbWorkArounds |= 1u << 2;
  ctx->ulMsaaFlags |= 1;
  Rs(RS_COLORWRITEENABLE, 8);
  Rs(RS_ALPHABLENDENABLE, 0);
  // Starting from all ones proves that the factor and operation fields are replaced, not merely
  // ORed into.
  reg(HWL6_REG_BLEND_CONTROL) = 0xFFFFFFFF;
  reg(HWL6_REG_COLOR_CONTROL) = 0xFF00;
  // 0x2100 is the pending work that the fix takes over and clears; 0x40 is an unrelated bit that
  // must come through untouched.
  ctx->ulDirtyB = 0x2100 | 0x40;
  vHwl6ApplyMsaaPartialWriteFix(ctx.get(), s);
  const ULONG b = reg(HWL6_REG_BLEND_CONTROL);
  EXPECT_EQ(b & 0x1FFF, 0x100u) << "colour: source ZERO, destination ONE";
  EXPECT_EQ(b & 0x1FFF0000, 0x00010000u) << "alpha source ONE";
  EXPECT_TRUE(b & 1u << 29);
  EXPECT_EQ(reg(HWL6_REG_TARGET_MASK), 0xFu);
  EXPECT_EQ(reg(HWL6_REG_COLOR_CONTROL) >> 8 & 0xFF, 1u) << "blending on for target 0 only";
  EXPECT_EQ(ctx->ulDirtyB, 0x40u);
  EXPECT_EQ(s->ulSpecialPass & 3, 2u);
  // All channels again: the mask and blend run once more and the pass ends.
  Rs(RS_COLORWRITEENABLE, 15);
  vHwl6ApplyMsaaPartialWriteFix(ctx.get(), s);
  EXPECT_EQ(ctx->ulDirtyB & 0x2100, 0x2100u);
  EXPECT_EQ(s->ulSpecialPass & 3, 0u);
  pHwl6Settings(device.get())->ulCbWorkArounds &= ~(1u << 2);
}

// Four samples leave the low four bits of the mask: 0x35 & 0xF is 5, repeated in each byte. With
// the multisample flag off the mask is all ones, whatever the render state or the target's sample
// count.
TEST_F(Hwl6Output, SampleMaskKeepsTheTargetsSamplesInEveryByte) {
  auto t = BindTarget(true, 4);
  ctx->ulMsaaFlags |= 1;
  Rs(RS_MULTISAMPLEMASK, 0x35);
  vHwl6EmitSampleMask(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_SAMPLE_MASK), 0x05050505u);
  ctx->ulMsaaFlags &= ~1u;
  vHwl6EmitSampleMask(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_SAMPLE_MASK), 0xFFFFFFFFu);
}

TEST_F(Hwl6Output, TargetMaskNibblesAndTheLateChipsColourOutputSwitch) {
  auto t = BindTarget(true);
  UseChip(82, 5);
  Rs(RS_COLORWRITEENABLE, 0);
  vHwl6EmitTargetMask(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_COLOR_CONTROL) >> 4 & 7, 1u) << "nothing written: colour output off";
  Rs(RS_COLORWRITEENABLE, 0x5);
  // Mask 0x5 is red and blue. Red opens the pair 0x3, green is clear so 0xC stays shut, and blue
  // has no effect.
  s->aulTargetMask[1] = 1;  // a two-channel kind: red and green go as pairs
  vHwl6EmitTargetMask(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_TARGET_MASK) & 0xF, 0x3u);
  EXPECT_EQ(reg(HWL6_REG_COLOR_CONTROL) >> 4 & 7, 0u);
  s->aulTargetMask[1] = 0;
}

TEST_F(Hwl6Output, MultisampleCodesDistancesAndPositions) {
  auto t = BindTarget(true, 4);
  ctx->ulMsaaFlags |= 1;
  vHwl6EmitMultisample(ctx.get(), s);
  Read();
  const ULONG aa = Last().at(HWL6_REG_AA_CONFIG);
  EXPECT_EQ(aa & 3, 2u) << "log2 code of 4";
  // The distance matches the furthest coordinate of the four positions checked below, which is 6.
  EXPECT_EQ(aa >> 13 & 15, 6u);
  EXPECT_TRUE(reg(HWL6_REG_LINE_CONTROL) & 1u << 9);
  // Set 1 for four samples: (-6, -2), (-2, 6), (2, -6), (6, 2) in successive bytes.
  const ULONG want = 0xEA | 0x6E << 8 | 0xA2 << 16 | 0x26u << 24;
  // Each byte holds two signed nibbles, x low and y high: -6 is 0xA and -2 is 0xE, which gives
  // 0xEA for the first sample.
  EXPECT_EQ(s->aulSampleLoc[1][0], want);
  EXPECT_EQ(s->aulCentroid[0], want);
  ctx->ulMsaaFlags |= 0x10;  // super-sampling across GPUs: the wide distances and set 2
  vHwl6EmitMultisample(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_AA_CONFIG) >> 13 & 15, 8u);
  EXPECT_NE(s->aulSampleLoc[1][0], s->aulSampleLoc[1][1]) << "each GPU its own pass";
  ctx->ulMsaaFlags = 0;
  vHwl6EmitMultisample(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_AA_CONFIG) & (3u | 15u << 13), 0u);
  EXPECT_EQ(reg(HWL6_REG_SC_MODE_MS) & 1, 0u);
}

// The whole-state write of a re-emit gives the sample-position registers back the words the
// multisample emitter wrote (they went out as zeros once, from words nothing filled).
TEST_F(Hwl6Output, TheWholeStateWriteKeepsTheSamplePositions) {
  for (const ULONG samples : {4u, 8u}) {
    auto t = BindTarget(true, samples);
    ctx->ulMsaaFlags |= 1;
    Mark();
    vHwl6EmitMultisample(ctx.get(), s);
    Read();
    // Held as a copy, because Last() is read again after the second emit and the two results are
    // compared.
    const auto emitted = Last();
    ASSERT_TRUE(emitted.count(775) && emitted.count(776)) << samples;
    // Without this check, two sets of zeros would compare equal and the test would pass on
    // unfilled words.
    ASSERT_NE(emitted.at(775), 0u) << samples;
    Mark();
    vHwl6EmitAllCtxRegs(ctx.get(), s);
    Read();
    EXPECT_EQ(Last().at(775), emitted.at(775)) << samples;
    EXPECT_EQ(Last().at(776), emitted.at(776)) << samples;
    ctx->ulMsaaFlags = 0;
  }
}

TEST_F(Hwl6Output, GoingToEightSamplesTakesTheEightSampleDepthBlockWords) {
  auto t = BindTarget(true, 8);
  tail()->ulDbDebug8x = 0x88, tail()->ulDbWatermarks8x = 0x99;
  tail()->aulDbDebug[0] = 0x11, tail()->aulDbWatermarks[0] = 0x22;
  ctx->ulMsaaFlags |= 1;
  for (ULONG chip : {72u, 75u}) {
    UseChip(chip, 30);
    // A zero sample code makes the call look like a move from one sample to eight. The depth block
    // words change only on such a move, and of these two chips only on 72.
    reg(HWL6_REG_AA_CONFIG) = 0;
    vHwl6EmitMultisample(ctx.get(), s);
    EXPECT_EQ(s->aulConfig260C[0], chip == 72 ? 0x88u : 0u) << chip;
    EXPECT_EQ(s->aulConfig260E[0], chip == 72 ? 0x99u : 0u) << chip;
    s->aulConfig260C[0] = s->aulConfig260E[0] = 0;
  }
  UseChip(72, 30);
  // The shadow still holds the eight-sample code from the loop's last pass, so there is no
  // transition and the cleared words stay zero.
  vHwl6EmitMultisample(ctx.get(), s);  // still 8 samples: no change
  EXPECT_EQ(s->aulConfig260C[0], 0u);
  ctx->ulMsaaFlags = 0;
  vHwl6EmitMultisample(ctx.get(), s);
  EXPECT_EQ(s->aulConfig260C[0], 0x11u) << "leaving 8 samples";
  EXPECT_EQ(s->aulConfig260E[0], 0x22u);
}

TEST_F(Hwl6Output, TheGuardBandLimitsFollowTheSampleCodeUnderTheWorkAround) {
  tail()->ulBrillMiscWorkArounds |= 1;
  s->afGuardBand[0] = s->afGuardBand[1] = 16384.0f;
  // Cleared so that bit 0x100 seen after the call can only come from the limits having changed.
  ctx->ulDirtyA = 0;
  vHwl6UpdateGuardBandLimits(ctx.get(), s, 0, 1);
  EXPECT_EQ(s->afGuardBand[0], 4096.0f);
  EXPECT_EQ(s->afGuardBand[1], 12288.0f);
  EXPECT_TRUE(ctx->ulDirtyA & 0x100);
  vHwl6UpdateGuardBandLimits(ctx.get(), s, 1, 2);
  EXPECT_EQ(s->afGuardBand[0], 16384.0f);
  EXPECT_EQ(s->afGuardBand[1], 16384.0f);
  tail()->ulBrillMiscWorkArounds &= ~1u;
}

TEST_F(Hwl6Output, HierarchicalStencilFillsTheCompareWordsAndTheirUse) {
  constexpr ULONG RS_STENCILENABLE = 52, RS_STENCILPASS = 55;
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  z.s()->ulSurfFlags |= HWL6_SURF_METADATA;
  ctx->pDepth = z.s();
  tail()->ulHiSEnabled = 2;
  tail()->ulDbWorkArounds |= 1u << 23;
  Rs(RS_STENCILENABLE, 1);
  Rs(RS_STENCILFUNC, 3);  // EQUAL
  Rs(RS_STENCILPASS, 3);  // REPLACE: the stencil is written
  Rs(RS_STENCILREF, 5);
  Rs(RS_STENCILMASK, 0xFF);
  Rs(RS_STENCILWRITEMASK, 0xFF);
  vHwl6UpdateHiStencil(ctx.get(), s);
  Read();
  // Points into the surface's own record, so the later checks see what each further call stores
  // there.
  const ULONG* words = z.w()->aulHiStencilCompare;
  EXPECT_NE(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(Last().at(842), words[0]);
  EXPECT_EQ(Last().at(843), 0u);
  const ULONG first = words[0];
  // One call fills one compare word: the first took word 0, and this one leaves it alone and takes
  // word 1.
  vHwl6UpdateHiStencil(ctx.get(), s);
  EXPECT_EQ(words[0], first) << "a filled word stays";
  EXPECT_NE(words[1], 0u);
  const ULONG o = reg(HWL6_REG_DEPTH_OVERRIDE);
  // The override bit depends on the byte at bits 12 to 19 of the first compare word: it is set
  // when that byte is not zero.
  EXPECT_EQ(o >> 3 & 1, (first >> 12 & 0xFF) ? 1u : 0u);
  Rs(RS_STENCILFUNC, 8);  // ALWAYS: no compare, and the stencil is not in use
  // Emptied first, so that a word filled under ALWAYS would show up as nonzero.
  z.w()->aulHiStencilCompare[0] = z.w()->aulHiStencilCompare[1] = 0;
  vHwl6UpdateHiStencil(ctx.get(), s);
  EXPECT_EQ(words[0] | words[1], 0u);
  EXPECT_EQ(reg(HWL6_REG_DEPTH_OVERRIDE) >> 2 & 0xF, 0u);
  ctx->pDepth = nullptr;
  tail()->ulDbWorkArounds &= ~(1u << 23);
}

TEST_F(Hwl6Output, AlphaToMaskWithSharpeningWritesTheConstants) {
  auto t = BindTarget(true, 4);
  Hwl6Program program{};
  program.Info.ulFlags = 1;  // the program reads constant 252
  s->pBoundPixelProgram = &program;
  ctx->ulAlphaToMaskRequest = 1;
  ctx->Settings.ulSharpen = 1;
  Rs(RS_ALPHAREF, 128);
  vHwl6EmitAlphaToMask(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_ALPHA_TO_MASK) & 1, 0u) << "no multisampling, no coverage";
  EXPECT_TRUE(uploads.empty());
  ctx->ulMsaaFlags |= 1;
  vHwl6EmitAlphaToMask(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(HWL6_REG_ALPHA_TO_MASK) & 1, 1u);
  ASSERT_EQ(uploads.size(), 1u);
  // Constant 252 of four dwords each starts at dword 252 * 4 = 1008. Its third component carries
  // the alpha reference as 128/255.
  EXPECT_EQ(uploads[0].offset, 1008u);
  FLOAT k2;
  std::memcpy(&k2, &uploads[0].words[2], 4);
  EXPECT_EQ(k2, 128.0f / 255.0f);
  Rs(15, 1);  // D3DRS_ALPHATESTENABLE
  vHwl6EmitAlphaTest(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_ALPHA_TEST) & 8, 0u) << "alpha test off under coverage";
  ctx->ulMsaaFlags &= ~1u;
  vHwl6EmitAlphaTest(ctx.get(), s);
  EXPECT_EQ(reg(HWL6_REG_ALPHA_TEST) & 8, 8u);
  // The program is a local of this test, so the state record must let go of it before it is
  // destroyed.
  s->pBoundPixelProgram = nullptr;
  ctx->ulAlphaToMaskRequest = 0;
}

TEST_F(Hwl6Output, ApplicationEightyEightsDepthTrick) {
  constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14, RS_ZFUNC = 23, RS_STENCILENABLE = 52, RS_STENCILZFAIL = 54,
                  RS_TWOSIDEDSTENCILMODE = 185, RS_CCW_STENCILZFAIL = 187;
  auto t = BindTarget(true);
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  ctx->pDepth = z.s();
  // The blended pass with DESTALPHA, ONE over an equal depth test turns the trick on.
  Rs(RS_ZENABLE, 1);
  Rs(RS_ZWRITEENABLE, 0);
  Rs(RS_ZFUNC, 3);
  Rs(RS_ALPHABLENDENABLE, 1);
  Rs(RS_SRCBLEND, BLEND_DESTALPHA);
  Rs(RS_DESTBLEND, BLEND_ONE);
  s->ulApp88Trick = 0;
  // The trick adds 0x80 to the flags passed in, so 0x8 comes back as 0x88, and bit 1 of
  // ulApp88Trick records that it is on.
  EXPECT_EQ(lHwl6App88DepthTrick(ctx.get(), s, 0x8), 0x88u);
  EXPECT_EQ(s->ulApp88Trick & 2, 2u);
  // The depth control then asks for stencil EQUAL with KEEP.
  reg(HWL6_REG_DEPTH_CONTROL) = 0xFFFFFFFF;
  vHwl6App88DepthControl(ctx.get(), s);
  Read();
  // The mask clears bits 8 and 10 to 19 and keeps the rest. The function field at bits 8 to 10
  // then reads 2, which is EQUAL minus one, and the operation fields above it read 0, which is
  // KEEP.
  EXPECT_EQ(Last().at(HWL6_REG_DEPTH_CONTROL), (0xFFFFFFFFu & 0xFFF002FF) | 0x201);
  // A shadow-volume pass with a partial scissor keeps the scissor and ends the trick.
  Rs(RS_ALPHABLENDENABLE, 0);
  Rs(RS_STENCILENABLE, 1);
  Rs(RS_TWOSIDEDSTENCILMODE, 1);
  // 8 is decrement and 7 is increment, both on depth failure: together with two-sided stencil this
  // is the pattern recognised as a shadow-volume pass.
  Rs(RS_STENCILZFAIL, 8);
  Rs(RS_CCW_STENCILZFAIL, 7);
  Rs(RS_STENCILFUNC, 8);
  Rs(RS_ZFUNC, 2);
  ctx->Scissor = {0, 0, 32, 64};
  EXPECT_EQ(lHwl6App88DepthTrick(ctx.get(), s, 0x8), 0x8u);
  // Bit 1, the blended trick, has gone off and bit 0 now marks a stored scissor, whose right edge
  // is checked next.
  EXPECT_EQ(s->ulApp88Trick & 3, 1u);
  EXPECT_EQ(s->alApp88Scissor[2], 32);
  ctx->Scissor = {0, 0, 64, 64};
  lHwl6App88DepthTrick(ctx.get(), s, 0x8);
  EXPECT_EQ(s->ulApp88Trick & 3, 0u) << "the whole target: no substitute";
  Mark();
  vHwl6App88DepthControl(ctx.get(), s);
  Read();
  EXPECT_TRUE(writes.empty()) << "neither case: nothing written";
  ctx->pDepth = nullptr;
}

TEST_F(Hwl6Output, ColourWriteUseFollowsTheTargetsTheProgramWrites) {
  auto t = BindTarget(true);
  Hwl6Program program{};
  // One nibble per target: 0xF0 covers target 1 and 0x0F covers target 0. Only target 0 is bound,
  // so the first value leaves the bound target unwritten.
  program.Info.ulReg143 = 0xF0;  // writes target 1 only
  s->pBoundPixelProgram = &program;
  tail()->ulDbWorkArounds |= 1u << 17;
  Rs(RS_COLORWRITEENABLE, 0xF);
  vHwl6UpdateColorWriteUse(ctx.get(), s);
  EXPECT_TRUE(s->ulValidation & 1u << 20) << "target 0 is bound but not written";
  EXPECT_EQ(reg(HWL6_REG_DEPTH_OVERRIDE) >> 7 & 1, 1u);
  program.Info.ulReg143 = 0x0F;
  vHwl6UpdateColorWriteUse(ctx.get(), s);
  EXPECT_FALSE(s->ulValidation & 1u << 20);
  EXPECT_EQ(reg(HWL6_REG_DEPTH_OVERRIDE) >> 7 & 1, 0u);
  s->pBoundPixelProgram = nullptr;
  // A null program is accepted and gives the same answer as one that misses the bound target.
  vHwl6UpdateColorWriteUse(ctx.get(), s);
  EXPECT_TRUE(s->ulValidation & 1u << 20) << "no program writes nothing";
  tail()->ulDbWorkArounds &= ~(1u << 17);
}

}  // namespace
