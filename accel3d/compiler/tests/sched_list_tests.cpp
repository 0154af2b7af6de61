// The list scheduler on one block: the dependence graph, priorities, the cycle loop's groups and
// the registers values take while they are scheduled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "list_scheduler.h"
#include "sched_fixture.h"
#include "sched_graph_check.h"
#include "sched_list_fixture.h"
#include "sched_internal.h"

namespace {

struct SchedList_ : SchedListFixture {};

TEST_F(SchedList_, ReorderingOffChainsEveryNodeAndKeepsProgramOrder) {
  Use();
  context->ClearOption(46);
  std::vector<IrInst*> made;
  for (int i = 0; i < 6; ++i) made.push_back(Add(Inst(aluOp, 0x1)));
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  EXPECT_EQ(Count(s, kEdgeOrderedWrite), 5);
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
  // A marker-kind predecessor (byte 16 bit 0x40) is not chained to its successor.
  uint32_t markerOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb0, 0x40}});
  made[2]->SetOpcode(markerOp);
  ListScheduler t;
  Prepare(t);
  t.BuildGraph(b);
  EXPECT_EQ(Count(t, kEdgeOrderedWrite), 4);
  t.ReleaseNodes();
  t.ReleaseTables();
  t.Destroy();
  made[2]->SetOpcode(aluOp);
  ListScheduler r;
  r.Run(g);
  EXPECT_EQ(Order(), made);
}

TEST_F(SchedList_, PartialWritesGiveDisjointDataEdgesAndTiesBetweenOverlaps) {
  Use();
  context->SetOption(46);
  IrInst* w1 = Add(Inst(aluOp, 0x3));
  IrInst* w2 = Add(Inst(aluOp, 0x6, {{w1, kSelIdentity}}));
  w2->flags[0] |= 0x100;  // trailing source: the older write of the same value
  IrInst* w3 = Add(Inst(aluOp, 0x8, {{w2, kSelIdentity}}));
  w3->flags[0] |= 0x100;
  IrInst* user = Add(Inst(aluOp, 0x1, {{w3, kSelIdentity}}));
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  SchedNode* u = s.NodeOf(user);
  ASSERT_NE(u, nullptr);
  uint32_t seen = 0;
  int data = 0;
  for (uint32_t e = 0; e < u->in.count; ++e) {
    const SchedEdge* edge = u->in.data[e];
    if (edge->kind != kEdgeData) continue;
    ++data;
    EXPECT_EQ(seen & edge->MaskBits(), 0u) << "masks are disjoint";
    seen |= edge->MaskBits();
  }
  EXPECT_EQ(data, 3);
  EXPECT_EQ(seen, 0xFu);
  // w2 (y, z) overlaps w1 (x, y) on y: the older write stays first.
  bool tie = false;
  for (uint32_t e = 0; e < s.NodeOf(w1)->out.count; ++e) {
    const SchedEdge* edge = s.NodeOf(w1)->out.data[e];
    tie |= edge->kind == kEdgePartialTie && edge->to == s.NodeOf(w2);
  }
  EXPECT_TRUE(tie);
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
}

TEST_F(SchedList_, FixedLocationReadsPrecedeTheLaterWriteAndLoopCarriedDefinitionsGiveNoEdge) {
  Use();
  context->SetOption(46);
  IrInst* first = Add(Inst(aluOp, 0xF, {}, 93));
  first->AddUse();
  first->uses = GrowArray::Create(context->PassArena(), 2);
  first->uses->Append(1);
  IrInst* r1 = Add(Inst(aluOp, 0x1, {{first, kSelXXXX}}));
  IrInst* r2 = Add(Inst(aluOp, 0x1, {{first, kSelXXXX}}));
  IrInst* later = Add(Inst(aluOp, 0xF, {}, 93));
  later->uses = first->uses;
  later->SetOperandNumberType(0, first->ops[0].number, 93);
  // A read of a definition later in the block (a loop-carried value).
  IrInst* carried = Inst(aluOp, 0x1);
  IrInst* reader = Add(Inst(aluOp, 0x1, {{carried, kSelXXXX}}));
  Add(carried);
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  int toLater = 0;
  for (IrInst* r : {r1, r2})
    for (uint32_t e = 0; e < s.NodeOf(r)->out.count; ++e) {
      const SchedEdge* edge = s.NodeOf(r)->out.data[e];
      toLater += edge->kind == kEdgeReadBeforeWrite && edge->to == s.NodeOf(later);
    }
  EXPECT_EQ(toLater, 2);
  EXPECT_EQ(s.NodeOf(reader)->in.count, 0u);
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
}

// Which edges of one kind leave from and where they go, by instruction.
bool HasEdge(const ListScheduler& s, const IrInst* from, const IrInst* to, int32_t kind) {
  const SchedNode* f = s.NodeOf(from);
  for (uint32_t e = 0; f && e < f->out.count; ++e)
    if (f->out.data[e]->kind == kind && f->out.data[e]->to->inst == to) return true;
  return false;
}

TEST_F(SchedList_, LocationOrderLooksThroughAddressWritesMoveLikeWritersAndThreadIdReads) {
  Use();
  context->SetOption(46);
  GrowArray* used = GrowArray::Create(context->PassArena(), 2);
  used->Append(1);
  auto fixed = [&](IrInst* i, int32_t number) {
    i->uses = used;
    i->flags[0] |= kIfHasRegister;
    i->SetOperandNumberType(0, number, i->OperandRegType(0));
    return i;
  };
  // An address write after another one of the same register: the earlier write goes before the
  // value the later one is made from, or before the SMB write that value reads.
  IrInst* early = Add(fixed(Inst(aluOp, 0x1, {}, kRtAddr), 7));
  IrInst* base = Add(Inst(aluOp, 0x1));
  IrInst* smb = Add(Inst(aluOp, 0x1, {}, kRtSmb));
  IrInst* from = Add(Inst(aluOp, 0x1, {{base, kSelXXXX}, {smb, kSelXXXX}}));
  IrInst* late = Add(fixed(Inst(aluOp, 0x1, {{from, kSelXXXX}}, kRtAddr), 7));
  // The same with the value made before the earlier write: the write itself is ordered.
  IrInst* before = Add(Inst(aluOp, 0x1));
  IrInst* early2 = Add(fixed(Inst(aluOp, 0x1, {}, kRtAddr), 8));
  IrInst* late2 = Add(fixed(Inst(aluOp, 0x1, {{before, kSelXXXX}}, kRtAddr), 8));
  // A read of a fixed location and a later move-like write of it: the read goes before the value
  // the move copies.
  uint32_t moveOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb0, 0x02}});
  IrInst* loc = Add(fixed(Inst(aluOp, 0xF, {}, 93), 1));
  IrInst* reader = Add(Inst(aluOp, 0x1, {{loc, kSelXXXX}}));
  IrInst* copied = Add(Inst(aluOp, 0x1));
  IrInst* move = Add(fixed(Inst(moveOp, 0xF, {{copied, kSelIdentity}}, 93), 1));
  // Thread-id values: a read (not through the last source) waits for nothing but stays before
  // the next thread-id write.
  IrInst* tid1 = Add(Inst(aluOp, 0x1, {}, kRtITid));
  IrInst* other = Add(Inst(aluOp, 0x1));
  IrInst* tidRead = Add(Inst(aluOp, 0x1, {{tid1, kSelXXXX}, {other, kSelXXXX}}));
  IrInst* lastOnly = Add(Inst(aluOp, 0x1, {{other, kSelXXXX}, {tid1, kSelXXXX}}));
  IrInst* tid2 = Add(Inst(aluOp, 0x1, {}, kRtITid));
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  EXPECT_TRUE(HasEdge(s, early, smb, kEdgeOrderedWrite));
  EXPECT_FALSE(HasEdge(s, early, late, kEdgeOrderedWrite));
  EXPECT_TRUE(HasEdge(s, early2, late2, kEdgeOrderedWrite));
  EXPECT_FALSE(HasEdge(s, early2, before, kEdgeOrderedWrite)) << "no edge back to an earlier node";
  EXPECT_TRUE(HasEdge(s, reader, copied, kEdgeReadBeforeWrite));
  EXPECT_FALSE(HasEdge(s, reader, move, kEdgeReadBeforeWrite));
  EXPECT_TRUE(HasEdge(s, tidRead, tid2, kEdgeThreadId));
  EXPECT_FALSE(HasEdge(s, lastOnly, tid2, kEdgeThreadId));
  // Every edge runs forward in program order: none closes a cycle.
  for (uint32_t k = 0; k < s.NodeCount(); ++k)
    for (uint32_t e = 0; e < s.NodeAt(k)->out.count; ++e) EXPECT_LT(s.NodeAt(k)->index, s.NodeAt(k)->out.data[e]->to->index);
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
}

