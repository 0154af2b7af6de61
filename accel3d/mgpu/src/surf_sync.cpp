// The moments a surface's copies are brought together: before use, around CPU locks, around blits
// and for the GDI primary. A surface is marked valid only on the GPUs a transfer really reached.
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/mode.h"
#include "mgpu/sync.h"

namespace {
ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
bool bAfrOn(const DeviceRecord* device) { return device->ulAfrMode == 1; }
ULONG ulValid(const SurfRecord* s) { return s->ulMgpuValid & 0xFF; }
// The low byte holds one bit per GPU and the rest of the word is kept: 0x1203 with mask 1 becomes
// 0x1201.
void vSetValid(SurfRecord* s, ULONG mask) { s->ulMgpuValid = (s->ulMgpuValid & ~0xFFu) | (mask & 0xFF); }
void vPopApply(DeviceRecord* device) { vCmdBufSetGpuMask(device, ulMgpuPopMask(device)); }

// The result is compared with S_OK rather than tested for success, because hMgpuTransfer returns
// S_FALSE when it could not copy, and the callers must not mark such copies valid.
bool bTransfer(DeviceRecord* device, SurfRecord* s, ULONG from, ULONG to, ULONG flags) {
  const MgpuTransfer t{flags, 0, from, to, s, s};
  return hMgpuTransfer(device, &t) == S_OK;
}

// A frame-local transfer on the current frame's GPUs between two sync-0 commands.
void vFrameLocal(DeviceRecord* device, SurfRecord* s) {
  const ULONG frame = ulMgpuMask(device, 2);
  // If the frame belongs to a single GPU, this command emits nothing, since lCrossOrder skips a
  // GPU waiting on itself.
  lMgpuSync(device, 0, frame, frame);
  if (!bSurfIsNonLocal(device, s)) bTransfer(device, s, frame, frame, MGPU_XFER_FRAME_LOCAL);
  lMgpuSync(device, 0, frame, frame);
}
}  // namespace

// The first pass renews stale surfaces along the whole chain, in any mode and whatever firstOnly
// says. The second runs just in AFR and copies each surface from one valid GPU to the wanted GPUs
// that lack it, with one opening and one closing sync for the whole chain.
void vMgpuSurfSyncForUse(SurfRecord* chain, DeviceRecord* device, ULONG needed, ULONG, BOOL firstOnly) {
  if (!chain || !device) return;
  for (SurfRecord* s = chain; s; s = s->pChainNext) {
    if (s->ulMgpuFlags & MGPU_SURF_STALE) {
      vFrameLocal(device, s);
      s->ulMgpuFlags &= ~MGPU_SURF_STALE;
    }
  }
  if (!bAfrOn(device)) return;
  const MgpuState& m = device->Mgpu;
  const ULONG all = ulMgpuAllMask(device);
  needed = ulMgpuBoardMask(device, needed);
  bool pushed = false;
  ULONG lastSource = 0, lastTargets = 0;
  for (SurfRecord* s = chain; s; s = firstOnly ? nullptr : s->pChainNext) {
    if (s->ulMgpuFlags & MGPU_SURF_SKIP) continue;
    if (bSurfIsNonLocal(device, s) && !(m.ulCompatAfr && !(m.ulCompatAfrFlags & 0x40))) continue;
    const ULONG want = (s->ulMgpuFlags & MGPU_SURF_BROADCAST) ? all : needed;
    const ULONG valid = ulValid(s);
    // With no valid copy there is nothing to copy from, so the surface is passed over. Otherwise
    // valid 1 and want 3 give source 1 and targets 2, and a successful copy leaves valid 3.
    if ((valid & want) == want || valid == 0) continue;
    if (s->ulMgpuFlags & MGPU_SURF_LIMITED) {
      // A limited surface pays one repeat for each attempted copy. At zero it is no longer copied
      // and its needs-update mark is dropped.
      if (s->ulMgpuRepeat == 0) {
        s->ulMgpuMarks &= ~MGPU_MARK_NEEDS_UPDATE;
        continue;
      }
      s->ulMgpuRepeat--;
    }
    const ULONG source = 1u << ulLowestSetBit(valid);
    const ULONG targets = want & ~valid;
    if (!pushed) {
      // In a direct transfer the source GPU writes into the targets' memory, so it first waits
      // until they are past their earlier work. The mask is widened beforehand because the
      // signalling and the waiting GPU must both execute the sync commands.
      vMgpuPushMask(device, all);
      lMgpuSync(device, 0, targets, source);
      pushed = true;
    }
    // Only a transfer that was made makes the copies valid: otherwise the next use tries again.
    if (bTransfer(device, s, source, targets, 0)) {
      vSetValid(s, valid | want);
      if (device->ulGpuCount == 2) s->ulMgpuMarks &= ~MGPU_MARK_NEEDS_UPDATE;
      if (m.ulCompatAfr && !(m.ulCompatAfrFlags & 0x1)) s->ulMgpuMarks |= MGPU_MARK_RECHECK;
    }
    lastSource = source;
    lastTargets = targets;
  }
  if (pushed) {
    // The roles are swapped against the opening sync: now the targets of the last copy wait for
    // its source, so that they do not read too early.
    lMgpuSync(device, 0, lastSource, lastTargets);
    vPopApply(device);
  }
}

