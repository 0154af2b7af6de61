// Conditional blocks, counted and while loops, break and lane-masked returns of the main program.
#include "swvertex/swv_flow.h"

#include <initializer_list>

#include "swv_gen_util.h"

namespace {

using namespace swvgen;

struct Side {
  DWORD a, b;
};
SwvBuffer& List(SwvCodegenOps* o, DWORD n) { return Em(o)->aSideLists[n]; }
DWORD Count(const SwvBuffer& l) { return l.cjUsed / sizeof(Side); }
Side* At(SwvBuffer& l, DWORD i) { return reinterpret_cast<Side*>(l.pbData) + i; }
// Lists grow as needed, so every construct gets its entry whatever the program's length.
bool Push(SwvCodegenOps* o, DWORD n, DWORD a, DWORD b) {
  SwvBuffer& l = List(o, n);
  if (dSwvBufReserve(l.cjUsed + sizeof(Side), &l) != SWV_OK) {
    Fail(o, SWV_ERR_NOMEMORY);
    return false;
  }
  *At(l, Count(l)) = {a, b};
  l.cjUsed += sizeof(Side);
  return true;
}

DWORD Op(SwvCodegenOps* o, SwvLevelOp op) { return Em(o)->levelOps.aulOp[op]; }
SwvOperand Lane(LONG off) { return M(ESI, off); }
void Compare(SwvCodegenOps* o, SwvOperand A, SwvOperand B, DWORD r) {
  reinterpret_cast<PFN_SwvGenCompare>(o->apSlot[SWV_CG_PRIMITIVES + SWV_ST_COMPARE])(o, A, B, r);
}
// eax := the sign mask of S; then cmp eax, 15 after a flush; the branch's index.
DWORD AllOffBranch(SwvCodegenOps* o, SwvOperand S, DWORD op, DWORD cc) {
  Emit x{Em(o)};
  reinterpret_cast<PFN_SwvGenSignMask>(o->apSlot[SWV_CG_PRIMITIVES + SWV_ST_SIGN_MASK])(o, S);
  vSwvRegAllocFlush(Alloc(o));
  x.imm(SWV_X86_CMP_IMM, Gp(EAX), 15);
  return x.branch(op, cc);
}
void Flush(SwvCodegenOps* o) { vSwvRegAllocFlush(Alloc(o)); }
void Forget(SwvCodegenOps* o) { vSwvForgetRegister(Record(o), SWV_RT_POOL, 0, 0); }

void LaneOffRebuild(SwvCodegenOps* o, SwvOperand T1) {
  Emit x{Em(o)};
  x(Op(o, SWV_OP_OR), T1, Lane(SWV_BR_BREAK));
  x(Op(o, SWV_OP_OR), T1, Lane(SWV_BR_CONTINUE));
  x(Op(o, SWV_OP_OR), T1, Lane(SWV_BR_RETURN));
  Compare(o, T1, Pool(SWV_POOL_ZERO), 3);
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_LANE_MASK), T1);
}

// A = component 0 of sources 0 and 1 compared by the relation in the control field's low 3 bits.
void LoadCompare(SwvCodegenOps* o, const SwvIlInstr* p, SwvOpSlot* a, SwvOpSlot* b, SwvOperand* A) {
  SwvCodegen* r = Record(o);
  vSwvLoadSource(r, pSwvIlSource(*p, 0), 0, a, SWV_VALUE_FLOAT);
  vSwvLoadSource(r, pSwvIlSource(*p, 1), 0, b, SWV_VALUE_FLOAT);
  SwvOperand B;
  vSwvPrepareOperands(r, a, b, A, &B, 0);
  Compare(o, *A, B, ulSwvIlControl(*p) & 7);
}

// The zero forms compare source 0 with the constant 0.0 by the given relation.
SwvIlInstr AgainstZero(const SwvIlInstr* p, DWORD rel) {
  SwvIlInstr q = *p;
  vSwvSetZeroSource(4, pSwvIlSource(q, 1));
  q.aulWord[2] = (q.aulWord[2] & ~0x3FFFu) | rel;
  return q;
}

// IF := IF + 1 in the lanes where A is 1.0 (the condition fails) or IF is already non-zero; T2 keeps the new IF.
void IfDeeper(SwvCodegenOps* o, SwvOperand A, SwvOperand T1, SwvOperand T2) {
  Emit x{Em(o)};
  x(Op(o, SWV_OP_MOVE), T1, Lane(SWV_BR_IF));
  x(Op(o, SWV_OP_MOVE), T2, T1);
  Compare(o, T1, Pool(SWV_POOL_ZERO), 0);
  x(Op(o, SWV_OP_AND), T1, Pool(SWV_POOL_ONE));
  x(Op(o, SWV_OP_OR), T1, A);
  x(Op(o, SWV_OP_ADD), T2, T1);
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_IF), T2);
}

