/*
 * Translates shader IR into a program of fixed-size IL records. EmitInstrList walks a block's
 * instructions and dispatches them to routines that encode records with EncodeDest and
 * EncodeSource, while the block callbacks put the if, else and loop records around them. Records
 * go on an arena list whose tail Merge may still widen; literals and loop constants met on the way
 * collect in lists of their own. WriteOutput has to come last, since the declarations it places
 * ahead of the records are known only once the code has been emitted.
 */
#include "il_emitter.h"

#include <cstring>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ir_list.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// Source layout inside a record: three sources of four words from word 7.
constexpr uint32_t kSrcBase = 7;
constexpr uint32_t kSrcWords = 4;
constexpr uint32_t kSelectBits = 0x1DDDCu;  // bits 2-4, 6-8, 10-12, 14-16
constexpr uint32_t kNegateBits = (1u << 5) | (1u << 9) | (1u << 13) | (1u << 17);
// Constants and temporaries share type 4; what marks a constant is register 0 with select code 4
// (zero) or 5 (one) in all four positions.
constexpr uint32_t kIlTypeConst = 4;
constexpr uint32_t kIlTypeTemp = 4;
constexpr uint32_t kIrOpMove = 48;
constexpr uint32_t kSelectsIdentity = (0u << 2) | (1u << 6) | (2u << 10) | (3u << 14);
constexpr uint32_t kIlTypeLiteral = 32;
constexpr uint32_t kIlTypeOutput = 11;
constexpr uint32_t kIlLiteralDecl = 121;
constexpr uint32_t kIlConstantDecl = 28;
constexpr int32_t kIrTypeLiteral = 13;  // KI
constexpr int32_t kIrTypeFace = 56;     // FP

uint32_t* Src(uint32_t* rec, uint32_t slot) { return rec + kSrcBase + (slot - 1) * kSrcWords; }

uint32_t RegWord(uint32_t number, uint32_t type) { return (number & 0xFFFFu) | ((type & 0x3Fu) << 16); }

// IR selector byte to IL select code.
uint32_t SelectCode(uint32_t byte) {
  if (byte <= 3) return byte;
  return byte == 6 ? 5 : 4;
}

uint32_t SelectsAll(uint32_t code) {
  uint32_t w = 0;
  for (uint32_t k = 0; k < 4; ++k) w |= (code & 7u) << (2 + 4 * k);
  return w;
}

uint32_t SelectBitsOf(uint32_t k) { return 7u << (2 + 4 * k); }

// Writes just two words, so the source's addressing words must still be zero; EncodeSource
// therefore settles constants before it sets them.
void ConstantSource(uint32_t* src, uint32_t code) {
  src[0] = RegWord(0, kIlTypeConst);
  src[1] = SelectsAll(code);
}

// These IL types are folded into output type 11 by an offset added to the register number; -1
// means the type is kept. Type 11 itself is not listed, so a converted number is not shifted
// twice.
int32_t OutputBase(uint32_t ilType) {
  switch (ilType) {
    case 13: return 2;
    case 14: return 99;
    case 15: return 8;
    case 16: return 1;
    case 17: return 8;
    case 18: return 3;
    case 19: return 5;
    default: return -1;
  }
}

// The scale is a power of two: 2 multiplies by four, and -2, code 5, divides by four. Values
// outside -3 to 3 encode as no shift.
uint32_t ShiftCode(int32_t scale) {
  switch (scale) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case -1: return 4;
    case -2: return 5;
    case -3: return 6;
    default: return 0;
  }
}

uint32_t ControlCode(uint32_t op) {
  switch (op) {
    case 35: case 38: case 42: case 64: case 89: case 97: case 183: case 184: case 185: case 240: case 241:
    case 262:
      return 1;
    case 36: case 40: case 57: case 65: case 91:
      return 2;
    case 37: case 39: case 62: case 90:
      return 3;
    default:
      return 0;
  }
}

uint32_t RelationCode(uint32_t relation) {
  switch (relation) {
    case 0: case 6: return 1;
    case 2: return 3;
    case 3: return 2;
    default: return 0;
  }
}

bool NeverMerged(uint32_t ilOpcode) {
  switch (ilOpcode) {
    case 2: case 4: case 5: case 18: case 34: case 35: case 45: case 46: case 60: case 61: case 81: case 85:
    case 88: case 89: case 100:
      return true;
    default:
      return false;
  }
}

float AsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t AsBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

bool IsMarker(const IrInst* i) { return i->Opcode() == kIrOpStartMarker || i->Opcode() == kIrOpEndMarker; }

// Register-type class words: low four bits 2 relative through an address register, 1 through the
// loop counter.
constexpr uint32_t kClassLoopRelative = 1;
constexpr uint32_t kClassAddressRelative = 2;

// A load whose index is a literal or a face value is folded into its users.
bool IsKnownIndex(const IrInst* index) {
  // A missing index yields -1 and counts as unknown, which sends the load to EmitComponents, where
  // the encoding fails.
  const int32_t t = index ? index->OperandRegType(0) : -1;
  return t == kIrTypeLiteral || t == kIrTypeFace;
}

}  // namespace

