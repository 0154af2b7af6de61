// The component and memory passes: pass report and cost.
//
// Pass report: each corpus shader is translated to IL and IR and taken into SSA form with dead-code
// removal ("off"); then the same with the channel split (phis only, and with option 72 per
// component) and component liveness, followed by dead-code removal, and the ALU pairing after
// them. IR instructions and written components are printed side by side. Store combining is
// reported over blocks of one-component buffer stores: stores before and after against
// ceil(offsets / 4).
//
// Benchmark: block liveness iterates to a fixed point over loop nests of depth 1, 4 and 16; lane
// balancing, ALU pairing, dead-store removal and store combining walk blocks of 16, 256 and 4,096
// ALU instructions or stores.
// Each runs against one linear walk of the same IR and is printed as a ratio of that walk's time,
// with the passes block liveness took.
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

// The first generation's target with a resource table of four entries, for the buffer stores.
struct StoreTarget : ChipInfoGen1 {
  int32_t HighestResourceIndex() const override { return 3; }
};

// A context with the first generation's target, as the compiler's unit tests make it.
struct Harness {
  CompileContext* c = nullptr;
  StoreTarget stores;
  ChipInfo* saved = nullptr;
  ChipHolder* holder = nullptr;
  Harness() {
    c = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    c->Construct(nullptr, &Allocate, &Free, 0, 0, &Service, &Service, &Service, &Service, &Service, &ReadSetting);
    c->SelectTarget(7);
  }
  // Puts the store target in place of the stock one for the rest of the harness's life.
  void UseStoreTarget() {
    saved = c->target;
    holder = c->holder;
    c->holder = nullptr;
    stores.opcodeHwTable = saved->opcodeHwTable;
    stores.context = c;
    std::memcpy(stores.ilOpTable, saved->ilOpTable, sizeof stores.ilOpTable);
    std::memcpy(stores.featureBits, saved->featureBits, sizeof stores.featureBits);
    c->target = &stores;
  }
  ~Harness() {
    if (saved) {
      c->target = saved;
      c->holder = holder;
    }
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

uint32_t CountWritten(const ShaderGraph* g) {
  uint32_t n = 0;
  for (const IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) {
    auto* block = static_cast<const IrBlock*>(b);
    if (!block->startMarker) continue;
    for (const IrListNode* m = block->startMarker->next; m && m != block->endMarker; m = m->next)
      n += static_cast<const IrInst*>(m)->DestWriteCount();
  }
  return n;
}

enum Mode { kOff = 0, kPhis = 1, kPerComponent = 2, kPairing = 3 };
constexpr int kModes = 4;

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

struct Counts {
  uint32_t instrs, written;
};

bool ReportShader(const corpus::Shader& sh, Mode mode, Counts* row) {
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
  bool done = false;
  try {
    ShaderGraph* g = NewTestGraphWithEntry(c);
    g->exitBlock = IrBlock::New<ExitBlock>(c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    c.freshCounter = 0x10000;
    std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
    g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), c));
    g->EnterSsa();
    if (mode != kOff) {
      g->SplitChannelsPass(mode == kPerComponent, false);
      g->Pass21b();
    }
    g->flags[0] |= kGraphUseLists;
    g->RemoveDeadCode(false);
    if (mode == kPairing) {
      ListUses(g, c);
      g->Pass24();
      g->RemoveDeadCode(false);
    }
    row->instrs = CountInstrs(g);
    row->written = CountWritten(g);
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
  std::printf("IR instructions / written components after dead-code removal\n");
  std::printf("%-32s %14s %14s %14s %14s\n", "shader", "off", "split+21b", "72+split+21b", "split+21b+24");
  Counts total[kModes] = {};
  for (const corpus::Shader& sh : corpus::All()) {
    Counts r[kModes] = {};
    bool ok = true;
    for (int m = 0; m < kModes; ++m) ok = ok && ReportShader(sh, Mode(m), &r[m]);
    if (!ok) continue;
    std::printf("%-32s", sh.name);
    for (int m = 0; m < kModes; ++m) {
      std::printf(" %7u / %4u", r[m].instrs, r[m].written);
      total[m].instrs += r[m].instrs, total[m].written += r[m].written;
    }
    std::printf("\n");
  }
  std::printf("%-32s", "total");
  for (const Counts& t : total) std::printf(" %7u / %4u", t.instrs, t.written);
  std::printf("\n\n");
}

// ---- the benchmark IR ----

struct Builder {
  CompileContext& c;
  ShaderGraph* g;
  IrListNode* last;
  uint32_t items = 0;
  explicit Builder(CompileContext& context) : c(context), g(NewTestGraphWithEntry(context)), last(g->entryBlock) {}
  IrBlock* Add() {
    IrBlock* b = IrBlock::New<IrBlock>(c);
    g->InsertBlockAfter(last, b);
    last = b;
    return b;
  }
  IrInst* Inst(IrBlock* b, uint32_t opcode, int32_t dest, int32_t type, uint32_t mask) {
    IrInst* i = IrInst::Create(opcode, c);
    i->defFlag = 1;
    i->SetOperandNumberType(0, dest, type);
    i->SetOperandSwizzle(0, mask);
    b->AppendInstr(i);
    i->SetFlag(kInstLinked);
    ++items;
    return i;
  }
  void Read(IrInst* user, uint32_t k, IrInst* def, uint32_t selector) {
    user->SetSourceDefRaw(k, def);
    user->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
    user->SetOperandSwizzle(k, selector);
    def->AddUse();
    if (k > user->sourceCount) user->sourceCount = k;
  }
  // Loops nested depth deep over temporaries by number; every level reads the next one's value.
  void LoopNest(int depth) {
    IrBlock* cur = g->entryBlock;
    std::vector<IrBlock*> headers;
    for (int d = 0; d < depth; ++d) {
      IrBlock* h = Add();
      IrBlock* body = Add();
      IrBlock::AddSuccessor(cur, h);
      IrBlock::AddSuccessor(h, body);
      IrInst* i = Inst(body, 17, d, 0, kSelAllWritten);
      i->SetOperandNumberType(1, d + 1, 0);
      i->SetOperandNumberType(2, d, 0);
      i->sourceCount = 2;
      headers.push_back(h);
      cur = body;
    }
    for (int d = depth; d-- > 0;) {
      IrInst* i = Inst(cur, 17, d + 1, 0, kSelAllWritten);
      i->SetOperandNumberType(1, d, 0);
      i->sourceCount = 1;
      IrBlock* latch = Add();
      IrBlock::AddSuccessor(cur, latch);
      IrBlock::AddSuccessor(latch, headers[size_t(d)]);
      IrBlock* out = Add();
      IrBlock::AddSuccessor(headers[size_t(d)], out);
      cur = out;
    }
  }
  // n scalar additions, each reading the two before it.
  void Scalars(int n) {
    g->flags[0] |= kGraphSsa;
    IrInst* a = Inst(g->entryBlock, 118, 0, 0, kSelAllWritten);
    IrInst* b = a;
    for (int k = 0; k < n; ++k) {
      IrInst* i = Inst(g->entryBlock, 17, 0, 0, MakeSelector(0, 1, 1, 1));
      i->SetOperandNumberType(0, int32_t(i->id), 0);
      Read(i, 1, a, kSelReplicateX);
      Read(i, 2, b, kSelReplicateX);
      a = b;
      b = i;
    }
  }
  // n indexed-temporary stores in one chain, to elements 0 .. 7 in turn, each writing x.
  void Stores(int n) {
    g->flags[0] |= kGraphSsa;
    IrInst* value = Inst(g->entryBlock, 118, 0, 0, kSelAllWritten);
    IrInst* prev = value;
    for (int k = 0; k < n; ++k) {
      IrInst* s = Inst(g->entryBlock, 177, 1, 64, MakeSelector(0, 1, 1, 1));
      Read(s, 1, value, kSelIdentity);
      const uint32_t v[4] = {uint32_t(k % 8), uint32_t(k % 8), uint32_t(k % 8), uint32_t(k % 8)};
      s->SetSourceLiteralInt(g, 2, v);
      Read(s, 3, prev, kSelIdentity);
      prev = s;
    }
    prev->AddUse();
  }
  // n one-component buffer stores (IR 350) to resource 1 in one chain, at offsets 0, gap, 2 gap ..
  void BufferStores(int n, int gap) {
    g->flags[0] |= kGraphSsa;
    g->resourceTable = static_cast<IlResourceEntry*>(c.PassArena()->AllocZeroed(4, sizeof(IlResourceEntry)));
    g->resourceTable[1].kind = 1;
    g->resourceTable[1].format = 5;
    IrInst* value = Inst(g->entryBlock, 118, 0, 0, kSelAllWritten);
    value->SetOperandNumberType(0, int32_t(value->id), 0);
    IrInst* prev = value;
    for (int k = 0; k < n; ++k) {
      IrInst* s = Inst(g->entryBlock, 350, 1, 64, kSelAllWritten);
      Read(s, 1, value, MakeSelector(uint32_t(k % 4), 4, 4, 4));
      s->EnsureOperand(2)->SetSelector(kSelReplicateX);
      const uint32_t v[4] = {uint32_t(k * gap), uint32_t(k * gap), uint32_t(k * gap), uint32_t(k * gap)};
      s->SetSourceLiteralInt(g, 2, v);
      Read(s, 3, prev, kSelIdentity);
      s->SetAuxWord(1);
      s->classData[5] = 4;
      prev = s;
    }
  }
  uint32_t Count(uint32_t opcode) const {
    uint32_t n = 0;
    for (IrListNode* m = g->entryBlock->startMarker->next; m != g->entryBlock->endMarker; m = m->next)
      n += static_cast<IrInst*>(m)->Opcode() == opcode;
    return n;
  }
};

// Stores before and after combining against the least number of four-component stores.
void PrintStoreReport() {
  std::printf("store combining: one-component stores at offsets 0 .. n-1 (gap 1) and 0, 2, .. (gap 2)\n");
  std::printf("%6s %4s %8s %8s %14s\n", "stores", "gap", "before", "after", "ceil(n/4)");
  for (int gap : {1, 2})
    for (int n : {4, 16, 256}) {
      Harness h;
      h.UseStoreTarget();
      Builder b(*h.c);
      b.BufferStores(n, gap);
      b.g->LayoutOrder();
      ListUses(b.g, *h.c);
      b.g->flags[0] |= kGraphUseLists;
      const uint32_t before = b.Count(350);
      b.g->CombineStoresPass();
      std::printf("%6d %4d %8u %8u %14d\n", n, gap, before, b.Count(350), (n + 3) / 4);
    }
  std::printf("\n");
}

enum Step { kWalk = 0, kLiveness = 1, kLanes = 2, kDeadStores = 3, kPairing24 = 4, kCombining = 5 };
enum Shape { kLoops = 0, kScalars = 1, kStoreChain = 2, kBufferStores = 3 };

uint32_t gLivenessPasses[32] = {};

void Passes(benchmark::State& state) {
  const auto shape = Shape(state.range(0));
  const int size = int(state.range(1));
  const auto step = Step(state.range(2));
  uint32_t items = 0;
  std::unique_ptr<Harness> h;
  for (auto _ : state) {
    state.PauseTiming();
    h.reset();
    h = std::make_unique<Harness>();
    if (shape == kBufferStores) h->UseStoreTarget();
    Builder b(*h->c);
    if (shape == kLoops) b.LoopNest(size);
    else if (shape == kScalars) b.Scalars(size);
    else if (shape == kStoreChain) b.Stores(size);
    else b.BufferStores(size, 1);
    b.g->LayoutOrder();
    if (step == kPairing24 || step == kCombining) {
      ListUses(b.g, *h->c);
      b.g->flags[0] |= kGraphUseLists;
    }
    items = b.items;
    state.ResumeTiming();
    if (step == kWalk) {
      uint32_t n = 0;
      for (IrListNode* bl = b.g->blocks.head.next; bl && bl->next; bl = bl->next) {
        auto* block = static_cast<IrBlock*>(bl);
        for (IrListNode* m = block->startMarker->next; m != block->endMarker; m = m->next)
          n += static_cast<IrInst*>(m)->sourceCount;
      }
      benchmark::DoNotOptimize(n);
    } else if (step == kLiveness) {
      b.g->LiveValuesPass();
      if (size < 32) gLivenessPasses[size] = b.g->liveValueIterations;
    } else if (step == kLanes) {
      b.g->ValueRangesPass();
    } else if (step == kPairing24) {
      b.g->Pass24();
    } else if (step == kCombining) {
      b.g->CombineStoresPass();
    } else {
      b.g->RemoveDeadStoresPass();
    }
  }
  h.reset();
  state.SetItemsProcessed(int64_t(state.iterations()) * (items ? items : 1));
}

void PassArgs(benchmark::internal::Benchmark* b) {
  for (int d : {1, 4, 16})
    for (int step : {kWalk, kLiveness}) b->Args({kLoops, d, step});
  for (int n : {16, 256, 4096}) {
    for (int step : {kWalk, kLanes, kPairing24}) b->Args({kScalars, n, step});
    for (int step : {kWalk, kCombining}) b->Args({kBufferStores, n, step});
    for (int step : {kWalk, kDeadStores}) b->Args({kStoreChain, n, step});
  }
}
BENCHMARK(Passes)->Apply(PassArgs);

}  // namespace

int main(int argc, char** argv) {
  PrintPassReport();
  PrintStoreReport();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](int shape, int n, int step) {
    auto key = [&](int s) {
      return "Passes/" + std::to_string(shape) + "/" + std::to_string(n) + "/" + std::to_string(s);
    };
    const double rate = reporter.rates[key(step)];
    return rate > 0 ? reporter.rates[key(kWalk)] / rate : 0.0;
  };
  std::printf("\ntime per item against one linear walk of the same IR (this run)\n");
  for (int d : {1, 4, 16})
    std::printf("loop nest %-8d block liveness %8.2f   passes %u\n", d, ratio(kLoops, d, kLiveness),
                gLivenessPasses[d]);
  for (int n : {16, 256, 4096})
    std::printf("%5d items       lane balancing %7.2f   dead stores %8.2f   pairing %8.2f   store combining %8.2f\n",
                n, ratio(kScalars, n, kLanes), ratio(kStoreChain, n, kDeadStores), ratio(kScalars, n, kPairing24),
                ratio(kBufferStores, n, kCombining));
  benchmark::Shutdown();
  return 0;
}
