// Family-6 depth, stencil, alpha, blend, target-mask, clear-value and sample-mask emitters.
#include "hwl6/output_state.h"

#include <cstring>

#include "core/device_core.h"
#include "core/numeric.h"
#include "core/packet_writers.h"
#include "hwl/output_tables.h"
#include "hwl/packets.h"
#include "hwl6/hwl6.h"
#include "hwl6/settings.h"
#include "hwl6/surface.h"
#include "hwl6/surface_notify.h"
#include "hwl6/surface_slots.h"
#include "blit/bltlib.h"
#include "hwl6/writers.h"

// Translates Direct3D render states into hardware register words, keeping a shadow of them in the
// context state's aulCtxReg. Several functions share a shadow word, above all the depth, blend and
// override controls, so they replace their own bit fields and keep the rest. Some write the packet
// at once; others set a bit in ulGroupDirty and leave the register to be sent with its group. The
// order matters where one function overlays another: the partial-write and application-88
// functions replace fields that the ordinary blend and stencil functions pack, so they take effect
// only if run after them. Sample count and clear values come from the bound surfaces, so a change
// of target calls for those emitters again.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG RS_ZFUNC = 23, RS_ALPHATESTENABLE = 15, RS_SRCBLEND = 19, RS_DESTBLEND = 20, RS_ALPHAREF = 24,
                RS_ALPHAFUNC = 25, RS_ALPHABLENDENABLE = 27, RS_STENCILENABLE = 52, RS_STENCILFAIL = 53,
                RS_STENCILZFAIL = 54, RS_STENCILPASS = 55, RS_STENCILFUNC = 56, RS_STENCILREF = 57,
                RS_STENCILMASK = 58, RS_STENCILWRITEMASK = 59, RS_MULTISAMPLEMASK = 162,
                RS_COLORWRITEENABLE = 168, RS_BLENDOP = 171, RS_TWOSIDEDSTENCILMODE = 185,
                RS_CCW_STENCILFAIL = 186, RS_CCW_STENCILZFAIL = 187, RS_CCW_STENCILPASS = 188,
                RS_CCW_STENCILFUNC = 189, RS_COLORWRITEENABLE1 = 190, RS_BLENDFACTOR = 193,
                RS_SEPARATEALPHABLENDENABLE = 206, RS_SRCBLENDALPHA = 207, RS_DESTBLENDALPHA = 208,
                RS_BLENDOPALPHA = 209;
constexpr ULONG BLEND_ZERO = 1, BLEND_ONE = 2, BLEND_SRCALPHA = 5, BLEND_INVSRCALPHA = 6, BLEND_DESTALPHA = 7,
                BLEND_INVDESTALPHA = 8, BLEND_SRCALPHASAT = 11, BLEND_BOTHSRCALPHA = 12, BLEND_BOTHINVSRCALPHA = 13;
constexpr ULONG kFormatNull = MakeFourcc('N', 'U', 'L', 'L');
constexpr ULONG kGroupColorControl = 0x8, kGroupDepthOverride = 0x10000, kGroupDepthRender = 0x20000;
constexpr ULONG kPixelTargetMaskAndBlend = 0x2100;
constexpr ULONG kCbMsaaPartialWrite = 1u << 2;

