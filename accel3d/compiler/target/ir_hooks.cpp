// The hardware targets' IR rules: the temporary budget, output shifts, literal classes, the
// declaration opcode and the stream questions.
#include <algorithm>
#include <cstdint>

#include "chip_gen.h"
#include "compile_handle.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kHardwareRegisterFile = 128;  // the 7-bit register fields of the words
constexpr uint32_t kGraphFlagStreams = 1u << 28;
constexpr uint32_t kIrVertexDecl = 159;       // dclv
constexpr uint32_t kInstPrecolouredFlag = 6;  // 0x40: the destination names a physical register

const GraphProgramWords& WordsOf(const CompileContext& c) {
  static const GraphProgramWords kNone{};
  return c.graph ? c.graph->programWords : kNone;
}

uint32_t LiteralClass(uint32_t bits) {
  switch (bits) {
    case 0x00000000u: return 0;  // 0.0
    case 0x3F800000u: return 1;  // 1.0
    case 0x3FC00000u: return 2;  // 1.5
    default: return kLiteralClassOther;
  }
}

}  // namespace

bool ClassifyLiteral(uint32_t* values, uint8_t* notPlain, uint32_t selector, uint32_t* kind, uint32_t* common) {
  bool any = false, same = true;
  uint32_t first = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (((selector >> (8 * i)) & 0xFFu) == 4) continue;
    if (notPlain && notPlain[i]) return false;
    if (!any) first = values[i];
    same = same && values[i] == first;
    any = true;
  }
  // Mixed literals take the general class; their components keep their own values.
  const uint32_t value = any && same ? first : 0;
  *kind = any && same ? LiteralClass(value) : kLiteralClassOther;
  *common = value;
  for (uint32_t i = 0; i < 4; ++i) {
    if (((selector >> (8 * i)) & 0xFFu) != 4) continue;
    values[i] = value;
    if (notPlain) notPlain[i] = 0;
  }
  return true;
}

// ---- First generation ----

int32_t ChipInfoGen1::TempRegisterLimit(CompileContext& c) const {
  const ScShaderState& s = StateRecord(c);
  const GraphProgramWords& w = WordsOf(c);
  // The driver's words are outside input: a reservation past the register file would wrap the
  // 7-bit register fields.
  if (s.reservedRegs > kHardwareRegisterFile) c.Fail(kIcNoTableEntry);
  const int64_t a = DriverReservedRegisters(c);
  const int64_t b = ClauseTempRegisters();
  // Without a state record, or with a budget of 0 (a layer that states none), there is no budget
  // to share: the whole file less the reserved rows.
  const ScCompileInput* in = c.handle ? c.handle->inputs[2] : nullptr;
  if (!in || !in->shaderState || !s.gprBudget) {
    const int64_t left = int64_t(TempRegisterFileSize()) - a - b;
    if (left <= 0) c.Fail(kIcInternalCheck);
    return int32_t(left);
  }
  const uint64_t wave = WavefrontSize(&s, c);
  const uint64_t d = wave ? (uint64_t(c.graph ? c.graph->threadsPerGroup : 0) + wave - 1) / wave : 0;
  int64_t f = int64_t(s.gprBudget) - int64_t(w.reservedTemps);
  if (!SkipsRingReservation() && (w.ringFlags[0] || w.ringFlags[1]) && d > 1) {
    int64_t o = int64_t((targetKind == 8 ? 1024u : 768u) / wave / d);
    const uint64_t g = wave * d * w.ringItemSize;
    const uint64_t pool = GprPoolSize();
    if (pool < g || w.ringFixed > 0) o = 1;
    else if (g > 0) o = std::min<int64_t>(o, int64_t(pool / g));
    f -= o;
  }
  if (d > 0) f /= int64_t(d);
  const int64_t limit = std::min<int64_t>(int64_t(kHardwareRegisterFile) - a - b, f);
  if (limit <= 0) c.Fail(kIcInternalCheck);
  return int32_t(limit);
}

