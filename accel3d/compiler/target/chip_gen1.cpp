// First generation (kinds 5-10): construction, the per-compile reset, table patches and answers.
#include <cstddef>
#include <cstring>
#include <new>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "compile_handle.h"
#include "il_expansion.h"
#include "il_input.h"
#include "inst_word_codec.h"
#include "ir_inst.h"
#include "opcode_tables.h"
#include "shader_graph.h"

namespace {

// The constructor applies both lists after InitFeatures. No number is in both, so the order of its
// two loops does not matter. The second generation reverses two entries afterwards: it clears 94
// and sets 97.
constexpr uint16_t kGen1FeaturesOn[] = {
    68,  72,  74,  78,  84,  91,  92,  93,  94,  96,  99,  102, 103, 104, 105, 106, 109, 110, 111, 112,
    113, 117, 118, 119, 120, 121, 122, 123, 124, 125, 127, 128, 132, 133, 135, 136, 144, 145, 146, 147,
    148, 149, 150, 151, 152, 153, 154, 155, 160, 163, 164, 165, 166, 172,
};
constexpr uint16_t kGen1FeaturesOff[] = {90, 95, 97, 116};
constexpr uint32_t kGen1Capabilities = 0x24509A5Cu;
constexpr float kTwoPi = 6.2831855f;
constexpr uint32_t kIlOpcode38 = 38;
constexpr uint32_t kIcOpcodeUnderOption147 = 18;

// (IL row, category) pairs of the first generation, ended by (0, 2).
struct IlCategoryPair {
  uint16_t row;
  uint8_t category;
};
constexpr IlCategoryPair kGen1Categories[] = {
    {191, 5}, {192, 5}, {193, 5}, {194, 6}, {195, 5}, {196, 5}, {197, 5},
    {198, 5}, {203, 5}, {204, 6}, {205, 6}, {206, 6}, {208, 6}, {0, 2},
};

}  // namespace

void ApplyLimits(ChipInfo& t, const TargetLimits& l) {
  t.registerBankCount = l.registerBankCount;
  t.schedLaneParam = l.schedLaneParam;
  t.boolConstLimit = l.boolConstLimit;
  t.emitBlockLimit = l.emitBlockLimit;
  t.depthBound = l.depthBound;
  t.intConstLimit = l.intConstLimit;
  t.slotRegLimit = l.slotRegLimit;
  t.retryBudget = l.retryBudget;
  t.maxInputRegs = l.maxInputRegs;
  t.FetchDepthLimit = l.FetchDepthLimit;
  t.outputShiftMin = l.outputShiftMin;
  t.outputShiftMax = l.outputShiftMax;
}

// The kind is 5 only until SelectTarget stores the real one after construction, so nothing here
// may depend on the final kind. The derived generations run this body first and then change what
// differs.
ChipInfoGen1::ChipInfoGen1(CompileContext* c) {
  context = c;
  ApplyLimits(*this, {4, 4, 256, 256, 9, 32, 32, 2048, 160, 0x7FFFFFFF, -1, 2});
  InitFeatures();
  for (uint16_t n : kGen1FeaturesOn) SetFeature(n);
  for (uint16_t n : kGen1FeaturesOff) ClearFeature(n);
  stats.maxInputReg = stats.maxOutputReg = -1;
  stats.usage4Reg = -1;
  exportSlotMask = 0;
  capabilityFlags |= kGen1Capabilities;
  targetKind = 5;
  resourceSlotCount = 12;
}

void ChipInfoGen1::LoadTables(CompileContext& c) {
  CreateModelAndPolicy(c);
  LoadIlOpTable();
  LoadOpcodeHwTable(c);
}

// Both objects are built by placement in context blocks, so FreeTargetObject has to run their
// destructors by hand before it frees the blocks. The model is stored in the target before the
// policy is allocated, so a failed second allocation still leaves the model reachable for release.
// The cast holds only for targets derived from ChipInfoGen1.
void CreateGen1ModelAndPolicy(ChipInfo& target, CompileContext& c, bool gen3Model) {
  auto* hw = static_cast<ChipInfoGen1*>(&target);
  void* model = c.AllocOrFail(gen3Model ? sizeof(AluGroupModelHw3) : sizeof(AluGroupModelHw));
  target.aluGroupModel = gen3Model ? new (model) AluGroupModelHw3(c, hw) : new (model) AluGroupModelHw(c, hw);
  target.schedPolicy = new (c.AllocOrFail(sizeof(SchedPolicyHw))) SchedPolicyHw(c);
}

