// Scheduling, register allocation and the function marks of the IR build. Scheduling keeps the
// block order until the scheduler arrives; the global-register set comes with liveness.
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

void ShaderGraph::Schedule() {}

void ShaderGraph::AllocateRegisters() { context->target->AllocateRegisters(this); }

void ShaderGraph::MarkPhysRegUnused(uint32_t n) {
  if (unusedRegs && n < unusedRegs->bitCount) unusedRegs->Set(n);
}

void ShaderGraph::UnreservePhysReg(uint32_t n) {
  if (allocatableRegs && n < allocatableRegs->bitCount) allocatableRegs->Set(n);
}

// Least form until the allocator brings its own: the registers marked used below the file size.
uint32_t ShaderGraph::CountUsedRegsInFile() const {
  if (!unusedRegs) return 0;
  int32_t size = context->target->RegisterFileSize(*context);
  uint32_t n = size > 0 ? uint32_t(size) : 0;
  if (n > unusedRegs->bitCount) n = unusedRegs->bitCount;
  uint32_t used = 0;
  for (uint32_t r = 0; r < n; ++r) used += unusedRegs->Test(r) ? 0 : 1;
  return used;
}

void ShaderGraph::MarkFunctionsAndGlobals() {
  IrBlock* function = nullptr;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (b->IsEntry() || b->IsSubrEntry() || !function) function = b;
    b->functionEntry = function;
  }
}

// Least form until liveness brings its own: a definition that writes the component defines it;
// one that does not passes the question to its partial write's trailing source.
IrInst* IrInst::FindChannelDef(IrInst* definition, uint32_t c, uint32_t* component) {
  IrInst* d = definition;
  for (uint32_t steps = 0; d && c < 4 && steps < 64; ++steps) {
    if (d->DestWritesComponent(c)) {
      *component = c;
      return d;
    }
    d = d->TrailingSourceDef();
  }
  return nullptr;
}
