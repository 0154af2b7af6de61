// Selects, compares and if conditions decided by sign classes, equal operands and constants; the
// compare, negation and ifc descriptor rules.
#include <bit>
#include <cmath>
#include <vector>

#include "chip_info.h"
#include "compile_context.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

// Literals travel through these tests as raw 32-bit patterns, so W(1.0f) yields 0x3F800000, the
// same word as kOne. This also lets -0.0 and NaN be written exactly.
uint32_t W(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint32_t kOne = 0x3F800000u, kNanQ = 0x7FC00000u;

struct SelectTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  // Each call to Reg takes the next number, so registers made within one test are distinct unless
  // a test rebinds an operand on purpose.
  int32_t nextReg = 1;

  // The base fixture runs first because the graph and the options below need its context. Option
  // 106 must start clear: the float compare of equal operands folds only without it, and one test
  // sets it later to show that.
  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    context->SetOption(11);
    context->target->SetFeature(11);
    context->ClearOption(72);
    context->ClearOption(96);
    context->ClearOption(106);
  }
  // The reverse of SetUp: the graph goes while the context still exists, and the context's pointer
  // is cleared so that the base teardown doesn't find a destroyed graph.
  void TearDown() override {
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  VirtualReg* Reg() { return graph->regTable->Create(0, nextReg++, 0); }
  // Inserting before the end marker keeps the block in creation order. Register binding comes
  // last, once the operands are in place.
  IrInst* Place(IrInst* i) {
    graph->entryBlock->InsertInstrBefore(graph->entryBlock->endMarker, i);
    graph->BindInstrRegisters(i);
    return i;
  }
  // dest = op(sources...): literal sources as patterns, register sources as null.
  IrInst* Make(uint32_t op, std::vector<const uint32_t*> lits, VirtualReg** regs = nullptr) {
    IrInst* i = IrInst::Create(op, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(kSelAllWritten);
    // Operand 0 is the destination, so sources count from 1 and source s takes its literal from
    // lits[s - 1].
    for (uint32_t s = 1; s <= lits.size(); ++s) {
      i->EnsureOperand(s);
      i->SetOperandSwizzle(s, kSelIdentity);
      i->sourceCount = s;
      if (lits[s - 1]) {
        BindLiteralSource(i, s, lits[s - 1], kLitFloat, kSelIdentity, *context);
      } else {
        VirtualReg* r = Reg();
        // The array is indexed by source number, so the caller needs one more entry than there are
        // sources. Entry 0 and the entries of literal sources are left untouched.
        if (regs) regs[s] = r;
        i->BindOperandReg(s, r);
      }
    }
    return Place(i);
  }
  // Builds a new context from the instruction as it stands, so operand registers, negate flags and
  // compare codes must be set before the call. Reading a result back after a rewrite takes another
  // context.
  ValueContext* Ctx(IrInst* i) {
    ValueContext* v = ValueContext::Create(i, kSelIdentity, *context);
    v->RebuildKey();
    return v;
  }
  // The class is stored on the value record found by number, not on the operand, so every
  // component or source sharing that value number sees the change.
  void SetClass(ValueContext* v, uint32_t j, int32_t cls) {
    for (uint32_t c = 0; c < 4; ++c) ValueByNumber(*context, v->values[j][c])->signClass = cls;
  }
  // The pattern source j reads in component c of a literal.
  uint32_t LiteralPattern(IrInst* i, uint32_t j, uint32_t c) {
    ValueContext* v = Ctx(i);
    // A component that isn't constant gives 0xDEAD, which matches none of the patterns the tests
    // expect, so a missing fold shows up as a failed comparison.
    return v->IsConst(v->values[j][c]) ? v->Pattern(v->values[j][c]) : 0xDEADu;
  }
};

// Sample values of each sign class; COND may only claim what every pair of samples agrees on.
TEST(ConditionTable, DecidedEntriesHoldForSampledValues) {
  // The index is the sign class: 1 negative, 2 at most zero, 3 zero of either sign, 4 not zero, 5
  // at least zero, 6 positive. Entry 0 is empty because the loops start at 1.
  const std::vector<std::vector<float>> samples = {
      {}, {-2.0f, -0.5f}, {-2.0f, 0.0f}, {0.0f, -0.0f}, {-1.0f, 1.0f}, {0.0f, 3.0f}, {0.25f, 8.0f}};
  auto holds = [](float x, uint32_t code, float y) {
    switch (code) {
      case 0: return x == y;
      case 1: return x != y;
      case 2: return x > y;
      case 3: return x >= y;
      case 4: return x < y;
      default: return x <= y;
    }
  };
  uint32_t decided = 0;
  for (int32_t a = 1; a <= 6; ++a)
    for (int32_t b = 1; b <= 6; ++b)
      for (uint32_t code = 0; code < 6; ++code) {
        // The answer is 0 for undecided, 1 for true and 2 for false. Class 5 > class 3 has to be
        // 0, since 3.0 > 0.0 holds but 0.0 > 0.0 doesn't.
        const int32_t r = ConditionByClasses(a, code, b);
        if (!r) continue;
        ++decided;
        for (float x : samples[a])
          for (float y : samples[b]) EXPECT_EQ(holds(x, code, y), r == 1) << a << " " << code << " " << b;
      }
  // Undecided entries are skipped above, so a table that answered 0 throughout would pass without
  // this floor. The loops try 6 * 6 * 6 = 216 combinations.
  EXPECT_GT(decided, 60u);
  // Equal operands: true for 0, 3, 5, 6 and false for 1, 2, 4, 7.
  for (uint32_t code = 0; code < 8; ++code) {
    const bool t = code == 0 || code == 3 || code == 5 || code == 6;
    EXPECT_EQ(ConditionByClasses(3, code, 3), t ? 1 : 2) << code;
  }
  struct Row {
    int32_t a;
    uint32_t code;
    int32_t b, expected;
  };
  // These rows reach classes outside the sampled range. Class 7 against zero settles equality but
  // not order, like class 4. Class 9 equals itself and differs from class 10, while two values of
  // class 8 stay undecided.
  for (Row r : {Row{6, 2, 3, 1}, Row{5, 2, 3, 0}, Row{1, 3, 3, 2}, Row{5, 3, 3, 1}, Row{4, 1, 3, 1}, Row{0, 0, 3, 0},
                Row{7, 0, 3, 2}, Row{7, 1, 3, 1}, Row{9, 0, 9, 1}, Row{9, 7, 10, 1}, Row{7, 2, 3, 0}, Row{8, 0, 8, 0}}) {
    EXPECT_EQ(ConditionByClasses(r.a, r.code, r.b), r.expected) << r.a << " " << r.code << " " << r.b;
  }
}

TEST_F(SelectTest, CmpWithAKnownSignTakesOneSource) {
  // Opcode 36 selects source 2 where source 1 >= 0.
  const uint32_t positive[4] = {W(1.0f), W(2.0f), W(0.5f), W(3.0f)};
  const uint32_t mixed[4] = {W(1.0f), W(-2.0f), W(0.5f), W(3.0f)};
  const uint32_t negative[4] = {W(-1.0f), W(-2.0f), W(-0.5f), W(-3.0f)};
  VirtualReg* regs[4] = {};
  IrInst* i = Make(36, {positive, nullptr, nullptr}, regs);
  Ctx(i)->Simplify();
  EXPECT_EQ(i->Opcode(), 48u);
  EXPECT_EQ(i->OperandReg(1), regs[2]);
  // Make overwrites the register entries, so regs[3] now belongs to this instruction and not to
  // the previous one.
  i = Make(36, {negative, nullptr, nullptr}, regs);
  Ctx(i)->Simplify();
  EXPECT_EQ(i->Opcode(), 48u);
  EXPECT_EQ(i->OperandReg(1), regs[3]);
  // Component 1 is -2.0 and the others are positive, so no single source serves the whole vector
  // and the opcode has to stay.
  i = Make(36, {mixed, nullptr, nullptr}, regs);
  ValueContext* v = Ctx(i);
  v->Simplify();
  EXPECT_EQ(i->Opcode(), 36u) << "one negative component and one positive";
  // Per component the chosen source's value is recorded instead.
  EXPECT_EQ(v->knownValue[1] ? v->knownValue[1]->number : 0, v->values[3][1]);
  // Component 0 is 1.0, which is >= 0, so it takes source 2, while component 1 takes source 3. The
  // null test keeps an unrecorded component from being dereferenced.
  EXPECT_EQ(v->knownValue[0] ? v->knownValue[0]->number : 0, v->values[2][0]);
}

TEST_F(SelectTest, SelectOfAValueAndItsNegationIsAnAbsoluteValueOnlyForGreaterForms) {
  struct Row {
    uint32_t opcode;
    bool n1, n2, n3;
    bool becomesAbs, negated;
  };
  // With opcode 36 the first row reads x >= 0 ? x : -x, so x = -2 gives 2, which is |x|. The third
  // reads -x >= 0 ? x : -x, so x = -3 gives -3 and x = 3 gives -3, which is -|x|.
  for (Row r : {Row{36, false, false, true, true, false}, Row{36, true, true, false, true, false},
                Row{36, true, false, true, true, true}, Row{36, false, true, false, false, false},
                Row{35, false, false, true, false, false}}) {
    SCOPED_TRACE(testing::Message() << r.opcode << " " << r.n1 << r.n2 << r.n3);
    IrInst* i = Make(r.opcode, {nullptr, nullptr, nullptr});
    VirtualReg* x = i->OperandReg(1);
    // All three sources share one register, so the negate flags alone tell them apart. The context
    // is built after the flags are set so that it sees them.
    i->BindOperandReg(2, x);
    i->BindOperandReg(3, x);
    i->SetSourceNeg(1, r.n1);
    i->SetSourceNeg(2, r.n2);
    i->SetSourceNeg(3, r.n3);
    ValueContext* v = Ctx(i);
    // The rule is called directly rather than through Simplify, so its own answer is what gets
    // tested.
    EXPECT_EQ(v->SelectOfAbs(), r.becomesAbs);
    if (!r.becomesAbs) continue;
    EXPECT_EQ(i->Opcode(), 48u);
    EXPECT_EQ(i->OperandReg(1), x);
    EXPECT_TRUE(i->SourceAbs(1));
    // The negation applies on top of the absolute value, so both flags set means -|x|.
    EXPECT_EQ(i->SourceNeg(1), r.negated);
  }
  // Equal sources 2 and 3 make a move whatever the condition.
  VirtualReg* regs[4] = {};
  IrInst* i = Make(35, {nullptr, nullptr, nullptr}, regs);
  i->BindOperandReg(3, regs[2]);
  Ctx(i)->Simplify();
  EXPECT_EQ(i->Opcode(), 48u);
  EXPECT_EQ(i->OperandReg(1), regs[2]);
}

TEST_F(SelectTest, IfConditionsDecidedBecomeALiteralComparedForEquality) {
  const uint32_t positive[4] = {W(2.0f), W(2.0f), W(2.0f), W(2.0f)};
  const uint32_t one[4] = {kOne, kOne, kOne, kOne};
  const uint32_t nan[4] = {kNanQ, kNanQ, kNanQ, kNanQ};
  const uint32_t negZero[4] = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};
  const uint32_t zero[4] = {0, 0, 0, 0};
  struct Row {
    const char* name;
    uint32_t opcode, code;
    const uint32_t* a;
    const uint32_t* b;
    bool decided, taken;
  };
  // Opcode 135 compares its one source with zero and 134 compares two sources. The NaN == NaN row
  // uses the same pattern on both sides and still expects false, so equal operands alone must not
  // decide a float equality.
  const Row rows[] = {
      {"positive > 0", 135, 2, positive, nullptr, true, true},
      {"positive < 0", 135, 4, positive, nullptr, true, false},
      {"positive == 1.0", 134, 0, positive, one, true, false},
      {"positive > 1.0", 134, 2, positive, one, true, true},
      {"NaN == NaN", 134, 0, nan, nan, true, false},
      {"NaN != 1.0", 134, 1, nan, one, true, true},
      {"NaN < 1.0", 134, 4, nan, one, true, false},
      {"unknown > 0", 135, 2, nullptr, nullptr, false, false},
      // The integer forms compare bits: -0.0 is not the integer 0.
      {"-0.0 int== 0", 135, 6, negZero, nullptr, true, false},
      {"-0.0 int!= 0", 135, 7, negZero, nullptr, true, true},
      {"+0.0 int== 0", 135, 6, zero, nullptr, true, true},
      {"1.0 int!= 2.0", 134, 7, one, positive, true, true},
      {"2.0 int== 2.0", 134, 6, positive, positive, true, true},
      {"-0.0 int== +0.0", 134, 6, negZero, zero, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<const uint32_t*> sources{r.a};
    if (r.opcode == 134) sources.push_back(r.b);
    IrInst* i = Make(r.opcode, sources);
    // The compare code lives in classData[0] and has to be in place before the context is built
    // and the rule reads it.
    i->classData[0] = r.code;
    ValueContext* v = Ctx(i);
    EXPECT_EQ(r.opcode == 134 ? v->FoldIfOfTwo() : v->FoldIfOnZero(), r.decided);
    if (!r.decided) continue;
    EXPECT_EQ(i->classData[0], 0u) << "the literal is compared for equality";
    // The rewritten condition asks whether the literal equals 0. A taken branch therefore holds 0,
    // since 0 == 0, and one not taken holds 1.0, since 1.0 == 0 is false.
    EXPECT_EQ(LiteralPattern(i, 1, 0), r.taken ? 0u : kOne);
    if (r.opcode == 134) {
      // The two-source form keeps its second operand, which must become 0 as well for the equality
      // test to mean the same.
      EXPECT_EQ(LiteralPattern(i, 2, 0), 0u);
    }
  }
  // Two equal values compared with less: false.
  VirtualReg* regs[3] = {};
  // Nothing is known about the value here, only that both sources read the same register; x < x is
  // false for any x, NaN included.
  IrInst* i = Make(134, {nullptr, nullptr}, regs);
  i->BindOperandReg(2, regs[1]);
  i->classData[0] = 4;
  Ctx(i)->Simplify();
  EXPECT_EQ(i->classData[0], 0u);
  EXPECT_EQ(LiteralPattern(i, 1, 2), kOne);
}

TEST_F(SelectTest, ComparesFoldByClassesAndEqualOperands) {
  // set_relop greater (39) of a positive and a negative value: true in every component.
  IrInst* gt = Make(39, {nullptr, nullptr});
  ValueContext* v = Ctx(gt);
  // Class 6 is positive and class 1 negative, so greater holds whatever the actual values are.
  SetClass(v, 1, 6);
  SetClass(v, 2, 1);
  EXPECT_TRUE(v->FoldCompareByClasses());
  EXPECT_EQ(gt->Opcode(), 48u);
  uint32_t trueBits[4] = {};
  // The true pattern is asked of the opcode's own descriptor instead of being written out, and the
  // equality case further down reuses it.
  context->OpcodeInfoOf(39)->EncodeBool(trueBits, true);
  EXPECT_EQ(LiteralPattern(gt, 1, 3), trueBits[0]);
  // Not zero against zero decides equality but not order.
  IrInst* ge = Make(40, {nullptr, nullptr});
  v = Ctx(ge);
  // A nonzero value may be -1.0 or 1.0, and only the second is >= 0, so the compare has to
  // survive.
  SetClass(v, 1, 4);
  SetClass(v, 2, 3);
  EXPECT_FALSE(v->FoldCompareByClasses());
  EXPECT_EQ(ge->Opcode(), 40u);
  // The compare hook folds equal operands (x == x) through the descriptor.
  VirtualReg* regs[3] = {};
  IrInst* eq = Make(38, {nullptr, nullptr}, regs);
  eq->BindOperandReg(2, regs[1]);
  v = Ctx(eq);
  v->Simplify();
  EXPECT_EQ(eq->Opcode(), 48u);
  EXPECT_EQ(LiteralPattern(eq, 1, 0), trueBits[0]);
  // With feature 106 the float compare keeps its operands.
  context->SetOption(106);
  // The operands are as equal as in the case above, so the option alone makes the difference. An
  // unknown x may be NaN, for which x == x is false.
  IrInst* strict = Make(38, {nullptr, nullptr}, regs);
  strict->BindOperandReg(2, regs[1]);
  Ctx(strict)->Simplify();
  EXPECT_EQ(strict->Opcode(), 38u);
}

TEST_F(SelectTest, TheHooksAnswerAsTheirRulesDecide) {
  // Calls the descriptor's hook alone, with a freshly cleared frame each time. In the cases below
  // 0 means the hook settled the instruction and 3 means it left it to the generic rules.
  auto hook = [&](ValueContext* v) {
    ComponentValues frame;
    ComponentValues::Clear(&frame);
    return const_cast<OpcodeInfo*>(context->OpcodeInfoOf(v->instruction->Opcode()))->SimplifyHook(v, &frame, *context);
  };
  // x + -x of a bounded x: 0 at once, the add having become a literal move.
  VirtualReg* regs[3] = {};
  IrInst* add = Make(17, {nullptr, nullptr}, regs);
  add->BindOperandReg(2, regs[1]);
  add->SetSourceNeg(2, true);
  ValueContext* v = Ctx(add);
  // The bound matters because an infinite x would make x + -x NaN instead of 0.
  for (uint32_t c = 0; c < 4; ++c) ValueByNumber(*context, v->values[1][c])->rangeClass = 4;
  EXPECT_EQ(hook(v), 0);
  EXPECT_EQ(add->Opcode(), 48u);
  // A compare of constants component by component: decided below the rewrite limit, and left to
  // the generic rules once the limit is reached.
  const uint32_t one[4] = {kOne, kOne, kOne, kOne};
  const uint32_t two[4] = {W(2.0f), W(2.0f), W(2.0f), W(2.0f)};
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    // Setting the count equal to the limit is enough to stop the fold; the limit doesn't have to
    // be passed.
    graph->simplifyCount = limited ? int32_t(context->simplifyLimit) : 0;
    IrInst* gt = Make(39, {one, two});
    v = Ctx(gt);
    EXPECT_EQ(hook(v), limited ? 3 : 0);
    EXPECT_EQ(v->foldedConst[0] != nullptr, !limited);
    if (!limited) {
      EXPECT_EQ(v->foldedConst[0]->pattern, 0u) << "1.0 > 2.0 is false";
    }
  }
  // The last round of the loop left the count at the limit, so it is reset before the next rewrite
  // is tested.
  graph->simplifyCount = 0;
  // Shifts by zero are moves.
  const uint32_t zero[4] = {0, 0, 0, 0};
  IrInst* shl = Make(249, {nullptr, zero});
  EXPECT_EQ(hook(Ctx(shl)), 0);
  EXPECT_EQ(shl->Opcode(), 48u);
}

