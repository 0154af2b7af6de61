// The two instances of the primitive table. Slots whose sequences are still to come hold the primitive
// that leaves status 4, so that a generator reaching one never produces a routine.
#include "swvertex/swv_stage.h"

namespace {

template <typename Fn>
void* Slot(Fn* pfn) {
  return reinterpret_cast<void*>(pfn);
}

// The two levels differ only in their byte pack.
SwvStageTable Table(void* pPackBytes) {
  return {{
      Slot(vSwvGenPrologue), Slot(ulSwvGenLoopEnd), Slot(vSwvGenStoreVec4), pPackBytes,
      Slot(vSwvGenNotBuilt),  // 4 gather
      Slot(vSwvGenSplat),
      Slot(vSwvGenNotBuilt),  // 6 whole-register gather
      Slot(vSwvGenNotBuilt),  // 7 address-register write
      Slot(vSwvGenNotBuilt),  // 8 exponent split
      Slot(vSwvGenNotBuilt),  // 9 logarithm split
      Slot(vSwvGenNotBuilt),  // 10 reciprocal
      Slot(vSwvGenNotBuilt),  // 11 reciprocal square root
      Slot(vSwvGenNotBuilt),  // 12 fraction
      Slot(vSwvGenNotBuilt),  // 13 compare
      Slot(ulSwvGenGroupSkip),
      Slot(vSwvGenNotBuilt),  // 15 matrix product
      Slot(lSwvGenSignMask), nullptr,
  }};
}

}  // namespace

const SwvStageTable SwvStageTableSse = Table(Slot(vSwvGenPackBytesSse));
const SwvStageTable SwvStageTableSse2 = Table(Slot(vSwvGenPackBytesSse2));
