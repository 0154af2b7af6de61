// Per-lane gather and scatter of registers addressed through a temporary whose lanes differ. The index is
// bounded by an unsigned test (a negative index is as far out of range as a large one): out-of-range lanes
// reach register 0 of the file or entry 0 of the table. The sequences are SSE2; at the SSE level mode-2
// operands are refused with status 4.
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_x86.h"

namespace {

SwvExecContext* Ctx(SwvCodegen* r) { return static_cast<SwvExecContext*>(r->ops.apSlot[SWV_CG_CONTEXT]); }
SwvRegAlloc* Alloc(SwvCodegen* r) { return static_cast<SwvRegAlloc*>(r->ops.apSlot[SWV_CG_REGALLOC]); }
SwvEmitter* Em(SwvCodegen* r) { return static_cast<SwvEmitter*>(r->ops.apSlot[SWV_CG_EMITTER]); }
bool Ready(SwvCodegen* r) { return r && Em(r) && Em(r)->ulStatus == SWV_EMIT_READY; }
void Fail(SwvCodegen* r, DWORD ulStatus) {
  if (Ready(r)) Em(r)->ulStatus = ulStatus;
}

enum : DWORD {
  kMovdXmm = 116, kPcmpgtd = 126, kPand = 135, kPor = 137, kPxor = 138, kPaddd = 141, kPslld = 143,
  kPslldq = 144, kPshufd = 147, kMovdqa = 151, kPsrad = 142
};
constexpr DWORD kTableA = 31, kTableB = 35;
const SwvOperand kEdx = SwvRegOperand(SWV_REG_GP32 | 2);

// [ebx + edx + disp]
SwvOperand AtEdx(LONG lDisp) {
  SwvOperand op;
  vSwvSetOperand(&op, SWV_REG_FILE_BASE, 2, SWV_AM_SIB1 + 2, lDisp);
  return op;
}

struct Temp {
  SwvRegAlloc* a;
  SwvOpSlot s{};
  explicit Temp(SwvCodegen* r) : a(Alloc(r)) { ulSwvAllocReg(a, &s, SWV_KEY_NONE); }
  ~Temp() { vSwvReleaseReg(&s, a); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  operator SwvOperand() const { return s.op; }
};

struct Lanes {
  SwvCodegen* r;
  SwvEmitter* e;
  void operator()(DWORD op, SwvOperand d, SwvOperand s = SwvNoOperand()) { dSwvEmit(e, op, d, s); }
  void imm(DWORD op, SwvOperand d, DWORD v) { vSwvEmitImm(e, op, d, v, 0); }
  void imm3(DWORD op, SwvOperand d, SwvOperand s, DWORD v) { dSwvEmit3(e, op, d, s, v, 0); }
  // D := v in every lane.
  void splat(SwvOperand D, DWORD v) {
    imm(SWV_X86_MOV_REG_IMM, kEdx, v);
    (*this)(kMovdXmm, D, kEdx);
    imm3(kPshufd, D, D, 0);
  }
};

// Per-lane register files that a gather or scatter may address: 64 bytes a register, component c at 16c.
bool PerVertexLayout(const SwvExecContext* ctx) {
  return ctx->cjEntry == 64 && ctx->ulComponentShift == 4 && !ctx->ulComponentOffsetSwitch && ctx->ulLaneCount == 4;
}

// The dirty cached components of a file are stored before its memory is read lane by lane; after a scatter
// the cached copies of the file are stale.
bool InFile(const SwvExecContext* ctx, DWORD ulType, DWORD ulCount, DWORD ulKey) {
  const LONG lBase = ctx->alRegionOffset[ulType];
  return lBase >= 0 && ulKey >= static_cast<DWORD>(lBase) && ulKey < static_cast<DWORD>(lBase) + ulCount * 64;
}
void StoreCachedFile(SwvCodegen* r, DWORD ulType, DWORD ulCount) {
  SwvRegAlloc* a = Alloc(r);
  const DWORD n = a->entries.cjUsed / sizeof(SwvRegEntry);
  for (DWORD i = 0; i < n; ++i) {
    const SwvRegEntry& x = reinterpret_cast<const SwvRegEntry*>(a->entries.pbData)[i];
    if ((x.flFlags & SWV_RE_VALID) && InFile(Ctx(r), ulType, ulCount, x.ulKey)) vSwvWriteBackReg(i, a);
  }
}
void ForgetCachedFile(SwvCodegen* r, DWORD ulType, DWORD ulCount) {
  SwvRegAlloc* a = Alloc(r);
  const DWORD n = a->entries.cjUsed / sizeof(SwvRegEntry);
  for (DWORD i = 0; i < n; ++i) {
    SwvRegEntry& x = reinterpret_cast<SwvRegEntry*>(a->entries.pbData)[i];
    if ((x.flFlags & SWV_RE_VALID) && InFile(Ctx(r), ulType, ulCount, x.ulKey))
      x.flFlags &= ~(SWV_RE_VALID | SWV_RE_DIRTY);
  }
}

// The cached copy of the register at key goes to memory first.
void StoreCachedKey(SwvCodegen* r, DWORD key) {
  SwvRegAlloc* a = Alloc(r);
  const DWORD n = a->entries.cjUsed / sizeof(SwvRegEntry);
  for (DWORD i = 0; i < n; ++i) {
    const SwvRegEntry& e = reinterpret_cast<const SwvRegEntry*>(a->entries.pbData)[i];
    if ((e.flFlags & SWV_RE_VALID) && e.ulKey == key) vSwvWriteBackReg(i, a);
  }
}

// I := each lane's register number relative to the addressed one. Mode 2 names an index temporary (number
// bits 0-15, component 16-17); mode 1 the address register (number bits 0-6, component 7-8), whose lanes
// hold numbers times 16 (a negative one stays negative, so the bound catches it).
bool LoadIndex(SwvCodegen* r, Lanes& x, DWORD ulMode, DWORD ulAddrWord, SwvOperand I) {
  const DWORD reg = ulMode == 2 ? ulSwvIlReg(SWV_RT_TEMP, ulAddrWord & 0xFFFF, (ulAddrWord >> 16) & 3)
                                : ulSwvIlReg(SWV_RT_ADDRESS, ulAddrWord & 0x7F, (ulAddrWord >> 7) & 3);
  const DWORD key = ulSwvRegisterAddress(Ctx(r), reg);
  if (key == SWV_KEY_NONE) return false;
  StoreCachedKey(r, key);
  x(kMovdqa, I, SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(key)));
  if (ulMode == 1) x.imm(kPsrad, I, 4);
  return true;
}

// Mode 1 through the loop counter is not taken for temporaries.
bool LoopIndexed(DWORD ulMode, DWORD ulAddrWord) { return ulMode == 1 && (ulAddrWord & (1u << 10)); }

// Lanes of I at or past ulSize as unsigned values become 0; T is clobbered and left holding the in-range mask.
void BoundIndex(Lanes& x, SwvOperand I, SwvOperand T, SwvOperand X, DWORD ulSize) {
  x.splat(T, ulSize ^ 0x80000000u);
  x(kMovdqa, X, I);
  x(kPxor, X, SwvPoolOperand(SWV_POOL_SIGN));
  x(kPcmpgtd, T, X);
  x(kPand, I, T);
}

DWORD FileSize(const SwvExecContext* ctx, DWORD ulType) {
  const DWORD* L = ctx->aulLimits;
  return ulType == SWV_RT_INPUT ? L[SWV_L_INPUTS] : ulType == SWV_RT_OUTPUT ? L[SWV_L_OUTPUTS] : L[SWV_L_TEMPS];
}

bool Sse2(SwvCodegen* r) { return (Em(r)->ulIsaLevel & SWV_ISA_SSE2) != 0; }

}  // namespace

