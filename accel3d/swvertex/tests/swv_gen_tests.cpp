// The opcode generators run at both levels: one-instruction programs over four lanes, against the test's
// own scalar computation of the same values.
#include <gtest/gtest.h>

#include <functional>

#include "swv_gen_rig.h"

using namespace swvtest;

namespace {

constexpr DWORD kRcppsRow = 61, kCmppsRow = 70, kMovssRow = 86, kCvttps2piRow = 76, kCvttps2dqRow = 157;

class SwvGen : public GenRig {
 protected:
  // Exact bits; NaN matches any NaN.
  void ExpectBits(float got, float want, const char* what, int lane) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what << " lane " << lane << " got " << got;
    else EXPECT_EQ(Bits(got), Bits(want)) << what << " lane " << lane << " got " << got << " want " << want;
  }
  void ExpectNear(float got, float want, float rel, const char* what, int lane) {
    if (std::isnan(want) || std::isinf(want) || want == 0.0f) return ExpectBits(got, want, what, lane);
    EXPECT_NEAR(got, want, std::fabs(want) * rel) << what << " lane " << lane;
  }
  // op(v0.x) per lane into every component of o0.
  void RunUnary(DWORD op, const float (&lanes)[4], DWORD control = 0) {
    Input(0, 0, lanes);
    Run({Il(op, O(0), kAll, control).src(0, V(0), Swz(0, 0, 0, 0))});
  }
};

// ---- rounding, fraction, sign, absolute value: every lane against the scalar reference ----

float Floor(float x) { return std::isnan(x) || std::fabs(x) >= 16777216.0f ? x : std::floor(x) + 0.0f; }
float Ceil(float x) { return std::ceil(x); }
float Trunc(float x) { return std::trunc(x); }
// Ties to even; a zero result is +0.0 (the conversion yields no sign).
float Nearest(float x) {
  if (std::isnan(x) || std::fabs(x) >= 16777216.0f) return x;
  const float r = std::nearbyint(x);
  return r == 0.0f ? 0.0f : r;
}
float MinPs(float a, float b) { return a < b ? a : b; }
float MaxPs(float a, float b) { return a > b ? a : b; }
float Frac(float x) {
  const float m = MaxPs(MinPs(x, 16777216.0f), -16777216.0f);
  return m - Floor(m);
}
float Sign(float x) { return x != 0.0f || std::isnan(x) ? (std::signbit(x) ? -1.0f : 1.0f) : 0.0f; }
float Abs(float x) { return std::fabs(x); }
float Wrap(float x) {
  float t = x / 6.2831855f;
  t = t + 0.5f;
  t = t - Trunc(t);
  t = t * 6.2831855f;
  return t - 3.1415927f;
}

struct UnaryRow {
  const char* what;
  DWORD op;
  float (*ref)(float);
};

TEST_P(SwvGen, UnaryLanesMatchTheReference) {
  const float kValues[][4] = {
      {kNaN, -0.0f, 0.0f, kInf},      {-kInf, 1e-40f, -1e-40f, -2.5f},  {2.5f, -2.0f, -0.5f, -0.7f},
      {0.3f, 1.2f, 2.7f, -1.5f},      {3.0e8f, -3.0e9f, 8388609.5f, 1e30f}, {-0.25f, 3.5f * 3.1415927f, 3.1415927f, -4 * 3.1415927f},
      {-std::numeric_limits<float>::quiet_NaN(), 0.5f, -3.2f, 2147483648.0f},
  };
  const UnaryRow rows[] = {
      {"floor", 181, Floor}, {"floor48", 48, Floor}, {"ceil", 182, Ceil}, {"ceil11", 11, Ceil},
      {"trunc", 183, Trunc}, {"round", 180, Nearest}, {"frac", 49, Frac}, {"sign", 87, Sign},
      {"abs", 1, Abs},       {"wrap", 77, Wrap},
  };
  for (const UnaryRow& row : rows)
    for (const auto& lanes : kValues) {
      RunUnary(row.op, lanes);
      for (int l = 0; l < 4; ++l) {
        const float want = row.ref(lanes[l]);
        if (row.op == 77 && (std::isnan(lanes[l]) || std::isinf(lanes[l]))) continue;
        for (DWORD c = 0; c < 4; ++c) ExpectBits(Out(l, c), want, row.what, l);
      }
    }
}

// The rows the issue names, each a lane.
TEST_P(SwvGen, NamedRoundingRows) {
  RunUnary(181, {-2.5f, -0.0f, 2.5f, -2.0f});
  ExpectBits(Out(0, 0), -3.0f, "floor(-2.5)", 0);
  ExpectBits(Out(1, 0), 0.0f, "floor(-0)", 1);
  RunUnary(182, {-0.5f, 2.5f, -2.5f, 0.0f});
  ExpectBits(Out(0, 0), -0.0f, "ceil(-0.5)", 0);
  RunUnary(183, {-0.7f, kNaN, 3.0e9f, -3.0e9f});
  ExpectBits(Out(0, 0), -0.0f, "trunc(-0.7)", 0);
  EXPECT_TRUE(std::isnan(Out(1, 0)));
  ExpectBits(Out(2, 0), 3.0e9f, "trunc(3e9)", 2);  // integral already: kept
  RunUnary(180, {1.2f, 2.7f, 2.5f, -1.5f});
  for (int l = 0; l < 4; ++l) ExpectBits(Out(l, 0), (float[]){1.0f, 3.0f, 2.0f, -2.0f}[l], "round", l);
  RunUnary(49, {3.0e8f, -0.25f, 0, 0});
  ExpectBits(Out(0, 0), 0.0f, "frac(3e8)", 0);
  ExpectBits(Out(1, 0), 0.75f, "frac(-0.25)", 1);
}

