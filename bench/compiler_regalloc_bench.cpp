// Register allocation figures.
//
// Corpus report: each corpus shader is translated to IL and IR, taken into SSA form, cleaned of
// dead code, merged and taken out of SSA form, its inputs fixed to registers of their own
// (corpus_inputs.h), then allocated; per shader the registers used are
// printed against the lower bound ceil(peak live components / 4), the peak counted by this
// program's own per-component liveness of the allocated program, with the moves coalesced out of
// all moves, the spill iterations, the most values spilled in one iteration, any definition that
// overwrites a live component of another value in its register (the brute force's check), and the
// spill stores, reloads and recomputations left in the program. It runs the base allocator's
// operations and then the hardware generations' on the same target, each with a budget of 120
// general registers and with 8.
//
// Benchmark: allocation time per instruction over straight-line programs the benchmark builds at
// the corpus sizes and beyond (10 to 2,000 instructions), printed as ratios to the hardware
// allocation of the 100-instruction program of the same run, and as the hardware allocation's time
// against the base allocator's: the interference triangle grows with the square of the values.
// Then the corpus shaders of about 100 IL instructions and more, allocation alone timed, per IL
// instruction as a ratio to the smallest of them.
//
// Register strategies side by side: per corpus shader the registers that strategy 0 (the
// hardware generations' graph colouring) and strategy 1 (iterative interval allocation) use,
// against ceil(peak live components / 4) of the program before allocation (one bound for both),
// with their spill stores and reloads, at 120 and 8 registers; and the corpus allocation time per
// IL instruction of both as ratios to strategy 0 on the smallest timed shader of the same run.
// Strategy 2 (direct allocation on SSA form) allocates the shader in SSA form, with its own spill
// code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler_host.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_context.h"
#include "corpus.h"
#include "corpus_inputs.h"
#include "graph_fixture.h"
#include "il_reader.h"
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

struct Harness {
  CompileContext* c = nullptr;
  Harness() {
    c = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    c->Construct(nullptr, &Allocate, &Free, 0, 0, &Service, &Service, &Service, &Service, &Service, &ReadSetting);
    c->SelectTarget(7);
  }
  ~Harness() {
    c->graph = nullptr;
    c->Release(true);
    std::free(c);
  }
};

// The hardware generations' allocation, or with base the base allocator's operations on the same
// target, so both run side by side.
struct ReportTarget : ChipInfoGen1 {
  int32_t temps = 120;
  bool base = false;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t TempRegisterLimit(CompileContext&) const override { return temps; }
  void ComputeLiveness(RegAssigner* a, ShaderGraph* g, int32_t mode, CompileContext& c) override {
    base ? ChipInfo::ComputeLiveness(a, g, mode, c) : ChipInfoGen1::ComputeLiveness(a, g, mode, c);
  }
  void BuildInterference(RegAssigner* a, ShaderGraph* g, bool compress, CompileContext& c) override {
    base ? ChipInfo::BuildInterference(a, g, compress, c) : ChipInfoGen1::BuildInterference(a, g, compress, c);
  }
  void CoalesceRegisters(RegAssigner* a, ShaderGraph* g, bool retry, GrowArray* la, GrowArray* lb, IrBlock** order,
                         CompileContext& c) override {
    base ? ChipInfo::CoalesceRegisters(a, g, retry, la, lb, order, c)
         : ChipInfoGen1::CoalesceRegisters(a, g, retry, la, lb, order, c);
  }
  bool InsertSpillCode(ShaderGraph* g, RegAssigner* a) override {
    return base ? ChipInfo::InsertSpillCode(g, a) : ChipInfoGen1::InsertSpillCode(g, a);
  }
  int32_t LegaliseAluClauses(ShaderGraph* g, RegAssigner* a, int32_t x, int32_t y) override {
    return base ? 0 : ChipInfoGen1::LegaliseAluClauses(g, a, x, y);
  }
};
bool gBase = false;
int32_t gStrategy = 0;
// While the bound before allocation is counted: values keyed by number and fixed flag, no joins.
bool gBeforeAllocation = false;
// While a corpus shader is timed: the benchmark's state, running only around the allocation.
benchmark::State* gTimed = nullptr;

// ---- the benchmark's own per-component liveness ----

// Keyed by value number: the copies that leave SSA form write their phi's value from several places.
// A move the allocator coalesced away joins its two values into one.
using Live = std::set<std::pair<int32_t, uint32_t>>;
std::map<int32_t, int32_t> gJoined;
int32_t Joined(int32_t v) {
  for (auto it = gJoined.find(v); it != gJoined.end() && it->second != v; it = gJoined.find(v)) v = it->second;
  return v;
}

