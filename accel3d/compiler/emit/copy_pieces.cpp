// The pieces the geometry copy program is built from (stream selection, the branch around a
// stream, paired ring fetches, position exports), the export-record order they use, and the two
// ALU forms outside the plain lane rules: the fog move and the lane-pair operations.
#include <cstring>

#include "chip_gen.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// Must accept the same kinds as PositionLike in copy_program.cpp: the copy loop expects these
// records to come first and leaves its position handling at the first record of another kind.
bool IsPositionKind(int32_t kind) {
  return kind == 0 || kind == 1 || kind == 7 || kind == 8 || kind == 17 || kind == 18;
}

}  // namespace

// ---- ALU forms ----

void HwAssembler::EmitFogMove() {
  // Other target kinds return before a lane is claimed or fogRegister is changed.
  const uint32_t kind = target->targetKind;
  if (kind != 5 && kind != 6 && kind != 7 && kind != 9) return;
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  // One past the highest register in use, so no live value is overwritten. With no graph this is
  // register 0.
  fogRegister = CheckedRegister((g ? g->HighestUsedPhysReg(0) : -1) + 1);
  // Lane mask 0x10 is bit 4, the lane whose words are filled in below.
  ClaimLanes(0x10, 179);
  const InstWordCodec& cd = Codec();
  uint32_t* w = groupWords[4];
  // The setters fill one field at a time, so fields not set below must start out as zero.
  w[0] = w[1] = 0;
  cd.SetAluInst(w, CheckedHwOpcode(48));
  cd.SetAluSrc0Sel(w, uint32_t(fogRegister));
  cd.SetAluSrc0Chan(w, 0);
  cd.SetAluSrc1Sel(w, 248);
  cd.SetAluDstGpr(w, uint32_t(fogRegister));
  cd.SetAluDstChan(w, 0);
  cd.SetAluFogMerge(w, 1);
  cd.SetAluWriteMask(w, 1);
  // Records lane 4 as writing no register.
  curGroupRegs[4] = curGroupChans[4] = -1;
}

// Fills two neighbouring lanes of one group, the even lane with the even half of the operation and
// the odd lane with the odd half.
void HwAssembler::EmitPairOp(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t op = inst->Opcode();
  const IrOperand* s1 = inst->Operand(1);
  if (!s1 || (op != 365 && op != 366)) context->Fail(kIcInternalCheck, int32_t(op));
  // The pair x, y serves a source that selects x or y; otherwise z, w.
  const bool low = s1->selector[0] == 0 || s1->selector[0] == 1 || s1->selector[1] == 0 || s1->selector[1] == 1;
  // Only the first two selectors decide. Selectors 3, 2 give first = 2, lane mask 0xC and lanes 2
  // and 3.
  const uint32_t first = low ? 0 : 2;
  const int32_t reserved = target->DriverReservedRegisters(*context);
  ClaimLanes(low ? 0x3 : 0xC, op);
  for (uint32_t i = first; i < first + 2; ++i) {
    uint32_t* w = groupWords[i];
    w[0] = w[1] = 0;
    int32_t sel = 0, chan = 0, negate = 0;
    SourceOperand(inst, 1, i, &sel, &chan, &negate);
    int32_t mode = 0;
    bool waterfall = false;
    const bool rel = SourceIndexMode(inst, 1, &mode, &waterfall);
    if (waterfall) clauseUsesWaterfall = 1;
    cd.SetAluSrc0Sel(w, uint32_t(sel));
    cd.SetAluSrc0Chan(w, uint32_t(chan));
    cd.SetAluSrc0Rel(w, rel ? 1 : 0);
    // The instruction's negation and the one found while resolving the source cancel each other
    // when both are set.
    cd.SetAluSrc0Neg(w, (inst->SourceNeg(1) != (negate != 0)) ? 1 : 0);
    cd.SetAluSrc1Sel(w, 248);
    const int32_t reg = DestRegister(inst);
    const int32_t type = inst->OperandRegType(0);
    const bool threadId = type == kRegTypeSr || (type == kRegTypeSbi && inst->IsMoveLike());
    // Register 127 less the driver's reserved count stands for no destination: with 4 reserved
    // that is 123. Thread-id destinations are exempt from this reading.
    const bool nothing = reg == 127 - reserved && !threadId;
    // Without a destination the field gets register 0, which stays intact because the write mask
    // below is then 0.
    cd.SetAluDstGpr(w, nothing ? 0 : uint32_t(CheckedRegister(reg)));
    cd.SetAluDstChan(w, i);
    int32_t destMode = 0;
    const bool destRel = SourceIndexMode(inst, 0, &destMode, &waterfall);
    cd.SetAluDstRel(w, destRel ? 1 : 0);
    cd.SetAluClamp(w, inst->clamp ? 1 : 0);
    cd.SetAluPredSel(w, PredicateSelectOf(inst));
    cd.SetAluWriteMask(w, !nothing && inst->IsAllocatableDef() && inst->DestWritesComponent(i) ? 1 : 0);
    const bool odd = i & 1;
    cd.SetAluInst(w, op == 365 ? (odd ? cd.GetPairOpcode1Odd() : cd.GetPairOpcode1Even())
                               : (odd ? cd.GetPairOpcode2Odd() : cd.GetPairOpcode2Even()));
    // The word has a single index mode, so when source and destination are both relative the
    // destination's mode is used.
    if (rel || destRel) cd.SetAluIndexMode(w, uint32_t(destRel ? destMode : mode));
    // The register a relative write reaches is not known here, so no register is noted for the
    // lane.
    if (nothing || destRel || !inst->IsAllocatableDef()) NoteLaneWrite(i, -1, -1);
    else NoteLaneWrite(i, reg, int32_t(i));
  }
}