// ---- two- and three-source arithmetic ----

TEST_P(SwvGen, ArithmeticRows) {
  Input(0, 0, {-7.0f, 5.0f, 7.5f, -0.0f});
  Input(1, 0, {2.0f, 0.0f, -2.0f, 3.0f});
  Input(2, 0, {10.0f, 1.0f, -1.0f, 0.5f});
  const DWORD x = Swz(0, 0, 0, 0);
  struct Row {
    const char* what;
    Il il;
    float want[4];
  } rows[] = {
      {"fmod", Il(70).src(0, V(0), x).src(1, V(1), x), {-1.0f, 5.0f, 1.5f, 0.0f}},
      {"add", Il(3).src(0, V(0), x).src(1, V(1), x), {-5.0f, 5.0f, 5.5f, 3.0f}},
      {"sub", Il(91).src(0, V(0), x).src(1, V(1), x), {-9.0f, 5.0f, 9.5f, -3.0f}},
      {"-a + -b", Il(3).src(0, V(0), Swz(0, 0, 0, 0, 15)).src(1, V(1), Swz(0, 0, 0, 0, 15)), {5.0f, -5.0f, -5.5f, -3.0f}},
      {"-a - b", Il(91).src(0, V(0), Swz(0, 0, 0, 0, 15)).src(1, V(1), x), {5.0f, -5.0f, -5.5f, -3.0f}},
      {"a - -a", Il(91).src(0, V(0), x).src(1, V(0), Swz(0, 0, 0, 0, 15)), {-14.0f, 10.0f, 15.0f, -0.0f}},
      {"mul", Il(73).src(0, V(0), x).src(1, V(1), Swz(0, 0, 0, 0, 15)), {14.0f, -0.0f, 15.0f, 0.0f}},
      {"mad", Il(64).src(0, V(0), x).src(1, V(1), x).src(2, V(2), Swz(0, 0, 0, 0, 15)), {-24.0f, -1.0f, -14.0f, -0.5f}},
      {"lrp", Il(63).src(0, V(2), x).src(1, V(0), x).src(2, V(1), x), {-88.0f, 5.0f, -11.5f, 1.5f}},
      {"-lrp", Il(63).src(0, V(2), Swz(0, 0, 0, 0, 15)).src(1, V(0), x).src(2, V(1), Swz(0, 0, 0, 0, 15)), {48.0f, -5.0f, 7.5f, -4.5f}},
      {"clamp", Il(10).src(0, V(0), x).src(1, V(1), x).src(2, V(2), x), {2.0f, 1.0f, -1.0f, 0.5f}},
      {"min", Il(68).src(0, V(0), x).src(1, V(1), x), {-7.0f, 0.0f, -2.0f, -0.0f}},
      {"max", Il(65).src(0, V(0), x).src(1, V(1), x), {2.0f, 5.0f, 7.5f, 3.0f}},
  };
  for (const Row& row : rows) {
    Run({row.il});
    for (int l = 0; l < 4; ++l) ExpectBits(Out(l, 0), row.want[l], row.what, l);
  }
}

// NaN in one operand: strict mode takes the other; outside it, whatever maxps gives (the second operand).
TEST_P(SwvGen, MinMaxStrictMode) {
  Input(0, 0, {kNaN, 1.0f, kNaN, 4.0f});
  Input(1, 0, {2.0f, kNaN, kNaN, 3.0f});
  const Il max = Il(65).src(0, V(0), Swz(0, 0, 0, 0)).src(1, V(1), Swz(0, 0, 0, 0));
  Run({max});
  ExpectBits(Out(0, 0), 2.0f, "max", 0);
  EXPECT_TRUE(std::isnan(Out(1, 0)));
  Strict(true);
  Run({max});
  ExpectBits(Out(0, 0), 2.0f, "strict max", 0);
  ExpectBits(Out(1, 0), 1.0f, "strict max", 1);
  EXPECT_TRUE(std::isnan(Out(2, 0)));
  ExpectBits(Out(3, 0), 4.0f, "strict max", 3);
  Run({Il(68).src(0, V(0), Swz(0, 0, 0, 0)).src(1, V(1), Swz(0, 0, 0, 0))});
  ExpectBits(Out(1, 0), 1.0f, "strict min", 1);
  ExpectBits(Out(3, 0), 3.0f, "strict min", 3);
  Strict(false);
}

// Write codes: 0 leaves the component, 2 writes 0.0, 3 writes 1.0, whatever the opcode.
TEST_P(SwvGen, WriteCodesAndOpcodesWithoutCode) {
  Splat(0, 5.0f, 6.0f, 7.0f, 8.0f);
  for (DWORD op : {71u, 3u, 73u, 181u, 35u}) {
    Run({Il(op, O(0), Codes(1, 2, 3, 0)).src(0, V(0)).src(1, V(0), Swz(5, 5, 5, 5))});
    EXPECT_EQ(out[1][1], 0u) << op;
    ExpectBits(Out(1, 2), 1.0f, "code 3", 1);
    EXPECT_EQ(out[1][3], kSentinel) << op;
  }
  Run({Il(14).src(0, V(0))});
  EXPECT_TRUE(body.empty());
  for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[2][c], kSentinel);
}

// ---- structure of the emitted code ----

