// Compare and select rules: compares of known constants become plain selections, mask compares
// feeding an "and" with 1.0 or a test against 0 or -1 become the compare that yields the wanted
// form directly, the eq and gt selects are normalised to ge, a ge on 0.5 minus a value becomes the
// half select, and nested selects on constants collapse.
#include <cstring>
#include <utility>

#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

using namespace family_support;

constexpr uint32_t kOptionConstCompare = 134;
constexpr uint32_t kOptionMagnitudeSelect = 137;
constexpr uint32_t kOptionSumTest = 132;
constexpr uint32_t kOptionSetCompare = 139;
constexpr uint32_t kOptionHalfCompare = 140;
constexpr uint32_t kOptionLiteralAgainstSelect = 142;
constexpr uint32_t kOptionNestedSelect = 141;
constexpr uint32_t kOpCmpEq = 35, kOpCmpGe = 36, kOpCmpGt = 37, kOpCmpNone = 265, kOpCmov = 256;
constexpr uint32_t kOpAdd = 17;
constexpr uint32_t kOpHalfSelect = 152;
constexpr uint32_t kHalfBits = 0x3F000000u;
constexpr uint32_t kOpAnd = 195, kOpIeq = 205, kOpTest = 222;
constexpr uint32_t kOneBits = 0x3F800000u;
// A nested select repeats at most this often on one instruction.
constexpr uint32_t kNestedSelectBound = 64;

float F(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
bool IsNan(uint32_t b) { return (b & 0x7F800000u) == 0x7F800000u && (b & 0x7FFFFFu); }

bool IsFloatMaskCompare(const IrInst* i) { return i && i->Opcode() >= 186 && i->Opcode() <= 189; }
bool IsMaskCompare(const IrInst* i) { return i && i->desc && i->desc->IsMaskCompare(); }

bool BelowCompareBudget(const CompileContext& c) {
  const ShaderGraph* g = c.graph;
  return g && int64_t(g->nestedCompareCount) + g->branchCompareCount < int64_t(c.compareFoldLimit);
}

// ((a rel b) as mask) and 1.0 is the set compare of the relation.
bool AndWithOne(IrInst* d, CompileContext& c) {
  IrInst* cmp = d->SourceDef(1);
  // Only the float compares: a set compare is a float comparison, which an integer relation is not.
  if (!IsFloatMaskCompare(cmp) || c.OpPropHasAny(cmp->Opcode(), 0x4000)) return false;
  if (!UniformInt(d, 2, kOneBits) || d->HasOutputModifier() || d->SourceHasModifier(1)) return false;
  if (cmp->TestFlag(kInstTrailingSource) || cmp->SourceHasModifier(1) || cmp->SourceHasModifier(2)) return false;
  if (!d->SourceReadsOnlyWrittenBy(1, cmp, c.graph)) return false;
  static const uint32_t kSetCompare[4] = {38, 41, 39, 40};
  const uint32_t code = IrInst::CompareCode(cmp);
  if (code > 3) return false;
  const uint32_t link = d->GetOperandSwizzle(1);
  ReadThrough(d, 2, cmp, 2, link);
  ReadThrough(d, 1, cmp, 1, link);
  if (c.graph) ++c.graph->addFoldCount;
  d->SetOpcode(kSetCompare[code]);
  cmp->RemoveIfDead(c, false);
  return true;
}

// ieq(mask, -1) is the mask.
bool IeqWithAllOnes(IrInst* d, CompileContext& c) {
  for (uint32_t s = 1; s <= 2; ++s) {
    const uint32_t other = 3 - s;
    if (!IsMaskCompare(d->SourceDef(other)) || !UniformInt(d, s, 0xFFFFFFFFu)) continue;
    if (d->SourceHasModifier(other) || !d->SourceReadsOnlyWrittenBy(other, d->SourceDef(other), c.graph)) continue;
    if (c.graph) ++c.graph->addFoldCount;
    IrInst::TurnIntoMovOfSource(d, other, false, c);
    return true;
  }
  return false;
}

// A test of a mask compare against 0 is the compare in test form.
bool TestOfMask(IrInst* d, CompileContext& c) {
  IrInst* cmp = d->SourceDef(1);
  if (!cmp || !UniformInt(d, 2, 0) || d->SourceHasModifier(1)) return false;
  uint32_t op = 0;
  switch (cmp->Opcode()) {
    case 186: op = 31; break;
    case 187: op = 32; break;
    case 188: op = 33; break;
    case 189: op = 34; break;
    case 205: op = 221; break;
    case 206: op = 211; break;
    case 207: op = 212; break;
    case 208: op = 213; break;
    case 209: op = 214; break;
    case 210: op = 222; break;
    default: return false;
  }
  if (!d->SourceReadsOnlyWrittenBy(1, cmp, c.graph)) return false;
  const uint32_t link = d->GetOperandSwizzle(1);
  ReadThrough(d, 2, cmp, 2, link);
  ReadThrough(d, 1, cmp, 1, link);
  d->SetOpcode(op);
  cmp->RemoveIfDead(c, false);
  return true;
}

// Source 1 holds known constants in every written component, all selecting the same source.
bool ConstantCompare(IrInst* d, CompileContext& c) {
  IrInst* s1 = d->SourceDef(1);
  if (!s1) return false;
  const uint32_t op = d->Opcode();
  uint32_t chosen = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    uint32_t b = (d->GetOperandSwizzle(1) >> (8 * p)) & 0xFFu;
    const IrInst* def = s1;
    if (b > 3) return false;
    if (def->IsComponentSelect()) {
      const int32_t k = def->FirstNonConstSource(b);
      if (k < 0) return false;
      b = (def->GetOperandSwizzle(uint32_t(k)) >> (8 * b)) & 0xFFu;
      def = def->SourceDef(uint32_t(k));
    }
    if (!def || b > 3 || !def->IsLiteralDef() || !def->HasLiteralComponent(b)) return false;
    uint32_t v = reinterpret_cast<const LiteralWords*>(def->classData)->pairs[b].value;
    if (IsNan(v)) return false;
    if (d->SourceAbs(1)) v &= 0x7FFFFFFFu;
    if (d->SourceNeg(1)) v ^= 0x80000000u;
    // The relation decides as the opcode's fold does; 265 has none and never holds.
    uint32_t pick = 3;
    if (op != kOpCmpNone) {
      const uint32_t src[5] = {0, v, 2, 3, 0};
      if (!const_cast<OpcodeInfo*>(d->desc)->FoldComponent(&pick, src, c) || (pick != 2 && pick != 3)) return false;
    }
    if (chosen && chosen != pick) return false;
    chosen = pick;
  }
  if (!chosen) return false;
  ++c.graph->compareSelectCount;
  IrInst::TurnIntoMovOfSource(d, chosen, false, c);
  return true;
}

