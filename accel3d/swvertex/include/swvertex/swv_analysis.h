// IL analysis of a parsed program: the per-instruction records, the control-flow scan, dot-product merging
// and the use counts the code generators read.
#pragma once
#include "swvertex/swv_compile_state.h"

constexpr DWORD SWV_AN_MAX_BLOCKS = 55;
constexpr DWORD SWV_AN_MAX_CALLS = 56;
constexpr DWORD SWV_AN_MERGE_LOOKBACK = 9;
constexpr DWORD SWV_AN_MERGE_PARTNERS = 3;

// Analysis-state flags beyond the engine mode flags.
constexpr DWORD SWV_AN_MERGE = 0x8;              // dot-product merging on
constexpr DWORD SWV_AN_POSITION_SPECIAL = 0x1000;  // the position part needs opcode 87, 94 or a two-source 86
constexpr DWORD SWV_MODE_NO_MERGE = 0x400000;

// Record flags.
constexpr DWORD SWV_AR_POSITION = 0x1, SWV_AR_OTHER = 0x2, SWV_AR_MERGED = 0x10;
// Control kinds: bit 0 control flow, bit 1 reads sources, bit 2 writes a destination.
constexpr DWORD SWV_CK_FLOW = 0x1, SWV_CK_READS = 0x2, SWV_CK_WRITES = 0x4, SWV_CK_ORDINARY = 0x6;
// Block ids: nesting level, a counter of opened blocks, inside a function.
constexpr DWORD SWV_BLOCK_LEVEL_MASK = 0xFFFF, SWV_BLOCK_COUNTER_SHIFT = 16, SWV_BLOCK_IN_FUNCTION = 0x80000000;
// A call-target entry whose function has not been seen: the label, marked.
constexpr DWORD SWV_CALL_UNRESOLVED = 0x80000000;

// A list node: next node, instruction index in bits 0-27 and kind in bits 28-31. The record's link lists
// stay empty: the backward pass keeps each register's needed components per part in its live map, which is
// the union over the register's users that the lists would give, without a node per use.
struct SwvListNode {
  SwvListNode* pNext;
  DWORD ulValue;
};
static_assert(sizeof(SwvListNode) == 8);

struct SwvAnalysisRecord {
  DWORD flFlags;
  DWORD ulControlKind;
  SwvListNode* pControl;
  DWORD ulBlockId;
  BYTE ucPositionComponents;
  BYTE ucOtherComponents;
  WORD usZero;
  SwvListNode* apSourceDefs[4];
  SwvListNode* pUsers;
  DWORD aulZero[2];
};
static_assert(sizeof(SwvAnalysisRecord) == 48);

struct SwvAnalysisState {
  DWORD flFlags;
  // Output writes met so far are tracked per output register by the backward pass (its shadow).
  SwvBuffer records;           // SwvAnalysisRecord per instruction
  SwvBuffer keep[2];           // new indices kept for the position part, for the other part
  DWORD aulKeepCount[2];
  DWORD ulCompacted;
  SwvBuffer callTargets;  // one word per instruction
  SwvBuffer live;         // backward pass: needed components per part and register
  const SwvCallbacks* pCallbacks;
};

DWORD dSwvAnalysisInit(DWORD ulModeFlags, SwvAnalysisState* pState, const SwvCallbacks* pCallbacks);
void vSwvAnalysisDestroy(SwvAnalysisState* pState);
// Empties the lists; each analysis starts with one.
void vSwvAnalysisReset(SwvAnalysisState* pState);
// Sizes the records (zeroed) and the call-target table (all -1) for a list: 0 or 3.
DWORD dSwvAnalysisPrepare(SwvAnalysisState* pState, DWORD ulCount);
inline SwvAnalysisRecord* pSwvAnalysisRecords(SwvAnalysisState* pState) {
  return reinterpret_cast<SwvAnalysisRecord*>(pState->records.pbData);
}

DWORD dSwvScanControlFlow(SwvAnalysisState* pState, DWORD* pulCallTargets, const SwvIlInstr* pList, DWORD ulCount,
                          DWORD* pulLastIndex);
// Whether every call's label named a function: a call to an unknown label has no body to continue in.
bool bSwvCallTargetsResolved(const SwvAnalysisState* pState, const SwvIlInstr* pList, DWORD ulCount);
LONG lSwvMergeDotProducts(SwvAnalysisState* pState, SwvIlInstr* pList, DWORD ulIndex);
// Reduces the list in place to what the outputs need, merged dot products included, and fills the keep
// lists: 0, 1 (nesting past the limits), 2 (empty list or a call to a label no function has) or 3.
DWORD dSwvAnalyseProgram(SwvAnalysisState* pState, SwvIlInstr* pList, DWORD ulCount, DWORD ulPositionReg,
                         DWORD ulPositionMask);
// On the compile state's current variant.
void vSwvCountInputUse(SwvCompileState* pState);
void vSwvCountConstantUse(SwvCompileState* pState);
void vSwvCompactMaps(SwvCompileState* pState);
void vSwvBuildOutputWriteList(SwvCompileState* pState);
// Variant 1 or 2 (the current one) from variant 0's analysed list: the chosen records, each keeping the
// write codes of its part's components.
DWORD dSwvCopyVariantList(SwvCompileState* pState, const DWORD* pulIndices, DWORD ulCount);
// Maps of variant 1 or 2 (the current one) from its list and variant 0's declarations.
void vSwvDeriveVariantMaps(SwvCompileState* pState);
// Builds the variants of the mask (bits 0-2) by analysing variant 0, or, when the engine has a compiler
// bridge, from the compiler's rewrite of each: 0, 1, 2, 3, or the bridge's status.
DWORD dSwvBuildVariants(SwvCompileState* pState, DWORD ulMask);
// Byte offset of the register file of the reference's type from the register-file base (constants: of the
// current constant set), or SWV_KEY_NONE for a type without a region.
DWORD ulSwvRegisterFileAddress(DWORD ulReg, const SwvExecContext* pContext);
// Interpreted contexts, programs with control flow: one word per instruction of the current variant's raw
// token list naming where control goes (0, 2 for a malformed list or 3).
DWORD dSwvBuildJumpTable(SwvCompileState* pState);
inline const DWORD* pSwvKeepList(const SwvAnalysisState* pState, DWORD k) {
  return reinterpret_cast<const DWORD*>(pState->keep[k].pbData);
}
