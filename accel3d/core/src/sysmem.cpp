// Transfers between application memory and surfaces: upload (direct and through the rotating staging
// memory), read-back (direct, through a temporary surface or in bands) and buffer-range uploads. Each
// offers the work to the hardware layer first and falls back to CPU copies through mapped memory.
#include <cstring>

#include "core/blt.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/sync.h"
#include "win/status.h"

namespace {
using PFN_SLOT = HRESULT(APIENTRY*)(DeviceRecord*, PVOID);

constexpr ULONG kKmmCapNoHandles = 0;   // capability bit 0
// With this entry set while bKmmInUse holds, staged uploads keep one staging block from band to
// band and from call to call. Otherwise every band gets fresh memory and the old block is freed
// against its fence.
constexpr ULONG kKmmCapKeepStaging = 2;  // capability bit 2
constexpr ULONG kStagingAlignment = 4096;
constexpr ULONG kStagingRequestFlags = 0x401;
// The direct read-back needs both the destination address and its pitch to be multiples of this.
// Anything else goes to the band path.
constexpr ULONG kReadbackAlignment = 32;
constexpr ULONG kBufferRowBytes = 4096;
// One pass of a buffer upload covers at most 2048 rows of 4096 bytes, which is 8 MiB. A longer
// range is split and each pass gets its own wrap.
constexpr ULONG kBufferPassRows = 2048;
constexpr ULONG kBufferD3dFormat16 = 23;
constexpr ULONG kBufferD3dFormat8 = 50;
constexpr ULONG kBufferUploaded = 0x400000;
constexpr ULONG kMgpuMaskFrame = 2, kMgpuUseReadback = 2;  // the current frame's GPUs; a read

// Bits are rounded down to whole bytes: 10 pixels at 16 bpp give 20, while 5 pixels at 4 bpp give
// 2.
ULONG ulBytesAcross(ULONG x, ULONG bpp) { return bpp == 1 ? x / 8 : x * bpp / 8; }

// A rectangle the CPU writes must lie inside the surface's rows.
bool bRectInside(const SurfRecord* s, ULONG left, ULONG top, ULONG width, ULONG height, ULONG bpp) {
  // ulRows and ulHeight can differ, so the larger of the two is the limit for the bottom edge.
  const ULONG rows = s->ulRows > s->ulHeight ? s->ulRows : s->ulHeight;
  // An unsigned sum smaller than one of its terms has wrapped. Without this test a huge left or
  // top would pass the comparison below.
  if (left + width < left || top + height < top) return false;
  return ulBytesAcross(left + width, bpp) <= s->ulPitch && top + height <= rows;
}

bool bCpuCopyBlocked(const SurfRecord* s) { return s->ulKind == PLACEMENT_LOCAL_INVISIBLE; }

// Right and bottom are exclusive: RectAt(4, 2, 10, 5) gives {4, 2, 14, 7}.
RECTL RectAt(ULONG left, ULONG top, ULONG width, ULONG height) {
  return RECTL{LONG(left), LONG(top), LONG(left + width), LONG(top + height)};
}

bool bPlanar(ULONG fourcc) {
  ULONG s = 0, t = 0;
  return bPlanarShifts(fourcc, &s, &t) != FALSE;
}

// dwFourCC counts only when the flag says so. For other formats the result is 0, whatever the
// field holds.
ULONG ulFourccOf(const DDPIXELFORMAT& pf) { return (pf.dwFlags & DDPF_FOURCC) ? pf.dwFourCC : 0; }

// The last resort of lBltFromSysMem. It checks the placement and the rectangle before it touches
// the surface, then maps the destination and copies row by row. A failure here is what the caller
// of the upload finally sees.
LONG lUploadByCpu(DdUploadRequest* req, DeviceRecord* device) {
  SurfRecord* d = req->pDst;
  if (bCpuCopyBlocked(d)) return DDERR_CURRENTLYNOTAVAIL;
  if (!req->pbSrc || !bRectInside(d, req->ulDstLeft, req->ulDstTop, req->ulWidth, req->ulHeight, req->ulBpp)) {
    return DDERR_INVALIDRECT;
  }
  vSurfRetireFence(d, device);
  auto* map = static_cast<BYTE*>(bSurfLockMemory(0, device, d, 0, nullptr));
  if (!map) return DDERR_UNSUPPORTED;
  const RECTL from = RectAt(req->ulSrcLeft, req->ulSrcTop, req->ulWidth, req->ulHeight);
  const RECTL to = RectAt(req->ulDstLeft, req->ulDstTop, req->ulWidth, req->ulHeight);
  vCpuCopyRect(&from, &to, map + req->ulDstOffset, req->pbSrc, LONG(d->ulPitch), LONG(req->ulSrcPitch), req->ulBpp, 0);
  bSurfUnlockMemory(device, d);
  return S_OK;
}
}  // namespace

