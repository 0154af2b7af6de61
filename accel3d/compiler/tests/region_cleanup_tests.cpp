// Region clean-ups on small hand-built graphs: arm swapping, empty regions, pad blocks, merging
// and unreachable blocks.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

// Small control-flow graphs are built by hand, a clean-up of the graph or a block helper is run on
// them, and the resulting layout, edges and instruction lists are checked. Placing and wiring are
// separate: Add puts a block after the cursor `last` and moves the cursor, while Edge makes the
// control flow, so a block stays unreachable until a test wires it. The order of the Edge calls
// fixes successor and predecessor positions, which many checks rely on. Layout and Body read the
// lists back afterwards. Derived fixtures extend SetUp with a ready-made if or loop, and the final
// test works on bare instructions without a graph.
struct CleanupTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    // Each case chooses its options.
    context->ClearOption(23);
    context->ClearOption(44);
  }
  // Some tests call this and SetUp by hand inside a loop to get a fresh graph per case, so the
  // pair has to work repeatedly within one test.
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Blocks placed with InsertBlockAfter directly do not move `last`. A test that mixes the two
  // must set the cursor itself, or the next Add lands in the wrong place.
  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }
  IrInst* Op(IrBlock* b, uint32_t opcode) {
    IrInst* i = IrInst::Create(opcode, *context);
    // Operand 0 takes its number from the instruction's own id, with type 0. A test that needs
    // another destination overwrites it afterwards, as the option 23 case does.
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    b->AppendInstr(i);
    return i;
  }
  std::vector<IrBlock*> Layout() const {
    std::vector<IrBlock*> v;
    // The node without a successor is the list's closing sentinel, not a block, so the walk stops
    // before the cast reaches it.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) v.push_back(static_cast<IrBlock*>(n));
    return v;
  }
  static std::vector<IrInst*> Body(const IrBlock* b) {
    std::vector<IrInst*> v;
    for (IrListNode* n = b->instrs.head.next; n && n->next; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      // The start and end markers sit in the list like ordinary instructions. Skipping them makes
      // a block without code give an empty vector.
      if (i != b->startMarker && i != b->endMarker) v.push_back(i);
    }
    return v;
  }
  // Tests also ask this of instructions a clean-up has already taken out, so their memory must
  // still be readable after the removal.
  static bool Linked(const IrInst* i) { return i->TestFlag(kInstLinked); }
};

// ENTRY - pre - IF H (then t | else e) F - post - EXIT
struct IfRegionTest : CleanupTest {
  IrBlock *pre, *t, *e, *post, *exit;
  IfHeaderBlock* h;
  IfFooterBlock* f;
  IrInst *cond, *before, *after;

  void SetUp() override {
    CleanupTest::SetUp();
    g->flags[0] |= kGraphKeepExitEdges;
    pre = Add<IrBlock>();
    h = Add<IfHeaderBlock>();
    t = Add<IrBlock>();
    e = Add<IrBlock>();
    f = Add<IfFooterBlock>(h);
    post = Add<IrBlock>();
    exit = Add<ExitBlock>();
    h->thenArm = t;
    h->elseArm = e;
    h->footer = f;
    Edge(g->entryBlock, pre);
    Edge(pre, h);
    // The then arm is wired before the else arm, so it becomes successor 0 in step with thenArm.
    // The swap test checks that both change together.
    Edge(h, t);
    Edge(h, e);
    Edge(t, f);
    Edge(e, f);
    Edge(f, post);
    Edge(post, exit);
    cond = Op(h, 134);
    cond->classData[0] = 2;  // gt
    h->condition = cond;
    // One instruction on either side of the if shows whether a merge keeps program order when the
    // blocks between them vanish.
    before = Op(pre, 51);
    after = Op(post, 51);
  }
};

