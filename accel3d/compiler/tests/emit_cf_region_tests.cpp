// Structured control flow on the hardware assembler: IF regions with the push and pop folded into
// ALU clauses, loops on the stack and flattened, breaks and continues, jump tables and barriers.
// Word streams are read back through the disassembler.
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "ir_block.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

namespace {

using Words = std::vector<std::string>;
// Holds one selector per byte with the lowest byte first: byte k is k, so component k of the
// source is read as component k.
constexpr uint32_t kIdentity = 0x03020100;

// The three members form a chain that the context points into: handle to input to state. They live
// in the fixture, so the chain stays valid for the whole test body, however often Start runs.
struct CfRegionTest : EmitFixture {
  ScCompiler handle{};
  ScCompileInput input{};
  ScShaderState state{};
  // Zero means not chosen yet. The search in Start stops as soon as this is set, so it has to be
  // zero again before another Start.
  uint32_t plainOp = 0;

  // The chain is linked before the base Start runs, so the handle is in place by then. stackLimit
  // is the L of the depth tests, which count stackDepth in units of threadsPerGroupUnit.
  void Start(uint32_t kind, uint32_t stackLimit = 8) {
    input.shaderState = &state;
    handle.inputs[2] = &input;
    context->handle = &handle;
    state.hwParamA = stackLimit;
    EmitFixture::Start(kind);
    // The emission-copy rewrite of lists is its own routine.
    Off(99);
    // An operation whose descriptor sends it to the ALU emitter.
    for (size_t k = freeOps.size(); k-- > 0 && !plainOp;)
      if (context->opcodeTable[freeOps[k]]->row->emit == kEmitInstr) {
        plainOp = freeOps[k];
        // The opcode leaves the pool, so nothing else that draws from freeOps gets the same one.
        // Setting plainOp also ends the loop, so the erase cannot upset the walk from the back.
        freeOps.erase(freeOps.begin() + long(k));
      }
    ASSERT_NE(plainOp, 0u);
    Shape(plainOp, kHwAlu | (1u << 4), 0);
    // Gives loops an integer constant in advance; it shows up as const=2 in the loop words. The
    // tests for picking a free constant set it to -1 first.
    context->loopIntConst = 2;
  }
  // The handle is cleared after the base teardown, so the base still finds it while it runs, and
  // the context keeps no pointer to a member of a finished fixture.
  void TearDown() override {
    EmitFixture::TearDown();
    context->handle = nullptr;
  }
  // Lets one test body call Start several times. It ends each case of a table test; without the
  // zeroed plainOp the next Start would keep the old opcode instead of picking one from freeOps.
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
    plainOp = 0;
  }
  // Gives a definition of all four components pinned to register n. It is not appended to a block
  // here: it serves as the source operand of other instructions, so they read a known register.
  IrInst* Reg(int32_t n) {
    IrInst* d = Inst(plainOp, 0xF);
    d->SetOperandNumberType(0, n, 0);
    d->SetFlag(kInstPrecoloured);
    return d;
  }
  // An ALU instruction writing R`dest`.x from R1 and R2.
  IrInst* Op(int32_t dest) {
    IrInst* i = Inst(plainOp, 0x1, {{Reg(1), kIdentity}, {Reg(2), kIdentity}});
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    return i;
  }
  // Gives a block one instruction, which becomes a clause of its own when the block is emitted. An
  // arm left without it adds no clause, and the word indices in the tests depend on that.
  IrInst* Work(IrBlock* b, int32_t dest) {
    IrInst* i = Op(dest);
    b->AppendInstr(i);
    return i;
  }
  // An IF region: header with an R1 == R2 condition, then arm, else arm and footer.
  // With `exit`, the then arm leads there instead of to the footer; `same` compares R1 with itself.
  IfHeaderBlock* If(IrBlock* exit = nullptr, bool same = false) {
    auto* h = IrBlock::New<IfHeaderBlock>(*context);
    h->thenArm = IrBlock::New<IrBlock>(*context);
    h->elseArm = IrBlock::New<IrBlock>(*context);
    h->footer = IrBlock::New<IfFooterBlock>(*context, h);
    IrBlock::AddSuccessor(h, h->thenArm);
    IrBlock::AddSuccessor(h, h->elseArm);
    // With an exit the then arm leaves the region, so the else arm is the only predecessor this
    // helper gives the footer.
    IrBlock::AddSuccessor(h->thenArm, exit ? exit : h->footer);
    IrBlock::AddSuccessor(h->elseArm, h->footer);
    IrInst* a = Reg(1);
    // For a self-compare both operands are the same definition, not two definitions that happen to
    // name R1.
    h->condition = Inst(38, 0x1, {{a, kIdentity}, {same ? a : Reg(2), kIdentity}});
    h->AppendInstr(h->condition);
    return h;
  }
  // Selects one of three loop forms: constant, repeat when only rep is set, and counter when
  // neither is. The last two need a control instruction, which the caller has to append.
  LoopHeaderBlock* Loop(bool constant, bool rep = false) {
    auto* h = IrBlock::New<LoopHeaderBlock>(*context);
    h->intLiteralControl = constant ? 1 : 0;
    h->repByte = rep ? 1 : 0;
    h->footer = IrBlock::New<LoopFooterBlock>(*context, h);
    return h;
  }
  // The ALU clause word's opcode of CF word i.
  uint32_t AluOp(uint32_t i) { return Codec().GetCfAluInst(hw->cfWords.Item(i)); }
  // Returns 0 when f finishes normally and the context's result code when it leaves through
  // CompileExit. Other exceptions pass through and fail the test.
  template <class F>
  uint32_t ExitCode(F f) {
    try {
      f();
    } catch (CompileExit&) {
      return context->resultCode;
    }
    return 0;
  }
};

