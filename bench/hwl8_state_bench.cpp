// A family-8 validation with every dirty word set, and a full re-emit, each timed beside a plain copy
// of the same number of dwords into storage of the same size. The command buffer is rewound instead
// of submitted, so only the writing is measured. Prints each rate as a ratio to its copy's, measured
// in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8_surface_fixture.h"
#include "ratio_reporter.h"

namespace {

// The tests' board, set up once outside any test.
class Board : public hwl8test::Hwl8Metadata {
 public:
  void Up() {
    SetUp();
    tail()->ulShadowEnable = 123;
    tail()->ulGenOpts = 6;
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    ok = dHwl8ContextCreate(ctx.get()) == S_OK;
  }
  void Down() {
    if (ctx->pHwlState) dHwl8ContextDestroy(ctx.get());
    TearDown();
  }
  void TestBody() override {}
  void Rewind() {
    CmdBuf* cb = ctx->pCmdBuf;
    cb->pulCur = cb->Desc.pulStorage;
    cb->ulLeft = cb->Desc.ulSizeDwords;
    cb->ulRelocCount = 0;
    cb->pRelocCur = cb->Desc.pRelocBase;
  }
  ULONG Used() const { return ctx->pCmdBuf->Desc.ulSizeDwords - ctx->pCmdBuf->ulLeft; }
  std::unique_ptr<D3dContext> ctx;
  bool ok = false;
};

void vAllDirty(D3dContext* c) {
  c->ulDirtyA = c->ulDirtyB = ~0u;
  c->ulStageDirtyMask = ~0u;
  c->ulSamplerDirtyMask = 0xFFFF;
  c->ulVertexSamplerDirtyMask = 0xF;
  pHwl8State(c)->ulGroupDirty = ~0u;
}
void vValidate(D3dContext* c) {
  vAllDirty(c);
  dHwl8ValidateState(c, 0);
}
void vReemit(D3dContext* c) {
  HwlContextState* s = pHwl8State(c);
  s->bFullEmitRequest = 1;
  vHwl8EmitStateReemit(c, s);
}

ULONG g_dwords[2];

void run(benchmark::State& state, void (*body)(D3dContext*), ULONG* dwords) {
  Board b;
  b.Up();
  if (!b.ok) {
    state.SkipWithError("no context");
    b.Down();
    return;
  }
  b.Rewind();
  body(b.ctx.get());
  *dwords = b.Used();
  for (auto _ : state) {
    b.Rewind();
    body(b.ctx.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * *dwords);
  b.Down();
}

void copy(benchmark::State& state, ULONG dwords) {
  std::vector<ULONG> from(dwords ? dwords : 1, 0xC0016900), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * from.size());
}

void ValidateAllDirty(benchmark::State& state) { run(state, vValidate, &g_dwords[0]); }
void PlainCopyValidate(benchmark::State& state) { copy(state, g_dwords[0]); }
void FullReemit(benchmark::State& state) { run(state, vReemit, &g_dwords[1]); }
void PlainCopyReemit(benchmark::State& state) { copy(state, g_dwords[1]); }
BENCHMARK(ValidateAllDirty);
BENCHMARK(PlainCopyValidate);
BENCHMARK(FullReemit);
BENCHMARK(PlainCopyReemit);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* run, const char* floor) {
    const double f = reporter.rates[floor];
    return f > 0 ? reporter.rates[run] / f : 0.0;
  };
  std::printf("\ndwords per second, validation with every dirty word / plain copy (%lu dwords): %.4f\n",
              static_cast<unsigned long>(g_dwords[0]), ratio("ValidateAllDirty", "PlainCopyValidate"));
  std::printf("dwords per second, full re-emit / plain copy (%lu dwords):                    %.4f\n",
              static_cast<unsigned long>(g_dwords[1]), ratio("FullReemit", "PlainCopyReemit"));
  benchmark::Shutdown();
  return 0;
}
