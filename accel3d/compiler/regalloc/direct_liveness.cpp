// Per-element liveness of the direct allocator: every block gets live-in, live-out and defined
// sets of 4 x values bits, element 4v + c standing for component c of value v.
#include <algorithm>
#include <functional>

#include "arena.h"
#include "compile_context.h"
#include "direct_alloc.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"

using regalloc::NextIn;

namespace {

constexpr uint32_t kReadsNoSources = 0x10000u;  // instruction flag: its sources hold no values to keep
constexpr uint32_t kComponentSelect = 0x20;     // descriptor byte 19: looked through, not read

BitVector* Vec(void* p) { return static_cast<BitVector*>(p); }

struct Walk {
  CompileContext& context;
  uint32_t values;
  const HeldElement* held;
  uint32_t heldCount;

  // Component c read through definition d: its element, -1 when no allocatable definition writes it.
  int32_t ElementRead(IrInst* d, uint32_t c, IrInst** writer) const {
    uint32_t at = 0;
    IrInst* h = d && c < 4 ? IrInst::FindChannelDef(d, c, &at) : nullptr;
    if (!h || !h->IsAllocatableDef()) return -1;
    const int32_t v = ValueOf(h);
    // A definition outside the numbering would be read as another value's element.
    if (v < 0 || uint32_t(v) >= values) context.Fail(kIcInternalCheck);
    *writer = h;
    return 4 * v + int32_t(at);
  }

  // Phi operands are read on the edge: they are live at the end of the block that sends them.
  void AddPhiEdgeReads(IrBlock* block, BitVector* edge) const {
    for (uint32_t s = 0; s < block->SuccessorCount(); ++s) {
      IrBlock* join = block->Successor(s);
      if (!join || !join->startMarker) continue;
      for (uint32_t p = 0; p < join->PredecessorCount(); ++p) {
        if (join->Predecessor(p) != block) continue;
        for (IrInst* phi = NextIn(join, join->startMarker); phi && phi->IsPhi(); phi = NextIn(join, phi)) {
          if (!phi->TestFlag(kInstLinked) || p + 1 > phi->sourceCount) continue;
          const IrOperand* o = phi->Operand(p + 1);
          for (uint32_t k = 0; o && k < 4; ++k) {
            IrInst* writer = nullptr;
            const int32_t e = phi->DestWritesComponent(k) ? ElementRead(phi->SourceDef(p + 1), o->selector[k], &writer) : -1;
            if (e >= 0) edge->Set(uint32_t(e));
          }
        }
      }
    }
  }

  template <class F>
  void ForHeld(IrInst* i, F f) const {
    const HeldElement* end = held + heldCount;
    const HeldElement* at =
        std::lower_bound(held, end, i, [](const HeldElement& h, IrInst* x) { return std::less<IrInst*>()(h.at, x); });
    for (; at < end && at->at == i; ++at) {
      if (at->element < 0 || uint32_t(at->element) >= 4 * values) context.Fail(kIcInternalCheck);
      f(uint32_t(at->element));
    }
  }

