// Constant-operand rewrites and the repair of sources read through dead selects. The hashed value
// pass calls both before it numbers an instruction; their rules come with loop unrolling, and
// until then they leave the instruction as it is.
#include "ir_inst.h"
#include "shader_graph.h"

void ShaderGraph::FoldConstantOperands(IrInst*, uint32_t*) {}

bool IrInst::BypassDeadSelect(uint32_t) { return false; }
