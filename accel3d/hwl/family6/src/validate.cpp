// Family-6 state validation (slot 39): the clear-mark limit, the application fixes, the full re-emit
// or the room check, the pixel-side and vertex-side dispatchers with the family's emitter order as a
// table, the draw tables and the group pass.
#include <cstring>

#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "hwl/group_table.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/shadow.h"
#include "hwl6/surface.h"
#include "hwl6/surface_notify.h"
#include "hwl6/textures.h"
#include "hwl6/validate.h"
#include "hwl6/workarounds.h"
#include "hwl6/writers.h"
#include "surface_internal.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);
LONGLONG llHwlSlotMask16(const D3dContext* context);

namespace {

constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14, RS_LASTPIXEL = 16, RS_ZFUNC = 23, RS_ALPHABLENDENABLE = 27,
                RS_COLORKEYENABLE = 41, RS_ANTIALIASEDLINE = 176, RS_SRGBWRITE = 194,
                RS_ROP = 12, RS_TEXTUREPERSPECTIVE = 4;
constexpr ULONG kZfuncNever = 1;
constexpr ULONG kDirtySpecular = 0x1;  // D3DRS_SPECULARENABLE changed
constexpr ULONG kRegDepthControl = 0x200, kRegColorControl = 514, kRegLineControl = 768;
constexpr ULONG kSurfFlagFastClear = 1u << 23, kInfoFastClear = 1u << 21, kMarksDepthKept = 1u << 14;
constexpr ULONG kPsFlagSampler15Copy = 1u << 9;
constexpr ULONG kFogConstOffset = 1000;
// The context's mode bit 15 and flags bit 13: vertex textures are read.
constexpr ULONG kCtxModeVertexTextures = 1u << 15, kCtxFlagVertexTextures = 1u << 13;
// Flag bit 25 of the current vertex-shader object: fixed-function clip planes are not transformed.
constexpr ULONG kVsDeclClipSpacePlanes = 1u << 25;

ULONG ulRs(const D3dContext* c, ULONG rs) { return ulGetRenderState(c, rs); }
bool bHasPixelShader(const D3dContext* c) { return c->pCurrentPixelShader != nullptr; }
// Reads one word of the bound pixel program's info through a member pointer, giving 0 when no
// program is bound, so callers can test flags without a null check.
ULONG ulProgramWord(const Hwl6ContextState* s, ULONG Hwl6ProgramInfo::*field) {
  return s->pBoundPixelProgram ? s->pBoundPixelProgram->Info.*field : 0;
}

// ROP2 values 1-16 are the ternary codes of the sixteen binary operations; 17 and above copy.
ULONG ulRopCode(ULONG rop2) { return rop2 == 0 ? 0 : rop2 <= 16 ? (rop2 - 1) * 0x11 : 0xCC; }

void vRop(D3dContext* c, Hwl6ContextState* s) {
  ULONG& cc = s->aulCtxReg[kRegColorControl];
  // The copy operation, ROP2 value 13, gives (13 - 1) * 0x11 = 0xCC in bits 16-23.
  cc = (cc & ~0xFF0000u) | ulRopCode(ulRs(c, RS_ROP)) << 16;
  // The register is changed in the context's image and its group marked, not emitted here.
  // vBlendEnables and vSrgb edit other bits of the same register and mark the same group.
  s->ulGroupDirty |= 0x8;
}
void vTargetMask(D3dContext* c, Hwl6ContextState* s) {
  // Bit 1 of ulSpecialPass holds back the target mask, as it does the blend state in
  // vBlendEnables.
  if (!(s->ulSpecialPass & 2)) vHwl6EmitTargetMask(c, s);
}
// Depth enable and write go out one at a time before the depth function, as the chip wants them.
void vDepthGroup(D3dContext* c, Hwl6ContextState* s) {
  // A reference into the register image, so the second write carries the first: with both states
  // on, bit 1 goes out first and then bits 1 and 2 together.
  ULONG& dc = s->aulCtxReg[kRegDepthControl];
  dc = (dc & ~2u) | (ulRs(c, RS_ZENABLE) ? 2 : 0);
  vHwlEmitCtxReg(c->pCmdBuf, kRegDepthControl, dc);
  dc = (dc & ~4u) | (ulRs(c, RS_ZWRITEENABLE) ? 4 : 0);
  vHwlEmitCtxReg(c->pCmdBuf, kRegDepthControl, dc);
  vHwl6EmitDepthFunc(c, s);
  vHwl6EmitDepthBias(c, s);
  vHwl6EmitSlopeScale(c, s);
}
void vLegacyDepthBias(D3dContext* c, Hwl6ContextState* s) {
  if (c->ulInterfaceVersion < 5) vHwl6EmitLegacyDepthBias(c, s);
}
void vBlendEnables(D3dContext* c, Hwl6ContextState* s) {
  if (s->ulSpecialPass & 2) return;
  ULONG& cc = s->aulCtxReg[kRegColorControl];
  // One render state switches the eight bits 8-15 together; the remaining bits belong to other
  // emitters and are kept.
  cc = (cc & ~0xFF00u) | (ulRs(c, RS_ALPHABLENDENABLE) ? 0xFF00u : 0);
  s->ulGroupDirty |= 0x8;
  vHwl6EmitBlend(c, s);
}
void vScanTiling(D3dContext* c, Hwl6ContextState* s) {
  vHwl6UpdateScanTilingBits(c, s);
  vHwl6MarkColorTargets(c);
}
void vDepthMark(D3dContext* c, Hwl6ContextState*) {
  SurfRecord* z = c->pDepth;
  if (!z) return;
  vHwl6SurfaceMarkAction(0, c->pDevice, z);
  // The address is passed in 256-byte units split over two words: bits 8-39 in the first, bits 40
  // and up in the second.
  vHwl6RecordTargetUse(z, c->pDevice, static_cast<ULONG>(z->ullSurfGpuAddr >> 8), static_cast<ULONG>(z->ullSurfGpuAddr >> 40));
  pHwl6Words(z)->ulMarkState = 1;
}
void vSrgb(D3dContext* c, Hwl6ContextState* s) {
  ULONG& cc = s->aulCtxReg[kRegColorControl];
  cc = (cc & ~8u) | (ulRs(c, RS_SRGBWRITE) ? 8 : 0);
  s->ulGroupDirty |= 0x8;
}
void vPerspective(D3dContext* c, Hwl6ContextState* s) {
  Hwl6Program* p = s->pBoundPixelProgram;
  if (!p) return;
  ULONG& w = p->Info.ulInterpolation;
  // Bits 28 and 29 are opposites and exactly one is left set. The word belongs to the program and
  // not to the context, so the change stays with the program.
  w = ulRs(c, RS_TEXTUREPERSPECTIVE) ? (w | 1u << 28) & ~(1u << 29) : (w & ~(1u << 28)) | 1u << 29;
  // This bit is also what makes vHwl6ValidatePixelGroups apply texture wrapping to the
  // interpolation again.
  s->ulGroupDirty |= 0x4;
}
void vSampleMaskAndMultisample(D3dContext* c, Hwl6ContextState* s) {
  vHwl6EmitSampleMask(c, s);
  vHwl6EmitMultisample(c, s);
}

using PixelRow = HwlGroupRow<Hwl6ContextState>;
// The family-6 emit order of the pixel side.
const PixelRow kPixelGroups[] = {
    {0x1000, vRop, nullptr},
    {0x1002000, vTargetMask, nullptr},
    {0x2042000, vHwl6UpdateColorWriteUse, nullptr},
    {0x5000000, vHwl6EmitTargetClearColor, nullptr},
    {0x8, vHwl6EmitFillCullShade, nullptr},
    {0x1000010, vHwl6EmitAlphaTest, vHwl6EmitAlphaToMask},
    {0x80, vHwl6EmitStencil, nullptr},
    {0x40, vDepthGroup, nullptr},
    {0xA000000, vHwl6EmitDepthClearValues, nullptr},
    {0xA000080, vHwl6UpdateHiStencil, nullptr},
    {0x2020040, vLegacyDepthBias, nullptr},
    {0x1000100, vBlendEnables, nullptr},
    {0x1000000, vScanTiling, nullptr},
    {0x2000000, vDepthMark, nullptr},
    {0x10000, vHwl6EmitScreenScissor, nullptr},
    {0x2000040, vHwl6EmitViewportScissor, nullptr},
    {0x1002000, vHwl6EmitGenericScissor, nullptr},
    {0x10000000, vHwl6EmitWindowScissor, nullptr},
    {0x2, vSrgb, nullptr},
    {0x4, vPerspective, nullptr},
    {0x20008000, vSampleMaskAndMultisample, nullptr},
};

// The shared target-kind check; a changed target i dirties colour target i.
void vCheckTargetKinds(D3dContext* c, Hwl6ContextState* s, ULONG* p) {
  ULONG changed = 0;
  // The check receives p by pointer, so it can alter the dirty bits that the caller goes on to
  // use.
  if (!bHwlCheckTargetKinds(c, s->ulTargetWorkaround, s->aulTargetMask, p, &changed)) return;
  // Bit 0 of ulValidation asks for the shader variant to be checked again near the end of the
  // pixel pass.
  s->ulValidation |= 1;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i)
    if (changed & (1u << i)) s->ulGroupDirty |= 0x100u << i;
}

