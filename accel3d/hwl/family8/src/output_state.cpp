// Family-8 depth, stencil, alpha, blend, colour-output and sample-mask state: Direct3D values through
// the translation tables (an out-of-range value takes the table's default, never an index past it)
// into the register images of the context state, written at once or left to the dirty groups.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/numeric.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/output_tables.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "hwl8/output_state.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"
#include "surface_internal.h"
#include "validate_parts.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);
// Defined in multisample.cpp and declared here by hand, so a change of signature has to be made in
// both places.
void vHwl8EmitSampleLocations(D3dContext* context, HwlContextState* state, ULONG sampleCount);
void vHwl8EmitPixelSampleLocations(D3dContext* context, HwlContextState* state, ULONG type);
void vHwl8EmitCentroidPriority(D3dContext* context, HwlContextState* state, ULONG type);

namespace {

// Render-state numbers.
constexpr ULONG RS_ALPHATESTENABLE = 15, RS_SRCBLEND = 19, RS_DESTBLEND = 20, RS_ALPHAREF = 24, RS_ALPHAFUNC = 25,
                RS_ALPHABLENDENABLE = 27, RS_STENCILENABLE = 52, RS_STENCILFAIL = 53, RS_STENCILZFAIL = 54,
                RS_STENCILPASS = 55, RS_STENCILFUNC = 56, RS_STENCILREF = 57, RS_STENCILMASK = 58,
                RS_STENCILWRITEMASK = 59, RS_MULTISAMPLEMASK = 162, RS_COLORWRITEENABLE = 168, RS_BLENDOP = 171,
                RS_TWOSIDEDSTENCILMODE = 185, RS_CCW_STENCILFAIL = 186, RS_CCW_STENCILZFAIL = 187,
                RS_CCW_STENCILPASS = 188, RS_CCW_STENCILFUNC = 189, RS_COLORWRITEENABLE1 = 190,
                RS_BLENDFACTOR = 193, RS_SRGBWRITEENABLE = 194, RS_SEPARATEALPHABLENDENABLE = 206,
                RS_SRCBLENDALPHA = 207, RS_DESTBLENDALPHA = 208, RS_BLENDOPALPHA = 209,
                RS_MULTISAMPLEANTIALIAS = 161, RS_ANTIALIASEDLINEENABLE = 176;
// Registers, relative to 0xA000.
constexpr ULONG REG_TARGET_MASK = 0x8E, REG_ALPHA_TEST = 0x104, REG_BLEND_CONSTANT = 0x105, REG_STENCIL_REF = 0x10C,
                REG_ALPHA_REF = 0x10E, REG_BLEND_CONTROL = 0x1E0, REG_DEPTH_CONTROL = 0x200, REG_COLOR_CONTROL = 0x202,
                REG_SAMPLE_MASK = 0x30E, REG_SC_MODE0 = 0x292, REG_ALPHA_TO_MASK = 0x2DC,
                REG_MS_DEPTH_CONTROL = 0x201, REG_COUNT_CONTROL = 1;
// Bits of ulGroupDirty. A writer that changes an image without emitting it sets the group's bit,
// so that the group is written later.
constexpr ULONG kGroupBlend = 1u << 9, kGroupDepthControl = 1u << 13, kGroupDepthTarget = 1u << 5;
constexpr ULONG STENCILOP_REPLACE = 3, STENCILOP_INCR = 7, STENCILOP_DECR = 8, CMP_NEVER = 1, CMP_ALWAYS = 8;
constexpr ULONG kFormatNull = MakeFourcc('N', 'U', 'L', 'L');
// The half-float target formats.
constexpr ULONG kFormatR16F = 111, kFormatG16R16F = 112, kFormatA16B16G16R16F = 113;

// Blend values.
constexpr ULONG BLEND_ZERO = 1, BLEND_ONE = 2, BLEND_SRCALPHA = 5, BLEND_INVSRCALPHA = 6, BLEND_DESTALPHA = 7,
                BLEND_INVDESTALPHA = 8, BLEND_SRCALPHASAT = 11, BLEND_BOTHSRCALPHA = 12, BLEND_BOTHINVSRCALPHA = 13;
constexpr ULONG BLENDOP_MIN = 4, BLENDOP_MAX = 5;

ULONG ulRs(const D3dContext* c, ULONG state) { return ulGetRenderState(c, state); }

// Replaces one bit field and keeps the rest of the word. A value too wide for the field is cut to
// its low bits, so it cannot spill into a neighbour: shift 8 and width 3 touch only 0x700. The
// width must be below 32 for the shift to be defined.
void vSetField(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  const ULONG mask = ((1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}

bool bMultisampling(const D3dContext* c) { return (c->ulMsaaFlags & 1) != 0; }

bool bRealTarget(const SurfRecord* t) { return t && t->ulFormatCode != kFormatNull; }

// Slot 0 has its own state number and slots 1 to 3 follow on from 190, so slot 3 reads state 192.
// Slot 4 would read 193, the blend factor, so i must stay below 4.
ULONG ulWriteMask(const D3dContext* c, ULONG i) {
  return ulRs(c, i == 0 ? RS_COLORWRITEENABLE : RS_COLORWRITEENABLE1 + i - 1);
}

// The blend-control word of slot i: the first eight are the register images.
ULONG& BlendWord(HwlContextState* s, ULONG i) {
  return i < 8 ? s->aulCtxReg[REG_BLEND_CONTROL + i] : s->aulBlendControlTail[i - 8];
}

}  // namespace

ULONG ulHwl8CompareCode(ULONG d3dFunc, ULONG fallback) { return ulHwlCompareCode(d3dFunc, fallback); }
ULONG ulHwl8StencilOpCode(ULONG d3dOp) { return ulHwlStencilOpCode(d3dOp); }
ULONG ulHwl8BlendFunction(ULONG d3dOp) { return ulHwlBlendFunction(d3dOp); }
ULONG ulHwl8ColorFactor(ULONG d3dBlend) { return ulHwlColorFactor(d3dBlend); }
ULONG ulHwl8AlphaFactor(ULONG d3dBlend) { return ulHwlAlphaFactor(d3dBlend); }

// Packs the stencil state of both faces. The depth-control word is only marked dirty for a later
// write, while the two reference registers are emitted at once.
void vHwl8EmitStencil(D3dContext* c, HwlContextState* s) {
  ULONG* r = s->aulCtxReg;
  // The old reference words must be saved before the loop below overwrites them.
  s->aulStencilRefKept[0] = r[REG_STENCIL_REF];
  s->aulStencilRefKept[1] = r[REG_STENCIL_REF + 1];
  ULONG& dc = r[REG_DEPTH_CONTROL];
  vSetField(&dc, 0, 1, ulRs(c, RS_STENCILENABLE) & 1);
  vSetField(&dc, 7, 1, ulRs(c, RS_TWOSIDEDSTENCILMODE) & 1);
  vSetField(&dc, 8, 3, ulHwl8CompareCode(ulRs(c, RS_STENCILFUNC), 7));
  vSetField(&dc, 11, 3, ulHwl8StencilOpCode(ulRs(c, RS_STENCILFAIL)));
  vSetField(&dc, 14, 3, ulHwl8StencilOpCode(ulRs(c, RS_STENCILPASS)));
  vSetField(&dc, 17, 3, ulHwl8StencilOpCode(ulRs(c, RS_STENCILZFAIL)));
  vSetField(&dc, 20, 3, ulHwl8CompareCode(ulRs(c, RS_CCW_STENCILFUNC), 7));
  vSetField(&dc, 23, 3, ulHwl8StencilOpCode(ulRs(c, RS_CCW_STENCILFAIL)));
  vSetField(&dc, 26, 3, ulHwl8StencilOpCode(ulRs(c, RS_CCW_STENCILPASS)));
  vSetField(&dc, 29, 3, ulHwl8StencilOpCode(ulRs(c, RS_CCW_STENCILZFAIL)));
  // A reference of 1 with both masks 0xFF gives 0x00FFFF01.
  const ULONG bytes = (ulRs(c, RS_STENCILREF) & 0xFF) | (ulRs(c, RS_STENCILMASK) & 0xFF) << 8 |
                      (ulRs(c, RS_STENCILWRITEMASK) & 0xFF) << 16;
  // Direct3D has one reference and one pair of masks for both faces, so the two registers receive
  // the same three bytes. Their top bytes are kept as they were.
  for (ULONG k = 0; k < 2; ++k) r[REG_STENCIL_REF + k] = (r[REG_STENCIL_REF + k] & 0xFF000000u) | bytes;
  s->ulGroupDirty |= kGroupDepthControl;
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_STENCIL_REF, &r[REG_STENCIL_REF], 2, TRUE);
}

void vHwl8UpdateHiStencil(D3dContext* c, HwlContextState* s) {
  SurfRecord* z = c->pDepth;
  // Without a depth surface, its metadata or hardware record, or with stencil off, the compare
  // words keep their last values and the group is not marked.
  if (!z || !(z->ulSurfFlags & HWL8_SURF_METADATA) || !z->pHw || !ulRs(c, RS_STENCILENABLE)) return;
  Hwl8SurfWords* w = pHwl8Words(z);
  vHwlHiStencilRule(c, hwl8::ulTail(c->pDevice, &Hwl8Settings::ulHiSEnabled), w->aulLastClear[0], &w->ulHiStencilCompare,
                    &pHwl8Hw(z)->ulHiStencilCompare2);
  s->ulGroupDirty |= kGroupDepthTarget;
}

// Returns 1 for the three half-float formats and 0 for everything else, a missing target included.
// The value selects the rounding in ulHwl8AlphaRefBits.
ULONG ulHwl8TargetNumberKind(const SurfRecord* target) {
  if (!target) return 0;
  const ULONG f = target->ulFormatCode;
  return (f == kFormatR16F || f == kFormatG16R16F || f == kFormatA16B16G16R16F) ? 1 : 0;
}

// Converts an 8-bit reference to the bits of the float ref / 255 using integers alone. For 128, v
// is 0x80808080 and its top bit is 31; m is 0x808080 plus a rounding bit of 1, and e is 126, which
// gives 0x3F008081, about 0.50196.
ULONG ulHwl8AlphaRefBits(ULONG ref, ULONG numberKind) {
  ref &= 0xFF;
  ULONG bits;
  // Zero must be taken out first: the search for the highest set bit below would never end on it.
  if (ref == 0) bits = 0;
  else if (ref == 255) bits = 0x3F800000;
  else {
    // r / 255 = r x 0x01010101 / 2^32, to 24 bits rounded by the next lower bit.
    const ULONG v = ref * 0x01010101u;
    // A nonzero reference sets bit 24 or higher in v, so the search stops there at the latest and
    // neither shift below can be negative.
    LONG hb = 31;
    while (!(v >> hb & 1)) --hb;
    ULONG m = (v >> (hb - 23)) + ((v >> (hb - 24)) & 1);
    LONG e = hb - 32 + 127;
    // Rounding up can carry into bit 24; halving the mantissa and raising the exponent then keeps
    // the value the same.
    if (m >> 24) m >>= 1, ++e;
    bits = static_cast<ULONG>(e) << 23 | (m & 0x7FFFFF);
  }
  switch (numberKind) {
    case 0: return bits;
    case 1: {
      if (bits == 0) return 0;
      // Moves the exponent from the bias of a 32-bit float, 127, to that of a half float, 15.
      // Results outside 1 to 30 are not normal half-float values and become 0.
      const LONG half = static_cast<LONG>(bits >> 23 & 0xFF) - 112;
      if (half <= 0 || half >= 31) return 0;
      // Clears the 13 mantissa bits that a half float lacks but keeps the 32-bit layout, so
      // 0x3F008081 becomes 0x3F008000.
      return bits & ~0x1FFFu;
    }
    default: return 0;
  }
}

FLOAT eHwl8AlphaRefToFloat(ULONG ref, const D3dContext* c) {
  const ULONG bits = ulHwl8AlphaRefBits(ref, ulHwl8TargetNumberKind(c->apTarget[0]));
  FLOAT f;
  // Copying the bytes keeps the exact bit pattern without breaking the aliasing rules.
  std::memcpy(&f, &bits, 4);
  return f;
}

bool bHwl8AlphaToCoverage(const D3dContext* c) { return bHwlAlphaToCoverage(c) != FALSE; }

void vHwl8EmitAlphaTest(D3dContext* c, HwlContextState* s) {
  ULONG* r = s->aulCtxReg;
  // Alpha to coverage takes the place of the alpha test, so the test is turned off while it is
  // active.
  const ULONG enable = bHwl8AlphaToCoverage(c) ? 0 : ulRs(c, RS_ALPHATESTENABLE) & 1;
  r[REG_ALPHA_TEST] = (r[REG_ALPHA_TEST] & ~0xFu) | enable << 3 | ulHwl8CompareCode(ulRs(c, RS_ALPHAFUNC), 7);
  // The reference is rounded to suit the format of target 0, so a change of that target can change
  // this register even when no render state has changed.
  const FLOAT ref = eHwl8AlphaRefToFloat(ulRs(c, RS_ALPHAREF), c);
  std::memcpy(&r[REG_ALPHA_REF], &ref, 4);
  vEmitCtxRegs260_270(c->pCmdBuf, r[REG_ALPHA_TEST], r[REG_ALPHA_REF]);
}

// Changes only bit 30 of each blend word. The factors and functions stay as last packed, because
// vHwl8EmitBlend returns early while blending is off.
void vHwl8SetBlendEnable(D3dContext* c, HwlContextState* s) {
  const ULONG on = ulRs(c, RS_ALPHABLENDENABLE) & 1;
  for (ULONG i = 0; i < HWL8_BLEND_WORDS; ++i) vSetField(&BlendWord(s, i), 30, 1, on);
  s->ulGroupDirty |= kGroupBlend;
}

// Resolves the colour factors to what the hardware can express and packs them into every blend
// word: source in bits 0 to 4, function in 5 to 7, destination in 8 to 12. It changes the images
// only and marks no group dirty.
void vHwl8PackColorBlend(D3dContext* c, HwlContextState* s) {
  ULONG src = ulRs(c, RS_SRCBLEND), dst = ulRs(c, RS_DESTBLEND);
  const SurfRecord* t0 = c->apTarget[0];
  if (t0 && !bFormatHasAlpha(&t0->PixelFormat)) {
    // Without a destination alpha channel, alpha reads as one.
    auto noAlpha = [](ULONG f) {
      // With a destination alpha of one, its inverse is zero, and so is the saturating factor, the
      // smaller of source alpha and inverse destination alpha.
      return f == BLEND_DESTALPHA ? BLEND_ONE : (f == BLEND_INVDESTALPHA || f == BLEND_SRCALPHASAT) ? BLEND_ZERO : f;
    };
    src = noAlpha(src);
    dst = noAlpha(dst);
  }
  // The combined source values set both factors and override whatever destination was chosen, so
  // they must be tested before the combined destination values.
  if (src == BLEND_BOTHSRCALPHA) src = BLEND_SRCALPHA, dst = BLEND_INVSRCALPHA;
  else if (src == BLEND_BOTHINVSRCALPHA) src = BLEND_INVSRCALPHA, dst = BLEND_SRCALPHA;
  else if (dst == BLEND_BOTHSRCALPHA) dst = BLEND_SRCALPHA;
  else if (dst == BLEND_BOTHINVSRCALPHA) dst = BLEND_INVSRCALPHA;
  const ULONG op = ulRs(c, RS_BLENDOP);
  // Direct3D ignores the factors for minimum and maximum, so both are set to one to leave the
  // operands unscaled.
  if (op == BLENDOP_MIN || op == BLENDOP_MAX) src = dst = BLEND_ONE;
  for (ULONG i = 0; i < HWL8_BLEND_WORDS; ++i) {
    ULONG& w = BlendWord(s, i);
    vSetField(&w, 0, 5, ulHwl8ColorFactor(src));
    vSetField(&w, 8, 5, ulHwl8ColorFactor(dst));
    vSetField(&w, 5, 3, ulHwl8BlendFunction(op));
  }
}

// The alpha counterpart of vHwl8PackColorBlend, using bits 16 to 29 of the same words. The fields
// are filled even when separate alpha blending is off; bit 29 tells the hardware whether to use
// them. A combined source value sets both factors, so the destination state is read only in the
// remaining case.
void vHwl8PackAlphaBlend(D3dContext* c, HwlContextState* s) {
  ULONG src = ulRs(c, RS_SRCBLENDALPHA), dst;
  if (src == BLEND_BOTHSRCALPHA) src = BLEND_SRCALPHA, dst = BLEND_INVSRCALPHA;
  else if (src == BLEND_BOTHINVSRCALPHA) src = BLEND_INVSRCALPHA, dst = BLEND_SRCALPHA;
  else dst = ulRs(c, RS_DESTBLENDALPHA);
  const ULONG op = ulRs(c, RS_BLENDOPALPHA);
  if (op == BLENDOP_MIN || op == BLENDOP_MAX) src = dst = BLEND_ONE;
  const ULONG separate = ulRs(c, RS_SEPARATEALPHABLENDENABLE) & 1;
  for (ULONG i = 0; i < HWL8_BLEND_WORDS; ++i) {
    ULONG& w = BlendWord(s, i);
    vSetField(&w, 29, 1, separate);
    vSetField(&w, 16, 5, ulHwl8AlphaFactor(src));
    vSetField(&w, 24, 5, ulHwl8AlphaFactor(dst));
    vSetField(&w, 21, 3, ulHwl8BlendFunction(op));
  }
}

void vHwl8EmitBlend(D3dContext* c, HwlContextState* s) {
  // While blending is off the packed factors and the blend constant are left as they were, so this
  // has to run again once blending is enabled.
  if (!ulRs(c, RS_ALPHABLENDENABLE)) return;
  vHwl8PackColorBlend(c, s);
  vHwl8PackAlphaBlend(c, s);
  FLOAT rgba[4];
  vColorToFloat4(ulRs(c, RS_BLENDFACTOR), rgba);
  std::memcpy(&s->aulCtxReg[REG_BLEND_CONSTANT], rgba, sizeof(rgba));
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_BLEND_CONSTANT, &s->aulCtxReg[REG_BLEND_CONSTANT], 4, TRUE);
}