// ---- Export records ----

void HwAssembler::SortExportRecords(const ExportRecord* records, uint32_t count, bool reorder, bool* hasKind0,
                                    bool* hasOther, ExportRecord* sorted) {
  *hasKind0 = *hasOther = false;
  uint32_t n = 0;
  if (!reorder) {
    for (uint32_t i = 0; i < count; ++i) sorted[n++] = records[i];
  } else {
    // Two passes keep the incoming order within each group: kinds 2, 0, 5, 17 come out as 0, 17,
    // 2, 5.
    for (uint32_t pass = 0; pass < 2; ++pass)
      for (uint32_t i = 0; i < count; ++i)
        if (IsPositionKind(records[i].kind) == (pass == 0)) sorted[n++] = records[i];
    for (uint32_t i = 0; i < count; ++i) {
      if (records[i].kind == 17) specialPosition[0] = 1, specialPositionsUsed = 1;
      if (records[i].kind == 18) specialPosition[1] = 1, specialPositionsUsed = 1;
    }
  }
  // Whatever is not kind 0 counts as other here, the remaining position kinds included.
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].kind == 0) *hasKind0 = true;
    else *hasOther = true;
  }
  // Exchanges by order key, only within the position group or the other group when reordered.
  for (bool swapped = true; swapped;) {
    // Repeats until a pass makes no exchange. Equal keys are never exchanged, so their order is
    // kept. Keys that simply number the incoming records leave the partition above as it is.
    swapped = false;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      if (reorder && IsPositionKind(sorted[i].kind) != IsPositionKind(sorted[i + 1].kind)) continue;
      if (sorted[i + 1].orderKey < sorted[i].orderKey) {
        const ExportRecord t = sorted[i];
        sorted[i] = sorted[i + 1];
        sorted[i + 1] = t;
        swapped = true;
      }
    }
  }
}

// ---- Copy-program pieces ----

void HwAssembler::EmitStreamSelect(bool split, uint32_t stream) {
  const InstWordCodec& cd = Codec();
  // A negative word count means no clause is open, so the start address must be taken before the
  // first words are pushed.
  if (clauseWordCount < 0) aluAddress = int32_t(copyAluWords.count);
  if (split) {
    // The stream index sits in the top two bits of R0.x.
    uint32_t a[2] = {}, b[2] = {};
    // Both instructions read R0.x and form one group, so the second still sees the old value
    // although the first overwrites it. R0.x keeps the low 30 bits and R0.y receives the stream
    // index: 0x80000010 splits into 0x10 and 2.
    cd.SetAluInst(a, CheckedHwOpcode(195));
    cd.SetAluSrc0Sel(a, 0);
    cd.SetAluSrc1Sel(a, 253);
    cd.SetAluSrc1Chan(a, 0);
    cd.SetAluDstGpr(a, 0);
    cd.SetAluDstChan(a, 0);
    cd.SetAluWriteMask(a, 1);
    cd.SetAluInst(b, CheckedHwOpcode(248));
    cd.SetAluSrc0Sel(b, 0);
    cd.SetAluSrc1Sel(b, 253);
    cd.SetAluSrc1Chan(b, 1);
    cd.SetAluDstGpr(b, 0);
    cd.SetAluDstChan(b, 1);
    cd.SetAluWriteMask(b, 1);
    cd.SetAluLast(b, 1);
    copyAluWords.Push(a[0], a[1]);
    copyAluWords.Push(b[0], b[1]);
    // The literals directly follow their group, in the order of the literal channels used above:
    // channel 0 is the mask, channel 1 the shift.
    copyAluWords.Push(0x3FFFFFFFu, 30);
    clauseWordCount += 3;
    clauseInstrCount += 1;
  }
  // Compares R0.y with the stream number in the literal. R0.y must have been filled by an earlier
  // split, which is why the caller asks for the split with the first stream it emits.
  uint32_t c[2] = {};
  cd.SetAluInst(c, CheckedHwOpcode(215));
  cd.SetAluSrc0Sel(c, 0);
  cd.SetAluSrc0Chan(c, 1);
  cd.SetAluSrc1Sel(c, 253);
  cd.SetAluSrc1Chan(c, 0);
  cd.SetAluDstGpr(c, 0);
  cd.SetAluDstChan(c, 2);
  // The result goes to the predicate and the execution mask, which the jump placed after this
  // clause depends on.
  cd.SetAluUpdatePred(c, 1);
  cd.SetAluUpdateExecMask(c, 1);
  cd.SetAluLast(c, 1);
  copyAluWords.Push(c[0], c[1]);
  copyAluWords.Push(stream, 0);
  clauseWordCount += 2;
  clauseInstrCount += 1;
  pendingKind = kPendingAuxAlu;
  // Closing the clause now puts its control word last in copyCfWords, where EmitCopyStream looks
  // for it.
  FlushPending();
}

