// Family-8 register groups: the whole groups written at creation and by a re-emit that does not load
// context registers, the dirty groups of the state check, samplers, resources, the address-carrying
// bases of a fresh buffer and the ALU-constant uploads.
#include <initializer_list>

#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl8/context_state.h"
#include "hwl8/fetch_program.h"
#include "hwl8/program.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"

using namespace hwl8;

void vHwl8UploadPixelProgram(D3dContext* context, HwlContextState* state);

namespace {

// Two numberings are in use: SET_CONTEXT_REG packets take numbers relative to the context base,
// such as 792, while pEmitCtxReg is given full addresses, such as 0xA31C.
constexpr ULONG kTargetRegs = 792, kTargetStride = 15, kTargetInfoAbs = 0xA31C;
constexpr ULONG kRelocMetaFmask = RELOC_COLOR_FMASK;

// A run of consecutive context registers from their images: {first, last}.
struct Run {
  // Both ends are inclusive, so {148, 149} writes 149 - 148 + 1 = 2 registers. The values come
  // from aulCtxReg, so the image must be up to date before a run is emitted.
  USHORT first, last;
};
void vRuns(CmdBuf* cb, const HwlContextState* s, std::initializer_list<Run> runs) {
  for (const Run& r : runs)
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, r.first, &s->aulCtxReg[r.first], r.last - r.first + 1u, TRUE);
}

ULONG ulHandle(const AllocRecord& a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a.hMem)); }
// The address is kept in units of 256 bytes and the swizzle is ORed into its low bits: address
// 0x12340000 with swizzle 3 gives 0x123400 | 3 = 0x123403. This works only while the address is
// aligned enough that the swizzle bits are 0 in the shifted value.
ULONG ulBaseWord(ULONGLONG address, ULONG swizzle) {
  return static_cast<ULONG>(address >> 8) | (swizzle & 0xFFFFFF);
}
bool bVariantOf(const D3dContext* c) { return bVariant(c->pDevice); }

// Refreshes the 15-word image kept with the surface, then sends it as one packet. An empty slot is
// cleared instead of skipped, so the target bound there before does not stay in the registers.
void vHwl8EmitColorTarget(D3dContext* c, HwlContextState* s, ULONG i) {
  CmdBuf* cb = c->pCmdBuf;
  SurfRecord* t = c->apTarget[i];
  if (!t) {
    vHwl8ClearColorTarget(i, cb);
    return;
  }
  Hwl8SurfWords* w = pHwl8Words(t);
  SurfHwRecord* hw = pHwl8Hw(t);
  ULONG* img = w->aulTargetImage;
  img[0] = ulBaseWord(t->ullSurfGpuAddr, t->ulTileWord);
  // The layout words the surface's creation computed: without them the target has no pitch,
  // size or format.
  img[1] = w->ulColorPitch, img[2] = w->ulColorSlice, img[3] = w->ulColorView;
  img[4] = w->ulColorInfo, img[5] = w->ulColorAttrib;
  // The flag alone is not enough: the compression addresses live in the hardware record, so
  // without that record the target goes out as a plain surface.
  const bool meta = (t->ulSurfFlags & HWL8_SURF_METADATA) && hw;
  const bool fmask = meta && (t->ulSurfFlags & HWL8_SURF_FMASK);
  const AllocRecord* cmask = meta ? &hw->Meta.Color.Cmask : nullptr;
  if (meta) {
    img[7] = static_cast<ULONG>(cmask->ullGpuAddr >> 8);
    // Without an fmask, word 9 repeats the colour base. The relocation for that word below makes
    // the same choice of allocation, and the two must agree or the word would be patched against
    // the wrong memory.
    img[9] = fmask ? ulBaseWord(hw->Fmask.ullGpuAddr, t->ulTileWord) : img[0];
  }
  const ULONG high = ulHwlHighPartRelocs(cb);
  // 17 dwords are the header, the register number and 15 values. Relocation positions count from
  // the start of the packet, so positions 2, 9 and 11 are image words 0, 7 and 9. The relocation
  // count passed here must match the number added inside.
  bCmdBufWritePacketWith(cb, 17, meta ? 3 : 1, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cb, at, 2, ulHandle(t->Alloc), img[0], RELOC_COLOR_BASE, i, high);
    if (meta) {
      vHwlAddReloc(cb, at, 9, ulHandle(*cmask), img[7], RELOC_COLOR_BASE, i, high);
      vHwlAddReloc(cb, at, 11, ulHandle(fmask ? hw->Fmask : t->Alloc), img[9], kRelocMetaFmask, i, high);
    }
    at[0] = Type3Header(PKT3_SET_CONTEXT_REG, 16);
    // Targets lie 15 registers apart, so target 2 starts at 792 + 15 * 2 = 822.
    at[1] = kTargetRegs + kTargetStride * i;
    for (ULONG k = 0; k < 15; ++k) at[2 + k] = img[k];
  });
  // Context registers start at 0xA000, so 0xA31C is register 796, word 4 of target 0. This write
  // replaces the ulColorInfo value the packet has just sent and therefore has to follow it.
  if ((s->aulTargetMask[0] | s->aulTargetMask[1]) & (1u << i))
    pEmitCtxReg(cb, kTargetInfoAbs + kTargetStride * i, w->ulAltWord);
}

