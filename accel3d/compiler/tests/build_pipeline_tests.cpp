// The IR build driver and the pass pipeline: steps in order, the outputs by shader type, exit-export
// splitting, the indexed-output expansion and the register-limit checks of pinning.
#include <algorithm>
#include <string>
#include <vector>

#include "asm_emitter.h"
#include "hw_assembler.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "il_input.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"
#include "empty_emitter.h"

namespace {

// The IR build and the whole pass pipeline run against a configurable fake target, with hooks that
// log step names and replace the IL translation. A test sets options and target fields, supplies a
// function that fills the graph, and then calls Build for the graph alone or RunPipelineCode for
// the full pipeline. Afterwards it checks the logged order, the dumped instructions, the register
// sets or the failure code. The step log and the translation function are globals shared by the
// hooks and the fixture, so SetUp resets them before each test.
std::vector<std::string> gSteps;
// Null means that nothing is translated, and the graph then holds just what the build itself adds.
void (*gTranslate)(ShaderGraph&) = nullptr;

// Counts the instruction lists that reach emission. Destroy does nothing because the emitter is a
// member of the target and not an allocation of its own.
struct CountingEmitter : EmptyEmitter {
  int32_t lists = 0;
  void Destroy(uint32_t) override {}
  void EmitInstrList(InstrList*, bool) override { ++lists; }
};

struct BuildTarget : ChipInfoGen1 {
  bool allocatesExports = false;
  bool wantsDepth = false;
  int32_t fileSize = 128;
  // Snapshots of the graph's first flag word, taken inside the target's calls because the graph is
  // not available to the test once the pipeline has returned.
  uint32_t graphFlagsAtAllocation = 0;
  uint32_t graphFlagsAtLatePass = 0;
  uint32_t programInfoCalls = 0;
  CountingEmitter emitter;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  void FirstAttemptReset() override { gSteps.push_back("target:FirstAttemptReset"); }
  bool AllocatesExports() const override { return allocatesExports; }
  bool WantsDepthDefaultOutput() const override { return wantsDepth; }
  int32_t RegisterFileSize(CompileContext&) const override { return fileSize; }
  void AfterResourceRecords(ShaderGraph* g) override { g->resourceRecordWords[0] = 1; }
  void AllocateRegisters(ShaderGraph* g) override { graphFlagsAtAllocation = g->flags[0]; }
  void LatePassA(ShaderGraph* g) override { graphFlagsAtLatePass = g->flags[0]; }
  // The target keeps ownership and hands out the same emitter each time, so the list count adds up
  // over several pipeline runs.
  AsmEmitter* CreateEmitter(CompileContext&) override { return &emitter; }
  void WriteProgramInfo(ScCompileOutput*, uint32_t, CompileContext&) override { ++programInfoCalls; }
};

// Puts the fake target into the context for one test and takes it out again. Build keeps its graph
// for inspection until the next Build or TearDown, while RunPipelineCode reports just the code.
struct BuildTest : ContextFixture {
  BuildTarget target;
  ChipInfo* savedTarget = nullptr;
  ChipHolder* savedHolder = nullptr;
  ShaderGraph* graph = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    // Kept so that TearDown can put back the context's own target and holder.
    savedTarget = context->target;
    savedHolder = context->holder;
    context->holder = nullptr;  // the shader type's target stays the test's
    target.ilRegTypeMap = VertexRegTypeMap();
    // The opcode table is borrowed from the real target, so the fake one needs no table of its
    // own.
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    context->target = &target;
    gSteps.clear();
    gTranslate = nullptr;
    // The reader is ignored: the graph's content comes from gTranslate, which is why Build can
    // pass a null reader.
    context->translateIl = [](ShaderGraph& g, IlReader*) {
      if (gTranslate) gTranslate(g);
    };
    context->noteStep = [](CompileContext&, const char* step) { gSteps.push_back(step); };
  }
  void TearDown() override {
    // The graph goes first, while the context still has its target, and the context's pointer is
    // cleared after it so that it does not name a destroyed graph.
    if (graph) graph->Destroy();
    context->graph = nullptr;
    context->target = savedTarget;
    context->holder = savedHolder;
    ContextFixture::TearDown();
  }
  // Sets the option in the context and the feature of the same number in the target. Clearing the
  // context option later leaves the target's feature set.
  void EnableOption(uint32_t n) {
    context->SetOption(n);
    target.SetFeature(n);
  }
  // A fresh graph of the shader type, built with the test's translation.
  // Answers the internal code the build left with, 0 when it completed.
  uint32_t Build(uint32_t shaderType, void (*translate)(ShaderGraph&)) {
    // Build may be called repeatedly in one test, but blocks, instructions and registers taken
    // from the earlier graph must not be used afterwards.
    if (graph) graph->Destroy();
    graph = NewTestGraph(*context);
    graph->shaderType = shaderType;
    gTranslate = translate;
    // The result code is read only when the build left early, so an older code in the context
    // cannot turn a completed build into a failure.
    return Exits([&] { graph->BuildFromIl(nullptr); }) ? context->resultCode : 0;
  }
  std::string Exit() const { return DumpBlockInstrs(graph->exitBlock); }
  // The build's own steps (without their "build:") or the pipeline's, in the order logged; the
  // control-flow sub-pipeline's own ("cf:") are left out.
  static std::vector<std::string> Steps(bool build) {
    std::vector<std::string> out;
    // With start position 0, rfind can match at the beginning only, so it works as a prefix test.
    // For a build step the six characters of "build:" are cut off, and "build:UnrollLoops" becomes
    // "UnrollLoops".
    for (const std::string& s : gSteps)
      if ((s.rfind("build:", 0) == 0) == build && s.rfind("cf:", 0) != 0) out.push_back(build ? s.substr(6) : s);
    return out;
  }
  // Runs the whole pipeline on a stream of three words that holds no instructions. Answers 0 when
  // it completes, or the context's result code when it leaves by CompileExit.
  uint32_t RunPipelineCode(uint32_t shaderType) {
    static uint32_t stream[3];
    stream[0] = 0;
    // The shader type sits in the upper half of the second word, so type 4 gives 0x40000.
    stream[1] = shaderType << 16;
    stream[2] = 40;  // the end token
    ShaderInputRecord record{};
    record.context = context;
    record.subShaderCount = 1;
    record.streams[0] = stream;
    record.tokenCount = 3;
    record.shaderType = shaderType;
    context->inputRecord = &record;
    context->output = nullptr;
    uint32_t code = 0;
    try {
      CompileContext::RunPipeline(*context);
    } catch (CompileExit&) {
      code = context->resultCode;
    }
    // Reached on both paths because the exit is caught above. The record is local, so the context
    // must not keep its address.
    context->inputRecord = nullptr;
    return code;
  }
};

