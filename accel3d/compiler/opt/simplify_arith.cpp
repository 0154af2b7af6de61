// Arithmetic rules of the simplifier: identities with 0, 1 and -1, powers of two as output
// scales, max and min of a value with itself, its negation, or decided by sign classes.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "output_scale.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "value_context.h"

namespace {
// Replaces arithmetic whose result is already decided by its sources with moves, literals, scaled
// moves or shorter opcodes. The rules work on the one instruction of a ValueContext and compare
// value numbers, so a constant is recognised by the number of its record. A whole-instruction rule
// needs its condition on the written components together, while a per-component rule splits
// component k off and rewrites it or, where it can, puts a known constant in foldedConst. A true
// result means that the rule applied, which for a single component can leave the instruction
// itself unchanged. RebuildKey follows direct edits of the opcode, modifiers or selectors.
constexpr uint32_t kOneBits = 0x3F800000u, kMinusOneBits = 0xBF800000u, kNegZero = 0x80000000u;
// Value number of the constant with bit pattern p, or 0 when there is no record for it.
int32_t Num(CompileContext& c, uint32_t p) {
  ConstValue* r = ConstValueRecord(c, p);
  return r ? r->number : 0;
}
// Without a target no scale is accepted, so the rules that fold a factor into the output scale do
// nothing.
bool AcceptsScale(CompileContext& c, int32_t code, uint32_t opcode) {
  return c.target && c.target->AcceptsOutputScale(code, opcode, c);
}
bool SplitOn(CompileContext& c) { return c.OptionOn(72) || c.OptionOn(96); }
}  // namespace

// Component k split off under option 72 or 96; false when the instruction still writes others
// (in SSA form, or a destination that may not be split), so only the record applies.
bool ValueContext::SplitForComponent(uint32_t k) {
  if (!SplitOn(*context)) return false;
  SplitComponent(k);
  // Checked after the split attempt, because the callers go on to replace the whole instruction:
  // that is right only if k is the one component it still writes.
  return instruction->DestWriteCount() == 1 && Written(k);
}

bool ValueContext::MulByZero() {
  CompileContext& c = *context;
  // Both zero patterns match, in either source, and the result is the +0.0 literal in both cases.
  for (uint32_t i = 1; i <= 2; ++i)
    if (SourceIsConstOnWritten(Num(c, 0), i) || SourceIsConstOnWritten(Num(c, kNegZero), i)) {
      const uint32_t zero[4] = {0, 0, 0, 0};
      return ReplaceByMovOfLiteral(zero) != nullptr;
    }
  return false;
}

// The first pass looks for 1.0 in both sources and the second for -1.0, so x * 1 becomes x and x *
// -1 becomes -x.
bool ValueContext::MulByOne() {
  CompileContext& c = *context;
  for (uint32_t pass = 0; pass < 2; ++pass)
    for (uint32_t i = 1; i <= 2; ++i) {
      if (!SourceIsConstOnWritten(Num(c, pass ? kMinusOneBits : kOneBits), i)) continue;
      uint32_t o = 3 - i;
      // Saved before the replacement, which moves the kept source into slot 1 and leaves no slot o
      // to ask.
      bool neg = instruction->SourceNeg(o);
      ReplaceByMovOfSource(o);
      // Flipping instead of setting the flag keeps -x * -1 correct: neg is true, so the move ends
      // up with plain x.
      if (pass) instruction->SetSourceNeg(1, !neg);
      RebuildKey();
      return true;
    }
  return false;
}

