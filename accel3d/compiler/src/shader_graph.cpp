/*
 * Reads the block counter through the graph's context, which must be set.
 */
#include "shader_graph.h"

#include "compile_context.h"
#include "ir_inst.h"

void ShaderGraph::ReleaseArrayIndex(const IrInst*) {}

uint32_t ContextBlockCounter(const ShaderGraph* graph) { return graph->context->blockCounter; }

