// Dominators and dominance frontiers of small hand-built graphs.
#include <algorithm>
#include <array>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

struct DominatorTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T = IrBlock, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }
  static std::vector<IrBlock*> List(const GrowArray* a) {
    std::vector<IrBlock*> v;
    for (uint32_t i = 0; a && i < a->size; ++i) v.push_back(reinterpret_cast<IrBlock*>(a->data[i]));
    return v;
  }
  static std::vector<IrBlock*> Frontier(const IrBlock* b) { return List(b->dominanceFrontier); }
  // e -> h -> {t, f} -> j -> x
  std::array<IrBlock*, 6> Diamond() {
    std::array<IrBlock*, 6> b = {g->entryBlock, Add(), Add(), Add(), Add(), Add<ExitBlock>()};
    Edge(b[0], b[1]), Edge(b[1], b[2]), Edge(b[1], b[3]), Edge(b[2], b[4]), Edge(b[3], b[4]), Edge(b[4], b[5]);
    return b;
  }
  // e -> head -> body -> latch -> head; head -> out -> x
  std::array<IrBlock*, 6> Loop() {
    std::array<IrBlock*, 6> b = {g->entryBlock, Add(), Add(), Add(), Add(), Add<ExitBlock>()};
    Edge(b[0], b[1]), Edge(b[1], b[2]), Edge(b[2], b[3]), Edge(b[3], b[1]), Edge(b[1], b[4]), Edge(b[4], b[5]);
    return b;
  }
};

TEST_F(DominatorTest, DiamondJoinsAtItsFooter) {
  auto [e, h, t, f, j, x] = Diamond();
  g->ComputeDominators();

  struct Row { IrBlock* block; IrBlock* idom; std::vector<IrBlock*> frontier; };
  const Row rows[] = {{e, nullptr, {}}, {h, e, {}}, {t, h, {j}}, {f, h, {j}}, {j, h, {}}, {x, j, {}}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.block->immediateDominator, r.idom) << r.block->id;
    EXPECT_EQ(Frontier(r.block), r.frontier) << r.block->id;
  }
  EXPECT_EQ(List(h->dominatorChildren), (std::vector<IrBlock*>{t, j, f}));  // in preorder: t, j, x, f
  EXPECT_EQ(g->orderCount, 6u);
  EXPECT_EQ(g->LayoutOrder()[1], e);
}

TEST_F(DominatorTest, LoopHeaderIsInItsOwnFrontierThroughTheBackEdge) {
  auto [e, head, body, latch, out, x] = Loop();
  g->ComputeDominators();

  EXPECT_EQ(body->immediateDominator, head);
  EXPECT_EQ(latch->immediateDominator, body);
  EXPECT_EQ(out->immediateDominator, head);
  EXPECT_EQ(Frontier(latch), (std::vector<IrBlock*>{head}));
  EXPECT_EQ(Frontier(body), (std::vector<IrBlock*>{head}));
  EXPECT_EQ(Frontier(head), (std::vector<IrBlock*>{head}));
  EXPECT_TRUE(Frontier(out).empty());
}

// Unreachable-block removal keeps a LOOP_FOOTER without predecessors; it still names the header
// as its successor, and must neither be numbered nor spoil the header's dominator.
TEST_F(DominatorTest, UnreachedLoopFooterTakesNoPart) {
  IrBlock* e = g->entryBlock;
  auto* head = Add<LoopHeaderBlock>();
  IrBlock* body = Add();
  auto* footer = Add<LoopFooterBlock>(head);
  IrBlock* out = Add();
  IrBlock* x = Add<ExitBlock>();
  Edge(e, head), Edge(head, body), Edge(body, out), Edge(footer, head), Edge(out, x);
  footer->immediateDominator = body;  // left over from an earlier computation
  g->ComputeDominators();

  EXPECT_EQ(g->orderCount, 5u);
  EXPECT_EQ(head->immediateDominator, e);
  EXPECT_EQ(out->immediateDominator, body);
  EXPECT_EQ(footer->immediateDominator, nullptr);
  EXPECT_TRUE(Frontier(footer).empty());
  EXPECT_TRUE(Frontier(head).empty());
}

TEST_F(DominatorTest, OneBlockAndRecomputationLeaveNoDuplicates) {
  g->ComputeDominators();
  EXPECT_EQ(g->orderCount, 1u);
  EXPECT_EQ(g->entryBlock->immediateDominator, nullptr);
  EXPECT_TRUE(Frontier(g->entryBlock).empty());

  IrBlock* a = Add();
  Edge(g->entryBlock, a);
  g->InvalidateOrders();
  g->ComputeDominators();
  g->ComputeDominators();
  EXPECT_EQ(List(g->entryBlock->dominatorChildren), (std::vector<IrBlock*>{a}));
}

