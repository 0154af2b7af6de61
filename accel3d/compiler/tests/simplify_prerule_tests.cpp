// The rewrites before numbering (dot-product expansion, the split of w) and the move and modifier
// clean-ups of the simplifier's operand phases.
#include <cmath>
#include <cstring>
#include <vector>

#include "compile_context.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"
#include "worklist.h"

namespace {

// A selector packs one byte per component with x lowest. In a write mask 0 means written and 1 not
// written, so 0x00010101 writes w alone; as a source selector, 3 in each byte reads w everywhere.
constexpr uint32_t kOnlyW = 0x00010101u, kReadW = 0x03030303u;

// Repeats one component, so Rep(2) is 0x02020202 and reads z in all four places.
uint32_t Rep(uint32_t c) { return MakeSelector(c, c, c, c); }

// Gives the rewrite tests an entry block that instructions are appended to, plus helpers that
// plant known value facts on definitions. The facts are written by hand, so one simplifier phase
// can run without a numbering pass before it.
struct PreRuleTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  int32_t nextReg = 1;

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    // Option 18 must be on for dot products to be expanded, and option 70 off so that the split of
    // w does not interfere. The tests that need another setting change it themselves.
    for (uint32_t o : {11u, 18u}) context->SetOption(o);
    for (uint32_t o : {70u, 72u, 96u}) context->ClearOption(o);
  }
  void TearDown() override {
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Each call uses a new number, so operands share a register only where a test binds them to the
  // same one.
  VirtualReg* Reg() { return graph->regTable->Create(0, nextReg++, 0); }
  // Appends an instruction whose destination and sources are fresh registers read through identity
  // selectors. The registers are bound last, once the operands are filled in and the instruction
  // is in the block.
  IrInst* Make(uint32_t op, uint32_t sources, uint32_t mask = kSelAllWritten) {
    IrInst* i = IrInst::Create(op, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(mask);
    for (uint32_t s = 1; s <= sources; ++s) {
      i->EnsureOperand(s);
      i->BindOperandReg(s, Reg());
      i->SetOperandSwizzle(s, kSelIdentity);
    }
    i->sourceCount = sources;
    graph->entryBlock->InsertInstrBefore(graph->entryBlock->endMarker, i);
    graph->BindInstrRegisters(i);
    return i;
  }
  // The key is rebuilt from the instruction's present operands, so selectors, modifiers and masks
  // must be set before this is called.
  ValueContext* Ctx(IrInst* i) {
    ValueContext* v = ValueContext::Create(i, kSelIdentity, *context);
    v->RebuildKey();
    return v;
  }
  // Lists the instructions in program order without the two block markers, so sizes and indices
  // count only real instructions.
  std::vector<IrInst*> Block() {
    std::vector<IrInst*> out;
    IrBlock* b = graph->entryBlock;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) out.push_back(i);
    return out;
  }
  // A definition whose numbered context gives every component the sign and range class.
  IrInst* Known(int32_t sign, int32_t range) {
    IrInst* d = Make(51, 0);
    ValueContext* v = ValueContext::Create(d, kSelIdentity, *context);
    for (uint32_t c = 0; c < 4; ++c) {
      // The numbers 100 to 103 differ, so no two components look equal unless a test makes them
      // so.
      v->dest.value[c] = 100 + int32_t(c);
      v->dest.sign[c] = sign;
      v->dest.range[c] = range;
    }
    // Marks the planted values as usable by the instructions that read this definition.
    v->numbered = true;
    GrowArray* list = d->EnsureValueContext(*context);
    *list->At(0) = reinterpret_cast<uintptr_t>(v);
    return d;
  }
  IrInst* KnownConst(uint32_t pattern) {
    IrInst* d = Known(0, 0);
    auto* v = reinterpret_cast<ValueContext*>(d->valueContexts[0]->data[0]);
    // All four components take the number of one constant's record, while sign and range stay at
    // 0, unknown. What a phase learns must therefore come from the constant itself.
    for (int32_t& n : v->dest.value) n = ConstValueRecord(*context, pattern)->number;
    return d;
  }
  IrInst* Reading(uint32_t op, IrInst* d) {
    IrInst* i = Make(op, 1);
    // Make left source 1 on a fresh register, so both the register and the link to the definition
    // have to be switched to d.
    i->BindOperandReg(1, d->OperandReg(0));
    i->SetSourceDefRaw(1, d);
    return i;
  }
};

TEST_F(PreRuleTest, Dp3ExpandsFromTheLastComponentUp) {
  IrInst* dp = Make(27, 2);
  VirtualReg* a = dp->OperandReg(1);
  VirtualReg* b = dp->OperandReg(2);
  VirtualReg* out = dp->OperandReg(0);
  // Components 0, 1 and 2 of this source read y, z and w. The expansion must pick through this
  // selector: the z product reads component 3, the y product 2 and the x product 1.
  dp->SetOperandSwizzle(2, MakeSelector(1, 2, 3, 0));  // r1.yzwx
  dp->SetSourceNeg(2, true);
  ASSERT_TRUE(Ctx(dp)->PreRules());
  std::vector<IrInst*> pieces = Block();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], dp) << "rebuilt in place as the first piece";
  struct Row {
    uint32_t opcode, sel1, sel2;
  };
  // The first piece is a plain product, opcode 18. The next two use opcode 19, which multiplies
  // and adds source 3, the sum so far.
  const Row rows[] = {{18, Rep(2), Rep(3)}, {19, Rep(1), Rep(2)}, {19, Rep(0), Rep(1)}};
  VirtualReg* t = pieces[0]->OperandReg(0);
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    IrInst* p = pieces[n];
    EXPECT_EQ(p->Opcode(), rows[n].opcode);
    EXPECT_EQ(p->OperandReg(1), a);
    EXPECT_EQ(p->OperandReg(2), b);
    EXPECT_EQ(p->GetOperandSwizzle(1), rows[n].sel1);
    EXPECT_EQ(p->GetOperandSwizzle(2), rows[n].sel2);
    EXPECT_TRUE(p->SourceNeg(2)) << "modifiers stay with every piece";
    if (n > 0) {
      // The running sum travels in w of one temporary: each piece but the last writes only w, and
      // the next piece reads it back in all components.
      EXPECT_EQ(p->OperandReg(3), t);
      EXPECT_EQ(p->GetOperandSwizzle(3), kReadW);
    }
    if (n < 2) {
      EXPECT_EQ(p->OperandReg(0), t);
      EXPECT_EQ(p->GetOperandSwizzle(0), kOnlyW);
    }
  }
  // Only the last piece may write the original destination, so the partial sums need a register of
  // their own.
  EXPECT_NE(t, out);
  EXPECT_EQ(pieces[2]->OperandReg(0), out);
  EXPECT_EQ(pieces[2]->GetOperandSwizzle(0), kSelAllWritten);
}