ULONG ulRs(const D3dContext* c, ULONG rs) { return ulGetRenderState(c, rs); }
void vSetField(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  // The width must stay below 32 for the shift to be defined. Value bits beyond the width are
  // dropped, not spilled into the next field: shift 4, width 3 and value 5 write 0x50.
  const ULONG mask = ((1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
bool bLate(const D3dContext* c) { return bHwl6LateChip(ulChipCode(c->pDevice), ulChipRevision(c->pDevice)); }
bool bMultisampling(const D3dContext* c) { return (c->ulMsaaFlags & 1) != 0; }
ULONG ulTail(const D3dContext* c, ULONG Hwl6Settings::*field) {
  const Hwl6Settings* t = pHwl6Settings(c->pDevice);
  return t ? t->*field : 0;
}
// Stencil operations and the alpha function take the value minus one, three bits, without a table.
ULONG ulMinusOne(ULONG v) { return (v - 1) & 7; }
ULONG ulWriteMask(const D3dContext* c, ULONG i) {
  // Targets 1 to 3 use consecutive states, 190 to 192, while target 0's state is 168.
  return ulRs(c, i == 0 ? RS_COLORWRITEENABLE : RS_COLORWRITEENABLE1 + i - 1);
}
ULONG& Blend(Hwl6ContextState* s) { return s->aulCtxReg[HWL6_REG_BLEND_CONTROL]; }

}  // namespace

// Builds the float from integer steps, so the result does not depend on the processor's rounding
// mode. Zero and full scale return early as exact 0 and 1; a bit count of 0 or above 16 gives 0.
FLOAT eHwl6UnormToFloat(ULONG a, ULONG n) {
  if (n == 0 || n > 16) return 0.0f;
  const ULONG top = (1u << n) - 1;
  a &= top;
  if (a == 0) return 0.0f;
  if (a == top) return 1.0f;
  // a / (2^n - 1) = the pattern of a repeated to 32 bits / 2^32, to 24 bits rounded by the next bit.
  ULONG v = 0;
  // Eight bits of 0x80 repeat to 0x80808080. When n does not divide 32 the last shift is negative
  // and supplies the remaining low bits: for five bits the shifts run 27, 22, 17, 12, 7, 2, -3.
  for (LONG shift = 32 - static_cast<LONG>(n); shift > -static_cast<LONG>(n); shift -= static_cast<LONG>(n))
    v |= shift >= 0 ? a << shift : a >> -shift;
  // Ends for certain, since a is nonzero here and so v is too.
  LONG hb = 31;
  while (!(v >> hb & 1)) --hb;
  // For 0x80808080 the top 24 bits are 0x808080 and the next bit is 1, giving 0x808081. With
  // exponent 126 the pattern is 0x3F008081, about 0.50196, which is 128/255.
  ULONG m = hb >= 24 ? (v >> (hb - 23)) + ((v >> (hb - 24)) & 1) : v << (23 - hb);
  LONG e = hb - 32 + 127;
  // Rounding can carry into a 25th bit; halving the mantissa and raising the exponent keeps the
  // value.
  if (m >> 24) m >>= 1, ++e;
  const ULONG bits = static_cast<ULONG>(e) << 23 | (m & 0x7FFFFF);
  FLOAT f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void vHwl6EmitDepthFunc(D3dContext* c, Hwl6ContextState* s) {
  ULONG& dc = s->aulCtxReg[HWL6_REG_DEPTH_CONTROL];
  vSetField(&dc, 4, 3, ulHwlCompareCode(ulRs(c, RS_ZFUNC), 3));
  vHwlEmitCtxReg200(c->pCmdBuf, dc);
}

void vHwl6EmitStencil(D3dContext* c, Hwl6ContextState* s) {
  ULONG* r = s->aulCtxReg;
  ULONG& dc = r[HWL6_REG_DEPTH_CONTROL];
  // Shares the register with the depth function in bits 4 to 6, which these fields leave alone.
  // The back-face fields from bit 20 on repeat the front-face ones from bit 8, twelve bits higher.
  vSetField(&dc, 0, 1, ulRs(c, RS_STENCILENABLE) & 1);
  vSetField(&dc, 7, 1, ulRs(c, RS_TWOSIDEDSTENCILMODE) & 1);
  vSetField(&dc, 8, 3, ulHwlCompareCode(ulRs(c, RS_STENCILFUNC), 3));
  vSetField(&dc, 11, 3, ulMinusOne(ulRs(c, RS_STENCILFAIL)));
  // The register holds fail, pass, depth-fail in that order, while the render states are numbered
  // fail, depth-fail, pass.
  vSetField(&dc, 14, 3, ulMinusOne(ulRs(c, RS_STENCILPASS)));
  vSetField(&dc, 17, 3, ulMinusOne(ulRs(c, RS_STENCILZFAIL)));
  vSetField(&dc, 20, 3, ulHwlCompareCode(ulRs(c, RS_CCW_STENCILFUNC), 3));
  vSetField(&dc, 23, 3, ulMinusOne(ulRs(c, RS_CCW_STENCILFAIL)));
  vSetField(&dc, 26, 3, ulMinusOne(ulRs(c, RS_CCW_STENCILPASS)));
  vSetField(&dc, 29, 3, ulMinusOne(ulRs(c, RS_CCW_STENCILZFAIL)));
  // Reference 0x01, read mask 0xFF and write mask 0x0F pack to 0x0FFF01. Both faces receive the
  // same three bytes, and the top byte of each register is kept.
  const ULONG bytes = (ulRs(c, RS_STENCILREF) & 0xFF) | (ulRs(c, RS_STENCILMASK) & 0xFF) << 8 |
                      (ulRs(c, RS_STENCILWRITEMASK) & 0xFF) << 16;
  for (ULONG k = 0; k < 2; ++k) r[HWL6_REG_STENCIL_REF + k] = (r[HWL6_REG_STENCIL_REF + k] & 0xFF000000u) | bytes;
  vHwlEmitCtxReg200(c->pCmdBuf, dc);
  vHwl6EmitCtxReg268(c->pCmdBuf, r[HWL6_REG_STENCIL_REF]);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_STENCIL_REF + 1, r[HWL6_REG_STENCIL_REF + 1]);
}

void vHwl6EmitDepthClearValues(D3dContext* c, Hwl6ContextState* s) {
  SurfRecord* z = c->pDepth;
  // Without a depth surface there is no clear value to load, and the registers keep what they had.
  if (!z) return;
  const Hwl6SurfWords* w = pHwl6Words(z);
  s->aulCtxReg[HWL6_REG_CLEAR_DEPTH] = w->aulLastClear[0];
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_CLEAR_DEPTH, w->aulLastClear[0]);
  s->aulCtxReg[10] = w->aulLastClear[1];
  vHwl6EmitCtxReg10(w->aulLastClear[1], c->pCmdBuf);
}

void vHwl6ApplyDepthReadBit(D3dContext* c, Hwl6ContextState* s) {
  // One validation bit controls a field that sits in different registers: bit 15 of the render
  // control on late chips, bit 9 of the override on the rest. Just the group that was changed is
  // marked for sending.
  const ULONG bit = (s->ulValidation >> 2) & 1;
  if (bLate(c)) {
    vSetField(&s->aulCtxReg[HWL6_REG_DEPTH_RENDER_CONTROL], 15, 1, bit);
    s->ulGroupDirty |= kGroupDepthRender;
  } else {
    vSetField(&s->aulCtxReg[HWL6_REG_DEPTH_OVERRIDE], 9, 1, bit);
    s->ulGroupDirty |= kGroupDepthOverride;
  }
}

void vHwl6EmitAlphaTest(D3dContext* c, Hwl6ContextState* s) {
  ULONG* r = s->aulCtxReg;
  const bool coverage = bHwlAlphaToCoverage(c) != FALSE;
  // Alpha to coverage turns the alpha test off, whatever the application asked for. Otherwise the
  // enable goes to bit 3 above the function: enabled with function 7 gives 0xE.
  const ULONG enable = coverage ? 0 : ulRs(c, RS_ALPHATESTENABLE) & 1;
  r[HWL6_REG_ALPHA_TEST] = (r[HWL6_REG_ALPHA_TEST] & ~0xFu) | enable << 3 | ulMinusOne(ulRs(c, RS_ALPHAFUNC));
  const FLOAT ref = eHwl6UnormToFloat(ulRs(c, RS_ALPHAREF), 8);
  // The register takes the float's bit pattern, so it is copied and not converted; reference 128
  // arrives as about 0.50196.
  std::memcpy(&r[HWL6_REG_ALPHA_REF], &ref, 4);
  vEmitCtxRegs260_270(c->pCmdBuf, r[HWL6_REG_ALPHA_TEST], r[HWL6_REG_ALPHA_REF]);
}

void vHwl6PackColorBlend(D3dContext* c, Hwl6ContextState* s) {
  ULONG src = ulRs(c, RS_SRCBLEND), dst = ulRs(c, RS_DESTBLEND);
  const SurfRecord* t0 = c->apTarget[0];
  if (t0 && !bFormatHasAlpha(&t0->PixelFormat)) {
    // Without a destination alpha channel, alpha reads as one.
    auto noAlpha = [](ULONG f) {
      // With destination alpha equal to one, its inverse is zero, and so is the saturated source
      // factor, the smaller of source alpha and one minus destination alpha.
      return f == BLEND_DESTALPHA ? BLEND_ONE : (f == BLEND_INVDESTALPHA || f == BLEND_SRCALPHASAT) ? BLEND_ZERO : f;
    };
    src = noAlpha(src);
    dst = noAlpha(dst);
  }
  // On late chips a combined source factor sets both factors, whatever the destination state says:
  // source 12 becomes source 5 with destination 6. A combined value in the destination state alone
  // stands for its simple factor.
  if (bLate(c) && src == BLEND_BOTHSRCALPHA) {
    src = BLEND_SRCALPHA, dst = BLEND_INVSRCALPHA;
  } else if (bLate(c) && src == BLEND_BOTHINVSRCALPHA) {
    src = BLEND_INVSRCALPHA, dst = BLEND_SRCALPHA;
  } else if (dst == BLEND_BOTHSRCALPHA) {
    dst = BLEND_SRCALPHA;
  } else if (dst == BLEND_BOTHINVSRCALPHA) {
    dst = BLEND_INVSRCALPHA;
  }
  ULONG& w = Blend(s);
  // The colour half takes bits 0 to 12: source factor, function, destination factor. The alpha
  // half repeats this layout 16 bits higher, with bit 29 as the separate-alpha switch.
  vSetField(&w, 0, 5, ulHwlColorFactor(src));
  vSetField(&w, 8, 5, ulHwlColorFactor(dst));
  vSetField(&w, 5, 3, ulHwlBlendFunction(ulRs(c, RS_BLENDOP)));
}

void vHwl6PackAlphaBlend(D3dContext* c, Hwl6ContextState* s) {
  ULONG src = ulRs(c, RS_SRCBLENDALPHA), dst = ulRs(c, RS_DESTBLENDALPHA);
  ULONG& w = Blend(s);
  vSetField(&w, 29, 1, ulRs(c, RS_SEPARATEALPHABLENDENABLE) & 1);
  ULONG fs = ulHwlAlphaFactor(src), fd = ulHwlAlphaFactor(dst);
  // Applied after the table lookup, because the pair replaces both results; 4 and 5 are already
  // hardware factor codes, unlike the render-state values in the colour function.
  if (bLate(c) && src == BLEND_BOTHSRCALPHA) fs = 4, fd = 5;
  else if (bLate(c) && src == BLEND_BOTHINVSRCALPHA) fs = 5, fd = 4;
  vSetField(&w, 16, 5, fs);
  vSetField(&w, 24, 5, fd);
  vSetField(&w, 21, 3, ulHwlBlendFunction(ulRs(c, RS_BLENDOPALPHA)));
}

void vHwl6PackAlphaFromColor(D3dContext* c, Hwl6ContextState* s) {
  ULONG& w = Blend(s);
  // Separate alpha is switched on even though the application did not ask for it, so that alpha
  // can keep blending by the colour states while the colour half holds something else.
  w |= 1u << 29;
  vSetField(&w, 16, 5, ulHwlAlphaFactor(ulRs(c, RS_SRCBLEND)));
  vSetField(&w, 24, 5, ulHwlAlphaFactor(ulRs(c, RS_DESTBLEND)));
  const ULONG op = ulRs(c, RS_BLENDOP);
  // An operation of 6 or more leaves the alpha function field as it was.
  if (op < 6) vSetField(&w, 21, 3, ulHwlBlendFunction(op));
}

void vHwl6EmitBlend(D3dContext* c, Hwl6ContextState* s) {
  // With blending off neither the shadow nor the registers change, so the last blend word stays in
  // place.
  if (!ulRs(c, RS_ALPHABLENDENABLE)) return;
  vHwl6PackColorBlend(c, s);
  vHwl6PackAlphaBlend(c, s);
  FLOAT rgba[4];
  vColorToFloat4(ulRs(c, RS_BLENDFACTOR), rgba);
  std::memcpy(&s->aulCtxReg[HWL6_REG_BLEND_CONSTANT], rgba, sizeof(rgba));
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, HWL6_REG_BLEND_CONSTANT, &s->aulCtxReg[HWL6_REG_BLEND_CONSTANT], 4,
               TRUE);
  // One blend word is passed for registers 480 to 483, so the targets share the same blend setup.
  vHwl6EmitCtxRegs480_483(c->pCmdBuf, Blend(s));
}

