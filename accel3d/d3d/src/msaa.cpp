// Multisample companions and target binding. While the context multisamples, colour target 0 and the
// depth slot hold the companions' multisample surfaces; their two bits say whether the single-sample
// surface holds the image (else a resolve is due) and whether the multisample surface must first be
// loaded from it.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/surf_create.h"
#include "core/surf_side.h"
#include "d3d/d3d_msaa.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "gpu_mask.h"
#include "hwl/d3d_caps_request.h"
#include "mgpu/app.h"
#include "mgpu/mgpu.h"
#include "mgpu/mode.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

namespace {

constexpr ULONG kCapsFlip = 0x10, kCapsPrimary = 0x200, kCapsTexture = 0x1000, kCapsTarget = 0x2000;
constexpr ULONG kCapsSystemMemory = 0x800, kCapsDepth = 0x20000, kCapsMipmap = 0x400000;
constexpr ULONG kDrvMsSurface = 0x10, kDrvDepthMoved = 0x100, kDrvForcedSamples = 0x2000;
constexpr ULONG kSurfDevicePrimary = 0x200, kSurfContentUndefined = 0x08000000, kSurfKeepOnCopy = 0x01000000;
constexpr ULONG kSurfBusy = 0x8000;
constexpr ULONG kClearColor = 1, kClearDepth = 2, kClearStencil = 4;
constexpr ULONG kDirtyTargets = 0x8000, kDirtyColorTarget = 0x1000000, kDirtyDepthTarget = 0x2000000;
constexpr ULONG kDirtyBShadowedTarget = 0x100;
constexpr ULONG kFormatShared = 113;
constexpr ULONG kPlacementInvisible = 4, kPlacementLocal = 1, kPlacementNonLocal = 2;
constexpr HRESULT kOutOfVideoMemory = static_cast<HRESULT>(0x8876017C);
constexpr HRESULT kNoMetadataSlot = static_cast<HRESULT>(0x88760028);
constexpr ULONG kResultWords = 11;
constexpr ULONG kTargetIdleTries = 4096;
constexpr ULONG kSettingFreeAppMetadata = 318;  // a settings word without a key of its own
// dMsaaCompanionPlace casts this index to a SettingWord, so it must lie inside the common settings
// words.
static_assert(kSettingFreeAppMetadata < SET_CommonWords);

using PFN_SET_TARGET = HRESULT(APIENTRY*)(D3dContext*, ULONG index, SurfRecord* surface);
using PFN_SET_DEPTH = HRESULT(APIENTRY*)(D3dContext*);
using PFN_CLEAR = HRESULT(APIENTRY*)(D3dContext*, ULONG, ULONG, FLOAT, ULONG, const RECTL*, ULONG);
using PFN_MSAA_CREATE = HRESULT(APIENTRY*)(D3dContext*, SurfRecord* single, SurfRecord* ms, AllocRequest* candidates,
                                           ULONG* result);
using PFN_SURF_PAIR = HRESULT(APIENTRY*)(D3dContext*, SurfRecord* destination, SurfRecord* source);
using PFN_SURFACE = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);

MsaaCompanion* pCompanion(PVOID p) { return static_cast<MsaaCompanion*>(p); }
MsaaCompanion* pCompanionOf(const SurfRecord* s) { return s ? pCompanion(s->pMsaaCompanion) : nullptr; }
bool bDepth(const SurfRecord* s) { return (s->ulCaps & kCapsDepth) != 0; }
bool bMultisampling(const D3dContext* ctx) { return (ctx->ulMsaaFlags & MSAA_FLAG_ON) != 0; }
DeviceRecord* pDev(D3dContext* ctx) { return ctx->pDevice; }

void vSubmitIfWork(D3dContext* ctx) { vCmdBufSubmitIfWork(pDev(ctx)); }
void vMarkUsed(D3dContext* ctx, SurfRecord* a, SurfRecord* b) {
  SurfRecord* both[2] = {a, b};
  vCmdBufMarkSurfacesUsed(ctx->pCmdBuf, 2, both);
}

// A layer without a clear function draws nothing and yields S_OK, so callers go on as after a
// clear that worked.
HRESULT dClear(D3dContext* ctx, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil, const RECTL* r, ULONG n) {
  auto clear = reinterpret_cast<PFN_CLEAR>(pDev(ctx)->Hwl.pfnClear);
  return clear ? clear(ctx, flags, colour, depth, stencil, r, n) : S_OK;
}

RECTL RectOf(const SurfRecord* s) { return {0, 0, LONG(s->ulWidth), LONG(s->ulHeight)}; }

}  // namespace

// ---- companion state bits ----
// The flag bits always change; with per-GPU masks the bytes change for the current GPUs (every GPU with
// `all`), and the tests read the bytes instead of the bits.

namespace {
// The companion keeps its GPU sets in bytes, so a GPU numbered above 7 would be lost in this cast.
BYTE bGpus(DeviceRecord* device, ULONG all) { return static_cast<BYTE>(ulMgpuCompanionGpus(device, all)); }
}  // namespace

// Despite the name, this marks a load as pending: the single-sample surface has content that the
// samples lack, and a later vMsaaCompanionLoad has to bring it over. A null companion is ignored.
void vMgpuMarkValid(DeviceRecord* device, PVOID companion, ULONG all) {
  MsaaCompanion* c = pCompanion(companion);
  if (!c) return;
  c->ulFlags |= MSAA_COMPANION_LOAD_PENDING;
  if (bMgpuCompanionBytesOn(device)) c->bLoadPendingGpus |= bGpus(device, all);
}
// TRUE means that a load is pending. With per-GPU bytes one waiting GPU among the current ones is
// enough: pending byte 0b10 with current GPU 0b01 gives FALSE although the flag bit is set, while
// current GPUs 0b11 give TRUE.
BOOL bMgpuIsValid(DeviceRecord* device, PVOID companion) {
  const MsaaCompanion* c = pCompanion(companion);
  if (!c) return FALSE;
  if (bMgpuCompanionBytesOn(device)) return (c->bLoadPendingGpus & bGpus(device, 0)) ? TRUE : FALSE;
  return (c->ulFlags & MSAA_COMPANION_LOAD_PENDING) ? TRUE : FALSE;
}
// Says that the single-sample surface holds the image. Until the mark is taken away, dMsaaResolve
// skips the companion and vMsaaCompanionLoad is allowed to copy from the single-sample surface.
void vMgpuMarkResolved(DeviceRecord* device, PVOID companion, ULONG all) {
  MsaaCompanion* c = pCompanion(companion);
  if (!c) return;
  c->ulFlags |= MSAA_COMPANION_RESOLVED;
  if (bMgpuCompanionBytesOn(device)) c->bResolvedGpus |= bGpus(device, all);
}
// `mask` receives the current GPUs whose single-sample image is out of date. With bytes, current
// GPUs 0b11 and resolved byte 0b01 give 0b10 and TRUE; without bytes it is all current GPUs or
// none. A null companion gives 0 and FALSE, and `mask` itself may be null.
BOOL bMgpuNeedsSync(DeviceRecord* device, ULONG* mask, PVOID companion) {
  const MsaaCompanion* c = pCompanion(companion);
  ULONG stale = 0;
  if (c) {
    const ULONG current = bGpus(device, 0);
    if (bMgpuCompanionBytesOn(device)) {
      stale = current & ~ULONG{c->bResolvedGpus};
    } else if (!(c->ulFlags & MSAA_COMPANION_RESOLVED)) {
      stale = current;
    }
  }
  if (mask) *mask = stale;
  return stale ? TRUE : FALSE;
}
void vMsaaClearLoadPending(DeviceRecord* device, PVOID companion, ULONG all) {
  MsaaCompanion* c = pCompanion(companion);
  if (!c) return;
  c->ulFlags &= ~MSAA_COMPANION_LOAD_PENDING;
  if (bMgpuCompanionBytesOn(device)) c->bLoadPendingGpus &= static_cast<BYTE>(~ULONG{bGpus(device, all)});
}
namespace {
void vClearLoadPending(DeviceRecord* device, MsaaCompanion* c) { vMsaaClearLoadPending(device, c, 0); }
}  // namespace

SurfRecord* pMsaaCompanionSurface(PVOID companion) { return companion ? pCompanion(companion)->pSingle : nullptr; }

// ---- surface records ----

void vSurfRecordCopy(SurfRecord* destination, BOOL whole, DeviceRecord* device, const SurfRecord* source) {
  if (!destination || !source) return;
  // The record's own pool, size and hardware part stay: they say where the record itself lives.
  PVOID hw = destination->pHw;
  PVOID pool = destination->pPool;
  const ULONG size = destination->cjRecord;
  if (!whole) {
    std::memcpy(destination, source, sizeof(SurfRecord));
  } else {
    // Both records must be at least this large when `whole` is set: the layer's surface record may
    // extend beyond SurfRecord, and the larger of the two sizes is copied. The hardware part is
    // copied by content into the destination's own block, because sharing the pointer would leave
    // two records with one block.
    const ULONG bytes = std::max<ULONG>(device->Hwl.cjSurface, sizeof(SurfRecord));
    std::memcpy(destination, source, bytes);
    if (hw && source->pHw && device->Hwl.cjSurfaceHw) std::memcpy(hw, source->pHw, device->Hwl.cjSurfaceHw);
  }
  destination->pHw = hw;
  destination->pPool = pool;
  destination->cjRecord = size;
}

// ---- resolve and load ----

