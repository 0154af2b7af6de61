// Dead-code removal, the roots pass and mark propagation on small hand-built graphs.
#include <initializer_list>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

// Runs dead-code removal, the roots pass and mark propagation over graphs built by hand, then
// reads back what was unlinked, marked or counted. The fixture keeps list order and control flow
// apart: blocks go into the graph's list one behind the other, while successor edges are added
// separately by each test. Instructions are appended to a block with their sources wired directly,
// and chosen ones are registered as fixed definitions before the pass runs. The loop fixture
// extends this with one full loop whose two arms continue and break.
constexpr uint32_t kNoneWritten = MakeSelector(1, 1, 1, 1);
// Block flag that MarkRootsPass leaves on the blocks it finds needed; the tests read it straight
// from `flags`.
constexpr uint32_t kRootsMask = 0x10000;

struct DeadCodeTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  // `last` starts at the entry block, so the first placed block lands directly behind it.
  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    Place(block);
    return block;
  }
  // List order is call order, and no edge is added. Loop headers, footers and post-footers come
  // here directly because LoopHeaderBlock::Make creates them, not Add.
  void Place(IrBlock* block) {
    g->InsertBlockAfter(last, block);
    last = block;
  }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }

  // The destination register number is the instruction's own id, so no two definitions share one.
  // Sources fill operands 1 upward: {a, a} sets operands 1 and 2 and a sourceCount of 2.
  IrInst* Op(IrBlock* b, uint32_t opcode, int32_t destType, std::initializer_list<IrInst*> sources) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, int32_t(i->id), destType);
    uint32_t s = 0;
    for (IrInst* d : sources) i->SetSourceDefRaw(++s, d);
    i->sourceCount = s;
    b->AppendInstr(i);
    return i;
  }
  // A fixed definition needs both the list entry and the flag; tests that set the flag alone do so
  // to check it by itself.
  void Root(IrInst* i) {
    g->AddFixedDef(i);
    i->SetFlag(kInstInFixedList);
  }
  static bool Linked(const IrInst* i) { return i->TestFlag(kInstLinked); }
  static bool Kept(const IrInst* i) { return i->TestFlag(kInstPinned); }
};

TEST_F(DeadCodeTest, RecountsFromTheRootsAndRemovesWhatNothingReaches) {
  IrBlock* b = Add<IrBlock>();
  IrInst* a = Op(b, 51, 0, {});
  IrInst* other = Op(b, 51, 0, {});
  IrInst* twice = Op(b, 52, 0, {a, a});
  IrInst* dead = Op(b, 52, 0, {a});
  IrInst* deadTail = Op(b, 53, 0, {dead, other});
  IrInst* out = Op(b, 60, 6, {twice, other});
  Root(out);
  // Seven claimed uses against three real reads, two by `twice` and one by `dead`. The run has to
  // count afresh, since subtracting the dead read would leave six.
  a->counter = g->passCounter + 7;  // a stale count, from before some rewrite
  uint32_t before = g->CountInstrs();

  // `deadTail` has no reader, so it goes and takes `dead` with it. That leaves `a` its two reads
  // from `twice`, and `other` only the one from `out`.
  g->RemoveDeadCode(false);
  EXPECT_FALSE(Linked(dead));
  EXPECT_FALSE(Linked(deadTail));
  for (IrInst* i : {a, other, twice, out}) EXPECT_TRUE(Linked(i));
  EXPECT_EQ(g->CountInstrs(), before - 2);
  EXPECT_EQ(a->PendingUses(), 2u) << "read twice by one live instruction; the dead reader does not count";
  EXPECT_EQ(other->PendingUses(), 1u);
  EXPECT_EQ(twice->PendingUses(), 1u);
  EXPECT_EQ(out->PendingUses(), 0u) << "a root is reached, not used";
  EXPECT_EQ(g->deadCodeRuns, 1u);
  EXPECT_EQ(g->deadCodeRemovals[0], 2u);

  // A second run finds the counts right and removes nothing.
  EXPECT_TRUE(g->RemoveDeadCode(true));
  EXPECT_EQ(g->CountInstrs(), before - 2);
  EXPECT_EQ(g->deadCodeRemovals[1], 0u);
  EXPECT_EQ(a->PendingUses(), 2u);

  // A count some pass left wrong is reported, and mended.
  a->counter = g->passCounter + 3;
  // The result tells whether the counts were right on entry, not whether anything was removed.
  // This call mends three back to two, so the next one returns true.
  EXPECT_FALSE(g->RemoveDeadCode(true));
  EXPECT_EQ(a->PendingUses(), 2u);
  EXPECT_TRUE(g->RemoveDeadCode(true));
}

