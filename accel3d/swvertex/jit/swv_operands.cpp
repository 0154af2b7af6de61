// IL register addressing. So far only the references the register allocator's slots take: the per-vertex
// files, the constant pool and literal numbers.
#include "swvertex/swv_operands.h"

#include "swvertex/swv_regalloc.h"

DWORD ulSwvRegisterAddress(const SwvExecContext* pContext, DWORD ulIlReg) {
  if (!pContext) return SWV_KEY_NONE;
  const DWORD T = ulSwvIlRegType(ulIlReg), N = ulSwvIlRegNumber(ulIlReg), C = ulSwvIlRegComponent(ulIlReg);
  if (T == SWV_RT_NUMBER) return N;
  const LONG lBase = pContext->alRegionOffset[T];
  if (lBase < 0) return SWV_KEY_NONE;
  const DWORD B = static_cast<DWORD>(lBase);
  if (T == SWV_RT_POOL) return B + 16 * N;
  if (T != SWV_RT_ADDRESS && T != SWV_RT_TEMP && T != SWV_RT_INPUT && T != SWV_RT_OUTPUT) return SWV_KEY_NONE;
  const DWORD ulComponent = pContext->ulComponentOffsetSwitch ? 0 : C << pContext->ulComponentShift;
  return B + N * pContext->cjEntry + ulComponent;
}
