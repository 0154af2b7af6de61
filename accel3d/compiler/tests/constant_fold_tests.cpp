// Constant folding by opcode: the edge cases of every family as one table, the dot products, the
// double-word folds with the target's denormal flush, and the test interpreter's agreement.
#include <bit>
#include <cfenv>
#include <cmath>
#include <vector>

#include "chip_info.h"
#include "compile_handle.h"
#include "ir_eval.h"
#include "opcode_info.h"
#include "test_support.h"

namespace {

// Fold puts this word in the result before it asks the descriptor, so a fold that says yes without
// writing anything still shows it. The sqrt rows for opcode 66 rely on that: -4.0 and -0.0 both
// expect kPreset, which is an accepted fold and not a refusal.
constexpr uint32_t kPreset = 0x7FFFFFFEu;  // the caller's absent-value marker
// Never handed to the compiler: Fold returns it when FoldComponent answers false. A row whose real
// result was 0xDEAD could not be told from a refusal, so keep that word out of the expected
// results.
constexpr uint32_t kRefused = 0xDEADu;      // marks a row whose fold must refuse
// Three NaNs that differ in their bits: one quiet with an empty payload, one negative with payload
// bits, one with just the lowest mantissa bit set. They tell apart a fold that answers a fixed NaN
// (17 gives 0xFFFFFFFF) from one that copies the source word (48 gives back 0x7F800001 unchanged).
constexpr uint32_t kNanQ = 0x7FC00000u, kNanNeg = 0xFFC01234u, kNanPayload = 0x7F800001u;
constexpr uint32_t kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;
constexpr uint32_t kOne = 0x3F800000u, kMinusOne = 0xBF800000u, kTwo = 0x40000000u, kFour = 0x40800000u;
// The smallest positive single, 2^-149. Row 262 uses it to show a refusal, and the double-word
// test feeds it to f2d for the same reason.
constexpr uint32_t kDenorm = 0x00000001u;

uint32_t W(float f) { return std::bit_cast<uint32_t>(f); }

// One compiler per test, made only for the context the folds take. The destructor body runs before
// the members go, so the compiler is destroyed while its allocator still exists. Do not copy a
// FoldTarget: both copies would destroy the same handle.
struct FoldTarget {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  explicit FoldTarget(uint32_t kind) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  }
  ~FoldTarget() { ScCompilerDestroy(h); }
  // Dereferences h without a check, so a test has to assert that h is not null before its first
  // call.
  CompileContext& C() { return *h->context; }
};

// The descriptor of opcode n, made from its row as the table builder makes it.
OpcodeInfo Desc(uint32_t n) { return OpcodeInfo(OpcodeRowOf(n)); }

// Folds one component; kRefused when the fold says no.
uint32_t Fold(CompileContext& c, uint32_t n, uint32_t s1, uint32_t s2 = 0, uint32_t s3 = 0) {
  // Sources are numbered from 1, as operands are, with slot 0 standing for the destination. The
  // 0xBAD there is filler that would disturb the result if a fold read the wrong slot.
  const uint32_t sources[4] = {0xBADu, s1, s2, s3};
  uint32_t result = kPreset;
  OpcodeInfo d = Desc(n);
  return d.FoldComponent(&result, sources, c) ? result : kRefused;
}

// Sources an opcode does not take are left 0, and `what` only goes into the failure message. To
// read a row: {235, 0x0000F000, 12, 4} takes 4 bits from bit 12, which is 0xF, and sign extension
// makes it 0xFFFFFFFF, while 236 on the same sources keeps 0xF. In row 418 the byte differences 5,
// 0, 10 and 5 add up to 20, and s3 = 1 makes 21; row 419 adds the same 20 shifted left by 16,
// giving 0x00140001.
struct FoldRow {
  uint32_t op, s1, s2, s3, expected;
  const char* what;
};

