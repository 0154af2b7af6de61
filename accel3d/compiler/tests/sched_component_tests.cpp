// Component choice and split widths of the hardware ALU-group model: the start lane a value
// takes, what follows it (readers' selectors, edge masks, use counts), the components a web's
// register keeps for other values, peeling, and the widths and parts of dot-product splits.
#include <gtest/gtest.h>

#include "list_scheduler.h"
#include "reg_table.h"
#include "sched_fixture.h"
#include "sched_graph_check.h"
#include "sched_internal.h"
#include "sched_list_fixture.h"

namespace {

struct SchedComponent_ : SchedListFixture {
  ListScheduler s;
  bool prepared = false;
  void TearDown() override {
    if (prepared) {
      s.ReleaseNodes();
      s.ReleaseTables();
      s.Destroy();
    }
    SchedListFixture::TearDown();
  }
  // The graph of b with priorities, an empty group and option 50 on.
  void Build() {
    context->SetOption(46);
    testTarget.featureBits[50 / 32] |= 1u << (50 % 32);
    context->SetOption(50);
    Prepare(s);
    prepared = true;
    s.BuildGraph(b);
    s.ComputePriorities(0);
    Model()->Reset();
  }
  static void GiveUses(IrInst* i, CompileContext& c) {
    i->uses = GrowArray::Create(c.PassArena(), 2);
    i->uses->Append(1);
  }
  // A lane blocker written straight into the model.
  void Occupy(uint32_t mask) {
    IrInst* blocker = Inst(aluOp, mask);
    Model()->Place(blocker);
  }
  IrInst* Fp(float x, float y, float z, float w) {
    IrInst* d = Inst(aluOp, 0xF, {}, kRtFp);
    uint32_t v[4];
    std::memcpy(&v[0], &x, 4);
    std::memcpy(&v[1], &y, 4);
    std::memcpy(&v[2], &z, 4);
    std::memcpy(&v[3], &w, 4);
    SetLiteralWords(d, v, 0xF);
    return d;
  }
};

uint32_t Sel(const IrInst* i, uint32_t k) { return i->GetOperandSwizzle(k); }

TEST_F(SchedComponent_, AOneComponentTemporaryMovesToTheFirstFreeLaneAndItsReadersFollow) {
  Use();
  IrInst* v = Add(Inst(aluOp, 0x1), false);
  IrInst* reader = Add(Inst(aluOp, 0x1, {{v, kSelXXXX}}));
  IrInst* other = Add(Inst(aluOp, 0x2, {{v, MakeSelector(4, 0, 4, 4)}}));
  GiveUses(v, *context);
  Build();
  SchedNode* n = s.NodeOf(v);
  ASSERT_TRUE(n->choosesComponents);
  ASSERT_EQ(SchedWriteBits(v), 0x1u) << "nothing moved it before the group";
  Occupy(0x1);
  EXPECT_EQ(Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount())), n);
  EXPECT_EQ(SchedWriteBits(v), 0x2u);
  EXPECT_EQ(Sel(reader, 1), MakeSelector(1, 1, 1, 1));
  EXPECT_EQ(Sel(other, 1), MakeSelector(4, 1, 4, 4));
  EXPECT_EQ(n->usesLeft[0], 0);
  EXPECT_EQ(n->usesLeft[1], 2);
  EXPECT_EQ(SchedGraphFault(s), "");
  // Lanes x to w all taken: the scalar lane, at the written component.
  Model()->Reset();
  Occupy(0xF);
  EXPECT_EQ(Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount())), n);
  EXPECT_TRUE(v->flags[0] & kIfScalarLane);
  EXPECT_EQ(SchedWriteBits(v), 0x2u);
}

TEST_F(SchedComponent_, AHalfDoubleMovesAsAPairToZAndWNeverToYAndZ) {
  Use();
  uint32_t pairOp = NewOp(kRowGroupInst | kRowAlu, 10, {{kFb0, 0x80}});
  IrInst* v = Add(Inst(pairOp, 0x3), false);
  IrInst* reader = Add(Inst(aluOp, 0x3, {{v, kSelIdentity}}));
  GiveUses(v, *context);
  Build();
  SchedNode* n = s.NodeOf(v);
  ASSERT_TRUE(n->choosesComponents);
  // x is free and y, z, w are too but for y: only z, w can take the pair.
  Occupy(0x2);
  EXPECT_EQ(Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount())), n);
  EXPECT_EQ(SchedWriteBits(v), 0xCu);
  EXPECT_EQ(Sel(reader, 1), MakeSelector(2, 3, 2, 3));
  EXPECT_EQ(n->usesLeft[2], 1);
  EXPECT_EQ(n->usesLeft[3], 1);
  // With w taken as well no aligned pair is left.
  Model()->Reset();
  Occupy(0x1 | 0x8);
  EXPECT_EQ(Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount())), nullptr);
  EXPECT_EQ(SchedWriteBits(v), 0xCu) << "a failed choice changes nothing";
  EXPECT_EQ(SchedGraphFault(s), "");
}

