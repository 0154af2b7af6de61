// The family's per-context hardware state: creation and destruction (slots 36 and 38), the initial
// register images, the scratch buffer, and the small slots that touch the block directly.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "core/surf_internal.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl8/context_state.h"
#include "hwl8/draw.h"
#include "hwl8/program.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"
#include "mgpu/app.h"
#include "surface_internal.h"

using namespace hwl8;

// Owned by the compile-binding, program and software-vertex units; least forms in later_units.cpp.
struct Hwl8ThreadConfig {
  BYTE abThreads[4];  // pixel threads, vertex threads and two further counts
  // These fill the two halves of config image word 8: the pixel value in bits 0-11 and the vertex
  // value in bits 16-27.
  ULONG ulVertexStack, ulPixelStack;
};
void vHwl8ChipThreadConfig(const DeviceRecord* device, Hwl8ThreadConfig* out);
PVOID pHwl8BindingCreate(D3dContext* context);
BOOL bHwl8BindingDestroy(D3dContext* context, PVOID binding);
HRESULT dHwl8CreatePixelVariantCache(D3dContext* context);
void vHwl8PixelVariantCacheDestroy(D3dContext* context, HashCache* cache);
void vHwl8FillCompileJobs(D3dContext* context, HwlContextState* state);
void vHwl8InstallSwvHooks(D3dContext* context);

// The profiling overrides' pixel program: its code may still run, so the context's buffers go first.
void vHwl8BuiltInPixelProgramFree(D3dContext* context, HwlContextState* state) {
  auto* p = static_cast<Hwl8Program*>(state->pBuiltInPixelProgram);
  // The state's pointer is cleared before anything is freed, so a second call finds null and
  // returns at the next line.
  state->pBuiltInPixelProgram = nullptr;
  if (!p) return;
  if (context->pCmdBuf) vCmdBufSubmitCurrent(context->pCmdBuf);
  vHwFreeMemBlock(&p->Mem, context->pDevice, 0);
  p->bFlags = 0;
  EngFreeMem(p);
}

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kSsFlag = 0x10;
constexpr ULONG kFlagKernelFeature = 0x10000, kFlagTessellation = 0x2000, kFlagQuad = 0x4000, kFlagMode8000 = 0x8000;
constexpr ULONG kDirtyTessellation = 1u << 28;

const Hwl8Settings* pTail(const D3dContext* c) { return pHwl8Settings(c->pDevice); }
// The member pointer lets one helper read any tail setting. A device without a tail reads as 0, so
// to every caller a missing setting looks the same as one that is switched off.
ULONG ulSet(const D3dContext* c, ULONG Hwl8Settings::*field) {
  const Hwl8Settings* t = pTail(c);
  return t ? t->*field : 0;
}
ULONG ulHandle(const AllocRecord* a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a->hMem)); }

// This count indexes both apWorkerBinding and aSlot, so it must not exceed the length of either
// array.
ULONG ulWorkerCount(const D3dContext* c) { return ulHwlWorkerSlots(c, HWL8_COMPILE_SLOTS); }

// ---- initial images ----