void vHwl8EmitSrgbWrite(D3dContext* c, HwlContextState* s) {
  ULONG& cc = s->aulCtxReg[REG_COLOR_CONTROL];
  vSetField(&cc, 3, 1, ulRs(c, RS_SRGBWRITEENABLE) ? 1 : 0);
  vHwlEmitCtxReg(c->pCmdBuf, REG_COLOR_CONTROL, cc);
}

// The mode is 1 as soon as one slot has both a nonzero write mask and a target that is not of the
// NULL format, otherwise 0. It depends on masks and targets alike, so a change of either calls for
// it.
void vHwl8EmitColorMode(D3dContext* c, HwlContextState* s) {
  ULONG mode = 0;
  for (ULONG i = 0; i < 4; ++i)
    if (ulWriteMask(c, i) && bRealTarget(c->apTarget[i])) mode = 1;
  ULONG& cc = s->aulCtxReg[REG_COLOR_CONTROL];
  // The register is written only when the mode changes, so this relies on the image matching what
  // the hardware last received.
  if ((cc >> 4 & 7) == mode) return;
  vSetField(&cc, 4, 3, mode);
  vHwlEmitCtxReg(c->pCmdBuf, REG_COLOR_CONTROL, cc);
}

// Builds one 4-bit channel mask per target, slot i at bit 4 * i. Slots marked in aulTargetMask[0]
// widen the first mask bit to all four channels. Those in aulTargetMask[1] widen each of the first
// two bits to a pair, so a mask of 2 becomes 0xC. A NULL-format target writes nothing, and the
// others use the mask as given.
void vHwl8EmitTargetMask(D3dContext* c, HwlContextState* s) {
  ULONG mask = 0;
  for (ULONG i = 0; i < 4; ++i) {
    const ULONG w = ulWriteMask(c, i);
    ULONG nibble;
    if (s->aulTargetMask[0] & (1u << i)) nibble = (w & 1) ? 0xF : 0;
    else if (s->aulTargetMask[1] & (1u << i)) nibble = ((w & 1) ? 0x3 : 0) | ((w & 2) ? 0xC : 0);
    else if (c->apTarget[i] && c->apTarget[i]->ulFormatCode == kFormatNull) nibble = 0;
    else nibble = w & 0xF;
    mask |= nibble << (4 * i);
  }
  s->aulCtxReg[REG_TARGET_MASK] = mask;
  vHwlEmitCtxReg(c->pCmdBuf, REG_TARGET_MASK, mask);
  // The colour mode is derived from the same masks and targets, so it is refreshed together with
  // them.
  vHwl8EmitColorMode(c, s);
}

