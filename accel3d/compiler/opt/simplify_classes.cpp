// Sign and range classes of values: constants, modifiers and propagation through opcodes.
#include <cstring>

#include "compile_context.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "simplify_support.h"
#include "value_context.h"
#include "virtual_reg.h"

// Sign classes: 0 unknown, 1 negative, 2 not positive, 3 zero, 4 not zero, 5 not negative,
// 6 positive. Every entry holds for all values of its operand classes (NaN aside: a NaN has no
// class and a NaN input gives class 0 through the constants).
const int8_t kSignAdd[7][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 2, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6},
    {0, 0, 0, 4, 0, 0, 0}, {0, 0, 0, 5, 0, 5, 6}, {0, 0, 0, 6, 0, 6, 6}};
// A product of two non-zero values can underflow to zero, so it is only "not negative" or "not
// positive", never strictly signed.
const int8_t kSignMul[7][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 5, 5, 3, 0, 2, 2}, {0, 5, 5, 3, 0, 2, 2}, {0, 3, 3, 3, 0, 3, 3},
    {0, 0, 0, 3, 0, 0, 0}, {0, 2, 2, 3, 0, 5, 5}, {0, 2, 2, 3, 0, 5, 5}};
// One positive operand against a known sign is enough for a positive result: negative with
// positive gives 6. Row and column 4 stay 0, as "not zero" does not tell the sign.
const int8_t kSignMax[7][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 0, 5, 6}, {0, 2, 2, 3, 0, 5, 6}, {0, 3, 3, 3, 0, 5, 6},
    {0, 0, 0, 0, 0, 0, 0}, {0, 5, 5, 5, 0, 5, 6}, {0, 6, 6, 6, 0, 6, 6}};
// MIN[3][2]: the smaller of zero and a value that is not positive is not positive (2), as MIN[2][3].
const int8_t kSignMin[7][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 1, 1}, {0, 1, 2, 2, 0, 2, 2}, {0, 1, 2, 3, 0, 3, 3},
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 0, 5, 5}, {0, 1, 2, 3, 0, 5, 6}};
// The result is one of the two operands, so its class has to cover both: negative or zero gives 2,
// zero or positive gives 5, and negative or positive gives 0.
const int8_t kSignSel[7][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 2, 0, 0, 0}, {0, 2, 2, 2, 0, 0, 0}, {0, 2, 2, 3, 0, 5, 5},
    {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 5, 0, 5, 5}, {0, 0, 0, 5, 0, 5, 6}};
// Indexed by classes 0 to 10, which is why callers limit the class first. Even an unknown value is
// "not negative" after the absolute value.
const int8_t kSignAbs[11] = {5, 6, 5, 3, 0, 5, 6, 5, 5, 5, 5};
// Swaps 1 with 6 and 2 with 5, and keeps zero. Class 4 and the classes above 6 become unknown.
const int8_t kSignNeg[11] = {0, 6, 5, 3, 0, 2, 1, 0, 0, 0, 0};
// Clamped to [0, 1]: a negative value becomes 0 (3); a value not zero may become 0 or stay
// positive, so only "not negative" (5) holds.
const int8_t kSignClamp[11] = {5, 3, 5, 3, 5, 5, 6, 5, 5, 5, 5};

// Range classes: 0 unknown, 1 one, 2 zero, 3 minus one, 4 within [0, 1], 5 within [-1, 0].
const int8_t kRangeAdd[6][6] = {{0, 0, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 4}, {0, 1, 2, 3, 4, 5},
                                {0, 2, 3, 0, 5, 0}, {0, 0, 4, 5, 0, 0}, {0, 4, 5, 0, 0, 0}};
// Row and column 2 hold only 2, so a zero factor decides the product even against an unknown one.
// A 0 entry claims nothing.
const int8_t kRangeMul[6][6] = {{0, 0, 2, 0, 0, 0}, {0, 1, 2, 0, 4, 5}, {2, 2, 2, 2, 2, 2},
                                {0, 0, 2, 0, 0, 0}, {0, 4, 2, 0, 0, 0}, {0, 5, 2, 0, 0, 0}};
