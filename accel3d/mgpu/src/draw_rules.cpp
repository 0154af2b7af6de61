// Draw-time and target-change rules: which targets, textures and depth buffers must be brought up
// to date before a Direct3D operation reads them.
#include <cstring>

#include "core/cmdbuf.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_frontend.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

// The front end's render-state read and format channel mask.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);
ULONG ulFormatChannelMask(ULONG code);

namespace {
ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
bool bCompatAfr(const DeviceRecord* device) { return device->ulAfrMode == 1 && device->Mgpu.ulCompatAfr; }
bool bSplitModes(const DeviceRecord* device) { return device->ulMgpuMode >= 2 && device->ulMgpuMode <= 4; }
bool bZ(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_ZBUFFER) != 0; }

// Copies within this frame's GPUs, with a sync on either side to keep the copy in order with the
// work around it. Both syncs are issued even for a non-local surface, which needs no copy.
void vFrameLocal(DeviceRecord* device, SurfRecord* s) {
  const ULONG frame = ulMgpuMask(device, 2);
  lMgpuSync(device, 0, frame, frame);
  if (!bSurfIsNonLocal(device, s)) {
    const MgpuTransfer t{MGPU_XFER_FRAME_LOCAL, 0, frame, frame, s, s};
    hMgpuTransfer(device, &t);
  }
  lMgpuSync(device, 0, frame, frame);
}

// Stage operation codes that make a stage read the previous frame's content.
bool bOpMarked(ULONG op, BOOL alternate) { return alternate ? op >= 4 && op <= 17 : op >= 7 && op <= 10; }
}  // namespace

// Hands the old target's split values to the new one. Only in mode 2, going from a colour target
// to a depth buffer, can it also trigger a copy.
void vMgpuSyncOnTargetChange(SurfRecord* oldTarget, DeviceRecord* device, SurfRecord* newTarget) {
  if (!oldTarget || !device || !newTarget) return;
  const bool split = device->ulMgpuMode == 2;  // (the super-sampling split value is 0 here)
  if (split && bZ(newTarget) && !bZ(oldTarget)) {
    // Compared before the memcpy below, which would otherwise make the two arrays equal and hide
    // the change.
    const bool changed = std::memcmp(newTarget->aulMgpuSplit, oldTarget->aulMgpuSplit, sizeof(newTarget->aulMgpuSplit));
    std::memcpy(newTarget->aulMgpuSplit, oldTarget->aulMgpuSplit, sizeof(newTarget->aulMgpuSplit));
    if (changed && (newTarget->ulMgpuFlags & MGPU_SURF_SPLIT) && !newTarget->pMsaaCompanion) vFrameLocal(device, newTarget);
    return;
  }
  std::memcpy(newTarget->aulMgpuSplit, oldTarget->aulMgpuSplit, sizeof(newTarget->aulMgpuSplit));
}

// Used before Direct3D reads a surface. Outside compatible AFR, a surface with neither the update
// mark nor the stale flag costs nothing.
void vMgpuSurfSyncForD3d(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s) return;
  const bool update = (s->ulMgpuMarks & MGPU_MARK_NEEDS_UPDATE) != 0;
  const bool stale = (s->ulMgpuFlags & MGPU_SURF_STALE) != 0;
  if (!update && !stale && !bCompatAfr(device)) return;
  // The split modes, and plain AFR with the update mark, use mask kind 2 and respect SKIP.
  // Compatible AFR, and plain AFR where only the stale flag is set, fall to kind 8 and ignore
  // SKIP.
  if (bSplitModes(device) || (device->ulAfrMode == 1 && !device->Mgpu.ulCompatAfr && update)) {
    if (!(s->ulMgpuFlags & MGPU_SURF_SKIP)) vMgpuSurfSyncForUse(s, device, ulMgpuMask(device, 2), 0, TRUE);
  } else {
    vMgpuSurfSyncForUse(s, device, ulMgpuMask(device, 8), 0, TRUE);
  }
}

// Class 1 needs a local surface outside the flip chain that is valid on all GPUs: with two GPUs,
// valid 0x1 against 0x3 gives 2. A null argument also gives 2.
ULONG ulMgpuSurfSyncClass(DeviceRecord* device, const SurfRecord* s, PVOID) {
  if (!device || !s) return 2;
  const ULONG all = ulMgpuAllMask(device) & 0xFF;
  if ((s->ulMgpuValid & all) != all) return 2;
  return !bSurfIsNonLocal(device, s) && !(s->ulCaps & DDSCAPS_FLIP) ? 1 : 2;
}

