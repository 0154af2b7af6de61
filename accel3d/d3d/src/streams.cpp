// Vertex streams and the index record: bindings by handle are remembered until the buffer records
// can resolve them; memory the driver does not own is reached through the context's scratch records.
#include <algorithm>

#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kDirtyFrequency = 0x4000;

BufRecord* pScratchRecord(const DeviceRecord* device) {
  ULONG bytes = std::max<ULONG>(sizeof(BufRecord), device->Hwl.cjResourceHw);
  auto* r = static_cast<BufRecord*>(EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG));
  if (r) {
    r->ulKind = BUF_RECORD_KIND;
    r->ulPlacement = BUF_PLACEMENT_USER;
  }
  return r;
}
}  // namespace

HRESULT dStreamsInit(D3dContext* ctx) {
  ctx->pScratchVertices = pScratchRecord(ctx->pDevice);
  ctx->pScratchIndices = pScratchRecord(ctx->pDevice);
  if (!ctx->pScratchVertices || !ctx->pScratchIndices) return E_OUTOFMEMORY;
  ctx->Index.ulStride = 2;
  std::fill_n(ctx->abVertexTextureStreams, D3D_VT_SOURCES, BYTE(D3D_STREAMS));
  std::fill_n(ctx->abVertexTextureStreams + D3D_VT_SOURCES, D3D_STREAMS, BYTE(D3D_VT_SOURCES));
  return S_OK;
}

void vStreamsReleaseCopies(D3dContext*) {}

HRESULT dStreamsSetSource(D3dContext* ctx, ULONG stream, ULONG handle, ULONG offset, ULONG stride) {
  if (stream >= D3D_STREAMS) return E_INVALIDARG;
  D3dStreamRecord& s = ctx->aStreams[stream];
  s.pBuffer = nullptr;
  s.ulHandle = handle;
  s.ulOffset = offset;
  s.ulStride = stride;
  ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  return S_OK;
}

HRESULT dStreamsSetIndices(D3dContext* ctx, ULONG handle, ULONG indexSize) {
  ctx->Index.pBuffer = nullptr;
  ctx->Index.ulHandle = handle;
  ctx->Index.ulStride = indexSize;
  ctx->Index.ulOffset = 0;
  ctx->ulVertexInputDirty |= VI_DIRTY_INDEX_BOUND | VI_DIRTY_RANGE;
  return S_OK;
}

void vStreamsSetFrequency(D3dContext* ctx, ULONG stream, ULONG divider) {
  if (stream >= D3D_STREAMS) return;
  ctx->aStreams[stream].ulFrequency = divider;
  ctx->ulVertexInputDirty |= kDirtyFrequency;
}

void vStreamsBindUserVertices(D3dContext* ctx, PVOID vertices, ULONG stride, ULONG count) {
  BufRecord* scratch = ctx->pScratchVertices;
  if (scratch) {
    scratch->ulHandle = BUF_INLINE_HANDLE | (reinterpret_cast<ULONG_PTR>(vertices) & 0xFFFF);
    scratch->pvCpu = vertices;
    scratch->ulSize = stride * count;
  }
  D3dStreamRecord& s = ctx->aStreams[0];
  s.pBuffer = scratch;
  s.ulHandle = scratch ? scratch->ulHandle : 0;
  s.ulOffset = 0;
  s.ulStride = stride;
  ctx->ulVertexInputDirty |= VI_DIRTY_USER_STREAM0 | VI_DIRTY_STREAMS;
}