AsmEmitter* ChipInfoIl::CreateEmitter(CompileContext& c) { return ArenaNew<IlEmitter>(c.PassArena(), c); }

IlEmitter::IlEmitter(CompileContext& c) : context(&c), target(c.target) {
  irToIl.Build();
  regTypeToIl.Build();
}

// A null c keeps the constructor's context. Records and pools already gathered stay, so the
// program keeps growing until WriteOutput.
void IlEmitter::Begin(CodeGenContext* g, uint32_t, CompileContext* c) {
  codeGen = g;
  if (c) context = c;
}

// Callers carry on without testing a result, here and after the other Fail calls, so they depend
// on Fail not returning.
void IlEmitter::Unsupported(const IrInst* inst) const { context->Fail(kIcNoTableEntry, inst ? int32_t(inst->Opcode()) : -1); }

int32_t IlEmitter::IlOpcodeOf(uint32_t irOpcode) const {
  const int32_t il = irToIl.IlOpcode(int32_t(irOpcode));
  if (il < 0) context->Fail(kIcNoTableEntry, int32_t(irOpcode));
  return il;
}

int32_t IlEmitter::IlTypeOf(int32_t irType) const {
  const int32_t il = regTypeToIl.IlType(irType);
  if (il < 0) context->Fail(kIcNoTableEntry, irType);
  return il;
}

// The record joins the list at once and the caller fills it through the returned pointer. Its
// zeroed words matter: a zero source slot means no operand, and a zero mode means plain
// addressing.
uint32_t* IlEmitter::NewRecord(uint32_t ilOpcode) {
  auto* r = static_cast<Record*>(context->PassArena()->Alloc(sizeof(Record)));
  if (!r) context->Fail(kIcOutOfMemory);
  std::memset(r, 0, sizeof *r);
  r->words[1] = (ilOpcode & 0x3FFFu) << 10;
  if (lastRecord) lastRecord->next = r;
  else firstRecord = r;
  lastRecord = r;
  ++recordCount;
  return r->words;
}

void IlEmitter::Append(const uint32_t* words) {
  uint32_t* r = NewRecord(0);
  std::memcpy(r, words, kIlRecordBytes);
}

// Literals are pooled by bit pattern, four to a register, so an integer and a float with equal
// bits share a place. Five distinct values fill positions 0-3 of one register and position 0 of
// the next.
int32_t IlEmitter::PoolLiteral(uint32_t value, uint32_t* position) {
  for (LiteralBlock* b = literalFirst; b; b = b->next) {
    // A fill of 0 means the last block has just been completed, so its four values are searched.
    // Otherwise the unfilled tail is skipped, or its zeros would match and the next literal would
    // then overwrite the place.
    const uint32_t used = b == literalLast ? (literalFill ? literalFill : 4) : 4;
    for (uint32_t k = 0; k < used; ++k)
      if (b->values[k] == value) {
        *position = k;
        return b->reg;
      }
  }
  if (!literalLast || literalFill == 0) {
    auto* b = static_cast<LiteralBlock*>(context->PassArena()->Alloc(sizeof(LiteralBlock)));
    if (!b) context->Fail(kIcOutOfMemory);
    std::memset(b, 0, sizeof *b);
    b->reg = nextLiteralReg;
    if (literalLast) literalLast->next = b;
    else literalFirst = b;
    literalLast = b;
  }
  *position = literalFill;
  literalLast->values[literalFill] = value;
  const int32_t reg = literalLast->reg;
  if (++literalFill == 4) {
    ++nextLiteralReg;
    literalFill = 0;
  }
  return reg;
}