namespace {

// A deferred clear must reach the samples before they are resolved, or the resolve would copy what
// was there before it. Depth samples ask for the depth and stencil bits (2 | 4 = 6), colour
// samples for bit 1. vMsaaPrepareDraw does nothing outside multisampling, so the companions are
// put into the slots for the call and taken out again if they were not there.
void vRunDeferredIfFor(D3dContext* ctx, const SurfRecord* samples) {
  if (!(ctx->ulMsaaFlags & MSAA_FLAG_DEFERRED_CLEAR)) return;
  const ULONG want = bDepth(samples) ? kClearDepth | kClearStencil : kClearColor;
  if (!(ctx->Msaa.ulDeferredFlags & want)) return;
  const bool was = bMultisampling(ctx);
  if (!was) vMsaaTargetsUseCompanions(ctx);
  vMsaaPrepareDraw(ctx);
  if (!was) vMsaaTargetsUseSingles(ctx);
}

// A resolve once it is due: the deferred clear that applies, slot 50 on the `gpus` (none pushed for
// 0), and on success `marks` run while the mask is still pushed.
template <typename Marks>
HRESULT dResolveSteps(D3dContext* ctx, MsaaCompanion* c, SurfRecord* destination, ULONG gpus, Marks marks) {
  // The kind of the samples decides which deferred clear they still owe, whatever receives them.
  vRunDeferredIfFor(ctx, c->pMsaaSurface);
  auto resolve = reinterpret_cast<PFN_SURF_PAIR>(pDev(ctx)->Hwl.pfnMsaaResolve);
  if (!resolve) {
    // A layer without resolves has nothing more to do: asking again would not change that.
    marks();
    return S_OK;
  }
  ScopedGpuMask mask(pDev(ctx));
  mask.Push(gpus);
  HRESULT hr = resolve(ctx, destination, c->pMsaaSurface);
  // On failure the marks are left out, so the image still counts as stale and a later resolve
  // tries again.
  if (hr != S_OK) return hr;
  marks();
  mask.Pop();
  vMarkUsed(ctx, destination, c->pMsaaSurface);
  vStatsCountResolve(ctx);
  vSubmitIfWork(ctx);
  return S_OK;
}

}  // namespace

// A null or half-built companion and one that is already resolved all return S_OK without work, so
// callers need no test of their own. After a resolve both surfaces agree on these GPUs: the image
// is marked resolved and a pending load is dropped, as it could only copy the same image back.
HRESULT dMsaaResolve(D3dContext* ctx, PVOID companion) {
  MsaaCompanion* c = pCompanion(companion);
  if (!ctx || !c || !c->pMsaaSurface || !c->pSingle) return S_OK;
  DeviceRecord* device = pDev(ctx);
  ULONG stale = 0;
  if (!bMgpuNeedsSync(device, &stale, c)) return S_OK;
  // Only the GPUs whose image is stale resolve; the marks then name them as the current ones.
  return dResolveSteps(ctx, c, c->pSingle, stale, [&] {
    vMgpuMarkResolved(device, c, 0);
    vClearLoadPending(device, c);
  });
}

// The image goes to some other surface, so no marks are set: the companion's own single-sample
// surface has received nothing and still needs its resolve.
HRESULT dMsaaResolveInto(PVOID companion, D3dContext* ctx, SurfRecord* surface) {
  MsaaCompanion* c = pCompanion(companion);
  if (!ctx || !c || !c->pMsaaSurface || !surface) return S_OK;
  return dResolveSteps(ctx, c, surface, 0, [] {});
}

void vMsaaCompanionLoad(PVOID companion, D3dContext* ctx) {
  MsaaCompanion* c = pCompanion(companion);
  if (!c) return;
  DeviceRecord* device = pDev(ctx);
  ULONG loaded = ulMgpuCompanionGpus(device, 0);
  // The copy runs only while the single-sample surface holds the image. If a resolve is still due,
  // the samples are newer and a copy would overwrite them; the pending state is then dropped
  // without copying.
  if (!bMgpuNeedsSync(device, nullptr, c) && c->pMsaaSurface && c->pSingle) {
    ScopedGpuMask mask(device);
    // Only the current GPUs that still wait for the load copy.
    if (bMgpuCompanionBytesOn(device)) {
      // With current GPUs 0b11 and pending byte 0b01, only GPU 0 copies and only its bit is
      // cleared below. With none waiting, no mask is pushed and `loaded` stays the full current
      // set.
      const ULONG waiting = c->bLoadPendingGpus & loaded;
      mask.Push(waiting);
      if (waiting) loaded = waiting;
    }
    if (auto copy = reinterpret_cast<PFN_SURF_PAIR>(device->Hwl.pfnTargetCopy)) {
      copy(ctx, c->pMsaaSurface, c->pSingle);
      mask.Pop();
      vMarkUsed(ctx, c->pMsaaSurface, c->pSingle);
      vSubmitIfWork(ctx);
    }
  }
  c->ulFlags &= ~MSAA_COMPANION_LOAD_PENDING;
  if (bMgpuCompanionBytesOn(device)) c->bLoadPendingGpus &= static_cast<BYTE>(~loaded);
}

// Brings the samples up to date before something is drawn into them. A deferred clear is run and
// ends the call; otherwise a pending load of target 0 is carried out. Outside multisampling
// neither happens, so a deferred clear waits until the companions are in the slots.
void vMsaaPrepareDraw(D3dContext* ctx) {
  if (!bMultisampling(ctx)) return;
  if (ctx->ulMsaaFlags & MSAA_FLAG_DEFERRED_CLEAR) {
    SurfRecord* target = ctx->apTarget[0];
    const RECTL r = target ? RectOf(target) : RECTL{0, 0, 0, 0};
    D3dMsaaState& m = ctx->Msaa;
    dClear(ctx, m.ulDeferredFlags, m.ulDeferredColour, m.fDeferredDepth, m.ulDeferredStencil, &r, 1);
    // The flag and the stored bits go together, so that the clear runs once and later deferrals
    // start from an empty set.
    ctx->ulMsaaFlags &= ~MSAA_FLAG_DEFERRED_CLEAR;
    m.ulDeferredFlags = 0;
    vSubmitIfWork(ctx);
    return;
  }
  // Target 0 holds the multisample surface, which points to its companion as the single one does.
  MsaaCompanion* c = pCompanionOf(ctx->apTarget[0]);
  if (c && bMgpuIsValid(pDev(ctx), c)) vMsaaCompanionLoad(c, ctx);
}

// ---- target application ----

namespace {
// A texture that is rendered into: its chain top is marked, and under alternate frames the GPUs that
// will need its content again are noted.
void vTargetTextureMark(DeviceRecord* device, SurfRecord* s) {
  if (!s || !(s->ulCaps & kCapsTexture)) return;
  // A surface without a chain top is its own top; the mark is kept there so that it is found from
  // any level.
  SurfRecord* top = s->pChainTop ? s->pChainTop : s;
  top->ulSurfFlags2 |= 0x1;
  bMgpuSwAfrSync(device, s, 0);
}

void vTargetDirty(D3dContext* ctx, ULONG bit) {
  ctx->ulDirtyA |= bit;
  if (pDev(ctx)->D3d.ulStateShadowing) ctx->ulDirtyB |= kDirtyBShadowedTarget;
}
}  // namespace

// Hands whatever the slot holds, which may be null, to the layer. Code that swaps surfaces in the
// slots has to call this afterwards, since the swap alone does not reach the layer. The state is
// marked dirty even when the layer fails, and the failure is returned.
HRESULT dCtxApplyColorTarget(D3dContext* ctx, ULONG index) {
  if (index >= D3D_COLOR_TARGETS) return E_INVALIDARG;
  SurfRecord* s = ctx->apTarget[index];
  vTargetTextureMark(pDev(ctx), s);
  // Every colour target decides the mark: one that does not render super-sampled clears it.
  vMgpuSuperAaTargetFlag(ctx, s);
  HRESULT hr = S_OK;
  if (auto set = reinterpret_cast<PFN_SET_TARGET>(pDev(ctx)->Hwl.pfnSetRenderTarget)) hr = set(ctx, index, s);
  vTargetDirty(ctx, kDirtyColorTarget);
  return hr;
}

HRESULT dCtxApplyDepthTarget(D3dContext* ctx) {
  vTargetTextureMark(pDev(ctx), ctx->pDepth);
  HRESULT hr = S_OK;
  if (auto set = reinterpret_cast<PFN_SET_DEPTH>(pDev(ctx)->Hwl.pfnSetDepthStencil)) hr = set(ctx);
  vTargetDirty(ctx, kDirtyDepthTarget);
  return hr;
}

// ---- switching between companions and single-sample surfaces ----

void vMsaaUpdateAdaptiveState(D3dContext* ctx) {
  D3dMsaaState& m = ctx->Msaa;
  if (!m.bAdaptive) return;
  // The lower bound of 1 guards the division and keeps at least one pass: 8 samples with divisor 4
  // give 2 passes, 2 samples with divisor 4 give 0 and are raised to 1, and a setting of 0 counts
  // as divisor 1.
  m.ulAdaptiveDivisor = std::max<ULONG>(ulD3dSetting(pDev(ctx), SET_ASD), 1);
  m.ulAdaptivePasses = std::max<ULONG>(ctx->ulSampleCount / m.ulAdaptiveDivisor, 1);
}

namespace {
// The surface a slot shows: the companion's multisample surface while multisampling, else the bound one.
SurfRecord* pSingleOf(SurfRecord* s) {
  // Works from the slot back to the application: a multisample surface is replaced by the
  // single-sample one its companion is bound to, and other surfaces and null come back unchanged.
  // A companion bound to nothing returns the multisample surface itself, which is why
  // bMsaaTargetsUpdate tests kDrvMsSurface before binding.
  if (s && (s->ulSurfFlags2 & kDrvMsSurface)) {
    if (MsaaCompanion* c = pCompanionOf(s)) return c->pSingle ? c->pSingle : s;
  }
  return s;
}
}  // namespace