void ChipInfoGen1::CreateModelAndPolicy(CompileContext& c) { CreateGen1ModelAndPolicy(*this, c, false); }

void ChipInfoGen1::LoadIlOpTable() { CopyStandardIlOpTable(ilOpTable); }

const OpcodeHwRow* ChipInfoGen1::BuiltinOpcodeHwTable(uint32_t* size) const {
  *size = kOpcodeHwTableBytes;
  return BuiltinOpcodeHwTableGen1();
}

uint32_t ChipInfoGen1::ShaderTypeOf(const CompileContext& c) const {
  // The graph's type wins over the output record's. With neither present the answer is 0, so
  // ExportModeIsOne then treats the shader as type 0.
  if (c.graph) return c.graph->shaderType;
  return c.output ? c.output->shaderType : 0;
}

// ---- Per-compile reset ----

void ChipInfoGen1::ResetForCompile(CompileContext& c) {
  // The retry word lasts through the attempts of a compile; the first-attempt reset clears it.
  uint32_t retryWord = stats.retryWord;
  std::memset(&stats, 0, sizeof(stats));
  stats.retryWord = retryWord;
  stats.maxInputReg = stats.maxOutputReg = -1;
  stats.usage4Reg = -1;
  // TakeMaskBit shifts this word away bit by bit, so each reset has to load it again from the
  // state record.
  stats.maskWord = StateRecord(c).maskWord;
  info = {};
  // A retried compile builds its program again: the usage marks start from empty fields (the
  // first sub-shader the attempt runs clears them).
  const uint32_t subs = c.inputRecord ? c.inputRecord->subShaderCount : 1;
  // With three sub-shaders, only index 2 clears the fields on a retry; clearing again at 1 or 0
  // would lose marks already gathered. The size test skips records too short to hold the usage
  // fields.
  if (c.retry.attemptCount > 0 && c.subShaderIndex + 1 == subs)
    if (ScCompileOutput* out = c.OutputForShaderType();
        out && out->recordSize >= offsetof(ScProgramInfoPrefix, usage) + sizeof(ScUsageFields))
      std::memset(&reinterpret_cast<ScProgramInfoPrefix*>(out)->usage, 0, sizeof(ScUsageFields));
  std::memset(exportPairs, 0, sizeof(exportPairs));
  std::memset(exportTable, 0, sizeof(exportTable));
  SetFeature(157);
  SetFeature(158);
  SetFeature(159);
  // These features depend on the kind, which is still 5 while the constructor runs, so they are
  // set here.
  if (targetKind == 8 || targetKind == 10 || targetKind == 11 || targetKind == 12) {
    SetFeature(107);
    SetFeature(108);
  }
  // Size 16 gives 2 and 8, size 32 gives 1 and 8, size 64 gives 1 and 4. Another size leaves both
  // fields as they were. A state that names no size counts as 64.
  switch (WavefrontSize(&StateRecord(c), c)) {
    case 16: groupsPerUnit = 2; threadsPerGroupUnit = 8; break;
    case 32: groupsPerUnit = 1; threadsPerGroupUnit = 8; break;
    case 64: groupsPerUnit = 1; threadsPerGroupUnit = 4; break;
    default: break;
  }
  emitParamD = emitParamE = 2;
  // Copied once the switch has chosen the thread count. At size 32 the third generation lowers
  // threadsPerGroupUnit to 4 after this reset returns, and these two copies then stay at 8.
  emitParamB = emitParamC = threadsPerGroupUnit;
  emitParamA = 1;
  emitParamF = 0;
  ChipInfo::ResetForCompile(c);
}

// ---- Table patches ----

