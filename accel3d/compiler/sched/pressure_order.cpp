// Bottom-up reordering of a block by register need, so that the list scheduler starts from a
// low-pressure order: of an instruction's operands, the one with the larger need minus weight
// is computed first, and a value with several in-block readers weighs less per reader.
#include "pre_analyses.h"

#include "arena.h"
#include "compile_context.h"
#include "sched_internal.h"
#include "shader_graph.h"
#include "virtual_reg.h"

#include <algorithm>
#include <utility>

// A block without a start marker counts as small, and the walk stops at the third instruction, so
// a long block costs no more than a short one.
bool PreBlockIsLarge(const IrBlock* block) {
  if (!block->startMarker) return false;
  uint32_t n = 0;
  for (IrListNode* p = SchedFirstInstr(block); !SchedAtEnd(block, p); p = p->next)
    if (++n > 2) return true;
  return false;
}

uint32_t PreNumberBlock(IrBlock* block) {
  uint32_t n = 0;
  for (IrListNode* p = SchedFirstInstr(block); !SchedAtEnd(block, p); p = p->next) static_cast<IrInst*>(p)->spare[0] = n++;
  return n;
}

int32_t PreSourceIndex(const IrInst* i, uint32_t k, const IrBlock* block, IrInst* const* insts, uint32_t count) {
  IrInst* d = i->SourceDef(k);
  if (!d || d->block != block) return -1;
  uint32_t n = d->spare[0];
  return n < count && insts[n] == d ? int32_t(n) : -1;
}

// The loop runs to sourceCount, not SourceCount(), so a trailing source that the descriptor leaves
// out still counts as a read and keeps its definition above the reader.
uint32_t PreSourceDefs(const IrInst* i, const IrBlock* block, IrInst* const* insts, uint32_t count, int32_t* out) {
  uint32_t found = 0;
  for (uint32_t k = 1; k <= i->sourceCount; ++k) {
    int32_t d = PreSourceIndex(i, k, block, insts, count);
    if (d < 0) continue;
    bool seen = false;
    for (uint32_t j = 0; j < found && !seen; ++j) seen = out[j] == d;
    if (!seen) out[found++] = d;
  }
  return found;
}

namespace {

// One block's working set. The scratch array is shared, so the indexes from one PreSourceDefs call
// are gone after the next.
struct PressureState {
  IrBlock* block;
  PressureRecord* records;
  IrInst** insts;
  uint32_t count;
  int32_t* scratch;  // room for the most sources of one instruction

};

bool TakesRegister(const IrInst* i) {
  return RegTypeIsAllocatable(i->OperandRegType(0)) && !(i->flags[0] & (kIfFixedA | kIfFixedB)) && !i->DescHas(kFb4, 0x04);
}

float RecordKey(const PressureRecord& r) { return r.need - r.weight; }

// Walks in program order, so a definition earlier in the block has its final need and weight by
// the time a reader sums them. The users counts must be complete beforehand.
void ComputeNeeds(PressureState& s, GrowArray* roots) {
  for (uint32_t n = 0; n < s.count; ++n) {
    IrInst* i = s.insts[n];
    PressureRecord& r = s.records[n];
    // Operands by need - weight, largest first; a stable insertion sort keeps equal ones in source order.
    uint32_t k = PreSourceDefs(i, s.block, s.insts, s.count, s.scratch);
    for (uint32_t j = 1; j < k; ++j)
      for (uint32_t m = j; m > 0 && RecordKey(s.records[s.scratch[m - 1]]) < RecordKey(s.records[s.scratch[m]]); --m)
        std::swap(s.scratch[m - 1], s.scratch[m]);
    // Two leaves with one reader each have need 0 and weight 1, so o goes 0, 1, 2 and the
    // instruction needs 2. If both leaves had two readers, their weights of 0.5 would bring it to
    // 1.
    float o = 0.0f;
    for (uint32_t j = 0; j < k; ++j) {
      const PressureRecord& d = s.records[s.scratch[j]];
      o = std::max(d.need, o + d.weight);
    }
    r.need = o;
    // Without readers the weight keeps the zero from the allocation, which also avoids dividing by
    // zero.
    if (r.users > 0 && TakesRegister(i)) r.weight = 1.0f / float(r.users);
    // Unread instructions start the bottom-up walk. Phis and those with the 0x18 descriptor bits
    // are left out, so they keep their place above the region.
    if (r.users == 0 && !i->IsPhi() && !i->DescHas(kFb1, 0x18)) roots->Append(uintptr_t(i));
  }
}

}  // namespace

