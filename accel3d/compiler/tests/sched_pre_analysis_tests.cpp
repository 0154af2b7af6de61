// The two block passes before list scheduling: the bottom-up order by register need, and the chain
// measurement with its rebalancing of long addition and multiplication chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "alu_group_model.h"
#include "pre_analyses.h"
#include "sched_fixture.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kAdd = 17;
constexpr uint32_t kMul = 18;

struct PreAnalysis_ : SchedFixture {
  IrBlock* b = nullptr;
  uint32_t op = 0;
  void Use(uint32_t kind = 7) {
    UseKind(kind);
    op = NewOp(kRowGroupInst | kRowAlu);
    b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, b);
    IrBlock::AddSuccessor(g->entryBlock, b);
    context->graph = g;
  }
  void TearDown() override {
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  IrInst* Add(IrInst* i) {
    b->AppendInstr(i);
    i->SetFlag(kInstLinked);
    return i;
  }
  IrInst* Op(std::vector<IrInst*> sources) {
    std::vector<SchedSource> s;
    for (IrInst* d : sources) s.push_back({d, kSelIdentity});
    return Add(Inst(op, 0xF, s));
  }
  std::vector<IrInst*> Order() const {
    std::vector<IrInst*> out;
    for (IrListNode* p = b->startMarker->next; p != b->endMarker; p = p->next) out.push_back(static_cast<IrInst*>(p));
    return out;
  }
  // Use lists as the passes before scheduling keep them.
  void KeepUses() {
    g->flags[0] |= kGraphUseLists;
    for (IrInst* i : Order()) i->uses = GrowArray::Create(context->PassArena(), 2);
    for (IrInst* i : Order()) i->AddToSourceUseLists();
  }
};

TEST_F(PreAnalysis_, TheChainWithTheLargerNeedIsComputedFirst) {
  Use();
  IrInst* a1 = Op({});
  IrInst* a2 = Op({a1});
  IrInst* b1 = Op({});
  IrInst* b2 = Op({});
  IrInst* b3 = Op({b1, b2});  // needs two registers; a's chain needs one
  IrInst* r = Op({a2, b3});
  g->ReorderForPressure();
  EXPECT_EQ(Order(), (std::vector<IrInst*>{b1, b2, b3, a1, a2, r}));
}

// Y reads q and p; Z reads p too. p weighs 0.5 per reader and q 1.0, so p's key is the larger one
// and p goes first: weights by reads or by a flat 1.0 would tie them and put q first.
TEST_F(PreAnalysis_, AValueWithTwoReadersWeighsHalfPerReader) {
  Use();
  IrInst* q = Op({});
  IrInst* p = Op({});
  IrInst* y = Op({q, p, p});  // the second read of p by one reader counts once
  IrInst* z = Op({p});
  g->ReorderForPressure();
  EXPECT_EQ(Order(), (std::vector<IrInst*>{p, q, y, z}));
}

TEST_F(PreAnalysis_, EqualRootsKeepTheirProgramOrder) {
  Use();
  // The later root goes in front of the earlier in the ready region and is placed lowest first.
  std::vector<IrInst*> roots = {Op({}), Op({}), Op({}), Op({})};
  g->ReorderForPressure();
  EXPECT_EQ(Order(), roots);
}

TEST_F(PreAnalysis_, PhisAndPinnedInstructionsKeepTheirPlacesAbove) {
  Use();
  uint32_t pinnedOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb1, 0x08}});
  IrInst* phi = Add(Inst(op, 0xF));
  phi->SetOpcode(kIrOpPhi);
  IrInst* pinned = Add(Inst(pinnedOp, 0xF));
  IrInst* a = Op({});
  IrInst* b1 = Op({});
  IrInst* b2 = Op({b1, phi});
  IrInst* r = Op({a, b2});
  g->ReorderForPressure();
  EXPECT_EQ(Order(), (std::vector<IrInst*>{phi, pinned, b1, b2, a, r}));
}

TEST_F(PreAnalysis_, BlocksOfTwoInstructionsAreLeftAlone) {
  Use();
  uint32_t pinnedOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb1, 0x10}});
  IrInst* r = Op({});
  IrInst* pinned = Add(Inst(pinnedOp, 0xF));
  g->ReorderForPressure();
  EXPECT_EQ(Order(), (std::vector<IrInst*>{r, pinned}));
  // With a third instruction the root moves below the instruction that never becomes ready.
  IrInst* s = Op({});
  g->ReorderForPressure();
  EXPECT_EQ(Order(), (std::vector<IrInst*>{pinned, r, s}));
}

// A model that reports the block throughput-bound and vector-heavy, to reach the rewrite.
struct OverflowModel : AluGroupModel {
  explicit OverflowModel(CompileContext& c) : AluGroupModel(c) {}
  int32_t counted = 0;
  bool Fits(IrInst*) override { return true; }
  void Place(IrInst*) override {}
  void CountInstruction(const IrInst*) override { ++counted; }
  bool ReadyOverflow() const override { return true; }
  int32_t GroupEstimate() const override { return 100; }
};

