// The family-8 registers the main road writes, named as the layer's descriptions name them; a
// register the descriptions give only a number stays unnamed.
#include "sim/registers.h"

namespace sim {

namespace {

struct NameRow {
  ULONG first, count;  // absolute registers [first, first + count)
  const char* names[8];
};

constexpr NameRow kNames[] = {
    {0x2010, 1, {"engine-idle wait"}},
    {0x2256, 1, {"primitive type"}},
    {0xA00A, 2, {"stencil clear", "depth clear"}},
    {0xA08E, 1, {"colour-target mask"}},
    {0xA105, 4, {"blend constant red", "blend constant green", "blend constant blue", "blend constant alpha"}},
    {0xA10C, 2, {"stencil reference front", "stencil reference back"}},
    {0xA191, 1, {"pixel input control 0"}},
    {0xA1B8, 2, {"fog scale", "fog bias"}},
    {0xA1E0, 8,
     {"blend control 0", "blend control 1", "blend control 2", "blend control 3", "blend control 4", "blend control 5",
      "blend control 6", "blend control 7"}},
    {0xA200, 1, {"depth and stencil control"}},
    {0xA202, 2, {"colour control", "depth-shader control"}},
    {0xA210, 4, {"pixel program start", "pixel program resources", "pixel program resources 2", "pixel program exports"}},
    {0xA217, 1, {"vertex program start"}},
    {0xA292, 2, {"scan-converter mode 0", "scan-converter mode 1"}},
    {0xA301, 1, {"anti-aliasing configuration"}},  // the chip's base - 1 on all but the chip-100 variants
    {0xA30E, 2, {"sample mask 0", "sample mask 1"}},
    {0xA318, 1, {"colour target 0 base"}},
    {0xA31C, 1, {"colour target 0 info"}},
};

}  // namespace

const char* RegisterName(ULONG absolute) {
  for (const NameRow& row : kNames)
    if (absolute >= row.first && absolute - row.first < row.count) return row.names[absolute - row.first];
  return nullptr;
}

}  // namespace sim
