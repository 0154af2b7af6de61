// Arithmetic and addressing primitives of both levels: address-register write, exponent and logarithm
// splits, refined reciprocal and reciprocal square root, fraction, lane compare, transpose and splats. The
// SSE members keep integer work in MMX registers (the routine's exit issues emms).
#include <initializer_list>

#include "swv_gen_util.h"
#include "swvertex/swv_analysis.h"

namespace {

using namespace swvgen;

constexpr DWORD kPoolTwo = 79, kPoolThree = 80, kPool127 = 82, kPoolMinus127 = 83, kPoolInf = 90,
                kPoolMantissa = 93, kPoolInt127 = 98, kPoolMinusL5 = 106, kPoolL5 = 107;
constexpr DWORD kCmpEq = 0, kCmpLt = 1, kCmpNeq = 4;
// Scratch entries of the pool region at ebx + 16i.
SwvOperand Scratch(DWORD i, LONG more = 0) { return M(EBX, 16 * static_cast<LONG>(i) + more); }

// D := floor(S) given D = trunc(S); T clobbered.
void FloorFromTrunc(Emit& x, SwvOperand D, SwvOperand S, SwvOperand T) {
  x(SWV_X86_MOVAPS, T, S);
  x.imm3(kCmpps, T, D, kCmpLt);  // x < trunc x
  x(SWV_X86_ANDPS, T, Pool(SWV_POOL_ONE));
  x(SWV_X86_SUBPS, D, T);
}

// T := the x != 0 mask, M := the mantissa bits of x.
void LogSplitHead(Emit& x, SwvOperand X, SwvOperand M, SwvOperand T) {
  x(SWV_X86_XORPS, T, T);
  x(SWV_X86_MOVAPS, M, Pool(kPoolMantissa));
  x.imm3(kCmpps, T, X, kCmpNeq);
  x(SWV_X86_ANDPS, M, X);
}

}  // namespace

void vSwvGenAddrLoadSse(SwvCodegenOps* pOps, SwvOperand S, SwvOperand A, DWORD ulRound) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  x(SWV_X86_MINPS, S, Pool(kPoolL5));
  x(SWV_X86_MAXPS, S, Pool(kPoolMinusL5));
  if (ulRound) {
    x(kCvtps2pi, Mm(0), S);
    x(SWV_X86_MOVHLPS, S, S);
    x(kCvtps2pi, Mm(1), S);
  } else {
    Temp t1(pOps), t2(pOps), t3(pOps);
    x(SWV_X86_MOVAPS, t1, S);
    x(SWV_X86_MOVAPS, t2, S);
    x(kCvttps2pi, Mm(0), S);
    x(SWV_X86_MOVHLPS, S, S);
    x(kCvttps2pi, Mm(1), S);
    x(kCvtpi2ps, t3, Mm(1));
    x(SWV_X86_MOVLHPS, t3, t3);
    x(kCvtpi2ps, t3, Mm(0));
    x.imm3(kCmpps, t2, t3, kCmpNeq);  // lanes that were not integers
    x(SWV_X86_ANDPS, t1, t2);
    // The correction's sign bits reach the MMX side through scratch entry 1.
    x(SWV_X86_MOVAPS, Scratch(1), t1);
    x(kMovqMm, Mm(2), Scratch(1));
    x(kMovqMm, Mm(3), Scratch(1, 8));
    x.imm(kPsrldMm, Mm(2), 31);
    x.imm(kPsrldMm, Mm(3), 31);
    x(kPsubdMm, Mm(0), Mm(2));
    x(kPsubdMm, Mm(1), Mm(3));
  }
  x.imm(kPslldMm, Mm(0), 4);
  x.imm(kPslldMm, Mm(1), 4);
  x(kMovqMm, A, Mm(0));
  x(kMovqMm, Disp(A, 8), Mm(1));
}

