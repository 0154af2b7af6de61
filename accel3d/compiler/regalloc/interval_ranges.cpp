// Register strategy 1: live ranges from the IR. Values are renumbered densely, every written
// component gets its range, and the segments come from the per-component liveness.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "live_ranges.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"

using namespace regalloc;

namespace {

// The position of an instruction: its first spare word, free after scheduling.
int32_t PositionOf(const IrInst* i) { return int32_t(i->spare[0]); }

bool TakesRange(const IrInst* i) { return i->TestFlag(kInstLinked) && (i->IsAllocatableDef() || i->DescHas(kFb4, 0x04)); }

// Each component source s of x reads, as the definition that wrote it and that definition's
// component, for definitions that take a range.
template <typename F>
void ForEachReadChannel(IrInst* x, uint32_t s, F f) {
  IrInst* d = x->SourceDef(s);
  if (!d || !TakesRange(d)) return;
  const uint32_t read = ReadMask(x, s);
  for (uint32_t q = 0; q < 4; ++q) {
    if (!(read >> q & 1)) continue;
    uint32_t at = q;
    IrInst* h = IrInst::FindChannelDef(d, q, &at);
    if (h && TakesRange(h)) f(h, at);
  }
}

template <typename F>
void ForEachGroup(IrBlock* b, F f) {
  if (!b->startMarker) return;
  for (IrInst* head = NextIn(b, b->startMarker); head;) {
    IrInst* tail = IrInst::GroupTailRaw(head);
    IrInst* after = NextIn(b, tail);
    f(head, tail);
    head = after;
  }
}

}  // namespace

namespace {

// Value numbers by the destination's number, fixed registers apart from virtual numbers:
// open addressing over twice the definitions.
struct NumberTable {
  int64_t* keys;
  int32_t* values;
  uint32_t mask;

  void Construct(BumpArena* a, uint32_t definitions) {
    uint32_t n = 16;
    while (n < 2 * definitions && n < 0x40000000u) n *= 2;
    mask = n - 1;
    keys = static_cast<int64_t*>(a->AllocZeroed(n, sizeof(int64_t)));
    values = static_cast<int32_t*>(a->AllocZeroed(n, sizeof(int32_t)));
    for (uint32_t k = 0; k < n; ++k) keys[k] = -1;
  }
  void Destroy(BumpArena* a) {
    a->Free(values);
    a->Free(keys);
  }
  int32_t* Slot(int64_t key) {
    uint32_t h = uint32_t(uint64_t(key) * 0x9E3779B97F4A7C15ull >> 32) & mask;
    while (keys[h] != -1 && keys[h] != key) h = (h + 1) & mask;
    if (keys[h] == -1) {
      keys[h] = key;
      values[h] = -1;
    }
    return &values[h];
  }
};

}  // namespace

namespace {

constexpr uint32_t kPropAssembledSources = 0x20000;
constexpr uint32_t kIrOpMove = 48;

uint32_t SourcesRead(const IrInst* m) {
  return m->TestFlag(kInstTrailingSource) && m->sourceCount ? m->sourceCount - 1 : m->sourceCount;
}

// Whether source s of x reads components that another definition than the source's own wrote
// (a partial-write chain), none of them from a special register class.
bool ReadsAssembledSource(const ShaderGraph* g, IrInst* x, uint32_t s, IrInst* head) {
  IrInst* d = x->SourceDef(s);
  if (!d || !TakesRange(d) || d->TestFlag(kInstPrecoloured)) return false;
  bool other = false;
  const uint32_t read = ReadMask(x, s);
  for (uint32_t q = 0; q < 4; ++q) {
    if (!(read >> q & 1)) continue;
    uint32_t at = q;
    IrInst* h = IrInst::FindChannelDef(d, q, &at);
    if (!h || !TakesRange(h) || h->TestFlag(kInstPrecoloured) || IrInst::IsInGroupOf(h, head)) continue;
    if (g->AssignedClass(h) > 0) return false;
    other = other || h != d;
  }
  return other;
}

}  // namespace

