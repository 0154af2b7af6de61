// Family-8 state shadowing: the shadow block the GPU copies register and constant writes into, the
// preamble that names its areas, and the re-emit that starts every fresh buffer with the context's
// whole state, loaded from the block where a kind is shadowed and rewritten from the images where not.
#include <cstring>

#include "core/alloc.h"
#include "hwl/helpers.h"
#include "hwl/settings_common.h"
#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"
#include "surface_internal.h"

using namespace hwl8;

// The adapter's 16-bit information value that the device core keeps from start-up.
ULONG ulHwl8ChipInfoVersion(const DeviceRecord* device) {
  HwlAdapterFacts f;
  vHwlAdapterFacts(device, &f);
  return f.ulChipInfoVersion & 0xFFFF;
}
// The targets' marks (surface_notify.cpp).
void vHwl8MarkColorTargets(D3dContext* context);
void vHwl8MarkDepthTarget(D3dContext* context);

namespace {

constexpr ULONG PKT3_LOAD_CONTEXT_REG = 0x61, PKT3_LOAD_BOOL_CONST = 0x63, PKT3_LOAD_LOOP_CONST = 0x64;
constexpr ULONG PKT3_LOAD_RESOURCE = 0x65, PKT3_LOAD_SAMPLER = 0x66, PKT3_LOAD_CTL_CONST = 0x67;
constexpr ULONG kRelocLoad = 60, kRelocLoadHigh = 100;
constexpr ULONG kCtxBase = 0xA000;

// Rows are inclusive first and last registers, so {0x2300, 0x230A} covers 11. The 0x2154 pair must
// stay in the first row of both tables, because ulConfigRanges skips or isolates that row by
// position.
constexpr ULONG kConfigA[8][2] = {{0x2154, 0x2155}, {0x200B, 0x200B}, {0x2542, 0x2542}, {0x25C5, 0x25C5},
                                  {0x2300, 0x230A}, {0x2363, 0x2365}, {0x2388, 0x238B}, {0x2367, 0x2367}};
constexpr ULONG kConfigB[7][2] = {{0x2154, 0x2155}, {0x200B, 0x200B}, {0x2542, 0x2542}, {0x2300, 0x2301},
                                  {0x2304, 0x2305}, {0x2363, 0x2365}, {0x2388, 0x238A}};
// Both context tables must keep ten rows: ulHwl8LoadContextRegs passes the count as a literal 10
// and returns 23, which is 2 * 10 + 3.
constexpr ULONG kContextA[10][2] = {{0xA000, 0xA091}, {0xA094, 0xA0D3}, {0xA0E0, 0xA16E}, {0xA187, 0xA1BD},
                                    {0xA1E0, 0xA1E7}, {0xA200, 0xA29B}, {0xA2A1, 0xA2A1}, {0xA2A5, 0xA2DC},
                                    {0xA2DE, 0xA2E6}, {0xA300, 0xA3FF}};
constexpr ULONG kContextB[10][2] = {{0xA000, 0xA091}, {0xA094, 0xA0D3}, {0xA0E0, 0xA16E}, {0xA187, 0xA1C2},
                                    {0xA1E0, 0xA1E7}, {0xA200, 0xA29B}, {0xA2A1, 0xA2A1}, {0xA2A5, 0xA2DC},
                                    {0xA2DE, 0xA2E6}, {0xA2F7, 0xA3FF}};
// Shadow-area bytes by kind; kind 2 (ALU constants) has none on this family.
constexpr ULONG kAreaBytes[HWL8_SHADOW_KINDS] = {0x2C00, 4096, 0, 8, 256, 0x8000, 432, 16};
// This order fixes where each area lies in the block, and the preamble walks it too. Kind 2 is
// absent, which is why its size and header entries are zero.
constexpr ULONG kKindOrder[7] = {0, 1, 3, 4, 5, 6, 7};
constexpr ULONG kKindHeader[HWL8_SHADOW_KINDS] = {PKT3_LOAD_CONFIG_REG, PKT3_LOAD_CONTEXT_REG, 0,
                                                  PKT3_LOAD_BOOL_CONST, PKT3_LOAD_LOOP_CONST, PKT3_LOAD_RESOURCE,
                                                  PKT3_LOAD_SAMPLER,    PKT3_LOAD_CTL_CONST};

const Hwl8Settings* pTail(const D3dContext* c) { return c && c->pDevice ? pHwl8Settings(c->pDevice) : nullptr; }
// Without a settings block every option reads as 0, so shadowing and the workarounds are then off.
ULONG ulSet(const D3dContext* c, ULONG Hwl8Settings::*field) {
  const Hwl8Settings* t = pTail(c);
  return t ? t->*field : 0;
}
bool bVariantOf(const D3dContext* c) { return c->pDevice && bVariant(c->pDevice); }
ULONG ulHandle(const AllocRecord* a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a->hMem)); }
ULONG ulHighRelocs(const CmdBuf* cb) { return ulHwlHighPartRelocs(cb); }

