// Family-6 DirectDraw fills and copies: each builds a blit-library request in the device's scratch
// request (or its own pool block when that is busy), as family 8 does. Family 6 reports a library
// failure as E_FAIL (slots 16, 18, 20) or as a failed internal object (slot 61), and "TarnSWBlt"
// sends slots to the software texel path.
#include <cstring>

#include "addrlib/surfaddr.h"
#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/numeric.h"
#include "core/surf_internal.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "hwl6/blits.h"
#include "hwl6/mgpu.h"
#include "mgpu/app.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"

using namespace hwl6;

// Slot 20 calls this on a source that has a multisample companion, before the source is read; it
// does not look at the result.
HRESULT dMsaaResolve(D3dContext* context, PVOID companion);

namespace {
// Slots 18 and 19 return this for a request they do not take, such as one without a surface or
// memory block. Slot 18 keeps it apart from E_FAIL, which there means that no request buffer was
// free or that the library failed.
constexpr HRESULT kDecline = MakeDdHresult(0x28);
constexpr HRESULT kInternalObject = MakeDdHresult(0x827);
constexpr ULONG kCapsMetadata = 0x2000;   // fourth flags word
constexpr ULONG kCapsDepth = 0x20000;     // fourth flags word
constexpr ULONG kFlags2Split = 0x2;       // second flags word
constexpr ULONG kFlags2SplitCopy = 0x40;  // second flags word
constexpr ULONG kFlags3MsSurface = 0x10;  // third flags word
constexpr ULONG kMarkSrgb = HWL6_MARK_COPY_AS_32;  // format marks: the format has an sRGB form
// Readback plan bits. kModeTwoStep puts a staging surface in between, filled by DMA with
// kModeDmaStaging and by a GPU copy otherwise; kModeDmaFinal makes the last copy a DMA copy. A
// plan without kModeDmaFinal ends in a GPU copy, so kModeFlush and 0 have the same effect in slot
// 19.
constexpr ULONG kModeTwoStep = 0x1, kModeDmaStaging = 0x2, kModeGpuStaging = 0x4, kModeDmaFinal = 0x8,
                kModeFlush = 0x10;

// The bits are tested one by one: 0x1 sends uploads (slot 17) to software, 0x2 sends slots 20 and
// 61, and 0x8 sends colour fills (slot 16). A value of 0xA therefore covers fills and copies but
// leaves uploads on their usual path.
ULONG ulSwBlt(DeviceRecord* device) { return ulTail(device, &Hwl6Settings::ulSWBlt); }

// These forwarders give the library calls the signatures g_Hwl6Blt holds, with a plain ULONG
// status in which 0 is success.
ULONG ulFillEntry(BltLibHandle h, BltFillDesc* r) { return dBltLibFill(h, r); }
ULONG ulCopyEntry(BltLibHandle h, BltCopyDesc* r) { return dBltLibCopy(h, r); }
ULONG ulDecompressEntry(BltLibHandle h, const BltDecompressRequest* r) { return dBltLibDecompress(h, r); }
ULONG ulDepthCopyEntry(BltLibHandle h, BltBufferCopyRequest* r) { return dBltLibBufferCopy(h, r); }
ULONG ulTransferEntry(BltLibHandle h, const BltTransferRequest* r) { return dBltLibTransfer(h, r); }
ULONG ulResolveEntry(BltLibHandle h, const BltResolveRequest* r) { return dBltLibResolve(h, r); }

bool bDepth(const SurfRecord* s) { return (s->ulCaps & kCapsDepth) != 0; }
bool bSplitBlts(DeviceRecord* device) { return ulSettingOf(device, SET_GemelSFRSplitBlts) != 0; }
// The flag and the pointer must both be set; either alone counts as no companion, so callers may
// use pMsaaCompanion straight after this test.
bool bHasCompanion(const SurfRecord* s) { return (s->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && s->pMsaaCompanion; }

// The rotation of the display record the copy is for: the second record serves the second interface form.
ULONG ulRotation(DeviceRecord* device) {
  return ulHwl6InterfaceMode(device) ? device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD]
                                     : device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD];
}
ULONG ulDepthKind(SurfRecord* s) { return pHwl6Words(s)->ulRenderFormat; }

// A presentation from a context's surface starts that context's next frame.
void vNextFrame(SurfRecord* s) {
  // A surface whose owner yields no context state is passed over. The finished count moves to
  // ulPrevFrame before ulFrame is zeroed; the other order would lose it.
  if (ContextState* st = pHwl6ContextState(static_cast<D3dContext*>(s->pOwnerContext))) {
    st->ulPrevFrame = st->ulFrame;
    st->ulFrame = 0;
  }
}

