// Instructions that read, directly or through their sources, a component nothing wrote: what they
// compute depends on what the register held before, which allocation is free to change, so the
// allocation checks leave them out.
#pragma once

#include <set>

#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

inline std::set<const IrInst*> ReadsUnwritten(ShaderGraph* g) {
  std::set<const IrInst*> tainted;
  // Until nothing changes: a subroutine's results are read in blocks above it.
  for (size_t was = size_t(-1); was != tainted.size();) {
    was = tainted.size();
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      if (!b->startMarker) continue;
      for (IrListNode* k = b->startMarker->next; k && k != b->endMarker; k = k->next) {
        auto* i = static_cast<IrInst*>(k);
        for (uint32_t s = 1; s <= i->sourceCount && !tainted.count(i); ++s) {
          IrInst* d = i->SourceDef(s);
          if (!d) continue;
          if (tainted.count(d)) tainted.insert(i);
          for (uint32_t q = 0; q < 4 && d->IsAllocatableDef(); ++q) {
            const uint32_t c = i->Operand(s)->selector[q];
            uint32_t at = 0;
            IrInst* w = c < 4 ? IrInst::FindChannelDef(d, c, &at) : nullptr;
            if (c < 4 && (!w || tainted.count(w))) tainted.insert(i);
          }
        }
      }
    }
  }
  return tainted;
}
