// Block encoder and gradient measure: encoded blocks are decoded by a plain palette decoder of the test's
// own, the DCT is held against a floating-point transform, and the statistics are read per encode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "d3d_fixture.h"
#include "dxt_encoder.h"

namespace d3dtest {
namespace {

ULONG Rgb(ULONG r, ULONG g, ULONG b) { return r << 16 | g << 8 | b; }
ULONG Grey(ULONG v) { return Rgb(v, v, v); }

DxtEncodeStats FreshStats() {
  DxtEncodeStats s{};
  s.lBlockCounter = 1;
  return s;
}

struct Block {
  ULONG px[16];
};

Block Uniform(ULONG pixel) {
  Block b;
  for (ULONG& p : b.px) p = pixel;
  return b;
}

Block FromFunction(ULONG (*f)(int row, int col)) {
  Block b;
  for (int k = 0; k < 16; ++k) b.px[k] = f(k / 4, k % 4);
  return b;
}

// The colour a 5-6-5 word stands for, each field widened by repeating its top bits.
void Expand565(ULONG c, int out[3]) {
  ULONG r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  out[0] = static_cast<int>(r << 3 | r >> 2);
  out[1] = static_cast<int>(g << 2 | g >> 4);
  out[2] = static_cast<int>(b << 3 | b >> 2);
}

// Four-colour decode of one block (color0 > color1, or equal colours), into r, g, b per pixel.
void Decode(const ULONG words[2], int rgb[16][3]) {
  int c0[3], c1[3];
  Expand565(words[0] & 0xFFFF, c0);
  Expand565(words[0] >> 16, c1);
  for (int k = 0; k < 16; ++k) {
    ULONG index = (words[1] >> (2 * k)) & 3;
    for (int ch = 0; ch < 3; ++ch) {
      int v = index == 0 ? c0[ch] : index == 1 ? c1[ch] : index == 2 ? (2 * c0[ch] + c1[ch]) / 3 : (c0[ch] + 2 * c1[ch]) / 3;
      rgb[k][ch] = v;
    }
  }
}

double BlockRmse(const Block& b, const ULONG words[2]) {
  int rgb[16][3];
  Decode(words, rgb);
  double sum = 0.0;
  for (int k = 0; k < 16; ++k) {
    int want[3] = {static_cast<int>((b.px[k] >> 16) & 0xFF), static_cast<int>((b.px[k] >> 8) & 0xFF),
                   static_cast<int>(b.px[k] & 0xFF)};
    for (int ch = 0; ch < 3; ++ch) sum += (rgb[k][ch] - want[ch]) * (rgb[k][ch] - want[ch]);
  }
  return std::sqrt(sum / 48.0);
}

TEST(DxtEncoderTest, EqualPixelsGiveOneColourIndexOneAndMinusTenOnAxis) {
  const ULONG pixels[] = {Grey(0), Grey(255), Rgb(64, 96, 128), Rgb(200, 10, 90)};
  for (ULONG pixel : pixels) {
    SCOPED_TRACE(testing::Message() << std::hex << pixel);
    DxtEncodeStats s = FreshStats();
    Block b = Uniform(pixel | 0xAB000000);  // alpha plays no part
    ULONG out[2] = {};
    vDxtEncodeBlock(&s, b.px, out);
    EXPECT_EQ(out[0] & 0xFFFF, out[0] >> 16);
    EXPECT_EQ(out[1], 0x55555555u);
    EXPECT_EQ(s.lBlockCounter, 1);
    EXPECT_EQ(s.lGradientBlocks, 0);
    EXPECT_EQ(s.lPoorFitBlocks, 0);
    EXPECT_EQ(s.lHighErrorBlocks, 0);
    EXPECT_FLOAT_EQ(s.fOnAxisErrorSum, -10.0f);
    EXPECT_FLOAT_EQ(s.fOffAxisErrorSum, 0.0f);
    EXPECT_LE(BlockRmse(b, out), 4.0);
  }
}

// An equal block keeps its colour exactly, so the channel corrections show in the quantised fields.
TEST(DxtEncoderTest, EndChannelsAreCorrectedBeforeTheLowBitsAreDropped) {
  struct Case {
    ULONG v;
    ULONG red5, green6;
  };
  const Case cases[] = {
      {0, 0, 0},     {255, 31, 63}, {128, 16, 32}, {7, 1, 2},
      {3, 0, 1},     {252, 31, 62}, {248, 30, 61}, {60, 7, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    DxtEncodeStats s = FreshStats();
    Block b = Uniform(Grey(c.v));
    ULONG out[2];
    vDxtEncodeBlock(&s, b.px, out);
    ULONG color = out[0] & 0xFFFF;
    EXPECT_EQ(color >> 11, c.red5);
    EXPECT_EQ((color >> 5) & 63, c.green6);
    EXPECT_EQ(color & 31, c.red5);  // blue is corrected like red
  }
  // Across every value the corrected truncation stays within one step of rounding.
  for (ULONG v = 0; v < 256; ++v) {
    DxtEncodeStats s = FreshStats();
    Block b = Uniform(Rgb(v, v, 255 - v));
    ULONG out[2];
    vDxtEncodeBlock(&s, b.px, out);
    ULONG color = out[0] & 0xFFFF;
    EXPECT_LE(std::abs(static_cast<int>(color >> 11) - static_cast<int>(std::lround(v * 31 / 255.0))), 1) << v;
    EXPECT_LE(std::abs(static_cast<int>((color >> 5) & 63) - static_cast<int>(std::lround(v * 63 / 255.0))), 1) << v;
    EXPECT_LE(std::abs(static_cast<int>(color & 31) - static_cast<int>(std::lround((255 - v) * 31 / 255.0))), 1) << v;
  }
}

TEST(DxtEncoderTest, EndsThatQuantiseEqualGiveEveryIndexZero) {
  DxtEncodeStats s = FreshStats();
  Block b = FromFunction([](int r, int c) { return Grey((r + c) % 2 ? 101 : 100); });
  ULONG out[2];
  vDxtEncodeBlock(&s, b.px, out);
  EXPECT_EQ(out[0] & 0xFFFF, out[0] >> 16);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(s.lBlockCounter, 1);
  EXPECT_EQ(s.lGradientBlocks, 0);
}

struct GradientCase {
  const char* name;
  ULONG (*f)(int row, int col);
  bool gradient;
};

TEST(DxtEncoderTest, MonotonicBlocksCountAsGradientsFromAnyCorner) {
  const GradientCase cases[] = {
      {"ramp rightward", [](int, int c) { return Grey(static_cast<ULONG>(c * 85)); }, true},
      {"ramp leftward", [](int, int c) { return Grey(static_cast<ULONG>(255 - c * 85)); }, true},
      {"ramp downward", [](int r, int) { return Grey(static_cast<ULONG>(20 + r * 60)); }, true},
      {"diagonal", [](int r, int c) { return Rgb(static_cast<ULONG>(30 * (r + c)), 40, 200); }, true},
      {"checkerboard", [](int r, int c) { return Grey((r + c) % 2 ? 240 : 10); }, false},
      {"peak in the middle", [](int r, int c) { return Grey((r == 1 || r == 2) && (c == 1 || c == 2) ? 250 : 20); },
       false},
  };
  for (const GradientCase& c : cases) {
    SCOPED_TRACE(c.name);
    DxtEncodeStats s = FreshStats();
    Block b = FromFunction(c.f);
    ULONG out[2];
    vDxtEncodeBlock(&s, b.px, out);
    EXPECT_NE(out[0] & 0xFFFF, out[0] >> 16);
    EXPECT_EQ(s.lBlockCounter, 2);
    EXPECT_EQ(s.lGradientBlocks, c.gradient ? 1 : 0);
  }
}

// The decode of the encoded block is near the source: the end order, the flip and the index thresholds
// all show here, on blocks whose low end has the smaller and the larger 5-6-5 word.
TEST(DxtEncoderTest, EncodedBlocksDecodeCloseToTheirSource) {
  struct Case {
    const char* name;
    ULONG (*f)(int row, int col);
    double maxRmse;
  };
  const Case cases[] = {
      {"grey ramp", [](int, int c) { return Grey(static_cast<ULONG>(c * 85)); }, 3.0},
      {"red to green", [](int r, int c) { return Rgb(static_cast<ULONG>(255 - 17 * (r * 4 + c)), static_cast<ULONG>(17 * (r * 4 + c)), 0); }, 18.0},
      {"two colours", [](int r, int) { return r < 2 ? Rgb(250, 20, 30) : Rgb(10, 200, 240); }, 6.0},
      {"blue steps", [](int r, int c) { return Rgb(10, 60, static_cast<ULONG>(40 + 12 * (r + c))); }, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DxtEncodeStats s = FreshStats();
    Block b = FromFunction(c.f);
    ULONG out[2];
    vDxtEncodeBlock(&s, b.px, out);
    EXPECT_GT(out[0] & 0xFFFF, out[0] >> 16);  // four-colour form
    EXPECT_LT(BlockRmse(b, out), c.maxRmse);
    EXPECT_EQ(s.lPoorFitBlocks, 0);
  }
}

TEST(DxtEncoderTest, StatisticsAccumulateOverTheBlocksOfOneRecord) {
  DxtEncodeStats s = FreshStats();
  Block ramp = FromFunction([](int, int c) { return Grey(static_cast<ULONG>(c * 85)); });
  // Saturated primaries lie far off any one line through the block.
  Block primaries = FromFunction([](int r, int c) {
    const ULONG k[4] = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255), Rgb(255, 255, 255)};
    return k[(r + c) % 4];
  });
  ULONG out[2];
  vDxtEncodeBlock(&s, ramp.px, out);
  EXPECT_EQ(s.lPoorFitBlocks, 0);
  EXPECT_FLOAT_EQ(s.fOffAxisErrorSum, 0.0f);
  vDxtEncodeBlock(&s, primaries.px, out);
  EXPECT_EQ(s.lPoorFitBlocks, 1);
  EXPECT_GT(s.fOffAxisErrorSum, 1.0f);
  EXPECT_EQ(s.lBlockCounter, 3);
  EXPECT_EQ(s.lGradientBlocks, 1);

  // A second record, as another device's level encode would use, starts from its own reset.
  DxtEncodeStats other = FreshStats();
  vDxtEncodeBlock(&other, ramp.px, out);
  EXPECT_EQ(other.lBlockCounter, 2);
  EXPECT_EQ(other.lPoorFitBlocks, 0);
  EXPECT_EQ(s.lBlockCounter, 3);
}

TEST(DxtEncoderTest, QuarterInnerPointsMoveTheIndexThreshold) {
  // Greys 45 and 210 sit at 0.64 of the half-range from the centre: inside the one-third mode's threshold
  // (2/3), outside the quarter mode's (0.625).
  Block b = FromFunction([](int r, int c) {
    if (r == 0) return Grey(c < 2 ? 45u : 210u);
    return Grey((r + c) % 2 ? 255u : 0u);
  });
  DxtEncodeStats third = FreshStats(), quarter = FreshStats();
  quarter.lInnerPointMode = 1;
  ULONG a[2], q[2];
  vDxtEncodeBlock(&third, b.px, a);
  vDxtEncodeBlock(&quarter, b.px, q);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE((a[1] >> (2 * k)) & 3, 2u);
    EXPECT_LT((q[1] >> (2 * k)) & 3, 2u);
  }
  EXPECT_EQ(a[1] >> 8, q[1] >> 8);  // the ends are placed alike
}

TEST(DxtEncoderTest, HalSetUpInstallsTheEncoderOnlyWhenThePointerIsEmpty) {
  struct Hal : D3dFixture {
    void TestBody() override {}
  };
  PFN_DXT_ENCODE_BLOCK saved = g_pfnDxtEncodeBlock;
  {
    Hal hal;
    hal.SetUp();
    g_pfnDxtEncodeBlock = nullptr;
    ASSERT_EQ(hal.HalInit(), S_OK);
    EXPECT_EQ(g_pfnDxtEncodeBlock, &vDxtEncodeBlock);
    auto other = [](DxtEncodeStats*, const ULONG*, ULONG*) {};
    g_pfnDxtEncodeBlock = other;
    vD3dHalExit(hal.device);
    ASSERT_EQ(hal.HalInit(), S_OK);
    EXPECT_EQ(g_pfnDxtEncodeBlock, static_cast<PFN_DXT_ENCODE_BLOCK>(other));
    vD3dHalExit(hal.device);
    hal.TearDown();
  }
  g_pfnDxtEncodeBlock = saved;
}

struct ImageMeasure {
  double rmse;
  LONG poorFitPercent;
};

// Encodes a 32 x 32 image block by block through one record and decodes each block again.
ImageMeasure MeasureImage(ULONG (*f)(int x, int y)) {
  DxtEncodeStats s = FreshStats();
  double sum = 0.0;
  int blocks = 0;
  for (int by = 0; by < 32; by += 4)
    for (int bx = 0; bx < 32; bx += 4) {
      Block b;
      for (int k = 0; k < 16; ++k) b.px[k] = f(bx + k % 4, by + k / 4);
      ULONG out[2];
      vDxtEncodeBlock(&s, b.px, out);
      double e = BlockRmse(b, out);
      sum += e * e;
      ++blocks;
    }
  return {std::sqrt(sum / blocks), s.lPoorFitBlocks * 100 / blocks};
}

ULONG SmoothImage(int x, int y) { return Rgb(static_cast<ULONG>(4 * x + 60), static_cast<ULONG>(3 * y + 20), static_cast<ULONG>(200 - 2 * x - 2 * y)); }
ULONG HueNoise(int x, int y) {
  const ULONG k[4] = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255), Rgb(255, 255, 0)};
  return k[static_cast<ULONG>(x * 7 + y * 5 + x * y) % 4];
}

