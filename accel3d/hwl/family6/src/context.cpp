// The family-6 per-context hardware state: creation and destruction (slots 36 and 38), the initial
// register images, the scratch rectangles, and the small slots that touch the block directly.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/hash_cache.h"
#include "core/device_core.h"
#include "core/surf_internal.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl/ff_constant_groups.h"
#include "hwl6/context_state.h"
#include "hwl6/textures.h"
#include "hwl6/hwl6.h"
#include "hwl6/shadow.h"
#include "hwl6/workarounds.h"
#include "mgpu/app.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"
#include "win/status.h"

using namespace hwl6;

// Builds, changes and tears down the hardware state block that a context carries in pHwlState.
// Creation allocates a zeroed block, fills the register images, sets up shadowing, then adds the
// compiler bindings, caches, work buffers and scratch rectangles, with adjustments for single
// applications on the way. The block is attached before these parts are built, so after a failure
// it remains on the context and dHwl6ContextDestroy can release whichever parts exist. The bind
// calls for render targets and depth edit the images and flags in the block and mark the changed
// groups in ulGroupDirty.
hwl6::ContextState* pHwl6ContextState(const D3dContext* context) {
  return context ? static_cast<hwl6::ContextState*>(context->pHwlState) : nullptr;
}

// Owned by the compile-binding unit.
PVOID pHwl6CompilerBindingCreate(D3dContext* context);
BOOL bHwl6CompilerBindingDestroy(D3dContext* context, PVOID binding);
void vHwl6FindAppCompileOverrides(D3dContext* context);
PVOID pHwl6PsVariantCacheCreate(D3dContext* context);
void vHwl6PsVariantCacheDestroy(D3dContext* context);
PVOID pHwl6FfCacheCreate(DeviceRecord* device);
void vHwl6FfCacheDestroy(DeviceRecord* device, PVOID cache);

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr HRESULT kInternalObject = MakeDdHresult(0x827);
constexpr HRESULT kNoVideoMemory = MakeDdHresult(0x17C);
constexpr ULONG kFetchWorkBytes[3] = {512, 1024, 7680};
constexpr ULONG kFlagKernelFeature = 0x10000, kFlagTessellation = 0x2000, kFlagQuad = 0x4000, kFlagMode8000 = 0x8000;
constexpr ULONG kDirtyTessellation = 1u << 28;

PVOID pAlloc(ULONG bytes) { return EngAllocMem(FL_ZERO_MEMORY, bytes, kTag); }

ULONG ulTailOf(const D3dContext* c, ULONG Hwl6Settings::*field) { return ulTail(c->pDevice, field); }

bool bLate(const DeviceRecord* d) { return bHwl6LateChip(d->ulChipFamily, d->ulChipRevision); }

// Clears the pointers as it frees, so it can run on a partly filled set and again from
// dHwl6ContextDestroy after a failed creation.
void vFreeFetchWork(Hwl6ContextState* s) {
  for (BYTE*& b : s->apbFetchWork) {
    if (b) EngFreeMem(b);
    b = nullptr;
  }
}

// ---- initial images ----

void vInitConfigImages(D3dContext* c, Hwl6ContextState* s) {
  DeviceRecord* d = c->pDevice;
  s->aulConfig2300[0] = 0x04000002;  // the sequencer's default configuration
  vHwl6InitConfigImages(s, d);
  s->aulSamplePosMode[0] = s->aulSamplePosMode[1] = 1;
  for (ULONG& w : s->aulNine) w = 9;
  vHwl6InitGpuTileWords(d, s->aulTile22C8, 0);
  // Late chips get 0x07000002 and the others 0x07000003.
  s->ulConfig2542 = 0x07000002 + (bLate(d) ? 0 : 1);
  if (const Hwl6Settings* t = pHwl6Settings(d)) {
    for (ULONG g = 0; g < HWL6_TILE_GPUS; ++g) s->aulConfig260C[g] = t->aulDbDebug[g], s->aulConfig260E[g] = t->aulDbWatermarks[g];
  }
}

}  // namespace

