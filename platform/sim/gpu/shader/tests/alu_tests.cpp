// ALU words: each opcode class against values worked out by hand from what the operation
// computes, then the modifiers, selectors, constant caches, forwarding and relative addressing.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "image_builder.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

// Runs small hand-assembled ALU programs and compares the words they export with results worked
// out beforehand. A test builds an Image with a control-flow part at the start and ALU words from
// kAluUnit on, seeds registers through a Runner, runs it and reads the exports or the fault.
// RunOne does this for one operation and FourLaneGroup builds a group that spans four lanes.
// Expected values are mostly bit patterns, so -0 differs from 0 and a NaN can be compared. Opcode
// numbers differ between encodings, and G1 picks the right one.
constexpr ULONG kNegZero = 0x80000000u, kInf = 0x7F800000u, kNan = 0x7FC00000u, kFltMax = 0x7F7FFFFFu;
// Counted in units of 8 bytes, as the fault offsets kAluUnit * 8 below show. The control-flow
// words must stay below this unit, or the ALU words would overwrite them.
constexpr ULONG kAluUnit = 32;

// R1.x = op(R0.x, R0.y[, R0.z]) in one group, then R1 exported as parameter 0.
ShaderResult RunOne(ShaderEncoding enc, bool three, ULONG opcode, ULONG a, ULONG b, ULONG c, AluOpts o = AluOpts{},
                    Src s0 = R(0, 0), Src s1 = R(0, 1)) {
  // Control flow takes two slots, the ALU clause and the export. The clause's last argument is its
  // length in units, so a longer program has to raise it.
  Image img(enc);
  img.CfAlu(0, kAluUnit, 1);
  img.FinalExport(1, 2, 0, 1);
  if (three)
    img.Alu3(kAluUnit, opcode, 1, 0, s0, s1, R(0, 2), o);
  else
    img.Alu2(kAluUnit, opcode, 1, 0, s0, s1, o);
  Runner r(img);
  // All three channels are seeded even for two-source operations; their c is simply not read.
  r.Reg(0, 0, 0) = a;
  r.Reg(0, 0, 1) = b;
  r.Reg(0, 0, 2) = c;
  // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
  // value. A failed run is reported here with its fault text, and the table loop carries on.
  EXPECT_TRUE(r.Go()) << r.result.fault.text;
  return r.result;
}

// Finds the x component of parameter 0 among the exports.
ULONG Param0x(const ShaderResult& res) {
  for (const auto& e : res.exports)
    if (e.kind == ExportKind::kParameter && e.index == 0) return e.values[0];
  // A recognisable word for a missing export. Returning 0 instead would let the rows that expect 0
  // pass without any export.
  return 0xDEADDEADu;
}

// One operation with its operands and its result, all as raw words. Two-source rows leave c at 0.
struct OpCase {
  const char* what;
  bool three;
  int g1, g2;  // opcode on the first generation, on the second and third (-1: none)
  ULONG a, b, c, expected;
};