TEST_F(SchedComponent_, AWebsRegisterKeepsTheComponentsAnotherLiveValueNeeds) {
  Use();
  IrInst* v = Add(Inst(aluOp, 0x1), false);
  Add(Inst(aluOp, 0x1, {{v, kSelXXXX}}));
  IrInst* held = Add(Inst(aluOp, 0x2), false);
  Add(Inst(aluOp, 0x2, {{held, MakeSelector(4, 1, 4, 4)}}));
  GiveUses(v, *context);
  Build();
  SchedNode* n = s.NodeOf(v);
  RegWeb* web = s.NewWeb();
  web->componentMask[0] = 1;
  web->reg = 3;
  n->web = web;
  // Component y of register 3 still holds a value with a reader to come.
  SchedNode* h = s.NodeOf(held);
  ASSERT_GT(h->usesLeft[1], 0);
  s.occupant[1][3] = h;
  Occupy(0x1);
  EXPECT_EQ(Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount())), n);
  EXPECT_EQ(SchedWriteBits(v), 0x4u) << "y is taken in the register, so z";
  EXPECT_EQ(web->componentMask[2], 1);
  EXPECT_EQ(web->componentMask[0], 0);
  // Without the other value, y.
  Model()->Reset();
  s.occupant[1][3] = nullptr;
  Occupy(0x1 | 0x4);
  EXPECT_EQ(Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount())), n);
  EXPECT_EQ(SchedWriteBits(v), 0x2u);
  n->web = nullptr;
}

TEST_F(SchedComponent_, ASeveralComponentWriteWithItsLanesTakenPeelsOffWFirst) {
  Use();
  IrInst* v = Add(Inst(aluOp, 0xE), false);
  IrInst* readsW = Add(Inst(aluOp, 0x1, {{v, kSelReplicateW}}));
  IrInst* readsAll = Add(Inst(aluOp, 0xE, {{v, kSelIdentity}}));
  GiveUses(v, *context);
  Build();
  SchedNode* n = s.NodeOf(v);
  ASSERT_TRUE(n->choosesComponents);
  Occupy(0xF);
  SchedNode* x = Model()->PlaceChoosingComponents(n, &s, int32_t(s.NodeCount()));
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x, n);
  EXPECT_EQ(SchedWriteBits(x->inst), 0x8u);
  EXPECT_TRUE(x->inst->flags[0] & kIfScalarLane) << "only the scalar lane is left";
  EXPECT_EQ(SchedWriteBits(v), 0x6u);
  EXPECT_EQ(v->TrailingSourceDef(), x->inst) << "the rest overwrites the peeled write's register";
  EXPECT_EQ(readsW->SourceDef(1), x->inst);
  EXPECT_EQ(readsAll->SourceDef(1), v) << "a reader of several components keeps the chain";
  EXPECT_EQ(x->usesLeft[3], 2);
  EXPECT_EQ(n->usesLeft[3], 0);
  EXPECT_EQ(SchedGraphFault(s), "");
}

