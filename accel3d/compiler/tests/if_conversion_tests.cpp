// If-conversion of a diamond whose footer phi joins 1 (then arm) and 2 (else arm): the phi becomes
// a select on the condition, checked by running the straight-line result on a few inputs.
#include <cstring>

#include "chip_gen.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "test_support.h"

namespace {

// Approves each conversion it is asked about and counts the questions, so a test can tell a region
// turned down before the target was consulted (asked stays 0) from one that got as far as the
// hook.
struct ApprovingTarget : ChipInfoGen1 {
  uint32_t asked = 0;
  bool ApproveIfConversion(IfHeaderBlock*, CompileContext&) override {
    ++asked;
    return true;
  }
};

// Handles into the graph made by IfConversion::Build. They are kept across a conversion on
// purpose: the phi is rewritten in place, so d.phi names the select afterwards, and d.h or d.f can
// still be looked up to show that they left the block list.
struct Diamond {
  IrBlock *p, *t, *e, *s;
  IfHeaderBlock* h;
  IfFooterBlock* f;
  IrInst *x, *cond, *phi, *root;
};

struct IfConversion : TargetFixture<ApprovingTarget> {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  // Tests that loop over rows call TearDown and SetUp themselves to get a fresh graph for each
  // row. The pairs stay balanced because the first TearDown answers the framework's own SetUp.
  void SetUp() override {
    TargetFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    last = g->entryBlock;
  }
  // Extends the block list only, so the order of Place calls is the layout order. Edges, arms and
  // dominators have to be set by the caller.
  template <class B>
  B* Place(B* b) {
    g->InsertBlockAfter(last, b);
    last = b;
    return b;
  }
  // Builds a linked instruction at the end of b. Operand 0 is the destination and sources count
  // from 1, each copying its register number and type from the def it reads, so sources have to be
  // created first.
  IrInst* Op(IrBlock* b, uint32_t opcode, std::initializer_list<IrInst*> sources, int32_t type = 0) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->defFlag = 1;
    // The instruction's own id serves as its register number, which gives each value its own
    // register and lets Run find x and root by id or operand number.
    i->SetOperandNumberType(0, int32_t(i->id), type);
    i->SetOperandSwizzle(0, kSelAllWritten);
    uint32_t k = 0;
    for (IrInst* d : sources) {
      ++k;
      i->SetSourceDefRaw(k, d);
      i->SetOperandNumberType(k, int32_t(d->id), d->OperandRegType(0));
      i->SetOperandSwizzle(k, kSelIdentity);
      // Each source slot counts as a use of its own: {x, x} adds two to x.
      d->AddUse();
    }
    i->sourceCount = k;
    b->AppendInstr(i);
    i->SetFlag(kInstLinked);
    return i;
  }
  // Uses the same sourceless opcode as x but with the literal register type, and puts the same
  // float bits in all four components.
  IrInst* Lit(IrBlock* b, float v) {
    IrInst* l = Op(b, 118, {}, kRegTypeLiteral);
    auto* words = reinterpret_cast<LiteralWords*>(l->classData);
    words->mask = 0xF;
    for (uint32_t c = 0; c < 4; ++c) words->pairs[c] = {kLitFloat, ir_eval::B(v)};
    return l;
  }
  // P -> H -> (T | E) -> F -> S; the footer phi reads 1 on the then side and 2 on the else side.
  // With swapped the footer's predecessors come else arm first.
  Diamond Build(uint32_t condOpcode, uint32_t relation, bool swapped, bool armMoves = false, bool negated = false) {
    Diamond d{};
    d.p = g->entryBlock;
    // Nothing in the graph computes x; Run writes its register before evaluation.
    d.x = Op(d.p, 118, {});
    IrInst* one = Lit(d.p, 1.0f);
    IrInst* two = Lit(d.p, 2.0f);
    IrInst* zero = Lit(d.p, 0.0f);
    d.h = Place(IrBlock::New<IfHeaderBlock>(*context));
    d.t = Place(IrBlock::New<IrBlock>(*context));
    d.e = Place(IrBlock::New<IrBlock>(*context));
    d.f = Place(IrBlock::New<IfFooterBlock>(*context, d.h));
    d.s = Place(IrBlock::New<IrBlock>(*context));
    // Opcode 135 takes x alone, while 134 compares x with the zero literal. The relation in
    // classData[0] then picks the test, for example relation 2 with 134 is x > 0.
    d.cond = condOpcode == 135 ? Op(d.h, 135, {d.x}) : Op(d.h, 134, {d.x, zero});
    d.cond->classData[0] = relation;
    if (negated) d.cond->SetSourceNeg(1, true);
    d.h->condition = d.cond;
    d.h->thenArm = d.t;
    d.h->elseArm = d.e;
    d.h->footer = d.f;
    IrBlock::AddSuccessor(d.p, d.h);
    IrBlock::AddSuccessor(d.h, d.t);
    IrBlock::AddSuccessor(d.h, d.e);
    // The order of these two calls sets the footer's predecessor order, and the phi's sources have
    // to match it. When swapped, the else edge comes first and the phi is built as {two, one}, so
    // the program's meaning is unchanged.
    IrBlock::AddSuccessor(swapped ? d.e : d.t, d.f);
    IrBlock::AddSuccessor(swapped ? d.t : d.e, d.f);
    IrBlock::AddSuccessor(d.f, d.s);
    d.h->immediateDominator = d.p;
    // The footer is dominated by the header and not by an arm, since either arm can reach it.
    d.t->immediateDominator = d.e->immediateDominator = d.f->immediateDominator = d.h;
    d.s->immediateDominator = d.f;
    // Rebinding one and two makes the phi read the copies made inside the arms instead of the
    // literals in the entry block.
    if (armMoves) {
      one = Op(d.t, 48, {one});
      two = Op(d.e, 48, {two});
    }
    d.phi = swapped ? Op(d.f, kIrOpPhi, {two, one}) : Op(d.f, kIrOpPhi, {one, two});
    // Copies the phi into a register of type 6, the type Run reads the result from.
    d.root = Op(d.s, 48, {d.phi}, 6);
    g->AddFixedDef(d.root);
    d.root->SetFlag(kInstInFixedList);
    return d;
  }
  // Evaluates the whole graph with x in all four components and returns the first component of
  // root. Registers hold raw bits, hence the conversion on the way in and the memcpy on the way
  // out.
  float Run(const Diamond& d, float x) {
    ir_eval::Machine m;
    m.followDefs = true;
    const uint32_t v[4] = {ir_eval::B(x), ir_eval::B(x), ir_eval::B(x), ir_eval::B(x)};
    m.Set(0, int32_t(d.x->id), v);
    m.Run(*g);
    float out;
    std::memcpy(&out, &m.Get(6, d.root->OperandRegNumber(0))[0], 4);
    return out;
  }
  // The node whose next is null is the list's end marker and is not compared. Only the address of
  // b is used, so asking about a block already taken out is fine.
  bool InGraph(const IrBlock* b) const {
    for (const IrListNode* n = g->blocks.head.next; n && n->next; n = n->next)
      if (n == b) return true;
    return false;
  }
};