void vHwl8InitConfigImages(const D3dContext* c, HwlContextState* s) {
  const DeviceRecord* d = c->pDevice;
  // A variant device without ulKeepConfigRegs leaves here with the image as it was, which at
  // context creation is all zero.
  if (bVariant(d) && !ulSet(c, &Hwl8Settings::ulKeepConfigRegs)) return;
  // The image is packed: an index is a position in this list of registers, not an offset.
  // 0x2300-0x230A fill 0 to 10, so 0x2388 is word 11, 0x200B word 15, 0x2363 word 16, 0x2367 word
  // 19 and 0x2542 word 20. Adding a register in the middle moves all the later indices.
  ULONG* img = s->aulConfigReg;  // 0x2300-0x230A, 0x2388-0x238B, 0x200B, 0x2363-0x2365, 0x2367, 0x2542, 0x25C5
  Hwl8ThreadConfig t{};
  vHwl8ChipThreadConfig(d, &t);
  img[0] = 0x04000002 + (ulSet(c, &Hwl8Settings::ulForceVFetchFrmTCache) ? 0 : 1);
  img[1] = 0x403800C0;
  // A nonzero setting replaces the whole word. Otherwise the four counts are packed one per byte,
  // lowest first: counts 1, 2, 3, 4 give 0x04030201.
  const ULONG threads = ulSet(c, &Hwl8Settings::ulSQThreadResMgmt);
  img[6] = threads ? threads : ULONG{t.abThreads[0]} | ULONG{t.abThreads[1]} << 8 | ULONG{t.abThreads[2]} << 16 |
                                   ULONG{t.abThreads[3]} << 24;
  // Both sizes are cut to 12 bits, so a larger value loses its top bits instead of spilling into
  // its neighbour. Vertex 0x80 with pixel 0x40 gives 0x00800040.
  img[8] = ((t.ulVertexStack << 16) & 0x0FFFFFFF) | (t.ulPixelStack & 0xFFF);
  img[11] = 0xC0000000;
  img[12] = 0xFFFFFFFF;
  img[15] = 0x2000;
  img[16] = ulSet(c, &Hwl8Settings::ulUDGPRS) ? 256 : 0;
  img[19] = 0x2000;
  // Bit 3 of ulGenOpts moves to bit 25 here: a setting of 8 gives 0x02000002, and a setting
  // without that bit gives 2.
  img[20] = 2 | ((ulSet(c, &Hwl8Settings::ulGenOpts) >> 3) & 1) << 25;
}

// The two values differ in bit 4 alone, which is set for chips 90, 91 and 100 below revision 40.
ULONG ulReg659(ULONG chip, ULONG rev) {
  const bool early = (chip == 100 && rev < 40) || ((chip == 90 || chip == 91) && rev < 40);
  return early ? 0x060201B8 : 0x060201A8;
}

void vHwl8InitCtxImages(const D3dContext* c, HwlContextState* s) {
  // Most words are ORed, so bits already in the image stay; a plain assignment below replaces the
  // whole register. The index is the register's offset within the context range.
  ULONG* r = s->aulCtxReg;
  const DeviceRecord* d = c->pDevice;
  if (!ulSettingOf(d, SET_HierarchicalZEnable)) r[3] |= 2;
  // The shifted pattern is 0x28, bits 3 and 5. With hierarchical Z off as well, register 3 gains
  // 0x2A in total.
  if (!ulSet(c, &Hwl8Settings::ulHiSEnabled)) r[3] |= 0b1010u << 2;
  // The bit pattern of the float 1.0.
  r[11] = 0x3F800000;
  r[732] |= 1u << 9 | 1u << 11 | 1u << 13 | 1u << 15;
  r[513] |= 1u | 1u << 20;
  for (ULONG i = 480; i < 492; ++i) r[i] |= 1u | 1u << 16;
  r[142] |= 0xF;
  r[437] |= 1u << 3 | 1u << 5 | 1u << 6 | 1u << 11;
  r[517] |= 1u << 2 | 1u << 6 | 1u << 9;
  r[516] |= 1u << 16 | 1u << 19;
  // The low half is replaced by 8 and the high half is kept, unlike the OR lines around it.
  r[642] = (r[642] & 0xFFFF0000) | 8;
  r[131] |= 0xFFFF;
  // These five registers and the five in the next loop form pairs (132 with 133, up to 148 with
  // 149) and take the same two values as the window scissor's corners below, so they start fully
  // open.
  for (ULONG reg : {132u, 134u, 136u, 138u, 148u}) r[reg] = 0x80000000;
  for (ULONG reg : {133u, 135u, 137u, 139u, 149u}) r[reg] = 0x3FFF3FFF;
  r[140] = 0xAAAAAAAA;
  r[658] |= 2;
  r[659] = ulReg659(ulChipCode(d), ulChipRevision(d));
  // The line-control word starts with last-pixel drawing on, as the render state's default is.
  r[ulHwl8LineControlReg(c)] |= 1u << 10;
  // The screen scissor, (0, 0) to (0x3FFF, 0x3FFF) in 16-bit halves.
  r[12] = 0;
  r[13] = 0x3FFF3FFF;
  // Registers 144 and 145 keep one image per GPU: top-left and bottom-right of the window scissor.
  s->aul144[0] = s->aul144[1] = 0x80000000;
  s->aul145[0] = s->aul145[1] = 0x3FFF3FFF;
}

