// Family-6 target and constant writers: the group pass that ends the state check (colour and depth
// targets, program registers, single registers), the ALU and loop-constant uploads and slot 67.
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/dispatch.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"
#include "hwl6/surface.h"
#include "hwl6/writers.h"
#include "surface_internal.h"

using hwl6::ulTail;

namespace {

// Turns the context's bound targets, programs and constants into register and constant packets in
// its command buffer. The group pass tests the dirty bits one by one, calls the matching writer
// and clears the word at the end, so a writer may raise a bit for a later step of the same pass.
// Register values come from the shadow array in the context state, from the program's info record
// or from words stored on the surface. The constant flushes send just the recorded dirty ranges
// unless a setting forces a full upload, then reset the range counts.
constexpr ULONG kRelocPixelProgram = 36;
constexpr ULONG kLateEmptyInfo = 0x8000000;
// Constant offsets count dwords, four to a constant. The 256 pixel constants fill 0 to 1023, so
// the vertex constants start at 1024.
constexpr ULONG kPixelConsts = 256, kVertexConsts = 256, kVertexConstBase = 1024, kVertexLoopBase = 32;
// Dword offsets inside the pixel bank: 1000 / 4 is constant 250 and 1008 / 4 is constant 252.
constexpr ULONG kFogConstOffset = 1000, kAlu252Offset = 1008;
constexpr ULONG kCtxFlagAltPixelWord = 0x1;
constexpr ULONG kMsaaAltPixelWord = 0x1;  // the context's multisample flags ask 435's alternate form

ULONG ulHandle(const AllocRecord& a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a.hMem)); }
// Base registers count 256-byte units, so address 0x12345600 becomes 0x123456. The swizzle is ORed
// in, limited to its low 24 bits.
ULONG ulBaseWord(ULONGLONG address, ULONG swizzle) {
  return static_cast<ULONG>(address >> 8) | (swizzle & 0xFFFFFF);
}
ULONG ulCap(ULONG n, ULONG most) { return n < most ? n : most; }
bool bLate(const D3dContext* c) { return bHwl6LateChip(c->pDevice->ulChipFamily, c->pDevice->ulChipRevision); }
ULONG ulRelocFlags(const CmdBuf* cb) { return ulHwl6HighPartRelocs(cb) ? HWL_RELOC_FIRST_OF_PAIR : 0; }

// The offset is in dwords but the count is in constants of four dwords.
void vConsts(CmdBuf* cb, ULONG dwordOffset, const ULONG* words, ULONG count) {
  bHwlEmitRegs(cb, PKT3_SET_ALU_CONST, dwordOffset, words, 4 * count, TRUE);
}

// Does a dirty pixel range reach constant 124 or 125?
bool bRangeReaches124(const D3dConstState& k) {
  const ULONG n = ulCap(k.ulPixelRangeCount, D3D_CONST_RANGES);
  for (ULONG i = 0; i < n; ++i) {
    // With first 120, a count of 5 reaches constant 124 because 5 > 4, while a count of 4 stops at
    // 123.
    const ULONG first = k.aulPixelRange[i][0], count = k.aulPixelRange[i][1];
    if (first <= 125 && (first > 124 || count > 124 - first)) return true;  // first + count > 124, unwrapped
  }
  return false;
}

}  // namespace