void vSwvGenAddrLoadSse2(SwvCodegenOps* pOps, SwvOperand S, SwvOperand A, DWORD ulRound) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  x(SWV_X86_MINPS, S, Pool(kPoolL5));
  x(SWV_X86_MAXPS, S, Pool(kPoolMinusL5));
  if (ulRound) {
    x(kCvtps2dq, S, S);
  } else {
    Temp t1(pOps), t2(pOps), t3(pOps);
    x(SWV_X86_MOVAPS, t1, S);
    x(SWV_X86_MOVAPS, t2, S);
    x(kCvttps2dq, S, S);
    x.imm(kPsrld, t1, 31);
    x(kCvtdq2ps, t3, S);
    x.imm3(kCmpps, t2, t3, kCmpNeq);
    x(kPand, t1, t2);
    x(kPsubd, S, t1);
  }
  x.imm(kPslld, S, 4);
  x(SWV_X86_MOVAPS, A, S);
}

void vSwvGenExpSplitSse(SwvCodegenOps* pOps, SwvOperand X, SwvOperand F, SwvOperand T1, SwvOperand T2) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  ToIntegralSse(x, T1, X, T2, kCvttps2pi);
  FloorFromTrunc(x, T1, X, T2);
  x(SWV_X86_MOVAPS, T2, T1);
  x(SWV_X86_MINPS, T2, Pool(kPool127));
  x(SWV_X86_MAXPS, T2, Pool(kPoolMinus127));
  x(kCvttps2pi, Mm(0), T2);
  x(SWV_X86_MOVHLPS, T2, T2);
  x(kCvttps2pi, Mm(1), T2);
  x(kMovqMm, Mm(6), Pool(kPoolInt127));
  x(kPadddMm, Mm(0), Mm(6));
  x(kPadddMm, Mm(1), Mm(6));
  x.imm(kPslldMm, Mm(0), 23);
  x.imm(kPslldMm, Mm(1), 23);
  x(kMovqMm, Scratch(0), Mm(0));
  x(kMovqMm, Scratch(0, 8), Mm(1));
  x(SWV_X86_SUBPS, X, T1);
  x(SWV_X86_MOVAPS, F, X);
  x(SWV_X86_MOVAPS, X, Scratch(0));
}

void vSwvGenExpSplitSse2(SwvCodegenOps* pOps, SwvOperand X, SwvOperand F, SwvOperand T1, SwvOperand T2) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  x(SWV_X86_MOVAPS, T1, X);
  x(SWV_X86_MOVAPS, T2, X);
  x(kCvttps2dq, T1, T1);
  x(kCvtdq2ps, T1, T1);
  x.imm3(kCmpps, T2, T1, kCmpLt);
  x(SWV_X86_ANDPS, T2, Pool(SWV_POOL_ONE));
  x(SWV_X86_SUBPS, T1, T2);  // floor x
  x(SWV_X86_MOVAPS, T2, T1);
  x(SWV_X86_MINPS, T2, Pool(kPool127));
  x(SWV_X86_MAXPS, T2, Pool(kPoolMinus127));
  x(kCvttps2dq, T2, T2);
  x(SWV_X86_SUBPS, X, T1);
  x(SWV_X86_MOVAPS, F, X);
  x(kPaddd, T2, Pool(kPoolInt127));
  x.imm(kPslld, T2, 23);
  x(SWV_X86_MOVAPS, X, T2);
}

// x is staged through scratch entry 2 (entry 0 belongs to the callers of other primitives).
void vSwvGenLogSplitSse(SwvCodegenOps* pOps, SwvOperand X, SwvOperand M, SwvOperand T, SwvOperand Z) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  LogSplitHead(x, X, M, T);
  x(SWV_X86_MOVAPS, Scratch(2), X);
  x(kMovqMm, Mm(0), Scratch(2));
  x(kMovqMm, Mm(1), Scratch(2, 8));
  x(SWV_X86_MOVAPS, Scratch(2), T);
  x(SWV_X86_ANDNPS, T, Z);
  x.imm(kPsrldMm, Mm(0), 23);
  x.imm(kPsrldMm, Mm(1), 23);
  x(SWV_X86_ORPS, M, Pool(SWV_POOL_ONE));
  x(kMovqMm, Mm(7), Pool(kPoolInt127));
  x(kPsubdMm, Mm(0), Mm(7));
  x(kPsubdMm, Mm(1), Mm(7));
  x(kCvtpi2ps, X, Mm(1));
  x(SWV_X86_MOVLHPS, X, X);
  x(kCvtpi2ps, X, Mm(0));
  x(SWV_X86_MOVAPS, Scratch(3), T);
  x(SWV_X86_ANDPS, X, Scratch(2));
  x(SWV_X86_ORPS, X, T);
}