// A copy between equal hardware formats without conversion moves bits.
void vRawFormat(BltSurfaceDesc* d, SurfRecord* s) { d->Format = ulBltFormatForBpp(s->ulBpp, d->Format); }
// The five bits make the mask 0xAE. If one of them is set, the copy keeps its real formats even
// when the hardware formats match. Flags must already hold what vHwOpDescFromBlt put there, so
// this is asked after that call.
bool bRaw(const BltCopyDesc& c, SurfRecord* src, SurfRecord* dst) {
  constexpr ULONG kConverting = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 5 | 1u << 7;
  return pHwl6Words(src)->ulHwFormat == pHwl6Words(dst)->ulHwFormat && !(c.Flags & kConverting);
}

// Moves factors 1 to 15 down to 0 to 14. Anything outside that range gives 0, the same code as
// factor 1: 0 gives 0, 5 gives 4 and 16 gives 0.
ULONG ulBlend(ULONG factor) { return factor >= 1 && factor <= 15 ? factor - 1 : 0; }

// A rectangle the library may touch: ordered and inside the surface.
bool bInside(const RECTL& r, const SurfRecord* s) {
  // Right and bottom are exclusive, so on a surface 640 wide right = 640 passes and 641 fails. An
  // empty rectangle with left equal to right also passes.
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
         r.right <= static_cast<LONG>(s->ulWidth) && r.bottom <= static_cast<LONG>(s->ulHeight);
}
}  // namespace

// A multisample surface is its companion's, not a surface with one: only the single-sample side
// carries the companion flag.
SurfRecord* pHwl6CompanionMsSurface(SurfRecord* s) {
  return s && bHasCompanion(s) ? static_cast<MsaaCompanion*>(s->pMsaaCompanion)->pMsaaSurface : nullptr;
}

// The wrappers below reach the library through this table, so replacing an entry redirects the
// calls of all slots here that use it. An entry must not be null, since the wrappers call it
// unchecked.
Hwl6BltEntries g_Hwl6Blt = {ulFillEntry, ulCopyEntry, ulDecompressEntry, ulDepthCopyEntry, ulTransferEntry,
                             ulResolveEntry};

// Like its siblings below, this returns 1 when the device has no library handle. Callers treat a
// nonzero status as failure, so a missing library and a failed call look the same to them.
ULONG ulHwl6BltFill(DeviceRecord* device, BltFillDesc* r) {
  BltLibHandle h = hBlt(device);
  return h ? g_Hwl6Blt.pfnFill(h, r) : 1;
}
ULONG ulHwl6BltCopy(DeviceRecord* device, BltCopyDesc* r) {
  BltLibHandle h = hBlt(device);
  return h ? g_Hwl6Blt.pfnCopy(h, r) : 1;
}
ULONG ulHwl6BltResolve(DeviceRecord* device, const BltResolveRequest* r) {
  BltLibHandle h = hBlt(device);
  return h ? g_Hwl6Blt.pfnResolve(h, r) : 1;
}
ULONG ulHwl6BltDecompress(DeviceRecord* device, const BltDecompressRequest* r) {
  BltLibHandle h = hBlt(device);
  return h ? g_Hwl6Blt.pfnDecompress(h, r) : 1;
}
ULONG ulHwl6BltDepthCopy(DeviceRecord* device, BltBufferCopyRequest* r) {
  BltLibHandle h = hBlt(device);
  return h ? g_Hwl6Blt.pfnDepthCopy(h, r) : 1;
}

// ---- slot 16 ----

extern "C" HRESULT APIENTRY dHwl6ColorFill(DeviceRecord* device, PVOID pv) {
  auto* q = static_cast<DdFillRequest*>(pv);
  SurfRecord* s = q ? q->pDst : nullptr;
  if (!s || !bInside(q->rect, s)) return E_FAIL;
  // The rectangle was checked against the surface the caller named; from here on the format and
  // the descriptor come from the multisample surface if there is one.
  if (SurfRecord* ms = pHwl6CompanionMsSurface(s)) s = ms;
  if (ulSwBlt(device) & 0x8) {
    vHwl6SoftColorFill(q, device);
    return S_OK;
  }
  HwlRequestBuffer buf;
  // On failure nothing is held, so returning at once is fine. After success the code must reach
  // vHwlReleaseRequest, because the buffer may be the device's one scratch request.
  if (!bHwlTakeRequest(device, sizeof(BltFillRequest), &buf)) return E_FAIL;
  auto* fill = static_cast<BltFillRequest*>(buf.pv);
  vHwOpDescColorFill(q, s->ulFormatCode, fill);
  vHwl6FillBltSurfaceDesc(s, &fill->Desc.Color, device, 0, 0);
  if ((s->ulSurfFlags2 & kFlags2Split) && bSplitBlts(device)) vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(&fill->Desc), device, s, 1);
  const ULONG status = ulHwl6BltFill(device, &fill->Desc);
  vHwlReleaseRequest(device, &buf);
  // Asked for whether or not the library succeeded; the status is turned into a result afterwards.
  // The other library paths here do the same.
  vHwl6RequestReemit(device);
  return status ? E_FAIL : S_OK;
}