TEST_F(DeadCodeTest, PinnedListedAndNonWritingRootsStay) {
  IrBlock* b = Add<IrBlock>();
  IrInst* pinned = Op(b, 51, 0, {});
  pinned->SetFlag(kInstPinnedDef);
  IrInst* listed = Op(b, 51, 0, {});
  // Set without AddFixedDef, so the flag alone must keep the instruction.
  listed->SetFlag(kInstInFixedList);
  IrInst* src = Op(b, 51, 0, {});
  IrInst* silent = Op(b, 52, 0, {src});
  // Selector 1 in all four places means no component is written. `silent` stays linked, but its
  // read of `src` is not counted, which makes `src` the single removal.
  silent->ops[0].SetSelector(kNoneWritten);
  Root(silent);

  g->RemoveDeadCode(false);
  EXPECT_TRUE(Linked(pinned));
  EXPECT_TRUE(Linked(listed));
  EXPECT_TRUE(Linked(silent)) << "listed as a fixed definition";
  EXPECT_FALSE(Linked(src)) << "a root that writes nothing counts none of its sources";
  EXPECT_TRUE(Linked(b->startMarker));
  EXPECT_TRUE(Linked(b->endMarker));
  EXPECT_EQ(g->deadCodeRemovals[0], 1u);
}

TEST_F(DeadCodeTest, RemovalCountersByRunAndDestinationType) {
  IrBlock* b = Add<IrBlock>();
  IrInst* boolean = Op(b, 51, 2, {});  // B
  IrInst* fp = Op(b, 51, 56, {});      // FP
  IrInst* counted = Op(b, 51, 0, {});
  // This run's own index would be 39, past the last counter, so it is held to 31 while
  // deadCodeRuns still moves on to 40.
  g->deadCodeRuns = 39;
  g->RemoveDeadCode(false);
  for (IrInst* i : {boolean, fp, counted}) EXPECT_FALSE(Linked(i));
  EXPECT_EQ(g->deadCodeRemovals[31], 1u) << "every run from the 32nd on adds to the last counter; B and FP are not counted";
  EXPECT_EQ(g->deadCodeRuns, 40u);
}

TEST_F(DeadCodeTest, DeadReadersGiveTheirSourceThePartnerOpcode) {
  IrBlock* b = Add<IrBlock>();
  struct Case {
    uint32_t reader;
    int32_t readerDest;
    uint32_t def;
    int32_t defDest;
    uint32_t becomes;
  };
  // The first two rows choose by the dying reader's destination type, 91. In the third the
  // reader's type is 0 and its source's type, 92, chooses 442.
  const Case cases[] = {
      {52, 91, 398, 0, 374},
      {52, 91, 390, 0, 379},
      {129, 0, 456, 92, 442},   // the first source's type decides, under flag 4.1
      {52, 0, 398, 92, 398},    // no flag 4.1: nothing changes
  };
  for (const Case& k : cases) {
    IrInst* def = Op(b, k.def, k.defDest, {});
    // Pinned so that the definition outlives its only reader and its opcode can still be read
    // after the run.
    def->SetFlag(kInstPinnedDef);
    Op(b, k.reader, k.readerDest, {def});
    g->RemoveDeadCode(false);
    EXPECT_EQ(def->Opcode(), k.becomes) << "reader " << k.reader << " of " << k.def;
  }
}