// Fills the CPU copy of the context registers, indexed by register number; nothing is sent to the
// chip here. Registers not named keep the zeros from the allocation, and dHwl6InitShadowAndImages
// emits the image when shadowing is on.
void vHwl6InitCtxImages(Hwl6ContextState* s, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  ULONG* r = s->aulCtxReg;
  const ULONG db = ulTailOf(c, &Hwl6Settings::ulDbWorkArounds);
  r[835] = 1u << 5 | 1u << 6;
  ULONG v836 = ulSettingOf(d, SET_HierarchicalZEnable) == 0 ? 2 : 0;
  // Turns the two-bit fields at bits 2-3 and 4-5 into 2 each. With this setting off the word is
  // 0x28, or 0x2A when hierarchical Z is off as well.
  if (ulTailOf(c, &Hwl6Settings::ulHiSEnabled) == 0) v836 = (v836 & ~(1u << 2 | 1u << 4)) | 1u << 3 | 1u << 5;
  if (db & (1u << 22)) v836 |= 1u << 15;
  if (db & (1u << 15)) v836 |= 1u << 6;
  r[836] = v836;
  r[849] = 0xAA00, r[780] = 0x01000000, r[516] = 0x00090000, r[517] = 4, r[131] = 0xFFFF, r[142] = 15;
  r[437] = 0x868, r[786] = 0xFFFFFFFF;
  for (ULONG k : {13u, 130u, 133u, 135u, 137u, 139u, 149u}) r[k] = 0x20002000;
  s->aul145[0] = s->aul145[1] = 0x20002000;
  r[129] = r[148] = 0x80000000;
  s->aul144[0] = s->aul144[1] = 0x80000000;
  const FLOAT one = 1.0f;
  // These registers hold floats, so the bit pattern of 1.0 is copied; a plain assignment would
  // store the integer 1.
  for (ULONG k : {72u, 74u, 75u, 181u}) std::memcpy(&r[k], &one, 4);
  r[642] = 8;
  r[770] = 0x2C | (ulSettingOf(d, SET_PixelCenter) ? 1 : 0);
  // Just the low bit of each setting is taken, so a larger value cannot spill into neighbouring
  // fields.
  ULONG v659 = (ulTailOf(c, &Hwl6Settings::ulWalkOrderEnable) & 1) << 4 | (ulTailOf(c, &Hwl6Settings::ulWalkSize) & 1) << 6 |
               (ulTailOf(c, &Hwl6Settings::ulWalkAlignment) & 1) << 7 |
               (ulTailOf(c, &Hwl6Settings::ulWalkAlign8PrimFitsSt) & 1) << 8 |
               (ulTailOf(c, &Hwl6Settings::ulSuperTileWalkOrderEnable) & 1) << 23;
  if (bLate(d)) v659 |= 0x414000;
  if (db & (1u << 4)) v659 |= 0x4000;
  if (bLate(d)) {
    r[140] = 0xAAAAAAAA;
    r[434] = ulTailOf(c, &Hwl6Settings::ulBrillSpiThreadGrouping);
    // Bits 19-21 become binary 010 on late chips, whatever was merged before. The register is
    // stored once, after these changes.
    v659 = (v659 & ~(1u << 19 | 1u << 21)) | 1u << 20;
  }
  r[659] = v659;
}

void vHwl6InitSamplerImages(Hwl6ContextState* s) {
  for (auto& kind : s->aulSampler) {
    for (auto& block : kind) block[12] = 1023, block[13] = 3;
  }
}

void vHwl6InitJobRecords(Hwl6ContextState* s, D3dContext* c) {
  // Each record carries the context and the block, so both can be reached from the record alone.
  // The remaining fields start empty.
  for (ULONG i = 0; i < HWL6_WORKER_SLOTS; ++i) {
    s->aPixelJob[i] = {c, s, nullptr, nullptr, 0};
    s->aVertexJob[i] = {c, s, nullptr, nullptr, 0};
  }
  s->ulNextWorkerSlot = 0;
}

void vHwl6InitStateImages(D3dContext* c, Hwl6ContextState* s) {
  DeviceRecord* d = c->pDevice;
  vInitConfigImages(c, s);
  if (((d->ulChipFamily == 81 || d->ulChipFamily == 82) && (bHwl6Rev(d->ulChipRevision, 1, 20) || d->ulChipRevision >= 61)) &&
      c->ulAppId == 255) {
    // Must follow vInitConfigImages, which assigns this whole word and would undo the change if it
    // ran later.
    s->aulConfig2300[0] &= ~1u;
  }
  vHwl6InitCtxImages(s, c);
  vHwl6InitSamplerImages(s);
  // Points into the block itself, so a copied or moved block would still refer to the colours of
  // the old one.
  s->pBorderColours = s->aulBorderColour;
  s->aulCtlWord[0] = s->aulCtlWord[1] = 0;
  s->ulPreviousPrimitiveKind = D3D_PRIMITIVE_NONE;
  s->ulGroupDirty |= 1;
}