// Starts from the single-sample surfaces, so a repeated call is harmless. The sample count comes
// from the colour target, or from depth when there is no colour target. A slot is swapped only if
// its surface carries SURF_FLAG_MSAA_COMPANION: several surfaces can share a companion, and
// vMsaaCompanionBind puts that flag on the one it currently serves, so binding has to come first.
void vMsaaTargetsUseCompanions(D3dContext* ctx) {
  SurfRecord* t = pSingleOf(ctx->apTarget[0]);
  SurfRecord* z = pSingleOf(ctx->pDepth);
  const ULONG samples = t ? t->ulSampleCount : z ? z->ulSampleCount : 0;
  if (!bMultisampling(ctx) || samples != ctx->ulSampleCount) {
    ctx->ulMsaaFlags |= MSAA_FLAG_ON;
    ctx->ulSampleCount = samples;
    ctx->ulDirtyA |= kDirtyTargets;
    vMsaaUpdateAdaptiveState(ctx);
  }
  if (t && (t->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && pCompanionOf(t) && pCompanionOf(t)->pMsaaSurface) {
    ctx->apTarget[0] = pCompanionOf(t)->pMsaaSurface;
  }
  if (z && (z->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && pCompanionOf(z) && pCompanionOf(z)->pMsaaSurface) {
    ctx->pDepth = pCompanionOf(z)->pMsaaSurface;
  }
}

// The reverse of vMsaaTargetsUseCompanions, harmless when the slots already hold single-sample
// surfaces. It does not resolve: the samples stay in the companion with their marks. Callers put
// the new surfaces before the layer with the dCtxApply functions.
void vMsaaTargetsUseSingles(D3dContext* ctx) {
  if (bMultisampling(ctx)) {
    ctx->ulMsaaFlags &= ~MSAA_FLAG_ON;
    ctx->ulSampleCount = 0;
    ctx->ulDirtyA |= kDirtyTargets;
    vMsaaUpdateAdaptiveState(ctx);
  }
  ctx->apTarget[0] = pSingleOf(ctx->apTarget[0]);
  ctx->pDepth = pSingleOf(ctx->pDepth);
}

// ---- companion life ----

void vMsaaPoolInit(D3dContext* ctx) {
  vPoolInit(FALSE, sizeof(MsaaCompanion), &ctx->CompanionPool, 0);
  ctx->pCompanionList = nullptr;
}

// Also cleans up after a creation that stopped halfway, so the memory is freed only if there is an
// allocation. The caller must have taken the surface out of the target slots. The companion record
// survives without samples; vMsaaSurfaceSetSamples releases such a companion when it meets one.
void vMsaaCompanionFreeSurface(D3dContext* ctx, MsaaCompanion* c) {
  SurfRecord* ms = c ? c->pMsaaSurface : nullptr;
  if (!ms) return;
  DeviceRecord* device = pDev(ctx);
  SurfRecord* top = ms->pChainTop ? ms->pChainTop : ms;
  // The GPU may still be using the surface, so its fence is waited for before anything is
  // destroyed.
  if ((top->ulSurfFlags & kSurfBusy) && top->ulFence) {
    ulFenceWait(top->ulFence, device, TRUE, 2);
    top->ulFence = 0;
  }
  if (auto destroy = reinterpret_cast<PFN_SURFACE>(device->Hwl.pfnSurfaceDestroy)) destroy(device, ms);
  if (auto freeMeta = reinterpret_cast<PFN_SURFACE>(device->Hwl.pfnSurfaceFreeMetadata)) freeMeta(device, ms);
  if (ms->Alloc.hKmm || ms->Alloc.pvDriver) bAllocFree(&ms->Alloc, device, nullptr);
  vSurfRecordFree(device, ms);
  c->pMsaaSurface = nullptr;
}

// Turns the companion over to another surface, or to none. If the handle or second key differs,
// the samples are first resolved into the surface being left, while pSingle still names it. If
// both are the same, the samples already belong to this surface and only the pointer and flags are
// refreshed.
void vMsaaCompanionBind(D3dContext* ctx, MsaaCompanion* c, SurfRecord* surface, ULONG handle, ULONG key2) {
  if (c->ulBoundHandle != handle || c->ulBoundKey2 != key2) {
    // The surface let go must hold the samples on every GPU, not only on those of this frame.
    DeviceRecord* device = pDev(ctx);
    ScopedGpuMask mask(device);
    if (bMgpuCompanionBytesOn(device) && c->pSingle && !(c->pSingle->ulCaps & kCapsFlip)) mask.PushKind(1);
    dMsaaResolve(ctx, c);
    mask.Pop();
    if (surface) {
      // Undefined content is not worth copying into the samples, so no load is requested; defined
      // content has to be loaded before the next draw.
      if (surface->ulSurfFlags & kSurfContentUndefined) {
        vMsaaClearLoadPending(device, c, 1);
      } else {
        vMgpuMarkValid(device, c, 1);
      }
      if (c->pMsaaSurface) c->pMsaaSurface->ulCaps = surface->ulCaps;
    }
    // The samples still show the previous surface's image. Marking them resolved keeps a resolve
    // from writing that image over the new surface, and it is also the condition under which
    // vMsaaCompanionLoad copies.
    vMgpuMarkResolved(pDev(ctx), c, 1);
  }
  // vMsaaTargetsUseCompanions goes by this flag, so it moves with the binding; left on the old
  // surface, it would lead that surface to samples that are no longer its own.
  if (c->pSingle && c->pSingle != surface) c->pSingle->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
  if (surface) surface->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  c->pSingle = surface;
  c->ulBoundHandle = handle;
  c->ulBoundKey2 = key2;
}

void vMsaaCompanionBindSurface(SurfRecord* surface, MsaaCompanion* c, D3dContext* ctx) {
  vMsaaCompanionBind(ctx, c, surface, surface ? surface->ulHandle : 0, 0);
}

// Takes one surface off the companion and frees the companion with its last reference. With
// `markResolved` the unresolved samples are given up, because the bind to nothing then finds no
// resolve due; without it that bind resolves them into `surface`. A surface without a companion is
// left alone.
void vMsaaCompanionRelease(SurfRecord* surface, D3dContext* ctx, BOOL markResolved) {
  MsaaCompanion* c = pCompanionOf(surface);
  if (!c) return;
  if (c->pSingle == surface) {
    if (markResolved) vMgpuMarkResolved(pDev(ctx), c, 1);
    vMsaaCompanionBind(ctx, c, nullptr, 0, 0);
  }
  surface->pMsaaCompanion = nullptr;
  if (c->ulRefCount) c->ulRefCount--;
  if (c->ulRefCount) return;
  // A slot may still hold the samples that are about to be freed. It is emptied and the layer told
  // before the free, and MSAA_FLAG_REBIND makes the next draw or clear bind the targets again from
  // their stored handles.
  if (c->pMsaaSurface && ctx->apTarget[0] == c->pMsaaSurface) {
    ctx->apTarget[0] = nullptr;
    if (ctx->ulColorTargets) ctx->ulColorTargets--;
    dCtxApplyColorTarget(ctx, 0);
    ctx->ulMsaaFlags |= MSAA_FLAG_REBIND;
  }
  if (c->pMsaaSurface && ctx->pDepth == c->pMsaaSurface) {
    ctx->pDepth = nullptr;
    ctx->ulMsaaFlags |= MSAA_FLAG_REBIND;
    dCtxApplyDepthTarget(ctx);
  }
  vMsaaCompanionFreeSurface(ctx, c);
  vPoolListUnlink(&ctx->CompanionPool, c);
  pPoolFree(&ctx->CompanionPool, c);
  if (ctx->CompanionPool.ulCount == 0) ctx->ulMsaaFlags &= ~MSAA_FLAG_OWNS_COMPANIONS;
}

BOOL bFormatSupportsSamples(DeviceRecord* device, ULONG formatCode, ULONG samples) {
  if (samples == 0 || samples > 16) return FALSE;
  const D3dCapsTail& t = device->D3d.CapsTail;
  const auto* base = static_cast<const BYTE*>(t.pFormatBase);
  // The entries are walked by the stride the layer reports. A stride smaller than the entry, zero
  // included, would make neighbouring entries overlap, so nothing is supported then.
  if (!base || t.ulFormatStride < sizeof(HwlD3dFormatEntry)) return FALSE;
  for (ULONG i = 0; i < t.ulFormatCount; ++i) {
    const auto* e = reinterpret_cast<const HwlD3dFormatEntry*>(base + i * t.ulFormatStride);
    // Bit n - 1 stands for n samples: 4 samples test 1 << 3 = 0x8. This is why counts of 0 and
    // above 16 are refused at the top. The first entry with the format decides.
    if (e->dwFormat == formatCode) return (e->dwMultisample & (1u << (samples - 1))) ? TRUE : FALSE;
  }
  return FALSE;
}

namespace {
// Each result is one bit of ulShareMask, and a set bit forbids sharing for that class. With a mask
// of 0x5, surfaces of classes 1 and 4 may not share, while a 64-bit one, class 2, still may.
ULONG ulShareClass(const SurfRecord* s) {
  if (s->ulBpp > 32) return 2;
  return s->ulCaps & (kCapsPrimary | kCapsFlip) ? 1 : 4;
}
}  // namespace

// Decides whether a surface may use samples made for another one. Size and sample count must be
// equal, and format codes 21 and 22 are taken as the same. Depth pairs only with depth, and only
// with bit 0x20000 of ulAaFlags. A companion whose samples were freed passes null here and does
// not match.
BOOL bMsaaCompanionCompatible(const SurfRecord* ms, const SurfRecord* s, const D3dContext* ctx) {
  if (!ms || !s) return FALSE;
  if (bDepth(ms) || bDepth(s)) {
    if (!bDepth(ms) || !bDepth(s) || !(ctx->Msaa.ulAaFlags & 0x20000)) return FALSE;
  }
  if (ms->ulSampleCount != s->ulSampleCount || ms->ulWidth != s->ulWidth || ms->ulHeight != s->ulHeight) return FALSE;
  const ULONG a = ms->ulFormatCode, b = s->ulFormatCode;
  const bool formats = a == b || (a == 21 && b == 22) || (a == 22 && b == 21);
  return formats && !(ctx->Msaa.ulShareMask & ulShareClass(s)) ? TRUE : FALSE;
}

namespace {
MsaaCompanion* pFirstCompanion(const D3dContext* ctx) { return pCompanion(ctx->CompanionPool.pHead); }
MsaaCompanion* pNextCompanion(const D3dContext* ctx, MsaaCompanion* c) {
  return pCompanion(pPoolTrailer(&ctx->CompanionPool, c)->pNext);
}
}  // namespace

// Only the first companion of the same kind, depth or colour, that has samples is compared; with
// none there the answer is FALSE. dMsaaCompanionGet treats TRUE as a refusal and gives up
// multisampling for the context, rather than adding a companion.
BOOL bMsaaNeedsOwnCompanion(const D3dContext* ctx, const SurfRecord* s) {
  if (ctx->ulAppId == 153) return FALSE;
  if ((s->ulCaps & kCapsPrimary) && !(s->ulCaps & kCapsFlip)) return TRUE;
  for (MsaaCompanion* c = pFirstCompanion(ctx); c; c = pNextCompanion(ctx, c)) {
    if (!c->pMsaaSurface || bDepth(c->pMsaaSurface) != bDepth(s)) continue;
    return bMsaaCompanionCompatible(c->pMsaaSurface, s, ctx) ? FALSE : TRUE;
  }
  return FALSE;
}

BOOL bMsaaTextureTargetAllowed(D3dContext* ctx, SurfRecord* s) {
  const ULONG rule = ctx->Msaa.ulAaRule;
  if (!rule && !(ctx->ulAppId == 114 && s->ulFormatCode == kFormatShared)) return FALSE;
  if (!bFormatSupportsSamples(pDev(ctx), s->ulFormatCode, s->ulSampleCount)) return FALSE;
  if (rule) return TRUE;
  for (MsaaCompanion* c = pFirstCompanion(ctx); c; c = pNextCompanion(ctx, c)) {
    SurfRecord* ms = c->pMsaaSurface;
    if (!ms || bDepth(ms) || ms->ulWidth != s->ulWidth || ms->ulHeight != s->ulHeight) continue;
    if (ms->ulFormatCode == s->ulFormatCode) continue;
    // Room is made by dropping the samples of one colour companion of the same size but another
    // format. The bind to nothing comes first, because it resolves the samples into their surface
    // before they are freed.
    vMsaaCompanionBind(ctx, c, nullptr, 0, 0);
    vMsaaCompanionFreeSurface(ctx, c);
    break;
  }
  return TRUE;
}

namespace {

// Neither multi-GPU state word (the mode and the alternate-frame word) is set.
bool bNoMgpuState(const DeviceRecord* device) { return device->ulMgpuMode == 0 && device->ulAfrMode == 0; }

void vCandidates(D3dContext* ctx, AllocRequest* r) {
  constexpr ULONG kMgpuModeNonLocalAllowed = 3;
  DeviceRecord* device = pDev(ctx);
  *r = {};
  if (ulD3dSetting(device, SET_FBINVEnable) & 1) r->aulKind[r->ulKindCount++] = kPlacementInvisible;
  r->aulKind[r->ulKindCount++] = kPlacementLocal;
  const ULONG nonLocal = ulD3dSetting(device, SET_NonLocalAASurfEnable);
  // "GemelNonLocalAA" speaks only for the command manager's placement.
  const bool mgpuAllows = bNoMgpuState(device) || device->ulMgpuMode == kMgpuModeNonLocalAllowed ||
                          (device->Ks.bKmmInUse && ulD3dSetting(device, SET_GemelNonLocalAA));
  // Non-local memory goes last in the list. A setting of 1 allows it outright, 2 only below 64 MB
  // of local memory: a 32 MB board gets it, one with exactly 64 MB does not.
  if (ulD3dSetting(device, SET_AGPEnable) == 1 && mgpuAllows &&
      (nonLocal == 1 || (nonLocal == 2 && device->ullLocalMemSize < (64ull << 20)))) {
    r->aulKind[r->ulKindCount++] = kPlacementNonLocal;
  }
}

}  // namespace

namespace {

// The links of a record: they belong to the record they were made for, never to a copy.
void vRecordLinksFrom(SurfRecord* to, const SurfRecord& from) {
  to->pMemOwner = from.pMemOwner;
  to->pLinkPrev = from.pLinkPrev;
  to->pLinkNext = from.pLinkNext;
  to->pChainNext = from.pChainNext;
  to->pLockShadow = from.pLockShadow;
  to->pChainTop = from.pChainTop;
  to->ppLevels = from.ppLevels;
  to->ulLevelCount = from.ulLevelCount;
  to->pHandleNode = from.pHandleNode;
  to->pTexRecord = from.pTexRecord;
  to->pAlias = from.pAlias;
  to->ulCountFlags = from.ulCountFlags;
  to->ulPrimaryRefs = from.ulPrimaryRefs;
  to->pMsaaCompanion = from.pMsaaCompanion;
}

// A copy of an application's record made into a record of its own: no links, no memory.
void vRecordAsNew(SurfRecord* s) {
  // A default record supplies null links. The allocation is emptied as well, otherwise freeing the
  // copy would release the memory of the surface it was copied from.
  vRecordLinksFrom(s, SurfRecord{});
  s->Alloc = {};
  s->hSurfKmm = nullptr;
  s->ullSurfGpuAddr = 0;
  s->ulKind = 0;
  s->ulSurfFlags &= kSurfKeepOnCopy;
}

// Moves a depth surface's memory to placement `kind`: a new record is created and allocated there,
// the content copied into it, the old memory let go, and the new record's memory taken over by the
// application's record, which keeps its own links and flags.
HRESULT dMoveDepthSurface(D3dContext* ctx, SurfRecord* surface, ULONG kind) {
  DeviceRecord* device = pDev(ctx);
  auto create = device->Hwl.pfnSurfaceCreate;
  if (!create) return E_NOTIMPL;
  SurfRecord* moved = pSurfRecordAlloc(TRUE, static_cast<ObjPool*>(device->pSurfPool), device);
  if (!moved) return E_OUTOFMEMORY;
  vSurfRecordCopy(moved, FALSE, device, surface);
  vRecordAsNew(moved);
  PlacementList list{};
  list.ulCount = 1;
  list.aulKind[0] = kind;
  SurfCreateRequest req{};
  req.ulFlags = SCR_INTERNAL;
  HRESULT hr = create(device, moved, &list, &req);
  const bool created = hr == S_OK;
  if (created) {
    moved->ulPitch = req.ulPitch;
    moved->ulPitchPixels = req.ulPitchPixels;
    moved->ulRows = req.ulRows;
    moved->ulSize = req.ulSize;
    AllocRequest request{};
    request.ulKindCount = 1;
    request.aulKind[0] = kind;
    request.ulAlignment = req.ulAlignment;
    request.ulSize = req.ulSize;
    request.ulFlags = 0x10;
    vAllocCreate(&moved->Alloc, device, &request);
    // vAllocCreate returns no status here, so an allocation with neither a driver pointer nor a
    // kernel handle is taken as the failure.
    if (!moved->Alloc.pvDriver && !moved->Alloc.hKmm) hr = kOutOfVideoMemory;
  }
  auto destroy = reinterpret_cast<PFN_SURFACE>(device->Hwl.pfnSurfaceDestroy);
  // Up to here the application's surface has not been touched, so a failure leaves it where it was
  // and callers may ignore the result. The layer's destroy runs only if its create had succeeded.
  if (hr != S_OK) {
    if (created && destroy) destroy(device, moved);
    vSurfRecordFree(device, moved);
    return hr;
  }
  moved->ullSurfGpuAddr = moved->Alloc.ullGpuAddr;
  moved->ulKind = moved->Alloc.ulPlacement;
  moved->ulSurfFlags |= SURF_FLAG_HAS_MEMORY;
  if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, moved, -1);
  const RECTL whole = RectOf(surface);
  DdRectRequest copy = CopyRequestOf(moved, whole, surface, whole);
  copy.ulRop = ROP_SRCCOPY;
  copy.ulFilter = 1;
  lBltRect(device, &copy);
  vCmdBufKick(device);
  // The copy reads the old memory: it is let go once the copy is done.
  ulSurfWaitIdle(surface, TRUE, device);
  if (destroy) destroy(device, surface);
  if (surface->Alloc.pvDriver || surface->Alloc.hKmm) bAllocFree(&surface->Alloc, device, nullptr);
  // The whole-record copy below overwrites links, flags, handle and owner, so the old values are
  // saved first and put back. Other records point at `surface` and not at `moved`, so its place in
  // their chains has to stay.
  const SurfRecord keep = *surface;
  vSurfRecordCopy(surface, TRUE, device, moved);
  vRecordLinksFrom(surface, keep);
  surface->ulSurfFlags = keep.ulSurfFlags | SURF_FLAG_HAS_MEMORY;
  surface->ulSurfFlags2 = keep.ulSurfFlags2;
  surface->ulSurfFlags3 = keep.ulSurfFlags3;
  surface->ulHandle = keep.ulHandle;
  surface->pOwnerContext = keep.pOwnerContext;
  // The record goes back to the pool: its memory and hardware part now belong to `surface`.
  moved->Alloc = {};
  vSurfRecordFree(device, moved);
  return S_OK;
}

// Depth surfaces move only where local video memory is scarce and the driver places memory itself.
bool bSmallBoardOwnPlacement(const DeviceRecord* device) {
  return device->ullLocalMemSize <= (128ull << 20) && !device->Ks.bKmmInUse;
}

}  // namespace

// Needs the size and the alignment word that dMsaaCompanionCreate stores from the layer's results.
// The candidates are copied, since the request is completed here. A failure leaves the cleanup to
// the caller.
HRESULT dMsaaCompanionPlace(D3dContext* ctx, SurfRecord* surface, MsaaCompanion* c, const AllocRequest* candidates) {
  DeviceRecord* device = pDev(ctx);
  SurfRecord* ms = c->pMsaaSurface;
  // Drawing goes to the companion: the application surface's own metadata may go.
  auto freeMeta = reinterpret_cast<PFN_SURFACE>(device->Hwl.pfnSurfaceFreeMetadata);
  if (ulD3dSetting(device, static_cast<SettingWord>(kSettingFreeAppMetadata)) && freeMeta) freeMeta(device, surface);
  // On a small board the depth surface leaves local video memory to its companion; where it cannot,
  // it stays and the companion is placed all the same.
  if (bDepth(surface) && bSmallBoardOwnPlacement(device) && bNoMgpuState(device) &&
      ulD3dSetting(device, SET_AGPEnable) == 1 && surface->ulKind != kPlacementNonLocal) {
    dMoveDepthSurface(ctx, surface, kPlacementNonLocal);
  }
  AllocRequest request = *candidates;
  request.ulAlignment = c->aulAux[0];
  request.ulSize = ms->ulSize;
  request.ulFlags = 5;
  vAllocCreate(&ms->Alloc, device, &request);
  if (!ms->Alloc.pvDriver && !ms->Alloc.hKmm) return kOutOfVideoMemory;
  ms->ullSurfGpuAddr = ms->Alloc.ullGpuAddr;
  ms->ulKind = ms->Alloc.ulPlacement;
  ms->ulSurfFlags |= 0x4;
  if (bDepth(surface)) surface->ulSurfFlags2 &= ~kDrvDepthMoved;
  auto meta = reinterpret_cast<PFN_SURFACE>(device->Hwl.pfnSurfaceAllocMetadata);
  // A layer without a metadata function makes the creation fail with kNoMetadataSlot. Unlike the
  // two out-of-memory codes, that one does not make dMsaaCompanionGet disable multisampling for
  // the whole context.
  return meta ? meta(device, ms) : kNoMetadataSlot;
}

HRESULT dMsaaCompanionCreate(D3dContext* ctx, SurfRecord* surface, MsaaCompanion* c) {
  DeviceRecord* device = pDev(ctx);
  auto create = reinterpret_cast<PFN_MSAA_CREATE>(device->Hwl.pfnMsaaSurfaceCreate);
  if (!create) return E_NOTIMPL;
  if (!surface) return S_OK;
  SurfRecord* ms = pSurfRecordAlloc(TRUE, static_cast<ObjPool*>(device->pSurfPool), device);
  if (!ms) return E_OUTOFMEMORY;
  // Stored at once so that vMsaaCompanionFreeSurface can undo the later steps; after a failure the
  // pointer is null again.
  c->pMsaaSurface = ms;
  AllocRequest candidates;
  vCandidates(ctx, &candidates);
  vSurfRecordCopy(ms, FALSE, device, surface);
  vRecordAsNew(ms);
  ms->ulSurfFlags2 = kDrvMsSurface;
  ms->pOwnerContext = ctx;
  ms->ulSampleCount = surface->ulSampleCount;
  // An alternate-height surface's companion is made at that height and keeps the flag with it, but
  // its height field stays the application's.
  const SurfSideRecord* side = pSurfSide(surface, FALSE);
  const bool altHeight = side && side->bAltHeight;
  if (altHeight) {
    SurfSideRecord* own = pSurfSide(ms, TRUE);
    if (!own) {
      vMsaaCompanionFreeSurface(ctx, c);
      return E_OUTOFMEMORY;
    }
    own->bAltHeight = 1, own->ulAltHeight = side->ulAltHeight;
    ms->ulHeight = side->ulAltHeight;
  }
  ULONG result[kResultWords] = {};
  HRESULT hr = create(ctx, surface, ms, &candidates, result);
  if (hr == S_OK) {
    ms->ulWidth = result[0];
    ms->ulHeight = altHeight ? surface->ulHeight : result[1];
    ms->ulTileParams = result[2];
    ms->ulTileWord = result[3];
    ms->ulPitch = result[4];
    ms->ulSize = result[5];
    // Words 6 and up of the result go into aulAux. The first of them is the alignment that
    // dMsaaCompanionPlace asks for.
    std::memcpy(c->aulAux, result + 6, sizeof(c->aulAux));
    // The new samples hold no image yet, so the single-sample surface counts as the current one
    // and nothing is resolved over it.
    vMgpuMarkResolved(device, c, 1);
    hr = dMsaaCompanionPlace(ctx, surface, c, &candidates);
  }
  if (hr != S_OK) {
    vMsaaCompanionFreeSurface(ctx, c);
    return hr;
  }
  // The links are made only after the last step that can fail, because dMsaaCompanionGet returns a
  // failed companion to the pool and a link to it would dangle.
  surface->pMsaaCompanion = c;
  ms->pMsaaCompanion = c;
  ms->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  return S_OK;
}

// Puts the new samples into slot 0 without depth just for the clear, then restores the slots and
// the multisampling flag. The layer's set-target function is not called, so the real targets need
// not be applied again. dMsaaCompanionGet uses it for colour companions only.
void vMsaaCompanionInitialClear(D3dContext* ctx, SurfRecord* ms) {
  // Every GPU starts from the same cleared samples.
  DeviceRecord* device = pDev(ctx);
  const bool afr = device->ulAfrMode == 1;
  if (afr) vMgpuPushMask(device, ulMgpuMask(device, 1));
  SurfRecord* savedTarget = ctx->apTarget[0];
  SurfRecord* savedDepth = ctx->pDepth;
  const bool was = bMultisampling(ctx);
  ctx->apTarget[0] = ms;
  ctx->pDepth = nullptr;
  if (!was) ctx->ulMsaaFlags |= MSAA_FLAG_ON;
  const RECTL r = RectOf(ms);
  dClear(ctx, kClearColor, 0, 0.0f, 0, &r, 1);
  ctx->apTarget[0] = savedTarget;
  ctx->pDepth = savedDepth;
  if (!was) ctx->ulMsaaFlags &= ~MSAA_FLAG_ON;
  if (afr) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  vSubmitIfWork(ctx);
}

// Finds a companion to share or makes one. Sharing only adds a reference; binding is left to
// bMsaaTargetsUpdate. Running out of memory, or a refusal reported with the same code, ends
// multisampling for the whole context through vMsaaDisable, and hrLastCreate keeps the reason.
HRESULT dMsaaCompanionGet(D3dContext* ctx, SurfRecord* surface) {
  surface->pOwnerContext = ctx;
  const bool forced = ctx->Settings.ulAntiAlias == 2;
  HRESULT hr = S_OK;
  if ((ctx->ulMsaaFlags & MSAA_FLAG_REFUSED) || ((surface->ulCaps & kCapsTexture) && !bMsaaTextureTargetAllowed(ctx, surface)) ||
      (forced && !ctx->Msaa.ulAaRule && bMsaaNeedsOwnCompanion(ctx, surface))) {
    hr = E_OUTOFMEMORY;
  } else {
    const ULONGLONG total = ULONGLONG{surface->ulSampleCount} * surface->ulWidth * surface->ulHeight;
    const ULONGLONG memory = pDev(ctx)->ullLocalMemSize;
    // Such a surface gets samples of its own if the board can afford them. 4 x 1920 x 1200 is
    // 9,216,000 samples, under 0xEA6000 (15,360,000), so more than 256 MB is enough; 8 x 1920 x
    // 1200 is 18,432,000, which only the limit 0x1800000 (25,165,824) admits, and that needs more
    // than 512 MB. The product is taken in 64 bits to avoid overflow.
    const bool dedicated = forced && ctx->Msaa.ulAaRule && surface->ulFormatCode == kFormatShared &&
                           (ctx->Msaa.ulAaFlags & 0x10000) &&
                           ((memory > (512ull << 20) && total <= 0x1800000) || (memory > (256ull << 20) && total <= 0xEA6000));
    if (!dedicated) {
      for (MsaaCompanion* c = pFirstCompanion(ctx); c; c = pNextCompanion(ctx, c)) {
        if (!bMsaaCompanionCompatible(c->pMsaaSurface, surface, ctx)) continue;
        c->ulRefCount++;
        surface->pMsaaCompanion = c;
        return S_OK;
      }
    }
    auto* c = static_cast<MsaaCompanion*>(pPoolAlloc(&ctx->CompanionPool));
    if (!c) {
      hr = E_OUTOFMEMORY;
    } else if ((hr = dMsaaCompanionCreate(ctx, surface, c)) != S_OK) {
      // The companion joins the list only after success, so this one needs no unlink and searches
      // do not meet half-built companions.
      pPoolFree(&ctx->CompanionPool, c);
    } else {
      c->ulRefCount = 1;
      vPoolListInsert(&ctx->CompanionPool, nullptr, c);
      ctx->ulMsaaFlags |= MSAA_FLAG_OWNS_COMPANIONS;
      if (!bDepth(surface)) vMsaaCompanionInitialClear(ctx, c->pMsaaSurface);
    }
  }
  if (hr == E_OUTOFMEMORY || hr == kOutOfVideoMemory) {
    vMsaaDisable(ctx);
    ctx->Msaa.hrLastCreate = hr;
  }
  return hr;
}

// ---- sample counts and the targets update ----

namespace {
// The screen's size is the current primary's.
bool bScreenWidth(const SurfRecord* s, const DeviceRecord* device) {
  const SurfRecord* p = device->pSurfCurrentPrimary;
  return p && s->ulWidth == p->ulWidth;
}
bool bScreenSized(const SurfRecord* s, const DeviceRecord* device) {
  const SurfRecord* p = device->pSurfCurrentPrimary;
  return p && s->ulWidth == p->ulWidth && s->ulHeight == p->ulHeight;
}
}  // namespace

BOOL bMsaaProfileRuleQualifies(const SurfRecord* s, const D3dContext* ctx) {
  constexpr ULONG kRuleKind = 0x10000001;
  const DeviceRecord* device = ctx->pDevice;
  const SurfRecord* primary = device->pSurfCurrentPrimary;
  const SurfProfileDesc desc{s->ulCaps, s->ulCaps2, s->ulFormatCode, s->ulWidth, s->ulHeight, s->ulSampleCount};
  // Without a primary there is no screen size, and the marker takes the place of both values.
  const ULONG screen[3] = {primary ? primary->ulWidth : SURF_PROFILE_NO_REFERENCE,
                           primary ? primary->ulHeight : SURF_PROFILE_NO_REFERENCE, SURF_PROFILE_NO_REFERENCE};
  if (bAppSurfProfileMatch(static_cast<const AppProfile*>(ctx->pAppProfile), &desc, kRuleKind, screen, nullptr)) {
    return TRUE;
  }
  // Without a matching profile rule, the built-in one for application 286.
  return ctx->ulAppId == 286 && (s->ulFormatCode == 21 || s->ulFormatCode == kFormatShared) &&
                 bScreenWidth(s, device)
             ? TRUE
             : FALSE;
}

// Reads ulAaFlags as bits that admit kinds of surface, mostly one bit for screen-sized surfaces
// and another for the rest. With only 0x02 set, a 32-bit RGB surface of screen size qualifies and
// one of 512 x 512 does not; 0x04 is the other way round. Depth qualifies whatever the bits say,
// and a format that no test names is let through.
BOOL bMsaaForcedQualifies(const SurfRecord* s, const D3dContext* ctx) {
  const ULONG f = ctx->Msaa.ulAaFlags, b = f & 0xFF, c = (f >> 8) & 0xFF;
  const DeviceRecord* device = ctx->pDevice;
  const bool screen = bScreenSized(s, device);
  if (f == 2047 || bDepth(s)) return TRUE;
  // With this bit the application profile decides alone and the format bits below are not read.
  if (f & 0x40000) return bMsaaProfileRuleQualifies(s, ctx);
  if ((s->ulCaps & (kCapsPrimary | kCapsFlip)) && !(b & 0x01)) return FALSE;
  const ULONG code = s->ulFormatCode;
  if (code == kFormatShared && (!(b & 0x10) || screen) && (!(b & 0x08) || !screen)) return FALSE;
  const bool rgb = (s->PixelFormat.dwFlags & 0x40) != 0;
  if (rgb && s->ulBpp == 32 && (!(b & 0x04) || screen) && (!(b & 0x02) || !screen)) return FALSE;
  if (rgb && s->ulBpp == 16 && (!(b & 0x40) || screen) && (!(b & 0x20) || !screen)) return FALSE;
  if (code == 31 || code == 35) return ((c & 4) && !screen) || ((c & 2) && screen) ? TRUE : FALSE;
  if (code == 114) return ((c & 1) && !screen) || ((b & 0x80) && screen) ? TRUE : FALSE;
  return TRUE;
}

void vMsaaSurfaceSetSamples(SurfRecord* s, D3dContext* ctx) {
  if (!s) return;
  MsaaCompanion* c = pCompanionOf(s);
  // This companion lost its samples, for example in bMsaaTextureTargetAllowed. Dropping the link
  // lets a new one be found or made below.
  if (c && !c->pMsaaSurface) vMsaaCompanionRelease(s, ctx, FALSE);
  if (ctx->Settings.ulAntiAlias == 2) {
    if (!(s->ulSurfFlags2 & kDrvForcedSamples)) s->ulSampleCount = 0;
    const ULONG samples = ulD3dSetting(pDev(ctx), SET_AntiAliasSamples);
    if (ctx->Msaa.ulAaRule) {
      if (!(s->ulSurfFlags2 & (kDrvForcedSamples | 0x40)) && bMsaaForcedQualifies(s, ctx)) s->ulSampleCount = samples;
    } else if (bDepth(s) || ((s->ulCaps & kCapsTarget) && !(s->ulCaps & kCapsTexture)) ||
               ((s->ulCaps & kCapsTarget) && !(s->ulCaps & kCapsMipmap))) {
      s->ulSampleCount = samples;
    }
  }
  // While MSAA_FLAG_AT_NEXT_DRAW is set, the surface keeps its sample count but gets no companion.
  // The draw step notices that pair and calls dMsaaRevalidate, which clears the flag and comes
  // back here.
  if (s->ulSampleCount > 1 && !pCompanionOf(s) && !(ctx->ulMsaaFlags & MSAA_FLAG_AT_NEXT_DRAW)) {
    s->ulSurfFlags2 |= kDrvForcedSamples;
    // The count goes to 0 on failure so that the surface is drawn single-sampled and the draw step
    // does not take its companion for missing at every draw.
    if (dMsaaCompanionGet(ctx, s) != S_OK) s->ulSampleCount = 0;
  }
}

// Decides, after a slot changed, whether the context multisamples, and leaves the matching
// surfaces in the slots. The result tells whether the sample count changed; the caller must then
// apply the other slots too, because their surfaces may have been swapped.
BOOL bMsaaTargetsUpdate(D3dContext* ctx) {
  const ULONG before = ctx->ulSampleCount;
  SurfRecord* t = pSingleOf(ctx->apTarget[0]);
  SurfRecord* z = pSingleOf(ctx->pDepth);
  if (ctx->ulMsaaFlags & MSAA_FLAG_REFUSED) {
    for (SurfRecord* s : {t, z}) {
      if (!s) continue;
      vMsaaCompanionRelease(s, ctx, TRUE);
      s->ulSampleCount = 0;
    }
  }
  if (ctx->ulColorTargets == 1) {
    vMsaaSurfaceSetSamples(t, ctx);
    if (t && t->ulSampleCount > 1) vMsaaSurfaceSetSamples(z, ctx);
  }
  MsaaCompanion* tc = pCompanionOf(t);
  MsaaCompanion* zc = pCompanionOf(z);
  // Colour and depth have to agree: a colour companion with 4 samples and a depth companion with
  // 2, or a depth surface without a companion, send both slots back to single-sample surfaces. No
  // depth surface at all is fine.
  const bool depthFits = !z || (zc && zc->pMsaaSurface && tc && tc->pMsaaSurface &&
                                zc->pMsaaSurface->ulSampleCount == tc->pMsaaSurface->ulSampleCount);
  if (ctx->ulColorTargets == 1 && tc && tc->pMsaaSurface && depthFits && !(ctx->ulMsaaFlags & MSAA_FLAG_REFUSED)) {
    if (!(t->ulSurfFlags2 & kDrvMsSurface)) vMsaaCompanionBindSurface(t, tc, ctx);
    if (z && zc && !(z->ulSurfFlags2 & kDrvMsSurface)) vMsaaCompanionBindSurface(z, zc, ctx);
    vMsaaTargetsUseCompanions(ctx);
  } else {
    vMsaaTargetsUseSingles(ctx);
    // Several colour targets are drawn without companions. Binding to nothing resolves the samples
    // first, so the surface has its image when drawing goes on directly.
    if (ctx->ulColorTargets > 1 && tc && tc->pSingle == t) vMsaaCompanionBind(ctx, tc, nullptr, 0, 0);
    for (SurfRecord* s : {t, z}) {
      if (s && pCompanionOf(s) && pCompanionOf(s)->pSingle == s) s->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
    }
  }
  return ctx->ulSampleCount != before ? TRUE : FALSE;
}

namespace {
// Every surface of the context's handle table (texture levels too) that still links to the companion
// drops the link, so that none keeps a pointer into the pool after the companion goes.
void vForgetLink(SurfRecord* s, const MsaaCompanion* c) {
  if (s && s->pMsaaCompanion == c) {
    s->pMsaaCompanion = nullptr;
    s->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
  }
}
void vForgetCompanion(D3dContext* ctx, const MsaaCompanion* c) {
  vForgetLink(c->pSingle, c);
  const auto* node = static_cast<const SurfHandleNode*>(ctx->pSurfNode);
  if (!node || !node->Table.pData || !node->Kinds.pData) return;
  // Both tables are read with the same handle, so the smaller capacity sets the limit. Handle 0
  // names no surface and is skipped.
  const ULONG n = std::min(node->Table.ulCapacity, node->Kinds.ulCapacity);
  for (ULONG h = 1; h < n; ++h) {
    const BYTE kind = static_cast<const BYTE*>(node->Kinds.pData)[h];
    if (kind != SURF_KIND_SURFACE && kind != SURF_KIND_TEXTURE) continue;
    auto* s = static_cast<SurfRecord*>(static_cast<PVOID*>(node->Table.pData)[h]);
    vForgetLink(s, c);
    const auto* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
    if (kind != SURF_KIND_TEXTURE || !t) continue;
    for (SurfRecord* level : t->apLevel) vForgetLink(level, c);
  }
}
}  // namespace

void vMsaaReleaseAll(D3dContext* ctx) {
  // The slots must let go of the multisample surfaces before these are freed. Nothing is resolved
  // for the bound targets, since their release marks the samples as resolved; a caller that wants
  // the image has to resolve first, as vMsaaDisable does.
  vMsaaTargetsUseSingles(ctx);
  for (SurfRecord* s : {ctx->apTarget[0], ctx->pDepth}) {
    if (s) vMsaaCompanionRelease(s, ctx, TRUE);
  }
  // Companions of surfaces bound elsewhere (other slots, textures) go too: nothing else frees them.
  while (MsaaCompanion* c = pFirstCompanion(ctx)) {
    if (c->pSingle) c->pSingle->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
    vForgetCompanion(ctx, c);
    vMsaaCompanionFreeSurface(ctx, c);
    vPoolListUnlink(&ctx->CompanionPool, c);
    pPoolFree(&ctx->CompanionPool, c);
  }
  // From here dMsaaCompanionGet refuses new companions and bMsaaTargetsUpdate keeps to
  // single-sample surfaces for as long as the flag is set.
  ctx->ulMsaaFlags = (ctx->ulMsaaFlags & ~MSAA_FLAG_OWNS_COMPANIONS) | MSAA_FLAG_REFUSED;
}

// Ends multisampling but keeps the image: bound targets are resolved before vMsaaReleaseAll gives
// up their samples. Afterwards the application's depth surface is drawn to directly again, so what
// dMsaaCompanionPlace took from it, local memory and metadata, is given back where possible.
void vMsaaDisable(D3dContext* ctx) {
  for (SurfRecord* s : {pSingleOf(ctx->apTarget[0]), pSingleOf(ctx->pDepth)}) {
    if (MsaaCompanion* c = pCompanionOf(s)) dMsaaResolve(ctx, c);
  }
  vMsaaReleaseAll(ctx);
  if (SurfRecord* z = ctx->pDepth) {
    if (bSmallBoardOwnPlacement(pDev(ctx)) && z->ulKind != kPlacementLocal) dMoveDepthSurface(ctx, z, kPlacementLocal);
    auto meta = reinterpret_cast<PFN_SURFACE>(pDev(ctx)->Hwl.pfnSurfaceAllocMetadata);
    if (!(z->ulSurfFlags & 0x200000) && meta) meta(pDev(ctx), z);
  }
  if (ctx->apTarget[0]) dCtxApplyColorTarget(ctx, 0);
  dCtxApplyDepthTarget(ctx);
  ctx->ulDirtyA |= kDirtyTargets;
  // Super-sampling across GPUs renders through the companions: without them it stops.
  constexpr ULONG kMgpuSuperSampling = 4;
  if (pDev(ctx)->ulMgpuMode == kMgpuSuperSampling) vMgpuReset(pDev(ctx));
}

// ---- target binding ----

namespace {
// A target by handle and level in the local's table, or a surface the context already has bound.
SurfRecord* pTargetFromHandle(D3dContext* ctx, ULONG handle, ULONG level) {
  if (handle == 0) return nullptr;
  if (auto* s = pHandleToTextureLevel(handle, static_cast<SurfHandleNode*>(ctx->pSurfNode), level)) return s;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    // Compared through pSingleOf so that the application's surface is returned: the multisample
    // record was copied from such a surface and may carry the same handle.
    SurfRecord* t = pSingleOf(ctx->apTarget[i]);
    if (t && t->ulHandle == handle) return t;
  }
  SurfRecord* z = pSingleOf(ctx->pDepth);
  return z && z->ulHandle == handle ? z : nullptr;
}

ULONG ulMaxTargets(const D3dContext* ctx) {
  // Caps that name no count leave the context's four slots.
  const ULONG caps = ctx->pDevice->D3d.Caps.NumSimultaneousRTs;
  return caps ? std::min<ULONG>(caps, D3D_COLOR_TARGETS) : D3D_COLOR_TARGETS;
}

// Counts up to the highest bound slot, gaps included: slots 0 and 2 give 3. A count of 1, which
// multisampling requires, therefore means that slot 0 alone is bound.
void vCountTargets(D3dContext* ctx) {
  ULONG n = 0;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    if (ctx->apTarget[i]) n = i + 1;
  }
  ctx->ulColorTargets = n;
}
}  // namespace

