// Option defaults and the compile-flag table.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "shader_graph.h"

// Option n is bit n % 8 of byte n / 8, lowest bit first, so option 51 is bit 3 of byte 6. The 23
// bytes cover all 184 options.
const uint8_t kDefaultOptionBits[kOptionBytes] = {
    0xea, 0x5b, 0xbb, 0xde, 0xfe, 0xff, 0xc7, 0x16, 0xf6, 0xca, 0x5f, 0x77,
    0xfd, 0x19, 0x20, 0xee, 0xff, 0xff, 0x01, 0x00, 0x04, 0x02, 0x00,
};

namespace {

constexpr int32_t kMax = 0x7FFFFFFF;
// Position is the limit's index, so the order must match the kLimit constants; RetryState::OnError
// reads entry 31 through kLimitRetry. kMax is the largest int32_t, in effect no limit.
constexpr int32_t kDefaultLimits[kLimitCount] = {
    kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax,  // 0-13
    64,                                                                                  // 14
    kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax,  // 15-30
    32,                                                                                  // 31 retry limit
    4, kMax, kMax, 4, 2, 5,
};

// Negative because 0 is a real compile mode, written by the rows for flags 16 and 17.
constexpr int8_t kNoMode = -1;

// One row per compile flag that does something: +n sets option n, -n clears it; the compile mode
// is written after the options.
struct CompileFlagRow {
  uint8_t flag;
  int8_t mode;
  // Unfilled places are zero and skipped, so a row cannot name option 0. Eight places are the
  // maximum, and the row for flag 25 uses them all.
  int16_t options[8];
};

// Rows apply from top to bottom and later ones win. With flags 16 and 18 both given, row 16 clears
// options 101 and 33 and picks mode 0, then row 18 sets both again and leaves mode 1.
constexpr CompileFlagRow kCompileFlagRows[] = {
    {5, kNoMode, {+110}},
    {6, kNoMode, {+111}},
    {7, kNoMode, {+112}},
    {8, kNoMode, {+113}},
    {9, kNoMode, {-86}},
    {11, kNoMode, {-77}},
    {12, kNoMode, {+85}},
    {13, kNoMode, {+114}},
    {14, kNoMode, {+115}},
    {15, kNoMode, {+99}},
    {16, 0, {-101, -33}},
    {17, 0, {+101, +33}},
    {18, 1, {+101, +33}},
    {19, 2, {+101, +33}},
    {20, 3, {+101, +33}},
    {22, kNoMode, {-93}},
    {23, kNoMode, {-55}},
    {24, kNoMode, {-49, -27}},
    {25, kNoMode, {-11, -26, -37, -38, -79, -81, -89, -49}},
    {28, kNoMode, {+109}},
    {29, kNoMode, {+105}},
    {30, kNoMode, {+106}},
    {31, kNoMode, {+4}},
    {32, kNoMode, {+118}},
    {33, kNoMode, {+119}},
    {34, kNoMode, {+51}},
    {35, kNoMode, {+52}},
    {36, kNoMode, {-46}},
    {37, kNoMode, {-47}},
    {38, kNoMode, {+72}},
    {39, kNoMode, {-96}},
    {40, kNoMode, {+90}},
    {41, kNoMode, {+18}},
    {42, kNoMode, {-5}},
    {43, kNoMode, {+145}},
    {44, kNoMode, {+146}},
    {45, kNoMode, {+147}},
    {46, kNoMode, {+148}},
    {47, kNoMode, {+149}},
    {48, kNoMode, {+2}},
    {49, kNoMode, {+32}},
    {50, kNoMode, {+151}},
    {51, kNoMode, {+152}},
    {52, kNoMode, {+153}},
    {53, kNoMode, {+154}},
    {54, kNoMode, {+156}},
    {55, kNoMode, {+157}},
    {56, kNoMode, {+158}},
    {57, kNoMode, {+159}},
    {58, kNoMode, {+160}},
    {59, kNoMode, {+161}},
    {60, kNoMode, {+163}},
    {61, kNoMode, {+164}},
    {62, kNoMode, {+165}},
    {63, kNoMode, {+166}},
    {64, kNoMode, {+167}},
    {65, kNoMode, {-103}},
    {66, kNoMode, {+171}},
    {67, kNoMode, {+172}},
    {68, kNoMode, {+173}},
    {69, kNoMode, {+176}},
    {70, kNoMode, {+177}},
    {71, kNoMode, {+178}},
};

}  // namespace

