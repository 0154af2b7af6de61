// Sinking moves from a block that always runs into the if arm that holds their users.
#include "component_pass_fixture.h"

namespace {

constexpr uint32_t kBlockNoSinking = 0x40;
constexpr uint32_t kBlockNoSinkInto = 0x800;

struct SinkTest : ComponentPassTest {
  IrBlock* before = nullptr;
  IfHeaderBlock* header = nullptr;
  IrBlock* thenArm = nullptr;
  IrBlock* elseArm = nullptr;
  IrBlock* footer = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    ComponentPassTest::SetUp();
    g->flags[0] |= kGraphUseLists;
    last = g->entryBlock;
    before = Place(IrBlock::New<IrBlock>(*context));
    before->flags |= kBlockNoSinking;
    header = Place(IrBlock::New<IfHeaderBlock>(*context));
    thenArm = Place(IrBlock::New<IrBlock>(*context));
    elseArm = Place(IrBlock::New<IrBlock>(*context));
    footer = Place(IrBlock::New<IfFooterBlock>(*context, header));
    header->thenArm = thenArm;
    header->elseArm = elseArm;
    header->footer = footer;
    IrBlock::AddSuccessor(g->entryBlock, before);
    IrBlock::AddSuccessor(before, header);
    IrBlock::AddSuccessor(header, thenArm);
    IrBlock::AddSuccessor(header, elseArm);
    IrBlock::AddSuccessor(thenArm, footer);
    IrBlock::AddSuccessor(elseArm, footer);
    body = before;
  }
  template <class T>
  T* Place(T* b) {
    g->InsertBlockAfter(last, b);
    last = b;
    return b;
  }
};

TEST_F(SinkTest, AMoveUsedOnlyInTheThenArmMovesThereAndOneUsedInBothStays) {
  IrInst* a = Input(g->entryBlock);
  IrInst* onlyThen = Op(48, kWriteAll, {{a, MakeSelector(1, 0, 3, 2)}});
  IrInst* both = Op(48, kWriteAll, {{a, MakeSelector(2, 2, 0, 1)}});
  Root(Op(17, kWriteAll, {{onlyThen}, {both}}, kTypeOutput, thenArm));
  Root(Op(48, kWriteAll, {{both}}, kTypeOutput, elseArm));
  ListUses();
  const auto meaning = Meanings();

  g->SinkIntoArmsPass();
  EXPECT_EQ(onlyThen->block, thenArm);
  EXPECT_EQ(thenArm->startMarker->next, onlyThen) << "placed at the start of the arm";
  EXPECT_EQ(both->block, before) << "the common region is the if itself";
  EXPECT_EQ(Meanings(), meaning);
}

TEST_F(SinkTest, NothingSinksIntoAnIfFlaggedAgainstIt) {
  header->flags |= kBlockNoSinkInto;
  IrInst* a = Input(g->entryBlock);
  IrInst* move = Op(48, kWriteAll, {{a, MakeSelector(3, 2, 1, 0)}});
  Root(Op(48, kWriteAll, {{move}}, kTypeOutput, thenArm));
  ListUses();
  const auto meaning = Meanings();

  g->SinkIntoArmsPass();
  EXPECT_EQ(move->block, before);
  EXPECT_EQ(Meanings(), meaning);
}

TEST_F(SinkTest, AValueWhoseUsersTheListDoesNotShowStays) {
  IrInst* a = Input(g->entryBlock);
  IrInst* move = Op(48, kWriteAll, {{a}});
  Root(Op(48, kWriteAll, {{move}}, kTypeOutput, thenArm));
  ListUses();
  move->AddUse();  // a reader the list lacks
  const auto meaning = Meanings();

  g->SinkIntoArmsPass();
  EXPECT_EQ(move->block, before);
  EXPECT_EQ(Meanings(), meaning);
}

}  // namespace
