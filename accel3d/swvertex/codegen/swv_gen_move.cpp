// Move generators: the plain move (also the second pass of rewritten instructions) and the ordered move,
// which writes the components in the order the following instructions read them as indices.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

using PFN_SwvMoveHook = LONG (*)(SwvCodegenOps*, const SwvIlInstr*);

void MoveComponent(Gen& g, DWORD c) {
  SwvOpSlot s = g.load(0, c);
  g.alone(s);
  g.store(s, 1u << c);
}

// The order in which the instructions after this one use the destination as an index register; x, y, z, w
// unless exactly the written components are found before a stop.
void ReadOrder(Gen& g, DWORD (&order)[4]) {
  for (DWORD c = 0; c < 4; ++c) order[c] = c;
  DWORD b = 0, listed = 0;
  for (DWORD c = 0; c < 4; ++c) {
    if (g.code(c) == 1) ++b;
    else listed |= 1u << c;
  }
  const SwvCodegen* r = g.r;
  if (b < 2 || !r->pList || r->ulIndex >= r->ulCount || &r->pList[r->ulIndex] != g.i) return;
  const DWORD op = ulSwvIlOpcode(*g.i), index = ulSwvIlRegNumber(ulSwvIlDest(*g.i)) & 0x7F;
  DWORD found[4], n = 0;
  for (DWORD j = r->ulIndex + 1; j < r->ulCount && n < b; ++j) {
    const SwvIlInstr& next = r->pList[j];
    const DWORD nop = ulSwvIlOpcode(next);
    if (nop == 43 || nop == 83 || ulSwvOpClass(nop) == SWV_OPC_FLOW || nop == op) break;
    const DWORD sources = ulSwvSourceCount(&next);
    for (DWORD k = 0; k < sources && n < b; ++k) {
      const DWORD* s = pSwvIlSource(next, nop == 69 && k > 0 ? 1 : k);
      const DWORD c = (s[3] >> 7) & 7;
      if ((s[3] & 0x7F) != index || c > 3 || (listed & (1u << c)) || (s[2] & 3) != 1 || (s[3] & 0x400)) continue;
      listed |= 1u << c;
      found[n++] = c;
    }
  }
  if (n != b) return;
  DWORD k = 0;
  for (DWORD i = 0; i < n; ++i) order[k++] = found[i];
  for (DWORD c = 0; c < 4; ++c)
    if (g.code(c) != 1) order[k++] = c;
}

}  // namespace

SWV_OPGEN(dSwvGenMovOrdered) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  DWORD order[4];
  ReadOrder(g, order);
  for (DWORD c : order) {
    if (!g.ok()) break;
    if (g.code(c) == 1) MoveComponent(g, c);
    else g.constants(c);
  }
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenMov) {
  if (!Ready(pOps) || !pInstr) return;
  if (ulSwvIlRegType(ulSwvIlDest(*pInstr)) == SWV_RT_ADDRESS) return dSwvGenMovOrdered(pOps, pInstr);
  if (auto* pfn = reinterpret_cast<PFN_SwvMoveHook>(Primitive(pOps, SWV_ST_MOVE_HOOK)))
    if (pfn(pOps, pInstr)) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) { MoveComponent(g, c); });
}

SWV_OPGEN(dSwvGenMovAlias) { dSwvGenMov(pOps, pInstr); }
