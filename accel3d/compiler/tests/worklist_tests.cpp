// The strongly connected components walk over blocks and instructions, and the hashed value pass
// with its optimistic iterations and the dominator-based elimination, on hand-built SSA graphs.
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"
#include "worklist.h"

namespace {

constexpr uint32_t kAdd = 199;  // integer add
constexpr uint32_t kMov = 48;

struct WorklistTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;
  int32_t nextReg = 100;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    for (uint32_t option : {7u, 8u, 10u, 11u, 20u, 30u}) context->ClearOption(option);
    context->SetOption(9);
    g->flags[0] |= kGraphSsa;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  IrBlock* Add() {
    IrBlock* block = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }
  VirtualReg* Reg() { return g->regTable->FindOrCreate(0, nextReg++, 0); }
  IrInst* Op(IrBlock* b, uint32_t opcode, std::vector<IrInst*> sources) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(kSelAllWritten);
    uint32_t s = 0;
    for (IrInst* d : sources) {
      ++s;
      i->EnsureOperand(s);
      i->SetOperandSwizzle(s, kSelIdentity);
      i->SetSourceDefRaw(s, d);
      if (d) i->SetOperandNumberType(s, d->ops[0].number, d->ops[0].type);
    }
    i->sourceCount = s;
    b->AppendInstr(i);
    return i;
  }
  IrInst* Const(IrBlock* b, uint32_t v) {
    IrInst* i = IrInst::Create(kMov, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(kSelAllWritten);
    i->sourceCount = 1;
    const uint32_t values[4] = {v, v, v, v};
    i->SetSourceLiteralInt(g, 1, values);
    b->AppendInstr(i);
    return i;
  }
  // A value nothing can compute at compile time: an add of two inputs only it reads.
  IrInst* Opaque(IrBlock* b) {
    IrInst* i = Op(b, kAdd, {nullptr, nullptr});
    i->BindOperandReg(1, Reg());
    i->BindOperandReg(2, Reg());
    return i;
  }
  const ValueContext* Ctx(const IrInst* i) const {
    const GrowArray* list = i->valueContexts[0];
    return list && list->size ? reinterpret_cast<const ValueContext*>(list->data[0]) : nullptr;
  }
  int32_t Value(const IrInst* i, uint32_t c = 0) const {
    const ValueContext* v = Ctx(i);
    return v && v->numbered ? v->dest.value[c] : 0;
  }
  static bool Live(const IrInst* i) { return i->TestFlag(kInstLinked) && i->block; }
};

// Records the components in the order the walk hands them out.
struct BlockComponents : BlockWorklistPass {
  std::vector<std::vector<uint32_t>> seen;
  using BlockWorklistPass::BlockWorklistPass;
  void VisitComponent() override {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < members->size; ++i) ids.push_back(reinterpret_cast<IrBlock*>(members->data[i])->id);
    seen.push_back(ids);
  }
  void Reset() override {
    componentCounter = 0;
    for (IrListNode* n = graph->blocks.head.next; n && n != &graph->blocks.tail; n = n->next) {
      SetNumber(reinterpret_cast<uintptr_t>(n), 0);
      ++componentCounter;
    }
  }
};

struct InstrComponents : InstrWorklistPass {
  std::vector<std::vector<const IrInst*>> seen;
  using InstrWorklistPass::InstrWorklistPass;
  void VisitComponent() override {
    std::vector<const IrInst*> items;
    for (uint32_t i = 0; i < members->size; ++i) items.push_back(reinterpret_cast<IrInst*>(members->data[i]));
    seen.push_back(items);
  }
};

TEST_F(WorklistTest, ALoopIsOneComponentAndPredecessorsComeFirst) {
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  IrBlock* body = Add();
  IrBlock* x = Add();
  Edge(e, h), Edge(h, body), Edge(body, h), Edge(h, x);
  BlockComponents pass(g);
  pass.RunAll();
  ASSERT_EQ(pass.seen.size(), 3u);
  EXPECT_EQ(pass.seen[0], std::vector<uint32_t>{e->id});
  ASSERT_EQ(pass.seen[1].size(), 2u);
  EXPECT_TRUE((pass.seen[1][0] == h->id && pass.seen[1][1] == body->id) ||
              (pass.seen[1][0] == body->id && pass.seen[1][1] == h->id));
  EXPECT_EQ(pass.seen[2], std::vector<uint32_t>{x->id});
}

