// The processor copy routines the copy engine may install, against memcpy, on the same buffers in the
// same run. Prints each routine's bytes per second as a share of memcpy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orrin/copymod.h"
#include "orrin/transfer.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kBytes = 1 << 20;

void* Memcpy(void* d, const void* s, ULONG n) { return std::memcpy(d, s, n); }

template <OrrinCpuCopyRoutine Routine>
void Copy(benchmark::State& state) {
  std::vector<BYTE> from(kBytes, 0x5A), to(kBytes);
  for (auto _ : state) {
    Routine(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

BENCHMARK(Copy<Memcpy>)->Name("memcpy");
BENCHMARK(Copy<ulOrrinPlainCopy>)->Name("plain");
BENCHMARK(Copy<pBcCopyStream>)->Name("stream");
BENCHMARK(Copy<pBcCopySse>)->Name("sse");
BENCHMARK(Copy<pBcCopySseAligned>)->Name("sse-aligned");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.rates["memcpy"];
  std::printf("\nbytes per second against memcpy (1 MiB, this run)\n");
  for (const char* name : {"plain", "stream", "sse", "sse-aligned"}) {
    std::printf("%12s: %6.3f\n", name, base > 0 ? reporter.rates[name] / base : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