// A policy that names one instruction of a chain and one of a barrier by opcode.
struct OrderPolicy : SchedPolicyHw {
  uint32_t chainOp = 0, barrierOp = 0;
  using SchedPolicyHw::SchedPolicyHw;
  bool ExtraOrderChain(const IrInst* i) const override { return i->Opcode() == chainOp; }
  bool ExtraOrderBarrier(const IrInst* i) const override { return i->Opcode() == barrierOp; }
};

TEST_F(SchedList_, ThePolicysOrderedChainsKeepTheirMembersAndFollowersInOrder) {
  Use();
  context->SetOption(46);
  OrderPolicy policy(*context);
  policy.chainOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
  policy.barrierOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
  const uint32_t beforeBarrierOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb0, 0x20}});
  testTarget.schedPolicy = &policy;
  IrInst* c1 = Add(Inst(policy.chainOp, 0x1));
  IrInst* b1 = Add(Inst(policy.barrierOp, 0x1));
  IrInst* alu = Add(Inst(aluOp, 0x1));             // byte 16 bit 0x80: stays before the next chain member
  IrInst* early = Add(Inst(beforeBarrierOp, 0x1));  // byte 16 bit 0x20: stays before the next barrier
  IrInst* c2 = Add(Inst(policy.chainOp, 0x1));
  IrInst* b2 = Add(Inst(policy.barrierOp, 0x1));
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  EXPECT_TRUE(HasEdge(s, c1, c2, kEdgeFetchFence));
  EXPECT_TRUE(HasEdge(s, b1, b2, kEdgeFetchFence));
  EXPECT_TRUE(HasEdge(s, alu, c2, kEdgeFetchFence));
  EXPECT_TRUE(HasEdge(s, early, b2, kEdgeFetchFence));
  EXPECT_FALSE(HasEdge(s, c2, c2, kEdgeFetchFence));
  EXPECT_TRUE(HasEdge(s, b1, c2, kEdgeFetchFence)) << "any unfixed byte-16-0x80 node stays before the next chain member";
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
  testTarget.schedPolicy = realTarget->schedPolicy;
}

TEST_F(SchedList_, LongBlocksGetBarrierWindows) {
  Use();
  context->SetOption(46);
  for (uint32_t size : {5119u, 9000u}) {
    b->instrs.head.next = b->startMarker;
    b->startMarker->next = b->endMarker;
    b->endMarker->prev = b->startMarker;
    for (uint32_t i = 0; i < size; ++i) Add(Inst(aluOp, 0x1));
    ListScheduler s;
    Prepare(s);
    s.BuildGraph(b);
    if (size == 5119u) {
      EXPECT_EQ(s.NodeCount(), 5119u);
    } else {
      ASSERT_EQ(s.NodeCount(), 9002u);
      EXPECT_EQ(s.NodeAt(9000)->inst->Opcode(), 130u);
      EXPECT_EQ(s.NodeAt(9001)->inst->Opcode(), 130u);
      for (uint32_t k : {8192u, 8500u, 8999u}) {
        EXPECT_EQ(s.NodeAt(k)->in.count, 0u);
        EXPECT_EQ(s.NodeAt(k)->out.count, 0u);
      }
      EXPECT_EQ(s.NodeAt(100)->out.data[0]->to, s.NodeAt(9000));
      EXPECT_EQ(s.NodeAt(5000)->in.data[0]->from, s.NodeAt(9000));
    }
    s.ReleaseNodes();
    s.ReleaseTables();
    s.Destroy();
  }
}

TEST_F(SchedList_, FetchDepthAtTheLimitFails) {
  Use();
  testTarget.FetchDepthLimit = 1;
  uint32_t fetch = NewOp(0, 0, {{kFb0, 0x20}, {kFb6, 0x40}});
  IrInst* f1 = Add(Inst(fetch, 0xF));
  Add(Inst(fetch, 0xF, {{f1, kSelXXXX}}));
  ListScheduler s;
  EXPECT_THROW(s.Run(g), CompileExit);
  EXPECT_EQ(context->resultCode, 11u);
}

TEST_F(SchedList_, AFetchResourceIndexOf256OrMoreFails) {
  for (uint32_t index : {255u, 256u}) {
    SCOPED_TRACE(index);
    Use();
    uint32_t fetch = NewOp(0, 0, {{kFb0, 0x20}, {kFb0, 0x01}, {kFb6, 0x40}});
    IrInst* f = Add(Inst(fetch, 0xF));
    f->classData[0] = index;
    Add(Inst(aluOp, 0x1, {{f, kSelXXXX}}));
    Add(Inst(aluOp, 0x1));
    ListScheduler s;
    if (index < 256) {
      EXPECT_NO_THROW(s.Run(g));
    } else {
      EXPECT_THROW(s.Run(g), CompileExit);
      EXPECT_EQ(context->resultCode, 5u);
    }
    TearDown();
    SetUp();
  }
}