// A chain deep enough to overflow a recursive walk under the emulator's stack.
TEST_F(DominatorTest, DeepLoopNestNeedsNoNativeStack) {
  constexpr int kDepth = 3000;
  std::vector<IrBlock*> heads, tails;
  IrBlock* prev = g->entryBlock;
  for (int d = 0; d < kDepth; ++d) {
    IrBlock* h = Add();
    Edge(prev, h);
    heads.push_back(h);
    prev = h;
  }
  for (int d = kDepth; d-- > 0;) {
    IrBlock* t = Add();
    Edge(prev, t);
    Edge(t, heads[size_t(d)]);
    tails.push_back(t);
    prev = t;
  }
  Edge(prev, Add<ExitBlock>());
  g->ComputeDominators();
  EXPECT_EQ(g->orderCount, uint32_t(2 * kDepth + 2));
  EXPECT_EQ(tails.back()->immediateDominator, tails[tails.size() - 2]);
  std::vector<IrBlock*> f = Frontier(tails[0]);
  EXPECT_TRUE(std::find(f.begin(), f.end(), heads.back()) != f.end());
}

// Block orders for the register strategies: the depth-first order reversed puts every block after
// its predecessors except across a back edge, whose target dominates its source (dominators as the
// oracle); the walk from the exit stamps exactly the blocks the exit is reached from.
struct BlockOrderTest : DominatorTest {
  std::vector<IrBlock*> Reversed() {
    IrBlock** order = g->DepthFirstOrder();
    std::vector<IrBlock*> v;
    for (uint32_t k = g->DepthFirstCount(); k >= 1; --k) v.push_back(order[k]);
    return v;
  }
  static bool Dominates(const IrBlock* d, const IrBlock* b) {
    for (; b; b = b->immediateDominator)
      if (b == d) return true;
    return false;
  }
  void CheckOrder(const std::vector<IrBlock*>& reached) {
    const std::vector<IrBlock*> order = Reversed();
    g->ComputeDominators();
    ASSERT_EQ(order.size(), reached.size());
    EXPECT_EQ(order.front(), g->entryBlock);
    auto pos = [&](IrBlock* b) { return std::find(order.begin(), order.end(), b) - order.begin(); };
    for (IrBlock* b : reached) ASSERT_LT(size_t(pos(b)), order.size()) << b->id;
    for (IrBlock* u : reached)
      for (uint32_t s = 0; s < u->SuccessorCount(); ++s) {
        IrBlock* v = u->Successor(s);
        EXPECT_EQ(pos(u) < pos(v), !Dominates(v, u)) << u->id << " -> " << v->id;
      }
  }
  void CheckWalkFromExit(IrBlock* exit, const std::vector<IrBlock*>& stamped, const std::vector<IrBlock*>& not_) {
    g->exitBlock = exit;
    const int32_t before = g->traversalStamp;
    const int32_t stamp = g->WalkFromExit();
    EXPECT_GT(stamp, before);
    for (IrBlock* b : stamped) EXPECT_EQ(b->visitStamp, stamp) << b->id;
    for (IrBlock* b : not_) EXPECT_NE(b->visitStamp, stamp) << b->id;
  }
};

TEST_F(BlockOrderTest, AnIfJoinsAfterBothArms) {
  auto [e, h, t, f, j, x] = Diamond();
  CheckOrder({e, h, t, f, j, x});
  CheckWalkFromExit(x, {e, h, t, f, j, x}, {});
}

// Where the layout already puts predecessors first the reversed order is the layout's, so the
// direct strategy walks the blocks as they are laid out.
TEST_F(BlockOrderTest, ALoopKeepsTheLayoutAndOnlyTheBackEdgeRunsBackwards) {
  auto [e, head, body, latch, out, x] = Loop();
  CheckOrder({e, head, body, latch, out, x});
  IrBlock** layout = g->LayoutOrder();
  EXPECT_EQ(Reversed(), std::vector<IrBlock*>(layout + 1, layout + 1 + g->orderCount));
}

// A loop around an if, a block that spins without reaching the exit, and one the entry never
// reaches but that reaches the exit.
TEST_F(BlockOrderTest, NestedRegionsOrderOnlyWhatTheEntryReaches) {
  IrBlock* e = g->entryBlock;
  IrBlock* head = Add();
  IrBlock* a = Add();
  IrBlock* b = Add();
  IrBlock* c = Add();
  IrBlock* d = Add();
  IrBlock* spin = Add();
  IrBlock* out = Add();
  IrBlock* lost = Add();
  IrBlock* x = Add<ExitBlock>();
  Edge(e, head), Edge(head, a), Edge(a, b), Edge(a, c), Edge(b, d), Edge(c, d), Edge(d, head);
  Edge(c, spin), Edge(spin, spin), Edge(head, out), Edge(out, x), Edge(lost, x);
  CheckOrder({e, head, a, b, c, d, spin, out, x});
  CheckWalkFromExit(x, {e, head, a, b, c, d, out, lost, x}, {spin});
}

}  // namespace
