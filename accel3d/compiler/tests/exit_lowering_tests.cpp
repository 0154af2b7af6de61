// Exit, break and continue lowering: IL programs with breaks, continues and early returns inside
// loops and ifs are translated, run along their edges in the test interpreter, lowered, and run
// again; every register the program computes ends with the same value, and the lowered graph keeps
// its edges mirrored and its blocks in the layout.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "chip_holder.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

using ir_eval::B;

struct LoweringTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t nextSlot = 0;
  int32_t AllocFreeSlot(int32_t, uint32_t, int32_t, bool, CompileContext&) override { return nextSlot++; }
};

// IL words: temporaries r<n>, and the instructions the programs use.
uint32_t T(uint32_t n) { return 4u << 16 | n; }
std::vector<uint32_t> Add(uint32_t d, uint32_t a, uint32_t b) { return {3, T(d), T(a), T(b)}; }
std::vector<uint32_t> Ifc(uint32_t rel, uint32_t a, uint32_t b) { return {52 | rel << 16, T(a), T(b)}; }
std::vector<uint32_t> Breakc(uint32_t rel, uint32_t a, uint32_t b) { return {7 | rel << 16, T(a), T(b)}; }
const std::vector<uint32_t> kLoop = {113}, kEndLoop = {42}, kBreak = {6}, kContinue = {16}, kElse = {39},
                            kEndIf = {41}, kEarlyReturn = {115}, kReturn = {83}, kEndMain = {43}, kEnd = {40};
std::vector<uint32_t> Call(uint32_t label) { return {8, label}; }
std::vector<uint32_t> Function(uint32_t label) { return {50, label}; }
// IL relations: 1 eq, 3 gt, 5 lt.
constexpr uint32_t kGt = 3, kEq = 1, kLt = 5;

// r0 counts by r3 (1.0) up past r2; the other registers collect what the branches add.
constexpr int32_t kInputs[][7] = {{0, 0, 5, 1, 3, 0, 0}, {0, 0, 2, 1, 7, 0, 0}, {0, 0, 9, 1, 4, 0, 0},
                                  {0, 0, 0, 1, 1, 0, 0}};

