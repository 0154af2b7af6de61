// Node rewriting during scheduling: copies, operation splits and their timing, the split limit,
// the group's instruction table, and seeded blocks scheduled with every rewrite on, checked
// against the graph invariants after each step and against a reference evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>

#include "ir_eval.h"
#include "list_scheduler.h"
#include "sched_fixture.h"
#include "sched_graph_check.h"
#include "sched_internal.h"
#include "sched_list_fixture.h"

namespace {

struct SchedRewrite_ : SchedListFixture {
  ListScheduler s;
  bool prepared = false;
  void TearDown() override {
    if (prepared) {
      s.ReleaseNodes();
      s.ReleaseTables();
      s.Destroy();
      prepared = false;
    }
    SchedListFixture::TearDown();
  }
  void Enable(uint32_t option) {
    testTarget.featureBits[option / 32] |= 1u << (option % 32);
    context->SetOption(option);
  }
  void Build() {
    context->SetOption(46);
    Prepare(s);
    prepared = true;
    s.BuildGraph(b);
    s.ComputePriorities(0);
    Model()->Reset();
  }
  // Places n now, as the cycle loop does.
  void PlaceAt(SchedNode* n, int32_t cycle) {
    s.cycle = cycle;
    if (n->list) n->list->Remove(n);
    s.PlaceNode(n);
  }
  static void GiveUses(IrInst* i, CompileContext& c) {
    i->uses = GrowArray::Create(c.PassArena(), 2);
    i->uses->Append(1);
  }
};

TEST_F(SchedRewrite_, AfterSplitToCopyEveryConsumerReadsTheCopyAndTheCopyIsTheOnlySuccessor) {
  Use();
  IrInst* n = Add(Inst(aluOp, 0x3), false);
  IrInst* u1 = Add(Inst(aluOp, 0x1, {{n, kSelXXXX}}));
  IrInst* u2 = Add(Inst(aluOp, 0x3, {{n, kSelIdentity}}));
  IrInst* u3 = Add(Inst(aluOp, 0x2, {{n, MakeSelector(4, 1, 4, 4)}, {u1, kSelXXXX}}));
  GiveUses(n, *context);
  Build();
  const int32_t oldNumber = n->ops[0].number;
  SchedNode* node = s.NodeOf(n);
  SchedNode* c = s.SplitToCopy(node);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->inst->Opcode(), 48u);
  EXPECT_EQ(c->inst->SourceDef(1), n);
  for (IrInst* u : {u1, u2, u3}) EXPECT_EQ(u->SourceDef(1), c->inst);
  ASSERT_EQ(node->out.count, 1u);
  EXPECT_EQ(node->out.data[0]->to, c);
  EXPECT_EQ(c->inst->ops[0].number, oldNumber) << "the copy writes the value's register";
  EXPECT_NE(n->ops[0].number, oldNumber);
  EXPECT_EQ(c->predsLeft, 1);
  EXPECT_EQ(SchedGraphFault(s), "");
  // Placing N releases only the copy; the consumers wait for it.
  PlaceAt(node, 1);
  EXPECT_EQ(c->predsLeft, 0);
  EXPECT_GT(s.NodeOf(u1)->predsLeft, 0);
  EXPECT_EQ(SchedGraphFault(s), "");
}

TEST_F(SchedRewrite_, CopyOutTakesOverTheUnplacedConsumersOfAPlacedValue) {
  Use();
  IrInst* n = Add(Inst(aluOp, 0x1), false);
  IrInst* early = Add(Inst(aluOp, 0x1, {{n, kSelXXXX}}));
  IrInst* late = Add(Inst(aluOp, 0x1, {{n, kSelXXXX}, {early, kSelXXXX}}));
  GiveUses(n, *context);
  Build();
  PlaceAt(s.NodeOf(n), 1);
  PlaceAt(s.NodeOf(early), 2);
  s.cycle = 3;
  SchedNode* c = s.CopyOut(s.NodeOf(n), 0x1, -1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(late->SourceDef(1), c->inst);
  EXPECT_EQ(early->SourceDef(1), n) << "a placed consumer keeps its read";
  EXPECT_EQ(c->predsLeft, 0);
  EXPECT_EQ(c->earliest, 3);
  EXPECT_EQ(s.NodeOf(late)->predsLeft, 1) << "it now waits for the copy";
  EXPECT_EQ(SchedGraphFault(s), "");
}

TEST_F(SchedRewrite_, ASourceCopyOfThreePlainSourcesCopiesTheFirstComponentsRead) {
  Use();
  IrInst* a = Add(Inst(aluOp, 0xF), false);
  IrInst* b2 = Add(Inst(aluOp, 0xF), false);
  IrInst* c3 = Add(Inst(aluOp, 0xF), false);
  IrInst* n = Add(Inst(aluOp, 0x1, {{a, MakeSelector(1, 3, 1, 1)}, {b2, kSelXXXX}, {c3, kSelXXXX}}));
  GiveUses(a, *context);
  Build();
  for (IrInst* v : {a, b2, c3}) PlaceAt(s.NodeOf(v), 1);
  s.cycle = 2;
  SchedNode* node = s.NodeOf(n);
  const uint32_t selector = n->GetOperandSwizzle(1);
  SchedNode* copy = s.SourceCopy(node);
  ASSERT_NE(copy, nullptr);
  IrInst* ci = copy->inst;
  EXPECT_EQ(ci->Opcode(), 48u);
  EXPECT_EQ(ci->SourceDef(1), a);
  EXPECT_EQ(SchedWriteBits(ci), 0xAu) << "only the components the operand reads (y and w)";
  EXPECT_EQ(ci->OperandRegType(0), 1);
  EXPECT_TRUE(copy->isSourceCopy);
  EXPECT_EQ(n->SourceDef(1), ci);
  EXPECT_EQ(n->GetOperandSwizzle(1), selector);
  EXPECT_EQ(n->SourceDef(2), b2) << "only the first source is copied";
  EXPECT_EQ(copy->predsLeft, 0) << "the copy is the node to place";
  EXPECT_EQ(node->predsLeft, 1) << "N waits for it";
  EXPECT_EQ(SchedGraphFault(s), "");
}

// Second-bank sources in two registers: one defined in this block is copied; one from a block
// not scheduled yet moves to the general bank instead.
TEST_F(SchedRewrite_, SecondBankSourcesInTwoRegistersAreCopiedOrMovedToTheGeneralBank) {
  Use();
  IrInst* p = Add(Inst(aluOp, 0xF, {}, 1), false);
  IrInst* q = Add(Inst(aluOp, 0xF, {}, 1), false);
  p->ops[0].number = 3;
  q->ops[0].number = 5;
  IrBlock* later = IrBlock::New<IrBlock>(*context);
  g->InsertBlockAfter(b, later);
  IrInst* outside = Inst(aluOp, 0xF, {}, 1);
  later->AppendInstr(outside);
  outside->ops[0].number = 7;
  IrInst* n = Add(Inst(aluOp, 0x1, {{p, kSelXXXX}, {q, kSelXXXX}}));
  IrInst* m = Add(Inst(aluOp, 0x1, {{outside, kSelXXXX}, {p, kSelXXXX}}));
  Build();
  PlaceAt(s.NodeOf(p), 1);
  PlaceAt(s.NodeOf(q), 1);
  s.cycle = 2;
  SchedNode* copy = s.SourceCopy(s.NodeOf(n));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->inst->SourceDef(1), p) << "the block's last second-bank register decides: p is not in it";
  EXPECT_EQ(n->SourceDef(1), copy->inst);
  EXPECT_EQ(n->SourceDef(2), q);
  EXPECT_EQ(SchedGraphFault(s), "");
  EXPECT_EQ(s.SourceCopy(s.NodeOf(m)), nullptr);
  EXPECT_EQ(outside->OperandRegType(0), 0) << "a value of a block still to come moves to the general bank";
  EXPECT_EQ(p->OperandRegType(0), 1);
}