// Completes the branch around a stream once its body has been emitted and the target is known. The
// three indices name words already in copyCfWords.
void HwAssembler::PatchStreamBranch(uint32_t pushIndex, uint32_t jumpIndex, uint32_t popIndex, uint32_t target) {
  const uint32_t n = copyCfWords.count;
  if (pushIndex >= n || jumpIndex >= n || popIndex >= n) context->Fail(kIcInternalCheck, int32_t(n));
  const InstWordCodec& cd = Codec();
  // Only the instruction field changes, so the clause address and count written at the flush
  // survive.
  cd.SetCfAluInst(copyCfWords.Item(pushIndex), 9);
  for (uint32_t index : {jumpIndex, popIndex}) {
    uint32_t* w = copyCfWords.Item(index);
    w[0] = w[1] = 0;
    cd.SetCfInst(w, index == jumpIndex ? uint32_t(HwOpcode(15)) : cd.GetCfPopOpcode());
    cd.SetCfCond2(w, 0);
    cd.SetCfAddr(w, target);
    // The jump lands past the pop, so it has to pop the level itself. With the pop at 12 and the
    // target 13, either path leaves the stack one level lower.
    cd.SetCfPopCount(w, 1);
    cd.SetCfBarrier(w, 1);
  }
}

void HwAssembler::EmitCopyFetchClause(const uint32_t* offsets, uint32_t count, int32_t firstReg, WordBuffer* cfBuffer) {
  // An empty clause cannot be expressed: count - 1 would wrap around.
  if (!count) return;
  const InstWordCodec& cd = Codec();
  uint32_t c[2] = {};
  cd.SetCfBarrier(c, 1);
  cd.SetCfInst(c, cd.GetCfVtxClauseOpcode());
  cd.SetCfCount(c, count - 1);
  // Taken before the fetches are appended, so it is the address of the first one.
  cd.SetCfAddr(c, copyFetchWords.count);
  const uint32_t op = CheckedHwOpcode(101);
  for (uint32_t i = 0; i < count;) {
    // Neighbouring offsets are fetched as one 32-byte mega-fetch.
    const uint32_t n = i + 1 < count && offsets[i + 1] == offsets[i] + 1 ? 2 : 1;
    // Offsets 4, 5, 6, 9 become a pair for 4 and 5, then single fetches for 6 and 9. Registers
    // still rise by one per offset.
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t* w = copyFetchWords.AppendSlot();
      cd.SetFetchWord3(w, kFetchWord3);
      cd.SetVtxInst(w, op);
      cd.SetVtxSrcGpr(w, 0);
      cd.SetVtxBufferId(w, 159);
      cd.SetVtxDstGpr(w, uint32_t(CheckedRegister(firstReg + int32_t(i + k))));
      cd.SetVtxDstSelX(w, 0);
      cd.SetVtxDstSelY(w, 1);
      cd.SetVtxDstSelZ(w, 2);
      cd.SetVtxDstSelW(w, 3);
      // Ring slots are 16 bytes wide, so slot 5 starts at byte 80.
      cd.SetVtxOffset(w, offsets[i + k] * 16);
      cd.SetVtxFetchType(w, 2);
      cd.SetVtxUseConstFields(w, 1);
      // The size is in bytes less one: 15 for one slot, 31 for a pair. The second fetch of a pair
      // uses the data its predecessor already requested.
      if (n == 1) SetMegaFetch(w, 1, 15);
      else if (k == 0) SetMegaFetch(w, 1, 31);
      else SetMegaFetch(w, 0, 15);
    }
    i += n;
  }
  if (cfBuffer) cfBuffer->Push(c[0], c[1]);
  else copyCfWords.Push(c[0], c[1]);
}