ULONG ulHwl6GpuTileWord(ULONG n, ULONG start, ULONG i, ULONG backendCfg) {
  // Four or more GPUs a frame would need more words than the block keeps: the adapter has two.
  if (n < 1 || n > HWL6_TILE_GPUS || i >= n) return 0;
  // The start value rotates the assignment among the GPUs: with two of them and start 1, GPU 0
  // takes entry 1 and GPU 1 takes entry 0.
  const ULONG entry = (start + i) % n;
  const ULONG z = entry & 1;  // table (0, 0, 0), (0, 0, 1)
  // Entry 1 with a backend configuration of 2 gives 1 + 0x10 + 0x800 = 0x811.
  return 1 | (backendCfg & 3) << 3 | z << 11;
}

void vHwl6InitGpuTileWords(const DeviceRecord* d, ULONG* words, ULONG start) {
  // Cleared first, so that modes without tiling leave zeros. In the tiled modes the words past the
  // GPUs of a frame come out as 0 too.
  for (ULONG i = 0; i < HWL6_TILE_GPUS; ++i) words[i] = 0;
  if (d->ulMgpuMode != 3 && d->ulMgpuMode != 4) return;  // only tiled and super-sampling frames
  const Hwl6Settings* t = pHwl6Settings(d);
  const ULONG cfg = t ? t->ulBackendCfg : 0;
  for (ULONG i = 0; i < HWL6_TILE_GPUS; ++i) words[i] = ulHwl6GpuTileWord(d->ulGpusPerFrame, start, i, cfg);
}

// Picks a row by chip and revision. Chip 71 uses the first row, or the second for revisions 41 to
// 60; chip 81 at revision 30 uses the fourth and at 50 the fifth. Whatever matches no case, such
// as chip 81 at revision 0, gets the last row. The table is static, so the caller may keep the
// pointer.
const ULONG* pHwl6BalancingRow(ULONG chip, ULONG rev) {
  static const ULONG kRows[7][8] = {
      {53, 128, 40, 8, 32, 40, 4, 120},   {98, 128, 80, 8, 32, 80, 4, 184},  {164, 160, 128, 8, 40, 128, 4, 248},
      {53, 160, 40, 8, 40, 40, 4, 120},   {164, 128, 80, 8, 32, 80, 4, 248}, {53, 76, 40, 8, 32, 40, 4, 120},
      {164, 128, 80, 8, 32, 80, 4, 248},
  };
  if (((chip == 71 || chip == 72) && !bHwl6Rev(rev, 41, 60)) || chip == 75) return kRows[0];
  if (chip == 71 || chip == 72) return kRows[1];
  if ((chip == 81 || chip == 82) && rev >= 1) {
    if (rev <= 20 || rev >= 61) return kRows[2];
    return rev <= 40 ? kRows[3] : kRows[4];
  }
  if (chip == 85 && bHwl6Rev(rev, 1, 254)) return kRows[5];
  return kRows[6];
}

// The shadow block and preamble, then, with shadowing asked for, the whole state once into the
// device's current buffer (on every GPU under alternate frames).
HRESULT dHwl6InitShadowAndImages(Hwl6ContextState* s, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  // The context may have no command buffer yet. The device's current one is lent to it for the
  // emits below, and the old value, null included, is put back at the end.
  CmdBuf* const own = c->pCmdBuf;
  if (!own) c->pCmdBuf = pCmdBufCurrent(d);
  const bool enable = ulTailOf(c, &Hwl6Settings::ulShadowEnable) != 0;
  // The same flag guards the push and the pop, so the GPU mask stack stays balanced.
  const bool push = enable && d->ulAfrMode == 1;
  if (push) vMgpuPushMask(d, ulMgpuMask(d, 1));
  // A failure is remembered and not returned at once, because the mask and the command buffer
  // still have to be restored.
  const HRESULT hr = dHwl6ShadowSetup(s, c) == S_OK ? S_OK : kInternalObject;
  if (enable && c->pCmdBuf) {
    vHwl6EmitAllCtxRegs(c, s);
    vHwl6EmitConfigRegs(c->pCmdBuf, s, FALSE);
    vHwl6EmitSamplerBlocks(s, c);
    vHwl6EmitCtlWords(s, c);
  }
  if (push) vCmdBufSetGpuMask(d, ulMgpuPopMask(d));
  c->pCmdBuf = own;
  return hr;
}

