// Sinking moves from a block that always runs into the if arm that holds their users, and
// hoisting memory reads out of the arms to the first block of their scope.
#include "component_pass_fixture.h"

namespace {

constexpr uint32_t kBlockNoSinking = 0x40;
// Set on the header of an if, not on its arms.
constexpr uint32_t kBlockNoSinkInto = 0x800;

// Builds entry -> before -> header -> (thenArm | elseArm) -> footer. Instructions made without a
// block go to before, which runs whichever arm is taken. A test adds its instructions, calls
// ListUses() once they are all in place, and only then runs the pass, which finds the users of a
// value in those lists.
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
    // The flag does not hold back what these tests look for: moves and memory reads still leave
    // this block for an arm.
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
  // Appends a block to the block list behind the one placed last, so the order of the calls is the
  // order of the list. Edges are added separately.
  template <class T>
  T* Place(T* b) {
    g->InsertBlockAfter(last, b);
    last = b;
    return b;
  }
};

// A move may go into an arm only if all its readers are there. The addition in thenArm reads both
// values, but both has another reader in elseArm, and moving it would leave that one without a
// definition on its path.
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

// Memory reads do not go into the arm itself but into a new block between the header and the arm,
// the any block. A mirror block naming it as partner is put on the other side, between elseArm and
// footer. The second read must reuse this pair instead of adding another.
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
  // This gives the address a reader besides the memory read. It does not hold the address back,
  // since the any block runs before thenArm and the moved value still reaches this reader.
  Root(Op(48, kWriteX, {{address}}, kTypeOutput, thenArm));
  Root(Op(17, kWriteAll, {{shared}, {shared}}, kTypeOutput, elseArm));
  Root(Op(48, kWriteAll, {{shared}}, kTypeOutput, thenArm));
  ListUses();
  const auto meaning = Meanings();

  g->SinkIntoArmsPass();
  IrBlock* any = header->Successor(0);
  ASSERT_TRUE(any->IsAny());
  // The header's own record of its arm must change along with the edge, or the two would disagree
  // about where the arm begins.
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
  // The last node of the list has no next and is not a block, so the loop stops before casting it.
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    anys += static_cast<IrBlock*>(n)->IsAny();
    mirrors += static_cast<IrBlock*>(n)->IsMirror();
  }
  EXPECT_EQ(anys, 1u);
  EXPECT_EQ(mirrors, 1u);
  EXPECT_EQ(Meanings(), meaning);
}

// The move has a single reader in thenArm and would sink there without the flag, as in the first
// test, so the flag alone keeps it in place.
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

// AddUse raises the use count after the lists were made, so the count is one more than the readers
// listed. The missing reader could stand outside the arm, so the pass has to leave such a value
// alone even though the one reader it can see is in thenArm.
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

// entry -> first -> header -> (thenArm -> thenTail | elseArm) -> footer: first is the program's
// first block, where hoisted reads go.
struct HoistTest : ComponentPassTest {
  static constexpr uint32_t kFetch = 102;  // a memory read by its descriptor word
  static constexpr uint32_t kStore = 350;
  // Build points fetchTexel at these words. They differ from one another, so the lanes can be told
  // apart.
  static constexpr uint32_t kTexel[4] = {0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u};
  IrBlock* first = nullptr;
  IfHeaderBlock* header = nullptr;
  IrBlock* thenArm = nullptr;
  IrBlock* thenTail = nullptr;
  IrBlock* elseArm = nullptr;
  IrBlock* footer = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    ComponentPassTest::SetUp();
    Build();
  }
  // Makes a new graph each time, so a test can call it again for each row of a table. The inputs
  // and roots noted for the previous graph are dropped, because Meanings() must not mix the two.
  // Instructions made without a block go to thenArm here, not to the block before the if as in
  // SinkTest.
  void Build() {
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa | kGraphUseLists;
    inputs.clear();
    roots.clear();
    fetchTexel = kTexel;
    last = g->entryBlock;
    first = Place(IrBlock::New<IrBlock>(*context));
    header = Place(IrBlock::New<IfHeaderBlock>(*context));
    thenArm = Place(IrBlock::New<IrBlock>(*context));
    thenTail = Place(IrBlock::New<IrBlock>(*context));
    elseArm = Place(IrBlock::New<IrBlock>(*context));
    footer = Place(IrBlock::New<IfFooterBlock>(*context, header));
    Diamond(first, header, thenArm, thenTail, elseArm, footer);
    IrBlock::AddSuccessor(g->entryBlock, first);
    body = thenArm;
  }
  // Wires an if whose then arm has two blocks, t and tt, and whose else arm has one. It adds only
  // edges and the header's records; the blocks must already be in the graph's list. The edge to t
  // is added before the edge to e, so the then arm is the header's first successor.
  void Diamond(IrBlock* before, IfHeaderBlock* h, IrBlock* t, IrBlock* tt, IrBlock* e, IrBlock* f) {
    h->thenArm = t;
    h->elseArm = e;
    h->footer = f;
    IrBlock::AddSuccessor(before, h);
    IrBlock::AddSuccessor(h, t);
    IrBlock::AddSuccessor(h, e);
    IrBlock::AddSuccessor(t, tt);
    IrBlock::AddSuccessor(tt, f);
    IrBlock::AddSuccessor(e, f);
  }
  template <class T>
  T* Place(T* b) {
    g->InsertBlockAfter(last, b);
    last = b;
    return b;
  }
  // Makes a read that takes its address from x of the given value. The check on its kind matters
  // for the tests that expect a read to stay: they would also pass if the pass did not see a
  // memory read at all.
  IrInst* Fetch(IrInst* address, IrBlock* b) {
    IrInst* f = Op(kFetch, kWriteAll, {{address, kSelReplicateX}}, kTypeTemp, b);
    EXPECT_TRUE(f->IsMemoryOrFlagged());
    return f;
  }
  // The block must hold an instruction: in an empty one the node before the end marker is the
  // start marker.
  static IrInst* LastOf(IrBlock* b) { return static_cast<IrInst*>(b->endMarker->prev); }
  static bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }
};

