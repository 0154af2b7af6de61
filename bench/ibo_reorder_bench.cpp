// One chunk's work of the index reorder (the FIFO simulation, then vVcacheReorder) over the 8,192
// triangles of a shuffled 64 x 64 grid with 16-bit indices, beside a plain copy of the same 48 KiB.
// Prints the reorder rate in index bytes per second as a ratio to the copy's, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ibo_reorder.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kSide = 64;
constexpr ULONG kVertices = (kSide + 1) * (kSide + 1);
constexpr ULONG kTriangles = kSide * kSide * 2;

std::vector<USHORT> MakeMesh() {
  std::vector<std::array<USHORT, 3>> t;
  for (ULONG y = 0; y < kSide; ++y)
    for (ULONG x = 0; x < kSide; ++x) {
      const auto a = static_cast<USHORT>(y * (kSide + 1) + x), b = static_cast<USHORT>(a + 1);
      const auto c = static_cast<USHORT>(a + kSide + 1), d = static_cast<USHORT>(c + 1);
      t.push_back({a, b, c});
      t.push_back({b, d, c});
    }
  std::mt19937 rng(11);
  std::shuffle(t.begin(), t.end(), rng);
  std::vector<USHORT> m;
  for (const auto& tri : t) m.insert(m.end(), tri.begin(), tri.end());
  return m;
}

const std::vector<USHORT>& Mesh() {
  static const std::vector<USHORT> m = MakeMesh();
  return m;
}

void Reorder(benchmark::State& state) {
  const BYTE* in = reinterpret_cast<const BYTE*>(Mesh().data());
  std::vector<USHORT> out(Mesh().size());
  std::vector<ULONG> presence(kVertices), work(7 * kTriangles + kVertices + 1);
  for (auto _ : state) {
    std::fill(presence.begin(), presence.end(), 0);
    benchmark::DoNotOptimize(ulVcacheSimulate(in, IBO_FIFO_SIZE, FALSE, kVertices, kTriangles, presence.data()));
    vVcacheReorder(IBO_FIFO_SIZE, in, reinterpret_cast<BYTE*>(out.data()), kTriangles, work.data(), FALSE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTriangles * 6);
}
BENCHMARK(Reorder);

void PlainCopy(benchmark::State& state) {
  std::vector<USHORT> out(Mesh().size());
  for (auto _ : state) {
    std::memcpy(out.data(), Mesh().data(), Mesh().size() * 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTriangles * 6);
}
BENCHMARK(PlainCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.rates["PlainCopy"];
  std::printf("\nindex bytes per second of the simulation and reorder / a plain copy (same mesh, this run): %.4f\n",
              plain > 0 ? reporter.rates["Reorder"] / plain : 0.0);
  benchmark::Shutdown();
  return 0;
}