HRESULT dHwl6BuildScratchRects(Hwl6ContextState* s, ULONG p) {
  const ULONG across = p == 1 ? 128 : p == 2 || p == 4 ? 256 : 512;
  const ULONG down = p == 1 || p == 2 ? 128 : 256;
  // Both steps divide the 2048 by 1024 area evenly, so the loops below write exactly this many
  // entries. With p = 2 the cells are 256 by 128, which gives 8 x 8 = 64 rectangles, each 16 wide
  // and 8 high.
  const ULONG count = (1024 / down) * (2048 / across);
  auto* rects = static_cast<Hwl6Rect*>(pAlloc(count * sizeof(Hwl6Rect)));
  if (!rects) return kNoVideoMemory;
  // The cap keeps the width at 512 or less, which is the cell width for large p, so neighbouring
  // rectangles do not overlap.
  const LONG w = static_cast<LONG>(8 * std::min<ULONG>(p, 64));
  ULONG k = 0;
  for (ULONG y = 0; y < 1024; y += down) {
    for (ULONG x = 0; x < 2048; x += across) {
      rects[k++] = {static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(x) + w, static_cast<LONG>(y) + 8};
    }
  }
  s->pScratchRects->pRects = rects;
  s->pScratchRects->ulCount = count;
  return S_OK;
}

// ---- slot 36 ----