// Turns x * 2^n into a move of x whose output scale does the multiplying. Scale codes are
// exponents, so the factor's code is added to the one already present: an instruction with code 1
// and a factor of code 2 asks for 3.
bool ValueContext::MulByPowerOfTwo() {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    uint32_t p;
    if (!SourceUniformConst(i, &p)) continue;
    // The scale can express only the magnitude; the sign bit of p is dropped here and returned as
    // a negate on the kept source.
    uint32_t mag = p & 0x7FFFFFFFu;
    if (!OutputScaleIsPow2(mag)) continue;
    int32_t code = instruction->outputScale + OutputScaleCode(mag);
    // A refusal moves on to the other source, whose constant may lead to a code that the target
    // takes.
    if (!AcceptsScale(c, code, instruction->Opcode())) continue;
    uint32_t o = 3 - i;
    bool neg = instruction->SourceNeg(o);
    ReplaceByScaledMov(o, code);
    if (p & 0x80000000u) instruction->SetSourceNeg(1, !neg);
    RebuildKey();
    return true;
  }
  return false;
}

bool ValueContext::MadByZero() {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i)
    if (SourceIsConstOnWritten(Num(c, 0), i) || SourceIsConstOnWritten(Num(c, kNegZero), i)) {
      // If the destination already holds the addend, even the move would be redundant, so the
      // instruction is turned into a dead write.
      if (DestHoldsSource(3)) MakeDeadWrite();
      else ReplaceByMovOfSource(3);
      return true;
    }
  return false;
}

bool ValueContext::MadAddZero() {
  CompileContext& c = *context;
  if (!SourceIsConstOnWritten(Num(c, 0), 3) && !SourceIsConstOnWritten(Num(c, kNegZero), 3)) return false;
  // 262 has its own multiply counterpart, 183; the other opcodes that reach this rule become the
  // plain multiply 18.
  ReplaceByBinary(instruction->Opcode() == 262 ? 183 : 18, 1, 2);
  return true;
}

// A factor of 1.0 or -1.0 leaves an addition: a * 1 + b becomes a + b, and a * -1 + b becomes -a +
// b. The remaining factor goes to slot 1 and the addend to slot 2 of opcode 17.
bool ValueContext::MadByOne() {
  CompileContext& c = *context;
  for (uint32_t pass = 0; pass < 2; ++pass)
    for (uint32_t i = 1; i <= 2; ++i) {
      if (!SourceIsConstOnWritten(Num(c, pass ? kMinusOneBits : kOneBits), i)) continue;
      uint32_t o = 3 - i;
      ReplaceByBinary(17, o, 3);
      // The flag is read after the replacement here, from slot 1, where the remaining factor now
      // sits; the addend's sign must stay as it is.
      if (pass) instruction->SetSourceNeg(1, !instruction->SourceNeg(1));
      RebuildKey();
      return true;
    }
  return false;
}

// Equal values are not enough: the negate and absolute flags must agree too, since max(x, -x) is
// |x| and not x.
bool ValueContext::MaxMinOfSame() {
  IrInst* I = instruction;
  if (!AllComponentsSame(1, 2) || I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2))
    return false;
  ReplaceByMovOfSource(1);
  return true;
}