// Fills words 0-2 of a zeroed record, plus 5 and 6 for a relative destination. Where the register
// number comes from depends on opcode and type, and the first test that fits wins. Component c
// picks the mask bit unless the instruction is encoded whole.
void IlEmitter::EncodeDest(const IrInst* inst, uint32_t c, uint32_t* rec) const {
  const uint32_t op = inst->Opcode();
  const IrOperand* d = inst->Operand(0);
  const int32_t irType = d ? d->type : 0;
  uint32_t type = uint32_t(IlTypeOf(irType));
  const ShaderGraph* g = codeGen && codeGen->graph ? codeGen->graph : context->graph;
  int32_t number = 0;
  // Op 47 uses the operand's own number. With IL type 14, number 1 becomes output 100; the type is
  // then 11, so the offset further down does not apply again.
  if (op == 47) {
    const int32_t base = OutputBase(type);
    number = (d ? d->number : 0) + (base > 0 ? base : 0);
    type = kIlTypeOutput;
  } else if (op == 135 || op == 336 || (op >= 340 && op <= 342)) {
    number = 0;
  } else if (d && RegTypeIsAllocatable(irType) && !inst->TestFlag(kInstFixedA) && !inst->TestFlag(kInstNotAllocatable) &&
             !inst->DescHas(kFb4, 0x04)) {
    number = g ? g->AssignedRegister(inst) : d->number;
  } else if (irType == 47 || irType == 77) {
    number = inst->allocValue;
  } else if (op == 130 || irType == 33 || irType == 35 || irType == 36 || irType == 58) {
    number = 0;
  } else {
    number = g ? g->AssignedRegister(inst) : (d ? d->number : 0);
  }
  const int32_t base = OutputBase(type);
  if (base >= 0) {
    number += base;
    type = kIlTypeOutput;
  }
  const uint32_t relative = RegTypeClassWord(irType) & 0xFu;
  if (relative == kClassAddressRelative || relative == kClassLoopRelative) {
    number = inst->allocValue;
    rec[5] = 1;
    const IrOperand* first = inst->SourceCount() >= 1 ? inst->Operand(1) : nullptr;
    if (relative == kClassLoopRelative) rec[6] = 1u << 10;
    else rec[6] = SelectCode(first ? first->selector[0] : 0) << 7;
  }
  const OpcodeHwRow* row = target ? target->HwRow(op) : nullptr;
  // For an instruction writing x and z, a whole record has mask 0x11, while a per-component one
  // for c = 2 has 0x10.
  const bool whole = op == 49 || (row && row->unitClass == 10);
  uint32_t mask = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (inst->DestWritesComponent(k) && (whole || k == c)) mask |= 1u << (2 * k);
  rec[0] = RegWord(uint32_t(number), type);
  rec[1] = mask | (inst->clamp ? 1u << 8 : 0) | (uint32_t(IlOpcodeOf(op)) & 0x3FFFu) << 10;
  // Op 38 with a scale of -1 gives control 1 and shift code 4, so the word is 0x10001.
  rec[2] = ControlCode(op) | ShiftCode(inst->outputScale) << 14;
}

// Encodes IR operand j for component c into a zeroed source slot. A load with a known index is
// first replaced by its buffer. Literal components then become constants or pool entries and face
// values become constants, both returning early; what remains is a register, with an optional
// position and relative addressing.
void IlEmitter::EncodeSource(const IrInst* inst, uint32_t j, uint32_t c, uint32_t* src, bool replicate) {
  const uint32_t op = inst->Opcode();
  const IrInst* def = inst->SourceDef(j);
  const IrOperand* s = inst->Operand(j);
  if (!def || !s) context->Fail(kIcNoTableEntry, int32_t(op));
  static constexpr uint32_t kPropPosition[5] = {0, 3, 0, 2, 1};
  const bool prop = context->InstrOpPropBits(inst);
  const uint32_t byte = s->selector[prop ? kPropPosition[j < 5 ? j : 0] : (c & 3u)];
  const bool negate = op != 137 && (s->modifiers & kModNegate);
  const bool absolute = op != 137 && (s->modifiers & kModAbsolute);
  // A constant-buffer read at a known position is read by its users from the buffer itself.
  const IrInst* load = nullptr;
  if (def->Opcode() == kIrOpMove2 && IsKnownIndex(def->SourceDef(2))) load = def;
  const IrOperand* buffer = load ? load->Operand(1) : nullptr;
  if (load) def = load->SourceDef(1);
  if (load && !buffer) context->Fail(kIcNoTableEntry, int32_t(op));
  const int32_t defType = def ? def->OperandRegType(0) : buffer->type;
  if (def && (defType == kIrTypeLiteral || defType == 73)) {
    if (byte > 3) {
      ConstantSource(src, SelectCode(byte));
      return;
    }
    const auto* lit = reinterpret_cast<const LiteralWords*>(def->classData);
    if ((lit->mask >> byte) & 1u) {
      const LiteralPair& p = lit->pairs[byte];
      uint32_t value = p.value;
      if (p.kind == kLitFloat) {
        // The sign is folded into the value, so no negate bits are needed. A 1.0 read negated
        // becomes -1.0, misses both constant tests and is pooled; -0.0 compares equal to zero and
        // becomes the constant.
        const float f = AsFloat(value) * (negate ? -1.0f : 1.0f);
        if (f == 0.0f) {
          ConstantSource(src, 4);
          return;
        }
        if (f == 1.0f) {
          ConstantSource(src, 5);
          return;
        }
        value = AsBits(f);
      } else if (p.kind != kLitInt) {
        context->Fail(kIcNoTableEntry, int32_t(op));
      }
      uint32_t position = 0;
      const int32_t reg = PoolLiteral(value, &position);
      src[0] = RegWord(uint32_t(reg), kIlTypeLiteral);
      // The position is spread over the four selects, so the records for a vector such as (2, 3,
      // 4, 5) differ in mask and selects alone, and Merge can join them when the values fell in
      // one register.
      src[1] = SelectsAll(position);
      return;
    }
  }
  if (def && defType == kIrTypeFace) {
    EncodeFace(def, byte, negate, op, src);
    return;
  }
  const ShaderGraph* g = codeGen && codeGen->graph ? codeGen->graph : context->graph;
  int32_t number = def ? (g ? g->AssignedRegister(def) : def->ops[0].number) : buffer->number;
  // The position goes in bits 2-13, above the two mode bits: index 5 gives 20. It is set before
  // the relative case, which changes just the mode bits.
  if (load) src[2] = BufferIndex(load, op) << 2;
  const uint32_t relative = RegTypeClassWord(defType) & 0xFu;
  if (def && (relative == kClassAddressRelative || relative == kClassLoopRelative)) {
    number = def->allocValue;
    // A read through the loop counter: the register's allocation value only counts such reads;
    // the base is the register number it records (the constant of c[aL + n]).
    const VirtualReg* base = def->OperandReg(0);
    if (relative == kClassLoopRelative && base && base->recordedNumber >= 0) number = base->recordedNumber;
    src[2] = (src[2] & ~3u) | 1u;
    const IrOperand* index = def->SourceCount() >= 1 ? def->Operand(1) : nullptr;
    if (relative == kClassLoopRelative) src[3] = 1u << 10;
    else src[3] = SelectCode(index ? index->selector[0] : 0) << 7;
  }
  src[0] = RegWord(uint32_t(number), uint32_t(IlTypeOf(defType)));
  uint32_t w = 0;
  if (absolute) w |= 1u << 20;
  if (negate) w |= kNegateBits;
  const OpcodeHwRow* row = target ? target->HwRow(op) : nullptr;
  const bool perComponent = !replicate && (op == 27 || op == 28 || op == 29 || op == 49 || op == 158 || op == 240 ||
                                           op == 241 || (row && row->unitClass == 10 && op != 337));
  if (perComponent) {
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t code = SelectCode(s->selector[k]);
      if ((op == 29 && j == 2 && k == 2) || ((op == 29 || op == 158) && j == 3 && k == 3)) code = 4;
      w |= code << (2 + 4 * k);
    }
  } else {
    w |= SelectsAll(SelectCode(byte));
  }
  src[1] = w;
}

