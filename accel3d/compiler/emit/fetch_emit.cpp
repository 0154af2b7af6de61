// Fetch emission: the clause kind of a fetch, the select and format rules every fetch word shares,
// memory and data-share reads and writes, buffer loads, vertex fetches, texture samples, buffer
// fetches through constant buffers, global data share and the lane-mask read. One word is built at
// a time in fetchWord; CloseGroup appends it to the fetch code.
#include <cstring>

#include "chip_gen.h"
#include "compile_context.h"
#include "emit_words.h"
#include "hw_assembler.h"
#include "il_fetch.h"
#include "inst_word_codec.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// Data format indexed by the result of FetchComponentCount, 0 to 4, so two components give 30 and
// four give 35.
constexpr uint32_t kFormatByCount[5] = {0, 14, 30, 48, 35};

// Valid for literal definitions alone, since classData is read as LiteralWords without a check.
// Callers test the definition first; the component index wraps to 0-3.
uint32_t LiteralValueOf(const IrInst* d, uint32_t c) {
  return reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c & 3].value;
}

uint32_t Byte(uint32_t word, uint32_t k) { return (word >> (8 * k)) & 0xFFu; }

// Samples with explicit gradients are the fetches set up with three base sources (coordinate and
// the two gradients); byte 20's bit 4 is the data-share read, which never reaches the sample event.
bool TakesGradients(const IrInst* i) { return i->DescHas(kFb0, 0x10); }

// A sample's binding is the fetch-state record its set-up hangs on the instruction (class word 3):
// the sampler number in its last two fields and the texel offsets in fields 12-14. An instruction
// without one samples with sampler 0 and no offsets.
const FetchControl* Binding(const IrInst* inst) {
  if (!IlFetch::HasState(inst)) return nullptr;
  return reinterpret_cast<const FetchControl*>(uintptr_t(inst->classData[3]));
}
uint32_t BindingSampler(const IrInst* inst) {
  const FetchControl* b = Binding(inst);
  return b ? uint32_t(b->entries[16]) | uint32_t(b->entries[17]) << 16 : 0;
}
uint32_t BindingOffset(const IrInst* inst, uint32_t k) {
  const FetchControl* b = Binding(inst);
  return b ? b->entries[12 + k] : 0;
}

// Selector bytes 5 and 6 name the fetch word's constants 0 and 1 (selects 4 and 5).
uint32_t ConstSelect(uint32_t b) { return b == 5 ? 4 : b == 6 ? 5 : b; }

// Falls back to type 0 when there is no graph, which ResourceSlot then treats as a shader with
// slot base 0.
int32_t ShaderTypeOf(const HwAssembler& hw) {
  const ShaderGraph* g = hw.codeGen ? hw.codeGen->graph : hw.context->graph;
  return g ? int32_t(g->shaderType) : 0;
}

}  // namespace

// ---- Classification and shared rules ----

int32_t HwAssembler::ClauseKindOf(int32_t currentKind, const IrInst* inst, bool count) {
  // The tests run in order and the first match wins, so a kill goes to an ALU clause even if it
  // also carries a fetch class bit. Moving a test can change the clause kind of instructions that
  // have several bits.
  const uint32_t op = inst->Opcode();
  if (IsKill(inst)) return kPendingAlu;
  if (inst->DescHas(kFb0, 0x01)) return kPendingTex;
  if (inst->DescHas(kFb0, 0x08) || inst->DescHas(kFb3, 0x04)) {
    // The statistic rises only when the caller asks for it, so asking for the kind again does not
    // count a fetch twice.
    if (count && inst->DescHas(kFb0, 0x08)) ++stats[10];
    // On this generation these fetches use the vertex clause, except opcode 294 under option 106,
    // which joins the texture clause as on other targets.
    if (target->KindIsBaseFirstGen() && !(context->OptionOn(106) && op == 294)) return kPendingVtx;
    return kPendingTex;
  }
  if (inst->DescHas(kFb4, 0x80) || inst->DescHas(kFb5, 0x02)) return kPendingTex;
  if (inst->DescHas(kFb4, 0x10)) {
    // A data-share read names its memory in source 1, while a write, tested next, names it in its
    // own operand 0. Register type 91 gives both the same separate clause kind.
    const IrInst* s = inst->SourceDef(1);
    return s && s->OperandRegType(0) == 91 ? kPendingTexType91 : kPendingVtx;
  }
  if (inst->DescHas(kFb4, 0x20)) return inst->OperandRegType(0) == 91 ? kPendingTexType91 : kPendingVtx;
  if (op == 274) return context->OptionOn(106) ? kPendingTex : kPendingVtx;
  if (inst->DescHas(kFb0, 0x80)) return kPendingAlu;
  if (inst->DescHas(kFb6, 0x04)) return kPendingGds;
  // Flag 16 lets an instruction stay in whatever clause is open, so the result depends on
  // currentKind.
  if (inst->TestFlag(16)) return currentKind;
  return kPendingNone;
}

// Select for one source component. Opcodes that run in the trans unit, unless their unit class is
// 11, take selector byte 3 for every component; the others read their own byte after
// FillUnusedWithFirst has replaced the unused ones.
int32_t HwAssembler::FetchSourceSelect(const IrInst* inst, uint32_t i, uint32_t comp) const {
  const uint32_t op = inst->Opcode();
  const uint32_t sel = inst->GetOperandSwizzle(i);
  if (context->OpUnitClass(op) != 11 && context->OpIsTransUnit(op))
    return int32_t(Byte(sel, 3));
  return int32_t(Byte(Swizzle::FillUnusedWithFirst(sel), comp & 3));
}

// Select 7 leaves a component unwritten. It is returned when there is no destination register,
// when comp is above 3, when the operand is missing, or when the operand's selector entry is 1.
int32_t HwAssembler::FetchDestSelect(const IrInst* inst, uint32_t i, uint32_t comp) const {
  if (!inst->IsAllocatableDef() || comp > 3) return 7;
  const IrOperand* o = inst->Operand(i);
  if (!o || o->selector[comp] == 1) return 7;
  // Without this class bit a component receives the value of the same name. With it the selector
  // word decides, and its bytes 5 and 6 turn into the constant selects 4 and 5.
  if (!inst->DescHas(kFb0, 0x20)) return int32_t(comp);
  const uint32_t word = inst->DescHas(kFb3, 0x02) ? inst->words2[1] : inst->selectorWord;
  return int32_t(ConstSelect(Byte(word, comp)));
}

// Returns the highest fetched component plus one, not the number of components written: selects 0,
// 7, 2, 7 give 3, because z cannot be fetched without y. Constants and 7 do not count, so a word
// of nothing else gives 0.
uint32_t HwAssembler::FetchComponentCount(int32_t sx, int32_t sy, int32_t sz, int32_t sw) {
  uint32_t n = 0;
  for (int32_t s : {sx, sy, sz, sw})
    if (s >= 0 && s <= 3 && uint32_t(s) + 1 > n) n = uint32_t(s) + 1;
  return n;
}

