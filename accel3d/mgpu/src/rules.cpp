// Multi-GPU rules per surface and resource: where a surface may be placed, how a finished surface
// is classified, which static buffers stay off the replicated path, and the logo in the primary's
// corner.
#include <cstring>

#include "core/alloc.h"
#include "ddi/ddraw_surface.h"
#include "core/d3d_calls.h"
#include "core/blt.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "mgpu/mgpu.h"
#include "mgpu/mode.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

namespace {
constexpr ULONG kAdapterPeerWrites = 1u << 25;
constexpr ULONG kLogoWidth = 160, kLogoHeight = 148;
constexpr ULONG kLogoMinSide = 80;

ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
bool bHas(const SurfRecord* s, ULONG caps) { return (s->ulCaps & caps) != 0; }
bool bKmm(const DeviceRecord* device) { return device->Ks.bKmmInUse != 0; }
bool bBig(const DeviceRecord* device, const SurfRecord* s) {
  return s->ulWidth >= ulSet(device, SET_GemelSplitThresholdW) && s->ulHeight >= ulSet(device, SET_GemelSplitThresholdH);
}

void vDrop(PVOID list, ULONG kind) {
  if (list) vListRemoveValue(static_cast<ULONG*>(list), kind);
}

// Starts from an undivided surface, with the X split at the full width so that one part holds
// everything, and then narrows it in two stages. A later stage overwrites the split point of an
// earlier one. A surface that meets neither condition keeps the whole-surface partition.
void vSplitPartition(DeviceRecord* device, SurfRecord* s, bool nonLocal, bool big) {
  ULONG* p = s->aulMgpuSplit;
  p[SPLIT_LEFT] = p[SPLIT_TOP] = 0;
  p[SPLIT_BOTTOM] = s->ulHeight;
  p[SPLIT_Y_IN_USE] = 0;
  p[SPLIT_WIDTH] = s->ulWidth;
  p[SPLIT_HEIGHT] = s->ulHeight;
  p[SPLIT_X] = p[SPLIT_X_IN_USE] = s->ulWidth;
  // A non-local render target gets the split flag at any size, but its split point moves only when
  // it is also big. At width 1024 a big one is cut at 512 and a small one keeps 1024.
  if (nonLocal && bHas(s, DDSCAPS_3DDEVICE)) {
    s->ulMgpuFlags |= MGPU_SURF_SPLIT;
    if (big) p[SPLIT_X] = p[SPLIT_X_IN_USE] = s->ulWidth / 2;
  }
  if (!big || !(bHas(s, DDSCAPS_ZBUFFER) || bHas(s, DDSCAPS_3DDEVICE))) return;
  // These defaults stay in force for a depth surface that is neither a texture nor a render
  // target, so it is cut along X without reading any setting.
  ULONG px = 50, py = 0;
  if (bHas(s, DDSCAPS_TEXTURE)) {
    px = ulSet(device, SET_GemelSplitTextureX);
    py = ulSet(device, SET_GemelSplitTextureY);
  } else if (bHas(s, DDSCAPS_3DDEVICE)) {
    px = ulSet(device, SET_GemelSplitRTargetX);
    py = ulSet(device, SET_GemelSplitRTargetY);
  }
  // Two zero settings turn this stage off, but whatever the non-local stage set above stays.
  if (!px && !py) return;
  // A depth surface gets a split point without the flag, so a reader must not take the flag as the
  // sign that the partition was changed.
  if (!bHas(s, DDSCAPS_ZBUFFER)) s->ulMgpuFlags |= MGPU_SURF_SPLIT;
  if (px) {
    // X wins when both settings are nonzero; py is used only when px is 0, and SPLIT_X then keeps
    // its earlier value.
    p[SPLIT_X] = p[SPLIT_X_IN_USE] = ulMgpuSplitPoint(s->ulWidth, px);
  } else {
    p[SPLIT_Y_IN_USE] = ulMgpuSplitPoint(s->ulHeight, py);
  }
}
}  // namespace

BOOL bMgpuInvisiblePeerOk(const DeviceRecord* device) {
  return bMgpuPeerWriteOn(device) && ulSet(device, SET_GemelAllow1StepP2PInvisible) ? TRUE : FALSE;
}