TEST_F(SchedComponent_, ReadersThatNameFixedComponentsKeepAValueInPlace) {
  Use();
  IrInst* v = Add(Inst(aluOp, 0x1), false);
  IrInst* stored = Add(Inst(aluOp, 0x1), false);
  Add(Inst(176, 0x1, {{stored, kSelXXXX}}));
  // A four-lane dot product reading component x three times: x cannot be chosen.
  IrInst* other = Add(Inst(aluOp, 0xF), false);
  std::vector<SchedSource> lanes;
  for (int j = 0; j < 3; ++j) lanes.insert(lanes.end(), {{v, kSelXXXX}, {other, kSelIdentity}});
  lanes.insert(lanes.end(), {{other, kSelIdentity}, {other, kSelIdentity}});
  Add(Inst(268, 0x1, lanes));
  for (IrInst* i : {v, stored, other}) GiveUses(i, *context);
  Build();
  EXPECT_FALSE(Model()->MayChooseComponents(s.NodeOf(stored))) << "a store reads fixed components";
  uint8_t mask[4] = {1, 1, 1, 1};
  Model()->ComponentAvailability(s.NodeOf(v), mask);
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(mask[1] + mask[2] + mask[3], 3);
  // PlaceInLane: the lane must be free and allowed.
  EXPECT_FALSE(Model()->PlaceInLane(s.NodeOf(v), 0));
  EXPECT_TRUE(Model()->PlaceInLane(s.NodeOf(v), 2));
  EXPECT_EQ(SchedWriteBits(v), 0x4u);
}

// Same-group chains (option 97): a definition feeding z to a reader's x or w to its y needs no
// latency between them, so the definition starts where its reader can take it in the same group.
struct SchedChainStart : SchedComponent_ {
  void Chains() {
    Use();
    for (uint32_t op : {17u, 18u, 19u}) Shape(op, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb6, 0x80}, {kFb7, 0x01}});
    On(97);
  }
  void On(uint32_t n) {
    testTarget.featureBits[n / 32] |= 1u << (n % 32);
    context->SetOption(n);
  }
  IrInst* Def(uint32_t op) {
    IrInst* d = Add(Inst(op, 0x1), false);
    GiveUses(d, *context);
    return d;
  }
};

TEST_F(SchedChainStart, ADefinitionStartsInTheLaneThatFeedsItsReader) {
  Chains();
  IrInst* other = Inst(aluOp, 0xF);
  IrInst* mul = Def(18);
  IrInst* mulReader = Add(Inst(18, 0x2, {{other, kSelIdentity}, {mul, kSelXXXX}}));
  IrInst* add = Def(18);
  IrInst* addReader = Add(Inst(17, 0x1, {{add, kSelXXXX}, {other, kSelIdentity}}));
  Build();
  EXPECT_EQ(SchedWriteBits(mul), 0x8u) << "w feeds the reader's y";
  EXPECT_EQ(Sel(mulReader, 2), MakeSelector(3, 3, 3, 3));
  EXPECT_EQ(SchedWriteBits(add), 0x4u) << "z feeds the reader's x";
  EXPECT_EQ(Sel(addReader, 1), MakeSelector(2, 2, 2, 2));
  EXPECT_EQ(SchedGraphFault(s), "");
}

// Readers writing y that do not chain: the definitions take the plain choice, which with two
// counted values never reaches w.
TEST_F(SchedChainStart, AReadThatCannotChainLeavesThePlainChoice) {
  Chains();
  IrInst* other = Inst(aluOp, 0xF);
  // A multiply-add chains only through its addend; a negated read never chains.
  IrInst* notAddend = Def(18);
  Add(Inst(19, 0x2, {{notAddend, kSelXXXX}, {other, kSelIdentity}, {other, kSelIdentity}}));
  IrInst* negated = Def(18);
  IrInst* negReader = Add(Inst(17, 0x2, {{negated, kSelXXXX}, {other, kSelIdentity}}));
  negReader->SetSourceNeg(1, true);
  Build();
  EXPECT_NE(SchedWriteBits(notAddend), 0x8u);
  EXPECT_NE(SchedWriteBits(negated), 0x8u);
}

TEST_F(SchedChainStart, AUserOfATrailingSourceDefinitionStartsWhereItsDefinitionFeedsIt) {
  Chains();
  On(48);
  IrInst* other = Inst(aluOp, 0xF);
  // The definition writes w: its user takes y, where its own choice would have been x.
  IrInst* trailing = Add(Inst(18, 0x8, {{other, kSelIdentity}, {other, kSelIdentity}}), false);
  trailing->SetFlag(kInstTrailingSource);
  IrInst* user = Add(Inst(17, 0x1, {{trailing, kSelWWWW}, {other, kSelIdentity}}), false);
  GiveUses(user, *context);
  IrInst* reader = Add(Inst(aluOp, 0x1, {{user, kSelXXXX}}));
  Build();
  EXPECT_EQ(SchedWriteBits(user), 0x2u);
  EXPECT_EQ(Sel(reader, 1), MakeSelector(1, 1, 1, 1));
  EXPECT_EQ(SchedGraphFault(s), "");
}

