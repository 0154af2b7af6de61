// The pass pipeline of one compile attempt: per sub-shader, last to first, the IR build, the
// option-gated passes, scheduling, allocation, the output fix-ups and emission, with the pass arena
// reset between phases. The phases check and fail on their own; the order and gates are here.
#include <cstring>
#include <new>

#include "chip_holder.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_input.h"
#include "il_reader.h"
#include "opcode_info.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kReaderSetSize = 65536;
constexpr uint32_t kFlagEarlyDone = 0x10000;
constexpr uint32_t kFlagRegistersFinal = 0x4000;

void Note(CompileContext& c, const char* step) {
  if (c.noteStep) c.noteStep(c, step);
}

// The lists carved from the pass arena go with it, from every instruction the graph has made.
void ResetPass(CompileContext& c) {
  if (c.graph) c.graph->DropPassLists();
  c.PassArena()->Reset();
}

IlReader* MakeReader(CompileContext& c, uint32_t sub) {
  const ShaderInputRecord* record = c.inputRecord;
  const uint32_t* stream = nullptr;
  uint32_t count = 0;
  if (record) {
    stream = sub < 2 ? record->streams[sub] : record->furtherStreams[sub - 2];
    count = sub == 0 ? record->tokenCount : 0;
  }
  if (!stream || count < 2) c.Fail(kIcTranslate);
  IlReader* reader = IlReader::Create(stream, count, c);
  auto* set = static_cast<SparseSet*>(c.PassArena()->AllocZeroed(1, sizeof(SparseSet)));
  set->Construct(kReaderSetSize, c.PassArena());
  reader->scratch = set;
  return reader;
}

