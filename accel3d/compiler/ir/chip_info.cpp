/*
 * Supplies the base bodies of the target description: feature bits, free-slot sets, opcode tables,
 * and the defaults a target falls back on when it does not override them. ResetForCompile loads
 * the free-slot sets and rewinds the cursors, so it has to run before AllocFreeSlot hands out
 * numbers for a sub-shader. Likewise LoadOpcodeHwTable has to run before HwRow, and HasHwOpcode
 * through it, can find a row in the base table. Driver data is reached through the compile handle,
 * and an absent handle or input view is answered with false, zero or empty sets.
 */
#include "chip_info.h"

#include <cstring>

#include "compile_handle.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kFirstDefaultFeatureOff = 67;
constexpr uint32_t kInputBitWords = 4;  // the compile input's bit array ends at the state pointer

bool SetHas(const uint32_t* set, uint32_t n) { return (set[n / 32] >> (n % 32)) & 1u; }
void SetClear(uint32_t* set, uint32_t n) { set[n / 32] &= ~(1u << (n % 32)); }

}  // namespace

// Features 0 to 66 start on and the rest off; a target then adjusts single ones with SetFeature
// and ClearFeature.
void ChipInfo::InitFeatures() {
  std::memset(featureBits, 0, sizeof(featureBits));
  for (uint32_t n = 0; n < kFirstDefaultFeatureOff; ++n) SetFeature(n);
}

void ChipInfo::SetFeature(uint32_t n, bool on) {
  // Keeps a large number from writing past featureBits; FeatureOn answers false for the same
  // numbers.
  if (n >= kOptionCount) return;
  if (on) featureBits[n / 32] |= 1u << (n % 32);
  else featureBits[n / 32] &= ~(1u << (n % 32));
}

// Takes slot n out of a free set so that AllocFreeSlot passes over it. The kinds here are 2 bool,
// 3 int and 4 SLOT, whereas AllocFreeSlot uses 13 bool, 14 SLOT and 15 int, so the two numberings
// cannot be mixed.
void ChipInfo::ClearRegKindBit(uint32_t kind, uint32_t n, CompileContext& c) {
  if (n > 255) return;
  switch (kind) {
    case 2: SetClear(freeBoolSlots, n); break;
    case 3: SetClear(freeIntSlots, n); break;
    case 4:
      // With option 4 SLOT numbers come from slot allocation instead.
      if (!c.OptionOn(4)) SetClear(freeSlotRegs, n);
      break;
    default: break;
  }
}

int32_t ChipInfo::FindNextSetBit(const uint32_t* set, int32_t start, int32_t step) {
  // A start of -1 or 256 is an ordinary "nothing left" cursor from AllocFreeSlot. A zero step is
  // refused because the loop would never leave a clear bit.
  if (start < 0 || start > 255 || step == 0) return -1;
  for (int32_t n = start; n >= 0 && n <= 255; n += step)
    if (SetHas(set, uint32_t(n))) return n;
  return -1;
}

bool ChipInfo::CompileInputBit(uint32_t n, CompileContext& c) {
  const ScCompileInput* in = c.handle ? c.handle->inputs[1] : nullptr;
  if (!in || n >= kInputBitWords * 32) return false;
  return SetHas(in->targetBits, n);
}

// Callers need no null check: without a driver record they get one shared zeroed record, whose
// null soDecls makes StreamOutDeclWord answer 0.
const ScShaderState& ChipInfo::StateRecord(const CompileContext& c) {
  static const ScShaderState kNone{};
  const ScCompileInput* in = c.handle ? c.handle->inputs[2] : nullptr;
  return in && in->shaderState ? *in->shaderState : kNone;
}

uint32_t ChipInfo::StreamOutDeclWord(uint32_t i, uint32_t w, const CompileContext& c) {
  const ScShaderState& s = StateRecord(c);
  if (!s.soDecls || i >= s.soDeclCount || w >= 5) return 0;
  const ScStreamOutDecl& d = s.soDecls[i];
  // Words 1 to 3 map to value[0] to value[2], so w = 2 reads value[1].
  return w == 0 ? d.reg : w == 4 ? d.stream : d.value[w - 1];
}

const OpcodeHwRow* ChipInfo::HwRow(uint32_t opcode) const {
  // Asks the virtual accessor, not the field, so a target that overrides OpcodeHwTable is honoured
  // here too.
  const OpcodeHwRow* table = OpcodeHwTable();
  return table && opcode < kOpcodeHwRows ? &table[opcode] : nullptr;
}

// Leaves operandWord as it was; a caller that changes the operand layout must set that word
// itself.
void ChipInfo::SetIlRow(uint32_t ilOpcode, uint32_t category, uint32_t irOpcode, const IlExpansionProgram* program) {
  if (ilOpcode >= kIlOpRows) return;
  ilOpTable[ilOpcode].category = category;
  ilOpTable[ilOpcode].irOpcode = irOpcode;
  ilOpTable[ilOpcode].expansion = program;
}

