// Family-8 raster state: the viewport transform and guard band, the screen and window scissors, clip
// control and user planes, fill, cull and shade, depth bias and point size. Each emitter keeps its
// register values in the context state's images and writes them, or leaves them to the dirty groups.
#include <algorithm>
#include <cstring>

#include "core/device_core.h"
#include "core/numeric.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl/raster_common.h"
#include "hwl8/context_state.h"
#include "hwl8/fetch_program.h"
#include "hwl8/program.h"
#include "hwl8/hwl8.h"
#include "hwl8/settings.h"
#include "hwl8/writers.h"
#include "surface_internal.h"
#include "validate_parts.h"

// Turns Direct3D render states, viewport, scissor, clip planes and targets into context register
// values. The emitters keep most of these values in images inside the context state. Setup mode,
// clip control and interpolation control are each shared by several emitters, so an emitter
// replaces its own bits and leaves the rest. Most registers are sent at once; some setup mode
// changes just mark a dirty group for a later write. The guard band is worked out from the
// viewport image, so the viewport has to be emitted before it.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);
ULONG ulHwl8VertexProgramFlags(const HwlContextState* state, BOOL* bound);

namespace {

constexpr ULONG RS_ZENABLE = 7, RS_FILLMODE = 8, RS_ZBIAS = 47, RS_SHADEMODE = 9, RS_CULLMODE = 22, RS_STENCILENABLE = 52,
                RS_CLIPPLANEENABLE = 152, RS_POINTSIZE = 154, RS_POINTSIZE_MIN = 155, RS_POINTSPRITEENABLE = 156,
                RS_POINTSIZE_MAX = 166, RS_COLORWRITEENABLE = 168, RS_SCISSORTESTENABLE = 174,
                RS_SLOPESCALEDEPTHBIAS = 175, RS_DEPTHBIAS = 195;
constexpr ULONG REG_SCREEN_SCISSOR = 0xC, REG_WINDOW_SCISSOR = 0x81, REG_VIEWPORT = 0x10F, REG_CLIP_PLANES = 0x16F,
                REG_INTERP_CONTROL = 0x1B5, REG_CLIP_CONTROL = 0x204, REG_SETUP_MODE = 0x205,
                REG_VIEWPORT_CONTROL = 0x206, REG_VIEWPORT_SCISSOR = 0x94, REG_POINT_SIZE = 0x280, REG_OFFSET_FRONT_SCALE = 0x2E0,
                REG_OFFSET_FORMAT = 0x2DE;
constexpr ULONG kGroupSetupMode = 1u << 8;
constexpr ULONG kValidationClearScissor = 1u << 10;

ULONG ulRs(const D3dContext* c, ULONG s) { return ulGetRenderState(c, s); }
// Float render states are stored as raw bits, so the bits are copied and not converted as a
// number.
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
// Replaces one field and cuts the value to its width, so an oversized value can't spill into a
// neighbour. The width must stay below 32.
void vSetField(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  const ULONG mask = ((1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}

bool bScreenSpace(const D3dContext* c) { return bHwlScreenSpace(c) != FALSE; }

// A scissor pair: x in bits 0-14, y in 16-30; bit 31 of top-left and bit 15 of both are kept.
void vScissor(const D3dContext* c, ULONG* pair, ULONG left, ULONG top, ULONG right, ULONG bottom) {
  vHwlScissorPair(pair, left, top, right, bottom, 15, 0x80008000u);
  // Work-around: an empty bottom-right must not meet a top-left of 0.
  if (hwl8::ulTail(c->pDevice, &Hwl8Settings::ulPAworkarounds) & 1) {
    // x and y are tested separately: a rectangle from 0 to 0 in x but 0 to 50 in y gets a left
    // edge of 1 and keeps its top at 0.
    if (!(pair[1] & 0x7FFF)) pair[0] = (pair[0] & ~0x7FFFu) | 1;
    if (!(pair[1] >> 16 & 0x7FFF)) pair[0] = (pair[0] & ~0x7FFF0000u) | 1u << 16;
  }
}

ULONG ulGuardBandReg(const D3dContext* c) {
  const Hwl8Private* priv = pHwl8Private(c->pDevice);
  // The register number recorded for the chip is used when it lies above the context base;
  // otherwise the number is picked by variant. The result is an offset from the base, as the
  // register writer expects.
  const ULONG n = priv && priv->aulChipCtxReg[1] > CTX_REG_BASE ? priv->aulChipCtxReg[1]
                                                                : (hwl8::bVariant(c->pDevice) ? 0xA2FA : 0xA303);
  return n - CTX_REG_BASE;
}

void vWriteSetupAndPair(D3dContext* c, HwlContextState* s, void (*pair)(CmdBuf*, ULONG, ULONG), ULONG back,
                        ULONG front) {
  // Setup mode goes out together with the offset pair, so the enable bits and the values they
  // switch on arrive in the same stream position.
  vHwlEmitCtxReg(c->pCmdBuf, REG_SETUP_MODE, s->aulCtxReg[REG_SETUP_MODE]);
  pair(c->pCmdBuf, s->aulCtxReg[back], s->aulCtxReg[front]);
}

}  // namespace

void vHwl8EmitViewport(D3dContext* c, HwlContextState* s) {
  // A reference into the image, so the shared code updates the stored control word and the same
  // value is then sent.
  ULONG& control = s->aulCtxReg[REG_VIEWPORT_CONTROL];
  vHwlViewportWords(c, &s->aulCtxReg[REG_VIEWPORT], &control);
  vHwlEmitCtxReg(c->pCmdBuf, REG_VIEWPORT_CONTROL, control);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_VIEWPORT, &s->aulCtxReg[REG_VIEWPORT], 6, TRUE);
}

void vHwl8EmitGuardBand(D3dContext* c, HwlContextState* s) {
  ULONG band[4];
  vHwlGuardBandWords(c, &s->aulCtxReg[REG_VIEWPORT], 32768.0f, 32768.0f, band);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, ulGuardBandReg(c), band, 4, TRUE);
}

