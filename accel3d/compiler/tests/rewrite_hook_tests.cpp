// The targets' rewrite hooks: rule order and options of the instruction and use-link hooks, the
// compare-to-set rule, if-condition inversion and constant-indexed move lowering.
#include "chip_gen.h"
#include "rewrite_fixture.h"

namespace {

// Builds small SSA graphs by hand, runs one of the target's rewrite hooks or the compare rule on
// them, and checks the new shape through opcodes, source links, use counts and linked flags. Where
// a rewrite must keep the results, Meanings() is taken before the call and compared after it.
// Target() follows context->target at each call, so a test that selects another target gets that
// one's hooks from then on. WithUseLists() is called once the graph is built and before the rule
// runs, so the listed uses are those of the finished graph.
struct RewriteHookTest : RewriteTest {
  ChipInfo& Target() { return *context->target; }
  void WithUseLists() {
    ListUses();
    g->flags[0] |= kGraphUseLists;
  }
  // ((a > b) & 1) converted to float, read by a root.
  struct MaskedCompare {
    IrInst* compare;
    IrInst* mask;
    IrInst* convert;
    IrInst* reader;
  };
  // andMask is the write mask of the and, not the constant it applies; that constant is literal.
  // literalFirst puts the constant in source 1 and the compare in source 2. The conversion reads x
  // alone, whatever andMask writes.
  MaskedCompare BuildMaskedCompare(uint32_t andMask, IrInst* literal, bool literalFirst) {
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* cmp = Op(187, kWriteAll, {{a}, {b}});
    IrInst* m = literalFirst ? Op(195, andMask, {{literal}, {cmp}}) : Op(195, andMask, {{cmp}, {literal}});
    IrInst* v = Op(246, kWriteX, {{m, kSelReplicateX}});
    IrInst* r = Root(Op(kOpMov, kWriteAll, {{v, kSelReplicateX}}, kTypeOutput));
    return {cmp, m, v, r};
  }
};

// The rule starts at the compare and follows its readers through the and and the conversion. A
// true a > b gives 1 after the and, then 1.0, and a false one gives 0.0. Opcode 39 yields these
// values directly, so the reader can take the compare itself and the conversion loses its last
// use.
TEST_F(RewriteHookTest, MaskedCompareBecomesItsSetRelation) {
  MaskedCompare f = BuildMaskedCompare(kWriteX, IntLit(1, 1, 1, 1), false);
  WithUseLists();
  const auto before = Meanings();
  Target().RewriteInstruction(f.compare, g);
  EXPECT_EQ(f.compare->Opcode(), 39u);
  EXPECT_EQ(f.reader->SourceDef(1), f.compare);
  EXPECT_EQ(f.convert->PendingUses(), 0u);
  EXPECT_EQ(g->compareToSetCount, 1u);
  EXPECT_EQ(Meanings(), before);
}

// With no readers nothing can contradict the rewrite, so the rule answers true and still changes
// the opcode, here from 186 to 38.
TEST_F(RewriteHookTest, CompareWithoutUsersBecomesASetRelation) {
  IrInst* cmp = Op(186, kWriteAll, {{Input()}, {Input()}});
  WithUseLists();
  EXPECT_TRUE(IrInst::CompareToSetRelation(cmp, g));
  EXPECT_EQ(cmp->Opcode(), 38u);
}

// The and writes x as mask & 1 but y as mask & 0, so y would stay 0 where a set relation gives
// 1.0. The refusal rests on what the and writes, although the conversion reads x alone.
TEST_F(RewriteHookTest, CompareStaysWhenTheMaskIsNotOneOnEveryWrittenComponent) {
  MaskedCompare f = BuildMaskedCompare(kWriteXY, IntLit(1, 0, 0, 0), false);
  WithUseLists();
  EXPECT_FALSE(IrInst::CompareToSetRelation(f.compare, g));
  EXPECT_EQ(f.compare->Opcode(), 187u);
  EXPECT_EQ(f.reader->SourceDef(1), f.convert);
}

// A false answer does not mean an untouched graph: the literal has moved to source 2 for good. An
// and gives the same value in either order, so the exchange does no harm while the compare keeps
// opcode 187.
TEST_F(RewriteHookTest, AndWithItsLiteralFirstIsExchangedEvenWhenTheRuleFails) {
  IrInst* literal = IntLit(2, 2, 2, 2);  // masks with 2: the rule fails afterwards
  MaskedCompare f = BuildMaskedCompare(kWriteX, literal, true);
  WithUseLists();
  EXPECT_FALSE(IrInst::CompareToSetRelation(f.compare, g));
  EXPECT_EQ(f.mask->SourceDef(1), f.compare);
  EXPECT_EQ(f.mask->SourceDef(2), literal);
  EXPECT_EQ(f.compare->Opcode(), 187u);
}

// The opposite of a > b is b >= a, so the opcode goes from 187 to 188 and the sources trade
// places: for a = 3 and b = 2, the negated 3 > 2 and 2 >= 3 are both false. Once the branch reads
// x directly, the negation has no reader left and is unlinked.
TEST_F(RewriteHookTest, IfOverANegatedCompareReadsTheInverseWithSourcesExchanged) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* x = Op(187, kWriteX, {{a}, {b}});
  IrInst* negation = Op(205, kWriteX, {{x}, {IntLit(0, 0, 0, 0)}});
  IrInst* branch = Op(135, kWriteAll, {{negation, kSelReplicateX}});
  EXPECT_TRUE(Target().SimplifyIfCondition(branch, g));
  EXPECT_EQ(branch->SourceDef(1), x);
  EXPECT_EQ(x->Opcode(), 188u);
  EXPECT_EQ(x->SourceDef(1), b);
  EXPECT_EQ(x->SourceDef(2), a);
  EXPECT_FALSE(Live(negation));
}