bool ChipInfoGen1::CanApplyOutputShift(int32_t shift, uint32_t opcode, CompileContext&) const {
  if (opcode == 333 || shift < outputShiftMin || shift > outputShiftMax) return false;
  const OpcodeHwRow* row = HwRow(opcode);
  return !(row && (row->flags & (1u << 11 | 1u << 14 | 1u << 15)));
}

uint32_t ChipInfoGen1::DeclarationOpcode(CompileContext& c) const {
  return ExportModeIsOne(c) || StreamFlagsIsOne(c) ? 272 : 47;
}

bool ChipInfoGen1::SplitLiteral(const uint32_t* values, const void**, uint32_t selector, CompileContext&) {
  // The pool's literals are plain float constants: each classifies, none is refused.
  uint32_t copy[4] = {values[0], values[1], values[2], values[3]};
  uint32_t kind = 0, common = 0;
  return ClassifyLiteral(copy, nullptr, selector, &kind, &common);
}

// ---- Second and third generation ----

bool ChipInfoGen2::CanApplyOutputShift(int32_t shift, uint32_t opcode, CompileContext& c) const {
  if (!ChipInfoGen1::CanApplyOutputShift(shift, opcode, c)) return false;
  const OpcodeHwRow* row = HwRow(opcode);
  if (!row) return true;
  const bool floatMode = row->flags & kHwFloatMode;
  if (c.OptionOn(169) && (row->unitClass == 10 || row->unitClass == 11) && opcode != 336 && floatMode) return false;
  if (c.OptionOn(168) && floatMode && !(row->unitClass == 10 && opcode != 336)) return false;
  return true;
}

int32_t ChipInfoGen2::InputSourceRegNumber(uint32_t a, uint32_t b, uint32_t c) {
  const int32_t n = b ? 0 : c ? 1 : 2;
  return a ? n + 3 : n;
}

int32_t ChipInfoGen2::SingleActiveStream(ShaderGraph* graph) {
  if (!graph || !(graph->flags[0] & kGraphFlagStreams)) return 0;
  if (StreamCount() == 0) return -1;
  int32_t found = -1;
  for (uint32_t i = 0; i < StreamCount(); ++i) {
    if (!StreamUsed(i)) continue;
    if (found != -1) return -1;
    found = int32_t(i);
  }
  return found;
}

int32_t ChipInfoGen2::StreamRegister(uint32_t stream, CompileContext& c) const {
  if (!c.graph || !(c.graph->flags[0] & kGraphFlagStreams)) return HighestExportRegister();
  if (stream >= kStreams) c.Fail(kIcNoTableEntry);
  return streamMaxReg[stream] + 1;
}

void ChipInfoGen2::ResetStreamTable(CompileContext& c) {
  for (uint32_t k = 0; k < kStreams; ++k) {
    streamMaxReg[k] = -1;
    streamRegMask[k] = 0;
  }
  if (!HasStreamOutput(c)) return;
  const ScShaderState& s = StateRecord(c);
  if (!s.soDecls) return;
  // The declarations are the driver's: a stream or register the tables cannot hold ends the compile.
  if (s.soDeclCount > kScStreamOutSlots) c.Fail(kIcNoTableEntry);
  for (uint32_t i = 0; i < s.soDeclCount; ++i) {
    const ScStreamOutDecl& d = s.soDecls[i];
    if (d.stream >= kStreams || d.reg >= 32) c.Fail(kIcNoTableEntry);
    streamMaxReg[d.stream] = std::max(streamMaxReg[d.stream], int32_t(d.reg));
    streamRegMask[d.stream] |= 1u << d.reg;
  }
}

// ---- input registers ----