void vHwl8EmitScreenScissor(D3dContext* c, HwlContextState* s) {
  ULONG* pair = &s->aulCtxReg[REG_SCREEN_SCISSOR];
  if (ulRs(c, RS_SCISSORTESTENABLE)) {
    const bool clear = (s->ulValidation & kValidationClearScissor) != 0;
    // While the clear flag is set, the rectangle of the clear takes the place of the application's
    // scissor.
    const LONG l = clear ? s->alClearRect[0] : c->Scissor.left, t = clear ? s->alClearRect[1] : c->Scissor.top;
    const LONG r = clear ? s->alClearRect[2] : c->Scissor.right, b = clear ? s->alClearRect[3] : c->Scissor.bottom;
    vScissor(c, pair, l & 0xFFFF, t & 0xFFFF, r & 0xFFFF, b & 0xFFFF);
  } else {
    // With the scissor test off the rectangle opens to 16383 in both directions instead of keeping
    // the last one.
    vScissor(c, pair, 0, 0, 0x3FFF, 0x3FFF);
  }
  vEmitCtxRegs12_13(c->pCmdBuf, pair[0], pair[1]);
}

void vHwl8EmitWindowScissor(D3dContext* c, HwlContextState* s) {
  ULONG* pair = &s->aulCtxReg[REG_WINDOW_SCISSOR];
  const D3dViewport& v = c->Viewport;
  // The far edges are start plus size: x 10 with width 100 gives 110.
  vScissor(c, pair, v.ulX, v.ulY, v.ulX + v.ulWidth, v.ulY + v.ulHeight);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_WINDOW_SCISSOR, pair, 2, TRUE);
}

void vHwl8EmitClipDisable(D3dContext* c, HwlContextState* s) {
  ULONG& cc = s->aulCtxReg[REG_CLIP_CONTROL];
  // Changes bit 16 alone, as the low six bits of the same word belong to vHwl8EmitClipPlaneEnable.
  vSetField(&cc, 16, 1, bScreenSpace(c) ? 1 : 0);
  vHwlEmitCtxReg(c->pCmdBuf, REG_CLIP_CONTROL, cc);
}

