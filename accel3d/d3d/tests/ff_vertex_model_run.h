// A fixed-function vertex program's IL compiled as the layers compile it and run on the GPU model.
// The compiler's and the model's headers stay behind this interface: they share names with the front
// end's, which the tests that build the programs include.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ffrun {

constexpr unsigned kLanes = 4;

struct Element {
  uint8_t usage, index;
};

// One output of every lane, as the model exported it.
struct Output {
  bool present = false;
  float values[kLanes][4] = {};
};

struct Result {
  bool compiled = false;
  uint32_t code = 0;  // the compiler's internal code when refused
  std::string fault;  // the model's, when it could not run the program
  std::string outputs;  // the record's output rows, kind:register:parameter, for failure messages
  Output position, diffuse, specular, fog;
  Output tex[8];
};

// Option set 0 is the default compile; the others change the code (strategies, calls kept, small
// budgets, the retry).
unsigned OptionSetCount();
const char* OptionSetName(unsigned set);
// The set gives the allocator a small register budget, under which a refusal is allowed.
bool OptionSetLimitsRegisters(unsigned set);

// `values[lane][element]` is what the vertex fetch loads for each element; `constants` the front
// end's constant array.
Result RunOnModel(const std::vector<uint32_t>& il, const float (*constants)[4], unsigned constantCount,
                  const std::vector<Element>& elements, const std::vector<std::vector<std::array<double, 4>>>& values,
                  unsigned kind, unsigned optionSet);

}  // namespace ffrun
