// Index slots: loop-counter-type definitions read their value through a component of an index
// register that an index load fills; the slots per block, their reuse and their release.
#include <gtest/gtest.h>

#include "list_scheduler.h"
#include "sched_fixture.h"
#include "sched_internal.h"
#include "sched_graph_check.h"

namespace {

struct SchedIndexSlot : SchedFixture {
  ListScheduler s;
  uint32_t aluOp = 0, counterOp = 0;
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
  // A loop-counter definition reading component x of value, with one consumer not yet placed;
  // counter writers carry descriptor byte 20 bit 0x02, as the real ones do.
  SchedNode* CounterDef(IrInst* value, SchedNode** consumer) {
    if (!counterOp) counterOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb4, 0x02}});
    SchedNode* n = Node(Inst(counterOp, 0x1, {{value, kSelReplicateX}}, kRtLoop));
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

// Every slot taken and done with: the earliest placed holder's slot is the one replaced, unless
// (without capability 0x200) a slot of the same index register already loads the value, whose
// readers were done by then.
struct SchedIndexSlotReplace : SchedIndexSlot {
  // Which slot a load of v.z takes once slots 0 to 3 hold w.x, u.x, v.y and t.x, all done with.
  uint32_t SlotTaken(bool capability) {
    Start(7);
    if (capability) context->target->capabilityFlags |= 0x200;
    else context->target->capabilityFlags &= ~0x200u;
    IrInst* v = Inst(aluOp, 0xF);
    auto def = [&](IrInst* value, uint8_t c) { return Node(Inst(aluOp, 0x1, {{value, MakeSelector(c, c, c, c)}}, kRtLoop)); };
    for (IrInst* value : {Inst(aluOp, 0xF), Inst(aluOp, 0xF), v, Inst(aluOp, 0xF)})
      if (!s.TakeIndexSlot(def(value, value == v ? 1 : 0), 0)) return 99;
    for (uint32_t k = 0; k < 4; ++k)
      if (!s.IndexSlotNode(k) || s.IndexSlotNode(k)->usesLeft[k]) return 98;
    SchedNode* before[4];
    for (uint32_t k = 0; k < 4; ++k) before[k] = s.IndexSlotNode(k);
    s.cycle += 1;
    s.model->CloseGroup();
    if (!s.TakeIndexSlot(def(v, 2), 0)) return 97;  // v.z is not v.y: a new load
    uint32_t taken = 96;
    for (uint32_t k = 0; k < 4; ++k)
      if (s.IndexSlotNode(k) != before[k]) taken = taken == 96 && s.IndexSlotNode(k)->inst->SourceDef(1) == v ? k : 95;
    return taken;
  }
};

TEST_F(SchedIndexSlotReplace, WithoutCapability0x200TheSlotLoadingTheSameValueIsTaken) { EXPECT_EQ(SlotTaken(false), 2u); }

TEST_F(SchedIndexSlotReplace, WithCapability0x200TheEarliestPlacedHoldersSlotIsTaken) { EXPECT_EQ(SlotTaken(true), 0u); }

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

// The one slot's holder is still read: the fallback moves its user's readers to a copy, and the
// copy, not the readers, keeps the slot in use.
TEST_F(SchedIndexSlot, TheFallbackMovesTheSlotsReadersToACopy) {
  Start(7);
  IrBlock* b = NewBlock();
  b->AppendInstr(Inst(aluOp, 0x1, {}, kRtUav));
  s.BuildGraph(b);
  ASSERT_EQ(s.IndexSlotCount(), 1u);
  IrInst* v = Inst(aluOp, 0xF);
  SchedNode* consumer = nullptr;
  SchedNode* d = CounterDef(v, &consumer);
  ASSERT_TRUE(s.TakeIndexSlot(d, 0));
  d->cycle = s.cycle;
  s.ReleaseSuccessors(d);
  SchedNode* holder = s.IndexSlotNode(0);
  ASSERT_NE(holder, nullptr);
  s.cycle += 1;
  s.model->CloseGroup();
  const uint32_t nodes = s.NodeCount();
  EXPECT_EQ(SchedGraphFault(s), "") << "before";
  s.IndexSlotFallback();
  ASSERT_EQ(s.NodeCount(), nodes + 1);
  SchedNode* copy = s.NodeAt(nodes);
  EXPECT_EQ(copy->inst->Opcode(), 48u);
  EXPECT_EQ(copy->inst->SourceDef(1), d->inst);
  EXPECT_EQ(consumer->inst->SourceDef(1), copy->inst) << "the reader takes the copy";
  for (uint32_t e = 0; e < consumer->in.count; ++e) EXPECT_NE(consumer->in.data[e]->from, holder) << "nor waits for the slot";
  bool copyHoldsSlot = false;
  for (uint32_t e = 0; e < holder->out.count; ++e) copyHoldsSlot |= holder->out.data[e]->to == copy;
  EXPECT_TRUE(copyHoldsSlot);
  EXPECT_EQ(holder->usesLeft[0], 1) << "one reader of the slot: the copy";
  EXPECT_EQ(SchedGraphFault(s), "");
}

}  // namespace

