// Export emission: shader outputs (positions, pixels, parameters, clip values), ring exports,
// memory writes through scratch, reduction and scatter arrays, typed writes and atomics, memory
// barriers, and the stream-out declarations merged into export words. Every export is one
// control-flow word built from zero; the last export of each type is marked for the layout.
#include <cstring>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "emit_words.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// Selector byte 4 marks a component with no select of its own, and EmitExportSelects fills it from
// one of these tables. Entries use the selector's numbering, not the export field's:
// kPositionDefaults {5, 5, 5, 6} reaches the word as 4, 4, 4, 5.
constexpr uint8_t kDefaultSelects[4] = {4, 4, 4, 4};
constexpr uint8_t kPositionDefaults[4] = {5, 5, 5, 6};
constexpr uint8_t kFives[4] = {5, 5, 5, 5};
constexpr uint8_t kSixes[4] = {6, 6, 6, 6};

uint32_t Byte(uint32_t word, uint32_t k) { return (word >> (8 * k)) & 0xFFu; }

// Bit c of the result stands for component c, so a destination that writes x and z gives 5.
uint32_t WrittenMask(const IrInst* inst) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (inst->DestWritesComponent(c)) m |= 1u << c;
  return m;
}

// Accepts a mask whose set bits form one unbroken run, plus the empty mask. 6 (y, z) passes; 5, 9,
// 10, 11 and 13 have a gap and are refused. The stream-out merge uses it because one export word
// writes one run of offsets.
bool IsContiguousMask(uint32_t m) {
  switch (m) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 12: case 14: case 15: return true;
    default: return false;
  }
}

// Each round clears the lowest set bit, so the loop runs once per set bit: 11 becomes 10, then 8,
// then 0, which gives 3.
uint32_t BitCount(uint32_t m) {
  uint32_t n = 0;
  for (; m; m &= m - 1) ++n;
  return n;
}

// Reads classData as LiteralWords without a check, so the caller must already know that d is a
// literal definition; for another instruction the words mean something else. The index wraps to
// 0-3.
uint32_t LiteralValueOf(const IrInst* d, uint32_t c) {
  return reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c & 3].value;
}

}  // namespace

// ---- Shared pieces ----

void HwAssembler::BeginExport() {
  // The open group's words go into a clause after this export: the export would read registers
  // the group has not written yet, and the group would run after the program's end.
  if (laneUseMask || fetchInGroup) context->Fail(kIcInternalCheck);
  // Closing the pending clause first puts its control-flow word ahead of the export word, so the
  // export sees the registers that clause writes.
  FlushPending();
}

// Turns four selector bytes into the export word's select fields. A byte of 4 takes its default
// before the translation, so defaults must be given in selector numbering too.
void HwAssembler::EmitExportSelects(uint32_t* w, uint32_t selector, const uint8_t* defaults, bool position) {
  const InstWordCodec& cd = Codec();
  uint32_t out[4];
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t b = Byte(selector, c);
    if (b == 4) b = defaults[c];
    // After defaulting, 5 becomes 4, 6 becomes 5 and 0-3 pass through. A byte that is still 4
    // stays 4 for a position export and becomes 7 for the rest. For example, bytes 0, 1, 4, 4 with
    // kDefaultSelects and no position give 0, 1, 7, 7.
    out[c] = b == 4 ? (position ? 4 : 7) : b == 5 ? 4 : b == 6 ? 5 : b;
  }
  cd.SetExportSelX(w, out[0]);
  cd.SetExportSelY(w, out[1]);
  cd.SetExportSelZ(w, out[2]);
  cd.SetExportSelW(w, out[3]);
}

void HwAssembler::AppendOutputDecl(uint32_t index, uint32_t kindWord, uint32_t reg, uint32_t mask, uint32_t index2) {
  target->DeclareOutput(index, kindWord, reg, mask, index2, *context);
}

// ---- Shader outputs ----