// Compare-if: lanes whose condition fails, or already held back, go one level deeper.
void lSwvGenIfCompare(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (!Ready(o)) return;
  Emit x{Em(o)};
  Flush(o);
  SwvOpSlot a{}, b{};
  SwvOperand A;
  LoadCompare(o, p, &a, &b, &A);
  x(Op(o, SWV_OP_XOR), A, Pool(SWV_POOL_ONES));
  x(Op(o, SWV_OP_AND), A, Pool(SWV_POOL_ONE));
  Temp t1(o), t2(o);
  IfDeeper(o, A, t1, t2);
  Compare(o, t2, Pool(SWV_POOL_ZERO), 0);
  x(Op(o, SWV_OP_OR), t2, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_LANE_MASK), t2);
  vSwvReleaseReg(&a, Alloc(o));
  vSwvReleaseReg(&b, Alloc(o));
  const DWORD je = AllOffBranch(o, t2, SWV_X86_JCC, SWV_CC_E);
  Push(o, SWV_SIDE_IF_STACK, je, 2);
}

void lSwvGenIfc(SwvCodegenOps* o, const SwvIlInstr* p) { lSwvGenIfCompare(o, p); }
void lSwvGenIfZero(SwvCodegenOps* o, const SwvIlInstr* p) {
  const SwvIlInstr q = AgainstZero(p, 1);
  lSwvGenIfCompare(o, &q);
}
void lSwvGenIfNonZero(SwvCodegenOps* o, const SwvIlInstr* p) {
  const SwvIlInstr q = AgainstZero(p, 0);
  lSwvGenIfCompare(o, &q);
}

// Address of a constant source register's component 0; SWV_KEY_NONE (status 2) when it names no slot.
DWORD SourceKey(SwvCodegenOps* o, const SwvIlInstr* p, DWORD k) {
  const DWORD key = ulSwvRegisterAddress(Ctx(o), ulSwvIlSourceReg(pSwvIlSource(*p, k)) & 0x3FFFFF);
  if (key == SWV_KEY_NONE) Fail(o, SWV_ERR_INVALID);
  return key;
}

// Boolean if: the word is the same in every lane, but lanes an outer if holds back go one deeper too.
void lSwvGenIfBool(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (!Ready(o)) return;
  const DWORD key = SourceKey(o, p, 0);
  if (key == SWV_KEY_NONE) return;
  Emit x{Em(o)};
  Flush(o);
  x(SWV_X86_MOV, Gp(EAX), M(EBX, static_cast<LONG>(key)));
  x.imm(SWV_X86_SUB_IMM, Gp(EAX), 1);
  for (LONG i = 0; i < 4; ++i) x(SWV_X86_MOV, M(EBX, 4 * i), Gp(EAX));
  Temp t1(o), t2(o), t3(o), t4(o);
  x(Op(o, SWV_OP_MOVE), t1, M(EBX, 0));
  Compare(o, t1, Pool(SWV_POOL_ZERO), 0);
  x(Op(o, SWV_OP_MOVE), t2, t1);
  x(Op(o, SWV_OP_OR), t2, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_AND), t1, Pool(SWV_POOL_ONE));
  IfDeeper(o, t1, t3, t4);
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_LANE_MASK), t2);
  Compare(o, t4, Pool(SWV_POOL_ZERO), 0);
  const DWORD je = AllOffBranch(o, t4, SWV_X86_JCC, SWV_CC_E);
  Push(o, SWV_SIDE_IF_STACK, je, 1);
}

// The innermost open if, its pending branch pointed at a label here; null (status 2) when none is open.
Side* ReachIf(SwvCodegenOps* o) {
  if (!Ready(o)) return nullptr;
  SwvBuffer& ifs = List(o, SWV_SIDE_IF_STACK);
  if (!Count(ifs)) {
    Fail(o, SWV_ERR_INVALID);
    return nullptr;
  }
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  Side* top = At(ifs, Count(ifs) - 1);
  x.link(top->a, x.label());
  return top;
}

void lSwvGenElse(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!ReachIf(o)) return;
  SwvBuffer& ifs = List(o, SWV_SIDE_IF_STACK);
  Emit x{Em(o)};
  Temp t1(o), t2(o), t3(o);
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_IF));
  x(Op(o, SWV_OP_MOVE), t2, Pool(SWV_POOL_ONE));
  x(Op(o, SWV_OP_SUB), t2, t1);
  x(Op(o, SWV_OP_MOVE), t3, t2);
  Compare(o, t3, Pool(SWV_POOL_ZERO), 2);
  x(Op(o, SWV_OP_AND), t2, t3);
  x(Op(o, SWV_OP_XOR), t3, Pool(SWV_POOL_ONES));
  x(Op(o, SWV_OP_AND), t3, t1);
  x(Op(o, SWV_OP_OR), t3, t2);
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_IF), t3);
  x(Op(o, SWV_OP_MOVE), t1, t3);
  LaneOffRebuild(o, t1);
  Compare(o, t3, Pool(SWV_POOL_ZERO), 0);
  At(ifs, Count(ifs) - 1)->a = AllOffBranch(o, t3, SWV_X86_JCC, SWV_CC_E);
}