int32_t KeyOf(const IrInst* d) {
  return gBeforeAllocation ? ValueOf(d) * 2 + (d->TestFlag(kInstPrecoloured) ? 1 : 0) : Joined(ValueOf(d));
}

const IrInst* Resolve(const IrInst* d) {
  while (d && !d->TestFlag(kInstLinked) && d->IsMoveLike()) d = d->SourceDef(1);
  return d;
}

void Gen(const IrInst* i, Live& live) {
  for (uint32_t s = 1; s <= i->sourceCount; ++s) {
    const IrInst* d = Resolve(i->SourceDef(s));
    if (!d || !d->IsAllocatableDef()) continue;
    // A lane read from a component the value never writes holds nothing to keep.
    for (uint32_t k = 0; k < 4; ++k)
      if (uint32_t c = i->Operand(s)->selector[k]; c < 4 && IrInst::ComponentWrittenOnChain(d, c))
        live.insert({KeyOf(d), c});
  }
}

std::vector<IrBlock*> Blocks(ShaderGraph* g) {
  std::vector<IrBlock*> out;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
  return out;
}

// The peak, and in *conflicts the definitions that write a component another value holds live in
// the same register.
size_t PeakLiveComponents(ShaderGraph* g, uint32_t* conflicts) {
  std::vector<IrBlock*> blocks = Blocks(g);
  std::map<IrBlock*, Live> in, out;
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      IrBlock* b = *it;
      Live live;
      for (uint32_t k = 0; k < b->SuccessorCount(); ++k)
        if (IrBlock* s = b->Successor(k)) live.insert(in[s].begin(), in[s].end());
      out[b] = live;
      for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
        if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
        for (uint32_t k = 0; k < 4 && i->IsAllocatableDef(); ++k)
          if (i->DestWritesComponent(k)) live.erase({KeyOf(i), k});
        Gen(i, live);
      }
      if (live != in[b]) {
        in[b] = live;
        changed = true;
      }
    }
  }
  size_t peak = 0;
  for (IrBlock* b : blocks) {
    Live live = out[b];
    peak = live.size() > peak ? live.size() : peak;
    for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
      if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
      if (conflicts && i->IsAllocatableDef()) {
        const IrInst* source = i->IsSimpleMoveForAlloc() ? Resolve(i->SourceDef(1)) : nullptr;
        for (auto& [v, c] : live)
          if (v != Joined(ValueOf(i)) && (!source || v != Joined(ValueOf(source))) && i->DestWritesComponent(c) &&
              g->physRegTable[v] == g->AssignedRegister(i))
            ++*conflicts;
      }
      for (uint32_t k = 0; k < 4 && i->IsAllocatableDef(); ++k)
        if (i->DestWritesComponent(k)) live.erase({KeyOf(i), k});
      Gen(i, live);
      peak = live.size() > peak ? live.size() : peak;
    }
  }
  return peak;
}

// ---- corpus report ----

struct Row {
  uint32_t instrs = 0, regs = 0, bound = 0, moves = 0, coalesced = 0, spillIterations = 0, spilled = 0, conflicts = 0;
  uint32_t stores = 0, reloads = 0, remats = 0;
  uint32_t code = 0;
  uint32_t boundBefore = 0;  // from the program before allocation
};

