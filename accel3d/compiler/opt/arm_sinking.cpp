// Sinking into conditional arms: a move or a memory access computed in a block that always runs
// moves into the one if arm that holds all of its users, so the other arm does not pay for it. A
// sunk memory instruction is gathered with the operands only it needs into an ANY block at the
// head of its arm, and every enclosing if mirrors that block at the end of its other arm.
#include "compile_context.h"
#include "component_passes.h"

using namespace component_passes;

namespace {

constexpr uint32_t kBlockNoSinking = 0x40;
constexpr uint32_t kBlockNoSinkInto = 0x800;
constexpr uint32_t kInstKeptInPlace = 16;  // 0x10000

// The region blocks around a block, innermost first: the block, then each enclosing header.
uint32_t RegionChain(IrBlock* b, IrBlock** out, uint32_t max) {
  uint32_t n = 0;
  while (b && n < max) {
    out[n++] = b;
    if (b->IsEntry() || b->IsSubrEntry()) break;
    b = ShaderGraph::OuterRegionHeader(b);
  }
  return n;
}

constexpr uint32_t kMaxDepth = 64;

IrBlock* CommonRegion(IrBlock* a, IrBlock* b) {
  if (a == b) return a;
  IrBlock* ca[kMaxDepth];
  IrBlock* cb[kMaxDepth];
  const uint32_t na = RegionChain(a, ca, kMaxDepth), nb = RegionChain(b, cb, kMaxDepth);
  for (uint32_t j = 0; j < nb; ++j)
    for (uint32_t i = 0; i < na; ++i)
      if (ca[i] == cb[j]) return ca[i];
  return nullptr;
}

// The block a user reads the value in: a phi reads it at the end of the matching predecessor.
IrBlock* UseBlock(const IrInst* user, const IrInst* def) {
  if (!user->IsPhi()) return user->block;
  for (uint32_t k = 1; k <= user->sourceCount; ++k)
    if (user->SourceDef(k) == def) return user->block->Predecessor(k - 1);
  return nullptr;
}

bool SinkAllowedInto(IrBlock* t) {
  for (IrBlock* b = ShaderGraph::OuterRegionHeader(t); b; b = ShaderGraph::OuterRegionHeader(b)) {
    if (b->IsIfHeader() || (b->flags & kBlockNoSinking)) return !(b->flags & kBlockNoSinkInto);
    if (b->IsEntry() || b->IsSubrEntry()) break;
  }
  return false;
}

constexpr uint32_t kInstMovedWithWrap = 32 + 11;  // second flag word 0x800
constexpr uint32_t kMaxWrapDepth = 64;

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void PlaceLike(IrBlock* made, const IrBlock* model) {
  made->graph = model->graph;
  made->loopDepth = model->loopDepth;
  made->nestLevel = model->nestLevel;
  made->functionEntry = model->functionEntry;
}

struct Wrapper {
  ShaderGraph* g;
  CompileContext& c;
  GrowArray* recorded;  // pairs: a block holding marked instructions, its ANY block
  uint8_t* seen;
  uint32_t seenCount;

  static IrBlock* ArmStart(IrBlock* h, bool thenArm) { return h->Successor(thenArm ? 0 : 1); }

  // The ANY block at the head of the arm of h that holds m.
  AnyBlock* AnyFor(IrBlock* h, bool thenArm) {
    IrBlock* e = ArmStart(h, thenArm);
    if (e->IsAny()) return static_cast<AnyBlock*>(e);
    auto* a = IrBlock::New<AnyBlock>(c);
    PlaceLike(a, e);
    IrBlock::SplitEdge(h, e, a);
    if (h->IsIfHeader()) {
      auto* ih = static_cast<IfHeaderBlock*>(h);
      if (ih->thenArm == e) ih->thenArm = a;
      if (ih->elseArm == e) ih->elseArm = a;
    }
    g->InsertBlockBefore(e, a);
    return a;
  }

  // A MIRROR of a at the end of the other arm of h, unless one is there.
  void Mirror(IrBlock* h, bool thenArm, AnyBlock* a) {
    IrBlock* other = ArmStart(h, !thenArm);
    if (!other) return;
    IrBlock* from = h;
    IrBlock* to = other;
    if (!other->IsIfFooter()) {
      bool leaves = false;
      from = IrBlock::FindRunEnd(other, &leaves);
      if (!from || leaves || !from->SuccessorCount()) return;
      to = from->Successor(0);
    }
    if (from->IsMirror() && from->Partner() == a) return;
    if (to->IsMirror() && to->Partner() == a) return;
    auto* m = IrBlock::New<MirrorBlock>(c);
    PlaceLike(m, from);
    m->partner = a;
    IrBlock::SplitEdge(from, to, m);
    g->InsertBlockAfter(from, m);
  }