// Overwrites every option bit, the compile mode and the limits, so ApplyCompileFlags has to come
// afterwards or its changes are lost.
void CompileContext::SetOptionDefaults() {
  std::memcpy(OptionBits, kDefaultOptionBits, sizeof(OptionBits));
  compileMode = 1;
  registerStrategy = 0;
  std::memcpy(limits, kDefaultLimits, sizeof(limits));
  copyLimit = phiLimit = redundantPhiLimit = 0x7FFFFFFF;
  copyPropLimit = combineLimit = 0x7FFFFFFF;
  chainLengthThreshold = 4;
  compareFoldLimit = 0x7FFFFFFF;
  ssaUnrollLimit = 0x7FFFFFFF;
  ifConversionLimit = 0x7FFFFFFF;
  highestVirtualValue = -1;
  spillIterationLimit = 64;
  coalesceIterationLimit = coalescedMoveLimit = 0x7FFFFFFF;
  reloadChainLimit = 2;
  burstLimit = 4;
  schedulerAssignsRegisters = false;
  splitLimit = 0x7FFFFFFF;
  maxSpilledValues = 0;
  simplifyLimit = 0x7FFFFFFF;
  literalSlotLimit = 0x7FFFFFFF;
  literalRowCounter = 0x7FFFFFFF;
}

// Changes only what the given flags name and keeps the rest of the current settings; a null
// pointer changes nothing. The flag array must reach bit 71, the highest flag in the table.
void CompileContext::ApplyCompileFlags(const uint32_t* flags) {
  if (!flags) return;
  for (const CompileFlagRow& row : kCompileFlagRows) {
    if (!ScBitTest(flags, row.flag)) continue;
    for (int16_t op : row.options) {
      // The sign selects the action: +110 sets option 110, -86 clears option 86.
      if (op > 0) SetOption(uint32_t(op));
      else if (op < 0) ClearOption(uint32_t(-op));
    }
    if (row.mode != kNoMode) compileMode = uint32_t(row.mode);
  }
}

// Numbers from 184 up are ignored here and in ClearOption, and OptionBit reads them as false, so
// no access leaves the byte array.
void CompileContext::SetOption(uint32_t n) {
  if (n < kOptionCount) OptionBits[n / 8] |= uint8_t(1u << (n % 8));
}

void CompileContext::ClearOption(uint32_t n) {
  if (n < kOptionCount) OptionBits[n / 8] &= uint8_t(~(1u << (n % 8)));
}

bool CompileContext::OptionBit(uint32_t n) const {
  return n < kOptionCount && ((OptionBits[n / 8] >> (n % 8)) & 1u);
}

// Stricter than OptionBit: the target must also report the feature on, and without a target every
// option reads as off.
bool CompileContext::OptionOn(uint32_t n) const { return OptionBit(n) && target && target->FeatureOn(n); }

// Selector 0 compares the compile mode and 1 the register strategy; any other selector matches
// nothing.
bool CompileContext::IsModeSelected(uint32_t which, uint32_t value) const {
  if (which == 0) return value == compileMode;
  if (which == 1) return value == registerStrategy;
  return false;
}

// Passing null means no instruction can claim the exemption, so this gives the strictest answer.
// It does not test option 106; CanUseFeature106For does.
bool CompileContext::CanUseFeature106() const { return CanUseExtendedOpcodesFor(nullptr); }

