// Component liveness after the channel split: which components of each value some root needs.
// The needed components flow back from the fixed definitions to a fixed point; members of one
// partial-write chain (or of one split phi) whose components are needed together are joined in a
// union-find. Then write masks shrink to the needed components, sources rebind to the chain member
// that really supplies what they read, trailing sources that supply nothing go, and the use lists
// are built again from scratch. Instructions that no root reaches are left for dead-code removal.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "component_passes.h"
#include "swizzle.h"
#include "virtual_reg.h"

using namespace component_passes;

bool ChipInfo::CanNarrowWriteMask(const IrInst* i) const { return i->Opcode() != 176; }

// A value tracked per component; any other value is always needed whole.
bool IrInst::HasTrackedComponents() const {
  const int32_t t = OperandRegType(0);
  return IsTrackedValue(this) || t == kRegTypeSr || (IsMoveLike() && t == kRegTypeSbi) || RegTypeFlagBit7(t) ||
         RegTypeFlagBit8(t);
}

namespace {

constexpr uint32_t kInstMulNotForAdd = 17;   // 0x20000
constexpr uint32_t kGraphComponentsDone = 15;  // 0x8000
constexpr uint32_t kGraphNoNarrowType26 = 23;  // 0x800000
constexpr uint32_t kChainSteps = 4096;
constexpr int32_t kRegTypeAddr = 47;
constexpr int32_t kRegTypeTri = 77;
constexpr int32_t kRegTypeCb = 65;
constexpr int32_t kRegTypeOutput = 6;
constexpr uint32_t kFloatLiteral = 2;
constexpr uint32_t kOneBits = 0x3F800000u;
constexpr uint32_t kDimensionXyw = 10;  // resource dimension codes whose coordinates include w
constexpr uint32_t kDimensionXyzw = 11;

uint32_t BitsToFlags(uint32_t bits) {
  uint32_t f = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (bits & (1u << c)) f |= 1u << (8 * c);
  return f;
}
uint32_t FlagsToBits(uint32_t f) {
  uint32_t bits = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if ((f >> (8 * c)) & 0xFF) bits |= 1u << c;
  return bits;
}


bool IsExportClass(const IrInst* i) { return i->DescHas(kFb1, 0x20) || i->DescHas(kFb1, 0x40); }

// The next member of a partial-write chain: a phi's component sibling, else the trailing value.
IrInst* ChainNext(const IrInst* m) { return m->IsPhi() ? m->PhiSibling() : m->TrailingSourceDef(); }

bool TrailingSlot(const IrInst* i, uint32_t k) { return i->TestFlag(kInstTrailingSource) && k == i->sourceCount; }

void GiveBackUse(IrInst* d) {
  if (d && d->PendingUses()) d->DropUse();
}


// Options 114 and 115 take some fixed definitions out of the roots.
void DropRoots(ShaderGraph* g, CompileContext& c) {
  const bool exports = c.OptionOn(114);
  const bool outputs = !exports && c.OptionOn(115);
  if (!exports && !outputs) return;
  for (uint32_t k = g->fixedRegList->size; k-- > 0;) {
    auto* i = reinterpret_cast<IrInst*>(g->fixedRegList->data[k]);
    if (!Live(i)) continue;
    const bool output = i->OperandRegType(0) == kRegTypeOutput;
    if (exports ? !IsExportClass(i) || output : !output) continue;
    i->ClearFlag(kInstPinnedDef);
    g->RemoveFixedDef(i);
  }
}

// A move that writes over its previous value only constants that value is known to hold there
// (0 where its code byte is 5, 1.0 where it is 3) is a plain copy of that value.
void DropRedundantConstWrites(IrInst* i) {
  IrInst* t = i->TrailingSourceDef();
  IrInst* l = i->SourceDef(1);
  if (!t || !l || !i->IsMoveLike() || !l->IsLiteralDef() || i->OperandRegType(0) == kRegTypeCb ||
      !t->DescHas(kFb0, 0x08) || i->sourceCount < 2)
    return;
  const uint32_t sel = i->GetOperandSwizzle(1);
  for (uint32_t p = 0; p < 4; ++p) {
    if (!i->DestWritesComponent(p)) continue;
    const uint32_t c = (sel >> (8 * p)) & 0xFF;
    if (!t->DestWritesComponent(p) || c > 3 || !l->HasLiteralComponent(c) || l->classData[1 + 2 * c] != kFloatLiteral)
      return;
    uint32_t v = l->classData[2 + 2 * c];
    if (i->SourceAbs(1)) v &= 0x7FFFFFFFu;
    if (i->SourceNeg(1)) v ^= 0x80000000u;
    const uint32_t code = t->ChannelTopByte(p);
    const bool zero = (v & 0x7FFFFFFFu) == 0;
    if (!(code == 5 && zero) && !(code == 3 && v == kOneBits)) return;
  }
  GiveBackUse(l);
  i->sourceCount = 1;
  i->ClearFlag(kInstTrailingSource);
  i->SetSourceDefRaw(1, t);
  i->SetOperandNumberType(1, t->OperandRegNumber(0), t->OperandRegType(0));
  i->SetOperandSwizzle(1, kSelIdentity);
  i->SetSourceNeg(1, false);
  i->SetSourceAbs(1, false);
  i->SetOperandSwizzle(0, component_passes::kMaskAll);
}

struct Liveness {
  ShaderGraph* g;
  CompileContext& c;
  GrowArray* work;
  uint32_t slots;
  uint32_t* parent;
  IrInst** pred;
  uint32_t* written;  // write masks as the pass found them, as bits
  // Only lists the graph already kept are built again: lists made on a graph that keeps none go
  // stale under the passes that follow before the pipeline starts keeping them.
  bool rebuild;