void vHwl6ApplyMsaaPartialWriteFix(D3dContext* c, Hwl6ContextState* s) {
  // Replaces a partial channel mask by a full one and lets the blender preserve the unwritten
  // channels. This is done for alpha alone (8) and colour alone (7); other partial masks get their
  // metadata expanded instead.
  if (!(ulTail(c, &Hwl6Settings::ulCbWorkArounds) & kCbMsaaPartialWrite)) return;
  const ULONG m = ulRs(c, RS_COLORWRITEENABLE) & 0xF;
  const bool blending = ulRs(c, RS_ALPHABLENDENABLE) != 0;
  ULONG flag = 0;
  if (bMultisampling(c) && (m == 8 || m == 7)) {
    ULONG& w = Blend(s);
    if (m == 8) {
      // Alpha only: colour keeps the destination, alpha blends as asked (ONE without blending).
      w = (w & 0xFFFFE100) | 0x100;
      if (!blending) w = (w & 0xE001FFFF) | 0x20010000;
      else if (ulRs(c, RS_SEPARATEALPHABLENDENABLE) & 1) vHwl6PackAlphaBlend(c, s);
      else vHwl6PackAlphaFromColor(c, s);
    } else {
      // Colour only: alpha keeps the destination.
      w = (w & 0xE100FFFF) | 0x1000000;
      if (!blending) w = (w & 0xFFFFE001) | 1;
      else vHwl6PackColorBlend(c, s);
      // Without the separate-alpha bit the alpha half just written would not count; the colour
      // packing does not set it.
      w |= 1u << 29;
    }
    s->ulGroupDirty |= kGroupColorControl;
    // All four channels of target 0 are now written, since the blend factors do the masking.
    s->aulCtxReg[HWL6_REG_TARGET_MASK] = 0xF;
    vSetField(&s->aulCtxReg[HWL6_REG_COLOR_CONTROL], 8, 8, 1);
    // Taken out of the dirty word so that the ordinary mask and blend emitters do not overwrite
    // the values just built.
    c->ulDirtyB &= ~kPixelTargetMaskAndBlend;
    s->ulSpecialPass = (s->ulSpecialPass & ~1u) | 2u;
    return;
  }
  // Masks such as 5 end here: target 0 is expanded and bit 0 of the special pass records it. Masks
  // 0 and 15 need neither treatment.
  if (bMultisampling(c) && m != 0 && m != 15) {
    if (SurfRecord* t = c->apTarget[0]) {
      vHwl6ClearPendingFlag(t);
      dHwl6ExpandSurfaceMetadata(c->pDevice, t);
    }
    flag = 1;
  }
  // Bit 1 means an earlier call had replaced the mask and blend words. Marking them dirty brings
  // the ordinary values back once, before the bit is cleared below.
  if (s->ulSpecialPass & 2) c->ulDirtyB |= kPixelTargetMaskAndBlend;
  s->ulSpecialPass = (s->ulSpecialPass & ~3u) | flag;
}