// Application 160: sampler 1's state is copied over sampler 15 and undone on alternate passes.
// Texture and filter changes are added to stage 1's own as bits: a sum would carry into the others.
constexpr ULONG kApp160StageDirt = HWL6_STAGE_TEXTURE | HWL6_STAGE_FILTERS;
// Bit 22 of ulValidation records which half comes next. The copying half needs a pixel shader with
// the sampler-15 flag; the undoing half runs whatever shader is bound by then.
void vApp160SamplerCopy(D3dContext* c, Hwl6ContextState* s) {
  const auto* ps = static_cast<const PsObject*>(c->pCurrentPixelShader);
  if (!(s->ulValidation & (1u << 22))) {
    if (!ps || !(ps->ulFlags & kPsFlagSampler15Copy)) return;
    s->ulValidation |= 1u << 22;
    c->aulSamplerDirty[1] |= kApp160StageDirt;
    // Copied before word 15 of sampler 1 is set below, so sampler 15 receives that word's earlier
    // value.
    std::memcpy(c->aulSampler[15], c->aulSampler[1], sizeof(c->aulSampler[15]));
    c->ulSamplerDirtyMask |= 1u << 1 | 1u << 15;
    c->aulSamplerDirty[15] = 0xFFFFFFFF;
    c->aulSampler[1][15] = 1;
  } else {
    s->ulValidation &= ~(1u << 22);
    c->ulSamplerDirtyMask |= 1u << 1;
    c->aulSamplerDirty[1] |= kApp160StageDirt;
    c->aulSampler[1][15] = 0;
  }
}

