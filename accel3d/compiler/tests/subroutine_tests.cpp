// Subroutine ordering, deletion, the call-depth bound, inlining and copying of one-block bodies.
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

constexpr uint32_t kAdd = 199;

struct SubroutineTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrBlock* mainLast = nullptr;  // the main program's last block before EXIT

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    g->exitBlock = IrBlock::New<ExitBlock>(*context);
    // EXIT goes in front of the list's tail node. AddSub later inserts at the same spot, so
    // subroutines end up laid out after EXIT. No edge reaches EXIT until CallFromMain adds one.
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    mainLast = g->entryBlock;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Register n is the destination and both sources. The pointer is returned because the tests
  // follow instructions by identity rather than by content.
  IrInst* Op(IrBlock* b, int32_t n) {
    VirtualReg* r = g->regTable->FindOrCreate(0, n, 0);
    IrInst* i = IrInst::CreateDestSrc2(kAdd, r, kSelAllWritten, r, kSelIdentity, r, kSelIdentity, *context);
    g->AppendInstrToBlock(i, b);
    return i;
  }
  // A subroutine laid out after everything else: entry, one body block, exit.
  struct Sub {
    SubrEntryBlock* entry;
    IrBlock* body;
    SubrExitBlock* exit;
  };
  Sub AddSub(uint32_t label) {
    Sub s{SubrEntryBlock::Construct(*context, label), IrBlock::New<IrBlock>(*context), SubrExitBlock::Construct(*context)};
    s.entry->partner = s.exit;
    s.entry->callers = GrowArray::Create(context->ShaderArena(), 2);
    for (IrBlock* b : {static_cast<IrBlock*>(s.entry), s.body, static_cast<IrBlock*>(s.exit)})
      g->InsertBlockBefore(&g->blocks.tail, b);
    IrBlock::AddSuccessor(s.entry, s.body);
    IrBlock::AddSuccessor(s.body, s.exit);
    g->subroutineList->Append(reinterpret_cast<uintptr_t>(s.entry));
    return s;
  }
  // A call placed after block `after` (which must have one successor or none).
  CallBlock* Call(IrBlock* after, const Sub& s) {
    // Splices the call and a fresh block behind `after`, in the layout as well as in the edges. A
    // body that led to its exit afterwards leads to the call, the call to next, and next to the
    // exit.
    auto* call = CallBlock::ConstructWithId(s.entry->label, *context);
    call->callee = s.entry;
    s.entry->callers->Append(reinterpret_cast<uintptr_t>(call));
    g->InsertBlockAfter(after, call);
    IrBlock* next = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(call, next);
    // The old edge moves to next first, while Successor(0) of `after` is still the old target. If
    // `after` has no successor, next is left without one too.
    if (after->SuccessorCount()) {
      IrBlock* old = after->Successor(0);
      IrBlock::RemoveSuccessor(after, old);
      IrBlock::AddSuccessor(next, old);
    }
    IrBlock::AddSuccessor(after, call);
    IrBlock::AddSuccessor(call, next);
    return call;
  }
  void CallFromMain(const Sub& s) {
    // Needed only for the first call: from then on mainLast is the block behind the latest call
    // and already leads to EXIT, so calls line up in the order they are made.
    if (!mainLast->SuccessorCount()) IrBlock::AddSuccessor(mainLast, g->exitBlock);
    CallBlock* c = Call(mainLast, s);
    mainLast = c->Successor(0);
  }
  uint32_t Count(bool (IrBlock::*kind)() const) const {
    uint32_t n = 0;
    for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) n += (static_cast<IrBlock*>(b)->*kind)() ? 1 : 0;
    return n;
  }
  // The instructions met on the main program's path from ENTRY to EXIT.
  std::vector<IrInst*> MainPath() const {
    std::vector<IrInst*> v;
    uint32_t steps = 0;
    // Follows first successors only, and the step bound ends the walk if the edges form a loop. A
    // block's instructions lie strictly between its two markers.
    for (IrBlock* b = g->entryBlock; b && !b->IsExit() && steps++ < 10000; b = b->SuccessorCount() ? b->Successor(0) : nullptr)
      for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) v.push_back(i);
    return v;
  }
  static bool Holds(const std::vector<IrInst*>& v, const IrInst* i) {
    for (IrInst* x : v)
      if (x == i) return true;
    return false;
  }
};

