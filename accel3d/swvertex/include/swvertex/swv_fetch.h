// Vertex fetch generators: one per element type (fetch slot), copied by level into SwvCodegenOps slots 0-81.
// Each reads one element of four vertices and binds its components, dirty, to the entry's input register.
#pragma once
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_compile_state.h"

struct SwvFetchTable {
  void* apSlot[SWV_CG_FETCH_COUNT];  // null: no generator at that level
};
extern const SwvFetchTable SwvFetchTableSse;
extern const SwvFetchTable SwvFetchTableSse2;

using PFN_SwvFetch = void (*)(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);

constexpr DWORD SWV_CGM_BOUNDING_BOX = 0x40;  // mode word: three-float fetches update the box rows
constexpr DWORD SWV_ELEMENT_SLOT_MASK = 0x0FFFFFFF;
constexpr LONG SWV_BR_RUN_FLAGS = 0x954, SWV_BR_BOX_MIN = 0x780, SWV_BR_BOX_MAX = 0x7B0;
constexpr DWORD SWV_RUN_BOUNDING_BOX = 0x20;

// The generator of the entry's slot: status 2 for a stream past 15 or a slot past 81, 4 for a slot without one.
void vSwvGenFetch(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);

// Loaders: vertex v of the group at edx + v * eax; edx ends at vertex 2.
void vSwvEmitLoad4Mm(SwvEmitter* pEmitter, LONG lOffset);
void vSwvEmitLoad4Dword(SwvEmitter* pEmitter, LONG lOffset, const SwvOperand* pR);
void vSwvEmitLoad4MmQword(SwvEmitter* pEmitter, LONG lOffset);
void vSwvEmitLoad4Qword(SwvEmitter* pEmitter, LONG lOffset, const SwvOperand* pR);

// Packed and raw element types, SSE2 only (null at the SSE level).
constexpr DWORD SWV_FETCH_UNPACK10 = 25, SWV_FETCH_UNPACK10_NORM = 26, SWV_FETCH_SMALL_FLOAT3 = 27,
                SWV_FETCH_DWORD_PAIR = 72, SWV_FETCH_DWORD_QUAD = 81;

void vSwvFetchFloat1(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat2Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat3Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat3Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchFloat4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// One dword of 2-, 10-, 10- and 10-bit fields (x in bits 0-1 to w in bits 22-31), as integers (25) or scaled
// (26: y, z, w by 1/1023, x by 0.25).
void dSwvFetchUnpack10Bit(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// One dword of two 11-bit and one 10-bit unsigned small floats into x, y, z (w untouched).
void dSwvFetchPackedSmallFloat(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// Two raw dwords into the destination's first component c and (c + 1) mod 4.
void dSwvFetchDwordPair(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// Four raw dwords: a pair at the offset, then a pair at offset + 8 into z and w.
void dSwvFetchDwordQuad(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// v (a field in its low bits, kind 11 or 10) converted to a float in place; t and u are clobbered.
void vSwvEmitSmallFloatConvert(SwvCodegenOps* pOps, DWORD ulKind, SwvOperand t, SwvOperand u, SwvOperand v);

// Integer element types: the colour, four-byte, short and 10-bit slots, and the SSE2 level's signed and
// unsigned further forms.
constexpr DWORD SWV_FETCH_COLOR = 4, SWV_FETCH_UBYTE4 = 5, SWV_FETCH_SHORT2 = 6, SWV_FETCH_SHORT4 = 7,
                SWV_FETCH_UBYTE4N = 8, SWV_FETCH_SHORT2N = 9, SWV_FETCH_SHORT4N = 10, SWV_FETCH_USHORT2N = 11,
                SWV_FETCH_USHORT4N = 12, SWV_FETCH_UDEC3 = 13, SWV_FETCH_DEC3N = 14, SWV_FETCH_BYTE4 = 33,
                SWV_FETCH_BYTE4N = 56, SWV_FETCH_USHORT2 = 40, SWV_FETCH_USHORT4 = 42;
void vSwvFetchUbyte4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchUbyte4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchShort2Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchShort2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// Four shorts read only as x and y take the two-short form of the same kind.
void vSwvFetchShort4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchShort4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
// Three 10-bit fields into x, y, z (w untouched); bits 30-31 ignored.
void vSwvFetchDec3Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchDec3Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);

// Half-precision elements (two and four halves, and one half at the SSE2 level) widened with integer
// operations; the SSE level passes its lanes through the worker copy's first 64 bytes.
constexpr DWORD SWV_FETCH_HALF2 = 15, SWV_FETCH_HALF4 = 16, SWV_FETCH_HALF1 = 51;
void vSwvFetchHalf2Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchHalf4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchHalf1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchHalf2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchHalf4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);

// The further integer formats of the SSE2 level: one and two bytes (30, 31, 34, 35, 53, 54, 57, 58), one
// short (37, 39, 60, 62), one, two and four 32-bit integers or raw words (43-50, 64-71, 73-80).
void vSwvFetchByte1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchByte2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchShort1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchDword1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchDword2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
void vSwvFetchDword4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry);