void vHwl8InitSamplerImages(HwlContextState* s) {
  for (ULONG i = 0; i < 16; ++i) {
    s->aulSampler[i][1] |= 0xFFFu << 12;
    // Bits 22-24 end up as binary 011 whatever they held before. Samplers 16 to 19, in the loop
    // below, do not get this word.
    s->aulSampler[i][0] = (s->aulSampler[i][0] | 3u << 22) & ~(1u << 24);
  }
  for (ULONG i = 16; i < 20; ++i) s->aulSampler[i][1] |= 0xFFFu << 12;
}

// ---- scratch buffer ----

HRESULT dHwl8ScratchAlloc(D3dContext* c, HwlContextState* s) {
  const ULONG swClear = ulSet(c, &Hwl8Settings::ulSwClear);
  AllocRequest r{};
  // Treats the kind count and the kinds behind it as one array: list[0] is the count, list[1] and
  // list[2] are the kinds. This relies on the request keeping the kinds directly after
  // ulKindCount.
  ULONG* list = &r.ulKindCount;
  // A nibble of 8-15 names no kind: the default list, as for the shadow block.
  const ULONG kind = ulHwlPlacementNibble(ulSet(c, &Hwl8Settings::ulHeapSelectCopy), 16);
  if (kind) {
    list[0] = 1, list[1] = kind;
  } else if (swClear & 4) {
    list[0] = 1, list[1] = PLACEMENT_LOCAL;
  } else {
    list[0] = 2, list[1] = PLACEMENT_LOCAL_INVISIBLE, list[2] = PLACEMENT_LOCAL;
  }
  const ULONG agp = ulSettingOf(c->pDevice, SET_AGPEnable);
  // Only the heap setting can have asked for non-local memory as the single kind. With AGP at 0 or
  // 2 that choice is dropped by zeroing the count, and the next line then puts local memory in its
  // place.
  if ((agp == 0 || agp == 2) && list[0] == 1 && list[1] == PLACEMENT_NONLOCAL) list[0] = 0;
  if (list[0] == 0) list[0] = 1, list[1] = PLACEMENT_LOCAL;
  r.ulAlignment = HWL8_SCRATCH_BYTES;
  r.ulSize = HWL8_SCRATCH_BYTES;
  // Bit 2 of ulSwClear adds 0x400 to the flags. The same bit picks plain local memory above and
  // skips the sync after the clear.
  r.ulFlags = (swClear & 4) ? 0x200401 : 0x200001;
  vAllocCreate(&s->Scratch, c->pDevice, &r);
  // The driver pointer is what tells success from failure here, and destroy tests the same field
  // before it frees the buffer.
  if (!s->Scratch.pvDriver) return kOutOfVideoMemory;
  s->ulScratchFence = c->pCmdBuf ? c->pCmdBuf->ulFence : 0;
  return S_OK;
}

// A clear that fails leaves the buffer as it came; the context works on without the sync.
HRESULT dHwl8ScratchClear(D3dContext* c, HwlContextState* s) {
  const HRESULT hr = dHwl8FillMetadata(c->pDevice, &s->Scratch, 0);
  // Refreshed whatever the fill returned, so that destroy frees the buffer against the command
  // buffer that is current after the fill.
  s->ulScratchFence = c->pCmdBuf ? c->pCmdBuf->ulFence : 0;
  if (hr != S_OK || (ulSet(c, &Hwl8Settings::ulSwClear) & 4)) return hr;
  const ULONGLONG a = s->Scratch.ullGpuAddr;
  vHwl8EmitSurfaceSync(HWL8_SCRATCH_BYTES, c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32),
                       ulHandle(&s->Scratch), 64);
  return S_OK;
}

