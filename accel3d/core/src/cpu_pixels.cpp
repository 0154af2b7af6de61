// CPU pixel primitives behind every CPU fallback of the device core: rectangle copy, planar copy, fill,
// the bits-per-pixel table of pixel formats and the block-rectangle conversion.
#include <cstring>

#include "core/blt.h"
#include "core/surf_create.h"
#include "ddi/ddraw_surface.h"

void vCpuCopyRows(BYTE* dst, ULONG dstPitch, const BYTE* src, ULONG srcPitch, ULONG bytes, ULONG rows) {
  for (ULONG y = 0; y < rows; ++y) std::memmove(dst + y * dstPitch, src + y * srcPitch, bytes);
}

namespace {
ULONG ulBytesAt(LONG x, ULONG bpp) { return bpp == 1 ? ULONG(x) / 8 : ULONG(x) * bpp / 8; }
}  // namespace

// Copies without scaling: FALSE means that the rectangles differ in size, while an empty one
// counts as done.
BOOL vCpuCopyRect(const RECTL* sr, const RECTL* dr, BYTE* dst, const BYTE* src, LONG dstPitch, LONG srcPitch,
                  ULONG bpp, ULONG flags) {
  const LONG w = sr->right - sr->left, h = sr->bottom - sr->top;
  if (w != dr->right - dr->left || h != dr->bottom - dr->top) return FALSE;
  if (w <= 0 || h <= 0) return TRUE;
  const ULONG rowBytes = ulBytesAt(w, bpp);
  const BYTE* s = src + sr->top * srcPitch + ulBytesAt(sr->left, bpp);
  BYTE* d = dst + dr->top * dstPitch + ulBytesAt(dr->left, bpp);
  // Rows without gaps on both sides form one block: 640 pixels at 32 bits with both pitches 2560
  // go in a single copy. Overlapping rectangles are kept out because memcpy does not allow them.
  if (!(flags & RECT_OVERLAP) && ULONG(srcPitch) == rowBytes && ULONG(dstPitch) == rowBytes) {
    std::memcpy(d, s, rowBytes * ULONG(h));
    return TRUE;
  }
  // Starts at the last row and walks back, so a destination lower in the same surface does not
  // overwrite source rows before they are read. With three rows and pitch 100, the offsets are
  // 200, 100 and 0.
  if (flags & RECT_BOTTOM_UP) {
    s += (h - 1) * srcPitch;
    d += (h - 1) * dstPitch;
    srcPitch = -srcPitch;
    dstPitch = -dstPitch;
  }
  // Rows of one surface that overlap sideways need a move; every other row a plain copy.
  const bool move = (flags & RECT_OVERLAP) != 0;
  for (LONG y = 0; y < h; ++y, s += srcPitch, d += dstPitch) {
    if (move) {
      std::memmove(d, s, rowBytes);
    } else {
      std::memcpy(d, s, rowBytes);
    }
  }
  return TRUE;
}

void vCpuFillRect(ULONG bpp, const RECTL* r, BYTE* address, LONG pitch, ULONG colour) {
  const LONG w = r->right - r->left, h = r->bottom - r->top;
  if (w <= 0 || h <= 0 || !address) return;
  // Depths other than 8, 16 and 24 are written as four bytes. The low bytes of the colour are
  // used, so 0x00112233 at 24 bits is stored as 33 22 11.
  const ULONG bytesPerPixel = bpp == 8 ? 1 : bpp == 16 ? 2 : bpp == 24 ? 3 : 4;
  for (LONG y = 0; y < h; ++y) {
    BYTE* row = address + (r->top + y) * pitch + r->left * LONG(bytesPerPixel);
    for (LONG x = 0; x < w; ++x) {
      // A 24-bit pixel is three bytes: a whole word would run into the next pixel and past the row.
      std::memcpy(row + x * LONG(bytesPerPixel), &colour, bytesPerPixel);
    }
  }
}

BOOL bPlanarShifts(ULONG f, ULONG* s, ULONG* t) {
  struct Row {
    ULONG fourcc, s, t;
  };
  // Shifts for chroma bytes per row and chroma rows. NV12 keeps the full row width because its two
  // chroma samples are interleaved, and halves only the rows; YV12 halves both for each separate
  // plane.
  static constexpr Row kRows[] = {
      {MakeFourcc('N', 'V', '1', '1'), 1, 0}, {MakeFourcc('N', 'V', '2', '1'), 0, 1},
      {MakeFourcc('N', 'V', '1', '2'), 0, 1}, {MakeFourcc('X', 'E', 'N', 'C'), 0, 1},
      {MakeFourcc('Y', 'V', '1', '2'), 1, 1}, {MakeFourcc('I', 'F', '0', '9'), 2, 2},
      {MakeFourcc('Y', 'V', 'U', '9'), 2, 2},
  };
  for (const Row& r : kRows) {
    if (r.fourcc != f) continue;
    *s = r.s;
    *t = r.t;
    return TRUE;
  }
  return FALSE;
}

