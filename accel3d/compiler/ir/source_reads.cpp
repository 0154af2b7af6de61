// Which components of a source an instruction reads, by the class of its opcode.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// A component set is packed one byte per component, x in the lowest byte, with 1 meaning present.
// Swizzles and write masks use the same byte layout, so Byte(w, c) picks out component c from each
// of them.
constexpr uint32_t kX = 0x00000001u, kY = 0x00000100u, kZ = 0x00010000u, kW = 0x01000000u;
constexpr uint32_t kAll = kX | kY | kZ | kW;
constexpr int32_t kRegTypeTpl = 72;

// Coordinate components per texture-dimension code (bit c = component c).
constexpr uint8_t kDimensionMask[13] = {0x7, 0x1, 0x3, 0x7, 0x7, 0x3, 0xF, 0x1, 0x5, 0x7, 0xB, 0xF, 0x7};

// Spreads a compact four-bit mask into the byte layout: 0x5 (bits 0 and 2) becomes kX | kZ, or
// 0x00010001.
uint32_t FlagsFromBits(uint32_t bits) {
  return ((bits & 1) ? kX : 0) | ((bits & 2) ? kY : 0) | ((bits & 4) ? kZ : 0) | ((bits & 8) ? kW : 0);
}

// Codes past the table give no components. Code 0 is a real entry (x, y, z), so callers that fall
// back to 0 for an absent record get three components, not none.
uint32_t DimensionFlags(uint32_t code) { return code < 13 ? FlagsFromBits(kDimensionMask[code]) : 0; }

uint32_t Byte(uint32_t w, uint32_t i) { return (w >> (8 * i)) & 0xFFu; }

// A null list, a negative slot such as the -1 from ResourceSlotIndex, and a slot past the end all
// end as nullptr, so callers test only the result.
const ResourceRecord* RecordIn(const GrowArray* list, int32_t slot) {
  if (!list || slot < 0 || uint32_t(slot) >= list->size) return nullptr;
  return reinterpret_cast<const ResourceRecord*>(list->data[slot]);
}

}  // namespace

const ResourceRecord* ShaderGraph::ResourceAt(int32_t slot) const { return RecordIn(resourceRecords, slot); }
const ResourceRecord* ShaderGraph::SlotAt(int32_t slot) const { return RecordIn(slotRecords, slot); }

uint32_t ShaderGraph::ResourceComponentMask(int32_t slot) const {
  const ResourceRecord* r = ResourceAt(slot);
  if (r && r->kind == 1) return kX;
  return DimensionFlags(r ? r->dimension : 0);
}

uint32_t IrInst::DestWriteCount() const {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += ops[0].selector[c] != 1;
  return n;
}

bool IrInst::DestWritesNothingSome() const { return DestWriteCount() < 4; }

bool IrInst::DestMaskIsReplicate() const { return Swizzle::IsReplicateConst(DestMask()); }

bool IrInst::SourceSwizzleIsIdentity(uint32_t i) const { return Swizzle::IsIdentity(GetOperandSwizzle(i)); }

// Looks at all four swizzle positions, whether or not the opcode reads them. Selects of 4 and up
// name no component and are skipped, so a source made only of those passes as long as it has a
// definition.
bool IrInst::SourceReadsWritten(uint32_t i) const {
  const IrInst* d = SourceDef(i);
  if (!d) return false;
  uint32_t sel = GetOperandSwizzle(i);
  for (uint32_t p = 0; p < 4; ++p)
    if (Byte(sel, p) < 4 && !d->DestWritesComponent(Byte(sel, p))) return false;
  return true;
}

// Not the negation of SourceReadsWritten: a source mixing written and unwritten components fails
// both tests, as does one without a definition.
bool IrInst::SourceReadsOnlyUnwritten(uint32_t i) const {
  const IrInst* d = SourceDef(i);
  if (!d) return false;
  uint32_t sel = GetOperandSwizzle(i);
  for (uint32_t p = 0; p < 4; ++p)
    if (Byte(sel, p) < 4 && d->DestWritesComponent(Byte(sel, p))) return false;
  return true;
}

