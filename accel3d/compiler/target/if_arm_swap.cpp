// The late pass every target runs: an if whose then arm is empty and runs straight into the join
// is inverted, so the code sits in the then arm and the else can be left out.
#include "chip_info.h"
#include "ir_block.h"
#include "shader_graph.h"

void ChipInfo::LatePassA(ShaderGraph* graph) {
  if (!graph) return;
  for (IrListNode* n = graph->blocks.head.next; n && n->next;) {
    auto* b = static_cast<IrBlock*>(n);
    n = n->next;
    if (!b->IsIfHeader()) continue;
    auto* h = static_cast<IfHeaderBlock*>(b);
    IrBlock* a = h->thenArm;
    uint32_t isContinue = 0;
    // A block's list counts its two markers: two means nothing else.
    if (!a || a->instrs.Count() > 2 || a->SuccessorCount() != 1 || a->Successor(0) != h->footer) continue;
    if (h->IsShortBreakOrContinueIf(&isContinue)) continue;
    n = IfHeaderBlock::SwapArms(h)->next;
  }
}