TEST(PartnerOpcodes, Tables) {
  // Pairs with equal numbers check that an opcode without a partner comes back unchanged. The step
  // is not constant: 388 drops by 11, 398 by 24 and 399 by 12.
  const uint32_t t91[][2] = {{388, 377}, {397, 386}, {398, 374}, {399, 387}, {387, 387}, {400, 400}};
  for (auto& p : t91) EXPECT_EQ(PartnerOpcodeForType91(p[0]), p[1]) << p[0];
  const uint32_t t92[][2] = {{456, 442}, {458, 444}, {459, 459}, {461, 447}, {467, 453},
                             {468, 468}, {469, 441}, {470, 455}, {471, 471}};
  for (auto& p : t92) EXPECT_EQ(PartnerOpcodeForType92(p[0]), p[1]) << p[0];
}

// ENTRY - pre - LOOP LH (control) - lb (condition) - IF H: then t - cont (CONTINUE) - LF;
//                                                     else e - brk (BREAK) - PF - post - EXIT
struct LoopMarkTest : DeadCodeTest {
  IrBlock *pre, *lb, *t, *e, *post;
  IfHeaderBlock* h;
  ContinueBlock* cont;
  BreakBlock* brk;
  LoopHeaderBlock* lh;
  IrInst *control, *cond, *x, *y, *out;

  void SetUp() override {
    DeadCodeTest::SetUp();
    pre = Add<IrBlock>();
    lh = LoopHeaderBlock::Make(*context, false);
    Place(lh);
    lb = Add<IrBlock>();
    h = Add<IfHeaderBlock>();
    t = Add<IrBlock>();
    // The continue and break blocks take their targets at creation, so the header must exist
    // first, although its footer and post-footer are placed only after both arms to keep list
    // order.
    cont = Add<ContinueBlock>(lh->footer, 0u);
    e = Add<IrBlock>();
    brk = Add<BreakBlock>(lh->postFooter, 0u);
    Place(lh->footer);
    Place(lh->postFooter);
    post = Add<IrBlock>();
    IrBlock* exit = Add<ExitBlock>();
    h->thenArm = t;
    h->elseArm = e;
    Edge(g->entryBlock, pre);
    Edge(pre, lh);
    Edge(lh, lb);
    Edge(lb, h);
    Edge(h, t);
    Edge(h, e);
    Edge(t, cont);
    Edge(cont, lh->footer);
    Edge(e, brk);
    Edge(brk, lh->postFooter);
    // The back edge. The post-footer is entered only from the break block, so `post` is reached
    // only through the else arm.
    Edge(lh->footer, lh);
    Edge(lh->postFooter, post);
    Edge(post, exit);

    IrInst* n = Op(pre, 51, 0, {});
    control = Op(lh, 126, 0, {n});
    lh->control = control;
    cond = Op(lb, 51, 0, {});
    h->condition = cond;
    x = Op(t, 52, 0, {});
    y = Op(e, 52, 0, {});
    // Reads `x` from the continue arm and leaves `y` without a reader.
    out = Op(post, 60, 6, {x});
    Root(out);
  }
};

TEST_F(LoopMarkTest, ANeededValueInAContinueArmNeedsTheLoopControl) {
  // From `out` the marks go to `x`, then to its block `t`, which needs the branch condition
  // `cond`. Because `t` continues the loop, the loop control is needed too, and with it the
  // control's source in `pre`.
  g->MarkRootsPass();
  for (IrInst* i : {out, x, cond, control, control->SourceDef(1)}) EXPECT_TRUE(Kept(i)) << i->Opcode();
  EXPECT_FALSE(Kept(y)) << "nothing needs the else arm's value";
  for (IrBlock* b : {post, t, lb, static_cast<IrBlock*>(cont), static_cast<IrBlock*>(brk), pre})
    EXPECT_TRUE(b->flags & kRootsMask) << b->KindName();
  // The break block is marked even though the arm leading to it is not.
  EXPECT_FALSE(e->flags & kRootsMask);
}

