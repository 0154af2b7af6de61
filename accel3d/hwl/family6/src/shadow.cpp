// Family-6 state shadowing and re-emit: eight shadow kinds (ALU and control constants among them)
// as data, loads as offset and count lists, the "TarnPreambleOnce" mode and the chip-70 layout; the
// whole-state writers that rewrite a kind the context does not shadow; the config defaults.
#include <cstring>
#include <initializer_list>

#include "core/alloc.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/fetch_program.h"
#include "hwl6/shadow.h"
#include "hwl6/surface.h"
#include "hwl6/surface_notify.h"
#include "hwl6/textures.h"
#include "hwl6/vertex_input.h"
#include "hwl6/workarounds.h"
#include "hwl6/writers.h"
#include "surface_internal.h"

using hwl6::ulTail;

namespace {

// Per kind: area bytes, load opcode. Kind 6 has 16 more bytes of control constants when kind 7 is off.
constexpr ULONG kAreaBytes[SHADOW6_KINDS] = {0x2C00, 4096, 8192, 8, 256, 9408, 432, 2320};
// Four dwords, the amount vCtlConstFirst loads.
constexpr ULONG kCtlAreaWithSamplers = 16;
constexpr ULONG kLoadOp[SHADOW6_KINDS] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};
constexpr ULONG KIND(ULONG k) { return 1u << k; }

// Config ranges (offset from 0x2000, count) and context ranges (offset from 0xA000, count).
constexpr ULONG kConfigOffset[11] = {0x300, 0x2D0, 0x900, 0x980, 0xA80, 0x2C8, 0x542, 0x60C, 0x60E, 0x5C5, 0x363};
// Entry i goes with kConfigOffset[i]. The first pair, 0x300 and 6, covers registers 0x2300 to
// 0x2305, which vHwl6EmitConfigRegs writes when the kind is not shadowed.
constexpr ULONG kConfigCount[11] = {6, 4, 64, 16, 16, 1, 1, 1, 1, 1, 1};
constexpr ULONG kContextOffset[20] = {0x0,   0x80,  0x94,  0xB4,  0xE0,  0x100, 0x10F, 0x185, 0x200, 0x210,
                                      0x225, 0x280, 0x290, 0x2A1, 0x2A5, 0x2C8, 0x300, 0x30C, 0x343, 0x37E};
constexpr ULONG kContextCount[20] = {76, 18, 2, 2, 20, 15, 6, 53, 9, 11, 20, 16, 4, 1, 10, 1, 7, 12, 15, 34};
// Loaded on chips other than 70. 0x307 and 0x308 are registers 775 and 776, whose images
// vHwl6EmitAllCtxRegs also sets just on those chips.
constexpr ULONG kContext2Offset[3] = {0x1E0, 0x307, 0x308};
constexpr ULONG kContext2Count[3] = {9, 1, 1};

constexpr ULONG kRelocPixelProgram = 36;
constexpr ULONG kPlacementDefault[3] = {4, 1, 2};

ULONG ulHandle(const AllocRecord* a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a->hMem)); }
// Reads one setting by member pointer; a missing context, device or settings block reads as 0.
ULONG ulSet(const D3dContext* c, ULONG Hwl6Settings::*field) {
  const Hwl6Settings* t = c && c->pDevice ? pHwl6Settings(c->pDevice) : nullptr;
  return t ? t->*field : 0;
}
ULONG ulChip(const D3dContext* c) { return c->pDevice->ulChipFamily; }
bool bChip70(const D3dContext* c) { return ulChip(c) == 70; }
bool bStreamMarkChip(const D3dContext* c) {
  const ULONG chip = ulChip(c);
  return chip == 70 || chip == 71 || chip == 72 || chip == 75;
}
bool bHasShadow(const Hwl6ContextState* s) { return (s->ulShadowFlags & 1) != 0; }
// A mask bit alone is not enough: the shadow memory must exist too, or the kind is rewritten from
// the images.
bool bShadowed(const Hwl6ContextState* s, ULONG kind) { return bHasShadow(s) && (s->Shadow.ulKindMask & KIND(kind)); }
// Either kind will do, because both keep the first four control dwords in the control area.
bool bCtlShadowed(const Hwl6ContextState* s) {
  return bHasShadow(s) && (s->Shadow.ulKindMask & (KIND(SHADOW6_SAMPLER) | KIND(SHADOW6_CTL)));
}
ULONGLONG ullArea(const Hwl6ContextState* s, ULONG kind) {
  return s->ShadowMemory.ullGpuAddr + s->Shadow.aulAreaOffset[kind];
}
void vLoadArea(CmdBuf* cb, const Hwl6ContextState* s, ULONG kind, const ULONG* offsets, const ULONG* counts, ULONG n,
               ULONG extraHigh = 0) {
  // The 64-bit area address is split into low and high words; extraHigh is ORed into the high word
  // alone.
  const ULONGLONG at = ullArea(s, kind);
  vHwl6EmitLoadRanges(cb, &s->ShadowMemory, kLoadOp[kind], static_cast<ULONG>(at),
                      static_cast<ULONG>(at >> 32) | extraHigh, offsets, counts, n);
}
// One LOAD of a kind's ranges given as (start, end) entries at a base, each entry `size` dwords.
void vLoadEntries(CmdBuf* cb, const Hwl6ContextState* s, ULONG kind, const Hwl6LoadRange* r, const ULONG* base,
                  ULONG n, ULONG size) {
  // Room for three ranges, so n must not exceed 3.
  ULONG offsets[3], counts[3];
  for (ULONG i = 0; i < n; ++i) {
    // An end below the start is taken as an empty range, which keeps the unsigned count from
    // wrapping. A resource range of 0 to 16 at base 1120 with size 7 gives offset 1120 and count
    // 112.
    const ULONG end = r[i].ulEnd > r[i].ulStart ? r[i].ulEnd : r[i].ulStart;
    offsets[i] = base[i] + r[i].ulStart * size;
    counts[i] = (end - r[i].ulStart) * size;
  }
  vLoadArea(cb, s, kind, offsets, counts, n);
}

