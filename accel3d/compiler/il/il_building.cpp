// Building blocks of the IL-to-IR translation: appending, operand templates and modifier tokens,
// scratch and fresh registers, and the small tables the expansion routines share.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

using IlToken::kModifier;
using IlToken::kSigned;

// Rows are chosen by index, so their order is part of the contract with callers: OpenIf passes 5
// to bind its condition's source.
const IlOperandTemplate kIlOperandTemplates[kIlTemplateRows] = {
    {0, 5, 0, 2},  {0, 5, 1, 3},  {0, 5, 2, 4},  {0, 5, 3, 5},  {0, 1, 0, 6},  {0, 2, 0, 7},  {0, 0, 0, 8},
    {0, 2, 1, 9},  {0, 2, 2, 10}, {0, 2, 3, 11}, {1, 2, 0, 12}, {1, 2, 1, 13}, {1, 2, 2, 14}, {1, 2, 3, 15},
    {2, 2, 0, 16}, {3, 2, 0, 17}, {4, 2, 0, 18}, {5, 2, 0, 19}, {0, 2, 0, 20},
};

// The closing row of zeros ends the scan in IrOpcodeMemVariant, so new rows go in front of it.
const IlTextureOp kIlTextureOps[22] = {
    {138, 36, 281, 298, 313},    {201, 32, 332, 332, 0},      {137, 1058, 115, 297, 312}, {93, 0, 102, 102, 0},
    {136, 32, 102, 296, 311},    {199, 16416, 306, 307, 321}, {320, 20512, 308, 308, 322},
    {319, 16736, 309, 309, 323}, {321, 20832, 310, 310, 324}, {139, 1568, 278, 299, 314},
    {134, 8224, 275, 275, 276},  {140, 352, 277, 301, 316},   {141, 352, 280, 302, 317},
    {292, 1760, 282, 303, 318},  {293, 356, 283, 304, 319},   {294, 1760, 284, 305, 320},
    {94, 2050, 115, 115, 0},     {95, 4, 117, 117, 0},        {96, 9, 105, 105, 0},
    {97, 16, 109, 109, 0},       {351, 8224, 432, 432, 433},  {0, 0, 0, 0, 0},
};

// ---- modifier tokens ----

bool IlToken::IsSpecialSourceType(uint32_t token) {
  uint32_t t = RegType(token);
  return t == 30 || t == 31 || t == 37 || t == 38 || t == 54;
}

// The flag's position depends on the opcode: bit 28 for the first family, bit 26 for 200 and 207.
// Other opcodes give false whatever those bits hold.
bool IlToken::HasExtraSourcePair(uint32_t instr) {
  uint32_t op = Opcode(instr);
  bool bit28 = (op >= 134 && op <= 141) || op == 199 || (op >= 292 && op <= 294) || (op >= 318 && op <= 321) ||
               op == 351;
  if (bit28) return (instr >> 28) & 1;
  if (op == 200 || op == 207) return (instr >> 26) & 1;
  return false;
}

// Each select takes the low three bits of its nibble; the fourth bit is the negate and is
// preserved. Selects 0, 1, 2, 3 store 0x3210, leaving bits 16 and up untouched.
void IlToken::SetSelects(uint32_t* modifier, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  uint32_t sel = (x & 7) | (y & 7) << 4 | (z & 7) << 8 | (w & 7) << 12;
  *modifier = (*modifier & ~0x7777u) | sel;
}

void IlToken::ClearNegates(uint32_t* modifier) { *modifier &= ~0x8888u; }
// The result is the bit in place, 0x100000 or 0, not 1 or 0. A token without the modifier flag
// yields 0 even if a modifier pointer is passed.
uint32_t IlToken::AbsBit(uint32_t token, const uint32_t* modifier) {
  return (token & kModifier) && modifier ? *modifier & (1u << 20) : 0;
}
void IlToken::ClearAbs(uint32_t* modifier) { *modifier &= ~(1u << 20); }

// ---- small tables and predicates ----

uint32_t IrOpcodeExplicitLod(uint32_t op) { return op == 283 ? 282 : op == 298 ? 299 : op == 304 ? 303 : 278; }

// The first matching row wins, and 0 reports that no row has op as its irOpcode3.
uint32_t IrOpcodeMemVariant(uint32_t op) {
  for (const IlTextureOp* r = kIlTextureOps; r->ilOpcode; ++r)
    if (r->irOpcode3 == op) return r->irOpcode;
  return 0;
}

