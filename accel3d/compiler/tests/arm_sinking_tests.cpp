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

TEST_F(SinkTest, MemoryReadsSunkIntoOneArmShareOneAnyBlockAndOneMirror) {
  IrInst* data = Input(g->entryBlock);
  IrInst* base = Input(g->entryBlock);
  IrInst* elsewhere = Input(g->entryBlock);
  IrInst* address = Op(17, kWriteX, {{base}, {elsewhere, MakeSelector(4, 4, 4, 4)}});
  // IR 102 is a memory access the interpreter does not run: the check covers what feeds it.
  IrInst* first = Op(102, kWriteAll, {{data}, {address, kSelReplicateX}});
  ASSERT_TRUE(first->IsMemoryOrFlagged());
  IrInst* second = Op(102, kWriteXY, {{data}, {base, kSelReplicateX}});
  IrInst* shared = Op(48, kWriteAll, {{base}});
  Root(Op(17, kWriteAll, {{first}, {second, MakeSelector(0, 1, 0, 1)}}, kTypeOutput, thenArm));
  Root(Op(48, kWriteX, {{address}}, kTypeOutput, thenArm));
  Root(Op(17, kWriteAll, {{shared}, {shared}}, kTypeOutput, elseArm));
  Root(Op(48, kWriteAll, {{shared}}, kTypeOutput, thenArm));
  ListUses();
  const auto meaning = Meanings();

  g->SinkIntoArmsPass();
  IrBlock* any = header->Successor(0);
  ASSERT_TRUE(any->IsAny());
  EXPECT_EQ(header->thenArm, any);
  EXPECT_EQ(any->Successor(0), thenArm);
  EXPECT_EQ(first->block, any);
  EXPECT_EQ(second->block, any);
  EXPECT_EQ(address->block, any) << "an operand only the read needs goes with it";
  EXPECT_TRUE(IrInst::Precedes(address, first));
  EXPECT_EQ(shared->block, before) << "read in both arms";
  ASSERT_EQ(elseArm->SuccessorCount(), 1u);
  IrBlock* mirror = elseArm->Successor(0);
  ASSERT_TRUE(mirror->IsMirror());
  EXPECT_EQ(mirror->Partner(), any);
  EXPECT_EQ(mirror->Successor(0), footer);
  uint32_t anys = 0, mirrors = 0;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    anys += static_cast<IrBlock*>(n)->IsAny();
    mirrors += static_cast<IrBlock*>(n)->IsMirror();
  }
  EXPECT_EQ(anys, 1u);
  EXPECT_EQ(mirrors, 1u);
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
