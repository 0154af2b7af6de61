// Level encoder and decoder for upload-time compression. Edge blocks repeat the last column and row;
// the encoder is called only through the pointer the HAL set-up installs.
#include "tex_compress.h"

#include <cstring>

#include "core/device_core.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"
#include "dxt_encoder.h"

namespace {

constexpr BYTE kExpand1[2] = {0, 255};
// 565 has no alpha bits. Its alpha mask of 0 makes every lookup use index 0, so such texels widen
// to alpha 0.
constexpr BYTE kZero1[2] = {0, 0};
// Bit replication, except 116, 149, 182, 215 and 248 one above it.
constexpr BYTE kExpand5[32] = {0,   8,   16,  24,  33,  41,  49,  57,  66,  74,  82,  90,  99,  107, 116, 123,
                               132, 140, 149, 156, 165, 173, 182, 189, 198, 206, 215, 222, 231, 239, 248, 255};
// Built at compile time; multiplying by 17 repeats the nibble, so 0xA becomes 0xAA and 15 becomes
// 255.
struct Expand4 {
  BYTE v[16];
  constexpr Expand4() : v() {
    for (int i = 0; i < 16; ++i) v[i] = static_cast<BYTE>(i * 17);
  }
};
struct Expand6 {
  BYTE v[64];
  constexpr Expand6() : v() {
    // The top two bits refill the low end, so 33 gives 132 + 2 = 134 and 63 reaches exactly 255.
    for (int i = 0; i < 64; ++i) v[i] = static_cast<BYTE>(i << 2 | i >> 4);
  }
};
constexpr Expand4 kExpand4{};
constexpr Expand6 kExpand6{};

// Rows are indexed by the texel entry, so their order must match the TEXEL_ENTRY values. Each
// channel gives its shift in the 16-bit texel, the shift that brings its top bits down from ARGB,
// the mask applied after either shift, and the widening table. Red in 565 uses 19, which is 16 +
// 3, because 5 of the 8 bits are kept.
constexpr TexelConversion kConversions[3] = {
    {{0, 0, 0, kZero1}, {11, 19, 0x1F, kExpand5}, {5, 10, 0x3F, kExpand6.v}, {0, 3, 0x1F, kExpand5}},
    {{15, 31, 0x1, kExpand1}, {10, 19, 0x1F, kExpand5}, {5, 11, 0x1F, kExpand5}, {0, 3, 0x1F, kExpand5}},
    {{12, 28, 0xF, kExpand4.v}, {8, 20, 0xF, kExpand4.v}, {4, 12, 0xF, kExpand4.v}, {0, 4, 0xF, kExpand4.v}},
};

// pre-test limit, post-encode limits 1 and 2 (percent), by quality level
constexpr TexQualityLimits kLimits[3] = {{2, 5, 2}, {2, 10, 5}, {5, 12, 13}};

constexpr ULONG kTcflagQualityShift = 4;

// The mask also bounds the index, so it must be one less than the length of the table it is paired
// with.
ULONG ulWiden(const TexelChannel& c, ULONG texel) { return c.pbExpand[(texel >> c.ulPos16) & c.ulMask]; }
ULONG ulPack(const TexelChannel& c, ULONG argb) { return ((argb >> c.ulPos32) & c.ulMask) << c.ulPos16; }

// Everything but the 32-bit entry counts as 2 bytes, TEXEL_ENTRY_NONE included, so callers reject
// that entry first.
ULONG ulBytesPerTexel(ULONG entry) { return entry == TEXEL_ENTRY_32 ? 4 : 2; }

// Copying through memcpy lets p have any alignment; a 16-bit texel comes back zero-extended.
ULONG ulReadTexel(const BYTE* p, ULONG bytes) {
  if (bytes == 4) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
  }
  USHORT v;
  std::memcpy(&v, p, 2);
  return v;
}

