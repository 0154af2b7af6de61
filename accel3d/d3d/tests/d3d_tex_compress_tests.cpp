// Level encoder and decoder of upload-time compression: the texel conversions, the alpha and colour
// block routines against hand-made blocks, whole levels encoded and decoded back, the post-encode
// limits of the quality levels and the content fingerprint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3d_fixture.h"
#include "dxt_encoder.h"
#include "tex_compress.h"

namespace d3dtest {
namespace {

DDPIXELFORMAT Format(ULONG bits, ULONG red, ULONG green, ULONG blue, ULONG alpha) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f);
  f.dwFlags = DDPF_RGB | (alpha ? DDPF_ALPHAPIXELS : 0);
  f.dwRGBBitCount = bits;
  f.dwRBitMask = red;
  f.dwGBitMask = green;
  f.dwBBitMask = blue;
  f.dwRGBAlphaBitMask = alpha;
  return f;
}
const DDPIXELFORMAT k565 = Format(16, 0xF800, 0x7E0, 0x1F, 0);
const DDPIXELFORMAT k1555 = Format(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
const DDPIXELFORMAT k4444 = Format(16, 0xF00, 0xF0, 0xF, 0xF000);
const DDPIXELFORMAT kX888 = Format(32, 0xFF0000, 0xFF00, 0xFF, 0);
const DDPIXELFORMAT k8888 = Format(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);

TEST(TexelConversionTest, SixteenBitTexelsWidenThroughTheirTables) {
  struct Row {
    const DDPIXELFORMAT* format;
    ULONG texel;
    ULONG argb;
  } rows[] = {
      {&k565, 0x7FFF, 0x007BFFFF},   // red 15 widens to 123, one below bit replication's 123
      {&k565, 0x7000, 0x00740000},   // red 14 -> 116, one above the replicated 115
      {&k565, 0xF7FF, 0x00F8FFFF},   // red 30 -> 248
      {&k565, 0x07E0, 0x0000FF00},   // green 63
      {&k1555, 0x8000, 0xFF000000},  // the 1-bit alpha
      {&k1555, 0x7FFF, 0x00FFFFFF},
      {&k4444, 0xA5C3, 0xAA55CC33},  // each nibble times 17
      {&k8888, 0x12345678, 0x12345678},
  };
  for (const Row& r : rows) {
    const ULONG entry = ulTexelEntry(r.format);
    EXPECT_EQ(ulTexelToArgb(entry, r.texel), r.argb) << std::hex << r.texel;
  }
  // Packing keeps each channel's top bits.
  EXPECT_EQ(ulTexelFromArgb(TEXEL_ENTRY_565, 0x007BFFFF), 0x7FFFu);
  EXPECT_EQ(ulTexelFromArgb(TEXEL_ENTRY_4444, 0xAA55CC33), 0xA5C3u);
  EXPECT_EQ(ulTexelFromArgb(TEXEL_ENTRY_1555, 0x80FF0000), 0xFC00u);
  DDPIXELFORMAT eight = Format(8, 0xE0, 0x1C, 0x3, 0);
  EXPECT_EQ(ulTexelEntry(&eight), TEXEL_ENTRY_NONE);
}

// Builds an 8-byte colour block from its two ends and 16 indices.
std::vector<BYTE> ColourBlock(USHORT c0, USHORT c1, const int idx[16]) {
  std::vector<BYTE> b(8);
  b[0] = static_cast<BYTE>(c0), b[1] = static_cast<BYTE>(c0 >> 8);
  b[2] = static_cast<BYTE>(c1), b[3] = static_cast<BYTE>(c1 >> 8);
  ULONG w = 0;
  for (int k = 0; k < 16; ++k) w |= ULONG(idx[k]) << (2 * k);
  std::memcpy(&b[4], &w, 4);
  return b;
}

TEST(DxtBlockTest, ColourBlocksDecodeInTheirFourAndThreeColourForms) {
  const int idx[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
  ULONG out[16];
  // red end 0xF800 (255, 0, 0) and blue end 0x001F (0, 0, 255)
  std::vector<BYTE> four = ColourBlock(0xF800, 0x001F, idx);
  const BYTE* p = four.data();
  vDxtColorDecode(&p, out);
  EXPECT_EQ(p, four.data() + 8);
  EXPECT_EQ(out[0], 0xFFFF0000u);
  EXPECT_EQ(out[1], 0xFF0000FFu);
  EXPECT_EQ(out[2], 0xFFAA0055u);  // (2 c0 + c1) / 3
  EXPECT_EQ(out[3], 0xFF5500AAu);
  std::vector<BYTE> three = ColourBlock(0x001F, 0xF800, idx);
  p = three.data();
  vDxtColorDecode(&p, out);
  EXPECT_EQ(out[0], 0xFF0000FFu);
  EXPECT_EQ(out[2], 0xFF7F007Fu);  // (c0 + c1) / 2
  EXPECT_EQ(out[3], 0u);           // transparent black
}

TEST(DxtBlockTest, ThreeBitAlphaKeepsTheTopNibble) {
  BYTE alpha[16], back[16];
  for (int k = 0; k < 16; ++k) alpha[k] = static_cast<BYTE>(k * 16 + 15 - k);
  BYTE block[8];
  BYTE* w = block;
  vDxt3AlphaEncode(alpha, &w);
  EXPECT_EQ(w, block + 8);
  EXPECT_EQ(block[0], 0x10);  // pixel 0 in the low nibble
  const BYTE* r = block;
  vDxt3AlphaDecode(&r, back);
  EXPECT_EQ(r, block + 8);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(back[k], (alpha[k] >> 4) * 17) << k;
}

TEST(DxtBlockTest, InterpolatedAlphaPicksItsFormFromTheEnds) {
  struct Row {
    BYTE lo, hi;
    BYTE a0, a1;  // the block's two ends
  } rows[] = {
      {0, 255, 255, 0},    // both extremes: eight values, max first
      {10, 200, 200, 10},  // neither: eight values
      {0, 100, 0, 100},    // only 0: six values, min first (255 is still at hand)
      {40, 255, 40, 255},  // only 255
      {128, 128, 128, 128},
  };
  for (const Row& r : rows) {
    BYTE alpha[16], back[16];
    for (int k = 0; k < 16; ++k) alpha[k] = static_cast<BYTE>(r.lo + (r.hi - r.lo) * k / 15);
    BYTE block[8];
    BYTE* w = block;
    vDxt5AlphaEncode(alpha, &w);
    EXPECT_EQ(block[0], r.a0);
    EXPECT_EQ(block[1], r.a1);
    const BYTE* p = block;
    vDxt5AlphaDecode(&p, back);
    EXPECT_EQ(p, block + 8);
    const int step = r.a0 > r.a1 ? 7 : 5;
    for (int k = 0; k < 16; ++k) {
      EXPECT_LE(std::abs(back[k] - alpha[k]), (r.hi - r.lo) / (2 * step) + 1) << int(r.lo) << " " << k;
    }
    // The ends themselves come back exactly.
    EXPECT_EQ(back[0], alpha[0]);
    EXPECT_EQ(back[15], alpha[15]);
  }
}

class TexCompressTest : public D3dFixture {
 public:
  void SetUp() override {
    D3dFixture::SetUp();
    saved = g_pfnDxtEncodeBlock;
    g_pfnDxtEncodeBlock = &vDxtEncodeBlock;
  }
  void TearDown() override {
    g_pfnDxtEncodeBlock = saved;
    D3dFixture::TearDown();
  }
  PFN_DXT_ENCODE_BLOCK saved = nullptr;
};

// A smooth two-dimensional image with an alpha ramp, as 32-bit texels.
std::vector<ULONG> Smooth(ULONG w, ULONG h) {
  std::vector<ULONG> img(w * h);
  for (ULONG y = 0; y < h; ++y) {
    for (ULONG x = 0; x < w; ++x) {
      ULONG r = 40 + x * 3, g = 200 - y * 2, b = 90 + (x + y), a = 255 - 4 * x;
      img[y * w + x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  return img;
}

double Rmse(const std::vector<ULONG>& a, const std::vector<ULONG>& b, int shift) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF);
    sum += d * d;
  }
  return std::sqrt(sum / a.size());
}

TEST_F(TexCompressTest, LevelsRoundTripThroughEachBlockFormat) {
  Setting(SET_tcflag) = 0x5027;  // quality level 2
  const ULONG w = 32, h = 32;
  std::vector<ULONG> src = Smooth(w, h);
  struct Row {
    const DDPIXELFORMAT* format;
    ULONG fourcc;
    double colourRmse, alphaRmse;  // alpha RMSE below 0: opaque result
  } rows[] = {
      {&kX888, FOURCC_DXT1, 4.0, -1},
      {&k8888, FOURCC_DXT5, 4.0, 2.0},
  };
  for (const Row& r : rows) {
    const ULONG blockBytes = r.fourcc == FOURCC_DXT1 ? 8 : 16;
    std::vector<BYTE> blocks(w / 4 * h / 4 * blockBytes);
    // Smooth content fails the gradient limit; the blocks are written all the same.
    EXPECT_FALSE(bTexEncodeLevel(r.format, r.fourcc, device, reinterpret_cast<const BYTE*>(src.data()), blocks.data(), w,
                                h, w * 4, w / 4 * blockBytes));
    std::vector<ULONG> back(w * h);
    vTexDecodeLevel(h, r.format, w, blocks.data(), reinterpret_cast<BYTE*>(back.data()), w * 4, r.fourcc, w / 4 * blockBytes);
    for (int shift : {0, 8, 16}) EXPECT_LT(Rmse(src, back, shift), r.colourRmse) << shift;
    if (r.alphaRmse < 0) {
      for (ULONG v : back) ASSERT_EQ(v >> 24, 0xFFu);
    } else {
      EXPECT_LT(Rmse(src, back, 24), r.alphaRmse);
    }
  }
}

TEST_F(TexCompressTest, FourBitAlphaTexturesKeepTheirAlphaThroughDxt3) {
  Setting(SET_tcflag) = 0x5027;
  const ULONG w = 8, h = 8;
  std::vector<USHORT> src(w * h);
  for (ULONG i = 0; i < w * h; ++i) src[i] = static_cast<USHORT>((i % 16) << 12 | 0x0888);
  std::vector<BYTE> blocks(4 * 16);
  ASSERT_TRUE(bTexEncodeLevel(&k4444, FOURCC_DXT3, device, reinterpret_cast<const BYTE*>(src.data()), blocks.data(), w,
                              h, w * 2, 2 * 16));
  std::vector<USHORT> back(w * h);
  vTexDecodeLevel(h, &k4444, w, blocks.data(), reinterpret_cast<BYTE*>(back.data()), w * 2, FOURCC_DXT3, 2 * 16);
  for (ULONG i = 0; i < w * h; ++i) EXPECT_EQ(back[i], src[i]) << i;
}

TEST_F(TexCompressTest, EdgeBlocksRepeatTheLastTexelAndDecodeStaysInsideTheLevel) {
  Setting(SET_tcflag) = 0x5027;
  // 6 x 5 texels: the right blocks repeat column 5, the lower ones row 4.
  const ULONG w = 6, h = 5;
  std::vector<ULONG> src(w * h, 0x00204060);
  for (ULONG y = 0; y < h; ++y) src[y * w + 5] = 0x00FFFFFF;
  for (ULONG x = 0; x < w; ++x) src[4 * w + x] = 0x00FFFFFF;
  std::vector<BYTE> blocks(2 * 2 * 8);
  bTexEncodeLevel(&kX888, FOURCC_DXT1, device, reinterpret_cast<const BYTE*>(src.data()), blocks.data(), w, h, w * 4, 16);
  // The lower-right block sees only white texels: one colour.
  ULONG words[2];
  std::memcpy(words, &blocks[24], 8);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
  // Decoded into a pitch with a guard column and a guard row: neither is written.
  const ULONG pitch = (w + 1) * 4;
  std::vector<BYTE> dst((h + 1) * pitch, 0xEE);
  vTexDecodeLevel(h, &kX888, w, blocks.data(), dst.data(), pitch, FOURCC_DXT1, 16);
  for (ULONG y = 0; y <= h; ++y) {
    for (ULONG x = 0; x <= w; ++x) {
      const bool inside = x < w && y < h;
      ULONG v;
      std::memcpy(&v, &dst[y * pitch + x * 4], 4);
      if (inside) EXPECT_EQ(v >> 24, 0xFFu) << x << "," << y;
      else EXPECT_EQ(v, 0xEEEEEEEEu) << x << "," << y;
    }
  }
}

TEST_F(TexCompressTest, PostEncodeLimitsRejectGradientAndPoorlyFittingLevels) {
  const ULONG w = 16, h = 16;
  std::vector<ULONG> ramp(w * h), flat(w * h, 0x00336699), noise(w * h);
  for (ULONG i = 0; i < w * h; ++i) {
    const ULONG x = i % w;
    ramp[i] = (x * 12) << 16 | (x * 12) << 8 | (x * 12);
    // Colours off every line through the block: large off-axis error.
    const ULONG s = (i * 2654435761u) >> 8;
    noise[i] = s & 0xFFFFFF;
  }
  std::vector<BYTE> out(w / 4 * h / 4 * 8);
  auto encode = [&](const std::vector<ULONG>& img) {
    return bTexEncodeLevel(&kX888, FOURCC_DXT1, device, reinterpret_cast<const BYTE*>(img.data()), out.data(), w, h,
                           w * 4, w / 4 * 8);
  };
  struct Row {
    ULONG tcflag;
    const std::vector<ULONG>* image;
    BOOL pass;
  } rows[] = {
      {0x5007, &flat, TRUE},    // no block counts: 0 percent
      {0x5007, &ramp, FALSE},   // every block a gradient, above 2 percent
      {0x5027, &ramp, FALSE},   // above 13 percent too
      {0x5027, &noise, FALSE},  // poor fits above 12 percent
      {0x5037, &flat, FALSE},   // quality level 3 has no limits: never compressed
  };
  for (const Row& r : rows) {
    Setting(SET_tcflag) = r.tcflag;
    EXPECT_EQ(encode(*r.image), r.pass) << std::hex << r.tcflag;
  }
  // Without the installed encoder nothing is encoded.
  Setting(SET_tcflag) = 0x5007;
  g_pfnDxtEncodeBlock = nullptr;
  EXPECT_FALSE(encode(flat));
}

TEST_F(TexCompressTest, ShortPitchesAreRefused) {
  Setting(SET_tcflag) = 0x5007;
  std::vector<ULONG> img(64, 0x00336699);
  std::vector<BYTE> out(64);
  const BYTE* src = reinterpret_cast<const BYTE*>(img.data());
  EXPECT_TRUE(bTexEncodeLevel(&kX888, FOURCC_DXT1, device, src, out.data(), 8, 8, 32, 16));
  EXPECT_FALSE(bTexEncodeLevel(&kX888, FOURCC_DXT1, device, src, out.data(), 8, 8, 31, 16));
  EXPECT_FALSE(bTexEncodeLevel(&kX888, FOURCC_DXT5, device, src, out.data(), 8, 8, 32, 16));
  EXPECT_FALSE(bTexEncodeLevel(&kX888, FOURCC_DXT1, device, src, out.data(), 0, 8, 32, 16));
}

TEST(TexFingerprintTest, XorsThePixelsAndCountsRepeats) {
  struct Row {
    std::vector<ULONG> pixels;
    ULONG width, height, pitchPixels;
    ULONG expected;
  } rows[] = {
      {{1, 1, 2}, 3, 1, 3, 3},                 // 1, then 1 ^ 1 + 1, then ^ 2
      {{0xF4523412}, 1, 1, 1, 0xF4523413},     // the first pixel repeats the seed
      {{5, 99, 5, 99}, 1, 2, 2, 1},            // rows by the pitch: the second row's 5 repeats the first
      {{7, 7, 7, 7}, 2, 2, 2, 1},              // the xor and the repeat count interleave
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ulTexFingerprint(r.width, r.height, reinterpret_cast<const BYTE*>(r.pixels.data()), r.pitchPixels * 4),
              r.expected);
  }
}

}  // namespace
}  // namespace d3dtest
