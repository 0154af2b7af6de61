// Local peephole passes over a variant's IR list between generation and encoding. They rewrite records in
// place (erase to an alignment row, move by shifting neighbours) and never change the record count.
#pragma once
#include "swvertex/swv_emit.h"

// A register set: 17 bits per register class (value bits 6-7), bit class * 17 + (register & 63); bit 16 of
// class 0 is the arithmetic flags.
struct SwvRegSet {
  DWORD aulBits[3];
};
constexpr DWORD SWV_REG_FLAGS_PSEUDO = 16;

// Implicit-resource mask bit i to the register it stands for; 255 none.
extern const BYTE SwvImplicitRegTable[9];

bool bSwvOperandAliases(const SwvOperand* pA, const SwvOperand* pB);
bool bSwvOperandImplicitReg(const SwvOperand* pOp);
void vSwvRegSetAddOperand(SwvRegSet* pSet, const SwvOperand* pOp);
void vSwvRegSetAddImplicit(SwvRegSet* pSet, DWORD ulMask);
bool bSwvRegSetHasImplicit(const SwvRegSet* pSet, DWORD ulMask);

DWORD dSwvIrFindBlocks(SwvIrPassWork* pWork);
bool bSwvIrForwardStores(SwvIrPassWork* pWork);
bool bSwvIrRemoveDead(SwvIrPassWork* pWork);
bool bSwvIrSinkStores(SwvIrPassWork* pWork);
bool bSwvIrSortStores(SwvIrPassWork* pWork);
bool bSwvIrHoistIndependent(SwvIrPassWork* pWork);

// Mode flags of the compile driver's pass sequence.
constexpr DWORD SWV_MODE_NO_PASSES = 0x4000000;
constexpr DWORD SWV_MODE_SORT_STORES = 0x20000000;
constexpr DWORD SWV_MODE_HOIST = 0x8000000;
// The driver's sequence: none under SWV_MODE_NO_PASSES or for an empty list; block analysis, forwarding,
// dead removal, sinking, then sorting and hoisting when their mode flags ask for them.
void vSwvRunIrPasses(SwvIrPassWork* pWork, DWORD ulModeFlags);
