// Shorthand the primitives and generators of this folder share: the record's members, operand builders and
// a small append helper. Internal to the code generators.
#pragma once
#include "swvertex/swv_operands.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace swvgen {

inline SwvEmitter* Em(SwvCodegenOps* o) { return static_cast<SwvEmitter*>(o->apSlot[SWV_CG_EMITTER]); }
inline SwvRegAlloc* Alloc(SwvCodegenOps* o) { return static_cast<SwvRegAlloc*>(o->apSlot[SWV_CG_REGALLOC]); }
inline SwvExecContext* Ctx(SwvCodegenOps* o) { return static_cast<SwvExecContext*>(o->apSlot[SWV_CG_CONTEXT]); }
inline SwvCodegen* Record(SwvCodegenOps* o) { return reinterpret_cast<SwvCodegen*>(o); }
inline DWORD ModeWord(SwvCodegenOps* o) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(o->apSlot[SWV_CG_MODE]));
}
inline bool Ready(SwvCodegenOps* o) { return o && Em(o) && Em(o)->ulStatus == SWV_EMIT_READY; }
inline bool Sse2(SwvCodegenOps* o) { return (Em(o)->ulIsaLevel & SWV_ISA_SSE2) != 0; }
inline void Fail(SwvCodegenOps* o, DWORD ulStatus) {
  if (Ready(o)) Em(o)->ulStatus = ulStatus;
}
// Integer sequences are SSE2: an SSE-only processor would fault on them in the kernel, so that level
// refuses them (status 4) before anything is emitted.
inline bool RequireSse2(SwvCodegenOps* o) {
  if (!Ready(o)) return false;
  if (Sse2(o)) return true;
  Fail(o, SWV_ERR_UNSUPPORTED);
  return false;
}

// x86 rows named by the generators (beyond those of swv_x86.h).
enum : DWORD {
  kOr = 6, kAnd = 8, kNeg = 11, kTest = 14, kShl = 22, kShr = 23, kTestImm = 31, kAndImm = 34, kXorImm = 36,
  kRepMovsd = 46, kLabel = 47, kRsqrtps = 60, kRcpps = 61, kCmpps = 70, kMovlps = 71, kMovhps = 72,
  kCvtpi2ps = 73, kCvtps2pi = 74, kCvttps2pi = 76, kMovmskps = 81, kAddss = 82, kMovss = 86, kMovdMm = 92,
  kMovqMm = 93, kPunpcklwdMm = 95, kPackuswbMm = 102, kPunpckhwdMm = 104, kPunpckhdqMm = 105,
  kPackssdwMm = 106, kPxorMm = 110, kPsubdMm = 111, kPadddMm = 112, kPslldMm = 114, kPsrldMm = 115, kMovdXmm = 116,
  kMovsd = 119, kPunpcklwd = 121, kPcmpgtd = 126, kPackuswb = 129, kPunpckhwd = 131, kPackssdw = 134,
  kPand = 135, kPor = 137, kPxor = 138, kPsubd = 139, kPaddd = 141, kPslld = 143, kPslldq = 144, kPsrld = 145,
  kPsrldq = 146, kMovdqa = 151, kCvtps2dq = 156, kCvttps2dq = 157, kCvtdq2ps = 158, kPrefetchnta = 181,
  kShlCl = 26, kShrCl = 27, kSarCl = 29, kDiv = 50, kPunpckldq = 122, kPunpcklqdq = 123, kPcmpeqd = 127,
  kPmuludq = 128, kPunpckhqdq = 133, kPandn = 136, kPsrad = 142, kCvtdq2pd = 167, kCvtpd2dq = 168,
  kCvtpd2ps = 169, kCvtps2pd = 170, kAddpd = 171
};

constexpr DWORD EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESP = 4, EBP = 5, ESI = 6, EDI = 7;
inline SwvOperand Gp(DWORD n) { return SwvRegOperand(SWV_REG_GP32 | n); }
inline SwvOperand P(DWORD n) { return SwvRegOperand(SWV_REG_PTR | n); }
inline SwvOperand Mm(DWORD n) { return SwvRegOperand(SWV_REG_MMX | n); }
inline SwvOperand M(DWORD base, LONG disp) { return SwvMemOperand(SWV_REG_PTR | base, disp); }
inline SwvOperand Pool(DWORD entry) { return SwvPoolOperand(entry); }
// [base + index * scale + disp32]; scale 1, 2 or 4.
inline SwvOperand MI(DWORD base, DWORD index, DWORD scale, LONG disp) {
  const DWORD mode = (scale == 1 ? SWV_AM_SIB1 : scale == 2 ? SWV_AM_SIB1 + 3 : SWV_AM_SIB1 + 6) + 2;
  SwvOperand op;
  vSwvSetOperand(&op, SWV_REG_PTR | base, index, mode, disp);
  return op;
}
inline SwvOperand Disp(SwvOperand op, LONG lMore) {
  op.lDisp += lMore;
  return op;
}

struct Emit {
  SwvEmitter* e;
  void operator()(DWORD op, SwvOperand d, SwvOperand s = SwvNoOperand()) { dSwvEmit(e, op, d, s); }
  void imm(DWORD op, SwvOperand d, DWORD imm) { vSwvEmitImm(e, op, d, imm, 0); }
  void imm3(DWORD op, SwvOperand d, SwvOperand s, DWORD imm) { dSwvEmit3(e, op, d, s, imm, 0); }
  void bare(DWORD op, DWORD imm = 0) { vSwvEmitNoOperand(e, op, imm, 0); }
  DWORD next() const { return ulSwvIrCount(e->pIrList); }
  // A branch whose target is linked later; its instruction index.
  DWORD branch(DWORD op, DWORD cc) {
    const DWORD index = next();
    dSwvEmitDst(e, op, SwvOperand{cc, SWV_AM_NONE, 0});
    return index;
  }
  DWORD label() {
    const DWORD index = next();
    bare(kLabel);
    return index;
  }
  void link(DWORD branchIndex, DWORD target) {
    if (SwvIrInstr* p = pSwvFindIrInstr(e->pIrList, branchIndex)) vSwvSetIrLink(p, target, 0);
  }
};

// D := S converted to integers and back, at the SSE level through mm0 (lanes 0-1) and mm1 (lanes 2-3):
// cvttps2pi truncates, cvtps2pi rounds under MXCSR. T is clobbered.
inline void ToIntegralSse(Emit& x, SwvOperand D, SwvOperand S, SwvOperand T, DWORD ulConvert) {
  x(ulConvert, Mm(0), S);
  x(SWV_X86_MOVAPS, T, S);
  x(SWV_X86_MOVHLPS, T, T);
  x(ulConvert, Mm(1), T);
  x(kCvtpi2ps, D, Mm(1));
  x(SWV_X86_MOVLHPS, D, D);
  x(kCvtpi2ps, D, Mm(0));
}

// A fresh allocator temporary, released when it goes out of scope.
struct Temp {
  SwvRegAlloc* a;
  SwvOpSlot s{};
  explicit Temp(SwvCodegenOps* o) : a(Alloc(o)) { ulSwvAllocReg(a, &s, SWV_KEY_NONE); }
  ~Temp() { vSwvReleaseReg(&s, a); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  operator SwvOperand() const { return s.op; }
};

}  // namespace swvgen