// The cases share one graph: sum and shared are used again further down, so a case that altered
// them would upset the later ones.
TEST_F(RewriteHookTest, IfConditionCases) {
  IrInst* a = Input();
  // The literal first: the negation's sources are exchanged before the compare is read.
  IrInst* x = Op(206, kWriteX, {{a}, {Input()}});
  IrInst* flipped = Op(210, kWriteX, {{IntLit(~0u, ~0u, ~0u, ~0u)}, {x}});
  IrInst* b1 = Op(135, kWriteAll, {{flipped, kSelReplicateX}});
  EXPECT_TRUE(Target().SimplifyIfCondition(b1, g));
  EXPECT_EQ(b1->SourceDef(1), x);
  EXPECT_EQ(x->Opcode(), 207u);
  // An inot of something that is no compare: false, nothing changes.
  IrInst* sum = Op(kOpAdd, kWriteX, {{a}, {a}});
  IrInst* inot = Op(198, kWriteX, {{sum}});
  IrInst* b2 = Op(135, kWriteAll, {{inot, kSelReplicateX}});
  EXPECT_FALSE(Target().SimplifyIfCondition(b2, g));
  EXPECT_EQ(b2->SourceDef(1), inot);
  // A compare read by others too is not inverted in place.
  IrInst* shared = Op(186, kWriteX, {{a}, {sum}});
  // Gives shared a second reader; inverting the compare in place would flip the value this root
  // sees.
  Root(Op(kOpMov, kWriteAll, {{shared}}, kTypeOutput));
  IrInst* b3 = Op(135, kWriteAll, {{Op(198, kWriteX, {{shared}}), kSelReplicateX}});
  EXPECT_FALSE(Target().SimplifyIfCondition(b3, g));
  EXPECT_EQ(shared->Opcode(), 186u);
  // A plain compare or an add is a condition as it is; a multiply is not.
  EXPECT_TRUE(Target().SimplifyIfCondition(Op(135, kWriteAll, {{shared}}), g));
  EXPECT_TRUE(Target().SimplifyIfCondition(Op(135, kWriteAll, {{sum}}), g));
  EXPECT_FALSE(Target().SimplifyIfCondition(Op(135, kWriteAll, {{Op(kOpMul, kWriteX, {{a}, {a}})}}), g));
  // sum is an add, not an opcode 135 branch, so it has no condition to simplify.
  EXPECT_FALSE(Target().SimplifyIfCondition(sum, g));
}

