// The hashed value pass repeats its optimistic iterations until nothing changes. It runs over loops
// of 10, 100 and 1,000 body instructions and nests of depth 1, 4 and 16, against one numbering
// walk over the same blocks as reference; ratios are of this run, and the iteration counts that
// each graph needed are printed beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler_host.h"
#include "compile_context.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ratio_reporter.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "worklist.h"

namespace {

using bench_host::Allocate;
using bench_host::Free;
using bench_host::ReadSetting;
using bench_host::Service;

// The context is zeroed raw memory brought up by Construct, so teardown pairs Release with
// std::free instead of delete.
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

constexpr uint32_t kAdd = 199;

// entry -> h1 -> ... -> hD -> body -> hD; hD -> l(D-1) -> h(D-1); ...; h1 -> exit. Each header has
// a phi of its outer value and its latch's; the body sums the innermost phi into a chain.
struct LoopBuilder {
  CompileContext& c;
  ShaderGraph* g;
  IrListNode* last;
  // Op takes a fresh register number for each result and each undefined source, so no register is
  // written twice, as SSA form requires.
  int32_t reg = 1;
  uint32_t instrs = 0;

  explicit LoopBuilder(CompileContext& context) : c(context) {
    g = NewTestGraphWithEntry(c);
    g->flags[0] |= kGraphSsa;
    last = g->entryBlock;
  }
  IrBlock* Add() {
    IrBlock* b = IrBlock::New<IrBlock>(c);
    g->InsertBlockAfter(last, b);
    last = b;
    return b;
  }
  // A null source is bound to a fresh register with no defining instruction: an unknown value, or
  // a phi input that Build patches once its latch value exists.
  IrInst* Op(IrBlock* b, uint32_t op, IrInst* s1, IrInst* s2) {
    IrInst* i = IrInst::Create(op, c);
    i->BindOperandReg(0, g->regTable->FindOrCreate(0, reg++, 0));
    i->ops[0].SetSelector(kSelAllWritten);
    IrInst* sources[2] = {s1, s2};
    for (uint32_t s = 1; s <= 2; ++s) {
      i->EnsureOperand(s);
      i->SetOperandSwizzle(s, kSelIdentity);
      if (sources[s - 1]) {
        i->BindOperandReg(s, sources[s - 1]->OperandReg(0));
        i->SetSourceDefRaw(s, sources[s - 1]);
      } else {
        i->BindOperandReg(s, g->regTable->FindOrCreate(0, reg++, 0));
      }
    }
    i->sourceCount = 2;
    b->AppendInstr(i);
    ++instrs;
    return i;
  }
  // Needs depth of at least 1, since the body hangs on the innermost header. Op runs 2 * depth +
  // body + 1 times: depth 4 with body 10 gives 1 entry add, 4 phis, 10 body adds, 3 latch adds and
  // 1 exit add, 19 in all.
  void Build(int depth, int body) {
    IrBlock* e = g->entryBlock;
    IrInst* a = Op(e, kAdd, nullptr, nullptr);
    std::vector<IrBlock*> headers;
    std::vector<IrInst*> phis;
    IrBlock* outer = e;
    IrInst* outerValue = a;
    for (int k = 0; k < depth; ++k) {
      IrBlock* h = Add();
      IrBlock::AddSuccessor(outer, h);
      IrInst* p = Op(h, kIrOpPhi, outerValue, nullptr);
      headers.push_back(h);
      phis.push_back(p);
      outer = h;
      outerValue = p;
    }
    IrBlock* bodyBlock = Add();
    IrBlock::AddSuccessor(headers.back(), bodyBlock);
    IrInst* v = phis.back();
    // Each add reads the one before it, so a new number for the phi can carry down the whole chain
    // and back around the loop.
    for (int n = 0; n < body; ++n) v = Op(bodyBlock, kAdd, v, a);
    IrBlock::AddSuccessor(bodyBlock, headers.back());
    phis.back()->SetSourceDefRaw(2, v);
    // Latches are made from the inside out. At depth 1 this loop does not run, because the body
    // block is itself the latch.
    for (int k = depth - 1; k >= 1; --k) {
      IrBlock* latch = Add();
      IrBlock::AddSuccessor(headers[k], latch);
      IrBlock::AddSuccessor(latch, headers[k - 1]);
      phis[k - 1]->SetSourceDefRaw(2, Op(latch, kAdd, phis[k], a));
    }
    IrBlock* x = Add();
    IrBlock::AddSuccessor(headers[0], x);
    Op(x, kAdd, phis[0], a);
  }
};

enum Step { kOneWalk = 0, kHashed = 1 };
std::map<std::string, uint32_t> iterationsOf;

void Hashed(benchmark::State& state) {
  const int depth = int(state.range(0));
  const int body = int(state.range(1));
  const auto step = Step(state.range(2));
  uint32_t instrs = 0, iterations = 0;
  std::unique_ptr<Harness> h;
  for (auto _ : state) {
    state.PauseTiming();
    // Drops the old context before the new one is built; assignment alone would keep both alive
    // for a moment.
    h.reset();
    h = std::make_unique<Harness>();
    LoopBuilder b(*h->c);
    b.Build(depth, body);
    instrs = b.instrs;
    state.ResumeTiming();
    // Both branches time the setup and teardown of their state along with the numbering, so the
    // ratio compares like with like.
    if (step == kHashed) {
      HashedValuePass pass(b.g);
      pass.RunAll();
      iterations = pass.state->optimisticIterations;
      b.g->hashedValueState = nullptr;
    } else {
      // The reference: every block numbered once with the valid tables, in list order.
      HashedValueState s(b.g);
      for (IrListNode* n = b.g->blocks.head.next; n && n != &b.g->blocks.tail; n = n->next)
        s.NumberBlock(static_cast<IrBlock*>(n));
      // The state is a local of this branch, so the graph must not keep a pointer to it.
      b.g->hashedValueState = nullptr;
    }
  }
  h.reset();
  // Every run of a shape builds the same graph, so keeping the last run's count is enough.
  if (step == kHashed) iterationsOf[std::to_string(depth) + "/" + std::to_string(body)] = iterations;
  state.SetItemsProcessed(int64_t(state.iterations()) * instrs);
}

// One axis varies at a time: body size at depth 1, then depth at body 10, with {1, 10} shared by
// both.
const std::vector<std::pair<int, int>> kShapes = {{1, 10}, {1, 100}, {1, 1000}, {4, 10}, {16, 10}};

void HashedArgs(benchmark::internal::Benchmark* b) {
  for (int step : {kOneWalk, kHashed})
    for (auto [depth, body] : kShapes) b->Args({depth, body, step});
}
BENCHMARK(Hashed)->Apply(HashedArgs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per instruction of the hashed pass against one numbering walk (this run)\n");
  std::printf("%-10s %-8s %10s %22s\n", "depth", "body", "ratio", "optimistic iterations");
  for (auto [depth, body] : kShapes) {
    // Rebuilds the registered benchmark name, such as "Hashed/4/10/1" for the pass at depth 4 and
    // body 10, so its order must match HashedArgs.
    auto key = [&](int s) {
      return "Hashed/" + std::to_string(depth) + "/" + std::to_string(body) + "/" + std::to_string(s);
    };
    const double rate = reporter.rates[key(kHashed)];
    // Rates are instructions per second, so walk over pass gives relative time: 50 million against
    // 10 million prints 5.00. A shape the command line filtered out prints 0.00.
    const double ratio = rate > 0 ? reporter.rates[key(kOneWalk)] / rate : 0.0;
    std::printf("%-10d %-8d %10.2f %22u\n", depth, body, ratio,
                iterationsOf[std::to_string(depth) + "/" + std::to_string(body)]);
  }
  return 0;
}
