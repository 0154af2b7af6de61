// Output-scale push-down into the producers of an add, mul or mad, and partial writes rebuilt as
// one component combine; each checked against the roots' meaning.
#include "rewrite_fixture.h"

namespace {

struct ScalePushTest : RewriteTest {};

TEST_F(ScalePushTest, AddOfOneMultiplyReadTwiceRaisesItsScaleOnce) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* m = Op(kOpMul, kWriteAll, {{a}, {b}});
  IrInst* sum = Op(kOpAdd, kWriteAll, {{m}, {m}});
  sum->outputScale = 1;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  const auto before = Meanings();
  EXPECT_TRUE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(sum->outputScale, 0);
  EXPECT_EQ(m->outputScale, 1);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ScalePushTest, MultiplyGivesItsScaleToTheSourceThatCanTakeIt) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* clamped = Op(kOpAdd, kWriteAll, {{a}, {b}});
  clamped->clamp = 1;
  IrInst* free = Op(kOpAdd, kWriteAll, {{b}, {b}});
  IrInst* product = Op(kOpMul, kWriteAll, {{clamped}, {free}});
  product->outputScale = -1;
  Root(Op(kOpMov, kWriteAll, {{product}}, kTypeOutput));
  const auto before = Meanings();
  // Only an add at the start answers true, whatever moved.
  EXPECT_FALSE(IrInst::PushOutputScaleDown(product, g));
  EXPECT_EQ(product->outputScale, 0);
  EXPECT_EQ(clamped->outputScale, 0);
  EXPECT_EQ(free->outputScale, -1);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ScalePushTest, ScaleStaysWhereAProducerIsSharedOrCannotTakeIt) {
  IrInst* a = Input();
  IrInst* shared = Op(kOpMul, kWriteAll, {{a}, {a}});
  IrInst* sum = Op(kOpAdd, kWriteAll, {{shared}, {a}});  // a is no producer that takes scales
  sum->outputScale = 1;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  Root(Op(kOpMov, kWriteAll, {{shared}}, kTypeOutput));
  EXPECT_FALSE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(sum->outputScale, 1);
  EXPECT_EQ(shared->outputScale, 0);
  IrInst* big = Op(kOpMul, kWriteAll, {{a}, {a}});
  big->outputScale = 3;
  IrInst* sum2 = Op(kOpAdd, kWriteAll, {{big}, {big}});
  sum2->outputScale = 1;  // 3 + 1 is past what a target applies
  EXPECT_FALSE(IrInst::PushOutputScaleDown(sum2, g));
  EXPECT_EQ(big->outputScale, 3);
}

TEST_F(ScalePushTest, ScaleFollowsTheTrailingChainToEveryProducerOfTheReadComponents) {
  IrInst* a = Input();
  IrInst* low = Op(kOpMul, kWriteAll, {{a}, {a}});
  IrInst* high = Partial(kOpMul, kWriteY, {{a}, {Input()}}, low);
  IrInst* other = Op(kOpMul, kWriteAll, {{a}, {Input()}});
  IrInst* sum = Op(kOpAdd, kWriteXY, {{high}, {other}});
  sum->outputScale = 2;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  const auto before = Meanings();
  EXPECT_TRUE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(high->outputScale, 2);
  EXPECT_EQ(low->outputScale, 2);
  EXPECT_EQ(other->outputScale, 2);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ScalePushTest, MoveOverATrailingDefinitionBecomesOneCombine) {
  IrInst* s = Input();
  IrInst* t = Op(kOpMov, kWriteY, {{Input()}});
  IrInst* d = Partial(kOpMov, kWriteX, {{s, MakeSelector(2, 4, 4, 4)}}, t);
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{d, MakeSelector(0, 1, 0, 1)}, {s}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::CombineTiedDef(u, 1, d, g));
  EXPECT_EQ(d->Opcode(), 157u);
  EXPECT_EQ(d->DestMask(), kWriteXY);
  EXPECT_EQ(d->SourceDef(1), t);
  EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(4, 1, 4, 4));
  EXPECT_EQ(d->SourceDef(2), s);
  EXPECT_EQ(d->GetOperandSwizzle(2), MakeSelector(2, 4, 4, 4));
  EXPECT_FALSE(d->TestFlag(kInstTrailingSource));
  EXPECT_EQ(g->combineCount, 1u);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ScalePushTest, CombineNeedsAPlainMoveOverADefinitionThatSuppliesTheRest) {
  IrInst* s = Input();
  IrInst* t = Op(kOpMov, kWriteY, {{Input()}});
  IrInst* negated = Partial(kOpMov, kWriteX, {{s}}, t);
  negated->SetSourceNeg(1, true);
  IrInst* u = Root(Op(kOpMov, kWriteAll, {{negated}}, kTypeOutput));
  EXPECT_FALSE(IrInst::CombineTiedDef(u, 1, negated, g));
  IrInst* deeper = Partial(kOpMov, kWriteY, {{Input()}}, Input());  // z and w come from further down
  IrInst* d = Partial(kOpMov, kWriteX, {{s}}, deeper);
  IrInst* u2 = Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
  EXPECT_FALSE(IrInst::CombineTiedDef(u2, 1, d, g));
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
}

TEST_F(ScalePushTest, APhiReadingACombineReadsAMoveOfIt) {
  IrInst* s = Input();
  IrInst* combine = Op(157, kWriteXY, {{s}});
  IrInst* phi = Op(kIrOpPhi, kWriteAll, {{combine}, {s}});
  EXPECT_FALSE(IrInst::CombineTiedSource(phi, 1, combine, g));
  IrInst* m = phi->SourceDef(1);
  ASSERT_NE(m, combine);
  EXPECT_EQ(m->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(m->SourceDef(1), combine);
  EXPECT_EQ(m->DestMask(), kWriteXY);
  EXPECT_EQ(combine->NextInst(), m);
  EXPECT_EQ(m->PendingUses(), 1u);
}

}  // namespace
