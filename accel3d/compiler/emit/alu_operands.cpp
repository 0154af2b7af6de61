// ALU operand encoding: destination numbers, the 9-bit source selects with channel and negate,
// index modes, the forwarding records, literal slots, constant reads, bank swizzles and the late
// turn of known constants into literal reads.
#include <cmath>
#include <cstring>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "emit_words.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// A definition counts when its register type is kRegTypeSr, or kRegTypeSbi written by a move-like
// instruction. SourceIndexMode reports such operands as relative with mode 5, and DestRegister and
// SourceOperand take their number from ThreadIdSelect instead of from the register allocation.
bool IsThreadIdDef(const IrInst* d) {
  const int32_t t = d->OperandRegType(0);
  return t == kRegTypeSr || (t == kRegTypeSbi && d->IsMoveLike());
}

// Valid only after IsThreadIdDef has answered true. The kRegTypeSbi form takes the allocation
// value of its source 2, or 0 when that source has no definition; the other form carries the
// number in operand 0.
int32_t ThreadIdSelect(const IrInst* d) {
  if (d->OperandRegType(0) == kRegTypeSbi) {
    const IrInst* s = d->SourceDef(2);
    return s ? s->OperandAllocValue(0) : 0;
  }
  return d->Operand(0)->number;
}

// Copies the bit pattern without converting it, so 0x3F800000 becomes 1.0f. Going through memcpy
// avoids the undefined behaviour of reading the integer through a float pointer.
float AsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Reinterprets the class words in place. The fields mean something only for a literal definition,
// so SourceOperand tests IsLiteralDef before it reads mask or pairs.
const LiteralWords& LiteralsOf(const IrInst* inst) { return *reinterpret_cast<const LiteralWords*>(inst->classData); }

// The constant-buffer declaration's class words, as its creation lays them down.
struct ConstBufferDecl {
  uint32_t indexFlag;    // 2: indexed
  uint32_t sizeWord;     // constants declared
  uint32_t bufferNumber;
  uint32_t firstConst;
  explicit ConstBufferDecl(const IrInst* buf)
      : indexFlag(buf->classData[1]), sizeWord(buf->classData[2]), bufferNumber(buf->classData[3]),
        firstConst(buf->classData[4]) {}
};

}  // namespace

// Covers both ranges of OpUpdatesExecMask, so an operation that updates the execute mask is also
// marked as updating the predicate. A new opcode in the other function belongs in this one too.
bool HwAssembler::OpUpdatesPredicate(uint32_t op) {
  return (op >= 43 && op <= 46) || (op >= 81 && op <= 88) || (op >= 215 && op <= 218) || (op >= 223 && op <= 226);
}

bool HwAssembler::OpUpdatesExecMask(uint32_t op) { return (op >= 81 && op <= 84) || (op >= 215 && op <= 218); }

namespace {

// Registers past the temporary limit are numbered downwards from 127.
int32_t WrapRegister(int32_t r, int32_t limit) { return r < limit ? r : limit - r + 127; }

}  // namespace

// Gives the number that goes into a word's destination field. Allocatable definitions get their
// assigned register; the rest are decided by thread-id kind, register type or opcode, and -1 means
// the type has no number here. The call can also set clauseUsesWaterfall, so it is not a pure
// query.
int32_t HwAssembler::DestRegister(const IrInst* inst) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (inst->IsAllocatableDef() && !inst->TestFlag(29)) {
    const int32_t r = g->AssignedRegister(inst);
    // Registers at or above the limit count down from 127: with a limit of 120, register 119 stays
    // 119, 120 becomes 127 and 121 becomes 126. SourceOperand must apply the same mapping, or
    // reads and writes of one value would name different registers.
    return CheckedRegister(WrapRegister(r, target->TempRegisterLimit(*context)));
  }
  const int32_t type = inst->OperandRegType(0);
  if (type == 47 || type == 77) return inst->OperandAllocValue(0);
  // The same number SourceOperand selects when it reads a definition with this opcode.
  if (inst->Opcode() == 130) return 248;
  if (IsThreadIdDef(inst)) return ThreadIdSelect(inst);
  switch (type) {
    case 35:
      if (inst->Opcode() != 193 && target->KindIsBaseFirstGen()) clauseUsesWaterfall = 1;
      return 0;
    case 33:
    case 49:
    case 58:
    case 65:
    case 94: return 0;
    case 36: return 0;
    // With the capability, a zero operand number gives 2 and any other gives 3. AluOpcodeOf then
    // ignores the number for IR 327; without the capability it picks the opcode from it.
    case 93: return target->CapabilityQueryI() ? (inst->Operand(0)->number ? 3 : 2) : 0;
    default: return -1;
  }
}

// Returns the slot holding this value, adding one if needed, or -1 when all are taken. A reserved
// request matches only a slot with the same reserved mark and ignores the value, while a plain
// request never shares a reserved slot. Repeating a request therefore uses no further space.
int32_t HwAssembler::TakeLiteralSlot(uint32_t value, int32_t reserved) {
  for (int32_t s = 0; s < literalCount; ++s)
    if (literalSlots[s].reserved == reserved && (reserved || literalSlots[s].value == value)) return s;
  // The slot number is encoded as the source channel beside select 253, and a channel runs from 0
  // to 3. Callers treat -1 as a cue to fall back on a constant read.
  if (literalCount >= 4) return -1;
  // A reserved slot stores 0 whatever value was passed, and BindLiterals skips it when it looks
  // for matching values.
  literalSlots[literalCount] = {reserved ? 0u : value, reserved};
  return literalCount++;
}

// Keeps one entry per select and channel, so repeated reads of a constant count once towards the
// limit. The first call also settles known and value; a later call for the same pair changes
// nothing. BindLiterals uses the known entries.
void HwAssembler::RecordConstRead(int32_t select, int32_t chan, bool known, float value) {
  for (int32_t j = 0; j < constReadCount; ++j)
    if (constReadSel[j] == select && constReadChan[j] == chan) return;
  // The group checks refuse a sixteenth distinct read; one here means the schedule broke that.
  if (constReadCount >= int32_t(kConstReadMax)) context->Fail(kIcInternalCheck, constReadCount);
  constReadSel[constReadCount] = select;
  constReadChan[constReadCount] = chan;
  constReadIsValue[constReadCount] = known;
  constReadValue[constReadCount] = value;
  ++constReadCount;
}

