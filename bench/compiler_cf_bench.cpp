// The optimiser's pass report and the cost of the control-flow sub-pipeline.
//
// Option report: the same compile with the default options, with options 17, 12 and 25 each off
// and with 29 on, instructions out of SSA form side by side.
//
// Pass report: each corpus shader is compiled on a family-8 kind (13) through the compile
// interface; a step observer counts the IR instructions after the IR build, after SSA
// construction, after each step of the control-flow sub-pipeline and after SSA destruction. The
// shader is compiled again with option 35 off; both columns of SSA destruction stand side by side,
// with the totals. A step that did not run shows "-".
//
// Rewrite report: the same compile with the rewrite rules' options 26, 27, 37, 71 and 80 all off
// and with each alone on, through the sub-pipeline's instruction and use-link walks.
//
// Benchmark: the sub-pipeline walks instructions and use links and reruns value numbering and
// dead-code removal, which can grow faster than the program. It runs on generated straight-line
// shaders of about 100, 1,000 and 10,000 IR instructions and on shaders of 1, 4 and 8 loops (each
// with a repeat inside), in SSA form, against one walk over the same IR that reads every source's
// definition, and is printed as ratios of that walk's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler_host.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_context.h"
#include "corpus.h"
#include "corpus_compile.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ratio_reporter.h"
#include "shader_graph.h"