// A write replaces the valid set with the GPUs of the mask query, so the other copies count as old
// until a later sync reaches them. The block below is the exception that can keep earlier bits.
void vMgpuSurfMarkWritten(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s) return;
  s->ulMgpuLastWrite = device->ulFrameIndex;
  ULONG valid = ulMgpuMask(device, 8);
  if (bMgpuModeOn(device) && (ulSet(device, SET_GemelEnableRepeatUpdatesOpt) || (s->ulMgpuFlags & MGPU_SURF_LIMITED))) {
    const ULONG slots = device->ulFrameSlots < MGPU_MAX_GPUS ? device->ulFrameSlots : MGPU_MAX_GPUS;
    for (ULONG i = 0; i < slots; ++i) {
      if (!(device->aulFrameMask[i] & valid)) continue;
      s->aulMgpuSlotWrite[i] = device->ulFrameIndex;
      const ULONG other = s->aulMgpuSlotWrite[(i + 1) % MGPU_MAX_GPUS];
      // The earlier valid bits survive if the next slot wrote the surface one frame before: at
      // frame 10 a slot value of 9 keeps them, 8 does not.
      if (slots == MGPU_MAX_GPUS && other + 1 == device->ulFrameIndex) valid |= ulValid(s);
    }
  }
  vSetValid(s, valid);
  if (s->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) {
    if (SurfRecord* ms = pMgpuCompanionMsSurface(s)) vSetValid(ms, valid);
  }
}

// Brings the content to GPU 0, whose copy the CPU writes. Without bit 0 of request, the lock needs
// the lock-sync mark and AFR, and a reading lock ends early if GPU 0 is already valid. The early
// returns leave busy untouched.
LONG lMgpuSurfSyncForLock(ULONG* busy, DeviceRecord* device, SurfRecord* s, ULONG lockFlags, ULONG request) {
  if (!device || !s || s->ulKind == 5) return 0;
  if (s->ulMgpuFlags & MGPU_SURF_SUPER_AA_ASK) lMgpuSuperAaPrepare(device, s);
  const bool forced = (request & 0x1) != 0;
  const bool read = (lockFlags & SURF_LOCK_WRITE_ONLY) == 0 && (lockFlags & SURF_LOCK_DISCARD) == 0;
  if (!forced) {
    if (!(s->ulMgpuMarks & MGPU_MARK_LOCK_SYNC)) return 0;
    if (read && (ulValid(s) & 1)) return 0;
    if (!bAfrOn(device)) return 0;
  }
  if (!bSurfIsNonLocal(device, s)) {
    const ULONG all = ulMgpuAllMask(device);
    const ULONG from = (s->ulMgpuMarks & MGPU_MARK_LOCK_FROM_OTHERS) ? all & ~1u : ulMgpuMask(device, 2);
    const bool copied = bTransfer(device, s, from & ~1u, 1, 0);
    vMgpuPushMask(device, all);
    lMgpuSync(device, 0, all, all);
    vPopApply(device);
    // If the frame ran on GPU 1 alone, from is 2 and the copy must succeed before bit 0 is set. If
    // it ran on GPU 0 alone, no source remains and the transfer fails, yet GPU 0 already holds the
    // content.
    if (bAfrOn(device) && (copied || !(from & ~1u))) vSetValid(s, ulValid(s) | 1);
  }
  if (busy) *busy = 0;
  return 0;
}