// Turns one component of a source operand into a select, a channel and a negate request. It first
// finds the instruction that really wrote the component, then tries thread-id, forwarded and plain
// registers, and last decides by register type. Literal slots, constant reads and constant cache
// sets are claimed on the way; asking again for the same operand claims nothing more, which the
// 64-bit emitters rely on.
void HwAssembler::SourceOperand(const IrInst* inst, uint32_t srcIndex, uint32_t channel, int32_t* select,
                                int32_t* outChannel, int32_t* negate) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  IrInst* def = inst->SourceDef(srcIndex);
  const IrOperand* src = inst->Operand(srcIndex);
  // The lines below dereference def and src, so they count on Fail not returning.
  if (!def || !src || channel > 3) context->Fail(kIcInternalCheck);
  uint32_t comp = src->selector[channel];
  // For these opcodes the channel argument is ignored and the operand's position picks the
  // selector entry: operand 1 reads entry 3, operand 2 entry 0, operand 3 entry 2 and operand 4
  // entry 1. Entry 0 of the table is never used, since srcIndex starts at 1 here.
  static constexpr uint8_t kScalarPos[5] = {0, 3, 0, 2, 1};
  if (context->OpUnitClass(inst->Opcode()) != 11 && context->InstrOpPropBits(inst) && srcIndex >= 1 && srcIndex <= 4)
    comp = src->selector[kScalarPos[srcIndex]];
  // The hardware allocation gives the partial writes of one value registers of their own wherever
  // their components never collide, so a component the definition leaves to its trailing chain (or
  // that a removed definition no longer writes) sits in the register of the instruction that wrote it.
  const bool fromChain = comp < 4 && !IsThreadIdDef(def) &&
                         (!def->TestFlag(kInstLinked) || (def->IsAllocatableDef() && !def->DestWritesComponent(comp)));
  // Masked only after fromChain is decided, so a selector above 3 never starts a chain search. A
  // selector of 5 reads component 1.
  if (comp > 3) comp &= 3;
  if (fromChain) {
    uint32_t at = comp;
    // FindChannelDef may move the component as well as the definition, so def and comp change
    // together. When no writer is found, or the position is out of range, the original definition
    // stays in use.
    if (IrInst* w = IrInst::FindChannelDef(def, comp, &at); w && at < 4) {
      def = w;
      comp = at;
    }
  }
  *outChannel = int32_t(comp);
  *negate = 0;
  // A thread-id definition that leaves this component to its trailing source reads that one;
  // bounded, since a malformed chain could loop.
  for (uint32_t steps = 0; IsThreadIdDef(def) && !def->DestWritesComponent(comp) && steps < 64; ++steps) {
    IrInst* t = def->TestFlag(kInstTrailingSource) ? def->TrailingSourceDef() : nullptr;
    if (!t || t->DescHas(kFb4, 0x04)) break;
    def = t;
  }
  if (IsThreadIdDef(def)) {
    *select = ThreadIdSelect(def);
    return;
  }
  const int32_t reg = g->AssignedRegister(def);
  if (def->IsAllocatableDef()) {
    const int32_t r = CheckedRegister(WrapRegister(reg, target->TempRegisterLimit(*context)));
    // A value the previous group wrote is read from the forwarding path. Vector lanes 0 to 3 give
    // select 254 with the lane as channel, and the fifth lane gives 255 with channel 0. If
    // register 5 channel 2 was written in lane 1, the result is select 254, channel 1. The
    // comparison uses wrapped numbers, the form DestRegister returns.
    for (uint32_t j = 0; j < 5; ++j) {
      if (prevGroupRegs[j] != r || prevGroupChans[j] != int32_t(comp)) continue;
      *select = j < 4 ? 254 : 255;
      *outChannel = j < 4 ? int32_t(j) : 0;
      return;
    }
    *select = r;
    return;
  }
  if (def->Opcode() == 130) {
    *select = 248;
    *outChannel = 0;
    return;
  }
  const int32_t type = def->OperandRegType(0);
  switch (type) {
    case 2:
    case 13:
    case 56:
    case 73: {
      const LiteralWords& w = LiteralsOf(def);
      // The value is known only if the definition is a literal, the mask covers this component and
      // the entry is not a reference. An unknown component must be read from the constant file.
      const bool known = def->IsLiteralDef() && ((w.mask >> comp) & 1u) && w.pairs[comp].kind != kLitRef;
      const uint32_t v = known ? w.pairs[comp].value : 0;
      if (known) {
        // The reading opcode matters as well as the literal's kind: the same bits need a different
        // inline select when the operation treats its operands as integers.
        const bool integer = w.pairs[comp].kind == kLitInt || context->OpPropHasAny(inst->Opcode(), 0x4000);
        int32_t inl = -1, neg = 0;
        if (integer) {
          inl = v == 0 ? 248 : v == 1 ? 250 : v == 0xFFFFFFFFu ? 251 : -1;
        } else if (!std::isnan(AsFloat(v))) {
          // Data-share instructions, which EmitInstr picks out by this same bit, have no sign bits
          // in their word. They cannot use the inline selects for -1.0 and -0.5, which need a
          // negate, and fall through to a literal or constant read.
          const bool mayNegate = !inst->DescHas(kFb5, 0x08);
          // Bits are compared, not float values, so negative zero (0x80000000) does not become the
          // inline zero and keeps its sign.
          if (v == 0) inl = 248;
          else if (v == 0x3F800000u) inl = 249;
          else if (v == 0x3F000000u) inl = 252;
          else if (v == 0xBF800000u && mayNegate) inl = 249, neg = 1;
          else if (v == 0xBF000000u && mayNegate) inl = 252, neg = 1;
        }
        if (inl >= 0) {
          *select = inl;
          *outChannel = 0;
          *negate = neg;
          return;
        }
        // Type 2 is left out: even a known value is read as a constant first, and BindLiterals may
        // replace that read later if the value already sits in a literal slot. For the other three
        // types a full slot table also leads to the constant read below.
        if (type == 13 || type == 73 || type == 56) {
          const int32_t slot = TakeLiteralSlot(v, 0);
          if (slot >= 0) {
            *select = 253;
            *outChannel = slot;
            return;
          }
        }
      }
      // Reads of the graph's zero-literal register share one reserved slot, kept apart from an
      // ordinary literal of value 0.
      if (g && g->zeroLiteral && src->reg == g->zeroLiteral) {
        const int32_t slot = TakeLiteralSlot(0, 1);
        if (slot >= 0) {
          *select = 253;
          *outChannel = slot;
          return;
        }
      }
      // Constants occupy selects 256 to 511, the upper half of the 9-bit field. A number above 255
      // would overflow into neighbouring bits.
      if (reg < 0 || reg > 255) context->Fail(kIcInternalCheck, reg);
      *select = 256 + reg;
      RecordConstRead(*select, int32_t(comp), known, AsFloat(v));
      return;
    }
    case 45: {
      // c[aL + n]: the register's allocation number only counts such reads; the base is the
      // constant number it records.
      const VirtualReg* base = def->OperandReg(0);
      const int32_t n = base ? base->recordedNumber : -1;
      if (n < 0 || n > 255) context->Fail(kIcInternalCheck, n);
      *select = 256 + n;
      // Recorded as 512 + n, above any encodable select, so an indexed read is counted separately
      // from a direct read of constant n and can never be mistaken for one with a known value.
      RecordConstRead(512 + n, int32_t(comp), false, 0.0f);
      return;
    }
    case 43: {
      const int32_t n = def->OperandAllocValue(0);
      if (n < 0 || n > 255) context->Fail(kIcInternalCheck, n);
      *select = 256 + n;
      RecordConstRead(512 + n, int32_t(comp), false, 0.0f);
      return;
    }
    // v[aL + n]: the allocation number only counts such reads, and which register holds input
    // n + aL has no encoding here yet; a select from the count would read another register.
    case 46: context->Fail(kIcNoTableEntry, type);
    case 63:
    case 95: *select = def->OperandAllocValue(0); return;
    case 74:
    case 75: {
      // The read's source 1 is the buffer declaration, whose operand 0 number names the constant
      // cache set. The declaration's own source 1, if present, is the address that may index the
      // buffer.
      const IrInst* buf = def->SourceDef(1);
      if (!buf || !buf->Operand(0)) context->Fail(kIcInternalCheck);
      const int32_t k = buf->Operand(0)->number;
      if (k < 0 || k >= int32_t(target->ConstantCacheSetCount()) || k >= 4) context->Fail(kIcInternalCheck, k);
      const ConstBufferDecl d(buf);
      const int32_t mode = int32_t(Codec().GetFetchMode(d.indexFlag == 2, d.sizeWord));
      const IrInst* addr = buf->SourceDef(1);
      int32_t indexMode = 0;
      // The index mode is stored plus one, leaving 0 for a buffer that is not indexed. With an
      // index the buffer number is no longer fixed, so every bit of the usage word is set instead
      // of the single bit for this buffer.
      if (addr && addr->Opcode() == 327) {
        indexMode = addr->Operand(0)->number + 1;
        stats[19] = 0xFFFFFFFFu;
      } else {
        stats[19] |= 1u << (d.bufferNumber % 32);
      }
      // A mode of 0 marks a free set. The first read fixes bank, start, mode and index mode; later
      // reads leave them alone and must fit the range already locked.
      if (!kcacheMode[k]) {
        kcacheBank[k] = int32_t(d.bufferNumber);
        kcacheAddr[k] = int32_t(d.firstConst);
        kcacheMode[k] = mode;
        kcacheIndexMode[k] = indexMode;
      }
      if (kcacheMode[0] && kcacheMode[1] && kcacheBank[0] != kcacheBank[1]) {
        // The ranges are half open and overlap when each starts before the other ends. For example
        // 0 to 16 and 8 to 24 overlap, while 0 to 16 and 16 to 32 do not.
        const int32_t a0 = kcacheAddr[0], e0 = a0 + KcacheLockSize(kcacheMode[0]);
        const int32_t a1 = kcacheAddr[1], e1 = a1 + KcacheLockSize(kcacheMode[1]);
        if (a0 < e1 && a1 < e0) target->MarkExportPair(uint32_t(kcacheBank[0]), uint32_t(kcacheBank[1]));
      }
      const int32_t constIndex = def->Operand(0)->number;
      // The select counts from the start of the locked range, not from constant 0. Constant 20 in
      // a set locked from 16 is encoded as the set's base plus 4.
      const int32_t rel = constIndex - kcacheAddr[k];
      // A constant outside the set's locked range would read another set's constants.
      if (rel < 0 || rel >= KcacheLockSize(kcacheMode[k])) context->Fail(kIcInternalCheck, constIndex);
      *select = kKcacheBase[k] + rel;
      if (target->IntConstBufferUsed() && int32_t(d.bufferNumber) == target->IntConstBufferSlot(*context) &&
          constIndex < int32_t(target->intConstLimit)) {
        if (indexMode) context->MarkOutputMask4(uint32_t(constIndex));
        else context->MarkOutputMask1(uint32_t(constIndex));
      }
      RecordConstRead(*select, int32_t(comp), false, 0.0f);
      return;
    }
    case 98: *select = 231, *outChannel = 0; return;
    case 99: *select = 233, *outChannel = 0; return;
    case 114: *select = 240, *outChannel = 0; return;
    case 115: *select = 241, *outChannel = 0; return;
    case 100:
      *select = channel == 0 ? 230 : 229;
      *outChannel = 0;
      return;
    // Gives 221 or 222 when modifier bit 0x8 is set and 219 or 220 when it is clear, the lower of
    // each pair for channel 0. AssignBankSwizzles recognises these four values, so the two places
    // must change together.
    case 101: *select = 222 - (channel == 0 ? 1 : 0) - ((src->modifiers & 0x8) ? 0 : 2); return;
    case 116: *select = channel == 0 ? 242 : 243; return;
    case 117: *select = channel == 0 ? 228 : 227; return;
    case 35:
    case 36: *select = -1; return;
    default: *select = CheckedRegister(reg); return;
  }
}

