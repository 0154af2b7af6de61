// IL operands: register addresses, queries on decoded instructions, source loads into operand slots and the
// stores of results back into IL registers.
#pragma once
#include "swvertex/swv_codegen.h"

// IL register word: bits 0-15 number, 16-21 type, 22-23 component, 24-26 sub-index.
inline DWORD ulSwvIlRegNumber(DWORD ulReg) { return ulReg & 0xFFFF; }
inline DWORD ulSwvIlRegType(DWORD ulReg) { return (ulReg >> 16) & 0x3F; }
inline DWORD ulSwvIlRegComponent(DWORD ulReg) { return (ulReg >> 22) & 0x3; }
inline DWORD ulSwvIlRegSubIndex(DWORD ulReg) { return (ulReg >> 24) & 0x7; }
constexpr DWORD ulSwvIlReg(DWORD ulType, DWORD ulNumber, DWORD ulComponent = 0) {
  return (ulNumber & 0xFFFF) | (ulType & 0x3F) << 16 | (ulComponent & 3) << 22;
}

// The operand slot of the generators: the IL register it holds, its x86 operand and a state word.
using SwvOpSlot = SwvRegSlot;
constexpr DWORD SWV_AM_UNRESOLVED = 27;  // a slot whose source has not been resolved yet
constexpr DWORD SWV_SLOT_NEGATE = 0x2;   // state word: a negation is still to be applied
constexpr DWORD SWV_SLOT_CONST_SHIFT = 2;  // state bits 2-3: 1 the value is 0, 2 it is 1, 3 it is -1
inline DWORD ulSwvSlotConstCode(const SwvOpSlot& s) { return (s.ulExtra >> SWV_SLOT_CONST_SHIFT) & 3; }

// Value kinds of a load: the negation that applies.
constexpr DWORD SWV_VALUE_FLOAT = 1, SWV_VALUE_INT = 2;
// Flags of vSwvPrepareOperands.
constexpr DWORD SWV_PREP_COMMUTATIVE = 0x40000000;
constexpr DWORD SWV_PREP_B_IN_REGISTER = 0x80000000;

// Constant-pool entries the operand code names.
enum SwvPoolEntry : DWORD {
  SWV_POOL_MINUS_ONE = 72, SWV_POOL_MINUS_HALF = 73, SWV_POOL_ZERO = 74, SWV_POOL_HALF = 75,
  SWV_POOL_QUARTER = 76, SWV_POOL_EIGHTH = 77, SWV_POOL_ONE = 78, SWV_POOL_ONES = 94, SWV_POOL_ABS_MASK = 95,
  SWV_POOL_SIGN = 96, SWV_POOL_INT_ONE = 97, SWV_POOL_LIMIT_INPUTS = 103, SWV_POOL_LIMIT_OUTPUTS = 104,
  SWV_POOL_LIMIT_CONSTS = 105, SWV_POOL_BROADCAST = 7
};
inline SwvOperand SwvPoolOperand(DWORD ulEntry) {
  return SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(ulEntry * 16));
}

// Key of the register slot (byte offset from the register-file base); SWV_KEY_NONE for a reference
// that has no slot.
DWORD ulSwvRegisterAddress(const SwvExecContext* pContext, DWORD ulIlReg);
LONG lSwvFindInputRemap(const SwvExecContext* pContext, DWORD ulIlReg);

DWORD ulSwvSourceCount(const SwvIlInstr* pInstr);
DWORD ulSwvWrittenMask(const SwvIlInstr* pInstr);
void vSwvClearWriteCodes(SwvIlInstr* pInstr, DWORD ulMask);
DWORD ulSwvSourceReadMask(DWORD k, const SwvIlInstr* pInstr);
DWORD ulSwvWriteCode(const SwvIlInstr* pInstr, DWORD c);

// Source loads: pSource points at the four words of one source in an SwvIlInstr.
void vSwvLoadSource(SwvCodegen* pRecord, const DWORD* pSource, DWORD c, SwvOpSlot* pSlot, DWORD ulKind);
LONG lSwvLoadWideSources(SwvCodegen* pRecord, const DWORD* pSource, SwvOpSlot* pLo, SwvOpSlot* pHi,
                         SwvOperand* pOutLo, SwvOperand* pOutHi);
