// Vertex streams and the index record. Bindings by handle resolve through the local's handle table;
// memory the driver does not own is reached through the context's scratch records.
// Strides and offsets are kept in dwords.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kDirtyBoundCount = VI_DIRTY_USAGE;
constexpr ULONG kDirtyInstanceCount = VI_DIRTY_INSTANCE_COUNT;
constexpr ULONG kDirtyFrequency = VI_DIRTY_FREQUENCY;
constexpr ULONG kDirtyShader = 0x400;
constexpr ULONG kCtxFlagInstancing = 0x80;
constexpr ULONG kDirtyAStart = 0x8000000;
constexpr ULONG kDirtyAOffset = 0x20000;
constexpr ULONG kDirtyAInstances = 0x20000000;
constexpr ULONG kDirtyAFrequency = 0x40000000;
constexpr ULONG kSurfFlagVertexTexture = 0x1000;
constexpr ULONG kRsVertexTextureFilter = 164;
constexpr ULONG kDividerMask = 0x3FFFFFFF;
constexpr ULONG kFrequencyInstanced = 0x80000000;
constexpr ULONG kFrequencyIndexed = 0x40000000;
constexpr ULONG kDirtyBPixelShader = 0x40000;
constexpr ULONG kPsFlagPriority = 0x40000;  // no pixel shader flag of this value is set yet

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

void vZeroFetch(D3dStreamRecord& s) { std::fill_n(s.aulFetch, 4, 0u); }

// A scratch record pointed at memory the driver does not own: its CPU and GPU words are the address.
void vPointScratch(BufRecord* r, PVOID at, ULONG bytes) {
  const ULONG address = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(at));
  r->ulHandle = BUF_INLINE_HANDLE | (address & 0xFFFF);
  r->ulPlacement = BUF_PLACEMENT_USER;
  r->pvCpu = at;
  r->ulGpuBase = address;
  r->ulGpuHigh = 0;
  r->ulSize = bytes;
}

// The bytes a draw of `count` vertices from `start` reads of a stream (64 bits: the caller bounds it).
ULONGLONG ullStreamBytes(const D3dStreamRecord& s, ULONG start, ULONG count) {
  return (ULONGLONG{count} + start + 1) * s.ulStride * 4;
}

ULONG ulClamp32(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(v); }

void vFetchFromBuffer(D3dStreamRecord& s, ULONG byteOffset, ULONG start, ULONG count) {
  const BufRecord* b = s.pBuffer;
  s.aulFetch[FETCH_GPU_LOW] = b->ulGpuBase;
  s.aulFetch[FETCH_GPU_HIGH] = b->ulGpuHigh;
  s.aulFetch[FETCH_PLACEMENT] = b->ulPlacement;
  s.aulFetch[FETCH_SIZE] = b->ulSize ? b->ulSize : ulClamp32(byteOffset + ullStreamBytes(s, start, count));
}

template <typename Fn>
void vForUsedStreams(D3dContext* ctx, Fn fn) {
  ULONG seen = 0;
  for (ULONG n = 0; n < D3D_STREAMS && seen < ctx->ulStreamsUsed; ++n) {
    if (!(ctx->aStreams[n].ulFlags & STREAM_FLAG_USED)) continue;
    ++seen;
    fn(n, ctx->aStreams[n]);
  }
}

// The declaration's streams become the used ones.
void vStreamsLinkUsage(D3dContext* ctx) {
  const ULONG mask = ulVsDeclStreamMask(ctx);
  ULONG used = 0;
  for (ULONG n = 0; n < D3D_STREAMS; ++n) {
    D3dStreamRecord& s = ctx->aStreams[n];
    if (mask >> n & 1) {
      s.ulFlags |= STREAM_FLAG_USED;
      ++used;
    } else {
      s.ulFlags &= ~STREAM_FLAG_USED;
    }
  }
  ctx->ulStreamMask = mask;
  ctx->ulStreamsUsed = used;
}

