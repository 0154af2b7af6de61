// Family-8 DirectDraw fills and copies: each builds a blit-library request in the device's scratch
// request (or its own pool block when that is busy), fills the descriptors and hands it on.
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/numeric.h"
#include "core/surf_internal.h"
#include "hwl8/blits.h"
#include "d3d/d3d_msaa.h"
#include "mgpu/mgpu.h"
#include "mgpu/sync.h"
#include "surface_internal.h"

using namespace hwl8;

namespace {
constexpr HRESULT kDecline = MakeDdHresult(0x28);
constexpr ULONG kCopyLinearGeneral = 0x200;
constexpr ULONG kCapsFlushSkip = 0x20000;   // fourth flags word: the flush copy is not needed
constexpr ULONG kFlags3MsSurface = 0x10;    // third flags word: a companion's multisample surface
constexpr ULONG kPlacementField16 = 16;

BltLibHandle hContext(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  return priv ? static_cast<BltLibHandle>(priv->hBltContext) : nullptr;
}
ULONG ulSwBlt(const DeviceRecord* device) { return ulTail(device, &Hwl8Settings::ulSWBlt); }

// The library's answer without a context is its generic failure.
ULONG ulCopy(DeviceRecord* device, BltCopyDesc* desc) {
  BltLibHandle h = hContext(device);
  return h ? dBltLibCopy(h, desc) : 1;
}

// A source the GPU may hold in metadata or a companion is brought up to date before it is read.
HRESULT dSourceUpToDate(DeviceRecord* device, SurfRecord* src) {
  if (pHwl8CompanionMsSurface(src)) return dHwl8ResolveCompanion(device, src);
  return dHwl8ExpandMetadata(device, src);
}

ULONG ulPlacementField(const SurfRecord* s) { return (s->ulSurfFlags >> 16) & 0x1F; }

ULONG ulBlendCode(ULONG factor) { return factor >= 1 && factor <= 15 ? factor - 1 : 0; }

// A copy between equal formats moves bits: both sides take the element format of that size.
void vRawFormats(BltCopyDesc* c, const SurfRecord* dst) {
  if (bHwl8RawCopyAllowed(c->Src.Format, c->Dst.Format, c->Flags, c->Src.IsDepth, c->Dst.IsDepth))
    c->Src.Format = c->Dst.Format = ulBltFormatForBpp(dst->ulBpp, c->Dst.Format);
}
}  // namespace

// The second (CPU) paths keep the GPU addresses rather than the allocation offsets: the blit library
// finds a surface's bytes from its allocation's lock and the low word of that address.

// A surface holds a companion when the front end marked it so; its multisample surface is drawn to
// in its place and resolved by the front end (which knows the companion's per-GPU marks).
SurfRecord* pHwl8CompanionMsSurface(SurfRecord* surf) {
  return surf && (surf->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) ? pMgpuCompanionMsSurface(surf) : nullptr;
}

HRESULT dHwl8ResolveCompanion(DeviceRecord*, SurfRecord* surf) {
  return dMsaaResolve(static_cast<D3dContext*>(surf->pOwnerContext), surf->pMsaaCompanion);
}

// ---- the request buffer ----

BOOL bHwl8RawCopyAllowed(ULONG srcFormat, ULONG dstFormat, ULONG copyFlags, ULONG srcOrder, ULONG dstOrder) {
  constexpr ULONG kConverting = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 5 | 1u << 7;
  return srcFormat == dstFormat && !(copyFlags & kConverting) && srcOrder != 1 && dstOrder != 1;
}

// ---- slot 16 ----

extern "C" HRESULT APIENTRY dHwl8ColorFill(DeviceRecord* device, PVOID pv) {
  auto* req = static_cast<DdFillRequest*>(pv);
  SurfRecord* s = req->pDst;
  if (SurfRecord* ms = pHwl8CompanionMsSurface(s)) s = ms;
  Hwl8RequestBuffer buf;
  if (!bHwl8TakeRequest(device, sizeof(BltFillRequest), &buf)) return kInternalError;
  auto* fill = static_cast<BltFillRequest*>(buf.pv);
  vHwOpDescColorFill(req, s->ulFormatCode, fill);
  const bool cpu = (ulSwBlt(device) & 0x8) != 0;
  if (cpu) fill->Desc.Flags |= BLT_FILL_CPU;
  vHwl8FillBltSurfaceDesc(&fill->Desc.Color, device, s, 0, 0);
  if (cpu) ulSurfWaitIdle(s, TRUE, device);
  BltLibHandle h = hContext(device);
  const ULONG status = h ? dBltLibFill(h, &fill->Desc) : 1;
  vHwl8RequestFullEmit(device);
  vHwl8ReleaseRequest(device, &buf);
  return dHwStatusToHresult(status);
}