// Folding merges the push word into the header clause by changing the clause opcode from 8 to 9,
// so two words become one.
TEST_F(CfRegionTest, Option103FoldsThePushIntoTheHeaderClause) {
  for (bool fold : {true, false}) {
    Start(7);
    fold ? On(103) : Off(103);
    IfHeaderBlock* h = If();
    hw->BeginIf(h, &h->instrs, context);
    // BeginIf clears the condition field, so a test that wants to change the condition has to do
    // it before this call.
    EXPECT_EQ(h->condition, nullptr);
    if (fold) {
      EXPECT_EQ(Cf(), (Words{"ALU_PUSH_BEFORE barrier=1"}));
      EXPECT_EQ(AluOp(0), 9u);
      EXPECT_EQ(hw->Graph().cfFoldCount, 1u);
    } else {
      EXPECT_EQ(Cf(), (Words{"PUSH barrier=1", "ALU barrier=1"}));
      EXPECT_EQ(AluOp(1), 8u);
      EXPECT_EQ(hw->Graph().cfFoldCount, 0u);
    }
    // Folding saves a word but not stack space: the charge is one emitParamA in both forms.
    EXPECT_EQ(hw->stackDepth, int32_t(Hw()->emitParamA)) << fold;
    EXPECT_EQ(hw->Graph().controlOpCount, 1u);
    Reset();
  }
}

TEST_F(CfRegionTest, IfWithoutElseEmitsNothingAtElseAndItsEndTakesTheJump) {
  Start(7);
  Off(103);
  IfHeaderBlock* h = If();
  // Marks the region as having no else. BeginElse is still called in its usual place, but adds no
  // word.
  h->flags |= 0x400;
  hw->BeginIf(h, &h->instrs, context);
  const uint32_t before = hw->cfWords.count;
  hw->BeginElse(h, &h->instrs, context);
  EXPECT_EQ(hw->cfWords.count, before);
  // The pop is word 3. The push gets address 4, the word behind it, while the skip jump gets
  // address 3, the pop itself, so lanes that jump still go through the pop.
  hw->EndIf(h->footer, &h->footer->instrs, context);
  // push, header clause, the skip jump, the pop; the push and the jump both land after the pop.
  EXPECT_EQ(Cf(), (Words{"PUSH addr=4 barrier=1", "ALU barrier=1", "cf.10 addr=3 barrier=1",
                         "POP addr=4 pop=1 barrier=1"}));
  EXPECT_EQ(hw->stackDepth, 0);
}

// Runs a region in full emission order: BeginIf, then arm, BeginElse, else arm, EndIf. The order
// matters because the later calls fill in addresses, or change clause opcodes, of words that are
// already there.
TEST_F(CfRegionTest, ElseWordOrFoldedElse) {
  for (bool fold : {false, true}) {
    Start(7);
    fold ? On(103) : Off(103);
    IfHeaderBlock* h = If();
    Work(h->thenArm, 5);
    Work(h->elseArm, 6);
    hw->BeginIf(h, &h->instrs, context);
    hw->EmitBlock(h->thenArm);
    hw->BeginElse(h, &h->instrs, context);
    hw->EmitBlock(h->elseArm);
    hw->EndIf(h->footer, &h->footer->instrs, context);
    if (fold) {
      // push before the header, else after the then arm, pop after the else arm.
      EXPECT_EQ(Cf(), (Words{"ALU_PUSH_BEFORE barrier=1", "alu.15 addr=1 barrier=1", "alu.10 addr=2 barrier=1"}));
      EXPECT_EQ(AluOp(0), 9u);
      EXPECT_EQ(AluOp(1), 15u);
      EXPECT_EQ(AluOp(2), 10u);
      // One fold each for the push, the else and the pop, which is the difference between the six
      // words of the plain form and the three here.
      EXPECT_EQ(hw->Graph().cfFoldCount, 3u);
    } else {
      // The push lands after the pop, the else word on the pop.
      EXPECT_EQ(Cf(), (Words{"PUSH addr=6 barrier=1", "ALU barrier=1", "ALU addr=1 barrier=1", "ELSE addr=5 barrier=1",
                             "ALU addr=2 barrier=1", "POP addr=6 pop=1 barrier=1"}));
    }
    EXPECT_EQ(hw->stackDepth, 0) << fold;
    Reset();
  }
}