namespace {
ULONG ulPlaneCount(ULONG f) {
  if (f == MakeFourcc('Y', 'V', '1', '2') || f == MakeFourcc('Y', 'V', 'U', '9')) return 2;
  if (f == MakeFourcc('I', 'F', '0', '9')) return 3;  // two chroma planes and the block after them
  return 1;
}
RECTL Shifted(const RECTL& r, ULONG s, ULONG t) {
  return RECTL{r.left >> s, r.top >> t, r.right >> s, r.bottom >> t};
}
}  // namespace

void vCpuCopyPlanar(ULONG fourcc, const RECTL* sr, const RECTL* dr, BYTE* dst, const BYTE* src, ULONG dstPitch,
                    ULONG srcPitch, ULONG dstHeight, ULONG srcHeight) {
  ULONG s = 0, t = 0;
  if (!bPlanarShifts(fourcc, &s, &t)) return;
  vCpuCopyRect(sr, dr, dst, src, LONG(dstPitch), LONG(srcPitch), 8, 0);
  // Chroma follows the whole luma plane, so its start depends on the surface height, not the
  // rectangle's. For YV12 with pitch 64 and height 32, the planes start at 2048 and, with pitch 32
  // and 16 rows, at 2560.
  const BYTE* sp = src + srcPitch * srcHeight;
  BYTE* dp = dst + dstPitch * dstHeight;
  const ULONG sPitch = srcPitch >> s, dPitch = dstPitch >> s;
  const ULONG sRows = srcHeight >> t, dRows = dstHeight >> t;
  const RECTL cs = Shifted(*sr, s, t), cd = Shifted(*dr, s, t);
  for (ULONG plane = 0; plane < ulPlaneCount(fourcc); ++plane) {
    vCpuCopyRect(&cs, &cd, dp, sp, LONG(dPitch), LONG(sPitch), 8, 0);
    sp += sPitch * sRows;
    dp += dPitch * dRows;
  }
}

namespace {
struct BppRow {
  ULONG code, bpp;
};
constexpr BppRow kFourccBpp[] = {
    {MakeFourcc('S', '6', 'X', '4'), 64}, {MakeFourcc('S', '8', 'X', '4'), 32}, {MakeFourcc('S', '6', 'X', '2'), 32},
    {MakeFourcc('A', 'Y', 'U', 'V'), 32}, {MakeFourcc('N', 'U', 'L', 'L'), 32}, {MakeFourcc('S', '8', 'X', '2'), 16},
    {MakeFourcc('U', '8', 'X', '2'), 16}, {MakeFourcc('S', '6', 'X', '1'), 16}, {MakeFourcc('U', '6', 'X', '1'), 16},
    {MakeFourcc('Y', 'U', 'Y', '2'), 16}, {MakeFourcc('U', 'Y', 'V', 'Y'), 16}, {MakeFourcc('G', 'R', 'G', 'B'), 16},
    {MakeFourcc('R', 'G', 'B', 'G'), 16},
    // D3D format codes carried in the FourCC field
    {36, 64}, {110, 64}, {113, 64}, {115, 64}, {116, 128}, {31, 32}, {32, 32}, {33, 32}, {34, 32}, {35, 32},
    {63, 32}, {64, 32}, {65, 32}, {67, 32}, {82, 32}, {83, 32}, {112, 32}, {114, 32}, {81, 16}, {111, 16},
    {117, 16},
};
}  // namespace

// Zero means no format was given. An unlisted FourCC counts as 8 bits, which suits planar formats
// such as NV12, whose luma takes one byte per pixel.
ULONG ulFormatBitsPerPixel(const DDPIXELFORMAT* pf) {
  if (!pf) return 0;
  if (!(pf->dwFlags & DDPF_FOURCC)) return pf->dwRGBBitCount;
  for (const BppRow& r : kFourccBpp) {
    if (r.code == pf->dwFourCC) return r.bpp;
  }
  return 8;
}

// Turns pixels into bytes across and block rows down, for 4 by 4 blocks of 8 or 16 bytes. Edges
// round outwards so that partly covered blocks are included: for DXT1, pixels (5,5) to (10,9)
// become bytes 8 to 24 and rows 1 to 3.
void vBlockRectFromPixels(ULONG fourcc, RECTL* out, const RECTL* p) {
  const LONG b = fourcc == FOURCC_DXT1 || fourcc == FOURCC_ZYN1 ? 8 : 16;
  out->left = b * (p->left / 4);
  out->right = b * ((p->right + 3) / 4);
  out->top = p->top / 4;
  out->bottom = (p->bottom + 3) / 4;
}
