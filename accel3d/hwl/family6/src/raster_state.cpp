// Family-6 raster state on the raster algorithms both families share, with this family's limits:
// the state's guard-band limits, 0x2000 scissor ends and no empty-scissor work-around.
#include "hwl6/raster_state.h"

#include <algorithm>
#include <cstring>

#include "core/device_core.h"
#include "core/numeric.h"
#include "core/packet_writers.h"
#include "hwl/packets.h"
#include "hwl/raster_common.h"
#include "hwl6/surface.h"
#include "hwl6/fetch_program.h"
#include "hwl6/settings.h"
#include "hwl6/writers.h"
#include "surface_internal.h"

// Turns Direct3D viewport, scissor, rasterizer, depth-bias, point and clip-plane state into
// context registers. The emitters read render state through this getter, fold it into the register
// images kept in aulCtxReg (the generic scissors in aul144 and aul145) and queue packets on the
// context's command buffer. Several of them own different bits of one image, such as SETUP_MODE or
// CLIP_CONTROL, so an emitter must change its own field and leave the rest. Some changes are
// instead announced through ulGroupDirty. The guard band takes the viewport image as input, so the
// viewport comes first.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG kCtxFlagNPatch = 1u << 13;
// These are Direct3D's own render-state numbers, with RS_ZBIAS from the older interface, so they
// cannot be renumbered.
constexpr ULONG RS_ZENABLE = 7, RS_FILLMODE = 8, RS_SHADEMODE = 9, RS_ZBIAS = 47, RS_CULLMODE = 22,
                RS_STENCILENABLE = 52, RS_CLIPPLANEENABLE = 152, RS_POINTSIZE = 154, RS_POINTSIZE_MIN = 155,
                RS_POINTSPRITEENABLE = 156, RS_POINTSIZE_MAX = 166, RS_COLORWRITEENABLE = 168,
                RS_SCISSORTESTENABLE = 174, RS_SLOPESCALEDEPTHBIAS = 175, RS_DEPTHBIAS = 195;
// Bits for ulGroupDirty, set when an emitter changes an image in that group without sending the
// register itself.
constexpr ULONG kGroupDepthOverride = 0x10, kGroupInterp = 0x20;
constexpr ULONG kValidationSubstituteScissor = 1u << 10;
constexpr ULONG kSplitFrame = 2;
constexpr ULONG kKeepScreen = 0x80008000u, kKeepWindow = 0x80008000u;
// The family's vertex programs report no reuse depth: the compile result the layer keeps has no such
// word, so the tessellator gets 0.
constexpr ULONG kHwl6ReuseDepth = 0;

ULONG ulRs(const D3dContext* c, ULONG s) { return ulGetRenderState(c, s); }
// Render states are stored as 32-bit words, and float states keep their bit pattern in them:
// 0x3F800000 reads as 1.0. The copy through memcpy avoids the undefined behaviour of a pointer
// cast, and ulBits is the exact inverse.
FLOAT fRs(const D3dContext* c, ULONG s) {
  const ULONG bits = ulRs(c, s);
  FLOAT f;
  std::memcpy(&f, &bits, 4);
  return f;
}
ULONG ulBits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Replaces one bit field and keeps the rest of the word. Excess bits of value are cut off by the
// mask, and width must stay below 32 because of the shift. Shift 11 with width 2 gives mask
// 0x1800, so value 3 sets bits 11 and 12.
void vSetField(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  const ULONG mask = ((1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
void vWriteSetupAndOffsets(D3dContext* c, Hwl6ContextState* s, bool scales) {
  // The four words from here are front scale, front offset, back scale and back offset (896 to
  // 899). Setup mode is sent on both paths because both callers change its enable bits, and then
  // just the pair the caller changed follows.
  const ULONG* o = &s->aulCtxReg[HWL6_REG_OFFSET_FRONT_SCALE];
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_SETUP_MODE, s->aulCtxReg[HWL6_REG_SETUP_MODE]);
  if (scales) vHwl6EmitCtxRegs898_896(c->pCmdBuf, o[2], o[0]);
  else vHwl6EmitCtxRegs899_897(c->pCmdBuf, o[3], o[1]);
}
// GPU g's part of a split-frame target: the left part up to the x split, or the top part up to
// the y split, and the rest for the second GPU.
RECTL GpuRect(const SurfRecord* t, ULONG g) {
  // Words 0 and 1 hold the left and top edges, 4 and 5 the x and y splits, 6 and 7 the right and
  // bottom edges. A nonzero y split wins over x. With origin 0,0, y split 400 and a 1280 by 1024
  // target, GPU 0 gets rows 0 to 400 and the other GPU rows 400 to 1024.
  const ULONG* p = t->aulMgpuSplit;
  const LONG w = static_cast<LONG>(p[6]), h = static_cast<LONG>(p[7]);
  const LONG x = static_cast<LONG>(p[4]), y = static_cast<LONG>(p[5]);
  const LONG left = static_cast<LONG>(p[0]), top = static_cast<LONG>(p[1]);
  if (y) return g == 0 ? RECTL{left, top, w, y} : RECTL{left, y, w, h};
  return g == 0 ? RECTL{left, top, x, h} : RECTL{x, top, w, h};
}

}  // namespace

void vHwl6EmitViewport(D3dContext* c, Hwl6ContextState* s) {
  ULONG& control = s->aulCtxReg[HWL6_REG_VIEWPORT_CONTROL];
  // Fills both the six viewport words and the control word through its reference, so it has to run
  // before either packet is sent.
  vHwlViewportWords(c, &s->aulCtxReg[HWL6_REG_VIEWPORT], &control);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_VIEWPORT_CONTROL, control);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, HWL6_REG_VIEWPORT, &s->aulCtxReg[HWL6_REG_VIEWPORT], 6, TRUE);
}