namespace {
// Image words of a colour target: registers 792 + 15 i on, the info register fourth, the clear colour last.
constexpr ULONG kImageInfo = 4, kImageClearColor = 11;
constexpr ULONG kInfoClearState = 1u << 17;
constexpr ULONG kFlagsFastCleared = 0x800000;  // first flags word

// Whether the target's metadata holds a fast clear for the GPU that draws this frame.
bool bClearedForDraw(DeviceRecord* device, const SurfRecord* t) {
  // In this mode each GPU has its own copy of the metadata, so the per-GPU bits decide and not the
  // flag of the surface as a whole. A frame mask of 0 is taken as the first GPU.
  if (device && device->ulAfrMode == 1) {
    const ULONG frame = ulMgpuMask(device, 2);
    return (ulHwl8GpuExpand(t) & (frame ? frame : 1)) != 0;
  }
  return (t->ulSurfFlags & kFlagsFastCleared) != 0;
}
}  // namespace

// Brings the clear colour and the fast-clear bit of each bound target up to date in its register
// image. Empty slots are skipped and their groups stay as they are.
void vHwl8UpdateTargetClearBits(D3dContext* c, HwlContextState* s) {
  for (ULONG i = 0; i < 4; ++i) {
    SurfRecord* t = c->apTarget[i];
    if (!t) continue;
    Hwl8SurfWords* w = pHwl8Words(t);
    std::memcpy(&w->aulTargetImage[kImageClearColor], w->aulLastClear, sizeof(w->aulLastClear));
    const ULONG f = bClearedForDraw(c->pDevice, t) ? kInfoClearState : 0;
    w->aulTargetImage[kImageInfo] = (w->aulTargetImage[kImageInfo] & ~kInfoClearState) | f;
    // The info word is kept in two places, and the bit must agree in both.
    w->ulColorInfo = (w->ulColorInfo & ~kInfoClearState) | f;
    // Target groups start at bit 1, so slots 0 to 3 use bits 1 to 4; bit 5 belongs to the depth
    // target.
    s->ulGroupDirty |= 1u << (i + 1);
  }
}

