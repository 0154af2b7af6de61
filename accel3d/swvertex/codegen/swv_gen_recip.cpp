// Scalar reciprocal and reciprocal square root of source 0's w, and the zero-input policy of control bits
// 0-1 that normalisation and division share.
#include "swv_gen_skeleton.h"

using namespace swvgen;

bool bSwvZeroInputOperand(SwvCodegenOps*, SwvOperand* pOut, DWORD ulControl) {
  static const DWORD kEntries[4] = {kPoolFltMax, SWV_POOL_ZERO, kPoolInf, kPoolInf};
  if (pOut) *pOut = Pool(kEntries[ulControl & 3]);
  return (ulControl & 3) >= 2;
}

void swvgen::ReciprocalOrZeroInput(Gen& g, SwvOperand x, SwvOperand z, bool bPlain, DWORD slot) {
  if (bPlain) return Unary(g.o, slot, x);
  // Lanes with a zero input (either sign) take z.
  SwvOpSlot t = g.fresh();
  g.mov(t.op, x);
  Unary(g.o, slot, x);
  vSwvEmitCompare(g.o, t.op, Pool(SWV_POOL_ZERO), 0);
  g.and_(x, t.op);
  g.xor_(t.op, Pool(SWV_POOL_ONES));
  g.and_(t.op, z);
  g.or_(x, t.op);
  g.release(t);
}

namespace {

void Reciprocal(SwvCodegenOps* o, const SwvIlInstr* i, DWORD slot) {
  if (!Ready(o) || !i) return;
  Gen g(o, i);
  SwvOperand z;
  const bool bPlain = bSwvZeroInputOperand(o, &z, g.control());
  SwvOpSlot x = g.load(0, 3);
  if (Known(x) == kKnownZero) {
    x = g.fresh();
    g.mov(x.op, z);
  } else {
    g.alone(x);
    ReciprocalOrZeroInput(g, x.op, z, bPlain, slot);
  }
  g.store(x, 0xF);
  g.release(x);
  ClearRefs(o);
}

}  // namespace

SWV_OPGEN(dSwvGenReciprocal) { Reciprocal(pOps, pInstr, SWV_ST_RCP); }
SWV_OPGEN(dSwvGenRecipSqrt) { Reciprocal(pOps, pInstr, SWV_ST_RSQ); }
