// The operand shape of each IL opcode as the reader decodes it. The reader's own rows come first
// (they hold the forms its rewrites write); every other opcode takes its counts from the target's
// copy of the IL opcode table.
#pragma once

#include <cstdint>

#include "chip_info.h"

struct IlOpShape {
  uint8_t dests;
  uint8_t sources;
  uint8_t trailing;  // trailing words: labels, constant values, case values
  uint8_t category;  // 7: the matrix product, whose control field picks the form
};

// Opcodes outside the table have no operands.
IlOpShape IlOpShapeOf(uint32_t opcode);
// The reader's own row of the opcode, when it has one.
bool IlOpShapeFind(uint32_t opcode, IlOpShape* shape);
// The number of further consecutive registers an operand at position p covers (0 the destination
// when the opcode has one). The reader copies the operand that many times; the expansions prepare it
// that many times plus one. Every position of a row's operands needs at least one preparation, and
// callers walk only those positions, so the answer is never negative.
// Readers of a row of the target's IL opcode table.
struct IlOpTable {
  static uint32_t OperandCount(const IlOpRow& row) { return row.operandWord & 0xFFFFu; }
  static uint32_t DestCount(const IlOpRow& row) { return (row.operandWord >> 16) & 0xFu; }
  static uint32_t FlagsHigh(const IlOpRow& row) { return row.operandWord >> 20; }
  static uint32_t Category(const IlOpRow& row) { return row.category; }
  static uint32_t DefaultSelect(uint32_t opcode, uint32_t position);
};