// Memory the GPU can fetch from: placed by the memory manager in video or GART memory and named by
// an allocation handle. Caller, system and command-stream memory is not, nor are the context's copy
// buffers, which are host memory with no handle.
bool bGpuUsable(const BufRecord* b) {
  if (!b) return false;
  const ULONG p = b->ulPlacement;
  const bool placed = p == PLACEMENT_LOCAL || p == PLACEMENT_NONLOCAL || p == PLACEMENT_LOCAL_INVISIBLE;
  return placed && (b->Alloc.hMem || b->Alloc.hKmm);
}

// Saved stream-0 state while stream 0 reads vertices inside the command stream.
struct ImmediateSave {
  BufRecord* pBuffer;
  ULONG ulHandle;
  PVOID pvScratch;
  ULONG ulScratchSize;
  ULONG ulDirty;
  ULONG ulRangeLow;
  ULONG ulRangeCount;
  ULONG ulFlags;
  ULONG ulOffset;
};
static_assert(sizeof(ImmediateSave) <= sizeof(D3dContext::abImmediateFan));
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

// A copy without a pool is the vertex engine's output buffer, which the engine frees itself.
void vStreamsReleaseCopies(D3dContext* ctx) {
  for (D3dStreamRecord& s : ctx->aStreams) {
    if (s.pCopy && s.pCopy->pPool) dResMemFree(ctx->pDevice, s.pCopy);
    s.pCopy = nullptr;
  }
}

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
  BufRecord* record = handle ? pHandleToBuffer(handle, static_cast<SurfHandleNode*>(ctx->pSurfNode)) : nullptr;
  if (s.ulHandle == handle && s.ulStride == stride && s.ulOffset == offset && s.pBuffer == record) return S_OK;
  s.pBuffer = record;
  vZeroFetch(s);
  s.ulHandle = handle;
  s.ulOffset = offset;
  s.ulStride = stride;
  s.ulFlags &= ~STREAM_FLAG_COPY;
  ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  return S_OK;
}