// Loads the control dwords ahead of the sampler blocks; those blocks start at offset 4.
void vCtlConstFirst(CmdBuf* cb, const Hwl6ContextState* s) {
  static const ULONG kOff = 0, kCount = 4;
  vLoadArea(cb, s, SHADOW6_CTL, &kOff, &kCount, 1);
}

// Placement of the shadow block: the "TarnResourceHeapSelect" nibble, else the default list.
void vPlacement(AllocRequest* r, const D3dContext* c) {
  // The request is filled as a list, count first and kinds after it, which relies on the kind
  // array following ulKindCount directly.
  ULONG* list = &r->ulKindCount;
  // A nonzero setting nibble names the single kind to use; zero falls back to the three default
  // kinds.
  const ULONG kind = ulHwlPlacementNibble(ulSet(c, &Hwl6Settings::ulResourceHeapSelect), 4);
  if (kind) {
    list[0] = 1, list[1] = kind;
  } else {
    list[0] = 3;
    for (ULONG i = 0; i < 3; ++i) list[1 + i] = kPlacementDefault[i];
  }
  vHwlDropNonLocal(list, c->pDevice);
}

void vEmitImage(CmdBuf* cb, const Hwl6ContextState* s, ULONG reg) { vHwlEmitCtxReg(cb, reg, s->aulCtxReg[reg]); }
// The last register is included: 261 to 264 sends four.
void vEmitImages(CmdBuf* cb, const Hwl6ContextState* s, ULONG first, ULONG last) {
  bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, first, &s->aulCtxReg[first], last - first + 1, TRUE);
}
void vConfig(CmdBuf* cb, ULONG reg, ULONG value) { vHwlEmitConfigReg(cb, reg, value); }

}  // namespace

// ---- LOAD packets ----

void vHwl6EmitLoadRanges(CmdBuf* cb, const AllocRecord* a, ULONG header, ULONG low, ULONG high, const ULONG* offsets,
                         const ULONG* counts, ULONG count) {
  // The config load of the eleven ranges alone marks its address-high word.
  const ULONG second = header == kLoadOp[SHADOW6_CONFIG] && count == 11 ? high | 1u << 31 : high;
  // The word marked above and the plain high part are passed separately, so the mark stays out of
  // the plain one.
  ulHwlEmitLoadPairs(cb, ulHandle(a), header, low, second, high, ulHwl6HighPartRelocs(cb), offsets, counts, count);
}

// One offset and count pair, with no marking of the high word. The preamble calls it with count 0.
void vHwl6EmitLoad(const AllocRecord* a, CmdBuf* cb, ULONG header, ULONG low, ULONG high, ULONG offset, ULONG count) {
  ulHwlEmitLoadPairs(cb, ulHandle(a), header, low, high, high, ulHwl6HighPartRelocs(cb), &offset, &count, 1);
}

// Ranges are start and end entries, not counts. These defaults make the next load cover each block
// in full: 256 constants, 32 loops, 16 or 4 resources and samplers.
void vHwl6ResetLoadRanges(Hwl6ContextState* s) {
  Hwl6LoadRanges& l = s->Shadow.Load;
  l.aAlu[0] = l.aAlu[1] = {0, 256};
  l.aLoop[0] = l.aLoop[1] = {0, 32};
  l.aResource[0] = {0, 16}, l.aResource[1] = {0, 4}, l.aResource[2] = {0, 16};
  l.aSampler[0] = {0, 16}, l.aSampler[1] = {0, 4};
  l.aulBoolLoad[0] = l.aulBoolLoad[1] = 1;
}