// Joins up to three scalar records into one position export: kind 17 supplies Z, kind 18 supplies
// W and other kinds supply X. Y carries no record.
void HwAssembler::EmitCopyPositionExports(const ExportRecord* records, uint32_t count, const int32_t* regs) {
  struct Slot {
    bool present = false;
    int32_t reg = 0;
    uint32_t comp = 0;
  } slots[3];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t s = records[i].kind == 17 ? 1 : records[i].kind == 18 ? 2 : 0;
    uint32_t comp = 0;
    while (comp < 4 && !(records[i].mask >> comp & 1)) ++comp;
    // The component is the lowest bit set in the mask, so 0x4 gives 2. An empty mask leaves the
    // search at 4, which the & 3 turns into 0. A later record for the same slot replaces an
    // earlier one.
    slots[s] = {true, regs[i], comp & 3};
  }
  const InstWordCodec& cd = Codec();
  auto word = [&](uint32_t* w, int32_t reg) {
    cd.SetExportInst(w, CheckedHwOpcode(47));
    cd.SetExportBarrier(w, 1);
    cd.SetExportType(w, 1);
    cd.SetExportArrayBase(w, 61);
    cd.SetExportRwGpr(w, uint32_t(CheckedRegister(reg)));
  };
  bool differ = false;
  int32_t shared = -1;
  for (const Slot& s : slots) {
    if (!s.present) continue;
    if (shared >= 0 && s.reg != shared) differ = true;
    shared = s.reg;
  }
  // Still negative when no slot was filled, so there is nothing to export.
  if (shared < 0) return;
  if (differ && !context->OptionOn(119)) {
    for (uint32_t k = 0; k < 3; ++k) {
      if (!slots[k].present) continue;
      uint32_t w[2] = {};
      word(w, slots[k].reg);
      // Every export of this form goes to the same array base, so it names a component only at its
      // own slot's position and puts 7, not the merged form's 4, elsewhere.
      cd.SetExportSelX(w, k == 0 ? slots[k].comp : 7);
      cd.SetExportSelY(w, 7);
      cd.SetExportSelZ(w, k == 1 ? slots[k].comp : 7);
      cd.SetExportSelW(w, k == 2 ? slots[k].comp : 7);
      // Taken before the push, so it is this export's own index. After several exports the last
      // one stays marked.
      cfMarkA = int32_t(copyCfWords.count);
      copyCfWords.Push(w[0], w[1]);
    }
    return;
  }
  if (differ) {
    // Gather the components into R0 first, one move per slot in one group.
    if (clauseWordCount < 0) aluAddress = int32_t(copyAluWords.count);
    for (uint32_t k = 0; k < 3; ++k) {
      if (!slots[k].present) continue;
      // Slots 0, 1 and 2 move to channels 1, 2 and 3, which leaves R0.x untouched.
      EmitComponentMove(slots[k].reg, int32_t(slots[k].comp), 0, int32_t(k + 1), true, copyAluWords);
      ++clauseWordCount;
      ++clauseInstrCount;
      slots[k].comp = k + 1;
    }
    pendingKind = kPendingAuxAlu;
    // The moves must enter the control stream ahead of the export that reads R0.
    FlushPending();
    shared = 0;
  }
  uint32_t w[2] = {};
  word(w, shared);
  cd.SetExportSelX(w, slots[0].present ? slots[0].comp : 4);
  cd.SetExportSelY(w, 4);
  cd.SetExportSelZ(w, slots[1].present ? slots[1].comp : 4);
  cd.SetExportSelW(w, slots[2].present ? slots[2].comp : 4);
  cfMarkA = int32_t(copyCfWords.count);
  copyCfWords.Push(w[0], w[1]);
}

void HwAssembler::AppendToCopyCf(const WordBuffer& list) {
  for (uint32_t i = 0; i < list.count; ++i) copyCfWords.Push(list.Item(i)[0], list.Item(i)[1]);
  // EmitCopyStreamOut marks an index within the buffer it was given. After a copy from a side
  // buffer the mark must be restated for copyCfWords: two words appended at 10 leave it at 11.
  if (list.count) cfMarkC = int32_t(copyCfWords.count) - 1;
}
