// Selects, compares and if conditions decided before the shader runs: by the sign classes of their
// operands, by equal operands, or by constants.
#include <cstring>

#include "compile_context.h"
#include "chip_info.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOneBits = 0x3F800000u;

// The signs a class admits: bit 0 negative, bit 1 zero, bit 2 positive.
constexpr uint8_t kClassSigns[7] = {0, 1, 3, 2, 5, 6, 4};

// The relation of two values of known signs: 1 holds, 2 fails, 0 open (same non-zero sign).
int32_t SignRelation(uint32_t sa, uint32_t sb, uint32_t code) {
  if (sa == sb && sa != 1) return 0;
  const int32_t order = int32_t(sa) - int32_t(sb);  // signs as -1, 0, 1 through their bit index
  bool holds;
  switch (code) {
    case 0: holds = order == 0; break;
    case 1: holds = order != 0; break;
    case 2: holds = order > 0; break;
    case 3: holds = order >= 0; break;
    case 4: holds = order < 0; break;
    case 5: holds = order <= 0; break;
    default: return 0;
  }
  return holds ? 1 : 2;
}

// The few decided entries of classes 7-10, for code 0 (code 1 has 1 and 2 exchanged).
struct HighClassEntry {
  int8_t a, b, result;
};
constexpr HighClassEntry kHighClasses[] = {{7, 3, 2}, {7, 7, 1}, {7, 8, 2}, {7, 9, 2}, {8, 3, 2}, {8, 7, 2},
                                           {9, 3, 2}, {9, 7, 2}, {9, 9, 1}, {9, 10, 2}, {10, 9, 2}};

}  // namespace

// COND[a][code][b]: 1 when the relation holds for every pair of values of the classes, 2 when for
// none, 0 otherwise. Codes 6 and 7 are the integer forms of 0 and 1.
int32_t ConditionByClasses(int32_t a, uint32_t code, int32_t b) {
  if (code == 6) code = 0;
  if (code == 7) code = 1;
  if (code > 5 || a <= 0 || b <= 0 || a > 10 || b > 10) return 0;
  if (a > 6 || b > 6) {
    if (code > 1) return 0;
    for (const HighClassEntry& e : kHighClasses)
      if (e.a == a && e.b == b) return code == 0 ? e.result : 3 - e.result;
    return 0;
  }
  int32_t answer = -1;
  for (uint32_t sa = 0; sa < 3; ++sa) {
    if (!((kClassSigns[a] >> sa) & 1)) continue;
    for (uint32_t sb = 0; sb < 3; ++sb) {
      if (!((kClassSigns[b] >> sb) & 1)) continue;
      const int32_t r = SignRelation(sa, sb, code);
      if (r == 0 || (answer >= 0 && answer != r)) return 0;
      answer = r;
    }
  }
  return answer < 0 ? 0 : answer;
}

// ---- selects ----

bool ValueContext::SelectBySignClass(int32_t component) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  const uint32_t code = IrInst::CompareCode(I);
  int32_t pick = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k) || (component >= 0 && int32_t(k) != component)) continue;
    bool ok = false;
    const int32_t cls = SourceSignClass(1, k, &ok);
    const int32_t z = ok ? ConditionByClasses(cls, code, 3) : 0;
    if (z == 0 || (pick && z != pick)) return false;
    pick = z;
  }
  if (!pick) return false;
  const uint32_t source = pick == 1 ? 2 : 3;
  if (component < 0) {
    ReplaceByMovOfSource(source);
    return true;
  }
  const uint32_t k = uint32_t(component);
  if (SplitForComponent(k)) {
    ReplaceByMovOfSource(source);
    return true;
  }
  if (I->HasOutputModifier() || I->SourceHasModifier(source)) return false;
  const int32_t v = values[source][k];
  if (IsConst(v)) foldedConst[k] = ConstByNumber(c, v);
  else knownValue[k] = ValueByNumber(c, v);
  return true;
}