void vHwl6EmitGuardBand(D3dContext* c, Hwl6ContextState* s) {
  ULONG* band = &s->aulCtxReg[HWL6_REG_GUARD_BAND];
  // The band is computed from the viewport image rather than from c->Viewport, so a changed
  // viewport must go through vHwl6EmitViewport before this call.
  vHwlGuardBandWords(c, &s->aulCtxReg[HWL6_REG_VIEWPORT], s->afGuardBand[0], s->afGuardBand[1], band);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, HWL6_REG_GUARD_BAND, band, 4, TRUE);
}

void vHwl6EmitScreenScissor(D3dContext* c, Hwl6ContextState* s) {
  ULONG* pair = &s->aulCtxReg[HWL6_REG_SCREEN_SCISSOR];
  if (ulRs(c, RS_SCISSORTESTENABLE)) {
    // While the validation bit is set, the rectangle in alClearRect stands in for the
    // application's scissor. This matters just when the scissor test is on; otherwise the full
    // range below is used.
    const bool sub = (s->ulValidation & kValidationSubstituteScissor) != 0;
    const LONG l = sub ? s->alClearRect[0] : c->Scissor.left, t = sub ? s->alClearRect[1] : c->Scissor.top;
    const LONG r = sub ? s->alClearRect[2] : c->Scissor.right, b = sub ? s->alClearRect[3] : c->Scissor.bottom;
    vHwlScissorPair(pair, static_cast<ULONG>(l), static_cast<ULONG>(t), static_cast<ULONG>(r), static_cast<ULONG>(b), 15,
                    kKeepScreen);
  } else {
    vHwlScissorPair(pair, 0, 0, HWL6_SCISSOR_MAX, HWL6_SCISSOR_MAX, 15, kKeepScreen);
  }
  vEmitCtxRegs12_13(c->pCmdBuf, pair[0], pair[1]);
}

void vHwl6EmitWindowScissor(D3dContext* c, Hwl6ContextState* s) {
  ULONG* pair = &s->aulCtxReg[HWL6_REG_WINDOW_SCISSOR];
  const D3dViewport& v = c->Viewport;
  // The far corner is origin plus size: x 100 with width 640 ends at 740. The coordinates here are
  // 14 bits wide, against 15 for the screen scissor.
  vHwlScissorPair(pair, v.ulX, v.ulY, v.ulX + v.ulWidth, v.ulY + v.ulHeight, 14, kKeepWindow);
  vEmitCtxRegs129_130(c->pCmdBuf, pair[0], pair[1]);
}

