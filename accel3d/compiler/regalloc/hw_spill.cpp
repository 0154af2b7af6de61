// Spill code of the hardware generations: a spilled value is stored to its scratch slot after the
// group that defines it and read back in front of each group that needs it, one read shared by the
// members of the group; reloadable definitions are recomputed instead of stored.
#include <algorithm>

#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "live_ranges.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "swizzle.h"

using namespace regalloc;

namespace {

constexpr uint32_t kIrOpMove = 48;
constexpr int32_t kRegTypeScratchIndex = 64;
constexpr uint32_t kTargetReloadOneComponent = 0x8000000;
constexpr uint32_t kInstRematerialised = 34;  // flag word B 0x04
constexpr uint32_t kInstDefinitionStays = 35;  // flag word B 0x08
constexpr uint32_t kInstCopyGroup = 37;        // flag word B 0x20
constexpr uint32_t kSelOnlyX = 0x04040400u;
// A reload's destination selects (a scratch read takes them from its second per-component word):
// each component its own.
constexpr uint32_t kReloadSelects = 0x03020100u;

bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }

bool IsRegularMember(const IrInst* m) {
  return Live(m) && !m->IsPhi() && !m->DescHas(kFb4, 0x02) && !m->DescHas(kFb3, 0x20) && !m->TestFlag(kInstAuxiliary);
}

bool IsReload(const IrInst* i) { return i->Opcode() == kIrOpScratchRead && i->TestFlag(kInstMarkedB40); }

bool IsReloadable(const IrInst* d) { return d->TestFlag(kInstReloadable) && !d->TestFlag(kInstRematerialised); }

uint32_t ReadSourceCount(const IrInst* m) {
  return m->TestFlag(kInstTrailingSource) && m->sourceCount ? m->sourceCount - 1 : m->sourceCount;
}

uint32_t OnlyComponentMask(uint32_t c) { return 0x01010101u & ~(0xFFu << (8 * c)); }

uint32_t Replicate(uint32_t c) { return c * 0x01010101u; }

// Whether definition is written before the last count + 1 real groups ahead of the reader's group
// (the walk always uses count 1): a value written in them is still in its register and needs no
// reload. A barrier group behind another barrier ends the walk: the value is reloaded.
bool DefinedBeforeRecentGroups(uint32_t count, IrInst* reader, const IrInst* definition) {
  uint32_t counted = 0;
  for (IrInst* h = IrInst::PrevGroupHead(reader); h; h = IrInst::PrevGroupHead(h)) {
    if (h->DescHas(kFb1, 0x08)) return true;
    if (h->TestFlag(kInstCopyGroup) || h->DescHas(kFb1, 0x60) || h->IsPhi() || h->IsFlaggedNot274Marked() ||
        h->DescHas(kFb3, 0x08))
      continue;
    if (h->IsGroupBarrier())
      if (IrInst* before = IrInst::PrevGroupHead(h); before && before->IsGroupBarrier()) return true;
    if (IrInst::FindGroupWriter(h, definition, 4)) return false;
    if (++counted > count) return true;
  }
  return true;
}

// The spill code of one ALU group, shared by its members: reloads by slot, recomputations by
// definition, and for every definition read through component picks one chain of picks that each
// member source reading that definition reads.
struct SpillGroupTable {
  GrowArray* reloads;  // (slot load, reload)
  GrowArray* remats;   // (definition, clone)
  GrowArray* picks;    // (initial definition, last pick of its chain, components the chain writes)
  GrowArray* readers;  // (member, source, initial definition)

  void Reset() { reloads->size = remats->size = picks->size = readers->size = 0; }
  void Free(BumpArena* arena) {
    for (GrowArray* list : {readers, picks, remats, reloads}) arena->Free(list);
  }
  static IrInst* At(const GrowArray* list, uint32_t k) { return reinterpret_cast<IrInst*>(list->data[k]); }
  static void Put(GrowArray* list, uintptr_t a, uintptr_t b) {
    list->Append(a);
    list->Append(b);
  }

