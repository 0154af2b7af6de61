// Surface creation and destruction: placement lists, the request to the hardware layer, allocation and
// attachment, generated mipmap levels, single-allocation chains and the list free.
#include "core/surf_create.h"

#include <cstring>
#include <vector>

#include "core/device_core.h"
#include "core/private_surface.h"
#include "core/surf_internal.h"
#include "eng/eng.h"
#include "mgpu/mode.h"
#include "mgpu/rules.h"
#include "win/status.h"

namespace {
// Finds memory for DirectDraw surfaces and gives it back. lSurfBuildPlacementList turns a
// surface's caps and the settings into an ordered list of memory kinds, lSurfAllocFromRequest
// hands that list to vAllocCreate, and lSurfAttachAlloc records the outcome in the surface. On the
// way out vSurfFreeList takes apart a surface's generated levels and passes each record to
// vSurfFreeRecord, which releases memory, budget and counters. Surfaces of a single-allocation
// chain share the head's memory, so the shared flag, the offset and the chain links must agree for
// it to be freed once.
constexpr ULONG POOL_TAG_DZYN = MakeFourcc('D', 'Z', 'Y', 'N');
}  // namespace

ULONG ulTilingPermissionMask(const DeviceRecord*) { return ~0u; }

LONG lSurfAttachAlloc(DeviceRecord* device, SurfRecord* surface, const AllocRecord* alloc) {
  if (!surface || !alloc) return E_INVALIDARG;
  // A null pvDriver is how a failed vAllocCreate shows up here.
  if (!alloc->pvDriver) return DDERR_OUTOFVIDEOMEMORY;
  if (alloc != &surface->Alloc) surface->Alloc = *alloc;
  surface->ulSurfFlags |= SURF_FLAG_HAS_MEMORY;
  surface->ulKind = alloc->ulPlacement;
  // Uses the offset the surface had on entry. The field is replaced by ulExtra two lines down, so
  // the order of these statements matters.
  surface->ullSurfGpuAddr = alloc->ullGpuAddr + surface->ulAllocOffset;
  surface->hSurfKmm = alloc->hKmm;
  surface->ulAllocOffset = alloc->ulExtra;
  if (surface->ulCaps & DDSCAPS_OVERLAY) {
    vAllocMakeResident(device, &surface->Alloc);
    // An overlay needs its GPU address at once; other surfaces pass without this test.
    // SURF_FLAG_HAS_MEMORY is already set, so vSurfFreeRecord still releases the allocation after
    // this error.
    if (!surface->Alloc.ullGpuAddr) return DDERR_OUTOFVIDEOMEMORY;
  }
  return S_OK;
}

LONG lSurfAllocFromRequest(ULONG requestFlags, const PlacementList* list, SurfCreateRequest* request,
                           DeviceRecord* device, SurfRecord* surface) {
  // With an empty list nothing is allocated, and the call succeeds only if the surface already
  // holds an allocation.
  if (list->ulCount) {
    ULONG flags = requestFlags;
    if (surface->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD || surface->ulCaps & DDSCAPS_FLIP) flags |= 0x80;
    if (surface->ulCaps & DDSCAPS_3DDEVICE) flags |= 0x8;
    if (surface->ulCaps & DDSCAPS_ZBUFFER) flags |= 0x10;
    if (surface->ulCaps & DDSCAPS_TEXTURE) flags |= 0x20;
    if (device->ulAdditionalPrimaryOn) flags |= 0x100;
    AllocRequest a{};
    // Works because AllocRequest begins with the same layout as PlacementList; a change to either
    // one must keep that.
    std::memcpy(&a, list, sizeof(*list));
    a.ulSubCount = request->ulSubCount;
    // Only a pointer into the request is passed, so the request must stay alive during
    // vAllocCreate.
    a.pbSub = request->abSub;
    a.ulAlignment = request->ulAlignment;
    a.ulExtra = request->ulPitchAlignment;
    a.ulSize = request->ulSize;
    a.ulFlags = flags;
    vAllocCreate(&surface->Alloc, device, &a);
  }
  return lSurfAttachAlloc(device, surface, &surface->Alloc);
}