// Readers whose opcode takes a source assembled from several writes read a copy made just in
// front of their group: the copy's value lives for one group, not the chain's whole life.
void ShaderGraph::MakeRangeCopies() {
  CompileContext& c = *context;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    ForEachGroup(b, [&](IrInst* head, IrInst* tail) {
      bool first = true;
      for (IrInst* x = head; x; x = x == tail ? nullptr : NextIn(b, x)) {
        if (!x->TestFlag(kInstLinked) || x->IsPhi() || !c.OpPropHasAny(x->Opcode(), kPropAssembledSources)) continue;
        for (uint32_t s = SourcesRead(x); s >= 1; --s) {
          if (!ReadsAssembledSource(this, x, s, head)) continue;
          IrInst* d = x->SourceDef(s);
          const uint32_t read = ReadMask(x, s);
          IrInst* m = IrInst::Create(kIrOpMove, c);
          m->ClearFlags();
          m->SetOperandNumberType(0, c.freshCounter++, 0);
          uint32_t mask = 0;
          for (uint32_t q = 0; q < 4; ++q) mask |= uint32_t(read >> q & 1 ? 0 : 1) << (8 * q);
          m->ops[0].SetSelector(mask);
          m->EnsureOperand(1);
          m->sourceCount = 1;
          m->SetSourceDefRaw(1, d);
          m->SetOperandNumberType(1, d->OperandRegNumber(0), d->OperandRegType(0));
          m->SetOperandSwizzle(1, kSelIdentity);
          m->defFlag = 1;
          m->SetFlag(kInstLinked);
          m->SetFlag(kInstInsertedCopy);
          if (first) m->SetFlag(kInstGroupHead);
          if (first && x->DescHas(kFb0, 0x20)) x->SetFlag(kInstGroupHead);
          first = false;
          b->InsertInstrBefore(head, m);
          x->SetSourceDef(s, m, false);
          // A tie to the same definition reads the copy too: both name one value.
          const uint32_t t = x->sourceCount;
          if (x->TestFlag(kInstTrailingSource) && t != s && x->SourceDef(t) == d) x->SetSourceDef(t, m, false);
        }
      }
    });
  }
}