void vHwl8EmitDepthTarget(D3dContext* c, HwlContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  SurfRecord* z = c->pDepth;
  ULONG* r = s->aulCtxReg;
  // With no depth surface, registers 16 and 17 are zeroed and the remaining depth registers keep
  // their values.
  if (!z) {
    const ULONG zero[2] = {0, 0};
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 16, zero, 2, TRUE);
    return;
  }
  Hwl8SurfWords* w = pHwl8Words(z);
  SurfHwRecord* hw = pHwl8Hw(z);
  // The layout words the surface's creation computed: without them the target went out with
  // format, size and view 0.
  w->ulDepthReg2 = w->ulDepthView;
  vHwlEmitCtxReg(cb, 2, w->ulDepthReg2);
  if (bVariantOf(c)) pEmitCtxReg(cb, 0xA00F, w->ulAltWord);
  r[16] = w->ulDepthInfo, r[17] = w->ulStencilInfo, r[22] = w->ulDepthSize, r[23] = w->ulDepthSlice;
  // Registers 18 and 20 take the same depth base, and 19 and 21 the same stencil base. All four
  // are kept in the context image too, so it matches what the packet below sends.
  r[18] = r[20] = ulBaseWord(z->ullSurfGpuAddr, z->ulTileWord);
  const bool stencil = (z->PixelFormat.dwFlags & HWL8_DDPF_STENCILBUFFER) != 0;
  // Stencil data sits at an offset inside the same allocation and has its own swizzle. Without
  // stencil both words are 0 and get no relocation, which is why the packet asks for 2 relocations
  // instead of 4.
  r[19] = r[21] = stencil ? ulBaseWord(z->ullSurfGpuAddr + w->ulStencilOffset, w->ulStencilSwizzle) : 0;
  const ULONG h = ulHandle(z->Alloc), high = ulHwlHighPartRelocs(cb);
  // 10 dwords are the header, the register number and registers 16 to 23. Register 16 is at
  // position 2, so the bases in registers 18 to 21 are at positions 4 to 7.
  bCmdBufWritePacketWith(cb, 10, stencil ? 4 : 2, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cb, at, 4, h, r[18], RELOC_DEPTH_BASE, 0, high);
    vHwlAddReloc(cb, at, 6, h, r[20], RELOC_DEPTH_BASE, 0, high);
    if (stencil) {
      vHwlAddReloc(cb, at, 5, h, r[19], RELOC_DEPTH_BASE, 0, high);
      vHwlAddReloc(cb, at, 7, h, r[21], RELOC_DEPTH_BASE, 0, high);
    }
    at[0] = Type3Header(PKT3_SET_CONTEXT_REG, 9);
    at[1] = 16;
    for (ULONG k = 0; k < 8; ++k) at[2 + k] = r[16 + k];
  });
  if ((z->ulSurfFlags & HWL8_SURF_METADATA) && hw) {
    const ULONG base = static_cast<ULONG>(hw->Meta.Htile.ullGpuAddr >> 8);
    vHwl8EmitHtileBase(cb, base, ulHandle(hw->Meta.Htile));
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 687, w->aulDepthMetaImage, 4, TRUE);
  }
  vRuns(cb, s, {{148, 149}});
}

void vHwl8EmitTargetGroup(D3dContext* c, HwlContextState* s) {
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) vHwl8EmitColorTarget(c, s, i);
  // The Direct3D targets fill the slots from 0; slots 4 to 11 have no surface in the context and
  // are cleared on each full emit.
  for (ULONG i = 4; i < 12; ++i) vHwl8ClearColorTarget(i, c->pCmdBuf);
  vRuns(c->pCmdBuf, s, {{142, 142}, {261, 264}, {480, 487}, {514, 514}, {743, 754}});
}