// ge(x, v, -v) or ge(x, -v, v) over one value is its magnitude or the negated magnitude.
bool MagnitudeSelect(IrInst* d) {
  IrInst* a = d->SourceDef(1);
  if (!a || !IrInst::SameValue(a, d->SourceDef(2)) || !IrInst::SameValue(a, d->SourceDef(3))) return false;
  const uint32_t sel = d->GetOperandSwizzle(1);
  if (d->GetOperandSwizzle(2) != sel || d->GetOperandSwizzle(3) != sel) return false;
  // An absolute flag anywhere would make the sources other than plus or minus one value.
  if (d->SourceAbs(1) || d->SourceAbs(2) || d->SourceAbs(3) || d->SourceNeg(2) == d->SourceNeg(3)) return false;
  if (d->TestFlag(kInstTrailingSource)) return false;
  const bool negate = d->SourceNeg(1) ? d->SourceNeg(3) : d->SourceNeg(2);
  if (d->context->graph) ++d->context->graph->magnitudeCount;
  IrInst::TurnIntoMovOfSource(d, 1, false, *d->context);
  d->SetSourceAbs(1, true);
  d->SetSourceNeg(1, negate);
  return true;
}

// The uniform float literal of a source, not NaN.
bool UniformFloatValue(const IrInst* i, uint32_t slot, uint32_t* value) {
  const IrInst* l = i->SourceDef(slot);
  uint32_t kind = 0;
  if (!l || !l->IsLiteralDef() || !i->SourceUniformLiteral(slot, &kind, value, i->DestMask())) return false;
  return !IsNan(*value);
}

// A constant-class value that others read too gets a copy of its own beside it, and slot of d reads
// the copy: the rules place their operands as they need, which a shared definition would not
// allow. The copy starts with the one use of this read; null when no copy was needed.
IrInst* ReadSharedConstantThroughCopy(IrInst* d, uint32_t slot, CompileContext& c) {
  IrInst* x = d->SourceDef(slot);
  if (!x || !x->IsConstantClass() || x->PendingUses() <= 1) return nullptr;
  IrInst* copy = x->CloneNextTo(c);
  d->SetSourceDef(slot, copy, true);
  copy->DropUse();
  d->SetOperandNumberType(slot, copy->OperandRegNumber(0), copy->OperandRegType(0));
  return copy;
}

uint32_t ClampedToUnit(uint32_t v, const IrInst* n) {
  if (!n->clamp) return v;
  const float x = F(v);
  if (x > 1.0f) return kOneBits;
  if (x < 0.0f) return 0;
  return v;
}

