// The double-precision generators: one double per lane in a component pair of each source (low dword in x,
// high dword in y), checked bit for bit against the same operations in C++ doubles. SSE2 only: the SSE
// level refuses them with status 4 before emitting anything.
#include <gtest/gtest.h>

#include <cmath>

#include "swv_gen_rig.h"

using namespace swvtest;

namespace {

const double kDNaN = std::numeric_limits<double>::quiet_NaN(), kDInf = std::numeric_limits<double>::infinity();

// Copying the bytes avoids an aliasing violation. On little-endian x86, w[0] holds the low half of
// the mantissa, and w[1], which Hi returns, holds the sign, the exponent and the top mantissa
// bits.
DWORD Lo(double d) {
  DWORD w[2];
  memcpy(w, &d, 8);
  return w[0];
}
DWORD Hi(double d) {
  DWORD w[2];
  memcpy(w, &d, 8);
  return w[1];
}

// The suite is instantiated for every entry of kLevels, so each test first asks Sse2Level whether
// it applies and skips itself if not. A new test needs the same guard, because the SSE level
// refuses these opcodes.
class SwvGenDouble : public GenRig {
 protected:
  bool Sse2Level() const { return (GetParam().caps & SWV_CAP_SSE2) != 0; }
  void Doubles(DWORD reg, const double (&lanes)[4]) {
    for (DWORD l = 0; l < 4; ++l) InputDouble(reg, 0, l, lanes[l]);
  }
  // One builder serves the two- and three-operand opcodes: v2 is attached even where the operation
  // has no third operand.
  static Il Op(DWORD op, DWORD codes = kAll) {
    return Il(op, O(0), codes).src(0, V(0)).src(1, V(1)).src(2, V(2));
  }
  // Exact bits; NaN matches any NaN.
  void ExpectDouble(double got, double want, const std::string& what) {
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
      return;
    }
    // Comparing dwords instead of using == keeps the signed zeros apart: 0.0 == -0.0 is true, but
    // their high dwords are 0 and 0x80000000.
    EXPECT_EQ(Lo(got), Lo(want)) << what << " got " << got << " want " << want;
    EXPECT_EQ(Hi(got), Hi(want)) << what << " got " << got << " want " << want;
  }
  void ExpectUntouched(DWORD l, DWORD c, const std::string& what) {
    EXPECT_EQ(out[l][c], kSentinel) << what << " lane " << l << " component " << c;
  }
};

TEST_P(SwvGenDouble, ArithmeticRows) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  // Lane 2 covers overflow: 1e300 * 1e10 exceeds the double range, so the product is infinity and
  // stays so after -1e300 is added.
  const double a[4] = {1.5, -3.25, 1e300, 0.1}, b[4] = {2.0, 0.5, 1e10, 3.0}, c[4] = {-1.0, 7.0, -1e300, 0.2};
  Doubles(0, a);
  Doubles(1, b);
  Doubles(2, c);
  const struct {
    DWORD op;
    double (*f)(double, double, double);
  } rows[] = {{192, [](double x, double y, double) { return x + y; }},
              {193, [](double x, double y, double) { return x * y; }},
              {208, [](double x, double y, double) { return x / y; }},
              {198, [](double x, double y, double z) {
                 // The volatile store forces the product to be rounded to double, so the compiler
                 // cannot fuse the two steps into one multiply-add with a single rounding.
                 volatile double p = x * y;  // two roundings
                 return p + z;
               }}};
  for (const auto& row : rows) {
    Run({Op(row.op)});
    for (DWORD l = 0; l < 4; ++l) {
      ExpectDouble(OutDouble(0, l), row.f(a[l], b[l], c[l]), std::to_string(row.op));
      // All four write codes are 1 here, yet the result goes to x/y alone, so z and w must still
      // hold the sentinel.
      ExpectUntouched(l, 2, std::to_string(row.op));
      ExpectUntouched(l, 3, std::to_string(row.op));
    }
  }
  // Multiply-add rounds the product first: (1 + 2^-52)(1 - 2^-52) - 1 is 0, not -2^-104.
  const double e = std::ldexp(1.0, -52);
  Doubles(0, {1 + e, 1 + e, 2.0, 1.0});
  Doubles(1, {1 - e, 1 - e, 3.0, 1.0});
  Doubles(2, {-1.0, -1.0, 1.0, 0.0});
  Run({Op(198)});
  ExpectDouble(OutDouble(0, 0), 0.0, "mad rounding");
  ExpectDouble(OutDouble(0, 2), 7.0, "mad");
}

