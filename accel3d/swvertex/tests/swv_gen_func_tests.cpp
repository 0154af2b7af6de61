// Roots, division, trigonometric, exponent and logarithm generators at both levels: four lanes against the
// test's own scalar model of the generated sequence (same operations, same order), bit for bit, and
// bounded against the true function.
#include <gtest/gtest.h>

#include <algorithm>

#include "swv_gen_rig.h"

using namespace swvtest;

namespace {

constexpr DWORD kX = Swz(0, 0, 0, 0);
constexpr DWORD kQNaNBits = 0x7FC00000;

class SwvGenFunc : public GenRig {
 protected:
  void ExpectBits(float got, float want, const std::string& what, int lane) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what << " lane " << lane << " got " << got;
    else EXPECT_EQ(Bits(got), Bits(want)) << what << " lane " << lane << " got " << got << " want " << want;
  }
  // op(v0.x) per lane into every component of o0.
  void RunUnary(DWORD op, const float (&lanes)[4], DWORD codes = kAll) {
    Input(0, 0, lanes);
    Run({Il(op, O(0), codes).src(0, V(0), kX)});
  }
};

// ---- roots and division ----

TEST_P(SwvGenFunc, SquareRootRows) {
  const float lanes[4] = {-4.0f, -0.0f, kNaN, 2.0f};
  RunUnary(187, lanes);
  EXPECT_EQ(out[0][0], kQNaNBits);
  ExpectBits(Out(1, 1), -0.0f, "sqrt(-0)", 1);
  EXPECT_TRUE(std::isnan(Out(2, 2)));
  ExpectBits(Out(3, 3), std::sqrt(2.0f), "sqrt(2)", 3);
  // The approximation: about 12 bits.
  RunUnary(184, {4.0f, 2.0f, 0.01f, 1e10f});
  for (int l = 0; l < 4; ++l) {
    const float want = 1.0f / std::sqrt(Float(in[0][0][l]));
    EXPECT_NEAR(Out(l, 0), want, want * 1.5f / 4096) << l;
  }
}

// The scalar root reads the w-selected component once and writes it wherever the write code is 1.
TEST_P(SwvGenFunc, ScalarRootWritesOneValue) {
  Splat(0, 100.0f, 400.0f, 900.0f, 0.0f);
  Input(0, 1, {16.0f, 25.0f, -1.0f, 0.0f});
  Run({Il(90, O(0), Codes(1, 1, 3, 2)).src(0, V(0), Swz(3, 2, 0, 1))});
  const float want[4] = {4.0f, 5.0f, Float(kQNaNBits), 0.0f};
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(out[l][0], Bits(want[l])) << l;
    EXPECT_EQ(out[l][1], Bits(want[l])) << l;
    EXPECT_EQ(out[l][2], Bits(1.0f)) << l;
    EXPECT_EQ(out[l][3], 0u) << l;
  }
}

TEST_P(SwvGenFunc, DivisionByZeroTakesTheControlValue) {
  Input(0, 0, {1.0f, -1.0f, 1.0f, 0.0f});
  Input(1, 0, {0.0f, 0.0f, -0.0f, 0.0f});
  const float special[4] = {3.4028235e38f, 0.0f, kInf, kInf};
  for (DWORD control = 0; control < 4; ++control)
    for (bool bStrict : {false, true}) {
      Strict(bStrict);
      Run({Il(32, O(0), kAll, control).src(0, V(0), kX).src(1, V(1), kX)});
      const std::string what = "control " + std::to_string(control) + (bStrict ? " strict" : "");
      for (int l = 0; l < 3; ++l) ExpectBits(Out(l, 0), special[control], what, l);
      if (bStrict) EXPECT_EQ(out[3][1], kQNaNBits) << what;
      else ExpectBits(Out(3, 1), special[control], what + " 0/0", 3);
    }
  Strict(false);
  // Non-zero divisors: the plain quotient.
  Input(0, 0, {6.0f, -1.0f, kInf, 1.0f});
  Input(1, 0, {3.0f, 3.0f, 2.0f, kInf});
  Run({Il(32, O(0), kAll, 2).src(0, V(0), kX).src(1, V(1), kX)});
  for (int l = 0; l < 4; ++l)
    ExpectBits(Out(l, 2), Float(in[0][0][l]) / Float(in[1][0][l]), "quotient", l);
}

// ---- sine, cosine, tangent ----