// Some rows worked out: ashr by 33 uses the low five bits of the count, so 0x80000000 moves by 1
// to 0xC0000000. bfe uint shifts 0xABCD right by 4 and keeps 8 bits, 0xBC. bfi takes 0x12 where
// the mask 0xFF is set and 0x3400 elsewhere. sad adds the byte differences 3 + 1 + 1 + 3 to 10 and
// gives 18. mul uint24 drops the top bytes, leaving 3 * 5.
const OpCase kOps[] = {
    {"add", false, 0, 0, Fl(1.5f), Fl(2.25f), 0, Fl(3.75f)},
    {"add of a NaN", false, 0, 0, kNan, Fl(1.0f), 0, 0xFFFFFFFFu},
    {"mul: zero times infinity is zero", false, 1, 1, 0, kInf, 0, 0},
    {"mul ieee", false, 2, 2, Fl(3.0f), Fl(-2.0f), 0, Fl(-6.0f)},
    {"max of the two zeros", false, 3, 3, kNegZero, 0, 0, 0},
    {"min of the two zeros", false, 4, 4, kNegZero, 0, 0, kNegZero},
    {"max takes the second on a NaN", false, 3, 3, Fl(2.0f), kNan, 0, kNan},
    {"max dx10 skips a NaN", false, 5, 5, kNan, Fl(2.0f), 0, Fl(2.0f)},
    {"sete: +0 equals -0", false, 8, 8, 0, kNegZero, 0, Fl(1.0f)},
    {"setgt", false, 9, 9, Fl(3.0f), Fl(2.0f), 0, Fl(1.0f)},
    {"setge false", false, 10, 10, Fl(2.0f), Fl(3.0f), 0, 0},
    {"setne with a NaN", false, 11, 11, kNan, Fl(1.0f), 0, 0},
    {"sete dx10 compares bits", false, 12, 12, 0, kNegZero, 0, 0},
    {"setne dx10 with a NaN", false, 15, 15, kNan, Fl(1.0f), 0, 0xFFFFFFFFu},
    {"fract", false, 16, 16, Fl(-1.25f), 0, 0, Fl(0.75f)},
    {"trunc", false, 17, 17, Fl(-1.5f), 0, 0, Fl(-1.0f)},
    {"ceil", false, 18, 18, Fl(1.25f), 0, 0, Fl(2.0f)},
    {"rndne", false, 19, 19, Fl(2.5f), 0, 0, Fl(2.0f)},
    {"floor", false, 20, 20, Fl(-1.5f), 0, 0, Fl(-2.0f)},
    {"mov", false, 25, 25, 0x12345678u, 0, 0, 0x12345678u},
    {"and", false, 48, 48, 0xF0F0u, 0xFF00u, 0, 0xF000u},
    {"or", false, 49, 49, 0xF0F0u, 0x0F00u, 0, 0xFFF0u},
    {"xor", false, 50, 50, 0xF0F0u, 0xFF00u, 0, 0x0FF0u},
    {"not", false, 51, 51, 0xF0F0u, 0, 0, 0xFFFF0F0Fu},
    {"add int wraps", false, 52, 52, 0xFFFFFFFFu, 2, 0, 1},
    {"sub int", false, 53, 53, 3, 5, 0, 0xFFFFFFFEu},
    {"max int is signed", false, 54, 54, 0xFFFFFFFFu, 1, 0, 1},
    {"max uint is unsigned", false, 56, 56, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu},
    {"setgt int", false, 59, 59, 0xFFFFFFFFu, 1, 0, 0},
    {"setgt uint", false, 62, 62, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu},
    {"ashr", false, 112, 21, 0x80000000u, 33, 0, 0xC0000000u},
    {"lshr", false, 113, 22, 0x80000000u, 4, 0, 0x08000000u},
    {"lshl", false, 114, 23, 3, 4, 0, 0x30u},
    {"exp", false, 97, 129, Fl(3.0f), 0, 0, Fl(8.0f)},
    {"log of one", false, 99, 131, Fl(1.0f), 0, 0, 0},
    {"log clamped of zero", false, 98, 130, 0, 0, 0, kFltMax | 0x80000000u},
    {"rcp clamped of zero", false, 100, 132, 0, 0, 0, kFltMax},
    {"rcp ff of zero", false, 101, 133, 0, 0, 0, 0},
    {"rcp ieee of -0", false, 102, 134, kNegZero, 0, 0, 0xFF800000u},
    {"rcp", false, 102, 134, Fl(4.0f), 0, 0, Fl(0.25f)},
    {"rsq", false, 105, 137, Fl(4.0f), 0, 0, Fl(0.5f)},
    {"sqrt", false, 106, 138, Fl(9.0f), 0, 0, Fl(3.0f)},
    {"ftoi saturates", false, 107, 80, Fl(3.0e9f), 0, 0, 0x7FFFFFFFu},
    {"ftoi of a NaN", false, 107, 80, kNan, 0, 0, 0},
    {"ftou of a negative", false, 121, 154, Fl(-1.0f), 0, 0, 0},
    {"ftou of infinity", false, 121, 154, kInf, 0, 0, 0xFFFFFFFFu},
    {"itof", false, 108, 155, 0xFFFFFFFDu, 0, 0, Fl(-3.0f)},
    {"utof", false, 109, 156, 0xFFFFFFFFu, 0, 0, Fl(4294967296.0f)},
    {"mullo int", false, 115, 143, 0xFFFFFFFDu, 5, 0, 0xFFFFFFF1u},
    {"mulhi uint", false, 118, 146, 0xFFFFFFFFu, 2, 0, 1},
    {"mulhi int", false, 116, 144, 0xFFFFFFFFu, 2, 0, 0xFFFFFFFFu},
    {"bfrev", false, -1, 81, 1, 0, 0, 0x80000000u},
    {"addc carries", false, -1, 82, 0xFFFFFFFFu, 1, 0, 1},
    {"subb borrows", false, -1, 83, 1, 2, 0, 1},
    {"bfm", false, -1, 160, 4, 8, 0, 0xF00u},
    {"bcnt", false, -1, 170, 0xF0F0u, 0, 0, 8},
    {"ffbh uint", false, -1, 171, 1, 0, 0, 31},
    {"ffbl of zero", false, -1, 172, 0, 0, 0, 0xFFFFFFFFu},
    {"ffbh int of -1", false, -1, 173, 0xFFFFFFFFu, 0, 0, 0},
    {"ubyte 2 to float", false, -1, 166, 0x00AB0000u, 0, 0, Fl(171.0f)},
    {"mul uint24", false, -1, 181, 0x01000003u, 0x02000005u, 0, 15},
    {"flt to int, round", false, -1, 176, Fl(-2.5f), 0, 0, 0xFFFFFFFEu},
    {"flt to int, floor", false, -1, 177, Fl(-2.5f), 0, 0, 0xFFFFFFFDu},
    {"mad", true, 16, 20, Fl(2.0f), Fl(3.0f), Fl(4.0f), Fl(10.0f)},
    {"mad: zero times infinity", true, 16, 20, 0, kInf, Fl(1.0f), Fl(1.0f)},
    {"mad ieee", true, 20, 24, Fl(2.0f), Fl(3.0f), Fl(1.0f), Fl(7.0f)},
    {"cnde", true, 24, 25, 0, Fl(5.0f), Fl(7.0f), Fl(5.0f)},
    {"cnde: -0 is not the word 0", true, 24, 25, kNegZero, Fl(5.0f), Fl(7.0f), Fl(7.0f)},
    {"cndgt", true, 25, 26, Fl(1.0f), Fl(5.0f), Fl(7.0f), Fl(5.0f)},
    {"cndge", true, 26, 27, Fl(-1.0f), Fl(5.0f), Fl(7.0f), Fl(7.0f)},
    {"cndgt int", true, 29, 29, 0, 5, 7, 7},
    {"cndge int", true, 30, 30, 0, 5, 7, 5},
    {"bfe uint", true, -1, 4, 0xABCDu, 4, 8, 0xBCu},
    {"bfe int", true, -1, 5, 0xF0u, 4, 4, 0xFFFFFFFFu},
    {"bfi", true, -1, 6, 0xFFu, 0x12u, 0x3400u, 0x3412u},
    // The output scale rides in the three-source opcode: x2, x4, x0.5 after the plain one.
    {"mad times two", true, 17, 21, Fl(1.5f), Fl(2.0f), Fl(1.0f), Fl(8.0f)},
    {"mad times four", true, 18, 22, Fl(1.5f), Fl(2.0f), Fl(1.0f), Fl(16.0f)},
    {"mad halved", true, 19, 23, Fl(1.5f), Fl(2.0f), Fl(1.0f), Fl(2.0f)},
    {"mad ieee times two", true, 21, -1, Fl(1.5f), Fl(2.0f), Fl(1.0f), Fl(8.0f)},
    {"sad", true, -1, 14, 0x01020304u, 0x04030201u, 10, 18},
    {"muladd uint24", true, -1, 16, 3, 4, 5, 17},
};

