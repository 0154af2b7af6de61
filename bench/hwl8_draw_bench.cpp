// 10,000 small indexed draws (two triangles each from an index buffer) through the context's installed
// family-8 table, timed beside a plain copy of the same number of dwords. The command buffer is
// rewound between runs instead of submitted, so only the writing is measured; the ratio of the two
// rates, measured in the same run, is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8/draw.h"
#include "hwl8_surface_fixture.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kDraws = 10000;

class Board : public hwl8test::Hwl8Metadata {
 public:
  void Up() {
    SetUp();
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    ok = dHwl8ContextCreate(ctx.get()) == S_OK;
    indices.assign(kDraws * 6 / 2 + 1, 0x00010000);
    ib.ulPlacement = BUF_PLACEMENT_USER;
    ib.pvCpu = indices.data();
    ib.ulSize = ib.ulAllocSize = static_cast<ULONG>(indices.size() * 4);
    ib.ulGpuBase = 0x1000000;
    ctx->Index.pBuffer = &ib;
    ctx->Index.ulStride = 2;
    ctx->pDrawTable = kHwl8DrawTables[HWL8_TABLE_SOLID_BUF];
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
  // The draws, from where the buffer was rewound; a full buffer is rewound, not submitted.
  ULONG Draw() {
    ULONG dwords = 0;
    Rewind();
    for (ULONG k = 0; k < kDraws; ++k) {
      if (ctx->pCmdBuf->ulLeft < 16) dwords += Used(), Rewind();
      ctx->Index.ulOffset = k * 12;
      ctx->pDrawTable[0](ctx.get(), 0, 2, 6);
    }
    return dwords + Used();
  }
  std::unique_ptr<D3dContext> ctx;
  std::vector<ULONG> indices;
  BufRecord ib{};
  bool ok = false;
};

ULONG g_dwords = 0;

void IndexedDraws(benchmark::State& state) {
  Board b;
  b.Up();
  if (!b.ok) {
    state.SkipWithError("no context");
    b.Down();
    return;
  }
  g_dwords = b.Draw();
  for (auto _ : state) {
    b.Draw();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * g_dwords);
  b.Down();
}

void PlainCopy(benchmark::State& state) {
  std::vector<ULONG> from(g_dwords ? g_dwords : 1, 0xC0032B00), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * from.size());
}
BENCHMARK(IndexedDraws);
BENCHMARK(PlainCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.rates["PlainCopy"];
  std::printf("\ndwords per second, %lu indexed draws through the table / plain copy (%lu dwords): %.4f\n",
              static_cast<unsigned long>(kDraws), static_cast<unsigned long>(g_dwords),
              floor > 0 ? reporter.rates["IndexedDraws"] / floor : 0.0);
  benchmark::Shutdown();
  return 0;
}
