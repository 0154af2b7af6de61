// Component liveness after the channel split. Until the per-component propagation arrives, its
// one duty is the sound one: the per-component phis of a split phi are merged back into the w phi,
// which its readers still name, so no reader loses a component.
#include "compile_context.h"
#include "component_passes.h"

using namespace component_passes;

void ShaderGraph::Pass21b() {
  ForEachBlock(this, [&](IrBlock* b) {
    ForEachInst(b, [&](IrInst* i) {
      if (!Live(i) || !i->IsPhi() || !i->PhiSibling()) return;
      uint32_t bits = WrittenBits(i->DestMask());
      uint32_t guard = 0;
      for (IrInst* s = i->PhiSibling(); s && guard < 4; s = s->PhiSibling(), ++guard) {
        bits |= WrittenBits(s->DestMask());
        s->SetOperandSwizzle(0, kMaskNone);
      }
      i->SetOperandSwizzle(0, MaskOfBits(bits));
      i->SetPhiSibling(nullptr);
    });
  });
}