// A copy reading a queued value (operand flag bit 3) with one consumer: the consumer reads the
// queue itself, the copy is placed without a lane, and a consumer the group refuses keeps its read.
TEST_F(SchedRewrite_, AConsumerReadsThroughAQueuedCopyOrKeepsItsReadWhenItDoesNotFit) {
  Use();
  Enable(66);
  const uint32_t copyOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb3, 0x40}});
  IrInst* v = Add(Inst(aluOp, 0xF), false);
  IrInst* copy = Add(Inst(copyOp, 0xF, {{v, MakeSelector(3, 2, 1, 0)}}), false);
  copy->ops[1].modifiers |= kModForwarded;
  IrInst* j = Add(Inst(aluOp, 0x1, {{copy, MakeSelector(1, 4, 4, 4)}}));
  IrInst* copy2 = Add(Inst(copyOp, 0xF, {{v, kSelIdentity}}), false);
  copy2->ops[1].modifiers |= kModForwarded;
  IrInst* j2 = Add(Inst(aluOp, 0x1, {{copy2, kSelXXXX}}));
  GiveUses(v, *context);
  Build();
  PlaceAt(s.NodeOf(v), 1);
  s.cycle = 8;
  Model()->Reset();
  s.PlaceNode(s.NodeOf(copy));
  EXPECT_EQ(s.NodeOf(copy)->cycle, 8);
  EXPECT_EQ(s.NodeOf(j)->cycle, 8) << "the consumer is placed in the copy's stead";
  EXPECT_EQ(j->SourceDef(1), v);
  EXPECT_EQ(j->GetOperandSwizzle(1), MakeSelector(2, 4, 4, 4)) << "the copy's selector composed with the consumer's";
  EXPECT_TRUE(j->ops[1].modifiers & kModForwarded);
  EXPECT_EQ(SchedGraphFault(s), "");

  // A group whose lanes are all taken refuses the second consumer: the copy is placed as itself.
  struct Full : AluGroupModelHw {
    using AluGroupModelHw::AluGroupModelHw;
    bool Fits(IrInst*) override { return false; }
  };
  Full full(*context, static_cast<ChipInfoGen1*>(realTarget));
  AluGroupModel* real = s.model;
  s.model = &full;
  const IrOperand before = j2->ops[1];
  SchedNode* n2 = s.ForwardThroughCopy(s.NodeOf(copy2));
  s.model = real;
  EXPECT_EQ(n2, s.NodeOf(copy2));
  EXPECT_EQ(j2->SourceDef(1), copy2);
  EXPECT_EQ(j2->GetOperandSwizzle(1), kSelXXXX);
  EXPECT_EQ(j2->ops[1].modifiers, before.modifiers);
  EXPECT_EQ(j2->ops[1].number, before.number);
  EXPECT_LT(s.NodeOf(copy2)->cycle, 0) << "nothing placed";
}

struct SchedPassThrough : SchedRewrite_ {
  void Case(bool subtract) {
    Use();
    uint32_t passOp = 149;
    if (subtract) Shape(149, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x01}});
    else passOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x01}});
    IrInst* a = Add(Inst(aluOp, 0xF), false);
    IrInst* c = Add(Inst(aluOp, 0xF), false);
    IrInst* p = Add(Inst(passOp, 0x3, {{a, kSelIdentity}, {c, MakeSelector(1, 0, 4, 4)}}), false);
    IrInst* late = Add(Inst(aluOp, 0xF), false);
    IrInst* u = Add(Inst(aluOp, 0x1, {{p, kSelXXXX}, {late, kSelXXXX}}));
    GiveUses(p, *context);
    Build();
    SchedNode* pn = s.NodeOf(p);
    SchedNode* un = s.NodeOf(u);
    bool readThrough = false;
    for (uint32_t e = 0; e < un->in.count; ++e) readThrough |= un->in.data[e]->subOperand > 0;
    ASSERT_TRUE(readThrough) << "the reader starts out reading the definition's sources";
    PlaceAt(s.NodeOf(a), 1);
    PlaceAt(s.NodeOf(c), 1);
    if (pn->cycle < 0) PlaceAt(pn, 1);
    ASSERT_EQ(pn->list, &s.placedSpecial);
    s.cycle = 4;
    Model()->Reset();
    SchedNode* r = s.MaterialisePassThrough();
    ASSERT_EQ(r, pn);
    IrInst* add = r->inst;
    EXPECT_EQ(add->Opcode(), 17u);
    EXPECT_EQ(add->SourceDef(1), a);
    EXPECT_EQ(add->SourceDef(2), c);
    EXPECT_EQ(add->GetOperandSwizzle(2), MakeSelector(1, 0, 4, 4));
    EXPECT_EQ((add->ops[2].modifiers & kModNegate) != 0, subtract);
    EXPECT_EQ(SchedWriteBits(add), 0x3u);
    EXPECT_LT(r->cycle, 0) << "the addition is placed anew";
    EXPECT_EQ(u->SourceDef(1), add);
    for (uint32_t e = 0; e < un->in.count; ++e) EXPECT_LE(un->in.data[e]->subOperand, 0) << "no read through the definition";
    EXPECT_EQ(s.placedSpecial.count, 0u);
    EXPECT_EQ(SchedGraphFault(s), "");
    s.PlaceNode(r);
    EXPECT_EQ(SchedGraphFault(s), "");
  }
};

