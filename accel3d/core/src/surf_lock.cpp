// Surface lock and unlock: head origin, busy refusal, the CPU mapping, lock shadows for memory outside
// CPU reach, and block-row repacking of block-compressed surfaces.
#include <cstring>

#include "callbacks_shared.h"
#include "core/blt.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/device_lock.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "core/private_surface.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "eng/eng.h"
#include "mgpu/afr.h"
#include "mgpu/stats.h"
#include "mgpu/sync.h"
#include "win/status.h"

namespace {
// Gives the CPU an address for a surface on DdLock and undoes each arrangement on DdUnlock. A lock
// may move from the named surface to an alternate-frame copy or the desktop record, then waits for
// idle, maps the memory and packs block rows. Memory the CPU can't reach is copied tile by tile
// through a small visible surface into user memory. The unlock unpacks, copies back, unmaps and
// then synchronises other GPUs. Both sides share the read-only flag, pLockShadow and
// pbShadowUserMem on the record.
constexpr ULONG SHADOW_SIDE = 32;
constexpr ULONG POOL_TAG_DZYN = MakeFourcc('D', 'Z', 'Y', 'N');


// Tile geometry of a copy between a surface and its shadow: bytes across, rows down.
struct Tile {
  ULONG x, y, w, h;  // pixels (block formats: blocks)
};
template <typename F>
void vForEachTile(const SurfRecord* s, F&& f) {
  // Block formats are walked in blocks, 8 to a side, which is the same 32 pixels. A 70 by 40
  // surface gives widths 32, 32, 6 and heights 32, 8, so six tiles; the edge tiles are cut to what
  // remains.
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  const ULONG width = block ? (s->ulWidth + 3) / 4 : s->ulWidth;
  const ULONG height = block ? (s->ulHeight + 3) / 4 : s->ulHeight;
  const ULONG side = block ? SHADOW_SIDE / 4 : SHADOW_SIDE;
  for (ULONG y = 0; y < height; y += side) {
    for (ULONG x = 0; x < width; x += side) {
      f(Tile{x, y, width - x < side ? width - x : side, height - y < side ? height - y : side});
    }
  }
}
ULONG ulBytesAcross(const SurfRecord* s, ULONG units) {
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  return block ? units * block : units * (s->ulBpp / 8);
}
RECTL PixelRect(const SurfRecord* s, const Tile& t, bool atOrigin) {
  // Block units become pixels again, so an edge can pass the surface's width: 70 pixels are 18
  // blocks, and the last tile ends at 72. With atOrigin the rectangle lies in the shadow, which
  // holds one tile at a time.
  const ULONG k = ulBlockFormatBytes(s->ulFormatCode) ? 4 : 1;
  const LONG x = atOrigin ? 0 : LONG(t.x * k), y = atOrigin ? 0 : LONG(t.y * k);
  return RECTL{x, y, x + LONG(t.w * k), y + LONG(t.h * k)};
}
// Both buffers submitted when they hold work, the second one's fence tested, the GPU started.
void vSubmitAndWait(DeviceRecord* device) { vCmdBufKick(device); }

bool bPlanar(const SurfRecord* s) {
  ULONG h = 0, v = 0;
  return bPlanarShifts(s->ulFormatCode, &h, &v) != FALSE;
}
// One tile between the shadow's mapping (at its origin) and the application's memory (at the tile).
void vTileToUser(const SurfRecord* s, const SurfRecord* shadow, BYTE* user, const BYTE* map, const Tile& t) {
  // The planar copy gets both buffers' bases, pitches and heights and finds the tile from the
  // rectangles. Other formats take one run of rows at a computed address.
  if (bPlanar(s)) {
    const RECTL from = PixelRect(s, t, true), to = PixelRect(s, t, false);
    vCpuCopyPlanar(s->ulFormatCode, &from, &to, user, map, s->ulPitch, shadow->ulPitch, s->ulHeight, shadow->ulHeight);
    return;
  }
  vCpuCopyRows(user + t.y * s->ulPitch + ulBytesAcross(s, t.x), s->ulPitch, map, shadow->ulPitch,
               ulBytesAcross(s, t.w), t.h);
}
void vTileFromUser(const SurfRecord* s, const SurfRecord* shadow, const BYTE* user, BYTE* map, const Tile& t) {
  if (bPlanar(s)) {
    const RECTL from = PixelRect(s, t, false), to = PixelRect(s, t, true);
    vCpuCopyPlanar(s->ulFormatCode, &from, &to, map, user, shadow->ulPitch, s->ulPitch, shadow->ulHeight, s->ulHeight);
    return;
  }
  vCpuCopyRows(map, shadow->ulPitch, user + t.y * s->ulPitch + ulBytesAcross(s, t.x), s->ulPitch,
               ulBytesAcross(s, t.w), t.h);
}

// A primary's addresses count from the origin of the head that shows it: the current head's position
// in the desktop, as the display driver's main event area gives it.
ULONG ulHeadOriginOffset(const DeviceRecord* device, const SurfRecord* s) {
  // Rows times pitch plus pixels times bytes per pixel: area[4] of 1024 and area[5] of 0 at 32
  // bits per pixel give 4096.
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  return area[5] * s->ulPitch + s->ulBpp / 8 * area[4];
}
}  // namespace