void vSwvGenEndIf(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!ReachIf(o)) return;
  List(o, SWV_SIDE_IF_STACK).cjUsed -= sizeof(Side);
  lSwvGenCounterPop(o, SWV_BR_IF);
}

LONG LoopRegion(SwvCodegenOps* o) { return static_cast<LONG>(ulSwvRegisterAddress(Ctx(o), ulSwvIlReg(SWV_RT_LOOP, 0))); }

DWORD CountedLoops(SwvCodegenOps* o) {
  SwvBuffer& l = List(o, SWV_SIDE_LOOP_STACK);
  DWORD n = 0;
  for (DWORD i = 0; i < Count(l); ++i) n += At(l, i)->a == 3;
  return n;
}

void vSwvGenLoop(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (!Ready(o)) return;
  if (CountedLoops(o) >= Ctx(o)->aulLimits[SWV_L_LOOPS]) return Fail(o, SWV_ERR_INVALID);
  const DWORD key = SourceKey(o, p, 0);
  if (key == SWV_KEY_NONE) return;
  const LONG C = static_cast<LONG>(key), R = LoopRegion(o);
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  // Counts are the application's: none at or below 0, at most 255.
  x.imm(SWV_X86_CMP_IMM, M(EBX, C), 0);
  const DWORD skip = x.branch(SWV_X86_JCC, SWV_CC_LE);
  if (!Push(o, SWV_SIDE_LOOP_STACK, 0, skip)) return;
  x(SWV_X86_PUSH, P(ECX));
  x(SWV_X86_MOV, Gp(EDX), M(ESI, SWV_BR_LOOP_DEPTH));
  x.imm(kShl, Gp(EDX), 5);
  x.imm(SWV_X86_ADD_IMM, Gp(EDX), static_cast<DWORD>(R));
  x(SWV_X86_MOV, Gp(ECX), M(EBX, C));
  x.imm(SWV_X86_MOV_REG_IMM, Gp(EAX), SWV_LOOP_COUNT_MAX);
  x(SWV_X86_CMP, Gp(ECX), Gp(EAX));
  dSwvEmit3(Em(o), 20, Gp(ECX), Gp(EAX), SWV_CC_G, 0);  // cmovg
  x(SWV_X86_MOV, MI(EBX, EDX, 1, 16), Gp(ECX));
  if (!ulSwvIlControl(*p)) {
    x(SWV_X86_MOV, Gp(ECX), M(EBX, C + 4));
    for (LONG i = 0; i < 4; ++i) x(SWV_X86_MOV, MI(EBX, EDX, 1, 4 * i), Gp(ECX));
    x(SWV_X86_MOV, Gp(ECX), M(EBX, C + 8));
  } else {
    // The counter is the enclosing counted loop's, fixed for this loop (0 at depth 0).
    x(SWV_X86_MOV, Gp(ECX), M(ESI, SWV_BR_LOOP_DEPTH));
    x.imm(SWV_X86_CMP_IMM, Gp(ECX), 0);
    Flush(o);
    const DWORD je = x.branch(SWV_X86_JCC, SWV_CC_E);
    x(SWV_X86_PUSH, P(EDX));
    x.imm(SWV_X86_SUB_IMM, Gp(EDX), 32);
    x(SWV_X86_MOV, Gp(ECX), MI(EBX, EDX, 1, 0));
    x(SWV_X86_POP, P(EDX));
    x.link(je, x.label());
    for (LONG i = 0; i < 4; ++i) x(SWV_X86_MOV, MI(EBX, EDX, 1, 4 * i), Gp(ECX));
    x.imm(SWV_X86_MOV_REG_IMM, Gp(ECX), 0);
  }
  x(SWV_X86_MOV, MI(EBX, EDX, 1, 20), Gp(ECX));
  x(SWV_X86_POP, P(ECX));
  lSwvGenCounterPush(o, SWV_BR_BREAK);
  lSwvGenCounterPush(o, SWV_BR_CONTINUE);
  x.imm(SWV_X86_ADD_IMM, M(ESI, SWV_BR_LOOP_DEPTH), 1);
  Flush(o);
  Push(o, SWV_SIDE_LOOP_STACK, 3, x.label());
}

// The word on top of the stack: a while loop's remaining iterations.
SwvOperand StackTop() { return MI(ESP, SWV_NO_INDEX, 1, 0); }