// Runs each row on each encoding that has the operation. The message names the row and the
// encoding, as one table feeds all the checks.
TEST(AluOpcodes, EachOperationComputesItsResult) {
  for (const OpCase& c : kOps)
    for (ShaderEncoding enc : kAllEncodings) {
      const int op = G1(enc) ? c.g1 : c.g2;
      // -1 marks an operation absent from this generation, and must be caught before the cast to
      // ULONG turns it into a huge opcode.
      if (op < 0) continue;
      const ShaderResult r = RunOne(enc, c.three, ULONG(op), c.a, c.b, c.c);
      EXPECT_EQ(Param0x(r), c.expected) << c.what << " on encoding " << int(enc);
    }
}

TEST(AluOpcodes, SineTakesRadiansOnlyOnTheFirstKinds) {
  // A (kinds 5, 6, 7, 9) reads the angle in radians, the others in turns.
  const ShaderResult a = RunOne(ShaderEncoding::A, false, 110, Fl(1.5707964f), 0, 0);
  // Compared within a tolerance, because neither the angle nor the function is exact in single
  // precision.
  EXPECT_NEAR(Fv(Param0x(a)), 1.0f, 1e-6f);
  const ShaderResult b = RunOne(ShaderEncoding::B, false, 110, Fl(0.25f), 0, 0);
  EXPECT_NEAR(Fv(Param0x(b)), 1.0f, 1e-6f);
  // Half a turn gives -1, which is the cosine's value there, the sine's being 0. So this word
  // checks the angle unit of the later encodings through a cosine.
  const ShaderResult c = RunOne(ShaderEncoding::C, false, 142, Fl(0.5f), 0, 0);
  EXPECT_NEAR(Fv(Param0x(c)), -1.0f, 1e-6f);
}