bool ValueContext::SelectOfSame() {
  IrInst* I = instruction;
  if (!SourcesEqualOnWritten(2, 3)) return false;
  if (I->SourceNeg(2) != I->SourceNeg(3) || I->SourceAbs(2) != I->SourceAbs(3)) return false;
  ReplaceByMovOfSource(2);
  return true;
}

bool ValueContext::SelectOfSameComponent(uint32_t k) {
  IrInst* I = instruction;
  if (!Written(k) || !SameValueInComponent(k, 2, 3)) return false;
  if (I->SourceNeg(2) != I->SourceNeg(3) || I->SourceAbs(2) != I->SourceAbs(3)) return false;
  if (SplitForComponent(k)) {
    ReplaceByMovOfSource(2);
    return true;
  }
  if (I->SourceHasModifier(3) || I->HasOutputModifier()) return false;
  const int32_t v = values[3][k];
  if (IsConst(v)) foldedConst[k] = ConstByNumber(*context, v);
  else knownValue[k] = ValueByNumber(*context, v);
  return true;
}

// cmp(-x, -x, x) and its forms: a select by sign between a value and its negation is |x|.
bool ValueContext::SelectOfAbs() {
  IrInst* I = instruction;
  const uint32_t code = IrInst::CompareCode(I);
  if (code != 2 && code != 3) return false;
  const ChipInfo* t = context->target;
  if (!t || !t->SupportsAbsModifier()) return false;
  if (!SourcesEqualOnWritten(2, 3) || !SourcesEqualOnWritten(3, 1)) return false;
  for (uint32_t j = 1; j <= 3; ++j)
    if (I->SourceAbs(j)) return false;
  const bool n1 = I->SourceNeg(1), n2 = I->SourceNeg(2), n3 = I->SourceNeg(3);
  bool negate;
  if (n1 && n2 && !n3) negate = false;
  else if (n1 && !n2 && n3) negate = true;
  else if (!n1 && !n2 && n3) negate = false;
  else return false;
  ReplaceByMovOfSource(2);
  I->SetSourceAbs(1, true);
  I->SetSourceNeg(1, negate);
  RebuildKey();
  return true;
}

// ---- set-like compares ----

bool ValueContext::FoldCompareByClasses() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  const OpcodeInfo* d = c.OpcodeInfoOf(I->Opcode());
  if (!d) return false;
  const uint32_t code = IrInst::CompareCode(I);
  ComponentValues frame;
  std::memset(&frame, 0, sizeof(frame));
  for (uint8_t& f : frame.flags) f = 1;
  bool any = false;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k)) continue;
    bool ok1 = false, ok2 = false;
    const int32_t a = SourceSignClass(1, k, &ok1);
    const int32_t b = SourceSignClass(2, k, &ok2);
    const int32_t r = ok1 && ok2 ? ConditionByClasses(a, code, b) : 0;
    if (r == 0) return false;
    uint32_t out[4] = {};
    d->EncodeBool(out, r == 1);
    frame.values[k] = out[0];
    frame.flags[k] = 0;
    any = true;
  }
  if (!any) return false;
  // The values are the compare's own, before its output scale, which the move keeps and applies.
  if (!MaterialiseConstantResult(&frame)) return false;
  RebuildKey();
  return true;
}

bool ValueContext::CompareOfSameComponent(uint32_t k) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (!Written(k) || !SameValueInComponent(k, 1, 2)) return false;
  if (I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  OpcodeInfo* d = const_cast<OpcodeInfo*>(c.OpcodeInfoOf(I->Opcode()));
  uint32_t result = 0;
  const uint32_t zeros[4] = {0, 0, 0, 0};
  if (!d || !d->FoldComponent(&result, zeros, c)) return false;
  foldedConst[k] = ConstValueRecord(c, result);
  return true;
}