// The then arm is empty and the IF is never closed: only the words of BeginElse and BeginLoop
// matter. The loop opens inside the else arm.
TEST_F(CfRegionTest, PixelShaderElseAndLoopWordsGetValidPixelModeUnlessAllLanesRun) {
  for (bool allLanes : {false, true}) {
    Start(7);
    Off(103);
    On(84);
    g->shaderType = 1;
    IfHeaderBlock* h = If();
    Work(h->elseArm, 6);
    // Flag 12 on the condition or on the loop control turns valid-pixel mode off for the word made
    // from it. It has to be set before BeginIf, which drops the condition.
    if (allLanes) h->condition->SetFlag(12);
    hw->BeginIf(h, &h->instrs, context);
    hw->BeginElse(h, &h->instrs, context);
    LoopHeaderBlock* loop = Loop(true);
    loop->control = Op(3);
    if (allLanes) loop->control->SetFlag(12);
    hw->BeginLoop(loop, &loop->instrs, context);
    const InstWordCodec& cd = Codec();
    // Fixes the indices used below: 0 is the push, 1 the header clause, 2 the else word and 3 the
    // loop start.
    ASSERT_EQ(hw->cfWords.count, 4u);
    EXPECT_EQ(cd.GetCfInst(hw->cfWords.Item(2)), cd.GetCfElseOpcode());
    EXPECT_EQ(cd.GetCfValidPixelMode(hw->cfWords.Item(2)), allLanes ? 0u : 1u) << allLanes;
    EXPECT_EQ(cd.GetCfValidPixelMode(hw->cfWords.Item(3)), allLanes ? 0u : 1u) << allLanes;
    Reset();
  }
}

// A closing clause can absorb a pop by changing its opcode: 8 becomes 10, and 10, which already
// pops once, becomes 11. In the third case the clause keeps 8 and a separate POP word follows.
TEST_F(CfRegionTest, PopFoldsIntoTheClosingClauseUnlessAJumpIsAtItsMaximum) {
  struct Case {
    const char* what;
    uint32_t clauseOp;
    bool pointedAtMax;
    Words tail;
    uint32_t endOp;
  };
  for (const Case& k : {Case{"plain clause", 8, false, {"alu.10 addr=1 barrier=1"}, 10},
                        Case{"clause that already pops", 10, false, {"alu.11 addr=1 barrier=1"}, 11},
                        Case{"a jump at its maximum pop count", 8, true,
                             {"ALU addr=1 barrier=1", "POP addr=4 pop=1 barrier=1"}, 8}}) {
    Start(7);
    On(103);
    IfHeaderBlock* h = If();
    Work(h->thenArm, 5);
    hw->BeginIf(h, &h->instrs, context);
    hw->EmitBlock(h->thenArm);
    // The then arm's clause is still pending at this point. It has to be written out before word 1
    // exists and its opcode can be replaced.
    hw->FlushPending();
    Codec().SetCfAluInst(hw->cfWords.Item(1), k.clauseOp);
    if (k.pointedAtMax) {
      // A jump that pops the most it may and lands on the IF's end.
      uint32_t w[2] = {};
      Codec().SetCfInst(w, uint32_t(hw->HwOpcode(15)));
      // A jump that lands behind a folded pop misses it and would have to pop one more itself. At
      // the maximum count there is no room for that, which forces the separate POP.
      Codec().SetCfPopCount(w, Hw()->MaxPopCount());
      hw->cfWords.Push(w[0], w[1]);
      // The jump was pushed last, so both halves of the two entries are swapped to put it in
      // front. The clause is then the last word again, which is where EndIf looks for something to
      // fold into.
      std::swap(hw->cfWords.Item(1)[0], hw->cfWords.Item(2)[0]);
      std::swap(hw->cfWords.Item(1)[1], hw->cfWords.Item(2)[1]);
      // Index 1 is the jump's place after the swap. Listing it here makes the IF's end its target.
      hw->jumpsToHere->Append(1);
    }
    hw->EndIf(h->footer, &h->footer->instrs, context);
    Words cf = Cf();
    // Drops the words in front of the closing clause: the header clause, and in the third case the
    // inserted jump too.
    cf.erase(cf.begin(), cf.begin() + (k.pointedAtMax ? 2 : 1));
    EXPECT_EQ(cf, k.tail) << k.what;
    EXPECT_EQ(AluOp(k.pointedAtMax ? 2 : 1), k.endOp) << k.what;
    EXPECT_EQ(hw->stackDepth, 0) << k.what;
    Reset();
  }
}