// True for kinds 0, 1, 3, 5, 7 and 9.
bool bIndexedKind(ULONG kind) { return kind < 10 && (kind == 0 || (kind & 1)); }

}  // namespace

// Either flag is enough.
BOOL bHwl6ReadsVertexSamplers(const D3dContext* c) {
  return (c->ulFlags & (kCtxModeVertexTextures | kCtxFlagVertexTextures)) ? TRUE : FALSE;
}

// Counts the colour targets that carry the fast-clear mark both in the surface flags and in the
// colour info. With two or more, targets 1 and up lose the surface flag and target 0 keeps its
// own; with one or none, nothing changes.
void vHwl6LimitTargetClearMarks(D3dContext* c) {
  ULONG marked = 0;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    SurfRecord* t = c->apTarget[i];
    if (t && (t->ulSurfFlags & kSurfFlagFastClear) && (pHwl6Words(t)->ulColorInfo & kInfoFastClear)) ++marked;
  }
  if (marked < 2) return;
  for (ULONG i = 1; i < D3D_COLOR_TARGETS; ++i)
    if (SurfRecord* t = c->apTarget[i]) t->ulSurfFlags &= ~kSurfFlagFastClear;
}

// Works from p, a local copy of the dirty bits that several steps extend, and from ulValidation,
// whose bits carry requests from one step to a later one. The order therefore matters: shader
// selection comes before the groups, and the variant check after them.
void vHwl6ValidatePixelGroups(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  ULONG p = c->ulDirtyB;
  // Kept so that later steps can see which validation bits changed during this call.
  const ULONG v0 = s->ulValidation;
  if (p & kDirtySpecular) s->ulValidation |= 1u << 3;
  // 2. texture stages and samplers; vertex samplers only where vertex textures are read
  if (c->ulStageDirtyMask & 0x7FFFFFFF) vHwl6EmitTextureStages(c, s);
  if (c->ulSamplerDirtyMask) vHwl6EmitSamplers(c, s, 0);
  // While vertex textures are not read, the mask is left set and the changes wait for a later
  // call.
  if (c->ulVertexSamplerDirtyMask && bHwl6ReadsVertexSamplers(c)) vHwl6EmitSamplers(c, s, 1);
  // 3-4.
  if (c->ulAppId == 88 && (p & 0xA0101C8)) p = lHwl6App88DepthTrick(c, s, p);
  const ULONG sharpen = c->Settings.ulSharpen;
  const bool carried = sharpen && (c->ulMsaaFlags & 1);
  s->ulValidation = (s->ulValidation & ~(1u << 23)) | (carried ? 1u << 23 : 0);
  // The exclusive or detects a change of bit 23 in either direction; a change asks for both a new
  // variant and a new fixed-function program.
  if (((s->ulValidation ^ v0) & (1u << 23)) || (sharpen && (p & 0x1048110))) s->ulValidation |= 1u | 1u << 3;
  // 5-8. target kinds, the pixel shader and constant requests
  vCheckTargetKinds(c, s, &p);
  // Taken before any shader is selected, so the comparison at the fog step shows whether the bound
  // program was replaced.
  const ULONG key = ulProgramWord(s, &Hwl6ProgramInfo::ulShaderKey);
  bool changed = false;
  // Group bit 0x100 belongs to colour target 0 and may have just been set by vCheckTargetKinds.
  if ((p & 0x22) || (s->ulGroupDirty & 0x100)) s->ulValidation |= 1u | 1u << 3;
  if (p & 0x40000) {
    vHwl6SelectPixelShader(c, s);
    changed = true;
  }
  if (((s->ulValidation & (1u << 12)) && (p & 0x200000)) || ((s->ulValidation & (1u << 13)) && (p & 0x80000)))
    s->ulValidation |= 1;
  if (p & 0x400) s->ulValidation |= 1u << 8;
  // 9. the fixed-function pixel program and its constants
  const bool colourKey = ulRs(c, RS_COLORKEYENABLE) != 0;
  if (!bHasPixelShader(c)) {
    // Bit 3 is the request to choose the fixed-function program again, collected by the steps
    // above.
    if (s->ulValidation & (1u << 3)) dHwl6SelectFfPixelProgram(c, s);
    s->ulValidation &= ~(1u << 10);
    if (c->ulInterfaceVersion < 4 && (s->ulValidation & (1u << 4)) && colourKey) s->ulValidation |= 1u << 7;
    // Any of bits 5-8 asks for constants, including bit 7, which the colour-key case just above
    // may have set.
    if (s->ulValidation & 0x1E0) vHwl6EmitFfPixelConsts(c, s);
    s->ulValidation &= ~0x1F9u;  // keeps bits 1, 2 and 9-31
  } else {
    c->bFixedPixel = 0;
    // Versions below 0xFFFF0200 are pixel shaders before 2.0, such as 0xFFFF0104 for 1.4. The
    // pointer test is needed because ulProgramWord gives 0 without a program, and 0 would pass as
    // an old version.
    if (s->pBoundPixelProgram && ulProgramWord(s, &Hwl6ProgramInfo::ulVersion) < 0xFFFF0200 &&
        (s->ulValidation & (1u << 5)))
      vHwl6EmitFfPixelConsts(c, s);
    if (colourKey && (s->ulValidation & (1u << 4))) {
      s->ulValidation |= 1u << 7;
      vHwl6EmitFfPixelConsts(c, s);
      s->ulValidation &= ~(1u << 4);
    }
  }
  // A change of bit 10 in this call adds the dirty bit of the screen-scissor row, so it must come
  // before the groups are run.
  if (c->ulAppId == 88 && ((s->ulValidation ^ v0) & (1u << 10))) p |= 0x10000;
  // 11. the groups, in the family's order
  vHwlRunGroups(kPixelGroups, p, c, s);
  // 12-14. wrap mask, the pixel variant, wrapping
  if (p & 0x200) s->ulWrapMask = static_cast<ULONG>(llHwlSlotMask16(c));  // the high half is dropped
  if (s->ulValidation & 1) {
    // The selection is skipped when the current variant already matches, but the request is
    // cleared in both cases.
    if (!bHwl6PsVariantKeyMatches(c, s)) dHwl6SelectPsVariant(c, s);
    changed = true;
    s->ulValidation &= ~1u;
  }
  if (s->pBoundPixelProgram) vHwl6FinishPixelProgram(c, s);
  // Wrapping is applied when the wrap state or the interpolation changed, provided the old or the
  // new mask is nonzero. An old mask of 5 and a new one of 0 still runs, which removes the earlier
  // wrapping.
  if (((p & 0x200) || (s->ulGroupDirty & 0x4)) && s->pBoundPixelProgram &&
      (s->pBoundPixelProgram->Info.ulWrapWord || s->ulWrapMask)) {
    vHwl6ApplyWrapToInterp(c, s);
    s->pBoundPixelProgram->Info.ulWrapWord = s->ulWrapMask;
  }
  // 15. fog, and its eight constants for the programs that read them
  if ((p & 0x1040020) || ulProgramWord(s, &Hwl6ProgramInfo::ulShaderKey) != key) {
    // Fog is emitted again for a changed shader key as well as for dirty bits, since a new program
    // may read the fog constants differently.
    vHwl6EmitFog(c, s);
    const ULONG kind = ulProgramWord(s, &Hwl6ProgramInfo::ulFogKind);
    if (s->pBoundPixelProgram && (kind == 2 || kind == 3))
      bHwlEmitRegs(c->pCmdBuf, PKT3_SET_ALU_CONST, kFogConstOffset, s->aulFogConsts, 8, TRUE);
  }
  // 16-18.
  if (p & 0x20000) vHwl6EmitDepthRangeFog(c, s);
  if (p & 0x80000) vHwl6FlushPixelConstRanges(c, s);
  if (p & 0x100000) vHwl6FlushLoopConsts(c);
  if (p & 0x200000) vHwl6EmitPixelBoolConsts(c, s);
  if (p & 0x4000) {
    ULONG& lc = s->aulCtxReg[kRegLineControl];
    // The last-pixel state goes to bit 10 and line antialiasing to bit 9, so both together give
    // 0x600.
    lc = (lc & ~0x600u) | (ulRs(c, RS_LASTPIXEL) & 1) << 10 | (ulRs(c, RS_ANTIALIASEDLINE) & 1) << 9;
    s->ulGroupDirty |= 0x40;
  }
  if (p & 0x400000) vHwl6EmitPointSize(c, s);
  if (p & 0x800008) vHwl6UpdateLineModeBits(c, s);
  // 19-23.
  if (c->ulStageDirtyMask & 0x80000000) s->ulTextureUse = ulProgramWord(s, &Hwl6ProgramInfo::ulTextureUse);
  if (c->ulAppId == 88 && (p & 0x40080)) vHwl6App88DepthControl(c, s);
  // A request for one run: the bit is cleared once the depth-read bit has been applied.
  if (s->ulValidation & (1u << 11)) {
    vHwl6ApplyDepthReadBit(c, s);
    s->ulValidation &= ~(1u << 11);
  }
  // Worked out only when the shader or its variant may have changed, since bHwl6PsWritesDepth
  // walks the shader's tokens.
  if (changed) s->ulSpecialPass = (s->ulSpecialPass & ~4u) | (bHasPixelShader(c) && bHwl6PsWritesDepth(c) ? 4 : 0);
  // Cleared last because steps up to this point still read both masks; changes made by the steps
  // above were taken into p.
  c->ulDirtyB = 0;
  c->ulStageDirtyMask = 0;
}