  IrInst* FindReload(const IrInst* slot) const {
    for (uint32_t k = 0; k + 1 < reloads->size; k += 2)
      if (At(reloads, k) == slot) return At(reloads, k + 1);
    return nullptr;
  }
  IrInst* FindRemat(const IrInst* definition) const {
    for (uint32_t k = 0; k + 1 < remats->size; k += 2)
      if (At(remats, k) == definition) return At(remats, k + 1);
    return nullptr;
  }
  // The chain of picks this group made for initial definition j: its last pick and, in *written,
  // the components it writes; null without one.
  IrInst* FindPick(const IrInst* j, uint32_t* written) const {
    for (uint32_t k = 0; k + 2 < picks->size; k += 3)
      if (At(picks, k) == j) {
        *written = uint32_t(picks->data[k + 2]);
        return At(picks, k + 1);
      }
    *written = 0;
    return nullptr;
  }
  // The chain of j now ends at pick, which writes written: every member source listed for j reads
  // it, and so does source s of m, which joins the list.
  void Rebind(IrInst* j, IrInst* pick, uint32_t written, IrInst* m, uint32_t s) {
    bool known = false;
    for (uint32_t k = 0; k + 2 < picks->size; k += 3)
      if (At(picks, k) == j) {
        picks->data[k + 1] = reinterpret_cast<uintptr_t>(pick);
        picks->data[k + 2] = written;
        known = true;
      }
    if (!known) {
      Put(picks, reinterpret_cast<uintptr_t>(j), reinterpret_cast<uintptr_t>(pick));
      picks->Append(written);
    }
    Put(readers, reinterpret_cast<uintptr_t>(m), s);
    readers->Append(reinterpret_cast<uintptr_t>(j));
    for (uint32_t k = 0; k + 2 < readers->size; k += 3)
      if (At(readers, k + 2) == j) {
        IrInst* reader = At(readers, k);
        const uint32_t source = uint32_t(readers->data[k + 1]);
        if (reader->SourceDef(source) != pick) reader->SetSourceDef(source, pick, false);
      }
  }
};

struct SpillWalk {
  ShaderGraph* g;
  RegAssigner* a;
  CompileContext& c;
  IrInst* spare;
  bool oneComponent;
  GrowArray* stored;      // slot loads, each with its definition after it
  GrowArray* reloadable;  // reloadable definitions recomputed at least once
  SpillGroupTable table;   // the current group's
  // Register strategy 1 (no assigner): the scan's ranges by key, and the next value number.
  LiveRange* const* ranges = nullptr;
  int32_t rangeKeys = 0;
  int32_t nextValue = 0;

  int32_t NewSpillValue() { return a ? a->NewTempValue(g) : nextValue++; }

  // Whether component k of definition w comes from its slot for the group at head. Under strategy
  // 1 that is a cut range read at or past its cut; a value with several definitions (a phi's
  // copies) is left in its register: one slot would not follow every write. A fixed register's
  // cut range keeps its writes up to the cut (the later ones became values of their own), each
  // stored after its group.
  bool Spilled(const IrInst* head, const IrInst* w, uint32_t k) const {
    if (a) return a->IsSpilled(ValueOf(w));
    const int32_t key = 4 * ValueOf(w) + int32_t(k);
    if (key < 0 || key >= rangeKeys || !ranges[key]) return false;
    const LiveRange* r = ranges[key];
    // A phi that went to its slot with its copies (the scan's last resort): every reader reloads.
    if (w->IsPhi()) {
      bool member = false;
      for (uint32_t m = 0; m < r->members->size && !member; ++m) member = r->members->data[m] == reinterpret_cast<uintptr_t>(w);
      return member && r->spilled && r->noSpill && !r->fixed;
    }
    if (!r->spilled || r->spillFrom > int32_t(head->spare[0])) return false;
    if (r->fixed) {
      for (uint32_t m = 0; m < r->members->size; ++m)
        if (r->members->data[m] == reinterpret_cast<uintptr_t>(w)) return true;
      return false;
    }
    return !r->noSpill && r->definition == w;
  }