void vHwl6EmitColorTarget(ULONG index, D3dContext* c, Hwl6ContextState* s) {
  if (index > 7) return;
  CmdBuf* cb = c->pCmdBuf;
  // Indices from D3D_COLOR_TARGETS up to 7 exist in hardware but not in the context array, so they
  // are treated as unbound instead of being read.
  SurfRecord* bound = index < D3D_COLOR_TARGETS ? c->apTarget[index] : nullptr;
  if (!bound) {
    // An unbound target needs just its info word, which has a different empty value on late chips.
    vHwl6EmitColorInfo(index, cb, bLate(c) ? kLateEmptyInfo : 0);
    return;
  }
  SurfRecord* primary = c->pDevice->pSurfCurrentPrimary;
  // The forced primary replaces a bound target only; an unbound slot was already handled and stays
  // empty.
  SurfRecord* t = ulTail(c->pDevice, &Hwl6Settings::ulForceRenderToPrimary) && primary ? primary : bound;
  vCmdBufReserve(cb, 21, 3, TRUE);
  Hwl6SurfWords* w = pHwl6Words(t);
  hwl6::SurfHwRecord* hw = pHwl6Hw(t);
  vHwl6EmitColorBase(cb, index, ulHandle(t->Alloc), ulBaseWord(t->ullSurfGpuAddr, t->ulTileWord), ulRelocFlags(cb));
  // A surface may lack a hardware record. Handle, address and mask word are then written as 0, so
  // nothing from an earlier target stays in the registers.
  const AllocRecord* cmask = hw ? &hw->Meta : nullptr;
  const AllocRecord* fmask = hw ? &hw->Fmask : nullptr;
  vHwl6EmitColorTileBase(index, cb, cmask ? ulHandle(*cmask) : 0,
                         cmask ? static_cast<ULONG>(cmask->ullGpuAddr >> 8) : 0);
  // The CMASK slice takes the low 12 bits and the FMASK slice the bits from 12 up; masking the
  // first keeps it out of the second.
  vHwl6EmitColorMask(cb, hw ? (hw->ulCmaskSlice & 0xFFF) | hw->ulFmaskSlice << 12 : 0, index);
  vHwl6EmitColorSize(cb, w->ulColorSize, index);
  vHwl6EmitColorView(cb, w->ulColorView, index);
  vHwl6EmitColorFragBase(index, cb, fmask ? ulHandle(*fmask) : 0,
                         fmask ? static_cast<ULONG>(fmask->ullGpuAddr >> 8) : 0);
  const Hwl6Program* p = s->pBoundPixelProgram;
  // The second info word is used when either target mask of the pixel program has this target's
  // bit. For target 2 that is bit 2, value 4.
  const bool alt = p && ((p->Info.aulTargetMask[0] | p->Info.aulTargetMask[1]) & (1u << index));
  vHwl6EmitColorInfo(index, cb, alt ? w->ulColorInfo2 : w->ulColorInfo);
  if (index == 0) vHwl6EmitCtxRegs144_145(s->ulMultiGpu, s->aul144, cb, s->aul145);
}

void vHwl6EmitDepthTarget(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  SurfRecord* z = c->pDepth;
  if (!z) {
    // Register 4 otherwise receives the depth info word; 0 there is all that is written when no
    // depth surface is bound.
    vHwlEmitCtxReg(cb, 4, 0);
    return;
  }
  vCmdBufReserve(cb, 21, 2, TRUE);
  // Works because the group pass tests this bit after calling this writer and clears the dirty
  // word only at its end.
  s->ulGroupDirty |= 0x10000;  // register 836 follows in the same pass
  Hwl6SurfWords* w = pHwl6Words(z);
  hwl6::SurfHwRecord* hw = pHwl6Hw(z);
  vHwlEmitCtxReg(cb, 835, s->aulCtxReg[835]);
  vHwl6EmitCtxRegs842_843(cb, w->aulHtileCleared[0], w->aulHtileCleared[1]);
  vHwlEmitCtxReg(cb, 841, w->ulHtileWord);
  // Register 844 is the preload window, byte 0 start x to byte 3 end y (the second HTILE word is an
  // 841-layout word and does not belong here).
  const BYTE* win = w->abPreloadWindow;
  vHwlEmitCtxReg(cb, 844, ULONG{win[0]} | ULONG{win[1]} << 8 | ULONG{win[2]} << 16 | ULONG{win[3]} << 24);
  vHwl6EmitDepthBase(cb, ulBaseWord(z->ullSurfGpuAddr, z->ulTileWord), ulHandle(z->Alloc));
  vHwl6EmitHtileBase(cb, hw ? static_cast<ULONG>(hw->Meta.ullGpuAddr >> 8) : 0, hw ? ulHandle(hw->Meta) : 0);
  vHwlEmitCtxReg(cb, 4, w->ulDepthInfo);
  vHwlEmitCtxReg(cb, 0, w->ulColorSize);
  vHwlEmitCtxReg(cb, 1, w->ulColorView);
  // Pitch in 8-pixel units less one; a pitch below 8 gives 0 rather than a wrapped word.
  vHwlEmitCtxReg(cb, 845, w->ulLibPitch >= 8 ? w->ulLibPitch / 8 - 1 : 0);
  vHwl6EmitCtxRegs148_149(cb, 0, s->aulCtxReg[148], s->aulCtxReg[149]);
}

