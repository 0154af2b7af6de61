// Index slots: loop-counter-type definitions read their value through a component of an index
// register that an index load fills; the slots per block, their reuse and their release.
#include <gtest/gtest.h>

#include "list_scheduler.h"
#include "sched_fixture.h"
#include "sched_internal.h"

namespace {

struct SchedIndexSlot : SchedFixture {
  ListScheduler s;
  uint32_t aluOp = 0;
  bool started = false;
  void Start(uint32_t kind) {
    UseKind(kind);
    aluOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    s.Construct(g);
    s.group = ArenaNew<SchedGroup>(context->PassArena());
    s.group->members = GrowArray::Create(context->PassArena(), 4);
    started = true;
  }
  void TearDown() override {
    if (started) {
      SchedFreeArray(s.group->members);
      ArenaDelete(s.group);
      s.group = nullptr;
      s.Destroy();
    }
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  IrBlock* NewBlock() {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, b);
    IrBlock::AddSuccessor(g->entryBlock, b);
    return b;
  }
  SchedNode* Node(IrInst* i) { return s.NewNode(i, nullptr, 0); }
  // A loop-counter definition reading component x of value, with one consumer not yet placed.
  SchedNode* CounterDef(IrInst* value, SchedNode** consumer) {
    SchedNode* n = Node(Inst(aluOp, 0x1, {{value, kSelReplicateX}}, kRtLoop));
    SchedNode* c = Node(Inst(aluOp, 0x1, {{n->inst, kSelReplicateX}}));
    const uint8_t x[4] = {1, 0, 0, 0};
    s.AddEdge(n, c, 1, 0, x);
    if (consumer) *consumer = c;
    return n;
  }
};

TEST_F(SchedIndexSlot, ABlockWritingAUavRegisterHasOneSlotAndTheNextBlockAllAgain) {
  Start(7);  // the first generation has four slots
  IrBlock* withUav = NewBlock();
  withUav->AppendInstr(Inst(aluOp, 0x1, {}, kRtUav));
  IrBlock* plain = NewBlock();
  plain->AppendInstr(Inst(aluOp, 0x1));
  s.BuildGraph(withUav);
  EXPECT_EQ(s.IndexSlotCount(), 1u);
  s.BuildGraph(plain);
  EXPECT_EQ(s.IndexSlotCount(), 4u) << "the single slot belongs to the UAV block only";
}

TEST_F(SchedIndexSlot, DefinitionsOfOneValueShareASlotAndOthersTakeTheNext) {
  Start(7);
  IrInst* v = Inst(aluOp, 0xF);
  IrInst* w = Inst(aluOp, 0xF);
  SchedNode* c1 = nullptr;
  SchedNode* d1 = CounterDef(v, &c1);
  ASSERT_TRUE(s.TakeIndexSlot(d1, 0));
  SchedNode* holder = s.IndexSlotNode(0);
  ASSERT_NE(holder, nullptr);
  IrInst* load = holder->inst;
  EXPECT_EQ(d1->inst->SourceDef(1), load) << "the definition reads through the index load";
  EXPECT_EQ(load->OperandRegType(0), 35);
  EXPECT_EQ(load->ops[0].number, 0);
  EXPECT_EQ(SchedWriteBits(load), 0x1u) << "slot 0 is component x of index register 0";
  EXPECT_EQ(load->SourceDef(1), v);
  EXPECT_EQ(holder->cycle, s.cycle) << "the load is placed at once";
  bool consumerWaitsForLoad = false;
  for (uint32_t e = 0; e < c1->in.count; ++e) consumerWaitsForLoad |= c1->in.data[e]->from == holder;
  EXPECT_TRUE(consumerWaitsForLoad);

  const uint32_t nodes = s.NodeCount();
  SchedNode* d2 = CounterDef(v, nullptr);
  ASSERT_TRUE(s.TakeIndexSlot(d2, 0));
  EXPECT_EQ(d2->inst->SourceDef(1), load) << "the same value and component reuse the slot";
  EXPECT_EQ(s.NodeCount(), nodes + 2) << "no second load (the two new nodes are the definition and its consumer)";

  SchedNode* d3 = CounterDef(w, nullptr);
  ASSERT_TRUE(s.TakeIndexSlot(d3, 0));
  SchedNode* second = s.IndexSlotNode(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->inst->SourceDef(1), w);
  EXPECT_EQ(SchedWriteBits(second->inst), 0x2u) << "slot 1 is component y";
}

TEST_F(SchedIndexSlot, TheOnlySlotIsTakenOverOnlyOnceItsHolderHasNoUseLeft) {
  Start(7);
  IrBlock* b = NewBlock();
  b->AppendInstr(Inst(aluOp, 0x1, {}, kRtUav));
  s.BuildGraph(b);
  ASSERT_EQ(s.IndexSlotCount(), 1u);
  IrInst* v = Inst(aluOp, 0xF);
  IrInst* w = Inst(aluOp, 0xF);
  SchedNode* c1 = nullptr;
  ASSERT_TRUE(s.TakeIndexSlot(CounterDef(v, &c1), 0));
  SchedNode* first = s.IndexSlotNode(0);
  ASSERT_NE(first, nullptr);
  s.cycle += 1;
  s.model->CloseGroup();
  SchedNode* other = CounterDef(w, nullptr);
  EXPECT_FALSE(s.TakeIndexSlot(other, 0)) << "the consumer of x still reads the first load";
  EXPECT_EQ(s.IndexSlotNode(0), first);
  first->usesLeft[0] = 0;
  ASSERT_TRUE(s.TakeIndexSlot(other, 0));
  EXPECT_NE(s.IndexSlotNode(0), first);
  EXPECT_EQ(s.IndexSlotNode(0)->inst->SourceDef(1), w);
}

TEST_F(SchedIndexSlot, AReleasedSlotsStillNeededUserReadsTheValueAgain) {
  Start(7);
  IrInst* v = Inst(aluOp, 0xF);
  SchedNode* consumer = nullptr;
  SchedNode* d = CounterDef(v, &consumer);
  ASSERT_TRUE(s.TakeIndexSlot(d, 0));
  d->cycle = s.cycle;
  IrInst* load = s.IndexSlotNode(0)->inst;
  const uint32_t nodes = s.NodeCount();
  s.cycle += 1;
  s.ReleaseSlots();
  EXPECT_EQ(s.IndexSlotNode(0), nullptr);
  ASSERT_EQ(s.NodeCount(), nodes + 1);
  SchedNode* clone = s.NodeAt(nodes);
  EXPECT_EQ(clone->inst->SourceDef(1), v) << "the clone reads the value, not the released load";
  EXPECT_EQ(clone->inst->GetOperandSwizzle(1), load->GetOperandSwizzle(1));
  EXPECT_EQ(consumer->inst->SourceDef(1), clone->inst);
  EXPECT_EQ(d->usesLeft[0], 0);
  EXPECT_EQ(clone->usesLeft[0], 1);
}

}  // namespace