// One case for Build plus its expected outcome: then returns true for inputs where the result
// should be the then value, 1, and false where it should be 2.
struct ConversionRow {
  uint32_t condOpcode;
  uint32_t relation;
  bool swapped;
  bool (*then)(float);
};

TEST_F(IfConversion, FooterPhisBecomeSelectsThatPickTheArmTheConditionChose) {
  const ConversionRow rows[] = {
      {135, 0, false, [](float x) { return x == 0.0f; }},
      {135, 0, true, [](float x) { return x == 0.0f; }},
      {134, 2, false, [](float x) { return x > 0.0f; }},
      {134, 2, true, [](float x) { return x > 0.0f; }},
      {134, 0, false, [](float x) { return x == 0.0f; }},
      {134, 1, false, [](float x) { return x != 0.0f; }},
      {134, 3, false, [](float x) { return x >= 0.0f; }},
      {134, 4, false, [](float x) { return x < 0.0f; }},
      {134, 5, false, [](float x) { return x <= 0.0f; }},
      {135, 6, false, [](float x) { return x == 0.0f; }},
      {135, 7, false, [](float x) { return x != 0.0f; }},
      {135, 7, true, [](float x) { return x != 0.0f; }},
  };
  for (const ConversionRow& r : rows) {
    SCOPED_TRACE(std::to_string(r.condOpcode) + " relation " + std::to_string(r.relation) +
                 (r.swapped ? " swapped" : ""));
    TearDown();
    SetUp();
    Diamond d = Build(r.condOpcode, r.relation, r.swapped);
    g->RelinkRegionEdges();
    EXPECT_EQ(g->ifConversionCount, 1u);
    EXPECT_FALSE(InGraph(d.h));
    EXPECT_FALSE(InGraph(d.f));
    ASSERT_EQ(d.phi->Opcode(), r.relation >= 6 ? 256u : 36u) << "integer relations select with cmov_logical";
    EXPECT_EQ(d.phi->block, d.s);
    // With the header gone, the block before it runs straight into the then arm, which stays in
    // the graph under this conversion.
    EXPECT_EQ(d.p->Successor(0), d.t);
    // Zero separates the strict relations from the others: at x = 0, relation 2 must give 2 and
    // relation 3 must give 1.
    for (float x : {-3.0f, -0.5f, 0.0f, 0.25f, 2.0f})
      EXPECT_EQ(Run(d, x), r.then(x) ? 1.0f : 2.0f) << "x = " << x;
  }
}

