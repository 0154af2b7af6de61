// Register allocator: unlimited virtual XMM registers that mirror engine register slots, deferred stores,
// and the mapping of each straight-line block onto the physical XMM registers with reloads and spills.
#pragma once
#include "swvertex/swv_exec_context.h"

constexpr DWORD SWV_KEY_NONE = 0x7FFFFFFF;
constexpr DWORD SWV_RE_VALID = 0x10000000;
constexpr DWORD SWV_RE_DIRTY = 0x20000000;
constexpr DWORD SWV_RE_EVICTED = 0x40000000;
constexpr DWORD SWV_FIXED_SLOTS = 8;
constexpr DWORD SWV_MAX_PHYS = 16;
constexpr DWORD SWV_ANY_GP = 0x10;   // placeholder: a general register is to be allocated
constexpr DWORD SWV_ANY_XMM = 0xD0;  // placeholder: an XMM register is to be allocated

// Operand annotations (kind byte 1).
constexpr DWORD SWV_AN_VALID = 0x1, SWV_AN_DIRTY = 0x2, SWV_AN_SET_VALID = 0x4, SWV_AN_SET_DIRTY = 0x8,
                SWV_AN_STORE_AFTER = 0x10, SWV_AN_IN_REGION = 0x20;
constexpr DWORD SWV_AN_REDEFINED = 12, SWV_AN_CLEAN = 13, SWV_AN_DIRTY_MIRROR = 15;

struct SwvRegSlot {
  DWORD ulIlReg;
  SwvOperand op;
  DWORD ulExtra;
};

struct SwvRegEntry {
  DWORD flFlags;
  DWORD ulKey;
  DWORD ulRefs;
  DWORD ulFirst;
  DWORD ulLast;
};

struct SwvPhysReg {
  DWORD ulKey;
  LONG lEntry;  // -1 free
};

struct SwvRegAlloc {
  SwvRegSlot aSlots[SWV_FIXED_SLOTS];
  SwvBuffer entries;
  SwvPhysReg aPhys[SWV_MAX_PHYS];
  SwvExecContext* pContext;
  SwvEmitter* pEmitter;
  DWORD ulPhysCount;
  DWORD ulRotate;
  DWORD ulXmmClass;
  DWORD ulFlushed;
};

DWORD dSwvRegAllocInit(SwvExecContext* pContext, const SwvCallbacks* pCallbacks, SwvEmitter* pEmitter,
                       SwvRegAlloc* pAlloc);
void vSwvRegAllocReset(SwvRegAlloc* pAlloc);
void vSwvRegAllocFree(SwvRegAlloc* pAlloc);
DWORD ulSwvAllocReg(SwvRegAlloc* pAlloc, SwvRegSlot* pSlot, DWORD ulKey);
void vSwvReleaseReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc);
bool bSwvFindCachedReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc, DWORD ulKey, BOOL bKeep);
// The same for the slot's IL register: the cached register, or (use) the register's memory form.
bool bSwvUseCachedReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc);
bool bSwvHasCachedReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc);
void vSwvSlotOperand(const SwvExecContext* pContext, SwvRegSlot* pSlot);
bool bSwvIsSlotOperand(const SwvOperand& op, DWORD ulKey);
DWORD dSwvBindReg(SwvRegAlloc* pAlloc, SwvRegSlot* pSlot, DWORD ulKey, BOOL bDirty);
void vSwvRegNote(SwvRegAlloc* pAlloc, SwvIrInstr* pStaged);
void vSwvUnshareReg(SwvRegAlloc* pAlloc, SwvRegSlot* pSlot);
void vSwvInvalidateKey(SwvRegAlloc* pAlloc, DWORD ulKey);
void vSwvWriteBackReg(DWORD ulEntry, SwvRegAlloc* pAlloc);
void vSwvWriteBackAll(SwvRegAlloc* pAlloc);
LONG lSwvNextUseDistance(SwvRegAlloc* pAlloc, DWORD ulPos, DWORD ulEntry);
void vSwvIrInsert(SwvRegAlloc* pAlloc, DWORD ulPos, DWORD ulOpcode, SwvOperand dst, SwvOperand src);
void vSwvIrInsertStore(DWORD ulPos, SwvRegAlloc* pAlloc, SwvOperand dst, SwvOperand src);
void vSwvRegAllocFlush(SwvRegAlloc* pAlloc);
bool bSwvIsSlotMove(const SwvIrInstr* pInstr, const SwvExecContext* pContext, DWORD ulWhich);
bool bSwvSameOperand(const SwvOperand& a, const SwvOperand& b);

// Per-lane access: the conditional-region test and the lane-masked write.
bool bSwvInConditionalRegion(SwvRegAlloc* pAlloc);
// Whether an entry of a list of 8-byte control-flow entries has one of the values as its first word.
bool bSwvListHasAny(const SwvBuffer* pList, const DWORD* pulValues, DWORD ulCount);
DWORD dSwvEmitMaskedMove(SwvRegAlloc* pAlloc, SwvOperand dst, SwvOperand src);