// A face value is 0 or 1: the constant sources say it; anything else has no IL form.
void IlEmitter::EncodeFace(const IrInst* def, uint32_t byte, bool negate, uint32_t op, uint32_t* src) {
  // Integer and float encodings of 0 and 1 are both accepted. Negation is set as bits on the
  // constant one, as there is no pooled value to fold it into; zero returns without them.
  const auto* lit = reinterpret_cast<const LiteralWords*>(def->classData);
  const uint32_t value = byte <= 3 ? lit->pairs[byte].value : 0;
  if (byte > 3 || value == 0 || value == AsBits(0.0f)) {
    ConstantSource(src, 4);
    return;
  }
  if (value != 1 && value != AsBits(1.0f)) context->Fail(kIcNoTableEntry, int32_t(op));
  ConstantSource(src, 5);
  if (negate) src[1] |= kNegateBits;
}

// The position inside the buffer that a load with a known index reads: the literal component its
// index selector names, when it names one.
uint32_t IlEmitter::BufferIndex(const IrInst* load, uint32_t op) const {
  const IrInst* index = load->SourceDef(2);
  const IrOperand* s = load->Operand(2);
  if (!index || !s || index->OperandRegType(0) != kIrTypeLiteral) return 0;
  // 4 stands for no component found yet. Selectors above 3 name none, so 1, 1, 6, 1 still settles
  // on component 1.
  uint32_t named = 4;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t b = s->selector[k];
    if (b > 3) continue;
    if (named != 4 && b != named) return 0;
    named = b;
  }
  if (named == 4) return 0;
  const auto* lit = reinterpret_cast<const LiteralWords*>(index->classData);
  const uint32_t value = lit->pairs[named].value;
  // The field holds 12 bits; a larger position would read another constant.
  if (!((lit->mask >> named) & 1u) || value > 0xFFFu) context->Fail(kIcNoTableEntry, int32_t(op));
  return value;
}

// Tries to fold record n into the last one on the list, whichever instruction that came from, and
// returns false with nothing changed if it cannot. Opcode, modifiers, registers and addressing
// must agree; just the write mask and the selects may differ.
bool IlEmitter::Merge(const uint32_t* n) {
  if (!lastRecord) return false;
  uint32_t* p = lastRecord->words;
  const uint32_t ilOp = (n[1] >> 10) & 0x3FFFu;
  if (NeverMerged(ilOp)) return false;
  // A source that reads the destination register sees the earlier components' results.
  for (uint32_t slot = 1; slot <= 3; ++slot) {
    const uint32_t* w = n + kSrcBase + (slot - 1) * kSrcWords;
    // An unused slot is all zero and is left out, or it would match a destination of type 0 and
    // number 0.
    if ((w[0] | w[1] | w[2] | w[3]) && (w[0] & 0x3FFFFFu) == (n[0] & 0x3FFFFFu)) return false;
  }
  for (uint32_t k = 0; k < kIlRecordWords; ++k) {
    uint32_t a = p[k], b = n[k];
    if (k == 1) {
      a &= ~0xFFu;
      b &= ~0xFFu;
    } else if (k == kSrcBase + 1 || k == kSrcBase + kSrcWords + 1 || k == kSrcBase + 2 * kSrcWords + 1) {
      a &= ~kSelectBits;
      b &= ~kSelectBits;
    }
    if (a != b) return false;
  }
  if (std::memcmp(p, n, 7 * sizeof(uint32_t)) == 0) return false;
  if (p[1] & n[1] & 0xFFu) return false;
  p[1] |= n[1] & 0xFFu;
  // The new components bring their own selects and the rest keep the old ones: mask 0x01 reading x
  // joined with mask 0x04 reading y gives 0x05 with selects x, y, x, x.
  for (uint32_t k = 0; k < 4; ++k) {
    if (!((n[1] >> (2 * k)) & 3u)) continue;
    for (uint32_t slot = 0; slot < 3; ++slot) {
      uint32_t& w = p[kSrcBase + slot * kSrcWords + 1];
      w = (w & ~SelectBitsOf(k)) | (n[kSrcBase + slot * kSrcWords + 1] & SelectBitsOf(k));
    }
  }
  return true;
}