LONG lMgpuSurfSyncAfterUnlock(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s || s->ulKind == 5) return 0;
  const ULONG all = ulMgpuAllMask(device);
  const bool afr = bAfrOn(device);
  if (afr) vMgpuPushMask(device, all);
  const ULONG flags = bSurfIsNonLocal(device, s) ? MGPU_XFER_PASS_BIT2 : 0;
  const bool copied = bTransfer(device, s, 1, all & ~1u, flags) || (all & ~1u) == 0;
  lMgpuSync(device, 0, all, all);
  vCmdBufFlushPending(device);
  // This must come before the AFR block, which overrides the valid bits set here with what the
  // copy reached. Outside AFR the bits set here stand.
  vMgpuSurfMarkWritten(device, s);
  if (afr) {
    // GPU 0 holds what the CPU wrote; the others only when the copy reached them.
    vSetValid(s, copied ? all : 1);
    vPopApply(device);
  }
  return 0;
}

void vMgpuPrimaryTransfer(DeviceRecord* device) {
  SurfRecord* p = device ? device->pSurfDesktopPrimary : nullptr;
  if (!p || !(p->ulMgpuMarks & MGPU_MARK_GDI_PENDING)) return;
  // The mark is dropped before the checks, so a non-local or already handled primary is not looked
  // at again until the mark is set anew.
  p->ulMgpuMarks &= ~MGPU_MARK_GDI_PENDING;
  if (bSurfIsNonLocal(device, p) || (p->ulMgpuMarks & MGPU_MARK_HANDLED)) return;
  bMgpuWaitSurfaceIdle(device, p);
  const ULONG all = ulMgpuAllMask(device);
  bTransfer(device, p, 1, all & ~1u, 0);
  lMgpuSync(device, 0, all, all);
}

LONG lMgpuPrimarySync(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s) return 0;
  if (!(s->ulMgpuFlags & MGPU_SURF_GDI_WRITTEN) || !(s->ulMgpuMarks & MGPU_MARK_GDI_PENDING)) return 0;
  vMgpuPrimaryTransfer(device);
  // The surface passed in need not be the desktop primary whose mark was cleared by the transfer,
  // so its own mark is cleared too.
  s->ulMgpuMarks &= ~MGPU_MARK_GDI_PENDING;
  auto slot = reinterpret_cast<PFN_MGPU_SURFACE_OP>(device->Hwl.pfnMgpuFillPrimary);
  return slot ? slot(device, s) : 0;
}

LONG lMgpuSuperAaPrepare(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s) return 0;
  if (device->ulMgpuMode != 4) {
    s->ulMgpuFlags &= ~(MGPU_SURF_SUPER_AA_ASK | MGPU_SURF_SUPER_AA_DONE);
    return 0;
  }
  if (s->ulMgpuFlags & MGPU_SURF_SUPER_AA_DONE) return 0;
  // Set before the slot is looked up, so a repeated call returns early even if there was no slot.
  // Leaving mode 4 or a blit that hands the request on clears it.
  s->ulMgpuFlags |= MGPU_SURF_SUPER_AA_DONE;
  auto slot = reinterpret_cast<PFN_MGPU_SYNC_SURFACE>(device->Hwl.pfnMgpuSyncSurface);
  if (!slot) return 0;
  MgpuSyncSurfaceRequest r{0, s};
  return slot(device, &r);
}

LONG lMgpuSurfHook(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s || !ulSet(device, SET_GemelVisualConfirm) || !bMgpuModeOn(device)) return 0;
  auto slot = reinterpret_cast<PFN_MGPU_SURFACE_OP>(device->Hwl.pfnMgpuVisualConfirm);
  return slot ? slot(device, s) : 0;
}