// main calls s1, s(k) calls s(k+1), down to s33: the calls of depth 1 to 32 are inlined, the
// call at depth 33 is dropped and its subroutine deleted.
TEST_F(SubroutineTest, SingleCallerInlinedToDepth32AndNotAt33) {
  std::vector<Sub> subs;
  std::vector<IrInst*> marks;
  for (uint32_t k = 1; k <= 33; ++k) {
    subs.push_back(AddSub(k));
    marks.push_back(Op(subs.back().body, int32_t(k)));
  }
  CallFromMain(subs[0]);
  // main's call has depth 1 and the call in subs[k] has depth k + 2, so the last one built, from
  // subs[31] to subs[32], has depth 33.
  for (uint32_t k = 0; k + 1 < subs.size(); ++k) Call(subs[k].body, subs[k + 1]);
  g->OrderSubroutines();

  EXPECT_EQ(g->subroutineList->size, 0u);
  EXPECT_EQ(Count(&IrBlock::IsCallBlock), 0u);
  EXPECT_EQ(Count(&IrBlock::IsSubrEntry), 0u);
  std::vector<IrInst*> path = MainPath();
  // Holds compares pointers, so the single caller must receive the body's own instructions, not
  // clones.
  for (uint32_t k = 0; k < 32; ++k) EXPECT_TRUE(Holds(path, marks[k])) << "depth " << k + 1;
  EXPECT_FALSE(Holds(path, marks[32])) << "depth 33";
  EXPECT_EQ(g->exitBlock->PredecessorCount(), 1u);
}

TEST_F(SubroutineTest, OneBlockBodyOfEightNodesIsCopiedToEachCallSite) {
  struct Row { uint32_t instrs; bool with127; bool copied; };
  // The two markers count as nodes: 6 instructions make 8 and are copied, 7 make 9 and are not.
  // The third row also has 5 + 1 + 2 = 8 nodes, so it is instruction 127 that prevents the copy.
  const Row rows[] = {{6, false, true}, {7, false, false}, {5, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.instrs);
    // Each row needs an untouched graph. The first TearDown closes the framework's own SetUp, and
    // the framework's final TearDown closes the last row's SetUp.
    TearDown();
    SetUp();
    Sub s = AddSub(1);
    std::vector<IrInst*> body;
    for (uint32_t k = 0; k < r.instrs; ++k) body.push_back(Op(s.body, int32_t(k)));
    if (r.with127) s.body->AppendInstr(IrInst::Create(127, *context));
    for (int k = 0; k < 3; ++k) CallFromMain(s);
    g->OrderSubroutines();

    EXPECT_EQ(Count(&IrBlock::IsCallBlock), r.copied ? 0u : 3u);
    EXPECT_EQ(g->subroutineList->size, r.copied ? 0u : 1u);
    if (!r.copied) continue;
    std::vector<IrInst*> path = MainPath();
    ASSERT_EQ(path.size(), 3 * body.size());
    for (IrInst* i : path) EXPECT_EQ(i->Opcode(), kAdd);
    for (IrInst* i : path) EXPECT_FALSE(Holds(body, i)) << "clones, not the body's own instructions";
  }
}

// Nobody calls dead, and only dead calls onlyFromDead: both go. used is too big to copy.
TEST_F(SubroutineTest, UnreachedSubroutinesGoWithTheCallsTheyMake) {
  Sub used = AddSub(1);
  Sub dead = AddSub(2);
  Sub onlyFromDead = AddSub(3);
  // Seven instructions are over the copying limit, and two calls from main rule out single-caller
  // inlining, so used must survive as a real subroutine.
  for (int32_t k = 0; k < 7; ++k) Op(used.body, k);
  Call(dead.body, onlyFromDead);
  CallFromMain(used);
  CallFromMain(used);
  g->OrderSubroutines();

  ASSERT_EQ(g->subroutineList->size, 1u);
  EXPECT_EQ(g->subroutineList->data[0], reinterpret_cast<uintptr_t>(used.entry));
  EXPECT_EQ(Count(&IrBlock::IsSubrEntry), 1u);
  EXPECT_EQ(Count(&IrBlock::IsCallBlock), 2u) << "the main program's two calls; the dead one's went";
  // The chain: EXIT leads to the kept subroutine, laid out right after it.
  ASSERT_EQ(g->exitBlock->SuccessorCount(), 1u);
  EXPECT_EQ(g->exitBlock->Successor(0), used.entry);
  EXPECT_EQ(g->exitBlock->next, used.entry);
  EXPECT_EQ(used.exit->SuccessorCount(), 0u);
}

TEST_F(SubroutineTest, CallsInACycleStayUnordered) {
  Sub a = AddSub(1);
  Sub b = AddSub(2);
  Op(a.body, 1);
  Op(a.body, 2);
  // The two subroutines call each other and main calls a twice, which gives four call blocks. None
  // may disappear, not even the one to b, which has a single caller.
  Call(a.body, b);
  Call(b.body, a);
  CallFromMain(a);
  CallFromMain(a);
  g->OrderSubroutines();
  EXPECT_EQ(g->subroutineList->size, 2u);
  EXPECT_EQ(Count(&IrBlock::IsCallBlock), 4u);
}

}  // namespace