  bool UsedOnlyWithin(const IrInst* d, const IrBlock* a, const IrBlock* home) const {
    if (!d->uses || d->uses->size != d->PendingUses()) return false;
    for (uint32_t u = 0; u < d->uses->size; ++u) {
      auto* user = reinterpret_cast<const IrInst*>(d->uses->data[u]);
      if (user->block != a && user->block != home) return false;
    }
    return true;
  }
  static bool Allocatable(const IrInst* d) { return d && d->IsAllocatableDef(); }

  void Record(IrBlock* home, AnyBlock* a) {
    for (uint32_t k = 0; k + 1 < recorded->size; k += 2)
      if (recorded->data[k] == W(home) && recorded->data[k + 1] == W(a)) return;
    recorded->Append(W(home));
    recorded->Append(W(a));
  }

  // The instruction moves or is marked: what it reads comes from outside unless gathered too.
  void Takes(IrInst* d, AnyBlock* a, GrowArray* stack) {
    for (uint32_t k = 1; k <= d->sourceCount; ++k) {
      IrInst* s = d->SourceDef(k);
      if (!Live(s)) continue;
      if (Allocatable(s)) a->AppendUniqueToListA(W(s));
      stack->Append(W(s));
    }
    a->RemoveFromListA(W(d));
    a->AppendUniqueToListB(W(d));
  }

  void Wrap(IrInst* m) {
    bool thenArm = false;
    IrBlock* h = IrBlock::FindEnclosingHeader(m->block, &thenArm);
    if (!h || !h->IsIfHeader() || !ArmStart(h, thenArm)) return;
    AnyBlock* a = AnyFor(h, thenArm);
    bool arm = thenArm;
    for (uint32_t depth = 0; h && depth < kMaxWrapDepth; ++depth) {
      Mirror(h, arm, a);
      h = IrBlock::FindEnclosingHeader(h, &arm);
      if (h && !h->IsIfHeader()) break;
    }
    IrBlock* home = m->block;
    // The instruction itself goes with its operands.
    m->SetFlag(kInstMovedWithWrap);
    Record(home, a);
    GrowArray* stack = GrowArray::Create(c.PassArena(), 2);
    Takes(m, a, stack);
    while (stack->size) {
      auto* d = reinterpret_cast<IrInst*>(stack->data[--stack->size]);
      if (d->id >= seenCount || seen[d->id]) continue;
      seen[d->id] = 1;
      if (d->block == a || d->TestFlag(kInstPinnedDef) || d->IsPhi() || d->block == g->entryBlock ||
          d->DescHas(kFb4, 0x04) || !d->block)
        continue;
      if (!UsedOnlyWithin(d, a, home)) {
        if (Allocatable(d)) a->AppendUniqueToListA(W(d));
        continue;
      }
      if (d->block == home) {
        d->SetFlag(kInstMovedWithWrap);
        Record(home, a);
      } else {
        d->UnlinkFromBlock();
        a->PrependInstr(d);
        d->SetFlag(kInstLinked);
      }
      Takes(d, a, stack);
    }
    OrderAny(a);
  }

  // Gathered definitions come from several places: each follows what it reads of the block.
  void OrderAny(IrBlock* a) {
    GrowArray* left = GrowArray::Create(c.PassArena(), 2);
    ForEachInst(a, [&](IrInst* i) { left->Append(W(i)); });
    for (uint32_t k = 0; k < left->size; ++k) reinterpret_cast<IrInst*>(left->data[k])->UnlinkFromBlock();
    auto pending = [&](const IrInst* i) {
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        for (uint32_t k = 0; k < left->size; ++k)
          if (left->data[k] && i->SourceDef(s) == reinterpret_cast<IrInst*>(left->data[k])) return true;
      return false;
    };
    for (uint32_t placed = 0, rounds = 0; placed < left->size && rounds <= left->size; ++rounds) {
      for (uint32_t k = 0; k < left->size; ++k) {
        auto* i = reinterpret_cast<IrInst*>(left->data[k]);
        if (!i || pending(i)) continue;
        a->AppendInstr(i);
        i->SetFlag(kInstLinked);
        left->data[k] = 0;
        ++placed;
      }
    }
    for (uint32_t k = 0; k < left->size; ++k)  // a cycle cannot be ordered; keep what is left
      if (auto* i = reinterpret_cast<IrInst*>(left->data[k])) {
        a->AppendInstr(i);
        i->SetFlag(kInstLinked);
      }
  }

