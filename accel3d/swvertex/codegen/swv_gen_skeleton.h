// The generator skeleton the opcode generators share: source loads, operand preparation, lazy negation,
// stores, write codes 2 and 3, rewritten copies on the scratch temporaries, and the primitives they call.
#pragma once
#include <utility>

#include "swv_gen_util.h"
#include "swvertex/swv_opgen.h"

namespace swvgen {

constexpr DWORD kDivps = 56, kSqrtps = 159, kCmpImm = 41;
constexpr DWORD kPredEq = 0, kPredLt = 1, kPredLe = 2, kPredOrd = 7, kPredNe = 4;
// Pool entries of the generators.
enum : DWORD {
  kPoolTwo = 79, kPoolLog2E = 81, kPool127 = 82, kPoolMinus127 = 83, kPool2p24 = 84, kPoolMinus2p24 = 85,
  kPoolFltMax = 88, kPoolMinusFltMax = 89, kPoolInf = 90, kPoolMinusInf = 91, kPoolQNaN = 92,
  kPoolPi = 122, kPoolHalfPi = 123, kPoolTwoPi = 124, kPoolInvTwoPi = 125
};

inline SwvOperand Scratch(DWORD i) { return Pool(i); }
inline bool Strict(SwvCodegenOps* o) { return Ctx(o) && (Ctx(o)->ulModeFlags & SWV_MODE_STRICT_SPECIALS); }
// Scratch temporary k of the generators: the last 32 temporaries of the context.
inline DWORD ScratchTemp(SwvCodegenOps* o, DWORD k) {
  return ulSwvIlReg(SWV_RT_TEMP, Ctx(o)->aulLimits[SWV_L_TEMPS] - 32 + k);
}
inline void ClearRefs(SwvCodegenOps* o) {
  SwvRegAlloc* a = Alloc(o);
  auto* p = reinterpret_cast<SwvRegEntry*>(a->entries.pbData);
  for (DWORD n = 0; p && n < a->entries.cjUsed / sizeof(SwvRegEntry); ++n) p[n].ulRefs = 0;
}

// Primitive calls through the level's table.
inline void* Primitive(SwvCodegenOps* o, DWORD slot) { return o->apSlot[SWV_CG_PRIMITIVES + slot]; }
inline void Unary(SwvCodegenOps* o, DWORD slot, SwvOperand x) {
  if (auto* pfn = reinterpret_cast<PFN_SwvGenUnary>(Primitive(o, slot))) pfn(o, x);
  else Fail(o, SWV_ERR_UNSUPPORTED);
}
inline void Split(SwvCodegenOps* o, DWORD slot, SwvOperand a, SwvOperand b, SwvOperand c, SwvOperand d) {
  if (auto* pfn = reinterpret_cast<PFN_SwvGenSplit>(Primitive(o, slot))) pfn(o, a, b, c, d);
  else Fail(o, SWV_ERR_UNSUPPORTED);
}

// Instruction copies.
inline void SetSource(SwvIlInstr& in, DWORD k, DWORD reg, DWORD swizzle) {
  DWORD* s = pSwvIlSource(in, k);
  s[0] = reg;
  s[1] = swizzle;
  s[2] = 0;
  s[3] = 0;
}
// The destination moved to a register of its own (not relatively addressed), its component bits kept.
inline void SetDest(SwvIlInstr& in, DWORD reg) {
  in.aulWord[0] = (in.aulWord[0] & ~0x3FFFFFu) | (reg & 0x3FFFFF);
  in.aulWord[5] = 0;
  in.aulWord[6] = 0;
}
// Write codes (bits 0-7) replaced, the saturate bit and the opcode kept.
inline void SetWriteCodes(SwvIlInstr& in, DWORD codes) { in.aulWord[1] = (in.aulWord[1] & ~0xFFu) | codes; }
constexpr DWORD kSwzX = 0x0000, kSwzZ = 0x8888, kSwzW = 0xCCCC, kSwzOnes = 0x15554;

// Two loaded sources: a and b name the first and second operand as preparation leaves them.
struct Two {
  SwvOpSlot s[2];
  SwvOpSlot* a = &s[0];
  SwvOpSlot* b = &s[1];
  Two(const SwvOpSlot& x, const SwvOpSlot& y) : s{x, y} {}
  Two(const Two&) = delete;
  Two& operator=(const Two&) = delete;
};

// One generator invocation.
struct Gen {
  SwvCodegenOps* o;
  SwvCodegen* r;
  const SwvIlInstr* i;
  Emit x;
  Gen(SwvCodegenOps* pOps, const SwvIlInstr* pInstr) : o(pOps), r(Record(pOps)), i(pInstr), x{Em(pOps)} {}

