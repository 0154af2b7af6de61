// Double-precision conversions and decomposition. The conversions and the fractional part work on the packed
// pairs; the mantissa-exponent split and its inverse work on the two dwords with integer masks, one
// destination component at a time. SSE2 only: the SSE level refuses them before emitting anything.
#include "swv_gen_double.h"

using namespace swvgen;

namespace {

constexpr DWORD kCvtpd2psRow = 169, kCvtps2pdRow = 170, kCmppd = 177, kAndpd = 178, kAndnpd = 179;
constexpr DWORD kPredNotLessEqual = 6;
enum : DWORD {
  kPoolExpBias = 112, kPool2046 = 113, kPoolHalfHigh = 114, kPoolExpField = 115, kPoolSignMantissa = 116,
  kPool2p52 = 118, kPoolDoubleAbs = 119, kPoolDoubleSign = 120, kPoolDoubleOne = 121
};

bool High(DWORD c) { return (c & 1) != 0; }

// A fresh register holding src.
SwvOpSlot CopyOf(Gen& g, SwvOperand src) {
  SwvOpSlot t = g.fresh();
  g.mov(t.op, src);
  return t;
}

// x := (mask & x) | (~mask & other); other is clobbered.
void Select(Gen& g, SwvOperand x, SwvOperand mask, SwvOperand other) {
  SwvOpSlot t = CopyOf(g, mask);
  g.x(kPandn, t.op, other);
  g.x(kPand, x, mask);
  g.x(kPor, x, t.op);
  g.release(t);
}

// floor(|P|) with the sign of P put back (trunc), subtracted from P.
void FracPair(Gen& g, SwvOperand P, SwvOperand T1, SwvOperand T2, SwvOperand T3) {
  g.mov(T3, P);
  g.x(kAndpd, T3, Pool(kPoolDoubleAbs));
  g.mov(T1, T3);
  g.x(kAddpd, T1, Pool(kPool2p52));  // rounds |a| to an integer in the routine's round-to-nearest
  g.x(kSubpd, T1, Pool(kPool2p52));
  g.mov(T2, T1);
  g.x.imm3(kCmppd, T2, T3, kPredNotLessEqual);  // the rounding went up
  g.x(kAndpd, T2, Pool(kPoolDoubleOne));
  g.x(kSubpd, T1, T2);
  // From 2^52 on |a| is integral already, and adding 2^52 would round an odd value up.
  g.mov(T2, T3);
  g.x.imm3(kCmppd, T2, Pool(kPool2p52), kPredLt);
  g.x(kAndpd, T1, T2);
  g.x(kAndnpd, T2, T3);
  g.x(kOrpd, T1, T2);
  g.mov(T2, P);
  g.x(kAndpd, T2, Pool(kPoolDoubleSign));
  g.x(kOrpd, T1, T2);
  g.x(kSubpd, P, T1);
}

// Masks the exponent adjustment shares across its components, from a's biased exponent E and the new
// one N = E + n: the lanes that keep a (a is +-0, infinite or NaN), the lanes whose result is normal
// (0 < N < 2047), and the new exponent field (0x7FF00000 where N >= 2047, 0 where N <= 0).
struct LdexpMasks {
  SwvOpSlot keep, normal, field;
};

LdexpMasks LdexpSetUp(Gen& g) {
  LdexpMasks m{};
  SwvOpSlot h = g.loadInt(0, 1);
  g.alone(h);
  g.x(kPand, h.op, Pool(SWV_POOL_ABS_MASK));
  SwvOpSlot e = CopyOf(g, h.op);
  g.x.imm(kPsrld, e.op, 20);
  SwvOpSlot l = g.loadInt(0, 0);
  m.keep = CopyOf(g, h.op);
  g.x(kPor, m.keep.op, l.op);
  g.release(l);
  g.release(h);
  g.x(kPcmpeqd, m.keep.op, Pool(SWV_POOL_ZERO));  // +-0
  SwvOpSlot t = CopyOf(g, Pool(kPool2046));
  g.x(kPsubd, t.op, Pool(SWV_POOL_ONES));  // 2047
  g.x(kPcmpeqd, t.op, e.op);               // infinity or NaN
  g.x(kPor, m.keep.op, t.op);
  g.release(t);
  SwvOpSlot n = g.loadInt(1, 0);
  g.alone(n);
  g.x(kPaddd, n.op, e.op);
  g.release(e);
  SwvOpSlot pos = CopyOf(g, n.op);
  g.x(kPcmpgtd, pos.op, Pool(SWV_POOL_ZERO));
  SwvOpSlot big = CopyOf(g, n.op);
  g.x(kPcmpgtd, big.op, Pool(kPool2046));
  m.normal = CopyOf(g, big.op);
  g.x(kPandn, m.normal.op, pos.op);
  m.field = n;
  g.x.imm(kPslld, m.field.op, 20);
  g.x(kPor, m.field.op, big.op);
  g.x(kPand, m.field.op, pos.op);
  g.x(kPand, m.field.op, Pool(kPoolExpField));
  g.release(pos);
  g.release(big);
  return m;
}

}  // namespace

