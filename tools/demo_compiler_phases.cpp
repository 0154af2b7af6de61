// Demonstration step: a vertex shader with a counted loop over relative constants and two ifs, and
// a pixel shader with a biased sample (the compiler corpus's "vs20 loops and ifs" and "ps20 biased
// sample"), go through the translators to IL and through the compile interface on a third-
// generation target; a step observer prints the IR instruction count after each optimiser phase.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "compile_context.h"
#include "compile_handle.h"
#include "compiler/sc_interface.h"
#include "ddi/d3d_shader_tokens.h"
#include "demo.h"
#include "demo_compiler_shaders.h"
#include "eng/eng.h"
#include "il/il_translate.h"
#include "ir_block.h"
#include "shader_graph.h"

namespace {

using namespace d3ds;

using demo_shaders::Dcl;
using demo_shaders::Dst;
using demo_shaders::LoopsAndIfs;
using demo_shaders::Src;

std::vector<DWORD> BiasedSample() {
  return {PsVersion(2, 0),
          kOpDcl, kParamTokenBit, Dst(kRegTexture, 0),
          kOpDcl, kParamTokenBit | kTexType2D << 27, Dst(kRegSampler, 0),
          kOpTex | kInstrTexldBias, Dst(kRegTemp, 0), Src(kRegTexture, 0), Src(kRegSampler, 0),
          kOpMov, Dst(kRegColorOut, 0), Src(kRegTemp, 0),
          kEndToken};
}

std::set<void*> gBlocks;
void* Allocate(void*, uint32_t bytes) {
  void* p = std::calloc(1, bytes ? bytes : 1);
  if (p) gBlocks.insert(p);
  return p;
}
uint32_t Free(void*, void* block) {
  if (gBlocks.erase(block)) std::free(block);
  return 0;
}
void* AllocateProgram(void*, uint32_t bytes, void*) { return Allocate(nullptr, bytes); }
uint32_t ReadSetting(void*, const char*, uint32_t*) { return 1; }
uint32_t Service(void*, ...) { return 0; }

// The phases in the order the pipeline runs them, each with the instruction count at its note; a
// phase's own effect shows at the note after it. A later attempt starts the record again.
std::vector<std::pair<std::string, uint32_t>> gNotes;
void Observe(CompileContext& c, const char* step) {
  const std::string s = step;
  if (s == "ResetShaderCounters") gNotes.clear();
  if (!c.graph || !c.graph->entryBlock) return;
  uint32_t n = 0;
  for (const IrListNode* b = c.graph->blocks.head.next; b && b->next; b = b->next)
    n += static_cast<const IrBlock*>(b)->CountPlainInstrs();
  gNotes.emplace_back(s, n);
}

void PrintPhases(const char* title) {
  std::printf("   %s: IR instructions after each phase\n    ", title);
  int column = 0;
  for (size_t k = 0; k + 1 < gNotes.size(); ++k) {
    const std::string& s = gNotes[k].first;
    // The IR build, SSA construction, the sub-pipeline's steps and SSA destruction.
    const bool shown = s == "EnterSsa" || s.rfind("cf:", 0) == 0 || s == "LeaveSsa";
    if (!shown) continue;
    if (s == "EnterSsa") std::printf(" built %u,", gNotes[k].second);
    const std::string name = s == "EnterSsa" ? "SSA" : s == "LeaveSsa" ? "out of SSA" : s.substr(3);
    std::printf(" %s %u%s", name.c_str(), gNotes[k + 1].second, s == "LeaveSsa" ? "\n" : ",");
    if (++column % 6 == 0 && s != "LeaveSsa") std::printf("\n    ");
  }
}

// The program-information record the compile wrote for the driver's layers.
void PrintProgramInfo(const std::vector<uint32_t>& record, bool pixel) {
  const auto* prefix = reinterpret_cast<const ScProgramInfoPrefix*>(record.data());
  std::printf("   program information: record %u bytes, program %u bytes (CF %u, ALU end %u, fetch end %u units), "
              "score %.3f\n",
              unsigned(record[0]), unsigned(prefix->programSize), unsigned(prefix->cfSize), unsigned(prefix->aluSize),
              unsigned(prefix->fetchSize), double(prefix->score));
  if (pixel) {
    const auto* p = reinterpret_cast<const ScPixelInfo2*>(record.data());
    std::printf("     pixel state words 0x%08X 0x%08X, mode word 0x%08X\n", unsigned(p->pixelStateWordA),
                unsigned(p->pixelStateWordB), unsigned(p->pixelStateWordE));
  } else {
    const auto* v = reinterpret_cast<const ScVertexInfo2*>(record.data());
    std::printf("     %u registers, %u stack units, program word 0x%08X\n", unsigned(v->regCount),
                unsigned(v->stackUnits), unsigned(v->memExportWord));
  }
}

int CompileShader(const char* title, const std::vector<DWORD>& tokens, bool pixel) {
  IlTokenBuffer buffer{};
  if (!bIlBufferInit(&buffer)) return 1;
  DWORD ok;
  if (pixel) {
    IlPsState state{};
    ok = dIlTranslatePixelShader(ULONG(tokens.size() * 4), tokens.data(), &state, &buffer) == IL_PS_OK;
  } else {
    IlVsOptions options{};
    const IlShaderCode code{ULONG(tokens.size() * 4), tokens.data()};
    ok = dIlTranslateVertexShader(&code, &options, &buffer);
  }
  int result = 1;
  if (ok == 1) {
    ScCreateInfo info{};
    info.callerWord0 = info.callerWord1 = 0xFFFFFFFFu;
    info.targetKind = 13;
    info.unread10 = 1;
    info.allocate = &Allocate;
    info.free = &Free;
    info.service0 = &ReadSetting;
    info.service1 = info.service2 = info.service3 = info.service4 = info.service5 = &Service;
    info.callerWord2 = uint32_t(reinterpret_cast<uintptr_t>(&AllocateProgram));
    static constexpr uint32_t kRequest[3] = {1, 0, 0};
    if (ScCompiler* h = ScCompilerCreate(&info, kRequest, 0)) {
      ScShaderState state{};
      state.hwParamA = pixel ? 192 : 64;
      state.wavefrontSize = 64;
      ScCompileInput in{};
      in.ilTokens = buffer.pBegin;
      in.ilByteSize = uint32_t(buffer.cUsed * 4);
      in.ilTokenCount = uint32_t(buffer.cUsed);
      in.shaderState = &state;
      std::vector<uint32_t> record((pixel ? sizeof(ScPixelInfo2) : sizeof(ScVertexInfo2)) / 4);
      auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
      prefix->head.recordSize = uint32_t(record.size() * 4);
      if (h->context) h->context->noteStep = Observe;
      gNotes.clear();
      const ScResult r = ScCompilerCompile(h, &in, &prefix->head);
      if (r == kScOk) {
        PrintPhases(title);
        PrintProgramInfo(record, pixel);
        result = 0;
      } else {
        std::printf("   %s: compile failed, result %u\n", title, unsigned(r));
      }
      ScCompilerDestroy(h);
    }
  }
  EngFreeMem(buffer.pBegin);
  for (void* p : gBlocks) std::free(p);
  gBlocks.clear();
  return result;
}

int RunCompilerPhasesStep(const demo::Options&) {
  std::printf("== shader compiler: IR size after each optimiser phase (target kind 13)\n");
  vIlInitPixelOpTable();
  int result = CompileShader("vs 2.0 loops and ifs", LoopsAndIfs(), false);
  result |= CompileShader("ps 2.0 biased sample", BiasedSample(), true);
  return result;
}

}  // namespace

DEMO_STEP(97, "compiler-phases", RunCompilerPhasesStep);