// Every node exactly once, after its predecessors plus latency; groups the model accepts from
// empty; flag 0x4 on all members but the last.
TEST_F(SchedList_, SeededBlocksScheduleSoundlyOnEveryModel) {
  for (uint32_t kind : {7u, 11u, 13u}) {
    SCOPED_TRACE(kind);
    Use(kind);
    context->SetOption(46);
    std::mt19937 rng(kind);
    std::vector<IrInst*> made;
    for (int i = 0; i < 60; ++i) {
      std::vector<SchedSource> src;
      for (int k = 0; k < 2 && !made.empty(); ++k) src.push_back({made[made.size() - 1 - rng() % std::min<size_t>(made.size(), 6)], kSelXXXX});
      made.push_back(Add(Inst(aluOp, 1u << (rng() % 4), src)));
    }
    for (IrInst* i : made)
      for (uint32_t k = 1; k <= i->sourceCount; ++k) {
        uint8_t c = 0;
        while (!i->SourceDef(k)->DestWritesComponent(c)) ++c;
        i->SetOperandSwizzle(k, MakeSelector(c, 4, 4, 4));
      }
    // The block's height: every edge here is a data edge of latency 1.
    std::vector<int32_t> height(made.size(), 1);
    int32_t heightMax = 0;
    for (size_t k = made.size(); k-- > 0;) {
      for (size_t j = k + 1; j < made.size(); ++j)
        for (uint32_t q = 1; q <= made[j]->sourceCount; ++q)
          if (made[j]->SourceDef(q) == made[k]) height[k] = std::max(height[k], height[j] + 1);
      heightMax = std::max(heightMax, height[k]);
    }
    ListScheduler s;
    std::string fault;
    s.stepObserver = [](const ListScheduler* l, void* d) {
      auto* f = static_cast<std::string*>(d);
      if (f->empty()) *f = SchedGraphFault(*l);
    };
    s.stepObserverData = &fault;
    s.Run(g);
    EXPECT_EQ(fault, "") << "the graph after a cycle";
    std::vector<IrInst*> order = Order();
    ASSERT_EQ(order.size(), made.size());
    std::vector<IrInst*> sortedOrder = order, sortedMade = made;
    std::sort(sortedOrder.begin(), sortedOrder.end());
    std::sort(sortedMade.begin(), sortedMade.end());
    EXPECT_EQ(sortedOrder, sortedMade) << "every node placed exactly once";
    EXPECT_GE(s.totalCycles, heightMax);
    // Groups from the flags, then each replayed on an empty model.
    AluGroupModel* m = context->AluGroupModelOf();
    std::vector<int> groupOf(order.size());
    int gi = 0;
    std::vector<IrInst*> members;
    for (size_t k = 0; k < order.size(); ++k) {
      groupOf[k] = gi;
      members.push_back(order[k]);
      if (!(order[k]->flags[0] & kIfJoinsNext)) {
        m->Reset();
        for (IrInst* x : members) {
          EXPECT_TRUE(m->Fits(x));
          m->Place(x);
        }
        members.clear();
        ++gi;
      }
    }
    m->Reset();
    EXPECT_TRUE(members.empty()) << "the last instruction closes its group";
    for (size_t k = 0; k < order.size(); ++k)
      for (uint32_t q = 1; q <= order[k]->sourceCount; ++q) {
        auto at = std::find(order.begin(), order.end(), order[k]->SourceDef(q)) - order.begin();
        EXPECT_LT(groupOf[size_t(at)], groupOf[k]) << "a value is read a group after it is written";
      }
    EXPECT_LT(gi, int(made.size())) << "groups hold more than one instruction";
    TearDown();
    SetUp();
  }
}

// A model that refuses one instruction always must end the block with a failure, not a hang.
struct RefusingModel : AluGroupModelHw {
  IrInst* refused = nullptr;
  using AluGroupModelHw::AluGroupModelHw;
  bool Fits(IrInst* i) override { return i != refused && AluGroupModelHw::Fits(i); }
  // Never empty either, so no fallback takes it.
  bool IsGroupEmpty() const override { return false; }
};

TEST_F(SchedList_, ANodeTheModelNeverTakesFailsWithCode3) {
  Use();
  IrInst* a = Add(Inst(aluOp, 0x1));
  IrInst* refused = Add(Inst(aluOp, 0x1, {{a, kSelXXXX}}));
  Add(Inst(aluOp, 0x1, {{refused, kSelXXXX}}));
  RefusingModel model(*context, static_cast<ChipInfoGen1*>(realTarget));
  model.refused = refused;
  testTarget.aluGroupModel = &model;
  ListScheduler s;
  EXPECT_THROW(s.Run(g), CompileExit);
  EXPECT_EQ(context->resultCode, 3u);
  testTarget.aluGroupModel = realTarget->aluGroupModel;
}

TEST_F(SchedList_, ComparePriorityPutsCriticalFirstAndEqualNodesKeepReleaseOrder) {
  Use();
  ListScheduler s;
  s.Construct(g);
  SchedNode tall, crit, e1, e2;
  for (SchedNode* n : {&tall, &crit, &e1, &e2}) n->inst = Inst(aluOp, 0x1);
  tall.height = 9;
  crit.height = 2;
  crit.critical = true;
  EXPECT_GT(s.ComparePriority(&crit, &tall), 0);
  e1.position = e2.position = 3;
  SchedList list;
  s.InsertSorted(&list, &e1);
  s.InsertSorted(&list, &e2);
  EXPECT_EQ(list.first, &e1);
  EXPECT_EQ(SchedList::Next(&e1), &e2);
  list.Clear();
  s.Destroy();
}

TEST_F(SchedList_, AssignmentOffGivesEveryValueAFreshNumber) {
  Use();
  IrInst* a = Add(Inst(aluOp, 0x1));
  IrInst* c = Add(Inst(aluOp, 0x1, {{a, kSelXXXX}}));
  for (IrInst* i : {a, c}) i->uses = GrowArray::Create(context->PassArena(), 2), i->uses->Append(1);
  context->freshCounter = 500;
  ListScheduler s;
  s.Run(g);
  EXPECT_GE(a->ops[0].number, 500);
  EXPECT_GE(c->ops[0].number, 500);
  EXPECT_NE(a->ops[0].number, c->ops[0].number);
  EXPECT_FALSE(a->flags[0] & kIfHasRegister);
}

