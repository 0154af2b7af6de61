// The least behaviour of translator services whose own work is still to come. Weak, so the real
// definitions replace them.
#include <cstring>

#include "il/il_fixed_vertex.h"

// No usage is mapped until the fixed-function vertex translator is built.
__attribute__((weak)) void vIlMapDeclUsages(DWORD* pulPerSet, DWORD* pulUsageMap, const void*) {
  if (pulPerSet) std::memset(pulPerSet, 0, IL_USAGE_MAP_WORDS * sizeof(DWORD));
  if (pulUsageMap) std::memset(pulUsageMap, 0, IL_USAGE_MAP_WORDS * sizeof(DWORD));
}