// Answers whether an operand is register-relative and, if so, which index mode it needs; i = 0
// asks about the destination. When the answer is false, mode is left untouched. Each call also
// marks the source slot as used in the context.
bool HwAssembler::SourceIndexMode(const IrInst* inst, uint32_t i, int32_t* mode, bool* waterfall) {
  const uint32_t cls = inst->OperandRegTypeClass(i);
  context->MarkSourceSlotUsed(inst, i, cls);
  *waterfall = false;
  if ((cls & 0xF) == 2) {
    if (cls == 0x502) {
      *mode = 6;
    } else {
      // The component the operand's definition selects from its address register (source 1).
      const IrInst* d = i == 0 ? nullptr : inst->SourceDef(i);
      // Modes 0 to 3 name the address component. A destination has no definition to look at here
      // and gets mode 0, as does an operand whose definition has no operand 1.
      const IrOperand* a = d ? d->Operand(1) : nullptr;
      *mode = a ? int32_t(a->selector[0] & 3) : 0;
    }
    return true;
  }
  if ((cls & 0xF) == 1) {
    *mode = 4;
    if (target->KindIsBaseFirstGen()) *waterfall = true;
    return true;
  }
  const IrInst* d = i == 0 ? inst : inst->SourceDef(i);
  if (d && IsThreadIdDef(d)) {
    *mode = 5;
    return true;
  }
  return false;
}

// Records which register and channel a lane produces. An older entry for the same pair is cleared
// first, so at most one lane claims a value and a forwarding lookup cannot hit the lane that was
// overwritten.
void HwAssembler::NoteLaneWrite(uint32_t lane, int32_t reg, int32_t chan) {
  if (lane > 4) context->Fail(kIcInternalCheck, int32_t(lane));
  for (uint32_t j = 0; j < 5; ++j)
    if (curGroupRegs[j] == reg && curGroupChans[j] == chan) curGroupRegs[j] = curGroupChans[j] = -1;
  curGroupRegs[lane] = reg;
  curGroupChans[lane] = chan;
}

// A word written into a lane already taken would replace the one there: the image would lose an
// operation without a word of complaint, so the group the schedule built is refused instead.
void HwAssembler::ClaimLanes(uint32_t lanes, uint32_t op) {
  if (uint32_t(laneUseMask) & lanes) context->Fail(kIcInternalCheck, int32_t(op));
  laneUseMask |= int32_t(lanes);
}

// Models the register read ports of a group: three per channel, so channel 2 owns slots 6 to 8. A
// register already being read on that channel shares its slot. The answer is -1 when the three are
// taken or the channel is out of range.
int32_t HwAssembler::ReadPortSlot(int32_t* slots, int32_t reg, int32_t chan) {
  if (chan < 0 || chan > 3) return -1;
  for (int32_t s = 3 * chan; s < 3 * chan + 3; ++s)
    if (slots[s] == reg) return s;
  for (int32_t s = 3 * chan; s < 3 * chan + 3; ++s)
    if (slots[s] == -1) {
      slots[s] = reg;
      return s;
    }
  return -1;
}

// Turns reads of known constants into literal reads when the value already occupies a literal slot
// of this group; it never adds a slot. Because it works on the written words, a literal claimed by
// a later instruction can also serve a read encoded before it. Sign bits in the word are left as
// they are.
void HwAssembler::BindLiterals() {
  const InstWordCodec& cd = Codec();
  for (uint32_t lane = 0; lane < 5; ++lane) {
    if (!((laneUseMask >> lane) & 1)) continue;
    uint32_t* w = groupWords[lane];
    const uint32_t sources = cd.GetAluFormatBits(w) ? 3 : 2;
    for (uint32_t s = 0; s < sources; ++s) {
      const uint32_t sel = s == 0 ? cd.GetAluSrc0Sel(w) : s == 1 ? cd.GetAluSrc1Sel(w) : cd.GetAluSrc2Sel(w);
      const uint32_t rel = s == 0 ? cd.GetAluSrc0Rel(w) : s == 1 ? cd.GetAluSrc1Rel(w) : cd.GetAluSrc2Rel(w);
      const uint32_t chan = s == 0 ? cd.GetAluSrc0Chan(w) : s == 1 ? cd.GetAluSrc1Chan(w) : cd.GetAluSrc2Chan(w);
      // Selects below 256 are not constant-file reads, and a relative read has no value known in
      // advance.
      if (sel < 256 || rel) continue;
      for (int32_t j = 0; j < constReadCount; ++j) {
        if (constReadSel[j] != int32_t(sel) || constReadChan[j] != int32_t(chan) || !constReadIsValue[j]) continue;
        uint32_t bits;
        std::memcpy(&bits, &constReadValue[j], 4);
        for (int32_t slot = 0; slot < literalCount; ++slot) {
          // The comparison is by bit pattern, so 0.0 and negative zero stay distinct. Reserved
          // slots are skipped because their stored 0 is only a placeholder.
          if (literalSlots[slot].reserved || literalSlots[slot].value != bits) continue;
          if (s == 0) cd.SetAluSrc0Sel(w, 253), cd.SetAluSrc0Chan(w, uint32_t(slot));
          else if (s == 1) cd.SetAluSrc1Sel(w, 253), cd.SetAluSrc1Chan(w, uint32_t(slot));
          else cd.SetAluSrc2Sel(w, 253), cd.SetAluSrc2Chan(w, uint32_t(slot));
          break;
        }
        break;
      }
    }
  }
}