// With neither flag set, or without a texture record, the answer is TRUE. Either flag narrows it
// to particular surfaces, and a null surface then gives FALSE.
BOOL bMgpuTextureNeedsSync(const MgpuTexRecord* texture, const SurfRecord* s) {
  const ULONG f = texture ? texture->ulFlags : 0;
  const bool b4 = (f & 0x10) != 0, b5 = (f & 0x20) != 0;
  if (!b4 && !b5) return TRUE;
  if (b5 && s && (s->ulCaps & 0x40)) return TRUE;
  return b4 && s && bZ(s) && !(s->ulCaps & DDSCAPS_TEXTURE) ? TRUE : FALSE;
}

// The alternate range is wider: operation 5 counts only with alternate set, operation 8 in both
// cases.
BOOL bMgpuStageOpsMatch(const D3dContext* context, BOOL alternate) {
  if (!context) return FALSE;
  constexpr ULONG kDisabled = 1;
  const ULONG* s0 = context->aulStage[0];
  if (bOpMarked(s0[TSS_COLOR_OP], alternate) || bOpMarked(s0[TSS_ALPHA_OP], alternate)) return TRUE;
  const ULONG* s1 = context->aulStage[1];
  // A disabled colour operation switches the stage off, so its alpha operation must not count
  // either.
  if (s1[TSS_COLOR_OP] != kDisabled && (bOpMarked(s1[TSS_COLOR_OP], alternate) || bOpMarked(s1[TSS_ALPHA_OP], alternate))) {
    return TRUE;
  }
  return FALSE;
}

// Bits 1 and 2 of clearFlags are checked against the depth buffer, bit 0 against target 0. The
// test for id 45 ignores clearFlags, so it can answer TRUE for a call that clears nothing.
BOOL bMgpuDrawNeedsSync(ULONG clearFlags, const D3dContext* context) {
  if (!context || !context->pDevice) return FALSE;
  const DeviceRecord* device = context->pDevice;
  const ULONG compat = device->Mgpu.ulCompatAfrFlags;
  const SurfRecord* z = context->pDepth;
  const SurfRecord* rt = context->apTarget[0];
  if ((clearFlags & 0x6) && ((compat & 0x80) || (z && (z->ulMgpuMarks & MGPU_MARK_NEEDS_UPDATE)))) return TRUE;
  if ((clearFlags & 0x1) && rt && !(rt->ulCaps & DDSCAPS_FLIP) && ((compat & 0x200) || (rt->ulMgpuFlags & 0x4000000))) {
    return TRUE;
  }
  if (device->Mgpu.ulAfrAppId == 45 && z && z->ulWidth == 2048 && z->ulHeight == 2048 && z->ulFormatCode == 76 &&
      !(context->Viewport.ulWidth == 2048 && context->Viewport.ulHeight == 2048)) {
    return TRUE;
  }
  return FALSE;
}

// Colour targets come first because the depth step reads the SPLIT flag that the loop may just
// have set on target 0.
void vMgpuSyncDrawTargets(D3dContext* context) {
  if (!context || !context->pDevice) return;
  DeviceRecord* device = context->pDevice;
  const SurfRecord* z = context->pDepth;
  for (ULONG i = 0; i < 4 && i < D3D_COLOR_TARGETS; ++i) {
    SurfRecord* t = context->apTarget[i];
    // Targets behind an empty slot are not visited.
    if (!t) break;
    // With a multisample companion, the flags go on the companion and not on the target itself.
    if (SurfRecord* ms = t->ulSurfFlags & SURF_FLAG_MSAA_COMPANION ? pMgpuCompanionMsSurface(t) : nullptr) t = ms;
    if (device->ulMgpuMode == 3 && z && z->ulKind == PLACEMENT_NONLOCAL) t->ulMgpuFlags |= MGPU_SURF_SPLIT;
    if (t->ulMgpuFlags & MGPU_SURF_SPLIT) t->ulMgpuFlags |= MGPU_SURF_STALE;
  }
  SurfRecord* depth = context->pDepth;
  if (depth && (context->ulMgpuTargetFlags & (MGPU_CTX_DEPTH_SYNC_A | MGPU_CTX_DEPTH_SYNC_B))) {
    SurfRecord* companion = pMgpuCompanionMsSurface(depth);
    SurfRecord* rt0 = context->apTarget[0];
    if (rt0 && (rt0->ulMgpuFlags & MGPU_SURF_SPLIT)) {
      // Called before the depth buffer gains SPLIT below, so its copy runs only if the flag was
      // already there from earlier.
      vMgpuSyncOnTargetChange(rt0, device, depth);
      if (companion) vMgpuSyncOnTargetChange(rt0, device, companion);
      depth->ulMgpuFlags |= MGPU_SURF_SPLIT;
    } else if (depth->ulMgpuFlags & MGPU_SURF_STALE) {
      // Target 0 is no longer split but the depth buffer still is stale: its content is settled
      // first, and only then are the flags dropped on it and its companion.
      vFrameLocal(device, depth);
      depth->ulMgpuFlags &= ~(MGPU_SURF_SPLIT | MGPU_SURF_STALE);
      if (companion) companion->ulMgpuFlags &= ~(MGPU_SURF_SPLIT | MGPU_SURF_STALE);
    }
  }
  // Leaves the depth buffer marked for vMgpuSurfSyncForD3d, which checks STALE when it is later
  // read as a texture.
  if (depth && !depth->pMsaaCompanion && (depth->ulMgpuFlags & MGPU_SURF_SPLIT)) depth->ulMgpuFlags |= MGPU_SURF_STALE;
}

