// Read-backs of video surfaces into system memory (slot 19): the memory side wrapped as a surface,
// an optional staging step, and the copy on the DMA engine where the request allows it.
#include <cstring>
#include <initializer_list>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/surf_internal.h"
#include "hwl8/blits.h"
#include "mgpu/app.h"
#include "surface_internal.h"

using namespace hwl8;

namespace {
// Returned when the request brings no destination surface and its memory cannot be wrapped as one.
constexpr HRESULT kDecline = MakeDdHresult(0x28);
// kMode2Step switches the staging step on, and the DMA or GPU staging bit names the engine for it.
// kModeDmaFinal does the same for the last copy, while kModeFlush asks for the one-pixel flush
// afterwards.
constexpr ULONG kMode2Step = 0x1, kModeDmaStaging = 0x2, kModeGpuStaging = 0x4, kModeDmaFinal = 0x8,
                kModeFlush = 0x10;
constexpr ULONG kEngineCopy = 2;

bool bWhole(const RECTL& r, ULONG w, ULONG h) {
  return r.left == 0 && r.top == 0 && r.right == static_cast<LONG>(w) && r.bottom == static_cast<LONG>(h);
}
bool bPlain32(const SurfRecord* s) { return s->ulFormatCode == 21 || s->ulFormatCode == 22; }

// Zero gives 1, so the result always names exactly one GPU; 0b0110 gives 0b0010.
ULONG ulLowestBit(ULONG m) { return m ? m & (~m + 1) : 1; }

// Works the width in pixels back from the pitch. With 8-byte blocks a pitch of 1024 holds 128
// blocks of 4 pixels, so 512; at 32 bits per pixel it is 256. A format with neither block size nor
// bit count gives 0.
ULONG ulWrapWidth(const DdReadbackRequest* r) {
  const ULONG block = ulBlockFormatBytes(r->ulD3dFormat);
  if (block) return r->ulDstPitch / block * 4;
  return r->ulBpp ? r->ulDstPitch * 8 / r->ulBpp : 0;
}

// The memory block as a temporary surface; a wrap that does not match the block is undone.
SurfRecord* pWrapMemory(DeviceRecord* device, DdReadbackRequest* r) {
  // Two placements are tried in turn, because the surface code may lay the same description out
  // with a different pitch in each.
  for (ULONG placement : {0u, 16u}) {
    TempSurfDesc d{};
    d.ulFlags = 4;
    d.ulWidth = ulWrapWidth(r);
    d.ulRows = r->ulDstHeight;
    d.ulFormatCode = r->ulD3dFormat;
    d.ulBpp = r->ulBpp;
    d.ulKindCount = 1;
    d.aulKind[0] = PLACEMENT_CACHED;
    d.ulTilingFlags = 1;
    d.ulFormatIndex = placement;
    d.pAlloc = r->pAlloc;
    SurfRecord* s = pSurfWrapTemp(device, &d);
    if (!s) continue;
    // Both tests matter: another pitch would put rows at the wrong addresses, and a larger size
    // would let the copy write past the end of the block.
    if (s->ulPitch == r->ulDstPitch && s->Alloc.ulSize <= r->pAlloc->ulSize) return s;
    ULONG fence = 0;
    vSurfUnwrapTemp(s, device, r->pAlloc, &fence);
  }
  return nullptr;
}

// Both transfers of one copy go through the one request buffer the copy took.
HRESULT dTransfer(DeviceRecord* device, Hwl8RequestBuffer& buf, const BltSurfaceDesc& from, const BltSurfaceDesc& to) {
  // The buffer must hold at least a whole BltTransferRequest. It is cleared on each call because
  // the second transfer of a copy reuses what the first one filled in.
  auto* t = static_cast<BltTransferRequest*>(buf.pv);
  std::memset(t, 0, sizeof(*t));
  t->Engine = kEngineCopy;
  t->Src = from;
  t->Dst = to;
  Hwl8Private* priv = pHwl8Private(device);
  const ULONG status = priv && priv->hBltContext ? dBltLibTransfer(static_cast<BltLibHandle>(priv->hBltContext), t) : 1;
  return dHwStatusToHresult(status);
}
// Large enough for either request type.
constexpr ULONG kDmaRequestBytes =
    sizeof(BltTransferRequest) > sizeof(BltResolveRequest) ? sizeof(BltTransferRequest) : sizeof(BltResolveRequest);

void vOnePixel(BltSurfaceDesc* d) { d->Width = d->Height = d->Pitch = d->PaddedHeight = 1; }
}  // namespace