bool NestedSelect(IrInst* d, CompileContext& c) {
  if (!BelowCompareBudget(c)) return false;
  IrInst* n = d->SourceDef(1);
  if (!n || n->Opcode() != kOpCmpGe || !d->SourceReadsOnlyWrittenBy(1, n, c.graph)) return false;
  uint32_t a = 0, b = 0;
  if (!UniformFloatValue(n, 2, &a) || !UniformFloatValue(n, 3, &b)) return false;
  IrInst* y = n->SourceDef(1);
  uint32_t vals[2] = {a, b};
  for (uint32_t& v : vals) {
    IrInst::ApplyOutputScale(&v, n, v);
    v = ClampedToUnit(v, n);
    if (d->SourceAbs(1)) v &= 0x7FFFFFFFu;
    if (d->SourceNeg(1)) v ^= 0x80000000u;
  }
  const bool aNonNeg = F(vals[0]) >= 0.0f, bNonNeg = F(vals[1]) >= 0.0f;
  if (aNonNeg != bNonNeg) {
    if (!y) return false;
    ++c.graph->nestedCompareCount;
    ReadThrough(d, 1, n, 1, d->GetOperandSwizzle(1));
    if (!aNonNeg) IrInst::SwapOperands(d, 2, 3);
    n->RemoveIfDead(c, false);
    ReadSharedConstantThroughCopy(d, 1, c);
    return true;
  }
  ++c.graph->nestedCompareCount;
  IrInst::TurnIntoMovOfSource(d, aNonNeg ? 2 : 3, false, c);
  return true;
}

// ge(0.5 - x, p, q) over an input or constant x is the half select 152(x, q, p), which picks its
// source 2 unless x is at most 0.5. The difference is read either as -x + 0.5 or as -(x - 0.5).
bool HalfCompare(IrInst* d, CompileContext& c) {
  if (!BelowCompareBudget(c) || !c.graph->InSsa() || d->sourceCount < 3 || d->SourceAbs(1)) return false;
  IrInst* a = d->SourceDef(1);
  if (!a || a->Opcode() != kOpAdd || a->sourceCount < 2 || a->TestFlag(kInstTrailingSource) || a->HasOutputModifier())
    return false;
  IrInst* x = a->SourceDef(1);
  if (!x || !(RegTypeHasFlag0x11(x->OperandRegType(0)) || x->IsConstantClass())) return false;
  const bool negated = d->SourceNeg(1);
  if (a->SourceAbs(1) || a->SourceNeg(1) == negated || a->SourceNeg(2) != negated) return false;
  uint32_t kind = 0, half = 0;
  if (!a->SourceUniformLiteral(2, &kind, &half, a->DestMask()) || half != (negated ? kHalfBits | 0x80000000u : kHalfBits))
    return false;
  ReadThrough(d, 1, a, 1, d->GetOperandSwizzle(1));
  d->SetSourceNeg(1, false);
  d->SetOpcode(kOpHalfSelect);
  IrInst::SwapOperands(d, 2, 3);
  a->RemoveIfDead(c, false);
  ReadSharedConstantThroughCopy(d, 1, c);
  return true;
}

uint32_t CmpGeRule(IrInst* d, CompileContext& c) {
  if (c.OptionOn(kOptionConstCompare) && ConstantCompare(d, c)) return 1;
  if (c.OptionOn(kOptionMagnitudeSelect) && MagnitudeSelect(d)) return 1;
  if (c.OptionOn(kOptionHalfCompare) && HalfCompare(d, c)) return 1;
  if (!c.OptionOn(kOptionNestedSelect)) return 0;
  for (uint32_t k = 0; k < kNestedSelectBound && d->Opcode() == kOpCmpGe; ++k)
    if (!NestedSelect(d, c)) break;
  return d->Opcode() != kOpCmpGe ? 1 : 0;
}

bool CmovLogical(IrInst* d, CompileContext& c) {
  if (UniformInt(d, 2, 0) && UniformInt(d, 3, 0xFFFFFFFFu) && IsMaskCompare(d->SourceDef(1)) &&
      !d->SourceHasModifier(1)) {
    IrInst::TurnIntoMovOfSource(d, 1, false, c);
    return true;
  }
  IrInst* t = d->SourceDef(1);
  if (!t || d->SourceHasModifier(1) || !d->SourceReadsOnlyWrittenBy(1, t, c.graph)) return false;
  const uint32_t op = t->Opcode();
  uint32_t other = 0;
  if (op == 205 || op == 210) {
    if (UniformInt(t, 2, 0)) other = 1;
    else if (UniformInt(t, 1, 0)) other = 2;
  } else if ((op == 206 || op == 207) && UniformInt(t, 2, 0)) {
    other = 1;
  }
  if (!other) return false;
  if (op == 206) d->SetOpcode(257);
  if (op == 207) d->SetOpcode(258);
  if (op != 210) IrInst::SwapOperands(d, 2, 3);
  ReadThrough(d, 1, t, other, d->GetOperandSwizzle(1));
  t->RemoveIfDead(c, false);
  return true;
}

