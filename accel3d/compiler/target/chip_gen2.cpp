// Second generation (kinds 11, 12), third generation (kind 13) and the IL-output target's fields.
#include <cstring>

#include "chip_gen.h"
#include "compile_handle.h"
#include "il_expansion.h"
#include "inst_word_codec.h"
#include "opcode_tables.h"
#include "shader_graph.h"

namespace {

constexpr uint16_t kGen2FeaturesOn[] = {97, 135, 161, 167, 168, 169, 170, 171, 173, 176, 177, 178, 179};
constexpr uint16_t kIlFeaturesOn[] = {72, 73, 90, 114, 115, 162};
constexpr uint32_t kCapStreamTarget = 0x40000000u;
constexpr uint32_t kIlCapabilities = 0x0400005Cu;
constexpr float kTwoPi = 6.2831855f;

}  // namespace

// ---- Second generation ----

ChipInfoGen2::ChipInfoGen2(CompileContext* c) : ChipInfoGen1(c) {
  resourceSlotCount = 12;
  // The base constructor has already applied the first generation's limits and features, so this
  // and the feature changes below must come after it. Here the 4 from those limits becomes 1.
  schedLaneParam = 1;
  ClearFeature(94);
  for (uint16_t n : kGen2FeaturesOn) SetFeature(n);
}

// The property table is loaded before the model is built, the reverse of the first generation's
// order. The third generation inherits this sequence and replaces only the model step.
void ChipInfoGen2::LoadTables(CompileContext& c) {
  LoadOpcodeHwTable(c);
  CreateModelAndPolicy(c);
  LoadIlOpTable();
}

const OpcodeHwRow* ChipInfoGen2::BuiltinOpcodeHwTable(uint32_t* size) const {
  *size = kOpcodeHwTableBytes;
  return BuiltinOpcodeHwTableGen2();
}

void ChipInfoGen2::ResetForCompile(CompileContext& c) {
  capabilityFlags |= kCapStreamTarget;
  SetFeature(156);
  streamsUsed = 0;
  std::memset(streamEntryCount, 0, sizeof(streamEntryCount));
  std::memset(streamTables, 0, sizeof(streamTables));
  ResetStreamTable(c);
  streamCounterInstr = nullptr;
  intConstBufferUsed = shaderFlagB = 0;
  streamMode = 0;
  // Each compile gets a new list from the shader arena. Without an arena the pointer stays null;
  // AppendLateList then drops its items and LateListCount answers 0.
  lateList = c.ShaderArena() ? GrowArray::Create(c.ShaderArena(), 2) : nullptr;
  ChipInfoGen1::ResetForCompile(c);
  // After the first-generation reset, which starts the statistics the active stream lives in.
  stats.activeStream = 0;
  // Without stream output the active stream is 0. With it, the state's selection counts only when
  // marked valid; otherwise -1 is stored, which keeps "none selected" apart from stream 0.
  if (HasStreamOutput(c)) {
    const ScShaderState& s = StateRecord(c);
    stats.activeStream = s.streamSelectValid ? int32_t(s.streamSelect) : -1;
  }
}

void ChipInfoGen2::PatchIlTables(CompileContext& c) {
  // This does not call the first generation's version, so the category list and the shift flag
  // patch are not applied to these kinds. Row 206, which that list puts in category 6, becomes an
  // expansion here.
  PatchWideKindRows();
  for (uint32_t op : {219u, 220u, 216u, 217u, 206u})
    SetIlRow(op, kIlCatExpansion, ilOpTable[op].irOpcode, IlAltProgram(IlProgramSet::Gen2, op));
  SetIlRow(204, kIlCatDirect, 427, nullptr);
  SetIlRow(203, kIlCatDirect, 428, nullptr);
  SetIlRow(205, kIlCatDirect, 430, nullptr);
  PatchOption9Off(c);
}

int32_t ChipInfoGen2::IntConstBufferSlot(CompileContext& c) { return int32_t(StateRecord(c).intConstCbSlot); }

uint32_t ChipInfoGen2::DriverSlotCount(CompileContext& c) const {
  uint32_t n = StateRecord(c).slotCount;
  // A state that gives no count gets 2.
  return n ? n : 2;
}

// The selector is left unwritten, unlike in the first generation. The return value carries the
// answer: 0 for register kinds 84 and 85, 1 for all others.
int32_t ChipInfoGen2::ThreadFlagSelector(uint32_t*, uint32_t regKind) const { return regKind != 84 && regKind != 85; }

uint32_t ChipInfoGen2::ScratchSizeForShader(const ShaderGraph* graph) const {
  return graph && (graph->shaderType == 1 || graph->shaderType == 3) ? 150 : 0;
}

int32_t ChipInfoGen2::FixedInputSelector(uint32_t* selector, CompileContext& c) const {
  *selector = kSelWWWW;
  return ShaderTypeOf(c) == 2;
}

int32_t ChipInfoGen2::DefaultLiteralSelectors(uint8_t* bytes) const {
  static constexpr uint8_t kBytes[4] = {0, 1, 1, 1};
  std::memcpy(bytes, kBytes, 4);
  return 0;
}

