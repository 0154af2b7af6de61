// The built-in opcode property tables (first generation; second and third) and the standard IL
// opcode table. Targets copy them and patch the copies.
#pragma once

#include <cstdint>

#include "chip_info.h"

constexpr uint32_t kOpcodeHwTableBytes = kOpcodeHwRows * sizeof(OpcodeHwRow);
static_assert(kOpcodeHwTableBytes == 9460);

const OpcodeHwRow* BuiltinOpcodeHwTableGen1();
const OpcodeHwRow* BuiltinOpcodeHwTableGen2();
// The 399 standard rows; category-6 rows point at their standard expansion program.
void CopyStandardIlOpTable(IlOpRow* rows);
