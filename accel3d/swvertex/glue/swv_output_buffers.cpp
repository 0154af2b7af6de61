// Output buffers of direct-mode draws: the SSE2 16-bit index scan, the output index sizing, the index
// ring and the system index buffer, and the auxiliary vertex buffer.
#include "swvertex/swv_output_buffers.h"

#include <emmintrin.h>

#include <cstring>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "swv_frontend.h"
#include "swvertex/swv_glue.h"

namespace {

// Indices per output primitive and input vertices per further primitive, by primitive code 0-12.
constexpr BYTE kIndicesPer[13] = {3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 1, 0};
constexpr BYTE kVerticesPer[13] = {3, 3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 1, 0};
constexpr DWORD kLockNoOverwriteNoWait = 5, kLockNoOverwrite = 4;
constexpr ULONG kDrawIndexed = 0x8;         // the draw-state word: the draw reads indices

SwvPipeline* PipelineOf(const D3dContext* ctx) {
  return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
}

// A system-memory record over a zero-filled kernel allocation, as the driver describes caller memory.
void FillSystemRecord(BufRecord* r, void* pv, DWORD cj) {
  std::memset(r, 0, sizeof *r);
  r->cjRecord = sizeof *r;
  r->ulKind = BUF_RECORD_KIND;
  r->ulHandle = BUF_INLINE_HANDLE | (reinterpret_cast<ULONG_PTR>(pv) & 0xFFFF);
  r->ulPlacement = BUF_PLACEMENT_USER;
  r->ulSize = r->ulAllocSize = r->ulFreeBytes = cj;
  r->pvCpu = pv;
  r->Alloc.ulTag = r->ulHandle;
  r->Alloc.pvDriver = pv;
  r->Alloc.pvProcess = pv;
}

// The record grown to hold cj bytes (its memory kept when large enough): false leaves it empty.
bool GrowSystemRecord(SwvPipeline* p, BufRecord** pp, DWORD cj) {
  if (*pp && (*pp)->ulSize >= cj) return true;
  if (!*pp) {
    *pp = static_cast<BufRecord*>(pSwvAllocRetry(p, sizeof(BufRecord)));
    if (!*pp) return false;
  } else if ((*pp)->pvCpu) {
    vSwvMemFree((*pp)->pvCpu, (*pp)->ulSize);
  }
  void* pv = pSwvAllocRetry(p, cj);
  FillSystemRecord(*pp, pv, pv ? cj : 0);
  return pv != nullptr;
}

// An empty system-memory record, its memory taken when a draw first needs it.
bool NewSystemRecord(SwvPipeline* p, BufRecord** pp) {
  if (*pp) return true;
  *pp = static_cast<BufRecord*>(pSwvAllocRetry(p, sizeof(BufRecord)));
  if (*pp) FillSystemRecord(*pp, nullptr, 0);
  return *pp != nullptr;
}

void FreeSystemRecord(BufRecord** pp) {
  if (!*pp) return;
  if ((*pp)->pvCpu) vSwvMemFree((*pp)->pvCpu, (*pp)->ulSize);
  vSwvMemFree(*pp, sizeof(BufRecord));
  *pp = nullptr;
}

DWORD LargestIndex(const D3dContext* ctx) { return ctx->pDevice ? ctx->pDevice->D3d.Caps.MaxVertexIndex : 0; }

// A 1 MB video-memory index buffer for an empty ring slot, owned by the context.
bool NewRingBuffer(D3dContext* ctx, BufRecord** pp) {
  *pp = pBufAllocVidMem(ctx, SWV_RING_BYTES);
  if (*pp) (*pp)->pOwner = ctx;
  return *pp != nullptr;
}

// A ring slot: the record of the current position ready to take cj bytes, or null.
BufRecord* RingRecord(D3dContext* ctx, SwvPipeline* p, DWORD cj) {
  SwvOutputBuffers& o = p->output;
  BufRecord*& slot = o.apRing[o.ulRingPos];
  if (!slot && !NewRingBuffer(ctx, &slot)) return nullptr;
  if (cj <= slot->ulFreeBytes) return slot;
  if (bSwvBufferBusy(ctx->pDevice, slot)) {
    o.ulRingPos = (o.ulRingPos + 1) % SWV_RING_SLOTS;
    BufRecord*& next = o.apRing[o.ulRingPos];
    if (next) {
      vSwvBufferWaitReset(next, ctx->pDevice);
      next->ulFreeBytes = next->ulAllocSize;
    } else if (!NewRingBuffer(ctx, &next)) {
      return nullptr;
    }
    return next;
  }
  // The GPU is done with it: start it over instead of moving on.
  slot->ulFreeBytes = slot->ulAllocSize;
  return slot;
}

}  // namespace