int32_t ChipInfoGen2::SplatLiteralSelectors(uint8_t* bytes) const {
  std::memset(bytes, 2, 4);
  return 0;
}

float ChipInfoGen2::TrigArgumentScale(float x) const { return x * kTwoPi; }

bool ChipInfoGen2::ExportModeIsThree(CompileContext& c) const {
  return StateRecord(c).exportMode == 3 && ShaderTypeOf(c) == 0;
}

bool ChipInfoGen2::StreamFlagsIsOne(CompileContext& c) const {
  return StateRecord(c).flagWord == 1 && ShaderTypeOf(c) == 5;
}

void ChipInfoGen2::AppendLateList(uintptr_t item) {
  if (lateList) lateList->Append(item);
}

uint32_t ChipInfoGen2::LateListCount() const { return lateList ? lateList->size : 0; }

bool ChipInfoGen2::StreamMaskBit(uint32_t stream, uint32_t bit) const {
  // Both bounds are tested before the array access and the shift, since a shift by 32 or more is
  // undefined.
  return stream < kStreams && bit < 32 && ((streamRegMask[stream] >> bit) & 1u);
}

const DeclRecord* ChipInfoGen2::StreamTable(uint32_t stream) const {
  return stream < kStreams ? streamTables[stream] : nullptr;
}

uint32_t ChipInfoGen2::StreamEntryCount(uint32_t stream) const {
  return stream < kStreams ? streamEntryCount[stream] : 0;
}

void ChipInfoGen2::SelectCodec(CompileContext& c) { codec = CreateInstWordCodecC(c); }

bool ChipInfoGen2::ExportsSemantic(uint32_t usage) const {
  return !(usage == 0 || usage == 5 || usage == 9 || usage == 10 || (usage >= 17 && usage <= 21));
}

void ChipInfoGen2::ScoreParams(float* p) const {
  // p needs room for eight floats. Against the first generation only the sixth score (0.75 to 1.3)
  // and the last (6 to 5) differ.
  static constexpr float kScores[8] = {5, 0.8f, 2, 8, 0.2f, 1.3f, 4, 5};
  std::memcpy(p, kScores, sizeof(kScores));
}

// ---- Third generation ----

ChipInfoGen3::ChipInfoGen3(CompileContext* c) : ChipInfoGen2(c) { SetFeature(162); }

void ChipInfoGen3::CreateModelAndPolicy(CompileContext& c) { CreateGen1ModelAndPolicy(*this, c, true); }

void ChipInfoGen3::ResetForCompile(CompileContext& c) {
  // The base reset must come first, because it writes 0 to emitParamF and 8 threads for size 32,
  // which would undo the two settings below.
  ChipInfoGen2::ResetForCompile(c);
  emitParamF = 2;
  if (WavefrontSize(&StateRecord(c), c) == 32) threadsPerGroupUnit = 4;
}

void ChipInfoGen3::PatchIlTables(CompileContext& c) {
  if (opcodeHwTable) {
    opcodeHwTable[245].flags = opcodeHwTable[246].flags = 0x1A;
    // -1 is also what the IL target's property table stores for opcodes it does not accept.
    for (uint32_t row : {254u, 255u, 325u, 326u}) opcodeHwTable[row].hwOpcode = -1;
    opcodeHwTable[242].flags = opcodeHwTable[290].flags = 0x801A;
    opcodeHwTable[267].flags = 10;
    opcodeHwTable[267].unitClass = 0;
  }
  // The second generation's patch writes rows 159 and 160 only when option 9 is off, so the call
  // at the end does not overwrite these programs.
  if (c.OptionOn(9) && c.OptionOn(162)) {
    SetIlProgram(159, IlAltProgram(IlProgramSet::Gen3, 159));
    SetIlProgram(160, IlAltProgram(IlProgramSet::Gen3, 160));
  }
  ChipInfoGen2::PatchIlTables(c);
}

void ChipInfoGen3::SelectCodec(CompileContext& c) {
  codec = CreateInstWordCodecD(c);
  // The opcode for row 259 comes from the codec, so the codec has to be created before the row is
  // patched.
  if (opcodeHwTable) opcodeHwTable[259].hwOpcode = int32_t(codec->GetTableOpcodeFix());
}

// ---- IL output ----

ChipInfoIl::ChipInfoIl(CompileContext* c) {
  context = c;
  capabilityFlags = kIlCapabilities;
  // Register banks and the retry budget keep the base values.
  ApplyLimits(*this, {1, 4, 256, 4, 9, 256, 16, 512, 32, 1024, -1, 2});
  InitFeatures();
  for (uint16_t n : kIlFeaturesOn) SetFeature(n);
}

void ChipInfoIl::ResetForCompile(CompileContext& c) {
  // SelectTarget stores a kind only in hardware targets, so the IL target sets its own here.
  targetKind = 0;
  ChipInfo::ResetForCompile(c);
}