// An unknown handle binds no buffer, as handle 0 does.
HRESULT dStreamsSetIndices(D3dContext* ctx, ULONG handle, ULONG indexSize) {
  BufRecord* record = handle ? pHandleToBuffer(handle, static_cast<SurfHandleNode*>(ctx->pSurfNode)) : nullptr;
  if (record && indexSize != 2 && indexSize != 4) return E_INVALIDARG;
  D3dStreamRecord& index = ctx->Index;
  if (record) {
    ctx->ulVertexInputDirty |= VI_DIRTY_INDEX_BOUND;
  } else {
    ctx->ulVertexInputDirty &= ~VI_DIRTY_INDEX_BOUND;
    indexSize = 2;
  }
  if (record && record->ulPlacement != BUF_PLACEMENT_USER) ctx->ulStreamMemory |= STREAM_MEM_INDEX_VIDMEM;
  if (index.ulHandle != handle || index.ulStride != indexSize || index.pBuffer != record) {
    index.pBuffer = record;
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

namespace {
// Stream 0 over memory the driver does not own, through the scratch vertex record; the record's size
// bounds what the copies read of it.
void vBindScratchStream0(D3dContext* ctx, PVOID vertices, ULONG strideBytes, ULONG count) {
  BufRecord* scratch = ctx->pScratchVertices;
  if (scratch) vPointScratch(scratch, vertices, ulClamp32(ULONGLONG{strideBytes} * count));
  vZeroFetch(ctx->aStreams[0]);
  D3dStreamRecord& s = ctx->aStreams[0];
  vMarkBound(ctx, s);
  s.pBuffer = scratch;
  s.ulHandle = scratch ? scratch->ulHandle : 0;
  s.ulOffset = 0;
  s.ulStride = strideBytes / 4;
  s.ulFlags &= ~STREAM_FLAG_COPY;
  ctx->ulVertexInputDirty |= VI_DIRTY_USER_STREAM0 | VI_DIRTY_STREAMS;
}
}  // namespace

// The usage flags go, so the next draw links the declaration's streams again.
void vStreamBindUserMemory(ULONG strideBytes, PVOID address, D3dContext* ctx, ULONG count) {
  vStreamsDropUsage(ctx);
  vBindScratchStream0(ctx, address, strideBytes, count);
  ctx->ulVertexInputDirty |= kDirtyBoundCount | VI_DIRTY_STREAMS;
}

// A video-memory buffer is bound as itself, at the call's vertex offset, so the GPU reads its own
// memory; the offset word counts dwords, so an offset off that grid reads through the address.
void vStreamBindCallVertices(ULONG count, D3dContext* ctx, BufRecord* buffer, PVOID address, ULONG strideDwords,
                             ULONG offsetBytes) {
  if (buffer && buffer->ulPlacement != BUF_PLACEMENT_USER && offsetBytes % 4 == 0) {
    vStreamsDropUsage(ctx);
    D3dStreamRecord& s = ctx->aStreams[0];
    vMarkBound(ctx, s);
    vZeroFetch(s);
    s.pBuffer = buffer;
    s.ulHandle = buffer->ulHandle;
    s.ulOffset = offsetBytes / 4;
    s.ulStride = strideDwords;
    s.ulFlags &= ~STREAM_FLAG_COPY;
    buffer->pOwner = ctx;
    ctx->ulVertexInputDirty = (ctx->ulVertexInputDirty & ~VI_DIRTY_USER_STREAM0) | kDirtyBoundCount | VI_DIRTY_STREAMS;
  } else {
    vStreamBindUserMemory(strideDwords * 4, address, ctx, count);
  }
  vCtxSetIndexRange(ctx, 0, count);
  ctx->Index.ulOffset = 0;
}

void vStreamsDropUsage(D3dContext* ctx) {
  for (D3dStreamRecord& s : ctx->aStreams) s.ulFlags &= ~STREAM_FLAG_USED;
  ctx->ulStreamsUsed = 0;
  ctx->ulStreamMask = 0;
}

// Source byte 0 is the displacement sampler, 1-4 the vertex samplers: a stream waiting for
// re-evaluation takes the texture bound to its source's sampler.
BOOL bStreamVertexTextureSource(ULONG stream, D3dContext* ctx) {
  if (stream >= D3D_STREAMS) return FALSE;
  D3dStreamRecord& s = ctx->aStreams[stream];
  if (ctx->Draw.ulVtReevalMask >> stream & 1) {
    const ULONG source = ctx->abVertexTextureStreams[D3D_VT_SOURCES + stream];
    SurfRecord* texture = source < D3D_VT_SOURCES ? pBound(ctx, ulSamplerBlock(D3D_SAMPLER_DISPLACEMENT) + source) : nullptr;
    const bool reads = texture && (texture->ulSurfFlags & kSurfFlagVertexTexture) &&
                       ulGetRenderState(ctx, kRsVertexTextureFilter) == 0;
    s.ulFlags = reads ? s.ulFlags | STREAM_FLAG_VERTEX_TEXTURE : s.ulFlags & ~STREAM_FLAG_VERTEX_TEXTURE;
    s.pVertexTexture = reads ? texture : nullptr;
    ctx->Draw.ulVtReevalMask &= ~(1u << stream);
  }
  if (!(s.ulFlags & STREAM_FLAG_VERTEX_TEXTURE) || !s.pVertexTexture) return FALSE;
  const SurfRecord* t = s.pVertexTexture;
  s.aulFetch[FETCH_GPU_LOW] = static_cast<ULONG>(t->ullSurfGpuAddr);
  s.aulFetch[FETCH_GPU_HIGH] = static_cast<ULONG>(t->ullSurfGpuAddr >> 32);
  s.aulFetch[FETCH_SIZE] = t->ulSize;
  s.aulFetch[FETCH_PLACEMENT] = t->ulKind;
  return TRUE;
}

// The draw's start vertex (an indexed draw's base vertex) is the base vertex index the layers add into
// their index-range registers: the stream addresses leave it out. A change re-emits that range.
void vDrawSetBaseVertex(D3dContext* ctx) {
  const LONG base = static_cast<LONG>(ctx->ulDrawStartVertex);
  if (ctx->lBaseVertex == base) return;
  ctx->lBaseVertex = base;
  ctx->ulDirtyA |= kDirtyAStart;
}

void vStreamsSetupDraw(ULONG start, D3dContext* ctx, ULONG byteOffset, ULONG count) {
  ULONG& vi = ctx->ulVertexInputDirty;
  vVsLinkDeclInputs(ctx, &vi);
  if (vi & (kDirtyShader | VI_DIRTY_USAGE)) {
    if ((vi & VI_DIRTY_USAGE) || ctx->ulStreamMask != ulVsDeclStreamMask(ctx)) vStreamsLinkUsage(ctx);
    vi |= VI_DIRTY_STREAMS;
  }
  if (ctx->ulInterfaceVersion > 3 && (vi & VI_DIRTY_COPY_IN_USE)) vi |= VI_DIRTY_STREAMS;
  if (vi & VI_DIRTY_RANGE) ctx->ulDirtyA |= kDirtyAStart;
  if (vi & VI_DIRTY_INSTANCE_COUNT) ctx->ulDirtyA |= kDirtyAInstances;
  if (vi & VI_DIRTY_FREQUENCY) ctx->ulDirtyA |= kDirtyAFrequency;

  const bool reeval = ctx->Draw.ulVtReevalMask != 0;
  vDrawSetBaseVertex(ctx);
  if ((vi & VI_DIRTY_STREAMS) || reeval || start != ctx->ulDrawStartVertex || byteOffset != ctx->ulDrawVertexOffset) {
    if (start != ctx->ulDrawStartVertex) {
      ctx->ulDrawStartVertex = start;
      vDrawSetBaseVertex(ctx);
    }
    if (byteOffset != ctx->ulDrawVertexOffset) {
      ctx->ulDrawVertexOffset = byteOffset;
      ctx->ulDirtyA |= kDirtyAOffset;
    }
    if ((vi & VI_DIRTY_STREAMS) || reeval) ctx->ulDirtyA |= kDirtyAOffset;
    ctx->ulStreamMemory |= STREAM_MEM_STREAMS_VIDMEM;
    vi &= ~(VI_DIRTY_COPY_IN_USE | VI_DIRTY_DEINDEXED);
    bool instanced = false;
    vForUsedStreams(ctx, [&](ULONG n, D3dStreamRecord& s) {
      instanced |= (s.ulFlags & STREAM_FLAG_INSTANCED) != 0;
      s.ulFlags &= ~STREAM_FLAG_COPY;
      if (!s.pBuffer) return;
      if (s.pBuffer->ulPlacement == BUF_PLACEMENT_USER) ctx->ulStreamMemory &= ~STREAM_MEM_STREAMS_VIDMEM;
      if (!bStreamVertexTextureSource(n, ctx)) vFetchFromBuffer(s, byteOffset, start, count);
      s.ulAddress = s.pBuffer->ulGpuBase + s.ulOffset * 4 + byteOffset;
    });
    ULONG instances = 0;
    if (instanced) instances = std::max<ULONG>(ctx->aStreams[0].ulFrequency & kDividerMask, 1);
    if (instances != ctx->ulInstanceCount) vi |= VI_DIRTY_INSTANCE_COUNT;
    ctx->ulInstanceCount = instances;
  }

  if (ctx->Draw.bLayerStreamRequest) {
    for (D3dStreamRecord& s : ctx->aStreams) s.ulFlags &= ~STREAM_FLAG_LAYER_SELECTED;
    const ULONG n = ctx->Draw.ulLayerStream;
    if (n < D3D_STREAMS && ctx->aStreams[n].pBuffer) {
      D3dStreamRecord& s = ctx->aStreams[n];
      s.ulFlags |= STREAM_FLAG_LAYER_SELECTED;
      if (!bStreamVertexTextureSource(n, ctx)) vFetchFromBuffer(s, byteOffset, start, count);
      s.ulAddress = byteOffset + s.ulOffset;
    }
    ctx->Draw.bLayerStreamRequest = 0;
  }

  if ((ctx->ulDirtyA & kDirtyAOffset) || (ctx->ulDirtyB & kDirtyBPixelShader)) vStreamsRaisePriority(ctx);

  // High-water marks of the bytes each buffer's draws have read.
  if (BufRecord* index = ctx->Index.pBuffer) {
    const ULONGLONG end = ULONGLONG{count} * ctx->Index.ulStride + ctx->Index.ulOffset + index->ulGpuBase;
    index->ulHighWater = std::max(index->ulHighWater, ulClamp32(end));
  }
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) {
    if (!s.pBuffer) return;
    const ULONGLONG end = ullStreamBytes(s, start, count) + s.ulAddress;
    s.pBuffer->ulHighWater = std::max(s.pBuffer->ulHighWater, ulClamp32(end));
  });
  vi &= ~VI_DIRTY_DRAW_BITS;
}