extern "C" HRESULT APIENTRY dHwl6ContextCreate(D3dContext* c) {
  if (!c || !c->pDevice) return E_OUTOFMEMORY;
  DeviceRecord* d = c->pDevice;
  Hwl6Settings* t = pHwl6Settings(d);
  auto* s = static_cast<Hwl6ContextState*>(pAlloc(sizeof(Hwl6ContextState)));
  if (!s) return E_OUTOFMEMORY;
  c->pHwlState = s;
  vHwl6InitStateImages(c, s);
  if (dHwl6InitShadowAndImages(s, c) != S_OK) return kInternalObject;
  const ULONG app = c->ulAppId;
  // Has to come before the bindings, which take their workaround options from the settings once,
  // when they are created. The settings belong to the device, so its other contexts see the change
  // too.
  if (app == 348 && t) t->ulShaderWorkArounds &= ~(1u << 5);
  s->pMainBinding = pHwl6CompilerBindingCreate(c);
  if (!s->pMainBinding) return kInternalObject;
  // More workers than the block has records for share the first four, as on family 8.
  const ULONG workers = ulHwlWorkerSlots(c, HWL6_WORKER_SLOTS);
  for (ULONG i = 0; i < workers; ++i) {
    s->apWorkerBinding[i] = pHwl6CompilerBindingCreate(c);
    if (!s->apWorkerBinding[i]) return kInternalObject;
    // Raised after each success, so that destruction covers the bindings made so far even if the
    // next one fails.
    s->ulWorkerBindings = i + 1;
  }
  for (ULONG i = 0; i < workers; ++i) {
    Hwl6OptionRecord& o = s->aOption[i];
    o.aulWord[0] = app == 8 ? 1 : 0;
    o.aulWord[1] = 0;
    o.aulWord[2] = c->ulInterfaceVersion >= 5 ? 1 : 0;
    static const BYTE kOptions[12] = {224, 1, 0, 8, 224, 1, 1, 8, 232, 1, 0, 8};
    std::memcpy(o.abOption, kOptions, sizeof(kOptions));
  }
  for (ULONG i = 0; i < 3; ++i) s->apbFetchWork[i] = static_cast<BYTE*>(pAlloc(kFetchWorkBytes[i]));
  // The three buffers are tested together after the loop; vFreeFetchWork skips those that were not
  // allocated.
  if (!s->apbFetchWork[0] || !s->apbFetchWork[1] || !s->apbFetchWork[2]) {
    vFreeFetchWork(s);
    return E_OUTOFMEMORY;
  }
  s->ulFlipClear = ulSettingOf(d, SET_FCCM);
  // Application 366 is treated as 304 if the profile lookup says so; both then run with ulVOM at
  // 0.
  const bool as304 = app == 304 || (app == 366 && ulAppProfileGet(d, c) == 304);
  s->ulVOM = as304 ? 0 : ulTailOf(c, &Hwl6Settings::ulVOM);
  s->pFfPixelCache = pHwl6FfCacheCreate(d);
  // Where the fixed-function pixel programs read their constant groups: below the fog constants
  // (250-251) and ALU constants 252-253.
  HwlFfConstGroups& ff = s->FfConsts;
  ff.aulPlacement[FFG_KEY] = ulHwlFfPlacement(216, 8);
  ff.aulPlacement[FFG_BUMP] = ulHwlFfPlacement(224, 8);
  ff.aulPlacement[FFG_LUMINANCE] = ulHwlFfPlacement(232, 8);
  ff.aulPlacement[FFG_STAGE] = ulHwlFfPlacement(240, 8);
  ff.aulPlacement[FFG_TEXFACTOR] = ulHwlFfPlacement(248, 1);
  if (!s->pFfPixelCache) return kNoVideoMemory;
  // Without the variant cache a shader keeps one program, rebuilt as its key changes.
  pHwl6PsVariantCacheCreate(c);
  // A starting value that the application cases below may change. The balance row further down is
  // copied if the final value is 2, so that copy has to stay after them.
  s->ulShaderResourceMode = ulTailOf(c, &Hwl6Settings::ulUDGPRS);
  const bool builtIn = bAppIdOnList(app, APP_EngineFamilyList) != FALSE;
  // Overrides the value taken from the device setting earlier.
  if (builtIn) s->ulFlipClear = 1;
  s->bFogLinearize = builtIn || app == 165 || app == 149 ? 1 : 0;
  for (auto& a : s->afTune) std::fill(a, a + 16, 1.0f);
  if (app == 22 || app == 23) {
    // Starts at 1, so entry 0 keeps 1.0 in both rows.
    for (ULONG i = 1; i < 16; ++i) s->afTune[0][i] = 2.0f, s->afTune[1][i] = 1.2f;
  }
  const ULONG chip = d->ulChipFamily, rev = d->ulChipRevision;
  if (app == 88 && ((((chip == 71 || chip == 72) && !bHwl6Rev(rev, 41, 60)) || chip == 75)) &&
      s->ulShaderResourceMode == 0) {
    s->ulShaderResourceMode = 1;
  }
  if (app == 123 && bKmmHasFeature(d)) s->ulShaderResourceMode = 0;
  if (app == 159) {
    vHwl6ClearHookFlags(c);
    c->aulSwvFlags[1] = 0;
  }
  vHwl6FindAppCompileOverrides(c);
  // On other chips the pointer stays null, which dHwl6ContextDestroy allows for.
  if (chip == 70 || chip == 71 || chip == 72 || chip == 75) {
    s->pSharedMetadata = static_cast<hwl6::SharedMetadata*>(pAlloc(sizeof(hwl6::SharedMetadata)));
    if (!s->pSharedMetadata) return kNoVideoMemory;
  }
  s->pScratchRects = static_cast<Hwl6ScratchRects*>(pAlloc(sizeof(Hwl6ScratchRects)));
  if (!s->pScratchRects) return kNoVideoMemory;
  // Without settings one pipe is assumed, which gives 128 rectangles of 8 by 8.
  const HRESULT hr = dHwl6BuildScratchRects(s, t ? t->ulPipeCount : 1);
  if (hr != S_OK) {
    // Releases the record here, so no record without rectangles is left in the block.
    EngFreeMem(s->pScratchRects);
    s->pScratchRects = nullptr;
    return hr;
  }
  // "AARM" 2 is not kept on band A's chips: the setting changes for the whole device.
  if (bHwl6BandA(chip, rev) && ulSettingOf(d, SET_AARM) == 2) d->pSettings->aulWord[SET_AARM] = 0;
  // Read after the adjustment above, so it sees the value the device now has.
  const ULONG aarm = ulSettingOf(d, SET_AARM);
  s->ulSharedMetadataFlag = aarm == 0 || aarm == 2 ? 1 : 0;
  // The signed comparison keeps settings with the top bit set from counting as larger than 3.
  if (ulTailOf(c, &Hwl6Settings::ulOHQR) && static_cast<LONG>(aarm) > 3) s->ulSharedMetadataFlag = 1;
  s->afAlphaSharpen[0] = 1.0f, s->afAlphaSharpen[1] = 0, s->afAlphaSharpen[2] = 0.5f, s->afAlphaSharpen[3] = 0;
  if (s->ulShaderResourceMode == 2) std::memcpy(s->aulBalance, pHwl6BalancingRow(chip, rev), sizeof(s->aulBalance));
  const FLOAT limit = bLate(d) ? 16384.0f : 8192.0f;
  s->afGuardBand[0] = s->afGuardBand[1] = limit;
  if (limit == 16384.0f && app == 280) c->ulLimitWord = 256;
  if (ulSettingOf(d, SET_AntiAlias) == 2 && app == 320 && (chip == 70 || chip == 71 || chip == 72 || chip == 75))
    c->Settings.ulAntiAlias = 0;
  // The order of the cases matters: the first replaces the setting, the next adds bit 1 and the
  // last removes bit 0. A setting of 1 becomes 3 for application 348 and 0 for 349.
  ULONG wa = ulTailOf(c, &Hwl6Settings::ulRPE);
  if (app == 119 || app == 254) wa = 1;
  if (app == 338 || app == 348) wa |= 2;
  if (app == 349) wa &= ~1u;
  s->ulTargetWorkaround = wa;
  s->aulTargetMask[0] = s->aulTargetMask[1] = 0;
  vHwl6InitJobRecords(s, c);
  if (d->Mgpu.ulHwSplitMode || d->Mgpu.ulHwAfrMode) vHwl6ClearHookFlags(c);
  vHwl6InstallSwvHooks(c);
  c->abCreated[0] = 0;
  c->abCreated[1] = 1;
  return S_OK;
}

