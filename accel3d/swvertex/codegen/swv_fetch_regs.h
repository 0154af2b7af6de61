// The register set of one fetch generator. Internal to the code generators.
#pragma once
#include "swv_gen_util.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_regalloc.h"

namespace swvgen {

// The registers of one generator: taken holding no value, bound to their components, then released.
struct FetchRegs {
  SwvCodegenOps* o;
  const SwvBindingEntry* pEntry;
  SwvOpSlot r[6] = {};
  DWORD n;
  FetchRegs(SwvCodegenOps* pOps, const SwvBindingEntry* pE, DWORD count) : o(pOps), pEntry(pE), n(count) {
    for (DWORD i = 0; i < n; ++i) ulSwvAllocReg(Alloc(o), &r[i], SWV_KEY_NONE);
  }
  SwvOperand operator[](DWORD i) const { return r[i].op; }
  void Bind(DWORD i, DWORD k) {
    const DWORD reg = (pEntry->ulRegister & 0x3FFFFF) | k << 22;
    dSwvBindReg(Alloc(o), &r[i], ulSwvRegisterAddress(Ctx(o), reg), TRUE);
  }
  ~FetchRegs() {
    SwvRegAlloc* a = Alloc(o);
    for (DWORD i = 0; i < n; ++i) vSwvReleaseReg(&r[i], a);
    auto* pEntries = reinterpret_cast<SwvRegEntry*>(a->entries.pbData);
    for (DWORD i = 0; pEntries && i < a->entries.cjUsed / sizeof(SwvRegEntry); ++i) pEntries[i].ulRefs = 0;
  }
};

// Staged elements hold one 16-byte row per component, already converted (the vertex-buffer copies convert
// as the fetches do): nothing but the loads. Row k goes to component order[k].
inline bool Staged(SwvCodegenOps* o, const SwvBindingEntry* p, DWORD ulComponents,
                   const DWORD (&order)[4] = {0, 1, 2, 3}) {
  if (p->ulStaging != 1) return false;
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, ulComponents);
  for (DWORD k = 0; k < ulComponents; ++k) {
    x(SWV_X86_MOVAPS, R[k], M(EDX, static_cast<LONG>(p->cjOffset + 16 * k)));
    R.Bind(k, order[k]);
  }
  return true;
}

}  // namespace swvgen