// Appends an instruction at the end of the block, with the source read unswizzled. The opcode is
// the caller's choice, and the instruction is returned so that it can be stored as a special word.
IrInst* Mov(ShaderGraph& g, uint32_t op, VirtualReg* d, uint32_t mask, VirtualReg* s, IrBlock* b) {
  IrInst* i = IrInst::CreateDestSrc(op, d, mask, s, kSelIdentity, *g.context);
  g.AppendInstrToBlock(i, b);
  return i;
}

// ---- pipeline ----

const std::vector<std::string> kTail = {
    "PlaceExportedOutputs", "GroupExportWrites", "PadRegionsForType2", "FinishProgram", "PreSchedulePassC", "Schedule",
    "InsertBarrierBlock", "LeaveSsa", "AllocateRegisters", "FixupExportRegisters", "RunLateTargetPass",
    "RunTargetLatePass2", "EmitCode", "BeginSubShader", "WriteProgramInfo", "Destroy"};

TEST_F(BuildTest, PipelineWithTheOptionalPassesOffRunsThePlainSteps) {
  // Each of these options adds steps, so they are cleared to leave the bare sequence.
  for (uint32_t n : {21u, 22u, 23u, 24u, 35u, 43u, 64u, 74u, 75u}) context->ClearOption(n);
  // Type 4 marks roots; types 1 and 3 skip that step.
  for (uint32_t type : {4u, 1u, 3u}) {
    gSteps.clear();
    // Zero selects the first-attempt steps and is set again for each type, so that an earlier run
    // cannot affect them.
    context->retry.attemptCount = 0;
    ASSERT_EQ(RunPipelineCode(type), 0u) << type;
    // "target:" entries come from the target's own operation, the others as the pipeline starts a step.
    std::vector<std::string> want = {"ResetShaderCounters", "Construct", "IlReader::Construct", "RetryState::Init",
                                     "FirstAttemptReset", "target:FirstAttemptReset", "ResetForCompile",
                                     "BuildFromIl", "IlReader::Destroy", "EnterSsa", "PlaceExportedOutputs"};
    if (type == 4) want.push_back("MarkRootsPass");
    // Starts at the second entry of kTail, because PlaceExportedOutputs was already added ahead of
    // the optional MarkRootsPass.
    want.insert(want.end(), kTail.begin() + 1, kTail.end());
    EXPECT_EQ(Steps(false), want) << type;
  }
  // Three bits are masked out and one is expected: 0x10000 must be set, while the use-list bit and
  // 0x4000 must be clear.
  EXPECT_EQ(target.graphFlagsAtAllocation & (kGraphUseLists | 0x10000u | 0x4000u), 0x10000u)
      << "use lists dropped at step 17, early passes done, registers not yet final";
  // Bit 0x4000 was still clear at allocation, so it must have been set between the two snapshots.
  EXPECT_TRUE(target.graphFlagsAtLatePass & 0x4000u);
  // One call for each of the three shader types, since the counter is not reset between runs.
  EXPECT_EQ(target.programInfoCalls, 3u);
  EXPECT_GE(target.emitter.lists, 3) << "the ENTRY and EXIT blocks went to the emitter";
}