void vHwl8EmitClipPlaneEnable(D3dContext* c, HwlContextState* s) {
  ULONG& cc = s->aulCtxReg[REG_CLIP_CONTROL];
  vSetField(&cc, 0, 6, ulRs(c, RS_CLIPPLANEENABLE) & 0x3F);
  vHwlEmitCtxReg(c->pCmdBuf, REG_CLIP_CONTROL, cc);
}

void vHwl8EmitClipPlanes(D3dContext* c, HwlContextState* s) {
  // Planes are not sent while none is enabled, so this has to run again once one is switched on.
  if (!ulRs(c, RS_CLIPPLANEENABLE)) return;
  BOOL bound = FALSE;
  const ULONG flags = ulHwl8VertexProgramFlags(s, &bound);
  // With a bound program its flag bit 30 decides; without one, a vertex shader handle of 0 marks
  // the fixed-function case.
  const bool fixedClass = bound ? !(flags & (1u << 30)) : c->ulVsHandle == 0;
  Matrix4 inverse{};
  const bool transform = fixedClass && c->Vs.pCurrentDecl && !(c->Vs.pCurrentDecl->ulFlags & (1u << 25));
  // Planes are given in world space; the hardware clips after the view and projection.
  if (transform) vHwlClipPlaneInverse(c, &inverse);
  for (ULONG i = 0; i < D3D_CLIP_PLANES; ++i) {
    FLOAT plane[4];
    vHwlClipPlane(c, i, transform ? &inverse : nullptr, plane);
    // Four registers per plane, so plane 2 starts at 0x177. Once one plane is enabled they are all
    // written, including disabled ones.
    ULONG* img = &s->aulCtxReg[REG_CLIP_PLANES + 4 * i];
    std::memcpy(img, plane, sizeof(plane));
    bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_CLIP_PLANES + 4 * i, img, 4, TRUE);
  }
}

void vHwl8EmitFillCullShade(D3dContext* c, HwlContextState* s) {
  static constexpr ULONG kPolygonType[4] = {2, 0, 1, 2};
  // Fill modes above 3 count as solid. Mode 1 gives polygon type 0, mode 2 gives 1, and modes 0
  // and 3 give 2.
  const ULONG f = std::min<ULONG>(ulRs(c, RS_FILLMODE), 3);
  ULONG& sm = s->aulCtxReg[REG_SETUP_MODE];
  // Bits 3 and 4 get 1 unless the fill is solid; the two fields below take the same type for front
  // and back faces.
  vSetField(&sm, 3, 2, f != 3 ? 1 : 0);
  vSetField(&sm, 5, 3, kPolygonType[f]);
  vSetField(&sm, 8, 3, kPolygonType[f]);
  const ULONG cull = ulRs(c, RS_CULLMODE);
  // Cull mode 2 sets bit 0 and mode 3 sets bit 1. Another value clears both, so neither face is
  // culled.
  vSetField(&sm, 0, 1, cull == 2 ? 1 : 0);
  vSetField(&sm, 1, 1, cull == 3 ? 1 : 0);
  ULONG& ic = s->aulCtxReg[REG_INTERP_CONTROL];
  vSetField(&ic, 0, 1, std::min<ULONG>(ulRs(c, RS_SHADEMODE), 2) == 1 ? 1 : 0);
  vHwlEmitCtxReg(c->pCmdBuf, REG_INTERP_CONTROL, ic);
  // Setup mode is changed just in the image here; the dirty group gets it written later.
  s->ulGroupDirty |= kGroupSetupMode;
}

void vHwl8EmitDepthBias(D3dContext* c, HwlContextState* s) {
  const FLOAT bias = fRs(c, RS_DEPTHBIAS);
  s->aulCtxReg[REG_OFFSET_FRONT_SCALE + 1] = s->aulCtxReg[REG_OFFSET_FRONT_SCALE + 3] = ulBits(bias);
  // Either a bias or a slope scale turns the offset on for both faces. vHwl8EmitSlopeScale makes
  // the same test, so the two emitters agree whichever runs last.
  const ULONG on = (bias != 0.0f || fRs(c, RS_SLOPESCALEDEPTHBIAS) != 0.0f) ? 3 : 0;
  vSetField(&s->aulCtxReg[REG_SETUP_MODE], 11, 2, on);
  vWriteSetupAndPair(c, s, vEmitCtxRegs737_739, REG_OFFSET_FRONT_SCALE + 3, REG_OFFSET_FRONT_SCALE + 1);
}