  // The instruction the group's new code goes in front of, and its block: the group itself, or the
  // end of the block before a header.
  IrInst* ReloadPoint(IrInst* head, IrBlock** block) {
    IrBlock* b = head->block;
    *block = b;
    if (!(b->IsIfHeader() || b->IsLoopHeader() || b->IsBarrier())) return head;
    // Headers take no code of their own: it goes at the end of the block before in the list.
    IrListNode* p = b->prev;
    auto* before = p && p->prev ? static_cast<IrBlock*>(p) : nullptr;
    if (!before || !before->endMarker) return head;
    *block = before;
    return before->endMarker;
  }

  IrInst* InsertComponentPick(uint32_t value, uint32_t mask, IrInst* source, uint32_t selector) {
    IrInst* m = IrInst::Create(kIrOpMove, c);
    m->ClearFlags();
    m->SetOperandNumberType(0, int32_t(value), 0);
    m->ops[0].SetSelector(mask);
    m->EnsureOperand(1);
    m->sourceCount = 1;
    m->SetSourceDefRaw(1, source);
    m->SetOperandNumberType(1, source->OperandRegNumber(0), source->OperandRegType(0));
    m->SetOperandSwizzle(1, selector);
    m->defFlag = 1;
    m->SetFlag(kInstLinked);
    m->SetFlag(kInstSpillCode);
    return m;
  }

  IrInst* InsertScratchRead(IrInst* head, IrInst* slot, uint32_t component) {
    if (IrInst* m = table.FindReload(slot)) {
      if (oneComponent) m->ops[0].selector[component] = 0;
      return m;
    }
    MarkPrevious(head);
    IrInst* m = IrInst::Create(kIrOpScratchRead, c);
    m->ClearFlags();
    m->SetOperandNumberType(0, NewSpillValue(), 0);
    m->ops[0].SetSelector(oneComponent ? OnlyComponentMask(component) : kSelAllWritten);
    m->EnsureOperand(2);
    m->sourceCount = 2;
    m->SetSourceDefRaw(1, spare);
    m->SetOperandNumberType(1, spare->OperandRegNumber(0), spare->OperandRegType(0));
    m->SetOperandSwizzle(1, kSelIdentity);
    m->SetSourceDefRaw(2, slot);
    m->SetOperandNumberType(2, slot->OperandRegNumber(0), slot->OperandRegType(0));
    m->SetOperandSwizzle(2, kSelOnlyX);
    m->words2[1] = kReloadSelects;
    const uint32_t pass = g->passCounter;
    slot->counter = (slot->counter > pass ? slot->counter : pass) + 1;
    m->defFlag = 1;
    m->SetFlag(kInstLinked);
    m->SetFlag(kInstGroupHead);
    m->SetFlag(kInstSpillCode);
    m->SetFlag(kInstMarkedB40);
    IrBlock* b = nullptr;
    IrInst* at = ReloadPoint(head, &b);
    b->InsertInstrBefore(at, m);
    SpillGroupTable::Put(table.reloads, reinterpret_cast<uintptr_t>(slot), reinterpret_cast<uintptr_t>(m));
    return m;
  }

  IrInst* RematerialiseAfter(IrInst* head, IrInst* definition) {
    if (IrInst* known = table.FindRemat(definition)) return known;
    MarkPrevious(head);
    IrInst* clone = IrInst::Clone(definition, c, false);
    clone->SetOperandNumberType(0, NewSpillValue(), definition->OperandRegType(0));
    for (uint32_t f : {kInstPrecoloured, kInstGroupNext, kInstGroupHead, uint32_t(11)}) clone->ClearFlag(f);
    clone->SetFlag(kInstLinked);
    clone->SetFlag(kInstSpillCode);
    clone->SetFlag(kInstRematerialised);
    IrBlock* b = nullptr;
    IrInst* at = ReloadPoint(head, &b);
    b->InsertInstrBefore(at, clone);
    // The clone joins the clause before it; an ALU group behind it that opened no clause of its
    // own opens one.
    if (at != b->endMarker && at->DescHas(kFb0, 0x80) && !IrInst::GroupHasHead(at)) at->SetFlag(kInstGroupHead);
    SpillGroupTable::Put(table.remats, reinterpret_cast<uintptr_t>(definition), reinterpret_cast<uintptr_t>(clone));
    bool listed = false;
    for (uint32_t k = 0; k < reloadable->size; ++k) listed = listed || reinterpret_cast<IrInst*>(reloadable->data[k]) == definition;
    if (!listed) reloadable->Append(reinterpret_cast<uintptr_t>(definition));
    return clone;
  }

