/*
 * Turns two compact lists into directly indexed tables that translate the compiler's IR opcodes
 * and register types into IL numbers. Each Build first marks every row as having no IL form, then
 * overwrites the rows its list names, so ids absent from the list keep -1. The lookups are a
 * bounds check and an array read, and they depend on Build having run on that table object.
 * Callers must test for -1, because 0 is a real result in both tables.
 */
#include "il_tables.h"

#include <cstring>

namespace {

// The ir value is used directly as a row index, so the list may have gaps and its order does not
// matter unless an id is repeated, when the later entry wins.
struct OpEntry {
  uint16_t ir;
  const char* label;
  // Belongs to the IR opcode, not the IL one: 38 and 89 both become IL 86, but the first has two
  // sources and the second one.
  int32_t sources;
  // Several IR opcodes can share a value, so it cannot be mapped back: 27 (dp3) and 28 (dp4) both
  // give 35.
  int32_t il;
};

// Comparison and set forms share an IL opcode: the record's control code carries the relation.
constexpr OpEntry kOps[] = {
    {0, "unknown", 0, 0},
    {17, "add", 2, 3},
    {18, "mul", 2, 73},
    {19, "mad", 3, 64},
    {20, "round_neginf", 1, 181},
    {21, "frc", 1, 49},
    {22, "max", 2, 65},
    {24, "min", 2, 68},
    {25, "round_z", 1, 183},
    {27, "dp3", 2, 35},
    {28, "dp4", 2, 35},
    {29, "dp4", 3, 35},
    {30, "dst", 2, 36},
    {35, "cmp_relop(eq)", 3, 13},
    {36, "cmp_relop(ge)", 3, 13},
    {37, "cmp_relop(gt)", 3, 13},
    {38, "set_relop(eq)", 2, 86},
    {39, "set_relop(gt)", 2, 86},
    {40, "set_relop(ge)", 2, 86},
    {41, "set_relop(ne)", 2, 86},
    {42, "mova", 1, 72},
    {47, "mov", 1, 71},
    {48, "mov", 1, 71},
    {49, "lit", 1, 57},
    {53, "exp_vec", 1, 175},
    {55, "frc", 1, 49},
    {56, "log", 1, 60},
    {57, "log", 1, 60},
    {60, "rcp_zeroop(fltmax)", 1, 81},
    {61, "rcp_zeroop(zero)", 1, 81},
    {62, "rcp_zeroop(infinity)", 1, 81},
    {63, "rsq_zeroop(fltmax)", 1, 85},
    {64, "rsq_zeroop(zero)", 1, 85},
    {65, "rsq_zeroop(infinity)", 1, 85},
    {66, "sqrt", 1, 187},
    {74, "sin_vec", 1, 185},
    {75, "cos_vec", 1, 186},
    {89, "set_relop(eq)", 1, 86},
    {90, "set_relop(gt)", 1, 86},
    {91, "set_relop(ge)", 1, 86},
    {92, "set_relop(ne)", 1, 86},
    {126, "loop", 1, 62},
    {135, "ifc", 2, 52},
    {158, "dp4", 3, 35},
    {159, "dclv", 1, 26},
    {161, "mova", 1, 72},
    {183, "mul", 2, 73},
    {184, "max", 2, 65},
    {185, "min", 2, 68},
    {186, "eq", 2, 174},
    {187, "lt", 2, 178},
    {188, "ge", 2, 176},
    {189, "ne", 2, 179},
    {190, "round_plusinf", 1, 182},
    {191, "round_nearest", 1, 180},
    {192, "mova", 1, 72},
    {195, "and", 2, 172},
    {196, "ior", 2, 143},
    {197, "ixor", 2, 144},
    {198, "inot", 1, 142},
    {199, "iadd", 2, 145},
    {200, "imax", 2, 147},
    {201, "imin", 2, 148},
    {202, "umax", 2, 162},
    {203, "umin", 2, 163},
    {204, "iadd", 2, 145},
    {205, "ieq", 2, 151},
    {206, "ilt", 2, 153},
    {207, "ige", 2, 152},
    {208, "ilt", 2, 164},
    {209, "uge", 2, 165},
    {210, "ine", 2, 155},
    {240, "dp4", 2, 35},
    {241, "dp3", 2, 35},
    {242, "ftoi", 1, 168},
    {245, "itof", 1, 170},
    {246, "utof", 1, 171},
    {248, "ishr", 2, 157},
    {249, "ishl", 2, 156},
    {250, "imul", 2, 149},
    {251, "imul_hi", 2, 150},
    {252, "umul", 2, 166},
    {253, "umul_hi", 2, 167},
    {256, "cmov_logical", 3, 173},
    {262, "mad", 3, 64},
    {270, "emit", 0, 132},
    {273, "whileloop", 0, 113},
    {274, "mov", 2, 71},
    {287, "cut", 0, 129},
    {289, "emitthencut", 0, 133},
    {290, "ftou", 1, 169},
    {333, "dfrexp", 1, 191},
    {334, "dadd", 2, 192},
    {335, "dmul", 2, 193},
    {336, "d2f", 1, 194},
    {337, "f2d", 1, 195},
    {338, "dldexp", 2, 196},
    {339, "dfrac", 1, 197},
    {340, "dlt", 2, 206},
    {341, "deq", 2, 204},
    {342, "dge", 2, 205},
    {343, "dmuladd", 3, 198},
    {407, "udiv", 2, 159},
    {408, "ushr", 2, 158},
    {409, "umod", 2, 160},
    {410, "umad", 3, 161},
    {437, "rcp_vec", 1, 350},
};

struct TypeEntry {
  uint16_t ir;
  const char* label;
  int32_t il;
};

// Many-to-one as well: 29 and 60 both give 5, and 35 and 42 both give 3.
constexpr TypeEntry kTypes[] = {
    {0, "TEMP", 4},
    {2, "CONST_FLAOT", 1},
    {3, "CONST_BOOL", 0},
    {4, "CONST_INT", 2},
    {6, "POS", 14},
    {7, "SPRITE", 13},
    {8, "DEPTH", 26},
    {10, "PCOLOR", 25},
    {13, "LITERAL", 32},
    {16, "BARYCENTRIC_COORD_HOS", 8},
    {17, "PRIMITIVE_INDEX", 9},
    {18, "QUAD_INDEX", 10},
    {21, "OBJECT_INDEX", 7},
    {23, "INTERP", 15},
    {24, "TEXCOORD", 17},
    {25, "PRICOLOR", 18},
    {26, "SECCOLOR", 19},
    {27, "FOG", 16},
    {29, "VERTEX", 5},
    {30, "FACE", 21},
    {31, "SPRITECOORD", 20},
    {34, "INDEX", 6},
    {35, "ADDR", 3},
    {38, "WINCOORD", 22},
    {41, "VOUTPUT", 11},
    {42, "ADDR", 3},
    {43, "CONST_FLOAT", 1},
    {45, "CONST_FLOAT", 1},
    {60, "VERTEX", 5},
    {64, "ITEMP", 30},
    {66, "CONST_BUFF", 31},
    {69, "CLIP", 28},
};

// Copies at most 31 characters over a cleared buffer, so the last byte stays zero and a longer
// label is cut, not left unterminated.
void SetLabel(char (&dst)[32], const char* text) {
  std::memset(dst, 0, sizeof dst);
  std::strncpy(dst, text, sizeof dst - 1);
}

}  // namespace