TEST(DxtEncoderTest, MeasuresOnFixedImages) {
  ImageMeasure smooth = MeasureImage(SmoothImage), noise = MeasureImage(HueNoise);
  std::printf("encoder on a smooth 32 x 32 image: rmse %.2f, poor-fit blocks %d%%\n", smooth.rmse, smooth.poorFitPercent);
  std::printf("encoder on a 32 x 32 image of mixed hues: rmse %.2f, poor-fit blocks %d%%\n", noise.rmse, noise.poorFitPercent);
  EXPECT_LT(smooth.rmse, 6.0);
  EXPECT_EQ(smooth.poorFitPercent, 0);
  EXPECT_GT(noise.rmse, smooth.rmse * 4);
  EXPECT_GT(noise.poorFitPercent, 50);
}

// ---- the integer DCT and the gradient measure ----

void ReferenceDct(const LONG in[64], double out[64]) {
  const double pi = std::acos(-1.0);
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double sum = 0.0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sum += in[y * 8 + x] * std::cos((2 * y + 1) * u * pi / 16) * std::cos((2 * x + 1) * v * pi / 16);
      double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
      out[u * 8 + v] = 8.0 * 0.25 * cu * cv * sum;
    }
}

TEST(DxtMetricTest, IntegerDctIsEightTimesTheOrthonormalTransform) {
  std::srand(7);
  for (int trial = 0; trial < 40; ++trial) {
    LONG block[64];
    for (LONG& v : block) v = trial == 0 ? 255 : trial == 1 ? 0 : std::rand() % 256;
    double want[64];
    ReferenceDct(block, want);
    vDct8x8(block);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(block[i], want[i], 2.0) << "trial " << trial << " coefficient " << i;
  }
}