void vSwvGenLogSplitSse2(SwvCodegenOps* pOps, SwvOperand X, SwvOperand M, SwvOperand T, SwvOperand Z) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  LogSplitHead(x, X, M, T);
  x(SWV_X86_MOVAPS, Scratch(2), T);
  x(SWV_X86_ANDNPS, T, Z);
  x.imm(kPsrld, X, 23);
  x(SWV_X86_ORPS, M, Pool(SWV_POOL_ONE));
  x(kPsubd, X, Pool(kPoolInt127));
  x(kCvtdq2ps, X, X);
  x(SWV_X86_MOVAPS, Scratch(3), T);
  x(SWV_X86_ANDPS, X, Scratch(2));
  x(SWV_X86_ORPS, X, T);
}

// One Newton step on the estimate, except where x or the estimate is infinite: there the estimate stands
// (the step would turn +0 into NaN and the estimate of a tiny x into -infinity).
LONG lSwvGenRcp(SwvCodegenOps* pOps, SwvOperand X) {
  if (!Ready(pOps)) return 0;
  Emit x{Em(pOps)};
  if (!(ModeWord(pOps) & SWV_CG_MODE_FILLED)) {
    x(kRcpps, X, X);
    return 1;
  }
  Temp t1(pOps), t2(pOps), t3(pOps), keep(pOps);
  x(SWV_X86_MOVAPS, t2, X);
  x(SWV_X86_MOVAPS, keep, X);
  x(SWV_X86_ANDPS, keep, Pool(SWV_POOL_ABS_MASK));
  x.imm3(kCmpps, keep, Pool(kPoolInf), kCmpEq);
  x(kRcpps, X, X);
  x(SWV_X86_MOVAPS, t3, X);
  x(SWV_X86_ANDPS, t3, Pool(SWV_POOL_ABS_MASK));
  x.imm3(kCmpps, t3, Pool(kPoolInf), kCmpEq);
  x(SWV_X86_ORPS, keep, t3);
  x(SWV_X86_MULPS, t2, X);
  x(SWV_X86_MOVAPS, t1, Pool(kPoolTwo));
  x(SWV_X86_SUBPS, t1, t2);
  x(SWV_X86_MULPS, t1, X);
  x(SWV_X86_ANDPS, X, keep);
  x(SWV_X86_ANDNPS, keep, t1);
  x(SWV_X86_ORPS, X, keep);
  return 1;
}

LONG lSwvGenRsq(SwvCodegenOps* pOps, SwvOperand X) {
  if (!Ready(pOps)) return 0;
  Emit x{Em(pOps)};
  if (!(ModeWord(pOps) & SWV_CG_MODE_FILLED)) {
    x(kRsqrtps, X, X);
    return 1;
  }
  Temp a(pOps), b(pOps), c(pOps);
  x(SWV_X86_ANDPS, X, Pool(SWV_POOL_ABS_MASK));
  x(SWV_X86_MOVAPS, a, X);
  x(kRsqrtps, X, X);
  x(SWV_X86_MOVAPS, c, X);
  x.imm3(kCmpps, c, Pool(kPoolInf), kCmpEq);
  x(SWV_X86_XORPS, c, Pool(SWV_POOL_ONES));
  x(SWV_X86_MOVAPS, b, X);
  x(SWV_X86_MULPS, b, b);
  x(SWV_X86_MULPS, X, Pool(SWV_POOL_HALF));
  x(SWV_X86_MULPS, b, a);
  x(SWV_X86_MOVAPS, a, Pool(kPoolThree));
  x(SWV_X86_SUBPS, a, b);
  x(SWV_X86_MULPS, X, a);
  x(SWV_X86_ANDPS, X, c);
  x(SWV_X86_MOVAPS, a, Pool(kPoolInf));
  x(SWV_X86_XORPS, c, Pool(SWV_POOL_ONES));
  x(SWV_X86_ANDPS, a, c);
  x(SWV_X86_ORPS, X, a);
  return 1;
}

LONG lSwvGenFracSse(SwvCodegenOps* pOps, SwvOperand X) {
  if (!Ready(pOps)) return 0;
  Emit x{Em(pOps)};
  Temp t1(pOps), t2(pOps);
  ToIntegralSse(x, t1, X, t2, kCvttps2pi);
  FloorFromTrunc(x, t1, X, t2);
  x(SWV_X86_SUBPS, X, t1);
  return 1;
}