namespace {
// Under alternate frames a new target 0 starts the GPU masks afresh: every GPU renders a one-GPU
// surface, the frame's GPUs any other, unless the application's rule names the mask.
void vAfrTargetMasks(DeviceRecord* device, SurfRecord* surface) {
  constexpr ULONG kAfrActive = 1, kAppSurfRules = 0x4;
  if (device->ulAfrMode != kAfrActive) return;
  ULONG kind = (surface->ulMgpuFlags & MGPU_SURF_ONE_GPU) ? 1 : 2;
  if (device->Mgpu.ulMgpuAppFlags & kAppSurfRules) {
    if (const LONG rule = lMgpuAppSurfRule(device, surface)) kind = static_cast<ULONG>(rule);
  }
  vMgpuStackReset(device, ulMgpuMask(device, kind));
}
}  // namespace

// Null unbinds any slot but 0, which must keep a target. The order matters: the slot is filled and
// counted first, bMsaaTargetsUpdate then picks single-sample or multisample surfaces, and only the
// outcome is applied to the layer.
HRESULT dCtxSetColorTarget(SurfRecord* surface, D3dContext* ctx, ULONG index) {
  if (index >= ulMaxTargets(ctx) || (!surface && index == 0)) return E_INVALIDARG;
  if (surface && (surface->ulCaps & kCapsSystemMemory)) return E_INVALIDARG;
  vMgpuPrimaryTransfer(pDev(ctx));
  if (index == 0) vAfrTargetMasks(pDev(ctx), surface);
  if (surface && pSingleOf(ctx->apTarget[index]) != surface) {
    surface->pOwnerContext = ctx;
    pSurfMarkDirty(surface);
    SurfRecord* top = surface->pChainTop ? surface->pChainTop : surface;
    top->ulSurfFlags2 &= ~0x20000000u;
  }
  // The slot shows the single-sample surface until the update decides on companions.
  if (index == 0) vMsaaTargetsUseSingles(ctx);
  ctx->apTarget[index] = surface;
  vCountTargets(ctx);
  const BOOL changed = bMsaaTargetsUpdate(ctx);
  HRESULT hr = dCtxApplyColorTarget(ctx, index);
  // Binding slot 1 beside a multisampled slot 0 raises the count to 2 and puts single-sample
  // surfaces back, so target 0 and depth have to be applied again although the caller named
  // neither. The returned status remains that of the requested slot.
  if (changed) {
    if (index != 0) dCtxApplyColorTarget(ctx, 0);
    if (ctx->ulInterfaceVersion > 4) dCtxApplyDepthTarget(ctx);
  }
  return hr;
}