// Definitions of one number share a value: after SSA form is left, a phi's copies write the
// phi's number, and a fixed register's definitions its register.
int32_t ShaderGraph::BuildLiveRanges(GrowArray* ranges, GrowArray* fixedRanges) {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  uint32_t definitions = 0;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next)
    ForEachGroup(static_cast<IrBlock*>(n), [&](IrInst* head, IrInst* tail) {
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(static_cast<IrBlock*>(n), m)) definitions += TakesRange(m);
    });
  NumberTable numbers;
  numbers.Construct(arena, definitions);
  // First every definition's number class (kept in its spare word), then the classes that a
  // partial write ties together: its other components stay where its tied source put them.
  auto* parent = static_cast<int32_t*>(arena->AllocZeroed(definitions + 1, sizeof(int32_t)));
  auto* dense = static_cast<int32_t*>(arena->AllocZeroed(definitions + 1, sizeof(int32_t)));
  int32_t classes = 0;
  auto root = [&](int32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto eachDef = [&](auto f) {
    for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      ForEachGroup(b, [&](IrInst* head, IrInst* tail) {
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) f(m, head == m);
      });
    }
  };
  eachDef([&](IrInst* m, bool) {
    if (!TakesRange(m)) return;
    int32_t* slot = numbers.Slot(int64_t(m->ops[0].number) * 2 + (m->TestFlag(kInstPrecoloured) ? 1 : 0));
    if (*slot < 0) {
      *slot = classes;
      parent[classes] = classes;
      dense[classes] = -1;
      ++classes;
    }
    m->spare[0] = uint32_t(*slot);
  });
  // A tie holds only while the components that the partial write replaces are not read after it:
  // one register cannot hold both. Such a write keeps a value of its own, and its readers find the
  // other components where their writers are (per component, as emitted).
  auto tiedOf = [&](IrInst* m) -> IrInst* {
    IrInst* tied = TakesRange(m) && m->TestFlag(kInstTrailingSource) ? m->TrailingSourceDef() : nullptr;
    if (!tied || tied == m || !TakesRange(tied) || !tied->block) return nullptr;
    if (tied->spare[0] >= uint32_t(classes) || m->spare[0] >= uint32_t(classes)) return nullptr;
    return tied;
  };
  // The writes replaced: for each partial write and component it writes, the component's writer
  // below it, listed by that writer's class (1-based links, 0 none); the write's group; whether
  // its tie must go.
  struct Replaced {
    IrInst* writer;
    uint32_t component, write, next;
  };
  GrowArray* writes = GrowArray::Create(arena, 4);
  GrowArray* writeGroup = GrowArray::Create(arena, 4);
  GrowArray* untied = GrowArray::Create(arena, 4);
  GrowArray* replaced = GrowArray::Create(arena, 4);
  auto* firstReplaced = static_cast<uint32_t*>(arena->AllocZeroed(uint32_t(classes) + 1, sizeof(uint32_t)));
  int32_t group = -1;
  eachDef([&](IrInst* m, bool groupHead) {
    if (groupHead) ++group;
    IrInst* tied = tiedOf(m);
    if (!tied) return;
    writes->Append(reinterpret_cast<uintptr_t>(m));
    writeGroup->Append(uintptr_t(group));
    untied->Append(0);
    for (uint32_t q = 0; q < 4; ++q) {
      uint32_t at = q;
      IrInst* h = m->DestWritesComponent(q) ? IrInst::FindChannelDef(tied, q, &at) : nullptr;
      if (!h || !TakesRange(h) || h->spare[0] >= uint32_t(classes)) continue;
      auto* r = static_cast<Replaced*>(arena->Alloc(sizeof(Replaced)));
      *r = {h, at, writes->size - 1, firstReplaced[h->spare[0]]};
      replaced->Append(reinterpret_cast<uintptr_t>(r));
      firstReplaced[h->spare[0]] = replaced->size;
    }
  });
  group = -1;
  eachDef([&](IrInst* m, bool groupHead) {
    if (groupHead) ++group;
    if (!m->TestFlag(kInstLinked) || !replaced->size) return;
    for (uint32_t s = 1; s <= m->sourceCount; ++s) {
      ForEachReadChannel(m, s, [&](IrInst* h, uint32_t at) {
        if (h->spare[0] >= uint32_t(classes)) return;
        for (uint32_t k = firstReplaced[h->spare[0]]; k; ) {
          const auto* r = reinterpret_cast<const Replaced*>(replaced->data[k - 1]);
          k = r->next;
          if (r->writer != h || r->component != at) continue;
          const auto* p = reinterpret_cast<const IrInst*>(writes->data[r->write]);
          // Reads in the write's own group come first; other blocks may run after it.
          if (m->block != p->block || group > int32_t(writeGroup->data[r->write])) untied->data[r->write] = 1;
        }
      });
    }
  });
  // Two writes tied to one value would hold their components in one register at once.
  for (uint32_t w = 0; w < writes->size; ++w)
    for (uint32_t v = w + 1; v < writes->size; ++v)
      if (reinterpret_cast<IrInst*>(writes->data[w])->TrailingSourceDef() ==
          reinterpret_cast<IrInst*>(writes->data[v])->TrailingSourceDef())
        untied->data[w] = untied->data[v] = 1;
  for (uint32_t w = 0; w < writes->size; ++w) {
    if (untied->data[w]) continue;
    auto* m = reinterpret_cast<IrInst*>(writes->data[w]);
    int32_t x = root(int32_t(m->spare[0])), y = root(int32_t(m->TrailingSourceDef()->spare[0]));
    if (x != y) parent[x] = y;
  }
  for (uint32_t k = 0; k < replaced->size; ++k) arena->Free(reinterpret_cast<void*>(replaced->data[k]));
  for (GrowArray* a : {writes, writeGroup, untied, replaced}) {
    arena->Free(a->data);
    arena->Free(a);
  }
  arena->Free(firstReplaced);
  GrowArray* byKey = GrowArray::Create(arena, 16);
  int32_t position = -1, values = 0;
  eachDef([&](IrInst* m, bool groupHead) {
    if (groupHead) ++position;
    const bool takes = TakesRange(m);
    const int32_t cls = takes ? root(int32_t(m->spare[0])) : -1;
    m->spare[0] = uint32_t(position);
    if (!takes) return;
    const bool fixed = m->TestFlag(kInstPrecoloured);
    const int32_t reg = m->ops[0].number;
    if (dense[cls] < 0) dense[cls] = values++;
    const int32_t v = dense[cls];
    for (uint32_t i = 0; i < 4; ++i) {
      if (!m->DestWritesComponent(i)) continue;
      uintptr_t* known = byKey->At(uint32_t(4 * v) + i);
      LiveRange* r = reinterpret_cast<LiveRange*>(*known);
      if (r) {
        // Another definition of the value: a member of its range, which gives way to none.
        r->members->Append(reinterpret_cast<uintptr_t>(m));
        r->AddSegment(position, position, m);
        if (!r->fixed) r->noSpill = true;
        continue;
      }
      r = LiveRange::Construct(c, m, position);
      r->key = 4 * v + int32_t(i);
      r->fixed = fixed;
      if (fixed) {
        r->reg = reg;
        fixedRanges->Append(reinterpret_cast<uintptr_t>(r));
      }
      ranges->Append(reinterpret_cast<uintptr_t>(r));
      *byKey->At(uint32_t(4 * v) + i) = reinterpret_cast<uintptr_t>(r);
    }
    m->ops[0].number = v;
  });
  arena->Free(dense);
  arena->Free(parent);
  numbers.Destroy(arena);
  arena->Free(byKey->data);
  arena->Free(byKey);
  return 4 * values;
}

