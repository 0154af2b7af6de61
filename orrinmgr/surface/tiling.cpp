// The built-in tiling engine of families 6 and 7: layouts, element addresses, element moves and copies.
// Arithmetic is on 32-bit signed values unless a size or address needs 64 bits.
#include <algorithm>
#include <cstring>

#include "orrin/surface.h"

namespace {

// Each row is the column number XORed with the row's first entry, so a value appears once in every
// row and column. An aligned run of four tiles along either axis therefore meets four different
// pipes or banks; the eight-way table has the same property for runs of eight.
constexpr int kFourWay[4][4] = {{0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}, {3, 2, 1, 0}};
constexpr int kEightWay[8][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {4, 5, 6, 7, 0, 1, 2, 3}, {2, 3, 0, 1, 6, 7, 4, 5},
                                 {6, 7, 4, 5, 2, 3, 0, 1}, {3, 2, 1, 0, 7, 6, 5, 4}, {7, 6, 5, 4, 3, 2, 1, 0},
                                 {1, 0, 3, 2, 5, 4, 7, 6}, {5, 4, 7, 6, 1, 0, 3, 2}};
// Neighbouring entries differ in exactly one bit, also from the last back to the first. With four
// banks only the first four entries are reached, and they keep that property among themselves.
constexpr int kBankSwapOrder[8] = {0, 1, 3, 2, 6, 7, 5, 4};

// Layout bits, depth bits and stencil bits of the depth format codes 0..7.
constexpr LONG kDepthFormats[8][3] = {{0, 0, 0},   {16, 16, 0}, {32, 24, 0}, {32, 24, 8},
                                      {32, 24, 0}, {32, 24, 8}, {32, 32, 0}, {64, 32, 8}};

// v & (v - 1) clears the lowest set bit, so nothing remains when it was the only one. Zero and
// negative values give false.
bool PowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }
// Values of 1 or less give 1, a power of two stays as it is, and 3 gives 4.
LONG RoundUpPow2(LONG v) {
  LONG r = 1;
  while (r < v) r <<= 1;
  return r;
}
// Divides instead of masking, so the alignment need not be a power of two: 100 at alignment 64
// gives 128. Alignments of 0 and 1 return v unchanged, which keeps zero out of the division.
LONG RoundUp(LONG v, LONG alignment) { return alignment > 1 ? (v + alignment - 1) / alignment * alignment : v; }
// Takes a requested tile mode (0 to 15), while the three tests below take a layout mode as
// returned by ulOrrinLayoutModeOf. The two numberings must not be mixed: tile mode 3 is absent
// here although its colour layout, 19, counts as thick in ThickLayout.
bool Thick(LONG tileMode) { return tileMode == 7 || tileMode == 11 || tileMode == 13 || tileMode == 15; }
bool ThickLayout(LONG mode) { return mode == 19 || mode == 23 || mode == 31; }
bool DepthLayout(LONG mode) { return mode >= 26 && mode <= 31; }
bool TwoDLayout(LONG mode) { return (mode >= 20 && mode <= 23) || (mode >= 28 && mode <= 31); }

// The step by which the channel number moves from slice to slice; ullOrrinAddress2D multiplies it
// by z. With 8 pipes and 8 banks, tile modes 4 to 11 give 8 * (4 - 1) = 24 and modes 12 to 15 give
// 3.
LONG Rotation(LONG tileMode, const OrrinTilingConfig* c) {
  if (tileMode >= 4 && tileMode <= 11) return c->pipes * (c->banks / 2 - 1);
  if (tileMode >= 12 && tileMode <= 15) return c->pipes > 3 ? c->pipes / 2 - 1 : 1;
  return 0;
}

// Sizes, alignments and split counts start at 1 because later steps divide or multiply by them.
// Everything else becomes zero, including the data pointer, the base offset and the margins, so
// those must be set after a layout is computed.
void InitLayout(OrrinTileLayout* l) {
  std::memset(l, 0, sizeof *l);
  for (LONG& d : l->dims) d = 1;
  l->pitchAlignment = l->heightAlignment = l->depthAlignment = l->samplesPerSplit = 1;
  l->baseAlignment = 1;
  l->tileSplits = 1;
}

// Keeps the rule dims = lead + extent + trail on each axis. A width of 100 padded to 128 has a
// trail of 28, and its extent is still the requested 100.
void ComputeExtents(OrrinTileLayout* l) {
  for (int i = 0; i < 4; ++i) l->extent[i] = l->dims[i] - l->lead[i] - l->trail[i];
}

