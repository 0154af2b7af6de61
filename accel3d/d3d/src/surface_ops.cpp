// DrawPrimitives2 surface operations: rectangle blits, texture and volume blits between mip chains,
// buffer copies, clears of the bound targets, colour fills and mip levels made on request. Every
// rectangle and box from the command stream is checked against its surface before anything is copied.
#include <algorithm>
#include <cstring>

#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/private_surface.h"
#include "core/surf_create.h"
#include "core/surf_record.h"
#include "core/surf_side.h"
#include "d3d/d3d_msaa.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "swvertex/swv_glue.h"
#include "tex_compress.h"
#include "ddi/ddraw_surface.h"
#include "dp2_private.h"
#include "gpu_mask.h"
#include "ibo_reorder.h"
#include "hwl/helpers.h"
#include "mgpu/afr.h"
#include "mgpu/app.h"
#include "mgpu/mgpu.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

// The words the family-8 record has no room for live in the surface's side record.
void vSurfMirrorStale(const SurfRecord* surface) {
  SurfSideRecord* side = pSurfSide(surface, FALSE);
  if (side && side->bKeepsMirror && side->pMirror) side->bMirrorCurrent = 0;
}

// A depth format's stencil bit depth and mask sit where a colour format keeps its red and blue masks.
BOOL bSurfHasStencil(const SurfRecord* depth) { return depth->PixelFormat.dwRBitMask || depth->PixelFormat.dwBBitMask; }

ULONG ulSurfClearHeight(const SurfRecord* surface) {
  const SurfSideRecord* side = pSurfSide(surface, FALSE);
  return side && side->bAltHeight ? side->ulAltHeight : surface->ulHeight;
}

namespace {
constexpr ULONG kKnownClear = 0x20;  // driver flag word: the surface holds the recorded fill values
}  // namespace

BOOL bSurfRecordKnownClear(SurfRecord* surface, FLOAT depth, ULONG stencil) {
  SurfSideRecord* side = pSurfSide(surface, TRUE);
  // Without its values the flag would promise a content nobody can restore.
  if (!side) {
    surface->ulSurfFlags2 &= ~kKnownClear;
    return FALSE;
  }
  side->fKnownClearDepth = depth;
  side->ulKnownClearStencil = stencil;
  surface->ulSurfFlags2 |= kKnownClear;
  return TRUE;
}

BOOL bSurfKnownClear(const SurfRecord* surface, FLOAT* depth, ULONG* stencil) {
  const SurfSideRecord* side = (surface->ulSurfFlags2 & kKnownClear) ? pSurfSide(surface, FALSE) : nullptr;
  if (!side) return FALSE;
  *depth = side->fKnownClearDepth;
  *stencil = side->ulKnownClearStencil;
  return TRUE;
}

namespace {

constexpr ULONG kCapsOffscreen = DDSCAPS_OFFSCREENPLAIN;
constexpr ULONG kCapsFlip = 0x10, kCapsSystemMemory = 0x800, kCapsTarget = 0x2000, kCapsVideoMemory = 0x4000;
constexpr ULONG kCaps2CubeMap = 0x200;
constexpr ULONG kCaps3AutoGenMips = 0x800;
constexpr ULONG kSurfContentUndefined = 0x08000000;
constexpr ULONG kSurfNoUpload = 0x40000000;
// Driver flag word (ulSurfFlags2).
constexpr ULONG kDrvCompressedBacking = 0x2, kDrvConsistencyKnown = 0x200, kDrvStencilWritten = 0x80, kDrvMipsDone = 0x400, kDrvUniform = 0x20000000;
constexpr ULONG kDrvMipsGenerated = 0x1;
constexpr ULONG kRectFlags = 0x10000;
constexpr ULONG kMsaaOn = 0x1;
constexpr ULONG kBltPoint = 1, kBltLinear = 2;
constexpr ULONG kClearColor = 1, kClearDepth = 2, kClearStencil = 4, kClearViewport = 8;
constexpr ULONG kAppNoColorClear = 85, kAppNoClearSubmit = 161;
constexpr ULONG kForcedAa = 2;  // the antialiasing mode word: forced by the driver
constexpr ULONG kProfNoColorClear = 0x800, kProfNoDepthClear = 0x1000;
constexpr ULONG kRsScissorTest = 174;
constexpr ULONG kDirtyColorCleared = 0x4000000, kDirtyDepthCleared = 0x8000000;
constexpr ULONG kBusyTries = 4096;
constexpr HRESULT kDriverInternalError = MakeDdHresult(0x827);
constexpr LONG kNotTaken = static_cast<LONG>(0x88760028);  // a service left the operation to the caller

constexpr ULONG FOURCC_ZYNC = MakeFourcc('Z', 'Y', 'N', 'C');
constexpr ULONG FOURCC_TES1 = MakeFourcc('T', 'E', 'S', '1');

constexpr ULONG kAfrActive = 1;
constexpr ULONG kMaskAll = 1, kMaskFrame = 2;
constexpr ULONG kMgpuNoOneGpu = 0x80000000;  // the multi-GPU flag word: never made a one-GPU surface
constexpr ULONG kAppBufferCopyOnFrameGpus = 262;
constexpr ULONG kBufGpuWritten = 0x4000;
constexpr ULONG kSyncReasonMips = 6;

SurfHandleNode* pNode(D3dContext* ctx) { return static_cast<SurfHandleNode*>(ctx->pSurfNode); }
DeviceRecord* pDev(D3dContext* ctx) { return ctx->pDevice; }

ULONG ulFourcc(const SurfRecord* s) { return (s->PixelFormat.dwFlags & DDPF_FOURCC) ? s->PixelFormat.dwFourCC : 0; }
bool bCommandSurface(const SurfRecord* s) { return ulFourcc(s) == FOURCC_ZYNC || ulFourcc(s) == FOURCC_TES1; }
bool bBlockFormat(ULONG f) {
  return f == FOURCC_DXT1 || f == FOURCC_DXT2 || f == FOURCC_DXT3 || f == FOURCC_DXT4 || f == FOURCC_DXT5 ||
         f == FOURCC_ZYN1 || f == FOURCC_ZYN2;
}
bool bPackedYuv(const SurfRecord* s) {
  ULONG a, b;
  const ULONG f = ulFourcc(s);
  return f && bIsYuvFourCC(f) && !bPlanarShifts(f, &a, &b);
}
bool bInSystemMemory(const SurfRecord* s) { return (s->ulCaps & kCapsSystemMemory) != 0; }
SurfRecord* pTop(SurfRecord* s) { return s->pChainTop ? s->pChainTop : s; }
const TexRecord* pTex(const SurfRecord* s) { return static_cast<const TexRecord*>(s->pTexRecord); }

RECTL RectAt(const BYTE* r) {
  return {static_cast<LONG>(ulDp2Word(r)), static_cast<LONG>(ulDp2Word(r, 4)), static_cast<LONG>(ulDp2Word(r, 8)),
          static_cast<LONG>(ulDp2Word(r, 12))};
}
// Well formed and inside [0, width] x [0, height].
bool bRectInside(const RECTL& r, ULONG width, ULONG height) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && ULONG(r.right) <= width &&
         ULONG(r.bottom) <= height;
}
ULONG ulWidthOf(const RECTL& r) { return ULONG(r.right - r.left); }
ULONG ulHeightOf(const RECTL& r) { return ULONG(r.bottom - r.top); }

