// Add packing: two additions of one block that share an operand and whose used components fit
// into four lanes are made one register. The later one moves next to the earlier, writes free
// lanes and carries the earlier one as its trailing source, so allocation gives them one register.
#include "compile_context.h"
#include "component_passes.h"

using namespace component_passes;

namespace {

constexpr uint32_t kOpAdd = 17;
constexpr int32_t kRegTypeCb = 65;

uint32_t PopCount(uint32_t bits) { return uint32_t(__builtin_popcount(bits)); }

IrInst* UserAt(const IrInst* x, uint32_t u) { return reinterpret_cast<IrInst*>(x->uses->data[u]); }

// Only a use list that names every pending use can tell which components are read.
bool UsesExact(const IrInst* x) { return x->uses && x->uses->size == x->PendingUses(); }

bool LiteralLike(const IrInst* d) {
  return d && ((d->DescHas(kFb2, 0x08) && d->OperandRegType(0) != kRegTypeCb) || d->DescHas(kFb2, 0x10));
}

void ListUse(IrInst* d, IrInst* user) {
  if (d && d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(user));
}
void UnlistUse(IrInst* d, IrInst* user) {
  if (d && d->uses) d->uses->RemoveValue(reinterpret_cast<uintptr_t>(user));
}
// Source k of x reads d instead of what it read, counts and lists kept.
void Rebind(IrInst* x, uint32_t k, IrInst* d) {
  if (IrInst* old = x->SourceDef(k)) {
    UnlistUse(old, x);
    if (old->PendingUses()) old->DropUse();
  }
  x->SetSourceDefRaw(k, d);
  x->SetOperandNumberType(k, d->OperandRegNumber(0), d->OperandRegType(0));
  ListUse(d, x);
  d->AddUse();
}
void DropTrailing(IrInst* x) {
  IrInst* t = x->TrailingSourceDef();
  UnlistUse(t, x);
  if (t && t->PendingUses()) t->DropUse();
  x->SetSourceDefRaw(x->sourceCount, nullptr);
  --x->sourceCount;
  x->ClearFlag(kInstTrailingSource);
}
void RemoveIfUnused(IrInst* p) {
  if (p->PendingUses()) return;
  for (uint32_t k = 1; k <= p->sourceCount; ++k) {
    IrInst* d = p->SourceDef(k);
    UnlistUse(d, p);
    if (d && d->PendingUses()) d->DropUse();
  }
  p->ClearFlag(kInstLinked);
  p->Unlink();
}
uint32_t SelectorByte(uint32_t sel, uint32_t p) { return (sel >> (8 * p)) & 0xFF; }
uint32_t WithByte(uint32_t sel, uint32_t p, uint32_t v) { return (sel & ~(0xFFu << (8 * p))) | (v << (8 * p)); }

// What an operand holds, seen through a component select.
const IrInst* ThroughSelect(const IrInst* d) { return d && d->IsComponentSelect() ? d->SourceDef(1) : d; }

// Whether d lies between from (excluded) and to (excluded), walking back from to in its block.
bool Between(const IrInst* d, const IrInst* from, const IrInst* to) {
  for (const IrListNode* n = to->prev; n && n != to->block->startMarker && n != from; n = n->prev)
    if (n == d) return true;
  return false;
}

}  // namespace