// Encodes one record per written component, rearranges the sources for certain opcodes, then
// appends the records, merged where Merge allows. Encoding finishes before anything is appended
// because a conflict found at a late component redirects the earlier records too.
void IlEmitter::EmitComponents(IrInst* inst) {
  const uint32_t op = inst->Opcode();
  const uint32_t n = inst->SourceCount();
  // The record has room for three sources.
  if (n > 3) context->Fail(kIcNoTableEntry, int32_t(op));
  uint32_t recs[4][kIlRecordWords] = {};
  uint32_t count = 0, written = 0;
  bool clobbers = false;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!inst->DestWritesComponent(c)) continue;
    uint32_t* rec = recs[count++];
    EncodeDest(inst, c, rec);
    for (uint32_t j = 1; j <= n; ++j) EncodeSource(inst, j, c, Src(rec, j), false);
    if (op == kIrOpMove2) IndexBySecondSource(inst, rec);
    if (op == 187 || op == 206 || op == 208) {
      uint32_t t[kSrcWords];
      std::memcpy(t, Src(rec, 1), sizeof t);
      std::memcpy(Src(rec, 1), Src(rec, 2), sizeof t);
      std::memcpy(Src(rec, 2), t, sizeof t);
    } else if (op == 204) {
      // The negation is toggled, not set, so a source that was already negated loses its sign.
      Src(rec, 2)[1] ^= kNegateBits;
    } else if (op == 256) {
      uint32_t t[kSrcWords];
      std::memcpy(t, Src(rec, 2), sizeof t);
      std::memcpy(Src(rec, 2), Src(rec, 3), sizeof t);
      std::memcpy(Src(rec, 3), t, sizeof t);
    }
    // written does not yet include c, so a component reading its own old value is no conflict. For
    // r1.xy = r1.yx, c = 1 reads x, which c = 0 wrote, and clobbers is set.
    clobbers = clobbers || ReadsWrittenComponent(rec, n, written);
    written |= 1u << c;
  }
  // One component at a time, a later component would read what an earlier one already wrote: the
  // components go to a scratch register first and move to the destination together.
  uint32_t dest[3] = {recs[0][0], recs[0][5], recs[0][6]};
  if (clobbers) {
    const int32_t scratch = ScratchRegister();
    for (uint32_t k = 0; k < count; ++k) {
      recs[k][0] = RegWord(uint32_t(scratch), kIlTypeTemp);
      // The scratch register is addressed directly, so relative addressing meant for the real
      // destination must not stay on.
      recs[k][5] = recs[k][6] = 0;
    }
  }
  uint32_t mask = 0;
  for (uint32_t k = 0; k < count; ++k) {
    mask |= recs[k][1] & 0xFFu;
    if (!Merge(recs[k])) Append(recs[k]);
  }
  if (clobbers) {
    // The move writes the union of the component masks with straight selects. Clamp and shift stay
    // on the records that computed the values, so they are not applied twice.
    uint32_t* move = NewRecord(uint32_t(IlOpcodeOf(kIrOpMove)));
    move[0] = dest[0];
    move[5] = dest[1];
    move[6] = dest[2];
    move[1] |= mask;
    Src(move, 1)[0] = RegWord(uint32_t(scratchReg), kIlTypeTemp);
    Src(move, 1)[1] = kSelectsIdentity;
  }
  if (op != 29 && op != 158) return;
  // The third operand is added to the dot product in a record of its own.
  const bool prop = context->InstrOpPropBits(inst);
  const uint32_t byte = op == 29 ? (prop ? 0 : 2) : (prop ? 2 : 3);
  for (uint32_t c = 0; c < 4; ++c) {
    if (!inst->DestWritesComponent(c)) continue;
    uint32_t rec[kIlRecordWords] = {};
    EncodeDest(inst, c, rec);
    rec[1] = (rec[1] & ~(0x3FFFu << 10)) | 3u << 10;
    uint32_t* s1 = Src(rec, 1);
    // Source 1 is the destination itself, which holds the dot product by now. Destination words 5
    // and 6 correspond to source words 2 and 3, so relative addressing carries over. Unwritten
    // components read zero: with y alone in the mask the selects are 0, y, 0, 0.
    s1[0] = rec[0];
    s1[2] = rec[5];
    s1[3] = rec[6];
    for (uint32_t k = 0; k < 4; ++k) s1[1] |= (((rec[1] >> (2 * k)) & 3u) ? k : 4u) << (2 + 4 * k);
    uint32_t* s2 = Src(rec, 2);
    EncodeSource(inst, 3, c, s2, true);
    const IrOperand* third = inst->Operand(3);
    s2[1] = (s2[1] & ~kSelectBits) | SelectsAll(SelectCode(third ? third->selector[byte] : 0));
    Append(rec);
  }
}