// Waits while a flip still holds the surface; each try waits for the surface's fence, and a fence the
// services lost ends the wait with a failure instead of a spin.
HRESULT dWaitIdle(DeviceRecord* device, SurfRecord* s) {
  for (ULONG i = 0; i < kBusyTries; ++i) {
    if (!ulSurfBusy(device, s)) return S_OK;
    if (s->ulFence) {
      ulFenceWait(s->ulFence, device, TRUE, 0);
      if (bFenceLost(s->ulFence, device)) return kDriverInternalError;
    }
    vBusyBackoff(device);
  }
  return kDriverInternalError;
}

void vMarkUsedAndSubmit(D3dContext* ctx, SurfRecord* a, SurfRecord* b) {
  SurfRecord* list[2] = {a, b};
  vCmdBufMarkSurfacesUsed(ctx->pCmdBuf, 2, list);
  vCmdBufSubmitIfWork(pDev(ctx));
}

void vMarkChanged(SurfRecord* dst) {
  pSurfMarkDirty(dst);
  SurfRecord* top = pTop(dst);
  if (top->pTexRecord) top->ulSurfFlags2 &= ~kDrvUniform;
  dst->ulSurfFlags &= ~kSurfContentUndefined;
}

bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == kAfrActive; }

// Under alternate frames a copy runs on every GPU (class 1) or on the frame's (class 2). A one-GPU
// source (bit 0 of the multi-GPU flag word) makes a local, non-flip destination one as well. Any
// other source takes the destination's class only when its texture's kind asks for a sync: a volume
// or colour-keyed texture another GPU wrote reaches this frame's GPU alone. The device keeps no
// mask-mode word, so its bit 0 reads clear.
ULONG ulBltSyncClass(DeviceRecord* device, SurfRecord* src, SurfRecord* dst) {
  const bool syncOn = bMgpuModeOn(device);
  if (src->ulMgpuFlags & MGPU_SURF_ONE_GPU) {
    if (dst->ulMgpuFlags & MGPU_SURF_ONE_GPU) return kMaskAll;
    if (!syncOn || bSurfIsNonLocal(device, dst) || (dst->ulCaps & kCapsFlip)) return kMaskFrame;
    if (!(dst->ulMgpuFlags & kMgpuNoOneGpu)) dst->ulMgpuFlags |= MGPU_SURF_ONE_GPU;
    return kMaskAll;
  }
  if (syncOn) {
    const TexRecord* tex = pTex(pTop(src));
    const MgpuTexRecord view{tex ? tex->ulFlags : 0, 0, 0, {}};
    return bMgpuTextureNeedsSync(&view, src) ? ulMgpuSurfSyncClass(device, dst, src) : kMaskFrame;
  }
  return (src->ulCaps & kCapsOffscreen) ? ulMgpuSurfSyncClass(device, dst, src) : kMaskFrame;
}

// Packed YUV holds two pixels a word: a one-pixel rectangle of a one-pixel-wide surface copies both.
void vWidenPackedYuv(RECTL* r, const SurfRecord* s) {
  if (ulWidthOf(*r) == 1 && s->ulWidth == 1) r->right += 1;
}

}  // namespace

// ---- ops 81 and 96: rectangle blits ----