// Neither arm holds an instruction, so the branch decides nothing and goes with its condition. Of
// the eight blocks, pre absorbs what is left of the header, arms, footer and post, leaving three.
TEST_F(IfRegionTest, AnEmptyRegionGoesAndItsNeighboursMerge) {
  g->MergeBlocks();
  EXPECT_FALSE(Linked(cond));
  std::vector<IrBlock*> layout = Layout();
  ASSERT_EQ(layout.size(), 3u) << "entry, the merged block, exit";
  EXPECT_EQ(layout[1], pre);
  EXPECT_EQ(Body(pre), (std::vector<IrInst*>{before, after})) << "in order";
  EXPECT_TRUE(Linked(after));
  ASSERT_EQ(pre->SuccessorCount(), 1u);
  EXPECT_EQ(pre->Successor(0), exit);
  EXPECT_EQ(exit->PredecessorCount(), 1u);
}

TEST_F(IfRegionTest, ARegionWithCodeStaysAndNeedsOption44ToSwap) {
  // Code in the else arm alone is the shape that option 44 would swap. With the option cleared by
  // SetUp, arms, relation and layout must all stay as built.
  IrInst* work = Op(e, 51);
  g->MergeBlocks();
  EXPECT_TRUE(Linked(cond));
  EXPECT_EQ(Layout().size(), 8u) << "nothing merged: no option 44";
  EXPECT_EQ(h->thenArm, t);
  EXPECT_EQ(cond->classData[0], 2u);
  EXPECT_TRUE(Linked(work));
}

TEST_F(IfRegionTest, DeadCodeBetweenPassesEmptiesARegionWithOption23) {
  context->SetOption(23);
  // The condition and `out` are listed as fixed definitions, so they count as needed at the start.
  // `before` survives because `out` reads it, while `after` has neither a reader nor a listing and
  // is removed.
  g->AddFixedDef(cond);
  cond->SetFlag(kInstInFixedList);
  IrInst* out = Op(post, 60);
  out->SetOperandNumberType(0, 0, 6);
  out->SetSourceDefRaw(1, before);
  out->sourceCount = 1;
  g->AddFixedDef(out);
  out->SetFlag(kInstInFixedList);
  Op(t, 51);  // read by nothing
  Op(e, 51);
  // An empty pass-through block, so that the first pass changes something.
  IrBlock* mid = IrBlock::New<IrBlock>(*context);
  // The cursor already stands at the exit, so Add would place this block behind it. It is inserted
  // after post by hand instead.
  g->InsertBlockAfter(post, mid);
  // The direct edge has to go before the detour through mid is wired, or post would have two
  // successors and could not be merged as a straight run.
  IrBlock::RemoveSuccessor(post, exit);
  Edge(post, mid);
  Edge(mid, exit);

  g->MergeBlocks();
  EXPECT_FALSE(Linked(cond)) << "the arms' dead code went after the first pass, then the region";
  EXPECT_FALSE(Linked(after));
  EXPECT_EQ(Body(pre), (std::vector<IrInst*>{before, out}));
  EXPECT_EQ(Layout().size(), 3u);
  // The list started with two entries, the condition and `out`. A condition left in it after its
  // region is gone would still count as a needed definition.
  EXPECT_EQ(g->fixedRegList->size, 1u) << "the condition left the fixed-definition list";
}

TEST_F(IfRegionTest, AnEmptyThenArmSwapsWithOption44) {
  context->SetOption(44);
  IrInst* work = Op(e, 51);
  g->MergeBlocks();
  EXPECT_EQ(h->thenArm, e);
  EXPECT_EQ(h->elseArm, t);
  EXPECT_EQ(h->Successor(0), e);
  EXPECT_EQ(cond->classData[0], 5u) << "gt becomes le";
  std::vector<IrBlock*> layout = Layout();
  ASSERT_EQ(layout.size(), 8u);
  // Before the swap the layout is entry, pre, h, t, e, f, post, exit. The arms trade positions 3
  // and 4, and no block is added or removed.
  EXPECT_EQ(layout[3], e);
  EXPECT_EQ(layout[4], t) << "the old then arm moves in front of the footer";
  EXPECT_EQ(layout[5], f);
  EXPECT_TRUE(Linked(work));
}