// Tries the staged copy, the hardware slot and the CPU copy in that order. DDERR_CURRENTLYNOTAVAIL
// means "not handled, try the next one"; any other result, success or failure, ends the search. A
// path that returns it must therefore leave the request fit to be run again from the start.
LONG lBltFromSysMem(DdUploadRequest* req, DeviceRecord* device) {
  if (!req || !device || !req->pDst) return DDERR_INVALIDPARAMS;
  SurfRecord* d = req->pDst;
  const bool known = d->hSurfKmm && !device->Ks.aulKmmCaps[kKmmCapNoHandles];
  // True when the AGP setting is 2 and the destination is either a known surface that is not the
  // primary record or one in nonlocal memory. The GPU paths below then carry an extra condition.
  const bool agp2 = ulSettingOf(device, SET_AGPEnable) == 2 &&
                    ((known && !(d->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD)) || d->ulKind == PLACEMENT_NONLOCAL);
  const bool viaTemp = ulSettingOf(device, SET_HostBltViaTempSurf) != 0;
  const auto upload = reinterpret_cast<PFN_SLOT>(device->Hwl.pfnUploadFromSysMem);
  LONG hr = DDERR_CURRENTLYNOTAVAIL;
  // The GPU paths need a hardware slot or the staging setting. If agp2 holds, the surface must
  // also be known and ulSurfWaitIdle must return 0, so a nonlocal surface without a usable handle
  // goes straight to the CPU copy.
  if ((upload || viaTemp) && (!agp2 || (known && !ulSurfWaitIdle(d, FALSE, device)))) {
    const bool planar = bPlanar(req->ulD3dFormat);
    // Planar formats try staging even with the setting off. When staging declines, the hardware
    // slot receives the same request.
    if (planar || viaTemp) hr = lBltFromSysMemStaged(device, req, planar);
    if (hr == DDERR_CURRENTLYNOTAVAIL && upload) hr = upload(device, req);
  }
  if (hr == DDERR_CURRENTLYNOTAVAIL) hr = lUploadByCpu(req, device);
  d->ulSurfFlags &= ~SURF_FLAG_WRITTEN;
  return hr;
}

// ---- staged upload ----

