// The integer, mask-compare and conversion generators run over four lanes of raw 32-bit values, each lane
// against the test's own scalar model, bit for bit. Every generator here but the float compares is SSE2:
// the SSE level refuses them before emitting anything.
#include <gtest/gtest.h>

#include <cstdint>

#include "swv_gen_rig.h"

using namespace swvtest;

namespace {

constexpr DWORD kX = Swz(0, 0, 0, 0);

DWORD Model(DWORD op, DWORD a, DWORD b, DWORD c) {
  const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
  const int64_t sp = int64_t{sa} * sb;
  const uint64_t up = uint64_t{a} * b;
  auto mask = [](bool v) { return v ? 0xFFFFFFFFu : 0u; };
  switch (op) {
    case 142: return ~a;
    case 154: return 0u - a;
    case 143: return a | b;
    case 144: return a ^ b;
    case 172: return a & b;
    case 145: return a + b;
    case 147: return static_cast<DWORD>(sa > sb ? sa : sb);
    case 148: return static_cast<DWORD>(sa < sb ? sa : sb);
    case 162: return a > b ? a : b;
    case 163: return a < b ? a : b;
    case 151: return mask(a == b);
    case 155: return mask(a != b);
    case 152: return mask(sa >= sb);
    case 153: return mask(sa < sb);
    case 165: return mask(a >= b);
    case 164: return mask(a < b);
    case 149: return static_cast<DWORD>(sp);
    case 150: return static_cast<DWORD>(static_cast<uint64_t>(sp) >> 32);
    case 166: return static_cast<DWORD>(up);
    case 167: return static_cast<DWORD>(up >> 32);
    case 146: return static_cast<DWORD>(sp) + c;
    case 161: return static_cast<DWORD>(up) + c;
    case 156: return a << (b & 31);
    case 157: return static_cast<DWORD>(sa >> (b & 31));
    case 158: return a >> (b & 31);
    case 159: return b ? a / b : 0xFFFFFFFF;
    case 160: return b ? a % b : 0xFFFFFFFF;
  }
  ADD_FAILURE() << "no model for " << op;
  return 0;
}

const DWORD kIntegerOps[] = {142, 154, 143, 144, 172, 145, 147, 148, 162, 163, 151, 155, 152, 153,
                             165, 164, 149, 150, 166, 167, 146, 161, 156, 157, 158, 159, 160};

struct LaneSet {
  DWORD a[4], b[4], c[4];
};
// The edge values each family names, a lane each.
const LaneSet kSets[] = {
    {{0xFFFFFFFF, 0xFFFFFFFF, 0x80000000, 0x80000000}, {1, 1, 0x7FFFFFFF, 5}, {1, 2, 3, 4}},
    {{0x7FFFFFFF, 0xFFFFFFFD, 0xFFFFFFFD, 0x80000000}, {1, 5, 0, 1}, {0xFFFFFFFF, 0x80000000, 7, 0}},
    {{65536, 0x10000, 7, 0xFFFFFFFF}, {0xFFFF0000, 0xFFFEFFFF, 3, 2}, {0x7FFFFFFF, 1, 0, 0xFFFFFFFF}},
    {{5, 0x80000000, 0, 0xFFFFFFFF}, {5, 0x80000000, 0, 0xFFFFFFFF}, {0, 0, 0, 0}},
    {{0x80000000, 0x80000000, 1, 0x12345678}, {31, 32, 33, 0xFFFFFFFF}, {0, 0, 0, 0}},
    {{7, 0xFFFFFFFF, 9, 100}, {3, 2, 0, 7}, {0, 0, 0, 0}},
    {{0xFFFFFFFF, 0x12345678, 0xFFFFFFFF, 3}, {0xFFFFFFFF, 0x9ABCDEF0, 0x80000000, 0x55555555}, {0, 0, 0, 0}},
};

class SwvGenInt : public GenRig {
 protected:
  bool Sse2Level() const { return (GetParam().caps & SWV_CAP_SSE2) != 0; }
  void Sources(const LaneSet& s) {
    Input(0, 0, s.a);
    Input(1, 0, s.b);
    Input(2, 0, s.c);
  }
  static Il Op(DWORD op, DWORD codes = kAll) {
    return Il(op, O(0), codes).src(0, V(0), kX).src(1, V(1), kX).src(2, V(2), kX);
  }
  void ExpectLanes(const DWORD (&want)[4], const char* what) {
    for (int l = 0; l < 4; ++l)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(out[l][c], want[l]) << what << " lane " << l << " component " << c;
  }
};

TEST_P(SwvGenInt, IntegerLanesMatchTheScalarModel) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  for (const LaneSet& s : kSets) {
    Sources(s);
    for (DWORD op : kIntegerOps) {
      Run({Op(op)});
      DWORD want[4];
      for (int l = 0; l < 4; ++l) want[l] = Model(op, s.a[l], s.b[l], s.c[l]);
      ExpectLanes(want, std::to_string(op).c_str());
      if (HasFailure()) return;
    }
  }
}

