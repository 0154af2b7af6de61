// Coalescing of the hardware generations: moves vanish where source and destination may share a
// register, and a source assembled from several definitions is merged into one register or gets
// a copy into a fresh value. Repeated until an iteration merges nothing.
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "swizzle.h"

using namespace regalloc;

namespace {

// MayCoalesceMove refuses a move that has either of these two types as its destination or source.
constexpr uint32_t kRegTypeThreadId = 83;
constexpr uint32_t kRegTypeNoCoalesce = 95;
constexpr uint32_t kPropAssembledSources = 0x20000;
constexpr uint32_t kBlockHeadPending = 0x4000;
constexpr uint32_t kInstPhiCopyMove = 30;   // 0x40000000: removed-move list A
constexpr uint32_t kInstSplitCopy = 31;     // 0x80000000

// A source that needs a copy of its own. Entries are only collected during an iteration and acted
// on after the last one, since a merge can change which sources still need splitting.
struct SplitEntry {
  IrInst* user;
  uint32_t source;
};

uint32_t ReadSourceCount(const IrInst* m) {
  return m->TestFlag(kInstTrailingSource) && m->sourceCount ? m->sourceCount - 1 : m->sourceCount;
}

// The allocatable writers of the components source s reads, in component order, without repeats.
uint32_t ChannelDefs(IrInst* m, uint32_t s, IrInst** out) {
  // out needs room for four entries, one per component at most. If A writes x and y and B writes
  // z, a read of xyz yields A, B and the count 2.
  uint32_t n = 0;
  IrInst* d = m->SourceDef(s);
  if (!d) return 0;
  const uint32_t mask = ReadMask(m, s);
  for (uint32_t k = 0; k < 4; ++k) {
    if (!(mask >> k & 1)) continue;
    uint32_t c = 0;
    IrInst* w = IrInst::FindChannelDef(d, k, &c);
    if (!w || !w->IsAllocatableDef()) continue;
    bool seen = false;
    for (uint32_t j = 0; j < n; ++j) seen = seen || out[j] == w;
    if (!seen) out[n++] = w;
  }
  return n;
}

// Guards the assigner's per-value tables, which FindRep and Merge index by value number.
bool InRange(const RegAssigner* a, const IrInst* d) { return ValueOf(d) >= 0 && ValueOf(d) < a->valueCount; }

int32_t SourceRegType(const IrInst* i, uint32_t s) {
  // The definition's type takes precedence; the operand's own type serves only when no definition
  // is attached.
  const IrInst* d = i->SourceDef(s);
  return d ? d->OperandRegType(0) : i->OperandRegType(s);
}

bool MayCoalesceMove(const IrInst* m) {
  if (!m->IsMoveLike() || !m->IsPlainIdentityDef() || m->TestFlag(kInstFixedA) || m->sourceCount < 1) return false;
  for (int32_t t : {m->OperandRegType(0), SourceRegType(m, 1)})
    if (t == int32_t(kRegTypeThreadId) || t == int32_t(kRegTypeNoCoalesce)) return false;
  return true;
}

// Merges b into a; true only when two different values became one.
bool Merge(RegAssigner* a, int32_t x, int32_t y) {
  // Two values that already share a representative answer false. A true answer therefore means one
  // value fewer, which is what lets the loop in CoalesceRegisters come to an end.
  const int32_t rx = a->FindRep(x), ry = a->FindRep(y);
  return rx != ry && a->Coalesce(rx, ry);
}

// Gives source s of user a fresh value, written by a copy directly in front of it. The copy covers
// the components the selector reads, less those without a definition. If xyz is read and z was
// never written, the copy writes and reads x and y alone.
void InsertSplitCopy(RegAssigner* a, ShaderGraph* g, IrInst* user, uint32_t s) {
  IrInst* d = user->SourceDef(s);
  IrInst* copy = a->InsertCopyBefore(user, d, g);
  const uint32_t sel = user->Operand(s)->Selector();
  uint32_t mask = WriteMask::FromSelectors(sel);
  uint32_t copySel = Swizzle::DefaultForMask(mask);
  for (uint32_t k = 0; k < 4; ++k) {
    if (reinterpret_cast<const uint8_t*>(&mask)[k] == 1) continue;
    uint32_t c = 0;
    if (IrInst::FindChannelDef(d, k, &c)) continue;
    // A component nobody defined is neither written nor read by the copy.
    reinterpret_cast<uint8_t*>(&mask)[k] = 1;
    reinterpret_cast<uint8_t*>(&copySel)[k] = 4;
  }
  copy->ops[0].SetSelector(mask);
  copy->SetOperandSwizzle(1, copySel);
  copy->SetFlag(kInstSpillCode);
  copy->SetFlag(kInstSplitCopy);
  user->SetSourceDef(s, copy, false);
}

}  // namespace

