// The interval scan of register strategy 1: ranges in start order take the lowest free register
// component; when none is free, a range is spilled by the choice rules below.
#include <algorithm>

#include "compile_context.h"
#include "ir_inst.h"
#include "live_ranges.h"

namespace {

bool HasNoSpillBit(const IrInst* d) { return d && (d->flags[1] & 0x1u); }

// Definitions whose value cannot be given up: phis, fixed-kind descriptors and non-ALU members.
bool DefinitionKeeps(const IrInst* d) {
  return d && (d->IsPhi() || d->DescHas(kFb4, 0x02) || d->DescHas(kFb3, 0x20) || (d->flags[0] & 0x10000u) || HasNoSpillBit(d));
}

bool IsSpillCandidateDef(const IrInst* d) {
  return !d || (!d->IsPhi() && !d->DescHas(kFb4, 0x02) && !d->DescHas(kFb4, 0x20) && !(d->flags[0] & 0x10000u));
}

int32_t Component(const LiveRange* r) { return r->key & 3; }

}  // namespace

bool SpillsWhole(const LiveRange* r, const BitVector* wholeValues) {
  const uint32_t v = r ? uint32_t(r->key) / 4 : 0;
  return r && wholeValues && r->key >= 0 && !r->fixed && !r->spilled && v < wholeValues->bitCount && wholeValues->Test(v);
}

LiveRange* LiveRange::ChooseVictim(const VictimQuery& q) {
  LiveRange* r = q.range;
  for (ActiveCell* c = q.active->Last(); c; c = c->prev != &q.active->head ? c->prev : nullptr) {
    LiveRange* x = c->range;
    const bool whole = SpillsWhole(x, q.wholeValues);
    if (x == r || (!whole && (DefinitionKeeps(x->definition) || x->noSpill)) || x->spilled || x->reg >= q.limit) continue;
    if (q.firstPass && x->fixed) continue;
    if (!q.grouped && Component(x) != Component(r)) continue;
    if (q.scan) {
      bool blocked = false;
      for (uint32_t i = 0; i < 4 && !blocked; ++i) {
        const LiveRange* taker = q.grouped ? q.scan->ComponentRange(r, i) : (int32_t(i) == Component(r) ? r : nullptr);
        blocked = taker && (q.scan->FixedComesBack(taker, x->reg, int32_t(i), x) ||
                            q.scan->ReservedLater(taker, x->reg, int32_t(i), x));
      }
      if (blocked) continue;
    }
    if (!q.mustKeep && r->LastEnd() >= x->LastEnd()) return r;
    if (!q.grouped) return x;
    bool all = true;
    for (uint32_t i = 0; i < 4 && all; ++i) {
      if (!LiveRange::ComponentLive(r, i, q.groupedValues, q.presentComponents)) continue;
      int32_t at = x->reg * 4 + int32_t(i);
      const LiveRange* y = at >= 0 && at < q.occupantCount ? q.occupants[at].range : nullptr;
      if (!y) continue;
      all = SpillsWhole(y, q.wholeValues) ||
            (IsSpillCandidateDef(y->definition) && !y->noSpill && !y->spilled && !(q.firstPass && y->fixed) &&
             !HasNoSpillBit(y->definition) && y->reg <= q.limit);
    }
    if (all) return x;
  }
  return r;
}

void IntervalScan::Construct(CompileContext& c, GrowArray* sortedRanges, int32_t registerCount) {
  context = &c;
  ranges = sortedRanges;
  registers = std::max(0, registerCount);
  BumpArena* a = c.PassArena();
  freeComponents = BitVector::Create(uint32_t(registers) * 4 + 1, a);
  usedRegisters = BitVector::Create(uint32_t(registers) + 1, a);
  occupants = static_cast<Occupant*>(a->AllocZeroed(uint32_t(registers) * 4 + 1, sizeof(Occupant)));
  active.Construct(a);
  inactive.Construct(a);
  spilled = false;
  nextValue = 0;
  for (uint32_t k = 0; k < ranges->size; ++k)
    nextValue = std::max(nextValue, reinterpret_cast<LiveRange*>(ranges->data[k])->key / 4 + 1);
}

