// The shader core's cost: lanes x instructions per second of the model running a compiled corpus
// shader over 64 lanes, against vertices x instructions per second of a scalar interpreter of the
// same shader's tokens (the reference evaluator of the shader-core tests), printed as ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "ratio_reporter.h"
#include "reference_vs.h"
#include "sim/gpu/shader_core.h"

namespace {

using namespace sim::gpu;

constexpr ULONG kLanes = 64;
// Shaders the scalar interpreter runs whole.
const char* const kShaders[] = {"vs30 arithmetic, 8 live", "vs30 arithmetic, 16 live", "vs30 branches", "vs30 nested loops"};
constexpr ULONG kKinds[] = {8, 13};

struct Inputs {
  std::vector<ULONG> regs = std::vector<ULONG>(kLanes * 16 * 4), alu = std::vector<ULONG>(256 * 4),
                     loops = std::vector<ULONG>(64);
  std::vector<double> consts = std::vector<double>(256 * 4);
  Inputs() {
    for (size_t i = 0; i < regs.size(); ++i) {
      const float f = 0.25f + float(((i / 64) * 4 + i % 4) % 13) * 0.125f;
      std::memcpy(&regs[i], &f, 4);
    }
    for (size_t i = 0; i < alu.size(); ++i) {
      const float f = 0.03125f * float(1 + i % 5);
      std::memcpy(&alu[i], &f, 4);
      consts[i] = f;
    }
    for (size_t k = 0; k < loops.size(); ++k) loops[k] = (k % 2) ? 3u : (4u | (1u << 24));
  }
};

const corpus::Shader& Named(const char* name) {
  static const std::vector<corpus::Shader> all = corpus::All();
  for (const corpus::Shader& s : all)
    if (std::string(s.name) == name) return s;
  return all.front();
}

void ModelRun(benchmark::State& state, const char* name, ULONG kind) {
  const CorpusCompile c = CompileCorpusShader(Named(name), kind, nullptr);
  static const Inputs in;
  ShaderRun run;
  run.targetKind = kind;
  run.image = c.image.data();
  run.imageBytes = ULONG(c.image.size());
  run.laneCount = kLanes;
  run.inputs = in.regs.data();
  run.inputRegisters = 16;
  run.aluConstants = in.alu.data();
  run.aluConstantCount = 256;
  for (int b = 0; b < 16; ++b) run.constantBuffers[b] = in.alu.data(), run.constantBufferCount[b] = 256;
  run.loopConstants = in.loops.data();
  run.loopConstantCount = ULONG(in.loops.size());
  ShaderResult r;
  ULONGLONG items = 0;
  for (auto _ : state) {
    if (!RunShader(run, &r)) {
      state.SkipWithError(r.fault.text);
      return;
    }
    items += r.counts.laneInstructions;
  }
  state.SetItemsProcessed(int64_t(items));
  state.counters["vertices"] = benchmark::Counter(double(state.iterations()) * kLanes, benchmark::Counter::kIsRate);
}

void ScalarRun(benchmark::State& state, const char* name) {
  const corpus::Shader& sh = Named(name);
  static const Inputs in;
  ULONGLONG items = 0;
  for (auto _ : state) {
    ULONGLONG steps = 0;
    for (ULONG l = 0; l < kLanes; ++l) {
      shadertest::RefVertex v;
      for (int k = 0; k < 4; ++k) {
        float f;
        std::memcpy(&f, &in.regs[l * 64 + k], 4);
        v.in[k] = f;
      }
      v.c = reinterpret_cast<const double(*)[4]>(in.consts.data());
      shadertest::RunReferenceVs(sh.tokens, &v);
      if (!v.ok) {
        state.SkipWithError("the scalar interpreter does not run this shader");
        return;
      }
      steps += v.steps;
      benchmark::DoNotOptimize(v.out);
    }
    items += steps;
  }
  state.SetItemsProcessed(int64_t(items));
  state.counters["vertices"] = benchmark::Counter(double(state.iterations()) * kLanes, benchmark::Counter::kIsRate);
}


}  // namespace

int main(int argc, char** argv) {
  for (const char* name : kShaders) {
    benchmark::RegisterBenchmark((std::string("scalar/") + name).c_str(), ScalarRun, name);
    for (ULONG kind : kKinds)
      benchmark::RegisterBenchmark((std::string("model/") + name + "/kind " + std::to_string(kind)).c_str(), ModelRun,
                                   name, kind);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmodel / scalar interpreter of the tokens, run side by side (lanes x instructions per second; "
              "vertices per second):\n");
  for (const char* name : kShaders)
    for (ULONG kind : kKinds) {
      const std::string m = std::string("model/") + name + "/kind " + std::to_string(kind), s = std::string("scalar/") + name;
      const double ri = reporter.rates[s] > 0 ? reporter.rates[m] / reporter.rates[s] : 0.0;
      const double rv = reporter.counters[s]["vertices"] > 0 ? reporter.counters[m]["vertices"] / reporter.counters[s]["vertices"] : 0.0;
      std::printf("  %-28s kind %2lu  %.3f  %.3f\n", name, (unsigned long)kind, ri, rv);
    }
  return 0;
}
