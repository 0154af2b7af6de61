/*
 * Checks the rewrites a shader compiler makes on its instructions: folding modifiers and scales
 * into values, reordering operands, lowering one opcode to another and moving readers to another
 * definition. Apart from the output-scale test, which needs only numbers, the tests build a few
 * instructions by hand on a fresh graph from IrRewriteTest, call one rewrite and read the result
 * back. Derived fixtures add builders for the shapes they need. Sources whose uses are counted are
 * attached with SetSourceDef and true, so a test can tell a moved use from a lost or doubled one.
 * A definition left without uses may be unlinked at once, as in the source folds, or stay linked,
 * as after RewireMulUsers.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "chip_gen.h"
#include "chip_info.h"
#include "ir_block.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "output_scale.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "value_context.h"

namespace {

// Expected values are compared as bit patterns because float equality treats -0.0 and 0.0 as equal
// and a NaN as unequal to itself. memcpy reads the representation without breaking the aliasing
// rules; 2.0f gives 0x40000000 and -2.0f gives 0xC0000000.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The inverse of Bits, for results that are easier to read as numbers. Comparing through it loses
// the sign of zero, so checks on that sign stay with Bits.
float Float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(OutputScale, CodesAndPowers) {
  struct Row {
    float value;
    bool pow2;
    int32_t code;
    bool checked;
  };
  // The code is the exponent of a power of two: 0.125 is 2 to the -3 and 8 is 2 to the 3, the two
  // ends of the range. 16.0 is a power of two as well but lies past the end, so it is refused.
  // OutputScaleCode answers 0 both for 1.0 and for a refused value; only the checked form tells
  // them apart.
  const Row rows[] = {
      {0.125f, true, -3, true}, {0.25f, true, -2, true}, {0.5f, true, -1, true}, {1.0f, true, 0, true},
      {2.0f, true, 1, true},    {4.0f, true, 2, true},   {8.0f, true, 3, true},  {3.0f, false, 0, false},
      {-2.0f, false, 0, false}, {16.0f, false, 0, false}, {0.0f, false, 0, false},
      {std::numeric_limits<float>::infinity(), false, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(OutputScaleIsPow2(Bits(r.value)), r.pow2);
    EXPECT_EQ(OutputScaleCode(Bits(r.value)), r.code);
    // 99 is no valid code, so a write on the failing path would show in the comparison below.
    int32_t out = 99;
    EXPECT_EQ(OutputScaleCodeChecked(Bits(r.value), &out), r.checked);
    EXPECT_EQ(out, r.checked ? r.code : 99) << "no code stored on failure";
    if (r.checked) {
      EXPECT_EQ(OutputScaleValue(r.code), r.value);
    }
  }
  // A quiet NaN, a negative quiet NaN with a payload and a signaling NaN. They are passed as
  // integers, so no float operation can alter the pattern before the call.
  for (uint32_t nan : {0x7FC00000u, 0xFFC00001u, 0x7F800001u}) {
    int32_t out = 99;
    EXPECT_FALSE(OutputScaleIsPow2(nan));
    EXPECT_EQ(OutputScaleCode(nan), 0);
    EXPECT_FALSE(OutputScaleCodeChecked(nan, &out));
  }
  EXPECT_EQ(OutputScaleValue(7), 1.0f) << "codes outside the table scale by nothing";
}

// A hardware target whose opcode table marks the add commutative; float values stay out of
// float literals, as the pool's own paths need.
struct CommutativeTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  // Zeroed rows carry no flags, so an opcode counts as commutative here only if the constructor
  // marks it.
  OpcodeHwRow rows[kOpcodeHwRows] = {};
  // 176 is marked along with 17 so that a test can show the flag alone is not enough:
  // CanonicalizeCommutative must still leave 176 as it is. 18 stays unmarked to cover the opposite
  // case.
  CommutativeTarget() {
    rows[17].flags = kHwCommutative;
    rows[176].flags = kHwCommutative;
  }
  // The overridden method is const but hands out a mutable pointer, hence the cast. The table
  // lives inside the target, so the pointer is good only as long as the target exists.
  OpcodeHwRow* OpcodeHwTable() const override { return const_cast<OpcodeHwRow*>(rows); }
};

// Base fixture with one graph and a swapped-in target. The target is a member of the fixture and
// the context holds only its address, so TearDown has to put the old one back before the fixture
// goes away.
struct IrRewriteTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  ChipInfo* savedTarget = nullptr;
  CommutativeTarget commutative;

  // The base SetUp comes first because the graph is built on its context. The target is replaced
  // after the graph exists, so the graph is made under the context's own target and the tests run
  // under the commutative one.
  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    savedTarget = context->target;
    context->target = &commutative;
  }
  // The reverse order of SetUp. The graph is destroyed while the context is still there, and the
  // context's graph pointer is cleared so that the base TearDown does not find a destroyed graph.
  void TearDown() override {
    context->target = savedTarget;
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Makes an instruction that is in no block yet; a test appends it where list position or
  // unlinking matters. Slot 0 is the result and sources count from 1. New sources read their
  // components in order until a test sets another swizzle.
  IrInst* Make(uint32_t opcode, uint32_t sources) {
    IrInst* i = IrInst::Create(opcode, *context);
    for (uint32_t s = 1; s <= sources; ++s) {
      i->EnsureOperand(s);
      i->SetOperandSwizzle(s, kSelIdentity);
    }
    // The count is only raised. If creation already set a larger one for the opcode, as may be
    // when a test asks for 0 sources, that count stands.
    if (i->sourceCount < sources) i->sourceCount = sources;
    return i;
  }
  void SetLiteral(IrInst* i, uint32_t s, float v) {
    // The same pattern in all four components makes the literal uniform, so any component a
    // swizzle picks gives v and Value can read it back.
    uint32_t b[4] = {Bits(v), Bits(v), Bits(v), Bits(v)};
    i->SetSourceLiteralBits(graph, s, b);
  }
  // Returns the pattern a source reads if it is one uniform literal, with the source's negate
  // applied, and otherwise 0xDEAD as a marker for a source that holds no such literal.
  static uint32_t Value(const IrInst* i, uint32_t s) {
    uint32_t kind = 0, v = 0;
    return i->SourceUniformLiteral(s, &kind, &v, 0) ? v : 0xDEADu;
  }
};

// The three Apply functions take the bits a source or result would have and write the modified
// bits to out; the instruction only supplies the flags. The calls share one out, so each check has
// to follow its own call directly.
TEST_F(IrRewriteTest, SourceModifiersOnBits) {
  IrInst* add = Make(17, 2);
  uint32_t out = 0;
  IrInst::ApplySourceNeg(&out, add, 1, Bits(2.0f));
  EXPECT_EQ(out, Bits(2.0f)) << "no negate, unchanged";
  add->SetSourceNeg(1, true);
  IrInst::ApplySourceNeg(&out, add, 1, Bits(2.0f));
  EXPECT_EQ(out, Bits(-2.0f));
  // Negation has to flip the sign bit. Computing 0.0 - 0.0 would give +0.0, which a float
  // comparison would accept but the comparison of bits rejects.
  IrInst::ApplySourceNeg(&out, add, 1, Bits(0.0f));
  EXPECT_EQ(out, Bits(-0.0f));

  add->SetSourceAbs(2, true);
  IrInst::ApplySourceAbs(&out, add, 2, Bits(3.0f));
  EXPECT_EQ(out, Bits(3.0f)) << "a positive value stays";
  IrInst::ApplySourceAbs(&out, add, 2, Bits(-3.0f));
  EXPECT_EQ(out, Bits(3.0f));
  IrInst::ApplySourceAbs(&out, add, 2, Bits(-0.0f));
  EXPECT_EQ(out, Bits(0.0f)) << "the sign of zero is cleared too";

  // Both flags are set on the phi, so values passing through unchanged show that the opcode is
  // tested before the flags are used.
  IrInst* phi = Make(kIrOpPhi, 2);
  phi->SetSourceNeg(1, true);
  phi->SetSourceAbs(1, true);
  IrInst::ApplySourceNeg(&out, phi, 1, Bits(2.0f));
  EXPECT_EQ(out, Bits(2.0f)) << "a phi's flags are no modifiers";
  IrInst::ApplySourceAbs(&out, phi, 1, Bits(-2.0f));
  EXPECT_EQ(out, Bits(-2.0f));

  IrInst* mul = Make(18, 2);
  IrInst::ApplyOutputScale(&out, mul, Bits(3.0f));
  EXPECT_EQ(out, Bits(3.0f));
  // The scale field holds an exponent, not a factor: -2 turns 3.0 into 3.0 * 0.25 = 0.75, and 3
  // below turns -1.5 into -1.5 * 8 = -12.0.
  mul->outputScale = -2;
  IrInst::ApplyOutputScale(&out, mul, Bits(3.0f));
  EXPECT_EQ(Float(out), 0.75f);
  mul->outputScale = 3;
  IrInst::ApplyOutputScale(&out, mul, Bits(-1.5f));
  EXPECT_EQ(Float(out), -12.0f);
}

// The rows give a rule per opcode. 17 is refused only with both sources negated. 18 needs sources
// 1 and 2 to agree, so that the product keeps its sign. For 19 the sign of the product must match
// that of source 3: negates on 2 and 3 pass, a single negate on 1 does not. 48 is refused even
// with no negate at all.
TEST_F(IrRewriteTest, NegatePatternsThatAllowAFold) {
  struct Row {
    uint32_t opcode;
    bool n1, n2, n3;
    bool allows;
  };
  const Row rows[] = {
      {17, false, false, false, true}, {17, true, false, false, true}, {17, true, true, false, false},
      {18, false, false, false, true}, {18, true, true, false, true},  {18, false, true, false, false},
      {19, true, true, false, true},   {19, true, false, false, false}, {19, false, true, true, true},
      {48, false, false, false, false},
  };
  for (const Row& r : rows) {
    // The trace number is the opcode followed by one digit per negate flag, so 17100 is opcode 17
    // with only source 1 negated.
    SCOPED_TRACE(r.opcode * 1000 + r.n1 * 100 + r.n2 * 10 + r.n3);
    IrInst* i = Make(r.opcode, 3);
    i->SetSourceNeg(1, r.n1);
    i->SetSourceNeg(2, r.n2);
    i->SetSourceNeg(3, r.n3);
    EXPECT_EQ(IrInst::NegatePatternAllowsFold(i), r.allows);
  }
}

// For each source position the function gives the value to put there so that the whole instruction
// yields v. One source carries v and the others take values that do not disturb it, and the negate
// flags decide which source that is.
TEST_F(IrRewriteTest, OperandValuesYieldTheValueWithNeutralOthers) {
  const uint32_t v = Bits(5.0f), one = Bits(1.0f);
  struct Row {
    uint32_t opcode;
    uint32_t negated;  // source that carries negate, 0 none
    uint32_t expect[3];
  };
  // With v = 5.0, opcode 17 uses 5 + 0. If source 1 is negated, v moves to source 2 and the sum is
  // -0 + 5. Opcode 19 puts v in the addend, 0 * 0 + 5, unless source 3 is negated; then it uses 5
  // * 1 - 0. 22 and 48 take v in each position, while 31 gets one fixed pattern instead of v.
  const Row rows[] = {
      {17, 0, {v, 0, 0}},   {17, 1, {0, v, 0}},       {18, 0, {v, one, one}}, {19, 0, {0, 0, v}},
      {19, 3, {v, one, 0}}, {22, 0, {v, v, v}},       {48, 0, {v, v, v}},
      {31, 0, {0x7FFFFFFDu, 0x7FFFFFFDu, 0x7FFFFFFDu}},
  };
  for (const Row& r : rows) {
    IrInst* i = Make(r.opcode, 3);
    if (r.negated) i->SetSourceNeg(r.negated, true);
    for (uint32_t p = 1; p <= 3; ++p) {
      SCOPED_TRACE(r.opcode * 100 + r.negated * 10 + p);
      // 1234 matches none of the expected patterns, so a position the function leaves unwritten
      // fails the check.
      uint32_t out = 1234;
      IrInst::OperandValueYielding(&out, i, p, v);
      EXPECT_EQ(out, r.expect[p - 1]);
    }
  }
}

// Different opcodes can share one code, as 31 and 256 do with 0. Opcodes that compare nothing,
// here 17 and 48, give 8, one past the comparison codes 0 to 7.
TEST_F(IrRewriteTest, CompareCodes) {
  const uint32_t codes[][2] = {{31, 0}, {256, 0}, {41, 1}, {222, 1}, {37, 2}, {257, 2},
                               {36, 3}, {258, 3}, {17, 8}, {48, 8}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(IrInst::CompareCode(Make(c[0], 2)), c[1]);
  }
  // None of the fixed opcodes above gives 6, so this answer can only have come from classData.
  for (uint32_t op : {134u, 135u, 136u}) {
    IrInst* i = Make(op, 2);
    i->classData[0] = 6;
    EXPECT_EQ(IrInst::CompareCode(i), 6u) << "the class word carries the code";
  }
}

TEST_F(IrRewriteTest, CommutativeOrderPutsTheMoreConstantOperandSecond) {
  struct Row {
    float a, b;
    bool swapped;
  };
  // The ranking is not by numeric size: 2.0 moves behind 3.0, yet 4.0 stays in front of 5.0. The
  // first two rows hold the same pair in both orders and end alike as 3.0, 2.0, which is what lets
  // equal expressions look equal after the rewrite.
  const Row rows[] = {
      {2.0f, 3.0f, true}, {3.0f, 2.0f, false}, {1.0f, -1.0f, false}, {-2.0f, 0.5f, true}, {4.0f, 5.0f, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a * 10 + r.b);
    IrInst* add = Make(17, 2);
    SetLiteral(add, 1, r.a);
    SetLiteral(add, 2, r.b);
    IrInst::CanonicalizeCommutative(add, *context);
    EXPECT_EQ(Value(add, 1), Bits(r.swapped ? r.b : r.a));
    EXPECT_EQ(Value(add, 2), Bits(r.swapped ? r.a : r.b));
  }
}

TEST_F(IrRewriteTest, CommutativeOrderLeavesNaNsAndOtherOpcodesAlone) {
  IrInst* add = Make(17, 2);
  SetLiteral(add, 1, 2.0f);
  uint32_t nan[4] = {0x7FC00000u, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u};
  add->SetSourceLiteralBits(graph, 2, nan);
  IrInst::CanonicalizeCommutative(add, *context);
  EXPECT_EQ(Value(add, 1), Bits(2.0f)) << "a NaN operand is never moved";

  // A literal first and a register second: swapped when commutative.
  IrInst* plain = Make(17, 2);
  SetLiteral(plain, 1, 3.0f);
  IrInst::CanonicalizeCommutative(plain, *context);
  EXPECT_EQ(Value(plain, 2), Bits(3.0f));
  // The literal must have left slot 1, not merely been copied to slot 2; the marker shows that the
  // slot now holds the source without a literal.
  EXPECT_EQ(Value(plain, 1), 0xDEADu);

  for (uint32_t op : {18u, 176u}) {  // 18 not marked; 176 never reordered
    IrInst* i = Make(op, 2);
    SetLiteral(i, 1, 3.0f);
    IrInst::CanonicalizeCommutative(i, *context);
    EXPECT_EQ(Value(i, 1), Bits(3.0f)) << op;
  }
}

// Everything kept per source has to move together: negate flag, swizzle and the entry in
// operandWords, an array beside the operands indexed by the same slot number. If one of them
// stayed behind, it would apply to the wrong source.
TEST_F(IrRewriteTest, SwapOperandsExchangesSlotsAndWords) {
  IrInst* i = Make(19, 3);
  i->SetSourceNeg(1, true);
  i->SetOperandSwizzle(3, kSelReplicateW);
  i->operandWords[1] = 11;
  i->operandWords[3] = 33;
  IrInst::SwapOperands(i, 1, 3);
  EXPECT_FALSE(i->SourceNeg(1));
  EXPECT_TRUE(i->SourceNeg(3));
  EXPECT_EQ(i->GetOperandSwizzle(1), kSelReplicateW);
  EXPECT_EQ(i->GetOperandSwizzle(3), kSelIdentity);
  EXPECT_EQ(i->operandWords[1], 33u);
  EXPECT_EQ(i->operandWords[3], 11u);
}

// Lowering to an add or a mad: the result computed from the rewritten instruction itself.
TEST_F(IrRewriteTest, LoweringKeepsTheValue) {
  struct Row {
    uint32_t opcode;
    float (*expect)(float x, float y);
  };
  // Expected results for x = 0.375 and y = 1.25 are 0.25, 0.625, -0.875 and 1.625. For 148 the
  // lowered form has three sources and an output scale: (-0.375 * 1 + 0.5) * 2 = 0.25 is such a
  // form.
  const Row rows[] = {
      {148, [](float x, float) { return 1.0f - 2.0f * x; }},
      {151, [](float x, float) { return 1.0f - x; }},
      {149, [](float x, float y) { return x - y; }},
      {150, [](float x, float y) { return x + y; }},
  };
  // Both are short binary fractions, so each sum and product is exact and the results can be
  // compared without a tolerance.
  const float x = 0.375f, y = 1.25f;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.opcode);
    IrInst* i = Make(r.opcode, 2);
    SetLiteral(i, 1, x);
    // 148 and 151 use only x, so source 2 is left without a literal. The lowering itself has to
    // supply the constants that the checks below read back.
    if (r.opcode == 149 || r.opcode == 150) SetLiteral(i, 2, y);
    IrInst::LowerToAddOrMad(i, *context);
    EXPECT_EQ(i->Opcode(), r.opcode == 148 ? 19u : 17u);
    EXPECT_EQ(i->OperandRegNumber(0), int32_t(i->id));
    EXPECT_EQ(i->OperandRegType(0), 0);
    EXPECT_TRUE(i->TestFlag(kInstLinked));
    float a = Float(Value(i, 1)), b = Float(Value(i, 2));  // negate already applied
    // A plain sum serves for the subtraction too, since Value has already applied the negate. The
    // output scale is still outstanding at this point and must be applied before comparing, or 148
    // would come out at half its value.
    float result = i->Opcode() == 19 ? a * b + Float(Value(i, 3)) : a + b;
    uint32_t scaled = 0;
    IrInst::ApplyOutputScale(&scaled, i, Bits(result));
    EXPECT_EQ(Float(scaled), r.expect(x, y));
  }
}

// Builds a choice between two definitions and a literal to decide it. The two sources carry
// different modifiers, a negate on one and a swizzle on the other, so a test can see whether the
// modifiers moved along with their source.
struct SourceFoldTest : IrRewriteTest {
  IrInst* a = nullptr;
  IrInst* b = nullptr;
  IrInst* choice = nullptr;
  // A two-source choice reading a (negated) and b (replicated w), each its only user.
  void Build() {
    a = Make(48, 0);
    b = Make(48, 0);
    graph->entryBlock->AppendInstr(a);
    graph->entryBlock->AppendInstr(b);
    choice = Make(17, 2);
    choice->SetSourceDef(1, a, true);
    choice->SetSourceDef(2, b, true);
    choice->SetSourceNeg(1, true);
    choice->SetOperandSwizzle(2, kSelReplicateW);
    choice->SetFlag(kInstPinned);
  }
  // A literal definition holding 1.0, -0.0, +0.0, 3.0 in x, y, z, w.
  IrInst* Condition() {
    IrInst* l = Make(118, 0);
    l->SetOperandNumberType(0, 3, 56);
    auto* w = reinterpret_cast<LiteralWords*>(l->classData);
    w->mask = 0xF;
    // Both signs of zero are present because each must count as false; a test on the bits alone
    // would take -0.0, pattern 0x80000000, for true.
    const float values[4] = {1.0f, -0.0f, 0.0f, 3.0f};
    for (uint32_t c = 0; c < 4; ++c) w->pairs[c] = {kLitFloat, Bits(values[c])};
    return l;
  }
};

// A nonzero component keeps source 1 and a zero of either sign keeps source 2. Component 1 is
// -0.0, so b is kept: it moves from slot 2 to slot 1 with its replicated w, and the negate that
// belonged to a must not remain in that slot.
TEST_F(SourceFoldTest, KnownConditionBecomesAMoveOfOneSource) {
  const struct {
    uint32_t component;
    bool first;
  } rows[] = {{0, true}, {1, false}, {2, false}, {3, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.component);
    Build();
    IrInst* cond = Condition();
    // The graph is shared by all the rows, so its counter is compared with the value before this
    // call and not with a fixed number.
    uint32_t moves = graph->sourceFoldMoves;
    IrInst::RewriteWithSourceFold(choice, cond, r.component, *context);
    IrInst* kept = r.first ? a : b;
    IrInst* dropped = r.first ? b : a;
    EXPECT_EQ(choice->Opcode(), 48u);
    EXPECT_EQ(choice->sourceCount, 1u);
    EXPECT_EQ(choice->SourceDef(1), kept);
    EXPECT_EQ(choice->SourceNeg(1), r.first) << "the kept source's modifiers stay";
    EXPECT_EQ(choice->GetOperandSwizzle(1), r.first ? kSelIdentity : kSelReplicateW);
    // The kept source already had one use by the choice. Moving it to slot 1 must neither add a
    // second use nor pass through zero and unlink it.
    EXPECT_EQ(kept->PendingUses(), 1u);
    EXPECT_TRUE(kept->TestFlag(kInstLinked));
    EXPECT_FALSE(dropped->TestFlag(kInstLinked)) << "the released source had no other use";
    EXPECT_TRUE(choice->TestFlag(kInstPinned));
    EXPECT_EQ(graph->sourceFoldMoves, moves + 1);
  }
}

// The condition is no literal, so the decision is left to run time. The order of the sources turns
// round: b, wanted when the condition is zero, becomes source 2 and a becomes source 3. That
// agrees with the folded case above, where zero also picks b.
TEST_F(SourceFoldTest, UnknownConditionBecomesACompareAndSelect) {
  Build();
  IrInst* cond = Make(48, 0);
  graph->entryBlock->AppendInstr(cond);
  cond->SetOperandNumberType(0, 7, 0);
  IrInst::RewriteWithSourceFold(choice, cond, 2, *context);
  EXPECT_EQ(choice->Opcode(), 35u);
  EXPECT_EQ(choice->sourceCount, 3u);
  EXPECT_EQ(choice->SourceDef(1), cond);
  // The component passed to the rewrite, 2, becomes the selector of lane x, so the new instruction
  // tests z of the condition.
  EXPECT_EQ(choice->GetOperandSwizzle(1), MakeSelector(2, 0, 0, 0));
  EXPECT_EQ(cond->PendingUses(), 1u);
  EXPECT_EQ(choice->SourceDef(2), b);
  EXPECT_EQ(choice->GetOperandSwizzle(2), kSelReplicateW);
  EXPECT_EQ(choice->SourceDef(3), a);
  EXPECT_TRUE(choice->SourceNeg(3));
  EXPECT_EQ(a->PendingUses(), 1u);
  EXPECT_EQ(b->PendingUses(), 1u);
  EXPECT_EQ(graph->sourceFoldSelects, 1u);
}

// Eight comparison codes map to six opcodes. Codes 4 and 5 reuse 39 and 40, the opcodes of codes 2
// and 3, with the sources exchanged. For code 4, slot 1 then reads b with its replicated w and
// slot 2 reads a with its negate.
TEST_F(IrRewriteTest, ComparisonsBecomeSetRelops) {
  const struct {
    uint32_t code, opcode;
    bool swapped;
  } rows[] = {{0, 38, false}, {1, 41, false}, {2, 39, false}, {3, 40, false},
              {4, 39, true},  {5, 40, true},  {6, 205, false}, {7, 210, false}};
  IrInst* a = Make(48, 0);
  IrInst* b = Make(48, 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // Spreads the codes over the opcodes 134 to 136, which all take their comparison from the
    // class word; code 7, for example, runs as 134 + 1 = 135.
    IrInst* cmp = Make(134 + r.code % 3, 2);
    cmp->classData[0] = r.code;
    cmp->SetSourceDefRaw(1, a);
    cmp->SetSourceDefRaw(2, b);
    cmp->SetSourceNeg(1, true);
    cmp->SetOperandSwizzle(2, kSelReplicateW);
    // The rewrite happens in place, so the id, the register named after it and the use counter
    // must come through unchanged for existing readers to stay valid. 3 is set so that a reset
    // counter would be noticed.
    cmp->counter = 3;
    uint32_t id = cmp->id, next = context->nextInstrId, count = graph->opcodePairRewrites;
    IrInst::RewriteAsOpcodePair(cmp, *context);
    EXPECT_EQ(cmp->Opcode(), r.opcode);
    EXPECT_EQ(cmp->id, id);
    EXPECT_EQ(context->nextInstrId, next) << "no id used up";
    EXPECT_EQ(cmp->counter, 3u);
    // In a destination mask 0 marks a written lane and 1 an unwritten one, so the result goes to x
    // alone.
    EXPECT_EQ(cmp->DestMask(), MakeSelector(0, 1, 1, 1));
    EXPECT_EQ(cmp->OperandRegNumber(0), int32_t(id));
    EXPECT_EQ(cmp->SourceDef(1), r.swapped ? b : a);
    EXPECT_EQ(cmp->SourceNeg(1), !r.swapped);
    EXPECT_EQ(cmp->GetOperandSwizzle(r.swapped ? 1 : 2), kSelReplicateW);
    EXPECT_EQ(cmp->SourceDef(2), r.swapped ? a : b);
    EXPECT_EQ(graph->opcodePairRewrites, count + 1);
  }
}

TEST_F(IrRewriteTest, OpcodePairLeavesOtherCodesAndClearsTheIfCondition) {
  IrInst* odd = Make(135, 2);
  odd->classData[0] = 9;
  IrInst::RewriteAsOpcodePair(odd, *context);
  EXPECT_EQ(odd->Opcode(), 135u) << "a class word outside 0 to 7 is no comparison";
  IrInst* add = Make(17, 2);
  IrInst::RewriteAsOpcodePair(add, *context);
  EXPECT_EQ(add->Opcode(), 17u);
  EXPECT_EQ(graph->opcodePairRewrites, 0u);

  // The comparison now stands in an if header that also points to it as its condition. The rewrite
  // has to clear that pointer and take the instruction out of the list, which leaves only the two
  // markers. Whoever calls it must insert the instruction again or it is lost from the program.
  IfHeaderBlock* header = IrBlock::New<IfHeaderBlock>(*context);
  IrInst* cmp = Make(31, 2);
  header->AppendInstr(cmp);
  header->condition = cmp;
  IrInst::RewriteAsOpcodePair(cmp, *context);
  EXPECT_EQ(cmp->Opcode(), 38u);
  EXPECT_EQ(header->condition, nullptr);
  EXPECT_EQ(cmp->block, nullptr) << "unlinked for the caller to place";
  EXPECT_EQ(header->startMarker->next, header->endMarker);
}

TEST_F(IrRewriteTest, FindsTheSourceHoldingALiteral) {
  // Sets only as many components as there are values; the rest stay out of the mask and so count
  // as unknown.
  auto literal = [&](std::initializer_list<float> values) {
    IrInst* l = Make(118, 0);
    l->SetOperandNumberType(0, 3, 56);
    auto* w = reinterpret_cast<LiteralWords*>(l->classData);
    uint32_t c = 0;
    for (float v : values) {
      w->mask |= 1u << c;
      w->pairs[c++] = {kLitFloat, Bits(v)};
    }
    return l;
  };
  IrInst* i = Make(19, 3);
  i->SetSourceDefRaw(2, literal({1.0f, 4.0f}));
  i->SetSourceDefRaw(3, literal({2.0f, 0.5f, 4.0f}));
  // Source 2 reads only its x, 1.0, so the 4.0 in its y is out of reach. Source 3 reads z, 4.0, in
  // lane x and y, 0.5, in the other lanes. The component returned is the position in the literal
  // and not the lane: 4.0 is found at 2 though lane x reads it.
  i->SetOperandSwizzle(2, MakeSelector(0, 0, 0, 0));
  i->SetOperandSwizzle(3, MakeSelector(2, 1, 1, 1));
  uint32_t c = 9;
  EXPECT_EQ(IrInst::FindSourceWithLiteral(i, Bits(4.0f), &c), 3u) << "source 2 does not select its 4.0";
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(IrInst::FindSourceWithLiteral(i, Bits(1.0f), &c), 2u);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(IrInst::FindSourceWithLiteral(i, Bits(0.5f), &c), 3u);
  EXPECT_EQ(c, 1u);
  // Now only y is written, and there source 3 reads 0.5. The 4.0 is read just for the unwritten
  // lane x, so the search returns 0, which can mean "not found" because sources count from 1.
  i->ops[0].SetSelector(MakeSelector(1, 0, 1, 1));
  EXPECT_EQ(IrInst::FindSourceWithLiteral(i, Bits(4.0f), &c), 0u) << "lane x is not written";
  EXPECT_EQ(IrInst::FindSourceWithLiteral(i, Bits(-0.5f), &c), 0u) << "patterns match exactly";
}

// Sources 1 and 3 read no component, so 2 and 4 close up into slots 1 and 2, the latter with its
// swizzle. Uses must be released for the dropped sources only; the moved ones still have exactly
// one.
TEST_F(IrRewriteTest, SourcesReadingNothingAreDropped) {
  IrInst* defs[4];
  for (IrInst*& d : defs) {
    d = Make(48, 0);
    graph->entryBlock->AppendInstr(d);
  }
  IrInst* i = Make(19, 3);
  i->sourceCount = 4;
  for (uint32_t s = 1; s <= 4; ++s) {
    i->EnsureOperand(s);
    i->SetSourceDef(s, defs[s - 1], true);
  }
  i->SetOperandSwizzle(1, kSelNoneRead);
  i->SetOperandSwizzle(3, kSelNoneRead);
  i->SetOperandSwizzle(4, kSelReplicateW);
  IrInst::DropConstZeroSources(i, *context);
  EXPECT_EQ(i->sourceCount, 2u);
  EXPECT_EQ(i->SourceDef(1), defs[1]);
  EXPECT_EQ(i->SourceDef(2), defs[3]);
  EXPECT_EQ(i->GetOperandSwizzle(2), kSelReplicateW);
  // The slots left over past the new count must be emptied, or a definition that has moved down
  // would still appear in its old slot.
  EXPECT_EQ(i->SourceDef(3), nullptr);
  EXPECT_FALSE(defs[0]->TestFlag(kInstLinked)) << "a dropped source's only use is released";
  EXPECT_FALSE(defs[2]->TestFlag(kInstLinked));
  EXPECT_EQ(defs[1]->PendingUses(), 1u);
  EXPECT_EQ(defs[3]->PendingUses(), 1u);
}

// Builds a three-source instruction with an optional trailing fourth source. Sources 2 and 3 get
// different swizzles so that a test can tell which was kept. Scale, clamp and counter get values
// of their own because the reduction has to preserve them.
struct CompareSelectTest : IrRewriteTest {
  IrInst* defs[4] = {};
  IrInst* Build(uint32_t opcode, bool trailing) {
    for (IrInst*& d : defs) {
      d = Make(48, 0);
      graph->entryBlock->AppendInstr(d);
    }
    IrInst* i = Make(opcode, 3);
    i->sourceCount = trailing ? 4 : 3;
    for (uint32_t s = 1; s <= i->sourceCount; ++s) {
      i->EnsureOperand(s);
      i->SetSourceDef(s, defs[s - 1], true);
    }
    // The flag is what makes the last source a trailing one. Without it sourceCount is 3 and
    // defs[3] stays unattached.
    if (trailing) i->SetFlag(kInstTrailingSource);
    i->SetOperandSwizzle(2, kSelReplicateX);
    i->SetOperandSwizzle(3, kSelReplicateW);
    i->outputScale = -1;
    i->clamp = 1;
    i->counter = 2;
    return i;
  }
};

TEST_F(CompareSelectTest, ReducesToTheTwoSourceForm) {
  // Kind 3 keeps source 2 and kind 2 keeps source 3. 36 and 37 mirror each other: both can become
  // 172 or 173, and where they use the other's opcode the negate of source 1 is turned over to
  // make up for it. 35 has an opcode for each kind and needs no negate.
  const struct {
    uint32_t opcode, kind, result;
    bool negated;  // source 1's negate afterwards
  } rows[] = {{35, 3, 171, false}, {35, 2, 174, false}, {36, 3, 172, false},
              {36, 2, 173, true},  {37, 3, 173, false}, {37, 2, 172, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.opcode * 10 + r.kind);
    IrInst* i = Build(r.opcode, false);
    IrInst::ReduceCompareSelect(i, r.kind, *context);
    EXPECT_EQ(i->Opcode(), r.result);
    EXPECT_EQ(i->sourceCount, 3u);
    EXPECT_EQ(i->SourceDef(1), defs[0]);
    EXPECT_EQ(i->SourceNeg(1), r.negated);
    // These index defs, which starts at 0, so kept = 1 means the old source 2. The source not kept
    // is still attached as source 3, which is why all three definitions keep one use.
    uint32_t kept = r.kind == 3 ? 1 : 2, dropped = r.kind == 3 ? 2 : 1;
    EXPECT_EQ(i->SourceDef(2), defs[kept]);
    EXPECT_EQ(i->GetOperandSwizzle(2), kept == 1 ? kSelReplicateX : kSelReplicateW);
    EXPECT_EQ(i->SourceDef(3), defs[dropped]) << "the other source is appended";
    for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ(defs[d]->PendingUses(), 1u);
    EXPECT_EQ(i->outputScale, -1);
    EXPECT_EQ(i->clamp, 1u);
    EXPECT_EQ(i->counter, 2u);
  }
}

// With a trailing source, slot 3 takes the trailing definition and not the source that was not
// kept. The sources end as defs[0], defs[2], defs[3], defs[3], so defs[3] has two uses and defs[1]
// none.
TEST_F(CompareSelectTest, TrailingSourceIsAppendedAndTheDroppedOneReleased) {
  IrInst* i = Build(35, true);
  IrInst::ReduceCompareSelect(i, 2, *context);
  EXPECT_EQ(i->Opcode(), 174u);
  EXPECT_EQ(i->sourceCount, 4u);
  EXPECT_EQ(i->SourceDef(2), defs[2]);
  EXPECT_EQ(i->SourceDef(3), defs[3]);
  EXPECT_EQ(i->TrailingSourceDef(), defs[3]);
  EXPECT_EQ(defs[3]->PendingUses(), 2u) << "read by source 3 and as the trailing source";
  EXPECT_FALSE(defs[1]->TestFlag(kInstLinked)) << "old source 2 had no other use";

  IrInst* other = Make(17, 2);
  IrInst::ReduceCompareSelect(other, 3, *context);
  EXPECT_EQ(other->Opcode(), 17u) << "only compare-and-select opcodes";
}

// Turns use lists on before the first instruction is added, so that each use attached later is
// recorded as well as counted. The base SetUp has to run first, because the flag belongs to the
// graph it creates.
struct RewireTest : IrRewriteTest {
  IrInst* exp = nullptr;
  IrInst* Add(IrInst* i) {
    graph->entryBlock->AppendInstr(i);
    return i;
  }
  // Makes a reader of d in the given slot and leaves the other slot without a definition, so a
  // test can cover readers in either position.
  IrInst* UserOf(IrInst* d, uint32_t slot) {
    IrInst* u = Add(Make(17, 2));
    u->SetSourceDef(slot, d, true);
    return u;
  }
  void SetUp() override {
    IrRewriteTest::SetUp();
    graph->flags[0] |= kGraphUseLists;
    exp = Add(Make(123, 0));
  }
};

// Three kinds of reader are set up: two behind a multiply by a literal, one behind a clamped move
// and one behind a plain move. The first three are expected to read the export directly
// afterwards, in the same slot as before.
TEST_F(RewireTest, UsersOfAScaledExportReadTheExport) {
  IrInst* lit = Add(Make(118, 0));
  lit->SetOperandNumberType(0, 3, 56);
  IrInst* mul = Add(Make(18, 2));
  mul->SetSourceDef(1, lit, true);
  mul->SetSourceDef(2, exp, true);
  IrInst* u1 = UserOf(mul, 2);
  IrInst* u2 = UserOf(mul, 1);
  IrInst* clamped = Add(Make(48, 1));
  clamped->SetSourceDef(1, exp, true);
  clamped->clamp = 1;
  IrInst* u3 = UserOf(clamped, 1);
  IrInst* plainMove = Add(Make(48, 1));
  plainMove->SetSourceDef(1, exp, true);
  IrInst* u4 = UserOf(plainMove, 1);

  // The call for the other shader type comes first, while the graph is still as built; after a
  // successful rewiring there would be nothing left to show that it was refused.
  graph->shaderType = 0;
  graph->RewireMulUsers();
  EXPECT_EQ(u1->SourceDef(2), mul) << "only pixel shaders";

  graph->shaderType = 1;
  graph->RewireMulUsers();
  EXPECT_EQ(u1->SourceDef(2), exp);
  EXPECT_EQ(u2->SourceDef(1), exp);
  EXPECT_EQ(u3->SourceDef(1), exp);
  EXPECT_EQ(u4->SourceDef(1), plainMove) << "a move without clamp or scale stays read";
  EXPECT_EQ(mul->PendingUses(), 0u);
  EXPECT_EQ(mul->uses->size, 0u);
  EXPECT_EQ(clamped->PendingUses(), 0u);
  EXPECT_EQ(exp->PendingUses(), 6u) << "mul, two moves and the three rebound users";
  EXPECT_TRUE(mul->TestFlag(kInstLinked)) << "removed later, not here";
}

// Literal definitions and move chains for the fold predicates; a NaN value marks a component the
// literal does not know.
struct FoldTest : IrRewriteTest {
  IrInst* Literal(float x, float y, float z, float w) {
    IrInst* l = Make(118, 0);
    l->SetOperandNumberType(0, 3, 56);
    auto* words = reinterpret_cast<LiteralWords*>(l->classData);
    const float v[4] = {x, y, z, w};
    for (uint32_t c = 0; c < 4; ++c) {
      // A NaN leaves its bit out of the mask, so the component is unknown. Components therefore
      // cannot hold a known NaN when they are built this way.
      if (std::isnan(v[c])) continue;
      words->mask |= 1u << c;
      words->pairs[c] = {kLitFloat, Bits(v[c])};
    }
    return l;
  }
  // A move writing mask from source with selector, the unwritten lanes from its last source rest.
  IrInst* Move(uint32_t mask, IrInst* source, uint32_t selector, IrInst* rest) {
    IrInst* m = Make(48, rest ? 2 : 1);
    m->ops[0].SetSelector(mask);
    m->SetSourceDefRaw(1, source);
    m->SetOperandSwizzle(1, selector);
    if (rest) {
      m->SetSourceDefRaw(2, rest);
      m->SetFlag(kInstTrailingSource);
    }
    return m;
  }
  // Some known component of source i's literal has exactly this pattern; the caller picks the lane.
  static bool Holds(const IrInst* i, uint32_t s, uint32_t bits) {
    const IrInst* l = i->SourceDef(s);
    if (!l || !l->IsLiteralDef()) return false;
    for (uint32_t c = 0; c < 4; ++c)
      if (l->HasLiteralComponent(c) && reinterpret_cast<const LiteralWords*>(l->classData)->pairs[c].value == bits)
        return true;
    return false;
  }
  // Stands for a component without a value. It must be tested with isnan, since a NaN never
  // compares equal, not even to itself.
  static constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
};

TEST_F(FoldTest, LiteralZeroIsFollowedThroughMoves) {
  IrInst* zeros = Literal(0.0f, -0.0f, 1.0f, kUnknown);
  IrInst* rest = Literal(5.0f, 5.0f, 0.0f, 1.0f);
  // x and y come from zeros.y and zeros.x, z and w from rest.
  IrInst* move = Move(MakeSelector(0, 0, 1, 1), zeros, MakeSelector(1, 0, 4, 4), rest);
  // Seen through the move, the components are -0.0, 0.0, 0.0 and 1.0: x and y cross over from
  // zeros, z and w come from rest. In a read selector 4 reads nothing. A source counts as zero
  // only if each written lane reads a known zero of either sign; lanes that are not written do not
  // matter.
  struct Row {
    uint32_t destMask;
    IrInst* source;
    uint32_t selector;
    bool zero;
  };
  const Row rows[] = {
      {MakeSelector(0, 0, 0, 1), move, kSelIdentity, true},              // -0.0, +0.0, rest.z
      {MakeSelector(0, 0, 0, 0), move, kSelIdentity, false},             // rest.w is 1.0
      {MakeSelector(0, 1, 1, 1), move, MakeSelector(2, 0, 0, 0), true},  // unwritten z: rest.z
      {MakeSelector(0, 1, 1, 1), move, MakeSelector(3, 0, 0, 0), false},
      {MakeSelector(1, 1, 0, 1), zeros, MakeSelector(0, 0, 1, 0), true},  // only lane z is written
      {MakeSelector(0, 1, 1, 1), zeros, MakeSelector(2, 0, 0, 0), false},  // 1.0
      {MakeSelector(0, 1, 1, 1), zeros, MakeSelector(3, 0, 0, 0), false},  // not known
      {MakeSelector(0, 1, 1, 1), zeros, MakeSelector(4, 0, 0, 0), false},  // a written lane reads nothing
      {MakeSelector(0, 1, 1, 1), Make(17, 2), kSelIdentity, false},        // no literal behind
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.destMask << " " << r.selector);
    IrInst* user = Make(17, 2);
    user->ops[0].SetSelector(r.destMask);
    user->SetSourceDefRaw(2, r.source);
    user->SetOperandSwizzle(2, r.selector);
    EXPECT_EQ(IrInst::SourceReadsLiteralZero(user, 2), r.zero);
  }
  IrInst* user = Make(17, 2);
  EXPECT_FALSE(IrInst::SourceReadsLiteralZero(user, 1)) << "no definition";
}

// Two moves that read each other give the walk no literal to end on. It has to stop by itself and
// answer false; following definitions without a bound would hang here.
TEST_F(FoldTest, LiteralWalkEndsOnAMoveCycle) {
  IrInst* a = Move(MakeSelector(0, 0, 0, 0), nullptr, kSelIdentity, nullptr);
  IrInst* b = Move(MakeSelector(0, 0, 0, 0), a, kSelIdentity, nullptr);
  // a had to be made before b existed, so its source is filled in here, which closes the loop.
  a->SetSourceDefRaw(1, b);
  IrInst* user = Make(17, 2);
  user->SetSourceDefRaw(1, a);
  EXPECT_FALSE(IrInst::SourceReadsLiteralZero(user, 1));
}

TEST_F(FoldTest, FoldIntoUser) {
  struct Row {
    const char* what;
    uint32_t opcode;
    uint32_t defMask;
    uint32_t readSelector;
    bool trailing;
    bool negate1;
    float literal2;  // NaN: source 2 is no literal
    int32_t limit;
    uint32_t made;
    bool fold;
  };
  // In these masks 0 means written: xy writes two lanes and x only one.
  const uint32_t all = MakeSelector(0, 0, 0, 0), xy = MakeSelector(0, 0, 1, 1), x = MakeSelector(0, 1, 1, 1);
  const Row rows[] = {
      {"plain mul", 18, all, kSelIdentity, false, false, kUnknown, 0x7FFFFFFF, 0, true},
      {"opcode not foldable", 20, all, kSelIdentity, false, false, kUnknown, 0x7FFFFFFF, 0, false},
      {"below the limit", 18, all, kSelIdentity, false, false, kUnknown, 3, 0, true},
      {"reaches the limit", 18, all, kSelIdentity, false, false, kUnknown, 3, 1, false},
      {"writes a lane not read", 18, all, MakeSelector(0, 1, 4, 4), false, false, kUnknown, 0x7FFFFFFF, 0, false},
      {"writes only what is read", 18, xy, MakeSelector(0, 1, 4, 4), false, false, kUnknown, 0x7FFFFFFF, 0, true},
      {"reads an unwritten lane, no trailing", 18, x, MakeSelector(0, 1, 4, 4), false, false, kUnknown, 0x7FFFFFFF, 0,
       true},
      {"reads a lane the trailing source holds", 18, x, MakeSelector(0, 1, 4, 4), true, false, kUnknown, 0x7FFFFFFF, 0,
       false},
      {"trailing but reads only written", 18, x, MakeSelector(0, 4, 4, 4), true, false, kUnknown, 0x7FFFFFFF, 0, true},
      {"negates disagree, literal zero", 18, all, kSelIdentity, false, true, 0.0f, 0x7FFFFFFF, 0, true},
      {"negates disagree, literal one", 18, all, kSelIdentity, false, true, 1.0f, 0x7FFFFFFF, 0, false},
      {"negates agree, literal one", 18, all, kSelIdentity, false, false, 1.0f, 0x7FFFFFFF, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    IrInst* d = Make(r.opcode, 2);
    d->ops[0].SetSelector(r.defMask);
    d->SetSourceNeg(1, r.negate1);
    // Negating source 1 alone breaks the rule that the two negates of opcode 18 agree. The rows
    // show the exception: with a literal zero as source 2 the fold is still allowed, with 1.0 it
    // is not.
    if (!std::isnan(r.literal2)) {
      d->SetSourceDefRaw(2, Literal(r.literal2, r.literal2, r.literal2, r.literal2));
      d->SetOperandSwizzle(2, kSelIdentity);
    }
    if (r.trailing) {
      d->SetSourceDefRaw(3, Make(17, 2));
      d->sourceCount = 3;
      d->SetFlag(kInstTrailingSource);
    }
    IrInst* user = Make(17, 2);
    user->SetSourceDefRaw(1, d);
    user->SetOperandSwizzle(1, r.readSelector);
    // The rows fit a budget in which the definition's source count plus opcode157Made must stay
    // below the limit. With limit 3, two sources and 0 made give 2 and pass, while 1 made gives 3
    // and is refused. The other rows use the largest int32_t, so the limit does not decide them.
    context->limits[kLimitFoldIntoUser] = r.limit;
    graph->opcode157Made = r.made;
    EXPECT_EQ(IrInst::CanFoldIntoUser(user, *context), r.fold);
  }
  IrInst* user = Make(17, 2);
  EXPECT_FALSE(IrInst::CanFoldIntoUser(user, *context)) << "no definition";
}

// CanFoldIntoUser is not a pure query: it lowers a definition such as 148 or 149 before testing
// it, and the change stays even when the answer is false. The first call shows this, since the
// refused definition has become opcode 19 with three sources, and 3 + 1 reaches the limit of 4.
TEST_F(FoldTest, ConstantClassDefinitionIsLoweredBeforeTheTests) {
  IrInst* d = Make(148, 1);
  d->ops[0].SetSelector(MakeSelector(0, 0, 0, 0));
  IrInst* user = Make(17, 2);
  user->SetSourceDefRaw(1, d);
  context->limits[kLimitFoldIntoUser] = 4;
  graph->opcode157Made = 1;
  // Lowered, the definition is a mad of three sources, which the limit now counts; the pool's
  // literals are no ENC sources, so only the count can refuse it.
  EXPECT_FALSE(IrInst::CanFoldIntoUser(user, *context));
  EXPECT_EQ(d->Opcode(), 19u);
  EXPECT_EQ(d->outputScale, 1);
  EXPECT_EQ(d->SourceCount(), 3u);
  EXPECT_TRUE(d->SourceNeg(1));
  EXPECT_FALSE(d->SourceNeg(2));

  IrInst* sub = Make(149, 2);
  sub->ops[0].SetSelector(MakeSelector(0, 0, 0, 0));
  user->SetSourceDefRaw(1, sub);
  // With nothing made yet, the lowered subtraction has 2 sources and 2 + 0 is below 4, so the
  // count lets it through and the negate rule decides.
  graph->opcode157Made = 0;
  EXPECT_TRUE(IrInst::CanFoldIntoUser(user, *context)) << "x - y: one negate is an add the fold keeps";
  EXPECT_EQ(sub->Opcode(), 17u);
}

TEST_F(FoldTest, SourceReadsPastAComponentSelect) {
  // Makes a new trio on each call and returns it through the pointers, because the first case
  // below unlinks its select.
  auto build = [&](IrInst** a, IrInst** b, IrInst** select) {
    *a = Make(48, 0);
    *b = Make(48, 0);
    *select = Make(157, 2);
    for (IrInst* i : {*a, *b, *select}) graph->entryBlock->AppendInstr(i);
    // x from a.z, y from b.y.
    (*select)->SetSourceDef(1, *a, true);
    (*select)->SetOperandSwizzle(1, MakeSelector(2, 4, 4, 4));
    (*select)->SetSourceDef(2, *b, true);
    (*select)->SetOperandSwizzle(2, MakeSelector(4, 1, 4, 4));
  };
  // Only lane x is written, so the first component of the selector decides which source of the
  // select is wanted.
  auto user = [&](IrInst* select, uint32_t selector) {
    IrInst* u = Make(17, 2);
    u->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    u->SetSourceDef(1, select, true);
    u->SetOperandSwizzle(1, selector);
    return u;
  };
  IrInst *a, *b, *select;
  build(&a, &b, &select);
  IrInst* only = user(select, MakeSelector(1, 1, 1, 1));
  // Lane x reads y of the select, and the select takes its y from b.y. The reader can go to b
  // directly with selector 1. Its use of the select disappears, which in turn frees the uses that
  // the select had of a and b.
  EXPECT_EQ(IrInst::SourceThroughSelect(only, 1, graph), MakeSelector(1, 1, 1, 1));
  EXPECT_EQ(only->SourceDef(1), b);
  EXPECT_FALSE(select->TestFlag(kInstLinked)) << "the select had no other use";
  EXPECT_EQ(a->PendingUses(), 0u);
  EXPECT_EQ(b->PendingUses(), 1u);

  build(&a, &b, &select);
  IrInst* first = user(select, MakeSelector(0, 4, 4, 4));
  IrInst* second = user(select, kSelIdentity);
  // Lane x reads x of the select, which comes from a.z, hence 2 in the returned selector; the
  // entries that read nothing stay 4. The second reader keeps the select alive, so a is now used
  // by both the select and the first reader.
  EXPECT_EQ(IrInst::SourceThroughSelect(first, 1, graph), MakeSelector(2, 4, 4, 4));
  EXPECT_EQ(first->SourceDef(1), a);
  EXPECT_TRUE(select->TestFlag(kInstLinked)) << "still read by the second user";
  EXPECT_EQ(select->PendingUses(), 1u);
  EXPECT_EQ(a->PendingUses(), 2u);
  EXPECT_EQ(second->SourceDef(1), select);

  IrInst* plain = user(a, MakeSelector(3, 2, 1, 0));
  EXPECT_EQ(IrInst::SourceThroughSelect(plain, 1, graph), MakeSelector(3, 2, 1, 0)) << "no select behind";
  EXPECT_EQ(plain->SourceDef(1), a);
}

TEST_F(FoldTest, ComponentSelectIsMadeAroundADefinition) {
  struct Row {
    uint32_t count;
    float value;
    bool hasThird;
    float third;
  };
  // The third source depends on the second: it is 1.0 when the value is 0.0 and 0.0 otherwise. The
  // -0.0 row gets 0.0, so the choice is made on the exact bits and not by a float comparison,
  // which would take -0.0 for zero.
  const Row rows[] = {{2, 2.0f, false, 0.0f}, {3, 0.0f, true, 1.0f}, {3, -0.0f, true, 0.0f}, {3, 5.0f, true, 0.0f}};
  graph->passCounter = 7;
  graph->flags[0] |= kGraphSsa;  // literals are bound as definitions, which the read-back follows
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << " " << r.value);
    IrInst* d = Make(18, 2);
    graph->entryBlock->AppendInstr(d);
    d->SetFlag(kInstPinned);
    uint32_t usesBefore = d->PendingUses(), made = graph->opcode157Made;
    IrInst* s = IrInst::CreateOpcode157(r.count, MakeSelector(0, 1, 0, 1), d, graph, *context, Bits(r.value));
    EXPECT_EQ(s->Opcode(), 157u);
    EXPECT_EQ(s->OperandRegType(0), 59);
    EXPECT_EQ(s->OperandRegNumber(0), int32_t(s->id));
    EXPECT_EQ(s->DestMask(), MakeSelector(0, 1, 0, 1));
    EXPECT_EQ(s->sourceCount, r.count);
    EXPECT_EQ(s->SourceDef(1), d);
    EXPECT_EQ(d->PendingUses(), usesBefore + 1);
    EXPECT_TRUE(s->TestFlag(kInstPinned));
    // One above passCounter, so the select starts with one use already counted though no reader
    // has been attached; a copy without uses, as in the MaterializeCopy test, has a counter equal
    // to passCounter.
    EXPECT_EQ(s->counter, 8u);
    EXPECT_EQ(graph->opcode157Made, made + 1);
    // The sources are attached but read no component yet. Until the caller sets their swizzles,
    // the new instruction takes nothing from them.
    for (uint32_t i = 1; i <= r.count; ++i) EXPECT_EQ(s->GetOperandSwizzle(i), kSelNoneRead) << i;
    EXPECT_TRUE(Holds(s, 2, Bits(r.value)));
    if (r.hasThird) {
      EXPECT_TRUE(Holds(s, 3, Bits(r.third)));
    }
  }
  IrInst* plain = Make(18, 2);
  IrInst* s = IrInst::CreateOpcode157(2, kSelAllWritten, plain, graph, *context, 0);
  EXPECT_FALSE(s->TestFlag(kInstPinned)) << "pinned only when the definition is";
  // 2 and 3 are the counts used above; 4 does not return an instruction but ends in the
  // CompileExit exception.
  EXPECT_THROW(IrInst::CreateOpcode157(4, kSelAllWritten, plain, graph, *context, 0), CompileExit);
}

TEST_F(FoldTest, TrailingLiteralSourceIsAppended) {
  // false has to come first: the SSA flag is set in the second round and is not cleared again
  // within this test.
  for (bool ssa : {false, true}) {
    SCOPED_TRACE(ssa ? "SSA" : "outside SSA");
    if (ssa) graph->flags[0] |= kGraphSsa;
    IrInst* a = Make(48, 0);
    IrInst* b = Make(48, 0);
    IrInst* i = Make(17, 2);
    for (IrInst* x : {a, b, i}) graph->entryBlock->AppendInstr(x);
    i->SetSourceDef(1, a, true);
    i->SetSourceDef(2, b, true);
    IrInst::SetTrailingLiteralSource(i, 3, Bits(2.5f), *context);
    EXPECT_EQ(i->sourceCount, 3u);
    // As with the select above, the literal is attached but not yet read, and the caller has to
    // choose the lanes.
    EXPECT_EQ(i->GetOperandSwizzle(3), kSelNoneRead);
    EXPECT_TRUE(Holds(i, 3, Bits(2.5f)));
    EXPECT_EQ(i->SourceDef(2), b);
    EXPECT_EQ(b->PendingUses(), 1u);
    const IrInst* literal = i->SourceDef(3);
    ASSERT_NE(literal, nullptr);
    if (!ssa) {
      ASSERT_NE(literal->valueContexts[0], nullptr) << "outside SSA the literal gets its value context";
      ASSERT_EQ(literal->valueContexts[0]->size, 1u);
      EXPECT_EQ(reinterpret_cast<const ValueContext*>(literal->valueContexts[0]->data[0])->instruction, literal);
    }

    // Written over source 2: b loses the use it had.
    IrInst::SetTrailingLiteralSource(i, 2, Bits(-1.0f), *context);
    // The slot given becomes the last source. Writing slot 2 therefore shrinks the count from 3 to
    // 2 and gives up the literal that was in slot 3.
    EXPECT_EQ(i->sourceCount, 2u);
    EXPECT_TRUE(Holds(i, 2, Bits(-1.0f)));
    EXPECT_EQ(b->PendingUses(), 0u);
    EXPECT_EQ(i->SourceDef(1), a);
    EXPECT_EQ(a->PendingUses(), 1u);
  }
}

// x takes over the operation and sources of other while staying the same object for everything
// around it, so its readers need no change. Its old source c is released. What happens to other
// depends on kInstInFixedList: a fixed one stays linked, any other is removed.
TEST_F(RewireTest, ReplaceWithCopyKeepsPlaceIdAndUses) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed other" : "plain other");
    IrInst* a = Add(Make(48, 0));
    IrInst* b = Add(Make(48, 0));
    IrInst* c = Add(Make(48, 0));
    IrInst* x = Add(Make(18, 1));
    x->SetSourceDef(1, c, true);
    // An arbitrary register and type, so that the checks below show the result being reset to the
    // instruction's own id and type 0.
    x->SetOperandNumberType(0, 77, 5);
    IrInst* after = Add(Make(48, 0));
    IrInst* user = UserOf(x, 1);
    IrInst* other = Add(Make(17, 2));
    other->SetSourceDef(1, a, true);
    other->SetSourceDef(2, b, true);
    other->SetSourceNeg(2, true);
    if (fixed) other->SetFlag(kInstInFixedList);
    uint32_t id = x->id, counter = x->counter;

    IrInst::ReplaceWithCopy(x, other, graph);
    EXPECT_EQ(x->Opcode(), 17u);
    EXPECT_TRUE(x->SourceNeg(2));
    EXPECT_EQ(x->id, id);
    EXPECT_EQ(x->counter, counter) << "the user still reads it";
    EXPECT_EQ(x->OperandRegNumber(0), int32_t(id));
    EXPECT_EQ(x->OperandRegType(0), 0);
    EXPECT_EQ(x->PrevInst(), c);
    EXPECT_EQ(x->NextInst(), after);
    EXPECT_TRUE(x->TestFlag(kInstLinked));
    ASSERT_EQ(x->uses->size, 1u);
    EXPECT_EQ(x->uses->data[0], reinterpret_cast<uintptr_t>(user));
    EXPECT_EQ(c->PendingUses(), 0u);
    EXPECT_EQ(c->uses->size, 0u);
    EXPECT_EQ(other->TestFlag(kInstLinked), fixed);
    // If other stays, a and b are read by both x and other and have two uses. If it goes, its uses
    // go with it and only those of x remain. Counter and use list must tell the same story.
    EXPECT_EQ(a->PendingUses(), fixed ? 2u : 1u);
    EXPECT_EQ(b->uses->size, fixed ? 2u : 1u);
  }
}

TEST_F(RewireTest, MaterializedCopyStandsBeforeAConstantClassInstruction) {
  // Set before the instructions are made, so that a counter of 4 can be recognised as no use.
  graph->passCounter = 4;
  for (bool withUseList : {true, false}) {
    SCOPED_TRACE(withUseList ? "with use list" : "without");
    IrInst* a = Add(Make(48, 0));
    IrInst* k = Add(Make(149, 1));
    k->SetSourceDef(1, a, true);
    uint32_t aUses = a->PendingUses();
    IrInst* copy = IrInst::MaterializeCopy(k, graph, withUseList);
    ASSERT_NE(copy, k);
    EXPECT_EQ(copy->Opcode(), 149u);
    EXPECT_NE(copy->id, k->id);
    EXPECT_EQ(copy->OperandRegNumber(0), int32_t(copy->id));
    EXPECT_EQ(copy->counter, 4u) << "no use yet";
    EXPECT_EQ(copy->PrevInst(), a);
    EXPECT_EQ(copy->NextInst(), k);
    EXPECT_EQ(copy->block, k->block);
    EXPECT_EQ(copy->SourceDef(1), a);
    EXPECT_EQ(a->PendingUses(), aUses + 1);
    // The count of a rises in both cases, but its list gets the new entry only on request. Without
    // a use list the two disagree, so a caller that passes false cannot rely on the list to find
    // the copy.
    EXPECT_EQ(a->uses->size, withUseList ? 2u : 1u);
    EXPECT_EQ(copy->uses != nullptr, withUseList);
    if (withUseList) {
      // The copy needs a list of its own. If it shared the one of k, readers added to the copy
      // would appear as readers of k.
      EXPECT_NE(copy->uses, k->uses);
      EXPECT_EQ(copy->uses->size, 0u);
    }
  }
  IrInst* plain = Add(Make(17, 2));
  // Any other instruction is handed back as it is, so the result can be the argument itself and a
  // caller must not assume that it got a new instruction.
  EXPECT_EQ(IrInst::MaterializeCopy(plain, graph, true), plain) << "only constant-class instructions";
}

}  // namespace
