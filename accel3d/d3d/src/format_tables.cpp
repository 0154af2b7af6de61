// Direct3D formats to the runtime's pixel formats. Until the format tables land, a layer entry is
// passed on in the Direct3D 9 form it already has (format number, flags and bit count).
#include "d3d_parts.h"
#include "d3d_private.h"

BOOL bD3dFormatToPixelFormat(ULONG format, const HwlD3dFormatEntry* entry, DDPIXELFORMAT* pf) {
  if (format == 0 || !entry || !pf) return FALSE;
  *pf = {};
  pf->dwSize = sizeof(DDPIXELFORMAT);
  pf->dwFlags = entry->dwFlags;
  pf->dwFourCC = format;
  pf->dwRGBBitCount = entry->dwBitCount;
  return TRUE;
}
