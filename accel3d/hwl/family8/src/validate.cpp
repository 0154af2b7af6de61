// Family-8 state validation (slot 39): the full re-emit when asked for, the pixel-side and
// vertex-side dispatchers with their group emitters in a fixed order, the draw table and the dirty
// register groups.
#include <iterator>

#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl/group_table.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/draw.h"
#include "hwl8/hwl8.h"
#include "hwl8/surface.h"
#include "surface_internal.h"
#include "win/status.h"

// The front end's render-state block.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

#include "validate_parts.h"

// 0 same program, 1 class changed or none before, 2 another fixed-function program.
ULONG ulHwl8SelectVertexProgram(D3dContext* context, HwlContextState* state);
// The bound programs' words that validation reads: the pixel program's version, information and
// texture-use words and shader key; the vertex program's flags. 0 when none is bound.
ULONG ulHwl8PixelProgramWord(const HwlContextState* state, ULONG which);
ULONG ulHwl8VertexProgramFlags(const HwlContextState* state, BOOL* bound);
void vHwl8ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling);
void vHwl8MarkColorTargets(D3dContext* context);
void vHwl8MarkDepthTarget(D3dContext* context);

namespace {

// Render-state numbers.
constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14, RS_LASTPIXEL = 16, RS_ZFUNC = 23, RS_COLORKEYENABLE = 41,
                RS_ANTIALIASEDLINE = 176;
constexpr ULONG kDepthControl = 0x200, kOcclusionControl = 1;
// The order is the contract with ulHwl8PixelProgramWord, which takes the number; the fog code
// passes a plain 0 for the version.
enum ProgramWord : ULONG { PW_VERSION, PW_INFO, PW_TEXTURE_USE, PW_KEY };

// The group table needs the two-argument emitter form, so this wrapper takes the state and ignores
// it.
void vMarkColors(D3dContext* c, HwlContextState*) { vHwl8MarkColorTargets(c); }
void vMarkDepth(D3dContext* c, HwlContextState*) { vHwl8MarkDepthTarget(c); }

// Direct3D counts compare functions from 1 and the register from 0, so less-or-equal goes from 4
// to 3. Zero stays 0, and 9 or more takes the fallback.
ULONG ulCompare(ULONG v, ULONG fallback) { return v == 0 ? 0 : v >= 9 ? fallback : v - 1; }

void vDepthControl(D3dContext* c, HwlContextState* s) {
  ULONG& img = s->aulCtxReg[kDepthControl];
  // The previous image is kept before the new bits go in; swapping the two lines would lose it.
  s->aulDbKept[0] = img;
  // Replaces bits 1, 2 and 4 to 6 and keeps the rest. Depth test on, writes on and compare 4 give
  // 2, 4 and 0x30, together 0x36.
  img = (img & ~0x76u) | (ulGetRenderState(c, RS_ZENABLE) ? 2 : 0) | (ulGetRenderState(c, RS_ZWRITEENABLE) ? 4 : 0) |
        ulCompare(ulGetRenderState(c, RS_ZFUNC), 3) << 4;
  // Only the image changes here. The register goes out when vHwl8EmitDirtyGroups runs at the end
  // of validation.
  s->ulGroupDirty |= 1u << 13;
}

void vLineControl(D3dContext* c, HwlContextState* s) {
  // The register number depends on the context, so it is asked for each time. Bits 9 and 10 are
  // replaced, using just the lowest bit of each render state.
  ULONG& img = s->aulCtxReg[ulHwl8LineControlReg(c)];
  img = (img & ~0x600u) | (ulGetRenderState(c, RS_LASTPIXEL) & 1) << 10 |
        (ulGetRenderState(c, RS_ANTIALIASEDLINE) & 1) << 9;
  s->ulGroupDirty |= 1u << 12;
}

// Registers 0xA (stencil clear byte) and 0xB (depth clear) from the bound depth target's last clear.
void vDepthClearValues(D3dContext* c, HwlContextState* s) {
  // Without a depth target both registers keep their last values and nothing is sent.
  if (!c->pDepth) return;
  const Hwl8SurfWords* w = pHwl8Words(c->pDepth);
  s->aulCtxReg[10] = w->aulLastClear[0] & 0xFF;
  s->aulCtxReg[11] = w->aulLastClear[1];
  // The two registers are neighbours and go out in one packet at once, so no group needs marking
  // dirty.
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, 10, &s->aulCtxReg[10], 2, TRUE);
}