TEST_F(PreRuleTest, ClampAndScaleOnlyOnTheLastPieceOfADp4) {
  IrInst* dp = Make(28, 2, MakeSelector(0, 0, 1, 1));
  // Clamp and scale belong to the finished sum. With products 2 and -1, clamping at the end gives
  // 1, while clamping the first partial sum would give 1 - 1 = 0. A scale on each piece would be
  // applied repeatedly.
  dp->clamp = 1;
  dp->outputScale = 2;
  ASSERT_TRUE(Ctx(dp)->PreRules());
  std::vector<IrInst*> pieces = Block();
  ASSERT_EQ(pieces.size(), 4u);
  // Products are taken from w down to x, so the x product comes last and carries the result.
  const uint32_t first[4] = {3, 2, 1, 0};
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pieces[n]->Opcode(), n == 0 ? 18u : 19u);
    EXPECT_EQ(pieces[n]->GetOperandSwizzle(1), Rep(first[n]));
    EXPECT_EQ(pieces[n]->clamp, n == 3 ? 1u : 0u);
    EXPECT_EQ(pieces[n]->outputScale, n == 3 ? 2 : 0);
  }
  EXPECT_EQ(pieces[3]->GetOperandSwizzle(0), MakeSelector(0, 0, 1, 1)) << "the write mask stays with the result";
  // The three-source form: y product plus source 3's third component, then the x product.
  IrInst* d2 = Make(29, 3);
  // The third byte of this selector is 3, so the added term is read from w in all components and
  // keeps its negation.
  d2->SetOperandSwizzle(3, MakeSelector(0, 1, 3, 2));
  d2->SetSourceNeg(3, true);
  ASSERT_TRUE(Ctx(d2)->ExpandDotProduct());
  pieces = Block();
  // The four pieces of the earlier dot product are still in the block, so this expansion occupies
  // indices 4 and 5.
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[4], d2);
  // The added term goes in with the first product, so even the first piece is a multiply-add and
  // no plain multiply is needed.
  EXPECT_EQ(d2->Opcode(), 19u);
  EXPECT_EQ(d2->GetOperandSwizzle(1), Rep(1));
  EXPECT_EQ(d2->GetOperandSwizzle(3), Rep(3));
  EXPECT_TRUE(d2->SourceNeg(3));
  EXPECT_EQ(pieces[5]->GetOperandSwizzle(1), Rep(0));
  EXPECT_EQ(pieces[5]->OperandReg(3), d2->OperandReg(0));
  // Off without option 18.
  context->ClearOption(18);
  IrInst* kept = Make(27, 2);
  EXPECT_FALSE(Ctx(kept)->PreRules());
  EXPECT_EQ(kept->Opcode(), 27u);
}

TEST_F(PreRuleTest, OptionSeventySplitsWOff) {
  context->SetOption(70);
  // The option is also set as a target feature, and the assertion makes sure it is in effect
  // before a split is expected.
  context->target->SetFeature(70);
  ASSERT_TRUE(context->OptionOn(70));
  struct Row {
    uint32_t mask;
    bool split;
  };
  // A split needs w and at least one other written component. Writing w alone or xyz alone leaves
  // nothing to separate, while x with w is split.
  for (Row r : {Row{kSelAllWritten, true}, Row{kOnlyW, false}, Row{MakeSelector(0, 0, 0, 1), false},
                Row{MakeSelector(0, 1, 1, 0), true}}) {
    SCOPED_TRACE(r.mask);
    IrInst* add = Make(17, 2, r.mask);
    VirtualReg* out = add->OperandReg(0);
    // Instructions of earlier rows remain in the block, so growth is measured from here.
    const size_t before = Block().size();
    EXPECT_EQ(Ctx(add)->PreRules(), r.split);
    if (!r.split) {
      EXPECT_EQ(Block().size(), before);
      continue;
    }
    // The original instruction is narrowed to w and moved to a temporary; the clone after it takes
    // over the old destination.
    IrInst* clone = add->NextInst();
    ASSERT_EQ(Block().size(), before + 1);
    EXPECT_EQ(add->GetOperandSwizzle(0), kOnlyW) << "w alone, into a temporary";
    EXPECT_NE(add->OperandReg(0), out);
    EXPECT_EQ(clone->OperandReg(0), out);
    EXPECT_EQ(clone->ops[0].selector[3], 1) << "the clone writes the rest over it";
    EXPECT_TRUE(clone->TestFlag(kInstTrailingSource));
    // The temporary is the clone's last source. It supplies the previous value, so the w computed
    // first survives in the component the clone does not write.
    EXPECT_EQ(clone->OperandReg(clone->sourceCount), add->OperandReg(0));
  }
}