  // Marked instructions follow, in order, to the end of their ANY block.
  void MoveMarked() {
    for (uint32_t k = 0; k + 1 < recorded->size; k += 2) {
      auto* home = reinterpret_cast<IrBlock*>(recorded->data[k]);
      auto* a = reinterpret_cast<IrBlock*>(recorded->data[k + 1]);
      ForEachInst(home, [&](IrInst* i) {
        if (!Live(i) || !i->TestFlag(kInstMovedWithWrap)) return;
        i->UnlinkFromBlock();
        a->AppendInstr(i);
        i->SetFlag(kInstLinked);
      });
    }
  }
};

}  // namespace

// Whether a block lies in an arm of some if: the walk out through the enclosing regions skips
// whole nested ifs and loops and stops at the stop block or a subroutine entry.
bool IrBlock::IsInsideIfArm(IrBlock* block, IrBlock* stop) {
  if (!block || block == stop || block->IsEntry() || block->IsSubrEntry()) return false;
  IrBlock* b = block;
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    b = ShaderGraph::OuterRegionHeader(b);
    if (!b || b == stop || b->IsEntry() || b->IsSubrEntry()) return false;
    if (b->IsIfHeader()) return true;
  }
  return false;  // deeper than any region we place into: leave the code where it is
}

IrBlock* IrInst::SinkTargetBlock() {
  IrInst* d = this;
  const uint32_t pending = d->PendingUses();
  // Users that the list does not show exactly cannot be placed: leave the value where it is.
  if (!pending || !d->uses || d->uses->size != pending) return nullptr;
  IrBlock* result = nullptr;
  for (uint32_t u = 0; u < d->uses->size; ++u) {
    auto* user = reinterpret_cast<IrInst*>(d->uses->data[u]);
    IrBlock* b = Live(user) ? UseBlock(user, d) : nullptr;
    if (!b || b->IsSubrEntry() || (b->flags & kBlockNoSinking)) return nullptr;
    if (b->IsIfHeader()) b = b->Predecessor(0);
    if (!b) return nullptr;
    result = result ? CommonRegion(result, b) : b;
    if (!result) return nullptr;
  }
  if (result->SuccessorCount() > 1) result = result->Predecessor(0);
  if (!result || result == d->block) return nullptr;
  return IrBlock::IsInsideIfArm(result, d->block->graph ? d->block->graph->entryBlock : nullptr) ? result : nullptr;
}

void ShaderGraph::SinkIntoArmsPass() {
  const uint32_t n = context->nextInstrId + 1;
  auto* stamped = static_cast<uint8_t*>(context->PassArena()->AllocZeroed(n, 1));
  GrowArray* memory = GrowArray::Create(context->PassArena(), 2);
  ForEachBlock(this, [&](IrBlock* b) {
    if (b == entryBlock || !IrBlock::IsInsideIfArm(b, entryBlock) || !b->startMarker) return;
    for (IrListNode* node = b->endMarker->prev; node && node != b->startMarker;) {
      auto* i = static_cast<IrInst*>(node);
      node = node->prev;
      if (!Live(i)) continue;
      for (uint32_t k = 1; k <= i->sourceCount; ++k) {
        IrInst* d = i->SourceDef(k);
        if (!Live(d) || d->id >= n || stamped[d->id] || !d->block || !(d->block->flags & kBlockNoSinking)) continue;
        if (d->TestFlag(kInstKeptInPlace) || d->TestFlag(kInstPinnedDef)) continue;
        if (!d->IsMoveLike() && !d->DescHas(kFb0, 0x20)) continue;
        stamped[d->id] = 1;
        IrBlock* t = d->SinkTargetBlock();
        if (!t || t == d->block || !SinkAllowedInto(t)) continue;
        d->UnlinkFromBlock();
        t->PrependInstr(d);
        d->SetFlag(kInstLinked);
        if (d->IsMemoryOrFlagged()) memory->Append(reinterpret_cast<uintptr_t>(d));
      }
    }
  });
  if (!memory->size) return;
  const uint32_t count = context->nextInstrId + 1;
  Wrapper w{this, *context, GrowArray::Create(context->PassArena(), 2),
            static_cast<uint8_t*>(context->PassArena()->AllocZeroed(count, 1)), count};
  for (uint32_t k = 0; k < memory->size; ++k) w.Wrap(reinterpret_cast<IrInst*>(memory->data[k]));
  w.MoveMarked();
}