// Collects the register reads of all used lanes, asks the group model for a read order that
// satisfies the ports, and writes it into the words. A group with an interpolation word is left
// alone, since EmitParamOp sets the swizzle of its own words.
void HwAssembler::AssignBankSwizzles() {
  const InstWordCodec& cd = Codec();
  for (uint32_t lane = 0; lane < 4; ++lane)
    if (((laneUseMask >> lane) & 1) && cd.IsInterpolationInst(groupWords[lane])) return;
  int32_t slots[12];
  for (int32_t& s : slots) s = -1;
  ReadSlotRecord rec{};
  // In the whole record -1 means the source needs no register port, so lanes and sources that are
  // not visited place no demand on the search.
  rec.scalarConstCount = 0;
  for (uint32_t p = 0; p < 3; ++p) rec.scalarSlot[p] = -1, rec.scalarForwarded[p] = false;
  for (uint32_t l = 0; l < 4; ++l)
    for (uint32_t j = 0; j < 3; ++j) rec.vecSlot[l][j] = -1;
  for (uint32_t lane = 0; lane < 5; ++lane) {
    if (!((laneUseMask >> lane) & 1)) continue;
    const uint32_t* w = groupWords[lane];
    const uint32_t sources = cd.GetAluFormatBits(w) ? 3 : 2;
    for (uint32_t s = 0; s < sources; ++s) {
      const int32_t sel = int32_t(s == 0 ? cd.GetAluSrc0Sel(w) : s == 1 ? cd.GetAluSrc1Sel(w) : cd.GetAluSrc2Sel(w));
      const uint32_t rel = s == 0 ? cd.GetAluSrc0Rel(w) : s == 1 ? cd.GetAluSrc1Rel(w) : cd.GetAluSrc2Rel(w);
      const int32_t chan =
          int32_t(s == 0 ? cd.GetAluSrc0Chan(w) : s == 1 ? cd.GetAluSrc1Chan(w) : cd.GetAluSrc2Chan(w));
      if (lane == 4) {
        // The scalar lane is recorded differently from the vector lanes: forwarded operands are
        // flagged per source and other selects from 128 up are counted as constants, because both
        // restrict which swizzles this lane can use.
        if (sel >= 128 && sel != 254 && sel != 255) ++rec.scalarConstCount;
        else if (sel == 254 || sel == 255) rec.scalarForwarded[s] = true;
        else rec.scalarSlot[s] = ReadPortSlot(slots, sel + (rel ? int32_t(cd.GetAluIndexMode(w)) + 127 : 0), chan);
        continue;
      }
      int32_t rec_ = -1;
      if (sel < 128) {
        // The same register and channel as source 0 shares its read.
        if (s == 1 && cd.GetAluSrc0Sel(w) == uint32_t(sel) && int32_t(cd.GetAluSrc0Chan(w)) == chan &&
            cd.GetAluSrc0Rel(w) == rel) {
          rec.vecSlot[lane][s] = -1;
          continue;
        }
        // A relative read is keyed by select, index mode and 127 together, so relative register 5
        // under mode 0 uses key 132 and does not share a slot with plain register 5.
        rec_ = ReadPortSlot(slots, sel + (rel ? int32_t(cd.GetAluIndexMode(w)) + 127 : 0), chan);
      } else if (sel == 219 || sel == 221) {
        rec_ = kSlotParamX;
      } else if (sel == 220 || sel == 222) {
        rec_ = kSlotParamOther;
      }
      rec.vecSlot[lane][s] = rec_;
    }
  }
  int32_t swizzle[5] = {};
  // If no arrangement fits, the words keep the swizzle bits they already have.
  if (!AluGroupModelHw::FindBankSwizzle(&rec, swizzle)) return;
  for (uint32_t lane = 0; lane < 5; ++lane)
    if ((laneUseMask >> lane) & 1) cd.SetAluBankSwizzle(groupWords[lane], uint32_t(swizzle[lane]));
}

// ---- ALU instruction emission ----

namespace {
constexpr uint32_t kSelNone = 248;
constexpr int32_t kOutputModifier[5] = {3, 0, 1, 2, -1};  // output scale -1 (x0.5) .. 3 (x8)
constexpr int32_t kPredicateSelect[6] = {0, 1, 2, 3, -1, -1};
constexpr uint32_t kRowTwoSource = 1u << 4;

// For these destinations the number is not a temporary register, so the emitters skip the test
// that would otherwise drop a write to a reserved top register.
bool IsThreadIdOrUav(const IrInst* inst) {
  const int32_t type = inst->OperandRegType(0);
  return type == 83 || (type == 95 && inst->DescHas(kFb3, 0x40));
}
}  // namespace

uint32_t HwAssembler::CheckedHwOpcode(uint32_t irOpcode) const {
  // A row without an instruction would fill the opcode field with ones: a wrong word, not a result.
  const int32_t op = HwOpcode(irOpcode);
  if (op < 0) context->Fail(kIcNoTableEntry, int32_t(irOpcode));
  return uint32_t(op);
}

// The scale is shifted by one to index the table: -1 gives 3, 0 gives 0 and 2 gives 2. Two-source
// words store the result in their own field, while three-source words add it to the opcode.
int32_t HwAssembler::OutputModifier(const IrInst* inst) const {
  const int32_t scale = inst->outputScale;
  // x0.125, x0.25 and x8 have no encoding; earlier passes keep them away.
  if (scale < -1 || scale > 2) context->Fail(kIcInternalCheck, scale);
  return kOutputModifier[scale + 1];
}

uint32_t HwAssembler::PredicateSelectOf(const IrInst* inst) const {
  // Either flag makes the instruction ignore its predicate code and use select 0.
  if (inst->TestFlag(19) || inst->TestFlag(25)) return 0;
  const int32_t code = inst->PredicateSelect();
  const int32_t sel = code >= 0 && code < 6 ? kPredicateSelect[code] : 0;
  return uint32_t(sel) & 3u;
}

// The destination fields of one lane's word: the register (0 for the reserved top register of a
// two-source word, whose write is dropped), its index mode, the predicate select and the channel.
// An unwritten lane of a three-source word may name the reserved top register. Answers whether the
// lane writes a register.
bool HwAssembler::WriteLaneDest(uint32_t* w, IrInst* inst, uint32_t lane, bool twoSource, int32_t reserved,
                                bool nameUnwritten) {
  const InstWordCodec& cd = Codec();
  bool writes = false;
  if (!inst->DestWritesComponent(lane)) {
    // Clearing the entry keeps the next group from forwarding a value this lane did not produce.
    curGroupRegs[lane] = curGroupChans[lane] = -1;
    if (nameUnwritten && !twoSource) cd.SetAluDstGpr(w, uint32_t(127 - reserved));
  } else {
    const int32_t reg = DestRegister(inst);
    // The top register serves only to pass a value on through forwarding, so the word names
    // register 0 and the caller leaves the write mask off. The lane is still noted below under the
    // real number, which lets the next group find the value.
    if (twoSource && reg == 127 - reserved) {
      cd.SetAluDstGpr(w, 0);
    } else {
      cd.SetAluDstGpr(w, uint32_t(CheckedRegister(reg)));
      writes = true;
    }
    int32_t mode = -1;
    bool waterfall = false;
    if (SourceIndexMode(inst, 0, &mode, &waterfall)) cd.SetAluDstRel(w, 1);
    if (waterfall) clauseUsesWaterfall = 1;
    NoteLaneWrite(lane, reg, int32_t(lane));
  }
  cd.SetAluPredSel(w, PredicateSelectOf(inst));
  cd.SetAluDstChan(w, lane);
  return writes;
}

// Fills select, relative bit, channel and negate of one source slot. absBits must be false for
// three-source words, which have no absolute-value bits. indexMode changes only for a relative
// operand; the word has a single index mode, so the caller writes it after all its sources.
void HwAssembler::WriteAluSource(uint32_t* w, uint32_t slot, const IrInst* inst, uint32_t operand,
                                 uint32_t component, bool absBits, int32_t* indexMode) {
  const InstWordCodec& cd = Codec();
  int32_t sel = 0, chan = 0, negRequest = 0;
  SourceOperand(inst, operand, component, &sel, &chan, &negRequest);
  int32_t mode = -1;
  bool waterfall = false;
  const bool rel = SourceIndexMode(inst, operand, &mode, &waterfall);
  if (rel) *indexMode = mode;
  if (waterfall) clauseUsesWaterfall = 1;
  // Opcode 137 is encoded without source modifiers, even if the instruction carries them.
  const bool phi = inst->Opcode() == 137;
  const bool neg = !phi && inst->SourceNeg(operand);
  const bool abs = !phi && inst->SourceAbs(operand);
  // The instruction's own negate and the one requested by an inline constant cancel out. For -1.0,
  // encoded as 1.0 with a request, a negated source gives no negate bit and reads 1.0. An absolute
  // value discards the request first, so |-1.0| also reads 1.0.
  const uint32_t negBit = (neg != (negRequest && !abs)) ? 1 : 0;
  const uint32_t s = uint32_t(sel), c = uint32_t(chan), r = rel ? 1 : 0;
  if (slot == 0) {
    cd.SetAluSrc0Sel(w, s), cd.SetAluSrc0Rel(w, r), cd.SetAluSrc0Chan(w, c), cd.SetAluSrc0Neg(w, negBit);
    if (absBits) cd.SetAluSrc0Abs(w, abs ? 1 : 0);
  } else if (slot == 1) {
    cd.SetAluSrc1Sel(w, s), cd.SetAluSrc1Rel(w, r), cd.SetAluSrc1Chan(w, c), cd.SetAluSrc1Neg(w, negBit);
    if (absBits) cd.SetAluSrc1Abs(w, abs ? 1 : 0);
  } else {
    cd.SetAluSrc2Sel(w, s), cd.SetAluSrc2Rel(w, r), cd.SetAluSrc2Chan(w, c), cd.SetAluSrc2Neg(w, negBit);
  }
}

