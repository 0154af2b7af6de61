// Store combining: buffer stores of one resource in one block whose addresses differ by constants
// become fewer, wider stores. Each stored component is gathered with its element offset, the
// offsets are sorted, and runs of evenly spaced offsets are written by one store each.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "component_passes.h"
#include "reg_table.h"
#include "virtual_reg.h"

using namespace component_passes;

namespace {

constexpr uint32_t kOpStore = 350;
constexpr uint32_t kOpCompactStore = 439;
constexpr uint32_t kOpMove = 48;
constexpr uint32_t kOpIntAdd = 199;
constexpr uint32_t kSpacingWord = 5;
constexpr uint32_t kMarkerWord = 6;
constexpr int32_t kMaxGap = 1023;
constexpr uint32_t kNoComponent = 4;
// Each new store continues the chain, so the next store of a long run would gather and rebuild
// every store made before it: the walk takes at most this many earlier stores, which keeps one
// call linear in the chain's length. A run of one-component stores at consecutive offsets still
// ends as full four-component stores, since the earlier ones already stand in full runs.
constexpr uint32_t kWalkStores = 32;

uint32_t SelByte(uint32_t sel, uint32_t c) { return (sel >> (8 * c)) & 0xFF; }
uint32_t WithByte(uint32_t sel, uint32_t c, uint32_t b) { return (sel & ~(0xFFu << (8 * c))) | (b & 0xFF) << (8 * c); }

int32_t Step(const IrInst* s) { return int32_t(s->classData[kSpacingWord]) / 4; }

// How a store's address is formed: a constant, or a base value (with an optional term) plus one.
struct AddressForm {
  bool constant = false;
  IndexedAddressState state;
};

bool Decompose(const IrInst* s, AddressForm* form, int32_t* offset, bool first) {
  int32_t v;
  if (first) {
    if (s->ConstAddressValue(&v)) {
      form->constant = true;
      *offset = v;
      return true;
    }
    if (!s->AddressBaseAndOffset(&form->state, &v)) return false;
    // Neither a base nor a term: the address is a constant after all.
    if (!form->state.base && !form->state.anchor) form->constant = true;
    *offset = v;
    return true;
  }
  if (form->constant) {
    if (s->ConstAddressValue(&v)) {
      *offset = v;
      return true;
    }
    IndexedAddressState fresh;
    if (!s->AddressBaseAndOffset(&fresh, &v) || fresh.base || fresh.anchor) return false;
    *offset = v;
    return true;
  }
  IndexedAddressState copy = form->state;
  if (!s->AddressBaseAndOffset(&copy, &v)) return false;
  *offset = v;
  return true;
}

struct Slot {
  IrInst* def;
  uint32_t component;  // kNoComponent: the slot is empty
};

}  // namespace

// One gathered component of a store.
struct StoreSlot {
  IrInst* store;
  uint32_t component;
  int32_t offset;
  uint32_t position;  // 0 the first store gathered, k the k-th earlier one

  // Ascending offset; for equal offsets the earlier store first, so the latest one ends a group.
  static int32_t Less(uintptr_t a, uintptr_t b) {
    auto* x = reinterpret_cast<const StoreSlot*>(a);
    auto* y = reinterpret_cast<const StoreSlot*>(b);
    if (x->offset != y->offset) return x->offset < y->offset ? -1 : 1;
    if (x->position != y->position) return x->position > y->position ? -1 : 1;
    return 0;
  }
};

bool IrInst::IsCombinableStore(int32_t slot) const {
  if (!TestFlag(kInstLinked) || Opcode() != kOpStore || ResourceSlotIndex() != slot || classData[kMarkerWord])
    return false;
  if (!uses) return false;
  for (uint32_t u = 0; u < uses->size; ++u) {
    auto* user = reinterpret_cast<const IrInst*>(uses->data[u]);
    if (user->TestFlag(kInstLinked) && user->Opcode() != kOpStore) return false;
  }
  return true;
}

namespace {

struct Combiner {
  ShaderGraph* g;
  CompileContext& c;
  bool spacedRuns;  // option 179
  bool compactForm;  // option 175
  IrInst* last = nullptr;  // the instruction the next new one follows

