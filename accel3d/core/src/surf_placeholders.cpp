// The least behaviour of calls whose own units are built later: format mapping for the common formats,
// a CPU row copy, and a rectangle copy that offers the work to the hardware layer. Weak, so the real
// definitions replace them.
#include <cstring>

#include "core/device_core.h"
#include "core/surf_create.h"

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