namespace {

uint32_t CountInstrs(const ShaderGraph* g) {
  uint32_t n = 0;
  for (const IrListNode* b = g->blocks.head.next; b && b->next; b = b->next)
    n += static_cast<const IrBlock*>(b)->CountPlainInstrs();
  return n;
}

// ---- the pass report ----

// The sub-pipeline's steps in their order, with the report's column titles.
constexpr struct {
  const char* step;
  const char* title;
} kColumns[] = {{"HashedValues", "hash"},      {"HashedValuesAlt", "hash2"},  {"RemoveRedundantPhis", "phis"},
                {"CombineStores", "stcomb"},   {"RemoveDeadStores", "stdead"}, {"InstructionWalk", "walk"},
                {"SinkIntoArms", "sink"},      {"ControlFlowHook", "hook"},    {"PhiLoopRewrite", "count"},
                {"UnrollLoops", "unroll"},     {"AfterUnroll", "clean"},       {"ConvertToSelects", "select"},
                {"PackPartialDeclarations", "pack"}, {"UseLinkWalk", "links"}, {"RemoveDeadCode", "dead"},
                {"HashedValuesLast", "hash29"}};
constexpr size_t kSteps = sizeof kColumns / sizeof kColumns[0];

// The steps noted in one attempt, each with the instruction count when it was about to run; a
// step's own effect is the count at the note after it.
struct StepLog {
  bool option35 = true;
  int32_t optionOff = -1;  // an option cleared for the whole attempt, -1 none
  int32_t optionOn = -1;   // an option set for the whole attempt, -1 none
  std::vector<uint32_t> cleared, set;  // further options cleared and set (with the target's feature)
  std::vector<std::pair<std::string, uint32_t>> notes;
};
StepLog* gLog = nullptr;

void Observe(CompileContext& c, const char* step) {
  if (!gLog) return;
  const std::string s = step;
  if (s == "ResetShaderCounters") gLog->notes.clear();
  if (s == "EnterSsa" && !gLog->option35) c.ClearOption(35);
  if (s == "EnterSsa" && gLog->optionOff >= 0) c.ClearOption(uint32_t(gLog->optionOff));
  if (s == "EnterSsa" && gLog->optionOn >= 0) c.SetOption(uint32_t(gLog->optionOn));
  if (s == "EnterSsa") {
    for (uint32_t o : gLog->cleared) c.ClearOption(o);
    for (uint32_t o : gLog->set) c.SetOption(o), c.target->SetFeature(o);
  }
  if (c.graph && c.graph->entryBlock) gLog->notes.emplace_back(s, CountInstrs(c.graph));
}

// The count after the step noted as name: at the next note. -1 when the step did not run.
int64_t After(const StepLog& log, const std::string& name) {
  for (size_t k = 0; k + 1 < log.notes.size(); ++k)
    if (log.notes[k].first == name) return log.notes[k + 1].second;
  return -1;
}
int64_t At(const StepLog& log, const std::string& name) {
  for (const auto& [step, count] : log.notes)
    if (step == name) return count;
  return -1;
}

struct ReportRow {
  int64_t built = -1, ssa = -1, steps[kSteps], out = -1, outOff = -1;
  ReportRow() {
    for (int64_t& s : steps) s = -1;
  }
};

bool ReportShader(const corpus::Shader& sh, ReportRow* row) {
  for (bool on : {true, false}) {
    StepLog log;
    log.option35 = on;
    gLog = &log;
    const CorpusCompile r = CompileCorpusShader(sh, 13, Observe);
    gLog = nullptr;
    if (r.result != kScOk) {
      std::printf("%-32s ends with internal code %u (option 35 %s)\n", sh.name, r.internalCode, on ? "on" : "off");
      return false;
    }
    if (!on) {
      row->outOff = After(log, "LeaveSsa");
      continue;
    }
    row->built = At(log, "EnterSsa");
    row->ssa = After(log, "EnterSsa");
    for (size_t k = 0; k < kSteps; ++k) row->steps[k] = After(log, std::string("cf:") + kColumns[k].step);
    row->out = After(log, "LeaveSsa");
  }
  return true;
}

void PrintCell(int64_t v) {
  if (v < 0) std::printf(" %6s", "-");
  else std::printf(" %6lld", static_cast<long long>(v));
}

void PrintPassReport() {
  std::printf("IR instructions after each optimiser phase, compiled on kind 13 (option 35 on; last column off)\n");
  std::printf("%-28s %6s %6s", "shader", "built", "SSA");
  for (const auto& col : kColumns) std::printf(" %6s", col.title);
  std::printf(" %6s %6s\n", "out", "out-35");
  ReportRow total;
  auto add = [](int64_t& t, int64_t v) {
    if (v < 0) return;
    t = (t < 0 ? 0 : t) + v;
  };
  for (const corpus::Shader& sh : corpus::All()) {
    ReportRow r;
    if (!ReportShader(sh, &r)) continue;
    std::printf("%-28.28s", sh.name);
    PrintCell(r.built);
    PrintCell(r.ssa);
    for (int64_t v : r.steps) PrintCell(v);
    PrintCell(r.out);
    PrintCell(r.outOff);
    std::printf("\n");
    add(total.built, r.built);
    add(total.ssa, r.ssa);
    for (size_t k = 0; k < kSteps; ++k) add(total.steps[k], r.steps[k]);
    add(total.out, r.out);
    add(total.outOff, r.outOff);
  }
  std::printf("%-28s", "total");
  PrintCell(total.built);
  PrintCell(total.ssa);
  for (int64_t v : total.steps) PrintCell(v);
  PrintCell(total.out);
  PrintCell(total.outOff);
  std::printf("\n(a total adds the shaders in which the step ran)\n\n");
}

// Instructions out of SSA form per shader with the default options, then with the options of the
// decided ifs (17), of the branch facts (12) and of the hashed pass (25) each off, with the
// hashed pass's elimination (29, off by default) on, and with the simplifier (11) off.
void PrintOptionReport() {
  constexpr int32_t kOff[] = {-1, 17, 12, 25, -1, 11};
  constexpr int32_t kOn[] = {-1, -1, -1, -1, 29, -1};
  constexpr int kCols = 6;
  std::printf("IR instructions out of SSA form on kind 13: default options, each of 17, 12, 25 off, 29 on, 11 off\n");
  std::printf("%-28s %6s %6s %6s %6s %6s %6s\n", "shader", "dflt", "17off", "12off", "25off", "29on", "11off");
  int64_t total[kCols] = {};
  for (const corpus::Shader& sh : corpus::All()) {
    int64_t cells[kCols] = {-1, -1, -1, -1, -1, -1};
    for (int k = 0; k < kCols; ++k) {
      StepLog log;
      log.optionOff = kOff[k];
      log.optionOn = kOn[k];
      gLog = &log;
      const CorpusCompile r = CompileCorpusShader(sh, 13, Observe);
      gLog = nullptr;
      if (r.result == kScOk) cells[k] = After(log, "LeaveSsa");
    }
    if (cells[0] < 0) continue;
    std::printf("%-28.28s", sh.name);
    for (int k = 0; k < kCols; ++k) {
      PrintCell(cells[k]);
      if (cells[k] >= 0) total[k] += cells[k];
    }
    std::printf("\n");
  }
  std::printf("%-28s", "total");
  for (int64_t v : total) PrintCell(v);
  std::printf("\n\n");
}

// The rewrite rules' options through the real walks: all of 26, 27, 37, 71 and 80 off, then each
// alone on; instructions after the use-link walk and out of SSA form.
void PrintRewriteOptionReport() {
  constexpr uint32_t kRuleOptions[] = {26, 27, 37, 71, 80};
  constexpr int kCols = 6;
  std::printf("IR instructions after the use-link walk (and out of SSA form) on kind 13: rule options 26, 27, "
              "37, 71, 80 all off, then each alone on\n");
  std::printf("%-28s", "shader");
  std::printf(" %13s", "none");
  for (uint32_t o : kRuleOptions) std::printf(" %13u", o);
  std::printf("\n");
  int64_t walked[kCols] = {}, out[kCols] = {};
  for (const corpus::Shader& sh : corpus::All()) {
    int64_t w[kCols], o[kCols];
    bool ok = true;
    for (int k = 0; k < kCols; ++k) {
      StepLog log;
      for (int j = 0; j < 5; ++j) (j + 1 == k ? log.set : log.cleared).push_back(kRuleOptions[j]);
      gLog = &log;
      const CorpusCompile r = CompileCorpusShader(sh, 13, Observe);
      gLog = nullptr;
      w[k] = After(log, "cf:UseLinkWalk");
      o[k] = After(log, "LeaveSsa");
      if (r.result != kScOk) std::printf("%-28.28s ends with internal code %u (column %d)\n", sh.name, r.internalCode, k);
      ok = ok && r.result == kScOk && w[k] >= 0 && o[k] >= 0;
    }
    if (!ok) continue;
    std::printf("%-28.28s", sh.name);
    for (int k = 0; k < kCols; ++k) {
      std::printf(" %6lld (%4lld)", static_cast<long long>(w[k]), static_cast<long long>(o[k]));
      walked[k] += w[k];
      out[k] += o[k];
    }
    std::printf("\n");
  }
  std::printf("%-28s", "total");
  for (int k = 0; k < kCols; ++k)
    std::printf(" %6lld (%4lld)", static_cast<long long>(walked[k]), static_cast<long long>(out[k]));
  std::printf("\n\n");
}

// Swizzle folding into fetches (option 78) through the real walks: default options against option
// 78 off; instructions after the use-link walk and out of SSA form.
void PrintSwizzleFoldReport() {
  std::printf("IR instructions after the use-link walk (and out of SSA form) on kind 13: default, option 78 off\n");
  std::printf("%-28s %13s %13s\n", "shader", "default", "78 off");
  int64_t walked[2] = {}, out[2] = {};
  for (const corpus::Shader& sh : corpus::All()) {
    int64_t w[2], o[2];
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      StepLog log;
      if (k == 1) log.optionOff = 78;
      gLog = &log;
      const CorpusCompile r = CompileCorpusShader(sh, 13, Observe);
      gLog = nullptr;
      w[k] = After(log, "cf:UseLinkWalk");
      o[k] = After(log, "LeaveSsa");
      ok = ok && r.result == kScOk && w[k] >= 0 && o[k] >= 0;
    }
    if (!ok) continue;
    std::printf("%-28.28s %6lld (%4lld) %6lld (%4lld)\n", sh.name, static_cast<long long>(w[0]),
                static_cast<long long>(o[0]), static_cast<long long>(w[1]), static_cast<long long>(o[1]));
    for (int k = 0; k < 2; ++k) walked[k] += w[k], out[k] += o[k];
  }
  std::printf("%-28s %6lld (%4lld) %6lld (%4lld)\n\n", "total", static_cast<long long>(walked[0]),
              static_cast<long long>(out[0]), static_cast<long long>(walked[1]), static_cast<long long>(out[1]));
}