  const IlResourceEntry* Resource(int32_t slot) const {
    if (!g->resourceTable || slot < 0 || slot > c.target->HighestResourceIndex()) return nullptr;
    return &g->resourceTable[slot];
  }

  IrInst* NewInst(uint32_t opcode, uint32_t mask) {
    IrInst* i = IrInst::Create(opcode, c);
    i->defFlag = 1;
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    i->SetOperandSwizzle(0, mask);
    i->uses = GrowArray::Create(c.PassArena(), 2);
    last->block->InsertInstrAfter(last, i);
    i->SetFlag(kInstLinked);
    last = i;
    return i;
  }
  void Bind(IrInst* i, uint32_t k, IrInst* def, uint32_t sel) {
    if (i->sourceCount < k) i->sourceCount = k;
    i->SetSourceDef(k, def, true);
    i->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
    i->SetOperandSwizzle(k, sel);
  }
  // A literal integer read in lane p only (the literal's binding keeps the lanes the selector uses).
  void BindLiteral(IrInst* i, uint32_t k, int32_t value, uint32_t p) {
    if (i->sourceCount < k) i->sourceCount = k;
    i->EnsureOperand(k)->SetSelector(WithByte(kSelNoneRead, p, p));
    const uint32_t v[4] = {uint32_t(value), uint32_t(value), uint32_t(value), uint32_t(value)};
    i->SetSourceLiteralInt(g, k, v);
  }

  // The value whose component k is slot k: one definition already in place, else a chain of moves.
  IrInst* DataVector(const Slot* slots) {
    IrInst* same = nullptr;
    bool inPlace = true;
    for (uint32_t k = 0; k < 4; ++k) {
      if (slots[k].component == kNoComponent) continue;
      if (slots[k].component != k || (same && same != slots[k].def)) inPlace = false;
      same = slots[k].def;
    }
    if (inPlace && same) return same;
    IrInst* prev = nullptr;
    uint32_t filled = kSelNoneRead;
    for (uint32_t k = 0; k < 4; ++k) {
      if (slots[k].component == kNoComponent) continue;
      IrInst* m = NewInst(kOpMove, SingleLaneMask(k));
      Bind(m, 1, slots[k].def, WithByte(kSelNoneRead, k, slots[k].component));
      if (prev) {
        m->SetTrailingSource(prev, true);
        m->SetOperandSwizzle(m->sourceCount, filled);
      }
      filled = WithByte(filled, k, k);
      prev = m;
    }
    return prev;
  }

  // Slots for the records from `at` on; answers how many records the run takes.
  uint32_t Run(StoreSlot** recs, uint32_t n, uint32_t at, Slot* slots, int32_t* spacing) const {
    for (uint32_t k = 0; k < 4; ++k) slots[k] = {nullptr, kNoComponent};
    auto put = [&](uint32_t k, const StoreSlot* r) {
      slots[k] = {r->store->SourceDef(1), SelByte(r->store->GetOperandSwizzle(1), r->component)};
    };
    const int32_t o0 = recs[at]->offset;
    put(0, recs[at]);
    *spacing = 1;
    if (n - at < 2) return 1;
    const int32_t d = recs[at + 1]->offset - o0;
    if (d < 1 || d > kMaxGap || (d != 1 && !spacedRuns)) return 1;
    put(1, recs[at + 1]);
    *spacing = d;
    if (n - at < 3) return 2;
    const int32_t e = recs[at + 2]->offset - recs[at + 1]->offset;
    if (e == d) {
      put(2, recs[at + 2]);
      if (n - at >= 4 && recs[at + 3]->offset - recs[at + 2]->offset == d) {
        put(3, recs[at + 3]);
        return 4;
      }
      return 3;
    }
    if (e == 2 * d) {
      put(3, recs[at + 2]);
      return 3;
    }
    if (2 * e == d) {
      *spacing = e;
      slots[1] = {nullptr, kNoComponent};
      put(2, recs[at + 1]);
      put(3, recs[at + 2]);
      return 3;
    }
    return 2;
  }

