// Result stores: destination modifiers, write codes, and the new value of each destination component.
#include "swvertex/swv_operands.h"
#include "swvertex/swv_x86.h"

namespace {

// Emits the x86 code that stores an instruction's result: each destination component takes the
// result register, becomes zero or one, or is skipped, as its write code says. lSwvStoreResult
// picks a way per register file: address registers go through a primitive, outputs are written
// back at once, and temporaries stay bound to registers in the allocator. Relative destinations
// get their offset computed in the emitted code. The helpers share the context, allocator and
// emitter held in the record's slots, and start work just while the emitter status is
// SWV_EMIT_READY.
SwvExecContext* Ctx(SwvCodegen* r) { return static_cast<SwvExecContext*>(r->ops.apSlot[SWV_CG_CONTEXT]); }
SwvRegAlloc* Alloc(SwvCodegen* r) { return static_cast<SwvRegAlloc*>(r->ops.apSlot[SWV_CG_REGALLOC]); }
SwvEmitter* Em(SwvCodegen* r) { return static_cast<SwvEmitter*>(r->ops.apSlot[SWV_CG_EMITTER]); }
DWORD LevelOp(SwvCodegen* r, DWORD op) { return Em(r)->levelOps.aulOp[op]; }
bool Ready(SwvCodegen* r) { return r && Em(r) && Em(r)->ulStatus == SWV_EMIT_READY; }
// Keeps the first failure: once the status has left SWV_EMIT_READY, later calls change nothing.
void Fail(SwvCodegen* r, DWORD ulStatus) {
  if (Ready(r)) Em(r)->ulStatus = ulStatus;
}
bool IntegerOpcode(const SwvIlInstr* i) {
  const DWORD op = ulSwvIlOpcode(*i);
  return (op >= 142 && op <= 169) || op == 172;  // 172 is the integer and
}
DWORD OneEntry(const SwvIlInstr* i) { return IntegerOpcode(i) ? SWV_POOL_INT_ONE : SWV_POOL_ONE; }
// Keeps the low 22 bits of the destination, its type and number, and puts component c in bits 22
// and 23; component 2 gives 0x800000 there.
DWORD DestComponent(const SwvIlInstr* i, DWORD c) { return (ulSwvIlDest(*i) & 0x3FFFFF) | c << 22; }
constexpr DWORD kEdxSlot = 4;
constexpr DWORD kSlotAddrLoad = 7;
bool IsRegister(const SwvOpSlot& s) { return ulSwvMode(s.op) == SWV_AM_REG; }

using PFN_AddrLoad = void (*)(SwvCodegenOps*, SwvOperand, SwvOperand, DWORD);

// The address register through its primitive: the value is rounded or floored, clamped and scaled by 16
// in a private register, stored at once, and every cached offset that depended on the component goes.
void WriteAddressComponent(SwvCodegen* r, const SwvIlInstr* i, DWORD D, SwvOpSlot* pValue) {
  auto* pfn = reinterpret_cast<PFN_AddrLoad>(r->ops.apSlot[SWV_CG_PRIMITIVES + kSlotAddrLoad]);
  const DWORD key = ulSwvRegisterAddress(Ctx(r), D);
  if (!pfn || key == SWV_KEY_NONE) return Fail(r, !pfn ? SWV_ERR_UNSUPPORTED : SWV_ERR_INVALID);
  SwvOpSlot s = *pValue;
  if (!IsRegister(s)) {
    const SwvOperand mem = s.op;
    ulSwvAllocReg(Alloc(r), &s, SWV_KEY_NONE);
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), s.op, mem);
  } else {
    // The primitive changes its register in place, so it gets a copy: later components of the same
    // instruction still need the unrounded result.
    SwvOpSlot copy{};
    ulSwvAllocReg(Alloc(r), &copy, SWV_KEY_NONE);
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), copy.op, s.op);
    s = copy;
  }
  // The primitive stores to memory past the allocator, so the cached entry for this address has to
  // go first.
  vSwvInvalidateKey(Alloc(r), key);
  pfn(&r->ops, s.op, SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(key)), ulSwvIlControl(*i));
  vSwvReleaseReg(&s, Alloc(r));
  vSwvForgetRegister(r, SWV_RT_ADDRESS, ulSwvIlRegNumber(D), ulSwvIlRegComponent(D));
  vSwvPrecomputeIndices(r, ulSwvIlReg(SWV_RT_ADDRESS, ulSwvIlRegNumber(D), ulSwvIlRegComponent(D)));
}