// The front end keeps no per-pixel-depth word on its pixel-shader object, so the layer reads the
// shader's own tokens: a written depth-output register (type 9), or texdepth below version 2.0.
BOOL bHwl6PsWritesDepth(const D3dContext* c) {
  constexpr ULONG kEnd = 0x0000FFFF, kComment = 0xFFFE, kDcl = 31, kDefB = 47, kDefI = 48, kDef = 81, kTexDepth = 87;
  constexpr ULONG kDepthOut = 9;
  const auto* ps = c ? static_cast<const PsObject*>(c->pCurrentPixelShader) : nullptr;
  if (!ps || !ps->pulTokens) return FALSE;
  const ULONG* t = ps->pulTokens;
  const ULONG n = ps->ulTokenBytes / 4;
  // Token 0 is the version, so a shader needs at least one more token to be worth walking.
  if (n < 2) return FALSE;
  // The major version is in bits 8-15: 0xFFFF0104 gives 1 and 0xFFFF0200 gives 2.
  const bool lengths = ((t[0] >> 8) & 0xFF) >= 2;  // from 2.0 an instruction token carries its length
  for (ULONG i = 1; i < n && t[i] != kEnd;) {
    const ULONG op = t[i] & 0xFFFF;
    if (op == kComment) {
      // A comment holds its length in bits 16-30: 0x0003FFFE skips its own token and 3 more, so
      // text inside it is not taken for instructions.
      i += 1 + ((t[i] >> 16) & 0x7FFF);
      continue;
    }
    // Before 2.0 the length is found by counting the following tokens with bit 31 set, which marks
    // parameters. The count stops at the end of the array.
    ULONG len = 0;
    if (lengths) len = (t[i] >> 24) & 0xF;
    else if (op == kDef) len = 5;  // its four literals may look like instruction tokens
    else
      while (i + 1 + len < n && (t[i + 1 + len] & 0x80000000)) ++len;
    if (!lengths && op == kTexDepth) return TRUE;
    // Declarations and constant definitions carry no written register of interest, and literals.
    if (op != kDcl && op != kDef && op != kDefI && op != kDefB) {
      for (ULONG k = 1; k <= len && i + k < n; ++k) {
        const ULONG p = t[i + k];
        // The register type is split: its low three bits are in bits 28-30, the upper two in bits
        // 11-12. For 0x900F0800 that is 1 | 8 = 9, the depth output.
        if ((((p >> 28) & 7) | ((p >> 8) & 0x18)) == kDepthOut) return TRUE;
      }
    }
    // Moves past the instruction token and its parameters; the 1 guarantees progress even when len
    // is 0.
    i += 1 + len;
  }
  return FALSE;
}

