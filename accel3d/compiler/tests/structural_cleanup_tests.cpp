// Structural clean-ups: the barrier block, resource marking behind colour exports' w, the counter
// chain of shader type 2 and index-load sharing.
#include <algorithm>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// Runs single graph passes on small hand-built graphs and checks the resulting blocks,
// instructions and def links. MarkingTarget records the resources a pass marks, so a test can
// compare them afterwards. CleanupStepTest supplies the graph and the building helpers, while
// BarrierTest and CounterChainTest add the shapes their passes need. Blocks are laid out in the
// order they are added, but control-flow edges exist only where a test adds them itself.
struct MarkingTarget : ChipInfoGen1 {
  std::vector<uint32_t> marked;
  void MarkShaderUsageBit(uint32_t resource, CompileContext&) override { marked.push_back(resource); }
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
};

struct CleanupStepTest : TargetFixture<MarkingTarget> {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    TargetFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
  }
  // Places the new block after the last one added, so call order is layout order. It makes no
  // edges; a test that needs control flow must call AddSuccessor.
  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  // A negative number gives the destination the instruction's own id, which keeps registers
  // distinct when a test does not care about the number.
  IrInst* Op(IrBlock* b, uint32_t opcode, int32_t type = 0, int32_t number = -1) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, number < 0 ? int32_t(i->id) : number, type);
    b->AppendInstr(i);
    return i;
  }
  // Copies the register number and type from def's destination, so def must have its final
  // register before this call. sourceCount only grows, so operands may be set in any order.
  static void Read(IrInst* user, uint32_t k, IrInst* def, uint32_t selector = kSelIdentity) {
    user->SetSourceDef(k, def, true);
    user->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
    user->SetOperandSwizzle(k, selector);
    if (user->sourceCount < k) user->sourceCount = k;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> v;
    // The list ends in a tail node that is no block; its null next stops the loop before the cast.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) v.push_back(static_cast<IrBlock*>(n)->KindName());
    return v;
  }
};

// ENTRY - IF H (then t | else e) F - post - EXIT
struct BarrierTest : CleanupStepTest {
  IfHeaderBlock* h;
  IrBlock *t, *e, *post, *exit;
  IrBlock* f;
  IrInst* pending;
  void SetUp() override {
    CleanupStepTest::SetUp();
    h = Add<IfHeaderBlock>();
    t = Add<IrBlock>();
    e = Add<IrBlock>();
    f = Add<IfFooterBlock>(h);
    post = Add<IrBlock>();
    exit = Add<ExitBlock>();
    g->exitBlock = exit;
    h->thenArm = t;
    h->elseArm = e;
    h->footer = f;
    // The passes need edges as well as layout, and both arms must meet in the footer for the if to
    // be complete.
    for (auto [a, b] : std::vector<std::pair<IrBlock*, IrBlock*>>{
             {g->entryBlock, h}, {h, t}, {h, e}, {t, f}, {e, f}, {f, post}, {post, exit}})
      IrBlock::AddSuccessor(a, b);
    // The instruction is created but put in no block, so its kInstLinked flag should stay clear
    // whether or not a barrier block is made.
    pending = IrInst::Create(kIrOpBarrierSpecial, *context);
    g->pendingBarrier = pending;
  }
};

TEST_F(BarrierTest, NoBlockNeedingTheBarrierMakesNoBarrierBlock) {
  g->InsertBarrierBlock();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"ENTRY", "IF_HEADER", "SIMPLE", "SIMPLE", "IF_FOOTER", "SIMPLE", "EXIT"}));
  EXPECT_FALSE(pending->TestFlag(kInstLinked));
  EXPECT_EQ(g->barrierCount, 0u);
}

