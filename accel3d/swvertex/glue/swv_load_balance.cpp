// Load balancing and copy-mode acceptance: the lag measured by a fence a fixed number of submissions back
// (or the command manager's queue), its adaptation per frame, the two-sided stencil state with its own
// limit, the full test that lets a draw use copy mode, the buffers' culling statistics, the dirty bits
// given back and the stream buffers a draw locked.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "hwl/dispatch.h"
#include "swv_frontend.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_load_balance.h"

// Decides per draw whether copy mode may be used, chiefly by asking whether the GPU or the command
// queue lags far enough behind. The acceptance test first picks the lag limit for the current
// stencil state, then measures the lag against it, and then checks render states, shader, streams
// and index buffer. The frame routine resets the queue estimate and adapts the normal limit that
// later tests read. Per-buffer averages, kept in a small table in the pipeline, turn away buffers
// whose average is too high. Limits, queue account and statistics all live in the pipeline's
// load-balance record, so a change to one step shows in the next draw.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG RS_ZENABLE = 7, RS_ZWRITEENABLE = 14, RS_CULLMODE = 22, RS_ZFUNC = 23, RS_STENCILENABLE = 52,
                RS_STENCILZFAIL = 54, RS_STENCILFUNC = 56, RS_VERTEXBLEND = 151, RS_PATCHSEGMENTS = 164,
                RS_INDEXEDVERTEXBLENDENABLE = 167, RS_TWOSIDEDSTENCILMODE = 185, RS_CCW_STENCILZFAIL = 187;
constexpr ULONG STENCILOP_INCR = 7, STENCILOP_DECR = 8, CMP_LESS = 2, CMP_LESSEQUAL = 4, CMP_ALWAYS = 8;
constexpr ULONG CULL_NONE = 1;
constexpr ULONG SURF_DEPTH_SPECIAL = 0x400000;
constexpr ULONG SHADER_SPECIAL_OK = 0x40000, SHADER_COPY_VETO = 0x20000;
constexpr ULONG BUF_COPY_REFUSED = 0x20 | 0x20000;
constexpr ULONG STREAM_FLAG_COPY_REFUSED = 0x8;
constexpr ULONG BUF_PREMAPPED = 0x80, BUF_USER_MEMORY = 0x100000, BUF_NEVER_UNLOCKED = 0x1000000;
constexpr DWORD PF_REDIRTY = 0x4000;
constexpr ULONG DIRTY_ABSORBED = 0x10018100;
constexpr DWORD kWaitTest = 2;
constexpr DWORD kAdaptLimit = 100;
constexpr FLOAT kStatsRefuse = 0.7f, kStatsRefusedSample = 0.6f;
constexpr ULONG kAppSpecialExempt = 88, kAppDetectA = 9, kAppDetectB = 2;
constexpr ULONG kDisplayEventCopyOk = 0x40;

SwvPipeline* PipelineOf(const D3dContext* ctx) {
  return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
}
DWORD Setting(const D3dContext* ctx, ULONG word) { return ctx->pDevice ? ulSettingOf(ctx->pDevice, word) : 0; }
bool Dedicated(const SwvPipeline* p) { return (p->lb.ulBits & SWV_LB_ALWAYS_BEHIND) || (p->flFlags & SWV_PIPE_DEDICATED_WORKER); }

// Gives null for handle 0, a missing table or a handle past its capacity. The table entry itself
// may also be null, so callers test the result before reading flags.
VsObject* BoundShader(const D3dContext* ctx) {
  const ULONG handle = ctx->Vs.ulEffectiveHandle;
  const GrowArray& t = ctx->Vs.Shaders;
  if (handle == 0 || !t.pData || handle >= t.ulCapacity) return nullptr;
  return static_cast<VsObject* const*>(t.pData)[handle];
}

bool AppDetected(const DeviceRecord* d, ULONG id) {
  return id < APP_DETECT_ENTRIES && (d->AppDetect.aEntry[id].ulFlags & 1);
}

}  // namespace

// The low 16 bits hold a slot counted from 1, the high 16 a generation. With 199 slots, fence
// 0x00050003 and lag 5 give slot 3 - 5 = -2, which wraps to 197 in generation 4: 0x000400C5.
DWORD ulSwvFenceBehind(DWORD fence, DWORD lag) {
  // A lag of 199 or more steps back whole generations: the slot index never goes below 1.
  LONG slot = static_cast<LONG>(fence & 0xFFFF) - static_cast<LONG>(lag % SWV_FENCE_SLOTS);
  DWORD generation = (fence >> 16) - lag / SWV_FENCE_SLOTS;
  if (slot < 1) {
    slot += SWV_FENCE_SLOTS;
    --generation;
  }
  return (generation & 0xFFFF) << 16 | static_cast<DWORD>(slot);
}