// Maps a resource number to the slot the fetch word names. Shader types 1 and 3 start at 154, the
// others at 0.
int32_t HwAssembler::ResourceSlot(const IrInst* inst) const {
  int32_t a = int32_t(inst->classData[fetchw::kResource]);
  if (inst->DescHas(kFb0, 0x01) || inst->DescHas(kFb0, 0x08)) a = inst->ResourceSlotIndex();
  const int32_t st = ShaderTypeOf(*this);
  const int32_t base = st == 1 || st == 3 ? 154 : 0;
  const bool marked = inst->DescHas(kFb5, 0x02);
  // Without option 165 each resource has a pair of slots, the second for marked instructions.
  // Resource 3, marked, in shader type 1 gives 154 + 6 + 1 = 161.
  if (!context->OptionOn(165)) return base + 2 * a + (marked ? 1 : 0);
  if (!marked) return base + a;
  // Marked resources share a few fixed slots: 9 and 10 map to base + 17 and base + 18, and
  // anything higher to base itself. Lower ones are sorted by record kind and format below.
  if (a == 9 || a == 10) return base + 8 + a;
  if (a > 10) return base;
  const ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const ResourceRecord* r = g ? g->ResourceAt(a) : nullptr;
  if (!r || r->kind != 3) return base + 11;
  const uint32_t f = a >= 0 && uint32_t(a) < emitWords.resourceFormatCount ? emitWords.resourceFormat[a] : 0;
  if (f == 1) return base + 14;
  // Formats 2 and 4 give base + 13 and base + 15, between the fixed results for formats 5, 1 and
  // the rest at 12, 14 and 16.
  if (f == 2 || f == 4) return base + 11 + int32_t(f);
  if (f == 5) return base + 12;
  return base + 16;
}

// Does nothing on targets without the field, so callers need no test of their own. The count is in
// bytes less one: four components of 4 bytes are passed as 15.
void HwAssembler::SetMegaFetch(uint32_t* word, uint32_t on, uint32_t count) const {
  if (!target->HasMegaFetch()) return;
  Codec().SetVtxMegaFetch(word, on);
  Codec().SetVtxMegaFetchCount(word, count);
}

// Returns 2 when the gradient words must be sent before a sample and 0 when those of the previous
// instruction still hold. EmitSample acts on any result above 0.
uint32_t HwAssembler::FetchWordsNeeded(const IrInst* inst) const {
  if (!TakesGradients(inst)) return 0;
  // A negative count means the clause holds no fetch yet, so there are no gradients in it to
  // reuse.
  if (clauseInstrCount < 0) return 2;
  const IrInst* prev = inst->PrevInst();
  if (!prev || !prev->desc || prev->Opcode() != inst->Opcode()) return 2;
  // Reuse needs the same opcode, the same two gradient sources, and the same resource and sampler,
  // because those are the inputs of the gradient words.
  if (prev->SourceDef(2) != inst->SourceDef(2) || prev->SourceDef(3) != inst->SourceDef(3)) return 2;
  if (prev->classData[fetchw::kResource] != inst->classData[fetchw::kResource] ||
      BindingSampler(prev) != BindingSampler(inst))
    return 2;
  return 0;
}

// Samples that return one value return it in x; every written component takes it. Gathers
// keep the identity here (the component they gather goes into the instruction modifier).
void HwAssembler::TexDestSwizzle(IrInst* inst) const {
  const uint32_t s = inst->IsMemOpcode() ? kSelReplicateX : kSelIdentity;
  inst->selectorWord = Swizzle::Compose(s, inst->selectorWord);
}

// Sets how the resource and sampler numbers are indexed. An instruction with its flag byte set
// uses mode 1 for the resource and 2 for the sampler; otherwise five opcodes index the resource
// alone. The gradient and default words call this too, so they address the same texture as their
// sample.
void HwAssembler::SetTexIndexModes(const IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  if (inst->DescHas(kFb0, 0x01) && inst->FetchFlagByte()) {
    cd.SetTexResourceIndexMode(fetchWord, 1);
    cd.SetTexSamplerIndexMode(fetchWord, 2);
    return;
  }
  cd.SetTexSamplerIndexMode(fetchWord, 0);
  const bool indexed = op == 276 || op == 286 || op == 292 || op == 329 || op == 331;
  cd.SetTexResourceIndexMode(fetchWord, indexed ? 1 : 0);
}

// Picks the operation code of a typed write or atomic. An instruction with a destination uses the
// returning table, so 351 gives 39 rather than 7. Opcodes outside the tables give 0.
uint32_t HwAssembler::RatInstCode(const IrInst* inst) const {
  // Both tables start at opcode 351. Entries 4 and 5 are out of numeric order on purpose: opcode
  // 355 maps to 44 and 356 to 43, and the plain table does the same with 12 and 11.
  static constexpr uint8_t kReturning[13] = {39, 40, 41, 42, 44, 43, 45, 46, 47, 48, 36, 34, 32};
  static constexpr uint8_t kPlain[11] = {7, 8, 9, 10, 12, 11, 13, 14, 15, 16, 4};
  const uint32_t op = inst->Opcode();
  if (inst->IsAllocatableDef()) return op >= 351 && op <= 363 ? kReturning[op - 351] : 0;
  if (op == 350) {
    const ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
    const ResourceRecord* r = g ? g->ResourceAt(inst->ResourceSlotIndex()) : nullptr;
    return r && r->kind == 3 ? 1 : Codec().GetSpecialFetchCode();
  }
  if (op == 439) return Codec().GetSpecialFetchCode();
  // The plain table ends at 361, two opcodes before the returning one, so 362 and 363 without a
  // destination give 0.
  return op >= 351 && op <= 361 ? kPlain[op - 351] : 0;
}

void HwAssembler::CheckResource(uint32_t resource) const {
  // The scheduler refuses these; a fetch that still names one must not reach a word field.
  if (resource >= 256) context->Fail(kIcTranslate, int32_t(resource));
}

// Clears all of fetchWord, so fields that an emitter does not set are 0 and nothing leaks in from
// the word before. It also marks a fetch as open; BeginExport fails while that mark stands, so the
// word must be closed before an export.
void HwAssembler::StartFetchWord() {
  std::memset(fetchWord, 0, sizeof fetchWord);
  Codec().SetFetchWord3(fetchWord, kFetchWord3);
  fetchInGroup = 1;
}

// Sets the clause's flag and does not clear it here, so one such fetch decides for the fetches
// that share its clause.
void HwAssembler::NoteValidPixelRule(const IrInst* inst) {
  if (inst->TestFlag(12)) fetchBlocksValidPixel = 1;
}

