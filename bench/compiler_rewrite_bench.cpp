// The rewrite rules and hooks: pass report and cost.
//
// Pass report: each corpus shader is translated to IL and IR, taken into SSA form with dead-code
// removal and walked once through the targets' rewrite hooks with none of options 26, 27, 37, 71
// and 80 on, then with each of them alone; IR instructions after dead-code removal are printed
// side by side.
//
// A second report: option 37 (chain combining) on against off, and the compare options 134-141
// on against off, the same way.
//
// Benchmark: chain depth and reassociation over one chain of 16, 256 and 4,096 adds and over a
// balanced tree of as many, and chain combining (literal folding, and rotation of a chain without
// literals) over the chains, each against one linear walk of the same adds and printed as a ratio
// of that walk's time: a ratio that grows with the size grows faster than the chain.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler_host.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_context.h"
#include "corpus.h"
#include "family_rules.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ratio_reporter.h"
#include "reg_table.h"
#include "shader_graph.h"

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

// Gives every instruction a use list naming its readers, as graph flag 0x40 promises.
void ListUses(ShaderGraph* g, CompileContext& c) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrListNode* m = b->startMarker->next; m != b->endMarker; m = m->next)
      static_cast<IrInst*>(m)->uses = GrowArray::Create(c.PassArena(), 2);
  }
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrListNode* m = b->startMarker->next; m != b->endMarker; m = m->next) {
      auto* i = static_cast<IrInst*>(m);
      for (uint32_t k = 1; k <= i->sourceCount; ++k)
        if (IrInst* d = i->SourceDef(k))
          if (d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(i));  // literals sit outside blocks
    }
  }
}


// One option of the rewrite rules on (or none): the instructions in block order, each through
// output-scale folding, the instruction hook and the fixed-write merge, then each of its use links
// through the use-link hook and the second fixed-write merge, until the real walk arrives.
constexpr uint32_t kRuleOptions[] = {26, 27, 37, 71, 80};
constexpr int kColumns = 6;  // none, then each option
constexpr uint32_t kCompareOptions[] = {134, 135, 136, 137, 138, 139, 140, 141};

void RunRewriteWalk(ShaderGraph* g, CompileContext& c) {
  std::vector<IrInst*> order;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrListNode* m = b->startMarker->next; m != b->endMarker; m = m->next) order.push_back(static_cast<IrInst*>(m));
  }
  ChipInfo* t = c.target;
  for (IrInst* i : order) {
    if (!i->TestFlag(kInstLinked)) continue;
    if (c.OptionOn(26)) i = IrInst::FoldScaleIntoOutput(i, c);
    t->RewriteInstruction(i, g);
    if (!i->TestFlag(kInstLinked)) continue;
    if (c.OptionOn(71) && i->TestFlag(kInstFixedA)) IrInst::MergeFixedWriteAmongUsers(i, g);
    for (uint32_t k = 1; k <= i->sourceCount && i->TestFlag(kInstLinked); ++k) {
      IrInst* d = i->SourceDef(k);
      if (!d || !d->TestFlag(kInstLinked) || d->IsLiteralDef()) continue;
      t->RewriteUseLink(i, k, d, g);
      if (c.OptionOn(71) && i->TestFlag(kInstFixedA) && i->TestFlag(kInstLinked))
        IrInst::MergeFixedWriteAmongRoots(i, g);
    }
  }
}

bool ReportShader(const corpus::Shader& sh, const std::vector<uint32_t>& on, uint32_t* instrs) {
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
  std::memcpy(target.featureBits, saved->featureBits, sizeof target.featureBits);
  target.subprograms = nullptr;
  c.target = &target;
  for (uint32_t o : kRuleOptions) c.ClearOption(o);
  for (uint32_t o : kCompareOptions) c.ClearOption(o);
  for (uint32_t o : on) c.SetOption(o), target.SetFeature(o);
  bool done = false;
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
    ListUses(g, c);
    RunRewriteWalk(g, c);
    g->RemoveDeadCode(false);
    *instrs = CountInstrs(g);
    done = true;
  } catch (CompileExit&) {
    std::printf("%-32s with %zu options on ends with internal code %u\n", sh.name, on.size(), c.resultCode);
  }
  c.target = saved;
  c.holder = holder;
  return done;
}