void vSwvGatherIndexedSource(SwvCodegen* pRecord, const DWORD* pSource, SwvOperand* pDest, DWORD c) {
  if (!Ready(pRecord) || !pSource || !pDest || c > 3) return;
  SwvCodegen* r = pRecord;
  const DWORD sel = ulSwvIlSelector(pSource, c);
  if (sel == 4 || sel == 5) return;
  if (sel > 5) return;
  if (!Sse2(r)) return Fail(r, SWV_ERR_UNSUPPORTED);
  const SwvExecContext* ctx = Ctx(r);
  const DWORD R = pSource[0], T = ulSwvIlRegType(R), N = ulSwvIlRegNumber(R), cc = sel & 3;
  const bool bTable = T == kTableA || T == kTableB || T == SWV_RT_LITERAL;
  // Float constants: one 16-byte row per register, the same for every lane, in the current bank.
  const bool bConst = T == SWV_RT_FLOAT;
  if (!bTable && !bConst && T != SWV_RT_TEMP && T != SWV_RT_INPUT) return Fail(r, SWV_ERR_UNSUPPORTED);
  if (!bTable && !bConst && !PerVertexLayout(ctx)) return Fail(r, SWV_ERR_UNSUPPORTED);
  const DWORD L5 = ctx->aulLimits[SWV_L_FLOAT_CONSTS];
  const DWORD ulSize = bTable ? (pSource[3] >> 19) & 0xFFF : bConst ? L5 : FileSize(ctx, T);
  const DWORD ulRegion = bConst ? ulSwvRegisterFileAddress(ulSwvIlReg(T, 0, 0), ctx)
                                : static_cast<DWORD>(ctx->alRegionOffset[bTable ? SWV_RT_LITERAL : T]);
  if (static_cast<LONG>(ulRegion) < 0 || ulSize == 0) return Fail(r, SWV_ERR_INVALID);
  const LONG lRegion = static_cast<LONG>(ulRegion);
  // Mode 1 (temporaries only) counts from the register plus the source's offset, as mode 2 on constants.
  const DWORD M = ulSwvIlSourceRelMode(pSource);
  if (M == 1 && (T != SWV_RT_TEMP || LoopIndexed(M, pSource[3]))) return Fail(r, SWV_ERR_UNSUPPORTED);
  const DWORD ulFirst = bConst || M == 1 ? N + ulSwvIlSourceOffset(pSource) : N;
  if (bTable && 16 * (N + ulSize) > SWV_LITERAL_REGION_BYTES) return Fail(r, SWV_ERR_INVALID);
  if (!bTable && ulFirst >= ulSize) return Fail(r, SWV_ERR_INVALID);

  if (!bTable && !bConst) StoreCachedFile(r, T, ulSize);  // constants are never written by the program
  if (ulSwvMode(*pDest) != SWV_AM_REG) {
    SwvOpSlot v{};
    ulSwvAllocReg(Alloc(r), &v, SWV_KEY_NONE);
    *pDest = v.op;
  }
  const SwvOperand V = *pDest;
  Lanes x{r, Em(r)};
  Temp I(r), Tt(r), X(r);
  if (!LoadIndex(r, x, M, pSource[3], I)) return Fail(r, SWV_ERR_INVALID);
  LONG lD;
  if (bTable) {
    // The index counts entries of the table that starts at register N.
    if (const DWORD k = ulSwvIlSourceOffset(pSource)) {
      x.splat(Tt, k);
      x(kPaddd, I, Tt);
    }
    BoundIndex(x, I, Tt, X, ulSize);
    x.splat(X, N);
    x(kPand, Tt, X);
    x(kPaddd, I, Tt);
    x.imm(kPslld, I, 4);
    lD = lRegion + static_cast<LONG>(4 * cc);
  } else {
    x.splat(Tt, ulFirst);
    x(kPaddd, I, Tt);
    BoundIndex(x, I, Tt, X, ulSize);
    x.imm(kPslld, I, bConst ? 4 : 6);
    lD = lRegion + static_cast<LONG>((bConst ? 4 : 16) * cc);
  }
  const bool bRows = bTable || bConst;  // a lane reads its register's row, not its own lane of it
  x(kPxor, V, V);
  for (DWORD k = 0; k < 4; ++k) {
    x(kMovdXmm, kEdx, I);
    x.imm3(kPshufd, I, I, 0xF9);
    x(kMovdXmm, Tt, AtEdx(lD + (bRows ? 0 : static_cast<LONG>(4 * k))));
    if (k) x.imm(kPslldq, Tt, 4 * k);
    x(kPor, V, Tt);
  }
}