bool Report(const corpus::Shader& sh, int32_t temps, Row* row) {
  asmt::Buffer il;
  DWORD ok = 0;
  if (sh.pixel) {
    IlPsState state{};
    ok = dIlTranslatePixelShader(ULONG(sh.tokens.size() * 4), sh.tokens.data(), &state, &il.b) == IL_PS_OK;
  } else {
    IlVsOptions options{};
    IlShaderCode code{ULONG(sh.tokens.size() * 4), sh.tokens.data()};
    ok = dIlTranslateVertexShader(&code, &options, &il.b);
  }
  if (ok != 1) return false;
  Harness h;
  CompileContext& c = *h.c;
  c.SetOptionDefaults();
  c.retry.context = &c;
  ReportTarget target;
  target.temps = temps;
  target.base = gBase;
  ChipInfo* saved = c.target;
  ChipHolder* holder = c.holder;
  c.holder = nullptr;
  target.ilRegTypeMap = sh.pixel ? PixelRegTypeMap() : VertexRegTypeMap();
  target.opcodeHwTable = saved->opcodeHwTable;
  target.context = &c;
  std::memcpy(target.ilOpTable, saved->ilOpTable, sizeof target.ilOpTable);
  target.subprograms = nullptr;
  c.target = &target;
  c.SetOption(43);
  c.SetOption(44);
  bool timing = false;
  try {
    ShaderGraph* g = NewTestGraphWithEntry(c);
    g->exitBlock = IrBlock::New<ExitBlock>(c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    c.freshCounter = 0x10000;
    std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
    g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), c));
    g->EnterSsa();
    g->flags[0] |= kGraphUseLists;
    g->RemoveDeadCode(false);
    g->MergeBlocks();
    g->flags[0] &= ~kGraphUseLists;
    // Strategy 2 allocates in SSA form and makes the phis' copies itself.
    if (gStrategy != 2) g->LeaveSsa();
    corpus::PinInputs(g);
    for (IrBlock* b : Blocks(g))
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
        if (!i->TestFlag(kInstLinked)) continue;
        ++row->instrs;
        row->moves += i->IsSimpleMoveForAlloc() ? 1 : 0;
      }
    std::vector<IrInst*> moves;
    for (IrBlock* b : Blocks(g))
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
        if (i->TestFlag(kInstLinked) && i->IsSimpleMoveForAlloc()) moves.push_back(i);
    gBeforeAllocation = true;
    row->boundBefore = uint32_t((PeakLiveComponents(g, nullptr) + 3) / 4);
    gBeforeAllocation = false;
    if (gTimed) {
      gTimed->ResumeTiming();
      timing = true;
    }
    if (gStrategy == 1) {
      c.registerStrategy = 1;
      g->AllocateRegistersIterative();
    } else if (gStrategy == 2) {
      c.registerStrategy = 2;
      ShaderGraph::AllocateRegistersDirect(c, g);
    } else {
      g->AllocateRegisters();
    }
    if (timing) {
      gTimed->PauseTiming();
      timing = false;
    }
    gJoined.clear();
    for (IrInst* m : moves)
      if (!m->TestFlag(kInstLinked))
        if (const IrInst* src = Resolve(m->SourceDef(1))) {
          int32_t a = Joined(ValueOf(m)), b = Joined(ValueOf(src));
          if (a != b) gJoined[a] = b;
        }
    std::set<int32_t> regs;
    // Strategies 1 and 2 write the register into the destination themselves.
    for (IrBlock* b : Blocks(g))
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
        if (i->TestFlag(kInstLinked) && i->IsAllocatableDef())
          regs.insert(gStrategy != 0 ? i->ops[0].number : g->AssignedRegister(i));
    for (IrBlock* b : Blocks(g))
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
        if (!i->TestFlag(kInstLinked)) continue;
        row->stores += i->Opcode() == 177 ? 1 : 0;
        row->reloads += i->Opcode() == 176 ? 1 : 0;
        row->remats += i->TestFlag(34) ? 1 : 0;  // flag word B 0x04: a recomputed definition
      }
    row->regs = uint32_t(regs.size());
    if (gStrategy == 0) row->bound = uint32_t((PeakLiveComponents(g, &row->conflicts) + 3) / 4);
    row->coalesced = uint32_t(g->coalescedMoves);
    row->spillIterations = uint32_t(g->spillIterations);
  } catch (CompileExit&) {
    if (timing) gTimed->PauseTiming();
    row->code = c.resultCode;
    if (c.graph) row->spillIterations = uint32_t(c.graph->spillIterations);
  }
  row->spilled = uint32_t(c.maxSpilledValues);
  c.target = saved;
  c.holder = holder;
  return true;
}

void PrintReport(int32_t temps) {
  std::printf("register allocation over the corpus, %d general registers, %s\n", temps,
              gBase ? "base allocator" : "hardware generations");
  std::printf("%-32s %6s %5s %5s %14s %6s %7s %9s %6s %7s %6s %s\n", "shader", "instrs", "regs", "bound",
              "moves coalesced", "spill", "spilled", "conflicts", "stores", "reloads", "remats", "result");
  Row total;
  for (const corpus::Shader& sh : corpus::All()) {
    Row r;
    if (!Report(sh, temps, &r)) continue;
    std::string result = r.code ? "internal code " + std::to_string(r.code) : "allocated";
    std::printf("%-32s %6u %5u %5u %7u of %5u %6u %7u %9u %6u %7u %6u %s\n", sh.name, r.instrs, r.regs, r.bound,
                r.coalesced, r.moves, r.spillIterations, r.spilled, r.conflicts, r.stores, r.reloads, r.remats,
                result.c_str());
    if (r.code) continue;
    total.instrs += r.instrs, total.regs += r.regs, total.bound += r.bound, total.moves += r.moves;
    total.coalesced += r.coalesced, total.spillIterations += r.spillIterations, total.spilled += r.spilled;
    total.conflicts += r.conflicts;
  }
  std::printf("%-32s %6u %5u %5u %7u of %5u %6u %7u %9u (allocated shaders)\n\n", "total", total.instrs, total.regs,
              total.bound, total.coalesced, total.moves, total.spillIterations, total.spilled, total.conflicts);
}

