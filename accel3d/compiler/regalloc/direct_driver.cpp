// Register strategy 2 on SSA form: the phis become copies at the ends of their predecessors, the
// blocks are walked in layout order with the register file as R four-component entries, values
// that share an entry become one union-find class, and the classes are coloured block by block.
// Spill code is not made: a program whose live values do not fit the entries ends with code 3.
#include <algorithm>
#include <cstring>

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

  explicit DirectRun(CompileContext& context, ShaderGraph* graph) : c(context), g(graph), arena(context.PassArena()) {}

  void Fail() { c.Fail(kIcInternalCheck); }

  void TakeOrder() {
    IrBlock** order = g->LayoutOrder();
    blockCount = int32_t(g->orderCount);
    blocks = static_cast<IrBlock**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(IrBlock*)));
    for (int32_t k = 0; k < blockCount; ++k) blocks[k] = order[k + 1];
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
        defs = static_cast<IrInst**>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(IrInst*)));
        fixedReg = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
        original = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
      }
    }
    g->GrowPhysRegTables(uint32_t(n));
    g->valueCount = std::max(g->valueCount, n);
    g->InitUnionFind();
    parents = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
    for (int32_t v = 0; v < n; ++v) parents[v] = v;
    words = (4 * n + 31) / 32 + 1;
  }

  // Each phi operand is copied at the end of its edge; the copies are no values of their own:
  // once the phis have registers the copies write them.
  void LowerPhis() {
    copies = GrowArray::Create(arena, 8);
    for (int32_t b = 0; b < blockCount; ++b) {
      IrBlock* join = blocks[b];
      for (IrInst* p = NextIn(join, join->startMarker); p && p->IsPhi(); p = NextIn(join, p)) {
        if (!p->TestFlag(kInstLinked) || !p->IsAllocatableDef()) continue;
        for (uint32_t s = 1; s <= p->sourceCount; ++s) {
          IrInst* d = p->SourceDef(s);
          if (!d || d == p) continue;
          if (s > join->PredecessorCount()) Fail();
          const int32_t type = d->OperandRegType(0);
          const bool plain = d->IsAllocatableDef();
          if (!plain && (type == 49 || !d->DescHas(kFb3, 0x20))) continue;
          IrBlock* targets[2];
          const int32_t t = CopyTargets(join->Predecessor(s - 1), targets);
          if (t == 0) Fail();
          for (int32_t k = 0; k < t; ++k) {
            if (IndexOf(blocks, blockCount, targets[k]) < 0) Fail();
            IrInst* copy = IrInst::Create(kIrOpCopy, c);
            copy->SetOperandNumberType(0, -1, 0);
            copy->EnsureOperand(1);
            copy->sourceCount = 1;
            copy->SetSourceDefRaw(1, d);
            copy->SetOperandNumberType(1, d->OperandRegNumber(0), type);
            copy->SetOperandSwizzle(1, kSelIdentity);
            copy->ops[0].SetSelector(p->DestMask());
            for (uint32_t q = 0; q < 4; ++q)
              if (copy->ops[0].selector[q] == 1) copy->ops[1].selector[q] = 4;
            copy->SetFlag(kInstNotAllocatable);
            copy->SetFlag(kInstPhiCopy);
            copy->SetFlag(kInstLinked);
            targets[k]->AppendInstr(copy);
            auto* r = static_cast<PhiCopyRecord*>(arena->AllocZeroed(1, sizeof(PhiCopyRecord)));
            *r = PhiCopyRecord{copy, p, d, targets[k], s};
            copies->Append(reinterpret_cast<uintptr_t>(r));
            p->SetSourceDefRaw(s, copy);
          }
        }
      }
    }
  }

  // Reads and definitions by ALU group, the next-use distances and the per-component live sets,
  // all from the same events so that a released element is one that nothing reads again.
  void Analyse() {
    useBlocks = static_cast<NextUseBlock*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(NextUseBlock)));
    for (int32_t b = 0; b < blockCount; ++b) {
      CollectNextUseEvents(blocks[b], &useBlocks[b], arena);
      const uint32_t sc = blocks[b]->SuccessorCount();
      useBlocks[b].successors = static_cast<int32_t*>(arena->AllocZeroed(sc + 1, sizeof(int32_t)));
      for (uint32_t k = 0; k < sc; ++k) {
        int32_t at = IndexOf(blocks, blockCount, blocks[b]->Successor(k));
        if (at >= 0) useBlocks[b].successors[useBlocks[b].successorCount++] = at;
      }
      for (int32_t k = 0; k < useBlocks[b].eventCount; ++k)
        if (useBlocks[b].events[k].element < 0 || useBlocks[b].events[k].element >= 4 * n) Fail();
    }
    table.blocks = useBlocks;
    table.blockCount = blockCount;
    table.elementCount = 4 * n;
    table.Solve(arena);

    liveIn = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
    liveOut = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
    auto** gen = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
    auto** kill = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
    for (int32_t b = 0; b < blockCount; ++b) {
      for (uint32_t*** set : {&liveIn, &liveOut, &gen, &kill})
        (*set)[b] = static_cast<uint32_t*>(arena->AllocZeroed(uint32_t(words), sizeof(uint32_t)));
      for (int32_t k = 0; k < useBlocks[b].eventCount; ++k) {
        const NextUseEvent& ev = useBlocks[b].events[k];
        if (ev.isDef) SetBit(kill[b], ev.element);
        else if (!TestBit(kill[b], ev.element)) SetBit(gen[b], ev.element);
      }
      std::memcpy(liveIn[b], gen[b], size_t(words) * 4);
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (int32_t b = blockCount; b-- > 0;) {
        for (int32_t s = 0; s < useBlocks[b].successorCount; ++s) {
          const uint32_t* in = liveIn[useBlocks[b].successors[s]];
          for (int32_t w = 0; w < words; ++w) liveOut[b][w] |= in[w];
        }
        for (int32_t w = 0; w < words; ++w) {
          uint32_t next = gen[b][w] | (liveOut[b][w] & ~kill[b][w]);
          changed |= next != liveIn[b][w];
          liveIn[b][w] = next;
        }
      }
    }
    for (int32_t b = 0; b < blockCount; ++b) {
      arena->Free(gen[b]);
      arena->Free(kill[b]);
    }
    arena->Free(gen);
    arena->Free(kill);
  }

  int32_t ElementOfComponent(IrInst* definition, uint32_t c) {
    uint32_t at = 0;
    IrInst* h = definition ? IrInst::FindChannelDef(definition, c, &at) : nullptr;
    if (!h || !h->IsAllocatableDef()) return -1;
    // A pass-through that moves to another component cannot share the register.
    if (at != c) Fail();
    const int32_t v = ValueOf(h);
    if (v < 0 || v >= n) Fail();
    return 4 * v + int32_t(c);
  }

  void Freshen(int32_t k) { state.EntryNextUse(k, 0xF); }

  bool IsFixedClass(int32_t cls) const { return cls >= 0 && cls < n && fixedReg[cls] >= 0; }

  // Puts the components of one definition into an entry: the entry that holds the live
  // components it passes through, one of the same fixed register, or the first with room.
  void Place(IrInst* d) {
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
    int32_t target = -1;
    if (d->TestFlag(kInstTrailingSource)) {
      IrInst* tied = d->TrailingSourceDef();
      for (uint32_t comp = 0; comp < 4; ++comp) {
        if (request.mask >> comp & 1) continue;
        const int32_t e = ElementOfComponent(tied, comp);
        // Only a component something still reads ties the definition to its source's register.
        if (e < 0 || table.Distance(e) == kNoNextUse) continue;
        const int32_t at = state.FindElement(e);
        if (at < 0 || (target >= 0 && target != at)) Fail();
        target = at;
      }
    }
    const int32_t fixed = fixedReg[v];
    if (target >= 0) {
      Freshen(target);
      const int32_t owner = state.entries[target].owner;
      if (fixed >= 0 && (!IsFixedClass(owner) || fixedReg[owner] != fixed)) Fail();
    } else if (fixed >= 0) {
      for (int32_t k = 0; k < state.entryCount && target < 0; ++k) {
        const RegEntry& r = state.entries[k];
        if (r.mask && IsFixedClass(r.owner) && fixedReg[r.owner] == fixed && (Freshen(k), state.entries[k].mask)) target = k;
      }
    } else {
      // Packing into a register that has room keeps the register count down.
      for (int32_t k = 0; k < state.entryCount && target < 0; ++k)
        if (state.entries[k].mask && !(state.entries[k].mask & request.mask) && !IsFixedClass(state.entries[k].owner)) {
          Freshen(k);
          if (!(state.entries[k].mask & request.mask)) target = k;
        }
    }
    for (int32_t k = 0; k < state.entryCount && target < 0; ++k)
      if (!state.entries[k].mask) target = k;
    // Components whose elements nothing reads any more are free again.
    for (int32_t k = 0; k < state.entryCount && target < 0; ++k)
      if (fixed < 0 && !IsFixedClass(state.entries[k].owner)) {
        Freshen(k);
        if (!(state.entries[k].mask & request.mask)) target = k;
      }
    // No room without evicting a live component, and this strategy makes no spill code.
    if (target < 0 || (state.entries[target].mask & request.mask)) Fail();
    RegEntry& r = state.entries[target];
    if (r.mask) state.Join(v, r.owner);
    for (int32_t comp = 0; comp < 4; ++comp)
      if (request.mask >> comp & 1) r.element[comp] = request.element[comp];
    r.mask |= request.mask;
    r.owner = state.ClassOf(v);
    state.highestEntry = std::max(state.highestEntry, target);
  }

  // Several predecessors: every class live into the block takes an entry of its own, so that no
  // two classes merge where their pasts might overlap.
  void EnterJoin(int32_t b) {
    state.Clear();
    for (int32_t e = 0; e < 4 * n; ++e) {
      if (!TestBit(liveIn[b], e)) continue;
      const int32_t cls = state.ClassOf(e / 4);
      int32_t at = -1;
      for (int32_t k = 0; k < state.entryCount && at < 0; ++k)
        if (state.entries[k].mask && state.entries[k].owner == cls) at = k;
      for (int32_t k = 0; k < state.entryCount && at < 0; ++k)
        if (!state.entries[k].mask) at = k;
      if (at < 0 || (state.entries[at].mask >> (e & 3) & 1)) Fail();
      RegEntry& r = state.entries[at];
      r.mask |= 1 << (e & 3);
      r.element[e & 3] = e;
      r.owner = cls;
      state.highestEntry = std::max(state.highestEntry, at);
    }
  }

  void Walk() {
    registerLimit = c.target->TempRegisterLimit(c);
    if (registerLimit <= 0) Fail();
    state.Construct(registerLimit, n, parents, &table, arena);
    auto* exits = static_cast<BlockSnapshot*>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(BlockSnapshot)));
    auto* groupDefs = static_cast<int32_t*>(arena->AllocZeroed(64, sizeof(int32_t)));
    uint32_t groupDefCapacity = 63;
    for (int32_t b = 0; b < blockCount; ++b) {
      IrBlock* block = blocks[b];
      table.EnterBlock(b);
      const int32_t pred = block->PredecessorCount() == 1 ? IndexOf(blocks, blockCount, block->Predecessor(0)) : -1;
      if (pred >= 0 && exits[pred].valid) state.Restore(exits[pred], nullptr);
      else EnterJoin(b);
      for (IrInst* head = NextIn(block, block->startMarker); head;) {
        IrInst* tail = IrInst::GroupTailRaw(head);
        IrInst* after = NextIn(block, tail);
        uint32_t members = 0;
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m)) {
          ++members;
          if (!m->TestFlag(kInstLinked)) continue;
          // Phis read at their edges, and some instructions read no values at all.
          if (m->IsPhi() || (m->flags[0] & kReadsNoSources)) continue;
          for (uint32_t s = 1; s <= m->sourceCount; ++s) {
            if (m->TestFlag(kInstTrailingSource) && s == m->sourceCount) continue;
            int32_t read[4];
            const uint32_t k = IrInst::SourceElements(read, m, s);
            int32_t cls = -1;
            for (uint32_t j = 0; j < k; ++j) {
              const int32_t at = state.FindElement(read[j]);
              // Not in a register: it would need a reload.
              if (at < 0) Fail();
              // One source reads one register: parts in two classes would need a copy first.
              if (cls >= 0 && state.entries[at].owner != cls) Fail();
              cls = state.entries[at].owner;
            }
          }
        }
        table.Advance();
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
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
          if (m->TestFlag(kInstLinked) && m->IsAllocatableDef()) Place(m);
        state.groupDefCount = 0;
        head = after;
      }
      state.TakeSnapshot(&exits[b], nullptr, arena);
    }
    for (int32_t b = 0; b < blockCount; ++b) exits[b].Release(arena);
    arena->Free(exits);
    arena->Free(groupDefs);
  }

  // The events of one block from its last group to its first: classes are live while any of
  // their elements is; a class that starts in a group takes its register there.
  int32_t BuildEvents(int32_t b, ColourEvent* out, uint32_t* live, int32_t* liveCount, int32_t* startMark) {
    IrBlock* block = blocks[b];
    std::memcpy(live, liveOut[b], size_t(words) * 4);
    for (int32_t v = 0; v < n; ++v) liveCount[v] = 0;
    for (int32_t e = 0; e < 4 * n; ++e)
      if (TestBit(live, e)) ++liveCount[state.ClassOf(e / 4)];
    int32_t count = 0;
    // The groups as the walk and the next-use events saw them, taken backwards.
    const int32_t groups = useBlocks[b].groupCount;
    auto** heads = static_cast<IrInst**>(arena->AllocZeroed(uint32_t(groups) + 1, sizeof(IrInst*)));
    int32_t found = 0;
    for (IrInst* h = NextIn(block, block->startMarker); h && found < groups; h = NextIn(block, IrInst::GroupTailRaw(h)))
      heads[found++] = h;
    if (found != groups) Fail();
    int32_t elements[64];
    for (int32_t gi = groups; gi-- > 0;) {
      IrInst* head = heads[gi];
      IrInst* tail = IrInst::GroupTailRaw(head);
      int32_t defClasses[64], readClasses[64];
      int32_t defCount = 0, readCount = 0;
      for (IrInst* m = head;; m = m->NextInst()) {
        if (m->TestFlag(kInstLinked)) {
          if (m->IsAllocatableDef()) {
            const uint32_t k = IrInst::DefElements(elements, m);
            if (k && defCount < 64) defClasses[defCount++] = state.ClassOf(ValueOf(m));
            else if (k) Fail();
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
          const uint32_t k = IrInst::DefElements(elements, m);
          for (uint32_t j = 0; j < k; ++j)
            if (TestBit(live, elements[j])) {
              ClearBit(live, elements[j]);
              --liveCount[state.ClassOf(elements[j] / 4)];
            }
        }
        if (m == tail) break;
      }
      for (IrInst* m = head;; m = m->NextInst()) {
        if (m->TestFlag(kInstLinked)) {
          const uint32_t k = IrInst::AllSourceElements(elements, m);
          if (k > 64) Fail();
          for (uint32_t j = 0; j < k; ++j) {
            const int32_t cls = state.ClassOf(elements[j] / 4);
            if (liveCount[cls] == 0 && readCount < 64) readClasses[readCount++] = cls;
            else if (liveCount[cls] == 0) Fail();
            if (!TestBit(live, elements[j])) {
              SetBit(live, elements[j]);
              ++liveCount[cls];
            }
          }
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
          if (m == tail) break;
        }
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
    for (int32_t v = 0; v < n; ++v)
      if (liveCount[v] > 0 && state.ClassOf(v) == v) out[count++] = ColourEvent{ColourEventKind::kBusy, v, -1, -1};
    std::reverse(out, out + count);
    return count;
  }

  void Colour() {
    g->flags[0] |= kGraphAllocating;
    DirectColourer colourer;
    colourer.Construct(c, registerLimit, n);
    for (int32_t v = 0; v < n; ++v)
      if (fixedReg[v] >= 0) {
        if (fixedReg[v] >= registerLimit) Fail();
        if (state.ClassOf(v) != v && fixedReg[state.ClassOf(v)] != fixedReg[v]) Fail();
        colourer.AddFixed(fixedReg[v]);
      }
    auto* live = static_cast<uint32_t*>(arena->AllocZeroed(uint32_t(words), sizeof(uint32_t)));
    auto* liveCount = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
    auto* startMark = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
    for (int32_t b = 0; b < blockCount; ++b) {
      const uint32_t capacity = uint32_t(useBlocks[b].eventCount) * 3 + uint32_t(n) + 4;
      auto* events = static_cast<ColourEvent*>(arena->AllocZeroed(capacity, sizeof(ColourEvent)));
      const int32_t count = BuildEvents(b, events, live, liveCount, startMark);
      // A class live into the block must have its register from a block that dominates this one.
      for (int32_t k = 0; k < count; ++k)
        if (events[k].kind == ColourEventKind::kBusy && colourer.classReg[events[k].cls] < 0) Fail();
      colourer.ProcessBlock(events, count);
      arena->Free(events);
    }
    for (int32_t v = 0; v < n; ++v) {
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
  int32_t* classReg = nullptr;
  BitVector* colourerUsed = nullptr;

  int32_t RegisterOf(int32_t v) const { return v >= 0 && v < n ? classReg[state.ClassOf(v)] : -1; }

  // The copies of one block write the phis' registers one after another; each goes only when no
  // copy still to come reads what it overwrites.
  void ResolvePhis() {
    const uint32_t total = copies->size;
    auto* reg = static_cast<int32_t*>(arena->AllocZeroed(total + 1, sizeof(int32_t)));
    auto* src = static_cast<int32_t*>(arena->AllocZeroed(total + 1, sizeof(int32_t)));
    auto* done = static_cast<uint8_t*>(arena->AllocZeroed(total + 1, 1));
    for (uint32_t k = 0; k < total; ++k) {
      auto* r = reinterpret_cast<PhiCopyRecord*>(copies->data[k]);
      reg[k] = RegisterOf(ValueOf(r->phi));
      src[k] = r->source->IsAllocatableDef() ? RegisterOf(ValueOf(r->source)) : -1;
      if (reg[k] < 0) Fail();
      if (src[k] == reg[k]) {
        r->copy->UnlinkFromBlock();
        r->phi->SetSourceDefRaw(r->operand, r->source);
        done[k] = 1;
        continue;
      }
      const int32_t at = IndexOf(blocks, blockCount, r->at);
      // A value that lives on past the copy must not sit in the register the copy writes: another
      // class anywhere in it, the phi's own class in a component the copy writes.
      const uint32_t writes = WriteBits(r->copy);
      for (int32_t e = 0; e < 4 * n; ++e)
        if (TestBit(liveOut[at], e) && RegisterOf(e / 4) == reg[k] &&
            (state.ClassOf(e / 4) != state.ClassOf(ValueOf(r->phi)) || (writes >> (e & 3) & 1)))
          Fail();
      r->copy->SetOperandNumberType(0, reg[k], 0);
      r->copy->UnlinkFromBlock();
    }
    for (uint32_t k = 0; k < total; ++k) {
      if (done[k]) continue;
      IrBlock* at = reinterpret_cast<PhiCopyRecord*>(copies->data[k])->at;
      for (bool progress = true; progress;) {
        progress = false;
        bool pending = false;
        for (uint32_t i = k; i < total; ++i) {
          auto* ri = reinterpret_cast<PhiCopyRecord*>(copies->data[i]);
          if (done[i] || ri->at != at) continue;
          pending = true;
          // A copy reads, in its source's register, the components it writes in the phi's.
          const uint32_t mask = WriteBits(ri->copy);
          bool blocked = false;
          for (uint32_t j = k; j < total && !blocked; ++j) {
            auto* rj = reinterpret_cast<PhiCopyRecord*>(copies->data[j]);
            blocked = j != i && !done[j] && rj->at == at && src[j] == reg[i] && (WriteBits(rj->copy) & mask);
          }
          if (blocked) continue;
          ri->copy->SetFlag(kInstLinked);
          at->AppendInstr(ri->copy);
          done[i] = 1;
          progress = true;
        }
        // Copies that read each other's registers in a cycle: one source goes to a free
        // register first and its copy reads it there.
        if (!progress && pending) {
          SaveOneSource(k, at, reg, src, done);
          progress = true;
        }
      }
    }
    arena->Free(done);
    arena->Free(src);
    arena->Free(reg);
  }

  // The first pending copy of block at whose source register another pending copy writes is
  // given a copy of its source in a register nothing live past the block holds and no pending copy
  // reads or writes.
  void SaveOneSource(uint32_t from, IrBlock* at, const int32_t* reg, int32_t* src, const uint8_t* done) {
    const uint32_t total = copies->size;
    auto record = [&](uint32_t i) { return reinterpret_cast<PhiCopyRecord*>(copies->data[i]); };
    uint32_t j = total;
    for (uint32_t i = from; i < total && j == total; ++i) {
      if (done[i] || record(i)->at != at) continue;
      for (uint32_t w = from; w < total && j == total; ++w)
        if (w != i && !done[w] && record(w)->at == at && reg[w] == src[i]) j = i;
    }
    if (j == total) Fail();
    const int32_t b = IndexOf(blocks, blockCount, at);
    int32_t temp = -1;
    for (int32_t r = 0; r < registerLimit && temp < 0; ++r) {
      bool taken = false;
      for (uint32_t i = from; i < total && !taken; ++i)
        taken = !done[i] && record(i)->at == at && (reg[i] == r || src[i] == r);
      for (int32_t e = 0; e < 4 * n && !taken; ++e) taken = TestBit(liveOut[b], e) && RegisterOf(e / 4) == r;
      for (int32_t v = 0; v < n && !taken; ++v) taken = fixedReg[v] == r;
      if (!taken) temp = r;
    }
    if (temp < 0) Fail();
    PhiCopyRecord* r = record(j);
    IrInst* save = IrInst::Create(kIrOpCopy, c);
    save->SetOperandNumberType(0, temp, 0);
    save->EnsureOperand(1);
    save->sourceCount = 1;
    save->SetSourceDefRaw(1, r->copy->SourceDef(1));
    save->SetOperandNumberType(1, r->copy->OperandRegNumber(1), r->copy->OperandRegType(1));
    save->SetOperandSwizzle(1, kSelIdentity);
    save->ops[0].SetSelector(r->copy->ops[0].Selector());
    for (uint32_t q = 0; q < 4; ++q) save->ops[1].selector[q] = r->copy->ops[1].selector[q];
    save->SetFlag(kInstNotAllocatable);
    save->SetFlag(kInstPhiCopy);
    save->SetFlag(kInstLinked);
    at->AppendInstr(save);
    r->copy->SetSourceDefRaw(1, save);
    r->copy->SetOperandNumberType(1, temp, 0);
    src[j] = temp;
    g->MarkPhysRegUsed(uint32_t(temp));
  }

  void WriteRegisters() {
    for (int32_t v = 0; v < n; ++v) {
      const int32_t reg = RegisterOf(v);
      // A definition that got no register (it writes nothing, or is not in the program) keeps its number.
      defs[v]->ops[0].number = reg >= 0 ? reg : original[v];
    }
  }
};

}  // namespace

void ShaderGraph::AllocateRegistersDirect(CompileContext& c, ShaderGraph* g) {
  if (!g || !c.target) c.Fail(kIcInternalCheck);
  g->ResetRegisterTables();
  DirectRun run(c, g);
  run.TakeOrder();
  run.Number();
  run.LowerPhis();
  run.Analyse();
  run.Walk();
  run.Colour();
  run.ResolvePhis();
  run.WriteRegisters();
  g->flags[0] &= ~(kGraphAllocating | kGraphRenamedFlag | kGraphUseListsFlag);
  c.target->LegaliseAluClauses(g, nullptr, 0, 0);
}