// Chooses the emitter by the opcode's unit class, with class 9 split further by opcode. Classes
// not listed here write no words.
void HwAssembler::EmitInstr(IrInst* inst, uint32_t, CompileContext&) {
  const uint32_t op = inst->Opcode();
  switch (context->OpUnitClass(op)) {
    case 0:
    case 5:
    case 11:
      if (inst->DescHas(kFb5, 0x08)) EmitLdsOp(inst);
      else EmitAluOp(inst);
      return;
    case 1:
    case 2:
    case 3:
    case 8: EmitDotProduct(inst); return;
    case 10: EmitDoubleOp(inst); return;
    case 7: EmitCfOp(inst); return;
    case 9:
      if (op == 179) {
        // The order matters: the instruction's own words go in first and EmitFogMove adds to them.
        EmitAluOp(inst);
        EmitFogMove();
      } else if (op == 365 || op == 366) {
        EmitPairOp(inst);
      } else {
        EmitParamOp(inst);
      }
      return;
    default: return;
  }
}

// Writes one word per written component. Vector operations use the lane of the component and fall
// back to lane t when it is taken; scalar operations go to lane t. On a target where
// UsesFourLaneRanges answers false there is no scalar lane, so the lane t word is only a template
// that is copied into the vector lanes at the end.
void HwAssembler::EmitAluOp(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  const bool vector = context->InstrIsPlainAluOp(inst) || context->OpPropHasAny(op, 0x10000);
  const uint32_t sources = inst->SourceCount();
  const bool swapped = inst->TestFlag(26) || inst->TestFlag(27);
  const bool twoSource = context->OpPropHasAny(op, kRowTwoSource) || swapped;
  // The swapped forms read their operands in the other order on add (26) and multiply (27).
  const bool exchange = (op == 17 && inst->TestFlag(26)) || ((op == 18 || op == 183) && inst->TestFlag(27));
  const uint32_t first = exchange ? 2 : 1, second = exchange ? 1 : 2;
  const int32_t reserved = target->DriverReservedRegisters(*context);
  // The top two registers below the reserved ones carry values between groups. A two-source word
  // aimed at either drops its write and the reader picks the value up by forwarding.
  const int32_t fwdA = 127 - reserved, fwdB = 126 - reserved;
  const bool toLaneT = !vector || inst->TestFlag(11);
  int32_t lastLane = -1, reg = -1;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!inst->DestWritesComponent(c)) continue;
    uint32_t lane = toLaneT ? 4 : c;
    if ((laneUseMask >> lane) & 1) lane = 4;
    // With a scalar lane of its own a second word for lane t would replace the first.
    if (lane == 4 && (laneUseMask & 0x10) && target->UsesFourLaneRanges()) context->Fail(kIcInternalCheck, int32_t(op));
    // Without a scalar lane a vector word has nowhere to go when its own lane is taken: the group
    // would lose it (a word written over another in lane t, or a fifth word the target cannot run).
    if (lane == 4 && vector && !target->UsesFourLaneRanges()) context->Fail(kIcInternalCheck, int32_t(op));
    // Without a scalar lane, an operation with several written components passes here once per
    // component and rewrites the same lane t word. That is intended: the final copy sets channel
    // and write mask for each lane.
    laneUseMask |= 1 << lane;
    if (vector && lane == 4) scalarLaneVector = 1;
    lastLane = int32_t(lane);
    uint32_t* w = groupWords[lane];
    // The setters fill single fields, so bits left over from an earlier word in this lane would
    // survive without this.
    w[0] = w[1] = 0;
    reg = DestRegister(inst);
    const bool special = IsThreadIdOrUav(inst);
    bool writes = true;
    if ((reg == fwdA || reg == fwdB) && twoSource && !special) {
      writes = false;
      cd.SetAluDstGpr(w, 0);
    } else {
      cd.SetAluDstGpr(w, uint32_t(CheckedRegister(reg)));
    }
    int32_t indexMode = -1, destMode = -1;
    bool waterfall = false;
    const bool destRel = SourceIndexMode(inst, 0, &destMode, &waterfall);
    if (waterfall) clauseUsesWaterfall = 1;
    if (destRel) {
      cd.SetAluDstRel(w, 1);
      indexMode = destMode;
    }
    cd.SetAluDstChan(w, inst->TestFlag(11) && reg == fwdB && !special ? 0 : c);
    cd.SetAluClamp(w, inst->clamp ? 1 : 0);
    cd.SetAluPredSel(w, PredicateSelectOf(inst));
    // The register behind a relative destination is known only at run time, so recording its base
    // number could make the next group forward the wrong value.
    if (destRel || !inst->IsAllocatableDef()) curGroupRegs[lane] = curGroupChans[lane] = -1;
    else NoteLaneWrite(lane, reg, int32_t(c));
    const int32_t omod = OutputModifier(inst);
    if (!twoSource) {
      // The three-source form has no output modifier field, so the modifier selects among
      // consecutive opcodes: a scale of x2 is the base opcode plus 1, x0.5 the base plus 3.
      cd.SetAluOp3Inst(w, CheckedHwOpcode(op) + uint32_t(omod));
      if (sources >= 3) WriteAluSource(w, 2, inst, 3, c, false, &indexMode);
      else cd.SetAluSrc2Sel(w, kSelNone);
    } else {
      const int32_t type = inst->OperandRegType(0);
      const bool typed = special || type == 47 || type == 77 || type == 63;
      // A definition without an allocated register writes only if its type is one of those that
      // have a number of their own.
      cd.SetAluWriteMask(w, writes && (inst->IsAllocatableDef() || typed) ? 1 : 0);
      cd.SetAluOmod(w, uint32_t(omod) & 3u);
      cd.SetAluInst(w, AluOpcodeOf(inst, reg));
      cd.SetAluUpdatePred(w, OpUpdatesPredicate(op) ? 1 : 0);
      cd.SetAluUpdateExecMask(w, OpUpdatesExecMask(op) ? 1 : 0);
    }
    if (sources >= 1) WriteAluSource(w, 0, inst, sources >= 2 ? first : 1, c, twoSource, &indexMode);
    else cd.SetAluSrc0Sel(w, kSelNone);
    if (sources >= 2) WriteAluSource(w, 1, inst, second, c, twoSource, &indexMode);
    else cd.SetAluSrc1Sel(w, kSelNone);
    // Must follow the source writes above, since it replaces the select they stored: source 1 for
    // opcode 17, source 0 for the others when they have two sources.
    if (swapped) {
      if (op == 17) cd.SetAluSrc1Sel(w, kSelNone);
      else if (sources == 2) cd.SetAluSrc0Sel(w, kSelNone);
    }
    if (indexMode >= 0) cd.SetAluIndexMode(w, uint32_t(indexMode));
  }
  // Without a scalar lane the scalar word runs in the vector lanes, the written ones writing. A
  // result replicated to several components is written by each of their lanes: keeping only one
  // lane's write would leave the others unwritten.
  if (!target->UsesFourLaneRanges() && !vector && lastLane == 4) {
    uint32_t written = 0;
    for (uint32_t c = 0; c < 4; ++c) written |= inst->DestWritesComponent(c) ? 1u << c : 0u;
    // Three lanes are enough unless component w is written or the opcode is 250 to 253. Writing x
    // and z (0x5) fills lanes x, y and z with y masked off, while writing w (0x8) needs all four.
    const uint32_t n = ((written & 0x8) || (op >= 250 && op <= 253)) ? 4 : 3;
    ClaimLanes((1u << n) - 1, op);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t* w = groupWords[i];
      w[0] = groupWords[4][0], w[1] = groupWords[4][1];
      cd.SetAluDstChan(w, i);
      if ((written >> i) & 1) {
        curGroupRegs[i] = curGroupRegs[4], curGroupChans[i] = int32_t(i);
      } else {
        cd.SetAluWriteMask(w, 0);
        curGroupRegs[i] = curGroupChans[i] = -1;
      }
    }
    // Lane t held only the template, so it is released and its forwarding entry cleared; the
    // copies now carry the result.
    laneUseMask &= ~0x10;
    curGroupRegs[4] = curGroupChans[4] = -1;
  }
  // The target's flag 25: IR 193 also runs in lane x with row 194's instruction.
  if (op == 193 && ((target->featureWord >> 25) & 1u)) {
    // Copies the finished lane t word and changes only the opcode, so both lanes keep the same
    // sources and destination fields. Lane x is not offered for forwarding.
    uint32_t* x = groupWords[0];
    x[0] = groupWords[4][0], x[1] = groupWords[4][1];
    cd.SetAluInst(x, CheckedHwOpcode(194));
    curGroupRegs[0] = curGroupChans[0] = -1;
    ClaimLanes(0x1, op);
    if (target->KindIsBaseFirstGen()) clauseUsesWaterfall = 1;
  }
}

