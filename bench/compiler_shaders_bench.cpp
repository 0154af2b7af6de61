// Compile figures of the shaders the differential runs prove on the GPU model, each compiled as the
// layers compile it (the differential harness's request, default options).
//
// Report, per target kind 5 to 13, over the compiler's corpus and over the generated programs of
// seed 0x5EED0148 (40 programs, every feature): the ALU-group fill of the images (lanes holding an
// instruction per group, read from the clauses as the model reads them), averaged over the programs
// that have ALU code, and the general registers the program records name (mean and most). Refused
// programs are counted apart.
//
// Benchmark: compile time per IL instruction on kinds 8 and 13, over the corpus shaders in order of
// size and over generated programs of growing size (statement budgets 4 to 512; the versions' own
// instruction limits keep them to a few hundred IL instructions), printed as ratios
// to the smallest program of the same family and kind in the same run: 1.00 everywhere is linear
// growth. With --benchmark_repetitions=N the rates are the medians of the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "differential.h"
#include "ratio_reporter.h"
#include "shader_generator.h"

namespace {

constexpr uint32_t kSeed = 0x5EED0148u;
constexpr uint32_t kGenerated = 40;
constexpr uint32_t kTimedKinds[] = {8, 13};
constexpr int kBudgets[] = {4, 8, 16, 32, 64, 128, 256, 512};

struct Program {
  std::string name;
  bool pixel = false;
  std::vector<DWORD> tokens;
  std::vector<uint32_t> il;
  uint32_t ilInstructions = 0;
};

bool Translate(const std::string& name, bool pixel, const std::vector<DWORD>& tokens, Program* out) {
  asmt::Buffer buffer;
  const corpus::Shader sh{"", 0, pixel, tokens};
  if (!corpus::TranslateToIl(sh, &buffer)) return false;
  *out = {name, pixel, tokens, std::vector<uint32_t>(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed),
          uint32_t(buffer.Lines().size())};
  return true;
}

std::vector<Program> Corpus() {
  std::vector<Program> out;
  for (const corpus::Shader& sh : corpus::All()) {
    Program p;
    if (Translate(sh.name, sh.pixel, sh.tokens, &p)) out.push_back(p);
  }
  return out;
}

std::vector<Program> Generated() {
  std::vector<Program> out;
  for (uint32_t index = 0; index < kGenerated; ++index) {
    const shadergen::Program g = shadergen::Generate(kSeed, index, shadergen::Features{});
    Program p;
    if (Translate("generated " + std::to_string(index), g.pixel, g.tokens, &p)) out.push_back(p);
  }
  return out;
}

struct KindFigures {
  uint32_t compiled = 0, refused = 0, withAlu = 0;
  double fillSum = 0;
  uint64_t regs = 0, maxRegs = 0;
};

void Report(const char* what, const std::vector<Program>& programs) {
  std::printf("%s (%zu programs): per target kind, lanes per ALU group (programs with ALU code) and registers\n", what,
              programs.size());
  std::printf("  kind  compiled  refused  with ALU   fill  registers: mean  most\n");
  for (uint32_t kind = 5; kind <= 13; ++kind) {
    KindFigures f;
    for (const Program& p : programs) {
      const difftest::Compiled c = difftest::CompileIl(p.il, p.tokens, p.pixel, kind, difftest::kDefault);
      if (c.result != kScOk || c.image.empty()) {
        ++f.refused;
        continue;
      }
      ++f.compiled;
      f.regs += c.regCount;
      f.maxRegs = std::max<uint64_t>(f.maxRegs, c.regCount);
      uint64_t groups = 0, lanes = 0;
      difftest::CountFill(c.image, kind, &groups, &lanes);
      // A program without ALU code has no group to fill: it would pull the average towards 0.
      if (!groups) continue;
      ++f.withAlu;
      f.fillSum += double(lanes) / double(groups);
    }
    std::printf("  %4u  %8u  %7u  %8u  %5.2f  %15.1f  %4llu\n", kind, f.compiled, f.refused, f.withAlu,
                f.withAlu ? f.fillSum / f.withAlu : 0.0, f.compiled ? double(f.regs) / f.compiled : 0.0,
                (unsigned long long)f.maxRegs);
  }
  std::printf("\n");
}

// ---- time per IL instruction ----

struct Timed {
  std::string family;  // "corpus" or "generated"
  const Program* program;
  uint32_t kind;
  std::string Name() const { return family + "/" + std::to_string(kind) + "/" + program->name; }
};
std::vector<Program> gCorpus, gGrowing;
std::vector<Timed> gTimed;

void Compile(benchmark::State& state) {
  const Timed& t = gTimed[size_t(state.range(0))];
  for (auto _ : state) {
    const difftest::Compiled c = difftest::CompileIl(t.program->il, t.program->tokens, t.program->pixel, t.kind,
                                                     difftest::kDefault);
    // A refused compile stops early and measures nothing worth a ratio.
    if (c.result != kScOk) {
      state.SkipWithError(("refused, code " + std::to_string(c.internalCode)).c_str());
      break;
    }
    benchmark::DoNotOptimize(c.image.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * t.program->ilInstructions);
}

// One generated program per statement budget: the largest of its first 16 indexes that compiles on
// every timed kind (a budget bounds a program's statements, it does not fix them).
std::vector<Program> Growing() {
  std::vector<Program> out;
  for (int budget : kBudgets) {
    shadergen::Features features;
    features.statements = budget;
    Program best;
    for (uint32_t index = 0; index < 16; ++index) {
      const shadergen::Program g = shadergen::Generate(kSeed + uint32_t(budget), index, features);
      Program p;
      if (!Translate("budget " + std::to_string(budget) + ", index " + std::to_string(index), g.pixel, g.tokens, &p) ||
          p.ilInstructions <= best.ilInstructions)
        continue;
      bool all = true;
      for (uint32_t kind : kTimedKinds)
        all &= difftest::CompileIl(p.il, p.tokens, p.pixel, kind, difftest::kDefault).result == kScOk;
      if (all) best = p;
    }
    if (best.ilInstructions) out.push_back(best);
  }
  // In order of size, as the ratios are read.
  std::stable_sort(out.begin(), out.end(), [](const Program& a, const Program& b) { return a.ilInstructions < b.ilInstructions; });
  return out;
}

void PrintRatios(const RatioReporter& reporter, const std::string& family, uint32_t kind) {
  std::printf("\n%s programs on kind %u: compile time per IL instruction against the smallest (this run)\n",
              family.c_str(), kind);
  double base = 0;
  for (size_t k = 0; k < gTimed.size(); ++k) {
    const Timed& t = gTimed[k];
    if (t.family != family || t.kind != kind) continue;
    // Runs are named by their registration name, argument and minimum time.
    const std::string prefix = t.Name() + "/" + std::to_string(k) + "/";
    auto it = reporter.rates.lower_bound(prefix);
    const bool found = it != reporter.rates.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    const double rate = found ? it->second : 0.0;
    if (base <= 0 && rate > 0) base = rate;
    if (rate > 0) std::printf("  %-34s %5u IL %8.2f\n", t.program->name.c_str(), t.program->ilInstructions, base / rate);
    else std::printf("  %-34s %5u IL  no rate (refused or not run)\n", t.program->name.c_str(), t.program->ilInstructions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vIlInitPixelOpTable();
  gCorpus = Corpus();
  Report("corpus", gCorpus);
  Report("generated, seed 0x5EED0148", Generated());
  std::multimap<uint32_t, const Program*> bySize;
  for (const Program& p : gCorpus) bySize.emplace(p.ilInstructions, &p);
  gGrowing = Growing();
  for (uint32_t kind : kTimedKinds) {
    for (const auto& [n, p] : bySize) gTimed.push_back({"corpus", p, kind});
    for (const Program& p : gGrowing) gTimed.push_back({"generated", &p, kind});
  }
  for (size_t k = 0; k < gTimed.size(); ++k)
    benchmark::RegisterBenchmark(gTimed[k].Name().c_str(), Compile)->Arg(int64_t(k))->MinTime(0.05);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (uint32_t kind : kTimedKinds) {
    PrintRatios(reporter, "corpus", kind);
    PrintRatios(reporter, "generated", kind);
  }
  benchmark::Shutdown();
  return 0;
}