TEST_P(SwvGen, AliasesEmitIdenticalCode) {
  for (auto [a, b] : {std::pair<DWORD, DWORD>{182, 11}, {181, 48}, {189, 71}}) {
    const Il ia = Il(a).src(0, V(0), Swz(1, 0, 3, 2, 5)), ib = Il(b).src(0, V(0), Swz(1, 0, 3, 2, 5));
    ASSERT_EQ(Compile({ia}), SWV_EMIT_READY);
    const std::vector<SwvIrInstr> first = body;
    ASSERT_EQ(Compile({ib}), SWV_EMIT_READY);
    ASSERT_EQ(first.size(), body.size()) << a;
    EXPECT_EQ(memcmp(first.data(), body.data(), first.size() * sizeof(SwvIrInstr)), 0) << a;
  }
}

// Known ones fold away: a multiply by a literal 1.0 and a dot whose source 0 reads 1.0 everywhere emit no
// mulps; a known-zero factor leaves the addend.
TEST_P(SwvGen, KnownConstantsFoldInstructionsAway) {
  Const(0, 1.0f, 1.0f, 0.0f, -1.0f, true);
  Splat(0, 3.0f, 4.0f, 5.0f, 6.0f);
  Run({Il(73).src(0, V(0)).src(1, C(0), Swz(0, 1, 3, 3, 0xC))});  // times 1, 1, -(-1), -(-1)
  EXPECT_EQ(Count(SWV_X86_MULPS), 0u);
  for (int c = 0; c < 4; ++c) ExpectBits(Out(0, c), static_cast<float>(c + 3), "mul by known", c);
  Run({Il(35).src(0, V(1), Swz(5, 5, 5, 5)).src(1, V(0))});
  EXPECT_EQ(Count(SWV_X86_MULPS), 0u);
  ExpectBits(Out(2, 0), 18.0f, "sum by dot", 2);
  Run({Il(64).src(0, V(0)).src(1, C(0), Swz(2, 2, 2, 2)).src(2, V(0), Swz(3, 3, 3, 3))});
  EXPECT_EQ(Count(SWV_X86_MULPS), 0u);
  ExpectBits(Out(1, 1), 6.0f, "mad by known zero", 1);
}

// Pending negations fold into the instruction choice: no xorps for an absolute value of a negated source,
// and a subtract of a negated self is an addition.
TEST_P(SwvGen, LazyNegationEmitsNoSignFlips) {
  Splat(0, -3.0f, 4.0f, 0.0f, 1.0f);
  Run({Il(1).src(0, V(0), Swz(0, 1, 2, 3, 15))});
  EXPECT_EQ(Count(SWV_X86_XORPS), 0u);
  for (int c = 0; c < 4; ++c) ExpectBits(Out(0, c), (float[]){3, 4, 0, 1}[c], "abs(-x)", c);
  Run({Il(91).src(0, V(0)).src(1, V(0), Swz(0, 1, 2, 3, 15))});
  EXPECT_EQ(Count(SWV_X86_XORPS) + Count(SWV_X86_SUBPS), 0u);
  ExpectBits(Out(1, 0), -6.0f, "x - -x", 1);
  // A dot product of known-zero constants: one xorps and nothing else.
  Const(1, 0, 0, 0, 0, true);
  Run({Il(35).src(0, C(1)).src(1, V(0))});
  EXPECT_EQ(Count(SWV_X86_XORPS), 1u);
  EXPECT_EQ(Count(SWV_X86_MULPS), 0u);
}

// An ordered move writes the components in the order the next instructions index through them.
TEST_P(SwvGen, OrderedMoveFollowsTheReadOrder) {
  Splat(0, 1.0f, 2.0f, 3.0f, 4.0f);
  auto reader = [](DWORD c) {
    Il il(71, R(0), 0);  // a move writing nothing: only its source words matter
    DWORD* s = pSwvIlSource(il.in, 0);
    s[0] = V(1);
    s[2] = 1;           // relative through an index register
    s[3] = 0 | c << 7;  // register 0, component c
    return il;
  };
  auto storeOrder = [&] {
    std::vector<DWORD> order;
    for (const SwvIrInstr& i : body)
      for (DWORD c = 0; c < 4; ++c)
        if (i.dst.ulValue == SWV_REG_FILE_BASE && i.dst.lDisp == static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, c))))
          order.push_back(c);
    return order;
  };
  Run({Il(72).src(0, V(0)), reader(3), reader(0), reader(2), reader(1)});
  EXPECT_EQ(storeOrder(), (std::vector<DWORD>{3, 0, 2, 1}));
  for (int c = 0; c < 4; ++c) ExpectBits(Out(3, c), static_cast<float>(c + 1), "ordered", c);
  // Two of four found before a stop (another ordered move): x, y, z, w.
  Run({Il(72).src(0, V(0)), reader(3), reader(0), Il(72, R(1), 0), reader(1)});
  EXPECT_EQ(storeOrder(), (std::vector<DWORD>{0, 1, 2, 3}));
}

// A source read in place by a generator keeps its value for the next instruction.
TEST_P(SwvGen, SourcesSurviveTheGeneratorsThatWriteOperandsInPlace) {
  Splat(0, 7.0f, 0.0f, 3.0f, 1.0f);
  Splat(1, 2.0f, 5.0f, 4.0f, 0.5f);
  const Il uses[] = {Il(70, R(0)).src(0, V(0)).src(1, R(1)), Il(173, R(0)).src(0, V(0)).src(1, R(1)).src(2, V(1)),
                     Il(82, R(0)).src(0, V(0)).src(1, R(1))};
  for (const Il& use : uses) {
    Run({Il(71, R(1)).src(0, V(1)), use, Il(3).src(0, R(1)).src(1, V(1), Swz(4, 4, 4, 4))});
    for (int c = 0; c < 4; ++c) ExpectBits(Out(2, c), (float[]){2, 5, 4, 0.5f}[c], "reread", c);
  }
}

