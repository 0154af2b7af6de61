// Numeric and format helpers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "core/surf_record.h"

namespace {

// The first two arguments are the integer bits, sign included, and the fraction bits. In 4.4 the
// step is 1/16, so 1.99 * 16 = 31.84 becomes 31, and the upper clamp of 7.875 gives 126, one less
// than the largest word. NaN has to give 0.
TEST(Numeric, FloatToFixedClampsBelowTheTopAndTruncates) {
  struct Case {
    ULONG a, b;
    FLOAT v;
    LONG expected;
  } cases[] = {
      {4, 4, 100.0f, 126},   // clamped to 8 - 1/8
      {4, 4, -100.0f, -128},
      {4, 4, 1.99f, 31},     // truncated toward zero
      {4, 4, -1.99f, -31},
      {12, 4, 3.5f, 56},
      {4, 4, std::numeric_limits<FLOAT>::quiet_NaN(), 0},
      {32, 8, 1e20f, 0x7FFFFFFF},  // beyond the word: the largest value, not a wrapped one
  };
  for (const Case& c : cases) EXPECT_EQ(lFloatToFixed(c.a, c.b, c.v), c.expected) << c.v;
}

// Half floats and clear values: a value in, the word out.
TEST(Numeric, HalfFloatsAndClearValues) {
  const FLOAT inf = std::numeric_limits<FLOAT>::infinity();
  struct Half {
    FLOAT v;
    ULONG half;
  } halves[] = {
      {1.0f, 0x3C00},      {-2.0f, 0xC000},    {65504.0f, 0x7BFF},  {1.0e6f, 0x7BFF},
      {-1.0e6f, 0xFBFF},   {inf, 0x7C00},      {-inf, 0xFC00},      {std::numeric_limits<FLOAT>::quiet_NaN(), 0xFE00},
      {0.0f, 0x0000},      {1.00146484f, 0x3C01},  // 1 + 1.5 steps: truncated, not rounded up
      {std::ldexp(1.0f, -20), 0x0010},                 // a half denormal, with no flush to zero
      {std::ldexp(1.0f, -24), 0x0001},                 {1.0e-30f, 0x0000},
  };
  for (const Half& h : halves) {
    // The value sits in the first and last place, so both the low half of one word and the high
    // half of the other are tested.
    const FLOAT in[4] = {h.v, 0.0f, 0.0f, h.v};
    ULONG out[2];
    vFloat4ToHalf4(in, out);
    EXPECT_EQ(out[0] & 0xFFFF, h.half) << h.v;
    EXPECT_EQ(out[1] >> 16, h.half) << h.v;
  }
  const FLOAT fourth[4] = {1.0f, 2.0f, -2.0f, 0.5f};
  ULONG out[2];
  vFloat4ToHalf4(fourth, out);
  // Two halves share a word with the earlier one in the low bits: 2.0 is 0x4000 and 1.0 is 0x3C00,
  // giving 0x40003C00.
  EXPECT_EQ(out[0], 0x40003C00u);
  EXPECT_EQ(out[1], 0x3800C000u);

  // Narrow channels are widened to eight bits: in format 26 the digits of 0x1234 double to
  // 0x11223344, and one step of five-bit blue becomes 8. Formats 23, 24 and 30 carry no alpha and
  // get 0xFF. Formats 80, 82 and 83 return the bits of a float between 0 and 1 instead of a
  // colour.
  struct Clear {
    ULONG format, value, argb;
  } clears[] = {
      {23, 0xF800, 0xFFFF0000}, {23, 0x07E0, 0xFF00FF00}, {23, 0x0001, 0xFF000008},
      {24, 0x7C00, 0xFFFF0000}, {25, 0x7C00, 0x00FF0000}, {25, 0x801F, 0xFF0000FF},
      {26, 0x1234, 0x11223344}, {30, 0x0234, 0xFF223344}, {21, 0x12345678, 0x12345678},
      {80, 0xFFFF, std::bit_cast<ULONG>(65535.0f * (1.0f / 65535.0f))},
      {83, 0xFFFFFF, std::bit_cast<ULONG>(16777215.0f * (1.0f / 16777215.0f))},
      {82, 0x80000000, std::bit_cast<ULONG>(0.5f)},
  };
  for (const Clear& c : clears) EXPECT_EQ(ulClearValueToArgb(c.format, c.value), c.argb) << c.format << " " << c.value;
}

// Fills the elements in the order given and leaves the rest, and ulKind, at zero. The list may
// hold at most 16 values, as nothing stops the index.
Matrix4 Matrix(std::initializer_list<FLOAT> e) {
  Matrix4 m{};
  int k = 0;
  for (FLOAT v : e) m.e[k++] = v;
  return m;
}

TEST(Numeric, MatrixKinds) {
  // The last four elements decide the kind. A 2 in the corner alone makes the matrix projective,
  // values in e[12] to e[14] also make it uneven, and a translation in e[3], e[7] and e[11] leaves
  // the kind at zero.
  Matrix4 m = Matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2});
  dClassifyMatrix(&m);
  EXPECT_EQ(m.ulKind, MATRIX_PROJECTIVE);
  m = Matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1});
  dClassifyMatrix(&m);
  EXPECT_EQ(m.ulKind, MATRIX_PROJECTIVE | MATRIX_UNEVEN_PROJECTIVE);
  m = Matrix({2, 0, 0, 5, 0, 2, 0, 6, 0, 0, 2, 7, 0, 0, 0, 1});
  dClassifyMatrix(&m);
  EXPECT_EQ(m.ulKind, 0u);
  Matrix4 id;
  vMatrixIdentity(&id);
  Matrix4 out;
  dMatrixMultiply(&id, &out, &m);
  EXPECT_EQ(out.e[3], 5.0f);
  // b x a: a translation after a scale.
  Matrix4 t = Matrix({1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1});
  Matrix4 s = Matrix({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1});
  // The output is the middle argument, and the last matrix is the left factor. Here e[3] stays 1;
  // in the other order the scale would double it to 2.
  dMatrixMultiply(&s, &out, &t);
  EXPECT_EQ(out.e[0], 2.0f);
  EXPECT_EQ(out.e[3], 1.0f);
  FLOAT plane[4];
  const FLOAT v[4] = {1, 1, 1, 1};
  vTransformPlane(&out, plane, v);
  // Each output is a row times the vector: 2 * 1 + 1 * 1 = 3 for the first row and 2 + 3 = 5 for
  // the third.
  EXPECT_EQ(plane[0], 3.0f);
  EXPECT_EQ(plane[2], 5.0f);
  EXPECT_EQ(plane[3], 1.0f);
}