// One is the upper limit of the known ranges and wins against each of them; minus one is the lower
// limit, so row 3 returns the other operand's class.
const int8_t kRangeMax[6][6] = {{0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1}, {0, 1, 2, 2, 4, 4},
                                {0, 1, 2, 3, 4, 5}, {0, 1, 4, 4, 4, 4}, {0, 1, 2, 5, 4, 5}};
// Mirrors the maximum: row 1 returns the other operand's class, and minus one wins against each
// known range.
const int8_t kRangeMin[6][6] = {{0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}, {0, 2, 2, 3, 2, 5},
                                {0, 3, 3, 3, 3, 3}, {0, 4, 2, 3, 4, 5}, {0, 5, 5, 3, 5, 5}};
// Gives a class that covers both candidates: one or zero lies in [0, 1], so 4, but one or minus
// one fits no class and gives 0.
const int8_t kRangeSel[6][6] = {{0, 0, 0, 0, 0, 0}, {0, 1, 4, 0, 4, 0}, {0, 4, 2, 5, 4, 5},
                                {0, 0, 5, 3, 0, 5}, {0, 4, 4, 0, 4, 0}, {0, 0, 5, 5, 0, 5}};
const int8_t kRangeAbs[6] = {0, 1, 2, 1, 4, 4};
// Exchanges one with minus one and [0, 1] with [-1, 0]; zero keeps its class.
const int8_t kRangeNeg[6] = {0, 3, 2, 1, 5, 4};
// Minus one clamps to zero (2), as [-1, 0] does.
const int8_t kRangeClamp[6] = {4, 1, 2, 2, 4, 2};

// Sign classes may run up to 10 while the table has seven rows, so the check keeps larger ones
// from reading past it and treats them as unknown.
int32_t SignTable(const int8_t (*t)[7], int32_t a, int32_t b) {
  return a < 0 || a > 6 || b < 0 || b > 6 ? 0 : t[a][b];
}
int32_t RangeTable(const int8_t (*t)[6], int32_t a, int32_t b) {
  return a < 0 || a > 5 || b < 0 || b > 5 ? 0 : t[a][b];
}

namespace {
// The exponent bits are all set and the fraction is not zero: 0x7FC00000 is a NaN, the infinity
// 0x7F800000 is not.
bool IsNanPattern(uint32_t p) { return (p & 0x7F800000u) == 0x7F800000u && (p & 0x7FFFFFu); }
float AsFloat(uint32_t p) {
  float f;
  std::memcpy(&f, &p, 4);
  return f;
}
}  // namespace

// The order of tests matters: pattern 0 is zero in any kind, while 0x80000000 is a negative
// integer but the float -0.0, so integers are settled before that test.
int32_t SignClassOfPattern(uint32_t p, int32_t kind) {
  if (p == 0) return 3;
  if (kind == kKindInt) return int32_t(p) > 0 ? 6 : 1;
  // A pattern of unknown kind gets no class unless it was 0.
  if (kind != kKindFloat) return 0;
  if (IsNanPattern(p)) return 0;
  if (p == 0x80000000u) return 3;
  // A denormal may be read as zero by a target that flushes them.
  if ((p & 0x7F800000u) == 0) return (p & 0x80000000u) ? 2 : 5;
  return AsFloat(p) > 0.0f ? 6 : 1;
}

int32_t RangeClassOfPattern(uint32_t p, int32_t kind) {
  if (p == 0) return 2;
  // The same bits differ by kind: 0xFFFFFFFF is minus one as an integer but a NaN as a float.
  if (kind == kKindInt) return p == 1 ? 1 : p == 0xFFFFFFFFu ? 3 : 0;
  if (kind != kKindFloat) return 0;
  if (IsNanPattern(p)) return 0;
  if (p == 0x80000000u) return 2;
  float f = AsFloat(p);
  // The exact values come before the intervals, which contain them too and would give the weaker
  // classes 4 and 5.
  if (f == 1.0f) return 1;
  if (f == -1.0f) return 3;
  if (f >= 0.0f && f <= 1.0f) return 4;
  if (f >= -1.0f && f <= 0.0f) return 5;
  return 0;
}

// Bits alone do not tell a float from an integer, so the kind is taken from the instruction that
// produced the operand.
int32_t SignClassOfConst(uint32_t p, const IrInst* I, uint32_t j, uint32_t c, const CompileContext& context) {
  return SignClassOfPattern(p, IrInst::ValueKind(I, j, c, context));
}