LONG lSurfBuildPlacementList(DeviceRecord* device, const SurfRecord* s, PlacementList* list) {
  *list = PlacementList{};
  auto add = [list](ULONG kind) { list->aulKind[list->ulCount++] = kind; };
  if (s->ulFormatCode == FOURCC_PBSM) {
    add(PLACEMENT_CACHED);
    return S_OK;
  }
  const ULONG agp = ulSettingOf(device, SET_AGPEnable);
  const ULONG fb = ulSettingOf(device, SET_FBINVEnable);
  // An AGPEnable of 1 allows nonlocal memory for all surfaces, 2 allows it for all but render
  // targets, and 0 for none.
  const bool nonLocalAllowed = agp != 0 && !(agp == 2 && (s->ulCaps & DDSCAPS_3DDEVICE));
  const bool dynamic = s->ulCaps2 & DDSCAPS2_HINTDYNAMIC;
  // The dynamic hint cancels the not-lockable one, and below it also keeps a surface out of
  // invisible memory.
  const bool lockedOut = (s->ulCaps2 & DDSCAPS2_NOTUSERLOCKABLE) && !dynamic;
  const bool texture = s->ulCaps & DDSCAPS_TEXTURE;
  if (!(s->ulCaps & DDSCAPS_NONLOCALVIDMEM)) {
    if (texture) {
      if (ulSettingOf(device, SET_FBTexture)) add(PLACEMENT_LOCAL);
      if ((fb & 0x2) && !dynamic) add(PLACEMENT_LOCAL_INVISIBLE);
      // With both kinds in the list, a texture the user cannot lock gets invisible memory first,
      // which leaves visible memory to surfaces that need locking.
      if (lockedOut && list->ulCount == 2) list->aulKind[0] = PLACEMENT_LOCAL_INVISIBLE, list->aulKind[1] = PLACEMENT_LOCAL;
    } else {
      add(PLACEMENT_LOCAL);
      // Each surface type has its own bit in FBINVEnable. A depth buffer with fb = 0x8 lists
      // local, then invisible; a render target with the same value lists only local.
      const bool invisible = ((s->ulCaps & DDSCAPS_3DDEVICE) && (fb & 0x4)) ||
                             ((s->ulCaps & DDSCAPS_ZBUFFER) && (fb & 0x8)) ||
                             ((s->ulCaps & DDSCAPS_OFFSCREENPLAIN) && (fb & 0x10)) ||
                             ((s->ulCaps & DDSCAPS_OVERLAY) && lockedOut && (fb & 0x20));
      if (!dynamic && invisible) add(PLACEMENT_LOCAL_INVISIBLE);
    }
  }
  if (!(s->ulCaps & DDSCAPS_LOCALVIDMEM) && nonLocalAllowed && (!texture || ulSettingOf(device, SET_AGPTexture))) {
    add(PLACEMENT_NONLOCAL);
  }
  vMgpuFilterPlacementAfr(list, device, s);
  // Tested after the multi-GPU filter, so a list that the filter empties also counts as out of
  // video memory.
  return list->ulCount ? S_OK : DDERR_OUTOFVIDEOMEMORY;
}