// One row per case; kRefused as the expected word means the fold refuses.
const FoldRow kFoldRows[] = {
    {17, kNanQ, kOne, 0, 0xFFFFFFFFu, "add of NaN"},
    {17, kInf, kNegInf, 0, 0xFFC00000u, "add of opposite infinities: the default NaN"},
    {17, W(1.0f), W(0x1p-25f), 0, W(1.0f), "narrowed once, to nearest even"},
    {17, W(1.0f), W(0x1.8p-24f), 0, W(1.0f + 0x1p-23f), "above the half way rounds up"},
    {50, kNanNeg, kOne, 0, 0xFFFFFFFFu, "add of a negative NaN"},
    {18, 0, kInf, 0, 0, "+0.0 times infinity"},
    {18, kNegZero, kInf, 0, 0xFFC00000u, "-0.0 is not the zero word"},
    {18, kTwo, kTwo, 0, kFour, ""},
    {183, kNanQ, 0, 0, 0xFFFFFFFFu, "mul of NaN and 0.0"},
    {52, W(3e38f), W(10.0f), 0, kInf, "overflow is infinity"},
    {19, kNegZero, kInf, kOne, kOne, "mad: a zero factor gives a zero product"},
    {19, kTwo, kTwo, kOne, W(5.0f), ""},
    {262, kTwo, kTwo, kOne, W(5.0f), ""},
    {262, kDenorm, kOne, kOne, kRefused, "mad 262 refuses a denormal source"},
    {262, kInf, kOne, kOne, kRefused, "and an infinity"},
    {262, W(3e38f), W(10.0f), 0, kRefused, "and an infinite result"},
    {262, W(1e-30f), W(1e-10f), 0, kRefused, "and a denormal result"},
    {22, kNegZero, 0, 0, 0, "max(-0.0, +0.0)"},
    {22, kNegZero, kNegZero, 0, kNegZero, ""},
    {22, kTwo, kNanQ, 0, kNanQ, "max 22: NaN compares false, giving s2"},
    {24, kNegZero, 0, 0, kNegZero, "min(-0.0, +0.0)"},
    {24, 0, 0, 0, 0, ""},
    {184, kNanQ, kTwo, 0, kTwo, "max 184 skips a NaN"},
    {184, kTwo, kNanQ, 0, kTwo, ""},
    {185, kNanQ, kTwo, 0, kTwo, ""},
    {185, kOne, kTwo, 0, kOne, ""},
    {48, kNanPayload, 0, 0, kNanPayload, "mov keeps the payload"},
    {53, 0, 0, 0, kOne, "exp2 of the zero word"},
    {53, kNanQ, 0, 0, 0xFFFFFFFFu, ""},
    {53, W(3.0f), 0, 0, W(8.0f), ""},
    {53, kNegInf, 0, 0, 0, ""},
    {56, kOne, 0, 0, 0, "log of 1.0"},
    {56, 0, 0, 0, kRefused, "log of 0.0"},
    {57, kNegZero, 0, 0, kRefused, "log of -0.0"},
    {57, kMinusOne, 0, 0, kRefused, ""},
    {56, kNanNeg, 0, 0, 0xFFFFFFFFu, "a NaN is tested before the sign"},
    {56, kFour, 0, 0, kTwo, ""},
    {60, kNegZero, 0, 0, kNegInf, "rcp 60 of -0.0"},
    {60, 0, 0, 0, kRefused, "rcp 60 of +0.0"},
    {61, kInf, 0, 0, 0, "rcp of infinity"},
    {62, kNegZero, 0, 0, kNegInf, "rcp 62 of -0.0"},
    {62, 0, 0, 0, kInf, ""},
    {437, kFour, 0, 0, W(0.25f), ""},
    {63, kOne, 0, 0, kOne, ""},
    {64, kFour, 0, 0, W(0.5f), ""},
    {65, 0, 0, 0, kRefused, "rsq of zero"},
    {65, kMinusOne, 0, 0, kRefused, ""},
    {66, W(-4.0f), 0, 0, kPreset, "sqrt of a negative keeps the preset"},
    {66, kNegZero, 0, 0, kPreset, ""},
    {66, kFour, 0, 0, kTwo, ""},
    {66, 0, 0, 0, 0, ""},
    {74, kNegZero, 0, 0, kNegZero, "sin of -0.0"},
    {74, 0x40490FDBu, 0, 0, 0, "sin of pi"},
    {74, 0xBFC90FDBu, 0, 0, kMinusOne, "sin of -pi/2"},
    {75, 0x40490FDBu, 0, 0, kMinusOne, "cos of pi"},
    {75, 0x3FC90FDBu, 0, 0, 0, ""},
    {75, kNegZero, 0, 0, kOne, ""},
    {74, kNanQ, 0, 0, 0xFFFFFFFFu, ""},
    {20, W(-1.5f), 0, 0, W(-2.0f), "floor"},
    {21, W(-1.25f), 0, 0, W(0.75f), "frc"},
    {25, W(-1.5f), 0, 0, W(-1.0f), "round toward zero"},
    {25, W(1.5f), 0, 0, kOne, ""},
    {242, W(3.0e9f), 0, 0, 0x7FFFFFFFu, "ftoi above the range"},
    {242, W(-3.0e9f), 0, 0, 0x80000000u, ""},
    {242, kNanQ, 0, 0, 0, "ftoi of NaN"},
    {242, kNegInf, 0, 0, 0x80000000u, ""},
    {242, W(-2.75f), 0, 0, uint32_t(-2), ""},
    {243, W(-2.5f), 0, 0, uint32_t(-2), "floor of s1 + 0.5"},
    {243, W(2.5f), 0, 0, 3, ""},
    {243, kNanQ, 0, 0, 0, "NaN through the truncating conversion"},
    {243, kInf, 0, 0, 0, "beyond 64 bits"},
    {244, W(-2.25f), 0, 0, uint32_t(-3), "floor"},
    {244, W(-1e20f), 0, 0, 0xFFFFFFFFu, "beyond 64 bits truncates to 0, then floor's step"},
    {244, W(5e9f), 0, 0, uint32_t(5000000000ull), "low 32 bits"},
    {290, kMinusOne, 0, 0, 0, "ftou of -1.0"},
    {290, kInf, 0, 0, 0xFFFFFFFFu, "ftou of infinity"},
    {290, kNanQ, 0, 0, 0, ""},
    {290, W(3.0e9f), 0, 0, 3000000000u, ""},
    {245, 0x80000000u, 0, 0, W(-2147483648.0f), "itof"},
    {245, 0x7FFFFFFFu, 0, 0, W(2147483648.0f), "rounded to nearest"},
    {246, 0xFFFFFFFFu, 0, 0, W(4294967296.0f), "utof"},
    {413, 0x00AB0000u, 0, 0, W(171.0f), "byte 2"},
    {199, 0xFFFFFFFFu, 1, 0, 0, "iadd wraps"},
    {204, 0, 1, 0, 0xFFFFFFFFu, ""},
    {250, 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u, "INT_MIN times -1"},
    {251, 0x80000000u, 0x80000000u, 0, 0x40000000u, "imul_hi"},
    {251, 0xFFFFFFFFu, 2, 0, 0xFFFFFFFFu, ""},
    {253, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFEu, "umul_hi"},
    {410, 3, 4, 5, 17, ""},
    {405, 0xFF000002u, 0x01000003u, 0, 6, "24-bit factors"},
    {406, 0xFF000002u, 3, 1, 7, ""},
    {407, 7, 0, 0, 0xFFFFFFFFu, "udiv by 0"},
    {409, 7, 0, 0, 0xFFFFFFFFu, "umod by 0"},
    {434, 0x80000000u, 0xFFFFFFFFu, 0, 0, "INT_MIN / -1 is an unsigned divide"},
    {435, 7, 3, 0, 1, ""},
    {200, 0xFFFFFFFFu, 1, 0, 1, "imax signed"},
    {201, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, ""},
    {202, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, "umax unsigned"},
    {203, 0xFFFFFFFFu, 1, 0, 1, ""},
    {196, 0xF0, 0x0F, 0, 0xFF, ""},
    {197, 0xFF, 0x0F, 0, 0xF0, ""},
    {198, 0, 0, 0, 0xFFFFFFFFu, ""},
    {247, 0x80000000u, 33, 0, 0xC0000000u, "shift amounts taken mod 32"},
    {248, 0x80000000u, 32, 0, 0x80000000u, ""},
    {408, 0x80000000u, 31, 0, 1, ""},
    {249, 1, 0xFFFFFFFFu, 0, 0x80000000u, ""},
    {229, 0xF0F0F0F0u, 0, 0, 16, "popcount"},
    {229, 0, 0, 0, 0, ""},
    {230, 0, 0, 0, 0xFFFFFFFFu, "230 on 0"},
    {230, 0xFFFFFFFFu, 0, 0, 0, "230 on -1"},
    {230, 1, 0, 0, 31, ""},
    {230, 0xF0000000u, 0, 0, 4, "leading ones of a negative"},
    {231, 0, 0, 0, 0xFFFFFFFFu, ""},
    {231, 0x80000000u, 0, 0, 0, ""},
    {231, 0x00010000u, 0, 0, 15, ""},
    {232, 0, 0, 0, 0xFFFFFFFFu, ""},
    {232, 0x100u, 0, 0, 8, ""},
    {233, 0xFFFFFFFFu, 1, 0, 1, "carry"},
    {233, 0xFFFFFFFEu, 1, 0, 0, ""},
    {234, 1, 2, 0, 1, "borrow"},
    {235, 0x0000F000u, 12, 4, 0xFFFFFFFFu, "signed field"},
    {235, 0x80000000u, 28, 8, 0xFFFFFFF8u, "field past bit 31"},
    {235, 0x12345678u, 4, 0, 0, "width 0"},
    {236, 0x0000F000u, 12, 4, 0xF, ""},
    {236, 0x80000000u, 28, 36, 8, "width mod 32"},
    {237, 1, 0, 0, 0x80000000u, "bit reverse"},
    {237, 0x12345678u, 0, 0, 0x1E6A2C48u, ""},
    {238, 0xFF00FF00u, 0x12345678u, 0xAAAAAAAAu, 0x12AA56AAu, ""},
    {239, 4, 8, 0, 0xF00u, ""},
    {239, 0, 8, 0, 0, ""},
    {415, 0x11223344u, 0xAABBCCDDu, 1, 0x223344AAu, "align by one byte"},
    {415, 0x11223344u, 0xAABBCCDDu, 0, 0x11223344u, "a zero shift gives s1"},
    {415, 0x11223344u, 0xAABBCCDDu, 4, kRefused, "selector byte 4"},
    {416, 0x11223344u, 0xAABBCCDDu, 16, 0x3344AABBu, ""},
    {416, 0x11223344u, 0xAABBCCDDu, 0, 0x11223344u, ""},
    {416, 0x11223344u, 0xAABBCCDDu, 12, kRefused, ""},
    {417, 0x01FF0203u, 0x01FF0304u, 0x00000100u, 0x01FF0303u, "byte averages with rounding bits"},
    {418, 0x0A000005u, 0x05000A00u, 1, 21, "sum of absolute differences"},
    {419, 0x0A000005u, 0x05000A00u, 1, 0x00140001u, ""},
    {35, 0, kOne, kTwo, kOne, "select on the zero word"},
    {35, kNegZero, kOne, kTwo, kTwo, "-0.0 is not the zero word"},
    {256, 5, kOne, kTwo, kTwo, ""},
    {36, kNegZero, kOne, kTwo, kOne, ""},
    {36, kNanQ, kOne, kTwo, kTwo, ""},
    {37, 0, kOne, kTwo, kTwo, ""},
    {37, kInf, kOne, kTwo, kOne, ""},
    {257, 0, 1, 2, 2, ""},
    {257, 1, 1, 2, 1, ""},
    {258, 0xFFFFFFFFu, 1, 2, 2, ""},
    {258, 0, 1, 2, 1, ""},
    {38, 0, kNegZero, 0, kOne, "set_relop(eq) of +0.0 and -0.0"},
    {38, kNanQ, kNanQ, 0, 0, ""},
    {39, kTwo, kOne, 0, kOne, ""},
    {40, kNanQ, kOne, 0, 0, ""},
    {41, kNanQ, kOne, 0, 0, "ne with a NaN is false"},
    {41, kTwo, kOne, 0, kOne, ""},
    {186, 0, kNegZero, 0, 0, "eq 186 compares the words"},
    {89, kOne, kOne, 0, 0xFFFFFFFFu, ""},
    {189, kNanQ, kNanQ, 0, 0xFFFFFFFFu, "ne 189 with a NaN is true"},
    {189, 0, kNegZero, 0, 0xFFFFFFFFu, ""},
    {187, kTwo, kOne, 0, 0xFFFFFFFFu, ""},
    {90, kNanQ, kOne, 0, 0, ""},
    {91, kOne, kOne, 0, 0xFFFFFFFFu, ""},
    {188, kMinusOne, kOne, 0, 0, ""},
    {92, 0, kNegZero, 0, 0, "ne of the zeros as floats"},
    {205, 3, 3, 0, 0xFFFFFFFFu, ""},
    {210, 3, 3, 0, 0, ""},
    {206, 1, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, "signed greater"},
    {207, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, ""},
    {208, 1, 0xFFFFFFFFu, 0, 0, "unsigned greater"},
    {209, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, ""},
    {27, kOne, kOne, 0, kRefused, "dot products do not fold one component"},
    {30, kOne, kOne, 0, kRefused, "an opcode without a fold"},
};