// Gives the relative-addressing mode of an operand, or 0 when SourceIndexMode reports none. The
// waterfall need is recorded even in that case, because it concerns the whole clause.
int32_t HwAssembler::IndexModeOf(const IrInst* inst, uint32_t operand) {
  int32_t mode = 0;
  bool waterfall = false;
  if (!SourceIndexMode(inst, operand, &mode, &waterfall)) mode = 0;
  if (waterfall) clauseUsesWaterfall = 1;
  return mode;
}

// ---- Memory and data-share words ----

constexpr int32_t kRegTypeSpillSlot = 65;  // a slot load's register type

void HwAssembler::EmitMemRead(IrInst* inst, uint32_t, CompileContext&) {
  // The wait goes out before the clause kind is chosen and the word is started, so it stands ahead
  // of the read that depends on it.
  if (inst->classData[fetchw::kWait]) EmitWaitWord();
  pendingKind = ClauseKindOf(pendingKind, inst);
  StartFetchWord();
  const InstWordCodec& cd = Codec();
  const IrInst* addr = inst->SourceDef(1);
  const IrInst* index = inst->SourceDef(2);
  if (!addr) context->Fail(kIcInternalCheck);
  cd.SetMemRdInstMem(fetchWord);
  cd.SetMemRdElemSize(fetchWord, 3);
  int32_t base = 0;
  const int32_t type = addr->OperandRegType(0);
  if (type == 64) {
    cd.SetMemRdOpScratch(fetchWord);
    // Array numbers start at 1. A number outside the table leaves base 0 instead of reading past
    // arrayBase.
    const int32_t r = addr->Operand(0)->number - 1;
    if (r >= 0 && uint32_t(r) < emitWords.arrayBaseCount) base = emitWords.arrayBase[r];
    cd.SetMemRdArraySize(fetchWord, ScratchArraySizeField());
  } else if (type == 80) {
    cd.SetMemRdOpReduction(fetchWord);
    cd.SetMemRdArraySize(fetchWord, uint32_t(emitWords.reductionSize));
  } else if (type == 81) {
    cd.SetMemRdOpScatter(fetchWord);
    cd.SetMemRdArraySize(fetchWord, 0);
  }
  cd.SetMemRdUncached(fetchWord, 1);
  // Three sources can supply the fixed part of the address, and one of them is used: the literal,
  // the spill slot's number, or the instruction's offset word. An array base of 8 with a literal
  // index of 3 reads from 11.
  if (!index || !index->IsAllocatableDef()) {
    // A literal index folds into the array base: no index register is read.
    cd.SetMemRdIndexed(fetchWord, 0);
    cd.SetMemRdSrcGpr(fetchWord, 0);
    // A spill slot's load names its slot as the store to it does.
    if (index && index->HasLiteralComponent(inst->GetOperandSwizzle(2) & 3))
      base += int32_t(LiteralValueOf(index, inst->GetOperandSwizzle(2) & 3));
    else if (index && index->OperandRegType(0) == kRegTypeSpillSlot)
      base += int32_t(index->classData[1]);
    else
      base += int32_t(inst->classData[fetchw::kOffset]);
  } else {
    cd.SetMemRdIndexed(fetchWord, 1);
    cd.SetMemRdSrcGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(index))));
  }
  // Set after the branches above because they may still add to base.
  cd.SetMemRdArrayBase(fetchWord, uint32_t(base));
  cd.SetMemRdMode(fetchWord, 1);
  cd.SetMemRdSrcRel(fetchWord, uint32_t(IndexModeOf(inst, 2)));
  cd.SetMemRdSrcSelX(fetchWord, Byte(inst->GetOperandSwizzle(2), 0));
  cd.SetMemRdBurstCount(fetchWord, 0);
  cd.SetMemRdDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
  cd.SetMemRdDstRel(fetchWord, uint32_t(IndexModeOf(inst, 0)));
  int32_t sel[4];
  for (uint32_t c = 0; c < 4; ++c) sel[c] = FetchDestSelect(inst, 0, c);
  cd.SetMemRdDstSelX(fetchWord, uint32_t(sel[0]));
  cd.SetMemRdDstSelY(fetchWord, uint32_t(sel[1]));
  cd.SetMemRdDstSelZ(fetchWord, uint32_t(sel[2]));
  cd.SetMemRdDstSelW(fetchWord, uint32_t(sel[3]));
  // Reads of type 81 fetch just as many components as the selects need: 0, 1, 7, 7 counts 2 and
  // gives format 30. The other memories use the four-component format whatever is written.
  const uint32_t format = type == 81 ? kFormatByCount[FetchComponentCount(sel[0], sel[1], sel[2], sel[3])] : 35;
  cd.SetMemRdDataFormat(fetchWord, format);
  cd.SetMemRdNumFormatAll(fetchWord, 0);
  cd.SetMemRdFormatCompAll(fetchWord, 0);
  cd.SetMemRdSrfModeAll(fetchWord, 0);
  cd.SetMemRdEndianSwap(fetchWord, 0);
  cd.SetMemRdBit19(fetchWord, 1);
}

// Builds a data-share read. Register type 91 on source 1 selects the other memory, and
// ClauseKindOf applies the same test, so the word and its clause agree.
void HwAssembler::EmitDataShareRead(IrInst* inst, uint32_t, CompileContext&) {
  pendingKind = ClauseKindOf(pendingKind, inst);
  StartFetchWord();
  const InstWordCodec& cd = Codec();
  const IrInst* share = inst->SourceDef(1);
  const IrInst* addr = inst->SourceDef(2);
  if (!share || !addr) context->Fail(kIcInternalCheck);
  const bool type91 = share->OperandRegType(0) == 91;
  cd.SetDsrInst(fetchWord, 2);
  cd.SetDsrMemOp(fetchWord, type91);
  cd.SetDsrSrcGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(addr))));
  const int32_t srcMode = IndexModeOf(inst, 2);
  // The data-share fields encode index mode 5 as 2; other modes pass through. The destination
  // below and the write's source follow the same rule.
  cd.SetDsrSrcRelMode(fetchWord, uint32_t(srcMode == 5 ? 2 : srcMode));
  const uint32_t sel = inst->GetOperandSwizzle(2);
  cd.SetDsrSrcSelX(fetchWord, ConstSelect(Byte(sel, 0)));
  cd.SetDsrSrcSelY(fetchWord, ConstSelect(Byte(sel, 1)));
  cd.SetDsrWord0High(fetchWord, 0);
  cd.SetDsrDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
  const int32_t dstMode = IndexModeOf(inst, 0);
  cd.SetDsrDstRelMode(fetchWord, uint32_t(dstMode == 5 ? 2 : dstMode));
  cd.SetDsrWriteX(fetchWord, inst->DestWritesComponent(0));
  cd.SetDsrWriteY(fetchWord, inst->DestWritesComponent(1));
  cd.SetDsrWriteZ(fetchWord, inst->DestWritesComponent(2));
  cd.SetDsrWriteW(fetchWord, inst->DestWritesComponent(3));
  const uint32_t options = inst->classData[fetchw::kAux];
  // The two option bytes have opposite sense: bit 16 is set when byte 0 is non-zero, bit 17 when
  // byte 1 is zero. An options word of 0 therefore sets bit 17 alone, and 0x101 sets bit 16 alone.
  cd.SetDsrBit16(fetchWord, Byte(options, 0) != 0);
  cd.SetDsrBit17(fetchWord, Byte(options, 1) == 0);
  // The mode byte wins over option byte 1: bit 17 is cleared again, so this has to follow the line
  // that sets it.
  if (Byte(options, 2)) {
    cd.SetDsrMode(fetchWord, 1);
    cd.SetDsrBit17(fetchWord, 0);
  } else {
    cd.SetDsrMode(fetchWord, 0);
  }
  if (type91 && inst->TestFlag(12)) fetchBlocksValidPixel = 1;
}