TEST_F(BuildTest, PipelineOptionsAddTheirStepsAndLaterAttemptsSkipTheFirstAttemptResets) {
  for (uint32_t n : {21u, 22u, 23u, 24u, 35u, 43u, 64u, 74u, 75u}) EnableOption(n);
  // A nonzero count marks a later attempt, so RetryState::Init and both reset entries are absent
  // from the expected list.
  context->retry.attemptCount = 1;
  ASSERT_EQ(RunPipelineCode(4), 0u);
  std::vector<std::string> want = {"ResetShaderCounters", "Construct", "IlReader::Construct", "ResetForCompile",
                                   "BuildFromIl", "IlReader::Destroy", "LiveValuesPass", "EnterSsa",
                                   "SplitChannelsPass", "Pass21b", "AddChainPass", "RewireMulUsers",
                                   "RemoveDeadCode", "PlaceExportedOutputs", "MarkRootsPass", "GroupExportWrites",
                                   "ControlFlowPipeline", "PadRegionsForType2", "MergeBlocks", "Pass21b",
                                   "RemoveDeadCode", "Pass24", "FinishProgram", "ValueRangesPass"};
  // The first four entries of kTail are already written out above with the optional steps between
  // them, so the rest starts at PreSchedulePassC.
  want.insert(want.end(), kTail.begin() + 4, kTail.end());
  EXPECT_EQ(Steps(false), want);
  EXPECT_EQ(target.graphFlagsAtAllocation & kGraphUseLists, 0u) << "cleared at the end of step 20";
}

TEST_F(BuildTest, RegisterStrategy1RunsTheIntervalAllocatorAfterLeavingSsa) {
  context->registerStrategy = 1;
  ASSERT_EQ(RunPipelineCode(4), 0u);
  std::vector<std::string> steps = Steps(false);
  auto leave = std::find(steps.begin(), steps.end(), "LeaveSsa");
  ASSERT_NE(leave, steps.end());
  // Checked before the iterator is advanced, since LeaveSsa as the last step would make the next
  // read run past the end.
  ASSERT_NE(leave + 1, steps.end());
  EXPECT_EQ(*(leave + 1), "AllocateRegistersIterative");
  // The search compares whole strings, so "AllocateRegistersIterative" does not count as a match.
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "AllocateRegisters"), steps.end());
  EXPECT_EQ(*(leave + 2), "FixupExportRegisters");
}

TEST_F(BuildTest, RegisterStrategy2AllocatesOnSsaFormWithoutLeavingIt) {
  context->registerStrategy = 2;
  ASSERT_EQ(RunPipelineCode(4), 0u);
  std::vector<std::string> steps = Steps(false);
  // Strategy 2 has to skip both the step out of SSA form and the usual allocator, with
  // AllocateRegistersDirect in their place.
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "LeaveSsa"), steps.end());
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "AllocateRegisters"), steps.end());
  auto direct = std::find(steps.begin(), steps.end(), "AllocateRegistersDirect");
  ASSERT_NE(direct, steps.end());
  ASSERT_NE(direct + 1, steps.end());
  EXPECT_EQ(*(direct + 1), "FixupExportRegisters");
}

TEST_F(BuildTest, PipelineOnARealTargetEmitsAndStopsAtTheProgramBuffer) {
  // Replaces the fake target with the context's own, so allocation and emission run through the
  // real code.
  context->target = savedTarget;
  context->translateIl = [](ShaderGraph& g, IlReader* r) { g.TranslateIl(r); };
  // The handle has no program-allocation callback, so the emitted image has nowhere to go: the
  // compile fails rather than report an empty program.
  EXPECT_EQ(RunPipelineCode(4), uint32_t(kIcOutOfMemory));
  // Nothing is logged after EmitCode, so BeginSubShader and WriteProgramInfo were not started.
  EXPECT_EQ(Steps(false).back(), "EmitCode");
}

// ---- build steps ----

TEST_F(BuildTest, BuildStepsRunInOrderForAPixelShader) {
  // These options would add loop lowering steps to the list below.
  for (uint32_t n : {57u, 58u, 59u}) context->ClearOption(n);
  ASSERT_EQ(Build(1, nullptr), 0u);
  EXPECT_EQ(Steps(true), (std::vector<std::string>{
                             "PatchIlTables", "TranslateIl", "AfterTranslate", "EnsurePixelOutput",
                             "SplitExitExports", "LowerPendingExits", "OrderSubroutines", "RestructureIfLoops",
                             "UnrollLoops", "BindImplicitOperands", "PinPixelInputs", "PinCountedOutputs",
                             "PinVertexOutputs", "ApplySlotOffsets", "AfterPixelPinning", "PostTranslatePass",
                             "MarkFunctionsAndGlobals"}));
}