  void AddToUses(IrInst* d, IrInst* user) const {
    if (rebuild && d && d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(user));
  }

  static uint32_t Needed(IrInst* i) { return FlagsToBits(i->NeededWord()); }
  uint32_t Written(const IrInst* i) const { return i->id < slots ? written[i->id] : WrittenBits(i->DestMask()); }

  uint32_t Find(const IrInst* i) const {
    uint32_t x = i->id;
    if (x >= slots) return x;
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void Join(const IrInst* a, const IrInst* b) {
    const uint32_t ra = Find(a), rb = Find(b);
    if (ra != rb && ra < slots) parent[ra] = rb;
  }
  void Raise(IrInst* i, uint32_t bits) {
    const uint32_t now = Needed(i) | bits;
    if (now == Needed(i)) return;
    i->NeededWord() = BitsToFlags(now);
    work->Append(reinterpret_cast<uintptr_t>(i));
  }

  void Reset(IrInst* i) {
    if (i->id < slots) {
      parent[i->id] = i->id;
      pred[i->id] = nullptr;
    }
    if (i->IsLiteralDef()) i->SetOperandSwizzle(0, component_passes::kMaskAll);
    if (i->id < slots) written[i->id] = WrittenBits(i->DestMask());
    i->NeededWord() = 0;
    DropRedundantConstWrites(i);
    if (rebuild) i->uses = GrowArray::Create(c.PassArena(), 2);
  }

  // The split phi reached with components r: its siblings that take part join the chain's set,
  // and with them every sibling an earlier reader joined, so that all readers of the set agree on
  // one carrier, the first of them met, which writes everything the set needs; the others write
  // nothing.
  void Siblings(IrInst* phi, uint32_t r, IrInst* first) {
    if (!phi->HasTrackedComponents()) {
      Raise(phi, 0xF);
      return;
    }
    constexpr uint32_t kMaxSiblings = 8;
    uint32_t guard = 0;
    for (IrInst* s = phi; s && guard < kMaxSiblings; s = s->PhiSibling(), ++guard) {
      if (!Live(s) || (!(Written(s) & r) && !(first && Find(s) == Find(first)))) continue;
      if (!first) first = s;
      Join(s, first);
    }
    if (!first) return;
    IrInst* carrier = nullptr;
    uint32_t carried = 0;
    guard = 0;
    for (IrInst* s = phi; s && guard < kMaxSiblings; s = s->PhiSibling(), ++guard) {
      if (!Live(s) || Find(s) != Find(first)) continue;
      const uint32_t own = Written(s);
      carried |= own;
      // What an earlier reader made this sibling carry stays needed.
      r |= Needed(s);
      if (!carrier) {
        // The carrier writes what is read of its own components and everything of the later ones.
        carrier = s;
        continue;
      }
      r |= own;
      s->NeededWord() = 0;
      s->SetOperandSwizzle(0, kMaskNone);
    }
    if (!carrier) return;
    // Never more than the siblings wrote between them.
    r &= carried;
    carrier->SetOperandSwizzle(0, MaskOfBits(r));
    Raise(carrier, r);
  }

  // A fetch of a dimension-10 or -11 resource reads no w coordinate that only the undefined value
  // supplies.
  void SkipUndefinedW(IrInst* i) const {
    if (!i->DescHas(kFb0, 0x01) || i->sourceCount < 1 || !g->typedResources || !c.target) return;
    const int32_t resource = int32_t(i->classData[0]);
    // The typed-resource table holds the target's count of entries.
    if (resource < 0 || uint32_t(resource) >= c.target->TypedResourceCount()) return;
    const uint32_t dimension = g->typedResources[resource].dimension;
    if (dimension != kDimensionXyw && dimension != kDimensionXyzw) return;
    IrOperand* source = i->Operand(1);
    IrInst* d = i->SourceDef(1);
    uint32_t at = 0;
    IrInst* w = d && source->selector[3] < 4 ? IrInst::FindChannelDef(d, source->selector[3], &at) : nullptr;
    if (w && w->DescHas(kFb4, 0x04)) source->selector[3] = 4;
  }

  void Reads(IrInst* i) {
    SkipUndefinedW(i);
    const uint32_t needed = i->NeededWord();
    const uint32_t operands = DescSourceCount(i);
    for (uint32_t k = 1; k <= i->sourceCount && k <= operands; ++k) {
      IrInst* d = i->SourceDef(k);
      if (!Live(d) || TrailingSlot(i, k)) continue;
      uint32_t r = FlagsToBits(i->SourceReadComponents(k, needed, g));
      if (!r) continue;
      const bool untracked = !d->HasTrackedComponents();
      if (untracked) r = 0xF;
      IrInst* first = nullptr;
      IrInst* m = d;
      for (uint32_t steps = 0; m && r && steps < kChainSteps; ++steps) {
        if (!Live(m)) break;
        if (m->IsPhi()) {
          Siblings(m, r, first);
          break;
        }
        const uint32_t mask = WrittenBits(m->DestMask());
        if (untracked || (mask & r)) {
          if (!first) first = m;
          Join(m, first);
          Raise(m, untracked ? 0xF : mask & r);
        }
        if (untracked) break;
        const int32_t t = m->OperandRegType(0);
        if (t != kRegTypeAddr && t != kRegTypeTri) r &= ~mask;
        m = m->TrailingSourceDef();
      }
    }
  }

  void Run() {
    for (uint32_t k = 0; k < g->fixedRegList->size; ++k) {
      auto* i = reinterpret_cast<IrInst*>(g->fixedRegList->data[k]);
      if (Live(i)) Raise(i, i->HasTrackedComponents() ? WrittenBits(i->DestMask()) : 0xF);
    }
    while (work->size) Reads(reinterpret_cast<IrInst*>(work->data[--work->size]));
  }

  void Narrow(IrInst* i) {
    const uint32_t needed = Needed(i);
    if (!needed) return;  // no root reaches it: dead-code removal decides
    const uint32_t written = WrittenBits(i->DestMask());
    const uint32_t n = written & needed;
    if (IsTrackedValue(i) && !i->IsLiteralDef() && !i->IsConstantClass() && n && n != written && c.target &&
        c.target->CanNarrowWriteMask(i) && (!i->DescHas(kFb2, 0x40) || !g->TestFlag(kGraphNoNarrowType26))) {
      i->SetOperandSwizzle(0, MaskOfBits(n));
    }
    if (i->IsComponentSelect() && !i->TestFlag(kInstTrailingSource)) DropUnreadSelections(i, WrittenBits(i->DestMask()) & needed);
  }

  // A component select's sources that supply nothing it still has to assemble go.
  void DropUnreadSelections(IrInst* i, uint32_t n) {
    if (!n) return;
    bool drop = false;
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      const uint32_t sel = i->GetOperandSwizzle(k);
      bool reads = false;
      for (uint32_t q = 0; q < 4; ++q)
        if ((n & (1u << q)) && ((sel >> (8 * q)) & 0xFF) != 4) reads = true;
      if (reads) continue;
      i->SetOperandSwizzle(k, kSelNoneRead);
      drop = true;
    }
    if (drop) IrInst::DropConstZeroSources(i, c);
  }