void vSwvGenWhileLoop(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!Ready(o)) return;
  Emit x{Em(o)};
  lSwvGenCounterPush(o, SWV_BR_BREAK);
  lSwvGenCounterPush(o, SWV_BR_CONTINUE);
  Flush(o);
  // A break that never fires must not hold the device: the loop ends after SWV_WHILE_ITERATIONS_MAX rounds.
  x(SWV_X86_PUSH, P(EAX));
  x.imm(SWV_X86_MOV_IMM, StackTop(), SWV_WHILE_ITERATIONS_MAX);
  Push(o, SWV_SIDE_LOOP_STACK, 4, x.label());
}

// Lanes that continued run the next iteration; lanes held back by an outer continue stay off.
void ReleaseContinue(SwvCodegenOps* o) {
  Emit x{Em(o)};
  Temp t1(o), t2(o);
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_CONTINUE));
  x(Op(o, SWV_OP_MOVE), t2, t1);
  Compare(o, t2, Pool(SWV_POOL_ONE), 0);
  x(Op(o, SWV_OP_AND), t1, t2);
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_CONTINUE), t1);
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_IF));
  LaneOffRebuild(o, t1);
}

void lSwvGenEndLoop(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!Ready(o)) return;
  SwvBuffer& loops = List(o, SWV_SIDE_LOOP_STACK);
  const DWORD k = lSwvInnermostLoopKind(&loops);
  if (!k) return Fail(o, SWV_ERR_INVALID);
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  const DWORD b = x.label();
  ReleaseContinue(o);
  Flush(o);
  DWORD back, c;
  if (k == 3) {
    const LONG R = LoopRegion(o);
    x(SWV_X86_PUSH, P(ECX));
    x(SWV_X86_MOV, Gp(EDX), M(ESI, SWV_BR_LOOP_DEPTH));
    x.imm(SWV_X86_SUB_IMM, Gp(EDX), 1);
    x.imm(kShl, Gp(EDX), 5);
    x.imm(SWV_X86_ADD_IMM, Gp(EDX), static_cast<DWORD>(R));
    x(SWV_X86_MOV, Gp(ECX), Gp(EDX));
    x(SWV_X86_MOV, Gp(EDX), MI(EBX, EDX, 1, 20));
    x(SWV_X86_ADD, Gp(EDX), MI(EBX, ECX, 1, 0));
    for (LONG i = 0; i < 4; ++i) x(SWV_X86_MOV, MI(EBX, ECX, 1, 4 * i), Gp(EDX));
    x.imm(SWV_X86_SUB_IMM, MI(EBX, ECX, 1, 16), 1);
    x(SWV_X86_POP, P(ECX));
    Flush(o);
    back = x.branch(SWV_X86_JCC, SWV_CC_NE);
    c = x.label();
    x.imm(SWV_X86_SUB_IMM, M(ESI, SWV_BR_LOOP_DEPTH), 1);
  } else {
    x.imm(SWV_X86_SUB_IMM, StackTop(), 1);
    back = x.branch(SWV_X86_JCC, SWV_CC_NE);
    c = x.label();
    x(SWV_X86_POP, P(EDX));
  }
  lSwvGenCounterPop(o, SWV_BR_BREAK);
  lSwvGenCounterPop(o, SWV_BR_CONTINUE);
  Flush(o);
  const DWORD e = x.label();
  while (Count(loops)) {
    const Side s = *At(loops, Count(loops) - 1);
    loops.cjUsed -= sizeof(Side);
    if (s.a == 0) {
      x.link(s.b, e);
      break;
    }
    if (s.a == 1) x.link(s.b, c);
    if (s.a == 2) x.link(s.b, b);
    if (s.a == 3) {
      x.link(back, s.b);
      continue;  // on to the loop's skip entry
    }
    if (s.a == 4) {
      x.link(back, s.b);
      break;
    }
  }
}

// Every running lane leaves: the branch is taken when no lane is left that an if does not hold.
DWORD ulSwvGenLaneExit(SwvCodegenOps* o, LONG X) {
  Emit x{Em(o)};
  Flush(o);
  Temp t1(o), t2(o);
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_XOR), t1, Pool(SWV_POOL_ONES));
  x(Op(o, SWV_OP_AND), t1, Pool(SWV_POOL_ONE));
  x(Op(o, SWV_OP_ADD), t1, Lane(X));
  x(Op(o, SWV_OP_MOVE), Lane(X), t1);
  x(Op(o, SWV_OP_MOVE), t2, Pool(SWV_POOL_ONES));
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_LANE_MASK), t2);
  Compare(o, t1, Pool(SWV_POOL_ZERO), 0);
  x(Op(o, SWV_OP_MOVE), t2, Lane(SWV_BR_IF));
  Compare(o, t2, Pool(SWV_POOL_ZERO), 1);
  x(Op(o, SWV_OP_AND), t1, t2);
  return AllOffBranch(o, t1, SWV_X86_JCC, SWV_CC_E);
}

