// Driver-internal surfaces with their own memory, and temporary wraps of existing allocations.
#include "core/surf_internal.h"

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/surf_create.h"
#include "win/status.h"

// Builds surface records for the driver's own use, either with fresh memory or laid over an
// allocation the caller already holds, and takes them down again. The rect and placed helpers fill
// a zeroed descriptor for pSurfCreateInternal, which asks the hardware layer for a layout and then
// allocates. pSurfWrapTemp instead fits a layout into a given size by lowering the row count. The
// two kinds end differently: vSurfDestroyInternal waits for the GPU and frees the memory, while
// vSurfUnwrapTemp hands allocation and fence back.
ULONG ulWidenTilingFlags(const DeviceRecord* device, ULONG flags) {
  // 0x40 alone becomes 0x4041 and 0x10000 alone becomes 0x1C000. The mask comes last, so the
  // device can still take away bits added here.
  if (flags & 0x40) flags |= 0x4001;
  if (flags & 0x10000) flags |= 0xC000;
  return flags & ulTilingPermissionMask(device);
}

SurfRecord* pSurfCreateInternal(DeviceRecord* device, const InternalSurfDesc* d) {
  if (!device || !d) return nullptr;
  const ULONG caps = static_cast<ULONG>(d->lCaps);
  SurfRecord* s = pSurfRecordAlloc((caps & (DDSCAPS_ZBUFFER | DDSCAPS_3DDEVICE)) != 0,
                                   static_cast<ObjPool*>(device->pSurfPool), device);
  if (!s) return nullptr;
  s->ulBpp = ulFormatBitsPerPixel(&d->PixelFormat);
  s->PixelFormat = d->PixelFormat;
  s->ulFormatCode = ulPixelFormatToD3dFormat(&d->PixelFormat);
  s->ulWidth = d->ulWidth > 1 ? d->ulWidth : 1;
  s->ulHeight = d->ulHeight > 1 ? d->ulHeight : 1;
  s->ulSlices = d->ulDepth > 1 ? d->ulDepth : 1;
  s->ulCaps = caps | DDSCAPS_VIDEOMEMORY | DDSCAPS_OFFSCREENPLAIN;
  s->ulCaps2 = d->ulCaps2;
  s->ulCaps3 = d->aulCaps3And4[0];
  s->ulCaps4 = d->aulCaps3And4[1];
  if (d->ulFlags & 0x1) vSurfRotateSize(device, s);
  PlacementList all{};
  all.ulCount = d->ulKindCount > ALLOC_MAX_KINDS ? ALLOC_MAX_KINDS : d->ulKindCount;
  for (ULONG i = 0; i < all.ulCount; ++i) all.aulKind[i] = static_cast<ULONG>(d->alKind[i]);
  // With bKmmInUse set, the full placement list goes down in a single attempt. Otherwise the kinds
  // are tried one by one in descriptor order. An empty list gives no attempt, and the call ends in
  // null.
  const bool whole = device->Ks.bKmmInUse != 0;
  const ULONG attempts = whole ? (all.ulCount ? 1 : 0) : all.ulCount;
  for (ULONG a = 0; a < attempts; ++a) {
    PlacementList list{};
    if (whole) {
      list = all;
    } else {
      list.ulCount = 1;
      list.aulKind[0] = all.aulKind[a];
    }
    SurfCreateRequest req{};
    req.ulFlags = SCR_INTERNAL;
    if (d->ulFlags & 0x2) {
      req.ulFlags |= SCR_FORCED_INDEX;
      req.ulFormatIndex = d->ulFormatIndex;
    }
    req.ulTilingFlags = ulWidenTilingFlags(device, d->ulTilingFlags);
    HRESULT hr = device->Hwl.pfnSurfaceCreate ? device->Hwl.pfnSurfaceCreate(device, s, &list, &req) : E_NOTIMPL;
    if (hr == S_OK) {
      const ULONG minSize = static_cast<ULONG>(d->ullMinSize);
      // The larger of the two sizes wins: a minimum of 8192 against a layout of 6000 gives 8192.
      // The request is updated too, so the allocation below has the size the record states.
      s->ulSize = minSize && minSize >= req.ulSize ? minSize : req.ulSize;
      req.ulSize = s->ulSize;
      s->ulPitch = req.ulPitch, s->ulPitchPixels = req.ulPitchPixels, s->ulRows = req.ulRows;
      if (s->ulCaps2 & DDSCAPS2_VOLUME) s->ulSlicePitch = s->ulRows * s->ulPitch;
      if (req.ulAllocate) {
        // A required alignment must contain the layer's; a pitch alignment must contain the alignment.
        if (d->ulAlignment) {
          // With a layer alignment of 256, a request for 4096 passes and 384 fails, as 384 % 256
          // is 128. The break leaves the attempt loop, so later placements are not tried.
          if (d->ulAlignment < req.ulAlignment || (req.ulAlignment && d->ulAlignment % req.ulAlignment)) break;
          req.ulAlignment = d->ulAlignment;
        }
        if (d->ulPitchAlignment) {
          if (req.ulAlignment && d->ulPitchAlignment % req.ulAlignment) break;
          req.ulPitchAlignment = d->ulPitchAlignment;
        }
        s->ulAlignment = req.ulAlignment;
        hr = lSurfAllocFromRequest(static_cast<ULONG>(d->lRequestFlags), &list, &req, device, s);
      }
    }
    if (hr == S_OK) {
      if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, s, -1);
      return s;
    }
    // Running out of video memory is the one failure that moves on to the next placement; other
    // errors would not be cured by it.
    if (hr != DDERR_OUTOFVIDEOMEMORY) break;
  }
  if (s->ulSurfFlags & SURF_FLAG_HAS_MEMORY) bAllocFree(&s->Alloc, device, nullptr);
  vSurfRecordFree(device, s);
  return nullptr;
}