TEST_F(BuildTest, LoopOptionsAddTheirLoweringsBeforeTheRestructuring) {
  struct Case {
    std::vector<uint32_t> options;
    std::vector<std::string> loopSteps;
  } cases[] = {
      {{}, {"RestructureIfLoops", "UnrollLoops"}},
      {{58}, {"LowerContinues", "RestructureIfLoops", "UnrollLoops"}},
      {{57}, {"LowerBreaks", "RestructureIfLoops", "UnrollLoops"}},
      {{59}, {"RestructureIfLoops", "UnrollLoops"}},
      // The unrolling reports no change until it is built, so no second break lowering follows.
      {{57, 58, 59}, {"LowerContinues", "LowerBreaks", "RestructureIfLoops", "UnrollLoops"}},
  };
  for (const Case& k : cases) {
    // The cases share one context, so options from the previous row must be switched off first.
    for (uint32_t n : {57u, 58u, 59u}) context->ClearOption(n);
    for (uint32_t n : k.options) EnableOption(n);
    gSteps.clear();
    ASSERT_EQ(Build(3, nullptr), 0u);
    std::vector<std::string> steps = Steps(true);
    auto from = std::find(steps.begin(), steps.end(), "OrderSubroutines");
    auto to = std::find(steps.begin(), steps.end(), "BindImplicitOperands");
    ASSERT_TRUE(from != steps.end() && to != steps.end());
    // The range starts after OrderSubroutines and stops before BindImplicitOperands, which leaves
    // the loop steps alone.
    EXPECT_EQ(std::vector<std::string>(from + 1, to), k.loopSteps) << k.options.size();
  }
}

// ---- outputs by shader type ----

TEST_F(BuildTest, PixelShaderWithoutOutputsGetsOneDefaultColourOutput) {
  // Nothing is translated, so both instructions in the exit block come from the build itself.
  ASSERT_EQ(Build(1, nullptr), 0u);
  // The output register sends the write to its value register, which its export reads.
  EXPECT_EQ(Exit(), "47 10:0.xyzw <- 0:-32768.xyzw\n47 0:-32768.xyzw <- K(0,0,0,0)\n");
  // Special word 5 is set for the colour output, while 6 stays null because this target does not
  // ask for a depth output.
  EXPECT_NE(graph->SpecialWord(5), nullptr);
  EXPECT_EQ(graph->SpecialWord(6), nullptr);
}

TEST_F(BuildTest, DepthDefaultOutputIsAdjustedOnTargetsThatAskForIt) {
  target.wantsDepth = true;
  target.resourceRecordLimit = 1;
  target.capabilityFlags |= 0x4000;
  ASSERT_EQ(Build(1, nullptr), 0u);
  ASSERT_NE(graph->SpecialWord(6), nullptr);
  // max(v, 0.50000006), v * 0.99999994 (both clamped), then the mad of the two into the output.
  EXPECT_EQ(Exit(),
            "47 8:0.x <- 0:-32768.xxxx 8:0.xyzw\n"
            "22 0:-32767.xyzw <- K(0,0,0,0) K(0.5,0,0,0) sat\n"
            "18 0:-32766.xyzw <- K(0,0,0,0) K(1,0,0,0) sat\n"
            "19 0:-32765.xyzw <- 0:-32767.xxxx K(1,0,0,0) 0:-32766.xxxx\n"
            "47 0:-32768.x <- 0:-32765.xyzw 0:-32768.xyzw\n");
  // The exact bits of the two factors (printing rounds them).
  auto factor = [](const IrListNode* n) {
    VirtualReg* r = static_cast<const IrInst*>(n)->OperandReg(2);
    return reinterpret_cast<const LiteralWords*>(reinterpret_cast<IrInst*>(*r->defs->At(0))->classData)->pairs[0].value;
  };
  // Special word 6 is the final write of the output. Walking back from it gives the mad, then the
  // multiply, then the max. For v = 0 these yield 0.50000006 from the max, 0 from the multiply and
  // about 0.5 from the mad.
  const IrListNode* x = graph->SpecialWord(6);
  EXPECT_EQ(factor(x->prev->prev->prev), 0x3F000001u);
  EXPECT_EQ(factor(x->prev->prev), 0x3F7FFFFFu);
  EXPECT_EQ(factor(x->prev), 0x3F7FFFFFu);
}

