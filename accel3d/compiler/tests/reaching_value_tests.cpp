/*
 * Checks which value of a register reaches a block when the newest definition may sit in another
 * function of the shader. The fixture builds a small main program and one subroutine by hand,
 * records definitions on the register's value stack, and then asks ReachingValue from a chosen
 * block. The outcome is read from the instructions that appear in the graph: an entry definition,
 * a phi at the head of the subroutine, a copy after the call, or nothing new.
 */
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "graph_fixture.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

// A value register of the test's own: its entry definition is a plain instruction in the given block.
struct TestValueReg : VirtualReg {
  // Cleared by a test to show that the stacked value then comes back unchanged, even across
  // functions.
  bool value = true;
  uint32_t entryDefs = 0;
  bool IsValue() const override { return value; }
  // Adds the definition to the register's list but pushes nothing itself; the first test expects
  // the value on the stack once ReachingValue returns.
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& c) override {
    ++entryDefs;
    IrInst* d = IrInst::Create(17, c);
    block->AppendInstr(d);
    AddDef(d, c);
    return ValueContext::Create(d, kSelIdentity, c);
  }
};

// main: entry -> call -> after; the call's subroutine: sub (SUBR_ENTRY) -> body.
struct ReachingValueTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  IrBlock* entry = nullptr;
  IrBlock* after = nullptr;
  IrBlock* body = nullptr;
  CallBlock* call = nullptr;
  SubrEntryBlock* sub = nullptr;
  TestValueReg reg;

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraph(*context);
    entry = IrBlock::New<EntryBlock>(*context);
    graph->entryBlock = entry;
    call = IrBlock::New<CallBlock>(*context, 1u);
    after = IrBlock::New<IrBlock>(*context);
    sub = IrBlock::New<SubrEntryBlock>(*context, 1u);
    body = IrBlock::New<IrBlock>(*context);
    for (IrBlock* b : {entry, static_cast<IrBlock*>(call), after}) {
      b->functionEntry = entry;
      // Main has no caller, hence -1; the subroutine's blocks use 0, the position of the call
      // block in the callers list filled below.
      b->callerIndex = -1;
    }
    for (IrBlock* b : {static_cast<IrBlock*>(sub), body}) {
      b->functionEntry = sub;
      b->callerIndex = 0;
    }
    IrBlock::AddSuccessor(entry, call);
    IrBlock::AddSuccessor(call, after);
    IrBlock::AddSuccessor(sub, body);
    // Call and subroutine are tied by callee and callers alone, with no successor edge between
    // them.
    call->callee = sub;
    sub->callers = GrowArray::Create(context->ShaderArena(), 2);
    sub->callers->Append(reinterpret_cast<uintptr_t>(call));
    reg.Construct(1, 0, 0, *context);
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Defines the register in a block and pushes the value under that block, so a later query finds
  // a non-empty stack.
  ValueContext* DefineIn(IrBlock* b) {
    IrInst* d = IrInst::Create(17, *context);
    b->AppendInstr(d);
    reg.AddDef(d, *context);
    ValueContext* v = ValueContext::Create(d, kSelIdentity, *context);
    reg.PushBlockValue(b, reinterpret_cast<uintptr_t>(v), *context);
    return v;
  }
  // Null when the block holds only its two markers, which lets a test assert that nothing was
  // inserted.
  static IrInst* First(const IrBlock* b) {
    IrInst* i = b->startMarker->NextInst();
    return i == b->endMarker ? nullptr : i;
  }
};

TEST_F(ReachingValueTest, AnEmptyStackGetsTheEntryDefinition) {
  ValueContext* v = reg.ReachingValue(after, *context);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->instruction->block, entry);
  EXPECT_EQ(reg.entryDefs, 1u);
  EXPECT_EQ(reg.NewestValue(), reinterpret_cast<uintptr_t>(v));
  EXPECT_EQ(reg.ReachingValue(after, *context), v) << "the entry definition is made once";
  EXPECT_EQ(reg.entryDefs, 1u);
}

TEST_F(ReachingValueTest, ValuesInTheSameFunctionAndNonValueRegistersComeAsTheyAre) {
  ValueContext* v = DefineIn(call);
  EXPECT_EQ(reg.ReachingValue(after, *context), v);
  reg.value = false;
  EXPECT_EQ(reg.ReachingValue(body, *context), v) << "no phi for a register that is not a value";
  EXPECT_EQ(First(sub), nullptr);
  EXPECT_EQ(reg.defs->size, 1u);
}

TEST_F(ReachingValueTest, ASubroutineReadGetsOnePhiPerCaller) {
  ValueContext* v = DefineIn(call);
  ValueContext* p = reg.ReachingValue(body, *context);
  ASSERT_NE(p, nullptr);
  IrInst* phi = First(sub);
  ASSERT_NE(phi, nullptr);
  EXPECT_EQ(p->instruction, phi);
  EXPECT_TRUE(phi->IsPhi());
  EXPECT_EQ(phi->OperandReg(0), &reg);
  EXPECT_EQ(phi->SourceDef(1), v->instruction);
  // The original definition plus the phi; a second query must leave this at 2.
  EXPECT_EQ(reg.defs->size, 2u);
  ValueContext* again = reg.ReachingValue(body, *context);
  EXPECT_EQ(again->instruction, phi) << "the phi is reused";
  EXPECT_EQ(First(sub), phi);
  EXPECT_EQ(phi->NextInst(), sub->endMarker);
  EXPECT_EQ(reg.defs->size, 2u);
}

TEST_F(ReachingValueTest, AValueFromASubroutineIsCopiedAfterItsCall) {
  ValueContext* v = DefineIn(body);
  ValueContext* r = reg.ReachingValue(after, *context);
  ASSERT_NE(r, nullptr);
  IrInst* copy = First(after);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(r->instruction, copy);
  EXPECT_EQ(copy->Opcode(), 131u);
  EXPECT_EQ(copy->SourceDef(1), v->instruction);
  // The copy writes a register numbered by its own id, not the register under test.
  EXPECT_EQ(copy->OperandRegNumber(0), int32_t(copy->id));
  EXPECT_EQ(copy->DestMask(), 0u);
}

TEST_F(ReachingValueTest, ABrokenCallChainLeavesThroughTheErrorExit) {
  DefineIn(call);
  // The list has one caller, so index 3 is out of range; the value lies in main, so the lookup
  // from the subroutine needs that index.
  body->callerIndex = 3;  // no such caller
  EXPECT_TRUE(Exits([&] { reg.ReachingValue(body, *context); }));
}

}  // namespace