// More than a test: in multi-GPU mode it also narrows the second command buffer to one GPU. A
// read-back may call it twice for one copy; the second call picks the same GPU as long as the
// valid mask has not changed.
BOOL bHwl8DmaCopyEligible(DdRectRequest* r, DeviceRecord* device) {
  const SurfRecord* src = r->pSrc;
  const SurfRecord* dst = r->pDst;
  if (!device->ulDmaAvailable || !src || !dst) return FALSE;
  if (!bWhole(r->rSrc, r->ulSrcWidth, r->ulSrcHeight) || !bWhole(r->rDst, r->ulDstWidth, r->ulDstHeight)) return FALSE;
  // An 8 by 4 surface has 32 pixels and is refused; 33 pixels would pass.
  if (r->ulDstWidth * r->ulDstHeight <= 32) return FALSE;
  if (!bPlain32(src) || !bPlain32(dst)) return FALSE;
  for (const SurfRecord* s : {src, dst}) {
    if ((s->ulCaps & 0x400000) || (s->ulCaps2 & 0x200200)) return FALSE;
  }
  CmdBuf* dma = pCmdBufSecond(device);
  if (bMgpuModeOn(device) && dma) {
    // Prefers a GPU that holds valid source data and is already in the buffer's mask. Valid 0b110
    // with mask 0b100 gives 0b100; valid 0b010 with mask 0b001 share nothing, so the valid mask
    // alone decides and gives 0b010.
    const ULONG valid = src->ulMgpuValid & 0xFF;
    const ULONG shared = valid & dma->ulGpuMask;
    dma->ulGpuMask = ulLowestBit(shared ? shared : valid);
  }
  return TRUE;
}

// Sets *usedGpuPath to 1 when the blit path takes over but never clears it, so the caller must
// start it at 0 and can share it between steps.
HRESULT dHwl8DmaSurfaceCopy(DeviceRecord* device, DdRectRequest* r, ULONG* usedGpuPath) {
  auto gpuPath = [&] {
    *usedGpuPath = 1;
    return dHwl8BltRect(device, r, 4);
  };
  if (!bHwl8DmaCopyEligible(r, device)) return gpuPath();
  Hwl8RequestBuffer buf;
  if (!bHwl8TakeRequest(device, kDmaRequestBytes, &buf)) return E_FAIL;
  // The source's companion is resolved, or its metadata expanded, before the transfer reads the
  // surface. A failure here is returned as it is, without trying the blit path; only a failed
  // transfer falls back.
  HRESULT hr = pHwl8CompanionMsSurface(r->pSrc) ? dHwl8ResolveCompanion(device, r->pSrc)
                                                : dHwl8ExpandMetadata(device, r->pSrc);
  if (hr != S_OK) {
    vHwl8ReleaseRequest(device, &buf);
    return hr;
  }
  BltSurfaceDesc src, dst;
  vHwl8FillBltSurfaceDesc(&src, device, r->pSrc, r->ulSrcOffset, r->ulReserved1);
  vHwl8FillBltSurfaceDesc(&dst, device, r->pDst, r->ulDstOffset, r->ulReserved2);
  vHwl8SyncGfxToDma(device);
  hr = dTransfer(device, buf, src, dst);
  if (hr == S_OK) {
    // The one-pixel transfer back keeps the DMA engine's writes ordered before the 3D engine's reads.
    vOnePixel(&src);
    vOnePixel(&dst);
    // Makes the second transfer wait for the first, since it reads the pixel the first one has
    // just written.
    vHwl8DmaSelfSync(device);
    hr = dTransfer(device, buf, dst, src);
  }
  // Runs after a failed transfer too, so the fallback blit below starts with the engines back in
  // order.
  vHwl8SyncDmaToGfx(device);
  vHwl8ReleaseRequest(device, &buf);
  return hr == S_OK ? S_OK : gpuPath();
}

// Copies a single pixel from the memory side back to a video surface. When the request had no
// destination surface, pSrc is null here and pAlloc, the pitch and the rows describe the memory.
HRESULT dHwl8ReadbackFlush(DdReadbackRequest* r, DeviceRecord* device) {
  DdFlushCopyRequest f{};
  f.ulDstX = r->ulDstLeft, f.ulDstY = r->ulDstTop;
  f.ulSrcX = r->ulSrcLeft, f.ulSrcY = r->ulSrcTop;
  f.ulWidth = f.ulHeight = 1;
  f.pDst = device->pSurfCurrentPrimary ? device->pSurfCurrentPrimary : r->pSrc;
  f.pSrc = r->pDst;
  f.pAlloc = r->pAlloc;
  f.ulPitch = r->ulDstPitch, f.ulPitchPixels = r->ulDstWidthPixels, f.ulRows = r->ulDstHeight;
  f.ulOne = 1;
  return dHwl8CopyToSurface(device, &f);
}