// ---- comparisons and selection ----

TEST_P(SwvGen, ComparisonAndSelectionRows) {
  Input(0, 0, {1.0f, 0.5f, kNaN, -0.0f});
  Input(1, 0, {10.0f, 11.0f, 12.0f, 13.0f});
  Input(2, 0, {20.0f, 21.0f, 22.0f, 23.0f});
  const DWORD x = Swz(0, 0, 0, 0);
  struct Row {
    const char* what;
    Il il;
    float want[4];
  } rows[] = {
      {"cmp == 1.0", Il(13, O(0), kAll, 1 | 2 << 6).src(0, V(0), x).src(1, V(1), x).src(2, V(2), x), {10, 21, 22, 23}},
      {"cmp < 0.5", Il(13, O(0), kAll, 5 | 1 << 6).src(0, V(0), x).src(1, V(1), x).src(2, V(2), x), {20, 21, 22, 13}},
      {"select != 0", Il(173).src(0, V(0), x).src(1, V(1), x).src(2, V(2), x), {10, 11, 12, 23}},
      {"set >=", Il(86, O(0), kAll, 2).src(0, V(0), x).src(1, V(2), Swz(4, 4, 4, 4)), {1, 1, 1, 1}},
      {"set ==, same", Il(86, O(0), kAll, 1).src(0, V(0), x).src(1, V(0), x), {1, 1, 1, 1}},
      {"set mode 7", Il(86, O(0), kAll, 7).src(0, V(0), x).src(1, V(0), x), {0, 0, 0, 0}},
      {"set < 1", Il(86, O(0), kAll, 5).src(0, V(0), x).src(1, V(0), Swz(5, 5, 5, 5)), {0, 1, 0, 1}},
  };
  for (const Row& row : rows) {
    Run({row.il});
    for (int l = 0; l < 4; ++l) ExpectBits(Out(l, 0), row.want[l], row.what, l);
  }
  // Strict mode: >= is false for a NaN lane.
  Strict(true);
  Run({rows[3].il});
  ExpectBits(Out(2, 0), 0.0f, "strict >=", 2);
  ExpectBits(Out(3, 0), 1.0f, "strict >=", 3);
  Strict(false);
  // Conditional move: o0 keeps its value where s0 <= 0, NaN included in the others.
  Run({Il(71).src(0, V(1)), Il(12).src(0, V(0), x).src(1, V(2), x)});
  for (int l = 0; l < 4; ++l) ExpectBits(Out(l, 0), (float[]){20, 21, 22, 13}[l], "cnd", l);
  // Selectors 5-7 of opcode 13 name no constant.
  EXPECT_EQ(Compile({Il(13, O(0), kAll, 1 | 5 << 6).src(0, V(0)).src(1, V(1)).src(2, V(2))}), SWV_ERR_INVALID);
}

// A predicated copy under a clamp or scale, as "(p0) mov_sat o0, v2" with !p0 the condition: the
// modifiers go on the value copied, and the lanes the condition leaves keep o0's old value unclamped.
TEST_P(SwvGen, PredicatedCopyKeepsTheUnselectedComponentsUnmodified) {
  Input(0, 0, {1.0f, 0.0f, 1.0f, 0.0f});  // p0: !p0 <= 0 keeps o0 in lanes 0 and 2
  Splat(1, 10.0f, -3.0f, 2.5f, -0.5f);
  Splat(2, 0.25f, 2.0f, -1.0f, 0.75f);
  struct Row {
    const char* what;
    bool sat;
    DWORD shift;  // 1 doubles
    DWORD codes;
    float selected[4];  // o0 in lanes 1 and 3; the others keep v1 where computed
  } rows[] = {
      {"sat", true, 0, kAll, {0.25f, 1, 0, 0.75f}},
      {"x2", false, 1, kAll, {0.5f, 4, -2, 1.5f}},
      {"x2 sat", true, 1, kAll, {0.5f, 1, 0, 1}},
      {"sat, y zero, w one", true, 0, Codes(1, 2, 1, 3), {0.25f, 0, 0, 1}},
  };
  const DWORD notP = Swz(0, 0, 0, 0) | 1;  // x of 1 - p0
  for (const Row& row : rows) {
    Il copy(12, O(0), row.codes);
    copy.src(0, V(0), notP).src(1, V(2));
    if (row.sat) copy.in.aulWord[1] |= 1u << 8;
    copy.in.aulWord[2] |= row.shift << 14;
    Run({Il(71).src(0, V(1)), copy});
    const float old[4] = {10.0f, -3.0f, 2.5f, -0.5f};
    for (int l = 0; l < 4; ++l)
      for (int c = 0; c < 4; ++c) {
        const DWORD code = (row.codes >> (2 * c)) & 3;
        const float want = code == 2 ? 0.0f : code == 3 ? 1.0f : l % 2 ? row.selected[c] : old[c];
        ExpectBits(Out(l, c), want, row.what, l);
      }
  }
}

TEST_P(SwvGen, SignFlipByDot) {
  Input(0, 0, {1.0f, -1.0f, -0.0f, 0.0f});
  Splat(1, 0, 0, 0, 0);
  Input(1, 0, {1.0f, 1.0f, 1.0f, 1.0f});
  Input(2, 0, {3.0f, 3.0f, 3.0f, 3.0f});
  Run({Il(47, O(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 4, 4, 4)).src(1, V(1)).src(2, V(2))});
  // dot = s0.x: its sign bit set keeps s2, clear negates it (-0.0 keeps, +0.0 negates).
  for (int l = 0; l < 4; ++l) ExpectBits(Out(l, 0), (float[]){-3, 3, 3, -3}[l], "dp flip", l);
}