void vHwl6EmitTargetMask(D3dContext* c, Hwl6ContextState* s) {
  ULONG mask = 0;
  bool writes = false;
  for (ULONG i = 0; i < 4; ++i) {
    const ULONG w = ulWriteMask(c, i);
    const SurfRecord* t = c->apTarget[i];
    ULONG nibble;
    // Targets in the first mask spread the red enable over four channels. Those in the second
    // widen red to bits 0 and 1 and green to bits 2 and 3, so a write mask of 2 gives 0xC.
    if (s->aulTargetMask[0] & (1u << i)) nibble = (w & 1) ? 0xF : 0;
    else if (s->aulTargetMask[1] & (1u << i)) nibble = ((w & 1) ? 0x3 : 0) | ((w & 2) ? 0xC : 0);
    else if (t && t->ulFormatCode == kFormatNull) nibble = 0;
    else nibble = w & 0xF;
    mask |= nibble << (4 * i);
    // An unbound target still adds its nibble to the mask but does not count as a write. If
    // nothing bound is written, late chips get 1 in the colour control's field at bit 4.
    if (t && nibble) writes = true;
  }
  s->aulCtxReg[HWL6_REG_TARGET_MASK] = mask;
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_TARGET_MASK, mask);
  if (bLate(c)) {
    vSetField(&s->aulCtxReg[HWL6_REG_COLOR_CONTROL], 4, 3, writes ? 0 : 1);
    s->ulGroupDirty |= kGroupColorControl;
  }
}

