// Steps of the host demonstration. Each component's step lives in its own demo_<component>.cpp and
// registers itself; main runs them in order.
#pragma once
#include <string>

namespace demo {

struct Options {
  unsigned family = 8;        // --family 6|8
  std::string scenario = "";  // --scenario NAME: run only the steps of that name
};

struct Step {
  int order;
  const char* name;
  int (*run)(const Options&);  // 0 on success
};

bool RegisterStep(const Step& step);

}  // namespace demo

#define DEMO_STEP(order, name, fn) \
  static const bool demo_registered_##fn = ::demo::RegisterStep(::demo::Step{order, name, fn})
