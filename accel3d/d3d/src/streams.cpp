// Vertex streams and the index record. Bindings by handle are remembered until the buffer records can
// resolve them; memory the driver does not own is reached through the context's scratch records.
// Strides and offsets are kept in dwords.
#include <algorithm>

#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kDirtyBoundCount = 0x800;
constexpr ULONG kDirtyInstanceCount = 0x2000;
constexpr ULONG kDirtyFrequency = 0x4000;
constexpr ULONG kCtxFlagInstancing = 0x80;
constexpr ULONG kDividerMask = 0x3FFFFFFF;
constexpr ULONG kFrequencyInstanced = 0x80000000;
constexpr ULONG kFrequencyIndexed = 0x40000000;

BufRecord* pScratchRecord(const DeviceRecord* device) {
  ULONG bytes = std::max<ULONG>(sizeof(BufRecord), device->Hwl.cjResourceHw);
  auto* r = static_cast<BufRecord*>(EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG));
  if (r) {
    r->ulKind = BUF_RECORD_KIND;
    r->ulPlacement = BUF_PLACEMENT_USER;
  }
  return r;
}

// The stream count the caps allow (all 16 when the caps name none).
ULONG ulStreamLimit(const D3dContext* ctx) {
  const ULONG caps = ctx->pDevice->D3d.Caps.MaxStreams;
  return caps ? std::min(caps, D3D_STREAMS) : D3D_STREAMS;
}

void vMarkBound(D3dContext* ctx, D3dStreamRecord& s) {
  if (s.ulFlags & STREAM_FLAG_BOUND) return;
  s.ulFlags |= STREAM_FLAG_BOUND;
  ctx->ulStreamsWithBuffer++;
  ctx->ulVertexInputDirty |= kDirtyBoundCount | VI_DIRTY_STREAMS;
}

void vMarkUnbound(D3dContext* ctx, D3dStreamRecord& s) {
  if (!(s.ulFlags & STREAM_FLAG_BOUND)) return;
  s.ulFlags &= ~STREAM_FLAG_BOUND;
  if (ctx->ulStreamsWithBuffer) ctx->ulStreamsWithBuffer--;
  ctx->ulVertexInputDirty |= kDirtyBoundCount | VI_DIRTY_STREAMS;
}
}  // namespace

HRESULT dStreamsInit(D3dContext* ctx) {
  ctx->pScratchVertices = pScratchRecord(ctx->pDevice);
  ctx->pScratchIndices = pScratchRecord(ctx->pDevice);
  if (!ctx->pScratchVertices || !ctx->pScratchIndices) return E_FAIL;
  for (D3dStreamRecord& s : ctx->aStreams) s.ulDivider = 1;
  ctx->Index.ulStride = 2;
  std::fill_n(ctx->abVertexTextureStreams, D3D_VT_SOURCES, BYTE(D3D_STREAMS));
  std::fill_n(ctx->abVertexTextureStreams + D3D_VT_SOURCES, D3D_STREAMS, BYTE(D3D_VT_SOURCES));
  return S_OK;
}

void vStreamsReleaseCopies(D3dContext*) {}

HRESULT dStreamsSetSource(D3dContext* ctx, ULONG stream, ULONG handle, ULONG offsetBytes, ULONG strideBytes) {
  if (stream >= ulStreamLimit(ctx)) return E_INVALIDARG;
  D3dStreamRecord& s = ctx->aStreams[stream];
  ULONG stride = strideBytes / 4, offset = offsetBytes / 4;
  if (handle) {
    vMarkBound(ctx, s);
  } else {
    vMarkUnbound(ctx, s);
    stride = offset = 0;
  }
  if (s.ulHandle == handle && s.ulStride == stride && s.ulOffset == offset && !s.pBuffer) return S_OK;
  s.pBuffer = nullptr;
  s.ulHandle = handle;
  s.ulOffset = offset;
  s.ulStride = stride;
  s.ulFlags &= ~STREAM_FLAG_COPY;
  ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  return S_OK;
}

// Until handles resolve to buffer records every non-zero handle counts as a known buffer.
HRESULT dStreamsSetIndices(D3dContext* ctx, ULONG handle, ULONG indexSize) {
  if (handle && indexSize != 2 && indexSize != 4) return E_INVALIDARG;
  D3dStreamRecord& index = ctx->Index;
  if (handle) {
    ctx->ulVertexInputDirty |= VI_DIRTY_INDEX_BOUND;
  } else {
    ctx->ulVertexInputDirty &= ~VI_DIRTY_INDEX_BOUND;
    indexSize = 2;
  }
  if (index.ulHandle != handle || index.ulStride != indexSize || index.pBuffer) {
    index.pBuffer = nullptr;
    index.ulHandle = handle;
    index.ulStride = indexSize;
    index.ulOffset = 0;
    ctx->ulVertexInputDirty |= VI_DIRTY_RANGE;
  }
  ctx->ulVertexInputDirty &= ~VI_DIRTY_INLINE_INDICES;
  return S_OK;
}

HRESULT dStreamSetFrequency(D3dContext* ctx, ULONG stream, ULONG value) {
  if (stream >= D3D_STREAMS) return E_INVALIDARG;
  if (!ulD3dSetting(ctx->pDevice, SET_GI) && !(ctx->ulFlags & kCtxFlagInstancing)) return S_OK;
  D3dStreamRecord& s = ctx->aStreams[stream];
  s.ulFrequency = value;
  if (stream == 0) {
    const ULONG before = ctx->ulInstanceCount;
    if (value & kFrequencyIndexed) {
      ctx->ulInstanceCount = value & kDividerMask;
      ctx->ulVertexInputDirty |= kDirtyInstanceCount;
    } else {
      ctx->ulInstanceCount = 0;
      if (!(value & kFrequencyInstanced) && before) ctx->ulVertexInputDirty |= kDirtyInstanceCount;
    }
    return S_OK;
  }
  if (value & kFrequencyInstanced) {
    const ULONG divider = std::max<ULONG>(value & kDividerMask, 1);
    s.ulFlags |= STREAM_FLAG_INSTANCED;
    if (s.ulDivider != divider) ctx->ulVertexInputDirty |= kDirtyFrequency;
    s.ulDivider = divider;
  } else {
    s.ulDivider = 1;
    s.ulFlags &= ~STREAM_FLAG_INSTANCED;
  }
  return S_OK;
}

void vStreamsBindUserVertices(D3dContext* ctx, PVOID vertices, ULONG strideBytes, ULONG count) {
  BufRecord* scratch = ctx->pScratchVertices;
  if (scratch) {
    scratch->ulHandle = BUF_INLINE_HANDLE | (reinterpret_cast<ULONG_PTR>(vertices) & 0xFFFF);
    scratch->pvCpu = vertices;
    scratch->ulSize = static_cast<ULONG>(std::min<ULONGLONG>(ULONGLONG{strideBytes} * count, 0xFFFFFFFF));
  }
  D3dStreamRecord& s = ctx->aStreams[0];
  vMarkBound(ctx, s);
  s.pBuffer = scratch;
  s.ulHandle = scratch ? scratch->ulHandle : 0;
  s.ulOffset = 0;
  s.ulStride = strideBytes / 4;
  s.ulFlags &= ~STREAM_FLAG_COPY;
  ctx->ulVertexInputDirty |= VI_DIRTY_USER_STREAM0 | VI_DIRTY_STREAMS;
}
