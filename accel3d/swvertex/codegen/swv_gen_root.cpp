// Roots and division. Square roots of negative lanes give the quiet NaN; a zero divisor gives the value the
// control word chooses.
#include "swv_gen_skeleton.h"

using namespace swvgen;

// Replaces x in place. t1 marks the lanes below zero and t2 is x with those lanes cleared, so
// sqrtps never sees a negative: lanes 4 and -9 go in as 4 and 0, and come out as 2 and the NaN
// merged from t1.
void vSwvEmitSqrt(SwvCodegenOps* pOps, SwvOperand x) {
  if (!Ready(pOps)) return;
  Gen g(pOps, nullptr);
  Temp t1(pOps), t2(pOps);
  g.mov(t1, x);
  g.cmp(t1, Pool(SWV_POOL_ZERO), kPredLt);
  g.mov(t2, t1);
  g.andnot(t2, x);  // -0.0 is not below zero and keeps its sign through sqrtps
  g.x(kSqrtps, x, t2);
  g.and_(t1, Pool(kPoolQNaN));
  g.or_(x, t1);
}

SWV_OPGEN(dSwvGenRsqApprox) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(0, c);
    g.alone(s);
    // The raw estimate is stored, good to about 12 bits, with no refinement step.
    g.x(kRsqrtps, s.op, s.op);
    g.store(s, 1u << c);
  });
}

SWV_OPGEN(dSwvGenSqrt) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(0, c);
    g.alone(s);
    vSwvEmitSqrt(pOps, s.op);
    g.store(s, 1u << c);
  });
}

SWV_OPGEN(dSwvGenSqrtScalar) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  // One root of source 0's w serves the whole destination, hence the 0xF mask and the explicit
  // ClearRefs that each() would otherwise do.
  SwvOpSlot s = g.load(0, 3);
  g.alone(s);
  vSwvEmitSqrt(pOps, s.op);
  g.store(s, 0xF);
  g.release(s);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenDivide) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOperand special;
  bSwvZeroInputOperand(pOps, &special, g.control());
  const bool bStrict = Strict(pOps);
  g.each([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c);
    SwvOpSlot t1 = g.fresh(), t2 = g.fresh();
    g.mov(t1.op, b->op);
    g.cmp(t1.op, Pool(SWV_POOL_ZERO), kPredNe);  // -0.0 counts as zero
    g.mov(t2.op, t1.op);
    // t2 keeps the mask of nonzero divisors, while t1 now holds the special value in the
    // zero-divisor lanes and zero elsewhere.
    g.andnot(t1.op, special);
    if (bStrict) {
      // 0 / 0 gives the quiet NaN.
      SwvOpSlot t3 = g.fresh();
      g.mov(t3.op, b->op);
      g.or_(t3.op, a->op);
      // ORing the bits of a and b compares equal to zero only where both are zero, so 5 / 0 still
      // keeps the special value.
      g.cmp(t3.op, Pool(SWV_POOL_ZERO), kPredNe);
      g.and_(t1.op, t3.op);
      g.andnot(t3.op, Pool(kPoolQNaN));
      g.or_(t1.op, t3.op);
      g.release(t3);
    }
    g.div(a->op, b->op);
    // Drops whatever divps produced for a zero divisor before t1 fills those lanes.
    g.and_(a->op, t2.op);
    g.or_(a->op, t1.op);
    g.release(t1);
    g.release(t2);
    g.release(*b);
    g.store(*a, 1u << c);
  });
}