// With "DynamicPriority" the used streams' buffers are raised once to the priority their placement
// gives; the command manager keeps the field in the allocation.
void vStreamsRaisePriority(D3dContext* ctx) {
  const auto* ps = static_cast<const PsObject*>(ctx->pCurrentPixelShader);
  if (ps && !(ps->ulFlags & kPsFlagPriority)) return;
  DeviceRecord* device = ctx->pDevice;
  if (!ulD3dSetting(device, SET_DynamicPriority)) return;
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) {
    BufRecord* b = s.pBuffer;
    if (!b || b->ulPlacement == BUF_PLACEMENT_USER || (b->ulFlags & BUF_FLAG_CAPS2_2000000)) return;
    b->ulFlags |= BUF_FLAG_CAPS2_2000000;
    if (!device->Ks.bKmmInUse) return;
    ULONG pair[2];
    vAllocPlacementFromFlags(pair, b->Alloc.ulReqFlags);
    vKmmSetAllocationField(device, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b->Alloc.hKmm)), pair[0]);
  });
}

// The draw-source bits the layers choose their draw tables by. A used stream without a buffer
// counts as not usable: the GPU would fetch from nothing. A change re-emits the streams, so the
// layer's next validation chooses its tables again.
void vStreamsNoteDrawSources(D3dContext* ctx) {
  bool streams = ctx->ulStreamsUsed != 0;
  vForUsedStreams(ctx, [&](ULONG, const D3dStreamRecord& s) {
    if (s.ulFlags & STREAM_FLAG_VERTEX_TEXTURE) {
      streams &= s.pVertexTexture && s.pVertexTexture->ullSurfGpuAddr;
      return;
    }
    streams &= bGpuUsable((s.ulFlags & STREAM_FLAG_COPY) && s.pCopy ? s.pCopy : s.pBuffer);
  });
  const ULONG vi = ctx->ulVertexInputDirty;
  const bool index = (vi & VI_DIRTY_INDEX_BOUND) && !(vi & VI_DIRTY_INLINE_INDICES) && bGpuUsable(ctx->Index.pBuffer);
  const ULONG sources = (ctx->ulDrawSources & ~(DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU)) |
                        (streams ? DRAW_SOURCE_STREAMS_GPU : 0) | (index ? DRAW_SOURCE_INDEX_GPU : 0);
  if (sources != ctx->ulDrawSources) ctx->ulDirtyA |= kDirtyAOffset;
  ctx->ulDrawSources = sources;
}

