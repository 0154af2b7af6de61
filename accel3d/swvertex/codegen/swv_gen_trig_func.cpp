// Sine, cosine and tangent: one in-place sine (reduction to [-pi, pi) through the fraction primitive, then a
// factored odd polynomial of degree 13); cosine is the sine of x + pi/2, tangent their quotient.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kSinScale = 151, kFirstFactor = 152;

void PerComponent(SwvCodegenOps* o, const SwvIlInstr* i, bool bCos) {
  if (!Ready(o) || !i) return;
  Gen g(o, i);
  g.each([&](DWORD c) {
    SwvOpSlot x = g.load(0, c);
    g.alone(x);
    if (bCos) g.add(x.op, Pool(kPoolHalfPi));
    vSwvEmitSinCore(o, x.op);
    g.store(x, 1u << c);
  });
}

enum ScalarKind { kSin, kCos, kTan };

// The w-selected component once, stored through the result writer into every written component.
void Scalar(SwvCodegenOps* o, const SwvIlInstr* i, ScalarKind kind) {
  if (!Ready(o) || !i) return;
  Gen g(o, i);
  SwvOpSlot x = g.load(0, 3);
  g.alone(x);
  if (kind == kCos) g.add(x.op, Pool(kPoolHalfPi));
  if (kind == kTan) {
    SwvOpSlot t = g.fresh();
    g.mov(t.op, x.op);
    g.add(t.op, Pool(kPoolHalfPi));
    vSwvEmitSinCore(o, t.op);
    vSwvEmitSinCore(o, x.op);
    g.div(x.op, t.op);
    g.release(t);
  } else {
    vSwvEmitSinCore(o, x.op);
  }
  g.store(x, 0xF);
  g.release(x);
  ClearRefs(o);
}

}  // namespace

// sin(x) ~ C x (s^2 + A1 s + B1)(s^2 + A2 s + B2)(s^2 + A3 s + B3), s = x^2, after the reduction.
void vSwvEmitSinCore(SwvCodegenOps* pOps, SwvOperand x) {
  if (!Ready(pOps)) return;
  Gen g(pOps, nullptr);
  g.mul(x, Pool(kPoolInvTwoPi));
  g.add(x, Pool(SWV_POOL_HALF));
  Unary(pOps, SWV_ST_FRAC, x);
  g.mul(x, Pool(kPoolTwoPi));
  g.sub(x, Pool(kPoolPi));
  Temp s(pOps), f1(pOps), f2(pOps), f3(pOps);
  g.mov(s, x);
  g.mul(s, s);
  const SwvOperand factor[3] = {f1, f2, f3};
  for (DWORD k = 0; k < 3; ++k) {
    g.mov(factor[k], Pool(kFirstFactor + 2 * k));
    g.add(factor[k], s);
    g.mul(factor[k], s);
    g.add(factor[k], Pool(kFirstFactor + 1 + 2 * k));
  }
  g.mul(x, Pool(kSinScale));
  for (const SwvOperand& f : factor) g.mul(x, f);
}

SWV_OPGEN(dSwvGenSin) { PerComponent(pOps, pInstr, false); }
SWV_OPGEN(dSwvGenCos) { PerComponent(pOps, pInstr, true); }
SWV_OPGEN(dSwvGenSinScalar) { Scalar(pOps, pInstr, kSin); }
SWV_OPGEN(dSwvGenCosScalar) { Scalar(pOps, pInstr, kCos); }
SWV_OPGEN(dSwvGenTanScalar) { Scalar(pOps, pInstr, kTan); }
