// The least behaviour of calls whose own units are built later: format mapping for the common formats,
// a CPU row copy, and a whole-surface copy over the rectangle copy. Weak, so the real
// definitions replace them.
#include <cstring>

#include "core/device_core.h"
#include "core/surf_create.h"
#include "win/status.h"

#define LATER_UNIT __attribute__((weak))

LATER_UNIT ULONG ulFormatBitsPerPixel(const DDPIXELFORMAT* pf) {
  if (!pf) return 0;
  if (pf->dwFlags & DDPF_FOURCC) {
    const ULONG block = ulBlockFormatBytes(pf->dwFourCC);
    if (block) return block / 2;  // 16 pixels a block
    if (bIsYuvFourCC(pf->dwFourCC) && pf->dwRGBBitCount == 0) return 16;
  }
  return pf->dwRGBBitCount;
}

LATER_UNIT ULONG ulPixelFormatToD3dFormat(const DDPIXELFORMAT* pf) {
  if (!pf) return 0;
  if (pf->dwFlags & DDPF_FOURCC) return pf->dwFourCC;
  if (pf->dwFlags & DDPF_ZBUFFER) return pf->dwRGBBitCount == 16 ? 80 : 75;
  switch (pf->dwRGBBitCount) {
    case 32: return (pf->dwFlags & DDPF_ALPHAPIXELS) ? 21 : 22;
    case 16: return 23;
    case 8: return 50;
    default: return 0;
  }
}

LATER_UNIT BOOL bIsYuvFourCC(ULONG f) {
  return f == MakeFourcc('Y', 'U', 'Y', '2') || f == MakeFourcc('U', 'Y', 'V', 'Y') ||
         f == MakeFourcc('Y', 'V', '1', '2') || f == MakeFourcc('N', 'V', '1', '2') ||
         f == MakeFourcc('A', 'Y', 'U', 'V');
}

// Copies `rows` rows of `bytes` bytes between two pitched regions.
LATER_UNIT void vCpuCopyRows(BYTE* dst, ULONG dstPitch, const BYTE* src, ULONG srcPitch, ULONG bytes, ULONG rows) {
  for (ULONG y = 0; y < rows; ++y) std::memmove(dst + y * dstPitch, src + y * srcPitch, bytes);
}

// The blit code's own form also marks both surfaces with the buffer's fence.
LATER_UNIT LONG lSurfCopyAndSubmit(DeviceRecord* device, SurfRecord* dst, SurfRecord* src) {
  if (!device || !dst || !src) return E_INVALIDARG;
  const RECTL from{0, 0, static_cast<LONG>(src->ulWidth), static_cast<LONG>(src->ulHeight)};
  const RECTL to{0, 0, static_cast<LONG>(dst->ulWidth), static_cast<LONG>(dst->ulHeight)};
  const LONG hr = lBltRect(device, dst, &to, src, &from, 0xCC0020);
  if (hr == S_OK) vCmdBufKick(device);
  return hr;
}