HRESULT dCtxSetRenderTargetHandle(D3dContext* ctx, ULONG index, ULONG handle, ULONG level) {
  if (index >= ulMaxTargets(ctx)) return E_INVALIDARG;
  SurfRecord* surface = pTargetFromHandle(ctx, handle, level);
  if (!surface && (handle != 0 || index == 0)) return E_INVALIDARG;
  // The device's primary record stands for whichever handle names it now: later lookups by handle
  // must find it under this one.
  if (surface && (surface->ulSurfFlags & kSurfDevicePrimary)) surface->ulHandle = handle;
  if (dCtxSetColorTarget(surface, ctx, index) != S_OK) return E_INVALIDARG;
  // Handle and level are kept after a successful bind because the rebind paths repeat it from them
  // once surfaces have been swapped or freed.
  ctx->aulTargetHandle[index] = handle;
  ctx->aulTargetLevel[index] = level;
  return S_OK;
}

// Handle 0 unbinds depth, and a handle that finds nothing is refused before any state changes.
// Colour target 0 is applied again only if the new depth surface changed the sample count, for
// example because its companion no longer fits.
HRESULT dCtxSetDepthHandle(D3dContext* ctx, ULONG handle) {
  SurfRecord* surface = pTargetFromHandle(ctx, handle, 0);
  if (surface && surface->pAlias) surface = surface->pAlias;
  if ((!surface && handle != 0) || (surface && (surface->ulCaps & kCapsSystemMemory))) return E_INVALIDARG;
  if (surface) surface->pOwnerContext = ctx;
  vMsaaTargetsUseSingles(ctx);
  ctx->ulDepthHandle = handle;
  ctx->pDepth = surface;
  const BOOL changed = bMsaaTargetsUpdate(ctx);
  dCtxApplyDepthTarget(ctx);
  if (changed) dCtxApplyColorTarget(ctx, 0);
  return S_OK;
}

