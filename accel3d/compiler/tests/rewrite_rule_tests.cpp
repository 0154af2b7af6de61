// Per-instruction rewrite rules: output-scale folding, equal add/mul merging, reassociation and
// fixed-write merges, each checked against the roots' meaning.
#include "rewrite_fixture.h"

namespace {

// Calls the static rules of IrInst directly, without going through a target's hook, on graphs of a
// few instructions. Each test builds its values and roots, runs one rule from a chosen
// instruction, and then checks which instructions are still linked and what the survivors read.
// The merging and reassociation tests first call WithUseLists(), after the last operand is in
// place; scale folding and placement run without it. Where a rewrite is expected to keep the
// results, Meanings() is compared across the call.
struct RewriteRuleTest : RewriteTest {
  void WithUseLists() {
    ListUses();
    g->flags[0] |= kGraphUseLists;
  }
};

// x + x is 2x, and the scale of 1 doubles it again: for x = 3 the result is 12, the same as a move
// of x with scale 2, a factor of 4. The add is changed in place, so its reader's link needs no
// update, and x drops from two uses to one.
TEST_F(RewriteRuleTest, DoubledAddBecomesAMoveWithTheNextScale) {
  IrInst* x = Input();
  IrInst* sum = Op(kOpAdd, kWriteAll, {{x}, {x}});
  sum->outputScale = 1;
  IrInst* root = Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  const auto before = Meanings();
  IrInst* now = IrInst::FoldScaleIntoOutput(sum, *context);
  EXPECT_EQ(now, sum);
  EXPECT_EQ(now->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(now->outputScale, 2);
  EXPECT_EQ(now->SourceDef(1), x);
  EXPECT_EQ(x->PendingUses(), 1u);
  EXPECT_EQ(root->SourceDef(1), now);
  EXPECT_EQ(g->scaleFoldCount, 1u);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(RewriteRuleTest, ScaleFoldingLeavesKeptOrUnequalOrUnsupportedAddsAlone) {
  IrInst* x = Input();
  IrInst* y = Input();
  IrInst* kept = Op(kOpAdd, kWriteAll, {{x}, {x}});
  kept->SetFlag(kInstPinned);
  // Both sources name one definition, but x reads x.x + x.y here, which is no doubling.
  IrInst* unequal = Op(kOpAdd, kWriteAll, {{x}, {x, MakeSelector(1, 0, 2, 3)}});
  IrInst* signs = Op(kOpAdd, kWriteAll, {{y}, {y}});
  // y + -y is 0, not 2y, so equal definitions with unequal signs must not fold.
  signs->SetSourceNeg(2, true);
  IrInst* tooLarge = Op(kOpAdd, kWriteAll, {{y}, {y}});
  // Folding the doubling into this scale would need a scale of 4.
  tooLarge->outputScale = 3;
  for (IrInst* i : {kept, unequal, signs, tooLarge}) {
    // The function returns its argument after a successful fold too, so it is the opcode check
    // that shows a refusal.
    EXPECT_EQ(IrInst::FoldScaleIntoOutput(i, *context), i);
    EXPECT_EQ(i->Opcode(), uint32_t(kOpAdd));
  }
  // A hardware target keeps a multiply by 2.0 as it is.
  IrInst* twice = Op(kOpMul, kWriteAll, {{x}, {Lit(2.0f)}});
  EXPECT_EQ(IrInst::FoldScaleIntoOutput(twice, *context)->Opcode(), uint32_t(kOpMul));
  EXPECT_EQ(twice->outputScale, 0);
}

// An add gives the same value in either order, so the sources are matched crosswise as well. The
// instruction passed in survives and takes over the other's reader, which leaves it with two uses.
TEST_F(RewriteRuleTest, AddsOfTheSameTwoValuesInEitherOrderMerge) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* first = Op(kOpAdd, kWriteAll, {{a}, {b}});
  IrInst* second = Op(kOpAdd, kWriteAll, {{b}, {a}});
  IrInst* r1 = Root(Op(kOpMov, kWriteAll, {{first}}, kTypeOutput));
  IrInst* r2 = Root(Op(kOpMov, kWriteAll, {{second}}, kTypeOutput));
  WithUseLists();
  const auto before = Meanings();
  IrInst::MergeEqualAddMul(first, g);
  EXPECT_FALSE(Live(second));
  EXPECT_EQ(r1->SourceDef(1), first);
  EXPECT_EQ(r2->SourceDef(1), first);
  EXPECT_EQ(first->PendingUses(), 2u);
  EXPECT_EQ(Meanings(), before);
}

// entry -> loop header h (phi p) -> body -> h; h -> post-loop footer -> after. An add of p in the
// header is the add of p in the body, but not the add of p after the loop, which stands on the
// other side of the loop's exit.
TEST_F(RewriteRuleTest, EqualInstructionsMergeOnlyOnOneSideOfALoopExit) {
  auto* h = IrBlock::New<LoopHeaderBlock>(*context);
  auto* inLoop = IrBlock::New<IrBlock>(*context);
  auto* post = IrBlock::New<PostLoopFooterBlock>(*context, h);
  auto* after = IrBlock::New<IrBlock>(*context);
  h->postFooter = post;
  g->InsertBlockAfter(g->entryBlock, h);
  g->InsertBlockAfter(h, inLoop);
  g->InsertBlockAfter(inLoop, post);
  g->InsertBlockAfter(post, after);
  IrBlock::AddSuccessor(g->entryBlock, h);
  IrBlock::AddSuccessor(h, inLoop);
  // The back edge: it gives h its second predecessor, which is why the phi below has two sources.
  IrBlock::AddSuccessor(inLoop, h);
  IrBlock::AddSuccessor(h, post);
  IrBlock::AddSuccessor(post, after);
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* p = Op(kIrOpPhi, kWriteAll, {{a}, {a}}, kTypeTemp, h);
  IrInst* w = Op(kOpAdd, kWriteAll, {{p}, {b}}, kTypeTemp, h);
  IrInst* v1 = Op(kOpAdd, kWriteAll, {{p}, {b}}, kTypeTemp, inLoop);
  // The exchanged sources alone would not prevent a merge, as the test above shows; its place
  // after the loop does.
  IrInst* v2 = Op(kOpAdd, kWriteAll, {{b}, {p}}, kTypeTemp, after);
  for (IrInst* i : {w, v1, v2}) Root(Op(kOpMov, kWriteAll, {{i}}, kTypeOutput, i->block));
  // Dominance depends on the edges, so it is computed after the last AddSuccessor().
  g->ComputeDominators();
  WithUseLists();
  IrInst::MergeEqualAddMul(w, g);
  EXPECT_FALSE(Live(v1));
  EXPECT_TRUE(Live(v2));
  EXPECT_TRUE(Live(w));
}

TEST_F(RewriteRuleTest, MergeNeedsSharedSourcesAndEqualShape) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* c = Input();
  IrInst* first = Op(kOpMul, kWriteAll, {{a}, {b}});
  IrInst* scaled = Op(kOpMul, kWriteAll, {{b}, {a}});
  // The factors are those of first, but the result is twice as large, so one cannot stand in for
  // the other.
  scaled->outputScale = 1;
  IrInst* other = Op(kOpMul, kWriteAll, {{a}, {c}});
  IrInst* lone = Op(kOpMul, kWriteAll, {{c}, {Input()}});
  for (IrInst* i : {first, scaled, other, lone}) Root(Op(kOpMov, kWriteAll, {{i}}, kTypeOutput));
  WithUseLists();
  IrInst::MergeEqualAddMul(first, g);
  IrInst::MergeEqualAddMul(lone, g);  // its second source has one use: nothing to share
  for (IrInst* i : {first, scaled, other, lone}) EXPECT_TRUE(Live(i));
}

// With a, b, c, d = 1, 2, 3, 4 the second sum goes from 2 + (3 + 4) to 4 + (2 + 3), 9 either way,
// and 2 + 3 is already computed for the first. The inner sum bc gains a reader, while cd loses its
// last one and is unlinked.
TEST_F(RewriteRuleTest, ReassociationSharesACommonPair) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* c = Input();
  IrInst* d = Input();
  IrInst* bc = Op(kOpAdd, kWriteAll, {{b}, {c}});
  IrInst* first = Root(Op(kOpAdd, kWriteAll, {{a}, {bc}}, kTypeOutput));
  IrInst* cd = Op(kOpAdd, kWriteAll, {{c}, {d}});
  IrInst* second = Root(Op(kOpAdd, kWriteAll, {{b}, {cd}}, kTypeOutput));
  WithUseLists();
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::Reassociate(first, g));
  EXPECT_EQ(g->reassocCount, 1u);
  // b + (c + d) became d + (b + c) and reads the first one's b + c.
  EXPECT_EQ(second->SourceDef(2), bc);
  EXPECT_EQ(second->SourceDef(1), d);
  EXPECT_FALSE(Live(cd));
  EXPECT_EQ(bc->PendingUses(), 2u);
  EXPECT_EQ(Meanings(), before);
}

