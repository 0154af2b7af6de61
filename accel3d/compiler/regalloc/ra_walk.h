// Walks and masks both the liveness and the interference passes use: the instructions of one block
// between its markers, the components a source reads and those a destination writes.
#pragma once

#include <cstdint>

#include "ir_block.h"
#include "ir_inst.h"

struct ShaderGraph;

namespace regalloc {

inline IrInst* NextIn(const IrBlock* b, const IrInst* i) {
  IrInst* n = i->NextInst();
  return n && n != b->endMarker ? n : nullptr;
}
inline IrInst* PrevIn(const IrBlock* b, const IrInst* i) {
  IrInst* p = i->PrevInst();
  return p && p != b->startMarker ? p : nullptr;
}
inline uint32_t ReadMask(const IrInst* i, uint32_t s) {
  const IrOperand* op = i->Operand(s);
  uint32_t m = 0;
  for (uint32_t k = 0; op && k < 4; ++k)
    if (op->selector[k] < 4) m |= 1u << op->selector[k];
  return m;
}
inline uint32_t WrittenMask(const IrInst* i) {
  uint32_t m = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (i->DestWritesComponent(k)) m |= 1u << k;
  return m;
}

// The backward fixed point over the blocks' live-in, live-out and defined vectors, with the
// subroutine phase when the graph has calls.
void SolveBlockLiveness(ShaderGraph* g, uint64_t bits, uint32_t blockCount, bool hasCalls);

}  // namespace regalloc