void HwAssembler::EmitRingWrite(IrInst* inst, uint32_t p, CompileContext& c) {
  // In either of these modes the output goes to the ring instead, and EmitRingExport does the
  // whole job, its own flush and declarations included.
  if (target->ExportModeIsOne(*context) || target->StreamFlagsIsOne(*context)) {
    EmitRingExport(inst, p, c);
    return;
  }
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  // Leaves before BeginExport, so for this shader type no word is added and the pending clause
  // stays open.
  if (g->shaderType == 2) return;
  BeginExport();
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  const IrInst* prev = inst->PrevInst();
  // The barrier is left out directly after an instruction that has a kFb1 bit of 0x60. With no
  // predecessor, or one without a descriptor, it is set.
  if (!(prev && prev->desc && prev->DescHas(kFb1, 0x60))) cd.SetExportBarrier(w, 1);
  cd.SetExportInst(w, CheckedHwOpcode(47));
  const IrInst* src = inst->SourceDef(1);
  if (!src) context->Fail(kIcInternalCheck);
  const int32_t reg = CheckedRegister(g->AssignedRegister(src));
  const uint32_t selector = inst->GetOperandSwizzle(1);
  const uint8_t* defaults = kDefaultSelects;
  int32_t base = 0, type = 0;
  int32_t* mark = nullptr;
  bool position = false, parameter = false;
  const int32_t number = inst->Operand(0)->number;
  switch (RegTypeCanonical(inst->OperandRegType(0))) {
    case 6: base = 60, type = 1, defaults = kPositionDefaults, position = true; break;
    case 7:
      base = 61, type = 1, position = true;
      // A first selector byte of 4 means there is no value in x, so no output is declared; the
      // export word itself is still written.
      if (Byte(selector, 0) != 4) {
        const uint32_t v = inst->ChannelValue(0);
        AppendOutputDecl(uint32_t(number), 1, v, 1, v);
      }
      break;
    case 8: case 9: case 79: base = 61, type = 0, mark = &cfMarkB; break;
    case 10: {
      base = number, type = 0, mark = &cfMarkB;
      // The pixel-export grouping leaves a burst's extra registers in the burst word.
      const uint32_t count = inst->classData[exportw::kBurst];
      cd.SetExportBurstCount(w, count);
      // Targets for which NotBaseFirstGenKind holds add up the outputs of each export, so count 1
      // adds 2. The others keep a high mark: number 2 with count 1 raises memExportSize to at
      // least 3.
      if (target->NotBaseFirstGenKind()) {
        emitWords.memExportSize += count + 1;
      } else if (emitWords.memExportSize < uint32_t(number) + count) {
        emitWords.memExportSize = uint32_t(number) + count;
      }
      break;
    }
    case 24: case 25: parameter = true, type = 2, mark = &cfMarkC; break;
    case 68: case 71: base = 61, type = 1, defaults = kFives, position = true; break;
    case 69: case 70: {
      const uint32_t outputIndex = inst->classData[exportw::kOutputIndex];
      // Output index 0 lands one slot below the other, and a clear shaderFlag moves both down by
      // one. With the flag clear, index 0 gives 61 and index 1 gives 62; with it set they give 62
      // and 63.
      base = 63 - (target->shaderFlag ? 0 : 1) - (outputIndex == 0 ? 1 : 0);
      type = 1, mark = &cfMarkA, position = true;
      for (uint32_t k = 0; k < 4; ++k) {
        if (!inst->DestWritesComponent(k)) continue;
        // Output index 0 fills the low four bits of the mask and any other index the high four, so
        // y of output 1 is bit 5. Third byte 14 selects clipMask[0], all else clipMask[1].
        const uint32_t bit = outputIndex ? k + 4 : k;
        clipMask[inst->ChannelThirdByte(k) == 14 ? 0 : 1] |= 1u << bit;
      }
      break;
    }
    default: break;
  }
  if (parameter) {
    const uint32_t written = WrittenMask(inst);
    // Returns before nextParamNumber is taken, so an export that writes nothing leaves no gap in
    // the parameter numbers.
    if (!written) return;
    base = nextParamNumber++;
    uint32_t covered = 0;
    // Components with the same kind and value share one declaration. If x and z match and y
    // differs, x opens group 5, covered then holds 5, y gets its own group 2, and z is skipped
    // because it is covered.
    for (uint32_t i = 0; i < 4; ++i) {
      if (!(written >> i & 1) || (covered >> i & 1)) continue;
      uint32_t group = 0;
      for (uint32_t j = i; j < 4; ++j)
        if ((written >> j & 1) && inst->ChannelThirdByte(j) == inst->ChannelThirdByte(i) &&
            inst->ChannelValue(j) == inst->ChannelValue(i))
          group |= 1u << j;
      covered |= group;
      const uint32_t kind = inst->ChannelThirdByte(i), v = inst->ChannelValue(i);
      int32_t slot = int32_t(v);
      // Kinds 7 and 8 interleave into even and odd slots: value 3 becomes slot 6 for kind 7 and
      // slot 7 for kind 8. The word has one set of defaults, so when groups differ the last one
      // that assigns it decides.
      if (kind == 7) defaults = kSixes, slot = int32_t(2 * v);
      else if (kind == 8) defaults = kFives, slot = int32_t(2 * v + 1);
      else if (kind != 2) defaults = kPositionDefaults;
      AppendOutputDecl(uint32_t(base), uint32_t(ShaderGraph::ConstTableWord(kind)), uint32_t(slot), group, uint32_t(slot));
    }
  }
  // Every position-type export can be the last one, which must be the done form.
  if (type == 1) mark = &cfMarkA;
  cd.SetExportArrayBase(w, uint32_t(base));
  cd.SetExportType(w, uint32_t(type));
  cd.SetExportRwGpr(w, uint32_t(reg));
  EmitExportSelects(w, selector, defaults, position);
  // The mark is the index the export word is about to get, so it has to be read before
  // AppendExportWord raises the count. A later export of the same type overwrites it, which leaves
  // the last one marked.
  if (mark) *mark = int32_t(cfWords.count);
  AppendExportWord(w);
  if (parameter) ++paramExportCount;
  // Stream-out words come after the shader output and read the same register, on stream 0.
  if (!(inst->classData[exportw::kFlags] & 1))
    EmitStreamOutDecls(int32_t(inst->classData[exportw::kOutputIndex]), reg, 0, cfWords, aluWords);
}