void PrintStrategies(int32_t temps) {
  std::printf("register strategies over the corpus, %d general registers; bound = ceil(peak live components / 4)\n"
              "before allocation\n", temps);
  std::printf("%-32s %5s | %5s %6s %7s %-8s | %5s %6s %7s %-8s | %5s %6s %7s %-8s\n", "shader", "bound", "s0reg",
              "stores", "reloads", "result", "s1reg", "stores", "reloads", "result", "s2reg", "stores", "reloads",
              "result");
  uint32_t bound = 0, regs[3] = {}, all = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    Row r[3];
    bool made = true;
    for (int32_t k = 0; k < 3 && made; ++k) {
      gStrategy = k;
      made = Report(sh, temps, &r[k]);
    }
    gStrategy = 0;
    if (!made) continue;
    auto result = [](const Row& x) { return x.code ? "code " + std::to_string(x.code) : std::string("ok"); };
    std::printf("%-32s %5u", sh.name, r[0].boundBefore);
    for (const Row& x : r) std::printf(" | %5u %6u %7u %-8s", x.regs, x.stores, x.reloads, result(x).c_str());
    std::printf("\n");
    if (r[0].code || r[1].code || r[2].code) continue;
    ++all;
    bound += r[0].boundBefore;
    for (int32_t k = 0; k < 3; ++k) regs[k] += r[k].regs;
  }
  std::printf("%-32s %5u | %5u %23s | %5u %23s | %5u (%u shaders all three allocated)\n\n", "total", bound, regs[0],
              "", regs[1], "", regs[2], all);
}

// ---- growing programs ----

constexpr uint32_t kOpAlu = 119, kOpRead = 120;

// Straight-line code: each value writes some components and reads two of the eight before it; a
// reader at the end keeps the last values live.
void BuildProgram(CompileContext& c, ShaderGraph* g, uint32_t size) {
  for (uint32_t op : {kOpAlu, kOpRead}) std::memset(c.opcodeTable[op]->flags, 0, 8);
  BumpArena* arena = c.ShaderArena();
  g->unusedRegs = BitVector::Create(128, arena);
  g->allocatableRegs = BitVector::Create(128, arena);
  std::memset(g->unusedRegs->words, 0xFF, 16);
  std::memset(g->allocatableRegs->words, 0xFF, 16);
  IrBlock* b = IrBlock::New<IrBlock>(c);
  g->InsertBlockAfter(g->entryBlock, b);
  IrBlock::AddSuccessor(g->entryBlock, b);
  std::mt19937 rng(size);
  std::vector<IrInst*> values;
  auto read = [&](IrInst* user, IrInst* def) {
    uint32_t k = ++user->sourceCount;
    user->EnsureOperand(k);
    user->SetSourceDefRaw(k, def);
    user->SetOperandNumberType(k, def->ops[0].number, 0);
    uint8_t first = 0;
    while (!def->DestWritesComponent(first)) ++first;
    user->SetOperandSwizzle(k, MakeSelector(first, 4, 4, 4));
  };
  for (uint32_t n = 0; n < size; ++n) {
    IrInst* i = IrInst::Create(n + 1 == size ? kOpRead : kOpAlu, c);
    const uint32_t mask = 1 + rng() % 15;
    uint32_t sel = 0;
    for (uint32_t k = 0; k < 4; ++k) sel |= uint32_t((mask >> k & 1) ? 0 : 1) << (8 * k);
    i->SetOperandNumberType(0, int32_t(n), n + 1 == size ? 3 : 0);
    i->ops[0].SetSelector(sel);
    i->defFlag = 1;
    i->sourceCount = 0;
    i->ClearFlags();
    i->SetFlag(kInstLinked);
    for (uint32_t s = 0; s < 2 && !values.empty(); ++s)
      read(i, values[values.size() - 1 - rng() % (values.size() < 8 ? values.size() : 8)]);
    b->AppendInstr(i);
    values.push_back(i);
  }
}