TEST_F(SchedList_, AParameterReaderWhoseRegisterIsStillReadWaitsWhenNoCopyCanBeMade) {
  Use();
  uint32_t queueOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb5, 0x40}});
  IrInst* p = Add(Inst(queueOp, 0x1, {}, kRtLdsParam));
  IrInst* r = Add(Inst(aluOp, 0x1, {{p, kSelXXXX}}));
  IrInst* through = Add(Inst(aluOp, 0x1, {{r, kSelXXXX}}));
  ListScheduler s;
  Prepare(s);
  s.ResetBlockState(b);
  s.BuildGraph(b);
  SchedNode* rn = s.NodeOf(r);
  ASSERT_NE(rn, nullptr);
  // r is to go into r3.x, which still holds a value with a reader to come.
  s.assignRegisters = true;
  RegWeb* web = s.NewWeb();
  web->reg = 3;
  rn->web = web;
  SchedNode holder;
  holder.inst = Inst(aluOp, 0x1);
  holder.usesLeft[0] = 1;
  ASSERT_GT(s.occupantCount, 3);
  s.occupant[0][3] = &holder;
  // A reader through a pass-through definition: SplitToCopy refuses such a node.
  const uint8_t x[4] = {1, 0, 0, 0};
  s.AddEdge(rn, s.NodeOf(through), 1, 1, x);
  s.aluReady.Append(rn);
  s.paramReaderX = rn;
  EXPECT_EQ(s.TakeParamReader(true), nullptr);
  EXPECT_EQ(rn->list, &s.aluReady) << "it stays for the ordinary selection";
  EXPECT_EQ(rn->web, web) << "no copy took its register";
  holder.usesLeft[0] = 0;
  EXPECT_EQ(s.TakeParamReader(true), rn) << "once the old value is read it goes";
  s.occupant[0][3] = nullptr;
  s.aluReady.Clear();
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
}

TEST_F(SchedList_, ChooseRegisterPrefersAPartlyUsedRegisterThatWastesLess) {
  Use();
  ListScheduler s;
  s.Construct(g);
  s.CreateTables();
  s.ResetBlockState(b);
  s.maxGeneral = 5;
  SchedNode holder;
  holder.inst = Inst(aluOp, 0x7);
  holder.usesLeft[0] = holder.usesLeft[1] = holder.usesLeft[2] = 1;
  for (uint32_t c = 0; c < 3; ++c) s.occupant[c][3] = &holder;
  EXPECT_EQ(s.ChooseRegister(0, 0x8), 3) << "only w free in r3: no waste";
  EXPECT_EQ(s.ChooseRegister(0, 0x1), 0) << "x is busy in r3";
  s.ReleaseTables();
  s.Destroy();
}

// At emission a value takes the register of least waste for the components it writes; one the
// target does not allow as it stands asks for all four.
TEST_F(SchedList_, AGroupValueTheTargetDoesNotAllowTakesAWholeRegister) {
  for (const bool allows : {true, false}) {
    SCOPED_TRACE(allows ? "allowed" : "not allowed");
    Use();
    testTarget.allows = allows;
    ListScheduler s;
    s.Construct(g);
    s.CreateTables();
    s.ResetBlockState(b);
    s.assignRegisters = true;
    s.maxGeneral = 5;
    SchedNode holder;
    holder.inst = Inst(aluOp, 0x1);
    holder.usesLeft[0] = 1;
    s.occupant[0][0] = &holder;  // r0.x still to be read
    IrInst* y = Inst(aluOp, 0x2);
    y->uses = GrowArray::Create(context->PassArena(), 2);
    y->uses->Append(1);
    SchedNode node;
    node.inst = y;
    SchedGroup group;
    group.lane[kLaneY] = &node;
    s.AssignGroupRegisters(&group);
    EXPECT_TRUE(y->flags[0] & kIfHasRegister);
    EXPECT_EQ(y->ops[0].number, allows ? 0 : 1);
    s.ReleaseTables();
    s.Destroy();
  }
}

}  // namespace