// Only ever removes kinds from the caller's list. The rules are tested independently, so one
// request can match several of them, and none depends on what an earlier one dropped.
void vMgpuFilterPlacement(PVOID list, DeviceRecord* device, PVOID request) {
  if (!device || !list || !request) return;
  const auto* s = static_cast<const SurfRecord*>(request);
  const ULONG h = device->Mgpu.ulHwSplitMode, a = device->Mgpu.ulHwAfrMode;
  const bool m = bKmm(device), heap0 = (device->Mgpu.ulSurfHeapFlags & 1) != 0;
  const bool heap1 = (device->Mgpu.ulSurfHeapFlags & 2) != 0;
  const bool rt = bHas(s, DDSCAPS_3DDEVICE), z = bHas(s, DDSCAPS_ZBUFFER);
  const bool keep = m && heap0;  // the manager keeps kind 2 for heap bit 0
  // Without the kernel memory manager, split mode 2 takes only depth surfaces out of non-local
  // memory. With the manager, the next rule covers modes 2 and 3, and render targets as well.
  if (h == 2 && !m && z) vDrop(list, PLACEMENT_NONLOCAL);
  if (m && (h == 3 || h == 2) && (rt || z) && !heap0) vDrop(list, PLACEMENT_NONLOCAL);
  // In mode 4 a render target with a single level may still go non-local; one with more levels may
  // not, and neither may any depth surface.
  if (h == 4 && !keep && ((rt && s->ulLevelCount > 1) || z)) vDrop(list, PLACEMENT_NONLOCAL);
  if (a == 1 && !keep && (rt || z)) vDrop(list, PLACEMENT_NONLOCAL);
  if (m && (h || a) && !heap1 && !bMgpuInvisiblePeerOk(device)) {
    // A depth surface that is mipmapped but not a texture is spared here, while every render
    // target loses the invisible heap.
    if (rt || (z && (!bHas(s, DDSCAPS_MIPMAP) || bHas(s, DDSCAPS_TEXTURE)))) vDrop(list, PLACEMENT_LOCAL_INVISIBLE);
  }
}

// Dropping both local kinds leaves the request with whatever other placements the list already
// held. All the tests must pass first, so any other application id or a clear caps bit leaves the
// list untouched.
void vMgpuFilterPlacementAfr(PVOID list, DeviceRecord* device, const SurfRecord* request) {
  if (!device || !list || !request || device->ulAfrMode != 1) return;
  if (!ulSet(device, SET_GemelProfileSurfHeaps) || device->Mgpu.ulAfrAppId != 124) return;
  if (!(request->ulCaps2 & 0x4)) return;
  vDrop(list, PLACEMENT_LOCAL);
  vDrop(list, PLACEMENT_LOCAL_INVISIBLE);
}

void vMgpuSurfaceFinish(SurfRecord* s, DeviceRecord* device) {
  if (!s || !device) return;
  const MgpuState& m = device->Mgpu;
  // Only these two bits are recomputed from scratch. Others, such as MGPU_SURF_ONE_GPU, carry over
  // from before the call.
  s->ulMgpuFlags &= ~(MGPU_SURF_SPLIT | MGPU_SURF_STALE);
  const bool nonLocal = bSurfIsNonLocal(device, s) != 0;
  const bool big = bBig(device, s);
  const bool rt = bHas(s, DDSCAPS_3DDEVICE), z = bHas(s, DDSCAPS_ZBUFFER), tex = bHas(s, DDSCAPS_TEXTURE);
  if (device->ulAfrMode == 1) {
    if (m.ulAfrThresholdsOn && !nonLocal && !bHas(s, DDSCAPS_FLIP) && (rt || z || tex)) {
      // A mipmap level is judged by the top of its chain, so that the whole chain is classed
      // alike: a 64x64 level under a 1024x1024 top is tested as 1024x1024. Both bounds are
      // inclusive.
      const SurfRecord* top = bHas(s, DDSCAPS_MIPMAP) && s->pChainTop ? s->pChainTop : s;
      const bool within = top->ulWidth >= m.ulAfrLowerW && top->ulWidth <= m.ulAfrUpperW &&
                          top->ulHeight >= m.ulAfrLowerH && top->ulHeight <= m.ulAfrUpperH;
      if (within && !(s->ulMgpuFlags & MGPU_SURF_NO_THRESHOLD)) s->ulMgpuFlags |= MGPU_SURF_ONE_GPU;
    }
    vMgpuAppSurfaceClass(device, s);
    vMgpuProfileSurfaceClass(device, s);
  }
  const ULONG mode = device->ulMgpuMode;
  // A big local render target that is also a texture is split only if at least one of the texture
  // split settings is nonzero; a non-local one is split regardless of size.
  if (mode == 3 && rt && (nonLocal || (big && (!tex || ulSet(device, SET_GemelSplitTextureX) ||
                                               ulSet(device, SET_GemelSplitTextureY))))) {
    s->ulMgpuFlags |= MGPU_SURF_SPLIT;
  }
  if (mode == 4 && nonLocal && rt && !bKmm(device)) s->ulMgpuFlags |= MGPU_SURF_SPLIT;
  if (mode == 2) vSplitPartition(device, s, nonLocal, big);
  // Has to follow the mode rules, because it reads the split flag they have just set.
  if (device->ulLinkUsable && bHas(s, DDSCAPS_FLIP) && (s->ulMgpuFlags & MGPU_SURF_SPLIT)) {
    s->ulMgpuFlags |= MGPU_SURF_GDI_WRITTEN | MGPU_SURF_GDI_WRITTEN2;
  }
}

