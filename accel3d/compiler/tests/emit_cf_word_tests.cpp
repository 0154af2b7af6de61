// Single control-flow words and the stack accounting: conditional jumps and the NOP in front of
// them, loop starts and the clause merge, jump-table selects, pop-count limits, and the number of
// resident waves the local data share allows.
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

// Calls the word-level emitters directly, mostly without building regions. The linked members give
// the context the shader state that ResidentWaveCount's inputs are set in.
struct CfWordTest : EmitFixture {
  ScCompiler handle{};
  ScCompileInput input{};
  ScShaderState state{};

  void Start(uint32_t kind) {
    input.shaderState = &state;
    handle.inputs[2] = &input;
    context->handle = &handle;
    EmitFixture::Start(kind);
  }
  void TearDown() override {
    EmitFixture::TearDown();
    context->handle = nullptr;
  }
  // Has to end each case of a table test, so that the next Start begins with no words, stacks or
  // jumps from the last one.
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

// An unconditional jump ignores invert and prints no condition; otherwise invert selects 3 instead
// of 2.
TEST_F(CfWordTest, ConditionalJumpConditionAndTheNopInFront) {
  struct Case {
    uint32_t kind;
    bool invert, always, pointed;
    Words cf;
  };
  for (const Case& k : {
           Case{7, true, true, false, {"cf.10 const=4 barrier=1"}},
           Case{7, true, false, false, {"cf.10 const=4 cond=3 barrier=1"}},
           Case{7, false, false, false, {"cf.10 const=4 cond=2 barrier=1"}},
           // An earlier word points at the next one: on kinds 5, 6, 7 and 9 it lands on a NOP.
           Case{5, false, true, true, {"ELSE barrier=1", "NOP", "cf.10 const=4 barrier=1"}},
           Case{9, false, true, true, {"ELSE barrier=1", "NOP", "cf.10 const=4 barrier=1"}},
           Case{8, false, true, true, {"ELSE barrier=1", "cf.10 const=4 barrier=1"}},
           Case{11, false, true, true, {"ELSE barrier=1", "cf.10 const=4 barrier=1"}},
       }) {
    Start(k.kind);
    if (k.pointed) {
      hw->EmitElseWord();
      // Registers word 0, the else word, as pointing at whatever is emitted next.
      hw->jumpsToHere->Append(0);
    }
    const int32_t j = hw->EmitCondJump(k.invert, 4, k.always);
    EXPECT_EQ(Cf(), k.cf) << k.kind << k.invert << k.always;
    // The index returned is the jump's own, not the NOP's: 2 on kind 5 with a pending target, but
    // 1 on kind 8.
    EXPECT_EQ(j, int32_t(hw->cfWords.count) - 1);
    EXPECT_EQ(hw->jumpsToHere->size, 0u);
    Reset();
  }
}

// The two costs differ, so the one taken can be told. The nested push records 5, and the plain
// push after it must not lower that maximum.
TEST_F(CfWordTest, NestedPushChargesTheNestedLoopCost) {
  Start(7);
  Hw()->emitParamD = 5;
  Hw()->emitParamE = 3;
  hw->stackReserve = 2;
  hw->EmitPushWord(true);
  EXPECT_EQ(hw->loopCostMax, 5);
  // The peak includes the reserve of 2, while pushDepth counts the pushes alone.
  EXPECT_EQ(hw->stackMax, int32_t(Hw()->emitParamA) + 2);
  EXPECT_EQ(hw->pushDepth, int32_t(Hw()->emitParamA));
  hw->EmitPushWord(false);
  EXPECT_EQ(hw->loopCostMax, 5) << "the larger cost stays";
  EXPECT_EQ(Cf(), (Words{"PUSH barrier=1", "PUSH barrier=1"}));
  hw->EndPredicatedClause(2);
  EXPECT_EQ(hw->stackDepth, 0);
  EXPECT_EQ(hw->pushDepth, 0);
  // Still the peak of both pushes plus the reserve: popping lowers the depths but not the maximum.
  EXPECT_EQ(hw->stackMax, 2 * int32_t(Hw()->emitParamA) + 2);
  EXPECT_EQ(Cf().back(), "POP addr=3 pop=2 barrier=1");
}

TEST_F(CfWordTest, StackNearLimitOnlyUnderOption171) {
  Start(7);
  Off(171);
  hw->pushDepth = int32_t(Hw()->threadsPerGroupUnit);
  EXPECT_FALSE(hw->StackNearLimit());
  On(171);
  EXPECT_TRUE(hw->StackNearLimit());
  // The sum of pushDepth and stackReserve decides. With U for threadsPerGroupUnit, U - 3 + 1 = U -
  // 2 is still far enough away, while U - 3 + 2 = U - 1 counts as near.
  hw->pushDepth = int32_t(Hw()->threadsPerGroupUnit) - 3;
  hw->stackReserve = 1;
  EXPECT_FALSE(hw->StackNearLimit());
  hw->stackReserve = 2;
  EXPECT_TRUE(hw->StackNearLimit());
}

TEST_F(CfWordTest, LoopStartRecordsTheIndexOfTheBodysFirstWord) {
  Start(7);
  On(104);
  Clause(2);
  hw->EmitLoopStart(3, false, true, true);
  ASSERT_EQ(codeGen.loopBodyStarts->size, 1u);
  // The clause is word 0 and the loop start word 1, so the body begins at 2. That index is
  // recorded before the body's first word exists.
  EXPECT_EQ(codeGen.loopBodyStarts->data[0], 2u);
  Clause(1);
  EXPECT_EQ(Cf(), (Words{"ALU count=1 barrier=1", "LOOP_START_CONST const=3 vpm=1 barrier=1", "ALU addr=2 barrier=1"}));
}

// With the other two flags off, the second argument alone decides between the flagged and the
// plain start.
TEST_F(CfWordTest, LoopStartOpcodeByItsFlags) {
  Start(7);
  hw->EmitLoopStart(1, true, false, false);
  hw->EmitLoopStart(2, false, false, false);
  EXPECT_EQ(Cf(), (Words{"LOOP_START_FLAGGED const=1 barrier=1", "LOOP_START const=2 barrier=1"}));
}

TEST_F(CfWordTest, MaxPopCountByWord) {
  Start(13);
  const InstWordCodec& cd = Codec();
  hw->EmitElseWord();
  hw->EmitPushWord(false);
  // Takes back the push just made, so the stack is level again, and supplies the POP word for
  // index 2.
  hw->EndPredicatedClause(1);
  hw->EmitJumpWord();
  hw->EmitWaitWord();
  Clause(1);
  // In order of emission: else 1, push 3, pop 3, jump 3, wait 0, clause 0. The limit depends on
  // the kind of word, and a plain clause has no room for a pop count.
  const uint32_t want[] = {1, 3, 3, 3, 0, 0};
  ASSERT_EQ(hw->cfWords.count, 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(hw->MaxPopCount(hw->cfWords.Item(i)), want[i]) << i;
  EXPECT_EQ(cd.GetCfCond(hw->cfWords.Item(3)), 1u);
}

// An address component is selected by its own number, and registers 0 and 1 map to 4 and 5.
// Component 5 and register 2 have no such select, so the field is left out.
TEST_F(CfWordTest, JumpTableSelectOnlyForAddressComponentsAndRegistersZeroAndOne) {
  struct Case {
    bool address;
    uint32_t select;
    int32_t reg;
    std::string word;
  };
  for (const Case& k : {
           Case{true, 2, 7, "JUMP_TABLE addr=5 jts=2 barrier=1"},
           Case{true, 5, 7, "JUMP_TABLE addr=5 barrier=1"},
           Case{false, 0, 0, "JUMP_TABLE addr=5 jts=4 barrier=1"},
           Case{false, 0, 1, "JUMP_TABLE addr=5 jts=5 barrier=1"},
           Case{false, 0, 2, "JUMP_TABLE addr=5 barrier=1"},
       }) {
    Start(11);
    const uint32_t indexOp = NewOp(kHwAlu, 0, {{kFb2, uint8_t(k.address ? 0x80 : 0)}});
    IrInst* index = Inst(indexOp, 0x1);
    index->SetOperandNumberType(0, k.reg, 0);
    index->SetFlag(kInstPrecoloured);
    // The multiplication copies the select into all four selector bytes, so 2 becomes 0x02020202.
    IrInst* jt = Inst(NewOp(0), 0x1, {{index, k.select * 0x01010101u}});
    auto* table = IrBlock::New<JumpTableBlock>(*context, jt);
    // The instruction is not appended to the table, so the link to the block that holds the cases
    // is set by hand.
    jt->block = table;
    // Case values {3, 1}: the table's address counts past the largest.
    for (uint32_t v : {3u, 1u}) {
      // The largest value is 3, so the table has four entries, 0 to 3. With the JUMP_TABLE word
      // itself at index 0 they fill 1 to 4, which makes the address 5. The order of the cases does
      // not matter.
      IrBlock::AddSuccessor(table, IrBlock::New<IrBlock>(*context));
      table->cases->Append(v);
    }
    hw->EmitJumpTable(jt, 0, *context);
    EXPECT_EQ(Cf(), Words{k.word}) << k.address << k.select << k.reg;
    Reset();
  }
}

// Waves per group round up: 130 threads in waves of 64 make 3. In the register row, 256 - 16 = 240
// registers at 40 per wave hold 6 waves, or 3 groups of 2; rounded down to a power of two that is
// 2 groups, so 4 waves.
TEST_F(CfWordTest, ResidentWaveCountTable) {
  struct Case {
    const char* what;
    uint32_t kind, wave, threads, stride, mode, budget, reserved;
    int32_t highest;
    int32_t result;  // > 0 the count; < 0 the negated internal code
  };
  for (const Case& k : {
           Case{"no threads", 7, 64, 0, 4, 0, 128, 0, -1, 1},
           Case{"no data share: the group's waves", 7, 64, 130, 0, 0, 128, 0, -1, 3},
           Case{"mode 1: one group", 8, 64, 256, 4, 1, 256, 0, -1, 4},
           Case{"mode 1, too large for the pool", 8, 64, 256, 32, 1, 256, 0, -1, -19},
           Case{"pool bounds the groups", 8, 64, 64, 8, 0, 256, 0, -1, 8},
           Case{"at most 16 groups", 8, 32, 32, 1, 0, 256, 0, -1, 16},
           Case{"registers bound the groups, power of two", 8, 64, 128, 1, 0, 256, 16, 39, 4},
           Case{"registers cannot hold one group", 8, 64, 256, 1, 0, 64, 0, 39, -3},
           Case{"a group wider than the target keeps resident", 11, 64, 832, 1, 0, 256, 0, -1, -19},
           Case{"kind 8 keeps 16 waves", 8, 64, 1024, 1, 0, 256, 0, -1, 16},
       }) {
    Start(k.kind);
    state.wavefrontSize = k.wave;
    state.gprBudget = k.budget;
    g->threadsPerGroup = k.threads;
    g->dataShareStride = k.stride;
    g->dataShareMode = k.mode;
    g->programWords.reservedTemps = k.reserved;
    // -1 leaves the set out, so registers put no bound on the result. With 39, registers 0 to 39
    // count as used, 40 per wave.
    if (k.highest >= 0) {
      g->unusedRegs = BitVector::Create(256, context->ShaderArena());
      for (uint32_t r = uint32_t(k.highest) + 1; r < 256; ++r) g->unusedRegs->Set(r);
    }
    int32_t got = 0;
    try {
      got = hw->ResidentWaveCount();
    } catch (CompileExit&) {
      // Negated so that an error code cannot be mistaken for a wave count.
      got = -int32_t(context->resultCode);
    }
    EXPECT_EQ(got, k.result) << k.what;
    // The next case may have no register bound and must not find this set still attached.
    g->unusedRegs = nullptr;
    Reset();
  }
}

}  // namespace