namespace {
// Setting bit 0x4 confines the staging block to local memory. Without it two kinds are listed,
// nonlocal first and cached second. Success is judged by the driver address alone, because the
// allocator call returns nothing here.
BOOL bStagingAllocate(DeviceRecord* device, AllocRecord* out) {
  AllocRequest r{};
  if (ulSettingOf(device, SET_TCoreDxFlags) & 0x4) {
    r.ulKindCount = 1;
    r.aulKind[0] = PLACEMENT_LOCAL;
  } else {
    r.ulKindCount = 2;
    r.aulKind[0] = PLACEMENT_NONLOCAL;
    r.aulKind[1] = PLACEMENT_CACHED;
  }
  r.ulAlignment = kStagingAlignment;
  r.ulSize = STAGING_BYTES;
  r.ulFlags = kStagingRequestFlags;
  vAllocCreate(out, device, &r);
  return out->pvDriver != nullptr;
}

// Dresses the staging block as a surface in the format of the request. For block formats the
// request counts width in bytes and height in block rows, while the wrap wants pixels: with 8-byte
// blocks, width 64 and 16 rows become 64 / 8 * 4 = 32 pixels by 64 rows.
SurfRecord* pStagingWrap(DeviceRecord* device, const DdUploadRequest* req, ULONG block, ULONG rows) {
  TempSurfDesc t{};
  t.ulWidth = block ? req->ulWidth / block * 4 : req->ulWidth;
  t.ulRows = block ? rows * 4 : rows;
  t.ulFormatCode = req->ulD3dFormat;
  t.ulBpp = req->ulBpp;
  t.ulKindCount = 1;
  t.aulKind[0] = device->Present.StagingAlloc.ulPlacement ? device->Present.StagingAlloc.ulPlacement : PLACEMENT_LOCAL;
  t.pAlloc = &device->Present.StagingAlloc;
  // The wrap takes over the fence of the block's last use, and the unwrap hands a fence back.
  t.ulFence = device->Present.ulStagingFence;
  return pSurfWrapTemp(device, &t);
}

// Rows of the wrap in the units of the request (block rows for block formats).
ULONG ulWrapRows(const SurfRecord* wrap, ULONG block) { return block ? wrap->ulHeight / 4 : wrap->ulHeight; }
}  // namespace