// Puts select 4 in each source position whose destination component is unwritten: with y
// unwritten, 0x03020100 becomes 0x03020400. The opcode class is not consulted, so this fits only
// instructions where source position c feeds destination component c alone.
void IrInst::ClearUnwrittenSourceSelects() {
  uint32_t n = SourceCount();
  for (uint32_t c = 0; c < 4; ++c) {
    if (ops[0].selector[c] != 1) continue;
    for (uint32_t s = 1; s <= n; ++s) {
      uint32_t sel = GetOperandSwizzle(s);
      SetOperandSwizzle(s, (sel & ~(0xFFu << (8 * c))) | (4u << (8 * c)));
    }
  }
}

int32_t IrInst::ResourceSlotIndex() const {
  // Opcodes that set their auxiliary word directly always name their resource there.
  if (DescHas(kFb4, 0x80) || DescHas(kFb5, 0x03)) return int32_t(classData[0]);
  // For these descriptors the word counts only once its auxSetBytes entry is set; until then the
  // slot is -1, which the record lookups turn into nullptr.
  if (DescHas(kFb0, 0x01)) return auxSetBytes[0] ? int32_t(classData[0]) : -1;
  if (DescHas(kFb0, 0x08)) return auxSetBytes[1] ? int32_t(classData[1]) : -1;
  return -1;
}

// The result is a dimension code, not a slot. Opcodes 311 to 324 carry it themselves and need no
// graph; for the rest, 0 can mean either code 0 or no record.
uint32_t IrInst::ResourceId(const ShaderGraph* g) const {
  const uint32_t op = Opcode();
  if (op >= 311 && op <= 324) return classData[1];
  if (!g) return 0;
  const ResourceRecord* r = FetchFlagByte() ? g->ResourceAt(ResourceSlotIndex()) : g->SlotAt(int32_t(classData[0]));
  return r ? r->dimension : 0;
}

uint32_t IrInst::FetchResultComponents(const ShaderGraph* g) const {
  const int32_t slot = ResourceSlotIndex();
  uint32_t op = Opcode();
  if (op == 350) {
    const ResourceRecord* r = g ? g->ResourceAt(slot) : nullptr;
    return r && r->kind == 3 ? kAll : Swizzle::UsedFlags(GetOperandSwizzle(1));
  }
  uint32_t f = op == 363 ? 0 : kX;
  if (classData[1]) f |= kY;
  // The target picks the extra component by index, and the & 3 keeps the shift within four bits:
  // index 2 gives 1 << 2, hence kZ.
  if (op == 361 && context && context->target) f |= FlagsFromBits(1u << (context->target->SpecialComponentIndex() & 3));
  return f;
}

