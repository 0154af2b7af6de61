// Component-wise float arithmetic: absolute value, add and subtract, clamp, fraction, linear blend,
// multiply-add, minimum and maximum, remainder, multiply and sign. The lazy ones fold negate modifiers into
// their choice of add or subtract and known constants into skipped instructions.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

// a + b or a - b as their pending negations say, into the first; the second is returned for release.
SwvOpSlot* SignedSum(Gen& g, SwvOpSlot*& a, SwvOpSlot*& b, DWORD c) {
  // Equal signs factor out: (-a) + (-b) is -(a + b), so the registers are added and the shared
  // negation stays pending on the result.
  if (Pending(*a) == Pending(*b)) {
    g.two(a, b, c | SWV_PREP_COMMUTATIVE);
    g.add(a->op, b->op);
  } else {
    // Exactly one operand is negated here. The swap makes it the subtrahend, so (-a) + b becomes b
    // - a; the subtraction uses up the sign, and the pair is not marked commutative.
    if (Pending(*a)) std::swap(a, b);
    g.two(a, b, c);
    g.sub(a->op, b->op);
    SetPending(*a, false);
  }
  return b;
}

}  // namespace

namespace swvgen {

// The product of a and b with known ones (and zeros when asked) folded away: the slot holding it, with the
// leftover factor in *ppOther. A folded product carries no pending negation.
SwvOpSlot* FoldedProduct(Gen& g, SwvOpSlot& a, SwvOpSlot& b, bool bZeros, SwvOpSlot** ppOther, DWORD c) {
  SwvOpSlot* p = nullptr;
  SwvOpSlot* q = nullptr;
  // A known zero wins whatever the other factor holds, so 0 times infinity folds to 0.
  // Multiply-add asks for this; the plain multiply does not.
  if (bZeros && Known(a) == kKnownZero) p = &a, q = &b;
  else if (bZeros && Known(b) == kKnownZero) p = &b, q = &a;
  else if (UnitFor(a, b)) p = &a, q = &b;
  else if (UnitFor(b, a)) p = &b, q = &a;
  if (p) {
    SetPending(*p, false);
    *ppOther = q;
    return p;
  }
  p = &a;
  q = &b;
  // Two negations cancel, so the product is negative only when the signs differ. The signs are
  // read before two() can exchange p and q.
  const bool bNeg = Pending(a) != Pending(b);
  g.two(p, q, c | SWV_PREP_COMMUTATIVE);
  g.mul(p->op, q->op);
  SetPending(*p, bNeg);
  // The register now holds a product, not the constant its slot was known for; multiply-add tests
  // that mark on the returned slot.
  ForgetKnown(*p);
  *ppOther = q;
  return p;
}

}  // namespace swvgen

SWV_OPGEN(dSwvGenAbs) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.eachLazy([&](DWORD c) {
    SwvOpSlot s = g.load(0, c);
    g.alone(s);
    g.and_(s.op, Pool(SWV_POOL_ABS_MASK));
    // The magnitude is the same for x and -x, so a pending negation is dropped rather than
    // applied.
    SetPending(s, false);
    g.store(s, 1u << c);
  });
}

SWV_OPGEN(dSwvGenAdd) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.eachLazy([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    SwvOpSlot* second = SignedSum(g, a, b, c);
    g.flush(*a);
    g.release(*second);
    g.store(*a, 1u << c);
  });
}

SWV_OPGEN(dSwvGenSub) {
  if (!Ready(pOps) || !pInstr) return;
  SwvIlInstr in = *pInstr;
  // Bits 5, 9, 13 and 17 are the negate bits of the four swizzle nibbles. Toggling them in the
  // copy turns a - b into a + (-b), and an already negated b into a plain one.
  pSwvIlSource(in, 1)[1] ^= 0x22220;
  dSwvGenAdd(pOps, &in);
}

// The lower bound goes first, so crossed bounds give the upper one: 5 with bounds 3 and 1 becomes
// max 5, then min 1.
SWV_OPGEN(dSwvGenClamp) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c | SWV_PREP_COMMUTATIVE);
    g.x(SWV_X86_MAXPS, a->op, b->op);
    g.release(*b);
    SwvOpSlot s2 = g.load(2, c);
    g.x(SWV_X86_MINPS, a->op, s2.op);
    g.release(s2);
    g.store(*a, 1u << c);
  });
}

SWV_OPGEN(dSwvGenFraction) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(0, c);
    g.alone(s);
    // Floats of magnitude 2^24 and above are integers, so limiting them there still gives a
    // fraction of 0.
    g.min(s.op, Pool(kPool2p24));
    g.max(s.op, Pool(kPoolMinus2p24));
    Unary(pOps, SWV_ST_FRAC, s.op);
    g.store(s, 1u << c);
  });
}