TEST_F(BuildTest, VertexShaderPositionExportIsCompletedOrMissing) {
  // With nothing translated, special word 13 is not set, and a type 0 build then leaves with this
  // code.
  EXPECT_EQ(Build(0, nullptr), uint32_t(kIcMissingInstr));
  ASSERT_EQ(Build(0, [](ShaderGraph& g) {
    IrBlock* b = IrBlock::New<IrBlock>(*g.context);
    g.InsertBlockAfter(g.entryBlock, b);
    // In this mask 0 means written and 1 means left out, so the export lacks w. The build has to
    // write 1 into w of the source register first and then widen the export to xyzw.
    g.SpecialWord(13) = Mov(g, 48, g.regTable->FindOrCreate(0, 9, 0), MakeSelector(0, 0, 0, 1),
                            g.regTable->FindOrCreate(0, 3, 0), b);
  }), 0u);
  IrBlock* b = graph->SpecialWord(13)->block;
  EXPECT_EQ(DumpBlockInstrs(b), "48 0:3.w <- K(0,0,0,1) 0:3.xyzw\n48 0:9.xyzw <- 0:3.xyzw\n");
}

TEST_F(BuildTest, Type2OutputExportFollowsTheWriteAndLeavesTheExitBlock) {
  ASSERT_EQ(Build(2, [](ShaderGraph& g) {
    IrBlock* b = IrBlock::New<IrBlock>(*g.context);
    g.InsertBlockAfter(g.entryBlock, b);
    // The first instruction of the block, also registered as special word 13. The output write
    // that the test is about comes second.
    g.SpecialWord(13) = Mov(g, 48, g.regTable->FindOrCreate(0, 9, 0), kMaskAll, g.regTable->FindOrCreate(0, 3, 0), b);
    Mov(g, 48, g.regTable->FindOrCreate(10, 0, 0), kMaskAll, g.regTable->FindOrCreate(0, 4, 0), b);
  }), 0u);
  IrInst* exportInstr = graph->regTable->Find(10, 0, 0)->InterfaceInstr();
  ASSERT_NE(exportInstr, nullptr);
  auto* b = static_cast<IrBlock*>(graph->entryBlock->next);
  // The start marker is not an instruction: one step reaches the first move, two steps reach the
  // write to output 10:0.
  auto* write = static_cast<IrInst*>(b->startMarker->next->next);
  EXPECT_EQ(write->NextInst(), exportInstr);
  EXPECT_EQ(Exit(), "") << "linked once, after the write";
  std::string dump = DumpBlockInstrs(b);
  ASSERT_NE(dump.find("47 10:0"), std::string::npos) << dump;
  // The first and last match are at the same place, so the export occurs exactly once in the
  // block.
  EXPECT_EQ(dump.find("47 10:0"), dump.rfind("47 10:0")) << dump;
}

// ---- exit exports ----

TEST_F(BuildTest, ExitExportsSplitByOption) {
  // Each partial write then reads what it keeps of its destination (implicit operands).
  struct Case {
    uint32_t option;
    // A 0 entry is a written component. MakeSelector(0, 1, 0, 0) writes x, z and w, so option 73
    // gives three instructions, one per component. Option 71 separates xyz from w, and when w
    // alone is written there is no empty xyz part.
    uint32_t mask;
    const char* want;
  } cases[] = {
      {73, MakeSelector(0, 1, 0, 0), "48 0:5.x <- 0:3.xyzw 0:5.xyzw\n48 0:5.z <- 0:3.xyzw 0:5.xyzw\n"
                                     "48 0:5.w <- 0:3.xyzw 0:5.xyzw\n"},
      {71, MakeSelector(0, 0, 0, 0), "48 0:5.xyz <- 0:3.xyzw 0:5.xyzw\n48 0:5.w <- 0:3.xyzw 0:5.xyzw\n"},
      {71, MakeSelector(1, 1, 1, 0), "48 0:5.w <- 0:3.xyzw 0:5.xyzw\n"},
  };
  ASSERT_EQ(target.OpcodeHwTable()[48].unitClass, 0u);
  for (const Case& k : cases) {
    // Both options are cleared so that each row runs with its own option alone.
    context->ClearOption(71);
    context->ClearOption(73);
    EnableOption(k.option);
    // Static because Build takes a plain function pointer, so the lambda cannot capture the loop's
    // case.
    static uint32_t mask;
    mask = k.mask;
    ASSERT_EQ(Build(3, [](ShaderGraph& g) {
      // Done inside the translation, so the flag is in place before SplitExitExports, which comes
      // after TranslateIl.
      g.context->opcodeTable[48]->flags[kFb1] |= 0x20;
      Mov(g, 48, g.regTable->FindOrCreate(0, 5, 0), mask, g.regTable->FindOrCreate(0, 3, 0), g.exitBlock);
    }), 0u);
    EXPECT_EQ(Exit(), k.want) << k.option;
  }
}

// ---- indexed outputs and pinning limits ----