void vHwl8EmitDepthGroup(D3dContext* c, HwlContextState* s) {
  vHwl8EmitDepthTarget(c, s);
  vRuns(c->pCmdBuf, s, {{10, 11}, {3, 4}, {268, 269}, {512, 512}, {732, 732}, {0, 0}, {1, 1}});
  if (bVariantOf(c)) vRuns(c->pCmdBuf, s, {{513, 513}});
}

void vHwl8EmitCtxGroupA(D3dContext* c, HwlContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  const ULONG* r = s->aulCtxReg;
  DeviceRecord* d = c->pDevice;
  vEmitCtxRegs12_13(cb, r[12], r[13]);
  vRuns(cb, s, {{128, 128}});
  vEmitCtxRegs129_130(cb, r[129], r[130]);
  vRuns(cb, s, {{131, 131}, {132, 139}, {140, 140}, {141, 141}});
  vHwl8EmitCtxRegs144_145(bMgpuModeOn(d) ? 1 : 0, s->aul144, s->aul145, cb);
  vRuns(cb, s, {{148, 149}});
  vHwl8EmitCtxRegs180_181(cb, r[180], r[181]);
  vRuns(cb, s, {{271, 276}, {516, 516}, {517, 517}, {518, 518}, {519, 519}, {520, 520}, {640, 641}, {658, 658},
                {659, 659}, {642, 642}, {734, 739}});
  // The line control register differs by chip, so the seven consecutive registers that begin with
  // it are addressed from it: rb - 2 goes through the chip writer, then rb - 1, rb, and rb + 1 to
  // rb + 4 follow as runs.
  const ULONG rb = ulHwl8LineControlReg(c) + 2;
  vHwl8EmitChipCtxReg(cb, r[rb - 2]);
  vRuns(cb, s, {{static_cast<USHORT>(rb - 1), static_cast<USHORT>(rb - 1)},
                {static_cast<USHORT>(rb), static_cast<USHORT>(rb)},
                {static_cast<USHORT>(rb + 1), static_cast<USHORT>(rb + 4)}});
  vEmitCtxReg783(cb, bVariantOf(c) ? &r[782] : &r[783]);
  // The count (the position type on the per-pixel chips) the multisample emitter last set.
  if (bVariantOf(c)) {
    vHwl8EmitPixelSampleLocations(c, s, s->ulMsaaSamples);
    vHwl8EmitCentroidPriority(c, s, s->ulMsaaSamples);
  } else {
    vHwl8EmitSampleLocations(c, s, s->ulMsaaSamples);
  }
  vRuns(cb, s, {{367, 390}});
}

void vHwl8EmitCtxGroupB(D3dContext* c, HwlContextState* s) {
  vRuns(c->pCmdBuf, s,
        {{541, 543}, {547, 549}, {558, 560}, {564, 566}, {524, 525}, {576, 581}, {583, 589}, {571, 571}, {526, 526}});
}

void vHwl8EmitCtxGroupC(D3dContext* c, HwlContextState* s) {
  vRuns(c->pCmdBuf, s, {{434, 434}, {437, 437}, {438, 438}, {439, 439}});
  vEmitCtxRegs260_270(c->pCmdBuf, s->aulCtxReg[260], s->aulCtxReg[270]);
}

void vHwl8EmitCtxReg682(D3dContext* c, HwlContextState* s) {
  if (bVariantOf(c)) vRuns(c->pCmdBuf, s, {{682, 682}});
}

void vHwl8EmitCtxGroupD(D3dContext* c, HwlContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  const ULONG* r = s->aulCtxReg;
  vEmitCtxRegs256_258(cb, r[256], r[257], r[258], nullptr, nullptr);
  vRuns(cb, s, {{259, 259}, {644, 644}, {656, 656}, {645, 645}});
  for (USHORT reg = 646; reg <= 655; ++reg) vRuns(cb, s, {{reg, reg}});
  vRuns(cb, s, {{673, 673}, {677, 677}, {685, 685}, {686, 686}, {741, 741}, {742, 742}, {725, 725}});
}

// ---- program registers ----

constexpr ULONG kRelocVertexProgram = 35, kRelocPixelProgram = 36;
constexpr ULONG kCtxFlagPixelAdjust = 0x200;

ULONG ulStartOf(const AllocRecord& code) { return static_cast<ULONG>(code.ullGpuAddr >> 8); }