// Copies the source into staging memory by CPU and then lets lBltRect move it to the destination,
// band by band if the wrap is shorter than the request. With 1000 rows and room for 400, the bands
// are 400, 400 and 200. DDERR_CURRENTLYNOTAVAIL sends the whole request on to the next path of
// lBltFromSysMem.
LONG lBltFromSysMemStaged(DeviceRecord* device, DdUploadRequest* req, BOOL planar) {
  if (!device || !req || !req->pDst || !req->pbSrc) return DDERR_CURRENTLYNOTAVAIL;
  // The depth is rounded up to whole bytes and the product is taken in 64 bits. At 15 bpp, 100 by
  // 10 pixels count as 16 * 1000 / 8 = 2000 bytes.
  const ULONGLONG bytes = ULONGLONG((req->ulBpp + 7) & ~7u) * req->ulWidth * req->ulHeight / 8;
  if (!planar && bytes < ulSettingOf(device, SET_HostBltViaTempSurfThreshold)) return DDERR_CURRENTLYNOTAVAIL;
  PresentState& ps = device->Present;
  // A block kept from an earlier call is reused; a new one is allocated only when the record is
  // empty.
  if (!ps.StagingAlloc.pvDriver && !bStagingAllocate(device, &ps.StagingAlloc)) return DDERR_CURRENTLYNOTAVAIL;
  const ULONG block = ulBlockFormatBytes(req->ulD3dFormat);
  SurfRecord* wrap = pStagingWrap(device, req, block, req->ulHeight);
  if (!wrap) return DDERR_CURRENTLYNOTAVAIL;
  const bool rotate = !(device->Ks.bKmmInUse && device->Ks.aulKmmCaps[kKmmCapKeepStaging]);
  // The flag only waives the size threshold (a layer passes it for every source): the planes are
  // copied as planes only when the source has them, else the band would stay unwritten.
  const bool planarCopy = planar && bPlanar(req->ulD3dFormat);
  LONG hr = S_OK;
  for (ULONG done = 0; done < req->ulHeight;) {
    const ULONG room = ulWrapRows(wrap, block);
    const ULONG band = room < req->ulHeight - done ? room : req->ulHeight - done;
    auto* map = static_cast<BYTE*>(bSurfLockMemory(SURF_LOCK_DISCARD, device, wrap, 0, nullptr));
    // The unwrap stores the fence with the staging block, so its next user knows about pending GPU
    // work. The next path then repeats the full rectangle, including bands that were already
    // copied.
    if (!map) {
      vSurfUnwrapTemp(wrap, device, &ps.StagingAlloc, &ps.ulStagingFence);
      return DDERR_CURRENTLYNOTAVAIL;
    }
    // Only the source and destination positions move down with each band. In the staging memory
    // every band starts at row 0.
    const RECTL from = RectAt(req->ulSrcLeft, req->ulSrcTop + done, req->ulWidth, band);
    const RECTL at = RectAt(0, 0, req->ulWidth, band);
    if (planarCopy) {
      vCpuCopyPlanar(req->ulD3dFormat, &from, &at, map, req->pbSrc, wrap->ulPitch, req->ulSrcPitch, wrap->ulHeight,
                     req->ulSrcHeight);
    } else {
      vCpuCopyRect(&from, &at, map, req->pbSrc, LONG(wrap->ulPitch), LONG(req->ulSrcPitch), req->ulBpp, 0);
    }
    bSurfUnlockMemory(device, wrap);
    DdRectRequest copy = CopyRequestOf(req->pDst, RectAt(req->ulDstLeft, req->ulDstTop + done, req->ulWidth, band),
                                       wrap, at);
    copy.ulFilter = RECT_FILTER_STAGED;
    copy.ulDstOffset = req->ulDstOffset;
    hr = lBltRect(device, &copy);
    // The use is tracked against the current command buffer before the submit, since submitting
    // may replace that buffer. Both steps also run when the blit failed, so the error is tested
    // only afterwards.
    vSurfTrackUse(wrap, device->CmdBufs.pCmdBufCur);
    vCmdBufSubmitIfWork(device);
    if (hr != S_OK) break;
    done += band;
    // After the last band the loop ends with the wrap still in place for the cleanup below.
    // Without rotation the same wrap serves the next band too.
    if (done >= req->ulHeight || !rotate) continue;
    // The next band goes to fresh memory while the GPU still reads this one; without any, wait.
    AllocRecord used = ps.StagingAlloc;  // the wrap borrowed it: the unwrap keeps its driver address
    ULONG fence = 0;
    vSurfUnwrapTemp(wrap, device, &used, &fence);
    // With a new block in hand, the old one is released against the fence of the copy that reads
    // it. If allocation fails, the old block is put back once that fence has passed, since writing
    // earlier would overwrite pixels the GPU still needs.
    if (bStagingAllocate(device, &ps.StagingAlloc)) {
      bAllocFreeFenced(device, fence, &used);
      ps.ulStagingFence = 0;
    } else {
      if (fence) ulFenceWait(fence, device, TRUE, 2);
      ps.StagingAlloc = used;
      ps.ulStagingFence = 0;
    }
    // The new wrap is sized for the rows still to come, so the band height is worked out again at
    // the top of the loop.
    wrap = pStagingWrap(device, req, block, req->ulHeight - done);
    if (!wrap) return DDERR_CURRENTLYNOTAVAIL;
  }
  // With rotation nothing outlives the call: the block is freed behind its fence and the record is
  // zeroed, which makes the next upload allocate again. Otherwise block and fence stay in the
  // device for reuse.
  if (rotate) {
    AllocRecord used = ps.StagingAlloc;  // the wrap borrowed it: the unwrap keeps its driver address
    ULONG fence = 0;
    vSurfUnwrapTemp(wrap, device, &used, &fence);
    bAllocFreeFenced(device, fence, &used);
    std::memset(&ps.StagingAlloc, 0, sizeof(ps.StagingAlloc));
    ps.ulStagingFence = 0;
  } else {
    vSurfUnwrapTemp(wrap, device, &ps.StagingAlloc, &ps.ulStagingFence);
  }
  return hr;
}

// Drops a staging block kept between uploads, letting its fence decide when the memory goes. With
// no block held it only clears the record, so repeated calls do no harm.
void vStagingRelease(DeviceRecord* device) {
  PresentState& ps = device->Present;
  if (ps.StagingAlloc.pvDriver) bAllocFreeFenced(device, ps.ulStagingFence, &ps.StagingAlloc);
  std::memset(&ps.StagingAlloc, 0, sizeof(ps.StagingAlloc));
  ps.ulStagingFence = 0;
}

// ---- read-back ----