namespace {

// A value the hardware hands over in a register: an allocatable definition whose destination is
// neither a temporary nor a constant (the inputs, and the parameters a vertex shader writes).
// A vertex input declaration (IR 159) counts whatever register the translator bound it to: the
// fetch program writes it, so the allocator must not treat it as a temporary.
bool IsUnplacedInterfaceValue(const IrInst* i) {
  if (!i->TestFlag(kInstLinked) || !i->IsAllocatableDef() || i->TestFlag(kInstPrecolouredFlag)) return false;
  return i->Opcode() == kIrVertexDecl || i->OperandRegType(0) > 1;
}

}  // namespace

void ChipInfoGen1::AfterSsaEntry(ShaderGraph* graph) {
  if (graph && (graph->flags[0] & kGraphDuplicateDeclarations)) graph->DuplicateDeclarationTrees();
}

IrInst* ChipInfoGen1::CreateVertexFetch(int32_t number, int32_t, CompileContext& c) {
  IrInst* decl = IrInst::Create(kIrVertexDecl, c);
  decl->classData[0] = uint32_t(number);
  return decl;
}

void ChipInfoGen1::PreSchedulePassC(ShaderGraph* graph) {
  if (!graph || !context) return;
  CompileContext& c = *context;
  if (UsesFourLaneRanges()) NarrowReplicatedScalarWrites(graph, c);
  struct Placed {
    int32_t type, number, reg;
  };
  // Every definition of one interface register arrives in the same physical register.
  Placed placed[kHardwareRegisterFile];
  uint32_t count = 0;
  int32_t next = FirstFixedRegister();
  const int32_t limit = std::min<int32_t>(int32_t(kHardwareRegisterFile), RegisterFileSize(c));
  for (IrListNode* b = graph->blocks.head.next; b && b->next; b = b->next) {
    auto* block = static_cast<IrBlock*>(b);
    for (IrListNode* n = block->instrs.head.next; n && n->next; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (i->Opcode() == kIrOpStartMarker || i->Opcode() == kIrOpEndMarker || !IsUnplacedInterfaceValue(i)) continue;
      const int32_t type = i->OperandRegType(0), number = i->ops[0].number;
      int32_t reg = -1;
      for (uint32_t k = 0; k < count; ++k)
        if (placed[k].type == type && placed[k].number == number) reg = placed[k].reg;
      if (reg < 0) {
        while (next < limit && !graph->IsPhysRegUnused(uint32_t(next))) ++next;
        // More interface values than the register file holds.
        if (next >= limit || count == kHardwareRegisterFile) c.Fail(kIcInternalCheck, number);
        reg = next++;
        placed[count++] = {type, number, reg};
        graph->MarkPhysRegUsed(uint32_t(reg));
      }
      i->ops[0].number = reg;
      i->SetFlag(kInstPrecolouredFlag);
    }
  }
}

// ---- operand rules ----

namespace {

constexpr uint32_t kOpStreamWrite = 272, kOpConstSelect = 176, kOpConstIndex = 177;
constexpr int32_t kRegTypeKi = 13;
constexpr uint32_t kCapabilityBit27 = 1u << 27;
constexpr int32_t kRegTypeLiteralBank = 65;

}  // namespace

bool ChipInfoGen1::AcceptsSource(const IrInst* inst, uint32_t i, const IrInst* def, bool negate, bool absolute,
                                 CompileContext&) const {
  if (!inst) return false;
  if (i == 2 && (inst->DescHas(kFb0, 0x08) || inst->DescHas(kFb0, 0x02))) return true;
  if (!inst->DescHas(kFb0, 0x20) && !inst->DescHas(kFb5, 0x01)) {
    if (!inst->DescHas(kFb1, 0x20) && !inst->DescHas(kFb1, 0x40)) return true;
    if (negate || absolute) return false;
  }
  return def && RegTypeIsAllocatable(def->OperandRegType(0));
}