#include "sched_list_fixture.h"

namespace {

// Whole blocks through the scheduler: loop-counter-type definitions go only through index slots.
struct SchedIndexSlotBlock : SchedListFixture {
  IrInst* value = nullptr;
  std::vector<IrInst*> defs, users;
  // Counter writers carry descriptor byte 20 bit 0x02, as the real ones do.
  uint32_t CounterOp() { return NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb4, 0x02}}); }
  // A definition of type reading component x of v, and a kept consumer of it.
  void Counter(IrInst* v, int32_t type = kRtLoop) {
    IrInst* d = Add(Inst(CounterOp(), 0x1, {{v, kSelReplicateX}}, type), false);
    defs.push_back(d);
    users.push_back(Add(Inst(aluOp, 0x1, {{d, kSelReplicateX}})));
  }
  int64_t At(const std::vector<IrInst*>& order, const IrInst* i) const {
    return std::find(order.begin(), order.end(), i) - order.begin();
  }
  // Groups end at an instruction without the continuation flag.
  int32_t GroupOf(const std::vector<IrInst*>& order, const IrInst* i) const {
    int32_t g = 0;
    for (const IrInst* k : order) {
      if (k == i) return g;
      if (!(k->flags[0] & kIfJoinsNext)) ++g;
    }
    return -1;
  }
};

TEST_F(SchedIndexSlotBlock, DefinitionsReadTheirValueThroughTheSlotsIndexLoads) {
  Use(7);
  IrInst* v = Add(Inst(aluOp, 0xF), false);
  IrInst* w = Add(Inst(aluOp, 0xF), false);
  Counter(v);
  Counter(v);
  Counter(w);
  ListScheduler s;
  ASSERT_NO_THROW(s.Run(g));
  EXPECT_EQ(context->resultCode, 0u);
  const std::vector<IrInst*> order = Order();
  std::vector<IrInst*> loads;
  for (IrInst* i : order)
    if (i->OperandRegType(0) == 35) loads.push_back(i);
  ASSERT_EQ(loads.size(), 2u) << "one load per value: the second definition of v shares the first's slot";
  for (size_t k = 0; k < defs.size(); ++k) {
    IrInst* load = defs[k]->SourceDef(1);
    ASSERT_NE(load, nullptr);
    ASSERT_EQ(load->OperandRegType(0), 35) << "definition " << k << " reads an index register";
    EXPECT_EQ(load->SourceDef(1), k < 2 ? v : w);
    EXPECT_EQ(load->ops[0].number, 0) << "slots 0 and 1 are components of index register 0";
    const uint32_t c = SchedWriteBits(load) == 0x1 ? 0 : 1;
    EXPECT_EQ(defs[k]->GetOperandSwizzle(1), c * 0x01010101u) << "the definition reads the slot's component";
    ASSERT_LT(At(order, users[k]), int64_t(order.size()));
    EXPECT_LT(At(order, load), At(order, users[k]));
    EXPECT_LE(GroupOf(order, load), GroupOf(order, defs[k])) << "the load goes with its first reader's group or before";
  }
  EXPECT_NE(SchedWriteBits(defs[0]->SourceDef(1)), SchedWriteBits(defs[2]->SourceDef(1))) << "two slots, two components";
}

// A block writing a UAV register has one slot: the second value's definition waits until the
// first value's readers are done with it, then takes the slot over.
TEST_F(SchedIndexSlotBlock, TheSingleSlotServesOneValueAtATime) {
  Use(7);
  IrInst* v = Add(Inst(aluOp, 0xF), false);
  IrInst* w = Add(Inst(aluOp, 0xF), false);
  Counter(v, kRtUav);
  Counter(w, kRtUav);
  ListScheduler s;
  ASSERT_NO_THROW(s.Run(g));
  EXPECT_EQ(context->resultCode, 0u);
  const std::vector<IrInst*> order = Order();
  IrInst* first = defs[0]->SourceDef(1);
  IrInst* second = defs[1]->SourceDef(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->OperandRegType(0), 35);
  ASSERT_EQ(second->OperandRegType(0), 35);
  EXPECT_NE(first, second);
  EXPECT_EQ(SchedWriteBits(first), 0x1u);
  EXPECT_EQ(SchedWriteBits(second), 0x1u) << "both loads take slot 0";
  const IrInst* early = At(order, first) < At(order, second) ? first : second;
  const IrInst* earlyUser = early == first ? users[0] : users[1];
  const IrInst* late = early == first ? second : first;
  EXPECT_LT(At(order, earlyUser), At(order, late)) << "the slot is reloaded only after its reader";
}