bool ValueContext::FoldCompareOfSame() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (!AllComponentsSame(1, 2)) return false;
  if (I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  OpcodeInfo* d = const_cast<OpcodeInfo*>(c.OpcodeInfoOf(I->Opcode()));
  uint32_t result = 0;
  const uint32_t zeros[4] = {0, 0, 0, 0};
  if (!d || !d->FoldComponent(&result, zeros, c)) return false;
  const uint32_t patterns[4] = {result, result, result, result};
  return ReplaceByMovOfLiteral(patterns) != nullptr;
}

bool ValueContext::CompareConstSources(uint32_t k) {
  CompileContext& c = *context;
  if (!Written(k) || !IsConst(values[1][k]) || !IsConst(values[2][k])) return false;
  const uint32_t a = Pattern(values[1][k]), b = Pattern(values[2][k]);
  if (a == kNoPattern || b == kNoPattern) return false;
  foldedConst[k] = ConstValueRecord(c, CompareConstPatterns(instruction, a, b) ? kOneBits : 0);
  return true;
}

// ---- if conditions ----

// A decided condition reads "literal equal to zero": 0.0 is true, 1.0 false.
bool ValueContext::SetIfConditionConst(const uint32_t* patterns) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  const bool two = I->Opcode() == 134;
  I->sourceCount = 1;
  if (!BindLiteralSource(I, 1, patterns, 2, kSelIdentity, c)) return false;
  if (slotCapacity > 1) sourceDefs[1] = I->SourceDef(1);
  if (two) {
    const uint32_t zero[4] = {0, 0, 0, 0};
    I->EnsureOperand(2);
    I->sourceCount = 2;
    if (!BindLiteralSource(I, 2, zero, 2, kSelIdentity, c)) return false;
    if (slotCapacity > 2) sourceDefs[2] = I->SourceDef(2);
  }
  I->classData[0] = 0;
  RebuildKey();
  return true;
}

namespace {

// The pattern of each written component's decision, or false when one is open.
template <typename Decide>
bool DecidePatterns(ValueContext* v, uint32_t* patterns, Decide decide) {
  bool any = false;
  for (uint32_t k = 0; k < 4; ++k) {
    patterns[k] = 0;
    if (!v->Written(k)) continue;
    const int32_t r = decide(k);
    if (r != 1 && r != 2) return false;
    patterns[k] = r == 1 ? 0 : kOneBits;
    any = true;
  }
  return any;
}

bool AllSame(const ValueContext* v, const uint32_t* patterns) {
  int32_t first = -1;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!v->Written(k)) continue;
    if (first < 0) first = int32_t(patterns[k]);
    else if (uint32_t(first) != patterns[k]) return false;
  }
  return first >= 0;
}

uint32_t FirstWritten(const ValueContext* v, const uint32_t* patterns) {
  for (uint32_t k = 0; k < 4; ++k)
    if (v->Written(k)) return patterns[k];
  return 0;
}

}  // namespace

bool ValueContext::FinishIfFold(const uint32_t* patterns) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (AllSame(this, patterns) && I->block && I->block->IsIfHeader() && c.OptionOn(17)) FoldIfBranch(FirstWritten(this, patterns));
  SetIfConditionConst(patterns);
  return true;
}

// The header records which arm always runs. The arm that never runs stays in the graph with its
// phi operands until region clean-up removes it: taking it out here, during renaming, would leave
// the join reading the header's values instead of the taken arm's.
void ValueContext::FoldIfBranch(uint32_t value) {
  IrBlock* b = instruction->block;
  if (!b || !b->IsIfHeader()) return;
  static_cast<IfHeaderBlock*>(b)->decidedArm = value == 0 ? 1 : 2;
}