namespace {
void vLoadConfig(CmdBuf* cb, const Hwl6ContextState* s) {
  vLoadArea(cb, s, SHADOW6_CONFIG, kConfigOffset, kConfigCount, 11);
}
void vLoadContext(CmdBuf* cb, const D3dContext* c, const Hwl6ContextState* s) {
  vLoadArea(cb, s, SHADOW6_CONTEXT, kContextOffset, kContextCount, 20);
  // Registers 775 and 776 are among these three ranges; chip 70 gets its sample positions through
  // vHwl6EmitConfigRegs instead.
  if (!bChip70(c)) vLoadArea(cb, s, SHADOW6_CONTEXT, kContext2Offset, kContext2Count, 3);
}
void vHwl6LoadAluConsts(CmdBuf* cb, const Hwl6ContextState* s) {
  // Pixel constants start at dword 0 and vertex constants at 1024, right after 256 entries of 4
  // dwords. vHwl6UploadAluConsts writes to the same two bases.
  static const ULONG kBase[2] = {0, 1024};
  vLoadEntries(cb, s, SHADOW6_ALU, s->Shadow.Load.aAlu, kBase, 2, 4);
}
void vHwl6LoadBoolConsts(CmdBuf* cb, const Hwl6ContextState* s) {
  static const ULONG kOff = 0, kCount = 2;
  vLoadArea(cb, s, SHADOW6_BOOL, &kOff, &kCount, 1);
}
void vHwl6LoadLoopConsts(CmdBuf* cb, const Hwl6ContextState* s) {
  // Pixel loops lie at 0 and vertex loops at 32, as in the writes of vHwl6LoadOrWriteState.
  static const ULONG kBase[2] = {0, 32};
  vLoadEntries(cb, s, SHADOW6_LOOP, s->Shadow.Load.aLoop, kBase, 2, 1);
}
void vHwl6LoadResources(CmdBuf* cb, const Hwl6ContextState* s) {
  // The bases are entries 0, 160 and 320 of 7 dwords each. The last range ends at 2240 + 16 * 7 =
  // 2352 dwords, exactly the 9408 bytes of this area.
  static const ULONG kBase[3] = {0, 1120, 2240};
  vLoadEntries(cb, s, SHADOW6_RESOURCE, s->Shadow.Load.aResource, kBase, 3, 7);
}
void vHwl6LoadSamplers(CmdBuf* cb, const Hwl6ContextState* s) {
  // Samplers take 3 dwords each, so the second block starts at entry 18.
  static const ULONG kBase[2] = {0, 54};
  vLoadEntries(cb, s, SHADOW6_SAMPLER, s->Shadow.Load.aSampler, kBase, 2, 3);
}
// The sampler blocks in control-constant space.
void vHwl6LoadCtlBlocks(CmdBuf* cb, const Hwl6ContextState* s) {
  // Blocks of 16 dwords follow the four leading dwords; 292 is 4 + 18 * 16. The entry ranges are
  // the ones used for the sampler kind.
  static const ULONG kBase[2] = {4, 292};
  vLoadEntries(cb, s, SHADOW6_CTL, s->Shadow.Load.aSampler, kBase, 2, 16);
}
}  // namespace

// ---- set-up, allocation, preamble ----

HRESULT dHwl6ShadowAlloc(D3dContext* c, Hwl6ContextState* s) {
  // Lays the areas end to end and allocates one block for all of them. A kind that is not in the
  // mask gets size 0 and takes no room.
  Hwl6Shadow& sh = s->Shadow;
  ULONG total = 0;
  const ULONG mask = sh.ulKindMask;
  sh.ulCtlAreaSize = (mask & KIND(SHADOW6_CTL)) ? kAreaBytes[SHADOW6_CTL]
                     : (mask & KIND(SHADOW6_SAMPLER)) ? kCtlAreaWithSamplers : 0;
  for (ULONG k = 0; k < SHADOW6_KINDS; ++k) {
    // The offset is the sum of the sizes before it: with just kinds 0 and 1 on, they lie at 0 and
    // 0x2C00 and the total is 0x3C00 bytes.
    sh.aulAreaOffset[k] = total;
    sh.aulAreaSize[k] = k == SHADOW6_CTL ? sh.ulCtlAreaSize : (mask & KIND(k)) ? kAreaBytes[k] : 0;
    total += sh.aulAreaSize[k];
  }
  // With nothing to shadow there is no block, and bit 0 of ulShadowFlags stays unset unless it was
  // set before.
  if (total == 0) return S_OK;
  // A second block is refused while one is held, as the first would be lost.
  if (bHasShadow(s)) return MakeDdHresult(0x827);
  AllocRequest r{};
  vPlacement(&r, c);
  r.ulAlignment = 256;
  r.ulSize = total;
  r.ulFlags = 0x200401;
  DeviceRecord* d = c->pDevice;
  // Zeroed first so that a null pvDriver after the call shows that the allocation failed.
  std::memset(&s->ShadowMemory, 0, sizeof(s->ShadowMemory));
  vAllocCreate(&s->ShadowMemory, d, &r);
  if (!s->ShadowMemory.pvDriver) return MakeDdHresult(0x17C);
  // Set once the memory exists; bShadowed and vHwl6ReemitSize rely on this bit before using the
  // areas.
  s->ulShadowFlags |= 1;
  vHwl6FillMetadata(&s->ShadowMemory, d, 0);
  return S_OK;
}

// Turns the setting into the kind mask, allocates the areas and emits the preamble. It returns
// S_OK even if the allocation fails, since the state can then be rewritten instead of loaded.
HRESULT dHwl6ShadowSetup(Hwl6ContextState* s, D3dContext* c) {
  Hwl6Shadow& sh = s->Shadow;
  const ULONG setting = ulSet(c, &Hwl6Settings::ulShadowEnable);
  // Setting bit 6 shadows the control constants (kind 7); the sampler kind is never set from it.
  sh.ulKindMask = (sh.ulKindMask & ~0xFFu) | (setting & 0x3F) | ((setting & 0x40) ? KIND(SHADOW6_CTL) : 0);
  // A full shadow needs all of kinds 0 to 4 and kind 6 or 7. Setting 0x5F gives mask 0x9F and
  // passes; 0x1F lacks the control constants and does not.
  sh.bFullShadow = (sh.ulKindMask & 0x1F) == 0x1F && (sh.ulKindMask & 0xC0) ? 1 : 0;
  sh.ulLoadMask = sh.ulKindMask;
  // On failure no kind is loaded or counted as shadowed, so each re-emit writes from the images.
  if (dHwl6ShadowAlloc(c, s) != S_OK) sh.ulKindMask = sh.ulLoadMask = sh.bFullShadow = 0;
  // Added after ulLoadMask was copied, so the load mask does not carry this bit, and after the
  // failure path, so it is set in either case.
  sh.ulKindMask |= HWL6_SHADOW_SET_UP;
  vHwl6EmitPreamble(s, c);
  return S_OK;
}