DWORD dSwvScatterIndexedResult(SwvCodegen* pRecord, const SwvIlInstr* pInstr, SwvOperand* pValue, DWORD c) {
  if (!Ready(pRecord) || !pInstr || !pValue || c > 3) return SWV_ERR_INVALID;
  SwvCodegen* r = pRecord;
  if (!Sse2(r)) {
    Fail(r, SWV_ERR_UNSUPPORTED);
    return SWV_ERR_UNSUPPORTED;
  }
  const SwvExecContext* ctx = Ctx(r);
  const DWORD D = ulSwvIlDest(*pInstr), T = ulSwvIlRegType(D), N = ulSwvIlRegNumber(D);
  const DWORD ulSize = FileSize(ctx, T);
  if ((T != SWV_RT_TEMP && T != SWV_RT_OUTPUT) || !PerVertexLayout(ctx) || ulSwvMode(*pValue) != SWV_AM_REG) {
    Fail(r, SWV_ERR_UNSUPPORTED);
    return SWV_ERR_UNSUPPORTED;
  }
  const LONG lRegion = ctx->alRegionOffset[T];
  const DWORD mode = ulSwvIlDestRelMode(*pInstr);
  // Mode 1 (temporaries only) counts from the register plus the destination's offset.
  if (mode == 1 && (T != SWV_RT_TEMP || LoopIndexed(mode, ulSwvIlDestRelAddr(*pInstr)))) {
    Fail(r, SWV_ERR_UNSUPPORTED);
    return SWV_ERR_UNSUPPORTED;
  }
  const DWORD ulFirst = mode == 1 ? N + ((ulSwvIlDestRelAddr(*pInstr) >> 19) & 0xFFF) : N;
  if (lRegion < 0 || ulFirst >= ulSize) {
    Fail(r, SWV_ERR_INVALID);
    return SWV_ERR_INVALID;
  }
  // Other components of the file that the allocator holds go to memory first and are read again after.
  StoreCachedFile(r, T, ulSize);
  Lanes x{r, Em(r)};
  Temp I(r), Tt(r), X(r), Q(r), M(r);
  if (!LoadIndex(r, x, mode, ulSwvIlDestRelAddr(*pInstr), I)) {
    Fail(r, SWV_ERR_INVALID);
    return SWV_ERR_INVALID;
  }
  x.splat(Tt, ulFirst);
  x(kPaddd, I, Tt);
  BoundIndex(x, I, Tt, X, ulSize);
  x.imm(kPslld, I, 6);
  x(kMovdqa, Q, *pValue);  // the caller's value stays as it was
  const LONG lD = lRegion + static_cast<LONG>(ctx->ulLaneCount * 4 * c);
  const bool bRegion = bSwvInConditionalRegion(Alloc(r));
  if (bRegion) x(kMovdqa, M, SwvMemOperand(SWV_REG_BATCH, SWV_BR_LANE_MASK));
  for (DWORD k = 0; k < 4; ++k) {
    const SwvOperand at = AtEdx(lD + static_cast<LONG>(4 * k));
    x(kMovdXmm, kEdx, I);
    SwvOperand value = Q;
    if (bRegion) {
      // Lane k of the lane-off mask picks the old value.
      x(kMovdXmm, X, at);
      x(kPand, X, M);
      x(kMovdqa, Tt, M);
      x(kPxor, Tt, SwvPoolOperand(SWV_POOL_ONES));
      x(kPand, Tt, Q);
      x(kPor, X, Tt);
      x.imm3(kPshufd, M, M, 0xF9);
      value = X;
    }
    x(kMovdXmm, at, value);
    x.imm3(kPshufd, I, I, 0xF9);
    x.imm3(kPshufd, Q, Q, 0xF9);
  }
  ForgetCachedFile(r, T, ulSize);
  return SWV_OK;
}
