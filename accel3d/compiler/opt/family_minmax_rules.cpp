// Minimum/maximum and truncation rules: a clamp to [0, 1] spelled with min and max becomes a
// clamped move, max(-x, x) the magnitude of x, and a truncation of a literal folds.
#include <cmath>
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"

namespace {

using namespace family_support;

constexpr uint32_t kOptionClamp = 135;
constexpr uint32_t kOptionMagnitude = 138;
constexpr uint32_t kOpMax = 22, kOpMin = 24, kOpRoundZ = 25, kOpMov = 48;
constexpr uint32_t kOne = 0x3F800000u;

// Every component the instruction writes reads the float literal (either sign of 0 for 0).
bool UniformFloat(const IrInst* i, uint32_t slot, uint32_t bits) {
  // The literal's raw bits are compared, so a modifier on the source would make the test wrong and
  // is refused.
  const IrInst* l = i->SourceDef(slot);
  uint32_t kind = 0, value = 0;
  if (!l || !l->IsLiteralDef() || i->SourceHasModifier(slot)) return false;
  if (!i->SourceUniformLiteral(slot, &kind, &value, i->DestMask())) return false;
  // Clearing the sign bit accepts 0x80000000 as zero. The kind is not checked for zero, but it is
  // for other values, where integer bits equal to kOne would not mean 1.0.
  if (bits == 0) return (value & 0x7FFFFFFFu) == 0;
  return kind == kLitFloat && value == bits;
}

bool AnySourceModifier(const IrInst* i) {
  for (uint32_t k = 1; k <= i->SourceCount(); ++k)
    if (i->SourceHasModifier(k)) return true;
  return false;
}

// max(min(x, 1), 0) and min(max(x, 0), 1) are x clamped.
bool ClampPattern(IrInst* d, CompileContext& c) {
  const bool isMax = d->Opcode() == kOpMax;
  if (!c.target || !c.target->SupportsClamp()) return false;
  if (d->HasOutputModifier() || AnySourceModifier(d) || d->TestFlag(kInstTrailingSource)) return false;
  // The literals are looked for in source 2 only, and the outer one decides the inner: a max with
  // 0 needs a min with 1 below it, a min with 1 needs a max with 0.
  if (!UniformFloat(d, 2, isMax ? 0 : kOne)) return false;
  IrInst* inner = d->SourceDef(1);
  if (!inner || inner->Opcode() != (isMax ? kOpMin : kOpMax) || inner->HasOutputModifier() ||
      AnySourceModifier(inner) || inner->TestFlag(kInstTrailingSource))
    return false;
  // Reading a component the inner instruction does not write would compose into garbage.
  if (!d->SourceReadsOnlyWrittenBy(1, inner, c.graph) || !UniformFloat(inner, 2, isMax ? kOne : 0)) return false;
  IrInst* x = inner->SourceDef(1);
  if (!x || x->TestFlag(kInstTrailingSource)) return false;
  if (c.graph) ++c.graph->clampCount;
  // Source 1 must already read x when d turns into a move of it; the clamp flag then stands in for
  // both literals.
  ReadThrough(d, 1, inner, 1, d->GetOperandSwizzle(1));
  IrInst::TurnIntoMovOfSource(d, 1, false, c);
  d->clamp = 1;
  inner->RemoveIfDead(c, false);
  return true;
}

// max(-x, x) is |x|; min(x, -x) is -|x|.
bool MagnitudePattern(IrInst* d, uint32_t i, CompileContext& c) {
  if (d->sourceCount < i || d->TestFlag(kInstTrailingSource) || d->HasOutputModifier()) return false;
  if (!c.target || !c.target->SupportsAbsMinMax()) return false;
  IrInst* a = d->SourceDef(1);
  IrInst* b = d->SourceDef(2);
  if (!a || !b || !IrInst::SameValue(a, b)) return false;
  // The two reads must differ in the negate flag alone; equal absolute flags are fine, as
  // max(-|x|, |x|) is still |x|.
  if (d->SourceAbs(1) != d->SourceAbs(2) || d->SourceNeg(1) == d->SourceNeg(2)) return false;
  if (d->GetOperandSwizzle(1) != d->GetOperandSwizzle(2)) return false;
  const bool isMin = d->Opcode() == kOpMin;
  if (c.graph) ++c.graph->magnitudeCount;
  IrInst::TurnIntoMovOfSource(d, 1, false, c);
  d->SetSourceAbs(1, true);
  // Source 1 may have been the negated or the plain read, so its sign is set outright. For x = -3
  // the max gives 3 and the min -3.
  d->SetSourceNeg(1, isMin);
  return true;
}

// Rounds toward zero: 2.7 gives 2 from the floor, while -2.7 has the floor -3 and so takes the
// ceiling, -2. A NaN fails the comparison and passes through ceil as NaN.
uint32_t Truncate(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  const float fl = std::floor(f);
  const float r = fl >= 0.0f ? fl : std::ceil(f);
  uint32_t out;
  std::memcpy(&out, &r, 4);
  return out;
}

}  // namespace

namespace family_rules {

// Returns whether d is a min or max, with bits telling if it changed. ChainGate goes first, and
// the patterns run only when it did nothing.
bool MinMaxUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits) {
  if (d->Opcode() != kOpMax && d->Opcode() != kOpMin) return false;
  *bits = 0;
  if (ChainGate(info, u, i, d, c)) *bits = 1;
  else if (c.OptionOn(kOptionClamp) && ClampPattern(d, c)) *bits = 1;
  else if (c.OptionOn(kOptionMagnitude) && MagnitudePattern(d, i, c)) *bits = 1;
  return true;
}

// Unlike the rule above, false covers both another opcode and a truncation that could not be
// folded.
bool TruncationFold(IrInst* d, CompileContext& c) {
  if (d->Opcode() != kOpRoundZ) return false;
  IrInst* l = d->SourceDef(1);
  uint32_t v[4] = {0, 0, 0, 0};
  // Absolute, then negate: as the source reads it.
  if (!l || !l->IsLiteralDef() || !d->SourceLiteralValues(1, d->DestMask(), false, v)) return false;
  int32_t first = -1;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    v[p] = Truncate(v[p]);
    if (first < 0) first = int32_t(p);
  }
  if (first < 0) return false;
  // Unwritten lanes repeat a folded value, so they add no distinct constant to the new literal.
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) v[p] = v[first];
  uint32_t litSel = 0;
  IrInst* lit = MakeLiteral(v, kLitFloat, d->DestMask(), c, &litSel);
  if (!lit) return false;
  // Reached only once the new literal exists, so a failed fold leaves the truncation intact. The
  // old literal is released after d has stopped reading it.
  d->SetOpcodeAndTrim(kOpMov);
  BindLiteral(d, 1, lit, litSel);
  l->RemoveIfDead(c, false);
  return true;
}

}  // namespace family_rules