// The compare reads -x: an equality's select reads -|x| all the same, an order's reads x.
TEST_F(IfConversion, ACompareOfANegatedValueSelectsOnThatValue) {
  // Relations 2 and 5 would expose a lost negation. For relation 5 and x = -3, -x is 3, so the
  // result must be 2, whereas testing x itself would give 1. Relations 0 and 1 give the same
  // answer for x and -x.
  const ConversionRow rows[] = {
      {134, 0, false, [](float x) { return -x == 0.0f; }},
      {134, 1, false, [](float x) { return -x != 0.0f; }},
      {134, 2, false, [](float x) { return -x > 0.0f; }},
      {134, 5, false, [](float x) { return -x <= 0.0f; }},
  };
  for (const ConversionRow& r : rows) {
    SCOPED_TRACE("relation " + std::to_string(r.relation));
    TearDown();
    SetUp();
    Diamond d = Build(r.condOpcode, r.relation, false, false, true);
    g->RelinkRegionEdges();
    ASSERT_EQ(d.phi->Opcode(), 36u);
    for (float x : {-3.0f, 0.0f, 2.0f}) EXPECT_EQ(Run(d, x), r.then(x) ? 1.0f : 2.0f) << "x = " << x;
  }
}

// The converted header's first flag byte passes to the if that held it.
TEST_F(IfConversion, TheParentIfTakesTheFirstFlagByteOfAConvertedOne) {
  // The parent starts at 0, so inner 1 shows that the byte is carried over and inner 0 shows that
  // converting does not set it by itself.
  for (uint8_t inner : {uint8_t(1), uint8_t(0)}) {
    TearDown();
    SetUp();
    Diamond d = Build(135, 0, false);
    // The parent is never placed in the graph; the conversion can reach it only through the
    // enclosing pointer.
    auto* parent = IrBlock::New<IfHeaderBlock>(*context);
    parent->byteA = 0;
    d.h->enclosing = parent;
    d.h->byteA = inner;
    g->RelinkRegionEdges();
    ASSERT_EQ(g->ifConversionCount, 1u);
    EXPECT_EQ(parent->byteA, inner);
  }
}

// Opcode 36 takes its second source when the first is at least zero, otherwise its third. -|x|
// reaches zero only at x = 0, so the select acts as an equality: x = 2 gives -2 and the third
// source.
TEST_F(IfConversion, AOneSourceEqualityBecomesASelectOnMinusAbsX) {
  Diamond d = Build(135, 0, false);
  g->RelinkRegionEdges();
  ASSERT_EQ(d.phi->Opcode(), 36u);
  EXPECT_EQ(d.phi->SourceDef(1), d.x);
  EXPECT_TRUE(d.phi->SourceNeg(1));
  EXPECT_TRUE(d.phi->SourceAbs(1));
}

TEST_F(IfConversion, ACompareAgainstZeroSelectsOnMinusXWithTheValuesExchanged) {
  Diamond d = Build(134, 2, false);
  // The phi's sources have to be read before conversion, because the same instruction later holds
  // the condition in slot 1 and the values in slots 2 and 3.
  IrInst* one = d.phi->SourceDef(1);
  IrInst* two = d.phi->SourceDef(2);
  g->RelinkRegionEdges();
  ASSERT_EQ(d.phi->Opcode(), 36u);
  // Exchanging the values turns x > 0 into a test of -x >= 0: x = 2 gives -2 and picks one from
  // slot 3, while x = 0 picks two from slot 2.
  EXPECT_EQ(d.phi->SourceDef(1), d.x);
  EXPECT_TRUE(d.phi->SourceNeg(1));
  EXPECT_FALSE(d.phi->SourceAbs(1));
  EXPECT_EQ(d.phi->SourceDef(2), two);
  EXPECT_EQ(d.phi->SourceDef(3), one);
}