void vHwl6InstallSwvHooks(D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  if (ulSettingOf(d, SET_SoftVAPEnable)) {
    // The device's own draw entry and the software vertex engine's device entries are not kept by
    // the device core yet: those words stay 0.
    PVOID hooks[HWL6_SWV_HOOKS] = {nullptr,
                                   reinterpret_cast<PVOID>(&dHwl6DrawImmediate),
                                   reinterpret_cast<PVOID>(&dHwl6DrawEdgeFlagLines),
                                   reinterpret_cast<PVOID>(&dHwl6DrawImmediate)};
    // Copies no more than the context's array can hold, even if the hook table is larger.
    std::memcpy(c->abSwvDrawWords, hooks, std::min(sizeof(hooks), sizeof(c->abSwvDrawWords)));
  }
  // Runs whether or not hooks were stored above, and just for this application on a device with
  // neither multi-GPU mode active.
  if (d->ulMgpuMode == 0 && d->ulAfrMode == 0 && c->ulAppId == 88) vHwl6ClearHookFlags(c);
}

// ---- fenced release ----

void vHwl6FreeAfterFence(D3dContext* c, AllocRecord* record, ULONG fenceIndex) {
  // A null context or record makes this a no-op.
  if (c && record) bAllocFreeFenced(c->pDevice, fenceIndex, record);
}

// The memory manager keeps the block until the stamp has passed; stamp 0 frees it at once.
void vHwl6FreeAfterStamp(D3dContext* c, AllocRecord* record, ULONGLONG stamp) {
  // A record without memory behind it is ignored, so callers can pass one that was not filled.
  if (!c || !record || !record->pvDriver) return;
  bAllocFree(record, c->pDevice, stamp ? &stamp : nullptr);
}

// ---- slot 38 ----