// Doubling gives the upward shifts: a shift of 3 adds R to itself three times, so 0.25 becomes 2.
// Shifts 4 to 6 multiply by consecutive pool entries starting at SWV_POOL_HALF. Saturation comes
// last, so that 2 would end as 1.
void ShiftAndSaturate(SwvCodegen* r, const SwvIlInstr* i, const SwvOperand& R) {
  SwvEmitter* e = Em(r);
  const DWORD shift = ulSwvIlShift(*i);
  if (shift >= 1 && shift <= 3)
    for (DWORD n = 0; n < shift; ++n) dSwvEmit(e, LevelOp(r, SWV_OP_ADD), R, R);
  if (shift >= 4 && shift <= 6) dSwvEmit(e, LevelOp(r, SWV_OP_MUL), R, SwvPoolOperand(SWV_POOL_HALF + shift - 4));
  if (bSwvIlSaturate(*i)) {
    dSwvEmit(e, LevelOp(r, SWV_OP_MIN), R, SwvPoolOperand(SWV_POOL_ONE));
    dSwvEmit(e, LevelOp(r, SWV_OP_MAX), R, SwvPoolOperand(SWV_POOL_ZERO));
  }
}

}  // namespace

LONG lSwvWriteConstComponent(DWORD c, SwvCodegen* pRecord, const SwvIlInstr* pInstr, BOOL bOne) {
  if (!Ready(pRecord) || !pInstr || c > 3) return static_cast<LONG>(SWV_KEY_NONE);
  SwvCodegen* r = pRecord;
  const DWORD key = ulSwvRegisterAddress(Ctx(r), DestComponent(pInstr, c));
  if (key == SWV_KEY_NONE) {
    Fail(r, SWV_ERR_INVALID);
    return static_cast<LONG>(key);
  }
  SwvOpSlot s{DestComponent(pInstr, c), SwvNoOperand(), 0};
  if (!bSwvFindCachedReg(&s, Alloc(r), key, TRUE)) ulSwvAllocReg(Alloc(r), &s, SWV_KEY_NONE);
  if (bOne)
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), s.op, SwvPoolOperand(OneEntry(pInstr)));
  else
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_XOR), s.op, s.op);
  dSwvBindReg(Alloc(r), &s, key, TRUE);
  return static_cast<LONG>(key);
}

LONG lSwvWriteMaskedConst(const SwvIlInstr* pInstr, SwvCodegen* pRecord, DWORD c, BOOL bOne) {
  if (!Ready(pRecord) || !pInstr || c > 3) return 0;
  if (ulSwvIlDestRelMode(*pInstr) == 0) return lSwvWriteConstComponent(c, pRecord, pInstr, bOne);
  // bOne is not passed on here: lSwvStoreResult takes zero or one from the write code of c, so
  // that code has to be 2 or 3. t just fills the result argument.
  SwvOpSlot t{};
  ulSwvAllocReg(Alloc(pRecord), &t, SWV_KEY_NONE);
  return lSwvStoreResult(&t, pRecord, pInstr, 1u << c);
}

