// Instanced draws: the wrappers the hooked tables carry when the context draws instances, and the
// instance streams they bind per instance as constant streams.
#include <cstring>

#include "core/device_record.h"
#include "d3d/d3d_context.h"
#include "hwl/dispatch.h"
#include "swv_frontend.h"
#include "swvertex/swv_capture.h"
#include "swvertex/swv_glue.h"

namespace {

// Repeats a draw once per instance, each time rebinding the instanced streams so that all vertices
// read one record. bSwvInstancingWanted decides whether the wrappers are hooked in;
// dSwvDrawInstances stays on the engine, while dSwvDrawInstancesCopy chooses between engine and
// hardware for each instance. Both set p->draw.ulInstance before calling dSwvBindInstanceStreams,
// which reads the application's streams from the saved context block. Once a loop has begun, every
// exit goes through Finish, which restores the context.
constexpr ULONG kInstancing = 0x1000;  // state-block flag: an instanced draw is in progress
constexpr DWORD PF_NO_SHADER = 0x100, PF_COPY_ACCEPTED = 0x800;

SwvPipeline* PipelineOf(const D3dContext* ctx) {
  return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
}

using PFN_FlushState = HRESULT(APIENTRY*)(D3dContext*);
void FlushState(D3dContext* ctx) {
  if (ctx->pDevice && ctx->pDevice->Hwl.pfnFlushState)
    reinterpret_cast<PFN_FlushState>(ctx->pDevice->Hwl.pfnFlushState)(ctx);
}

// The saved block begins at the context's ulFlags member, so a member's place in it is its offset
// from there. The live records will not do, since stream 0 may be bound to the output buffer
// during a draw.
const D3dStreamRecord* SavedStreams(const SwvPipeline* p) {
  return reinterpret_cast<const D3dStreamRecord*>(p->cap.saved.abBlock +
                                                  (offsetof(D3dContext, aStreams) - offsetof(D3dContext, ulFlags)));
}

// A fresh range of the output vertex buffer, of the size the first instance wrote, bound as the outputs.
bool NextOutputRange(D3dContext* ctx, SwvPipeline* p) {
  SwvOutputBuffers& o = p->output;
  BufRecord* r = o.pOutputVB;
  if (!r || ctx->aStreams[0].pCopy != r) return true;  // the auxiliary buffer is written over in place
  const DWORD cj = o.cjWritten;
  // The reset is tried only when room is short, and the space is checked again afterwards because
  // it may still not suffice.
  if (r->ulFreeBytes < cj) vSwvBufferWaitReset(r, ctx->pDevice);
  if (!r->pvCpu || r->ulFreeBytes < cj || cj == 0) return false;
  // Space is handed out from the front. With 65536 bytes allocated and 61440 free, the range
  // starts at 4096, and taking 1024 leaves 60416 free.
  const DWORD offset = r->ulAllocSize - r->ulFreeBytes;
  // Added as 64 bits, so a carry out of the low half reaches the high half.
  const ULONGLONG gpu = (ULONGLONG{r->ulGpuHigh} << 32 | r->ulGpuBase) + offset;
  o.pbLockedOutput = static_cast<BYTE*>(r->pvCpu) + offset;
  r->ulFreeBytes -= cj;
  r->ulFlags |= BUF_FLAG_LOCKED;
  D3dStreamRecord& s0 = ctx->aStreams[0];
  s0.ulAddress = static_cast<ULONG>(gpu);
  s0.aulFetch[FETCH_GPU_LOW] = static_cast<ULONG>(gpu);
  s0.aulFetch[FETCH_GPU_HIGH] = static_cast<ULONG>(gpu >> 32);
  FlushState(ctx);
  vSwvBindOutputs(ctx, p->pEngine);
  return true;
}

HRESULT Finish(D3dContext* ctx, SwvPipeline* p, HRESULT hr) {
  vSwvRestoreContextState(ctx, p);
  ctx->ulVertexInputDirty &= ~kInstancing;
  p->draw.ulInstance = 0;
  return hr;
}

}  // namespace