void PrintPassReport() {
  vIlInitPixelOpTable();
  std::printf("IR instructions after the rewrite walk and dead-code removal, each option alone\n");
  std::printf("%-32s %8s %8s %8s %8s %8s %8s\n", "shader", "none", "26", "27", "37", "71", "80");
  uint32_t total[kColumns] = {};
  for (const corpus::Shader& sh : corpus::All()) {
    uint32_t r[kColumns] = {};
    bool ok = true;
    for (int m = 0; m < kColumns; ++m) {
      std::vector<uint32_t> on;
      if (m > 0) on.push_back(kRuleOptions[m - 1]);
      ok = ReportShader(sh, on, &r[m]) && ok;
    }
    if (!ok) continue;
    std::printf("%-32s", sh.name);
    for (int m = 0; m < kColumns; ++m) {
      std::printf(" %8u", r[m]);
      total[m] += r[m];
    }
    std::printf("\n");
  }
  std::printf("%-32s", "total");
  for (uint32_t t : total) std::printf(" %8u", t);
  std::printf("\n\n");
}

// Chain combining, and the compare rules, each on against all off.
void PrintFamilyReport() {
  const std::vector<uint32_t> columns[3] = {{}, {37}, {std::begin(kCompareOptions), std::end(kCompareOptions)}};
  std::printf("IR instructions after the rewrite walk and dead-code removal: chains and compares\n");
  std::printf("%-32s %8s %8s %8s\n", "shader", "off", "37", "134-141");
  uint32_t total[3] = {};
  for (const corpus::Shader& sh : corpus::All()) {
    uint32_t r[3] = {};
    bool ok = true;
    for (int m = 0; m < 3; ++m) ok = ReportShader(sh, columns[m], &r[m]) && ok;
    if (!ok) continue;
    std::printf("%-32s %8u %8u %8u\n", sh.name, r[0], r[1], r[2]);
    for (int m = 0; m < 3; ++m) total[m] += r[m];
  }
  std::printf("%-32s %8u %8u %8u\n\n", "total", total[0], total[1], total[2]);
}

// ---- the benchmark IR: one chain of adds, or a balanced tree of them ----

struct Chains {
  CompileContext& c;
  ShaderGraph* g;
  IrInst* top = nullptr;
  uint32_t items = 0;
  explicit Chains(CompileContext& context) : c(context), g(NewTestGraphWithEntry(context)) { g->flags[0] |= kGraphSsa; }
  IrInst* Inst(uint32_t opcode) {
    IrInst* i = IrInst::Create(opcode, c);
    i->defFlag = 1;
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    i->SetOperandSwizzle(0, kSelAllWritten);
    g->entryBlock->AppendInstr(i);
    i->SetFlag(kInstLinked);
    return i;
  }
  IrInst* Add(IrInst* a, IrInst* b) {
    IrInst* i = Inst(17);
    for (uint32_t k = 1; k <= 2; ++k) {
      IrInst* d = k == 1 ? a : b;
      i->SetSourceDefRaw(k, d);
      i->SetOperandNumberType(k, d->OperandRegNumber(0), 0);
      i->SetOperandSwizzle(k, kSelIdentity);
      d->AddUse();
    }
    i->sourceCount = 2;
    ++items;
    return i;
  }
  void Chain(int n) {
    IrInst* x = Inst(118);
    IrInst* leaf = Inst(118);
    for (int k = 0; k < n; ++k) x = Add(leaf, x);
    top = x;
  }
  // A float literal of one value in every component.
  IrInst* Literal(float v) {
    IrInst* l = Inst(118);
    l->SetOperandNumberType(0, int32_t(l->id), kRegTypeLiteral);
    auto* words = reinterpret_cast<LiteralWords*>(l->classData);
    words->mask = 0xF;
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (uint32_t c = 0; c < 4; ++c) words->pairs[c] = {kLitFloat, bits};
    return l;
  }
  // x + 1 + 2 + ... : every link's leaf a literal.
  void LiteralChain(int n) {
    IrInst* x = Inst(118);
    for (int k = 0; k < n; ++k) x = Add(Literal(float(k % 7 + 1)), x);
    top = x;
  }
  IrInst* Tree(int n) {
    if (n <= 1) return Add(Inst(118), Inst(118));
    IrInst* left = Tree(n / 2);
    IrInst* right = Tree(n - 1 - n / 2 > 0 ? n - 1 - n / 2 : 1);
    return Add(left, right);
  }
};

