// The code-generation driver: the order of the program events, the walk over the blocks with
// its short-IF and else cases, the three exits, the shared literal handlers and the forwarding
// instruction events.
#include <string>
#include <vector>

#include "asm_emitter.h"
#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "hw_assembler.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "empty_emitter.h"

namespace {

// Log entries name blocks by id, so BuildShortIf numbers the blocks before anything is emitted.
std::string Id(const IrBlock* b) { return std::to_string(b->id); }

// Stands in for a real emitter and writes each driver event to a log, so a test can compare the
// whole order of calls. acceptShort and retry are the two answers that steer the driver.
struct LoggingEmitter : EmptyEmitter {
  std::vector<std::string> log;
  bool acceptShort = false;
  bool retry = false;
  // Only logs. The emitter is a member of its target, so its log can still be read after the
  // driver has destroyed it, and one test can emit several times.
  void Destroy(uint32_t) override { log.push_back("Destroy"); }
  void Begin(CodeGenContext* g, uint32_t, CompileContext*) override {
    codeGen = g;
    log.push_back("Begin");
  }
  void StartProgram() override { log.push_back("StartProgram"); }
  bool EmitShortIf(IrBlock* b, InstrList*, uint32_t*, CodeGenContext*, CompileContext*) override {
    log.push_back("EmitShortIf:" + Id(b));
    // True tells the driver that the whole IF has been dealt with; false makes it walk the blocks
    // one by one.
    return acceptShort;
  }
  void BeginElse(IrBlock* h, InstrList*, CompileContext*) override { log.push_back("BeginElse:" + Id(h)); }
  void EmitBlock(IrBlock* b) override { log.push_back("EmitBlock:" + Id(b)); }
  void Finish() override { log.push_back("Finish"); }
  void AfterFinish() override { log.push_back("AfterFinish"); }
  bool NeedsRetry() override {
    log.push_back("NeedsRetry");
    return retry;
  }
  void WriteOutput(uint32_t* slot, uint32_t) override {
    log.push_back("WriteOutput");
    // An arbitrary value that shows the caller's slot pointer reached the emitter.
    if (slot) *slot = 77;
  }
  // The A, B and C variants are not overridden; their inherited defaults end up here, which the
  // instruction event test relies on.
  void EmitInstr(IrInst*, uint32_t, CompileContext&) override { log.push_back("EmitInstr"); }
  void EmitInstrList(InstrList*, bool flag) override { log.push_back(flag ? "EmitInstrList:1" : "EmitInstrList:0"); }
  int32_t EmitCondJump(bool invert, int32_t reg, bool always) override {
    log.push_back("EmitCondJump:" + std::to_string(invert) + ":" + std::to_string(reg) + ":" + std::to_string(always));
    // Stands for the index of the jump word. It depends on the log length, so with a cleared log
    // and this as the second entry it is 40 + 2 = 42.
    return 40 + int32_t(log.size());
  }
};

struct DriverTarget : ChipInfoGen1 {
  LoggingEmitter emitter;
  // Hands out the address of its own member, so the target keeps ownership and the test can reach
  // the log through it.
  AsmEmitter* CreateEmitter(CompileContext&) override { return &emitter; }
};

struct EmitDriverTest : TargetFixture<DriverTarget> {
  ShaderGraph* g = nullptr;
  IfHeaderBlock* h = nullptr;
  IrBlock* last = nullptr;
  std::vector<std::string>& Log() { return target.emitter.log; }

  void SetUp() override {
    TargetFixture::SetUp();
    context->BuildOpcodeTable();
    // The deepest nesting the driver accepts; the nesting test tries 256 and 257 against it.
    target.emitBlockLimit = 256;
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
  }
  // entry, if (c) break; else {}, then one more block: the header's else arm falls into the footer.
  void BuildShortIf() {
    CompileContext& c = *context;
    IrInst* cond = IrInst::Create(50, c);
    h = IfHeaderBlock::ConstructWithCondition(c, cond, nullptr, nullptr);
    // The else arm is attached by hand, so its links from the header and to the footer have to be
    // added as well.
    h->elseArm = IrBlock::New<IrBlock>(c);
    IrBlock::AddSuccessor(h, h->elseArm);
    auto* brk = IrBlock::New<BreakBlock>(c, nullptr, 0u);
    IrBlock::AddSuccessor(h->thenArm, brk);
    IrBlock::AddSuccessor(h->elseArm, h->footer);
    last = IrBlock::New<IrBlock>(c);
    IrListNode* at = g->entryBlock;
    // The driver emits in list order, so this order is the one the logs show.
    for (IrBlock* b : {static_cast<IrBlock*>(h), h->thenArm, static_cast<IrBlock*>(brk), h->elseArm, h->footer, last}) {
      g->InsertBlockAfter(at, b);
      at = b;
    }
    uint32_t id = 1;
    // Ids follow list position: entry 1, header 2, then arm 3, break 4, else arm 5, footer 6 and
    // the last block 7. The loop stops before the sentinel, whose next pointer is null.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) static_cast<IrBlock*>(n)->id = id++;
    uint32_t isContinue = 9;
    // Guards the premise of the tests: the driver can offer the IF to EmitShortIf only if the
    // header is recognised as this shape.
    ASSERT_TRUE(h->IsShortBreakOrContinueIf(&isContinue));
  }
  uint32_t slot = 0;
  void Emit() { g->EmitCode(&slot, 0); }
};

TEST_F(EmitDriverTest, AcceptedShortIfSkipsItsArmsAndFooter) {
  BuildShortIf();
  target.emitter.acceptShort = true;
  Emit();
  // Block 2 has no EmitBlock of its own because EmitShortIf covers the header too. The walk
  // resumes at 7, past the arms, the break and the footer.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Begin", "StartProgram", "EmitBlock:1", "EmitShortIf:2", "EmitBlock:7",
                                             "Finish", "AfterFinish", "NeedsRetry", "WriteOutput", "Destroy"}));
  EXPECT_EQ(slot, 77u);
}

