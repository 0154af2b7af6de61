// The optimisation and loop-lowering phases that the IR build and the pass pipeline call. Each
// leaves the graph as it is until its pass arrives; the pipeline's order and gates do not depend
// on what they do.
#include "chip_info.h"
#include "compile_context.h"
#include "shader_graph.h"

// The translator's call: the region-pad walk (first, last) is not yet wired into it.
void ShaderGraph::InsertRegionPadBlocks() {}

void ShaderGraph::RunLateTargetPass() { context->target->LatePassA(this); }