bool IsSetCompare(uint32_t op) { return (op >= 38 && op <= 41) || (op >= 89 && op <= 92); }
// 89 compares bit patterns: +0.0 and -0.0 differ there, while their difference is zero.
bool DifferenceDecides(uint32_t op) { return op != 89; }

// A new instruction of the opcode writing the mask into a temporary of its own, not yet linked;
// pinned as `like` is.
IrInst* NewTemp(uint32_t opcode, uint32_t mask, const IrInst* like, CompileContext& c) {
  IrInst* n = IrInst::Create(opcode, c);
  n->defFlag = 1;
  n->SetOperandNumberType(0, int32_t(n->id), 0);
  n->SetOperandSwizzle(0, mask);
  n->counter = c.graph->passCounter;
  if (c.graph->KeepsUseLists()) n->uses = GrowArray::Create(c.PassArena(), 2);
  if (like->TestFlag(kInstPinned)) n->SetFlag(kInstPinned);
  return n;
}

// The same, linked before at.
IrInst* NewTempBefore(uint32_t opcode, uint32_t mask, IrInst* at, CompileContext& c) {
  IrInst* n = NewTemp(opcode, mask, at, c);
  at->block->InsertInstrBefore(at, n);
  n->SetFlag(kInstLinked);
  return n;
}

// Slot of n reads what slot of d reads, with its flags and selector; the definition gains a use.
void CopySource(IrInst* n, uint32_t slot, const IrInst* d, uint32_t from) {
  IrInst* def = d->SourceDef(from);
  n->SetSourceDef(slot, def, true);
  n->SetOperandNumberType(slot, d->OperandRegNumber(from), d->OperandRegType(from));
  n->SetOperandSwizzle(slot, d->GetOperandSwizzle(from));
  n->SetSourceNeg(slot, d->SourceNeg(from));
  n->SetSourceAbs(slot, d->SourceAbs(from));
}

// a rel b is a select on the sign of a - b (b - a for gt); eq and ne select on minus its magnitude.
bool SetCompareAsSelect(IrInst* d, CompileContext& c) {
  const uint32_t op = d->Opcode();
  if (!DifferenceDecides(op) || !c.graph || !d->block || d->sourceCount < 2 || !d->SourceDef(1) || !d->SourceDef(2)) return false;
  // The integer-mask forms select all ones, as their folds encode true.
  const bool mask = op >= 89;
  const uint32_t one = mask ? 0xFFFFFFFFu : kOneBits;
  const uint32_t kind = mask ? kLitInt : kLitFloat;
  const uint32_t zeros[4] = {0, 0, 0, 0}, ones[4] = {one, one, one, one};
  uint32_t zeroSel = 0, oneSel = 0;
  IrInst* zero = MakeLiteral(zeros, kind, d->DestMask(), c, &zeroSel);
  IrInst* unit = MakeLiteral(ones, kind, d->DestMask(), c, &oneSel);
  if (!zero || !unit) return false;
  const bool exchanged = op == 39 || op == 90;
  IrInst* diff = NewTempBefore(kOpAdd, d->DestMask(), d, c);
  diff->sourceCount = 2;
  CopySource(diff, 1, d, exchanged ? 2 : 1);
  CopySource(diff, 2, d, exchanged ? 1 : 2);
  diff->SetSourceNeg(2, !diff->SourceNeg(2));
  d->ChangeOpcode(kOpCmpGe);
  if (d->sourceCount < d->SourceCount()) d->sourceCount = d->SourceCount();
  d->SetSourceDef(1, diff, true);
  d->SetOperandNumberType(1, int32_t(diff->id), 0);
  d->SetOperandSwizzle(1, kSelIdentity);
  const bool magnitude = op == 38 || op == 41 || op == 89 || op == 92;
  d->SetSourceNeg(1, magnitude);
  d->SetSourceAbs(1, magnitude);
  const bool zeroFirst = op == 39 || op == 41 || op == 90 || op == 92;
  BindLiteral(d, 2, zeroFirst ? zero : unit, zeroFirst ? zeroSel : oneSel);
  BindLiteral(d, 3, zeroFirst ? unit : zero, zeroFirst ? oneSel : zeroSel);
  d->ClearUnwrittenSourceSelects();
  return true;
}

// Every component the source reads holds a literal zero, of either sign.
bool IsZeroLiteralSource(const IrInst* d, uint32_t slot) {
  uint32_t v = 0;
  return UniformFloatValue(d, slot, &v) && (v & 0x7FFFFFFFu) == 0;
}

bool IsFloatZeroTest(const IrInst* d, uint32_t slot) {
  uint32_t v = 0;
  return UniformFloatValue(d, slot, &v) && (v & 0x7FFFFFFFu) == 0 && !d->SourceHasModifier(slot);
}