void Allocation(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  std::unique_ptr<Harness> h;
  ReportTarget target;
  target.base = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>();
    h->c->SetOptionDefaults();
    target.opcodeHwTable = h->c->target->opcodeHwTable;
    target.context = h->c;
    target.capabilityFlags = 0;  // no spilling: every program fits
    target.temps = 120;
    ChipInfo* saved = h->c->target;
    ChipHolder* holder = h->c->holder;
    h->c->holder = nullptr;
    h->c->target = &target;
    ShaderGraph* g = NewTestGraphWithEntry(*h->c);
    BuildProgram(*h->c, g, size);
    state.ResumeTiming();
    try {
      target.AllocateRegisters(g);
    } catch (CompileExit&) {
      state.SkipWithError("allocation failed");
    }
    state.PauseTiming();
    h->c->target = saved;
    h->c->holder = holder;
    state.ResumeTiming();
  }
  h.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(Allocation)->ArgsProduct({{10, 100, 300, 1000, 2000}, {0, 1}});

// One corpus shader allocated by the hardware generations' operations with 120 registers; only the
// allocation is timed, per IL instruction.
void CorpusAllocation(benchmark::State& state, const corpus::Shader* sh, int32_t strategy) {
  gBase = false;
  gStrategy = strategy;
  for (auto _ : state) {
    state.PauseTiming();
    Row row;
    gTimed = &state;
    Report(*sh, 120, &row);
    gTimed = nullptr;
    if (row.code) state.SkipWithError("allocation failed");
    state.ResumeTiming();
  }
  gStrategy = 0;
  state.SetItemsProcessed(int64_t(state.iterations()) * sh->ilInstructions);
}

// The corpus shaders of at least about 100 IL instructions: below that fixed costs hide the growth.
constexpr uint32_t kTimedCorpusMin = 90;

}  // namespace

int main(int argc, char** argv) {
  vIlInitPixelOpTable();
  for (bool base : {true, false}) {
    gBase = base;
    PrintReport(120);
    PrintReport(8);
  }
  gBase = false;
  PrintStrategies(120);
  PrintStrategies(8);
  const std::vector<corpus::Shader> shaders = corpus::All();
  const corpus::Shader* smallest = nullptr;
  for (const corpus::Shader& sh : shaders) {
    if (sh.ilInstructions < kTimedCorpusMin) continue;
    if (!smallest || sh.ilInstructions < smallest->ilInstructions) smallest = &sh;
    benchmark::RegisterBenchmark((std::string("Corpus/") + sh.name).c_str(), CorpusAllocation, &sh, 0);
    benchmark::RegisterBenchmark((std::string("Strategy1/") + sh.name).c_str(), CorpusAllocation, &sh, 1);
    benchmark::RegisterBenchmark((std::string("Strategy2/") + sh.name).c_str(), CorpusAllocation, &sh, 2);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per instruction against the hardware allocation of the 100-instruction program, and the\n"
              "hardware allocation's time against the base allocator's at the same size (this run)\n");
  const double base = reporter.rates["Allocation/100/0"];
  for (int n : {10, 100, 300, 1000, 2000}) {
    const double hw = reporter.rates["Allocation/" + std::to_string(n) + "/0"];
    const double plain = reporter.rates["Allocation/" + std::to_string(n) + "/1"];
    std::printf("%6d instructions %8.2f %8.2f\n", n, hw > 0 ? base / hw : 0.0, hw > 0 ? plain / hw : 0.0);
  }
  if (smallest && reporter.rates.count(std::string("Corpus/") + smallest->name)) {
    std::printf("\ncorpus allocation time per IL instruction against %s (%u IL instructions, this run)\n",
                smallest->name, smallest->ilInstructions);
    const double unit = reporter.rates[std::string("Corpus/") + smallest->name];
    for (const corpus::Shader& sh : shaders) {
      const double rate = reporter.rates[std::string("Corpus/") + sh.name];
      if (sh.ilInstructions >= kTimedCorpusMin && rate > 0)
        std::printf("%-32s %6u IL instructions %8.2f\n", sh.name, sh.ilInstructions, unit / rate);
    }
    std::printf("\ncorpus allocation time per IL instruction, strategies 0, 1 and 2, against strategy 0 on %s (this run)\n",
                smallest->name);
    for (const corpus::Shader& sh : shaders) {
      const double r0 = reporter.rates[std::string("Corpus/") + sh.name];
      const double r1 = reporter.rates[std::string("Strategy1/") + sh.name];
      const double r2 = reporter.rates[std::string("Strategy2/") + sh.name];
      if (sh.ilInstructions >= kTimedCorpusMin && r0 > 0)
        std::printf("%-32s %6u IL instructions %8.2f %8.2f %8.2f\n", sh.name, sh.ilInstructions, unit / r0,
                    r1 > 0 ? unit / r1 : 0.0, r2 > 0 ? unit / r2 : 0.0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