// ---- compile slots ----

HRESULT dHwl8CreateCompileSlots(D3dContext* c, HwlContextState* s) {
  // A failure anywhere below returns at once and undoes nothing. What was made is already stored
  // in the state, where destroy finds it.
  s->pMainBinding = pHwl8BindingCreate(c);
  if (!s->pMainBinding) return kInternalError;
  s->pFfPixelCache = pHwl8FfPixelCacheCreate(c->pDevice);
  if (!s->pFfPixelCache) return kInternalError;
  static const BYTE kOptions[16] = {227, 1, 0, 8, 227, 1, 1, 8, 235, 1, 0, 8, 243, 1, 2, 8};
  const ULONG n = ulWorkerCount(c);
  for (ULONG i = 0; i < n; ++i) {
    s->apWorkerBinding[i] = pHwl8BindingCreate(c);
    if (!s->apWorkerBinding[i]) return kInternalError;
    // Raised only after a binding exists, since destroy walks exactly this many. If the third of
    // four creations fails, the count stays 2 and slots 0 and 1 are released.
    s->ulWorkerSlots = i + 1;
    Hwl8CompileSlot& slot = s->aSlot[i];
    slot.aulWord[0] = c->ulAppId == 8 ? 1 : 0;
    slot.aulWord[1] = 0;
    slot.aulWord[2] = c->ulInterfaceVersion > 4 ? 1 : 0;
    std::memcpy(slot.abOptions, kOptions, sizeof(kOptions));
  }
  return S_OK;
}

void vPerContextWords(D3dContext* c, HwlContextState* s) {
  DeviceRecord* d = c->pDevice;
  const ULONG id = c->ulAppId;
  // The conditional applies to the whole chain of ORs, so a match on the list or on either id
  // gives 1.
  s->bFogLinearize = bAppIdOnList(id, APP_EngineFamilyList) || id == 149 || id == 165 ? 1 : 0;
  vHwl8InstallSwvHooks(c);
  s->ulFlipClearsCMask = ulSet(c, &Hwl8Settings::ulFlipClearsCMask);
  // The setting is the starting value and the application id adjusts it. A setting of 1 becomes 3
  // for ids 338 and 348, and a setting of 3 becomes 2 for id 349.
  ULONG w = ulSet(c, &Hwl8Settings::ulRPE);
  if (id == 338 || id == 348) w |= 2;
  if (id == 349) w &= ~1u;
  s->ulTargetWorkaround = w;
  if (id == 280) c->ulLimitWord = 256;
  if (d->ulGpuCount > 1) {
    // The two writes below go to the device's settings, not to the context, so they hold for the
    // device's other contexts too.
    Hwl8Settings* t = d->pSettings ? pHwl8Settings(d->pSettings) : nullptr;
    if (id == 320 && t && pTail(c)) t->ulHiSEnabled = 0;
    if (id == 341) d->pSettings->aulWord[SET_HierarchicalZEnable] = 0;
  }
  s->aulTargetMask[0] = s->aulTargetMask[1] = 0;
}

}  // namespace

// ---- the fixed-function pixel-program cache ----