void RunSubShader(CompileContext& c, uint32_t sub) {
  Note(c, "ResetShaderCounters");
  c.ResetShaderCounters();
  Note(c, "Construct");
  auto* g = static_cast<ShaderGraph*>(c.ShaderArena()->AllocZeroed(1, sizeof(ShaderGraph)));
  new (g) ShaderGraph();
  g->Construct(c);
  g->shaderType = c.output ? c.output->shaderType : (c.inputRecord ? c.inputRecord->ShaderType() : 0);
  c.graph = g;
  Note(c, "IlReader::Construct");
  IlReader* reader = MakeReader(c, sub);
  if (c.retry.attemptCount == 0) {
    Note(c, "RetryState::Init");
    c.retry.Init();
    Note(c, "FirstAttemptReset");
    c.target->FirstAttemptReset();
  }
  Note(c, "ResetForCompile");
  c.target->ResetForCompile(c);
  Note(c, "BuildFromIl");
  g->BuildFromIl(reader);
  Note(c, "IlReader::Destroy");
  reader->Destroy();
  ResetPass(c);
  if (c.OptionOn(64)) {
    Note(c, "LiveValuesPass");
    g->LiveValuesPass();
  }
  Note(c, "EnterSsa");
  g->EnterSsa();
  ResetPass(c);
  if (c.OptionOn(21)) {
    Note(c, "SplitChannelsPass");
    g->SplitChannelsPass(c.OptionOn(72), c.OptionOn(70));
    Note(c, "Pass21b");
    g->Pass21b();
  }
  if (c.OptionOn(75)) {
    Note(c, "AddChainPass");
    g->AddChainPass();
  }
  if (c.OptionOn(22)) {
    Note(c, "RewireMulUsers");
    g->RewireMulUsers();
  }
  g->flags[0] |= kGraphUseLists;
  if (c.OptionOn(23)) {
    Note(c, "RemoveDeadCode");
    g->RemoveDeadCode(false);
  }
  Note(c, "PlaceExportedOutputs");
  g->PlaceExportedOutputs(c);
  if (g->shaderType == 0 || g->shaderType == 2 || g->shaderType == 4 || g->shaderType == 5) {
    Note(c, "MarkRootsPass");
    g->MarkRootsPass();
  }
  g->flags[0] |= kFlagEarlyDone;
  Note(c, "GroupExportWrites");
  g->GroupExportWrites();
  if (c.OptionOn(35)) {
    Note(c, "ControlFlowPipeline");
    g->ControlFlowPipeline();
  } else {
    g->flags[0] &= ~kGraphUseLists;
  }
  Note(c, "PadRegionsForType2");
  g->PadRegionsForType2();
  if (c.OptionOn(43)) {
    Note(c, "MergeBlocks");
    g->MergeBlocks();
  }
  if (c.OptionOn(24)) {
    // The pairing reads every value's users: component liveness builds the use lists afresh for a
    // graph that keeps them.
    g->flags[0] |= kGraphUseLists;
    Note(c, "Pass21b");
    g->Pass21b();
    if (c.OptionOn(23)) {
      Note(c, "RemoveDeadCode");
      g->RemoveDeadCode(false);
    }
    Note(c, "Pass24");
    g->Pass24();
    g->flags[0] &= ~kGraphUseLists;
  }
  Note(c, "FinishProgram");
  g->FinishProgram();
  ResetPass(c);
  if (c.OptionOn(74)) {
    Note(c, "ValueRangesPass");
    g->ValueRangesPass();
  }
  // Every target's pass: the hardware places its fixed-register declarations, the IL-output target
  // turns its entry declarations into kind-6 export declarations.
  Note(c, "PreSchedulePassC");
  c.target->PreSchedulePassC(g);
  Note(c, "Schedule");
  g->Schedule();
  Note(c, "InsertBarrierBlock");
  g->InsertBarrierBlock();
  ResetPass(c);
  // Register strategy 0 is the only one the option defaults store; 1 selects the interval
  // allocator, 2 the direct allocator, which works on SSA form itself.
  if (c.registerStrategy == 2) {
    Note(c, "AllocateRegistersDirect");
    ShaderGraph::AllocateRegistersDirect(c, g);
  } else {
    Note(c, "LeaveSsa");
    g->LeaveSsa();
    ResetPass(c);
    if (c.registerStrategy == 1) {
      Note(c, "AllocateRegistersIterative");
      g->AllocateRegistersIterative();
    } else {
      Note(c, "AllocateRegisters");
      g->AllocateRegisters();
    }
  }
  ResetPass(c);
  if (c.registerStrategy == 2) g->flags[0] &= ~kGraphUseLists;
  Note(c, "FixupExportRegisters");
  g->FixupExportRegisters(c);
  g->flags[0] |= kFlagRegistersFinal;
  Note(c, "RunLateTargetPass");
  g->RunLateTargetPass();
  Note(c, "RunTargetLatePass2");
  g->RunTargetLatePass2();
  Note(c, "EmitCode");
  g->EmitCode(&c.emitResult[sub], sub);
  ResetPass(c);
  Note(c, "BeginSubShader");
  c.target->BeginSubShader(sub, c);
  Note(c, "WriteProgramInfo");
  c.target->WriteProgramInfo(c.output, c.programInfoWord[sub], c);
  Note(c, "Destroy");
  g->Destroy();
  c.graph = nullptr;
  c.ShaderArena()->Reset();
  ResetPass(c);
}

}  // namespace

void CompileContext::RunPipeline(CompileContext& c) {
  bool rewind = c.OptionBit(54);
  for (BumpArena* arena : c.arenas) arena->rewind = rewind;
  c.BuildOpcodeTable();
  if (c.holder && c.output) c.holder->ActivateShaderType(c.output->shaderType, c);
  uint32_t count = c.inputRecord ? c.inputRecord->subShaderCount : 1;
  if (count == 0 || count > kSubShaderSlots) c.Fail(kIcTranslate);
  for (uint32_t sub = count; sub-- > 0;) {
    c.subShaderIndex = sub;
    RunSubShader(c, sub);
  }
}