// ---- slot 17 ----

extern "C" HRESULT APIENTRY dHwl8UploadFromSysMem(DeviceRecord* device, PVOID request) {
  Hwl8Settings* t = device->pSettings ? pHwl8Settings(device->pSettings) : nullptr;
  const ULONG kept = t ? t->ulSWBlt : 0;
  if (t && (kept & 1)) t->ulSWBlt = kept | 2;
  const HRESULT hr = lBltFromSysMemStaged(device, static_cast<DdUploadRequest*>(request), TRUE);
  if (t) t->ulSWBlt = kept;
  return hr;
}

// ---- slot 18 ----

extern "C" HRESULT APIENTRY dHwl8CopyToSurface(DeviceRecord* device, PVOID pv) {
  auto* req = static_cast<DdFlushCopyRequest*>(pv);
  if (!(req->ulOne & 1)) return kDecline;
  SurfRecord* dst = req->pDst;
  SurfRecord* src = req->pSrc;
  if (!dst || !req->pAlloc) return kDecline;
  Hwl8RequestBuffer buf;
  if (!bHwl8TakeRequest(device, sizeof(BltCopyRequest), &buf)) return E_FAIL;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  BltCopyDesc& c = copy->Desc;
  c.RectCount = 1;
  c.SrcRects = &copy->SrcRect;
  c.DstRects = &copy->DstRect;
  c.WriteMask = 15;
  if (ulSwBlt(device) & 0x2) c.Flags |= BLT_COPY_CPU;
  vHwl8FillBltSurfaceDesc(&c.Dst, device, dst, 0, 0);
  if (src) {
    vHwl8FillBltSurfaceDesc(&c.Src, device, src, 0, 0);
  } else {
    vHwl8FillBltSurfaceDesc(&c.Src, device, dst, 0, 0);
    const ULONGLONG at = req->pAlloc->ullGpuAddr;
    c.Src.GpuAddress.Set(at);
    c.Src.TileMode = (at & 0xFF) == 0 ? 1 : 0;
    if (at & 0xFF) c.Flags |= kCopyLinearGeneral;
  }
  if (c.Flags & BLT_COPY_CPU) {
    ulSurfWaitIdle(dst, TRUE, device);
    if (src) ulSurfWaitIdle(src, TRUE, device);
  }
  c.Src.Allocation = req->pAlloc;
  copy->SrcRect = {0, 0, 1, 1};
  copy->DstRect = {0, 0, 0, 0};
  const bool skip = (c.Flags & kCopyLinearGeneral) && (dst->ulCaps & kCapsFlushSkip);
  const ULONG status = skip ? 0 : ulCopy(device, &c);
  vHwl8RequestFullEmit(device);
  vHwl8ReleaseRequest(device, &buf);
  return dHwStatusToHresult(status);
}

// ---- slot 20 ----

namespace {
// A companion's multisample surface being written loses its resolved copy's validity.
void vMarkMsWrite(DeviceRecord* device, SurfRecord* dst) {
  if (!(dst->ulSurfFlags3 & kFlags3MsSurface)) return;
  vMgpuClearValid(device, dst->pMsaaCompanion, 0);
}

HRESULT dCopyThroughTemp(DeviceRecord* device, DdRectRequest* req, BltCopyRequest* copy, SurfRecord* temp) {
  BltCopyDesc& c = copy->Desc;
  copy->DstRect.right -= copy->DstRect.left;
  copy->DstRect.bottom -= copy->DstRect.top;
  copy->DstRect.left = copy->DstRect.top = 0;
  vHwl8FillBltSurfaceDesc(&c.Dst, device, temp, req->ulDstOffset, req->ulReserved2);
  vRawFormats(&c, temp);
  const ULONG status = ulCopy(device, &c);
  vHwl8FillBltSurfaceDesc(&c.Src, device, temp, req->ulSrcOffset, req->ulReserved1);
  copy->SrcRect = copy->DstRect;
  const ULONG shift = ulBlockShift(req->pDst);
  copy->DstRect = {req->rDst.left >> shift, req->rDst.top, req->rDst.right >> shift, req->rDst.bottom};
  return dHwStatusToHresult(status);
}
}  // namespace