void vHwl8EmitSlopeScale(D3dContext* c, HwlContextState* s) {
  // The register takes 16 times the render state: a slope scale of 0.5 is stored as 8.0.
  const FLOAT scale = fRs(c, RS_SLOPESCALEDEPTHBIAS) * 16;
  s->aulCtxReg[REG_OFFSET_FRONT_SCALE] = s->aulCtxReg[REG_OFFSET_FRONT_SCALE + 2] = ulBits(scale);
  const ULONG on = (scale != 0.0f || fRs(c, RS_DEPTHBIAS) != 0.0f) ? 3 : 0;
  vSetField(&s->aulCtxReg[REG_SETUP_MODE], 11, 2, on);
  vWriteSetupAndPair(c, s, vEmitCtxRegs736_738, REG_OFFSET_FRONT_SCALE + 2, REG_OFFSET_FRONT_SCALE);
}

void vHwl8EmitLegacyDepthBias(D3dContext* c, HwlContextState* s) {
  const FLOAT first = c->afDepthRange[0];
  // A near value of 0 makes the ratio 0, which avoids the division and leaves the factor at 1.
  const FLOAT r = first == 0.0f ? 0.0f : c->afDepthRange[1] / first;
  FLOAT offset = 0.0f, scale = 0.0f;
  const bool on = ulRs(c, RS_ZBIAS) != 0;
  if (on) {
    // Wide depth ranges squeeze the bias the older interfaces asked for.
    const FLOAT k = r > 150000.0f ? r / 150000.0f : 1.0f;
    // A range of 0.001 to 300 has a ratio of 300000, so k is 2 and both values double. Up to a
    // ratio of 150000 k stays 1.
    offset = k * fRs(c, RS_DEPTHBIAS);
    scale = k * fRs(c, RS_SLOPESCALEDEPTHBIAS) * 32;
  }
  ULONG* r2e0 = &s->aulCtxReg[REG_OFFSET_FRONT_SCALE];
  r2e0[1] = r2e0[3] = ulBits(offset);
  r2e0[0] = r2e0[2] = ulBits(scale);
  // The enable bits follow the RS_ZBIAS state alone, even when offset and scale both come out as
  // 0.
  vSetField(&s->aulCtxReg[REG_SETUP_MODE], 11, 2, on ? 3 : 0);
  ULONG& format = s->aulCtxReg[REG_OFFSET_FORMAT];
  format = 0;
  if (c->pDepth) {
    // The float bit stays clear: no depth format of this family reaches the float cases.
    const ULONG kind = pHwl8Words(c->pDepth)->ulDepthInfo & 3;
    const ULONG bits = kind == 1 ? 16 : 24;
    // The depth width is stored as a negative byte: 16 bits give 0xF0 and 24 give 0xE8. Without a
    // depth surface the word stays 0.
    format = (0u - bits) & 0xFF;
  }
  s->ulGroupDirty |= kGroupSetupMode;
  vEmitCtxRegs737_739(c->pCmdBuf, r2e0[3], r2e0[1]);
  vEmitCtxRegs736_738(c->pCmdBuf, r2e0[2], r2e0[0]);
  vHwlEmitCtxReg(c->pCmdBuf, REG_OFFSET_FORMAT, format);
}

void vHwl8EmitPointSize(D3dContext* c, HwlContextState* s) {
  ULONG* r = &s->aulCtxReg[REG_POINT_SIZE];
  vHwlPointSizeWords(c, r);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_POINT_SIZE, r, 2, TRUE);
  ULONG& ic = s->aulCtxReg[REG_INTERP_CONTROL];
  // Bit 1 is the sprite switch; bit 0 of the same word is the shade mode, which
  // vHwl8EmitFillCullShade sets.
  vSetField(&ic, 1, 1, ulRs(c, RS_POINTSPRITEENABLE) ? 1 : 0);
  vHwlEmitCtxReg(c->pCmdBuf, REG_INTERP_CONTROL, ic);
}

