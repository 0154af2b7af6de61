// Copy-mode index-list reduction: the index-list callback that drops the triangles of a 16-bit list lying
// wholly outside one clip plane, keeping every other triangle unchanged and in order, and answers whether
// anything of the kept triangles is visible.
#pragma once
#include "win/types.h"

struct D3dContext;

constexpr DWORD SWV_REDUCE_REJECT = 0x1F87E;  // the clip code's reject mask (bit 0 is the marker)
constexpr DWORD SWV_REDUCE_POOL = 13;

// One vertex of the visibility clipper: position and its distances to the five planes.
struct SwvReduceVertex {
  FLOAT afPos[4];
  FLOAT afDist[5];
};

struct SwvReduceState {
  FLOAT fScaleX, fScaleY, fOffsetX, fOffsetY;  // x/w and y/w to pixels
  const BYTE* pbPositions;
  const DWORD* pulCodes;
  WORD* pusOut;
  const WORD* pusIn;
  DWORD ulIndexCount;
  DWORD ulLargest;
  DWORD ulOutCount;
  DWORD aulTriangle[3];
  // The visibility answer's work.
  LONGLONG llAreaSum;
  DWORD bSse2;
  SwvReduceVertex* pPool;  // 32-byte aligned inside the pool area
  alignas(4) BYTE abPoolArea[SWV_REDUCE_POOL * sizeof(SwvReduceVertex) + 32];
};

void vSwvInitIndexReduce(SwvReduceState* pState, DWORD bSse2);

// The index-list callback: writes the kept indices, stores their number through pulOutCount and returns
// 1 when nothing of them is visible (the same value goes into the pipeline's nothing-visible word).
// Positions are four floats per vertex, cjStride bytes apart (16 when 0).
DWORD dSwvClipIndexedTriangles(D3dContext* pContext, const BYTE* pbPositions, const DWORD* pulCodes, WORD* pusOut,
                               const WORD* pusIn, DWORD* pulOutCount, DWORD ulIndexCount, DWORD ulLargest,
                               DWORD cjStride);
// The form the batch processor calls, with the context as its user data.
void vSwvClipIndexedCallback(void* pvContext, const BYTE* pbPositions, const DWORD* pulCodes, void* pvOut,
                             const void* pvIndices, DWORD* pulOutCount, DWORD ulIndexCount, DWORD ulLargest,
                             DWORD cjStride);