// The compare that sets the branch condition keeps its own relation record; a swap negates it
// with the condition's, and a definition without the record is left alone.
TEST_F(IfRegionTest, SwappingTheArmsNegatesTheBranchRelationRecordToo) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    IrInst* compare = Op(pre, 39);
    compare->words2[1] = 2;
    if (recorded) compare->SetBranchRelation(true, 2);  // gt
    cond->SetSourceDefRaw(1, compare);
    cond->sourceCount = 1;
    // The swap in the first round leaves 5 here, so the relation is put back to 2 for the second
    // round. The arms are not put back, and nothing here checks them.
    cond->classData[0] = 2;
    IfHeaderBlock::SwapArms(h);
    EXPECT_EQ(cond->classData[0], 5u);
    EXPECT_EQ(compare->BranchRelation(), recorded ? 5u : 2u) << "gt becomes le";
    EXPECT_EQ(compare->TestFlag(kInstBranchRelation), recorded);
  }
}

TEST_F(CleanupTest, ABreakArmKeepsAnOtherwiseEmptyIf) {
  IrBlock* pre = Add<IrBlock>();
  auto* h = Add<IfHeaderBlock>();
  // The break gets no target and no edge, so the footer is reached from the else arm alone.
  auto* brk = Add<BreakBlock>(nullptr, 0u);
  IrBlock* e = Add<IrBlock>();
  auto* f = Add<IfFooterBlock>(h);
  IrBlock* exit = Add<ExitBlock>();
  h->thenArm = brk;
  h->elseArm = e;
  h->footer = f;
  Edge(g->entryBlock, pre);
  Edge(pre, h);
  Edge(h, brk);
  Edge(h, e);
  Edge(e, f);
  Edge(f, exit);
  // No block here holds an instruction added by the test, yet the region is not empty: dropping
  // the if would also drop the jump out. All seven blocks must therefore survive the merge.
  EXPECT_FALSE(g->IsRegionEmpty(h, f));
  g->MergeBlocks();
  EXPECT_EQ(Layout().size(), 7u);
}

TEST_F(CleanupTest, OnePadBetweenAFooterAndTheNextHeader) {
  IrBlock* pre = Add<IrBlock>();
  auto* h1 = Add<IfHeaderBlock>();
  IrBlock* t1 = Add<IrBlock>();
  auto* f1 = Add<IfFooterBlock>(h1);
  auto* h2 = Add<IfHeaderBlock>();
  IrBlock* t2 = Add<IrBlock>();
  auto* f2 = Add<IfFooterBlock>(h2);
  IrBlock* exit = Add<ExitBlock>();
  // The flag is set on the second header alone, so finding it on the pad shows that it was copied
  // from there.
  h2->flags |= 0x40;
  Edge(g->entryBlock, pre);
  Edge(pre, h1);
  Edge(h1, t1);
  Edge(t1, f1);
  Edge(f1, h2);
  Edge(h2, t2);
  Edge(t2, f2);
  Edge(f2, exit);
  g->InsertRegionPadBlocks(g->entryBlock, nullptr);
  std::vector<IrBlock*> layout = Layout();
  // Nine blocks go in and one pad is added, between f1 and h2. The first header already has the
  // plain block pre in front of it.
  ASSERT_EQ(layout.size(), 10u) << "one pad after each footer, none before the second header";
  IrBlock* pad = layout[5];
  EXPECT_EQ(layout[4], f1);
  EXPECT_EQ(layout[6], h2);
  EXPECT_TRUE(pad->IsSimple());
  EXPECT_EQ(f1->Successor(0), pad);
  EXPECT_EQ(h2->Predecessor(0), pad);
  // The new block must be spliced into the dominator chain as well as the edges: f1, then the pad,
  // then h2.
  EXPECT_EQ(h2->immediateDominator, pad);
  EXPECT_EQ(pad->immediateDominator, f1);
  EXPECT_TRUE(pad->flags & 0x40) << "copied from the block it leads to";
  EXPECT_EQ(layout[8], f2);
  EXPECT_EQ(layout[9], exit) << "a footer that leads to the exit needs no pad";
}

