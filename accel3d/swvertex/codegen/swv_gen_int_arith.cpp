// Integer arithmetic and logic: complement, negation, and/or/exclusive-or, addition, signed and unsigned
// minimum and maximum. Sources load in integer mode (a negate modifier takes the two's complement).
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

// Works in place on all four lanes: pxor with all ones complements, and negation adds 1 to that,
// so 5 becomes -6 and then -5. The most negative integer wraps back to itself.
void Unary(SwvCodegenOps* o, const SwvIlInstr* i, bool bNegate) {
  if (!RequireSse2(o) || !i) return;
  Gen g(o, i);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.loadInt(0, c);
    // The loaded slot may be a source's cached register; writing it in place would corrupt later
    // reads of that source.
    g.alone(s);
    g.x(kPxor, s.op, Pool(SWV_POOL_ONES));
    if (bNegate) g.x(kPaddd, s.op, Pool(SWV_POOL_INT_ONE));
    g.store(s, 1u << c);
  });
}

// Either operand may become the destination.
void Commutative(SwvCodegenOps* o, const SwvIlInstr* i, DWORD op) {
  // Nothing is tested here, so callers must check for SSE2 and a null instruction first.
  Gen g(o, i);
  g.each([&](DWORD c) {
    Two st{g.loadInt(0, c), g.loadInt(1, c)};
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    // This may swap the two pointers, so the result is stored through a and the other slot is
    // released through b.
    g.two(a, b, c | SWV_PREP_COMMUTATIVE);
    g.x(op, a->op, b->op);
    g.store(*a, 1u << c);
    g.release(*b);
  });
}

}  // namespace

SWV_OPGEN(dSwvGenIntNot) { Unary(pOps, pInstr, false); }
SWV_OPGEN(dSwvGenIntNegate) { Unary(pOps, pInstr, true); }

void dSwvGenIntBitwiseOp(const SwvIlInstr* pInstr, SwvCodegenOps* pOps) {
  if (!RequireSse2(pOps) || !pInstr) return;
  switch (ulSwvIlOpcode(*pInstr)) {
    case 143: return Commutative(pOps, pInstr, kPor);
    case 144: return Commutative(pOps, pInstr, kPxor);
    case 172: return Commutative(pOps, pInstr, kPand);
    default: return Fail(pOps, SWV_ERR_INVALID);
  }
}

SWV_OPGEN(dSwvGenIntBitwise) { dSwvGenIntBitwiseOp(pInstr, pOps); }

SWV_OPGEN(dSwvGenIntAdd) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Commutative(pOps, pInstr, kPaddd);
}

SWV_OPGEN(dSwvGenIntMinMax) {
  if (!RequireSse2(pOps) || !pInstr) return;
  const DWORD op = ulSwvIlOpcode(*pInstr);
  if (op != 147 && op != 148 && op != 162 && op != 163) return Fail(pOps, SWV_ERR_INVALID);
  // So 147 is signed maximum, 148 signed minimum, 162 unsigned maximum and 163 unsigned minimum.
  const bool bMax = op == 147 || op == 162, bUnsigned = op >= 162;
  Gen g(pOps, pInstr);
  SwvOpSlot t = g.fresh();
  g.each([&](DWORD c) {
    Two st{g.loadInt(0, c), g.loadInt(1, c)};
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c | (bUnsigned ? SWV_PREP_B_IN_REGISTER : 0));
    SwvOpSlot biased{};
    SwvOperand B = b->op;
    if (bUnsigned) {
      // Signed order by a bias of 2^31; b's copy takes it, b may be a source's cached register.
      biased = g.fresh();
      g.mov(biased.op, b->op);
      g.x(kPsubd, biased.op, Pool(SWV_POOL_SIGN));
      // For example 1 and 0xFFFFFFFF become 0x80000001 and 0x7FFFFFFF, which pcmpgtd orders
      // correctly as signed values.
      g.x(kPsubd, a->op, Pool(SWV_POOL_SIGN));
      B = biased.op;
    }
    // t becomes all ones in the lanes where a wins. Equal lanes leave it zero and take B, which is
    // the same value.
    if (bMax) {
      g.mov(t.op, a->op);
      g.x(kPcmpgtd, t.op, B);
    } else {
      g.mov(t.op, B);
      g.x(kPcmpgtd, t.op, a->op);
    }
    // Branchless select, (a & t) | (B & ~t). The pandn overwrites the mask, so a must be masked
    // before it.
    g.x(kPand, a->op, t.op);
    g.x(kPandn, t.op, B);
    g.x(kPor, a->op, t.op);
    if (bUnsigned) {
      // Both candidates carried the bias, so adding 2^31 once restores whichever was picked.
      g.x(kPaddd, a->op, Pool(SWV_POOL_SIGN));
      g.release(biased);
    }
    g.store(*a, 1u << c);
    g.release(*b);
  });
  g.release(t);
}