// With L = 8, a depth of 6 still gets a flattened region that needs no stack words, while a depth
// of 7 ends the compile with code 14.
TEST_F(CfRegionTest, IfDepthFlattensBelowTheLimitAndFailsAtIt) {
  Start(7, 8);
  IfHeaderBlock* h = If();
  hw->stackDepth = 6 * int32_t(Hw()->threadsPerGroupUnit);  // d = 6 = L - 2
  hw->BeginIf(h, &h->instrs, context);
  EXPECT_TRUE(h->flags & 0x1000);
  // The flattened loop test sees the same value 3 here, and it goes back to 0 when the region
  // ends.
  EXPECT_EQ(hw->RegionTop(), 3);
  // No stack words: only the clause of the compare the counter form put in the header.
  EXPECT_EQ(Cf(), (Words{"ALU barrier=1"}));
  // The predicate moved to the then arm as the head of its first group.
  IrInst* p = static_cast<IrInst*>(h->thenArm->startMarker->next);
  EXPECT_EQ(p->Opcode(), 44u) << "inside the flattened region: the counter form";
  // The predicate has to open a group of its own, ahead of whatever the arm does.
  EXPECT_TRUE(p->TestFlag(kInstGroupHead));
  IfHeaderBlock* deep = If();
  // The first IF is still open, so this one is begun inside a flattened region. The depth is set
  // by hand to L - 1.
  hw->stackDepth = 7 * int32_t(Hw()->threadsPerGroupUnit);
  EXPECT_EQ(ExitCode([&] { hw->BeginIf(deep, &deep->instrs, context); }), 14u);
}

TEST_F(CfRegionTest, FlattenedIfFlipsAtItsElseAndReleasesAtItsEnd) {
  Start(7);
  Off(92);
  IfHeaderBlock* h = If();
  // Setting the flag by hand asks for the flattened form without driving the stack depth up to its
  // limit.
  h->flags |= 0x1000;
  Work(h->elseArm, 6);
  hw->BeginIf(h, &h->instrs, context);
  hw->BeginElse(h, &h->instrs, context);
  // The arm's own work was appended before BeginElse, so finding the flip right behind the start
  // marker shows that it was inserted in front of that work.
  IrInst* flip = static_cast<IrInst*>(h->elseArm->startMarker->next);
  EXPECT_EQ(flip->Opcode(), 85u);
  EXPECT_TRUE(flip->TestFlag(kInstGroupHead));
  // The else does not close the region; it stays on top until EndIf.
  EXPECT_EQ(hw->RegionTop(), 3);
  hw->EndIf(h->footer, &h->footer->instrs, context);
  EXPECT_EQ(hw->RegionTop(), 0);
  IrInst* release = static_cast<IrInst*>(h->footer->startMarker->next);
  ASSERT_EQ(release->Opcode(), 86u);
  // The counter in scratch.w drops by 1.0 as the footer's first group.
  const int32_t s = hw->GetScratchInstr()->ops[0].number;
  const Words alu = Alu();
  ASSERT_FALSE(alu.empty());
  const std::string w = "R" + std::to_string(s) + ".w";
  EXPECT_NE(alu.back().find(w + ", " + w + ", 1.0"), std::string::npos) << alu.back();
  EXPECT_EQ(hw->Graph().controlOpCount, 3u) << "predicate, flip and release";
}

// A uniform condition needs no stack: plain jumps pick the arm, and neither a push nor a pop
// appears. R4 of the condition shows up as const=4 in both jumps.
TEST_F(CfRegionTest, UniformIfJumpsOverEachArm) {
  Start(11);
  auto* h = IrBlock::New<IfHeaderSBlock>(*context);
  h->elseArm = IrBlock::New<IrBlock>(*context);
  h->footer = IrBlock::New<IfFooterSBlock>(*context, h);
  IrBlock::AddSuccessor(h, h->elseArm);
  IrBlock::AddSuccessor(h->elseArm, IrBlock::New<IrBlock>(*context));
  h->condition = Inst(134, 0x1, {{Reg(4), kIdentity}});
  h->condition->classData[0] = 1;
  Work(h->elseArm, 6);
  hw->BeginIfS(h, &h->instrs, context);
  // Clauses are written directly in place of the arms, so each arm takes exactly one word. The
  // jumps are words 0 and 2, the arms words 1 and 3, which gives the targets 3 and 4.
  Clause(1);  // the then arm
  hw->BeginElse(h, &h->instrs, context);
  Clause(1);  // the else arm
  hw->EndIfS();
  // The two jumps test opposite conditions: the first lands on the else arm, the second after it.
  EXPECT_EQ(Cf(), (Words{"cf.10 addr=3 const=4 cond=2 barrier=1", "ALU barrier=1", "cf.10 addr=4 const=4 cond=3 barrier=1",
                         "ALU addr=1 barrier=1"}));
  // Both jumps have been given their targets, so none is left waiting on the stack.
  EXPECT_EQ(codeGen.ifJumpStack->size, 0u);
}

