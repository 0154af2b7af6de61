// The least behaviour of calls whose own units are built later: format mapping for the common formats.
// Weak, so the real definitions replace them.
#include <cstring>

#include "core/device_core.h"
#include "core/surf_create.h"
#include "win/status.h"

#define LATER_UNIT __attribute__((weak))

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