TEST_F(PreRuleTest, AbsoluteValuesAndClampsThatChangeNothingGo) {
  struct Row {
    const char* name;
    int32_t sign;
    bool negate;
    bool absAfter, negAfter;
  };
  // The sign classes used are 6 positive, 5 not negative, 1 negative and 0 unknown. For a negative
  // x, -|x| is x itself, so both modifiers go; for a positive x the absolute value goes and the
  // negation stays. |x| of a negative x keeps its modifier.
  const Row rows[] = {
      {"|x|, x positive", 6, false, false, false},
      {"|x|, x not negative", 5, false, false, false},
      {"-|x|, x negative", 1, true, false, false},
      {"|x|, x negative", 1, false, true, false},
      {"|x|, x unknown", 0, false, true, false},
      {"-|x|, x positive", 6, true, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* d = Known(r.sign, 0);
    IrInst* i = Reading(17, d);
    i->SetSourceAbs(1, true);
    i->SetSourceNeg(1, r.negate);
    ValueContext* v = Ctx(i);
    // The phase reports a change exactly when one of the two modifiers differs from what was set.
    EXPECT_EQ(v->SimplifyModifiersAndConstants(), r.absAfter != true || r.negAfter != r.negate);
    EXPECT_EQ(i->SourceAbs(1), r.absAfter);
    EXPECT_EQ(i->SourceNeg(1), r.negAfter);
  }
  // Sign modifiers of a constant source, as the definition holds it.
  struct ConstRow {
    const char* name;
    uint32_t pattern;
    bool abs, neg, strict;
    bool absAfter, negAfter;
  };
  // The modifiers left must give the same value from the stored constant. |-2.0| is 2.0, which is
  // the negation of what is stored, so a negate replaces the absolute value. -|-0.0| is -0.0,
  // already stored, so nothing is left. Dropping the negate of 0.0 would lose the sign of zero, so
  // option 106 prevents it.
  const ConstRow constRows[] = {
      {"-(0.0)", 0, false, true, false, false, false},
      {"-(0.0), strict", 0, false, true, true, false, true},
      {"-(-0.0)", 0x80000000u, false, true, false, false, true},
      {"-|-0.0|", 0x80000000u, true, true, false, false, false},
      {"|-0.0|", 0x80000000u, true, false, false, false, true},
      {"|2.0|", 0x40000000u, true, false, false, false, false},
      {"-|2.0|", 0x40000000u, true, true, false, false, true},
      {"|-2.0|", 0xC0000000u, true, false, false, false, true},
  };
  StartValueTables(*context);
  for (const ConstRow& r : constRows) {
    SCOPED_TRACE(r.name);
    if (r.strict) context->SetOption(106);
    else context->ClearOption(106);
    // A fixed definition: the hardware keeps reading it, so only the modifiers can change.
    IrInst* k = KnownConst(r.pattern);
    k->SetFlag(kInstFixedA);
    IrInst* i = Reading(17, k);
    i->SetSourceAbs(1, r.abs);
    i->SetSourceNeg(1, r.neg);
    Ctx(i)->SimplifyModifiersAndConstants();
    EXPECT_EQ(i->SourceAbs(1), r.absAfter);
    EXPECT_EQ(i->SourceNeg(1), r.negAfter);
  }
  context->ClearOption(106);
  // A clamped move of a value in [0, 1] loses the clamp; negated it keeps it.
  for (bool negate : {false, true}) {
    // These classes describe a value in [0, 1], which a clamp cannot change. Negated it lies in
    // [-1, 0], where the clamp would turn it into 0, so it must stay.
    IrInst* d = Known(5, 4);
    IrInst* m = Reading(48, d);
    m->clamp = 1;
    m->SetSourceNeg(1, negate);
    Ctx(m)->CleanMoveAndClamp();
    EXPECT_EQ(m->clamp, negate ? 1u : 0u) << negate;
  }
  // A selector reading equal values becomes the identity.
  IrInst* d = Known(0, 0);
  GrowArray* list = d->valueContexts[0];
  auto* dv = reinterpret_cast<ValueContext*>(list->data[0]);
  // Now y holds the same number as x. A selector reading x for y therefore reads what the identity
  // reads, and only x and y are written.
  dv->dest.value[1] = dv->dest.value[0];
  IrInst* m = Reading(48, d);
  m->ops[0].SetSelector(MakeSelector(0, 0, 1, 1));
  m->SetOperandSwizzle(1, MakeSelector(0, 0, 2, 3));
  EXPECT_TRUE(Ctx(m)->CleanMoveAndClamp());
  EXPECT_EQ(m->GetOperandSwizzle(1), kSelIdentity);
  IrInst* m2 = Reading(48, d);
  // This move writes all components and reads z, number 102, where the identity would read x,
  // number 100, so it is not a plain copy.
  m2->SetOperandSwizzle(1, MakeSelector(2, 1, 2, 3));
  EXPECT_FALSE(Ctx(m2)->CleanMoveAndClamp()) << "x and z hold different values";
}

TEST(ConstantIndex, PatternsOutsideTheFileStayIndexed) {
  struct Row {
    float f;
    bool nearest;
    bool ok;
    int32_t index;
  };
  // Nearest turns 2.6 into 3, while the other mode rounds down to 2. For -0.4 nearest gives 0, but
  // rounding down gives -1, which is outside the file. 255.9 still lands on the last index, 255,
  // and 256.0 is past it. Infinities, NaN and values too large for an integer are refused.
  const Row rows[] = {{2.6f, true, true, 3},   {2.6f, false, true, 2},  {-0.4f, true, true, 0},
                      {-0.4f, false, false, 0}, {255.9f, false, true, 255}, {256.0f, false, false, 0},
                      {-1.0f, false, false, 0}, {1e10f, true, false, 0},  {-3e9f, false, false, 0},
                      {INFINITY, false, false, 0}, {-INFINITY, true, false, 0}, {NAN, true, false, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.f << " nearest " << r.nearest);
    // Starts at a value no row expects, so a success that failed to store an index would show.
    int32_t b = -7;
    uint32_t p;
    // Copies the float's bits, because the function takes a pattern and not a number.
    std::memcpy(&p, &r.f, 4);
    EXPECT_EQ(IndexFromPattern(p, false, r.nearest, 256, &b), r.ok);
    if (r.ok) {
      EXPECT_EQ(b, r.index);
    }
  }
  int32_t b = 0;
  // With the second argument true the pattern is taken as an integer: 5 is index 5, all ones is -1
  // and 300 is past the end of 256, so the last two are refused.
  EXPECT_TRUE(IndexFromPattern(5, true, false, 256, &b));
  EXPECT_EQ(b, 5);
  EXPECT_FALSE(IndexFromPattern(0xFFFFFFFFu, true, false, 256, &b)) << "-1 as an integer";
  EXPECT_FALSE(IndexFromPattern(300, true, false, 256, &b));
}

TEST_F(PreRuleTest, AConstantIndexBecomesADirectRead) {
  context->SetOption(14);
  context->target->SetFeature(14);
  graph->entryBlock->functionEntry = graph->entryBlock;  // where the reaching value is looked for
  for (bool nearest : {true, false}) {
    SCOPED_TRACE(nearest);
    IrInst* x = IrInst::Create(48, *context);
    // The two rounds use different index registers, so the second cannot pick up the definition
    // left by the first.
    x->BindOperandReg(0, graph->regTable->FindOrCreate(63, nearest ? 0 : 1, 0));
    x->ops[0].SetSelector(kSelAllWritten);
    x->EnsureOperand(1);
    x->SetOperandSwizzle(1, kSelIdentity);
    x->sourceCount = 1;
    const uint32_t index[4] = {0x40266666u, 0x40266666u, 0x40266666u, 0x40266666u};  // 2.6
    BindLiteralSource(x, 1, index, kLitFloat, kSelIdentity, *context);
    // Bit 0 of the first class word selects rounding to nearest, which turns 2.6 into 3 and not 2.
    if (nearest) x->classData[0] |= 1;
    graph->entryBlock->InsertInstrBefore(graph->entryBlock->endMarker, x);
    graph->BindInstrRegisters(x);
    // Stands in for the numbering pass: Init collects the source values, the key is rebuilt from
    // them, and only then is the context marked as numbered and stored in slot 0.
    ValueContext* xv = ValueContext::Create(x, kSelIdentity, *context);
    xv->Init(x, *context);
    xv->RebuildKey();
    xv->numbered = true;
    *x->EnsureValueContext(*context)->At(0) = reinterpret_cast<uintptr_t>(xv);
    // The fold depends on the index being a known constant, so this is settled before the rewrite
    // is tested.
    ASSERT_TRUE(xv->IsConst(xv->values[1][0]));

    IrInst* add = Reading(17, x);
    // Reads y everywhere, so the selector check below can tell a kept selector from a reset one.
    add->SetOperandSwizzle(1, MakeSelector(1, 1, 1, 1));
    ValueContext* v = Ctx(add);
    EXPECT_TRUE(v->FoldConstantIndices());
    EXPECT_EQ(add->OperandRegType(1), 29);
    EXPECT_EQ(add->OperandRegNumber(1), nearest ? 3 : 2);
    EXPECT_EQ(add->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1)) << "the selector stays";
    EXPECT_NE(add->SourceDef(1), x);
  }
  context->ClearOption(14);
  // With the option off again and a plain definition as the source, there is nothing to turn into
  // a direct read.
  IrInst* d = Known(0, 0);
  IrInst* add = Reading(17, d);
  EXPECT_FALSE(Ctx(add)->FoldConstantIndices());
}

