/*
 * Tests the control-flow blocks of the shader compiler's IR: what each kind answers about itself,
 * what its clone carries, how the edge operations keep successor and predecessor lists in step,
 * where instructions land inside a block, and what the if, loop, call and barrier kinds do beyond
 * that. Each test builds blocks by hand in a fixture that ties a new graph to the compile context,
 * links them, and reads the fields back. Several tests are one running sequence in which a step
 * starts from the edges or fields that earlier steps left, so their lines cannot be reordered
 * freely.
 */
#include <functional>
#include <string>
#include <vector>

#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// Ties graph and context to each other for one test. The graph is a member, so the context's
// pointer to it is good only as long as the fixture lives.
struct BlockTest : ContextFixture {
  ShaderGraph graph;
  void SetUp() override {
    ContextFixture::SetUp();
    context->BuildOpcodeTable();
    graph.context = context;
    context->graph = &graph;
  }
  void TearDown() override {
    // Cleared before the base class tears down, so that the context does not hold a pointer to
    // this graph during its own teardown.
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T, class... A>
  T* New(A&&... a) {
    T* b = IrBlock::New<T>(*context, std::forward<A>(a)...);
    // Blocks that come from the Make and Construct functions do not pass through here; their graph
    // field is whatever those functions set.
    b->graph = &graph;
    return b;
  }
  // Create is given no block, so a test places the instruction afterwards with AppendInstr or one
  // of the insert functions.
  IrInst* Make(uint32_t opcode) { return IrInst::Create(opcode, *context); }
  // Every edge is on both of its ends' lists, once.
  static void ExpectConsistent(std::initializer_list<IrBlock*> blocks) {
    // Walks both directions, because an update that touched one end of an edge would pass a check
    // made from the other end. Only the listed blocks are walked, so a test has to name those it
    // has just relinked.
    for (IrBlock* b : blocks) {
      for (uint32_t i = 0; i < b->SuccessorCount(); ++i) {
        IrBlock* s = b->Successor(i);
        EXPECT_GE(s->PredecessorIndex(b), 0) << b->id << "->" << s->id << " missing on the successor";
      }
      for (uint32_t i = 0; i < b->PredecessorCount(); ++i) {
        IrBlock* p = b->Predecessor(i);
        EXPECT_GE(p->SuccessorIndex(b), 0) << p->id << "->" << b->id << " missing on the predecessor";
      }
    }
  }
};

// Joins the short names of the predicates that hold, in table order, so that one string comparison
// checks both the yes and the no answers. For an IF_HEADER_S block IsIfHeader and IsSVariant hold,
// and ifh stands before s in the table, which gives "ifh s".
std::string Predicates(const IrBlock& b) {
  using P = bool (IrBlock::*)() const;
  const std::pair<const char*, P> preds[] = {
      {"any", &IrBlock::IsAny},           {"mirror", &IrBlock::IsMirror},
      {"entry", &IrBlock::IsEntry},       {"exit", &IrBlock::IsExit},
      {"ifh", &IrBlock::IsIfHeader},      {"iff", &IrBlock::IsIfFooter},
      {"jt", &IrBlock::IsJumpTable},      {"jtf", &IrBlock::IsJumpTableFooter},
      {"lh", &IrBlock::IsLoopHeader},     {"lf", &IrBlock::IsLoopFooter},
      {"plf", &IrBlock::IsPostLoopFooter}, {"break", &IrBlock::IsBreak},
      {"cont", &IrBlock::IsContinue},     {"barrier", &IrBlock::IsBarrier},
      {"s", &IrBlock::IsSVariant},        {"call", &IrBlock::IsCallBlock},
      {"subr", &IrBlock::IsSubrEntry},    {"subrx", &IrBlock::IsSubrExit},
      {"ife", &IrBlock::IsInlineFuncEnd}, {"simple", &IrBlock::IsSimple},
  };
  std::string out;
  // The space is added only when out already holds a name, so there is no leading space, and a
  // block that answers to nothing gives an empty string.
  for (const auto& [name, p] : preds)
    if ((b.*p)()) out += std::string(out.empty() ? "" : " ") + name;
  return out;
}

// Entry, exit, any, mirror and both subroutine ends clone to a SIMPLE block, while the other kinds
// keep their kind. Copying a region this way therefore does not produce a second entry or exit
// block.
TEST_F(BlockTest, KindsAnswerTheirPredicatesAndClone) {
  // These four are made ahead of the table because other rows need blocks reached from them: the
  // footers, and the jump table that its footer takes as an argument.
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(*context, false);
  IfHeaderBlock* ifh = IfHeaderBlock::ConstructWithCondition(*context, nullptr, nullptr, nullptr);
  IfHeaderSBlock* ifs = IfHeaderSBlock::ConstructWithCondition(*context, nullptr, nullptr);
  auto* jt = New<JumpTableBlock>(nullptr);
  struct Row {
    IrBlock* block;
    const char* name;
    const char* preds;
    const char* cloneName;
  };
  const Row rows[] = {
      {New<IrBlock>(), "SIMPLE", "simple", "SIMPLE"},
      {New<EntryBlock>(), "ENTRY", "entry", "SIMPLE"},
      {New<ExitBlock>(), "EXIT", "exit", "SIMPLE"},
      {New<AnyBlock>(), "ANY", "any", "SIMPLE"},
      {New<MirrorBlock>(), "MIRROR", "mirror", "SIMPLE"},
      {New<SubrEntryBlock>(7u), "SUBR_ENTRY", "subr", "SIMPLE"},
      {New<SubrExitBlock>(), "SUBR_EXIT", "subrx", "SIMPLE"},
      {loop, "LOOP_HEADER", "lh", "LOOP_HEADER"},
      {LoopHeaderBlock::Make(*context, true), "REP_HEADER", "lh", "REP_HEADER"},
      {loop->footer, "LOOP_FOOTER", "lf", "LOOP_FOOTER"},
      {loop->postFooter, "POST_LOOP_FOOTER", "plf", "POST_LOOP_FOOTER"},
      {ifh, "IF_HEADER", "ifh", "IF_HEADER"},
      {ifh->footer, "IF_FOOTER", "iff", "IF_FOOTER"},
      {ifs, "IF_HEADER_S", "ifh s", "IF_HEADER_S"},
      {ifs->footer, "IF_FOOTER_S", "iff s", "IF_FOOTER_S"},
      {jt, "JUMP_TABLE", "jt", "JUMP_TABLE"},
      {New<JumpTableFooterBlock>(jt), "JUMP_TABLE_FOOTER", "jtf", "JUMP_TABLE_FOOTER"},
      {New<InlineFuncEndBlock>(2u), "INLINE_FUNC_END", "ife", "INLINE_FUNC_END"},
      {New<BreakBlock>(nullptr, 1u), "BREAK", "break", "BREAK"},
      {New<ContinueBlock>(nullptr, 1u), "CONTINUE", "cont", "CONTINUE"},
      {New<BarrierBlock>(nullptr), "BARRIER", "barrier", "BARRIER"},
      {New<CallBlock>(3u), "CALL_BLOCK", "call", "CALL_BLOCK"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(r.block->KindName(), r.name);
    EXPECT_EQ(Predicates(*r.block), r.preds) << r.name;
    EXPECT_TRUE(r.block->CheckEdges());
    IrBlock* c = r.block->Clone();
    EXPECT_STREQ(c->KindName(), r.cloneName) << r.name;
    EXPECT_NE(c->id, r.block->id);
    EXPECT_EQ(c->graph, r.block->graph);
    EXPECT_FALSE(c->HasMoreThanTwoInstrs());
    // The marker has to name the clone; one copied over unchanged would still lead back to the
    // source block.
    EXPECT_EQ(c->startMarker->block, c);
    // The cast is tried on the clone but the predicate on the source, so this also fails if
    // cloning turned an inline function end into another kind, or the reverse.
    EXPECT_EQ(c->AsInlineFuncEnd() != nullptr, r.block->IsInlineFuncEnd());
  }
}

TEST_F(BlockTest, CloneCopiesTheFieldsItsKindCarries) {
  IrBlock* simple = New<IrBlock>();
  simple->flags = 0x4000;
  simple->loopDepth = 2;
  simple->nestLevel = 5;
  // A block as its own dominator makes no sense in a tree; it is just a non-null value that the
  // clone must not take over.
  simple->immediateDominator = simple;
  simple->dfsNumber = 3;
  IrBlock* other = New<IrBlock>();
  IrBlock::AddSuccessor(simple, other);
  IrBlock* c = simple->Clone();
  // Flags, loop depth and nest level travel with a clone. Dominator, depth-first number and edges
  // describe where the source sits in the graph, so they start unset.
  EXPECT_EQ(c->flags, 0x4000u);
  EXPECT_EQ(c->loopDepth, 2u);
  EXPECT_EQ(c->nestLevel, 5u);
  EXPECT_EQ(c->immediateDominator, nullptr);
  EXPECT_EQ(c->dfsNumber, kDfsUnset);
  EXPECT_EQ(c->SuccessorCount(), 0u) << "edges are not copied";

  LoopHeaderBlock* loop = LoopHeaderBlock::Make(*context, false);
  loop->breakCount = 3;
  loop->tripKind = 1;
  auto* lc = static_cast<LoopHeaderBlock*>(loop->Clone());
  EXPECT_EQ(lc->breakCount, 3u);
  EXPECT_EQ(lc->start, 0x7FFFFFFEu);
  EXPECT_EQ(lc->step, 0x7FFFFFFEu);
  // Neither half of a cloned loop points at the source's other half: the header's footer and the
  // footer's header are both null. Whoever copies a loop has to join the cloned pieces.
  EXPECT_EQ(lc->footer, nullptr);
  EXPECT_TRUE(lc->flags & kBlockIsLoopClone);
  EXPECT_TRUE(loop->footer->Clone()->flags & kBlockIsLoopClone);
  EXPECT_EQ(static_cast<LoopFooterBlock*>(loop->footer->Clone())->header, nullptr);

  auto* ifh = IfHeaderBlock::Construct(*context);
  ifh->translatorWord = 1;
  ifh->chainByte = 1;
  auto* ic = static_cast<IfHeaderBlock*>(ifh->Clone());
  EXPECT_EQ(ic->translatorWord, 1u);
  EXPECT_EQ(ic->chainByte, 0);
  EXPECT_EQ(ic->thenArm, nullptr);

  auto* jt = New<JumpTableBlock>(nullptr);
  IrBlock* cases[3] = {New<IrBlock>(), New<IrBlock>(), New<IrBlock>()};
  // The case list and the edges are separate. Three blocks go on the list, stored as integer
  // words, but just two get an edge, so a clone with 2 cases shows that the size follows the
  // edges.
  for (IrBlock* b : cases) jt->cases->Append(reinterpret_cast<uintptr_t>(b));
  IrBlock::AddSuccessor(jt, cases[0]);
  IrBlock::AddSuccessor(jt, cases[1]);
  auto* jc = static_cast<JumpTableBlock*>(jt->Clone());
  EXPECT_EQ(jc->cases->size, 2u) << "as many cases as successors";

  auto* brk = New<BreakBlock>(cases[2], 9u);
  auto* bc = static_cast<BreakBlock*>(brk->Clone());
  // Unlike the loop and if links above, a break's target is kept as the same pointer. A caller
  // that also clones the target has to redirect the cloned break.
  EXPECT_EQ(bc->target, cases[2]);
  EXPECT_EQ(bc->value, 9u);
  EXPECT_EQ(static_cast<InlineFuncEndBlock*>(New<InlineFuncEndBlock>(4u)->Clone())->callDepth, 4u);
  auto* call = New<CallBlock>(12u);
  EXPECT_EQ(static_cast<CallBlock*>(call->Clone())->label, 12u);
}

// After the first two calls, each operation works on an edge that an earlier one made: the split
// needs a->b, the next move needs the c->b that the split left, and so on down to the removal.
TEST_F(BlockTest, EdgesStayInStep) {
  IrBlock* a = New<IrBlock>();
  IrBlock* b = New<IrBlock>();
  IrBlock* c = New<IrBlock>();
  IrBlock* d = New<IrBlock>();
  IrBlock::AddSuccessor(a, b);
  // Adding an edge that is already there changes nothing: both lists still count 1.
  IrBlock::AddSuccessor(a, b);
  EXPECT_EQ(a->SuccessorCount(), 1u);
  EXPECT_EQ(b->PredecessorCount(), 1u);
  EXPECT_TRUE(IrBlock::HasEdge(a, b));

  IrBlock::SplitEdge(a, b, c);  // a->c->b
  EXPECT_EQ(a->Successor(0), c);
  EXPECT_EQ(b->Predecessor(0), c);
  EXPECT_FALSE(IrBlock::HasEdge(a, b));
  ExpectConsistent({a, b, c, d});

  IrBlock::MoveSuccessorEdge(c, b, d);  // c->d
  EXPECT_EQ(c->Successor(0), d);
  EXPECT_EQ(b->PredecessorCount(), 0u);
  ExpectConsistent({a, b, c, d});

  // The mirror of the previous move: d stays and its predecessor changes from c to a, so the
  // arguments read block, old predecessor, new predecessor.
  IrBlock::MovePredecessorEdge(d, c, a);  // a->d instead of c->d
  EXPECT_EQ(d->Predecessor(0), a);
  EXPECT_EQ(c->SuccessorCount(), 0u);
  ExpectConsistent({a, b, c, d});

  // a swaps d for b, and c takes over the edge to d that a gave up. The arguments are the source,
  // its old successor, its new one, and the block that inherits the old one.
  IrBlock::MoveSuccessorEdgeAndLink(a, d, b, c);  // a->b and c->d
  EXPECT_TRUE(IrBlock::HasEdge(a, b));
  EXPECT_TRUE(IrBlock::HasEdge(c, d));
  ExpectConsistent({a, b, c, d});

  IrBlock::RemoveSuccessor(a, b);
  EXPECT_FALSE(IrBlock::HasEdge(a, b));
  ExpectConsistent({a, b, c, d});
  EXPECT_TRUE(Exits([&] { IrBlock::RemoveSuccessor(a, b); })) << "an absent edge is an internal error";
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  // b has had no edge to a in this test, so there is nothing to split, and this ends the compile
  // too.
  EXPECT_TRUE(Exits([&] { IrBlock::SplitEdge(b, a, c); }));
}

TEST_F(BlockTest, EdgeQueries) {
  IrBlock* j = New<IrBlock>();
  auto* brk = New<BreakBlock>(j, 0u);
  IrBlock* plain = New<IrBlock>();
  auto* exit = New<ExitBlock>();
  IrBlock::AddSuccessor(brk, j);
  EXPECT_EQ(j->FirstNonBreakPredecessor(), -1) << "exactly one predecessor";
  IrBlock::AddSuccessor(plain, j);
  EXPECT_EQ(j->FirstNonBreakPredecessor(), 1);
  EXPECT_EQ(j->FirstPlainPredecessor(), plain);
  // Numbers count from 1 where indices count from 0: plain is at index 1 and gets number 2. A
  // block that is no predecessor gives -1, not 0.
  EXPECT_EQ(j->PredecessorNumber(plain), 2);
  EXPECT_EQ(j->PredecessorNumber(exit), -1);
  IrBlock::AddSuccessor(j, exit);
  EXPECT_EQ(j->FirstPlainSuccessor(), exit);
  exit->visitStamp = 4;
  // exit is the sole successor and its stamp is 4, so asking for a level other than 4 finds
  // nothing and asking for one other than 5 finds exit.
  EXPECT_EQ(j->SuccessorWithOtherLevel(4), nullptr);
  EXPECT_EQ(j->SuccessorWithOtherLevel(5), exit);
  // This read changes the list: index 3 on a list of one entry leaves the count at 4. A loop over
  // SuccessorCount may therefore meet null entries, and a position from SuccessorIndex need not be
  // a raw index once there are gaps.
  EXPECT_EQ(j->Successor(3), nullptr);
  EXPECT_EQ(j->SuccessorCount(), 4u) << "reading past the end extends the list";
  EXPECT_EQ(j->SuccessorIndex(exit), 0) << "positions count only non-null entries";
}

// Here a sits between b and the exit c. Both ways a loses its edges and c's predecessor becomes b;
// the flag decides b's successor list. With bit 0x1 set b has one successor, with it clear none,
// so c then names b while b does not name c, and ExpectConsistent would not hold.
TEST_F(BlockTest, BypassIntoTheExitDropsOrRedirectsByGraphFlag) {
  for (bool keep : {false, true}) {
    graph.flags[0] = keep ? 0x1 : 0;
    IrBlock* b = New<IrBlock>();
    IrBlock* a = New<IrBlock>();
    auto* c = New<ExitBlock>();
    IrBlock::AddSuccessor(b, a);
    IrBlock::AddSuccessor(a, c);
    EXPECT_TRUE(IrBlock::ReplaceInPredecessor(a, b, c));
    EXPECT_EQ(a->PredecessorCount(), 0u);
    EXPECT_EQ(a->SuccessorCount(), 0u);
    EXPECT_EQ(c->Predecessor(0), b);
    EXPECT_EQ(b->SuccessorCount(), keep ? 1u : 0u) << keep;
  }
}

TEST_F(BlockTest, UnspliceTakesTheBlockOut) {
  BlockList list;
  list.Init();
  IrBlock* b = New<IrBlock>();
  IrBlock* a = New<IrBlock>();
  IrBlock* c = New<IrBlock>();
  for (IrBlock* x : {b, a, c}) list.Append(x);
  IrBlock::AddSuccessor(b, a);
  IrBlock::AddSuccessor(a, c);
  // c is dominated by the block about to go, so its dominator has to move up to a's own, which is
  // b. Otherwise c would keep pointing at a block that is no longer on the list.
  a->immediateDominator = b;
  c->immediateDominator = a;
  EXPECT_TRUE(IrBlock::Unsplice(a, b, c));
  EXPECT_EQ(c->immediateDominator, b);
  EXPECT_TRUE(IrBlock::HasEdge(b, c));
  EXPECT_EQ(list.head.next, b);
  EXPECT_EQ(b->next, c);
  ExpectConsistent({b, c});
}

// The insertion point starts on the start marker and moves to each special instruction placed
// there. The next one goes in behind it, so instructions keep the order of the calls instead of
// being reversed at the top.
TEST_F(BlockTest, EntryInsertionPointKeepsOrder) {
  auto* e = New<EntryBlock>();
  EXPECT_EQ(e->insertionPoint, e->startMarker);
  // 130 is kept at the top of the entry block (flag 4.2).
  IrInst* first = Make(130);
  IrInst* second = Make(130);
  e->InsertSpecialInstr(first);
  e->InsertSpecialInstr(second);
  EXPECT_EQ(e->startMarker->NextInst(), first);
  EXPECT_EQ(first->NextInst(), second);
  EXPECT_EQ(e->insertionPoint, second);
  IrInst* plain = Make(31);  // does not move the point
  e->InsertSpecialInstr(plain);
  EXPECT_EQ(e->insertionPoint, second);
  EXPECT_EQ(second->NextInst(), plain);
  EXPECT_EQ(first->block, e);
  New<IrBlock>()->InsertSpecialInstr(Make(130));  // other kinds ignore it
}

// A removed point moves on to the next instruction, which need not be one that sets the point:
// when that one goes too the point moves again, and at the block's end it goes back, so that a
// later special instruction still lands inside the block.
TEST_F(BlockTest, EntryInsertionPointLeavesRemovedInstructions) {
  auto* e = New<EntryBlock>();
  graph.entryBlock = e;
  IrInst* special = Make(130);
  e->InsertSpecialInstr(special);
  IrInst* plain = Make(31);
  IrInst* last = Make(31);
  // Appending goes to the block's end and leaves the insertion point on special, so it is the
  // removal below that moves the point to plain.
  e->AppendInstr(plain);
  e->AppendInstr(last);
  special->Remove(*context);
  EXPECT_EQ(e->insertionPoint, plain);
  plain->Remove(*context);
  EXPECT_EQ(e->insertionPoint, last) << "the point stayed on a removed instruction";
  last->Remove(*context);
  EXPECT_EQ(e->insertionPoint, e->startMarker);
  IrInst* again = Make(130);
  e->InsertSpecialInstr(again);
  // The links are read forward from the start marker and backward from the end marker, so an
  // insertion that set just one direction would show.
  EXPECT_EQ(e->startMarker->NextInst(), again);
  EXPECT_EQ(again->NextInst(), e->endMarker);
  EXPECT_EQ(e->endMarker->PrevInst(), again);
  graph.entryBlock = nullptr;
}

TEST_F(BlockTest, InsertAfterPhis) {
  IrBlock* b = New<IrBlock>();
  IrInst* x = Make(141);
  b->InsertAfterPhis(x);
  EXPECT_EQ(b->startMarker->NextInst(), x);
  IrBlock* p = New<IrBlock>();
  IrInst* phi = Make(kIrOpPhi);
  IrInst* top = Make(132);  // stays at the top
  IrInst* body = Make(141);
  for (IrInst* i : {phi, top, body}) p->AppendInstr(i);
  IrInst* y = Make(146);
  // The place is past the phi and past 132 as well, giving phi, top, y, body. FirstNonPhi, in
  // contrast, stops at top, and CountPlainInstrs gives 2 for these four.
  p->InsertAfterPhis(y);
  EXPECT_EQ(top->NextInst(), y);
  EXPECT_EQ(y->NextInst(), body);
  EXPECT_EQ(p->FirstNonPhi(), top);
  EXPECT_EQ(p->CountPlainInstrs(), 2u);
}

TEST_F(BlockTest, IfRegions) {
  IrInst* cond = Make(50);
  IfHeaderBlock* h = IfHeaderBlock::ConstructWithCondition(*context, cond, nullptr, nullptr);
  ASSERT_NE(h->thenArm, nullptr);
  EXPECT_TRUE(IrBlock::HasEdge(h, h->thenArm));
  EXPECT_EQ(cond->block, h);
  EXPECT_EQ(cond->NextInst(), h->endMarker);
  EXPECT_EQ(static_cast<IfFooterBlock*>(h->footer)->header, h);
  EXPECT_EQ(h->byteA, 1);

  // if (c) break; else {}  with empty arms
  h->elseArm = New<IrBlock>();
  // The constructor has already linked the then arm, so the else edge comes second among the
  // header's successors.
  IrBlock::AddSuccessor(h, h->elseArm);
  auto* brk = New<BreakBlock>(nullptr, 0u);
  IrBlock::AddSuccessor(h->thenArm, brk);
  IrBlock::AddSuccessor(h->elseArm, h->footer);
  // Preset to a value that is neither answer, so that the 0 read below proves the call wrote it.
  uint32_t isContinue = 7;
  EXPECT_TRUE(h->IsShortBreakOrContinueIf(&isContinue));
  EXPECT_EQ(isContinue, 0u);
  // The walk along an arm stops at a break as well as at the footer, so the two ends differ.
  // HasSingleEdgeFooter is false here, with one arm leaving by the break, and true for g below,
  // whose arms both lead straight to the footer.
  EXPECT_EQ(h->ThenArmEnd(), brk);
  EXPECT_EQ(h->ElseArmEnd(), h->footer);
  EXPECT_FALSE(h->HasSingleEdgeFooter());
  // One instruction in the arm is enough to lose the short form, which needs the arm to be empty.
  h->thenArm->AppendInstr(Make(141));
  EXPECT_FALSE(h->IsShortBreakOrContinueIf(&isContinue));

  IfHeaderBlock* g = IfHeaderBlock::ConstructWithCondition(*context, nullptr, h, nullptr);
  EXPECT_EQ(g->enclosing, h);
  g->elseArm = New<IrBlock>();
  IrBlock::AddSuccessor(g, g->elseArm);
  IrBlock::AddSuccessor(g->thenArm, g->footer);
  IrBlock::AddSuccessor(g->elseArm, g->footer);
  EXPECT_TRUE(g->HasSingleEdgeFooter());
  IfHeaderBlock* lone = IfHeaderBlock::Construct(*context);
  EXPECT_EQ(lone->ElseArmEnd(), lone) << "no else arm";
  lone->LinkCaseChain(5);
  EXPECT_EQ(lone->chainWord, 5u);
}

// An arm whose successors lead round in a circle (no footer, break or continue ends it) is a
// broken graph: the walk to the arm's end gives up with internal code 3 instead of circling.
TEST_F(BlockTest, AnArmThatCirclesEndsTheCompile) {
  IfHeaderBlock* h = IfHeaderBlock::ConstructWithCondition(*context, Make(50), nullptr, nullptr);
  ASSERT_NE(h->thenArm, nullptr);
  IrBlock* a = New<IrBlock>();
  IrBlock* b = New<IrBlock>();
  IrBlock::AddSuccessor(h->thenArm, a);
  IrBlock::AddSuccessor(a, b);
  IrBlock::AddSuccessor(b, a);
  EXPECT_THROW(h->ThenArmEnd(), CompileExit);
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  // Broken once, the same arm ends where it should.
  IrBlock::RemoveSuccessor(b, a);
  // The walk that gave up left no mark that would stop a second one: the same header answers
  // normally once b leads to the footer.
  IrBlock::AddSuccessor(b, h->footer);
  EXPECT_EQ(h->ThenArmEnd(), h->footer);
}

TEST_F(BlockTest, LoopServices) {
  // Has to come before Make, since whether the header gets a pending object depends on an option.
  context->SetOptionDefaults();
  LoopHeaderBlock* h = LoopHeaderBlock::Make(*context, false);
  EXPECT_NE(h->pending, nullptr) << "option 57 is on by default";
  EXPECT_EQ(h->footer->header, h);
  EXPECT_EQ(h->postFooter->header, h);
  // The arguments are step, start and extra word, in that order.
  h->SetTripInfo(2, 10, 77);
  EXPECT_EQ(h->step, 2u);
  EXPECT_EQ(h->start, 10u);
  EXPECT_EQ(h->ExtraWord(), 77u);
  h->tripKind = 3;
  h->SetTripInfo(5, 5, 1);
  EXPECT_EQ(h->step, 2u) << "unknown trip kind keeps start and step";
  IrBlock* body = New<IrBlock>();
  IrBlock* inner = New<IrBlock>();
  IrBlock* outside = New<IrBlock>();
  // The test adds no edges here, so body and inner can be found just through partner and the
  // dominator links inner, body, h, outside. Marking includes h and ends there, although h has a
  // dominator of its own.
  body->immediateDominator = h;
  inner->immediateDominator = body;
  h->immediateDominator = outside;
  h->partner = inner;
  h->MarkLoopBlocks();
  // The cast gives the braced list a single element type, without which the loop would not
  // compile.
  for (IrBlock* b : {static_cast<IrBlock*>(h), body, inner}) EXPECT_TRUE(b->flags & kBlockInLoop);
  EXPECT_FALSE(outside->flags & kBlockInLoop);
  // The REP_HEADER form gets no pending object even with the option on.
  EXPECT_EQ(LoopHeaderBlock::Make(*context, true)->pending, nullptr);
}

TEST_F(BlockTest, DeleteUpdatesCountsAndCallers) {
  BlockList list;
  list.Init();
  auto* barrier = New<BarrierBlock>(Make(60));
  EXPECT_EQ(barrier->BarrierInstr()->block, barrier);
  auto* subr = New<SubrEntryBlock>(1u);
  subr->callers = GrowArray::Create(context->ShaderArena(), 2);
  auto* call = New<CallBlock>(1u);
  call->callee = subr;
  // Both directions of the call link are written by hand, callee on the call and the call among
  // the callers, so that deleting the call has an entry to take out.
  subr->callers->Append(reinterpret_cast<uintptr_t>(call));
  list.Append(barrier);
  list.Append(call);
  graph.barrierCount = 1;
  IrBlock::Delete(barrier);
  EXPECT_EQ(graph.barrierCount, 0u);
  IrBlock::Delete(call);
  EXPECT_EQ(subr->callers->size, 0u);
  // subr was not put on the list, so deleting the other two leaves it empty.
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace

namespace {

TEST_F(BlockTest, DominatingIfOrLoopSkipsClosedRegions) {
  // entry -> if1 (closed by footer1) -> loop -> body
  auto* entry = New<EntryBlock>();
  IfHeaderBlock* if1 = IfHeaderBlock::ConstructWithCondition(*context, nullptr, nullptr, nullptr);
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(*context, false);
  IrBlock* body = New<IrBlock>();
  IrBlock* after = New<IrBlock>();
  // The dominator tree built here is entry, if1, its footer, then after and loop side by side,
  // with body below loop.
  if1->immediateDominator = entry;
  if1->footer->immediateDominator = if1;
  after->immediateDominator = if1->footer;
  loop->immediateDominator = if1->footer;
  body->immediateDominator = loop;
  for (IrBlock* b : {static_cast<IrBlock*>(if1), if1->footer, after, static_cast<IrBlock*>(loop), body})
    b->functionEntry = entry;
  // From body the first step up meets loop. From after it meets the footer of if1, so that region
  // is already closed and if1 further up does not count; nothing else lies before the entry block.
  EXPECT_EQ(body->DominatingIfOrLoop(), loop);
  EXPECT_EQ(after->DominatingIfOrLoop(), nullptr) << "the closed if region does not enclose it";
  EXPECT_EQ(if1->thenArm->DominatingIfOrLoop(), nullptr) << "no dominator chain";
  // Reached without passing the footer, if1 does enclose its own arm.
  if1->thenArm->immediateDominator = if1;
  EXPECT_EQ(if1->thenArm->DominatingIfOrLoop(), if1);

  if1->elseArm = New<IrBlock>();
  // The depth goes to the arms and the footer too, so the else arm has to be in place before the
  // call.
  if1->SetLoopDepth(3);
  for (IrBlock* b : {static_cast<IrBlock*>(if1), if1->thenArm, if1->elseArm, if1->footer}) EXPECT_EQ(b->loopDepth, 3u);
}

TEST_F(BlockTest, KindListsAndInstructionServices) {
  auto* any = New<AnyBlock>();
  any->AppendUniqueToListA(5);
  any->AppendUniqueToListA(6);
  any->AppendUniqueToListA(5);
  EXPECT_EQ(any->listA->size, 2u);
  EXPECT_EQ(any->listA->data[1], 5u);
  any->RemoveFromListA(5);
  EXPECT_EQ(any->listA->size, 1u);
  IrBlock* x = New<IrBlock>();
  // Writing at index 2 leaves listB with 3 entries, and the read at index 7 keeps it at 3, unlike
  // Successor, which extends the list it reads.
  any->SetAuxListAt(2, x);
  EXPECT_EQ(any->AuxListAt(2), x);
  EXPECT_EQ(any->AuxListAt(7), nullptr) << "reading past the end does not grow the list";
  EXPECT_EQ(any->listB->size, 3u);
  EXPECT_EQ(any->IndexInList(x), 2);
  EXPECT_EQ(New<IrBlock>()->IndexInList(x), -1);

  IrBlock* b = New<IrBlock>();
  IrInst* sr = Make(141);
  sr->ops[0].type = kRegTypeSr;
  EXPECT_FALSE(b->HasThreadIdDest());
  b->AppendInstr(sr);
  EXPECT_TRUE(b->HasThreadIdDest());
  IrBlock* c = New<IrBlock>();
  // Both instructions write the same register type, so the opcode decides: 214 alone leaves the
  // answer false, and 141 next to it turns it true.
  IrInst* w = Make(kIrOpBarrierSpecial);
  w->ops[0].type = 49;
  c->AppendInstr(w);
  EXPECT_FALSE(c->HasBarrierOrSpecialDest()) << "opcode 214 is allowed to write type 49";
  IrInst* v = Make(141);
  v->ops[0].type = 49;
  c->AppendInstr(v);
  EXPECT_TRUE(c->HasBarrierOrSpecialDest());
}

}  // namespace