  DWORD lv(DWORD op) const { return x.e->levelOps.aulOp[op]; }
  void add(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_ADD), d, s); }
  void sub(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_SUB), d, s); }
  void mul(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_MUL), d, s); }
  void min(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_MIN), d, s); }
  void max(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_MAX), d, s); }
  void mov(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_MOVE), d, s); }
  void and_(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_AND), d, s); }
  void or_(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_OR), d, s); }
  void xor_(SwvOperand d, SwvOperand s) { x(lv(SWV_OP_XOR), d, s); }
  void andnot(SwvOperand d, SwvOperand s) { x(SWV_IR_ANDNOT, d, s); }
  void div(SwvOperand d, SwvOperand s) { x(kDivps, d, s); }
  void cmp(SwvOperand d, SwvOperand s, DWORD pred) { x.imm3(kCmpps, d, s, pred); }
  bool ok() const { return x.e->ulStatus == SWV_EMIT_READY; }

  const DWORD* src(DWORD k) const { return pSwvIlSource(*i, k); }
  DWORD code(DWORD c) const { return ulSwvWriteCode(i, c); }
  DWORD control() const { return ulSwvIlControl(*i); }
  SwvOpSlot load(DWORD k, DWORD c, DWORD kind = SWV_VALUE_FLOAT) {
    SwvOpSlot s{};
    vSwvLoadSource(r, src(k), c, &s, kind);
    return s;
  }
  // Two's complement negate modifiers.
  SwvOpSlot loadInt(DWORD k, DWORD c) { return load(k, c, SWV_VALUE_INT); }
  void shuf(SwvOperand d, SwvOperand s, DWORD imm) { x.imm3(lv(SWV_OP_SHUFFLE), d, s, imm); }
  // Component c of the register reg read through a swizzle of its own.
  SwvOpSlot loadReg(DWORD reg, DWORD swizzle, DWORD c) {
    const DWORD words[4] = {reg, swizzle, 0, 0};
    SwvOpSlot s{};
    vSwvLoadSource(r, words, c, &s, SWV_VALUE_FLOAT);
    return s;
  }
  Two pair(DWORD k0, DWORD k1, DWORD c) { return Two{load(k0, c), load(k1, c)}; }
  SwvOpSlot fresh() {
    SwvOpSlot s{};
    ulSwvAllocReg(Alloc(o), &s, SWV_KEY_NONE);
    return s;
  }
  void release(SwvOpSlot& s) { vSwvReleaseReg(&s, Alloc(o)); }
  // s in a private register.
  void alone(SwvOpSlot& s) {
    SwvOpSlot none{ulSwvIlReg(SWV_RT_POOL, SWV_POOL_ZERO), SwvPoolOperand(SWV_POOL_ZERO), 0};
    SwvOperand a, b;
    vSwvPrepareOperands(r, &s, &none, &a, &b, 0);
    s.op = a;
  }
  // The first of a and b in a private register; a and b name the first and second afterwards.
  void two(SwvOpSlot*& a, SwvOpSlot*& b, DWORD flags) {
    SwvOperand oa, ob;
    SwvOpSlot* pa = a;
    SwvOpSlot* pb = b;
    vSwvPrepareOperands(r, pa, pb, &oa, &ob, flags);
    if (!bSwvSameOperand(oa, pa->op) && bSwvSameOperand(oa, pb->op)) std::swap(a, b);
  }
  // A second operand about to be written in place gets a register of its own first.
  void privateCopy(SwvOpSlot& s) {
    vSwvUnshareReg(Alloc(o), &s);
  }
  void flush(SwvOpSlot& s) { vSwvApplyNegate(r, &s, SWV_VALUE_FLOAT); }
  void store(SwvOpSlot& s, DWORD mask) { lSwvStoreResult(&s, r, i, mask); }
  void constant(DWORD c, bool bOne) { lSwvWriteMaskedConst(i, r, c, bOne); }
  // Write codes 2 and 3 of component c.
  void constants(DWORD c) {
    if (code(c) >= 2) constant(c, code(c) == 3);
  }
  // The skeleton: write code 1 computes, 2 writes 0, 3 writes 1.0; reference counts cleared at the end.
  template <typename F>
  void each(F compute) {
    for (DWORD c = 0; c < 4 && ok(); ++c) {
      if (code(c) == 1) compute(c);
      else constants(c);
    }
    ClearRefs(o);
  }
  // The skeleton with negate modifiers pending on the loaded operands.
  template <typename F>
  void eachLazy(F compute) {
    lazy(true);
    each(compute);
    lazy(false);
  }
  void lazy(bool bOn) {
    const DWORD m = ModeWord(o);
    o->apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(
        static_cast<uintptr_t>(bOn ? m | SWV_CGM_LAZY_NEGATE : m & ~SWV_CGM_LAZY_NEGATE));
  }
  void run(PFN_SwvOpGen pfn, const SwvIlInstr& in) { pfn(o, &in); }
  // The register that caches a destination component of in, or that component's memory form.
  DWORD destKey(const SwvIlInstr& in, DWORD c) const {
    return ulSwvRegisterAddress(Ctx(o), (in.aulWord[0] & 0x3FFFFF & ~(3u << 22)) | c << 22);
  }
  void bindScratch(SwvOpSlot& s, DWORD reg, DWORD c) {
    dSwvBindReg(Alloc(o), &s, ulSwvRegisterAddress(Ctx(o), (reg & ~(3u << 22)) | c << 22), TRUE);
  }
};