// Adds up the dwords a re-emit may need, with a smaller or larger share per kind depending on
// whether it is loaded or rewritten. With nothing shadowed the sum is 504 + 816 + 2054 + 6 + 68 +
// 954 = 4402.
ULONG vHwl6ReemitSize(Hwl6ContextState* s, D3dContext* c) {
  // Without shadow memory the mask counts as empty, even if kind bits are set.
  const ULONG m = bHasShadow(s) ? s->Shadow.ulKindMask : 0;
  const bool config = m & KIND(SHADOW6_CONFIG), context = m & KIND(SHADOW6_CONTEXT);
  ULONG n;
  if (context) n = (config ? 91 : 66) + (bChip70(c) ? 43 : 52);
  else n = config ? 25 : 0;
  if (!config) n += 504;
  if (!context) n += 816;
  n += (m & KIND(SHADOW6_ALU)) ? 20 : 2054;
  n += (m & KIND(SHADOW6_BOOL)) ? 20 : 6;
  n += (m & KIND(SHADOW6_LOOP)) ? 20 : 68;
  if (m & KIND(SHADOW6_RESOURCE)) n += 30;
  n += (m & (KIND(SHADOW6_SAMPLER) | KIND(SHADOW6_CTL))) ? 396 : 954;
  return n;
}

void vHwl6EmitPreamble(Hwl6ContextState* s, D3dContext* c) {
  CmdBuf* cb = c->pCmdBuf;
  if (!cb) return;
  Hwl6Shadow& sh = s->Shadow;
  // Kept in the shadow record, because vHwl6EmitStateReemit reserves the same amount without
  // working it out again.
  sh.ulReemitDwords = vHwl6ReemitSize(s, c);
  vCmdBufReserve(cb, sh.ulReemitDwords, 110, FALSE);
  vHwlEmitContextControl(cb, sh.ulKindMask, sh.ulKindMask);
  // Makes the next re-emit use the full kind mask in its context control.
  s->ulReemit |= HWL6_EMIT_FULL;
  // Lets one re-emit through in the once mode; vHwl6EmitStateReemit clears the mark when it is
  // done.
  if (ulSet(c, &Hwl6Settings::ulPreambleOnce)) s->ulReemit |= HWL6_EMIT_ONCE;
  if (sh.ulLoadMask && bHasShadow(s)) {
    for (ULONG k = 0; k < SHADOW6_KINDS; ++k) {
      // The control area is named for the sampler kind as well, since it then holds the 16 bytes
      // of control constants.
      const bool named = k == SHADOW6_CTL ? (sh.ulKindMask & 0xC0) != 0 : (sh.ulKindMask & KIND(k)) != 0;
      if (!named) continue;
      const ULONGLONG at = ullArea(s, k);
      // A count of 0 passes the area's address without loading any register.
      vHwl6EmitLoad(&s->ShadowMemory, cb, kLoadOp[k], static_cast<ULONG>(at), static_cast<ULONG>(at >> 32), 0, 0);
    }
    // The next loads have to cover the full blocks again.
    vHwl6ResetLoadRanges(s);
  }
  s->ulShadowFence = cb->ulFence;
}

// ---- load or rewrite ----

void vHwl6LoadOrWriteState(ULONG emitConfig, D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  if (emitConfig) {
    if (bShadowed(s, SHADOW6_CONFIG)) vLoadConfig(cb, s);
    else vHwl6EmitConfigRegs(cb, s, FALSE);
  }
  if (bShadowed(s, SHADOW6_ALU)) vHwl6LoadAluConsts(cb, s);
  else vHwl6UploadAluConsts(c, s);
  if (bShadowed(s, SHADOW6_BOOL)) {
    vHwl6LoadBoolConsts(cb, s);
  } else {
    bHwlEmitReg(cb, PKT3_SET_BOOL_CONST, 0, s->aulBoolConst[0], TRUE);
    bHwlEmitReg(cb, PKT3_SET_BOOL_CONST, 1, s->aulBoolConst[1], TRUE);
  }
  if (bShadowed(s, SHADOW6_LOOP)) {
    vHwl6LoadLoopConsts(cb, s);
  } else {
    vHwlEmitLoopConsts(cb, 32, c->Consts.aulVertexInt, D3D_VERTEX_INT_CONSTS);
    vHwlEmitLoopConsts(cb, 0, c->LoopConsts.aulPixelInt, D3D_PIXEL_INT_CONSTS);
  }
  if (bCtlShadowed(s)) {
    vCtlConstFirst(cb, s);
    // When both kinds are on, the sampler kind is taken and the control blocks are left out.
    if (s->Shadow.ulKindMask & KIND(SHADOW6_SAMPLER)) vHwl6LoadSamplers(cb, s);
    else vHwl6LoadCtlBlocks(cb, s);
  } else {
    vHwl6EmitSamplerBlocks(s, c);
    vHwl6EmitCtlWords(s, c);
  }
  if (bShadowed(s, SHADOW6_CONTEXT)) vLoadContext(cb, c, s);
  else vHwl6EmitAllGroups(s, c);
  // There is no write branch here, because vHwl6EmitAllResources sends the resources later in the
  // re-emit.
  if (bShadowed(s, SHADOW6_RESOURCE)) vHwl6LoadResources(cb, s);
}