// The kind's area address in the shadow block.
ULONGLONG ullArea(const HwlContextState* s, ULONG kind) {
  return s->Shadow.Memory.ullGpuAddr + s->Shadow.aulAreaOffset[kind];
}
bool bHasShadow(const HwlContextState* s) { return (s->Shadow.ulFlags & HWL8_SHADOW_ALLOCATED) != 0; }
// A kind counts as shadowed when the setting asks for it and the context has its block.
bool bShadowed(const D3dContext* c, const HwlContextState* s, ULONG kindBit) {
  return bHasShadow(s) && (ulSet(c, &Hwl8Settings::ulShadowEnable) & kindBit);
}

// One LOAD of the kind's area with the given (offset, count) pairs.
ULONG ulLoadPairs(CmdBuf* cb, const HwlContextState* s, ULONG kind, const ULONG (*pairs)[2], ULONG n) {
  const ULONGLONG at = ullArea(s, kind);
  // The address is split into its low 32 bits and bits 32 to 39: 0x123456700 gives low 0x23456700
  // and high 1.
  const ULONG low = static_cast<ULONG>(at), high = static_cast<ULONG>(at >> 32) & 0xFF;
  ULONG offsets[4], counts[4];
  for (ULONG i = 0; i < n && i < 4; ++i) offsets[i] = pairs[i][0], counts[i] = pairs[i][1];
  ulHwlEmitLoadPairs(cb, ulHandle(&s->Shadow.Memory), kKindHeader[kind], low, high, high, ulHighRelocs(cb), offsets,
                     counts, n < 4 ? n : 4);
  // A packet takes three dwords plus two for each pair, so two pairs give 7 and three give 9, the
  // sizes the loaders below return as literals.
  return 2 * n + 3;
}

ULONG ulConfigRanges(const D3dContext* c, ULONG partial, const ULONG (**ranges)[2]) {
  const bool b = bVariantOf(c);
  ULONG n = b ? 7 : 8;
  *ranges = b ? kConfigB : kConfigA;
  // Partial 1 drops the 0x2154 row and partial 2 keeps just that row. vHwl8EmitConfigRegs takes
  // the same number as its mode and supplies the part that is not loaded.
  switch (partial) {
    case 1: ++*ranges, --n; break;
    case 2: n = 1; break;
    default: break;
  }
  return n;
}

// Placement candidates of the shadow block; kind 2 leaves the list when non-local memory is off.
// A nibble of 8-15 names no kind and counts as none.
void vPlacement(AllocRequest* r, const D3dContext* c, ULONG kind) {
  // Count and kinds are handled as one array: list[0] is ulKindCount and list[1] onwards is
  // aulKind, which relies on the two fields being adjacent in AllocRequest.
  ULONG* list = &r->ulKindCount;
  if (kind) {
    list[0] = 1, list[1] = kind;
  } else if (ulSet(c, &Hwl8Settings::ulSwClear) & 4) {
    list[0] = 2, list[1] = PLACEMENT_LOCAL, list[2] = PLACEMENT_NONLOCAL;
  } else {
    list[0] = 3, list[1] = PLACEMENT_LOCAL_INVISIBLE, list[2] = PLACEMENT_LOCAL, list[3] = PLACEMENT_NONLOCAL;
  }
  const ULONG agp = ulSettingOf(c->pDevice, SET_AGPEnable);
  if (agp == 0 || agp == 2) {
    // Removes non-local memory in place while keeping the order of preference: three candidates
    // ending in PLACEMENT_NONLOCAL become the first two.
    ULONG w = 1;
    for (ULONG i = 1; i <= list[0]; ++i)
      if (list[i] != PLACEMENT_NONLOCAL) list[w++] = list[i];
    list[0] = w - 1;
  }
  // The list can be empty here when the setting named non-local memory as its one kind; local
  // memory then takes its place.
  if (list[0] == 0) list[0] = 1, list[1] = PLACEMENT_LOCAL;
}

