// The least behaviour of translator services whose own work is still to come. Weak, so the real
// definitions replace them.
#include <cstring>

#include "il/il_fixed_vertex.h"

// No usage is mapped until the fixed-function vertex translator is built.
__attribute__((weak)) void vIlMapDeclUsages(DWORD* pulPerSet, DWORD* pulUsageMap, const void*) {
  if (pulPerSet) std::memset(pulPerSet, 0, IL_USAGE_MAP_WORDS * sizeof(DWORD));
  if (pulUsageMap) std::memset(pulUsageMap, 0, IL_USAGE_MAP_WORDS * sizeof(DWORD));
}

#include "il/il_fixed_pixel.h"

// Until the fixed-function pixel generator is built: a program of its version words alone.
__attribute__((weak)) void vIlBuildFixedPixelShader(const void*, ULONG, const IlFfPsOptions*, IlTokenBuffer* buffer) {
  if (!buffer || (!buffer->pBegin && !bIlBufferInit(buffer))) return;
  buffer->pBegin[0] = 0;
  buffer->pBegin[1] = 0x200;
  buffer->cUsed = 2;
}