// The generated sequence step by step: reduction, then C x and the three quadratics in s = x^2.
float SinModel(float x) {
  float t = x * Float(0x3E22F983);
  t = t + 0.5f;
  t = t - std::floor(t);
  t = t * Float(0x40C90FDB);
  t = t - Float(0x40490FDB);
  const float s = t * t;
  auto q = [&](DWORD a, DWORD b) { return ((Float(a) + s) * s) + Float(b); };
  float r = t * Float(0x2F309231);
  r = r * q(0xC2367112, 0x43B06025);
  r = r * q(0xC1D2491B, 0x45DCAF16);
  return r * q(0xC2A83530, 0x451C3B82);
}
float CosModel(float x) { return SinModel(x + Float(0x3FC90FDB)); }

TEST_P(SwvGenFunc, SineAndCosineOverTheReducedRange) {
  const float pi = 3.14159265f;
  float worst = 0;
  for (int k = 0; k <= 64; k += 4) {
    float lanes[4];
    for (int l = 0; l < 4; ++l) lanes[l] = -pi + 2 * pi * static_cast<float>(k + l) / 67.0f;
    for (DWORD op : {185u, 186u}) {
      RunUnary(op, lanes);
      for (int l = 0; l < 4; ++l) {
        const float want = op == 185 ? SinModel(lanes[l]) : CosModel(lanes[l]);
        const double truth = op == 185 ? std::sin(double{lanes[l]}) : std::cos(double{lanes[l]});
        for (int c = 0; c < 4; ++c) ExpectBits(Out(l, c), want, std::to_string(op), l);
        worst = std::max(worst, static_cast<float>(std::fabs(Out(l, 0) - truth)));
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_LE(worst, 2.2e-5f);
  RunUnary(185, {0.0f, 2 * pi + 0.5f, kNaN, pi / 2});
  ExpectBits(Out(0, 0), 0.0f, "sin(0)", 0);
  EXPECT_NEAR(Out(1, 0), std::sin(0.5f), 3e-5f);
  EXPECT_TRUE(std::isnan(Out(2, 0)));
  EXPECT_NEAR(Out(3, 0), 1.0f, 2.2e-5f);
  RunUnary(186, {kNaN, 0.0f, 0.0f, 0.0f});
  EXPECT_TRUE(std::isnan(Out(0, 0)));
}

// The sine's factored polynomial in long double on the unreduced angle: the reference for what the single
// precision code may lose (the reduction and the rounding of each step), independent of its step order.
long double SinPolynomial(long double x) {
  const long double s = x * x;
  auto q = [&](DWORD a, DWORD b) { return s * s + Float(a) * s + Float(b); };
  return Float(0x2F309231) * x * q(0xC2367112, 0x43B06025) * q(0xC1D2491B, 0x45DCAF16) *
         q(0xC2A83530, 0x451C3B82);
}

// Accuracy against a long-double sine over [-pi, pi): the constants themselves are within 1e-6 up to |x| = 2
// (about 5e-8 there) and drift to 2.1e-5 at +-pi; the code stays within single-precision rounding of
// the polynomial everywhere.
TEST_P(SwvGenFunc, SineAccuracyAgainstLongDouble) {
  const long double pi = 3.14159265358979323846L;
  for (int k = -64; k < 60; k += 4) {
    float lanes[4];
    for (int l = 0; l < 4; ++l) lanes[l] = static_cast<float>(pi * (k + l + 0.37L) / 64);  // clear of the wrap at +-pi
    for (DWORD op : {185u, 186u}) {
      RunUnary(op, lanes);
      for (int l = 0; l < 4; ++l) {
        const long double x = op == 185 ? lanes[l] : lanes[l] + static_cast<long double>(Float(0x3FC90FDB));
        // The cosine's shifted angle is reduced back into [-pi, pi) before the polynomial.
        const long double r = x >= pi ? x - 2 * pi : x;
        const long double got = Out(l, 0);
        EXPECT_LE(std::fabs(got - SinPolynomial(r)), 1e-6L) << op << " at " << lanes[l];
        if (std::fabs(r) <= 2) EXPECT_LE(std::fabs(got - std::sin(r)), 1e-6L) << op << " at " << lanes[l];
        else EXPECT_LE(std::fabs(got - std::sin(r)), 2.2e-5L) << op << " at " << lanes[l];
      }
    }
  }
}

// The scalar forms read the w-selected component and write one value into every component with write
// code 1; tangent divides the sine by the cosine copy.
TEST_P(SwvGenFunc, ScalarTrigForms) {
  const float w[4] = {0.5f, -2.0f, 3.0f, 1.5707964f};
  Splat(0, 9.0f, 9.0f, 9.0f, 9.0f);
  Input(0, 0, w);
  const DWORD swz = Swz(1, 2, 3, 0);
  for (DWORD op : {88u, 18u, 92u}) {
    Run({Il(op, O(0), Codes(1, 2, 1, 3)).src(0, V(0), swz)});
    for (int l = 0; l < 4; ++l) {
      const float want = op == 88 ? SinModel(w[l]) : op == 18 ? CosModel(w[l]) : SinModel(w[l]) / CosModel(w[l]);
      if (op == 92 && l == 3) {
        EXPECT_TRUE(std::isinf(Out(l, 0)) || std::fabs(Out(l, 0)) > 1e4f) << "tan(pi/2) " << Out(l, 0);
      } else {
        ExpectBits(Out(l, 0), want, std::to_string(op), l);
        EXPECT_NEAR(Out(l, 0), op == 88 ? std::sin(w[l]) : op == 18 ? std::cos(w[l]) : std::tan(w[l]), 1e-4f);
      }
      EXPECT_EQ(out[l][2], out[l][0]) << op;
      EXPECT_EQ(out[l][1], 0u) << op;
      EXPECT_EQ(out[l][3], Bits(1.0f)) << op;
    }
  }
}

// ---- base-2 exponential and logarithm ----

// The exponential for x in [0, 1), where the split gives 2^0 and the fraction x itself.
float Exp2Model(float f) {
  auto q = [&](DWORD a, DWORD b) { return (Float(a) + f) * f + Float(b); };
  float t1 = q(0x40BAAB90, 0x411F4C41), t2 = q(0x404A5B25, 0x416BE2A7), t3 = q(0xC0559A44, 0x41F8FE67);
  t1 = t1 * Float(0x39658676);
  t2 = t2 * t3;
  t1 = t1 * t2;
  return 1.0f * t1;
}

// The exponential's product of quadratics in long double: the reference for the fraction part.
long double Exp2Polynomial(long double f) {
  auto q = [&](DWORD a, DWORD b) { return f * f + Float(a) * f + Float(b); };
  return Float(0x39658676) * q(0x40BAAB90, 0x411F4C41) * q(0x404A5B25, 0x416BE2A7) * q(0xC0559A44, 0x41F8FE67);
}

// The split makes 2^floor(x) exact, so every input carries the same fraction value scaled by a power of
// two: integers all give exp2(0) scaled, and x + n gives exp2(x) scaled, bit for bit; each within rounding
// of the long-double product and within 2.4e-8 relative of the true exponential plus that rounding.
TEST_P(SwvGenFunc, Exp2ScalesExactlyByTheIntegerPart) {
  const float fractions[4] = {0.0f, 0.25f, 0.5f, 0.875f};
  RunUnary(175, fractions);
  DWORD base[4];
  for (int l = 0; l < 4; ++l) {
    base[l] = out[l][0];
    const long double got = Out(l, 0), f = fractions[l];
    EXPECT_LE(std::fabs(got - Exp2Polynomial(f)), 2 * 1.2e-7L * got) << f;
    EXPECT_LE(std::fabs(got - std::exp2(f)), (2.4e-8L + 2 * 1.2e-7L) * got) << f;
  }
  for (int n : {-126, -20, -1, 1, 7, 24, 127}) {
    float lanes[4];
    for (int l = 0; l < 4; ++l) lanes[l] = fractions[l] + static_cast<float>(n);
    RunUnary(175, lanes);
    for (int l = 0; l < 4; ++l) ExpectBits(Out(l, 0), std::ldexp(Float(base[l]), n), "2^" + std::to_string(n), l);
    if (HasFailure()) return;
  }
}

TEST_P(SwvGenFunc, Exp2Rows) {
  for (int k = 0; k < 64; k += 4) {
    float lanes[4];
    for (int l = 0; l < 4; ++l) lanes[l] = static_cast<float>(k + l) / 64.0f;
    RunUnary(175, lanes);
    for (int l = 0; l < 4; ++l) {
      ExpectBits(Out(l, 0), Exp2Model(lanes[l]), "exp2", l);
      const double truth = std::exp2(double{lanes[l]});
      EXPECT_LE(std::fabs(Out(l, 3) - truth), truth * 2.3e-7) << lanes[l];
    }
    if (HasFailure()) return;
  }
  RunUnary(175, {0.0f, 10.0f, 200.0f, -200.0f});
  // The constants' product at f = 0 is 1 - 1.85e-8; its single-precision steps round to one ulp below 1.0.
  EXPECT_LE(std::fabs(Out(0, 0) - Exp2Polynomial(0)), 6e-8L);
  EXPECT_NEAR(Out(1, 1), 1024.0f, 1024.0f * 3e-7f);
  EXPECT_NEAR(Out(2, 2), std::ldexp(1.0f, 127), std::ldexp(1.0f, 127) * 1e-6f);
  ExpectBits(Out(3, 3), 0.0f, "exp2(-200)", 3);
  // NaN passes the clamp as its upper bound.
  RunUnary(175, {kNaN, kNaN, kNaN, kNaN}, Codes(1, 0, 3, 2));
  EXPECT_NEAR(Out(0, 0), std::ldexp(1.0f, 127), std::ldexp(1.0f, 127) * 1e-6f);
  EXPECT_EQ(out[0][1], kSentinel);
  EXPECT_EQ(out[0][2], Bits(1.0f));
  EXPECT_EQ(out[0][3], 0u);
}

class SwvGenLog2 : public SwvGenFunc {
 protected:
  static constexpr float kV[4] = {8.0f, 0.0f, -8.0f, 0.1f};
  void SetUp() override {
    SwvGenFunc::SetUp();
    for (DWORD c = 0; c < 4; ++c) Input(0, c, {kV[c], kV[(c + 1) % 4], kV[(c + 2) % 4], kV[(c + 3) % 4]});
  }
  float V0(DWORD l, DWORD c) const { return kV[(c + l) % 4]; }
  void ExpectLog(int l, DWORD c, float x) {
    if (x == 0.0f) return ExpectBits(Out(l, c), -kInf, "log2(0)", l);
    const float want = std::log2(std::fabs(x));
    EXPECT_NEAR(Out(l, c), want, std::fabs(want) * 2.9e-7f + 1e-7f) << "lane " << l << " component " << c;
  }
  DWORD Scratch(DWORD k) const { return R(ctx->aulLimits[SWV_L_TEMPS] - 32 + k); }
};

// Each component takes what the source swizzle selects for it; the magnitude is used outside strict mode,
// and a zero gives -infinity.
TEST_P(SwvGenLog2, ComponentsFollowTheSwizzle) {
  const DWORD sel[4] = {1, 0, 3, 2};
  Run({Il(177).src(0, V(0), Swz(1, 0, 3, 2))});
  for (int l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) ExpectLog(l, c, V0(l, sel[c]));
  // In strict mode the negate bit of y's slot alone makes y's input negative: NaN there only.
  Strict(true);
  Input(0, 0, {2.0f, 2.0f, 2.0f, 2.0f});
  Input(0, 1, {4.0f, 4.0f, 4.0f, 4.0f});
  Run({Il(177, O(0), Codes(1, 1, 0, 0)).src(0, V(0), Swz(1, 0, 2, 3, 2))});
  Strict(false);
  for (int l = 0; l < 4; ++l) {
    ExpectBits(Out(l, 0), 2.0f, "log2(4)", l);
    EXPECT_EQ(out[l][1], kQNaNBits) << l;
    EXPECT_EQ(out[l][2], kSentinel) << l;
  }
}

// The scale of the result modifiers is applied once, by the final copy; write codes 2 and 3 write constants.
TEST_P(SwvGenLog2, ResultModifiersApplyOnce) {
  Run({Il(177, O(0), Codes(1, 2, 3, 0), 1u << 14).src(0, V(0))});
  for (int l = 0; l < 4; ++l) {
    if (V0(l, 0) == 0.0f) ExpectBits(Out(l, 0), -kInf, "2 log2(0)", l);
    else EXPECT_NEAR(Out(l, 0), 2.0f * std::log2(std::fabs(V0(l, 0))), 2e-6f) << l;
    EXPECT_EQ(out[l][1], 0u);
    EXPECT_EQ(out[l][2], Bits(1.0f));
    EXPECT_EQ(out[l][3], kSentinel);
  }
}

// The parser's scratch temporary as the destination (an instruction split because it wrote its own source)
// keeps every component it was given.
TEST_P(SwvGenLog2, ParserScratchAsDestination) {
  const DWORD sel[4] = {3, 2, 1, 0};
  Run({Il(177, Scratch(1)).src(0, V(0), Swz(3, 2, 1, 0)), Il(71).src(0, Scratch(1))});
  for (int l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) ExpectLog(l, c, V0(l, sel[c]));
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvGenFunc, ::testing::ValuesIn(kLevels), LevelName);

INSTANTIATE_TEST_SUITE_P(Levels, SwvGenLog2, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
