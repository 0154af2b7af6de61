#include "shader_graph.h"

void ShaderGraph::ReleaseArrayIndex(const IrInst*) {}

bool IrBlock::Dominates(const IrBlock* other) const {
  for (const IrBlock* b = other; b; b = b->immediateDominator)
    if (b == this) return true;
  return false;
}
