/*
 * Collects a register's defining instructions in a list made on first use, and answers
 * register-type queries from one table, with 0 or null for a type outside it.
 */
#include "virtual_reg.h"

#include "arena.h"
#include "compile_context.h"

void VirtualReg::AddDef(IrInst* instruction, CompileContext& context) {
  if (!defs) defs = GrowArray::Create(context.ShaderArena(), 2);
  defs->Append(reinterpret_cast<uintptr_t>(instruction));
}

namespace {
#include "reg_type_rows.inc"

const RegTypeRow* RowOf(int32_t type) {
  return type >= 0 && type < kRegTypeCount ? &kRegTypeTable[type] : nullptr;
}
}  // namespace

uint32_t RegTypeFlags(int32_t type) { const RegTypeRow* r = RowOf(type); return r ? r->flags : 0; }
uint32_t RegTypeClassWord(int32_t type) { const RegTypeRow* r = RowOf(type); return r ? r->classWord : 0; }
const char* RegTypeName(int32_t type) { const RegTypeRow* r = RowOf(type); return r ? r->name : nullptr; }

// 0x400 is tested first, so a type with both bits gives 25. An out-of-range type has flags 0 and
// comes back unchanged.
int32_t RegTypeCanonical(int32_t type) {
  uint32_t f = RegTypeFlags(type);
  if (f & 0x400) return 25;
  if (f & 0x800) return 24;
  return type;
}
