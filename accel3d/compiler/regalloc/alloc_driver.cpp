// The allocation driver: numbering, liveness, interference and coalescing, copy groups and
// colouring, repeated after each spill iteration until every value has a register; then the
// spill slots the entry block loads are numbered densely.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kSlotLoadOpcode = 295;

BitVector* CopyOf(const BitVector* v, uint32_t bits, BumpArena* arena) {
  BitVector* copy = BitVector::Create(bits, arena);
  for (uint32_t w = 0; v && w < v->wordCount && w < copy->wordCount; ++w) copy->words[w] = v->words[w];
  return copy;
}

void RestoreFrom(BitVector* set, const BitVector* saved) {
  if (!set || !saved) return;
  for (uint32_t w = 0; w < set->wordCount && w < saved->wordCount; ++w) set->words[w] = saved->words[w];
}

// The IR build sizes the graph's register sets by its own register count; a larger file (the
// IL-output target's 4,096) gets its further registers unused and free to hand out.
BitVector* CoveringFile(BitVector* v, uint32_t bits, BumpArena* arena) {
  if (!v || v->bitCount >= bits) return v;
  BitVector* wide = BitVector::Create(bits, arena);
  for (uint32_t n = 0; n < bits; ++n)
    if (n >= v->bitCount || v->Test(n)) wide->Set(n);
  return wide;
}

// Instructions taken out tentatively come back, from the end of the list.
void GiveBack(GrowArray* list, bool removeForGood, CompileContext& c) {
  while (list->size) {
    auto* i = reinterpret_cast<IrInst*>(list->data[--list->size]);
    i->SetFlag(kInstLinked);
    if (removeForGood) {
      // A move that ended its ALU group leaves the member before it ending the group and holding
      // the group's head mark, which the removal alone would not hand on.
      if (i->block) IrInst::DetachFromGroup(i);
      i->Remove(c);
      continue;
    }
    if (!i->TestFlag(kInstGroupHead)) continue;
    IrInst::NormaliseGroupHead(i);
    IrInst* after = IrInst::GroupTail(i)->NextInst();
    if (after && i->block && after != i->block->endMarker && after->DescHas(kFb0, 0x80) && IrInst::GroupHasHead(after))
      IrInst::ClearGroupHeads(after);
  }
}

// A compile must never end with two values that meet in one register, nor with a reader of a
// removed move finding another register than the one that holds what the move copied: either
// means the program and the tables went apart, and the compile ends with internal error 3
// rather than succeed.
bool ListsValue(RegAssigner* a, int32_t v, int32_t x) {
  const GrowArray* adjacency = a->Node(v)->adjacency;
  for (uint32_t k = 0; adjacency && k < adjacency->size; ++k)
    if (a->FindRep(int32_t(adjacency->data[k])) == x) return true;
  return false;
}

void CheckAssignment(RegAssigner* a, ShaderGraph* g, CompileContext& c) {
  const int32_t* table = g->physRegTable;
  const int32_t* classes = g->classTable;
  for (int32_t v = 0; v < a->valueCount; ++v) {
    if (a->FindRep(v) != v || classes[v] < 0 || table[v] < 0) continue;
    const int32_t width = a->Node(v)->width;
    GrowArray* adjacency = a->Node(v)->adjacency;
    for (uint32_t k = 0; width > 0 && adjacency && k < adjacency->size; ++k) {
      const int32_t e = a->FindRep(int32_t(adjacency->data[k]));
      if (e == v || e < 0 || e >= a->valueCount || classes[e] != classes[v] || table[e] < 0) continue;
      const int32_t other = a->Node(e)->width;
      if (other > 0 && table[v] < table[e] + other && table[e] < table[v] + width) {
        // A copy-group leader's list holds its members' neighbours as well: a single value inside
        // the run meets only the group value in its own register, which its own list names.
        if (width > 1 && other == 1 && !ListsValue(a, e, v + (table[e] - table[v]))) continue;
        c.Fail(kIcInternalCheck);
      }
    }
  }
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    for (IrInst* i = b->startMarker ? b->startMarker->NextInst() : nullptr; i && i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked)) continue;
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        IrInst* read = i->SourceDef(s);
        if (!read || read->TestFlag(kInstLinked) || !read->IsMoveLike() || !read->IsAllocatableDef()) continue;
        // Each component the move wrote comes from the instruction that writes it in the end,
        // which need not be the move's source: a partial write leaves the components it keeps
        // to its trailing chain, in the registers of their own writers (as the emitter reads them).
        const int32_t r = g->AssignedRegister(read);
        for (uint32_t k = 0; k < 4; ++k) {
          uint32_t at = k;
          IrInst* held = read->DestWritesComponent(k) ? IrInst::FindChannelDef(read, k, &at) : nullptr;
          if (!held || !held->IsAllocatableDef() || held->DescHas(kFb4, 0x04)) continue;
          if (g->AssignedRegister(held) != r) c.Fail(kIcInternalCheck);
        }
      }
    }
  }
}

}  // namespace

void ShaderGraph::AllocateRegisters() { context->target->AllocateRegisters(this); }