// A constant read through the address register: mova's conversion wrote the integer there (a
// folded one keeps the integer's pattern), so 1 names the register after the base; an index from
// any other register is a float.
TEST_F(PreRuleTest, AConstantAddressIndexIsTheIntegerMovaWrote) {
  context->SetOption(14);
  context->target->SetFeature(14);
  graph->entryBlock->functionEntry = graph->entryBlock;
  struct Row {
    int32_t sourceType;
    uint32_t pattern;
    int32_t reg;
  };
  // The register is the base 77 plus the index. From type 42 the pattern is already an integer, so
  // 1 gives 78 and 3 gives 80. From type 0 it is a float: 2.6 becomes 2 and gives 79, while
  // pattern 1 is a tiny fraction, becomes 0 and gives 77.
  const Row rows[] = {{42, 1, 78}, {42, 3, 80}, {0, 0x40266666u, 79}, {0, 1, 77}};  // 0x40266666: 2.6
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.sourceType << " pattern " << r.pattern);
    IrInst* address = KnownConst(r.pattern);
    // The type 42 register has the fixed number 0, while other types take a fresh number in each
    // row.
    address->BindOperandReg(0, graph->regTable->FindOrCreate(r.sourceType, r.sourceType ? 0 : nextReg++, 0));
    IrInst* x = Reading(129, address);
    x->BindOperandReg(0, graph->regTable->FindOrCreate(43, nextReg++, 0));
    // The base register that the constant index is added to.
    x->allocValue = 77;
    x->SetOperandSwizzle(1, Rep(0));
    ValueContext* xv = ValueContext::Create(x, kSelIdentity, *context);
    xv->Init(x, *context);
    xv->RebuildKey();
    xv->numbered = true;
    *x->EnsureValueContext(*context)->At(0) = reinterpret_cast<uintptr_t>(xv);
    ASSERT_TRUE(xv->IsConst(xv->values[1][0]));
    IrInst* add = Reading(17, x);
    ASSERT_TRUE(add->SourceRegTypeFlagBit7(1));
    EXPECT_TRUE(Ctx(add)->FoldConstantIndices());
    EXPECT_EQ(add->OperandRegType(1), 2);
    EXPECT_EQ(add->OperandRegNumber(1), r.reg);
  }
}

TEST_F(PreRuleTest, AKillOfConstantsKeepsOneKillingComponent) {
  // Only negative components kill. Here y and w qualify, and y is the first, so it alone has to
  // remain.
  const uint32_t values[4] = {0x3F800000u, 0xC0000000u, 0, 0xC0400000u};  // 1.0, -2.0, 0.0, -3.0
  for (bool feature : {true, false}) {
    SCOPED_TRACE(feature);
    // The feature word belongs to the shared target, so it is saved here and put back at the end
    // of each round.
    const uint32_t saved = context->target->featureWord;
    if (feature) context->target->featureWord |= 0x1000;
    IrInst* kill = Make(116, 1);
    BindLiteralSource(kill, 1, values, kLitFloat, kSelIdentity, *context);
    // Taken before the rewrite, because binding the literal may choose a selector of its own.
    const uint8_t y = kill->Operand(1)->selector[1];
    ValueContext* v = Ctx(kill);
    EXPECT_EQ(v->CanonicaliseSelectors(), feature);
    if (feature) {
      const uint8_t* sel = kill->Operand(1)->selector;
      // Selector value 4 reads no register component. The x, z and w bytes get it, and the
      // destination mask is narrowed to y in the same step.
      EXPECT_EQ(sel[0], 4);
      EXPECT_EQ(sel[1], y) << "the first killing component stays";
      EXPECT_EQ(sel[2], 4);
      EXPECT_EQ(sel[3], 4);
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(kill->ops[0].selector[c], c == 1 ? 0 : 1) << c;
    }
    context->target->featureWord = saved;
  }
}

// The integer a K literal source holds in x, or -1 when the source reads none.
int64_t LiteralX(const IrInst* i, uint32_t j) {
  const IrInst* d = i->SourceDef(j);
  const VirtualReg* r = i->OperandReg(j);
  // A literal may be reachable only through its register. Falling back to that is unambiguous only
  // when the register has a single definition.
  if (!d && r && r->defs && r->defs->size == 1) d = reinterpret_cast<const IrInst*>(r->defs->data[0]);
  if (!d || !d->IsLiteralDef()) return -1;
  const auto* words = reinterpret_cast<const LiteralWords*>(d->classData);
  const uint32_t c = i->GetOperandSwizzle(j) & 0xFFu;
  // The lowest selector byte is the component read for x. A value of 4 or more reads no component,
  // and a clear mask bit means the literal does not define it; both give -1.
  return c < 4 && ((words->mask >> c) & 1u) ? int64_t(words->pairs[c].value) : -1;
}

struct IndexAddressTest : PreRuleTest {
  // Lays out the sources as the given definitions first, then the literals, each literal repeated
  // in four components. Make has already bound the instruction without sources, so the registers
  // are bound again at the end.
  IrInst* Op(uint32_t op, std::vector<IrInst*> defs, std::vector<int64_t> literals) {
    IrInst* i = Make(op, 0);
    uint32_t s = 0;
    for (IrInst* d : defs) {
      ++s;
      i->EnsureOperand(s);
      i->BindOperandReg(s, d->OperandReg(0));
      i->SetSourceDefRaw(s, d);
      i->SetOperandSwizzle(s, kSelIdentity);
    }
    for (int64_t l : literals) {
      ++s;
      i->EnsureOperand(s);
      const uint32_t w = uint32_t(l);
      const uint32_t words[4] = {w, w, w, w};
      BindLiteralSource(i, s, words, kLitInt, kSelIdentity, *context);
    }
    i->sourceCount = s;
    graph->BindInstrRegisters(i);
    return i;
  }
};