TEST_F(IfConversion, OtherOneSourceRelationsAndASpentBudgetLeaveTheRegion) {
  Diamond d = Build(135, 2, false);
  g->RelinkRegionEdges();
  EXPECT_TRUE(d.phi->IsPhi()) << "relation 2 of a one-source condition is not converted";
  EXPECT_EQ(target.asked, 0u);
  TearDown();
  SetUp();
  // Opcode 135 with relation 0 converts in the tests above, so the zero limit is the only thing
  // holding this region back.
  context->ifConversionLimit = 0;
  d = Build(135, 0, false);
  g->RelinkRegionEdges();
  EXPECT_TRUE(d.phi->IsPhi());
  EXPECT_EQ(g->ifConversionCount, 0u);
}

// Option 33's conversion: arms that only compute the footer's values become straight-line code.
TEST_F(IfConversion, ArmsThatOnlyFeedTheFooterPhiBecomeASelectInTheBlockBefore) {
  const ConversionRow rows[] = {
      {135, 0, false, [](float x) { return x == 0.0f; }},
      {135, 1, false, [](float x) { return x != 0.0f; }},
      {134, 2, false, [](float x) { return x > 0.0f; }},
      {134, 4, false, [](float x) { return x < 0.0f; }},
  };
  for (const ConversionRow& r : rows) {
    // Covers both empty arms, where the phi reads literals from the entry block, and arms that
    // each hold a single move.
    for (bool moves : {false, true}) {
      SCOPED_TRACE(std::to_string(r.condOpcode) + " relation " + std::to_string(r.relation) + (moves ? " moves" : ""));
      TearDown();
      SetUp();
      Diamond d = Build(r.condOpcode, r.relation, false, moves);
      IfHeaderBlock::ConvertToSelects(d.h, g, *context);
      EXPECT_FALSE(InGraph(d.h));
      EXPECT_FALSE(InGraph(d.t));
      EXPECT_EQ(d.phi->Opcode(), 35u);
      // Here the select lands in the block before the header and the then arm goes too, unlike
      // RelinkRegionEdges, which puts it in the block after the footer.
      EXPECT_EQ(d.phi->block, d.p);
      for (float x : {-3.0f, 0.0f, 2.0f}) EXPECT_EQ(Run(d, x), r.then(x) ? 1.0f : 2.0f) << "x = " << x;
    }
  }
}

TEST_F(IfConversion, AnArmWithAnotherInstructionOrAPlainRegionIsNotConverted) {
  Diamond d = Build(135, 0, false, true);
  // The result of this extra instruction does not feed the phi, so the arm no longer holds moves
  // alone.
  Op(d.t, 17, {d.x, d.x});
  IfHeaderBlock::ConvertToSelects(d.h, g, *context);
  EXPECT_TRUE(d.phi->IsPhi());
  EXPECT_TRUE(InGraph(d.h));
  TearDown();
  SetUp();
  d = Build(135, 0, false);
  d.h->flags |= 0x400;
  IfHeaderBlock::ConvertToSelects(d.h, g, *context);
  EXPECT_TRUE(d.phi->IsPhi());
}

// Two ifs on one condition, with a block between them: P, K (TK | EK) GK, M, Q (TQ | EQ) FQ, S.
struct TwoIfs {
  // k heads the earlier region and q the later one; m lies between them and s follows both.
  IfHeaderBlock *k, *q;
  IrBlock *m, *s;
  IrInst *thenK, *elseK, *joinK, *between, *thenQ;
};

