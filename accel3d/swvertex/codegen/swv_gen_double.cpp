// Double-precision arithmetic and comparisons on component pairs: each source pair becomes two registers of
// two doubles (vertices 0-1 and 2-3), the operation runs on both, and the result goes back as a pair or, for
// the comparisons, as one mask in x. SSE2 only: the SSE level refuses them before emitting anything.
#include "swv_gen_double.h"

using namespace swvgen;

namespace {

constexpr DWORD kMulpd = 173, kDivpd = 174, kCmppd = 177, kAndpd = 178;
constexpr DWORD kPredNotLess = 5, kPredOrdered = 7;

void Arithmetic(SwvCodegenOps* o, const SwvIlInstr* i, DWORD op) {
  if (!RequireSse2(o) || !i) return;
  Gen g(o, i);
  Wide a, b;
  if (LoadWide(g, 0, a) && LoadWide(g, 1, b)) {
    g.x(op, a.lo.op, b.lo.op);
    g.x(op, a.hi.op, b.hi.op);
    vSwvStoreWideResult(g.r, i, &a.lo, &a.hi);
  }
  Release(g, a);
  Release(g, b);
  ClearRefs(o);
}

void Compare(SwvCodegenOps* o, const SwvIlInstr* i, DWORD pred) {
  if (!RequireSse2(o) || !i) return;
  Gen g(o, i);
  Wide a, b;
  if (LoadWide(g, 0, a) && LoadWide(g, 1, b)) {
    // Strict mode's >= is ordered, as the float compare is.
    const bool bOrdered = pred == kPredNotLess && Strict(o);
    for (SwvOpSlot* p : {&a.lo, &a.hi}) {
      SwvOpSlot& q = p == &a.lo ? b.lo : b.hi;
      SwvOpSlot t{};
      if (bOrdered) {
        t = g.fresh();
        g.mov(t.op, p->op);
        g.x.imm3(kCmppd, t.op, q.op, kPredOrdered);
      }
      g.x.imm3(kCmppd, p->op, q.op, pred);
      if (bOrdered) {
        g.x(kAndpd, p->op, t.op);
        g.release(t);
      }
    }
    g.x.imm3(SWV_X86_SHUFPS, a.lo.op, a.hi.op, 0x88);  // the low dword of each mask, in vertex order
    g.store(a.lo, 1);
  }
  Release(g, a);
  Release(g, b);
  ClearRefs(o);
}

}  // namespace

bool swvgen::LoadWide(Gen& g, DWORD k, Wide& w) {
  SwvOperand lo, hi;
  w.bLoaded = lSwvLoadWideSources(g.r, g.src(k), &w.lo, &w.hi, &lo, &hi) != 0;
  return w.bLoaded && g.ok();
}

void swvgen::Release(Gen& g, Wide& w) {
  if (!w.bLoaded) return;
  g.release(w.lo);
  g.release(w.hi);
  w.bLoaded = false;
}

SWV_OPGEN(dSwvGenDoubleAdd) { Arithmetic(pOps, pInstr, kAddpd); }
SWV_OPGEN(dSwvGenDoubleMul) { Arithmetic(pOps, pInstr, kMulpd); }
SWV_OPGEN(dSwvGenDoubleDiv) { Arithmetic(pOps, pInstr, kDivpd); }

// a * b + c with two roundings.
SWV_OPGEN(dSwvGenDoubleMad) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  Wide a, b, c;
  if (LoadWide(g, 0, a) && LoadWide(g, 1, b)) {
    g.x(kMulpd, a.lo.op, b.lo.op);
    g.x(kMulpd, a.hi.op, b.hi.op);
    Release(g, b);
    if (LoadWide(g, 2, c)) {
      g.x(kAddpd, a.lo.op, c.lo.op);
      g.x(kAddpd, a.hi.op, c.hi.op);
      vSwvStoreWideResult(g.r, pInstr, &a.lo, &a.hi);
    }
  }
  Release(g, a);
  Release(g, b);
  Release(g, c);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenDoubleNotEqual) { Compare(pOps, pInstr, kPredNe); }
SWV_OPGEN(dSwvGenDoubleEqual) { Compare(pOps, pInstr, kPredEq); }
SWV_OPGEN(dSwvGenDoubleGreaterEqual) { Compare(pOps, pInstr, kPredNotLess); }
SWV_OPGEN(dSwvGenDoubleLess) { Compare(pOps, pInstr, kPredLt); }