// A pass-through definition still read becomes an addition of its two sources; its unplaced
// reader reads the addition and no longer through it.
TEST_F(SchedPassThrough, APassThroughStillReadBecomesARealAddition) { Case(false); }
TEST_F(SchedPassThrough, OpcodeOneFortyNineBecomesAnAdditionOfTheNegatedSecondSource) { Case(true); }

// A model that splits a multiply-add into its multiply, for the scheduler's side of that split.
struct MadSplittingModel : AluGroupModelHw {
  using AluGroupModelHw::AluGroupModelHw;
  IrInst* SplitInstruction(IrInst* i, int32_t* part, int32_t* component) override {
    if (i->Opcode() != 19) return AluGroupModelHw::SplitInstruction(i, part, component);
    IrInst* w = IrInst::Create(18, *context);
    w->ClearFlags();
    w->SetFlag(kInstLinked);
    w->defFlag = 1;
    w->sourceCount = 2;
    SchedGiveFreshNumber(*context, w);
    w->ops[0].type = 0;
    w->ops[0].SetSelector(SchedWriteSel(0x2));
    w->CopyOperandFrom(1, i, 1);
    w->CopyOperandFrom(2, i, 2);
    *part = 0;
    *component = 1;
    return w;
  }
};

TEST_F(SchedRewrite_, AMultiplyAddSplitAddsOneLatencyAfterTheMultiply) {
  Use();
  MadSplittingModel model(*context, static_cast<ChipInfoGen1*>(realTarget));
  testTarget.aluGroupModel = &model;
  IrInst* a = Add(Inst(aluOp, 0x1), false);
  IrInst* m = Add(Inst(aluOp, 0x1), false);
  IrInst* addend = Add(Inst(aluOp, 0x1), false);
  IrInst* mad = Add(Inst(19, 0x1, {{a, kSelXXXX}, {m, kSelXXXX}, {addend, kSelXXXX}}));
  for (IrInst* i : {a, m, addend}) GiveUses(i, *context);
  Build();
  for (IrInst* i : {a, m, addend}) PlaceAt(s.NodeOf(i), 1);
  SchedNode* n = s.NodeOf(mad);
  s.cycle = 2;
  SchedNode* x = s.SplitOperation(n, 1);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(s.splitCount, 1);
  EXPECT_EQ(mad->Opcode(), 17u) << "the rest is an addition";
  EXPECT_EQ(mad->SourceDef(1), x->inst);
  EXPECT_EQ(mad->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1));
  EXPECT_EQ(mad->SourceDef(2), addend);
  EXPECT_EQ(x->inst->SourceDef(1), a);
  EXPECT_EQ(x->inst->SourceDef(2), m);
  EXPECT_EQ(n->predsLeft, 1);
  EXPECT_EQ(SchedGraphFault(s), "");
  PlaceAt(x, 2);
  EXPECT_EQ(n->predsLeft, 0);
  EXPECT_EQ(n->earliest, 2 + model.DefaultLatency()) << "the addition waits one latency";
  EXPECT_EQ(SchedGraphFault(s), "");
  testTarget.aluGroupModel = realTarget->aluGroupModel;
}

// Option 97: an addition reading a multiply placed in this cycle whose first lane is z goes into
// lane x of the same group with its first operand marked forwarded; a producer in the scalar
// lane is not forwarded.
TEST_F(SchedRewrite_, AnAdditionReadingAProducersZInThisCycleIsForwardedIntoLaneX) {
  Use(11);
  for (uint32_t op : {17u, 18u}) Shape(op, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
  Enable(97);
  IrInst* other = Inst(aluOp, 0xF);  // from outside the block
  // Two lanes: a one-lane multiply could take the scalar lane.
  IrInst* mulW = Add(Inst(18, 0xC, {{other, kSelIdentity}, {other, kSelIdentity}}), false);
  IrInst* mulX = Add(Inst(18, 0x8, {{other, kSelIdentity}, {other, kSelIdentity}}), false);
  IrInst* add = Add(Inst(17, 0x2, {{mulW, kSelZZZZ}, {other, kSelXXXX}}), false);
  IrInst* addX = Add(Inst(17, 0x1, {{other, kSelXXXX}, {mulX, kSelWWWW}}), false);
  IrInst* reader = Add(Inst(aluOp, 0x3, {{add, kSelYYYY}, {addX, kSelXXXX}}));
  for (IrInst* i : {mulW, mulX, add, addX}) GiveUses(i, *context);
  Build();
  PlaceAt(s.NodeOf(mulW), 1);
  PlaceAt(s.NodeOf(mulX), 1);
  ASSERT_EQ(s.NodeOf(mulW)->unitKind, 1);
  s.cycle = 1;
  ASSERT_TRUE(mulX->flags[0] & kIfScalarLane);
  EXPECT_FALSE(s.ForwardOperand(s.NodeOf(addX))) << "the scalar lane forwards nothing";
  EXPECT_EQ(s.forwardCount, 0);
  ASSERT_TRUE(s.ForwardOperand(s.NodeOf(add)));
  EXPECT_EQ(s.forwardCount, 1);
  EXPECT_EQ(SchedWriteBits(add), 0x1u);
  EXPECT_EQ(reader->GetOperandSwizzle(1), MakeSelector(0, 0, 0, 0)) << "its reader follows it to x";
  EXPECT_EQ(add->flags[0] & (3u << 26), 1u << 26) << "the first operand is the forwarded one";
  EXPECT_FALSE(mulW->flags[0] & (1u << 28)) << "only a forwarded move is kept";
  EXPECT_EQ(SchedGraphFault(s), "");
}

// A move-like producer (descriptor byte 19 bit 0x40) whose z is forwarded gets the keep mark, so
// no later step takes it for a redundant copy; the reader gets no such mark.
TEST_F(SchedRewrite_, AForwardedMoveIsKeptAndItsReaderIsNotMarked) {
  Use(11);
  Shape(17, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
  Shape(18, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb3, 0x40}});
  Enable(97);
  IrInst* other = Inst(aluOp, 0xF);
  IrInst* moveW = Add(Inst(18, 0xC, {{other, kSelIdentity}, {other, kSelIdentity}}), false);
  IrInst* moveX = Add(Inst(18, 0x8, {{other, kSelIdentity}, {other, kSelIdentity}}), false);
  IrInst* add = Add(Inst(17, 0x2, {{moveW, kSelZZZZ}, {other, kSelXXXX}}), false);
  Add(Inst(aluOp, 0x3, {{add, kSelYYYY}, {moveX, kSelWWWW}}));
  for (IrInst* i : {moveW, moveX, add}) GiveUses(i, *context);
  Build();
  PlaceAt(s.NodeOf(moveW), 1);
  PlaceAt(s.NodeOf(moveX), 1);
  ASSERT_TRUE(s.ForwardOperand(s.NodeOf(add)));
  EXPECT_TRUE(moveW->flags[0] & (1u << 28));
  EXPECT_FALSE(moveX->flags[0] & (1u << 28)) << "only the forwarded producer";
  EXPECT_FALSE(add->flags[0] & (1u << 28));
  EXPECT_EQ(SchedGraphFault(s), "");
}

