// The compiler's pass report and the cost of SSA construction.
//
// Pass report: each corpus shader is translated to IL and IR, then taken through SSA construction,
// dead-code removal, block merging (options 43 and 44) and SSA destruction; the IR instruction
// count after each step is printed beside the totals, with the copies SSA destruction made as
// phi moves + cycle temporaries.
//
// Scope lookups: numbering looks each instruction up in every scope from its own block's down to
// the entry's; renaming with numbering, and renaming followed by one flat hash map over the same
// instructions, run over straight-line programs of 100, 1,000 and 10,000 sums and nests of 4, 16
// and 64 ifs, as ratios of renaming alone.
//
// Benchmark: phi placement over iterated frontiers, and renaming, can grow faster than the
// program. Dominators with frontiers and whole SSA construction run over chains of 10, 100 and
// 1,000 diamonds and loop nests of depth 1, 8 and 32, against one depth-first walk of the same
// graph, and are printed as ratios of that walk's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler_host.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_context.h"
#include "corpus.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ratio_reporter.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "value_context.h"

namespace {

using bench_host::Allocate;
using bench_host::Free;
using bench_host::ReadSetting;
using bench_host::Service;

// A context with the first generation's target, as the compiler's unit tests make it.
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

// The corpus tests' target: the generic first generation with the vertex or pixel type map.
struct ReportTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
};

uint32_t CountInstrs(const ShaderGraph* g) {
  uint32_t n = 0;
  for (const IrListNode* b = g->blocks.head.next; b && b->next; b = b->next)
    n += static_cast<const IrBlock*>(b)->CountPlainInstrs();
  return n;
}

struct ReportRow {
  uint32_t built, ssa, dead, merged, out, copies, cycles;
  uint32_t simplified, maxRuns;  // instructions simplified and the most rule runs one took
  uint64_t runs;
};

// Option 11: the per-instruction simplifier over every instruction in SSA form, as the numbering
// walk would run it.
void SimplifyAll(ShaderGraph* g, CompileContext& c, ReportRow* row) {
  for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) {
    auto* block = static_cast<IrBlock*>(b);
    if (!block->startMarker) continue;
    for (IrListNode* m = block->startMarker->next; m && m != block->endMarker; m = m->next) {
      auto* i = static_cast<IrInst*>(m);
      if (i->IsPhi() || i->IsLiteralDef() || i->Opcode() == kIrOpStartMarker || i->Opcode() == kIrOpEndMarker) continue;
      ValueContext* v = ValueContext::Create(i, kSelIdentity, c);
      if (!v->Simplify()) continue;
      ++row->simplified;
      row->runs += uint32_t(v->lastRuleRuns);
      if (uint32_t(v->lastRuleRuns) > row->maxRuns) row->maxRuns = uint32_t(v->lastRuleRuns);
    }
  }
}

// numbering: -1 leaves option 9 as the defaults have it, 0 clears it, 1 sets it (with the target's
// feature), so that renaming numbers each instruction and, with simplify, runs the simplifier.
// chains: option 13 on (the integer add and multiply chain rules of the simplify hooks).
bool ReportShader(const corpus::Shader& sh, ReportRow* row, bool simplify = false, int numbering = -1,
                  bool chains = false) {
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
  if (simplify) {
    c.SetOption(11);
    target.SetFeature(11);
  } else {
    c.ClearOption(11);
  }
  if (numbering == 0) c.ClearOption(9);
  if (chains) {
    c.SetOption(13);
    target.SetFeature(13);
  }
  bool done = false;
  try {
    ShaderGraph* g = NewTestGraphWithEntry(c);
    g->exitBlock = IrBlock::New<ExitBlock>(c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    c.freshCounter = 0x10000;
    std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
    g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), c));
    row->built = CountInstrs(g);
    // Set after the translation, whose expansion programs also read option 9.
    if (numbering == 1) {
      c.SetOption(9);
      target.SetFeature(9);
    }
    g->EnterSsa();
    if (simplify && numbering != 1) SimplifyAll(g, c, row);
    row->ssa = CountInstrs(g);
    g->flags[0] |= kGraphUseLists;
    g->RemoveDeadCode(false);
    row->dead = CountInstrs(g);
    g->MergeBlocks();
    g->flags[0] &= ~kGraphUseLists;
    row->merged = CountInstrs(g);
    g->LeaveSsa();
    row->out = CountInstrs(g);
    row->copies = g->phiCopyCount;
    row->cycles = g->phiCopyCycles;
    done = true;
  } catch (CompileExit&) {
    std::printf("%-32s ends with internal code %u\n", sh.name, c.resultCode);
  }
  c.target = saved;
  c.holder = holder;
  return done;
}