LONG lSurfAllocMipSubsurfaces(DeviceRecord* device, SurfRecord* s, ULONG levels) {
  if (levels == 0) levels = 1;
  auto** array = static_cast<SurfRecord**>(EngAllocMem(FL_ZERO_MEMORY, levels * sizeof(SurfRecord*), POOL_TAG_DZYN));
  if (!array) return E_OUTOFMEMORY;
  s->ppLevels = array;
  s->ulLevelCount = levels;
  // Entry 0 is the surface itself, not a new record, which is why vSurfFreeList starts freeing at
  // 1.
  array[0] = s;
  s->ulCaps |= DDSCAPS_MIPMAP;
  s->ulCaps3 |= DDSCAPS3_LIGHTWEIGHTMIPMAP;
  ULONG w = s->ulWidth, h = s->ulHeight, d = s->ulSlices;
  for (ULONG l = 1; l < levels; ++l) {
    // Each side halves on its own and stops at 1: 8x2 is followed by 4x1, 2x1 and 1x1.
    w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1, d = d > 1 ? d / 2 : 1;
    SurfRecord* r = pSurfRecordAlloc(s->pHw != nullptr, static_cast<ObjPool*>(device->pSurfPool), device);
    // The array stays attached with its unfilled entries null, and vSurfFreeRecord ignores null,
    // so vSurfFreeList can clean up a partial chain.
    if (!r) return E_OUTOFMEMORY;
    r->ulWidth = w, r->ulHeight = h, r->ulSlices = d;
    r->ulBpp = s->ulBpp;
    r->PixelFormat = s->PixelFormat;
    r->ulFormatCode = s->ulFormatCode;
    r->ulCaps = s->ulCaps, r->ulCaps2 = s->ulCaps2 | DDSCAPS2_MIPMAPSUBLEVEL, r->ulCaps3 = s->ulCaps3;
    r->ulCaps4 = s->ulCaps4;
    r->ulSampleCount = s->ulSampleCount;
    array[l] = r;
  }
  return S_OK;
}

namespace {
// A leaving member is cut out of its head's list. A leaving head instead clears the links of all
// its members, so none keeps a pointer to a record about to be freed.
void vUnlinkChain(SurfRecord* s) {
  if (!(s->ulSurfFlags & SURF_FLAG_SHARED_ALLOC) && !s->pChainNext && !s->pMemOwner) return;
  if (s->pMemOwner && s->pMemOwner != s) {
    // A member leaves its head's list.
    for (SurfRecord* p = s->pMemOwner; p; p = p->pChainNext) {
      if (p->pChainNext == s) {
        p->pChainNext = s->pChainNext;
        break;
      }
    }
  } else {
    for (SurfRecord* m = s->pChainNext; m;) {
      SurfRecord* next = m->pChainNext;
      m->pMemOwner = nullptr;
      m->pChainNext = nullptr;
      m = next;
    }
  }
  s->pMemOwner = nullptr;
  s->pChainNext = nullptr;
}
}  // namespace

namespace {
constexpr ULONG kVidEntryReleaseObject = 46;
}  // namespace

void vSurfFreeRecord(DeviceRecord* device, SurfRecord* s) {
  if (!s) return;
  // A shared primary record that other DirectDraw primaries still use only loses a reference.
  if ((s->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD) && s->ulPrimaryRefs > 1) {
    vSurfRecordFree(device, s);
    return;
  }
  // Members of a single-allocation chain hold copies of the head's allocation: only the head frees it;
  // the display's memory belongs to the display driver.
  const bool member = (s->ulSurfFlags & SURF_FLAG_SHARED_ALLOC) && s->ulAllocOffset != 0;
  const bool displayMemory = s->ulSurfFlags & SURF_FLAG_DISPLAY_MEMORY;
  vUnlinkChain(s);
  if (s->bMetadata && device->Hwl.pfnSurfaceFreeMetadata) device->Hwl.pfnSurfaceFreeMetadata(device, s);
  s->bMetadata = 0;
  if (device->Hwl.pfnSurfaceDestroy) device->Hwl.pfnSurfaceDestroy(device, s);
  if (s->ulBudgetCharge) vVidMemBudgetRelease(device, s->ulBudgetCharge);
  s->ulBudgetCharge = 0;
  if (s->ulSurfFlags & SURF_FLAG_HAS_MEMORY) {
    if (!member && !displayMemory) bAllocFree(&s->Alloc, device, nullptr);
    s->ulSurfFlags &= ~SURF_FLAG_HAS_MEMORY;
    // Must be worked out before the counter drops: a count of 1 here means this surface is the
    // last.
    const bool lastOfChain = (s->ulSurfFlags & SURF_FLAG_BACK_BUFFER) && device->ulFlipChainCount == 1;
    // The zero tests here and on the next line keep the unsigned counters from wrapping.
    if ((s->ulSurfFlags & SURF_FLAG_BACK_BUFFER) && device->ulFlipChainCount) device->ulFlipChainCount--;
    if ((s->ulCaps & DDSCAPS_TEXTURE) && device->ulTextureCount) device->ulTextureCount--;
    // The last flip-chain surface takes the factors told to the video image with it.
    if (lastOfChain && device->Video.ulPlaybackMark) vFlipTellScale(nullptr, device, 0);
    if (device->ulFlipChainCount == 0 && device->ulFlipModeOn) {
      device->ulFlipModeOn = 0;
      vFlipModeSwitch(device);
    }
  }
  if (device->ulFlipChainCount == 0 && (s->ulCaps2 & DDSCAPS2_ADDITIONALPRIMARY)) device->ulAdditionalPrimaryOn = 0;
  if (s->pLockShadow) {
    vSurfDestroyInternal(s->pLockShadow, device);
    s->pLockShadow = nullptr;
  }
  if (s->pbShadowUserMem) EngFreeUserMem(s->pbShadowUserMem);
  s->pbShadowUserMem = nullptr;
  vSurfRecordFree(device, s);
}