// Loads without asking whether each kind is shadowed, so it may be called just when bFullShadow is
// set and the memory exists.
void vHwl6LoadShadowedState(ULONG emitConfig, Hwl6ContextState* s, D3dContext* c) {
  CmdBuf* cb = c->pCmdBuf;
  if (emitConfig) vLoadConfig(cb, s);
  vHwl6LoadAluConsts(cb, s);
  // The boolean load is left out when neither half asks for it.
  if (s->Shadow.Load.aulBoolLoad[0] || s->Shadow.Load.aulBoolLoad[1]) vHwl6LoadBoolConsts(cb, s);
  vHwl6LoadLoopConsts(cb, s);
  vCtlConstFirst(cb, s);
  vHwl6LoadCtlBlocks(cb, s);
  vLoadContext(cb, c, s);
  vHwl6LoadResources(cb, s);
}

// ---- re-emit ----

void vHwl6EmitStateReemit(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  CmdBuf* cb = c ? c->pCmdBuf : nullptr;
  if (!s || !cb) return;
  Hwl6Shadow& sh = s->Shadow;
  DeviceRecord* d = c->pDevice;
  // With "TarnPreambleOnce" only the first buffer after the preamble gets the state back.
  if (ulSet(c, &Hwl6Settings::ulPreambleOnce) && !(s->ulReemit & HWL6_EMIT_ONCE)) return;
  // Uses the size that the preamble stored, so vHwl6EmitPreamble must have run before.
  vCmdBufReserve(cb, sh.ulReemitDwords, 110, FALSE);
  if (bStreamMarkChip(c)) {
    bCmdBufWritePacketWith(cb, 2, 0, FALSE, [](ULONG* at) {
      at[0] = Type3Header(PKT3_STREAM_MARK, 1);
      at[1] = 0;
    });
  }
  // Passes 0 as the first mask, so no kind is named there while the target and depth work below
  // goes out.
  vHwlEmitContextControl(cb, 0, HWL6_SHADOW_SET_UP);
  vHwl6MarkColorTargets(c);
  vHwl6MarkDepthTarget(c);
  vHwl6FlushDepthCachesAtBind(c);
  // Right after the preamble, or with bit 1 of ulReduceCaps, the first mask is the kind mask with
  // its set-up bit; otherwise it is the load mask, which lacks that bit.
  const bool both = (s->ulReemit & HWL6_EMIT_FULL) || (ulSet(c, &Hwl6Settings::ulReduceCaps) & 2);
  vHwlEmitContextControl(cb, both ? sh.ulKindMask : sh.ulLoadMask, sh.ulKindMask);
  if (sh.bFullShadow && bHasShadow(s)) vHwl6LoadShadowedState(1, s, c);
  else vHwl6LoadOrWriteState(1, c, s);
  // Follows the load because the shadowed registers hold earlier addresses; the current ones have
  // to replace them.
  vHwl6EmitTargetAndProgramBases(c, s);
  vHwlEmitContextControl(cb, HWL6_SHADOW_SET_UP, sh.ulKindMask);
  s->ulShadowFence = cb->ulFence;
  // This also drops HWL6_EMIT_ONCE, so in the once mode the next call returns near the top.
  s->ulReemit = 0;
  d->ulReemitRequest &= ~2u;
  if (const ULONG profiling = ulSettingOf(d, SET_HwProfiling))
    vHwl6ApplyProfilingOverrides(c, profiling, ulSettingOf(d, SET_HwTProfiling));
}

extern "C" HRESULT APIENTRY dHwl6ReemitState(DeviceRecord* d) {
  D3dContext* c = d ? d->D3d.pCurrentContext : nullptr;
  // Called even when there is no context, so pHwl6Block has to accept null here; a null block ends
  // the function.
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return S_OK;
  SurfRecord* t0 = c->apTarget[0];
  const hwl6::SurfHwRecord* hw = t0 ? pHwl6Hw(t0) : nullptr;
  // Done for target 0 alone, and just when bit 3 of ulCbWorkArounds is set and the target has Meta
  // memory.
  if ((ulTail(d, &Hwl6Settings::ulCbWorkArounds) & 8) && hw && hw->Meta.pvDriver) vHwl6ReemitScratchClear(s, c);
  vHwl6EmitStateReemit(c);
  return S_OK;
}

// ---- whole-state writers ----