// Lanes where the relation holds leave, but only lanes that run: a lane an if holds back, or one that has
// already left, is not counted again. The branch is taken once no lane is left that an if does not hold.
DWORD ulSwvGenLaneExitIf(SwvCodegenOps* o, const SwvIlInstr* p, LONG X) {
  Emit x{Em(o)};
  Flush(o);
  SwvOpSlot a{}, b{};
  SwvOperand A;
  LoadCompare(o, p, &a, &b, &A);
  Temp t1(o), t2(o);
  x(Op(o, SWV_OP_AND), A, Pool(SWV_POOL_ONE));
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_XOR), t1, Pool(SWV_POOL_ONES));
  x(Op(o, SWV_OP_AND), A, t1);
  x(Op(o, SWV_OP_MOVE), t1, Lane(X));
  Compare(o, t1, Pool(SWV_POOL_ZERO), 1);
  x(Op(o, SWV_OP_AND), A, t1);
  x(Op(o, SWV_OP_ADD), A, Lane(X));
  x(Op(o, SWV_OP_MOVE), Lane(X), A);
  Compare(o, A, Pool(SWV_POOL_ZERO), 0);
  x(Op(o, SWV_OP_MOVE), t1, A);
  x(Op(o, SWV_OP_OR), A, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_LANE_MASK), A);
  x(Op(o, SWV_OP_MOVE), t2, Lane(SWV_BR_IF));
  Compare(o, t2, Pool(SWV_POOL_ZERO), 1);
  x(Op(o, SWV_OP_AND), t1, t2);
  vSwvReleaseReg(&a, Alloc(o));
  vSwvReleaseReg(&b, Alloc(o));
  return AllOffBranch(o, t1, SWV_X86_JCC, SWV_CC_E);
}

void ExitIf(SwvCodegenOps* o, const SwvIlInstr* p, bool bContinue) {
  if (!Ready(o)) return;
  if (!lSwvInnermostLoopKind(&List(o, SWV_SIDE_LOOP_STACK))) return Fail(o, SWV_ERR_INVALID);
  if (bContinue) Forget(o);
  const DWORD j = ulSwvGenLaneExitIf(o, p, bContinue ? SWV_BR_CONTINUE : SWV_BR_BREAK);
  Push(o, SWV_SIDE_LOOP_STACK, bContinue ? 2 : 1, j);
}
void ExitIfZero(SwvCodegenOps* o, const SwvIlInstr* p, DWORD rel, bool bContinue) {
  const SwvIlInstr q = AgainstZero(p, rel);
  ExitIf(o, &q, bContinue);
}
void vSwvGenBreakIf(SwvCodegenOps* o, const SwvIlInstr* p) { ExitIf(o, p, false); }
void lSwvGenContinueIf(SwvCodegenOps* o, const SwvIlInstr* p) { ExitIf(o, p, true); }
void lSwvGenBreakIfZero(SwvCodegenOps* o, const SwvIlInstr* p) { ExitIfZero(o, p, 1, false); }
void lSwvGenBreakIfNonZero(SwvCodegenOps* o, const SwvIlInstr* p) { ExitIfZero(o, p, 0, false); }
void lSwvGenContinueIfZero(SwvCodegenOps* o, const SwvIlInstr* p) { ExitIfZero(o, p, 1, true); }
void lSwvGenContinueIfNonZero(SwvCodegenOps* o, const SwvIlInstr* p) { ExitIfZero(o, p, 0, true); }

void vSwvGenBreak(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!Ready(o)) return;
  if (!lSwvInnermostLoopKind(&List(o, SWV_SIDE_LOOP_STACK))) return Fail(o, SWV_ERR_INVALID);
  const DWORD jb = ulSwvGenLaneExit(o, SWV_BR_BREAK);
  Push(o, SWV_SIDE_LOOP_STACK, 1, jb);
}

void lSwvGenContinue(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!Ready(o)) return;
  if (!lSwvInnermostLoopKind(&List(o, SWV_SIDE_LOOP_STACK))) return Fail(o, SWV_ERR_INVALID);
  Forget(o);
  const DWORD jc = ulSwvGenLaneExit(o, SWV_BR_CONTINUE);
  Push(o, SWV_SIDE_LOOP_STACK, 2, jc);
}