// ---- slot 17 ----

extern "C" HRESULT APIENTRY dHwl6UploadFromSysMem(DeviceRecord* device, PVOID pv) {
  auto* q = static_cast<DdUploadRequest*>(pv);
  if (ulSwBlt(device) & 0x1) return lHwl6SoftUpload(q, device);
  return lBltFromSysMemStaged(device, q, TRUE);
}

// ---- slot 18 ----

extern "C" HRESULT APIENTRY dHwl6CopyToSurface(DeviceRecord* device, PVOID pv) {
  auto* q = static_cast<DdFlushCopyRequest*>(pv);
  // Bit 0 of ulOne has to be set or the request is declined; vHwl6GpuReadback sets it for this
  // reason.
  if (!q || !(q->ulOne & 1)) return kDecline;
  SurfRecord* dst = q->pDst;
  SurfRecord* src = q->pSrc;
  if (!dst || (!src && !q->pAlloc)) return kDecline;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(device, sizeof(BltCopyRequest), &buf)) return E_FAIL;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  BltCopyDesc& c = copy->Desc;
  c.RectCount = 1;
  c.SrcRects = &copy->SrcRect;
  c.DstRects = &copy->DstRect;
  c.WriteMask = 15;
  vHwl6FillBltSurfaceDesc(dst, &c.Dst, device, 0, 0);
  if (src) {
    vHwl6FillBltSurfaceDesc(src, &c.Src, device, 0, 0);
  } else {
    // The memory block is the source: linear, at the block's own address.
    vHwl6FillBltSurfaceDesc(dst, &c.Src, device, 0, 0);
    // The descriptor was filled from the destination, so the block is read with the destination's
    // format and size; the address and tile mode are then replaced. They must be set after the
    // fill, which would otherwise overwrite them.
    c.Src.GpuAddress.Set(q->pAlloc->ullGpuAddr);
    c.Src.TileMode = 1;
  }
  // With both a surface and a block given, the surface still supplies layout and address, and the
  // block is named as the allocation behind it.
  if (q->pAlloc) c.Src.Allocation = q->pAlloc;
  // Both rectangles are constants: one source texel and an empty destination. The positions and
  // extents in the request are not used here.
  copy->SrcRect = {0, 0, 1, 1};
  copy->DstRect = {0, 0, 0, 0};
  const ULONG status = ulHwl6BltCopy(device, &c);
  vHwl6RequestReemit(device);
  vHwlReleaseRequest(device, &buf);
  return status ? E_FAIL : S_OK;
}

// ---- slot 20 ----