void vMultisample(D3dContext* c, HwlContextState* s) {
  if (hwl8::bVariant(c->pDevice)) vHwl8EmitMultisampleAlt(c, s);
  else vHwl8EmitMultisample(c, s);
}
void vDepthGroup(D3dContext* c, HwlContextState* s) {
  vDepthControl(c, s);
  vHwl8EmitDepthBias(c, s);
  vHwl8EmitSlopeScale(c, s);
}
void vLegacyDepthBias(D3dContext* c, HwlContextState* s) {
  if (c->ulInterfaceVersion < 5) vHwl8EmitLegacyDepthBias(c, s);
}
void vPixelFloatConsts(D3dContext* c, HwlContextState* s) {
  // A program with this information bit depends on the constants' values, so a change asks for a
  // new variant. That works because the groups run before validation bit 0 is tested. The boolean
  // constants do the same with information bit 0.
  if (ulHwl8PixelProgramWord(s, PW_INFO) & 2) s->ulValidation |= 1;
  vHwl8FlushPixelConstRanges(c);
}
void vPixelLoopConsts(D3dContext* c, HwlContextState*) { vHwl6FlushLoopConsts(c); }
void vPixelBoolConsts(D3dContext* c, HwlContextState* s) {
  if (ulHwl8PixelProgramWord(s, PW_INFO) & 1) s->ulValidation |= 1;
  vHwl8EmitPixelBoolConsts(c, s);
}

using PixelGroup = HwlGroupRow<HwlContextState>;
// The emit order of the pixel side: a draw that changes several groups writes them in this order.
const PixelGroup kPixelGroups[] = {
    {0x10000, vHwl8EmitScreenScissor, nullptr},
    {0x10000000, vHwl8EmitWindowScissor, nullptr},
    {0x2, vHwl8EmitSrgbWrite, nullptr},
    {0x1002000, vHwl8EmitGenericScissor, vHwl8EmitTargetMask},
    {0x5000000, vHwl8UpdateTargetClearBits, nullptr},
    {0x2000040, vHwl8EmitViewportScissor, nullptr},
    {0x1000000, vMarkColors, nullptr},
    {0x2000000, vMarkDepth, nullptr},
    {0x8, vHwl8EmitFillCullShade, nullptr},
    {0x20000000, vHwl8EmitSampleMask, nullptr},
    {0x8000, vMultisample, nullptr},
    {0x400000, vHwl8EmitPointSize, nullptr},
    {0x4000, vLineControl, nullptr},
    {0x1000010, vHwl8EmitAlphaTest, vHwl8EmitAlphaToMask},
    {0x40, vDepthGroup, nullptr},
    {0x2020040, vLegacyDepthBias, nullptr},
    {0x1000100, vHwl8SetBlendEnable, vHwl8EmitBlend},
    {0x80000, vPixelFloatConsts, nullptr},
    {0x100000, vPixelLoopConsts, nullptr},
    {0x200000, vPixelBoolConsts, nullptr},
    {0xA000000, vDepthClearValues, nullptr},
    {0x80, vHwl8EmitStencil, nullptr},
    {0xA000080, vHwl8UpdateHiStencil, nullptr},
};

bool bHasPixelShader(const D3dContext* c) { return c->pCurrentPixelShader != nullptr; }

}  // namespace

// Bit i is set when wrap state i is non-zero, and the high half is the constant 18. With wraps 0
// and 3 set, the result is 0x0000001200000009.
LONGLONG llHwlSlotMask16(const D3dContext* context) {
  ULONG mask = 0;
  for (ULONG i = 0; i < 16; ++i)
    if (context->aulWrap[i]) mask |= 1u << i;
  return static_cast<LONGLONG>(18) << 32 | mask;
}

void vHwl8CheckTargetKinds(HwlContextState* state, D3dContext* context, ULONG* pixelWord) {
  ULONG changed = 0;
  // The pixel dirty word is passed by address, so a change the helper makes to it is seen by the
  // tests that follow in the caller.
  if (!bHwlCheckTargetKinds(context, state->ulTargetWorkaround, state->aulTargetMask, pixelWord, &changed)) return;
  state->ulValidation |= 1;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i)
    if (changed & (1u << i)) state->ulGroupDirty |= 1u << (i + 1);
}