// Lays out two regions in a row and fills the use lists by hand. Its Build hides the one inherited
// from IfConversion.
struct MergeEqualConditions : IfConversion {
  IfHeaderBlock* Region(IrBlock* before, IrInst* x, IrInst** thenValue, IrInst** elseValue, IrInst** join) {
    auto* h = Place(IrBlock::New<IfHeaderBlock>(*context));
    IrBlock* t = Place(IrBlock::New<IrBlock>(*context));
    IrBlock* e = Place(IrBlock::New<IrBlock>(*context));
    auto* f = Place(IrBlock::New<IfFooterBlock>(*context, h));
    // Each region gets its own condition instruction on the same x, so the two are equal by opcode
    // and source and not by being one instruction.
    h->condition = Op(h, 135, {x});
    h->thenArm = t, h->elseArm = e, h->footer = f;
    IrBlock::AddSuccessor(before, h), IrBlock::AddSuccessor(h, t), IrBlock::AddSuccessor(h, e);
    IrBlock::AddSuccessor(t, f), IrBlock::AddSuccessor(e, f);
    h->immediateDominator = before;
    t->immediateDominator = e->immediateDominator = f->immediateDominator = h;
    *thenValue = Op(t, 17, {x, x});
    *elseValue = Op(e, 18, {x, x});
    *join = Op(f, kIrOpPhi, {*thenValue, *elseValue});
    return h;
  }
  TwoIfs Build(bool readInsideLater) {
    TwoIfs w{};
    IrInst* x = Op(g->entryBlock, 118, {});
    IrInst *elseQ = nullptr, *joinQ = nullptr;
    w.k = Region(g->entryBlock, x, &w.thenK, &w.elseK, &w.joinK);
    w.m = Place(IrBlock::New<IrBlock>(*context));
    IrBlock::AddSuccessor(w.k->footer, w.m);
    w.m->immediateDominator = w.k->footer;
    w.between = Op(w.m, 17, {x, x});
    w.q = Region(w.m, x, &w.thenQ, &elseQ, &joinQ);
    // Has to come before the use lists are filled, so that between's list names thenQ as a reader.
    if (readInsideLater) w.thenQ->SetSourceDefRaw(2, w.between);
    w.s = Place(IrBlock::New<IrBlock>(*context));
    IrBlock::AddSuccessor(w.q->footer, w.s);
    w.s->immediateDominator = w.q->footer;
    // All three values are read in s, so between has a reader below the later if in both variants.
    for (IrInst* v : {w.joinK, joinQ, w.between}) {
      IrInst* r = Op(w.s, 48, {v}, 6);
      g->AddFixedDef(r);
      r->SetFlag(kInstInFixedList);
    }
    // Use lists naming every reader.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next)
      for (IrListNode* m = static_cast<IrBlock*>(n)->startMarker->next; m != static_cast<IrBlock*>(n)->endMarker; m = m->next)
        static_cast<IrInst*>(m)->uses = GrowArray::Create(context->PassArena(), 2);
    // A second pass, so that each def already has its list when a reader is appended. An
    // instruction reading x twice is entered twice.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next)
      for (IrListNode* m = static_cast<IrBlock*>(n)->startMarker->next; m != static_cast<IrBlock*>(n)->endMarker; m = m->next) {
        auto* i = static_cast<IrInst*>(m);
        for (uint32_t k = 1; k <= i->sourceCount; ++k)
          if (IrInst* d = i->SourceDef(k)) d->uses->Append(reinterpret_cast<uintptr_t>(i));
      }
    g->flags[0] |= kGraphUseLists;
    return w;
  }
};

TEST_F(MergeEqualConditions, TheEarlierIfGivesItsCodeToTheLaterOne) {
  TwoIfs w = Build(false);
  g->MergeEqualConditionIfs();
  EXPECT_EQ(w.thenK->block, w.q->thenArm);
  EXPECT_EQ(w.elseK->block, w.q->elseArm);
  EXPECT_EQ(w.joinK->block, w.q->footer);
  EXPECT_EQ(w.between->block, w.s) << "the code between the ifs goes below the later one";
  // A count of 2 is just the start and end markers.
  EXPECT_EQ(w.k->thenArm->instrs.Count(), 2u) << "the earlier region is left empty";
  EXPECT_EQ(w.k->footer->instrs.Count(), 2u);
  EXPECT_EQ(w.q->thenArm->startMarker->next, w.thenQ) << "the moved code follows the arm's own";
}

// Moving between below the later if would put it after thenQ, which reads it. It therefore stays
// in m, and the earlier region keeps its code as well.
TEST_F(MergeEqualConditions, AValueReadInsideTheLaterIfEndsTheWalk) {
  TwoIfs w = Build(true);
  g->MergeEqualConditionIfs();
  EXPECT_EQ(w.between->block, w.m);
  EXPECT_EQ(w.thenK->block, w.k->thenArm);
  EXPECT_EQ(w.joinK->block, w.k->footer);
}

}  // namespace