// ---- the benchmark ----

using bench_host::Allocate;
using bench_host::Free;
using bench_host::ReadSetting;
using bench_host::Service;

// The corpus tests' target: the generic first generation with the vertex type map.
struct BenchTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
};

// A context with the first generation's target, and a shader translated into it in SSA form.
struct Harness {
  CompileContext* c = nullptr;
  BenchTarget target;
  ChipInfo* saved = nullptr;
  ChipHolder* holder = nullptr;
  ShaderGraph* g = nullptr;
  explicit Harness(const std::vector<uint32_t>& il) {
    c = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    c->Construct(nullptr, &Allocate, &Free, 0, 0, &Service, &Service, &Service, &Service, &Service, &ReadSetting);
    c->SelectTarget(7);
    c->SetOptionDefaults();
    c->retry.context = c;
    saved = c->target;
    holder = c->holder;
    c->holder = nullptr;
    target.ilRegTypeMap = VertexRegTypeMap();
    target.opcodeHwTable = saved->opcodeHwTable;
    target.context = c;
    std::memcpy(target.ilOpTable, saved->ilOpTable, sizeof target.ilOpTable);
    target.subprograms = nullptr;
    c->target = &target;
    g = NewTestGraphWithEntry(*c);
    g->exitBlock = IrBlock::New<ExitBlock>(*c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    c->freshCounter = 0x10000;
    std::vector<uint32_t> stream(il);
    g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), *c));
    g->EnterSsa();
    g->flags[0] |= kGraphUseLists;
  }
  ~Harness() {
    c->target = saved;
    c->holder = holder;
    c->graph = nullptr;
    c->Release(true);
    std::free(c);
  }
};