// Finds into how many pieces a tile is cut so that none exceeds sampleSplit, and on request the
// width of a bank swap strip. The width in dims must still be the requested one, since padding
// comes later.
void SplitComputation(LONG samples, LONG groups, bool swap, const OrrinTilingConfig* c, OrrinTileLayout* l) {
  l->flags |= 0x1 | kTileBankSwap;
  // Despite its name this is a byte count: an 8 x 8 tile of one sample takes 64 * bits / 8 bytes.
  const LONG rowBits = 8 * l->bits;
  if (rowBits == 0) return;
  // With sampleSplit 1024 and 64-bit elements a sample takes 512 bytes, so two fit in a piece and
  // 8 samples need 4 splits. A sample larger than sampleSplit makes the inner quotient 0, and the
  // single split from InitLayout stays.
  if (c->sampleSplit / rowBits > 0) l->tileSplits = std::max<LONG>(1, samples / (c->sampleSplit / rowBits));
  if (!swap) return;
  const LONG limit = std::max<LONG>(1, c->bankSwapSize / 2 / l->bits) * l->banks * 8;
  const LONG f = l->pipes * l->bits * samples * groups / l->tileSplits;
  const LONG m = f ? c->rowSize * l->banks * l->pipes / f : 0;
  const LONG rowPerSplit = rowBits * samples / l->tileSplits;
  const LONG n = rowPerSplit ? l->groupSize * l->banks * 8 / rowPerSplit : 0;
  // For 8 pipes, 8 banks, 32 bits, one sample, groupSize 256, rowSize 8192 and bankSwapSize 256, m
  // is 2048, n is 64 and limit is 256, so the width is 256. A surface 100 elements wide halves it
  // once, to 128, which is below twice its width.
  LONG width = m < limit ? m : std::max(n, limit);
  while (width > 0 && width >= 2 * l->dims[kAxisX]) width /= 2;
  l->bankSwapWidth = width;
}

// Sets the alignments of a macro-tiled layout. Here e is a power of two in bits and d is the
// number of tiles needed to fill one group: 8-bit elements with a 256-byte group give d = 4, so
// the pitch aligns to four macro tiles.
void MacroTileStep(LONG thickness, LONG e, OrrinTileLayout* l) {
  const LONG samples = l->dims[kAxisS];
  const LONG d = std::max<LONG>(1, l->groupSize / (8 * e) / samples / thickness);
  const LONG mw = l->macroWidth, mh = l->macroHeight;
  LONG& width = l->dims[kAxisX];
  const LONG height = l->dims[kAxisY];
  if (l->flags & kTileBankSwap) {
    // Bank swapping is dropped when several tiles share a group, when there are several samples,
    // or when one macro tile covers the width and the height takes one macro tile or an even
    // number of them.
    if (d > 1 || samples > 1 || (mw >= width && (((height - 1) / mh) % 2 == 1 || mh >= height))) {
      l->flags &= ~kTileBankSwap;
    } else if (((width - 1) / mw) % 2 == 0) {
      // An odd count of macro tiles across would leave bank swapping without its partner tile.
      width += mw;
      // The added macro tile is booked as trailing padding, so the extent still comes out as the
      // requested width.
      l->trail[kAxisX] += mw;
    }
  }
  l->depthAlignment = thickness;
  l->pitchAlignment = d * mw;
  l->heightAlignment = mh;
  l->samplesPerSplit = samples / l->tileSplits;
  const LONG macroBytes = mw * mh * e / 8;
  l->baseAlignment = l->samplesPerSplit * d * mw * mh * thickness * e / 8;
  // Makes the base alignment an even number of macro tiles. A 64 x 64 macro tile of 32-bit
  // elements has 16384 bytes; with d = 1 and one sample the quotient is 1, so the alignment grows
  // to 32768.
  if ((l->flags & 0x1) && macroBytes && (l->baseAlignment / macroBytes) % 2 == 1) l->baseAlignment += macroBytes;
}

// Chooses the alignments for the layout mode, then pads each axis and books the growth in trail.
// Channels must be set beforehand, because the linear and micro-tiled modes clear them here.
void vOrrinTilePadding(OrrinTileLayout* l) {
  // An element size that is no power of two is aligned by its lowest set bit: 96 bits count as 32,
  // and 24 as 8.
  const LONG e = PowerOfTwo(l->bits) ? l->bits : (l->bits & -l->bits);
  const LONG g = std::max<LONG>(1, l->groupSize / (8 * e) / l->dims[kAxisS]);
  // Samples are rounded before the switch because MacroTileStep divides by them: 3 samples become
  // 4, with a trail of 1.
  const LONG rounded = RoundUpPow2(l->dims[kAxisS]);
  l->trail[kAxisS] += rounded - l->dims[kAxisS];
  l->dims[kAxisS] = rounded;
  auto noChannels = [l] {
    l->pipes = 0;
    l->banks = 0;
    l->channels = 0;
  };
  auto macro = [l](LONG w, LONG h) {
    l->macroWidth = w;
    l->macroHeight = h;
  };
  switch (l->mode) {
    case 16:
      l->baseAlignment = 1;
      noChannels();
      l->groupSize = 0;
      break;
    case 17:
      // A row fills at least one group: 8-bit elements with a 256-byte group align to 256
      // elements, 32-bit ones to the minimum of 64.
      l->pitchAlignment = std::max<LONG>(64, 8 * l->groupSize / l->bits);
      l->baseAlignment = l->groupSize;
      noChannels();
      break;
    case 18:
    case 26:
      l->pitchAlignment = 8 * g;
      l->heightAlignment = 8;
      l->depthAlignment = 1;
      l->baseAlignment = l->groupSize;
      noChannels();
      break;
    case 19:
      // A thick tile holds four slices, so a quarter as many tiles fill a group. At 8 bits and 256
      // bytes, g is 4 and a single tile of 8 * 8 * 4 bytes is enough.
      l->pitchAlignment = 8 * (g < 4 ? 1 : g / 4);
      l->heightAlignment = 8;
      l->depthAlignment = 4;
      l->baseAlignment = l->groupSize;
      noChannels();
      break;
    case 20:
    case 28:
      // The three macro tile shapes hold banks * pipes micro tiles each, one per channel. With 8
      // of both they measure 64 x 64, 32 x 128 and 16 x 256 elements.
      macro(8 * l->banks, 8 * l->pipes);
      MacroTileStep(1, e, l);
      break;
    case 21:
    case 29:
      macro(4 * l->banks, 16 * l->pipes);
      MacroTileStep(1, e, l);
      break;
    case 22:
    case 30:
      macro(2 * l->banks, 32 * l->pipes);
      MacroTileStep(1, e, l);
      break;
    case 23:
    case 31:
      macro(8 * l->banks, 8 * l->pipes);
      MacroTileStep(4, e, l);
      break;
    default:
      break;
  }
  // Has to follow the switch, which overwrites the pitch alignment; a row then always spans whole
  // bank swap strips when the strip is the larger of the two.
  l->pitchAlignment = std::max(l->pitchAlignment, l->bankSwapWidth);
  const LONG aligns[3] = {l->pitchAlignment, l->heightAlignment, l->depthAlignment};
  // Covers X, Y and Z only, as samples are already rounded. The difference is added to trail, not
  // assigned, because MacroTileStep may have put a macro tile there.
  for (int i = 0; i < 3; ++i) {
    const LONG padded = RoundUp(l->dims[i], aligns[i]);
    l->trail[i] += padded - l->dims[i];
    l->dims[i] = padded;
  }
  ComputeExtents(l);
}