namespace {
ULONG ulPitchAlignmentFor(ULONG fourcc, ULONG bpp) {
  (void)fourcc;
  (void)bpp;
  return kReadbackAlignment;  // every format class takes the same default
}

// Presents the application's memory as an allocation so that the hardware slot can write into it
// without a copy. Missing slot, poor alignment or a failed wrap all give DDERR_CURRENTLYNOTAVAIL,
// and lBltToSysMem turns to the bands.
LONG lReadbackDirect(DeviceRecord* device, DdReadbackRequest* req, BYTE* dst) {
  const auto readback = reinterpret_cast<PFN_SLOT>(device->Hwl.pfnReadbackToSysMem);
  if (!readback) return DDERR_CURRENTLYNOTAVAIL;
  const ULONG fourcc = ulFourccOf(req->pSrc->PixelFormat);
  if (req->ulDstPitch % ulPitchAlignmentFor(fourcc, req->ulBpp) ||
      reinterpret_cast<ULONG_PTR>(dst) % kReadbackAlignment) {
    return DDERR_CURRENTLYNOTAVAIL;
  }
  AllocRecord user{};
  const ULONG bytes = req->ulDstPitch * req->ulDstHeight;
  if (device->Ks.bKmmInUse) {
    vAllocCreateUserMem(&user, device, dst, bytes);
  } else {
    vAllocCreateMemBlock(device, &user, dst, bytes);
  }
  if (!user.pvDriver) return DDERR_CURRENTLYNOTAVAIL;
  req->pAlloc = &user;
  const LONG hr = readback(device, req);
  if (hr == S_OK) vCmdBufKick(device);
  // The record is a local of this function, so the request must not keep pointing at it after the
  // return.
  req->pAlloc = nullptr;
  vAllocFreeMemBlock(device, &user);
  return hr;
}

// Reads through a temporary surface that the GPU fills and the CPU then maps. A temporary of full
// destination size takes everything in one pass; failing that, a smaller one is filled once per
// band. If neither can be created, or the slot declines, the CPU maps the source itself.
LONG lReadbackByBands(DeviceRecord* device, DdReadbackRequest* req, BYTE* dst) {
  SurfRecord* src = req->pSrc;
  const auto readback = reinterpret_cast<PFN_SLOT>(device->Hwl.pfnReadbackToSysMem);
  const ULONG fourcc = ulFourccOf(src->PixelFormat);
  const bool planar = bPlanar(fourcc);
  ULONG bandRows = req->ulHeight;
  SurfRecord* temp = pSurfCreateInternalRect(&src->PixelFormat, device, req->ulDstWidthPixels, req->ulDstHeight);
  const bool whole = temp != nullptr;
  if (!temp) {
    // As many rows as fit the band budget, but at least one and no more than requested.
    // lBltToSysMem has already refused a zero pitch, so the division is defined.
    bandRows = READBACK_BAND_BYTES / req->ulDstPitch;
    if (bandRows == 0) bandRows = 1;
    if (bandRows > req->ulHeight) bandRows = req->ulHeight;
    const ULONG block = ulBlockFormatBytes(fourcc);
    // Bands of block formats are counted in block rows, and each of those is four pixel rows high.
    temp = pSurfCreateInternalRect(&src->PixelFormat, device, req->ulDstWidthPixels, block ? bandRows * 4 : bandRows);
  }
  LONG hr = S_OK;
  for (ULONG done = 0; done < req->ulHeight && hr == S_OK; done += bandRows) {
    const ULONG band = bandRows < req->ulHeight - done ? bandRows : req->ulHeight - done;
    SurfRecord* read = src;
    RECTL readRect = RectAt(req->ulSrcLeft, req->ulSrcTop + done, req->ulWidth, band);
    LONG gpu = DDERR_CURRENTLYNOTAVAIL;
    if (temp && readback) {
      DdReadbackRequest r = *req;
      r.ulSrcTop += done;
      r.ulHeight = band;
      // A full-size temporary mirrors the destination layout, so the band keeps its final row. A
      // band-size one is filled from row 0 each time. The left edge stays at ulDstLeft in both
      // cases.
      r.ulDstTop = whole ? req->ulDstTop + done : 0;
      // The offset belongs to the application's memory and is added during the CPU copy, not
      // inside the temporary.
      r.ulDstOffset = 0;
      r.pDst = temp;
      r.pAlloc = &temp->Alloc;
      r.ulDstPitch = temp->ulPitch;
      gpu = readback(device, &r);
      if (gpu == S_OK) {
        vCmdBufKick(device);
        read = temp;
        readRect = RectAt(req->ulDstLeft, r.ulDstTop, req->ulWidth, band);
      }
    }
    // Only "not available" allows the CPU to read the source instead. A real error from the slot
    // ends the read-back.
    if (gpu != S_OK && gpu != DDERR_CURRENTLYNOTAVAIL) {
      hr = gpu;
      break;
    }
    if (read == src) {
      if (bCpuCopyBlocked(src)) {
        hr = DDERR_CURRENTLYNOTAVAIL;
        break;
      }
      // The CPU must not read the source while the GPU may still be drawing to it.
      ulSurfWaitIdle(src, TRUE, device);
    } else {
      // The slot has only queued the copy, so the temporary holds the pixels only after the GPU
      // has finished.
      ulSurfWaitIdle(read, TRUE, device);
    }
    auto* map = static_cast<BYTE*>(bSurfLockMemory(0, device, read, 0, nullptr));
    if (!map) {
      hr = DDERR_UNSUPPORTED;
      break;
    }
    const RECTL to = RectAt(req->ulDstLeft, req->ulDstTop + done, req->ulWidth, band);
    if (planar) {
      vCpuCopyPlanar(fourcc, &readRect, &to, dst + req->ulDstOffset, map, req->ulDstPitch, read->ulPitch,
                     req->ulDstHeight, read->ulHeight);
    } else {
      vCpuCopyRect(&readRect, &to, dst + req->ulDstOffset, map, LONG(req->ulDstPitch), LONG(read->ulPitch), req->ulBpp,
                   0);
    }
    bSurfUnlockMemory(device, read);
  }
  if (temp) vSurfDestroyInternal(temp, device);
  return hr;
}

// Planar read-backs cover the chroma planes after the luma rows.
BOOL bPlanarBytes(ULONG fourcc, ULONG rows, ULONG pitch, ULONGLONG* bytes) {
  // For 480 rows at pitch 640 the luma takes 307200 bytes. The total is then 384000 for IF09,
  // 345600 for YVU9 and 460800 for the other planar formats.
  const ULONGLONG luma = ULONGLONG(rows) * pitch;
  if (fourcc == MakeFourcc('I', 'F', '0', '9')) {
    *bytes = luma * 5 / 4;
  } else if (fourcc == MakeFourcc('Y', 'V', 'U', '9')) {
    *bytes = luma * 9 / 8;
  } else if (bPlanar(fourcc)) {
    *bytes = luma * 3 / 2;
  } else {
    // The output stays untouched here, so the caller keeps its own value of pitch times rows.
    return FALSE;
  }
  return TRUE;
}
}  // namespace