bool CompileContext::CanUseExtendedOpcodesFor(const IrInst* instruction) const {
  // Option 2 rules the opcodes out for everything, exempt instructions included.
  if (OptionOn(2)) return false;
  bool exempt = instruction && instruction->TestFlag(kInstExemptFrom174);
  // The exemption lifts only this check, which applies when the top bit of the graph's first flag
  // word is set; the target still has the last word below.
  if (OptionOn(174) && graph && (graph->flags[0] & 0x80000000u) && !exempt) return false;
  return target && target->AllowsOptionalRewrite();
}

// Strict arithmetic: option 106 on for the target (least form).
bool CompileContext::CanUseFeature106For(const IrInst*) const { return OptionOn(106); }

namespace {
// Row n of the current target's working table; null beyond its rows. n is unsigned, so a negative
// opcode lands beyond the table rather than before it.
const OpcodeHwRow* TargetRow(const ChipInfo* target, uint32_t n) {
  if (!target) return nullptr;
  const OpcodeHwRow* table = target->OpcodeHwTable();
  uint32_t rows = target->OpcodeRowCount();
  return table && n < rows ? &table[n] : nullptr;
}

// One matching bit of the mask is enough, and a missing row answers false. Callers that negate the
// result must allow for that.
bool RowFlag(const ChipInfo* target, uint32_t n, uint32_t mask) {
  const OpcodeHwRow* row = TargetRow(target, n);
  return row && (row->flags & mask) != 0;
}
}  // namespace

bool CompileContext::OpPropHasAny(uint32_t n, uint32_t mask) const { return RowFlag(target, n, mask); }

bool CompileContext::OpIsCommutative(uint32_t n) const { return RowFlag(target, n, kHwCommutative); }

bool CompileContext::OpIsTransUnit(uint32_t n) const { return RowFlag(target, n, kHwScalarLane); }

void CompileContext::TargetValueHook(ConstValue* r) {
  if (target && r) target->TargetValueHook(r, *this);
}

bool CompileContext::OpPropBit6(uint32_t n) const { return RowFlag(target, n, kHwDotFamily); }

bool CompileContext::OpPropBit7(uint32_t n) const { return RowFlag(target, n, kHwNotPlainAlu); }

bool CompileContext::OpHasScalarResult(uint32_t n) const { return RowFlag(target, n, kHwReplicated); }

bool CompileContext::OpIsDoubleFamily(uint32_t n) const { return RowFlag(target, n, kHwDouble); }

int32_t CompileContext::OpHwOpcode(uint32_t n) const {
  const OpcodeHwRow* row = TargetRow(target, n);
  // A missing row gives -1, which keeps hardware opcode 0 distinct; OpUnitClass returns 0 for a
  // missing row, the same as a row of class 0.
  return row ? row->hwOpcode : -1;
}

uint32_t CompileContext::OpUnitClass(uint32_t n) const {
  const OpcodeHwRow* row = TargetRow(target, n);
  return row ? row->unitClass : 0;
}

bool CompileContext::InstrNeedsScalarLane(const IrInst* instruction) const {
  // The capability flag makes the difference from InstrOpPropBits, which reports the same opcode
  // flag on a target without the restriction.
  if (!instruction || !target || !(target->capabilityFlags & kTargetFlagScalarLane)) return false;
  return OpIsTransUnit(instruction->Opcode());
}

bool CompileContext::InstrOpPropBits(const IrInst* instruction) const {
  return instruction && OpIsTransUnit(instruction->Opcode());
}

bool CompileContext::InstrIsPlainAluOp(const IrInst* instruction) const {
  if (!instruction) return false;
  uint32_t n = instruction->Opcode();
  // The kHwAlu test also rejects opcodes without a row; the negated OpPropBit7 alone would accept
  // them.
  return RowFlag(target, n, kHwAlu) && !OpPropBit7(n);
}