// A register run whose first word is a program's start address, with its relocation.
void vCodeStart(CmdBuf* cb, ULONG reg, const AllocRecord& code, ULONG kind, const ULONG* rest, ULONG restCount) {
  const ULONG start = ulStartOf(code);
  // The packet holds the header, the register number, the start word and the rest, hence restCount
  // + 3 dwords; the header's count leaves itself out. With two further words at register 535 that
  // is 5 dwords filling registers 535 to 537.
  bCmdBufWritePacketWith(cb, restCount + 3, 1, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cb, at, 2, ulHandle(code), start, kind, 0, ulHwlHighPartRelocs(cb));
    at[0] = Type3Header(PKT3_SET_CONTEXT_REG, restCount + 2);
    at[1] = reg;
    at[2] = start;
    for (ULONG k = 0; k < restCount; ++k) at[3 + k] = rest[k];
  });
}
void vProgramStart(CmdBuf* cb, ULONG reg, const Hwl8Program* p, ULONG kind, const ULONG* rest, ULONG restCount) {
  vCodeStart(cb, reg, p->Mem.Alloc, kind, rest, restCount);
}

// The fetch program of the declaration validation last saw, when it has its code.
const Hwl8FetchProgram* pBoundFetchProgram(const D3dContext* c, const HwlContextState* s) {
  // Null means there is nothing to emit: no declaration, a program not built yet, or one without
  // memory behind it. Callers skip their packets in that case, so the fetch registers keep their
  // earlier values.
  if (!s->pDrawDecl || !c->Vs.pCurrentDecl) return nullptr;
  const Hwl8FetchProgram* f = pHwl8DrawFetchProgram(c, s->pDrawDecl);
  return bHwl8FetchProgramBuilt(*f) && f->Mem.Alloc.pvDriver ? f : nullptr;
}

// The first word of registers 440-441 for a context that asks for it (flag 0x200).
ULONG ulAdjust440(ULONG w) {
  // Two fields, bits 0-1 and 4-5, are tested and rewritten to fixed values. 0x33 has both set and
  // becomes 0x110; 0x2 or 0x20 alone becomes 0x100; with both fields 0 the word is unchanged.
  const bool lo = (w & 0x3) != 0, hi = (w & 0x30) != 0;
  if (lo && hi) w = (w & ~0x223u) | 0x110;
  else if (lo) w = (w & ~0x203u) | 0x100;
  else if (hi) w = (w & ~0x230u) | 0x100;
  // The same rule applied 16 bits higher, independently of the low half: 0x00020033 becomes
  // 0x01000110.
  const bool lo2 = (w & 0x30000) != 0, hi2 = (w & 0x300000) != 0;
  if (lo2 && hi2) w = (w & 0xFDDCFFFF) | 0x1100000;
  else if (lo2) w = (w & 0xFDFCFFFF) | 0x1000000;
  else if (hi2) w = (w & 0xFDCFFFFF) | 0x1000000;
  return w;
}

void vEmitConsts(CmdBuf* cb, ULONG dwordOffset, const ULONG (*consts)[4], ULONG count) {
  // Each constant is four dwords. The test also keeps consts[0] from being formed when there are
  // no constants, as the pointer may then be null.
  if (count) bHwlEmitRegs(cb, PKT3_SET_ALU_CONST, dwordOffset, consts[0], 4 * count, TRUE);
}

// Each (first, count) range of a list, cut to the array it indexes (the shared rule).
void vEmitRanges(CmdBuf* cb, ULONG base, const ULONG (*ranges)[2], ULONG rangeCount, const ULONG (*consts)[4],
                 ULONG constCount) {
  vHwlEmitConstRanges(cb, base, ranges, rangeCount, consts, constCount);
}

// Constant offsets are in dwords: 256 pixel constants of 4 dwords fill 0 to 1023, so the vertex
// constants begin at 1024.
constexpr ULONG kPixelConsts = 256, kVertexConsts = 256, kVertexConstBase = 1024, kVertexLoopBase = 32;
ULONG ulCap(ULONG n, ULONG most) { return n < most ? n : most; }

// Dwords and relocations the dirty groups after the single registers can need.
struct GroupSize {
  ULONG bits, dwords, relocs;
};
// Each row is the most its group can need, whichever of its bits are set. The first covers four
// colour targets: 4 * 17 = 68 dwords and 4 * 3 = 12 relocations. A packet that grows in one of the
// emitters needs its row raised here.
constexpr GroupSize kGroupSizes[] = {
    {0x1E, 68, 12}, {0x20, 24, 5}, {0x400, 187, 1}, {0xC0, 54, 1}, {0x800, 8, 1},
};

}  // namespace