// The source modifiers act before the operation, absolute value first and then the sign: -|-3| + 1
// = -2. Scale and clamp act on the result.
TEST(AluModifiers, NegateAbsoluteClampAndScale) {
  struct Case {
    const char* what;
    ULONG opcode;
    bool negA, absA, clamp;
    // omod 1 doubles, 2 multiplies by four and 3 halves: 1 + 2 = 3 becomes 6, 12 and 1.5. The last
    // row sets both omod and clamp on an integer add and still expects 5 + 7 = 12.
    ULONG omod, a, b, expected;
  };
  const Case cases[] = {
      {"negated absolute value", 0, true, true, false, 0, Fl(-3.0f), Fl(1.0f), Fl(-2.0f)},
      {"negate alone", 0, true, false, false, 0, Fl(-3.0f), Fl(1.0f), Fl(4.0f)},
      {"times two", 0, false, false, false, 1, Fl(1.0f), Fl(2.0f), Fl(6.0f)},
      {"times four", 0, false, false, false, 2, Fl(1.0f), Fl(2.0f), Fl(12.0f)},
      {"halved", 0, false, false, false, 3, Fl(1.0f), Fl(2.0f), Fl(1.5f)},
      {"clamped above", 0, false, false, true, 0, Fl(0.75f), Fl(0.5f), Fl(1.0f)},
      {"clamped below", 0, false, false, true, 0, Fl(-0.75f), Fl(0.5f), 0},
      {"scaled, then clamped", 0, false, false, true, 1, Fl(0.25f), Fl(0.125f), Fl(0.75f)},
      {"an integer result is neither scaled nor clamped", 52, false, false, true, 1, 5, 7, 12},
  };
  for (ShaderEncoding enc : kAllEncodings)
    for (const Case& c : cases) {
      AluOpts o;
      o.clamp = c.clamp;
      o.omod = c.omod;
      // Only the first source carries modifiers; the second stays as RunOne's default, R0.y.
      Src a = R(0, 0);
      a.neg = c.negA;
      a.abs = c.absA;
      EXPECT_EQ(Param0x(RunOne(enc, false, c.opcode, c.a, c.b, 0, o, a)), c.expected) << c.what << " on " << int(enc);
    }
}

TEST(AluSelectors, InlineConstantsAndLiterals) {
  const struct { ULONG sel; bool neg; ULONG expected; } cases[] = {
      {248, false, 0}, {249, false, Fl(1.0f)}, {249, true, Fl(-1.0f)}, {250, false, 1},
      {251, false, 0xFFFFFFFFu}, {252, false, Fl(0.5f)}, {252, true, Fl(-0.5f)},
  };
  for (const auto& c : cases) {
    Src s;
    s.sel = c.sel;
    s.neg = c.neg;
    // Opcode 25 is a plain move, so what arrives is the operand itself. The zero registers play no
    // part, because s replaces the first source.
    EXPECT_EQ(Param0x(RunOne(ShaderEncoding::C, false, 25, 0, 0, 0, AluOpts{}, s)), c.expected) << c.sel;
  }
  // Two words read literal slots 1 and 3: the group carries two literal words.
  for (ShaderEncoding enc : kAllEncodings) {
    Image img(enc);
    // The length of 4 counts two instruction units and the two units of literals behind them; with
    // 2 the literals would lie outside the clause.
    img.CfAlu(0, kAluUnit, 4);
    img.FinalExport(1, 2, 0, 1);
    AluOpts notLast;
    // Leaves the group open so that both moves share one set of literals. The second move keeps
    // the default and closes the group.
    notLast.last = false;
    Src l1, l3;
    l1.sel = l3.sel = 253;
    // For selector 253 the channel picks the literal slot: 1 and 3 stand for 2.0 and 4.0 below.
    l1.chan = 1;
    l3.chan = 3;
    img.Alu2(kAluUnit, 25, 1, 0, l1, Src{}, notLast);
    img.Alu2(kAluUnit + 1, 25, 1, 1, l3);
    // Literals follow the group's last instruction, two to a unit: slots 0 and 1 here, 2 and 3 in
    // the next unit.
    img.Word(kAluUnit + 2, Fl(1.0f), Fl(2.0f));
    img.Word(kAluUnit + 3, Fl(3.0f), Fl(4.0f));
    Runner r(img);
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    EXPECT_EQ(r.Out(0, 0), Fl(2.0f));
    EXPECT_EQ(r.Out(0, 1), Fl(4.0f));
  }
}

