// Emission figures.
//
// Image report: each corpus shader is translated to IL and IR, taken into SSA form and cleaned of
// dead code, scheduled (or, for the reference, left in program order with one ALU instruction per
// group), taken out of SSA form, its inputs fixed to registers of their own (corpus_inputs.h),
// allocated and emitted by the hardware assembler. From the ALU code of the emitted image the
// report counts, per group, the lanes holding an instruction: the template NOPs, option 158's
// fillers and the literal words are not counted (the group-size statistics count the template NOP,
// so they are not this measure). Per shader it prints that fill for the reference and the
// schedule, the image bytes, the alignment padding between the sections and the CF words; a shader
// whose chain stops prints the internal code it stopped with.
//
// Each shader also goes through ScCompilerCompile on the same kind (the "compile" column: the image
// bytes it hands to the program-allocation callback, or the external result it stopped with).
//
// Benchmark: end-to-end compile time (ScCompilerCompile on kind 13) per IL instruction over the
// corpus sizes, as ratios to the smallest shader of the same run that compiles whole.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler_host.h"
#include "chip_gen.h"
#include "compiler/sc_interface.h"
#include "chip_holder.h"
#include "compile_context.h"
#include "corpus.h"
#include "corpus_inputs.h"
#include "graph_fixture.h"
#include "hw_assembler.h"
#include "il_reader.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ratio_reporter.h"
#include "reg_assigner.h"
#include "shader_graph.h"

namespace {

using bench_host::Allocate;
using bench_host::Free;
using bench_host::ReadSetting;
using bench_host::Service;

// The driver's program memory: one buffer, reused by every compile.
std::vector<uint8_t> gProgram;
void* AllocateProgram(void*, uint32_t bytes, void*) {
  gProgram.assign(bytes, 0);
  return gProgram.data();
}

// ScCompilerCompile as a family-8 layer asks for it: the stage's stack entries in the state record,
// an output record sized for the program information.
struct WholeCompile {
  ScResult result = 0;
  uint32_t bytes = 0;
};

WholeCompile CompileWhole(const std::vector<uint32_t>& stream, bool pixel, uint32_t kind) {
  ScCreateInfo info{};
  info.callerWord0 = info.callerWord1 = 0xFFFFFFFFu;
  info.targetKind = kind;
  info.allocate = &Allocate;
  info.free = &Free;
  info.service0 = &ReadSetting;
  info.service1 = info.service2 = info.service3 = info.service4 = info.service5 = &Service;
  info.callerWord2 = uint32_t(reinterpret_cast<uintptr_t>(&AllocateProgram));
  static const uint32_t kRequest[3] = {1, 0, 0};
  WholeCompile out;
  ScCompiler* h = ScCompilerCreate(&info, kRequest, 0);
  if (!h) {
    out.result = 0xFFFFFFFFu;
    return out;
  }
  ScShaderState state{};
  state.hwParamA = pixel ? 192 : 64;
  state.wavefrontSize = 64;
  ScCompileInput in{};
  in.ilTokens = stream.data();
  in.ilByteSize = uint32_t(stream.size() * 4);
  in.ilTokenCount = uint32_t(stream.size());
  in.shaderState = &state;
  std::vector<uint32_t> record(sizeof(ScVertexInfo1) / 4);
  auto* head = reinterpret_cast<ScCompileOutput*>(record.data());
  head->recordSize = kind >= 11 ? uint32_t(pixel ? sizeof(ScPixelInfo2) : sizeof(ScVertexInfo2))
                                : uint32_t(pixel ? sizeof(ScPixelInfo1) : sizeof(ScVertexInfo1));
  gProgram.clear();
  out.result = ScCompilerCompile(h, &in, head);
  out.bytes = out.result == 0 ? uint32_t(gProgram.size()) : 0;
  ScCompilerDestroy(h);
  return out;
}

struct Harness {
  CompileContext* c = nullptr;
  explicit Harness(uint32_t kind) {
    c = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    c->Construct(nullptr, &Allocate, &Free, 0, 0, &Service, &Service, &Service, &Service, &Service, &ReadSetting);
    c->SelectTarget(kind);
  }
  ~Harness() {
    c->graph = nullptr;
    c->Release(true);
    std::free(c);
  }
};

// The hardware targets' register limit and literal split come with their IR hooks: stand-ins here.
// The target lends the selected chip's model, policy, codec and tables.
struct ReportTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t TempRegisterLimit(CompileContext&) const override { return 120; }
  // The system-input table is the target's own; the image does not depend on it.
  void RecordSystemInput(IrInst*, ShaderGraph*) override {}
  ChipInfoGen1* chip = nullptr;
  void Lend(ChipInfo* from, CompileContext& c) {
    chip = static_cast<ChipInfoGen1*>(from);
    opcodeHwTable = from->opcodeHwTable;
    aluGroupModel = from->aluGroupModel;
    schedPolicy = from->schedPolicy;
    targetKind = from->targetKind;
    context = &c;
    std::memcpy(ilOpTable, from->ilOpTable, sizeof ilOpTable);
    std::memcpy(featureBits, from->featureBits, sizeof featureBits);
  }
  void SelectCodec(CompileContext& c) override {
    chip->SelectCodec(c);
    codec = chip->codec;
  }
  ~ReportTarget() override {
    aluGroupModel = nullptr;
    schedPolicy = nullptr;
    opcodeHwTable = nullptr;
    codec = nullptr;
  }
};