  // Source k reads through the chain of its definition: bind it to the first member that supplies
  // some of what it reads.
  void Rebind(IrInst* i, uint32_t k) {
    IrInst* d = i->SourceDef(k);
    if (!Live(d) || !d->HasTrackedComponents() || !Needed(i)) return;
    const uint32_t r = FlagsToBits(i->SourceReadComponents(k, i->NeededWord(), g));
    if (!r || (Needed(d) & r)) return;
    uint32_t steps = 0;
    IrInst* m = ChainNext(d);
    while (m && steps++ < kChainSteps && !(Live(m) && (Needed(m) & r))) m = ChainNext(m);
    if (!m) return;
    GiveBackUse(d);
    i->SetSourceDefRaw(k, m);
    i->SetOperandNumberType(k, m->OperandRegNumber(0), m->OperandRegType(0));
    m->AddUse();
  }

  void Bind(IrInst* i) {
    const uint32_t operands = DescSourceCount(i);
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      if (TrailingSlot(i, k) || !i->SourceDef(k)) continue;
      if (k <= operands) Rebind(i, k);
      IrInst* d = i->SourceDef(k);
      if (k <= operands && !i->IsPhi() && Needed(i)) i->TrimSourceSwizzle(k, g);
      AddToUses(d, i);
      if (d->Opcode() == 18 && i->Opcode() != 17) d->SetFlag(kInstMulNotForAdd);
    }
    if (!i->HasTrackedComponents() || !Needed(i) || i->id >= slots) return;
    const uint32_t set = Find(i);
    uint32_t steps = 0;
    for (IrInst* m = ChainNext(i); m && steps++ < kChainSteps; m = ChainNext(m)) {
      if (Live(m) && Find(m) == set && IrInst::MasksOverlapAsDest(m, i)) {
        pred[i->id] = m;
        break;
      }
    }
  }