  // The recomputation of a reloadable definition for the group at head, needed for components
  // (a bit per destination component). A scratch read that is not a marked reload is cloned
  // whole; any other definition by its components, so the clone computes only what the group
  // reads, widened as further members ask for more of it.
  IrInst* Recompute(IrInst* head, IrInst* definition, uint32_t components) {
    IrInst* known = table.FindRemat(definition);
    IrInst* clone = known ? known : RematerialiseAfter(head, definition);
    if (definition->IsFlaggedNot274() && !definition->IsFlaggedNot274Marked()) return clone;
    if (known)
      for (uint32_t k = 0; k < 4; ++k) components |= clone->DestWritesComponent(k) ? 1u << k : 0;
    RematerialiseComponent(clone, definition, components);
    return clone;
  }

  // Narrows clone, a copy of definition, to the given components of its destination, and each of
  // its sources to what it then reads. With the default reload-chain limit a reloadable
  // definition reads no allocatable value, so there is no feeding definition to recompute too.
  void RematerialiseComponent(IrInst* clone, const IrInst* definition, uint32_t components) {
    uint32_t mask = 0x01010101u;
    for (uint32_t k = 0; k < 4; ++k)
      if ((components >> k & 1) && definition->DestWritesComponent(k)) mask &= ~(0xFFu << (8 * k));
    if (mask == 0x01010101u) return;
    clone->ops[0].SetSelector(mask);
    for (uint32_t s = 1; s <= ReadSourceCount(clone); ++s) {
      clone->SetOperandSwizzle(s, definition->GetOperandSwizzle(s));
      clone->TrimSourceSwizzle(s, g);
    }
  }

  void MarkPrevious(IrInst* head) { c.target->MarkPreviousGroupReads(head, c); }

  IrInst* SlotOf(IrInst* definition) {
    const int32_t v = ValueOf(definition);
    const bool known = g->spillLoads && v >= 0 && g->spillLoads->AtOrNull(uint32_t(v)) && *g->spillLoads->AtOrNull(uint32_t(v));
    IrInst* slot = g->CreateSpillLoad(definition, spare);
    if (!slot) c.Fail(kIcInternalCheck);
    // Under strategy 1 the writes of a partial-write chain share their value's slot, and each
    // stores the components it writes.
    bool listed = known && a;
    for (uint32_t k = 1; !listed && k < stored->size; k += 2) listed = reinterpret_cast<IrInst*>(stored->data[k]) == definition;
    if (!listed) {
      stored->Append(reinterpret_cast<uintptr_t>(slot));
      stored->Append(reinterpret_cast<uintptr_t>(definition));
    }
    return slot;
  }