// max(a, a) and min(a, a) in one component: a (recorded, or a move of source 1 after a split).
bool ValueContext::MaxMinOfSameComponent(uint32_t k) {
  IrInst* I = instruction;
  if (!Written(k) || !SameValueInComponent(k, 1, 2)) return false;
  if (I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  if (SplitForComponent(k)) {
    ReplaceByMovOfSource(1);
    return true;
  }
  // With a modifier in play nothing is recorded, because the number of the bare source value would
  // not describe the modified result.
  if (!I->HasOutputModifier() && !I->SourceHasModifier(1)) foldedConst[k] = ConstByNumber(*context, values[1][k]);
  return true;
}

// The same constant reached through opposite negate flags: either source is the result.
bool ValueContext::MaxMinOfOppositesComponent(uint32_t k, bool isMax) {
  IrInst* I = instruction;
  if (!Written(k) || !SameValueInComponent(k, 1, 2) || !IsConst(values[1][k])) return false;
  if (I->SourceNeg(1) == I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  if (I->HasOutputModifier()) return true;
  const int32_t p = int32_t(Pattern(values[1][k]));
  // Reads the pattern as a signed integer, so a set sign bit makes p negative: for 0xBF800000 max
  // picks source 2 and min picks source 1.
  const uint32_t pick = isMax ? (p < 0 ? 2 : 1) : (p < 1 ? 1 : 2);
  foldedConst[k] = ConstByNumber(*context, values[pick][k]);
  return true;
}

// Uses max(x, -x) = |x| and min(x, -x) = -|x|. If the register is known to hold constants of one
// sign, a negate flag alone gives the result; otherwise the target has to support an absolute
// modifier.
bool ValueContext::MaxMinOfOpposites(bool isMax) {
  IrInst* I = instruction;
  if (!AllComponentsSame(1, 2)) return false;
  if (I->SourceNeg(1) == I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  // Constants of one sign, as source 1's register holds them: |x| or -|x| is x or -x.
  const ValueContext* P = SourceContext(this, 1);
  // -1 until a written component has been seen, then the common sign bit: 0 for positive, 1 for
  // negative.
  int32_t sign = -1;
  bool oneSign = P != nullptr;
  for (uint32_t c = 0; c < 4 && oneSign; ++c) {
    if (!Written(c)) continue;
    // The source's selector leads from the written component to the register component, whose
    // value is read there without this instruction's modifiers.
    const uint32_t s = I->Operand(1)->selector[c];
    const int32_t n = s < 4 ? P->dest.value[s] : 0;
    const int32_t bit = IsConst(n) ? int32_t(Pattern(n) >> 31) : -1;
    // A component that is not constant, or whose sign differs from the earlier ones, ends the
    // search, since one negate flag serves all components.
    oneSign = bit >= 0 && (sign < 0 || bit == sign);
    sign = bit;
  }
  if (oneSign && sign >= 0) {
    ReplaceByMovOfSource(1);
    instruction->SetSourceAbs(1, false);
    // With x = -3 the sign is 1: max sets the flag and gives 3, min clears it and gives -3. With x
    // = 3 the sign is 0, so max keeps 3 and min negates it to -3.
    instruction->SetSourceNeg(1, isMax == (sign == 1));
    RebuildKey();
    return true;
  }
  if (!context->target || !context->target->SupportsAbsModifier()) return false;
  ReplaceByMovOfSource(1);
  instruction->SetSourceAbs(1, true);
  // The negate applies on top of the absolute value, so min yields -|x|.
  instruction->SetSourceNeg(1, !isMax);
  RebuildKey();
  return true;
}

namespace {
// MAXPICK: which source max returns, from the two sources' sign classes (0: undecided).
const int8_t kMaxPick[7][7] = {{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 2, 0, 2, 2}, {0, 0, 0, 2, 0, 2, 2},
                               {0, 1, 1, 1, 0, 2, 2}, {0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0},
                               {0, 1, 1, 1, 0, 0, 0}};
}  // namespace

// Drops the comparison when the sign classes alone show which source wins. All written components
// must name the same source, because the replacement is one move.
bool ValueContext::MaxMinBySignClass(bool isMax) {
  int32_t choice = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!Written(c)) continue;
    bool ok1, ok2;
    int32_t a = SourceSignClass(1, c, &ok1), b = SourceSignClass(2, c, &ok2);
    if (!ok1 || !ok2) return false;
    // Two zeros are equal, so such a component accepts either source and does not limit the
    // choice.
    if (a == 3 && b == 3) continue;
    int32_t pick = SignTable(kMaxPick, a, b);
    // Min returns the source that max would not: for a negative source 1 and a positive source 2
    // the table says 2 and min takes 3 - 2 = 1.
    if (!isMax && pick) pick = 3 - pick;
    if (pick == 0 || (choice && pick != choice)) return false;
    choice = pick;
  }
  // The choice is still 0 if the written components were all zero against zero; source 1 then
  // serves as well as source 2.
  ReplaceByMovOfSource(choice ? uint32_t(choice) : 1);
  return true;
}

// A dot product with a vector of one 1.0 and three zeros just selects a component: with (0, 1, 0,
// 0) it is the other source's second component.
bool ValueContext::Dp4BasisVector() {
  CompileContext& c = *context;
  int32_t one = Num(c, kOneBits), zero = Num(c, 0);
  for (uint32_t s = 2; s >= 1; --s) {
    int32_t hit = -1;
    bool fits = true;
    for (uint32_t k = 0; k < 4 && fits; ++k) {
      // Only the first 1.0 is taken as the hit; a second one falls to the zero test and fails it,
      // so (1, 1, 0, 0) is rejected.
      if (values[s][k] == one && hit < 0) hit = int32_t(k);
      else if (values[s][k] != zero) fits = false;
    }
    if (fits && hit >= 0) {
      uint32_t o = 3 - s;
      // The hit is a position in the source, so the other source's selector is applied to find the
      // register component to move.
      uint32_t comp = instruction->Operand(o)->selector[hit];
      ReplaceByMovOfComponent(o, comp, instruction->outputScale);
      return true;
    }
  }
  return false;
}

// A zero in the fourth component of either source removes the fourth product, and the
// three-component opcode 27 gives the same sum.
bool ValueContext::Dp4ToDp3() {
  CompileContext& c = *context;
  int32_t zero = Num(c, 0);
  if (values[1][3] != zero && values[2][3] != zero) return false;
  instruction->SetOpcode(27);
  RebuildKey();
  return true;
}

// Per-component forms: without component splitting they only record the result.
bool ValueContext::MulByZeroComponent(uint32_t k) {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    int32_t v = values[i][k];
    if (v != Num(c, 0) && v != Num(c, kNegZero)) continue;
    // After a successful split the instruction writes k alone, so a move of the whole literal
    // touches no other component.
    if (SplitForComponent(k)) {
      const uint32_t zero[4] = {0, 0, 0, 0};
      return ReplaceByMovOfLiteral(zero) != nullptr;
    }
    // +0.0 either way, as the whole-instruction rule's literal.
    if (!instruction->HasOutputModifier()) foldedConst[k] = ConstByNumber(c, Num(c, 0));
    return true;
  }
  return false;
}