namespace {

void GiveUse(IrInst* i, CompileContext& c) {
  i->uses = GrowArray::Create(c.PassArena(), 2);
  i->uses->Append(1);
}

TEST_F(SchedList_, PartialWritersPlacedInOneGroupShareOneRegister) {
  Use();
  context->SetOption(46);
  context->schedulerAssignsRegisters = true;
  IrInst* x = Add(Inst(aluOp, 0x1), false);
  IrInst* y = Add(Inst(aluOp, 0x2, {{x, kSelIdentity}}), false);
  y->flags[0] |= 0x100;  // completes x's value
  IrInst* user = Add(Inst(aluOp, 0x1, {{y, MakeSelector(0, 1, 4, 4)}}));
  for (IrInst* i : {x, y, user}) GiveUse(i, *context);
  ListScheduler s;
  s.Run(g);
  EXPECT_TRUE(x->flags[0] & kIfHasRegister);
  EXPECT_TRUE(y->flags[0] & kIfHasRegister);
  EXPECT_EQ(x->ops[0].number, y->ops[0].number);
  EXPECT_LT(x->ops[0].number, 16);
  EXPECT_TRUE((x->flags[0] & kIfJoinsNext) || (y->flags[0] & kIfJoinsNext)) << "one group";
}

// Option 94: each emitted group with a free lane leaves a marker holding the model's answer, so
// the lanes it calls free plus its free scalar lane are the five lanes less the group's members.
TEST_F(SchedList_, GroupMarkersHoldTheLanesTheirGroupLeftFree) {
  for (bool option : {true, false}) {
    SCOPED_TRACE(option);
    Use();
    context->SetOption(46);
    if (option) context->SetOption(94);
    else context->ClearOption(94);
    IrInst* a = Add(Inst(aluOp, 0x1), false);
    IrInst* c = Add(Inst(aluOp, 0x2), false);
    IrInst* d = Add(Inst(aluOp, 0x1, {{a, kSelXXXX}, {c, MakeSelector(1, 1, 1, 1)}}), false);
    IrInst* e = Add(Inst(aluOp, 0x1, {{d, kSelXXXX}}));
    for (IrInst* i : {a, c, d, e}) GiveUse(i, *context);
    struct Seen {
      std::vector<GroupMarker> markers;
    } seen;
    ListScheduler s;
    s.stepObserver = [](const ListScheduler* l, void* data) {
      auto* seen = static_cast<Seen*>(data);
      for (uint32_t k = 0; l->markers && k < l->markers->size; ++k) {
        const auto* m = reinterpret_cast<const GroupMarker*>(l->markers->data[k]);
        bool known = false;
        for (const GroupMarker& o : seen->markers) known |= o.last == m->last;
        if (!known) seen->markers.push_back(*m);
      }
    };
    s.stepObserverData = &seen;
    s.Run(g);
    if (!option) {
      EXPECT_TRUE(seen.markers.empty());
      TearDown();
      SetUp();
      continue;
    }
    ASSERT_GE(seen.markers.size(), 2u) << "groups of one or two of four instructions";
    const std::vector<IrInst*> order = Order();
    for (const GroupMarker& m : seen.markers) {
      auto end = std::find(order.begin(), order.end(), m.last);
      ASSERT_NE(end, order.end());
      EXPECT_FALSE(m.last->flags[0] & kIfJoinsNext) << "the group's last instruction";
      int32_t members = 1;
      for (auto p = end; p != order.begin() && ((*(p - 1))->flags[0] & kIfJoinsNext); --p) ++members;
      int32_t free = m.flags[0] ? 1 : 0;
      for (uint32_t l = 0; l < 4; ++l) free += (m.mask >> l) & 1u;
      EXPECT_EQ(free, 5 - members) << "cycle " << m.cycle;
      EXPECT_EQ(m.mask >> 4, 0u);
    }
    TearDown();
    SetUp();
  }
}

// The direct allocator walks SSA values in list order, and a group lists its members by lane: a
// partial write must not share a group with the older write it names as its trailing source.
TEST_F(SchedList_, UnderStrategy2APartialWriteTakesAGroupAfterTheWriteItTies) {
  Use();
  context->SetOption(46);
  context->registerStrategy = 2;
  IrInst* x = Add(Inst(aluOp, 0x1), false);
  IrInst* y = Add(Inst(aluOp, 0x2, {{x, kSelIdentity}}), false);
  y->flags[0] |= 0x100;  // completes x's value
  IrInst* user = Add(Inst(aluOp, 0x1, {{y, MakeSelector(0, 1, 4, 4)}}));
  for (IrInst* i : {x, y, user}) GiveUse(i, *context);
  ListScheduler s;
  s.Run(g);
  const std::vector<IrInst*> order = Order();
  const auto at = [&](IrInst* i) { return std::find(order.begin(), order.end(), i) - order.begin(); };
  ASSERT_LT(at(x), at(y));
  bool boundary = false;
  for (auto k = at(x); k < at(y); ++k) boundary |= !(order[size_t(k)]->flags[0] & kIfJoinsNext);
  EXPECT_TRUE(boundary) << "x and y in one group";
}

TEST_F(SchedList_, ValueUsedUpWithinItsClauseTakesAReservedTopRegister) {
  for (bool scalar : {false, true}) {
    SCOPED_TRACE(scalar);
    Use();
    testTarget.extra = 2;
    context->SetOption(46);
    context->schedulerAssignsRegisters = true;
    // With the vector lanes taken by an earlier value of the same height, v goes to the scalar
    // lane (flag 0x800) whichever component it chose.
    if (scalar) {
      IrInst* other = Add(Inst(aluOp, 0xF), false);
      GiveUse(other, *context);
      GiveUse(Add(Inst(aluOp, 0x1, {{other, kSelXXXX}})), *context);
    }
    IrInst* v = Add(Inst(aluOp, 0x1), false);
    IrInst* user = Add(Inst(aluOp, 0x1, {{v, kSelXXXX}}));
    for (IrInst* i : {v, user}) GiveUse(i, *context);
    ListScheduler s;
    s.Run(g);
    const int32_t top = testTarget.RegisterIndexLimit(*context);
    EXPECT_EQ(bool(v->flags[0] & kIfScalarLane), scalar);
    EXPECT_EQ(v->ops[0].number, scalar ? top - 1 : top - 2);
    EXPECT_TRUE(v->flags[0] & kIfHasRegister);
    TearDown();
    SetUp();
  }
}

TEST_F(SchedList_, SameCycleReleaseOfAScalarAddReadingAVectorW) {
  Use();
  testTarget.featureBits[97 / 32] |= 1u << (97 % 32);
  context->SetOption(97);
  ListScheduler s;
  s.Construct(g);
  SchedNode p, q;
  p.inst = Inst(aluOp, 0x8);
  p.unitKind = 1;
  p.cycle = 4;
  q.inst = Inst(17, 0x1, {{p.inst, kSelReplicateW}});
  q.predsLeft = 2;
  SchedEdge e;
  e.from = &p;
  e.to = &q;
  e.operand = 1;
  SchedEdge* out[] = {&e};
  p.out.data = out;
  p.out.count = 1;
  s.ReleaseSuccessors(&p);
  EXPECT_EQ(q.earliest, 4);
  context->ClearOption(97);
  q.earliest = 0;
  s.ReleaseSuccessors(&p);
  EXPECT_EQ(q.earliest, 5);
  p.out.data = nullptr;
  s.Destroy();
}

TEST_F(SchedList_, AFetchFedByAFetchOfTheCurrentRunWaitsForTheNextRun) {
  Use();
  uint32_t fetch = NewOp(0, 0, {{kFb0, 0x20}, {kFb6, 0x40}});
  ListScheduler s;
  s.Construct(g);
  SchedNode f1, f2;
  f1.inst = Inst(fetch, 0xF);
  f2.inst = Inst(fetch, 0xF, {{f1.inst, kSelXXXX}});
  f1.cycle = 3;
  SchedEdge e;
  e.from = &f1;
  e.to = &f2;
  e.fromFetch = true;
  SchedEdge* in[] = {&e};
  f2.in.data = in;
  f2.in.count = 1;
  s.cycle = 5;
  s.lastFetchSwitchCycle = 1;
  EXPECT_FALSE(s.IsReady(&f2));
  s.lastFetchSwitchCycle = 4;
  EXPECT_TRUE(s.IsReady(&f2));
  f2.in.data = nullptr;
  s.Destroy();
}

TEST_F(SchedList_, AFetchNobodyReadsIsDropped) {
  Use();
  context->SetOption(46);
  uint32_t fetch = NewOp(0, 0, {{kFb0, 0x20}, {kFb6, 0x40}});
  IrInst* unread = Add(Inst(fetch, 0xF), false);
  IrInst* a = Add(Inst(aluOp, 0x1));
  IrInst* c = Add(Inst(aluOp, 0x1, {{a, kSelXXXX}}));
  ListScheduler s;
  s.Run(g);
  std::vector<IrInst*> order = Order();
  EXPECT_EQ(std::find(order.begin(), order.end(), unread), order.end());
  EXPECT_EQ(order, (std::vector<IrInst*>{a, c}));
}

}  // namespace