void ChipInfo::SetIlProgram(uint32_t ilOpcode, const IlExpansionProgram* program) {
  if (ilOpcode < kIlOpRows) ilOpTable[ilOpcode].expansion = program;
}

void ChipInfo::Unimplemented() const {
  if (context) context->Fail(kIcNotImplemented);
  // Keeps the noreturn promise when there is no context to call Fail on.
  throw CompileExit{};
}

int32_t ChipInfo::BuildFloatCompareBranch(IrInst*, CompileContext& c) {
  if (c.graph) c.Fail(kIcNotImplemented);
  return 0;
}

int32_t ChipInfo::BuildIntCompareBranch(IrInst*, CompileContext& c) {
  if (c.graph) c.Fail(kIcNotImplemented);
  return 0;
}

IrInst* ChipInfo::CreateDeclInstr(uint32_t number, CompileContext& c) {
  IrInst* inst = IrInst::Create(159, c);
  inst->classData[0] = number;
  inst->ClearFlag(15);  // flag 0x8000: the declaration takes a lane like any other instruction
  return inst;
}

void ChipInfo::ResetForCompile(CompileContext& c) {
  outputDeclCount = exportDeclCount = 0;
  exportSlotMask = 0;
  std::memset(exportDecls, 0, sizeof(exportDecls));
  std::memset(outputDecls, 0, sizeof(outputDecls));
  const ScCompileInput* in = c.handle ? c.handle->inputs[1] : nullptr;
  if (in) {
    // Each set is 8 words, one bit for each of 256 slots, with a set bit meaning free.
    std::memcpy(freeBoolSlots, in->freeBoolSlots, sizeof(freeBoolSlots));
    std::memcpy(freeSlotRegs, in->freeSlotRegs, sizeof(freeSlotRegs));
    std::memcpy(freeIntSlots, in->freeIntSlots, sizeof(freeIntSlots));
  } else {
    // With no compile input every slot counts as taken, so AllocFreeSlot finds none.
    std::memset(freeBoolSlots, 0, sizeof(freeBoolSlots));
    std::memset(freeSlotRegs, 0, sizeof(freeSlotRegs));
    std::memset(freeIntSlots, 0, sizeof(freeIntSlots));
  }
  // Also lifts the -1 that an exhausted set left in its cursor.
  nextSlotCursorSlot = nextSlotCursorBool = nextSlotCursorInt = 0;
}

bool ChipInfo::HasHwOpcode(uint32_t opcode) const {
  const OpcodeHwRow* row = HwRow(opcode);
  return row && row->hwOpcode != -1;
}

void ChipInfo::EnsureDefaultExport(void* table, ShaderGraph*, CompileContext& c) {
  if (!table) c.Fail(kIcMissingInstr);
}

uint32_t ChipInfo::ExportWriteCount(const ShaderGraph* graph) const {
  return graph && graph->exportList ? graph->exportList->size : 0;
}

uint64_t ChipInfo::FlushDenormal(uint64_t bits, CompileContext& c) const {
  constexpr uint64_t kExponent = 0x7FF0000000000000ull;
  constexpr uint64_t kFraction = 0x000FFFFFFFFFFFFFull;
  // Zero has an empty fraction and is no denormal, so -0.0 keeps its sign. 0x8000000000000001 has
  // exponent 0 and fraction 1 and becomes 0 unless option 169 is on.
  bool denormal = (bits & kExponent) == 0 && (bits & kFraction) != 0;
  if (!denormal || c.OptionOn(169)) return bits;
  return 0;  // +0.0 whatever the sign
}

// Hands out free slots in ascending order. The bit stays set; the cursor moving past it is what
// prevents a second use. With bits 3 and 7 set, the calls give 3, then 7, then -1, and the cursor
// stays at -1 until ResetForCompile. Other kinds get the fallback back unchanged.
int32_t ChipInfo::AllocFreeSlot(int32_t kind, uint32_t, int32_t fallback, bool mayFail, CompileContext& c) {
  uint32_t* set;
  int32_t* cursor;
  switch (kind) {
    case 13: set = freeBoolSlots; cursor = &nextSlotCursorBool; break;
    case 14: set = freeSlotRegs; cursor = &nextSlotCursorSlot; break;
    case 15: set = freeIntSlots; cursor = &nextSlotCursorInt; break;
    default: return fallback;
  }
  int32_t n = FindNextSetBit(set, *cursor, 1);
  *cursor = n < 0 ? -1 : n + 1;
  if (n >= 0) return n;
  if (!mayFail) c.Fail(kIcNoResourceSlot);
  return -1;
}

int32_t ChipInfo::ReserveRegister(int32_t type, uint32_t restrict, int32_t fallback, uint32_t mode, CompileContext& c) {
  // Only mode 1 lets the caller receive -1 quietly; other modes fail the compile when the set is
  // empty.
  return AllocFreeSlot(type, restrict, fallback, mode == 1, c);
}