// Opcode 196 mixes types: its operand 2 is an integer, while IlOpUsesDoubleSources claims its
// operand 1.
bool IlOpUsesIntSources(uint32_t token, uint32_t operand) {
  uint32_t op = IlToken::Opcode(token);
  return (op >= 142 && op <= 167) || op == 170 || op == 171 || op == 297 || op == 298 || (op == 196 && operand == 2);
}

bool IlOpUsesDoubleSources(uint32_t token, uint32_t operand) {
  uint32_t op = IlToken::Opcode(token);
  return (op >= 191 && op <= 194) || op == 197 || op == 198 || (op >= 203 && op <= 206) || op == 208 || op == 322 ||
         op == 323 || (op >= 340 && op <= 344) || (op == 196 && operand == 1);
}

// Powers of two have an all-zero low half as doubles, so only the high word needs a table: code 4
// gives 0.5 with high word 0x3FE00000. A code outside 1 to 6 returns 0 and leaves low and high
// unwritten.
double ShiftCodeToDouble(uint32_t code, uint32_t* low, uint32_t* high) {
  static const uint32_t kHigh[6] = {0x40000000, 0x40100000, 0x40200000, 0x3FE00000, 0x3FD00000, 0x3FC00000};
  static const double kValue[6] = {2.0, 4.0, 8.0, 0.5, 0.25, 0.125};
  if (code < 1 || code > 6) return 0;
  *low = 0;
  *high = kHigh[code - 1];
  return kValue[code - 1];
}

// The same codes as in ShiftCodeToDouble, given as exponents of two: code 2 is 2 for times 4, code
// 5 is -2 for times 0.25. Codes out of range give 0, which scales by one.
int32_t ShiftCodeToScaleCode(uint32_t code) {
  static const int32_t kCode[6] = {1, 2, 3, -1, -2, -3};
  return code >= 1 && code <= 6 ? kCode[code - 1] : 0;
}

uint32_t InterpModeCode(uint32_t n) { return n == 1 ? 0 : n == 2 ? 1 : 3; }

// With option 165 off, each kind has its own thousand: kind 2, number 5 gives 2005, and numbers
// must stay below 1000 to keep kinds apart. With it on, kinds below 9 and kind 11 share one number
// space, kind 9 is moved up by 1000 and the rest by 2000.
uint32_t ResourceSlotKey(const CompileContext& c, uint32_t kind, uint32_t number) {
  if (!c.OptionOn(165)) return kind * 1000 + number;
  if (kind < 9 || kind == 11) return number;
  return kind == 9 ? number + 1000 : number + 2000;
}