int32_t RangeClassOfConst(uint32_t p, const IrInst* I, uint32_t j, uint32_t c, const CompileContext& context) {
  return RangeClassOfPattern(p, IrInst::ValueKind(I, j, c, context));
}

// With j = 0 the question is about the instruction's own result, with j > 0 about its source j.
// Moves are followed back to the producer, and c is mapped through each selector on the way.
int32_t IrInst::ValueKind(const IrInst* I, uint32_t j, uint32_t c, const CompileContext& context) {
  if (!I || c > 3) return kKindUnknown;
  // Falls back on the register's definition list, but only if it has a single entry; with several,
  // the producer is ambiguous.
  auto definitionOf = [](const IrInst* i, uint32_t s) -> const IrInst* {
    if (const IrInst* d = i->SourceDef(s)) return d;
    const VirtualReg* r = i->OperandReg(s);
    return r && r->defs && r->defs->size == 1 ? reinterpret_cast<const IrInst*>(r->defs->data[0]) : nullptr;
  };
  const IrInst* p = I;
  if (j > 0) {
    const IrOperand* op = I->Operand(j);
    if (!op || op->selector[c] > 3) return kKindUnknown;
    c = op->selector[c];
    p = definitionOf(I, j);
  }
  // Through moves to the producer; a bounded walk, since a malformed graph may cycle.
  for (uint32_t steps = 0; p && steps < 64; ++steps) {
    // A phi merges several inputs that may differ in kind, so the walk does not choose one.
    if (p->IsPhi()) return kKindUnknown;
    if (!p->IsMoveLike()) break;
    const IrOperand* op = p->Operand(1);
    if (!op || op->selector[c] > 3) return kKindUnknown;
    c = op->selector[c];
    p = definitionOf(p, 1);
  }
  // Also catches a walk that used up its 64 steps and still stands on a move.
  if (!p || p->IsPhi() || p->IsMoveLike()) return kKindUnknown;
  if (p->DescHas(kFb2, 0x08) && p->OperandRegType(0) != 65)
    return reinterpret_cast<const LiteralWords*>(p->classData)->pairs[c].kind == 3 ? kKindInt : kKindFloat;
  if (p->DescHas(kFb1, 0x01 | 0x04)) {
    const uint32_t code = IrInst::CompareCode(p);
    // A comparison's kind comes from its compare code, with 6 and 7 as the integer ones.
    return code == 6 || code == 7 ? kKindInt : kKindFloat;
  }
  const uint32_t op = p->Opcode();
  // Property 0x8000 counts only when the instruction itself is asked about, 0x4000 also when the
  // producer was reached through a source.
  if ((j == 0 && context.OpPropHasAny(op, 0x8000)) || context.OpPropHasAny(op, 0x4000)) return kKindInt;
  return kKindFloat;
}

// Class 0 with ok true means an unknown sign; ok false means that the source gives no usable
// answer at all, which makes MaxMinBySignClass give up.
int32_t ValueContext::SourceSignClass(uint32_t j, uint32_t c, bool* ok) const {
  *ok = true;
  if (j >= kValueSlots || c > 3) return *ok = false, 0;
  int32_t v = values[j][c];
  if (v == 0) return *ok = false, 0;
  // A constant already carries the source's modifiers.
  if (IsConst(v)) return SignClassOfConst(Pattern(v), instruction, j, c, *context);
  ValueRecord* r = ValueByNumber(*context, v);
  int32_t s = r ? r->signClass : 0;
  // A branch fact knows the sign of this value here better than its record does.
  if (const ValueContext* f = FactContext(j)) {
    const IrOperand* op = instruction->Operand(j);
    const uint32_t sel = op ? op->selector[c] : 7;
    if (sel < 4 && f->dest.sign[sel] > 0) s = f->dest.sign[sel];
  }
  // For a phi the class is returned without applying source modifiers.
  if (instruction->IsPhi()) return s;
  bool modified = instruction->SourceHasModifier(j);
  if (modified && context->CanUseFeature106For(instruction)) return *ok = false, 0;
  if (s < 0 || s > 10) s = 0;
  // Absolute value comes before negation, as in -|x|: a negative x goes from 1 to 6 and back to 1.
  // The other order would end at 6.
  if (instruction->SourceAbs(j)) s = kSignAbs[s];
  if (instruction->SourceNeg(j)) s = kSignNeg[s];
  return s;
}