// Matches 1.0 only; a factor of -1.0 is left to the whole-instruction rule.
bool ValueContext::MulByOneComponent(uint32_t k) {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    if (values[i][k] != Num(c, kOneBits)) continue;
    uint32_t o = 3 - i;
    if (SplitForComponent(k)) {
      ReplaceByMovOfSource(o);
      return true;
    }
    if (!instruction->HasOutputModifier() && !instruction->SourceHasModifier(o)) foldedConst[k] = ConstByNumber(c, values[o][k]);
    return true;
  }
  return false;
}

bool ValueContext::MadByZeroComponent(uint32_t k) {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    int32_t v = values[i][k];
    if (v != Num(c, 0) && v != Num(c, kNegZero)) continue;
    // The destination already holds source 3 there: the component need not be written at all.
    if (SplitOn(c) && Written(k) && values[0][k] != 0 && values[0][k] == values[3][k] &&
        !instruction->HasOutputModifier() && !instruction->SourceHasModifier(3)) {
      // The instruction stays a multiply-add for its other components and merely stops writing k.
      IrInst* I = instruction;
      I->ops[0].selector[k] = 1;
      // Component k now keeps its earlier contents, so the destination register has to be a source
      // as well; the flag prevents adding a second trailing source.
      if (!I->TestFlag(kInstTrailingSource)) I->AppendSourceReg(I->OperandReg(0));
      RebuildKey();
      return true;
    }
    if (SplitForComponent(k)) {
      ReplaceByMovOfSource(3);
      return true;
    }
    if (!instruction->HasOutputModifier() && !instruction->SourceHasModifier(3)) foldedConst[k] = ConstByNumber(c, values[3][k]);
    return true;
  }
  return false;
}

// ---- Add and shift rules (asked by the add, integer add and shift hooks) ----

