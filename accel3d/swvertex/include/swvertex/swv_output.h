// Output writers: the generators that end a variant's per-vertex code by moving results from the
// register files into the output streams, and the generator of the primitive gather routines.
#pragma once
#include "swvertex/swv_codegen.h"

// Output write kinds, also the writer's slot offset from SWV_CG_OUTPUT.
constexpr DWORD SWV_OW_COLOUR = 0, SWV_OW_FLOATS = 1, SWV_OW_POSITION = 2;

// One entry of a variant's output write list, built by the IL analysis.
struct SwvOutputWrite {
  WORD usSlot;     // output binding: index into the batch record's pointer and stride tables
  BYTE ucZero;
  BYTE ucMask;     // bit c: component c is written
  DWORD ulOrder;   // byte offset of component x in the output vertex
  DWORD ulKind;    // SWV_OW_*
  DWORD ulReg;     // engine register reference, component bits clear
};
static_assert(sizeof(SwvOutputWrite) == 16 && offsetof(SwvOutputWrite, ucMask) == 3 &&
              offsetof(SwvOutputWrite, ulOrder) == 4 && offsetof(SwvOutputWrite, ulKind) == 8 &&
              offsetof(SwvOutputWrite, ulReg) == 12);

// An input element that the element copy moves as it is.
struct SwvCopyElement {
  BYTE ucStream;
  BYTE aucZero[3];
  DWORD cjOffset;
  DWORD ulSizeCode;  // 0-3: 1-4 words
};

// Execution-context flags the writers read.
constexpr DWORD SWV_CTX_NO_POSITION_STORE = 0x4000;  // clip codes still accumulate
constexpr DWORD SWV_CTX_NO_OUTPUT = 0x8000;
// Run flag: positions are divided by w and mapped to the viewport.
constexpr DWORD SWV_RUN_VIEWPORT = 0x10;
constexpr DWORD SWV_TUNE_VECTOR_COPY = 0x2;  // plain outputs copied through a vector register

// Batch-record words of the writers and the gather routine.
constexpr LONG SWV_BR_IN_STRIDES = 0x040, SWV_BR_USER_PLANES = 0x5E0, SWV_BR_CLIP_AND = 0x760,
               SWV_BR_CLIP_OR = 0x770, SWV_BR_CLIP_CODES = 0x860, SWV_BR_INDEX_PTR = 0x868,
               SWV_BR_INDEX_SPAN = 0x974, SWV_BR_BASE_VERTEX = 0x978;

void dSwvWriteOutput(SwvCodegenOps* pOps, const SwvOutputWrite* pEntry);
void dSwvWriteColourOutput(SwvCodegenOps* pOps, const SwvOutputWrite* pEntry);
void dSwvWritePositionOutput(SwvCodegenOps* pOps, const SwvOutputWrite* pEntry);
void dSwvCopyElementOutput(SwvCodegenOps* pOps, const SwvCopyElement* pElement, const SwvOutputWrite* pEntry);
using PFN_SwvWriter = void (*)(SwvCodegenOps*, const SwvOutputWrite*);

// A gather routine for primitives of (vertices-per-primitive code 0-4, index form 0-3) reading the input
// words the two mask words select; built in pIrScratch, encoded through pCodeScratch and appended to the
// pre-generated code: its byte offset there, or -1.
LONG lSwvGenGatherRoutine(DWORD ulVertexCode, DWORD ulIndexForm, SwvCodegenOps* pOps, const DWORD* pulRegMask,
                          SwvBuffer* pIrScratch, SwvBuffer* pCodeScratch);
