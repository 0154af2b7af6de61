// Host demonstration: plays the 2D display driver on a simulated board and prints what happened.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "demo.h"
#include "eng/eng_test.h"

namespace demo {
namespace {
// The list is made on first use, because steps register from static initialisers in other sources,
// whose order against this one is not fixed.
std::vector<Step>& steps() {
  static std::vector<Step> s;
  return s;
}
}  // namespace

bool RegisterStep(const Step& step) {
  steps().push_back(step);
  return true;
}
}  // namespace demo

int main(int argc, char** argv) {
  demo::Options options;
  for (int i = 1; i < argc; ++i) {
    // An option without its value falls through to the usage text and exit code 2.
    if (!std::strcmp(argv[i], "--family") && i + 1 < argc) {
      options.family = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
      options.scenario = argv[++i];
    } else {
      std::fprintf(stderr, "usage: demo [--family 6|8] [--scenario NAME]\n");
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so that is refused here too.
  if (options.family != 6 && options.family != 8) {
    std::fprintf(stderr, "demo: family must be 6 or 8\n");
    return 2;
  }
  std::printf("engine stand-in ready; binaries in %s; board family %u\n", EngTestImageFolder(), options.family);
  auto all = demo::steps();
  // Steps of equal order keep the order in which they registered.
  std::stable_sort(all.begin(), all.end(), [](const demo::Step& a, const demo::Step& b) { return a.order < b.order; });
  int failures = 0;
  for (const auto& step : all) {
    if (!options.scenario.empty() && options.scenario != step.name) continue;
    std::printf("== %s\n", step.name);
    // A failed step does not stop those after it; it only turns the exit code to 1.
    if (step.run(options) != 0) {
      std::printf("   step failed\n");
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