SWV_OPGEN(dSwvGenFloatToDouble) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOpSlot x = g.load(0, 0);
  g.alone(x);
  SwvOpSlot t = g.fresh();
  g.x.imm3(SWV_X86_PSHUFD, t.op, x.op, 0xEE);  // lanes 2 and 3 down
  g.x(kCvtps2pdRow, x.op, x.op);
  g.x(kCvtps2pdRow, t.op, t.op);
  vSwvStoreWideResult(g.r, pInstr, &x, &t);
  g.release(x);
  g.release(t);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenDoubleToFloat) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  Wide a;
  if (LoadWide(g, 0, a)) {
    g.x(kCvtpd2psRow, a.lo.op, a.lo.op);
    g.x(kCvtpd2psRow, a.hi.op, a.hi.op);
    g.x.imm3(SWV_X86_SHUFPS, a.lo.op, a.hi.op, 0x44);  // the four floats in vertex order
    g.store(a.lo, 0xF);
  }
  Release(g, a);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenDoubleFrac) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  Wide a;
  if (LoadWide(g, 0, a)) {
    SwvOpSlot t1 = g.fresh(), t2 = g.fresh(), t3 = g.fresh();
    FracPair(g, a.lo.op, t1.op, t2.op, t3.op);
    FracPair(g, a.hi.op, t1.op, t2.op, t3.op);
    for (SwvOpSlot* s : {&t1, &t2, &t3}) g.release(*s);
    vSwvStoreWideResult(g.r, pInstr, &a.lo, &a.hi);
  }
  Release(g, a);
  ClearRefs(pOps);
}

// x = 0; y = the biased exponent - 1022; z/w = a with its exponent field 0x3FE. A zero gives exponent 0
// and the zero itself (the field would make it 0.5).
SWV_OPGEN(dSwvGenDoubleFrexp) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  auto zeroLanes = [&] {
    SwvOpSlot z = g.loadInt(0, 1);
    g.alone(z);
    g.x(kPand, z.op, Pool(SWV_POOL_ABS_MASK));
    SwvOpSlot lo = g.loadInt(0, 0);
    g.x(kPor, z.op, lo.op);
    g.release(lo);
    g.x(kPcmpeqd, z.op, Pool(SWV_POOL_ZERO));
    return z;
  };
  g.each([&](DWORD c) {
    if (c == 0) {
      SwvOpSlot t = g.fresh();
      g.xor_(t.op, t.op);
      g.store(t, 1);
      return g.release(t);
    }
    if (c == 2) {
      SwvOpSlot lo = g.loadInt(0, 0);
      g.alone(lo);
      g.store(lo, 4);
      return g.release(lo);
    }
    SwvOpSlot v = g.loadInt(0, 1);
    g.alone(v);
    SwvOpSlot z = zeroLanes();
    if (c == 1) {
      g.x(kPand, v.op, Pool(SWV_POOL_ABS_MASK));
      g.x.imm(kPsrld, v.op, 20);
      g.x(kPsubd, v.op, Pool(kPoolExpBias));
      g.x(kPandn, z.op, v.op);
      g.store(z, 2);
    } else {
      g.x(kPand, v.op, Pool(kPoolSignMantissa));
      g.x(kPandn, z.op, Pool(kPoolHalfHigh));
      g.x(kPor, v.op, z.op);
      g.store(v, 8);
    }
    g.release(v);
    g.release(z);
  });
}

// a * 2^n: the new biased exponent N = E + n with n from source 1's x. Results: a itself for +-0,
// infinity and NaN; +-infinity where N >= 2047; +-0 where N <= 0; otherwise a with exponent field N.
SWV_OPGEN(dSwvGenDoubleLdexp) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  bool bAny = false;
  for (DWORD c = 0; c < 4; ++c) bAny |= g.code(c) == 1;
  LdexpMasks m{};
  if (bAny) m = LdexpSetUp(g);
  g.each([&](DWORD c) {
    SwvOpSlot a = g.loadInt(0, High(c) ? 1 : 0);
    g.alone(a);
    SwvOpSlot r = CopyOf(g, a.op);
    if (High(c)) {
      g.x(kPand, r.op, Pool(kPoolSignMantissa));
      g.x(kPand, r.op, m.normal.op);
      SwvOpSlot s = CopyOf(g, a.op);
      g.x(kPand, s.op, Pool(SWV_POOL_SIGN));
      g.x(kPor, r.op, s.op);
      g.release(s);
      g.x(kPor, r.op, m.field.op);
    } else {
      g.x(kPand, r.op, m.normal.op);
    }
    Select(g, a.op, m.keep.op, r.op);
    g.release(r);
    g.store(a, 1u << c);
    g.release(a);
  });
  if (bAny)
    for (SwvOpSlot* s : {&m.keep, &m.normal, &m.field}) g.release(*s);
}
