// Comparison and selection: compare-and-select against a small constant, conditional move, select on
// non-zero, sign flip by a dot product, set-on-compare. Negate modifiers are applied at load.
#include <cstring>

#include "swv_gen_skeleton.h"

using namespace swvgen;

void vSwvEmitCompare(SwvCodegenOps* pOps, SwvOperand a, SwvOperand b, DWORD ulMode) {
  if (!Ready(pOps)) return;
  auto* pfn = reinterpret_cast<PFN_SwvGenCompare>(Primitive(pOps, SWV_ST_COMPARE));
  if (!pfn) return Fail(pOps, SWV_ERR_UNSUPPORTED);
  if (ulMode != 2 || !Strict(pOps)) return pfn(pOps, a, b, ulMode);
  // Strict >=: both operands must also be ordered.
  Gen g(pOps, nullptr);
  Temp t(pOps);
  g.mov(t, a);
  g.cmp(t, b, kPredOrd);
  pfn(pOps, a, b, ulMode);
  g.and_(a, t);
}

SWV_OPGEN(dSwvGenCompareSelect) {
  if (!Ready(pOps) || !pInstr) return;
  static const DWORD kConstants[5] = {SWV_POOL_ZERO, SWV_POOL_HALF, SWV_POOL_ONE, SWV_POOL_MINUS_HALF,
                                      SWV_POOL_MINUS_ONE};
  Gen g(pOps, pInstr);
  const DWORD sel = (g.control() >> 6) & 7, mode = g.control() & 7;
  if (sel > 4) return Fail(pOps, SWV_ERR_INVALID);  // selectors 5-7 name no constant
  const SwvOperand k = Pool(kConstants[sel]);
  g.each([&](DWORD c) {
    SwvOpSlot m = g.load(0, c);
    g.alone(m);
    vSwvEmitCompare(pOps, m.op, k, mode);
    SwvOpSlot a = g.load(1, c);
    g.alone(a);
    SwvOpSlot t = g.fresh();
    g.mov(t.op, m.op);
    g.xor_(t.op, Pool(SWV_POOL_ONES));
    g.and_(m.op, a.op);
    g.release(a);
    SwvOpSlot b = g.load(2, c);
    g.alone(b);
    g.and_(t.op, b.op);
    g.or_(m.op, t.op);
    g.release(b);
    g.release(t);
    g.store(m, 1u << c);
  });
}

namespace {

// The copied value with the destination's scale and clamp, in scratch 0: a component the condition
// leaves keeps its old value, whatever its range, so the modifiers cannot go on the select.
void ModifiedValueIntoScratch(SwvCodegenOps* o, const SwvIlInstr* i) {
  SwvIlInstr in = *i;
  SetDest(in, ScratchTemp(o, 0));
  DWORD codes = 0;
  for (DWORD c = 0; c < 4; ++c)
    if (ulSwvWriteCode(i, c) == 1) codes |= 1u << (2 * c);  // the others may never have been written
  in.aulWord[1] = (in.aulWord[1] & ~(0xFFu | 0x3FFFu << 10)) | codes | 71u << 10;
  in.aulWord[2] &= 0xFu << 14;
  memcpy(pSwvIlSource(in, 0), pSwvIlSource(*i, 1), 16);
  dSwvGenMov(o, &in);
}

}  // namespace

SWV_OPGEN(dSwvGenCondMove) {
  if (!Ready(pOps) || !pInstr) return;
  SwvIlInstr in = *pInstr;
  memcpy(pSwvIlSource(in, 2), pSwvIlSource(*pInstr, 1), 16);
  if (bSwvIlSaturate(*pInstr) || ulSwvIlShift(*pInstr)) {
    ModifiedValueIntoScratch(pOps, pInstr);
    SetSource(in, 2, ScratchTemp(pOps, 0) & ~(3u << 22), SWV_IL_IDENTITY_SWIZZLE);
    in.aulWord[1] &= ~(1u << 8);
    in.aulWord[2] &= ~(0xFu << 14);
  }
  SetSource(in, 1, ulSwvIlDest(*pInstr) & ~(3u << 22), SWV_IL_IDENTITY_SWIZZLE);
  in.aulWord[2] = (in.aulWord[2] & ~(7u | 7u << 6)) | 4;  // <= 0.0
  dSwvGenCompareSelect(pOps, &in);
}

SWV_OPGEN(dSwvGenSelectNonZero) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot s0 = g.load(0, c), s1 = g.load(1, c), s2 = g.load(2, c);
    SwvOpSlot* m = &s0;
    SwvOpSlot* a = &s1;
    g.two(m, a, c | SWV_PREP_B_IN_REGISTER);
    g.privateCopy(*a);  // written in place below
    g.cmp(m->op, Pool(SWV_POOL_ZERO), kPredNe);
    g.x(SWV_X86_ANDPS, a->op, m->op);
    g.x(SWV_X86_ANDNPS, m->op, s2.op);
    g.x(SWV_X86_ORPS, m->op, a->op);
    g.store(*m, 1u << c);
    g.release(*a);
    g.release(s2);
  });
}

SWV_OPGEN(dSwvGenFlipByDot) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvIlInstr in = *pInstr;
  SetDest(in, ScratchTemp(pOps, 0) & ~(3u << 22));
  in.aulWord[1] = (in.aulWord[1] & ~0x1FFu) | 1;
  for (DWORD w = 2; w <= 6; ++w) in.aulWord[w] = 0;
  dSwvGenDot4(pOps, &in);
  SwvOpSlot d = g.loadReg(ScratchTemp(pOps, 0), kSwzX, 0);
  g.alone(d);
  g.and_(d.op, Pool(SWV_POOL_SIGN));
  g.xor_(d.op, Pool(SWV_POOL_SIGN));  // the sign bit where the dot's is clear
  g.each([&](DWORD c) {
    SwvOpSlot s = g.load(2, c);
    g.alone(s);
    g.xor_(s.op, d.op);
    g.store(s, 1u << c);
  });
  g.release(d);
}

SWV_OPGEN(dSwvGenSetOnCompare) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  const DWORD mode = g.control();
  if (mode <= 5 && memcmp(g.src(0), g.src(1), 16) == 0) {
    // A value compared with itself: equal, >= and <= hold, even for NaN.
    const bool bHolds = mode == 1 || mode == 2 || mode == 4;
    for (DWORD c = 0; c < 4 && g.ok(); ++c)
      if (g.code(c)) g.constant(c, g.code(c) == 3 || (g.code(c) == 1 && bHolds));
    ClearRefs(pOps);
    return;
  }
  g.each([&](DWORD c) {
    SwvOpSlot s0 = g.load(0, c), s1 = g.load(1, c);
    SwvOpSlot* a = &s0;
    SwvOpSlot* b = &s1;
    g.two(a, b, c);
    vSwvEmitCompare(pOps, a->op, b->op, mode);
    g.and_(a->op, Pool(SWV_POOL_ONE));
    g.release(*b);
    g.store(*a, 1u << c);
  });
}