BOOL bHwl6DepthCopy(DdRectRequest* q, SurfRecord* dst, DeviceRecord* device, SurfRecord* src) {
  // FALSE means the copy was not made this way, and slot 20 goes on to decompress the source and
  // use the general path. The surfaces' memory is copied as it stands, so both must be depth
  // surfaces in the same compression state, with equal render format and size.
  if (!bDepth(src) || !bDepth(dst)) return FALSE;
  const bool compressed = (src->ulSurfFlags & HWL6_SURF_META_DIRTY) != 0;
  if (compressed != ((dst->ulSurfFlags & HWL6_SURF_META_DIRTY) != 0)) return FALSE;
  const bool whole = q->ulDstWidth == dst->ulWidth && q->ulSrcWidth == src->ulWidth && q->ulSrcWidth == q->ulDstWidth &&
                     q->rSrc.left == 0 && q->rSrc.top == 0 && q->rDst.left == 0 && q->rDst.top == 0 &&
                     q->ulSrcOffset == 0 && q->ulDstOffset == 0;
  if (!whole || ulDepthKind(src) != ulDepthKind(dst) || src->ulSize != dst->ulSize || (q->ulFlags & RECT_BLEND))
    return FALSE;
  bool done = true;
  hwl6::SurfHwRecord* sh = pHwl6Hw(src);
  hwl6::SurfHwRecord* dh = pHwl6Hw(dst);
  // The compression data goes first and the depth data follows only if that worked. A compressed
  // pair lacking a hardware record on either side counts as a failure, while an uncompressed pair
  // skips straight to the depth data.
  if (compressed) {
    if (!sh || !dh) {
      done = false;
    } else {
      BltBufferCopyRequest m{};
      m.SrcAllocation = &sh->Meta;
      m.SrcAddress.Set(sh->Meta.ullGpuAddr);
      m.DstAllocation = &dh->Meta;
      m.DstAddress.Set(dh->Meta.ullGpuAddr);
      m.Size = dh->Meta.ulSize;
      done = ulHwl6BltDepthCopy(device, &m) == 0;
    }
  }
  if (done) {
    BltBufferCopyRequest b{};
    b.SrcAllocation = &src->Alloc;
    b.SrcAddress.Set(src->ullSurfGpuAddr);
    b.DstAllocation = &dst->Alloc;
    b.DstAddress.Set(dst->ullSurfGpuAddr);
    b.Size = dst->ulSize;
    done = ulHwl6BltDepthCopy(device, &b) == 0;
  }
  if (done) {
    // The destination now holds the source's raw contents, so it also needs the source's depth and
    // htile words to be read correctly. They are taken over only after the copies succeeded; a
    // failed attempt leaves the destination's own words alone.
    Hwl6SurfWords* sw = pHwl6Words(src);
    Hwl6SurfWords* dw = pHwl6Words(dst);
    dw->ulDepthFormat2 = sw->ulDepthFormat2;
    dw->ulDepthInfo2 = sw->ulDepthInfo2;
    dw->ulDepthInfo = sw->ulDepthInfo;
    dw->ulHtileWord = sw->ulHtileWord;
  }
  vHwl6RequestReemit(device);
  return done ? TRUE : FALSE;
}