void vHwl6EmitGenericScissor(D3dContext* c, Hwl6ContextState* s) {
  const SurfRecord* t = c->apTarget[0];
  const bool writes = ulRs(c, RS_COLORWRITEENABLE) != 0;
  DeviceRecord* d = c->pDevice;
  // Cleared first so that a context leaving split-frame mode does not keep sending per-GPU
  // scissors; the split branch sets it again.
  s->ulMultiGpu = 0;
  // Per-GPU rectangles need colour writes, a first render target whose second flag word has bit 1,
  // and split-frame mode. Failing any one of them gives a single rectangle in entry 0.
  if (writes && t && (t->ulSurfFlags2 & 2) && d->ulMgpuMode == kSplitFrame) {
    // A GPU count of zero is taken as one, and the upper limit bounds the index into aul144 and
    // aul145.
    const ULONG gpus = std::min<ULONG>(d->ulGpuCount ? d->ulGpuCount : 1, HWL6_TILE_GPUS);
    const LONG w = static_cast<LONG>(t->ulWidth), h = static_cast<LONG>(t->ulHeight);
    for (ULONG g = 0; g < gpus; ++g) {
      const RECTL r = GpuRect(t, g);
      ULONG pair[2] = {s->aul144[g], s->aul145[g]};
      // Edges are clamped while still signed: a negative LONG cast to ULONG would become a huge
      // coordinate. The far edges are also cut to the target, so a split rectangle larger than the
      // surface cannot reach past it.
      vHwlScissorPair(pair, static_cast<ULONG>(std::max(0L, static_cast<long>(r.left))),
                      static_cast<ULONG>(std::max(0L, static_cast<long>(r.top))),
                      static_cast<ULONG>(std::max(0L, static_cast<long>(std::min(w, r.right)))),
                      static_cast<ULONG>(std::max(0L, static_cast<long>(std::min(h, r.bottom)))), 14, 0);
      s->aul144[g] = pair[0], s->aul145[g] = pair[1];
    }
    s->ulMultiGpu = 1;
  } else {
    ULONG pair[2] = {s->aul144[0], s->aul145[0]};
    // With colour writes on, the target's size is the limit, and a null target gives a 0 by 0
    // rectangle. With writes off the target does not matter, so the full range is opened.
    if (writes) vHwlScissorPair(pair, 0, 0, t ? t->ulWidth : 0, t ? t->ulHeight : 0, 14, 0);
    else vHwlScissorPair(pair, 0, 0, HWL6_SCISSOR_MAX, HWL6_SCISSOR_MAX, 14, 0);
    s->aul144[0] = pair[0], s->aul145[0] = pair[1];
  }
  vHwl6EmitCtxRegs144_145(s->ulMultiGpu, s->aul144, c->pCmdBuf, s->aul145);
}

void vHwl6EmitViewportScissor(D3dContext* c, Hwl6ContextState* s) {
  ULONG* pair = &s->aulCtxReg[HWL6_REG_VIEWPORT_SCISSOR];
  const SurfRecord* z = c->pDepth;
  // Keeps bits 14, 15 and 30, sets bit 31 and clears both 14-bit coordinates, which puts the near
  // corner at 0,0.
  pair[0] = (pair[0] & 0x4000C000u) | 0x80000000u;
  if (z && (ulRs(c, RS_ZENABLE) || ulRs(c, RS_STENCILENABLE))) {
    // The depth surface limits the area when depth or stencil testing is on. A 1280 by 1024
    // surface gives 0x04000500, with the height in the upper half.
    pair[1] = (pair[1] & ~0x3FFF3FFFu) | (z->ulWidth & 0x3FFF) | (z->ulHeight & 0x3FFF) << 16;
  } else {
    pair[1] = (pair[1] & ~0x3FFF3FFFu) | HWL6_SCISSOR_MAX | HWL6_SCISSOR_MAX << 16;
  }
  vHwl6EmitCtxRegs148_149(c->pCmdBuf, 0, pair[0], pair[1]);
}

void vHwl6EmitClipDisable(D3dContext* c, Hwl6ContextState* s) {
  // Without a bound vertex program the image and the register both keep their last value.
  if (!s->pBoundVertexProgram) return;
  ULONG& cc = s->aulCtxReg[HWL6_REG_CLIP_CONTROL];
  vSetField(&cc, 16, 1, bHwlScreenSpace(c) ? 1 : 0);
  vHwl6EmitCtxReg516(c->pCmdBuf, cc);
}