struct IndexedCase {
  // Bounds of the output range, both inclusive: 2 and 5 stand for four registers.
  int32_t first, last;
  bool limitFlag, s120;
  int32_t fileSize;
  uint32_t code;  // 0: built
};

class IndexedOutput : public BuildTest, public ::testing::WithParamInterface<IndexedCase> {};

TEST_P(IndexedOutput, ExpandsPerRegisterAndChecksTheLimit) {
  const IndexedCase& k = GetParam();
  target.allocatesExports = true;
  target.fileSize = k.fileSize;
  if (k.limitFlag) target.capabilityFlags |= 0x8000;
  context->retry.s120 = k.s120;
  // These carry the parameters into the translation, which cannot capture them.
  static int32_t first, last;
  first = k.first;
  last = k.last;
  uint32_t code = Build(3, [](ShaderGraph& g) {
      g.ranges[0] = {first, last};
      g.rangeRegType = 0;
      IrBlock* b = IrBlock::New<IrBlock>(*g.context);
      g.InsertBlockAfter(g.entryBlock, b);
      // One write to an indexed output. The build has to turn it into one instruction per register
      // of the range.
      Mov(g, 48, g.regTable->FindOrCreate(47, 1, 0), kMaskAll, g.regTable->FindOrCreate(0, 3, 0), b);
  });
  ASSERT_EQ(code, k.code);
  // After an early exit the graph may be half built, so its blocks and register sets are not
  // examined.
  if (code) return;
  auto* b = static_cast<IrBlock*>(graph->entryBlock->next);
  std::vector<int32_t> values;
  // The markers at both ends belong to the list but are not instructions, so the walk starts after
  // one and stops at the other.
  for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (i->Opcode() == 129) values.push_back(i->allocValue);
  }
  EXPECT_EQ(values, (std::vector<int32_t>{2, 3, 4, 5}));
  // The four registers must be withdrawn from allocation, while 6, just past the range, stays
  // available.
  for (uint32_t p = 2; p <= 5; ++p) EXPECT_FALSE(graph->allocatableRegs->Test(p)) << p;
  EXPECT_TRUE(graph->allocatableRegs->Test(6));
}

// Register 5 does not fit a file of 4, so the second row fails. The third row differs from it in
// s120 alone and builds, which shows that s120 switches the limit off.
INSTANTIATE_TEST_SUITE_P(Ranges, IndexedOutput,
                         ::testing::Values(IndexedCase{2, 5, false, false, 128, 0},
                                           // The limit applies under flag 0x8000 with s120 off only.
                                           IndexedCase{2, 5, true, false, 4, kIcInternalCheck},
                                           IndexedCase{2, 5, true, true, 4, 0},
                                           // An IL range past the register sets never marks there.
                                           IndexedCase{30000, 30001, false, false, 128, kIcInternalCheck}));

TEST_F(BuildTest, CountedOutputsReserveTheirSumAfterRangeThree) {
  target.capabilityFlags |= 0x80000;
  ASSERT_EQ(Build(3, [](ShaderGraph& g) {
    g.countList = GrowArray::Create(g.context->ShaderArena(), 2);
    // The two counts add up to 2 + 3 = 5 registers.
    g.countList->Append(2);
    g.countList->Append(3);
    g.ranges[2] = {0, 3};
    g.outputFlags |= 0x1;
  }), 0u);
  EXPECT_EQ(graph->ranges[4].first, 0);
  // Five registers are numbered 0 to 4 within their range. The range at index 2 ends at 3, so the
  // offset is 4 and the physical registers are 4 to 8.
  EXPECT_EQ(graph->ranges[4].last, 4);
  EXPECT_EQ(graph->slotOffsets[1], 4);
  // Tests both edges of the reserved block: 3 and 9 stay free, 4 to 8 do not.
  for (uint32_t p = 0; p < 12; ++p) EXPECT_EQ(graph->allocatableRegs->Test(p), p < 4 || p > 8) << p;
}

// Pixel inputs of range 1 go to consecutive registers from the target's first input register.
struct PinTarget : BuildTarget {
  int32_t firstInput = 0;
  bool unpinned = false;
  std::vector<int32_t> told;
  int32_t FirstPixelInputRegister() const override { return firstInput; }
  bool PixelInputsUnpinned() const override { return unpinned; }
  void OnPixelInputPinned(IrInst*, int32_t p) override { told.push_back(p); }
};

// Runs the BuildTest cases with the pinning target. The inherited target field still exists but is
// not the one in use, so settings have to go to pin.
struct PinTest : BuildTest {
  PinTarget pin;
  void SetUp() override {
    BuildTest::SetUp();
    // BuildTest::SetUp filled in target, so its tables and context must be copied before pin takes
    // its place.
    pin.ilRegTypeMap = target.ilRegTypeMap;
    pin.opcodeHwTable = target.opcodeHwTable;
    pin.context = context;
    context->target = &pin;
  }
};