void vMgpuBltSyncRequest(DeviceRecord* device, SurfRecord* d, SurfRecord* s, ULONG bltFlags) {
  if (!device || !s || !d) return;
  const bool present = (bltFlags & (1u << 27)) != 0;
  if (s->ulMgpuFlags & MGPU_SURF_SUPER_AA_ASK) {
    // The request is met now if the content is about to leave for a present, a non-local target or
    // from a flip surface. Otherwise it moves on to the destination, whose done flag is cleared so
    // that it can be met there.
    if (present || bSurfIsNonLocal(device, d) || (s->ulCaps & DDSCAPS_FLIP)) {
      lMgpuSuperAaPrepare(device, s);
    } else {
      d->ulMgpuFlags = (d->ulMgpuFlags & ~MGPU_SURF_SUPER_AA_DONE) | MGPU_SURF_SUPER_AA_ASK;
    }
  }
  const ULONG frame = ulMgpuMask(device, 2);
  if (s->ulMgpuFlags & MGPU_SURF_STALE) {
    const bool local = !bSurfIsNonLocal(device, s);
    if (!present) {
      if (local) {
        lMgpuSync(device, 0, frame, frame);
        bTransfer(device, s, frame, frame, MGPU_XFER_FRAME_LOCAL);
        s->ulMgpuFlags &= ~MGPU_SURF_STALE;
      }
    } else if (local) {
      const ULONG others = ulMgpuAllMask(device) & ~1u;
      lMgpuSync(device, 0, 1, others);
      // The other GPUs copy to GPU 0 here, so no GPU but GPU 0 is renewed and the stale flag stays
      // set, unlike in the branch above.
      bTransfer(device, s, others, 1, MGPU_XFER_FRAME_LOCAL);
    }
    s->ulMgpuFlags |= MGPU_SURF_GDI_WRITTEN2;
    lMgpuSync(device, 0, frame, frame);
  } else if ((d->ulMgpuFlags & MGPU_SURF_SPLIT) && bSurfIsNonLocal(device, d)) {
    lMgpuSync(device, 0, frame, frame);
  }
  // The destination now needs a frame-local transfer of its own, made by the next blit from it or
  // by vMgpuSurfSyncForUse.
  if (d->ulMgpuFlags & MGPU_SURF_SPLIT) d->ulMgpuFlags |= MGPU_SURF_STALE;
}

void vMgpuBltSync(DeviceRecord* device, SurfRecord* target, SurfRecord* source) {
  vMgpuBltSyncRequest(device, target, source, 0);
}

ULONG ulMgpuOverlayReportValue(const DeviceRecord* device, BOOL shown) {
  if (shown) return MGPU_REPORT_OFF;
  if (device->ulMgpuMode == 2 || device->ulMgpuMode == 3) return MGPU_REPORT_SPLIT;
  if (device->ulMgpuMode == 4 && device->Mgpu.ulSuperAaHw) return MGPU_REPORT_SUPER_AA_HW;
  return device->ulAfrMode == 1 ? MGPU_REPORT_AFR : MGPU_REPORT_OFF;
}

void vMgpuOverlayUpdate(BOOL shown, DeviceRecord* device) {
  if (!device) return;
  SurfRecord* primary = device->pSurfCurrentPrimary;
  if (shown && bAfrOn(device) && primary && !device->MgpuSync.ulOverlayFlipped) {
    // The overlay shows GPU 0's content: the primary is shown from GPU 0 once more.
    vMgpuWaitAllIdle(device);
    vMgpuPushMask(device, 1);
    // The flip slot takes a mask of heads, not the head's index.
    if (device->Hwl.pfnFlip) device->Hwl.pfnFlip(device, primary, 1u << ulCurrentHead(device), 0);
    vPopApply(device);
    device->MgpuSync.ulOverlayFlipped = 1;
  }
  // Hiding the overlay rearms the single flip above for the next time it is shown.
  if (!shown) device->MgpuSync.ulOverlayFlipped = 0;
  if (device->ulLinkUsable) ulEscMgpuState(0x1, device, ulMgpuOverlayReportValue(device, shown), 0);
}