void vMgpuSyncDrawTextures(D3dContext* context) {
  if (!context || !context->pDevice) return;
  for (const ULONG* sampler : context->aulSampler) {
    auto* t = reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(sampler[SS_TEXTURE]));
    if (!t) continue;
    // Syncs the top of the chain in place of a sublevel, so the marks and flags consulted are
    // those of the top record.
    vMgpuSurfSyncForD3d(context->pDevice, t->pChainTop ? t->pChainTop : t);
  }
}

BOOL bMgpuCompatDepthOk(const D3dContext* context) {
  const SurfRecord* z = context ? context->pDepth : nullptr;
  if (!z || !context->pDevice) return FALSE;
  // This application's 2048 x 2048 shadow depth buffer is rendered into with a smaller viewport.
  if (context->pDevice->Mgpu.ulAfrAppId == 45 && z->ulWidth == 2048 && z->ulHeight == 2048 && z->ulFormatCode == 76 &&
      bCtxWritesDepthStencil(context, z) && !(context->Viewport.ulWidth == 2048 && context->Viewport.ulHeight == 2048)) {
    return TRUE;
  }
  return (z->ulMgpuFlags & MGPU_SURF_ONE_GPU) ? TRUE : FALSE;
}

// Decides afresh on each call: a target that fails any condition clears the context flag left by
// the one before. The request is also copied to the companion.
void vMgpuSuperAaTargetFlag(D3dContext* context, SurfRecord* s) {
  if (!context) return;
  DeviceRecord* device = context->pDevice;
  SurfRecord* companion = pMgpuCompanionMsSurface(s);
  if (device && companion && device->ulMgpuMode == 4 && (s->ulMgpuFlags & MGPU_SURF_SUPER_AA_ASK) &&
      !bSurfIsNonLocal(device, companion)) {
    context->ulMgpuTargetFlags |= MGPU_CTX_SUPER_AA_TARGET;
    companion->ulMgpuFlags |= MGPU_SURF_SUPER_AA_ASK;
  } else {
    context->ulMgpuTargetFlags &= ~MGPU_CTX_SUPER_AA_TARGET;
  }
}

namespace {
// Colour write enables of targets 0-3 as render states.
constexpr ULONG kRsColorWrite[4] = {168, 190, 191, 192};
constexpr ULONG kCompatTargetsOnly = 0x2, kCompatMarkAll = 0x4;

// With mask 0x3 and valid 0x1 the result is true, since one GPU of the mask lacks the content.
bool bNotAllValid(const SurfRecord* s, ULONG mask) { return (s->ulMgpuValid & mask & 0xFF) != (mask & 0xFF); }
void vToTop(DeviceRecord* device, SurfRecord* s) {
  const ULONG top = ulMgpuMask(device, 8);
  if (bNotAllValid(s, top)) vMgpuSurfSyncForUse(s, device, top, 4, TRUE);
}
}  // namespace

