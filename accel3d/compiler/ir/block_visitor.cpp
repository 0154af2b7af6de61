// Each block kind hands itself to the code emitter through one emitter event.
#include "asm_emitter.h"
#include "ir_block.h"

int32_t IrBlock::Accept(CodeGenContext& g) {
  g.emitter->EmitInstrList(&instrs, (flags & kBlockEmitFlag) != 0);
  return 0;
}

// Region blocks hand over themselves so the emitter can open and close the construct.
#define REGION_ACCEPT(Kind, Method)                  \
  int32_t Kind::Accept(CodeGenContext& g) {          \
    g.emitter->Method(this, &instrs, context);       \
    return 0;                                        \
  }
REGION_ACCEPT(LoopHeaderBlock, EmitLoopHeader)
REGION_ACCEPT(IfHeaderBlock, EmitIfHeader)
REGION_ACCEPT(IfHeaderSBlock, EmitIfHeaderS)
REGION_ACCEPT(IfFooterBlock, EmitIfFooter)
REGION_ACCEPT(JumpTableBlock, EmitJumpTable)
REGION_ACCEPT(JumpTableFooterBlock, EmitJumpTableFooter)
REGION_ACCEPT(LoopFooterBlock, EmitLoopFooter)
REGION_ACCEPT(PostLoopFooterBlock, EmitPostLoopFooter)
REGION_ACCEPT(BreakBlock, EmitBreak)
REGION_ACCEPT(ContinueBlock, EmitContinue)
REGION_ACCEPT(BarrierBlock, EmitBarrier)
REGION_ACCEPT(CallBlock, EmitCall)
REGION_ACCEPT(SubrEntryBlock, EmitSubrEntry)
REGION_ACCEPT(SubrExitBlock, EmitSubrExit)
#undef REGION_ACCEPT

// The S footer closes its construct, then its instructions follow as a plain list.
int32_t IfFooterSBlock::Accept(CodeGenContext& g) {
  g.emitter->EmitIfFooterS();
  return IrBlock::Accept(g);
}