TEST_F(SchedRewrite_, ADotProductSplitLeavesTheRestReadingThePartAndTheLimitStopsIt) {
  Use();
  IrInst* a = Add(Inst(aluOp, 0xF), false);
  IrInst* c = Add(Inst(aluOp, 0xF), false);
  IrInst* dp4 = Add(Inst(28, 0x1, {{a, kSelIdentity}, {c, MakeSelector(3, 2, 1, 0)}}));
  for (IrInst* i : {a, c}) GiveUses(i, *context);
  testTarget.opcodeHwTable[158].hwOpcode = 1;
  Build();
  PlaceAt(s.NodeOf(a), 1);
  PlaceAt(s.NodeOf(c), 1);
  SchedNode* n = s.NodeOf(dp4);
  Model()->Reset();
  // x and the scalar lane are taken.
  Model()->Place(Inst(aluOp, 0x1));
  IrInst* scalar = Inst(aluOp, 0x1);
  scalar->flags[0] |= kIfScalarLane;
  Model()->Place(scalar);
  s.cycle = 2;
  context->splitLimit = 0;
  EXPECT_EQ(s.SplitOperation(n, 3), nullptr);
  EXPECT_EQ(dp4->Opcode(), 28u) << "at the limit the node waits unchanged";
  EXPECT_EQ(n->predsLeft, 0);
  context->splitLimit = 1;
  SchedNode* x = s.SplitOperation(n, 3);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->inst->Opcode(), 18u);
  EXPECT_EQ(dp4->Opcode(), 158u) << "three products and the part as addend";
  EXPECT_EQ(dp4->SourceDef(3), x->inst);
  EXPECT_EQ(SchedWriteBits(x->inst), 0x2u) << "the first free lane";
  EXPECT_EQ(dp4->GetOperandSwizzle(3), MakeSelector(1, 1, 1, 1));
  // The part took position 3: a.w and c.x; the rest keeps positions 0 to 2.
  EXPECT_EQ(x->inst->GetOperandSwizzle(1), MakeSelector(3, 3, 3, 3));
  EXPECT_EQ(x->inst->GetOperandSwizzle(2), MakeSelector(0, 0, 0, 0));
  EXPECT_EQ(dp4->GetOperandSwizzle(2) & 0xFFFFFFu, MakeSelector(3, 2, 1, 0) & 0xFFFFFFu);
  EXPECT_EQ(SchedGraphFault(s), "");
  EXPECT_EQ(s.SplitOperation(n, 2), nullptr) << "one split allowed";
  context->splitLimit = 0x7FFFFFFF;
  // A remainder the target cannot encode is no split.
  testTarget.opcodeHwTable[29].hwOpcode = -1;
  IrInst* dp3 = Inst(27, 0x1, {{a, kSelIdentity}, {c, kSelIdentity}});
  SchedNode* m = s.NewNode(dp3, n, 2);
  EXPECT_EQ(s.SplitOperation(m, 2), nullptr);
  EXPECT_EQ(dp3->Opcode(), 27u);
}

// A model on which a part reading the first source's component `refused` does not fit, so that a
// lower product is split off.
struct LaneRefusingModel : AluGroupModelHw {
  using AluGroupModelHw::AluGroupModelHw;
  int32_t refused = -1;
  bool Fits(IrInst* i) override {
    const uint32_t op = i->Opcode();
    if ((op == 18 || op == 19) && i->sourceCount >= 2 && int32_t(i->GetOperandSwizzle(1) & 0xFFu) == refused) return false;
    return AluGroupModelHw::Fits(i);
  }
};

