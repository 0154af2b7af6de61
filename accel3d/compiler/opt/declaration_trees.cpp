// Duplication of declaration trees: each declaration class gets its own copy of the definitions
// that feed list 0's declarations, sharing only fixed-register definitions.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
IrInst* At(const GrowArray* list, uint32_t i) {
  return list && i < list->size ? reinterpret_cast<IrInst*>(list->data[i]) : nullptr;
}

// Binds source j of the copy to the copied definition without the original's modifiers changing.
void BindCopiedSource(IrInst* user, uint32_t j, IrInst* def, bool keepUses) {
  user->SetSourceDefRaw(j, def);
  if (!keepUses) return;
  if (def->uses) def->uses->Append(W(user));
  def->AddUse();
}

}  // namespace

void ShaderGraph::DuplicateDeclarationTrees() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  GrowArray* list0 = declarationLists[0];
  const bool keepUses = KeepsUseLists();
  for (uint32_t k = 1; k <= 3; ++k) {
    GrowArray* listK = declarationLists[k];
    if (!listK) continue;
    // One copy per original and class: a definition read twice, or a cycle through a loop phi,
    // is copied once.
    GrowArray* copyOf = GrowArray::Create(arena, 8);
    GrowArray* from = GrowArray::Create(arena, 8);
    GrowArray* to = GrowArray::Create(arena, 8);
    for (uint32_t b = 0; b < listK->size; ++b) {
      IrInst* d0 = At(list0, b);
      if (!d0) continue;
      if (k == 1 && !d0->DescHas(kFb1, 0x20 | 0x40)) {
        if (d0->TestFlag(kInstInFixedList)) RemoveFixedDef(d0);
        d0->ClearFlag(kInstInFixedList);
        d0->ClearFlag(kInstPinnedDef);
      }
      IrInst* dk = At(listK, b);
      if (!dk || dk == d0 || !d0->block) continue;
      if (dk->block) dk->UnlinkFromBlock();
      dk->CopyFrom(*d0);
      dk->SetFlag(kInstLinked);
      dk->SetOperandNumberType(0, int32_t(dk->id), 0);
      d0->block->InsertInstrAfter(d0, dk);
      *copyOf->At(d0->id) = W(dk);
      from->Append(W(d0));
      to->Append(W(dk));
      while (from->size) {
        auto* x = reinterpret_cast<IrInst*>(from->data[--from->size]);
        auto* y = reinterpret_cast<IrInst*>(to->data[--to->size]);
        for (uint32_t j = 1; j <= x->sourceCount; ++j) {
          IrInst* s = x->SourceDef(j);
          if (!s || s->TestFlag(kInstFixedB) || !s->block) continue;
          IrInst* copy = At(copyOf, s->id);
          if (!copy) {
            copy = IrInst::Clone(s, c, false);
            copy->SetOperandNumberType(0, int32_t(copy->id), 0);
            s->block->InsertInstrAfter(s, copy);
            *copyOf->At(s->id) = W(copy);
            if (s->DescHas(kFb2, 0x40)) {
              copy->classData[1] = k;
              copy->classData[2] = 1;
            }
            from->Append(W(s));
            to->Append(W(copy));
          }
          BindCopiedSource(y, j, copy, keepUses);
        }
      }
    }
  }
}