// The constant form is flattened at L - 2 and fails at L - 1. The counter form has its own ceiling
// and fails at 32 whatever L is; the repeat form passes there and fails at L - 1.
TEST_F(CfRegionTest, LoopDepthLimits) {
  struct Case {
    const char* what;
    bool constant, rep;
    int32_t d;
    uint32_t code;
    bool flat;
  };
  for (const Case& k : {Case{"constant at L - 2: flattened", true, false, 38, 0, true},
                        Case{"constant at L - 1", true, false, 39, 6, false},
                        Case{"counter at 31", false, false, 31, 0, false},
                        Case{"counter at 32", false, false, 32, 6, false},
                        Case{"repeat at 32", false, true, 32, 0, false},
                        Case{"repeat at L - 1", false, true, 39, 6, false}}) {
    // L is 40 so that the counter's limit of 32 can be told apart from the stack limit. With a
    // small L the two would fail at the same depth.
    Start(7, 40);
    LoopHeaderBlock* h = Loop(k.constant, k.rep);
    hw->stackDepth = k.d * int32_t(Hw()->threadsPerGroupUnit);
    // Counter and repeat loops take their count from a linked control instruction in the header.
    // The constant form has its count in an integer constant and needs none.
    if (!k.constant) {
      IrInst* control = Inst(kIrOpLoopControl, 0x1, {{Reg(4), kIdentity}});
      control->SetFlag(kInstLinked);
      h->AppendInstr(control);
    }
    EXPECT_EQ(ExitCode([&] { hw->BeginLoop(h, &h->instrs, context); }), k.code) << k.what;
    EXPECT_EQ((h->flags & 0x1000) != 0, k.flat) << k.what;
    Reset();
  }
}

// The loop end is word 3. The start points behind it at 4, the end points back to the body's first
// word at 1, and the break or continue points at the end itself.
TEST_F(CfRegionTest, HardwareLoopPatchesBreaksAndContinuesToTheLoopEnd) {
  for (bool withBreak : {true, false}) {
    Start(7);
    LoopHeaderBlock* h = Loop(true);
    // The header has to know about its breaks before BeginLoop runs, so the count is set first.
    h->breakCount = withBreak ? 1 : 0;
    hw->BeginLoop(h, &h->instrs, context);
    auto* exit = IrBlock::New<BreakBlock>(*context, h, 0);
    Work(exit, 5);
    withBreak ? hw->Break(exit, &exit->instrs, context) : hw->Continue(exit, &exit->instrs, context);
    hw->EndLoop(h->footer, &h->footer->instrs, context);
    hw->AfterLoop(h->footer, &h->footer->instrs, context);
    // The block's clause comes before the loop-control word, which lands on the loop end.
    const std::string control = withBreak ? "LOOP_BREAK addr=3 barrier=1" : "LOOP_CONTINUE addr=3 barrier=1";
    EXPECT_EQ(Cf(), (Words{"LOOP_START_CONST addr=4 const=2 barrier=1", "ALU barrier=1", control,
                           "cf.5 addr=1 const=2 barrier=1"}))
        << withBreak;
    // Checked after both EndLoop and AfterLoop, which together undo what BeginLoop put on the
    // stacks.
    EXPECT_EQ(hw->stackDepth, 0);
    EXPECT_EQ(hw->loopStack->size, 0u);
    Reset();
  }
}

// No loop start or end word is used. The closing clause pushes, then one jump leaves for word 4
// and the other returns to word 1. Each carries pop=1, so the push is undone on both ways out.
TEST_F(CfRegionTest, FlattenedLoopEndsInAPushingClauseAndTwoJumps) {
  Start(7);
  LoopHeaderBlock* h = Loop(true);
  h->flags |= 0x1000;
  hw->BeginLoop(h, &h->instrs, context);
  EXPECT_EQ(hw->RegionTop(), 3);
  // The body starts behind the entry clause, at index 1. This body is empty, so the backward
  // jump's target is the closing clause itself.
  const uint32_t body = hw->cfWords.count;
  ASSERT_EQ(body, 1u) << "the loop-entry clause";
  hw->EndLoop(h->footer, &h->footer->instrs, context);
  EXPECT_EQ(Cf(), (Words{"ALU barrier=1", "ALU_PUSH_BEFORE addr=1 barrier=1", "cf.10 addr=4 pop=1 barrier=1",
                         "cf.10 addr=1 pop=1 cond=1 barrier=1"}));
  EXPECT_EQ(AluOp(1), 9u);
  EXPECT_EQ(hw->RegionTop(), 0);
  EXPECT_EQ(hw->stackDepth, 0);
  EXPECT_EQ(hw->pushDepth, 0);
}