  // A needed value computed only from literals becomes a move of a literal of its results; the
  // literal, untracked, is needed whole.
  void FoldConstants(IrInst* i) {
    if (!i->HasTrackedComponents() || !Needed(i) || i->DestMask() == kMaskNone) return;
    if (IrInst::FoldConstantSources(i, c)) i->SourceDef(1)->NeededWord() = BitsToFlags(0xF);
  }

  // The trailing value becomes the chain predecessor, or goes when nothing passes through.
  void Trailing(IrInst* i) {
    if (!i->TestFlag(kInstTrailingSource) || !i->sourceCount) return;
    IrInst* old = i->TrailingSourceDef();
    if (!i->HasTrackedComponents()) {
      AddToUses(old, i);
      return;
    }
    IrInst* p = i->id < slots ? pred[i->id] : nullptr;
    const uint32_t slot = i->sourceCount;
    if (!p) {
      GiveBackUse(old);
      i->SetSourceDefRaw(slot, nullptr);
      --i->sourceCount;
      i->ClearFlag(kInstTrailingSource);
      return;
    }
    if (p != old) {
      GiveBackUse(old);
      i->SetSourceDefRaw(slot, p);
      i->SetOperandNumberType(slot, p->OperandRegNumber(0), p->OperandRegType(0));
      p->AddUse();
    }
    i->SetOperandSwizzle(slot, kSelNoneRead);
    AddToUses(p, i);
    p->SetFlag(kInstContinued);
  }

  // A clamped or scaled partial write the target cannot keep: a full computation into a fresh
  // value, then a move over the previous value, which keeps the instruction, its users and uses.
  void SplitClamp(IrInst* i) {
    if (!i->HasTrackedComponents() || !i->HasOutputModifier() || !i->TrailingSourceDef() || !c.target ||
        c.target->CanNarrowWriteMask(i))
      return;
    IrInst* trailing = i->TrailingSourceDef();
    IrInst* clone = IrInst::Clone(i, c, false);
    clone->uses = rebuild ? GrowArray::Create(c.PassArena(), 2) : nullptr;
    clone->SetSourceDefRaw(clone->sourceCount, nullptr);
    --clone->sourceCount;
    clone->ClearFlag(kInstTrailingSource);
    clone->ClearFlag(kInstInFixedList);
    clone->ClearFlag(kInstPinnedDef);
    clone->SetOperandNumberType(0, int32_t(clone->id), i->OperandRegType(0));
    clone->NeededWord() = i->NeededWord();
    clone->counter = g->passCounter + 1;
    AddToUses(clone, i);
    for (uint32_t k = 1; k <= clone->sourceCount; ++k) {
      IrInst* d = clone->SourceDef(k);
      if (!d || !d->uses) continue;
      for (uint32_t u = 0; u < d->uses->size; ++u)
        if (d->uses->data[u] == reinterpret_cast<uintptr_t>(i)) {
          d->uses->data[u] = reinterpret_cast<uintptr_t>(clone);
          break;
        }
    }
    i->block->InsertInstrBefore(i, clone);
    clone->SetFlag(kInstLinked);

    const uint32_t mask = i->DestMask();
    const uint32_t flagsKept[2] = {i->flags[0], i->flags[1]};
    i->SetOpcode(48);
    i->flags[0] = flagsKept[0];
    i->flags[1] = flagsKept[1];
    i->SetOperandSwizzle(0, mask);
    i->clamp = 0;
    i->outputScale = 0;
    i->sourceCount = 2;
    i->SetSourceDefRaw(1, clone);
    i->SetOperandNumberType(1, int32_t(clone->id), clone->OperandRegType(0));
    i->SetOperandSwizzle(1, kSelIdentity);
    i->SetSourceNeg(1, false);
    i->SetSourceAbs(1, false);
    i->SetSourceDefRaw(2, trailing);
    i->SetOperandNumberType(2, trailing->OperandRegNumber(0), trailing->OperandRegType(0));
    i->SetOperandSwizzle(2, kSelNoneRead);
    i->SetSourceNeg(2, false);
    i->SetSourceAbs(2, false);
    i->SetFlag(kInstTrailingSource);
  }