void vSurfDestroyInternal(SurfRecord* s, DeviceRecord* device) {
  if (!s) return;
  // Spins until the surface stops reporting that it is still drawing, because its memory is freed
  // further down. The fence is then waited for on the memory owner's record, when there is one.
  while (ulSurfBusy(device, s) == static_cast<ULONG>(DDERR_WASSTILLDRAWING)) {
  }
  SurfRecord* holder = s->pMemOwner ? s->pMemOwner : s;
  if ((holder->ulSurfFlags & SURF_FLAG_FENCE_VALID) && ulFenceWait(holder->ulFence, device, TRUE, 0) == 1) {
    holder->ulSurfFlags &= ~SURF_FLAG_FENCE_VALID;
    holder->ulFence = 0;
  }
  if (device->Hwl.pfnSurfaceDestroy) device->Hwl.pfnSurfaceDestroy(device, s);
  if (s->ulSurfFlags & SURF_FLAG_HAS_MEMORY) bAllocFree(&s->Alloc, device, nullptr);
  vSurfRecordFree(device, s);
}

// Lays a temporary surface over d->pAlloc without allocating memory. The row count starts as an
// estimate and falls until the layer's layout fits; d->ulRows then receives the height really
// covered, which may be less than the caller asked for.
SurfRecord* pSurfWrapTemp(DeviceRecord* device, TempSurfDesc* d) {
  if (!device || !d || !d->pAlloc || d->ulKindCount > ALLOC_MAX_KINDS) return nullptr;
  const ULONG align = ulSettingOf(device, SET_MaxSurfPitchAlign);
  const ULONG rowBytes = d->ulWidth * (d->ulBpp / 8);
  // Rows of no bytes, or no pitch alignment, leave nothing to wrap.
  if (rowBytes == 0 || align == 0) return nullptr;
  const bool planar = bIsYuvFourCC(d->ulFormatCode) && d->ulFormatCode != MakeFourcc('Y', 'U', 'Y', '2') &&
                      d->ulFormatCode != MakeFourcc('U', 'Y', 'V', 'Y') && d->ulFormatCode != MakeFourcc('A', 'Y', 'U', 'V');
  // Rounds up by division, so the alignment need not be a power of two: 1000 bytes at 256 give
  // 1024.
  const ULONG pitch = (rowBytes + align - 1) / align * align;
  ULONG rows = d->pAlloc->ulSize / pitch;
  if (planar) {
    // Planar data needs half as many rows again for chroma, so luma gets four sixths, cut to a
    // multiple of 4: 100 rows give 66, then 64.
    rows = rows * 4 / 6 / 4 * 4;
    if (rows == 0) return nullptr;
  }
  if (rows > d->ulRows) rows = d->ulRows;
  if (rows == 0) return nullptr;
  SurfRecord* s = pSurfRecordAlloc(FALSE, static_cast<ObjPool*>(device->pSurfPool), device);
  if (!s) return nullptr;
  s->ulBpp = d->ulBpp;
  s->ulFormatCode = d->ulFormatCode;
  s->PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  if (ulBlockFormatBytes(d->ulFormatCode) || planar) {
    s->PixelFormat.dwFlags = DDPF_FOURCC, s->PixelFormat.dwFourCC = d->ulFormatCode;
  } else {
    s->PixelFormat.dwFlags = DDPF_RGB, s->PixelFormat.dwRGBBitCount = d->ulBpp;
  }
  s->ulWidth = d->ulWidth;
  s->ulHeight = rows;
  s->ulSlices = 1;
  s->ulCaps = DDSCAPS_VIDEOMEMORY | DDSCAPS_OFFSCREENPLAIN;
  PlacementList list{};
  list.ulCount = d->ulKindCount;
  for (ULONG i = 0; i < list.ulCount; ++i) list.aulKind[i] = d->aulKind[i];
  SurfCreateRequest req{};
  ULONG usable = 0;
  // Asks for a new layout at each height, since size and alignment come from the layer. Planar
  // heights drop by 4 to stay multiples of 4, others by 1, and reaching the last step without a
  // fit sets rows to 0, which is refused below.
  for (;;) {
    req = SurfCreateRequest{};
    req.ulFlags = SCR_INTERNAL;
    if (d->ulFlags & 0x4) {
      req.ulFlags |= SCR_FORCED_INDEX;
      req.ulFormatIndex = d->ulFormatIndex;
    }
    req.ulTilingFlags = ulWidenTilingFlags(device, d->ulTilingFlags);
    s->ulHeight = rows;
    if (!device->Hwl.pfnSurfaceCreate || device->Hwl.pfnSurfaceCreate(device, s, &list, &req) != S_OK) break;
    // The surface starts at the layer's alignment inside the allocation.
    const ULONG base = static_cast<ULONG>(d->pAlloc->ullGpuAddr);
    const ULONG a = req.ulAlignment;
    // Bytes to skip to the next aligned address: base 4112 with alignment 256 leaves 16 over, so
    // start is 240 and the surface begins at 4352.
    const ULONG start = a > 1 ? (a - base % a) % a : 0;
    s->ulAllocOffset = start;
    usable = d->pAlloc->ulSize > start ? d->pAlloc->ulSize - start : 0;
    if (req.ulSize <= usable) break;
    const ULONG step = planar ? 4 : 1;
    if (rows <= step) {
      rows = 0;
      break;
    }
    rows -= step;
  }
  if (rows == 0 || req.ulSize > usable || !req.ulPitch) {
    vSurfRecordFree(device, s);
    return nullptr;
  }
  s->ulPitch = req.ulPitch;
  if (ulBlockFormatBytes(d->ulFormatCode)) {
    s->ulPitchPixels = req.ulPitch;
    // Here ulRows counts rows of blocks, and ulHeight counts pixels. With 10000 usable bytes and a
    // pitch of 1024 there are 9 block rows, so 36 pixel rows unless d->ulRows is smaller.
    s->ulRows = usable / req.ulPitch;
    s->ulHeight = s->ulRows * 4 < d->ulRows ? s->ulRows * 4 : d->ulRows;
    s->ulSize = s->ulRows * req.ulPitch;
  } else {
    ULONG h = planar ? rows : usable / req.ulPitch;
    s->ulHeight = h < d->ulRows ? h : d->ulRows;
    s->ulSize = s->ulHeight * req.ulPitch;
    s->ulPitchPixels = req.ulPitchPixels;
    s->ulRows = planar ? req.ulRows : s->ulHeight;
  }
  d->ulRows = s->ulHeight;
  // Kept aside and written back after the attach, so the aligned start holds whatever that call
  // stores in the record. The attach works on a copy of the caller's allocation record.
  const ULONG offset = s->ulAllocOffset;
  AllocRecord copy = *d->pAlloc;
  if (lSurfAttachAlloc(device, s, &copy) != S_OK) {
    vSurfRecordFree(device, s);
    return nullptr;
  }
  s->ulAllocOffset = offset;
  s->ullSurfGpuAddr = copy.ullGpuAddr + offset;
  if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, s, -1);
  if (d->ulFence) {
    s->ulFence = d->ulFence;
    s->ulSurfFlags |= SURF_FLAG_FENCE_VALID;
  }
  return s;
}