bool ChipInfoGen1::AcceptsSourceSwizzle(const IrInst* inst, uint32_t i, uint32_t selector) const {
  const uint32_t op = inst ? inst->Opcode() : 0;
  const int32_t type = inst ? inst->OperandRegType(i) : -1;
  if (i == 2) {
    if (op == kOpStreamWrite && inst->SourceCount() > 1 && selector != kSelXXXX) return false;
    if (op == kOpConstIndex && (selector & 0xFFu) != 0 && type != kRegTypeKi) return false;
    if (op == kOpConstSelect && ((selector != kSelXXXX && type != kRegTypeKi) || !Swizzle::IsReplicated(selector)))
      return false;
  } else if (i == 1) {
    if (op == kOpStreamWrite && !Swizzle::Compatible(selector, kSelIdentity)) return false;
    if (op == kOpConstIndex && selector != kSelIdentity) return false;
  }
  if (inst && inst->DescHas(kFb5, 0x01) && !Swizzle::Compatible(selector, kSelIdentity)) return false;
  return AcceptsLiteralOperand(selector);
}

bool ChipInfoGen1::AllowsInstr(const IrInst* inst) const {
  if (!inst || inst->Opcode() != kOpConstSelect || CapabilityQueryH()) return true;
  if (!(capabilityFlags & kCapabilityBit27)) return false;
  const IrInst* def = inst->SourceDef(2);
  if (!def || !def->DescHas(kFb2, 0x08) || def->OperandRegType(0) == kRegTypeLiteralBank) return false;
  // The component the second source reads must be one the literal knows.
  const int32_t comp = Swizzle::FirstUsed(inst->GetOperandSwizzle(2));
  return comp >= 0 && def->DestWritesComponent(uint32_t(comp)) && ((def->classData[0] >> comp) & 1u);
}

// ---- value-numbering set-up ----

// -1.0, -0.5, 0.5, 0.0, 1.0, 2.0 and 4.0, in this order: their constant numbers come first.
void ChipInfoGen1::CreateLiteralRegisters(CompileContext& c) {
  static constexpr uint32_t kInline[] = {0xBF800000u, 0xBF000000u, 0x3F000000u, 0x00000000u,
                                         0x3F800000u, 0x40000000u, 0x40800000u};
  for (uint32_t p : kInline) ConstValueRecord(c, p);
}

void ChipInfoGen1::InitLiteralRegisters(CompileContext& c) { MarkOwnLiteralConstants(c); }

void MarkOwnLiteralConstants(CompileContext& c) {
  for (uint32_t p : {0x00000000u, 0x3F800000u}) {
    ConstValue* r = ConstValueRecord(c, p);
    if (!r) continue;
    r->availability = 1;
    r->derivation = 0;
    r->reg = 0;
    r->literalDef = nullptr;
    r->component = 0;
    r->literalPattern = p;
    r->negate = 0;
    r->outputScale = 0;
    r->further = 0;
    c.TargetValueHook(r);
  }
}

// ---- state flags, input bases, exports and literals ----

namespace {

constexpr uint32_t kStateFlagInputSplit = 1u << 3, kStateFlagDuplicate = 1u << 2, kStateFlagB = 1u << 1,
                   kStateFlagC = 1u << 5;
constexpr uint32_t kGraphInputSplit = 0x100000, kGraphStateB = 0x20000, kGraphStateC = 0x20000000;
constexpr uint32_t kSelNone = 0x04040404u;  // no component read
constexpr uint32_t kExportIndexWord = 8;    // an export's slot, as the emitter reads it
constexpr uint32_t kExportSlots = 8;
constexpr uint32_t kInterfaceNumberWord = 5;  // the register number of an export's interface

const ScShaderState& StateOfView(const CompileContext& c, uint32_t which) {
  static const ScShaderState kNone{};
  // Which 0 is the second input view, 2 the third; no caller asks for another.
  const ScCompileInput* in = c.handle && (which == 0 || which == 2) ? c.handle->inputs[which == 0 ? 1 : 2] : nullptr;
  return in && in->shaderState ? *in->shaderState : kNone;
}

uint32_t WrittenComponents(const IrInst* i) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < 4; ++k) n += i->DestWritesComponent(k);
  return n;
}

}  // namespace

