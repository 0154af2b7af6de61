// The primitive clipper: its state, kept inside the execution context, and its routines.
#pragma once
#include "win/types.h"

struct SwvExecContext;

constexpr DWORD SWV_CLIP_NODES = 32;
constexpr DWORD SWV_CLIP_PLANES = 12;  // near, far, four guard-band planes, six user planes
constexpr DWORD SWV_CLIP_SLOTS = 31;
constexpr DWORD SWV_MAX_USER_PLANES = 6;
// The areas hold one clipped primitive at the largest output stride accepted.
constexpr DWORD SWV_CLIP_MAX_STRIDE = 256;
constexpr DWORD SWV_CLIP_TEMP_BYTES = SWV_CLIP_SLOTS * SWV_CLIP_MAX_STRIDE;
constexpr DWORD SWV_CLIP_AREA_BYTES = 4096;
constexpr DWORD SWV_CLIP_INPUT_COPY_BYTES = 3 * (16 + SWV_CLIP_MAX_STRIDE);

// Code bits the clipper keeps on its own vertices.
constexpr DWORD SWV_CLIP_EDGE_BIT = 0x40000000;
constexpr DWORD SWV_CLIP_SLOT_BIT = 0x20000000;
constexpr DWORD SWV_CLIP_NEAR_BIT = 0x20;
constexpr DWORD SWV_PROGRAM_FLAG_WHOLE_VERTEX = 0x2000;  // program record flag: the clipper copies whole vertices

// Pre-generated routines the clipper calls when present.
constexpr DWORD SWV_ROUTINE_CLIP_NEAR = 71;
constexpr DWORD SWV_ROUTINE_LERP_COLOR = 77;
constexpr DWORD SWV_ROUTINE_LERP_POSITION = 78;
constexpr DWORD SWV_ROUTINE_OUTCODE = 79;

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

// pfPlane: gL..gT for the guard-band planes, the plane row for a user plane; unused for near and far.
using PFN_SwvClipDistance = float (*)(const float* pfInside, const float* pfOutside, const float* pfPlane);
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
  BYTE abTempArea[SWV_CLIP_TEMP_BYTES];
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

struct SwvEmitter;

DWORD dSwvClipInit(SwvClipper* pClipper, const SwvEmitter* pEmitter);
DWORD dSwvClipPrimitives(SwvExecContext* pContext, SwvClipper* pClipper, const DWORD* pulCodes);
DWORD dSwvClipSetupOutput(SwvExecContext* pContext, SwvClipper* pClipper);
void vSwvClipPolygon(const DWORD* pulCodes, SwvExecContext* pContext, SwvClipper* pClipper,
                     const BYTE* const* ppbVertices, const float* const* ppfPositions, DWORD ulCount);
SwvClipVertex* pSwvClipNewVertex(SwvClipVertex* pAfter, SwvClipper* pClipper);
void vSwvClipOutcode(SwvExecContext* pContext, SwvClipVertex* pNode, const float* pfPosition, const float* pfQ);
void vSwvClipOutcodeFast(SwvExecContext* pContext, SwvClipVertex* pNode, const float* pfPosition, const float* pfQ);
DWORD ulSwvClipUserCodes(const float* pfPosition, const SwvClipper* pClipper);
void vSwvClipLerp(SwvExecContext* pContext, float* pfOut, const float* pfA, const float* pfB, float t);
void vSwvClipLerpFast(SwvExecContext* pContext, float* pfOut, const float* pfA, const float* pfB, float t);
DWORD ulSwvLerpColor(float t, DWORD ulB, SwvExecContext* pContext, DWORD ulA);
// Portable distances by plane (index = clip-code bit - 5; 6-11 share the user-plane form).
extern const PFN_SwvClipDistance SwvClipDistancePortable[SWV_CLIP_PLANES];