TEST(ConstantFolds, EdgeCasesOfEveryFamily) {
  FoldTarget t(5);
  ASSERT_NE(t.h, nullptr);
  for (const FoldRow& r : kFoldRows) {
    // Checks that the row found for an opcode carries that opcode's own index, so a shifted table
    // is reported as such and not as a wrong fold. It asserts, ending the test, because later rows
    // would then be testing other opcodes; a wrong fold value below only fails its own row.
    ASSERT_EQ(OpcodeRowOf(r.op)->index, int32_t(r.op));
    EXPECT_EQ(Fold(t.C(), r.op, r.s1, r.s2, r.s3), r.expected)
        << "opcode " << r.op << " (" << std::hex << r.s1 << ", " << r.s2 << ", " << r.s3 << ") " << r.what;
  }
}

TEST(ConstantFolds, TheCallersFpEnvironmentIsKept) {
  FoldTarget t(5);
  ASSERT_NE(t.h, nullptr);
  // Upward rounding makes the two modes give different answers: 1.0 + 2^-25 is a quarter of the
  // way to the next single, so to nearest it stays 1.0, but upward it would become 1.0 + 2^-23.
  std::fesetround(FE_UPWARD);
  // Exception flags are sticky. Clearing them here means a flag found at the end was raised after
  // this point and not by setting up the compiler.
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(Fold(t.C(), 17, W(1.0f), W(0x1p-25f)), W(1.0f)) << "folds round to nearest whatever the caller's mode";
  // The reciprocal of -0.0 is the case that would raise the divide-by-zero flag if the fold let it
  // through to the caller.
  EXPECT_EQ(Fold(t.C(), 60, kNegZero), kNegInf);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // Only divide-by-zero and invalid are tested; nothing is claimed about the inexact flag, which
  // ordinary rounding raises.
  EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID)) << "the fold's own flags are not left behind";
  // The rounding mode belongs to the thread and would carry over into the tests that run after
  // this one. The checks since fesetround are EXPECTs so that this line is always reached; an
  // ASSERT among them could return early with upward rounding still set.
  std::fesetround(FE_TONEAREST);
}

