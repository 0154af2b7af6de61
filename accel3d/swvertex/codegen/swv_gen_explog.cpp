// Exponential, logarithm and power from the fourth component of source 0: the split forms do the work; the
// full forms, e to the power, the natural logarithm and the power rewrite copies of the instruction onto the
// scratch temporaries and chain the split forms, the move and the multiply.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kExpScale = 135, kLogFirst = 142;
constexpr DWORD kWriteZ = 0x10, kWriteW = 0x40;

// w: 0 nothing, 2 writes 0, 1 and 3 write 1.
void WriteOneW(Gen& g) {
  if (g.code(3)) g.constant(3, g.code(3) != 2);
}

// s in a register of its own: the value just stored stays where the store bound it.
void Own(Gen& g, SwvOpSlot& s) {
  SwvOpSlot t = g.fresh();
  g.mov(t.op, s.op);
  g.release(s);
  s = t;
}

// The copy that computes the split form's z into scratch 0.
SwvIlInstr ZIntoScratch(SwvCodegenOps* o, const SwvIlInstr* i) {
  SwvIlInstr in = *i;
  SetDest(in, ScratchTemp(o, 0));
  in.aulWord[1] = (in.aulWord[1] & ~0x1FFu) | kWriteZ;
  return in;
}

// The second pass: every written component of the real destination takes scratch 0 (component sel).
void MoveFromScratch(SwvCodegenOps* o, const SwvIlInstr* i, DWORD swizzle) {
  SwvIlInstr in = *i;
  in.aulWord[2] &= ~(0xFu << 14);  // the scale was applied in the first pass
  SetSource(in, 0, ScratchTemp(o, 0), swizzle);
  dSwvGenMov(o, &in);
}

}  // namespace

SWV_OPGEN(dSwvGenExpParts) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOpSlot p = g.load(0, 3);
  g.alone(p);
  g.min(p.op, Pool(kPool2p24));
  g.max(p.op, Pool(kPoolMinus2p24));
  SwvOpSlot t0 = g.fresh(), t1 = g.fresh(), t2 = g.fresh(), f = g.fresh();
  Split(pOps, SWV_ST_EXP_SPLIT, p.op, f.op, t0.op, t1.op);
  g.store(p, 1);
  g.store(f, 2);
  if (g.code(2) == 1) {
    // 2^floor(w) * 2.1889232e-4 (f^2 + 5.8334427 f + 9.956117)(f^2 + 3.161813 f + 14.742835)
    //   (f^2 - 3.3375406 f + 31.12422)
    const SwvOperand t[3] = {t0.op, t1.op, t2.op};
    for (DWORD k = 0; k < 3; ++k) g.mov(t[k], Pool(137 + 2 * k));
    for (DWORD k = 0; k < 3; ++k) g.add(t[k], f.op);
    for (DWORD k = 0; k < 3; ++k) g.mul(t[k], f.op);
    for (DWORD k = 0; k < 3; ++k) g.add(t[k], Pool(136 + 2 * k));
    g.mul(t0.op, Pool(kExpScale));
    g.mul(t1.op, t2.op);
    g.mul(t0.op, t1.op);
    Own(g, p);
    g.mul(p.op, t0.op);
    g.store(p, 4);
  } else {
    g.release(p);
    g.constants(2);
  }
  for (SwvOpSlot* s : {&t0, &t1, &t2, &f}) g.release(*s);
  WriteOneW(g);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenLogParts) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  const SwvOperand zero = Pool((g.control() & 3) ? kPoolMinusInf : kPoolMinusFltMax);
  SwvOpSlot p = g.load(0, 3);
  g.alone(p);
  SwvOpSlot t[5] = {g.fresh(), g.fresh(), g.fresh(), g.fresh(), g.fresh()};
  SwvOpSlot m = g.fresh();
  const bool bStrict = Strict(pOps);
  if (bStrict) g.mov(Scratch(0), p.op);  // the input, for the special values below
  if (!(g.src(0)[1] & (1u << 20))) g.and_(p.op, Pool(SWV_POOL_ABS_MASK));
  Split(pOps, SWV_ST_LOG_SPLIT, p.op, m.op, t[0].op, zero);
  g.store(p, 1);
  g.store(m, 2);
  if (g.code(2) == 1) {
    Own(g, m);
    g.sub(m.op, Pool(SWV_POOL_ONE));
    const SwvOperand T0 = t[0].op, T1 = t[1].op, T2 = t[2].op, T3 = t[3].op, T4 = t[4].op, M1 = m.op;
    g.mov(T0, Pool(kLogFirst));
    g.mov(T1, Pool(143));
    g.mov(T2, Pool(145));
    g.mov(T3, Pool(147));
    g.mov(T4, Pool(149));
    g.add(T0, M1);
    g.mul(T1, M1);
    g.add(T2, M1);
    g.add(T3, M1);
    g.add(T4, M1);
    g.add(T1, Pool(144));
    g.mul(T2, M1);
    g.mul(T3, M1);
    g.mul(T4, M1);
    g.mul(T0, T1);
    g.add(T2, Pool(146));
    g.add(T3, Pool(148));
    g.add(T4, Pool(150));
    g.mul(T0, T2);
    g.mul(T3, T4);
    g.mul(T0, T3);
    Own(g, p);
    g.add(p.op, T0);
    g.and_(p.op, Scratch(2));  // zero inputs take the zero-input value
    g.or_(p.op, Scratch(3));
    if (bStrict) {
      // Negative finite inputs, infinities and NaN give the quiet NaN.
      g.mov(T0, Scratch(0));
      g.cmp(T0, Pool(SWV_POOL_ZERO), kPredLt);
      g.mov(T1, T0);
      g.and_(T0, Pool(kPoolQNaN));
      g.andnot(T1, p.op);
      g.or_(T1, T0);
      g.mov(T0, Scratch(0));
      g.and_(T0, Pool(kPoolInf));
      g.cmp(T0, Pool(kPoolInf), kPredEq);
      g.mov(p.op, T0);
      g.and_(T0, Pool(kPoolQNaN));
      g.andnot(p.op, T1);
      g.or_(p.op, T0);
    }
    g.store(p, 4);
  } else {
    g.release(p);
    g.constants(2);
  }
  for (SwvOpSlot& s : t) g.release(s);
  g.release(m);
  WriteOneW(g);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenExp2Full) {
  if (!Ready(pOps) || !pInstr) return;
  const SwvIlInstr in = ZIntoScratch(pOps, pInstr);
  dSwvGenExpParts(pOps, &in);
  MoveFromScratch(pOps, pInstr, kSwzZ);
}

