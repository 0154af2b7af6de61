// The opcode routines of IL rows of category 0 and 1.
#include "chip_info.h"
#include "compile_context.h"
#include "il_translator.h"

void Translator::Routine(const IlOpRow& row) {
  // Category 0 holds IL 79, which builds nothing.
  if (row.category == 0) return;
  c.Fail(kIcNoTableEntry, int32_t(Opcode()));
}