bool ValueContext::FloatAddZero() {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    if (!SourceIsConstOnWritten(Num(c, 0), i) && !SourceIsConstOnWritten(Num(c, kNegZero), i)) continue;
    uint32_t o = 3 - i;
    if (DestHoldsSource(o)) MakeDeadWrite();
    else ReplaceByMovOfSource(o);
    return true;
  }
  return false;
}

// Gives up on two destination cases, type 83 and a move-like instruction with type 95, before it
// looks at the addends.
bool ValueContext::IntAddZero() {
  CompileContext& c = *context;
  int32_t t = instruction->OperandRegType(0);
  if (t == 83 || (t == 95 && instruction->IsMoveLike())) return false;
  for (uint32_t i = 1; i <= 2; ++i) {
    // Only the integer 0: 0x80000000 is a real addend for integers.
    if (!SourceIsConstOnWritten(Num(c, 0), i)) continue;
    uint32_t o = 3 - i;
    if (DestHoldsSource(o)) MakeDeadWrite();
    else ReplaceByMovOfSource(o);
    return true;
  }
  return false;
}

// Tests the shift count in source 2 only; a zero in source 1 is not handled here.
bool ValueContext::ShiftByZero() {
  if (!SourceIsConstOnWritten(Num(*context, 0), 2)) return false;
  if (DestHoldsSource(1)) MakeDeadWrite();
  else ReplaceByMovOfSource(1);
  return true;
}

namespace {
// x + -x is 0 only for a finite x (an infinity gives NaN): a range class bounds the value.
bool KnownFinite(const ValueContext* v, uint32_t c) {
  bool ok = false;
  // Asking about source 1 is enough, since the callers have already found the same value in both
  // sources. The call fills ok before the right side of && reads it.
  return v->SourceRangeClass(1, c, &ok) != 0 && ok;
}
}  // namespace

