// Texture sampling: generated code calls the engine's sampler once per written component, with the sources
// in the pool's scratch slots. The sampler decodes the instruction itself and writes the destination in
// memory, so the instruction's address is embedded in the code and the decoded list must outlive it.
#include "swv_gen_skeleton.h"
#include "swvertex/swv_texture.h"

using namespace swvgen;

namespace {

constexpr DWORD kCallIndirect = 15;  // call r/m32
constexpr DWORD kSaved[] = {EDI, ESI, EBP, EDX, ECX, EBX, EAX};

// eax := ebx + offset, pushed.
void PushFileAddress(Emit& x, LONG lOffset) {
  x(SWV_X86_MOV, P(EAX), P(EBX));
  x.imm(SWV_X86_ADD_IMM, Gp(EAX), static_cast<DWORD>(lOffset));
  x(SWV_X86_PUSH, P(EAX));
}

// The sampler needs every component of its sources, while each call's pool slots hold one: the whole
// sources go to the batch record once, before the first call can write a destination that is also a source,
// with the lanes the sampler may write.
void StoreSourceBlock(Gen& g) {
  const DWORD n = ulSwvSourceCount(g.i);
  for (DWORD k = 0; k < n && k < SWV_TEX_MAX_SOURCES && g.ok(); ++k)
    for (DWORD c = 0; c < 4 && g.ok(); ++c) {
      SwvOpSlot s = g.load(k, c);
      g.alone(s);
      g.mov(M(ESI, SWV_BR_TEX_SOURCES + static_cast<LONG>(64 * k + 16 * c)), s.op);
      g.release(s);
    }
  SwvOpSlot lanes = g.fresh();
  // The lane mask marks the lanes a region holds back.
  g.mov(lanes.op, Pool(SWV_POOL_ONES));
  if (bSwvInConditionalRegion(Alloc(g.o))) g.xor_(lanes.op, M(ESI, static_cast<LONG>(SWV_BR_LANE_MASK)));
  g.mov(M(ESI, SWV_BR_TEX_LANES), lanes.op);
  g.release(lanes);
}

void CallSampler(Gen& g, DWORD c) {
  const DWORD n = ulSwvSourceCount(g.i);
  for (DWORD k = 0; k < n && g.ok(); ++k) {
    SwvOpSlot s = g.load(k, c);
    g.alone(s);
    g.mov(Scratch(k), s.op);
    g.release(s);
  }
  // The sampler is ordinary code that may change every XMM register and writes the destination in memory:
  // nothing may stay cached across the call.
  vSwvRegAllocFlush(Alloc(g.o));
  Emit& x = g.x;
  for (DWORD r : kSaved) x(SWV_X86_PUSH, P(r));
  x(SWV_X86_MOV, P(ECX), P(ESI));
  x.imm(SWV_X86_MOV_REG_IMM, Gp(EDX), static_cast<DWORD>(reinterpret_cast<uintptr_t>(g.i)));
  PushFileAddress(x, Scratch(0).lDisp);
  PushFileAddress(x, static_cast<LONG>(g.destKey(*g.i, 0)));
  x.imm(SWV_X86_MOV_REG_IMM, Gp(EAX), static_cast<DWORD>(reinterpret_cast<uintptr_t>(g.r->pfnSampleTexture)));
  x(kCallIndirect, P(EAX));
  for (DWORD k = sizeof kSaved / sizeof kSaved[0]; k-- > 0;) x(SWV_X86_POP, P(kSaved[k]));
}

}  // namespace

void dSwvGenTextureCall(const SwvIlInstr* pInstr, SwvCodegenOps* pOps) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  if (!g.r->pfnSampleTexture) return Fail(pOps, SWV_ERR_UNSUPPORTED);
  bool bCalls = false;
  for (DWORD c = 0; c < 4; ++c) bCalls |= g.code(c) == 1;
  if (bCalls) StoreSourceBlock(g);
  g.each([&](DWORD c) { CallSampler(g, c); });
}

SWV_OPGEN(dSwvGenTexture) { dSwvGenTextureCall(pInstr, pOps); }
