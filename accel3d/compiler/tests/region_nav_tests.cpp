// Navigation over structured regions on a small hand-built graph:
//   ENTRY - s1 - IF H (then: t1 - LOOP LH (body lb, footer LF, exit lx, post PF) - t2;
//                      else: el - IF H2 (a | b) F2 - el2) F - s2 - INLINE_FUNC_END(3) - s3 - EXIT
#include <string>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

struct NavTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrBlock *s1, *t1, *lb, *lx, *t2, *el, *a, *b, *el2, *s2, *s3;
  IfHeaderBlock *h, *h2;
  IrBlock *f, *f2;
  LoopHeaderBlock* lh;
  IrBlock* marker;
  IrBlock* exit;
  IrListNode* last = nullptr;

  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  IrBlock* Simple() { return Add<IrBlock>(); }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    s1 = Simple();
    h = Add<IfHeaderBlock>();
    t1 = Simple();
    lh = LoopHeaderBlock::Make(*context, false);
    g->InsertBlockAfter(last, lh);
    last = lh;
    lb = Simple();
    g->InsertBlockAfter(last, lh->footer);
    last = lh->footer;
    lx = Simple();
    g->InsertBlockAfter(last, lh->postFooter);
    last = lh->postFooter;
    t2 = Simple();
    el = Simple();
    h2 = Add<IfHeaderBlock>();
    a = Simple();
    b = Simple();
    f2 = Add<IfFooterBlock>(h2);
    el2 = Simple();
    f = Add<IfFooterBlock>(h);
    s2 = Simple();
    marker = Add<InlineFuncEndBlock>(3u);
    s3 = Simple();
    exit = Add<ExitBlock>();
    h->footer = f;
    h2->footer = f2;
    h->thenArm = t1;
    h->elseArm = el;
    h2->thenArm = a;
    h2->elseArm = b;

    Edge(g->entryBlock, s1);
    Edge(s1, h);
    Edge(h, t1);
    Edge(h, el);
    Edge(t1, lh);
    Edge(lh, lb);
    Edge(lh, lx);
    Edge(lb, lh->footer);
    Edge(lh->footer, lh);
    Edge(lx, lh->postFooter);
    Edge(lh->postFooter, t2);
    Edge(t2, f);  // predecessor 0 of the footer: the then arm
    Edge(el, h2);
    Edge(h2, a);
    Edge(h2, b);
    Edge(a, f2);
    Edge(b, f2);
    Edge(f2, el2);
    Edge(el2, f);
    Edge(f, s2);
    Edge(s2, marker);
    Edge(marker, s3);
    Edge(s3, exit);
  }
  void TearDown() override {
    g->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  std::string Name(const IrBlock* x) const {
    const std::pair<const IrBlock*, const char*> names[] = {
        {g->entryBlock, "ENTRY"}, {s1, "s1"}, {h, "H"},      {t1, "t1"},          {lh, "LH"},
        {lb, "lb"},               {lh->footer, "LF"},        {lx, "lx"},          {lh->postFooter, "PF"},
        {t2, "t2"},               {el, "el"},                {h2, "H2"},          {a, "a"},
        {b, "b"},                 {f2, "F2"},                {el2, "el2"},        {f, "F"},
        {s2, "s2"},               {marker, "M"},             {s3, "s3"},          {exit, "EXIT"},
    };
    if (!x) return "null";
    for (const auto& n : names)
      if (n.first == x) return n.second;
    return "?";
  }
};

TEST_F(NavTest, EnclosingHeadersAndOuterRegions) {
  struct Case {
    IrBlock* start;
    const char* header;
    bool thenArm;
    const char* outer;
  } cases[] = {
      // A loop in the then arm is passed through; the flag says the walk came down the then arm.
      {lb, "H", true, "LH"},
      {t2, "H", true, "H"},
      {el, "H", false, "H"},
      // A header's enclosing header is the next one out.
      {h2, "H", false, "H"},
      {a, "H2", true, "H2"},
      {s2, "null", false, "ENTRY"},
      {s1, "null", false, "ENTRY"},
      {lh, "H", true, "H"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Name(k.start));
    bool flag = false;
    EXPECT_EQ(Name(IrBlock::FindEnclosingHeader(k.start, &flag)), k.header);
    if (std::string(k.header) != "null") {
      EXPECT_EQ(flag, k.thenArm);
    }
    EXPECT_EQ(Name(IrBlock::EnclosingHeader(k.start)), k.header);
    EXPECT_EQ(Name(ShaderGraph::OuterRegionHeader(k.start)), k.outer);
  }
  EXPECT_EQ(IrBlock::FindEnclosingHeader(g->entryBlock, nullptr), nullptr);
}