// Registers (type, first) and (type, first + 2), each written once in a block after the entry;
// the number between has no register.
int32_t gPinType = 0, gPinFirst = 0;
// The settings are globals because TwoRegisters is passed to Build as a plain function and can
// take no further arguments.
uint32_t gPinFlags = 0;
void TwoRegisters(ShaderGraph& g) {
  // Two ranges get the same bounds, so one translation serves the pixel input and the vertex
  // output tests.
  g.ranges[0] = {gPinFirst, gPinFirst + 2};
  g.ranges[1] = {gPinFirst, gPinFirst + 2};
  g.outputFlags |= gPinFlags;
  IrBlock* b = IrBlock::New<IrBlock>(*g.context);
  g.InsertBlockAfter(g.entryBlock, b);
  // Leaving a gap shows whether pinning counts existing registers or just adds an offset to their
  // numbers.
  for (int32_t k : {gPinFirst, gPinFirst + 2})
    Mov(g, 48, g.regTable->FindOrCreate(gPinType, k, 0), kMaskAll, g.regTable->FindOrCreate(0, 3, 0), b);
}

TEST_F(PinTest, PixelInputsPinFromTheFirstInputRegister) {
  pin.firstInput = 6;
  gPinType = 41;  // the table's entry 12
  gPinFirst = 2;
  gPinFlags = 0x10;
  ASSERT_EQ(Build(1, TwoRegisters), 0u);
  // The offset is the first physical register minus the first number: 6 - 2 = 4.
  EXPECT_EQ(graph->slotOffsets[0], 4);
  EXPECT_EQ(pin.told, (std::vector<int32_t>{6, 7}));
  for (int32_t k : {2, 4}) {
    VirtualReg* r = graph->regTable->Find(41, k, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & kRegFixed) << k;
    // Number 4 goes to 7 and not to 4 + 4 = 8, because number 3 has no register and uses up no
    // place.
    EXPECT_EQ(r->allocValue, k == 2 ? 6 : 7);
    auto* def = reinterpret_cast<IrInst*>(*r->defs->At(0));
    // The defining instruction has to be marked as well as the register.
    EXPECT_TRUE(def->TestFlag(kInstInFixedList)) << k;
  }
  EXPECT_EQ(graph->highestOutputSlot, 7);
  // Bits 6 and 7 give 0x40 + 0x80 = 0xC0.
  EXPECT_EQ(graph->usedSlotMask, 0xC0u);
  for (uint32_t p = 5; p <= 8; ++p) EXPECT_EQ(graph->allocatableRegs->Test(p), p < 6 || p > 7) << p;
}

TEST_F(PinTest, UnpinnedPixelInputsStillReserveTheirRegisters) {
  pin.unpinned = true;
  gPinType = 41;
  gPinFirst = 0;
  gPinFlags = 0x20;
  ASSERT_EQ(Build(1, TwoRegisters), 0u);
  // The register must not be fixed, yet physical registers 0 and 1 are still withdrawn for the two
  // inputs.
  EXPECT_FALSE(graph->regTable->Find(41, 0, 0)->flags & kRegFixed);
  EXPECT_FALSE(graph->allocatableRegs->Test(0));
  EXPECT_FALSE(graph->allocatableRegs->Test(1));
}

TEST_F(PinTest, VertexOutputsFollowTheInputsAndTheCountedRange) {
  gPinType = 29;  // the table's entry 5
  gPinFirst = 1;
  gPinFlags = 0x4;
  ASSERT_EQ(Build(0, [](ShaderGraph& g) {
    TwoRegisters(g);
    g.ranges[2] = {0, 2};  // range 3: three inputs
    g.outputFlags |= 0x1;
    // A type 0 build without special word 13 would leave with kIcMissingInstr before the outputs
    // could be checked.
    g.SpecialWord(13) = Mov(g, 48, g.regTable->FindOrCreate(0, 9, 0), kMaskAll, g.regTable->FindOrCreate(0, 3, 0),
                            g.exitBlock);
  }), 0u);
  // c = last of range 3 + 1 = 3, above the first of range 4; offset C = 3 - 1.
  EXPECT_EQ(graph->slotOffsets[2], 2);
  EXPECT_EQ(graph->regTable->Find(29, 1, 0)->allocValue, 3);
  // The offset alone would give 3 + 2 = 5. The gap at number 2 is skipped, so the second output
  // takes 4, and 5 stays free as checked below.
  EXPECT_EQ(graph->regTable->Find(29, 3, 0)->allocValue, 4);
  EXPECT_FALSE(graph->allocatableRegs->Test(3));
  EXPECT_FALSE(graph->allocatableRegs->Test(4));
  EXPECT_TRUE(graph->allocatableRegs->Test(5));
}