// Writes one output, or a burst of count + 1, to the ring. The address is either fixed in the word
// (type 0) or taken from an index register (type 1), and an acknowledged export adds 2 to that
// type.
void HwAssembler::EmitRingExport(IrInst* inst, uint32_t, CompileContext&) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const InstWordCodec& cd = Codec();
  const uint32_t outputIndex = inst->classData[exportw::kOutputIndex];
  const uint32_t count = inst->classData[exportw::kCount];
  if (g->shaderType == 0 || g->shaderType == 5) {
    // The count word holds the extra outputs, so 0 declares one output and 3 declares four. They
    // get consecutive indexes from outputIndex, all with full mask 15 and the kind of component x.
    const uint32_t declared = count < 1 ? 1 : count + 1;
    for (uint32_t k = 0; k < declared; ++k) {
      const uint32_t o = outputIndex + k;
      AppendOutputDecl(o, uint32_t(ShaderGraph::ConstTableWord(inst->ChannelThirdByte(0))), o, 15, o);
    }
  }
  BeginExport();
  uint32_t w[2] = {};
  cfMarkD = int32_t(cfWords.count);
  const IrInst* prev = inst->PrevInst();
  // A ring export that directly follows opcode 270 or 272 goes without the barrier.
  if (!(prev && prev->desc && (prev->Opcode() == 270 || prev->Opcode() == 272))) cd.SetExportBarrier(w, 1);
  int32_t itemSize = 0;
  if (g->shaderType != 0 && g->TestFlag(28)) {
    const uint32_t stream = inst->classData[exportw::kStream];
    // The stream number picks the opcode and the item size, so a value above 3 must fail before
    // either lookup.
    if (stream > 3) context->Fail(kIcNoTableEntry, int32_t(stream));
    cd.SetExportInst(w, cd.GetRingExportOpcode(stream));
    itemSize = target->StreamRegister(stream, *context);
  } else {
    cd.SetExportInst(w, CheckedHwOpcode(272));
    itemSize = target->HighestExportRegister();
  }
  const IrInst* index = inst->SourceDef(2);
  int32_t type = 0, base = int32_t(outputIndex), size = int32_t(count);
  // Without an index register the address is known now: a literal index is added to base, and a
  // missing one leaves base at outputIndex.
  if (!index || !index->IsAllocatableDef()) {
    if (index) base += int32_t(LiteralValueOf(index, 0));
  } else {
    type = 1;
    cd.SetExportIndexGpr(w, uint32_t(CheckedRegister(g->AssignedRegister(index))));
    // The size is the distance from base to the last item, so that base plus size reaches the end
    // of the ring. With ringSize 4, itemSize 8 and outputIndex 2 it is 29, and 2 + 29 = 31 = 4 * 8
    // - 1.
    size = int32_t(emitWords.ringSize) * itemSize - int32_t(outputIndex) - 1;
  }
  // Outputs are counted in units of four components while the field counts single components, so
  // output 2 starts at 8.
  cd.SetExportArrayBase(w, uint32_t(base * 4));
  cd.SetExportArraySize(w, uint32_t(size));
  const IrInst* src = inst->SourceDef(1);
  if (!src) context->Fail(kIcInternalCheck);
  cd.SetExportRwGpr(w, uint32_t(CheckedRegister(g->AssignedRegister(src))));
  cd.SetExportElemSize(w, 3);
  cd.SetExportBurstCount(w, count);
  cd.SetExportCompMask(w, WrittenMask(inst));
  // The acknowledged form needs both option 178 and the instruction's flag. The option alone just
  // sets the mark bit and leaves the type as it was.
  const bool acknowledged = context->OptionOn(178) && (inst->classData[exportw::kFlags] & 0x2000);
  if (context->OptionOn(178)) {
    cd.SetExportMark(w, 1);
    if (acknowledged) type = type ? 3 : 2;
  }
  cd.SetExportType(w, uint32_t(type));
  AppendExportWord(w);
  // The wait word must come after the export whose acknowledgement it waits for.
  if (acknowledged) EmitWaitWord();
}