// Derives the sizes and counts that the address functions use. An element size of zero turns into
// mode 0, which ullOrrinTileElementAddress refuses, so an unknown format needs no separate error
// path.
void vOrrinTileLayoutFinish(OrrinTileLayout* l) {
  if (l->bits <= 0) {
    l->mode = 0;
    return;
  }
  l->channels = l->pipes * l->banks;
  vOrrinTilePadding(l);
  const LONG samples = l->dims[kAxisS];
  // Counts layers, not slices: each split of a slice is stored as a layer of its own, while a
  // thick layout packs four slices into one.
  l->sliceCount = (samples / l->samplesPerSplit) * l->dims[kAxisZ] / l->depthAlignment;
  l->tileSplits = samples / l->samplesPerSplit;
  l->elementsPerSlice = l->dims[kAxisX] * l->dims[kAxisY];
  // The product is formed in 64 bits because the bit count can pass 32 bits before the division:
  // 16384 x 16384 elements of 32 bits make 2^33 bits.
  l->bytesPerSlice = static_cast<LONG>(static_cast<LONGLONG>(l->elementsPerSlice) * l->bits / 8);
  if (l->macroWidth && l->macroHeight) {
    l->macroPerRow = l->dims[kAxisX] / l->macroWidth;
    l->macroPerSlice = l->macroPerRow * l->dims[kAxisY] / l->macroHeight;
    l->microPerMacro = l->macroWidth * l->macroHeight / 64;
  }
  // Bits of one 8 x 8 tile with all its samples and, when thick, its four slices. The two depth
  // fields are still zero when this runs from ulOrrinTileLayoutCompute, so the element size alone
  // decides.
  l->bitsPerMicro = 64 * l->bits * samples * l->depthAlignment + 8 * (l->depthExtra + l->depthPadding);
  l->bitsPerMicroSplit = l->bitsPerMicro / l->tileSplits;
  // Elements over 64 gives tiles per layer. A thin 256 x 256 surface of 32-bit elements with one
  // sample has 65536 * 2048 / 8 / 64 = 262144 bytes.
  l->totalSize = static_cast<ULONGLONG>(l->sliceCount) * static_cast<ULONGLONG>(l->elementsPerSlice) *
                 static_cast<ULONGLONG>(l->bitsPerMicroSplit) / 8 / 64;
  l->flags &= 0x00FFFFFF;
}

}  // namespace

// ---- configuration ----

void vOrrinTilingDefaults(ULONG chipClass, OrrinTilingConfig* c) {
  *c = OrrinTilingConfig{8, 8, 256, 0x1000003, {1, 1, 1, 1}, 8192, 256, 8192, {0, 0, 0, 0}, {0, 0, 1, 1, 2, 2, 3, 3}};
  // Classes 2 and 3 lower the pipe count and mark the matching backends as disabled; classes 0 and
  // 5 replace the whole flag word. Other classes keep the values above.
  switch (chipClass) {
    case 0:
      c->flags = 0x3000003;
      break;
    case 2:
      c->pipes = 4;
      c->backendDisabled[2] = c->backendDisabled[3] = 1;
      break;
    case 3:
      c->pipes = 2;
      c->backendDisabled[1] = c->backendDisabled[2] = c->backendDisabled[3] = 1;
      break;
    case 5:
      c->flags = 0x3B;
      break;
    default:
      break;
  }
}