namespace {

TEST_F(SchedList_, FetchRunsContinueWithoutAluWorkAndRestartAfterEightCycles) {
  Use();
  uint32_t fetch = NewOp(0, 0, {{kFb0, 0x20}, {kFb6, 0x40}});
  ListScheduler s;
  s.Construct(g);
  SchedNode f, a;
  f.inst = Inst(fetch, 0xF);
  a.inst = Inst(aluOp, 0x1);
  s.fetchReady.Append(&f);
  s.fetchBatch = 8;
  // A run that issued its batch goes on while no ALU work is ready.
  s.preferFetch = true;
  s.fetchRunCount = 8;
  s.UpdateFetchPreference(0, 0);
  EXPECT_TRUE(s.preferFetch);
  s.aluReady.Append(&a);
  s.heightMax = 5;
  s.UpdateFetchPreference(0, 1);
  EXPECT_FALSE(s.preferFetch) << "ALU work waits and is taller";
  EXPECT_EQ(s.lastFetchSwitchCycle, s.cycle);
  // Out of a run: a short fetch as deep as the ALU side starts one only 8 cycles after the last.
  s.fetchLevelMax = s.aluLevelMax = 1;
  s.heightMax = 50;
  struct Row {
    int32_t sinceLast;
    bool starts;
  };
  for (Row r : {Row{3, false}, Row{7, false}, Row{8, true}}) {
    SCOPED_TRACE(r.sinceLast);
    s.preferFetch = false;
    s.cycle = 20;
    s.lastFetchSwitchCycle = 20 - r.sinceLast;
    s.UpdateFetchPreference(0, 1);
    EXPECT_EQ(s.preferFetch, r.starts);
    if (r.starts) {
      EXPECT_EQ(s.fetchRunCount, 0);
    }
  }
  s.fetchReady.Clear();
  s.aluReady.Clear();
  s.Destroy();
}

TEST_F(SchedList_, AQueueResultsReaderWaitsForItsProducerAtTheQueueHead) {
  Use();
  uint32_t queueOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb5, 0x40}});
  IrInst* p1 = Add(Inst(queueOp, 0x1, {}, kRtLdsParam));
  IrInst* p2 = Add(Inst(queueOp, 0x1, {}, kRtLdsParam));
  IrInst* x1 = Add(Inst(aluOp, 0x1, {{p1, kSelXXXX}}));
  IrInst* x2 = Add(Inst(aluOp, 0x1, {{p2, kSelXXXX}}));
  IrInst* y1 = Add(Inst(aluOp, 0x1, {{p1, 0x04040401u}}));
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  SchedNode *n1 = s.NodeOf(p1), *n2 = s.NodeOf(p2), *r1 = s.NodeOf(x1);
  s.cycle = 5;
  EXPECT_FALSE(s.IsReady(r1)) << "empty queue";
  s.barrierQueue->Append(uintptr_t(n2));
  EXPECT_FALSE(s.IsReady(r1)) << "another producer heads the queue";
  s.barrierQueue->data[0] = uintptr_t(n1);
  EXPECT_TRUE(s.IsReady(r1));
  s.barrierQueue->size = 0;
  // The first x reader and the first other reader are remembered; later ones are not.
  for (IrInst* i : {x1, x2, y1}) {
    s.NodeOf(i)->usesLeft[0] = 1;
    s.NodeOf(i)->unitKind = 1;
  }
  for (IrInst* i : {x1, x2, y1}) s.InsertReady(s.NodeOf(i));
  EXPECT_EQ(s.paramReaderX, r1);
  EXPECT_EQ(s.paramReaderY, s.NodeOf(y1));
  s.aluReady.Clear();
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
}

TEST_F(SchedList_, QueueResultsAreReadOutInQueueOrder) {
  for (bool readOut : {false, true}) {
    SCOPED_TRACE(readOut);
    Use();
    testTarget.queryC = readOut;
    uint32_t queueOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb5, 0x40}});
    IrInst* q1 = Add(Inst(queueOp, 0x1));
    IrInst* q2 = Add(Inst(queueOp, 0x1));
    IrInst* u1 = Add(Inst(aluOp, 0x1, {{q1, kSelXXXX}}));
    // The second reader leads a longer chain: only the queue order puts it after the first.
    IrInst* u2 = Add(Inst(aluOp, 0x2, {{q2, kSelXXXX}}));
    IrInst* chain = u2;
    for (int k = 0; k < 3; ++k) chain = Add(Inst(aluOp, 0x1, {{chain, kSelYYYY}}));
    ListScheduler s;
    ASSERT_NO_THROW(s.Run(g));
    std::vector<IrInst*> order = Order();
    // Each queue instruction is now a move reading a result the queue returns.
    ASSERT_EQ(order.size(), 9u);
    auto at = [&](const IrInst* i) { return std::find(order.begin(), order.end(), i) - order.begin(); };
    auto groupOf = [&](const IrInst* i) {
      long k = 0;
      for (long p = 0; p < at(i); ++p) k += !(order[size_t(p)]->flags[0] & kIfJoinsNext);
      return k;
    };
    EXPECT_EQ(q1->Opcode(), 48u);
    IrInst* p1 = q1->SourceDef(1);
    IrInst* p2 = q2->SourceDef(1);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->OperandRegType(0), kRtLdsParam);
    // The moves pass their value through: the users read the queue themselves.
    EXPECT_EQ(u1->SourceDef(1), p1);
    EXPECT_EQ(u2->SourceDef(1), p2);
    // The queue returns results in the order their producers were issued.
    const bool firstIsP1 = at(p1) < at(p2);
    IrInst* firstReader = firstIsP1 ? u1 : u2;
    IrInst* secondReader = firstIsP1 ? u2 : u1;
    EXPECT_LT(groupOf(firstReader), groupOf(secondReader)) << "the second result is read once the first left the queue";
  }
}

// Reads after a memory access wait for it: the walk back from the instruction before a group.
TEST_F(SchedList_, BufferLoadsAfterAMemoryAccessGetTheirWaitMarker) {
  // Opcodes by role, shaped again after each fixture reset: memory access, another buffer read, a
  // read with descriptor byte 19 bit 0x04; 285 and 286 are the buffer loads option 107 names.
  enum : uint32_t { kMem = 1, kRead, kSecond, kPlain };
  // Program order; the digit is the wait marker expected (0 none, 1 the first byte, 2 the second).
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> program;
    bool o107, o108;
  };
  const std::vector<Row> rows = {
      {"loads after a memory access", {{kMem, 0}, {285, 1}, {286, 1}}, true, false},
      {"a load before it too", {{285, 1}, {kMem, 0}, {286, 1}}, true, false},
      {"another read in between", {{kMem, 0}, {kRead, 0}, {285, 0}}, true, false},
      {"nothing before: the block's start", {{kPlain, 0}, {285, 1}}, true, false},
      {"option 107 off", {{kMem, 0}, {285, 0}}, false, false},
      {"option 108: the second marker", {{kMem, 0}, {kSecond, 2}}, false, true},
      {"option 108 alone: a 285 between is only a read", {{kMem, 0}, {kSecond, 0}, {285, 0}}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Use();
    // The target lets both options take effect; the row decides whether they are on.
    for (uint32_t n : {107u, 108u}) testTarget.featureBits[n / 32] |= 1u << (n % 32);
    row.o107 ? context->SetOption(107) : context->ClearOption(107);
    row.o108 ? context->SetOption(108) : context->ClearOption(108);
    const uint32_t roles[] = {0, NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb0, 0x01}}),
                              NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb0, 0x08}}),
                              NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb3, 0x04}}), aluOp};
    std::vector<IrInst*> made;
    for (const auto& [op, expected] : row.program) {
      made.push_back(Add(Inst(op < 5 ? roles[op] : op, 0x1)));
      made.back()->SetFlag(kInstLinked);
    }
    ListScheduler s;
    Prepare(s);
    s.MarkWaits(made.back());
    for (size_t k = 0; k < made.size(); ++k) {
      const uint32_t expected = row.program[k].second;
      EXPECT_EQ(made[k]->classData[8], expected == 0 ? 0u : expected == 1 ? 0x1u : 0x100u) << k;
    }
    s.ReleaseTables();
    s.Destroy();
  }
  context->ClearOption(107);
  context->ClearOption(108);
}