void vHwl6EmitPixelProgramRegs(D3dContext* c, Hwl6ContextState* s) {
  Hwl6Program* p = s->pBoundPixelProgram;
  if (!p) return;
  // Runs before the info record is read, so the values below are those of the finished program.
  vHwl6FinishPixelProgram(c, s);
  CmdBuf* cb = c->pCmdBuf;
  const Hwl6ProgramInfo& i = p->Info;
  if (p->Mem.Alloc.pvDriver) {
    const ULONG start = static_cast<ULONG>(p->Mem.Alloc.ullGpuAddr >> 8);
    const ULONG high = ulHwlHighPartRelocs(cb);
    // The start address is written together with its relocation, which points at dword 2 of the
    // packet. A program without memory skips this and the resource words, but the remaining
    // registers are still sent.
    bCmdBufWritePacketWith(cb, 3, 1, TRUE, [&](ULONG* at) {
      vHwlAddReloc(cb, at, 2, ulHandle(p->Mem.Alloc), start, kRelocPixelProgram, 0, high);
      at[0] = Type3Header(PKT3_SET_CONTEXT_REG, 2);
      at[1] = 528;
      at[2] = start;
    });
    const ULONG res[2] = {(s->ulSpecialPass & 0x4) ? i.ulAltResources : i.aulResources[0], i.aulResources[1]};
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 532, res, 2, TRUE);
  }
  vHwlEmitCtxReg(cb, 143, i.ulReg143);
  vHwlEmitCtxReg(cb, 488, i.ulReg488);
  ULONG r435 = i.ulReg435;
  if (c->ulFlags & kCtxFlagAltPixelWord) {
    r435 = i.ulReg435Alt;
    // The multisample variant of the alternate word clears bits 26 and 27 and sets bit 9; it has
    // no effect unless the alternate word is selected.
    if (c->ulMsaaFlags & kMsaaAltPixelWord) r435 = (r435 & ~(3u << 26)) | 1u << 9;
  }
  vHwlEmitCtxReg(cb, 435, r435);
  vHwlEmitCtxReg(cb, 436, i.ulReg436);
  vHwl6EmitPixelLiteralConsts(s, c);
  // Two constants, 250 and 251, are sent for these two fog kinds.
  if (i.ulFogKind == 2 || i.ulFogKind == 3) vConsts(cb, kFogConstOffset, s->aulFogConsts, 2);
  if (i.ulFlags) vHwl6EmitAluConsts1008(s, c);
}

void vHwl6EmitPixelInputControls(Hwl6ContextState* s, D3dContext* c) {
  const Hwl6Program* p = s->pBoundPixelProgram;
  if (p) vHwlEmitPixelInputControls(c->pCmdBuf, p->Info.ulInputWord, p->Info.aulInputControl);
}