// The signed high half where the magnitudes' product has a zero low half or both halves non-zero.
TEST_P(SwvGenInt, SignedHighHalfNegatesTheWholeProduct) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  Sources({{65536, 0x10000, 0xFFFFFFFD, 0x80000000}, {0xFFFF0000, 0xFFFEFFFF, 5, 1}, {}});
  Run({Op(149)});
  ExpectLanes({0, 0xFFFF0000, 0xFFFFFFF1, 0x80000000}, "mul low");
  Run({Op(150)});
  ExpectLanes({0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF}, "mul high");
}

// Integer negate modifiers take the two's complement; complement twice restores the source.
TEST_P(SwvGenInt, NegatedSourcesInIntegerMode) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  Sources({{10, 0, 0x80000000, 0xFFFFFFFF}, {3, 1, 1, 0xFFFFFFFF}, {}});
  Run({Il(145).src(0, V(0), kX).src(1, V(1), Swz(0, 0, 0, 0, 15))});
  ExpectLanes({7, 0xFFFFFFFF, 0x7FFFFFFF, 0}, "a + -b");
  Run({Il(142, R(0)).src(0, V(0), kX), Il(142).src(0, R(0))});
  ExpectLanes({10, 0, 0x80000000, 0xFFFFFFFF}, "~~a");
}

// A source held in a register by an earlier instruction keeps its value for the next one, whatever the
// generator did with it in between.
TEST_P(SwvGenInt, SourcesSurviveTheGenerators) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  const DWORD b[4] = {3, 0, 0x80000000, 31};
  Sources({{0xFFFFFFFF, 9, 5, 1}, {3, 0, 0x80000000, 31}, {}});
  for (DWORD op : {163u, 162u, 165u, 164u, 159u, 160u, 156u, 150u, 146u, 149u}) {
    Run({Il(71, R(1)).src(0, V(1)), Il(op, R(0)).src(0, V(0), kX).src(1, R(1), kX).src(2, R(1), kX),
         Il(71).src(0, R(1), kX)});
    for (int l = 0; l < 4; ++l) EXPECT_EQ(out[l][0], b[l]) << op << " lane " << l;
  }
}

// Each destination component shifts by the count its own swizzle selects.
TEST_P(SwvGenInt, ShiftCountsFollowTheCountSwizzle) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  Sources({{1, 3, 0x80000000, 0xFFFFFFFF}, {}, {}});
  for (DWORD c = 0; c < 4; ++c) Input(1, c, {c + 1, c + 1, c + 1, c + 1});
  Run({Il(156).src(0, V(0), kX).src(1, V(1), Swz(0, 1, 2, 3))});
  for (int l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[l][c], Model(156, in[0][0][l], c + 1, 0)) << l << " " << c;
}

// The lane-serial sequences touch no general register but eax and edx, ecx saved around them.
TEST_P(SwvGenInt, LaneSerialCodeSavesEcx) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  for (DWORD op : {156u, 159u, 160u}) {
    ASSERT_EQ(Compile({Op(op, Codes(1, 1, 0, 0))}), SWV_EMIT_READY);
    ASSERT_GT(body.size(), 2u);
    EXPECT_EQ(body.front().usOpcode, SWV_X86_PUSH) << op;
    EXPECT_EQ(body.back().usOpcode, SWV_X86_POP) << op;
    DWORD divides = 0;
    for (const SwvIrInstr& i : body) {
      const DWORD d = i.dst.ulValue;
      const bool bGeneral = ulSwvMode(i.dst) == SWV_AM_REG && (d & SWV_REG_CLASS_MASK) == SWV_REG_GP32;
      if (bGeneral) {
        EXPECT_LE(d & 7, 2u) << op << " writes general register " << (d & 7);
      }
      divides += i.usOpcode == 50;
    }
    EXPECT_EQ(divides, op == 156 ? 0u : 8u) << op;
  }
}