// With b, c, d = 2, 3, 5 the second product is 2 * (-3 * 5) = -30, while d * (b * c) is 30. The
// shared bc carries no negate, so the sign has to move to an operand of second. Where it lands is
// left open; the comparison of meanings catches a lost one.
TEST_F(RewriteRuleTest, MultiplyRotationMatchesAcrossNegatesAndKeepsTheSign) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* c = Input();
  IrInst* d = Input();
  IrInst* bc = Op(kOpMul, kWriteAll, {{b}, {c}});
  IrInst* first = Root(Op(kOpMul, kWriteAll, {{a}, {bc}}, kTypeOutput));
  IrInst* cd = Op(kOpMul, kWriteAll, {{c}, {d}});
  cd->SetSourceNeg(1, true);  // b * (-c * d)
  IrInst* second = Root(Op(kOpMul, kWriteAll, {{b}, {cd}}, kTypeOutput));
  WithUseLists();
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::Reassociate(first, g));
  EXPECT_EQ(second->SourceDef(2), bc);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(RewriteRuleTest, NoPartnerWithoutTwoSharedValues) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* c = Input();
  IrInst* bc = Op(kOpAdd, kWriteAll, {{b}, {c}});
  IrInst* first = Root(Op(kOpAdd, kWriteAll, {{a}, {bc}}, kTypeOutput));
  IrInst* other = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  // Shares b with the first sum, but c is not in other, so no regrouping could reuse bc.
  Root(Op(kOpAdd, kWriteAll, {{b}, {other}}, kTypeOutput));
  WithUseLists();
  EXPECT_FALSE(IrInst::Reassociate(first, g));
  EXPECT_TRUE(Live(other));
}

