// The blit callback, the two blit operations on video memory (colour fill and surface copy) that the
// rest of the device core calls, whole-surface copies, the status-text blend, change marks, the blit
// queue and GetBltStatus. Each operation offers the work to the hardware layer and falls back to the
// CPU through mapped memory.
#include <cstring>

#include "callbacks_shared.h"
#include "core/blt.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/surf_create.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_surfaces.h"
#include "ddi/ddraw_blt.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/afr.h"
#include "mgpu/rules.h"
#include "mgpu/stats.h"
#include "mgpu/sync.h"
#include "win/status.h"

namespace {
using PFN_SLOT = HRESULT(APIENTRY*)(DeviceRecord*, PVOID);

// lStatusTextBlend pairs these two Direct3D blend factors: the text is weighted by its own alpha
// and the target by one minus that alpha.
constexpr ULONG kBlendSrcAlpha = 5;
constexpr ULONG kBlendInvSrcAlpha = 6;
constexpr ULONG kSurfFlagPresented = 0x8000000;  // on a presented source; a writing lock clears it again
constexpr ULONG kSurfFlagShared = 0x2000000;
constexpr ULONG kSubDesktopUpdate = 0x40012D;
constexpr ULONG kAppResolveAtPresent = 166;

LONG W(const RECTL& r) { return r.right - r.left; }
LONG H(const RECTL& r) { return r.bottom - r.top; }
// All comparisons are strict, so rectangles that merely share an edge do not intersect: one ending
// at x = 10 and one starting at x = 10 give false.
bool bIntersect(const RECTL& a, const RECTL& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
ULONG ulFourccOf(const DDPIXELFORMAT& pf) { return (pf.dwFlags & DDPF_FOURCC) ? pf.dwFourCC : 0; }
bool bInSysMem(const DD_SURFACE_LOCAL* l) { return l && (l->ddsCaps.dwCaps & DDSCAPS_SYSTEMMEMORY); }
bool bAgpExcluded(const DeviceRecord* device, const SurfRecord* s) {
  return s->ulKind == PLACEMENT_NONLOCAL && ulSettingOf(device, SET_AGPEnable) == 2;
}
// The video image may take a copy (entry 47) or a fill (entry 48) of surfaces it has objects for.
constexpr ULONG kMgpuMaskAll = 1, kMgpuMaskFrame = 2, kMgpuMaskNext = 3;
constexpr ULONG kMgpuUseBlit = 2;            // a blit's read
constexpr ULONG kSurfFlag2AllGpus = 0x1;     // a copy from this source runs on every GPU
constexpr ULONG kVidEntryBlt = 12;
constexpr ULONG kVidEntryCopy = 47;
constexpr ULONG kVidEntryFill = 48;
// The answer block handed to the video image as its second argument. The size field is filled in
// before the call, and lResult starts at zero so the image has to write only its result.
struct VidBltReply {
  ULONG cjSize;  // 8
  LONG lResult;
};
// TRUE when the image took the operation; its result goes to `result`.
BOOL bVidBltHook(DeviceRecord* device, ULONG entry, PVOID descriptor, LONG* result) {
  VidBltReply reply{sizeof(VidBltReply), 0};
  const PVOID args[2] = {descriptor, &reply};
  BOOL called = FALSE;
  // Two conditions must hold before the reply counts: the entry call returns zero and it reports
  // that the image was really called. Otherwise the caller's result stays untouched and the caller
  // goes on with its own path.
  if (lVidEntryCall(entry, device->pVideoObjB, 2, args, &called) != 0 || !called) return FALSE;
  *result = reply.lResult;
  return TRUE;
}

ULONG ulBytesAcross(LONG x, ULONG bpp) { return bpp == 1 ? ULONG(x) / 8 : ULONG(x) * bpp / 8; }
// A rectangle the CPU touches must lie inside the surface's rows.
bool bRectInside(const SurfRecord* s, const RECTL& r, ULONG bpp) {
  // Negative and inverted rectangles are refused first, because the comparisons below cast the
  // edges to unsigned. An empty rectangle (right equal to left) passes.
  if (r.left < 0 || r.top < 0 || r.right < r.left || r.bottom < r.top) return false;
  const ULONG rows = s->ulRows > s->ulHeight ? s->ulRows : s->ulHeight;
  // The right edge is measured in bytes against the pitch: at 32 bits per pixel a right edge of
  // 100 needs a pitch of at least 400. The bottom edge may go past the visible height when the
  // surface has more rows than that.
  return ulBytesAcross(r.right, bpp) <= s->ulPitch && ULONG(r.bottom) <= rows;
}
// Rows of one surface that overlap are copied in the order that reads each row before it is written.
ULONG ulOverlapFlags(const SurfRecord* src, const SurfRecord* dst, const RECTL& sr, const RECTL& dr) {
  // Different surfaces, or areas of one surface that do not meet, need no particular order and
  // give no flags.
  if (src != dst || !bIntersect(sr, dr)) return 0;
  ULONG f = RECT_OVERLAP;
  // Moving right means the copy must start at the right, and moving down means it must start at
  // the bottom. Copying columns 0..10 onto 4..14 of the same rows gives the overlap and
  // right-to-left flags; starting at the left would overwrite columns 4..9 before they were read.
  if (sr.left < dr.left) f |= RECT_RIGHT_TO_LEFT;
  if (sr.top < dr.top) f |= RECT_BOTTOM_UP;
  return f;
}
ULONG ulCpuBpp(ULONG bpp) { return bpp < 8 ? bpp : bpp & ~7u; }
}  // namespace

// Does nothing when the device has no current command buffer, so callers need not test for one.
void vCmdBufSubmitIfWork(DeviceRecord* device) {
  if (device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
}

// A null rectangle means the whole surface. The rectangle is copied into the request, so the
// caller's own one may change afterwards without affecting it.
DdFillRequest FillRequestOf(SurfRecord* surface, ULONG colour, const RECTL* rect) {
  DdFillRequest r{};
  r.rect = rect ? *rect : RECTL{0, 0, LONG(surface->ulWidth), LONG(surface->ulHeight)};
  r.ulWidth = ULONG(W(r.rect));
  r.ulHeight = ULONG(H(r.rect));
  r.pDst = surface;
  r.ulColour = colour;
  return r;
}

// Starts as a plain opaque copy: flags, keys, blend factors and memory offsets are zero, and
// callers add what they need. A stretch is not flagged here; it shows as a difference between the
// source and destination sizes.
DdRectRequest CopyRequestOf(SurfRecord* dst, const RECTL& dstRect, SurfRecord* src, const RECTL& srcRect) {
  DdRectRequest r{};
  r.rSrc = srcRect;
  r.rDst = dstRect;
  r.ulSrcWidth = ULONG(W(srcRect));
  r.ulSrcHeight = ULONG(H(srcRect));
  r.ulDstWidth = ULONG(W(dstRect));
  r.ulDstHeight = ULONG(H(dstRect));
  r.ulRop = ROP_SRCCOPY;
  r.pSrc = src;
  r.pDst = dst;
  return r;
}

// ---- fences, marks and the blit queue ----

void vSurfRetireFence(SurfRecord* surface, DeviceRecord* device) {
  if (!surface) return;
  // The fence is kept on the surface that owns the memory, so surfaces sharing one allocation wait
  // on, and clear, the same fence.
  SurfRecord* head = surface->pMemOwner ? surface->pMemOwner : surface;
  if (!(head->ulSurfFlags & SURF_FLAG_FENCE_VALID)) return;
  // Any answer but 1 leaves the fence and its valid bit in place, so the next caller waits on it
  // again instead of taking the memory as idle.
  if (ulFenceWait(head->ulFence, device, TRUE, 2) != 1) return;
  head->ulFence = 0;
  head->ulSurfFlags &= ~SURF_FLAG_FENCE_VALID;
}

// The change marks are kept on the chain head, and on each face of a cube; only textures have them.
namespace {
constexpr ULONG kFlags3Changed = 0x200, kFlags3Unchanged = 0x400, kFlags3TexPending = 0x20000000;
SurfRecord* pChainHead(SurfRecord* s) { return s->pChainTop ? s->pChainTop : s; }
}  // namespace

// Returns its argument unchanged, null included. A surface whose chain head has no texture record
// is left alone.
SurfRecord* pSurfMarkDirty(SurfRecord* surface) {
  if (!surface) return surface;
  SurfRecord* head = pChainHead(surface);
  const auto* tex = static_cast<const TexRecord*>(head->pTexRecord);
  if (!tex) return surface;
  if (tex->ulFlags & TEX_FLAG_CUBE) {
    for (ULONG f = 0; f < TEX_FACES; ++f) {
      // apLevel holds the levels of one face after another, so index f * TEX_LEVELS is the first
      // level of face f. Faces without a surface are skipped.
      if (SurfRecord* face = tex->apLevel[f * TEX_LEVELS]) face->ulSurfFlags3 |= kFlags3Changed;
    }
  } else {
    head->ulSurfFlags3 |= kFlags3Changed;
  }
  // For a cube too, the opposite mark is taken off the head alone, while the change marks went to
  // the faces.
  head->ulSurfFlags3 &= ~kFlags3Unchanged;
  return surface;
}

SurfRecord* pSurfClearTexPending(SurfRecord* surface) {
  if (!surface) return surface;
  SurfRecord* head = pChainHead(surface);
  if (head->pTexRecord) head->ulSurfFlags3 &= ~kFlags3TexPending;
  return surface;
}

// Each surface keeps a ring of three fences. vAfterOperation advances the index before it stores,
// so the entry tested here is the one from the surface's latest queued presentation. TRUE means
// nothing is outstanding, and a null surface or a zero entry gives that at once.
BOOL bBltQueueWait(DeviceRecord* device, SurfRecord* surface) {
  if (!surface) return TRUE;
  ULONG& entry = surface->aulBltQueue[surface->ulBltQueueIndex % 3];
  if (entry == 0) return TRUE;
  // The setting decides whether the fence call is asked to wait or just to test. Callers must
  // handle FALSE, which they report as still drawing.
  const BOOL wait = ulSettingOf(device, SET_UseBltFlipQueueWait) ? TRUE : FALSE;
  const ULONG answer = ulFenceWait(entry, device, wait, 2);
  // A finished fence is replaced by zero, so later calls return without asking about it again.
  if (answer == 1) entry = 0;
  return answer == 1;
}

// ---- colour fill ----

namespace {
// The fallback for lBltColorFill. Memory the CPU cannot reach returns the same "not available"
// code as a failed lock, and the rectangle is checked before anything is mapped because the fill
// writes straight through the pointer.
LONG lFillByCpu(DeviceRecord* device, const DdFillRequest* req) {
  SurfRecord* d = req->pDst;
  if (d->ulKind == PLACEMENT_LOCAL_INVISIBLE) return DDERR_CURRENTLYNOTAVAIL;
  if (!bRectInside(d, req->rect, d->ulBpp)) return DDERR_INVALIDRECT;
  // The wait comes before the lock so that the CPU does not write while GPU work on this memory is
  // still pending.
  vSurfRetireFence(d, device);
  auto* map = static_cast<BYTE*>(bSurfLockMemory(0, device, d, 0, nullptr));
  if (!map) return DDERR_CURRENTLYNOTAVAIL;
  vCpuFillRect(d->ulBpp, &req->rect, map, LONG(d->ulPitch), req->ulColour);
  bSurfUnlockMemory(device, d);
  return S_OK;
}
}  // namespace

// Three parties are tried in order: the video image, the hardware layer, then the CPU. When the
// image takes the fill, its result is returned at once and none of the marks further down are
// touched.
LONG lBltColorFill(DeviceRecord* device, DdFillRequest* req) {
  if (!device || !req || !req->pDst) return DDERR_INVALIDPARAMS;
  SurfRecord* d = req->pDst;
  if (d->pVideoObject) {
    struct {
      ULONG cjSize;  // 16
      RECTL* pRect;
      PVOID pObject;
      ULONG ulColour;
    } fill{16, &req->rect, d->pVideoObject, req->ulColour};
    // The descriptor is passed by address and states its own size. Four 4-byte fields make 16,
    // which holds only with 32-bit pointers; the assertion stops the build if the layout changes.
    static_assert(sizeof(fill) == 16);
    LONG taken = 0;
    if (bVidBltHook(device, kVidEntryFill, &fill, &taken)) return taken;
  }
  if (device->Video.ulPlaybackMark) vFillScaleRect(req);
  // Starting from this code sends the fill to the CPU when the layer has no fill entry or the
  // surface is excluded. Any other error from the layer goes back to the caller without a CPU
  // attempt.
  LONG hr = DDERR_CURRENTLYNOTAVAIL;
  const auto fill = reinterpret_cast<PFN_SLOT>(device->Hwl.pfnColorFill);
  if (fill && !bAgpExcluded(device, d)) {
    vMgpuSurfMarkWritten(device, d);
    // Memory the GPUs share outside their own: each GPU of the frame passes the others first.
    if ((d->ulSurfFlags2 & SURF_FLAG2_SPREAD_OVER_GPUS) && bSurfIsNonLocal(device, d)) {
      const ULONG frame = ulMgpuMask(device, kMgpuMaskFrame);
      lMgpuSync(device, 0, frame, frame);
    }
    hr = fill(device, req);
  }
  if (hr == DDERR_CURRENTLYNOTAVAIL) hr = lFillByCpu(device, req);
  // The fill replaced what a resolve had put there.
  if (d->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) vMgpuClearValid(device, d->pMsaaCompanion, 0);
  // Cleared whatever the outcome of the fill was; lBltRect does the same for its destination.
  d->ulSurfFlags &= ~SURF_FLAG_WRITTEN;
  return hr;
}

// ---- surface copy ----

namespace {
// Issues a copy of a single pixel into the destination through the layer's copy-to-surface entry.
// lCopyByLayer calls it after a successful blit into cached memory. Its result is ignored, so it
// cannot turn that blit into a failure.
void vFlushCopy(DeviceRecord* device, const DdRectRequest* req) {
  const auto flush = reinterpret_cast<PFN_SLOT>(device->Hwl.pfnCopyToSurface);
  if (!flush) return;
  SurfRecord* dst = req->pDst;
  DdFlushCopyRequest f{};
  f.ulDstX = ULONG(req->rDst.left), f.ulDstY = ULONG(req->rDst.top);
  f.ulSrcX = ULONG(req->rSrc.left), f.ulSrcY = ULONG(req->rSrc.top);
  f.ulWidth = f.ulHeight = 1;
  // The pixel is read from the current primary if there is one, otherwise from the blit's own
  // source. Both ways the coordinates are the top left corner of the blit's source rectangle.
  f.pSrc = device->pSurfCurrentPrimary ? device->pSurfCurrentPrimary : req->pSrc;
  f.pDst = dst;
  f.pAlloc = &dst->Alloc;
  f.ulPitch = dst->ulPitch;
  f.ulPitchPixels = dst->ulPitchPixels;
  // The slice word replaces the row count only when the device lays slices out apart and the
  // surface has a non-zero word.
  f.ulRows = device->Surf.ulSliceLayoutApart && dst->ulSliceWord ? dst->ulSliceWord : dst->ulRows;
  f.ulOne = 1;
  flush(device, &f);
}

// The fallback for lBltRect. It handles plain copies of equal size and tells apart memory it
// cannot reach, operations it does not support and rectangles outside the surface.
LONG lCopyByCpu(DeviceRecord* device, DdRectRequest* req) {
  SurfRecord* src = req->pSrc;
  SurfRecord* dst = req->pDst;
  if (src->ulKind == PLACEMENT_LOCAL_INVISIBLE || dst->ulKind == PLACEMENT_LOCAL_INVISIBLE) {
    return DDERR_CURRENTLYNOTAVAIL;
  }
  // The CPU copies pixels as they are: keys, blending and stretching are the GPU's.
  if ((req->ulFlags & (RECT_SRC_KEY | RECT_DST_KEY | RECT_BLEND | RECT_FLOAT_SOURCE)) ||
      W(req->rSrc) != W(req->rDst) || H(req->rSrc) != H(req->rDst)) {
    return DDERR_UNSUPPORTED;
  }
  const ULONG bpp = ulCpuBpp(src->ulBpp);
  if (!bRectInside(src, req->rSrc, bpp) || !bRectInside(dst, req->rDst, bpp)) return DDERR_INVALIDRECT;
  // Direction flags given by the caller win. They are worked out here only when there are none, so
  // that callers that never set them still get overlapping rows copied in a working order.
  ULONG flags = req->ulFlags & RECT_DIRECTION_MASK;
  if (!flags) flags = ulOverlapFlags(src, dst, req->rSrc, req->rDst);
  vSurfRetireFence(src, device);
  vSurfRetireFence(dst, device);
  auto* smap = static_cast<BYTE*>(bSurfLockMemory(0, device, src, 0, nullptr));
  if (!smap) return DDERR_CURRENTLYNOTAVAIL;
  // A copy within one surface uses a single mapping for both sides, and the unlock below is
  // likewise done once.
  auto* dmap = src == dst ? smap : static_cast<BYTE*>(bSurfLockMemory(0, device, dst, 0, nullptr));
  // The source is already locked at this point and must be released before leaving.
  if (!dmap) {
    bSurfUnlockMemory(device, src);
    return DDERR_CURRENTLYNOTAVAIL;
  }
  vCpuCopyRect(&req->rSrc, &req->rDst, dmap + req->ulDstOffset, smap + req->ulSrcOffset, LONG(dst->ulPitch),
               LONG(src->ulPitch), bpp, flags);
  if (dst != src) bSurfUnlockMemory(device, dst);
  bSurfUnlockMemory(device, src);
  return S_OK;
}

// Returns DDERR_CURRENTLYNOTAVAIL when the layer has no blit entry or the destination is excluded.
// That is the one code on which lBltRect goes on to the CPU, so a layer error with another code is
// final.
LONG lCopyByLayer(DeviceRecord* device, DdRectRequest* req) {
  const auto blt = reinterpret_cast<PFN_SLOT>(device->Hwl.pfnBlt);
  SurfRecord* dst = req->pDst;
  if (!blt || bAgpExcluded(device, dst)) return DDERR_CURRENTLYNOTAVAIL;
  const ULONG* shown = reinterpret_cast<const ULONG*>(device->abDisplayEvent32);
  // The notice is sent for a blit that converts, from a YUV source to a destination that is not
  // YUV, and only while word 1 of the display event block is 1.
  if (shown[1] == 1 && bIsYuvFourCC(req->pSrc->ulFormatCode) && !bIsYuvFourCC(dst->ulFormatCode)) {
    vEscFirstBltNotice(device);
  }
  // Per-application rules around the copy (application flags 0x1 before, 0x2 after).
  const ULONG appFlags = device->Mgpu.ulMgpuAppFlags;
  if (appFlags & 0x1) vMgpuAppBltRule(req, device);
  const LONG hr = blt(device, req);
  if (appFlags & 0x2) vMgpuAppBltRule(req, device);
  // A presentation leaves the destination primary to be made the same on every GPU.
  if (bMgpuModeOn(device) && (req->ulFlags & RECT_PRESENT)) {
    // Runs for any presenting request in multi-GPU mode, whatever the blit returned.
    lMgpuPrimarySync(device, dst);
    lMgpuSurfHook(device, dst);
  }
  if (hr == S_OK && dst->ulKind == PLACEMENT_CACHED) vFlushCopy(device, req);
  return hr;
}
}  // namespace

// Every copy in this code passes through here. The rectangles are scaled first, in the caller's
// request, so the video image, the layer and the CPU all work from the same adjusted numbers.
LONG lBltRect(DeviceRecord* device, DdRectRequest* req) {
  if (!device || !req || !req->pSrc || !req->pDst) return DDERR_INVALIDPARAMS;
  vBltScaleRects(device, req);
  // The video image is asked only when it has objects for both surfaces. If it takes the copy, the
  // GPU marks and the flag change below are skipped.
  if (req->pSrc->pVideoObject && req->pDst->pVideoObject) {
    struct {
      ULONG cjSize;  // 20
      RECTL* pSrcRect;
      RECTL* pDstRect;
      PVOID pSrcObject;
      PVOID pDstObject;
    } copy{20, &req->rSrc, &req->rDst, req->pSrc->pVideoObject, req->pDst->pVideoObject};
    // One size field and four 32-bit pointers make the 20 bytes stated in the descriptor.
    static_assert(sizeof(copy) == 20);
    LONG taken = 0;
    if (bVidBltHook(device, kVidEntryCopy, &copy, &taken)) return taken;
  }
  // The copy runs on the frame's GPUs: a source that is not a flip surface must be current there.
  if (bMgpuModeOn(device) && !(req->pSrc->ulCaps & DDSCAPS_FLIP)) {
    vMgpuSurfSyncForUse(req->pSrc, device, ulMgpuMask(device, kMgpuMaskFrame), kMgpuUseBlit, TRUE);
  }
  vMgpuSurfMarkWritten(device, req->pDst);
  LONG hr = lCopyByLayer(device, req);
  // The CPU gets the same request the layer saw. DDERR_UNSUPPORTED from it means the copy needed
  // keys, blending or a stretch that only the layer can do.
  if (hr == DDERR_CURRENTLYNOTAVAIL) hr = lCopyByCpu(device, req);
  req->pDst->ulSurfFlags &= ~SURF_FLAG_WRITTEN;
  return hr;
}

// ---- whole copies and the status text ----

LONG lSurfCopyWhole(SurfRecord* src, DeviceRecord* device, SurfRecord* dst) {
  if (!src || !dst || !device || (src->ulCaps2 & DDSCAPS2_VOLUME)) return DDERR_CANTLOCKSURFACE;
  // The rectangle comes from the source alone and serves both sides, so the destination must be at
  // least as large as the source.
  RECTL whole{0, 0, LONG(src->ulWidth), LONG(src->ulHeight)};
  if (ulBlockFormatBytes(src->ulFormatCode)) {
    const RECTL pixels = whole;
    vBlockRectFromPixels(src->ulFormatCode, &whole, &pixels);
  }
  DdRectRequest r = CopyRequestOf(dst, whole, src, whole);
  // Every failure becomes the one error code, so callers learn that the copy failed but not why.
  return lBltRect(device, &r) == S_OK ? S_OK : DDERR_CANTLOCKSURFACE;
}

// Unlike lSurfCopyWhole, each side uses its own size, so surfaces of different sizes are stretched
// onto each other.
LONG lSurfCopyAndSubmit(SurfRecord* dst, SurfRecord* src, DeviceRecord* device) {
  if (!device || !dst || !src) return DDERR_INVALIDPARAMS;
  const RECTL from{0, 0, LONG(src->ulWidth), LONG(src->ulHeight)};
  const RECTL to{0, 0, LONG(dst->ulWidth), LONG(dst->ulHeight)};
  DdRectRequest r = CopyRequestOf(dst, to, src, from);
  const LONG hr = lBltRect(device, &r);
  // Both surfaces are recorded against the current command buffer before it is submitted, because
  // the submission hands that buffer off. Tracking and submission also happen when the copy
  // failed.
  vSurfTrackUse(src, device->CmdBufs.pCmdBufCur);
  vSurfTrackUse(dst, device->CmdBufs.pCmdBufCur);
  vCmdBufSubmitIfWork(device);
  return hr;
}

LONG lStatusTextBlend(DeviceRecord* device, SurfRecord* target) {
  SurfRecord* text = device ? device->pSurfStatusText : nullptr;
  // No text surface, no target or the display setting turned off counts as success, with nothing
  // drawn.
  if (!text || !target || !ulSettingOf(device, SET_DisplayEnable)) return S_OK;
  const LONG x = LONG(ulSettingOf(device, SET_DisplayStartX)), y = LONG(ulSettingOf(device, SET_DisplayStartY));
  const RECTL from{0, 0, LONG(text->ulWidth), LONG(text->ulHeight)};
  // The target rectangle has the text's own size, so there is no stretch: a start of (10, 20) and
  // a text of 200 by 16 give (10, 20, 210, 36).
  const RECTL to{x, y, x + LONG(text->ulWidth), y + LONG(text->ulHeight)};
  DdRectRequest r = CopyRequestOf(target, to, text, from);
  // The blend flag also keeps this request off the CPU path, since lCopyByCpu refuses blending.
  r.ulFlags = RECT_BLEND;
  r.ulSrcBlend = kBlendSrcAlpha;
  r.ulDstBlend = kBlendInvSrcAlpha;
  return lBltRect(device, &r);
}

// Returns the context only if it changed its resolve mode, otherwise null. The caller passes the
// result to pPresentResolveModeOff's counterpart, vPresentResolveModeOff, which ignores null, so
// the pair can be called without a test.
D3dContext* pPresentResolveModeOn(DeviceRecord* device, SurfRecord* presented) {
  auto* ctx = presented ? static_cast<D3dContext*>(presented->pOwnerContext) : nullptr;
  if (!ctx || ctx->ulAppId != kAppResolveAtPresent) return nullptr;
  ctx->ulResolveMode = ulSettingOf(device, SET_AARM);
  return ctx;
}

void vPresentResolveModeOff(D3dContext* context) {
  // Sets the mode to 1 rather than to what it was before the presentation.
  if (context) context->ulResolveMode = 1;
}

// ---- the callback ----

BOOL bHeadOrigin(const DeviceRecord* device, const SurfRecord* s, LONG* x, LONG* y) {
  *x = *y = 0;
  // The origin has already been set to (0, 0), so a caller that ignores the FALSE result still
  // adds nothing.
  if (!s || !(s->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD)) return FALSE;
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  *x = static_cast<LONG>(area[4]), *y = static_cast<LONG>(area[5]);
  return TRUE;
}

namespace {
// The working state of one blit, filled by dBltWorker and passed through its helpers. A surface in
// system memory has a null record here and is reached through the DirectDraw data in d. The
// rectangles begin as the caller's and are adjusted before the operation runs.
struct BltCall {
  DeviceRecord* device;
  DD_BLTDATA* d;
  SurfRecord* src;
  SurfRecord* dst;
  ULONG srcFourcc, dstFourcc;
  RECTL rSrc, rDst;
  bool notifyDesktop;
  bool maskPushed = false;  // the operation runs on a GPU mask of its own
};

// Stores a mapping from destination to source on the source record, for lBltCopy to use in later
// presentations. The colour key fields carry two corner points here instead of colours. When both
// points are equal, the destination rectangle of the call is used.
LONG lRecordStretch(BltCall& c) {
  SurfRecord* s = c.src;
  const DDBLTFX& fx = c.d->bltFX;
  const LONG px = LONG(fx.ddckDestColorkey.dwColorSpaceLowValue), py = LONG(fx.ddckDestColorkey.dwColorSpaceHighValue);
  const LONG qx = LONG(fx.ddckSrcColorkey.dwColorSpaceLowValue), qy = LONG(fx.ddckSrcColorkey.dwColorSpaceHighValue);
  LONG ox = px, oy = py;
  ULONG dw = ULONG(qx - px), dh = ULONG(qy - py);
  if (px == qx && py == qy) {
    ox = c.d->rDest.left, oy = c.d->rDest.top;
    dw = ULONG(W(c.d->rDest)), dh = ULONG(H(c.d->rDest));
  }
  // A mapping onto nothing has no scale: it is refused rather than divided by zero.
  if (dw == 0 || dh == 0) return DDERR_INVALIDRECT;
  s->alStretchDstOrigin[0] = ox, s->alStretchDstOrigin[1] = oy;
  s->alStretchSrcOrigin[0] = c.d->rSrc.left, s->alStretchSrcOrigin[1] = c.d->rSrc.top;
  // The scale is source pixels per destination pixel: a source 640 wide shown 1280 wide gives 0.5.
  s->afStretchScale[0] = FLOAT(ULONG(W(c.d->rSrc))) / FLOAT(dw);
  s->afStretchScale[1] = FLOAT(ULONG(H(c.d->rSrc))) / FLOAT(dh);
  s->ulSurfFlags |= SURF_FLAG_STRETCH_MAP;
  return DD_OK;
}

// Describes the source surface instead of copying it. The request is recognised by a destination
// rectangle of exactly (0, 0, 1, 1), and the answer is four 32-bit words written into the
// destination's own memory.
LONG lBltDdesQuery(const BltCall& c) {
  const RECTL& r = c.d->rDest;
  DD_SURFACE_GLOBAL* g = c.d->lpDDDestSurface->lpGbl;
  if (!c.src || !c.src->ulKind || r.left != 0 || r.top != 0 || r.right != 1 || r.bottom != 1) return DDERR_UNSUPPORTED;
  // The destination needs a real address, above DirectDraw's allocation marker values, and room
  // for all 16 bytes before anything is written.
  if (g->fpVidMem <= DDHAL_PLEASEALLOC_USERMEM || g->dwUserMemSize < 16) return DDERR_UNSUPPORTED;
  auto* w = reinterpret_cast<ULONG*>(g->fpVidMem);
  w[0] = 16;
  w[1] = static_cast<ULONG>(c.src->ullSurfGpuAddr);
  w[2] = ((c.src->ulSurfFlags & SURF_FLAG_DESCRIBE_BIT0) ? 0x1 : 0) | ((c.src->ulSurfFlags & SURF_FLAG_DESCRIBE_BIT1) ? 0x2 : 0);
  w[3] = c.src->ulKind == PLACEMENT_NONLOCAL ? 1 : 0;
  return DD_OK;
}

bool bCoversWhole(const RECTL& r, const SurfRecord* s) {
  return r.left == 0 && r.top == 0 && ULONG(r.right) == s->ulWidth && ULONG(r.bottom) == s->ulHeight;
}

// DD_OK is zero, so the worker, which keeps the result in its busy variable, carries on with the
// ordinary copy. Accepted is a plain source copy of whole surfaces of the same size and format,
// between local and cached memory in either direction.
LONG lBltPbsmCheck(const BltCall& c) {
  const DD_BLTDATA* d = c.d;
  const SurfRecord* s = c.src;
  const SurfRecord* t = c.dst;
  if (!(d->dwFlags & DDBLT_ROP) || (d->bltFX.dwROP >> 16) != 0xCC) return DDERR_UNSUPPORTED;
  if (d->dwFlags & (DDBLT_COLORFILL | DDBLT_DDFX | DDBLT_DDROPS | DDBLT_KEYSRCOVERRIDE | DDBLT_KEYDESTOVERRIDE)) {
    return DDERR_UNSUPPORTED;
  }
  if (!s || !t) return DDERR_UNSUPPORTED;
  const bool kinds = (s->ulKind == PLACEMENT_LOCAL && t->ulKind == PLACEMENT_CACHED) ||
                     (s->ulKind == PLACEMENT_CACHED && t->ulKind == PLACEMENT_LOCAL);
  // A layout bit on either surface is enough to refuse the pair.
  const bool tiled = (s->ulSurfFlags | t->ulSurfFlags) & SURF_FLAG_LAYOUT_MASK;
  if (!kinds || tiled || !bCoversWhole(d->rSrc, s) || !bCoversWhole(d->rDest, t)) return DDERR_UNSUPPORTED;
  if (s->ulWidth != t->ulWidth || s->ulHeight != t->ulHeight || s->PixelFormat.dwFourCC != t->PixelFormat.dwFourCC ||
      s->PixelFormat.dwRGBBitCount != t->PixelFormat.dwRGBBitCount) {
    return DDERR_UNSUPPORTED;
  }
  return DD_OK;
}

// Block formats address blocks; a record shown on a head counts from that head's origin.
RECTL RectForRecord(const DeviceRecord* device, const SurfRecord* s, ULONG fourcc, const RECTL& r) {
  RECTL out = r;
  if (ulBlockFormatBytes(fourcc)) {
    vBlockRectFromPixels(fourcc, &out, &r);
  } else if (LONG x, y; bHeadOrigin(device, s, &x, &y)) {
    // With a head origin of (1280, 0), a rectangle from x = 10 to 110 becomes 1290 to 1390. Its
    // size stays the same.
    out.left += x, out.right += x;
    out.top += y, out.bottom += y;
  }
  return out;
}

// A rotated record stands for the desktop primary; under alternate frames any other stands for the
// chain copy this frame uses.
SurfRecord* pUnrotated(BltCall& c, SurfRecord* s) {
  if (!s) return s;
  if (!(s->ulSurfFlags & SURF_FLAG_ROTATED) || !c.device->pSurfDesktopPrimary) return pAfrMapSurface(c.device, s);
  // The flag makes vAfterOperation report the destination rectangle once the blit is done. It is
  // raised only while flip mode is off.
  if (!c.device->ulFlipModeOn) c.notifyDesktop = true;
  return c.device->pSurfDesktopPrimary;
}

void vWidenOnePixel(const DD_SURFACE_LOCAL* l, ULONG fourcc, RECTL* r) {
  // These packed formats store two pixels in one four-byte unit, so a one-pixel-wide rectangle
  // covers half a unit. On a surface one pixel wide it is widened to two.
  const bool packed = fourcc == MakeFourcc('Y', 'U', 'Y', '2') || fourcc == MakeFourcc('U', 'Y', 'V', 'Y');
  if (packed && l && l->lpGbl->wWidth == 1 && W(*r) == 1) r->right++;
}

// Copies from the system-memory surface's own pointer and pitch into a video-memory record. Depth
// and format must match exactly and the sizes must be equal, since nothing is converted or
// stretched on this path.
LONG lBltUpload(BltCall& c) {
  const DD_SURFACE_GLOBAL* g = c.d->lpDDSrcSurface->lpGbl;
  const ULONG bpp = c.src ? c.src->ulBpp : ulFormatBitsPerPixel(&g->ddpfSurface);
  const ULONG format = c.src ? c.src->ulFormatCode : ulPixelFormatToD3dFormat(&g->ddpfSurface);
  if (!c.dst || bpp != c.dst->ulBpp || format != c.dst->ulFormatCode) return DDERR_UNSUPPORTED;
  DdUploadRequest u{};
  u.ulSrcLeft = ULONG(c.rSrc.left), u.ulSrcTop = ULONG(c.rSrc.top);
  u.ulDstLeft = ULONG(c.rDst.left), u.ulDstTop = ULONG(c.rDst.top);
  u.ulWidth = ULONG(W(c.rDst)), u.ulHeight = ULONG(H(c.rDst));
  if (W(c.rSrc) != W(c.rDst) || H(c.rSrc) != H(c.rDst)) return DDERR_UNSUPPORTED;
  u.pDst = c.dst;
  u.pbSrc = reinterpret_cast<BYTE*>(g->fpVidMem);
  u.ulSrcPitch = ULONG(g->lPitch);
  u.ulBpp = bpp;
  u.ulD3dFormat = format;
  u.ulSrcWidth = g->wWidth, u.ulSrcHeight = g->wHeight;
  return lBltFromSysMem(&u, c.device);
}

LONG lBltReadback(BltCall& c) {
  const DD_SURFACE_GLOBAL* g = c.d->lpDDDestSurface->lpGbl;
  if (!c.src) return DDERR_UNSUPPORTED;
  const ULONG bpp = ulFormatBitsPerPixel(&g->ddpfSurface);
  // Refusing depths below 8 also protects the division by bytes per pixel further down, where the
  // divisor would be zero.
  if (c.srcFourcc != c.dstFourcc || bpp != c.src->ulBpp || bpp < 8) return DDERR_UNSUPPORTED;
  if (W(c.rSrc) != W(c.rDst) || H(c.rSrc) != H(c.rDst)) return DDERR_UNSUPPORTED;
  DdReadbackRequest r{};
  r.ulSrcLeft = ULONG(c.rSrc.left), r.ulSrcTop = ULONG(c.rSrc.top);
  r.ulDstLeft = ULONG(c.rDst.left), r.ulDstTop = ULONG(c.rDst.top);
  r.ulWidth = ULONG(W(c.rSrc)), r.ulHeight = ULONG(H(c.rSrc));
  r.pSrc = c.src;
  r.ulDstPitch = ULONG(g->lPitch);
  // The destination width is derived from its pitch: 2560 bytes at 32 bits per pixel give 640
  // pixels. Block formats take the surface's stated width instead.
  r.ulDstWidthPixels = ulBlockFormatBytes(c.dstFourcc) ? g->wWidth : ULONG(g->lPitch) / (c.src->ulBpp / 8);
  r.ulDstHeight = g->wHeight;
  r.ulD3dFormat = ulPixelFormatToD3dFormat(&g->ddpfSurface);
  r.ulBpp = bpp;
  return lBltToSysMem(c.device, &r, reinterpret_cast<BYTE*>(g->fpVidMem));
}

// Turns the DirectDraw flags into a copy request and runs it through lBltRect. For a presentation,
// the status text and the resolve mode are dealt with around that call.
LONG lBltCopy(BltCall& c) {
  const DD_BLTDATA* d = c.d;
  DdRectRequest r = CopyRequestOf(c.dst, c.rDst, c.src, c.rSrc);
  r.ulRop = d->bltFX.dwROP;
  if (d->dwFlags & DDBLT_KEYSRCOVERRIDE) {
    r.ulFlags |= RECT_SRC_KEY;
    r.ulSrcKey = d->bltFX.ddckSrcColorkey.dwColorSpaceLowValue;
  }
  if (d->dwFlags & DDBLT_KEYDESTOVERRIDE) {
    r.ulFlags |= RECT_DST_KEY;
    r.ulDstKey = d->bltFX.ddckDestColorkey.dwColorSpaceLowValue;
  }
  const bool sized = W(c.rSrc) != W(c.rDst) || H(c.rSrc) != H(c.rDst);
  // Filtering is chosen only when the sizes differ and no colour key is in use; a keyed stretch
  // stays unfiltered.
  r.ulFilter = sized && !(r.ulFlags & (RECT_SRC_KEY | RECT_DST_KEY)) ? RECT_FILTER_STRETCH : RECT_FILTER_NONE;
  if ((d->dwFlags & DDBLT_EXTENDED_FLAGS) && (d->dwFlags & DDBLT_EXTENDED_LINEAR_CONTENT)) r.ulFlags |= RECT_LINEAR_CONTENT;
  const bool present = (d->dwFlags & DDBLT_PRESENTATION) != 0;
  // A copy to the primary counts as presenting even without the presentation flag, so lCopyByLayer
  // also brings the primary up to date on the other GPUs.
  if (present || (d->lpDDDestSurface->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE)) r.ulFlags |= RECT_PRESENT;
  if (present && (c.src->ulSurfFlags & SURF_FLAG_STRETCH_MAP)) {
    const SurfRecord* s = c.src;
    auto map = [&](LONG v, int axis) {
      return FLOAT(v - s->alStretchDstOrigin[axis]) * s->afStretchScale[axis] + FLOAT(s->alStretchSrcOrigin[axis]);
    };
    r.ulFlags |= RECT_FLOAT_SOURCE;
    // Each destination edge is taken relative to the stored origin, scaled and moved to the source
    // origin. With both origins at 0 and a scale of 0.5, destination columns 100..200 read source
    // columns 50..100. The edges stay fractional, which is why the CPU path refuses such a
    // request.
    r.rSrcFloat = RectF{map(c.rDst.left, 0), map(c.rDst.top, 1), map(c.rDst.right, 0), map(c.rDst.bottom, 1)};
  }
  r.ulFlags |= ulOverlapFlags(c.src, c.dst, c.rSrc, c.rDst);
  // The text is blended into the source before the copy, so it reaches the screen together with
  // the picture.
  if (present) lStatusTextBlend(c.device, c.src);
  D3dContext* resolving = present ? pPresentResolveModeOn(c.device, c.src) : nullptr;
  const LONG hr = lBltRect(c.device, &r);
  vPresentResolveModeOff(resolving);
  return hr;
}

// A presentation of the surface the display driver shows becomes a flip to it.
LONG lPresentFlip(BltCall& c, LONG hr) {
  DeviceRecord* device = c.device;
  const auto* shown = reinterpret_cast<const ULONG*>(device->abDisplayEvent64);
  // Without a filled event block, whose first word is its own size, or without a source that is a
  // display target, the result of the copy stands. Otherwise the loop below holds the flip back
  // until the device no longer reports drawing.
  if (shown[0] != sizeof(device->abDisplayEvent64) || !(c.src->ulSurfFlags & SURF_FLAG_DISPLAY_TARGET)) return hr;
  while (ulSurfBusy(device, SURF_BUSY_ANY) == ULONG(DDERR_WASSTILLDRAWING)) vBusyBackoff(device);
  hr = device->Hwl.pfnFlip ? device->Hwl.pfnFlip(device, c.src, 2, 0) : DDERR_UNSUPPORTED;
  PresentState& ps = device->Present;
  SurfRecord* old = ps.pSurfLastPresented;
  ps.pSurfPrevPresented = old;
  ps.pSurfLastPresented = c.src;
  if (old) {
    ps.ulPresentedTwice = 1;
    // Presenting the same surface again leaves no flip pending; only a change of surface records
    // the old one as the one being left.
    if (old != c.src) {
      device->ulFlipPending = 1;
      device->pSurfFlipAway = old;
    }
  }
  return hr;
}

// Runs after failed operations as well as successful ones, because the pushed GPU mask must be
// popped either way. Use is tracked before the submission, while cur is still the buffer that
// holds the work.
void vAfterOperation(BltCall& c) {
  DeviceRecord* device = c.device;
  DD_BLTDATA* d = c.d;
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  const bool present = (d->dwFlags & DDBLT_PRESENTATION) != 0;
  const bool primary = (d->lpDDDestSurface->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) != 0;
  if (c.src) {
    vSurfTrackUse(c.src, cur);
    if (d->dwFlags & DDBLT_LAST_PRESENTATION) {
      // The stretch mapping lasts until the last presentation of a series; after that it has to be
      // recorded again.
      c.src->ulSurfFlags &= ~SURF_FLAG_STRETCH_MAP;
      d->ddRVal = lPresentFlip(c, d->ddRVal);
    }
    if (ulSettingOf(device, SET_BltQueueSync) && present && !(c.src->ulWidth == 8 && c.src->ulHeight == 8)) {
      // The index moves on before the store, so it always points at the newest fence: from 2 it
      // wraps to 0. Without a current command buffer the entry becomes 0, which bBltQueueWait
      // reads as finished.
      c.src->ulBltQueueIndex = (c.src->ulBltQueueIndex + 1) % 3;
      c.src->aulBltQueue[c.src->ulBltQueueIndex] = cur ? cur->ulFence : 0;
    }
  }
  if (c.dst) {
    vSurfTrackUse(c.dst, cur);
    const bool frontShared = (c.dst->ulSurfFlags & kSurfFlagShared) && (c.dst->ulSurfFlags & SURF_FLAG_DISPLAY_MEMORY);
    // Work that can be seen on screen is submitted at once. Other blits stay in the command buffer
    // until something else submits it.
    if (present || primary || frontShared) vCmdBufSubmitIfWork(device);
    pSurfMarkDirty(c.dst);
    pSurfClearTexPending(c.dst);
  }
  // The flag ensures that a mask is popped only if vAfrOperationMask pushed one for this blit.
  if (c.maskPushed) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  if (c.notifyDesktop) vEscRectNotify(device, c.rDst.left, c.rDst.top, c.rDst.right, c.rDst.bottom);
  if ((present || primary) && c.src) {
    // Each presentation with a source record closes one statistics frame and opens the next.
    lStatsFrameEnd(device);
    lStatsFrameBegin(device);
    c.src->ulSurfFlags |= kSurfFlagPresented;
    if (auto* ctx = static_cast<D3dContext*>(c.src->pOwnerContext)) vCtxEndFrame(ctx);
  }
}

// A destination whose multisample companion still holds this GPU set's image: a blit over the whole
// surface makes that image obsolete, a smaller one must land on the resolved image.
void vBltDstCompanion(DeviceRecord* device, SurfRecord* dst, const RECTL& r) {
  if (!dst || !(dst->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) || !bMgpuIsValid(device, dst->pMsaaCompanion)) return;
  // The comparisons let a rectangle reach beyond the surface and still count as covering it whole.
  if (r.left <= 0 && r.top <= 0 && r.right >= LONG(dst->ulWidth) && r.bottom >= LONG(dst->ulHeight)) {
    vMsaaClearLoadPending(device, dst->pMsaaCompanion, 0);
  } else {
    bMsaaResolveSurface2(dst);
  }
}

// Under alternate frames an upload runs on every GPU and a copy on the frame's GPUs (every GPU for a
// source the GPUs all need); the mask goes again after the operation.
void vAfrOperationMask(BltCall& c, ULONG kind) {
  if (c.device->ulAfrMode != 1) return;
  vMgpuResetMask(c.device, kind);
  c.maskPushed = true;
}

enum class BltOp { NotHandled, Fill, Upload, Readback, Copy };

// The raster operation is tested before the fill flags, so it decides when both are set.
BltOp OpOf(const DD_BLTDATA* d, ULONG* colour) {
  if (d->dwFlags & DDBLT_ROP) {
    // The high word identifies the operation: SRCCOPY, 0x00CC0020, gives 0xCC, while BLACKNESS and
    // WHITENESS give 0x00 and 0xFF and become fills that need no source.
    switch (d->bltFX.dwROP >> 16) {
      case 0x00:
        *colour = 0;
        return BltOp::Fill;
      case 0xFF:
        *colour = 0xFFFFFFFF;
        return BltOp::Fill;
      case 0xCC:
        // The source is tested first, so a copy between two system-memory surfaces counts as an
        // upload. Its destination record is null, and lBltUpload then refuses it.
        if (bInSysMem(d->lpDDSrcSurface)) return BltOp::Upload;
        if (bInSysMem(d->lpDDDestSurface)) return BltOp::Readback;
        return BltOp::Copy;
      default:
        return BltOp::NotHandled;
    }
  }
  if (d->dwFlags & (DDBLT_COLORFILL | DDBLT_DEPTHFILL)) {
    *colour = d->bltFX.dwFillColor;
    return BltOp::Fill;
  }
  return BltOp::NotHandled;
}

// Requests that need no drawing are answered first, then busy surfaces, and only then are
// rectangles, surfaces and masks prepared for the operation. An early return must stay ahead of
// vAfrOperationMask, because the mask is popped in vAfterOperation.
DWORD dBltWorker(DeviceRecord* device, DD_BLTDATA* d) {
  DD_SURFACE_LOCAL* dl = d->lpDDDestSurface;
  DD_SURFACE_LOCAL* sl = d->lpDDSrcSurface;
  BltCall c{device, d, nullptr, nullptr, 0, 0, d->rSrc, d->rDest, false};
  c.dst = bInSysMem(dl) ? nullptr : pSurfOfLocal(dl);
  c.src = sl && sl->lpGbl && !bInSysMem(sl) ? pSurfOfLocal(sl) : nullptr;
  c.dstFourcc = ulFourccOf(dl->lpGbl->ddpfSurface);
  c.srcFourcc = sl && sl->lpGbl ? ulFourccOf(sl->lpGbl->ddpfSurface) : 0;
  if ((d->dwFlags & DDBLT_EXTENDED_FLAGS) && (d->dwFlags & DDBLT_EXTENDED_STRETCH_FACTOR)) {
    // This request just stores the mapping for later presentations and copies no pixels.
    d->ddRVal = c.src ? lRecordStretch(c) : DD_OK;
    return DDHAL_DRIVER_HANDLED;
  }
  if (ulSettingOf(device, SET_EliminateBackToPrimBlt) && sl && (dl->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE)) {
    // With this setting on, a blit with a source to the primary reports success without drawing.
    d->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
  }
  if (c.dstFourcc == FOURCC_DDES) {
    d->ddRVal = lBltDdesQuery(c);
    return DDHAL_DRIVER_HANDLED;
  }
  // A FourCC the video image claims, the source's before the destination's, is the image's to blit.
  if ((sl && bVidClaimsSurface(device, sl->lpGbl)) || bVidClaimsSurface(device, dl->lpGbl)) {
    return static_cast<DWORD>(lVidEntryCall(kVidEntryBlt, device->pVideoObjB, d, nullptr));
  }
  // Zero means go ahead. Any other value, from the busy test or from the PBSM check, is an error
  // code that is returned as the result.
  ULONG busy = c.dst ? ulSurfBusy(device, c.dst) : 0;
  if (!busy && (c.srcFourcc == FOURCC_PBSM || c.dstFourcc == FOURCC_PBSM)) busy = ULONG(lBltPbsmCheck(c));
  if (busy) {
    if (busy == ULONG(DDERR_WASSTILLDRAWING)) vBusyBackoff(device);
    d->ddRVal = HRESULT(busy);
    return DDHAL_DRIVER_HANDLED;
  }
  ULONG colour = 0;
  const BltOp op = OpOf(d, &colour);
  if (op == BltOp::NotHandled) return DDHAL_DRIVER_NOTHANDLED;
  if (op != BltOp::Fill && (!sl || !sl->lpGbl)) {
    d->ddRVal = DDERR_INVALIDPARAMS;
    return DDHAL_DRIVER_HANDLED;
  }
  if (ulSettingOf(device, SET_BltQueueSync) && (d->dwFlags & DDBLT_PRESENTATION) && c.src) {
    // The refusal comes before any surface or mask is changed, so a repeated call starts from the
    // same state.
    if (!bBltQueueWait(device, c.src)) {
      vBusyBackoff(device);
      d->ddRVal = DDERR_WASSTILLDRAWING;
      return DDHAL_DRIVER_HANDLED;
    }
    if (device->CmdBufs.pCmdBufCur) device->CmdBufs.pCmdBufCur->bPresentMark = 1;
  }
  // The rectangles are worked out from the original records, since the head origin depends on
  // their flags. Only afterwards are the records replaced by the desktop primary or the chain
  // copy.
  c.rDst = RectForRecord(device, c.dst, c.dstFourcc, d->rDest);
  c.rSrc = RectForRecord(device, c.src, c.srcFourcc, d->rSrc);
  c.dst = pUnrotated(c, c.dst);
  c.src = pUnrotated(c, c.src);
  vWidenOnePixel(dl, c.dstFourcc, &c.rDst);
  vWidenOnePixel(sl, c.srcFourcc, &c.rSrc);
  vBltDstCompanion(device, c.dst, c.rDst);
  // A texture on its compressed backing goes back to its own format, content kept, before the blit.
  bSurfSwapBacking(device, c.src, TRUE);
  bSurfSwapBacking(device, c.dst, TRUE);
  LONG hr = DD_OK;
  switch (op) {
    case BltOp::Fill: {
      if (!c.dst) {
        hr = DDERR_UNSUPPORTED;
        break;
      }
      DdFillRequest f = FillRequestOf(c.dst, colour, &c.rDst);
      hr = lBltColorFill(device, &f);
      break;
    }
    case BltOp::Upload:
      vAfrOperationMask(c, kMgpuMaskAll);
      hr = lBltUpload(c);
      break;
    case BltOp::Readback:
      hr = lBltReadback(c);
      break;
    default:
      if (!c.src || !c.dst) {
        hr = DDERR_UNSUPPORTED;
        break;
      }
      vAfrOperationMask(c, (c.src->ulSurfFlags2 & kSurfFlag2AllGpus) ? kMgpuMaskAll : kMgpuMaskFrame);
      hr = lBltCopy(c);
      // A copy some applications make on every frame's GPUs already holds on the next frame's.
      if (hr == S_OK && device->ulAfrMode == 1 && (c.src->ulCaps & DDSCAPS_FLIP) &&
          bMgpuAppSkipCopy(device, c.dst, c.src)) {
        // Marks the destination valid on the next frame's GPUs, limited to the low eight bits of
        // the mask, so that it need not be brought up to date there.
        c.dst->ulMgpuValid |= ulMgpuMask(device, kMgpuMaskNext) & 0xFF;
      }
      break;
  }
  d->ddRVal = hr;
  vAfterOperation(c);
  return DDHAL_DRIVER_HANDLED;
}

// The two flags ask different questions: whether a new blit can be accepted, which includes the
// presentation queue, and whether the work on the surface is finished, which is tested without
// waiting.
bool bBusyForBlt(DeviceRecord* device, SurfRecord* s, DWORD flags) {
  if ((flags & DDGBS_CANBLT) && (ulSurfBusy(device, s) || !bBltQueueWait(device, s))) return true;
  return (flags & DDGBS_ISBLTDONE) && !ulSurfWaitIdle(s, FALSE, device);
}
}  // namespace

extern "C" {

// The arguments are checked before the lock is taken. The lock and the saved floating-point state
// then last for the whole worker and are released in reverse order on return.
DWORD APIENTRY DdBlt(PVOID data) {
  auto* d = static_cast<DD_BLTDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpDDDestSurface || !d->lpDDDestSurface->lpGbl) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DxLockedScope entry(DX_KIND_BLT);
  FpSaveScope fp(device);
  return dBltWorker(device, d);
}

DWORD APIENTRY DdGetBltStatus(PVOID data) {
  auto* d = static_cast<DD_GETBLTSTATUSDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pCallbackDevice(d);
  if (!device) return DDHAL_DRIVER_HANDLED;
  DxLockedScope entry(DX_KIND_QUERY);
  FpSaveScope fp(device);
  d->ddRVal = DD_OK;
  const DD_SURFACE_LOCAL* l = d->lpDDSurface;
  SurfRecord* s = pSurfOfLocal(l);
  // Surfaces without a record, system-memory surfaces and textures are reported as done without
  // asking the GPU.
  if (s && !(l->ddsCaps.dwCaps & (DDSCAPS_SYSTEMMEMORY | DDSCAPS_TEXTURE)) && bBusyForBlt(device, s, d->dwFlags)) {
    vBusyBackoff(device);
    d->ddRVal = DDERR_WASSTILLDRAWING;
  }
  return DDHAL_DRIVER_HANDLED;
}

// A video-memory texture's record takes the new source key from its local, through the handle
// table of the local's DirectDraw object.
DWORD APIENTRY DdSetColorKey(PVOID data) {
  auto* d = static_cast<DD_SETCOLORKEYDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DxLockedScope entry(DX_KIND_DRAW);
  pDdDevice(d->lpDD);
  d->ddRVal = DD_OK;
  const DD_SURFACE_LOCAL* l = d->lpDDSurface;
  constexpr DWORD kVidTexture = DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY;
  // Both capability bits are required. Any other surface gets DD_OK and nothing is stored.
  if (!l || (l->ddsCaps.dwCaps & kVidTexture) != kVidTexture) return DDHAL_DRIVER_HANDLED;
  auto* node = reinterpret_cast<SurfHandleNode*>(l->dwReserved1);
  const ULONG handle = l->lpSurfMore ? l->lpSurfMore->dwSurfaceHandle : 0;
  // The lookup needs both the table node and a non-zero handle; without either, the call still
  // succeeds and the record keeps its old key.
  if (!node || !handle) return DDHAL_DRIVER_HANDLED;
  if (SurfRecord* s = pHandleToVidTexture(handle, node)) {
    vTexSetColorKey(static_cast<TexRecord*>(s->pTexRecord), l);
  }
  return DDHAL_DRIVER_HANDLED;
}

}  // extern "C"