// Float compares through the primitive, at both levels: NaN is unequal to everything, never less, and
// not less is true for it unless strict mode wants ordered operands.
TEST_P(SwvGenInt, FloatCompareMasks) {
  Input(0, 0, {kNaN, 1.0f, 2.0f, kNaN});
  Input(1, 0, {1.0f, 1.0f, 1.0f, kNaN});
  const struct {
    DWORD op;
    DWORD want[4];
  } rows[] = {{174, {0, ~0u, 0, 0}}, {176, {~0u, ~0u, ~0u, ~0u}}, {178, {0, 0, 0, 0}}, {179, {~0u, 0, ~0u, ~0u}}};
  for (const auto& row : rows) {
    Run({Op(row.op)});
    ExpectLanes(row.want, std::to_string(row.op).c_str());
  }
  Strict(true);
  Run({Op(176)});
  ExpectLanes({0, ~0u, ~0u, 0}, "strict >=");
  Strict(false);
}

TEST_P(SwvGenInt, ConversionRows) {
  if (!Sse2Level()) GTEST_SKIP() << "SSE2 generators";
  const struct {
    DWORD op;
    DWORD in[4], want[4];
  } rows[] = {
      {168, {Bits(kNaN), Bits(kInf), Bits(-kInf), Bits(-1.7f)}, {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}},
      {168, {Bits(-3.0e9f), Bits(2147483520.0f), Bits(3.0e9f), Bits(-0.0f)}, {0x80000000, 0x7FFFFF80, 0x7FFFFF80, 0}},
      {169, {Bits(1.5f), Bits(2.5f), Bits(1.4f), Bits(kInf)}, {2, 2, 1, 0xFFFFFFFF}},
      {169, {Bits(kNaN), Bits(-5.0f), Bits(4294967040.0f), Bits(5.0e9f)}, {0, 0, 4294967040u, 4294967040u}},
      {170, {16777217, 0xFFFFFFFF, 0x80000000, 0}, {Bits(16777216.0f), Bits(-1.0f), Bits(-2147483648.0f), 0}},
      {171, {16777217, 0xFFFFFFFF, 0x80000000, 0}, {Bits(16777216.0f), Bits(4294967296.0f), Bits(2147483648.0f), 0}},
  };
  for (const auto& row : rows) {
    Input(0, 0, row.in);
    Run({Op(row.op)});
    ExpectLanes(row.want, std::to_string(row.op).c_str());
  }
}

// Write code 3 writes the integer 1 for the integer opcodes (172 and the float-to-integer conversions
// included) and 1.0 for the integer-to-float conversions and the float compares.
TEST_P(SwvGenInt, WriteCodeThreeWritesTheOneOfTheResultKind) {
  Sources({{2, 2, 2, 2}, {3, 3, 3, 3}, {}});
  for (DWORD op : {142u, 145u, 151u, 156u, 159u, 166u, 168u, 169u, 172u, 170u, 171u, 174u, 179u}) {
    if (!Sse2Level() && op < 174) continue;
    Run({Op(op, Codes(0, 2, 3, 0))});
    const DWORD one = op >= 170 && op != 172 ? Bits(1.0f) : 1u;
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(out[l][0], kSentinel) << op;
      EXPECT_EQ(out[l][1], 0u) << op;
      EXPECT_EQ(out[l][2], one) << op;
    }
  }
}

// Without SSE2 the generators set status 4 and emit nothing; the float compares' code has no SSE2 in it
// (Run disassembles the SSE level's routine).
TEST_P(SwvGenInt, SseLevelRefusesTheSse2Generators) {
  if (Sse2Level()) GTEST_SKIP() << "SSE level only";
  for (DWORD op : kIntegerOps) {
    EXPECT_EQ(Compile({Op(op)}), SWV_ERR_UNSUPPORTED) << op;
    EXPECT_TRUE(body.empty()) << op;
  }
  for (DWORD op : {168u, 169u, 170u, 171u}) EXPECT_EQ(Compile({Op(op)}), SWV_ERR_UNSUPPORTED) << op;
  Input(0, 0, {1.0f, 2.0f, 3.0f, 4.0f});
  for (DWORD op : {174u, 176u, 178u, 179u}) Run({Op(op)});
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvGenInt, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
