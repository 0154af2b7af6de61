// The end of a program: no ALU clause after the last export where the hardware would run it for
// nothing, the exports some shader types must make even when the shader writes none, a NOP so the
// end mark never lands on a control word, and the end mark or end word itself. Also the
// acknowledged memory-export pair, single component moves and the immediate-constant copy.
#include <cstring>

#include "chip_gen.h"
#include "compile_context.h"
#include "emit_words.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

void AppendTo(HwAssembler& hw, bool isCopy, const uint32_t* w) {
  if (isCopy) hw.copyCfWords.Push(w[0], w[1]);
  else hw.AppendCfWord(w[0], w[1]);
}

void AppendNop(HwAssembler& hw, bool isCopy) {
  uint32_t w[2] = {};
  hw.Codec().SetCfInst(w, hw.Codec().GetCfNopOpcode());
  AppendTo(hw, isCopy, w);
}

}  // namespace

void HwAssembler::EmitProgramEnd(bool isCopy) {
  const InstWordCodec& cd = Codec();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  WordBuffer& cf = isCopy ? copyCfWords : cfWords;
  WordBuffer& alu = isCopy ? copyAluWords : aluWords;
  const uint32_t type = g ? g->shaderType : 0;
  if (pendingKind != kPendingNone) FlushPending();
  else if (!cf.count) AppendNop(*this, isCopy);
  uint32_t* last = cf.Item(cf.count - 1);
  const uint32_t kind = cd.GetCfKindBits(last);
  if (kind == 2 || kind == 3) {
    if (type == 3 || type == 4 || (type == 0 && target->ExportModeIsThree(*context))) {
      AppendNop(*this, isCopy);
    } else {
      // A trailing ALU clause writes nothing any export reads.
      const uint32_t words = cd.GetCfAluCount(last) + 1;
      if (words > alu.count) context->Fail(kIcInternalCheck, int32_t(words));
      for (uint32_t k = 0; k < words; ++k) {
        --alu.count;
        --aluAddress;
      }
      cf.RemoveAt(cf.count - 1);
      if (stats[8]) --stats[8];
      if (!cf.count) AppendNop(*this, isCopy);
    }
    last = cf.Item(cf.count - 1);
  }
  const bool needParam = (type == 0 && !target->ExportModeIsOne(*context) && !target->ExportModeIsThree(*context)) ||
                         (type == 5 && !target->StreamFlagsIsOne(*context));
  if (needParam && cfMarkC < 0) EmitDefaultParamExport(isCopy);
  if ((target->StreamFlagsIsOne(*context) || target->ExportModeIsOne(*context) || (type == 2 && !isCopy)) &&
      cfMarkD < 0)
    EmitEmptyMemExport();
  last = cf.Item(cf.count - 1);
  if (cd.GetCfKindBits(last) == 0) {
    const int32_t op = int32_t(cd.GetCfInst(last));
    if (op == HwOpcode(12) || op == HwOpcode(13) || op == HwOpcode(15) || op == int32_t(cd.GetCfPopOpcode()))
      AppendNop(*this, isCopy);
  }
  if (context->OptionOn(105) && (needParam || isCopy)) {
    uint32_t a[2] = {};
    cd.SetAluInst(a, cd.GetAluNopOpcode());
    cd.SetAluLast(a, 1);
    alu.Push(a[0], a[1]);
    uint32_t w[2] = {};
    cd.SetCfAluInst(w, 8);
    cd.SetCfAluBarrier(w, 1);
    cd.SetCfAluAddr(w, uint32_t(aluAddress));
    cd.SetCfAluCount(w, 0);
    ++aluAddress;
    AppendTo(*this, isCopy, w);
    AppendNop(*this, isCopy);
  }
  last = cf.Item(cf.count - 1);
  if (target->ReservedCapabilityA()) {
    if (cd.GetCfKindBits(last) == 1 && cd.GetExportInst(last) == cd.GetCfExportDoneOpcode()) cd.MarkLastControlFlow(last);
    uint32_t e[2] = {};
    cd.SetCfInst(e, cd.GetCfEndOpcode());
    AppendTo(*this, isCopy, e);
  } else {
    cd.SetExportEndOfProgram(last, 1);
  }
}

// ---- Default exports ----

