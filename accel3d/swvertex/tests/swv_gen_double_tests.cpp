// The double-precision generators: one double per lane in a component pair of each source (low dword in x,
// high dword in y), checked bit for bit against the same operations in C++ doubles. SSE2 only: the SSE
// level refuses them with status 4 before emitting anything.
#include <gtest/gtest.h>

#include <cmath>

#include "swv_gen_rig.h"

using namespace swvtest;

namespace {

const double kDNaN = std::numeric_limits<double>::quiet_NaN(), kDInf = std::numeric_limits<double>::infinity();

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

class SwvGenDouble : public GenRig {
 protected:
  bool Sse2Level() const { return (GetParam().caps & SWV_CAP_SSE2) != 0; }
  void Doubles(DWORD reg, const double (&lanes)[4]) {
    for (DWORD l = 0; l < 4; ++l) InputDouble(reg, 0, l, lanes[l]);
  }
  static Il Op(DWORD op, DWORD codes = kAll) {
    return Il(op, O(0), codes).src(0, V(0)).src(1, V(1)).src(2, V(2));
  }
  // Exact bits; NaN matches any NaN.
  void ExpectDouble(double got, double want, const std::string& what) {
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
      return;
    }
    EXPECT_EQ(Lo(got), Lo(want)) << what << " got " << got << " want " << want;
    EXPECT_EQ(Hi(got), Hi(want)) << what << " got " << got << " want " << want;
  }
  void ExpectUntouched(DWORD l, DWORD c, const std::string& what) {
    EXPECT_EQ(out[l][c], kSentinel) << what << " lane " << l << " component " << c;
  }
};

TEST_P(SwvGenDouble, ArithmeticRows) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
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
                 volatile double p = x * y;  // two roundings
                 return p + z;
               }}};
  for (const auto& row : rows) {
    Run({Op(row.op)});
    for (DWORD l = 0; l < 4; ++l) {
      ExpectDouble(OutDouble(0, l), row.f(a[l], b[l], c[l]), std::to_string(row.op));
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
  Strict(false);
  Doubles(0, {kDInf, -kDInf, 0.0, -0.0});
  Doubles(1, {kDInf, 0.0, -0.0, 0.0});
  Run({Op(204)});
  const DWORD eq[4] = {~0u, 0, ~0u, ~0u};
  for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(out[l][0], eq[l]) << l;
}

TEST_P(SwvGenDouble, SseLevelRefusesThem) {
  if (Sse2Level()) GTEST_SKIP() << "SSE level only";
  for (DWORD op : {192u, 193u, 198u, 203u, 204u, 205u, 206u, 208u}) {
    EXPECT_EQ(Compile({Op(op)}), SWV_ERR_UNSUPPORTED) << op;
    EXPECT_TRUE(body.empty()) << op;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvGenDouble, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