void IntervalScan::Destroy() {
  BumpArena* a = context->PassArena();
  active.Clear();
  inactive.Clear();
  a->Free(occupants);
  a->Free(usedRegisters);
  a->Free(freeComponents);
}

void IntervalScan::Take(LiveRange* r, int32_t reg) {
  const int32_t at = reg * 4 + Component(r);
  r->reg = reg;
  if (reg < 0 || reg >= registers) return;
  // Two ranges on one component at once would be wrong code: the hole rule keeps this from happening.
  if (!freeComponents->Test(uint32_t(at))) context->Fail(kIcInternalCheck);
  freeComponents->Clear(uint32_t(at));
  usedRegisters->Set(uint32_t(reg));
  occupants[at] = Occupant{r, active.Insert(r)};
}

namespace {

bool Covers(const LiveSegment* s, int32_t p) { return (p >= s->start && p < s->end) || (s->start == s->end && p == s->start); }

}  // namespace

void IntervalScan::ExpireActive(int32_t s) {
  for (ActiveCell* c = active.First(); c && c != &active.tail;) {
    ActiveCell* next = c->next;
    LiveRange* x = c->range;
    const int32_t at = x->reg * 4 + Component(x);
    const bool owns = x->reg >= 0 && x->reg < registers && occupants[at].range == x;
    if (x->LastEnd() <= s) {
      if (owns) {
        freeComponents->Set(uint32_t(at));
        occupants[at] = Occupant{};
      }
      active.Remove(c);
    } else {
      uint32_t j = uint32_t(std::max(0, x->segmentIndex));
      while (j + 1 < x->SegmentCount() && x->SegmentAt(j)->end <= s && !Covers(x->SegmentAt(j), s)) ++j;
      x->segmentIndex = int32_t(j);
      // In a lifetime hole only a fixed range lets its component go; it comes back at its next segment.
      if (!Covers(x->SegmentAt(j), s) && x->fixed && x->SegmentAt(j)->start > s) {
        if (owns) {
          freeComponents->Set(uint32_t(at));
          occupants[at] = Occupant{};
        }
        active.Remove(c);
        inactive.Insert(x);
      }
    }
    c = next;
  }
}

void IntervalScan::ReviveInactive(int32_t s) {
  for (ActiveCell* c = inactive.First(); c && c != &inactive.tail;) {
    ActiveCell* next = c->next;
    LiveRange* x = c->range;
    if (x->LastEnd() <= s) {
      inactive.Remove(c);
    } else {
      for (uint32_t j = uint32_t(std::max(0, x->segmentIndex)); j < x->SegmentCount(); ++j) {
        if (!Covers(x->SegmentAt(j), s)) continue;
        x->segmentIndex = int32_t(j);
        inactive.Remove(c);
        Take(x, x->reg);
        break;
      }
    }
    c = next;
  }
}

bool IntervalScan::IsGrouped(const LiveRange* r) const {
  const uint32_t v = uint32_t(r->key) / 4;
  return groupedValues && byKey && v < groupedValues->bitCount && groupedValues->Test(v);
}

LiveRange* IntervalScan::ComponentRange(const LiveRange* r, uint32_t i) const {
  const int32_t key = (r->key & ~3) + int32_t(i);
  if (!byKey || key < 0 || key >= keyCount || !LiveRange::ComponentLive(r, i, groupedValues, presentComponents)) return nullptr;
  LiveRange* o = byKey[key];
  return o && o->SegmentCount() ? o : nullptr;
}

bool IntervalScan::ComponentFree(const LiveRange* r, int32_t reg) const {
  const int32_t at = reg * 4 + Component(r);
  if (!freeComponents->Test(uint32_t(at))) return false;
  // A fixed range that comes back inside this range's life keeps its component (the inactive
  // ranges are fixed ones in a hole).
  return !FixedComesBack(r, reg, Component(r), nullptr) && !ReservedLater(r, reg, Component(r), nullptr);
}

