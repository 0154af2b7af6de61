// Texture content tests for the filter optimisation: whether every texel of a texture holds one value,
// and whether its mip levels are box-filtered versions of each other (channel averages of each
// rectangle agree across levels within a tolerance that the precision word sets).
#include <cmath>
#include <cstring>

#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "mgpu/app.h"

namespace {

// Decides two questions about a texture by reading its levels through locked surface memory. The
// uniform test runs one comparison routine over the levels and carries a single reference texel
// from each to the next. The mip test takes a summing routine from level 0's format and compares
// channel averages of matching rectangles in neighbouring levels. It works in groups of levels
// from the largest down, and the grid at ctx->pMipCheck passes tile averages from one group to the
// next, so that order matters. A level that cannot be found or locked makes either test answer
// FALSE.
constexpr ULONG kCaps2CubeFaceFirst = 0x400;
constexpr ULONG kTile = 16;

// Zero-extends a little-endian value of 1 to 4 bytes; memcpy keeps unaligned addresses legal, and
// a larger count would write past v.
ULONG ulTexel(const BYTE* p, ULONG bytes) {
  ULONG v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

// ---- per-format sums: four float sums (alpha last) and the texel count ----

struct Channel {
  BYTE shift, bits;
};
// A packed layout: bytes per texel and the red, green, blue, alpha fields (alpha of 0 bits: the count).
struct PackedLayout {
  ULONG ulFormat, ulBytes;
  Channel aChannel[4];
};
// A format summed by ulSumPacked must have its row here, and its maxima in kSums must match these
// field widths: a 5-bit field goes with 31.
constexpr PackedLayout kPacked[] = {
    {21, 4, {{16, 8}, {8, 8}, {0, 8}, {24, 8}}},  {22, 4, {{16, 8}, {8, 8}, {0, 8}, {0, 0}}},
    {23, 2, {{11, 5}, {5, 6}, {0, 5}, {0, 0}}},   {25, 2, {{10, 5}, {5, 5}, {0, 5}, {15, 1}}},
    {26, 2, {{8, 4}, {4, 4}, {0, 4}, {12, 4}}},   {27, 1, {{5, 3}, {2, 3}, {0, 2}, {0, 0}}},
    {31, 4, {{0, 10}, {10, 10}, {20, 10}, {30, 2}}}, {32, 4, {{0, 8}, {8, 8}, {16, 8}, {24, 8}}},
    {33, 4, {{0, 8}, {8, 8}, {16, 8}, {0, 0}}},   {35, 4, {{20, 10}, {10, 10}, {0, 10}, {30, 2}}},
};

// Null means the format is not packed. ulSumPacked dereferences the result unchecked, so it may
// only be instantiated for formats listed in kPacked.
const PackedLayout* pPackedLayout(ULONG format) {
  for (const PackedLayout& l : kPacked)
    if (l.ulFormat == format) return &l;
  return nullptr;
}

template <ULONG Format>
ULONG ulSumPacked(const BYTE* bits, ULONG pitch, ULONG x, ULONG y, ULONG w, ULONG h, FLOAT* sums) {
  const PackedLayout& l = *pPackedLayout(Format);
  for (ULONG row = 0; row < h; ++row) {
    // The offsets are widened to 64 bits before multiplying, so a large row times pitch does not
    // wrap at 32 bits.
    const BYTE* p = bits + ULONGLONG{y + row} * pitch + ULONGLONG{x} * l.ulBytes;
    for (ULONG col = 0; col < w; ++col, p += l.ulBytes) {
      const ULONG v = ulTexel(p, l.ulBytes);
      for (ULONG c = 0; c < 4; ++c) {
        const Channel& ch = l.aChannel[c];
        // A field of 0 bits adds 1 per texel, so its average over a maximum of 1 is exactly 1 and
        // never differs between levels. In format 23, texel 0xF800 adds 31 to red and 0 to green
        // and blue.
        sums[c] += ch.bits ? FLOAT((v >> ch.shift) & ((1u << ch.bits) - 1)) : 1.0f;
      }
    }
  }
  return w * h;
}

// A colour block's four palette entries in 5-6-5 units with alpha 1 (DXT1's three-colour mode: the
// fourth is transparent black).
void vColourPalette(const BYTE* block, bool threeColourMode, FLOAT palette[4][4]) {
  const ULONG c0 = ulTexel(block, 2), c1 = ulTexel(block + 2, 2);
  const FLOAT e[2][3] = {{FLOAT(c0 >> 11), FLOAT((c0 >> 5) & 63), FLOAT(c0 & 31)},
                         {FLOAT(c1 >> 11), FLOAT((c1 >> 5) & 63), FLOAT(c1 & 31)}};
  // The order of the two endpoints selects the mode only in DXT1. With c0 = 0xF800 and c1 =
  // 0x001F, c0 is larger, so entry 2 gets red (2 * 31 + 0) / 3, about 20.7; with the endpoints
  // swapped it gets the midpoint 15.5 and entry 3 is transparent.
  const bool four = !threeColourMode || c0 > c1;
  for (ULONG k = 0; k < 3; ++k) {
    palette[0][k] = e[0][k];
    palette[1][k] = e[1][k];
    palette[2][k] = four ? (2 * e[0][k] + e[1][k]) / 3 : (e[0][k] + e[1][k]) / 2;
    palette[3][k] = four ? (e[0][k] + 2 * e[1][k]) / 3 : 0.0f;
  }
  for (ULONG i = 0; i < 4; ++i) palette[i][3] = 1.0f;
  if (!four) palette[3][3] = 0.0f;
}

enum class BlockAlpha { kNone, kExplicit, kInterpolated };

// The result is in the block's own units: 0 to 15 for explicit alpha, 0 to 255 for interpolated.
// kSums holds the matching maxima. Explicit texel 5 is the high nibble of byte 2.
FLOAT fBlockAlpha(const BYTE* block, BlockAlpha kind, ULONG texel) {
  if (kind == BlockAlpha::kExplicit) return FLOAT((block[texel / 2] >> (4 * (texel & 1))) & 15);
  const ULONG a0 = block[0], a1 = block[1];
  ULONGLONG indices = 0;
  // Sixteen 3-bit indices fill the 6 bytes after the endpoints; texel 15 starts at bit 45, which
  // is why a 64-bit value is needed.
  std::memcpy(&indices, block + 2, 6);
  const ULONG i = ULONG(indices >> (3 * texel)) & 7;
  if (i == 0) return FLOAT(a0);
  if (i == 1) return FLOAT(a1);
  // Eight-step mode: with a0 = 210 and a1 = 0, index 2 gives 6 * 210 / 7 = 180 and index 7 gives
  // 30.
  if (a0 > a1) return (FLOAT(8 - i) * a0 + FLOAT(i - 1) * a1) / 7;
  if (i == 6) return 0.0f;
  if (i == 7) return 255.0f;
  // Six-step mode, where 6 and 7 were already taken as the fixed extremes: a0 = 0, a1 = 100 and
  // index 2 give 20.
  return (FLOAT(6 - i) * a0 + FLOAT(i - 1) * a1) / 5;
}

// Blocks from (bx, by) covering w x h texels; the texels inside the rectangle (at most 4 x 4 a block).
template <BlockAlpha Alpha>
ULONG ulSumBlocks(const BYTE* bits, ULONG pitch, ULONG bx, ULONG by, ULONG w, ULONG h, FLOAT* sums) {
  const ULONG blockBytes = Alpha == BlockAlpha::kNone ? 8 : 16;
  ULONG texels = 0;
  // The position is in blocks but the size is in texels, so the loops round up: a width of 6
  // visits two blocks.
  for (ULONG row = 0; row * 4 < h; ++row) {
    for (ULONG col = 0; col * 4 < w; ++col) {
      const BYTE* block = bits + ULONGLONG{by + row} * pitch + ULONGLONG{bx + col} * blockBytes;
      // In the 16-byte formats the alpha half comes first and the colour half follows it.
      const BYTE* colour = Alpha == BlockAlpha::kNone ? block : block + 8;
      FLOAT palette[4][4];
      vColourPalette(colour, Alpha == BlockAlpha::kNone, palette);
      const ULONG indices = ulTexel(colour + 4, 4);
      // The last block may be covered in part; for a width of 6 the second block contributes only
      // its first two columns.
      const ULONG rows = h - row * 4 < 4 ? h - row * 4 : 4, cols = w - col * 4 < 4 ? w - col * 4 : 4;
      for (ULONG ty = 0; ty < rows; ++ty) {
        for (ULONG tx = 0; tx < cols; ++tx) {
          const ULONG t = ty * 4 + tx;
          const FLOAT* p = palette[(indices >> (2 * t)) & 3];
          for (ULONG c = 0; c < 3; ++c) sums[c] += p[c];
          sums[3] += Alpha == BlockAlpha::kNone ? p[3] : fBlockAlpha(block, Alpha, t);
          texels++;
        }
      }
    }
  }
  return texels;
}

// How to sum a format and scale the result: afMax brings each average to the range 0 to 1, ulShift
// turns texel coordinates into the routine's units (2 for blocks of 4 texels), and fAlphaTerm
// widens the alpha tolerance.
struct SumFormat {
  ULONG ulFormat;
  PFN_TEX_SUM pfnSum;
  FLOAT afMax[4];
  ULONG ulShift;
  FLOAT fAlphaTerm;
};
const SumFormat kSums[] = {
    {21, ulSumPacked<21>, {255, 255, 255, 255}, 0, 0},   {22, ulSumPacked<22>, {255, 255, 255, 1}, 0, 0},
    {23, ulSumPacked<23>, {31, 63, 31, 1}, 0, 0},        {25, ulSumPacked<25>, {31, 31, 31, 1}, 0, 0},
    {26, ulSumPacked<26>, {15, 15, 15, 15}, 0, 0},       {27, ulSumPacked<27>, {7, 7, 3, 1}, 0, 0},
    {31, ulSumPacked<31>, {1023, 1023, 1023, 3}, 0, 0},  {32, ulSumPacked<32>, {255, 255, 255, 255}, 0, 0},
    {33, ulSumPacked<33>, {255, 255, 255, 1}, 0, 0},     {35, ulSumPacked<35>, {1023, 1023, 1023, 3}, 0, 0},
    {FOURCC_DXT1, ulSumBlocks<BlockAlpha::kNone>, {31, 63, 31, 1}, 2, 0.25f},
    {FOURCC_DXT2, ulSumBlocks<BlockAlpha::kExplicit>, {31, 63, 31, 15}, 2, 0},
    {FOURCC_DXT3, ulSumBlocks<BlockAlpha::kExplicit>, {31, 63, 31, 15}, 2, 0},
    {FOURCC_DXT4, ulSumBlocks<BlockAlpha::kInterpolated>, {31, 63, 31, 255}, 2, 0},
    {FOURCC_DXT5, ulSumBlocks<BlockAlpha::kInterpolated>, {31, 63, 31, 255}, 2, 0},
};

// ---- per-format row tests ----

template <ULONG Bytes, ULONG Mask>
BOOL bRowsEqualOf(const BYTE* bits, ULONG pitch, ULONG w, ULONG h, ULONG* reference, ULONG* flags) {
  // Bit 0 of flags says the reference is already taken. The caller keeps both words across levels,
  // so later levels are compared with the first texel of the first level and not with their own.
  if (!(*flags & 1)) {
    *reference = ulTexel(bits, Bytes) & Mask;
    *flags |= 1;
  }
  for (ULONG row = 0; row < h; ++row) {
    const BYTE* p = bits + ULONGLONG{row} * pitch;
    for (ULONG col = 0; col < w; ++col, p += Bytes) {
      if ((ulTexel(p, Bytes) & Mask) != *reference) return FALSE;
    }
  }
  return TRUE;
}

struct RowFormat {
  PFN_TEX_ROWS pfnRows;
  ULONG ulBytes;
  // Unused places are zero and the lookup skips them, so format code 0 never matches.
  ULONG aulCodes[11];
};
// The mask drops bits that must not count as a difference, such as the top byte of format 22.
// Block formats have no row, so the uniform test answers FALSE for them unless the top level is 1
// x 1.
const RowFormat kRows[] = {
    {bRowsEqualOf<4, 0xFFFFFFFF>, 4, {21, 31, 32, 35, 63, 64, 67, 112, 114}},
    {bRowsEqualOf<4, 0x00FFFFFF>, 4, {22, 33, 62}},
    {bRowsEqualOf<2, 0xFFFF>, 2, {23, 25, 26, 29, 40, 51, 60, 61, 81, 111, 117}},
    {bRowsEqualOf<2, 0x7FFF>, 2, {24}},
    {bRowsEqualOf<1, 0xFF>, 1, {27, 28, 41, 50, 52}},
};

const RowFormat* pRowFormat(ULONG code) {
  for (const RowFormat& r : kRows)
    for (ULONG c : r.aulCodes)
      if (c && c == code) return &r;
  return nullptr;
}

SurfRecord* pTop(SurfRecord* texture) { return texture && texture->pChainTop ? texture->pChainTop : texture; }
const TexRecord* pTexOf(const SurfRecord* top) { return top ? static_cast<const TexRecord*>(top->pTexRecord) : nullptr; }

// Levels lie face after face in one flat table; an index outside it gives null, as an empty entry
// does.
SurfRecord* pLevel(const TexRecord* t, ULONG face, ULONG level) {
  return face < TEX_FACES && level < TEX_LEVELS ? t->apLevel[face * TEX_LEVELS + level] : nullptr;
}

// Mip sizes stop at 1: 5 halved once is 2, and 4 halved five times is 1. Shifting by 32 or more is
// undefined in C++, hence the check.
ULONG ulHalf(ULONG v, ULONG steps) {
  const ULONG r = steps < 32 ? v >> steps : 0;
  return r ? r : 1;
}

// The level's texels for reading, when its rows of `rowBytes` fit its pitch and its rows its size.
const BYTE* pLockLevel(DeviceRecord* device, SurfRecord* level, ULONGLONG rowBytes, ULONG rows) {
  // Refuses a level whose memory could not hold what the routines will read. Null leaves the
  // caller nothing to unlock; after a pointer it must call bSurfUnlockMemory.
  if (rowBytes > level->ulPitch || ULONGLONG{level->ulPitch} * rows > level->ulSize) return nullptr;
  return static_cast<const BYTE*>(bSurfLockMemory(0, device, level, 0, nullptr));
}
// Bytes of a row and rows of the level in the units its routines read.
ULONGLONG ullRowBytes(const SurfRecord* level, ULONG texelBytes) {
  // Block formats round up to whole blocks: a width of 5 is two blocks, or 16 bytes a row at 8
  // bytes each.
  const ULONG block = ulBlockFormatBytes(level->ulFormatCode);
  return block ? ULONGLONG{(level->ulWidth + 3) / 4} * block : ULONGLONG{level->ulWidth} * texelBytes;
}
ULONG ulRows(const SurfRecord* level) {
  return ulBlockFormatBytes(level->ulFormatCode) ? (level->ulHeight + 3) / 4 : level->ulHeight;
}

}  // namespace

PFN_TEX_ROWS pTexUniformRowTest(const SurfRecord* level) {
  const RowFormat* r = level ? pRowFormat(level->ulFormatCode) : nullptr;
  return r ? r->pfnRows : nullptr;
}

// The outputs are written only when a routine is found; on null they keep the caller's values.
PFN_TEX_SUM pTexSumRoutine(FLOAT* colourTerm, FLOAT* alphaTerm, FLOAT* maxima, ULONG* shift, const SurfRecord* level) {
  if (!level) return nullptr;
  for (const SumFormat& f : kSums) {
    if (f.ulFormat != level->ulFormatCode) continue;
    *colourTerm = 0.0f;
    *alphaTerm = f.fAlphaTerm;
    std::memcpy(maxima, f.afMax, sizeof(f.afMax));
    *shift = f.ulShift;
    return f.pfnSum;
  }
  return nullptr;
}

BOOL bTexIsUniform(D3dContext* ctx, SurfRecord* texture) {
  SurfRecord* top = pTop(texture);
  const TexRecord* t = pTexOf(top);
  if (!t || (t->ulFlags & (TEX_FLAG_CUBE | TEX_FLAG_VOLUME))) return FALSE;
  // A single texel is uniform by definition, so this answers before the format is looked up.
  if (top->ulWidth == 1 && top->ulHeight == 1) return TRUE;
  const PFN_TEX_ROWS rows = pTexUniformRowTest(top);
  if (!rows) return FALSE;
  const ULONG bytes = pRowFormat(top->ulFormatCode)->ulBytes;
  ULONG reference = 0, flags = 0;
  for (ULONG l = 0; l < t->ulLevelCount && l < TEX_LEVELS; ++l) {
    SurfRecord* level = pLevel(t, 0, l);
    if (!level) return FALSE;
    const BYTE* bits = pLockLevel(ctx->pDevice, level, ullRowBytes(level, bytes), level->ulHeight);
    if (!bits) return FALSE;
    const BOOL same = rows(bits, level->ulPitch, level->ulWidth, level->ulHeight, &reference, &flags);
    // Unlock before looking at the result, or the early return would leave the level locked.
    bSurfUnlockMemory(ctx->pDevice, level);
    if (!same) return FALSE;
  }
  return TRUE;
}

// The differences must be strictly below the tolerances. Both comparisons are written so that a
// NaN average fails.
BOOL bLevelAveragesClose(FLOAT colourTolerance, FLOAT alphaTolerance, const FLOAT* current, const FLOAT* previous) {
  for (ULONG c = 0; c < 3; ++c) {
    if (!(std::fabs(current[c] - previous[c]) < colourTolerance)) return FALSE;
  }
  return std::fabs(current[3] - previous[3]) < alphaTolerance ? TRUE : FALSE;
}

namespace {
// The grid has one cell of four floats per 16 x 16 tile. With a MaxTextureWidth of 4096 a row has
// 64 cells, so texel (32, 16) maps to cell 66. Null means the tile lies beyond the allocated
// entries.
FLOAT* pMipCell(D3dContext* ctx, ULONG x, ULONG y) {
  const ULONG perRow = ctx->pDevice->D3d.Caps.MaxTextureWidth >> 6;
  const ULONGLONG index = ULONGLONG{y >> 4} * perRow + (x >> 4);
  return index < ctx->ulMipCheckEntries ? static_cast<FLOAT*>(ctx->pMipCheck) + index * 4 : nullptr;
}
}  // namespace

// Follows one rectangle down the chain from level `first`, halving its position and size at each
// level and comparing each level's averages with those of the level before. `stored` takes the
// first averages from the grid, and `accumulate` adds the last ones to it for the next group.
BOOL bTexTileLevelsConsistent(D3dContext* ctx, const TexRecord* t, ULONG face, ULONG first, ULONG count, ULONG width,
                              ULONG height, ULONG x, ULONG y, ULONG lastStep, ULONG block, const FLOAT* maxima,
                              ULONG shift, FLOAT colourTerm, FLOAT alphaTerm, PFN_TEX_SUM sum, BOOL stored,
                              BOOL accumulate) {
  DeviceRecord* device = ctx->pDevice;
  // The base tolerance is a power of two: a setting of 4 gives 1/16 of the full channel range.
  const FLOAT precision = std::ldexp(1.0f, -static_cast<int>(ctx->Settings.ulCMipLevel));
  FLOAT previous[4] = {};
  for (ULONG i = 0; i <= lastStep && first + i < count; ++i) {
    SurfRecord* level = pLevel(t, face, first + i);
    if (!level) return FALSE;
    const ULONG w = ulHalf(width, i), h = ulHalf(height, i), lx = x >> i, ly = y >> i;
    FLOAT averages[4] = {};
    FLOAT* cell = pMipCell(ctx, lx, ly);
    if (i == 0 && stored) {
      if (!cell) return FALSE;
      // The cell holds one average per tile of the previous group. A 16 x 16 tile collects 256 of
      // them in packed formats, where each was one texel, and 16 in block formats, where each was
      // one 4 x 4 block.
      const FLOAT units = FLOAT(ulHalf(w, shift) * ulHalf(h, shift));
      for (ULONG c = 0; c < 4; ++c) averages[c] = cell[c] / units;
      // Clearing makes room for this group's own sums. In the caller's row order a tile adds to a
      // cell that was already read: tile 17 of the first row adds to cell 1.
      std::memset(cell, 0, 4 * sizeof(FLOAT));
    } else {
      // The rectangle must lie inside the level, in the routine's units.
      const ULONG unitW = block ? (level->ulWidth + 3) / 4 : level->ulWidth;
      const ULONG unitH = block ? (level->ulHeight + 3) / 4 : level->ulHeight;
      // Sizes round up to whole units, so a 2-texel rectangle in a block format still needs one
      // block.
      if ((lx >> shift) + ((w + (1u << shift) - 1) >> shift) > unitW ||
          (ly >> shift) + ((h + (1u << shift) - 1) >> shift) > unitH) {
        return FALSE;
      }
      const PackedLayout* packed = pPackedLayout(level->ulFormatCode);
      if (!packed && !block) return FALSE;  // a level of another kind than level 0
      const BYTE* bits = pLockLevel(device, level, ullRowBytes(level, packed ? packed->ulBytes : 0), ulRows(level));
      if (!bits) return FALSE;
      FLOAT sums[4] = {};
      const ULONG texels = sum(bits, level->ulPitch, lx >> shift, ly >> shift, w, h, sums);
      bSurfUnlockMemory(device, level);
      if (!texels) return FALSE;
      // Dividing by maximum and count gives 0 to 1 in each channel, which lets one tolerance serve
      // channels of different widths.
      for (ULONG c = 0; c < 4; ++c) averages[c] = sums[c] / (maxima[c] * FLOAT(texels));
    }
    if (accumulate && i == lastStep && cell) {
      for (ULONG c = 0; c < 4; ++c) cell[c] += averages[c];
    }
    if (i > 0) {
      // The tolerance doubles with each level down, because smaller rectangles carry more rounding
      // error. In a full packed group the scales are 1, 2, 4 and 8; in a full block group they are
      // 1 and 2. A shortened group ends on the same last scale.
      const int k = static_cast<int>(i + 1) - static_cast<int>(lastStep) + (block ? 0 : 2);
      const FLOAT scale = std::ldexp(1.0f, k);
      if (!bLevelAveragesClose((precision + colourTerm) * scale, (2 * precision + alphaTerm) * scale, averages,
                               previous)) {
        return FALSE;
      }
    }
    std::memcpy(previous, averages, sizeof(previous));
  }
  return TRUE;
}

BOOL bTexMipChainConsistent(SurfRecord* texture, D3dContext* ctx) {
  if (ctx->Settings.ulMas) return TRUE;
  DeviceRecord* device = ctx->pDevice;
  SurfRecord* top = pTop(texture);
  const TexRecord* t = pTexOf(top);
  if (!ctx->pMipCheck || (device->AppDetect.aEntry[0].ulFlags & 1) || !t) return FALSE;
  ULONG face = 0;
  if (t->ulFlags & TEX_FLAG_CUBE) {
    for (ULONG f = 0; f < TEX_FACES; ++f) {
      // The face is taken from the surface passed in, not from the chain top; without a face bit
      // it stays 0.
      if (texture->ulCaps2 & (kCaps2CubeFaceFirst << f)) face = f;
    }
  }
  ULONG count = t->ulLevelCount < TEX_LEVELS ? t->ulLevelCount : TEX_LEVELS;
  if (count < 2) return TRUE;
  SurfRecord* level0 = pLevel(t, face, 0);
  if (!level0) return FALSE;
  const ULONG code = level0->ulFormatCode;
  const ULONG block = ulBlockFormatBytes(code) ? 1 : 0;
  // A group ends where a 16-texel tile has shrunk to the smallest unit the routine reads: one
  // texel after four halvings, one 4 x 4 block after two.
  const ULONG step = block ? 2 : 4;
  FLOAT colourTerm = 0, alphaTerm = 0, maxima[4] = {};
  ULONG shift = 0;
  const PFN_TEX_SUM sum = pTexSumRoutine(&colourTerm, &alphaTerm, maxima, &shift, level0);
  if (!sum) return FALSE;
  // The tile pass only adds to cells, so sums left from an earlier texture would spoil the
  // averages.
  std::memset(ctx->pMipCheck, 0, ctx->ulMipCheckEntries * 4 * sizeof(FLOAT));
  const ULONG w0 = level0->ulWidth, h0 = level0->ulHeight;
  // Finds the first group start whose level is under 16 texels on a side. A packed 128 x 128
  // texture stops at 4, where the level is 8 x 8.
  ULONG start = 0;
  while (start < count && ulHalf(w0, start) >= kTile && ulHalf(h0, start) >= kTile) start += step;
  BOOL result = TRUE;
  if (start < count - 1) {
    // The small levels are compared as whole rectangles without the grid. Each group starts on the
    // level the previous one ended on, so no neighbouring pair is skipped: for 8 levels and start
    // 4, one group covers levels 4 to 7.
    for (ULONG s = start; s < count - 1 && result;) {
      const ULONG a = step < count - s - 1 ? step : count - s - 1;
      result = bTexTileLevelsConsistent(ctx, t, face, s, count, ulHalf(w0, s), ulHalf(h0, s), 0, 0, a, block, maxima,
                                        shift, colourTerm, alphaTerm, sum, FALSE, FALSE);
      s += a;
    }
    // Keeps level `start` in range, so the tile pass still compares the level above with it.
    count = start + 1;
  }
  for (ULONG g = 0; result && g < count && ulHalf(w0, g) >= kTile && ulHalf(h0, g) >= kTile; g += step) {
    const ULONG w = ulHalf(w0, g), h = ulHalf(h0, g);
    // Only whole tiles are visited: a width of 40 gives x = 0 and 16.
    for (ULONG y = 0; result && y + kTile <= h; y += kTile) {
      for (ULONG x = 0; result && x + kTile <= w; x += kTile) {
        // The first group measures its tiles from texels; later groups take them from the grid the
        // group before filled.
        result = bTexTileLevelsConsistent(ctx, t, face, g, count, kTile, kTile, x, y, step, block, maxima, shift,
                                          colourTerm, alphaTerm, sum, g > 0, TRUE);
      }
    }
  }
  return result;
}