void vHwl6EmitTargetClearColor(D3dContext* c, Hwl6ContextState* s) {
  SurfRecord* t = c->apTarget[0];
  if (!t) return;
  Hwl6SurfWords* w = pHwl6Words(t);
  std::memcpy(&s->aulCtxReg[HWL6_REG_CLEAR_COLOR], w->aulLastClear, sizeof(w->aulLastClear));
  const ULONG chip = ulChipCode(c->pDevice);
  // Other chips update the shadow copy without a packet for the clear colour; the colour word
  // below is sent on all of them.
  if ((chip >= 70 && chip <= 72) || chip == 75) {
    bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, HWL6_REG_CLEAR_COLOR, &s->aulCtxReg[HWL6_REG_CLEAR_COLOR], 4, TRUE);
  }
  // Uses the same two target masks as vHwl6EmitTargetMask, so the widened channel mask and the
  // alternate colour word go together.
  const bool alternate = ((s->aulTargetMask[0] | s->aulTargetMask[1]) & 1) != 0;
  vHwl6EmitColorInfo(0, c->pCmdBuf, alternate ? w->ulColorInfo2 : w->ulColorInfo);
}

void vHwl6EmitSampleMask(D3dContext* c, Hwl6ContextState* s) {
  ULONG& w = s->aulCtxReg[HWL6_REG_SAMPLE_MASK];
  const ULONG requested = ulRs(c, RS_MULTISAMPLEMASK);
  if (bMultisampling(c) && requested != 0xFFFFFFFF) {
    const ULONG n = c->apTarget[0] ? c->apTarget[0]->ulSampleCount : 0;
    // The mask is cut to the target's samples and then copied into all four bytes: a request of
    // 0x5 with four samples gives 0x05050505. The multiplication cannot carry between bytes, as m
    // is at most 0xFF.
    const ULONG m = requested & (n >= 8 ? 0xFFu : (1u << n) - 1);
    w = m * 0x01010101u;
  } else {
    w = 0xFFFFFFFF;
  }
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_SAMPLE_MASK, w);
}

// ---- multisampling ----

namespace {
constexpr ULONG RS_MULTISAMPLEANTIALIAS = 161;
constexpr ULONG kCtxTemporal = 0x8, kCtxSuperSample = 0x10;
constexpr ULONG kBrillDbAaDepth = 1u << 1, kBrillMiscGuardBand = 1u << 0;
// Keeps four bits of each signed coordinate in two's complement, x in the low nibble: (-3, 5)
// becomes 0x5D.
ULONG ulNibbles(const BltPoint& p) { return (static_cast<ULONG>(p.x) & 0xF) | (static_cast<ULONG>(p.y) & 0xF) << 4; }
// The chips whose 8-sample layouts keep the depth-block registers as they are.
bool bKeepsDbRegisters(ULONG chip, ULONG rev) {
  // These are the same chips and revisions for which bHwl6SampleCountSupported refuses eight
  // samples, so the two lists need to be kept in step.
  return ((chip == 71 || chip == 72) && (rev <= 20 || (rev >= 61 && rev <= 80))) || chip == 75 ||
         ((chip == 81 || chip == 82) && rev >= 41 && rev <= 60) || (chip == 85 && rev >= 1 && rev <= 254);
}
}  // namespace

void vHwl6FillSamplePositions(ULONG set, ULONG n, ULONG pass, ULONG words[4]) {
  const BltPoint* p = pHwl6PositionSet(set, n, pass);
  for (ULONG r = 0; r < 4; ++r) {
    words[r] = 0;
    // The first three words begin at sample 0 and the fourth at sample 4, wrapping at n. Two
    // samples fill a word as 0, 1, 0, 1; with eight, words 2 and 3 together hold all of them. A
    // missing position set leaves zeros.
    const ULONG first = r == 3 ? 4 : 0;
    for (ULONG k = 0; p && k < 4; ++k) words[r] |= ulNibbles(p[(first + k) % n]) << (8 * k);
  }
}

void vHwl6UpdateAaDepthBits(D3dContext* c, Hwl6ContextState* s) {
  if (!(ulTail(c, &Hwl6Settings::ulBrillDbWorkArounds) & kBrillDbAaDepth)) return;
  ULONG& o = s->aulCtxReg[HWL6_REG_DEPTH_OVERRIDE];
  // Bits 21 to 25 are cleared first so that leaving eight samples removes the override. The test
  // reads ulMsaaSamples, which vHwl6EmitMultisample must therefore have updated before the call.
  o &= ~(0x1Fu << 21);
  const SurfRecord* t = c->apTarget[0];
  if (s->ulMsaaSamples == 8 && t && !(pHwl6Words(const_cast<SurfRecord*>(t))->ulColorInfo & (1u << 25))) o |= 0xC00000;
  s->ulGroupDirty |= kGroupDepthOverride;
}

void vHwl6UpdateGuardBandLimits(D3dContext* c, Hwl6ContextState* s, ULONG oldCode, ULONG code) {
  if (!(ulTail(c, &Hwl6Settings::ulBrillMiscWorkArounds) & kBrillMiscGuardBand) || oldCode == code) return;
  // Code 1 is two samples. Entering it narrows the limits, leaving it restores 16384 for both, and
  // a change between other codes, such as 2 to 3, does nothing.
  if (code == 1) s->afGuardBand[0] = 4096.0f, s->afGuardBand[1] = 12288.0f;
  else if (oldCode == 1) s->afGuardBand[0] = s->afGuardBand[1] = 16384.0f;
  else return;
  c->ulDirtyA |= 0x100;  // viewport and guard band again
}