void vHwl6EmitClipPlaneEnable(D3dContext* c, Hwl6ContextState* s) {
  ULONG& cc = s->aulCtxReg[HWL6_REG_CLIP_CONTROL];
  // Takes the six plane-enable bits and clears bits 14, 15, 17 and 18. Bit 16 is left out of the
  // mask because vHwl6EmitClipDisable owns it in this same register.
  cc = (ulRs(c, RS_CLIPPLANEENABLE) & 0x3F) | (cc & ~0x6C03Fu);
  vHwl6EmitCtxReg516(c->pCmdBuf, cc);
}

void vHwl6EmitFillCullShade(D3dContext* c, Hwl6ContextState* s) {
  // Indexed by the Direct3D fill mode: point gives 0, wireframe 1 and solid 2. Mode 0 and modes
  // above 3, which are clamped to 3, are drawn solid.
  static constexpr ULONG kPolygonType[4] = {2, 0, 1, 2};
  const ULONG f = std::min<ULONG>(ulRs(c, RS_FILLMODE), 3);
  ULONG& sm = s->aulCtxReg[HWL6_REG_SETUP_MODE];
  vSetField(&sm, 3, 2, f != 3 ? 1 : 0);
  // The same type goes into the two adjacent 3-bit fields, so both facings are filled alike.
  vSetField(&sm, 5, 3, kPolygonType[f]);
  vSetField(&sm, 8, 3, kPolygonType[f]);
  const ULONG cull = ulRs(c, RS_CULLMODE);
  // Cull modes 2 (clockwise) and 3 (counter-clockwise) set one bit each; any other value, such as
  // 1 for none, clears both.
  vSetField(&sm, 0, 1, cull == 2 ? 1 : 0);
  vSetField(&sm, 1, 1, cull == 3 ? 1 : 0);
  vSetField(&s->aulCtxReg[HWL6_REG_INTERP_CONTROL], 0, 1, ulRs(c, RS_SHADEMODE) == 1 ? 1 : 0);
  s->ulGroupDirty |= kGroupDepthOverride | kGroupInterp;
}

void vHwl6EmitDepthBias(D3dContext* c, Hwl6ContextState* s) {
  const FLOAT bias = fRs(c, RS_DEPTHBIAS);
  ULONG* o = &s->aulCtxReg[HWL6_REG_OFFSET_FRONT_SCALE];
  o[1] = o[3] = ulBits(bias);
  // Enabling looks at both bias states, as vHwl6EmitSlopeScale also does. Testing just the one
  // that changed would turn the offset off while the other is still nonzero.
  const ULONG on = (bias != 0.0f || fRs(c, RS_SLOPESCALEDEPTHBIAS) != 0.0f) ? 3 : 0;
  vSetField(&s->aulCtxReg[HWL6_REG_SETUP_MODE], 11, 2, on);
  vWriteSetupAndOffsets(c, s, false);
}

void vHwl6EmitSlopeScale(D3dContext* c, Hwl6ContextState* s) {
  // The register takes the slope factor times 16, so a state of 1.5 is written as 24.0. The
  // constant bias in vHwl6EmitDepthBias is written unscaled.
  const FLOAT scale = fRs(c, RS_SLOPESCALEDEPTHBIAS) * 16;
  ULONG* o = &s->aulCtxReg[HWL6_REG_OFFSET_FRONT_SCALE];
  o[0] = o[2] = ulBits(scale);
  const ULONG on = (scale != 0.0f || fRs(c, RS_DEPTHBIAS) != 0.0f) ? 3 : 0;
  vSetField(&s->aulCtxReg[HWL6_REG_SETUP_MODE], 11, 2, on);
  vWriteSetupAndOffsets(c, s, true);
}