// A load with a computed index: the buffer source is indexed by the index register's component.
void IlEmitter::IndexBySecondSource(const IrInst* inst, uint32_t* rec) const {
  const IrInst* index = inst->SourceDef(2);
  const IrOperand* s = inst->Operand(2);
  if (!index || !s) context->Fail(kIcNoTableEntry, int32_t(inst->Opcode()));
  const ShaderGraph* g = codeGen && codeGen->graph ? codeGen->graph : context->graph;
  const uint32_t reg = uint32_t(g ? g->AssignedRegister(index) : index->ops[0].number);
  uint32_t* s1 = Src(rec, 1);
  // Mode 2 is set and the position bits are kept; word 3 holds the index register and, from bit
  // 16, its component. Register 5 read through y gives 0x10005.
  s1[2] = (s1[2] & ~3u) | 2u;
  s1[3] = (reg & 0xFFFFu) | SelectCode(s->selector[0]) << 16;
}

// A load with a known index needs no record, because EncodeSource reads through it for its users.
// EmitInstrList takes computed indexes itself, so what remains is an error.
void IlEmitter::EmitBufferAccess(IrInst* inst, uint32_t, CompileContext&) {
  if (inst && inst->Opcode() == kIrOpMove2 && IsKnownIndex(inst->SourceDef(2))) return;
  Unsupported(inst);
}

// Whether a source of the record reads a component of its own destination register that an
// earlier record of the instruction wrote.
bool IlEmitter::ReadsWrittenComponent(const uint32_t* rec, uint32_t sources, uint32_t written) {
  for (uint32_t slot = 1; slot <= sources && slot <= 3; ++slot) {
    const uint32_t* s = rec + kSrcBase + (slot - 1) * kSrcWords;
    // The addressing modes are compared but not the index words, so two relative accesses with the
    // same base count as a match. That errs towards using the scratch register.
    if ((s[0] & 0x3FFFFFu) != (rec[0] & 0x3FFFFFu) || s[2] != rec[5]) continue;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t code = (s[1] >> (2 + 4 * k)) & 7u;
      if (code <= 3 && ((written >> code) & 1u)) return true;
    }
  }
  return false;
}

int32_t IlEmitter::ScratchRegister() {
  // One scratch register serves the whole program, since its value is needed just from an
  // instruction's component records to the move that follows them. A negative number means none is
  // reserved yet.
  if (scratchReg >= 0) return scratchReg;
  ShaderGraph* g = codeGen && codeGen->graph ? codeGen->graph : context->graph;
  if (!g) context->Fail(kIcNoTableEntry);
  const int32_t entry = g->AllocNextPhysReg(0);
  scratchReg = g->physRegTable ? g->physRegTable[entry] : -1;
  if (scratchReg < 0) context->Fail(kIcNoTableEntry);
  return scratchReg;
}

void IlEmitter::EmitWhole(IrInst* inst) {
  const uint32_t n = inst->SourceCount();
  if (n > 3) context->Fail(kIcNoTableEntry, int32_t(inst->Opcode()));
  uint32_t rec[kIlRecordWords] = {};
  EncodeDest(inst, 0, rec);
  for (uint32_t j = 1; j <= n; ++j) EncodeSource(inst, j, 0, Src(rec, j), false);
  Append(rec);
}

void IlEmitter::EmitInstr(IrInst* inst, uint32_t, CompileContext&) {
  const OpcodeHwRow* row = target ? target->HwRow(inst->Opcode()) : nullptr;
  if (!row) Unsupported(inst);
  switch (row->unitClass) {
    case 0: case 1: case 2: case 3: case 5: case 8:
      EmitComponents(inst);
      break;
    case 9: case 10:
      EmitWhole(inst);
      break;
    case 7:
      // Emit, cut and emit-then-cut: the IL instruction alone, no operands. Without the record a
      // geometry program would lose its vertices.
      NewRecord(uint32_t(IlOpcodeOf(inst->Opcode())));
      break;
    default:
      // Every other instruction handed here has code, which no record would carry.
      Unsupported(inst);
  }
}

void IlEmitter::EmitBlock(IrBlock* block) {
  if (codeGen) block->Accept(*codeGen);
}