void vHwl6ValidateVertexGroups(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  // A reference to the context's own mask, so bits added here are seen by the later tests and the
  // final assignment clears the mask itself.
  ULONG& a = c->ulDirtyA;
  const ULONG r = ulHwl6SelectVertexShader(c, s);
  const Hwl6Program* vs = s->pBoundVertexProgram;
  // Without a bound program the class follows from the handle, 0 counting as fixed function.
  const bool fixedClass = vs ? !(vs->Info.ulFlags & (1u << 30)) : c->ulVsHandle == 0;
  // A nonzero result marks the viewport, program state, float constants and one of the instancing
  // bits. That last bit leads on to 0x10000000 below, so the fetch setup is emitted as well.
  if (r) a |= 0x20408100;
  // Result 2, or 1 with a fixed-function program, makes the whole vertex side dirty.
  if (r == 2 || (r == 1 && fixedClass)) a = ~0u;
  if (r == 1) s->bConstantsRestart = 1;
  if (vs) {
    // The fixed-function class emits its clip state on each call, while the other class waits for
    // a dirty bit or a changed shader.
    if (fixedClass) {
      vHwl6EmitClipDisable(c, s);
      // A declaration whose positions are already in clip space takes the planes as they are.
      const VsDeclObject* decl = c->Vs.pCurrentDecl;
      if (decl && (decl->ulFlags & kVsDeclClipSpacePlanes)) vHwl6EmitClipPlanes(c, s);
      else vHwl6EmitClipPlanesTransformed(c, s);
    } else {
      if ((a & 0x4) || r == 1) vHwl6EmitClipPlanes(c, s);
      if (r == 1) vHwl6EmitClipDisable(c, s);
    }
  }
  if (a & 0x8000000) {
    ULONG* img = s->aulCtxReg;
    // The unsigned cast keeps negative bases working through wraparound: minimum index 10 with
    // base -10 gives 0.
    const ULONG base = static_cast<ULONG>(c->lBaseVertex);
    // With indices 0 to 99 and base 500, the registers receive 599, 500 and 500.
    img[256] = c->ulMaxVertexIndex + base, img[257] = c->ulMinVertexIndex + base, img[258] = base;
    vEmitCtxRegs256_258(c->pCmdBuf, img[256], img[257], img[258], nullptr, nullptr);
  }
  if (a & 0x20000) vHwl6EmitStreams(c, s);
  if (a & 0x70000000) {
    vHwl6ValidateInstancing(c, s);
    // Instancing affects the fetch setup, so its bit is set for the test further down.
    a |= 0x10000000;
  }
  // With instancing, a switch between an indexed and a non-indexed primitive kind also needs the
  // fetch setup again.
  if ((a & 0x200000) && c->ulInstanceCount &&
      bIndexedKind(c->ulPrimitiveKind) != bIndexedKind(s->ulPreviousPrimitiveKind))
    a |= 0x10000000;
  // Stored on each call, whatever was dirty, so the next comparison is with the kind last
  // validated.
  s->ulPreviousPrimitiveKind = c->ulPrimitiveKind;
  if (a & 0x10010000) vHwl6EmitTessellationAndFetch(c, s);
  if (a & 0x8000) vHwl6CollectVertexProgramState(c, s);
  if (s->pBoundVertexProgram) vHwl6FinishVertexProgram(c, s);
  if (a & 0x400000) vHwl6EmitVertexFloatConsts(c, s);
  if (a & 0x1000000) vHwl6EmitVertexBools(s, c);
  if (a & 0x800000) vHwl6FlushVertexLoopConsts(c);
  // The guard band is emitted together with the viewport, under the same dirty bit.
  if (a & 0x100) vHwl6EmitViewport(c, s), vHwl6EmitGuardBand(c, s);
  if (a & 0x4) vHwl6EmitClipPlaneEnable(c, s);
  a = 0;
}