namespace {
// The context's copy buffer of a stream: a video-memory buffer of "DefaultVBSize" bytes, or with
// "IntLVB" 3 at least `bytes`, a smaller one being replaced by a larger one.
BufRecord* pCopyBuffer(D3dContext* ctx, D3dStreamRecord& s, ULONG bytes) {
  DeviceRecord* device = ctx->pDevice;
  const bool grow = ulD3dSetting(device, SET_IntLVB) == 3;
  // Stream 0 may name the vertex engine's output buffer, which the engine keeps and frees: never
  // written over here.
  if (s.pCopy && !s.pCopy->pPool) s.pCopy = nullptr;
  if (s.pCopy && grow && s.pCopy->ulSize < bytes) {
    s.pCopy = pBufReplace(s.pCopy, device, bytes);
  } else if (!s.pCopy) {
    ObjPool* pool = pContextBufferPool(ctx);
    BufAllocRequest request{};
    request.ulSize = ulD3dSetting(device, SET_DefaultVBSize);
    if (grow) request.ulSize = std::max(bytes, request.ulSize);
    request.ulKindFlags = BUF_REQ_EXEMPT;
    s.pCopy = pool ? pSurfAllocVidMem(device, pool, &request) : nullptr;
  }
  if (s.pCopy) s.pCopy->pOwner = ctx;
  return s.pCopy;
}

// A read of the source: inside its record and, for memory the driver does not own, the probed range.
const BYTE* pSourceBytes(const BufRecord* source, ULONGLONG first, ULONGLONG bytes) {
  if (!source->pvCpu || first + bytes > source->ulSize) return nullptr;
  const BYTE* at = static_cast<const BYTE*>(source->pvCpu) + first;
  if (source->ulPlacement == BUF_PLACEMENT_USER && !EngProbeUserRead(at, static_cast<SIZE_T>(bytes))) return nullptr;
  return at;
}

ULONG ulIndexAt(const D3dContext* ctx, const BYTE* indices, ULONG i) {
  if (ctx->Index.ulStride == 4) {
    ULONG v;
    std::memcpy(&v, indices + ULONGLONG{i} * 4, 4);
    return v;
  }
  WORD v;
  std::memcpy(&v, indices + ULONGLONG{i} * 2, 2);
  return v;
}

ULONG ulNonIndexedKind(ULONG kind) {
  static constexpr ULONG kMap[] = {2, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 11, 12};
  return kind < std::size(kMap) ? kMap[kind] : kind;
}

// The copy written at `out`; false when the source cannot be read.
bool bFillCopy(D3dContext* ctx, D3dStreamRecord& s, const BufRecord* copy, BYTE* out, bool deindex, ULONG count,
               ULONG start, ULONGLONG size) {
  const bool instanced = (s.ulFlags & STREAM_FLAG_INSTANCED) != 0;
  const ULONG stride = s.ulStride * 4;
  const BufRecord* source = s.pBuffer;
  const ULONGLONG base = ctx->ulDrawVertexOffset + (ULONGLONG{s.ulOffset} + ULONGLONG{start} * s.ulStride) * 4;
  ULONGLONG first = 0;
  if (deindex) {
    const BufRecord* ib = ctx->Index.pBuffer;
    const ULONGLONG indexBytes = ULONGLONG{count} * ctx->Index.ulStride;
    const BYTE* indices = ib ? pSourceBytes(ib, ctx->Index.ulOffset, indexBytes) : nullptr;
    if (!indices) return false;
    const ULONG room = copy->ulSize / (stride ? stride : 1);
    for (ULONG i = 0; i < count && i < room; ++i) {
      ULONG m = ulIndexAt(ctx, indices, i);
      if (m > ctx->ulRangeCount) m = 0;
      if (const BYTE* from = pSourceBytes(source, base + ULONGLONG{m} * stride, stride)) {
        std::memcpy(out + ULONGLONG{i} * stride, from, stride);
      } else if (source->ulPlacement == BUF_PLACEMENT_USER && source->pvCpu &&
                 base + ULONGLONG{m} * stride + stride <= source->ulSize) {
        return false;  // inside the source but unreadable: the application's memory faulted
      }
    }
    ctx->ulVertexInputDirty |= VI_DIRTY_DEINDEXED;
  } else {
    first = instanced ? ULONGLONG{s.ulOffset} * 4 : base + ULONGLONG{ctx->ulRangeLow} * stride;
    if (first >= source->ulSize) return false;
    const ULONGLONG bytes = std::min({size, ULONGLONG{copy->ulSize}, source->ulSize - first});
    const BYTE* from = pSourceBytes(source, first, bytes);
    if (!from) return false;
    std::memcpy(out, from, static_cast<size_t>(bytes));
  }
  s.ulFlags |= STREAM_FLAG_COPY;
  s.aulFetch[FETCH_GPU_LOW] = copy->ulGpuBase - static_cast<ULONG>(first);
  s.aulFetch[FETCH_GPU_HIGH] = copy->ulGpuHigh;
  s.aulFetch[FETCH_PLACEMENT] = copy->ulPlacement;
  s.aulFetch[FETCH_SIZE] = ulClamp32(ULONGLONG{copy->ulSize} + first);
  return true;
}

// One stream's copy; false when it cannot be made (the draw then reads the application's binding).
bool bCopyStream(D3dContext* ctx, D3dStreamRecord& s, bool deindex, ULONG vertices, ULONG count, ULONG start) {
  const bool instanced = (s.ulFlags & STREAM_FLAG_INSTANCED) != 0;
  const ULONG stride = s.ulStride * 4;
  ULONGLONG size;
  if (instanced && stride) {
    size = ULONGLONG{(ULONGLONG{ctx->ulInstanceCount} + s.ulDivider - 1) / s.ulDivider} * stride;
  } else if (instanced) {
    size = s.pBuffer->ulSize;
  } else {
    size = ULONGLONG{stride} * vertices;
  }
  if (size == 0 || size > 0xFFFFFFFFull) return false;
  BufRecord* copy = pCopyBuffer(ctx, s, static_cast<ULONG>(size));
  if (!copy) return false;
  BufLockRequest lock{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  BYTE* out = static_cast<BYTE*>(pSurfLock(ctx->pDevice, copy, &lock));
  if (!out) return false;
  const bool copied = bFillCopy(ctx, s, copy, out, deindex, count, start, size);
  bSurfUnlock(copy, ctx->pDevice);
  return copied;
}
}  // namespace

BOOL bStreamsInternalCopy(ULONG count, D3dContext* ctx, ULONG start) {
  const DeviceRecord* device = ctx->pDevice;
  ULONG& vi = ctx->ulVertexInputDirty;
  if (!(vi & VI_DIRTY_DEINDEXED) && ((vi & VI_DIRTY_COPY_IN_USE) || (ctx->ulStreamMemory & STREAM_MEM_STREAMS_VIDMEM)))
    return FALSE;
  const ULONG lvb = ulD3dSetting(device, SET_IntLVB);
  const ULONG fract = std::min<ULONG>(ulD3dSetting(device, SET_IntLvbLogFract), 31);
  const ULONGLONG range = ctx->ulRangeCount >= ctx->ulRangeLow ? ctx->ulRangeCount - ctx->ulRangeLow : 0;
  const bool small = (ULONGLONG{count} << fract) < range;
  if (lvb != 2 && lvb != 3 && small) return FALSE;
  vi &= ~VI_DIRTY_DEINDEXED;
  bool allUser = true, anyInstanced = false;
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) {
    allUser &= s.pBuffer && s.pBuffer->ulPlacement == BUF_PLACEMENT_USER;
    anyInstanced |= (s.ulFlags & STREAM_FLAG_INSTANCED) != 0;
  });
  const bool deindex = ulD3dSetting(device, SET_PartialIntLVBCopy) && ctx->ulPrimitiveKind != 1 && small &&
                       allUser && !anyInstanced && (vi & VI_DIRTY_INDEXED);
  const ULONG vertices = deindex ? count : static_cast<ULONG>(std::min<ULONGLONG>(range, 0xFFFFFFFF));
  if (ctx->ulInterfaceVersion <= 3 && !deindex) start = 0;
  bool made = false;
  bool failed = false;
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) {
    if (failed || !s.pBuffer || !(deindex || s.pBuffer->ulPlacement == BUF_PLACEMENT_USER)) return;
    s.ulFlags &= ~STREAM_FLAG_COPY;
    if (!bCopyStream(ctx, s, deindex, vertices, count, start)) {
      failed = true;
      return;
    }
    made = true;
  });
  if (failed || !made) return FALSE;
  vi |= VI_DIRTY_COPY_IN_USE;
  ctx->ulStreamMemory |= STREAM_MEM_STREAMS_VIDMEM;
  ctx->ulDirtyA |= kDirtyAOffset;
  if (deindex) {
    vDrawSetKind(ctx, ulNonIndexedKind(ctx->ulPrimitiveKind));
    if (ctx->ulRangeLow != 0) vCtxSetIndexRange(ctx, 0, ctx->ulRangeCount);
    ctx->ulDrawStartVertex = 0;
    ctx->ulDirtyA |= kDirtyAStart;
    vDrawSetBaseVertex(ctx);
  }
  return TRUE;
}