// Orders by address, compared as integers because relational comparison of unrelated pointers has
// no guaranteed result. The order can differ between runs, so output should not depend on it.
int32_t ComparePointers(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

uint32_t ModThirtySeven(uint32_t n) { return n % 37; }

// These names carry the flag's mask while SetFlag takes its bit index: index 4 is 0x10, 5 is 0x20
// and 6 is 0x40. A zero v leaves a flag that is already set as it is.
void SetFlag10IfSet(IrInst* i, uint32_t v) { if (v) i->SetFlag(4); }
void SetFlag20IfSet(IrInst* i, uint32_t v) { if (v) i->SetFlag(5); }
void SetFlag40IfSet(IrInst* i, uint32_t v) { if (v) i->SetFlag(6); }

// Register type 4 has row 0 and all other types share row 1. A code above 2 or a component above 3
// is ignored without an error.
void ShaderGraph::SetComponentCode(int32_t regType, uint32_t component, uint32_t code) {
  if (code > 2 || component > 3) return;
  componentCodes[regType == 4 ? 0 : 1][component] = uint8_t(code);
}

namespace {

// The slot moves only when the compile output for this shader type exists and its first literal
// count is nonzero. The member pointer picks which of the chip's offsets applies, and shifted
// input modes ask for it with 2 instead of 0.
int32_t AdjustSlot(ShaderGraph* g, int32_t n, int32_t (ChipInfo::*offset)(uint32_t) const) {
  const ScCompileOutput* out = g->context->OutputForShaderType();
  if (!out || !out->literalCount[0]) return n;
  bool shifted = g->flags[0] & kGraphShiftedInputModes;
  return n + (g->context->target->*offset)(shifted ? 2 : 0);
}

}  // namespace

int32_t ShaderGraph::AdjustSlotNumber194(int32_t n) { return AdjustSlot(this, n, &ChipInfo::RegisterOffsetA); }
int32_t ShaderGraph::AdjustSlotNumber195(int32_t n) { return AdjustSlot(this, n, &ChipInfo::RegisterOffsetB); }
int32_t ShaderGraph::AdjustSlotNumber196(int32_t n) { return AdjustSlot(this, n, &ChipInfo::RegisterOffsetC); }

// The highest number is tracked without an upper limit, but the target is told only of registers 0
// to 127.
void ShaderGraph::NoteTempNumber(int32_t n) {
  if (n > highestTemp) highestTemp = n;
  if (n >= 0 && n < 128) context->target->MarkTempUsed(uint32_t(n));
}

// Returns 1 when v differs from the first value recorded. The sequence 7, 7, 9, 5 returns 0, 0, 1,
// 1 and leaves {2, 7, 9}: a third distinct value is reported but not stored.
uint32_t ShaderGraph::NoteDistinctValue(uint32_t* record, uint32_t v) {
  // record: {count seen (0, 1 or 2), first value, first differing value}
  if (record[0] == 0) {
    record[0] = 1;
    record[1] = v;
    return 0;
  }
  if (v == record[1]) return 0;
  if (record[0] == 1) {
    record[0] = 2;
    record[2] = v;
  }
  return 1;
}

const uint32_t* IlReader::TokenAddress(uint32_t i) const {
  // A trailing word counts words from the stream start; it must be a word of this instruction and
  // land inside the IL.
  uint32_t slot = trailingIndex + i;
  // The order of the tests matters, since slot has to be in range before slots[slot] is read. The
  // check covers just the one word at the returned address.
  bool inside = slot < kIlSlotCount && slot < tokenCount && streamStart && streamEnd &&
                slots[slot] < uint32_t(streamEnd - streamStart);
  if (!inside) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  return streamStart + slots[slot];
}

// ---- registers the translation invents ----

VirtualReg* ShaderGraph::Reg(int32_t type, int32_t number) { return regTable->FindOrCreate(type, number, 0); }

// Scratch numbers count down and fresh ones count up, which keeps them apart: from a counter of 0
// the first scratch is -1. AppendInstrToBlock recognises scratch registers by these negative
// numbers.
VirtualReg* ShaderGraph::TakeScratch() {
  --context->scratchCounter;
  return Reg(0, int32_t(context->scratchCounter));
}

VirtualReg* ShaderGraph::TakeFresh() { return Reg(0, context->freshCounter++); }

// The literal is made once and then shared by later callers, so changing its definition for one
// user would change it for all of them.
VirtualReg* ShaderGraph::ZeroLiteral() {
  if (zeroLiteral) return zeroLiteral;
  IrInst* def = regTable->LiteralDefFor(kRegTypeLiteral, regTable->NextLiteralNumber());
  auto* words = reinterpret_cast<LiteralWords*>(def->classData);
  words->mask = 0;  // known-component bits cleared
  for (LiteralPair& p : words->pairs) p = {kLitInt, 0};
  def->SetFlag(3);
  zeroLiteral = def->OperandReg(0);
  return zeroLiteral;
}

// The swizzle is set after the binding, the same order EmitTemplate keeps when it restores a
// selector. Every lane reads x, which suffices as all the literal's components are zero.
IrOperand* ShaderGraph::BindZeroLiteralOperand(IrInst* instruction, uint32_t operand) {
  instruction->BindOperandReg(operand, ZeroLiteral());
  instruction->SetOperandSwizzle(operand, kSelXXXX);
  return instruction->Operand(operand);
}

// ---- appending ----

int32_t ShaderGraph::AppendInstrToBlock(IrInst* instruction, IrBlock* block) {
  // A block that already ends in a break or continue takes no more code: the instruction is
  // neither appended nor bound, and the nonzero result tells the caller so.
  if (block->IsBreak()) return block->IsBreak();
  if (block->IsContinue()) return block->IsContinue();
  const IrOperand* d = instruction->Operand(0);
  // Numbers -1 to -31 map to bits 1 to 31 of scratchDefBits. The lower limit also keeps the shift
  // inside a 32-bit word, as -32 would shift by 32.
  if (d && d->type == 0 && d->number >= -31 && d->number <= -1) {
    uint32_t bit = 1u << uint32_t(-d->number);
    if (!(scratchDefBits & bit)) {
      instruction->SetFlag(9);  // 0x200: first definition within this IL instruction
      scratchDefBits |= bit;
    }
  }
  // Every target answers false; the question stays so a target may split here.
  if (instruction->DescHas(kFb0, 0x01)) context->target->SplitsBlock(instruction);
  block->AppendInstr(instruction);
  return int32_t(BindInstrRegisters(instruction));
}

void ShaderGraph::AppendInstrList(InstrList* list, IrBlock* block) {
  // Each instruction leaves the list before it joins the block, because the same links serve both.
  // The list ends up empty even if the block refuses the instructions.
  while (!list->IsEmpty()) {
    auto* i = static_cast<IrInst*>(list->head.next);
    i->Unlink();
    AppendInstrToBlock(i, block);
  }
}

IrInst* ShaderGraph::NewInstrForIlOp(uint32_t token) {
  uint32_t op = IlToken::Opcode(token);
  const IlOpRow* row = context->target->IlRow(op);
  if (!row) context->Fail(kIcUnsupportedIlOpcode, int32_t(op));
  IrInst* i = IrInst::Create(row->irOpcode, *context);
  static const uint32_t kFrom[6] = {34, 35, 64, 65, 68, 73};
  static const uint32_t kTo[6] = {241, 240, 262, 184, 185, 183};
  // Bit 16 asks for the alternative form of six opcodes, taken only if feature 106 can be used: IL
  // 34 becomes IR 241. Without the feature the table row's opcode stays.
  if (token & (1u << 16))
    for (uint32_t k = 0; k < 6; ++k)
      if (op == kFrom[k] && context->CanUseFeature106()) i->SetOpcode(kTo[k]);
  if ((op == 37 || op == 38) && (token & (1u << 23))) i->word |= kIrWordFineDerivative;
  return i;
}

// ---- modifiers ----

void IlReader::ApplySourceModifiers(uint32_t* selectWord, const uint32_t* token, uint32_t operand, IrInst* instruction) {
  // The caller's selectWord picks from the token's selects instead of replacing them. If the token
  // selects y, y, z, w, a preset of four zeros gives y in every lane, and the identity preset
  // gives y, y, z, w. Entry 4 maps to itself, and picks above 4 are turned into 4.
  uint32_t list[5] = {0, 1, 2, 3, 4};
  if (token && (*token & kModifier)) {
    uint32_t mod = token[1];
    IrOperand* op = instruction->EnsureOperand(operand);
    // The operand has one negate flag for all lanes, so it is set only when all four negate bits
    // are present. It is toggled rather than set, so a negate already on the operand cancels out.
    if (IlToken::SourceNegateBits(token) == 0x8888u) op->modifiers ^= kModNegate;
    if (mod & (1u << 20)) op->modifiers |= kModAbsolute;
    for (uint32_t c = 0; c < 4; ++c) list[c] = IlToken::SourceSelect(mod, c);
  }
  uint8_t bytes[4];
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t pick = (*selectWord >> (8 * lane)) & 0xFF;
    bytes[lane] = uint8_t(pick < 5 ? list[pick] : 4);
  }
  // Once the preset is folded into the operand, selectWord goes back to identity so that a second
  // call does not apply it again.
  instruction->SetOperandSwizzle(operand, MakeSelector(bytes[0], bytes[1], bytes[2], bytes[3]));
  *selectWord = kSelIdentity;
}

