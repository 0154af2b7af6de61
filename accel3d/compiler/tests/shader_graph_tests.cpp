/*
 * Builds small control-flow graphs by hand and checks what the shader graph reports about them:
 * nest levels, block orders, dumps, fixed and exported definitions, and answers from target
 * tables. A shared fixture creates the graph with an entry block, appends blocks in list order and
 * links them with edges; the tests then run a pass and compare with worked values. Several tests
 * place a local target in the context to control which locations are handed out, and put the saved
 * one back before they end. A property check confirms that edges are mutual and the traversal
 * orders agree.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "graph_dump.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "graph_fixture.h"
#include "test_support.h"

namespace {

// Blocks enter the list in the order of the Add calls, while edges are added separately, so a test
// can place a block without making it reachable.
struct GraphTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  IrBlock* last = nullptr;  // where the next block goes in the block list

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraph(*context);
    graph->entryBlock = Add(IrBlock::New<EntryBlock>(*context));
  }
  void TearDown() override {
    // The graph goes first and the context's pointer to it is cleared, so the base teardown does
    // not meet a destroyed graph.
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T>
  T* Add(T* b) {
    // While nothing has been added the list head serves as the anchor, so the entry block lands
    // first and later blocks follow in call order.
    graph->InsertBlockAfter(last ? static_cast<IrListNode*>(last) : &graph->blocks.head, b);
    last = b;
    return b;
  }
  // The depth is stored by hand because ComputeNestLevels works from it; no loop header is needed
  // to give a block a depth.
  IrBlock* Simple(uint32_t loopDepth = 0) {
    IrBlock* b = Add(IrBlock::New<IrBlock>(*context));
    b->loopDepth = loopDepth;
    return b;
  }
  void Edge(IrBlock* a, IrBlock* b) { IrBlock::AddSuccessor(a, b); }
  IrBlock* Exit() { return graph->exitBlock = Add(IrBlock::New<ExitBlock>(*context)); }

  std::vector<IrBlock*> ListBlocks() const {
    std::vector<IrBlock*> out;
    // The loop stops at the node whose next pointer is null. That node is the end of the list and
    // must not be cast to a block.
    for (IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
    return out;
  }

  // The properties every built graph keeps.
  void CheckProperties() {
    std::vector<IrBlock*> all = ListBlocks();
    std::set<IrBlock*> inGraph(all.begin(), all.end());
    for (IrBlock* b : all) {
      EXPECT_EQ(b->graph, graph);
      for (uint32_t i = 0; i < b->SuccessorCount(); ++i) {
        // An edge is stored at both ends: the successor must be in this graph's list and must name
        // b among its predecessors. A negative index means the entry is absent.
        IrBlock* s = b->Successor(i);
        EXPECT_TRUE(inGraph.count(s)) << "edge leaves the graph";
        EXPECT_GE(s->PredecessorIndex(b), 0) << b->id << "->" << s->id;
      }
      for (uint32_t i = 0; i < b->PredecessorCount(); ++i) EXPECT_GE(b->Predecessor(i)->SuccessorIndex(b), 0);
    }
    IrBlock** pre = graph->LayoutOrder();
    IrBlock** post = graph->EnsureOrders();
    // Read after both orders have been requested, since the count belongs to the computed orders.
    uint32_t n = graph->orderCount;
    // The order arrays are one-based. Slot 0 is skipped and the blocks sit at 1 to n, hence the
    // ranges from +1 to +1+n.
    std::set<IrBlock*> seenPre(pre + 1, pre + 1 + n), seenPost(post + 1, post + 1 + n);
    // A set drops duplicates, so its size equals n only when no block occurs twice.
    EXPECT_EQ(seenPre.size(), n) << "preorder visits each block once";
    EXPECT_EQ(seenPre, seenPost);
    EXPECT_EQ(pre[1], graph->entryBlock);
    for (IrBlock* b : all) {
      // A block may be missing from the orders only if nothing leads to it, like the footer of an
      // if whose two arms both jump away.
      bool reached = seenPre.count(b) != 0;
      EXPECT_TRUE(reached || b->PredecessorCount() == 0) << "block " << b->id << " neither reached nor unreachable";
    }
    // The numbering is one-based as well: the entry block gets 1, matching its slot in the
    // preorder.
    for (uint32_t i = 1; i <= n; ++i) EXPECT_EQ(pre[i]->dfsNumber, int32_t(i));
  }
};

TEST_F(GraphTest, EntryAndExitOnly) {
  IrBlock* exit = Exit();
  Edge(graph->entryBlock, exit);
  EXPECT_FALSE(graph->HasJoinOrBranch());
  graph->ComputeNestLevels();
  // Code outside loops and branches sits at level 4, the base from which the other tests' levels
  // are worked out.
  EXPECT_EQ(graph->entryBlock->nestLevel, 4u);
  EXPECT_EQ(exit->nestLevel, 4u);
  EXPECT_EQ(graph->CountInstrs(), 4u) << "two markers per block";
  CheckProperties();
}

TEST_F(GraphTest, IfElseBuiltAndWalked) {
  IrBlock* entry = graph->entryBlock;
  // Construction also makes the then arm and the footer and links the header to the then arm. That
  // is why no edge to the then arm is added below, yet the dump shows header 1 leading to 2 and 4.
  IfHeaderBlock* h = Add(IfHeaderBlock::ConstructWithCondition(*context, nullptr, nullptr, nullptr));
  h->graph = graph;
  Add(h->thenArm);
  h->elseArm = Simple();
  Add(h->footer);
  IrBlock* exit = Exit();
  Edge(entry, h);
  Edge(h, h->elseArm);
  Edge(h->thenArm, h->footer);
  Edge(h->elseArm, h->footer);
  Edge(h->footer, exit);
  EXPECT_TRUE(graph->HasJoinOrBranch());
  graph->ComputeNestLevels();
  // An arm lies one level below its header, 4 - 1 = 3, and the footer returns to the header's
  // level.
  EXPECT_EQ(h->thenArm->nestLevel, 3u);
  EXPECT_EQ(h->footer->nestLevel, 4u);
  CheckProperties();
  // Ids follow creation while lines follow the block list. The header's construction takes 1, 2
  // and 3 for itself, the then arm and the footer, so the else arm made later is 4 but is printed
  // before footer 3.
  EXPECT_EQ(DumpGraph(*graph),
            "0 ENTRY level=4 -> 1\n"
            "1 IF_HEADER level=4 -> 2 4\n"
            "2 SIMPLE level=3 -> 3\n"
            "4 SIMPLE level=3 -> 3\n"
            "3 IF_FOOTER level=4 -> 5\n"
            "5 EXIT level=4 ->\n");
}

// One arm breaks and the other continues, so the if's footer has an outgoing edge but no
// predecessor. The property check accepts it as an unreachable block.
TEST_F(GraphTest, LoopWithBreakAndContinue) {
  IrBlock* entry = graph->entryBlock;
  LoopHeaderBlock* loop = Add(LoopHeaderBlock::Make(*context, false));
  IrBlock* body = Simple(1);
  IfHeaderBlock* h = Add(IfHeaderBlock::ConstructWithCondition(*context, nullptr, loop, nullptr));
  h->loopDepth = 1;
  // Add returns the block it was given, so the depth can be set in the same statement. Blocks
  // inside the loop get depth 1; the header and the post-footer keep theirs.
  Add(h->thenArm)->loopDepth = 1;
  auto* brk = Add(IrBlock::New<BreakBlock>(*context, loop->postFooter, 0u));
  brk->loopDepth = 1;
  h->elseArm = Simple(1);
  auto* cont = Add(IrBlock::New<ContinueBlock>(*context, loop, 0u));
  cont->loopDepth = 1;
  Add(h->footer)->loopDepth = 1;
  Add(loop->footer)->loopDepth = 1;
  Add(loop->postFooter);
  IrBlock* exit = Exit();
  Edge(entry, loop);
  Edge(loop, body);
  Edge(body, h);
  Edge(h, h->elseArm);
  Edge(h->thenArm, brk);
  Edge(brk, loop->postFooter);
  Edge(h->elseArm, cont);
  Edge(cont, loop->footer);
  Edge(h->footer, loop->footer);
  Edge(loop->footer, loop);
  Edge(loop->footer, loop->postFooter);
  Edge(loop->postFooter, exit);
  graph->ComputeNestLevels();
  // One loop adds two levels, and the post-footer, being outside the loop, drops back to the
  // header's level.
  EXPECT_EQ(body->nestLevel, loop->nestLevel + 2);
  EXPECT_EQ(loop->postFooter->nestLevel, loop->nestLevel);
  // Only the returned answer is checked; the starting 9 is a filler.
  uint32_t isContinue = 9;
  EXPECT_FALSE(h->IsShortBreakOrContinueIf(&isContinue)) << "the else arm leads to a continue, not the footer";
  // The arm is followed past its first block to the break block that ends it.
  EXPECT_EQ(h->ThenArmEnd(), brk);
  CheckProperties();
  // The header is reached first and the exit last in preorder.
  IrBlock** pre = graph->LayoutOrder();
  // Slot 1 holds the entry block, whose single successor is the loop header, so the header must
  // come next.
  EXPECT_EQ(pre[2], loop);
}

// The level is 4 + 2 x depth up to a ceiling of 24. Depth 1 gives 6 and depth 10 gives 24; depth
// 11 would give 26 and is held at 24. The chain is zero-based, so depth d is chain[d - 1].
TEST_F(GraphTest, NestLevelsAreCapped) {
  IrBlock* prev = graph->entryBlock;
  std::vector<IrBlock*> chain;
  for (uint32_t depth = 1; depth <= 11; ++depth) {
    IrBlock* b = Simple(depth);
    Edge(prev, b);
    chain.push_back(b);
    prev = b;
  }
  graph->ComputeNestLevels();
  EXPECT_EQ(chain[9]->nestLevel, 24u) << "ten loops deep";
  EXPECT_EQ(chain[10]->nestLevel, 24u) << "eleven loops deep is capped";
  EXPECT_EQ(chain[0]->nestLevel, 6u);
}

TEST_F(GraphTest, NestLevelOrderPutsDeepBlocksFirstAndReversesEqualLevels) {
  IrBlock* a = Simple();
  IrBlock* b = Simple();
  IrBlock* deep = Simple();
  // Levels are written directly and ComputeNestLevels is not called, so the ordering is tested on
  // its own. The list is entry, a, b, deep: level 10 comes first, then the three at level 4 from
  // last to first.
  graph->entryBlock->nestLevel = 4;
  a->nestLevel = 4;
  b->nestLevel = 4;
  deep->nestLevel = 10;
  IrBlock** order = graph->OrderBlocksByNestLevel();
  EXPECT_EQ(order[1], deep);
  EXPECT_EQ(order[2], b);
  EXPECT_EQ(order[3], a);
  EXPECT_EQ(order[4], graph->entryBlock);
}

TEST_F(GraphTest, OrdersAreCachedUntilABlockIsInserted) {
  IrBlock* a = Simple();
  IrBlock* b = Simple();
  Edge(graph->entryBlock, a);
  Edge(a, b);
  IrBlock** layout = graph->LayoutOrder();
  EXPECT_EQ(graph->orderCount, 3u);
  // Asking again returns the same array, so the order was not rebuilt.
  EXPECT_EQ(graph->LayoutOrder(), layout);
  IrBlock** rev = graph->ReverseLayoutOrder();
  // With three blocks, reversed slot i is layout slot 4 - i: slot 1 mirrors 3 and slot 2 stays in
  // the middle.
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(rev[i], layout[4 - i]);
  IrBlock** post = graph->EnsureOrders();
  // In the chain entry, a, b a block is finished after its successors, so b comes first and the
  // entry block last.
  EXPECT_EQ(post[1], b);
  EXPECT_EQ(post[3], graph->entryBlock);
  // Insertion alone drops both cached orders, even for a block without edges. An order fetched
  // earlier does not describe the graph any more and has to be requested again.
  Simple();
  EXPECT_EQ(graph->layoutOrder, nullptr);
  EXPECT_EQ(graph->postorder, nullptr);
}

TEST_F(GraphTest, FixedDefinitionsAndExports) {
  // Created before b, so a has the lower id. The definitions are added out of id order and then
  // repeated, and the list must still end with two entries.
  IrInst* a = IrInst::Create(47, *context);
  IrInst* b = IrInst::Create(47, *context);
  graph->AddFixedDef(b);
  graph->AddFixedDef(a);  // lower id: searched
  graph->AddFixedDef(a);
  graph->AddFixedDef(b);
  EXPECT_EQ(graph->fixedRegList->size, 2u);
  EXPECT_EQ(graph->FindLiveMovToType49(), nullptr);
  a->ops[0].type = 49;
  EXPECT_EQ(graph->FindLiveMovToType49(), a);
  // Set by hand so that removal has a flag to clear.
  a->SetFlag(kInstInFixedList);
  graph->RemoveFixedDef(a);
  EXPECT_FALSE(a->TestFlag(kInstInFixedList));
  EXPECT_EQ(graph->fixedRegList->size, 1u);
  graph->AddExport(b);
  EXPECT_EQ(graph->exportList->size, 1u);
  EXPECT_EQ(graph->NextSlotNumber(), 0u);
  EXPECT_EQ(graph->NextSlotNumber(), 1u);
}

TEST_F(GraphTest, ResetSourceBindingsUnbindsSources) {
  IrBlock* b = Simple();
  IrInst* i = IrInst::Create(17, *context);
  // A real binding goes in first, so that the -1 and 119 expected afterwards are visible changes.
  i->SetOperandNumberType(1, 5, 0);
  i->sourceCount = 1;
  b->AppendInstr(i);
  graph->ResetSourceBindings();
  EXPECT_EQ(i->OperandRegNumber(1), -1);
  EXPECT_EQ(i->OperandRegType(1), 119);
  EXPECT_TRUE(graph->flags[0] & kGraphSourcesUnbound);
}

TEST(GraphTables, UsageCodes) {
  EXPECT_EQ(ShaderGraph::UsageCodeA(0), 4);
  EXPECT_EQ(ShaderGraph::UsageCodeA(42), 3);
  // A code of -1 marks an index without a usage code.
  EXPECT_EQ(ShaderGraph::UsageCodeA(50), -1);
  EXPECT_EQ(ShaderGraph::UsageCodeA(60), 5);
  EXPECT_EQ(ShaderGraph::UsageCodeB(25), 0);
  EXPECT_EQ(ShaderGraph::UsageCodeC(7), 21);
  EXPECT_EQ(ShaderGraph::ConstTableWord(18), 20);
  EXPECT_EQ(ShaderGraph::UsageCodeCOfA(2), 6);  // A[2] = 1, C[1] = 6
  // The first table gives 3 for 42, as checked above, so the combined lookup reads the third table
  // at 3 and gets 6.
  EXPECT_EQ(ShaderGraph::UsageCodeCOfA(42), 6);
}

}  // namespace


namespace {

// Makes locations easy to recognise: a type 13 register of kind 1 and number 7 gets 1000 + 100 + 7
// = 1107. Other types get -1, for no location.
struct LocatingTarget : ChipInfoGen1 {
  int32_t AllocFreeSlot(int32_t type, uint32_t kind, int32_t number, bool, CompileContext&) override {
    return type == 13 ? int32_t(1000 + kind * 100) + number : -1;
  }
};

TEST_F(GraphTest, ExportedLiteralsTakeTheTargetsLocation) {
  LocatingTarget target;
  ChipInfo* saved = context->target;
  context->target = &target;
  context->opcodeTable[90]->flags[kFb2] = 0x08;  // literal-defining
  IrBlock* b = Simple();
  // Word 0 of the class data says whether component 0 is known and word 1 holds its kind; the
  // three literals differ only in these.
  auto make = [&](uint32_t kind0, bool known) {
    IrInst* i = IrInst::Create(90, *context);
    i->ops[0].type = 13;
    i->ops[0].number = 7;
    i->classData[0] = known ? 1 : 0;
    i->classData[1] = kind0;
    b->AppendInstr(i);
    graph->AddExport(i);
    return i;
  };
  IrInst* ref = make(1, true);
  IrInst* flt = make(2, true);
  IrInst* unknown = make(2, false);
  graph->PlaceExportedOutputs(*context);
  EXPECT_EQ(ref->OperandRegNumber(0), 1107);
  EXPECT_EQ(flt->OperandRegNumber(0), 7) << "a float literal is not placed";
  graph->FixupExportRegisters(*context);
  // The fix-up applies the location rule to the number now stored. The first literal already holds
  // 1107, so it becomes 1100 + 1107 = 2207; the second still holds 7 and becomes 1200 + 7 = 1207.
  EXPECT_EQ(ref->OperandRegNumber(0), 2207);
  EXPECT_EQ(flt->OperandRegNumber(0), 1207);
  EXPECT_EQ(unknown->OperandRegNumber(0), 7) << "component 0 not known";
  // The replacement target is a local object, so the context must stop pointing to it before the
  // test returns.
  context->target = saved;
}

struct FoldingTarget : LocatingTarget {
  bool IntConstBufferUsed() const override { return true; }
};

TEST_F(GraphTest, FoldingTargetsGiveTwoSourceMovesTheLocationAsALiteral) {
  FoldingTarget target;
  ChipInfo* saved = context->target;
  context->target = &target;
  graph->regTable->Init(0);
  IrBlock* b = Simple();
  IrInst* exported = IrInst::Create(90, *context);
  exported->ops[0].type = 13;
  exported->ops[0].number = 7;
  exported->classData[0] = 0;
  exported->classData[1] = 1;
  b->AppendInstr(exported);
  graph->AddExport(exported);
  IrInst* mov = IrInst::Create(274, *context);
  IrInst* other = IrInst::Create(17, *context);
  // Both users get the same second operand, leaving the opcode as the only reason for treating
  // them differently.
  for (IrInst* u : {mov, other}) {
    u->EnsureOperand(2);
    u->SetOperandSwizzle(2, kSelIdentity);
  }
  // The use list is filled by hand; it is how the pass finds the instructions to fold into.
  exported->uses = GrowArray::Create(context->PassArena(), 2);
  exported->uses->Append(reinterpret_cast<uintptr_t>(mov));
  exported->uses->Append(reinterpret_cast<uintptr_t>(other));
  graph->PlaceExportedOutputs(*context);
  EXPECT_EQ(exported->OperandRegNumber(0), 1107);
  EXPECT_TRUE(exported->TestFlag(kInstInFixedList));
  ASSERT_EQ(mov->OperandRegType(2), 13);
  VirtualReg* lit = mov->OperandReg(2);
  auto* def = reinterpret_cast<IrInst*>(lit->defs->data[0]);
  // Only component x of the new literal is known and it holds the location 1107, so the move has
  // to read x in all four places.
  EXPECT_EQ(def->classData[0], 1u);
  EXPECT_EQ(def->classData[2], 1107u);
  EXPECT_EQ(mov->GetOperandSwizzle(2), 0u) << "x x x x";
  EXPECT_EQ(other->OperandReg(2), nullptr) << "only two-source moves are folded";
  context->target = saved;
}

}  // namespace

#include "reg_table.h"

namespace {

// Hands out 40, 41, 42 and so on, so the call count shows how often a literal was given a
// location.
struct CountingLocator : ChipInfoGen1 {
  int calls = 0;
  int32_t AllocFreeSlot(int32_t, uint32_t, int32_t, bool, CompileContext&) override { return 40 + calls++; }
};

TEST_F(GraphTest, CountedLoopHeader) {
  CountingLocator target;
  ChipInfo* saved = context->target;
  context->target = &target;
  LoopHeaderBlock* rep = LoopHeaderBlock::ConstructCounted(*context, 5);
  EXPECT_STREQ(rep->KindName(), "REP_HEADER");
  EXPECT_EQ(rep->CountValue(), 5u);
  EXPECT_EQ(rep->StartConstant(), 0);
  EXPECT_EQ(rep->StepConstant(), 1);
  // The final value is start + step x count, here 0 + 1 x 5.
  EXPECT_EQ(rep->FinalCounterValue(), 5);
  EXPECT_TRUE(rep->HasIntegerControl());
  EXPECT_EQ(rep->control->NextInst(), rep->endMarker);
  EXPECT_EQ(rep->control->GetOperandSwizzle(1), kSelReplicateX);
  rep->SetCountLiteral(9);
  EXPECT_EQ(rep->CountValue(), 9u);
  EXPECT_EQ(rep->FinalCounterValue(), 9) << "start + step x count, the count from the literal";
  EXPECT_EQ(rep->LoopCounterSource(), 40);
  LoopHeaderBlock::ConstructCounted(*context, 2);
  EXPECT_EQ(target.calls, 2) << "a counted loop numbers its literal every time";

  LoopHeaderBlock* a = LoopHeaderBlock::ConstructWithCounter(*context, 0, 1, 1);
  LoopHeaderBlock* b = LoopHeaderBlock::ConstructWithCounter(*context, 0, 1, 1);
  // Two headers raise the count only from 2 to 3, so the second one reuses the first one's literal
  // location.
  EXPECT_EQ(target.calls, 3) << "the -1 literal's location is made once per context";
  EXPECT_EQ(a->control->Opcode(), 273u);
  EXPECT_EQ(a->CountValue(), 0xFFFFFFFFu);
  EXPECT_EQ(b->control->OperandReg(1)->number, a->control->OperandReg(1)->number);
  EXPECT_FALSE(a->HasIntegerControl()) << "integer-literal control";
  context->target = saved;
}

TEST_F(GraphTest, CounterLoopHeaderReadsTheCounterRegister) {
  graph->regTable->Init(0);
  // The first argument picks counter register 3 and the second is kept as the count word, 7. The
  // register table must be initialised before this call.
  LoopHeaderBlock* h = LoopHeaderBlock::ConstructWithCounter(*context, 3, 7, 0);
  EXPECT_STREQ(h->KindName(), "LOOP_HEADER");
  EXPECT_EQ(h->countWord, 7u);
  EXPECT_EQ(h->control->Opcode(), 126u);
  EXPECT_EQ(h->control->OperandReg(1), graph->regTable->Find(4, 3, 0));
  EXPECT_EQ(h->control->GetOperandSwizzle(1), kSelIdentity);
  EXPECT_EQ(h->LoopCounterSource(), 3);
  ASSERT_NE(h->ControlLiteral(), nullptr) << "the counter register's class defines it";
  EXPECT_EQ(h->ControlLiteral()->Opcode(), 118u);
  // With this trip kind the start and final values are not available, which both queries report as
  // -1.
  h->tripKind = 5;
  EXPECT_EQ(h->StartConstant(), -1);
  EXPECT_EQ(h->FinalCounterValue(), -1);
}

TEST_F(GraphTest, DeleteInstrAndUsesLeavesTheRegisters) {
  graph->regTable->Init(0);
  VirtualReg* src = graph->regTable->FindOrCreate(0, 1, 0);
  VirtualReg* dst = graph->regTable->FindOrCreate(0, 2, 0);
  IrBlock* b = Simple();
  IrInst* i = IrInst::Create(17, *context);
  i->BindOperandReg(0, dst);
  i->BindOperandReg(1, src);
  // The use and the definition are recorded by hand, so each list has one entry for the delete to
  // take out.
  src->AddUse(1, i, *context);
  dst->AddDef(i, *context);
  b->AppendInstr(i);
  b->DeleteInstrAndUses(i);
  EXPECT_EQ(src->uses->size, 0u);
  EXPECT_EQ(dst->defs->size, 0u);
  EXPECT_FALSE(b->HasMoreThanTwoInstrs());
}

}  // namespace

#include "chip_info.h"
#include "sc_compiler_internal.h"

namespace {

TEST_F(GraphTest, TargetTableEntriesAndMissingOnes) {
  IlRegTypePair map[kIlRegTypeRows];
  // Row i maps to 100 + i, which makes row 63 answer 163. Row 1 is then set to -1, which counts as
  // a missing entry and ends the compile with code 13.
  for (int32_t i = 0; i < int32_t(kIlRegTypeRows); ++i) map[i] = {i, 100 + i};
  map[1].regType = -1;
  ChipInfo* t = context->target;
  t->ilRegTypeMap = map;
  EXPECT_EQ(graph->TargetTableEntry(0), 100);
  EXPECT_EQ(graph->TargetTableEntry(63), 163);
  EXPECT_TRUE(Exits([&] { graph->TargetTableEntry(1); }));
  EXPECT_EQ(context->resultCode, 13u);
  EXPECT_TRUE(Exits([&] { graph->TargetTableEntry(64); })) << "beyond the table";
  // Besides testing the null case, this keeps the target from holding a pointer to the local
  // array.
  t->ilRegTypeMap = nullptr;
  EXPECT_TRUE(Exits([&] { graph->TargetTableEntry(0); })) << "no shader type activated";
}

TEST_F(GraphTest, ShiftedInputsNeedDistinctViewsAndAMode) {
  ScCompiler h{};
  ScCompileInput a{}, b{};
  // With the same record in each slot the views are not distinct, so no mode flag is enough by
  // itself.
  for (auto& v : h.inputs) v = &a;
  context->handle = &h;
  const uint32_t modes[] = {0x20000u, 0x100000u, 0x200000u};
  for (uint32_t m : modes) {
    graph->flags[0] = m;
    EXPECT_FALSE(graph->UsesShiftedInputs()) << "one input record";
  }
  // One differing record is sufficient once any of the three mode bits is set.
  h.inputs[2] = &b;
  for (uint32_t m : modes) {
    graph->flags[0] = m;
    EXPECT_TRUE(graph->UsesShiftedInputs()) << std::hex << m;
  }
  // The views still differ here, but this bit is not one of the modes.
  graph->flags[0] = 0x10000u;
  EXPECT_FALSE(graph->UsesShiftedInputs());
  graph->flags[0] = 0;
  // The handle is a local object, so it is detached before the fixture tears down.
  context->handle = nullptr;
}

// Counts deleting destructor runs through the register table's teardown.
struct CountedReg : VirtualReg {
  static int live;
  CountedReg() { ++live; }
  ~CountedReg() override { --live; }
};
int CountedReg::live = 0;

TEST_F(GraphTest, TeardownDeletesEveryRegister) {
  graph->regTable->Init(0);
  for (int32_t n = 0; n < 40; ++n) {
    // The derived type is created in the arena and inserted directly, because the table's own
    // creation call would not make the counted type.
    auto* r = ArenaNew<CountedReg>(context->ShaderArena());
    r->Construct(n, 0, 0, *context);
    graph->regTable->registers.Insert(reinterpret_cast<uintptr_t>(r));
  }
  EXPECT_EQ(CountedReg::live, 40);
  graph->Destroy();
  EXPECT_EQ(CountedReg::live, 0);
  EXPECT_EQ(graph->regTable, nullptr);
  graph->Construct(*context);  // TearDown destroys it again
}

}  // namespace
