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

bool IrInst::AllSourcesDefined() const {
  for (uint32_t s = 1; s <= sourceCount; ++s)
    if (!SourceDef(s)) return false;
  return true;
}

// A source not yet filled (a back edge the walk has not reached) keeps the phi.
bool IrInst::AllPhiSourcesSame() const {
  if (!sourceCount || !AllSourcesDefined()) return false;
  IrInst* first = SourceDef(1);
  if (first == this) return false;
  for (uint32_t s = 2; s <= sourceCount; ++s)
    if (SourceDef(s) != first) return false;
  return true;
}