void vHwl6EmitVertexProgramRegs(D3dContext* c, Hwl6ContextState* s) {
  const Hwl6Program* p = s->pBoundVertexProgram;
  if (!p) return;
  CmdBuf* cb = c->pCmdBuf;
  const Hwl6ProgramInfo& i = p->Info;
  vHwl6EmitVertexProgramStart(cb, s->ulVertexStart, ulHandle(p->Mem.Alloc));
  vHwlEmitCtxReg(cb, 538, s->aulCtxReg[538]);
  vHwlEmitCtxReg(cb, 568, s->aulCtxReg[568]);
  const ULONG semantics = ulCap(i.ulSemanticCount, sizeof(i.abSemantic));
  for (ULONG k = 0; k < semantics; ++k) {
    const ULONG n = i.abSemantic[k];
    // Semantic numbers start at 1, so number 1 maps to register 224. Values outside the range, 0
    // included, are skipped and never index the shadow array.
    if (n >= 1 && n <= HWL6_VS_SEMANTICS) vHwlEmitCtxReg(cb, 223 + n, s->aulCtxReg[223 + n]);
  }
  bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 389, i.aulProgram, 10, TRUE);
  vHwlEmitCtxReg(cb, 433, i.ulReg433);
  vHwlEmitCtxReg(cb, 790, i.ulReg790);
  vHwlEmitCtxReg(cb, 791, i.ulReg791);
  // A reference, so the change stays in the shadow array. Case A sets bits 16, 21 and 24 and
  // clears 17; case B sets 17, 21 and 24 and clears 16; otherwise all four are cleared. A wins if
  // both flags are set.
  ULONG& r519 = s->aulCtxReg[519];
  if (i.ulFlags & HWL6_VS_EXPORT_A) r519 = (r519 & ~(1u << 17)) | 0x1210000;
  else if (i.ulFlags & HWL6_VS_EXPORT_B) r519 = (r519 & ~(1u << 16)) | 0x1220000;
  else r519 &= 0xFEDCFFFF;
  vHwlEmitCtxReg(cb, 519, r519);
}

void vHwl6EmitTargetGroups(Hwl6ContextState* s, D3dContext* c) {
  if (s->ulSpecialPass & 0x2) vHwl6EmitBlendAndTargetMask(c, s);
  // Taken by reference, not copied, so a bit raised by the depth writer is seen further down. Its
  // test must stay ahead of the one for 0x10000.
  ULONG& g = s->ulGroupDirty;
  if (g) {
    CmdBuf* cb = c->pCmdBuf;
    const ULONG* r = s->aulCtxReg;
    if (g & 0x4) vHwl6EmitPixelProgramRegs(c, s);
    if (g & 0x2) vHwl6EmitPixelInputControls(s, c);
    if (g & 0x8) vHwl6EmitCtxReg514(cb, r[514]);
    if (g & 0x10) vEmitCtxReg517(cb, r[517]);
    if (g & 0x20) vHwl6EmitCtxReg437(cb, r[437]);
    if (g & 0x40) vHwl6EmitCtxReg768(cb, r[768]);
    for (ULONG i = 0; i < 8; ++i)
      if (g & (0x100u << i)) vHwl6EmitColorTarget(i, c, s);
    if (g & 0x80) vHwl6EmitDepthTarget(c, s);  // may add 0x10000 for this pass
    if (g & 0x10000) vHwl6EmitDbRenderOverride(r[836], cb);
    if (g & 0x20000) vHwlEmitCtxReg(cb, 835, r[835]);
    g = 0;
  }
  // Applied outside the dirty test, so the overrides are made even in a pass with no dirty group.
  if (const ULONG profiling = ulSettingOf(c->pDevice, SET_HwProfiling))
    vHwl6ApplyProfilingOverrides(c, profiling, ulSettingOf(c->pDevice, SET_HwTProfiling));
}

// ---- constants ----

void vHwl6FlushPixelConstRanges(D3dContext* c, Hwl6ContextState* s) {
  D3dConstState& k = c->Consts;
  // Evaluated while the range list is still filled; the count is reset at the end. If the ranges
  // touch constant 124 or 125 and the setting bit is on, the targets are emitted again after the
  // upload.
  const bool again = (ulTail(c->pDevice, &Hwl6Settings::ulReduceCaps) & 0x10) && bRangeReaches124(k);
  vHwlEmitConstRanges(c->pCmdBuf, 0, k.aulPixelRange, k.ulPixelRangeCount, k.paulPixelFloat,
                      ulCap(k.ulPixelFloatCount, kPixelConsts));
  if (again) vHwl6EmitAllTargets(c, s);
  k.ulPixelRangeCount = 0;
}