ULONG ulHwl8LineControlReg(const D3dContext* context) {
  const Hwl8Private* priv = pHwl8Private(context->pDevice);
  // The chip's own address is used only if it is at least CTX_REG_BASE + 2, because the
  // subtraction below would otherwise wrap around. A missing private block also leads to the fixed
  // address for the chip kind.
  const ULONG b = priv && priv->aulChipCtxReg[3] >= CTX_REG_BASE + 2 ? priv->aulChipCtxReg[3]
                                                                      : (bVariantOf(context) ? 0xA2F9 : 0xA302);
  return b - 2 - CTX_REG_BASE;
}

// Sends the groups whatever the dirty bits say, and clears none itself. The vertex program
// registers come after group A because both write register 519, and the vertex program's step
// first updates its image.
void vHwl8EmitAllCtxGroups(HwlContextState* state, D3dContext* context) {
  vHwl8EmitTargetGroup(context, state);
  vHwl8EmitDepthGroup(context, state);
  vHwl8EmitCtxGroupA(context, state);
  vHwl8EmitCtxGroupB(context, state);
  vHwl8EmitCtxGroupC(context, state);
  vHwl8EmitCtxGroupD(context, state);
  vHwl8EmitCtxReg682(context, state);
  vHwl8EmitVertexProgramRegs(context, state);
  vHwl8EmitPixelProgramRegs(context, state, 0xC0);
  vHwl8EmitFetchProgramRegs(context, state);
}

// Sums the rows that share a bit with the mask. Dirty bits 0x22, one colour target and depth, give
// 68 + 24 = 92 dwords and 12 + 5 = 17 relocations.
ULONG ulHwl8DirtyGroupSize(ULONG* relocationsOut, ULONG dirtyBits) {
  ULONG dwords = 0, relocs = 0;
  for (const GroupSize& g : kGroupSizes) {
    if (!(dirtyBits & g.bits)) continue;
    dwords += g.dwords;
    relocs += g.relocs;
  }
  if (relocationsOut) *relocationsOut = relocs;
  return dwords;
}

void vHwl8EmitDirtyGroups(D3dContext* context, HwlContextState* state) {
  ULONG& g = state->ulGroupDirty;
  if (!g) return;
  CmdBuf* cb = context->pCmdBuf;
  if (g & 0x200) vRuns(cb, state, {{480, 487}});
  if (g & 0x100) vEmitCtxReg517(cb, state->aulCtxReg[517]);
  if (g & 0x1000) vHwl8EmitChipCtxReg(cb, state->aulCtxReg[ulHwl8LineControlReg(context)]);
  if (g & 0x2000) vHwlEmitCtxReg200(cb, state->aulCtxReg[0x200]);
  // The four single-register bits are already handled and have no row in kGroupSizes, so they are
  // dropped before the remaining groups are sized.
  g &= ~0x3300u;
  ULONG relocs = 0;
  const ULONG dwords = ulHwl8DirtyGroupSize(&relocs, g);
  // One reservation covers the groups below, so it has to be made before the first of them is
  // emitted.
  if (dwords) vCmdBufReserve(cb, dwords, relocs, TRUE);
  // Target i owns bit 2 << i: target 0 is 0x2 and target 3 is 0x10.
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i)
    if (g & (2u << i)) vHwl8EmitColorTarget(context, state, i);
  if (g & 0x20) vHwl8EmitDepthTarget(context, state);
  if (g & 0x400) vHwl8EmitVertexProgramRegs(context, state);
  if (g & 0xC0) vHwl8EmitPixelProgramRegs(context, state, g & 0xC0);
  if (g & 0x800) vHwl8EmitFetchProgramRegs(context, state);
  // 0xCFE is the union of the masks in kGroupSizes. g is a reference, so this clears them in the
  // state itself, while bits outside the handled groups stay set.
  g &= ~0xCFEu;
}

void vHwl8EmitAllSamplers(D3dContext* context, HwlContextState* state) {
  for (ULONG i = 0; i < HWL8_SAMPLERS; ++i) {
    // Samplers take three registers each, but the second bank starts at 54 and not at 48, where
    // the first ends: sampler 15 is at 45, 16 at 54 and 17 at 57.
    const ULONG offset = i < 16 ? 3 * i : 54 + 3 * (i - 16);
    bHwlEmitRegs(context->pCmdBuf, PKT3_SET_SAMPLER, offset, state->aulSampler[i], HWL8_SAMPLER_WORDS, TRUE);
  }
}

