// Lane-serial integer operations: variable shifts and unsigned divide and remainder, one vertex lane after
// another through eax, ecx and edx (SSE2 has neither per-lane shift counts nor a division). eax and edx are
// the generated code's scratch registers; ecx is saved around the sequence.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kNextLaneDown = 0xF9;

// r |= lane j of v in lane j: v moved up from lane 0.
void MergeLane(Gen& g, SwvOperand r, SwvOperand v, DWORD j) {
  if (j) g.x.imm(kPslldq, v, 4 * j);
  g.x(kPor, r, v);
}

}  // namespace

SWV_OPGEN(dSwvGenIntShift) {
  if (!RequireSse2(pOps) || !pInstr) return;
  const DWORD op = ulSwvIlOpcode(*pInstr);
  const DWORD shift = op == 156 ? DWORD{kShlCl} : op == 157 ? DWORD{kSarCl} : op == 158 ? DWORD{kShrCl} : 0u;
  if (!shift) return Fail(pOps, SWV_ERR_INVALID);
  Gen g(pOps, pInstr);
  g.x(SWV_X86_PUSH, Gp(ECX));
  g.each([&](DWORD c) {
    // The count is source 1's component for c (the same for every c when its swizzle replicates one).
    SwvOpSlot count = g.loadInt(1, c);
    SwvOpSlot r = g.loadInt(0, c);
    g.alone(r);
    SwvOpSlot t1 = g.fresh(), t2 = g.fresh(), t3 = g.fresh();
    g.mov(t1.op, count.op);
    g.mov(t2.op, r.op);
    g.x(kPxor, r.op, r.op);
    for (DWORD j = 0; j < 4; ++j) {
      g.x(kMovdXmm, Gp(EAX), t2.op);
      g.x(kMovdXmm, Gp(ECX), t1.op);
      g.x(shift, Gp(EAX));
      if (j < 3) {
        g.shuf(t1.op, t1.op, kNextLaneDown);
        g.shuf(t2.op, t2.op, kNextLaneDown);
      }
      g.x(kMovdXmm, t3.op, Gp(EAX));
      MergeLane(g, r.op, t3.op, j);
    }
    g.release(t1);
    g.release(t2);
    g.release(t3);
    g.release(count);
    g.store(r, 1u << c);
  });
  g.x(SWV_X86_POP, Gp(ECX));
}

// ulResult is the register the lane's result is read from: eax (quotient) or edx (remainder).
void dSwvGenUIntDivMod(const SwvIlInstr* pInstr, SwvCodegenOps* pOps, DWORD ulResult) {
  if (!RequireSse2(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  const SwvOperand result = Gp(ulResult);
  g.x(SWV_X86_PUSH, Gp(ECX));
  g.each([&](DWORD c) {
    // The zero-divisor test branches: nothing may stay cached in a register across it.
    vSwvRegAllocFlush(Alloc(pOps));
    Two st{g.loadInt(0, c), g.loadInt(1, c)};
    SwvOpSlot*& a = st.a;
    SwvOpSlot*& b = st.b;
    g.two(a, b, c | SWV_PREP_B_IN_REGISTER);
    // The divisor is rotated lane by lane: a copy, since b may be a source's cached register.
    SwvOpSlot d = g.fresh(), t1 = g.fresh(), t2 = g.fresh();
    g.mov(d.op, b->op);
    g.release(*b);
    g.mov(t1.op, a->op);
    g.x(kPxor, a->op, a->op);
    for (DWORD j = 0; j < 4; ++j) {
      g.x(kMovdXmm, Gp(ECX), d.op);
      g.x.imm(SWV_X86_MOV_REG_IMM, result, 0xFFFFFFFF);  // a zero divisor's quotient and remainder
      g.x(kAnd, Gp(ECX), Gp(ECX));
      const DWORD skip = g.x.branch(SWV_X86_JCC, SWV_CC_E);
      g.x(SWV_X86_XOR, Gp(EDX), Gp(EDX));
      g.x(kMovdXmm, Gp(EAX), t1.op);
      g.x(kDiv, Gp(ECX));
      g.x.link(skip, g.x.label());
      g.x(kMovdXmm, t2.op, result);
      MergeLane(g, a->op, t2.op, j);
      if (j < 3) {
        g.shuf(t1.op, t1.op, kNextLaneDown);
        g.shuf(d.op, d.op, kNextLaneDown);
      }
    }
    g.release(d);
    g.release(t1);
    g.release(t2);
    g.store(*a, 1u << c);
  });
  g.x(SWV_X86_POP, Gp(ECX));
}

SWV_OPGEN(dSwvGenUIntDiv) { dSwvGenUIntDivMod(pInstr, pOps, EAX); }
SWV_OPGEN(dSwvGenUIntMod) { dSwvGenUIntDivMod(pInstr, pOps, EDX); }