// A grouped value's component that starts after the value was placed takes its register's
// component only at its own start: held from the placement on, it would keep ranges that end
// before it from that component.
bool IntervalScan::IsReservation(const LiveRange* f) const {
  if (f->fixed || f->spilled || f->reg < 0 || f->reg >= registers || f->Start() < now) return false;
  return occupants[f->reg * 4 + Component(f)].range != f;
}

bool IntervalScan::ReservedLater(const LiveRange* r, int32_t reg, int32_t component, const LiveRange* victim) const {
  if (!r->SegmentCount()) return false;
  for (uint32_t j = 0; j < ranges->size; ++j) {
    auto* f = reinterpret_cast<LiveRange*>(ranges->data[j]);
    if (f == r || f->reg != reg || Component(f) != component || !IsReservation(f)) continue;
    if (victim && f->key / 4 == victim->key / 4) continue;
    if (f->Start() < r->LastEnd() && r->Start() < f->LastEnd()) return true;
  }
  return false;
}

bool IntervalScan::FixedComesBack(const LiveRange* r, int32_t reg, int32_t component, const LiveRange* victim) const {
  const LiveSegment* first = r->SegmentCount() ? r->SegmentAt(0) : nullptr;
  if (!first) return false;
  for (uint32_t j = 0; j < ranges->size; ++j) {
    auto* f = reinterpret_cast<LiveRange*>(ranges->data[j]);
    if (!f->fixed || f->spilled || f->reg != reg || Component(f) != component) continue;
    if (victim && victim->fixed && f->key / 4 == victim->key / 4) continue;
    for (uint32_t g = 0; g < f->SegmentCount(); ++g) {
      const LiveSegment* fs = f->SegmentAt(g);
      if ((fs->start >= first->start && fs->start < first->end) || (fs->end > first->start && fs->end <= first->end)) return true;
    }
  }
  return false;
}

int32_t IntervalScan::FixedHome(const LiveRange* r) const {
  for (uint32_t i = 0; i < 4; ++i)
    if (const LiveRange* o = ComponentRange(r, i); o && o->fixed && !o->spilled && o->reg >= 0 && o->reg < registers)
      return o->reg;
  return -1;
}

// The range leaves its register and is cut for the slot.
void IntervalScan::Release(LiveRange* o) {
  const int32_t at = o->reg * 4 + Component(o);
  if (o->reg >= 0 && o->reg < registers && occupants[at].range == o) {
    active.Remove(occupants[at].cell);
    occupants[at] = Occupant{};
    freeComponents->Set(uint32_t(at));
  }
  o->segmentIndex = 0;
  Cut(o);
}

void IntervalScan::Cut(LiveRange* o) { LiveRange::SplitAt(o, ranges, &nextValue); }

// Every component of the value is spilled together: they share one register.
void IntervalScan::SpillGroup(LiveRange* r) {
  for (uint32_t i = 0; i < 4; ++i) {
    LiveRange* o = ComponentRange(r, i);
    if (!o) continue;
    Release(o);
  }
}

// Every component of a phi with its copies goes to the slot: once the copies store it, no write
// keeps its register up to date.
void IntervalScan::CutWhole(LiveRange* r) {
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t key = (r->key & ~3) + int32_t(i);
    LiveRange* o = byKey && key < keyCount ? byKey[key] : (key == r->key ? r : nullptr);
    if (!o || !o->SegmentCount() || o->spilled) continue;
    Release(o);
  }
}

LiveRange* IntervalScan::ChooseWholeVictim(LiveRange* r, bool grouped) {
  const bool self = SpillsWhole(r, wholeValues);
  VictimQuery q{&active, r, registers, false, !self, grouped, occupants, registers * 4, groupedValues, presentComponents};
  q.wholeValues = wholeValues;
  q.scan = this;
  LiveRange* victim = wholeValues ? LiveRange::ChooseVictim(q) : r;
  if (victim != r) return victim;
  // No value can give way and r must keep a register: the program does not fit.
  if (!self) context->Fail(kIcInternalCheck);
  CutWhole(r);
  return nullptr;
}