// Codes 6 and 7 compare bits, and class 3 holds -0.0 as well as 0: a constant decides by its bits,
// any other value of class 3 is left open.
bool ValueContext::FoldIfOnZero() {
  const uint32_t code = IrInst::CompareCode(instruction);
  uint32_t patterns[4];
  const bool decided = DecidePatterns(this, patterns, [&](uint32_t k) {
    if (code >= 6 && code <= 7 && IsConst(values[1][k])) {
      const uint32_t p = Pattern(values[1][k]);
      if (p == kNoPattern) return 0;
      return (p == 0) == (code == 6) ? 1 : 2;
    }
    bool ok = false;
    const int32_t cls = SourceSignClass(1, k, &ok);
    if (code >= 6 && cls == 3) return 0;
    return ok ? ConditionByClasses(cls, code, 3) : 0;
  });
  return decided && FinishIfFold(patterns);
}

bool ValueContext::FoldIfOfTwo() {
  IrInst* I = instruction;
  const uint32_t code = IrInst::CompareCode(I);
  uint32_t patterns[4];
  const bool decided = DecidePatterns(this, patterns, [&](uint32_t k) {
    if (IsConst(values[1][k]) && IsConst(values[2][k])) {
      const uint32_t a = Pattern(values[1][k]), b = Pattern(values[2][k]);
      if (a == kNoPattern || b == kNoPattern) return 0;
      return CompareConstPatterns(I, a, b) ? 1 : 2;
    }
    bool ok1 = false, ok2 = false;
    const int32_t a = SourceSignClass(1, k, &ok1);
    const int32_t b = SourceSignClass(2, k, &ok2);
    if (code >= 6 && (a == 3 || b == 3)) return 0;  // a zero of either sign
    return ok1 && ok2 ? ConditionByClasses(a, code, b) : 0;
  });
  return decided && FinishIfFold(patterns);
}

bool ValueContext::FoldIfOfSame() {
  IrInst* I = instruction;
  if (!SourcesEqualOnWritten(1, 2)) return false;
  if (I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  const uint32_t code = IrInst::CompareCode(I);
  uint32_t patterns[4];
  if (!DecidePatterns(this, patterns, [&](uint32_t) { return ConditionByClasses(3, code, 3); })) return false;
  return SetIfConditionConst(patterns);
}

// Every target keeps every compare code, so the code stays; the question is still asked.
bool ValueContext::RefineIfCompareCode() {
  IrInst* I = instruction;
  const ChipInfo* t = context->target;
  if (!t || t->CompareCodeSupported(IrInst::CompareCode(I))) return false;
  int32_t cls = -1;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k)) continue;
    if (!IsConst(values[2][k]) || Pattern(values[2][k]) != 0) return false;
    bool ok = false;
    const int32_t s = SourceSignClass(1, k, &ok);
    if (!ok || (cls >= 0 && s != cls)) return false;
    cls = s;
  }
  if (cls < 0) return false;
  const uint32_t refined = t->RefineCompareCode(IrInst::CompareCode(I), cls);
  if (refined == IrInst::CompareCode(I)) return false;
  IrInst::SetCompareCode(I, refined);
  RebuildKey();
  return true;
}

// ---- branch facts ----

