// The IR build does not yet fix the shader's inputs to the registers the hardware delivers them
// in; until it does, the corpus runs place every input declaration of the program in its own
// register, from 0 up in program order (one register per input register), as fixed values.
#pragma once

#include <cstring>
#include <map>
#include <utility>

#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "shader_graph.h"

namespace corpus {

inline void PinInputs(ShaderGraph* g) {
  // The graph's register sets, all free, as the IR build leaves them before it fixes anything.
  if (!g->unusedRegs) {
    BumpArena* arena = g->context->ShaderArena();
    g->unusedRegs = BitVector::Create(128, arena);
    g->allocatableRegs = BitVector::Create(128, arena);
    std::memset(g->unusedRegs->words, 0xFF, 16);
    std::memset(g->allocatableRegs->words, 0xFF, 16);
  }
  std::map<std::pair<int32_t, int32_t>, int32_t> registers;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
      const int32_t type = i->OperandRegType(0);
      if (!i->TestFlag(kInstLinked) || !i->IsAllocatableDef() || type <= 1 || i->TestFlag(kInstPrecoloured)) continue;
      auto [it, added] = registers.insert({{type, i->ops[0].number}, int32_t(registers.size())});
      i->ops[0].number = it->second;
      i->SetFlag(kInstPrecoloured);
      if (added) g->MarkPhysRegUsed(uint32_t(it->second));
    }
  }
}

}  // namespace corpus