// One slot and a reader of two counter-type values: the second waits for the slot, the fallback
// copies the first definition's value out for the reader, and the slot is then reloaded.
TEST_F(SchedIndexSlotBlock, AReaderOfTwoValuesThroughOneSlotGetsACopyOfTheFirst) {
  Use(7);
  IrInst* v = Add(Inst(aluOp, 0xF), false);
  IrInst* w = Add(Inst(aluOp, 0xF), false);
  const uint32_t counterOp = CounterOp();
  IrInst* d1 = Add(Inst(counterOp, 0x1, {{v, kSelReplicateX}}, kRtUav), false);
  IrInst* d2 = Add(Inst(counterOp, 0x1, {{w, kSelReplicateX}}, kRtUav), false);
  IrInst* u = Add(Inst(aluOp, 0x1, {{d1, kSelReplicateX}, {d2, kSelReplicateX}}));
  ListScheduler s;
  ASSERT_NO_THROW(s.Run(g));
  EXPECT_EQ(context->resultCode, 0u);
  const std::vector<IrInst*> order = Order();
  IrInst* first = u->SourceDef(1);
  ASSERT_NE(first, nullptr);
  IrInst* l1 = d1->SourceDef(1);
  IrInst* l2 = d2->SourceDef(1);
  ASSERT_NE(l1, nullptr);
  ASSERT_NE(l2, nullptr);
  ASSERT_EQ(l1->OperandRegType(0), 35);
  ASSERT_EQ(l2->OperandRegType(0), 35);
  // Whichever definition came first, the reader reads its value from a copy made before the reload.
  const bool oneFirst = At(order, l1) < At(order, l2);
  IrInst* early = oneFirst ? d1 : d2;
  IrInst* copy = u->SourceDef(oneFirst ? 1 : 2);
  ASSERT_NE(copy, early) << "the reader no longer reads the index register of the slot reloaded since";
  EXPECT_EQ(copy->Opcode(), 48u);
  EXPECT_EQ(copy->SourceDef(1), early);
  EXPECT_LT(At(order, copy), At(order, oneFirst ? l2 : l1)) << "the copy reads the slot before it is reloaded";
  EXPECT_EQ(u->SourceDef(oneFirst ? 2 : 1), oneFirst ? d2 : d1);
  EXPECT_LT(At(order, u), int64_t(order.size()));
}

// A write of a counter-type register whose descriptor lacks the counter bit is ordinary work: it
// keeps reading its value and takes no index slot.
TEST_F(SchedIndexSlotBlock, AWriteOfACounterTypeWithoutTheCounterBitReadsItsValueDirectly) {
  for (int32_t type : {kRtLoop, kRtSmb, kRtUav}) {
    SCOPED_TRACE(type);
    Use(7);
    IrInst* v = Add(Inst(aluOp, 0xF), false);
    IrInst* d = Add(Inst(aluOp, 0x1, {{v, kSelReplicateX}}, type), false);
    IrInst* u = Add(Inst(aluOp, 0x1, {{d, kSelReplicateX}}));
    ListScheduler s;
    ASSERT_NO_THROW(s.Run(g));
    EXPECT_EQ(context->resultCode, 0u);
    EXPECT_EQ(d->SourceDef(1), v);
    for (IrInst* i : Order()) EXPECT_NE(i->OperandRegType(0), 35) << "no index load";
    const std::vector<IrInst*> order = Order();
    EXPECT_LT(At(order, d), At(order, u));
    TearDown();
    SetUp();
  }
}

// On targets that read queue results at a fresh clause, a placed clause start (flag 0x400) ends
// the index loads of earlier cycles at once; elsewhere, and without the flag, the slot stays
// until the cycle advance.
TEST_F(SchedIndexSlotBlock, APlacedClauseStartReleasesTheSlotsOfEarlierCycles) {
  struct Row {
    bool queryC, clauseStart, released;
  };
  for (const Row& row : {Row{true, true, true}, Row{true, false, false}, Row{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "query " << row.queryC << " flag " << row.clauseStart);
    Use();
    testTarget.queryC = row.queryC;
    defs.clear();
    users.clear();
    context->SetOption(46);
    IrInst* v = Add(Inst(aluOp, 0xF), false);
    Counter(v);
    IrInst* later = Add(Inst(aluOp, 0x1));
    ListScheduler s;
    Prepare(s);
    s.BuildGraph(b);
    s.ComputePriorities(0);
    static_cast<AluGroupModel*>(s.model)->Reset();
    SchedNode* d = s.NodeOf(defs[0]);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(s.TakeIndexSlot(d, 0));
    ASSERT_NE(s.IndexSlotNode(0), nullptr);
    s.model->CloseGroup();
    s.cycle += 1;
    SchedNode* x = s.NodeOf(later);
    if (x->list) x->list->Remove(x);
    if (row.clauseStart) later->flags[0] |= kIfClauseStart;
    s.PlaceNode(x);
    ASSERT_EQ(bool(later->flags[0] & kIfClauseStart), row.clauseStart) << "the model kept the clause open";
    EXPECT_EQ(s.IndexSlotNode(0) == nullptr, row.released);
    s.ReleaseNodes();
    s.ReleaseTables();
    s.Destroy();
    TearDown();
    SetUp();
  }
}

}  // namespace