// The result is indexed by swizzle position, before the swizzle is applied; SourceReadComponents
// maps it to components of the definition. m is the write mask to assume, which may be narrower
// than the instruction's own. Without a descriptor or context the class falls to 0 and the answer
// follows m.
uint32_t IrInst::SourceReadMask(uint32_t i, const ShaderGraph* g, uint32_t m) const {
  const uint32_t wm = WriteMask::ToFlags(m);
  // This register type test must precede the class switch, since such sources read x alone
  // whatever the opcode.
  if (i > 0) {
    const IrInst* d = SourceDef(i);
    int32_t type = d ? d->OperandRegType(0) : OperandRegType(i);
    if (type == kRegTypeIndexed || type == kRegTypeTpl) return kX;
  }
  const uint32_t op = Opcode();
  const uint32_t cls = desc && context ? uint32_t(desc->InstrClass(this, *context)) : 0;
  switch (cls) {
    case 0:
    case 18: return wm;
    case 1: return i == 1 ? kW : i == 2 ? kX : i == 3 ? kZ : 0;
    case 2: return kX | kY | kW;
    case 3: return i == 3 ? kZ : kX | kY;
    case 4: return kX | kY | kZ;
    case 5:
      // Sources come in pairs, one component per pair: 1 and 2 read x, 3 and 4 read y, up to 7 and
      // 8 for w. For i = 5, (5 - 1) / 2 is 2, giving kZ.
      if (op == 268 || op == 269) return i >= 1 && i <= 8 ? FlagsFromBits(1u << ((i - 1) / 2)) : 0;
      return kAll;
    case 6: return i == 1 ? WriteMask::ToUsedFlags(DestMask()) : kAll;
    case 7: return i >= 3 ? kW : kX | kY | kZ;
    case 8: return context && context->target && (context->target->capabilityFlags & 0x1000) ? wm : kAll;
    case 9: {
      if ((op >= 296 && op <= 305) || op == 307) {
        if (i == SourceCount()) return kX;
      }
      if (op >= 153 && op <= 156) return wm;
      const uint32_t code = ResourceId(g);
      uint32_t f = DimensionFlags(code);
      // Code 0 also arrives here when the graph or record is absent, so w may be added then too.
      if (code == 0 && context && context->target && context->target->Dim0HasW()) f |= kW;
      return f | (desc ? FlagsFromBits(desc->readMask & 0xF) : 0);
    }
    case 11:
    case 25: return kX;
    case 12: return wm & Swizzle::UsedFlags(GetOperandSwizzle(i));
    case 13: return i == 2 ? kX : kAll;
    case 14: return i == 1 ? wm : i == 2 ? kX : i == 3 ? kAll : 0;
    case 16:
      if (op == 338) return i == 1 ? kX | kY : kX;
      if (op == 337) return kX;
      return kX | kY;
    case 17: return i == 2 ? kX | kY : kAll;
    case 19:
      if (DescHas(kFb4, 0x40) && classData[0]) return i == 1 ? kX | kY | kZ : i == 2 ? kX : kAll;
      return kAll;
    case 20: return i == 1 ? kAll : (g ? g->ResourceComponentMask(int32_t(classData[0])) : DimensionFlags(0));
    case 21:
      if (i == 1) return FetchResultComponents(g);
      return g ? g->ResourceComponentMask(int32_t(classData[0])) : DimensionFlags(0);
    case 22: return i == 2 ? kX : kAll;
    case 23:
      // Components are read in pairs: writing only y still needs both x and y, but neither z nor
      // w.
      return ((Byte(m, 0) == 0 || Byte(m, 1) == 0) ? kX | kY : 0) | ((Byte(m, 2) == 0 || Byte(m, 3) == 0) ? kZ | kW : 0);
    case 24:
      if (op == 367 || op == 368) return kY;
      if (op == 370) return kX | kY | (classData[2] ? kW : 0);
      if (op == 440) return kX;
      if (op == 454 || (op >= 468 && op <= 470)) return kX | kY | kW;
      return kX | kY;
    case 26:
      if (op == 175) return i == 1 ? kX | kY : i == 2 ? kZ : i == 3 ? kW : i == 4 ? kAll : 0;
      return kAll;
    default: return kAll;
  }
}

// Answers which components of the definition are needed when only the result components in f
// matter. With a class 4 opcode and swizzle 0x00040202, positions x and y both pick component 2,
// position z picks none and w is not read, so the result is kZ.
uint32_t IrInst::SourceReadComponents(uint32_t i, uint32_t f, const ShaderGraph* g) const {
  uint32_t m = DestMask();
  // Marks components outside f as unwritten (selector 1) in a local copy, leaving the instruction
  // unchanged.
  for (uint32_t c = 0; c < 4; ++c)
    if (!Byte(f, c)) m = (m & ~(0xFFu << (8 * c))) | (1u << (8 * c));
  uint32_t read = SourceReadMask(i, g, m);
  uint32_t sel = GetOperandSwizzle(i);
  uint32_t out = 0;
  for (uint32_t p = 0; p < 4; ++p)
    if (Byte(read, p) && Byte(sel, p) < 4) out |= 1u << (8 * Byte(sel, p));
  return out;
}

void IrInst::TrimSourceSwizzle(uint32_t i, const ShaderGraph* g) {
  SetOperandSwizzle(i, Swizzle::MaskUnused(GetOperandSwizzle(i), SourceReadMask(i, g, DestMask())));
}

// Passing all four flags keeps the full destination mask. An empty read set gives true.
bool IrInst::SourceReadsOnlyWrittenBy(uint32_t i, const IrInst* other, const ShaderGraph* g) const {
  uint32_t read = SourceReadComponents(i, 0x01010101u, g);
  for (uint32_t c = 0; c < 4; ++c)
    if (Byte(read, c) && !other->DestWritesComponent(c)) return false;
  return true;
}