void vHwl6EmitMultisample(D3dContext* c, Hwl6ContextState* s) {
  DeviceRecord* d = c->pDevice;
  ULONG* r = s->aulCtxReg;
  ULONG& aa = r[HWL6_REG_AA_CONFIG];
  ULONG& mode = r[HWL6_REG_SC_MODE_MS];
  // Must be read before the field is rewritten: the register switch and the guard band below act
  // on the change from old to new code.
  const ULONG oldCode = aa & 3;
  if (bMultisampling(c)) {
    ULONG n = c->apTarget[0] ? c->apTarget[0]->ulSampleCount : 0;
    // A count above eight is handled as no samples.
    if (n > 8) n = 0;
    s->ulMsaaSamples = n;
    vSetField(&aa, 0, 2, ulHwlSampleCountLog2(n));
    vSetField(&mode, 0, 1, (ulRs(c, RS_MULTISAMPLEANTIALIAS) & 1) || c->ulMsaaOverride == 2 ? 1 : 0);
    const bool temporal = (c->ulMsaaFlags & kCtxTemporal) && ulSettingOf(d, SET_TemporalAAMultiplier) == 2;
    vSetField(&aa, 13, 4, ulHwlMaxSampleDistance(n, temporal ? TRUE : FALSE));
    r[HWL6_REG_LINE_CONTROL] |= 1u << 9;
    s->ulGroupDirty |= 0x40;
    // Set 1 is the shared pattern; the super-sampling sets 2 and 3 give each GPU its own
    // positions, with the GPU index as the pass. The sample distance is recomputed for them.
    ULONG set = 1;
    if (c->ulMsaaFlags & kCtxSuperSample) {
      vSetField(&aa, 13, 4, ulHwlMaxSampleDistance(n, TRUE));
      set = ulSettingOf(d, SET_GemelSuperAA2XSS) ? 3 : 2;
    }
    for (ULONG g = 0; g < HWL6_TILE_GPUS; ++g) {
      ULONG words[4];
      // One pass alternates its positions from frame to frame under temporal multisampling.
      if (set == 1 && temporal) vHwl6FillSamplePositions(2, n, s->ulTemporalFrame & 1, words);
      else vHwl6FillSamplePositions(set, n, set == 1 ? 0 : g, words);
      // Stored by word first and GPU second, the arrangement in which the emitter takes its four
      // arrays.
      for (ULONG k = 0; k < 4; ++k) s->aulSampleLoc[k][g] = words[k];
    }
    s->aulSamplePosMode[0] = set == 1 ? 1 : 2;
    vHwl6EmitSamplePositionsPerGpu(s->aulSamplePosMode[0], s->aulSampleLoc[0], c->pCmdBuf, s->aulSampleLoc[1],
                                   s->aulSampleLoc[2], s->aulSampleLoc[3], n);
    if (ulChipCode(d) != 70) {
      // The centroid words come from GPU 0's positions. Two and four samples fit in one word, used
      // twice; eight need the two words that hold samples 0 to 3 and 4 to 7.
      if (n == 2) s->aulCentroid[0] = s->aulCentroid[1] = s->aulSampleLoc[0][0];
      else if (n == 4) s->aulCentroid[0] = s->aulCentroid[1] = s->aulSampleLoc[1][0];
      else if (n == 8) s->aulCentroid[0] = s->aulSampleLoc[2][0], s->aulCentroid[1] = s->aulSampleLoc[3][0];
    }
  } else {
    mode &= ~1u;
    aa &= ~(0x3u | 0xFu << 13);
    s->ulMsaaSamples = 0;
  }
  const ULONG code = aa & 3;
  if (code != oldCode && !bKeepsDbRegisters(ulChipCode(d), ulChipRevision(d))) {
    if (const Hwl6Settings* t = pHwl6Settings(d)) {
      // The depth-block registers change just on crossing into or out of eight samples, code 3.
      // Going from two to four writes nothing here.
      if (code == 3 && oldCode < 3) {
        s->aulConfig260C[0] = t->ulDbDebug8x, s->aulConfig260E[0] = t->ulDbWatermarks8x;
        vHwl6EmitConfigRegs1548_1550(c->pCmdBuf, s->aulConfig260C[0], s->aulConfig260E[0]);
      } else if (oldCode == 3) {
        s->aulConfig260C[0] = t->aulDbDebug[0], s->aulConfig260E[0] = t->aulDbWatermarks[0];
        vHwl6EmitConfigRegs1548_1550(c->pCmdBuf, s->aulConfig260C[0], s->aulConfig260E[0]);
      }
    }
  }
  s->ulMsaaCode = code;
  vHwl6UpdateAaDepthBits(c, s);
  vHwl6UpdateGuardBandLimits(c, s, oldCode, code);
  vHwl6EmitCtxReg659(c->pCmdBuf, mode, s->aulTile22C8);  // per GPU while bit 12 is set
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_AA_CONFIG, aa);
  s->ulGroupDirty |= 0x4;
}

// ---- hierarchical stencil ----