std::vector<ULONG> Image(int w, int h, ULONG (*f)(int x, int y)) {
  std::vector<ULONG> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[static_cast<size_t>(y) * w + x] = f(x, y);
  return img;
}

ULONG GentleRamp(int x, int y) { return Rgb(static_cast<ULONG>(100 + 2 * x), static_cast<ULONG>(80 + y), 60); }
ULONG Noise(int x, int y) { return Grey(((x * 7 + y * 13) ^ (x * y)) % 2 ? 250 : 5); }
ULONG SteepDown(int, int y) { return Grey(static_cast<ULONG>(40 + 6 * y)); }
ULONG Flat(int, int) { return Grey(120); }
ULONG Black(int, int) { return 0; }

TEST(DxtMetricTest, SmoothTilesAreGentleGradientsWithContent) {
  struct Case {
    const char* name;
    ULONG (*f)(int, int);
    LONG want;
  };
  const Case cases[] = {{"gentle ramp", GentleRamp, 100}, {"steep vertical ramp", SteepDown, 100}, {"noise", Noise, 0}, {"flat", Flat, 0}, {"black", Black, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ULONG> img = Image(33, 17, c.f);
    EXPECT_EQ(lDxtQualityMetric(17, 33, img.data(), 33), c.want);
  }
}

TEST(DxtMetricTest, TilesNeedARowAndAColumnPastThem) {
  // Only the top-left 8 x 8 of a 16 x 16 image is a tile: noise outside it changes nothing.
  std::vector<ULONG> img = Image(16, 16, [](int x, int y) { return x < 8 && y < 8 ? GentleRamp(x, y) : Noise(x, y); });
  EXPECT_EQ(lDxtQualityMetric(16, 16, img.data(), 16), 100);
  // 17 x 17 holds four tiles; one of them smooth.
  std::vector<ULONG> four = Image(17, 17, [](int x, int y) { return x < 8 && y < 8 ? GentleRamp(x, y) : Noise(x, y); });
  EXPECT_EQ(lDxtQualityMetric(17, 17, four.data(), 17), 25);
  // Three smooth of four, in a wider pitch whose padding is noise.
  std::vector<ULONG> padded = Image(24, 17, [](int x, int y) { return x < 17 && !(x >= 8 && y >= 8) ? GentleRamp(x, y) : Noise(x, y); });
  EXPECT_EQ(lDxtQualityMetric(17, 17, padded.data(), 24), 75);
}

TEST(DxtMetricTest, ImagesWithoutATileAnswerZeroWithoutReading) {
  std::vector<ULONG> img = Image(64, 9, GentleRamp);
  EXPECT_EQ(lDxtQualityMetric(9, 64, img.data(), 64), 100);
  EXPECT_EQ(lDxtQualityMetric(8, 64, img.data(), 64), 0);
  EXPECT_EQ(lDxtQualityMetric(64, 8, img.data(), 8), 0);
  // Nothing is read when no tile fits, so a null image is fine too.
  EXPECT_EQ(lDxtQualityMetric(8, 1000, nullptr, 1000), 0);
  EXPECT_EQ(lDxtQualityMetric(100, 100, nullptr, 100), 0);
  EXPECT_EQ(lDxtQualityMetric(9, 64, img.data(), 63), 0);  // pitch shorter than a row
  EXPECT_EQ(lDxtQualityMetric(-9, 64, img.data(), 64), 0);
}

}  // namespace
}  // namespace d3dtest
