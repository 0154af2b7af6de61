// Add packing: two additions of one block that share an operand and whose used components fit
// into four lanes are made one register. The later one moves next to the earlier, writes free
// lanes and carries the earlier one as its trailing source, so allocation gives them one register.
#include "compile_context.h"
#include "component_passes.h"

using namespace component_passes;

namespace {

constexpr uint32_t kInstContinued = 22;  // 0x400000
constexpr uint32_t kOpAdd = 17;
constexpr int32_t kRegTypeCb = 65;

uint32_t PopCount(uint32_t bits) { return uint32_t(__builtin_popcount(bits)); }

IrInst* UserAt(const IrInst* x, uint32_t u) { return reinterpret_cast<IrInst*>(x->uses->data[u]); }

// Only a use list that names every pending use can tell which components are read.
bool UsesExact(const IrInst* x) { return x->uses && x->uses->size == x->PendingUses(); }

bool LiteralLike(const IrInst* d) {
  return d && ((d->DescHas(kFb2, 0x08) && d->OperandRegType(0) != kRegTypeCb) || d->DescHas(kFb2, 0x10));
}

struct Candidate {
  IrInst* add;
  uint32_t mask;
};

struct Packer {
  ShaderGraph* g;
  CompileContext& c;
  bool option70;

  bool Eligible(const IrInst* x) const {
    if (x->Opcode() != kOpAdd || !IsTrackedValue(x) || x->TestFlag(kInstPinnedDef)) return false;
    // The move folding of a continued or partial addition is not made: such an addition stays.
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

  static bool CanMoveUpTo(IrInst* a, IrInst* b) {
    const IrInst* d1 = b->SourceDef(1);
    const IrInst* d2 = b->SourceDef(2);
    for (IrListNode* n = b->prev; n && n != b->block->startMarker; n = n->prev) {
      auto* i = static_cast<IrInst*>(n);
      if (i == a) return true;
      if (i == d1 || i == d2 || i->DescHas(kFb1, 0x08)) return false;
    }
    return false;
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
    const IrInst* ob = b.add->SourceDef(3 - kOrder[match][1]);
    if (!oa || !ob || oa->IsComponentSelect() || ob->IsComponentSelect()) return false;
    if (!LiteralLike(oa) && !LiteralLike(ob)) return false;
    if (!CanMoveUpTo(a.add, b.add)) return false;
    Merge(a, b);
    return true;
  }

  void Merge(const Candidate& a, const Candidate& b) {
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
    x->UnlinkFromBlock();
    a.add->block->InsertInstrAfter(a.add, x);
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