// Reads the surface into user memory through a 32 by 32 local surface, one tile at a time. The
// record's two shadow fields are set only at the end, so a failed call leaves nothing for
// vSurfLockShadowRelease to undo. Volumes are refused because the tile walk covers width and
// height but no slices.
LONG lSurfLockShadowCreate(DeviceRecord* device, SurfRecord* s, BOOL discard) {
  if (s->ulCaps2 & DDSCAPS2_VOLUME) return DDERR_CANTLOCKSURFACE;
  SurfRecord* shadow = pSurfCreateInternalRect(&s->PixelFormat, device, SHADOW_SIDE, SHADOW_SIDE);
  if (!shadow) return DDERR_CANTLOCKSURFACE;
  const ULONG size = s->ulSize ? s->ulSize : s->ulPitch * s->ulRows;
  auto* user = static_cast<BYTE*>(EngAllocUserMem(size, POOL_TAG_DZYN));
  if (!user) {
    vSurfDestroyInternal(shadow, device);
    return DDERR_CANTLOCKSURFACE;
  }
  // With discard the application gets these zeros, and the read from video memory is skipped.
  std::memset(user, 0, size);
  if (!discard) {
    BYTE* map = static_cast<BYTE*>(bSurfLockMemory(0, device, shadow, 0, nullptr));
    bool ok = map != nullptr;
    vForEachTile(s, [&](const Tile& t) {
      // vForEachTile can't stop early, so after a failure the remaining tiles pass through here
      // without work.
      if (!ok) return;
      const RECTL from = PixelRect(s, t, false), to = PixelRect(s, t, true);
      DdRectRequest copy = CopyRequestOf(shadow, to, s, from);
      if (lBltRect(device, &copy) != S_OK) {
        ok = false;
        return;
      }
      vSubmitAndWait(device);
      vTileToUser(s, shadow, user, map, t);
    });
    if (map) bSurfUnlockMemory(device, shadow);
    if (!ok) {
      EngFreeUserMem(user);
      vSurfDestroyInternal(shadow, device);
      return DDERR_CANTLOCKSURFACE;
    }
  }
  s->pLockShadow = shadow;
  s->pbShadowUserMem = user;
  return S_OK;
}

// Runs the creation's path backwards: user memory to shadow by the CPU, then shadow to surface by
// a blit. It reads user memory at the surface's own pitch, so block rows must be unpacked before
// this call. Without a shadow it does nothing.
void vSurfLockShadowRelease(DeviceRecord* device, SurfRecord* s) {
  SurfRecord* shadow = s->pLockShadow;
  if (!shadow) return;
  BYTE* map = static_cast<BYTE*>(bSurfLockMemory(0, device, shadow, 0, nullptr));
  if (map && s->pbShadowUserMem) {
    vForEachTile(s, [&](const Tile& t) {
      vTileFromUser(s, shadow, s->pbShadowUserMem, map, t);
      const RECTL from = PixelRect(s, t, true), to = PixelRect(s, t, false);
      DdRectRequest copy = CopyRequestOf(s, to, shadow, from);
      lBltRect(device, &copy);
      vSubmitAndWait(device);
    });
  }
  if (map) bSurfUnlockMemory(device, shadow);
  vSurfDestroyInternal(shadow, device);
  if (s->pbShadowUserMem) EngFreeUserMem(s->pbShadowUserMem);
  s->pLockShadow = nullptr;
  s->pbShadowUserMem = nullptr;
}