bool InMain(SwvCodegenOps* o) { return Em(o)->alCfState[SWV_CF_FUNCTION_LABEL] == SWV_LABEL_MAIN; }
LONG& Cf(SwvCodegenOps* o, DWORD w) { return Em(o)->alCfState[w]; }
bool InConstruct(SwvCodegenOps* o) { return Count(List(o, SWV_SIDE_IF_STACK)) || Count(List(o, SWV_SIDE_LOOP_STACK)); }
// Labels are the whole register word of the label operand.
DWORD LabelOf(const SwvIlInstr* p, DWORD k) { return ulSwvIlSourceReg(pSwvIlSource(*p, k)); }
const Side* FindLabel(SwvCodegenOps* o, DWORD label) {
  SwvBuffer& l = List(o, SWV_SIDE_LABELS);
  for (DWORD i = 0; i < Count(l); ++i)
    if (At(l, i)->a == label) return At(l, i);
  return nullptr;
}

// The main program's results are merged while its masked-return flag still stands; then the jump over the
// function bodies, pointed on by each end of function.
void vSwvGenEndMain(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!Ready(o)) return;
  if (!InMain(o) || Cf(o, SWV_CF_END_MAIN) || InConstruct(o)) return Fail(o, SWV_ERR_INVALID);
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  Cf(o, SWV_CF_FUNCTION_MASKED_RETURN) = 0;
  const DWORD j = x.branch(SWV_X86_JMP, 0);
  Cf(o, SWV_CF_END_MAIN) = static_cast<LONG>(j);
  x.link(j, x.label());
}

void vSwvGenFunc(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (!Ready(o)) return;
  const DWORD label = LabelOf(p, 0);
  // Functions follow the end of main, one after another, each label once.
  if (!Cf(o, SWV_CF_END_MAIN) || !InMain(o) || label == static_cast<DWORD>(SWV_LABEL_MAIN) || FindLabel(o, label))
    return Fail(o, SWV_ERR_INVALID);
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  Cf(o, SWV_CF_FUNCTION_LABEL) = static_cast<LONG>(label);
  Cf(o, SWV_CF_FUNCTION_MASKED_RETURN) = 0;
  const DWORD start = x.label();
  SwvBuffer& pending = List(o, SWV_SIDE_PENDING_CALLS);
  DWORD kept = 0;
  for (DWORD i = 0; i < Count(pending); ++i) {
    const Side c = *At(pending, i);
    if (c.a == label) x.link(c.b, start);
    else *At(pending, kept++) = c;
  }
  pending.cjUsed = kept * sizeof(Side);
  Push(o, SWV_SIDE_LABELS, label, start);
}

// Lanes already returned go one level deeper, so the function's end brings them back to where they were.
void Call(SwvCodegenOps* o, DWORD label) {
  const Side* f = FindLabel(o, label);
  const DWORD target = f ? f->b : 0;
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  lSwvGenCounterPush(o, SWV_BR_RETURN);
  Flush(o);
  const DWORD call = x.branch(SWV_X86_CALL_REL, 0);
  if (f) x.link(call, target);
  else Push(o, SWV_SIDE_PENDING_CALLS, label, call);
}

void lSwvGenCall(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (Ready(o)) Call(o, LabelOf(p, 0));
}

void pSwvGenCallBool(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (!Ready(o)) return;
  const DWORD key = SourceKey(o, p, 0);
  if (key == SWV_KEY_NONE) return;
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  x.imm(SWV_X86_CMP_IMM, M(EBX, static_cast<LONG>(key)), 0);
  const DWORD je = x.branch(SWV_X86_JCC, SWV_CC_E);
  Call(o, LabelOf(p, 1));
  x.link(je, x.label());
}

// A ret only where the function was entered by a call: never in the main program's group loop.
void lSwvGenEndFunc(SwvCodegenOps* o, const SwvIlInstr*) {
  if (!Ready(o)) return;
  if (!Cf(o, SWV_CF_END_MAIN) || InConstruct(o)) return Fail(o, SWV_ERR_INVALID);
  Emit x{Em(o)};
  Forget(o);
  Flush(o);
  Cf(o, SWV_CF_FUNCTION_MASKED_RETURN) = 0;
  Cf(o, SWV_CF_FUNCTION_LABEL) = SWV_LABEL_MAIN;
  lSwvGenCounterPop(o, SWV_BR_RETURN);
  Flush(o);
  x.bare(SWV_X86_RET);
  x.link(static_cast<DWORD>(Cf(o, SWV_CF_END_MAIN)), x.label());
}

