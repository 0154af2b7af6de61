// Memory operations on declared resources (IL rows of category 9).
#include "compile_context.h"
#include "il_translator.h"

void Translator::MemoryAccess(const IlOpRow&) { c.Fail(kIcNoTableEntry, int32_t(Opcode())); }