// The written value is 4.0, two more than the two IFs that CountLoopBreakBlocks finds between the
// break and its loop.
TEST_F(CfRegionTest, BreakInTwoFlattenedIfsOfALoopWithContinuesCountsFour) {
  Start(7);
  LoopHeaderBlock* loop = Loop(true);
  loop->flags |= 0x1000;
  loop->continueCount = 1;
  IfHeaderBlock* a = If();
  IfHeaderBlock* b = If();
  // The regions are never begun here, so their flattened state is set by hand.
  a->flags |= 0x1000;
  b->flags |= 0x1000;
  auto* exit = IrBlock::New<BreakBlock>(*context, loop, 0);
  // Links loop, a, b and the break into one path through the then arms, which is how the nesting
  // around the break can be found.
  IrBlock::AddSuccessor(loop, a);
  IrBlock::AddSuccessor(a->thenArm, b);
  IrBlock::AddSuccessor(b->thenArm, exit);
  EXPECT_EQ(hw->CountLoopBreakBlocks(exit), 2u);
  // Emitting a predicated list is its own routine; the value written is fixed before that.
  ExitCode([&] { hw->Break(exit, &exit->instrs, context); });
  IrInst* count = static_cast<IrInst*>(exit->endMarker->prev);
  ASSERT_EQ(count->Opcode(), 48u);
  ASSERT_NE(count->SourceDef(1), nullptr);
  const auto* lit = reinterpret_cast<const LiteralWords*>(count->SourceDef(1)->classData);
  EXPECT_EQ(lit->pairs[0].value, 0x40800000u);  // 4.0
  EXPECT_TRUE(count->TestFlag(kInstGroupHead));
}

// R1 == R1 holds for every lane, so the IF shrinks to a bare break without a compare or clause,
// even with folding on. The break has no address yet because the loop is not closed.
TEST_F(CfRegionTest, ShortIfBreaksUnconditionallyOnASelfCompare) {
  Start(7);
  On(103);
  LoopHeaderBlock* loop = Loop(true);
  loop->breakCount = 1;
  hw->BeginLoop(loop, &loop->instrs, context);
  auto* exit = IrBlock::New<BreakBlock>(*context, loop, 0);
  // The then arm leads straight to the break block, which is the shape EmitShortIf handles.
  IfHeaderBlock* h = If(exit, true);
  uint32_t isContinue = 0;
  EXPECT_TRUE(hw->EmitShortIf(h, &h->instrs, &isContinue, &codeGen, context));
  EXPECT_EQ(Cf(), (Words{"LOOP_START_CONST const=2 barrier=1", "LOOP_BREAK barrier=1"}));
  EXPECT_EQ(h->instrs.Count(), 2u) << "no predicate instruction";
  EXPECT_EQ(hw->Graph().controlOpCount, 0u);
}

// Differs from the self-compare case only in comparing R1 with R2. A real predicate is now needed,
// and the break goes into that clause's opcode 14 instead of a word of its own.
TEST_F(CfRegionTest, ShortIfFoldsTheBreakIntoItsClauseUnderOption103) {
  Start(7);
  On(103);
  LoopHeaderBlock* loop = Loop(true);
  loop->breakCount = 1;
  hw->BeginLoop(loop, &loop->instrs, context);
  auto* exit = IrBlock::New<BreakBlock>(*context, loop, 0);
  IfHeaderBlock* h = If(exit);
  uint32_t isContinue = 0;
  hw->EmitShortIf(h, &h->instrs, &isContinue, &codeGen, context);
  EXPECT_EQ(Cf(), (Words{"LOOP_START_CONST const=2 barrier=1", "alu.14 barrier=1"}));
  EXPECT_EQ(AluOp(1), 14u);
  EXPECT_EQ(hw->Graph().cfFoldCount, 1u);
  // The inverted condition sets the predicate: R1 != R2.
  EXPECT_EQ(static_cast<IrInst*>(h->endMarker->prev)->Opcode(), 82u);
}

// The word for value v sits at index 1 + v, behind the table block's clause. The cases are 0 and
// 2, so value 1 has no jump and its slot is filled with a NOP.
TEST_F(CfRegionTest, SwitchEmitsJumpsAndNopsPatchedAtTheCases) {
  Start(11);
  IrInst* ctl = Op(7);
  auto* table = IrBlock::New<JumpTableBlock>(*context, ctl);
  IrBlock* arms[2];
  for (uint32_t k = 0; k < 2; ++k) {
    arms[k] = IrBlock::New<IrBlock>(*context);
    IrBlock::AddSuccessor(table, arms[k]);
    // The case list runs parallel to the successors: entry k is the value that selects arm k, here
    // 0 and 2.
    table->cases->Append(k * 2);
  }
  hw->BeginSwitch(table, &table->instrs, context);
  // The table block's own clause, then one word per value 0..2.
  EXPECT_EQ(Cf(), (Words{"ALU barrier=1", "cf.10 cond=1 barrier=1", "NOP", "cf.10 cond=1 barrier=1"}));
  Work(arms[0], 5);
  hw->EmitBlock(arms[0]);
  // Writes the arm's clause out as word 4, so that the next arm begins at 5.
  hw->FlushPending();
  EXPECT_EQ(Codec().GetCfAddr(hw->cfWords.Item(1)), 4u);
  // This arm is empty, yet emitting it still gives the jump of value 2 its target, which is the
  // next free index.
  hw->EmitBlock(arms[1]);
  EXPECT_EQ(Codec().GetCfAddr(hw->cfWords.Item(3)), 5u);
  EXPECT_EQ(hw->switchJumps->size, 0u);
}