TEST(AluSelectors, PreviousVectorAndScalarResults) {
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::C}) {
    // Group 1: lane y adds, lane t takes a reciprocal; group 2 reads PV.y and PS.
    Image img(enc);
    img.CfAlu(0, kAluUnit, 3);
    img.FinalExport(1, 2, 0, 1);
    AluOpts notLast, noWrite;
    notLast.last = false;
    noWrite.writeMask = false;
    Src one;
    one.sel = 249;
    // With the write mask off R5 is left alone, so 2 + 1 = 3 can reach the next group only as the
    // previous vector result, channel y.
    img.Alu2(kAluUnit, 0, 5, 1, R(0, 0), one, [] { AluOpts o; o.last = false; o.writeMask = false; return o; }());
    // Channel x comes after y in the group, so this word takes the scalar lane on C as well as on
    // A. It leaves 1 / 4 = 0.25 as the previous scalar result.
    img.Alu2(kAluUnit + 1, OpsOf(enc).rcp, 5, 0, R(0, 1), Src{}, noWrite);
    Src pv, ps;
    pv.sel = 254;
    pv.chan = 1;
    ps.sel = 255;
    img.Alu2(kAluUnit + 2, 0, 1, 0, pv, ps);
    Runner r(img);
    r.Reg(0, 0, 0) = Fl(2.0f);
    r.Reg(0, 0, 1) = Fl(4.0f);
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    // 3 from the vector lane plus 0.25 from the scalar lane.
    EXPECT_EQ(r.Out(0, 0), Fl(3.25f)) << int(enc);
    // Groups are counted, not words: three instruction words make two groups.
    EXPECT_EQ(r.result.counts.aluGroups, 2u);
  }
}