// Picks the opcode of a two-source word. Swapped forms go through the codec's map and fail when
// the generation lacks them; most others use their table row. IR 327 also marks the clause as
// using indexed constants, so this has a side effect.
uint32_t HwAssembler::AluOpcodeOf(const IrInst* inst, int32_t destReg) {
  const uint32_t op = inst->Opcode();
  if (inst->TestFlag(26) || inst->TestFlag(27)) {
    // The first generation has no swapped forms: its codec answers 0, which is no instruction.
    const uint32_t mapped = Codec().MapIrOpcodeToAlu(op);
    if (!mapped) context->Fail(kIcNoTableEntry, int32_t(op));
    return mapped;
  }
  if (op != 327) return CheckedHwOpcode(op);
  clauseIndexedConst = 1;
  if (target->CapabilityQueryI()) return CheckedHwOpcode(194);
  // The destination number chooses the row here: 0 gives 325, 1 gives 326 and anything else 327.
  return CheckedHwOpcode(destReg == 0 ? 325 : destReg == 1 ? 326 : 327);
}

// Writes a data-share operation as one three-source word in lane x, reading component 0 of up to
// three sources. It offers no result for forwarding, so the lane's entry is cleared.
void HwAssembler::EmitLdsOp(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  const uint32_t sources = inst->SourceCount();
  ClaimLanes(0x1, op);
  uint32_t* w = groupWords[0];
  w[0] = w[1] = 0;
  cd.SetAluDstChan(w, 0);
  cd.SetAluPredSel(w, PredicateSelectOf(inst));
  curGroupRegs[0] = curGroupChans[0] = -1;
  cd.SetAluOp3Inst(w, CheckedHwOpcode(op));
  // This setter takes the IR opcode, unlike the line above, which takes the hardware number.
  cd.SetLdsOp(w, op);
  int32_t indexMode = -1;
  // Select, relative bit and channel only: the data-share form has no sign bits.
  for (uint32_t slot = 0; slot < 3; ++slot) {
    const uint32_t operand = slot + 1;
    uint32_t sel = kSelNone, chan = 0, rel = 0;
    if (sources >= operand) {
      int32_t s = 0, ch = 0, neg = 0, mode = -1;
      bool waterfall = false;
      // The negate output can be ignored: SourceOperand does not request one for instructions with
      // the data-share bit.
      SourceOperand(inst, operand, 0, &s, &ch, &neg);
      if (SourceIndexMode(inst, operand, &mode, &waterfall)) rel = 1, indexMode = mode;
      if (waterfall) clauseUsesWaterfall = 1;
      sel = uint32_t(s), chan = uint32_t(ch);
    }
    if (slot == 0) cd.SetAluSrc0Sel(w, sel), cd.SetAluSrc0Rel(w, rel), cd.SetAluSrc0Chan(w, chan);
    else if (slot == 1) cd.SetAluSrc1Sel(w, sel), cd.SetAluSrc1Rel(w, rel), cd.SetAluSrc1Chan(w, chan);
    else cd.SetAluSrc2Sel(w, sel), cd.SetAluSrc2Rel(w, rel), cd.SetAluSrc2Chan(w, chan);
  }
  if (indexMode >= 0) cd.SetAluIndexMode(w, uint32_t(indexMode));
  if ((op == 375 || op == 376) && inst->classData[fetchw::kOffset]) cd.SetLdsIdxOffset(w, inst->classData[fetchw::kOffset]);
}

// Fills all four vector lanes even when fewer components take part, since the reduction runs
// across them. Shorter forms share the full form's opcode and feed neutral operands to the spare
// lanes: select 248 for zero, 249 for 1.0.
void HwAssembler::EmitDotProduct(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  const uint32_t dotOp =
      CheckedHwOpcode(op == 27 || op == 29 || op == 158 ? 28 : op == 241 || op == 261 ? 240 : op);
  const int32_t reserved = target->DriverReservedRegisters(*context);
  const int32_t reg = DestRegister(inst);
  const bool special = IsThreadIdOrUav(inst);
  // A result aimed at the reserved top register is not written at all; it reaches its reader
  // through the forwarding entry set at the end.
  const bool forwardOnly = reg == 127 - reserved && !special;
  int32_t lastReg = -1, lastChan = -1;
  ClaimLanes(0xF, op);
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t* w = groupWords[i];
    w[0] = w[1] = 0;
    int32_t indexMode = -1;
    bool rel = false;
    if (inst->DestWritesComponent(i)) {
      int32_t mode = -1;
      bool waterfall = false;
      rel = SourceIndexMode(inst, 0, &mode, &waterfall);
      if (waterfall) clauseUsesWaterfall = 1;
      if (rel) {
        cd.SetAluDstRel(w, 1);
        indexMode = mode;
      } else {
        lastReg = reg, lastChan = int32_t(i);
      }
      if (!forwardOnly) {
        cd.SetAluDstGpr(w, uint32_t(CheckedRegister(reg)));
        cd.SetAluWriteMask(w, 1);
      }
    }
    // Opcode 26 gives each lane a result of its own, so lanes are recorded one by one. The other
    // opcodes are recorded once, after the loop.
    if (op == 26) {
      if (inst->DestWritesComponent(i) && !rel) NoteLaneWrite(i, reg, int32_t(i));
      else curGroupRegs[i] = curGroupChans[i] = -1;
    }
    cd.SetAluDstChan(w, i);
    if (op != 420 && op != 421) {
      cd.SetAluClamp(w, inst->clamp ? 1 : 0);
      cd.SetAluOmod(w, uint32_t(OutputModifier(inst)) & 3u);
    }
    cd.SetAluPredSel(w, PredicateSelectOf(inst));
    const bool op3Lane = op == 420 && i == 3;
    if (op3Lane) {
      cd.SetAluOp3Inst(w, CheckedHwOpcode(418));
      if (!cd.GetAluWriteMask(w)) cd.SetAluDstGpr(w, uint32_t(127 - reserved));
    } else {
      cd.SetAluInst(w, dotOp);
    }
    // Source slots 0 and 1 by the reduction's lane pattern.
    const bool absBits = !op3Lane;
    if ((op == 27 || op == 241) && i == 3) {
      // The three-component forms add zero times zero in lane w.
      cd.SetAluSrc0Sel(w, kSelNone), cd.SetAluSrc1Sel(w, kSelNone);
    } else if ((op == 29 || op == 261) && i >= 2) {
      // The two-component forms with an addend multiply in x and y, put operand 3 times 1.0 in z,
      // and leave w as zero times zero. The sum is a.x*b.x + a.y*b.y + c.
      if (i == 2) {
        WriteAluSource(w, 0, inst, 3, 2, absBits, &indexMode);
        cd.SetAluSrc1Sel(w, 249);
      } else {
        cd.SetAluSrc0Sel(w, kSelNone), cd.SetAluSrc1Sel(w, kSelNone);
      }
    } else if (op == 158 && i == 3) {
      // The three-component form with an addend uses lane w for operand 3 times 1.0, giving
      // a.x*b.x + a.y*b.y + a.z*b.z + c.
      WriteAluSource(w, 0, inst, 3, 3, absBits, &indexMode);
      cd.SetAluSrc1Sel(w, 249);
    } else if (op == 268 || op == 269) {
      // Each lane has its own pair of operands: lane x reads 1 and 2, lane y reads 3 and 4, lane w
      // reads 7 and 8.
      WriteAluSource(w, 0, inst, 2 * i + 1, i, absBits, &indexMode);
      WriteAluSource(w, 1, inst, 2 * i + 2, i, absBits, &indexMode);
    } else if (op == 421) {
      WriteAluSource(w, 0, inst, 1, i, absBits, &indexMode);
    } else {
      WriteAluSource(w, 0, inst, 1, i, absBits, &indexMode);
      WriteAluSource(w, 1, inst, 2, i, absBits, &indexMode);
    }
    if (op3Lane) WriteAluSource(w, 2, inst, 3, 0, false, &indexMode);
    if (indexMode >= 0) cd.SetAluIndexMode(w, uint32_t(indexMode));
  }
  if (op != 26) {
    // One result: lane x carries it for forwarding.
    for (uint32_t i = 0; i < 4; ++i) curGroupRegs[i] = curGroupChans[i] = -1;
    // If several components were written only the last one is recorded, so reads of the others go
    // to the register. A relative destination leaves lastReg at -1 and nothing is forwarded.
    if (lastReg >= 0) NoteLaneWrite(0, lastReg, lastChan);
  }
}

