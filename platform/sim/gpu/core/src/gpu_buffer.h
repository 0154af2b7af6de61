// The command buffer being run, shared by the command processor and the copy engine.
#pragma once
#include <string>

#include "sim/gpu/gpu.h"

namespace sim::gpu {

struct Gpu::Buffer {
  const ULONG* w;
  size_t n;
  std::string name;
  size_t at = 0;     // header of the packet being run
  ULONG skip = 0;    // dwords after it that predication skips
};

}  // namespace sim::gpu