// Rewrites the registers that hold addresses, so that the new buffer carries a relocation for each
// of them; layout words are not repeated. The base words must be computed exactly as in the full
// target emitters, or the two paths would program different addresses.
void vHwl8EmitTargetAndProgramBases(D3dContext* context, HwlContextState* state) {
  CmdBuf* cb = context->pCmdBuf;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    SurfRecord* t = context->apTarget[i];
    // An empty slot is skipped here, not cleared, since it has no address to relocate.
    if (!t) continue;
    const ULONG base = ulBaseWord(t->ullSurfGpuAddr, t->ulTileWord);
    vHwl8EmitColorBase(i, cb, ulHandle(t->Alloc), base);
    SurfHwRecord* hw = pHwl8Hw(t);
    if (!(t->ulSurfFlags & HWL8_SURF_METADATA) || !hw) continue;
    const bool fmask = (t->ulSurfFlags & HWL8_SURF_FMASK) != 0;
    vHwl8EmitColorMetaBases(cb, ulHandle(hw->Meta.Color.Cmask), ulHandle(fmask ? hw->Fmask : t->Alloc),
                            static_cast<ULONG>(hw->Meta.Color.Cmask.ullGpuAddr >> 8),
                            fmask ? ulBaseWord(hw->Fmask.ullGpuAddr, t->ulTileWord) : base, i);
  }
  if (SurfRecord* z = context->pDepth) {
    const Hwl8SurfWords* w = pHwl8Words(z);
    vHwl8EmitDepthBases(cb, ulBaseWord(z->ullSurfGpuAddr, z->ulTileWord), ulHandle(z->Alloc));
    if (z->PixelFormat.dwFlags & HWL8_DDPF_STENCILBUFFER)
      vHwl8EmitStencilBases(cb, ulBaseWord(z->ullSurfGpuAddr + w->ulStencilOffset, w->ulStencilSwizzle),
                            ulHandle(z->Alloc));
    SurfHwRecord* hw = pHwl8Hw(z);
    if ((z->ulSurfFlags & HWL8_SURF_METADATA) && hw)
      vHwl8EmitHtileBase(cb, static_cast<ULONG>(hw->Meta.Htile.ullGpuAddr >> 8), ulHandle(hw->Meta.Htile));
  }
  if (const Hwl8FetchProgram* f = pBoundFetchProgram(context, state))
    vHwl8EmitFetchProgramStart(cb, ulStartOf(f->Mem.Alloc), ulHandle(f->Mem.Alloc));
  // With no further words this is a three-dword packet for the start register alone. A program
  // without memory has no address to send and is passed over.
  if (const Hwl8Program* v = state->pBoundVertexProgram; v && v->Mem.Alloc.pvDriver)
    vProgramStart(cb, 535, v, kRelocVertexProgram, nullptr, 0);
  if (const Hwl8Program* p = state->pBoundPixelProgram; p && p->Mem.Alloc.pvDriver)
    vProgramStart(cb, 528, p, kRelocPixelProgram, nullptr, 0);
  vHwl8EmitAllResources(context, state);
}

// Registers 553-554 take the program's start and its resource word (the registers its ALU code adds),
// 680-681 the two hardware step rates its fetches divide by.
void vHwl8EmitFetchProgramRegs(D3dContext* context, HwlContextState* state) {
  const Hwl8FetchProgram* f = pBoundFetchProgram(context, state);
  if (!f) return;
  ULONG* r = state->aulCtxReg;
  // The image is filled before the packets because both read from it: the start packet takes
  // register 554 through a pointer into it, and the run takes 680 and 681.
  r[553] = ulStartOf(f->Mem.Alloc);
  r[554] = f->ulAluStreams;
  r[680] = static_cast<ULONG>(f->alStepRate[0]);
  r[681] = static_cast<ULONG>(f->alStepRate[1]);
  CmdBuf* cb = context->pCmdBuf;
  vCodeStart(cb, 553, f->Mem.Alloc, RELOC_FETCH_PROGRAM, &r[554], 1);
  vRuns(cb, state, {{680, 681}});
}