// IL select codes 4 and 5 become selector bytes 5 and 6, while 6 and 7 both become 4. Selects 0,
// 4, 5, 1 thus give the bytes 0, 5, 6, 1.
uint32_t IlSelectSwizzle(uint32_t modifier) {
  static const uint8_t kSelect[8] = {0, 1, 2, 3, 5, 6, 4, 4};
  uint8_t b[4];
  for (uint32_t c = 0; c < 4; ++c) b[c] = kSelect[IlToken::SourceSelect(modifier, c)];
  return MakeSelector(b[0], b[1], b[2], b[3]);
}

void ShaderGraph::SetSwizzleFromIlSelects(uint32_t* token, uint32_t operand, IrInst* instruction) {
  // Without the flag there is no modifier word, and token[1] belongs to whatever follows, so it
  // must not be read or written.
  if (!(*token & kModifier)) {
    instruction->SetOperandSwizzle(operand, kSelIdentity);
    return;
  }
  instruction->SetOperandSwizzle(operand, IlSelectSwizzle(token[1]));
  // The token in the stream is reset to identity because the operand now carries its selects; a
  // later ApplySourceModifiers would otherwise apply them twice.
  IlToken::SetSelects(&token[1], 0, 1, 2, 3);
}

void ShaderGraph::ApplyDestModifiers(const uint32_t* token, IrInst* instruction, const uint8_t* overrides,
                                     bool onlyUnwritten) {
  // Turns the token's two-bit modes into mask bytes: 0 leaves a component alone, 1 writes it, and
  // 2 and 3 pass through. Low modifier bits 0x05 write x and y, giving the bytes 0, 0, 1, 1.
  static const uint8_t kModeByte[4] = {1, 0, 2, 3};
  const uint8_t zero[4] = {};
  if (!overrides) overrides = zero;
  if (token && IlToken::Relative(*token) == 1 && shaderType == 0) {
    // The original type has to be saved before the new register replaces it. Each relative write
    // gets a type 47 register of its own, and recordedNumber keeps the IL number it stood for.
    rememberedOutputType = instruction->OperandRegType(0);
    flags[0] |= 0x10;
    VirtualReg* r = Reg(47, int32_t(++context->relOutputCounter));
    r->recordedNumber = IlToken::RegisterNumber(*token, context);
    instruction->BindOperandReg(0, r);
  }
  uint32_t mod = token && (*token & kModifier) ? token[1] : 0;
  bool hasMod = token && (*token & kModifier);
  if (hasMod && (mod & (1u << 8)) && context->target->RegTypeAcceptsClamp(instruction->OperandRegType(0)))
    instruction->clamp = 1;
  // The scale code sits in bits 9 to 12: a modifier of 0x400 holds code 2, a scale by 4. Codes
  // outside 1 to 6 leave outputScale as it was.
  uint32_t shift = (mod >> 9) & 0xF;
  if (hasMod && shift >= 1 && shift <= 6) instruction->outputScale = ShiftCodeToScaleCode(shift);
  uint8_t mask[4];
  for (uint32_t c = 0; c < 4; ++c) {
    uint8_t table = hasMod ? kModeByte[(mod >> (2 * c)) & 3] : 0;
    // With onlyUnwritten, components the token leaves alone stay alone and the others take the
    // override. Otherwise a nonzero override wins over the token. With no modifier word the token
    // counts as writing all four.
    if (onlyUnwritten) mask[c] = table == 1 ? 1 : overrides[c];
    else mask[c] = overrides[c] ? overrides[c] : table;
  }
  instruction->ops[0].SetSelector(MakeSelector(mask[0], mask[1], mask[2], mask[3]));
}

