// The two instances of the primitive table. Slots whose sequences are still to come hold the primitive
// that leaves status 4, so that a generator reaching one never produces a routine.
#include "swvertex/swv_stage.h"

namespace {

template <typename Fn>
void* Slot(Fn* pfn) {
  return reinterpret_cast<void*>(pfn);
}

}  // namespace

const SwvStageTable SwvStageTableSse = {{
    Slot(vSwvGenPrologue), Slot(ulSwvGenLoopEnd), Slot(vSwvGenStoreVec4), Slot(vSwvGenPackBytesSse),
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

const SwvStageTable SwvStageTableSse2 = {{
    Slot(vSwvGenPrologue), Slot(ulSwvGenLoopEnd), Slot(vSwvGenStoreVec4), Slot(vSwvGenPackBytesSse2),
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