TEST(ConstantFolds, TranscendentalsAgreeWithinOneUlp) {
  FoldTarget t(5);
  ASSERT_NE(t.h, nullptr);
  struct Case {
    uint32_t op;
    float in;
    double expected;
  };
  // The expected values are all positive and well away from zero, which the word comparison below
  // depends on. They are computed in double and narrowed once.
  const Case cases[] = {{53, 0.5f, std::exp2(0.5)}, {56, 10.0f, std::log2(10.0)}, {74, 1.0f, std::sin(1.0)},
                        {75, 1.0f, std::cos(1.0)},  {63, 2.0f, 1 / std::sqrt(2.0)}};
  for (const Case& k : cases) {
    // Neighbouring singles of the same sign have consecutive words, so the difference of the words
    // is the distance in units of the last place. The signed 64-bit type keeps a result just below
    // the expected one from wrapping to a huge number. A refusal, 0xDEAD, is far from these words
    // and fails as well.
    const int64_t got = Fold(t.C(), k.op, W(k.in)), want = W(float(k.expected));
    EXPECT_LE(std::llabs(got - want), 1) << k.op;
  }
}

TEST(ConstantFolds, SineOnATargetThatScalesTheAngle) {
  FoldTarget t(11);  // later generations read the angle in turns
  ASSERT_NE(t.h, nullptr);
  // On this target 0.5 stands for the angle that the table, run on kind 5, writes as 0x40490FDB,
  // and both give exactly zero.
  EXPECT_EQ(Fold(t.C(), 74, W(0.5f)), 0u) << "half a turn is pi";
  EXPECT_EQ(Fold(t.C(), 75, W(0.25f)), 0u) << "a quarter turn is pi/2";
  // The comparison is exact, so the expected value has to round in the same places: 2 pi is
  // narrowed to single, the product is taken in single, the sine in double, and the result is
  // narrowed last.
  EXPECT_EQ(Fold(t.C(), 74, W(0.125f)), W(float(std::sin(double(0.125f * float(2 * M_PI))))));
}

