// Scheduling, register allocation and the function marks of the IR build. Scheduling keeps the
// block order until the scheduler arrives; the global-register set comes with liveness.
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "shader_graph.h"

void ShaderGraph::Schedule() {}

void ShaderGraph::AllocateRegisters() { context->target->AllocateRegisters(this); }

void ShaderGraph::MarkFunctionsAndGlobals() {
  IrBlock* function = nullptr;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (b->IsEntry() || b->IsSubrEntry() || !function) function = b;
    b->functionEntry = function;
  }
}