HRESULT dHwl8BltRect(DeviceRecord* device, DdRectRequest* req, ULONG secondPathMask) {
  SurfRecord* src = req->pSrc;
  SurfRecord* dst = req->pDst;
  if (!src || !dst) return D3DERR_INVALIDCALL;
  bool overlap = (req->ulFlags & RECT_OVERLAP) != 0;
  HRESULT hr = dSourceUpToDate(device, src);
  if (hr != S_OK) return hr;
  if (SurfRecord* ms = pHwl8CompanionMsSurface(dst)) {
    dst = ms;
    overlap = false;
  }
  vMarkMsWrite(device, dst);
  Hwl8RequestBuffer buf;
  if (!bHwl8TakeRequest(device, sizeof(BltCopyRequest), &buf)) return kInternalError;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  DdRectRequest local = *req;
  local.pDst = dst;
  vHwOpDescFromBlt(&local, copy, bHwl8SurfaceSrgb(dst));
  BltCopyDesc& c = copy->Desc;
  // The display record of the interface form in use: the second one with high-part relocations.
  c.RotationOrSwizzle = ulTail(device, &Hwl8Settings::ulHighPartRelocs)
                            ? device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD]
                            : device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD];
  vHwl8FillBltSurfaceDesc(&c.Src, device, src, req->ulSrcOffset, req->ulReserved1);
  if (ulPlacementField(src) == kPlacementField16 || ulPlacementField(dst) == kPlacementField16)
    c.Flags |= kCopyLinearGeneral;
  if (ulSwBlt(device) & secondPathMask) {
    c.Flags |= BLT_COPY_CPU;
    ulSurfWaitIdle(src, TRUE, device);
    ulSurfWaitIdle(dst, TRUE, device);
  }
  SurfRecord* temp = nullptr;
  hr = S_OK;
  if (overlap) {
    InternalSurfDesc d{};
    d.ulWidth = req->ulDstWidth, d.ulHeight = req->ulDstHeight, d.ulDepth = 1;
    d.PixelFormat = dst->PixelFormat;
    d.lCaps = 64;
    d.ulKindCount = 1;
    d.alKind[0] = PLACEMENT_LOCAL;
    temp = pSurfCreateInternal(device, &d);
    hr = temp ? dCopyThroughTemp(device, &local, copy, temp) : dHwStatusToHresult(1);
  }
  ULONG status = 0;
  if (hr == S_OK) {
    vHwl8FillBltSurfaceDesc(&c.Dst, device, dst, req->ulDstOffset, req->ulReserved2);
    vRawFormats(&c, dst);
    if (req->ulFlags & RECT_BLEND) {
      c.Flags |= BLT_COPY_RAW;
      c.ExtraWord0 = ulBlendCode(req->ulSrcBlend);
      c.ExtraWord1 = ulBlendCode(req->ulDstBlend);
    }
    vHwOpDescBlockFixup(&local, copy);
    status = ulCopy(device, &c);
    vHwl8RequestFullEmit(device);
    hr = dHwStatusToHresult(status);
  }
  if (temp) {
    vCmdBufKick(device);
    vSurfDestroyInternal(temp, device);
  }
  vHwl8ReleaseRequest(device, &buf);
  return hr;
}

extern "C" HRESULT APIENTRY dHwl8Blt(DeviceRecord* device, PVOID request) {
  return dHwl8BltRect(device, static_cast<DdRectRequest*>(request), 2);
}

// ---- slot 61 ----

extern "C" HRESULT APIENTRY dHwl8SurfaceCopy(DeviceRecord* device, HwSurfaceCopyRequest* req) {
  if (!req || !req->pSrc || !req->pDst) return D3DERR_INVALIDCALL;
  Hwl8RequestBuffer buf;
  if (!bHwl8TakeRequest(device, sizeof(BltCopyRequest), &buf)) return kInternalError;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  vHwOpDescResolve(copy, req->pDst, req->ulKind, req->pSrc);
  if (ulSwBlt(device) & 0x2) {
    copy->Desc.Flags |= BLT_COPY_CPU;
    ulSurfWaitIdle(req->pSrc, TRUE, device);
    ulSurfWaitIdle(req->pDst, TRUE, device);
  }
  vHwl8FillBltSurfaceDesc(&copy->Desc.Src, device, req->pSrc, 0, 0);
  vHwl8FillBltSurfaceDesc(&copy->Desc.Dst, device, req->pDst, 0, 0);
  const ULONG status = ulCopy(device, &copy->Desc);
  vHwl8RequestFullEmit(device);
  vHwl8ReleaseRequest(device, &buf);
  return dHwStatusToHresult(status);
}