HRESULT dDp2SurfaceBlt(ULONG dstLevel, D3dContext* ctx, ULONG srcHandle, ULONG srcLevel, ULONG dstHandle,
                       const RECTL* srcRect, const RECTL* dstRect, ULONG flags) {
  DeviceRecord* device = pDev(ctx);
  SurfRecord* dst = pHandleToTextureLevel(dstHandle, pNode(ctx), dstLevel);
  SurfRecord* src = pHandleToTextureLevel(srcHandle, pNode(ctx), srcLevel);
  if (!dst || !src) return E_INVALIDARG;
  // A blit that carries a private-surface command is that command's, whatever its answer.
  // The command code is read from the source rectangle; the point is where the copy would land.
  const POINTL at{dstRect->left, dstRect->top};
  const LONG offered = lPrivSurfBltCommand(ctx, src, dst, &at, srcRect);
  if (offered != kNotTaken) return offered;
  if (bCommandSurface(dst) || bCommandSurface(src)) return S_OK;
  if (!bRectInside(*srcRect, src->ulWidth, src->ulHeight) || !bRectInside(*dstRect, dst->ulWidth, dst->ulHeight)) {
    return E_INVALIDARG;
  }
  HRESULT hr = dWaitIdle(device, dst);
  if (hr != S_OK) return hr;
  for (SurfRecord* t : {src, dst}) {
    if (t->ulSurfFlags2 & kDrvCompressedBacking) bSurfSwapBacking(device, t, TRUE);
  }
  RECTL s = *srcRect, d = *dstRect;
  if (bBlockFormat(ulFourcc(dst))) {
    vBlockRectFromPixels(ulFourcc(dst), &d, dstRect);
  } else if (bPackedYuv(dst)) {
    vWidenPackedYuv(&d, dst);
  }
  if (bBlockFormat(ulFourcc(src))) {
    vBlockRectFromPixels(ulFourcc(src), &s, srcRect);
  } else if (bPackedYuv(src) && bPackedYuv(dst)) {
    vWidenPackedYuv(&s, src);
  }

  // A partial write into a multisampled destination keeps the rest of its companion's samples.
  const bool whole = dstRect->left == 0 && dstRect->top == 0 && ulWidthOf(*dstRect) == dst->ulWidth && ulHeightOf(*dstRect) == dst->ulHeight;
  if ((dst->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && (ctx->ulMsaaFlags & kMsaaOn) &&
      bMgpuIsValid(device, dst->pMsaaCompanion)) {
    if (whole) {
      vMsaaClearLoadPending(device, dst->pMsaaCompanion, 0);
    } else {
      vMsaaCompanionLoad(dst->pMsaaCompanion, ctx);
    }
  }
  vSurfMirrorStale(dst);
  const bool upload = bInSystemMemory(src) && (dst->ulCaps & kCapsVideoMemory) && !(src->ulSurfFlags & kSurfNoUpload);
  ScopedGpuMask mask(device);
  // Under compatible alternate frames a copy out of the chain may read the back buffer the previous
  // frame's GPUs rendered, on those GPUs.
  SurfRecord* reuse = nullptr;
  ULONG reuseMask = 0;
  if (bAfr(device) && (src->ulCaps & kCapsFlip) && !bAfrCanReuseBackBuffer(device, src, dst, &reuse, &reuseMask)) {
    reuse = nullptr;
  }
  if (upload) {
    // What the CPU hands over must reach every GPU.
    if (bAfr(device)) mask.PushKind(kMaskAll);
    auto* bits = static_cast<BYTE*>(bSurfLockMemory(0, device, src, 0, nullptr));
    if (!bits) return D3DERR_LOCKFAILED;
    DdUploadRequest u{};
    u.ulSrcLeft = ULONG(s.left), u.ulSrcTop = ULONG(s.top);
    u.ulDstLeft = ULONG(d.left), u.ulDstTop = ULONG(d.top);
    u.ulWidth = ulWidthOf(d), u.ulHeight = ulHeightOf(d);
    u.pDst = dst;
    u.pbSrc = bits;
    u.ulSrcPitch = src->ulPitch, u.ulBpp = src->ulBpp, u.ulD3dFormat = src->ulFormatCode;
    u.ulSrcWidth = ulWidthOf(s), u.ulSrcHeight = ulHeightOf(s);
    u.ulReserved = (u.ulSrcWidth != u.ulWidth || u.ulSrcHeight != u.ulHeight) ? 1 : 0;  // stretch
    hr = lBltFromSysMem(&u, device);
    bSurfUnlockMemory(device, src);
    if (hr != S_OK) return hr;
    vMarkUsedAndSubmit(ctx, dst, nullptr);
  } else {
    if (bInSystemMemory(dst)) return S_OK;
    if (bAfr(device)) {
      const ULONG kind = ulBltSyncClass(device, src, dst);
      if (reuse) {
        mask.Push(reuseMask);
      } else {
        mask.PushKind(kind);
      }
    }
    DdRectRequest r{};
    r.ulFlags = kRectFlags;
    r.rSrc = s, r.rDst = d;
    r.ulSrcWidth = ulWidthOf(s), r.ulSrcHeight = ulHeightOf(s);
    r.ulDstWidth = ulWidthOf(d), r.ulDstHeight = ulHeightOf(d);
    r.ulRop = ROP_SRCCOPY;
    r.pSrc = reuse ? reuse : src, r.pDst = dst;
    r.ulFilter = (r.ulSrcWidth != r.ulDstWidth || r.ulSrcHeight != r.ulDstHeight) ? RECT_FILTER_STRETCH : 0;
    if (flags & kBltLinear) r.ulFilter = RECT_FILTER_STRETCH;
    if (flags & kBltPoint) r.ulFilter = RECT_FILTER_STAGED;
    hr = lBltRect(device, &r);
    if (hr != S_OK) return hr;
    // A presentation copy the application makes on every frame's GPU holds on all of them.
    if (bAfr(device) && (src->ulCaps & kCapsFlip) && bMgpuAppSkipCopy(device, dst, src)) {
      dst->ulMgpuValid |= ulMgpuAllMask(device) & 0xFF;
    }
    vMarkUsedAndSubmit(ctx, r.pSrc, dst);
  }
  vMarkChanged(dst);
  mask.Pop();
  // What the previous frame's GPUs copied must reach the GPUs of this frame.
  if (reuse) vMgpuSurfSyncForUse(dst, device, ulMgpuMask(device, kMaskFrame), 1, TRUE);
  return S_OK;
}

namespace {

// ---- ops 38 and 63: copies between whole mip chains ----

struct TexBltArgs {
  D3dContext* pContext;
  SurfRecord* pSrc;
  SurfRecord* pDst;
  LONG lDstX, lDstY;
  ULONG ulFront, ulBack;  // source slices, back exclusive
  ULONG ulDstSlice;
  RECTL rect;
};

ULONG ulBlockBytes(ULONG fourcc) { return fourcc == FOURCC_DXT1 || fourcc == FOURCC_ZYN1 ? 8 : 16; }

// With `copy` false only the checks run, so a chain whose later level would fail copies nothing.
HRESULT dCopyLevel(const TexBltArgs& a, SurfRecord* S, SurfRecord* D, ULONG level, RECTL rect, LONG dx, LONG dy,
                   ULONG front, ULONG back, ULONG dstSlice, bool upload, bool copy) {
  DeviceRecord* device = pDev(a.pContext);
  // An empty range copies one row, column or slice; then everything is kept inside the source level.
  if (rect.right == rect.left) rect.right = rect.left + 1;
  if (rect.bottom == rect.top) rect.bottom = rect.top + 1;
  if (back == front) back = front + 1;
  rect.left = std::min<LONG>(rect.left, LONG(S->ulWidth)), rect.right = std::min<LONG>(rect.right, LONG(S->ulWidth));
  rect.top = std::min<LONG>(rect.top, LONG(S->ulHeight)), rect.bottom = std::min<LONG>(rect.bottom, LONG(S->ulHeight));
  const ULONG depth = std::max<ULONG>(S->ulSlices, 1);
  front = std::min(front, depth), back = std::min(back, depth);
  if (front >= back || rect.left >= rect.right || rect.top >= rect.bottom) return S_OK;
  // The destination must hold what arrives.
  if (dx < 0 || dy < 0 || ULONGLONG(dx) + ulWidthOf(rect) > D->ulWidth ||
      ULONGLONG(dy) + ulHeightOf(rect) > D->ulHeight ||
      ULONGLONG(dstSlice) + (back - front) > std::max<ULONG>(D->ulSlices, 1)) {
    return E_INVALIDARG;
  }
  if (!copy) return S_OK;
  vSurfMirrorStale(D);
  // A level on the compressed backing is encoded first; an encode that fails may switch it back.
  if (upload && (D->ulSurfFlags2 & kDrvCompressedBacking)) vTexLevelCompress(S, D, device, level);
  const bool fromScratch = upload && (D->ulSurfFlags2 & kDrvCompressedBacking) && device->D3d.pbCompressScratch;
  if (bPackedYuv(D)) vWidenPackedYuv(&rect, S);
  const ULONG fourcc = ulFourcc(D);
  LONG x = dx, y = dy;
  if (bBlockFormat(fourcc)) {
    x = LONG(ulBlockBytes(fourcc)) * (dx / 4);
    y = dy / 4;
    const RECTL pixels = rect;
    vBlockRectFromPixels(fourcc, &rect, &pixels);
  }
  ULONG srcOffset = S->ulSlicePitch * front, dstOffset = D->ulSlicePitch * dstSlice;
  for (ULONG slice = front; slice < back; ++slice) {
    HRESULT hr;
    if (fromScratch) {
      DdUploadRequest u{};
      u.ulSrcLeft = ULONG(rect.left), u.ulSrcTop = ULONG(rect.top);
      u.ulDstLeft = ULONG(x), u.ulDstTop = ULONG(y);
      u.ulWidth = ulWidthOf(rect), u.ulHeight = ulHeightOf(rect);
      u.pDst = D;
      u.ulDstOffset = dstOffset;
      u.pbSrc = device->D3d.pbCompressScratch;
      u.ulSrcPitch = ulTexScratchPitch(fourcc, S->ulWidth), u.ulBpp = 8, u.ulD3dFormat = D->ulFormatCode;
      u.ulSrcWidth = S->ulWidth, u.ulSrcHeight = S->ulHeight;
      hr = lBltFromSysMem(&u, device);
      // Cleared only once the blocks are uploaded.
      vTexScratchClear(device, S);
    } else if (upload) {
      auto* bits = static_cast<BYTE*>(bSurfLockMemory(0, device, S, 0, nullptr));
      if (!bits) return D3DERR_LOCKFAILED;
      DdUploadRequest u{};
      u.ulSrcLeft = ULONG(rect.left), u.ulSrcTop = ULONG(rect.top);
      u.ulDstLeft = ULONG(x), u.ulDstTop = ULONG(y);
      u.ulWidth = ulWidthOf(rect), u.ulHeight = ulHeightOf(rect);
      u.pDst = D;
      u.ulDstOffset = dstOffset;
      u.pbSrc = bits + srcOffset;
      u.ulSrcPitch = S->ulPitch, u.ulBpp = S->ulBpp, u.ulD3dFormat = S->ulFormatCode;
      u.ulSrcWidth = S->ulWidth, u.ulSrcHeight = S->ulHeight;
      hr = lBltFromSysMem(&u, device);
      bSurfUnlockMemory(device, S);
    } else {
      DdRectRequest r{};
      r.ulFlags = kRectFlags;
      r.rSrc = rect;
      r.rDst = {x, y, x + (rect.right - rect.left), y + (rect.bottom - rect.top)};
      r.ulSrcWidth = r.ulDstWidth = ulWidthOf(rect);
      r.ulSrcHeight = r.ulDstHeight = ulHeightOf(rect);
      r.ulRop = ROP_SRCCOPY;
      r.ulSrcOffset = srcOffset, r.ulDstOffset = dstOffset;
      r.pSrc = S, r.pDst = D;
      const bool overlap = S == D && r.rDst.left < rect.right && rect.left < r.rDst.right &&
                           r.rDst.top < rect.bottom && rect.top < r.rDst.bottom;
      if (overlap) {
        r.ulFlags |= RECT_OVERLAP;
        if (rect.left < r.rDst.left) r.ulFlags |= RECT_OVERLAP | RECT_RIGHT_TO_LEFT;
        if (rect.top < r.rDst.top) r.ulFlags |= RECT_BOTTOM_UP;
      }
      hr = lBltRect(device, &r);
    }
    if (hr != S_OK) return hr;
    srcOffset += S->ulSlicePitch;
    dstOffset += D->ulSlicePitch;
  }
  return S_OK;
}

bool bPowerOfTwo(ULONG v) { return v && !(v & (v - 1)); }

// The filter optimisation's marks after a full upload: uniform content and a consistent mip chain.
// A change of either dirties the stages that sample the texture, so the layer picks its filters again.
void vFilterMarks(D3dContext* ctx, SurfRecord* src, SurfRecord* dst, SurfRecord* dstLevel0, bool slicesCovered,
                  bool consistencyArmed) {
  DeviceRecord* device = pDev(ctx);
  bool uniform = false;
  if (slicesCovered) {
    switch (ulD3dSetting(device, SET_CCTexDetect)) {
      case 1: uniform = bTexIsUniform(ctx, src) != FALSE; break;
      case 2: uniform = true; break;
      case 3: uniform = !bPowerOfTwo(dst->ulWidth) || !bPowerOfTwo(dst->ulHeight); break;
      default: break;
    }
  }
  const bool consistent = consistencyArmed && bTexMipChainConsistent(src, ctx);
  const bool wasUniform = dst->ulSurfFlags2 & kDrvUniform, wasConsistent = dst->ulSurfFlags2 & kDrvMipsDone;
  if (uniform != wasUniform || consistent != wasConsistent) {
    for (ULONG n = 0; n < 16; ++n) {
      if (dst->ulHandle == 0 || ctx->aulSampler[n][SS_HANDLE] != dst->ulHandle) continue;
      ctx->ulSamplerDirtyMask |= 1u << n;
      ctx->aulSamplerDirty[n] |= 0x1;
    }
  }
  if (uniform) {
    dst->ulSurfFlags2 |= kDrvUniform;
  } else {
    dst->ulSurfFlags2 &= ~kDrvUniform;
  }
  if (consistent) {
    if (dstLevel0) dstLevel0->ulSurfFlags2 |= kDrvConsistencyKnown;
    dst->ulSurfFlags2 |= kDrvMipsDone;
  } else {
    pSurfMarkDirty(dst);
    // A changed texture's chain is no longer known to be consistent.
    dst->ulSurfFlags2 &= ~kDrvMipsDone;
  }
}

HRESULT dTexBltLevels(const TexBltArgs& a) {
  SurfRecord* src = a.pSrc;
  SurfRecord* dst = a.pDst;
  if (bInSystemMemory(dst)) return E_INVALIDARG;
  // Profiling that leaves texture uploads out.
  DeviceRecord* device = pDev(a.pContext);
  if ((ulD3dSetting(device, SET_HwProfiling) & 0x80000000) && (ulD3dSetting(device, SET_HwTProfiling) & 0x400000)) {
    return S_OK;
  }
  if (src->ulRecordKind != SURF_KIND_TEXTURE || dst->ulRecordKind != SURF_KIND_TEXTURE || !pTex(src) || !pTex(dst)) {
    return E_INVALIDARG;
  }
  const bool upload = bInSystemMemory(src) && (dst->ulCaps & kCapsVideoMemory);
  // Source level j + offset feeds destination level j.
  const bool tall = src->ulHeight > src->ulWidth;
  ULONG s = tall ? src->ulHeight : src->ulWidth, d = tall ? dst->ulHeight : dst->ulWidth, offset = 0;
  while (s > d && s > 1) s >>= 1, ++offset;
  const ULONG face = (dst->ulCaps2 & kCaps2CubeMap) ? ulCubeFaceFromCaps(dst->ulCaps2) : 0;
  const TexRecord* st = pTex(src);
  const TexRecord* dt = pTex(dst);
  const ULONG levels = std::min(st->ulLevelCount, dt->ulLevelCount);
  const ULONG srcFace = (src->ulCaps2 & kCaps2CubeMap) ? ulCubeFaceFromCaps(src->ulCaps2) : 0;
  const bool full = upload && a.lDstX == 0 && a.lDstY == 0 && a.rect.left == 0 && a.rect.top == 0 &&
                    ULONG(a.rect.right) == src->ulWidth && ULONG(a.rect.bottom) == src->ulHeight;
  vStatsAddTextureUpload(a.pContext, dst, levels, &a.rect);
  const bool volume = (dt->ulFlags & TEX_FLAG_VOLUME) != 0;
  SurfRecord* dstLevel0 = dt->apLevel[face * TEX_LEVELS];
  const bool consistencyArmed = full && !volume && !(dstLevel0 && (dstLevel0->ulSurfFlags2 & kDrvConsistencyKnown)) &&
                                a.pContext->Settings.ulCMipLevel != 0 && bPowerOfTwo(dst->ulWidth) &&
                                bPowerOfTwo(dst->ulHeight);
  ScopedGpuMask mask(device);
  if (full && bAfr(device)) mask.PushKind(kMaskAll);
  HRESULT hr = S_OK;
  for (int pass = 0; pass < 2 && hr == S_OK; ++pass) {
    RECTL rect{a.rect.left >> offset, a.rect.top >> offset, a.rect.right >> offset, a.rect.bottom >> offset};
    LONG dx = a.lDstX >> offset, dy = a.lDstY >> offset;
    ULONG front = a.ulFront >> offset, back = a.ulBack >> offset, slice = a.ulDstSlice >> offset;
    // The compression decision runs once the whole copy is known to fit, before anything is written;
    // a compressed source is read in its own format.
    if (pass == 1) {
      if (src->ulSurfFlags2 & kDrvCompressedBacking) bSurfSwapBacking(device, src, TRUE);
      SurfRecord* fed = offset < TEX_LEVELS && offset < st->ulLevelCount ? st->apLevel[srcFace * TEX_LEVELS + offset] : nullptr;
      if (fed) {
        vTexUploadCompressDecide(a.pContext, fed, dst, dx, dy, rect.left, rect.top, rect.right, rect.bottom);
      }
    }
    for (ULONG j = 0; j < levels && hr == S_OK; ++j) {
      if (j + offset >= TEX_LEVELS || j + offset >= st->ulLevelCount) {
        hr = E_INVALIDARG;
        break;
      }
      SurfRecord* D = dt->apLevel[face * TEX_LEVELS + j];
      SurfRecord* S = st->apLevel[srcFace * TEX_LEVELS + j + offset];
      hr = D && S ? dCopyLevel(a, S, D, j, rect, dx, dy, front, back, slice, upload, pass == 1) : E_INVALIDARG;
      rect.left >>= 1, rect.top >>= 1, dx >>= 1, dy >>= 1, front >>= 1;
      rect.right = (rect.right + 1) / 2, rect.bottom = (rect.bottom + 1) / 2, back = (back + 1) / 2;
      slice >>= 1;
    }
  }
  if (hr != S_OK) return hr;
  // A video-memory source was read by the GPU as well.
  SurfRecord* list[2] = {dst, (st->ulFlags & TEX_FLAG_VIDMEM) ? src : nullptr};
  vCmdBufMarkSurfacesUsed(a.pContext->pCmdBuf, 2, list);
  vCmdBufSubmitIfWork(device);
  if (full && ulD3dSetting(device, SET_CCTexDetect) && ulD3dSetting(device, SET_SorrelAI)) {
    const bool allSlices = a.ulFront == 0 && a.ulBack >= std::max<ULONG>(src->ulSlices, 1);
    vFilterMarks(a.pContext, src, dst, dstLevel0, !volume || allSlices, consistencyArmed);
  } else {
    pSurfMarkDirty(dst);
  }
  return S_OK;
}

// The first 32 dwords of a surface's memory through a CPU lock; false when the lock fails or the
// surface holds fewer bytes.
bool bReadFirstTexels(DeviceRecord* device, SurfRecord* s, ULONG (&texels)[32]) {
  if (ULONGLONG(s->ulPitch) * std::max<ULONG>(s->ulHeight, 1) < sizeof(texels)) return false;
  const auto* bits = static_cast<const BYTE*>(bSurfLockMemory(0, device, s, 0, nullptr));
  if (!bits) return false;
  std::memcpy(texels, bits, sizeof(texels));
  bSurfUnlockMemory(device, s);
  return true;
}

SurfRecord* pTopRecord(D3dContext* ctx, ULONG handle) {
  if (pHandleToBuffer(handle, pNode(ctx))) return nullptr;
  return static_cast<SurfRecord*>(pHandleToSurface(handle, pNode(ctx)));
}

HRESULT dDp2TexBlt(D3dContext* ctx, ULONG srcHandle, ULONG dstHandle, LONG dx, LONG dy, const RECTL* srcRect) {
  if (dstHandle == 0) return S_OK;
  SurfRecord* dst = pTopRecord(ctx, dstHandle);
  SurfRecord* src = pTopRecord(ctx, srcHandle);
  if (!dst || !src) return E_INVALIDARG;
  if (!bRectInside(*srcRect, src->ulWidth, src->ulHeight)) return E_INVALIDARG;
  if (const TexRecord* t = pTex(src)) {
    // Content fingerprints look only at 256 x 256 textures among the first 29 uploads, while
    // detection runs: only those are read back.
    DeviceRecord* device = pDev(ctx);
    const bool examined = (ulD3dSetting(device, SET_ESP) & 1) && ctx->ulAppId == 0 &&
                          device->AppDetect.ulTextureUploads < 29 && src->ulWidth == 256 && src->ulHeight == 256;
    ULONG texels[32];
    const bool read = examined && bReadFirstTexels(device, src, texels);
    const AppTextureDesc seen{src->ulWidth, src->ulHeight, t->ulLevelCount, ulFourcc(src), src->ulFormatCode,
                              src->ulBpp, t->ulFlags, read ? texels : nullptr};
    vAppDetectOnTextureUpload(ctx, &seen);
  }
  TexBltArgs a{ctx, src, dst, dx, dy, 0, 1, 0, *srcRect};
  return dTexBltLevels(a);
}

HRESULT dDp2VolumeBlt(ULONG srcHandle, ULONG dstHandle, D3dContext* ctx, ULONG dx, ULONG dy, ULONG dz, const BYTE* box) {
  SurfRecord* dst = pTopRecord(ctx, dstHandle);
  SurfRecord* src = pTopRecord(ctx, srcHandle);
  if (!dst || !src) return E_INVALIDARG;
  const bool volumes = pTex(src) && pTex(dst) && (pTex(src)->ulFlags & TEX_FLAG_VOLUME) &&
                       (pTex(dst)->ulFlags & TEX_FLAG_VOLUME);
  if (bInSystemMemory(dst) || !volumes) return E_INVALIDARG;
  const RECTL rect = RectAt(box);
  ULONG front = ulDp2Word(box, 16), back = ulDp2Word(box, 20);
  const ULONG depth = std::max<ULONG>(src->ulSlices, 1);
  if (front > depth || back > depth || front >= back) return E_INVALIDARG;
  if (!bRectInside(rect, src->ulWidth, src->ulHeight) || LONG(dx) < 0 || LONG(dy) < 0) return E_INVALIDARG;
  TexBltArgs a{ctx, src, dst, LONG(dx), LONG(dy), front, back, dz, rect};
  return dTexBltLevels(a);
}

}  // namespace

// ---- op 64: buffer to buffer ----

HRESULT dDp2BufferBlt(ULONG dstHandle, D3dContext* ctx, ULONG srcHandle, ULONG srcOffset, ULONG dstOffset, ULONG bytes) {
  DeviceRecord* device = pDev(ctx);
  vStatsAddBufferUpload(ctx, bytes);
  BufRecord* dst = pHandleToBuffer(dstHandle, pNode(ctx));
  BufRecord* src = pHandleToBuffer(srcHandle, pNode(ctx));
  if (!dst || !src || ULONGLONG{srcOffset} + bytes > src->ulSize || ULONGLONG{dstOffset} + bytes > dst->ulSize) {
    return E_INVALIDARG;
  }
  if (bytes == 0) return S_OK;
  if ((dst->ulFlags & BUF_FLAG_SHADOW) && dst->pbShadow && ULONGLONG{dstOffset} + bytes <= dst->ulShadowBytes) {
    BufLockRequest sr{BUF_LOCK_AFTER_GPU_WRITE, 0, nullptr, nullptr};
    if (const auto* from = static_cast<const BYTE*>(pSurfLock(device, src, &sr))) {
      std::memcpy(dst->pbShadow + dstOffset, from + srcOffset, bytes);
      bSurfUnlock(src, device);
    }
  }
  const bool cpu = dst->ulPlacement == 5 || (!bMgpuModeOn(device) && !bSurfIsBusy(device, dst)) ||
                   (dst->ulPlacement == PLACEMENT_NONLOCAL && ulD3dSetting(device, SET_AGPEnable) == 2);
  if (cpu) {
    vSurfDiscardReset(dst, device);
    BufLockRequest sr{BUF_LOCK_AFTER_GPU_WRITE, 0, nullptr, nullptr};
    const auto* from = static_cast<const BYTE*>(pSurfLock(device, src, &sr));
    BufLockRequest dr{BUF_LOCK_WAIT_IDLE, 0, nullptr, nullptr};
    auto* to = from ? static_cast<BYTE*>(pSurfLock(device, dst, &dr)) : nullptr;
    if (to) std::memmove(to + dstOffset, from + srcOffset, bytes);
    if (to) bSurfUnlock(dst, device);
    if (from) bSurfUnlock(src, device);
    if (!to) return D3DERR_LOCKFAILED;
    // The CPU wrote GPU 0's copy only: the range goes over to the other GPUs.
    if (bMgpuModeOn(device) && dst->ulPlacement != PLACEMENT_NONLOCAL) {
      const ULONG end = dstOffset + bytes;  // inside the buffer: checked above
      if (dst->ulDirtyStart >= dst->ulDirtyEnd) {
        dst->ulDirtyStart = dstOffset, dst->ulDirtyEnd = end;
      } else {
        dst->ulDirtyStart = std::min(dst->ulDirtyStart, dstOffset), dst->ulDirtyEnd = std::max(dst->ulDirtyEnd, end);
      }
      lMgpuBufferBroadcast(device, dst, MGPU_BUFCOPY_NONLOCAL);
    }
  } else {
    ScopedGpuMask mask(device);
    if (bAfr(device) && !(ctx->ulAppId == kAppBufferCopyOnFrameGpus && !(dst->ulFlags & kBufGpuWritten))) {
      mask.PushKind(kMaskAll);
    }
    // Buffers that go over lazily are brought up to date on every GPU before the copy reads them.
    if (bMgpuModeOn(device) && device->Mgpu.ulDeferredBufferP2P) {
      vMgpuBufferSync(device, src);
      vMgpuBufferSync(device, dst);
    }
    // What the engine refuses is answered as a failure, with nothing copied.
    if (lBufCopyByBlit(device, src, dst, nullptr, bytes, srcOffset, dstOffset) != S_OK) return E_INVALIDARG;
  }
  bBufferBoundMark(ctx, dst);
  dSwvUpdateBufferCopy(ctx, dst, dst, 0, dstOffset, bytes);
  // Indices reordered from the old bytes are stale; a buffer never reordered stays eligible.
  if (const auto* ibo = static_cast<const IboRecord*>(dst->pIbo); ibo && ibo->ulUsed) {
    vIboReorderRelease(device, dst);
    dst->ulNoReorder = 1;
  }
  return S_OK;
}

namespace {

// ---- op 42: clears of the bound targets ----


// The single-sample surface behind a slot whose surface has a multisample companion.
SurfRecord* pSingleBehind(SurfRecord* s) {
  const auto* c = s ? static_cast<const MsaaCompanion*>(s->pMsaaCompanion) : nullptr;
  return c && c->pSingle ? c->pSingle : s;
}

// One pass: the companion step, then the layer's clear. A single-sample target over a multisampled
// depth target leaves the depth companion as current as its single-sample surface.
HRESULT dClearPass(D3dContext* ctx, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil, const RECTL* rects, ULONG count) {
  DeviceRecord* device = pDev(ctx);
  HRESULT hr = dMsaaClearPrepare(ctx, flags, colour, depth, stencil, rects, count);
  if (hr != S_OK) return hr;
  auto clear = reinterpret_cast<HRESULT(APIENTRY*)(D3dContext*, ULONG, ULONG, FLOAT, ULONG, const RECTL*, ULONG)>(
      device->Hwl.pfnClear);
  if (clear && (hr = clear(ctx, flags, colour, depth, stencil, rects, count)) != S_OK) return hr;
  const SurfRecord* t = ctx->apTarget[0];
  const SurfRecord* z = ctx->pDepth;
  if (t && t->ulSampleCount < 2 && z && z->ulSampleCount > 1 && z->pMsaaCompanion) {
    vMgpuMarkResolved(device, z->pMsaaCompanion, 0);
  }
  return S_OK;
}

HRESULT dDp2Clear(D3dContext* ctx, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil, const RECTL* rects,
                  ULONG count) {
  DeviceRecord* device = pDev(ctx);
  const ULONG profiling = ulD3dSetting(device, SET_HwProfiling);
  if (profiling & kProfNoColorClear) flags &= ~kClearColor;
  if (profiling & kProfNoDepthClear) flags &= ~(kClearDepth | kClearStencil);
  if (ctx->ulAppId == kAppNoColorClear) flags &= ~kClearColor;
  SurfRecord* target = ctx->apTarget[0];
  SurfRecord* z = ctx->pDepth;
  if (!z) flags &= ~(kClearDepth | kClearStencil);
  if (!target || !(flags & (kClearColor | kClearDepth | kClearStencil))) return S_OK;
  ScopedGpuMask mask(device);
  if (bMgpuModeOn(device) && bMgpuDrawNeedsSync(flags, ctx)) mask.PushKind(kMaskAll);
  const bool multisampling = (ctx->ulMsaaFlags & kMsaaOn) != 0;
  if (flags & kClearColor) {
    SurfRecord* single = pSingleBehind(target);
    HRESULT hr = dWaitIdle(device, single);
    if (hr != S_OK) return hr;
    (multisampling ? single : target)->ulSurfFlags &= ~kSurfContentUndefined;
  }
  if (z && (flags & (kClearDepth | kClearStencil)) == kClearDepth && bSurfHasStencil(z) &&
      !(z->ulSurfFlags2 & kDrvStencilWritten)) {
    flags |= kClearStencil;
    stencil = ctx->ulClearStencil;
  } else if (z && (flags & kClearStencil)) {
    z->ulSurfFlags2 &= ~kDrvStencilWritten;
    ctx->ulClearStencil = stencil;
  }
  const D3dViewport& v = ctx->Viewport;
  const RECTL view{LONG(v.ulX), LONG(v.ulY), LONG(v.ulX + v.ulWidth), LONG(v.ulY + v.ulHeight)};
  const bool scissor = ctx->ulInterfaceVersion >= 5 && ulGetRenderState(ctx, kRsScissorTest);
  HRESULT hr = S_OK;
  RECTL depthRect{};
  ULONG depthRects = 0;  // rectangles cleared with depth
  if (flags & kClearViewport) {
    const ULONG passes = count ? count : 1;
    for (ULONG i = 0; i < passes && hr == S_OK; ++i) {
      RECTL r = view;
      if (count) {
        r.left = std::max(rects[i].left, view.left), r.top = std::max(rects[i].top, view.top);
        r.right = std::min(rects[i].right, view.right), r.bottom = std::min(rects[i].bottom, view.bottom);
      }
      if (scissor) {
        r.left = std::max(r.left, ctx->Scissor.left), r.top = std::max(r.top, ctx->Scissor.top);
        r.right = std::min(r.right, ctx->Scissor.right), r.bottom = std::min(r.bottom, ctx->Scissor.bottom);
      }
      if (r.right <= r.left || r.bottom <= r.top) continue;
      ULONG passFlags = flags & (kClearColor | kClearDepth | kClearStencil);
      if (z && (ULONG(r.right - r.left) > z->ulWidth || ULONG(r.bottom - r.top) > z->ulHeight)) {
        passFlags &= ~(kClearDepth | kClearStencil);
      }
      if (ULONG(r.right - r.left) > target->ulWidth || ULONG(r.bottom - r.top) > ulSurfClearHeight(target)) {
        passFlags &= ~kClearColor;
      }
      if (!passFlags) continue;
      hr = dClearPass(ctx, passFlags, colour, depth, stencil, &r, 1);
      if (passFlags & kClearDepth) depthRect = r, ++depthRects;
    }
  } else if (count) {
    hr = dClearPass(ctx, flags, colour, depth, stencil, rects, count);
    if (flags & kClearDepth) depthRect = rects[0], depthRects = count;
  }
  if (hr != S_OK) return hr;
  // The companion step may have bound the targets again.
  z = ctx->pDepth;
  const bool multisamplingNow = (ctx->ulMsaaFlags & kMsaaOn) != 0;
  SurfRecord* used[2 * D3D_COLOR_TARGETS + 2] = {};
  ULONG n = 0;
  auto list = [&](SurfRecord* s) {
    used[n++] = s;
    SurfRecord* single = pSingleBehind(s);
    if (single != s) used[n++] = single;
  };
  if (flags & kClearColor) {
    for (SurfRecord* t : ctx->apTarget) {
      if (!t) continue;
      vMgpuSurfMarkWritten(device, t);
      list(t);
    }
    ctx->ulDirtyA |= kDirtyColorCleared;
    if (multisamplingNow && ctx->apTarget[0]) vMgpuClearValid(device, ctx->apTarget[0]->pMsaaCompanion, 0);
  }
  if (z && (flags & (kClearDepth | kClearStencil))) {
    vMgpuSurfMarkWritten(device, z);
    list(z);
    ctx->ulDirtyA |= kDirtyDepthCleared;
    auto* companion = static_cast<MsaaCompanion*>(z->pMsaaCompanion);
    if (multisamplingNow && companion && companion->pSingle) {
      vMgpuClearValid(device, companion, 0);
      // Under forced antialiasing the single-sample surface behind a depth companion cleared whole is
      // known to hold the fill values, so leaving multisampling can clear it instead of resolving.
      const bool wholeView = depthRects == 1 && depthRect.left == view.left && depthRect.top == view.top &&
                             depthRect.right == view.right && depthRect.bottom == view.bottom;
      const bool depthWhole = (flags & kClearDepth) && ((flags & kClearStencil) || !bSurfHasStencil(z));
      if (wholeView && depthWhole && ctx->Settings.ulAntiAlias == kForcedAa) {
        bSurfRecordKnownClear(companion->pSingle, depth, stencil);
      }
    } else {
      z->ulSurfFlags2 &= ~kKnownClear;
    }
  }
  vCmdBufMarkSurfacesUsed(ctx->pCmdBuf, n, used);
  if (ctx->ulAppId != kAppNoClearSubmit) vCmdBufSubmitIfWork(device);
  return S_OK;
}

// ---- op 82: colour fill ----

HRESULT dDp2ColorFill(ULONG handle, D3dContext* ctx, const RECTL* rect, ULONG colour) {
  DeviceRecord* device = pDev(ctx);
  SurfRecord* s = pHandleToTextureLevel(handle, pNode(ctx), 0);
  if (!s) return E_INVALIDARG;
  if (bCommandSurface(s)) return S_OK;
  if (!bRectInside(*rect, s->ulWidth, s->ulHeight)) return E_INVALIDARG;
  HRESULT hr = dWaitIdle(device, s);
  if (hr != S_OK) return hr;
  ScopedGpuMask mask(device);
  // A one-GPU surface, or one no frame has written yet, is filled on every GPU.
  if (bAfr(device)) {
    const bool everyGpu = (s->ulMgpuFlags & MGPU_SURF_ONE_GPU) || s->ulMgpuLastWrite == 0;
    mask.PushKind(everyGpu ? kMaskAll : kMaskFrame);
  }
  DdFillRequest f{};
  f.ulFlags = FILL_RAW_COLOUR;
  f.rect = *rect;
  f.ulWidth = ulWidthOf(*rect), f.ulHeight = ulHeightOf(*rect);
  f.pDst = s;
  f.ulColour = colour;
  hr = lBltColorFill(device, &f);
  vSurfMirrorStale(s);
  if (hr != S_OK) return hr;
  vMarkUsedAndSubmit(ctx, s, nullptr);
  vMarkChanged(s);
  return S_OK;
}

// ---- op 89: mip levels made on request ----

HRESULT dDp2GenerateMipSubLevels(D3dContext* ctx, SurfRecord* top, ULONG filter) {
  DeviceRecord* device = pDev(ctx);
  const TexRecord* t = pTex(top);
  const bool filterOk = filter == 1 || filter == 2 || filter == 3 || filter == 6 || filter == 7;
  if (!t || bInSystemMemory(top) || !(top->ulCaps3 & kCaps3AutoGenMips) || (t->ulFlags & TEX_FLAG_VOLUME) || !filterOk) {
    return E_INVALIDARG;
  }
  const ULONG face = (top->ulCaps2 & kCaps2CubeMap) ? ulCubeFaceFromCaps(top->ulCaps2) : 0;
  SurfRecord* const* levels = t->apLevel + face * TEX_LEVELS;
  SurfRecord* faceTop = levels[0] ? levels[0] : top;
  const ULONG count = std::min<ULONG>(t->ulLevelCount, TEX_LEVELS);
  ScopedGpuMask mask(device);
  if (bAfr(device)) {
    // A render-target texture is filtered where its content is; any other is first made whole.
    if ((top->ulCaps & kCapsTarget) && !(top->ulMgpuFlags & MGPU_SURF_ONE_GPU)) {
      mask.Push(top->ulMgpuValid & 0xFF);
    } else {
      vMgpuSurfSyncForUse(top, device, ulMgpuAllMask(device), kSyncReasonMips, FALSE);
      mask.PushKind(kMaskAll);
    }
  }
  HRESULT hr = S_OK;
  auto copy = reinterpret_cast<HRESULT(APIENTRY*)(DeviceRecord*, HwSurfaceCopyRequest*)>(device->Hwl.pfnSurfaceCopy);
  for (ULONG i = 0; i + 1 < count && hr == S_OK; ++i) {
    SurfRecord* src = levels[i] ? levels[i] : (i == 0 ? faceTop : nullptr);
    SurfRecord* dst = levels[i + 1];
    if (!src || !dst) {
      hr = E_INVALIDARG;
      break;
    }
    if ((i > 0 || bMgpuTexNeedsUpdate(device, src)) && device->Hwl.pfnSurfaceNotify) {
      device->Hwl.pfnSurfaceNotify(device, src, 1);
    }
    vMgpuSurfMarkWritten(device, dst);
    HwSurfaceCopyRequest request{filter, src, dst};
    hr = copy ? copy(device, &request) : E_NOTIMPL;
  }
  if (hr == S_OK) {
    pTop(faceTop)->ulSurfFlags2 |= kDrvMipsDone;
  } else {
    pSurfMarkDirty(faceTop);
  }
  faceTop->ulSurfFlags2 |= kDrvMipsGenerated;
  bMgpuSwAfrSync(device, faceTop, 0);
  SurfRecord* list[1] = {faceTop};
  vCmdBufMarkSurfacesUsed(ctx->pCmdBuf, 1, list);
  vCmdBufSubmitIfWork(device);
  return hr;
}

}  // namespace

HRESULT dDp2SurfaceOp(D3dContext* ctx, BYTE op, const BYTE* record, ULONG count) {
  if (op == 42) {
    // One 16-byte record, then `count` rectangles (the parser sized the command by them).
    const ULONG flags = ulDp2Word(record), colour = ulDp2Word(record, 4), stencil = ulDp2Word(record, 12);
    const FLOAT depth = fDp2Float(record, 8);
    RECTL local[16];
    RECTL* rects = count <= 16 ? local : static_cast<RECTL*>(EngAllocMem(0, count * sizeof(RECTL), D3D_TAG));
    if (!rects) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < count; ++i) rects[i] = RectAt(record + 16 + 16 * i);
    const HRESULT hr = dDp2Clear(ctx, flags, colour, depth, stencil, rects, count);
    if (rects != local) EngFreeMem(rects);
    return hr;
  }
  const ULONG bytes = op == 38 ? 36 : op == 63 ? 48 : op == 64 ? 24 : op == 82 ? 24 : op == 89 ? 8 : 52;
  for (ULONG i = 0; i < count; ++i, record += bytes) {
    HRESULT hr = S_OK;
    switch (op) {
      case 81:
      case 96: {
        const RECTL src = RectAt(record + 4), dst = RectAt(record + 28);
        hr = dDp2SurfaceBlt(ulDp2Word(record, 44), ctx, ulDp2Word(record), ulDp2Word(record, 20), ulDp2Word(record, 24),
                            &src, &dst, op == 81 ? ulDp2Word(record, 48) : 0);
        break;
      }
      case 38: {
        const RECTL src = RectAt(record + 16);
        hr = dDp2TexBlt(ctx, ulDp2Word(record, 4), ulDp2Word(record), LONG(ulDp2Word(record, 8)),
                        LONG(ulDp2Word(record, 12)), &src);
        break;
      }
      case 63:
        hr = dDp2VolumeBlt(ulDp2Word(record, 4), ulDp2Word(record), ctx, ulDp2Word(record, 8), ulDp2Word(record, 12),
                           ulDp2Word(record, 16), record + 20);
        break;
      case 64:
        hr = dDp2BufferBlt(ulDp2Word(record), ctx, ulDp2Word(record, 4), ulDp2Word(record, 12), ulDp2Word(record, 8),
                           ulDp2Word(record, 16));
        break;
      case 82: {
        const RECTL rect = RectAt(record + 4);
        hr = dDp2ColorFill(ulDp2Word(record), ctx, &rect, ulDp2Word(record, 20));
        break;
      }
      case 89: {
        const ULONG handle = ulDp2Word(record);
        auto* s = pHandleToBuffer(handle, pNode(ctx)) ? nullptr : static_cast<SurfRecord*>(pHandleToSurface(handle, pNode(ctx)));
        hr = s ? dDp2GenerateMipSubLevels(ctx, s, ulDp2Word(record, 4)) : E_INVALIDARG;
        break;
      }
      default: hr = E_INVALIDARG; break;
    }
    if (hr != S_OK) return hr;
  }
  return S_OK;
}