extern "C" HRESULT APIENTRY dHwl6Blt(DeviceRecord* device, PVOID pv) {
  auto* q = static_cast<DdRectRequest*>(pv);
  if (!q || !q->pSrc || !q->pDst) return E_FAIL;
  SurfRecord* src = q->pSrc;
  SurfRecord* dst = q->pDst;
  if (!bInside(q->rSrc, src) || !bInside(q->rDst, dst)) return E_FAIL;
  // With this setting a copy to the current primary is dropped and reported as done, before the
  // source is resolved or decompressed.
  if (ulTail(device, &Hwl6Settings::ulForceRenderToPrimary) && dst == device->pSurfCurrentPrimary) return S_OK;
  const ULONG rotation = ulRotation(device);
  // Brings the source into a form the library can read. The cases exclude one another and the
  // companion comes first: a source with one is resolved, and its own metadata and depth flags are
  // not looked at here.
  if (bHasCompanion(src)) {
    dMsaaResolve(static_cast<D3dContext*>(src->pOwnerContext), src->pMsaaCompanion);
  } else if (src->ulCaps & kCapsMetadata) {
    src->ulSurfFlags &= ~HWL6_SURF_META_DIRTY;
  } else if (bDepth(src)) {
    const ULONG kind = ulDepthKind(src);
    // Success returns before a request buffer is taken and before the source is decompressed, so
    // there is nothing to release or recompress.
    if ((kind == 2 || kind == 3 || kind == 5) && bHwl6DepthCopy(q, dst, device, src)) return S_OK;
    vHwl6DepthDecompressForGpus(src, device);
  }
  bool overlap = (q->ulFlags & RECT_OVERLAP) != 0;
  if (SurfRecord* ms = pHwl6CompanionMsSurface(dst)) {
    dst = ms;
    // The destination is now the multisample surface, a different one from the source, so the
    // detour through a temporary is not needed.
    overlap = false;
  }
  if ((dst->ulSurfFlags3 & kFlags3MsSurface) && dst->pMsaaCompanion) vMgpuClearValid(device, dst->pMsaaCompanion, 0);
  if (bMgpuModeOn(device)) vMgpuBltSync(device, dst, src);
  // The changed destination goes into a copy, leaving the caller's request as it was. Code that
  // needs the substituted surface must use local, and code after rectangles or offsets may use
  // either.
  DdRectRequest local = *q;
  local.pDst = dst;
  if (ulSwBlt(device) & 0x2) return dHwl6SoftBlt(device, &local);

  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(device, sizeof(BltCopyRequest), &buf)) return E_FAIL;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  vHwOpDescFromBlt(&local, copy, (pHwl6Words(dst)->ulFormatMarks & kMarkSrgb) ? TRUE : FALSE);
  BltCopyDesc& c = copy->Desc;
  c.RotationOrSwizzle = rotation;
  vHwl6FillBltSurfaceDesc(src, &c.Src, device, q->ulSrcOffset, q->ulReserved1);
  if (dst->ulSurfFlags2 & kFlags2Split) {
    // Split-frame copies the library must cut per GPU; any other keeps the surface's split copies apart.
    const bool wholeDiffers = static_cast<ULONG>(q->rDst.right - q->rDst.left) != dst->ulWidth ||
                              static_cast<ULONG>(q->rDst.bottom - q->rDst.top) != dst->ulHeight;
    const bool cut = (dst->ulSurfFlags2 & kFlags2SplitCopy) || (q->ulFlags & RECT_PRESENT) || bSurfIsNonLocal(device, dst) ||
                     wholeDiffers;
    // A 100 by 100 rectangle on a 1920 by 1080 target counts as a cut, because it does not cover
    // the surface. Bit 0x4 is cleared when no cut is needed, and also when one is but the split
    // setting is off.
    if (cut && bSplitBlts(device)) {
      vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(&copy->Desc), device, dst, 1);
    } else {
      dst->ulSurfFlags2 &= ~4u;
    }
  }
  // Decided once, before blending adds BLT_COPY_RAW to the flags. The choice is applied again
  // after each later descriptor fill, so source, temporary and destination all use the same
  // bit-size format.
  const bool raw = bRaw(c, src, dst);
  if (raw) vRawFormat(&c.Src, src);

  SurfRecord* temp = nullptr;
  ULONG status = 0;
  HRESULT hr = S_OK;
  // Source and destination may share texels, so the copy is made in two passes and the source is
  // fully read before the destination is written.
  if (overlap) {
    InternalSurfDesc d{};
    d.ulWidth = q->ulDstWidth, d.ulHeight = q->ulDstHeight, d.ulDepth = 1;
    d.PixelFormat = dst->PixelFormat;
    d.lCaps = 64;
    d.ulKindCount = 1;
    d.alKind[0] = PLACEMENT_LOCAL;
    temp = pSurfCreateInternal(device, &d);
    if (!temp) {
      // There is no return here: the second pass is skipped, but the re-emit, the depth
      // recompression and the buffer release below still have to run.
      hr = E_FAIL;
    } else {
      // Through a temporary of the destination's size: the destination rectangle moved to the origin.
      copy->DstRect.right -= copy->DstRect.left;
      // Right and bottom are reduced before left and top are zeroed, since they need the old
      // origin. A rectangle (100, 50, 300, 200) becomes (0, 0, 200, 150).
      copy->DstRect.bottom -= copy->DstRect.top;
      copy->DstRect.left = copy->DstRect.top = 0;
      vHwl6FillBltSurfaceDesc(temp, &c.Dst, device, 0, 0);
      if (raw) vRawFormat(&c.Dst, temp);
      status = ulHwl6BltCopy(device, &c);
      // The temporary turns from destination into source for the second pass. Its rectangle
      // becomes the source rectangle, so with a block shift of 0 any scaling is finished in the
      // first pass and the second is one to one.
      vHwl6FillBltSurfaceDesc(temp, &c.Src, device, 0, 0);
      if (raw) vRawFormat(&c.Src, temp);
      copy->SrcRect = copy->DstRect;
    }
  }
  if (hr == S_OK) {
    const ULONG shift = ulBlockShift(dst);
    // Set again from the request because the overlap pass moved it to the origin. The shift
    // applies to the horizontal edges alone: with a shift of 1, columns 8 to 24 become 4 to 12 and
    // the rows stay.
    copy->DstRect = {q->rDst.left >> shift, q->rDst.top, q->rDst.right >> shift, q->rDst.bottom};
    vHwl6FillBltSurfaceDesc(dst, &c.Dst, device, q->ulDstOffset, q->ulReserved2);
    if (raw) vRawFormat(&c.Dst, dst);
    // Set after the overlap pass on purpose: the temporary receives the plain source, and blending
    // takes place once, against the real destination.
    if (q->ulFlags & RECT_BLEND) {
      c.Flags |= BLT_COPY_RAW;
      c.ExtraWord0 = ulBlend(q->ulSrcBlend);
      c.ExtraWord1 = ulBlend(q->ulDstBlend);
    }
    // The constant is used here for its value 0x40 in the library descriptor's flags, not as a
    // surface flag; what is tested on the surface is bit 0x4000.
    if (src->ulSurfFlags2 & 0x4000) c.Src.Flags |= kFlags2SplitCopy;
    if (dst->ulSurfFlags2 & 0x4000) c.Dst.Flags |= kFlags2SplitCopy;
    vHwOpDescBlockFixup(&local, copy);
    const ULONG second = ulHwl6BltCopy(device, &c);
    // The second pass runs even after a failed first one, and the first failure is the status
    // kept.
    if (!status) status = second;
  }
  vHwl6RequestReemit(device);
  if (temp) {
    // The recorded copies still refer to the temporary, so the command buffer is kicked before the
    // surface is destroyed.
    vCmdBufKick(device);
    vSurfDestroyInternal(temp, device);
  }
  if (bDepth(src)) {
    // The copy must be submitted ahead of the recompression, or it could read the source in a form
    // it was not set up for.
    vCmdBufKick(device);
    vHwl6DepthRecompress(device, src);
  }
  if (q->ulFlags & RECT_PRESENT) vNextFrame(src);
  vHwlReleaseRequest(device, &buf);
  // A temporary that could not be made is reported first; in that case status is still 0 and would
  // look like success.
  if (hr != S_OK) return hr;
  return status ? E_FAIL : S_OK;
}