LONG lBltToSysMem(DeviceRecord* device, DdReadbackRequest* req, BYTE* dst) {
  if (!device || !req || !req->pSrc || !dst) return DDERR_INVALIDPARAMS;
  // The application's range is checked before anything maps or writes it.
  if (req->ulDstPitch == 0) return DDERR_INVALIDPARAMS;
  const ULONG fourcc = ulFourccOf(req->pSrc->PixelFormat);
  ULONGLONG bytes = ULONGLONG(req->ulDstPitch) * req->ulDstHeight;
  ULONG planar = 0;
  // A planar layout whose plane sizes are not known here cannot be read back.
  if (!bPlanarBytes(fourcc, req->ulDstHeight, req->ulDstPitch, &bytes) && bIsYuvFourCCPlanar(fourcc, &planar) &&
      planar) {
    return DDERR_UNSUPPORTED;
  }
  // The sum is taken in 64 bits, so a range running past the end of the 32-bit address space shows
  // up as a large value instead of wrapping to a small one.
  if (ULONGLONG(reinterpret_cast<ULONG_PTR>(dst)) + req->ulDstOffset + bytes > 0xFFFFFFFFull) {
    return DDERR_INVALIDPARAMS;
  }
  // Block formats are checked in block rows, rounded up: a destination 10 pixel rows high has (10
  // + 3) / 4 = 3.
  const ULONG rows = ulBlockFormatBytes(fourcc) ? (req->ulDstHeight + 3) / 4 : req->ulDstHeight;
  if (req->ulDstTop + req->ulHeight > rows ||
      ulBytesAcross(req->ulDstLeft + req->ulWidth, req->ulBpp) > req->ulDstPitch) {
    return DDERR_INVALIDRECT;
  }
  SurfRecord* src = req->pSrc;
  // Under several GPUs the source is read where the frame rendered it.
  if (bMgpuModeOn(device)) {
    if (!(src->ulCaps & DDSCAPS_FLIP)) {
      vMgpuSurfSyncForUse(src, device, ulMgpuMask(device, kMgpuMaskFrame), kMgpuUseReadback, TRUE);
    }
    if (src->ulMgpuFlags & MGPU_SURF_SUPER_AA_ASK) lMgpuSuperAaPrepare(device, src);
  }
  // A multisampled source is read through its resolved single-sample content.
  if (src->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) pMsaaResolveSurface(src);
  // Synchronisation and resolve come before this point because both paths read the source content.
  const LONG hr = lReadbackDirect(device, req, dst);
  if (hr != DDERR_CURRENTLYNOTAVAIL) return hr;
  return lReadbackByBands(device, req, dst);
}