// Opcodes 335 and 343 need all four vector lanes and are built here; the remaining 64-bit
// operations go to EmitDoublePairs. Component 0 of each operand is the low half of the double and
// component 1 the high half.
void HwAssembler::EmitDoubleOp(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  if (op != 335 && op != 343) {
    EmitDoublePairs(inst);
    return;
  }
  const uint32_t hwOp = CheckedHwOpcode(op);
  // dmuladd adds a third source on the three-source form when its row has no two-source bit.
  const bool twoSource = op == 335 || context->OpPropHasAny(op, kRowTwoSource);
  const int32_t reserved = target->DriverReservedRegisters(*context);
  ClaimLanes(0xF, op);
  int32_t relW[2] = {};
  for (uint32_t pass = 0; pass < 4; ++pass) {
    // Lane w first: it holds the low halves, and the other lanes copy its relative bits.
    const uint32_t lane = pass == 0 ? 3 : pass - 1;
    uint32_t* w = groupWords[lane];
    w[0] = w[1] = 0;
    int32_t indexMode = -1;
    const uint32_t comp = lane == 3 ? 0 : 1;
    // The sign of a double sits in its high half, so negate and absolute value go only to the
    // lanes that read that half.
    const bool modifiers = lane != 3;
    for (uint32_t slot = 0; slot < 2; ++slot) {
      const uint32_t operand = slot + 1;
      int32_t sel = 0, chan = 0, request = 0, rq0 = 0, s0 = 0, c0 = 0;
      SourceOperand(inst, operand, comp, &sel, &chan, &request);
      // Only the negate request of this second lookup is used. It claims no further literal slot
      // or constant read, because the operand is already recorded.
      SourceOperand(inst, operand, 0, &s0, &c0, &rq0);
      int32_t mode = -1;
      bool waterfall = false;
      const bool rel = SourceIndexMode(inst, operand, &mode, &waterfall);
      if (waterfall) clauseUsesWaterfall = 1;
      if (rel) indexMode = mode;
      if (lane == 3) relW[slot] = rel ? 1 : 0;
      // Uses the bit saved while lane w was encoded, which is why that lane must be handled first.
      const uint32_t r = uint32_t(relW[slot]);
      const bool abs = inst->SourceAbs(operand);
      const uint32_t neg = modifiers && (inst->SourceNeg(operand) != (rq0 && !abs)) ? 1 : 0;
      const uint32_t absBit = twoSource && modifiers && abs ? 1 : 0;
      if (slot == 0) {
        cd.SetAluSrc0Sel(w, uint32_t(sel)), cd.SetAluSrc0Chan(w, uint32_t(chan)), cd.SetAluSrc0Rel(w, r);
        cd.SetAluSrc0Neg(w, neg);
        if (twoSource) cd.SetAluSrc0Abs(w, absBit);
      } else {
        cd.SetAluSrc1Sel(w, uint32_t(sel)), cd.SetAluSrc1Chan(w, uint32_t(chan)), cd.SetAluSrc1Rel(w, r);
        cd.SetAluSrc1Neg(w, neg);
        if (twoSource) cd.SetAluSrc1Abs(w, absBit);
      }
    }
    if (op == 343) {
      // The addend: its low half in lane w, the high half elsewhere with the sign of its component-1 select.
      int32_t sel = 0, chan = 0, request = 0, s1 = 0, c1 = 0, rq1 = 0, mode = -1;
      bool waterfall = false;
      SourceOperand(inst, 3, comp, &sel, &chan, &request);
      SourceOperand(inst, 3, 1, &s1, &c1, &rq1);
      const bool rel = SourceIndexMode(inst, 3, &mode, &waterfall);
      if (rel) indexMode = mode;
      if (waterfall) clauseUsesWaterfall = 1;
      const bool abs3 = inst->SourceAbs(3);
      cd.SetAluSrc2Sel(w, uint32_t(sel)), cd.SetAluSrc2Chan(w, uint32_t(chan)), cd.SetAluSrc2Rel(w, rel ? 1 : 0);
      cd.SetAluSrc2Neg(w, modifiers && (inst->SourceNeg(3) != (rq1 && !abs3)) ? 1 : 0);
    }
    if (indexMode >= 0) cd.SetAluIndexMode(w, uint32_t(indexMode));
    const bool writes = WriteLaneDest(w, inst, lane, twoSource, reserved, false);
    // Clamp and output modifier are set only in lanes x and z.
    if (lane == 0 || lane == 2) {
      cd.SetAluClamp(w, inst->clamp ? 1 : 0);
      if (twoSource) cd.SetAluOmod(w, uint32_t(OutputModifier(inst)) & 3u);
    }
    if (!twoSource) {
      // The three-source form has no write mask, so a lane that must not write names the reserved
      // top register instead.
      if (!inst->DestWritesComponent(lane)) cd.SetAluDstGpr(w, uint32_t(127 - reserved));
      cd.SetAluOp3Inst(w, hwOp + uint32_t(OutputModifier(inst)));
      continue;
    }
    cd.SetAluInst(w, hwOp);
    cd.SetAluWriteMask(w, writes ? 1 : 0);
    cd.SetAluUpdatePred(w, OpUpdatesPredicate(op) ? 1 : 0);
    cd.SetAluUpdateExecMask(w, OpUpdatesExecMask(op) ? 1 : 0);
  }
}

namespace {

// One source slot of a 64-bit lane: operand 0 selects 248 with channel 0.
struct DoubleSrc {
  uint32_t operand, component;
  bool modifiers;
};

bool IsDoubleBinary(uint32_t op) {
  return op == 334 || (op >= 340 && op <= 342) || op == 344 || op == 345 || (op >= 427 && op <= 430);
}

}  // namespace