struct ExitLoweringTest : ContextFixture {
  LoweringTarget target;
  ChipInfo* savedTarget = nullptr;
  ChipHolder* savedHolder = nullptr;
  ShaderGraph* graph = nullptr;
  std::vector<uint32_t> stream;

  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    context->retry.s5 = true;  // calls are inlined by the reader
    savedTarget = context->target;
    savedHolder = context->holder;
    context->holder = nullptr;
    target.ilRegTypeMap = VertexRegTypeMap();
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    std::memcpy(target.ilOpTable, savedTarget->ilOpTable, sizeof target.ilOpTable);
    target.subprograms = nullptr;
    context->target = &target;
    for (uint32_t option : {57u, 58u}) {
      context->SetOption(option);
      target.SetFeature(option);
    }
    graph = NewTestGraphWithEntry(*context);
    graph->exitBlock = IrBlock::New<ExitBlock>(*context);
    graph->InsertBlockBefore(&graph->blocks.tail, graph->exitBlock);
    context->freshCounter = 0x10000;
  }
  void TearDown() override {
    context->target = savedTarget;
    context->holder = savedHolder;
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  bool Translate(std::initializer_list<std::vector<uint32_t>> parts) {
    stream = {0, 0x200};
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
    stream.push_back(40);  // the end token: only it ends a program
    IlReader* reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
    return !Exits([&] { graph->TranslateIl(reader); });
  }
  // The IR build's order of the three lowerings.
  bool Lower(bool exits, bool continues, bool breaks) {
    return !Exits([&] {
      if (exits) graph->LowerPendingExits();
      if (continues) graph->LowerContinues();
      if (breaks) graph->LowerBreaks();
    });
  }

  // Registers r0-r15 after a run along the edges from the given inputs (r0-r6).
  std::vector<uint32_t> Outputs(const int32_t (&in)[7], std::string* unknown) {
    ir_eval::Machine m;
    for (int32_t r = 0; r < 16; ++r) {
      const uint32_t v = r < 7 ? B(float(in[r])) : 0;
      m.Set(0, r, {v, v, v, v});
    }
    EXPECT_TRUE(m.RunFlow(*graph, 100000)) << "the run did not reach the exit";
    *unknown = m.unknown;
    std::vector<uint32_t> out;
    for (int32_t r = 0; r < 16; ++r)
      for (uint32_t c = 0; c < 4; ++c) out.push_back(m.Get(0, r)[c]);
    return out;
  }

  // Both edge lists name each edge from both ends, as often, and every block an edge reaches from
  // the entry is still in the layout.
  void ExpectWellLinked() const {
    std::set<const IrBlock*> laid;
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) laid.insert(static_cast<const IrBlock*>(n));
    for (const IrBlock* b : laid) {
      for (uint32_t i = 0; i < b->successors->size; ++i) {
        auto* s = reinterpret_cast<const IrBlock*>(b->successors->data[i]);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(laid.count(s)) << b->id << " leads to a block outside the layout";
        uint32_t there = 0, here = 0;
        for (uint32_t k = 0; k < s->predecessors->size; ++k) there += s->predecessors->data[k] == uintptr_t(b);
        for (uint32_t k = 0; k < b->successors->size; ++k) here += b->successors->data[k] == uintptr_t(s);
        EXPECT_EQ(here, there) << "edge " << b->id << " -> " << s->id;
      }
      for (uint32_t i = 0; i < b->predecessors->size; ++i) {
        auto* p = reinterpret_cast<const IrBlock*>(b->predecessors->data[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(IrBlock::HasEdge(p, b)) << "predecessor " << p->id << " of " << b->id << " has no edge to it";
      }
    }
  }

  // Runs the program over every input set, lowers it, runs it again and compares.
  void ExpectSameOutputs(std::initializer_list<std::vector<uint32_t>> program, bool exits, bool continues,
                         bool breaks) {
    std::vector<std::vector<uint32_t>> before;
    for (const auto& in : kInputs) {
      TearDown();
      SetUp();
      ASSERT_TRUE(Translate(program)) << "code " << context->resultCode;
      std::string unknown;
      before.push_back(Outputs(in, &unknown));
      ASSERT_EQ(unknown, "");
    }
    for (size_t k = 0; k < std::size(kInputs); ++k) {
      SCOPED_TRACE(k);
      TearDown();
      SetUp();
      ASSERT_TRUE(Translate(program)) << "code " << context->resultCode;
      ASSERT_TRUE(Lower(exits, continues, breaks)) << "code " << context->resultCode << "\n" << DumpGraph(*graph);
      ExpectWellLinked();
      std::string unknown;
      EXPECT_EQ(Outputs(kInputs[k], &unknown), before[k]) << DumpGraph(*graph);
      EXPECT_EQ(unknown, "");
    }
  }

  LoopHeaderBlock* FirstLoop() const {
    for (IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next)
      if (static_cast<IrBlock*>(n)->IsLoopHeader()) return static_cast<LoopHeaderBlock*>(n);
    return nullptr;
  }
  uint32_t CountBlocks(bool (IrBlock::*kind)() const) const {
    uint32_t n = 0;
    for (const IrListNode* b = graph->blocks.head.next; b && b->next; b = b->next)
      n += (static_cast<const IrBlock*>(b)->*kind)() ? 1 : 0;
    return n;
  }
};

// Four conditional breaks: more than three listed, so each becomes a flag, and the loop's one exit
// test reads their sum.
const std::initializer_list<std::vector<uint32_t>> kFourBreaks = {
    kLoop, Add(0, 0, 3), Breakc(kGt, 0, 2), Add(5, 5, 0), Breakc(kEq, 0, 4), Add(6, 6, 3),
    Breakc(kEq, 5, 4), Breakc(kGt, 6, 4), Add(5, 5, 3), kEndLoop};

TEST_F(ExitLoweringTest, ListedBreaksBecomeFlagsWithTheSameResults) {
  ExpectSameOutputs(kFourBreaks, false, false, true);
}

TEST_F(ExitLoweringTest, TheInterpreterFollowsTheLoweredLoop) {
  // r0 counts 1, 2, 3; the third pass breaks on r0 == r4 (3) after adding 1 + 2 + 3 into r5.
  ASSERT_TRUE(Translate(kFourBreaks));
  ASSERT_TRUE(Lower(false, false, true));
  std::string unknown;
  const std::vector<uint32_t> out = Outputs(kInputs[0], &unknown);
  EXPECT_EQ(out[0], B(3.0f));
  EXPECT_EQ(out[5 * 4], B(8.0f)) << "1 + 1 + 2 + 1 + 3";
  EXPECT_EQ(out[6 * 4], B(2.0f));
}

TEST_F(ExitLoweringTest, BreaksShareOneExitTestFedByAMovAndAdds) {
  ASSERT_TRUE(Translate(kFourBreaks));
  LoopHeaderBlock* loop = FirstLoop();
  ASSERT_NE(loop, nullptr);
  const uint32_t breaksBefore = CountBlocks(&IrBlock::IsBreak);
  ASSERT_TRUE(Lower(false, false, true)) << context->resultCode;
  ASSERT_NE(loop->exitFlagBreak, nullptr);
  ASSERT_NE(loop->exitFlagMerge, nullptr);
  EXPECT_EQ(loop->exitFlagMerge->Opcode(), 48u);
  EXPECT_EQ(CountBlocks(&IrBlock::IsBreak), breaksBefore - 3) << "four listed breaks, one exit test";
  EXPECT_EQ(loop->breakCount, 1u);
  // The block in front of the test: the mov of the first flag, then one add per further flag.
  auto* test = static_cast<IfHeaderBlock*>(IrBlock::EnclosingHeader(loop->exitFlagBreak));
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(loop->Successor(0)->Successor(0), test);
  std::string ops;
  IrBlock* front = test->FirstPlainPredecessor();
  for (IrListNode* m = front->startMarker->next; m != front->endMarker; m = m->next)
    ops += std::to_string(static_cast<IrInst*>(m)->Opcode()) + " ";
  EXPECT_EQ(ops, "48 17 17 17 ");
  EXPECT_EQ(test->condition->OperandRegNumber(1), loop->mergeTemp);
  EXPECT_EQ(test->condition->Opcode(), 135u);
  EXPECT_EQ(test->condition->classData[0], 0u) << "the if just left compares floats";
}

// Nested ifs around the breaks: the guards climb through both levels.
TEST_F(ExitLoweringTest, BreaksInNestedIfsKeepTheResults) {
  ExpectSameOutputs({kLoop, Add(0, 0, 3), Ifc(kGt, 0, 1), Add(6, 6, 3), Ifc(kGt, 0, 2), kBreak, kEndIf,
                     Add(6, 6, 0), Breakc(kEq, 0, 4), Breakc(kGt, 6, 4), kEndIf, Breakc(kGt, 5, 4), Add(5, 5, 3),
                     kEndLoop, Add(7, 5, 6)},
                    false, false, true);
}

// A break in each arm: the footer leads nowhere, so the breaks move past it as one.
TEST_F(ExitLoweringTest, BreaksInBothArmsBecomeOneAfterTheFooter) {
  const auto program = {kLoop, Add(0, 0, 3), Ifc(kGt, 0, 2), Add(6, 6, 3), kBreak, kElse, Add(5, 5, 0), kBreak,
                        kEndIf, kEndLoop};
  ASSERT_TRUE(Translate(program));
  ASSERT_TRUE(Lower(false, false, true)) << context->resultCode;
  EXPECT_EQ(CountBlocks(&IrBlock::IsBreak), 1u) << DumpGraph(*graph);
  EXPECT_EQ(FirstLoop()->breakCount, 1u);
  ExpectWellLinked();
  ExpectSameOutputs(program, false, false, true);
}

// A break in one arm and a continue in the other, with continues left alone (option 58 off in the
// build): the footer leads nowhere, and the break still leaves the loop after it.
TEST_F(ExitLoweringTest, ABreakBesideAContinueStillLeavesTheLoop) {
  const auto program = {kLoop, Add(0, 0, 3), Ifc(kGt, 0, 2), Add(6, 6, 3), kBreak, kElse, Add(5, 5, 0), kContinue,
                        kEndIf, kEndLoop};
  ASSERT_TRUE(Translate(program));
  ASSERT_TRUE(Lower(false, false, true)) << context->resultCode;
  EXPECT_EQ(CountBlocks(&IrBlock::IsBreak), 1u);
  EXPECT_EQ(FirstLoop()->breakCount, 1u);
  ExpectSameOutputs(program, false, false, true);
}

// Continues: inside an if whose footer leads on (a flag cleared at the top of every iteration), and
// in an arm beside a break (a plain edge from the footer to the loop footer).
TEST_F(ExitLoweringTest, ContinuesKeepTheResults) {
  const struct {
    const char* name;
    std::initializer_list<std::vector<uint32_t>> program;
  } kCases[] = {
      {"continue in an if",
       {kLoop, Add(0, 0, 3), Breakc(kGt, 0, 2), Ifc(kLt, 0, 4), Add(6, 6, 3), kContinue, kEndIf, Add(5, 5, 0),
        kEndLoop}},
      {"continue in a nested if",
       {kLoop, Add(0, 0, 3), Breakc(kGt, 0, 2), Ifc(kGt, 0, 1), Ifc(kLt, 0, 4), Add(6, 6, 3), kContinue, kEndIf,
        Add(6, 6, 0), kEndIf, Add(5, 5, 0), kEndLoop}},
      {"continue beside a break",
       {kLoop, Add(0, 0, 3), Ifc(kGt, 0, 2), Add(6, 6, 3), kBreak, kElse, Add(5, 5, 0), kContinue, kEndIf,
        kEndLoop}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ExpectSameOutputs(k.program, false, true, true);
  }
}

TEST_F(ExitLoweringTest, TheContinueFlagIsClearedAtTheEndOfTheFirstBodyBlock) {
  ASSERT_TRUE(Translate({kLoop, Add(0, 0, 3), Breakc(kGt, 0, 2), Ifc(kLt, 0, 4), Add(6, 6, 3), kContinue, kEndIf,
                         Add(5, 5, 0), kEndLoop}));
  LoopHeaderBlock* loop = FirstLoop();
  IrBlock* first = loop->Successor(0);
  ASSERT_TRUE(Lower(false, true, false)) << context->resultCode;
  EXPECT_EQ(CountBlocks(&IrBlock::IsContinue), 0u);
  EXPECT_EQ(loop->continueCount, 0u);
  EXPECT_EQ(loop->exitFlagBreak, nullptr) << "a continue makes no exit test";
  auto* reset = static_cast<IrInst*>(first->endMarker->prev);
  EXPECT_EQ(reset->Opcode(), 48u);
  EXPECT_EQ(reset->OperandReg(1), graph->exitZeroConstant->OperandReg(0));
}

// Early returns from an inlined function body: inside an if, inside a loop, and two from one loop.
TEST_F(ExitLoweringTest, EarlyReturnsKeepTheResults) {
  const struct {
    const char* name;
    std::initializer_list<std::vector<uint32_t>> program;
  } kCases[] = {
      {"return in an if",
       {Call(1), Add(7, 5, 6), kEndMain, Function(1), Add(0, 0, 3), Ifc(kGt, 0, 1), Add(6, 6, 3), kEarlyReturn,
        kEndIf, Add(5, 5, 0), kReturn, kEnd}},
      {"return in a loop",
       {Call(1), Add(7, 5, 6), kEndMain, Function(1), kLoop, Add(0, 0, 3), Ifc(kGt, 0, 2), kEarlyReturn, kEndIf,
        Add(5, 5, 0), Breakc(kGt, 5, 4), kEndLoop, Add(6, 6, 3), kReturn, kEnd}},
      {"two returns in a loop",
       {Call(1), Add(7, 5, 6), kEndMain, Function(1), kLoop, Add(0, 0, 3), Ifc(kGt, 0, 2), kEarlyReturn, kEndIf,
        Add(5, 5, 0), Ifc(kEq, 5, 4), Add(6, 6, 0), kEarlyReturn, kEndIf, kEndLoop, Add(6, 6, 3), kReturn, kEnd}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ExpectSameOutputs(k.program, true, true, true);
  }
}

TEST_F(ExitLoweringTest, TwoReturnsFromOneLoopShareItsExitTest) {
  ASSERT_TRUE(Translate({Call(1), kEndMain, Function(1), kLoop, Add(0, 0, 3), Ifc(kGt, 0, 2), kEarlyReturn, kEndIf,
                         Add(5, 5, 0), Ifc(kEq, 5, 4), kEarlyReturn, kEndIf, kEndLoop, Add(6, 6, 3), kReturn, kEnd}));
  ASSERT_NE(graph->callSites, nullptr);
  EXPECT_EQ(graph->callSites->size, 2u);
  ASSERT_TRUE(Lower(true, false, false)) << context->resultCode;
  EXPECT_EQ(graph->callSites->size, 0u);
  LoopHeaderBlock* loop = FirstLoop();
  ASSERT_NE(loop->exitFlagBreak, nullptr);
  ASSERT_NE(loop->exitFlagMerge, nullptr);
  auto* test = static_cast<IfHeaderBlock*>(IrBlock::EnclosingHeader(loop->exitFlagBreak));
  EXPECT_EQ(test->condition->OperandRegNumber(1), loop->mergeTemp);
  ExpectWellLinked();
}

// A break out of an if inside a switch case leaves the case: its flag is cleared at the top of
// the case's arm and guards the rest of the arm.
TEST_F(ExitLoweringTest, ABreakInsideACaseIfKeepsTheResults) {
  const std::vector<uint32_t> sw = {114, T(1)}, case0 = {105, 0}, case1 = {105, 1}, endSwitch = {109};
  const auto program = {sw,       case0,       Add(5, 5, 3), Ifc(kGt, 2, 3), Add(6, 6, 3), kBreak, kEndIf,
                        Add(5, 5, 2), kBreak, case1, Add(6, 6, 2), kBreak, endSwitch, Add(7, 5, 6)};
  ASSERT_TRUE(Translate(program));
  ASSERT_NE(graph->callSites, nullptr);
  ASSERT_EQ(graph->callSites->size, 1u);
  EXPECT_EQ(reinterpret_cast<IrInst*>(graph->callSites->data[0])->Opcode(), 288u);
  ExpectSameOutputs(program, true, true, true);
}

// With target flag bit 28 the guards compare the flag with a literal zero.
TEST_F(ExitLoweringTest, CompareTargetsGuardWithATwoSourceCompare) {
  target.capabilityFlags |= 1u << 28;
  ASSERT_TRUE(Translate(kFourBreaks));
  ASSERT_TRUE(Lower(false, false, true));
  auto* test = static_cast<IfHeaderBlock*>(IrBlock::EnclosingHeader(FirstLoop()->exitFlagBreak));
  EXPECT_EQ(test->condition->Opcode(), 134u);
  EXPECT_EQ(test->condition->classData[0], 0u);
  std::string unknown;
  const std::vector<uint32_t> out = Outputs(kInputs[0], &unknown);
  EXPECT_EQ(out[5 * 4], B(8.0f));
}

// An exit in a block that nothing reaches has no region and no block in front of it: the
// attempt ends with internal code 3 instead of a walk off the graph.
TEST_F(ExitLoweringTest, AnExitWithNoBlockInFrontEndsWithCode3) {
  ASSERT_TRUE(Translate({Add(5, 5, 3)}));
  IrBlock* lone = IrBlock::New<IrBlock>(*context);
  graph->InsertBlockBefore(graph->exitBlock, lone);
  IrInst* exit = IrInst::Create(271, *context);
  graph->AppendInstrToBlock(exit, lone);
  graph->callSites = GrowArray::Create(context->ShaderArena(), 2);
  graph->callSites->Append(reinterpret_cast<uintptr_t>(exit));
  EXPECT_FALSE(Lower(true, false, false));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

// A loop body that ends in its BREAK, beside listed breaks that use flags: the lowering keeps the
// results and the walk ends.
TEST_F(ExitLoweringTest, ABodyEndingInABreakKeepsTheResults) {
  ExpectSameOutputs({kLoop, Add(0, 0, 3), Breakc(kGt, 0, 2), Add(5, 5, 0), Breakc(kEq, 0, 4), Add(6, 6, 3), kBreak,
                     kEndLoop},
                    false, false, true);
}

// Nothing to lower: the exits and continues make no constants; breaks always do.
TEST_F(ExitLoweringTest, NothingListedLeavesTheProgram) {
  ASSERT_TRUE(Translate({Add(5, 5, 3)}));
  const std::string before = DumpGraph(*graph);
  ASSERT_TRUE(Lower(true, true, false));
  EXPECT_EQ(DumpGraph(*graph), before);
  EXPECT_EQ(graph->exitZeroConstant, nullptr);
  ASSERT_TRUE(Lower(false, false, true));
  EXPECT_NE(graph->exitZeroConstant, nullptr);
}

}  // namespace