TEST_F(EmitDriverTest, RefusedShortIfIsWalkedBlockByBlockWithTheElseArmAnnounced) {
  BuildShortIf();
  Emit();
  // The offer is still logged, then the header is emitted as an ordinary block. BeginElse names
  // the header, 2, and comes directly before the else arm, 5.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Begin", "StartProgram", "EmitBlock:1", "EmitShortIf:2", "EmitBlock:2",
                                             "EmitBlock:3", "EmitBlock:4", "BeginElse:2", "EmitBlock:5", "EmitBlock:6",
                                             "EmitBlock:7", "Finish", "AfterFinish", "NeedsRetry", "WriteOutput",
                                             "Destroy"}))
      << "the sentinel at the end of the list gets nothing";
}

TEST_F(EmitDriverTest, NestingUpToTheLimitEmitsOneDeeperFailsAfterFinish) {
  BuildShortIf();
  // The depth is set on the final block, so the deepest nesting is known only once the whole list
  // has been walked.
  last->loopDepth = 256;
  Emit();
  EXPECT_EQ(Log().back(), "Destroy");
  Log().clear();
  last->loopDepth = 257;
  EXPECT_TRUE(Exits([&] { Emit(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcTargetLimit));
  ASSERT_GE(Log().size(), 2u);
  // The limit is tested after AfterFinish and before NeedsRetry, so a failing program never gets
  // as far as WriteOutput.
  EXPECT_EQ(Log()[Log().size() - 2], "Finish");
  EXPECT_EQ(Log().back(), "AfterFinish") << "all code was produced; nothing is written";
}

TEST_F(EmitDriverTest, RetryAskedByTheEmitterOrThePolicyLeavesTheCompile) {
  target.emitter.retry = true;
  EXPECT_TRUE(Exits([&] { Emit(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcEmitFailed));
  // The emitter's own request has to be withdrawn first, or it would end the compile before the
  // policy is asked.
  target.emitter.retry = false;
  // These settings make the retry policy ask for another run. It leaves with a result code of its
  // own, which tells it apart from an emitter that failed.
  context->retry.perAttemptCounter = 1;
  context->retry.s51 = false;
  context->retry.attemptCount = 0;
  context->limits[kLimitRetry] = 4;
  Log().clear();
  EXPECT_TRUE(Exits([&] { Emit(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcRetryRequested));
  EXPECT_EQ(Log().back(), "NeedsRetry") << "a successful emission asked to run again writes nothing";
}

TEST_F(EmitDriverTest, InstrEventsABAndCBehaveAsEmitInstr) {
  // Opcodes 17, 48, 42 and 31 are sent to EmitInstr, EmitInstrA, EmitInstrB and EmitInstrC.
  for (uint32_t op : {17u, 48u, 42u, 31u}) {
    IrInst* i = IrInst::Create(op, *context);
    context->opcodeTable[op]->Accept(i, &target.emitter, 0, *context);
  }
  EXPECT_EQ(Log(), (std::vector<std::string>(4, "EmitInstr")));
  // The same four on the hardware assembler all reach its ALU emission, which stops on a target
  // without a selected codec.
  ChipInfoGen1 hwTarget;
  // This target has no codec selected, so reaching ALU emission ends in kIcInternalCheck. That
  // exit is the proof that each of the four events was forwarded.
  HwAssembler hw(&hwTarget);
  hw.context = context;
  for (uint32_t op : {17u, 48u, 42u, 31u}) {
    IrInst* i = IrInst::Create(op, *context);
    EXPECT_TRUE(Exits([&] { context->opcodeTable[op]->Accept(i, &hw, 0, *context); })) << op;
    EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck)) << op;
  }
  // Opcode 76's event is empty on both emitters: no code and no failure.
  IrInst* empty = IrInst::Create(76, *context);
  // The loop above left its error code behind; without this reset the next check would see that
  // one.
  context->resultCode = 0;
  context->opcodeTable[76]->Accept(empty, &hw, 0, *context);
  EXPECT_EQ(context->resultCode, 0u);
  EXPECT_EQ(hw.cfWords.count + hw.aluWords.count + hw.fetchWords.count, 0u);
}

TEST_F(EmitDriverTest, ShortHeaderListsItsCodeThenJumpsOnTheConditionRegister) {
  CodeGenContext codeGen;
  codeGen.Construct(g, 0);
  struct Case {
    uint32_t op;  // 34 compares with code 1: the jump is not inverted
    bool invert;
  };
  for (const Case& k : {Case{34, false}, Case{31, true}}) {
    // Drops what Construct or the previous case logged. The expected jump index 42 also depends on
    // starting from an empty log.
    Log().clear();
    IrInst* value = IrInst::Create(17, *context);
    // Number 12 is the register expected in the jump entry, between the invert flag and the always
    // flag.
    value->SetOperandNumberType(0, 12, 0);
    value->ops[0].SetSelector(0);
    value->defFlag = 1;
    value->SetFlag(6);  // precoloured: the register is its number
    IrInst* cond = IrInst::Create(k.op, *context);
    // Operand 0 is the result, so the first source is operand 1 and its place has to exist before
    // the definition is linked.
    cond->EnsureOperand(1);
    cond->SetSourceDefRaw(1, value);
    auto* h = IrBlock::New<IfHeaderSBlock>(*context);
    h->condition = cond;
    h->flags |= kBlockEmitFlag;
    h->Accept(codeGen);
    EXPECT_EQ(Log(), (std::vector<std::string>{"EmitInstrList:1", std::string("EmitCondJump:") + (k.invert ? "1" : "0") +
                                                                      ":12:0"}));
    ASSERT_GE(codeGen.ifJumpStack->size, 1u);
    // The top of the stack is read, since the stack keeps growing across the two cases.
    EXPECT_EQ(codeGen.ifJumpStack->data[codeGen.ifJumpStack->size - 1], 42u) << "the jump word's index is kept";
  }
  codeGen.Destroy();
}

// Adds a compile handle with room for literals, so that recorded definitions and register use
// marks can be read back from plain arrays.
struct EmitLiteralTest : EmitDriverTest {
  ScCompiler handle{};
  ScCompileOutput out{};
  ScLiteralEntry entries[8] = {};
  void SetUp() override {
    EmitDriverTest::SetUp();
    // The capacity has to match the length of the entries array, because the recorder writes into
    // that storage.
    out.literalCapacity[kScFloatList] = 8;
    out.literalEntries[kScFloatList] = entries;
    handle.outputs[1] = &out;  // shader types 0, 4 and 5
    context->handle = &handle;
    g->shaderType = 0;
  }
  void TearDown() override {
    // The handle is a member of this fixture, so the context lets go of it before the base class
    // tears the context down.
    context->handle = nullptr;
    EmitDriverTest::TearDown();
  }
  IrInst* Def(uint32_t kind) {
    IrInst* l = IrInst::Create(118, *context);
    l->SetOperandNumberType(0, 9, 13);
    l->defFlag = 1;
    l->ops[0].SetSelector(0);  // all four components written
    auto* w = reinterpret_cast<LiteralWords*>(l->classData);
    w->mask = 0xF;
    // Each component gets a different word, 0x3F800000 to 0x3F800003, so a mixed-up component
    // would show.
    for (uint32_t c = 0; c < 4; ++c) w->pairs[c] = {kind, 0x3F800000u + c};
    return l;
  }
};

TEST_F(EmitLiteralTest, PlainTypeThirteenDefinitionIsRecordedButNotMarked) {
  IrInst* l = Def(kLitFloat);
  ASSERT_TRUE(l->IsLiteralDef());
  ChipInfoGen1 hwTarget;
  HwAssembler hw(&hwTarget);
  hw.context = context;
  RecordLiteralDefinition(l, &hw, *context);
  // One entry is made per written component; all four have the register number 9 as key and differ
  // in component.
  ASSERT_EQ(out.literalCount[kScFloatList], 4u);
  EXPECT_EQ(entries[2].key, 9u);
  EXPECT_EQ(entries[2].component, 2u);
  // The hardware assembler is tried first because the default emitter sets bit 9 in the same mask,
  // which would hide a wrong mark.
  hw.MarkConstantUse(l);
  EXPECT_EQ(out.usedMask1[0], 0u) << "plain values only fill literal slots";
  target.emitter.MarkConstantUse(l);
  EXPECT_EQ(out.usedMask1[0], 1u << 9) << "the default marks the register";
}

TEST_F(EmitLiteralTest, ReferenceComponentsAreMarkedAndRecordedAsReferences) {
  IrInst* l = Def(kLitRef);
  ChipInfoGen1 hwTarget;
  HwAssembler hw(&hwTarget);
  hw.context = context;
  hw.MarkConstantUse(l);
  EXPECT_EQ(out.usedMask1[0], 1u << 9);
  RecordLiteralDefinition(l, &hw, *context);
  ASSERT_EQ(out.literalCount[kScFloatList], 4u);
  // Component 1 holds 0x3F800001: its low half 0x0001 becomes the kind and its high half 0x3F80
  // goes to word4.
  EXPECT_EQ(entries[1].kind, 0x0001u) << "low half of the reference word";
  EXPECT_EQ(entries[1].word4, 0x3F80u);
}

}  // namespace