namespace {
struct BlockRows {
  ULONG ulPacked, ulRows, ulSlices, ulSliceBytes;
};
BlockRows BlockRowsOf(const SurfRecord* s) {
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  // Widths round up to whole blocks: 130 pixels are 33 blocks, so 8-byte blocks pack to 264 bytes
  // a row.
  BlockRows b{block * ((s->ulWidth + 3) / 4), (s->ulHeight + 3) / 4, 1, 0};
  const bool volume = s->ulCaps2 & DDSCAPS2_VOLUME;
  b.ulSlices = volume && s->ulSlices ? s->ulSlices : 1;
  // Slices keep their original distance; packing closes gaps between the rows of a slice, not
  // between slices.
  b.ulSliceBytes = volume ? s->ulSlicePitch : s->ulRows * s->ulPitch;
  return b;
}
}  // namespace

LONG lBlockRowsPack(ULONG* packedPitch, ULONG* total, SurfRecord* s, DeviceRecord* device) {
  const BlockRows b = BlockRowsOf(s);
  *packedPitch = b.ulPacked;
  *total = b.ulPacked * b.ulRows * b.ulSlices;
  // A pitch below the packed pitch would make rows overlap their successors.
  if (s->ulPitch < b.ulPacked) return DDERR_CANTLOCKSURFACE;
  // Equal pitches or a single row need no move, since row 0 of a slice is already in place.
  // vBlockRowsUnpack repeats these tests so that it reverses a move only where one was made.
  if (b.ulPacked == s->ulPitch || b.ulRows <= 1) return S_OK;
  SurfRecord* m = s->pLockShadow ? s->pLockShadow : s;
  // User memory from a lock shadow is worked on directly. Otherwise the surface is mapped once
  // more for the move, and that mapping is released below.
  BYTE* base = s->pbShadowUserMem ? s->pbShadowUserMem : static_cast<BYTE*>(bSurfLockMemory(0, device, m, 0, nullptr));
  if (!base) return DDERR_CANTLOCKSURFACE;
  for (ULONG z = 0; z < b.ulSlices; ++z) {
    BYTE* slice = base + z * b.ulSliceBytes;
    // Rows go in rising order because each moves to a lower address and must not land on one still
    // waiting. With pitch 512 and packed 264, row 1 moves from 512 to 264 and its ranges overlap,
    // hence memmove.
    for (ULONG r = 1; r < b.ulRows; ++r) std::memmove(slice + r * b.ulPacked, slice + r * s->ulPitch, b.ulPacked);
  }
  if (!s->pbShadowUserMem) bSurfUnlockMemory(device, m);
  return S_OK;
}

void vBlockRowsUnpack(SurfRecord* s, DeviceRecord* device) {
  const BlockRows b = BlockRowsOf(s);
  if (s->ulPitch < b.ulPacked || b.ulPacked == s->ulPitch || b.ulRows <= 1) return;
  SurfRecord* m = s->pLockShadow ? s->pLockShadow : s;
  BYTE* base = s->pbShadowUserMem ? s->pbShadowUserMem : static_cast<BYTE*>(bSurfLockMemory(0, device, m, 0, nullptr));
  if (!base) return;
  for (ULONG z = 0; z < b.ulSlices; ++z) {
    BYTE* slice = base + z * b.ulSliceBytes;
    // Runs from the last row down to row 1, the reverse of packing. Row r moves to a higher
    // address, so starting at the top keeps it off the packed rows below that are still to be
    // moved. Four rows go 3, 2, 1.
    for (ULONG r = b.ulRows; r-- > 1;) std::memmove(slice + r * s->ulPitch, slice + r * b.ulPacked, b.ulPacked);
  }
  if (!s->pbShadowUserMem) bSurfUnlockMemory(device, m);
}

