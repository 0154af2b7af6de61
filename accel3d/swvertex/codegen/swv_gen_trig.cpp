// Trigonometric macros: the angle wrap into [-pi, pi), cosine and sine with built-in polynomial
// coefficients, and cosine and sine from coefficient sources.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kSinScale = 151;

// D op= component c of source k.
template <typename Op>
void WithSource(Gen& g, DWORD k, DWORD c, Op op) {
  SwvOpSlot s = g.load(k, c);
  op(s.op);
  g.release(s);
}

}  // namespace

// 2 pi (f - trunc(f)) - pi with f = x / (2 pi) + 0.5: in [-pi, pi) for x >= -pi; below -pi the fraction
// is negative and so is the result's offset, as the macro's users expect of it.
SWV_OPGEN(dSwvGenWrapAngle) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot t = g.load(0, c);
    g.alone(t);
    g.div(t.op, Pool(kPoolTwoPi));
    g.add(t.op, Pool(SWV_POOL_HALF));
    SwvOpSlot u = g.fresh();
    g.mov(u.op, t.op);
    vSwvEmitTrunc(pOps, u.op);
    g.sub(t.op, u.op);
    g.mul(t.op, Pool(kPoolTwoPi));
    g.sub(t.op, Pool(kPoolPi));
    g.release(u);
    g.store(t, 1u << c);
  });
}

SWV_OPGEN(dSwvGenSinCos) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    if (c > 1) return;  // z and w are not computed
    SwvOpSlot p = g.load(0, 3);
    g.alone(p);
    SwvOpSlot t = g.fresh(), a = g.fresh(), b = g.fresh(), d = g.fresh();
    if (c == 0) {
      // cos(w) = sin(w + pi/2), brought back into [-pi, pi).
      g.add(p.op, Pool(kPoolHalfPi));
      g.mul(p.op, Pool(kPoolInvTwoPi));
      g.add(p.op, Pool(SWV_POOL_HALF));
      Unary(pOps, SWV_ST_FRAC, p.op);
      g.mul(p.op, Pool(kPoolTwoPi));
      g.sub(p.op, Pool(kPoolPi));
    }
    g.mov(t.op, p.op);
    g.mul(t.op, t.op);
    const SwvOperand factor[3] = {a.op, b.op, d.op};
    for (DWORD f = 0; f < 3; ++f) {
      g.mov(factor[f], Pool(152 + 2 * f));
      g.add(factor[f], t.op);
      g.mul(factor[f], t.op);
      g.add(factor[f], Pool(153 + 2 * f));
    }
    g.mul(p.op, Pool(kSinScale));
    for (const SwvOperand& f : factor) g.mul(p.op, f);
    g.store(p, 1u << c);
    for (SwvOpSlot* s : {&p, &t, &a, &b, &d}) g.release(*s);
  });
}

SWV_OPGEN(dSwvGenSinCosCoeffs) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOpSlot a{}, b{};
  bool bBuilt = false;
  g.each([&](DWORD c) {
    if (c > 1) return;
    if (!bBuilt) {
      // a = w^2; b = w (s2.w + w^2 (s2.x + w^2 (s1.w + w^2 s1.x))).
      a = g.load(0, 3);
      g.alone(a);
      g.mul(a.op, a.op);
      b = g.fresh();
      g.mov(b.op, a.op);
      WithSource(g, 1, 0, [&](SwvOperand s) { g.mul(b.op, s); });
      WithSource(g, 1, 3, [&](SwvOperand s) { g.add(b.op, s); });
      g.mul(b.op, a.op);
      WithSource(g, 2, 0, [&](SwvOperand s) { g.add(b.op, s); });
      g.mul(b.op, a.op);
      WithSource(g, 2, 3, [&](SwvOperand s) { g.add(b.op, s); });
      WithSource(g, 0, 3, [&](SwvOperand s) { g.mul(b.op, s); });
      bBuilt = true;
    }
    SwvOpSlot r = g.fresh();
    if (c == 0) {
      // x = s2.z - 2 b^2.
      g.mov(r.op, b.op);
      g.mul(r.op, r.op);
      g.add(r.op, r.op);
      g.mul(r.op, Pool(SWV_POOL_MINUS_ONE));
      WithSource(g, 2, 2, [&](SwvOperand s) { g.add(r.op, s); });
    } else {
      // y = 2 b (s2.z + w^2 (s2.y + w^2 (s1.z + w^2 s1.y))).
      g.mov(r.op, a.op);
      WithSource(g, 1, 1, [&](SwvOperand s) { g.mul(r.op, s); });
      WithSource(g, 1, 2, [&](SwvOperand s) { g.add(r.op, s); });
      g.mul(r.op, a.op);
      WithSource(g, 2, 1, [&](SwvOperand s) { g.add(r.op, s); });
      g.mul(r.op, a.op);
      WithSource(g, 2, 2, [&](SwvOperand s) { g.add(r.op, s); });
      g.mul(r.op, b.op);
      g.add(r.op, r.op);
    }
    g.store(r, 1u << c);
    g.release(r);
  });
  if (bBuilt) {
    g.release(a);
    g.release(b);
  }
}