// Four components followed by a word of unknown marks, one byte per component with component 0 in
// the lowest byte: 0x00010000 marks component 2 and 0x01000000 component 3. The dot-product fold
// is given a pointer to the first word and finds the marks in the fifth.
struct Vec {
  uint32_t w[5];
};
Vec V(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t unknown = 0) { return {{x, y, z, w, unknown}}; }

TEST(ConstantFolds, DotProducts) {
  FoldTarget t(5);
  ASSERT_NE(t.h, nullptr);
  struct Case {
    uint32_t op;
    Vec a, b, c;
    uint32_t expected;
    const char* what;
  };
  // Marks all four components unknown, so an opcode of two sources that looked at the third would
  // refuse. The rows that still fold with it show that the third source is left alone.
  const Vec none = V(0, 0, 0, 0, 0x01010101u);
  // In the row with 1e30, the products are 0, 1, -1e40 and 1e40. Single precision cannot hold
  // 1e40, and even in double a 1 added to 1e40 disappears, so the expected 1.0 also depends on the
  // order of the sum: the two large products must cancel before the 1 joins them. In the rows for
  // 29 the result is 2*2 + 2*1 + 1 = 7, and the marks 0x01000101 cover components 0, 1 and 3,
  // leaving component 2 known.
  const Case cases[] = {
      {27, V(kOne, kTwo, kFour, 0, 0x01000000u), V(kOne, kOne, kOne, 0, 0x01000000u), none, W(7.0f),
       "dp3 ignores an unknown component 3"},
      {27, V(kOne, kTwo, kFour, 0, 0x00010000u), V(kOne, kOne, kOne, 0), none, kRefused, "unknown component 2"},
      {28, V(0, kOne, kOne, kOne), V(kInf, kOne, kOne, kOne), none, W(3.0f), "zero rule: 0 x infinity is 0"},
      {28, V(kNegZero, 0, 0, 0), V(kNanQ, 0, 0, 0), none, 0, "zero rule: -0.0 x NaN is 0"},
      {240, V(0, kOne, kOne, kOne), V(kInf, kOne, kOne, kOne), none, 0xFFC00000u, "plain products"},
      {28, V(0, kOne, W(-1e30f), W(1e30f)), V(0, kOne, W(1e10f), W(1e10f)), none, kOne,
       "narrowed only at the end: the partial sums overflow single precision"},
      {29, V(kTwo, kTwo, 0, 0), V(kTwo, kOne, 0, 0), V(0, 0, kOne, 0, 0x01000101u), W(7.0f), "only component 2 of source 3 is read"},
      {29, V(kTwo, kTwo, 0, 0), V(kTwo, kOne, 0, 0), V(0, 0, kOne, 0, 0x00010000u), kRefused,
       "component 2 of source 3"},
      {261, V(kTwo, kTwo, 0, 0), V(kTwo, kOne, 0, 0), V(0, 0, kOne, 0), W(7.0f), ""},
      {17, V(kOne, 0, 0, 0), V(kOne, 0, 0, 0), none, kRefused, "add has no dot product"},
  };
  for (const Case& k : cases) {
    // Set afresh for each case, so a fold that accepts without writing shows the preset and not
    // the result of the case before.
    uint32_t result = kPreset;
    OpcodeInfo d = Desc(k.op);
    bool folded = d.FoldDotProduct(&result, k.a.w, k.b.w, k.c.w, t.C());
    EXPECT_EQ(folded ? result : kRefused, k.expected) << k.op << " " << k.what;
  }
  uint32_t result = kPreset;
  OpcodeInfo d = Desc(29);
  // All the components passed are known, so the null pointer is the one reason left to refuse. The
  // temporaries behind the .w pointers live until the end of the full expression, which covers the
  // call.
  EXPECT_FALSE(d.FoldDotProduct(&result, V(0, 0, 0, 0).w, V(0, 0, 0, 0).w, nullptr, t.C())) << "no third source";
}

