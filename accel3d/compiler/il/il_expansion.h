// Expansion programs: the IR that a category-6 IL opcode translates into, as words the expansion
// interpreter runs (il_programs.cpp), and the sub-program tables they call (il_subprograms.cpp).
#pragma once

#include <cstdint>

struct IlExpansionProgram {
  const char* set;    // "standard" or the alternative set it belongs to
  uint32_t ilOpcode;  // the IL opcode it expands
  const uint32_t* words;
  uint32_t wordCount;
};

// Alternative programs that targets install over the standard table's.
enum class IlProgramSet : uint32_t {
  ShiftKind5,  // ishl, ishr, ushr of target kind 5
  A,           // first-generation kinds other than 8 and 10
  B,           // kinds 8, 10 and the later generations
  Wide,        // sin_vec, cos_vec of kinds 8, 10 and later
  Option159,   // cos_vec with option 159
  WideOwn,     // IL 18 and 88 when they expand on kinds 8, 10 and later
  Option9Off,  // udiv, umod without option 9
  Gen2,        // second- and third-generation programs
  Gen3,        // third-generation udiv, umod
  IlOutput,    // the IL-output target's own rows
};

// The standard table's program of an IL opcode; null at or above 399.
const IlExpansionProgram* IlStandardProgram(uint32_t ilOpcode);
// The program of the set for an IL opcode; null when the set has none for it.
const IlExpansionProgram* IlAltProgram(IlProgramSet set, uint32_t ilOpcode);

// The sub-program tables that expansion codes index by a control field. An entry is a program or
// null; which null entries may be called is the interpreter's rule (codes 84, 89 and 90 skip them,
// every other code fails).
struct IlSubprogramTables {
  const IlExpansionProgram* first[3][4];   // codes 23, 24, 25
  const IlExpansionProgram* six[3][6];     // codes 37, 39, 40
  const IlExpansionProgram* own[7][4];     // codes 73 to 79
  const IlExpansionProgram* code80[4];
  const IlExpansionProgram* code81[2];
  const IlExpansionProgram* variant[8][4];  // codes 84, 89, 90: a row by control bits 16-18
};

// The standard tables.
const IlSubprogramTables* IlStandardSubprograms();
// The IL-output target's tables: the standard ones with its own cmp_relop entries.
const IlSubprogramTables* IlOutputSubprograms();