// A partial write whose older part nobody reads: the part is dropped and the tie passes over it.
TEST_F(SchedList_, ADroppedOlderPartialWriteHandsOnItsTie) {
  for (bool olderTie : {true, false}) {
    SCOPED_TRACE(olderTie);
    Use();
    IrInst* oldest = Add(Inst(aluOp, 0x4));
    IrInst* older = Add(Inst(aluOp, 0x1, olderTie ? std::vector<SchedSource>{{oldest, kSelNoneRead}} : std::vector<SchedSource>{}), false);
    if (olderTie) older->SetFlag(kInstTrailingSource);
    IrInst* newer = Add(Inst(aluOp, 0x2, {{older, kSelNoneRead}}));
    newer->SetFlag(kInstTrailingSource);
    Add(Inst(aluOp, 0x1, {{newer, kSelYYYY}}));
    ListScheduler s;
    ASSERT_NO_THROW(s.Run(g));
    std::vector<IrInst*> order = Order();
    EXPECT_EQ(std::find(order.begin(), order.end(), older), order.end()) << "nobody reads it";
    if (olderTie) {
      EXPECT_TRUE(newer->TestFlag(kInstTrailingSource));
      EXPECT_EQ(newer->TrailingSourceDef(), oldest);
    } else {
      EXPECT_FALSE(newer->TestFlag(kInstTrailingSource));
      EXPECT_EQ(newer->sourceCount, 0u);
    }
  }
}

// Option 48 with assignment in the scheduler: partial writes of one register are tied in the
// order they are placed, and later reads name the newest.
TEST_F(SchedList_, PartialWritesAreChainedInPlacementOrderUnderOption48) {
  Use();
  testTarget.featureBits[48 / 32] |= 1u << (48 % 32);
  context->SetOption(48);
  context->schedulerAssignsRegisters = true;
  GrowArray* used = GrowArray::Create(context->PassArena(), 2);
  used->Append(1);
  IrInst* x = Add(Inst(aluOp, 0x1), false);
  IrInst* y = Add(Inst(aluOp, 0x2, {{x, kSelNoneRead}}), false);
  y->SetFlag(kInstTrailingSource);
  x->uses = y->uses = used;
  IrInst* user = Add(Inst(aluOp, 0x1, {{y, kSelIdentity}}));
  ListScheduler s;
  s.Construct(g);
  ASSERT_TRUE(s.assignRegisters);
  s.Destroy();
  ASSERT_NO_THROW(s.Run(g));
  context->schedulerAssignsRegisters = false;
  context->ClearOption(48);
  // Whichever was placed first links to the other, which ties to it.
  IrInst* first = x->ops[0].def == y ? x : y->ops[0].def == x ? y : nullptr;
  ASSERT_NE(first, nullptr) << "the earlier write links to the later";
  IrInst* second = first == x ? y : x;
  EXPECT_EQ(second->ops[0].def, nullptr);
  EXPECT_TRUE(second->TestFlag(kInstTrailingSource));
  EXPECT_EQ(second->TrailingSourceDef(), first);
  EXPECT_FALSE(first->TestFlag(kInstTrailingSource)) << "the first part ties to nothing";
  EXPECT_EQ(user->SourceDef(1), second) << "the read names the end of the chain";
  EXPECT_EQ(x->ops[0].number, y->ops[0].number) << "one register for both parts";
}

TEST_F(SchedList_, OnlyPendingNodesMakeTheCycleJumpToTheEarliest) {
  Use();
  ListScheduler s;
  s.Construct(g);
  s.CreateTables();
  SchedNode late, later;
  late.inst = Inst(aluOp, 0x1);
  later.inst = Inst(aluOp, 0x1);
  late.inst->flags[0] |= kIfKeptLive;
  later.inst->flags[0] |= kIfKeptLive;
  late.unitKind = later.unitKind = 1;
  late.earliest = 9;
  later.earliest = 12;
  s.pending.Append(&late);
  s.pending.Append(&later);
  s.cycle = 2;
  s.preferFetch = false;
  s.AdvanceCycle();
  EXPECT_EQ(s.cycle, 9);
  EXPECT_EQ(s.aluReady.first, &late);
  EXPECT_EQ(s.pending.first, &later);
  s.aluReady.Clear();
  s.pending.Clear();
  s.ReleaseTables();
  s.Destroy();
}

// Option 109: a fixed write that is no export stays before the graph's designated barrier.
TEST_F(SchedList_, FixedWritesOtherThanExportsStayBeforeTheDesignatedBarrier) {
  for (const bool option : {true, false}) {
    Use();
    context->SetOption(46);
    if (option) context->SetOption(109);
    else context->ClearOption(109);
    uint32_t markerOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0xC0}});
    IrInst* plain = Add(Inst(aluOp, 0x1));
    IrInst* exported = Add(Inst(aluOp, 0xF, {}, 6));  // an export-like register type
    for (IrInst* i : {plain, exported}) i->flags[0] |= kIfFixedA;
    IrInst* barrier = Add(Inst(markerOp, 0x1));
    GiveUse(barrier, *context);
    g->designatedBarrier = barrier;
    ListScheduler s;
    Prepare(s);
    s.BuildGraph(b);
    EXPECT_EQ(HasEdge(s, plain, barrier, kEdgeReadBeforeWrite), option) << "option 109 " << option;
    EXPECT_FALSE(HasEdge(s, exported, barrier, kEdgeReadBeforeWrite)) << "an export may pass it";
    g->designatedBarrier = nullptr;
    s.ReleaseNodes();
    s.ReleaseTables();
    s.Destroy();
    TearDown();
    SetUp();
  }
}

// A model that lets a node choose its components hears when the scheduler changes its bank.
struct ListeningModel : AluGroupModelHw {
  using AluGroupModelHw::AluGroupModelHw;
  IrInst* scalar = nullptr;
  std::vector<int32_t> changedTypes;  // the destination type each time it was told
  int32_t UnitKind(const IrInst* i) const override { return i == scalar ? 2 : AluGroupModelHw::UnitKind(i); }
  bool MayChooseComponents(const SchedNode* n) const override {
    return n->inst == scalar || AluGroupModelHw::MayChooseComponents(n);
  }
  std::string events;  // u: uncounted, n: told, c: counted again, for that node
  void NoteNodeChanged(SchedNode* n) override {
    changedTypes.push_back(n->inst->OperandRegType(0));
    if (n->inst == scalar) events += 'n';
  }
  void CountReady(const SchedNode* n) override {
    if (n->inst == scalar) events += 'c';
    AluGroupModelHw::CountReady(n);
  }
  void UncountReady(const SchedNode* n) override {
    if (n->inst == scalar) events += 'u';
    AluGroupModelHw::UncountReady(n);
  }
};

