// Scheduling figures.
//
// Fill report: each corpus shader is translated to IL and IR, taken into SSA form and cleaned of
// dead code, then scheduled; per shader the lanes holding an instruction per ALU group are
// printed, out of five (out of four on the third generation), for the reference schedule kept
// here (program order, one ALU instruction per group: the naive schedule every scheduler is
// measured against), for the same naive schedule of the program the model's legalisation makes
// (what the groups can issue: an instruction reading more constants than one group can is split
// or copied first, so the plain reference counts groups no hardware could issue) and for the
// compiler's ShaderGraph::Schedule, side by side. The ceiling is
// the fill of the fewest groups the shader's lanes need; the model's refusals while scheduling are
// counted by reason (clause room, lanes taken, indexing, operand reads).
//
// The averages are over the shaders that have ALU code; the refusals are summed over them.
//
// Benchmark: ShaderGraph::Schedule time per instruction over straight-line programs the benchmark
// builds at the corpus sizes and beyond (10 to 16,000 instructions: the ready-list insertion is
// linear per insertion, the 4,096-node windows bound it), printed as ratios to the 10-instruction
// program of the same run (medians over repetitions with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler_host.h"
#include "alu_group_model.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_context.h"
#include "corpus.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "ratio_reporter.h"
#include "sched_types.h"
#include "shader_graph.h"

namespace {

using bench_host::Allocate;
using bench_host::Free;
using bench_host::ReadSetting;
using bench_host::Service;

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

// The hardware targets' general-register limit comes with their IR hooks; 120 stands in for it.
// The target lends the selected chip's model, policy and tables.
struct ReportTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t TempRegisterLimit(CompileContext&) const override { return 120; }
  void Lend(ChipInfo* chip, CompileContext& c) {
    opcodeHwTable = chip->opcodeHwTable;
    aluGroupModel = chip->aluGroupModel;
    schedPolicy = chip->schedPolicy;
    context = &c;
    std::memcpy(ilOpTable, chip->ilOpTable, sizeof ilOpTable);
    std::memcpy(featureBits, chip->featureBits, sizeof featureBits);
    capabilityFlags = chip->capabilityFlags;
  }
  ~ReportTarget() override {
    aluGroupModel = nullptr;
    schedPolicy = nullptr;
    opcodeHwTable = nullptr;
  }
};

std::vector<IrBlock*> Blocks(ShaderGraph* g) {
  std::vector<IrBlock*> out;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
  return out;
}

struct Fill {
  uint32_t groups = 0, lanes = 0;
  // Fewest groups the shader's lanes need.
  uint32_t bestGroups = 0;
  uint32_t refusals[AluGroupModelHw::kRefuseReasons] = {};  // the model's, while scheduling
  int32_t splits = 0, copies = 0, forwards = 0;  // the scheduler's rewrites
  double Average() const { return groups ? double(lanes) / groups : 0.0; }
  double Ceiling() const { return bestGroups ? double(lanes) / bestGroups : 0.0; }
};

// Lanes the model gives one group's members.
uint32_t GroupLanes(AluGroupModelHw* m, const std::vector<IrInst*>& members, uint32_t laneCount) {
  m->Reset();
  for (IrInst* i : members) m->Place(i);
  uint32_t n = 0;
  for (uint32_t l = 0; l < laneCount; ++l) n += m->lane[l] != nullptr;
  m->Reset();
  return n;
}

bool IsAluGroupMember(AluGroupModelHw* m, const IrInst* i) {
  int32_t cls = m->LaneClass(i);
  return cls != 0 && cls != 1;
}

// The reference: program order, every ALU instruction alone in its group.
Fill ReferenceFill(ShaderGraph* g, AluGroupModelHw* m, uint32_t laneCount) {
  Fill f;
  for (IrBlock* b : Blocks(g)) {
    uint32_t lanes = 0;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked) || !IsAluGroupMember(m, i)) continue;
      ++f.groups;
      lanes += GroupLanes(m, {i}, laneCount);
    }
    f.lanes += lanes;
  }
  // Over the whole shader: scheduling moves entry and exit code into their neighbours.
  f.bestGroups = (f.lanes + laneCount - 1) / laneCount;
  return f;
}