  void Combine(IrInst* r) {
    const int32_t slot = r->ResourceSlotIndex();
    const IlResourceEntry* res = Resource(slot);
    if (!res || (res->kind != 1 && res->kind != 2) || res->directFormOff) return;
    AddressForm form;
    int32_t a = 0;
    if (!Decompose(r, &form, &a, true)) return;

    GrowArray* recs = GrowArray::Create(c.PassArena(), 8);
    GrowArray* gathered = GrowArray::Create(c.PassArena(), 4);
    auto gather = [&](IrInst* s, int32_t base, int32_t step, uint32_t position) {
      gathered->Append(reinterpret_cast<uintptr_t>(s));
      const uint32_t sel = s->GetOperandSwizzle(1);
      for (uint32_t k = 0; k < 4; ++k) {
        if (SelByte(sel, k) == 4) continue;
        auto* rec = static_cast<StoreSlot*>(c.PassArena()->AllocZeroed(1, sizeof(StoreSlot)));
        *rec = {s, k, base + int32_t(k) * step, position};
        recs->Append(reinterpret_cast<uintptr_t>(rec));
      }
    };
    gather(r, a, Step(r), 0);
    IrInst* p = r->SourceDef(3);
    uint32_t position = 1;
    for (uint32_t steps = 0; p && steps < kWalkStores; ++steps) {
      int32_t pa = 0;
      if (!p->IsCombinableStore(slot) || p->block != r->block || !Decompose(p, &form, &pa, false)) break;
      gather(p, pa, form.constant ? Step(p) : Step(r), position++);
      p = p->SourceDef(3);
    }
    IrInst* chainStart = p;  // the chain predecessor of the new stores
    if (gathered->size < 2) return;
    recs->ShellSort(&StoreSlot::Less);
    // Of equal offsets only the latest store's value is written.
    uint32_t n = 0;
    for (uint32_t i = 0; i < recs->size; ++i) {
      auto* rec = reinterpret_cast<StoreSlot*>(recs->data[i]);
      if (i + 1 < recs->size && reinterpret_cast<StoreSlot*>(recs->data[i + 1])->offset == rec->offset) continue;
      recs->data[n++] = recs->data[i];
    }
    ++g->memoryRewrites;
    last = r;

    IrInst* base = nullptr;
    uint32_t baseComp = 0;
    if (!form.constant) {
      auto* b = const_cast<IrInst*>(form.state.base);
      auto* t = const_cast<IrInst*>(form.state.anchor);
      if (t && b) {
        base = NewInst(kOpIntAdd, SingleLaneMask(form.state.baseComponent));
        Bind(base, 1, b, WithByte(kSelNoneRead, form.state.baseComponent, form.state.baseComponent));
        Bind(base, 2, t, WithByte(kSelNoneRead, form.state.baseComponent, form.state.anchorComponent));
        baseComp = form.state.baseComponent;
      } else if (t) {
        base = t;
        baseComp = form.state.anchorComponent;
      } else {
        base = b;
        baseComp = form.state.baseComponent;
      }
    }

    auto** list = reinterpret_cast<StoreSlot**>(recs->data);
    IrInst* prevStore = nullptr;
    const bool compactFormat = compactForm && (res->format == 0 || res->format == 1 || res->format == 8);
    for (uint32_t at = 0; at < n;) {
      Slot slots[4];
      int32_t spacing = 1;
      const uint32_t taken = Run(list, n, at, slots, &spacing);
      const StoreSlot* head = list[at];
      const int32_t o0 = head->offset;
      const bool compact = compactFormat && (taken == 1 || (taken == 2 && spacing == 1));
      const uint32_t p = compact ? 3 : 0;
      IrInst* vector = DataVector(slots);
      // The address in component p.
      IrInst* address = nullptr;
      uint32_t addressComp = p;
      if (base && o0 != 0) {
        address = NewInst(kOpIntAdd, SingleLaneMask(p));
        Bind(address, 1, base, WithByte(kSelNoneRead, p, baseComp));
        BindLiteral(address, 2, o0, p);
      } else if (base && !compact && baseComp == 0) {
        address = base;
      } else if (base) {
        address = NewInst(kOpMove, SingleLaneMask(p));
        Bind(address, 1, base, WithByte(kSelNoneRead, p, baseComp));
      } else {
        address = NewInst(kOpMove, SingleLaneMask(p));
        BindLiteral(address, 1, o0, p);
      }
      uint32_t filledSel = kSelNoneRead;
      for (uint32_t k = 0; k < 4; ++k)
        if (slots[k].component != kNoComponent) filledSel = WithByte(filledSel, k, k);
      IrInst* pred = prevStore ? prevStore : chainStart;
      const uint32_t chainSel = head->store->GetOperandSwizzle(3);
      IrInst* store;
      if (compact) {
        // The address joins the vector in component 3.
        address->SetTrailingSource(vector, true);
        address->SetOperandSwizzle(address->sourceCount, filledSel);
        store = NewInst(kOpCompactStore, head->store->DestMask());
        Bind(store, 1, address, WithByte(filledSel, 3, 3));
        if (pred) Bind(store, 2, pred, chainSel);
      } else {
        store = NewInst(kOpStore, head->store->DestMask());
        Bind(store, 1, vector, filledSel);
        const uint32_t used = g->ResourceComponentMask(slot);
        uint32_t addrSel = kSelNoneRead;
        for (uint32_t k = 0; k < 4; ++k)
          if (used & (1u << k)) addrSel = WithByte(addrSel, k, addressComp);
        if (addrSel == kSelNoneRead) addrSel = WithByte(addrSel, 0, addressComp);
        Bind(store, 2, address, addrSel);
        if (pred) Bind(store, 3, pred, chainSel);
      }
      // R's resource slot, in whichever field the descriptor keeps it.
      store->classData[0] = r->classData[0];
      store->classData[1] = r->classData[1];
      std::memcpy(store->auxSetBytes, r->auxSetBytes, sizeof store->auxSetBytes);
      store->SetOperandNumberType(0, head->store->OperandRegNumber(0), head->store->OperandRegType(0));
      if (taken > 1) store->classData[kSpacingWord] = uint32_t(4 * spacing);
      prevStore = store;
      at += taken;
    }
    if (r->classData[kMarkerWord]) prevStore->classData[kMarkerWord] = 1;
    // Readers of R read the last new store; the gathered stores go.
    for (uint32_t u = 0; r->uses && u < r->uses->size;) {
      auto* user = reinterpret_cast<IrInst*>(r->uses->data[u]);
      bool moved = false;
      for (uint32_t k = 1; k <= user->sourceCount; ++k)
        if (user->SourceDef(k) == r && user != prevStore) {
          user->SetSourceDef(k, prevStore, true);
          user->SetOperandNumberType(k, prevStore->OperandRegNumber(0), prevStore->OperandRegType(0));
          moved = true;
          break;
        }
      if (!moved) ++u;
    }
    for (uint32_t i = 0; i < gathered->size; ++i) {
      auto* s = reinterpret_cast<IrInst*>(gathered->data[i]);
      g->RemoveFixedDef(s);
      // A walked store still read by a store outside the run stays; its data is written again.
      if (s->TestFlag(kInstLinked) && !s->PendingUses()) s->Remove(c);
    }
  }
};

}  // namespace

void ShaderGraph::CombineStoresPass() {
  if (!KeepsUseLists()) return;
  Combiner comb{this, *context, context->OptionOn(179), context->OptionOn(175)};
  IrBlock** order = LayoutOrder();
  for (uint32_t k = 1; k <= orderCount; ++k) {
    IrBlock* b = order[k];
    for (IrListNode* n = b->startMarker->next; n && n != b->endMarker;) {
      auto* r = static_cast<IrInst*>(n);
      n = n->next;
      if (!Live(r) || r->Opcode() != kOpStore) continue;
      comb.Combine(r);
      // Stores the rewrite removed are stepped past.
      while (n && n != b->endMarker && !static_cast<IrInst*>(n)->TestFlag(kInstLinked)) n = n->next;
      if (!r->TestFlag(kInstLinked)) n = comb.last ? comb.last->next : n;
    }
  }
}