// ---- vector geometry ----

TEST_P(SwvGen, GeometryRows) {
  Splat(0, 3.0f, 4.0f, 0.0f, 0.0f);
  Splat(1, 1.0f, 2.0f, 3.0f, 4.0f);
  Splat(2, 0.0f, 0.0f, 1.0f, 0.0f);
  const float invLen = 1.0f / 5.0f;
  struct Row {
    const char* what;
    Il il;
    float want[4];
    float tol;
  } rows[] = {
      {"length", Il(56).src(0, V(0)), {5, 5, 5, 5}, 0},
      {"dp4", Il(35).src(0, V(0)).src(1, V(1)), {11, 11, 11, 11}, 0},
      {"dp3", Il(34).src(0, V(1)).src(1, V(1)), {14, 14, 14, 14}, 0},
      {"dp2", Il(188).src(0, V(1)).src(1, V(1), Swz(0, 1, 2, 3, 2)), {-3, -3, -3, -3}, 0},
      {"dist", Il(31).src(0, V(0)).src(1, V(1)), {std::sqrt(33.0f), std::sqrt(33.0f), std::sqrt(33.0f), std::sqrt(33.0f)}, 0},
      {"crs", Il(19, O(0), Codes(1, 1, 1, 1)).src(0, V(0)).src(1, V(1)), {12, -9, 2, Float(kSentinel)}, 0},
      {"-crs", Il(19, O(0), Codes(1, 1, 1, 0)).src(0, V(0), Swz(0, 1, 2, 3, 15)).src(1, V(1)), {-12, 9, -2, Float(kSentinel)}, 0},
      {"dst", Il(36).src(0, V(0)).src(1, V(1)), {1, 8, 0, 4}, 0},
      {"nrm", Il(76).src(0, V(0)), {3 * invLen, 4 * invLen, 0, 0}, 1e-6f},
      {"reflect", Il(82).src(0, V(1)).src(1, V(2)), {1, 2, -3, 4}, 0},
  };
  for (const Row& row : rows) {
    Run({row.il});
    for (int c = 0; c < 4; ++c)
      if (row.tol) ExpectNear(Out(1, c), row.want[c], row.tol, row.what, c);
      else ExpectBits(Out(1, c), row.want[c], row.what, c);
  }
  // Zero vectors by the zero-input policy: 0.0 times the constant is 0.0 either way.
  Splat(0, 0, 0, 0, 0);
  for (DWORD control : {0u, 1u}) {
    Run({Il(76, O(0), kAll, control).src(0, V(0))});
    EXPECT_EQ(out[0][0], 0u) << control;
  }
}

// Sub-code 4 writes x and y only; sub-codes above 4 have no rows.
TEST_P(SwvGen, MatrixProductRows) {
  Splat(0, 1.0f, 2.0f, 3.0f, 4.0f);
  Splat(1, 1.0f, 0.0f, 0.0f, 9.0f);
  Splat(2, 0.0f, 1.0f, 1.0f, 9.0f);
  Run({Il(69, O(0), kAll, 4).src(0, V(0)).src(1, V(1))});
  ExpectBits(Out(0, 0), 1.0f, "m3x2 row 0", 0);
  ExpectBits(Out(0, 1), 5.0f, "m3x2 row 1", 1);
  EXPECT_EQ(out[0][2], kSentinel);
  EXPECT_EQ(out[0][3], kSentinel);
  Run({Il(69, O(0), kAll, 1).src(0, V(0)).src(1, V(0))});
  ExpectBits(Out(2, 0), 30.0f, "m4x3 row 0", 0);
  EXPECT_EQ(out[2][3], kSentinel);
  // Another sub-code has no rows: write codes 2 and 3 still take effect, code 1 writes nothing.
  for (DWORD form : {5u, 0x3FFFu}) {
    SCOPED_TRACE(form);
    Run({Il(69, O(0), Codes(1, 2, 3, 0), form).src(0, V(0)).src(1, V(1))});
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(out[l][0], kSentinel);
      EXPECT_EQ(out[l][1], 0u);
      ExpectBits(Out(l, 2), 1.0f, "no rows, code 3", l);
      EXPECT_EQ(out[l][3], kSentinel);
    }
  }
}