// ---- operand parsing ----

namespace {

// One part's words after its token (and, for part 0, the modifier): relative tokens, the immediate.
uint32_t* ParsePart(uint32_t* p, const uint32_t* end, IlOperandPart* part, bool first, CompileContext& c) {
  // Every word is checked against end before it is consumed, so an operand cut short fails the
  // compile instead of being read past the stream.
  auto take = [&]() -> uint32_t* {
    if (p >= end) c.Fail(kIcTranslate, -1);
    return p++;
  };
  part->token = take();
  uint32_t t = *part->token;
  if (first && (t & kModifier)) part->modifier = take();
  // The words come in a fixed order: token, modifier, relative tokens, immediate. At most two
  // relative tokens are taken. An immediate word replaces the number in the token, and with two
  // relative tokens and no immediate the field keeps its default.
  uint32_t rel = IlToken::Relative(t);
  for (uint32_t k = 0; k < rel && k < 2; ++k) part->relative[k] = take();
  if (t & IlToken::kImmediate) {
    part->immediate = int32_t(*take());
    part->hasImmediate = true;
  } else if (rel <= 1) {
    part->immediate = IlToken::RegisterNumber(t, nullptr);
  }
  return p;
}

}  // namespace

// Returns the word after the operand, where the next parse can start. The second part has no
// modifier of its own.
uint32_t* ShaderGraph::ParseIlOperand(uint32_t* token, const uint32_t* end, IlOperandParts* out, CompileContext& c) {
  *out = IlOperandParts{};
  uint32_t* p = ParsePart(token, end, &out->part[0], true, c);
  out->count = 1;
  if (*token & IlToken::kTwoPart) {
    p = ParsePart(p, end, &out->part[1], false, c);
    out->count = 2;
  }
  return p;
}

// ---- operand templates ----