  // Rewrites source s of member m so that every spilled component it reads comes from the slot or
  // a recomputation in front of the group.
  void RewriteSource(IrInst* head, IrInst* m, uint32_t s) {
    IrInst* d = m->SourceDef(s);
    if (!d || !d->IsAllocatableDef() || IsReload(d)) return;
    const IrOperand* op = m->Operand(s);
    IrInst* writer[4] = {};
    uint32_t at[4] = {};
    bool spilled[4] = {};
    bool anySpilled = false, allSame = true, samePositions = true;
    uint32_t read = 0;
    IrInst* only = nullptr;
    for (uint32_t p = 0; p < 4; ++p) {
      const uint32_t k = op->selector[p];
      if (k > 3) continue;
      read |= 1u << p;
      IrInst* w = IrInst::FindChannelDef(d, k, &at[p]);
      if (!w || !w->IsAllocatableDef()) {
        allSame = false;
        continue;
      }
      writer[p] = w;
      if (!only) only = w;
      allSame = allSame && w == only;
      samePositions = samePositions && at[p] == k;
      if (!Spilled(head, w, at[p])) continue;
      w->SetFlag(kInstSpillCode);
      if (a && !DefinedBeforeRecentGroups(1, head, w)) {
        if (IsReloadable(w)) w->SetFlag(kInstDefinitionStays);
        continue;
      }
      spilled[p] = true;
      anySpilled = true;
    }
    if (!anySpilled) return;
    uint32_t components = 0;
    for (uint32_t p = 0; p < 4; ++p) components += (read >> p & 1) ? 1 : 0;
    // One definition read at its own positions: the source reads the reload or recomputation.
    if (allSame && samePositions) {
      bool whole = true;
      for (uint32_t p = 0; p < 4; ++p) whole = whole && (!(read >> p & 1) || spilled[p]);
      if (whole && IsReloadable(only)) {
        uint32_t needed = 0;
        for (uint32_t p = 0; p < 4; ++p) needed |= (read >> p & 1) << at[p];
        m->SetSourceDef(s, Recompute(head, only, needed), false);
        return;
      }
      if (whole && (components == 1 || oneComponent)) {
        IrInst* slot = SlotOf(only);
        IrInst* reload = nullptr;
        for (uint32_t p = 0; p < 4; ++p)
          if (read >> p & 1) reload = InsertScratchRead(head, slot, at[p]);
        m->SetSourceDef(s, reload, false);
        return;
      }
    }
    // Otherwise the source is assembled one component pick at a time, into the chain that this
    // group's other readers of the definition made, extended by what this source reads besides.
    uint32_t done = 0;
    IrInst* last = table.FindPick(d, &done);
    const int32_t value = last ? ValueOf(last) : NewSpillValue();
    IrBlock* b = nullptr;
    IrInst* place = ReloadPoint(head, &b);
    for (uint32_t p = 0; p < 4; ++p) {
      if (!(read >> p & 1)) continue;
      const uint32_t k = op->selector[p];
      if (done >> k & 1) continue;
      done |= 1u << k;
      IrInst* from = writer[p];
      if (!from) {
        // A component without an allocatable writer is read where the source read it.
        from = d;
        at[p] = k;
      }
      if (spilled[p]) {
        if (IsReloadable(from)) {
          from = Recompute(head, from, 1u << at[p]);
        } else {
          from = InsertScratchRead(head, SlotOf(from), at[p]);
        }
      }
      IrInst* pick = InsertComponentPick(uint32_t(value), OnlyComponentMask(k), from, Replicate(at[p]));
      if (last) pick->SetTrailingSource(last, true);
      b->InsertInstrBefore(place, pick);
      last = pick;
    }
    if (last) table.Rebind(d, last, done, m, s);
  }

  // A store of source's components sel into slot, after at in b (null: at the start of b).
  IrInst* InsertScratchStore(IrInst* source, uint32_t sel, IrInst* slot, IrBlock* b, IrInst* at) {
    IrInst* s = IrInst::Create(kIrOpScratchStore, c);
    s->ClearFlags();
    s->SetOperandNumberType(0, spare->OperandRegNumber(0), kRegTypeScratchIndex);
    s->ops[0].SetSelector(WriteMask::FromUsedPositions(sel));
    s->EnsureOperand(3);
    s->sourceCount = 3;
    s->SetSourceDefRaw(1, source);
    s->SetOperandNumberType(1, source->OperandRegNumber(0), source->OperandRegType(0));
    s->SetOperandSwizzle(1, sel);
    s->SetSourceDefRaw(2, slot);
    s->SetOperandNumberType(2, slot->OperandRegNumber(0), slot->OperandRegType(0));
    s->SetOperandSwizzle(2, kSelOnlyX);
    s->SetSourceDefRaw(3, spare);
    s->SetOperandNumberType(3, spare->OperandRegNumber(0), spare->OperandRegType(0));
    s->SetOperandSwizzle(3, kSelIdentity);
    s->defFlag = 1;
    s->SetFlag(kInstLinked);
    s->SetFlag(kInstGroupHead);
    if (at)
      b->InsertInstrAfter(at, s);
    else
      b->PrependInstr(s);
    return s;
  }