// Field codes outside the known range leave the old value alone, so the configuration must hold
// defaults first. The value 0xCB16 gives 8 pipes, 8 banks, groupSize 256, rowSize 8192,
// bankSwapSize 256 and sampleSplit 8192.
void vOrrinTilingFromRegister(ULONG a, OrrinTilingConfig* c) {
  static constexpr LONG kSizes[4] = {1024, 2048, 4096, 8192};
  const ULONG pipes = (a >> 1) & 7;
  if (pipes < 4) c->pipes = 1 << pipes;
  const ULONG banks = (a >> 4) & 3;
  if (banks < 2) c->banks = banks ? 8 : 4;
  const ULONG group = (a >> 6) & 3;
  if (group < 2) c->groupSize = group ? 512 : 256;
  const ULONG row = (a >> 8) & 7;
  c->rowSize = kSizes[row & 3];
  // Row codes 4 to 7 repeat the sizes of 0 to 3 and also ask for the bank XOR, which is taken up
  // only with 8 pipes. The pipe field must therefore be decoded before this.
  if (row >= 4 && c->pipes == 8) c->flags |= kTileBankXor;
  const ULONG swap = (a >> 11) & 7;
  if (swap < 4) c->bankSwapSize = 128 << swap;
  c->sampleSplit = kSizes[(a >> 14) & 3];
}

// Several tile modes share a layout mode; they differ in rotation and bank swapping, which are
// worked out from the tile mode. Zero means there is no such layout.
LONG ulOrrinLayoutModeOf(LONG tileMode, bool depth) {
  static constexpr LONG kColour[16] = {16, 17, 18, 19, 20, 21, 22, 23, 20, 21, 22, 23, 20, 23, 20, 23};
  static constexpr LONG kDepth[16] = {0, 0, 26, 0, 28, 29, 30, 0, 28, 29, 30, 0, 28, 31, 28, 31};
  if (tileMode < 0 || tileMode > 15) return 0;
  return depth ? kDepth[tileMode] : kColour[tileMode];
}

ULONG ulOrrinWideFormatBits(ULONG f) {
  if ((f >= 1 && f <= 3) || f == 37 || f == 38) return 8;
  if ((f >= 5 && f <= 12) || f == 39 || f == 40) return 16;
  if ((f >= 13 && f <= 27) || (f >= 41 && f <= 43)) return 32;
  if ((f >= 28 && f <= 32) || f == 49 || f == 52 || f == 62) return 64;
  if (f == 34 || f == 35 || f == 50 || f == 51 || f == 53) return 128;
  if (f == 44) return 24;
  if (f == 45 || f == 46) return 48;
  if (f == 47 || f == 48) return 96;
  return 0;
}

// Agrees with ulOrrinWideFormatBits on codes up to 35; the codes from 37 on that the wide table
// knows give 0 here.
ULONG ulOrrinColourFormatBits(ULONG f) {
  if (f >= 1 && f <= 3) return 8;
  if (f >= 5 && f <= 12) return 16;
  if (f >= 13 && f <= 27) return 32;
  if (f >= 28 && f <= 32) return 64;
  if (f == 34 || f == 35) return 128;
  return 0;
}

// ---- layouts ----

ULONG ulOrrinTileLayoutCompute(LONG bits, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode, bool depth,
                               const OrrinTilingConfig* c, OrrinTileLayout* l) {
  // Each pass tries one tile mode; a mode that cannot be used starts again with a simpler one, and
  // InitLayout wipes what the abandoned attempt left. With sampleSplit 1024 and groupSize 512,
  // mode 10 needs 2048 and falls to 9, which needs 1024 and is kept.
  for (;;) {
    InitLayout(l);
    l->rotation = Rotation(tileMode, c);
    l->pipes = c->pipes;
    l->banks = c->banks;
    l->groupSize = c->groupSize;
    l->dims[kAxisX] = width;
    l->dims[kAxisY] = height;
    l->dims[kAxisZ] = slices;
    l->dims[kAxisS] = samples;
    l->bits = bits;
    l->flags = c->flags & ~0x2u;
    l->mode = ulOrrinLayoutModeOf(tileMode, depth);
    if (tileMode <= 1 || tileMode > 15) {
      l->flags &= ~kTileTiledAllowed;
      break;
    }
    LONG degrade = -1;
    bool split = false;
    switch (tileMode) {
      case 2:
        if (samples > 1 && (c->flags & kTilePromoteMultisample)) {
          degrade = 4;
        } else {
          l->flags &= ~kTileTiledAllowed;
        }
        break;
      case 3:
        if (samples > 1 || depth) {
          degrade = 2;
        } else {
          l->flags &= ~kTileTiledAllowed;
        }
        break;
      case 4:
      case 12:
        SplitComputation(samples, 1, false, c, l);
        split = true;
        break;
      case 5:
      case 9:
        if (c->sampleSplit >= 2 * c->groupSize) {
          SplitComputation(samples, 2, tileMode == 9, c, l);
          split = true;
        } else {
          degrade = tileMode - 1;
        }
        break;
      case 6:
      case 10:
        if (c->sampleSplit >= 4 * c->groupSize) {
          SplitComputation(samples, 4, tileMode == 10, c, l);
          split = true;
        } else {
          degrade = tileMode - 1;
        }
        break;
      case 7:
      case 11:
      case 13:
      case 15:
        // The 4 stands in for the sample count, since a thick tile stores four slices together. If
        // those do not fit in one split, or there are samples or depth, the thin counterpart is
        // used: 7 becomes 4, 11 becomes 8, 13 becomes 12 and 15 becomes 14.
        SplitComputation(4, 1, tileMode == 11 || tileMode == 15, c, l);
        if (samples > 1 || l->tileSplits > 1 || depth) {
          degrade = tileMode == 7 ? 4 : tileMode == 13 ? 12 : tileMode == 11 ? 8 : 14;
        }
        break;
      case 8:
      case 14:
        SplitComputation(samples, 1, true, c, l);
        split = true;
        break;
      default:
        break;
    }
    if (degrade >= 0) {
      tileMode = degrade;
      continue;
    }
    if (split && depth) l->flags &= ~kTileBankSwap;
    break;
  }
  // Must come before the finish step, where MacroTileStep reads the flag and may widen the surface
  // for it.
  if (Thick(tileMode) || depth) l->flags &= ~kTileBankSwap;
  vOrrinTileLayoutFinish(l);
  // Returns the tile mode finally used, which can differ from the one asked for. Zero is a valid
  // mode, so callers have to detect an unknown format by l->bits.
  return static_cast<ULONG>(tileMode);
}