extern "C" HRESULT APIENTRY dHwl6ContextDestroy(D3dContext* c) {
  Hwl6ContextState* s = c ? pHwl6Block(c) : nullptr;
  // A context without a block is a success, so a second call after a complete teardown does
  // nothing.
  if (!s) return S_OK;
  DeviceRecord* d = c->pDevice;
  // Records a failing compiler shutdown, while the teardown carries on to the end.
  HRESULT hr = S_OK;
  if (s->pFfPixelCache) vHwl6FfCacheDestroy(d, s->pFfPixelCache);
  s->pFfPixelCache = nullptr;
  if (s->pMainBinding && !bHwl6CompilerBindingDestroy(c, s->pMainBinding)) hr = kInternalObject;
  s->pMainBinding = nullptr;
  for (ULONG i = 0; i < s->ulWorkerBindings && i < HWL6_WORKER_BINDINGS; ++i) {
    if (s->apWorkerBinding[i] && !bHwl6CompilerBindingDestroy(c, s->apWorkerBinding[i])) hr = kInternalObject;
    s->apWorkerBinding[i] = nullptr;
  }
  if (s->pResolveSurface) {
    vSurfDestroyInternal(s->pResolveSurface, d);
    s->pResolveSurface = nullptr;
    // The bit goes together with the surface, so the word does not claim one that is gone.
    s->ulResolveWord &= ~(1u << 4);
  }
  if (s->ulShadowFlags & 1) {
    // Shadowing has to end first: this call supplies the fence, and the memory is released against
    // that fence because the GPU may still be using it.
    vHwlEndShadowing(c, &s->ulShadowFence);
    vHwl6FreeAfterFence(c, &s->ShadowMemory, s->ulShadowFence);
    s->ulShadowFlags = 0;
    // The memory now belongs to the fenced release, so the record is wiped to drop the last
    // reference to it.
    std::memset(&s->ShadowMemory, 0, sizeof(s->ShadowMemory));
    s->ulShadowFence = 0;
  }
  vFreeFetchWork(s);
  if (hwl6::SharedMetadata* m = s->pSharedMetadata) {
    // Both allocation records lie inside the metadata record, so they are handed over before that
    // record is freed.
    vHwl6FreeAfterStamp(c, &m->Hw.Fmask, m->ullStamp);
    vHwl6FreeAfterStamp(c, &m->Hw.Meta, m->ullStamp);
    EngFreeMem(m);
    s->pSharedMetadata = nullptr;
  }
  vHwl6PsVariantCacheDestroy(c);
  if (Hwl6ScratchRects* r = s->pScratchRects) {
    if (r->pRects) EngFreeMem(r->pRects);
    EngFreeMem(r);
    s->pScratchRects = nullptr;
  }
  vHwl6FreeStage0MipChain(d, s);
  if (Hwl6Private* priv = pHwl6Private(d); priv && priv->pStagingSurf) {
    vSurfDestroyInternal(priv->pStagingSurf, d);
    // This pointer lives in the device's private data, which outlasts the context, so it must not
    // be left dangling.
    priv->pStagingSurf = nullptr;
  }
  // The record is freed whenever it exists (not only under "HwProfiling"), so none is left behind.
  if (auto* p = static_cast<Hwl6BuiltInPixelProgram*>(s->pBuiltInPixelProgram)) {
    if (ulSettingOf(d, SET_HwProfiling)) vCmdBufKick(d);
    vHwFreeMemBlock(&p->Mem, d, 0);
    EngFreeMem(p);
    s->pBuiltInPixelProgram = nullptr;
  }
  EngFreeMem(s);
  // Later calls find no block through the context and return early.
  c->pHwlState = nullptr;
  return hr;
}

// ---- slots 40, 41 and 73 ----

extern "C" HRESULT APIENTRY dHwl6SetRenderTarget(D3dContext* c, ULONG index, SurfRecord* surface) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || index > 7) return S_OK;  // targets 0 to 7 only
  // Cleared first, so that unbinding a target, or binding a surface without the marker tested
  // below, leaves the bit off.
  s->ulValidation &= ~(1u << (16 + index));
  if (surface) {
    if (ulTailOf(c, &Hwl6Settings::ulF16F11) && pHwl6Words(surface)->ulRenderFormat == 24) vCmdBufSubmitIfWork(c->pDevice);
    if (pHwl6Words(surface)->ulColorInfo2 & (1u << 23)) s->ulValidation |= 1u << (16 + index);
    // Target 0 alone sets the size scale, and the texture stages are marked dirty along with it.
    if (index == 0) {
      s->fTargetSizeScale = eHwlTargetSizeScale(surface->ulWidth, surface->ulHeight);
      c->ulStageDirtyMask |= 0xFFFF;
      for (ULONG& stage : c->aulStageDirty) stage |= 1u << 3;
    }
  }
  // Targets 0 to 7 use bits 8 to 15, so target 3 sets 0x800. This also happens for a null surface,
  // so that an unbind is noticed.
  s->ulGroupDirty |= 0x100u << index;
  return S_OK;
}