// Follows the sign version but uses no branch facts. For -|x| with x in [-1, 0], class 5 becomes 4
// and then 5 again.
int32_t ValueContext::SourceRangeClass(uint32_t j, uint32_t c, bool* ok) const {
  *ok = true;
  if (j >= kValueSlots || c > 3) return *ok = false, 0;
  int32_t v = values[j][c];
  if (v == 0) return *ok = false, 0;
  if (IsConst(v)) return RangeClassOfConst(Pattern(v), instruction, j, c, *context);
  ValueRecord* r = ValueByNumber(*context, v);
  int32_t s = r ? r->rangeClass : 0;
  if (instruction->IsPhi()) return s;
  if (s < 0 || s > 5) s = 0;
  if (instruction->SourceAbs(j)) s = kRangeAbs[s];
  if (instruction->SourceNeg(j)) s = kRangeNeg[s];
  return s;
}

// The ok results are not needed here, because a missing source already gives class 0.
int32_t ValueContext::ComponentSignClass(uint32_t c) {
  if (c > 3) return 0;
  bool ok;
  int32_t s1 = SourceSignClass(1, c, &ok), s2 = SourceSignClass(2, c, &ok), s3 = SourceSignClass(3, c, &ok);
  int32_t s = 0;
  switch (instruction->Opcode()) {
    case 17: s = SignTable(kSignAdd, s1, s2); break;
    case 18: s = SignTable(kSignMul, s1, s2); break;
    // A multiply-add chains two tables: negative times negative is 5, and adding a positive value
    // gives 6.
    case 19: s = SignTable(kSignAdd, SignTable(kSignMul, s1, s2), s3); break;
    case 22: s = SignTable(kSignMax, s1, s2); break;
    case 24: s = SignTable(kSignMin, s1, s2); break;
    // The result comes from source 2 or 3; source 1 only selects, so its sign plays no part.
    case 35: case 36: case 37: case 256: case 257: case 258: s = SignTable(kSignSel, s2, s3); break;
    case 48: case 60: case 61: case 62: case 63: case 64: case 65: s = s1; break;
    default: s = 0;
  }
  if (instruction->clamp) s = kSignClamp[s < 0 || s > 10 ? 0 : s];
  resultSign[c] = s;
  return s;
}

int32_t ValueContext::ComponentRangeClass(uint32_t c, uint8_t* clampNeeded) {
  if (c > 3) return 0;
  bool ok;
  int32_t r1 = SourceRangeClass(1, c, &ok), r2 = SourceRangeClass(2, c, &ok), r3 = SourceRangeClass(3, c, &ok);
  int32_t r = 0;
  switch (instruction->Opcode()) {
    case 17: r = RangeTable(kRangeAdd, r1, r2); break;
    case 18: r = RangeTable(kRangeMul, r1, r2); break;
    case 22: r = RangeTable(kRangeMax, r1, r2); break;
    case 24: r = RangeTable(kRangeMin, r1, r2); break;
    case 35: case 36: case 37: case 256: case 257: case 258: r = RangeTable(kRangeSel, r2, r3); break;
    case 48: r = r1; break;
    default: r = 0;
  }
  // Scaling up can leave the range: [0, 1] doubled reaches 2. Only zero is unaffected.
  if (instruction->outputScale > 0 && r != 2) r = 0;
  if (instruction->clamp) {
    int32_t m = kRangeClamp[r < 0 || r > 5 ? 0 : r];
    // 0 means that the clamp does not change the class, as for 4; class 5 becomes 2 and gives 1.
    // Entries are written only for a clamped instruction, so the caller has to initialise the
    // array.
    if (clampNeeded) clampNeeded[c] = m == r ? 0 : 1;
    r = m;
  }
  resultRange[c] = r;
  return r;
}

// ---- classes of the result set ----