// The groups the scheduler made: members joined by flag 0x4, the last with it clear.
Fill ScheduledFill(ShaderGraph* g, AluGroupModelHw* m, uint32_t laneCount) {
  Fill f;
  for (IrBlock* b : Blocks(g)) {
    std::vector<IrInst*> members;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked)) continue;
      if (IsAluGroupMember(m, i)) members.push_back(i);
      if (i->flags[0] & kIfJoinsNext) continue;
      if (!members.empty()) {
        ++f.groups;
        f.lanes += GroupLanes(m, members, laneCount);
      }
      members.clear();
    }
  }
  return f;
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

bool Report(const corpus::Shader& sh, uint32_t kind, Fill* reference, Fill* legal, Fill* scheduled, uint32_t* code) {
  asmt::Buffer il;
  if (!Translate(sh, &il)) return false;
  Harness h(kind);
  CompileContext& c = *h.c;
  c.SetOptionDefaults();
  c.retry.context = &c;
  ReportTarget target;
  ChipInfo* saved = c.target;
  ChipHolder* holder = c.holder;
  c.holder = nullptr;
  target.Lend(saved, c);
  target.ilRegTypeMap = sh.pixel ? PixelRegTypeMap() : VertexRegTypeMap();
  target.subprograms = nullptr;
  c.target = &target;
  c.SetOption(43);
  c.SetOption(44);
  auto* m = static_cast<AluGroupModelHw*>(saved->aluGroupModel);
  const uint32_t laneCount = kind == 13 ? 4 : 5;
  *code = 0;
  std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
  auto build = [&]() {
    ShaderGraph* g = NewTestGraphWithEntry(c);
    g->exitBlock = IrBlock::New<ExitBlock>(c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    c.freshCounter = 0x10000;
    g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), c));
    g->EnterSsa();
    g->flags[0] |= kGraphUseLists;
    g->RemoveDeadCode(false);
    g->MergeBlocks();
    return g;
  };
  try {
    // The naive schedule of what the groups can issue: the model's legalisation first, which
    // splits or copies what no group could read as written.
    ShaderGraph* lg = build();
    m->BeginGraph(lg);
    *legal = ReferenceFill(lg, m, laneCount);
    c.graph = nullptr;
    ShaderGraph* g = build();
    *reference = ReferenceFill(g, m, laneCount);
    for (uint32_t& r : m->refusals) r = 0;
    // ShaderGraph::Schedule's steps, keeping the scheduler for its rewrite counts.
    if (c.OptionOn(89)) g->BalanceChains();
    if (c.OptionOn(90)) g->ReorderForPressure();
    ListScheduler scheduler;
    scheduler.Run(g);
    scheduler.Destroy();
    *scheduled = ScheduledFill(g, m, laneCount);
    scheduled->splits = scheduler.splitCount;
    scheduled->copies = scheduler.copyCount;
    scheduled->forwards = scheduler.forwardCount;
    for (uint32_t k = 0; k < AluGroupModelHw::kRefuseReasons; ++k) scheduled->refusals[k] = m->refusals[k];
  } catch (CompileExit&) {
    *code = c.resultCode;
  }
  c.target = saved;
  c.holder = holder;
  return true;
}

void PrintFill(uint32_t kind) {
  const uint32_t lanes = kind == 13 ? 4 : 5;
  std::printf("ALU-group fill on target kind %u: lanes holding an instruction per group, out of %u\n", kind, lanes);
  std::printf("%-32s %7s %7s %7s %10s %10s %10s %10s   refusals: clause lanes index reads   splits copies forwards\n", "shader",
              "groups", "legal", "sched", "reference", "legal ref", "scheduled", "ceiling");
  double sumRef = 0, sumLegal = 0, sumSched = 0, sumCeil = 0;
  uint32_t refusals[AluGroupModelHw::kRefuseReasons] = {};
  uint32_t shaders = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    Fill ref, legal, sched;
    uint32_t code = 0;
    if (!Report(sh, kind, &ref, &legal, &sched, &code)) continue;
    if (code) {
      std::printf("%-32s internal code %u\n", sh.name, code);
      continue;
    }
    // A shader without ALU code has no groups to fill: it is listed, and left out of the average.
    if (!ref.groups || !sched.groups) {
      std::printf("%-32s %7u %7u %7u %10s\n", sh.name, ref.groups, legal.groups, sched.groups, "no ALU");
      continue;
    }
    std::printf("%-32s %7u %7u %7u %10.2f %10.2f %10.2f %10.2f %16u %5u %5u %5u %8d %6d %8d\n", sh.name, ref.groups,
                legal.groups, sched.groups, ref.Average(), legal.Average(), sched.Average(), ref.Ceiling(),
                sched.refusals[0], sched.refusals[1], sched.refusals[2], sched.refusals[3], sched.splits, sched.copies,
                sched.forwards);
    for (uint32_t k = 0; k < AluGroupModelHw::kRefuseReasons; ++k) refusals[k] += sched.refusals[k];
    sumRef += ref.Average();
    sumLegal += legal.Average();
    sumSched += sched.Average();
    sumCeil += ref.Ceiling();
    ++shaders;
  }
  if (shaders)
    std::printf("%-32s %7s %7s %7s %10.2f %10.2f %10.2f %10.2f %16u %5u %5u %5u\n\n",
                "average, shaders with ALU code", "", "", "", sumRef / shaders, sumLegal / shaders, sumSched / shaders,
                sumCeil / shaders, refusals[0], refusals[1], refusals[2], refusals[3]);
}

