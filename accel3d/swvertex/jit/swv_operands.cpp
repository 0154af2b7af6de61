// IL register addressing and the load caches. Addressing so far covers the references the register
// allocator's slots take: the per-vertex files, the constant pool and literal numbers.
#include "swvertex/swv_operands.h"

#include <cstring>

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

namespace {

constexpr DWORD kAllNumbers = 0xFFFFFFFF;

template <typename Entry>
void Forget(Entry* pEntries, SwvRegAlloc* pAlloc, DWORD ulType, DWORD ulNumber, DWORD ulComponent) {
  for (DWORD n = 0; n < SWV_LOAD_CACHE_ENTRIES; ++n) {
    Entry& e = pEntries[n];
    if (!e.ulInUse) continue;
    const bool bMatch = ulType == SWV_RT_POOL ||
                        (e.ulIndexType == ulType &&
                         (ulNumber == kAllNumbers || (e.ulIndexNumber == ulNumber && e.ulIndexComponent == ulComponent)));
    if (!bMatch) continue;
    vSwvInvalidateKey(pAlloc, e.ulKey);
    memset(&e, 0, sizeof e);
  }
}

}  // namespace

void vSwvForgetRegister(SwvCodegen* pRecord, DWORD ulType, DWORD ulNumber, DWORD ulComponent) {
  if (!pRecord) return;
  auto* pAlloc = static_cast<SwvRegAlloc*>(pRecord->ops.apSlot[SWV_CG_REGALLOC]);
  Forget(pRecord->aConstLoads, pAlloc, ulType, ulNumber, ulComponent);
  Forget(pRecord->aRegLoads, pAlloc, ulType, ulNumber, ulComponent);
}
