// Comparisons that yield lane masks, all ones where the relation holds and zero elsewhere: integer ones
// from pcmpeqd and pcmpgtd (SSE2 only), float ones through the compare primitive (both levels).
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

enum Relation : DWORD { kNotEqual = 0, kEqual = 1, kGreaterEqual = 2, kLess = 5 };

}  // namespace

void dSwvGenIntCompare(SwvCodegenOps* pOps, const SwvIlInstr* pInstr, DWORD ulRelation, DWORD ulSigned) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    Two st{g.loadInt(0, c), g.loadInt(1, c)};
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c);
    if (ulRelation == kEqual || ulRelation == kNotEqual) {
      g.x(kPcmpeqd, a->op, b->op);
    } else {
      SwvOpSlot t1 = g.fresh(), t2 = g.fresh();
      g.mov(t1.op, a->op);
      SwvOperand B = b->op;
      if (!ulSigned) {
        // Both biased by 2^31 into signed order; b through a copy, since it may be a source's cached register.
        g.x(kPsubd, a->op, Pool(SWV_POOL_SIGN));
        g.mov(t2.op, b->op);
        g.x(kPsubd, t2.op, Pool(SWV_POOL_SIGN));
        B = t2.op;
      }
      g.x(kPcmpgtd, a->op, B);
      g.x(kPcmpeqd, t1.op, b->op);
      g.x(kPor, a->op, t1.op);
      g.release(t1);
      g.release(t2);
    }
    if (ulRelation == kNotEqual || ulRelation == kLess) g.x(kPxor, a->op, Pool(SWV_POOL_ONES));
    g.release(*b);
    g.store(*a, 1u << c);
  });
}

void dSwvGenFloatCompare(const SwvIlInstr* pInstr, SwvCodegenOps* pOps, DWORD ulMode) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    g.two(st.a, st.b, c);
    vSwvEmitCompare(pOps, st.a->op, st.b->op, ulMode);
    g.release(*st.b);
    g.store(*st.a, 1u << c);
  });
}

SWV_OPGEN(dSwvGenIntEqual) { dSwvGenIntCompare(pOps, pInstr, kEqual, 0); }
SWV_OPGEN(dSwvGenIntNotEqual) { dSwvGenIntCompare(pOps, pInstr, kNotEqual, 0); }
SWV_OPGEN(dSwvGenIntGreaterEqual) { dSwvGenIntCompare(pOps, pInstr, kGreaterEqual, 1); }
SWV_OPGEN(dSwvGenIntLess) { dSwvGenIntCompare(pOps, pInstr, kLess, 1); }
SWV_OPGEN(dSwvGenUIntGreaterEqual) { dSwvGenIntCompare(pOps, pInstr, kGreaterEqual, 0); }
SWV_OPGEN(dSwvGenUIntLess) { dSwvGenIntCompare(pOps, pInstr, kLess, 0); }
SWV_OPGEN(dSwvGenFloatEqual) { dSwvGenFloatCompare(pInstr, pOps, 1); }
SWV_OPGEN(dSwvGenFloatGreaterEqual) { dSwvGenFloatCompare(pInstr, pOps, 2); }
SWV_OPGEN(dSwvGenFloatLess) { dSwvGenFloatCompare(pInstr, pOps, 5); }
SWV_OPGEN(dSwvGenFloatNotEqual) { dSwvGenFloatCompare(pInstr, pOps, 0); }