TEST_F(NavTest, InsideAnIfArmSkipsWholeNestedRegionsAndEndsAtTheStopBlock) {
  struct Case {
    IrBlock* block;
    IrBlock* stop;
    bool inside;
  } cases[] = {
      {lb, g->entryBlock, true},   // a loop body inside the then arm: the loop is walked through
      {lh->postFooter, g->entryBlock, true},
      {el2, g->entryBlock, true},  // after a nested if, still in the outer else arm
      {f, g->entryBlock, false},   // the footer closes the if: its region is skipped whole
      {s2, g->entryBlock, false},
      {h, g->entryBlock, false},   // a header is not inside its own arms
      {h2, g->entryBlock, true},
      {g->entryBlock, g->entryBlock, false},
      {a, h, true},   // the inner if is met before the stop block
      {t2, h, false}, // the stop block ends the walk before any if header is met
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Name(k.block) + " stop " + Name(k.stop));
    EXPECT_EQ(IrBlock::IsInsideIfArm(k.block, k.stop), k.inside);
  }
}

TEST_F(NavTest, RegionEndsAndTheBlocksTheyAreReachedFrom) {
  struct Case {
    IrBlock* start;
    bool skip;
    int32_t function;
    const char* end;
    bool thenArm;
    const char* last;
  } cases[] = {
      {f, false, 3, "F", true, "F"},     // a footer start is its own end, flag still true
      {t1, false, 3, "F", true, "t2"},   // the loop is jumped over to its post-loop footer
      {el, false, 3, "F", false, "el2"}, // the inner IF is jumped over; the else arm ends at el2
      {lb, false, 3, "LF", true, "lb"},
      {s2, false, 3, "M", true, "s2"},
      {s2, true, 3, "EXIT", true, "s3"}, // markers of every function are passed
      {s2, false, 4, "EXIT", true, "s3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Name(k.start) + (k.skip ? " skip" : "") + " " + std::to_string(k.function));
    bool flag = false;
    EXPECT_EQ(Name(IrBlock::FindRegionEnd(k.skip, k.function, k.start, &flag)), k.end);
    EXPECT_EQ(flag, k.thenArm);
    IrBlock* from = nullptr;
    EXPECT_EQ(Name(IrBlock::FindRegionEndWithLast(k.skip, k.function, k.start, &from)), k.end);
    EXPECT_EQ(Name(from), k.last);
  }
}

TEST_F(NavTest, BlockBeforeOuterRegionAndRunEnds) {
  EXPECT_EQ(Name(IrBlock::BlockBeforeOuterRegion(-1, lh->footer)), "t1") << "the loop's own front at once";
  EXPECT_EQ(Name(IrBlock::BlockBeforeOuterRegion(3, lb)), "s1") << "climbs out of the loop and the IF";
  EXPECT_EQ(Name(IrBlock::BlockBeforeOuterRegion(3, a)), "s1");
  EXPECT_EQ(Name(IrBlock::BlockBeforeOuterRegion(-1, lb)), "t1") << "ends at the innermost loop";

  bool leaves = false;
  EXPECT_EQ(Name(IrBlock::FindRunEnd(t1, &leaves)), "t2");
  EXPECT_EQ(Name(IrBlock::FindRunEnd(s1, &leaves)), "EXIT");
  EXPECT_EQ(Name(IrBlock::FindRunEnd(exit, &leaves)), "EXIT");
  EXPECT_FALSE(leaves);
}

TEST_F(NavTest, BreaksAndContinuesInsideAnIf) {
  EXPECT_FALSE(IfHeaderBlock::ContainsBreakOrContinue(h));
  // A break in the inner IF's second arm, aimed at the loop.
  auto* br = IrBlock::New<BreakBlock>(*context, lh, 0u);
  g->InsertBlockAfter(b, br);
  IrBlock::SplitEdge(b, f2, br);
  EXPECT_TRUE(IfHeaderBlock::ContainsBreakOrContinue(h2));
  EXPECT_TRUE(IfHeaderBlock::ContainsBreakOrContinue(h)) << "found through the nested IF";
  bool leaves = false;
  EXPECT_EQ(IrBlock::FindRunEnd(b, &leaves), br);
  EXPECT_TRUE(leaves);

  // A break inside the loop is the loop's own.
  TearDown();
  SetUp();
  auto* inner = IrBlock::New<BreakBlock>(*context, lh, 0u);
  g->InsertBlockAfter(lb, inner);
  IrBlock::SplitEdge(lb, lh->footer, inner);
  EXPECT_FALSE(IfHeaderBlock::ContainsBreakOrContinue(h));
}

TEST_F(NavTest, SubroutineEntriesAndJumpTables) {
  EXPECT_EQ(IrBlock::FindSubroutineEntry(s2), nullptr) << "the main program";
  EXPECT_EQ(IrBlock::FindSubroutineEntry(g->entryBlock), nullptr);

  SubrEntryBlock* entry = SubrEntryBlock::Construct(*context, 5);
  IrBlock* body = IrBlock::New<IrBlock>(*context);
  auto* table = IrBlock::New<JumpTableBlock>(*context, nullptr);
  IrBlock* arm0 = IrBlock::New<IrBlock>(*context);
  IrBlock* arm1 = IrBlock::New<IrBlock>(*context);
  auto* close = JumpTableFooterBlock::ConstructFor(table, *context);
  table->footer = close;
  IrBlock* after = IrBlock::New<IrBlock>(*context);
  for (IrBlock* x : {static_cast<IrBlock*>(entry), body, static_cast<IrBlock*>(table), arm0, arm1,
                     static_cast<IrBlock*>(close), after})
    g->InsertBlockAfter(g->blocks.tail.prev, x);
  Edge(entry, body);
  Edge(body, table);
  Edge(table, arm0);
  Edge(table, arm1);
  Edge(arm0, close);
  Edge(arm1, close);
  Edge(close, after);

  EXPECT_EQ(IrBlock::FindSubroutineEntry(after), entry) << "the jump table is stepped over";
  EXPECT_EQ(ShaderGraph::OuterRegionHeader(arm1), entry) << "jump tables are passed through";
  uint32_t index = 9;
  EXPECT_EQ(IrBlock::FindEnclosingJumpTable(arm1, &index), table);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(IrBlock::FindEnclosingJumpTable(after, &index), nullptr);
  EXPECT_EQ(IrBlock::FindEnclosingJumpTable(table, &index), nullptr) << "a table's own enclosing one";
}

TEST_F(NavTest, EnsureEmptySuccessorReusesOnlyAnEmptySimpleBlock) {
  Edge(s1, s2);  // s2 has two predecessors now; it is still reused
  EXPECT_EQ(g->EnsureEmptySuccessor(f), s2);

  IrBlock* pad = g->EnsureEmptySuccessor(s1);
  EXPECT_NE(pad, h) << "an IF header is no pad";
  EXPECT_TRUE(pad->IsSimple());
  EXPECT_EQ(s1->successors->data[0], reinterpret_cast<uintptr_t>(pad));
  EXPECT_EQ(pad->successors->data[0], reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(pad->prev, s1) << "placed after the block";

  lb->loopDepth = 1;
  IrInst* mov = IrInst::Create(48, *context);
  lh->footer->InsertInstrBefore(lh->footer->endMarker, mov);
  IrBlock* loopPad = g->EnsureEmptySuccessor(lb);
  EXPECT_NE(loopPad, lh->footer);
  EXPECT_EQ(loopPad->loopDepth, 1u);

  IrBlock* emptyNext = g->EnsureEmptySuccessor(t2);  // F is not SIMPLE
  EXPECT_TRUE(emptyNext->IsSimple());
  s3->InsertInstrBefore(s3->endMarker, IrInst::Create(48, *context));
  EXPECT_NE(g->EnsureEmptySuccessor(marker), s3) << "a non-empty SIMPLE block gets a pad";
}

TEST_F(NavTest, BrokenRegionsFailInsteadOfWandering) {
  h2->footer = nullptr;
  EXPECT_TRUE(Exits([&] { IrBlock::FindRegionEnd(false, 3, el, nullptr); }));
  EXPECT_EQ(context->resultCode, kIcInternalCheck);

  static_cast<IfFooterBlock*>(f2)->header = nullptr;
  EXPECT_TRUE(Exits([&] { IrBlock::FindEnclosingHeader(el2, nullptr); }));
  EXPECT_EQ(context->resultCode, kIcInternalCheck);

  // A successor-0 cycle with no closing block.
  IrBlock* x = Simple();
  IrBlock* y = Simple();
  Edge(x, y);
  Edge(y, x);
  EXPECT_TRUE(Exits([&] { IrBlock::FindRunEnd(x, nullptr); }));
  EXPECT_TRUE(Exits([&] { IrBlock::FindSubroutineEntry(x); }));
}

TEST_F(NavTest, PushBackAnswersTheSlot) {
  GrowArray* list = GrowArray::Create(context->PassArena(), 1);
  uintptr_t* first = list->PushBack(11);
  EXPECT_EQ(*first, 11u);
  for (uintptr_t v = 12; v < 40; ++v) EXPECT_EQ(*list->PushBack(v), v);
  EXPECT_EQ(list->size, 29u);
  EXPECT_EQ(list->data[28], 39u);
}

}  // namespace
