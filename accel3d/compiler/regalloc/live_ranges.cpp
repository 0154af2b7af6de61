// Live ranges, their segments and the active set of register strategy 1.
#include "live_ranges.h"

#include "compile_context.h"
#include "ir_inst.h"

namespace {

LiveSegment* Seg(const GrowArray* a, uint32_t i) { return reinterpret_cast<LiveSegment*>(a->data[i]); }

// The data block goes first because the header being freed last holds both the data pointer and
// the arena.
void FreeArray(GrowArray* a) {
  if (!a) return;
  a->arena->Free(a->data);
  a->arena->Free(a);
}

// The definition stays a member even when a segment naming it is cut away; null instructions are
// ignored.
void RemoveMember(LiveRange* r, IrInst* i) {
  if (i && i != r->definition) r->members->RemoveValue(reinterpret_cast<uintptr_t>(i));
}

// The writes of a fixed register after segment j write it afresh: each one that still carries
// the range's value becomes a new value with a range per written component, so that the spill
// walk reloads only what the cut range held.
void SplitOffLaterWrites(LiveRange* r, uint32_t j, GrowArray* ranges, int32_t* nextValue) {
  // A key packs value and component, so key 23 belongs to value 5, component 3.
  const int32_t v = r->key / 4;
  for (uint32_t k = j + 1; k < r->SegmentCount(); ++k) {
    const LiveSegment* s = Seg(r->segments, k);
    IrInst* d = s->instruction;
    // A write that was already renumbered no longer carries v, so a second segment of it, or the
    // cut of a sibling component, does not split it again.
    if (!d || d == r->definition || d->ops[0].number != v) continue;
    bool earlier = false;  // a write the cut keeps (its value runs on past a hole)
    for (uint32_t q = 0; q <= j && !earlier; ++q) earlier = Seg(r->segments, q)->instruction == d;
    if (earlier) continue;
    const int32_t n = (*nextValue)++;
    for (uint32_t i = 0; i < 4; ++i) {
      if (!d->DestWritesComponent(i)) continue;
      // Built without a definition so that no point segment is added; the range gets its real
      // extent from s below.
      LiveRange* fresh = LiveRange::Construct(*r->context, nullptr, 0);
      fresh->definition = d;
      fresh->members->Append(reinterpret_cast<uintptr_t>(d));
      fresh->AddSegment(s->start, s->end, d);
      fresh->key = 4 * n + int32_t(i);
      fresh->fixed = true;
      fresh->reg = r->reg;
      ranges->Append(reinterpret_cast<uintptr_t>(fresh));
    }
    d->ops[0].number = n;
  }
}

}  // namespace

LiveRange* LiveRange::Construct(CompileContext& c, IrInst* definition, int32_t position) {
  BumpArena* a = c.PassArena();
  // Zeroed memory leaves segmentIndex at 0 and the flags false; only fields where 0 would be a
  // valid register or position need -1.
  auto* r = static_cast<LiveRange*>(a->AllocZeroed(1, sizeof(LiveRange)));
  r->definition = definition;
  r->segments = GrowArray::Create(a, 2);
  r->members = GrowArray::Create(a, 2);
  r->reg = -1;
  r->spillFrom = -1;
  r->context = &c;
  if (definition) {
    r->members->Append(reinterpret_cast<uintptr_t>(definition));
    r->AddSegment(position, position, definition);
  }
  return r;
}

void LiveRange::Destroy(LiveRange* r) {
  if (!r) return;
  BumpArena* a = r->context->PassArena();
  // Segments belong to the range and are freed with it, while members only point at instructions
  // and are left alone.
  for (uint32_t k = 0; k < r->SegmentCount(); ++k) a->Free(Seg(r->segments, k));
  FreeArray(r->segments);
  FreeArray(r->members);
  a->Free(r);
}

// Appends without sorting, so a caller that adds out of order must run NormaliseSegments before
// relying on Start, LastEnd or the active set's order.
void LiveRange::AddSegment(int32_t start, int32_t end, IrInst* instruction) {
  auto* s = static_cast<LiveSegment*>(context->PassArena()->AllocZeroed(1, sizeof(LiveSegment)));
  *s = LiveSegment{start, end, instruction};
  segments->Append(reinterpret_cast<uintptr_t>(s));
}