void ChipInfoGen1::PatchShiftFlags() {
  // Rows 247 to 249 are the IR opcodes that PatchWideKindRows gives to IL 156 to 158. The two
  // values differ in bits 1, 2 and 8: kinds 8 and 10 get bit 1, the others bits 2 and 8. The whole
  // word is stored, so patching twice gives the same flags.
  uint32_t flags = KindIs8Or10() ? 0x401Au : 0x411Cu;
  for (uint32_t row = 247; row <= 249; ++row)
    if (opcodeHwTable) opcodeHwTable[row].flags = flags;
}

// The rows kinds 8 and 10 and the later generations translate alike.
void ChipInfoGen1::PatchWideKindRows() {
  SetIlRow(156, kIlCatDirect, 249, nullptr);
  SetIlRow(157, kIlCatDirect, 247, nullptr);
  SetIlRow(158, kIlCatDirect, 248, nullptr);
  SetIlProgram(89, IlAltProgram(IlProgramSet::B, 89));
  SetIlProgram(100, IlAltProgram(IlProgramSet::B, 100));
  SetIlProgram(185, IlAltProgram(IlProgramSet::Wide, 185));
  SetIlProgram(186, IlAltProgram(IlProgramSet::Wide, 186));
  SetIlProgram(92, IlAltProgram(IlProgramSet::B, 92));
  // Rows 88 and 18 need their category set as well as their program, because PatchIlTables makes
  // them direct rows for the other kinds. The IR opcode is read back from the row and so stays the
  // same.
  SetIlRow(88, kIlCatExpansion, ilOpTable[88].irOpcode, IlAltProgram(IlProgramSet::WideOwn, 88));
  SetIlRow(18, kIlCatExpansion, ilOpTable[18].irOpcode, IlAltProgram(IlProgramSet::WideOwn, 18));
}

void ChipInfoGen1::PatchOption9Off(CompileContext& c) {
  // ChipInfoGen3 relies on this early return: with option 9 on it may have installed its own
  // programs in rows 159 and 160 before this runs.
  if (c.OptionOn(9)) return;
  SetIlProgram(159, IlAltProgram(IlProgramSet::Option9Off, 159));
  SetIlProgram(160, IlAltProgram(IlProgramSet::Option9Off, 160));
}

void ChipInfoGen1::PatchIlTables(CompileContext& c) {
  // For kinds 8 and 10 these programs do not last: PatchWideKindRows turns the three rows into
  // direct ones, so it must come after this loop. Of the other kinds, 5 has its own program set
  // and 6, 7 and 9 take the standard one.
  for (uint32_t op = 156; op <= 158; ++op)
    SetIlProgram(op, targetKind == 5 ? IlAltProgram(IlProgramSet::ShiftKind5, op) : IlStandardProgram(op));
  PatchShiftFlags();
  if (KindIs8Or10()) {
    PatchWideKindRows();
  } else {
    SetIlProgram(89, IlAltProgram(IlProgramSet::A, 89));
    SetIlProgram(100, IlAltProgram(IlProgramSet::A, 100));
    SetIlProgram(185, IlStandardProgram(185));
    SetIlProgram(186, c.OptionOn(159) ? IlAltProgram(IlProgramSet::Option159, 186) : IlStandardProgram(186));
    SetIlProgram(92, IlAltProgram(IlProgramSet::A, 92));
    SetIlRow(88, kIlCatDirect, ilOpTable[88].irOpcode, nullptr);
    SetIlRow(18, kIlCatDirect, ilOpTable[18].irOpcode, nullptr);
  }
  // On kind 5 or 6 with option 147 the listed rows drop to category 3, so row 194 gets 3 in place
  // of 6. The closing pair is applied too, but the end test exempts it: row 0 gets category 2
  // either way.
  bool demote = c.OptionOn(147) && (targetKind == 5 || targetKind == 6);
  for (const IlCategoryPair& p : kGen1Categories) {
    bool end = p.row == 0;
    ilOpTable[p.row].category = demote && !end ? 3 : p.category;
  }
  PatchOption9Off(c);
}