void vStreamsMarkUsed(D3dContext* ctx) {
  const ULONG fence = ctx->pDevice->ulFenceCounter;
  auto mark = [&](BufRecord* b) {
    b->ulFence = fence;
    b->ulFlags |= BUF_FLAG_BUSY;
    b->pOwner = ctx;
  };
  const bool copies = (ctx->ulVertexInputDirty & VI_DIRTY_COPY_IN_USE) != 0;
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) {
    BufRecord* b = copies && (s.ulFlags & STREAM_FLAG_INSTANCED) && s.pCopy ? s.pCopy : s.pBuffer;
    if (b) mark(b);
  });
  if (BufRecord* index = ctx->Index.pBuffer) {
    if (ctx->ulStreamMemory & STREAM_MEM_INDEX_VIDMEM) mark(index);
    index->pOwner = ctx;
  }
}

// The layers' software paths read the bound streams through these pointers.
void vStreamsLockBound(D3dContext* ctx) {
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) {
    if (s.pBuffer) s.pvLocked = s.pBuffer->pvCpu;
  });
}

void vStreamsUnlockBound(D3dContext* ctx) {
  vForUsedStreams(ctx, [&](ULONG, D3dStreamRecord& s) { s.pvLocked = nullptr; });
}

void vStreamsBeginImmediate(ULONG count, PVOID vertices, D3dContext* ctx) {
  auto* save = reinterpret_cast<ImmediateSave*>(ctx->abImmediateFan);
  D3dStreamRecord& s = ctx->aStreams[0];
  BufRecord* scratch = ctx->pScratchVertices;
  *save = {s.pBuffer, s.ulHandle, scratch ? scratch->pvCpu : nullptr, scratch ? scratch->ulSize : 0,
           ctx->ulVertexInputDirty, ctx->ulRangeLow, ctx->ulRangeCount, s.ulFlags, s.ulOffset};
  vBindScratchStream0(ctx, vertices, s.ulStride * 4, count);
  ctx->ulRangeLow = 0;
  ctx->ulRangeCount = count;
}