namespace {

// A mask with no written component also gives 0, the same answer as x alone, so callers that care
// must test for it first. FirstWrittenLane behaves alike.
uint32_t LastWritten(uint32_t mask) {
  for (uint32_t c = 4; c-- > 0;)
    if (((mask >> (8 * c)) & 0xFF) == 0) return c;
  return 0;
}

uint32_t FirstWrittenLane(uint32_t mask) {
  for (uint32_t c = 0; c < 4; ++c)
    if (((mask >> (8 * c)) & 0xFF) == 0) return c;
  return 0;
}

// For component 2 this is 0x01000101: the byte for z is 0 and the others are 1.
uint32_t OnlyComponent(uint32_t c) { return 0x01010101u & ~(0xFFu << (8 * c)); }

uint32_t WrittenCount(uint32_t mask) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += ((mask >> (8 * c)) & 0xFF) == 0;
  return n;
}

}  // namespace

// For a scalar-lane instruction, the select that served comp is copied to the lane the source is
// read from: w for source 1, x for source 2 and z for source 3. With comp 1, an identity swizzle
// 0x03020100 on source 1 becomes 0x01020100.
void IlExpansion::NarrowToComponent(IrInst* x, uint32_t comp, bool scalarLane, uint32_t sources) {
  static constexpr uint32_t kLaneByte[3] = {3, 0, 2};
  x->ops[0].SetSelector(OnlyComponent(comp));
  for (uint32_t s = 1; scalarLane && s <= 3 && s <= sources; ++s) {
    const uint32_t sel = x->GetOperandSwizzle(s), k = kLaneByte[s - 1];
    x->SetOperandSwizzle(s, (sel & ~(0xFFu << (8 * k))) | (((sel >> (8 * comp)) & 0xFF) << (8 * k)));
  }
}