ULONG ulScratchCoherency(const DeviceRecord* d) {
  const ULONG chip = ulChipCode(d), rev = ulChipRevision(d);
  // The revision limits matter at the edges: chip 100 is wide at revision 79 but not at 80, and
  // chip 95 is not wide at revision 0 or 255.
  const bool wide = chip == 90 || chip == 91 || (chip == 95 && rev >= 1 && rev <= 254) ||
                    (chip == 100 && rev >= 20 && rev < 80);
  return wide ? 0x19900000 : 0x18900000;
}

}  // namespace

HwlContextState* pHwl8State(const D3dContext* context) {
  return context ? static_cast<HwlContextState*>(context->pHwlState) : nullptr;
}

void vHwl8SetFullEmit(D3dContext* context) {
  // The request lasts until the next vHwl8EmitStateReemit, which widens its load mask because of
  // it and then clears it.
  if (HwlContextState* s = pHwl8State(context)) s->bFullEmitRequest = 1;
}

// ---- LOAD packets ----

ULONG ulHwl8EmitLoadRanges(CmdBuf* cmdbuf, const AllocRecord* allocation, ULONG header, ULONG addressLow,
                           ULONG addressHigh, ULONG waitBit, const ULONG (*ranges)[2], ULONG count, ULONG base) {
  // The second dword packs address bits 32 to 39 with the wait bit at 16 and, for config loads,
  // bit 31. A high part of 1 with both set gives 0x80010001.
  const ULONG second = (addressHigh & 0xFF) | (waitBit ? 1u << 16 : 0) | (header == PKT3_LOAD_CONFIG_REG ? 1u << 31 : 0);
  ULONG offsets[16], counts[16];
  const ULONG n = count < 16 ? count : 16;
  // Inclusive register ranges become offsets from the base plus counts: {0xA094, 0xA0D3} with base
  // 0xA000 gives offset 0x94 and count 0x40.
  for (ULONG i = 0; i < n; ++i) offsets[i] = ranges[i][0] - base, counts[i] = ranges[i][1] - ranges[i][0] + 1;
  ulHwlEmitLoadPairs(cmdbuf, ulHandle(allocation), header, addressLow, second, addressHigh & 0xFF,
                     ulHighRelocs(cmdbuf), offsets, counts, n);
  return 2 * count + 3;
}

void vHwl8EmitLoad(const AllocRecord* allocation, CmdBuf* cmdbuf, ULONG header, ULONG addressLow, ULONG addressHigh,
                   ULONG offset, ULONG count) {
  ulHwlEmitLoadPairs(cmdbuf, ulHandle(allocation), header, addressLow, addressHigh & 0xFF, addressHigh & 0xFF,
                     ulHighRelocs(cmdbuf), &offset, &count, 1);
}

ULONG ulHwl8LoadConfigRegs(const Hwl8Settings* settings, D3dContext* context, HwlContextState* state, ULONG emit) {
  const ULONG (*ranges)[2];
  const ULONG n = ulConfigRanges(context, settings ? settings->ulShadowConfigPartial : 0, &ranges);
  const ULONG cp = settings ? settings->ulCPworkarounds : 0;
  // Eight ranges take 19 dwords, or 27 with workaround bit 0. With emit at 0 the function returns
  // just this number and touches neither buffer nor state, which the sizing code relies on.
  const ULONG size = 3 + 2 * n + ((cp & 1) ? 8 : 0);
  if (!emit || n == 0) return size;
  CmdBuf* cb = context->pCmdBuf;
  const ULONGLONG at = ullArea(state, 0);
  const ULONG low = static_cast<ULONG>(at), high = static_cast<ULONG>(at >> 32);
  // The workaround sends a load with a count of zero and waits for idle before the real load; the
  // extra 8 dwords in the size account for it.
  if (cp & 1) {
    vHwl8EmitLoad(&state->Shadow.Memory, cb, PKT3_LOAD_CONFIG_REG, low, high, 0, 0);
    vHwl8WaitIdle(cb);
  }
  vHwl8EmitEvent(HWL8_EVENT_CONFIG_LOAD, FALSE, cb);
  // The wait bit applies only when the load begins with the 0x2154 pair, so partial mode 1, which
  // skips that row, never sets it.
  const ULONG wait = ranges[0][0] == 0x2154 && ulHwl8ChipInfoVersion(context->pDevice) >= 13;
  ulHwl8EmitLoadRanges(cb, &state->Shadow.Memory, PKT3_LOAD_CONFIG_REG, low, high, wait, ranges, n,
                       CONFIG_REG_BASE);
  vHwl8EmitBorderColors(context, state);
  return size;
}