// Swaps the record behind a handle wherever it is bound; a null record means that the surface is
// gone. The colour loop runs to the end, since one handle may sit in several slots, and depth is
// looked at only if no colour slot matched. A record that can be neither a colour nor a depth
// target is ignored.
void vCtxTargetReplaced(D3dContext* ctx, ULONG handle, SurfRecord* record) {
  if (handle == 0 || (record && !(record->ulCaps & (kCapsTarget | kCapsDepth)))) return;
  // The plain record is put into the slot here; the next draw or clear binds it again and so gives
  // it a companion.
  if (record && record->ulSampleCount > 1) ctx->ulMsaaFlags |= MSAA_FLAG_REBIND;
  bool applied = false, colour = false;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    if (ctx->aulTargetHandle[i] != handle || !ctx->apTarget[i]) continue;
    if (i == 0) vMsaaTargetsUseSingles(ctx);
    ctx->apTarget[i] = record;
    vCountTargets(ctx);
    dCtxApplyColorTarget(ctx, i);
    applied = colour = true;
  }
  if (!applied && ctx->ulDepthHandle == handle && (ctx->pDepth || record)) {
    vMsaaTargetsUseSingles(ctx);
    ctx->pDepth = record;
    dCtxApplyDepthTarget(ctx);
    applied = true;
  }
  if (!applied) return;
  DeviceRecord* device = pDev(ctx);
  // A freed colour target makes the next stream set its context up again; a freed depth target
  // only does so for another context.
  if (device->D3d.pCurrentContext != ctx || (!record && colour)) device->D3d.pCurrentContext = nullptr;
}