// Cuts the application's mask to the samples of target 0 and repeats it across the register. For 4
// samples and a mask of 5, the variant chips get 0x00050005 in two words and the others 0x05050505
// in one. Without multisampling, or with a mask of all ones, every bit is set.
void vHwl8EmitSampleMask(D3dContext* c, HwlContextState* s) {
  const bool variant = hwl8::bVariant(c->pDevice);
  ULONG* w = &s->aulCtxReg[REG_SAMPLE_MASK];
  const ULONG requested = ulRs(c, RS_MULTISAMPLEMASK);
  if (bMultisampling(c) && requested != 0xFFFFFFFF) {
    const ULONG n = c->apTarget[0] ? c->apTarget[0]->ulSampleCount : 0;
    const ULONG m = requested & (n >= 32 ? ~0u : (1u << n) - 1);
    if (variant) w[0] = w[1] = m | m << 16;
    else w[1] = (m & 0xFF) * 0x01010101u;
  } else {
    w[1] = 0xFFFFFFFF;
    if (variant) w[0] = 0xFFFFFFFF;
  }
  vEmitCtxReg783(c->pCmdBuf, variant ? &w[0] : &w[1]);
}

namespace {
ULONG ulAaConfigReg(const D3dContext* c) {
  const Hwl8Private* priv = pHwl8Private(c->pDevice);
  // An entry not above the base counts as unset, and the default for the chip is used instead.
  // Subtracting the base turns the register number into an index for aulCtxReg.
  const ULONG n = priv && priv->aulChipCtxReg[0] > CTX_REG_BASE ? priv->aulChipCtxReg[0]
                                                                : (hwl8::bVariant(c->pDevice) ? 0xA2F8 : 0xA301);
  return n - CTX_REG_BASE;
}
}  // namespace