LONG lSwvGenFracSse2(SwvCodegenOps* pOps, SwvOperand X) {
  if (!Ready(pOps)) return 0;
  Emit x{Em(pOps)};
  Temp t1(pOps), t2(pOps);
  x(kCvttps2dq, t1, X);
  x(kCvtdq2ps, t1, t1);
  FloorFromTrunc(x, t1, X, t2);
  x(SWV_X86_SUBPS, X, t1);
  return 1;
}

void vSwvGenCompare(SwvCodegenOps* pOps, SwvOperand A, SwvOperand B, DWORD ulRelation) {
  if (!Ready(pOps)) return;
  static const BYTE kPredicate[6] = {4, 0, 5, 6, 2, 1};
  Emit x{Em(pOps)};
  if (ulRelation < 6)
    x.imm3(kCmpps, A, B, kPredicate[ulRelation]);
  else
    x(SWV_X86_XORPS, A, A);
}

void vSwvGenTranspose4(SwvCodegenOps* pOps, const SwvOperand* pRows, SwvOperand* D, SwvOperand T) {
  if (!Ready(pOps) || !D) return;
  Emit x{Em(pOps)};
  const DWORD mv = SWV_X86_MOVAPS, sh = SWV_X86_SHUFPS;
  if (pRows) {
    // Rows 0-3 straight into the places the shifted form leaves them.
    x(mv, T, pRows[3]);
    x(mv, D[3], pRows[2]);
    x(mv, D[2], pRows[1]);
    x(mv, D[1], pRows[0]);
    x(mv, D[0], pRows[0]);
  } else {
    x(mv, T, D[3]);
    x(mv, D[3], D[2]);
    x(mv, D[2], D[1]);
    x(mv, D[1], D[0]);
  }
  x(SWV_X86_MOVLHPS, D[0], D[2]);
  x(SWV_X86_MOVHLPS, D[2], D[1]);
  x(mv, D[1], D[3]);
  x(SWV_X86_MOVLHPS, D[3], T);
  x(SWV_X86_MOVHLPS, T, D[1]);
  x(mv, D[1], D[0]);
  x.imm3(sh, D[0], D[3], 0x88);
  x.imm3(sh, D[1], D[3], 0xDD);
  x(mv, D[3], D[2]);
  x.imm3(sh, D[2], T, 0x88);
  x.imm3(sh, D[3], T, 0xDD);
}

void vSwvGenSplatComponents(SwvCodegenOps* pOps, DWORD ulCount, SwvOperand row, SwvOperand* D) {
  if (!Ready(pOps) || !D || (ulCount != 3 && ulCount != 4)) return;
  Emit x{Em(pOps)};
  x(SWV_X86_MOVAPS, D[0], row);
  if (Em(pOps)->ulTuning & SWV_TUNE_PSHUFD) {
    x.imm3(SWV_X86_PSHUFD, D[1], D[0], 0x55);
    x.imm3(SWV_X86_PSHUFD, D[2], D[0], 0xAA);
    if (ulCount == 4) x.imm3(SWV_X86_PSHUFD, D[3], D[0], 0xFF);
    x.imm3(SWV_X86_PSHUFD, D[0], D[0], 0x00);
    return;
  }
  x(SWV_X86_MOVLHPS, D[1], D[0]);
  x(SWV_X86_MOVHLPS, D[2], D[0]);
  if (ulCount == 4) x(SWV_X86_MOVHLPS, D[3], D[0]);
  x.imm3(SWV_IR_SWIZZLE, D[0], D[0], 0x00);
  x.imm3(SWV_IR_SWIZZLE, D[1], D[1], 0xFF);
  x.imm3(SWV_IR_SWIZZLE, D[2], D[2], 0x00);
  if (ulCount == 4) x.imm3(SWV_IR_SWIZZLE, D[3], D[3], 0x55);
}

