// Pixel kills. Neither opcode table gives IR 116 a hardware instruction, and its descriptor sends
// it to the sample event, whose word would name no texture: the kill runs instead as the ALU
// compare-kill of IR 32, which discards the pixel when its first source is greater than its second.
#include "hw_assembler.h"
#include "compile_context.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"

namespace {

constexpr uint32_t kIrKillGreater = 32;
constexpr uint32_t kSelZero = 248;  // the inline 0.0

}  // namespace

bool HwAssembler::IsKill(const IrInst* inst) { return inst && inst->Opcode() == kIrOp116; }

// One vector lane per component the kill tests: 0.0 > v kills exactly where v < 0.0. The words
// write no register and forward nothing.
void HwAssembler::EmitKill(IrInst* inst) {
  const InstWordCodec& cd = Codec();
  const uint32_t opcode = CheckedHwOpcode(kIrKillGreater);
  for (uint32_t c = 0; c < 4; ++c) {
    if (!inst->DestWritesComponent(c)) continue;
    // The scheduler gives a kill a group of its own; a lane already taken would lose one word.
    if ((laneUseMask >> c) & 1) context->Fail(kIcInternalCheck, int32_t(c));
    laneUseMask |= 1u << c;
    uint32_t* w = groupWords[c];
    w[0] = w[1] = 0;
    cd.SetAluInst(w, opcode);
    cd.SetAluDstGpr(w, 0);
    cd.SetAluDstChan(w, c);
    cd.SetAluWriteMask(w, 0);
    cd.SetAluPredSel(w, PredicateSelectOf(inst));
    curGroupRegs[c] = curGroupChans[c] = -1;
    int32_t indexMode = -1;
    cd.SetAluSrc0Sel(w, kSelZero);
    WriteAluSource(w, 1, inst, 1, c, true, &indexMode);
    if (indexMode >= 0) cd.SetAluIndexMode(w, uint32_t(indexMode));
  }
}