SWV_OPGEN(dSwvGenLog2Full) {
  if (!Ready(pOps) || !pInstr) return;
  const SwvIlInstr in = ZIntoScratch(pOps, pInstr);
  dSwvGenLogParts(pOps, &in);
  MoveFromScratch(pOps, pInstr, kSwzZ);
}

SWV_OPGEN(dSwvGenExpE) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOpSlot r = g.load(0, 3);
  g.alone(r);
  g.mul(r.op, Pool(kPoolLog2E));
  g.bindScratch(r, ScratchTemp(pOps, 1), 3);
  ClearRefs(pOps);
  SwvIlInstr in = *pInstr;
  SetSource(in, 0, ScratchTemp(pOps, 1), kSwzW);
  dSwvGenExp2Full(pOps, &in);
}

SWV_OPGEN(dSwvGenLogE) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvIlInstr in = ZIntoScratch(pOps, pInstr);
  in.aulWord[0] &= ~(3u << 22);
  in.aulWord[2] &= 0x3FFF;
  for (DWORD w = 3; w <= 6; ++w) in.aulWord[w] = 0;
  dSwvGenLogParts(pOps, &in);
  SwvOpSlot t = g.loadReg(ScratchTemp(pOps, 0), kSwzZ, 2);
  g.alone(t);
  g.div(t.op, Pool(kPoolLog2E));
  g.store(t, 0xF);
  g.release(t);
  ClearRefs(pOps);
}

// 2^(s1.w * log2(abs(s0.w))).
SWV_OPGEN(dSwvGenPow) {
  if (!Ready(pOps) || !pInstr) return;
  SwvIlInstr in = *pInstr;
  SetDest(in, ScratchTemp(pOps, 0));
  in.aulWord[2] &= ~(0xFu << 14);
  in.aulWord[1] = (in.aulWord[1] & ~0x1FFu) | kWriteW;
  dSwvGenLog2Full(pOps, &in);
  SetSource(in, 0, ScratchTemp(pOps, 0), kSwzW);
  dSwvGenMul(pOps, &in);
  for (DWORD w = 0; w <= 6; ++w) in.aulWord[w] = pInstr->aulWord[w];
  dSwvGenExp2Full(pOps, &in);
}