  // Whether store t can take components sel of another value into its slot as well: it writes
  // the spare array through its own copy, the one in front of it, and neither it nor any value
  // already given its slot holds one of those components.
  bool CanMergeInto(const IrInst* t, uint32_t sel) const {
    if (t->Opcode() != kIrOpScratchStore || t->sourceCount < 3 || t->SourceDef(3) != spare) return false;
    const IrInst* copy = t->SourceDef(1);
    const IrInst* slot = t->SourceDef(2);
    if (!copy || copy != t->PrevInst() || !copy->IsMoveLike() || !copy->TestFlag(kInstSpillCode) || !slot) return false;
    const uint32_t k = slot->classData[1];
    if (k >= kSpillSlotCount || !g->spillReloads) return false;
    const IrOperand* stored = t->Operand(1);
    for (uint32_t p = 0; p < 4; ++p)
      if ((sel >> (8 * p) & 0xFF) < 4 && (stored->selector[p] < 4 || g->spillReloads[k * 4 + p])) return false;
    return true;
  }

  // Slot load slot and every instruction reading it now name slot k.
  void MoveSlot(IrInst* slot, uint32_t k) {
    const uint32_t old = slot->classData[1];
    for (uint32_t q = 0; q < 4 && old < kSpillSlotCount; ++q)
      if (g->spillReloads[old * 4 + q] == slot) {
        g->spillReloads[old * 4 + q] = nullptr;
        g->spillReloads[k * 4 + q] = slot;
      }
    if (g->spareSlots && old < g->spareSlots->bitCount) g->spareSlots->Set(old);
    slot->classData[1] = k;
    slot->ops[0].number = int32_t(k);
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrInst* i = b->startMarker ? NextIn(b, b->startMarker) : nullptr; i; i = NextIn(b, i))
        for (uint32_t s = 1; s <= i->sourceCount; ++s)
          if (i->SourceDef(s) == slot) i->Operand(s)->number = int32_t(k);
    }
  }

  // Stores value into slot after at: through a copy of its own, or, when a store a little further
  // on has room in its slot for the value's components, by joining that store. The slot moves
  // only while no other store writes it (movable).
  void MergeScratchStore(IrInst* value, IrInst* slot, IrBlock* b, IrInst* at, bool movable) {
    const uint32_t sel = Swizzle::DefaultForMask(value->ops[0].Selector());
    const uint32_t mask = value->ops[0].Selector();
    IrInst* target = nullptr;
    IrInst* n = at ? NextIn(b, at) : (b->startMarker ? NextIn(b, b->startMarker) : nullptr);
    for (; movable && n && (n->DescHas(kFb3, 0x08) || n->IsMoveLike()); n = NextIn(b, n))
      if (n->DescHas(kFb3, 0x08) && CanMergeInto(n, sel)) {
        target = n;
        break;
      }
    if (!target) {
      IrInst* store = InsertScratchStore(value, sel, slot, b, at);
      IrInst* copy = InsertComponentPick(uint32_t(NewSpillValue()), mask, value, sel);
      b->InsertInstrBefore(store, copy);
      store->SetSourceDef(1, copy, false);
      store->SetOperandNumberType(1, copy->OperandRegNumber(0), copy->OperandRegType(0));
      return;
    }
    IrInst* chain = target->SourceDef(1);
    IrInst* move = InsertComponentPick(uint32_t(ValueOf(chain)), mask, value, sel);
    move->SetTrailingSource(chain, true);
    b->InsertInstrBefore(target, move);
    target->SetSourceDef(1, move, false);
    uint32_t merged = target->Operand(1)->Selector();
    for (uint32_t p = 0; p < 4; ++p)
      if ((sel >> (8 * p) & 0xFF) < 4) merged = (merged & ~(0xFFu << (8 * p))) | (p << (8 * p));
    target->SetOperandSwizzle(1, merged);
    target->ops[0].SetSelector(WriteMask::FromUsedPositions(merged));
    MoveSlot(slot, target->SourceDef(2)->classData[1]);
  }

  // The store of value into slot after its group; movable: no other store writes the slot yet.
  void StoreValue(IrInst* value, IrInst* slot, bool movable) {
    IrInst* tail = IrInst::GroupTail(value);
    if (IrInst* after = tail->NextInst(); after && after != value->block->endMarker) MarkPrevious(after);
    IrBlock* b = value->block;
    IrInst* at = StorePoint(value, &b);
    if (c.OptionOn(124))
      MergeScratchStore(value, slot, b, at, movable);
    else
      InsertScratchStore(value, Swizzle::DefaultForMask(value->ops[0].Selector()), slot, b, at);
    ++g->spillStoreCounter;
  }

  // The instruction after which the store of definition d goes, in *block; null: at the start of
  // *block. A phi of a footer stays among its block's phis: its store opens the next block.
  IrInst* StorePoint(IrInst* d, IrBlock** block) {
    IrBlock* b = d->block;
    if (d->IsPhi() && (b->IsIfFooter() || b->IsPostLoopFooter()) && b->HasSuccessors() && b->Successor(0)->startMarker) {
      *block = b->Successor(0);
      return nullptr;
    }
    if (d->IsGroupBarrier() && c.retry.sNot53 && d->Opcode() != 274) {
      IrInst* p = d;
      for (IrInst* n = p->NextInst(); n && n != b->endMarker && n->DescHas(kFb0, 0x40); n = p->NextInst()) p = n;
      return p;
    }
    return d->IsGroupBarrier() ? IrInst::GroupTailRaw(d) : IrInst::GroupTail(d);
  }
};