namespace {

// Takes the best source available: a folded constant, then a constant value number, then the
// record of a computed value. The clamp is not applied here but by the callers.
int32_t StoredClass(const ValueContext* v, uint32_t c, bool sign) {
  const int32_t kind = IrInst::ValueKind(v->instruction, 0, c, *v->context);
  if (const ConstValue* k = v->foldedConst[c])
    return sign ? SignClassOfPattern(k->pattern, kind) : RangeClassOfPattern(k->pattern, kind);
  const int32_t n = v->result.value[c];
  if (n <= kFirstConstValue) {
    const uint32_t p = v->Pattern(n);
    if (p == kNoPattern) return 0;
    return sign ? SignClassOfPattern(p, kind) : RangeClassOfPattern(p, kind);
  }
  const ValueRecord* r = v->knownValue[c];
  if (!r && n >= kFirstComputedValue) r = FindValueByNumber(*v->context, n);
  if (!r) return 0;
  return sign ? r->signClass : r->rangeClass;
}

}  // namespace

// Stores the classes in result for the written components and leaves the other entries alone. The
// limit to 0..10 protects the lookup in kSignClamp.
void ValueContext::ResultSignClasses() {
  for (uint32_t c = 0; c < 4; ++c) {
    if (!Written(c)) continue;
    int32_t s = StoredClass(this, c, true);
    if (s < 0 || s > 10) s = 0;
    if (instruction->clamp) s = kSignClamp[s];
    result.sign[c] = s;
  }
}

void ValueContext::ResultRangeClasses() {
  for (uint32_t c = 0; c < 4; ++c) {
    if (!Written(c)) continue;
    int32_t r = StoredClass(this, c, false);
    if (r < 0 || r > 5) r = 0;
    if (instruction->clamp) r = kRangeClamp[r];
    result.range[c] = r;
  }
}

// Changes only a record that this context owns; one owned elsewhere describes a value that this
// instruction did not create.
void ValueContext::MarkNonNegative(uint32_t c) {
  if (ValueRecord* r = c < 4 ? knownValue[c] : nullptr; r && r->owner == this) r->signClass = 5;
}

void ValueContext::MarkUnitRange(uint32_t c) {
  if (ValueRecord* r = c < 4 ? knownValue[c] : nullptr; r && r->owner == this) r->rangeClass = 4;
}

// Opcode-specific classes of the records this context made: frc and the set-on-compare opcodes
// give values in [0, 1); a dot product of a value with itself is not negative.
void ValueContext::PrepareProperties() {
  IrInst* I = instruction;
  const uint32_t op = I->Opcode();
  if (op == 21 || (op >= 38 && op <= 41)) {
    for (uint32_t c = 0; c < 4; ++c) {
      // A folded component takes its class from the constant itself.
      if (!Written(c) || foldedConst[c]) continue;
      MarkNonNegative(c);
      // A positive output scale can lift the value above 1, though it stays non-negative.
      if (I->outputScale <= 0) MarkUnitRange(c);
    }
    return;
  }
  if (op != 27 && op != 28) return;
  uint32_t first = 0;
  while (first < 4 && !Written(first)) ++first;
  if (first == 4 || foldedConst[first] || slotCount < 3) return;
  // With different flags the products need not be squares: the dot product of x and -x is never
  // positive.
  if (I->SourceNeg(1) != I->SourceNeg(2) || I->SourceAbs(1) != I->SourceAbs(2)) return;
  // Every component that enters the sum must match, whether or not the destination writes it.
  const uint32_t n = op == 28 ? 4 : 3;
  for (uint32_t c = 0; c < n; ++c)
    if (values[1][c] != values[2][c] || values[1][c] == 0) return;
  ValueRecord* r = knownValue[first];
  if (!r) return;
  r->signClass = 5;
  // A dot product gives the same number in each component, so all four share one record.
  for (ValueRecord*& k : knownValue) k = r;
}

// True only for class 1, strictly negative, where |x| is the same as -x. A null context gives
// false.
bool IrInst::IsAbsFoldable(const ValueContext* v, uint32_t c) { return v && c < 4 && v->dest.sign[c] == 1; }

bool IrInst::IsNonNegativeClass(const ValueContext* v, uint32_t c) {
  if (!v || c > 3) return false;
  const int32_t s = v->dest.sign[c];
  // Class 4 is left out, since a value that is not zero may still be negative.
  return s == 3 || s == 5 || s == 6;
}

// Tests for exactly class 4; a value known to be one or zero has class 1 or 2 and gives false.
bool IrInst::IsUnitRangeClass(const ValueContext* v, uint32_t c) { return v && c < 4 && v->dest.range[c] == 4; }