  // Trailing selectors pass through every component that a reader takes from further back.
  void RepairPassThrough() {
    ++g->traversalStamp;
    const uint32_t count = c.nextInstrId;
    auto* seen = static_cast<uint8_t*>(c.PassArena()->Alloc(count + 1));
    std::memset(seen, 0, count + 1);
    GrowArray* stack = GrowArray::Create(c.PassArena(), 2);
    auto visit = [&](IrInst* d) {
      if (!Live(d) || d->id >= count || seen[d->id]) return;
      seen[d->id] = 1;
      stack->Append(reinterpret_cast<uintptr_t>(d));
    };
    for (uint32_t k = 0; k < g->fixedRegList->size; ++k) visit(reinterpret_cast<IrInst*>(g->fixedRegList->data[k]));
    while (stack->size) {
      IrInst* i = reinterpret_cast<IrInst*>(stack->data[--stack->size]);
      const uint32_t needed = i->HasTrackedComponents() ? i->NeededWord() : BitsToFlags(0xF);
      for (uint32_t k = 1; k <= i->sourceCount; ++k) {
        IrInst* d = i->SourceDef(k);
        if (!Live(d)) continue;
        if (TrailingSlot(i, k)) {
          visit(d);
          continue;
        }
        const uint32_t r = d->HasTrackedComponents() ? FlagsToBits(i->SourceReadComponents(k, needed, g)) : 0;
        if (d->HasTrackedComponents() && !r) continue;
        visit(d);
        for (uint32_t j = 0; j < 4; ++j)
          if (r & (1u << j)) PassThrough(d, j);
      }
    }
  }
  void PassThrough(IrInst* d, uint32_t j) {
    uint32_t steps = 0;
    for (IrInst* m = d; Live(m) && steps++ < kChainSteps; m = m->TrailingSourceDef()) {
      if (RegTypeFlagBit6(m->OperandRegType(0)) || m->DestWritesComponent(j) || !m->TrailingSourceDef()) return;
      IrOperand* op = m->Operand(m->sourceCount);
      if (op->selector[j] == 4) op->selector[j] = uint8_t(j);
    }
  }
};

}  // namespace

void ShaderGraph::Pass21b() {
  if (!fixedRegList) return;
  CompileContext& c = *context;
  DropRoots(this, c);
  const uint32_t slots = c.nextInstrId;
  Liveness l{this,
             c,
             GrowArray::Create(c.PassArena(), 2),
             slots,
             static_cast<uint32_t*>(c.PassArena()->Alloc(4 * (slots + 1))),
             static_cast<IrInst**>(c.PassArena()->Alloc(sizeof(IrInst*) * (slots + 1))),
             static_cast<uint32_t*>(c.PassArena()->Alloc(4 * (slots + 1))),
             KeepsUseLists()};
  auto live = [&](auto f) {
    ForEachBlock(this, [&](IrBlock* b) {
      ForEachInst(b, [&](IrInst* i) {
        if (Live(i)) f(i);
      });
    });
  };
  live([&](IrInst* i) { l.Reset(i); });
  l.Run();
  live([&](IrInst* i) { l.Narrow(i); });
  live([&](IrInst* i) { l.Bind(i); });
  live([&](IrInst* i) { l.FoldConstants(i); });
  live([&](IrInst* i) { l.Trailing(i); });
  live([&](IrInst* i) { l.SplitClamp(i); });
  l.RepairPassThrough();
  // The emptied siblings go with the next dead-code run; nothing may follow a link to them.
  live([&](IrInst* i) {
    if (i->IsPhi()) i->SetPhiSibling(nullptr);
  });
  SetFlag(kGraphComponentsDone);
  flags[0] |= kGraphUseLists;
}