// The form based on the sample count alone. The sample positions, mode and configuration registers
// are emitted here, while the line-control word changes only in its image and is left to the dirty
// groups.
void vHwl8EmitMultisample(D3dContext* c, HwlContextState* s) {
  ULONG* r = s->aulCtxReg;
  ULONG& aa = r[ulAaConfigReg(c)];
  ULONG& mode0 = r[REG_SC_MODE0];
  ULONG& mode1 = r[REG_SC_MODE0 + 1];
  ULONG& line = r[ulHwl8LineControlReg(c)];
  if (bMultisampling(c)) {
    ULONG n = c->apTarget[0] ? c->apTarget[0]->ulSampleCount : 0;
    if (n > 8) n = 0;
    vSetField(&aa, 0, 3, ulHwlSampleCountLog2(n));
    // Holds a sample count here, whereas vHwl8EmitMultisampleAlt stores an exponent in the same
    // field, so readers must know which form is in use.
    s->ulMsaaSamples = n;
    vSetField(&mode0, 0, 1, (ulRs(c, RS_MULTISAMPLEANTIALIAS) & 1) || c->ulMsaaOverride == 2 ? 1 : 0);
    // Flag 0x10 is the one that makes vHwl8EmitSampleLocations write two sets of positions, so
    // distance and positions follow the same state.
    vSetField(&aa, 13, 4, ulHwlMaxSampleDistance(n, (c->ulMsaaFlags & 0x10) ? TRUE : FALSE));
    line |= 1u << 9;
    vHwl8EmitSampleLocations(c, s, n);
    vSetField(&mode1, 16, 1, (c->ulFlags & 0x200) && c->ulPerSampleShading == 1 ? 1 : 0);
  } else {
    // Clears the sample-count field in bits 0 to 2 and the distance field in bits 13 to 16, the
    // two set in the other branch.
    aa &= ~(0x7u | 0xFu << 13);
    mode0 &= ~1u;
    mode1 &= ~(1u << 16);
    vSetField(&line, 9, 1, ulRs(c, RS_ANTIALIASEDLINEENABLE) & 1);
  }
  s->ulGroupDirty |= 1u << 6 | 1u << 7 | 1u << 12;
  vHwlEmitCtxReg(c->pCmdBuf, REG_SC_MODE0, mode0);
  vHwlEmitCtxReg(c->pCmdBuf, REG_SC_MODE0 + 1, mode1);
  vHwlEmitCtxReg(c->pCmdBuf, ulAaConfigReg(c), aa);
}