TEST_F(CleanupTest, UnreachableChainsGoFootersStay) {
  IrBlock* main = Add<IrBlock>();
  IrBlock* exit = Add<ExitBlock>();
  IrBlock* u = Add<IrBlock>();
  IrBlock* v = Add<IrBlock>();
  auto* lonelyIf = Add<IfFooterBlock>(nullptr);
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(*context, false);
  // The loop's footer is placed without its header, so like lonelyIf it has no predecessor. Both
  // must stay in the layout although nothing reaches them.
  g->InsertBlockAfter(last, loop->footer);
  Edge(g->entryBlock, main);
  Edge(main, exit);
  // u has no predecessor and v is reached from u alone, so the whole chain goes and the count is
  // 2. The edge from v to the exit must go too, which takes the exit from two predecessors to one.
  Edge(u, v);
  Edge(v, exit);
  g->RemoveUnreachableBlocks();
  EXPECT_EQ(g->unreachableBlocksRemoved, 2u);
  std::vector<IrBlock*> layout = Layout();
  EXPECT_EQ(layout, (std::vector<IrBlock*>{g->entryBlock, main, exit, lonelyIf, loop->footer}));
  EXPECT_EQ(exit->PredecessorCount(), 1u);
}

TEST_F(CleanupTest, MergeSimplePairNeedsASingleEdge) {
  IrBlock* a = Add<IrBlock>();
  IrBlock* b = Add<IrBlock>();
  IrBlock* c = Add<IrBlock>();
  IrBlock* exit = Add<ExitBlock>();
  Edge(g->entryBlock, a);
  Edge(a, b);
  Edge(b, c);
  Edge(c, exit);
  // This extra edge makes the first merge attempt fail. The test then removes and adds edges so
  // that each later attempt meets one obstacle at a time, until a plain run a, b, c remains.
  Edge(a, c);
  IrInst* x = Op(a, 51);
  IrInst* y = Op(b, 52);
  EXPECT_FALSE(g->MergeSimplePair(a, b)) << "a has two successors";
  IrBlock::RemoveSuccessor(a, c);
  EXPECT_FALSE(g->MergeSimplePair(g->entryBlock, a)) << "the entry is not SIMPLE";
  Edge(b, exit);
  EXPECT_FALSE(g->MergeSimplePair(a, b)) << "b branches: its second edge would be lost";
  IrBlock::RemoveSuccessor(b, exit);
  ASSERT_TRUE(g->MergeSimplePair(a, b));
  EXPECT_EQ(Body(a), (std::vector<IrInst*>{x, y}));
  // Moving an instruction must also update its owning block, and c must now name a as its
  // predecessor in place of b.
  EXPECT_EQ(y->block, a);
  EXPECT_EQ(a->Successor(0), c);
  EXPECT_EQ(c->Predecessor(0), a);
}

}  // namespace

namespace {

// ENTRY - pre - LOOP L (s1 - s2 - BREAK) LF PF - post - EXIT
struct FirstIterationTest : CleanupTest {
  IrBlock *pre, *s1, *s2, *post, *exit;
  LoopHeaderBlock* loop;
  BreakBlock* brk;
  IrInst *control, *x, *y;