// The pair lands in x/y only when both write codes are 1; any other combination writes z/w by their codes.
TEST_P(SwvGenDouble, PairPlacementByWriteCodes) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  Doubles(0, {1.0, 2.0, 3.0, 4.0});
  Doubles(1, {0.5, 0.5, 0.5, 0.5});
  Run({Op(192, Codes(0, 0, 1, 1))});
  for (DWORD l = 0; l < 4; ++l) {
    ExpectDouble(OutDouble(2, l), l + 1.5, "z/w");
    ExpectUntouched(l, 0, "x");
    ExpectUntouched(l, 1, "y");
  }
  // The x code is 1 but the y code is not, so the pair goes to z/w and x stays untouched despite
  // its own code. The w code is 0, so only the low dword is stored, in z.
  Run({Op(192, Codes(1, 0, 1, 0))});
  for (DWORD l = 0; l < 4; ++l) {
    EXPECT_EQ(out[l][2], Lo(l + 1.5)) << l;
    ExpectUntouched(l, 0, "x of x/z");
    ExpectUntouched(l, 3, "w of x/z");
  }
}

TEST_P(SwvGenDouble, CompareMasksInX) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  Doubles(0, {kDNaN, 1.0, 2.0, 0.5});
  Doubles(1, {1.0, 1.0, 1.0, 1.0});
  const struct {
    DWORD op;
    bool strict;
    // The lanes compare NaN, 1, 2 and 0.5 with 1. Opcode 203 is not-equal, 204 equal, 205
    // greater-or-equal and 206 less-than. NaN makes 203 true and 204 and 206 false in the modes
    // tested; 205 takes NaN as true outside strict mode and as false in it.
    DWORD want[4];
  } rows[] = {{203, false, {~0u, 0, ~0u, ~0u}}, {204, false, {0, ~0u, 0, 0}},   {205, false, {~0u, ~0u, ~0u, 0}},
              {206, false, {0, 0, 0, ~0u}},     {205, true, {0, ~0u, ~0u, 0}}, {203, true, {~0u, 0, ~0u, ~0u}}};
  for (const auto& row : rows) {
    Strict(row.strict);
    Run({Op(row.op)});
    const std::string what = std::to_string(row.op) + (row.strict ? " strict" : "");
    for (DWORD l = 0; l < 4; ++l) {
      EXPECT_EQ(out[l][0], row.want[l]) << what << " lane " << l;
      for (DWORD c = 1; c < 4; ++c) ExpectUntouched(l, c, what);
    }
  }
  // The last row leaves strict mode on, and the setting outlives a Run, so it is cleared before
  // the next case. Equality goes by value, not bits: 0.0 and -0.0 match.
  Strict(false);
  Doubles(0, {kDInf, -kDInf, 0.0, -0.0});
  Doubles(1, {kDInf, 0.0, -0.0, 0.0});
  Run({Op(204)});
  const DWORD eq[4] = {~0u, 0, ~0u, ~0u};
  for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(out[l][0], eq[l]) << l;
}

// ---- conversions and decomposition ----

TEST_P(SwvGenDouble, FloatDoubleRoundTrip) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  const float f[4] = {1.5f, -0.1f, 3.0e38f, -kInf};
  Input(0, 0, f);
  Run({Il(195).src(0, V(0))});
  for (DWORD l = 0; l < 4; ++l) ExpectDouble(OutDouble(0, l), double{f[l]}, "195");
  // The first instruction leaves a double in r0.xy, and the second narrows it into all four
  // components. Every float is exact as a double, so the trip must return the same bits.
  Run({Il(195, R(0)).src(0, V(0)), Il(194).src(0, R(0))});
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[l][c], Bits(f[l])) << l << " " << c;
  // Round to nearest; write codes apply to the four floats.
  Doubles(0, {1 + std::ldexp(1.0, -30), 1 + std::ldexp(1.0, -23) * 1.5, 1e300, kDNaN});
  // Write code 1 stores the result, 2 stores 0.0, 3 stores 1.0 and 0 leaves the component alone.
  Run({Il(194, O(0), Codes(1, 2, 3, 0)).src(0, V(0))});
  const float want[4] = {1.0f, 1.0f + 2 * std::ldexp(1.0f, -23), kInf, kNaN};
  for (DWORD l = 0; l < 4; ++l) {
    if (std::isnan(want[l])) EXPECT_TRUE(std::isnan(Out(l, 0)));
    else EXPECT_EQ(out[l][0], Bits(want[l])) << l;
    EXPECT_EQ(out[l][1], 0u);
    EXPECT_EQ(out[l][2], Bits(1.0f));
    ExpectUntouched(l, 3, "194 w");
  }
}

TEST_P(SwvGenDouble, FractionalPartTowardZero) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  // The fraction keeps the sign of its input: -2.75 gives -0.75, where a floor would give 0.25.
  // Whole numbers give +0.0, even -7, and infinities give NaN. 4503599627370495.5 is 2^52 - 0.5,
  // the largest double with a fractional part, and 1 - 2^-53 must not round up to 1.
  const struct {
    double in[4], want[4];
  } rows[] = {{{2.75, -2.75, std::ldexp(1.0, 60), kDInf}, {0.75, -0.75, 0.0, kDNaN}},
              {{-kDInf, kDNaN, 0.5, -1e-300}, {kDNaN, kDNaN, 0.5, -1e-300}},
              {{std::ldexp(1.0, 52) + 1, 4503599627370495.5, -7.0, 1.0 - std::ldexp(1.0, -53)},
               {0.0, 0.5, 0.0, 1.0 - std::ldexp(1.0, -53)}}};
  for (const auto& row : rows) {
    Doubles(0, row.in);
    Run({Il(197, O(0), Codes(0, 0, 1, 1)).src(0, V(0))});
    for (DWORD l = 0; l < 4; ++l) ExpectDouble(OutDouble(2, l), row.want[l], "frac(" + std::to_string(row.in[l]) + ")");
  }
}