ULONG ulHwl6OffsetFormat(const SurfRecord* z) {
  if (!z) return 0;
  // The cast is there because pHwl6Words takes a non-const record; the surface is merely read.
  const ULONG code = pHwl6Words(const_cast<SurfRecord*>(z))->ulRenderFormat;
  ULONG byte;
  switch (code) {
    case 1: byte = 0u - 16; break;
    case 4: case 5: byte = 0u - 20; break;
    case 6: case 7: byte = 0u - 23; break;
    default: byte = 0u - 24; break;
  }
  // The low byte is a negative number in two's complement, and bit 8 copies bit 2 of the format
  // code. Code 1 gives 0xF0, code 4 gives 0x1EC and code 6 gives 0x1E9.
  return (byte & 0xFF) | ((code >> 2) & 1) << 8;
}

void vHwl6EmitLegacyDepthBias(D3dContext* c, Hwl6ContextState* s) {
  const FLOAT first = c->afDepthRange[0];
  // A zero first value would divide by zero; the ratio then becomes 0, which leaves the factor k
  // below at 1.
  const FLOAT r = first == 0.0f ? 0.0f : c->afDepthRange[1] / first;
  FLOAT offset = 0.0f, scale = 0.0f;
  // RS_ZBIAS serves just as a switch here. The amounts come from the two newer bias states, and
  // with the switch off zeros are written.
  const bool on = ulRs(c, RS_ZBIAS) != 0;
  if (on) {
    // Wide depth ranges squeeze the bias the older interfaces asked for.
    const FLOAT k = r > 150000.0f ? r / 150000.0f : 1.0f;
    // k multiplies the bias: a ratio of 300000 gives k = 2 and doubles both amounts, while ratios
    // up to 150000 leave them alone. The slope factor is 32 here, against 16 in
    // vHwl6EmitSlopeScale.
    offset = k * fRs(c, RS_DEPTHBIAS);
    scale = k * fRs(c, RS_SLOPESCALEDEPTHBIAS) * 32;
  }
  ULONG* o = &s->aulCtxReg[HWL6_REG_OFFSET_FRONT_SCALE];
  o[1] = o[3] = ulBits(offset);
  o[0] = o[2] = ulBits(scale);
  vSetField(&s->aulCtxReg[HWL6_REG_SETUP_MODE], 11, 2, on ? 3 : 0);
  ULONG& format = s->aulCtxReg[HWL6_REG_OFFSET_FORMAT];
  format = ulHwl6OffsetFormat(c->pDepth);
  s->ulGroupDirty |= kGroupDepthOverride;
  vHwl6EmitCtxRegs899_897(c->pCmdBuf, o[3], o[1]);
  vHwl6EmitCtxRegs898_896(c->pCmdBuf, o[2], o[0]);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_OFFSET_FORMAT, format);
}

void vHwl6EmitPointSize(D3dContext* c, Hwl6ContextState* s) {
  ULONG* r = &s->aulCtxReg[HWL6_REG_POINT_SIZE];
  vHwlPointSizeWords(c, r);
  vHwl6EmitCtxRegs640_641(c->pCmdBuf, r[0], r[1]);
  // Bit 1 of INTERP_CONTROL belongs to point sprites and bit 0 to the shade mode set in
  // vHwl6EmitFillCullShade. Neither sends the register; both mark its group dirty.
  vSetField(&s->aulCtxReg[HWL6_REG_INTERP_CONTROL], 1, 1, ulRs(c, RS_POINTSPRITEENABLE) ? 1 : 0);
  s->ulGroupDirty |= kGroupInterp;
}

void vHwl6UpdateScanTilingBits(D3dContext* c, Hwl6ContextState* s) {
  const SurfRecord* t = c->apTarget[0];
  const ULONG mode = c->pDevice->ulMgpuMode;
  // Needs a first render target with flag bit 1 and multi-GPU mode 3 or 4; without a target the
  // bits are cleared.
  const ULONG on = t && (t->ulSurfFlags2 & 2) && (mode == 3 || mode == 4) ? 1 : 0;
  ULONG& sc = s->aulCtxReg[HWL6_REG_SC_MODE];
  const ULONG before = sc;
  vSetField(&sc, 3, 1, on);
  vSetField(&sc, 12, 1, on);
  // Bits 3 and 12 are written with the same value, so a flip of bit 12 is used as the sign of a
  // change. When it holds still no packet is sent.
  if ((before ^ sc) & (1u << 12)) vHwl6EmitCtxReg659(c->pCmdBuf, sc, s->aulTile22C8);
}