// Runs the fixes first, then makes sure of room in the command buffer or re-emits the full state,
// then validates the pixel and vertex sides, and finally the draw tables and target groups. A
// context without a state block or device is answered with S_OK.
extern "C" HRESULT APIENTRY dHwl6ValidateState(D3dContext* c, ULONG force) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || !c->pDevice) return S_OK;
  DeviceRecord* d = c->pDevice;
  // Taken before the validators clear these masks; the draw-table step below depends on it.
  const ULONG any = c->ulDirtyB | c->ulStageDirtyMask | c->ulSamplerDirtyMask | c->ulDirtyA;
  // The mark is dropped as soon as a draw could write depth, which takes depth test and write
  // enabled and a compare function other than never.
  if (SurfRecord* z = c->pDepth;
      z && ulRs(c, RS_ZENABLE) && ulRs(c, RS_ZWRITEENABLE) && ulRs(c, RS_ZFUNC) != kZfuncNever)
    pHwl6Words(z)->ulFormatMarks &= ~kMarksDepthKept;
  vHwl6LimitTargetClearMarks(c);
  // Runs ahead of the pixel groups so that the sampler bits it sets are handled in this same call.
  if (c->ulAppId == 160) vApp160SamplerCopy(c, s);
  if (c->ulDirtyB & 0xA100) vHwl6ApplyMsaaPartialWriteFix(c, s);
  if (c->ulAppId == 88 && any) vHwl6App88ShaderFix(c, s);
  // Either the caller's force or bit 1 of the device's request turns this validation into a full
  // emit.
  if (force || (d->ulReemitRequest & 2)) s->ulReemit |= HWL6_EMIT_FULL;
  // The two branches exclude each other: a pending re-emit runs vHwl6EmitStateReemit, otherwise
  // room is reserved before the emitters below write.
  if (s->ulReemit) vHwl6EmitStateReemit(c);
  else if (c->pCmdBuf) vCmdBufReserve(c->pCmdBuf, s->Shadow.ulReemitDwords, 110, TRUE);
  if (c->ulDirtyB || c->ulStageDirtyMask || c->ulSamplerDirtyMask || c->ulVertexSamplerDirtyMask)
    vHwl6ValidatePixelGroups(c);
  if (c->ulDirtyA) vHwl6ValidateVertexGroups(c);
  if (any) vHwl6SelectDrawTables(c, s);
  if (s->ulShaderResourceMode) vHwl6BalanceShaderResources(c, s);
  // Comes after both validators because emitters such as vRop and vSrgb only change the register
  // image and collect bits in ulGroupDirty.
  vHwl6EmitTargetGroups(s, c);
  vHwl6EmitBlendFlushEvents(c);
  vHwl6EmitScreenSpaceOverride(c, s);
  return S_OK;
}