namespace {
// With UseDrmDmaVSBlt on and TwoStepVSBlt off the result is 0x8, one DMA copy; with both off it is
// 0x10, a blit and a flush.
ULONG ulReadbackMode(DeviceRecord* device) {
  ULONG mode = ulSettingOf(device, SET_UseDrmDmaVSBlt) ? kModeDmaFinal : kModeFlush;
  if (ulSettingOf(device, SET_TwoStepVSBlt))
    mode |= kMode2Step | (ulSettingOf(device, SET_UseDrmDmaVVBlt) ? kModeDmaStaging : kModeGpuStaging);
  return mode;
}

// One staging surface is cached in the private record and owned there, so callers must not destroy
// it. If creation fails the slot is left null and the caller copies without staging.
SurfRecord* pStaging(DeviceRecord* device, const DdReadbackRequest* r, ULONG mode) {
  Hwl8Private* priv = pHwl8Private(device);
  SurfRecord* v = r->pSrc;
  SurfRecord*& st = priv->pStagingSurf;
  if (st && st->ulWidth == r->ulWidth && st->ulHeight == r->ulHeight && st->ulFormatCode == v->ulFormatCode) return st;
  if (st) vSurfDestroyInternal(st, device);
  // The staging copy is already in the memory side's format; a code with no pixel format keeps the source's.
  DDPIXELFORMAT pf = v->PixelFormat;
  DDPIXELFORMAT asked{};
  asked.dwSize = sizeof(asked);
  if (bD3dFormatToPixelFormat(&asked, r->ulD3dFormat)) pf = asked;
  st = pSurfCreateInternalPlaced(device, v->ulWidth, v->ulHeight, &pf, 0, (mode & kModeDmaStaging) ? 16 : 0);
  return st;
}

HRESULT dCopyStep(DeviceRecord* device, DdRectRequest* q, bool dma, ULONG* usedGpu) {
  return dma ? dHwl8DmaSurfaceCopy(device, q, usedGpu) : dHwl8BltRect(device, q, 4);
}
}  // namespace

// Chooses the mode, runs the optional staging step and the final copy, then undoes its own wrap
// and flushes if needed. A surface passed in pDst is used directly and stays the caller's.
extern "C" HRESULT APIENTRY dHwl8ReadbackToSysMem(DeviceRecord* device, PVOID pv) {
  auto* r = static_cast<DdReadbackRequest*>(pv);
  if (!r || !r->pSrc) return D3DERR_INVALIDCALL;
  SurfRecord* mem = r->pDst;
  SurfRecord* wrap = nullptr;
  if (!mem) {
    if (!r->pAlloc) return kDecline;
    mem = wrap = pWrapMemory(device, r);
    if (!mem) return kDecline;
  }
  DdRectRequest q{};
  q.rSrc = {static_cast<LONG>(r->ulSrcLeft), static_cast<LONG>(r->ulSrcTop), static_cast<LONG>(r->ulSrcLeft + r->ulWidth),
            static_cast<LONG>(r->ulSrcTop + r->ulHeight)};
  q.rDst = {static_cast<LONG>(r->ulDstLeft), static_cast<LONG>(r->ulDstTop), static_cast<LONG>(r->ulDstLeft + r->ulWidth),
            static_cast<LONG>(r->ulDstTop + r->ulHeight)};
  q.ulSrcWidth = r->pSrc->ulWidth, q.ulSrcHeight = r->pSrc->ulHeight;
  q.ulDstWidth = r->ulDstWidthPixels, q.ulDstHeight = r->ulDstHeight;
  q.pSrc = r->pSrc;
  q.pDst = mem;
  ULONG mode = ulReadbackMode(device);
  // A profile that forbids DMA drops staging along with the DMA copy, leaving one blit and a
  // flush.
  if (!ulHwl8ProfileDrmDmaBlt(device)) {
    mode = kModeFlush;
  } else if ((mode & (kModeDmaStaging | kModeDmaFinal)) && !bHwl8DmaCopyEligible(&q, device)) {
    // Eligibility is judged on the final rectangles, and failing it cancels both steps, not just
    // the DMA one.
    mode = kModeFlush;
  }
  ULONG usedGpu = 0;
  if (mode & kMode2Step) {
    if (SurfRecord* st = pStaging(device, r, mode)) {
      DdRectRequest s1 = q;
      s1.pDst = st;
      // The rectangle keeps its position in the staging surface, so q.rSrc stays right when only
      // q.pSrc is switched: pixels from (16, 8) are found at (16, 8) again.
      s1.rDst = s1.rSrc;
      s1.ulDstWidth = st->ulWidth, s1.ulDstHeight = st->ulHeight;
      // If the step fails, q still points at the original source and the final copy reads from
      // there.
      if (dCopyStep(device, &s1, (mode & kModeDmaStaging) != 0, &usedGpu) == S_OK) q.pSrc = st;
    }
  }
  const HRESULT hr = dCopyStep(device, &q, (mode & kModeDmaFinal) != 0, &usedGpu);
  // The wrap is undone whether or not the copy worked, or the temporary surface would leak.
  if (wrap) {
    ULONG fence = 0;
    vSurfUnwrapTemp(wrap, device, r->pAlloc, &fence);
  }
  // A DMA step that fell back to the blit path needs the flush as well, although its mode did not
  // ask for one. The flush result is ignored, so the copy's own result is what the caller sees.
  if (hr == S_OK && ((mode & kModeFlush) || usedGpu)) dHwl8ReadbackFlush(r, device);
  return hr;
}

// Only a profile that clears bDmaBlt turns DMA off; having no profile allows it.
ULONG ulHwl8ProfileDrmDmaBlt(DeviceRecord* device) {
  const AppProfile* p = pAppProfileCurrent(nullptr, device);
  return p && !p->bDmaBlt ? 0 : 1;
}