Hwl8FfPixelCache* pHwl8FfPixelCacheCreate(DeviceRecord* device) {
  auto* cache = static_cast<Hwl8FfPixelCache*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl8FfPixelCache), kTag));
  if (!cache) return nullptr;
  cache->ulChipCode = ulChipCode(device);
  static const BYTE kKey[25] = {0,   227, 1, 0, 8, 227, 1, 1, 8, 235, 1, 0, 8,
                                243, 1,   2, 8, 251, 1, 2, 1, 243, 1, 2, 8};
  std::memcpy(cache->abDefaultKey, kKey, sizeof(kKey));
  // Above the application's range and around the fog constants 224-226.
  cache->aulPlacement[FFC_BUMP] = ulHwl8Placement(227, 8);
  // Each start is the previous start plus its length: 227 + 8 = 235, 235 + 8 = 243, 243 + 8 = 251.
  // The blocks touch but do not overlap, and the colour key's 216 + 8 ends right below 224.
  cache->aulPlacement[FFC_LUMINANCE] = ulHwl8Placement(235, 8);
  cache->aulPlacement[FFC_STAGE] = ulHwl8Placement(243, 8);
  cache->aulPlacement[FFC_TEXTURE_FACTOR] = ulHwl8Placement(251, 1);
  cache->aulPlacement[FFC_COLOR_KEY] = ulHwl8Placement(216, 8);
  // A failed init looks to the caller just like a failed allocation: the cache is freed and null
  // comes back, which the compile-slot setup turns into kInternalError.
  if (!bHwlFfCacheInit(cache, device, kHwl8FfCacheFamily, ulSettingOf(device, SET_HeavyValidation))) {
    EngFreeMem(cache);
    return nullptr;
  }
  return cache;
}

void vHwl8FfPixelCacheDestroy(DeviceRecord* device, Hwl8FfPixelCache* cache) {
  // Null is a normal input, as destroy also runs on a context whose creation stopped before the
  // cache was made.
  if (!cache) return;
  vHwlFfCacheTeardown(cache, device, kHwl8FfCacheFamily);
  EngFreeMem(cache);
}

// The three images are built in memory first, because the emit calls below read them. Without
// shadowing they are not emitted here and only the command-processor workaround is applied. The
// scratch buffer must already be allocated, since the last step clears it.
void vHwl8InitStateImages(D3dContext* context, HwlContextState* state) {
  vHwl8InitConfigImages(context, state);
  vHwl8InitCtxImages(context, state);
  vHwl8InitSamplerImages(state);
  CmdBuf* cb = context->pCmdBuf;
  if (ulSet(context, &Hwl8Settings::ulShadowEnable)) {
    vHwl8EmitConfigRegs(0, context, state);
    vHwl8EmitAllCtxGroups(state, context);
    vHwl8EmitAllSamplers(context, state);
    vHwl8EmitCtlConsts(cb, state->aulCtlConst);
  } else {
    vHwl8ApplyCpWorkaround(context);
  }
  dHwl8ScratchClear(context, state);
}

extern "C" {

HRESULT APIENTRY dHwl8ContextCreate(D3dContext* context) {
  auto* s = static_cast<HwlContextState*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(HwlContextState), kTag));
  if (!s) return E_OUTOFMEMORY;
  // Stored before any other step, because the helpers and destroy reach the state through the
  // context. After a failure it stays set, so destroy can release whatever was made.
  context->pHwlState = s;
  s->ulPreviousPrimitiveKind = D3D_PRIMITIVE_NONE;
  DeviceRecord* d = context->pDevice;
  // The mask is pushed only while the stack has room. The result is remembered so that the pop
  // below runs exactly when the push did.
  const bool push = d->MaskStack.lDepth < GPU_MASK_STACK_ENTRIES - 1;
  // Selects all GPUs for the setup that follows, so that each of them receives the initial state.
  if (push) vMgpuPushMask(d, ulMgpuAllMask(d));
  dHwl8ShadowSetup(s, context);
  HRESULT hr = dHwl8ScratchAlloc(context, s);
  if (hr == S_OK) {
    vHwl8InitStateImages(context, s);
    hr = dHwl8CreateCompileSlots(context, s);
  }
  if (push) vCmdBufSetGpuMask(d, ulMgpuPopMask(d));
  // The result is dropped on purpose of control flow: a context without this cache still counts as
  // created, and destroy checks the pointer for null.
  if (hr == S_OK) dHwl8CreatePixelVariantCache(context);
  vPerContextWords(context, s);
  if (hr == S_OK) {
    // A half-made context is not marked: the front end destroys it rather than using it.
    context->abCreated[0] = context->abCreated[1] = 1;
    vHwl8FillCompileJobs(context, s);
  }
  return hr;
}