BOOL bSwvGpuBehind(D3dContext* ctx) {
  const SwvPipeline* p = PipelineOf(ctx);
  if (!p) return FALSE;
  if (Dedicated(p)) return TRUE;
  DeviceRecord* d = ctx->pDevice;
  if (!d || !d->ulFenceCounter) return FALSE;
  // This is a test, not a blocking wait: a result of 0 counts as the older submission still
  // pending, so the GPU is at least the limit behind.
  return ulFenceWait(ulSwvFenceBehind(d->ulFenceCounter, p->lb.ulLagLimit), d, FALSE, kWaitTest) == 0;
}

DWORD ulSwvQueuedBuffers(D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !ctx->pDevice) return 0;
  SwvQueueAccount& q = p->lb.queue;
  const DWORD s = ctx->pDevice->D3d.ulCallbacksSinceFrame;
  // Since ulMark was taken as s + ulTotal, the difference is the submissions made since the
  // manager was last asked. With mark 25, total 20, s now 9 and a manager count of 3, the estimate
  // is 9 - 25 + 20 + 3 = 7; unsigned wrap in between cancels out.
  const DWORD estimate = s - q.ulMark + q.ulTotal + (q.bNewFrame ? 0 : q.ulManagerCount);
  // The estimate only adds submissions and can't see completed ones, so once it reaches the limit
  // the manager is asked for the real count.
  if (!q.bNewFrame && estimate < p->lb.ulLagLimit) return estimate;
  q.ulManagerCount = ulKmmLookupMapping(ctx->pDevice);
  q.ulMark = s + q.ulTotal;
  q.bNewFrame = 0;
  return q.ulManagerCount;
}

BOOL bSwvQueueBehind(D3dContext* ctx) {
  const SwvPipeline* p = PipelineOf(ctx);
  if (!p) return FALSE;
  if (Dedicated(p)) return TRUE;
  return p->lb.ulLagLimit < ulSwvQueuedBuffers(ctx);
}

void vSwvFrameStats(D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !(p->flFlags & 0xFF) || !ctx->pDevice) return;
  SwvLoadBalance& lb = p->lb;
  const DWORD s = ctx->pDevice->D3d.ulCallbacksSinceFrame;
  lb.queue.bNewFrame = 1;
  // Folding the frame's count into the total keeps s + ulTotal running on when the per-frame
  // counter starts again.
  lb.queue.ulTotal += s;
  if (lb.ulBits & SWV_LB_ADAPT) {
    DWORD lag = lb.ulBaseLagLimit;
    if (ctx->pDevice->D3d.ulAdaptiveLag) {
      // Half the frame's submissions may raise the limit above its base, up to the cap: with base
      // 10, 60 submissions give 30, and 300 give 150, cut to 100.
      if (s / 2 > lag) lag = s / 2;
      if (lag > kAdaptLimit) lag = kAdaptLimit;
    }
    // Both fields are set because the acceptance test reloads ulLagLimit from the normal limit
    // after a special state ends.
    lb.ulLagLimit = lb.ulNormalLagLimit = lag;
  }
  if (bSwvCopyPolicyActive(p)) p->copies.policy.ulCurrentFrame = ctx->Timing.ulWord;
}

BOOL bSwvSpecialStateTest(D3dContext* ctx) {
  auto rs = [ctx](ULONG state) { return ulGetRenderState(ctx, state); };
  const ULONG zfail = rs(RS_STENCILZFAIL), ccw = rs(RS_CCW_STENCILZFAIL), zfunc = rs(RS_ZFUNC);
  // Opposite increment and decrement on depth failure for the two faces, with depth writes off, is
  // the pattern of depth-fail stencil shadow volumes.
  const bool ops = (zfail == STENCILOP_DECR && ccw == STENCILOP_INCR) || (zfail == STENCILOP_INCR && ccw == STENCILOP_DECR);
  return rs(RS_STENCILENABLE) && rs(RS_TWOSIDEDSTENCILMODE) == 1 && ops && rs(RS_ZWRITEENABLE) == 0 &&
         rs(RS_STENCILFUNC) == CMP_ALWAYS && rs(RS_ZENABLE) && (zfunc == CMP_LESSEQUAL || zfunc == CMP_LESS) &&
         ctx->pDepth && (ctx->pDepth->ulSurfFlags & SURF_DEPTH_SPECIAL);
}