void PrintPassReport() {
  vIlInitPixelOpTable();
  std::printf("IR instructions per pass (options 43 and 44 on)\n");
  std::printf("%-32s %6s %6s %6s %6s %6s   %s\n", "shader", "built", "SSA", "dead", "merge", "out",
              "copies = moves + cycles");
  ReportRow total{};
  for (const corpus::Shader& sh : corpus::All()) {
    ReportRow r{};
    if (!ReportShader(sh, &r)) continue;
    std::printf("%-32s %6u %6u %6u %6u %6u   %u = %u + %u\n", sh.name, r.built, r.ssa, r.dead, r.merged, r.out,
                r.copies, r.copies - r.cycles, r.cycles);
    total.built += r.built, total.ssa += r.ssa, total.dead += r.dead, total.merged += r.merged;
    total.out += r.out, total.copies += r.copies, total.cycles += r.cycles;
  }
  std::printf("%-32s %6u %6u %6u %6u %6u   %u = %u + %u\n\n", "total", total.built, total.ssa, total.dead,
              total.merged, total.out, total.copies, total.copies - total.cycles, total.cycles);

  std::printf("IR instructions after SSA renaming, option 9 off and on (and on with option 11), and out of SSA form\n");
  std::printf("%-32s %6s %6s %6s %6s %6s %6s\n", "shader", "ssa", "ssa9", "ssa9+11", "out", "out9", "out9+11");
  ReportRow n0{}, n1{}, n2{};
  for (const corpus::Shader& sh : corpus::All()) {
    ReportRow a{}, b{}, d{};
    if (!ReportShader(sh, &a, false, 0) || !ReportShader(sh, &b, false, 1) || !ReportShader(sh, &d, true, 1)) continue;
    std::printf("%-32s %6u %6u %6u %6u %6u %6u\n", sh.name, a.ssa, b.ssa, d.ssa, a.out, b.out, d.out);
    n0.ssa += a.ssa, n1.ssa += b.ssa, n2.ssa += d.ssa, n0.out += a.out, n1.out += b.out, n2.out += d.out;
  }
  std::printf("%-32s %6u %6u %6u %6u %6u %6u\n\n", "total", n0.ssa, n1.ssa, n2.ssa, n0.out, n1.out, n2.out);

  std::printf("IR instructions after dead-code removal and out of SSA form, option 11 off and on (option 9 off)\n");
  std::printf("%-32s %6s %6s %6s %6s   %s\n", "shader", "dead", "dead11", "out", "out11",
              "rule runs per instruction (mean, most)");
  ReportRow off{}, on{};
  for (const corpus::Shader& sh : corpus::All()) {
    ReportRow a{}, b{};
    if (!ReportShader(sh, &a, false, 0) || !ReportShader(sh, &b, true, 0)) continue;
    std::printf("%-32s %6u %6u %6u %6u   %.2f, %u\n", sh.name, a.dead, b.dead, a.out, b.out,
                b.simplified ? double(b.runs) / b.simplified : 0.0, b.maxRuns);
    off.dead += a.dead, off.out += a.out, on.dead += b.dead, on.out += b.out;
    on.simplified += b.simplified, on.runs += b.runs;
    if (b.maxRuns > on.maxRuns) on.maxRuns = b.maxRuns;
  }
  std::printf("%-32s %6u %6u %6u %6u   %.2f, %u\n\n", "total", off.dead, on.dead, off.out, on.out,
              on.simplified ? double(on.runs) / on.simplified : 0.0, on.maxRuns);

  std::printf("IR instructions after renaming with numbering and option 11, and out of SSA form, option 13 off and on\n");
  std::printf("%-32s %6s %6s %6s %6s\n", "shader", "ssa", "ssa13", "out", "out13");
  ReportRow c0{}, c1{};
  for (const corpus::Shader& sh : corpus::All()) {
    ReportRow a{}, b{};
    if (!ReportShader(sh, &a, true, 1) || !ReportShader(sh, &b, true, 1, true)) continue;
    std::printf("%-32s %6u %6u %6u %6u\n", sh.name, a.ssa, b.ssa, a.out, b.out);
    c0.ssa += a.ssa, c0.out += a.out, c1.ssa += b.ssa, c1.out += b.out;
  }
  std::printf("%-32s %6u %6u %6u %6u\n\n", "total", c0.ssa, c1.ssa, c0.out, c1.out);
}

