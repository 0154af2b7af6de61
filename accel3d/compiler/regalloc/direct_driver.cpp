// Register strategy 2 on SSA form: the phis become copies at the ends of their predecessors, the
// blocks are walked in reverse post-order with the register file as R four-component entries, values
// that share an entry become one union-find class, and the classes are coloured block by block.
// What does not fit the entries goes to the spare register's slots: a store after the value's
// definition, a reload in front of the use, which then reads the reload.
#include <algorithm>
#include <functional>
#include <cstring>
#include <utility>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "direct_alloc.h"
#include "direct_colour.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"

namespace {

using regalloc::NextIn;

constexpr uint32_t kIrOpCopy = 48;
constexpr uint32_t kGraphUseListsFlag = 0x40;
constexpr uint32_t kGraphRenamedFlag = 0x2;
constexpr int32_t kFinalPhase = 6;
constexpr uint32_t kReadsNoSources = 0x10000;
constexpr uint32_t kInstSplitCopy = 31;  // 0x80000000: a copy that gathers a source's elements into one register

// A group-heading copy into value `number` of the components `selector` marks written (byte 0),
// from `from`; the others pass from `trailing` when there is one.
IrInst* NewComponentCopy(int32_t number, uint32_t selector, IrInst* from, IrInst* trailing, CompileContext& c) {
  IrInst* copy = IrInst::Create(kIrOpCopy, c);
  copy->ClearFlags();
  copy->SetOperandNumberType(0, number, 0);
  copy->ops[0].SetSelector(selector);
  copy->defFlag = 1;
  copy->EnsureOperand(1);
  copy->sourceCount = 1;
  copy->SetSourceDefRaw(1, from);
  copy->SetOperandNumberType(1, from->OperandRegNumber(0), from->OperandRegType(0));
  copy->SetOperandSwizzle(1, kSelIdentity);
  for (uint32_t lane = 0; lane < 4; ++lane)
    if ((selector >> (8 * lane)) & 1) copy->ops[1].selector[lane] = 4;
  if (trailing) copy->SetTrailingSource(trailing, false);
  copy->SetFlag(kInstLinked);
  copy->SetFlag(kInstGroupHead);
  return copy;
}

struct PhiCopyRecord {
  IrInst* copy;
  IrInst* phi;
  IrInst* source;
  IrBlock* at;
  uint32_t operand;  // the phi's source that reads the copy
};

uint32_t WriteBits(const IrInst* i) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(i->DestWritesComponent(c)) << c;
  return m;
}

int32_t IndexOf(IrBlock* const* blocks, int32_t count, const IrBlock* b) {
  for (int32_t k = 0; k < count; ++k)
    if (blocks[k] == b) return k;
  return -1;
}

bool TestBit(const uint32_t* w, int32_t e) { return w[e >> 5] >> (e & 31) & 1; }
void SetBit(uint32_t* w, int32_t e) { w[e >> 5] |= 1u << (e & 31); }
void ClearBit(uint32_t* w, int32_t e) { w[e >> 5] &= ~(1u << (e & 31)); }

// The blocks that receive the copies of an edge out of pred, as SSA destruction places them: a
// BREAK's copies go before it, a loop header's exit edge to the footer's predecessors of the header.
int32_t CopyTargets(IrBlock* pred, IrBlock** out) {
  IrBlock* first = pred->PredecessorCount() ? pred->Predecessor(0) : nullptr;
  IrBlock* firstSucc = pred->SuccessorCount() ? pred->Successor(0) : nullptr;
  int32_t n = 0;
  if (first && first->IsLoopHeader() && firstSucc && firstSucc->IsPostLoopFooter()) {
    if (first->PredecessorCount() >= 1) out[n++] = first->Predecessor(0);
    if (first->PredecessorCount() >= 2) out[n++] = first->Predecessor(1);
  } else if (pred->IsBreak()) {
    if (first) out[n++] = first;
  } else {
    out[n++] = pred;
  }
  return n;
}

struct DirectRun {
  CompileContext& c;
  ShaderGraph* g;
  BumpArena* arena;
  IrBlock** blocks = nullptr;
  int32_t blockCount = 0;
  int32_t n = 0;  // values
  int32_t words = 0;  // 32-bit words of one element set
  IrInst** defs = nullptr;
  int32_t* fixedReg = nullptr;  // per value, -1 when not precoloured
  int32_t* original = nullptr;  // per value, the destination number before numbering
  int32_t* parents = nullptr;
  NextUseBlock* useBlocks = nullptr;
  NextUseTable table;
  uint32_t** liveIn = nullptr;
  uint32_t** liveOut = nullptr;
  GrowArray* copies = nullptr;  // PhiCopyRecord pointers
  DirectRegisterState state;
  int32_t registerLimit = 0;
  // Values past n are reloads the walk made; origin names the program value each stands for.
  int32_t total = 0;
  int32_t capacity = 0;
  int32_t* origin = nullptr;
  int32_t* pinUntil = nullptr;  // per element, the last block of the loop that keeps it
  uint8_t* pinned = nullptr;
  // Per program element: where an insertion last put it (4 x entry + component), -1 never. Every
  // insertion records it and an element never moves without one, so a look-up there that finds
  // another element means the element is in no register.
  int32_t* where = nullptr;
  // Per value: a partial write that could not take its tied source's register, so the components
  // it passes are not in its own.
  uint8_t* untied = nullptr;
  GrowArray* pins = nullptr;
  GrowArray* touched = nullptr;  // elements heldBy and holders have entries for
  int32_t* heldBy = nullptr;
  int32_t* holders = nullptr;
  int32_t* loopEnd = nullptr;  // per block, the last block of the loop it heads, -1 none
  DirectSpiller spiller;
  uint32_t stores = 0, reloads = 0, spilledElements = 0, slotSaves = 0;
  // Elements the partial writes of the group being placed pass on: they stay for the group.
  int32_t guard[64] = {};
  int32_t guardCount = 0;
  // Elements the group's sources read where they are: one instruction may read an element in two
  // sources, beside different neighbours, so gathering it for one source copies it rather than
  // take it from the register another source reads it in. Past the bound a group's further
  // reads are not kept: a gathering may still move them, as it did before.
  static constexpr int32_t kReadingMax = 128;
  int32_t reading[kReadingMax] = {};
  int32_t readingCount = 0;
  bool IsRead(int32_t physical) const {
    for (int32_t k = 0; k < readingCount; ++k)
      if (reading[k] == physical) return true;
    return false;
  }
  IrInst* groupHead = nullptr;
  bool placing = false;
  // The walk held an element in its entry until here: liveness keeps it that long too, so that a
  // class is live over the whole stretch the walk let other values join it.
  using Held = HeldElement;
  GrowArray* holds = nullptr;    // Held pointers
  GrowArray* pending = nullptr;  // elements given up since the last place they could be held at
  GrowArray* groupHolds = nullptr;  // elements given up while a group's definitions are placed
  Held* heldSorted = nullptr;
  uint32_t heldCount = 0;

  void Hold(int32_t e) { pending->Append(uintptr_t(e)); }
  void FlushHolds(IrInst* at) {
    for (uint32_t k = 0; k < pending->size; ++k) {
      auto* h = static_cast<Held*>(arena->AllocZeroed(1, sizeof(Held)));
      *h = Held{at, int32_t(pending->data[k])};
      holds->Append(reinterpret_cast<uintptr_t>(h));
    }
    pending->size = 0;
  }
  void SortHolds() {
    heldCount = holds->size;
    heldSorted = static_cast<Held*>(arena->AllocZeroed(heldCount + 1, sizeof(Held)));
    for (uint32_t k = 0; k < heldCount; ++k) heldSorted[k] = *reinterpret_cast<Held*>(holds->data[k]);
    std::sort(heldSorted, heldSorted + heldCount, [](const Held& a, const Held& b) {
      return std::less<IrInst*>()(a.at, b.at) || (a.at == b.at && a.element < b.element);
    });
  }
  // The elements held at instruction i.
  template <class F>
  void ForHeld(IrInst* i, F f) const {
    const Held* lo = std::lower_bound(heldSorted, heldSorted + heldCount, i,
                                      [](const Held& a, IrInst* x) { return std::less<IrInst*>()(a.at, x); });
    for (; lo < heldSorted + heldCount && lo->at == i; ++lo) f(lo->element);
  }
  IrInst* groupTail = nullptr;

  explicit DirectRun(CompileContext& context, ShaderGraph* graph) : c(context), g(graph), arena(context.PassArena()) {}

  void Fail() { c.Fail(kIcInternalCheck); }