namespace {

constexpr uint32_t kFactZero = 1;
constexpr uint32_t kFactNotZero = 2;
constexpr uint32_t kModeInteger = 0x10;
// Bits 8-11 of a walk's mode count the phis and headers it has passed; the walk stops at the limit.
constexpr uint32_t kModeDepthShift = 8;
constexpr uint32_t kFactDepthLimit = 6;

const ValueContext* NumberedOwn(const IrInst* d, const CompileContext& c) {
  if (!d || !d->TestFlag(kInstLinked)) return nullptr;
  const GrowArray* list = d->valueContexts[c.UseAltValueLists() ? 1 : 0];
  const auto* v = list && list->size ? reinterpret_cast<const ValueContext*>(list->data[0]) : nullptr;
  return v && v->numbered ? v : nullptr;
}

// The context source j of I reads now: a fact already holding there, else the definition's own.
const ValueContext* ReadContext(IrInst* I, uint32_t j, const CompileContext& c) {
  const ValueContext* own = NumberedOwn(I, c);
  if (const ValueContext* f = own ? own->FactContext(j) : nullptr) return f;
  return NumberedOwn(I->SourceDef(j), c);
}

// What the fact makes of a known sign class.
int32_t SignUnderFact(int32_t s, uint32_t fact) {
  if (fact == kFactZero) return 3;
  switch (s) {
    case 2: return 1;  // not positive and not zero
    case 5: return 6;  // not negative and not zero
    case 1: case 6: return s;
    default: return 4;
  }
}

// The branch's own view of base: the fact written into the components of mask. A float compare
// with zero also holds for -0.0, so only an integer compare makes the value the constant 0.
ValueContext* BranchFactContext(const ValueContext* base, uint32_t mask, uint32_t fact, bool integer,
                                const uint32_t* constants, CompileContext& c) {
  ValueContext* v = base->CloneFull();
  if (!v) return nullptr;
  const bool integerDef = base->instruction && c.OpPropHasAny(base->instruction->Opcode(), 0x4000);
  for (uint32_t k = 0; k < 4; ++k) {
    if (!((mask >> k) & 1u)) continue;
    if (constants) {
      ConstValue* r = ConstValueRecord(c, constants[k]);
      if (!r) return nullptr;
      v->dest.value[k] = r->number;
      v->dest.sign[k] = 0;
      continue;
    }
    if (fact == kFactZero && integer) {
      ConstValue* r = ConstValueRecord(c, 0);
      if (!r) return nullptr;
      v->dest.value[k] = r->number;
    }
    // The class is read in the kind of the value's definition: bits that are not zero may be -0.0
    // to a float, and a float zero may be the negative integer 0x80000000.
    const bool holds = integer ? fact == kFactZero || integerDef : fact == kFactNotZero || !integerDef;
    if (holds) v->dest.sign[k] = SignUnderFact(v->dest.sign[k], fact);
  }
  return v;
}

// The fact reaches block through reg only while reg's newest value is the definition.
void QueueFact(ValueTables* t, IrBlock* block, VirtualReg* reg, ValueContext* v) {
  if (!reg || !v || !v->instruction) return;
  const auto* newest = reinterpret_cast<const ValueContext*>(reg->NewestValue());
  if (!newest || newest->instruction != v->instruction) return;
  for (uint32_t k = 0; k + 2 < t->branchFacts->size; k += 3)
    if (t->branchFacts->data[k] == reinterpret_cast<uintptr_t>(block) &&
        t->branchFacts->data[k + 1] == reinterpret_cast<uintptr_t>(reg)) {
      // Two facts on one value both hold: a known constant wins, then a known sign.
      auto* held = reinterpret_cast<ValueContext*>(t->branchFacts->data[k + 2]);
      if (held->instruction != v->instruction) return;
      for (uint32_t m = 0; m < 4; ++m) {
        if (!held->IsConst(held->dest.value[m]) && v->IsConst(v->dest.value[m])) {
          held->dest.value[m] = v->dest.value[m];
          held->dest.sign[m] = v->dest.sign[m];
        } else if (held->dest.sign[m] == 0 && !held->IsConst(held->dest.value[m])) {
          held->dest.sign[m] = v->dest.sign[m];
        }
      }
      return;
    }
  t->branchFacts->Append(reinterpret_cast<uintptr_t>(block));
  t->branchFacts->Append(reinterpret_cast<uintptr_t>(reg));
  t->branchFacts->Append(reinterpret_cast<uintptr_t>(v));
}

// The components of source j's definition that the components in mask of I read; false when
// one reads no component of it.
bool ReadComponents(const IrInst* I, uint32_t j, uint32_t mask, uint32_t* read) {
  const IrOperand* op = I->Operand(j);
  if (!op) return false;
  *read = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!((mask >> k) & 1u)) continue;
    if (op->selector[k] > 3) return false;
    *read |= 1u << op->selector[k];
  }
  return *read != 0;
}