void vHwl6EmitConfigRegs(CmdBuf* cb, Hwl6ContextState* s, BOOL skipBorder) {
  if (!cb || !s) return;
  DeviceRecord* d = cb->pDev;
  const ULONG* c = s->aulConfig2300;
  // The engine is brought to idle before any config register changes.
  vHwl6WaitIdle(cb);
  vConfig(cb, 0x2300, c[0]);
  vHwl6EmitConfigRegs769_770(cb, c[1], c[2]);
  vConfig(cb, 0x2303, c[3]);
  vHwl6EmitConfigRegs772_773(cb, c[4], c[5]);
  vConfig(cb, 0x2542, s->ulConfig2542);
  vConfig(cb, 0x25C5, 0);
  vConfig(cb, 0x2363, s->ulConfig2363);
  const bool hybrid = d && ulTail(d, &Hwl6Settings::ulHybridGemel);
  if (hybrid) {
    for (ULONG g = 0; g < HWL6_TILE_GPUS; ++g) {
      // GPUs outside the buffer's mask get no packet.
      if (!(cb->ulGpuMask & (1u << g))) continue;
      bCmdBufWritePacketWith(cb, 8, 0, FALSE, [&](ULONG* at) {
        at[0] = Type3Header(PKT3_PRED_EXEC, 1);
        // The GPU bit goes into the top byte and the low part counts the 6 dwords that follow, the
        // two register writes. For g = 1 the word is 0x02000006.
        at[1] = (1u << g) << 24 | 6;
        at[2] = Type3Header(PKT3_SET_CONFIG_REG, 2), at[3] = 0x60C, at[4] = s->aulConfig260C[g];
        at[5] = Type3Header(PKT3_SET_CONFIG_REG, 2), at[6] = 0x60E, at[7] = s->aulConfig260E[g];
      });
    }
  } else {
    vConfig(cb, 0x260C, s->aulConfig260C[0]);
    vConfig(cb, 0x260E, s->aulConfig260E[0]);
  }
  // The table is read as two kinds of 16 colours with 4 words each. Callers can skip it, and a
  // missing table is passed over.
  if (!skipBorder && s->pBorderColours) {
    const auto* table = static_cast<const ULONG(*)[16][4]>(s->pBorderColours);
    for (ULONG kind = 0; kind < 2; ++kind)
      for (ULONG i = 0; i < 16; ++i) vHwl6EmitBorderColor(kind, cb, table[kind][i], i);
  }
  // Chip 70 takes its sample positions here, with a fixed count of 8; the other chips get theirs
  // in vHwl6EmitAllCtxRegs by the current sample count.
  if (d && d->ulChipFamily == 70)
    vHwl6EmitSamplePositionsPerGpu(s->aulSamplePosMode[0], s->aulSampleLoc[0], cb, s->aulSampleLoc[1],
                                   s->aulSampleLoc[2], s->aulSampleLoc[3], 8);
  if (d && (d->ulMgpuMode || d->ulAfrMode)) vHwl6EmitGpuConfigReg712(s->aulTile22C8, cb);
  vHwl6EmitSxExportSize(cb);
}

// Writes the eight colour targets first and then the registers they share; two of the ranges go
// out just on the stream-mark chips.
void vHwl6EmitAllTargets(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  for (ULONG i = 0; i < 8; ++i) vHwl6EmitColorTarget(i, c, s);
  vEmitImages(cb, s, 261, 264);
  vHwl6EmitCtxRegs480_483(cb, s->aulCtxReg[480]);
  if (bStreamMarkChip(c)) vEmitImages(cb, s, 265, 267);
  for (ULONG reg : {514u, 780u, 781u, 782u, 783u}) vEmitImage(cb, s, reg);
  if (bStreamMarkChip(c)) vEmitImages(cb, s, 72, 75);
  vEmitImage(cb, s, 142);
}

void vHwl6EmitAllCtxRegs(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  DeviceRecord* d = c->pDevice;
  ULONG* r = s->aulCtxReg;
  vHwl6EmitCtxReg10(r[10], cb);
  for (ULONG reg : {11u, 268u, 269u, 512u, 835u}) vEmitImage(cb, s, reg);
  vHwl6EmitDbRenderOverride(r[836], cb);
  vEmitCtxRegs260_270(cb, r[260], r[270]);
  vEmitImage(cb, s, 849);
  vHwl6EmitAllTargets(c, s);
  vEmitCtxRegs12_13(cb, r[12], r[13]);
  vEmitImage(cb, s, 128);
  vEmitCtxRegs129_130(cb, r[129], r[130]);
  vEmitImage(cb, s, 131);
  // Each pass sends a pair of neighbouring registers; i = 3 sends 138 and 139.
  for (ULONG i = 0; i < 4; ++i) vHwl6EmitCtxRegs132_133(0, &r[132 + 2 * i], cb, &r[133 + 2 * i], i);
  vEmitImage(cb, s, 140);
  vHwl6EmitCtxRegs144_145(d->ulMgpuMode || d->ulAfrMode, s->aul144, cb, s->aul145);
  vHwl6EmitCtxRegs148_149(cb, 0, r[148], r[149]);
  vHwl6EmitCtxRegs180_181(cb, 0, r[180], r[181]);
  vEmitImages(cb, s, 271, 276);
  for (ULONG reg : {516u, 517u, 518u, 519u, 520u}) vEmitImage(cb, s, reg);
  vHwl6EmitCtxRegs640_641(cb, r[640], r[641]);
  vHwl6EmitCtxReg659(cb, r[659], s->aulTile22C8);
  for (ULONG reg : {768u, 769u, 786u}) vEmitImage(cb, s, reg);
  if (d->ulChipFamily != 70) {
    // The words of the current sample count are kept as the images of 775-776.
    const ULONG samples = 1u << (r[769] & 3);
    const ULONG (&p)[4][HWL6_TILE_GPUS] = s->aulSampleLoc;
    vHwl6EmitSamplePositionsPerGpu(s->aulSamplePosMode[0], p[0], cb, p[1], p[2], p[3], samples);
    // Two samples use row 0, four use row 1, and eight use rows 2 and 3 as two words. With one
    // sample the images are left alone.
    if (samples == 2) r[775] = p[0][0], r[776] = 0;
    else if (samples == 4) r[775] = p[1][0], r[776] = 0;
    else if (samples == 8) r[775] = p[2][0], r[776] = p[3][0];
  }
  vEmitImages(cb, s, 771, 774);
  vEmitImage(cb, s, 894);
  vHwl6EmitCtxRegs898_896(cb, r[898], r[896]);
  vHwl6EmitCtxRegs899_897(cb, r[899], r[897]);
  vEmitImages(cb, s, 904, 927);
  vEmitCtxRegs256_258(cb, r[256], r[257], r[258], nullptr, nullptr);
  vHwl6EmitCtxRegs680_681(cb, r[680], r[681]);
  for (ULONG reg : {434u, 437u, 438u, 439u, 440u, 441u}) vEmitImage(cb, s, reg);
  ULONG start = 0, hAlloc = 0;
  // Nothing is sent when no fetch program is available.
  if (bHwl6FetchProgramStart(c, &start, &hAlloc)) vHwl6EmitFetchProgramStart(cb, start, hAlloc);
  vHwl6EmitCtxRegs567_550(cb, r[567], &r[550]);
  vEmitImages(cb, s, 554, 562);
  for (ULONG reg : {259u, 644u, 656u}) vEmitImage(cb, s, reg);
  for (ULONG reg = 645; reg <= 655; ++reg) vEmitImage(cb, s, reg);
  for (ULONG reg : {673u, 677u, 684u, 685u, 686u, 712u, 642u, 643u, 658u, 770u, 895u}) vEmitImage(cb, s, reg);
}