// Covers a value with all bits set, the same value used twice, and a value too large for a table.
// All three end in code 13.
TEST_F(CfRegionTest, SwitchCaseValuesOutsideTheTableFail) {
  for (std::vector<uint32_t> values : {std::vector<uint32_t>{0, 0xFFFFFFFFu}, {3, 3}, {0, 5000}}) {
    Start(11);
    auto* table = IrBlock::New<JumpTableBlock>(*context, Op(7));
    for (uint32_t v : values) {
      IrBlock::AddSuccessor(table, IrBlock::New<IrBlock>(*context));
      table->cases->Append(v);
    }
    EXPECT_EQ(ExitCode([&] { hw->BeginSwitch(table, &table->instrs, context); }), 13u) << values[1];
    Reset();
  }
}

// On kind 11 the hardware has an operation for this, so a single ALU instruction is enough,
// against nine control-flow words on kind 7.
TEST_F(CfRegionTest, BarrierOnTheLaterGenerationsIsAOneWordClause) {
  Start(11);
  auto* b = IrBlock::New<BarrierBlock>(*context, Inst(plainOp, 0x1, {{Reg(3), kIdentity}}));
  hw->Barrier(b, &b->instrs, context);
  EXPECT_EQ(Cf(), (Words{"ALU barrier=1"}));
  EXPECT_EQ(AluOp(0), 8u);
  ASSERT_EQ(hw->aluWords.count, 1u);
  EXPECT_EQ(Codec().GetAluInst(hw->aluWords.Item(0)), uint32_t(hw->HwOpcode(348)));
  // The instruction is alone in its group, so it has to carry the end-of-group bit itself.
  EXPECT_EQ(Codec().GetAluLast(hw->aluWords.Item(0)), 1u);
  EXPECT_EQ(hw->Graph().emittedBarrierCount, 1u);
  EXPECT_EQ(hw->aluAddress, 1);
}

TEST_F(CfRegionTest, FirstGenerationBarrierIsNineWordsWithTheirTargets) {
  Start(7);
  state.wavefrontSize = 64;
  g->threadsPerGroup = 64;
  g->programWords.reservedTemps = 10;
  // A clause in front moves the barrier away from word 0, so targets that were not counted from
  // the barrier's own start would show.
  Clause(1);
  const uint32_t k = hw->cfWords.count;
  auto* b = IrBlock::New<BarrierBlock>(*context, Inst(plainOp, 0x1, {{Reg(3), kIdentity}}));
  hw->Barrier(b, &b->instrs, context);
  ASSERT_EQ(hw->cfWords.count, k + 9);
  const InstWordCodec& cd = Codec();
  // Pairs of word and target, both relative to k. The loop runs from word 5 to word 7: its start
  // exits to 8 and its end returns to 6. Words 1 and 8 both go on at 9, the first word behind the
  // barrier.
  const uint32_t targets[][2] = {{1, 9}, {2, 3}, {4, 8}, {5, 8}, {7, 6}, {8, 9}};
  for (const auto& t : targets) EXPECT_EQ(cd.GetCfAddr(hw->cfWords.Item(k + t[0])), k + t[1]) << t[0];
  EXPECT_EQ(AluOp(k), 9u);
  EXPECT_EQ(AluOp(k + 3), 8u);
  EXPECT_EQ(AluOp(k + 6), 14u);
  // The last word takes two levels off at once, which leaves the depths checked below at zero.
  EXPECT_EQ(cd.GetCfPopCount(hw->cfWords.Item(k + 8)), 2u);
  // A, five loop words with the literal, and the wait's compare: one word each after the clause before.
  EXPECT_EQ(hw->aluWords.count, 1u + 1 + 6 + 1);
  EXPECT_EQ(hw->aluAddress, int32_t(hw->aluWords.count));
  EXPECT_EQ(hw->stackDepth, 0);
  EXPECT_EQ(hw->pushDepth, 0);
  EXPECT_EQ(hw->Graph().emittedBarrierCount, 1u);
}