  // The walk needs every predecessor of a block ahead of it but for loop back edges: the
  // depth-first order reversed.
  void TakeOrder() {
    IrBlock** order = g->DepthFirstOrder();
    blockCount = int32_t(g->DepthFirstCount());
    blocks = static_cast<IrBlock**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(IrBlock*)));
    for (int32_t k = 0; k < blockCount; ++k) blocks[k] = order[blockCount - k];
  }

  // A partial write keeps the components it does not write in its register. Where its trailing
  // source takes them from a definition that gets no register (a literal or a constant), nothing
  // would ever put them there: a copy in front of its group does, and the write passes the copy.
  void CopyUnregisteredPassThroughs() {
    for (int32_t b = 0; b < blockCount; ++b)
      for (IrInst* i = NextIn(blocks[b], blocks[b]->startMarker); i; i = NextIn(blocks[b], i)) {
        if (!i->TestFlag(kInstLinked) || !i->IsAllocatableDef() || !i->TestFlag(kInstTrailingSource)) continue;
        IrInst* tied = i->TrailingSourceDef();
        if (!tied || i->IsPhi()) continue;
        uint32_t selector = 0;
        bool any = false, rest = false;
        for (uint32_t comp = 0; comp < 4; ++comp) {
          bool need = false;
          if (!i->DestWritesComponent(comp)) {
            uint32_t at = 0;
            IrInst* h = IrInst::FindChannelDef(tied, comp, &at);
            need = h && !h->IsAllocatableDef();
            rest |= h && !need;
          }
          selector |= uint32_t(need ? 0 : 1) << (8 * comp);
          any |= need;
        }
        if (!any) continue;
        IrInst* copy = NewComponentCopy(i->ops[0].number, selector, tied, rest ? tied : nullptr, c);
        IrInst* head = IrInst::GroupHead(i);
        c.target->MarkPreviousGroupReads(head, c);
        head->block->InsertInstrBefore(head, copy);
        i->SetSourceDefRaw(i->sourceCount, copy);
        i->SetOperandNumberType(i->sourceCount, copy->ops[0].number, 0);
      }
  }

  // Every allocatable definition gets the next value number; a precoloured one remembers its register.
  void Number() {
    for (int32_t pass = 0; pass < 2; ++pass) {
      int32_t v = 0;
      for (int32_t b = 0; b < blockCount; ++b)
        for (IrInst* i = NextIn(blocks[b], blocks[b]->startMarker); i; i = NextIn(blocks[b], i)) {
          if (!i->IsAllocatableDef()) continue;
          if (pass == 1) {
            defs[v] = i;
            fixedReg[v] = i->TestFlag(kInstPrecoloured) ? i->ops[0].number : -1;
            original[v] = i->ops[0].number;
            i->ops[0].number = v;
          }
          // Elements must stay addressable in 32 bits.
          if (++v > 0x1FFFFFF) Fail();
        }
      if (pass == 0) {
        n = v;
        total = n;
        Reserve(n + 1);
      }
    }
    for (int32_t v = 0; v < n; ++v) origin[v] = v;
    g->GrowPhysRegTables(uint32_t(n));
    // The old numbers are gone: the graph counts exactly the values numbered here.
    g->valueCount = n;
    g->InitUnionFind();
    for (int32_t v = 0; v < n; ++v) parents[v] = v;
    words = (4 * n + 31) / 32 + 1;
    // Slots found by value number belong to another numbering.
    if (g->spillLoads)
      for (uint32_t k = 0; k < g->spillLoads->size; ++k) g->spillLoads->data[k] = 0;
  }

  // Each phi operand is copied at the end of its edge; the copies are no values of their own:
  // once the phis have registers the copies write them. A phi that its edge feeds with itself
  // gets its copy too: the copy's read keeps the phi live all round the loop, where nothing else
  // may hold its register, and resolution drops it when the phi is still in its register there.
  void LowerPhis() {
    copies = GrowArray::Create(arena, 8);
    for (int32_t b = 0; b < blockCount; ++b) {
      IrBlock* join = blocks[b];
      for (IrInst* p = NextIn(join, join->startMarker); p && p->IsPhi(); p = NextIn(join, p)) {
        if (!p->TestFlag(kInstLinked) || !p->IsAllocatableDef()) continue;
        for (uint32_t s = 1; s <= p->sourceCount; ++s) {
          IrInst* d = p->SourceDef(s);
          if (!d) continue;
          if (s > join->PredecessorCount()) Fail();
          const int32_t type = d->OperandRegType(0);
          const bool plain = d->IsAllocatableDef();
          if (!plain && (type == 49 || !d->DescHas(kFb3, 0x20))) continue;
          IrBlock* targets[2];
          const int32_t t = CopyTargets(join->Predecessor(s - 1), targets);
          if (t == 0) Fail();
          for (int32_t k = 0; k < t; ++k) {
            if (IndexOf(blocks, blockCount, targets[k]) < 0) Fail();
            IrInst* from = targets[k] == join->Predecessor(s - 1) ? d : EnteringValue(d, targets[k]);
            IrInst* copy = IrInst::Create(kIrOpCopy, c);
            copy->SetOperandNumberType(0, -1, 0);
            copy->EnsureOperand(1);
            copy->sourceCount = 1;
            copy->SetSourceDefRaw(1, from);
            copy->SetOperandNumberType(1, from->OperandRegNumber(0), from->OperandRegType(0));
            copy->SetOperandSwizzle(1, kSelIdentity);
            copy->ops[0].SetSelector(p->DestMask());
            for (uint32_t q = 0; q < 4; ++q)
              if (copy->ops[0].selector[q] == 1) copy->ops[1].selector[q] = 4;
            copy->SetFlag(kInstNotAllocatable);
            copy->SetFlag(kInstPhiCopy);
            copy->SetFlag(kInstLinked);
            targets[k]->AppendInstr(copy);
            auto* r = static_cast<PhiCopyRecord*>(arena->AllocZeroed(1, sizeof(PhiCopyRecord)));
            *r = PhiCopyRecord{copy, p, from, targets[k], s};
            copies->Append(reinterpret_cast<uintptr_t>(r));
            p->SetSourceDefRaw(s, copy);
          }
        }
      }
    }
  }

  // What d holds once the edge from pred has entered the loop header after it: a phi of that
  // header has its operand there (read through the operand's copy, which the edge runs first),
  // anything else is itself. A post-loop phi's copy of the loop's exit runs in the header's
  // predecessors, before the header's phis take their values.
  IrInst* EnteringValue(IrInst* d, IrBlock* pred) const {
    if (!d->IsPhi() || !d->block || !d->block->IsLoopHeader()) return d;
    for (uint32_t e = 0; e < d->block->PredecessorCount() && e < d->sourceCount; ++e) {
      if (d->block->Predecessor(e) != pred) continue;
      IrInst* o = d->SourceDef(e + 1);
      if (o && o->TestFlag(kInstPhiCopy) && !o->IsPhi()) o = o->SourceDef(1);
      return o && o->IsAllocatableDef() ? o : d;
    }
    return d;
  }

  // Reads and definitions by ALU group and the next-use distances; the per-component live sets
  // count the same reads, so that a released element is one that nothing reads again. The held
  // elements count as reads of the groups they were held at, ahead of the groups' definitions.
  void AddHeldReads(int32_t b) {
    NextUseBlock& u = useBlocks[b];
    IrBlock* block = blocks[b];
    uint32_t extra = 0;
    for (IrInst* i = NextIn(block, block->startMarker); i; i = NextIn(block, i)) ForHeld(i, [&](int32_t) { ++extra; });
    if (!extra) return;
    auto* events = static_cast<NextUseEvent*>(arena->AllocZeroed(uint32_t(u.eventCount) + extra + 1, sizeof(NextUseEvent)));
    int32_t n2 = 0, k = 0, position = 0;
    for (IrInst* head = NextIn(block, block->startMarker); head; ++position) {
      IrInst* tail = IrInst::GroupTailRaw(head);
      for (; k < u.eventCount && u.events[k].position < position; ++k) events[n2++] = u.events[k];
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
        ForHeld(m, [&](int32_t e) { events[n2++] = NextUseEvent{e, position, 0}; });
      head = NextIn(block, tail);
    }
    for (; k < u.eventCount; ++k) events[n2++] = u.events[k];
    u.events = events;
    u.eventCount = n2;
  }

  void Analyse(bool distances) {
    words = (4 * total + 31) / 32 + 1;
    useBlocks = static_cast<NextUseBlock*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(NextUseBlock)));
    if (!distances) SortHolds();
    for (int32_t b = 0; b < blockCount; ++b) {
      CollectNextUseEvents(blocks[b], &useBlocks[b], arena);
      if (!distances) AddHeldReads(b);
      const uint32_t sc = blocks[b]->SuccessorCount();
      useBlocks[b].successors = static_cast<int32_t*>(arena->AllocZeroed(sc + 1, sizeof(int32_t)));
      for (uint32_t k = 0; k < sc; ++k) {
        int32_t at = IndexOf(blocks, blockCount, blocks[b]->Successor(k));
        if (at >= 0) useBlocks[b].successors[useBlocks[b].successorCount++] = at;
      }
      for (int32_t k = 0; k < useBlocks[b].eventCount; ++k)
        if (useBlocks[b].events[k].element < 0 || useBlocks[b].events[k].element >= 4 * total) Fail();
    }
    TakeLiveSets(!distances);
    // The distances are those of the live elements: the sets spare the solve the others.
    if (distances) {
      table.blocks = useBlocks;
      table.blockCount = blockCount;
      table.elementCount = 4 * total;
      table.liveInSets = liveIn;
      table.liveOutSets = liveOut;
      table.Solve(arena);
    }
  }

  // The blocks' live sets, which ComputeLivenessDirect leaves in the blocks, in the walk's own
  // word layout; after the walk the elements it held count as read where it held them.
  void TakeLiveSets(bool withHolds) {
    g->valueCount = std::max(g->valueCount, total);
    if (withHolds) ComputeLivenessDirect(*g, true, heldSorted, heldCount);
    else ComputeLivenessDirect(*g, true);
    liveIn = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
    liveOut = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
    const int32_t used = (4 * total + 31) / 32;
    for (int32_t b = 0; b < blockCount; ++b)
      for (auto [to, from] : {std::pair{&liveIn[b], blocks[b]->liveIn}, std::pair{&liveOut[b], blocks[b]->liveOut}}) {
        *to = static_cast<uint32_t*>(arena->AllocZeroed(uint32_t(words), sizeof(uint32_t)));
        const auto* set = static_cast<const BitVector*>(from);
        if (!set) Fail();
        std::memcpy(*to, set->words, size_t(std::min(used, int32_t(set->wordCount))) * 4);
        if ((4 * total) % 32 && used > 0) (*to)[used - 1] &= (1u << ((4 * total) % 32)) - 1;
      }
  }

  int32_t ElementOfComponent(IrInst* definition, uint32_t c) {
    uint32_t at = 0;
    IrInst* h = definition ? IrInst::FindChannelDef(definition, c, &at) : nullptr;
    if (!h || !h->IsAllocatableDef()) return -1;
    // A pass-through that moves to another component cannot share the register.
    if (at != c) Fail();
    const int32_t v = ValueOf(h);
    if (v < 0 || v >= total) Fail();
    return 4 * v + int32_t(c);
  }

  void Freshen(int32_t k) { state.EntryNextUse(k, 0xF); }

  bool IsFixedClass(int32_t cls) const { return cls >= 0 && cls < total && fixedReg[cls] >= 0; }

  // ---- values the walk adds: reloads of spilled values ----

  template <class T>
  T* Regrow(T* old, int32_t oldCount, int32_t newCount) {
    auto* t = static_cast<T*>(arena->AllocZeroed(uint32_t(newCount) + 1, sizeof(T)));
    if (old) {
      std::memcpy(t, old, size_t(oldCount) * sizeof(T));
      arena->Free(old);
    }
    return t;
  }

  void Reserve(int32_t count) {
    if (count <= capacity) return;
    int32_t grown = std::max(count, capacity + capacity / 2 + 16);
    if (grown > 0x1FFFFFF) Fail();
    defs = Regrow(defs, capacity, grown);
    fixedReg = Regrow(fixedReg, capacity, grown);
    original = Regrow(original, capacity, grown);
    parents = Regrow(parents, capacity, grown);
    origin = Regrow(origin, capacity, grown);
    pinUntil = Regrow(pinUntil, 4 * capacity, 4 * grown);
    pinned = Regrow(pinned, 4 * capacity, 4 * grown);
    untied = Regrow(untied, capacity, grown);
    for (int32_t e = 4 * capacity; e < 4 * grown; ++e) pinUntil[e] = -1;
    capacity = grown;
    state.unionFind = parents;
    state.origin = origin;
    state.pinned = pinned;
  }

  // A new value standing for value from: its own class, the original's next uses.
  int32_t NewValue(int32_t from) {
    Reserve(total + 1);
    // The graph counts it as well, its tables grown to hold it.
    const int32_t v = g->NewValueSlot();
    if (v != total) Fail();
    ++total;
    defs[v] = nullptr;
    fixedReg[v] = -1;
    original[v] = v;
    parents[v] = v;
    origin[v] = origin[from];
    untied[v] = 0;
    state.valueCount = total;
    return v;
  }

  int32_t Logical(int32_t element) const { return 4 * origin[element >> 2] + (element & 3); }
  int32_t DistanceOf(int32_t element) const { return table.Distance(Logical(element)); }

  // The entry holding the program element (or a reload of it), -1 none; physical is set to the
  // element found there.
  int32_t FindLogical(int32_t logical, int32_t* physical) const {
    if (logical < 0 || logical >= 4 * n || where[logical] < 0) return -1;
    const int32_t k = where[logical] >> 2, c = where[logical] & 3;
    const RegEntry& r = state.entries[k];
    if (!(r.mask >> c & 1) || r.element[c] < 0 || Logical(r.element[c]) != logical) return -1;
    if (physical) *physical = r.element[c];
    return k;
  }

  void Record(int32_t k, int32_t c) {
    const int32_t l = Logical(state.entries[k].element[c]);
    if (l >= 0 && l < 4 * n) where[l] = 4 * k + c;
  }

  // After the whole picture changed.
  void RecordAll() {
    for (int32_t k = 0; k < state.entryCount; ++k)
      for (int32_t c = 0; c < 4; ++c)
        if ((state.entries[k].mask >> c & 1) && state.entries[k].element[c] >= 0) Record(k, c);
  }

  bool InGroup(const IrInst* i, IrInst* head, IrInst* tail) const {
    for (IrInst* m = head; m; m = m == tail ? nullptr : m->NextInst())
      if (m == i) return true;
    return false;
  }

  // The slot of value v gets its store after the definition's group; the phis of a block are one
  // run at its start, so a phi's store follows the last of them.
  SpillRecord* Spill(int32_t v, bool atEdges = false) {
    const int32_t o = origin[v];
    IrInst* d = defs[o];
    if (!d || !d->block) Fail();
    // A header's instructions belong to its control flow: nothing can follow them there.
    if (d->block->IsLoopHeader() || d->block->IsIfHeader()) {
      if (!d->IsPhi() || !d->block->IsLoopHeader()) Fail();
    }
    const bool known = spiller.RecordOf(o) != nullptr;
    SpillRecord* r = spiller.SpillValue(o, d);
    if (!known && d->IsPhi()) {
      IrInst* last = d;
      for (IrInst* p = NextIn(d->block, d); p && p->IsPhi(); p = NextIn(d->block, p)) last = p;
      r->storeAfter = IrInst::GroupTail(last);
      // A loop header's phi, and one that never had a register, is stored on each edge into its
      // block instead, where its copy runs; every operand must come through a copy for that.
      if (d->block->IsLoopHeader() || atEdges) {
        r->storeAfter = nullptr;
        for (uint32_t s = 1; s <= d->sourceCount; ++s)
          if (!d->SourceDef(s) || !d->SourceDef(s)->TestFlag(kInstPhiCopy)) Fail();
      }
    }
    return r;
  }

  void Evict(int32_t k, int32_t components) {
    RegEntry& r = state.entries[k];
    for (int32_t c = 0; c < 4; ++c) {
      if (!(components >> c & 1) || !(r.mask >> c & 1)) continue;
      const int32_t e = r.element[c];
      if (e < 0 || pinned[e]) Fail();
      Spill(e >> 2);
      Hold(e);
      r.mask &= ~(1 << c);
      r.element[c] = -1;
      ++spilledElements;
    }
    if (!r.mask) r.owner = -1;
  }

  // The nearest use among the entry's elements in components, -1 for one that must stay.
  int32_t Score(int32_t k, int32_t components) {
    Freshen(k);
    const RegEntry& r = state.entries[k];
    int32_t best = kNoNextUse;
    for (int32_t c = 0; c < 4; ++c) {
      if (!(components >> c & 1) || !(r.mask >> c & 1)) continue;
      const int32_t e = r.element[c];
      if (pinned[e]) return -1;
      // While the group's definitions are placed its reads are done: a use in the next group
      // may still give way.
      int32_t d = DistanceOf(e);
      if (placing && d != kNoNextUse) ++d;
      for (int32_t j = 0; j < state.groupDefCount; ++j)
        if (state.groupDefs[j] == e) d = 0;
      for (int32_t j = 0; j < guardCount; ++j)
        if (guard[j] == e) d = 0;
      best = std::min(best, d);
    }
    return best;
  }

  // An entry with the components of mask free: one with room, an empty one, or the one whose
  // elements there are used farthest away, those elements going to their slots. A fixed
  // register's entry is emptied whole, so that no other value joins its class.
  int32_t MakeRoom(int32_t mask, bool whole) {
    const int32_t k = FindRoom(mask, whole);
    // Every candidate is read or written now, or must stay: nothing can give way.
    if (k < 0) Fail();
    return k;
  }

  // MakeRoom, answering -1 where nothing can give way; without evict, where no entry has room.
  int32_t FindRoom(int32_t mask, bool whole, bool evict = true) {
    if (!whole)
      for (int32_t k = 0; k < state.entryCount; ++k)
        if (state.entries[k].mask && !(state.entries[k].mask & mask) && !IsFixedClass(state.entries[k].owner)) {
          Freshen(k);
          if (state.entries[k].mask && !(state.entries[k].mask & mask)) return k;
        }
    for (int32_t k = 0; k < state.entryCount; ++k)
      if (!state.entries[k].mask) return k;
    for (int32_t k = 0; k < state.entryCount; ++k) {
      Freshen(k);
      if (!state.entries[k].mask) return k;
      if (!whole && !(state.entries[k].mask & mask) && !IsFixedClass(state.entries[k].owner)) return k;
    }
    if (!evict) return -1;
    int32_t chosen = -1, farthest = 0;
    for (int32_t k = 0; k < state.entryCount; ++k) {
      const int32_t d = Score(k, whole || IsFixedClass(state.entries[k].owner) ? 0xF : mask);
      if (d > farthest) {
        farthest = d;
        chosen = k;
      }
    }
    if (chosen < 0) return -1;
    Evict(chosen, whole || IsFixedClass(state.entries[chosen].owner) ? 0xF : mask);
    return chosen;
  }

  void Enter(int32_t k, int32_t v, int32_t mask, const int32_t* elements) {
    RegEntry& r = state.entries[k];
    if (r.mask & mask) Fail();
    if (r.mask) state.Join(v, r.owner);
    for (int32_t c = 0; c < 4; ++c)
      if (mask >> c & 1) r.element[c] = elements[c];
    r.mask |= mask;
    r.owner = state.ClassOf(v);
    for (int32_t c = 0; c < 4; ++c)
      if (mask >> c & 1) Record(k, c);
    state.highestEntry = std::max(state.highestEntry, k);
  }

  // The components in mask of program value o come back from its slot into a new value in front
  // of the group at head; the entry is into, or one made free.
  int32_t Reload(IrInst* head, int32_t o, int32_t mask, int32_t into) {
    IrBlock* block = head->block;
    if (defs[o] && defs[o]->block == head->block && InGroup(defs[o], head, IrInst::GroupTailRaw(head))) Fail();
    // A header's instructions belong to its control flow: its reloads go at the end of the
    // block before it, its way in; a loop keeps such a reload to its end.
    IrInst* position = head;
    int32_t keepUntil = -1;
    if (block->IsLoopHeader() || block->IsIfHeader()) {
      const int32_t b = IndexOf(blocks, blockCount, block);
      IrBlock* before = b > 0 ? blocks[b - 1] : nullptr;
      uint32_t forward = 0;
      for (uint32_t p = 0; p < block->PredecessorCount(); ++p) {
        const int32_t pi = IndexOf(blocks, blockCount, block->Predecessor(p));
        forward += pi >= 0 && pi < b;
      }
      if (!before || forward != 1 || before->SuccessorCount() != 1 || before->Successor(0) != block) Fail();
      position = before->endMarker;
      if (block->IsLoopHeader()) keepUntil = loopEnd[b];
    }
    const int32_t v = NewValue(o);
    Spill(o);
    IrInst* reload = __builtin_popcount(uint32_t(mask)) == 1
                         ? spiller.ReloadElement(position, 4 * o + __builtin_ctz(uint32_t(mask)), defs[o], v)
                         : spiller.ReloadComponents(position, o, defs[o], uint32_t(mask), v);
    if (keepUntil >= 0)
      for (int32_t c = 0; c < 4; ++c)
        if (mask >> c & 1) SetPin(4 * v + c, keepUntil);
    defs[v] = reload;
    ++reloads;
    int32_t elements[4] = {-1, -1, -1, -1};
    for (int32_t c = 0; c < 4; ++c)
      if (mask >> c & 1) elements[c] = 4 * v + c;
    const int32_t k = into >= 0 ? into : MakeRoom(mask, false);
    Enter(k, v, mask, elements);
    FlushHolds(reload);
    return v;
  }

  // The program elements logical (per component, -1 none) come back from their slots into one
  // register in front of the group at head, with the components of extra free there too; copies
  // still held elsewhere go. Parts of several values are chained through trailing sources as a
  // partial write would be. Answers the last reload's value.
  int32_t Gather(IrInst* head, const int32_t* logical, int32_t extra, bool whole) {
    int32_t mask = 0;
    for (int32_t c = 0; c < 4; ++c) {
      if (logical[c] < 0) continue;
      mask |= 1 << c;
      int32_t physical = -1;
      const int32_t at = FindLogical(logical[c], &physical);
      if (at < 0) continue;
      // What a loop keeps, or the group reads there, stays where it is; the gathered register gets
      // a copy of it beside it.
      if (pinned[physical] || IsRead(physical)) continue;
      // The value is in its slot: this copy of it can go. While a group's definitions are
      // placed, one placed before may have joined its class beside it: the register keeps it up
      // to the group then, not only to the reload in front of it.
      Spill(physical >> 2);
      if (placing) groupHolds->Append(uintptr_t(physical));
      else Hold(physical);
      RegEntry& r = state.entries[at];
      r.mask &= ~(1 << (physical & 3));
      r.element[physical & 3] = -1;
      if (!r.mask) r.owner = -1;
    }
    const int32_t into = MakeRoom(mask | extra, whole);
    int32_t last = -1, done = 0;
    for (int32_t c = 0; c < 4; ++c) {
      if (logical[c] < 0 || (done >> c & 1)) continue;
      const int32_t v = logical[c] >> 2;
      int32_t part = 0;
      for (int32_t k = c; k < 4; ++k)
        if (logical[k] >= 0 && logical[k] >> 2 == v) part |= 1 << k;
      const int32_t rv = Reload(head, v, part, into);
      if (last >= 0) defs[rv]->SetTrailingSource(defs[last], false);
      last = rv;
      done |= part;
    }
    return last;
  }

  // The program elements logical (per component, -1 none), all held in registers of several
  // classes, are copied together into one register in front of the group at head: one copy per
  // element, chained through trailing sources, so that the last copy reads as the whole. The
  // registers they came from give them up. Answers the last copy's value, -1 (nothing changed)
  // when one is missing or must stay, or no register has room without evicting.
  int32_t SplitValue(IrInst* head, const int32_t* logical) {
    int32_t physical[4] = {-1, -1, -1, -1}, at[4] = {-1, -1, -1, -1}, mask = 0;
    for (int32_t comp = 0; comp < 4; ++comp) {
      if (logical[comp] < 0) continue;
      at[comp] = FindLogical(logical[comp], &physical[comp]);
      if (at[comp] < 0 || pinned[physical[comp]] || IsRead(physical[comp]) || !defs[physical[comp] >> 2]) return -1;
      mask |= 1 << comp;
    }
    if (!mask) return -1;
    // Copies need a register of their own beside the ones they read: where that would send
    // something else to its slot, reloading the elements together costs less.
    const int32_t into = FindRoom(mask, false, false);
    if (into < 0) return -1;
    int32_t last = -1;
    for (int32_t comp = 0; comp < 4; ++comp) {
      if (physical[comp] < 0) continue;
      IrInst* from = defs[physical[comp] >> 2];
      const int32_t v = NewValue(physical[comp] >> 2);
      uint32_t selector = 0;
      for (int32_t k = 0; k < 4; ++k) selector |= uint32_t(k == comp ? 0 : 1) << (8 * k);
      IrInst* copy = NewComponentCopy(v, selector, from, last >= 0 ? defs[last] : nullptr, c);
      copy->SetFlag(kInstSplitCopy);
      c.target->MarkPreviousGroupReads(head, c);
      head->block->InsertInstrBefore(head, copy);
      // What making room sent to its slot stays in the register up to the first copy into it.
      if (last < 0) FlushHolds(copy);
      defs[v] = copy;
      RegEntry& r = state.entries[at[comp]];
      r.mask &= ~(1 << comp);
      r.element[comp] = -1;
      if (!r.mask) r.owner = -1;
      const int32_t element[4] = {comp == 0 ? 4 * v : -1, comp == 1 ? 4 * v + 1 : -1, comp == 2 ? 4 * v + 2 : -1, comp == 3 ? 4 * v + 3 : -1};
      Enter(into, v, 1 << comp, element);
      last = v;
    }
    return last;
  }

  // Every element source s of m reads must be in one register: missing ones are reloaded, and
  // parts spread over several registers are copied together (reloaded together when some are
  // missing or the copies find no room).
  void EnsureSource(IrInst* m, uint32_t s, IrInst* head) {
    if (IrInst::SourceHasNoAllocatableDef(m, s)) return;
    int32_t read[4];
    const uint32_t count = IrInst::SourceElements(read, m, s);
    int32_t cls = -1;
    bool together = true;
    int32_t logical[4] = {-1, -1, -1, -1};
    for (uint32_t j = 0; j < count; ++j) {
      const int32_t l = Logical(read[j]);
      if (logical[l & 3] >= 0 && logical[l & 3] != l) Fail();
      logical[l & 3] = l;
      const int32_t at = FindLogical(l, nullptr);
      if (at < 0 || (cls >= 0 && state.entries[at].owner != cls)) together = false;
      if (at >= 0) cls = state.entries[at].owner;
    }
    // One register is not enough: the source names one value, from which every component it
    // reads must lead to its element.
    if (together) {
      int32_t lanes[4], held[4];
      IrInst::SourceComponentElements(lanes, m, s);
      bool moved = false;
      for (uint32_t k = 0; k < 4; ++k) {
        held[k] = -1;
        if (lanes[k] >= 0) FindLogical(Logical(lanes[k]), &held[k]);
        moved |= held[k] != lanes[k];
      }
      if (moved && !HolderOf(m->Operand(s), held)) together = false;
    }
    if (!together && SplitValue(head, logical) < 0) Gather(head, logical, 0, false);
  }

  // The value among those holding held (per lane of operand o, -1 none) from which every lane
  // leads to its element; null when there is none.
  IrInst* HolderOf(const IrOperand* o, const int32_t* held) const {
    for (uint32_t k = 0; k < 4; ++k) {
      IrInst* h = held[k] >= 0 ? defs[held[k] >> 2] : nullptr;
      bool fits = h != nullptr;
      for (uint32_t q = 0; q < 4 && fits; ++q) {
        if (held[q] < 0) continue;
        uint32_t at = 0;
        IrInst* w = o->selector[q] < 4 ? IrInst::FindChannelDef(h, o->selector[q], &at) : nullptr;
        fits = w && w->IsAllocatableDef() && 4 * ValueOf(w) + int32_t(at) == held[q];
      }
      if (fits) return h;
    }
    return nullptr;
  }

  // Whether component comp of definition d comes through a partial write that did not take its
  // tied source's register: d's register does not hold it then.
  bool PassedByUntied(IrInst* d, uint32_t comp) const {
    for (uint32_t steps = 0; d && comp < 4 && steps < 4096; ++steps) {
      if (!d->IsAllocatableDef() || d->DestWritesComponent(comp)) return false;
      const int32_t v = ValueOf(d);
      if (v >= 0 && v < total && untied[v]) return true;
      d = d->TestFlag(kInstTrailingSource) ? d->TrailingSourceDef() : nullptr;
    }
    return false;
  }

  // Source s of m reads the values that now hold its elements: the holder from which every
  // component it reads leads to its element.
  void Repoint(IrInst* m, uint32_t s) {
    int32_t lanes[4], held[4];
    if (!IrInst::SourceComponentElements(lanes, m, s)) return;
    if (StillHeld(m, s, lanes)) return;
    bool changed = false;
    for (uint32_t k = 0; k < 4; ++k) {
      held[k] = -1;
      if (lanes[k] < 0) continue;
      if (FindLogical(Logical(lanes[k]), &held[k]) < 0) Fail();
      changed |= held[k] != lanes[k];
    }
    const IrOperand* o = m->Operand(s);
    for (uint32_t k = 0; k < 4 && !changed; ++k) changed = lanes[k] >= 0 && PassedByUntied(m->SourceDef(s), o->selector[k]);
    if (!changed) return;
    IrInst* h = HolderOf(o, held);
    if (!h) Fail();
    m->SetSourceDefRaw(s, h);
    m->SetOperandNumberType(s, h->OperandRegNumber(0), m->OperandRegType(s));
  }

  // Whether every element source s of m reads (lanes) is still in one register, where a copy made
  // for another source of the group left it.
  bool StillHeld(IrInst* m, uint32_t s, const int32_t* lanes) const {
    int32_t entry = -1;
    for (uint32_t k = 0; k < 4; ++k) {
      if (lanes[k] < 0) continue;
      if (!IsRead(lanes[k]) || PassedByUntied(m->SourceDef(s), m->Operand(s)->selector[k])) return false;
      const int32_t at = state.FindElement(lanes[k]);
      if (at < 0 || (entry >= 0 && at != entry)) return false;
      entry = at;
    }
    return entry >= 0;
  }

  // The elements source s of m reads now, kept where they are for the rest of the group.
  void NoteReads(IrInst* m, uint32_t s) {
    int32_t lanes[4];
    IrInst::SourceComponentElements(lanes, m, s);
    for (uint32_t k = 0; k < 4; ++k)
      if (lanes[k] >= 0 && !IsRead(lanes[k]) && readingCount < kReadingMax) reading[readingCount++] = lanes[k];
  }

  // Copies the group read where a gathering for another of its sources left them: past the
  // group's reads the register gives them up, the gathered copy holding the element from then on.
  void DropReadCopies() {
    for (int32_t j = 0; j < readingCount; ++j) {
      const int32_t e = reading[j];
      // What a loop keeps has copies of its own to drop.
      const int32_t newest = pinned[e] ? -1 : FindLogical(Logical(e), nullptr);
      if (newest < 0) continue;
      for (int32_t k = 0; k < state.entryCount; ++k) {
        RegEntry& r = state.entries[k];
        const int32_t comp = e & 3;
        if (k == newest || !(r.mask >> comp & 1) || r.element[comp] != e) continue;
        Hold(e);
        r.mask &= ~(1 << comp);
        r.element[comp] = -1;
        if (!r.mask) r.owner = -1;
      }
    }
    readingCount = 0;
  }

  // A partial write keeps the components it passes in its source's register: when they are not
  // all in one register they come back from their slot together before the group, and the write
  // passes the reload's instead.
  void EnsureTied(IrInst* d, IrInst* head) {
    int32_t written[4];
    const uint32_t count = IrInst::DefElements(written, d);
    if (!count || !d->TestFlag(kInstTrailingSource)) return;
    int32_t mask = 0;
    for (uint32_t k = 0; k < count; ++k) mask |= 1 << (written[k] & 3);
    IrInst* tied = d->TrailingSourceDef();
    int32_t logical[4] = {-1, -1, -1, -1}, target = -1;
    bool gather = false;
    for (uint32_t comp = 0; comp < 4; ++comp) {
      if (mask >> comp & 1) continue;
      const int32_t e = ElementOfComponent(tied, comp);
      if (e < 0 || DistanceOf(e) == kNoNextUse) continue;
      // A write earlier in the same group places it first.
      if (defs[e >> 2] && InGroup(defs[e >> 2], groupHead, groupTail)) continue;
      logical[comp] = Logical(e);
      const int32_t at = FindLogical(logical[comp], nullptr);
      if (at < 0 || (target >= 0 && target != at)) gather = true;
      if (at >= 0) target = at;
    }
    if (gather) {
      const int32_t rv = Gather(head, logical, mask, fixedReg[ValueOf(d)] >= 0);
      d->SetSourceDefRaw(d->sourceCount, defs[rv]);
      d->SetOperandNumberType(d->sourceCount, rv, d->OperandRegType(d->sourceCount));
    }
    for (int32_t comp = 0; comp < 4; ++comp) {
      int32_t physical = -1;
      if (logical[comp] >= 0 && FindLogical(logical[comp], &physical) >= 0 && guardCount < 64) guard[guardCount++] = physical;
    }
  }

  // Puts the components of one definition into an entry: the entry that holds the live
  // components it passes through, one of the same fixed register, or one with room, made when
  // needed by sending the farthest-used elements to their slots.
  void Place(IrInst* d, IrInst* head) {
    int32_t elements[4];
    const uint32_t count = IrInst::DefElements(elements, d);
    if (!count) return;
    const int32_t v = ValueOf(d);
    PlaceRequest request{0, {-1, -1, -1, -1}, v};
    for (uint32_t k = 0; k < count; ++k) {
      const int32_t comp = elements[k] & 3;
      request.mask |= 1 << comp;
      request.element[comp] = elements[k];
    }
    const int32_t fixed = fixedReg[v];
    int32_t target = -1;
    if (d->TestFlag(kInstTrailingSource)) {
      IrInst* tied = d->TrailingSourceDef();
      int32_t logical[4] = {-1, -1, -1, -1};
      bool spread = false, writtenHere = false;
      for (uint32_t comp = 0; comp < 4; ++comp) {
        if (request.mask >> comp & 1) continue;
        const int32_t e = ElementOfComponent(tied, comp);
        // Only a component something still reads ties the definition to its source's register.
        if (e < 0 || DistanceOf(e) == kNoNextUse) continue;
        const int32_t at = FindLogical(Logical(e), nullptr);
        if (at < 0) Fail();
        logical[comp] = Logical(e);
        writtenHere |= defs[e >> 2] && InGroup(defs[e >> 2], groupHead, groupTail);
        spread |= target >= 0 && target != at;
        target = at;
      }
      if (spread) {
        // The passed components are held in several registers: an earlier write left one in its
        // own, and another write had the others come back from their slot beside its own. They
        // come back from their slots together in front of the group, and the write passes the
        // reloads'. What the group itself writes no reload can bring.
        if (writtenHere) Fail();
        const int32_t rv = Gather(head, logical, request.mask, fixed >= 0);
        d->SetSourceDefRaw(d->sourceCount, defs[rv]);
        d->SetOperandNumberType(d->sourceCount, rv, d->OperandRegType(d->sourceCount));
        target = FindLogical(logical[0] >= 0 ? logical[0] : logical[1] >= 0 ? logical[1] : logical[2] >= 0 ? logical[2] : logical[3], nullptr);
        if (target < 0 || (state.entries[target].mask & request.mask)) Fail();
      }
    }
    if (target >= 0) {
      Freshen(target);
      const int32_t owner = state.entries[target].owner;
      if (fixed >= 0 && state.entries[target].mask && (!IsFixedClass(owner) || fixedReg[owner] != fixed)) Fail();
      // Another value still needed in a component the write takes goes to its slot.
      if (state.entries[target].mask & request.mask) {
        // What an earlier write of the group passed on in a component this one overwrites is no
        // longer kept for the group: past it the register no longer holds it.
        IrInst* source = d->TrailingSourceDef();
        for (uint32_t comp = 0; comp < 4; ++comp) {
          if (!(request.mask >> comp & 1) || !(state.entries[target].mask >> comp & 1)) continue;
          const int32_t there = state.entries[target].element[comp];
          const int32_t passed = ElementOfComponent(source, comp);
          if (there < 0 || passed < 0 || Logical(passed) != Logical(there)) continue;
          for (int32_t j = 0; j < guardCount; ++j)
            if (guard[j] == there) guard[j] = -1;
        }
        int32_t logical[4] = {-1, -1, -1, -1};
        bool writtenHere = false;
        for (uint32_t comp = 0; comp < 4; ++comp) {
          const int32_t e = request.mask >> comp & 1 ? -1 : ElementOfComponent(source, comp);
          if (e < 0 || DistanceOf(e) == kNoNextUse) continue;
          logical[comp] = Logical(e);
          writtenHere |= defs[logical[comp] >> 2] && InGroup(defs[logical[comp] >> 2], groupHead, groupTail);
        }
        if (Score(target, request.mask) <= 0 && writtenHere) {
          // What is there must stay, and the passed components are written in this very group:
          // neither a copy nor a reload in front of it can bring them. The write takes a register
          // of its own; a reader of what it passes finds that where its writer put it.
          untied[v] = 1;
          target = MakeRoom(request.mask, fixed >= 0);
        } else if (Score(target, request.mask) <= 0) {
          // The group writes or passes on what is there: the passed components come back
          // from their slot into a register of their own.
          const int32_t rv = Gather(head, logical, request.mask, fixed >= 0);
          d->SetSourceDefRaw(d->sourceCount, defs[rv]);
          d->SetOperandNumberType(d->sourceCount, rv, d->OperandRegType(d->sourceCount));
          target = FindLogical(logical[0] >= 0 ? logical[0] : logical[1] >= 0 ? logical[1] : logical[2] >= 0 ? logical[2] : logical[3], nullptr);
          if (target < 0 || (state.entries[target].mask & request.mask)) Fail();
        }
        if (state.entries[target].mask & request.mask) Evict(target, request.mask);
      }
    } else if (fixed >= 0) {
      for (int32_t k = 0; k < state.entryCount && target < 0; ++k) {
        const RegEntry& r = state.entries[k];
        if (r.mask && IsFixedClass(r.owner) && fixedReg[r.owner] == fixed && (Freshen(k), state.entries[k].mask)) target = k;
      }
      if (target >= 0 && (state.entries[target].mask & request.mask)) {
        if (Score(target, request.mask) <= 0) Fail();
        Evict(target, request.mask);
      }
      if (target < 0) target = MakeRoom(request.mask, true);
    } else {
      target = MakeRoom(request.mask, false);
    }
    Enter(target, v, request.mask, request.element);
  }

  // The components of the group's definitions that nothing reads after the group are not
  // written: they would only hold a register component. A precoloured definition, a partial
  // write (its unwritten components pass its tied source's) and spill code or copies keep
  // theirs, and a definition all of whose components are dead stays as it is, a group member.
  void DropDeadComponents(IrInst* head, IrInst* tail) {
    for (IrInst* m = head; m; m = m == tail ? nullptr : m->NextInst()) {
      if (!m->TestFlag(kInstLinked) || !m->IsAllocatableDef() || m->IsPhi() || m->TestFlag(kInstPrecoloured) ||
          m->TestFlag(kInstTrailingSource) || m->Opcode() == kIrOpCopy || m->Opcode() == kIrOpScratchRead || m->Opcode() == kIrOpScratchStore)
        continue;
      const int32_t v = ValueOf(m);
      if (v < 0 || v >= total || fixedReg[v] >= 0) continue;
      const uint32_t written = WriteBits(m);
      uint32_t dead = 0;
      for (uint32_t comp = 0; comp < 4; ++comp)
        if ((written >> comp & 1) && DistanceOf(4 * v + int32_t(comp)) == kNoNextUse) dead |= 1u << comp;
      if (!dead || dead == written) continue;
      for (uint32_t comp = 0; comp < 4; ++comp)
        if (dead >> comp & 1) m->ops[0].selector[comp] = 1;
    }
  }

  // An element an enclosing loop keeps stays kept to that loop's end.
  void SetPin(int32_t e, int32_t until) {
    if (pinned[e] && pinUntil[e] >= until) return;
    pinUntil[e] = until;
    if (!pinned[e]) pins->Append(uintptr_t(e));
    pinned[e] = 1;
  }

  // A copy that a gathering made of what a loop keeps leaves at the block's end, where the kept
  // element is found again: a join takes in one element per value. It stays held to the last
  // group, which the walk let it reach.
  void DropCopiesOfKept(IrInst* lastHead) {
    for (int32_t k = 0; k < state.entryCount; ++k)
      for (int32_t c = 0; c < 4; ++c) {
        RegEntry& r = state.entries[k];
        const int32_t x = r.element[c];
        if (!(r.mask >> c & 1) || x < 0 || pinned[x]) continue;
        int32_t kept = -1;
        for (int32_t j = 0; j < state.entryCount && kept < 0; ++j) {
          const RegEntry& o = state.entries[j];
          if (j != k && (o.mask >> c & 1) && o.element[c] >= 0 && pinned[o.element[c]] && Logical(o.element[c]) == Logical(x))
            kept = j;
        }
        if (kept < 0) continue;
        if (lastHead) Hold(x);
        r.mask &= ~(1 << c);
        r.element[c] = -1;
        if (!r.mask) r.owner = -1;
        Record(kept, c);
      }
  }

  // Pins whose loop ends before block b are lifted.
  void LiftPins(int32_t b) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < pins->size; ++k) {
      const int32_t e = int32_t(pins->data[k]);
      if (pinUntil[e] >= b) pins->data[kept++] = uintptr_t(e);
      else pinned[e] = 0;
    }
    pins->size = kept;
  }

  // Several predecessors (or none walked): an element comes in when every walked predecessor
  // holds the same value for it, each class in an entry of its own, so that no two classes merge
  // where their pasts might overlap. What a loop keeps around its back edge comes first, then the
  // phis, then the rest by nearest use; what finds no entry is reloaded at its use. A loop header
  // keeps what it takes in for the whole loop, at most half the entries.
  void EnterJoin(int32_t b, const BlockSnapshot* exits) {
    state.Clear();
    IrBlock* block = blocks[b];
    const bool header = loopEnd[b] >= b;
    struct Want {
      int32_t cls;
      int32_t mask;
      int32_t element[4];
      int32_t distance;
      int32_t rank;  // 0 kept by a loop, 1 phi, 2 other
    };
    // At most one want per live-in element and per component of a phi.
    uint32_t most = 0;
    for (int32_t w = 0; w < (4 * n + 31) / 32; ++w) most += uint32_t(__builtin_popcount(liveIn[b][w]));
    for (IrInst* p = NextIn(block, block->startMarker); p && p->IsPhi(); p = NextIn(block, p)) most += 4;
    auto* wants = static_cast<Want*>(arena->AllocZeroed(most + 1, sizeof(Want)));
    int32_t count = 0;
    auto want = [&](int32_t physical, int32_t rank) {
      const int32_t cls = state.ClassOf(physical >> 2);
      int32_t w = 0;
      while (w < count && wants[w].cls != cls) ++w;
      if (w == count) wants[count++] = Want{cls, 0, {-1, -1, -1, -1}, kNoNextUse, 3};
      // Two elements of one class in one component cannot both come in.
      if (wants[w].mask >> (physical & 3) & 1) Fail();
      wants[w].mask |= 1 << (physical & 3);
      wants[w].element[physical & 3] = physical;
      wants[w].distance = std::min(wants[w].distance, DistanceOf(physical));
      wants[w].rank = std::min(wants[w].rank, rank);
    };
    // Per program element: the value the walked predecessors hold for it (-2 when they differ)
    // and how many hold it.
    int32_t walked = 0;
    for (uint32_t p = 0; p < block->PredecessorCount(); ++p) {
      const int32_t pi = IndexOf(blocks, blockCount, block->Predecessor(p));
      if (pi < 0 || pi >= b || !exits[pi].valid) continue;
      ++walked;
      for (int32_t i = 0; i < exits[pi].count; ++i) {
        const int32_t x = exits[pi].elements[i], l = Logical(x);
        if (l < 0 || l >= 4 * n) continue;
        if (heldBy[l] == -1) touched->Append(uintptr_t(l));
        heldBy[l] = holders[l]++ == 0 || heldBy[l] == x ? x : -2;
      }
    }
    for (int32_t e = 0; e < 4 * n; ++e) {
      if (!(e & 31) && !liveIn[b][e >> 5]) {
        e += 31;
        continue;
      }
      if (!TestBit(liveIn[b], e)) continue;
      const int32_t agreed = heldBy[e];
      if (walked == 0 || agreed < 0 || holders[e] != walked) {
        // What an enclosing loop keeps must be there.
        for (uint32_t k = 0; k < pins->size; ++k)
          if (Logical(int32_t(pins->data[k])) == e) Fail();
        continue;
      }
      want(agreed, pinned[agreed] ? 0 : 2);
    }
    for (uint32_t k = 0; k < touched->size; ++k) {
      heldBy[touched->data[k]] = -1;
      holders[touched->data[k]] = 0;
    }
    touched->size = 0;
    for (IrInst* p = NextIn(block, block->startMarker); p && p->IsPhi(); p = NextIn(block, p)) {
      if (!p->TestFlag(kInstLinked)) continue;
      int32_t elements[4];
      const uint32_t k = IrInst::DefElements(elements, p);
      for (uint32_t j = 0; j < k; ++j) want(elements[j], 1);
    }
    auto* order = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(count) + 1, sizeof(int32_t)));
    for (int32_t w = 0; w < count; ++w) {
      int32_t at = w;
      auto before = [&](const Want& a, const Want& x) { return a.rank != x.rank ? a.rank < x.rank : a.distance < x.distance; };
      while (at > 0 && before(wants[w], wants[order[at - 1]])) {
        order[at] = order[at - 1];
        --at;
      }
      order[at] = w;
    }
    int32_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
      const Want& w = wants[order[i]];
      int32_t at = -1;
      for (int32_t k = 0; k < state.entryCount && at < 0; ++k)
        if (!state.entries[k].mask) at = k;
      const bool keep = w.rank < 2 || !header || (used < state.entryCount / 2 && w.distance < kLoopExitDistance);
      if (at < 0 || !keep) {
        // A phi without a register is read from its slot, which its edges fill.
        if (w.rank == 1 && at < 0) {
          Spill(w.cls, true);
          continue;
        }
        if (w.rank < 2) Fail();
        continue;
      }
      ++used;
      RegEntry& r = state.entries[at];
      for (int32_t c = 0; c < 4; ++c)
        if (w.mask >> c & 1) {
          r.element[c] = w.element[c];
          if (header && w.rank == 2) SetPin(w.element[c], loopEnd[b]);
        }
      r.mask = w.mask;
      r.owner = w.cls;
      for (int32_t c = 0; c < 4; ++c)
        if (w.mask >> c & 1) Record(at, c);
      state.highestEntry = std::max(state.highestEntry, at);
    }
    arena->Free(order);
    arena->Free(wants);
  }

  void Walk() {
    registerLimit = c.target->TempRegisterLimit(c);
    if (registerLimit <= 0) Fail();
    state.Construct(registerLimit, n, parents, &table, arena);
    state.origin = origin;
    state.pinned = pinned;
    spiller.Construct(g);
    pins = GrowArray::Create(arena, 8);
    touched = GrowArray::Create(arena, 8);
    heldBy = static_cast<int32_t*>(arena->AllocZeroed(4 * uint32_t(n) + 1, sizeof(int32_t)));
    holders = static_cast<int32_t*>(arena->AllocZeroed(4 * uint32_t(n) + 1, sizeof(int32_t)));
    where = static_cast<int32_t*>(arena->AllocZeroed(4 * uint32_t(n) + 1, sizeof(int32_t)));
    for (int32_t e = 0; e < 4 * n; ++e) heldBy[e] = where[e] = -1;
    holds = GrowArray::Create(arena, 8);
    pending = GrowArray::Create(arena, 8);
    groupHolds = GrowArray::Create(arena, 8);
    // The last block of the loop a header starts: its latest predecessor in walk order.
    loopEnd = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(int32_t)));
    for (int32_t b = 0; b < blockCount; ++b) {
      loopEnd[b] = -1;
      for (uint32_t p = 0; p < blocks[b]->PredecessorCount(); ++p)
        loopEnd[b] = std::max(loopEnd[b], IndexOf(blocks, blockCount, blocks[b]->Predecessor(p)));
      if (loopEnd[b] < b) loopEnd[b] = -1;
    }
    auto* exits = static_cast<BlockSnapshot*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(BlockSnapshot)));
    auto* entries = static_cast<BlockSnapshot*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(BlockSnapshot)));
    auto* groupDefs = static_cast<int32_t*>(arena->AllocZeroed(64, sizeof(int32_t)));
    uint32_t groupDefCapacity = 63;
    for (int32_t b = 0; b < blockCount; ++b) {
      IrBlock* block = blocks[b];
      table.EnterBlock(b);
      LiftPins(b);
      IrInst* lastHead = nullptr;
      const int32_t pred = block->PredecessorCount() == 1 ? IndexOf(blocks, blockCount, block->Predecessor(0)) : -1;
      if (pred >= 0 && pred < b && exits[pred].valid) {
        state.Restore(exits[pred], nullptr);
        RecordAll();
      } else {
        EnterJoin(b, exits);
      }
      state.TakeSnapshot(&entries[b], nullptr, arena);
      for (IrInst* head = NextIn(block, block->startMarker); head;) {
        IrInst* tail = IrInst::GroupTailRaw(head);
        IrInst* after = NextIn(block, tail);
        uint32_t members = 0;
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m)) ++members;
        // Phis read at their edges, and some instructions read no values at all.
        auto reads = [&](IrInst* m, uint32_t s) {
          return m->TestFlag(kInstLinked) && !m->IsPhi() && !(m->flags[0] & kReadsNoSources) &&
                 !(m->TestFlag(kInstTrailingSource) && s == m->sourceCount);
        };
        readingCount = 0;
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
          for (uint32_t s = 1; s <= m->sourceCount; ++s)
            if (reads(m, s)) {
              EnsureSource(m, s, head);
              Repoint(m, s);
              NoteReads(m, s);
            }
        groupHead = head;
        groupTail = tail;
        guardCount = 0;
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
          if (m->TestFlag(kInstLinked) && m->IsAllocatableDef() && !m->IsPhi()) EnsureTied(m, head);
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
          for (uint32_t s = 1; s <= m->sourceCount; ++s)
            if (reads(m, s)) Repoint(m, s);
        FlushHolds(head);
        table.Advance();
        DropDeadComponents(head, tail);
        placing = true;
        if (4 * members > groupDefCapacity) {
          arena->Free(groupDefs);
          groupDefCapacity = 4 * members;
          groupDefs = static_cast<int32_t*>(arena->AllocZeroed(groupDefCapacity + 1, sizeof(int32_t)));
        }
        int32_t defined = 0;
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
          if (m->TestFlag(kInstLinked)) defined += int32_t(IrInst::DefElements(groupDefs + defined, m));
        state.groupDefs = groupDefs;
        state.groupDefCount = defined;
        // A partial write of a value the same group writes goes after that write.
        IrInst* placed[64];
        uint32_t placedCount = 0;
        auto isPlaced = [&](const IrInst* i) {
          for (uint32_t k = 0; k < placedCount; ++k)
            if (placed[k] == i) return true;
          return false;
        };
        for (uint32_t round = 0, left = 1; left && round <= members; ++round) {
          left = 0;
          for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m)) {
            if (!m->TestFlag(kInstLinked) || !m->IsAllocatableDef() || m->IsPhi() || isPlaced(m)) continue;
            IrInst* tied = m->TestFlag(kInstTrailingSource) ? m->TrailingSourceDef() : nullptr;
            if (tied && tied != m && InGroup(tied, head, tail) && tied->IsAllocatableDef() && !isPlaced(tied) && round < members) {
              ++left;
              continue;
            }
            Place(m, head);
            if (placedCount >= 64) Fail();
            placed[placedCount++] = m;
          }
        }
        DropReadCopies();
        for (uint32_t k = 0; k < groupHolds->size; ++k) Hold(int32_t(groupHolds->data[k]));
        groupHolds->size = 0;
        FlushHolds(head);
        lastHead = head;
        state.groupDefCount = 0;
        guardCount = 0;
        placing = false;
        head = after;
      }
      // Nothing past the block reads what is released here.
      for (int32_t k = 0; k < state.entryCount; ++k) Freshen(k);
      DropCopiesOfKept(lastHead);
      state.TakeSnapshot(&exits[b], nullptr, arena);
      // What the last group defines is there anyway; the rest the walk held to the end.
      if (lastHead) {
        for (int32_t i = 0; i < exits[b].count; ++i) {
          IrInst* d = defs[exits[b].elements[i] >> 2];
          if (!d || !InGroup(d, lastHead, IrInst::GroupTailRaw(lastHead))) Hold(exits[b].elements[i]);
        }
        FlushHolds(lastHead);
      }
      // A back edge: what the header took in must still be here.
      for (uint32_t s = 0; s < block->SuccessorCount(); ++s) {
        const int32_t si = IndexOf(blocks, blockCount, block->Successor(s));
        if (si < 0 || si > b || !entries[si].valid) continue;
        for (int32_t i = 0; i < entries[si].count; ++i) {
          const int32_t e = entries[si].elements[i];
          if (defs[e >> 2] && defs[e >> 2]->IsPhi() && defs[e >> 2]->block == blocks[si]) continue;
          if (exits[b].Find(e) < 0) Fail();
        }
      }
    }
    for (int32_t b = 0; b < blockCount; ++b) {
      exits[b].Release(arena);
      entries[b].Release(arena);
    }
    arena->Free(exits);
    arena->Free(entries);
    arena->Free(groupDefs);
  }

  // The stores go in after the walk: after each definition's group, and for a loop header's phi
  // in front of each copy that writes the phi, so that the slot follows the value on every edge.
  void PlaceStores() {
    for (uint32_t k = 0; k < spiller.records->size; ++k) {
      auto* r = reinterpret_cast<SpillRecord*>(spiller.records->data[k]);
      if (r->storeAfter || !r->definition->IsPhi()) continue;
      bool first = true;
      for (uint32_t j = 0; j < copies->size; ++j) {
        auto* pc = reinterpret_cast<PhiCopyRecord*>(copies->data[j]);
        if (pc->phi != r->definition) continue;
        IrInst* store = r->store;
        if (!first) store = IrInst::Clone(r->store, c, false);
        first = false;
        IrInst* src = pc->copy->SourceDef(1);
        store->SetSourceDefRaw(1, src);
        store->SetOperandNumberType(1, src->OperandRegNumber(0), src->OperandRegType(0));
        for (uint32_t q = 0; q < 4; ++q) store->ops[1].selector[q] = pc->copy->ops[1].selector[q];
        pc->at->InsertInstrBefore(pc->copy, store);
        ++stores;
      }
      // A phi nothing copies into has nothing to store.
      if (first) r->store = nullptr;
    }
    for (uint32_t k = 0; k < spiller.records->size; ++k)
      if (reinterpret_cast<SpillRecord*>(spiller.records->data[k])->storeAfter) ++stores;
    spiller.PlaceSpillStores();
  }

  // A post-loop phi's copies sit in the loop header's predecessors, beside the back edge's copies:
  // its register holds the value from those copies through the loop to its block, so for the
  // colouring it is live there, each copy defining it. The back edge's copy also reads it: the
  // phi keeps its register over the whole loop, since a value of the loop that held it in the
  // back edge's block before the copy may still be live when the copy writes it.
  uint8_t* footerPhi = nullptr;    // per value: a phi whose copies are in the header's predecessors
  uint8_t* footerClass = nullptr;  // per class: it holds such a phi
  void KeepFooterPhisOverLoops() {
    footerPhi = static_cast<uint8_t*>(arena->AllocZeroed(uint32_t(total) + 1, 1));
    footerClass = static_cast<uint8_t*>(arena->AllocZeroed(uint32_t(total) + 1, 1));
    backEdgeCopy = static_cast<uint8_t*>(arena->AllocZeroed(copies->size + 1, 1));
    auto* defines = static_cast<uint8_t*>(arena->AllocZeroed(uint32_t(blockCount) + 1, 1));
    auto* work = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(int32_t)));
    for (uint32_t k = 0; k < copies->size; ++k) {
      auto* r = reinterpret_cast<PhiCopyRecord*>(copies->data[k]);
      IrBlock* edge = r->phi->block->Predecessor(r->operand - 1);
      const int32_t v = ValueOf(r->phi);
      if (r->at == edge || v < 0 || v >= total || footerPhi[v]) continue;
      footerPhi[v] = 1;
      footerClass[state.ClassOf(v)] = 1;
      std::memset(defines, 0, size_t(blockCount));
      for (uint32_t j = 0; j < copies->size; ++j) {
        auto* q = reinterpret_cast<PhiCopyRecord*>(copies->data[j]);
        if (q->phi != r->phi) continue;
        const int32_t at = IndexOf(blocks, blockCount, q->at);
        if (at < 0) Fail();
        // The copy beside the back edge's: the header comes before it in walk order.
        IrBlock* from = q->phi->block->Predecessor(q->operand - 1);
        IrBlock* header = from->PredecessorCount() ? from->Predecessor(0) : nullptr;
        if (q->at != from && header && header->IsLoopHeader() && IndexOf(blocks, blockCount, header) < at)
          backEdgeCopy[j] = 1;
        else
          defines[at] = 1;
      }
      const uint32_t mask = WriteBits(r->phi);
      int32_t top = 0;
      auto liveOutOf = [&](int32_t b) {
        bool grew = false;
        for (int32_t c = 0; c < 4; ++c)
          if ((mask >> c & 1) && !TestBit(liveOut[b], 4 * v + c)) {
            SetBit(liveOut[b], 4 * v + c);
            grew = true;
          }
        if (!grew || defines[b]) return;
        for (int32_t c = 0; c < 4; ++c)
          if (mask >> c & 1) SetBit(liveIn[b], 4 * v + c);
        work[top++] = b;
      };
      // Live at the end of every edge into the phi's block, whichever block has its copy, and
      // at the end of the block of a copy beside the back edge's.
      for (uint32_t j = 0; j < copies->size; ++j) {
        auto* q = reinterpret_cast<PhiCopyRecord*>(copies->data[j]);
        if (q->phi != r->phi) continue;
        const int32_t from = IndexOf(blocks, blockCount, q->phi->block->Predecessor(q->operand - 1));
        if (from < 0) Fail();
        liveOutOf(from);
        if (backEdgeCopy[j]) liveOutOf(IndexOf(blocks, blockCount, q->at));
      }
      while (top > 0) {
        IrBlock* b = blocks[work[--top]];
        for (uint32_t p = 0; p < b->PredecessorCount(); ++p)
          if (const int32_t at = IndexOf(blocks, blockCount, b->Predecessor(p)); at >= 0) liveOutOf(at);
      }
    }
    arena->Free(work);
    arena->Free(defines);
  }
  uint8_t* backEdgeCopy = nullptr;  // per copy record: a post-loop phi's copy beside the back edge's
  // The post-loop phi a copy writes as its definition, -1 none; overLoop is set for the copy
  // beside the back edge's.
  int32_t FooterPhiOf(IrInst* m, bool* overLoop = nullptr) const {
    if (!footerPhi || !m->TestFlag(kInstPhiCopy)) return -1;
    for (uint32_t k = 0; k < copies->size; ++k) {
      auto* r = reinterpret_cast<PhiCopyRecord*>(copies->data[k]);
      if (r->copy != m) continue;
      if (overLoop) *overLoop = backEdgeCopy[k] != 0;
      return footerPhi[ValueOf(r->phi)] ? ValueOf(r->phi) : -1;
    }
    return -1;
  }

  // The events of one block from its last group to its first: classes are live while any of
  // their elements is; a class that starts in a group takes its register there.
  int32_t BuildEvents(int32_t b, ColourEvent* out, uint32_t* live, int32_t* liveCount, int32_t* startMark) {
    IrBlock* block = blocks[b];
    std::memcpy(live, liveOut[b], size_t(words) * 4);
    // liveCount and classComp come in zero and are left so: at the block start only the live-in
    // elements count there, and they are cleared last.
    // Values of one class share a register: two of them live in one component would overlap.
    auto enliven = [&](int32_t e) {
      const int32_t cls = state.ClassOf(e / 4);
      ++liveCount[cls];
      if (++classComp[4 * cls + (e & 3)] > 1) Fail();
    };
    ForLive(live, enliven);
    int32_t count = 0;
    // The groups as the walk and the next-use events saw them, taken backwards.
    const int32_t groups = useBlocks[b].groupCount;
    auto** heads = static_cast<IrInst**>(arena->AllocZeroed(uint32_t(groups) + 1, sizeof(IrInst*)));
    int32_t found = 0;
    for (IrInst* h = NextIn(block, block->startMarker); h && found < groups; h = NextIn(block, IrInst::GroupTailRaw(h)))
      heads[found++] = h;
    if (found != groups) Fail();
    // Room for the widest instruction's elements: a source count is not bounded here.
    uint32_t widest = 4;
    for (IrInst* m = NextIn(block, block->startMarker); m; m = NextIn(block, m)) widest = std::max(widest, 4 * (m->sourceCount + 1));
    auto* elements = static_cast<int32_t*>(arena->AllocZeroed(widest + 1, sizeof(int32_t)));
    // A class is listed once per group, when it turns live there.
    auto* readClasses = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(total) + 1, sizeof(int32_t)));
    for (int32_t gi = groups; gi-- > 0;) {
      IrInst* head = heads[gi];
      IrInst* tail = IrInst::GroupTailRaw(head);
      int32_t defClasses[64];
      int32_t defCount = 0, readCount = 0;
      for (IrInst* m = head;; m = m->NextInst()) {
        if (m->TestFlag(kInstLinked)) {
          if (m->IsAllocatableDef()) {
            const uint32_t k = IrInst::DefElements(elements, m);
            const int32_t cls = state.ClassOf(ValueOf(m));
            // A phi itself writes nothing, its copies do: one nothing reads needs no register,
            // and its copies go (a phi spilled on its edges is read from its slot).
            if (k && m->IsPhi() && classSize[cls] == 1 && liveCount[cls] == 0) phantom[cls] = 1;
            else if (k && defCount < 64) defClasses[defCount++] = cls;
            else if (k) Fail();
          } else if (const int32_t v = FooterPhiOf(m); v >= 0) {
            if (defCount >= 64) Fail();
            defClasses[defCount++] = state.ClassOf(v);
          }
        }
        if (m == tail) break;
      }
      // Dead definitions free their register after the group.
      for (int32_t k = 0; k < defCount; ++k)
        if (liveCount[defClasses[k]] == 0 && startMark[defClasses[k]] != 1) {
          out[count++] = ColourEvent{ColourEventKind::kRelease, defClasses[k], -1, -1};
          startMark[defClasses[k]] = 1;
        }
      for (IrInst* m = head;; m = m->NextInst()) {
        if (m->TestFlag(kInstLinked)) {
          uint32_t k = IrInst::DefElements(elements, m);
          if (const int32_t v = FooterPhiOf(m); v >= 0) {
            k = 0;
            for (int32_t c = 0; c < 4; ++c)
              if (WriteBits(m) >> c & 1) elements[k++] = 4 * v + c;
          }
          for (uint32_t j = 0; j < k; ++j) {
            const int32_t cls = state.ClassOf(elements[j] / 4), at = 4 * cls + (elements[j] & 3);
            const bool own = TestBit(live, elements[j]);
            // The write would clobber another value of the class still live there.
            if (classComp[at] - int32_t(own) > 0) Fail();
            if (own) {
              ClearBit(live, elements[j]);
              --liveCount[cls];
              --classComp[at];
            }
          }
        }
        if (m == tail) break;
      }
      for (IrInst* m = head;; m = m->NextInst()) {
        if (m->TestFlag(kInstLinked)) {
          auto read = [&](int32_t e) {
            const int32_t cls = state.ClassOf(e / 4);
            if (liveCount[cls] == 0) readClasses[readCount++] = cls;
            if (!TestBit(live, e)) {
              SetBit(live, e);
              enliven(e);
            }
          };
          const uint32_t k = IrInst::AllSourceElements(elements, m);
          for (uint32_t j = 0; j < k; ++j) read(elements[j]);
          ForHeld(m, read);
          bool overLoop = false;
          if (const int32_t v = FooterPhiOf(m, &overLoop); v >= 0 && overLoop)
            for (int32_t c = 0; c < 4; ++c)
              if (WriteBits(m) >> c & 1) read(4 * v + c);
        }
        if (m == tail) break;
      }
      // A class live neither before nor after the group starts at its definition here.
      for (int32_t k = 0; k < defCount; ++k) {
        const int32_t cls = defClasses[k];
        if (liveCount[cls] != 0 || startMark[cls] == 2) continue;
        startMark[cls] = 2;
        ColourEvent e{ColourEventKind::kOperandDef, cls, -1, cls};
        bool leads = false;
        for (IrInst* m = head;; m = m->NextInst()) {
          if (m->TestFlag(kInstLinked) && m->IsAllocatableDef() && ValueOf(m) == cls) leads = true;
          if (m->TestFlag(kInstLinked) && FooterPhiOf(m) == cls) leads = true;
          if (m == tail) break;
        }
        // A post-loop phi keeps the register its first copy took.
        if (footerClass[cls] && colourer.classReg[cls] >= 0) leads = false;
        if (leads) e = fixedReg[cls] >= 0 ? ColourEvent{ColourEventKind::kFixedDef, cls, fixedReg[cls], -1}
                                          : ColourEvent{ColourEventKind::kNewDef, cls, -1, -1};
        out[count++] = e;
      }
      // Last reads free their register before the group's definitions take one.
      for (int32_t k = 0; k < readCount; ++k) {
        bool defines = false;
        for (int32_t j = 0; j < defCount && !defines; ++j) defines = defClasses[j] == readClasses[k];
        if (!defines) out[count++] = ColourEvent{ColourEventKind::kRelease, readClasses[k], -1, -1};
      }
      for (int32_t k = 0; k < defCount; ++k) startMark[defClasses[k]] = 0;
      for (int32_t k = 0; k < readCount; ++k) startMark[readClasses[k]] = 0;
    }
    arena->Free(heads);
    arena->Free(elements);
    arena->Free(readClasses);
    ForLive(live, [&](int32_t e) {
      const int32_t cls = state.ClassOf(e / 4);
      classComp[4 * cls + (e & 3)] = 0;
      if (liveCount[cls] > 0) out[count++] = ColourEvent{ColourEventKind::kBusy, cls, -1, -1};
      liveCount[cls] = 0;
    });
    std::reverse(out, out + count);
    return count;
  }

  // Calls f for every element of an element set.
  template <class F>
  void ForLive(const uint32_t* set, F f) const {
    for (int32_t w = 0; w < (4 * total + 31) / 32; ++w)
      for (uint32_t bits = set[w]; bits; bits &= bits - 1) f(32 * w + __builtin_ctz(bits));
  }

  void Colour() {
    g->flags[0] |= kGraphAllocating;
    g->GrowPhysRegTables(uint32_t(total));
    g->valueCount = std::max(g->valueCount, total);
    colourer.Construct(c, registerLimit, total);
    for (int32_t v = 0; v < total; ++v)
      if (fixedReg[v] >= 0) {
        if (fixedReg[v] >= registerLimit) Fail();
        if (state.ClassOf(v) != v && fixedReg[state.ClassOf(v)] != fixedReg[v]) Fail();
        colourer.AddFixed(fixedReg[v]);
      }
    auto* live = static_cast<uint32_t*>(arena->AllocZeroed(uint32_t(words), sizeof(uint32_t)));
    auto* liveCount = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(total) + 1, sizeof(int32_t)));
    auto* startMark = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(total) + 1, sizeof(int32_t)));
    classComp = static_cast<int32_t*>(arena->AllocZeroed(4 * uint32_t(total) + 1, sizeof(int32_t)));
    classSize = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(total) + 1, sizeof(int32_t)));
    phantom = static_cast<uint8_t*>(arena->AllocZeroed(uint32_t(total) + 1, 1));
    for (int32_t v = 0; v < total; ++v) ++classSize[state.ClassOf(v)];
    for (int32_t b = 0; b < blockCount; ++b) {
      const uint32_t room = uint32_t(useBlocks[b].eventCount) * 3 + uint32_t(total) + 4;
      auto* events = static_cast<ColourEvent*>(arena->AllocZeroed(room, sizeof(ColourEvent)));
      const int32_t count = BuildEvents(b, events, live, liveCount, startMark);
      // A class live into the block must have its register from a block that dominates this one.
      for (int32_t k = 0; k < count; ++k)
        if (events[k].kind == ColourEventKind::kBusy && colourer.classReg[events[k].cls] < 0) Fail();
      colourer.ProcessBlock(events, count);
      arena->Free(events);
    }
    // A phi nothing reads is given a register to name; nothing writes it.
    for (int32_t v = 0; v < total; ++v)
      if (phantom[v] && colourer.classReg[v] < 0) colourer.classReg[v] = 0;
    for (int32_t v = 0; v < total; ++v) {
      const int32_t reg = colourer.classReg[state.ClassOf(v)];
      IrInst* d = defs[v];
      if (reg < 0) {
        // A definition that writes no component holds no register.
        int32_t written[4];
        if (d->TestFlag(kInstLinked) && IrInst::DefElements(written, d)) Fail();
        continue;
      }
      if (fixedReg[v] >= 0 && reg != fixedReg[v]) Fail();
      g->physRegTable[v] = reg;
      g->unionFind[v] = state.ClassOf(v);
    }
    for (int32_t r = 0; r < registerLimit; ++r)
      if (colourer.used->Test(uint32_t(r))) g->MarkPhysRegUsed(uint32_t(r));
    classReg = colourer.classReg;
    colourerUsed = colourer.used;
    g->allocPhase = kFinalPhase;
    arena->Free(startMark);
    arena->Free(liveCount);
    arena->Free(live);
  }
  // Its class registers are read until the registers are written back.
  DirectColourer colourer;
  int32_t* classReg = nullptr;
  int32_t* classComp = nullptr;  // per class and component, the live values there
  int32_t* classSize = nullptr;  // per class, its values
  uint8_t* phantom = nullptr;    // per class: a phi nothing reads, without a register or copies
  BitVector* colourerUsed = nullptr;

  int32_t RegisterOf(int32_t v) const { return v >= 0 && v < total ? classReg[state.ClassOf(v)] : -1; }

  // The copies of one block write the phis' registers one after another; each goes only when no
  // copy still to come reads what it overwrites. The reloads and stores the walk put in front of
  // a copy after the block's earlier copies go with it: the colouring freed the registers of the
  // copies before them, so a reload may take a register an earlier copy still has to read.
  void ResolvePhis() {
    const uint32_t copyCount = copies->size;
    auto* reg = static_cast<int32_t*>(arena->AllocZeroed(copyCount + 1, sizeof(int32_t)));
    auto* src = static_cast<int32_t*>(arena->AllocZeroed(copyCount + 1, sizeof(int32_t)));
    auto* done = static_cast<uint8_t*>(arena->AllocZeroed(copyCount + 1, 1));
    prefixStart = static_cast<uint32_t*>(arena->AllocZeroed(copyCount + 1, sizeof(uint32_t)));
    prefixCount = static_cast<uint32_t*>(arena->AllocZeroed(copyCount + 1, sizeof(uint32_t)));
    prefixed = GrowArray::Create(arena, 8);
    for (uint32_t k = 0; k < copyCount; ++k) {
      auto* r = reinterpret_cast<PhiCopyRecord*>(copies->data[k]);
      prefixStart[k] = prefixed->size;
      IrInst* previous = nullptr;
      for (uint32_t p = k; p-- > 0 && !previous;)
        if (reinterpret_cast<PhiCopyRecord*>(copies->data[p])->at == r->at)
          previous = reinterpret_cast<PhiCopyRecord*>(copies->data[p])->copy;
      if (!previous) {
        // In front of the block's first copy: the reloads and stores the walk put there.
        IrInst* first = r->copy;
        while (first->PrevInst() && first->PrevInst()->block == r->at && first->PrevInst()->TestFlag(kInstLinked) &&
               (first->PrevInst()->Opcode() == kIrOpScratchRead || first->PrevInst()->Opcode() == kIrOpScratchStore))
          first = first->PrevInst();
        for (IrInst* m = first; m != r->copy; m = NextIn(r->at, m)) prefixed->Append(reinterpret_cast<uintptr_t>(m));
        prefixCount[k] = prefixed->size - prefixStart[k];
        continue;
      }
      IrInst* m = NextIn(r->at, previous);
      while (m && m != r->copy) m = NextIn(r->at, m);
      if (!m) continue;
      for (m = NextIn(r->at, previous); m != r->copy; m = NextIn(r->at, m)) prefixed->Append(reinterpret_cast<uintptr_t>(m));
      prefixCount[k] = prefixed->size - prefixStart[k];
    }
    for (uint32_t k = 0; k < copyCount; ++k) {
      auto* r = reinterpret_cast<PhiCopyRecord*>(copies->data[k]);
      reg[k] = RegisterOf(ValueOf(r->phi));
      // The walk may have pointed the copy at a reload.
      r->source = r->copy->SourceDef(1);
      if (phantom[state.ClassOf(ValueOf(r->phi))]) {
        r->copy->UnlinkFromBlock();
        r->phi->SetSourceDefRaw(r->operand, r->source);
        done[k] = 1;
        continue;
      }
      src[k] = r->source && r->source->IsAllocatableDef() ? RegisterOf(ValueOf(r->source)) : -1;
      if (reg[k] < 0) Fail();
      // A source already in the phi's register needs no copy, unless a reload in front of a copy
      // of the block takes that register: then it stays a pending copy, so the reload waits for
      // it and the source is saved and brought back around it.
      if (src[k] == reg[k] && !ReloadedOver(k, reg[k])) {
        r->copy->UnlinkFromBlock();
        r->phi->SetSourceDefRaw(r->operand, r->source);
        done[k] = 1;
        continue;
      }
      const int32_t at = IndexOf(blocks, blockCount, r->at);
      // A value that lives on past the copy must not sit in the register the copy writes: another
      // class anywhere in it, the phi's own class in a component the copy writes.
      const uint32_t writes = WriteBits(r->copy);
      for (int32_t e = 0; e < 4 * total && src[k] != reg[k]; ++e)
        if (TestBit(liveOut[at], e) && RegisterOf(e / 4) == reg[k] && e / 4 != ValueOf(r->phi) &&
            (state.ClassOf(e / 4) != state.ClassOf(ValueOf(r->phi)) || (writes >> (e & 3) & 1)))
          Fail();
      r->copy->SetOperandNumberType(0, reg[k], 0);
      r->copy->UnlinkFromBlock();
    }
    // What stands in front of a copy that went still waits for the copies before it: a reload
    // straight into the phi's register takes the place of its copy.
    for (uint32_t k = 0; k < copyCount; ++k)
      for (uint32_t q = 0; q < prefixCount[k]; ++q) Prefixed(k, q)->UnlinkFromBlock();
    for (uint32_t k = 0; k < copyCount; ++k) {
      if (done[k] && !prefixCount[k]) continue;
      IrBlock* at = reinterpret_cast<PhiCopyRecord*>(copies->data[k])->at;
      for (bool progress = true; progress;) {
        progress = false;
        bool pending = false;
        for (uint32_t i = k; i < copyCount; ++i) {
          auto* ri = reinterpret_cast<PhiCopyRecord*>(copies->data[i]);
          if ((done[i] && !prefixCount[i]) || ri->at != at) continue;
          pending = true;
          if (done[i]) {
            if (WaitsForPrefix(i, k, src, done)) continue;
            PlacePrefix(i, at);
            progress = true;
            continue;
          }
          // A copy reads, in its source's register, the components it writes in the phi's.
          const uint32_t mask = WriteBits(ri->copy);
          bool blocked = false;
          for (uint32_t j = k; j < copyCount && !blocked; ++j) {
            auto* rj = reinterpret_cast<PhiCopyRecord*>(copies->data[j]);
            blocked = j != i && !done[j] && rj->at == at && src[j] == reg[i] && (WriteBits(rj->copy) & mask);
            // A store waiting in front of another copy reads its register too.
            for (uint32_t q = 0; j != i && rj->at == at && q < prefixCount[j] && !blocked; ++q) {
              IrInst* m = Prefixed(j, q);
              for (uint32_t o = 1; o <= m->sourceCount && !blocked; ++o) {
                IrInst* d = m->SourceDef(o);
                blocked = d && d->IsAllocatableDef() && !Waiting(d) && RegisterOf(ValueOf(d)) == reg[i];
              }
            }
          }
          if (blocked || WaitsForPrefix(i, k, src, done)) continue;
          PlacePrefix(i, at);
          // Placed, the copy is an ordinary definition of its register: emission reads it there.
          ri->copy->ClearFlag(kInstNotAllocatable);
          ri->copy->SetFlag(kInstLinked);
          at->AppendInstr(ri->copy);
          done[i] = 1;
          progress = true;
        }
        // Copies that read each other's registers in a cycle: one source goes to a free
        // register first and its copy reads it there.
        if (!progress && pending) {
          if (!PlaceBlockedPrefix(k, at, reg, src, done)) SaveOneSource(k, at, reg, src, done);
          progress = true;
        }
      }
    }
    arena->Free(prefixCount);
    arena->Free(prefixStart);
    arena->Free(done);
    arena->Free(src);
    arena->Free(reg);
  }

  uint32_t* prefixStart = nullptr;  // per copy: where its instructions in front are in prefixed
  uint32_t* prefixCount = nullptr;  // per copy: how many, none once placed
  GrowArray* prefixed = nullptr;    // IrInst pointers

  IrInst* Prefixed(uint32_t i, uint32_t q) const { return reinterpret_cast<IrInst*>(prefixed->data[prefixStart[i] + q]); }

  // Whether an instruction in front of a copy of copy k's block writes what copy k writes in reg.
  bool ReloadedOver(uint32_t k, int32_t reg) const {
    auto record = [&](uint32_t n) { return reinterpret_cast<PhiCopyRecord*>(copies->data[n]); };
    for (uint32_t u = 0; u < copies->size; ++u)
      for (uint32_t q = 0; record(u)->at == record(k)->at && q < prefixCount[u]; ++q)
        if (WritesOver(Prefixed(u, q), reg, WriteBits(record(k)->copy))) return true;
    return false;
  }

  bool WritesOver(const IrInst* m, int32_t reg, uint32_t mask) const {
    return m->IsAllocatableDef() && RegisterOf(ValueOf(m)) == reg && (WriteBits(m) & mask);
  }

  // Whether d waits in front of a copy: what reads it does not read its register yet.
  bool Waiting(const IrInst* d) const {
    for (uint32_t u = 0; u < copies->size; ++u)
      for (uint32_t q = 0; q < prefixCount[u]; ++q)
        if (Prefixed(u, q) == d) return true;
    return false;
  }

  void PlacePrefix(uint32_t i, IrBlock* at) {
    for (uint32_t q = 0; q < prefixCount[i]; ++q) {
      at->AppendInstr(Prefixed(i, q));
      Prefixed(i, q)->SetFlag(kInstLinked);
    }
    prefixCount[i] = 0;
  }

  // Whether the pending copy i reads an instruction still waiting in front of another copy, or one
  // in front of it writes a register another pending copy still reads.
  bool WaitsForPrefix(uint32_t i, uint32_t from, const int32_t* src, const uint8_t* done) const {
    auto record = [&](uint32_t n) { return reinterpret_cast<PhiCopyRecord*>(copies->data[n]); };
    IrBlock* at = record(i)->at;
    for (uint32_t u = from; u < copies->size; ++u)
      for (uint32_t q = 0; u != i && q < prefixCount[u]; ++q)
        if (Prefixed(u, q) == record(i)->copy->SourceDef(1)) return true;
    for (uint32_t q = 0; q < prefixCount[i]; ++q) {
      IrInst* m = Prefixed(i, q);
      // A gathering copy in front of it that reads a reload still waiting in front of another.
      for (uint32_t o = 1; o <= m->sourceCount; ++o)
        for (uint32_t u = from; u < copies->size; ++u)
          for (uint32_t n = 0; u != i && n < prefixCount[u]; ++n)
            if (m->SourceDef(o) && Prefixed(u, n) == m->SourceDef(o)) return true;
      const int32_t written = m->IsAllocatableDef() ? RegisterOf(ValueOf(m)) : -1;
      if (written < 0) continue;
      // A reload straight into a phi's register goes after the other reloads into it.
      const bool intoPhi = done[i] && !phantom[state.ClassOf(ValueOf(record(i)->phi))] &&
                           RegisterOf(ValueOf(record(i)->phi)) == written;
      for (uint32_t u = from; intoPhi && u < copies->size; ++u)
        for (uint32_t n = 0; u != i && record(u)->at == at && n < prefixCount[u]; ++n)
          if (WritesOver(Prefixed(u, n), written, WriteBits(m))) return true;
      for (uint32_t j = from; j < copies->size; ++j) {
        if (j == i || record(j)->at != at) continue;
        if (!done[j] && src[j] == written && !Waiting(record(j)->copy->SourceDef(1)) &&
            (WriteBits(record(j)->copy) & WriteBits(m)))
          return true;
        // A store waiting in front of another copy that reads the register.
        for (uint32_t n = 0; n < prefixCount[j]; ++n) {
          IrInst* other = Prefixed(j, n);
          for (uint32_t o = 1; o <= other->sourceCount; ++o) {
            IrInst* d = other->SourceDef(o);
            if (d && d->IsAllocatableDef() && !Waiting(d) && RegisterOf(ValueOf(d)) == written) return true;
          }
        }
      }
    }
    return false;
  }

  // A pending copy of block at that must wait may still let what stands in front of it go ahead
  // of it, where that reads nothing still waiting and writes no register that a pending copy or
  // anything still waiting reads, nor a phi's register that a placed copy has written: a
  // gathering copy in front of another copy may read it. Answers whether one went.
  bool PlaceBlockedPrefix(uint32_t from, IrBlock* at, const int32_t* reg, const int32_t* src, const uint8_t* done) {
    auto record = [&](uint32_t i) { return reinterpret_cast<PhiCopyRecord*>(copies->data[i]); };
    for (uint32_t i = from; i < copies->size; ++i) {
      if (done[i] || record(i)->at != at || !prefixCount[i] || WaitsForPrefix(i, from, src, done)) continue;
      bool clobbers = false;
      for (uint32_t q = 0; q < prefixCount[i] && !clobbers; ++q)
        for (uint32_t j = from; j < copies->size && !clobbers; ++j)
          clobbers = done[j] && record(j)->at == at && record(j)->copy->block == at &&
                     record(j)->copy->TestFlag(kInstLinked) && WritesOver(Prefixed(i, q), reg[j], WriteBits(record(j)->copy));
      if (clobbers) continue;
      PlacePrefix(i, at);
      return true;
    }
    return false;
  }

  // The first pending copy of block at whose source register another pending copy writes is
  // given a copy of its source in a register nothing live past the block holds, no pending copy
  // reads, nothing still waiting in front of a copy reads or writes and no phi of the joins it
  // feeds holds. The live sets skip the phi edges, so they miss
  // a phi whose copy went (its source already in its register).
  void SaveOneSource(uint32_t from, IrBlock* at, const int32_t* reg, int32_t* src, const uint8_t* done) {
    const uint32_t copyCount = copies->size;
    auto record = [&](uint32_t i) { return reinterpret_cast<PhiCopyRecord*>(copies->data[i]); };
    uint32_t j = copyCount;
    for (uint32_t i = from; i < copyCount && j == copyCount; ++i) {
      if (done[i] || record(i)->at != at || WaitsForPrefix(i, from, src, done)) continue;
      for (uint32_t w = from; w < copyCount && j == copyCount; ++w) {
        if (w == i || record(w)->at != at) continue;
        if (!done[w] && reg[w] == src[i]) j = i;
        // A reload waiting in front of another copy into the register it reads.
        for (uint32_t q = 0; q < prefixCount[w] && j == copyCount; ++q) {
          IrInst* m = Prefixed(w, q);
          if (m != record(i)->copy->SourceDef(1) && m->IsAllocatableDef() && RegisterOf(ValueOf(m)) == src[i] &&
              (WriteBits(m) & WriteBits(record(i)->copy)))
            j = i;
        }
      }
    }
    if (j == copyCount) Fail();
    PlacePrefix(j, at);
    const int32_t b = IndexOf(blocks, blockCount, at);
    int32_t temp = -1;
    for (int32_t r = 0; r < registerLimit && temp < 0; ++r) {
      bool taken = false;
      for (uint32_t i = 0; i < copyCount && !taken; ++i) {
        if (record(i)->at != at) continue;
        taken = !done[i] && src[i] == r;
        IrBlock* join = record(i)->phi->block;
        for (IrInst* p = NextIn(join, join->startMarker); p && p->IsPhi() && !taken; p = NextIn(join, p))
          taken = p->TestFlag(kInstLinked) && p->IsAllocatableDef() && RegisterOf(ValueOf(p)) == r;
      }
      // What still waits in front of a copy of the block runs after the save: it must neither
      // read nor write the temporary.
      for (uint32_t u = 0; u < copyCount && !taken; ++u)
        for (uint32_t q = 0; record(u)->at == at && q < prefixCount[u] && !taken; ++q) {
          IrInst* m = Prefixed(u, q);
          taken = m->IsAllocatableDef() && RegisterOf(ValueOf(m)) == r;
          for (uint32_t o = 1; o <= m->sourceCount && !taken; ++o) {
            IrInst* d = m->SourceDef(o);
            taken = d && d->IsAllocatableDef() && RegisterOf(ValueOf(d)) == r;
          }
        }
      for (int32_t e = 0; e < 4 * total && !taken; ++e) taken = TestBit(liveOut[b], e) && RegisterOf(e / 4) == r;
      for (int32_t v = 0; v < total && !taken; ++v) taken = fixedReg[v] == r;
      if (!taken) temp = r;
    }
    PhiCopyRecord* r = record(j);
    if (temp < 0) {
      // Every register is written or read by the copies or live past them: the source goes
      // through a slot of its own, and the copy becomes a reload from it.
      IrInst* reload = spiller.SaveThroughSlot(at, r->copy->SourceDef(1), r->copy->ops[1].Selector(), WriteBits(r->copy),
                                               reg[j], total + int32_t(++slotSaves));
      r->phi->SetSourceDefRaw(r->operand, reload);
      r->copy = reload;
      src[j] = -1;
      ++stores;
      ++reloads;
      return;
    }
    IrInst* save = IrInst::Create(kIrOpCopy, c);
    save->SetOperandNumberType(0, temp, 0);
    save->EnsureOperand(1);
    save->sourceCount = 1;
    save->SetSourceDefRaw(1, r->copy->SourceDef(1));
    save->SetOperandNumberType(1, r->copy->OperandRegNumber(1), r->copy->OperandRegType(1));
    save->SetOperandSwizzle(1, kSelIdentity);
    save->ops[0].SetSelector(r->copy->ops[0].Selector());
    for (uint32_t q = 0; q < 4; ++q) save->ops[1].selector[q] = r->copy->ops[1].selector[q];
    save->SetFlag(kInstPhiCopy);
    save->SetFlag(kInstLinked);
    at->AppendInstr(save);
    r->copy->SetSourceDefRaw(1, save);
    r->copy->SetOperandNumberType(1, temp, 0);
    src[j] = temp;
    g->MarkPhysRegUsed(uint32_t(temp));
  }

  void WriteRegisters() {
    for (int32_t v = 0; v < total; ++v) {
      const int32_t reg = RegisterOf(v);
      // A definition that got no register (it writes nothing, or is not in the program) keeps its number.
      defs[v]->ops[0].number = reg >= 0 ? reg : original[v];
    }
  }
};

}  // namespace

void ShaderGraph::AllocateRegistersDirect(CompileContext& c, ShaderGraph* g) {
  if (!g || !c.target) c.Fail(kIcInternalCheck);
  g->WalkFromExit();
  g->ResetRegisterTables();
  DirectRun run(c, g);
  run.TakeOrder();
  run.CopyUnregisteredPassThroughs();
  run.Number();
  run.LowerPhis();
  run.Analyse(true);
  run.Walk();
  run.PlaceStores();
  // Reloads are values of their own and uses read them: liveness is taken again.
  run.Analyse(false);
  run.KeepFooterPhisOverLoops();
  run.Colour();
  run.ResolvePhis();
  run.WriteRegisters();
  run.colourer.Destroy();
  run.spiller.Destroy();
  g->FreeBlockLiveSets();
  g->flags[0] &= ~(kGraphAllocating | kGraphRenamedFlag | kGraphUseListsFlag);
  c.target->LegaliseAluClauses(g, nullptr, 0, 0);
}