LiveSegment* LiveRange::SegmentAt(uint32_t i) const { return i < SegmentCount() ? Seg(segments, i) : nullptr; }
int32_t LiveRange::Start() const { return SegmentCount() ? Seg(segments, 0)->start : -1; }
int32_t LiveRange::LastEnd() const { return SegmentCount() ? Seg(segments, SegmentCount() - 1)->end : -1; }

LiveRange* LiveRange::LookupByKey(GrowArray* ranges, int32_t key) {
  for (uint32_t k = 0; ranges && k < ranges->size; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
    if (r && r->key == key) return r;
  }
  return nullptr;
}

// A point segment [p, p] covers position p.
bool LiveRange::Overlaps(const LiveRange* a, const LiveRange* b) {
  for (uint32_t i = 0; i < a->SegmentCount(); ++i)
    for (uint32_t j = 0; j < b->SegmentCount(); ++j) {
      const LiveSegment* x = Seg(a->segments, i);
      const LiveSegment* y = Seg(b->segments, j);
      // Ends are exclusive except for points, which are widened by one: [3,3] overlaps [3,7], but
      // [3,7] and [7,9] only touch and do not overlap.
      int32_t xe = x->end > x->start ? x->end : x->start + 1, ye = y->end > y->start ? y->end : y->start + 1;
      if (x->start < ye && y->start < xe) return true;
    }
  return false;
}

void LiveRange::NormaliseSegments() {
  // Few segments per range: an insertion sort by start, then end.
  uintptr_t* d = segments->data;
  for (uint32_t i = 1; i < segments->size; ++i)
    for (uint32_t j = i; j > 0; --j) {
      LiveSegment* p = reinterpret_cast<LiveSegment*>(d[j - 1]);
      LiveSegment* q = reinterpret_cast<LiveSegment*>(d[j]);
      // The prefix before i is already sorted, so the first pair in order ends the inner loop.
      if (p->start < q->start || (p->start == q->start && p->end <= q->end)) break;
      std::swap(d[j - 1], d[j]);
    }
  if (fixed) MergeSegments();
  else CollapseSegments();
}

// Needs sorted segments. Touching ones join too: [2,5] and [5,8] become [2,8], keeping the first
// one's instruction. Since out never passes k, compacting in place overwrites only entries already
// read.
void LiveRange::MergeSegments() {
  uint32_t out = 0;
  for (uint32_t k = 0; k < segments->size; ++k) {
    LiveSegment* s = Seg(segments, k);
    if (out > 0) {
      LiveSegment* last = Seg(segments, out - 1);
      if (s->start <= last->end) {
        if (s->end > last->end) last->end = s->end;
        context->PassArena()->Free(s);
        continue;
      }
    }
    segments->data[out++] = reinterpret_cast<uintptr_t>(s);
  }
  segments->size = out;
}

void LiveRange::CollapseSegments() {
  if (segments->size < 2) return;
  LiveSegment* first = Seg(segments, 0);
  // With segments [2,4], [6,6] and [6,9], the definition at 6 and a single member, this yields
  // [6,9]; with two members it yields [2,9].
  int32_t from = first->start, to = first->end, defAt = -1;
  for (uint32_t k = 0; k < segments->size; ++k) {
    LiveSegment* s = Seg(segments, k);
    if (s->end > to) to = s->end;
    if (definition && s->instruction == definition && (defAt < 0 || s->start < defAt)) defAt = s->start;
  }
  // Not before the definition; a range of several definitions (a phi's copies) may be live
  // above its first one, round a loop.
  if (defAt > from && members->size <= 1) from = defAt;
  // The first segment object is reused for the result, so freeing starts at 1.
  for (uint32_t k = 1; k < segments->size; ++k) context->PassArena()->Free(Seg(segments, k));
  segments->size = 1;
  *first = LiveSegment{from, to, definition ? definition : first->instruction};
}

void LiveRange::Absorb(LiveRange* source, LiveRange* target) {
  if (!source || !target || source == target) return;
  for (uint32_t k = 0; k < source->members->size; ++k) {
    uintptr_t m = source->members->data[k];
    bool known = false;
    for (uint32_t j = 0; j < target->members->size && !known; ++j) known = target->members->data[j] == m;
    if (!known) target->members->Append(m);
  }
  // The segment objects themselves change owner here; nothing is copied.
  for (uint32_t k = 0; k < source->segments->size; ++k) target->segments->Append(source->segments->data[k]);
  // Emptying the source keeps a later Destroy of it from freeing segments that the target now
  // owns.
  source->segments->size = 0;
  source->members->size = 0;
  target->noSpill = true;
  // The appended segments may start before the target's own, so order has to be restored; members
  // are merged first because collapsing depends on their count.
  target->NormaliseSegments();
}