void vHwl8EmitVertexProgramRegs(D3dContext* context, HwlContextState* state) {
  const Hwl8Program* p = state->pBoundVertexProgram;
  if (!p) return;
  CmdBuf* cb = context->pCmdBuf;
  const Hwl8ProgramInfo& i = p->Info;
  vProgramStart(cb, 535, p, kRelocVertexProgram, i.aulStartWords, 2);
  vRuns(cb, state, {{572, 572}});
  const ULONG semantics = ulCap(i.ulSemanticCount, HWL8_VS_SEMANTICS);
  for (ULONG k = 0; k < semantics; ++k) {
    const ULONG n = i.abSemantic[k];
    // Semantic numbers count from 1, so number 1 selects register 224. Number 0 and numbers beyond
    // the table are skipped, which keeps the index inside the semantic registers.
    if (n >= 1 && n <= HWL8_VS_SEMANTICS) vHwlEmitCtxReg(cb, 223 + n, state->aulCtxReg[223 + n]);
  }
  bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 391, i.aulProgram, 10, TRUE);
  bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 790, i.aulExport, 2, TRUE);
  vHwlEmitCtxReg(cb, 433, i.ul433);
  // A reference, so the choice stays in the image for later group emits. Flag 0x4000 sets bits 16
  // and 21 and clears 17; 0x8000 sets 17 and 21 and clears 16; with neither, all three are
  // cleared. If both flags are set, 0x4000 wins.
  ULONG& r519 = state->aulCtxReg[519];
  if (i.ulFlags & 0x4000) r519 = (r519 & ~(1u << 17)) | 0x210000;
  else if (i.ulFlags & 0x8000) r519 = (r519 & ~(1u << 16)) | 0x220000;
  else r519 &= 0xFFDCFFFF;
  vHwlEmitCtxReg(cb, 519, r519);
}

void vHwl8EmitPixelProgramRegs(D3dContext* context, HwlContextState* state, ULONG bits) {
  const Hwl8Program* p = state->pBoundPixelProgram;
  if (!p) return;
  // The upload comes first because the start register below takes its address from the program's
  // memory.
  vHwl8UploadPixelProgram(context, state);
  CmdBuf* cb = context->pCmdBuf;
  const Hwl8ProgramInfo& i = p->Info;
  // Bit 0x80 selects the program registers and literals, bit 0x40 the input controls; a full emit
  // passes 0xC0 for both.
  if (bits & 0x80) {
    pEmitCtxReg(cb, 0xA08F, i.ulReg08F);
    pEmitCtxReg(cb, 0xA203, i.ulReg203);
    if (p->Mem.Alloc.pvDriver) vProgramStart(cb, 528, p, kRelocPixelProgram, i.aulResources, 3);
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 435, i.aulReg435, 2, TRUE);
    // The adjustment is made on a local copy because it depends on this context's flag, while the
    // program's own words must stay as built.
    ULONG r440[2] = {i.aulReg440[0], i.aulReg440[1]};
    if (context->ulFlags & kCtxFlagPixelAdjust) r440[0] = ulAdjust440(r440[0]);
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 440, r440, 2, TRUE);
    vHwl8EmitPixelLiteralConsts(context, state);
  }
  if (bits & 0x40) vHwlEmitPixelInputControls(cb, i.ulInputWord, i.aulInputControl);
}

// ---- ALU and loop constants ----

void vHwl8FlushPixelConstRanges(D3dContext* context) {
  D3dConstState& k = context->Consts;
  vEmitRanges(context->pCmdBuf, 0, k.aulPixelRange, k.ulPixelRangeCount, k.paulPixelFloat,
              ulCap(k.ulPixelFloatCount, kPixelConsts));
  // The list is emptied once sent, so the next flush carries only ranges recorded after this one.
  k.ulPixelRangeCount = 0;
}

void vHwl8FlushVertexConstRanges(D3dContext* context, HwlContextState* state) {
  D3dConstState& k = context->Consts;
  CmdBuf* cb = context->pCmdBuf;
  Hwl8Program* p = state->pBoundVertexProgram;
  // Vertex constants have two possible owners: the context, when no program is bound or the
  // program is flagged so, and otherwise the program's own array. Array, count and range list must
  // all come from the same owner.
  const bool fromContext = !p || (p->Info.ulFlags & HWL8_PROGRAM_CONSTS_HERE);
  const ULONG (*consts)[4] = fromContext ? k.paulVertexFloat : p->paulConsts;
  const ULONG count = ulCap(fromContext ? k.ulVertexFloatCount : p->ulConstCount, kVertexConsts);
  const Hwl8Settings* t = pHwl8Settings(context->pDevice);
  if (t && t->ulForceVSConstUpdateAll) {
    // One packet of all 256: the constants past the array go out as 0.
    bCmdBufWritePacketWith(cb, 2 + 4 * kVertexConsts, 0, TRUE, [&](ULONG* at) {
      at[0] = Type3Header(PKT3_SET_ALU_CONST, 1 + 4 * kVertexConsts);
      at[1] = kVertexConstBase;
      for (ULONG c = 0; c < kVertexConsts; ++c)
        for (ULONG w = 0; w < 4; ++w) at[2 + 4 * c + w] = consts && c < count ? consts[c][w] : 0;
    });
  } else if (fromContext) {
    vEmitRanges(cb, kVertexConstBase, k.aulVertexRange, k.ulVertexRangeCount, consts, count);
  } else {
    vEmitRanges(cb, kVertexConstBase, p->aulRange, ulCap(p->ulRangeCount, HWL8_PROGRAM_RANGES), consts, count);
  }
  // Only the list of the owner just used is emptied. Ranges recorded in the context while a
  // program supplies its own constants stay pending until a flush that reads from the context.
  if (fromContext) k.ulVertexRangeCount = 0;
  else p->ulRangeCount = 0;
}