// ---- the benchmark graphs ----

enum Shape { kDiamonds = 0, kLoopNest = 1 };

struct GraphBuilder {
  CompileContext& c;
  ShaderGraph* g;
  IrListNode* last;
  uint32_t blocks = 1;
  explicit GraphBuilder(CompileContext& context) : c(context), g(NewTestGraphWithEntry(context)), last(g->entryBlock) {}
  template <class T = IrBlock, class... Args>
  T* Add(Args&&... args) {
    T* b = IrBlock::New<T>(c, std::forward<Args>(args)...);
    g->InsertBlockAfter(last, b);
    last = b;
    ++blocks;
    return b;
  }
  VirtualReg* R(int32_t n) { return g->regTable->FindOrCreate(0, n, 0); }
  void Def(IrBlock* b, int32_t d, int32_t s) {
    IrInst* i = IrInst::CreateDestSrc2(199, R(d), kSelAllWritten, R(s), kSelIdentity, R(d), kSelIdentity, c);
    g->AppendInstrToBlock(i, b);
  }
  void Init(int32_t regs) {
    for (int32_t r = 0; r < regs; ++r) {
      IrInst* i = IrInst::Create(48, c);
      i->BindOperandReg(0, R(r));
      i->sourceCount = 1;
      const uint32_t v[4] = {uint32_t(r), uint32_t(r), uint32_t(r), uint32_t(r)};
      i->SetSourceLiteralInt(g, 1, v);
      g->AppendInstrToBlock(i, g->entryBlock);
    }
  }
  // n diamonds in a row; each arm writes one of four registers.
  void Diamonds(int n) {
    Init(4);
    IrBlock* cur = g->entryBlock;
    for (int k = 0; k < n; ++k) {
      IrBlock* h = Add();
      IrBlock* t = Add();
      IrBlock* e = Add();
      IrBlock* j = Add();
      IrBlock::AddSuccessor(cur, h);
      IrBlock::AddSuccessor(h, t);
      IrBlock::AddSuccessor(h, e);
      IrBlock::AddSuccessor(t, j);
      IrBlock::AddSuccessor(e, j);
      Def(t, k % 4, (k + 1) % 4);
      Def(e, (k + 2) % 4, k % 4);
      cur = j;
    }
    g->exitBlock = Add<ExitBlock>();
    IrBlock::AddSuccessor(cur, g->exitBlock);
  }
  // Loops nested depth deep; every level's body writes its own register and the innermost one all.
  void LoopNest(int depth) {
    Init(depth + 1);
    IrBlock* cur = g->entryBlock;
    std::vector<IrBlock*> headers, outs;
    for (int d = 0; d < depth; ++d) {
      IrBlock* pre = Add();
      auto* h = Add<LoopHeaderBlock>();
      IrBlock* body = Add();
      IrBlock::AddSuccessor(cur, pre);
      IrBlock::AddSuccessor(pre, h);
      IrBlock::AddSuccessor(h, body);
      Def(body, d, d + 1);
      headers.push_back(h);
      cur = body;
    }
    for (int d = depth; d-- > 0;) {
      Def(cur, depth, d);
      IrBlock* latch = Add();
      IrBlock::AddSuccessor(cur, latch);
      IrBlock::AddSuccessor(latch, headers[size_t(d)]);
      IrBlock* out = Add();
      IrBlock::AddSuccessor(headers[size_t(d)], out);
      cur = out;
    }
    g->exitBlock = Add<ExitBlock>();
    IrBlock::AddSuccessor(cur, g->exitBlock);
  }
  // n sums in one block, reading the register written three sums before.
  void StraightLine(int n) {
    Init(8);
    for (int k = 0; k < n; ++k) Def(g->entryBlock, k % 8, (k + 5) % 8);
    g->exitBlock = Add<ExitBlock>();
    IrBlock::AddSuccessor(g->entryBlock, g->exitBlock);
  }
  // depth ifs, each inside the last one's arm, with four sums per arm and one after each join.
  void IfNest(int depth) {
    Init(4);
    IrBlock* cur = g->entryBlock;
    std::vector<IrBlock*> headers;
    for (int d = 0; d < depth; ++d) {
      IrBlock* h = Add();
      IrBlock* arm = Add();
      IrBlock::AddSuccessor(cur, h);
      IrBlock::AddSuccessor(h, arm);
      for (int k = 0; k < 4; ++k) Def(arm, (d + k) % 4, (d + k + 1) % 4);
      headers.push_back(h);
      cur = arm;
    }
    for (int d = depth; d-- > 0;) {
      IrBlock* join = Add();
      IrBlock::AddSuccessor(cur, join);
      IrBlock::AddSuccessor(headers[size_t(d)], join);
      Def(join, d % 4, (d + 2) % 4);
      cur = join;
    }
    g->exitBlock = Add<ExitBlock>();
    IrBlock::AddSuccessor(cur, g->exitBlock);
  }
};