// The call is emitted before its subroutine, so its target is not known yet. The call block keeps
// the index of its word, and the entry fills the address in through its list of callers.
TEST_F(CfRegionTest, CallWordTargetsTheSubroutineOnceItsEntryIsEmitted) {
  Start(7);
  auto* entry = SubrEntryBlock::Construct(*context, 4);
  auto* call = CallBlock::ConstructWithId(4, *context);
  call->callee = entry;
  call->count = 2;
  entry->callers = GrowArray::Create(context->PassArena(), 2);
  // The list holds plain integers, so the block pointer is stored as one. Without this entry the
  // call word would not be found again.
  entry->callers->Append(reinterpret_cast<uintptr_t>(call));
  hw->stackReserve = 3;
  Work(call, 5);
  hw->Call(call, &call->instrs, context);
  // Word 0 is the clause of the call block's own work, which comes before the call word.
  EXPECT_EQ(call->index, 1);
  // The need is the caller's reserve of 3 plus the cost of one call, not the call's cost alone.
  EXPECT_EQ(entry->words[0], 3u + Hw()->groupsPerUnit) << "the subroutine's stack need";
  EXPECT_EQ(hw->stackDepth, 0);
  // Cleared so that the check after SubroutineEntry shows the reserve being loaded from the entry
  // block rather than left over from the call.
  hw->stackReserve = 0;
  Work(entry, 6);
  hw->SubroutineEntry(entry, &entry->instrs, context);
  EXPECT_EQ(hw->stackReserve, int32_t(entry->words[0]));
  EXPECT_EQ(call->word2, 2u) << "the entry address";
  EXPECT_EQ(Codec().GetCfAddr(hw->cfWords.Item(1)), 2u);
  EXPECT_EQ(Codec().GetCfCallCount(hw->cfWords.Item(1)), 2u);
  auto* exit = SubrExitBlock::Construct(*context);
  hw->SubroutineExit(exit, &exit->instrs, context);
  // The four words are the caller's clause, the call, the subroutine's clause and the return.
  ASSERT_EQ(hw->cfWords.count, 4u);
  EXPECT_EQ(Codec().GetCfInst(hw->cfWords.Item(3)), uint32_t(hw->HwOpcode(14)));
  EXPECT_EQ(Codec().GetCfInst(hw->cfWords.Item(1)), uint32_t(hw->HwOpcode(13)));
}

TEST_F(CfRegionTest, UnitClass7OperationIsOneControlFlowWordAfterThePendingClause) {
  Start(11);
  const uint32_t op = NewOp(0, 7);
  // A number picked for the test, so that the word can be recognised as cf.21 in the output.
  context->target->opcodeHwTable[op].hwOpcode = 21;
  // Leaves a clause open. EmitInstr has to close it first, or the ALU work would end up behind the
  // control-flow word.
  Group(1);
  IrInst* i = Inst(op, 0x1);
  hw->EmitInstr(i, 0, *context);
  EXPECT_EQ(Cf(), (Words{"ALU barrier=1", "cf.21 barrier=1"}));
}


// Without a constant-form loop before it, the barrier's loop takes the first integer constant the
// compile input leaves free and names it in its start and end words.
TEST_F(CfRegionTest, AFirstGenerationBarrierTakesAFreeIntegerConstant) {
  Start(7);
  // -1 means that no loop has taken a constant yet, so the barrier has to find one itself.
  context->loopIntConst = -1;
  // Slots 5 and 9 are free. With the cursor at 0 the search meets 5 first, so 9 stays unused.
  context->target->freeIntSlots[0] = 1u << 5 | 1u << 9;
  context->target->nextSlotCursorInt = 0;
  state.wavefrontSize = 64;
  g->threadsPerGroup = 64;
  g->programWords.reservedTemps = 10;
  const uint32_t k = hw->cfWords.count;
  auto* b = IrBlock::New<BarrierBlock>(*context, Inst(plainOp, 0x1, {{Reg(3), kIdentity}}));
  hw->Barrier(b, &b->instrs, context);
  ASSERT_EQ(hw->cfWords.count, k + 9);
  const Words cf = Cf();
  ASSERT_EQ(cf.size(), size_t(k + 9));
  // Relative to the barrier, word 5 is its loop start and word 7 its loop end. No other word may
  // name the constant.
  for (uint32_t j = 0; j < 9; ++j)
    EXPECT_EQ(cf[k + j].find("const=5") != std::string::npos, j == 5 || j == 7) << j << ": " << cf[k + j];
  // The choice is kept in the context, no longer -1, just as if a loop had set it.
  EXPECT_EQ(context->loopIntConst, 5);
}

TEST_F(CfRegionTest, ABarrierWithNoIntegerConstantLeftFailsWith10) {
  Start(7);
  context->loopIntConst = -1;
  // No bit set means no free slot, so the search comes back empty and the compile ends.
  std::memset(context->target->freeIntSlots, 0, sizeof(context->target->freeIntSlots));
  state.wavefrontSize = 64;
  g->threadsPerGroup = 64;
  g->programWords.reservedTemps = 10;
  auto* b = IrBlock::New<BarrierBlock>(*context, Inst(plainOp, 0x1, {{Reg(3), kIdentity}}));
  EXPECT_EQ(ExitCode([&] { hw->Barrier(b, &b->instrs, context); }), 10u);
}

}  // namespace