// The read needs address, and address needs sum, so the pass has to follow operands through more
// than one step and place them in the reverse order: sum, address, read. The inputs base and scale
// are defined in the entry block, ahead of first, and need no move. What first already holds, here
// kept, stays in front.
TEST_F(HoistTest, AReadInAnArmMovesWithItsAddressToTheEndOfTheFirstBlockDefinitionsFirst) {
  IrInst* base = Input(g->entryBlock);
  IrInst* scale = Input(g->entryBlock);
  IrInst* kept = Op(48, kWriteAll, {{base}}, kTypeTemp, first);
  Root(Op(48, kWriteAll, {{kept}}, kTypeOutput, elseArm));
  IrInst* sum = Op(17, kWriteAll, {{base}, {scale}});
  IrInst* address = Op(18, kWriteAll, {{sum}, {scale, kSelReplicateW}});
  IrInst* read = Fetch(address, thenArm);
  // The address is read in the arm too: placed after the read, its value would be lost.
  Root(Op(17, kWriteAll, {{read}, {address}}, kTypeOutput, thenArm));
  // A reader in a later block of the arm does not hold sum back, because first runs before both
  // blocks of the arm.
  Root(Op(48, kWriteAll, {{sum}}, kTypeOutput, thenTail));
  ListUses();
  const auto meaning = Meanings();

  g->HoistMemoryReadsPass();
  EXPECT_EQ(read->block, first);
  EXPECT_EQ(address->block, first);
  EXPECT_EQ(sum->block, first);
  EXPECT_EQ(LastOf(first), read) << "at the end of the block";
  EXPECT_TRUE(IrInst::Precedes(kept, sum));
  EXPECT_TRUE(IrInst::Precedes(sum, address));
  EXPECT_TRUE(IrInst::Precedes(address, read));
  EXPECT_TRUE(Live(read) && Live(address) && Live(sum));
  EXPECT_EQ(Meanings(), meaning);
}