// The reference for the scope lookups: one flat hash map over (opcode, source definitions),
// filled and probed once per instruction in block order.
struct FlatKey {
  uint32_t opcode;
  uintptr_t a, b;
  bool operator==(const FlatKey& o) const { return opcode == o.opcode && a == o.a && b == o.b; }
};
struct FlatKeyHash {
  size_t operator()(const FlatKey& k) const { return k.opcode * 31u ^ k.a * 2654435761u ^ (k.b << 7); }
};
uint32_t FlatLookups(const ShaderGraph* g) {
  std::unordered_map<FlatKey, const IrInst*, FlatKeyHash> seen;
  uint32_t hits = 0;
  for (const IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<const IrBlock*>(n);
    if (!b->startMarker) continue;
    for (const IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      FlatKey k{i->Opcode(), reinterpret_cast<uintptr_t>(i->SourceDef(1)), reinterpret_cast<uintptr_t>(i->SourceDef(2))};
      auto [it, fresh] = seen.emplace(k, i);
      hits += fresh ? 0 : 1;
    }
  }
  return hits;
}

enum LookupShape { kStraight = 0, kIfNest = 1 };
enum LookupStep { kRenameOnly = 0, kRenameNumber = 1, kRenameFlat = 2 };

void Lookups(benchmark::State& state) {
  const auto shape = LookupShape(state.range(0));
  const int size = int(state.range(1));
  const auto step = LookupStep(state.range(2));
  uint32_t instrs = 0;
  std::unique_ptr<Harness> h;
  for (auto _ : state) {
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>();
    h->c->ClearOption(7);
    // The lookups alone: no simplifier and no permuted reuse.
    h->c->ClearOption(10);
    h->c->ClearOption(11);
    if (step == kRenameNumber) {
      h->c->SetOption(9);
      h->c->target->SetFeature(9);
    } else {
      h->c->ClearOption(9);
    }
    GraphBuilder b(*h->c);
    shape == kStraight ? b.StraightLine(size) : b.IfNest(size);
    instrs = CountInstrs(b.g);
    state.ResumeTiming();
    b.g->EnterSsa();
    if (step == kRenameFlat) benchmark::DoNotOptimize(FlatLookups(b.g));
  }
  h.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * instrs);
}