// Four-lane dot products split lane by lane: each part's product leaves its lane, lane p (the
// split width) reads the part times 1.0, a lane above it whose addend went into the part is
// emptied, and at width 1 the rest is a multiply-add. Every step keeps the graph and the sum.
TEST_F(SchedRewrite_, FourLaneDotProductSplitsKeepTheSumAndReadThePartInTheirLastLane) {
  struct Row {
    const char* name;
    uint32_t op;      // before the four-lane expansion
    int32_t refused;  // component of the first source whose product may not be the part
    std::vector<uint32_t> parts;  // part opcode of each split in turn
  };
  const Row rows[] = {
      {"dp4 split down to a multiply-add", 28, -1, {18, 19, 19}},
      {"dp4 whose last product stays: lane 3 moves into lane 2", 28, 3, {18, 19, 19}},
      {"dp3", 27, -1, {18, 19}},
      {"dp2add", 29, -1, {19}},
      {"dp2add whose second product stays in the rest", 29, 1, {19}},
  };
  using ir_eval::B;
  const uint32_t inf = 0x7F800000u, nan = 0x7FC00000u, negZero = 0x80000000u;
  const std::array<uint32_t, 4> values[][2] = {
      {{B(1), B(2), B(3), B(4)}, {B(5), B(-6), B(7), B(0.5f)}},
      {{negZero, negZero, negZero, negZero}, {B(1), B(2), B(3), B(4)}},
      {{inf, B(1), 0, B(2)}, {0, B(2), B(3), B(-1)}},
      {{inf, B(-1), B(2), B(3)}, {B(1), B(1), B(1), inf}},
      {{nan, B(1), B(1), B(1)}, {B(1), B(1), B(1), B(1)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Use();
    g->flags[0] |= kGraphSsa | kGraphUseLists;
    context->graph = g;
    LaneRefusingModel model(*context, static_cast<ChipInfoGen1*>(realTarget));
    model.refused = row.refused;
    testTarget.aluGroupModel = &model;
    IrInst* a = Add(Inst(aluOp, 0xF), false);
    IrInst* c = Add(Inst(aluOp, 0xF), false);
    std::vector<SchedSource> src = {{a, kSelIdentity}, {c, kSelIdentity}};
    if (row.op == 29) src.push_back({a, kSelIdentity});
    IrInst* dot = Add(Inst(row.op, 0x1, src));
    for (IrInst* i : {a, c}) GiveUses(i, *context);
    IrInst* original = IrInst::Clone(dot, *context, false);
    model.ExpandDotProduct(dot);
    ASSERT_EQ(dot->Opcode(), 268u);
    Build();
    PlaceAt(s.NodeOf(a), 1);
    PlaceAt(s.NodeOf(c), 1);
    SchedNode* n = s.NodeOf(dot);
    std::vector<IrInst*> parts;
    const int32_t splitsBefore = s.splitCount;
    int32_t cycle = 2;
    for (uint32_t partOp : row.parts) {
      model.Reset();
      s.cycle = cycle;
      const int32_t width = model.SplitWidth(dot);
      ASSERT_GE(width, 1);
      SchedNode* x = s.SplitOperation(n, width);
      ASSERT_NE(x, nullptr) << "width " << width;
      EXPECT_EQ(x->inst->Opcode(), partOp);
      EXPECT_EQ(SchedGraphFault(s), "");
      EXPECT_EQ(n->predsLeft, 1) << "the rest waits for its part";
      const uint32_t at = 2 * uint32_t(width) + 1;
      if (width > 1) {
        ASSERT_EQ(dot->Opcode(), 268u);
        EXPECT_EQ(dot->SourceDef(at), x->inst) << "lane " << width << " reads the part";
        uint32_t one = 0;
        const IrInst* l = dot->SourceDef(at + 1);
        ASSERT_TRUE(l && l->IsLiteralDef());
        one = reinterpret_cast<const LiteralWords*>(l->classData)->pairs[dot->Operand(at + 1)->selector[width] & 3].value;
        EXPECT_EQ(one, B(1.0f));
        EXPECT_EQ(model.SplitWidth(dot), width - 1) << "one product less";
      } else {
        EXPECT_EQ(dot->Opcode(), 19u);
        EXPECT_EQ(dot->sourceCount, 3u);
        EXPECT_EQ(dot->SourceDef(3), x->inst);
      }
      if (row.refused >= 0) {
        EXPECT_NE(int32_t(x->inst->GetOperandSwizzle(1) & 0xFFu), row.refused);
      }
      PlaceAt(x, cycle);
      EXPECT_EQ(n->predsLeft, 0);
      EXPECT_GT(n->earliest, cycle) << "the rest waits a latency after its part";
      EXPECT_EQ(SchedGraphFault(s), "");
      parts.push_back(x->inst);
      ++cycle;
    }
    EXPECT_EQ(s.splitCount - splitsBefore, int32_t(row.parts.size()));
    for (const auto& v : values) {
      ir_eval::Machine m;
      m.followDefs = true;
      const uint32_t va[4] = {v[0][0], v[0][1], v[0][2], v[0][3]}, vc[4] = {v[1][0], v[1][1], v[1][2], v[1][3]};
      m.Set(0, a->ops[0].number, va);
      m.Set(0, c->ops[0].number, vc);
      uint32_t want = 0;
      if (row.op == 29) {  // the evaluator has no dp2add: its products and addend as the dot products sum
        double p[2];
        for (uint32_t k = 0; k < 2; ++k)
          p[k] = ir_eval::IsZero(va[k]) || ir_eval::IsZero(vc[k]) ? 0.0 : ir_eval::D(va[k]) * ir_eval::D(vc[k]);
        want = ir_eval::Narrow((p[1] + p[0]) + ir_eval::D(va[2]));
      } else {
        m.Step(original);
        want = m.Get(0, original->ops[0].number)[0];
      }
      for (IrInst* part : parts) m.Step(part);
      m.Step(dot);
      // Which NaN a multiply-add gives is left open by the evaluator.
      if (ir_eval::IsNan(va[0]) && m.unknown == "19 ") continue;
      ASSERT_TRUE(m.unknown.empty()) << m.unknown;
      const uint32_t got = m.Get(0, dot->ops[0].number)[0];
      if (ir_eval::IsNan(want)) EXPECT_TRUE(ir_eval::IsNan(got));
      else EXPECT_TRUE(got == want || (ir_eval::IsZero(got) && ir_eval::IsZero(want)))
          << ir_eval::F(got) << " against " << ir_eval::F(want) << " for a.x " << ir_eval::F(va[0]);
    }
    testTarget.aluGroupModel = realTarget->aluGroupModel;
    TearDown();
    SetUp();
  }
}

// A second one-value move (IR 371) joins the one placed last in this cycle as its y (IR 373),
// its reader following to y; a full clause, or a head from an earlier cycle, merges nothing.
TEST_F(SchedRewrite_, ASecondOneValueMoveJoinsTheHeadPlacedThisCycleAsItsY) {
  Use(11);
  IrInst* shared = Inst(aluOp, 0x1);  // from outside the block
  IrInst* v1 = Add(Inst(aluOp, 0x1), false);
  IrInst* v2 = Add(Inst(aluOp, 0x1), false);
  IrInst* v3 = Add(Inst(aluOp, 0x1), false);
  IrInst* head = Add(Inst(371, 0x1, {{v1, kSelXXXX}, {shared, kSelXXXX}}), false);
  IrInst* second = Add(Inst(371, 0x1, {{v2, kSelXXXX}, {shared, kSelXXXX}}), false);
  IrInst* third = Add(Inst(371, 0x1, {{v3, kSelXXXX}, {shared, kSelXXXX}}), false);
  IrInst* reader = Add(Inst(aluOp, 0x1, {{second, kSelXXXX}, {third, kSelXXXX}}));
  for (IrInst* i : {v1, v2, v3, head, second, third}) GiveUses(i, *context);
  Build();
  for (IrInst* v : {v1, v2, v3}) PlaceAt(s.NodeOf(v), 1);
  Model()->Reset();
  PlaceAt(s.NodeOf(head), 2);
  ASSERT_GT(s.barrierQueue->size, 0u);
  SchedNode* hn = s.NodeOf(head);
  SchedNode* sn = s.NodeOf(second);
  SchedNode* rn = s.NodeOf(reader);
  // A full clause leaves the head as it was.
  const int32_t slots = Model()->clauseSlots;
  Model()->clauseSlots = 121;
  EXPECT_FALSE(s.TryMergeIntoGroupHead(sn));
  EXPECT_EQ(head->Opcode(), 371u);
  EXPECT_EQ(head->sourceCount, 2u);
  EXPECT_EQ(head->SourceDef(2), shared);
  EXPECT_LT(sn->cycle, 0);
  Model()->clauseSlots = slots;
  const int32_t pending = Model()->pendingReads;
  ASSERT_TRUE(s.TryMergeIntoGroupHead(sn));
  EXPECT_EQ(head->Opcode(), 373u);
  ASSERT_EQ(head->sourceCount, 3u);
  EXPECT_EQ(head->SourceDef(1), v1);
  EXPECT_EQ(head->SourceDef(2), v2) << "the second value";
  EXPECT_EQ(head->SourceDef(3), shared) << "the former second source behind it";
  EXPECT_EQ(SchedWriteBits(head), 0x3u);
  EXPECT_EQ(Model()->pendingReads, pending + 1);
  EXPECT_EQ(sn->cycle, 2);
  EXPECT_EQ(reader->SourceDef(1), head);
  EXPECT_EQ(reader->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1)) << "the reader reads y";
  EXPECT_EQ(hn->usesLeft[1], 1);
  EXPECT_EQ(SchedGraphFault(s), "");
  // A head from an earlier cycle takes no partner.
  s.cycle = 3;
  EXPECT_FALSE(s.TryMergeIntoGroupHead(s.NodeOf(third)));
  EXPECT_EQ(reader->SourceDef(2), third);
  EXPECT_GT(rn->predsLeft, 0);
}

TEST_F(SchedRewrite_, TheGroupInstructionTableHandsOutEqualInstructionsAndStoresAtMost32) {
  Use();
  IrInst* a = Inst(aluOp, 0x1);
  GroupInstrTable table;
  IrInst* first = Inst(48, 0x1, {{a, kSelXXXX}});
  EXPECT_EQ(GroupInstrTable::FindOrAdd(&table, first), first);
  IrInst* same = Inst(48, 0x2, {{a, kSelXXXX}});
  EXPECT_EQ(GroupInstrTable::FindOrAdd(&table, same), first) << "the destination does not count";
  IrInst* negated = Inst(48, 0x1, {{a, kSelXXXX}});
  negated->SetSourceNeg(1, true);
  EXPECT_EQ(GroupInstrTable::FindOrAdd(&table, negated), negated);
  IrInst* clamped = Inst(48, 0x1, {{a, kSelXXXX}});
  clamped->clamp = 1;
  EXPECT_EQ(GroupInstrTable::FindOrAdd(&table, clamped), clamped);
  for (int k = 3; k < 32; ++k) {
    IrInst* other = Inst(aluOp, 0x1);
    GroupInstrTable::FindOrAdd(&table, Inst(48, 0x1, {{other, kSelXXXX}}));
  }
  int stored = 0;
  for (IrInst* e : table.entries) stored += e != nullptr;
  ASSERT_EQ(stored, 32);
  IrInst* extra = Inst(17, 0x1, {{a, kSelXXXX}, {a, kSelXXXX}});
  EXPECT_EQ(GroupInstrTable::FindOrAdd(&table, extra), extra);
  for (IrInst* e : table.entries) EXPECT_NE(e, extra) << "a full table stores nothing";
  EXPECT_EQ(GroupInstrTable::FindOrAdd(&table, same), first);
}

// Reference values of the seeded programs: roots hold one value in every component, unwritten
// components are NaN so that a read of the wrong component shows.
// A root's value rides in class data the scheduler leaves alone and clones copy.
constexpr uint32_t kRootWord = 11;

struct Reference {
  uint32_t aluOp;
  std::map<const IrInst*, std::array<double, 4>> memo;
  uint32_t selectOp = 0;  // a component select: its first source as it reads it
  double Read(const IrInst* i, uint32_t k, uint32_t position) {
    uint32_t b = i->GetOperandSwizzle(k) >> (8 * position) & 0xFFu;
    if (b > 3 || !i->SourceDef(k)) return std::nan("");
    double v = Value(i->SourceDef(k))[b];
    return i->SourceNeg(k) ? -v : v;
  }
  std::array<double, 4> Value(const IrInst* i) {
    auto at = memo.find(i);
    if (at != memo.end()) return at->second;
    std::array<double, 4> v;
    v.fill(std::nan(""));
    if (const IrInst* t = i->TrailingSourceDef()) v = Value(t);
    const uint32_t n = i->sourceCount - (i->TrailingSourceDef() ? 1 : 0);
    const uint32_t op = i->Opcode();
    auto dot = [&](uint32_t products) {
      double sum = 0;
      for (uint32_t p = 0; p < products; ++p) sum += Read(i, 1, p) * Read(i, 2, p);
      return sum;
    };
    for (uint32_t c = 0; c < 4; ++c) {
      if (!i->DestWritesComponent(c)) continue;
      if (op == aluOp && n == 0) v[c] = double(int32_t(i->classData[kRootWord]));
      else if (op == aluOp || op == 48) {
        double sum = 0;
        for (uint32_t k = 1; k <= n; ++k) sum += Read(i, k, c);
        v[c] = sum;
      } else if (op == 17) v[c] = Read(i, 1, c) + Read(i, 2, c);
      else if (op == 18) v[c] = Read(i, 1, c) * Read(i, 2, c);
      else if (selectOp && op == selectOp) v[c] = Read(i, 1, c);
      else if (op == 19) v[c] = Read(i, 1, c) * Read(i, 2, c) + Read(i, 3, c);
      else if (op == 27) v[c] = dot(3);
      else if (op == 28) v[c] = dot(4);
      else if (op == 29) v[c] = dot(2) + Read(i, 3, 2);
      else if (op == 158) v[c] = dot(3) + Read(i, 3, 3);
    }
    memo[i] = v;
    return v;
  }
};

uint32_t RandomWrittenComponent(std::mt19937& rng, const IrInst* d) {
  uint32_t options[4], n = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (d->DestWritesComponent(c)) options[n++] = c;
  return options[rng() % n];
}

// A reader through a component select: the copy takes it over. Where the select was placed
// already the reader gets a clone of it reading the copy, while the select and its placed reader
// keep the value; where the select still waits it is a moved consumer itself and reads the copy.
TEST_F(SchedRewrite_, AReaderThroughASelectReadsTheCopyThroughACloneOrTheSelectItself) {
  for (bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "copy out of a placed value" : "split to a copy");
    Use();
    const uint32_t selectOp = 157;
    context->opcodeTable[selectOp]->SetFlag(kFb3, 0x20);
    IrInst* n = Add(Inst(aluOp, 0x1), false);
    n->classData[kRootWord] = 5;
    IrInst* sel = Add(Inst(selectOp, 0x1, {{n, kSelXXXX}}), false);
    ASSERT_TRUE(sel->DescHas(kFb3, 0x20)) << "a component select";
    IrInst* early = Add(Inst(aluOp, 0x1, {{sel, kSelXXXX}}), false);
    IrInst* late = Add(Inst(aluOp, 0x1, {{sel, kSelXXXX}, {early, kSelXXXX}}));
    for (IrInst* d : {n, sel, early}) GiveUses(d, *context);
    Reference before{aluOp, {}, selectOp};
    const double expected = before.Value(late)[0];
    ASSERT_EQ(expected, 10.0);
    Build();
    SchedNode* nn = s.NodeOf(n);
    auto lookThroughs = [&](SchedNode* from, SchedNode* to) {
      int k = 0;
      for (uint32_t e = 0; e < from->out.count; ++e)
        k += from->out.data[e]->to == to && from->out.data[e]->kind == kEdgeData && from->out.data[e]->subOperand > 0;
      return k;
    };
    ASSERT_EQ(lookThroughs(nn, s.NodeOf(late)), 1) << "the reader looks through the select";
    const uint32_t nodesBefore = s.NodeCount();
    SchedNode* c = nullptr;
    if (placed) {
      PlaceAt(nn, 1);
      PlaceAt(s.NodeOf(sel), 1);
      PlaceAt(s.NodeOf(early), 2);
      s.cycle = 3;
      // Placing may have moved the value to another component.
      c = s.CopyOut(nn, SchedWriteBits(n), -1);
    } else {
      c = s.SplitToCopy(nn);
    }
    ASSERT_NE(c, nullptr) << "a reader through a select no longer refuses the copy";
    EXPECT_EQ(SchedGraphFault(s), "");
    EXPECT_EQ(lookThroughs(nn, s.NodeOf(late)), 0);
    EXPECT_EQ(lookThroughs(c, s.NodeOf(late)), 1) << "the look-through edge moved to the copy";
    IrInst* through = late->SourceDef(1);
    if (placed) {
      ASSERT_NE(through, sel);
      EXPECT_EQ(through->Opcode(), selectOp);
      EXPECT_EQ(through->SourceDef(1), c->inst);
      EXPECT_EQ(sel->SourceDef(1), n) << "the placed select keeps its read";
      EXPECT_EQ(early->SourceDef(1), sel);
      // New instructions join the block when their group is emitted: found among the nodes.
      SchedNode* xn = nullptr;
      for (uint32_t k = 0; k < s.NodeCount(); ++k)
        if (s.NodeAt(k)->inst == through) xn = s.NodeAt(k);
      ASSERT_NE(xn, nullptr);
      EXPECT_EQ(s.NodeCount(), nodesBefore + 2) << "the copy and the clone";
      ASSERT_EQ(xn->in.count, 1u);
      EXPECT_EQ(xn->in.data[0]->from, c);
      ASSERT_EQ(xn->out.count, 1u);
      EXPECT_EQ(xn->out.data[0]->to, s.NodeOf(late));
      EXPECT_EQ(xn->out.data[0]->operand, 1);
      for (uint32_t e = 0; e < s.NodeOf(sel)->out.count; ++e)
        EXPECT_FALSE(s.NodeOf(sel)->out.data[e]->to == s.NodeOf(late) && s.NodeOf(sel)->out.data[e]->operand == 1 &&
                     s.NodeOf(sel)->out.data[e]->subOperand == 0)
            << "the reader's first source no longer waits for the old select";
      // The copy releases the clone, and the clone the reader (its other source is placed).
      PlaceAt(c, 3);
      EXPECT_EQ(xn->predsLeft, 0);
      EXPECT_GT(s.NodeOf(late)->predsLeft, 0);
      PlaceAt(xn, 4);
      EXPECT_EQ(s.NodeOf(late)->predsLeft, 0);
      EXPECT_EQ(SchedGraphFault(s), "");
    } else {
      EXPECT_EQ(through, sel);
      EXPECT_EQ(sel->SourceDef(1), c->inst) << "the waiting select reads the copy itself";
      EXPECT_EQ(s.NodeCount(), nodesBefore + 1) << "no clone";
    }
    Reference after{aluOp, {}, selectOp};
    EXPECT_EQ(after.Value(late)[0], expected);
    TearDown();
    SetUp();
  }
}

