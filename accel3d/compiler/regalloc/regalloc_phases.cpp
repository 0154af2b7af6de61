// Scheduling, register allocation and the function marks of the IR build. Scheduling keeps the
// block order until the scheduler arrives; the global-register set comes with liveness.
#include "chip_info.h"
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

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
  ComputeGlobalNames();
}

// Least form until liveness arrives: a register is a global name when some block reads it before
// writing all of its components; a partial write still reads the value before it.
void ShaderGraph::ComputeGlobalNames() {
  CompileContext& c = *context;
  BumpArena* arena = c.ShaderArena();
  globalNames = BitVector::Create(c.registerCounter + 1, arena);
  globalNameFlags = 0;
  // Per register serial: the block id + 1 of the last block that wrote it whole.
  auto* killedIn = static_cast<uint32_t*>(c.PassArena()->AllocZeroed(c.registerCounter + 1, sizeof(uint32_t)));
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    const uint32_t mark = b->id + 1;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked)) continue;
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        VirtualReg* r = i->OperandReg(s);
        if (!r || r->serial > c.registerCounter) continue;
        r->globalNameBit = int32_t(r->serial);
        if (killedIn[r->serial] == mark) continue;
        globalNames->Set(r->serial);
        if (r->type == 49) globalNameFlags |= 1;
      }
      VirtualReg* d = i->OperandReg(0);
      if (!d || d->serial > c.registerCounter) continue;
      d->globalNameBit = int32_t(d->serial);
      bool whole = true;
      for (uint32_t k = 0; k < 4; ++k) whole = whole && i->DestWritesComponent(k);
      if (whole && !i->TestFlag(kInstTrailingSource)) killedIn[d->serial] = mark;
    }
  }
  c.PassArena()->Free(killedIn);
}

bool IrInst::IsSimpleMoveForAlloc() const {
  if (Opcode() != 48 || sourceCount < 1 || TestFlag(kInstTrailingSource) || HasOutputModifier()) return false;
  if (SourceHasModifier(1) || GetOperandSwizzle(1) != kSelIdentity) return false;
  for (uint32_t k = 0; k < 4; ++k)
    if (ops[0].selector[k] != 0) return false;
  return true;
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