void HwAssembler::EmitDataShareWrite(IrInst* inst, uint32_t, CompileContext&) {
  pendingKind = ClauseKindOf(pendingKind, inst);
  StartFetchWord();
  const InstWordCodec& cd = Codec();
  const IrInst* data = inst->SourceDef(1);
  if (!data) context->Fail(kIcInternalCheck);
  // A write names its memory in its own operand 0, not in source 1 as a read does.
  const bool type91 = inst->OperandRegType(0) == 91;
  cd.SetDswInst(fetchWord, 2);
  cd.SetDswMemOp(fetchWord, type91);
  cd.SetDswSrcGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(data))));
  const int32_t mode = IndexModeOf(inst, 1);
  cd.SetDswSrcRelMode(fetchWord, uint32_t(mode == 5 ? 2 : mode));
  const uint32_t sel = inst->GetOperandSwizzle(1);
  uint32_t s[4];
  // Components the instruction does not write get select 7, whatever their selector byte says, so
  // the memory behind them is left alone.
  for (uint32_t c = 0; c < 4; ++c) s[c] = inst->DestWritesComponent(c) ? ConstSelect(Byte(sel, c)) : 7;
  cd.SetDswSrcSelX(fetchWord, s[0]);
  cd.SetDswSrcSelY(fetchWord, s[1]);
  cd.SetDswSrcSelZ(fetchWord, s[2]);
  cd.SetDswSrcSelW(fetchWord, s[3]);
  cd.SetDswWord1Low(fetchWord, inst->classData[fetchw::kOffset]);
  const ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  cd.SetDswWord1Mid(fetchWord, g ? g->dataShareStride : 0);
  // Bit 31 needs both a count word other than 1 and a graph whose share mode is not 1. Without a
  // graph the count alone decides.
  cd.SetDswBit31(fetchWord, inst->classData[fetchw::kCount] != 1 && (!g || g->dataShareMode != 1));
  if (type91 && inst->TestFlag(12)) fetchBlocksValidPixel = 1;
}

// Loads from a buffer by index register using a vertex-fetch word of type 2. The index must have a
// register: there is no fixed-address form here, and a missing definition fails.
void HwAssembler::EmitBufferLoad(IrInst* inst, uint32_t, CompileContext&) {
  if (inst->classData[fetchw::kWait]) EmitWaitWord();
  pendingKind = ClauseKindOf(pendingKind, inst);
  StartFetchWord();
  const InstWordCodec& cd = Codec();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const IrInst* index = inst->SourceDef(2);
  if (!index) context->Fail(kIcInternalCheck);
  cd.SetVtxInst(fetchWord, 0);
  cd.SetVtxFetchType(fetchWord, 2);
  NoteValidPixelRule(inst);
  const int32_t slot = ResourceSlot(inst);
  cd.SetVtxBufferId(fetchWord, uint32_t(slot));
  cd.SetVtxSrcGpr(fetchWord, uint32_t(CheckedRegister(g->AssignedRegister(index))));
  cd.SetVtxSrcRel(fetchWord, uint32_t(IndexModeOf(inst, 2)));
  cd.SetVtxSrcSelX(fetchWord, Byte(inst->GetOperandSwizzle(2), 0));
  int32_t sel[4];
  // Written components take the value of the same name. The instruction's selector word is not
  // applied, unlike in fetches that go through FetchDestSelect.
  for (uint32_t c = 0; c < 4; ++c) sel[c] = inst->DestWritesComponent(c) ? int32_t(c) : 7;
  cd.SetVtxDstSelX(fetchWord, uint32_t(sel[0]));
  cd.SetVtxDstSelY(fetchWord, uint32_t(sel[1]));
  cd.SetVtxDstSelZ(fetchWord, uint32_t(sel[2]));
  cd.SetVtxDstSelW(fetchWord, uint32_t(sel[3]));
  SetMegaFetch(fetchWord, 1, 15);
  cd.SetVtxUseConstFields(fetchWord, 1);
  // By default the format comes from the resource's constant. A load of several components
  // overrides that with a format of its own: selects 0, 1, 2, 7 give n = 3, format 48 and a
  // mega-fetch count of 11. With n at 1 the constant's format stays.
  if (inst->classData[fetchw::kAux] > 1) {
    const uint32_t n = FetchComponentCount(sel[0], sel[1], sel[2], sel[3]);
    if (n > 1) {
      cd.SetVtxUseConstFields(fetchWord, 0);
      cd.SetVtxDataFormat(fetchWord, kFormatByCount[n]);
      SetMegaFetch(fetchWord, 1, 4 * n - 1);
    }
  }
  cd.SetVtxDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
  cd.SetVtxOffset(fetchWord, 0);
  if (inst->DescHas(kFb4, 0x80)) {
    const int32_t a = int32_t(inst->classData[fetchw::kResource]);
    // The mask has 32 bits, so the range test above also keeps the shift defined.
    if (a >= 0 && a < 32) g->usedBuffers |= 1u << a;
  }
}

// ---- Texture words ----

namespace {

// A kCoordKind of 1 makes all four coordinates unnormalized. For dimensions 8 and 9, z stays
// unnormalized even when the others are normalized.
void SetCoordTypes(const InstWordCodec& cd, uint32_t* w, const IrInst* inst, uint32_t dim) {
  const uint32_t normalized = inst->classData[fetchw::kCoordKind] != 1;
  cd.SetTexCoordTypeX(w, normalized);
  cd.SetTexCoordTypeY(w, normalized);
  cd.SetTexCoordTypeZ(w, dim == 8 || dim == 9 ? 0 : normalized);
  cd.SetTexCoordTypeW(w, normalized);
}

}  // namespace

