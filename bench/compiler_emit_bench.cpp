// Emission figures.
//
// Image report: each corpus shader goes through ScCompilerCompile, and the report reads the image
// the driver's program-allocation callback receives. From the ALU clauses the CF words name (found
// as the whole-image disassembly finds them) it counts, per group, the lanes holding an
// instruction: the template NOPs, option 158's fillers and the literal words are not counted (the
// group-size statistics count the template NOP, so they are not this measure). The reference is the
// same compile with the scheduler's group model closing every group after its first instruction.
// Per shader it prints that fill for the reference and the schedule, the image bytes, the
// alignment padding between the sections and the CF words; a shader whose compile stops prints
// the external result and internal code it stopped with.
//
// Benchmark: end-to-end compile time (ScCompilerCompile on kind 13) per IL instruction over the
// corpus sizes, as ratios to the smallest shader of the same run that compiles whole.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "compiler/sc_interface.h"
#include "compiler_host.h"
#include "corpus.h"
#include "inst_word_codec.h"
#include "ratio_reporter.h"
#include "sc_compiler_internal.h"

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

// The reference schedule: the target's own group model, closing each group after its first ALU
// instruction (instructions that take no lane still join it, as they do in the real model).
template <class Base>
struct OneInstructionPerGroup : Base {
  using Base::Base;
  bool Fits(IrInst* inst) override { return (this->IsGroupEmpty() || this->LaneClass(inst) == 1) && Base::Fits(inst); }
  bool IsGroupFull() const override { return !this->IsGroupEmpty(); }
};

// Swaps the reference model in for the scheduling step only; emission keeps the target's own.
struct ReferenceSwap {
  ChipInfo* target = nullptr;
  AluGroupModel* own = nullptr;
  AluGroupModel* reference = nullptr;
  void Restore() {
    if (target && target->aluGroupModel == reference) target->aluGroupModel = own;
    delete reference;
    *this = {};
  }
} gSwap;

template <class Model>
AluGroupModel* MakeReference(CompileContext& c, const Model* own) {
  auto* r = new OneInstructionPerGroup<Model>(c, static_cast<ChipInfoGen1*>(c.target));
  r->forwarding = own->forwarding;
  r->control = own->control;
  r->Reset();
  return r;
}

// The compile the report reads: option 158's filler opcode as emission sees it, and for the
// reference the group model swapped in around scheduling.
bool gReference = false;
int32_t gFillerOp = -1;
void ImageObserver(CompileContext& c, const char* step) {
  if (std::strcmp(step, "EmitCode") == 0) gFillerOp = c.OpHwOpcode(25);
  if (!gReference) return;
  if (std::strcmp(step, "Schedule") == 0) {
    gSwap.Restore();
    AluGroupModel* own = c.target->aluGroupModel;
    AluGroupModel* ref = nullptr;
    if (auto* m3 = dynamic_cast<AluGroupModelHw3*>(own)) ref = MakeReference(c, m3);
    else if (auto* m = dynamic_cast<AluGroupModelHw*>(own)) ref = MakeReference(c, m);
    if (!ref) return;
    gSwap = {c.target, own, ref};
    c.target->aluGroupModel = ref;
  } else if (std::strcmp(step, "InsertBarrierBlock") == 0) {
    gSwap.Restore();
  }
}

// ScCompilerCompile as a family-8 layer asks for it: the stage's stack entries in the state record,
// an output record sized for the program information of the kind's generation.
struct WholeCompile {
  ScResult result = 0;
  uint32_t code = 0;  // the internal code of a compile that stopped
  uint32_t bytes = 0;
  ScProgramInfoPrefix info{};
};

WholeCompile CompileWhole(const std::vector<uint32_t>& stream, bool pixel, uint32_t kind,
                          void (*observer)(CompileContext&, const char*) = nullptr) {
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
  h->context->noteStep = observer;
  out.result = ScCompilerCompile(h, &in, head);
  out.code = h->context->resultCode;
  // A compile that stopped inside the scheduler never reached the step that hands the model back.
  gSwap.Restore();
  out.bytes = out.result == 0 ? uint32_t(gProgram.size()) : 0;
  std::memcpy(&out.info, record.data(), sizeof out.info);
  ScCompilerDestroy(h);
  return out;
}