TEST_F(IndexAddressTest, AShiftedByteAddressBecomesAnElementIndex) {
  struct Row {
    const char* name;
    int64_t factor, offset, shift;
    bool rewritten;
  };
  // The shift is distributed over the sum: (i * 16 + 32) >> 2 becomes i * 4 + 8, and (i * 12 + 8)
  // >> 1 becomes i * 6 + 4. Both factor and offset must divide by the power of two, which 34 and
  // the factor 2 do not for a shift of 2. A shift of 3 is refused although 16 and 32 divide by 8.
  const Row rows[] = {{"(i * 16 + 32) >> 2", 16, 32, 2, true},
                      {"(i * 16 + 34) >> 2", 16, 34, 2, false},
                      {"(i * 2 + 8) >> 2", 2, 8, 2, false},
                      {"(i * 16 + 32) >> 3", 16, 32, 3, false},
                      {"(i * 12 + 8) >> 1", 12, 8, 1, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* i = Make(51, 0);
    IrInst* mul = Op(250, {i}, {r.factor});
    IrInst* add = Op(199, {mul}, {r.offset});
    IrInst* shr = Op(248, {add}, {r.shift});
    IrInst* res = Make(51, 0);
    IrInst* load = Op(350, {res, shr}, {});
    ValueContext* v = Ctx(load);
    EXPECT_EQ(v->ReassociateIndexAddress(), r.rewritten);
    if (!r.rewritten) {
      // A refused address must leave the load reading the old shift.
      EXPECT_EQ(load->SourceDef(2), shr);
      continue;
    }
    IrInst* sum = load->SourceDef(2);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->Opcode(), 199u);
    EXPECT_EQ(LiteralX(sum, 2), r.offset >> r.shift);
    IrInst* scaled = sum->SourceDef(1);
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(scaled->SourceDef(1), i);
    // The new factor 16 >> 2 is 4, a power of two, so the multiply becomes a left shift by 2. The
    // factor 12 >> 1 is 6 and stays a multiply.
    if (r.factor == 16) {
      EXPECT_EQ(scaled->Opcode(), 249u) << "a power of two is a shift";
      EXPECT_EQ(LiteralX(scaled, 2), 2);
    } else {
      EXPECT_EQ(scaled->Opcode(), 250u);
      EXPECT_EQ(LiteralX(scaled, 2), r.factor >> r.shift);
    }
    EXPECT_EQ(i->NextInst(), scaled) << "placed right after the base";
  }
}

// A shift or multiply right after the base that already scales it by the amount the rewrite needs
// is read again; one by another amount is not.
TEST_F(IndexAddressTest, TheScaleRightAfterTheBaseIsReusedWhenItsAmountMatches) {
  struct Row {
    uint32_t op;
    int64_t factor, present;
    bool reused;
  };
  // After the shift by 2 the factor 16 needs a scale of 4, a left shift by 2, and 12 needs a
  // multiply by 3. The rows with a shift by 3 or a multiply by 6 have the right opcode but the
  // wrong amount.
  const Row rows[] = {{249, 16, 2, true}, {249, 16, 3, false}, {250, 12, 3, true}, {250, 12, 6, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "op " << r.op << " present " << r.present);
    IrInst* i = Make(51, 0);
    // Created directly after the base, the position where the rewrite looks for a scale to reuse.
    IrInst* existing = Op(r.op, {i}, {r.present});
    IrInst* mul = Op(250, {i}, {r.factor});
    IrInst* add = Op(199, {mul}, {32});
    IrInst* shr = Op(248, {add}, {2});
    IrInst* res = Make(51, 0);
    IrInst* load = Op(350, {res, shr}, {});
    ASSERT_TRUE(Ctx(load)->ReassociateIndexAddress());
    IrInst* scaled = load->SourceDef(2)->SourceDef(1);
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(scaled == existing, r.reused);
    EXPECT_EQ(scaled->Opcode(), r.op);
    EXPECT_EQ(LiteralX(scaled, 2), r.op == 249 ? 2 : r.factor / 4);
    // When the existing scale does not match, the new one goes between the base and it, so this
    // holds in both cases.
    EXPECT_EQ(i->NextInst(), scaled) << "reused, or placed right after the base";
  }
}

// A definition whose numbered context holds the given value numbers.
struct SelectorTest : PreRuleTest {
  IrInst* Holding(std::vector<int32_t> numbers) {
    IrInst* d = Known(0, 0);
    auto* v = reinterpret_cast<ValueContext*>(d->valueContexts[0]->data[0]);
    // The list must have at least four entries, one for each component.
    for (uint32_t c = 0; c < 4; ++c) v->dest.value[c] = numbers[c];
    return d;
  }
};