// Binds one operand of the current IL instruction. For a destination, the returned move is not
// appended here: the caller places it after the instruction, followed by *splat if set, since the
// splat reads the lane that move fills. Source rows return null.
IrInst* IlExpansion::EmitTemplate(ShaderGraph* g, uint32_t row, uint32_t slot, IrInst* instruction, IlReader* reader,
                                  IrBlock* block, IrInst** splat, uint32_t sourcePreset, const uint8_t* destPreset,
                                  bool onlyUnwritten) {
  CompileContext& c = *g->context;
  if (row >= kIlTemplateRows) c.Fail(kIcInternalCheck, int32_t(row));
  const IlOperandTemplate& t = kIlOperandTemplates[row];
  if (splat) *splat = nullptr;
  uint32_t asSource = 0;
  if ((t.flags & 1) && slot != 0) {
    // A destination row bound as a source reads the destination's register through a plain token.
    const uint32_t* d = reader->destPtrs[6 * t.copy];
    if (!d) c.Fail(kIcTranslate, int32_t(reader->CurrentOpcode()));
    // asSource is a single local word with nothing after it. The modifier flag is left out so that
    // ApplySourceModifiers does not look for a second word.
    asSource = *d & (0xFFFFu | 0x3Fu << 16 | 3u << 23 | kSigned);
  } else if (t.flags & 1) {
    uint32_t* token = reader->destPtrs[6 * t.copy];
    if (!token) c.Fail(kIcTranslate, int32_t(reader->CurrentOpcode()));
    uint32_t ilType = IlToken::RegType(*token);
    int32_t number = ilType == 34 && IlToken::Relative(*token) == 2 ? -1 : IlToken::RegisterNumber(*token, nullptr);
    VirtualReg* dest = g->Reg(g->TargetTableEntry(ilType), number);
    instruction->BindOperandReg(0, dest);
    g->ApplyDestModifiers(token, instruction, destPreset, onlyUnwritten);
    // Read again because ApplyDestModifiers may have bound a different register for a relative
    // output.
    dest = instruction->OperandReg(0);
    IrInst* narrow = nullptr;
    uint32_t mask = instruction->DestMask();
    // Such an instruction yields one value, so it writes its first written lane and a move spreads
    // it. For y and z written, it writes y alone and the move fills y and z from y.
    if (c.InstrNeedsScalarLane(instruction) && WrittenCount(mask) >= 2) {
      uint32_t lane = FirstWrittenLane(mask);
      instruction->ops[0].SetSelector(OnlyComponent(lane));
      narrow = IrInst::CreateDestSrc(48, dest, mask, dest, 0x01010101u * lane, c);
    }
    if (t.flags & 4) return narrow;
    mask = instruction->DestMask();
    if (mask == kMaskAll) return narrow;
    // A partial write goes through a scratch register: the instruction fills all of it, and the
    // move passes on just the components in the mask. A full mask needs no detour.
    VirtualReg* s = g->TakeScratch();
    IrInst* move = IrInst::CreateDestSrc(48, dest, mask, s, kSelIdentity, c);
    instruction->BindOperandReg(0, s);
    instruction->ops[0].SetSelector(kMaskAll);
    if (splat) *splat = narrow;
    return move;
  }
  uint32_t* token = asSource ? &asSource : reader->srcPtrs[t.ilOperand + 6 * t.copy];
  if (!token) c.Fail(kIcTranslate, int32_t(reader->CurrentOpcode()));
  uint32_t ilType = IlToken::RegType(*token);
  int32_t number = IlToken::RegisterNumber(*token, &c);
  if (ilType == 16 && (c.target->featureWord & 0x80)) number = 15;
  if (ilType == 18 && t.copy != 0) {
    ilType = 19;
    number = 0;
  }
  if ((t.flags & 2) || (ilType != 1 && ilType != 61)) {
    uint32_t sel = sourcePreset;
    IlReader::ApplySourceModifiers(&sel, token, slot, instruction);
  } else {
    // IL types 1 and 61 are first moved to a scratch register with the token's modifiers applied.
    // The token is then rewritten to name that scratch with no modifier, so another use of the
    // same operand neither moves nor modifies it again.
    VirtualReg* s = g->TakeScratch();
    IrInst* move = IrInst::CreateDestSrc(48, s, kMaskAll, g->Reg(g->TargetTableEntry(ilType), number), kSelIdentity, c);
    uint32_t sel = kSelIdentity;
    IlReader::ApplySourceModifiers(&sel, token, 1, move);
    g->AppendInstrToBlock(move, block);
    *token = (*token & ~(0x3Fu << 16) & ~kModifier) | (4u << 16);
    IlToken::SetRegisterNumber(token, s->number);
    ilType = 4;
    number = s->number;
    instruction->SetOperandSwizzle(slot, sourcePreset);
  }
  VirtualReg* r = g->Reg(g->TargetTableEntry(ilType), number);
  IrOperand* op = instruction->EnsureOperand(slot);
  // Modifiers and selector were set above and are saved across the binding, so that they survive
  // whatever BindOperandReg does to the operand.
  uint32_t keep = op->modifiers;
  uint32_t sel = op->Selector();
  instruction->BindOperandReg(slot, r);
  op->modifiers = keep;
  op->SetSelector(sel);
  // The count only grows, so sources can be bound in any slot order.
  if (slot > instruction->sourceCount) instruction->sourceCount = slot;
  return nullptr;
}

// ---- control flow ----

IfHeaderBlock* IlExpansion::OpenIf(ShaderGraph* g, IrInst* condition, IrBlock* block, GrowArray* constructs,
                                   IlLoopRecord* loop, IlReader* reader) {
  CompileContext& c = *g->context;
  IfHeaderBlock* header = IfHeaderBlock::ConstructWithCondition(c, condition, block, nullptr);
  EmitTemplate(g, 5, 1, condition, reader, block, nullptr);
  // The condition is one value, so the first lane's select is spread over all four. A select of 4
  // or more names no component and falls back to x.
  uint32_t first = condition->GetOperandSwizzle(1) & 0xFF;
  condition->SetOperandSwizzle(1, 0x01010101u * (first < 4 ? first : 0));
  g->BindInstrRegisters(condition);
  if (constructs) {
    // The size is tested before this header is appended, so the outermost construct keeps its
    // byteA and nested ones get 0.
    if (constructs->size) header->byteA = 0;
    constructs->Append(reinterpret_cast<uintptr_t>(header));
  }
  if (loop) ++loop->ifCount;
  return header;
}

// Saves where the current program stands and hands back sub for the caller to run. The position
// becomes -1, one before the first step, and the frame comes from the pass arena.
const IlExpansionProgram* IlExpansion::PushFrame(CompileContext& c, const IlExpansionProgram* program,
                                                 int32_t* position, IrBlock* block, const IlExpansionProgram* sub,
                                                 GrowArray* frames) {
  auto* f = static_cast<ExpansionFrame*>(c.PassArena()->AllocZeroed(1, sizeof(ExpansionFrame)));
  *f = {program, *position, block};
  frames->Append(reinterpret_cast<uintptr_t>(f));
  *position = -1;
  return sub;
}