// The fields every texture word shares: resource, sampler, the source register and its selects.
static void CommonTexWord(HwAssembler& hw, IrInst* inst, uint32_t src) {
  const InstWordCodec& cd = hw.Codec();
  // Starting the word clears it, so this must come before any field is set.
  hw.StartFetchWord();
  uint32_t* w = hw.fetchWord;
  cd.SetTexResourceId(w, inst->classData[fetchw::kResource]);
  cd.SetTexSamplerId(w, BindingSampler(inst));
  if (hw.wholeQuadMode) cd.SetTexFetchWholeQuad(w, 1);
  // Select 7 in all four places: these words feed a later sample and write no register themselves.
  for (auto set : {&InstWordCodec::SetTexDstSelX, &InstWordCodec::SetTexDstSelY, &InstWordCodec::SetTexDstSelZ,
                   &InstWordCodec::SetTexDstSelW})
    (cd.*set)(w, 7);
  const IrInst* d = inst->SourceDef(src);
  if (!d) hw.context->Fail(kIcInternalCheck, int32_t(src));
  cd.SetTexSrcGpr(w, uint32_t(hw.CheckedRegister(hw.DestRegister(d))));
  cd.SetTexSrcRel(w, uint32_t(hw.IndexModeOf(inst, src)));
  cd.SetTexSrcSelX(w, uint32_t(hw.FetchSourceSelect(inst, src, 0)));
  cd.SetTexSrcSelY(w, uint32_t(hw.FetchSourceSelect(inst, src, 1)));
  cd.SetTexSrcSelZ(w, uint32_t(hw.FetchSourceSelect(inst, src, 2)));
  cd.SetTexSrcSelW(w, uint32_t(hw.FetchSourceSelect(inst, src, 3)));
}

// Builds a preparation word from source src and leaves it in fetchWord. The caller must close the
// group before it starts the sample, or the sample's word would overwrite this one.
void HwAssembler::EmitTexDefaultWord(IrInst* inst, uint32_t src) {
  CommonTexWord(*this, inst, src);
  Codec().SetTexDefaultInst(fetchWord);
  SetCoordTypes(Codec(), fetchWord, inst, inst->ResourceId(codeGen ? codeGen->graph : context->graph));
  SetTexIndexModes(inst);
  pendingKind = kPendingTex;
}

void HwAssembler::EmitGradientFetch(IrInst* inst, uint32_t src) {
  CommonTexWord(*this, inst, src);
  // Sources 2 and 3 hold the two gradients, and each has an opcode of its own, 111 and 112.
  Codec().SetTexInst(fetchWord, uint32_t(HwOpcode(src == 2 ? 111 : 112)));
  SetTexIndexModes(inst);
  SetCoordTypes(Codec(), fetchWord, inst, inst->ResourceId(codeGen ? codeGen->graph : context->graph));
  if (context->OptionOn(110)) Codec().SetTexFetchWholeQuad(fetchWord, 1);
  pendingKind = kPendingTex;
}

// Like the other preparation words, but with all coordinates unnormalized and the index modes left
// at 0 from the cleared word.
void HwAssembler::EmitSpecialTexFetch(IrInst* inst, uint32_t src) {
  CommonTexWord(*this, inst, src);
  Codec().SetTexInst(fetchWord, Codec().GetTexSpecialOpcode());
  for (auto set : {&InstWordCodec::SetTexCoordTypeX, &InstWordCodec::SetTexCoordTypeY,
                   &InstWordCodec::SetTexCoordTypeZ, &InstWordCodec::SetTexCoordTypeW})
    (Codec().*set)(fetchWord, 0);
  pendingKind = kPendingTex;
}

// ---- Vertex fetch, sample, buffer access ----

void HwAssembler::EmitVertexFetch(IrInst* inst, uint32_t, CompileContext&) {
  StartFetchWord();
  pendingKind = ClauseKindOf(pendingKind, inst);
  NoteValidPixelRule(inst);
  const InstWordCodec& cd = Codec();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const uint32_t op = inst->Opcode();
  cd.SetVtxInst(fetchWord, uint32_t(CheckedHwOpcode(op)));
  cd.SetVtxDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
  int32_t sel[4];
  for (uint32_t c = 0; c < 4; ++c) sel[c] = FetchDestSelect(inst, 0, c);
  cd.SetVtxDstSelX(fetchWord, uint32_t(sel[0]));
  cd.SetVtxDstSelY(fetchWord, uint32_t(sel[1]));
  cd.SetVtxDstSelZ(fetchWord, uint32_t(sel[2]));
  cd.SetVtxDstSelW(fetchWord, uint32_t(sel[3]));
  const uint32_t resource = inst->classData[fetchw::kResource];
  // Must pass before the number is used for a field, an offset or a format lookup.
  CheckResource(resource);
  // These two opcodes read no address, so they return before the source register, offset and
  // mega-fetch fields are set.
  if (op == 330 || op == 331) {
    cd.SetVtxBufferId(fetchWord, inst->FetchFlagByte() ? uint32_t(ResourceSlot(inst)) : resource);
    cd.SetVtxUseConstFields(fetchWord, 1);
    if (op == 331) cd.SetVtxAltBufferIndexMode(fetchWord, 1);
    return;
  }
  if (const IrInst* s = inst->SourceDef(1)) {
    cd.SetVtxSrcGpr(fetchWord, uint32_t(CheckedRegister(g->AssignedRegister(s))));
    cd.SetVtxSrcRel(fetchWord, uint32_t(IndexModeOf(inst, 1)));
    cd.SetVtxFetchType(fetchWord, 2);
    cd.SetVtxSrcSelX(fetchWord, Byte(inst->GetOperandSwizzle(1), 0));
    SetMegaFetch(fetchWord, 1, 15);
    cd.SetVtxUseConstFields(fetchWord, 1);
    // Elements are 16 bytes apart, so element 2 is read at offset 32. The branches for opcodes
    // 285, 286 and 294 reset the offset to 0 afterwards, because there the number is not an
    // element.
    cd.SetVtxOffset(fetchWord, resource * 16);
  }
  const uint32_t n = FetchComponentCount(sel[0], sel[1], sel[2], sel[3]);
  const uint32_t bytes = 4 * n;
  if (op == 285 || op == 286) {
    cd.SetVtxOffset(fetchWord, 0);
    cd.SetVtxBufferId(fetchWord, resource);
    // Two components are 8 bytes and give a count of 7. The test for zero keeps a fetch without
    // any components from wrapping to a huge unsigned value.
    SetMegaFetch(fetchWord, 1, bytes ? bytes - 1 : 0);
    if (op == 286) cd.SetVtxAltBufferIndexMode(fetchWord, 1);
    const uint32_t format = resource < emitWords.resourceFormatCount ? emitWords.resourceFormat[resource] : 0;
    // A known resource format with more than one component replaces the constant's format. Unknown
    // resources and single components keep the setting made above.
    if (format && n > 1) {
      cd.SetVtxUseConstFields(fetchWord, 0);
      cd.SetVtxDataFormat(fetchWord, kFormatByCount[n]);
    }
  } else if (op == 294) {
    cd.SetVtxOffset(fetchWord, 0);
    cd.SetVtxBufferId(fetchWord, 143);
    SetMegaFetch(fetchWord, 1, bytes ? bytes - 1 : 0);
  } else if (g->shaderType == 2) {
    cd.SetVtxBufferId(fetchWord, 159);
  }
}