BOOL bSwvScanIndexRange16(SwvVertexRange* pRange, const WORD* pus, DWORD count) {
  if (!pRange || !pus || count < 32 || (reinterpret_cast<uintptr_t>(pus) & 1)) return FALSE;
  // Biased by 0x8000 so that the signed word compares order the indices as unsigned.
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i first = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pus)), bias);
  __m128i lo = first, hi = first;
  const DWORD skip = static_cast<DWORD>((0u - reinterpret_cast<uintptr_t>(pus)) & 15);
  const DWORD remaining = count - skip / 2;
  const auto* block = reinterpret_cast<const __m128i*>(reinterpret_cast<const BYTE*>(pus) + skip);
  for (DWORD i = 0; i < remaining >> 3; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(block + i) + 128, _MM_HINT_NTA);
    const __m128i v = _mm_xor_si128(_mm_load_si128(block + i), bias);
    lo = _mm_min_epi16(lo, v);
    hi = _mm_max_epi16(hi, v);
  }
  if (remaining & 7) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pus + count - 8)), bias);
    lo = _mm_min_epi16(lo, v);
    hi = _mm_max_epi16(hi, v);
  }
  lo = _mm_min_epi16(lo, _mm_srli_si128(lo, 8));
  hi = _mm_max_epi16(hi, _mm_srli_si128(hi, 8));
  lo = _mm_min_epi16(lo, _mm_srli_si128(lo, 4));
  hi = _mm_max_epi16(hi, _mm_srli_si128(hi, 4));
  lo = _mm_min_epi16(lo, _mm_srli_si128(lo, 2));
  hi = _mm_max_epi16(hi, _mm_srli_si128(hi, 2));
  pRange->ulFirst = static_cast<WORD>(_mm_extract_epi16(lo, 0) ^ 0x8000);
  pRange->ulEnd = static_cast<DWORD>(static_cast<WORD>(_mm_extract_epi16(hi, 0) ^ 0x8000)) + 1;
  return TRUE;
}

DWORD ulSwvOutputIndexBytes(DWORD code, DWORD count, D3dContext* ctx) {
  if (!ctx || code > 12) return 0;
  ULONG& indexSize = ctx->Index.ulStride;
  if (indexSize == 0) indexSize = 2;
  if (!(ctx->ulVertexInputDirty & kDrawIndexed)) {
    indexSize = 2;
    const ULONGLONG span = count ? ULONGLONG{count - 1} * kVerticesPer[code] + kIndicesPer[code] : 0;
    if (span > 0xFFFF) {
      // 16-bit indices past 65,535 would wrap onto other vertices.
      if (LargestIndex(ctx) <= 0xFFFF) return 0;
      indexSize = 4;
    }
  }
  const ULONGLONG bytes = (ULONGLONG{indexSize} * kIndicesPer[code] * count + 9) & ~ULONGLONG{3};
  return bytes > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(bytes);
}

DWORD dSwvAllocOutputSpace(DWORD code, DWORD count, D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p) return SWV_ERR_NOMEMORY;
  SwvOutputBuffers& o = p->output;
  const DWORD cj = ulSwvOutputIndexBytes(code, count, ctx);
  if (!cj) return SWV_ERR_NOMEMORY;
  o.ulIndexSize = ctx->Index.ulStride;
  if (p->flFlags & SWV_PIPE_INDEX_RING) {
    if (!(ctx->ulDrawSources & DRAW_SOURCE_INDEX_GPU) || cj > SWV_RING_BYTES) return SWV_ERR_NOMEMORY;
    BufRecord* r = RingRecord(ctx, p, cj);
    if (!r) return SWV_ERR_NOMEMORY;
    // The context's own buffer: its free tail is written in place, as the output vertex buffer's is.
    if (!r->pvCpu || r->ulFreeBytes < cj) return SWV_ERR_NOMEMORY;
    const DWORD offset = r->ulAllocSize - r->ulFreeBytes;
    o.pvOutputIndex = static_cast<BYTE*>(r->pvCpu) + offset;
    if (!(p->flFlags & SWV_PIPE_DEDICATED_WORKER)) {
      ctx->Index.pBuffer = r;
      ctx->Index.ulOffset = offset;
    }
    // The whole reservation counts as used at once, so the next draw never writes where the GPU may read.
    r->ulFreeBytes -= cj < r->ulFreeBytes ? cj : r->ulFreeBytes;
    return 0;
  }
  if (!GrowSystemRecord(p, &o.pSysIndex, cj)) return SWV_ERR_NOMEMORY;
  void* pv = pSwvBufferCpu(o.pSysIndex, (p->flFlags & SWV_PIPE_COPY_MODE) ? kLockNoOverwriteNoWait : kLockNoOverwrite,
                           ctx->pDevice);
  if (!pv) return SWV_ERR_NOMEMORY;
  o.pvOutputIndex = pv;
  ctx->Index.pBuffer = o.pSysIndex;
  ctx->Index.ulOffset = 0;
  ctx->ulDrawSources &= ~DRAW_SOURCE_INDEX_GPU;
  return 0;
}

