// The IL emitter's two translation tables: IR opcodes and IR register types back to the
// intermediate language's numbers. Labels and source counts are kept for diagnostics only.
#pragma once

#include <cstdint>

struct IrToIlRow {
  char label[32];
  int32_t sourceCount;
  int32_t ilOpcode;
};

struct IrToIlTable {
  static constexpr uint32_t kRows = 473;
  IrToIlRow rows[kRows];
  void Build();
  // -1 for an opcode without a row.
  int32_t IlOpcode(int32_t irOpcode) const;
};

struct RegTypeIlRow {
  char label[32];
  int32_t ilType;
};

struct RegTypeIlTable {
  static constexpr uint32_t kRows = 119;
  RegTypeIlRow rows[kRows];
  void Build();
  // -1 for a register type without a row.
  int32_t IlType(int32_t irType) const;
};
