// Phase 4: a byte address shifted right into an element index, ((i * 16 + 32) >> 2), is computed
// as (i << 2) + 8, so that its constant offset folds into the index.
#include <cstring>

#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "value_context.h"
#include "walk_bound.h"
#include "virtual_reg.h"

namespace {

// Rewrites an address operand of the current instruction by walking its definition chain one
// component at a time. The first walk collects element offsets above a logical right shift by 1 or
// 2. The second goes below the shift and reduces the value to m * base + d in bytes. If the shift
// divides both m and d exactly, new instructions build the scaled base plus the offset in
// component x, and the operand is redirected there. Every check comes before the first new
// instruction, so a false result leaves the code as it was.
constexpr uint32_t kMov = 48, kOr = 196, kIadd = 199, kIsub = 204, kLshr = 248, kShl = 249, kImul = 250;
constexpr uint32_t kExtraAddend = 285;

// A selector byte of 4 or more names no component, so the position p itself is used instead.
uint32_t SelByte(const IrInst* I, uint32_t j, uint32_t p) {
  const uint32_t b = (I->GetOperandSwizzle(j) >> (8 * (p & 3))) & 0xFFu;
  return b < 4 ? b : p;
}

// Without a linked definition, the register's definition list is used, but only when it has
// exactly one entry; with several, the value is ambiguous and the result is null.
IrInst* DefOf(const IrInst* I, uint32_t j) {
  IrInst* d = I->SourceDef(j);
  if (d) return d;
  const VirtualReg* r = I->OperandReg(j);
  return r && r->defs && r->defs->size == 1 ? reinterpret_cast<IrInst*>(r->defs->data[0]) : nullptr;
}

// Source j of I is a K literal holding a value in the component it reads at position p.
bool LiteralAt(const IrInst* I, uint32_t j, uint32_t p, int64_t* value) {
  if (j < 1 || j > I->sourceCount) return false;
  const IrInst* d = DefOf(I, j);
  if (!d || !d->IsLiteralDef() || d->OperandRegType(0) != kRegTypeLiteral) return false;
  const auto* words = reinterpret_cast<const LiteralWords*>(d->classData);
  const uint32_t c = SelByte(I, j, p);
  // The literal may define only some components; one outside the mask has no known value.
  if (!((words->mask >> c) & 1u)) return false;
  *value = int32_t(words->pairs[c].value);
  return true;
}

bool Plain(const IrInst* I, uint32_t j) { return !I->SourceHasModifier(j); }

// One literal and one non-literal operand: the literal's value and the other operand's slot.
bool LiteralAndOther(const IrInst* D, uint32_t p, int64_t* value, uint32_t* other) {
  if (D->sourceCount < 2) return false;
  int64_t v;
  const bool l1 = LiteralAt(D, 1, p, &v);
  int64_t w;
  const bool l2 = LiteralAt(D, 2, p, &w);
  // Two literals or none are both refused, so callers can rely on the other slot being a
  // non-literal value to follow.
  if (l1 == l2) return false;
  *value = l1 ? v : w;
  *other = l1 ? 2 : 1;
  return true;
}

// or(literal u, shl(x, literal w)) with u below 2^w: an add of u that carries nothing.
bool OrOfShift(const IrInst* D, uint32_t p, int64_t* u, uint32_t* shiftSlot, uint32_t wLimit) {
  int64_t v;
  uint32_t other;
  if (!LiteralAndOther(D, p, &v, &other)) return false;
  const IrInst* s = DefOf(D, other);
  if (!s || s->Opcode() != kShl) return false;
  int64_t w;
  if (!LiteralAt(s, 2, SelByte(D, other, p), &w) || w < 0 || uint64_t(w) > wLimit) return false;
  // With w = 4, u may be 0 to 15: the shift leaves the low four bits clear, so or-ing in 8 equals
  // adding 8, while 16 could meet a set bit.
  if (v < 0 || v >= (int64_t(1) << w)) return false;
  *u = v;
  *shiftSlot = other;
  return true;
}

// The walk's position: a definition and the one component of it that matters. Each step replaces
// both, since a swizzle may move the value to another component.
struct Follow {
  IrInst* def;
  uint32_t component;
};

// Steps over an instruction that does not write the followed component to its trailing source.
bool SkipUnwritten(Follow* f) {
  // A partial write keeps its other components from its last operand, the trailing source, so the
  // followed component keeps its number while the definition changes. The walk fails if the chain
  // ends before a writer is found.
  if (!f->def) return false;
  WalkBound bound = WalkBound::Instructions(*f->def->context);
  while (f->def && !f->def->DestWritesComponent(f->component)) {
    bound.Step();
    if (!f->def->TestFlag(kInstTrailingSource) || !f->def->sourceCount) return false;
    f->def = DefOf(f->def, f->def->sourceCount);
  }
  return f->def != nullptr;
}

Follow Through(IrInst* D, uint32_t slot, uint32_t p) { return Follow{DefOf(D, slot), SelByte(D, slot, p)}; }

// The shift or multiply right after the base when it already scales component p of the base by
// the same literal amount in its component x: the rewrite reads it instead of adding its twin.
IrInst* ReusableScale(IrInst* base, uint32_t op, uint32_t p, int64_t amount) {
  // Only the instruction directly after the base is examined. It has to write x, because the
  // caller reads component x of whatever is returned.
  IrInst* n = base->NextInst();
  if (!n || n == base->block->endMarker || !n->TestFlag(kInstLinked) || n->Opcode() != op) return nullptr;
  if (n->sourceCount != 2 || n->TestFlag(kInstTrailingSource) || n->HasOutputModifier()) return nullptr;
  if (DefOf(n, 1) != base || !Plain(n, 1) || !Plain(n, 2) || !n->DestWritesComponent(0)) return nullptr;
  if ((n->GetOperandSwizzle(1) & 0xFFu) != p) return nullptr;
  int64_t v = 0;
  return LiteralAt(n, 2, 0, &v) && v == amount ? n : nullptr;
}

// Zero and negative factors are refused and so take the multiply path; 16 gives log 4.
bool IsPowerOfTwo(int64_t m, uint32_t* log) {
  if (m <= 0 || (m & (m - 1))) return false;
  uint32_t i = 0;
  while ((int64_t(1) << i) < m) ++i;
  *log = i;
  return true;
}

}  // namespace