// Rows in float constants with the identity swizzle load whole: no broadcast of single components. A
// negated row, a row written with code 2 or a literal row takes the dot products instead; the values agree.
TEST_P(SwvGen, MatrixRowsInConstantsLoadWhole) {
  Splat(0, 1.0f, 2.0f, 3.0f, 4.0f);
  for (DWORD r = 0; r < 4; ++r) Const(4 + r, 1.0f + r, 10.0f, 100.0f * (r + 1), 1000.0f);
  auto want = [](DWORD r, DWORD size) {
    float sum = 1.0f * (1.0f + r) + 2.0f * 10.0f + 3.0f * 100.0f * (r + 1);
    return size == 4 ? sum + 4000.0f : sum;
  };
  const struct {
    DWORD form, rows, size;
  } shapes[] = {{0, 4, 4}, {1, 3, 4}, {2, 4, 3}, {3, 3, 3}, {4, 2, 3}};
  for (const auto& sh : shapes) {
    DWORD codes = 0;
    for (DWORD r = 0; r < sh.rows; ++r) codes |= 1u << 2 * r;
    Run({Il(69, O(0), codes, sh.form).src(0, V(0)).src(1, C(4))});
    EXPECT_EQ(Count(kMovssRow), 0u) << sh.form;
    for (DWORD r = 0; r < 4; ++r) {
      if (r < sh.rows) ExpectBits(Out(2, r), want(r, sh.size), "row", static_cast<int>(r));
      else EXPECT_EQ(out[2][r], kSentinel) << sh.form << r;
    }
  }
  const Il declined[] = {Il(69, O(0), Codes(1, 1, 1, 1), 0).src(0, V(0)).src(1, C(4), Swz(0, 1, 2, 3, 2)),
                         Il(69, O(0), Codes(1, 1, 1, 2), 0).src(0, V(0)).src(1, C(4))};
  for (const Il& il : declined) {
    Run({il});
    EXPECT_GT(Count(kMovssRow), 0u);
  }
  ExpectBits(Out(1, 0), want(0, 4), "code 2 row 0", 1);
  EXPECT_EQ(out[1][3], 0u);
  Run({declined[0]});
  ExpectBits(Out(1, 0), want(0, 4) - 40.0f, "negated y", 1);
  Const(5, 1.0f, 10.0f, 200.0f, 1000.0f, true);
  Run({Il(69, O(0), kAll, 0).src(0, V(0)).src(1, C(4))});
  EXPECT_GT(Count(kMovssRow), 0u);
  ExpectBits(Out(3, 1), 1.0f + 20.0f + 600.0f + 4000.0f, "literal row", 3);
}

// With the broadcast switch on, a row whose components all have pool copies loads from the copies (the
// file's rows 4 and 5 are spoiled to show it); a row with only some copied loads whole from the file.
TEST_P(SwvGen, MatrixRowsWithBroadcastCopiesStillLoadWhole) {
  Splat(0, 1.0f, 2.0f, 3.0f, 4.0f);
  auto value = [](DWORD r, DWORD c) { return c == 0 ? 1.0f + r : c == 1 ? 10.0f : c == 2 ? 100.0f * (r + 1) : 1000.0f; };
  for (DWORD r = 0; r < 4; ++r) Const(4 + r, value(r, 0), value(r, 1), value(r, 2), value(r, 3));
  std::vector<DWORD> list;
  for (DWORD r : {4u, 5u})
    for (DWORD c = 0; c < 4; ++c) list.push_back(r | c << 16);
  list.push_back(6 | 1u << 16);
  ctx->pBroadcastList = list.data();
  ctx->ulBroadcastCount = static_cast<DWORD>(list.size());
  ctx->ulBroadcastSwitch = 1;
  for (DWORD e : list) {
    const DWORD r = (e & 0xFFFF) - 4, c = e >> 16;
    const float lanes[4] = {value(r, c), value(r, c), value(r, c), value(r, c)};
    memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_FLOAT, 4 + r, c)), lanes, 16);
  }
  ctx->ulBroadcastSwitch = 0;
  Const(4, 7e7f, 7e7f, 7e7f, 7e7f);
  Const(5, 7e7f, 7e7f, 7e7f, 7e7f);
  ctx->ulBroadcastSwitch = 1;
  beforeBody = [&] {  // the emitter's set-up takes the variant's list, which this rig has not
    ctx->pBroadcastList = list.data();
    ctx->ulBroadcastCount = static_cast<DWORD>(list.size());
  };
  Run({Il(69, O(0), kAll, 0).src(0, V(0)).src(1, C(4))});
  EXPECT_EQ(Count(kMovssRow), 0u);
  for (DWORD r = 0; r < 4; ++r) {
    const float want = value(r, 0) + 2.0f * value(r, 1) + 3.0f * value(r, 2) + 4.0f * value(r, 3);
    for (DWORD l = 0; l < 4; ++l) ExpectBits(Out(l, r), want, "row", static_cast<int>(l));
  }
  ctx->ulBroadcastSwitch = 0;
}

// A matrix addressed through a0.x takes each lane's rows whole, every row bounded in the file on its own
// (an index past it reads the spare zero register); through the loop counter every lane takes the same
// rows. A matrix addressed through a temporary is left to the dot products.
TEST_P(SwvGen, RelativeMatrixRowsPerLaneAndThroughTheLoopCounter) {
  Splat(0, 1.0f, 2.0f, 3.0f, 4.0f);
  const float index[4] = {0.0f, 1.0f, 2.0f, 1e6f};
  Input(1, 0, index);
  for (DWORD k = 4; k < 10; ++k) Const(k, static_cast<float>(k), 10.0f, 100.0f * static_cast<float>(k), 1000.0f);
  auto dot = [](DWORD k, DWORD size) {
    const float sum = static_cast<float>(k) + 20.0f + 300.0f * static_cast<float>(k);
    return size == 4 ? sum + 4000.0f : sum;
  };
  auto product = [](DWORD form, DWORD codes, DWORD relMode, DWORD relAddr) {
    Il i = Il(69, O(0), codes, form).src(0, V(0)).src(1, C(4));
    pSwvIlSource(i.in, 1)[2] = relMode;
    pSwvIlSource(i.in, 1)[3] = relAddr;
    return i;
  };
  const Il write = Il(71, ulSwvIlReg(SWV_RT_ADDRESS, 0), Codes(1, 0, 0, 0)).src(0, V(1), Swz(0, 0, 0, 0));
  const struct {
    DWORD form, rows, size, codes;
  } shapes[] = {{0, 4, 4, Codes(1, 1, 1, 1)}, {4, 2, 3, Codes(1, 1, 0, 0)}};
  for (const auto& sh : shapes) {
    const Il m = product(sh.form, sh.codes, 1, 0);
    Run({write, m});
    for (DWORD l = 0; l < 4; ++l)
      for (DWORD r = 0; r < 4; ++r) {
        if (r >= sh.rows) EXPECT_EQ(out[l][r], kSentinel) << sh.form << " lane " << l << " row " << r;
        else ExpectBits(Out(l, r), l == 3 ? 0.0f : dot(4 + l + r, sh.size), "a0 row", static_cast<int>(l));
      }
    EXPECT_EQ(lSwvGenMatrixProduct(&rec->ops, &m.in), 1) << sh.form;
  }
  const DWORD counter = 2;
  memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_LOOP, 0, 0)), &counter, 4);
  Set<DWORD>(0x960, 1);  // one counted loop open
  const Il looped = product(0, Codes(1, 1, 1, 1), 1, 1u << 10);
  Run({looped});
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD r = 0; r < 4; ++r) ExpectBits(Out(l, r), dot(6 + r, 4), "loop row", static_cast<int>(l));
  EXPECT_EQ(lSwvGenMatrixProduct(&rec->ops, &looped.in), 1);
  Set<DWORD>(0x960, 0);
  const Il perLane = product(0, Codes(1, 1, 1, 1), 2, 3);
  EXPECT_EQ(lSwvGenMatrixProduct(&rec->ops, &perLane.in), 0) << "through a temporary";
}