inline bool Pending(const SwvOpSlot& s) { return (s.ulExtra & SWV_SLOT_NEGATE) != 0; }
inline void SetPending(SwvOpSlot& s, bool b) {
  s.ulExtra = b ? s.ulExtra | SWV_SLOT_NEGATE : s.ulExtra & ~SWV_SLOT_NEGATE;
}
inline DWORD Known(const SwvOpSlot& s) { return ulSwvSlotConstCode(s); }
inline void ForgetKnown(SwvOpSlot& s) { s.ulExtra &= ~(3u << SWV_SLOT_CONST_SHIFT); }
constexpr DWORD kKnownZero = 1, kKnownOne = 2, kKnownMinusOne = 3;
// a * b is a alone (a's pending negation kept) when b is a known one of the same sign.
inline bool UnitFor(const SwvOpSlot& a, const SwvOpSlot& b) {
  return (Known(b) == kKnownOne && Pending(a) == Pending(b)) || (Known(b) == kKnownMinusOne && Pending(a) != Pending(b));
}

// x := the reciprocal (square root) primitive of slot on x, with z in the lanes whose x is 0.0 unless the
// primitive's own value is kept (swv_gen_recip.cpp).
void ReciprocalOrZeroInput(Gen& g, SwvOperand x, SwvOperand z, bool bPlain, DWORD slot);
// The product of a and b with known ones (and zeros when asked) folded away (swv_gen_float.cpp).
SwvOpSlot* FoldedProduct(Gen& g, SwvOpSlot& a, SwvOpSlot& b, bool bZeros, SwvOpSlot** ppOther, DWORD c);

}  // namespace swvgen