void ShaderGraph::BuildSegments(GrowArray* ranges, int32_t count) {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  auto** byKey = static_cast<LiveRange**>(arena->AllocZeroed(uint32_t(count) + 1, sizeof(LiveRange*)));
  for (uint32_t k = 0; k < ranges->size; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
    if (r->key >= 0 && r->key < count) byKey[r->key] = r;
  }
  // Per element: the end of the segment being grown while the walk goes up the block, -1 none.
  auto* open = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(count) + 1, sizeof(int32_t)));
  // Per element: read in the block being walked (a call block's own reads keep its first position).
  BitVector* readHere = BitVector::Create(uint32_t(count) + 1, arena);
  IrBlock* last = nullptr;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
  // Each subroutine's body is one stretch of positions after the main program: the first position
  // of each stretch, ascending.
  GrowArray* bodies = GrowArray::Create(arena, 2);
  bool entered = false;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    entered = entered || b->IsSubrEntry();
    IrInst* firstInst = b->startMarker ? NextIn(b, b->startMarker) : nullptr;
    if (!entered || !firstInst) continue;
    bodies->Append(uintptr_t(PositionOf(firstInst)));
    entered = false;
  }
  auto bodyOf = [&](int32_t position) {
    uint32_t k = 0;
    while (k < bodies->size && int32_t(bodies->data[k]) <= position) ++k;
    return k;
  };
  for (IrListNode* n = last; n && n != &blocks.head; n = n->prev) {
    auto* b = static_cast<IrBlock*>(n);
    IrInst* firstInst = b->startMarker ? NextIn(b, b->startMarker) : nullptr;
    if (!firstInst) continue;
    IrInst* lastInst = b->endMarker->PrevInst();
    const int32_t first = PositionOf(firstInst), end = PositionOf(lastInst) + 1;
    const BitVector* out = static_cast<const BitVector*>(b->liveOut);
    for (int32_t e = 0; e < count; ++e) open[e] = out && uint32_t(e) < out->bitCount && out->Test(uint32_t(e)) && byKey[e] ? end : -1;
    const bool call = b->IsCallBlock();
    if (call) readHere->ClearAll();
    // Groups from the last to the first: a group's writes end what is live below it, then its
    // reads (of values from outside the group) open segments up to their position.
    IrInst* tail = lastInst;
    while (tail && tail != b->startMarker) {
      // The same groups as the numbering: members joined by the next-member flag.
      IrInst* head = tail;
      for (IrInst* p = PrevIn(b, head); p && p->TestFlag(kInstGroupNext); p = PrevIn(b, head)) head = p;
      const int32_t p = PositionOf(head);
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
        if (!TakesRange(m)) continue;
        for (uint32_t i = 0; i < 4; ++i) {
          const int32_t e = 4 * m->ops[0].number + int32_t(i);
          if (!m->DestWritesComponent(i) || e < 0 || e >= count || !byKey[e]) continue;
          if (open[e] >= 0) byKey[e]->AddSegment(p, open[e], m);
          else if (m->TestFlag(kInstPrecoloured)) byKey[e]->AddSegment(p, p, m);
          open[e] = -1;
        }
      }
      for (IrInst* m = tail; m; m = m == head ? nullptr : PrevIn(b, m)) {
        if (!m->TestFlag(kInstLinked) || m->IsPhi()) continue;
        for (uint32_t s = 1; s <= m->sourceCount; ++s) {
          ForEachReadChannel(m, s, [&](IrInst* h, uint32_t at) {
            if (IrInst::IsInGroupOf(h, head)) return;
            const int32_t e = 4 * h->ops[0].number + int32_t(at);
            if (e < 0 || e >= count || !byKey[e]) return;
            if (call) readHere->Set(uint32_t(e));
            if (open[e] < 0) open[e] = p;
          });
        }
      }
      tail = head->PrevInst();
    }
    // What the called subroutine writes is written when the call block ends.
    const BitVector* def = call ? static_cast<const BitVector*>(b->defined) : nullptr;
    const int32_t callAt = PositionOf(lastInst);
    for (int32_t e = 0; e < count; ++e) {
      if (open[e] < 0) continue;
      const bool byCallee = def && uint32_t(e) < def->bitCount && def->Test(uint32_t(e)) && !readHere->Test(uint32_t(e));
      byKey[e]->AddSegment(byCallee ? callAt : first, open[e], nullptr);
    }
  }
  for (uint32_t k = 0; k < ranges->size; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
    // A value that a subroutine returns is live where its callers read it, above the subroutine
    // in the positions: its range must not start at its definition.
    int32_t from = r->Start();
    bool returned = false;
    if (r->definition && !r->fixed && bodies->size) {
      const uint32_t home = bodyOf(PositionOf(r->definition));
      for (uint32_t q = 0; q < r->SegmentCount(); ++q) {
        const LiveSegment* s = r->SegmentAt(q);
        if (s->start < from) from = s->start;
        returned = returned || bodyOf(s->start) != home;
      }
    }
    r->NormaliseSegments();
    if (returned && r->SegmentCount() == 1 && r->SegmentAt(0)->start > from) r->SegmentAt(0)->start = from;
    // A write holds its component through its own group even when nothing reads it, so that two
    // writes of one group never share a component.
    if (!r->fixed && r->SegmentCount() == 1 && r->SegmentAt(0)->end <= r->SegmentAt(0)->start)
      r->SegmentAt(0)->end = r->SegmentAt(0)->start + 1;
  }
  arena->Free(bodies->data);
  arena->Free(bodies);
  arena->Free(readHere);
  arena->Free(open);
  arena->Free(byKey);
}