// ---- Memory writes ----

IrInst* HwAssembler::MemExportTarget(IrInst* start) {
  // Phi sources can lead back to where the walk began (a loop-carried address): every visited
  // instruction is remembered and a second visit ends the walk with nothing reached.
  GrowArray* visited = GrowArray::Create(context->PassArena(), 8);
  // Walks up the address chain from start to the definition that names the memory being written.
  // It ends at an instruction with no sources or with no next one to follow; a null start returns
  // null, which EmitMemExport treats as a failure just like a cycle.
  IrInst* cur = start;
  while (cur && cur->SourceCount() > 0) {
    for (uint32_t k = 0; k < visited->size; ++k)
      if (visited->data[k] == reinterpret_cast<uintptr_t>(cur)) return nullptr;
    visited->Append(reinterpret_cast<uintptr_t>(cur));
    IrInst* next = nullptr;
    if (cur->IsPhi()) {
      // One incoming value stands for the whole phi, so the walk relies on the others leading to
      // the same memory.
      next = cur->SourceDef(1);
    } else if (cur->DescHas(kFb4, 0x02) && cur->SourceDef(1)) {
      IrInst* d = cur->SourceDef(1);
      if (d->DescHas(kFb4, 0x40) || (d->DescHas(kFb2, 0x01) && d->OperandRegType(0) == 36)) return d;
      // No successor is defined here: the access itself is what the walk reaches.
      return cur;
    } else {
      // Any other instruction is taken as a link in the chain, whose source 3 is the state of
      // memory before it.
      next = cur->SourceDef(3);
    }
    if (!next) return cur;
    cur = next;
  }
  return cur;
}