void LookupArgs(benchmark::internal::Benchmark* b) {
  for (int step : {kRenameOnly, kRenameNumber, kRenameFlat}) {
    for (int n : {100, 1000, 10000}) b->Args({kStraight, n, step});
    for (int d : {4, 16, 64}) b->Args({kIfNest, d, step});
  }
}
BENCHMARK(Lookups)->Apply(LookupArgs);

enum Step { kWalk = 0, kDominators = 1, kSsa = 2 };

void Passes(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  const int size = int(state.range(1));
  const auto step = Step(state.range(2));
  uint32_t blocks = 0;
  // Each round's graph is made, and the previous one freed, while the clock stands.
  std::unique_ptr<Harness> h;
  for (auto _ : state) {
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>();
    h->c->ClearOption(7);
    h->c->ClearOption(9);
    GraphBuilder b(*h->c);
    shape == kDiamonds ? b.Diamonds(size) : b.LoopNest(size);
    blocks = b.blocks;
    state.ResumeTiming();
    if (step == kWalk) {
      DfsOrder order;
      order.Construct(b.g);
      order.Walk(b.g->entryBlock);
      order.Destroy();
    } else if (step == kDominators) {
      b.g->ComputeDominators();
    } else {
      b.g->EnterSsa();
    }
  }
  h.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * blocks);
}

void PassArgs(benchmark::internal::Benchmark* b) {
  for (int step : {kWalk, kDominators, kSsa}) {
    for (int n : {10, 100, 1000}) b->Args({kDiamonds, n, step});
    for (int d : {1, 8, 32}) b->Args({kLoopNest, d, step});
  }
}
BENCHMARK(Passes)->Apply(PassArgs);

}  // namespace

int main(int argc, char** argv) {
  PrintPassReport();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per block against one depth-first walk of the same graph (this run)\n");
  std::printf("%-18s %12s %12s\n", "graph", "dominators", "SSA in");
  auto ratio = [&](int shape, int n, int step) {
    auto key = [&](int s) {
      return "Passes/" + std::to_string(shape) + "/" + std::to_string(n) + "/" + std::to_string(s);
    };
    const double rate = reporter.rates[key(step)];
    return rate > 0 ? reporter.rates[key(kWalk)] / rate : 0.0;
  };
  for (int n : {10, 100, 1000})
    std::printf("%-18s %12.2f %12.2f\n", (std::to_string(n) + " diamonds").c_str(), ratio(kDiamonds, n, kDominators),
                ratio(kDiamonds, n, kSsa));
  for (int d : {1, 8, 32})
    std::printf("%-18s %12.2f %12.2f\n", ("loop nest " + std::to_string(d)).c_str(), ratio(kLoopNest, d, kDominators),
                ratio(kLoopNest, d, kSsa));
  std::printf("\ntime per instruction against renaming alone (this run): numbering's scope lookups and a flat\n"
              "hash map probed once per instruction\n");
  std::printf("%-18s %12s %12s\n", "graph", "numbering", "flat map");
  auto lookupRatio = [&](int shape, int n, int step) {
    auto key = [&](int s) {
      return "Lookups/" + std::to_string(shape) + "/" + std::to_string(n) + "/" + std::to_string(s);
    };
    const double rate = reporter.rates[key(step)];
    return rate > 0 ? reporter.rates[key(kRenameOnly)] / rate : 0.0;
  };
  for (int n : {100, 1000, 10000})
    std::printf("%-18s %12.2f %12.2f\n", (std::to_string(n) + " in a line").c_str(), lookupRatio(kStraight, n, kRenameNumber),
                lookupRatio(kStraight, n, kRenameFlat));
  for (int d : {4, 16, 64})
    std::printf("%-18s %12.2f %12.2f\n", ("if nest " + std::to_string(d)).c_str(), lookupRatio(kIfNest, d, kRenameNumber),
                lookupRatio(kIfNest, d, kRenameFlat));
  benchmark::Shutdown();
  return 0;
}