struct Image {
  uint32_t groups = 0, lanes = 0;
  uint32_t bytes = 0, padding = 0, cfWords = 0;
  uint32_t code = 0;  // internal code the chain stopped with, or 0
  const char* stage = "";  // where it stopped
  double Fill() const { return groups ? double(lanes) / groups : 0.0; }
};

// Walks the ALU code group by group: a group ends at its last-bit word, and literal words follow
// it as far as its selects of the literal (253) reach.
void CountAluGroups(const InstWordCodec& cd, const uint32_t* words, uint32_t count, int32_t fillerOp, Image* out) {
  uint32_t i = 0;
  while (i < count) {
    uint32_t lanes = 0, literals = 0, lane = 0;
    for (; i < count; ++i, ++lane) {
      const uint32_t* w = words + 2 * i;
      const uint64_t word = uint64_t(w[0]) | uint64_t(w[1]) << 32;
      const bool nop = lane < 5 && word == cd.GetNopTemplate(lane);
      const bool three = cd.GetAluFormatBits(w) != 0;
      const bool filler = !three && int32_t(cd.GetAluInst(w)) == fillerOp && cd.GetAluSrc0Sel(w) == 248 &&
                          cd.GetAluSrc1Sel(w) == 248 && !cd.GetAluWriteMask(w);
      if (!nop && !filler) ++lanes;
      const uint32_t sources = three ? 3 : 2;
      for (uint32_t s = 0; s < sources; ++s) {
        const uint32_t sel = s == 0 ? cd.GetAluSrc0Sel(w) : s == 1 ? cd.GetAluSrc1Sel(w) : cd.GetAluSrc2Sel(w);
        const uint32_t chan = s == 0 ? cd.GetAluSrc0Chan(w) : s == 1 ? cd.GetAluSrc1Chan(w) : cd.GetAluSrc2Chan(w);
        if (sel == 253 && chan / 2 + 1 > literals) literals = chan / 2 + 1;
      }
      if (cd.GetAluLast(w)) {
        ++i;
        break;
      }
    }
    i += literals;
    ++out->groups;
    out->lanes += lanes;
  }
}

std::vector<IrBlock*> Blocks(ShaderGraph* g) {
  std::vector<IrBlock*> out;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
  return out;
}

bool Translate(const corpus::Shader& sh, asmt::Buffer* il) {
  DWORD ok = 0;
  if (sh.pixel) {
    IlPsState state{};
    ok = dIlTranslatePixelShader(ULONG(sh.tokens.size() * 4), sh.tokens.data(), &state, &il->b) == IL_PS_OK;
  } else {
    IlVsOptions options{};
    IlShaderCode code{ULONG(sh.tokens.size() * 4), sh.tokens.data()};
    ok = dIlTranslateVertexShader(&code, &options, &il->b);
  }
  return ok == 1;
}

// The chain from IL to the emitted image; `scheduled` false leaves every instruction alone in its group.
Image Emit(const std::vector<uint32_t>& stream, bool pixel, uint32_t kind, bool scheduled) {
  Image img;
  Harness h(kind);
  CompileContext& c = *h.c;
  c.SetOptionDefaults();
  c.retry.context = &c;
  ReportTarget target;
  ChipInfo* saved = c.target;
  ChipHolder* holder = c.holder;
  c.holder = nullptr;
  target.Lend(saved, c);
  target.ilRegTypeMap = pixel ? PixelRegTypeMap() : VertexRegTypeMap();
  target.subprograms = nullptr;
  c.target = &target;
  c.SetOption(43);
  c.SetOption(44);
  CodeGenContext codeGen{};
  bool built = false;
  try {
    ShaderGraph* g = NewTestGraphWithEntry(c);
    c.graph = g;
    g->exitBlock = IrBlock::New<ExitBlock>(c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    c.freshCounter = 0x10000;
    std::vector<uint32_t> copy(stream);
    img.stage = "IR build";
    g->TranslateIl(IlReader::Create(copy.data(), uint32_t(copy.size()), c));
    g->EnterSsa();
    g->flags[0] |= kGraphUseLists;
    g->RemoveDeadCode(false);
    g->MergeBlocks();
    img.stage = "scheduling";
    if (scheduled) {
      g->Schedule();
    } else {
      // The reference: every instruction a group of its own.
      for (IrBlock* b : Blocks(g))
        for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) i->ClearFlag(2);
    }
    g->flags[0] &= ~kGraphUseLists;
    img.stage = "leaving SSA";
    g->LeaveSsa();
    corpus::PinInputs(g);
    img.stage = "allocation";
    g->AllocateRegisters();
    codeGen.Construct(g, 0);
    built = true;
    auto* hw = static_cast<HwAssembler*>(codeGen.emitter);
    img.stage = "emission";
    hw->StartProgram();
    for (IrBlock* b : Blocks(g)) hw->EmitBlock(b);
    img.stage = "layout";
    hw->Finish();
    const InstWordCodec& cd = hw->Codec();
    const int32_t filler = c.OpHwOpcode(25);
    CountAluGroups(cd, hw->aluWords.data, hw->aluWords.count, filler, &img);
    img.cfWords = hw->cfWords.count;
    const uint32_t cfEnd = hw->cfWords.count * 8, aluBytes = hw->aluWords.count * 8,
                   fetchBytes = hw->fetchWords.count * 16;
    img.bytes = hw->programSize[0][2] ? hw->programSize[0][2] : cfEnd + aluBytes + fetchBytes;
    img.padding = img.bytes - cfEnd - aluBytes - fetchBytes;
  } catch (CompileExit&) {
    img.code = c.resultCode ? c.resultCode : 0xFFFFFFFFu;
  }
  if (built) codeGen.Destroy();
  c.target = saved;
  c.holder = holder;
  return img;
}