bool ValueContext::ReassociateIndexAddress() {
  IrInst* I = instruction;
  if (I->Opcode() != 350 || I->sourceCount < 2) return false;
  return ReassociateAddress(2);
}

bool ValueContext::ReassociateAddress(uint32_t a) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  ShaderGraph* g = c.graph;
  if (!g || !g->regTable || !I->block || a > I->sourceCount) return false;
  constexpr uint32_t kStepLimit = 4096;  // a malformed cycle of moves ends the walk
  int64_t d = 0;
  // Only the component read at position 0 is followed; the rewritten operand later reads x in
  // every used position.
  Follow f = Through(I, a, 0);
  IrInst* extra = nullptr;
  uint32_t extraComponent = 0;
  uint32_t steps = 0;
  for (; steps < kStepLimit; ++steps) {
    if (!SkipUnwritten(&f)) return false;
    IrInst* D = f.def;
    const uint32_t op = D->Opcode();
    int64_t v;
    uint32_t other;
    if (op == kMov) {
      f = Through(D, 1, f.component);
    } else if (op == kIadd && LiteralAndOther(D, f.component, &v, &other)) {
      d += v;
      f = Through(D, other, f.component);
    } else if (op == kIadd && !extra && D->sourceCount >= 2 &&
               ((DefOf(D, 1) && DefOf(D, 1)->Opcode() == kExtraAddend) ||
                (DefOf(D, 2) && DefOf(D, 2)->Opcode() == kExtraAddend))) {
      // At most one such addend is set aside. It sits above the shift, so it is already in
      // elements and is added back after scaling without division.
      const uint32_t e = DefOf(D, 1) && DefOf(D, 1)->Opcode() == kExtraAddend ? 1 : 2;
      extra = DefOf(D, e);
      extraComponent = SelByte(D, e, f.component);
      f = Through(D, 3 - e, f.component);
    } else if (op == kOr && OrOfShift(D, f.component, &v, &other, 30)) {
      d += v;
      f = Through(D, other, f.component);
    } else {
      break;
    }
  }
  IrInst* shift = f.def;
  int64_t l = 0, scratch = 0;
  if (!shift || shift->Opcode() != kLshr || !shift->DestWritesComponent(f.component) || shift->sourceCount < 2 ||
      !Plain(shift, 1) || !Plain(shift, 2) || LiteralAt(shift, 1, f.component, &scratch) ||
      !LiteralAt(shift, 2, f.component, &l) || (l != 1 && l != 2))
    return false;
  // Offsets found above the shift count elements; scaling them to bytes lets both walks share one
  // sum. An offset of 3 above a shift by 2 becomes 12.
  d <<= l;
  const int64_t t = int64_t(1) << l;
  int64_t m = 1;
  f = Through(shift, 1, f.component);
  for (; steps < kStepLimit; ++steps) {
    if (!SkipUnwritten(&f)) return false;
    IrInst* D = f.def;
    const uint32_t op = D->Opcode();
    int64_t v;
    uint32_t other;
    if (op == kMov) {
      f = Through(D, 1, f.component);
    } else if (op == kOr && OrOfShift(D, f.component, &v, &other, 30)) {
      d += v;
      f = Through(D, other, f.component);
    } else if (op == kIadd && LiteralAndOther(D, f.component, &v, &other)) {
      // An offset met below a multiply is scaled by the factors already passed: for (i + 2) * 16,
      // m is 16 when the add is reached, so d grows by 32.
      d += m * v;
      f = Through(D, other, f.component);
    } else if (op == kIsub && D->sourceCount >= 2 && LiteralAt(D, 2, f.component, &v) &&
               !LiteralAt(D, 1, f.component, &scratch)) {
      // Only a literal on the right is accepted, so the base keeps its sign.
      d -= m * v;
      f = Through(D, 1, f.component);
    } else if (op == kShl && D->sourceCount >= 2 && LiteralAt(D, 2, f.component, &v) &&
               !LiteralAt(D, 1, f.component, &scratch)) {
      if (v < l || v > 30) return false;
      m <<= v;
      f = Through(D, 1, f.component);
    } else if (op == kImul && LiteralAndOther(D, f.component, &v, &other)) {
      m *= v;
      // A factor still below t may go on, since a deeper multiply can complete it: with t = 4, m =
      // 2 continues but m = 6 stops the rewrite.
      if (m >= t && m % t) return false;
      f = Through(D, other, f.component);
    } else {
      break;
    }
    // Offsets and factors stay in 32 bits, as the hardware computes them.
    if (m > 0x7FFFFFFF || m < -0x7FFFFFFF || d > 0x7FFFFFFF || d < -0x7FFFFFFF) return false;
  }
  // Remainders would be lost by dividing early: d = 30 with t = 4 is refused, d = 32 passes. An
  // unscaled base, m = 1, is refused too.
  if (steps >= kStepLimit || !f.def || d % t || m % t) return false;
  IrInst* base = f.def;
  uint32_t p = f.component;

  // The pieces: each writes component x of a fresh temporary.
  auto piece = [&](uint32_t op, IrInst* s1, uint32_t c1, IrInst* s2, uint32_t c2, const int64_t* literal,
                   IrInst* after) {
    IrInst* n = IrInst::Create(op, c);
    n->BindOperandReg(0, g->regTable->Create(0, c.freshCounter++, 0));
    n->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    n->EnsureOperand(1);
    n->BindOperandReg(1, s1->OperandReg(0));
    n->SetSourceDefRaw(1, s1);
    // Multiplying by 0x01010101 copies the component number into all four selector bytes, so
    // component 2 becomes 0x02020202.
    n->SetOperandSwizzle(1, c1 * 0x01010101u);
    n->sourceCount = 1;
    if (s2 || literal) {
      n->EnsureOperand(2);
      n->sourceCount = 2;
      if (s2) {
        n->BindOperandReg(2, s2->OperandReg(0));
        n->SetSourceDefRaw(2, s2);
        n->SetOperandSwizzle(2, c2 * 0x01010101u);
      } else {
        const uint32_t w = uint32_t(*literal);
        const uint32_t words[4] = {w, w, w, w};
        BindLiteralSource(n, 2, words, kLitInt, kSelIdentity, c);
      }
    }
    // A scale goes right after its base, where ReusableScale looks; the later adds and moves go
    // just before I.
    if (after) after->block->InsertInstrAfter(after, n);
    else I->block->InsertInstrBefore(I, n);
    g->BindInstrRegisters(n);
    EnsureDefContext(n);
    return n;
  };
  IrInst* value = base;
  const int64_t factor = m / t;
  uint32_t log = 0;
  // When m equals t the shift cancels the scale and the base is used directly. Otherwise m = 16
  // with l = 2 gives a left shift by 2, and m = 12 a multiply by 3.
  if (m != t) {
    if (IsPowerOfTwo(m, &log) && log > uint32_t(l)) {
      const int64_t amount = log - l;
      value = ReusableScale(base, kShl, p, amount);
      if (!value) value = piece(kShl, base, p, nullptr, 0, &amount, base);
    } else {
      value = ReusableScale(base, kImul, p, factor);
      if (!value) value = piece(kImul, base, p, nullptr, 0, &factor, base);
    }
    p = 0;
  }
  if (extra) {
    value = piece(kIadd, value, p, extra, extraComponent, nullptr, nullptr);
    p = 0;
  }
  // The division is exact after the earlier remainder check: 32 bytes with t = 4 become 8
  // elements.
  d /= t;
  if (d != 0) {
    value = piece(kIadd, value, p, nullptr, 0, &d, nullptr);
    p = 0;
  } else if (p != 0) {
    // With no scale, addend or offset, the value may still be in another component; the move
    // brings it to x, the one the operand will read.
    value = piece(kMov, value, p, nullptr, 0, nullptr, nullptr);
    p = 0;
  }
  I->BindOperandReg(a, value->OperandReg(0));
  I->SetSourceDefRaw(a, value);
  uint32_t sel = I->GetOperandSwizzle(a);
  // Used selector bytes become 0, which reads x, and unused ones stay: 0x04040402 turns into
  // 0x04040400.
  for (uint32_t k = 0; k < 4; ++k)
    if (((sel >> (8 * k)) & 0xFFu) < 4) sel &= ~(0xFFu << (8 * k));
  I->SetOperandSwizzle(a, sel);
  // This context holds its own array of source definitions, which has to match the new operand
  // before the key is rebuilt.
  if (a < slotCapacity) sourceDefs[a] = value;
  RebuildKey();
  return true;
}