// Equal keys go in front, so the later of two equal roots is taken first.
IrInst* ShaderGraph::InsertByPressureKey(const PressureRecord* records, IrInst* inst, IrBlock* block, IrInst* regionStart,
                                         IrInst* regionEnd) {
  // The region runs from smallest key to largest. With keys 0, 1, 3 and a new key 1, the scan
  // stops at the old 1 and the new instruction goes before it.
  const float key = records[inst->spare[0]].need - records[inst->spare[0]].weight;
  IrInst* at = regionStart;
  while (at != regionEnd && records[at->spare[0]].need - records[at->spare[0]].weight < key) at = at->NextInst();
  inst->Unlink();
  block->InsertInstrBefore(at, inst);
  // The caller must take the returned start, since an instruction put at the front, or into an
  // empty region, becomes the new first one.
  return at == regionStart ? inst : regionStart;
}

void ShaderGraph::ReorderBlockForPressure(IrBlock* block) {
  BumpArena* arena = context->PassArena();
  PressureState s{block, nullptr, nullptr, PreNumberBlock(block), nullptr};
  if (s.count == 0) return;
  s.records = static_cast<PressureRecord*>(arena->AllocZeroed(s.count, sizeof(PressureRecord)));
  s.insts = static_cast<IrInst**>(arena->AllocZeroed(s.count, sizeof(IrInst*)));
  uint32_t maxSources = 1;
  {
    uint32_t n = 0;
    for (IrListNode* p = SchedFirstInstr(block); !SchedAtEnd(block, p); p = p->next, ++n) {
      auto* i = static_cast<IrInst*>(p);
      s.insts[n] = i;
      s.records[n].inst = i;
      if (i->sourceCount + 1 > maxSources) maxSources = i->sourceCount + 1;
    }
  }
  s.scratch = static_cast<int32_t*>(arena->AllocZeroed(maxSources, sizeof(int32_t)));
  // This pass has to finish before ComputeNeeds, which divides by users. The main loop later
  // counts the same field down, while need and weight stay as computed.
  for (uint32_t n = 0; n < s.count; ++n) {
    uint32_t k = PreSourceDefs(s.insts[n], block, s.insts, s.count, s.scratch);
    for (uint32_t j = 0; j < k; ++j) ++s.records[s.scratch[j]].users;
  }
  GrowArray* roots = GrowArray::Create(arena, 4);
  ComputeNeeds(s, roots);

  // The ready region is the run directly above p; everything from p down is final.
  IrInst* p = block->endMarker;
  IrInst* start = p;
  for (uint32_t j = 0; j < roots->size; ++j) start = InsertByPressureKey(s.records, reinterpret_cast<IrInst*>(roots->data[j]), block, start, p);
  GrowArray* ready = GrowArray::Create(arena, 4);
  // Takes the front of the region, the smallest key, and makes it the next final instruction.
  // Larger keys are taken later and so end up higher, which means they are computed earlier.
  while (start != p) {
    IrInst* c = start;
    IrInst* next = c->NextInst();
    // With region a, b above p, a moves directly above p, leaving b, a, p, and b is the new start.
    // A lone instruction already sits there, so start becomes equal to the new p and the region is
    // empty.
    if (next != p) {
      c->Unlink();
      block->InsertInstrBefore(p, c);
      start = next;
    } else {
      start = c;
    }
    p = c;
    ready->size = 0;
    uint32_t k = PreSourceDefs(c, block, s.insts, s.count, s.scratch);
    for (uint32_t j = 0; j < k; ++j) {
      PressureRecord& d = s.records[s.scratch[j]];
      // At zero, all in-block readers lie at or below p, so the definition may be inserted above p
      // without passing one of them. A phi stays where it is.
      if (--d.users == 0 && !d.inst->IsPhi()) ready->Append(uintptr_t(d.inst));
    }
    for (uint32_t j = 0; j < ready->size; ++j) start = InsertByPressureKey(s.records, reinterpret_cast<IrInst*>(ready->data[j]), block, start, p);
  }
  for (GrowArray* a : {ready, roots}) {
    arena->Free(a->data);
    arena->Free(a);
  }
  arena->Free(s.scratch);
  arena->Free(s.insts);
  arena->Free(s.records);
}

void ShaderGraph::ReorderForPressure() {
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (PreBlockIsLarge(b)) ReorderBlockForPressure(b);
  }
}
