// The least behaviour of the shader-object services the hardware layers call before the front end's
// shader objects are built. Weak, so the real definitions replace them.
#include "d3d/d3d_shaders.h"

// No generated program is cached until the fixed-function vertex path makes them: only the pool goes.
__attribute__((weak)) void vFfClearShaderCache(VsDeclObject* decl) {
  if (decl) vPoolDestroy(&decl->NodePool);
}
