// Channel split right after SSA construction: four-component phis become one phi per component,
// and vector ALU instructions are split per written component (or w apart from x, y and z), each
// piece reading the previous one as its trailing source, so that later passes see each
// component's liveness on its own.
#include <cstring>

#include "compile_context.h"
#include "component_passes.h"
#include "virtual_reg.h"

using namespace component_passes;

IrInst* IrInst::PhiSibling() const {
  IrInst* p;
  static_assert(sizeof(p) <= sizeof(spare));
  std::memcpy(&p, spare, sizeof(p));
  return p;
}

void IrInst::SetPhiSibling(IrInst* sibling) { std::memcpy(spare, &sibling, sizeof(sibling)); }

namespace {

bool Splittable(const IrInst* i) {
  return i->defFlag && RegTypeIsAllocatable(i->OperandRegType(0)) && !i->TestFlag(kInstFixedA) &&
         !i->TestFlag(kInstNotAllocatable) && !i->DescHas(kFb4, 0x04);
}

struct Splitter {
  ShaderGraph* g;
  CompileContext& c;

  // A copy of i placed before it, writing mask, whose value register is its own id unless keep.
  IrInst* CloneBefore(IrInst* i, uint32_t mask, bool keepNumber) {
    IrInst* clone = IrInst::Clone(i, c, false);
    clone->uses = g->KeepsUseLists() ? GrowArray::Create(c.PassArena(), 2) : nullptr;
    clone->counter = g->passCounter;
    clone->SetPhiSibling(nullptr);
    clone->SetOperandSwizzle(0, mask);
    if (!keepNumber) clone->SetOperandNumberType(0, int32_t(clone->id), i->OperandRegType(0));
    i->block->InsertInstrBefore(i, clone);
    clone->SetFlag(kInstLinked);
    for (uint32_t k = 1; k <= clone->sourceCount; ++k)
      if (IrInst* d = clone->SourceDef(k)) {
        d->AddUse();
        if (g->KeepsUseLists() && d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(clone));
      }
    return clone;
  }

  // i reads piece as its trailing source, in place of what it read there before.
  void ReadAsTrailing(IrInst* i, IrInst* piece) {
    const bool keep = g->KeepsUseLists();
    if (i->TrailingSourceDef()) {
      IrInst* old = i->TrailingSourceDef();
      old->DropUse();
      if (keep && old->uses) old->uses->RemoveValue(reinterpret_cast<uintptr_t>(i));
      i->SetSourceDefRaw(i->sourceCount, nullptr);
    }
    i->SetTrailingSource(piece, false);
    i->SetOperandNumberType(i->sourceCount, piece->OperandRegNumber(0), piece->OperandRegType(0));
    piece->AddUse();
    if (keep && piece->uses) piece->uses->Append(reinterpret_cast<uintptr_t>(i));
  }

  void SplitPhi(IrInst* phi) {
    if (!phi->IsPhi() || !phi->defFlag || !RegTypeIsAllocatable(phi->OperandRegType(0)) ||
        phi->TestFlag(kInstFixedA) || phi->TestFlag(kInstFixedB) || phi->TestFlag(kInstNotAllocatable) ||
        phi->DescHas(kFb4, 0x04))
      return;
    IrInst* lower = nullptr;
    for (uint32_t comp = 0; comp < 3; ++comp) {
      IrInst* piece = CloneBefore(phi, SingleLaneMask(comp), false);
      piece->SetPhiSibling(lower);
      lower = piece;
    }
    phi->SetOperandSwizzle(0, kWriteWOnly);
    phi->SetPhiSibling(lower);
  }

  bool Candidate(const IrInst* i) const {
    if (!i->DescHas(kFb0, 0x80) || c.OpUnitClass(i->Opcode()) != 0) return false;
    const int32_t t = i->OperandRegType(0);
    return Splittable(i) || t == kRegTypeSr || (i->IsMoveLike() && t == kRegTypeSbi);
  }

  void SplitPerComponent(IrInst* i) {
    if (i->DestWriteCount() <= 1) return;
    uint32_t left = WrittenBits(i->DestMask());
    const bool keepNumber = i->TestFlag(kInstFixedB);
    for (uint32_t comp = 0; comp < 4; ++comp) {
      if (!(left & (1u << comp))) continue;
      if (left & ~(1u << comp) & 0xF) {
        IrInst* piece = CloneBefore(i, SingleLaneMask(comp), keepNumber);
        piece->ClearUnwrittenSourceSelects();
        ReadAsTrailing(i, piece);
        left &= ~(1u << comp);
        continue;
      }
      i->SetOperandSwizzle(0, SingleLaneMask(comp));
      i->ClearUnwrittenSourceSelects();
    }
  }

  void SplitW(IrInst* i) {
    const uint32_t bits = WrittenBits(i->DestMask());
    if (!(bits & 0x8) || !(bits & 0x7)) return;
    IrInst* piece = CloneBefore(i, MaskOfBits(bits & 0x7), false);
    i->SetOperandSwizzle(0, kWriteWOnly);
    ReadAsTrailing(i, piece);
    const uint32_t n = DescSourceCount(i);
    for (uint32_t k = 1; k <= n; ++k) {
      IrInst* d = i->SourceDef(k);
      if (!d || !d->IsConstantClass() || !d->block) continue;
      // Each w piece gets a private copy of its constant so that it can be placed on its own.
      IrInst* copy = IrInst::Clone(d, c, false);
      copy->uses = g->KeepsUseLists() ? GrowArray::Create(c.PassArena(), 2) : nullptr;
      copy->counter = g->passCounter;
      copy->SetOperandNumberType(0, int32_t(copy->id), d->OperandRegType(0));
      d->block->InsertInstrAfter(d, copy);
      copy->SetFlag(kInstLinked);
      for (uint32_t s = 1; s <= copy->sourceCount; ++s)
        if (IrInst* dd = copy->SourceDef(s)) dd->AddUse();
      i->SetSourceDef(k, copy, true);
      i->SetOperandNumberType(k, int32_t(copy->id), copy->OperandRegType(0));
    }
  }

  static constexpr uint32_t kWriteWOnly = MakeSelector(1, 1, 1, 0);
};

}  // namespace

void ShaderGraph::SplitChannelsPass(bool perComponent, bool wSplit) {
  Splitter s{this, *context};
  IrBlock** order = LayoutOrder();
  for (uint32_t k = 1; k <= orderCount; ++k)
    ForEachInst(order[k], [&](IrInst* i) {
      if (!Live(i)) return;
      if (i->IsPhi()) {
        s.SplitPhi(i);
        return;
      }
      if (!s.Candidate(i)) return;
      if (perComponent) s.SplitPerComponent(i);
      else if (wSplit) s.SplitW(i);
    });
}