void HwAssembler::EmitMemExport(IrInst* inst, uint32_t, CompileContext&) {
  IrInst* start = inst->SourceDef(3);
  if (!start) context->Fail(kIcInternalCheck);
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  IrInst* reached = MemExportTarget(start);
  if (!reached) context->Fail(kIcInternalCheck);
  const int32_t kind = reached->OperandRegType(0);
  // Other register types add nothing: the return comes before hasMemWrites is set and before the
  // pending clause is flushed.
  if (kind != 64 && kind != 80 && kind != 81) return;
  const InstWordCodec& cd = Codec();
  emitWords.hasMemWrites = 1;
  BeginExport();
  uint32_t w[2] = {};
  cd.SetExportBarrier(w, 1);
  cd.SetExportBurstCount(w, inst->classData[exportw::kBurst]);
  int32_t base = 0;
  if (kind == 64) {
    cd.SetExportInst(w, CheckedHwOpcode(177));
    const int32_t r = reached->Operand(0)->number;
    // Array numbers start at 1, so number 1 reads arrayBase[0]. Zero or a number past the table
    // keeps base 0 and avoids a read outside it.
    if (r > 0 && uint32_t(r - 1) < emitWords.arrayBaseCount) base = emitWords.arrayBase[r - 1];
    base += int32_t(inst->classData[exportw::kOutputIndex]);
    cd.SetExportArraySize(w, ScratchArraySizeField());
  } else if (kind == 80) {
    cd.SetExportInst(w, cd.GetReductionExportOpcode());
    cd.SetExportArraySize(w, uint32_t(emitWords.gArraySize));
  } else {
    cd.SetExportInst(w, CheckedHwOpcode(175));
    cd.SetExportArraySize(w, 0);
    if (context->OptionOn(154)) {
      cd.SetExportValidPixelMode(w, 1);
      cd.SetExportWholeQuadMode(w, 0);
    }
  }
  // Two conditions select the acknowledged type, but the extra words at the end depend on the kAck
  // word alone. A later target with option 153 can therefore get the type without those words.
  const bool ack = inst->classData[exportw::kAck] || (target->IsLaterKind() && context->OptionOn(153));
  const IrInst* index = inst->SourceDef(2);
  int32_t type;
  if (!index || !index->IsAllocatableDef()) {
    cd.SetExportIndexGpr(w, 0);
    type = ack ? 2 : 0;
    if (index) {
      // A literal holds its value per component, other constant definitions in classData[1].
      // Either one folds into base, which is why the array base field is set further down. Array
      // base 8, output index 1 and literal 3 give 12.
      const bool literal = RegTypeFlagBit7(index->OperandRegType(0)) && index->HasLiteralComponent(0);
      base += int32_t(literal ? LiteralValueOf(index, 0) : index->classData[1]);
    }
  } else {
    cd.SetExportIndexGpr(w, uint32_t(CheckedRegister(DestRegister(index))));
    type = ack ? 3 : 1;
  }
  cd.SetExportType(w, uint32_t(type));
  cd.SetExportArrayBase(w, uint32_t(base));
  const IrInst* src = inst->SourceDef(1);
  if (!src) context->Fail(kIcInternalCheck);
  cd.SetExportRwGpr(w, uint32_t(CheckedRegister(g->AssignedRegister(src))));
  cd.SetExportCompMask(w, WrittenMask(inst));
  cd.SetExportElemSize(w, 3);
  if (kind == 64) {
    // Keeps the largest end that any scratch write has reached: base 12 with 4 in classData[0]
    // raises scratchSize to 16, and a smaller end leaves it alone.
    const uint32_t end = uint32_t(base) + reached->classData[0];
    if (end > emitWords.scratchSize) emitWords.scratchSize = end;
    cd.SetExportMark(w, 1);
  } else if (emitWords.markFlag) {
    cd.SetExportMark(w, 1);
  }
  AppendExportWord(w);
  if (inst->classData[exportw::kAck]) EmitMemAckWords();
}

// Sibling of EmitMemExport for accesses that name their memory directly in source 1, so no chain
// is walked. It uses the acknowledged types 2 and 3 throughout and appends no acknowledge words
// itself.
void HwAssembler::EmitBufferExport(IrInst* inst) {
  IrInst* reached = inst->SourceDef(1);
  if (!reached) context->Fail(kIcInternalCheck);
  const int32_t kind = reached->OperandRegType(0);
  if (kind != 64 && kind != 80 && kind != 81) return;
  const InstWordCodec& cd = Codec();
  emitWords.hasMemWrites = 1;
  BeginExport();
  uint32_t w[2] = {};
  cd.SetExportBarrier(w, 1);
  int32_t base = 0;
  if (kind == 64) {
    cd.SetExportInst(w, CheckedHwOpcode(176));
    const int32_t r = reached->Operand(0)->number;
    if (r > 0 && uint32_t(r - 1) < emitWords.arrayBaseCount) base = emitWords.arrayBase[r - 1];
    base += int32_t(inst->classData[exportw::kOutputIndex]);
    cd.SetExportArraySize(w, ScratchArraySizeField());
  } else if (kind == 80) {
    cd.SetExportInst(w, cd.GetReductionExportOpcode());
    cd.SetExportArraySize(w, uint32_t(emitWords.gArraySize));
  } else {
    cd.SetExportInst(w, CheckedHwOpcode(175));
    cd.SetExportArraySize(w, 0);
  }
  const IrInst* index = inst->SourceDef(2);
  int32_t type;
  if (!index || !index->IsAllocatableDef()) {
    cd.SetExportIndexGpr(w, 0);
    type = 2;
    if (index) {
      const bool literal = RegTypeFlagBit7(index->OperandRegType(0)) && index->HasLiteralComponent(0);
      base += int32_t(literal ? LiteralValueOf(index, 0) : index->classData[1]);
    }
  } else {
    cd.SetExportIndexGpr(w, uint32_t(CheckedRegister(DestRegister(index))));
    type = 3;
  }
  cd.SetExportType(w, uint32_t(type));
  cd.SetExportArrayBase(w, uint32_t(base));
  // The register sent is the instruction's own destination register, not that of a source as in
  // EmitMemExport.
  cd.SetExportRwGpr(w, uint32_t(CheckedRegister(DestRegister(inst))));
  cd.SetExportCompMask(w, WrittenMask(inst));
  cd.SetExportElemSize(w, 3);
  AppendExportWord(w);
}