namespace {

// The output buffer of at least cj bytes: the old one when large enough, else a new one, making room
// first by letting the GPU finish the old one and then by submitting what is queued.
BufRecord* OutputBuffer(D3dContext* ctx, SwvOutputBuffers& o, DWORD cj) {
  if (o.pOutputVB && o.pOutputVB->ulSize >= cj) return o.pOutputVB;
  BufRecord* fresh = pBufAllocVidMem(ctx, cj);
  if (!fresh && o.pOutputVB) {
    vSwvBufferWaitReset(o.pOutputVB, ctx->pDevice);
    vCtxBufferFree(&o.pOutputVB);
    fresh = pBufAllocVidMem(ctx, cj);
  }
  if (!fresh) {
    if (ctx->pCmdBuf) vCmdBufSubmitCurrent(ctx->pCmdBuf);
    fresh = pBufAllocVidMem(ctx, cj);
  }
  if (!fresh) return nullptr;
  vCtxBufferFree(&o.pOutputVB);
  fresh->pOwner = ctx;
  o.pOutputVB = fresh;
  return fresh;
}

}  // namespace

DWORD dSwvPrepareOutputVB(D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p) return 1;
  SwvOutputBuffers& o = p->output;
  if (ctx->ulMaxVertexIndex < ctx->ulMinVertexIndex) return 1;
  const DWORD vertices = ctx->ulMaxVertexIndex - ctx->ulMinVertexIndex;
  const ULONGLONG bytes = ((ULONGLONG{vertices} + 3) & ~3ull) * o.cjStride;
  if (p->flFlags & SWV_PIPE_COPY_MODE) {
    if ((ulSettingOf(ctx->pDevice, SET_SoftVAPDbgDis) & 0x80) && bytes <= 0xFFFFFFFFull && bytes &&
        dSwvPrepareAuxVB(ctx, static_cast<DWORD>(bytes)) == 0)
      o.pbLockedOutput = static_cast<BYTE*>(o.pAuxVB->pvCpu);
    return 0;
  }
  if (bytes == 0 || bytes > 0xFFFFFFFFull) return 1;
  const DWORD cj = static_cast<DWORD>(bytes);
  BufRecord* r = OutputBuffer(ctx, o, cj);
  if (!r) return 1;
  // The free tail of the buffer; a tail too short starts the buffer over once the GPU is done with it.
  if (r->ulFreeBytes < cj) vSwvBufferWaitReset(r, ctx->pDevice);
  if (!r->pvCpu || r->ulFreeBytes < cj) return SWV_ERR_NOMEMORY;
  const DWORD offset = r->ulAllocSize - r->ulFreeBytes;
  const ULONGLONG gpu = (ULONGLONG{r->ulGpuHigh} << 32 | r->ulGpuBase) + offset;
  o.pbLockedOutput = static_cast<BYTE*>(r->pvCpu) + offset;
  o.cjWritten = cj;
  o.cjUsed = 0;
  // Used from now on: a later draw takes the tail behind it while the GPU may still read this range.
  r->ulFreeBytes -= cj;
  r->ulFlags |= SWV_BUF_ENGINE_OUTPUT | BUF_FLAG_LOCKED;

  D3dStreamRecord& s0 = ctx->aStreams[0];
  const bool enabled = s0.ulFlags & STREAM_FLAG_USED;
  s0.pBuffer = s0.pCopy = r;
  s0.ulAddress = static_cast<ULONG>(gpu);
  s0.aulFetch[FETCH_GPU_LOW] = static_cast<ULONG>(gpu);
  s0.aulFetch[FETCH_GPU_HIGH] = static_cast<ULONG>(gpu >> 32);
  s0.aulFetch[FETCH_PLACEMENT] = r->ulPlacement;
  s0.aulFetch[FETCH_SIZE] = cj;
  s0.ulStride = o.cjStride / 4;
  s0.ulOffset = 0;
  ULONG words[4] = {1, 0, 0, o.cjStride / 4};
  std::memcpy(ctx->abSwvDrawWords, words, sizeof words);
  ctx->ulDrawSources |= DRAW_SOURCE_STREAMS_GPU;
  ctx->ulPerDrawFlags = 0;
  // The engine's output starts at the draw's first vertex: no base vertex is added to its indices.
  ctx->lBaseVertex = 0;
  ctx->ulMinVertexIndex = 0;
  ctx->ulMaxVertexIndex = vertices;
  if (!enabled) {
    s0.ulFlags |= STREAM_FLAG_BOUND | STREAM_FLAG_USED;
    ++ctx->ulStreamsUsed;
    ctx->ulVertexInputDirty |= 0x900;
  }
  // Expanded points and position-only programs may go to the auxiliary buffer when the chip layer allows.
  const SwvServiceRecord* service = p->draw.pService;
  const SwvProgramLink* program = p->cap.pProgram;
  if (service && (service->flFlags & SWV_SERVICE_AUX_VB) &&
      (o.ulPointExpansion || (program && !(program->flOutputs & 2))) && dSwvPrepareAuxVB(ctx, cj) == 0) {
    r->ulFreeBytes += cj;  // the output range goes back unused
    r->ulFlags &= ~BUF_FLAG_LOCKED;
    o.pbLockedOutput = static_cast<BYTE*>(o.pAuxVB->pvCpu);
  }
  return 0;
}