// Whether a constant pattern can be the compared value under the fact: zero means 0 for an
// integer test and either zero for a float one; NaN is never zero.
bool PatternFitsFact(uint32_t p, uint32_t fact, bool integer) {
  const bool zero = integer ? p == 0 : (p & 0x7FFFFFFFu) == 0;
  return fact == kFactZero ? zero : !zero;
}

// The phi's source whose edge the fact decides: the one source left when every other holds, in
// some compared component, a constant the fact excludes. 0 when none is decided.
uint32_t PhiConstEdge(const IrInst* phi, uint32_t mask, uint32_t fact, bool integer, const CompileContext& c) {
  const ValueContext* v = NumberedOwn(phi, c);
  if (!v || !mask || phi->sourceCount < 2 || phi->sourceCount >= kValueSlots) return 0;
  uint32_t open = 0, edge = 0;
  for (uint32_t j = 1; j <= phi->sourceCount; ++j) {
    bool excluded = false;
    for (uint32_t k = 0; k < 4 && !excluded; ++k) {
      if (!((mask >> k) & 1u) || !v->IsConst(v->values[j][k])) continue;
      const uint32_t p = v->Pattern(v->values[j][k]);
      excluded = p != kNoPattern && !PatternFitsFact(p, fact, integer);
    }
    if (!excluded) ++open, edge = j;
  }
  return open == 1 ? edge : 0;
}

// Whether the edge from predecessor p into the footer of h leaves h's true arm (1), its false arm
// (2), or neither can be told (0).
uint32_t ArmOfEdge(IfHeaderBlock* h, IrBlock* footer, IrBlock* p) {
  for (uint32_t s = 0; s < 2; ++s) {
    IrBlock* head = h->Successor(s);
    if (!head || head == h) return 0;
    if (head == footer ? p == h : (head->PredecessorCount() == 1 && head->Dominates(p))) return s + 1;
  }
  return 0;
}

// The definitions a branch fact walks through: a phi, ixor, ine, and an if on zero with an
// equality code.
bool IsConditionSource(const IrInst* i) {
  if (!i) return false;
  const uint32_t op = i->Opcode();
  if (i->IsPhi() || op == 197 || op == 210) return true;
  if (op != 135) return false;
  const uint32_t code = IrInst::CompareCode(i);
  return code == 0 || code == 1 || code == 6 || code == 7;
}

// Slot j of the numbered context holds a known constant in every compared component.
bool SourceMatchesConsts(const ValueContext* dv, uint32_t j, uint32_t mask) {
  for (uint32_t k = 0; k < 4; ++k)
    if (((mask >> k) & 1u) && (!dv->IsConst(dv->values[j][k]) || dv->Pattern(dv->values[j][k]) == kNoPattern))
      return false;
  return true;
}

}  // namespace

bool ValueContext::RecordBranchFacts() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  ValueTables* t = c.graph ? c.graph->valueTables : nullptr;
  // Facts are taken by renaming only; outside it there is no branch block to hand them to.
  if (!c.OptionOn(12) || I->Opcode() != 135 || !IsConditionSource(I) || !t || !t->branchFacts) return false;
  IrBlock* b = I->block;
  if (!b || !b->IsIfHeader() || static_cast<IfHeaderBlock*>(b)->condition != I || b->SuccessorCount() != 2)
    return false;
  const uint32_t code = IrInst::CompareCode(I);
  uint32_t onTrue;
  if (code == 0 || code == 6) onTrue = kFactZero;
  else if (code == 1 || code == 7) onTrue = kFactNotZero;
  else return false;
  if (I->SourceHasModifier(1) || !I->SourceDef(1)) return false;
  uint32_t mask = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (Written(k)) mask |= 1u << k;
  uint32_t read = 0;
  if (!ReadComponents(I, 1, mask, &read)) return false;
  const uint32_t mode = read | (code >= 6 ? kModeInteger : 0);
  bool any = false;
  for (uint32_t s = 0; s < 2; ++s) {
    IrBlock* arm = b->Successor(s);
    // A block that another path also reaches does not know the fact.
    if (!arm || arm->PredecessorCount() != 1) continue;
    PropagateBranchFact(I, scopeIndex, lowestScope, mode, arm, s == 0 ? onTrue : kFactZero + kFactNotZero - onTrue, c);
    any = true;
  }
  return any;
}