// ---- reciprocals and the zero-input policy ----

TEST_P(SwvGen, ReciprocalZeroInputPolicy) {
  const float lanes[4] = {0.0f, -0.0f, 4.0f, -3.0f};
  Input(0, 3, lanes);
  const float zeroResult[3] = {3.4028235e38f, 0.0f, kInf};
  for (DWORD control : {0u, 1u, 2u}) {
    Run({Il(81, O(0), kAll, control).src(0, V(0))});
    ExpectBits(Out(0, 0), zeroResult[control], "rcp(0)", 0);
    if (control < 2) ExpectBits(Out(1, 0), zeroResult[control], "rcp(-0)", 1);
    for (int l = 2; l < 4; ++l) ExpectNear(Out(l, 1), 1.0f / lanes[l], 1.0f / (1 << 21), "rcp", l);
    Run({Il(85, O(0), kAll, control).src(0, V(0))});
    ExpectBits(Out(0, 2), zeroResult[control], "rsq(0)", 0);
    ExpectNear(Out(2, 3), 0.5f, 1.0f / (1 << 21), "rsq(4)", 2);
  }
  // A known-zero source: one movaps of the chosen constant, no primitive.
  Const(0, 0, 0, 0, 0, true);
  Run({Il(81, O(0), kAll, 2).src(0, C(0))});
  EXPECT_EQ(Count(kRcppsRow), 0u);
  ExpectBits(Out(0, 0), kInf, "rcp(known 0)", 0);
}

// ---- trigonometric macros ----

float SinPoly(float p) {
  const float t = p * p;
  auto f = [&](float a, float b) { return ((a + t) * t) + b; };
  float r = p * Float(0x2F309231);
  r = r * f(Float(0xC2367112), 352.75113f);
  r = r * f(Float(0xC1D2491B), 7061.8857f);
  return r * f(Float(0xC2A83530), 2499.7192f);
}

TEST_P(SwvGen, SinCosPolynomials) {
  const float w[4] = {0.0f, 1.0f, -2.5f, 3.0f};
  Input(0, 3, w);
  Run({Il(89).src(0, V(0))});
  for (int l = 0; l < 4; ++l) {
    ExpectBits(Out(l, 1), SinPoly(w[l]), "sin bits", l);
    EXPECT_NEAR(Out(l, 1), std::sin(w[l]), 2.1e-5f) << l;
    EXPECT_NEAR(Out(l, 0), std::cos(w[l]), 3e-5f) << l;
    EXPECT_EQ(out[l][2], kSentinel);
  }
  // Only y: no reduction code (no fraction, so no truncation).
  Run({Il(89, O(0), Codes(0, 1, 0, 0)).src(0, V(0))});
  EXPECT_EQ(Count(SWV_X86_ADDPS), 6u);
  EXPECT_EQ(Count(kCvttps2piRow) + Count(kCvttps2dqRow), 0u);
  // Coefficient sources all zero but s2.z = 1: x = 1, y = 0.
  Splat(1, 0, 0, 0, 0);
  Splat(2, 0, 0, 1, 0);
  Run({Il(100).src(0, V(0)).src(1, V(1)).src(2, V(2))});
  ExpectBits(Out(1, 0), 1.0f, "sincos coeffs x", 1);
  ExpectBits(Out(1, 1), 0.0f, "sincos coeffs y", 1);
}

// The wrap truncates toward zero: 2 pi (f - trunc f) - pi with f = x / (2 pi) + 0.5, so inputs below -pi
// stay below it.
TEST_P(SwvGen, WrapAngleTruncatesTowardZero) {
  const double pi = 3.14159265358979323846;
  const float x[4] = {static_cast<float>(3.5 * pi), static_cast<float>(pi), static_cast<float>(-4 * pi), 1.0f};
  const double want[4] = {-0.5 * pi, -pi, -2 * pi, 1.0};
  Input(0, 0, x);
  Input(0, 2, x);
  Run({Il(77, O(0), Codes(1, 0, 1, 3)).src(0, V(0))});
  for (int l = 0; l < 4; ++l) {
    EXPECT_NEAR(Out(l, 0), want[l], 2e-6) << l;
    EXPECT_NEAR(Out(l, 2), want[l], 2e-6) << l;
    EXPECT_EQ(out[l][1], kSentinel);
    ExpectBits(Out(l, 3), 1.0f, "code 3", l);
  }
}

