// The two instances of the primitive table. A null slot is one no caller needs.
#include "swvertex/swv_stage.h"

namespace {

// Casts a function of any signature to one untyped slot, so functions with different signatures
// can share a table. The type is lost here, and a user of the slot must cast back to the exact
// signature before calling.
template <typename Fn>
void* Slot(Fn* pfn) {
  return reinterpret_cast<void*>(pfn);
}

// The six entries that differ between the two instances. They are filled by position and share one
// type, so the compiler cannot catch two swapped initialisers.
struct LevelMembers {
  void* pGather;
  void* pPackBytes;
  void* pAddrLoad;
  void* pExpSplit;
  void* pLogSplit;
  void* pFrac;
};

// Slot order is the table's contract. Note that pPackBytes goes in before pGather, the reverse of
// their order in LevelMembers.
SwvStageTable Table(const LevelMembers& m) {
  return {{
      Slot(vSwvGenPrologue), Slot(ulSwvGenLoopEnd), Slot(vSwvGenStoreVec4), m.pPackBytes,
      m.pGather,
      Slot(vSwvGenSplat),
      Slot(vSwvGenGatherVec4),
      m.pAddrLoad, m.pExpSplit, m.pLogSplit, Slot(lSwvGenRcp), Slot(lSwvGenRsq), m.pFrac, Slot(vSwvGenCompare),
      Slot(ulSwvGenGroupSkip),
      Slot(lSwvGenMatrixProduct),
      Slot(lSwvGenSignMask), nullptr,
  }};
}

}  // namespace

const SwvStageTable SwvStageTableSse = Table({Slot(lSwvGenGatherSse), Slot(vSwvGenPackBytesSse),
                                              Slot(vSwvGenAddrLoadSse), Slot(vSwvGenExpSplitSse),
                                              Slot(vSwvGenLogSplitSse), Slot(lSwvGenFracSse)});
const SwvStageTable SwvStageTableSse2 = Table({Slot(lSwvGenGatherSse2), Slot(vSwvGenPackBytesSse2),
                                               Slot(vSwvGenAddrLoadSse2), Slot(vSwvGenExpSplitSse2),
                                               Slot(vSwvGenLogSplitSse2), Slot(lSwvGenFracSse2)});