void HwAssembler::EmitZeroPositionExport(bool isCopy) {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetExportBarrier(w, 1);
  cd.SetExportInst(w, CheckedHwOpcode(47));
  cd.SetExportType(w, 1);
  cd.SetExportArrayBase(w, 60);
  cd.SetExportRwGpr(w, 0);
  cd.SetExportSelX(w, 4);
  cd.SetExportSelY(w, 4);
  cd.SetExportSelZ(w, 4);
  cd.SetExportSelW(w, 4);
  cfMarkA = int32_t((isCopy ? copyCfWords : cfWords).count);
  AppendTo(*this, isCopy, w);
}

void HwAssembler::EmitDefaultParamExport(bool isCopy) {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetExportBarrier(w, 1);
  cd.SetExportInst(w, CheckedHwOpcode(47));
  cd.SetExportType(w, 2);
  cd.SetExportRwGpr(w, 0);
  cd.SetExportSelX(w, 7);
  cd.SetExportSelY(w, 7);
  cd.SetExportSelZ(w, 7);
  cd.SetExportSelW(w, 7);
  cfMarkC = int32_t((isCopy ? copyCfWords : cfWords).count);
  AppendTo(*this, isCopy, w);
  ++paramExportCount;
}

void HwAssembler::EmitEmptyMemExport() {
  const InstWordCodec& cd = Codec();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  uint32_t w[2] = {};
  cd.SetExportBarrier(w, 1);
  cd.SetExportInst(w, CheckedHwOpcode(272));
  cd.SetExportType(w, 0);
  cd.SetExportArrayBase(w, 0);
  cd.SetExportArraySize(w, 0);
  cd.SetExportRwGpr(w, 0);
  cd.SetExportElemSize(w, 0);
  cd.SetExportBurstCount(w, 0);
  cd.SetExportCompMask(w, 0);
  cfMarkD = int32_t(cfWords.count);
  AppendCfWord(w[0], w[1]);
  if (g) g->MarkPhysRegUsed(0);
  // No output record for it: the geometry copy program reads the main program's records as the
  // shader's outputs and would copy this empty export as one of them.
}

void HwAssembler::EmitMemAckWords() {
  if (!((emitWords.hasMemWrites && context->OptionOn(177)) || context->OptionOn(178))) return;
  const InstWordCodec& cd = Codec();
  EmitWaitWord();
  if (memExportBase < 0) {
    memExportBase = nextExportSlot;
    nextExportSlot += 2;
  }
  for (uint32_t k = 0; k < 2; ++k) {
    uint32_t w[2] = {};
    cd.SetExportInst(w, CheckedHwOpcode(177));
    cd.SetExportMark(w, 1);
    cd.SetExportArraySize(w, 1);
    cd.SetExportIndexGpr(w, 0);
    cd.SetExportRwGpr(w, 0);
    cd.SetExportCompMask(w, 1);
    cd.SetExportElemSize(w, 3);
    cd.SetExportType(w, k == 0 ? 0 : 2);
    cd.SetExportArrayBase(w, uint32_t(memExportBase) + k);
    AppendCfWord(w[0], w[1]);
  }
}

void HwAssembler::EmitComponentMove(int32_t srcSel, int32_t srcChan, int32_t dstReg, int32_t dstChan, bool last,
                                    WordBuffer& buffer) {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetAluInst(w, CheckedHwOpcode(48));
  cd.SetAluSrc0Sel(w, uint32_t(srcSel));
  cd.SetAluSrc0Chan(w, uint32_t(srcChan));
  cd.SetAluSrc1Sel(w, 248);
  cd.SetAluDstGpr(w, uint32_t(CheckedRegister(dstReg)));
  cd.SetAluDstChan(w, uint32_t(dstChan));
  cd.SetAluWriteMask(w, 1);
  cd.SetAluLast(w, last);
  buffer.Push(w[0], w[1]);
  ++aluWordTotal;
}

void HwAssembler::CopyImmediateConstants(IrInst* inst) {
  // The block is {count, words} in the class words: at most eleven words fit.
  const uint32_t count = inst->classData[0];
  if (count > 11) context->Fail(kIcInternalCheck, int32_t(count));
  if (count > immConstWords) {
    // A later, larger block gets memory of its own size: never written past the first one's.
    auto* mem = static_cast<uint32_t*>(target->AllocProgramBuffer(count * 4, 1, false, *context));
    if (!mem) context->Fail(kIcOutOfMemory, int32_t(count));
    immConsts = mem;
    immConstWords = count;
  }
  if (count) std::memcpy(immConsts, &inst->classData[1], count * 4);
}