uint64_t Dbl(double d) { return std::bit_cast<uint64_t>(d); }

// Folds both halves of a double opcode; false when either half refuses.
bool FoldDouble(CompileContext& c, uint32_t op, uint64_t a, uint64_t b, uint64_t* out) {
  // Four words per operand with operand 0 the destination, so source 1 starts at word 4 and source
  // 2 at word 8. Each double fills the first two components of its operand, low word first.
  const uint32_t sources[12] = {0, 0, 0, 0, uint32_t(a), uint32_t(a >> 32), 0, 0, uint32_t(b), uint32_t(b >> 32), 0, 0};
  OpcodeInfo d = Desc(op);
  uint32_t low = kPreset, high = kPreset;
  // The high half is not asked once the low half has refused, and *out is left untouched on a
  // refusal, so a caller may use it only after a true answer.
  if (!d.FoldDoubleWord(&low, sources, c, 0) || !d.FoldDoubleWord(&high, sources, c, 1)) return false;
  *out = uint64_t(high) << 32 | low;
  return true;
}

TEST(ConstantFolds, DoubleWords) {
  FoldTarget gen1(5), gen2(11);  // option 169 is a feature of the second generation only
  ASSERT_NE(gen1.h, nullptr);
  ASSERT_NE(gen2.h, nullptr);
  // The option is set on both targets, yet the expected columns differ: `flushed` is for the
  // first, where denormal results become zero, and `kept` for the second, where they survive.
  gen1.C().SetOption(169);
  gen2.C().SetOption(169);
  // The denormal is the smallest positive double, bit pattern 1, so adding two of them gives bit
  // pattern 2 when denormals are kept.
  constexpr uint64_t kDenormD = 1, kNanD = 0x7FF8000000000001ull;
  constexpr uint64_t kRefusedD = 0xDEADull;
  struct Case {
    uint32_t op;
    uint64_t a, b, flushed, kept;
    const char* what;
  };
  // 1e-300 times 1e-20 is 1e-320, below the smallest normal double of about 2.2e-308, so the first
  // target gives 0 and the second keeps it. The f2d rows pass a single in the low word of `a`,
  // with the high word zero.
  const Case cases[] = {
      {334, kDenormD, kDenormD, 0, 2, "dadd of two denormals"},
      {334, Dbl(1.5), Dbl(2.25), Dbl(3.75), Dbl(3.75), ""},
      {335, Dbl(1e-300), Dbl(1e-20), 0, Dbl(1e-320), "a denormal product"},
      {335, Dbl(-3.0), Dbl(2.0), Dbl(-6.0), Dbl(-6.0), ""},
      {337, W(1.5f), 0, Dbl(1.5), Dbl(1.5), "f2d"},
      {337, kInf, 0, kRefusedD, kRefusedD, "f2d of infinity"},
      {337, kNanQ, 0, kRefusedD, kRefusedD, ""},
      {337, kDenorm, 0, kRefusedD, kRefusedD, ""},
      {344, kNanD, Dbl(2.0), Dbl(2.0), Dbl(2.0), "max skips a NaN"},
      {344, Dbl(1.0), Dbl(2.0), Dbl(2.0), Dbl(2.0), ""},
      {345, Dbl(1.0), kNanD, Dbl(1.0), Dbl(1.0), ""},
      {345, Dbl(-1.0), kDenormD, Dbl(-1.0), Dbl(-1.0), ""},
      {422, Dbl(-4.0), 0, kRefusedD, kRefusedD, "sqrt of a negative"},
      {422, Dbl(2.25), 0, Dbl(1.5), Dbl(1.5), ""},
      {17, Dbl(1.0), Dbl(1.0), kRefusedD, kRefusedD, "not a double opcode"},
  };
  for (const Case& k : cases) {
    uint64_t got = 0;
    // `got` is read only when the fold accepted, so a value left from an earlier call cannot pass
    // for a result; a refusal is compared as kRefusedD.
    EXPECT_EQ(FoldDouble(gen1.C(), k.op, k.a, k.b, &got) ? got : kRefusedD, k.flushed) << k.op << " " << k.what;
    EXPECT_EQ(FoldDouble(gen2.C(), k.op, k.a, k.b, &got) ? got : kRefusedD, k.kept) << k.op << " option 169";
  }
  // d2f writes the single result whichever half is asked.
  const uint32_t sources[12] = {0, 0, 0, 0, uint32_t(Dbl(0.1)), uint32_t(Dbl(0.1) >> 32)};
  OpcodeInfo d2f = Desc(336);
  // FoldDouble cannot be used here, since it would join two copies of the same single into one
  // 64-bit value.
  for (uint32_t half : {0u, 1u}) {
    uint32_t r = kPreset;
    ASSERT_TRUE(d2f.FoldDoubleWord(&r, sources, gen1.C(), half));
    EXPECT_EQ(r, W(0.1f));
  }
  uint32_t r = kPreset;
  EXPECT_FALSE(d2f.FoldDoubleWord(&r, sources, gen1.C(), 2)) << "there are two halves";
}