namespace {
constexpr ULONG kDbStencilCompareUse = 1u << 23;
constexpr ULONG OP_KEEP = 1, CMP_NEVER = 1, CMP_ALWAYS = 8;
// True when some operation can change the stencil value and the test also depends on it. NEVER and
// ALWAYS give the same answer for every stored value.
bool bStencilActive(const D3dContext* c, ULONG fail, ULONG zfail, ULONG pass, ULONG func) {
  const bool writes = ulRs(c, fail) != OP_KEEP || ulRs(c, zfail) != OP_KEEP || ulRs(c, pass) != OP_KEEP;
  const ULONG f = ulRs(c, func);
  return writes && f != CMP_NEVER && f != CMP_ALWAYS;
}
}  // namespace

void vHwl6UpdateStencilCompareUse(D3dContext* c, Hwl6ContextState* s) {
  if (!(ulTail(c, &Hwl6Settings::ulDbWorkArounds) & kDbStencilCompareUse)) return;
  ULONG& o = s->aulCtxReg[HWL6_REG_DEPTH_OVERRIDE];
  o &= ~(0xFu << 2);
  bool active = bStencilActive(c, RS_STENCILFAIL, RS_STENCILZFAIL, RS_STENCILPASS, RS_STENCILFUNC);
  // The back-face states count in two-sided mode only, and are needed just when the front face did
  // not already qualify.
  if (!active && (ulRs(c, RS_TWOSIDEDSTENCILMODE) & 1))
    active = bStencilActive(c, RS_CCW_STENCILFAIL, RS_CCW_STENCILZFAIL, RS_CCW_STENCILPASS, RS_CCW_STENCILFUNC);
  const SurfRecord* z = c->pDepth;
  if (active && z) {
    const ULONG* words = pHwl6Words(const_cast<SurfRecord*>(z))->aulHiStencilCompare;
    const ULONG writeMask = ulRs(c, RS_STENCILWRITEMASK) & 0xFF;
    // Bits 12 to 19 of a compare word are its mask. The bit is set if the stencil writes can
    // change bits the comparison looks at: mask 0x0F with write mask 0xF0 sets nothing, with 0x08
    // it does.
    if ((words[0] >> 12 & 0xFF) & writeMask) o |= 1u << 3;
    if ((words[1] >> 12 & 0xFF) & writeMask) o = (o & ~(1u << 4)) | 1u << 5;
  }
  s->ulGroupDirty |= kGroupDepthOverride;
}

void vHwl6UpdateHiStencil(D3dContext* c, Hwl6ContextState* s) {
  SurfRecord* z = c->pDepth;
  if (!z || !(z->ulSurfFlags & HWL6_SURF_METADATA) || !ulRs(c, RS_STENCILENABLE)) return;
  Hwl6SurfWords* w = pHwl6Words(z);
  // Updates the two compare words kept on the surface. It has to run before
  // vHwl6UpdateStencilCompareUse, which reads them, and before the packet that sends them.
  vHwlHiStencilRule(c, ulTail(c, &Hwl6Settings::ulHiSEnabled), w->aulLastClear[1] & 0xFF, &w->aulHiStencilCompare[0],
                    &w->aulHiStencilCompare[1]);
  vHwl6UpdateStencilCompareUse(c, s);
  vHwl6EmitCtxRegs842_843(c->pCmdBuf, w->aulHiStencilCompare[0], w->aulHiStencilCompare[1]);
}

// ---- alpha to mask ----

void vHwl6EmitAlphaToMask(D3dContext* c, Hwl6ContextState* s) {
  ULONG& atm = s->aulCtxReg[HWL6_REG_ALPHA_TO_MASK];
  if (bHwlAlphaToCoverage(c)) {
    atm |= 1;
    FLOAT k[4];
    // The constants are stored twice, as the sharpening values and as the shader constants sent
    // here; if the helper declines, both keep their earlier contents.
    if (bHwlAlphaSharpenConsts(c, s->pBoundPixelProgram ? TRUE : FALSE, k)) {
      std::memcpy(s->afAlphaSharpen, k, sizeof(k));
      std::memcpy(s->aulAlu252, k, sizeof(k));
      vHwl6EmitAluConsts1008(s, c);
    }
  } else {
    atm &= ~1u;
  }
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_ALPHA_TO_MASK, atm);
}

// ---- application 88 ----

namespace {
constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14;
constexpr ULONG OP_INCR = 7, OP_DECR = 8, CMP_LESS = 2, CMP_EQUAL = 3, CMP_LESSEQUAL = 4;
constexpr ULONG kTrickScissor = 0x1, kTrickActive = 0x2;
constexpr ULONG kPixelDepthControl = 0x80;
constexpr ULONG kPsFlagStencilReplace = 1u << 6;
}  // namespace