void ChipInfoGen1::ApplyStateFlags(ShaderGraph* g) {
  if (!g || !g->context) return;
  const uint32_t f = StateRecord(*g->context).flagWord & 0xFFu;
  if (f & kStateFlagInputSplit)
    g->flags[0] |= kGraphInputSplit;
  else if (f & kStateFlagDuplicate)
    g->flags[0] |= kGraphDuplicateDeclarations;
  else if (f & kStateFlagB)
    g->flags[0] |= kGraphStateB;
  if (f & kStateFlagC) g->flags[0] |= kGraphStateC;
}

int32_t ChipInfoGen1::InputBaseA(CompileContext& c, uint32_t which) const {
  return int32_t(StateOfView(c, which).inputBaseA);
}

int32_t ChipInfoGen1::InputBaseB(CompileContext& c, uint32_t which) const {
  return int32_t(StateOfView(c, which).inputBaseB);
}

int32_t ChipInfoGen1::InputBaseC(CompileContext& c, uint32_t which) const {
  // Wraps rather than overflows on a driver word near the sign bit.
  return int32_t(StateOfView(c, which).inputBaseC - 128u);
}

uint32_t ChipInfoGen1::ExportWriteCount(const ShaderGraph* g) const {
  if (!g || !g->exportList) return 0;
  uint32_t single = 0, components = 0;
  for (uint32_t k = 0; k < g->exportList->size; ++k) {
    const auto* e = reinterpret_cast<const IrInst*>(g->exportList->data[k]);
    if (!e || !e->TestFlag(kInstLinked)) continue;
    if (e->DescHas(kFb0, 0x20)) ++single;
    if (e->DescHas(kFb0, 0x80)) components += WrittenComponents(e);
  }
  return single + components / 4;
}

IrInst* ChipInfoGen1::FindLiteralOperand(ShaderGraph* g, const uint32_t* values, uint32_t* selector) {
  if (!g || !values || !selector || *selector == kSelNone) return nullptr;
  return g->FindOrCreateLiteral(values, *selector);
}

void ChipInfoGen1::RecordExportInstr(IrInst* inst) {
  if (inst) EnterExportSlot(inst, inst->classData[kExportIndexWord]);
}

void ChipInfoGen1::EnterExportSlot(IrInst* inst, uint32_t slot) {
  // The slot comes from the shader's declarations: one the table cannot hold ends the compile.
  if (slot >= kExportSlots) {
    if (context) context->Fail(kIcNoTableEntry, int32_t(slot));
    return;
  }
  exportTable[slot] = inst;
}

void ChipInfoGen1::OnColorExport(IrInst* inst) {
  if (!inst) return;
  // Both callers have set the interface words: the number of a colour export is its target.
  const uint32_t target = inst->classData[kInterfaceNumberWord];
  EnterExportSlot(inst, target);
  if (ShaderGraph* g = context ? context->graph : nullptr)
    g->programWords.highestRenderTarget = std::max(g->programWords.highestRenderTarget, int32_t(target));
}

void ChipInfoGen1::PreSchedulePassB(ShaderGraph* g) {
  if (!g || !g->exitBlock || !g->exportList) return;
  for (uint32_t k = 0; k < g->exportList->size; ++k) {
    const auto* e = reinterpret_cast<const IrInst*>(g->exportList->data[k]);
    if (!e || !e->TestFlag(kInstLinked) || e->block != g->exitBlock) continue;
    for (uint32_t c = 0; c < 4; ++c) {
      if (!e->DestWritesComponent(c)) continue;
      const uint32_t usage = e->ChannelThirdByte(c);
      if (usage != 1 && usage != 12 && usage != 13) continue;
      info.usesSpecialComponent = 1;
      if (usage == 12) info.usesComponent12 = 1;
      if (usage == 13) info.usesComponent13 = 1;
    }
  }
}