// ---- special registers, paired definitions, split writes ----

IrInst* ShaderGraph::MoveToSpecialRegister(VirtualReg* value, uint32_t swizzle, int32_t number, IrInst** first) {
  *first = nullptr;
  // On targets that need the extra move, the value passes through register 94 first. The caller
  // has to append *first, when it is set, ahead of the returned instruction.
  if (!context->target->NeedsNoIndexMove()) {
    VirtualReg* r94 = Reg(94, 0);
    *first = IrInst::CreateDestSrc(129, r94, kMaskAll, value, swizzle, *context);
    (*first)->word |= kIrWordByteFlag;
    value = r94;
    swizzle = kSelIdentity;
  }
  return IrInst::CreateDestSrc(327, Reg(93, number), kMaskAll, value, kSelXXXX, *context);
}

void ShaderGraph::BindSpecialSources(IrInst* instruction, VirtualReg* a, VirtualReg* b, IrBlock* block) {
  VirtualReg* values[2] = {a, b};
  // Stops at the first null, so b is ignored when a is missing. Each value's moves are appended
  // before the next pair is built, because both may pass through register 94. The instruction
  // itself is left for the caller to append.
  for (uint32_t k = 0; k < 2 && values[k]; ++k) {
    IrInst* first = nullptr;
    IrInst* second = MoveToSpecialRegister(values[k], kSelXXXX, int32_t(k), &first);
    if (first) AppendInstrToBlock(first, block);
    AppendInstrToBlock(second, block);
    instruction->AppendSourceReg(second->OperandReg(0));
  }
}

void ShaderGraph::SwapPairedDefinitions(IrInst** list, uint32_t count) {
  // Works on pairs, and an odd last entry stays as it is. If x wrote r5 and y wrote r6, y ends up
  // writing r5 with x's mask, and x writes r6.
  for (uint32_t k = 0; k + 1 < count; k += 2) {
    IrInst* x = list[k];
    IrInst* y = list[k + 1];
    VirtualReg* rx = x->OperandReg(0);
    VirtualReg* ry = y->OperandReg(0);
    uint32_t maskX = x->DestMask();
    // The old definitions are removed before the operands are rebound, so that each register's
    // definition list matches the instructions that write it.
    if (rx) rx->RemoveDef(x);
    if (ry) ry->RemoveDef(y);
    y->BindOperandReg(0, rx);
    y->ops[0].SetSelector(maskX);
    x->BindOperandReg(0, ry);  // the first keeps its own mask
    if (rx) rx->AddDef(y, *x->context);
    if (ry) ry->AddDef(x, *x->context);
  }
}

void ShaderGraph::SplitWriteByComponents(IrInst* instruction, uint32_t bits, IrBlock* block) {
  const OpcodeHwRow* row = context->target->HwRow(instruction->Opcode());
  uint32_t props = row ? row->flags : 0;
  if (!bits || (props & 0x4000)) return;
  uint32_t mask = instruction->DestMask();
  // These instructions are not split: the whole instruction is flagged if bits includes its last
  // written component.
  if (props & 260) {
    if (bits & (1u << LastWritten(mask))) instruction->SetFlag(10);
    return;
  }
  // Two masks share out the written components. With x, y and z written and bits holding just y,
  // inside is 0x01010001 and outside is 0x01000100.
  uint32_t inside = kMaskAll, outside = kMaskAll;
  bool anyOutside = false, anyInside = false;
  for (uint32_t c = 0; c < 4; ++c) {
    bool written = ((mask >> (8 * c)) & 0xFF) == 0;
    bool in = written && (bits & (1u << c));
    inside |= (in ? 0u : 1u) << (8 * c);
    outside |= (written && !in ? 0u : 1u) << (8 * c);
    anyInside |= in;
    anyOutside |= written && !in;
  }
  if (!anyOutside) {
    instruction->SetFlag(10);
    return;
  }
  if (!anyInside) return;
  // The clone must be taken while the original still has its full state. It is appended at once,
  // ahead of the original, which keeps the remaining components and goes into the block later.
  IrInst* clone = IrInst::Clone(instruction, *context, false);
  clone->ops[0].SetSelector(inside);
  clone->SetFlag(10);
  AppendInstrToBlock(clone, block);
  instruction->ops[0].SetSelector(outside);
}