// test(a + b, 0) is test(a, -b), and test(0, a + b) is test(-a, b); a negated link swaps which
// side takes the negation.
bool TestOfSum(IrInst* d, CompileContext& c) {
  // The eq and ne tests compare bit patterns, as their mask compares fold: +0.0 + +0.0 is zero
  // there while +0.0 and -0.0 differ.
  if (d->Opcode() == 34 || d->Opcode() == 221 || d->sourceCount < 2) return false;
  for (uint32_t s = 1; s <= 2; ++s) {
    IrInst* a = d->SourceDef(s);
    const uint32_t zero = 3 - s;
    if (!a || a->Opcode() != kOpAdd || d->SourceAbs(s) || !IsFloatZeroTest(d, zero)) continue;
    // A clamp would make a negative sum zero, which ge holds for.
    if (a->clamp || a->sourceCount < 2 || !d->SourceReadsOnlyWrittenBy(s, a, c.graph)) continue;
    const bool negated = d->SourceNeg(s);
    const uint32_t link = d->GetOperandSwizzle(s);
    ReadThrough(d, 2, a, 2, link);
    ReadThrough(d, 1, a, 1, link);
    const uint32_t flip = (s == 1) != negated ? 2 : 1;
    d->SetSourceNeg(flip, !d->SourceNeg(flip));
    a->RemoveIfDead(c, false);
    return true;
  }
  return false;
}

constexpr uint32_t kOpBranch = 134;
// A branch literal-against-select repeats at most this often.
constexpr uint32_t kBranchSelectBound = 64;

// The relation with its operands exchanged: gt and lt, ge and le trade places.
uint32_t SwappedRelation(uint32_t code) {
  static const uint32_t kSwap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  return code < 8 ? kSwap[code] : code;
}

// Relation codes 0-5 on two floats, as the branch's constant compare decides them.
bool Holds(uint32_t code, uint32_t a, uint32_t b) {
  const float x = F(a), y = F(b);
  switch (code) {
    case 0: return x == y;
    case 1: return x != y;
    case 2: return x > y;
    case 3: return x >= y;
    case 4: return x < y;
    case 5: return x <= y;
    default: return false;
  }
}

// The select's eq and gt forms as ge, in place: the select's value is unchanged.
void NormaliseToGe(IrInst* s) {
  if (s->Opcode() == kOpCmpEq) {
    s->SetOpcode(kOpCmpGe);
    s->SetSourceNeg(1, true);
    s->SetSourceAbs(1, true);
  } else if (s->Opcode() == kOpCmpGt) {
    s->SetOpcode(kOpCmpGe);
    s->SetSourceNeg(1, !s->SourceNeg(1));
    IrInst::SwapOperands(s, 2, 3);
  }
}

// A branch comparing a select of two literals with a literal: decided outright when both
// literals give one outcome, else a compare of the select's condition with 0.
bool LiteralAgainstSelect(IrInst* d, CompileContext& c) {
  uint32_t k = 0;
  if (d->sourceCount < 2 || !c.graph) return false;
  // The select side: source 1 unless only source 1 holds the literal.
  uint32_t side = 1;
  if (!UniformFloatValue(d, 2, &k) || d->SourceHasModifier(2)) {
    if (!UniformFloatValue(d, 1, &k) || d->SourceHasModifier(1)) return false;
    side = 2;
  }
  const uint32_t relation = side == 1 ? d->classData[0] : SwappedRelation(d->classData[0]);
  IrInst* s = d->SourceDef(side);
  if (!s || relation > 5) return false;
  NormaliseToGe(s);
  if (s->Opcode() != kOpCmpGe) return false;
  if (s->TestFlag(kInstTrailingSource) && !d->SourceReadsOnlyWrittenBy(side, s, c.graph)) return false;
  uint32_t a = 0, b = 0;
  if (!UniformFloatValue(s, 2, &a) || !UniformFloatValue(s, 3, &b)) return false;
  if (!s->SourceDef(1)) return false;
  if (d->SourceAbs(side)) {
    a &= 0x7FFFFFFFu;
    b &= 0x7FFFFFFFu;
  }
  if (d->SourceNeg(side)) {
    if (a & 0x7FFFFFFFu) a ^= 0x80000000u;
    if (b & 0x7FFFFFFFu) b ^= 0x80000000u;
  }
  const bool aHolds = Holds(relation, a, k), bHolds = Holds(relation, b, k);
  // The literals the rewrite reads are had before anything changes.
  const uint32_t decided[4] = {a, a, a, a}, zeros[4] = {0, 0, 0, 0};
  uint32_t decidedSel = 0, zeroSel = 0;
  IrInst* literal = nullptr;
  if (aHolds == bHolds) literal = MakeLiteral(decided, kLitFloat, kSelAllWritten, c, &decidedSel);
  else if (F(k) != 0.0f) literal = MakeLiteral(zeros, kLitFloat, kSelAllWritten, c, &zeroSel);
  if (!literal && (aHolds == bHolds || F(k) != 0.0f)) return false;
  ++c.graph->branchCompareCount;
  if (side == 2) {
    d->SetAuxWord(relation);
    IrInst::SwapOperands(d, 1, 2);
  }
  d->SetSourceNeg(1, false);
  d->SetSourceAbs(1, false);
  if (aHolds == bHolds) {
    BindLiteral(d, 1, literal, decidedSel);
  } else {
    ReadThrough(d, 1, s, 1, d->GetOperandSwizzle(1));
    d->SetAuxWord(aHolds ? 3 : 4);
    if (literal) BindLiteral(d, 2, literal, zeroSel);
  }
  s->RemoveIfDead(c, false);
  // The copy belongs to the branch: it sits just before it, and the placement steps move it
  // along with the condition.
  IrInst* copy = aHolds != bHolds ? ReadSharedConstantThroughCopy(d, 1, c) : nullptr;
  if (copy && d->block) {
    copy->Unlink();
    d->block->InsertInstrBefore(d, copy);
  }
  return true;
}