void ValueContext::PropagateBranchFact(IrInst* I, int32_t scopeIndex, int32_t lowestScope, uint32_t mode,
                                       IrBlock* block, uint32_t fact, CompileContext& c) {
  ValueTables* t = c.graph ? c.graph->valueTables : nullptr;
  if (!t || !t->branchFacts) return;
  bool integer = (mode & kModeInteger) != 0;
  const uint32_t depth = (mode >> kModeDepthShift) & 0xFu;
  uint32_t mask = mode & 0xFu;
  IrInst* user = I;
  uint32_t slot = 1;
  // Each step restates the fact for one source of user; a bounded walk, as a chain may be long.
  for (uint32_t step = 0; step < 8 && user && mask; ++step) {
    IrInst* d = user->SourceDef(slot);
    const ValueContext* base = ReadContext(user, slot, c);
    if (!d || !base || base->instruction != d) return;
    if (ValueContext* v = BranchFactContext(base, mask, fact, integer, nullptr, c)) {
      QueueFact(t, block, user->OperandReg(slot), v);
      if (d->OperandReg(0) != user->OperandReg(slot)) QueueFact(t, block, d->OperandReg(0), v);
    }
    if (d->IsPhi()) {
      ApplyPhiBranchFact(d, block, mask | (integer ? kModeInteger : 0), fact, depth + 1, c);
      return;
    }
    // An integer exclusive-or with constants is zero exactly where its other operand equals them;
    // an integer not-equal, whose results are 0 and all ones, is so under a float test too.
    if (!IsConditionSource(d) || d->Opcode() == 135 || (d->Opcode() == 197 && !integer)) return;
    if (d->clamp || d->outputScale) return;
    const ValueContext* dv = NumberedOwn(d, c);
    if (!dv) return;
    uint32_t other = 0, constants[4] = {0, 0, 0, 0};
    for (uint32_t j = 1; j <= 2 && !other; ++j)
      if (SourceMatchesConsts(dv, j, mask)) other = 3 - j;
    if (!other || d->SourceHasModifier(other) || !d->SourceDef(other)) return;
    uint32_t read = 0;
    if (!ReadComponents(d, other, mask, &read)) return;
    for (uint32_t k = 0; k < 4; ++k)
      if ((mask >> k) & 1u) constants[d->Operand(other)->selector[k]] = dv->Pattern(dv->values[3 - other][k]);
    // Two components reading one component of the operand must agree on its constant.
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t m = k + 1; m < 4; ++m)
        if (((mask >> k) & (mask >> m) & 1u) && d->Operand(other)->selector[k] == d->Operand(other)->selector[m] &&
            dv->Pattern(dv->values[3 - other][k]) != dv->Pattern(dv->values[3 - other][m]))
          return;
    const ValueContext* ob = ReadContext(d, other, c);
    if (!ob || ob->instruction != d->SourceDef(other)) return;
    // Past either step the operand is compared bit for bit.
    integer = true;
    if (fact == kFactZero) {
      if (ValueContext* v = BranchFactContext(ob, read, fact, integer, constants, c)) {
        QueueFact(t, block, d->OperandReg(other), v);
        if (d->SourceDef(other)->OperandReg(0) != d->OperandReg(other))
          QueueFact(t, block, d->SourceDef(other)->OperandReg(0), v);
      }
      return;
    }
    // Not zero: the operand differs from the constants, which says something only of zeros.
    for (uint32_t k = 0; k < 4; ++k)
      if (((read >> k) & 1u) && constants[k] != 0) return;
    user = d;
    slot = other;
    mask = read;
  }
  (void)scopeIndex;
  (void)lowestScope;
}

