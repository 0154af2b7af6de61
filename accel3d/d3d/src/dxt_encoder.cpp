// Block encoder: a line through the block's colours, end points by a shrinking search on it, 5-6-5 ends
// and two comparisons per pixel for the index. The gradient measure runs the integer DCT over 8 x 8 tiles.
#include "dxt_encoder.h"

#include <cmath>
#include <cstddef>

// Turns 16 pixels into one two-word compressed block and, separately, rates how much of an image
// is smooth gradient. vDxtEncodeBlock reduces each pixel to a signed distance t along an axis near
// the mean colour; the end-point search, the index choice and the corner test then work on those
// 16 distances, while running totals go to the caller's DxtEncodeStats. lDxtQualityMetric shares
// no state with that path: it transforms the colour planes of each tile with vDct8x8 and judges
// the coefficient sizes. The encode pointer starts out null, so it must be set before anything
// calls through it.
PFN_DXT_ENCODE_BLOCK g_pfnDxtEncodeBlock = nullptr;

namespace {

constexpr float kSearchStart = 10000000.0f;
constexpr float kSearchStep = 5.0f;
constexpr float kShrink = 0.95f;
constexpr float kPoorFit = 1.0f;
constexpr float kHighError = 2000.0f;

// The third axis is the mean of blue and green, not blue itself; Quantise undoes this with blue =
// 2x - g.
struct Vec3 {
  float r, g, x;
};

Vec3 Add(Vec3 a, Vec3 b) { return {a.r + b.r, a.g + b.g, a.x + b.x}; }
Vec3 Sub(Vec3 a, Vec3 b) { return {a.r - b.r, a.g - b.g, a.x - b.x}; }
Vec3 Scale(Vec3 a, float s) { return {a.r * s, a.g * s, a.x * s}; }
float Dot(Vec3 a, Vec3 b) { return a.r * b.r + a.g * b.g + a.x * b.x; }

// Inner palette points at c +- h * inner, taken from |t| below h * threshold.
struct Palette {
  float inner, threshold;
};

// Each threshold lies midway between the inner point and the end, (1/3 + 1) / 2 = 2/3 and (0.25 +
// 1) / 2 = 0.625, so one comparison picks the nearer palette point.
Palette PaletteFor(const DxtEncodeStats* stats) {
  if (stats->lInnerPointMode == 0) return {1.0f / 3.0f, 2.0f / 3.0f};
  return {0.25f, 0.625f};
}

// Squared error of the 16 distances against the four palette points of this span. The threshold is
// compared with |t|, so the distances must already be centred on zero.
float PairError(const float* t, float lo, float hi, Palette p) {
  float c = (lo + hi) * 0.5f;
  float h = hi - c;
  float threshold = h * p.threshold;
  float error = 0.0f;
  for (int k = 0; k < 16; ++k) {
    float q;
    if (std::fabs(t[k]) >= threshold) q = t[k] >= 0.0f ? hi : lo;
    else q = t[k] >= 0.0f ? c + h * p.inner : c - h * p.inner;
    float e = t[k] - q;
    error += e * e;
  }
  return error;
}

// Red and blue gain 4 - (v >> 5), green 2 - (v >> 6), so the truncation to 5 or 6 bits rounds.
LONG CorrectChannel(float value, bool green) {
  // For red, 3 becomes 7 and truncates to level 0, while 4 becomes 8 and gives level 1. At the
  // top, 255 becomes 252, so the correction never carries past 8 bits.
  LONG v = static_cast<LONG>(value);
  if (v < 0) return 0;
  if (v > 255) return 255;
  return green ? v + 2 - (v >> 6) : v + 4 - (v >> 5);
}

ULONG Quantise(Vec3 p) {
  ULONG red = static_cast<ULONG>(CorrectChannel(p.r, false));
  ULONG green = static_cast<ULONG>(CorrectChannel(p.g, true));
  ULONG blue = static_cast<ULONG>(CorrectChannel(2.0f * p.x - p.g, false));
  return ((red & 0xF8) << 8) | ((green & 0xFC) << 3) | (blue >> 3);
}

// Rows and columns non-increasing away from one corner, corners tried in a fixed order.
bool IsCornerGradient(const float* t) {
  // A ramp that rises away from one corner falls away from the opposite one, so testing for
  // falling values from all four corners covers both directions. Constant input passes at the
  // first corner.
  static constexpr int kCorners[4][2] = {{0, 0}, {3, 0}, {0, 3}, {3, 3}};
  for (const auto& corner : kCorners) {
    int r0 = corner[0], c0 = corner[1];
    int rs = r0 == 0 ? 1 : -1, cs = c0 == 0 ? 1 : -1;
    bool holds = true;
    for (int i = 0; i < 4 && holds; ++i) {
      for (int j = 0; j < 3 && holds; ++j) {
        int r = r0 + i * rs;
        if (t[r * 4 + c0 + (j + 1) * cs] > t[r * 4 + c0 + j * cs]) holds = false;
        int c = c0 + i * cs;
        if (t[(r0 + (j + 1) * rs) * 4 + c] > t[(r0 + j * rs) * 4 + c]) holds = false;
      }
    }
    if (holds) return true;
  }
  return false;
}

}  // namespace

