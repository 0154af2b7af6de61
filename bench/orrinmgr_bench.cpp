// ulOrrinTileCopy's 8-byte path against the element-by-element copy of the same layouts: a 2D-thin
// surface into a linear one, per element size. Prints the ratio of the two rates of this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orrin/surface.h"
#include "ratio_reporter.h"

namespace {

// Times two ways of copying one 256 x 256 tiled surface into a linear one. Surfaces builds both
// layouts and their memory before timing starts, Copy runs the chosen routine over them, and main
// finds the rates by benchmark name, so the names and sizes registered here must match the strings
// it builds.
constexpr LONG kSide = 256;

struct Surfaces {
  OrrinTilingConfig config;
  OrrinTileLayout tiled, linear;
  std::vector<BYTE> tiledBytes, linearBytes;
  explicit Surfaces(LONG bits) {
    vOrrinTilingDefaults(1, &config);
    ulOrrinTileLayoutCompute(bits, kSide, kSide, 1, 1, 4, false, &config, &tiled);
    ulOrrinTileLayoutCompute(bits, kSide, kSide, 1, 1, 0, false, &config, &linear);
    tiledBytes.assign(tiled.totalSize, 0x5A);
    linearBytes.assign(linear.totalSize, 0);
    // The copy routines receive only the layouts, so each must be given its bytes here, after
    // assign has fixed the vector's storage.
    vOrrinTileSetData(tiledBytes.data(), &tiled);
    vOrrinTileSetData(linearBytes.data(), &linear);
  }
};

void Copy(benchmark::State& state, bool fast) {
  Surfaces s(static_cast<LONG>(state.range(0)));
  ULONG elements = 0;
  for (auto _ : state) {
    elements = fast ? ulOrrinTileCopy(&s.linear, &s.tiled) : ulOrrinTileCopyByElement(&s.linear, &s.tiled);
    benchmark::DoNotOptimize(s.linearBytes.data());
  }
  // The count comes from the last call; the layouts do not change between iterations, so it stands
  // for each of them.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * elements);
}

void FastCopy(benchmark::State& state) { Copy(state, true); }
void ElementCopy(benchmark::State& state) { Copy(state, false); }
BENCHMARK(FastCopy)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(ElementCopy)->Arg(8)->Arg(16)->Arg(32)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nelements per second, 8-byte path / element by element (2D thin -> linear, this run)\n");
  for (const char* bits : {"8", "16", "32", "64"}) {
    const double slow = reporter.rates[std::string("ElementCopy/") + bits];
    // A slow rate of zero prints 0.00 instead of dividing by it.
    std::printf("%3s bits: %6.2f\n", bits, slow > 0 ? reporter.rates[std::string("FastCopy/") + bits] / slow : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