DWORD dSwvPrepareAuxVB(D3dContext* ctx, DWORD cj) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p) return SWV_ERR_NOMEMORY;
  SwvOutputBuffers& o = p->output;
  if (!GrowSystemRecord(p, &o.pAuxVB, cj)) return SWV_ERR_NOMEMORY;
  if (!(p->flFlags & SWV_PIPE_COPY_MODE)) {
    ctx->aStreams[0].pBuffer = o.pAuxVB;
    ctx->aStreams[0].pCopy = nullptr;
    ctx->aStreams[0].aulFetch[FETCH_PLACEMENT] = 0;
    o.cjWritten = o.cjUsed = 0;
    ctx->ulDrawSources &= ~DRAW_SOURCE_STREAMS_GPU;
  }
  return 0;
}

DWORD dSwvCreateOutputBuffers(D3dContext* ctx, SwvPipeline* p) {
  if (!ctx || !p) return SWV_ERR_MISSING;
  SwvOutputBuffers& o = p->output;
  const bool direct = (p->flFlags & SWV_ENABLE_DIRECT) != 0;
  if (direct) {
    // Without a "DefaultVBSize" the first draw makes the buffer at its own size.
    if (const DWORD cj = ulSettingOf(ctx->pDevice, SET_DefaultVBSize)) {
      BufRecord* r = pBufAllocVidMem(ctx, cj);
      if (!r) return SWV_ERR_NOMEMORY;
      r->ulFlags |= SWV_BUF_ENGINE_OUTPUT;
      r->pOwner = ctx;
      o.pOutputVB = r;
    }
  }
  if ((direct || (ulSettingOf(ctx->pDevice, SET_SoftVAPDbgDis) & 0x80)) && !NewSystemRecord(p, &o.pAuxVB))
    return SWV_ERR_NOMEMORY;
  // A dedicated worker writes its index lists into the ring only.
  if (!(p->flFlags & SWV_PIPE_DEDICATED_WORKER) && !NewSystemRecord(p, &o.pSysIndex)) return SWV_ERR_NOMEMORY;
  return 0;
}

void vSwvFreeOutputBuffers(D3dContext*, SwvPipeline* p) {
  if (!p) return;
  SwvOutputBuffers& o = p->output;
  FreeSystemRecord(&o.pSysIndex);
  FreeSystemRecord(&o.pAuxVB);
  vCtxBufferFree(&o.pOutputVB);
  for (BufRecord*& r : o.apRing) vCtxBufferFree(&r);
  o.ulRingPos = 0;
  o.pvOutputIndex = nullptr;
  o.pbLockedOutput = nullptr;
}
