// Small helpers shared by the component and memory passes of this folder.
#pragma once

#include <cstdint>

#include "arena.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace component_passes {

constexpr uint32_t kMaskNone = MakeSelector(1, 1, 1, 1);
constexpr uint32_t kMaskAll = MakeSelector(0, 0, 0, 0);

inline bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }

// A write mask (byte c 0: written) as a 4-bit set, and back.
inline uint32_t WrittenBits(uint32_t mask) {
  uint32_t bits = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (((mask >> (8 * c)) & 0xFF) == 0) bits |= 1u << c;
  return bits;
}
inline uint32_t MaskOfBits(uint32_t bits) {
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 4; ++c) mask |= uint32_t((bits >> c) & 1u ? 0 : 1) << (8 * c);
  return mask;
}
inline uint32_t SingleLaneMask(uint32_t c) { return MaskOfBits(1u << c); }
// The one component a mask writes, or -1 when it writes none or several.
inline int32_t SingleComponent(uint32_t mask) {
  uint32_t bits = WrittenBits(mask);
  if (bits == 0 || (bits & (bits - 1))) return -1;
  return __builtin_ctz(bits);
}

// The descriptor's source count, or the instruction's own when the descriptor gives none.
inline uint32_t DescSourceCount(const IrInst* i) {
  int32_t k = i->desc ? i->desc->SourceCount(i) : -1;
  return k < 0 ? i->sourceCount : uint32_t(k);
}

template <class F>
void ForEachInst(IrBlock* b, F f) {
  if (!b || !b->startMarker) return;
  for (IrListNode* n = b->startMarker->next; n && n != b->endMarker;) {
    IrListNode* next = n->next;  // f may move or remove the instruction
    f(static_cast<IrInst*>(n));
    n = next;
  }
}

// The blocks in list order.
template <class F>
void ForEachBlock(ShaderGraph* g, F f) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) f(static_cast<IrBlock*>(n));
}

// An allocatable SSA value: the value flag, an allocatable type, neither flag 0x2 nor 0x20000000
// and no descriptor flag 4.2.
inline bool IsTrackedValue(const IrInst* i) { return i->IsAllocatableDef(); }

}  // namespace component_passes