namespace {
constexpr ULONG kSurfFlagVideo = 0x80;  // a surface whose locks the video image sees first
constexpr ULONG kSurfFlag2MgpuLockMark = 0x4, kSurfFlag2MgpuWritten = 0x80;
constexpr ULONG kMgpuAppAfrLockCopy = 0x8;
constexpr ULONG kVidEntryLock = 8, kVidEntryUnlock = 9, kVidEntryLockA = 37,
                kVidEntryUnlockA = 38;
constexpr ULONG kMgpuMaskAll = 1, kMgpuUseCpuLock = 3;


// Under alternate frames, a flip surface's CPU lock works on the chain surface the current slot names.
bool bAfrLockReplaces(const DeviceRecord* device, const SurfRecord* s) {
  // Lock and unlock both ask this, so they must see the same device state to pick the same path.
  // Overlays are left out even when they are flip surfaces.
  return device->ulAfrMode == 1 && (device->Mgpu.ulMgpuAppFlags & kMgpuAppAfrLockCopy) && (s->ulCaps & DDSCAPS_FLIP) &&
         !(s->ulCaps & DDSCAPS_OVERLAY);
}
void vAfrTransfer(DeviceRecord* device, const AfrLockRequest& r) {
  // A zeroed request falls out here, which lets DdUnlock call this without knowing whether a
  // replacement took place.
  if (!r.ulTransferNeeded || !r.pSource || !r.pTarget) return;
  const MgpuTransfer t{0, 0, r.ulSourceMask, r.ulTargetMask, r.pSource, r.pTarget};
  hMgpuTransfer(device, &t);
}

ULONG ulLockFlagsOf(DWORD ddFlags) { return (ddFlags & DDLOCK_DISCARDCONTENTS) ? SURF_LOCK_DISCARD : 0; }
}  // namespace