// Not a pure query: even a refused draw may have changed the lag limit, the shader's veto bit, a
// buffer's statistics or the fetch switch.
BOOL bSwvCopyModeAccept(D3dContext* ctx, DWORD code, DWORD primitives) {
  SwvPipeline* p = PipelineOf(ctx);
  DeviceRecord* d = ctx ? ctx->pDevice : nullptr;
  if (!p || !d) return FALSE;
  SwvLoadBalance& lb = p->lb;
  if (code != 0 || primitives < 9) return FALSE;
  if ((lb.ulBits & SWV_LB_APP_ONLY) &&
      (!(Setting(ctx, SET_ESP) & 1) || !(AppDetected(d, kAppDetectA) || AppDetected(d, kAppDetectB))))
    return FALSE;
  VsObject* vs = BoundShader(ctx);
  bool special = false;
  // Must run before the lag test below, which reads the ulLagLimit chosen here.
  if (lb.ulBits & SWV_LB_SPECIAL) {
    if (bSwvSpecialStateTest(ctx) && (ctx->ulAppId != kAppSpecialExempt || (vs && (vs->ulFlags & SHADER_SPECIAL_OK)))) {
      special = true;
      lb.ulSpecialState = 1;
      lb.ulLagLimit = lb.ulSpecialLagLimit;
    } else {
      lb.ulSpecialState = 0;
      lb.ulLagLimit = lb.ulNormalLagLimit;
      if (lb.ulBits & SWV_LB_SPECIAL_ONLY) return FALSE;
    }
  }
  if (!(p->ulQueryMode ? bSwvQueueBehind(ctx) : bSwvGpuBehind(ctx))) return FALSE;
  if (ulGetRenderState(ctx, RS_CULLMODE) == CULL_NONE && !special && !(lb.ulBits & SWV_LB_NO_CULL_OK)) return FALSE;
  FLOAT segments;
  const ULONG seg = ulGetRenderState(ctx, RS_PATCHSEGMENTS);
  // The state word carries a float's bits, so they are copied rather than converted: 0x3F800000 is
  // 1.0 and passes, 0x40000000 is 2.0 and is refused.
  std::memcpy(&segments, &seg, 4);
  // NaN compares false: it is refused with anything above 1.0.
  if (!(segments <= 1.0f)) return FALSE;
  if (ulGetRenderState(ctx, RS_VERTEXBLEND) || ulGetRenderState(ctx, RS_INDEXEDVERTEXBLENDENABLE)) return FALSE;
  if ((ctx->Index.ulStride ? ctx->Index.ulStride : 2) != 2) return FALSE;
  if (vs) {
    // The bit is cleared in the shader object itself, so later draws outside the special state are
    // no longer refused for it either.
    if (special) vs->ulFlags &= ~SHADER_COPY_VETO;
    else if (vs->ulFlags & SHADER_COPY_VETO) return FALSE;
  }
  // Capped at 32 to keep the shift defined; a log of 20 allows buffers up to 1 MB.
  const ULONGLONG sizeLimit = 1ull << (lb.ulMirrorLog2 < 32 ? lb.ulMirrorLog2 : 32);
  bool first = true;
  for (DWORD i = 0, seen = 0; i < D3D_STREAMS && seen < ctx->ulStreamsUsed; ++i) {
    const D3dStreamRecord& s = ctx->aStreams[i];
    if (!(s.ulFlags & STREAM_FLAG_USED)) continue;
    ++seen;
    BufRecord* b = s.pBuffer;
    if (!b || (b->ulFlags & BUF_COPY_REFUSED) || (s.ulFlags & STREAM_FLAG_COPY_REFUSED) ||
        b->ulPlacement == BUF_PLACEMENT_USER || b->ulSize > sizeLimit)
      return FALSE;
    if (first && (lb.ulBits & SWV_LB_BUFFER_STATS) && !special) {
      lb.pFirstStream = b;
      SwvBufferStats* st = pSwvBufferStats(p, b);
      if (!st) return FALSE;
      if (st->fAverage > kStatsRefuse) {
        // Each refusal feeds in a lower sample, so a buffer isn't shut out for good. Eight samples
        // of 0.9 fall by 0.0375 per refusal: after six the average is 0.675 and the seventh try
        // passes.
        vSwvStatsAddSample(st, kStatsRefusedSample);
        return FALSE;
      }
    }
    first = false;
    const bool instanced = (s.ulFlags & STREAM_FLAG_INSTANCED) && vs && d->Hwl.pfnFlushState &&
                           p->draw.pService && p->draw.pService->pInstancedTable;
    if (s.ulStride == 0 || instanced) p->ulFetchSwitch = 0;
  }
  // Unlike a vertex stream, an index buffer in user placement is accepted, whatever its refusal
  // bits.
  if (const BufRecord* ib = ctx->Index.pBuffer;
      ib && (ib->ulFlags & BUF_COPY_REFUSED) && ib->ulPlacement != BUF_PLACEMENT_USER)
    return FALSE;
  if (ctx->ulInstanceCount) return FALSE;
  // No display-event state word is kept for the engine: a power plan's display condition cannot be met.
  if (Setting(ctx, SET_Dozeplan) & 3) return FALSE;
  return TRUE;
}

