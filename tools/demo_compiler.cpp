// Demonstration steps: a Direct3D 1.1 vertex shader (transform, a normalised normal, one light
// through lit, a texture coordinate; the compiler corpus's "vs11 transform and lighting") goes
// through the vertex translator to IL and through the shader compiler's IL translation to IR, which
// prints the IL length and the IR instruction count; the corpus's "vs20 loops and ifs" is taken into
// SSA form and out again, with the block and instruction counts after each step; then the first
// shader's IL is compiled for the IL-output target (kind 14) and its IL records are printed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chip_holder.h"
#include "chip_info.h"
#include "compile_context.h"
#include "compiler/sc_interface.h"
#include "ddi/d3d_shader_tokens.h"
#include "eng/eng.h"
#include "demo.h"
#include "demo_compiler_shaders.h"
#include "il/il_translate.h"
#include "il_dump.h"
#include "il_emitter.h"
#include "il_reader.h"
#include "ir_block.h"
#include "reg_table.h"
#include "shader_graph.h"

namespace {

using namespace d3ds;

using demo_shaders::Dcl;
using demo_shaders::Dst;
using demo_shaders::Src;

std::vector<DWORD> TransformAndLighting() {
  const DWORD x = 0x1, w = 0x8, xy = 0x3, xxxx = 0x00, yyyy = 0x55, wwww = 0xFF;
  return {VsVersion(1, 1),
          kOpDcl, Dcl(kUsagePosition), Dst(kRegInput, 0),
          kOpDcl, Dcl(kUsageNormal), Dst(kRegInput, 1),
          kOpDcl, Dcl(kUsageTexCoord), Dst(kRegInput, 2),
          kOpM4x4, Dst(kRegRastOut, 0), Src(kRegInput, 0), Src(kRegConst, 0),
          kOpDp3, Dst(kRegTemp, 0, x), Src(kRegInput, 1), Src(kRegInput, 1),
          kOpRsq, Dst(kRegTemp, 0, x), Src(kRegTemp, 0, xxxx),
          kOpMul, Dst(kRegTemp, 0), Src(kRegInput, 1), Src(kRegTemp, 0, xxxx),
          kOpDp3, Dst(kRegTemp, 1, x), Src(kRegTemp, 0), Src(kRegConst, 4),
          kOpMov, Dst(kRegTemp, 1, w), Src(kRegConst, 5, wwww),
          kOpLit, Dst(kRegTemp, 2), Src(kRegTemp, 1),
          kOpMad, Dst(kRegAttrOut, 0), Src(kRegTemp, 2, yyyy), Src(kRegConst, 6), Src(kRegConst, 7),
          kOpMov, Dst(kRegTexCrdOut, 0, xy), Src(kRegInput, 2),
          kEndToken};
}

void* Allocate(void*, uint32_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
uint32_t Free(void*, void* block) {
  std::free(block);
  return 0;
}
uint32_t ReadSetting(void*, const char*, uint32_t*) { return 1; }
uint32_t Service(void*, ...) { return 0; }

struct Counts {
  uint32_t blocks = 0, instructions = 0;
};

Counts CountGraph(const ShaderGraph* g) {
  Counts n;
  for (const IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) {
    n.instructions += static_cast<const IrBlock*>(b)->CountPlainInstrs();
    ++n.blocks;
  }
  return n;
}

// The IR of the IL stream on the generic first-generation target, straight after translation;
// with `ssa` also after SSA construction, dead-code removal, block merging (options 43 and 44)
// and SSA destruction, each printed as it is reached.
int TranslateToIr(const DWORD* il, ULONG words, Counts* built, bool ssa) {
  auto* c = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
  if (!c) return 1;
  c->Construct(nullptr, &Allocate, &Free, 0, 0, &Service, &Service, &Service, &Service, &Service, &ReadSetting);
  int result = 1;
  try {
    c->SelectTarget(7);
    c->SetOptionDefaults();
    if (c->holder) c->holder->ActivateVertex(*c);
    c->BuildOpcodeTable();
    auto* g = static_cast<ShaderGraph*>(c->ShaderArena()->AllocZeroed(1, sizeof(ShaderGraph)));
    new (g) ShaderGraph();
    g->Construct(*c);
    c->graph = g;
    g->entryBlock = IrBlock::New<EntryBlock>(*c);
    g->InsertBlockAfter(&g->blocks.head, g->entryBlock);
    g->regTable->Init(0);
    g->exitBlock = IrBlock::New<ExitBlock>(*c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    std::vector<uint32_t> stream(il, il + words);
    g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), *c));
    *built = CountGraph(g);
    if (ssa) {
      c->SetOption(43);
      c->SetOption(44);
      auto show = [&](const char* step) {
        const Counts n = CountGraph(g);
        std::printf("     %-16s %3u blocks %4u instructions\n", step, unsigned(n.blocks), unsigned(n.instructions));
      };
      show("IR built");
      g->EnterSsa();
      show("into SSA form");
      g->flags[0] |= kGraphUseLists;
      g->RemoveDeadCode(false);
      show("dead code out");
      g->MergeBlocks();
      g->flags[0] &= ~kGraphUseLists;
      show("blocks merged");
      g->LeaveSsa();
      show("out of SSA form");
    }
    result = 0;
  } catch (CompileExit&) {
    std::printf("     translation failed: code %u\n", unsigned(c->resultCode));
  }
  c->graph = nullptr;
  c->Release(true);
  std::free(c);
  return result;
}