// Each row builds one read that must stay where it is, with a store or an operand where the reason
// needs one. The inputs base and data come from the entry block and are available in first, so
// they are never what holds a read back.
TEST_F(HoistTest, AReadStaysWhenMovingItCouldChangeWhatItReadsOrRuns) {
  enum Case { kAfterStore, kChainedToStore, kOperandInEarlierArmBlock, kOperandIsPhi, kLoopCounterIndex, kCondition };
  for (Case row :
       {kAfterStore, kChainedToStore, kOperandInEarlierArmBlock, kOperandIsPhi, kLoopCounterIndex, kCondition}) {
    SCOPED_TRACE(row);
    // The pass changes the graph, so each row starts from a new one.
    Build();
    IrInst* base = Input(g->entryBlock);
    IrInst* data = Input(g->entryBlock);
    IrInst* read = nullptr;
    IrInst* store = nullptr;
    IrInst* operand = nullptr;
    switch (row) {
      case kAfterStore:  // the same resource: the read must see the stored data
        store = Op(kStore, kWriteAll, {{data}, {base, kSelReplicateX}, {base}}, kTypeTemp, thenArm);
        read = Fetch(base, thenTail);
        break;
      case kChainedToStore:  // the chain operand would drag the store out of the arm with it
        store = Op(kStore, kWriteAll, {{data}, {base, kSelReplicateX}, {base}}, kTypeTemp, thenArm);
        read = Op(kFetch, kWriteAll, {{base, kSelReplicateX}, {store}}, kTypeTemp, thenArm);
        break;
      case kOperandInEarlierArmBlock:  // runs only when the arm does, after the first block
        operand = Op(17, kWriteAll, {{base}, {data}}, kTypeTemp, thenArm);
        read = Fetch(operand, thenTail);
        break;
      // A phi takes its value from the edge by which the footer is entered, so it has no meaning
      // in first, and a read that uses it as address must stay behind it.
      case kOperandIsPhi:
        operand = Op(kIrOpPhi, kWriteAll, {{base}, {data}}, kTypeTemp, footer);
        read = Fetch(operand, footer);
        break;
      case kLoopCounterIndex:  // reads the counter, which no definition shows
        operand = Op(127, kWriteX, {{base}}, kTypeTemp, thenArm);
        read = Fetch(operand, thenArm);
        break;
      case kCondition:  // the branch reads it where it is
        read = Fetch(base, header);
        header->condition = read;
        break;
    }
    Root(Op(48, kWriteAll, {{read}}, kTypeOutput, read->block));
    ListUses();
    const auto meaning = Meanings();
    // Noted before the pass runs, since a move would change read->block. The rows place the read
    // in thenArm, thenTail, footer or header.
    IrBlock* home = read->block;

    g->HoistMemoryReadsPass();
    EXPECT_EQ(read->block, home);
    if (store) {
      EXPECT_EQ(store->block, thenArm) << "a store never leaves its arm";
    }
    if (operand) {
      EXPECT_NE(operand->block, first);
    }
    EXPECT_TRUE(Live(read));
    EXPECT_EQ(Meanings(), meaning);
  }
}

// The two reads have the same address and stand in the same block; they differ only in their
// reader. The one the phi takes stays in the arm, while the one read by an ordinary move is
// hoisted.
TEST_F(HoistTest, InASubroutineAReadFeedingAPhiStaysAndAnotherMovesToTheSubroutinesFirstBlock) {
  // After the program: S -> sFirst -> sHeader -> (sThen -> sTail | sElse) -> sFooter.
  auto* subroutine = Place(SubrEntryBlock::Construct(*context, 1));
  IrBlock* sFirst = Place(IrBlock::New<IrBlock>(*context));
  auto* sHeader = Place(IrBlock::New<IfHeaderBlock>(*context));
  IrBlock* sThen = Place(IrBlock::New<IrBlock>(*context));
  IrBlock* sTail = Place(IrBlock::New<IrBlock>(*context));
  IrBlock* sElse = Place(IrBlock::New<IrBlock>(*context));
  IrBlock* sFooter = Place(IrBlock::New<IfFooterBlock>(*context, sHeader));
  // Through this edge the program's first block also comes before the subroutine on every path,
  // and base is available there too. A hoist to first would therefore give the same values, and
  // only the check on the block shows that the pass stops at the start of the subroutine.
  IrBlock::AddSuccessor(footer, subroutine);  // subroutines hang below the program
  IrBlock::AddSuccessor(subroutine, sFirst);
  Diamond(sFirst, sHeader, sThen, sTail, sElse, sFooter);
  IrInst* base = Input(g->entryBlock);
  IrInst* toPhi = Fetch(base, sThen);
  IrInst* plain = Fetch(base, sThen);
  IrInst* phi = Op(kIrOpPhi, kWriteAll, {{toPhi}, {base}}, kTypeTemp, sFooter);
  Root(Op(48, kWriteAll, {{phi}}, kTypeOutput, sFooter));
  Root(Op(48, kWriteAll, {{plain}}, kTypeOutput, sTail));
  ListUses();
  const auto meaning = Meanings();

  g->HoistMemoryReadsPass();
  EXPECT_EQ(toPhi->block, sThen);
  EXPECT_EQ(plain->block, sFirst) << "the subroutine's own first block, not the program's";
  EXPECT_EQ(Meanings(), meaning);
}

}  // namespace