void vHwl6FlushVertexConstRanges(Hwl6ContextState*, D3dContext* c) {
  D3dConstState& k = c->Consts;
  CmdBuf* cb = c->pCmdBuf;
  const ULONG count = ulCap(k.ulVertexFloatCount, kVertexConsts);
  if (ulTail(c->pDevice, &Hwl6Settings::ulForceVSConstUpdateAll)) {
    // One packet of all 256: the constants past the array go out as 0.
    bCmdBufWritePacketWith(cb, 2 + 4 * kVertexConsts, 0, TRUE, [&](ULONG* at) {
      at[0] = Type3Header(PKT3_SET_ALU_CONST, 1 + 4 * kVertexConsts);
      at[1] = kVertexConstBase;
      for (ULONG n = 0; n < kVertexConsts; ++n)
        for (ULONG w = 0; w < 4; ++w) at[2 + 4 * n + w] = k.paulVertexFloat && n < count ? k.paulVertexFloat[n][w] : 0;
    });
  } else {
    vHwlEmitConstRanges(cb, kVertexConstBase, k.aulVertexRange, k.ulVertexRangeCount, k.paulVertexFloat, count);
  }
  k.ulVertexRangeCount = 0;
}

void vHwl6FlushVertexLoopConsts(D3dContext* c) {
  D3dConstState& k = c->Consts;
  CmdBuf* cb = c->pCmdBuf;
  if (ulTail(c->pDevice, &Hwl6Settings::ulForceVSConstUpdateAll)) {
    vHwlEmitLoopConsts(cb, kVertexLoopBase, k.aulVertexInt, D3D_VERTEX_INT_CONSTS);
  } else {
    const ULONG n = ulCap(k.ulVertexLoopRangeCount, D3D_CONST_RANGES);
    for (ULONG i = 0; i < n; ++i) {
      const ULONG first = k.aulVertexLoopRange[i][0];
      // A start past the array is skipped first, so the subtraction in the next line cannot wrap
      // and the count is cut to what remains.
      if (first >= D3D_VERTEX_INT_CONSTS) continue;
      const ULONG count = ulCap(k.aulVertexLoopRange[i][1], D3D_VERTEX_INT_CONSTS - first);
      vHwlEmitLoopConsts(cb, kVertexLoopBase + first, &k.aulVertexInt[first], count);
    }
  }
  k.ulVertexLoopRangeCount = 0;
}

void vHwl6EmitPixelLiteralConsts(Hwl6ContextState* s, D3dContext* c) {
  const Hwl6Program* p = s->pBoundPixelProgram;
  if (!p) return;
  CmdBuf* cb = c->pCmdBuf;
  const Hwl6ProgramInfo& i = p->Info;
  for (ULONG k = 0; k < ulCap(i.ulAluLiteralCount, HWL6_LITERALS); ++k)
    if (i.aAluLiteral[k].ulIndex < kPixelConsts) vConsts(cb, 4 * i.aAluLiteral[k].ulIndex, i.aAluLiteral[k].aulValue, 1);
  for (ULONG k = 0; k < ulCap(i.ulLoopLiteralCount, HWL6_LITERALS); ++k)
    vHwlEmitLoopConsts(cb, i.aLoopLiteral[k].ulIndex, &i.aLoopLiteral[k].aulEntry, 1);
}

void vHwl6EmitAluConsts1008(Hwl6ContextState* s, D3dContext* c) {
  const Hwl6Program* p = s->pBoundPixelProgram;
  // Sends nothing unless the bound pixel program has its flags word set, the same condition its
  // register writer tests.
  if (p && p->Info.ulFlags) vConsts(c->pCmdBuf, kAlu252Offset, s->aulAlu252, 1);
}

// Slot 67: the state check's result is not the caller's concern.
extern "C" HRESULT APIENTRY dHwl6FlushState(D3dContext* context) {
  if (!context || !context->pDevice) return S_OK;
  // The dirty bit is set before the check runs, so the check sees it. The check is reached through
  // the device's function table and is skipped if that entry is empty.
  context->ulDirtyA |= 0x20000;
  if (HwlOp validate = context->pDevice->Hwl.pfnValidateState)
    reinterpret_cast<HRESULT(APIENTRY*)(D3dContext*, ULONG)>(validate)(context, 0);
  return S_OK;
}