void vDxtEncodeBlock(DxtEncodeStats* stats, const ULONG* pixels, ULONG* output) {
  Vec3 p[16];
  Vec3 sum{0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 16; ++k) {
    float blue = static_cast<float>(pixels[k] & 0xFF);
    float green = static_cast<float>((pixels[k] >> 8) & 0xFF);
    float red = static_cast<float>((pixels[k] >> 16) & 0xFF);
    p[k] = {red, green, (blue + green) * 0.5f};
    sum = Add(sum, p[k]);
  }
  Vec3 m = Scale(sum, 0.0625f);

  Vec3 d{0.0f, 0.0f, 0.0f};
  float a = 0.0f, b = 0.0f, c = 0.0f;
  for (int k = 0; k < 16; ++k) {
    Vec3 v = Sub(p[k], m);
    // The axis is the mean absolute deviation per component, which has no signs. They come from
    // the sums a, b and c: green stays positive, and red or x is flipped when it runs against
    // green. b, red against x, decides only when a and c are both zero.
    d = Add(d, {std::fabs(v.r), std::fabs(v.g), std::fabs(v.x)});
    if (p[k].r > m.r) {
      a += v.g;
      b += v.x;
    }
    if (p[k].x > m.x) c += v.g;
  }
  d = Scale(d, 0.0625f);
  if (a < 0.0f) d.r = -d.r;
  if (c < 0.0f || (a == 0.0f && c == 0.0f && b < 0.0f)) d.x = -d.x;
  float length2 = Dot(d, d);
  // A block of one colour has a zero axis; the factor 1 avoids the division and leaves every t at
  // zero.
  d = Scale(d, length2 > 0.0f ? 1.0f / std::sqrt(length2) : 1.0f);

  float t[16];
  float offAxis = 0.0f, tmin = 10000.0f, tmax = -10000.0f;
  for (int k = 0; k < 16; ++k) {
    Vec3 v = Sub(p[k], m);
    t[k] = Dot(v, d);
    Vec3 e = Sub(v, Scale(d, t[k]));
    offAxis += Dot(e, e);
    if (t[k] < tmin) tmin = t[k];
    if (t[k] > tmax) tmax = t[k];
  }
  // Moves the origin to the middle of the span so that lo = -hi, which PairError and the index
  // thresholds below depend on.
  float mid = (tmin + tmax) * 0.5f;
  m = Add(m, Scale(d, mid));
  for (float& tk : t) tk -= mid;
  float lo = tmin - mid, hi = tmax - mid;

  float scaledOffAxis = offAxis * (1.0f / 4080.0f);
  stats->fOffAxisErrorSum += scaledOffAxis;
  if (scaledOffAxis > kPoorFit) stats->lPoorFitBlocks += 1;

  Palette palette = PaletteFor(stats);
  float best = kSearchStart;
  // Each call lowers best by 5, even a rejected one, so a shrink must gain more than 5 to be kept.
  // If the last accepted error is 100, best becomes 95; a following 96 is rejected and best ends
  // at 90, which is the value added to the statistics.
  auto accepted = [&](float l, float h) {
    float error = PairError(t, l, h, palette);
    bool better = error < best;
    if (better) best = error;
    best -= kSearchStep;
    return better;
  };
  accepted(lo, hi);
  for (;;) {
    float l = lo * kShrink, h = hi * kShrink;
    if (l > h || !accepted(l, h)) break;
    lo = l;
    hi = h;
  }
  stats->fOnAxisErrorSum += best;
  if (best > kHighError) stats->lHighErrorBlocks += 1;

  ULONG cLo = Quantise(Add(m, Scale(d, lo)));
  ULONG cHi = Quantise(Add(m, Scale(d, hi)));
  ULONG color0 = cLo, color1 = cHi, flip = 0;
  // The four-colour mode needs color0 above color1. Swapping the ends exchanges indices 0 with 1
  // and 2 with 3, which is what the XOR with flip does to each index.
  if (cLo < cHi) {
    color0 = cHi;
    color1 = cLo;
    flip = 1;
  } else if (cLo == cHi) {
    // Equal ends select the three-colour mode, where index 3 is black. Putting every t at lo keeps
    // |t| from falling below the threshold, so only indices 0 and 1 can occur.
    for (float& tk : t) tk = lo;
  }
  output[0] = color1 << 16 | color0;
  bool differ = cLo != cHi;
  if (differ) stats->lBlockCounter += 1;

  float centre = (hi + lo) * 0.5f;
  float threshold = hi * palette.threshold;
  ULONG indices = 0;
  for (int k = 0; k < 16; ++k) {
    ULONG index = (std::fabs(t[k]) < threshold ? 2u : 0u) + (t[k] >= centre ? 1u : 0u);
    indices |= (index ^ flip) << (2 * k);
  }
  output[1] = indices;

  if (differ && IsCornerGradient(t)) stats->lGradientBlocks += 1;
}