TEST_F(SelectorTest, SourcesReadingOneValueReadItFromOneComponent) {
  struct Row {
    const char* name;
    std::vector<int32_t> held;
    uint32_t op, mask, selector, expected;
  };
  const uint32_t xy = MakeSelector(0, 0, 1, 1), x = MakeSelector(0, 1, 1, 1);
  // Each selector byte in use moves to the first component holding the same number. With x and y
  // both 100, reading y then x becomes x then x. Bytes of unwritten components keep their old
  // value, as in the second row, where only x changes from 2 to 0. The number 2 is a marker and
  // does not show that two components are equal.
  const Row rows[] = {
      {"y and x hold one value", {100, 100, 102, 103}, 48, xy, MakeSelector(1, 0, 2, 3), MakeSelector(0, 0, 2, 3)},
      {"the producer's first component holding it", {100, 101, 100, 103}, 48, x, MakeSelector(2, 2, 2, 2),
       MakeSelector(0, 2, 2, 2)},
      {"a repeated value takes the earlier byte", {100, 100, 102, 103}, 17, kSelAllWritten, MakeSelector(0, 1, 2, 3),
       MakeSelector(0, 0, 2, 3)},
      {"unread bytes stay", {100, 101, 101, 101}, 17, xy, MakeSelector(0, 1, 1, 1), MakeSelector(0, 1, 1, 1)},
      {"markers are not one value", {2, 2, 2, 2}, 17, kSelAllWritten, MakeSelector(0, 1, 2, 3), MakeSelector(0, 1, 2, 3)},
      {"already canonical", {100, 100, 102, 103}, 17, kSelAllWritten, MakeSelector(0, 0, 2, 3), MakeSelector(0, 0, 2, 3)},
      {"a load keeps its selector", {100, 100, 102, 103}, 176, kSelAllWritten, MakeSelector(0, 1, 2, 3),
       MakeSelector(0, 1, 2, 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* d = Holding(r.held);
    IrInst* i = Reading(r.op, d);
    i->ops[0].SetSelector(r.mask);
    i->SetOperandSwizzle(1, r.selector);
    ValueContext* v = Ctx(i);
    EXPECT_EQ(v->CanonicaliseSelectors(), r.expected != r.selector);
    EXPECT_EQ(i->GetOperandSwizzle(1), r.expected);
  }
}

TEST_F(SelectorTest, AnInstructionWithAFixedDestinationKeepsItsSelectors) {
  IrInst* d = Holding({100, 100, 102, 103});
  IrInst* i = Reading(17, d);
  i->SetOperandSwizzle(1, MakeSelector(1, 0, 2, 3));
  // With this flag the selector stays, although x and y hold the same number and it would
  // otherwise become x x z w.
  i->SetFlag(kInstFixedA);
  EXPECT_FALSE(Ctx(i)->CanonicaliseSelectors());
  EXPECT_EQ(i->GetOperandSwizzle(1), MakeSelector(1, 0, 2, 3));
}

TEST_F(SelectorTest, TheTargetTakesSelectorsAndRebindsByTheUsersDescriptor) {
  ChipInfo* t = context->target;
  uint32_t sel = MakeSelector(0, 0, 2, 3);
  struct SelRow {
    uint32_t op;
    bool accepted;
  };
  // The add and the move take a repeated selector; the three other opcodes refuse it, so their
  // sources must keep the selector they have.
  for (SelRow r : {SelRow{17, true}, SelRow{48, true}, SelRow{176, false}, SelRow{177, false}, SelRow{272, false}}) {
    IrInst* i = Make(r.op, 1);
    EXPECT_EQ(t->AcceptSelector(i, 1, &sel, nullptr), r.accepted) << r.op;
  }
  // The rebind rows contrast this definition, whose register can be allocated, with a literal
  // whose register type cannot.
  IrInst* temp = Make(51, 0);  // an allocatable destination
  const uint32_t one[4] = {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};
  IrInst* user = Make(17, 1);
  BindLiteralSource(user, 1, one, kLitFloat, kSelIdentity, *context);
  IrInst* k = user->SourceDef(1);
  // The literal's definition may be linked only through its register, so that is tried when the
  // direct link is null.
  if (!k) k = reinterpret_cast<IrInst*>(user->OperandReg(1)->defs->data[0]);
  ASSERT_FALSE(RegTypeIsAllocatable(k->OperandRegType(0)));
  struct Row {
    const char* name;
    uint32_t op, slot;
    const IrInst* def;
    bool abs, neg, accepted;
  };
  // For opcode 176 the answer depends on the slot: source 2 takes a literal, source 1 only a
  // temporary. The export writes also need a temporary and accept it only without modifiers, while
  // the plain add takes a literal with both.
  const Row rows[] = {
      {"slot 2 of a flag 3.1 load", 176, 2, k, false, false, true},
      {"slot 1 of a flag 0.5 load, literal", 176, 1, k, false, false, false},
      {"slot 1 of a flag 0.5 load, temporary", 176, 1, temp, false, false, true},
      {"a plain add", 17, 1, k, true, true, true},
      {"an export write, plain literal", 47, 1, k, false, false, false},
      {"an export write, plain temporary", 47, 1, temp, false, false, true},
      {"an export write, negated temporary", 47, 1, temp, false, true, false},
      {"an export write, absolute temporary", 99, 1, temp, true, false, false},
  };
  for (const Row& r : rows) {
    IrInst* i = Make(r.op, 2);
    EXPECT_EQ(t->AcceptSourceRebind(i, r.slot, r.def, r.abs, r.neg, *context), r.accepted) << r.name;
  }
  EXPECT_FALSE(t->AllowsConstSourceRebind()) << "a hardware target";
}

// A source whose read components are known constants reads a literal instead, with the key's
// constants (the modifiers applied) and no modifiers of its own.
TEST_F(SelectorTest, AConstantSourceOfAFreeRegisterIsReboundToALiteral) {
  StartValueTables(*context);
  struct Row {
    const char* name;
    uint32_t pattern;
    bool neg, fixedDef;
    bool rebound;
    uint32_t read;  // the literal's value in the read component
  };
  // The negation is worked into the constant, so 2.0, 0x40000000, becomes 0xC0000000. The source's
  // own negate must then go, or it would be applied twice.
  const Row rows[] = {
      {"2.0", 0x40000000u, false, false, true, 0x40000000u},
      {"-(2.0)", 0x40000000u, true, false, true, 0xC0000000u},
      {"a fixed definition stays on the hardware", 0x40000000u, false, true, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* d = KnownConst(r.pattern);
    if (r.fixedDef) d->SetFlag(kInstFixedA);
    IrInst* i = Reading(17, d);
    // Only x is written, which leaves z free for the check on forgotten constants.
    i->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    i->SetSourceNeg(1, r.neg);
    ValueContext* v = Ctx(i);
    // Planted in unwritten component z, so the rebind has an entry to clear.
    v->foldedConst[2] = ConstValueRecord(*context, 0);
    EXPECT_EQ(v->SimplifyModifiersAndConstants(), r.rebound);
    if (!r.rebound) {
      EXPECT_EQ(i->SourceDef(1), d);
      continue;
    }
    EXPECT_NE(i->SourceDef(1), d);
    EXPECT_EQ(i->OperandRegType(1), kRegTypeLiteral);
    EXPECT_FALSE(i->SourceNeg(1));
    EXPECT_FALSE(i->SourceAbs(1));
    EXPECT_EQ(LiteralX(i, 1), int64_t(r.read));
    EXPECT_EQ(v->foldedConst[2], nullptr) << "unwritten components forget their folded constants";
    EXPECT_FALSE(v->SimplifyModifiersAndConstants()) << "a literal source is not rebound again";
  }
  // A source whose read components are not all constant stays.
  IrInst* d = Known(0, 0);
  auto* dv = reinterpret_cast<ValueContext*>(d->valueContexts[0]->data[0]);
  // x is constant but y still has an ordinary number. Both are read, so the source cannot become a
  // literal.
  dv->dest.value[0] = ConstValueRecord(*context, 0x40000000u)->number;
  IrInst* i = Reading(17, d);
  i->ops[0].SetSelector(MakeSelector(0, 0, 1, 1));
  EXPECT_FALSE(Ctx(i)->SimplifyModifiersAndConstants());
  EXPECT_EQ(i->SourceDef(1), d);
}

// Loads and stores on a memory chain: source 1 of a load names the previous memory operation, a
// store keeps its value in source 1, its element in source 2 and its chain in source 3.
struct ForwardTest : IndexAddressTest {
  // Builds a load or a store. An element of 0 or more becomes an integer literal, and a negative
  // one takes an ordinary register, so its value is unknown to the walk. The chain goes into a
  // third source only when one is passed, which the stores do.
  IrInst* Mem(uint32_t op, uint32_t mask, IrInst* first, int32_t element, IrInst* chain) {
    IrInst* i = Make(op, 0, mask);
    uint32_t s = 1;
    i->EnsureOperand(s);
    i->BindOperandReg(s, first->OperandReg(0));
    i->SetSourceDefRaw(s, first);
    i->SetOperandSwizzle(s, kSelIdentity);
    ++s;
    i->EnsureOperand(s);
    if (element >= 0) {
      const uint32_t w = uint32_t(element);
      const uint32_t words[4] = {w, w, w, w};
      BindLiteralSource(i, s, words, kLitInt, kSelIdentity, *context);
    } else {
      IrInst* x = Make(51, 0);
      i->BindOperandReg(s, x->OperandReg(0));
      i->SetSourceDefRaw(s, x);
      i->SetOperandSwizzle(s, kSelReplicateX);
    }
    if (chain) {
      ++s;
      i->EnsureOperand(s);
      i->BindOperandReg(s, chain->OperandReg(0));
      i->SetSourceDefRaw(s, chain);
      i->SetOperandSwizzle(s, kSelIdentity);
    }
    i->sourceCount = s;
    graph->BindInstrRegisters(i);
    // A counter above the graph's pass counter marks the operation as visited in this pass, which
    // a load needs before its chain may skip stores.
    i->counter = graph->passCounter + 1;
    return i;
  }
  IrInst* Store(IrInst* value, uint32_t mask, int32_t element, IrInst* chain) { return Mem(177, mask, value, element, chain); }
  // A load keeps its chain in source 1, so the chain is passed as the first operand and there is
  // no third source.
  IrInst* Load(IrInst* chain, uint32_t mask, int32_t element) { return Mem(176, mask, chain, element, nullptr); }
  // Turns the write mask into bits with x lowest: xy gives 3 and zw gives 0xC.
  static uint32_t Written(const IrInst* i) {
    uint32_t bits = 0;
    for (uint32_t c = 0; c < 4; ++c)
      if (i->DestWritesComponent(c)) bits |= 1u << c;
    return bits;
  }
};

// Writes x and y only, as 0 means written.
constexpr uint32_t kXy = 0x01010000u;

TEST_F(ForwardTest, AStoredValueReachesTheLoadThroughAMove) {
  struct Row {
    const char* name;
    uint32_t stored, loaded, kept;
  };
  // The last column is what the load must still fetch. With xy stored and xyzw loaded, the move
  // supplies xy and the load keeps zw, bits 0xC.
  const Row rows[] = {{"same mask", kSelAllWritten, kSelAllWritten, 0},
                      {"xy stored, xyzw loaded", kXy, kSelAllWritten, 0xC}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* start = Make(51, 0);
    IrInst* value = Make(51, 0);
    IrInst* store = Store(value, r.stored, 3, start);
    // An unusual selector, so the move can be seen to take over the store's way of reading the
    // value.
    store->SetOperandSwizzle(1, MakeSelector(1, 0, 3, 2));
    IrInst* load = Load(store, r.loaded, 3);
    // Noted before the rewrite, since the move must write the same register as the load did.
    VirtualReg* dest = load->OperandReg(0);
    ASSERT_TRUE(Ctx(load)->ForwardStoredValues());
    EXPECT_EQ(Written(load), r.kept);
    IrInst* move = load->NextInst();
    ASSERT_NE(move, nullptr);
    ASSERT_EQ(move->Opcode(), 48u);
    EXPECT_EQ(move->OperandReg(0), dest);
    EXPECT_EQ(Written(move), Written(store));
    EXPECT_EQ(move->SourceDef(1), value);
    EXPECT_EQ(move->GetOperandSwizzle(1), MakeSelector(1, 0, 3, 2)) << "the store's selector for its value";
    EXPECT_EQ(move->TestFlag(kInstTrailingSource), r.kept != 0) << "the load's components stay the move's previous value";
    if (r.kept) {
      // The move runs after the load and writes the same register, so it names the load as its
      // previous value; otherwise the zw just fetched would be lost.
      EXPECT_EQ(move->TrailingSourceDef(), load);
    }
  }
}

// Under the hashed worklist pass the move writes a register of its own before the load: a load
// left with nothing to read becomes a move of it, one with components left reads it as its
// previous value.
TEST_F(ForwardTest, UnderTheWorklistPassTheMoveGoesBeforeTheLoad) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "xy stored, xyzw loaded" : "same mask");
    HashedValueState state(graph);
    IrInst* start = Make(51, 0);
    IrInst* value = Make(51, 0);
    IrInst* store = Store(value, partial ? kXy : kSelAllWritten, 3, start);
    IrInst* load = Load(store, kSelAllWritten, 3);
    VirtualReg* dest = load->OperandReg(0);
    const bool forwarded = Ctx(load)->ForwardStoredValues();
    // Cleared before the assertions, which may leave the test early, so the graph does not keep a
    // pointer to the local state.
    graph->hashedValueState = nullptr;
    ASSERT_TRUE(forwarded);
    IrInst* move = load->PrevInst();
    ASSERT_EQ(move->Opcode(), 48u);
    EXPECT_NE(move->OperandReg(0), dest);
    // The new register takes its number from the move's id, which keeps it apart from the load's
    // destination.
    EXPECT_EQ(move->OperandRegNumber(0), int32_t(move->id));
    EXPECT_EQ(move->SourceDef(1), value);
    EXPECT_FALSE(move->TestFlag(kInstTrailingSource)) << "the first move has no previous move";
    EXPECT_EQ(Written(move), partial ? 3u : 0xFu);
    EXPECT_EQ(load->OperandReg(0), dest);
    if (partial) {
      EXPECT_EQ(load->Opcode(), 176u);
      EXPECT_EQ(Written(load), 0xCu);
      // The order is reversed here: the move supplies xy first, and the load adds zw on top of it
      // as its previous value.
      EXPECT_EQ(load->TrailingSourceDef(), move);
    } else {
      // Nothing is left to fetch, so the load itself turns into a move of the new register and
      // still writes all four components.
      EXPECT_EQ(load->Opcode(), 48u);
      EXPECT_EQ(load->SourceDef(1), move);
      EXPECT_EQ(Written(load), 0xFu);
    }
  }
}