// A partial move of one of an addition's operands, next to the addition in one value, folds into
// it: the addition writes the move's components too, adding zero to the moved operand there.
// True when the addition stays a packing candidate.
bool ShaderGraph::FoldMovIntoAdd(IrInst* x) {
  ShaderGraph* g = this;
  CompileContext& c = *context;
  const bool trailing = x->TestFlag(kInstTrailingSource) && x->TrailingSourceDef();
  const bool continued = x->TestFlag(kInstContinued);
  if (!trailing && !continued) return true;
  if (trailing && continued) return false;
  IrInst* p = nullptr;
  if (continued) {
    if (!UsesExact(x) || x->uses->size != 1) return false;
    p = UserAt(x, 0);
    if (p->TrailingSourceDef() != x) return false;
  } else {
    p = x->TrailingSourceDef();
  }
  if (!Live(p) || !p->IsMoveLike() || !p->SourceDef(1) || p->SourceDef(1) == x) return false;
  uint32_t shared = 0;
  for (uint32_t k = 1; k <= 2 && !shared; ++k)
    if (x->SourceDef(k) == p->SourceDef(1)) shared = k;
  if (!shared || x->clamp != p->clamp || x->outputScale != p->outputScale ||
      x->SourceNeg(shared) != p->SourceNeg(1) || x->SourceAbs(shared) != p->SourceAbs(1))
    return false;
  const uint32_t xBits = WrittenBits(x->DestMask()), pBits = WrittenBits(p->DestMask());
  if (!xBits || !pBits || (xBits & pBits)) return false;
  const uint32_t other = 3 - shared;
  IrInst* o = x->SourceDef(other);
  if (!o) return false;

  // The other operand where the addition writes, zero where the move does.
  IrInst* sel = IrInst::CreateOpcode157(2, MaskOfBits(xBits | pBits), o, g, c, 0);
  const uint32_t oSel = x->GetOperandSwizzle(other);
  uint32_t first = kSelNoneRead, zero = kSelNoneRead, through = kSelNoneRead;
  uint32_t sharedSel = x->GetOperandSwizzle(shared);
  const uint32_t moveSel = p->GetOperandSwizzle(1);
  for (uint32_t q = 0; q < 4; ++q) {
    if (xBits & (1u << q)) first = WithByte(first, q, SelectorByte(oSel, q));
    if (pBits & (1u << q)) {
      zero = WithByte(zero, q, q);
      sharedSel = WithByte(sharedSel, q, SelectorByte(moveSel, q));
    }
    if ((xBits | pBits) & (1u << q)) through = WithByte(through, q, q);
  }
  sel->SetOperandSwizzle(1, first);
  sel->SetOperandSwizzle(2, zero);
  x->block->InsertInstrBefore(x, sel);
  sel->SetFlag(kInstLinked);
  sel->counter = g->passCounter;  // the use is counted when the addition is bound to it
  Rebind(x, other, sel);
  x->SetOperandSwizzle(other, through);
  x->SetOperandSwizzle(shared, sharedSel);
  x->SetOperandSwizzle(0, MaskOfBits(xBits | pBits));

  if (continued) {
    // The move's readers read the addition, which now holds the whole value.
    GrowArray* readers = p->uses;
    for (uint32_t u = 0; readers && u < readers->size; ++u) {
      IrInst* user = UserAt(p, u);
      for (uint32_t k = 1; k <= user->sourceCount; ++k)
        if (user->SourceDef(k) == p) {
          user->SetSourceDefRaw(k, x);
          user->SetOperandNumberType(k, x->OperandRegNumber(0), x->OperandRegType(0));
          ListUse(x, user);
          x->AddUse();
          if (p->PendingUses()) p->DropUse();
        }
    }
    if (readers) readers->size = 0;
    x->ClearFlag(kInstContinued);
  } else if (IrInst* pt = p->TrailingSourceDef()) {
    const uint32_t ptSel = p->GetOperandSwizzle(p->sourceCount);
    Rebind(x, x->sourceCount, pt);
    x->SetOperandSwizzle(x->sourceCount, ptSel);
  } else {
    DropTrailing(x);
  }
  const bool pContinued = p->TestFlag(kInstContinued);
  RemoveIfUnused(p);
  if (!pContinued) return true;
  x->SetFlag(kInstContinued);
  return false;
}

bool IrInst::CanMoveUpTo(const IrInst* a, const IrInst* b) {
  const IrInst* d1 = ThroughSelect(b->SourceDef(1));
  const IrInst* d2 = ThroughSelect(b->SourceDef(2));
  for (const IrListNode* n = b->prev; n && n != b->block->startMarker; n = n->prev) {
    const auto* i = static_cast<const IrInst*>(n);
    if (i == a) return true;
    if (i->IsComponentSelect()) continue;
    if (i == d1 || i == d2 || i->DescHas(kFb1, 0x08)) return false;
  }
  return false;
}

namespace {

struct Candidate {
  IrInst* add;
  uint32_t mask;
};

struct Packer {
  ShaderGraph* g;
  CompileContext& c;
  bool option70;

