// Block and use edits that the loop passes (unrolling, counted-loop recognition) share.
#pragma once

struct IrBlock;
struct IrInst;
struct LoopHeaderBlock;
struct ShaderGraph;

namespace loop_edit {
// Takes the block out of every edge and deletes it.
void DetachAndDelete(IrBlock* b);
// a's edge to from leads to to instead, in the same successor slot.
void Retarget(IrBlock* a, IrBlock* from, IrBlock* to);
// Every source anywhere that reads from reads to instead (SSA form).
void RebindUses(ShaderGraph* g, IrInst* from, IrInst* to);
// The loop leaves during its first iteration, and the blocks first..last (in layout) run once in
// its place: their reads of its counter take the counter's start, a literal or the register a read
// through it names (outside SSA form). False, with nothing changed, when some read or header
// instruction has no such replacement.
bool ReadCounterAsFirstIteration(ShaderGraph* g, LoopHeaderBlock* loop, IrBlock* first, IrBlock* last);
}  // namespace loop_edit