  void SetUp() override {
    CleanupTest::SetUp();
    g->flags[0] |= kGraphKeepExitEdges;
    context->SetOption(6);
    pre = Add<IrBlock>();
    loop = LoopHeaderBlock::Make(*context, false);
    // Make supplies the header together with its footer and post-loop footer, but places none of
    // them. The header goes in now and the other two after the body, so that the layout brackets
    // the loop.
    g->InsertBlockAfter(last, loop);
    last = loop;
    s1 = Add<IrBlock>();
    s2 = Add<IrBlock>();
    brk = Add<BreakBlock>(loop->postFooter, 0u);
    g->InsertBlockAfter(last, loop->footer);
    g->InsertBlockAfter(loop->footer, loop->postFooter);
    last = loop->postFooter;
    post = Add<IrBlock>();
    exit = Add<ExitBlock>();
    loop->whileForm = 1;
    loop->breakCount = 1;
    // Depths are set by hand here, so that the test can see them fall to 0 once the loop is gone.
    for (IrBlock* b : {s1, s2, static_cast<IrBlock*>(brk)}) b->loopDepth = 1;
    Edge(g->entryBlock, pre);
    Edge(pre, loop);
    Edge(loop, s1);
    Edge(s1, s2);
    Edge(s2, brk);
    Edge(brk, loop->postFooter);
    Edge(loop->footer, loop);
    Edge(loop->postFooter, post);
    Edge(post, exit);
    control = Op(loop, 126);
    loop->control = control;
    x = Op(s1, 51);
    y = Op(s2, 52);
  }
};

TEST_F(FirstIterationTest, ALoopThatAlwaysBreaksBecomesItsFirstRun) {
  EXPECT_TRUE(g->RestructureIfLoops());
  EXPECT_EQ(g->restructuredLoops, 1u);
  // Ten blocks become six: the loop header, the break, the loop footer and the post-loop footer
  // go, and s1 and s2 now stand in the straight line between pre and post.
  EXPECT_EQ(Layout(), (std::vector<IrBlock*>{g->entryBlock, pre, s1, s2, post, exit}));
  EXPECT_EQ(pre->Successor(0), s1);
  EXPECT_EQ(s1->Predecessor(0), pre);
  ASSERT_EQ(s2->SuccessorCount(), 1u);
  EXPECT_EQ(s2->Successor(0), post);
  ASSERT_EQ(post->PredecessorCount(), 1u);
  EXPECT_EQ(post->Predecessor(0), s2);
  EXPECT_EQ(s1->loopDepth, 0u);
  EXPECT_EQ(s2->loopDepth, 0u);
  EXPECT_FALSE(Linked(control));
  EXPECT_TRUE(Linked(x));
  EXPECT_TRUE(Linked(y));
}

TEST_F(FirstIterationTest, LoopsThatMayRunAgainStay) {
  struct Case {
    const char* what;
    void (*change)(FirstIterationTest&);
  };
  const Case cases[] = {
      {"option 6 off", [](FirstIterationTest& t) { t.context->ClearOption(6); }},
      {"no breaks counted", [](FirstIterationTest& t) { t.loop->breakCount = 0; }},
      {"not while-form and no count", [](FirstIterationTest& t) { t.loop->whileForm = 0; }},
      {"a continue first", [](FirstIterationTest& t) {
         // The continue takes over s1's only edge, so the body now leads to the loop footer and
         // back to the header. The break is no longer reached from the body's start, and the loop
         // may run again.
         auto* cont = IrBlock::New<ContinueBlock>(*t.context, t.loop->footer, 0u);
         t.g->InsertBlockAfter(t.s1, cont);
         IrBlock::RemoveSuccessor(t.s1, t.s2);
         IrBlock::AddSuccessor(t.s1, cont);
         IrBlock::AddSuccessor(cont, t.loop->footer);
       }},
  };
  for (const Case& k : cases) {
    // The framework has already run SetUp once, so each round first tears that graph down. The
    // last graph is left for the framework's own TearDown.
    TearDown();
    SetUp();
    k.change(*this);
    // The count is taken after the change because the continue case adds a block itself: it
    // compares 11 with 11, the others 10 with 10.
    size_t blocks = Layout().size();
    EXPECT_FALSE(g->RestructureIfLoops()) << k.what;
    EXPECT_EQ(Layout().size(), blocks) << k.what;
    EXPECT_TRUE(Linked(control)) << k.what;
  }
}

}  // namespace