namespace {

// Opcode 306 lies inside the range but is left out, so EmitSample sends no special word for it.
bool IsOpcode296To307(uint32_t op) { return (op >= 296 && op <= 305) || op == 307; }

}  // namespace

// Emits a sample as up to four fetches: two gradient words, one default or special word, then the
// sample itself. Preparation words are closed one by one here, while the sample's own word is left
// open in fetchWord for the caller.
void HwAssembler::EmitSample(IrInst* inst, uint32_t, CompileContext&) {
  const InstWordCodec& cd = Codec();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const uint32_t op = inst->Opcode();
  if (IsKill(inst)) return EmitKill(inst);
  // Checked before the preparation words, which carry the same resource number.
  CheckResource(inst->classData[fetchw::kResource]);
  // Preparation fetches, each a fetch instruction of its own.
  if (TakesGradients(inst) && FetchWordsNeeded(inst) > 0) {
    EmitGradientFetch(inst, 2);
    CloseGroup();
    EmitGradientFetch(inst, 3);
    CloseGroup();
  }
  const uint32_t sources = inst->SourceCount();
  if (op == 308 || op == 310 || op == 322 || op == 324) {
    // Opcodes for which IsOpcode311To324 holds have two more sources after the one needed here:
    // with five sources the word reads source 3. The others read their last source.
    const uint32_t src = inst->IsOpcode311To324() ? sources - 2 : sources;
    EmitTexDefaultWord(inst, src);
    CloseGroup();
  }
  if (IsOpcode296To307(op)) {
    EmitSpecialTexFetch(inst, sources);
    CloseGroup();
  }
  // Clears what the preparation words left in fetchWord, their destination selects of 7 among
  // them.
  StartFetchWord();
  cd.SetTexInst(fetchWord, uint32_t(CheckedHwOpcode(op)));
  NoteValidPixelRule(inst);
  if (wholeQuadMode) cd.SetTexFetchWholeQuad(fetchWord, 1);
  const bool indexed = (op == 291 || op == 292) && inst->FetchFlagByte();
  cd.SetTexResourceId(fetchWord, indexed ? uint32_t(ResourceSlot(inst)) : inst->classData[fetchw::kResource]);
  cd.SetTexSamplerId(fetchWord, BindingSampler(inst));
  SetTexIndexModes(inst);
  cd.SetTexOffsetX(fetchWord, BindingOffset(inst, 0));
  cd.SetTexOffsetY(fetchWord, BindingOffset(inst, 1));
  cd.SetTexOffsetZ(fetchWord, BindingOffset(inst, 2));
  // The source register: follow partial writes to the definition of a component operand 1 reads.
  const IrInst* d = inst->SourceDef(1);
  // The walk stops at a definition that writes a component being read, or at one without flag 8,
  // which marks the partial writes. The limit of 64 steps ends it even if the chain loops.
  const uint32_t reads = Swizzle::ToComponentFlags(inst->GetOperandSwizzle(1));
  for (uint32_t steps = 0; d && steps < 64 && !(reads & WriteMask::ToUsedFlags(d->DestMask())) && d->TestFlag(8);
       ++steps)
    d = d->TrailingSourceDef();
  if (!d) context->Fail(kIcInternalCheck);
  cd.SetTexSrcGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(d))));
  cd.SetTexSrcRel(fetchWord, uint32_t(IndexModeOf(inst, 1)));
  cd.SetTexSrcSelX(fetchWord, uint32_t(FetchSourceSelect(inst, 1, 0)));
  cd.SetTexSrcSelY(fetchWord, uint32_t(FetchSourceSelect(inst, 1, 1)));
  cd.SetTexSrcSelZ(fetchWord, uint32_t(FetchSourceSelect(inst, 1, 2)));
  cd.SetTexSrcSelW(fetchWord, uint32_t(FetchSourceSelect(inst, 1, 3)));
  const uint32_t t = inst->ResourceId(g);
  // Dimensions 8 and 9 take no offset in z, so one from the binding is dropped.
  if (t == 8 || t == 9) cd.SetTexOffsetZ(fetchWord, 0);
  // These dimensions have no z coordinate. For plain samples the z select becomes the constant 0,
  // replacing the one set above; the excluded opcodes keep theirs because they pass a value there.
  if (t == 1 || t == 2 || t == 5) {
    if (inst->DescHas(kFb0, 0x01) && !inst->DescHas(kFb0, 0x04) && op != 282 && op != 303 && op != 318 &&
        !IsGradientOpcode(op))
      cd.SetTexSrcSelZ(fetchWord, 4);
    cd.SetTexOffsetZ(fetchWord, 0);
  }
  // Three rules write the same modifier field and a later one replaces an earlier one, so their
  // order matters: a gather's word wins over the class word, and opcodes 432 and 433 end with 1.
  if (inst->DescHas(kFb4, 0x04)) cd.SetTexInstMod(fetchWord, inst->desc->descriptorWord & 0x2 ? inst->classData[fetchw::kAux] : 0);
  if (IsGatherOpcode(op)) cd.SetTexInstMod(fetchWord, inst->classData[fetchw::kOffset]);
  if (op == 432 || op == 433) cd.SetTexInstMod(fetchWord, 1);
  cd.SetTexDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
  cd.SetTexDstRel(fetchWord, uint32_t(IndexModeOf(inst, 0)));
  // Rewrites the instruction's selector word in place, so it must run before the four
  // FetchDestSelect calls, which read that word.
  TexDestSwizzle(inst);
  cd.SetTexDstSelX(fetchWord, uint32_t(FetchDestSelect(inst, 0, 0)));
  cd.SetTexDstSelY(fetchWord, uint32_t(FetchDestSelect(inst, 0, 1)));
  cd.SetTexDstSelZ(fetchWord, uint32_t(FetchDestSelect(inst, 0, 2)));
  cd.SetTexDstSelW(fetchWord, uint32_t(FetchDestSelect(inst, 0, 3)));
  SetCoordTypes(cd, fetchWord, inst, t);
  pendingKind = kPendingTex;
}

// The register type of source 1 decides: 66 and 93 are constant buffers and are fetched,
// everything else is exported. A missing source also goes to the export path, which fails on it.
void HwAssembler::EmitBufferAccess(IrInst* inst, uint32_t, CompileContext&) {
  const IrInst* s = inst->SourceDef(1);
  const int32_t type = s ? s->OperandRegType(0) : -1;
  if (type == 66 || type == 93) EmitBufferFetch(inst);
  else EmitBufferExport(inst);
}