TEST_F(WorklistTest, DeepChainsNeedNoNativeStack) {
  constexpr uint32_t kDepth = 10000;
  // Blocks: entry -> b1 -> ... -> b10000, walked from the last block's end of the list.
  std::vector<IrBlock*> chain{g->entryBlock};
  for (uint32_t i = 0; i < kDepth; ++i) {
    chain.push_back(Add());
    Edge(chain[chain.size() - 2], chain.back());
  }
  {
    // Seeded from the deepest block first, so the walk runs the whole chain down in one go.
    BlockComponents pass(g);
    pass.Reset();
    pass.Walk(reinterpret_cast<uintptr_t>(chain.back()));
    ASSERT_EQ(pass.seen.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(pass.seen[i], std::vector<uint32_t>{chain[i]->id}) << i;
  }
  // Instructions: each reads the one before; the last one's component comes last.
  std::vector<IrInst*> defs{Const(g->entryBlock, 1)};
  for (uint32_t i = 0; i < kDepth; ++i) defs.push_back(Op(chain[1 + i % 7], kMov, {defs.back()}));
  InstrComponents pass(g);
  pass.Reset();
  pass.Walk(reinterpret_cast<uintptr_t>(defs.back()));
  ASSERT_GE(pass.seen.size(), defs.size());
  std::vector<const IrInst*> order;
  for (const auto& component : pass.seen) {
    ASSERT_EQ(component.size(), 1u);
    order.push_back(component[0]);
  }
  // The literal behind the first move may come first; the chain follows in order.
  std::vector<const IrInst*> tail(order.end() - defs.size(), order.end());
  EXPECT_EQ(tail, std::vector<const IrInst*>(defs.begin(), defs.end()));
}

TEST_F(WorklistTest, InstructionCyclesThroughPhisAreOneComponent) {
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  Edge(e, h), Edge(h, h);
  IrInst* a = Const(e, 1);
  IrInst* phi = Op(h, kIrOpPhi, {a, nullptr});
  IrInst* inc = Op(h, kAdd, {phi, a});
  phi->SetSourceDefRaw(2, inc);
  InstrComponents pass(g);
  pass.RunAll();
  bool found = false;
  for (const auto& component : pass.seen) {
    if (component.size() == 1) continue;
    ASSERT_EQ(component.size(), 2u);
    EXPECT_TRUE((component[0] == phi && component[1] == inc) || (component[0] == inc && component[1] == phi));
    found = true;
  }
  EXPECT_TRUE(found);
}

// entry: a = 7 -> h: p = phi(a, m) -> body: m = mov p -> h; h -> x
TEST_F(WorklistTest, ALoopPhiFedItsOwnValueNumbersAsItsEntryValue) {
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  IrBlock* body = Add();
  IrBlock* x = Add();
  Edge(e, h), Edge(h, body), Edge(body, h), Edge(h, x);
  IrInst* a = Opaque(e);
  IrInst* p = Op(h, kIrOpPhi, {a, nullptr});
  IrInst* m = Op(body, kMov, {p});
  p->SetSourceDefRaw(2, m);
  // And a phi that the back edge changes: q = phi(a, a + a) is no longer a.
  IrInst* q = Op(h, kIrOpPhi, {a, nullptr});
  IrInst* sum = Op(body, kAdd, {a, a});
  q->SetSourceDefRaw(2, sum);
  IrInst* out = Op(x, kMov, {q});

  HashedValuePass pass(g);
  pass.RunAll();
  ASSERT_NE(Value(a), 0);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(Value(p, c), Value(a, c)) << c;
    EXPECT_EQ(Value(m, c), Value(a, c)) << c;
  }
  EXPECT_NE(Value(q), Value(a));
  EXPECT_NE(Value(q), 0);
  EXPECT_EQ(Value(out), Value(q));
  EXPECT_GE(pass.state->maxIterations, 2u) << "the loop is numbered optimistically until it settles";
  EXPECT_EQ(pass.state->cappedComponents, 0u);
  g->hashedValueState = nullptr;
}

TEST_F(WorklistTest, AComponentThatDoesNotSettleIsNumberedByTheValidIterationAlone) {
  // A cap of one iteration stands for a component that never settles: its loop phi then gets a
  // value of its own, which is sound, and what the loop computes from it stays consistent.
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  IrBlock* body = Add();
  IrBlock* x = Add();
  Edge(e, h), Edge(h, body), Edge(body, h), Edge(h, x);
  IrInst* a = Opaque(e);
  IrInst* p = Op(h, kIrOpPhi, {a, nullptr});
  IrInst* m = Op(body, kMov, {p});
  p->SetSourceDefRaw(2, m);
  IrInst* s1 = Op(body, kAdd, {p, a});
  IrInst* s2 = Op(body, kAdd, {p, a});
  HashedValuePass pass(g);
  pass.state->iterationCap = 1;
  pass.RunAll();
  EXPECT_EQ(pass.state->cappedComponents, 1u);
  EXPECT_NE(Value(p), 0);
  EXPECT_NE(Value(p), Value(a)) << "no optimistic assumption survives the cap";
  EXPECT_EQ(Value(m), Value(p));
  EXPECT_EQ(Value(s1), Value(s2));
  EXPECT_NE(Value(s1), Value(p));
  g->hashedValueState = nullptr;
}