struct WidthCase {
  const char* name;
  uint32_t op;
  int32_t width;
};

TEST_F(SchedComponent_, SplitWidthsOfTheDotProducts) {
  Use();
  IrInst* a = Inst(aluOp, 0xF);
  IrInst* b2 = Inst(aluOp, 0xF);
  IrInst* c = Inst(aluOp, 0xF);
  auto dot = [&](uint32_t op) {
    const uint32_t n = op == 29 || op == 158 ? 3 : 2;
    std::vector<SchedSource> src = {{a, kSelIdentity}, {b2, kSelIdentity}, {c, kSelIdentity}};
    src.resize(n);
    return Inst(op, 0x1, src);
  };
  for (auto [name, op, width] : {WidthCase{"dp3", 27, 2}, {"dp4", 28, 3}, {"dp2add", 29, 1}, {"dp3add", 158, 2}, {"mul", 18, 0}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Model()->SplitWidth(dot(op)), width);
  }
  IrInst* neg = dot(29);
  neg->SetSourceNeg(3, true);
  EXPECT_EQ(Model()->SplitWidth(neg), 0) << "a negated addend";
  IrInst* abs = dot(28);
  abs->SetSourceAbs(2, true);
  EXPECT_EQ(Model()->SplitWidth(abs), 0) << "an absolute value";
  // Four-lane forms: lane j multiplies sources 2j+1 and 2j+2 at component j.
  auto lanes = [&](IrInst* lastFirst, IrInst* lastSecond) {
    std::vector<SchedSource> src;
    for (int j = 0; j < 3; ++j) src.insert(src.end(), {{a, kSelIdentity}, {b2, kSelIdentity}});
    src.insert(src.end(), {{lastFirst, kSelIdentity}, {lastSecond, kSelIdentity}});
    return Inst(268, 0x1, src);
  };
  EXPECT_EQ(Model()->SplitWidth(lanes(a, b2)), 3);
  EXPECT_EQ(Model()->SplitWidth(lanes(Fp(0, 0, 0, -0.0f), Fp(0, 0, 0, 0))), 2) << "-0.0 x 0.0 adds nothing";
  EXPECT_EQ(Model()->SplitWidth(lanes(a, Fp(0, 0, 0, 0))), 3) << "a register times 0.0 may be NaN";
  EXPECT_EQ(Model()->SplitWidth(lanes(a, Fp(0, 0, 0, 1))), 2) << "a lane times 1.0 is an addend";
}

TEST_F(SchedComponent_, SplitInstructionTakesTheHighestProductIntoAFreeLane) {
  Use();
  IrInst* a = Inst(aluOp, 0xF);
  IrInst* c = Inst(aluOp, 0xF);
  IrInst* dp4 = Inst(28, 0x1, {{a, MakeSelector(3, 2, 1, 0)}, {c, kSelIdentity}});
  IrInst* t = Inst(aluOp, 0x1);
  t->flags[0] |= kIfScalarLane;
  Model()->Place(t);
  Occupy(0x1);
  int32_t part = -1, component = -1;
  IrInst* w = Model()->SplitInstruction(dp4, &part, &component);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Opcode(), 18u);
  EXPECT_EQ(part, 3);
  EXPECT_EQ(component, 1) << "x and the scalar lane are taken";
  EXPECT_EQ(SchedWriteBits(w), 0x2u);
  EXPECT_EQ(w->SourceDef(1), a);
  EXPECT_EQ(Sel(w, 1), MakeSelector(0, 0, 0, 0)) << "position 3 of the first source reads x";
  EXPECT_EQ(Sel(w, 2), MakeSelector(3, 3, 3, 3));
  // A multiply-add part carries the addend's component.
  IrInst* dp2add = Inst(29, 0x1, {{a, kSelIdentity}, {c, kSelIdentity}, {a, MakeSelector(0, 1, 3, 2)}});
  w = Model()->SplitInstruction(dp2add, &part, &component);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Opcode(), 19u);
  EXPECT_EQ(part, 1);
  EXPECT_EQ(Sel(w, 3), MakeSelector(3, 3, 3, 3));
  // Nothing free: no part.
  Occupy(0xE);
  EXPECT_EQ(Model()->SplitInstruction(dp4, &part, &component), nullptr);
}

}  // namespace