  bool Eligible(IrInst* x) const {
    if (x->Opcode() != kOpAdd || !IsTrackedValue(x) || x->TestFlag(kInstPinnedDef)) return false;
    if (!g->FoldMovIntoAdd(x)) return false;
    // A partial write that folding left (over a further previous value) keeps it: pairing would
    // replace its trailing value.
    if (x->TestFlag(kInstTrailingSource) || x->TestFlag(kInstContinued)) return false;
    const uint32_t bits = WrittenBits(x->DestMask());
    if (!bits) return false;
    if (!option70) return bits != 0xF;
    return bits != 0x8 && bits != 0x7;
  }

  static bool Reads(const IrInst* x, const IrInst* d) {
    for (uint32_t k = 1; k <= x->sourceCount; ++k)
      if (x->SourceDef(k) == d) return true;
    return false;
  }

  static bool SameOperand(const IrInst* a, uint32_t i, const IrInst* b, uint32_t j) {
    return a->SourceDef(i) && a->SourceDef(i) == b->SourceDef(j) && a->SourceNeg(i) == b->SourceNeg(j) &&
           a->SourceAbs(i) == b->SourceAbs(j);
  }

  // Renames component selectors of every reader of b through the lane map.
  static void RemapReaders(IrInst* b, const uint8_t* lane) {
    for (uint32_t u = 0; u < b->uses->size; ++u) {
      IrInst* user = UserAt(b, u);
      const uint32_t n = DescSourceCount(user);
      for (uint32_t k = 1; k <= n; ++k) {
        if (user->SourceDef(k) != b) continue;
        uint32_t sel = user->GetOperandSwizzle(k);
        for (uint32_t p = 0; p < 4; ++p) {
          const uint32_t byte = (sel >> (8 * p)) & 0xFF;
          if (byte < 4) sel = (sel & ~(0xFFu << (8 * p))) | uint32_t(lane[byte]) << (8 * p);
        }
        user->SetOperandSwizzle(k, sel);
      }
    }
  }