// entry: a, b -> h: s = a + b -> (t: s2 = a + b; u = s2 + a | f: s3 = s + a) -> j: s4 = s + a
TEST_F(WorklistTest, EqualInstructionsInDominatingBlocksAreRemovedAndSiblingsStay) {
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  IrBlock* t = Add();
  IrBlock* f = Add();
  IrBlock* j = Add();
  Edge(e, h), Edge(h, t), Edge(h, f), Edge(t, j), Edge(f, j);
  IrInst* a = Opaque(e);
  IrInst* b = Opaque(e);
  IrInst* s = Op(h, kAdd, {a, b});
  IrInst* s2 = Op(t, kAdd, {a, b});
  IrInst* u = Op(t, kAdd, {s2, a});
  IrInst* s3 = Op(f, kAdd, {s, a});
  IrInst* s4 = Op(j, kAdd, {s, a});

  HashedValuePass pass(g);
  pass.RunAll();
  EXPECT_EQ(pass.state->blocksNumbered, 5u) << "each single-block component is numbered once";
  EXPECT_EQ(pass.state->maxIterations, 0u) << "no optimistic iteration without a loop";
  EXPECT_EQ(Value(s2), Value(s));
  EXPECT_EQ(Value(s3), Value(s4));
  pass.state->EliminateRedundant();
  EXPECT_FALSE(Live(s2)) << "h dominates t";
  // The sum is commutative, so its sources may have been put in order.
  EXPECT_TRUE(u->SourceDef(1) == s || u->SourceDef(2) == s) << "its reader takes the earlier instruction";
  EXPECT_TRUE(u->SourceDef(1) != s2 && u->SourceDef(2) != s2);
  EXPECT_TRUE(Live(s3));
  EXPECT_TRUE(Live(s4)) << "equal only to an instruction of a sibling branch";
  EXPECT_EQ(pass.state->removed, 1u);
  g->hashedValueState = nullptr;
}

TEST_F(WorklistTest, AValueFromTheLoopReachesTheCodeAfterIt) {
  // The loop's numbering settles first, and the exit block, its own component, sees its values.
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  IrBlock* x = Add();
  Edge(e, h), Edge(h, h), Edge(h, x);
  IrInst* a = Opaque(e);
  IrInst* p = Op(h, kIrOpPhi, {a, nullptr});
  IrInst* inc = Op(h, kAdd, {p, a});
  p->SetSourceDefRaw(2, inc);
  IrInst* inLoop = Op(h, kAdd, {p, a});
  IrInst* after = Op(x, kAdd, {p, a});
  HashedValuePass pass(g);
  pass.RunAll();
  EXPECT_NE(Value(p), Value(a));
  EXPECT_EQ(Value(inLoop), Value(inc));
  EXPECT_EQ(Value(after), Value(inc));
  pass.state->EliminateRedundant();
  EXPECT_FALSE(Live(inLoop));
  EXPECT_FALSE(Live(after));
  EXPECT_TRUE(Live(inc));
  EXPECT_EQ(p->SourceDef(2), inc);
  g->hashedValueState = nullptr;
}

// entry: a, s = a + a -> h: p = phi(a, t) -> body: t = a + a -> h; h -> x. t goes in favour of s;
// the phi that reads t over the back edge, reached before t, must read s afterwards, whichever of
// body and x the walk takes last.
TEST_F(WorklistTest, ALoopPhiReadingARemovedInstructionIsRebound) {
  IrBlock* e = g->entryBlock;
  auto* h = IrBlock::New<LoopHeaderBlock>(*context);
  g->InsertBlockAfter(last, h);
  last = h;
  IrBlock* body = Add();
  IrBlock* x = Add();
  Edge(e, h), Edge(h, body), Edge(body, h), Edge(h, x);
  IrInst* a = Opaque(e);
  IrInst* s = Op(e, kAdd, {a, a});
  IrInst* p = Op(h, kIrOpPhi, {a, nullptr});
  IrInst* t = Op(body, kAdd, {a, a});
  p->SetSourceDefRaw(2, t);
  IrInst* out = Op(x, kAdd, {p, a});
  HashedValuePass pass(g);
  pass.RunAll();
  ASSERT_EQ(Value(t), Value(s));
  pass.state->EliminateRedundant();
  EXPECT_FALSE(Live(t));
  EXPECT_EQ(p->SourceDef(2), s);
  EXPECT_EQ(p->SourceDef(1), a);
  EXPECT_TRUE(Live(out));
  EXPECT_TRUE(out->SourceDef(1) == p || out->SourceDef(2) == p);
  // The dominator-tree children were rebuilt in the blocks: h's are body and x.
  ASSERT_EQ(h->dominatorChildren->size, 2u);
  g->hashedValueState = nullptr;
}

}  // namespace