// What lies between the load and the store decides: another known element is passed over (and
// the load's chain skips it), an element that may be the loaded one ends the walk.
TEST_F(ForwardTest, TheWalkPassesOnlyStoresThatCannotBeTheLoadedElement) {
  struct Row {
    const char* name;
    int32_t between;
    uint32_t betweenMask;
    bool forwarded;
  };
  // The load wants xy of element 3. A store to element 5 cannot touch it, and one to element 3
  // that writes only w does not matter either. An unknown element might be 3, so the walk must
  // stop there.
  const Row rows[] = {{"another known element", 5, kSelAllWritten, true},
                      {"the element without a wanted component", 3, 0x00010101u, true},
                      {"an unknown element", -1, kSelAllWritten, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* start = Make(51, 0);
    IrInst* value = Make(51, 0);
    IrInst* store = Store(value, kXy, 3, start);
    IrInst* other = Store(Make(51, 0), r.betweenMask, r.between, store);
    IrInst* load = Load(other, kXy, 3);
    EXPECT_EQ(Ctx(load)->ForwardStoredValues(), r.forwarded);
    // After forwarding, the chain names the matching store and no longer the one passed over.
    EXPECT_EQ(load->SourceDef(1), r.forwarded ? store : other);
    EXPECT_EQ(load->NextInst()->Opcode() == 48u, r.forwarded);
    // Forwarding covers both wanted components, leaving 0; otherwise the load still writes xy,
    // which is 3.
    EXPECT_EQ(Written(load), r.forwarded ? 0u : 3u);
  }
}

TEST_F(ForwardTest, AChainThatSkipsStoresMovesOnlyForALoadVisitedInThisPass) {
  IrInst* start = Make(51, 0);
  IrInst* store = Store(Make(51, 0), kXy, 3, start);
  IrInst* other = Store(Make(51, 0), kXy, 5, store);
  // Reads x of element 1, while the stores write elements 3 and 5. The walk can pass both and
  // arrive at the start without finding a value.
  IrInst* load = Load(other, 0x01010100u, 1);  // element 1, nothing stored there
  // The counter now equals the pass counter, so the load does not count as visited and its chain
  // has to stay, although both stores could be skipped.
  load->counter = graph->passCounter;
  EXPECT_FALSE(Ctx(load)->ForwardStoredValues());
  EXPECT_EQ(load->SourceDef(1), other);
  load->counter = graph->passCounter + 1;
  // A moved chain counts as a change even though no component was forwarded.
  EXPECT_TRUE(Ctx(load)->ForwardStoredValues()) << "the memory operand moved";
  EXPECT_EQ(load->SourceDef(1), start);
  EXPECT_EQ(Written(load), 1u) << "nothing forwarded";
}

// An array declaration stands for content that stores off the load's chain may have written.
TEST_F(ForwardTest, ALoadOfTheDeclarationIsLeftToMemory) {
  IrInst* decl = Make(181, 0);
  // The walk meets the declaration at once. No value may be taken from it, so the load keeps its
  // four components and its chain.
  IrInst* load = Load(decl, kSelAllWritten, 3);
  EXPECT_FALSE(Ctx(load)->ForwardStoredValues());
  EXPECT_EQ(Written(load), 0xFu);
  EXPECT_EQ(load->SourceDef(1), decl);
}

// No target wants a literal slot, so the phase leaves every instruction as it is.
TEST_F(PreRuleTest, NoTargetAsksForLiteralSlots) {
  // Both options are on, so it is the target's answer alone that keeps the constant where it is.
  for (uint32_t o : {15u, 80u}) context->SetOption(o);
  IrInst* k = KnownConst(0x3F800000u);
  IrInst* add = Reading(17, k);
  const size_t before = Block().size();
  EXPECT_FALSE(Ctx(add)->PlaceLiteralConstants());
  EXPECT_EQ(Block().size(), before);
  EXPECT_EQ(add->SourceDef(1), k);
  EXPECT_EQ(graph->literalSlotCount, 0u);
}

// A target that wants 1.0 in a literal slot: each source reading it gets one row ahead of the
// instruction, and a constant read in several components takes one slot.
struct SlotTarget : ChipInfo {
  // Wants only the pattern of 1.0, so an instruction that also reads 2.0 shows whether the choice
  // is made for each constant.
  bool WantsLiteralSlot(uint32_t pattern) const override { return pattern == 0x3F800000u; }
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return true; }
};