void vStreamsEndImmediate(D3dContext* ctx) {
  const auto* save = reinterpret_cast<const ImmediateSave*>(ctx->abImmediateFan);
  D3dStreamRecord& s = ctx->aStreams[0];
  if (BufRecord* scratch = ctx->pScratchVertices) vPointScratch(scratch, save->pvScratch, save->ulScratchSize);
  if (!(save->ulFlags & STREAM_FLAG_BOUND)) vMarkUnbound(ctx, s);
  s.pBuffer = save->pBuffer;
  s.ulHandle = save->ulHandle;
  s.ulOffset = save->ulOffset;
  s.ulFlags = (s.ulFlags & ~STREAM_FLAG_COPY) | (save->ulFlags & STREAM_FLAG_COPY);
  vZeroFetch(s);
  ctx->ulRangeLow = save->ulRangeLow;
  ctx->ulRangeCount = save->ulRangeCount;
  ctx->ulVertexInputDirty = save->ulDirty | VI_DIRTY_STREAMS;
  const ULONG kind = ctx->ulPrimitiveKind;
  const bool indexed = kind <= 9 && (0x2ABu >> kind & 1);
  ctx->ulVertexInputDirty = indexed ? ctx->ulVertexInputDirty | VI_DIRTY_INDEXED : ctx->ulVertexInputDirty & ~VI_DIRTY_INDEXED;
}