  bool TryPair(const Candidate& a, const Candidate& b) {
    if (PopCount(a.mask) + PopCount(b.mask) > 4) return false;
    static const uint32_t kOrder[4][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    int32_t match = -1;
    for (int32_t m = 0; m < 4 && match < 0; ++m)
      if (SameOperand(a.add, kOrder[m][0], b.add, kOrder[m][1])) match = m;
    if (match < 0) return false;
    const IrInst* oa = a.add->SourceDef(3 - kOrder[match][0]);
    IrInst* ob = b.add->SourceDef(3 - kOrder[match][1]);
    // B's select goes along with B when it stands between the two; it may then read nothing
    // made there.
    IrInst* select = nullptr;
    if (ob && ob->IsComponentSelect() && ob->block == b.add->block && Between(ob, a.add, b.add)) {
      select = ob;
      for (uint32_t k = 1; k <= select->sourceCount; ++k)
        if (IrInst* d = select->SourceDef(k); d && Between(d, a.add, select)) return false;
    }
    oa = ThroughSelect(oa);
    const IrInst* obValue = ThroughSelect(ob);
    if (!oa || !obValue) return false;
    if (!LiteralLike(oa) && !LiteralLike(obValue)) return false;
    if (!IrInst::CanMoveUpTo(a.add, b.add)) return false;
    Merge(a, b, select);
    return true;
  }

  void Merge(const Candidate& a, const Candidate& b, IrInst* select) {
    IrInst* x = b.add;
    // Lanes: B's components keep their place unless A uses it; then the lowest lane neither uses.
    uint8_t lane[4] = {0, 1, 2, 3};
    uint32_t taken = a.mask | b.mask;
    const uint32_t bWritten = WrittenBits(x->DestMask());
    for (uint32_t comp = 0; comp < 4; ++comp) {
      if (!(b.mask & a.mask & (1u << comp))) continue;
      uint32_t free = 0;
      while (taken & (1u << free)) ++free;
      lane[comp] = uint8_t(free);
      taken |= 1u << free;
    }
    uint32_t written = 0;
    for (uint32_t comp = 0; comp < 4; ++comp)
      if (bWritten & b.mask & (1u << comp)) written |= 1u << lane[comp];
    const uint32_t n = DescSourceCount(x);
    for (uint32_t k = 1; k <= n; ++k) {
      const uint32_t old = x->GetOperandSwizzle(k);
      uint32_t sel = kSelNoneRead;
      for (uint32_t comp = 0; comp < 4; ++comp)
        if (written & (1u << lane[comp]) && (b.mask & (1u << comp)))
          sel = (sel & ~(0xFFu << (8 * lane[comp]))) | (((old >> (8 * comp)) & 0xFF) << (8 * lane[comp]));
      x->SetOperandSwizzle(k, sel);
    }
    x->SetOperandSwizzle(0, MaskOfBits(written));
    RemapReaders(x, lane);
    // B continues A: A's components pass through in place.
    IrInst* place = a.add;
    if (select) {
      select->UnlinkFromBlock();
      a.add->block->InsertInstrAfter(place, select);
      select->SetFlag(kInstLinked);
      place = select;
    }
    x->UnlinkFromBlock();
    a.add->block->InsertInstrAfter(place, x);
    x->SetFlag(kInstLinked);
    x->SetTrailingSource(a.add, false);
    x->SetOperandNumberType(x->sourceCount, a.add->OperandRegNumber(0), a.add->OperandRegType(0));
    uint32_t pass = kSelNoneRead;
    for (uint32_t comp = 0; comp < 4; ++comp)
      if (a.mask & (1u << comp)) pass = (pass & ~(0xFFu << (8 * comp))) | comp << (8 * comp);
    x->SetOperandSwizzle(x->sourceCount, pass);
    a.add->AddUse();
    if (a.add->uses) a.add->uses->Append(reinterpret_cast<uintptr_t>(x));
    a.add->SetFlag(kInstContinued);
    ++g->packedPairs;
  }

  void Block(IrBlock* blk) {
    GrowArray* list = GrowArray::Create(c.PassArena(), 2);
    auto at = [&](uint32_t i) { return reinterpret_cast<Candidate*>(list->data[i]); };
    ForEachInst(blk, [&](IrInst* x) {
      if (!Live(x) || !Eligible(x)) return;
      for (uint32_t i = 0; i < list->size; ++i)
        if (at(i) && at(i)->add && Reads(x, at(i)->add)) {
          list->Append(0);  // a separator: earlier candidates pair with nothing after it
          break;
        }
      const uint32_t mask = IrInst::UserComponentMask(x);
      if (!mask) return;
      auto* cand = static_cast<Candidate*>(c.PassArena()->AllocZeroed(1, sizeof(Candidate)));
      *cand = {x, mask};
      list->Append(reinterpret_cast<uintptr_t>(cand));
    });
    for (uint32_t i = 0; i < list->size; ++i) {
      Candidate* a = at(i);
      if (!a || !a->add) continue;
      for (uint32_t k = i + 1; k < list->size && at(k); ++k) {
        Candidate* b = at(k);
        if (!b->add) continue;
        if (TryPair(*a, *b)) {
          b->add = nullptr;
          break;  // A is continued now; a second continuation would need another register
        }
      }
    }
  }
};

}  // namespace

uint32_t IrInst::UserComponentMask(const IrInst* x) {
  if (!UsesExact(x)) return 0;
  uint32_t mask = 0;
  for (uint32_t u = 0; u < x->uses->size; ++u) {
    const IrInst* user = UserAt(x, u);
    if (user->IsPhi()) return 0;
    if (user->TrailingSourceDef() == x) return 0;  // a continuation reads components in place
    const uint32_t n = DescSourceCount(user);
    for (uint32_t k = 1; k <= n; ++k) {
      if (user->SourceDef(k) != x) continue;
      const uint32_t sel = user->GetOperandSwizzle(k);
      for (uint32_t p = 0; p < 4; ++p)
        if (((sel >> (8 * p)) & 0xFF) < 4) mask |= 1u << ((sel >> (8 * p)) & 0xFF);
    }
  }
  return mask;
}

void ShaderGraph::AddChainPass() {
  Packer p{this, *context, context->OptionOn(70)};
  IrBlock** order = LayoutOrder();
  for (uint32_t k = 1; k <= orderCount; ++k) p.Block(order[k]);
}