TEST_F(PinTest, PinnedNumbersPastTheRegisterSetsFail) {
  // IL numbers reach 32767; the sets hold max(32, PhysRegisterCount) bits.
  struct Case {
    uint32_t shaderType;
    int32_t type;
    uint32_t flags;
  } cases[] = {{1, 41, 0x10}, {0, 29, 0x4}};
  for (const Case& k : cases) {
    gPinType = k.type;
    // Inside the IL range but far beyond the register sets, so the build must stop with an
    // internal check and not mark a bit there.
    gPinFirst = 30000;
    gPinFlags = k.flags;
    EXPECT_EQ(Build(k.shaderType, [](ShaderGraph& g) {
      TwoRegisters(g);
      // Set for both types so that the vertex case fails on the register number and not on a
      // lacking instruction.
      g.SpecialWord(13) = Mov(g, 48, g.regTable->FindOrCreate(0, 9, 0), kMaskAll,
                              g.regTable->FindOrCreate(0, 3, 0), g.exitBlock);
    }), uint32_t(kIcInternalCheck)) << k.shaderType;
  }
}

// ---- resource use ----

struct UsageTarget : BuildTarget {
  // Reports in call order, as text that names the kind of report, so a wrong order fails as well
  // as a wrong value.
  std::vector<std::string> marks;
  void MarkFuncUsageBitIndexed(uint32_t index, uint32_t n, CompileContext&) override {
    marks.push_back("slot " + std::to_string(index) + ":" + std::to_string(n));
  }
  void CountFuncUsage(uint32_t k, CompileContext&) override { marks.push_back("count " + std::to_string(k)); }
  void MarkFuncUsageBitIndexed2(uint32_t index, uint32_t n, CompileContext&) override {
    marks.push_back("component " + std::to_string(index) + ":" + std::to_string(n));
  }
};

TEST_F(BuildTest, ResourceUseIsReportedOnlyForFlaggedDescriptors) {
  UsageTarget usage;
  usage.context = context;
  usage.ilRegTypeMap = target.ilRegTypeMap;
  usage.opcodeHwTable = target.opcodeHwTable;
  context->target = &usage;
  // An empty build supplies a finished graph. The test then replaces its two record lists and
  // calls RecordResourceUse directly.
  ASSERT_EQ(Build(3, nullptr), 0u);
  // Resource-table entry 5 and slot record 3 are both 2D; slot record 0 is 1D.
  ResourceRecord flat{0, 2}, line{0, 1};
  graph->resourceRecords = GrowArray::Create(context->ShaderArena(), 6);
  graph->slotRecords = GrowArray::Create(context->ShaderArena(), 4);
  // Entry 5 alone has dimension 2, so a report ending in 2 shows that the resource table was read
  // at the right index.
  for (uint32_t k = 0; k < 6; ++k) graph->resourceRecords->Append(reinterpret_cast<uintptr_t>(k == 5 ? &flat : &line));
  for (uint32_t k = 0; k < 4; ++k) graph->slotRecords->Append(reinterpret_cast<uintptr_t>(k == 3 ? &flat : &line));
  struct Case {
    uint32_t opcode;
    uint32_t word;
    uint8_t tableForm;  // the fetch flag byte: the index names a resource-table entry
    std::vector<std::string> marks;
  } cases[] = {
      {280, 0, 1, {}},
      {280, 1, 1, {"slot 5:2", "count 2", "component 0:2", "component 2:2"}},
      // A slot record names no resource-table entry, so there is no slot bit.
      {280, 1, 0, {"count 1", "component 0:1", "component 2:1"}},
      // These name no resource slot of their own.
      {275, 1, 1, {"count 2", "component 0:2", "component 2:2"}},
      {433, 1, 1, {"count 2", "component 0:2", "component 2:2"}},
  };
  for (const Case& k : cases) {
    usage.marks.clear();
    ASSERT_NE(context->opcodeTable[k.opcode], nullptr);
    // With a descriptor word of 0 nothing may be reported, which is the first row. The other rows
    // use 1.
    context->opcodeTable[k.opcode]->descriptorWord = k.word;
    context->opcodeTable[k.opcode]->flags[0] |= 0x01;
    // The 0 entries of the mask are x and z, hence the component reports for 0 and 2 and none for
    // 1 and 3.
    IrInst* i = IrInst::CreateDestSrc(k.opcode, graph->TakeFresh(), MakeSelector(0, 1, 0, 1), nullptr,
                                      kSelIdentity, *context);
    // Index 5 leads to the 2D entry of the resource table, index 0 to the 1D slot record. The
    // number after "count" is therefore 2 or 1.
    i->SetResourceSlot(k.tableForm ? 5 : 0);
    i->auxSetBytes[0] = k.tableForm;
    graph->RecordResourceUse(i);
    EXPECT_EQ(usage.marks, k.marks) << k.opcode << " word " << k.word << " table " << int(k.tableForm);
  }
}

}  // namespace