ULONG ulHwl8LoadContextRegs(HwlContextState* state, D3dContext* context, ULONG emit) {
  if (emit) {
    const ULONGLONG at = ullArea(state, 1);
    ulHwl8EmitLoadRanges(context->pCmdBuf, &state->Shadow.Memory, PKT3_LOAD_CONTEXT_REG, static_cast<ULONG>(at),
                         static_cast<ULONG>(at >> 32), 0, bVariantOf(context) ? kContextB : kContextA, 10, kCtxBase);
  }
  return 23;
}

// Each range loads exactly its entries: samplers are three dwords, resources eight, loop constants one.
ULONG ulHwl8LoadSamplers(HwlContextState* state, ULONG emit, D3dContext* context) {
  if (emit) {
    // Offsets and counts are in dwords, and the second group starts at sampler 18. Its reset range
    // of 4 samplers from 0 gives offset 54 and count 12.
    const ULONG pairs[2][2] = {{state->Shadow.aSampler[0].usFirst * 3u, state->Shadow.aSampler[0].usCount * 3u},
                               {(18u + state->Shadow.aSampler[1].usFirst) * 3, state->Shadow.aSampler[1].usCount * 3u}};
    ulLoadPairs(context->pCmdBuf, state, 6, pairs, 2);
  }
  return 7;
}

ULONG ulHwl8LoadResources(HwlContextState* state, ULONG emit, D3dContext* context) {
  if (emit) {
    const Hwl8LoadRange* r = state->Shadow.aResource;
    // The three groups start at resources 0, 176 and 992, eight dwords apiece, so the second
    // begins at dword 1408 and the third at 7936.
    const ULONG pairs[3][2] = {{r[0].usFirst * 8u, r[0].usCount * 8u},
                               {(176u + r[1].usFirst) * 8, r[1].usCount * 8u},
                               {(992u + r[2].usFirst) * 8, r[2].usCount * 8u}};
    ulLoadPairs(context->pCmdBuf, state, 5, pairs, 3);
  }
  return 9;
}

ULONG ulHwl8LoadLoopConsts(HwlContextState* state, ULONG emit, D3dContext* context) {
  if (emit) {
    const Hwl8LoadRange* r = state->Shadow.aLoop;
    // The second group follows the 32 loop constants of the first, so its range is shifted by 32
    // and the stored usFirst stays relative to the group.
    const ULONG pairs[2][2] = {{r[0].usFirst, r[0].usCount}, {32u + r[1].usFirst, r[1].usCount}};
    ulLoadPairs(context->pCmdBuf, state, 4, pairs, 2);
  }
  return 7;
}

void vHwl8ResetLoadRanges(HwlContextState* state) {
  // These are the ranges and boolean marks that hold after a preamble. They count whole entries;
  // the load functions turn them into dwords, so 16 samplers become 48.
  Hwl8Shadow& s = state->Shadow;
  s.aLoop[0] = s.aLoop[1] = {0, 32};
  s.aResource[0] = {0, 16}, s.aResource[1] = {0, 4}, s.aResource[2] = {0, 16};
  s.aSampler[0] = {0, 16}, s.aSampler[1] = {0, 4};
  s.ausBoolLoad[0] = s.ausBoolLoad[1] = 1;
}

// ---- config registers and border colours ----

void vHwl8EmitBorderColors(D3dContext* context, HwlContextState* state) {
  for (ULONG kind = 0; kind < 2; ++kind) {
    // The pending mask is read but not cleared, so the same colours are sent again in the next
    // fresh buffer.
    const ULONG mask = state->aulBorderPending[kind] & 0xFFFF;
    for (ULONG i = 0; i < 16; ++i)
      if (mask & (1u << i)) vHwl8EmitBorderColor(context->pCmdBuf, kind, state->aulBorderColor[kind][i], i);
  }
}

