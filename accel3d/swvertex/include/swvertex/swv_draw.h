// Draw hooks and draw execution: the two hooked per-primitive tables, the conversions of every primitive
// form to its list form, the engine run of a draw and the engine's two draw callbacks (runs of output
// primitives and clipped polygons).
#pragma once
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "swvertex/swv_engine.h"
#include "win/status.h"

struct SwvPipeline;

constexpr DWORD SWV_EDGE_AREA_BYTES = 64;
constexpr DWORD SWV_EDGE_AREA_TRIANGLES = SWV_EDGE_AREA_BYTES / 8;
constexpr DWORD SWV_PIPE_TAKEN = 0x400;  // the software path takes the current draw
constexpr HRESULT SWV_DRAW_FAILED = static_cast<HRESULT>(0x88760827);

// The chip layer's internal draw functions (point, wireframe and solid fill) and its guard band.
struct SwvInternalDraw {
  PFN_D3D_DRAW apfnFill[3];
  LONG alGuardBand[4];  // left, right, top, bottom; 0 none
};

// What the chip layer tells the software path of itself: bit 0 of the flag word lets a draw that needs
// point expansion or writes only positions take the auxiliary vertex buffer; and its instanced draw table.
constexpr DWORD SWV_SERVICE_AUX_VB = 0x1;
struct SwvServiceRecord {
  DWORD flFlags;
  const PFN_D3D_DRAW* pInstancedTable;
};

// Zero-based index list of the non-indexed forms, kept across draws.
struct SwvIndexScratch {
  void* pv;
  DWORD cjCapacity;
  DWORD ulIndexSize;
  DWORD ulBuiltCode;  // 0xFFFFFFFF: built from source indices
  DWORD ulBuiltCount;
};

// The context's eight software-vertex hook words as the chip layer fills them at context creation: the
// service flag word, the point, wireframe and solid internal draw functions, then the layer's device
// entries (not read here).
constexpr DWORD SWV_HOOK_WORDS = 8, SWV_HOOK_FLAGS = 0, SWV_HOOK_FILL = 1;

struct SwvDrawState {
  SwvIndexScratch scratch;
  // The chip layer's entries as the context had them when the pipeline was made (a draw retargets the
  // hook words while it runs); pInternal and pService point here, or at a test's own records.
  SwvInternalDraw chipInternal;
  SwvServiceRecord chipService;
  const PFN_D3D_DRAW* pSavedTable;  // the context's own table while the hooks are on
  PFN_D3D_DRAW apfnWrapped[D3D_DRAW_ENTRIES];
  const PFN_D3D_DRAW* pUnwrapped;
  const SwvInternalDraw* pInternal;
  const SwvServiceRecord* pService;  // null: none
  DWORD ulInstance;                  // the instance an instanced draw is at
  // The draw's source indices (mapped address + index offset) and how many the index buffer holds there.
  const void* pvIndexData;
  DWORD ulIndexAvailable;
  DWORD ulPrimitives;
  DWORD ulStartIndex;
  DWORD bGroupedRun;  // the set-up bound converted copies: the run reads whole groups of four
  BufRecord aWrap[2];  // the clipped polygon's vertices and its edge-flag indices
  alignas(8) BYTE abEdgeArea[SWV_EDGE_AREA_BYTES];
  DWORD ulCode;
};

// The two hooked per-primitive draw tables: variant 1 for direct mode, variant 2 for copy mode.
using SwvDrawTable = PFN_D3D_DRAW[D3D_DRAW_ENTRIES];
extern const SwvDrawTable SwvDrawTable1;
extern const SwvDrawTable SwvDrawTable2;

void vSwvHookDrawTable(SwvPipeline* pPipeline, DWORD bInstancing, D3dContext* pContext);
void vSwvHookDrawTable2(SwvPipeline* pPipeline, D3dContext* pContext, DWORD bInstancing);
// The saved table back on the context.
void vSwvUnhookDrawTable(SwvPipeline* pPipeline, D3dContext* pContext);

// The list of a primitive form: (3k, 3k + 1, 3k + 2) and the strip, fan and line patterns, from source
// indices of the given size where the form has them. FALSE, nothing written, when the primitive count is
// 0 or the source holds fewer indices than the primitives read.
BOOL bSwvBuildListIndices(DWORD ulCode, const void* pvSource, DWORD ulSourceSize, DWORD ulSourceCount,
                          DWORD ulPrimitives, void* pvOut, DWORD ulOutSize);
// 1 when the scratch was reallocated or changed index size.
DWORD ulSwvReserveIndexScratch(SwvPipeline* pPipeline, DWORD cjBytes, DWORD ulIndexSize);

HRESULT dSwvDraw(SwvPipeline* pPipeline, D3dContext* pContext, DWORD ulCode);
DWORD dSwvExecuteDraw(SwvPipeline* pPipeline, D3dContext* pContext, DWORD ulCode);

// The edge-flag triangles k0 .. k0 + n - 1 of a fan of t triangles: {k + 1, k + 2, 0, flags}.
void vSwvBuildEdgeFlagFanRange(BYTE* pbOut, DWORD k0, DWORD n, DWORD t, DWORD ulEdgeMask);
void vSwvBuildEdgeFlagFan(BYTE* pbOut, DWORD t, DWORD ulEdgeMask);
void vSwvDrawInternal(void* pvContext, DWORD ulClass, DWORD cjBaseOffset, DWORD ulCount);
// 0 always: a polygon (shape 0) or a line (shape 1) of n post-transform vertices from the clipper.
DWORD dSwvDrawClipped(D3dContext* pContext, const void* pvVertices, DWORD ulShape, DWORD ulCount, DWORD cjStride,
                      DWORD ulEdgeMask);
// The clipper's callback form of dSwvDrawClipped.
// The instanced-draw wrappers of both tables and the instance streams they bind.
HRESULT APIENTRY dSwvDrawInstances(D3dContext* pContext, ULONG ulCode, ULONG ulPrimitives, ULONG ulCount);
HRESULT APIENTRY dSwvDrawInstancesCopy(D3dContext* pContext, ULONG ulCode, ULONG ulPrimitives, ULONG ulCount);
DWORD dSwvBindInstanceStreams(D3dContext* pContext);
// Whether the draw gets the instancing wrapper.
DWORD bSwvInstancingWanted(const SwvPipeline* pPipeline, const D3dContext* pContext);

// Takes the chip layer's internal draw functions, guard band and service flags from the context.
void vSwvTakeChipEntries(SwvPipeline* pPipeline, const D3dContext* pContext);

void vSwvDrawClipped(void* pvContext, const void* pvVertices, DWORD ulShape, DWORD ulCount, DWORD cjStride,
                     DWORD ulEdgeMask);