void ChipInfoGen1::CheckIlOpcode(uint32_t ilOpcode, CompileContext& c) {
  if ((targetKind == 5 || targetKind == 6) && ilOpcode == kIlOpcode38 && c.OptionOn(147))
    c.Fail(kIcOpcodeUnderOption147);
}

// ---- Answers ----

namespace {
constexpr int32_t kLowestScale = -1, kHighestScale = 2;
}  // namespace

bool ChipInfoGen1::AcceptsOutputScale(int32_t code, uint32_t irOpcode, CompileContext& c) const {
  return code >= kLowestScale && code <= kHighestScale && ChipInfo::AcceptsOutputScale(code, irOpcode, c);
}

bool ChipInfoGen1::OutputScaleEncoding(uint32_t irOpcode, float constant, int32_t* encoding) const {
  int32_t code = 0;
  // The base writes to a local, so the caller's encoding stays untouched on false, even where the
  // base accepts the constant with a code outside -1 to 2.
  if (!ChipInfo::OutputScaleEncoding(irOpcode, constant, &code) || code < kLowestScale || code > kHighestScale)
    return false;
  *encoding = code;
  return true;
}

int32_t ChipInfoGen1::StateFlagsAndWidth(int32_t* width, CompileContext& c) {
  *width = 128;
  return int32_t(StateRecord(c).flagWord);
}
int32_t ChipInfoGen1::DriverValueA(CompileContext& c) { return int32_t(StateRecord(c).valueA); }
int32_t ChipInfoGen1::DriverValueB(CompileContext& c) { return int32_t(StateRecord(c).valueB); }
int32_t ChipInfoGen1::DriverSpecialCbSlot(CompileContext& c) { return int32_t(StateRecord(c).specialCbSlot); }
int32_t ChipInfoGen1::DriverCbEntry(uint32_t i, CompileContext& c) { return int32_t(StateRecord(c).driverCbTable[i]); }
int32_t ChipInfoGen1::DriverParamA(CompileContext& c) const { return int32_t(StateRecord(c).hwParamA); }
int32_t ChipInfoGen1::DriverParamB(CompileContext& c) const { return int32_t(StateRecord(c).hwParamB); }
int32_t ChipInfoGen1::DriverReservedRegisters(CompileContext& c) const { return int32_t(StateRecord(c).reservedRegs); }
bool ChipInfoGen1::HasStreamOutput(CompileContext& c) const { return StateRecord(c).streamOutEnabled != 0; }

bool ChipInfoGen1::ExportModeIsOne(CompileContext& c) const {
  return StateRecord(c).exportMode == 1 && ShaderTypeOf(c) == 0;
}

bool ChipInfoGen1::HasReplicatedResult(const IrInst* inst) const {
  const OpcodeHwRow* row = inst ? HwRow(inst->Opcode()) : nullptr;
  return row && (row->flags & kHwReplicated);
}

bool ChipInfoGen1::TakeMaskBit() {
  // Each call uses up one bit, and a clear bit answers true. From a mask word of 6 the first four
  // calls return true, false, false, true, so the order and number of calls matter.
  bool bit = !(stats.maskWord & 1u);
  stats.maskWord >>= 1;
  return bit;
}

void ChipInfoGen1::NoteExportSlot(uint32_t slot) {
  if (slot < 32) exportSlotMask |= 1u << slot;
}

uint32_t ChipInfoGen1::WavefrontSize(const ScShaderState* state, CompileContext&) const {
  // The signed test sends a null state, a size of 0 and a size with the top bit set to 64. The
  // result is never 0, which RingItemLimit needs for its division.
  return state && int32_t(state->wavefrontSize) > 0 ? state->wavefrontSize : 64;
}

uint32_t ChipInfoGen1::RingItemLimit(CompileContext& c) const {
  uint32_t items = targetKind == 8 ? 1024 : 768;
  // At wavefront size 64, kind 8 gets 1024 / 64 / 2 + 32 = 40 and the other kinds 768 / 64 / 2 +
  // 32 = 38.
  return items / WavefrontSize(&StateRecord(c), c) / 2 + 32;
}