ULONG ulOrrinTileLayoutByFormat(ULONG format, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode,
                                bool depth, const OrrinTilingConfig* c, OrrinTileLayout* l) {
  return ulOrrinTileLayoutCompute(static_cast<LONG>(ulOrrinWideFormatBits(format)), width, height, slices, samples,
                                  tileMode, depth, c, l);
}

ULONG ulOrrinTileLayoutByColour(ULONG format, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode,
                                const OrrinTilingConfig* c, OrrinTileLayout* l) {
  return ulOrrinTileLayoutCompute(static_cast<LONG>(ulOrrinColourFormatBits(format)), width, height, slices, samples,
                                  tileMode, false, c, l);
}

// Lays the surface out with the full storage size, then narrows bits to the depth part. In format
// 3 a one-sample tile has 256 bytes: 64 extra and 192 of 24-bit depth, no padding. Format 7 has
// 512 bytes: 64 extra, 256 of depth and 192 of padding.
ULONG ulOrrinTileLayoutByDepth(ULONG depthFormat, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode,
                               const OrrinTilingConfig* c, OrrinTileLayout* l) {
  const LONG* d = depthFormat < 8 ? kDepthFormats[depthFormat] : kDepthFormats[0];
  const ULONG used = ulOrrinTileLayoutCompute(d[0], width, height, slices, samples, tileMode, true, c, l);
  l->bits = d[1];
  const LONG s = l->dims[kAxisS];
  l->depthExtra = s * (d[1] == 24 ? 8 : d[2]) * 8;
  l->depthPadding = l->bitsPerMicro / 8 - l->depthAlignment * s * d[1] * 64 / 8 - l->depthExtra;
  return used;
}

// Returns 1 when a layout was made, 0 for null arguments, no recognised format flag or an unknown
// format. Flags are tested in the order wide, colour, depth, bits, and the first match wins; with
// the last one the format word is itself the element size.
ULONG ulOrrinTileLayoutForRequest(const OrrinTileSurfaceRequest* r, const OrrinTilingConfig* c, OrrinTileLayout* l) {
  if (!r || !c || !l) return 0;
  const LONG w = static_cast<LONG>(r->width), h = static_cast<LONG>(r->height), s = static_cast<LONG>(r->slices);
  const LONG mode = static_cast<LONG>(r->tileMode);
  auto compute = [&](LONG height) {
    if (r->formatFlags & kFormatWide) return ulOrrinTileLayoutByFormat(r->format, w, height, s, 1, mode, false, c, l), true;
    if (r->formatFlags & kFormatColour) return ulOrrinTileLayoutByColour(r->format, w, height, s, 1, mode, c, l), true;
    if (r->formatFlags & kFormatDepth) return ulOrrinTileLayoutByDepth(r->format, w, height, s, 1, mode, c, l), true;
    if (r->formatFlags & kFormatIsBits) {
      ulOrrinTileLayoutCompute(static_cast<LONG>(r->format), w, height, s, 1, mode, false, c, l);
      return true;
    }
    return false;
  };
  if (!compute(h)) return 0;
  if (l->bits <= 0) return 0;
  // Small surfaces are laid out again with enough rows to reach 512 bytes. In tile mode 1 with a
  // 256-byte group, a 16 x 1 surface of 8-bit elements takes 256 bytes, so it gets 512 / 256 = 2
  // rows.
  if (l->totalSize < 512) {
    // Sub-byte elements would divide by zero here: the first layout stands.
    const LONG rowBytes = l->pitchAlignment * l->bits / 8;
    if (rowBytes > 0) compute(512 / rowBytes);
  }
  return 1;
}

// Makes a layout begin at a later slice by moving its base and turning its swizzle to match. With
// rotation 24 and 64 channels, slice 3 gives 72 % 64 = 8. The offset accumulates, so a second call
// moves further.
void vOrrinTileStartSlice(LONG swizzle, LONG firstSlice, OrrinTileLayout* l) {
  if (TwoDLayout(l->mode) && l->channels > 0) l->swizzle = (swizzle + firstSlice * l->rotation) % l->channels;
  if (firstSlice == 0) return;
  const ULONGLONG bytes = static_cast<ULONGLONG>(firstSlice) *
                          (static_cast<ULONGLONG>(l->bits) * static_cast<ULONGLONG>(l->elementsPerSlice) / 8);
  l->baseOffset += bytes;
  l->totalSize = l->totalSize > bytes ? l->totalSize - bytes : 0;
}

// The trail keeps its value and the extent gives way; vOrrinTileSetExtents does the reverse.
// Element coordinates count from the lead margin.
void vOrrinTileSetMargins(const LONG lead[4], OrrinTileLayout* l) {
  std::memcpy(l->lead, lead, sizeof l->lead);
  ComputeExtents(l);
}