namespace {

TEST_F(IfRegionTest, ADecidedIfKeepsOnlyTheTakenArm) {
  for (uint32_t arm : {1u, 2u}) {
    TearDown();
    SetUp();
    IrInst* inThen = Op(t, 51);
    IrInst* inElse = Op(e, 52);
    // The value 1 picks the then arm and 2 the else arm; both are tried on a fresh graph.
    h->decidedArm = arm;
    IrBlock* taken = arm == 1 ? t : e;
    g->FoldDecidedIf(h, f);
    EXPECT_EQ(Layout(), (std::vector<IrBlock*>{g->entryBlock, pre, taken, post, exit})) << arm;
    EXPECT_EQ(pre->Successor(0), taken);
    EXPECT_EQ(taken->Predecessor(0), pre);
    EXPECT_EQ(taken->Successor(0), post);
    ASSERT_EQ(post->PredecessorCount(), 1u);
    EXPECT_EQ(post->Predecessor(0), taken);
    // With header and footer gone, the dominators must be joined up again along the straight line:
    // pre, the taken arm, post.
    EXPECT_EQ(taken->immediateDominator, pre);
    EXPECT_EQ(post->immediateDominator, taken);
    EXPECT_FALSE(Linked(cond));
    EXPECT_EQ(Body(taken), (std::vector<IrInst*>{arm == 1 ? inThen : inElse}));
  }
}

// LOOP L: lb - IF H (then t | else BREAK b1) F - s - BREAK b2; both breaks reach PF, whose phi
// has one source per break.
TEST_F(CleanupTest, ADeadBreakLeavesItsLoopAndThePhiThere) {
  g->flags[0] |= kGraphKeepExitEdges;
  IrBlock* pre = Add<IrBlock>();
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(*context, false);
  g->InsertBlockAfter(last, loop);
  last = loop;
  IrBlock* lb = Add<IrBlock>();
  auto* h = Add<IfHeaderBlock>();
  IrBlock* t = Add<IrBlock>();
  auto* b1 = Add<BreakBlock>(loop->postFooter, 0u);
  auto* f = Add<IfFooterBlock>(h);
  IrBlock* s = Add<IrBlock>();
  auto* b2 = Add<BreakBlock>(loop->postFooter, 0u);
  g->InsertBlockAfter(last, loop->footer);
  g->InsertBlockAfter(loop->footer, loop->postFooter);
  last = loop->postFooter;
  IrBlock* post = Add<IrBlock>();
  IrBlock* exit = Add<ExitBlock>();
  h->thenArm = t;
  h->elseArm = b1;
  h->footer = f;
  // The count must match the two break blocks built above, since the fold is expected to lower it
  // when one of them dies.
  loop->breakCount = 2;
  Edge(g->entryBlock, pre);
  Edge(pre, loop);
  Edge(loop, lb);
  Edge(lb, h);
  Edge(h, t);
  Edge(h, b1);
  Edge(t, f);
  // b1 is wired to the post-loop footer before b2, so they are predecessors 0 and 1. Phi sources
  // are numbered from 1, so v1 belongs to b1 and v2 to b2.
  Edge(b1, loop->postFooter);
  Edge(f, s);
  Edge(s, b2);
  Edge(b2, loop->postFooter);
  Edge(loop->footer, loop);
  Edge(loop->postFooter, post);
  Edge(post, exit);
  h->condition = Op(h, 134);
  IrInst* v1 = Op(lb, 51);
  IrInst* v2 = Op(s, 51);
  IrInst* phi = Op(loop->postFooter, kIrOpPhi);
  phi->SetSourceDefRaw(1, v1);
  phi->SetSourceDefRaw(2, v2);
  phi->sourceCount = 2;
  // Taking the then arm makes the else arm dead, and that arm is the break b1.
  h->decidedArm = 1;

  g->FoldDecidedIf(h, f);
  EXPECT_EQ(loop->breakCount, 1u);
  ASSERT_EQ(loop->postFooter->PredecessorCount(), 1u);
  EXPECT_EQ(loop->postFooter->Predecessor(0), b2);
  EXPECT_EQ(phi->sourceCount, 1u);
  // Removing predecessor 0 must remove source 1 and move v2 down from slot 2. Otherwise the phi
  // would pair b2 with the value meant for b1.
  EXPECT_EQ(phi->SourceDef(1), v2);
  EXPECT_EQ(lb->Successor(0), t);
  EXPECT_EQ(t->Successor(0), s) << "the footer went, its plain successor follows the arm";
  EXPECT_EQ(s->Predecessor(0), t);
  std::vector<IrBlock*> layout = Layout();
  for (IrBlock* gone : {static_cast<IrBlock*>(h), static_cast<IrBlock*>(b1), static_cast<IrBlock*>(f)})
    EXPECT_EQ(std::count(layout.begin(), layout.end(), gone), 0);
}

}  // namespace