DWORD bSwvInstancingWanted(const SwvPipeline* p, const D3dContext* ctx) {
  return p && ctx && ctx->ulInstanceCount > 0 && !(p->flFlags & PF_NO_SHADER) && ctx->pDevice &&
         ctx->pDevice->Hwl.pfnFlushState && p->draw.pService && p->draw.pService->pInstancedTable;
}

DWORD dSwvBindInstanceStreams(D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !p->pEngine) return SWV_ERR_MISSING;
  const D3dStreamRecord* streams = SavedStreams(p);
  ULONG count;
  // Copied bytewise because the saved block is a plain byte array.
  std::memcpy(&count, p->cap.saved.abBlock + (offsetof(D3dContext, ulStreamsUsed) - offsetof(D3dContext, ulFlags)), 4);
  const auto* pair = static_cast<void* const*>(p->pvDrawBinding);
  const auto* draw = pair ? static_cast<const SwvDrawRecord*>(pair[0]) : nullptr;
  SwvBindRequest& rq = p->pEngine->requests.bind;
  for (DWORD i = 0, seen = 0; i < D3D_STREAMS && seen < count; ++i) {
    const D3dStreamRecord& s = streams[i];
    if (!(s.ulFlags & STREAM_FLAG_USED)) continue;
    // Counted before the instanced test: the saved total covers all used streams, and the loop
    // stops once it has seen that many.
    ++seen;
    if (!(s.ulFlags & STREAM_FLAG_INSTANCED)) continue;
    const BYTE* data = p->cap.apStreamCpu[i];
    const DWORD stride = cjSwvStreamStride(&s);
    // A divider of 0 is no division: every instance reads the first record.
    const ULONGLONG record = s.ulDivider ? p->draw.ulInstance / s.ulDivider : 0;
    // Instance 5 with divider 2, stride 16 and offset 32 reads record 2, at byte 64. The 64-bit
    // arithmetic keeps a large product from wrapping past the size check.
    const ULONGLONG at = record * stride + cjSwvStreamOffset(&s);
    // The extent comes from the current draw binding; with no binding it is 0 and only the start
    // is checked.
    const ULONGLONG end = at + (draw ? draw->acjStreamBytes[i] : 0);
    if (!data || !s.pBuffer || end > s.pBuffer->ulSize) {
      vSwvRestoreContextState(ctx, p);
      return SWV_ERR_INVALID;
    }
    rq.ulKind = 0;
    rq.ulIndex = i;
    rq.binding = {};
    rq.binding.ulBound = 1;
    rq.binding.ulConstant = 1;
    rq.binding.cjStride = stride;
    // The base already includes the record and the offset; marked as constant, the stream gives
    // this record to every vertex.
    rq.binding.pbBase = data + at;
    if (DWORD st = dSwvSetStream(&rq)) {
      vSwvRestoreContextState(ctx, p);
      return st;
    }
  }
  return 0;
}

HRESULT APIENTRY dSwvDrawInstances(D3dContext* ctx, ULONG code, ULONG primitives, ULONG count) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !p->draw.pUnwrapped || code >= D3D_DRAW_ENTRIES) return SWV_DRAW_FAILED;
  const ULONG n = ctx->ulInstanceCount;
  ctx->ulVertexInputDirty |= kInstancing;
  HRESULT last = S_OK;
  for (ULONG i = 0; i < n; ++i) {
    p->draw.ulInstance = i;
    if (dSwvBindInstanceStreams(ctx)) return Finish(ctx, p, SWV_DRAW_FAILED);
    // The first instance runs the full draw, which also converts the index list that the later
    // ones reuse.
    if (i == 0) {
      last = p->draw.pUnwrapped[code](ctx, code, primitives, count);
    } else if (code != 1 && p->draw.pvIndexData) {
      // Later instances re-run only the engine over the list the first one converted.
      if (!NextOutputRange(ctx, p) || dSwvAllocOutputSpace(code, primitives, ctx))
        return Finish(ctx, p, SWV_DRAW_FAILED);
      last = dSwvDraw(p, ctx, code);
    }
    // A failed instance ends the draw, and its result is returned. A count of zero draws nothing
    // and returns S_OK.
    if (last != S_OK) break;
  }
  return Finish(ctx, p, last);
}