extern "C" HRESULT APIENTRY dHwl6SetDepthStencil(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return S_OK;
  SurfRecord* z = c->pDepth;
  // The flush is tied to a change of surface, including a change to none; binding the same surface
  // again skips it.
  if (z != s->pLastDepth) {
    vHwl6FlushDepthCachesAtBind(c);
    s->pLastDepth = z;
  }
  if (z) {
    if (z->ulSurfFlags & HWL6_SURF_METADATA) {
      // Both bits start set. Bit 6 is dropped if the format is supported, and bit 5 if bit 30 of
      // the compression setting is on and either the surface lacks capability bit 12 or bit 31 of
      // the setting is on. A surface without metadata keeps both.
      s->ulDepthMetaWord |= 1u << 5 | 1u << 6;
      if (bHwl6FormatSupported(z, c->pDevice)) s->ulDepthMetaWord &= ~(1u << 6);
      const ULONG zc = ulSettingOf(c->pDevice, SET_ZCompressionMode);
      if ((!(z->ulCaps & (1u << 12)) || (zc & (1u << 31))) && (zc & (1u << 30))) s->ulDepthMetaWord &= ~(1u << 5);
    } else {
      // The surface may still carry this bit from earlier use; with no metadata behind it the bit
      // has to go.
      pHwl6Words(z)->ulDepthInfo &= ~HWL6_DEPTH_INFO_HTILE;
      s->ulDepthMetaWord |= 1u << 5 | 1u << 6;
    }
    if (pHwl6Words(z)->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED) vHwl6DepthRecompress(c->pDevice, z);
    if (ulTailOf(c, &Hwl6Settings::ulHTDO) == 0) vHwl6SyncDepthTargetBits(c, z);
    ULONG& tl = s->aulCtxReg[12];
    ULONG& br = s->aulCtxReg[13];
    // Moves the top-left corner to 0, 0 by clearing both 14-bit coordinates, and sets bit 31.
    tl = (tl & 0xC000C000) | 1u << 31;
    // The width goes into bits 0-13 and the height into bits 16-29: 1024 by 768 is stored as
    // 0x03000400.
    br = (br & ~0x3FFF3FFFu) | (z->ulWidth & 0x3FFF) | (z->ulHeight & 0x3FFF) << 16;
  }
  s->ulGroupDirty |= 0x80;
  return S_OK;
}

extern "C" BOOL APIENTRY bHwl6SetSpecialRenderState(D3dContext* c, ULONG type, ULONG value) {
  if (!c) return FALSE;
  DeviceRecord* d = c->pDevice;
  BOOL handled = FALSE;
  // Without the setting and the kernel feature the request is reported as not handled and the flag
  // stays as it was.
  if (type == 4 && ulTail(d, &Hwl6Settings::ulKernelFeatureState) && bKmmHasFeature(d)) {
    if (value & 1) {
      c->ulFlags |= kFlagKernelFeature;
    } else {
      c->ulFlags &= ~kFlagKernelFeature;
    }
    handled = TRUE;
  }
  if (type != 3 || !ulTail(d, &Hwl6Settings::ulTessellationSupport)) return handled;
  ULONG& flags = c->ulFlags;
  ULONG& active = c->Draw.ulTessellationActive;
  Hwl6Settings* t = pHwl6Settings(d);
  // The low four bits select the command; bits 4-7 are an argument that command 4 uses.
  switch (value & 0xF) {
    // Bit 3 of the workarounds is a device setting that bHwl6CompileVertexProgram reads, so this
    // affects vertex programs compiled later for other contexts too.
    case 0: flags &= ~kFlagTessellation, active = 0; if (t) t->ulShaderWorkArounds &= ~(1u << 3); break;
    case 1: flags |= kFlagTessellation, active = 1; if (t) t->ulShaderWorkArounds &= ~(1u << 3); break;
    case 2: flags &= ~kFlagQuad, active = 0; break;
    case 3: flags |= kFlagQuad, active = 1; break;
    case 4:
      // The value 0x24 selects stream 2. This command returns here and so skips the dirty mark
      // below.
      c->Draw.ulLayerStream = (value >> 4) & 0xF;
      c->Draw.bLayerStreamRequest |= 1;
      return TRUE;
    case 5: flags &= ~kFlagMode8000; break;
    case 6: flags |= kFlagMode8000; break;
    // An unknown command changes nothing and is reported as not handled.
    default: return handled;
  }
  c->ulDirtyA |= kDirtyTessellation;
  return TRUE;
}
