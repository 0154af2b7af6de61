// The primitive clipper's state, kept inside the execution context. Its routines arrive with the clipper.
#pragma once
#include "win/types.h"

struct SwvExecContext;

constexpr DWORD SWV_CLIP_NODES = 32;
constexpr DWORD SWV_CLIP_PLANES = 12;  // near, far, four guard-band planes, six user planes
constexpr DWORD SWV_CLIP_AREA_BYTES = 4096;
constexpr DWORD SWV_CLIP_INPUT_COPY_BYTES = 740;
constexpr DWORD SWV_MAX_USER_PLANES = 6;

struct SwvClipVertex {
  DWORD ulCode;  // clip code; bit 30 outline edge to the next vertex, bit 29 holds a temporary slot
  DWORD ulSlot;
  float* pfPosition;
  DWORD aulColour[4];
  float* pfAttributes;
  SwvClipVertex* pPrev;
  SwvClipVertex* pNext;
};
static_assert(sizeof(SwvClipVertex) == 40);

using PFN_SwvClipDistance = float (*)(const float* pfInside, const float* pfOutside, const float* pfQ);
using PFN_SwvClipLerp = void (*)(SwvExecContext* pContext, float* pfOut, const float* pfA, const float* pfB, float t);
using PFN_SwvClipOutcode = void (*)(SwvExecContext* pContext, SwvClipVertex* pNode, const float* pfPosition,
                                    const float* pfQ);
using PFN_SwvClipRange = void (*)(void* pvUser, DWORD ulKind, DWORD cjFirstIndex, DWORD ulCount);
using PFN_SwvClipPolygonOut = void (*)(void* pvUser, const void* pvVertices, DWORD ulKind, DWORD ulCount,
                                       DWORD cjStride, DWORD ulEdgeMask);

struct SwvClipper {
  SwvClipVertex* pFree;
  SwvClipVertex* pHead;
  SwvClipVertex* pTail;
  DWORD ulVertexCount;
  BYTE* pbTempArea;
  DWORD ulSlotMask;  // bits 0-30, one per temporary slot
  DWORD ulCombinedCode;
  PFN_SwvClipDistance apfnDistance[SWV_CLIP_PLANES];
  PFN_SwvClipLerp pfnLerp;
  PFN_SwvClipOutcode pfnOutcode;
  SwvClipVertex aNodes[SWV_CLIP_NODES];
  BYTE abTempArea[SWV_CLIP_AREA_BYTES];
  BYTE abStaging[SWV_CLIP_AREA_BYTES];
  BYTE abInputCopy[SWV_CLIP_INPUT_COPY_BYTES];
  // Q: -1/gL, 1/gR, -1/gB, 1/gT, gL, gR, gB, gT, then two sign masks; placed on 16 bytes inside the area.
  float afQArea[12 + 3];
  float* pfQ;
  float aafUserPlanes[SWV_MAX_USER_PLANES][4];
  DWORD ulUserPlanes;
  DWORD ulFlatColour;
  void* pvUser;
  PFN_SwvClipRange pfnRange;
  PFN_SwvClipPolygonOut pfnPolygon;
  // Output vertex description.
  BYTE* pbOutputBase;
  DWORD cjOutputStride;
  DWORD acjColourOffset[4];  // 0 = absent
  DWORD cjAttributeOffset;
  DWORD ulAttributeWords;
};