// Fold and test interpreter mean the same for every opcode both know, over one input table.
TEST(ConstantFolds, InterpreterAgreesWithTheFolds) {
  FoldTarget t(5);  // a target whose angles are radians, as the interpreter's
  ASSERT_NE(t.h, nullptr);
  // Words that matter as floats and as integers are mixed on purpose, because the loop does not
  // know how an opcode reads its sources. The 21 entries make 441 pairs per opcode.
  const uint32_t inputs[] = {0,       kNegZero, kOne,        kMinusOne,   kTwo,        W(0.5f),   W(-2.5f),
                             W(3.75f), kInf,    kNegInf,     kNanQ,       kNanNeg,     kDenorm,   0x40490FDBu,
                             0x3FC90FDBu, 7,    0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, W(3.0e9f), W(1e20f)};
  std::vector<uint32_t> compared;
  for (uint32_t op = 0; op < kIrOpcodeCount; ++op) {
    bool any = false;
    for (uint32_t s1 : inputs)
      for (uint32_t s2 : inputs) {
        // Varies the third source without a third loop. Equal sources give 0, and kOne ^ kTwo is
        // 0x7F800000, so infinity turns up as a third source too.
        const uint32_t s3 = s1 ^ s2;
        uint32_t interpreted = 0;
        // The interpreter says no to what it does not evaluate, and such a combination is left out
        // of the comparison.
        if (!ir_eval::Component(op, s1, s2, s3, &interpreted)) continue;
        const uint32_t folded = Fold(t.C(), op, s1, s2, s3);
        if (folded == kRefused) continue;  // the interpreter decides by the opcode's name there
        // Set only once both sides have given an answer, so an opcode counts as compared only if
        // at least one pair was really checked.
        any = true;
        EXPECT_EQ(interpreted, folded) << "opcode " << op << std::hex << " (" << s1 << ", " << s2 << ", " << s3 << ")";
      }
    if (any) compared.push_back(op);
  }
  // Skipped combinations are silent, so without this floor the test would pass even if the two
  // sides shared no opcode at all.
  EXPECT_GE(compared.size(), 25u) << "the interpreter's folding opcodes";
}

}  // namespace