extern "C" {

// Maps the surface and returns the address in lpSurfData, with the outcome in ddRVal. Command
// channels, user-memory formats and video surfaces are answered early. From there s may be
// switched to another record, so later steps act on the memory really mapped, while locked keeps
// the record the caller named.
DWORD APIENTRY DdLock(PVOID data) {
  auto* d = static_cast<DD_LOCKDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpDDSurface || !d->lpDDSurface->lpGbl) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DxLockedScope entry(DX_KIND_LOCK);
  FpSaveScope fp(device);
  DD_SURFACE_GLOBAL* g = d->lpDDSurface->lpGbl;
  SurfRecord* s = pSurfOfLocal(d->lpDDSurface);
  if (bIsCommandChannel(*g)) {
    d->ddRVal = lTes1SurfLock(device, g);
    d->lpSurfData = reinterpret_cast<PVOID>(g->fpVidMem);
    return DDHAL_DRIVER_HANDLED;
  }
  if (bIsUserMemFormat(g->ddpfSurface)) {
    if (DriverCalls.pfnDeviceFromHandle) DriverCalls.pfnDeviceFromHandle(d->lpDD->dhpdev);
    // The value must lie above the DDHAL_PLEASEALLOC_USERMEM constant to be used as an address, as
    // two words are written through it.
    if (s && s->ulFormatCode == FOURCC_PBSM && g->fpVidMem > DDHAL_PLEASEALLOC_USERMEM) {
      auto* words = reinterpret_cast<ULONG*>(g->fpVidMem);
      words[0] = 64, words[1] = 8448;
    }
    d->lpSurfData = reinterpret_cast<PVOID>(g->fpVidMem);
    d->ddRVal = S_OK;
    return DDHAL_DRIVER_HANDLED;
  }
  if (bVidClaimsSurface(device, g)) return static_cast<DWORD>(lVidEntryCall(kVidEntryLock, device->pVideoObjB, d, nullptr));
  if (!s) {
    d->ddRVal = DDERR_CANTLOCKSURFACE;
    return DDHAL_DRIVER_HANDLED;
  }
  const bool overlay = s->ulCaps & DDSCAPS_OVERLAY;
  if (overlay || (s->ulSurfFlags & kSurfFlagVideo)) {
    const LONG answer = lVidEntryCall(kVidEntryLockA, device->pVideoObjA, d, nullptr);
    // A surface with the video flag ends here whatever the answer. A plain overlay ends here only
    // on 1 and otherwise continues as an ordinary lock.
    if (answer == 1 || (s->ulSurfFlags & kSurfFlagVideo)) return static_cast<DWORD>(answer);
  }
  if (s->ulSurfFlags2 & SURF_FLAG2_NOT_LOCKABLE) {
    d->ddRVal = DDERR_CANTLOCKSURFACE;
    return DDHAL_DRIVER_HANDLED;
  }
  const bool readOnly = d->dwFlags & DDLOCK_READONLY;
  SurfRecord* const locked = s;
  bool afrCopy = false;
  if (bAfrLockReplaces(device, s)) {
    AfrLockRequest r{};
    if (lAfrLockSurface(&r, s, device, 1) && r.pTarget) {
      vAfrTransfer(device, r);
      // The request may name the same surface as target; only a different one counts as a copy,
      // for which the multisample resolve is skipped.
      afrCopy = r.pTarget != s;
      s = r.pTarget;
    }
  }
  if (!overlay) {
    if (!afrCopy) pMsaaResolveSurface(s);
    // The busy code goes back as the result after a short backoff, so the caller can try again
    // instead of the driver waiting while it holds the lock.
    if (ULONG busy = ulSurfBusy(device, s)) {
      vBusyBackoff(device);
      d->ddRVal = static_cast<HRESULT>(busy);
      return DDHAL_DRIVER_HANDLED;
    }
  }
  ULONG originOffset = 0;
  if (s->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD) {
    // Worked out before s can become the desktop record, so it uses this surface's pitch and
    // depth. It is added to the address at the very end.
    originOffset = ulHeadOriginOffset(device, s);
    vCmdBufKick(device);
  }
  // A rotated surface is the desktop's record seen turned: the lock works on that record.
  bool copiedToDisplay = false;
  if ((s->ulSurfFlags & SURF_FLAG_ROTATED) && device->pSurfDesktopPrimary) {
    SurfRecord* desk = device->pSurfDesktopPrimary;
    // In flip mode the rotated surface's contents are first copied into the desktop record that
    // gets mapped. DdUnlock makes the opposite copy.
    if (device->ulFlipModeOn && (s->ulSurfFlags & SURF_FLAG_DISPLAY_MEMORY)) {
      if (lSurfCopyAndSubmit(desk, s, device) != S_OK) {
        d->ddRVal = DDERR_CANTLOCKSURFACE;
        return DDHAL_DRIVER_HANDLED;
      }
      copiedToDisplay = true;
    }
    s = desk;
  }
  if (readOnly) {
    s->ulSurfFlags |= SURF_FLAG_READ_ONLY_LOCK;
    locked->ulSurfFlags |= SURF_FLAG_READ_ONLY_LOCK;  // the unlock of a replaced copy asks the locked record
  } else {
    s->ulSurfFlags &= ~SURF_FLAG_WRITTEN;
  }
  if ((s->ulSurfFlags & SURF_FLAG_DESCRIBED) && DriverCalls.pfnLockNotice) {
    DriverCalls.pfnLockNotice(device->hDev2D, s->Alloc.hMem);
  }
  // Failures past this point go through here because the read-only flag is already set. No unlock
  // follows a refused lock, so a flag left behind would make a later write look like a read.
  auto refuse = [&](HRESULT hr) {
    s->ulSurfFlags &= ~SURF_FLAG_READ_ONLY_LOCK;
    locked->ulSurfFlags &= ~SURF_FLAG_READ_ONLY_LOCK;
    d->ddRVal = hr;
    return DDHAL_DRIVER_HANDLED;
  };
  // Textures, and the display copy just made, retire a fence that is done; the rest must be idle.
  if (s->ulCaps & DDSCAPS_TEXTURE || copiedToDisplay) {
    vSurfRetireFence(s, device);
  } else if (!ulSurfWaitIdle(s, FALSE, device)) {
    vBusyBackoff(device);
    return refuse(DDERR_WASSTILLDRAWING);
  }
  // A nonzero answer means the overlay can't be locked yet, and it is reported as still drawing.
  if (overlay && lVidSurfaceHook(device->pVideoObjA, d->lpDDSurface)) {
    vBusyBackoff(device);
    return refuse(DDERR_WASSTILLDRAWING);
  }
  const bool discard = d->dwFlags & DDLOCK_DISCARDCONTENTS;
  // A texture level on its compressed backing goes back to its own format before it is mapped: the
  // CPU must see the texels, and the switch moves the level within its allocation.
  bSurfSwapBacking(device, s, TRUE);
  PVOID process = nullptr;
  auto* map = static_cast<BYTE*>(bSurfLockMemory(discard ? 2 : 0, device, s, 0, &process));
  const bool invisible = s->ulKind == PLACEMENT_LOCAL_INVISIBLE;
  // A null mapping is accepted for invisible local memory, where the shadow's user memory can
  // supply the address instead.
  if (!map && !invisible) return refuse(DDERR_CANTLOCKSURFACE);
  ULONG busyAfterSync = 0;
  lMgpuSurfSyncForLock(&busyAfterSync, device, s, ulLockFlagsOf(d->dwFlags), 0);
  HRESULT hr = device->Hwl.pfnSurfaceBeginCpuAccess ? device->Hwl.pfnSurfaceBeginCpuAccess(device, s) : S_OK;
  ULONG packedPitch = 0, total = 0;
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  if (hr == S_OK) {
    if (bMgpuModeOn(device) && (!(s->ulCaps & DDSCAPS_FLIP) || (s->ulCaps & DDSCAPS_OVERLAY))) {
      vMgpuSurfSyncForUse(s, device, ulMgpuMask(device, kMgpuMaskAll), kMgpuUseCpuLock, TRUE);
    }
    // The shadow comes before the packing, so block rows are then packed in user memory and not in
    // the surface.
    if (invisible && !device->Ks.bKmmInUse) hr = lSurfLockShadowCreate(device, s, discard);
    if (hr == S_OK && block) hr = lBlockRowsPack(&packedPitch, &total, s, device);
  }
  BYTE* address = s->pbShadowUserMem ? s->pbShadowUserMem : map;
  if (hr == S_OK && !address) hr = DDERR_CANTLOCKSURFACE;
  if (hr != S_OK) {
    // The shadow goes first, while the surface's own mapping is still held, and then the mapping
    // is undone.
    if (s->pLockShadow) vSurfLockShadowRelease(device, s);
    if (map) bSurfUnlockMemory(device, s);
    return refuse(hr);
  }
  if (d->bHasRect) {
    const ULONG top = static_cast<ULONG>(d->rArea.top), left = static_cast<ULONG>(d->rArea.left);
    // Block formats use the packed pitch, as the rows were just moved: top 10, left 9, pitch 264
    // and 8-byte blocks give 2 * 264 + 8 * 2 = 544. Others use the pitch in the runtime's surface
    // data: at pitch 4096 and 32 bits per pixel the same corner is 40996.
    address += block ? (top / 4) * packedPitch + block * (left / 4) : top * static_cast<ULONG>(g->lPitch) + s->ulBpp / 8 * left;
  }
  d->lpSurfData = address + originOffset;
  d->ddRVal = S_OK;
  return DDHAL_DRIVER_HANDLED;
}