int32_t ChipInfoGen1::ThreadFlagSelector(uint32_t* selector, uint32_t regKind) const {
  *selector = regKind == 87 ? kSelYYYY : regKind == 89 ? kSelWWWW : kSelXXXX;
  return 0;
}

void ChipInfoGen1::IndexedInputSelector(uint32_t* selector, uint32_t index) const {
  static constexpr uint32_t kSelectors[6] = {kSelXXXX, kSelYYYY, kSelWWWW, kSelXXXX, kSelYYYY, kSelZZZZ};
  *selector = index < 6 ? kSelectors[index] : kSelXXXX;
}

int32_t ChipInfoGen1::TypedInputSelector(uint32_t* selector, CompileContext& c) {
  // Asking for the selector also records the use of typed input, so a call made only to look at
  // the value changes the target's state.
  typedInputUsed = 1;
  uint32_t type = ShaderTypeOf(c);
  *selector = type == 4 ? kSelXXXX : type == 5 ? kSelWWWW : kSelZZZZ;
  return 0;
}

int32_t ChipInfoGen1::FixedInputSelector(uint32_t* selector, CompileContext&) const {
  *selector = kSelWWWW;
  return 0;
}

float ChipInfoGen1::TrigArgumentScale(float x) const { return KindIs8Or10() ? x * kTwoPi : x; }

bool ChipInfoGen1::CanApplyClamp(uint32_t opcode) const {
  if (opcode == 333) return false;
  const OpcodeHwRow* row = HwRow(opcode);
  return !(row && (row->flags & (kHwIntegerResult | kHwConversionResult)));
}

void ChipInfoGen1::RegisterClassRange(int32_t* range, uint32_t, CompileContext& c) {
  range[0] = TempRegisterLimit(c);
  range[1] = 0;
  range[2] = DriverReservedRegisters(c);
  range[3] = ClauseTempRegisters();
}

void ChipInfoGen1::ReservedRegisterRange(int32_t* range, uint32_t, CompileContext& c) {
  // The first two words have their end below their start and so describe no register. The reserved
  // registers follow the temporaries: with a limit of 120 and 4 reserved, the last two words are
  // 120 and 124.
  range[0] = 0;
  range[1] = -1;
  range[2] = TempRegisterLimit(c);
  range[3] = TempRegisterLimit(c) + DriverReservedRegisters(c);
}

int32_t ChipInfoGen1::AllocFreeSlot(int32_t kind, uint32_t restrict, int32_t fallback, bool mayFail,
                                    CompileContext& c) {
  if (kind == 13 && restrict != 1) return fallback;
  return ChipInfo::AllocFreeSlot(kind, restrict, fallback, mayFail, c);
}

uint32_t ChipInfoGen1::IndexedTempOpcode() const {
  // SelectTarget adds bit 25 for kinds 6 and 9, and bit 24 for the other hardware kinds above 5.
  // Kind 7 therefore gets 194, while kind 6 gets 193.
  bool bit24 = capabilityFlags & (1u << 24);
  bool bit25 = capabilityFlags & (1u << 25);
  return bit24 && !bit25 ? 194 : 193;
}

void ChipInfoGen1::RecordExportDecl(const uint32_t* words) {
  // A declaration dropped here would be missing from the driver's rows.
  if (exportDeclCount >= kExportDeclCount) {
    if (context) context->Fail(kIcNoTableEntry);
    return;
  }
  // The count grows only after the capacity test. A whole row is copied, so words must point to at
  // least that many bytes.
  std::memcpy(exportDecls[exportDeclCount++], words, sizeof(exportDecls[0]));
}

void ChipInfoGen1::SelectCodec(CompileContext& c) {
  codec = KindIs8Or10() ? CreateInstWordCodecB(c) : CreateInstWordCodecA(c);
}

bool ChipInfoGen1::ExportsSemantic(uint32_t usage) const { return usage != 4 && (usage < 19 || usage > 21); }

void ChipInfoGen1::ScoreParams(float* p) const {
  static constexpr float kScores[8] = {5, 0.8f, 2, 8, 0.2f, 0.75f, 4, 6};
  std::memcpy(p, kScores, sizeof(kScores));
}