void vSwvRestoreDirtyBits(SwvPipeline* p, D3dContext* ctx) {
  if (!p || !ctx || !(p->flFlags & PF_REDIRTY)) return;
  ctx->ulDirtyA |= DIRTY_ABSORBED;
  p->flFlags &= ~PF_REDIRTY;
}

// Records are matched by buffer address, so a statistic has to be dropped with its buffer or a new
// one at that address would inherit it. The returned pointer is good only until its slot is
// reused.
SwvBufferStats* pSwvBufferStats(SwvPipeline* p, const BufRecord* b) {
  if (!p || !b) return nullptr;
  SwvLoadBalance& lb = p->lb;
  for (SwvBufferStats* s : lb.apStats)
    if (s && s->pBuffer == b) return s;
  // The table is bounded: a full one gives up its oldest statistic.
  SwvBufferStats*& slot = lb.apStats[lb.ulNextStats];
  if (!slot) slot = static_cast<SwvBufferStats*>(pSwvAllocRetry(p, sizeof(SwvBufferStats)));
  if (!slot) return nullptr;
  std::memset(slot, 0, sizeof *slot);
  slot->pBuffer = b;
  SwvBufferStats* s = slot;
  // Advances only after success, so a failed allocation leaves the same slot to be tried next
  // time.
  lb.ulNextStats = (lb.ulNextStats + 1) % SWV_STATS_RECORDS;
  return s;
}

void vSwvDropBufferStats(SwvPipeline* p, const BufRecord* b) {
  if (!p || !b) return;
  // The memory stays in the table for reuse; a cleared record matches nothing, as lookups reject a
  // null buffer.
  for (SwvBufferStats* s : p->lb.apStats)
    if (s && s->pBuffer == b) std::memset(s, 0, sizeof *s);
}

void vSwvStatsAddSample(SwvBufferStats* s, FLOAT x) {
  if (!s) return;
  const DWORD i = s->ulIndex < SWV_STATS_SAMPLES ? s->ulIndex : 0;
  s->fSum = s->fSum - s->afSample[i] + x;
  // Dividing by eight from the start counts unfilled samples as zero: a first sample of 0.8
  // averages 0.1, and it takes six samples of 1.0 to pass 0.7.
  s->fAverage = s->fSum * 0.125f;
  s->afSample[i] = x;
  s->ulIndex = (i + 1) % SWV_STATS_SAMPLES;
}

void vSwvFreeBufferStats(SwvPipeline* p) {
  if (!p) return;
  for (SwvBufferStats*& s : p->lb.apStats) {
    vSwvMemFree(s, sizeof(SwvBufferStats));
    s = nullptr;
  }
}

void vSwvRetireDrawBuffers(DWORD n, const D3dStreamRecord* streams, DeviceRecord* device) {
  for (DWORD i = 0; streams && i < n && i < D3D_STREAMS; ++i) {
    BufRecord* b = streams[i].pBuffer;
    if (!b) continue;
    // Pre-mapped buffers and persistent locks stay mapped for the next draw.
    if (((b->ulFlags & BUF_PREMAPPED) && b->ulPlacement != BUF_PLACEMENT_USER) || (b->ulFlags & BUF_NEVER_UNLOCKED))
      continue;
    if (!(b->ulFlags & BUF_USER_MEMORY)) vSwvBufferRelease(b, device);
  }
}
