// Hash cache against std::unordered_map on the same 4-dword keys. Prints, after the usual table, each
// kind's rate as a ratio to the map's, measured in the same run (the emulator slows both alike).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hash_cache.h"
#include "ratio_reporter.h"

namespace {

// Fills and searches two containers with one shared key set and compares their speed. The insert
// benchmarks keep setup, clearing and destruction outside the timed part, while the lookup
// benchmarks fill their container once before the loop. Each reports keys handled as items, so
// main can divide a cache rate by the map rate of the matching case, found by benchmark name.
constexpr ULONG kKeys = 4096;
constexpr ULONG kLog2Buckets = 12;  // one key per bucket on average, as the map's default load factor
using Key = std::array<ULONG, 4>;

struct KeyHash {
  // Hashes the key's 16 raw bytes as one string view, which works because the array of dwords has
  // no padding.
  size_t operator()(const Key& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), sizeof(Key)));
  }
};
using Map = std::unordered_map<Key, PVOID, KeyHash>;

// Built once on first use, then shared, so both containers see the same keys in the same order.
// The generator is a 32-bit xorshift: its seed must not be zero, or every dword would be zero. Its
// full period means the 16384 dwords drawn here do not repeat, so the 4096 keys are distinct and
// no insert meets a duplicate.
const std::vector<Key>& keys() {
  static const std::vector<Key> k = [] {
    std::vector<Key> v(kKeys);
    ULONG x = 12345;
    for (auto& key : v) {
      for (auto& d : key) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d = x;
      }
    }
    return v;
  }();
  return k;
}

// Adding 1 keeps the value for index 0 from being a null pointer, which MapLookup uses for a miss.
PVOID valueOf(size_t i) { return reinterpret_cast<PVOID>(i + 1); }

HashCache* makeCache(ULONG kind) {
  HashCacheCreate c{0, kind, 4, 0, 0, kLog2Buckets, nullptr, nullptr};
  return pHashCacheCreate(&c, nullptr);
}

HashCache* filledCache(ULONG kind) {
  HashCache* cache = makeCache(kind);
  const auto& k = keys();
  for (size_t i = 0; i < k.size(); ++i) dHashCacheInsert(nullptr, cache, valueOf(i), k[i].data());
  return cache;
}

// Cold: the first fill of a new cache, which takes every bucket's first page. Warm: a refill after a
// clear that kept the pages, as a long-lived cache runs.
void CacheInsert(benchmark::State& state) {
  const ULONG kind = static_cast<ULONG>(state.range(0));
  const bool warm = state.range(1) != 0;
  const auto& k = keys();
  // The warm cache is filled before timing, so even the first timed refill finds the pages of an
  // earlier fill.
  HashCache* cache = warm ? filledCache(kind) : nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    if (warm) {
      vHashCacheClear(cache, nullptr, FALSE);
    } else {
      cache = makeCache(kind);
    }
    state.ResumeTiming();
    for (size_t i = 0; i < k.size(); ++i) benchmark::DoNotOptimize(dHashCacheInsert(nullptr, cache, valueOf(i), k[i].data()));
    // A cold cache lives for one iteration and is destroyed with the clock stopped; the warm one
    // is destroyed after the loop.
    if (!warm) {
      state.PauseTiming();
      vHashCacheDestroy(cache, nullptr);
      state.ResumeTiming();
    }
  }
  if (warm) vHashCacheDestroy(cache, nullptr);
  state.SetItemsProcessed(state.iterations() * k.size());
}

void CacheLookup(benchmark::State& state) {
  const ULONG kind = static_cast<ULONG>(state.range(0));
  HashCache* cache = filledCache(kind);
  const auto& k = keys();
  for (auto _ : state) {
    for (const Key& key : k) benchmark::DoNotOptimize(pHashCacheFind(key.data(), cache, nullptr));
  }
  vHashCacheDestroy(cache, nullptr);
  state.SetItemsProcessed(state.iterations() * k.size());
}

// Cold: a new map. Warm: a refill after clear(), which keeps the bucket array.
void MapInsert(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  const auto& k = keys();
  Map kept;
  for (auto _ : state) {
    state.PauseTiming();
    Map* map = warm ? &kept : new Map;
    // Needed for the warm map: with the old keys still present, emplace would add nothing and the
    // refill would not be measured. On a new map it has no effect.
    map->clear();
    state.ResumeTiming();
    for (size_t i = 0; i < k.size(); ++i) benchmark::DoNotOptimize(map->emplace(k[i], valueOf(i)));
    if (!warm) {
      state.PauseTiming();
      delete map;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * k.size());
}

void MapLookup(benchmark::State& state) {
  const auto& k = keys();
  Map map;
  for (size_t i = 0; i < k.size(); ++i) map.emplace(k[i], valueOf(i));
  for (auto _ : state) {
    for (const Key& key : k) {
      auto it = map.find(key);
      // The end check comes first because the end iterator must not be dereferenced.
      benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * k.size());
}

const char* kindName(long kind) {
  switch (kind) {
    case HASH_KIND_JENKINS: return "lookup2";
    case HASH_KIND_PEARSON: return "pearson";
    case HASH_KIND_ONE_AT_A_TIME: return "one-at-a-time";
    case HASH_KIND_SIMPLE_MASK: return "simple-mask";
    default: return "?";
  }
}

}  // namespace

// Registers each kind with both fill modes, eight runs in all. The kind comes first in the name
// and the mode second, 0 for cold and 1 for warm, which is the order main relies on.
BENCHMARK(CacheInsert)->ArgsProduct({{HASH_KIND_JENKINS, HASH_KIND_PEARSON, HASH_KIND_ONE_AT_A_TIME, HASH_KIND_SIMPLE_MASK}, {0, 1}});
BENCHMARK(MapInsert)->Arg(0)->Arg(1);
BENCHMARK(CacheLookup)->Arg(HASH_KIND_JENKINS)->Arg(HASH_KIND_PEARSON)->Arg(HASH_KIND_ONE_AT_A_TIME)->Arg(HASH_KIND_SIMPLE_MASK);
BENCHMARK(MapLookup);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nrate of the hash cache / rate of std::unordered_map (same keys, this run)\n");
  std::printf("%-14s %12s %12s %8s\n", "kind", "insert cold", "insert warm", "lookup");
  // Above 1 means the first benchmark handled more keys per second than the second; a base rate of
  // zero gives 0.0.
  auto ratio = [&](const std::string& a, const std::string& b) {
    const double rb = reporter.rates[b];
    return rb > 0 ? reporter.rates[a] / rb : 0.0;
  };
  for (long kind : {HASH_KIND_JENKINS, HASH_KIND_PEARSON, HASH_KIND_ONE_AT_A_TIME, HASH_KIND_SIMPLE_MASK}) {
    // The kind's number is part of the benchmark name, so a warm insert is looked up as
    // CacheInsert/, the number, then /1, and set against MapInsert/1. Lookups have no mode, so
    // their names end with the kind.
    const std::string k = std::to_string(kind);
    std::printf("%-14s %12.2f %12.2f %8.2f\n", kindName(kind), ratio("CacheInsert/" + k + "/0", "MapInsert/0"),
                ratio("CacheInsert/" + k + "/1", "MapInsert/1"), ratio("CacheLookup/" + k, "MapLookup"));
  }
  benchmark::Shutdown();
  return 0;
}