TEST_F(RewriteHookTest, ConstantIndexedMoveBecomesAnIndexLoad) {
  IrInst* buffer = Op(118, kWriteAll, {}, 66);
  // The selector takes component 1 of the literal (5, 6, 7, 8), which makes the index 6, the value
  // expected in allocValue.
  IrInst* move = Op(kIrOpMove2, kWriteAll, {{buffer}, {IntLit(5, 6, 7, 8), MakeSelector(1, 1, 1, 1)}});
  IrInst* u = Root(Op(kOpMov, kWriteAll, {{move}}, kTypeOutput));
  // A marker: the move turns into the load in place, and this word has to come through the change.
  move->classData[1] = 0x77;
  On(93);
  EXPECT_TRUE(Target().RewriteUseLink(u, 1, move, g));
  EXPECT_EQ(move->Opcode(), 129u);
  EXPECT_EQ(move->OperandRegType(0), 74);
  EXPECT_EQ(move->allocValue, 6);
  EXPECT_EQ(move->classData[1], 0x77u);
  EXPECT_EQ(move->SourceDef(1), buffer);
  EXPECT_EQ(u->SourceDef(1), move);
  EXPECT_EQ(move->PendingUses(), 1u);

  // Over opcode 327 a separate load is made and the move reads it.
  IrInst* base = Op(327, kWriteAll, {{Input()}}, 93);
  // A float index is converted by value: 1.0f has to arrive in allocValue as 1, not as its bit
  // pattern.
  IrInst* one = Lit(1.0f);
  one->SetOperandNumberType(0, int32_t(one->id), 56);
  IrInst* move2 = Op(kIrOpMove2, kWriteAll, {{base}, {one, kSelReplicateX}});
  IrInst* u2 = Root(Op(kOpMov, kWriteAll, {{move2}}, kTypeOutput));
  EXPECT_TRUE(Target().RewriteUseLink(u2, 1, move2, g));
  EXPECT_EQ(move2->Opcode(), uint32_t(kOpMov));
  IrInst* load = move2->SourceDef(1);
  EXPECT_EQ(load->Opcode(), 129u);
  EXPECT_EQ(load->allocValue, 1);
  EXPECT_EQ(load->SourceDef(1), base);
  EXPECT_EQ(load->NextInst(), move2);
}

// With no reader there is no link to rewrite, and the answer rests on the value alone: true for
// opcode 129 with type 74, false for an add.
TEST_F(RewriteHookTest, UseLinkWithoutAUserStillAnswersForAKcAlValue) {
  IrInst* kc = Op(129, kWriteAll, {{Input()}}, 74);
  IrInst* plain = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  EXPECT_TRUE(Target().RewriteUseLink(nullptr, 0, kc, g));
  EXPECT_FALSE(Target().RewriteUseLink(nullptr, 0, plain, g));
}

TEST_F(RewriteHookTest, KcAlReadInAnotherBlockGetsItsOwnCopy) {
  IrInst* kc = Op(129, kWriteAll, {{Input()}}, 74);
  IrBlock* later = IrBlock::New<IrBlock>(*context);
  g->InsertBlockAfter(g->entryBlock, later);
  IrInst* u = Op(kOpMov, kWriteAll, {{kc}}, kTypeOutput, later);
  EXPECT_TRUE(Target().RewriteUseLink(u, 1, kc, g));
  IrInst* copy = u->SourceDef(1);
  ASSERT_NE(copy, kc);
  EXPECT_EQ(copy->block, later);
  EXPECT_EQ(copy->NextInst(), u);
  // The copy is numbered by its own id, so it does not share kc's register number.
  EXPECT_EQ(copy->OperandRegNumber(0), int32_t(copy->id));
  EXPECT_EQ(kc->PendingUses(), 0u);
  // The copy is in the reader's block: asking again changes nothing more.
  EXPECT_TRUE(Target().RewriteUseLink(u, 1, copy, g));
  EXPECT_EQ(u->SourceDef(1), copy);
}

TEST_F(RewriteHookTest, UseLinkExtrasPropagateAMoveWhenTheirOptionIsOn) {
  IrInst* s = Input();
  IrInst* m = Op(kOpMov, kWriteAll, {{s}});
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{m}, {s}}, kTypeOutput));
  Off(36);
  Target().RewriteUseLink(u, 1, m, g);
  EXPECT_EQ(u->SourceDef(1), m);
  On(36);
  const auto before = Meanings();
  EXPECT_TRUE(Target().RewriteUseLink(u, 1, m, g));
  EXPECT_EQ(u->SourceDef(1), s);
  EXPECT_EQ(Meanings(), before);
}