// ---- hoisting of memory reads ----

namespace {

constexpr uint32_t kDescMemoryAccess = 0x2;  // descriptor word bit 1
constexpr uint32_t kIrOpLoopCounterIndex = 127;
constexpr uint32_t kIrOpWhileLoop = 273;

// Stores, atomics, barriers and the other instructions kept for what they do to memory. IR 177
// writes the indexed temporaries, which no resource read sees; what reads them back (IR 176) never
// moves with a read.
bool MayWriteMemory(const IrInst* i) {
  const uint32_t op = i->Opcode();
  if (op == kIrOpIndexedDecl || (op >= 346 && op <= 348) || (op >= 350 && op <= 364) || op == 438 || op == 439)
    return true;
  if (i->DescHas(kFb6, 0x04)) return true;  // the class-24 family, made as fixed definitions
  return i->DescHas(kFb0, 0x20) && i->TestFlag(kInstInFixedList);
}

bool IsHoistableRead(const IrInst* i) {
  return i->desc && (i->desc->descriptorWord & kDescMemoryAccess) && !MayWriteMemory(i) &&
         !i->TestFlag(kInstInFixedList) && !i->TestFlag(kInstBranchRelation);
}

// The loop counter is an operand no definition shows: what reads it stays in its loop.
bool ReadsLoopCounter(const IrInst* i) {
  const uint32_t op = i->Opcode();
  if (op == kIrOpLoopControl || op == kIrOpLoopCounterIndex || op == kIrOpWhileLoop) return true;
  for (uint32_t k = 1; k <= i->sourceCount; ++k) {
    const int32_t type = i->OperandRegType(k);
    if (type == 62 || type == 63) return true;
  }
  return false;
}

// An operand that may go along with its read: it only computes its value from its sources.
bool MovesWithRead(const IrInst* d) {
  if (d->IsPhi() || d->TestFlag(kInstPinnedDef) || d->TestFlag(kInstKeptInPlace) || d->TestFlag(kInstInFixedList) ||
      d->TestFlag(kInstBranchRelation))
    return false;
  if (MayWriteMemory(d) || ReadsLoopCounter(d)) return false;
  if (d->DescHas(kFb1, 0x18) || d->DescHas(kFb3, 0x80) || d->DescHas(kFb4, 0x02)) return false;
  // Other memory and resource accesses keep their order against the stores.
  return !d->DescHas(kFb0, 0x20) || IsHoistableRead(d);
}

bool HasPhiUser(const IrInst* i) {
  // Users the list does not show may be phis.
  if (!i->uses || i->uses->size != i->PendingUses()) return i->PendingUses() != 0;
  for (uint32_t u = 0; u < i->uses->size; ++u)
    if (reinterpret_cast<const IrInst*>(i->uses->data[u])->IsPhi()) return true;
  return false;
}

// The first block of B's scope: its jump-table case, its subroutine or the program. Null when B
// opens that scope or is a subroutine's exit.
IrBlock* HoistDestination(IrBlock* b, IrBlock* entry) {
  uint32_t index = 0;
  if (IrBlock* table = IrBlock::FindEnclosingJumpTable(b, &index)) {
    IrBlock* first = index < table->SuccessorCount() ? table->Successor(index) : nullptr;
    return first == b ? nullptr : first;
  }
  if (IrBlock* subroutine = IrBlock::FindSubroutineEntry(b))
    return b == subroutine->Partner() ? nullptr : subroutine->Successor(0);
  return entry->Successor(0);
}

struct Hoister {
  ShaderGraph* g;
  uint8_t* collected;  // by instruction id, for one attempt
  uint32_t idCount;
  GrowArray* order;    // the attempt's instructions, each after the definitions it reads
  GrowArray* stack;    // pairs: instruction, next source
  GrowArray* writers;  // blocks holding a memory write

  // A write runs between the destination's end and the read unless it is in the destination, or
  // before it in the same function, or in the program while the destination is in a subroutine
  // (a call may run any subroutine, the program never runs inside one).
  bool WriteMayIntervene(IrBlock* dest) const {
    IrBlock* function = FunctionOf(dest);
    for (uint32_t k = 0; k < writers->size; ++k) {
      auto* w = reinterpret_cast<IrBlock*>(writers->data[k]);
      IrBlock* wf = FunctionOf(w);
      if (w == dest || (wf == function && w->Dominates(dest)) || (!wf && function)) continue;
      return true;
    }
    return false;
  }
  static IrBlock* FunctionOf(IrBlock* b) { return b->IsSubrEntry() ? b : IrBlock::FindSubroutineEntry(b); }