TEST_F(LoopMarkTest, KeptListEntriesAndTargetRootsArePropagated) {
  IrInst* k = Op(e, 52, 0, {cond});
  // Already pinned and put on the pending list, `k` gets its block `e` marked, which stays
  // unmarked without it.
  k->SetFlag(kInstPinned);
  g->AppendPendingItem(reinterpret_cast<uintptr_t>(k));
  IrInst* stream = Op(pre, 370, 0, {});
  Root(stream);
  IrInst* plain = Op(pre, 51, 0, {});
  Root(plain);
  g->MarkRootsPass();
  EXPECT_TRUE(e->flags & kRootsMask) << "the kept instruction's block";
  EXPECT_TRUE(Kept(stream));
  EXPECT_FALSE(Kept(plain)) << "a fixed definition is not a root of the pass by itself";
}

TEST_F(DeadCodeTest, ANeededPhiMarksOnlyPlainPredecessors) {
  IrBlock* plain = Add<IrBlock>();
  AnyBlock* any = Add<AnyBlock>();
  IrBlock* excluded = Add<IrBlock>();
  excluded->flags |= 0x40;
  IrBlock* join = Add<IrBlock>();
  Edge(g->entryBlock, plain);
  // The order of these edges matches the phi's sources, one per predecessor.
  for (IrBlock* p : {plain, static_cast<IrBlock*>(any), excluded}) Edge(p, join);
  IrInst* v = Op(plain, 51, 0, {});
  IrInst* phi = Op(join, kIrOpPhi, 0, {v, v, v});

  GrowArray* instrs = GrowArray::Create(context->PassArena(), 2);
  GrowArray* blocks = GrowArray::Create(context->PassArena(), 2);
  // Entries on the work list must already carry the mark; propagation passes it on to what they
  // need and drains both lists.
  phi->SetFlag(12);
  instrs->Append(reinterpret_cast<uintptr_t>(phi));
  g->PropagateMark(instrs, 12, blocks, 0x8000);
  EXPECT_EQ(instrs->size, 0u);
  EXPECT_EQ(blocks->size, 0u);
  EXPECT_TRUE(v->TestFlag(12));
  EXPECT_TRUE(plain->flags & 0x8000);
  EXPECT_FALSE(any->flags & 0x8000);
  EXPECT_FALSE(excluded->flags & 0x8000);
  EXPECT_FALSE(join->flags & 0x8000) << "a phi marks its edges' blocks, not its own";
}

TEST_F(DeadCodeTest, ANeededValueInASubroutineMarksItsCallers) {
  IrBlock* main = Add<IrBlock>();
  CallBlock* call = Add<CallBlock>(1u);
  IrBlock* other = Add<CallBlock>(2u);
  IrBlock* exit = Add<ExitBlock>();
  auto* entry = Add<SubrEntryBlock>(1u);
  IrBlock* body = Add<IrBlock>();
  // No edge joins the main code to the subroutine, so the entry's caller list is the only way for
  // a mark to get from `body` to `call`. `other` calls 2 and is not in that list.
  Edge(g->entryBlock, main);
  Edge(main, call);
  Edge(call, other);
  Edge(other, exit);
  Edge(entry, body);
  entry->callers = GrowArray::Create(context->ShaderArena(), 2);
  entry->callers->Append(reinterpret_cast<uintptr_t>(call));
  call->callee = entry;
  IrInst* x = Op(body, 51, 0, {});
  IrInst* out = Op(body, 60, 6, {x});
  Root(out);
  g->MarkRootsPass();
  EXPECT_TRUE(Kept(x));
  EXPECT_TRUE(body->flags & kRootsMask);
  EXPECT_TRUE(call->flags & kRootsMask);
  EXPECT_FALSE(other->flags & kRootsMask);
}

}  // namespace