TEST_F(BarrierTest, ABlockInsideAnIfPutsTheBarrierAfterTheFooter) {
  // Bit 0x20000 marks a block as needing the barrier. It is set on the then arm only, and the pass
  // must carry it up to the header, as the next check shows.
  t->flags |= 0x20000;
  g->InsertBarrierBlock();
  EXPECT_TRUE(h->flags & 0x20000);
  EXPECT_EQ(Kinds(),
            (std::vector<std::string>{"ENTRY", "IF_HEADER", "SIMPLE", "SIMPLE", "IF_FOOTER", "BARRIER", "SIMPLE", "EXIT"}));
  auto* barrier = static_cast<IrBlock*>(f->next);
  ASSERT_TRUE(barrier->IsBarrier());
  // The new block has to be spliced into the edge from footer to post. A leftover direct edge
  // would give post two predecessors.
  EXPECT_EQ(f->Successor(0), barrier);
  EXPECT_EQ(barrier->Successor(0), post);
  EXPECT_EQ(post->PredecessorCount(), 1u);
  IrInst* copy = static_cast<BarrierBlock*>(barrier)->BarrierInstr();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, pending);
  EXPECT_EQ(copy->Opcode(), uint32_t(kIrOpBarrierSpecial));
  EXPECT_EQ(copy->block, barrier);
  EXPECT_FALSE(pending->TestFlag(kInstLinked));
  EXPECT_EQ(g->barrierCount, 1u);
}

TEST_F(BarrierTest, ABarrierBlockOnTheWayUpMeansNoNewOne) {
  t->flags |= 0x20000;
  IrBlock* old = IrBlock::New<BarrierBlock>(*context, nullptr);
  g->InsertBlockAfter(post, old);
  // The old barrier block takes over the edge from post to exit, so it lies on the path from the
  // marked arm to the exit.
  IrBlock::RemoveSuccessor(post, exit);
  IrBlock::AddSuccessor(post, old);
  IrBlock::AddSuccessor(old, exit);
  g->InsertBarrierBlock();
  std::vector<std::string> kinds = Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "BARRIER"), 1);
  EXPECT_FALSE(pending->TestFlag(kInstLinked));
}

TEST_F(CleanupStepTest, IndexLoadsOfOneTypeAndSelectorShareOneLoad) {
  IrBlock* b = Add<IrBlock>();
  // Both index registers have number 3 and differ only in type, 16 against 17, so grouping by
  // number alone would wrongly merge the last load with the first three.
  IrInst* index = Op(g->entryBlock, 119, 16, 3);
  IrInst* other = Op(g->entryBlock, 119, 17, 3);
  std::vector<IrInst*> loads;
  for (int k = 0; k < 3; ++k) {
    IrInst* l = Op(b, 285, 0, 20 + k);
    Read(l, 1, index, kSelReplicateX);
    loads.push_back(l);
    Op(b, 119, 0, 30 + k);  // something between them
  }
  IrInst* apart = Op(b, 285, 0, 40);
  Read(apart, 1, other, kSelReplicateX);
  g->ShareIndexLoads();
  // The first load of a group is redirected to the shared register 37:0, and a 129 copies the
  // value to its old destination. Later loads of the group keep their destination and gain 37:0 as
  // a second source. The load through 17:3 starts a new group, which reloads 37:0.
  EXPECT_EQ(DumpBlockInstrs(b),
            "285 37:0.xyzw <- 16:3.xxxx\n"
            "129 0:20.xyzw <- 37:0.xyzw\n"
            "285 0:21.xyzw <- 16:3.xxxx 37:0.xyzw\n"
            "285 0:22.xyzw <- 16:3.xxxx 37:0.xyzw\n"
            "119 0:30.xyzw <-\n"
            "119 0:31.xyzw <-\n"
            "119 0:32.xyzw <-\n"
            "285 37:0.xyzw <- 17:3.xxxx\n"
            "129 0:40.xyzw <- 37:0.xyzw\n");
  VirtualReg* shared = loads[0]->OperandReg(0);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->defs->size, 2u);  // both groups' loads
  EXPECT_EQ(shared->uses->size, 4u);  // two copies and two readers
}

