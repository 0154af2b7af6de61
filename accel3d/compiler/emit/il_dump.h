// A readable line for each 76-byte IL record, for diagnostics, the tests and the demonstration:
// opcode and register-type names come from the labels of the IR-to-IL tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "il_tables.h"

struct IlRecordNames {
  IrToIlTable opcodes;
  RegTypeIlTable types;
  IlRecordNames();
  // The labels of the IR rows that give this IL number, distinct ones joined by '|'; "il<n>"
  // (or "type<n>") when no row gives it.
  std::string Opcode(uint32_t ilOpcode) const;
  std::string Type(uint32_t ilType) const;
};

std::string IlRecordText(const uint32_t* record, const IlRecordNames& names);
// One line per record of a program of `words` 32-bit words; a trailing part shorter than a
// record is reported, not read.
std::vector<std::string> IlProgramText(const uint32_t* words, uint32_t count, const IlRecordNames& names);