void ChipInfo::AllocateRegisters(ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (const int32_t file = RegisterIndexLimit(c); file > 0) {
    g->unusedRegs = CoveringFile(g->unusedRegs, uint32_t(file), c.ShaderArena());
    g->allocatableRegs = CoveringFile(g->allocatableRegs, uint32_t(file), c.ShaderArena());
  }
  g->MapIndexedTemps();
  GrowArray* copyGroups = GrowArray::Create(c.PassArena(), 2);
  g->RunTargetRegisterHooks(copyGroups);
  if (!((capabilityFlags & 0x1000000) && !(capabilityFlags & 0x2000000))) g->PinClassRegisterValues();
  g->CompactVirtualValues();
  // The hooks numbered their groups before the compaction closed the gaps below them.
  RenumberCopyGroups(g, copyGroups);
  c.highestVirtualValue = g->FindHighestVirtualValue();
  g->ResetRegisterTables();
  if (c.highestVirtualValue == -1) return;

  g->flags[0] |= kGraphAllocating;
  g->spareArrayDecl = nullptr;
  g->spillStoreCounter = 0;
  const int32_t limit = RegisterIndexLimit(c);
  BitVector* savedUnused = CopyOf(g->unusedRegs, uint32_t(limit), c.ShaderArena());
  BitVector* savedAllocatable = CopyOf(g->allocatableRegs, uint32_t(limit), c.ShaderArena());
  BumpArena* pass = c.PassArena();
  GrowArray* removedA = GrowArray::Create(pass, 2);
  GrowArray* removedB = GrowArray::Create(pass, 2);
  g->ComputeNestLevels();
  g->MarkReloadableGroups();
  IrBlock** nestOrder = g->OrderBlocksByNestLevel();
  int32_t threshold = 0;
  bool retry = false;

  for (bool spilled = true; spilled;) {
    auto* a = ArenaNew<RegAssigner>(pass);
    a->Construct(g, c);
    g->assigner = a;
    g->NumberValuesByClass(retry, c);
    ComputeLiveness(a, g, 0, c);
    if (retry) a->MarkUnspillable();
    CoalesceRegisters(a, g, retry, removedA, removedB, nestOrder, c);
    g->FreeBlockLiveSets();
    if (copyGroups->size) {
      a->ProcessCopyGroups(copyGroups);
      if (retry) a->MarkUnspillable();
    }
    if (copyGroups->size || retry) a->ComputeSpillCosts(c);
    spilled = a->AssignRegisters(retry);
    retry = spilled;
    if (spilled) {
      if (!(g->flags[0] & kGraphSpillTables)) {
        g->PlaceSpillPartners(c);
        threshold = a->FixedClassCount(0);
        g->spareSlots = BitVector::Create(kSpillSlotCount, c.ShaderArena());
        std::memset(g->spareSlots->words, 0xFF, g->spareSlots->wordCount * sizeof(uint32_t));
        // The graph keeps the table past this call, so it lives with the graph.
        g->spillReloads = static_cast<IrInst**>(c.ShaderArena()->AllocZeroed(kSpillSlotCount * 4, sizeof(IrInst*)));
        g->flags[0] |= kGraphSpillTables;
      }
      const int32_t count = int32_t(a->SpillCount());
      if (count > c.maxSpilledValues) c.maxSpilledValues = count;
      if (count == 0 && threshold <= 0) c.Fail(kIcInternalCheck);
      if (g->spillIterations >= c.spillIterationLimit) c.Fail(kIcInternalCheck);
      ++g->spillIterations;
      GiveBack(removedA, false, c);
      GiveBack(removedB, false, c);
      InsertSpillCode(g, a);
      LegaliseAluClauses(g, a, 0, 0);
      RestoreFrom(g->unusedRegs, savedUnused);
      RestoreFrom(g->allocatableRegs, savedAllocatable);
      g->ReleaseFixedValues(a, count > 0, &threshold);
      g->ResetRegisterTables();
    } else {
      CheckAssignment(a, g, c);
      GiveBack(removedA, true, c);
      GiveBack(removedB, true, c);
    }
    a->Destroy();
    g->assigner = nullptr;
    ArenaDelete(a);
  }

  if (g->spillIterations > 0) {
    auto* map = static_cast<int32_t*>(pass->Alloc(kSpillSlotCount * sizeof(int32_t)));
    std::memset(map, 0xFF, kSpillSlotCount * sizeof(int32_t));
    IrInst* spare = g->EnsureSpareRegister();
    int32_t next = 0;
    IrBlock* entry = g->entryBlock;
    for (IrInst* i = entry && entry->startMarker ? entry->startMarker->NextInst() : nullptr; i && i != entry->endMarker;
         i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked) || i->Opcode() != kSlotLoadOpcode ||
          i->classData[0] != spare->classData[kArrayDeclIndexWord])
        continue;
      const uint32_t slot = i->classData[1];
      if (slot >= kSpillSlotCount) c.Fail(kIcInternalCheck);
      if (map[slot] < 0) map[slot] = next++;
      i->classData[1] = uint32_t(map[slot]);
      i->ops[0].number = map[slot];
    }
    g->spillSlotCount = next;
    g->SetInstrSlot(spare, uint32_t(next));
    g->spilledProgram = 1;
    pass->Free(map);
  }
  pass->Free(removedB);
  pass->Free(removedA);
}