struct ChainBalance_ : PreAnalysis_ {
  IrInst* Chain(uint32_t kind, IrInst* l, IrInst* r, int32_t scale = 0) {
    IrInst* i = Add(Inst(kind, 0xF, {{l, kSelIdentity}, {r, kSelIdentity}}));
    i->outputScale = scale;
    return i;
  }
  // The members of the tree under i that are of i's kind, as depth of the deepest leaf.
  static int32_t Depth(const IrInst* i, uint32_t kind) {
    if (i->Opcode() != kind) return 0;
    return 1 + std::max(Depth(i->SourceDef(1), kind), Depth(i->SourceDef(2), kind));
  }
  static void Leaves(const IrInst* i, uint32_t kind, std::vector<const IrInst*>* out) {
    for (uint32_t k = 1; k <= 2; ++k) {
      const IrInst* d = i->SourceDef(k);
      if (d->Opcode() == kind) Leaves(d, kind, out);
      else out->push_back(d);
    }
  }
  static int32_t ScaleSum(const IrInst* i, uint32_t kind) {
    if (i->Opcode() != kind) return 0;
    return i->outputScale + ScaleSum(i->SourceDef(1), kind) + ScaleSum(i->SourceDef(2), kind);
  }
};

TEST_F(ChainBalance_, ShippedModelsNeverRewriteABlock) {
  for (uint32_t kind : {5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(kind);
    Use(kind <= 13 ? kind : 7);
    AluGroupModelIl il(*context, context->target);
    AluGroupModel* shipped = context->target->aluGroupModel;
    if (kind == 14) context->target->aluGroupModel = &il;
    context->SetOption(89);
    IrInst* l[5];
    for (IrInst*& x : l) x = Op({});
    IrInst* c = Chain(kAdd, l[0], l[1]);
    for (int k = 2; k < 5; ++k) c = Chain(kAdd, c, l[k]);
    KeepUses();
    std::vector<IrInst*> before = Order();
    g->BalanceChains();
    EXPECT_EQ(Order(), before);
    EXPECT_EQ(Depth(c, kAdd), 4);
    context->target->aluGroupModel = shipped;
  }
}

TEST_F(ChainBalance_, ALongSumIsRebuiltAsPairsWithTheSameLeaves) {
  Use();
  OverflowModel model(*context);
  AluGroupModel* shipped = context->target->aluGroupModel;
  context->target->aluGroupModel = &model;
  IrInst* l[6];
  for (IrInst*& x : l) x = Op({});
  IrInst* c = Chain(kAdd, l[0], l[1]);
  for (int k = 2; k < 6; ++k) c = Chain(kAdd, c, l[k]);
  IrInst* user = Op({c});
  KeepUses();
  g->BalanceChains();
  ASSERT_EQ(user->SourceDef(1), c);  // the root keeps its place and its readers
  EXPECT_EQ(Depth(c, kAdd), 3);
  std::vector<const IrInst*> leaves;
  Leaves(c, kAdd, &leaves);
  EXPECT_EQ(leaves, (std::vector<const IrInst*>(l, l + 6)));
  EXPECT_GT(model.counted, 0);
  // Every member left is in the block before its reader, and the old members are gone.
  std::vector<IrInst*> order = Order();
  EXPECT_EQ(order.size(), 6u + 5u + 1u);
  for (size_t k = 0; k < order.size(); ++k)
    for (uint32_t s = 1; s <= order[k]->sourceCount; ++s)
      EXPECT_LT(std::find(order.begin(), order.end(), order[k]->SourceDef(s)) - order.begin(), ptrdiff_t(k));
  context->target->aluGroupModel = shipped;
}

TEST_F(ChainBalance_, AProductKeepsItsSignAndItsTotalScale) {
  Use();
  OverflowModel model(*context);
  AluGroupModel* shipped = context->target->aluGroupModel;
  context->target->aluGroupModel = &model;
  IrInst* l[4];
  for (IrInst*& x : l) x = Op({});
  IrInst* m1 = Chain(kMul, l[0], l[1], 1);
  IrInst* m2 = Chain(kMul, m1, l[2], 1);
  m2->SetSourceNeg(1, true);  // -(l0 * l1) * l2
  IrInst* root = Chain(kMul, m2, l[3], 1);
  Op({root});
  KeepUses();
  g->BalanceChains();
  EXPECT_EQ(Depth(root, kMul), 2);
  EXPECT_EQ(ScaleSum(root, kMul), 3);
  int negations = 0;
  for (IrInst* i : Order())
    for (uint32_t s = 1; i->Opcode() == kMul && s <= 2; ++s) negations += i->SourceNeg(s);
  EXPECT_EQ(negations, 1);
  context->target->aluGroupModel = shipped;
}

TEST_F(ChainBalance_, ValuesWithOtherReadersOrWithoutUseListsStayOutOfChains) {
  Use();
  OverflowModel model(*context);
  AluGroupModel* shipped = context->target->aluGroupModel;
  context->target->aluGroupModel = &model;
  IrInst* l[5];
  for (IrInst*& x : l) x = Op({});
  IrInst* c1 = Chain(kAdd, l[0], l[1]);
  IrInst* c2 = Chain(kAdd, c1, l[2]);
  IrInst* c3 = Chain(kAdd, c2, l[3]);
  IrInst* c4 = Chain(kAdd, c3, l[4]);
  Op({c4});
  std::vector<IrInst*> before = Order();
  g->BalanceChains();  // no use lists: nothing can prove a value has one reader
  EXPECT_EQ(Order(), before);
  Op({c2});  // c2 read twice: the chain is cut there and each part is too short to gain
  KeepUses();
  before = Order();
  g->BalanceChains();
  EXPECT_EQ(Order(), before);
  context->target->aluGroupModel = shipped;
}

}  // namespace