// Bounded through the fence wait: a target whose flip never retires must not hang the draw.
void vCtxWaitTargetIdle(D3dContext* ctx) {
  SurfRecord* t = pSingleOf(ctx->apTarget[0]);
  if (!t) return;
  DeviceRecord* device = pDev(ctx);
  for (ULONG i = 0; i < kTargetIdleTries && ulSurfBusy(device, t) != 0; ++i) {
    // Without an issued fence there is nothing to wait for, and the loop only polls the surface
    // again.
    if (device->ulFenceCounter) ulFenceWait(device->ulFenceCounter, device, TRUE, 2);
  }
}

// Both flags are cleared first, since vMsaaSurfaceSetSamples makes no companion while
// MSAA_FLAG_AT_NEXT_DRAW is set. The stored handles are then bound again, which creates what is
// missing.
HRESULT dMsaaRevalidate(D3dContext* ctx) {
  ctx->ulMsaaFlags &= ~(MSAA_FLAG_REBIND | MSAA_FLAG_AT_NEXT_DRAW);
  HRESULT hr = dCtxSetRenderTargetHandle(ctx, 0, ctx->aulTargetHandle[0], ctx->aulTargetLevel[0]);
  if (hr == S_OK && ctx->ulDepthHandle) hr = dCtxSetDepthHandle(ctx, ctx->ulDepthHandle);
  if (MsaaCompanion* c = pCompanionOf(pSingleOf(ctx->apTarget[0]))) {
    // What was drawn so far is in the single-sample surface. The resolved mark has to come before
    // the load, which copies only when no resolve is due.
    vMgpuMarkResolved(pDev(ctx), c, 1);
    vMsaaCompanionLoad(c, ctx);
  }
  return hr;
}