TEST_F(RewriteRuleTest, FixedWritesOfOneRegisterFromOneValueMerge) {
  IrInst* v = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  IrInst* dx = Root(Op(kOpMov, kWriteX, {{v, MakeSelector(2, 4, 4, 4)}}, kTypeOutput));
  IrInst* fy = Root(Op(kOpMov, kWriteY, {{v, MakeSelector(4, 0, 4, 4)}}, kTypeOutput));
  // Puts fy on dx's output register, since the merge joins writes of one register; elsewhere keeps
  // a number of its own.
  fy->SetOperandNumberType(0, dx->OperandRegNumber(0), kTypeOutput);
  IrInst* elsewhere = Root(Op(kOpMov, kWriteZ, {{v}}, kTypeOutput));
  for (IrInst* i : {dx, fy, elsewhere}) i->SetFlag(kInstFixedA);
  WithUseLists();
  IrInst::MergeFixedWriteAmongUsers(dx, g);
  EXPECT_EQ(dx->DestMask(), kWriteXY);
  // x still reads component 2 of v and y still reads component 0, so the selectors interleave to
  // (2, 0, 4, 4), where 4 marks a component that is not read.
  EXPECT_EQ(dx->GetOperandSwizzle(1), MakeSelector(2, 0, 4, 4));
  EXPECT_FALSE(Live(fy));
  EXPECT_TRUE(Live(elsewhere));  // another register
  EXPECT_EQ(v->PendingUses(), 2u);
  EXPECT_EQ(g->fixedWriteMerges, 1u);
}