TEST_F(SchedList_, ASecondBankValueTakesTheFirstBankAndAChoosingScalarNodeIsRecounted) {
  Use();
  context->SetOption(46);
  context->SetOption(50);
  context->schedulerAssignsRegisters = true;
  IrInst* a = Add(Inst(aluOp, 0x1, {}, kRtC));
  IrInst* user = Add(Inst(aluOp, 0x1, {{a, kSelXXXX}}));
  for (IrInst* i : {a, user}) GiveUse(i, *context);
  ListeningModel model(*context, static_cast<ChipInfoGen1*>(realTarget));
  model.scalar = a;
  testTarget.aluGroupModel = &model;
  ListScheduler s;
  s.Run(g);
  testTarget.aluGroupModel = realTarget->aluGroupModel;
  EXPECT_EQ(a->OperandRegType(0), 0) << "the second bank is empty";
  ASSERT_EQ(model.changedTypes.size(), 1u);
  EXPECT_EQ(model.changedTypes[0], 0) << "told after the change";
  EXPECT_NE(model.events.find("unc"), std::string::npos) << model.events << ": told while uncounted";
}

// A later part of a web writes the bank that its placed owner writes.
TEST_F(SchedList_, APartOfAWebFollowsItsOwnersBank) {
  struct Case {
    int32_t ownerType, partType, expected;
  };
  for (const Case k : {Case{0, kRtC, 0}, Case{kRtC, 0, kRtC}}) {
    Use();
    context->SetOption(46);
    IrInst* x = Add(Inst(aluOp, 0x1, {}, k.ownerType), false);
    // y reads x, so it comes a cycle later, and completes x's value.
    IrInst* y = Add(Inst(aluOp, 0x2, {{x, kSelXXXX}, {x, kSelIdentity}}, k.partType), false);
    y->flags[0] |= 0x100;
    IrInst* user = Add(Inst(aluOp, 0x1, {{y, MakeSelector(0, 1, 4, 4)}}));
    for (IrInst* i : {x, y, user}) GiveUse(i, *context);
    ListScheduler s;
    s.Run(g);
    EXPECT_EQ(x->OperandRegType(0), k.ownerType);
    EXPECT_EQ(y->OperandRegType(0), k.expected) << "owner " << k.ownerType << " part " << k.partType;
    TearDown();
    SetUp();
  }
}

// Targets without operand forwarding: the model may still take a choosing node by its register.
struct RegisterChoosingModel : AluGroupModelHw {
  using AluGroupModelHw::AluGroupModelHw;
  IrInst* latecomer = nullptr;
  int asked = 0;
  bool Fits(IrInst* i) override { return i != latecomer && AluGroupModelHw::Fits(i); }
  bool MayChooseComponents(const SchedNode* n) const override { return n->inst == latecomer; }
  bool PlaceChoosingRegister(SchedNode* n, int32_t, void*) override {
    ++asked;
    return n->inst == latecomer;
  }
};

TEST_F(SchedList_, ANodeTheModelPlacesByItsRegisterJoinsTheOpenGroup) {
  Use();
  context->SetOption(46);
  context->SetOption(50);
  testTarget.capabilityFlags &= ~0x200u;
  IrInst* a = Add(Inst(aluOp, 0x1));
  IrInst* late = Add(Inst(aluOp, 0x2));
  Add(Inst(aluOp, 0x1, {{a, kSelXXXX}}));  // a leads a longer path and goes first
  RegisterChoosingModel model(*context, static_cast<ChipInfoGen1*>(realTarget));
  model.latecomer = late;
  testTarget.aluGroupModel = &model;
  ListScheduler s;
  s.Run(g);
  testTarget.aluGroupModel = realTarget->aluGroupModel;
  EXPECT_GT(model.asked, 0);
  const std::vector<IrInst*> order = Order();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], a);
  EXPECT_EQ(order[1], late);
  EXPECT_TRUE(a->flags[0] & kIfJoinsNext) << "one group";
}

// With r refused, the group's lone member that may choose is asked again with r beside it.
TEST_F(SchedList_, ALoneChoosingMemberMakesRoomForANodeTheGroupRefused) {
  for (const bool accepts : {true, false}) {
    Use();
    context->SetOption(46);
    context->SetOption(50);
    testTarget.capabilityFlags &= ~0x200u;
    IrInst* a = Add(Inst(aluOp, 0x1));
    IrInst* late = Add(Inst(aluOp, 0x2));
    Add(Inst(aluOp, 0x1, {{a, kSelXXXX}}));
    struct MemberChoosingModel : RegisterChoosingModel {
      using RegisterChoosingModel::RegisterChoosingModel;
      IrInst* member = nullptr;
      bool accepts = false;
      IrInst* laneXAtAsk = nullptr;
      IrInst* laneYAtAsk = nullptr;
      bool MayChooseComponents(const SchedNode* n) const override { return n->inst == member; }
      bool PlaceChoosingRegister(SchedNode* n, int32_t, void*) override {
        ++asked;
        laneXAtAsk = lane[kLaneX];
        laneYAtAsk = lane[kLaneY];
        return n->inst == member && accepts;
      }
    } model(*context, static_cast<ChipInfoGen1*>(realTarget));
    model.latecomer = late;
    model.member = a;
    model.accepts = accepts;
    testTarget.aluGroupModel = &model;
    ListScheduler s;
    s.Run(g);
    testTarget.aluGroupModel = realTarget->aluGroupModel;
    EXPECT_EQ(model.laneXAtAsk, nullptr) << "the member was taken out";
    EXPECT_EQ(model.laneYAtAsk, late) << "and the refused node put in";
    EXPECT_EQ(bool(a->flags[0] & kIfJoinsNext), accepts) << "one group only when the member accepts";
    const std::vector<IrInst*> order = Order();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order[0], a) << "the member stays where it was";
    TearDown();
    SetUp();
  }
}

// A candidate left alone leaves its web cleared for the next one.
TEST_F(SchedList_, AWebOfOneIsClearedBeforeItServesTheNextPartialWriters) {
  Use();
  context->SetOption(46);
  IrInst* lone = Add(Inst(aluOp, 0xF), false);
  Add(Inst(aluOp, 0x1, {{lone, kSelXXXX}}));
  IrInst* x = Add(Inst(aluOp, 0x1), false);
  IrInst* y = Add(Inst(aluOp, 0x2, {{x, kSelIdentity}}), false);
  y->flags[0] |= 0x100;
  IrInst* user = Add(Inst(aluOp, 0x1, {{y, MakeSelector(0, 1, 4, 4)}}));
  for (IrInst* i : {lone, x, y, user}) GiveUse(i, *context);
  ListScheduler s;
  Prepare(s);
  s.BuildGraph(b);
  s.GatherWebs();
  EXPECT_EQ(s.NodeOf(lone)->web, nullptr);
  RegWeb* w = s.NodeOf(x)->web;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(s.NodeOf(y)->web, w);
  EXPECT_EQ(w->memberCount, 2);
  EXPECT_EQ(w->MaskBits(), 0x3u);
  const int32_t writers[4] = {1, 1, 0, 0};
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(w->writerCount[c], writers[c]) << c;
  s.ReleaseNodes();
  s.ReleaseTables();
  s.Destroy();
}

}  // namespace