// Whether r's value ends with the group after its start: cut, it leaves no reader to reload, so
// the next round would face the same choice.
bool IntervalScan::Brief(const LiveRange* r) const {
  if (!IsGrouped(r)) return r->LastEnd() <= r->Start() + 1;
  for (uint32_t i = 0; i < 4; ++i)
    if (const LiveRange* o = ComponentRange(r, i); o && o->LastEnd() > o->Start() + 1) return false;
  return true;
}

// Mode 0 spills r, mode 1 takes a victim's register or ends with code 3, mode 2 spills the range
// that lives longest, mode 3 takes a victim's register when one gives way, else spills r.
void IntervalScan::SpillForRange(LiveRange* r, int32_t mode) {
  VictimQuery q{&active, r, registers, true, mode == 1 || mode == 3, false, occupants, registers * 4, nullptr, nullptr};
  q.scan = this;
  LiveRange* victim = r;
  if (mode != 0) {
    victim = LiveRange::ChooseVictim(q);
    if (victim == r) {
      q.firstPass = false;
      victim = LiveRange::ChooseVictim(q);
    }
    if (victim == r && mode == 1) {
      victim = ChooseWholeVictim(r, false);
      if (!victim) return;  // r's own value went to its slot
    }
  }
  if (SpillsWhole(victim, wholeValues)) {
    CutWhole(victim);
    Take(r, victim->reg);
    return;
  }
  if (victim != r && IsGrouped(victim)) {
    const int32_t reg = victim->reg;
    TransferRegister(victim);
    Take(r, reg);
    return;
  }
  Cut(victim);
  if (victim == r) return;
  const int32_t at = victim->reg * 4 + Component(victim);
  if (at >= 0 && at < registers * 4 && occupants[at].range == victim) {
    active.Remove(occupants[at].cell);
    occupants[at] = Occupant{};
    freeComponents->Set(uint32_t(at));
  }
  Take(r, victim->reg);
}

void IntervalScan::TransferRegister(LiveRange* victim) {
  if (!IsGrouped(victim) || victim->reg < 0 || victim->reg >= registers) return;
  const int32_t reg = victim->reg;
  for (uint32_t i = 0; i < 4; ++i) {
    // A fixed register's ranges share their value's keys: the victim stands for its own.
    LiveRange* o = int32_t(i) == Component(victim) ? victim : ComponentRange(victim, i);
    if (!o || o->spilled) continue;
    const int32_t at = reg * 4 + int32_t(i);
    if (o->reg == reg && IsReservation(o)) {
      Cut(o);
      continue;
    }
    if (occupants[at].range) {
      active.Remove(occupants[at].cell);
      occupants[at] = Occupant{};
      freeComponents->Set(uint32_t(at));
    } else if (!victim->fixed) {
      continue;
    }
    Cut(o);
  }
}

// A grouped value that must keep a register: the victim's register is taken for every component
// of r's value, whatever holds those components gives way. A brief r with no victim is spilled.
void IntervalScan::SpillForGroup(LiveRange* r, bool brief) {
  VictimQuery q{&active, r, registers, true, true, true, occupants, registers * 4, groupedValues, presentComponents};
  q.scan = this;
  LiveRange* victim = LiveRange::ChooseVictim(q);
  if (victim == r) {
    q.firstPass = false;
    victim = LiveRange::ChooseVictim(q);
  }
  if (victim == r && brief) {
    SpillGroup(r);
    return;
  }
  if (victim == r) {
    victim = ChooseWholeVictim(r, true);
    if (!victim) return;  // r's own value went to its slot
  }
  const int32_t reg = victim->reg;
  TransferRegister(victim);
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t at = reg * 4 + int32_t(i);
    if (!ComponentRange(r, i)) continue;
    if (LiveRange* y = occupants[at].range) {
      if (SpillsWhole(y, wholeValues)) {
        CutWhole(y);
        continue;
      }
      Cut(y);
      active.Remove(occupants[at].cell);
      occupants[at] = Occupant{};
      freeComponents->Set(uint32_t(at));
    } else if (victim->fixed) {
      // The victim's register in a hole of its value: that component would come back inside
      // r's life, so it is cut too.
      for (ActiveCell* h = inactive.First(); h; h = h->next != &inactive.tail ? h->next : nullptr) {
        LiveRange* f = h->range;
        if (f->reg != reg || Component(f) != int32_t(i)) continue;
        inactive.Remove(h);
        Cut(f);
        break;
      }
    }
  }
  for (uint32_t i = 0; i < 4; ++i)
    if (LiveRange* o = ComponentRange(r, i)) Take(o, reg);
}

