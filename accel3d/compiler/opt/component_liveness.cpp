// Component liveness after the channel split: which components of each value some root needs.
// The per-component phis of a split phi are merged back into the w phi, which its readers still
// name; then the needed components flow back from the fixed definitions to a fixed point, write
// masks shrink to them and source selectors mark unread components unused. Instructions that no
// root reaches are left as they are for dead-code removal.
#include "chip_info.h"
#include "compile_context.h"
#include "component_passes.h"
#include "virtual_reg.h"

using namespace component_passes;

bool ChipInfo::CanNarrowWriteMask(const IrInst* i) const { return i->Opcode() != 176; }

namespace {

constexpr uint32_t kInstMulNotForAdd = 17;   // 0x20000
constexpr uint32_t kGraphComponentsDone = 15;  // 0x8000
constexpr uint32_t kGraphNoNarrowType26 = 23;  // 0x800000
constexpr uint32_t kChainSteps = 4096;
constexpr int32_t kRegTypeAddr = 47;
constexpr int32_t kRegTypeTri = 77;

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

bool Tracked(const IrInst* i) {
  const int32_t t = i->OperandRegType(0);
  return IsTrackedValue(i) || t == kRegTypeSr || (i->IsMoveLike() && t == kRegTypeSbi) || RegTypeFlagBit7(t) ||
         RegTypeFlagBit8(t);
}

void RejoinSplitPhis(ShaderGraph* g) {
  ForEachBlock(g, [&](IrBlock* b) {
    ForEachInst(b, [&](IrInst* i) {
      if (!Live(i) || !i->IsPhi() || !i->PhiSibling()) return;
      uint32_t bits = WrittenBits(i->DestMask());
      uint32_t guard = 0;
      for (IrInst* s = i->PhiSibling(); s && guard < 4; s = s->PhiSibling(), ++guard) {
        bits |= WrittenBits(s->DestMask());
        s->SetOperandSwizzle(0, kMaskNone);
      }
      i->SetOperandSwizzle(0, MaskOfBits(bits));
      i->SetPhiSibling(nullptr);
    });
  });
}

struct Liveness {
  ShaderGraph* g;
  CompileContext& c;
  GrowArray* work;

  static uint32_t Needed(IrInst* i) { return FlagsToBits(i->NeededWord()); }
  void Raise(IrInst* i, uint32_t bits) {
    const uint32_t now = Needed(i) | bits;
    if (now == Needed(i)) return;
    i->NeededWord() = BitsToFlags(now);
    work->Append(reinterpret_cast<uintptr_t>(i));
  }

  bool IsTrailingSlot(const IrInst* i, uint32_t k) const {
    return i->TestFlag(kInstTrailingSource) && k == i->sourceCount;
  }

  void Reads(IrInst* i) {
    const uint32_t needed = i->NeededWord();
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      IrInst* d = i->SourceDef(k);
      if (!Live(d) || IsTrailingSlot(i, k)) continue;
      uint32_t r = FlagsToBits(i->SourceReadComponents(k, needed, g));
      if (!r) continue;
      if (!Tracked(d)) r = 0xF;
      // The partial writes of the chain each supply their own components; the rest comes from
      // further back.
      IrInst* m = d;
      for (uint32_t steps = 0; m && r && steps < kChainSteps; ++steps) {
        if (!Live(m)) break;
        if (m->IsPhi() || !Tracked(m)) {
          Raise(m, Tracked(m) ? r : 0xF);
          break;
        }
        const uint32_t written = WrittenBits(m->DestMask());
        if (written & r) Raise(m, written & r);
        const int32_t t = m->OperandRegType(0);
        if (t != kRegTypeAddr && t != kRegTypeTri) r &= ~written;
        m = m->TrailingSourceDef();
      }
    }
  }

  void Run() {
    for (uint32_t k = 0; k < g->fixedRegList->size; ++k) {
      auto* i = reinterpret_cast<IrInst*>(g->fixedRegList->data[k]);
      if (Live(i)) Raise(i, Tracked(i) ? WrittenBits(i->DestMask()) : 0xF);
    }
    while (work->size) Reads(reinterpret_cast<IrInst*>(work->data[--work->size]));
  }

  void Rewrite(IrInst* i) {
    const uint32_t needed = Needed(i);
    if (!needed) return;  // no root reaches it: dead-code removal decides
    const uint32_t written = WrittenBits(i->DestMask());
    const uint32_t n = written & needed;
    if (IsTrackedValue(i) && !i->IsLiteralDef() && !i->IsConstantClass() && n && n != written && c.target && c.target->CanNarrowWriteMask(i) &&
        (!i->DescHas(kFb2, 0x40) || !g->TestFlag(kGraphNoNarrowType26))) {
      i->SetOperandSwizzle(0, MaskOfBits(n));
    }
    const uint32_t operands = DescSourceCount(i);
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      IrInst* d = i->SourceDef(k);
      if (!d || IsTrailingSlot(i, k)) continue;
      if (!i->IsPhi() && k <= operands) i->TrimSourceSwizzle(k, g);
      if (d->Opcode() == 18 && i->Opcode() != 17) d->SetFlag(kInstMulNotForAdd);
    }
  }
};

}  // namespace

void ShaderGraph::Pass21b() {
  RejoinSplitPhis(this);
  if (!fixedRegList) return;
  Liveness l{this, *context, GrowArray::Create(context->PassArena(), 2)};
  ForEachBlock(this, [](IrBlock* b) {
    ForEachInst(b, [](IrInst* i) { i->NeededWord() = 0; });
  });
  l.Run();
  ForEachBlock(this, [&](IrBlock* b) {
    ForEachInst(b, [&](IrInst* i) {
      if (Live(i)) l.Rewrite(i);
    });
  });
  SetFlag(kGraphComponentsDone);
}
