/*
 * Finds expansion programs by IL opcode in two tables built at compile time: a dense one indexed
 * directly by opcode, and a short list searched by set and opcode together. Results point into
 * static storage, so callers never free them, and a null program means the table has no entry.
 */
#include "il_expansion.h"

#include <array>

namespace {

constexpr uint32_t kIlOpcodes = 399;

// Entry i is given ilOpcode i, so a program's position and its own field always agree.
constexpr std::array<IlExpansionProgram, kIlOpcodes> MakeStandard() {
  std::array<IlExpansionProgram, kIlOpcodes> programs{};
  for (uint32_t i = 0; i < kIlOpcodes; ++i) programs[i] = {"standard", i, nullptr, 0};
  return programs;
}
constexpr std::array<IlExpansionProgram, kIlOpcodes> kStandard = MakeStandard();

struct AltProgram {
  IlProgramSet set;
  IlExpansionProgram program;
};

// The same opcode can stand under several sets, as 159 does under Option9Off and Gen3, so only the
// pair identifies a row. Keep pairs unique: the search stops at the first match.
constexpr AltProgram kAlt[] = {
    {IlProgramSet::ShiftKind5, {"shift kind 5", 156, nullptr, 0}},
    {IlProgramSet::ShiftKind5, {"shift kind 5", 157, nullptr, 0}},
    {IlProgramSet::ShiftKind5, {"shift kind 5", 158, nullptr, 0}},
    {IlProgramSet::A, {"A", 89, nullptr, 0}},
    {IlProgramSet::A, {"A", 92, nullptr, 0}},
    {IlProgramSet::A, {"A", 100, nullptr, 0}},
    {IlProgramSet::B, {"B", 89, nullptr, 0}},
    {IlProgramSet::B, {"B", 92, nullptr, 0}},
    {IlProgramSet::B, {"B", 100, nullptr, 0}},
    {IlProgramSet::Wide, {"wide", 185, nullptr, 0}},
    {IlProgramSet::Wide, {"wide", 186, nullptr, 0}},
    {IlProgramSet::Option159, {"option 159", 186, nullptr, 0}},
    {IlProgramSet::WideOwn, {"wide own", 18, nullptr, 0}},
    {IlProgramSet::WideOwn, {"wide own", 88, nullptr, 0}},
    {IlProgramSet::Option9Off, {"option 9 off", 159, nullptr, 0}},
    {IlProgramSet::Option9Off, {"option 9 off", 160, nullptr, 0}},
    {IlProgramSet::Gen2, {"second generation", 206, nullptr, 0}},
    {IlProgramSet::Gen2, {"second generation", 216, nullptr, 0}},
    {IlProgramSet::Gen2, {"second generation", 217, nullptr, 0}},
    {IlProgramSet::Gen2, {"second generation", 219, nullptr, 0}},
    {IlProgramSet::Gen2, {"second generation", 220, nullptr, 0}},
    {IlProgramSet::Gen3, {"third generation", 159, nullptr, 0}},
    {IlProgramSet::Gen3, {"third generation", 160, nullptr, 0}},
};

}  // namespace

const IlExpansionProgram* IlStandardProgram(uint32_t ilOpcode) {
  // Opcode 398 gets the last entry; 399 and above get null instead of reading past the array.
  return ilOpcode < kIlOpcodes ? &kStandard[ilOpcode] : nullptr;
}

const IlExpansionProgram* IlAltProgram(IlProgramSet set, uint32_t ilOpcode) {
  for (const AltProgram& alt : kAlt)
    if (alt.set == set && alt.program.ilOpcode == ilOpcode) return &alt.program;
  return nullptr;
}

const IlSubprogramTables* IlStandardSubprograms() {
  // Every call returns this one instance, whose empty braces make all its entries null.
  static const IlSubprogramTables kTables{};
  return &kTables;
}