namespace {
// A depth surface whose whole content a clear of its companion stood for is cleared for real before
// it is drawn with directly.
void vRunKnownDepthClear(D3dContext* ctx) {
  constexpr ULONG kRsZEnable = 7, kRsStencilEnable = 52;
  constexpr ULONG kKnownClear = 0x20;
  SurfRecord* z = ctx->pDepth;
  if (!z || !(z->ulSurfFlags2 & kKnownClear)) return;
  // With both depth and stencil off the draw does not use the surface, so the clear stays owed to
  // a later draw.
  if (!ulGetRenderState(ctx, kRsZEnable) && !ulGetRenderState(ctx, kRsStencilEnable)) return;
  FLOAT depth = 0.0f;
  ULONG stencil = 0;
  if (bSurfKnownClear(z, &depth, &stencil)) {
    const RECTL r = RectOf(z);
    dClear(ctx, bSurfHasStencil(z) ? kClearDepth | kClearStencil : kClearDepth, 0, depth, stencil, &r, 1);
  }
  z->ulSurfFlags2 &= ~kKnownClear;
}
}  // namespace

// Before a draw, while the context has or is about to make companions: missing companions are made
// or the targets re-bound, a deferred clear or pending load runs, several colour targets leave
// multisampling, and the companions the draw writes stop counting as resolved, so that the next
// resolve copies what the draw put there.
void vMsaaDrawCompanionStep(D3dContext* ctx) {
  constexpr ULONG kCompanionStepAbove = 63;
  constexpr ULONG kRsColorWriteEnable = 168;
  constexpr ULONG kMgpuSuperSampling = 4;
  // The comparison works as a bit test: a value above 63 has some bit from bit 6 upward set.
  // Contexts with only lower bits leave at once.
  if (ctx->ulMsaaFlags <= kCompanionStepAbove) return;
  DeviceRecord* device = pDev(ctx);
  bool missing = false;
  if (!(ctx->ulMsaaFlags & MSAA_FLAG_REFUSED) && ctx->ulColorTargets == 1) {
    for (SurfRecord* s : {pSingleOf(ctx->apTarget[0]), pSingleOf(ctx->pDepth)}) {
      missing |= s && s->ulSampleCount > 1 && !pCompanionOf(s);
    }
  }
  // Missing companions come first because dMsaaRevalidate repeats the whole binding and clears
  // MSAA_FLAG_REBIND itself, so one draw does not bind twice.
  if (missing) {
    dMsaaRevalidate(ctx);
  } else if (ctx->ulMsaaFlags & MSAA_FLAG_REBIND) {
    // Cleared before the binding, not after it: releasing a companion on the way can set the flag
    // again, and that request must last until the next draw.
    ctx->ulMsaaFlags &= ~MSAA_FLAG_REBIND;
    dCtxSetRenderTargetHandle(ctx, 0, ctx->aulTargetHandle[0], ctx->aulTargetLevel[0]);
    if (ctx->ulDepthHandle) dCtxSetDepthHandle(ctx, ctx->ulDepthHandle);
  }
  if (bMultisampling(ctx)) {
    vMsaaPrepareDraw(ctx);
  } else {
    vRunKnownDepthClear(ctx);
  }
  if (ctx->Settings.ulAntiAlias == 2 && ctx->ulColorTargets > 1 && bMultisampling(ctx)) {
    // With ulCfaaOn the companions are resolved and kept for later use, and only the slots go back
    // to single-sample surfaces. Otherwise multisampling ends for the context.
    if (ctx->Settings.ulCfaaOn) {
      for (SurfRecord* s : {pSingleOf(ctx->apTarget[0]), pSingleOf(ctx->pDepth)}) {
        if (MsaaCompanion* c = pCompanionOf(s)) dMsaaResolve(ctx, c);
      }
      vMsaaTargetsUseSingles(ctx);
      if (device->ulMgpuMode == kMgpuSuperSampling) vMgpuReset(device);
    } else {
      vMsaaDisable(ctx);
    }
  }
  MsaaCompanion* c = bMultisampling(ctx) ? pCompanionOf(pSingleOf(ctx->apTarget[0])) : nullptr;
  if (c) {
    if (ulGetRenderState(ctx, kRsColorWriteEnable) && c->pSingle) c->pSingle->ulSurfFlags &= ~kSurfContentUndefined;
    // The load has to precede the two calls that follow: once the companion no longer counts as
    // resolved, vMsaaCompanionLoad skips its copy and the earlier image would be missing from the
    // samples.
    if (bMgpuIsValid(device, c)) vMsaaCompanionLoad(c, ctx);
    vMgpuClearValid(device, c, 0);
    if (MsaaCompanion* z = pCompanionOf(pSingleOf(ctx->pDepth))) vMgpuClearValid(device, z, 0);
  }
  vDrawAdaptiveAaPasses(ctx);
}

// ---- the clear step ----

HRESULT dMsaaClearPrepare(D3dContext* ctx, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil, const RECTL* rects,
                          ULONG count) {
  if (ctx->ulMsaaFlags & MSAA_FLAG_REBIND) {
    ctx->ulMsaaFlags &= ~MSAA_FLAG_REBIND;
    dCtxSetRenderTargetHandle(ctx, 0, ctx->aulTargetHandle[0], ctx->aulTargetLevel[0]);
    if (ctx->ulDepthHandle) dCtxSetDepthHandle(ctx, ctx->ulDepthHandle);
  }
  SurfRecord* z = pSingleOf(ctx->pDepth);
  SurfRecord* t = pSingleOf(ctx->apTarget[0]);
  const ULONG depthFlags = flags & (kClearDepth | kClearStencil);
  // The depth samples do not exist yet, so a clear with one rectangle is remembered and run by
  // vMsaaPrepareDraw once they do. Clearing colour, depth and stencil (7) stores 6: the colour bit
  // is left out, and also removed from what was stored before. Depth and stencil values are
  // replaced only if their own bit is given.
  if (z && z->ulSampleCount > 1 && !pCompanionOf(z)) {
    if (count == 1 && depthFlags) {
      D3dMsaaState& m = ctx->Msaa;
      m.ulDeferredFlags = (m.ulDeferredFlags & ~kClearColor) | depthFlags;
      if (flags & kClearDepth) m.fDeferredDepth = depth;
      if (flags & kClearStencil) m.ulDeferredStencil = stencil;
      ctx->ulMsaaFlags |= MSAA_FLAG_DEFERRED_CLEAR;
    }
    return S_OK;
  }
  // Colour is single-sampled while depth has samples, so the context is not multisampling for this
  // pair. The depth companion goes into the slot just for this clear and the single-sample
  // surfaces return after it. `zc` cannot be null, as the branch above has returned in that case.
  if (t && t->ulSampleCount <= 1 && z && z->ulSampleCount > 1 && depthFlags) {
    MsaaCompanion* zc = pCompanionOf(z);
    vMsaaCompanionBindSurface(z, zc, ctx);
    vMsaaTargetsUseCompanions(ctx);
    dCtxApplyDepthTarget(ctx);
    vMsaaPrepareDraw(ctx);
    const HRESULT hr = dClear(ctx, depthFlags, colour, depth, stencil, rects, count);
    vMsaaTargetsUseSingles(ctx);
    z->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
    dCtxApplyDepthTarget(ctx);
    // The cleared values are in the samples only, so a resolve is due again.
    zc->ulFlags &= ~MSAA_COMPANION_RESOLVED;
    return hr;
  }
  if (bMultisampling(ctx) && (flags & kClearColor) && count >= 1) {
    MsaaCompanion* c = pCompanionOf(t);
    if (!c) return S_OK;
    // The viewport's right and bottom edges are x + width and y + height, as the passes use them.
    const D3dViewport& v = ctx->Viewport;
    const RECTL& r = rects[0];
    const bool whole = count == 1 && r.left == LONG(v.ulX) && r.top == LONG(v.ulY) &&
                       r.right == LONG(v.ulX + v.ulWidth) && r.bottom == LONG(v.ulY + v.ulHeight);
    // One rectangle equal to the viewport makes the earlier image needless, and its pending load
    // is dropped: for a 640 x 480 viewport at the origin that is 0, 0, 640, 480. With 0, 0, 320,
    // 480 or several rectangles the load runs first, so that pixels outside the clear keep their
    // content.
    if (!whole) {
      if (bMgpuIsValid(pDev(ctx), c)) vMsaaCompanionLoad(c, ctx);
    } else {
      vClearLoadPending(pDev(ctx), c);
    }
  }
  return S_OK;
}