// Reads one constant through each kind of path in a single group and exports the three words side
// by side.
TEST(AluSelectors, ConstantCacheSetsAndTheConstantFile) {
  std::vector<ULONG> bank3(64 * 4), bank5(64 * 4), bank9(64 * 4), file(32 * 4);
  // Each buffer holds a run of numbers of its own, so a wrong word tells which buffer and which
  // component was read instead.
  for (ULONG i = 0; i < 64 * 4; ++i) bank3[i] = 3000 + i, bank5[i] = 5000 + i, bank9[i] = 9000 + i;
  for (ULONG i = 0; i < 32 * 4; ++i) file[i] = 100 + i;
  for (ShaderEncoding enc : kAllEncodings) {
    Image img(enc);
    // The extension word takes control-flow slot 0, so the clause and the export each move up by
    // one on C and D.
    const ULONG first = G1(enc) ? 0 : 1;  // C and D: an extension word for sets 2 and 3 first
    // Sets up cache set 2 with bank 9, mode 1 and start 2. Starts count in sixteens, so the set
    // begins at constant 32.
    if (!G1(enc)) img.CfAlu(0, 0, 1, 12, 9, 1, 2);
    // Set 0 is bank 3 in mode 1 from start 1, that is constant 16. Set 1 is bank 5 in mode 2 from
    // constant 0.
    img.CfAlu(first, kAluUnit, 3, 8, 3, 1, 1, 5, 2, 0);
    img.FinalExport(first + 1, 2, 0, 1);
    AluOpts notLast;
    notLast.last = false;
    Src k0, k1, k2;
    k0.sel = 128 + 2;  // set 0: constant 16 + 2 of bank 3
    k0.chan = 1;
    k1.sel = 160 + 20;  // set 1: constant 20 of bank 5 (mode 2 locks 32)
    k1.chan = 2;
    k2.sel = 256 + 3;  // A, B: constant-file register 3; C, D: set 2, constant 32 + 3 of bank 9
    k2.chan = 3;
    img.Alu2(kAluUnit, 25, 1, 0, k0, Src{}, notLast);
    img.Alu2(kAluUnit + 1, 25, 1, 1, k1, Src{}, notLast);
    img.Alu2(kAluUnit + 2, 25, 1, 2, k2);
    Runner r(img);
    r.run.constantBuffers[3] = bank3.data();
    r.run.constantBufferCount[3] = 64;
    r.run.constantBuffers[5] = bank5.data();
    r.run.constantBufferCount[5] = 64;
    r.run.constantBuffers[9] = bank9.data();
    r.run.constantBufferCount[9] = 64;
    r.run.aluConstants = file.data();
    r.run.aluConstantCount = 32;
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    // Constant 16 + 2 = 18, channel 1: word 18 * 4 + 1 = 73 of the bank, so 3073.
    EXPECT_EQ(r.Out(0, 0), 3000u + 18 * 4 + 1) << int(enc);
    EXPECT_EQ(r.Out(0, 1), 5000u + 20 * 4 + 2) << int(enc);
    // Constant-file register 3, channel 3, is word 15 and reads 115. On C and D constant 35,
    // channel 3, is word 143 and reads 9143.
    EXPECT_EQ(r.Out(0, 2), G1(enc) ? 100u + 3 * 4 + 3 : 9000u + 35 * 4 + 3) << int(enc);
  }
}

// Mode 1 locks sixteen constants, so selectors 128 to 143 are valid for set 0 and 144 is the first
// one past them.
TEST(AluSelectors, LockedSetOfSixteenRefusesTheSeventeenth) {
  Image img(ShaderEncoding::B);
  img.CfAlu(0, kAluUnit, 1, 8, 3, 1, 0);
  img.FinalExport(1, 2, 0, 1);
  Src k;
  k.sel = 128 + 16;
  img.Alu2(kAluUnit, 25, 1, 0, k);
  // The bank holds 64 constants, far more than the one asked for, so the refusal comes from the
  // lock and not from the end of the buffer.
  std::vector<ULONG> bank(64 * 4, 1);
  Runner r(img);
  r.run.constantBuffers[3] = bank.data();
  r.run.constantBufferCount[3] = 64;
  EXPECT_FALSE(r.Go());
  EXPECT_EQ(r.result.fault.code, ShaderFaultCode::kBadOperand);
  // The fault must point at the ALU word, byte 32 * 8 = 256, not at the clause that started it.
  EXPECT_EQ(r.result.fault.byteOffset, kAluUnit * 8);
}

TEST(AluAddressing, RelativeThroughTheAddressRegister) {
  // mova puts round(2.4) = 2 in AR.x; the next group reads R(0 + AR.x) and writes R(1 + AR.x).
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::B, ShaderEncoding::C}) {
    Image img(enc);
    img.CfAlu(0, kAluUnit, 2);
    // Exports R3, since the relative write lands at 1 + 2.
    img.FinalExport(1, 2, 0, 3);
    AluOpts noWrite;
    noWrite.writeMask = false;
    const bool g1 = G1(enc);
    // The first generation's form converts the float in R0.x, while the later opcode takes an
    // integer from R0.y. Both leave 2 in the address register.
    img.Alu2(kAluUnit, g1 ? 21 : 204, 0, 0, R(0, g1 ? 0 : 1), Src{}, noWrite);
    Src rel = R(0, 1);
    // With an offset of 2 the source becomes R2.y, which holds 0xCAFE. Were the offset ignored,
    // the move would read the 2 in R0.y.
    rel.rel = true;
    AluOpts o;
    // The destination is relative too, so one move checks both directions.
    o.dstRel = true;
    img.Alu2(kAluUnit + 1, 25, 1, 0, rel, Src{}, o);
    Runner r(img);
    r.Reg(0, 0, 0) = Fl(2.4f);
    r.Reg(0, 0, 1) = 2;  // the integer form's source
    r.Reg(0, 2, 1) = 0xCAFE;
    if (g1) r.Reg(0, 2, 1) = 0xCAFE;
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    EXPECT_EQ(r.Out(0, 0), 0xCAFEu) << int(enc);
  }
}