TEST_F(PreRuleTest, AWantedConstantIsReadFromItsSourcesRow) {
  for (uint32_t o : {15u, 80u}) context->SetOption(o);
  IrInst* one = KnownConst(0x3F800000u);
  IrInst* two = KnownConst(0x40000000u);
  IrInst* add = Reading(17, one);
  add->EnsureOperand(2);
  add->BindOperandReg(2, two->OperandReg(0));
  add->SetSourceDefRaw(2, two);
  add->SetOperandSwizzle(2, kSelIdentity);
  add->sourceCount = 2;
  graph->BindInstrRegisters(add);
  // The context is made while the normal target is still in place, so the replacement affects only
  // the placement call.
  ValueContext* v = Ctx(add);
  SlotTarget target;
  ChipInfo* saved = context->target;
  // The replacement borrows the real target's opcode table and context and turns on each feature
  // bit, so a missing feature cannot block the options set above.
  target.opcodeHwTable = saved->opcodeHwTable;
  target.context = context;
  for (uint32_t& w : target.featureBits) w = ~0u;
  context->target = &target;
  bool changed = false;
  // The call may throw while the context points to a local target. The saved one is put back on
  // both paths, and before the assertions, which can return early.
  try {
    changed = v->PlaceLiteralConstants();
  } catch (...) {
    context->target = saved;
    throw;
  }
  context->target = saved;
  ASSERT_TRUE(changed);
  IrInst* row = add->SourceDef(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Opcode(), 157u);
  // The row has to run before the instruction that reads it, so it is inserted directly in front.
  EXPECT_EQ(row->NextInst(), add) << "placed ahead of the instruction";
  EXPECT_EQ(row->OperandRegType(0), 59);
  EXPECT_EQ(row->SourceDef(1), one) << "the row carries the value the source read";
  EXPECT_EQ(row->sourceCount, 2u) << "one slot for the constant of all four components";
  EXPECT_EQ(add->SourceDef(2), two) << "2.0 is not wanted";
  // Only one source wanted a slot, and its four components share one constant, so the graph counts
  // a single slot.
  EXPECT_EQ(graph->literalSlotCount, 1u);
}

}  // namespace