  bool Mark(IrInst* i) {
    if (i->id >= idCount || collected[i->id]) return false;
    collected[i->id] = 1;
    stack->Append(W(i));
    stack->Append(1);
    return true;
  }

  // Gathers the read and what it reads from its own block, depth first; every other operand must
  // already be there at the end of the destination.
  bool Collect(IrInst* read, IrBlock* home, IrBlock* dest) {
    order->size = stack->size = 0;
    if (!Mark(read)) return false;
    while (stack->size) {
      auto* i = reinterpret_cast<IrInst*>(stack->data[stack->size - 2]);
      uintptr_t& k = stack->data[stack->size - 1];
      if (k > i->sourceCount) {
        order->Append(W(i));
        stack->size -= 2;
        continue;
      }
      IrInst* d = i->SourceDef(uint32_t(k++));
      if (!d) continue;
      if (!Live(d) || !d->block) return false;
      if (d->block == home) {
        if (d->id >= idCount) return false;
        if (collected[d->id]) continue;
        if (!MovesWithRead(d)) return false;
        Mark(d);
      } else if (d->block != dest && !d->block->Dominates(dest)) {
        return false;  // defined between the destination and the read, or where it does not reach
      }
    }
    return true;
  }

  void Release() {
    for (uint32_t k = 0; k < order->size; ++k) collected[reinterpret_cast<IrInst*>(order->data[k])->id] = 0;
    for (uint32_t k = 0; k < stack->size; k += 2) collected[reinterpret_cast<IrInst*>(stack->data[k])->id] = 0;
  }

  // The end of the block, before the instructions that compute its branch condition.
  static IrListNode* EndOf(IrBlock* dest) {
    IrListNode* at = dest->endMarker;
    while (at->prev && at->prev != dest->startMarker && static_cast<IrInst*>(at->prev)->TestFlag(kInstBranchRelation))
      at = at->prev;
    return at;
  }

  void Move(IrBlock* dest) {
    IrListNode* at = EndOf(dest);
    for (uint32_t k = 0; k < order->size; ++k) {
      auto* i = reinterpret_cast<IrInst*>(order->data[k]);
      i->UnlinkFromBlock();
      dest->InsertInstrBefore(static_cast<IrInst*>(at), i);
      i->SetFlag(kInstLinked);
    }
  }

  void HoistFrom(IrBlock* b) {
    if (b == g->entryBlock || b->IsSubrEntry() || (b->flags & kBlockNoSinking) || !b->startMarker) return;
    IrBlock* dest = HoistDestination(b, g->entryBlock);
    if (!dest || dest == b || !dest->IsSimple() || !dest->endMarker || !dest->Dominates(b)) return;
    if (WriteMayIntervene(dest)) return;
    const bool inSubroutine = IrBlock::FindSubroutineEntry(b) != nullptr;
    ForEachInst(b, [&](IrInst* i) {
      if (!Live(i) || !IsHoistableRead(i) || ReadsLoopCounter(i)) return;
      // A header's condition stays with its branch.
      if (b->IsIfHeader() && static_cast<IfHeaderBlock*>(b)->condition == i) return;
      if (inSubroutine && HasPhiUser(i)) return;
      if (Collect(i, b, dest)) Move(dest);
      Release();
    });
  }
};

}  // namespace

// Every memory read, with what it computes from its own block, moves to the end of the first
// block of its scope, where it runs whatever arm is taken; the sinking that follows wraps the
// reads an arm alone needs.
void ShaderGraph::HoistMemoryReadsPass() {
  if (!entryBlock || !InSsa()) return;
  BumpArena* arena = context->PassArena();
  Hoister h{this,
            nullptr,
            context->nextInstrId + 1,
            GrowArray::Create(arena, 8),
            GrowArray::Create(arena, 8),
            GrowArray::Create(arena, 2)};
  bool reads = false;
  ForEachBlock(this, [&](IrBlock* b) {
    bool writes = false;
    ForEachInst(b, [&](IrInst* i) {
      if (!Live(i)) return;
      reads |= IsHoistableRead(i);
      writes |= MayWriteMemory(i);
    });
    if (writes) h.writers->Append(W(b));
  });
  if (!reads) return;
  h.collected = static_cast<uint8_t*>(arena->AllocZeroed(h.idCount, 1));
  // The earlier steps change the graph without keeping its dominators.
  ComputeDominators();
  ForEachBlock(this, [&](IrBlock* b) { h.HoistFrom(b); });
}