HRESULT APIENTRY dSwvDrawInstancesCopy(D3dContext* ctx, ULONG code, ULONG primitives, ULONG count) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !p->draw.pUnwrapped || !p->draw.pSavedTable || code >= D3D_DRAW_ENTRIES) return SWV_DRAW_FAILED;
  const ULONG n = ctx->ulInstanceCount;
  // This reservation serves the first instance; later ones make their own inside the loop.
  const bool reserved = dSwvAllocOutputSpace(code, primitives, ctx) == 0;
  // Software is not worth it for one or two instances when the GPU is keeping up, and impossible
  // without output space. The draw then goes to the context's table with its state restored.
  if ((!bSwvGpuBehind(ctx) && n <= 2) || !reserved) {
    vSwvRestoreContextState(ctx, p);
    return ctx->pDrawTable[code](ctx, code, primitives, count);
  }
  // Software instances overwrite the index source and may change the vertex range, so the
  // originals are kept for any later instance that goes to the hardware.
  const BufRecord* sourceIndex = ctx->Index.pBuffer;
  const ULONG sourceOffset = ctx->Index.ulOffset, sources = ctx->ulDrawSources, flags = ctx->ulVertexInputDirty;
  const LONG base = ctx->lBaseVertex;
  const ULONG first = ctx->ulMinVertexIndex, end = ctx->ulMaxVertexIndex;
  ctx->ulVertexInputDirty |= kInstancing;
  HRESULT last = S_OK;
  for (ULONG i = 0; i < n; ++i) {
    p->draw.ulInstance = i;
    FlushState(ctx);
    // Asked again for each instance, so one draw may switch between the two ways as the GPU
    // catches up.
    if (bSwvGpuBehind(ctx)) {
      p->flFlags |= SWV_PIPE_TAKEN | PF_COPY_ACCEPTED;
      if (dSwvBindInstanceStreams(ctx)) return Finish(ctx, p, SWV_DRAW_FAILED);
      ctx->Index.pBuffer = p->output.pSysIndex;
      ctx->Index.ulOffset = sourceOffset;
      ctx->ulDrawSources &= ~DRAW_SOURCE_INDEX_GPU;
      // Running out of space ends the loop but keeps the result of the instances already drawn.
      if (i > 0 && dSwvAllocOutputSpace(code, primitives, ctx)) break;
      const DWORD s = i == 0 ? static_cast<DWORD>(p->draw.pUnwrapped[code](ctx, code, primitives, count))
                             : (p->draw.pvIndexData ? static_cast<DWORD>(dSwvDraw(p, ctx, code)) : 0);
      // The engine's output is drawn as a list with three indices per primitive, so 100 primitives
      // need 300. Nothing is submitted when none were written.
      if (s == 0 && p->ulPrimitivesWritten && ctx->pSysIndexDrawTable) {
        ctx->Index.ulOffset = 0;
        last = ctx->pSysIndexDrawTable[0](ctx, 0, p->ulPrimitivesWritten, 3 * p->ulPrimitivesWritten);
      }
    } else {
      // Undoes what an earlier software instance left in the flags and the context, so the
      // hardware draws from the original indices.
      p->flFlags &= ~(SWV_PIPE_TAKEN | PF_COPY_ACCEPTED);
      ctx->Index.pBuffer = const_cast<BufRecord*>(sourceIndex);
      ctx->Index.ulOffset = sourceOffset;
      ctx->ulDrawSources = sources;
      ctx->lBaseVertex = base;
      ctx->ulVertexInputDirty = flags | kInstancing;
      ctx->ulMinVertexIndex = first;
      ctx->ulMaxVertexIndex = end;
      last = p->draw.pService->pInstancedTable[code](ctx, code, primitives, count);
    }
  }
  return Finish(ctx, p, last);
}
