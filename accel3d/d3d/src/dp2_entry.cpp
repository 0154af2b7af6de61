// The DrawPrimitives2 callback: lock-window step, make-current, the command range checked against the
// command surface, the older runtimes' call vertices, the parse and the query responses.
#include <algorithm>

#include "core/driver_calls.h"
#include "d3d/d3d_frontend.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"

namespace {

constexpr ULONG kVersionCallVertices = 4;  // below: the call's vertices are stream 0
constexpr ULONG kVersionNullParse = 5;     // below, with "NullDriver": nothing is parsed
constexpr HRESULT kLockFailed = MakeDdHresult(0x1B3);
constexpr ULONG kResponseOp = 88, kContinuationOp = 87;
constexpr ULONG kResponseHeaderBytes = 8;
constexpr ULONG kResponseReserve = 16;  // the header and a continuation always fit

// The command surface's memory and its size (a linear surface keeps its size in the pitch word).
bool bCommandSurface(const DrawPrimitives2Data* data, BYTE** memory, ULONG* size) {
  const DD_SURFACE_LOCAL* local = data->lpDDCommands;
  if (!local || !local->lpGbl || !local->lpGbl->fpVidMem || local->lpGbl->lPitch < 0) return false;
  *memory = reinterpret_cast<BYTE*>(local->lpGbl->fpVidMem);
  *size = static_cast<ULONG>(local->lpGbl->lPitch);
  return true;
}

D3dContext* pContextOf(const DrawPrimitives2Data* data) {
  auto* ctx = reinterpret_cast<D3dContext*>(data->dwhContext);
  return ctx && ctx->pAllocation == ctx && ctx->pDevice ? ctx : nullptr;
}

void vWriteResponseHeader(BYTE* at, ULONG op, ULONG count, ULONG size) {
  Dp2Command header{static_cast<BYTE>(op), 0, static_cast<WORD>(count)};
  std::memcpy(at, &header, sizeof(header));
  std::memcpy(at + sizeof(header), &size, 4);
}

// Parses the range, or the part of it this thread keeps; answers whether a worker takes the rest.
// Only a call that took the lock once may split: the lock goes to the worker, which releases it.
bool bMayHandOff(const DxCallbackState& entry) {
  return entry.pLock && entry.ulWindowState != 0 && entry.pLock->ulRecursion == 1;
}

HRESULT dParseCall(D3dContext* ctx, DrawPrimitives2Data* data, BYTE* start, BYTE* end, BYTE** current, BOOL* handOff,
                   bool mayHandOff) {
  const bool callVertices = ctx->ulInterfaceVersion < kVersionCallVertices;
  HRESULT hr = callVertices ? dDp2BindCallVertices(data, ctx) : S_OK;
  if (hr == S_OK) {
    BYTE* split = end;
    *handOff = mayHandOff && dDp2SplitToWorker(ctx, data, start, end, &split);
    BYTE* parseEnd = *handOff ? split : end;
    if (parseEnd > start) hr = dDp2Parse(ctx, current, parseEnd, data);
    // A failed head leaves the tail unparsed, as the parse would have.
    if (hr != S_OK && *handOff) {
      vWorkerAbandonSplit(ctx);
      *handOff = FALSE;
    }
  }
  if (callVertices) vDp2ReleaseCallVertices(data, ctx);
  return hr;
}

}  // namespace

extern "C" DWORD APIENTRY dD3dDrawPrimitives2(DrawPrimitives2Data* data) {
  if (!data) return 1;
  D3dContext* ctx = pContextOf(data);
  if (!ctx) {
    data->ddrval = E_INVALIDARG;
    return 1;
  }
  DxCallbackState entry = vDxCallbackEnter(pDxDeviceLock(), DX_KIND_DRAW);
  // A call without the lock must not parse while a worker still parses this context's last tail.
  if (entry.ulWindowState == 0) vWorkerWaitDp2Idle(ctx);
  vCtxMakeCurrent(ctx);
  const DeviceRecord* device = ctx->pDevice;
  const bool nullDriver = ulD3dSetting(device, SET_NullDriver) != 0;
  BYTE* memory = nullptr;
  ULONG size = 0;
  HRESULT hr = S_OK;
  ULONG errorOffset = 0;
  BOOL handOff = FALSE;
  if (!bCommandSurface(data, &memory, &size) ||
      ULONGLONG{data->dwCommandOffset} + data->dwCommandLength > size) {
    hr = D3DERR_COMMAND_UNPARSED;
    errorOffset = data->dwCommandOffset;
  } else {
    BYTE* start = memory + data->dwCommandOffset;
    BYTE* end = start + data->dwCommandLength;
    BYTE* current = start;
    ctx->ulRangeLow = 0;
    ctx->ulRangeCount = data->dwVertexLength;
    if (nullDriver) {
      if (ctx->ulInterfaceVersion >= kVersionNullParse) hr = dDp2WorkerPrescan(ctx, start, end, TRUE);
    } else {
      hr = dParseCall(ctx, data, start, end, &current, &handOff, bMayHandOff(entry));
    }
    if (hr != S_OK) {
      errorOffset = nullDriver ? data->dwCommandOffset : static_cast<ULONG>(current - memory);
    } else if (ctx->ulInterfaceVersion > kVersionCallVertices) {
      errorOffset = dQueryWriteResponses(size, ctx, memory);
    }
  }
  data->ddrval = hr;
  data->dwErrorOffset = errorOffset;
  // The responses are written before the hand-off: the worker's parse may change the queries.
  if (handOff) {
    vWorkerHandOffCall(ctx, entry);
  } else {
    vDxCallbackLeave(entry);
  }
  return 1;
}

