// The compiler's host callbacks as the benchmarks give them: heap blocks, no settings, services
// that do nothing.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace bench_host {
inline void* Allocate(void*, uint32_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
inline uint32_t Free(void*, void* block) {
  std::free(block);
  return 0;
}
inline uint32_t ReadSetting(void*, const char*, uint32_t*) { return 1; }
inline uint32_t Service(void*, ...) { return 0; }
}  // namespace bench_host