void vSwvPrepareOperands(SwvCodegen* pRecord, SwvOpSlot* pA, SwvOpSlot* pB, SwvOperand* pOutA, SwvOperand* pOutB,
                         DWORD flFlags);
void vSwvApplyNegate(SwvCodegen* pRecord, SwvOpSlot* pSlot, DWORD ulKind);
void vSwvApplyAbs(SwvCodegen* pRecord, SwvOpSlot* pSlot, DWORD ulKind);
void vSwvApplySourceModifiers(SwvOpSlot* pSlot, SwvCodegen* pRecord, const DWORD* pSource, DWORD ulKind);
void vSwvEmitStreamLoad(DWORD ulStream, SwvEmitter* pEmitter);

// Relative addressing: the clamped byte offset of a register addressed through an index register.
// ulRelAddr is the relative address word, ulBase the addressed register number plus the immediate
// offset, ulType the addressed register type.
void vSwvLoadRelativeSource(SwvCodegen* pRecord, DWORD ulRelAddr, DWORD ulBase, DWORD ulType, SwvOpSlot* pTarget);
// A relatively addressed float constant of which the coming instructions read more than two components:
// all four loaded at once into pSlot (component ulComponent) and the cache; false when not worth it.
bool bSwvGatherRelConst(SwvCodegen* pRecord, const DWORD* pSource, DWORD ulComponent, SwvOpSlot* pSlot);
// The index cache's key of an offset: the addressed type and its base register, so that a cached offset is
// reused only for the same clamp and scale.
inline DWORD ulSwvIndexCacheKey(DWORD ulType, DWORD ulBase) { return (ulType & 0x3F) << 16 | (ulBase & 0xFFFF); }
DWORD ulSwvReuseCachedLoad(DWORD ulIndexReg, SwvOpSlot* pTarget, SwvCodegen* pRecord, DWORD ulOffsetKey,
                           BOOL bPeek);
void vSwvNoteIndexLoad(SwvCodegen* pRecord, DWORD ulIndexReg, DWORD ulOffsetKey, const SwvOpSlot* pTarget);
// The relative-constant cache: component c of float constant N read through index register I. The note takes
// the first free entry (none for a loop-counter index) and binds the slot's register dirty to its pool slot;
// the reuse finds the entry of the loaded register and index register and, unless peeking, gives the slot
// its value: the distance in IR rows since the load was recorded, or -1 when there is none.
void vSwvNoteRelConstLoad(SwvCodegen* pRecord, DWORD N, DWORD c, DWORD I, SwvOpSlot* pSlot);
LONG lSwvReuseRelConstLoad(SwvCodegen* pRecord, DWORD ulLoaded, DWORD I, SwvOpSlot* pSlot, BOOL bPeek);
// SSE2 only: after a write of index register component ulWritten, the XMM offsets of the relative sources
// that follow it (to the next control flow) are computed into the index cache.
void vSwvPrecomputeIndices(SwvCodegen* pRecord, DWORD ulWritten);

// Drops the load-cache entries that depend on an index register and invalidates their keys in the register
// allocator: type 62 drops every entry, number 0xFFFFFFFF every entry of the type.
void vSwvForgetRegister(SwvCodegen* pRecord, DWORD ulType, DWORD ulNumber, DWORD ulComponent);

// Result stores.
LONG lSwvStoreResult(SwvOpSlot* pResult, SwvCodegen* pRecord, const SwvIlInstr* pInstr, DWORD ulMask);
LONG lSwvWriteConstComponent(DWORD c, SwvCodegen* pRecord, const SwvIlInstr* pInstr, BOOL bOne);
LONG lSwvWriteMaskedConst(const SwvIlInstr* pInstr, SwvCodegen* pRecord, DWORD c, BOOL bOne);
void vSwvStoreWideResult(SwvCodegen* pRecord, const SwvIlInstr* pInstr, SwvOpSlot* pLo, SwvOpSlot* pHi);

// Per-lane access of registers addressed per lane; until their code arrives they leave status 4.
void vSwvGatherIndexedSource(SwvCodegen* pRecord, const DWORD* pSource, SwvOperand* pDest, DWORD c);
DWORD dSwvScatterIndexedResult(SwvCodegen* pRecord, const SwvIlInstr* pInstr, SwvOperand* pValue, DWORD c);