HRESULT APIENTRY dHwl8ContextDestroy(D3dContext* context) {
  HwlContextState* s = pHwl8State(context);
  if (!s) return S_OK;
  DeviceRecord* d = context->pDevice;
  HRESULT hr = S_OK;
  if (s->Scratch.pvDriver) bAllocFreeFenced(d, s->ulScratchFence, &s->Scratch);
  vHwl8FfPixelCacheDestroy(d, s->pFfPixelCache);
  s->pFfPixelCache = nullptr;
  // A binding that fails to go away is recorded in hr, but the teardown carries on so the
  // remaining resources are still released.
  if (s->pMainBinding && !bHwl8BindingDestroy(context, s->pMainBinding)) hr = kInternalError;
  for (ULONG i = 0; i < s->ulWorkerSlots; ++i)
    if (s->apWorkerBinding[i] && !bHwl8BindingDestroy(context, s->apWorkerBinding[i])) hr = kInternalError;
  if (s->pSuperSampleSurf) {
    vSurfDestroyInternal(s->pSuperSampleSurf, d);
    s->pSuperSampleSurf = nullptr;
    context->ulMsaaFlags &= ~kSsFlag;
  }
  if (s->Shadow.ulFlags & HWL8_SHADOW_ALLOCATED) {
    // Shadowing ends first and is handed the address of the last-use fence; the free on the next
    // line then reads that fence. Swapping the two would free the memory while shadowing is still
    // on.
    vHwlEndShadowing(context, &s->Shadow.ulLastUseFence);
    bAllocFreeFenced(d, s->Shadow.ulLastUseFence, &s->Shadow.Memory);
    std::memset(&s->Shadow, 0, sizeof(s->Shadow));
  }
  if (s->pPixelVariants) vHwl8PixelVariantCacheDestroy(context, s->pPixelVariants);
  // The staging surface hangs off the device's private record, not the context. Clearing the
  // pointer keeps a later destroy of another context from releasing it twice.
  Hwl8Private* priv = pHwl8Private(d);
  if (priv && priv->pStagingSurf) {
    vSurfDestroyInternal(priv->pStagingSurf, d);
    priv->pStagingSurf = nullptr;
  }
  // This needs both the state and the context's command buffer, so it has to come before the state
  // is freed.
  if (ulSettingOf(d, SET_HwProfiling) && s->pBuiltInPixelProgram) vHwl8BuiltInPixelProgramFree(context, s);
  EngFreeMem(s);
  context->pHwlState = nullptr;
  return hr;
}

HRESULT APIENTRY dHwl8SetRenderTarget(D3dContext* context, ULONG index, SurfRecord* surface) {
  HwlContextState* s = pHwl8State(context);
  // Targets 4 to 7 exist for the front end only; an index past them is not the front end's.
  if (!s || index > 7) return S_OK;
  // Only target 0 sets the size scale, and unbinding it with null keeps the last one. A new scale
  // marks the low 16 stage bits and bit 3 in every stage's own word.
  if (index == 0 && surface) {
    s->fTargetSizeScale = eHwlTargetSizeScale(surface->ulWidth, surface->ulHeight);
    context->ulStageDirtyMask |= 0xFFFF;
    for (ULONG& stage : context->aulStageDirty) stage |= 1u << 3;
  }
  // Target 0 marks bit 1 and target 3 marks bit 4; the depth-stencil slot below uses bit 5.
  s->ulGroupDirty |= 1u << (index + 1);
  return S_OK;
}