// In the main program, or inside an if or a loop, every running lane returns; else the function ends here.
void lSwvGenRet(SwvCodegenOps* o, const SwvIlInstr* p) {
  if (!Ready(o)) return;
  if (InMain(o) || InConstruct(o)) {
    SwvIlInstr q = *p;  // 0.0 compared equal with 0.0: every running lane
    vSwvSetZeroSource(4, pSwvIlSource(q, 0));
    q.aulWord[2] &= ~0x3FFFu;
    return lSwvGenReturnLanes(o, &q, 1);
  }
  lSwvGenEndFunc(o, p);
}
void RetWhere(SwvCodegenOps* o, const SwvIlInstr* p, DWORD predicate) {
  SwvIlInstr q = *p;
  q.aulWord[2] = (q.aulWord[2] & ~0x3FFFu) | predicate;
  lSwvGenReturnLanes(o, &q, 1);
}
void lSwvGenRetZero(SwvCodegenOps* o, const SwvIlInstr* p) { RetWhere(o, p, 0); }
void lSwvGenRetNonZero(SwvCodegenOps* o, const SwvIlInstr* p) { RetWhere(o, p, 4); }

// Index of the function (in the label list) that holds instruction index i; -1 for the main program.
LONG FunctionHolding(SwvBuffer& labels, DWORD i) {
  LONG f = -1;
  for (DWORD k = 0; k < Count(labels); ++k)
    if (At(labels, k)->b <= i) f = static_cast<LONG>(k);
  return f;
}
LONG FunctionStarting(SwvBuffer& labels, DWORD start) {
  for (DWORD k = 0; k < Count(labels); ++k)
    if (At(labels, k)->b == start) return static_cast<LONG>(k);
  return -1;
}

// Longest call chain below each function, relaxed over the calls until it settles or passes the cap
// (a cycle never settles).
bool CallsNestTooDeep(SwvCodegenOps* o) {
  SwvEmitter* e = Em(o);
  SwvBuffer& labels = List(o, SWV_SIDE_LABELS);
  const DWORD n = Count(labels);
  if (!n) return false;
  SwvBuffer depth{};
  if (dSwvBufInit(&depth, e->pCallbacks, 0) != SWV_OK || dSwvBufReserve(n * sizeof(DWORD), &depth) != SWV_OK) {
    vSwvBufFree(&depth);
    Fail(o, SWV_ERR_NOMEMORY);
    return false;
  }
  auto* d = reinterpret_cast<DWORD*>(depth.pbData);
  for (DWORD k = 0; k < n; ++k) d[k] = 0;
  bool bChanged = true, bTooDeep = false;
  for (DWORD round = 0; bChanged && !bTooDeep && round <= SWV_CALL_DEPTH_MAX + 1; ++round) {
    bChanged = false;
    for (DWORD pos = 0; pos < ulSwvIrCount(e->pIrList); ++pos) {
      const SwvIrInstr* c = pSwvIrAt(e->pIrList, pos);
      if (c->usOpcode != SWV_X86_CALL_REL || c->usIndex == SWV_IR_NO_INDEX) continue;
      const LONG from = FunctionHolding(labels, c->usIndex), to = FunctionStarting(labels, c->src.ulValue & 0xFFFF);
      if (from < 0 || to < 0 || d[from] > d[to]) continue;
      d[from] = d[to] + 1;
      bChanged = true;
      bTooDeep |= d[from] >= SWV_CALL_DEPTH_MAX;
    }
  }
  vSwvBufFree(&depth);
  return bTooDeep;
}

template <typename Fn>
void* Slot(Fn* pfn) {
  return reinterpret_cast<void*>(pfn);
}

}  // namespace

void vSwvSetZeroSource(DWORD ulSelector, DWORD* pSource) {
  if (!pSource) return;
  pSource[0] = ulSwvIlReg(SWV_RT_TEMP, 0);
  DWORD w = pSource[1] & ~3u;
  for (DWORD c = 0; c < 4; ++c) w = (w & ~(7u << (2 + 4 * c))) | (ulSelector & 7) << (2 + 4 * c);
  pSource[1] = w;
}

DWORD lSwvInnermostLoopKind(const SwvBuffer* pLoopStack) {
  if (!pLoopStack || !pLoopStack->pbData) return 0;
  const auto* p = reinterpret_cast<const Side*>(pLoopStack->pbData);
  for (DWORD i = pLoopStack->cjUsed / sizeof(Side); i-- > 0;)
    if (p[i].a == 3 || p[i].a == 4) return p[i].a;
  return 0;
}

void lSwvGenCounterPush(SwvCodegenOps* o, LONG lCounter) {
  if (!Ready(o)) return;
  Emit x{Em(o)};
  Temp t1(o), t2(o);
  x(Op(o, SWV_OP_MOVE), t1, Lane(lCounter));
  x(Op(o, SWV_OP_MOVE), t2, t1);
  x(Op(o, SWV_OP_ADD), t1, Pool(SWV_POOL_ONE));
  Compare(o, t2, Pool(SWV_POOL_ZERO), 0);
  x(Op(o, SWV_OP_AND), t2, t1);
  x(Op(o, SWV_OP_MOVE), Lane(lCounter), t2);
}

