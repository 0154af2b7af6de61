/*
 * Turns two included row lists into property tables: the hardware list becomes two compile-time
 * tables that differ in flags, hw and unit values but share the extra word, and the IL list is
 * copied at run time into rows the caller owns. The hardware tables are handed out as pointers to
 * shared constant data, so a caller that wants to patch them needs its own copy.
 */
#include "opcode_tables.h"

#include <array>

#include "il_expansion.h"

namespace {

struct BuiltinHwRow {
  uint32_t flags1, flags2, extra;
  int32_t hw1, hw2;
  uint32_t unit1, unit2;
};

// The macro drops op, so a row's position in the include decides its index; the assert below
// catches a wrong row count but not two swapped rows.
constexpr BuiltinHwRow kHwRows[] = {
#define OPCODE_HW_ROW(op, f1, f2, x, h1, h2, u1, u2) {f1, f2, x, h1, h2, u1, u2},
#include "opcode_hw_rows.inc"
#undef OPCODE_HW_ROW
};
static_assert(std::size(kHwRows) == kOpcodeHwRows);

constexpr std::array<OpcodeHwRow, kOpcodeHwRows> MakeTable(bool second) {
  std::array<OpcodeHwRow, kOpcodeHwRows> t{};
  for (uint32_t i = 0; i < kOpcodeHwRows; ++i) {
    const BuiltinHwRow& r = kHwRows[i];
    t[i] = {second ? r.flags2 : r.flags1, r.extra, i, second ? r.hw2 : r.hw1, second ? r.unit2 : r.unit1};
  }
  return t;
}

constexpr std::array<OpcodeHwRow, kOpcodeHwRows> kGen1 = MakeTable(false);
constexpr std::array<OpcodeHwRow, kOpcodeHwRows> kGen2 = MakeTable(true);

struct BuiltinIlRow {
  uint32_t irOpcode, operandWord, category;
};

constexpr BuiltinIlRow kIlRows[] = {
#define IL_OP_ROW(op, ir, operands, category) {ir, operands, category},
#include "il_op_rows.inc"
#undef IL_OP_ROW
};
static_assert(std::size(kIlRows) == kIlOpRows);

}  // namespace

const OpcodeHwRow* BuiltinOpcodeHwTableGen1() { return kGen1.data(); }
const OpcodeHwRow* BuiltinOpcodeHwTableGen2() { return kGen2.data(); }

void CopyStandardIlOpTable(IlOpRow* rows) {
  for (uint32_t i = 0; i < kIlOpRows; ++i) {
    const BuiltinIlRow& r = kIlRows[i];
    rows[i] = {r.irOpcode, r.operandWord, r.category,
               r.category == kIlCatExpansion ? IlStandardProgram(i) : nullptr};
  }
}