HRESULT APIENTRY dHwl8SetDepthStencil(D3dContext* context) {
  if (HwlContextState* s = pHwl8State(context)) s->ulGroupDirty |= 1u << 5;
  return S_OK;
}

BOOL APIENTRY bHwl8SetSpecialRenderState(D3dContext* context, ULONG type, ULONG value) {
  DeviceRecord* d = context->pDevice;
  const Hwl8Settings* t = pTail(context);
  BOOL handled = FALSE;
  // Type 4 takes effect only with both the setting and the kernel-side feature present; bit 0 of
  // the value then turns the flag on or off. The return value reports whether the state was
  // consumed.
  if (type == 4 && t && t->ulKernelFeatureState && bKmmHasFeature(d)) {
    if (value & 1) context->ulFlags |= kFlagKernelFeature;
    else context->ulFlags &= ~kFlagKernelFeature;
    handled = TRUE;
  }
  if (type != 3 || !t || !t->ulTessellationSupport) return handled;
  Hwl8Settings* tw = pHwl8Settings(d->pSettings);
  ULONG& flags = context->ulFlags;
  ULONG& active = context->Draw.ulTessellationActive;
  // The low four bits choose the operation, with 0/1, 2/3 and 5/6 as off/on pairs. Cases 0 and 1
  // also clear bit 2 of ulGenOpts, which lives in the device's settings and so outlasts this
  // context.
  switch (value & 0xF) {
    case 0: flags &= ~kFlagTessellation, active = 0, tw->ulGenOpts &= ~4u; break;
    case 1: flags |= kFlagTessellation, active = 1, tw->ulGenOpts &= ~4u; break;
    case 2: flags &= ~kFlagQuad, active = 0; break;
    case 3: flags |= kFlagQuad, active = 1; break;
    case 4:
      // The stream number sits in bits 4-7: a value of 0x34 selects this case with stream 3. It
      // returns directly and so does not raise the tessellation dirty bit.
      context->Draw.ulLayerStream = (value >> 4) & 0xF;
      context->Draw.bLayerStreamRequest |= 1;
      return TRUE;
    case 5: flags &= ~kFlagMode8000; break;
    case 6: flags |= kFlagMode8000; break;
    default: return handled;
  }
  context->ulDirtyA |= kDirtyTessellation;
  return TRUE;
}

// Moves the scratch buffer's fence forward to the current command buffer. Destroy frees against
// this fence, so a use that is not noted could let the memory go too early.
HRESULT APIENTRY dHwl8NoteScratchUse(D3dContext* context) {
  if (HwlContextState* s = pHwl8State(context)) s->ulScratchFence = context->pCmdBuf ? context->pCmdBuf->ulFence : 0;
  return S_OK;
}

}  // extern "C"

// The software vertex engine draws what it clipped through these: the service word (the device keeps
// no draw entry word yet, so 0), then the point, wireframe and solid draws, all immediate-index draws
// but the wireframe's edge-flag lines; the engine's device entries are not kept by the device yet.
void vHwl8InstallSwvHooks(D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  if (d->pSettings->aulWord[SET_SoftVAPEnable]) {
    PVOID hooks[4] = {nullptr, reinterpret_cast<PVOID>(&dHwl8DrawImmediate),
                      reinterpret_cast<PVOID>(&dHwl8DrawEdgeFlagLines), reinterpret_cast<PVOID>(&dHwl8DrawImmediate)};
    // The destination is a plain byte array, so the pointers are copied as raw bytes, limited to
    // the smaller of the two sizes.
    std::memcpy(c->abSwvDrawWords, hooks, std::min(sizeof(hooks), sizeof(c->abSwvDrawWords)));
  }
  // Independent of the software-vertex setting above: application 88 loses flag bits 2 and 3 when
  // both multi-GPU modes are 0.
  if (d->ulMgpuMode == 0 && d->ulAfrMode == 0 && c->ulAppId == 88) c->aulSwvFlags[0] &= ~(1u << 2 | 1u << 3);
}