void lSwvGenCounterPop(SwvCodegenOps* o, LONG lCounter) {
  if (!Ready(o)) return;
  Emit x{Em(o)};
  Temp t1(o), t2(o);
  x(Op(o, SWV_OP_MOVE), t1, Lane(lCounter));
  x(Op(o, SWV_OP_MOVE), t2, t1);
  Compare(o, t1, Pool(SWV_POOL_ZERO), 3);
  x(Op(o, SWV_OP_SUB), t2, Pool(SWV_POOL_ONE));
  x(Op(o, SWV_OP_AND), t1, t2);
  x(Op(o, SWV_OP_MOVE), Lane(lCounter), t1);
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_IF));
  LaneOffRebuild(o, t1);
}

void lSwvGenReturnLanes(SwvCodegenOps* o, const SwvIlInstr* p, DWORD ulMode) {
  if (!Ready(o)) return;
  if (ulMode & 4) return lSwvGenEndFunc(o, p);
  if (!(ulMode & 1)) return lSwvGenCounterPop(o, SWV_BR_RETURN);
  Emit x{Em(o)};
  Temp t1(o), t2(o);
  if (p) {
    SwvOpSlot s{};
    vSwvLoadSource(Record(o), pSwvIlSource(*p, 0), 0, &s, SWV_VALUE_FLOAT);
    x(Op(o, SWV_OP_MOVE), t2, s.op);
    vSwvReleaseReg(&s, Alloc(o));
    x.imm3(kCmpps, t2, Pool(SWV_POOL_ZERO), ulSwvIlControl(*p) & 7);
  } else {
    x(Op(o, SWV_OP_MOVE), t2, Pool(SWV_POOL_ONES));  // every lane
  }
  x(Op(o, SWV_OP_MOVE), t1, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_XOR), t1, Pool(SWV_POOL_ONES));
  x(Op(o, SWV_OP_AND), t1, t2);
  x(Op(o, SWV_OP_MOVE), t2, t1);
  x(Op(o, SWV_OP_AND), t1, Pool(SWV_POOL_ONE));
  x(Op(o, SWV_OP_ADD), t1, Lane(SWV_BR_RETURN));
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_RETURN), t1);
  x(Op(o, SWV_OP_OR), t2, Lane(SWV_BR_LANE_MASK));
  x(Op(o, SWV_OP_MOVE), Lane(SWV_BR_LANE_MASK), t2);
  SwvEmitter* e = Em(o);
  if (InMain(o)) e->alCfState[SWV_CF_MAIN_MASKED_RETURN] = 1;
  e->alCfState[SWV_CF_FUNCTION_MASKED_RETURN] = 1;
}

// The second set writes only the control-flow opcodes' slots.
void vSwvSetOpGenerators2(SwvCodegenOps* pOps) {
  if (!pOps) return;
  const struct {
    DWORD op;
    void* gen;
  } kSet[] = {
      {6, Slot(vSwvGenBreak)},        {7, Slot(vSwvGenBreakIf)},    {8, Slot(lSwvGenCall)},     {9, Slot(pSwvGenCallBool)},
      {16, Slot(lSwvGenContinue)},    {17, Slot(lSwvGenContinueIf)},   {39, Slot(lSwvGenElse)},        {41, Slot(vSwvGenEndIf)},
      {42, Slot(lSwvGenEndLoop)},     {43, Slot(vSwvGenEndMain)},   {50, Slot(vSwvGenFunc)},    {52, Slot(lSwvGenIfc)},
      {53, Slot(lSwvGenIfBool)},    {62, Slot(vSwvGenLoop)},       {83, Slot(lSwvGenEndFunc)},    {101, Slot(lSwvGenBreakIfZero)},
      {102, Slot(lSwvGenBreakIfNonZero)},   {106, Slot(lSwvGenContinueIfZero)},  {107, Slot(lSwvGenContinueIfNonZero)},   {111, Slot(lSwvGenIfZero)},
      {112, Slot(lSwvGenIfNonZero)},  {113, Slot(vSwvGenWhileLoop)}, {115, Slot(lSwvGenRet)},        {116, Slot(lSwvGenRetZero)},
      {117, Slot(lSwvGenRetNonZero)},
  };
  for (const auto& s : kSet) pOps->apSlot[SWV_CG_OPCODE + s.op] = s.gen;
  for (DWORD op : {103u, 104u, 105u, 108u, 109u, 114u})
    pOps->apSlot[SWV_CG_OPCODE + op] = reinterpret_cast<void*>(&StubNoOp2);
}

void vSwvGenFlowEnd(SwvCodegenOps* pOps) {
  if (!Ready(pOps)) return;
  if (InConstruct(pOps) || !InMain(pOps) || Count(List(pOps, SWV_SIDE_PENDING_CALLS)) || CallsNestTooDeep(pOps))
    Fail(pOps, SWV_ERR_INVALID);
}