void IlEmitter::EmitInstrList(InstrList* list, bool) {
  if (!list) return;
  for (IrListNode* n = list->head.next; n && n != &list->tail;) {
    IrInst* i = static_cast<IrInst*>(n);
    if (!i->TestFlag(kInstLinked) || IsMarker(i)) {
      n = n->next;
      continue;
    }
    if (codeGen && codeGen->graph) {
      bool restart = false;
      IrInst* inserted = codeGen->ResolveTrailingTies(list, i, &restart);
      if (inserted && restart) {
        n = inserted;
        continue;
      }
    }
    // The walk moves on before i is emitted, so it does not depend on i's link afterwards.
    n = n->next;
    const uint32_t op = i->Opcode();
    // EmitBufferAccess fails a load with a computed index, so it is encoded here, ahead of the
    // flag test and the dispatch through the opcode table.
    if (op == kIrOpMove2 && !IsKnownIndex(i->SourceDef(2))) {
      EmitComponents(i);
      continue;
    }
    if (i->TestFlag(16)) continue;
    OpcodeInfo* info = op < kOpcodeHwRows ? context->opcodeTable[op] : nullptr;
    if (!info) Unsupported(i);
    info->Accept(i, this, 0, *context);
  }
}

void IlEmitter::LeadingList(IrBlock* block, InstrList* list) {
  if (list) EmitInstrList(list, (block->flags >> 14) & 1u);
}

// Writes a record that compares the branch's sources, both taken for component 0. A branch with a
// single source is compared with constant zero, and one outside ops 134-136 uses relation 0, which
// encodes as 1.
void IlEmitter::ConditionalRecord(uint32_t ilOpcode, const IrInst* branch) {
  if (!branch) context->Fail(kIcNoTableEntry, int32_t(ilOpcode));
  uint32_t rec[kIlRecordWords] = {};
  rec[1] = (ilOpcode & 0x3FFFu) << 10;
  const uint32_t op = branch->Opcode();
  rec[2] = RelationCode(op >= 134 && op <= 136 ? branch->classData[0] : 0);
  EncodeSource(branch, 1, 0, Src(rec, 1), false);
  if (branch->SourceCount() >= 2) EncodeSource(branch, 2, 0, Src(rec, 2), false);
  else ConstantSource(Src(rec, 2), 4);
  Append(rec);
}

// The block's own instructions go out before the loop record, so they stand outside the loop body.
void IlEmitter::BeginLoop(IrBlock* block, InstrList* list, CompileContext*) {
  LeadingList(block, list);
  auto* h = static_cast<LoopHeaderBlock*>(block);
  const IrInst* loop = block->IsLoopHeader() ? h->control : nullptr;
  if (!loop) context->Fail(kIcNoTableEntry);
  uint32_t* r = NewRecord(uint32_t(IlOpcodeOf(loop->Opcode())));
  r[2] = h->flagByte;
  if (!h->whileForm && loop->SourceCount() >= 1) {
    // The register is the definition's: once the sources lose their registers after SSA the
    // operand's own number no longer names it.
    const IrInst* d = loop->SourceDef(1);
    if (!d) context->Fail(kIcNoTableEntry, int32_t(loop->Opcode()));
    const uint32_t word = RegWord(uint32_t(d->OperandRegNumber(0)), uint32_t(IlTypeOf(d->OperandRegType(0))));
    Src(r, 1)[0] = word;
    if (d->IsLiteralDef()) DeclareConstant(d, word);
  }
}

// Keeps the values of a constant register for WriteOutput, once per register word; a repeat leaves
// the first values in place. Components the literal does not define stay zero.
void IlEmitter::DeclareConstant(const IrInst* def, uint32_t regWord) {
  for (ConstantDecl* k = constantFirst; k; k = k->next)
    if (k->regWord == regWord) return;
  auto* k = static_cast<ConstantDecl*>(context->PassArena()->Alloc(sizeof(ConstantDecl)));
  if (!k) context->Fail(kIcOutOfMemory);
  std::memset(k, 0, sizeof *k);
  k->regWord = regWord;
  const auto* lit = reinterpret_cast<const LiteralWords*>(def->classData);
  for (uint32_t c = 0; c < 4; ++c)
    if ((lit->mask >> c) & 1u) k->values[c] = lit->pairs[c].value;
  if (constantLast) constantLast->next = k;
  else constantFirst = k;
  constantLast = k;
  ++constantCount;
}

void IlEmitter::BeginIf(IrBlock* block, InstrList* list, CompileContext*) {
  LeadingList(block, list);
  ConditionalRecord(52, block->IsIfHeader() ? static_cast<IfHeaderBlock*>(block)->condition : nullptr);
}

// Puts the test and the jump in one record: 17 when isContinue points at a nonzero value, 7
// otherwise, a null pointer included.
bool IlEmitter::EmitShortIf(IrBlock* block, InstrList* list, uint32_t* isContinue, CodeGenContext*, CompileContext*) {
  LeadingList(block, list);
  const IrInst* branch = block->IsIfHeader() ? static_cast<IfHeaderBlock*>(block)->condition : nullptr;
  ConditionalRecord(isContinue && *isContinue ? 17 : 7, branch);
  return true;
}

