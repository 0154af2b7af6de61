// The function marks of the IR build.
#include "chip_info.h"
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

void ShaderGraph::MarkFunctionsAndGlobals() { FindConstantReads(); }

// Every block gets its enclosing function entry, and every register some block reads before it
// writes it enters the graph's read-before-write set: only those need phis.
void ShaderGraph::FindConstantReads() {
  CompileContext& c = *context;
  globalNames = BitVector::Create(c.registerCounter + 1, c.ShaderArena());
  globalNameFlags = 0;
  BitVector* written = BitVector::Create(c.registerCounter + 1, c.PassArena());
  IrBlock* function = nullptr;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (b->IsEntry() || b->IsSubrEntry() || !function) function = b;
    b->functionEntry = function;
    written->ClearAll();
    if (!b->startMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked)) MarkConstantReads(i, written);
  }
  c.PassArena()->Free(written);
}

void ShaderGraph::MarkConstantReads(IrInst* i, BitVector* written) {
  CompileContext& c = *context;
  auto slotOf = [&](VirtualReg* r) -> int32_t {
    if (!r || r->serial > c.registerCounter) return -1;
    r->globalNameBit = int32_t(r->serial);
    return r->globalNameBit;
  };
  auto read = [&](VirtualReg* r) {
    const int32_t slot = slotOf(r);
    if (slot < 0) {
      if (r && r->type == 49) {
        globalNameFlags |= 1;
        r->flags |= kRegReadBeforeWrite;
      }
      return;
    }
    if (written->Test(uint32_t(slot))) return;
    globalNames->Set(uint32_t(slot));
    r->flags |= kRegReadBeforeWrite;
    if (r->type == 49) globalNameFlags |= 1;
  };
  for (uint32_t s = 1; s <= i->sourceCount; ++s) read(i->OperandReg(s));
  VirtualReg* d = i->defFlag ? i->OperandReg(0) : nullptr;
  if (!d || i->TestFlag(kInstFixedA)) return;
  // A write that keeps components of the value before it reads that value first.
  bool whole = !i->TestFlag(kInstTrailingSource) && !i->DescHas(kFb3, 0x08);
  for (uint32_t k = 0; k < 4; ++k) whole = whole && i->DestWritesComponent(k);
  if (!whole) read(i->DescHas(kFb3, 0x08) && i->sourceCount >= 3 && i->OperandReg(3) ? i->OperandReg(3) : d);
  if (const int32_t slot = slotOf(d); slot >= 0) written->Set(uint32_t(slot));
}