// ---- slot 61 ----

extern "C" HRESULT APIENTRY dHwl6SurfaceCopy(DeviceRecord* device, HwSurfaceCopyRequest* q) {
  if (!q || !q->pSrc || !q->pDst) return kInternalObject;
  SurfRecord* src = q->pSrc;
  SurfRecord* dst = q->pDst;
  if (ulSwBlt(device) & 0x2) {
    DdRectRequest r{};
    // The request carries no rectangles, so the software path is given both whole surfaces. A 640
    // by 480 source and a 320 by 240 destination therefore make a scaled copy, with ulKind as the
    // filter.
    r.rSrc = {0, 0, static_cast<LONG>(src->ulWidth), static_cast<LONG>(src->ulHeight)};
    r.rDst = {0, 0, static_cast<LONG>(dst->ulWidth), static_cast<LONG>(dst->ulHeight)};
    r.rSrcFloat = {0, 0, static_cast<FLOAT>(src->ulWidth), static_cast<FLOAT>(src->ulHeight)};
    r.ulSrcWidth = src->ulWidth, r.ulSrcHeight = src->ulHeight;
    r.ulDstWidth = dst->ulWidth, r.ulDstHeight = dst->ulHeight;
    r.ulRop = ROP_SRCCOPY;
    r.pSrc = src, r.pDst = dst;
    r.ulFilter = q->ulKind;
    return dHwl6SoftBlt(device, &r);
  }
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(device, sizeof(BltCopyRequest), &buf)) return kInternalObject;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  vHwOpDescResolve(copy, dst, q->ulKind, src);
  vHwl6FillBltSurfaceDesc(src, &copy->Desc.Src, device, 0, 0);
  vHwl6FillBltSurfaceDesc(dst, &copy->Desc.Dst, device, 0, 0);
  const ULONG status = ulHwl6BltCopy(device, &copy->Desc);
  vHwl6RequestReemit(device);
  vHwlReleaseRequest(device, &buf);
  return status ? kInternalObject : S_OK;
}

// ---- slot 19 ----

ULONG ulHwl6ReadbackMode(ULONG width, DeviceRecord* device, ULONG height) {
  const ULONG chip = device->ulChipFamily, rev = device->ulChipRevision;
  // A result of 0 has no staging and no DMA bit, so slot 19 makes one GPU copy. It is given for
  // chip family 75, in multi-GPU mode and when the device has no second heap.
  if (chip == 75 || bMgpuModeOn(device) || !device->ullHeapBase[1]) return 0;
  if (!bHwl6LateChip(chip, rev)) return kModeDmaFinal;
  // On later chips 16 by 32 goes to DMA and 100 by 32 to a GPU copy. From 64 rows up, 200 by 200
  // (40000 texels) is staged, while 256 by 256 reaches 65536 and goes straight to DMA.
  if (height < 64) return width > 32 ? kModeFlush : kModeDmaFinal;
  // Narrow and very large rectangles go straight to the DMA engine; the rest through a GPU staging copy.
  if (width <= 32 || width * height >= 65536) return kModeDmaFinal;
  return kModeTwoStep | kModeGpuStaging | kModeDmaFinal;
}

