/*
 * Turns the coordinates of an element in a GPU surface into a byte offset, for linear, micro-tiled
 * and macro-tiled layouts of two GPU families. ElementOffset checks what the families share, then
 * Offset6 or Offset8 validates the tiling numbers and picks the formula for the tile mode. The
 * macro formulas read the pipe and bank swizzles from the description, so a base word that carries
 * them goes through SplitSwizzledBase first. ColourMetaOffset reuses the pipe equations to find
 * the 4-bit code of an 8 x 8 tile. Failures return false, with a text if the caller asked for one.
 */
#include "sim/gpu/surface_layout.h"

#include <algorithm>

namespace sim::gpu {
namespace {

ULONG Bit(ULONG v, int k) { return (v >> k) & 1; }

bool PowerOfTwo(ULONG v) { return v && !(v & (v - 1)); }

// Rounds down, and gives 0 for 0. The address formulas use it as a shift count, which is exact
// only for powers of two.
ULONG Log2(ULONG v) {
  ULONG n = 0;
  while (v > 1) v >>= 1, ++n;
  return n;
}

// The number of slices one tile spans. Slices of the same thick tile differ only in their pixel
// index, so the formulas divide the slice by this before stepping to another plane.
ULONG Thickness(ULONG mode) {
  if (mode == 3 || mode == 7 || mode == 11 || mode == 13 || mode == 15) return 4;
  if (mode == 16 || mode == 17) return 8;
  return 1;
}

bool Fail(std::string* fault, std::string text) {
  if (fault) *fault = std::move(text);
  return false;
}

// The position of a pixel inside its 8 x 8 micro tile (and the slices a thick tile spans).
ULONG PixelIndex(ULONG x, ULONG y, ULONG z, ULONG bits, ULONG thickness, ULONG type) {
  const ULONG x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
  const ULONG y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
  const ULONG z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
  // Holds the bits of the index, lowest first. The branches below differ only in the order in
  // which they take the coordinate bits.
  ULONG b[9] = {};
  if (type == 3) {
    const ULONG t[9] = {x0, y0, z0, x1, y1, z1, x2, y2, thickness == 8 ? z2 : 0};
    for (int i = 0; i < 9; ++i) b[i] = t[i];
  } else {
    // These types interleave x and y evenly whatever the element size: x = 3, y = 1 sets bits 0, 1
    // and 2 and gives index 7.
    if (type == 1 || type == 2) {
      const ULONG t[6] = {x0, y0, x1, y1, x2, y2};
      for (int i = 0; i < 6; ++i) b[i] = t[i];
    } else if (bits == 8) {
      const ULONG t[6] = {x0, x1, x2, y1, y0, y2};
      for (int i = 0; i < 6; ++i) b[i] = t[i];
    } else if (bits == 16) {
      const ULONG t[6] = {x0, x1, x2, y0, y1, y2};
      for (int i = 0; i < 6; ++i) b[i] = t[i];
    } else if (bits == 64) {
      const ULONG t[6] = {x0, y0, x1, x2, y1, y2};
      for (int i = 0; i < 6; ++i) b[i] = t[i];
    } else if (bits == 128) {
      const ULONG t[6] = {y0, x0, x1, x2, y1, y2};
      for (int i = 0; i < 6; ++i) b[i] = t[i];
    } else {
      const ULONG t[6] = {x0, x1, y0, x2, y1, y2};
      for (int i = 0; i < 6; ++i) b[i] = t[i];
    }
    if (thickness > 1) b[6] = z0, b[7] = z1;
    if (thickness == 8) b[8] = z2;
  }
  ULONG p = 0;
  for (int i = 0; i < 9; ++i) p |= b[i] << i;
  return p;
}

ULONGLONG Linear(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample) {
  // Planes are ordered by sample first and slice second. With 2 slices, sample 1 of slice 0 is
  // plane 2; at pitch 64, height 32 and 32 bits, its element (2, 1) is number (2 * 32 + 1) * 64 +
  // 2 = 4162, at byte 16648.
  const ULONG plane = sample * s.slices + slice;
  return ((ULONGLONG{plane} * s.height + y) * s.pitch + x) * s.bitsPerElement / 8;
}

// ---- family 6 ----

ULONG Pipe6(const TilingConfig& t, ULONG x, ULONG y) {
  // The equations use coordinate bits 3 and up, so a whole 8 x 8 micro tile stays on one pipe.
  // With 4 pipes, x = 8 and y = 0 give pipe 2. A single pipe takes the default.
  switch (t.pipes) {
    case 2: return Bit(x, 3) ^ Bit(y, 3);
    case 4: return (Bit(x, 4) ^ Bit(y, 3)) | (Bit(x, 3) ^ Bit(y, 4)) << 1;
    case 8:
      return (Bit(x, 5) ^ Bit(y, 3)) | (Bit(x, 4) ^ Bit(x, 5) ^ Bit(y, 4)) << 1 | (Bit(x, 3) ^ Bit(y, 5)) << 2;
    default: return 0;
  }
}

ULONG Bank6(const TilingConfig& t, ULONG x, ULONG y) {
  // The bank changes with y only after a tile row has been laid across all the pipes. With 2 pipes
  // and 4 banks, x = 8 and y = 16 give row 1 and bank 3.
  const ULONG row = y / (8 * t.pipes);
  const bool extra = t.extraBankBit && t.pipes == 8;
  if (t.banks == 4)
    return (Bit(x, 3) ^ Bit(row, 1) ^ (extra ? Bit(x, 5) : 0)) | (Bit(x, 4) ^ Bit(row, 0)) << 1;
  return (Bit(x, 3) ^ Bit(row, 2) ^ (extra ? Bit(x, 6) : 0)) | (Bit(x, 4) ^ Bit(row, 1) ^ Bit(row, 2)) << 1 |
         (Bit(x, 5) ^ Bit(row, 0)) << 2;
}

// Run before the family-6 formulas, which use these numbers as divisors, masks and shift counts
// and need the swizzles to stay below the pipe and bank counts.
bool Valid6(const SurfaceDesc& s, std::string* fault) {
  const TilingConfig& t = s.tiling;
  if (t.pipes != 1 && t.pipes != 2 && t.pipes != 4 && t.pipes != 8)
    return Fail(fault, std::to_string(t.pipes) + " pipes");
  if (t.banks != 4 && t.banks != 8) return Fail(fault, std::to_string(t.banks) + " banks");
  if (t.interleave != 256 && t.interleave != 512) return Fail(fault, "pipe interleave " + std::to_string(t.interleave));
  if (!PowerOfTwo(t.sampleSplit)) return Fail(fault, "sample split " + std::to_string(t.sampleSplit));
  if (s.pipeSwizzle >= t.pipes || s.bankSwizzle >= t.banks) return Fail(fault, "swizzle outside the pipes or banks");
  return true;
}

ULONGLONG Micro6(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice) {
  const ULONG b = s.bitsPerElement, thick = s.tileMode == 3 ? 4 : 1;
  const ULONGLONG tileBytes = ULONGLONG{(b * 64 + 7) / 8} * thick;
  // Tiles run row by row across the pitch. At pitch 64 and 32 bits, element (9, 8) is in tile 9 of
  // 256 bytes and has pixel index 1, so without depth it lies at 9 * 256 + 4 = 2308.
  const ULONGLONG tile = ULONGLONG{y / 8} * (s.pitch / 8) + x / 8;
  const ULONGLONG sliceBytes = (ULONGLONG{thick} * b * s.pitch * s.height + 7) / 8;
  const ULONG p = PixelIndex(x, y, slice, b, thick, s.depth ? 1 : 0);
  return tile * tileBytes + sliceBytes * (slice / thick) + ULONGLONG{p} * b / 8;
}

bool BankSwapped6(ULONG mode) { return (mode >= 8 && mode <= 11) || mode == 14 || mode == 15; }

// The factor narrows a macro tile and makes it taller by the same amount, so its area stays the
// same. With 4 banks and 2 pipes, 32 x 16 elements become 16 x 32 or 8 x 64.
ULONG WidthFactor6(ULONG mode) { return mode == 5 || mode == 9 ? 2 : mode == 6 || mode == 10 ? 4 : 1; }

// The width, in elements, over which the bank-swapped modes keep one bank order.
ULONG BankSwapWidth6(const SurfaceDesc& s) {
  const TilingConfig& t = s.tiling;
  const ULONG b = s.bitsPerElement, n = s.samples, wf = WidthFactor6(s.tileMode);
  const ULONG ns = Thickness(s.tileMode) == 4 ? 4 : n;
  const ULONG perSplit = t.sampleSplit / (b * 8);
  // A micro tile of one sample that is larger than the sample split makes perSplit 0, and fewer
  // samples than fit in one split make the quotient 0; both count as one split.
  ULONG splits = perSplit ? n / perSplit : 1;
  if (!splits) splits = 1;
  // This is in bytes despite its name: 64 elements of b bits take b * 8 bytes.
  const ULONG splitBits = b * 8 * ns / splits;
  const ULONG across = t.pipes * wf * b * ns / splits;
  ULONG w = across ? t.rowBytes * t.pipes * t.banks / across : 0;
  const ULONG swapBytes = t.bankSwapBytes / 2 / b;
  const ULONG least = 8 * t.banks * (swapBytes > 1 ? swapBytes : 1);
  if (w >= least) {
    // With 2 pipes, 4 banks, 32 bits, one sample, 2048-byte rows and splits, 256-byte interleave
    // and bank swap, w starts at 256 and least is 128. Here v is 32, so w becomes 128, and a pitch
    // of 64 then halves it to 64.
    const ULONG v = t.interleave * t.banks * 8 / splitBits;
    w = v > least ? v : least;
  }
  while (w && w >= 2 * s.pitch) w /= 2;
  return w;
}

ULONGLONG Macro6(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample) {
  const TilingConfig& t = s.tiling;
  const ULONG mode = s.tileMode, b = s.bitsPerElement, n = s.samples;
  const ULONG P = t.pipes, B = t.banks, I = t.interleave, T = Thickness(mode);
  const ULONG wf = WidthFactor6(mode);
  const ULONG MW = 8 * B / wf, MH = 8 * P * wf;
  // A channel number is bank * pipes + pipe. Up to mode 11 the step per slice is a multiple of the
  // pipe count and moves only the bank; the later modes use a small step that also moves the pipe.
  const ULONG rot = mode <= 11 ? P * (B / 2 - 1) : (P > 3 ? P / 2 - 1 : 1);
  const ULONGLONG mb = ULONGLONG{T} * b * n * 64;
  const ULONG p = PixelIndex(x, y, slice, b, T, s.depth ? 1 : 0);
  // Offsets are in bits here. Depth keeps the samples of a pixel together, colour keeps each
  // sample's 64 elements together. For 32 bits, 4 samples, pixel 5 and sample 1, depth gives 32 +
  // 640 = 672 and colour gives 2048 + 160 = 2208.
  ULONGLONG e = s.depth ? ULONGLONG{sample} * b + ULONGLONG{p} * b * n : sample * (mb / n) + ULONGLONG{p} * b;
  ULONG sp = n, sc = 1, k = 0;
  // A tile larger than the sample split is cut into sc parts of sp samples, and k is the part
  // holding the element. With 32 bits, 8 samples and a 1024-byte split, the 2048-byte tile has two
  // parts of 4 samples; colour sample 5, pixel 0 starts at bit 10240, which is part 1, bit 2048.
  if (n > 1 && mb / 8 > t.sampleSplit) {
    const ULONGLONG perSample = mb / 8 / n;
    sp = static_cast<ULONG>(t.sampleSplit / perSample);
    sc = n / sp;
    const ULONGLONG splitBits = mb / sc;
    k = static_cast<ULONG>(e / splitBits);
    e %= splitBits;
  }
  e /= 8;
  const ULONG c0 = Bank6(t, x, y) * P + Pipe6(t, x, y);
  const ULONG sw = s.bankSwizzle * P + s.pipeSwizzle;
  const ULONG st = (T == 4 ? slice / 4 : slice) * rot + sw;
  // The factor P lets the part number change only the bank: with 2 pipes and 4 banks, part 1
  // contributes 6, which flips both bank bits and leaves the pipe alone.
  const ULONG ch = (((B / 2 + 1) * k * P) ^ st ^ c0) % (B * P);
  ULONG bank = ch / P;
  const ULONG pipe = ch % P;
  if (BankSwapped6(mode)) {
    static constexpr ULONG kSwap[8] = {0, 1, 3, 2, 6, 7, 5, 4};
    // The swap comes after the channel is separated, so the pipe is untouched. The first four
    // entries of kSwap are all below 4, which keeps the result in range with 4 banks as well. A
    // width of zero means no swap.
    if (const ULONG width = BankSwapWidth6(s)) bank ^= kSwap[((x / MW) * MW / width) & (B - 1)];
  }
  const ULONGLONG sliceBytes = (ULONGLONG{T} * b * s.pitch * s.height * sp + 7) / 8;
  // Each slice takes sc planes, one for each part of a split tile, so the parts of a tile lie
  // whole planes apart.
  const ULONGLONG sliceOffset = sliceBytes * ((ULONGLONG{slice} * sc + k) / T);
  const ULONGLONG macro = ULONGLONG{y / MH} * (s.pitch / MW) + x / MW;
  const ULONGLONG macroOffset = macro * ((ULONGLONG{T} * MW * MH * b * sp + 7) / 8);
  const ULONG lb = Log2(B), lp = Log2(P), li = Log2(I);
  // Every bank and pipe pair holds an equal share of the macro tiles and slices, so the shift
  // turns the surface offset into one within a channel. The offset inside the micro tile is not
  // shared out and is added afterwards.
  const ULONGLONG total = ((macroOffset + sliceOffset) >> (lb + lp)) + e;
  // The channel is inserted above the interleave bits. With 2 pipes, 4 banks and 256-byte
  // interleave, total 0x340 on bank 2, pipe 1 becomes 0x1800 + 0x400 + 0x100 + 0x40 = 0x1D40. The
  // mask is widened before it is inverted, which keeps the upper half of the offset.
  return (total & ~ULONGLONG{I - 1}) << (lb + lp) | ULONGLONG{bank} << (lp + li) | ULONGLONG{pipe} << li |
         (total & (I - 1));
}

bool Offset6(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample, ULONGLONG* offset,
             std::string* fault) {
  if (!Valid6(s, fault)) return false;
  const ULONG mode = s.tileMode;
  if (mode <= 1) return *offset = Linear(s, x, y, slice, sample), true;
  if (mode <= 3) return *offset = Micro6(s, x, y, slice), true;
  if (mode <= 15) {
    const ULONG wf = WidthFactor6(mode);
    const ULONG MW = 8 * s.tiling.banks / wf, MH = 8 * s.tiling.pipes * wf;
    // Macro6 counts macro tiles with whole divisions of the pitch, so a partial one would make
    // rows overlap.
    if (s.pitch % MW || s.height % MH) return Fail(fault, "a macro-tiled surface not in whole macro tiles");
    if (BankSwapped6(mode) && (!s.tiling.rowBytes || !s.tiling.bankSwapBytes))
      return Fail(fault, "bank-swapped tile mode " + std::to_string(mode) + " without the row and bank-swap sizes");
    return *offset = Macro6(s, x, y, slice, sample), true;
  }
  return Fail(fault, "tile mode " + std::to_string(mode) + " is not a family-6 layout");
}

// ---- family 8 ----

ULONG PipeRotation8(ULONG mode, ULONG pipes) {
  if (mode != 12 && mode != 13 && mode != 17) return 0;
  return pipes > 3 ? pipes / 2 - 1 : 1;
}

ULONG Pipe8(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice) {
  const TilingConfig& t = s.tiling;
  // Matters only with 8 pipes, where the equation depends on the number of engines and their tile
  // size.
  const ULONG engines = s.ignoreEngines ? 1 : t.shaderEngines;
  ULONG v = 0;
  const auto X = [x](int k) { return Bit(x, k); };
  const auto Y = [y](int k) { return Bit(y, k); };
  if (t.pipes == 2) {
    v = X(3) ^ Y(3);
  } else if (t.pipes == 4) {
    v = (X(4) ^ Y(3)) | (X(3) ^ Y(4)) << 1;
  } else if (t.pipes == 8 && engines == 1) {
    v = (X(4) ^ X(5) ^ Y(4)) | (X(3) ^ Y(5)) << 1 | (X(4) ^ Y(3) ^ Y(5)) << 2;
  } else if (t.pipes == 8 && engines == 2 && t.engineTile == 16) {
    v = (X(4) ^ X(5) ^ Y(3)) | (X(3) ^ Y(5)) << 1 | (X(4) ^ Y(4)) << 2;
  } else if (t.pipes == 8 && engines == 2 && t.engineTile == 32) {
    v = (X(4) ^ X(5) ^ Y(3)) | (X(3) ^ Y(4)) << 1 | (X(5) ^ Y(5)) << 2;
  }
  // Swizzle and slice rotation are added first, wrapped to the pipe count, and then flip the
  // equation's result. In mode 12 with 8 pipes, slice 2 rotates by 6; with swizzle 3 the sum 9
  // wraps to 1.
  const ULONG rotation = (slice / Thickness(s.tileMode)) * PipeRotation8(s.tileMode, t.pipes);
  return v ^ ((s.pipeSwizzle + rotation) & (t.pipes - 1));
}

ULONG Bank8(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG split) {
  const ULONG NB = s.tileBanks, mode = s.tileMode, P = s.tiling.pipes;
  // One bank covers bankWidth x bankHeight micro tiles on each pipe, so the equations work on
  // coordinates counted in those blocks.
  const ULONG X = x / (8 * P * s.bankWidth), Y = y / (8 * s.bankHeight);
  const auto x_ = [X](int k) { return Bit(X, k); };
  const auto y_ = [Y](int k) { return Bit(Y, k); };
  ULONG v = 0;
  if (NB == 2) v = x_(0) ^ y_(0);
  if (NB == 4) v = (x_(0) ^ y_(1)) | (x_(1) ^ y_(0)) << 1;
  if (NB == 8) v = (x_(0) ^ y_(2)) | (x_(1) ^ y_(1) ^ y_(2)) << 1 | (x_(2) ^ y_(0)) << 2;
  if (NB == 16)
    v = (x_(0) ^ y_(3)) | (x_(1) ^ y_(2) ^ y_(3)) << 1 | (x_(2) ^ y_(1)) << 2 | (x_(3) ^ y_(0)) << 3;
  const ULONG group = slice / Thickness(mode);
  ULONG rotation = 0;
  if (mode == 4 || mode == 7 || mode == 16) rotation = group * (NB / 2 - 1);
  // In the pipe-rotating modes the bank moves on only when the pipe rotation has gone all the way
  // round: with 8 pipes the step is 3, so slice group 3 gives 9 / 8 = 1.
  if (mode == 12 || mode == 13 || mode == 17) rotation = group * PipeRotation8(mode, P) / P;
  const ULONG splitTerm = mode == 4 || mode == 12 ? split * (NB / 2 + 1) : 0;
  return (splitTerm ^ (s.bankSwizzle + rotation) ^ v) & (NB - 1);
}

// Callers with fewer than four choices repeat the last one.
bool OneOf(ULONG v, ULONG a, ULONG b, ULONG c, ULONG d) { return v == a || v == b || v == c || v == d; }

bool Valid8(const SurfaceDesc& s, bool tiled, std::string* fault) {
  const TilingConfig& t = s.tiling;
  if (!OneOf(t.pipes, 1, 2, 4, 8)) return Fail(fault, std::to_string(t.pipes) + " pipes");
  if (t.interleave != 256 && t.interleave != 512) return Fail(fault, "pipe interleave " + std::to_string(t.interleave));
  if (!OneOf(t.bankInterleave, 1, 2, 4, 8)) return Fail(fault, "bank interleave " + std::to_string(t.bankInterleave));
  if (s.pipeSwizzle >= t.pipes) return Fail(fault, "pipe swizzle outside the pipes");
  // Bank and split settings are left unchecked for the other modes, whose formulas do not read
  // them.
  if (!tiled) return true;
  if (!OneOf(s.tileBanks, 2, 4, 8, 16) || !OneOf(s.bankWidth, 1, 2, 4, 8) || !OneOf(s.bankHeight, 1, 2, 4, 8) ||
      !OneOf(s.macroAspect, 1, 2, 4, 8) || s.macroAspect > s.tileBanks || !PowerOfTwo(s.tileSplit) ||
      s.tileSplit < 64 || s.tileSplit > 4096)
    return Fail(fault, "tile parameters with no layout (banks " + std::to_string(s.tileBanks) + ", split " +
                           std::to_string(s.tileSplit) + ")");
  if (s.bankSwizzle >= s.tileBanks) return Fail(fault, "bank swizzle outside the banks");
  return true;
}

ULONG ElementBits8(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample, ULONGLONG tileBits) {
  const ULONG b = s.bitsPerElement, n = s.samples;
  // This decides only the sample order; the order of pixels in the tile follows microTileType
  // alone.
  const bool depth = s.depth || s.microTileType == 2;
  const ULONG p = PixelIndex(x, y, slice, b, Thickness(s.tileMode), s.microTileType);
  return static_cast<ULONG>(depth ? ULONGLONG{sample} * b + ULONGLONG{p} * b * n
                                  : sample * (tileBits / n) + ULONGLONG{p} * b);
}

ULONGLONG Micro8(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample) {
  const ULONG b = s.bitsPerElement, n = s.samples, T = Thickness(s.tileMode);
  const ULONGLONG tileBytes = (ULONGLONG{T} * b * n * 64 + 7) / 8;
  const ULONGLONG tile = ULONGLONG{y / 8} * (s.pitch / 8) + x / 8;
  const ULONGLONG sliceBytes = (ULONGLONG{T} * b * s.pitch * s.height * n + 7) / 8;
  return tile * tileBytes + sliceBytes * (slice / T) + ElementBits8(s, x, y, slice, sample, tileBytes * 8) / 8;
}

ULONGLONG Macro8(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample) {
  const TilingConfig& t = s.tiling;
  const ULONG b = s.bitsPerElement, n = s.samples, T = Thickness(s.tileMode);
  const ULONG P = t.pipes, NB = s.tileBanks, I = t.interleave, BI = t.bankInterleave;
  const ULONGLONG mb = ULONGLONG{T} * b * n * 64;
  ULONGLONG o = ElementBits8(s, x, y, slice, sample, mb) / 8;
  ULONGLONG ts = s.tileSplit, sc = 1, k = 0;
  // Only one-slice tiles are split. With 32 bits, 8 samples and a 1024-byte split there are two
  // parts, and byte 1280 becomes byte 256 of part 1. Otherwise ts becomes the whole tile, so the
  // sizes below hold in both cases.
  if (ts < mb / 8 && T == 1) {
    sc = mb / 8 / ts;
    k = o / ts;
    o %= ts;
  } else {
    ts = mb / 8;
  }
  // The aspect trades height for width. With 8 pipes, 8 banks, bank width and height 1 and aspect
  // 2, a macro tile is 128 x 32 elements: 64 micro tiles, one for each pipe and bank.
  const ULONG MW = s.macroAspect * s.bankWidth * P * 8, MH = NB * s.bankHeight * 8 / s.macroAspect;
  const ULONGLONG macroBytes = ULONGLONG{MW / 8} * (MH / 8) * ts;
  const ULONGLONG across = s.pitch / MW, down = s.height / MH;
  const ULONGLONG macro = (k + sc * (slice / T)) * across * down + ULONGLONG{y / MH} * across + x / MW;
  const ULONGLONG channelOffset = macro * (macroBytes / (P * NB));
  const ULONG pipe = Pipe8(s, x, y, slice), bank = Bank8(s, x, y, slice, static_cast<ULONG>(k));
  // Picks the micro tile within the bank's own block; x is divided by the pipe count first because
  // neighbouring tiles go to different pipes.
  const ULONG bx = (x / 8 / P) % s.bankWidth, by = (y / 8) % s.bankHeight;
  const ULONGLONG q = channelOffset + ts * (bx + s.bankWidth * by) + o;
  const ULONG lp = Log2(P), li = Log2(I), lbi = Log2(BI), lnb = Log2(NB);
  // From the lowest bit up, the address holds the interleave offset, the pipe, the bank-interleave
  // bits, the bank and the rest of q. With 8 pipes, 4 banks, 256-byte interleave and bank
  // interleave 2, these start at bits 0, 8, 11, 12 and 14.
  return ULONGLONG{bank} << (lp + lbi + li) | ULONGLONG{pipe} << li | ((q >> li) & (BI - 1)) << (li + lp) |
         (q >> (li + lbi)) << (lp + lbi + li + lnb) | (q & (I - 1));
}

// Mode 18: blocks of 64 bytes spread over the pipes, banks and rows of the board.
bool Interleaved8(const SurfaceDesc& s, ULONG x, ULONG y, ULONGLONG* offset, std::string* fault) {
  const TilingConfig& t = s.tiling;
  const ULONG b = s.bitsPerElement, P = t.pipes, B = t.banks, R = t.rowBytes, I = t.interleave, D = t.lowerPipes;
  if (b > 64) return Fail(fault, "mode 18 with " + std::to_string(b) + " bits per element");
  if (s.samples > 1 || s.slices > 1) return Fail(fault, "mode 18 with more than one sample or slice");
  if (!OneOf(B, 4, 8, 16, 16) || !OneOf(R, 1024, 2048, 4096, 4096) || !OneOf(D, 1, 2, 2, 2) || P < D)
    return Fail(fault, "mode 18 on a board it has no layout for");
  // The shape of a 64-byte block: 8 x 8 elements at 8 bits, 8 x 4 at 16, 8 x 2 at 32 and 4 x 2 at
  // 64.
  const ULONG h = b <= 32 ? 64 / b : 2, l = b <= 32 ? 8 : 4;
  const ULONGLONG block = (ULONGLONG{y / h} * (s.pitch / l) + x / l) * 64;
  const auto X = [x](int k) { return Bit(x, k); };
  const auto Y = [y](int k) { return Bit(y, k); };
  ULONG o = 0;
  if (b == 8) o = X(0) | X(1) << 1 | X(2) << 2 | Y(1) << 3 | Y(0) << 4 | Y(2) << 5;
  if (b == 16) o = X(0) | X(1) << 1 | X(2) << 2 | Y(0) << 3 | Y(1) << 4;
  if (b == 32) o = X(0) | X(1) << 1 | Y(0) << 2 | X(2) << 3;
  if (b == 64) o = X(0) | Y(0) << 1 | X(1) << 2;
  // Successive interleave units go over the lower pipes, then along the row, then to the next
  // bank, the next group of pipes and at last the next row. With 256-byte interleave, 4 pipes, 2
  // of them lower, 4 banks and 1024-byte rows, block offset 2304 gives g = 1, v = 0, bank 1 and f
  // = 0, so the block lands at (4 + 0 + 1) * 256 = 1280.
  const ULONGLONG r = block / I, within = block % I;
  const ULONGLONG v = (block / (ULONGLONG{D} * I)) % (R / I);
  const ULONGLONG bank = (block / (ULONGLONG{D} * R)) % B;
  const ULONGLONG channel = (v * B + bank) * P;
  const ULONGLONG f = ((block / (ULONGLONG{D} * R * B)) % (P / D)) * D;
  const ULONGLONG g = r % D;
  *offset = ULONGLONG{b} * o / 8 + (channel + f + g) * I + (block / (ULONGLONG{P} * B * R)) * R * P * B + within;
  return true;
}

bool Offset8(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample, ULONGLONG* offset,
             std::string* fault) {
  const ULONG mode = s.tileMode;
  const bool macro = mode == 4 || mode == 7 || mode == 12 || mode == 13 || mode == 16 || mode == 17;
  if (!Valid8(s, macro, fault)) return false;
  if (mode <= 1) return *offset = Linear(s, x, y, slice, sample), true;
  if (mode <= 3) return *offset = Micro8(s, x, y, slice, sample), true;
  if (mode == 18) return Interleaved8(s, x, y, offset, fault);
  if (macro) {
    if (Thickness(mode) == 8 && s.bitsPerElement > 64)
      return Fail(fault, "extra-thick tile mode with " + std::to_string(s.bitsPerElement) + " bits");
    const ULONG MW = s.macroAspect * s.bankWidth * s.tiling.pipes * 8;
    const ULONG MH = s.tileBanks * s.bankHeight * 8 / s.macroAspect;
    if (!MH || s.pitch % MW || s.height % MH) return Fail(fault, "a macro-tiled surface not in whole macro tiles");
    return *offset = Macro8(s, x, y, slice, sample), true;
  }
  return Fail(fault, "tile mode " + std::to_string(mode) + " is not a family-8 layout the model knows");
}

}  // namespace

// Gives the rows and slices that one tile covers, 1 and 1 where rows are not tiled. It does not
// validate the description, hence the test for a zero aspect before the division.
void TileExtent(const SurfaceDesc& s, ULONG* rows, ULONG* slices) {
  const ULONG mode = s.tileMode;
  *rows = 1, *slices = 1;
  if (mode <= 1 || (s.family == 8 && mode == 18)) return;
  *slices = Thickness(mode);
  *rows = 8;
  if (s.family == 6 && mode >= 4 && mode <= 15) *rows = 8 * s.tiling.pipes * WidthFactor6(mode);
  const bool macro8 = mode == 4 || mode == 7 || mode == 12 || mode == 13 || mode == 16 || mode == 17;
  if (s.family == 8 && macro8 && s.macroAspect) *rows = std::max<ULONG>(8, s.tileBanks * s.bankHeight * 8 / s.macroAspect);
}

ULONGLONG SurfaceBytes(const SurfaceDesc& s) {
  // A sample count of zero counts as one here, although ElementOffset refuses it.
  return ULONGLONG{s.pitch} * s.height * s.slices * (s.samples ? s.samples : 1) * s.bitsPerElement / 8;
}

ULONGLONG SplitSwizzledBase(ULONG baseWord, SurfaceDesc* s) {
  const TilingConfig& t = s->tiling;
  const bool family6 = s->family == 6;
  const ULONG span = family6 ? t.pipes * t.banks : t.pipes * t.bankInterleave * s->tileBanks;
  // The base word counts 256-byte units, so a 512-byte interleave leaves one extra low bit below
  // the swizzle.
  const ULONG unit = t.interleave >> 8 ? t.interleave >> 8 : 1;
  const ULONG mask = span * unit - 1;
  // For family 6 with 2 pipes, 4 banks and 256-byte interleave the mask is 7: word 0x1235 gives v
  // = 5, pipe swizzle 1, bank swizzle 2 and base 0x123000. For family 8 tileBanks must be set
  // beforehand, since it sizes the mask.
  const ULONG v = (baseWord & mask) / unit;
  s->pipeSwizzle = v & (t.pipes - 1);
  s->bankSwizzle = family6 ? (v / t.pipes) & (t.banks - 1) : (v / t.pipes / t.bankInterleave) & (s->tileBanks - 1);
  return ULONGLONG{baseWord & ~mask} << 8;
}

// The offset counts only when the result is true: the last check can fail after a value has been
// stored.
bool ElementOffset(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample, ULONGLONG* offset,
                   std::string* fault) {
  const ULONG b = s.bitsPerElement;
  if (b != 8 && b != 16 && b != 32 && b != 64 && b != 128)
    return Fail(fault, std::to_string(b) + " bits per element");
  if (!s.samples || s.samples > 8 || !PowerOfTwo(s.samples))
    return Fail(fault, std::to_string(s.samples) + " samples");
  if (!s.pitch || !s.height || !s.slices) return Fail(fault, "an empty surface");
  if (s.tileMode >= 2 && (s.pitch % 8 || s.height % 8)) return Fail(fault, "a tiled surface not in whole micro tiles");
  if (x >= s.pitch || y >= s.height || slice >= s.slices || sample >= s.samples)
    return Fail(fault, "element (" + std::to_string(x) + ", " + std::to_string(y) + ", slice " + std::to_string(slice) +
                           ", sample " + std::to_string(sample) + ") outside the surface");
  bool placed = false;
  if (s.family == 6) placed = Offset6(s, x, y, slice, sample, offset, fault);
  else if (s.family == 8) placed = Offset8(s, x, y, slice, sample, offset, fault);
  else return Fail(fault, "family " + std::to_string(s.family));
  // A thick mode whose slices do not fill its last tile reaches past the surface's bytes.
  if (placed && *offset + b / 8 > SurfaceBytes(s)) return Fail(fault, "element address past the surface's end");
  return placed;
}

bool ColourMetaOffset(const SurfaceDesc& s, ULONG x, ULONG y, ULONGLONG* offset, ULONG* bit, std::string* fault) {
  const TilingConfig& t = s.tiling;
  if (!OneOf(t.pipes, 1, 2, 4, 8)) return Fail(fault, std::to_string(t.pipes) + " pipes");
  if (t.interleave != 256 && t.interleave != 512) return Fail(fault, "pipe interleave " + std::to_string(t.interleave));
  if (s.family != 6 && s.family != 8) return Fail(fault, "family " + std::to_string(s.family));
  if (!s.pitch || !s.height) return Fail(fault, "an empty surface");
  const ULONG P = t.pipes, I = t.interleave;
  // A macro tile holds 1024 bits of codes, about as wide as it is high across the pipes.
  ULONG w = 1024 / 4, f = 1;
  while (w > 2 * P * f && w % 2 == 0) f *= 2, w /= 2;
  // With 2 pipes the loop stops at w = 32, f = 8, so a macro tile covers 256 x 128 pixels.
  const ULONG mw = 8 * w, mh = 8 * P * f;
  const ULONGLONG pitch = (ULONGLONG{s.pitch} + mw - 1) / mw * mw;
  ULONGLONG height = (ULONGLONG{s.height} + mh - 1) / mh * mh;
  // The slice is padded by whole macro rows to the base alignment, pipes x interleave bytes.
  while ((pitch * height * 4 + 7) / 512 % (ULONGLONG{P} * I)) height += mh;
  SurfaceDesc tile = s;
  // Mode 4 has no pipe rotation, and with the swizzle cleared too, Pipe8 returns the bare
  // equation.
  tile.tileMode = 4, tile.pipeSwizzle = 0, tile.ignoreEngines = false;
  const ULONG pipe = s.family == 6 ? Pipe6(t, x, y) : Pipe8(tile, x, y, 0);
  const ULONGLONG macro = pitch / mw * (y / mh) + x / mw;
  const ULONGLONG macroBytes = (ULONGLONG{mw} * mh * 4 / 64 + 7) / 8;
  const ULONGLONG rowBytes = (ULONGLONG{mw} * 4 + 7) / 64;
  // A row of codes holds the macro tile's left half in its low nibbles and its right half in its high ones.
  const ULONGLONG inRow = (x % (mw / 2)) / 8;
  // Rows and macro tiles are shared among the pipes, so both are divided by their number. In
  // family 6 with 2 pipes and 256-byte interleave, pixel (136, 16) gives 16 + 1 = 17 on pipe 1, so
  // its code is at byte 256 + 17 = 273, in the high nibble because 136 is in the right half.
  const ULONGLONG total = (y % mh) / 8 / P * rowBytes + inRow + ((macro * macroBytes) >> Log2(P));
  *offset = (total & ~ULONGLONG{I - 1}) << Log2(P) | ULONGLONG{pipe} << Log2(I) | (total & (I - 1));
  *bit = x % mw < mw / 2 ? 0 : 4;
  return true;
}

}  // namespace sim::gpu