namespace {
// Image index of a config register in HwlContextState::aulConfigReg.
ULONG ulConfigImage(ULONG reg) {
  // Maps the scattered registers onto one packed array: 0x2300 starts at 0, 0x2388 at 11 and
  // 0x2363 at 16, so 0x2389 lands on 12. An unlisted register would fall through to 21, so a new
  // one needs its own test.
  if (reg >= 0x2300 && reg <= 0x230A) return reg - 0x2300;
  if (reg >= 0x2388 && reg <= 0x238B) return 11 + reg - 0x2388;
  if (reg == 0x200B) return 15;
  if (reg >= 0x2363 && reg <= 0x2365) return 16 + reg - 0x2363;
  if (reg == 0x2367) return 19;
  return reg == 0x2542 ? 20 : 21;  // 0x25C5
}
void vConfigRun(CmdBuf* cb, const HwlContextState* s, ULONG first, ULONG count) {
  // Just the first register is mapped and the rest of the run is read on from there, so a run must
  // not cross from one group of ulConfigImage into another.
  bHwlEmitRegs(cb, PKT3_SET_CONFIG_REG, first - CONFIG_REG_BASE, &s->aulConfigReg[ulConfigImage(first)], count, TRUE);
}
}  // namespace

void vHwl8EmitConfigRegs(ULONG mode, D3dContext* context, HwlContextState* state) {
  CmdBuf* cb = context->pCmdBuf;
  vHwl8WaitIdle(cb);
  // Mode 0 does both parts, mode 1 only the workaround step and mode 2 only the register runs.
  // Pending border colours go out in every mode.
  if (mode == 0 || mode == 2) {
    if (!bVariantOf(context)) {
      vHwl8EmitEvent(HWL8_EVENT_CONFIG_LOAD, TRUE, cb);
      vConfigRun(cb, state, 0x2300, 11);
      vConfigRun(cb, state, 0x2388, 4);
      vConfigRun(cb, state, 0x200B, 1);
      vConfigRun(cb, state, 0x2363, 3);
      vConfigRun(cb, state, 0x2367, 1);
      vConfigRun(cb, state, 0x2542, 1);
      vConfigRun(cb, state, 0x25C5, 1);
    } else if (ulSet(context, &Hwl8Settings::ulKeepConfigRegs)) {
      // A variant chip gets its register runs only when ulKeepConfigRegs is set, and they are
      // shorter: 2 registers from 0x2300 instead of 11, and 3 from 0x2388 instead of 4.
      vConfigRun(cb, state, 0x2300, 2);
      vConfigRun(cb, state, 0x2388, 3);
      vConfigRun(cb, state, 0x200B, 1);
      vConfigRun(cb, state, 0x2363, 3);
      vConfigRun(cb, state, 0x2542, 1);
    }
  }
  if (mode == 0 || mode == 1) vHwl8ApplyCpWorkaround(context);
  vHwl8EmitBorderColors(context, state);
}

// ---- set-up, allocation, preamble ----

HRESULT dHwl8ShadowAlloc(D3dContext* context, HwlContextState* state) {
  Hwl8Shadow& s = state->Shadow;
  ULONG total = 0;
  // Areas are packed in order, and a kind that is off takes no space, so its offset equals that of
  // the next one. With just kinds 1 and 5 on, they start at 0 and 4096 and the total is 0x9000.
  for (ULONG k : kKindOrder) {
    s.aulAreaOffset[k] = total;
    s.aulAreaSize[k] = (s.ulKindMask & (1u << k)) ? kAreaBytes[k] : 0;
    total += s.aulAreaSize[k];
  }
  // With nothing to shadow this is a success without a block; HWL8_SHADOW_ALLOCATED stays clear
  // and bShadowed then answers no for each kind.
  if (total == 0) return S_OK;
  // A second call must not overwrite the record of a live block, which would lose the allocation.
  if (s.Memory.pvDriver) return kInternalError;
  const ULONG swClear = ulSet(context, &Hwl8Settings::ulSwClear);
  AllocRequest r{};
  vPlacement(&r, context, ulHwlPlacementNibble(ulSet(context, &Hwl8Settings::ulHeapSelectCopy), 4));
  r.ulAlignment = 256;
  // Rounded up to the 256-byte alignment: with all kinds on, 48840 bytes become 48896.
  r.ulSize = (total + 255) & ~255u;
  r.ulFlags = (swClear & 4) ? 0x200401 : 0x200001;
  DeviceRecord* device = context->pDevice;
  std::memset(&s.Memory, 0, sizeof(s.Memory));
  vAllocCreate(&s.Memory, device, &r);
  if (!s.Memory.pvDriver) return kOutOfVideoMemory;
  s.ulFlags |= HWL8_SHADOW_ALLOCATED;
  dHwl8FillMetadata(device, &s.Memory, 0);
  CmdBuf* cb = context->pCmdBuf;
  s.ulLastUseFence = cb ? cb->ulFence : 0;
  if (!(swClear & 4)) {
    const ULONGLONG a = s.Memory.ullGpuAddr;
    vHwl8EmitSurfaceSync(s.Memory.ulSize, cb, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32),
                         ulHandle(&s.Memory), 64);
  }
  return S_OK;
}