// A select over a combining pass-through reads the value two definitions away. While the
// combining definition waits it moves to the copy with the other consumers and the reader follows;
// once it is placed, a clone of the select alone would still read the old value, so the value keeps
// its register and no copy is made.
TEST_F(SchedRewrite_, AReaderThroughASelectOverACombiningPassThroughFollowsOnlyAWaitingOne) {
  for (bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "combining definition placed" : "combining definition waiting");
    Use();
    const uint32_t selectOp = 157;
    context->opcodeTable[selectOp]->SetFlag(kFb3, 0x20);
    const uint32_t combine = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x01}});
    IrInst* n = Add(Inst(aluOp, 0x1), false);
    IrInst* p = Add(Inst(combine, 0x1, {{n, kSelXXXX}}), false);
    IrInst* sel = Add(Inst(selectOp, 0x1, {{p, kSelXXXX}}), false);
    IrInst* u = Add(Inst(aluOp, 0x1, {{sel, kSelXXXX}}));
    for (IrInst* d : {n, p, sel}) GiveUses(d, *context);
    Build();
    SchedNode* nn = s.NodeOf(n);
    int lookThrough = 0;
    for (uint32_t e = 0; e < nn->out.count; ++e) lookThrough += nn->out.data[e]->to == s.NodeOf(u) && nn->out.data[e]->subOperand > 0;
    ASSERT_EQ(lookThrough, 1) << "the reader looks through both to the value";
    const uint32_t nodes = s.NodeCount();
    SchedNode* c = nullptr;
    if (placed) {
      PlaceAt(nn, 1);
      PlaceAt(s.NodeOf(p), 1);
      s.cycle = 2;
      c = s.CopyOut(nn, SchedWriteBits(n), -1);
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(s.NodeCount(), nodes);
      EXPECT_EQ(p->SourceDef(1), n);
    } else {
      c = s.SplitToCopy(nn);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(s.NodeCount(), nodes + 1) << "the copy, no clone";
      EXPECT_EQ(p->SourceDef(1), c->inst);
    }
    EXPECT_EQ(u->SourceDef(1), sel);
    EXPECT_EQ(sel->SourceDef(1), p);
    EXPECT_EQ(SchedGraphFault(s), "");
    TearDown();
    SetUp();
  }
}