// Clears bit 1 of the flags for a static vertex (kind 0) or index (kind 1) buffer whose size lies
// in the inclusive range from the settings. Other kinds, and sizes outside the range, leave the
// flags as the caller passed them.
void vMgpuTrackResourceRule(DeviceRecord* device, ULONG bufferKind, ULONG size, ULONG* flags, BOOL isStatic) {
  if (!device || !flags || !isStatic || device->Mgpu.ulNonLocalStaticVb != 1) return;
  ULONG lower, upper;
  if (bufferKind == 0) {
    lower = ulSet(device, SET_GemelNonLocalStaticVBLowerThreshold);
    upper = ulSet(device, SET_GemelNonLocalStaticVBUpperThreshold);
  } else if (bufferKind == 1) {
    lower = ulSet(device, SET_GemelNonLocalStaticIBLowerThreshold);
    upper = ulSet(device, SET_GemelNonLocalStaticIBUpperThreshold);
  } else {
    return;
  }
  if (size >= lower && size <= upper) *flags &= ~0x2u;
}

// The side is 8% of the width, rounded down, but at least 80, and the height keeps the 160:148
// shape. Width 1920 gives side 153 and height 141, so the rectangle is 1767, 0, 1920, 141. Width
// 800 would give 64, so 80 is used, with height 74.
void vMgpuLogoRect(ULONG width, LONG* rect) {
  if (!rect) return;
  ULONG side = width * 8 / 100;
  if (side < kLogoMinSide) side = kLogoMinSide;
  rect[0] = static_cast<LONG>(width) - static_cast<LONG>(side);
  rect[1] = 0;
  rect[2] = static_cast<LONG>(width);
  rect[3] = static_cast<LONG>(side * kLogoHeight / kLogoWidth);
}

void vMgpuLogoCreate(DeviceRecord* device) {
  if (!device || device->Afr.pSurfLogo) return;
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f);
  f.dwFlags = DDPF_FOURCC;
  f.dwFourCC = FOURCC_DXT5;
  SurfRecord* s = pSurfCreateInternalRect(&f, device, kLogoWidth, kLogoHeight);
  if (!s) return;
  // The built-in image: 37 rows of 40 blocks, 16 bytes a block; a plain colour block pattern.
  constexpr ULONG kRows = kLogoHeight / 4, kBlocks = kLogoWidth / 4, kPitch = kBlocks * 16;
  // Static storage keeps these 23680 bytes off the stack.
  static BYTE image[kRows * kPitch];
  for (ULONG i = 0; i < sizeof(image); i += 16) {
    image[i] = image[i + 1] = 0xFF;  // alpha end points: opaque
    // Both colour end points of a block are equal and the index bits stay zero, so each block is
    // one solid colour. The pattern repeats every 8 blocks and a row has 40, so every row starts
    // at the same value and the result is vertical stripes.
    image[i + 8] = image[i + 9] = image[i + 10] = image[i + 11] = static_cast<BYTE>(0x10 * ((i / 16) % 8));
  }
  // The upload runs under the mask of all GPUs so that each one gets the image. The popped mask
  // must go back into the command buffer afterwards, or later commands would keep the wide mask.
  vMgpuPushMask(device, ulMgpuAllMask(device));
  DdUploadRequest up{};
  up.pDst = s;
  up.pbSrc = image;
  up.ulSrcPitch = kPitch;
  up.ulWidth = up.ulSrcWidth = kLogoWidth;
  up.ulHeight = up.ulSrcHeight = kLogoHeight;
  lBltFromSysMem(&up, device);
  vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  device->Afr.pSurfLogo = s;
}

void vMgpuLogoFree(DeviceRecord* device) {
  if (!device || !device->Afr.pSurfLogo) return;
  vSurfDestroyInternal(device->Afr.pSurfLogo, device);
  // Clearing the pointer lets vMgpuLogoCreate build the logo again and makes vMgpuDrawLogo skip it
  // until then.
  device->Afr.pSurfLogo = nullptr;
}

void vMgpuDrawLogo(DeviceRecord* device, SurfRecord* target) {
  if (!device || !target || !device->Afr.pSurfLogo || !device->pSurfCurrentPrimary) return;
  LONG r[4];
  vMgpuLogoRect(device->pSurfCurrentPrimary->ulWidth, r);
  // The position comes from the primary's width, not the target's, so a smaller target is skipped:
  // with a 1920 wide primary, a 1024 wide target gets no logo.
  if (r[2] > static_cast<LONG>(target->ulWidth) || r[3] > static_cast<LONG>(target->ulHeight)) return;
  SurfRecord* logo = device->Afr.pSurfLogo;
  DdRectRequest q = CopyRequestOf(target, RECTL{r[0], r[1], r[2], r[3]}, logo,
                                  RECTL{0, 0, static_cast<LONG>(logo->ulWidth), static_cast<LONG>(logo->ulHeight)});
  q.ulRop = ROP_SRCCOPY;
  q.ulFilter = 1;
  // A current companion keeps its image: the logo goes onto the single-sample surface alone.
  const bool current = (target->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && target->pMsaaCompanion &&
                       !bMgpuNeedsSync(device, nullptr, target->pMsaaCompanion);
  if (current) target->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
  lBltRect(device, &q);
  // The flag is put back only if it was set before, since current requires it.
  if (current) target->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
}