namespace {
void vClipPlanes(D3dContext* c, Hwl6ContextState* s, bool transformed) {
  // With no plane enabled nothing is computed or sent. As soon as one is enabled, the loop writes
  // the whole set, including disabled planes, whose enable bits stay off in CLIP_CONTROL.
  if (!ulRs(c, RS_CLIPPLANEENABLE)) return;
  Matrix4 inverse{};
  // The inverse is computed once before the loop because the planes share it.
  if (transformed) vHwlClipPlaneInverse(c, &inverse);
  for (ULONG i = 0; i < D3D_CLIP_PLANES; ++i) {
    FLOAT plane[4];
    vHwlClipPlane(c, i, transformed ? &inverse : nullptr, plane);
    // A plane takes four consecutive registers, so plane 2 starts 8 registers after the first.
    ULONG* img = &s->aulCtxReg[HWL6_REG_CLIP_PLANES + 4 * i];
    std::memcpy(img, plane, sizeof(plane));
    bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, HWL6_REG_CLIP_PLANES + 4 * i, img, 4, TRUE);
  }
}
}  // namespace

void vHwl6EmitClipPlanes(D3dContext* c, Hwl6ContextState* s) { vClipPlanes(c, s, false); }

// Fixed-function vertex programs get the planes in world space, carried by the view and projection.
void vHwl6EmitClipPlanesTransformed(D3dContext* c, Hwl6ContextState* s) { vClipPlanes(c, s, true); }

void vHwl6UpdateLineModeBits(D3dContext* c, Hwl6ContextState* s) {
  // Applies just when bit 3 of the depth work-arounds is set; vHwl6WorkaroundDefaults decides that
  // per chip.
  if (!(hwl6::ulTail(c->pDevice, &Hwl6Settings::ulDbWorkArounds) & (1u << 3))) return;
  const ULONG kind = c->ulPrimitiveKind;
  // Lines are primitive kinds 7 to 10 inclusive, or any primitive drawn in wireframe (fill mode
  // 2).
  const bool lines = (kind >= 7 && kind <= 10) || ulRs(c, RS_FILLMODE) == 2;
  ULONG& o = s->aulCtxReg[HWL6_REG_DEPTH_OVERRIDE_LINES];
  o = (o & ~(3u << 13)) | (lines ? 1u << 13 : 0);
  s->ulGroupDirty |= 0x10000;
}

// ---- tessellation and the fetch program ----

void vHwl6EmitTessellationAndFetch(D3dContext* c, Hwl6ContextState* s) {
  VsDeclObject* decl = c->Vs.pCurrentDecl;
  // Both the program and the declaration are needed to build or choose a fetch program, so without
  // either nothing is emitted.
  if (!s->pCurrentVs || !decl) return;
  ULONG* r = s->aulCtxReg;
  ULONG& enable = r[HWL6_REG_TESS_ENABLE];
  // Cleared before the attempt, so a draw without patches or a failed build also switches off
  // tessellation left on by an earlier draw.
  enable = 0;
  // Without room for the tessellation fetch program the patch cannot be fetched: the draw goes out
  // untessellated.
  if ((c->ulFlags & kCtxFlagNPatch) && dHwl6BuildTessFetchProgram(c, decl, s->pCurrentVs, FETCH6_TESS) == S_OK) {
    enable = 1;
    vHwlTessWords(c, kHwl6ReuseDepth, &r[HWL6_REG_TESS]);
    for (ULONG k = 0; k < 11; ++k) vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_TESS + k, r[HWL6_REG_TESS + k]);
  }
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_TESS_ENABLE, enable);
  // This fills the images at 550, 567 and 680 that the packets below send, so it has to come
  // before them.
  vHwl6CopyFetchProgramWords(pHwl6ChosenFetchProgram(c, decl), r);
  ULONG start = 0, hAlloc = 0;
  // The start address goes out just when one is available; the register words that follow are sent
  // either way.
  if (bHwl6FetchProgramStart(c, &start, &hAlloc)) vHwl6EmitFetchProgramStart(c->pCmdBuf, start, hAlloc);
  vHwl6EmitCtxRegs567_550(c->pCmdBuf, r[567], &r[550]);
  vHwl6EmitCtxRegs680_681(c->pCmdBuf, r[680], r[681]);
}