constexpr uint32_t kOptionBranchPlacement = 143;
constexpr uint32_t kOpMul = 18, kOpMad = 19, kOpDp3 = 27, kOpDp4 = 28, kOpDp2Add = 29, kOpMov = 48;
constexpr uint32_t kWriteOnlyX = MakeSelector(0, 1, 1, 1), kWriteOnlyW = MakeSelector(1, 1, 1, 0);

// The component the branch compares of a source (it reads lane x); 4 when none is read.
uint32_t BranchComponent(const IrInst* d, uint32_t slot) {
  const uint32_t b = d->GetOperandSwizzle(slot) & 0xFFu;
  return b < 4 ? b : 4;
}

// le and gt are placed as ge and lt of the negated value; NaN fails both forms alike.
uint32_t PlacedRelation(uint32_t code) { return code == 5 ? 3 : code == 2 ? 4 : code; }

// The block whose end computes the branch condition.
IrBlock* ConditionBlock(const IrInst* d) {
  IrBlock* b = d->block;
  // With a second way in, a condition computed in one predecessor would be stale on the other.
  if (!b || !b->predecessors || b->PredecessorCount() != 1) return nullptr;
  return b->Predecessor(0);
}

// A source value an instruction at the end of p may read: defined outside the branch's block, or
// a constant that can move into p.
bool ReadableAtEndOf(const IrInst* d, uint32_t slot) {
  const IrInst* def = d->SourceDef(slot);
  return def && (def->block != d->block || def->IsConstantClass());
}

// A constant-class definition in the branch's block moves before at, so at's read comes after it.
void HoistConstant(IrInst* def, const IrInst* branch, IrInst* at) {
  if (!def || !def->IsConstantClass() || def->block != branch->block) return;
  def->Unlink();
  at->block->InsertInstrBefore(at, def);
}

// The same at the end of p, pinned as the branch is.
IrInst* NewTempAtEnd(uint32_t opcode, uint32_t mask, IrBlock* p, const IrInst* branch, CompileContext& c) {
  IrInst* n = NewTemp(opcode, mask, branch, c);
  p->AppendInstr(n);
  n->SetFlag(kInstLinked);
  return n;
}

// A float value with a source's absolute and negate flags applied.
uint32_t WithModifiers(const IrInst* d, uint32_t slot, uint32_t v) {
  if (d->SourceAbs(slot)) v &= 0x7FFFFFFFu;
  if (d->SourceNeg(slot)) v ^= 0x80000000u;
  return v;
}

// Slot of d reads the value v replicated, in w.
bool BindReplicatedW(IrInst* d, uint32_t slot, uint32_t v, CompileContext& c) {
  const uint32_t values[4] = {v, v, v, v};
  IrInst* l = c.graph->FindOrCreateLiteral(values, kSelReplicateW);
  if (!l) return false;
  BindLiteral(d, slot, l, kSelReplicateW);
  return true;
}

// The branch's literal, if any, goes second; literals read in a lane other than x or w, or in
// lanes that differ, are read from new literals in w.
void LiteralSecond(IrInst* d, CompileContext& c) {
  uint32_t a = 0, b = 0;
  const bool first = UniformFloatValue(d, 1, &a), second = UniformFloatValue(d, 2, &b);
  if (first && !second) {
    d->SetAuxWord(SwappedRelation(d->classData[0]));
    IrInst::SwapOperands(d, 1, 2);
    return;
  }
  if (!first || !second) return;
  a = WithModifiers(d, 1, a);
  b = WithModifiers(d, 2, b);
  if (!(a & 0x7FFFFFFFu) && (b & 0x7FFFFFFFu)) {
    d->SetAuxWord(SwappedRelation(d->classData[0]));
    IrInst::SwapOperands(d, 1, 2);
    std::swap(a, b);
  }
  const uint32_t g = BranchComponent(d, 1);
  const bool bZero = !(b & 0x7FFFFFFFu);
  if ((g != 0 && g != 3) || (g != BranchComponent(d, 2) && !bZero)) {
    // Either literal is had before either source changes.
    const uint32_t va[4] = {a, a, a, a}, vb[4] = {b, b, b, b};
    if (!c.graph->FindOrCreateLiteral(va, kSelReplicateW) || (!bZero && !c.graph->FindOrCreateLiteral(vb, kSelReplicateW)))
      return;
    BindReplicatedW(d, 1, a, c);
    if (!bZero) BindReplicatedW(d, 2, b, c);
  }
}