void vHwl8ValidatePixelGroups(HwlContextState* s, D3dContext* c) {
  // A local copy: bits added during this pass steer it without touching the context, whose word is
  // cleared at the end.
  ULONG p = c->ulDirtyB;
  // Taken before the samplers run, so the later XOR tests catch bits that flip anywhere in this
  // pass.
  const ULONG v0 = s->ulValidation;
  // 1. texture stages and samplers
  if (c->ulStageDirtyMask & 0x7FFFFFFF) vHwl8EmitTextureStages(c, s);
  // Samplers come first because they raise validation bits 0 to 2, which the program steps below
  // consume.
  if (c->ulSamplerDirtyMask) vHwl8EmitPixelSamplers(c, s);
  if (c->ulVertexSamplerDirtyMask) vHwl8EmitVertexSamplers(c, s);
  // 2. alpha sharpening is carried by the pixel program
  const ULONG sharpen = c->Settings.ulSharpen;
  const bool carried = sharpen && (c->ulMsaaFlags & 1);
  // Bit 9 records whether the pixel program must carry the sharpening. If it flips against the
  // value at entry, both the program and its variant are chosen again.
  s->ulValidation = (s->ulValidation & ~0x200u) | (carried ? 0x200 : 0);
  if (((s->ulValidation ^ v0) & 0x200) || (sharpen && (p & 0x1048110))) s->ulValidation |= 3;
  // 3-4. target kinds, program requests
  vHwl8CheckTargetKinds(s, c, &p);
  // Group bit 1 belongs to colour target 0, which the target check above may just have marked.
  if ((p & 0x22) || (s->ulGroupDirty & 2)) s->ulValidation |= 3;
  if (p & 0x400) s->ulValidation |= 1u << 6;
  if (p & 0x40000) vHwl8SelectPixelProgram(c, s);
  // 5. the fixed-function pixel program and its constants
  const bool colourKey = ulGetRenderState(c, RS_COLORKEYENABLE) != 0;
  if (!bHasPixelShader(c)) {
    // The program is chosen before its constants. Bits 3 to 6 ask for constants, so the colour-key
    // request in bit 5 must be raised before they are tested.
    if (s->ulValidation & 2) vHwl8SelectFfPixelProgram(c, s);
    if (c->ulInterfaceVersion < 4 && (s->ulValidation & 4) && colourKey) s->ulValidation |= 1u << 5;
    if (s->ulValidation & 0x78) vHwl8EmitFfPixelConsts(c, s);
    // Bit 0 goes too, so the variant step further down runs on this path only if a group raises it
    // again.
    s->ulValidation &= ~0x7Fu;
  } else {
    c->bFixedPixel = 0;
    // Versions below 0xFFFF0200 are the 1.x pixel shaders; of the application's shaders, just
    // these refresh the constants on bit 3.
    if (s->pBoundPixelProgram && ulHwl8PixelProgramWord(s, PW_VERSION) < 0xFFFF0200 && (s->ulValidation & 8))
      vHwl8EmitFfPixelConsts(c, s);
    if (colourKey && (s->ulValidation & 4)) {
      s->ulValidation |= 1u << 5;
      vHwl8EmitFfPixelConsts(c, s);
      s->ulValidation &= ~4u;
    }
  }
  // 6. the clear's substitute scissor for application 140
  if (c->ulAppId == 140 && ((s->ulValidation ^ v0) & 0x400)) p |= 0x10000;
  // 7. the groups, in their order
  vHwlRunGroups(kPixelGroups, p, c, s);
  // 8-13. wrap mask, the pixel program, the early-depth work-around, wrapping and fog
  if (p & 0x200) s->ulWrapMask = static_cast<ULONG>(llHwlSlotMask16(c));  // the high half is dropped
  // The key is read before the variant step so that fog can be sent again if that step binds a
  // program with another key.
  const ULONG key = ulHwl8PixelProgramWord(s, PW_KEY);
  if (s->ulValidation & 1) {
    vHwl8SelectPixelVariant(c, s);
    s->ulValidation &= ~1u;
  }
  // Runs after the selection, so the program uploaded is the one just chosen.
  if (s->pBoundPixelProgram) vHwl8UploadPixelProgram(c, s);
  if ((p & 0xC0) || (s->ulGroupDirty & 0xC0)) vHwl8ApplyDbWorkaround(c, s);
  if (((p & 0x200) || (s->ulGroupDirty & 0x80)) && s->pBoundPixelProgram) vHwl8ApplyWrapToInterp(c, s);
  if ((p & 0x1060020) || ulHwl8PixelProgramWord(s, PW_KEY) != key) vHwl8EmitFog(c, s);
  // 14. the occlusion-count control register
  if (s->ulValidation & 0x100) {
    // Bit 8 is the request and is cleared once served; bit 7 is the setting and stays. When bit 7
    // is set the register gets 2, otherwise 0.
    vHwlEmitCtxReg(c->pCmdBuf, kOcclusionControl, (s->ulValidation >> 7 & 1) << 1);
    s->ulValidation &= ~0x100u;
  }
  // 15-16.
  if (c->ulStageDirtyMask & 0x80000000) s->ulTextureUse = ulHwl8PixelProgramWord(s, PW_TEXTURE_USE);
  // Cleared last because the steps above still read the stage mask, whose top bit refreshes the
  // texture-use word. The sampler masks are cleared by their own emitters.
  c->ulDirtyB = 0;
  c->ulStageDirtyMask = 0;
}

namespace {
// Indexed primitive kinds; 12 means no draw yet and counts as not indexed.
bool bIndexedKind(ULONG kind) { return kind < 10 && (kind == 0 || (kind & 1)); }
}  // namespace