// Whether a live instruction other than its recomputations still names the definition.
bool StillRead(ShaderGraph* g, const IrInst* d) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    for (IrInst* i = b->startMarker ? NextIn(b, b->startMarker) : nullptr; i; i = NextIn(b, i))
      for (uint32_t s = 1; Live(i) && s <= i->sourceCount; ++s)
        if (i->SourceDef(s) == d) return true;
  }
  return false;
}

}  // namespace

namespace {

// The main walk, the stores and the slot count, for either strategy; answers whether anything
// was stored or removed.
bool RunSpillWalk(SpillWalk& w) {
  ShaderGraph* g = w.g;
  CompileContext& c = w.c;
  BumpArena* arena = c.PassArena();
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* head = NextIn(b, b->startMarker); head;) {
      IrInst* tail = IrInst::GroupTailRaw(head);
      IrInst* after = NextIn(b, tail);
      w.table.Reset();
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
        if (!IsRegularMember(m) || IsReload(m)) continue;
        // Multi-register exports read their data through the burst's copy group.
        if (m->DescHas(kFb1, 0x40) && m->classData[kBurstCountWord] >= 1) continue;
        for (uint32_t s = 1; s <= ReadSourceCount(m); ++s) w.RewriteSource(head, m, s);
      }
      head = after;
    }
  }
  // Stores, from the end of the list; a slot that no reload reads is given back at once.
  bool any = false;
  while (w.stored->size >= 2) {
    auto* definition = reinterpret_cast<IrInst*>(w.stored->data[--w.stored->size]);
    auto* slot = reinterpret_cast<IrInst*>(w.stored->data[--w.stored->size]);
    if (slot->PendingUses() == 0) {
      bool shared = false;  // another write of the chain still lists the slot: it gives it back
      for (uint32_t k = 0; k < w.stored->size; k += 2) shared = shared || reinterpret_cast<IrInst*>(w.stored->data[k]) == slot;
      if (shared) continue;
      const uint32_t k = slot->classData[1];
      if (g->spareSlots && k < g->spareSlots->bitCount) g->spareSlots->Set(k);
      for (uint32_t q = 0; g->spillReloads && k < kSpillSlotCount && q < 4; ++q) g->spillReloads[k * 4 + q] = nullptr;
      if (const int32_t v = ValueOf(definition); g->spillLoads && v >= 0)
        if (uintptr_t* known = g->spillLoads->AtOrNull(uint32_t(v))) *known = 0;
      slot->Remove(c);
      continue;
    }
    any = true;
    if (definition->IsPhi()) {
      uint32_t stores = 0;
      for (uint32_t s = 1; s <= definition->sourceCount; ++s) {
        IrInst* in = definition->SourceDef(s);
        if (!in || !in->block || in->DescHas(kFb4, 0x04)) continue;
        // Under strategy 1 each copy becomes a value of its own that lives up to its store: with
        // the phi's number the copies would make one range over all of them again.
        if (!w.a) {
          in->ops[0].number = w.NewSpillValue();
          in->SetFlag(kInstSpillCode);
        }
        w.StoreValue(in, slot, !stores++);
      }
      if (!w.a) definition->ops[0].number = w.NewSpillValue();
    } else {
      w.StoreValue(definition, slot, true);
    }
  }
  int32_t highest = -1;
  for (int32_t k = 0; g->spareSlots && k < int32_t(g->spareSlots->bitCount); ++k)
    if (!g->spareSlots->Test(uint32_t(k))) highest = k;
  g->spillSlotCount = highest + 1;
  g->SetInstrSlot(w.spare, uint32_t(highest + 1));
  // A recomputed definition goes unless some reader still needs it where it stands.
  for (uint32_t k = 0; k < w.reloadable->size; ++k) {
    auto* d = reinterpret_cast<IrInst*>(w.reloadable->data[k]);
    if (d->TestFlag(kInstDefinitionStays) || !Live(d) || StillRead(g, d)) continue;
    IrInst::DetachFromGroup(d);
    d->Remove(c);
    any = true;
  }
  w.table.Free(arena);
  arena->Free(w.reloadable);
  arena->Free(w.stored);
  return any;
}

