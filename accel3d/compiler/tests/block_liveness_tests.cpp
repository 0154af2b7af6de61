// Block liveness before SSA construction and scalar lane balancing before scheduling.
#include "arena.h"
#include "component_pass_fixture.h"
#include "graph_dump.h"

namespace {

// Small graphs are built by hand, one analysis or pass runs over them, and its results are
// compared with values worked out in advance. The liveness tests clear the SSA flag, add
// instructions that name temporaries by number, run LiveValuesPass and read the bit sets it leaves
// on the blocks. The lane tests build scalar operations, run ValueRangesPass and look at which
// component each one writes afterwards. There the result of Meanings is taken before and after the
// pass, and both must agree.
struct LivenessTest : ComponentPassTest {
  IrBlock* AddBlock(IrListNode* after) {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(after, b);
    return b;
  }
  // A pre-SSA instruction on temporaries by number.
  IrInst* Temp(IrBlock* b, uint32_t opcode, int32_t dest, std::initializer_list<int32_t> sources) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->defFlag = 1;
    // Operand 0 is the destination. The sources start at 1 because k is incremented before use, so
    // k ends as the source count.
    i->SetOperandNumberType(0, dest, kTypeTemp);
    uint32_t k = 0;
    for (int32_t s : sources) i->SetOperandNumberType(++k, s, kTypeTemp);
    i->sourceCount = k;
    b->AppendInstr(i);
    i->SetFlag(kInstLinked);
    return i;
  }
  static bool Has(void* v, uint32_t n) { return static_cast<BitVector*>(v)->Test(n); }
};

TEST_F(LivenessTest, LoopTemporaryIsLiveAtTheHeaderAndTheFixedPointTakesAnExtraPass) {
  g->flags[0] &= ~kGraphSsa;
  IrBlock* header = AddBlock(g->entryBlock);
  IrBlock* top = AddBlock(header);
  IrBlock* bottom = AddBlock(top);
  IrBlock* exit = AddBlock(bottom);
  // The edges form one loop, header to top to bottom and back to header, and the header also leads
  // to exit.
  IrBlock::AddSuccessor(g->entryBlock, header);
  IrBlock::AddSuccessor(header, top);
  IrBlock::AddSuccessor(top, bottom);
  IrBlock::AddSuccessor(bottom, header);
  IrBlock::AddSuccessor(header, exit);
  // Nothing writes 1 and 2 before this read, so 1 must be live on entry to the graph, while 5 is
  // born here.
  Temp(g->entryBlock, 17, 5, {1, 2});
  Temp(top, 17, 3, {5, 1});     // reads 5 at the top of the body
  Temp(bottom, 17, 5, {3, 3});  // and writes it at the bottom
  Temp(bottom, 17, 4, {4, 2});  // read before written: in gen as well as kill
  Temp(exit, 17, 7, {5, 4});
  const std::string before = DumpGraph(*g);

  g->LiveValuesPass();
  EXPECT_TRUE(Has(header->liveIn, 5));
  // Both ways out of the header lead to a read of 4 before a write: in exit, and in bottom by way
  // of top.
  EXPECT_TRUE(Has(header->liveIn, 4));
  EXPECT_TRUE(Has(bottom->liveOut, 5));
  EXPECT_FALSE(Has(bottom->liveIn, 5)) << "written there before any read";
  EXPECT_FALSE(Has(bottom->used, 5));
  EXPECT_TRUE(Has(bottom->defined, 5));
  EXPECT_TRUE(Has(bottom->used, 4));
  EXPECT_TRUE(Has(top->used, 5));
  // Top writes 3 itself and bottom reads it, so its life starts inside top.
  EXPECT_FALSE(Has(top->liveIn, 3));
  EXPECT_TRUE(Has(g->entryBlock->liveOut, 5));
  EXPECT_FALSE(Has(g->entryBlock->liveIn, 5));
  EXPECT_TRUE(Has(g->entryBlock->liveIn, 1));
  EXPECT_FALSE(Has(exit->liveOut, 5));
  // The header's live-in set flows back into bottom over the back edge, so a single sweep cannot
  // settle the sets.
  EXPECT_GE(g->liveValueIterations, 2u);
  EXPECT_LE(g->liveValueIterations, 3u) << "one loop level: about depth + 2 passes";
  EXPECT_EQ(DumpGraph(*g), before) << "an analysis: the IR stays as it was";
}