ULONG lHwl6App88DepthTrick(D3dContext* c, Hwl6ContextState* s, ULONG word) {
  ULONG& trick = s->ulApp88Trick;
  const ULONG zfail = ulRs(c, RS_STENCILZFAIL), ccwZfail = ulRs(c, RS_CCW_STENCILZFAIL);
  // Recognises a depth-fail shadow volume: the two faces count in opposite directions, depth is
  // not written and the stencil function is ALWAYS.
  const bool shadowVolume = ulRs(c, RS_STENCILENABLE) && ulRs(c, RS_TWOSIDEDSTENCILMODE) == 1 &&
                            ((zfail == OP_INCR && ccwZfail == OP_DECR) || (zfail == OP_DECR && ccwZfail == OP_INCR)) &&
                            ulRs(c, RS_ZWRITEENABLE) == 0 && ulRs(c, RS_STENCILFUNC) == CMP_ALWAYS;
  const ULONG zfunc = ulRs(c, RS_ZFUNC);
  if (shadowVolume && ulRs(c, RS_ZENABLE) == 0) {
    // The returned word gains the depth-control bit just when the trick was active, so turning it
    // off costs one update and later calls pass the word through.
    if (!(trick & kTrickActive)) return word;
    trick &= ~kTrickActive;
    return word | kPixelDepthControl;
  }
  if (shadowVolume && (zfunc == CMP_LESSEQUAL || zfunc == CMP_LESS) && c->pDepth) {
    const SurfRecord* t0 = c->apTarget[0];
    const RECTL& r = c->Scissor;
    // A volume pass limited to part of the target has its rectangle saved: 0, 0, 640, 480 on a
    // 1024 by 768 target sets the scissor bit and stores the four edges. A scissor covering the
    // whole target clears the bit instead.
    const bool whole = t0 && r.left == 0 && r.top == 0 && r.right == static_cast<LONG>(t0->ulWidth) &&
                       r.bottom == static_cast<LONG>(t0->ulHeight);
    if (whole) {
      trick &= ~(kTrickScissor | kTrickActive);
    } else {
      trick = (trick | kTrickScissor) & ~kTrickActive;
      s->alApp88Scissor[0] = r.left, s->alApp88Scissor[1] = r.top;
      s->alApp88Scissor[2] = r.right, s->alApp88Scissor[3] = r.bottom;
    }
    return word;
  }
  // A pass that adds light weighted by destination alpha, without depth writes, switches the trick
  // on. The first draw that fits none of the patterns switches it off below and asks for the depth
  // control again.
  if (ulRs(c, RS_ZENABLE) && !ulRs(c, RS_ZWRITEENABLE) && (zfunc == CMP_EQUAL || zfunc == CMP_LESSEQUAL) &&
      ulRs(c, RS_ALPHABLENDENABLE) && ulRs(c, RS_SRCBLEND) == BLEND_DESTALPHA && ulRs(c, RS_DESTBLEND) == BLEND_ONE) {
    trick |= kTrickActive;
    return word | kPixelDepthControl;
  }
  if (trick & kTrickActive) {
    trick &= ~kTrickActive;
    return word | kPixelDepthControl;
  }
  return word;
}

void vHwl6App88DepthControl(D3dContext* c, Hwl6ContextState* s) {
  ULONG& dc = s->aulCtxReg[HWL6_REG_DEPTH_CONTROL];
  ULONG& ref = s->aulCtxReg[HWL6_REG_STENCIL_REF];
  const Hwl6Program* p = s->pBoundPixelProgram;
  // The program's flag wins over the active trick. Both cases overwrite stencil fields in the
  // shared shadow words, so the application's own values return only when vHwl6EmitStencil packs
  // them again.
  if (p && (p->Info.ulFlags & kPsFlagStencilReplace)) {
    // Stencil on, ALWAYS, the three front operations REPLACE.
    dc = (dc & 0xFFF497FF) | 0x49701;
    // Reference 0 with both masks at 0xFF: the program's pass writes zero to the whole stencil
    // byte.
    ref = (ref & 0xFF000000) | 0xFFFF00;
  } else if (s->ulApp88Trick & kTrickActive) {
    // Stencil on, EQUAL, operations KEEP.
    dc = (dc & 0xFFF002FF) | 0x201;
    // Reference 0 with EQUAL lets through just the pixels whose masked stencil is zero; the masks
    // are left as set.
    ref &= ~0xFFu;
  } else {
    return;
  }
  vHwlEmitCtxReg200(c->pCmdBuf, dc);
  vHwl6EmitCtxReg268(c->pCmdBuf, ref);
}

// ---- colour-write use ----

void vHwl6UpdateColorWriteUse(D3dContext* c, Hwl6ContextState* s) {
  constexpr ULONG kValidateNoColour = 1u << 20, kDbColourUse = 1u << 17, kDbDepthUse = 1u << 16;
  const Hwl6Program* p = s->pBoundPixelProgram;
  ULONG w = 0;
  if (p) {
    // The program's output mask (register 143) names the targets it writes.
    for (ULONG i = 0; i < 4; ++i)
      if (c->apTarget[i] && (p->Info.ulReg143 >> (4 * i) & 0xF)) w |= ulWriteMask(c, i);
  }
  // Updated even when neither workaround is on, since the early return comes after it.
  s->ulValidation = (s->ulValidation & ~kValidateNoColour) | (w == 0 ? kValidateNoColour : 0);
  const ULONG db = ulTail(c, &Hwl6Settings::ulDbWorkArounds);
  if (!(db & (kDbColourUse | kDbDepthUse))) return;
  ULONG k = 0;
  if (db & kDbColourUse) k = (s->ulValidation & kValidateNoColour) ? 1 : 0;
  // Overrides the colour result: a bound depth surface with a render format other than 1 forces
  // the field to 1 even if colour is written.
  if ((db & kDbDepthUse) && c->pDepth && pHwl6Words(c->pDepth)->ulRenderFormat != 1) k = 1;
  vSetField(&s->aulCtxReg[HWL6_REG_DEPTH_OVERRIDE], 7, 1, k);
  s->ulGroupDirty |= kGroupDepthOverride;
}