// Finds the record DdLock mapped by repeating its choices, then undoes the steps in reverse.
// Special surfaces leave by the same early exits as in the lock.
DWORD APIENTRY DdUnlock(PVOID data) {
  auto* d = static_cast<DD_UNLOCKDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpDDSurface || !d->lpDDSurface->lpGbl) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DxLockedScope entry(DX_KIND_UNLOCK);
  FpSaveScope fp(device);
  DD_SURFACE_GLOBAL* g = d->lpDDSurface->lpGbl;
  if (bIsCommandChannel(*g)) {
    // The tool's block is read from the user memory the runtime gave the surface, no further.
    d->ddRVal = lSurfCmdChannel(device, reinterpret_cast<const void*>(g->fpVidMem), g->dwUserMemSize);
    return DDHAL_DRIVER_HANDLED;
  }
  if (bVidClaimsSurface(device, g)) return static_cast<DWORD>(lVidEntryCall(kVidEntryUnlock, device->pVideoObjB, d, nullptr));
  SurfRecord* s = pSurfOfLocal(d->lpDDSurface);
  d->ddRVal = S_OK;
  // For user-memory formats DdLock returned fpVidMem without mapping anything, so success is the
  // whole answer.
  if (!s || bIsUserMemFormat(g->ddpfSurface)) return DDHAL_DRIVER_HANDLED;
  if ((s->ulCaps & DDSCAPS_OVERLAY) || (s->ulSurfFlags & kSurfFlagVideo)) {
    const LONG answer = lVidEntryCall(kVidEntryUnlockA, device->pVideoObjA, d, nullptr);
    if (answer == 1 || (s->ulSurfFlags & kSurfFlagVideo)) return static_cast<DWORD>(answer);
  }
  SurfRecord* const locked = s;
  // Read while the lock still holds the memory: the last unmapping clears the driver's address.
  if (s->ulSurfFlags2 & SURF_FLAG2_COMMAND) {
    // A nonzero answer ends the unlock early and is returned as the result; zero lets the ordinary
    // unlock below run.
    if (const LONG answer = lPrivSurfCmdChannel(device, s, s->Alloc.pvDriver, s->ulSize)) {
      // The command's answer is the callback's; the mapping of the lock still goes.
      if (device->Hwl.pfnSurfaceEndCpuAccess) device->Hwl.pfnSurfaceEndCpuAccess(device, s);
      bSurfUnlockMemory(device, s);
      s->ulSurfFlags &= ~SURF_FLAG_READ_ONLY_LOCK;
      d->ddRVal = answer;
      return DDHAL_DRIVER_HANDLED;
    }
  }
  AfrLockRequest afr{};
  bool afrCopy = false;
  if (bAfrLockReplaces(device, s) && lAfrLockSurface(&afr, s, device, 0) && afr.pSource) {
    afrCopy = afr.pSource != s;
    // Work continues on the request's source, the copy the application wrote. Its transfer to the
    // target waits until the copy is unmapped.
    s = afr.pSource;
  }
  // Taken now, since s may become the desktop record next and the flag is cleared near the end.
  const bool writing = !(s->ulSurfFlags & SURF_FLAG_READ_ONLY_LOCK);
  if ((s->ulSurfFlags & SURF_FLAG_ROTATED) && device->pSurfDesktopPrimary) {
    SurfRecord* desk = device->pSurfDesktopPrimary;
    if (device->ulFlipModeOn) {
      if (s->ulSurfFlags & SURF_FLAG_DISPLAY_MEMORY) lSurfCopyAndSubmit(s, desk, device);
    } else if (!(desk->ulSurfFlags & SURF_FLAG_READ_ONLY_LOCK)) {
      vEscRectNotify(device, 0, 0, static_cast<LONG>(desk->ulWidth), static_cast<LONG>(desk->ulHeight));
    }
    s = desk;
  }
  // The order matters: rows are spread back to the surface's pitch, then the shadow is copied tile
  // by tile at that pitch, and the mapping is dropped last.
  if (ulBlockFormatBytes(s->ulFormatCode)) vBlockRowsUnpack(s, device);
  if (s->pLockShadow) vSurfLockShadowRelease(device, s);
  if (device->Hwl.pfnSurfaceEndCpuAccess) device->Hwl.pfnSurfaceEndCpuAccess(device, s);
  bSurfUnlockMemory(device, s);
  vAfrTransfer(device, afr);
  if (bMgpuModeOn(device) && writing && s->ulKind != PLACEMENT_NONLOCAL) {
    const bool afrMode = device->ulAfrMode == 1;
    // Under alternate frames a flip surface that is no overlay is synchronised only if a copy
    // stood in for it.
    if (!afrMode || !(s->ulCaps & DDSCAPS_FLIP) || (s->ulCaps & DDSCAPS_OVERLAY) || afrCopy) {
      lMgpuSurfSyncAfterUnlock(device, s);
    }
    // The lock mark is cleared and the written mark set whether or not the synchronisation above
    // ran.
    s->ulSurfFlags2 = (s->ulSurfFlags2 & ~kSurfFlag2MgpuLockMark) | kSurfFlag2MgpuWritten;
  }
  if (writing && !afrCopy) bMsaaResolveSurface2(s);
  // Cleared on both records, as DdLock set it on both; otherwise the next write lock could be
  // taken for a read.
  s->ulSurfFlags &= ~SURF_FLAG_READ_ONLY_LOCK;
  locked->ulSurfFlags &= ~SURF_FLAG_READ_ONLY_LOCK;
  pSurfMarkDirty(s);
  pSurfClearTexPending(s);
  d->ddRVal = S_OK;
  return DDHAL_DRIVER_HANDLED;
}

}  // extern "C"
