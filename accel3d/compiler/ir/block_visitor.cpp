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
REGION_ACCEPT(LoopHeaderBlock, BeginLoop)
REGION_ACCEPT(IfHeaderBlock, BeginIf)
REGION_ACCEPT(IfHeaderSBlock, BeginIfS)
REGION_ACCEPT(IfFooterBlock, EndIf)
REGION_ACCEPT(JumpTableBlock, BeginSwitch)
REGION_ACCEPT(JumpTableFooterBlock, EndSwitch)
REGION_ACCEPT(LoopFooterBlock, EndLoop)
REGION_ACCEPT(PostLoopFooterBlock, AfterLoop)
REGION_ACCEPT(BreakBlock, Break)
REGION_ACCEPT(ContinueBlock, Continue)
REGION_ACCEPT(BarrierBlock, Barrier)
REGION_ACCEPT(CallBlock, Call)
REGION_ACCEPT(SubrEntryBlock, SubroutineEntry)
REGION_ACCEPT(SubrExitBlock, SubroutineExit)
#undef REGION_ACCEPT

// The S footer closes its construct, then its instructions follow as a plain list.
int32_t IfFooterSBlock::Accept(CodeGenContext& g) {
  g.emitter->EndIfS();
  return IrBlock::Accept(g);
}