struct Image {
  uint32_t groups = 0, lanes = 0;
  uint32_t bytes = 0, padding = 0, cfWords = 0;
  ScResult result = 0;
  uint32_t code = 0;
  const char* fault = nullptr;  // a layout the image does not hold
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

// The codec and the filler opcode of the kind's generation, as the compile selects them.
struct KindWords {
  InstWordCodecA a;
  InstWordCodecB b;
  InstWordCodecC cc;
  InstWordCodecD d;
  const InstWordCodec& For(uint32_t kind) const {
    if (kind == 13) return d;
    if (kind >= 11) return cc;
    return kind == 8 || kind == 10 ? static_cast<const InstWordCodec&>(b) : a;
  }
};

// One compile's image, read section by section as the program record places them: CF at 0, ALU at
// the next multiple of 256, fetch at the next multiple of 128; ALU clauses where the CF words say.
Image ReadImage(const std::vector<uint32_t>& stream, bool pixel, uint32_t kind, bool reference) {
  Image img;
  gReference = reference;
  gFillerOp = -1;
  const WholeCompile whole = CompileWhole(stream, pixel, kind, &ImageObserver);
  gReference = false;
  img.result = whole.result;
  img.code = whole.code;
  if (whole.result) return img;
  const ScProgramInfoPrefix& p = whole.info;
  const uint64_t cfEnd = uint64_t(p.cfSize) * 8, aluEnd = uint64_t(p.aluSize) * 8, fetchEnd = uint64_t(p.fetchSize) * 8;
  const uint64_t aluStart = aluEnd ? (cfEnd + 255) / 256 * 256 : cfEnd;
  const uint64_t fetchStart = fetchEnd ? (std::max(cfEnd, aluEnd) + 127) / 128 * 128 : std::max(cfEnd, aluEnd);
  const uint64_t used = cfEnd + (aluEnd ? aluEnd - aluStart : 0) + (fetchEnd ? fetchEnd - fetchStart : 0);
  if ((aluEnd && aluEnd < aluStart) || (fetchEnd && fetchEnd < fetchStart) || std::max({cfEnd, aluEnd, fetchEnd}) > gProgram.size() ||
      gProgram.size() % 8) {
    img.fault = "sections outside the image";
    return img;
  }
  img.bytes = uint32_t(gProgram.size());
  img.padding = uint32_t(img.bytes - used);
  img.cfWords = p.cfSize;
  static const KindWords codecs;
  const InstWordCodec& cd = codecs.For(kind);
  const int32_t filler = gFillerOp;
  const auto* words = reinterpret_cast<const uint32_t*>(gProgram.data());
  const size_t dwords = gProgram.size() / 4;
  for (uint32_t k = 0; k < p.cfSize; ++k) {
    const uint32_t* w = words + 2 * k;
    if (cd.GetCfKindBits(w) < 2 || cd.GetCfAluInst(w) == 12) continue;
    const size_t first = size_t(cd.GetCfAluAddr(w)) * 2, count = cd.GetCfAluCount(w) + 1;
    if (first + 2 * count > dwords) {
      img.fault = "ALU clause outside the image";
      return img;
    }
    CountAluGroups(cd, words + first, uint32_t(count), filler, &img);
  }
  return img;
}

void PrintImages(uint32_t kind) {
  std::printf("Compiled images on target kind %u: lanes holding an instruction per ALU group\n", kind);
  std::printf("%-32s %9s %9s %7s %7s %7s %7s %7s\n", "shader", "reference", "scheduled", "refgrp", "groups", "bytes",
              "padding", "cfwords");
  double sumRef = 0, sumSched = 0;
  uint32_t shaders = 0, compiled = 0, total = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    if (!Translate(sh, &il)) continue;
    ++total;
    const std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
    const Image ref = ReadImage(stream, sh.pixel, kind, true);
    const Image img = ReadImage(stream, sh.pixel, kind, false);
    if (ref.result || img.result || ref.fault || img.fault) {
      std::printf("%-32s stopped: reference result %u code %u%s%s, scheduled result %u code %u%s%s\n", sh.name,
                  ref.result, ref.code, ref.fault ? ": " : "", ref.fault ? ref.fault : "", img.result, img.code,
                  img.fault ? ": " : "", img.fault ? img.fault : "");
      continue;
    }
    ++compiled;
    char fills[2][16];
    for (int k = 0; k < 2; ++k) {
      const Image& m = k ? img : ref;
      if (m.groups) std::snprintf(fills[k], sizeof fills[k], "%.2f", m.Fill());
      else std::snprintf(fills[k], sizeof fills[k], "no ALU");
    }
    std::printf("%-32s %9s %9s %7u %7u %7u %7u %7u\n", sh.name, fills[0], fills[1], ref.groups, img.groups, img.bytes,
                img.padding, img.cfWords);
    // A program without ALU code has no groups to fill.
    if (!img.groups || !ref.groups) continue;
    sumRef += ref.Fill();
    sumSched += img.Fill();
    ++shaders;
  }
  if (shaders)
    std::printf("%-32s %9.2f %9.2f   (%u shaders with ALU code; %u of %u compiled)\n\n", "average over shaders",
                sumRef / shaders, sumSched / shaders, shaders, compiled, total);
  else
    std::printf("no shader reached an image (%u shaders)\n\n", total);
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
      else std::printf("%-32s %5u IL  no rate (stopped or not run)\n", gTimed[k]->name, gTimed[k]->ilInstructions);
    }
  }
  benchmark::Shutdown();
  return 0;
}