SpillWalk MakeWalk(ShaderGraph* g, RegAssigner* a, bool oneComponent) {
  CompileContext& c = *g->context;
  BumpArena* arena = c.PassArena();
  ++g->traversalStamp;
  return SpillWalk{g,
                   a,
                   c,
                   g->EnsureSpareRegister(),
                   oneComponent,
                   GrowArray::Create(arena, 2),
                   GrowArray::Create(arena, 2),
                   SpillGroupTable{GrowArray::Create(arena, 2), GrowArray::Create(arena, 2),
                                   GrowArray::Create(arena, 3), GrowArray::Create(arena, 3)}};
}

}  // namespace

bool ChipInfoGen1::InsertSpillCode(ShaderGraph* g, RegAssigner* a) {
  SpillWalk w = MakeWalk(g, a, (featureWord & kTargetReloadOneComponent) != 0);
  return RunSpillWalk(w);
}

void ChipInfoGen1::InsertSpillCodeIterative(ShaderGraph* g) {
  GrowArray* list = g->liveRanges;
  if (!list) return;
  CompileContext& c = *g->context;
  BumpArena* arena = c.PassArena();
  int32_t keys = 0;
  for (uint32_t k = 0; k < list->size; ++k) keys = std::max(keys, reinterpret_cast<LiveRange*>(list->data[k])->key + 1);
  auto** byKey = static_cast<LiveRange**>(arena->AllocZeroed(uint32_t(keys) + 1, sizeof(LiveRange*)));
  for (uint32_t k = 0; k < list->size; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(list->data[k]);
    if (r->key >= 0) byKey[r->key] = r;
  }
  // Every round numbers the values afresh: slots cached by an earlier round's numbers would hand
  // one value another's slot. The slots themselves stay taken by their stores and reloads.
  if (g->spillLoads)
    for (uint32_t k = 0; k < g->spillLoads->size; ++k) g->spillLoads->data[k] = 0;
  SpillWalk w = MakeWalk(g, nullptr, (featureWord & kTargetReloadOneComponent) != 0);
  w.ranges = byKey;
  w.rangeKeys = keys;
  w.nextValue = std::max(g->valueCount, keys / 4 + 1);
  RunSpillWalk(w);
  g->valueCount = w.nextValue;
  arena->Free(byKey);
}