TEST_F(CleanupStepTest, ResourcesBehindTheWOfColourExportsAreMarked) {
  IrBlock* exit = Add<ExitBlock>();
  g->exitBlock = exit;
  IrInst* fetch = Op(g->entryBlock, 102);
  fetch->classData[0] = 5;
  fetch->auxSetBytes[0] = 1;
  IrInst* unread = Op(g->entryBlock, 102);
  unread->classData[0] = 6;
  unread->auxSetBytes[0] = 1;
  IrInst* mov = Op(g->entryBlock, 48);
  // The mov's w comes from the fetch's z, so the pass must follow the component through the
  // selector to reach resource 5.
  Read(mov, 1, fetch, MakeSelector(0, 1, 2, 2));
  IrInst* colour = Op(exit, 47, 10, 0);
  colour->ops[0].SetSelector(kSelAllWritten);
  Read(colour, 1, mov, MakeSelector(0, 0, 0, 3));
  IrInst* notW = Op(exit, 47, 10, 1);
  // The 1 in the last position leaves w unwritten, so resource 6 behind this export must not be
  // marked.
  notW->ops[0].SetSelector(MakeSelector(0, 0, 0, 1));
  Read(notW, 1, unread);
  uint32_t stamp = g->traversalStamp;
  g->GroupExportWrites();
  EXPECT_EQ(target.marked, (std::vector<uint32_t>{5}));
  EXPECT_EQ(g->traversalStamp, stamp + 15);
}

struct CounterChainTest : CleanupStepTest {
  IrBlock* body = nullptr;
  IrInst* mov = nullptr;
  void SetUp() override {
    CleanupStepTest::SetUp();
    g->shaderType = 2;
    body = Add<IrBlock>();
    g->fixedRegList = GrowArray::Create(context->ShaderArena(), 2);
  }
  // The pass finds the chain through this type 49 move, so it must be registered in the fixed list
  // and not merely placed in the block.
  void Root(IrInst* value) {
    mov = Op(body, 47, 49, 0);
    Read(mov, 1, value);
    g->AddFixedDef(mov);
  }
};

TEST_F(CounterChainTest, ALoopHeaderPhiStopsTheWalkAfterTheFirstRewrites) {
  auto* loop = Add<LoopHeaderBlock>();
  IrInst* start = Op(g->entryBlock, 119);
  IrInst* phi = Op(loop, kIrOpPhi);
  Read(phi, 1, start);
  IrInst* add = Op(body, 289);
  Read(add, 1, phi);
  IrInst* pass = Op(body, 287);
  Read(pass, 1, add);
  Root(pass);
  EXPECT_TRUE(g->SimplifyCounterChain());
  EXPECT_TRUE(g->flags[0] & 0x1000000);
  EXPECT_FALSE(pass->TestFlag(kInstLinked));
  // The 287 is dropped and both sources of the move now read the add, which has become a 270. The
  // phi stays as the add's source because the walk ends there.
  EXPECT_EQ(mov->SourceDef(1), add);
  EXPECT_EQ(mov->SourceDef(2), add);
  EXPECT_EQ(add->Opcode(), 270u);
  EXPECT_TRUE(phi->TestFlag(kInstLinked));
  EXPECT_EQ(add->SourceDef(1), phi);
}

TEST_F(CounterChainTest, ACountPastTheThresholdDropsItsCounter) {
  IrInst* start = Op(g->entryBlock, 119);
  IrInst* inner = Op(body, 270);
  Read(inner, 1, start);
  IrInst* outer = Op(body, 270);
  Read(outer, 1, inner);
  Root(outer);
  EXPECT_TRUE(g->SimplifyCounterChain());
  EXPECT_FALSE(outer->TestFlag(kInstLinked));
  EXPECT_TRUE(inner->TestFlag(kInstLinked));
  // Of two chained 270s the outer one goes and the move reads the inner one directly. Unlike in
  // the phi case, flag 0x1000000 stays clear although the pass reports a change.
  EXPECT_EQ(mov->SourceDef(1), inner);
  EXPECT_FALSE(g->flags[0] & 0x1000000);
}

TEST_F(CounterChainTest, WithoutTheType49MoveNothingChanges) {
  // SetUp creates the fixed list but leaves it empty, so the pass has no move to start from and
  // returns false.
  EXPECT_FALSE(g->SimplifyCounterChain());
  g->shaderType = 0;
  Root(Op(g->entryBlock, 119));
  g->PadRegionsForType2();  // other shader types: nothing
  EXPECT_TRUE(mov->TestFlag(kInstLinked));
}

}  // namespace