TEST_P(SwvGenDouble, MantissaAndExponent) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  Doubles(0, {8.0, 0.0, -0.0, -3.0});
  Run({Il(191).src(0, V(0))});
  // The mantissa's magnitude lies in [0.5, 1): 8 is 0.5 * 2^4 and -3 is -0.75 * 2^2. Zeros give
  // exponent 0 and keep their sign in the mantissa.
  const struct {
    int32_t exponent;
    double mantissa;
  } want[4] = {{4, 0.5}, {0, 0.0}, {0, -0.0}, {2, -0.75}};
  for (DWORD l = 0; l < 4; ++l) {
    // With all codes 1, x is written as zero, y holds the exponent as an integer rather than a
    // float, and z/w hold the mantissa pair.
    EXPECT_EQ(out[l][0], 0u) << l;
    EXPECT_EQ(static_cast<int32_t>(out[l][1]), want[l].exponent) << l;
    ExpectDouble(OutDouble(2, l), want[l].mantissa, "frexp mantissa " + std::to_string(l));
  }
  // Only the components with write code 1.
  Run({Il(191, O(0), Codes(0, 1, 0, 0)).src(0, V(0))});
  for (DWORD l = 0; l < 4; ++l) {
    EXPECT_EQ(static_cast<int32_t>(out[l][1]), want[l].exponent) << l;
    for (DWORD c : {0u, 2u, 3u}) ExpectUntouched(l, c, "frexp y only");
  }
}

TEST_P(SwvGenDouble, ExponentAdjustment) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  // N is the biased exponent after n is added. For 1.0 it starts at 1023, so n = 1023 gives 2046,
  // still finite, and n = 1024 gives infinity. N of 0 or less yields a signed zero, not a
  // denormal. Zeros, infinities and NaN ignore n.
  const struct {
    double a;
    int32_t n;
    double want;
  } rows[] = {
      {1.5, 3, 12.0},
      {-1.5, -1022, -std::ldexp(1.5, -1022)},
      {1.0, 1023, std::ldexp(1.0, 1023)},  // biased exponent 2046 is finite
      {-1.0, 1024, -kDInf},                // N = 2047
      {1.0, 5000, kDInf},
      {1.0000000000000002, -1023, 0.0},  // N = 0: a signed zero, the low dword cleared
      {-1.0, -1100, -0.0},
      {-0.0, 5, -0.0},
      {kDInf, -3, kDInf},
      {kDNaN, 1, kDNaN},
      {3.0, 0, 3.0},
      {-kDInf, 2000, -kDInf},
  };
  // Each pass loads four rows, one per lane, so the number of rows must stay a multiple of four or
  // the last pass reads beyond the table.
  for (size_t first = 0; first < sizeof rows / sizeof rows[0]; first += 4) {
    for (DWORD l = 0; l < 4; ++l) {
      InputDouble(0, 0, l, rows[first + l].a);
      // The exponent goes in as a raw integer, not a float. Inputs are indexed by register,
      // component and lane, while out is indexed by lane and then component.
      in[1][0][l] = static_cast<DWORD>(rows[first + l].n);
    }
    for (DWORD codes : {kAll, Codes(0, 0, 1, 1)}) {
      Run({Il(196, O(0), codes).src(0, V(0)).src(1, V(1))});
      for (DWORD l = 0; l < 4; ++l) {
        const auto& row = rows[first + l];
        const std::string what = "ldexp(" + std::to_string(row.a) + ", " + std::to_string(row.n) + ")";
        ExpectDouble(OutDouble(2, l), row.want, what + " z/w");
        // Unlike the arithmetic opcodes, this one fills both pairs when all codes are 1.
        if (codes == kAll) ExpectDouble(OutDouble(0, l), row.want, what + " x/y");
        else ExpectUntouched(l, 0, what);
      }
    }
  }
}

TEST_P(SwvGenDouble, SseLevelRefusesThem) {
  if (Sse2Level()) GTEST_SKIP() << "SSE level only";
  // These are all the opcodes the tests above run, so a double generator added there belongs in
  // this list too. Compile is used because its status is what is checked.
  for (DWORD op : {192u, 193u, 198u, 203u, 204u, 205u, 206u, 208u, 191u, 194u, 195u, 196u, 197u}) {
    EXPECT_EQ(Compile({Op(op)}), SWV_ERR_UNSUPPORTED) << op;
    EXPECT_TRUE(body.empty()) << op;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvGenDouble, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