void PrintImages(uint32_t kind) {
  std::printf("Emitted images on target kind %u: lanes holding an instruction per ALU group\n", kind);
  std::printf("%-32s %9s %9s %7s %7s %7s %7s %9s\n", "shader", "reference", "scheduled", "groups", "bytes",
              "padding", "cfwords", "compile");
  double sumRef = 0, sumSched = 0;
  uint32_t shaders = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    if (!Translate(sh, &il)) continue;
    const std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
    const Image ref = Emit(stream, sh.pixel, kind, false);
    const Image img = Emit(stream, sh.pixel, kind, true);
    const WholeCompile whole = CompileWhole(stream, sh.pixel, kind);
    char compiled[32];
    if (whole.result == 0) std::snprintf(compiled, sizeof compiled, "%u", whole.bytes);
    else std::snprintf(compiled, sizeof compiled, "result %u", whole.result);
    if (ref.code || img.code) {
      std::printf("%-32s stopped: internal code %u in %s (reference), %u in %s (scheduled); compile %s\n", sh.name,
                  ref.code, ref.code ? ref.stage : "-", img.code, img.code ? img.stage : "-", compiled);
      continue;
    }
    std::printf("%-32s %9.2f %9.2f %7u %7u %7u %7u %9s\n", sh.name, ref.Fill(), img.Fill(), img.groups, img.bytes,
                img.padding, img.cfWords, compiled);
    // A program without ALU code has no groups to fill.
    if (!img.groups) continue;
    sumRef += ref.Fill();
    sumSched += img.Fill();
    ++shaders;
  }
  if (shaders)
    std::printf("%-32s %9.2f %9.2f   (%u shaders)\n\n", "average over shaders", sumRef / shaders, sumSched / shaders,
                shaders);
  else
    std::printf("no shader reached an image\n\n");
}

// ---- time per IL instruction ----

std::vector<corpus::Shader> gCorpus;
std::vector<const corpus::Shader*> gTimed;

void Chain(benchmark::State& state) {
  const corpus::Shader& sh = *gTimed[size_t(state.range(0))];
  asmt::Buffer il;
  if (!Translate(sh, &il)) {
    state.SkipWithError("translation failed");
    return;
  }
  const std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
  for (auto _ : state) {
    const WholeCompile whole = CompileWhole(stream, sh.pixel, 13);
    // A compile that stops before its image measures nothing worth a ratio.
    if (whole.result) {
      state.SkipWithError(("stopped with result " + std::to_string(whole.result)).c_str());
      break;
    }
    benchmark::DoNotOptimize(whole.bytes);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * sh.ilInstructions);
}

}  // namespace

int main(int argc, char** argv) {
  vIlInitPixelOpTable();
  PrintImages(7);
  PrintImages(11);
  PrintImages(13);
  gCorpus = corpus::All();
  std::map<uint32_t, const corpus::Shader*> bySize;
  for (const corpus::Shader& sh : gCorpus) bySize.emplace(sh.ilInstructions, &sh);
  for (auto& [n, sh] : bySize) gTimed.push_back(sh);
  for (size_t k = 0; k < gTimed.size(); ++k) benchmark::RegisterBenchmark(gTimed[k]->name, Chain)->Arg(int64_t(k));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!gTimed.empty()) {
    std::printf("\nScCompilerCompile time per IL instruction against the smallest shader compiled whole (this run)\n");
    double base = 0;
    for (size_t k = 0; k < gTimed.size() && base <= 0; ++k)
      base = reporter.rates[std::string(gTimed[k]->name) + "/" + std::to_string(k)];
    for (size_t k = 0; k < gTimed.size(); ++k) {
      const double rate = reporter.rates[std::string(gTimed[k]->name) + "/" + std::to_string(k)];
      if (rate > 0 && base > 0) std::printf("%-32s %5u IL %8.2f\n", gTimed[k]->name, gTimed[k]->ilInstructions, base / rate);
      else std::printf("%-32s %5u IL  no image\n", gTimed[k]->name, gTimed[k]->ilInstructions);
    }
  }
  benchmark::Shutdown();
  return 0;
}