HRESULT dHwl8ShadowSetup(HwlContextState* state, D3dContext* context) {
  Hwl8Shadow& s = state->Shadow;
  const ULONG setting = ulSet(context, &Hwl8Settings::ulShadowEnable);
  // Bit 2 is masked out because that kind has no area, and the one sampler setting turns on kinds
  // 6 and 7 together. A setting of 0x3F without the sampler bit therefore yields 0x3B.
  const ULONG kinds = (setting & 0x3B) | ((setting & HWL8_SHADOW_SAMPLER) ? 0xC0 : 0);
  s.ulKindMask = (s.ulKindMask & ~0xFBu) | kinds;
  // Full shadowing needs bits 0, 1, 3, 4 and 6 together; a mask of 0xDA fails because config is
  // missing. It selects the path that loads everything without asking kind by kind.
  s.bFullShadow = (s.ulKindMask & 0x5B) == 0x5B;
  if ((s.ulKindMask & HWL8_SHADOW_CONFIG) &&
      (ulSet(context, &Hwl8Settings::ulShadowConfigPartial) || (ulSet(context, &Hwl8Settings::ulCPworkarounds) & 4)))
    s.bFullShadow = 0;
  s.ulLoadMask = s.ulKindMask;
  // A failed allocation is not an error to the caller: with the masks at zero, fresh buffers are
  // filled from the images instead.
  if (dHwl8ShadowAlloc(context, state) != S_OK) s.ulKindMask = s.ulLoadMask = s.bFullShadow = 0;
  s.ulKindMask |= HWL8_SHADOW_SET_UP;
  vHwl8EmitPreamble(context, state);
  return S_OK;
}

void vHwl8EmitPreamble(D3dContext* context, HwlContextState* state) {
  Hwl8Shadow& s = state->Shadow;
  CmdBuf* cb = context->pCmdBuf;
  if (!cb) return;
  // The sizes are kept because vHwl8EmitStateReemit reserves the same amounts for each fresh
  // buffer without computing them again.
  s.ulPreambleDwords = ulHwl8ReemitSize(context, pTail(context), &s.ulPreambleRelocs);
  vCmdBufReserve(cb, s.ulPreambleDwords, s.ulPreambleRelocs, FALSE);
  vHwlEmitContextControl(cb, s.ulKindMask, s.ulKindMask);
  state->bFullEmitRequest = 1;
  // A zero load mask means there is no block behind the area addresses, so no load may name them.
  if (s.ulLoadMask) {
    for (ULONG k : kKindOrder) {
      if (!(s.ulKindMask & (1u << k))) continue;
      const ULONGLONG at = ullArea(state, k);
      // Offset and count are zero, so the packet gives the GPU the area's address without loading
      // registers from a block that holds no state yet.
      vHwl8EmitLoad(&s.Memory, cb, kKindHeader[k], static_cast<ULONG>(at), static_cast<ULONG>(at >> 32), 0, 0);
    }
    vHwl8ResetLoadRanges(state);
  }
  s.ulLastUseFence = cb->ulFence;
}

// ---- sizing ----