// The IL target's use-link hook: copy propagation under option 36, the push-down under 37 and the
// partial-write merge under 38 (not with 72).
TEST_F(RewriteHookTest, TheIlTargetRunsItsUseLinkRulesByOption) {
  // Has to come before On(), which sets the feature on the target current at that moment as well
  // as the option on the context.
  context->SelectTarget(14);
  IrInst* s = Input();
  IrInst* m = Op(kOpMov, kWriteAll, {{s}});
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{m}, {s}}, kTypeOutput));
  On(36);
  const auto before = Meanings();
  EXPECT_TRUE(Target().RewriteUseLink(u, 1, m, g));
  EXPECT_EQ(u->SourceDef(1), s) << "the move is propagated into its reader";
  EXPECT_EQ(Meanings(), before);
  Off(36);

  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* product = Op(kOpMul, kWriteAll, {{a}, {b}});
  IrInst* sum = Op(kOpAdd, kWriteAll, {{product}, {product}});
  // outputScale is a power of two: with a product of 3, (3 + 3) * 2 is 12, and with the scale
  // moved down to the product 6 + 6 is 12 again.
  sum->outputScale = 1;
  IrInst* reader = Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  Off(37);
  Target().RewriteUseLink(reader, 1, sum, g);
  EXPECT_EQ(sum->outputScale, 1);
  On(37);
  const auto scaled = Meanings();
  EXPECT_TRUE(Target().RewriteUseLink(reader, 1, sum, g));
  EXPECT_EQ(sum->outputScale, 0);
  EXPECT_EQ(product->outputScale, 1);
  EXPECT_EQ(Meanings(), scaled);
  Off(37);

  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "option 72 on" : "option 72 off");
    IrInst* t = Op(kOpAdd, kWriteX, {{a}, {b, MakeSelector(2, 4, 4, 4)}});
    // t computes x as a.x + b.z and d computes y as b.w + a.y. The sources stand in opposite
    // order, so one pair has to be exchanged before a single add can write xy as a.xy + b.zw.
    IrInst* d = Partial(kOpAdd, kWriteY, {{b, MakeSelector(4, 3, 4, 4)}, {a, MakeSelector(4, 1, 4, 4)}}, t);
    IrInst* r = Root(Op(kOpMov, kWriteAll, {{d, MakeSelector(0, 1, 0, 1)}}, kTypeOutput));
    On(38);
    if (blocked) On(72);
    else Off(72);
    const auto partial = Meanings();
    Target().RewriteUseLink(r, 1, d, g);
    EXPECT_EQ(d->TestFlag(kInstTrailingSource), blocked);
    EXPECT_EQ(Live(t), blocked);
    EXPECT_EQ(Meanings(), partial);
  }
}

// Reassociation runs only where the target may not use its extended opcodes: with option 2, or
// option 174 on a graph with its top flag bit; option 106 plays no part.
TEST_F(RewriteHookTest, ReassociationRunsOnlyWithoutTheExtendedOpcodes) {
  struct Row {
    const char* name;
    uint32_t option;
    bool topBit;
    bool reassociates;
  };
  const Row rows[] = {
      {"extended opcodes usable", 0, false, false},
      {"option 106 alone", 106, false, false},
      {"option 2", 2, false, true},
      {"option 174 without the graph bit", 174, false, false},
      {"option 174 with the graph bit", 174, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* c = Input();
    IrInst* bc = Op(kOpAdd, kWriteAll, {{b}, {c}});
    IrInst* first = Root(Op(kOpAdd, kWriteAll, {{a}, {bc}}, kTypeOutput));
    IrInst* cd = Op(kOpAdd, kWriteAll, {{c}, {Input()}});
    IrInst* second = Root(Op(kOpAdd, kWriteAll, {{b}, {cd}}, kTypeOutput));
    WithUseLists();
    On(27);
    // The rows share one context, so options left on by an earlier row are cleared first.
    for (uint32_t n : {2u, 106u, 174u}) Off(n);
    if (r.option) On(r.option);
    g->flags[0] = r.topBit ? g->flags[0] | 0x80000000u : g->flags[0] & ~0x80000000u;
    Target().RewriteInstruction(first, g);
    // b + (c + d) turned into d + (b + c) reads bc as source 2, which serves as the sign that
    // reassociation ran.
    EXPECT_EQ(second->SourceDef(2) == bc, r.reassociates);
  }
  g->flags[0] &= ~0x80000000u;
}

TEST_F(RewriteHookTest, TheBaseTargetLeavesTheFirstTwoHooksToItsDerivedClasses) {
  ChipInfo bare;
  bare.context = context;
  IrInst* i = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  EXPECT_TRUE(Exits([&] { bare.RewriteInstruction(i, g); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNotImplemented));
  EXPECT_TRUE(Exits([&] { bare.RewriteUseLink(nullptr, 0, i, g); }));
  // The condition is an add, which the fixture's own target accepts; the base class answers false
  // here instead of exiting.
  EXPECT_FALSE(bare.SimplifyIfCondition(Op(135, kWriteAll, {{i}}), g));
  EXPECT_EQ(bare.IndexedConstBufferLimit(), 0);
}

}  // namespace