// ---- Typed writes and atomics ----

namespace {

// Finds the class word that holds the resource number, which depends on the instruction's class.
// Two classes also need their auxSetBytes entry set; without it, or for another class, the result
// is -1 and the callers fail.
int32_t TypedResourceIndex(const IrInst* inst) {
  if (inst->DescHas(kFb4, 0x80) || inst->DescHas(kFb5, 0x03)) return int32_t(inst->classData[0]);
  if (inst->DescHas(kFb4, 0x01)) return inst->auxSetBytes[0] ? int32_t(inst->classData[0]) : -1;
  if (inst->DescHas(kFb4, 0x08)) return inst->auxSetBytes[1] ? int32_t(inst->classData[1]) : -1;
  return -1;
}

}  // namespace

void HwAssembler::EmitTypedWrite(IrInst* inst, uint32_t, CompileContext&) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const int32_t resource = TypedResourceIndex(inst);
  // Checked before a wait word or a flush is issued, and before the number indexes resourceFlag or
  // goes into the word.
  if (resource < 0 || resource >= 256) context->Fail(kIcTranslate, resource);
  if (inst->classData[fetchw::kWait]) EmitWaitWord();
  const ResourceRecord* rec = g->ResourceAt(resource);
  const uint32_t recKind = rec ? rec->kind : 0;
  const uint32_t recFlag = uint32_t(resource) < emitWords.resourceFlagCount ? emitWords.resourceFlag[resource] : 0;
  emitWords.hasMemWrites = 1;
  BeginExport();
  // The flush ended the last ALU group, so the registers and channels remembered from it are set
  // to -1, which matches no register. Otherwise a later group could be compared with results that
  // are gone.
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = prevGroupChans[j] = curGroupChans[j] = -1;
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  const IrInst* src = inst->SourceDef(1);
  const IrInst* addr = inst->SourceDef(2);
  if (!src || !addr) context->Fail(kIcInternalCheck);
  cd.SetRatId(w, uint32_t(resource));
  cd.SetRatInst(w, RatInstCode(inst));
  cd.SetRatIndexMode(w, 0);
  cd.SetRatRwGpr(w, uint32_t(CheckedRegister(g->AssignedRegister(src))));
  cd.SetRatRwRel(w, 0);
  cd.SetExportBurstCount(w, 0);
  cd.SetExportElemSize(w, 0);
  cd.SetExportValidPixelMode(w, 1);
  cd.SetExportBarrier(w, 1);
  const bool kindWord = inst->classData[exportw::kAck] != 0;
  // Type 3 is used for an acknowledged write, and also under option 166 when the resource flag is
  // 1; the rest use type 1.
  cd.SetRatType(w, kindWord || (context->OptionOn(166) && recFlag == 1) ? 3 : 1);
  cd.SetRatIndexGpr(w, uint32_t(CheckedRegister(DestRegister(addr))));
  cd.SetExportInst(w, recFlag == 0 ? cd.GetRatWriteAltOpcode() : cd.GetRatWriteOpcode());
  if (emitWords.markFlag && (recFlag == 0 || !context->OptionOn(163))) cd.SetExportMark(w, 1);
  cd.SetExportArraySize(w, inst->classData[exportw::kCount]);
  // Replaces the zero burst count set above. It applies to resource flag 0 with record kind 1, and
  // the signed test drops zero and negative counts.
  if (recFlag == 0 && recKind == 1 && int32_t(inst->classData[exportw::kBurst]) > 0)
    cd.SetExportBurstCount(w, inst->classData[exportw::kBurst]);
  // Opcodes other than 350 keep the full mask. For 350, record kinds 1 and 2 enable a component
  // when its selector byte names itself, so bytes 0, 1, 4, 4 give mask 3; other kinds write x
  // alone if the resource flag is 0.
  uint32_t mask = 15;
  if (inst->Opcode() == 350) {
    if (recKind == 1 || recKind == 2) {
      mask = 0;
      const uint32_t sel = inst->GetOperandSwizzle(1);
      for (uint32_t i = 0; i < 4; ++i)
        if (Byte(sel, i) == i) mask |= 1u << i;
    } else if (recFlag == 0) {
      mask = 1;
    }
  }
  cd.SetExportCompMask(w, mask);
  AppendExportWord(w);
  if (kindWord && recFlag == 0) EmitMemAckWords();
  // The masks have 32 bits and a larger shift would be undefined, so resources 32 to 255 are
  // written but not recorded here. The second mask leaves out opcode 350.
  if (resource < 32) {
    emitWords.resourceWriteMask |= 1u << resource;
    if (inst->Opcode() != 350) emitWords.resourceWriteMask2 |= 1u << resource;
  }
}