void vHwl6EmitAllGroups(Hwl6ContextState* s, D3dContext* c) {
  vHwl6EmitPixelProgramRegs(c, s);
  vHwl6EmitPixelInputControls(s, c);
  vHwl6EmitVertexProgramRegs(c, s);
  vHwl6EmitDepthTarget(c, s);
  vHwl6EmitAllCtxRegs(c, s);
  // Left out when no pixel program is bound.
  if (s->pBoundPixelProgram) vHwl6EmitDepthShaderControl(s, c);
}

void vHwl6EmitAllResources(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  // With the resource kind shadowed, unbound slots are not written at all. Otherwise they get the
  // null resource, so that no earlier resource stays in the slot.
  const bool skipUnbound = bShadowed(s, SHADOW6_RESOURCE);
  const ULONG none[7] = {0, 0, 0, 0, HWL6_NULL_RESOURCE_WORD4, 0, 0};
  for (ULONG kind = 0; kind < 2; ++kind) {
    // The 16 and 4 slots match the first two default load ranges; the third, also 16, is the
    // stream loop below.
    for (ULONG i = 0; i < (kind == 0 ? 16u : 4u); ++i) {
      ULONG w[7] = {}, hAlloc = 0;
      if (bHwl6StageResourceImage(c, kind, i, w, &hAlloc)) vHwl6EmitResource(kind, cb, i, hAlloc, w);
      else if (!skipUnbound) vHwl6EmitResource(kind, cb, i, 0, none);
    }
  }
  for (ULONG i = 0; i < 16; ++i) {
    ULONG w[7] = {}, hAlloc = 0;
    if (bHwl6StreamFetchImage(c, i, w, &hAlloc)) vHwl6EmitFetchResource(cb, hAlloc, w, i);
    else if (!skipUnbound) vHwl6EmitFetchResource(cb, 0, none, i);
  }
}

void vHwl6EmitSamplerBlocks(Hwl6ContextState* s, D3dContext* c) {
  CmdBuf* cb = c->pCmdBuf;
  for (ULONG kind = 0; kind < 2; ++kind) {
    const ULONG blocks = kind == 0 ? 16 : 4;
    for (ULONG i = 0; i < blocks; ++i)
      bHwlEmitRegs(cb, PKT3_SET_CTL_CONST, Hwl6SamplerOffset[kind][i] + 4, s->aulSampler[kind][i], 16, TRUE);
  }
}

void vHwl6EmitCtlWords(Hwl6ContextState* s, D3dContext* c) {
  bHwlEmitReg(c->pCmdBuf, PKT3_SET_CTL_CONST, 0, s->aulCtlWord[0], TRUE);
  bHwlEmitReg(c->pCmdBuf, PKT3_SET_CTL_CONST, 1, s->aulCtlWord[1], TRUE);
}

void vHwl6UploadAluConsts(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  const D3dConstState& k = c->Consts;
  auto vAll = [&](ULONG offset, const ULONG (*consts)[4], ULONG count, ULONG most) {
    // The count is cut to the block size, so 300 constants send 256, or 1024 dwords, and the
    // vertex and pixel halves cannot run into each other. A null array or zero count sends
    // nothing.
    const ULONG n = count < most ? count : most;
    if (consts && n) bHwlEmitRegs(cb, PKT3_SET_ALU_CONST, offset, consts[0], 4 * n, TRUE);
  };
  vAll(1024, k.paulVertexFloat, k.ulVertexFloatCount, 256);
  vHwl6ReemitFfPixelConsts(c, s);
  // Sent after the fixed-function groups, so the pixel constants win wherever the two overlap.
  vAll(0, k.paulPixelFloat, k.ulPixelFloatCount, 256);
}