// Translates Direct3D tokens to IL and IL to IR; answers 1 on failure.
int Translate(const std::vector<DWORD>& tokens, Counts* built, ULONG* ilWords, bool ssa) {
  IlTokenBuffer buffer{};
  if (!bIlBufferInit(&buffer)) return 1;
  IlVsOptions options{};
  const IlShaderCode code{ULONG(tokens.size() * 4), tokens.data()};
  int result = 1;
  if (dIlTranslateVertexShader(&code, &options, &buffer)) {
    *ilWords = buffer.cUsed;
    result = TranslateToIr(buffer.pBegin, buffer.cUsed, built, ssa);
  }
  EngFreeMem(buffer.pBegin);
  return result;
}

int RunCompilerStep(const demo::Options&) {
  std::printf("== shader compiler: a vertex shader to IR\n");
  const std::vector<DWORD> tokens = TransformAndLighting();
  Counts built;
  ULONG words = 0;
  int result = Translate(tokens, &built, &words, false);
  if (!result)
    std::printf("   vs 1.1 transform and lighting: %zu Direct3D tokens, %lu IL words, %u IR instructions in %u blocks\n",
                tokens.size(), static_cast<unsigned long>(words), unsigned(built.instructions), unsigned(built.blocks));
  std::printf("   vs 2.0 loops and ifs into SSA form and out again:\n");
  result |= Translate(demo_shaders::LoopsAndIfs(), &built, &words, true);
  return result;
}

// The IL-output target's records of the IL stream, handed over in the caller's record.
int CompileForIlOutput(const DWORD* il, ULONG words) {
  ScCreateInfo info{};
  info.callerWord0 = info.callerWord1 = 0xFFFFFFFFu;
  info.targetKind = 14;
  info.unread10 = 1;
  info.allocate = &Allocate;
  info.free = &Free;
  info.service0 = &ReadSetting;
  info.service1 = info.service2 = info.service3 = info.service4 = info.service5 = &Service;
  static constexpr uint32_t kRequest[3] = {1, 0, 0};
  ScCompiler* h = ScCompilerCreate(&info, kRequest, 0);
  if (!h) return 1;
  ScShaderState state{};
  state.hwParamA = 64;
  state.wavefrontSize = 64;
  ScCompileInput in{};
  in.ilTokens = il;
  in.ilByteSize = uint32_t(words * 4);
  in.ilTokenCount = uint32_t(words);
  in.shaderState = &state;
  ScIlOutput record{};
  record.head.recordSize = sizeof record;
  const ScResult r = ScCompilerCompile(h, &in, &record.head);
  int result = 1;
  if (r == kScOk && record.program) {
    const IlRecordNames names;
    const auto* program = static_cast<const uint32_t*>(record.program);
    std::printf("   vs 1.1 transform and lighting for the IL-output target: %u records (%u bytes)\n",
                unsigned(record.programBytes / kIlRecordBytes), unsigned(record.programBytes));
    for (const std::string& line : IlProgramText(program, record.programBytes / 4, names))
      std::printf("     %s\n", line.c_str());
    result = 0;
  } else {
    std::printf("   IL-output compile failed: result %d\n", int(r));
  }
  // The records are the caller's, from its allocate callback.
  Free(nullptr, const_cast<void*>(record.program));
  ScCompilerDestroy(h);
  return result;
}

int RunCompilerIlStep(const demo::Options&) {
  std::printf("== shader compiler: a vertex shader back to IL\n");
  const std::vector<DWORD> tokens = TransformAndLighting();
  IlTokenBuffer buffer{};
  if (!bIlBufferInit(&buffer)) return 1;
  IlVsOptions options{};
  const IlShaderCode code{ULONG(tokens.size() * 4), tokens.data()};
  int result = 1;
  if (dIlTranslateVertexShader(&code, &options, &buffer)) result = CompileForIlOutput(buffer.pBegin, buffer.cUsed);
  EngFreeMem(buffer.pBegin);
  return result;
}

}  // namespace

DEMO_STEP(95, "compiler", RunCompilerStep);
DEMO_STEP(98, "compiler-il", RunCompilerIlStep);