// ---- buffer range uploads ----

namespace {
// Carries the state of one buffer upload between lBufferUploadRange and vUploadRows. The wrap
// changes with every pass, while pbSrc and hr run on through the whole range.
struct BufferPass {
  DeviceRecord* device;
  SurfRecord* wrap;
  ULONG ulPixelBytes;
  ULONG ulD3dFormat;
  // Next source byte to upload; vUploadRows moves it forward after each piece.
  const BYTE* pbSrc;
  LONG hr;
};

// Uploads one piece of the range as a rectangle through lBltFromSysMem, so any of its paths may do
// the work. The source position inside the request stays at 0 because pbSrc already points at the
// first byte.
void vUploadRows(BufferPass& p, ULONG byteX, ULONG row, ULONG bytesAcross, ULONG rows) {
  DdUploadRequest u{};
  u.ulDstLeft = byteX / p.ulPixelBytes;
  u.ulDstTop = row;
  u.ulWidth = bytesAcross / p.ulPixelBytes;
  u.ulHeight = rows;
  u.pDst = p.wrap;
  u.pbSrc = const_cast<BYTE*>(p.pbSrc);
  u.ulSrcPitch = kBufferRowBytes;
  u.ulBpp = p.ulPixelBytes * 8;
  u.ulD3dFormat = p.ulD3dFormat;
  u.ulSrcWidth = u.ulWidth;
  u.ulSrcHeight = rows;
  p.hr = lBltFromSysMem(&u, p.device);
  // A single row may be partial and advances by its own bytes. Several rows are always full ones.
  p.pbSrc += rows == 1 ? bytesAcross : ULONGLONG(rows) * kBufferRowBytes;
}
}  // namespace