// Each iteration builds the interference, visits the blocks to merge values and drop moves, and
// repeats as long as something merged, since a merge can make further moves removable. Sources
// that could not be merged get copies at the end, after which clauses, liveness and interference
// are brought up to date.
void ChipInfoGen1::CoalesceRegisters(RegAssigner* a, ShaderGraph* g, bool retry, GrowArray* removedA,
                                     GrowArray* removedB, IrBlock** order, CompileContext& c) {
  g->allocPhase = 5;
  BumpArena* arena = c.PassArena();
  GrowArray* splits = GrowArray::Create(arena, 2);
  const int32_t* classes = g->classTable;
  bool merged = false, atLimit = false;
  for (;;) {
    // The counter lives in the graph, so a call that finds it above zero also starts by clearing
    // what an earlier run left. Split entries of the last iteration are dropped because this one
    // collects them again.
    if (g->coalesceIterations > 0) {
      a->ResetDegrees();
      a->ClearInterference();
      while (splits->size) arena->Free(reinterpret_cast<void*>(splits->data[--splits->size]));
    }
    BuildInterference(a, g, merged, c);
    merged = false;
    auto visit = [&](IrBlock* b) {
      if (!b->startMarker) return;
      bool headPending = false;
      for (IrInst* head = NextIn(b, b->startMarker); head;) {
        IrInst* tail = IrInst::GroupTailRaw(head);
        IrInst* after = NextIn(b, tail);
        IrInst* first = nullptr;
        const bool assembled = c.OpPropHasAny(head->Opcode(), kPropAssembledSources);
        // Dropped moves only lose their linked flag and stay in the list, so stepping on from m
        // remains possible.
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
          if (!m->TestFlag(kInstLinked) || m->IsPhi()) continue;
          if (!m->TestFlag(kInstAuxiliary)) {
            // Tracks the first surviving member of the group, which inherits the clause head if
            // the move that carried it is dropped. If there is none yet, headPending passes the
            // mark to the next survivor, even in a later group.
            if (!first) first = m;
            if (headPending) {
              IrInst::NormaliseGroupHead(m);
              headPending = false;
            }
          }
          IrInst* defs[4];
          for (uint32_t s = 1; assembled && s <= ReadSourceCount(m); ++s) {
            IrInst* d = m->SourceDef(s);
            if (!d || !d->IsAllocatableDef()) continue;
            const uint32_t n = ChannelDefs(m, s, defs);
            // Values that may share a register are merged into the first one. If they may not, a
            // source with two or more writers is noted for a copy.
            if (a->CanShareSourceRegs(m, s, false, true)) {
              for (uint32_t k = 1; k < n; ++k)
                if (InRange(a, defs[0]) && InRange(a, defs[k]) && Merge(a, ValueOf(defs[0]), ValueOf(defs[k]))) merged = true;
            } else if (n >= 2) {
              auto* e = static_cast<SplitEntry*>(arena->Alloc(sizeof(SplitEntry)));
              *e = {m, s};
              splits->Append(reinterpret_cast<uintptr_t>(e));
            }
          }
          // An iteration limit of zero or less turns off the removal of moves but not the handling
          // of assembled sources above.
          if (c.coalesceIterationLimit <= 0 || g->coalescedMoves >= c.coalescedMoveLimit || !MayCoalesceMove(m) ||
              !m->IsAllocatableDef() || !InRange(a, m))
            continue;
          const int32_t d = a->FindRep(ValueOf(m));
          const uint32_t n = ChannelDefs(m, 1, defs);
          if (m->TestFlag(kInstInsertedCopy) || !a->CanShareMoveRegs(m, retry, true) ||
              !a->CanShareSourceRegs(m, 1, retry, true)) {
            for (uint32_t k = 0; k < n; ++k) {
              if (!InRange(a, defs[k])) continue;
              const int32_t r = a->FindRep(ValueOf(defs[k]));
              // The move stays, but the preference asks for the same register on both sides. It is
              // recorded only for a destination that is not fixed and a source of the same class.
              if (d >= a->fixedCount && r != d && classes[r] == classes[d]) a->AddPreference(d, r);
            }
            continue;
          }
          for (uint32_t k = 1; k < n; ++k)
            if (InRange(a, defs[0]) && InRange(a, defs[k]) && Merge(a, ValueOf(defs[0]), ValueOf(defs[k]))) merged = true;
          for (uint32_t k = 0; k < n; ++k)
            if (InRange(a, defs[k]) && Merge(a, ValueOf(defs[k]), d)) merged = true;
          ++g->coalescedMoves;
          const bool wasHead = m->TestFlag(kInstGroupHead);
          // From here on the move is dead to the other walks. The caller receives it in one of the
          // two lists.
          m->ClearFlag(kInstLinked);
          m->ClearFlag(kInstGroupHead);
          if (first == m) first = nullptr;
          if (wasHead) {
            if (first) IrInst::NormaliseGroupHead(first);
            else headPending = true;
          }
          (m->TestFlag(kInstPhiCopyMove) ? removedA : removedB)->Append(reinterpret_cast<uintptr_t>(m));
        }
        head = after;
      }
      // headPending is still set when no surviving instruction followed the dropped head in this
      // block.
      if (!headPending) return;
      // The clause head fell off the block's end: the successors open their clause.
      for (uint32_t k = 0; k < b->SuccessorCount(); ++k) {
        IrBlock* succ = b->Successor(k);
        if (succ && succ->IsLoopFooter() && succ->Partner()) succ = succ->Partner();
        if (succ) succ->flags |= kBlockHeadPending;
      }
    };
    if (order) {
      uint32_t count = 0;
      for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) ++count;
      // The order array counts from 1, and a null entry ends it early.
      for (uint32_t k = 1; k <= count && order[k]; ++k) visit(order[k]);
    } else {
      for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) visit(static_cast<IrBlock*>(n));
    }
    ++g->coalesceIterations;
    if (!merged) break;
    for (int32_t v = 0; v < a->valueCount; ++v) a->FindRep(v);
    if (g->coalesceIterations >= c.coalesceIterationLimit) {
      // The last iteration merged values after its interference was built, so that has to be
      // rebuilt below.
      atLimit = true;
      break;
    }
  }
  if (splits->size) {
    // Room for one new value per entry has to exist before the copies are inserted.
    a->GrowBy(splits->size);
    while (splits->size) {
      auto* e = reinterpret_cast<SplitEntry*>(splits->data[--splits->size]);
      InsertSplitCopy(a, g, e->user, e->source);
      arena->Free(e);
    }
    // The copies make clauses longer, so their limits are checked again. This may create more
    // values, and the tables must grow for these too before liveness and interference are computed
    // anew.
    const int32_t h = LegaliseAluClauses(g, a, 0, 0);
    if (h > 0) a->GrowBy(uint32_t(h));
    a->ResetDegrees();
    a->ClearInterference();
    g->FreeBlockLiveSets();
    ComputeLiveness(a, g, 1, c);
    BuildInterference(a, g, true, c);
  } else if (atLimit && merged) {
    a->ResetDegrees();
    a->ClearInterference();
    BuildInterference(a, g, false, c);
  }
  arena->Free(splits);
}