void vHwl6EmitTargetAndProgramBases(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  // Needed just when the context registers were loaded from the shadow; otherwise
  // vHwl6EmitAllGroups has already written them.
  if (bShadowed(s, SHADOW6_CONTEXT)) {
    const ULONG flags = ulHwl6HighPartRelocs(cb) ? HWL_RELOC_FIRST_OF_PAIR : 0;
    for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
      SurfRecord* t = c->apTarget[i];
      if (!t) continue;
      const hwl6::SurfHwRecord* hw = pHwl6Hw(t);
      // The surface address in 256-byte units is combined with the low 24 bits of the tile word.
      vHwl6EmitColorBase(cb, i, ulHandle(&t->Alloc), static_cast<ULONG>(t->ullSurfGpuAddr >> 8) | (t->ulTileWord & 0xFFFFFF),
                         flags);
      // A target without a hardware record gets handle 0 and address 0 for both extra bases.
      vHwl6EmitColorTileBase(i, cb, hw ? ulHandle(&hw->Meta) : 0, hw ? static_cast<ULONG>(hw->Meta.ullGpuAddr >> 8) : 0);
      vHwl6EmitColorFragBase(i, cb, hw ? ulHandle(&hw->Fmask) : 0, hw ? static_cast<ULONG>(hw->Fmask.ullGpuAddr >> 8) : 0);
    }
    if (SurfRecord* z = c->pDepth) {
      const hwl6::SurfHwRecord* hw = pHwl6Hw(z);
      vHwl6EmitDepthBase(cb, static_cast<ULONG>(z->ullSurfGpuAddr >> 8) | (z->ulTileWord & 0xFFFFFF), ulHandle(&z->Alloc));
      vHwl6EmitHtileBase(cb, hw ? static_cast<ULONG>(hw->Meta.ullGpuAddr >> 8) : 0, hw ? ulHandle(&hw->Meta) : 0);
    }
    ULONG start = 0, hAlloc = 0;
    if (bHwl6FetchProgramStart(c, &start, &hAlloc)) vHwl6EmitFetchProgramStart(cb, start, hAlloc);
    if (const Hwl6Program* vs = s->pBoundVertexProgram) vHwl6EmitVertexProgramStart(cb, s->ulVertexStart, ulHandle(&vs->Mem.Alloc));
    // A program that has no memory is skipped, since there is no address to send.
    if (const Hwl6Program* ps = s->pBoundPixelProgram; ps && ps->Mem.Alloc.pvDriver) {
      const ULONG value = static_cast<ULONG>(ps->Mem.Alloc.ullGpuAddr >> 8);
      const ULONG high = ulHwlHighPartRelocs(cb);
      bCmdBufWritePacketWith(cb, 3, 1, TRUE, [&](ULONG* at) {
        // The relocation refers to dword 2 of the packet, the word that holds the program address,
        // so index and value must match the writes below.
        vHwlAddReloc(cb, at, 2, ulHandle(&ps->Mem.Alloc), value, kRelocPixelProgram, 0, high);
        at[0] = Type3Header(PKT3_SET_CONTEXT_REG, 2);
        at[1] = 528;
        at[2] = value;
      });
    }
  }
  // Runs whether or not the context is shadowed, because resources carry memory addresses too.
  vHwl6EmitAllResources(c, s);
}

// ---- default config images ----

void vHwl6InitConfigImages(Hwl6ContextState* s, const DeviceRecord* d) {
  const Hwl6Settings* t = pHwl6Settings(d);
  const ULONG gprs = t ? t->ulSQGPRS : 0, threads = t ? t->ulSQTHREADMGMT : 0;
  // Missing settings count as ulForceVFetchFrmTCache 0, which turns the bit on.
  const bool vfetchBit = !t || t->ulForceVFetchFrmTCache == 0;
  const ULONG chip = d->ulChipFamily, rev = d->ulChipRevision;
  ULONG* c = s->aulConfig2300;
  c[1] = gprs, c[2] = 0, c[3] = threads, c[5] = 0;
  if (chip == 70) {
    // Keeps the bits of 0xF080F080 from the old image and sets 0x800080; an image of 0 becomes
    // 0x00800080.
    c[4] = (c[4] & 0xF080F080) | 0x800080;
    s->ulConfig2363 = 0;
    // Bits 4 to 23 and bit 1 of the old image survive; bit 0 follows the setting, and the top byte
    // and bits 2 and 3 are fixed.
    c[0] = ((((c[0] & ~1u) | (vfetchBit ? 1 : 0)) & 0xFFFFF3) | 0xE400000C);
    return;
  }
  // The first matching test wins, so the order counts; whatever matches none of them takes
  // 0x280028 and a zero register 0x2363.
  if ((chip == 81 || chip == 82) && (bHwl6Rev(rev, 1, 20) || rev > 60)) c[4] = 0x1000100, s->ulConfig2363 = 0x4000;
  else if ((chip == 81 || chip == 82) && bHwl6Rev(rev, 21, 60)) c[4] = 0x800080, s->ulConfig2363 = 0x4000;
  else if (chip == 85 && bHwl6Rev(rev, 1, 254)) c[4] = 0x400040, s->ulConfig2363 = 0x4000;
  else c[4] = 0x280028, s->ulConfig2363 = 0;
  const bool fixed = ((chip == 71 || chip == 72) && (rev <= 20 || bHwl6Rev(rev, 61, 80))) || chip == 75 ||
                     ((chip == 81 || chip == 82) && bHwl6Rev(rev, 41, 60)) || (chip == 85 && bHwl6Rev(rev, 1, 254));
  // The listed chips and revisions ignore the fetch setting and take 0xE400000C. The rest get
  // 0xE400000D when the bit is on. Unlike on chip 70, nothing of the old image is kept.
  c[0] = fixed ? 0xE400000C : 0xE400000C | (vfetchBit ? 1 : 0);
}