void vHwl8ValidateVertexGroups(D3dContext* c, HwlContextState* s) {
  // A reference, so bits raised by one step are seen by the steps after it, and the final zero
  // clears the context's word.
  ULONG& a = c->ulDirtyA;
  s->pDrawDecl = c->Vs.pCurrentDecl;  // the draw table is chosen on the declaration validation saw
  const ULONG result = ulHwl8SelectVertexProgram(c, s);
  BOOL bound = FALSE;
  const ULONG flags = ulHwl8VertexProgramFlags(s, &bound);
  // With a program bound, its flag bit 30 decides the class; with none, a zero shader handle means
  // fixed function.
  const bool fixedClass = bound ? !(flags & (1u << 30)) : c->ulVsHandle == 0;
  // Any program change repeats the viewport, instancing, input mapping and float constants.
  if (result) a |= 0x20408100;
  // Another fixed-function program, or a change into that class, marks every vertex group dirty.
  if (result == 2 || (result == 1 && fixedClass)) a = ~0u;
  // Read by vHwl8EmitVertexFloatConsts, which is sure to run in this pass because the line above
  // raised its bit.
  if (result == 1) s->bConstantsRestart = 1;
  if (bound) {
    if (result == 1) {
      vHwl8EmitClipDisable(c, s);
      vHwl8EmitClipPlanes(c, s);
    } else {
      if (fixedClass && (a & 0x10010000)) vHwl8EmitClipDisable(c, s);
      if (a & 0x604) vHwl8EmitClipPlanes(c, s);
    }
  }
  if (a & 0x100) vHwl8EmitViewport(c, s), vHwl8EmitGuardBand(c, s);
  if (a & 0x8000000) vHwl8EmitIndexRange(c, s);
  if (a & 0x20000) vHwl8EmitStreams(c, s);
  // The added bit makes the tessellation step below run after the instancing words have been
  // settled.
  if (a & 0x70000000) {
    vHwl8ValidateInstancing(c, s);
    a |= 0x10000000;
  }
  // With instances, moving between indexed and non-indexed kinds also needs the tessellation step.
  // A previous kind of 12 counts as not indexed, so a first draw of kind 0 triggers it.
  if ((a & 0x200000) && c->ulInstanceCount &&
      bIndexedKind(c->ulPrimitiveKind) != bIndexedKind(s->ulPreviousPrimitiveKind))
    a |= 0x10000000;
  s->ulPreviousPrimitiveKind = c->ulPrimitiveKind;
  if (a & 0x10010000) vHwl8EmitTessellation(c, s);
  if (a & 0x8000) vHwl8MapVertexProgramInputs(c, s);
  // Follows the input mapping, so the upload sees the program with its inputs already mapped.
  if (bound) vHwl8UploadProgram(c, s);
  if (a & 0x400000) vHwl8EmitVertexFloatConsts(c, s);
  if (a & 0x1000000) vHwl8EmitVertexBoolConsts(c, s);
  if (a & 0x800000) vHwl8FlushVertexLoopConsts(c);
  if (a & 0x4) vHwl8EmitClipPlaneEnable(c, s);
  a = 0;
}

extern "C" HRESULT APIENTRY dHwl8ValidateState(D3dContext* context, ULONG force) {
  HwlContextState* s = pHwl8State(context);
  if (!s) return S_OK;
  DeviceRecord* d = context->pDevice;
  // Collected before the validators run, since they zero these words and the draw-table test below
  // still needs the answer.
  const ULONG anyDirty = context->ulDirtyA | context->ulDirtyB | context->ulStageDirtyMask | context->ulSamplerDirtyMask;
  if (force || (d->ulReemitRequest & 2)) s->bFullEmitRequest = 1;
  // The full re-emit goes before the validators, so state that is dirty now is written after it.
  if (s->bFullEmitRequest) vHwl8EmitStateReemit(context, s);
  if (context->ulDirtyB || context->ulStageDirtyMask || context->ulSamplerDirtyMask ||
      context->ulVertexSamplerDirtyMask)
    vHwl8ValidatePixelGroups(s, context);
  if (context->ulDirtyA) vHwl8ValidateVertexGroups(context, s);
  // Must follow the vertex side, which stores the declaration the draw table is chosen on.
  if (anyDirty) vHwl8SelectDrawTable(context, s);
  // Runs after both sides because many of their emitters change only a register image and mark its
  // group.
  vHwl8EmitDirtyGroups(context, s);
  if (const ULONG profiling = ulSettingOf(d, SET_HwProfiling))
    vHwl8ApplyProfilingOverrides(context, profiling, ulSettingOf(d, SET_HwTProfiling));
  return S_OK;
}