ULONG ulHwl8ReemitSize(D3dContext* context, const Hwl8Settings* settings, ULONG* relocationsOut) {
  const ULONG enable = settings ? settings->ulShadowEnable : 0;
  const ULONG partial = settings ? settings->ulShadowConfigPartial : 0;
  const ULONG cp = settings ? settings->ulCPworkarounds : 0;
  // When high address parts need their own relocation, each load takes two entries instead of one.
  const ULONG load = settings && settings->ulHighPartRelocs ? 2 : 1;
  // The sum is reserved before the re-emit, so a change that emits more has to raise it here. With
  // eight config ranges, all kinds shadowed and no workaround or partial mode, it comes to 889
  // dwords and 83 relocations.
  ULONG dwords = 428, relocs = 77;
  const bool config = enable & HWL8_SHADOW_CONFIG;
  if (config) {
    // A blank state is enough because an emit of 0 asks for the size alone.
    HwlContextState none{};
    dwords += ulHwl8LoadConfigRegs(settings, context, &none, 0);
    relocs += load;
  }
  dwords += (!config || partial || (cp & 4)) ? 452 : 2;
  // This is the same condition under which vHwl8EmitStateReemit uploads the ALU constants, so the
  // two must change together.
  if (!config || partial == 1 || (cp & 0xC)) dwords += 2067;
  if (enable & HWL8_SHADOW_CONTEXT) dwords += 407, relocs += load;
  else dwords += 1451, relocs += 20;
  if (enable & HWL8_SHADOW_BOOL) dwords += 5, relocs += load;
  else dwords += 6;
  if (enable & HWL8_SHADOW_LOOP) dwords += 7, relocs += load;
  else dwords += 68;
  if (enable & HWL8_SHADOW_RESOURCE) dwords += 9;
  if (enable & HWL8_SHADOW_SAMPLER) dwords += 12, relocs += load == 2 ? 4 : 2;
  else dwords += 106;
  if (relocationsOut) *relocationsOut = relocs;
  return dwords;
}

// ---- re-emit ----

void vHwl8LoadShadowedState(HwlContextState* state, D3dContext* context) {
  // Loads each kind without testing its bit, so it may be called only when bFullShadow is set.
  CmdBuf* cb = context->pCmdBuf;
  static const ULONG kCtl[1][2] = {{0, 4}}, kBool[1][2] = {{0, 2}};
  ulHwl8LoadConfigRegs(pTail(context), context, state, 1);
  ulHwl8LoadContextRegs(state, context, 1);
  ulHwl8LoadSamplers(state, 1, context);
  ulLoadPairs(cb, state, 7, kCtl, 1);
  // Booleans load as one pair of two dwords, so either side's mark brings in both.
  if (state->Shadow.ausBoolLoad[0] || state->Shadow.ausBoolLoad[1]) ulLoadPairs(cb, state, 3, kBool, 1);
  ulHwl8LoadLoopConsts(state, 1, context);
  ulHwl8LoadResources(state, 1, context);
}

namespace {
// Without a loop shadow a fresh buffer knows neither side's loop counts: vertex ones from 32, pixel from 0.
void vRewriteLoopConsts(D3dContext* context) {
  vHwlEmitLoopConsts(context->pCmdBuf, 32, context->Consts.aulVertexInt, D3D_VERTEX_INT_CONSTS);
  vHwlEmitLoopConsts(context->pCmdBuf, 0, context->LoopConsts.aulPixelInt, D3D_PIXEL_INT_CONSTS);
}
}  // namespace

void vHwl8LoadOrWriteState(D3dContext* context, HwlContextState* state) {
  CmdBuf* cb = context->pCmdBuf;
  static const ULONG kCtl[1][2] = {{0, 4}}, kBool[1][2] = {{0, 2}};
  const ULONG partial = ulSet(context, &Hwl8Settings::ulShadowConfigPartial);
  if (bShadowed(context, state, HWL8_SHADOW_CONFIG)) {
    ulHwl8LoadConfigRegs(pTail(context), context, state, 1);
    // The partial value doubles as the mode, which fills in what the load left out. With partial 0
    // and workaround bit 2, mode 0 writes everything again after the load.
    if (partial || (ulSet(context, &Hwl8Settings::ulCPworkarounds) & 4)) vHwl8EmitConfigRegs(partial, context, state);
  } else {
    vHwl8EmitConfigRegs(0, context, state);
  }
  if (bShadowed(context, state, HWL8_SHADOW_CONTEXT)) ulHwl8LoadContextRegs(state, context, 1);
  else vHwl8EmitAllCtxGroups(state, context);
  // Control constants follow the sampler bit, just as the setup turns both kinds on together.
  if (bShadowed(context, state, HWL8_SHADOW_SAMPLER)) {
    ulHwl8LoadSamplers(state, 1, context);
    ulLoadPairs(cb, state, 7, kCtl, 1);
  } else {
    vHwl8EmitAllSamplers(context, state);
    vHwl8EmitCtlConsts(cb, state->aulCtlConst);
  }
  // Shadowed booleans whose load marks are both zero are neither loaded nor written.
  if (!bShadowed(context, state, HWL8_SHADOW_BOOL)) {
    vHwl8EmitBoolConsts(state->aulBoolConst[0], cb, state->aulBoolConst[1]);
  } else if (state->Shadow.ausBoolLoad[0] || state->Shadow.ausBoolLoad[1]) {
    ulLoadPairs(cb, state, 3, kBool, 1);
  }
  if (bShadowed(context, state, HWL8_SHADOW_LOOP)) ulHwl8LoadLoopConsts(state, 1, context);
  else vRewriteLoopConsts(context);
  // Resources have no rewriting branch here, unlike the other kinds: without a shadow this
  // function emits nothing for them.
  if (bShadowed(context, state, HWL8_SHADOW_RESOURCE)) ulHwl8LoadResources(state, 1, context);
}

