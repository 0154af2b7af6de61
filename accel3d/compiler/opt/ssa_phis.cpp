// Phi queries that SSA construction and the control-flow clean-ups share.
#include "ir_inst.h"

IrInst* IrInst::UniquePhiSource() const {
  IrInst* unique = nullptr;
  for (uint32_t s = 1; s <= sourceCount; ++s) {
    IrInst* d = SourceDef(s);
    if (!d || d == this || d == unique) continue;
    if (unique) return nullptr;
    unique = d;
  }
  return unique;
}