TEST_F(RewriteRuleTest, FixedWriteNotMergedWhenTheChainWritesWhatItReads) {
  IrInst* v = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  IrInst* over = Partial(kOpMov, kWriteX, {{Input()}}, v);  // x of the chain is not v's
  // Reads z, which over does not write, so the value comes from v through the trailing link.
  IrInst* dz = Root(Op(kOpMov, kWriteZ, {{over, MakeSelector(4, 4, 2, 4)}}, kTypeOutput));
  IrInst* fy = Root(Op(kOpMov, kWriteY, {{v, MakeSelector(4, 0, 4, 4)}}, kTypeOutput));
  fy->SetOperandNumberType(0, dz->OperandRegNumber(0), kTypeOutput);
  dz->SetFlag(kInstFixedA);
  fy->SetFlag(kInstFixedA);
  WithUseLists();
  // The two moves read different definitions, over and v, so they are not users of one value; this
  // variant looks among the roots instead.
  IrInst::MergeFixedWriteAmongRoots(dz, g);
  EXPECT_TRUE(Live(fy));
  EXPECT_EQ(dz->DestMask(), kWriteZ);
  // Reading a component the partial write leaves to v merges.
  fy->SetOperandSwizzle(1, MakeSelector(4, 1, 4, 4));
  IrInst::MergeFixedWriteAmongRoots(dz, g);
  EXPECT_FALSE(Live(fy));
  EXPECT_EQ(dz->GetOperandSwizzle(1), MakeSelector(4, 1, 2, 4));
}

TEST_F(RewriteRuleTest, AMergedInstructionInALoopHeaderMovesUpToItsPhis) {
  auto* loop = IrBlock::New<LoopHeaderBlock>(*context);
  g->InsertBlockAfter(g->entryBlock, loop);
  IrBlock::AddSuccessor(g->entryBlock, loop);
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* phi = Op(kIrOpPhi, kWriteAll, {{a}}, kTypeTemp, loop);
  // Stands between the phi and w, so w has to pass it to end up right below the phi. It can go no
  // higher, because it reads the phi.
  IrInst* other = Op(kOpMul, kWriteAll, {{b}, {b}}, kTypeTemp, loop);
  IrInst* w = Op(kOpAdd, kWriteAll, {{phi}, {b}}, kTypeTemp, loop);
  IrInst::PlaceMergedInstr(w, g);
  EXPECT_EQ(w->block, loop);
  EXPECT_EQ(phi->NextInst(), w);
  EXPECT_EQ(w->NextInst(), other);
}

TEST_F(RewriteRuleTest, AMergedInstructionLeavesItsArmOnlyWhenEverySourceIsReadyOutside) {
  // ENTRY - IF h - arm - join: a value from the arm's first block keeps the instruction below it.
  auto* h = IrBlock::New<IfHeaderBlock>(*context);
  auto* arm = IrBlock::New<IrBlock>(*context);
  auto* join = IrBlock::New<IrBlock>(*context);
  g->InsertBlockAfter(g->entryBlock, h);
  g->InsertBlockAfter(h, arm);
  g->InsertBlockAfter(arm, join);
  IrBlock::AddSuccessor(g->entryBlock, h);
  IrBlock::AddSuccessor(h, arm);
  IrBlock::AddSuccessor(arm, join);
  IrInst* a = Input();
  IrInst* y = Op(kOpMul, kWriteAll, {{a}, {a}}, kTypeTemp, h);
  IrInst* x = Op(kOpAdd, kWriteAll, {{a}, {a}}, kTypeTemp, arm);
  // One source, x, is computed in the arm, so above the arm this add would read a value not yet
  // written.
  IrInst* held = Op(kOpAdd, kWriteAll, {{x}, {y}}, kTypeTemp, join);
  // Reads y from h and an input, so nothing ties it to the arm or the join; it moves to h and
  // stands right below y.
  IrInst* free = Op(kOpMul, kWriteAll, {{y}, {a}}, kTypeTemp, join);
  IrInst::PlaceMergedInstr(held, g);
  EXPECT_EQ(held->block, join);
  IrInst::PlaceMergedInstr(free, g);
  EXPECT_EQ(free->block, h);
  EXPECT_EQ(y->NextInst(), free);
}

}  // namespace