// Shift and saturate are applied once to the result register, before the first component takes it; a
// constant written into a relatively addressed component goes through a register of its own, so the
// result the other components store stays as computed.
LONG lSwvStoreResult(SwvOpSlot* pResult, SwvCodegen* pRecord, const SwvIlInstr* pInstr, DWORD ulMask) {
  if (!Ready(pRecord) || !pResult || !pInstr) return 0;
  SwvCodegen* r = pRecord;
  SwvEmitter* e = Em(r);
  const DWORD T = ulSwvIlRegType(ulSwvIlDest(*pInstr));
  const DWORD mode = ulSwvIlDestRelMode(*pInstr);
  if (T != SWV_RT_ADDRESS && T != SWV_RT_TEMP && T != SWV_RT_OUTPUT) {
    Fail(r, SWV_ERR_INVALID);  // no other register file takes results
    return static_cast<LONG>(T) - 11;
  }
  bool bModified = false, bBound = false;
  for (DWORD c = 0; c < 4; ++c) {
    if (!(ulMask & (1u << c))) continue;
    const DWORD b = ulSwvWriteCode(pInstr, c);
    if (b == 0) continue;
    if ((b == 2 || b == 3) && mode == 0) {
      lSwvWriteConstComponent(c, r, pInstr, b == 3);
      continue;
    }
    SwvOpSlot value = *pResult;
    SwvOpSlot constant{};
    if (b == 2 || b == 3) {
      ulSwvAllocReg(Alloc(r), &constant, SWV_KEY_NONE);
      dSwvEmit(e, LevelOp(r, SWV_OP_MOVE), constant.op, SwvPoolOperand(b == 2 ? SWV_POOL_ZERO : OneEntry(pInstr)));
      value = constant;
    } else if (!bModified) {
      // The result register is changed in place, so a shift of 1 repeated for x, y and z would
      // give them 2, 4 and 8 times the value.
      ShiftAndSaturate(r, pInstr, pResult->op);
      bModified = true;
    }
    const DWORD D = DestComponent(pInstr, c);
    if (T == SWV_RT_ADDRESS) {
      WriteAddressComponent(r, pInstr, D, &value);
      continue;
    }
    if (mode == 2 || (T == SWV_RT_TEMP && mode == 1)) {
      if (!IsRegister(value)) {
        // This b hides the write code b inside the block; the test after the scatter reads the
        // outer one again.
        SwvOperand a, b;
        SwvOpSlot zero{ulSwvIlReg(SWV_RT_POOL, SWV_POOL_ZERO), SwvPoolOperand(SWV_POOL_ZERO), 0};
        vSwvPrepareOperands(r, &value, &zero, &a, &b, 0);
      }
      dSwvScatterIndexedResult(r, pInstr, &value.op, c);
      if (b == 2 || b == 3) vSwvReleaseReg(&constant, Alloc(r));
      continue;
    }
    if (T == SWV_RT_OUTPUT) {
      if (mode == 0) {
        const DWORD key = ulSwvRegisterAddress(Ctx(r), D);
        // The register is bound, written back and released for one component before the next, so
        // one result register can serve several output keys in turn.
        dSwvBindReg(Alloc(r), &value, key, TRUE);
        vSwvWriteBackReg(value.op.ulValue & 0xFFFF, Alloc(r));
        vSwvReleaseReg(&value, Alloc(r));
        continue;
      }
      // Relative through the loop register: the offset goes into edx.
      if (!(ulSwvIlDestRelAddr(*pInstr) & (1u << 10))) {
        Fail(r, SWV_ERR_UNSUPPORTED);
        return 0;
      }
      SwvOpSlot& edx = Alloc(r)->aSlots[kEdxSlot];
      vSwvLoadRelativeSource(r, ulSwvIlDestRelAddr(*pInstr), ulSwvIlRegNumber(D), SWV_RT_OUTPUT, &edx);
      vSwvUnshareReg(Alloc(r), &value);
      SwvOperand dst;
      vSwvSetOperand(&dst, SWV_REG_FILE_BASE, 2, SWV_AM_SIB1 + 2,
                     Ctx(r)->alRegionOffset[SWV_RT_OUTPUT] + static_cast<LONG>(Ctx(r)->ulLaneCount * 4 * c));
      dSwvEmitMaskedMove(Alloc(r), dst, value.op);
      vSwvReleaseReg(&value, Alloc(r));
      continue;
    }
    // Temporaries: the store is left to the allocator.
    const DWORD key = ulSwvRegisterAddress(Ctx(r), D);
    // Binding the same register again would take it from the first component; a result for x and y
    // binds the original to x and a copy to y.
    if (b == 1 && bBound) {
      SwvOpSlot t{};
      ulSwvAllocReg(Alloc(r), &t, SWV_KEY_NONE);
      dSwvEmit(e, LevelOp(r, SWV_OP_MOVE), t.op, pResult->op);
      value = t;
    }
    dSwvBindReg(Alloc(r), &value, key, TRUE);
    if (b == 1) bBound = true;
  }
  return 0;
}

void vSwvStoreWideResult(SwvCodegen* pRecord, const SwvIlInstr* pInstr, SwvOpSlot* pLo, SwvOpSlot* pHi) {
  if (!Ready(pRecord) || !pInstr || !pLo || !pHi) return;
  SwvCodegen* r = pRecord;
  SwvEmitter* e = Em(r);
  SwvOpSlot t{};
  ulSwvAllocReg(Alloc(r), &t, SWV_KEY_NONE);
  // The copy comes first because the next shuffle overwrites pLo. Selector 0x88 takes elements 0
  // and 2 of each operand, 0xDD elements 1 and 3.
  dSwvEmit(e, LevelOp(r, SWV_OP_MOVE), t.op, pLo->op);
  dSwvEmit3(e, SWV_X86_SHUFPS, pLo->op, pHi->op, 0x88, 0);  // the low words of the four vertices
  dSwvEmit3(e, SWV_X86_SHUFPS, t.op, pHi->op, 0xDD, 0);     // the high words
  // The low words go to x and the high words to y when both have write code 1, otherwise to z and
  // w.
  const bool bXY = ulSwvWriteCode(pInstr, 0) == 1 && ulSwvWriteCode(pInstr, 1) == 1;
  lSwvStoreResult(pLo, r, pInstr, bXY ? 1 : 4);
  lSwvStoreResult(&t, r, pInstr, bXY ? 2 : 8);
  vSwvReleaseReg(&t, Alloc(r));
}