// The fact about phi tells which edge its value came in by when the other sources hold constants
// it excludes. On that edge every phi of the block took its source there: a constant source
// becomes that phi's value in the branch block; a phi source learns the same fact in turn. When
// the block closes an if on zero, the edge also tells which arm ran, and so what that header's
// compared value was.
void ValueContext::ApplyPhiBranchFact(IrInst* phi, IrBlock* block, uint32_t mode, uint32_t fact, uint32_t depth,
                                      CompileContext& c) {
  ValueTables* t = c.graph ? c.graph->valueTables : nullptr;
  IrBlock* join = phi ? phi->block : nullptr;
  if (!t || !t->branchFacts || !join || depth > kFactDepthLimit) return;
  const bool integer = (mode & kModeInteger) != 0;
  const uint32_t mask = mode & 0xFu;
  const uint32_t e = PhiConstEdge(phi, mask, fact, integer, c);
  if (!e || join->PredecessorCount() != phi->sourceCount) return;
  for (IrInst* q = join->startMarker->NextInst(); q && q != join->endMarker; q = q->NextInst()) {
    if (!q->TestFlag(kInstLinked) || !q->IsPhi() || q->sourceCount != phi->sourceCount) continue;
    const ValueContext* qv = NumberedOwn(q, c);
    if (!qv) continue;
    ValueContext* v = nullptr;
    for (uint32_t k = 0; k < 4; ++k) {
      if (!qv->Written(k) || !qv->IsConst(qv->values[e][k])) continue;
      if (!v && !(v = qv->CloneFull())) return;
      v->dest.value[k] = qv->values[e][k];
      v->dest.sign[k] = 0;
    }
    if (v) QueueFact(t, block, q->OperandReg(0), v);
  }
  // The value phi holds here is its source e's: a phi there knows the fact too.
  uint32_t read = 0;
  IrInst* d = phi->SourceDef(e);
  if (d && d->IsPhi() && d != phi && !phi->SourceHasModifier(e) && ReadComponents(phi, e, mask, &read))
    ApplyPhiBranchFact(d, block, read | (integer ? kModeInteger : 0), fact, depth + 1, c);
  if (!join->IsIfFooter() || join->PredecessorCount() != 2) return;
  IfHeaderBlock* h = static_cast<IfFooterBlock*>(join)->header;
  IrInst* cond = h && h->footer == join ? h->condition : nullptr;
  if (!cond || !cond->TestFlag(kInstLinked) || cond->Opcode() != 135 || cond->block != h ||
      cond->SourceHasModifier(1) || !cond->SourceDef(1) || h->SuccessorCount() != 2)
    return;
  const uint32_t code = IrInst::CompareCode(cond);
  if (code != 0 && code != 1 && code != 6 && code != 7) return;
  const uint32_t arm = ArmOfEdge(h, join, join->Predecessor(e - 1));
  if (!arm) return;
  // The true arm ran exactly where the condition held.
  const bool holds = arm == 1;
  const bool zero = (code == 0 || code == 6) == holds;
  uint32_t written = 0, compared = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (cond->DestWritesComponent(k)) written |= 1u << k;
  if (!ReadComponents(cond, 1, written, &compared)) return;
  PropagateBranchFact(cond, 0, 0, compared | (code >= 6 ? kModeInteger : 0) | ((depth + 1) << kModeDepthShift), block,
                      zero ? kFactZero : kFactNotZero, c);
}