void vHwl8EmitGenericScissor(D3dContext* c, HwlContextState* s) {
  // Starts from the stored pair, so the split-frame branch writes back what was there and the
  // other branches keep the bits outside the coordinates.
  ULONG pair[2] = {s->aul144[0], s->aul145[0]};
  const SurfRecord* t = c->apTarget[0];
  // With colour writes off the rectangle opens fully, so a small or absent colour target can't cut
  // a depth-only draw.
  if (!ulRs(c, RS_COLORWRITEENABLE)) {
    vScissor(c, pair, 0, 0, 0x3FFF, 0x3FFF);
  } else if (t && (t->ulSurfFlags & 2) && c->pDevice->ulMgpuMode == 2) {
    // A split-frame target keeps the per-GPU rectangles already set.
  } else {
    // No target gives an empty rectangle, which the work-around in vScissor may then adjust.
    vScissor(c, pair, 0, 0, t ? t->ulWidth : 0, t ? t->ulHeight : 0);
  }
  s->aul144[0] = pair[0];
  s->aul145[0] = pair[1];
  vHwl8EmitCtxRegs144_145(0, s->aul144, s->aul145, c->pCmdBuf);
}

void vHwl8EmitViewportScissor(D3dContext* c, HwlContextState* s) {
  ULONG* pair = &s->aulCtxReg[REG_VIEWPORT_SCISSOR];
  const SurfRecord* z = c->pDepth;
  // The depth surface limits drawing only while depth or stencil testing is on; otherwise the
  // rectangle opens to 16383.
  if (z && (ulRs(c, RS_ZENABLE) || ulRs(c, RS_STENCILENABLE))) {
    vScissor(c, pair, 0, 0, z->ulWidth, z->ulHeight);
  } else {
    pair[0] &= 0x80008000u;
    pair[1] = (pair[1] & 0x80008000u) | 0x3FFF | 0x3FFFu << 16;
  }
  // Bit 31 of the top-left word is set on both paths, whatever the image held before.
  pair[0] |= 0x80000000u;
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_VIEWPORT_SCISSOR, pair, 2, TRUE);
}

namespace {
constexpr ULONG REG_TESS_ENABLE = 0x284, REG_TESS = 0x285;
constexpr ULONG kCtxFlagNPatch = 1u << 13;
constexpr ULONG kGroupFetchProgram = 1u << 11;

}  // namespace

void vHwl8EmitTessellation(D3dContext* c, HwlContextState* s) {
  VsDeclObject* decl = c->Vs.pCurrentDecl;
  // Recorded before the null test, so a draw without a declaration also drops the previous one and
  // marks the fetch program dirty.
  s->pDrawDecl = decl;
  s->ulGroupDirty |= kGroupFetchProgram;
  if (!decl) return;
  ULONG* r = s->aulCtxReg;
  ULONG& enable = r[REG_TESS_ENABLE];
  enable = 0;
  // Without a vertex program, or without room for the tessellation fetch program, the patch cannot
  // be fetched: the draw goes out untessellated. A program built for this vertex program and patch
  // form is kept.
  Hwl8FetchProgram* tess = &pHwl8Decl(decl)->Tess;
  // The order of the tests matters: a fetch program is built just when the present one does not
  // fit, and a failed build leaves enable at 0.
  if ((c->ulFlags & kCtxFlagNPatch) && s->pCurrentVs &&
      (bHwl8TessFetchProgramCurrent(c, s->pCurrentVs, tess) ||
       dHwl8BuildTessFetchProgram(c, decl, s->pCurrentVs, tess) == S_OK)) {
    enable = 1;
    // Without a bound program the reuse depth is passed as 0.
    vHwlTessWords(c, s->pBoundVertexProgram ? s->pBoundVertexProgram->Info.ulReuseDepth : 0, &r[REG_TESS]);
    for (ULONG k = 0; k < 11; ++k) pEmitCtxReg(c->pCmdBuf, CTX_REG_BASE + REG_TESS + k, r[REG_TESS + k]);
  }
  // Written even when 0, so an untessellated draw switches off what an earlier patch draw enabled.
  pEmitCtxReg(c->pCmdBuf, CTX_REG_BASE + REG_TESS_ENABLE, enable);
}