// Emits 64-bit operations that work on lane pairs. The opcode decides what each half of the pair
// reads, through the small src table; then sources, destination and opcode are written the same
// way for all. An opcode outside the handled set is refused at the start.
void HwAssembler::EmitDoublePairs(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  const bool binary = IsDoubleBinary(op);
  const bool unary = op == 336 || op == 338 || op == 339;
  if (!binary && !unary && op != 333 && op != 337 && op != 431) context->Fail(kIcNoTableEntry, int32_t(op));
  const bool twoSource = context->OpPropHasAny(op, kRowTwoSource);
  const uint32_t hwOp = CheckedHwOpcode(op);
  const int32_t omod = OutputModifier(inst);
  const int32_t reserved = target->DriverReservedRegisters(*context);
  // Writing either component of a pair claims the whole pair, because one 64-bit result spans both
  // lanes. Writing only z gives lanes 0xC, and writing y and z gives 0xF.
  const bool low = inst->DestWritesComponent(0) || inst->DestWritesComponent(1);
  const bool high = inst->DestWritesComponent(2) || inst->DestWritesComponent(3);
  // The pair x, y, or z, w when only those are written; dfrexp takes both pairs.
  uint32_t lanes = op == 333 ? 0xF : (low ? 0x3 : 0) | (high ? 0xC : 0);
  // An instruction that writes nothing still has to run, so it takes the first pair.
  if (!lanes) lanes = 0x3;
  ClaimLanes(lanes, op);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    if (!((lanes >> lane) & 1)) continue;
    uint32_t* w = groupWords[lane];
    w[0] = w[1] = 0;
    const bool lo = (lane & 1) == 0;
    // Operand 0 stands for an empty slot, which keeps select 248. Even lanes take component 1, the
    // high half, for most opcodes, and modifiers go with them.
    DoubleSrc src[2] = {{0, 0, false}, {0, 0, false}};
    if (op == 333) {
      src[0] = {1, lo ? 1u : 0u, lane == 0};
    } else if (binary) {
      src[0] = {1, lo ? 1u : 0u, lo};
      src[1] = {2, lo ? 1u : 0u, lo};
    } else if (unary) {
      src[0] = {1, lo ? 1u : 0u, lo};
      // Opcode 338 has a second operand whose component 0 is read by both lanes, without
      // modifiers.
      if (op == 338) src[1] = {2, 0, false};
    } else if (op == 337) {
      // Only the even lane has a source here; the odd lane keeps its empty slots.
      if (lo) src[0] = {1, 0, true};
    } else {  // 431
      // The halves are swapped for this opcode: the even lane reads component 0 and the odd lane
      // reads component 1 with the modifiers.
      src[0] = {1, lo ? 0u : 1u, !lo};
    }
    int32_t indexMode = -1;
    for (uint32_t slot = 0; slot < 2; ++slot) {
      const DoubleSrc& d = src[slot];
      uint32_t sel = kSelNone, chan = 0, rel = 0, neg = 0, abs = 0;
      if (d.operand) {
        int32_t sv = 0, ch = 0, request = 0, s0 = 0, c0 = 0, rq = 0;
        SourceOperand(inst, d.operand, d.component, &sv, &ch, &request);
        // The sign request of the component-0 select, of component 1 for these operands' high halves.
        const uint32_t requestComp = d.operand == 1 && (unary || op == 431) ? 1 : 0;
        // A separate lookup just for the negate request, since the component that decides the sign
        // need not be the one this lane reads.
        SourceOperand(inst, d.operand, requestComp, &s0, &c0, &rq);
        int32_t mode = -1;
        bool waterfall = false;
        if (SourceIndexMode(inst, d.operand, &mode, &waterfall)) rel = 1, indexMode = mode;
        if (waterfall) clauseUsesWaterfall = 1;
        const bool a = inst->SourceAbs(d.operand);
        if (d.modifiers) {
          neg = inst->SourceNeg(d.operand) != (rq && !a) ? 1 : 0;
          abs = a ? 1 : 0;
        }
        sel = uint32_t(sv), chan = uint32_t(ch);
      }
      if (slot == 0) {
        cd.SetAluSrc0Sel(w, sel), cd.SetAluSrc0Chan(w, chan), cd.SetAluSrc0Rel(w, rel), cd.SetAluSrc0Neg(w, neg);
        if (twoSource) cd.SetAluSrc0Abs(w, abs);
      } else {
        cd.SetAluSrc1Sel(w, sel), cd.SetAluSrc1Chan(w, chan), cd.SetAluSrc1Rel(w, rel), cd.SetAluSrc1Neg(w, neg);
        if (twoSource) cd.SetAluSrc1Abs(w, abs);
      }
    }
    if (indexMode >= 0) cd.SetAluIndexMode(w, uint32_t(indexMode));
    const bool writes = WriteLaneDest(w, inst, lane, twoSource, reserved, true);
    if (lo) cd.SetAluClamp(w, inst->clamp ? 1 : 0);
    if (twoSource) {
      if (lo) cd.SetAluOmod(w, uint32_t(omod) & 3u);
      cd.SetAluInst(w, hwOp);
      cd.SetAluWriteMask(w, writes ? 1 : 0);
      cd.SetAluUpdatePred(w, OpUpdatesPredicate(op) ? 1 : 0);
      cd.SetAluUpdateExecMask(w, OpUpdatesExecMask(op) ? 1 : 0);
    } else {
      cd.SetAluOp3Inst(w, hwOp + uint32_t(omod));
      cd.SetAluSrc2Sel(w, kSelNone);
    }
  }
}

// ---- Scratch register ----

IrInst* HwAssembler::GetScratchInstr() {
  // Created once and then shared, so all callers use the same register and must not expect a value
  // to survive another use.
  if (scratchInstr) return scratchInstr;
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (!g) context->Fail(kIcInternalCheck);
  // The allocator returns an index into physRegTable, not a register number. Without a table the
  // number is -1 and goes to CheckedRegister as such.
  const int32_t entry = g->AllocNextPhysReg(0);
  const int32_t reg = g->physRegTable ? g->physRegTable[entry] : -1;
  IrInst* s = IrInst::Create(119, *context);
  s->ClearFlags();
  s->sourceCount = 0;
  s->SetOperandNumberType(0, CheckedRegister(reg), 0);
  s->ops[0].SetSelector(kSelAllWritten);
  // Numbered directly: the allocation is over when the emitter asks.
  s->SetFlag(kInstPrecoloured);
  scratchInstr = s;
  return s;
}

namespace {
constexpr uint32_t kLitPrimitiveInput = 39;  // value word of an input read through the primitive input
constexpr uint32_t kParamLimit = 64;         // parameter selects run from 448 up to the 9-bit limit
}  // namespace

// Finds the parameter number from the definition behind source 1. With highestOutputSlot at 4 the
// primitive input is parameter 5; other inputs use the register they were assigned. The result is
// kept below 64 so that the select does not exceed its field.
uint32_t HwAssembler::ParamIndexOf(const IrInst* inst) {
  const IrInst* def = inst->SourceCount() >= 1 ? inst->SourceDef(1) : nullptr;
  if (!def) context->Fail(kIcInternalCheck, int32_t(inst->Opcode()));
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  // The primitive input sits one past the pixel inputs the register assigner pinned.
  const int32_t p = def->classData[2] == kLitPrimitiveInput ? g->highestOutputSlot + 1 : DestRegister(def);
  if (p < 0 || p >= int32_t(kParamLimit)) context->Fail(kIcInternalCheck, p);
  return uint32_t(p);
}

// Handles opcode 180 and 400 to 402. Opcode 402 loads parameters directly and fills just the
// written lanes; the others interpolate and occupy all four lanes even if some results are unused,
// with the write mask deciding what is stored.
void HwAssembler::EmitParamOp(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  if (op != 180 && (op < 400 || op > 402)) context->Fail(kIcNoTableEntry, int32_t(op));
  const uint32_t p = ParamIndexOf(inst);
  const bool single = op == 402;
  uint32_t lanes = 0xF;
  if (single) {
    lanes = 0;
    for (uint32_t c = 0; c < 4; ++c) lanes |= inst->DestWritesComponent(c) ? 1u << c : 0u;
  }
  ClaimLanes(lanes, op);
  const int32_t reserved = target->DriverReservedRegisters(*context);
  const uint32_t hwOp = CheckedHwOpcode(op);
  const uint32_t omod = uint32_t(OutputModifier(inst)) & 3u;
  int32_t destMode = -1;
  bool waterfall = false;
  const bool destRel = SourceIndexMode(inst, 0, &destMode, &waterfall);
  for (uint32_t i = 0; i < 4; ++i) {
    if (!((lanes >> i) & 1)) continue;
    uint32_t* w = groupWords[i];
    w[0] = w[1] = 0;
    // Cleared first, then set again below only for a written component with a fixed register, so
    // masked and relative lanes are not forwarded.
    curGroupRegs[i] = curGroupChans[i] = -1;
    cd.SetAluInst(w, hwOp);
    cd.SetAluBankSwizzle(w, single ? 0 : 5);
    // The parameter goes into source 1 when interpolating, because source 0 holds the
    // interpolation operand; the direct load has only source 0.
    cd.SetAluSrcParam(w, single ? 0 : 1, p);
    cd.SetAluDstChan(w, i);
    cd.SetAluPredSel(w, PredicateSelectOf(inst));
    if (inst->DestWritesComponent(i)) {
      const int32_t r = DestRegister(inst);
      // The reserved top register is not written, but the lane is still noted below so that the
      // next group can forward the value.
      if (r != 127 - reserved) {
        cd.SetAluDstGpr(w, uint32_t(CheckedRegister(r)));
        cd.SetAluWriteMask(w, 1);
      }
      if (!destRel && inst->IsAllocatableDef()) NoteLaneWrite(i, r, int32_t(i));
    }
    if (single) {
      cd.SetAluOmod(w, omod);
      cd.SetAluClamp(w, inst->clamp ? 1 : 0);
      // The direct load has no cross-lane pattern: each lane reads the parameter channel with its
      // own number.
      cd.SetAluSrcChanOf(w, 0, i);
      continue;
    }
    if (op != 180 && (i == 0 || i == 2)) {
      cd.SetAluOmod(w, omod);
      cd.SetAluClamp(w, inst->clamp ? 1 : 0);
    }
    // Lanes y and w read the first half of the interpolation source, x and z the second.
    uint32_t sel = kSelNone, chan = 0;
    if (inst->SourceCount() >= 2) {
      int32_t s = 0, ch = 0, neg = 0;
      SourceOperand(inst, 2, (i == 1 || i == 3) ? 0 : 1, &s, &ch, &neg);
      sel = uint32_t(s), chan = uint32_t(ch);
    }
    cd.SetAluSrc0Sel(w, sel);
    cd.SetAluSrc0Chan(w, chan);
  }
}
