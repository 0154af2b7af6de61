// Dot products that absorb a scalar factor: dot(v * s, y) becomes s * dot(v, y), so the
// multiply by s runs on one component instead of every one.
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"

namespace {

using namespace family_support;

constexpr uint32_t kOptionDotFactor = 82;
constexpr uint32_t kOptionLength = 136;
constexpr uint32_t kOpRsq = 63;
constexpr uint32_t kOpMul = 18, kOpDp3 = 27, kOpDp4 = 28;

// Selectors hold one byte per component, so component 2 becomes 0x02020202.
uint32_t Replicate(uint32_t c) { return c * 0x01010101u; }

// A copy of one source slot, taken so an operand can move between instructions after its old slot
// has been overwritten.
struct Operand {
  IrInst* def;
  int32_t number, type;
  uint32_t selector;
  bool neg, abs;
};

Operand Take(const IrInst* i, uint32_t slot) {
  return {i->SourceDef(slot), i->OperandRegNumber(slot), i->OperandRegType(slot), i->GetOperandSwizzle(slot),
          i->SourceNeg(slot), i->SourceAbs(slot)};
}

void Put(IrInst* i, uint32_t slot, const Operand& o) {
  i->SetSourceDef(slot, o.def, true);
  i->SetOperandNumberType(slot, o.number, o.type);
  i->SetOperandSwizzle(slot, o.selector);
  i->SetSourceNeg(slot, o.neg);
  i->SetSourceAbs(slot, o.abs);
}

// Reuses both instructions in place: the multiply m becomes the dot and d becomes the multiply, so
// d's readers and output modifier stay put. With v = (1,2,3), s = 2, y = (4,5,6), m now yields 32
// and d yields 64, as before.
bool ScalarFactorOut(IrInst* d, CompileContext& c) {
  const int32_t p = Swizzle::ReplicateIndex(d->DestMask());
  if (p < 0 || !d->block || d->TestFlag(kInstTrailingSource) || d->sourceCount < 2) return false;
  for (uint32_t i = 1; i <= 2; ++i) {
    IrInst* m = d->SourceDef(i);
    // m is rewritten, so d must be its single pending use, and dot(m, m) is excluded. An output
    // modifier on m would apply to v * s, not to the new dot.
    if (!m || m->Opcode() != kOpMul || m->PendingUses() != 1 || m->HasOutputModifier() ||
        m->TestFlag(kInstTrailingSource) || m->sourceCount < 2 || m == d->SourceDef(3 - i))
      continue;
    if (!d->SourceReadsOnlyWrittenBy(i, m, c.graph)) continue;
    uint32_t scalar = 0;
    // Exactly one factor must be a replicated component; if both or neither are, the candidate is
    // skipped.
    for (uint32_t k = 1; k <= 2 && !scalar; ++k)
      if (Swizzle::ReplicatedComponent(m->GetOperandSwizzle(k)) >= 0 &&
          Swizzle::ReplicatedComponent(m->GetOperandSwizzle(3 - k)) < 0)
        scalar = k;
    if (!scalar || !m->SourceDef(scalar)) continue;
    const uint32_t vector = 3 - scalar, j = 3 - i;
    ++c.graph->dotFactorCount;
    // |v * s| is |v| * |s|; -(v * s) . y is (v * s) . -y.
    if (d->SourceAbs(i)) {
      for (uint32_t k = 1; k <= 2; ++k) {
        m->SetSourceAbs(k, true);
        m->SetSourceNeg(k, false);
      }
    }
    Operand y = Take(d, j);
    // Toggled rather than set, so a negated product and a negated y cancel out.
    if (d->SourceNeg(i)) y.neg = !y.neg;
    Operand s = Take(m, scalar);
    const uint32_t sc = uint32_t(Swizzle::ReplicatedComponent(s.selector));
    s.selector = Replicate(sc);
    // Must run before d's slot i is overwritten: each lane of the dot has to select the component
    // of v that d used to read through the product.
    m->SetOperandSwizzle(vector, Swizzle::Compose(m->GetOperandSwizzle(vector), d->GetOperandSwizzle(i)));
    Put(m, scalar, y);
    m->SetOpcode(d->Opcode());
    m->SetOperandSwizzle(0, d->DestMask());
    d->SetOpcode(kOpMul);
    d->SetOperandSwizzle(i, Replicate(uint32_t(p)));
    d->SetSourceNeg(i, false);
    d->SetSourceAbs(i, false);
    Put(d, j, s);
    d->TrimSourceSwizzle(1, c.graph);
    d->TrimSourceSwizzle(2, c.graph);
    d->ClearUnwrittenSourceSelects();
    // Keeps v and y in the dot slots they had, and s in its old multiply slot. With i = 1 and
    // scalar = 1, dot(y, v) and mul(m, s) become dot(v, y) and mul(s, m).
    if (scalar != j) {
      IrInst::SwapOperands(m, 1, 2);
      IrInst::SwapOperands(d, 1, 2);
    }
    // m now reads y, which may be defined after m's old position, so it moves to just before d. No
    // other pending use is left behind.
    if (d->PrevInst() != m) {
      IrListNode::Unlink(m);
      d->block->InsertInstrBefore(d, m);
    }
    return true;
  }
  return false;
}

bool SourceReads(const IrInst* i, uint32_t slot, const IrInst* value) {
  return i->SourceDef(slot) && value && IrInst::SameValue(i->SourceDef(slot), value);
}

// dp3(v, v * rsq(dp3(v, v))) is dp3(v, v) * rsq(dp3(v, v)).
bool LengthPattern(IrInst* d, CompileContext& c) {
  if (d->TestFlag(kInstTrailingSource) || d->sourceCount < 2) return false;
  for (uint32_t s = 1; s <= 2; ++s)
    if (d->SourceHasModifier(s) || !d->SourceSwizzleIsIdentity(s) || !d->SourceDef(s)) return false;
  for (uint32_t i = 1; i <= 2; ++i) {
    IrInst* m = d->SourceDef(i);
    const IrInst* v = d->SourceDef(3 - i);
    if (m->Opcode() != kOpMul || !m->IsSimpleDef() || m->TestFlag(kInstTrailingSource)) continue;
    uint32_t vs = 0;
    for (uint32_t k = 1; k <= 2 && !vs; ++k)
      if (m->SourceSwizzleIsIdentity(k) && SourceReads(m, k, v)) vs = k;
    if (!vs) continue;
    // The remaining factor must be rsq of v dotted with itself, which makes the product v
    // normalized.
    IrInst* r = m->SourceDef(3 - vs);
    if (!r || r->Opcode() != kOpRsq || !r->IsSimpleDef() || r->TestFlag(kInstTrailingSource)) continue;
    IrInst* dd = r->SourceDef(1);
    if (!dd || dd->Opcode() != kOpDp3 || !dd->IsPlainIdentityDef() || dd->TestFlag(kInstTrailingSource)) continue;
    if (!SourceReads(dd, 1, v) || !SourceReads(dd, 2, v)) continue;
    const int32_t dc = WriteMask::FirstWritten(dd->DestMask()), rc = WriteMask::FirstWritten(r->DestMask());
    if (dc < 0 || rc < 0) continue;
    // Saved before Put replaces both slots, since the old sources may lose their last use here.
    IrInst* oldDefs[2] = {d->SourceDef(1), d->SourceDef(2)};
    // For v = (3,4,0) the inputs are 25 and 0.2, giving 5. Both already feed d through m, so
    // nothing has to move.
    d->SetOpcode(kOpMul);
    const Operand a = {dd, dd->OperandRegNumber(0), dd->OperandRegType(0), Replicate(uint32_t(dc)), false, false};
    const Operand b = {r, r->OperandRegNumber(0), r->OperandRegType(0), Replicate(uint32_t(rc)), false, false};
    Put(d, 1, a);
    Put(d, 2, b);
    d->ClearUnwrittenSourceSelects();
    for (IrInst* old : oldDefs)
      if (old->TestFlag(kInstLinked)) old->RemoveIfDead(c, false);
    return true;
  }
  return false;
}

}  // namespace

// LengthPattern relies on this to treat a definition as its bare operation, with no modifier on a
// source or the result.
bool IrInst::IsSimpleDef() const {
  for (uint32_t s = 1; s <= sourceCount; ++s)
    if (SourceHasModifier(s)) return false;
  return !HasOutputModifier() && !DestHasSpecialSelect() && OperandRegTypeClass(0) == 0;
}

namespace family_rules {

// The return value says whether the opcode is a dot this rule handles; bits becomes 1 if d was
// rewritten, and is left untouched when false is returned.
bool DotUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits) {
  if (d->Opcode() != kOpDp3 && d->Opcode() != kOpDp4) return false;
  *bits = 0;
  if (d->TestFlag(kInstPinned)) return true;
  // LengthPattern is tried when factoring is off or fails, for example because the normalized
  // vector has other uses; it leaves that multiply unmodified.
  if (c.OptionOn(kOptionDotFactor) && c.graph && ScalarFactorOut(d, c)) *bits = 1;
  else if (d->Opcode() == kOpDp3 && c.OptionOn(kOptionLength) && c.graph && LengthPattern(d, c)) *bits = 1;
  return true;
}

}  // namespace family_rules