bool IntervalScan::ScanAssign() {
  spilled = false;
  active.Clear();
  inactive.Clear();
  for (int32_t k = 0; k < registers * 4; ++k) {
    freeComponents->Set(uint32_t(k));
    occupants[k] = Occupant{};
  }
  for (uint32_t k = 0; k < ranges->size; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
    if (!r->fixed) r->reg = -1;
    r->segmentIndex = 0;
  }
  // A cut fixed range appends its later writes' ranges: they are for the spill code, this scan
  // has spilled already.
  const uint32_t placed = ranges->size;
  for (uint32_t k = 0; k < placed; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
    if (!r->SegmentCount()) continue;  // sorted first: they take nothing
    if (r->definition && r->definition->DescHas(kFb4, 0x04)) {
      r->reg = 0;
      continue;
    }
    const int32_t s = r->Start();
    now = s;
    ExpireActive(s);
    ReviveInactive(s);
    if (r->fixed) {
      Take(r, r->reg);
      continue;
    }
    if (r->spilled) continue;
    if (IsGrouped(r) && r->reg >= 0) {
      // Placed with another component of its value; a later one takes its component now. One
      // whose component went to another range meanwhile (a spill's transfer, a fixed range) is
      // spilled: the next round places its reloads.
      const int32_t at = r->reg * 4 + Component(r);
      if (r->reg < registers && occupants[at].range != r && r->LastEnd() > s) {
        if (freeComponents->Test(uint32_t(at))) {
          Take(r, r->reg);
        } else {
          spilled = true;
          r->segmentIndex = 0;
          Cut(r);
        }
      }
      continue;
    }
    // A fixed component of a grouped value (a partial write tied to an input) keeps its register,
    // and the value's other components are tried there first: the write then needs no copy of it.
    const int32_t home = IsGrouped(r) ? FixedHome(r) : -1;
    auto fits = [&](int32_t reg) {
      if (!IsGrouped(r)) return ComponentFree(r, reg);
      for (uint32_t i = 0; i < 4; ++i)
        if (LiveRange* o = ComponentRange(r, i); o && !o->fixed && (o->spilled || !ComponentFree(o, reg))) return false;
      return true;
    };
    int32_t chosen = home >= 0 && fits(home) ? home : -1;
    for (int32_t reg = 0; reg < registers && chosen < 0; ++reg)
      if (fits(reg)) chosen = reg;
    if (chosen >= 0 && IsGrouped(r)) {
      for (uint32_t i = 0; i < 4; ++i) {
        LiveRange* o = ComponentRange(r, i);
        if (!o || o->fixed) continue;
        if (o->Start() <= s) Take(o, chosen);
        else o->reg = chosen;  // reserved until its start
      }
      continue;
    }
    if (chosen >= 0) {
      Take(r, chosen);
      continue;
    }
    r->segmentIndex = 0;
    spilled = true;
    const bool keep = HasNoSpillBit(r->definition) || r->noSpill;
    const bool brief = !keep && Brief(r);
    if (IsGrouped(r) && !keep && !brief) {
      SpillGroup(r);
    } else if (IsGrouped(r)) {
      SpillForGroup(r, brief);
    } else {
      SpillForRange(r, keep ? 1 : brief ? 3 : 2);
    }
  }
  return spilled;
}