// Use-link rules over SSA definitions.
struct DescriptorUseLinkTest : SelectTest {
  // Sources here link straight to their defining instructions, with no register binding as in
  // Make. An empty list gives a leaf definition, and the mask selects which destination components
  // are written.
  IrInst* Def(uint32_t op, std::vector<IrInst*> sources, uint32_t mask = kSelAllWritten) {
    IrInst* i = IrInst::Create(op, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(mask);
    uint32_t s = 0;
    for (IrInst* d : sources) {
      ++s;
      i->EnsureOperand(s);
      i->SetOperandSwizzle(s, kSelIdentity);
      i->SetSourceDefRaw(s, d);
    }
    i->sourceCount = s;
    graph->entryBlock->InsertInstrBefore(graph->entryBlock->endMarker, i);
    return i;
  }
  // Returns 1 when the rule rewrote the instruction and 0 when it left it alone.
  uint32_t UseLink(IrInst* i) {
    return const_cast<OpcodeInfo*>(context->OpcodeInfoOf(i->Opcode()))->UseLinkRule(nullptr, 0, i, *context);
  }
};

TEST_F(DescriptorUseLinkTest, NegatedComparesSwapTheirOperands) {
  IrInst* a = Def(51, {});
  IrInst* b = Def(51, {});
  IrInst* gt = Def(206, {a, b});
  gt->SetOperandSwizzle(1, MakeSelector(1, 1, 2, 3));
  gt->SetOperandSwizzle(2, MakeSelector(3, 2, 1, 0));
  IrInst* no = Def(198, {gt});
  // The negation's swizzle is composed with those of the compare. Reading (0, 0, 1, 1) through
  // source 2's (3, 2, 1, 0) gives (3, 3, 2, 2), and through source 1's (1, 1, 2, 3) gives (1, 1,
  // 1, 1). The operands then change places.
  no->SetOperandSwizzle(1, MakeSelector(0, 0, 1, 1));
  EXPECT_EQ(UseLink(no), 1u);
  EXPECT_EQ(no->Opcode(), 207u) << "not greater is greater or equal with the operands swapped";
  EXPECT_EQ(no->SourceDef(1), b);
  EXPECT_EQ(no->SourceDef(2), a);
  EXPECT_EQ(no->GetOperandSwizzle(1), MakeSelector(3, 3, 2, 2));
  EXPECT_EQ(no->GetOperandSwizzle(2), MakeSelector(1, 1, 1, 1));

  // Two negations cancel, so the outer instruction reads a directly and takes over the inner
  // swizzle.
  IrInst* inner = Def(198, {a});
  inner->SetOperandSwizzle(1, MakeSelector(3, 2, 1, 0));
  IrInst* outer = Def(198, {inner});
  EXPECT_EQ(UseLink(outer), 1u);
  EXPECT_EQ(outer->Opcode(), 100u);
  EXPECT_EQ(outer->SourceDef(1), a);
  EXPECT_EQ(outer->GetOperandSwizzle(1), MakeSelector(3, 2, 1, 0));

  // The compare writes x only, the negation reads y: left alone.
  IrInst* onlyX = Def(206, {a, b}, MakeSelector(0, 1, 1, 1));
  IrInst* readsY = Def(198, {onlyX});
  readsY->SetOperandSwizzle(1, MakeSelector(1, 1, 1, 1));
  EXPECT_EQ(UseLink(readsY), 0u);
  EXPECT_EQ(readsY->Opcode(), 198u);
  IrInst* notCompare = Def(198, {a});
  EXPECT_EQ(UseLink(notCompare), 0u);
}

TEST_F(DescriptorUseLinkTest, IfcOnACompareBecomesATwoSourceIf) {
  IrInst* a = Def(51, {});
  IrInst* b = Def(51, {});
  IrInst* gt = Def(39, {a, b});
  gt->counter = graph->passCounter + 1;  // visited in this pass
  IrInst* ifc = Def(135, {gt});
  // Code 0 takes the branch when the compare result equals zero, that is when a > b is false. That
  // is b >= a, hence code 3 with the sources swapped.
  ifc->classData[0] = 0;
  context->SetOption(133);
  context->ClearOption(91);
  EXPECT_EQ(UseLink(ifc), 1u);
  EXPECT_EQ(ifc->Opcode(), 134u);
  EXPECT_EQ(IrInst::CompareCode(ifc), 3u);
  EXPECT_EQ(ifc->SourceDef(1), b);
  EXPECT_EQ(ifc->SourceDef(2), a);
  // Not visited in this pass, or the wrong test code: unchanged.
  IrInst* gt2 = Def(39, {a, b});
  IrInst* ifc2 = Def(135, {gt2});
  EXPECT_EQ(UseLink(ifc2), 0u);
  EXPECT_EQ(ifc2->Opcode(), 135u);
  // With the definition now marked as visited, the test code 7 is what blocks the rewrite.
  gt2->counter = graph->passCounter + 1;
  ifc2->classData[0] = 7;
  EXPECT_EQ(UseLink(ifc2), 0u);
  context->ClearOption(133);
  // Code 0 is restored so that the cleared option is the only condition still unmet.
  ifc2->classData[0] = 0;
  EXPECT_EQ(UseLink(ifc2), 0u) << "option 133 off";
}

TEST_F(DescriptorUseLinkTest, AddsShareTheirMultiplyForm) {
  IrInst* a = Def(51, {});
  IrInst* m = Def(18, {a, a});
  // The multiply is source 1 here and source 2 in the next add; the two must still count as the
  // same form.
  IrInst* withMul = Def(17, {m, a});
  IrInst* withMul2 = Def(17, {a, m});
  IrInst* plain = Def(17, {a, a});
  IrInst* plain2 = Def(17, {a, a});
  EXPECT_TRUE(IrInst::AddsShareMulForm(withMul, withMul2));
  EXPECT_TRUE(IrInst::AddsShareMulForm(plain, plain2));
  EXPECT_FALSE(IrInst::AddsShareMulForm(withMul, plain));
  EXPECT_FALSE(IrInst::AddsShareMulForm(m, m)) << "not adds";
  ComponentValues record;
  // The record is filled with a nonzero value first, so the zeros checked below must come from
  // Clear. Of the flags, only bit 0 is checked, and it must be set.
  record.Fill(7);
  ComponentValues::Clear(&record);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(record.values[c], 0u);
    EXPECT_EQ(record.flags[c] & 1, 1);
  }
}

}  // namespace