namespace {

// Where a relatively addressed float constant's file starts in the current bank; false (status 2) when the
// register is not a float constant or the file is empty.
bool ConstBase(SwvCodegenOps* o, DWORD reg, LONG* plBase) {
  const SwvExecContext* ctx = Ctx(o);
  const DWORD L5 = ctx->aulLimits[SWV_L_FLOAT_CONSTS];
  const DWORD file = ulSwvRegisterFileAddress(reg, ctx);
  if (ulSwvIlRegType(reg) != SWV_RT_FLOAT || L5 == 0 || file == SWV_KEY_NONE) {
    Fail(o, SWV_ERR_INVALID);
    return false;
  }
  *plBase = static_cast<LONG>(file);
  return true;
}

// Per-lane offsets of register N, from the address register's lanes in memory (its cached copies are stored
// first). An offset at or past the file's end, as an unsigned value (so a negative one too), reads the file's
// last register, the spare zero one.
struct LaneOffsets {
  SwvCodegenOps* o;
  DWORD key = SWV_KEY_NONE, N = 0;
  bool Open(DWORD ulRelAddr, DWORD ulNumber) {
    N = ulNumber;
    key = ulSwvRegisterAddress(Ctx(o), ulSwvIlReg(SWV_RT_ADDRESS, ulRelAddr & 0x7F, (ulRelAddr >> 7) & 3));
    if (key == SWV_KEY_NONE) {
      Fail(o, SWV_ERR_INVALID);
      return false;
    }
    SwvRegAlloc* a = Alloc(o);
    const DWORD n = a->entries.cjUsed / sizeof(SwvRegEntry);
    for (DWORD i = 0; i < n; ++i) {
      const SwvRegEntry& r = reinterpret_cast<const SwvRegEntry*>(a->entries.pbData)[i];
      if ((r.flFlags & SWV_RE_VALID) && r.ulKey == key) vSwvWriteBackReg(i, a);
    }
    return true;
  }
  // edx := lane v's offset.
  void Lane(DWORD v) {
    Emit x{Em(o)};
    const DWORD L5 = Ctx(o)->aulLimits[SWV_L_FLOAT_CONSTS];
    x(SWV_X86_MOV, Gp(EDX), M(EBX, static_cast<LONG>(key + 4 * v)));
    if (N) x.imm(SWV_X86_ADD_IMM, Gp(EDX), N * 16);
    x.imm(SWV_X86_MOV_REG_IMM, Gp(EAX), (L5 - 1) * 16);
    x.imm(SWV_X86_CMP_IMM, Gp(EDX), L5 * 16);
    dSwvEmit3(x.e, 20, Gp(EDX), Gp(EAX), SWV_CC_AE, 0);  // cmovae
  }
};

// edx := the loop counter's offset for register N, the same in every lane.
void UniformOffset(SwvCodegenOps* o, DWORD ulRelAddr, DWORD N) {
  SwvOpSlot& edx = Alloc(o)->aSlots[4];
  vSwvLoadRelativeSource(Record(o), ulRelAddr, N, SWV_RT_FLOAT, &edx);
}

}  // namespace

// The moves zero the other lanes, so each addition puts one value into its lane (a -0.0 there comes back
// as +0.0).
LONG lSwvGenGatherSse(SwvCodegenOps* pOps, SwvRegSlot* pDest, DWORD ulRelAddr) {
  if (!Ready(pOps) || !pDest) return 0;
  const DWORD reg = pDest->ulIlReg, N = ulSwvIlRegNumber(reg), c = ulSwvIlRegComponent(reg);
  LONG lBase;
  if (!ConstBase(pOps, reg, &lBase)) return 0;
  lBase += static_cast<LONG>(4 * c);
  const SwvOperand D = pDest->op;
  Emit x{Em(pOps)};
  const SwvOperand at = MI(EBX, EDX, 1, lBase);
  if (ulRelAddr & (1u << 10)) {
    UniformOffset(pOps, ulRelAddr, N);
    x(kMovss, D, at);
    x.imm3(SWV_IR_SWIZZLE, D, D, 0x00);
    return 1;
  }
  LaneOffsets lanes{pOps};
  if (!lanes.Open(ulRelAddr, N)) return 0;
  Temp t(pOps);
  lanes.Lane(0);
  x(kMovss, D, at);
  lanes.Lane(2);
  x(kMovss, t, at);
  x(SWV_X86_MOVLHPS, D, t);
  lanes.Lane(1);
  x(kMovss, t, at);
  x.imm3(SWV_IR_SWIZZLE, t, t, 0xF3);
  x(SWV_X86_ADDPS, D, t);
  lanes.Lane(3);
  x(kMovss, t, at);
  x.imm3(SWV_IR_SWIZZLE, t, t, 0x3F);
  x(SWV_X86_ADDPS, D, t);
  return 1;
}

