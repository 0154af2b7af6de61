// Lighting coefficients: (1, s0.x where positive, s0.y^clamp(s0.w) where s0.x and s0.y are positive, 1).
// The power chain is jumped over at run time when no lane of the four needs it.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kMaskSlot = 1;
constexpr DWORD kLess = 5;  // compare mode a < b

}  // namespace

SWV_OPGEN(dSwvGenLightCoeffs) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  const bool bY = g.code(1) == 1, bZ = g.code(2) == 1;
  SwvOpSlot d = g.fresh();
  bool bDeferY = false;
  if (bY || bZ) {
    SwvOpSlot a = g.load(0, 0);
    g.alone(a);
    g.xor_(d.op, d.op);
    vSwvEmitCompare(pOps, d.op, a.op, kLess);  // d: 0 < s0.x
    if (bY) {
      // y goes through a register of its own, so that d stays the lane mask.
      SwvOpSlot y = g.fresh();
      g.mov(y.op, d.op);
      g.and_(y.op, a.op);
      bDeferY = bZ && ulSwvIlRegNumber(g.src(0)[0]) == ulSwvIlRegNumber(ulSwvIlDest(*pInstr));
      if (bDeferY) g.mov(Scratch(SWV_POOL_LIGHT_Y), y.op);  // z still needs the incoming source
      else g.store(y, 2);
      g.release(y);
    }
    g.release(a);
  }
  if (bZ && g.ok()) {
    SwvIlInstr in = *pInstr;
    SwvOpSlot sy = g.load(0, 1), sw = g.load(0, 3);
    SwvOpSlot* c = &sw;
    SwvOpSlot* b = &sy;
    g.two(c, b, 2 | SWV_PREP_B_IN_REGISTER);
    SwvOpSlot e = g.fresh();
    g.xor_(e.op, e.op);
    vSwvEmitCompare(pOps, e.op, b->op, kLess);  // e: 0 < s0.y
    g.and_(d.op, e.op);
    g.mov(Scratch(kMaskSlot), d.op);
    g.release(e);
    g.min(c->op, Pool(kPool127));
    g.max(c->op, Pool(kPoolMinus127));
    g.privateCopy(*b);
    // The power chain reads s0.y from scratch 1 and the clamped power from scratch 3.
    in.aulWord[2] &= ~(0xFu << 14);
    in.aulWord[1] &= ~0xEFu;
    SetSource(in, 0, ScratchTemp(pOps, 1), kSwzW);
    SetSource(in, 1, ScratchTemp(pOps, 3), kSwzW);
    g.bindScratch(*b, ScratchTemp(pOps, 1), 3);
    g.bindScratch(*c, ScratchTemp(pOps, 3), 3);
    ClearRefs(pOps);
    if (auto* pfn = reinterpret_cast<PFN_SwvGenSignMask>(Primitive(pOps, SWV_ST_SIGN_MASK))) pfn(pOps, d.op);
    else Fail(pOps, SWV_ERR_UNSUPPORTED);
    g.release(d);
    vSwvRegAllocFlush(Alloc(pOps));
    g.x.imm(kCmpImm, Gp(EAX), 0);
    const DWORD skip = g.x.branch(SWV_X86_JCC, SWV_CC_E);
    dSwvGenPow(pOps, &in);
    // Both paths meet with everything in memory; on the skipped one the mask is zero, so z becomes 0.0
    // whatever the destination held.
    vSwvRegAllocFlush(Alloc(pOps));
    g.x.link(skip, g.x.label());
    SwvOpSlot z{};
    if (!bSwvFindCachedReg(&z, Alloc(pOps), g.destKey(*pInstr, 2), FALSE)) {
      const SwvOperand mem = z.op;
      z = g.fresh();
      g.mov(z.op, mem);
    }
    g.and_(z.op, Scratch(kMaskSlot));
    g.store(z, 4);
    g.release(z);
  }
  for (DWORD c : {1u, 2u})
    if (g.code(c) >= 2) g.constants(c);
  for (DWORD c : {0u, 3u})
    if (g.code(c)) g.constant(c, g.code(c) != 2);
  if (bDeferY) {
    SwvOpSlot y = g.fresh();
    g.mov(y.op, Scratch(SWV_POOL_LIGHT_Y));
    g.store(y, 2);
    g.release(y);
  }
  g.release(d);
  ClearRefs(pOps);
}