void vWriteTexel(BYTE* p, ULONG bytes, ULONG v) {
  if (bytes == 4) {
    std::memcpy(p, &v, 4);
    return;
  }
  const auto s = static_cast<USHORT>(v);
  std::memcpy(p, &s, 2);
}

ULONG ulLoad32(const BYTE* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

using PFN_ALPHA_ENCODE = void (*)(const BYTE* alpha, BYTE** block);
using PFN_ALPHA_DECODE = void (*)(const BYTE** block, BYTE* alpha);

// The 565 endpoints widened by bit replication.
void vExpand565(ULONG c, ULONG rgb[3]) {
  const ULONG r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  rgb[0] = r << 3 | r >> 2;
  rgb[1] = g << 2 | g >> 4;
  rgb[2] = b << 3 | b >> 2;
}

ULONG ulArgb(ULONG a, const ULONG rgb[3]) { return a << 24 | rgb[0] << 16 | rgb[1] << 8 | rgb[2]; }

// The eight-value palette for a0 > a1, else the six-value one with 0 and 255 at its end.
void vDxt5Palette(ULONG a0, ULONG a1, ULONG palette[8]) {
  palette[0] = a0;
  palette[1] = a1;
  if (a0 > a1) {
    for (ULONG i = 1; i < 7; ++i) palette[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    return;
  }
  for (ULONG i = 1; i < 5; ++i) palette[i + 1] = ((5 - i) * a0 + i * a1) / 5;
  palette[6] = 0;
  palette[7] = 255;
}

}  // namespace

// For 16-bit formats only the red mask is examined, and any value other than the two tested is
// taken as 565.
ULONG ulTexelEntry(const DDPIXELFORMAT* pf) {
  if (!pf) return TEXEL_ENTRY_NONE;
  if (pf->dwRGBBitCount == 32) return TEXEL_ENTRY_32;
  if (pf->dwRGBBitCount != 16) return TEXEL_ENTRY_NONE;
  if (pf->dwRBitMask == 0x7C00) return TEXEL_ENTRY_1555;
  if (pf->dwRBitMask == 0xF00) return TEXEL_ENTRY_4444;
  return TEXEL_ENTRY_565;
}

// With the 4444 row, 0x8F0A becomes 0x88FF00AA. Entries from TEXEL_ENTRY_32 upward bypass the
// table and return the texel unchanged.
ULONG ulTexelToArgb(ULONG entry, ULONG texel) {
  if (entry >= TEXEL_ENTRY_32) return texel;
  const TexelConversion& c = kConversions[entry];
  return ulWiden(c.Alpha, texel) << 24 | ulWiden(c.Red, texel) << 16 | ulWiden(c.Green, texel) << 8 |
         ulWiden(c.Blue, texel);
}

// Narrowing drops the low bits without rounding: 0xFFFF8000 packs to 0xFC00 in 565, from red 31,
// green 32 and blue 0.
ULONG ulTexelFromArgb(ULONG entry, ULONG argb) {
  if (entry >= TEXEL_ENTRY_32) return argb;
  const TexelConversion& c = kConversions[entry];
  return ulPack(c.Alpha, argb) | ulPack(c.Red, argb) | ulPack(c.Green, argb) | ulPack(c.Blue, argb);
}

// Reads one 8-byte colour block and moves *block past it. If c0 > c1, the two extra colours lie at
// thirds, so channel ends 255 and 0 give 170 and 85. Otherwise index 2 is the midpoint, 127, and
// index 3 is black with alpha 0.
void vDxtColorDecode(const BYTE** block, ULONG* argb) {
  const BYTE* b = *block;
  const ULONG c0 = ULONG{b[0]} | ULONG{b[1]} << 8, c1 = ULONG{b[2]} | ULONG{b[3]} << 8;
  const ULONG indices = ulLoad32(b + 4);
  ULONG e0[3], e1[3];
  vExpand565(c0, e0);
  vExpand565(c1, e1);
  ULONG colours[4];
  colours[0] = ulArgb(0xFF, e0);
  colours[1] = ulArgb(0xFF, e1);
  ULONG m2[3], m3[3];
  for (int ch = 0; ch < 3; ++ch) {
    if (c0 > c1) {
      m2[ch] = (2 * e0[ch] + e1[ch]) / 3;
      m3[ch] = (e0[ch] + 2 * e1[ch]) / 3;
    } else {
      m2[ch] = (e0[ch] + e1[ch]) / 2;
      m3[ch] = 0;
    }
  }
  colours[2] = ulArgb(0xFF, m2);
  colours[3] = c0 > c1 ? ulArgb(0xFF, m3) : 0;
  // Texels run row by row from the lowest bits; texel 5 uses bits 10 and 11.
  for (int k = 0; k < 16; ++k) argb[k] = colours[(indices >> (2 * k)) & 3];
  *block += 8;
}

void vDxt3AlphaDecode(const BYTE** block, BYTE* alpha) {
  const BYTE* b = *block;
  // Even texels sit in the low nibble of each byte, odd ones in the high nibble.
  for (int k = 0; k < 16; ++k) alpha[k] = static_cast<BYTE>(((b[k / 2] >> (4 * (k & 1))) & 0xF) * 17);
  *block += 8;
}

void vDxt3AlphaEncode(const BYTE* alpha, BYTE** block) {
  BYTE* b = *block;
  // Keeps the top four bits of each alpha in the nibble order the decoder expects: 0x8F and 0x3C
  // are stored as 0x38 and decode to 0x88 and 0x33.
  for (int j = 0; j < 8; ++j) b[j] = static_cast<BYTE>((alpha[2 * j] >> 4) | (alpha[2 * j + 1] & 0xF0));
  *block += 8;
}

void vDxt5AlphaDecode(const BYTE** block, BYTE* alpha) {
  const BYTE* b = *block;
  ULONG palette[8];
  vDxt5Palette(b[0], b[1], palette);
  // The 3-bit indices cross byte boundaries (texel 5 uses bits 15 to 17), so all 48 bits are
  // gathered before any is extracted.
  ULONGLONG bits = 0;
  for (int j = 0; j < 6; ++j) bits |= ULONGLONG{b[2 + j]} << (8 * j);
  for (int k = 0; k < 16; ++k) alpha[k] = static_cast<BYTE>(palette[(bits >> (3 * k)) & 7]);
  *block += 8;
}

// Takes the block's lowest and highest alpha as ends, then gives each texel the nearest palette
// index. For alphas from 0 to 100 with no 255, the ends are 0 and 100 and the palette is 0, 100,
// 20, 40, 60, 80, 0, 255; an alpha of 50 is 10 away from both 40 and 60 and takes index 3, since
// the first of equal distances wins.
void vDxt5AlphaEncode(const BYTE* alpha, BYTE** block) {
  ULONG lo = 255, hi = 0;
  for (int k = 0; k < 16; ++k) {
    if (alpha[k] < lo) lo = alpha[k];
    if (alpha[k] > hi) hi = alpha[k];
  }
  // The six-value form carries 0 and 255 itself, so it suits a block that holds just one of them.
  const bool six = (lo == 0) != (hi == 255);
  // Storing the smaller end first is what tells the decoder to use the six-value form, so this
  // order must not change.
  const ULONG a0 = six ? lo : hi, a1 = six ? hi : lo;
  // The decoder's own table, so that equal ends (read as the six-value form) index alike.
  ULONG palette[8];
  vDxt5Palette(a0, a1, palette);
  ULONGLONG bits = 0;
  for (int k = 0; k < 16; ++k) {
    ULONG best = 0, bestDiff = 255;
    for (ULONG i = 0; i < 8; ++i) {
      const ULONG d = alpha[k] > palette[i] ? alpha[k] - palette[i] : palette[i] - alpha[k];
      if (d < bestDiff) {
        bestDiff = d;
        best = i;
      }
      if (d == 0) break;
    }
    bits |= ULONGLONG{best} << (3 * k);
  }
  BYTE* b = *block;
  b[0] = static_cast<BYTE>(a0);
  b[1] = static_cast<BYTE>(a1);
  for (int j = 0; j < 6; ++j) b[2 + j] = static_cast<BYTE>(bits >> (8 * j));
  *block += 8;
}

// The level is held in bits 4 to 7 of the setting: 0x10 selects row 1. Levels 3 to 15 have no row,
// so they return FALSE and leave *limits untouched.
BOOL bTexQualityLimits(const DeviceRecord* device, TexQualityLimits* limits) {
  const ULONG q = (ulD3dSetting(device, SET_tcflag) >> kTcflagQualityShift) & 0xF;
  if (q >= sizeof(kLimits) / sizeof(kLimits[0])) return FALSE;
  *limits = kLimits[q];
  return TRUE;
}

// A FALSE result has two meanings, which *written separates: it stays FALSE when a check stops the
// call before any output, and is TRUE when all blocks were stored but the quality limits were
// exceeded.
BOOL bTexEncodeLevel(const DDPIXELFORMAT* pf, ULONG fourcc, DeviceRecord* device, const BYTE* pixels, BYTE* output,
                     ULONG width, ULONG height, ULONG sourcePitch, ULONG outputPitch, BOOL* written) {
  if (written) *written = FALSE;
  DxtEncodeStats stats{};
  // Starting at 1 keeps the divisor of the closing percentages from being zero if the encoder
  // counts no block.
  stats.lBlockCounter = 1;
  const ULONG entry = ulTexelEntry(pf);
  TexQualityLimits limits;
  if (entry == TEXEL_ENTRY_NONE || !pixels || !output || width == 0 || height == 0 || !g_pfnDxtEncodeBlock ||
      !bTexQualityLimits(device, &limits)) {
    return FALSE;
  }
  // Without an alpha encoder a block is 8 bytes of colour only.
  PFN_ALPHA_ENCODE alphaEncode = fourcc == FOURCC_DXT3 ? &vDxt3AlphaEncode : fourcc == FOURCC_DXT5 ? &vDxt5AlphaEncode : nullptr;
  const ULONG blockBytes = alphaEncode ? 16 : 8;
  const ULONG bytes = ulBytesPerTexel(entry);
  // A pitch shorter than its row would read or write past the level.
  if (ULONGLONG{width} * bytes > sourcePitch || ULONGLONG{(width + 3) / 4} * blockBytes > outputPitch) return FALSE;
  for (ULONG y = 0; y < height; y += 4) {
    // As y is a multiple of 4, the added 3 has no effect: y = 8 gives block row 2.
    BYTE* out = output + ((y + 3) / 4) * outputPitch;
    for (ULONG x = 0; x < width; x += 4, out += blockBytes) {
      ULONG px[16];
      BYTE alpha[16];
      for (ULONG k = 0; k < 16; ++k) {
        // At width 5 the second block reads column 4 four times, so no read passes the level's
        // edge.
        const ULONG sx = x + k % 4 < width ? x + k % 4 : width - 1;
        const ULONG sy = y + k / 4 < height ? y + k / 4 : height - 1;
        const ULONG argb = ulTexelToArgb(entry, ulReadTexel(pixels + sy * sourcePitch + sx * bytes, bytes));
        px[k] = argb;
        alpha[k] = static_cast<BYTE>(argb >> 24);
      }
      // An alpha encoder moves this pointer on by 8, which puts the colour words in the second
      // half of the block; otherwise they start it.
      BYTE* block = out;
      if (alphaEncode) alphaEncode(alpha, &block);
      ULONG words[2];
      g_pfnDxtEncodeBlock(&stats, px, words);
      std::memcpy(block, words, 8);
    }
  }
  if (written) *written = TRUE;
  // Percentages truncate and a value equal to its limit passes: 9 of 80 counts as 11.
  if (stats.lPoorFitBlocks * 100 / stats.lBlockCounter > limits.lPoorFitPercent) return FALSE;
  return stats.lGradientBlocks * 100 / stats.lBlockCounter > limits.lGradientPercent ? FALSE : TRUE;
}

void vTexDecodeLevel(ULONG height, const DDPIXELFORMAT* pf, ULONG width, const BYTE* compressed, BYTE* destination,
                     ULONG destinationPitch, ULONG fourcc, ULONG compressedPitch) {
  const ULONG entry = ulTexelEntry(pf);
  // A null pf yields TEXEL_ENTRY_NONE and returns here, so pf can be dereferenced below.
  if (entry == TEXEL_ENTRY_NONE || !compressed || !destination) return;
  const ULONG blockBytes = fourcc == FOURCC_DXT1 || fourcc == FOURCC_ZYN1 ? 8 : 16;
  PFN_ALPHA_DECODE alphaDecode = fourcc == FOURCC_DXT2 || fourcc == FOURCC_DXT3   ? &vDxt3AlphaDecode
                                 : fourcc == FOURCC_DXT4 || fourcc == FOURCC_DXT5 ? &vDxt5AlphaDecode
                                                                                  : nullptr;
  const bool destinationAlpha = (pf->dwFlags & DDPF_ALPHAPIXELS) != 0;
  const ULONG bytes = ulBytesPerTexel(entry);
  for (ULONG y = 0; y < height; y += 4) {
    const BYTE* in = compressed + (y / 4) * compressedPitch;
    for (ULONG x = 0; x < width; x += 4, in += blockBytes) {
      const BYTE* block = in;
      BYTE alpha[16];
      if (alphaDecode) alphaDecode(&block, alpha);
      // An alpha block of any other size is skipped: the colour block is the last 8 bytes.
      if (!alphaDecode && blockBytes == 16) block += 8;
      ULONG argb[16];
      vDxtColorDecode(&block, argb);
      for (ULONG k = 0; k < 16; ++k) {
        // Texels past the level's width or height lie in its padding or in the next row: skipped.
        const ULONG dx = x + k % 4, dy = y + k / 4;
        // The pitch test drops columns that would run beyond a destination row.
        if (dx >= width || dy >= height || ULONGLONG{dx + 1} * bytes > destinationPitch) continue;
        // A destination without alpha gets 0xFF. Otherwise the alpha block decides, and with none
        // the colour block's own alpha stays, so its transparent index survives.
        ULONG a = argb[k] >> 24;
        if (!destinationAlpha) a = 0xFF;
        else if (alphaDecode) a = alpha[k];
        const ULONG texel = ulTexelFromArgb(entry, (argb[k] & 0xFFFFFF) | a << 24);
        vWriteTexel(destination + dy * destinationPitch + dx * bytes, bytes, texel);
      }
    }
  }
}

// Reads 4 bytes per texel whatever the format, so rows must hold 32-bit texels. Null pixels and an
// empty level both give 0, a value real texels can also produce.
ULONG ulTexFingerprint(ULONG width, ULONG height, const BYTE* pixels, ULONG pitch) {
  if (!pixels) return 0;
  ULONG n = 0, previous = 0xF4523412;
  for (ULONG y = 0; y < height; ++y) {
    const BYTE* row = pixels + y * pitch;
    for (ULONG x = 0; x < width; ++x) {
      const ULONG v = ulLoad32(row + 4 * x);
      n ^= v;
      // XOR alone would cancel equal pairs; the increment leaves a trace, so two texels of 5 give
      // 1 instead of 0. The previous texel carries over from one row to the next.
      if (v == previous) n += 1;
      previous = v;
    }
  }
  return n;
}