bool LiveRange::ComponentLive(const LiveRange* r, uint32_t i, const BitVector* grouped, const BitVector* present) {
  // Only the value part of r's key matters, not its own component: key 22 with i = 1 tests value 5
  // and bit 21. The bounds are checked before each Test.
  const uint32_t v = uint32_t(r->key) / 4, e = 4 * v + i;
  return grouped && present && i < 4 && v < grouped->bitCount && grouped->Test(v) && e < present->bitCount && present->Test(e);
}

void LiveRange::SplitAt(LiveRange* r, GrowArray* ranges, int32_t* nextValue) {
  // A second cut does nothing, and a range without segments returns without being marked spilled.
  if (r->spilled || !r->SegmentCount()) return;
  r->spilled = true;
  uint32_t j = r->segmentIndex >= 0 && uint32_t(r->segmentIndex) < r->SegmentCount() ? uint32_t(r->segmentIndex) : 0;
  // Must run before the truncation below, which frees the later segments it reads.
  if (r->fixed && ranges && nextValue) SplitOffLaterWrites(r, j, ranges, nextValue);
  LiveSegment* s = Seg(r->segments, j);
  uint32_t keep;
  // Nothing is written at the start of such a segment, so the value leaves its register at the
  // previous segment's end. For [2,5] and [9,12] cut at 1, this keeps [2,5] with spillFrom 5; if
  // the second has an instruction, it shrinks to [9,10] and spillFrom is 10.
  if (j > 0 && !s->instruction) {
    keep = j;
    r->spillFrom = Seg(r->segments, j - 1)->end;
  } else {
    // A segment with an instruction starts at that instruction's position.
    s->end = s->start + 1;
    r->spillFrom = s->end;
    keep = j + 1;
  }
  for (uint32_t k = keep; k < r->SegmentCount(); ++k) {
    RemoveMember(r, Seg(r->segments, k)->instruction);
    r->context->PassArena()->Free(Seg(r->segments, k));
  }
  r->segments->size = keep;
}

int32_t LiveRange::CompareEnd(const LiveRange* a, const LiveRange* b) {
  // An empty range counts as ending at -1 and so sorts ahead of ranges with non-negative ends.
  int32_t x = a->LastEnd(), y = b->LastEnd();
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---- the active set ----

void ActiveSet::Construct(BumpArena* a) {
  arena = a;
  // The sentinels live inside the set and point at each other, so a constructed set must not be
  // copied or moved.
  head = ActiveCell{nullptr, nullptr, &tail};
  tail = ActiveCell{nullptr, &head, nullptr};
  count = 0;
}

void ActiveSet::Clear() {
  for (ActiveCell* c = head.next; c && c != &tail;) {
    // The successor is read before the cell is freed.
    ActiveCell* n = c->next;
    arena->Free(c);
    c = n;
  }
  head.next = &tail;
  tail.prev = &head;
  count = 0;
}

ActiveCell* ActiveSet::Insert(LiveRange* range) {
  // Equal ends keep insertion order, as the walk passes them. The place is chosen once: changing a
  // range's last end afterwards does not move its cell.
  ActiveCell* at = head.next;
  while (at != &tail && LiveRange::CompareEnd(at->range, range) <= 0) at = at->next;
  auto* c = static_cast<ActiveCell*>(arena->AllocZeroed(1, sizeof(ActiveCell)));
  *c = ActiveCell{range, at->prev, at};
  at->prev->next = c;
  at->prev = c;
  ++count;
  return c;
}

void ActiveSet::Remove(ActiveCell* c) {
  // The sentinels are not arena cells, so they must never be unlinked or freed. For other cells
  // the pointer is dead after this call, so a walk has to fetch next beforehand.
  if (!c || c == &head || c == &tail) return;
  c->prev->next = c->next;
  c->next->prev = c->prev;
  arena->Free(c);
  --count;
}