void IrToIlTable::Build() {
  for (IrToIlRow& row : rows) {
    // Defaults go into every row before the list is applied; run afterwards, this loop would erase
    // the entries.
    SetLabel(row.label, "Not defined");
    row.sourceCount = 0;
    row.ilOpcode = -1;
  }
  for (const OpEntry& e : kOps) {
    // No bounds check here: an id added to the list must stay below the table's kRows.
    IrToIlRow& row = rows[e.ir];
    SetLabel(row.label, e.label);
    row.sourceCount = e.sources;
    row.ilOpcode = e.il;
  }
}

int32_t IrToIlTable::IlOpcode(int32_t irOpcode) const {
  // The negative test comes first, so the unsigned cast only sees values it preserves.
  // Out-of-range ids give the same -1 as unlisted ones.
  if (irOpcode < 0 || uint32_t(irOpcode) >= kRows) return -1;
  return rows[irOpcode].ilOpcode;
}

void RegTypeIlTable::Build() {
  for (RegTypeIlRow& row : rows) {
    SetLabel(row.label, "?Reg?");
    // Zero could not mark an empty row, since type 3 really maps to 0.
    row.ilType = -1;
  }
  for (const TypeEntry& e : kTypes) {
    SetLabel(rows[e.ir].label, e.label);
    rows[e.ir].ilType = e.il;
  }
}

int32_t RegTypeIlTable::IlType(int32_t irType) const {
  // A type such as 1, in range but unlisted, passes this check and still yields -1 from its
  // default row.
  if (irType < 0 || uint32_t(irType) >= kRows) return -1;
  return rows[irType].ilType;
}