// The per-pixel form, in which fragments, coverage samples and depth samples may differ. The three
// exponents of the quality level are spread over the colour, depth and context registers, and the
// second one also chooses the sample positions and centroid order. Without target 0 all three are
// 0.
void vHwl8EmitMultisampleAlt(D3dContext* c, HwlContextState* s) {
  static constexpr ULONG kDistance[5] = {0, 4, 6, 8, 8};
  ULONG* r = s->aulCtxReg;
  ULONG& aa = r[ulAaConfigReg(c)];
  ULONG& mode0 = r[REG_SC_MODE0];
  ULONG& mode1 = r[REG_SC_MODE0 + 1];
  ULONG& line = r[ulHwl8LineControlReg(c)];
  ULONG& msDepth = r[REG_MS_DEPTH_CONTROL];
  ULONG& count = r[REG_COUNT_CONTROL];
  SurfRecord* t = c->apTarget[0];
  SurfRecord* z = c->pDepth;
  if (bMultisampling(c)) {
    ULONG e = 0, code = 0, zc = 0;
    if (t) vHwl8MsaaModeFromLevel(t->ulSampleQuality, t->ulSampleCount, &e, &code, &zc);
    // The fragment exponent goes above the coverage exponent: 1 and 3 give 1 << 3 | 3 = 0xB.
    if (t) vSetField(&pHwl8Words(t)->ulColorAttrib, 24, 5, (e & 3) << 3 | (code & 7));
    if (z) vSetField(&pHwl8Words(z)->ulDepthInfo, 2, 2, zc & 3);
    // With e = 1 and zc = 2 the four low fields become 0x2112, and with the constant bits
    // 0x172112. Bit 21 is cleared along with the fields.
    msDepth = (msDepth & ~(0x7777u | 1u << 21)) | (zc & 7) | (e & 7) << 4 | (e & 7) << 8 | (zc & 7) << 12 | 0x170000u;
    vSetField(&count, 4, 3, e);
    // Set from 4 fragments upwards. This word is changed in its image only and is not among the
    // registers emitted below.
    vSetField(&r[4], 8, 1, e >= 2 ? 1 : 0);
    vSetField(&aa, 0, 3, code);
    vSetField(&aa, 20, 3, e);
    vSetField(&aa, 13, 4, kDistance[code < 5 ? code : 4]);
    // An exponent, not a count: 8 coverage samples are stored as 3.
    s->ulMsaaSamples = code;
    vSetField(&mode0, 0, 1, (ulRs(c, RS_MULTISAMPLEANTIALIAS) & 1) || c->ulMsaaOverride == 2 ? 1 : 0);
    line |= 1u << 9;
    vHwl8EmitPixelSampleLocations(c, s, code);
    vHwl8EmitCentroidPriority(c, s, code);
    vSetField(&mode1, 16, 1, (c->ulFlags & 0x200) && c->ulPerSampleShading == 1 ? 1 : 0);
  } else {
    if (t) vSetField(&pHwl8Words(t)->ulColorAttrib, 24, 5, 0);
    if (z) vSetField(&pHwl8Words(z)->ulDepthInfo, 2, 2, 0);
    // Clears bits 0 to 2, 13 to 16 and 20 to 22, the three fields of this register that the other
    // branch fills.
    aa &= 0xFF8E1FF8u;
    mode0 &= ~1u;
    mode1 &= ~(1u << 16);
    vSetField(&line, 9, 1, ulRs(c, RS_ANTIALIASEDLINEENABLE) & 1);
    // Leaves 1 in the lowest field and 0 in the three above it.
    msDepth = (msDepth & ~0x7776u) | 1;
    vSetField(&count, 4, 3, 0);
  }
  // Groups 1 and 5 are marked because the attribute word of target 0 and the info word of the
  // depth surface may have changed above.
  s->ulGroupDirty |= 1u << 1 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 12;
  vHwlEmitCtxReg(c->pCmdBuf, REG_SC_MODE0, mode0);
  vHwlEmitCtxReg(c->pCmdBuf, REG_SC_MODE0 + 1, mode1);
  vHwlEmitCtxReg(c->pCmdBuf, ulAaConfigReg(c), aa);
  vHwlEmitCtxReg(c->pCmdBuf, REG_MS_DEPTH_CONTROL, msDepth);
  vHwlEmitCtxReg(c->pCmdBuf, REG_COUNT_CONTROL, count);
}

void vHwl8EmitAlphaToMask(D3dContext* c, HwlContextState* s) {
  ULONG& atm = s->aulCtxReg[REG_ALPHA_TO_MASK];
  if (bHwl8AlphaToCoverage(c)) {
    atm |= 1;
    FLOAT k[4];
    // Without sharpening constants the mask bit is still set, but the constants bound before stay
    // in place.
    if (bHwlAlphaSharpenConsts(c, s->pBoundPixelProgram ? TRUE : FALSE, k)) {
      std::memcpy(s->aulAlphaSharpen, k, sizeof(k));
      // Points at the copy kept in the state, because k is gone once this block ends. It is set
      // before the emit call, which receives only the state and the context.
      s->pulAluConsts904 = s->aulAlphaSharpen;
      vHwl8EmitAluConsts904(s, c);
    }
  } else {
    atm &= ~1u;
  }
  vHwlEmitCtxReg(c->pCmdBuf, REG_ALPHA_TO_MASK, atm);
}