HRESULT dDp2BindCallVertices(DrawPrimitives2Data* data, D3dContext* ctx) {
  BYTE* base = nullptr;
  BufRecord* record = nullptr;
  if (data->dwFlags & DP2_FLAG_USER_VERTICES) {
    base = static_cast<BYTE*>(data->lpVertices);
  } else if (const DD_SURFACE_LOCAL* l = data->lpDDVertex; l && l->lpGbl) {
    // Only a buffer surface's reserved word holds a buffer record (the buffer callback's).
    if (l->ddsCaps.dwCaps & DDSCAPS_EXECUTEBUFFER) record = reinterpret_cast<BufRecord*>(l->lpGbl->dwReserved1);
    base = reinterpret_cast<BYTE*>(l->lpGbl->fpVidMem);
    if (!base && record) base = static_cast<BYTE*>(record->pvCpu);
  }
  if (!base) return kLockFailed;
  HRESULT hr = dVsSetShaderLegacy(ctx, data->dwVertexType);
  if (hr != S_OK) return hr;
  vStreamBindCallVertices(data->dwVertexLength, ctx, record, base + data->dwVertexOffset,
                          ulFvfVertexSize(data->dwVertexType) / 4, data->dwVertexOffset);
  return S_OK;
}

void vDp2ReleaseCallVertices(DrawPrimitives2Data*, D3dContext* ctx) {
  const BufRecord* buffer = ctx->aStreams[0].pBuffer;
  const bool videoMemory = buffer && buffer->ulPlacement != BUF_PLACEMENT_USER && !(buffer->ulFlags & 0x4);
  // A video-memory buffer's fresh storage and CPU-copy flush belong to the buffer records.
  ctx->ulFlags = videoMemory ? ctx->ulFlags & ~CTX_FLAG_NO_CALL_VB : ctx->ulFlags | CTX_FLAG_NO_CALL_VB;
}

ULONG dQueryWriteResponses(ULONG size, D3dContext* ctx, BYTE* base) {
  if (size < kResponseReserve || !pQueryPendingFirst(ctx) || !base) return 0;
  const ULONG room = size - kResponseReserve;
  ULONG used = 0, count = 0;
  bool overflow = false;
  for (D3dQuery* q = pQueryPendingFirst(ctx); q;) {
    // Answering unlinks the query, so the next one is taken first.
    D3dQuery* next = pQueryPendingNext(ctx, q);
    if (bQueryCheckReady(ctx, q)) {
      const ULONG resultBytes = std::min<ULONG>(q->ulResultBytes, sizeof(q->abResult));
      const ULONG recordBytes = 8 + resultBytes;
      // A ready result that does not fit stays ready for the next call.
      if (recordBytes > room - used) {
        overflow = true;
        break;
      }
      BYTE* at = base + kResponseHeaderBytes + used;
      std::memcpy(at, &q->ulId, 4);
      std::memcpy(at + 4, &resultBytes, 4);
      ulQueryPoll(ctx, q, at + 8);
      used += recordBytes;
      count++;
    }
    q = next;
  }
  if (count == 0) return 0;
  vWriteResponseHeader(base, kResponseOp, count, kResponseHeaderBytes + used);
  ULONG written = kResponseHeaderBytes + used;
  if (overflow) {
    vWriteResponseHeader(base + written, kContinuationOp, 1, kResponseHeaderBytes);
    written += kResponseHeaderBytes;
  }
  return written;
}