// Gives the memory back instead of freeing it, and does not wait for the GPU. The caller must
// therefore honour the returned fence, where 0 means none was valid. The pvDriver already in
// allocOut is preserved.
void vSurfUnwrapTemp(SurfRecord* s, DeviceRecord* device, AllocRecord* allocOut, ULONG* fenceOut) {
  if (!s) return;
  if (device->Hwl.pfnSurfaceDestroy) device->Hwl.pfnSurfaceDestroy(device, s);
  if (allocOut) {
    PVOID driver = allocOut->pvDriver;
    *allocOut = s->Alloc;
    allocOut->pvDriver = driver;
  }
  if (fenceOut) *fenceOut = (s->ulSurfFlags & SURF_FLAG_FENCE_VALID) ? s->ulFence : 0;
  vSurfRecordFree(device, s);
}

namespace {
InternalSurfDesc Descriptor(const DDPIXELFORMAT* format, ULONG width, ULONG height) {
  InternalSurfDesc d{};
  d.ulWidth = width;
  d.ulHeight = height;
  d.ulDepth = 1;
  if (format) d.PixelFormat = *format;
  return d;
}
}  // namespace

SurfRecord* pSurfCreateInternalRect(const DDPIXELFORMAT* format, DeviceRecord* device, ULONG width, ULONG height) {
  InternalSurfDesc d = Descriptor(format, width, height);
  d.ulKindCount = 1;
  d.alKind[0] = PLACEMENT_LOCAL;
  return pSurfCreateInternal(device, &d);
}

SurfRecord* pSurfCreateInternalPlaced(DeviceRecord* device, ULONG width, ULONG height, const DDPIXELFORMAT* format,
                                      ULONG firstWord, ULONG lastWord) {
  InternalSurfDesc d = Descriptor(format, width, height);
  d.ulFlags = firstWord;
  d.ulFormatIndex = lastWord;
  // Order is preference when kinds are tried singly: nonlocal first if the setting is 1, then
  // local, then cached. lastWord matters only if firstWord has bit 0x2, which forces the format
  // index.
  if (ulSettingOf(device, SET_AGPEnable) == 1) {
    d.alKind[d.ulKindCount++] = PLACEMENT_NONLOCAL;
  }
  d.alKind[d.ulKindCount++] = PLACEMENT_LOCAL;
  d.alKind[d.ulKindCount++] = PLACEMENT_CACHED;
  return pSurfCreateInternal(device, &d);
}
