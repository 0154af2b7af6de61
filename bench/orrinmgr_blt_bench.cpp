// The blit-library client's command-buffer growth: N dwords reserved in 64-dword pieces, growing by
// the client's whole 4096-dword steps beside doubling. Every growth copies the dwords written so far,
// so the counters show the dwords copied and the growths of each rule side by side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orrin/blit.h"

namespace {

constexpr ULONG kPiece = 64;

ULONG Doubled(ULONG capacity, ULONG used, ULONG n) {
  ULONG grown = capacity > kOrrinBltMinDwords ? capacity : kOrrinBltMinDwords;
  while (grown < used + n) grown *= 2;
  return grown;
}

template <ULONG (*Rule)(ULONG, ULONG, ULONG)>
void Reserve(benchmark::State& state) {
  const ULONG total = static_cast<ULONG>(state.range(0));
  ULONGLONG copied = 0, growths = 0;
  for (auto _ : state) {
    std::vector<ULONG> buffer;
    ULONG used = 0;
    copied = growths = 0;
    while (used < total) {
      if (buffer.size() - used < kPiece) {
        const ULONG grown = Rule(static_cast<ULONG>(buffer.size()), used, kPiece);
        std::vector<ULONG> bigger(grown);
        if (used) std::memcpy(bigger.data(), buffer.data(), used * 4);
        copied += used;
        ++growths;
        buffer.swap(bigger);
      }
      for (ULONG i = 0; i < kPiece; ++i) buffer[used + i] = used + i;
      used += kPiece;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["dwords_copied"] = static_cast<double>(copied);
  state.counters["growths"] = static_cast<double>(growths);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * total);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (ULONG n : {16384u, 65536u, 262144u, 1048576u}) b->Arg(n);
}

BENCHMARK(Reserve<ulOrrinBltGrownCapacity>)->Name("steps")->Apply(Sizes);
BENCHMARK(Reserve<Doubled>)->Name("doubling")->Apply(Sizes);

}  // namespace