// Lead plus extent should not exceed dims on any axis, because the remainder becomes the trail
// without a check.
void vOrrinTileSetExtents(const LONG extent[4], OrrinTileLayout* l) {
  std::memcpy(l->extent, extent, sizeof l->extent);
  for (int i = 0; i < 4; ++i) l->trail[i] = l->dims[i] - l->lead[i] - l->extent[i];
}

void vOrrinTileSliceRange(LONG firstSlice, LONG count, OrrinTileLayout* l) {
  l->lead[kAxisZ] = firstSlice;
  l->extent[kAxisZ] = count;
  l->trail[kAxisZ] = l->dims[kAxisZ] - firstSlice - count;
}

// The layout only borrows this pointer. Set it after computing the layout, which clears it; until
// then moves and copies return 0.
void vOrrinTileSetData(BYTE* data, OrrinTileLayout* l) { l->data = data; }

// ---- element addresses ----

namespace {

// Interleaves the low three bits of both coordinates, x in the even places and y in the odd ones:
// x = 5, y = 3 gives 1 + 2 + 8 + 16 = 27.
LONG ZOrder(LONG x, LONG y) {
  return (x & 1) | ((y & 1) << 1) | ((x & 2) << 1) | ((y & 2) << 2) | ((x & 4) << 2) | ((y & 4) << 3);
}

// Micro-tile offsets in bits: colour layouts (modes 18..23), thin depth (26, 28..30), thick depth (31).
LONG ulOrrinMicroColour(LONG x, LONG y, LONG c, LONG o, const OrrinTileLayout* l) {
  const LONG bits = l->bits;
  // Rows are taken in pairs, and p is the position among the rows of the same parity. It is cut
  // into 128-bit runs, with even and odd rows alternating run by run. For 32 bits at x = 5, y = 3,
  // p is 416: run 3, bit 32, giving 32 + 64 * (2 + 12) = 928.
  const LONG p = o + bits * (8 * ((y / 2) % 4) + x % 8);
  return (p % 128) + 8 * l->depthExtra + 64 * (bits * c + 2 * (y % 2) + 4 * (p / 128));
}

// All samples of an element lie side by side, unlike the colour form, where each sample has a
// whole tile of its own. The depth values begin after the depthExtra bytes.
LONG ulOrrinMicroDepth(LONG x, LONG y, LONG s, LONG o, const OrrinTileLayout* l) {
  return o + (s + ZOrder(x % 8, y % 8) * l->dims[kAxisS]) * l->bits + 8 * l->depthExtra;
}

// In thick colour layouts the slice within the tile takes the place of the sample number.
LONG MicroOffset(LONG x, LONG y, LONG s, LONG t, LONG o, const OrrinTileLayout* l) {
  if (l->mode >= 18 && l->mode <= 23) return ulOrrinMicroColour(x, y, ThickLayout(l->mode) ? t : s, o, l);
  if (l->mode == 31) return o + (ZOrder(x % 8, y % 8) + 64 * t) * l->bits;
  return ulOrrinMicroDepth(x, y, s, o, l);
}

// Tiles follow each other row by row and slice by slice, each with all its samples. In thick
// layouts z already counts groups of four slices. The result is in bits.
ULONGLONG ullOrrinAddress1D(LONG x, LONG y, LONG z, LONG micro, const OrrinTileLayout* l) {
  const ULONGLONG index = static_cast<ULONGLONG>(l->dims[kAxisX] / 8) * static_cast<ULONGLONG>(y / 8) +
                          static_cast<ULONGLONG>(z) * static_cast<ULONGLONG>(l->elementsPerSlice / 64) +
                          static_cast<ULONGLONG>(x / 8);
  return index * static_cast<ULONGLONG>(l->bitsPerMicro) + 8 * l->baseOffset + static_cast<ULONGLONG>(micro);
}

LONG PipeOf(LONG tx, LONG ty, LONG pipes) {
  if (pipes == 2) return (tx + ty) % 2;
  if (pipes == 4) return kFourWay[tx % 4][ty % 4];
  if (pipes == 8) return kEightWay[tx % 8][ty % 8];
  return 0;
}

// A bank covers as many tile rows as there are pipes, hence the division. For 8 pipes and 8 banks,
// tile (9, 16) is in row 2 and column 1, bank 3; with the bank XOR flag it becomes 2.
LONG BankOf(LONG tx, LONG ty, const OrrinTileLayout* l) {
  const LONG row = l->pipes ? ty / l->pipes : ty;
  LONG bank = 0;
  if (l->banks == 4) {
    bank = kFourWay[row % 4][tx % 4];
    if (l->flags & kTileBankXor) bank ^= (tx >> 2) & 1;
  } else if (l->banks == 8) {
    bank = kEightWay[row % 8][tx % 8];
    if (l->flags & kTileBankXor) bank ^= (tx >> 3) & 1;
  }
  return bank;
}

// Picks a channel for the tile, finds the offset inside that channel, then interleaves the
// channels group by group. With 8 pipes, 8 banks, a 256-byte group, 32 bits and no swizzle or
// swapping, x = 72 at the origin row is in channel 12 and macro tile 1, giving byte (64 + 12) *
// 256 = 19456.
ULONGLONG ullOrrinAddress2D(LONG x, LONG y, LONG z, LONG micro, const OrrinTileLayout* l) {
  const LONG P = l->pipes, B = l->banks, A = l->channels;
  const ULONGLONG G8 = 8ull * static_cast<ULONGLONG>(l->groupSize);
  const LONG h = micro / l->bitsPerMicroSplit;
  const LONG r = micro % l->bitsPerMicroSplit;
  const LONG tx = x / 8, ty = y / 8;
  // The last term moves later splits of a tile elsewhere: with 8 pipes and 8 banks, h = 1 XORs 40,
  // which changes the bank by XOR 5.
  LONG channel = ((PipeOf(tx, ty, P) + P * BankOf(tx, ty, l)) ^ (z * l->rotation + l->swizzle) ^ (h * (B / 2 + 1) * P)) % A;
  if (l->bankSwapWidth > 0) {
    channel ^= P * kBankSwapOrder[(l->macroWidth * (x / l->macroWidth) / l->bankSwapWidth) % B];
  }
  const LONGLONG macroIndex = x / l->macroWidth +
                              static_cast<LONGLONG>(z * l->dims[kAxisS] / l->samplesPerSplit + h) * l->macroPerSlice +
                              static_cast<LONGLONG>(y / l->macroHeight) * l->macroPerRow;
  const ULONGLONG b = 8 * l->baseOffset;
  // The base is divided among the channels in whole groups while its offset within a group is
  // kept. The mask requires groupSize to be a power of two.
  const ULONGLONG bPrime = ((b / A) & ~(G8 - 1)) | (b % G8);
  const ULONGLONG H = static_cast<ULONGLONG>(macroIndex) * static_cast<ULONGLONG>(l->bitsPerMicroSplit) + bPrime +
                      static_cast<ULONGLONG>(r);
  return ((H / G8) * static_cast<ULONGLONG>(A) + static_cast<ULONGLONG>(channel)) * G8 + (H % G8);
}

}  // namespace