TEST_F(LivenessTest, RegistersOfOtherTypesAndNegativeNumbersStayOut) {
  g->flags[0] &= ~kGraphSsa;
  IrInst* i = Temp(g->entryBlock, 17, 2, {-3, 1});
  // Source 2 keeps number 1 but is no longer a temporary, and source 1 is negative, so neither may
  // set a live-in bit.
  i->SetOperandNumberType(2, 1, kTypeOutput);
  g->LiveValuesPass();
  EXPECT_FALSE(Has(g->entryBlock->liveIn, 1));
  EXPECT_TRUE(Has(g->entryBlock->defined, 2));
  EXPECT_EQ(static_cast<BitVector*>(g->entryBlock->liveIn)->PopCount(), 0u);
}

struct LaneTest : ComponentPassTest {
  // Gives the lowest component written, with x as 0, or -1 when none is.
  static int32_t Lane(const IrInst* i) {
    for (int32_t c = 0; c < 4; ++c)
      if (i->DestWritesComponent(uint32_t(c))) return c;
    return -1;
  }
};

TEST_F(LaneTest, ThreeLiveScalarsTakeTheLeastUsedLanes) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* c = Input();
  IrInst* x1 = Op(17, kWriteX, {{a}, {b}});
  IrInst* y1 = Op(17, kWriteX, {{b}, {c}});
  // Source 2 takes component y in position 0. After the move to lane z that entry must stand in
  // position 2.
  IrInst* z1 = Op(17, kWriteX, {{a}, {c, MakeSelector(1, 4, 4, 4)}});
  IrInst* r1 = Op(17, kWriteX, {{x1, kSelReplicateX}, {y1, kSelReplicateX}});
  Root(Op(17, kWriteX, {{r1, kSelReplicateX}, {z1, kSelReplicateX}}, kTypeOutput));
  const auto before = Meanings();

  g->ValueRangesPass();
  EXPECT_EQ(Lane(x1), 0);
  EXPECT_EQ(Lane(y1), 1);
  EXPECT_EQ(Lane(z1), 2);
  EXPECT_EQ(z1->GetOperandSwizzle(2), MakeSelector(4, 4, 1, 4)) << "the old component's selector moves along";
  // The word holds one byte per component, so lane y gives 1 << 8 = 0x100 and lane z gives 1 << 16
  // = 0x10000.
  EXPECT_EQ(y1->NeededWord(), 0x100u) << "the needed components follow the lane";
  EXPECT_EQ(z1->NeededWord(), 0x10000u);
  EXPECT_EQ(r1->GetOperandSwizzle(2), MakeSelector(1, 1, 1, 1)) << "users read the new lane";
  EXPECT_EQ(Meanings(), before);
}

TEST_F(LaneTest, ValuesThatMustKeepTheirComponentStay) {
  IrInst* a = Input();
  IrInst* busy = Op(17, kWriteX, {{a}, {a}});  // keeps lane x in use
  IrInst* fed = Op(17, kWriteX, {{a}, {a}});
  Op(272, kWriteX, {{fed, kSelReplicateX}});
  IrInst* low = Op(17, kWriteX, {{a}, {a}});
  IrInst* chain = Op(17, kWriteY, {{a}, {a}});
  // The chain writes y and takes its other components from low, so low's x and the chain's y form
  // one value that the root reads together.
  chain->SetTrailingSource(low, false);
  Root(Op(17, kWriteXY, {{busy, kSelReplicateX}, {chain, MakeSelector(0, 1, 4, 4)}}, kTypeOutput));
  Root(Op(17, kWriteX, {{fed}, {a}}, kTypeOutput));
  const auto before = Meanings();

  g->ValueRangesPass();
  EXPECT_EQ(Lane(busy), 0);
  EXPECT_EQ(Lane(fed), 0) << "feeds IR 272";
  EXPECT_EQ(Lane(low), 0) << "a chain writing x and y together";
  EXPECT_EQ(Lane(chain), 1);
  EXPECT_EQ(Meanings(), before);
}

}  // namespace