namespace {
ULONG ulFamilyMode(DeviceRecord* device) {
  // The plan from settings alone, whatever the rectangle's size. With the two-step setting on and
  // both DMA settings off it is 0x10 | 0x1 | 0x4 = 0x15: a GPU copy to staging, then a GPU copy to
  // memory.
  ULONG mode = ulSettingOf(device, SET_UseDrmDmaVSBlt) ? kModeDmaFinal : kModeFlush;
  if (ulSettingOf(device, SET_TwoStepVSBlt))
    mode |= kModeTwoStep | (ulSettingOf(device, SET_UseDrmDmaVVBlt) ? kModeDmaStaging : kModeGpuStaging);
  return mode;
}

// The linear layout the memory side should have for the source's format at the request's size.
struct Expected {
  // False when the layout could not be computed; the other two fields are then 0 and must not be
  // compared with.
  bool known;
  ULONG pitchBytes;
  ULONGLONG size;
};
Expected ExpectedLayout(DeviceRecord* device, const DdReadbackRequest* r) {
  SurfAddrSurfaceOut out{};
  out.size = sizeof(out);
  constexpr ULONG kLinearAligned = 1;
  if (dHwl6LayoutRaw(&out, device, pHwl6Words(r->pSrc)->ulTexFormat, r->ulDstWidthPixels, r->ulDstHeight, 1, 1,
                     kLinearAligned, 0) != S_OK) {
    return {false, 0, 0};
  }
  // The layout's pitch counts elements, and requests count bytes: 256 elements of 32 bits give
  // 1024.
  return {true, out.pitch * out.bitsPerElement / 8, static_cast<ULONGLONG>(out.surfSize)};
}

// The memory block as a temporary linear surface of the request's pitch, or null.
SurfRecord* pWrapMemory(DeviceRecord* device, DdReadbackRequest* r, const Expected& e) {
  TempSurfDesc d{};
  d.ulFlags = 4;
  // The width is derived from the pitch so that padding is included: 1024 bytes at 32 bits give
  // 256 texels. A bit depth of 0 gives width 0, which makes no surface and ends in a declined
  // request.
  d.ulWidth = r->ulBpp ? r->ulDstPitch * 8 / r->ulBpp : 0;
  d.ulRows = r->ulDstHeight;
  d.ulFormatCode = r->ulD3dFormat;
  d.ulBpp = r->ulBpp;
  d.ulKindCount = 1;
  d.aulKind[0] = PLACEMENT_CACHED;
  d.ulTilingFlags = 1;
  // With a known layout, the pitch must match and the block must hold the computed size; otherwise
  // the block is measured against pitch times rows. The product is widened to 64 bits so that it
  // cannot wrap.
  const bool mismatch = e.known ? e.pitchBytes != r->ulDstPitch || r->pAlloc->ulSize < e.size
                                : r->pAlloc->ulSize < static_cast<ULONGLONG>(r->ulDstPitch) * r->ulDstHeight;
  d.ulFormatIndex = mismatch ? 16 : 0;
  d.pAlloc = r->pAlloc;
  SurfRecord* s = d.ulWidth ? pSurfWrapTemp(device, &d) : nullptr;
  // A surface with another pitch would put rows at the wrong offsets in the caller's memory, so it
  // is unwrapped and null is returned.
  if (s && s->ulPitch != r->ulDstPitch) {
    ULONG fence = 0;
    vSurfUnwrapTemp(s, device, r->pAlloc, &fence);
    s = nullptr;
  }
  return s;
}

// The device's staging surface in the source's size and format, made again when either differs.
SurfRecord* pStaging(DeviceRecord* device, const SurfRecord* src, ULONG mode) {
  // A reference to the device's own pointer, so the assignments below update the cached surface.
  // It outlives the call, and callers must not destroy it.
  SurfRecord*& st = pHwl6Private(device)->pStagingSurf;
  if (st && (st->ulWidth != src->ulWidth || st->ulHeight != src->ulHeight || st->ulFormatCode != src->ulFormatCode)) {
    vSurfDestroyInternal(st, device);
    st = nullptr;
  }
  if (!st) {
    // The DMA placement is chosen when the surface is made; one that is reused keeps the placement
    // it was created with. Null is returned if creation fails.
    st = pSurfCreateInternalPlaced(device, src->ulWidth, src->ulHeight, &src->PixelFormat, 0,
                                   (mode & kModeDmaStaging) ? 16 : 0);
  }
  return st;
}

}  // namespace

void vHwl6GpuReadback(SurfRecord* mem, const RECTL& memRect, const RECTL& rect, DeviceRecord* device, SurfRecord* src,
                      AllocRecord* block) {
  dHwl6SurfaceRectCopy(mem, device, src, &rect, &memRect);
  // Without a block the rectangle copy is all there is. With one, a second request goes through
  // slot 18 with the roles swapped: the memory side is its source and the surface its destination.
  if (!block) return;
  DdFlushCopyRequest f{};
  f.ulDstX = static_cast<ULONG>(memRect.left), f.ulDstY = static_cast<ULONG>(memRect.top);
  f.ulSrcX = static_cast<ULONG>(rect.left), f.ulSrcY = static_cast<ULONG>(rect.top);
  f.ulWidth = f.ulHeight = 1;
  f.pDst = src;
  f.pSrc = mem;
  f.pAlloc = block;
  f.ulPitch = src->ulPitch, f.ulPitchPixels = src->ulWidth, f.ulRows = src->ulHeight;
  f.ulOne = 1;
  dHwl6CopyToSurface(device, &f);
}