// Marks the condition instruction; one that only the branch reads needs no register.
void MarkCondition(IrInst* f, uint32_t relation) {
  f->SetBranchRelation(true, relation);
  if (f->PendingUses() <= 1) f->defFlag = 0;
}

// Negating the result in place is negating these sources.
bool NegatesInPlace(const IrInst* f) {
  const uint32_t op = f->Opcode();
  const uint32_t needed = op == kOpMad || op == kOpDp2Add ? 3 : op == kOpAdd ? 2 : 1;
  if (f->sourceCount < needed) return false;
  return op == kOpAdd || op == kOpMul || op == kOpMad || op == kOpDp3 || op == kOpDp4 || op == kOpDp2Add ||
         f->IsMoveLike();
}
void NegateInPlace(IrInst* f) {
  const uint32_t op = f->Opcode();
  f->SetSourceNeg(1, !f->SourceNeg(1));
  if (op == kOpAdd) f->SetSourceNeg(2, !f->SourceNeg(2));
  if (op == kOpMad || op == kOpDp2Add) f->SetSourceNeg(3, !f->SourceNeg(3));
}

// A branch on v rel 0: the condition is computed at the end of the block before, by v's own
// instruction when it is there, else by a move of v into x or w.
bool ZeroComparePlacement(IrInst* d, CompileContext& c) {
  IrBlock* p = ConditionBlock(d);
  const uint32_t code = d->classData[0];
  if (!p || code > 5 || !IsZeroLiteralSource(d, 2)) return false;
  const uint32_t placed = PlacedRelation(code);
  const bool negate = placed != code;
  const uint32_t g = BranchComponent(d, 1);
  IrInst* f = d->SourceDef(1);
  if (g > 3 || !f) return false;
  IrInst* condition = nullptr;
  if ((g == 0 || g == 3) && !d->SourceAbs(1) && f->block == p && f->DescHas(kFb0, 0x80) && f->DestWritesComponent(g)) {
    if (d->SourceNeg(1) == negate) {
      condition = f;
    } else if (f->PendingUses() == 1 && !f->clamp && NegatesInPlace(f)) {
      NegateInPlace(f);
      condition = f;
    }
    if (condition) {
      d->SetAuxWord(placed);
      d->SetSourceNeg(1, false);
    }
  }
  if (!condition) {
    if (!ReadableAtEndOf(d, 1)) return false;
    const bool toX = g == 0;
    IrInst* mov = NewTempAtEnd(kOpMov, toX ? kWriteOnlyX : kWriteOnlyW, p, d, c);
    mov->SetFlag(kInstCombineMove);
    mov->sourceCount = 1;
    CopySource(mov, 1, d, 1);
    mov->SetOperandSwizzle(1, MakeSelector(g, g, g, g));
    if (negate) mov->SetSourceNeg(1, !mov->SourceNeg(1));
    HoistConstant(f, d, mov);
    const uint32_t lane = toX ? 0 : 3;
    d->SetSourceDef(1, mov, true);
    d->SetOperandNumberType(1, int32_t(mov->id), 0);
    d->SetOperandSwizzle(1, MakeSelector(lane, lane, lane, lane));
    d->SetSourceNeg(1, false);
    d->SetSourceAbs(1, false);
    d->SetAuxWord(placed);
    f->RemoveIfDead(c, false);
    condition = mov;
  }
  MarkCondition(condition, placed);
  return true;
}