// The list goes out first, so its instructions stay inside the arm that record 41 closes.
void IlEmitter::EndIf(IrBlock* block, InstrList* list, CompileContext*) {
  LeadingList(block, list);
  NewRecord(41);
}

// The order is the reverse of the other callbacks: the loop must be closed first, or the
// instructions of the block after it would run inside it.
void IlEmitter::AfterLoop(IrBlock* block, InstrList* list, CompileContext*) {
  NewRecord(42);
  LeadingList(block, list);
}

// The list must precede the jump, or its instructions would not be reached; Continue keeps the
// same order.
void IlEmitter::Break(IrBlock* block, InstrList* list, CompileContext*) {
  LeadingList(block, list);
  NewRecord(6);
}

void IlEmitter::Continue(IrBlock* block, InstrList* list, CompileContext*) {
  LeadingList(block, list);
  NewRecord(16);
}

// An else arm with nothing but its two markers that runs straight into the join needs no else.
void IlEmitter::BeginElse(IrBlock* header, InstrList*, CompileContext*) {
  if (header && header->IsIfHeader()) {
    auto* h = static_cast<IfHeaderBlock*>(header);
    IrBlock* e = h->elseArm;
    if (e && e->instrs.Count() <= 2 && e->SuccessorCount() == 1 && e->Successor(0) == h->footer) return;
    // An inverted boolean if already holds its else: a second one would make the region
    // unreadable, so the else arm becomes an if of its own on the same boolean.
    const IrInst* cond = h->condition;
    if (h->IsSVariant() && cond && IrInst::CompareCode(cond) != 1) {
      const IrInst* def = cond->SourceDef(1);
      const ShaderGraph* g = codeGen && codeGen->graph ? codeGen->graph : context->graph;
      if (!def || !g) context->Fail(kIcNoTableEntry, int32_t(cond->Opcode()));
      // Record 41 closes the inverted if and the 53 opened next takes its place, so the later
      // EndIf still has one region to close. invert is false because this arm runs when the
      // boolean is true.
      NewRecord(41);
      EmitCondJump(false, g->AssignedRegister(def), false);
      return;
    }
  }
  NewRecord(39);
}

// Opens an if on a boolean register. For an inverted test the else record follows at once and
// leaves the first arm empty, so the code that comes next runs when the boolean is false.
int32_t IlEmitter::EmitCondJump(bool invert, int32_t condReg, bool) {
  uint32_t* r = NewRecord(53);
  Src(r, 1)[0] = RegWord(uint32_t(condReg), 0);
  if (invert) NewRecord(39);
  return 0;
}

void IlEmitter::WriteOutput(uint32_t* outputSlot, uint32_t) {
  // Counts the completed literal registers plus the one still being filled: five literals make 2
  // declarations. The sum has to agree with the three lists copied below, or they would overrun
  // the buffer.
  const uint32_t decls = uint32_t(nextLiteralReg - kIlFirstLiteralReg) + (literalFill ? 1 : 0);
  const uint32_t size = (decls + constantCount + recordCount) * kIlRecordBytes;
  if (size == 0) {
    // Nothing any output needs (a variant without outputs of its own): an empty program, not a
    // failed allocation.
    ScCompileOutput* o = context->OutputForShaderType();
    if (o && o->recordSize >= sizeof(ScIlOutput)) {
      auto* il = reinterpret_cast<ScIlOutput*>(o);
      il->program = nullptr;
      il->programBytes = 0;
    }
    if (outputSlot) *outputSlot = 0;
    return;
  }
  auto* mem = static_cast<uint32_t*>(target ? target->AllocProgramBuffer(size, 0, false, *context) : nullptr);
  // A program that is not handed over must not read as compiled.
  if (!mem) context->Fail(kIcOutOfMemory);
  // Declarations fill just words 0, 1 and 7-10 of their records, so the remaining words must
  // already be zero.
  std::memset(mem, 0, size);
  uint32_t* out = mem;
  for (LiteralBlock* b = literalFirst; b; b = b->next, out += kIlRecordWords) {
    out[0] = RegWord(uint32_t(b->reg), kIlTypeLiteral);
    out[1] = kIlLiteralDecl << 10;
    std::memcpy(out + kSrcBase, b->values, sizeof b->values);
  }
  for (ConstantDecl* k = constantFirst; k; k = k->next, out += kIlRecordWords) {
    out[0] = k->regWord;
    out[1] = kIlConstantDecl << 10;
    std::memcpy(out + kSrcBase, k->values, sizeof k->values);
  }
  for (Record* r = firstRecord; r; r = r->next, out += kIlRecordWords) std::memcpy(out, r->words, kIlRecordBytes);
  // The size is reported in 32-bit words, the unit IlProgramText takes: 3 declarations and 10
  // records make 13 x 76 = 988 bytes, or 247 words.
  if (outputSlot) *outputSlot = size / 4;
}