void HwAssembler::EmitBufferFetch(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const IrInst* buffer = inst->SourceDef(1);
  pendingKind = ClauseKindOf(pendingKind, inst);
  StartFetchWord();
  cd.SetVtxInst(fetchWord, uint32_t(CheckedHwOpcode(274)));
  uint32_t comp = 0;
  IrInst* index = inst->SourceDef(2);
  // Finds the definition that really writes the component used as index, in case source 2 is a
  // partial write. comp receives its component there and is needed again for the literal test at
  // the end.
  if (index) index = IrInst::FindChannelDef(index, Byte(inst->GetOperandSwizzle(2), 0) & 3, &comp);
  if (!index) context->Fail(kIcInternalCheck);
  cd.SetVtxSrcGpr(fetchWord, uint32_t(CheckedRegister(g->AssignedRegister(index))));
  cd.SetVtxSrcRel(fetchWord, uint32_t(IndexModeOf(inst, 2)));
  cd.SetVtxSrcSelX(fetchWord, Byte(inst->GetOperandSwizzle(2), 0));
  SetMegaFetch(fetchWord, 1, 15);
  cd.SetVtxUseConstFields(fetchWord, 1);
  const int32_t k = buffer->Operand(0)->number;
  const uint32_t resource = inst->classData[fetchw::kResource];
  if (buffer->OperandRegType(0) == 93) {
    // An address-register index may pick any buffer: all count as used.
    usedConstBuffers = 0xFFFFFFFFu;
    // With register type 93, k is the number of an address register rather than of a buffer, and
    // resource gives the buffer that the index counts from. Index mode 0 means no indexing, so
    // register 0 is stored as 1.
    if (resource >= 16) context->Fail(kIcLimitReached, int32_t(resource));
    cd.SetVtxBufferIndexMode(fetchWord, uint32_t(k + 1));
    cd.SetVtxBufferId(fetchWord, 128 + resource);
  } else {
    // Here k is the buffer number itself. The limit of 16 keeps the id within 128 to 143 and the
    // shift below within the mask.
    if (k < 0 || k >= 16) context->Fail(kIcLimitReached, k);
    usedConstBuffers |= 1u << k;
    cd.SetVtxBufferId(fetchWord, 128 + uint32_t(k));
    cd.SetVtxBufferIndexMode(fetchWord, 0);
  }
  cd.SetVtxOffset(fetchWord, 0);
  cd.SetVtxDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
  cd.SetVtxDstSelX(fetchWord, uint32_t(FetchDestSelect(inst, 0, 0)));
  cd.SetVtxDstSelY(fetchWord, uint32_t(FetchDestSelect(inst, 0, 1)));
  cd.SetVtxDstSelZ(fetchWord, uint32_t(FetchDestSelect(inst, 0, 2)));
  cd.SetVtxDstSelW(fetchWord, uint32_t(FetchDestSelect(inst, 0, 3)));
  cd.SetVtxFetchType(fetchWord, 2);
  NoteValidPixelRule(inst);
  // For the integer constant buffer, an index computed by opcode 199 may have a literal among its
  // sources. The first literal found is reported if it is below the limit, and the search ends
  // there either way.
  if (target->IntConstBufferUsed() && target->IntConstBufferSlot(*context) == k && index->Opcode() == 199) {
    for (uint32_t j = 1; j <= index->SourceCount(); ++j) {
      const IrInst* lit = index->SourceDef(j);
      if (!lit || !lit->HasLiteralComponent(comp)) continue;
      const uint32_t value = LiteralValueOf(lit, comp);
      if (value < target->intConstLimit) context->MarkOutputMask4(value);
      break;
    }
  }
}

// ---- Global data share and lane masks ----

void HwAssembler::EmitGlobalDataShare(IrInst* inst, uint32_t, CompileContext&) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  pendingKind = ClauseKindOf(pendingKind, inst);
  StartFetchWord();
  cd.SetGdsInstMem(fetchWord);
  // Begins with no result written; the branches below open just the component they return.
  cd.SetGdsDstSelX(fetchWord, 7);
  cd.SetGdsDstSelY(fetchWord, 7);
  cd.SetGdsDstSelZ(fetchWord, 7);
  cd.SetGdsDstSelW(fetchWord, 7);
  const IrInst* s = inst->SourceDef(1);
  if (!s) context->Fail(kIcInternalCheck);
  cd.SetGdsSrcGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(s))));
  // Relative mode 2 stands for a register that is not an allocated one; allocated registers use 0.
  cd.SetGdsSrcRelMode(fetchWord, s->IsAllocatableDef() ? 0 : 2);
  const uint32_t sel = inst->GetOperandSwizzle(1);
  // These two opcodes pass a single value, taken from selector byte 1, with constant 0 around it.
  // The result comes back in x of the instruction's own destination.
  if (op == 367 || op == 368) {
    cd.SetGdsOpGds(fetchWord);
    cd.SetGdsOp(fetchWord, uint32_t(CheckedHwOpcode(op)));
    cd.SetGdsUavId(fetchWord, inst->classData[fetchw::kResource]);
    cd.SetGdsAllocConsume(fetchWord, 1);
    cd.SetGdsBcastFirstReq(fetchWord, 1);
    cd.SetGdsSrcSelX(fetchWord, 4);
    cd.SetGdsSrcSelY(fetchWord, Byte(sel, 1));
    cd.SetGdsSrcSelZ(fetchWord, 4);
    cd.SetGdsDstSelX(fetchWord, 0);
    cd.SetGdsDstRelMode(fetchWord, inst->IsAllocatableDef() ? 0 : 2);
    cd.SetGdsDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(inst))));
    return;
  }
  if (op == 370) {
    cd.SetGdsOpTfWrite(fetchWord);
    cd.SetGdsSrcSelX(fetchWord, Byte(sel, 0));
    cd.SetGdsSrcSelY(fetchWord, Byte(sel, 1));
    cd.SetGdsSrcSelZ(fetchWord, 4);
    // A non-zero repeat byte hands the finished word to the loop, which appends one copy per slot
    // itself. The word must be complete by then, because the loop copies it.
    if (inst->classData[fetchw::kSampler] & 0xFF) EmitIndexedResourceLoop(inst, fetchWord);
    return;
  }
  cd.SetGdsOpGds(fetchWord);
  cd.SetGdsOp(fetchWord, uint32_t(CheckedHwOpcode(op)));
  // Selects of 4 and above, constants included, become 7 here, so the share sees no operand in
  // that place.
  auto clip = [&](uint32_t k) { return Byte(sel, k) >= 4 ? 7u : Byte(sel, k); };
  cd.SetGdsSrcSelX(fetchWord, clip(0));
  cd.SetGdsSrcSelY(fetchWord, clip(1));
  cd.SetGdsSrcSelZ(fetchWord, clip(2));
  if (inst->DescHas(kFb6, 0x30)) {
    cd.SetGdsUavId(fetchWord, inst->classData[fetchw::kResource]);
    // The value is returned into the register of the following instruction, not of this one, so
    // the two must stay adjacent. Without a successor there is nowhere to put it and emission
    // fails.
    IrInst* next = inst->NextInst();
    if (!next || !next->desc) context->Fail(kIcInternalCheck);
    cd.SetGdsDstGpr(fetchWord, uint32_t(CheckedRegister(DestRegister(next))));
    cd.SetGdsDstRelMode(fetchWord, next->IsAllocatableDef() ? 0 : 2);
    const uint32_t written = WriteMask::ToUsedFlags(next->DestMask());
    // Maps a mask with one bit to its component: 1, 2, 4 and 8 give 0 to 3, and an empty mask
    // gives 7. Masks with several bits hold -1 and leave the select at 7 as set above.
    static constexpr int32_t kSelectOf[16] = {7, 0, 1, -1, 2, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1};
    const int32_t x = kSelectOf[written & 0xF];
    if (x >= 0) cd.SetGdsDstSelX(fetchWord, uint32_t(x));
  }
}