void vHwl8EmitStateReemit(D3dContext* context, HwlContextState* state) {
  Hwl8Shadow& s = state->Shadow;
  CmdBuf* cb = context->pCmdBuf;
  DeviceRecord* device = context->pDevice;
  if (!cb) return;
  // The sizes come from vHwl8EmitPreamble, so the shadow setup has to run before the first
  // re-emit.
  vCmdBufReserve(cb, s.ulPreambleDwords, s.ulPreambleRelocs, FALSE);
  // A requested full emit, or bit 1 of ulGenOpts, puts the whole kind mask, including its set-up
  // bit, into the load mask; otherwise ulLoadMask is used.
  const bool both = state->bFullEmitRequest || (ulSet(context, &Hwl8Settings::ulGenOpts) & 2);
  vHwlEmitContextControl(cb, both ? s.ulKindMask : s.ulLoadMask, s.ulKindMask);
  vHwl8MarkColorTargets(context);
  vHwl8MarkDepthTarget(context);
  if (s.bFullShadow) vHwl8LoadShadowedState(state, context);
  else vHwl8LoadOrWriteState(context, state);
  vHwl8EmitScratchBase(cb, ulHandle(&state->Scratch), state->Scratch.ullGpuAddr);
  // This buffer now refers to the scratch memory, so its fence marks how long the GPU may still
  // use it.
  state->ulScratchFence = cb->ulFence;
  const ULONG enable = ulSet(context, &Hwl8Settings::ulShadowEnable);
  if (!(enable & HWL8_SHADOW_CONFIG) || ulSet(context, &Hwl8Settings::ulShadowConfigPartial) == 1 ||
      (ulSet(context, &Hwl8Settings::ulCPworkarounds) & 0xC)) {
    const ULONGLONG a = state->Scratch.ullGpuAddr;
    // The sync over the scratch memory goes into the buffer ahead of the constant upload, so the
    // order of these two calls matters.
    vHwl8EmitSurfaceSync(HWL8_SCRATCH_BYTES, cb, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32),
                         ulHandle(&state->Scratch), ulScratchCoherency(device));
    vHwl8UploadAluConsts(state, context);
  }
  vHwl8EmitTargetAndProgramBases(context, state);
  // Ends the loading phase: the load mask shrinks to the set-up bit while the shadow mask stays
  // whole, so register writes later in the buffer still reach the block.
  vHwlEmitContextControl(cb, HWL8_SHADOW_SET_UP, s.ulKindMask);
  s.ulLastUseFence = cb->ulFence;
  // Both requests are dropped only after everything is in the buffer. The early return for a
  // missing command buffer leaves them standing for the next attempt.
  state->bFullEmitRequest = 0;
  device->ulReemitRequest &= ~2u;
}

// ---- slots 103 and 67 ----

extern "C" HRESULT APIENTRY dHwl8ReemitState(DeviceRecord* device) {
  // A null device or a device without a current context emits nothing and still returns S_OK.
  D3dContext* context = device ? device->D3d.pCurrentContext : nullptr;
  if (HwlContextState* s = pHwl8State(context)) vHwl8EmitStateReemit(context, s);
  return S_OK;
}

extern "C" HRESULT APIENTRY dHwl8FlushState(D3dContext* context) {
  // The dirty bit is raised before the call so that the validation that follows sees it.
  context->ulDirtyA |= 0x20000;
  return dHwl8ValidateState(context, 0);
}
