// Integer multiplies from pmuludq, which multiplies lanes 0 and 2 only: lanes 1 and 3 are moved down and
// multiplied apart, then the wanted halves of the four 64-bit products are interleaved back. The low half
// of a two's complement product does not depend on the operands' signs; the signed high half comes from
// the magnitudes' product, negated as one 64-bit value where the signs differ.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kLowHalves = 0xE8, kHighHalves = 0xED;
constexpr DWORD kOddLanesDown = 0xF5;
constexpr DWORD kSignSlot = 0;  // scratch pool slot of the sign mask

// Products of lanes 0/2 stay in a, those of lanes 1/3 go to odd (b is left alone).
void Products(Gen& g, SwvOperand a, SwvOperand b, SwvOperand odd, SwvOperand t) {
  g.mov(odd, a);
  g.mov(t, b);
  g.x(kPmuludq, a, t);
  g.shuf(odd, odd, kOddLanesDown);
  g.shuf(t, t, kOddLanesDown);
  g.x(kPmuludq, odd, t);
}

// a := one half of each lane's product, from the products as Products leaves them (odd is clobbered).
void Interleave(Gen& g, SwvOperand a, SwvOperand odd, DWORD half) {
  g.shuf(a, a, half);
  g.shuf(odd, odd, half);
  g.x(kPunpckldq, a, odd);
}

void Multiply(SwvCodegenOps* o, const SwvIlInstr* i, bool bSigned, DWORD half, bool bAdd) {
  if (!RequireSse2(o) || !i) return;
  Gen g(o, i);
  g.each([&](DWORD c) {
    Two st{g.loadInt(0, c), g.loadInt(1, c)};
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c);
    if (bSigned) vSwvEmitSignedMul(o, a->op, b->op, half);
    else vSwvEmitUnsignedMul(o, a->op, b->op, half);
    g.release(*b);
    if (bAdd) {
      SwvOpSlot s = g.loadInt(2, c);
      g.x(kPaddd, a->op, s.op);
      g.release(s);
    }
    g.store(*a, 1u << c);
  });
}

}  // namespace

void vSwvEmitUnsignedMul(SwvCodegenOps* pOps, SwvOperand a, SwvOperand b, DWORD ulHalf) {
  if (!RequireSse2(pOps)) return;
  Gen g(pOps, nullptr);
  Temp odd(pOps), t(pOps);
  Products(g, a, b, odd, t);
  Interleave(g, a, odd, ulHalf);
}

void vSwvEmitIntAbs(SwvCodegenOps* pOps, SwvOperand x) {
  if (!RequireSse2(pOps)) return;
  Gen g(pOps, nullptr);
  Temp t(pOps);
  g.mov(t, x);
  g.x.imm(kPsrad, t, 31);  // all ones in negative lanes
  g.x(kPxor, x, t);
  g.x(kPsubd, x, t);
}

// hi:lo is a 64-bit magnitude per lane; where mask is all ones it becomes its two's complement's high half:
// ~hi, plus the carry out of -lo, which only a zero lo produces.
void vSwvEmitApplySign(SwvCodegenOps* pOps, SwvOperand hi, SwvOperand lo, SwvOperand mask) {
  if (!RequireSse2(pOps)) return;
  Gen g(pOps, nullptr);
  Temp z(pOps);
  g.x(kPxor, hi, mask);
  g.x(kPxor, z, z);
  g.x(kPcmpeqd, z, lo);
  g.x(kPand, z, mask);
  g.x.imm(kPsrld, z, 31);
  g.x(kPaddd, hi, z);
}

void vSwvEmitSignedMul(SwvCodegenOps* pOps, SwvOperand a, SwvOperand b, DWORD ulHalf) {
  if (!RequireSse2(pOps)) return;
  if (ulHalf == kLowHalves) return vSwvEmitUnsignedMul(pOps, a, b, ulHalf);
  Gen g(pOps, nullptr);
  {
    Temp s(pOps);
    g.mov(s, a);
    g.x(kPxor, s, b);
    g.x.imm(kPsrad, s, 31);  // all ones where the signs differ
    g.mov(Scratch(kSignSlot), s);
  }
  Temp odd(pOps), lo(pOps);
  vSwvEmitIntAbs(pOps, a);
  {
    Temp mb(pOps);
    g.mov(mb, b);
    vSwvEmitIntAbs(pOps, mb);
    g.mov(odd, a);
    g.x(kPmuludq, a, mb);
    g.shuf(odd, odd, kOddLanesDown);
    g.shuf(mb, mb, kOddLanesDown);
    g.x(kPmuludq, odd, mb);
  }
  {
    Temp oddLo(pOps);
    g.mov(lo, a);
    g.mov(oddLo, odd);
    Interleave(g, lo, oddLo, kLowHalves);
  }
  Interleave(g, a, odd, kHighHalves);
  vSwvEmitApplySign(pOps, a, lo, Scratch(kSignSlot));
}

SWV_OPGEN(dSwvGenIntMul) { Multiply(pOps, pInstr, true, kLowHalves, false); }
SWV_OPGEN(dSwvGenIntMulHigh) { Multiply(pOps, pInstr, true, kHighHalves, false); }
SWV_OPGEN(dSwvGenUIntMul) { Multiply(pOps, pInstr, false, kLowHalves, false); }
SWV_OPGEN(dSwvGenUIntMulHigh) { Multiply(pOps, pInstr, false, kHighHalves, false); }
SWV_OPGEN(dSwvGenIntMad) { Multiply(pOps, pInstr, true, kLowHalves, true); }
SWV_OPGEN(dSwvGenUIntMad) { Multiply(pOps, pInstr, false, kLowHalves, true); }
