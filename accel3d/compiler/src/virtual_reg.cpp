#include "virtual_reg.h"

#include "arena.h"
#include "compile_context.h"

void VirtualReg::AddDef(IrInst* instruction, CompileContext& context) {
  if (!defs) defs = GrowArray::Create(context.ShaderArena(), 2);
  defs->Append(reinterpret_cast<uintptr_t>(instruction));
}

// The register-type table is not filled yet: no type has flags or a class word.
uint32_t RegTypeFlags(int32_t) { return 0; }

int32_t RegTypeCanonical(int32_t type) {
  uint32_t f = RegTypeFlags(type);
  if (f & 0x400) return 25;
  if (f & 0x800) return 24;
  return type;
}