// ---- growing programs ----

// Straight-line code: each value writes some components and reads two of the eight before it.
void BuildProgram(CompileContext& c, ShaderGraph* g, uint32_t op, uint32_t size) {
  IrBlock* b = IrBlock::New<IrBlock>(c);
  g->InsertBlockAfter(g->entryBlock, b);
  IrBlock::AddSuccessor(g->entryBlock, b);
  std::mt19937 rng(size);
  std::vector<IrInst*> values;
  for (uint32_t n = 0; n < size; ++n) {
    IrInst* i = IrInst::Create(op, c);
    const uint32_t mask = 1 + rng() % 15;
    uint32_t sel = 0;
    for (uint32_t k = 0; k < 4; ++k) sel |= uint32_t((mask >> k & 1) ? 0 : 1) << (8 * k);
    i->SetOperandNumberType(0, int32_t(n), 0);
    i->ops[0].SetSelector(sel);
    i->defFlag = 1;
    i->sourceCount = 0;
    i->ClearFlags();
    i->SetFlag(kInstLinked);
    for (uint32_t s = 0; s < 2 && !values.empty(); ++s) {
      IrInst* def = values[values.size() - 1 - rng() % (values.size() < 8 ? values.size() : 8)];
      uint32_t k = ++i->sourceCount;
      i->EnsureOperand(k);
      i->SetSourceDefRaw(k, def);
      i->SetOperandNumberType(k, def->ops[0].number, 0);
      uint8_t first = 0;
      while (!def->DestWritesComponent(first)) ++first;
      i->SetOperandSwizzle(k, MakeSelector(first, first, first, first));
    }
    b->AppendInstr(i);
    values.push_back(i);
  }
}

constexpr uint32_t kOpAlu = 119;

void Scheduling(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  std::unique_ptr<Harness> h;
  ReportTarget target;
  for (auto _ : state) {
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>(7);
    CompileContext& c = *h->c;
    c.SetOptionDefaults();
    ChipInfo* saved = c.target;
    ChipHolder* holder = c.holder;
    c.holder = nullptr;
    target.Lend(saved, c);
    c.target = &target;
    ShaderGraph* g = NewTestGraphWithEntry(c);
    std::memset(c.opcodeTable[kOpAlu]->flags, 0, 8);
    c.opcodeTable[kOpAlu]->SetFlag(kFb0, 0x80);
    OpcodeHwRow& row = saved->opcodeHwTable[kOpAlu];
    row.flags = kRowGroupInst | kRowAlu;
    row.unitClass = 0;
    BuildProgram(c, g, kOpAlu, size);
    state.ResumeTiming();
    try {
      g->Schedule();
    } catch (CompileExit&) {
      state.SkipWithError("scheduling failed");
    }
    state.PauseTiming();
    c.target = saved;
    c.holder = holder;
    state.ResumeTiming();
  }
  h.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(Scheduling)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Arg(4000)->Arg(16000);

}  // namespace

int main(int argc, char** argv) {
  vIlInitPixelOpTable();
  PrintFill(7);
  PrintFill(11);
  PrintFill(13);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per instruction against the 10-instruction program (this run)\n");
  const double base = reporter.rates["Scheduling/10"];
  for (int n : {10, 100, 300, 1000, 4000, 16000}) {
    const double rate = reporter.rates["Scheduling/" + std::to_string(n)];
    std::printf("%6d instructions %8.2f\n", n, rate > 0 ? base / rate : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
