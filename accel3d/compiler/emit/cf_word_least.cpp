// The control-flow word routines that fetches, exports and the program end rely on: stack
// accounting, the pop that ends a predicated clause and the wait for memory acknowledgements.
#include "chip_gen.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"

void HwAssembler::AddStackDepth(int32_t n) {
  stackDepth += n;
  if (stackDepth + stackReserve > stackMax) stackMax = stackDepth + stackReserve;
  if (stackDepth > pushDepthMax) pushDepthMax = stackDepth;
}

uint32_t HwAssembler::PushStackEntries(uint32_t n, bool nested) {
  AddStackDepth(int32_t(n));
  pushDepth += int32_t(n);
  const uint32_t cost = nested ? target->emitParamD : target->emitParamE;
  if (int32_t(cost) > loopCostMax) loopCostMax = int32_t(cost);
  return cost;
}

uint32_t HwAssembler::EndPredicatedClause(uint32_t n) {
  const int32_t entries = int32_t(n * target->emitParamA);
  pushDepth -= entries;
  stackDepth -= entries;
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfPopOpcode());
  cd.SetCfPopCount(w, n);
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  cd.SetCfAddr(w, cfWords.count + 1);
  AppendCfWord(w[0], w[1]);
  return cfWords.count - 1;
}

uint32_t HwAssembler::EmitWaitWord() {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfWaitOpcode());
  cd.SetCfAddr(w, 0);
  cd.SetCfBarrier(w, 1);
  cd.SetCfCount(w, 0);
  AppendCfWord(w[0], w[1]);
  return cfWords.count - 1;
}