// Coordinates are relative to the lead margins. The result holds the bit address above the low
// nine bits and bits - 1 in them; all ones means the layout is refused. An element of 32 bits at
// bit 928 gives 928 * 512 + 31.
ULONGLONG ullOrrinTileElementAddress(LONG x, LONG y, LONG z, LONG s, LONG o, LONG v, const OrrinTileLayout* l) {
  const LONG mode = l->mode;
  const bool known = (mode >= 16 && mode <= 23) || mode == 26 || (mode >= 28 && mode <= 31);
  if (!known || l->bits <= 0) return ~0ull;
  x += l->lead[kAxisX];
  y += l->lead[kAxisY];
  z += l->lead[kAxisZ];
  s += l->lead[kAxisS];
  LONG t = 0;
  // The lead margin must be added first, as it counts slices: z = 6 becomes tile layer 1, slice 2
  // within it.
  if (ThickLayout(mode)) {
    t = z % 4;
    z /= 4;
  }
  ULONGLONG bit = 0;
  if (mode == 16 || mode == 17) {
    bit = ((static_cast<ULONGLONG>(z + s * l->dims[kAxisZ]) * static_cast<ULONGLONG>(l->elementsPerSlice) +
            static_cast<ULONGLONG>(y) * static_cast<ULONGLONG>(l->dims[kAxisX]) + static_cast<ULONGLONG>(x)) *
               static_cast<ULONGLONG>(l->bits) +
           8 * l->baseOffset + static_cast<ULONGLONG>(o)) ^
          static_cast<ULONGLONG>(static_cast<ULONG>(v));
  } else {
    const LONG micro = MicroOffset(x, y, s, t, o, l) ^ v;
    if (mode == 18 || mode == 19 || mode == 26) {
      bit = ullOrrinAddress1D(x, y, z, micro, l);
    } else {
      bit = ullOrrinAddress2D(x, y, z, micro, l);
    }
  }
  return bit * 512 + static_cast<ULONGLONG>(l->bits - 1);
}

// ---- element moves ----