// Treats a linear buffer as a surface with 4096-byte rows and uploads the range as a partial first
// row, a block of full rows and a partial last row. With the setting off, the hardware layer's
// buffer copy does it all instead.
LONG lBufferUploadRange(ULONG flags, ULONG byteOffset, ULONG srcOffset, DeviceRecord* device, SurfRecord* resource,
                        SurfRecord* buffer, ULONG byteCount) {
  if (!device || !resource || !buffer) return DDERR_INVALIDPARAMS;
  if (!ulSettingOf(device, SET_VBHostBltUseSurfHostBlt)) {
    const auto copy = reinterpret_cast<HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, SurfRecord*, ULONG, ULONG, ULONG,
                                                          ULONG)>(reinterpret_cast<void*>(device->Hwl.pfnBufferCopy));
    if (!copy) return E_NOTIMPL;
    const LONG hr = copy(device, resource, buffer, srcOffset, byteOffset, byteCount, flags);
    buffer->ulSurfFlags |= kBufferUploaded;
    return hr;
  }
  // The first test catches a 32-bit wrap of offset plus count, the second a range beyond the
  // allocation.
  if (byteOffset + byteCount < byteOffset || ULONGLONG(byteOffset) + byteCount > buffer->Alloc.ulSize) {
    return DDERR_INVALIDPARAMS;
  }
  const bool mapped = (flags & BUFFER_UPLOAD_MAPPED) != 0;
  auto* source = static_cast<const BYTE*>(mapped ? resource->Alloc.pvDriver
                                                 : bSurfLockMemory(0, device, resource, 0, nullptr));
  if (!source) return DDERR_CURRENTLYNOTAVAIL;
  // Sixteen-bit pixels cannot start or end on an odd byte: such ranges go as bytes.
  const bool odd = (byteOffset | byteCount) & 1;
  BufferPass p{device, nullptr, odd ? 1u : 2u, odd ? kBufferD3dFormat8 : kBufferD3dFormat16, source + srcOffset, S_OK};
  const ULONG rowPixels = kBufferRowBytes / p.ulPixelBytes;
  // Offset 5000 with 10000 bytes gives column 904, base 4096 and 3 rows. The pieces are 3192
  // bytes, one full row of 4096 and a tail of 2712.
  ULONG at = byteOffset % kBufferRowBytes;
  const ULONG base = byteOffset - at;
  const ULONG rows = (byteCount + at + kBufferRowBytes - 1) / kBufferRowBytes;
  ULONG left = byteCount;
  for (ULONG row = 0; row < rows && left && p.hr == S_OK; row += kBufferPassRows) {
    const ULONG passRows = rows - row < kBufferPassRows ? rows - row : kBufferPassRows;
    const ULONG covered = base + row * kBufferRowBytes;
    // A copy of the allocation record is shifted to the first row of the pass, so the buffer's own
    // record is not changed. Both CPU addresses, the GPU address and the size must move together.
    AllocRecord view = buffer->Alloc;
    view.pvDriver = static_cast<BYTE*>(view.pvDriver) + covered;
    if (view.pvProcess) view.pvProcess = static_cast<BYTE*>(view.pvProcess) + covered;
    view.ullGpuAddr += covered;
    view.ulSize -= covered;
    TempSurfDesc t{};
    t.ulWidth = rowPixels;
    t.ulRows = passRows;
    t.ulFormatCode = p.ulD3dFormat;
    t.ulBpp = p.ulPixelBytes * 8;
    t.ulKindCount = 1;
    t.aulKind[0] = PLACEMENT_LOCAL;
    t.pAlloc = &view;
    p.wrap = pSurfWrapTemp(device, &t);
    if (!p.wrap) {
      p.hr = E_OUTOFMEMORY;
      break;
    }
    ULONG y = 0;
    // Only the first pass can start inside a row; clearing the column afterwards makes later
    // passes start at 0. The piece is cut short if the range ends in that same row.
    if (at) {
      const ULONG n = left < kBufferRowBytes - at ? left : kBufferRowBytes - at;
      vUploadRows(p, at, y++, n, 1);
      left -= n;
      at = 0;
    }
    const ULONG full = left / kBufferRowBytes < passRows - y ? left / kBufferRowBytes : passRows - y;
    if (full && p.hr == S_OK) {
      vUploadRows(p, 0, y, kBufferRowBytes, full);
      y += full;
      left -= full * kBufferRowBytes;
    }
    // The tail goes out only when less than a row is left and this pass still has a row for it.
    // Otherwise the next pass takes it.
    if (left && left < kBufferRowBytes && y < passRows && p.hr == S_OK) {
      vUploadRows(p, 0, y, left, 1);
      left = 0;
    }
    vSurfUnwrapTemp(p.wrap, device, nullptr, nullptr);
  }
  // Only a lock taken above is released. A mapped resource was read through its existing address.
  if (!mapped) bSurfUnlockMemory(device, resource);
  buffer->ulSurfFlags |= kBufferUploaded;
  return p.hr;
}