// A branch on a rel b: the block before computes a - b (b - a where the relation is placed
// negated) as the condition, and the branch compares it with 0.
bool DifferencePlacement(IrInst* d, CompileContext& c) {
  IrBlock* p = ConditionBlock(d);
  const uint32_t code = d->classData[0];
  if (!p || code > 5 || d->sourceCount < 2 || IsZeroLiteralSource(d, 2)) return false;
  if (!ReadableAtEndOf(d, 1) || !ReadableAtEndOf(d, 2)) return false;
  uint32_t v = 0;
  const uint32_t g = BranchComponent(d, 1);
  const uint32_t hRead = BranchComponent(d, 2);
  // A uniform literal holds the value in any lane.
  const uint32_t h = UniformFloatValue(d, 2, &v) ? g : hRead;
  if (g > 3 || hRead > 3) return false;
  const uint32_t zeros[4] = {0, 0, 0, 0};
  uint32_t zeroSel = 0;
  IrInst* zero = MakeLiteral(zeros, kLitFloat, kSelAllWritten, c, &zeroSel);
  if (!zero) return false;
  const uint32_t placed = PlacedRelation(code);
  const bool toX = g == 0 && h == 0;
  IrInst* diff = NewTempAtEnd(kOpAdd, toX ? kWriteOnlyX : kWriteOnlyW, p, d, c);
  diff->sourceCount = 2;
  CopySource(diff, 1, d, 1);
  CopySource(diff, 2, d, 2);
  diff->SetOperandSwizzle(1, MakeSelector(g, g, g, g));
  diff->SetOperandSwizzle(2, MakeSelector(hRead, hRead, hRead, hRead));
  const uint32_t flip = placed == code ? 2 : 1;
  diff->SetSourceNeg(flip, !diff->SourceNeg(flip));
  HoistConstant(d->SourceDef(1), d, diff);
  HoistConstant(d->SourceDef(2), d, diff);
  diff->SetBranchRelation(true, placed);
  diff->defFlag = 0;
  IrInst* a = d->SourceDef(1);
  IrInst* b = d->SourceDef(2);
  const uint32_t lane = toX ? 0 : 3;
  d->SetSourceDef(1, diff, true);
  d->SetOperandNumberType(1, int32_t(diff->id), 0);
  d->SetOperandSwizzle(1, MakeSelector(lane, lane, lane, lane));
  d->SetSourceNeg(1, false);
  d->SetSourceAbs(1, false);
  BindLiteral(d, 2, zero, zeroSel);
  d->SetAuxWord(placed);
  a->RemoveIfDead(c, false);
  if (b != a) b->RemoveIfDead(c, false);
  return true;
}

uint32_t BranchCompareRule(IrInst* d, CompileContext& c) {
  if (c.OptionOn(kOptionLiteralAgainstSelect))
    for (uint32_t n = 0; n < kBranchSelectBound && LiteralAgainstSelect(d, c); ++n) {
    }
  if (!c.OptionOn(kOptionBranchPlacement) || !c.graph || d->sourceCount < 2 || d->classData[0] > 5) return 0;
  LiteralSecond(d, c);
  return ZeroComparePlacement(d, c) || DifferencePlacement(d, c) ? 2 : 0;
}

}  // namespace

namespace family_rules {

bool CompareExtraRule(IrInst* d, CompileContext& c, bool* applied) {
  switch (d->Opcode()) {
    case kOpAnd: *applied = AndWithOne(d, c); return true;
    case kOpIeq: *applied = IeqWithAllOnes(d, c); return true;
    case kOpTest: *applied = TestOfMask(d, c); return true;
    default: return false;
  }
}

bool CompareUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits) {
  const bool normalise = c.OptionOn(kOptionNestedSelect) || c.OptionOn(kOptionHalfCompare);
  switch (d->Opcode()) {
    case kOpCmpEq:
      if (c.OptionOn(kOptionConstCompare) && ConstantCompare(d, c)) *bits = 1;
      else if (normalise) {
        // x == 0 is -|x| >= 0.
        d->SetOpcode(kOpCmpGe);
        d->SetSourceNeg(1, true);
        d->SetSourceAbs(1, true);
        *bits = 1;
      } else {
        *bits = 0;
      }
      return true;
    case kOpCmpGt:
      if (c.OptionOn(kOptionConstCompare) && ConstantCompare(d, c)) *bits = 1;
      else if (normalise) {
        // x > 0 is not (-x >= 0).
        d->SetOpcode(kOpCmpGe);
        d->SetSourceNeg(1, !d->SourceNeg(1));
        IrInst::SwapOperands(d, 2, 3);
        *bits = 1;
      } else {
        *bits = 0;
      }
      return true;
    case kOpCmpNone: *bits = c.OptionOn(kOptionConstCompare) && ConstantCompare(d, c) ? 1 : 4; return true;
    case kOpCmpGe: *bits = CmpGeRule(d, c); return true;
    case kOpCmov: *bits = CmovLogical(d, c) ? 1 : 0; return true;
    case kOpBranch: *bits = BranchCompareRule(d, c); return true;
    case 32: case 33: case 34: case 221:
      *bits = c.OptionOn(kOptionSumTest) && TestOfSum(d, c) ? 1 : 0;
      return true;
    default:
      if (!IsSetCompare(d->Opcode())) return false;
      *bits = c.OptionOn(kOptionSetCompare) && SetCompareAsSelect(d, c) ? 1 : 0;
      return true;
  }
}

}  // namespace family_rules