  // Group by group, reads before the group's definitions; a read of what the block or the group
  // itself defines is not upward-exposed.
  void LocalSets(IrBlock* block, BitVector* in, BitVector* defined) const {
    for (IrInst* head = NextIn(block, block->startMarker); head;) {
      IrInst* tail = IrInst::GroupTailRaw(head);
      IrInst* after = NextIn(block, tail);
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m)) {
        if (!m->TestFlag(kInstLinked) || m->IsPhi() || (m->flags[0] & kReadsNoSources) || m->DescHas(kFb3, kComponentSelect))
          continue;
        for (uint32_t s = 1; s <= m->sourceCount; ++s) {
          if (m->TestFlag(kInstTrailingSource) && s == m->sourceCount) continue;
          const IrOperand* o = m->Operand(s);
          for (uint32_t k = 0; o && k < 4; ++k) {
            IrInst* writer = nullptr;
            const int32_t e = ElementRead(m->SourceDef(s), o->selector[k], &writer);
            if (e >= 0 && !defined->Test(uint32_t(e)) && !IrInst::IsInGroupOf(writer, head)) in->Set(uint32_t(e));
          }
        }
      }
      // A held element defined in this group is taken out again with the group's definitions.
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
        ForHeld(m, [&](uint32_t e) {
          if (!defined->Test(e)) in->Set(e);
        });
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m)) {
        if (!m->TestFlag(kInstLinked) || !m->IsAllocatableDef()) continue;
        const int32_t v = ValueOf(m);
        if (v < 0 || uint32_t(v) >= values) context.Fail(kIcInternalCheck);
        for (uint32_t c = 0; c < 4; ++c)
          if (m->DestWritesComponent(c)) {
            defined->Set(4 * uint32_t(v) + c);
            in->Clear(4 * uint32_t(v) + c);
          }
      }
      head = after;
    }
  }
};

}  // namespace

void ComputeLivenessDirect(ShaderGraph& graph, bool skipPhiEdges) { ComputeLivenessDirect(graph, skipPhiEdges, nullptr, 0); }

void ComputeLivenessDirect(ShaderGraph& graph, bool skipPhiEdges, const HeldElement* held, uint32_t heldCount) {
  CompileContext& c = *graph.context;
  if (graph.flags[0] & kGraphLiveSets) graph.FreeBlockLiveSets();
  graph.flags[0] |= kGraphLiveSets;
  const int64_t bits = int64_t(graph.valueCount > 0 ? graph.valueCount : 0) * 4;
  if (bits > 0x7FFFFFFF) c.Fail(kIcOutOfMemory);
  BumpArena* arena = c.PassArena();
  const Walk walk{c, uint32_t(bits / 4), held, held ? heldCount : 0};
  IrBlock* last = nullptr;
  uint32_t blockCount = 0;
  for (IrListNode* n = graph.blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    last = b;
    ++blockCount;
    b->liveIn = BitVector::Create(uint32_t(bits), arena);
    b->liveOut = BitVector::Create(uint32_t(bits), arena);
    b->defined = BitVector::Create(uint32_t(bits), arena);
  }
  // Per block, the phi operands its successors receive from it.
  auto** edge = static_cast<BitVector**>(arena->AllocZeroed(blockCount + 1, sizeof(BitVector*)));
  uint32_t at = blockCount;
  for (IrListNode* n = last; n && n != &graph.blocks.head; n = n->prev) {
    auto* b = static_cast<IrBlock*>(n);
    --at;
    if (!skipPhiEdges) {
      edge[at] = BitVector::Create(uint32_t(bits), arena);
      walk.AddPhiEdgeReads(b, edge[at]);
      Vec(b->liveIn)->OrWith(edge[at]);
    }
    if (b->startMarker) walk.LocalSets(b, Vec(b->liveIn), Vec(b->defined));
  }
  // Backward: from the last block up, so that most successors are settled before their
  // predecessors; the order only changes how many passes it takes.
  for (bool changed = true; changed;) {
    changed = false;
    at = blockCount;
    for (IrListNode* n = last; n && n != &graph.blocks.head; n = n->prev) {
      auto* b = static_cast<IrBlock*>(n);
      BitVector* out = Vec(b->liveOut);
      --at;
      out->ClearAll();
      if (edge[at]) out->OrWith(edge[at]);
      for (uint32_t s = 0; s < b->SuccessorCount(); ++s)
        if (IrBlock* succ = b->Successor(s); succ && succ->liveIn) out->OrWith(Vec(succ->liveIn));
      changed |= BitVector::UpdateLiveIn(out, Vec(b->liveIn), Vec(b->defined));
    }
  }
  for (uint32_t k = 0; k < blockCount; ++k)
    if (edge[k]) arena->Free(edge[k]);
  arena->Free(edge);
}
