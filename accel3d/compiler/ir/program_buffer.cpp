// The machine code's memory: the driver's program-allocation callback, kept as the handle's
// caller word 2, with the program-buffer tag of the current shader type's compile output.
#include <cstddef>
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "compile_handle.h"

void* ChipInfo::AllocProgramBuffer(uint32_t size, uint32_t kind, bool secondProgram, CompileContext& c) {
  // Kind 1, the immediate constants, is the compiler's own memory for the sub-shader: asking the
  // driver again with the program's tag would replace the program's memory.
  if (kind == 1) return size ? c.ShaderArena()->AllocZeroed(1, size) : nullptr;
  const ScCompiler* h = c.handle;
  if (!h || !h->callerWord2 || size == 0) return nullptr;
  // A type-2 shader's second program takes the tag that follows the first.
  const size_t at = offsetof(ScProgramInfoPrefix, programBufferTag) + (secondProgram ? sizeof(void*) : 0);
  void* tag = nullptr;
  // The tag lies past the head: read it only where the caller's record says it has room.
  if (const ScCompileOutput* out = c.OutputForShaderType(); out && out->recordSize >= at + sizeof(void*))
    std::memcpy(&tag, reinterpret_cast<const uint8_t*>(out) + at, sizeof(void*));
  auto fn = reinterpret_cast<ScProgramAllocFn>(static_cast<uintptr_t>(h->callerWord2));
  return fn(c.userData, size, tag);
}