// ---- exponentials, logarithms and power ----

TEST_P(SwvGen, ExpAndLogParts) {
  Input(0, 3, {2.5f, 1e30f, 8.0f, 0.0f});
  Run({Il(46).src(0, V(0))});
  ExpectBits(Out(0, 0), 4.0f, "exp x", 0);
  ExpectBits(Out(0, 1), 0.5f, "exp y", 0);
  ExpectNear(Out(0, 2), 5.656854f, 2.2e-7f * 4, "exp z", 0);
  ExpectBits(Out(0, 3), 1.0f, "exp w", 0);
  for (float f : {0.0f, 0.25f, 0.5f, 0.75f}) {
    Input(0, 3, {f, f + 1, f - 3, f + 10});
    Run({Il(45).src(0, V(0))});
    for (int l = 0; l < 4; ++l) ExpectNear(Out(l, 1), std::exp2(Float(in[0][3][l])), 2.2e-7f * 2, "exp2", l);
  }
  Input(0, 3, {8.0f, -8.0f, 0.0f, 0.1f});
  for (DWORD control : {0u, 1u}) {
    Run({Il(61, O(0), kAll, control).src(0, V(0))});
    ExpectBits(Out(0, 0), 3.0f, "log x", 0);
    ExpectBits(Out(0, 1), 1.0f, "log y", 0);
    EXPECT_NEAR(Out(0, 2), 3.0f, 3.0f * 2.9e-7f);
    EXPECT_NEAR(Out(1, 2), 3.0f, 3.0f * 2.9e-7f);  // the magnitude is used
    ExpectBits(Out(2, 2), control ? -kInf : -3.4028235e38f, "log(0)", 2);
    EXPECT_NEAR(Out(3, 2), std::log2(0.1f), 3.4f * 2.9e-7f);
  }
  Strict(true);
  Run({Il(61).src(0, V(0))});
  EXPECT_EQ(out[1][2], 0x7FC00000u);
  ExpectBits(Out(2, 2), -3.4028235e38f, "strict log(0)", 2);
  Strict(false);
}

TEST_P(SwvGen, ExpLogPowChains) {
  Input(0, 3, {1.0f, 2.7182817f, 0.0f, 3.0f});
  Input(1, 3, {2.0f, 2.0f, 2.0f, 0.5f});
  Run({Il(44).src(0, V(0))});
  ExpectNear(Out(0, 0), 2.7182817f, 1e-6f, "e^1", 0);
  Run({Il(58).src(0, V(0))});
  ExpectNear(Out(1, 3), 1.0f, 1e-6f, "ln e", 1);
  Run({Il(78).src(0, V(0)).src(1, V(1))});
  ExpectNear(Out(0, 0), 1.0f, 1e-6f, "1^2", 0);
  ExpectBits(Out(2, 1), 0.0f, "0^2", 2);
  ExpectNear(Out(3, 2), std::sqrt(3.0f), 1e-6f, "3^0.5", 3);
  // A destination scale of two doubles once.
  Run({Il(60, O(0), kAll, 1u << 14).src(0, V(0))});
  ExpectNear(Out(3, 0), 2.0f * std::log2(3.0f), 1e-6f, "2 log2", 3);
}

// ---- lighting coefficients ----

TEST_P(SwvGen, LightCoefficients) {
  Input(0, 0, {0.5f, 0.5f, -1.0f, 0.5f});
  Input(0, 1, {0.8f, -0.8f, 0.8f, 0.8f});
  Input(0, 3, {10.0f, 10.0f, 10.0f, 200.0f});
  Run({Il(57).src(0, V(0))});
  const float want[4][4] = {{1, 0.5f, std::pow(0.8f, 10.0f), 1}, {1, 0.5f, 0, 1}, {1, 0, 0, 1},
                            {1, 0.5f, std::pow(0.8f, 127.0f), 1}};
  for (int l = 0; l < 4; ++l)
    for (int c = 0; c < 4; ++c) ExpectNear(Out(l, c), want[l][c], 2e-5f, "lit", l);
  EXPECT_EQ(Count(SWV_X86_JCC), 1u);  // the jump over the power code
  // No lane with s0.x > 0: the power code is jumped over and z is 0.0.
  Input(0, 0, {0.0f, -1.0f, -0.0f, -5.0f});
  Run({Il(57).src(0, V(0))});
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(out[l][1], 0u);
    EXPECT_EQ(out[l][2], 0u);
  }
  // The destination is the source: y is written after z has read s0.y and s0.w.
  Input(0, 0, {0.5f, 0.5f, 0.5f, 0.5f});
  Run({Il(71, R(0)).src(0, V(0)), Il(57, R(0)).src(0, R(0)), Il(71).src(0, R(0))});
  ExpectBits(Out(0, 1), 0.5f, "lit in place y", 0);
  ExpectNear(Out(0, 2), std::pow(0.8f, 10.0f), 2e-6f, "lit in place z", 0);
  // Write code 3 on y writes 1.0 without a compare.
  Run({Il(57, O(0), Codes(0, 3, 0, 0)).src(0, V(0))});
  EXPECT_EQ(Count(kCmppsRow), 0u);
  ExpectBits(Out(0, 1), 1.0f, "lit y code 3", 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvGen, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