// Runs in two phases: targets are first brought up to date where the draw may depend on old
// content, then marked as written. The first phase applies to colour only in compatible AFR, and
// there it leaves flip surfaces out.
void vMgpuTrackDrawTargets(D3dContext* context) {
  if (!context || !context->pDevice) return;
  DeviceRecord* device = context->pDevice;
  const bool compat = bCompatAfr(device);
  const ULONG flags = device->Mgpu.ulCompatAfrFlags;
  SurfRecord* z = context->pDepth;
  auto nonFlip = [&](ULONG i) -> SurfRecord* {
    SurfRecord* t = context->apTarget[i];
    return t && !(t->ulCaps & DDSCAPS_FLIP) ? t : nullptr;
  };
  if (compat && z && (z->ulCaps & DDSCAPS_TEXTURE) && bMgpuCompatDepthOk(context)) {
    // The mask goes to all GPUs before the targets are synced, so they are made valid on each GPU
    // that will draw.
    vMgpuStackReset(device, ulMgpuAllMask(device));
    for (ULONG i = 0; i < 4; ++i) {
      if (SurfRecord* t = nonFlip(i)) vMgpuSurfSyncForUse(t, device, ulMgpuAllMask(device), 4, TRUE);
    }
  }
  if (compat) {
    if ((flags & kCompatTargetsOnly) || !z) {
      const bool invalidOk = ulSet(device, SET_GemelSyncInvalidDRRT) != 0;
      for (ULONG i = 0; i < 4; ++i) {
        SurfRecord* t = nonFlip(i);
        if (t && (t->ulMgpuFlags & MGPU_SURF_ONE_GPU) && ((t->ulCaps & 0x200) || invalidOk)) vToTop(device, t);
      }
    } else {
      // Id 159 uses the wider range of stage operations. Only targets without ONE_GPU are synced
      // here, the reverse of the branch above.
      if (bMgpuStageOpsMatch(context, device->Mgpu.ulAfrAppId == 159)) {
        for (ULONG i = 0; i < 4; ++i) {
          SurfRecord* t = nonFlip(i);
          if (t && !(t->ulMgpuFlags & MGPU_SURF_ONE_GPU)) vToTop(device, t);
        }
      }
      const SurfRecord* rt0 = context->apTarget[0];
      if (rt0 && (rt0->ulMgpuFlags & MGPU_SURF_ONE_GPU)) vMgpuStackReset(device, ulMgpuAllMask(device));
    }
  }
  for (ULONG i = 0; i < 4; ++i) {
    SurfRecord* t = context->apTarget[i];
    if (!t) continue;
    const bool all = !compat || (flags & kCompatMarkAll);
    // A target counts as written only if an enabled channel exists in its format: write mask 0x8
    // against channel mask 0x7 gives 0 and skips it.
    if (!all && !(ulGetRenderState(context, kRsColorWrite[i]) & ulFormatChannelMask(t->ulFormatCode))) continue;
    vMgpuSurfMarkWritten(device, t);
    // Being written uses up the pending repeat count.
    if ((t->ulMgpuFlags & MGPU_SURF_PENDING_COUNT) && t->ulMgpuRepeat) t->ulMgpuRepeat = 0;
  }
  if (!z) return;
  if (ulSet(device, SET_GemelForceZsyncEnable) && !compat) {
    vMgpuSurfMarkWritten(device, z);
    return;
  }
  // Comes before the write test because a depth buffer that is only tested against is still read;
  // it is synced but not marked.
  if (compat) vToTop(device, z);
  if (compat && !(flags & kCompatMarkAll) && !bCtxWritesDepthStencil(context, z)) return;
  vMgpuSurfMarkWritten(device, z);
}

// An empty dirty range, start at or past end, needs no copy. A non-local buffer is sent only when
// bKmmInUse is set and the buffer has the managed-copy flag. The range is not reset here.
void vMgpuBufferSync(DeviceRecord* device, BufRecord* buffer) {
  if (!device || !buffer || buffer->ulDirtyStart >= buffer->ulDirtyEnd) return;
  constexpr ULONG kBufferPlacementLocal = 1;
  constexpr ULONG kBufferManagedCopy = 0x4000;
  const bool local = buffer->ulPlacement == kBufferPlacementLocal;
  if (local) {
    lMgpuBufferBroadcast(device, buffer, 0);
  } else if (device->Ks.bKmmInUse && (buffer->ulFlags & kBufferManagedCopy)) {
    lMgpuBufferBroadcast(device, buffer, MGPU_BUFCOPY_NONLOCAL);
  }
}

void vMgpuSyncDrawBuffers(D3dContext* context) {
  if (!context || !context->pDevice) return;
  // The index buffer is synced whether or not the draw is indexed; a null one is ignored by
  // vMgpuBufferSync.
  vMgpuBufferSync(context->pDevice, context->Index.pBuffer);
  for (ULONG i = 0; i < 16 && i < D3D_STREAMS; ++i) {
    // Only streams in the mask are synced: 0x5 selects streams 0 and 2.
    if (context->ulStreamMask & (1u << i)) vMgpuBufferSync(context->pDevice, context->aStreams[i].pBuffer);
  }
}