namespace {

// Shifting by 12 drops the nine size bits and the three bits within the byte. The base offset is
// removed because data points at the start of the surface, not of the address space.
bool ElementOffset(LONG x, LONG y, LONG z, LONG s, LONG o, const OrrinTileLayout* l, ULONGLONG* byte, LONG* bit) {
  const ULONGLONG encoded = ullOrrinTileElementAddress(x, y, z, s, o, 0, l);
  if (encoded == ~0ull) return false;
  *byte = (encoded >> 12) - l->baseOffset;
  *bit = static_cast<LONG>((encoded >> 9) & 7);
  return true;
}

// Moves one element between the layout's memory and a plain buffer; write selects the direction.
ULONG MoveElement(LONG x, LONG y, LONG z, LONG s, OrrinTileLayout* l, BYTE* buffer, bool write) {
  ULONGLONG at = 0;
  LONG bit = 0;
  if (!l->data || !ElementOffset(x, y, z, s, 0, l, &at, &bit)) return 0;
  const LONG bits = l->bits;
  if (bits < 8) {
    // Sub-byte elements share a byte, so a write must keep the other bits. The plain buffer holds
    // the value in its lowest bits.
    const BYTE mask = static_cast<BYTE>(((1u << bits) - 1) << bit);
    if (write) {
      l->data[at] = static_cast<BYTE>((l->data[at] & ~mask) | ((buffer[0] << bit) & mask));
    } else {
      buffer[0] = static_cast<BYTE>((l->data[at] & mask) >> bit);
    }
    return 1;
  }
  const LONG n = bits / 8;
  // Such an element can straddle two 128-bit runs, so each byte is addressed on its own. A 96-bit
  // colour element at x = 1 starts at bit 96 of the first run, and its fifth byte is at bit 256.
  // Linear layouts have no such gaps.
  if (!PowerOfTwo(bits) && l->mode != 16 && l->mode != 17) {
    for (LONG i = 0; i < n; ++i) {
      ULONGLONG b = 0;
      LONG unusedBit = 0;
      if (!ElementOffset(x, y, z, s, 8 * i, l, &b, &unusedBit)) return 0;
      if (write) {
        l->data[b] = buffer[i];
      } else {
        buffer[i] = l->data[b];
      }
    }
    return static_cast<ULONG>(n);
  }
  BYTE* p = l->data + at;
  if (write) {
    std::memcpy(p, buffer, static_cast<size_t>(n));
  } else {
    std::memcpy(buffer, p, static_cast<size_t>(n));
  }
  const LONG rest = bits % 8;
  if (rest) {
    const BYTE mask = static_cast<BYTE>((1u << rest) - 1);
    if (write) {
      p[n] = static_cast<BYTE>((p[n] & ~mask) | (buffer[n] & mask));
    } else {
      buffer[n] = static_cast<BYTE>(p[n] & mask);
    }
  }
  return static_cast<ULONG>(n);
}

// The fast path moves 8 bytes at a time, so both sides must keep 64 / bits neighbouring elements
// together and start and end on that boundary. At 16 bits an extent of 12 qualifies and 10 does
// not. Depth layouts order elements differently and are excluded.
bool FastCopyAllowed(const OrrinTileLayout* d, const OrrinTileLayout* s, LONG extentX) {
  if (d->bits != s->bits || d->bits < 8 || d->bits > 64 || !PowerOfTwo(d->bits)) return false;
  if (DepthLayout(d->mode) || DepthLayout(s->mode)) return false;
  const LONG m = 64 / d->bits;
  return d->lead[kAxisX] % m == 0 && s->lead[kAxisX] % m == 0 && extentX % m == 0;
}

// Copies the part both extents have in common and returns a count of elements, not bytes. Both
// layouts need a data pointer.
ULONG CopyLayouts(OrrinTileLayout* d, OrrinTileLayout* s, bool allowFast) {
  if (!d->data || !s->data) return 0;
  LONG e[4];
  for (int i = 0; i < 4; ++i) e[i] = std::min(d->extent[i], s->extent[i]);
  ULONG count = 0;
  if (allowFast && FastCopyAllowed(d, s, e[kAxisX])) {
    const LONG m = 64 / d->bits;
    for (LONG smp = 0; smp < e[kAxisS]; ++smp)
      for (LONG z = 0; z < e[kAxisZ]; ++z)
        for (LONG y = 0; y < e[kAxisY]; ++y)
          for (LONG x = 0; x < e[kAxisX]; x += m) {
            ULONGLONG from = 0, to = 0;
            LONG bit = 0;
            if (!ElementOffset(x, y, z, smp, 0, s, &from, &bit) || !ElementOffset(x, y, z, smp, 0, d, &to, &bit))
              return count;
            std::memcpy(d->data + to, s->data + from, 8);
            count += static_cast<ULONG>(m);
          }
    return count;
  }
  // The slow path moves each element through a 16-byte buffer; wider ones (a bit count handed in
  // as the format word) are refused rather than overrun it.
  BYTE element[16];
  if (d->bits > 128 || s->bits > 128) return 0;
  for (LONG smp = 0; smp < e[kAxisS]; ++smp)
    for (LONG z = 0; z < e[kAxisZ]; ++z)
      for (LONG y = 0; y < e[kAxisY]; ++y)
        for (LONG x = 0; x < e[kAxisX]; ++x) {
          // Clearing for each element makes the extra bytes of a wider destination zero, not
          // leftovers of the previous element.
          std::memset(element, 0, sizeof element);
          MoveElement(x, y, z, smp, s, element, false);
          MoveElement(x, y, z, smp, d, element, true);
          ++count;
        }
  return count;
}

}  // namespace

// The cast is sound because MoveElement only reads the buffer when writing to the surface. Returns
// 0 for a null source, 1 for a sub-byte element, otherwise the whole bytes moved.
ULONG ulOrrinTileWriteElement(LONG x, LONG y, LONG z, LONG s, OrrinTileLayout* l, ULONG, const BYTE* source, BYTE*) {
  return source ? MoveElement(x, y, z, s, l, const_cast<BYTE*>(source), true) : 0;
}

// The destination must have room for the element rounded up to whole bytes.
ULONG ulOrrinTileReadElement(LONG x, LONG y, LONG z, LONG s, OrrinTileLayout* l, ULONG, const BYTE*, BYTE* destination) {
  return destination ? MoveElement(x, y, z, s, l, destination, false) : 0;
}

ULONG ulOrrinTileCopy(OrrinTileLayout* destination, OrrinTileLayout* source) {
  return destination && source ? CopyLayouts(destination, source, true) : 0;
}

// Always takes the element-by-element path, whatever FastCopyAllowed would say.
ULONG ulOrrinTileCopyByElement(OrrinTileLayout* destination, OrrinTileLayout* source) {
  return destination && source ? CopyLayouts(destination, source, false) : 0;
}
