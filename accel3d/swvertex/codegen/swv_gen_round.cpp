// Float rounding: floor, ceiling, truncation and round-to-nearest over four lanes without touching the
// rounding mode. The SSE level converts through MMX registers (no SSE2 instruction may reach an SSE-only
// processor); lanes whose magnitude is at or above 2^24, and NaN lanes, are integral already and keep x,
// where a 32-bit conversion would turn them into -2147483648.0.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kCvtps2pi = 74;

// D := S through signed 32-bit integers: truncated, or rounded under the routine's round-to-nearest.
void ToIntegral(SwvCodegenOps* o, SwvOperand D, SwvOperand S, SwvOperand T, bool bNearest) {
  Emit x{Em(o)};
  if (Sse2(o)) {
    x(bNearest ? kCvtps2dq : kCvttps2dq, D, S);
    x(kCvtdq2ps, D, D);
  } else {
    ToIntegralSse(x, D, S, T, bNearest ? kCvtps2pi : kCvttps2pi);
  }
}

// x := R where |x| < 2^24, x elsewhere (NaN included). T is clobbered.
void KeepIntegral(Gen& g, SwvOperand x, SwvOperand R, SwvOperand T) {
  g.mov(T, x);
  g.and_(T, Pool(SWV_POOL_ABS_MASK));
  g.cmp(T, Pool(kPool2p24), kPredLt);
  g.and_(R, T);
  g.andnot(T, x);
  g.or_(R, T);
  g.mov(x, R);
}

enum Rounding { kTrunc, kFloor, kCeil, kNearest };

void EmitRounding(SwvCodegenOps* o, SwvOperand x, Rounding how) {
  if (!Ready(o)) return;
  Gen g(o, nullptr);
  Temp r(o), t(o), s(o);
  if (how == kTrunc || how == kCeil) {
    g.mov(s, x);
    g.and_(s, Pool(SWV_POOL_SIGN));  // a zero result keeps the sign of x
  }
  ToIntegral(o, r, x, t, how == kNearest);
  if (how == kFloor || how == kCeil) {
    // One step down where x < trunc(x), up where trunc(x) < x.
    g.mov(t, how == kFloor ? x : static_cast<SwvOperand>(r));
    g.cmp(t, how == kFloor ? static_cast<SwvOperand>(r) : x, kPredLt);
    g.and_(t, Pool(SWV_POOL_ONE));
    if (how == kFloor) g.sub(r, t);
    else g.add(r, t);
  }
  if (how == kTrunc || how == kCeil) g.or_(r, s);
  KeepIntegral(g, x, r, t);
}

void Round(SwvCodegenOps* o, const SwvIlInstr* i, Rounding how) {
  if (!Ready(o) || !i) return;
  Gen g(o, i);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(0, c);
    g.alone(s);
    EmitRounding(o, s.op, how);
    g.store(s, 1u << c);
  });
}

}  // namespace

void vSwvEmitTrunc(SwvCodegenOps* pOps, SwvOperand x) { EmitRounding(pOps, x, kTrunc); }

SWV_OPGEN(dSwvGenFloor) { Round(pOps, pInstr, kFloor); }
SWV_OPGEN(dSwvGenCeil) { Round(pOps, pInstr, kCeil); }
SWV_OPGEN(dSwvGenTrunc) { Round(pOps, pInstr, kTrunc); }
// Rounds to nearest, ties to even, under the routine's rounding mode (the prologue clears MXCSR's rounding
// control).
SWV_OPGEN(dSwvGenEvenRound) { Round(pOps, pInstr, kNearest); }
