// Block and use edits that the loop passes (unrolling, counted-loop recognition) share.
#pragma once

struct IrBlock;
struct IrInst;
struct ShaderGraph;

namespace loop_edit {
// Takes the block out of every edge and deletes it.
void DetachAndDelete(IrBlock* b);
// a's edge to from leads to to instead, in the same successor slot.
void Retarget(IrBlock* a, IrBlock* from, IrBlock* to);
// Every source anywhere that reads from reads to instead (SSA form).
void RebindUses(ShaderGraph* g, IrInst* from, IrInst* to);
}  // namespace loop_edit