// One walk over the IR in layout order that reads every source's definition.
uintptr_t WalkOnce(const ShaderGraph* g) {
  uintptr_t sum = 0;
  for (const IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<const IrBlock*>(n);
    if (!b->startMarker) continue;
    for (const IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      for (uint32_t s = 1; s <= i->sourceCount; ++s) sum += reinterpret_cast<uintptr_t>(i->SourceDef(s));
  }
  return sum;
}

enum Shape { kStraight = 0, kLoops = 1 };
enum Step { kWalk = 0, kPipeline = 1 };

std::vector<uint32_t> ShaderIl(Shape shape, int n) {
  // One IR instruction per arithmetic step, beside about 45 of set-up and sums (the table below
  // prints what came out).
  const std::vector<DWORD> tokens =
      shape == kStraight ? corpus::Arithmetic(8, uint32_t(n - 45), 11) : corpus::Loops(8, uint32_t(n), 4, 12);
  corpus::Shader sh{"bench", 0, false, tokens};
  asmt::Buffer il;
  if (!corpus::TranslateToIl(sh, &il)) return {};
  return std::vector<uint32_t>(il.b.pBegin, il.b.pBegin + il.b.cUsed);
}

std::map<std::string, uint32_t> gSizes;

void SubPipeline(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  const int n = int(state.range(1));
  const auto step = Step(state.range(2));
  const std::vector<uint32_t> il = ShaderIl(shape, n);
  // The walk leaves the graph as it was, so one graph serves every round; the sub-pipeline's graph
  // is made afresh, and the previous one freed, while the clock stands.
  std::unique_ptr<Harness> h = std::make_unique<Harness>(il);
  const uint32_t instrs = CountInstrs(h->g);
  for (auto _ : state) {
    if (step == kWalk) {
      benchmark::DoNotOptimize(WalkOnce(h->g));
      continue;
    }
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>(il);
    state.ResumeTiming();
    h->g->ControlFlowPipeline();
  }
  h.reset();
  gSizes[std::to_string(shape) + "/" + std::to_string(n)] = instrs;
  state.SetItemsProcessed(int64_t(state.iterations()) * instrs);
}

void SubPipelineArgs(benchmark::internal::Benchmark* b) {
  for (int step : {kWalk, kPipeline}) {
    for (int n : {100, 1000, 10000}) b->Args({kStraight, n, step});
    for (int n : {1, 4, 8}) b->Args({kLoops, n, step});
  }
}
BENCHMARK(SubPipeline)->Apply(SubPipelineArgs);

}  // namespace

int main(int argc, char** argv) {
  vIlInitPixelOpTable();
  PrintPassReport();
  PrintOptionReport();
  PrintRewriteOptionReport();
  PrintSwizzleFoldReport();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per instruction of the control-flow sub-pipeline against one walk over the same IR (this run)\n");
  std::printf("%-22s %10s %10s\n", "shader", "IR", "ratio");
  auto ratio = [&](int shape, int n) {
    auto key = [&](int s) {
      return "SubPipeline/" + std::to_string(shape) + "/" + std::to_string(n) + "/" + std::to_string(s);
    };
    const double rate = reporter.rates[key(kPipeline)];
    return rate > 0 ? reporter.rates[key(kWalk)] / rate : 0.0;
  };
  for (int n : {100, 1000, 10000})
    std::printf("%-22s %10u %10.1f\n", ("straight line " + std::to_string(n)).c_str(),
                gSizes[std::to_string(kStraight) + "/" + std::to_string(n)], ratio(kStraight, n));
  for (int n : {1, 4, 8})
    std::printf("%-22s %10u %10.1f\n", (std::to_string(n) + (n == 1 ? " loop" : " loops")).c_str(),
                gSizes[std::to_string(kLoops) + "/" + std::to_string(n)], ratio(kLoops, n));
  benchmark::Shutdown();
  return 0;
}