TEST(AluLanes, ScalarOnlyWordsTakeTheFifthLaneAndDisplacedWordsNeedTheNop) {
  // On A a reciprocal of channel x goes to lane t even with lane x free: PV.x keeps the mov.
  Image img(ShaderEncoding::A);
  // Two groups of two words each. The second exists to read back where the first group's results
  // went.
  img.CfAlu(0, kAluUnit, 4);
  img.FinalExport(1, 2, 0, 1);
  AluOpts notLast;
  notLast.last = false;
  // Lane x gets 9.0. If the reciprocal took this lane as well, the previous vector result would no
  // longer hold that value.
  img.Alu2(kAluUnit, 25, 5, 0, R(0, 1), Src{}, notLast);  // lane x: mov
  img.Alu2(kAluUnit + 1, 102, 6, 0, R(0, 0));              // lane t: rcp
  Src pvx, ps;
  pvx.sel = 254;
  ps.sel = 255;
  img.Alu2(kAluUnit + 2, 25, 1, 0, pvx, Src{}, notLast);
  img.Alu2(kAluUnit + 3, 25, 1, 1, ps);
  Runner r(img);
  r.Reg(0, 0, 0) = Fl(4.0f);
  r.Reg(0, 0, 1) = Fl(9.0f);
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  // The mov's 9.0 from lane x, then 1 / 4 from lane t.
  EXPECT_EQ(r.Out(0, 0), Fl(9.0f));
  EXPECT_EQ(r.Out(0, 1), Fl(0.25f));

  // A vector word whose channel lane was already passed goes to lane t; a second one faults.
  Image bad(ShaderEncoding::C);
  bad.CfAlu(0, kAluUnit, 3);
  bad.FinalExport(1, 2, 0, 1);
  // The group starts at lane y, so lane x counts as passed from here on.
  bad.Alu2(kAluUnit, 0, 1, 1, R(0, 0), R(0, 0), notLast);
  bad.Alu2(kAluUnit + 1, 0, 1, 0, R(0, 0), R(0, 0), notLast);
  // Lane x is passed and lane t was taken by the word before, so this one has no place left.
  bad.Alu2(kAluUnit + 2, 0, 1, 0, R(0, 0), R(0, 0));
  Runner b(bad);
  EXPECT_FALSE(b.Go());
  EXPECT_EQ(b.result.fault.code, ShaderFaultCode::kBadOperand);
  // The offset names the third word, (32 + 2) * 8 = 272, the one that could not be placed.
  EXPECT_EQ(b.result.fault.byteOffset, (kAluUnit + 2) * 8);
}

// The operation fills all four vector lanes of one group, each multiplying one channel pair; the
// sum is checked in the x lane.
TEST(AluLanes, DotProductSumsTheFourVectorLanes) {
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::D}) {
    Image img(enc);
    img.CfAlu(0, kAluUnit, 4);
    img.FinalExport(1, 2, 0, 1);
    const ULONG dp4 = G1(enc) ? 80 : 190;
    for (ULONG c = 0; c < 4; ++c) {
      AluOpts o;
      o.last = c == 3;
      // Only x is written, since only R1.x is compared below.
      o.writeMask = c == 0;
      img.Alu2(kAluUnit + c, dp4, 1, c, R(0, c), R(2, c), o);
    }
    Runner r(img);
    const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 0};
    for (ULONG c = 0; c < 4; ++c) r.Reg(0, 0, c) = Fl(a[c]), r.Reg(0, 2, c) = Fl(b[c]);
    r.Reg(0, 2, 3) = kInf;  // the zero rule: 4 x inf would be inf, 0 x inf is 0 only for the zero factor
    // Replaces the 4 from the array with 0, so the fourth lane multiplies 0 by infinity. That
    // product must count as 0; under plain IEEE rules it would turn the sum into a NaN.
    r.Reg(0, 0, 3) = 0;
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    // 1 * 5 + 2 * 6 + 3 * 7 + 0 = 38.
    EXPECT_EQ(r.Out(0, 0), Fl(38.0f)) << int(enc);
  }
}