namespace {

// 13-bit fixed-point constants of the factorised DCT.
constexpr LONG F0_298631336 = 2446, F0_390180644 = 3196, F0_541196100 = 4433, F0_765366865 = 6270,
               F0_899976223 = 7373, F1_175875602 = 9633, F1_501321110 = 12299, F1_847759065 = 15137,
               F1_961570560 = 16069, F2_053119869 = 16819, F2_562915447 = 20995, F3_072711026 = 25172;

// One 8-point pass over v[0], v[stride], ...: the row pass keeps one fractional bit for the column pass,
// which drops it again.
void Dct8(LONG* v, int stride, bool firstPass) {
  // The copy lets the results overwrite v while all eight inputs are still needed.
  LONG d[8];
  for (int i = 0; i < 8; ++i) d[i] = v[i * stride];
  LONG tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
  LONG tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
  LONG tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
  LONG tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];

  LONG tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  LONG tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  // Products carry 13 fractional bits: the row pass drops 12 and keeps one, the column pass drops
  // 13 + 1. A tile filled with 1 gives 16 in each row's first term, then (128 + 1) >> 1 = 64.
  int shift = firstPass ? 12 : 14;
  auto narrow = [shift](LONG x) { return (x + (1 << (shift - 1))) >> shift; };
  if (firstPass) {
    v[0] = (tmp10 + tmp11) << 1;
    v[4 * stride] = (tmp10 - tmp11) << 1;
  } else {
    v[0] = (tmp10 + tmp11 + 1) >> 1;
    v[4 * stride] = (tmp10 - tmp11 + 1) >> 1;
  }
  LONG z1 = (tmp12 + tmp13) * F0_541196100;
  v[2 * stride] = narrow(z1 + tmp13 * F0_765366865);
  v[6 * stride] = narrow(z1 - tmp12 * F1_847759065);

  LONG z5 = (tmp4 + tmp5 + tmp6 + tmp7) * F1_175875602;
  LONG o1 = -(tmp4 + tmp7) * F0_899976223;
  LONG o2 = -(tmp5 + tmp6) * F2_562915447;
  LONG o3 = -(tmp4 + tmp6) * F1_961570560 + z5;
  LONG o4 = -(tmp5 + tmp7) * F0_390180644 + z5;
  v[7 * stride] = narrow(tmp4 * F0_298631336 + o1 + o3);
  v[5 * stride] = narrow(tmp5 * F2_053119869 + o2 + o4);
  v[3 * stride] = narrow(tmp6 * F3_072711026 + o2 + o3);
  v[1 * stride] = narrow(tmp7 * F1_501321110 + o1 + o4);
}

constexpr LONG kSmoothActivity = 512;
constexpr LONG kMinDc = 32;
constexpr LONG kMinFirstTerms = 16;

LONG Abs(LONG v) { return v < 0 ? -v : v; }

// Smooth means little energy outside the DC and the two lowest terms, yet enough in those two to
// rule out a flat tile. The DC term equals the sum of the 64 samples, so the kMinDc test drops
// tiles that are almost black. Bits 24-31 of the pixels are ignored.
bool IsSmoothTile(const ULONG* pixels, size_t pitch, size_t x, size_t y) {
  LONG planes[3][64];
  for (size_t r = 0; r < 8; ++r) {
    const ULONG* row = pixels + (y + r) * pitch + x;
    for (size_t c = 0; c < 8; ++c)
      for (int ch = 0; ch < 3; ++ch) planes[ch][r * 8 + c] = static_cast<LONG>((row[c] >> (8 * ch)) & 0xFF);
  }
  LONG activity = 0, dc = 0, first = 0;
  for (auto& plane : planes) {
    vDct8x8(plane);
    dc += Abs(plane[0]);
    first += Abs(plane[1]) + Abs(plane[8]);
    for (int i = 2; i < 64; ++i)
      if (i != 8) activity += Abs(plane[i]);
  }
  return activity <= kSmoothActivity && dc >= kMinDc && first > kMinFirstTerms;
}

}  // namespace

void vDct8x8(LONG* coefficients) {
  for (int row = 0; row < 8; ++row) Dct8(coefficients + row * 8, 1, true);
  for (int col = 0; col < 8; ++col) Dct8(coefficients + col, 8, false);
}

LONG lDxtQualityMetric(LONG height, LONG width, const ULONG* pixels, LONG pitch) {
  // A tile needs one row and one column past it, so 8 rows or fewer hold none.
  if (!pixels || height <= 8 || width <= 8 || pitch < width) return 0;
  LONG tiles = 0, smooth = 0;
  // Because of the extra row and column, 16 rows give one row of tiles and 17 give two. The pitch
  // counts pixels, not bytes.
  for (LONG y = 0; y + 9 <= height; y += 8) {
    for (LONG x = 0; x + 9 <= width; x += 8) {
      ++tiles;
      if (IsSmoothTile(pixels, static_cast<size_t>(pitch), static_cast<size_t>(x), static_cast<size_t>(y))) ++smooth;
    }
  }
  return tiles ? smooth * 100 / tiles : 0;
}