// Builds its word like EmitTypedWrite, but with the combined opcode and the types 0 and 2. The
// address is optional here: without it the index register field stays 0 from the cleared word.
void HwAssembler::EmitTypedAtomic(IrInst* inst, uint32_t, CompileContext&) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const int32_t resource = TypedResourceIndex(inst);
  if (resource < 0 || resource >= 256) context->Fail(kIcTranslate, resource);
  emitWords.hasMemWrites = 1;
  BeginExport();
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = prevGroupChans[j] = curGroupChans[j] = -1;
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  const IrInst* src = inst->SourceDef(1);
  const IrInst* addr = inst->SourceDef(2);
  if (!src) context->Fail(kIcInternalCheck);
  cd.SetRatId(w, uint32_t(resource));
  cd.SetRatInst(w, RatInstCode(inst));
  cd.SetRatIndexMode(w, 0);
  cd.SetRatRwGpr(w, uint32_t(CheckedRegister(g->AssignedRegister(src))));
  cd.SetRatRwRel(w, 0);
  cd.SetExportBurstCount(w, 0);
  cd.SetExportElemSize(w, 0);
  cd.SetExportValidPixelMode(w, 1);
  cd.SetExportBarrier(w, 1);
  const bool kindWord = inst->classData[exportw::kAck] != 0;
  cd.SetRatType(w, kindWord ? 2 : 0);
  if (addr) cd.SetRatIndexGpr(w, uint32_t(CheckedRegister(DestRegister(addr))));
  cd.SetExportInst(w, cd.GetRatCombinedOpcode());
  if (emitWords.markFlag) cd.SetExportMark(w, 1);
  const uint32_t sel = inst->GetOperandSwizzle(1);
  // Component w is enabled from the start, and x, y and z join when their selector byte is not 4.
  // Bytes 0, 4, 4 give mask 9, one low bit, so the array size is 0; bytes 0, 1, 4 give 11, two low
  // bits, so it takes the count word.
  uint32_t mask = 0x8;
  for (uint32_t i = 0; i < 3; ++i)
    if (Byte(sel, i) != 4) mask |= 1u << i;
  cd.SetExportCompMask(w, mask);
  cd.SetExportArraySize(w, BitCount(mask & 7) > 1 ? inst->classData[exportw::kCount] : 0);
  AppendExportWord(w);
  if (kindWord) EmitMemAckWords();
  if (resource < 32) emitWords.resourceWriteMask |= 1u << resource;
}

// Emits a wait when the instruction has the class bit and both its acknowledge and wait words;
// otherwise it changes nothing. The pending clause is flushed first so that its work stands before
// the wait.
void HwAssembler::EmitMemBarrier(IrInst* inst, uint32_t, CompileContext&) {
  if (!inst->DescHas(kFb4, 0x40) || !inst->classData[exportw::kAck] || !inst->classData[fetchw::kWait]) return;
  if (pendingKind != kPendingNone) {
    FlushPending();
    for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = prevGroupChans[j] = curGroupChans[j] = -1;
  }
  EmitWaitWord();
}

// ---- Stream-out ----

namespace {

// One stream-out declaration of the state record: register, offset, buffer, mask, stream.
struct StreamOut {
  uint32_t reg, offset, buffer, mask, stream;
};

StreamOut StreamOutAt(uint32_t i, const CompileContext& c) {
  return {ChipInfo::StreamOutDeclWord(i, 0, c), ChipInfo::StreamOutDeclWord(i, 1, c),
          ChipInfo::StreamOutDeclWord(i, 2, c), ChipInfo::StreamOutDeclWord(i, 3, c),
          ChipInfo::StreamOutDeclWord(i, 4, c)};
}

}  // namespace