namespace {

// LOOP L (while, one break): body lb - BREAK b; the exit X is L's successor 1; both reach PF,
// whose phis have one source per predecessor (b, X).
TEST_F(CleanupTest, AWhileLoopLosesItsExitEdgeAndItsPhisTheirSource) {
  g->flags[0] |= kGraphKeepExitEdges;
  IrBlock* pre = Add<IrBlock>();
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(*context, false);
  g->InsertBlockAfter(last, loop);
  last = loop;
  IrBlock* lb = Add<IrBlock>();
  auto* b = Add<BreakBlock>(loop->postFooter, 0u);
  IrBlock* x = Add<IrBlock>();
  g->InsertBlockAfter(last, loop->footer);
  g->InsertBlockAfter(loop->footer, loop->postFooter);
  last = loop->postFooter;
  IrBlock* exit = Add<ExitBlock>();
  IrBlock* pf = loop->postFooter;
  loop->whileForm = 1;
  loop->breakCount = 1;
  Edge(g->entryBlock, pre);
  Edge(pre, loop);
  Edge(loop, lb);
  // Wired second, x becomes successor 1 of the header, the position of the loop's exit edge.
  // Likewise x is predecessor 1 of the post-loop footer, so source 2 of each phi comes from it.
  Edge(loop, x);
  Edge(lb, b);
  Edge(b, pf);
  Edge(x, pf);
  Edge(loop->footer, loop);
  Edge(pf, exit);
  IrInst* v1 = Op(lb, 51);
  IrInst* v2 = Op(pre, 51);
  IrInst* v3 = Op(pre, 51);
  // Both phis lose their second source and keep v1. The defFlag set here decides whether the
  // one-source phi is then turned into a mov or left as a phi.
  auto phiOf = [&](IrInst* a, IrInst* c, bool allocatable) {
    IrInst* phi = Op(pf, kIrOpPhi);
    phi->SetSourceDefRaw(1, a);
    phi->SetSourceDefRaw(2, c);
    phi->sourceCount = 2;
    phi->defFlag = allocatable ? 1 : 0;
    // The flag is set beforehand so that the later check can show it being cleared on the phi that
    // turns into opcode 48.
    phi->SetFlag(16);
    return phi;
  };
  IrInst* becomesMov = phiOf(v1, v2, true);
  IrInst* staysPhi = phiOf(v1, v3, false);

  g->DropWhileLoopExitEdges();
  EXPECT_EQ(becomesMov->Opcode(), 48u);
  EXPECT_EQ(becomesMov->sourceCount, 1u);
  EXPECT_EQ(becomesMov->SourceDef(1), v1);
  EXPECT_FALSE(becomesMov->TestFlag(16));
  EXPECT_TRUE(staysPhi->IsPhi()) << "not an allocatable value";
  EXPECT_EQ(staysPhi->sourceCount, 1u);
  EXPECT_EQ(staysPhi->SourceDef(1), v1);
  ASSERT_EQ(loop->SuccessorCount(), 1u);
  EXPECT_EQ(loop->Successor(0), lb);
  ASSERT_EQ(pf->PredecessorCount(), 1u);
  EXPECT_EQ(pf->Predecessor(0), b);
  std::vector<IrBlock*> layout = Layout();
  EXPECT_EQ(std::count(layout.begin(), layout.end(), x), 0);

  loop->breakCount = 0;  // a second call finds no while loop with breaks and an exit
  size_t blocks = Layout().size();
  g->DropWhileLoopExitEdges();
  EXPECT_EQ(Layout().size(), blocks);
}

TEST(UniquePhiSourceTest, OneDistinctSourceBesidesItself) {
  // Zeroed instructions are enough, as the query needs just the source count and operands. Sources
  // start at ops[1], because operand 0 is the result.
  IrInst phi{}, a{}, b{};
  phi.sourceCount = 3;
  phi.ops[1].def = &a;
  phi.ops[2].def = &phi;
  phi.ops[3].def = &a;
  EXPECT_EQ(phi.UniquePhiSource(), &a);
  // The sources are now a, the phi itself and b. Ignoring the self-reference still leaves two
  // different values, so there is no single answer.
  phi.ops[3].def = &b;
  EXPECT_EQ(phi.UniquePhiSource(), nullptr);
  phi.ops[1].def = &phi;
  phi.ops[3].def = &phi;
  EXPECT_EQ(phi.UniquePhiSource(), nullptr) << "only itself";
}

}  // namespace