void vSurfFreeList(DeviceRecord* device, DD_SURFACE_LOCAL** list, ULONG count) {
  bool primary = false;
  for (ULONG i = 0; list && i < count; ++i) {
    DD_SURFACE_LOCAL* local = list[i];
    // Surfaces can share one global part, and dwReserved1 is zeroed once its record is freed, so a
    // second entry for it is skipped.
    if (!local || !local->lpGbl) continue;
    auto* s = reinterpret_cast<SurfRecord*>(local->lpGbl->dwReserved1);
    if (!s) continue;
    if (local->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) primary = true;
    vPrivSurfFree(device, s);
    // The image's per-surface object goes with the surface, for a shared primary with its last user.
    const bool sharedPrimary = (s->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD) && s->ulPrimaryRefs > 1;
    if (s->pVideoObject && !sharedPrimary) {
      lVidEntryCall(kVidEntryReleaseObject, device->pVideoObjB, s->pVideoObject, nullptr);
      s->pVideoObject = nullptr;
    }
    SurfRecord** levels = s->ppLevels;
    const ULONG n = s->ulLevelCount;
    // The levels are detached from the record first and freed before the surface they belong to,
    // while the local copies keep the array reachable.
    s->ppLevels = nullptr;
    s->ulLevelCount = 0;
    for (ULONG l = 1; levels && l < n; ++l) {
      vSurfFreeRecord(device, levels[l]);
      levels[l] = nullptr;
    }
    if (levels) EngFreeMem(levels);
    vSurfFreeRecord(device, s);
    local->lpGbl->dwReserved1 = 0;
  }
  if (primary) {
    vEscNotifyState(0, device, 1);
    // The desktop's record is dropped only when no current primary is left.
    if (device->pSurfDesktopPrimary && !device->pSurfCurrentPrimary) {
      SurfRecord* d = device->pSurfDesktopPrimary;
      device->pSurfDesktopPrimary = nullptr;
      // The record's pending fence is waited for before the record goes, and the valid flag is
      // cleared only when the wait returns 1.
      if (d->ulSurfFlags & SURF_FLAG_FENCE_VALID && ulFenceWait(d->ulFence, device, TRUE, 0) == 1) {
        d->ulSurfFlags &= ~SURF_FLAG_FENCE_VALID;
        d->ulFence = 0;
      }
      // The desktop's memory belongs to the display driver: only the record goes.
      if (device->Hwl.pfnSurfaceDestroy) device->Hwl.pfnSurfaceDestroy(device, d);
      vSurfRecordFree(device, d);
    }
    // Multi-GPU rendering belongs to a flipping primary; the last one gone ends it.
    if (bMgpuModeOn(device) && !device->pSurfFlipPrimary) vMgpuReset(device);
  }
}
