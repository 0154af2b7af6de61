// Keeps each run's rate, so a benchmark can print ratios of runs measured side by side. With
// repetitions every repetition of a run is kept and the rate and counters read are their medians:
// one slow or fast repetition moves no ratio.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The library's own aggregates (mean, median, deviation) are no repetitions of their own.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      for (const auto& [counter, c] : r.counters) {
        std::vector<double>& all = samples[name][counter];
        all.push_back(c.value);
        counters[name][counter] = Median(all);
      }
      auto it = counters[name].find("items_per_second");
      if (it != counters[name].end()) rates[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  std::map<std::string, double> rates;  // items per second, the median over repetitions
  std::map<std::string, std::map<std::string, double>> counters;  // each counter's median
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;  // every repetition's
};
