// The least behaviour of translator services whose own work is still to come. Weak, so the real
// definitions replace them.
#include "il/il_fixed_pixel.h"

// Until the fixed-function pixel generator is built: a program of its version words alone.
__attribute__((weak)) void vIlBuildFixedPixelShader(const void*, ULONG, const IlFfPsOptions*, IlTokenBuffer* buffer) {
  if (!buffer || (!buffer->pBegin && !bIlBufferInit(buffer))) return;
  buffer->pBegin[0] = 0;
  buffer->pBegin[1] = 0x200;
  buffer->cUsed = 2;
}