void* ChipInfo::AllocInArena(uint32_t size, uint32_t, CompileContext& c) { return c.ShaderArena()->Alloc(size); }

void ChipInfo::LoadOpcodeHwTable(CompileContext& c) {
  uint32_t size = 0;
  const OpcodeHwRow* builtin = BuiltinOpcodeHwTable(&size);
  c.FreeBlock(opcodeHwTable);
  // Cleared before allocating, since AllocOrFail can leave the compile and the field would then
  // still point at the freed block.
  opcodeHwTable = nullptr;
  auto* copy = static_cast<OpcodeHwRow*>(c.AllocOrFail(size));
  // The size is in bytes. HwRow admits opcodes up to 472, so the built-in table must hold all 473
  // rows of 20 bytes, 9460 in total.
  std::memcpy(copy, builtin, size);
  opcodeHwTable = copy;
}

AluGroupModel* CompileContext::AluGroupModelOf() const { return target ? target->AluGroupModel() : nullptr; }
SchedPolicy* CompileContext::SchedPolicyOf() const { return target ? target->schedPolicy : nullptr; }

// Type and group numbers differ: type 0 is in group 1 and type 1 in group 0. The answer 4 lies
// outside the four groups, so check it before using it as an index.
uint32_t ShaderGroupOfType(uint32_t shaderType) {
  switch (shaderType) {
    case 1: return kSlotPixel;
    case 0: case 4: case 5: return kSlotVertexLike;
    case 2: return kSlotType2;
    case 3: return kSlotType3;
    default: return 4;
  }
}

namespace {
constexpr uint32_t kFetchOpcode = 102;  // the plain load
}  // namespace

// A vertex input fetched from stream 0 by register number; the generations build their own fetch.
IrInst* ChipInfo::CreateVertexFetch(int32_t number, int32_t, CompileContext& context) {
  IrInst* fetch = IrInst::Create(kFetchOpcode, context);
  fetch->classData[0] = uint32_t(number);
  return fetch;
}

bool ChipInfo::OutputScaleEncoding(uint32_t, float constant, int32_t* encoding) const {
  static const float kFactor[6] = {2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f};
  static const int32_t kCode[6] = {1, 2, 3, -1, -2, -3};
  // Exact comparison works because these powers of two have exact float forms. The code is the
  // exponent: 8.0 gives 3, 0.125 gives -3. Other factors, 1.0 included, leave *encoding untouched.
  for (uint32_t k = 0; k < 6; ++k)
    if (constant == kFactor[k]) {
      *encoding = kCode[k];
      return true;
    }
  return false;
}

IrInst* ChipInfo::MaterializeConstant(ShaderGraph* graph, const ComponentValues* values, uint32_t* selector) {
  if (!graph || !values || !selector || *selector == kSelNoneRead) return nullptr;
  // No target splits float literals into groups yet, so the literal is a K literal of the values.
  return graph->FindOrCreateLiteralDef(values->values, kLitFloat, selector);
}

// The limits of the memory opcodes 176, 177 and 272 and of fixed-selector descriptors (flag 5.0) are
// the target's; none is known here, so their selectors stay as they are.
bool ChipInfo::AcceptSelector(const IrInst* user, uint32_t, uint32_t* selector, const IrInst* definition) const {
  if (!user || !selector) return false;
  const uint32_t op = user->Opcode();
  if (op == 176 || op == 177 || op == 272 || user->DescHas(kFb5, 0x01)) return false;
  return AcceptSwizzle(*selector, definition && definition->IsConstantClass());
}

// The order of the tests decides. The slot 2 case accepts whatever the register type or modifiers,
// and the next descriptor test looks only at the register type. Only users that get past the kFb1
// test are refused for absolute or negate.
bool ChipInfo::AcceptSourceRebind(const IrInst* user, uint32_t slot, const IrInst* definition, bool absolute,
                                  bool negate, CompileContext&) const {
  if (!user || !definition) return false;
  if (slot == 2 && user->DescHas(kFb3, 0x08 | 0x02)) return true;
  const bool allocatable = RegTypeIsAllocatable(definition->OperandRegType(0));
  if (user->DescHas(kFb0, 0x20) || user->DescHas(kFb5, 0x01)) return allocatable;
  if (!user->DescHas(kFb1, 0x20 | 0x40)) return true;
  if (absolute || negate) return false;
  return allocatable;
}

// The mask is that of ClampAllowed plus 0x800, so an opcode may take a clamp and still refuse a
// scale. Code 0 passes the range check but is still subject to the opcode test.
bool ChipInfo::AcceptsOutputScale(int32_t code, uint32_t irOpcode, CompileContext& c) const {
  if (code < -3 || code > 3) return false;
  return irOpcode != 333 && !c.OpPropHasAny(irOpcode, 0xc800);
}

bool ChipInfo::ClampAllowed(uint32_t irOpcode, CompileContext& c) const {
  return irOpcode != 333 && !c.OpPropHasAny(irOpcode, 0xc000);
}