// Repeats one data-share word for each indexed slot, and each copy runs just for the lanes whose
// index equals that slot. A slot takes a compare clause, the fetch clause, and the end of the
// predicate.
void HwAssembler::EmitIndexedResourceLoop(IrInst* inst, const uint32_t* word) {
  const InstWordCodec& cd = Codec();
  // word is normally fetchWord itself, so a copy is taken before the flushes in this method can
  // touch it.
  uint32_t copy[4];
  std::memcpy(copy, word, sizeof copy);
  const uint32_t op = inst->Opcode();
  uint32_t sel = inst->GetOperandSwizzle(1);
  if (!(context->InstrIsPlainAluOp(inst) && context->OpUnitClass(op) != 11)) sel = Swizzle::FillUnusedWithFirst(sel);
  // Data-share words still pending run as their own clause: under the first slot's predicate they
  // would run for that slot's lanes only, and the clause count would lose them.
  if (clauseInstrCount >= 0) FlushPending();
  for (uint32_t i = 0; i < emitWords.indexedSlotCount; ++i) {
    uint32_t w[2] = {};
    cd.SetAluSrc0Sel(w, cd.GetGdsSrcGpr(copy));
    cd.SetAluSrc0Chan(w, Byte(sel, 3) & 3);
    // Source 253 reads the literal that follows the instruction; channel 0 of it is the slot
    // number i pushed below.
    cd.SetAluSrc1Sel(w, 253);
    cd.SetAluSrc1Chan(w, 0);
    cd.SetAluDstGpr(w, 0);
    cd.SetAluDstChan(w, 0);
    // The compare keeps no register result. Its effect is on the predicate and the execution mask,
    // which limit the fetch that follows.
    cd.SetAluWriteMask(w, 0);
    cd.SetAluInst(w, CheckedHwOpcode(215));
    cd.SetAluUpdatePred(w, 1);
    cd.SetAluUpdateExecMask(w, 1);
    cd.SetAluLast(w, 1);
    aluWords.Push(w[0], w[1]);
    aluWords.Push(i, 0);
    // The instruction and its literal take two places in the ALU code. The clause therefore stores
    // a count of 1, which is the length less one, and the next address moves on by 2.
    aluWordTotal += 2;
    PushStackEntries(target->emitParamA, false);
    uint32_t c[2] = {};
    cd.SetCfAluInst(c, 9);
    cd.SetCfAluAddr(c, uint32_t(aluAddress));
    cd.SetCfAluCount(c, 1);
    cd.SetCfAluBarrier(c, 1);
    aluAddress += 2;
    AppendCfWord(c[0], c[1]);
    ++aluClauseCount;
    // Takes the count from -1, where the flush left it, to 0, which stands for one fetch. The
    // flush after it then closes a clause holding just this copy.
    ++clauseInstrCount;
    std::memcpy(fetchWords.AppendSlot(), copy, 16);
    pendingKind = kPendingGds;
    FlushPending();
    // Ends this slot's predicate before the next compare; otherwise the next slot would test only
    // the lanes that matched this one.
    EndPredicatedClause(1);
  }
  // The copies are already in the fetch code, so no word is left open. If the mark stayed set, the
  // next export would fail in BeginExport.
  fetchInGroup = 0;
}

void HwAssembler::EmitReadLaneMask(IrInst* inst, uint32_t, CompileContext&) {
  const InstWordCodec& cd = Codec();
  const int32_t r = DestRegister(inst);
  FlushPending();
  // The flush ended the last ALU group, so nothing remembered from it may match in the group built
  // below.
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = prevGroupChans[j] = curGroupChans[j] = -1;
  PushStackEntries(target->emitParamA, false);
  uint32_t push[2] = {};
  cd.SetCfInst(push, cd.GetCfPushOpcode());
  cd.SetCfCond2(push, 0);
  cd.SetCfValidPixelMode(push, 1);
  // The target is the word after the ALU clause: a push at index 10 is followed by the clause at
  // 11 and jumps to 12. No other control-flow word may be added between the two.
  cd.SetCfAddr(push, cfWords.count + 2);
  cd.SetCfPopCount(push, 0);
  cd.SetCfBarrier(push, 1);
  AppendCfWord(push[0], push[1]);
  const uint32_t move = CheckedHwOpcode(48);
  // Both moves sit in one group, closed by the last flag on the second. Source 230 goes to x and
  // 229 to y, the reverse of their numeric order.
  for (uint32_t k = 0; k < 2; ++k) {
    uint32_t w[2] = {};
    cd.SetAluInst(w, move);
    cd.SetAluWriteMask(w, 1);
    cd.SetAluDstGpr(w, uint32_t(CheckedRegister(r)));
    cd.SetAluDstChan(w, k);
    cd.SetAluSrc0Sel(w, k == 0 ? 230 : 229);
    if (k == 1) cd.SetAluLast(w, 1);
    aluWords.Push(w[0], w[1]);
    ++aluWordTotal;
  }
  // Takes back what PushStackEntries counted, so code after this method sees the same stack depth
  // as before it.
  stackDepth -= int32_t(target->emitParamA);
  pushDepth -= int32_t(target->emitParamA);
  uint32_t c[2] = {};
  cd.SetCfAluInst(c, 10);
  cd.SetCfAluAddr(c, uint32_t(aluAddress));
  cd.SetCfAluCount(c, 1);
  cd.SetCfAluBarrier(c, 1);
  // Either the instruction's flag 12 or the shader's whole-quad mode is enough to run the moves
  // for the full quad.
  if (inst->TestFlag(12) || wholeQuadMode) cd.SetCfWholeQuadMode(c, 1);
  // Two moves without literals take two places, matching the stored count of 1.
  aluAddress += 2;
  AppendCfWord(c[0], c[1]);
  ++aluClauseCount;
}
