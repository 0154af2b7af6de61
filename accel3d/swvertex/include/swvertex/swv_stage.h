// The code-generation primitives of one instruction-set level: the routine frame, the output stores and
// the arithmetic and addressing sequences that generators reach through SwvCodegenOps slots 488-505.
#pragma once
#include "swvertex/swv_codegen.h"

constexpr DWORD SWV_STAGE_SLOTS = 18;
enum SwvStageSlot : DWORD {
  SWV_ST_PROLOGUE, SWV_ST_LOOP_END, SWV_ST_STORE_VEC4, SWV_ST_PACK_BYTES, SWV_ST_GATHER, SWV_ST_SPLAT,
  SWV_ST_GATHER_VEC4, SWV_ST_ADDR_LOAD, SWV_ST_EXP_SPLIT, SWV_ST_LOG_SPLIT, SWV_ST_RCP, SWV_ST_RSQ, SWV_ST_FRAC,
  SWV_ST_COMPARE, SWV_ST_GROUP_SKIP, SWV_ST_MATRIX, SWV_ST_SIGN_MASK, SWV_ST_MOVE_HOOK
};

struct SwvStageTable {
  void* apSlot[SWV_STAGE_SLOTS];
};
extern const SwvStageTable SwvStageTableSse;
extern const SwvStageTable SwvStageTableSse2;

// Mode word bits the primitives read.
constexpr DWORD SWV_CGM_VARIANT_MASK = 0xF00;
constexpr DWORD SWV_CGM_VARIANT_REST = 0x200;  // variant 2: the needed vertices only
constexpr DWORD SWV_CGM_AUX_POSITIONS = 0x10;  // slot 2 also keeps positions in the auxiliary buffer
constexpr DWORD SWV_TUNE_COPY16 = 0x20;        // staged groups copied 16 bytes at a time
constexpr DWORD SWV_TUNE_GATHER_NEAR = 0x2;    // slot 4 gathers from an index vector held in a register
constexpr DWORD SWV_TUNE_GATHER = 0x4;         // the same, always
constexpr DWORD SWV_CTX_OUTPUT_DIRECT = 0x2;   // execution-context output-direct flag word

// Batch-record words of the generated code.
constexpr LONG SWV_BR_OUT_POINTERS = 0x0C0, SWV_BR_OUT_STRIDES = 0x100, SWV_BR_LOCAL_OUTPUT = 0x140,
               SWV_BR_OUT_BASE = 0x85C, SWV_BR_FLAGS = 0x860, SWV_BR_AUX = 0x864, SWV_BR_OUT_STRIDE = 0x94C,
               SWV_BR_AUX_STRIDE = 0x958, SWV_BR_LOOP_DEPTH = 0x960, SWV_BR_SKIPPED = 0x964,
               SWV_BR_SAVED_MXCSR = 0x968, SWV_BR_MXCSR_CHANGED = 0x96C, SWV_BR_GROUPS = 0x970;

// An output descriptor: the output index in bits 0-15, the element's byte offset in the vertex in 16-31.
constexpr DWORD SwvOutputDesc(DWORD ulOutput, DWORD cjOffset) { return (ulOutput & 0xFFFF) | cjOffset << 16; }

void vSwvGenPrologue(SwvCodegenOps* pOps);
DWORD ulSwvGenLoopEnd(SwvCodegenOps* pOps, const DWORD* pulOutputs, DWORD ulCount);
DWORD ulSwvGenGroupSkip(SwvCodegenOps* pOps);
void vSwvGenStoreVec4(SwvCodegenOps* pOps, DWORD ulDesc, SwvOperand X, SwvOperand Y, SwvOperand Z, SwvOperand W);
void vSwvGenPackBytesSse(SwvCodegenOps* pOps, DWORD ulDesc, SwvOperand A, SwvOperand B, SwvOperand C, SwvOperand D);
void vSwvGenPackBytesSse2(SwvCodegenOps* pOps, DWORD ulDesc, SwvOperand A, SwvOperand B, SwvOperand C,
                          SwvOperand D);