TEST_F(SchedRewrite_, SeededBlocksWithEveryRewriteOnKeepTheGraphAndTheValues) {
  int32_t splits = 0, peels = 0;
  for (uint32_t kind : {7u, 11u, 13u}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " seed " << seed);
      Use(kind);
      context->SetOption(46);
      for (uint32_t o : {49u, 50u}) Enable(o);
      testTarget.opcodeHwTable[29].hwOpcode = 1;
      testTarget.opcodeHwTable[158].hwOpcode = 1;
      // The test operation works per component (class 0), as the evaluator reads it.
      context->opcodeTable[aluOp]->classNumber = 0;
      std::mt19937 rng(kind * 31 + seed);
      std::vector<IrInst*> made;
      auto pick = [&]() { return made[made.size() - 1 - rng() % std::min<size_t>(made.size(), 8)]; };
      for (int k = 0; k < 48; ++k) {
        const uint32_t roll = made.size() < 4 ? 0 : rng() % 8;
        uint32_t op = aluOp, sources = 0, mask = 1u << (rng() % 4);
        bool dotForm = false;
        switch (roll) {
          case 0: mask = (rng() % 2) ? mask : 0x3u << (2 * (rng() % 2)); break;
          case 1: op = aluOp; sources = 1 + rng() % 2; break;
          case 2: op = 17; sources = 2; break;
          case 3: op = 18; sources = 2; break;
          case 4: op = 19; sources = 3; break;
          case 5: op = 28; sources = 2; dotForm = true; break;
          case 6: op = 27; sources = 2; dotForm = true; break;
          default: op = 158; sources = 3; dotForm = true; break;
        }
        std::vector<SchedSource> src;
        for (uint32_t q = 0; q < sources; ++q) {
          IrInst* d = pick();
          uint8_t sel[4] = {4, 4, 4, 4};
          for (uint32_t p = 0; p < 4; ++p) {
            bool used = dotForm ? (q < 2 ? p < (op == 28 ? 4u : 3u) : p == 3) : (mask >> p & 1u) != 0;
            if (used) sel[p] = uint8_t(RandomWrittenComponent(rng, d));
          }
          src.push_back({d, MakeSelector(sel[0], sel[1], sel[2], sel[3])});
        }
        IrInst* i = Add(Inst(op, mask, src), false);
        if (sources == 0) i->classData[kRootWord] = uint32_t(int32_t(rng() % 3) - 1);
        for (const SchedSource& q : src)
          if (!q.def->uses) GiveUses(q.def, *context);
        made.push_back(i);
      }
      // Values nobody reads are the block's results.
      std::vector<IrInst*> results;
      for (IrInst* i : made)
        if (!i->uses) {
          i->flags[0] |= kIfKeptLive;
          results.push_back(i);
        }
      Reference before{aluOp, {}};
      std::vector<std::array<double, 4>> expected;
      for (IrInst* r : results) expected.push_back(before.Value(r));
      std::string fault;
      int32_t steps = 0;
      struct Watch {
        std::string* fault;
        int32_t* steps;
      } watch{&fault, &steps};
      ListScheduler run;
      run.stepObserver = [](const ListScheduler* l, void* d) {
        auto* w = static_cast<Watch*>(d);
        ++*w->steps;
        if (w->fault->empty()) *w->fault = SchedGraphFault(*l);
      };
      run.stepObserverData = &watch;
      run.Run(g);
      EXPECT_EQ(fault, "");
      EXPECT_GT(steps, 0);
      splits += run.splitCount;
      // Every instruction once, each source written a group before its reader (a partial write
      // it overwrites: the same group at the latest), every group accepted in turn.
      std::vector<IrInst*> order = Order();
      std::map<const IrInst*, int> groupOf;
      int gi = 0;
      AluGroupModel* m = context->AluGroupModelOf();
      std::vector<IrInst*> members;
      m->Reset();
      for (IrInst* i : order) {
        EXPECT_EQ(groupOf.count(i), 0u) << "placed once";
        peels += i->Opcode() == aluOp && !i->SourceCount() && std::find(made.begin(), made.end(), i) == made.end();
        groupOf[i] = gi;
        members.push_back(i);
        if (!(i->flags[0] & kIfJoinsNext)) {
          // In sequence: reads of the previous group's results are forwarded, as when scheduled.
          for (IrInst* x : members) {
            EXPECT_TRUE(m->Fits(x)) << "group " << gi;
            m->Place(x);
          }
          m->CloseGroup();
          members.clear();
          ++gi;
        }
      }
      m->Reset();
      // A made instruction may only be missing when it ended dead (its reads all moved away).
      for (IrInst* i : made)
        if (!groupOf.count(i)) {
          EXPECT_FALSE(i->flags[0] & kIfKeptLive) << "a result is in the block";
        }
      for (IrInst* i : order)
        for (uint32_t q = 1; q <= i->sourceCount; ++q) {
          const IrInst* d = i->SourceDef(q);
          if (!d) continue;
          ASSERT_TRUE(groupOf.count(d) || d->block != b) << "reads a dropped instruction";
          if (i->TrailingSourceDef() == d && q == i->sourceCount) {
            EXPECT_LE(groupOf[d], groupOf[i]);
          } else {
            EXPECT_LT(groupOf[d], groupOf[i]);
          }
        }
      Reference after{aluOp, {}};
      for (size_t r = 0; r < results.size(); ++r) {
        std::array<double, 4> got = after.Value(results[r]);
        for (uint32_t c = 0; c < 4; ++c) {
          if (!results[r]->DestWritesComponent(c)) continue;
          EXPECT_EQ(got[c], expected[r][c]) << "result " << r << " component " << c;
        }
      }
      TearDown();
      SetUp();
    }
  }
  EXPECT_GT(splits, 0) << "the seeds exercise operation splits";
  EXPECT_GT(peels, 0) << "and peeled components";
}

}  // namespace
