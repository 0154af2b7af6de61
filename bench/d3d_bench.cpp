// dDp2Parse over 10,000 small state commands (render states, every tenth a viewport) with recording
// op entries, beside a plain loop that walks the same buffer's headers and sums their words. Prints
// the parser's command rate as a ratio to the plain loop's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/device_record.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_dp2.h"
#include "win/status.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kCommands = 10'000;
constexpr BYTE kOpRenderState = 8, kOpViewport = 28;

std::vector<BYTE> buildStream() {
  std::vector<BYTE> s;
  auto put = [&](const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    s.insert(s.end(), b, b + n);
  };
  for (ULONG i = 0; i < kCommands; ++i) {
    const bool viewport = i % 10 == 9;
    Dp2Command c{viewport ? kOpViewport : kOpRenderState, 0, 1};
    put(&c, sizeof(c));
    const ULONG words[4] = {i % 200, i, 640, 480};
    put(words, viewport ? 16 : 8);
  }
  return s;
}

ULONG g_recorded = 0;
HRESULT recordCommand(D3dContext*, const Dp2Command* command, DrawPrimitives2Data*) {
  g_recorded += command->wCount;
  return S_OK;
}

struct Parser {
  std::vector<BYTE> deviceBytes = std::vector<BYTE>(sizeof(DeviceRecord));
  std::vector<BYTE> contextBytes = std::vector<BYTE>(sizeof(D3dContext));
  Dp2OpEntry table[2 * DP2_OP_TABLE_OPS];
  D3dContext* ctx;
  Parser() {
    std::memcpy(table, Dp2OpTable, sizeof(table));
    for (Dp2OpEntry& e : table) e.pfn = recordCommand;
    ctx = reinterpret_cast<D3dContext*>(contextBytes.data());
    ctx->pDevice = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
    ctx->StateBlocks.pOpTable = table;
  }
};

void Dp2Parse(benchmark::State& state) {
  std::vector<BYTE> stream = buildStream();
  Parser p;
  for (auto _ : state) {
    BYTE* current = stream.data();
    HRESULT hr = dDp2Parse(p.ctx, &current, stream.data() + stream.size(), nullptr);
    benchmark::DoNotOptimize(hr);
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(Dp2Parse);

// The same buffer walked by its headers alone: the floor any parser stands on.
void PlainWalk(benchmark::State& state) {
  std::vector<BYTE> stream = buildStream();
  for (auto _ : state) {
    ULONG sum = 0;
    const BYTE* at = stream.data();
    const BYTE* end = at + stream.size();
    while (at < end) {
      Dp2Command c;
      std::memcpy(&c, at, sizeof(c));
      sum += c.bCommand + c.wCount;
      at += sizeof(c) + (c.bCommand == kOpViewport ? 16 : 8) * c.wCount;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(PlainWalk);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.rates["PlainWalk"];
  std::printf("\ncommands per second of dDp2Parse / the plain header walk (same buffer, this run): %.3f\n",
              plain > 0 ? reporter.rates["Dp2Parse"] / plain : 0.0);
  benchmark::Shutdown();
  return 0;
}