bool IrInst::SourceRegTypeFlagBit7(uint32_t i) const {
  const IrInst* d = SourceDef(i);
  return RegTypeFlagBit7(d ? d->OperandRegType(0) : OperandRegType(i));
}

// The merge is done in a local and stored last, so into may be the same instruction as a or b.
void IrInst::MergeDestMask(IrInst* into, const IrInst* a, const IrInst* b) {
  uint32_t m = a->DestMask();
  WriteMask::Merge(&m, b->DestMask());
  into->ops[0].SetSelector(m);
}

namespace {
// Position p of source s: the literal value it selects, when its definition is a literal that knows it.
bool LiteralAt(const IrInst* inst, uint32_t s, uint32_t p, uint32_t* value) {
  const IrInst* d = inst->SourceDef(s);
  uint32_t c = Byte(inst->GetOperandSwizzle(s), p);
  // The range check comes first because c indexes classData, where the literal words sit at 2, 4,
  // 6 and 8. The output is set only on success.
  if (!d || c > 3 || !d->HasLiteralComponent(c)) return false;
  *value = d->classData[2 + 2 * c];
  return true;
}
}  // namespace

// Drops a written component when an earlier one gets equal inputs from every source. With one
// source swizzled 0x03000100, z repeats x, so z becomes unwritten and the swizzle 0x03040100. This
// assumes component-by-component opcodes, and readers of the dropped component are not updated
// here. With no sources, all written components count as equal.
void IrInst::DropDuplicateComponents() {
  uint32_t n = SourceCount();
  for (uint32_t i = 1; i < 4; ++i) {
    if (ops[0].selector[i] != 0) continue;
    for (uint32_t j = 0; j < i; ++j) {
      if (ops[0].selector[j] != 0) continue;
      bool agree = true;
      for (uint32_t s = 1; s <= n && agree; ++s) {
        uint32_t sel = GetOperandSwizzle(s);
        // Equal selects match without a definition; different selects match only if both name
        // known literals with the same 32-bit word.
        if (Byte(sel, i) == Byte(sel, j)) continue;
        uint32_t vi, vj;
        agree = LiteralAt(this, s, i, &vi) && LiteralAt(this, s, j, &vj) && vi == vj;
      }
      if (!agree) continue;
      ops[0].selector[i] = 1;
      for (uint32_t s = 1; s <= n; ++s) {
        uint32_t sel = GetOperandSwizzle(s);
        SetOperandSwizzle(s, (sel & ~(0xFFu << (8 * i))) | (4u << (8 * i)));
      }
      break;
    }
  }
}

// The test depends on the type of b's first source. For the two relative types it asks whether a
// and b share a written component; otherwise, whether a writes one that b leaves alone. If a
// writes x and b writes x and y, the first gives true and the second false.
bool IrInst::MasksOverlapAsDest(const IrInst* a, const IrInst* b) {
  int32_t t = b->SourceType(1);
  bool relative = t == 47 || t == 77;  // OLI, ORI
  for (uint32_t c = 0; c < 4; ++c) {
    bool aw = a->DestWritesComponent(c), bw = b->DestWritesComponent(c);
    if (relative ? (aw && bw) : (aw && !bw)) return true;
  }
  return false;
}

bool IrInst::IsArrayDecl() const { return Opcode() == kIrOpIndexedDecl && OperandRegType(0) == kRegTypeIndexed; }

bool IrInst::IsSource3FromType81() const {
  const IrInst* d = SourceDef(3);
  return DescHas(kFb3, 0x08) && d && d->OperandRegType(0) == 81;
}

int32_t IlOperandRegisterNumber(uint32_t token, const CompileContext* context) {
  uint32_t type = (token >> 16) & 0x3F;
  if (type == 16 && context && context->target && (context->target->capabilityFlags & 0x80)) return 15;
  if (((token >> 23) & 3) == 2 && type == 34) return -1;
  // Type 4 with bit 27 clear uses the full unsigned 16-bit range; the final return sign-extends.
  // Token 0x0004FFFF gives 65535, while 0x0804FFFF gives -1, the same value the type 34 case
  // returns.
  if (type == 4 && !(token & (1u << 27))) return int32_t(token & 0xFFFF);
  return int32_t(int16_t(token & 0xFFFF));
}
