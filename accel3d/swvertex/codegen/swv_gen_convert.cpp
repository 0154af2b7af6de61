// Float and integer conversions. The signed ones use the packed conversions with masks for NaN and
// infinity; the unsigned ones pass through doubles two lanes at a time with a bias of 2^31, so every value
// of the range converts exactly before the one rounding.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

enum : DWORD {
  kPoolDoubleMinus2p31 = 86, kPoolDouble2p31 = 87, kPoolBelow2p31 = 109, kPoolMinus2p31 = 110,
  kPoolBelow2p32 = 111
};
constexpr DWORD kUpperPairDown = 0x0E;

template <typename F>
void Convert(SwvCodegenOps* o, const SwvIlInstr* i, DWORD kind, F sequence) {
  if (!RequireSse2(o) || !i) return;
  Gen g(o, i);
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(0, c, kind);
    g.alone(s);
    sequence(g, s.op);
    g.store(s, 1u << c);
  });
}

// NaN lanes become 0.
void ClearNaN(Gen& g, SwvOperand x, SwvOperand t) {
  g.mov(t, x);
  g.cmp(t, t, kPredEq);
  g.and_(x, t);
}

}  // namespace

SWV_OPGEN(dSwvGenFloatToInt) {
  Convert(pOps, pInstr, SWV_VALUE_FLOAT, [&](Gen& g, SwvOperand x) {
    Temp t1(pOps), t2(pOps);
    ClearNaN(g, x, t1);
    g.mov(t1, x);
    g.cmp(t1, Pool(kPoolInf), kPredNe);  // all ones unless +infinity
    g.mov(t2, t1);
    g.andnot(t1, Pool(SWV_POOL_ABS_MASK));  // 0x7FFFFFFF where +infinity
    g.x(SWV_X86_MINPS, x, Pool(kPoolBelow2p31));
    g.x(SWV_X86_MAXPS, x, Pool(kPoolMinus2p31));
    g.x(kCvttps2dq, x, x);
    g.and_(x, t2);
    g.or_(x, t1);
  });
}

SWV_OPGEN(dSwvGenFloatToUInt) {
  Convert(pOps, pInstr, SWV_VALUE_FLOAT, [&](Gen& g, SwvOperand x) {
    Temp t1(pOps), t2(pOps);
    ClearNaN(g, x, t1);
    g.mov(t2, x);
    g.cmp(t2, Pool(kPoolInf), kPredNe);
    g.x(SWV_X86_MINPS, x, Pool(kPoolBelow2p32));
    g.x(SWV_X86_MAXPS, x, Pool(SWV_POOL_ZERO));
    g.mov(t1, x);
    g.shuf(t1, t1, kUpperPairDown);
    g.x(kCvtps2pd, x, x);
    g.x(kCvtps2pd, t1, t1);
    g.x(kAddpd, x, Pool(kPoolDoubleMinus2p31));
    g.x(kAddpd, t1, Pool(kPoolDoubleMinus2p31));
    g.x(kCvtpd2dq, x, x);  // rounds by MXCSR: to nearest in generated code
    g.x(kCvtpd2dq, t1, t1);
    g.x.imm(kPslldq, t1, 8);
    g.x(kPor, x, t1);
    g.x(kPaddd, x, Pool(SWV_POOL_SIGN));
    g.and_(x, t2);
    g.xor_(t2, Pool(SWV_POOL_ONES));
    g.or_(x, t2);  // 0xFFFFFFFF where +infinity
  });
}

SWV_OPGEN(dSwvGenIntToFloat) {
  Convert(pOps, pInstr, SWV_VALUE_INT, [&](Gen& g, SwvOperand x) { g.x(kCvtdq2ps, x, x); });
}

SWV_OPGEN(dSwvGenUIntToFloat) {
  Convert(pOps, pInstr, SWV_VALUE_INT, [&](Gen& g, SwvOperand x) {
    Temp t(pOps);
    g.x(kPaddd, x, Pool(SWV_POOL_SIGN));  // x - 2^31 as a signed integer
    g.x.imm3(SWV_X86_PSHUFD, t, x, kUpperPairDown);
    g.x(kCvtdq2pd, x, x);
    g.x(kCvtdq2pd, t, t);
    g.x(kAddpd, x, Pool(kPoolDouble2p31));
    g.x(kAddpd, t, Pool(kPoolDouble2p31));
    g.x(kCvtpd2ps, x, x);
    g.x(kCvtpd2ps, t, t);
    g.x.imm(kPslldq, t, 8);
    g.or_(x, t);
  });
}
