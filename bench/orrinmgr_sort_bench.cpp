// The submission's item sort (a stable insertion sort by entry offset) at 8192 items against a stable
// merge sort of the same items, and the patch writer's words per second. The two sorts' orders are
// compared before timing; the ratio of their rates in this run is printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "orrin/parts.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kItems = 8192;

// Offsets as a client's patch list gives them: mostly rising, with runs out of order and repeats.
std::vector<OrrinPatchItem> Items(ULONG count) {
  std::vector<OrrinPatchItem> items(count);
  ULONG seed = 12345;
  for (ULONG i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    items[i].offset = (seed >> 8) % (count * 8);
    items[i].code = i;  // the original position, to check stability
  }
  return items;
}

void MergeSort(std::vector<OrrinPatchItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const OrrinPatchItem& a, const OrrinPatchItem& b) { return a.offset < b.offset; });
}

// Each iteration sorts a fresh copy of the same items; the copy is not timed.
template <typename Sort>
void SortRun(benchmark::State& state, Sort sort) {
  const std::vector<OrrinPatchItem> source = Items(static_cast<ULONG>(state.range(0)));
  std::vector<OrrinPatchItem> items;
  for (auto _ : state) {
    state.PauseTiming();
    items = source;
    state.ResumeTiming();
    sort(items);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void InsertionSort(benchmark::State& state) {
  SortRun(state, [](std::vector<OrrinPatchItem>& items) {
    vOrrinSortPatchItems(items.data(), static_cast<ULONG>(items.size()));
  });
}

void StableMergeSort(benchmark::State& state) { SortRun(state, MergeSort); }

// Family 6, row 4: a type-1 rule (mask 0xFFFFFF00) over a run of words.
void PatchedWords(benchmark::State& state) {
  const OrrinPatchRule* rule = &pOrrinPatchRules(6)[4];
  std::vector<ULONG> words(4096);
  for (auto _ : state) {
    ULONG address = 0x10000000;
    for (ULONG& w : words) {
      ulOrrinPatchWord32(rule, &w, 0x10, nullptr, 0x04000000, 0, address, 0);
      address += 0x100;
    }
    benchmark::DoNotOptimize(words.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * words.size());
}

BENCHMARK(InsertionSort)->Arg(kItems);
BENCHMARK(StableMergeSort)->Arg(kItems);
BENCHMARK(PatchedWords);

}  // namespace

int main(int argc, char** argv) {
  std::vector<OrrinPatchItem> a = Items(kItems), b = a;
  vOrrinSortPatchItems(a.data(), kItems);
  MergeSort(b);
  bool same = true;
  for (ULONG i = 0; i < kItems; ++i) same = same && a[i].offset == b[i].offset && a[i].code == b[i].code;
  std::printf("same order (offsets and original positions): %s\n", same ? "yes" : "NO");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string n = "/" + std::to_string(kItems);
  const double insertion = reporter.rates["InsertionSort" + n], merge = reporter.rates["StableMergeSort" + n];
  std::printf("\nitems per second at %u items, merge sort / insertion sort (this run): %.1f\n", kItems,
              insertion > 0 ? merge / insertion : 0.0);
  std::printf("patched words per second: %.3g\n", reporter.rates["PatchedWords"]);
  benchmark::Shutdown();
  return same ? 0 : 1;
}