// Computes s0 * (s1 - s2) + s2: for 0.25, 8 and 4 that is 4, then 1, then 5. s2 is needed twice,
// so its register must survive the first step.
SWV_OPGEN(dSwvGenLinearBlend) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.eachLazy([&](DWORD c) {
    SwvOpSlot s1 = g.load(1, c), s2 = g.load(2, c);
    SwvOpSlot* d = &s1;
    SwvOpSlot* e = &s2;
    g.two(d, e, c);
    // The registers hold values without their pending signs: 8 - (-4) is emitted as 8 + 4. In
    // either branch the result keeps d's sign.
    if (Pending(*d) != Pending(*e)) g.add(d->op, e->op);
    else g.sub(d->op, e->op);
    SwvOpSlot s0 = g.load(0, c);
    SwvOpSlot* p = d;
    SwvOpSlot* q = &s0;
    const bool bNeg = Pending(*p) != Pending(*q);
    g.two(p, q, c | SWV_PREP_COMMUTATIVE);
    g.mul(p->op, q->op);
    SetPending(*p, bNeg);
    if (Pending(*p) != Pending(s2)) g.sub(p->op, s2.op);
    else g.add(p->op, s2.op);
    g.flush(*p);
    g.release(*q);
    g.release(s2);
    g.store(*p, 1u << c);
  });
}

SWV_OPGEN(dSwvGenMulAdd) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.eachLazy([&](DWORD c) {
    SwvOpSlot s0 = g.load(0, c), s1 = g.load(1, c);
    SwvOpSlot* other = nullptr;
    SwvOpSlot* p = FoldedProduct(g, s0, s1, true, &other, c);
    g.release(*other);
    SwvOpSlot s2 = g.load(2, c);
    SwvOpSlot* a = p;
    SwvOpSlot* b = &s2;
    // A zero product leaves just the addend, which needs its own register because no two() call
    // prepares it.
    if (Known(*p) == kKnownZero) {
      a = &s2;
      b = p;
      g.alone(*a);
    } else if (Known(s2) == kKnownZero) {
      g.alone(*a);
    } else {
      b = SignedSum(g, a, b, c);
    }
    g.flush(*a);
    g.release(*b);
    g.store(*a, 1u << c);
  });
}

void vSwvEmitMinMax(SwvCodegenOps* pOps, SwvOperand first, BOOL bMax, SwvOperand second) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  const DWORD op = bMax ? SWV_X86_MAXPS : SWV_X86_MINPS;
  if (!Strict(pOps)) return x(op, first, second);
  // A lane where one operand is NaN takes the other; where both are, the bitwise or of the two.
  Gen g(pOps, nullptr);
  Temp t0(pOps), t1(pOps), t2(pOps);
  g.mov(t0, first);
  g.mov(t1, second);
  g.cmp(t0, t0, kPredEq);
  g.cmp(t1, t1, kPredEq);
  g.mov(t2, t0);
  g.and_(t2, t1);
  g.andnot(t0, second);
  g.andnot(t1, first);
  // Overwrites first, so the masks and the lanes taken from first must already be saved in the
  // temporaries.
  x(op, first, second);
  g.and_(first, t2);
  g.or_(first, t0);
  g.or_(first, t1);
}

namespace {

void MinMax(SwvCodegenOps* o, const SwvIlInstr* i, BOOL bMax) {
  if (!Ready(o) || !i) return;
  Gen g(o, i);
  g.each([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    // Not commutative: MINPS and MAXPS return their second operand when either is NaN or both are
    // zero.
    g.two(a, b, c);
    vSwvEmitMinMax(o, a->op, bMax, b->op);
    g.release(*b);
    g.store(*a, 1u << c);
  });
}

}  // namespace

SWV_OPGEN(dSwvGenMax) { MinMax(pOps, pInstr, TRUE); }
SWV_OPGEN(dSwvGenMin) { MinMax(pOps, pInstr, FALSE); }

// a - trunc(a / b) * b, so the result takes the dividend's sign: -7 and 3 give -2, then -6, then
// -1.
SWV_OPGEN(dSwvGenFmod) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c | SWV_PREP_B_IN_REGISTER);
    g.privateCopy(*b);  // b becomes the divisor mask below
    SwvOpSlot t = g.fresh();
    g.mov(t.op, a->op);
    g.div(t.op, b->op);
    vSwvEmitTrunc(pOps, t.op);
    g.mul(t.op, b->op);
    // The mask replaces the divisor, so it comes after the multiply. A zero divisor clears the
    // product and leaves a unchanged.
    g.cmp(b->op, Pool(SWV_POOL_ZERO), kPredNe);
    g.and_(t.op, b->op);
    g.sub(a->op, t.op);
    g.release(t);
    g.release(*b);
    g.store(*a, 1u << c);
  });
}

SWV_OPGEN(dSwvGenMul) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.eachLazy([&](DWORD c) {
    SwvOpSlot s0 = g.load(0, c), s1 = g.load(1, c);
    SwvOpSlot* other = nullptr;
    SwvOpSlot* p = FoldedProduct(g, s0, s1, false, &other, c);
    // A folded product is still a source's slot that has not passed through two(), so it is made
    // private before the sign is applied.
    g.alone(*p);
    g.flush(*p);
    g.release(*other);
    g.store(*p, 1u << c);
  });
}

SWV_OPGEN(dSwvGenSign) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOpSlot z = g.fresh();
  g.xor_(z.op, z.op);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(0, c);
    g.alone(s);
    // The compare leaves its mask in z, so the zero is rebuilt for each component.
    g.xor_(z.op, z.op);
    vSwvEmitCompare(pOps, z.op, s.op, 0);
    // Keeps the sign bit and merges in 1.0, so -2.5 becomes -1.0; the mask then turns rejected
    // lanes into 0. The compare had to read s before this.
    g.and_(s.op, Pool(SWV_POOL_SIGN));
    g.or_(s.op, Pool(SWV_POOL_ONE));
    g.and_(s.op, z.op);
    g.store(s, 1u << c);
  });
}