void vSwvGenSplat(SwvCodegenOps* pOps, SwvOperand D, SwvOperand S);
// Slot 4: D := the float constant that D's IL register names, addressed through the relative address word
// (uniform for the loop counter, per lane for the address register). The SSE2 member takes the lanes from
// one index vector under tuning bits 0x2 and 0x4, else the SSE member's sequence.
LONG lSwvGenGatherSse(SwvCodegenOps* pOps, SwvRegSlot* pDest, DWORD ulRelAddr);
LONG lSwvGenGatherSse2(SwvCodegenOps* pOps, SwvRegSlot* pDest, DWORD ulRelAddr);
// Slot 6: pDest[0..3] := components x-w of the float constant pDest[0]'s IL register names, addressed the
// same way.
void vSwvGenGatherVec4(SwvCodegenOps* pOps, SwvRegSlot* pDest, DWORD ulRelAddr);
LONG lSwvGenSignMask(SwvCodegenOps* pOps, SwvOperand S);
// Arithmetic and addressing primitives (slots 4 and 6-13 and 15). Operands are XMM registers unless named.
// Slot 7: the lane indices of S (clamped, floored or rounded to nearest) times 16 into the address
// register's memory A. S is clobbered.
void vSwvGenAddrLoadSse(SwvCodegenOps* pOps, SwvOperand S, SwvOperand A, DWORD ulRound);
void vSwvGenAddrLoadSse2(SwvCodegenOps* pOps, SwvOperand S, SwvOperand A, DWORD ulRound);
// Slot 8: X := 2^floor(x) (exponent clamped to +-127), F := x - floor(x).
void vSwvGenExpSplitSse(SwvCodegenOps* pOps, SwvOperand X, SwvOperand F, SwvOperand T1, SwvOperand T2);
void vSwvGenExpSplitSse2(SwvCodegenOps* pOps, SwvOperand X, SwvOperand F, SwvOperand T1, SwvOperand T2);
// Slot 9: X := unbiased exponent, M := mantissa in [1, 2); Z where x is 0. Leaves the x != 0 mask in scratch
// entry 2 and the Z-where-zero vector in entry 3.
void vSwvGenLogSplitSse(SwvCodegenOps* pOps, SwvOperand X, SwvOperand M, SwvOperand T, SwvOperand Z);
void vSwvGenLogSplitSse2(SwvCodegenOps* pOps, SwvOperand X, SwvOperand M, SwvOperand T, SwvOperand Z);
LONG lSwvGenRcp(SwvCodegenOps* pOps, SwvOperand X);       // slot 10
LONG lSwvGenRsq(SwvCodegenOps* pOps, SwvOperand X);       // slot 11: 1 / sqrt(|x|)
LONG lSwvGenFracSse(SwvCodegenOps* pOps, SwvOperand X);   // slot 12
LONG lSwvGenFracSse2(SwvCodegenOps* pOps, SwvOperand X);
// Slot 13: A := all ones per lane where A relation B holds (0 !=, 1 ==, 2 >=, 3 >, 4 <=, 5 <; others never).
void vSwvGenCompare(SwvCodegenOps* pOps, SwvOperand A, SwvOperand B, DWORD ulRelation);
// Transpose of four rows (loaded from pRows when given) into four component registers D[0..3].
void vSwvGenTranspose4(SwvCodegenOps* pOps, const SwvOperand* pRows, SwvOperand* D, SwvOperand T);
// Each of the row's first ulCount components broadcast into D[i].
void vSwvGenSplatComponents(SwvCodegenOps* pOps, DWORD ulCount, SwvOperand row, SwvOperand* D);

// Slot 15: the matrix product of an IL opcode-69 instruction with one load per matrix row, when its rows
// allow it (1); 0 declines and the product generator's dot products do the work.
LONG lSwvGenMatrixProduct(SwvCodegenOps* pOps, const SwvIlInstr* pInstr);

using PFN_SwvGenGather = LONG (*)(SwvCodegenOps*, SwvRegSlot*, DWORD);
using PFN_SwvGenGatherVec4 = void (*)(SwvCodegenOps*, SwvRegSlot*, DWORD);
using PFN_SwvGenAddrLoad = void (*)(SwvCodegenOps*, SwvOperand, SwvOperand, DWORD);
using PFN_SwvGenSplit = void (*)(SwvCodegenOps*, SwvOperand, SwvOperand, SwvOperand, SwvOperand);
using PFN_SwvGenUnary = LONG (*)(SwvCodegenOps*, SwvOperand);
using PFN_SwvGenCompare = void (*)(SwvCodegenOps*, SwvOperand, SwvOperand, DWORD);
using PFN_SwvGenSignMask = LONG (*)(SwvCodegenOps*, SwvOperand);


using PFN_SwvGenPrologue = void (*)(SwvCodegenOps*);
using PFN_SwvGenLoopEnd = DWORD (*)(SwvCodegenOps*, const DWORD*, DWORD);
using PFN_SwvGenGroupSkip = DWORD (*)(SwvCodegenOps*);
using PFN_SwvGenStore4 = void (*)(SwvCodegenOps*, DWORD, SwvOperand, SwvOperand, SwvOperand, SwvOperand);