// The tuning bits' form: the index vector in one register, read lane 3 first, each value rotated up as
// the next one arrives in lane 0. Under bit 0x2 alone it is taken unless the index cache holds the vector
// from more than 20 instructions back, which then is likely gone from the registers.
LONG lSwvGenGatherSse2(SwvCodegenOps* pOps, SwvRegSlot* pDest, DWORD ulRelAddr) {
  if (!Ready(pOps) || !pDest) return 0;
  const DWORD tuning = Em(pOps)->ulTuning;
  if ((ulRelAddr & (1u << 10)) || !(tuning & (SWV_TUNE_GATHER_NEAR | SWV_TUNE_GATHER)) || !Sse2(pOps))
    return lSwvGenGatherSse(pOps, pDest, ulRelAddr);
  if (!(tuning & SWV_TUNE_GATHER)) {
    Temp probe(pOps);
    const DWORD I = ulSwvIlReg(SWV_RT_ADDRESS, ulRelAddr & 0x7F, (ulRelAddr >> 7) & 3);
    const DWORD key = ulSwvIndexCacheKey(SWV_RT_FLOAT, ulSwvIlRegNumber(pDest->ulIlReg));
    if (ulSwvReuseCachedLoad(I, &probe.s, Record(pOps), key, TRUE) > 20)
      return lSwvGenGatherSse(pOps, pDest, ulRelAddr);
  }
  Emit x{Em(pOps)};
  Temp X(pOps);
  const DWORD reg = pDest->ulIlReg, N = ulSwvIlRegNumber(reg), c = ulSwvIlRegComponent(reg);
  LONG lBase;
  if (!ConstBase(pOps, reg, &lBase)) return 0;
  const SwvOperand at = MI(EBX, EDX, 1, lBase + static_cast<LONG>(4 * c));
  const SwvOperand D = pDest->op;
  vSwvLoadRelativeSource(Record(pOps), ulRelAddr, N, SWV_RT_FLOAT, &X.s);
  x.imm3(SWV_X86_PSHUFD, X, X, 0x1B);
  x(kMovdXmm, Gp(EDX), X);
  x(kMovss, D, at);
  for (DWORD k = 0; k < 3; ++k) {
    x.imm(kPsrldq, X, 4);
    x(kMovdXmm, Gp(EDX), X);
    x.imm3(SWV_IR_SWIZZLE, D, D, 0x93);
    x(kAddss, D, at);
  }
  return 1;
}

// Each lane's whole register in one load, turned into component registers by the transpose.
void vSwvGenGatherVec4(SwvCodegenOps* pOps, SwvRegSlot* pDest, DWORD ulRelAddr) {
  if (!Ready(pOps) || !pDest) return;
  const DWORD N = ulSwvIlRegNumber(pDest[0].ulIlReg);
  LONG lBase;
  if (!ConstBase(pOps, pDest[0].ulIlReg, &lBase)) return;
  SwvOperand D[4] = {pDest[0].op, pDest[1].op, pDest[2].op, pDest[3].op};
  Emit x{Em(pOps)};
  if (ulRelAddr & (1u << 10)) {
    UniformOffset(pOps, ulRelAddr, N);
    for (DWORD i = 0; i < 4; ++i) {
      x(kMovss, D[i], MI(EBX, EDX, 1, lBase + static_cast<LONG>(4 * i)));
      x.imm3(SWV_IR_SWIZZLE, D[i], D[i], 0x00);
    }
    return;
  }
  LaneOffsets lanes{pOps};
  if (!lanes.Open(ulRelAddr, N)) return;
  const SwvOperand row = MI(EBX, EDX, 1, lBase);
  for (DWORD v : {0u, 2u, 1u, 3u}) {
    lanes.Lane(v);
    x(SWV_X86_MOVUPS, D[v], row);
  }
  Temp t(pOps);
  vSwvGenTranspose4(pOps, nullptr, D, t);
}
