// Parts of the draw capture and set-up: the draw's vertex range, the point expansion decision and the
// viewport and guard-band values of the per-draw output state.
#pragma once
#include "d3d/d3d_buffer.h"
#include "swvertex/swv_engine_block.h"
#include "swvertex/swv_load_balance.h"
#include "swvertex/swv_run.h"

struct D3dContext;
struct SwvPipeline;
struct DeviceRecord;
struct SwvEngine;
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

// ---- draw capture and set-up ----

struct VsDeclObject;
struct VsObject;
struct SwvProgramLink;
struct SwvDeclLink;
struct D3dStreamRecord;

// The context words a taken draw changes and gives back: the state block from the context flags through
// the stream records, the index record and the vertex-range words up to the shader group, and the
// draw-source, per-draw and base-vertex words the chip layer reads.
constexpr DWORD SWV_SAVED_BLOCK_BYTES = 1240;
struct SwvSavedContext {
  ULONG ulShaderHandle;
  VsDeclObject* pDeclaration;
  alignas(4) BYTE abBlock[SWV_SAVED_BLOCK_BYTES];
  ULONG ulDrawSources;
  ULONG ulPerDrawFlags;
  LONG lBaseVertex;
  ULONG ulFirstVertex;
  ULONG ulEndVertex;
  ULONG ulPrimitiveKind;
  ULONG ulPointScale;
  DWORD bSaved;
};

// Per-draw words of the capture and set-up.
struct SwvCaptureState {
  SwvSavedContext saved;
  SwvProgramLink* pProgram;  // the current program link
  SwvProgramLink* pLastFf;   // the last fixed-function program
  DWORD bProgramChanged;
  VsObject* pShader;
  const SwvDeclLink* pDeclLink;
  DWORD ulFirstVertex;  // the draw's vertex range [first, end) the engine reads
  DWORD ulEndVertex;
  DWORD ulVariantBits;
  BufRecord* pMappedIndex;             // the index buffer the capture mapped, or null
  DWORD ulMappedStreams;               // bit i: stream i's buffer was mapped by the set-up
  const BYTE* apStreamCpu[16];         // the data address of each input stream
  DWORD aulRemap[64];                  // shader input register -> declaration element
  SwvOutputState out;
};

// Stream strides and offsets are kept in 32-bit words in the context's stream records.
DWORD cjSwvStreamStride(const D3dStreamRecord* pStream);
DWORD cjSwvStreamOffset(const D3dStreamRecord* pStream);

HRESULT dSwvCaptureDraw(D3dContext* pContext, ULONG ulCode, ULONG ulPrimitives, ULONG ulCount);
HRESULT dSwvSetupDraw(D3dContext* pContext);
void vSwvRestoreContextState(D3dContext* pContext, SwvPipeline* pPipeline);
void vSwvReleaseDrawBuffers(D3dContext* pContext, SwvPipeline* pPipeline);
void vSwvComputeInputStreams(SwvProgramLink* pLink, const VsDeclObject* pDeclaration);
void vSwvBindOutputs(D3dContext* pContext, SwvEngine* pEngine);
void vSwvSetUserClipPlanes(D3dContext* pContext, SwvPipeline* pPipeline);