// One group of four words of `opcode`, lane c reading R0's channels sel0[c] and sel1[c] into R1.c,
// then R1 exported as parameter 0.
Image FourLaneGroup(ShaderEncoding enc, ULONG opcode, const ULONG sel0[4], const ULONG sel1[4]) {
  Image img(enc);
  img.CfAlu(0, kAluUnit, 4);
  img.FinalExport(1, 2, 0, 1);
  for (ULONG c = 0; c < 4; ++c) {
    AluOpts o;
    // The fourth word closes the group. Closing it earlier would split the lanes, and these
    // operations need all four together.
    o.last = c == 3;
    img.Alu2(kAluUnit + c, opcode, 1, c, R(0, sel0[c]), R(0, sel1[c]), o);
  }
  return img;
}

// The cube word as the cube-map expansion writes it: lane k reads (z, y, x, y)[k] and
// (y, y, z, z)[k] of the direction; the result is (t, s, 2 x major axis, face) with the face
// chosen and oriented as the cube-map face table gives it, ties going to y, then z.
TEST(AluLanes, CubeGivesTheFaceItsCoordinatesAndTheMajorAxis) {
  // For (2, 0.5, -1) x is the largest, so the face is 0, s = -z = 1, t = -y = -0.5 and twice the
  // axis is 4. The last two rows are ties: (2, -2, 1) goes to the negative y face 3, and (1, 1, 1)
  // to the z face 4.
  const struct { float dir[3], want[4]; } cases[] = {
      {{2, 0.5f, -1}, {-0.5f, 1, 4, 0}},   {{-3, 1, 2}, {-1, 2, -6, 1}},   {{0.5f, 2, -1}, {-1, 0.5f, 4, 2}},
      {{1, -4, 2}, {-2, 1, -8, 3}},        {{-1, 0.5f, 3}, {-0.5f, -1, 6, 4}}, {{1, 2, -5}, {-2, -1, -10, 5}},
      {{2, -2, 1}, {-1, 2, -4, 3}},        {{1, 1, 1}, {-1, 1, 2, 4}},
  };
  const ULONG lanes = ULONG(std::size(cases));
  const ULONG sel0[4] = {2, 1, 0, 1}, sel1[4] = {1, 1, 2, 2};
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::C}) {
    const Image img = FourLaneGroup(enc, G1(enc) ? 82 : 192, sel0, sel1);
    // Each direction runs as a lane of its own, so a single run covers the whole table and would
    // also show values leaking between lanes.
    Runner r(img, lanes);
    for (ULONG l = 0; l < lanes; ++l)
      for (ULONG c = 0; c < 3; ++c) r.Reg(l, 0, c) = Fl(cases[l].dir[c]);
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    for (ULONG l = 0; l < lanes; ++l)
      for (ULONG c = 0; c < 4; ++c)
        EXPECT_EQ(Fv(r.Out(l, c)), cases[l].want[c]) << "encoding " << int(enc) << " case " << l << " lane " << c;
  }
}

TEST(AluLanes, MaxOfFourGivesEveryLaneTheLargestFirstSource) {
  // The first source differs by lane while the second is channel x throughout, so the result shows
  // that the maximum is taken over the first source.
  const ULONG own[4] = {0, 1, 2, 3}, first[4] = {};
  for (ShaderEncoding enc : {ShaderEncoding::B, ShaderEncoding::D}) {
    const Image img = FourLaneGroup(enc, G1(enc) ? 83 : 193, own, first);
    Runner r(img, 2);
    // The largest value sits in channel y, not in x where the second source points. The second row
    // is all negative, so a maximum that started from zero would give 0 instead of -2.
    const float v[2][4] = {{1, 7, -3, 5}, {-9, -2, -4, -8}};
    for (ULONG l = 0; l < 2; ++l)
      for (ULONG c = 0; c < 4; ++c) r.Reg(l, 0, c) = Fl(v[l][c]);
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    // The maximum has to appear in each of the four lanes, not just in the one that held it.
    for (ULONG c = 0; c < 4; ++c) {
      EXPECT_EQ(Fv(r.Out(0, c)), 7.0f) << int(enc);
      EXPECT_EQ(Fv(r.Out(1, c)), -2.0f) << int(enc);
    }
  }
}

}  // namespace