bool ValueContext::AddOppositeIsZero() {
  IrInst* I = instruction;
  if (!AllComponentsSame(1, 2)) return false;
  for (uint32_t c = 0; c < 4; ++c)
    if (Written(c) && (IsConst(values[1][c]) || !KnownFinite(this, c))) return false;  // constants fold instead
  // One source must be negated and the other not, with equal absolute flags; otherwise the sum is
  // x + x or mixes x with |x|.
  if (I->SourceNeg(1) == I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  const uint32_t zero[4] = {0, 0, 0, 0};
  return ReplaceByMovOfLiteral(zero) != nullptr;
}

// Does more than test: on a match it rewrites the split component or records the other addend's
// constant.
bool ValueContext::IsAddZeroPerComponent(uint32_t k, bool integer) {
  CompileContext& c = *context;
  if (!Written(k)) return false;
  for (uint32_t i = 1; i <= 2; ++i) {
    const int32_t v = values[i][k];
    // For integers only pattern 0 counts, while a float addend may also be -0.0.
    if (v != Num(c, 0) && (integer || v != Num(c, kNegZero))) continue;
    const uint32_t o = 3 - i;
    if (SplitForComponent(k)) {
      ReplaceByMovOfSource(o);
      return true;
    }
    if (!instruction->HasOutputModifier() && !instruction->SourceHasModifier(o)) foldedConst[k] = ConstByNumber(c, values[o][k]);
    return true;
  }
  return false;
}

bool ValueContext::AddOppositeIsZeroComponent(uint32_t k) {
  IrInst* I = instruction;
  if (!Written(k) || !SameValueInComponent(k, 1, 2) || IsConst(values[1][k]) || !KnownFinite(this, k)) return false;
  if (I->SourceNeg(1) == I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  if (SplitForComponent(k)) {
    const uint32_t zero[4] = {0, 0, 0, 0};
    return ReplaceByMovOfLiteral(zero) != nullptr;
  }
  // x itself is unknown, but the sum is a constant, so it can be recorded even without a split.
  if (!I->HasOutputModifier()) foldedConst[k] = ConstValueRecord(*context, 0);
  return true;
}

bool ValueContext::AddSameIsDoubleComponent(uint32_t k) {
  IrInst* I = instruction;
  if (!Written(k) || !SameValueInComponent(k, 1, 2)) return false;
  if (I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return false;
  const int32_t code = I->outputScale + 1;
  // The target is asked first, so a refused scale does not leave the instruction split for
  // nothing. Without a split there is no constant to record, and the rule fails.
  if (!AcceptsScale(*context, code, I->Opcode()) || !SplitForComponent(k)) return false;
  ReplaceByScaledMov(2, code);
  return true;
}

// x + x is x with the output scale raised by one step: with a code of 1 already present, 2 * (x +
// x) becomes x with code 2, which is 4x.
bool ValueContext::AddSameIsDouble() {
  IrInst* I = instruction;
  if (!AllComponentsSame(1, 2) || I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2))
    return false;
  int32_t code = I->outputScale + 1;
  if (!AcceptsScale(*context, code, I->Opcode())) return false;
  ReplaceByScaledMov(2, code);
  return true;
}

// ---- Multiply-add of two constants and dot-product rules ----

bool ValueContext::MadOfConstants() {
  CompileContext& c = *context;
  ComponentValues products;
  std::memset(&products, 0, sizeof(products));
  uint32_t selector = kSelIdentity;
  bool any = false;
  for (uint32_t k = 0; k < 4; ++k) {
    products.flags[k] = 1;
    if (!Written(k)) {
      // Byte k of the selector gets 4, which names no component, so the literal need not supply a
      // value there. For k = 1, bits 8 to 15 are replaced.
      selector = (selector & ~(0xFFu << (8 * k))) | (4u << (8 * k));
      continue;
    }
    if (!IsConst(values[1][k]) || !IsConst(values[2][k])) return false;
    float a, b;
    uint32_t pa = Pattern(values[1][k]), pb = Pattern(values[2][k]);
    std::memcpy(&a, &pa, 4);
    std::memcpy(&b, &pb, 4);
    // The exact product of two floats has at most 48 significant bits, so the wider type keeps it
    // whole and rounding happens once, in the conversion to float.
    float p = float((long double)a * (long double)b);
    uint32_t bits;
    std::memcpy(&bits, &p, 4);
    products.Set(k, bits);
    any = true;
  }
  if (!any || !c.target) return false;
  // Passed by address and so open to change; the second attempt starts again from the untouched
  // selector.
  uint32_t sel = selector;
  bool negate = false;
  IrInst* lit = c.target->MaterializeConstant(c.graph, &products, &sel);
  // If the products cannot be provided, their negatives may be: for 2 * 3 the second attempt asks
  // for -6 and has the add negate it.
  if (!lit) {
    ComponentValues negated = products;
    for (uint32_t k = 0; k < 4; ++k) negated.values[k] ^= 0x80000000u;
    sel = selector;
    lit = c.target->MaterializeConstant(c.graph, &negated, &sel);
    negate = true;
  }
  if (!lit) return false;
  ReplaceMadByAdd(lit, sel, negate);
  return true;
}

// Like the four-component rule, but the single non-zero entry may also be a power of two, which
// goes into the output scale. The fourth component is not looked at.
bool ValueContext::Dp3BasisVector() {
  CompileContext& c = *context;
  int32_t zero = Num(c, 0);
  for (uint32_t s = 2; s >= 1; --s) {
    if (!IsConst(values[s][0]) || !IsConst(values[s][1]) || !IsConst(values[s][2])) continue;
    for (uint32_t row = 0; row < 3; ++row) {
      bool others = true;
      for (uint32_t k = 0; k < 3; ++k)
        if (k != row && values[s][k] != zero) others = false;
      if (!others) continue;
      uint32_t f = Pattern(values[s][row]);
      uint32_t o = 3 - s;
      uint32_t comp = instruction->Operand(o)->selector[row];
      if (f == kOneBits) {
        ReplaceByMovOfComponent(o, comp, instruction->outputScale);
        return true;
      }
      if (OutputScaleIsPow2(f)) {
        int32_t code = instruction->outputScale + OutputScaleCode(f);
        // The scale is checked for opcode 48, the move that takes over, and not for the dot
        // product being removed.
        if (AcceptsScale(c, code, 48)) {
          ReplaceByMovOfComponent(o, comp, code);
          return true;
        }
      }
    }
  }
  return false;
}

bool ValueContext::DotByPowerOfTwo() {
  CompileContext& c = *context;
  IrInst* I = instruction;
  for (uint32_t i = 1; i <= 2; ++i) {
    uint32_t p;
    if (!DotSourceConst(i, &p)) continue;
    uint32_t mag = p & 0x7FFFFFFFu;
    // The rule itself leaves a vector of ones behind, so accepting 1.0 would make it match its own
    // result again.
    if (mag == kOneBits || !OutputScaleIsPow2(mag)) continue;
    int32_t code = I->outputScale + OutputScaleCode(mag);
    if (!AcceptsScale(c, code, I->Opcode())) continue;
    const uint32_t one[4] = {kOneBits, kOneBits, kOneBits, kOneBits};
    // A refused bind leaves the dot product as it was, modifiers included.
    if (!SetSourceLiteralFloat(i, one)) return false;
    // The new literal is already +1.0, and the old constant's flags must not change it.
    I->SetSourceNeg(i, false);
    I->SetSourceAbs(i, false);
    I->outputScale = code;
    // The literal is positive now, so a negative factor is carried by the other source.
    if (p & 0x80000000u) I->SetSourceNeg(3 - i, !I->SourceNeg(3 - i));
    RebuildKey();
    return true;
  }
  return false;
}

// Split forms only: without component splitting these change nothing.
bool ValueContext::MulByPowerOfTwoComponent(uint32_t k) {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    if (!IsConst(values[i][k])) continue;
    const uint32_t p = Pattern(values[i][k]);
    const uint32_t mag = p & 0x7FFFFFFFu;
    if (!OutputScaleIsPow2(mag)) continue;
    const int32_t code = instruction->outputScale + OutputScaleCode(mag);
    if (!AcceptsScale(c, code, instruction->Opcode())) continue;
    if (!SplitForComponent(k)) return false;
    if (c.graph) ++c.graph->simplifyCount;
    const uint32_t o = 3 - i;
    const bool neg = instruction->SourceNeg(o);
    ReplaceByScaledMov(o, code);
    if (p & 0x80000000u) instruction->SetSourceNeg(1, !neg);
    RebuildKey();
    return true;
  }
  return false;
}

bool ValueContext::MadAddZeroComponent(uint32_t k) {
  CompileContext& c = *context;
  if (values[3][k] != Num(c, 0) && values[3][k] != Num(c, kNegZero)) return false;
  // The remaining product is not a known constant, so without a split there is nothing to record.
  if (!SplitForComponent(k)) return false;
  ReplaceByBinary(instruction->Opcode() == 262 ? 183 : 18, 1, 2);
  return true;
}

bool ValueContext::MadByOneComponent(uint32_t k) {
  for (uint32_t pass = 0; pass < 2; ++pass)
    for (uint32_t i = 1; i <= 2; ++i) {
      if (!IsConst(values[i][k])) continue;
      float f;
      const uint32_t p = Pattern(values[i][k]);
      std::memcpy(&f, &p, 4);
      // Compares the float value itself, so a NaN constant matches neither pass.
      if (f != (pass ? -1.0f : 1.0f)) continue;
      if (!SplitForComponent(k)) return false;
      ReplaceByBinary(17, 3 - i, 3);
      if (pass) instruction->SetSourceNeg(1, !instruction->SourceNeg(1));
      RebuildKey();
      return true;
    }
  return false;
}