// Moves component (by + k) % 4 into k for all four, so by = 1 turns x, y, z, w into y, z, w, x.
// The first flush keeps the moves out of the clause in progress, and the last one issues them as a
// clause of their own.
void HwAssembler::RotateComponents(int32_t reg, uint32_t by, WordBuffer& alu) {
  FlushPending();
  const int32_t first = int32_t(alu.count);
  // The four moves form one group, closed by the flag on k == 3. A group reads its sources before
  // it writes, so the register can be permuted in place without a temporary.
  for (uint32_t k = 0; k < 4; ++k) EmitComponentMove(reg, int32_t((by + k) % 4), reg, int32_t(k), k == 3, alu);
  aluAddress = first;
  // The clause length is stored less one, so four moves give 3.
  clauseWordCount = 3;
  clauseInstrCount = 0;
  pendingKind = kPendingAuxAlu;
  FlushPending();
}

void HwAssembler::EmitStreamOutDecls(int32_t outputReg, int32_t reg, int32_t stream, WordBuffer& cf, WordBuffer& alu) {
  if (!target->HasStreamOutput(*context)) return;
  const InstWordCodec& cd = Codec();
  const uint32_t count = ChipInfo::StateRecord(*context).soDeclCount;
  for (uint32_t i = 0; i < count;) {
    const StreamOut d = StreamOutAt(i, *context);
    if (d.reg != uint32_t(outputReg) || d.stream != uint32_t(stream)) {
      ++i;
      continue;
    }
    // Buffer, stream and mask come from the driver: checked before they pick an opcode.
    if (d.buffer > 3 || d.stream > 3 || d.mask > 15) context->Fail(kIcNoTableEntry, int32_t(d.buffer));
    // Joins following table entries that continue this one: same register and buffer, the next
    // offset, and a higher mask that extends the run. Masks 1, 2 and 4 at offsets 4, 5 and 6
    // become one word with base 4, mask 7 and size 2.
    uint32_t mask = d.mask;
    uint32_t j = i + 1;
    for (uint32_t k = 1; j < count; ++j, ++k) {
      const StreamOut e = StreamOutAt(j, *context);
      if (e.reg != d.reg || e.buffer != d.buffer || e.offset != d.offset + k || e.mask > 15 || (e.mask & mask) ||
          e.mask <= mask || !IsContiguousMask(e.mask | mask))
        break;
      mask |= e.mask;
    }
    // Resumes after the joined entries, so none of them is written twice.
    i = j;
    uint32_t w[2] = {};
    cd.SetExportBarrier(w, 1);
    cd.SetExportInst(w, cd.GetStreamOutOpcode(d.stream, d.buffer));
    int32_t base = int32_t(d.offset);
    int32_t size = int32_t(BitCount(mask)) - 1;
    cd.SetExportElemSize(w, 0);
    cd.SetExportType(w, 0);
    cd.SetExportRwGpr(w, uint32_t(reg));
    uint32_t u = 0;
    while (mask && !(mask >> u & 1)) ++u;
    bool rotated = false;
    if (u > 0) {
      // With mask 12 at offset 5, u is 2, so base becomes 3 and size 3 while the mask still blocks
      // x and y. At offset 1 that would give a negative base, so the register is rotated instead.
      if (base >= int32_t(u)) {
        // Start the write u components early instead of moving the register.
        base -= int32_t(u);
        size += int32_t(u);
      } else {
        RotateComponents(reg, u, alu);
        mask >>= u;
        rotated = true;
      }
    }
    cd.SetExportArrayBase(w, uint32_t(base));
    cd.SetExportArraySize(w, uint32_t(size));
    cd.SetExportCompMask(w, mask);
    // The assembler's own control-flow buffer goes through AppendCfWord; any other buffer the
    // caller passes is filled directly.
    if (&cf == &cfWords) AppendCfWord(w[0], w[1]);
    else cf.Push(w[0], w[1]);
    // Rotating by 4 - u completes the full turn and restores the register, because later
    // declarations and exports read it in its original order.
    if (rotated) RotateComponents(reg, 4 - u, alu);
  }
}