extern "C" HRESULT APIENTRY dHwl6ReadbackToSysMem(DeviceRecord* device, PVOID pv) {
  auto* r = static_cast<DdReadbackRequest*>(pv);
  if (!r || !r->pSrc) return kDecline;
  SurfRecord* src = r->pSrc;
  if (src->ulCaps & kCapsMetadata) {
    src->ulSurfFlags &= ~HWL6_SURF_META_DIRTY;
  } else if (bDepth(src)) {
    vHwl6DepthDecompressForGpus(src, device);
  }
  SurfRecord* mem = r->pDst;
  SurfRecord* wrap = nullptr;
  const Expected expected = ExpectedLayout(device, r);
  if (!mem) {
    // These declines come before the memory side's tile mode is changed, so they have nothing to
    // restore.
    if (!r->pAlloc) return kDecline;
    mem = wrap = pWrapMemory(device, r, expected);
    if (!mem) return kDecline;
  }
  // A memory side laid out otherwise than expected is read as linear by the library for this copy.
  Hwl6SurfWords* mw = pHwl6Words(mem);
  // The memory side can be the caller's own surface, so the override must not outlast this call.
  // No return may be added between here and the restore below.
  const ULONG savedTileMode = mw->ulLibTileMode;
  if (expected.known && (mem->ulPitch != expected.pitchBytes || mem->ulSize != expected.size)) mw->ulLibTileMode = 0;
  // Both rectangles take the request's width and height, so the copy never scales: left 10 and
  // width 20 give 10 to 30.
  const RECTL rect{static_cast<LONG>(r->ulSrcLeft), static_cast<LONG>(r->ulSrcTop),
                   static_cast<LONG>(r->ulSrcLeft + r->ulWidth), static_cast<LONG>(r->ulSrcTop + r->ulHeight)};
  const RECTL memRect{static_cast<LONG>(r->ulDstLeft), static_cast<LONG>(r->ulDstTop),
                      static_cast<LONG>(r->ulDstLeft + r->ulWidth), static_cast<LONG>(r->ulDstTop + r->ulHeight)};
  ULONG mode = ulSettingOf(device, SET_OptimizeVSBlt) == 1 ? ulHwl6ReadbackMode(r->ulWidth, device, r->ulHeight)
                                                             : ulFamilyMode(device);
  // The process's profile can forbid the DMA engine; a copy it cannot make is one GPU copy.
  if (const AppProfile* p = pAppProfileCurrent(nullptr, device); p && !p->bDmaBlt) {
    // Replaces the whole plan, staging included. Without a profile the plan stands, subject to the
    // eligibility test that follows.
    mode = kModeFlush;
  } else if ((mode & (kModeDmaStaging | kModeDmaFinal)) && !bHwl6DmaCopyEligible(&rect, &memRect, device, src, mem)) {
    mode = kModeFlush;
  }
  if (mode & kModeTwoStep) {
    // If no staging surface can be had, src stays the original and the final copy reads it
    // directly.
    if (SurfRecord* st = pStaging(device, src, mode)) {
      // The DMA copy falls back to the GPU copy by itself, so either way the staging surface holds
      // the rectangle afterwards.
      if (mode & kModeDmaStaging) {
        lHwl6DmaSurfaceCopy(device, src, st, nullptr, &rect, &rect);
      } else {
        dHwl6SurfaceRectCopy(st, device, src, &rect, &rect);
      }
      // The staging surface has the source's size and holds the texels at the same position, so
      // the final copy can use rect unchanged.
      src = st;
    }
  }
  if (mode & kModeDmaFinal) {
    lHwl6DmaSurfaceCopy(device, src, mem, r->pAlloc, &rect, &memRect);
  } else {
    vHwl6GpuReadback(mem, memRect, rect, device, src, r->pAlloc);
  }
  // Restored before the unwrap, because mw points into the record of the wrapped surface when
  // there is one.
  mw->ulLibTileMode = savedTileMode;
  if (wrap) {
    ULONG fence = 0;
    vSurfUnwrapTemp(wrap, device, r->pAlloc, &fence);
  }
  // The results of the copies are not collected, so S_OK says that the request was accepted and
  // carried through, not that each copy succeeded.
  return S_OK;
}
