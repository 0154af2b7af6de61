// The function marks of the IR build.
#include "chip_info.h"
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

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

