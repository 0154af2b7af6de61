// Parts of the draw capture and set-up: the draw's vertex range, the point expansion decision and the
// viewport and guard-band values of the per-draw output state.
#pragma once
#include "swvertex/swv_run.h"

struct D3dContext;
struct SwvPipeline;
struct SwvInternalDraw;

// The vertex range [first, end) of the draw into the context's range words; indices may be null for a
// draw that reads none. The runtime's own range is kept when it is narrower than the count says.
void vSwvComputeVertexRange(D3dContext* pContext, const void* pvIndices, DWORD ulCount);
void vSwvIndexRange16(D3dContext* pContext, const WORD* pusIndices, DWORD ulCount);
void vSwvIndexRange32(D3dContext* pContext, const DWORD* pulIndices, DWORD ulCount);

// 1 when the draw's points need expanding: point lists, or triangles drawn as points, unless sprites are
// off, the point size is exactly 1.0 and the program writes no point size.
DWORD ulSwvPointExpansion(const D3dContext* pContext, DWORD ulCode, DWORD bProgramWritesPointSize);

// Viewport transform and guard-band clip values of the output state; the guard band comes from the chip
// layer's internal draw record (null: none).
void vSwvFillViewportState(const D3dContext* pContext, const SwvInternalDraw* pInternal, DWORD bPointExpansion,
                           SwvOutputState* pState);