enum Shape { kChain = 0, kTree = 1 };
enum Step { kWalk = 0, kDepth = 1, kReassoc = 2, kFold = 3, kRotate = 4 };

void ChainPasses(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  const int size = int(state.range(1));
  const auto step = Step(state.range(2));
  uint32_t items = 0;
  std::unique_ptr<Harness> h;
  for (auto _ : state) {
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>();
    Chains b(*h->c);
    if (step == kFold) b.LiteralChain(size);
    else if (shape == kChain) b.Chain(size);
    else b.top = b.Tree(size);
    if (step == kFold || step == kRotate) {
      h->c->SetOption(37);
      h->c->target->SetFeature(37);
    }
    if (step == kReassoc || step == kFold || step == kRotate) {
      ListUses(b.g, *h->c);
      b.g->flags[0] |= kGraphUseLists;
    }
    items = b.items;
    state.ResumeTiming();
    if (step == kWalk) {
      uint32_t n = 0;
      for (IrListNode* m = b.g->entryBlock->startMarker->next; m != b.g->entryBlock->endMarker; m = m->next)
        n += static_cast<IrInst*>(m)->sourceCount;
      benchmark::DoNotOptimize(n);
    } else if (step == kDepth) {
      IrInst* best = nullptr;
      int32_t bestDepth = 0;
      benchmark::DoNotOptimize(IrInst::ChainDepth(b.top, 0, b.g, &best, &bestDepth));
    } else if (step == kFold || step == kRotate) {
      benchmark::DoNotOptimize(family_rules::CombineChainConstants(nullptr, nullptr, b.top, *h->c));
    } else {
      for (IrListNode* m = b.g->entryBlock->startMarker->next; m != b.g->entryBlock->endMarker; m = m->next)
        IrInst::Reassociate(static_cast<IrInst*>(m), b.g);
    }
  }
  h.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * (items ? items : 1));
}

void ChainArgs(benchmark::internal::Benchmark* b) {
  for (int shape : {kChain, kTree})
    for (int n : {16, 256, 4096})
      for (int step : {kWalk, kDepth, kReassoc}) b->Args({shape, n, step});
  for (int n : {16, 256, 4096})
    for (int step : {kFold, kRotate}) b->Args({kChain, n, step});
}
BENCHMARK(ChainPasses)->Apply(ChainArgs);

}  // namespace

int main(int argc, char** argv) {
  PrintPassReport();
  PrintFamilyReport();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](int shape, int n, int step) {
    auto key = [&](int s) {
      return "ChainPasses/" + std::to_string(shape) + "/" + std::to_string(n) + "/" + std::to_string(s);
    };
    const double rate = reporter.rates[key(step)];
    return rate > 0 ? reporter.rates[key(kWalk)] / rate : 0.0;
  };
  std::printf("\ntime per add against one linear walk of the same adds (this run)\n");
  for (int shape : {kChain, kTree})
    for (int n : {16, 256, 4096})
      std::printf("%-6s %5d adds   chain depth %8.2f   reassociation %8.2f\n", shape == kChain ? "chain" : "tree", n,
                  ratio(shape, n, kDepth), ratio(shape, n, kReassoc));
  std::printf("\nchain combining against one linear walk of the same adds (this run)\n");
  for (int n : {16, 256, 4096})
    std::printf("chain  %5d adds   literal folding %8.2f   rotation %8.2f\n", n, ratio(kChain, n, kFold),
                ratio(kChain, n, kRotate));
  benchmark::Shutdown();
  return 0;
}