void vHwl8FlushVertexLoopConsts(D3dContext* context) {
  D3dConstState& k = context->Consts;
  CmdBuf* cb = context->pCmdBuf;
  const Hwl8Settings* t = pHwl8Settings(context->pDevice);
  if (t && t->ulForceVSConstUpdateAll) {
    vHwlEmitLoopConsts(cb, kVertexLoopBase, k.aulVertexInt, D3D_VERTEX_INT_CONSTS);
  } else {
    const ULONG n = ulCap(k.ulVertexLoopRangeCount, D3D_CONST_RANGES);
    for (ULONG i = 0; i < n; ++i) {
      const ULONG first = k.aulVertexLoopRange[i][0];
      // A range that starts past the array is dropped, since the subtraction below would wrap. One
      // that runs over the end is cut: were the array 16 entries long, first 14 with count 5 would
      // send 2 entries, at 46 and 47.
      if (first >= D3D_VERTEX_INT_CONSTS) continue;
      const ULONG count = ulCap(k.aulVertexLoopRange[i][1], D3D_VERTEX_INT_CONSTS - first);
      vHwlEmitLoopConsts(cb, kVertexLoopBase + first, &k.aulVertexInt[first], count);
    }
  }
  k.ulVertexLoopRangeCount = 0;
}

void vHwl8EmitPixelLiteralConsts(D3dContext* context, HwlContextState* state) {
  const Hwl8Program* p = state->pBoundPixelProgram;
  if (!p) return;
  CmdBuf* cb = context->pCmdBuf;
  const Hwl8ProgramInfo& i = p->Info;
  // Literal index 10 goes to dword 40. An index of 256 or more would land at dword 1024 or above,
  // among the vertex constants, so it is skipped.
  for (ULONG k = 0; k < ulCap(i.ulAluLiteralCount, HWL8_LITERALS); ++k)
    if (i.aAluLiteral[k].ulIndex < kPixelConsts)
      bHwlEmitRegs(cb, PKT3_SET_ALU_CONST, 4 * i.aAluLiteral[k].ulIndex, i.aAluLiteral[k].aulValue, 4, TRUE);
  for (ULONG k = 0; k < ulCap(i.ulLoopLiteralCount, HWL8_LITERALS); ++k)
    vHwlEmitLoopConsts(cb, i.aLoopLiteral[k].ulIndex, &i.aLoopLiteral[k].aulEntry, 1);
}

void vHwl8UploadAluConsts(HwlContextState* state, D3dContext* context) {
  CmdBuf* cb = context->pCmdBuf;
  D3dConstState& k = context->Consts;
  Hwl8Program* p = state->pBoundVertexProgram;
  if (p && !(p->Info.ulFlags & HWL8_PROGRAM_CONSTS_HERE)) {
    if (p->paulConsts) vEmitConsts(cb, kVertexConstBase, p->paulConsts, ulCap(p->ulConstCount, kVertexConsts));
    // The program's whole array has just been sent, so its pending ranges would only repeat it.
    p->ulRangeCount = 0;
  } else if (k.paulVertexFloat) {
    vEmitConsts(cb, kVertexConstBase, k.paulVertexFloat, ulCap(k.ulVertexFloatCount, kVertexConsts));
  }
  // The context's pixel constants follow this call, so they win wherever both write the same
  // constant.
  vHwl8ReemitFfPixelConsts(context, state);
  if (k.paulPixelFloat) vEmitConsts(cb, 0, k.paulPixelFloat, ulCap(k.ulPixelFloatCount, kPixelConsts));
}