// Because the result is transposed, the translation lands in e[12] to e[14] and e[3] is zero. For
// x it is -4 * 0.5 = -2.
TEST(Numeric, InverseIsTheTransposeOfTheInverse) {
  // Scale 2 and translation (4, 6, 8): the inverse scales by 1/2 and moves by (-2, -3, -4).
  Matrix4 m = Matrix({2, 0, 0, 4, 0, 2, 0, 6, 0, 0, 2, 8, 0, 0, 0, 1});
  Matrix4 out;
  vMatrixIdentity(&out);  // a stale identity mark must not survive
  ASSERT_EQ(dMatrixInverse(&out, &m), 0);
  EXPECT_EQ(out.ulKind & MATRIX_IDENTITY, 0u);
  EXPECT_FLOAT_EQ(out.e[0], 0.5f);
  EXPECT_FLOAT_EQ(out.e[12], -2.0f);
  EXPECT_FLOAT_EQ(out.e[13], -3.0f);
  EXPECT_FLOAT_EQ(out.e[14], -4.0f);
  EXPECT_EQ(out.e[3], 0.0f);
  // The general path agrees with the affine one.
  Matrix4 g = m;
  // The kind selects the path. Marking an affine matrix as projective forces the general one, so
  // both can be compared on the same input.
  g.ulKind = MATRIX_PROJECTIVE;
  Matrix4 outG;
  ASSERT_EQ(dMatrixInverse(&outG, &g), 0);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(outG.e[k], out.e[k], 1e-6) << k;
  // Singular: -1 and the identity.
  Matrix4 singular = Matrix({1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  // The second row is twice the first, so there is no inverse. The output is overwritten with the
  // identity and its mark, which is what a caller that ignores the result will use.
  EXPECT_EQ(dMatrixInverse(&out, &singular), -1);
  EXPECT_EQ(out.ulKind, MATRIX_IDENTITY);
  EXPECT_EQ(out.e[5], 1.0f);
}

TEST(Numeric, ColoursAndSrgb) {
  FLOAT c[4];
  // The packed colour is alpha, red, green, blue from the top byte down, while the floats come out
  // as red, green, blue, alpha.
  vColorToFloat4(0x80FF0033, c);
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_FLOAT_EQ(c[2], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(c[3], 0x80 / 255.0f);
  // Only the bits that format 23 can hold count, and they are scaled to their own maximum: 0xF8
  // keeps 31 of 31 and 0xFC keeps 63 of 63, so both give exactly 1.
  vColorUnpack(0xFFF8FC00, 23, c);
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_FLOAT_EQ(c[1], 1.0f);
  EXPECT_FLOAT_EQ(c[2], 0.0f);
  vColorUnpack(0xC00FFC00, 35, c);
  EXPECT_FLOAT_EQ(c[0], 0.0f);
  EXPECT_FLOAT_EQ(c[1], 1.0f);
  EXPECT_FLOAT_EQ(c[3], 1.0f);
  vColorUnpack(0x12345678, 50, c);  // any other format: plain unpacking
  EXPECT_FLOAT_EQ(c[0], 0x34 / 255.0f);
  FLOAT rgb[3] = {0.001f, 1.0f, 0.5f};
  vLinearToSrgb3(rgb);
  // Small values lie on the straight part of the sRGB curve, a plain factor of 12.92; 0.5 takes
  // the power branch.
  EXPECT_FLOAT_EQ(rgb[0], 0.001f * 12.92f);
  EXPECT_NEAR(rgb[1], 1.0f, 1e-4);
  EXPECT_NEAR(rgb[2], 0.7354f, 1e-3);
}

TEST(Numeric, FormatMappings) {
  const ULONG dxt1 = MakeFourcc('D', 'X', 'T', '1'), zyn2 = MakeFourcc('Z', 'Y', 'N', '2');
  struct Case {
    // The two mappings differ only for the compressed formats in this list, and an unknown format
    // gives 0 in both.
    ULONG in, blt, block;
  } cases[] = {{21, 81, 81}, {23, 77, 77}, {61, 77, 77}, {116, 1, 1}, {dxt1, 13, 70}, {zyn2, 2, 75},
               {MakeFourcc('N', 'V', '1', '2'), 149, 149}, {MakeFourcc('D', 'X', 'T', '5'), 2, 72}, {999, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ulD3dToBltFormat(c.in), c.blt) << c.in;
    EXPECT_EQ(ulBltFormatBlockCode(c.in), c.block) << c.in;
  }
  EXPECT_EQ(ulBltFormatToD3d(77), 23u);
  EXPECT_EQ(ulBltFormatToD3d(5), 21u);
  // Depth changes the code only for some inputs: 81 at 32 bits becomes 25, while 145 at 32 bits
  // and 81 at 24 bits come back unchanged.
  EXPECT_EQ(ulBltFormatForBpp(32, 81), 25u);
  EXPECT_EQ(ulBltFormatForBpp(32, 145), 145u);
  EXPECT_EQ(ulBltFormatForBpp(24, 81), 81u);
  for (ULONG mode = 0; mode < 20; ++mode) {
    const bool in = mode == 3 || mode == 7 || mode == 11 || mode == 13 || mode == 15 || mode == 16 || mode == 17;
    EXPECT_EQ(bHwAaModeInSet(mode), in ? TRUE : FALSE) << mode;
  }
  SurfRecord s{};
  EXPECT_EQ(ulBlockShift(&s), 0u);
  s.ulFormatCode = dxt1;
  // The shift is the base-two logarithm of the bytes in a block: a DXT1 block has 8 bytes, 1 << 3.
  // A record without a compressed format gives 0.
  EXPECT_EQ(ulBlockShift(&s), 3u);
  s.ulFormatCode = zyn2;
  EXPECT_EQ(ulBlockShift(&s), 4u);
}

}  // namespace
