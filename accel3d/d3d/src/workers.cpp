// DrawPrimitives2 worker threads: the context's worker set, the pre-scan that decides whether and where a
// command buffer is split, the hand-off of its tail and the worker's parse of it.
#include <algorithm>
#include <cstring>

#include "core/cpu.h"
#include "core/driver_calls.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"
#include "worker_job.h"

namespace {

// The two low bits of ulMTTemp2. The first lets a buffer be split after a barrier instead of only
// handed over whole; the second turns on range recording. bDp2PreScan also reads the top byte of
// the same word, as a minimum command count.
constexpr ULONG kTemp2SplitAfterBarrier = 0x1, kTemp2RecordRanges = 0x2;
constexpr ULONG kCtxFlagInstancing = 0x80;
constexpr ULONG kSourceSystemMemory = 0x800;
constexpr ULONG kMinimumVersion = 4;
constexpr ULONG kSbExecute = 3, kSbCapture = 4, kSbLastOperation = 5;
// A state block executed from the buffer, and one executed inside that block, are scanned. An
// execute nested deeper is taken as a barrier without a look inside, which also bounds the
// recursion.
constexpr ULONG kMaxBlockDepth = 2;
constexpr ULONG kOcclusionQuery = 9;

// Rows {kind bit, minimum workers left, workers, slot} for 4+, 3 and 1-2 CPUs.
constexpr WorkerKindRow kKinds4[WORKER_JOB_KINDS] = {{0x02, 1, 1, 1}, {0x10, 1, 1, 4}, {0x04, 1, 1, 2}, {0x01, 1, 2, 0},
                                                     {0x08, 0, 0, 3}, {0x20, 4, 4, 5}, {0x40, 1, 1, 6}};
// Differs from kKinds4 only in the 0x20 row, which asks for three workers instead of four.
constexpr WorkerKindRow kKinds3[WORKER_JOB_KINDS] = {{0x02, 1, 1, 1}, {0x10, 1, 1, 4}, {0x04, 1, 1, 2}, {0x01, 1, 2, 0},
                                                     {0x08, 0, 0, 3}, {0x20, 3, 3, 5}, {0x40, 1, 1, 6}};
// Here the 0x01 row asks for one worker and the 0x20 row for two.
constexpr WorkerKindRow kKinds2[WORKER_JOB_KINDS] = {{0x02, 1, 1, 1}, {0x10, 1, 1, 4}, {0x04, 1, 1, 2}, {0x01, 1, 1, 0},
                                                     {0x08, 0, 0, 3}, {0x20, 2, 2, 5}, {0x40, 1, 1, 6}};

// Stands in pfnJob whenever a worker may wake without real work: from its creation until the first
// hand-off, and again for the wake that ends its thread.
void APIENTRY vWorkerEmptyJob(PVOID) {}

HANDLE hMiniport(const DeviceRecord* device) { return device->hDev2D; }

// Returns the value after the addition. A negative delta works through unsigned wrap-around, which
// is how vWorkerSetDestroy gives its workers back.
LONG lAtomicAdd(ULONG* word, LONG delta) {
  return static_cast<LONG>(__atomic_add_fetch(word, static_cast<ULONG>(delta), __ATOMIC_ACQ_REL));
}

// Takes a record with just some of its events created, so each failure path in bStartOne can call
// it. The pointers are nulled, so a second call does nothing.
void vDeleteEvents(WorkerRecord& w) {
  for (ENG_EVENT** e : {&w.pIdleEvent, &w.pWakeEvent, &w.pExitEvent}) {
    if (*e) EngDeleteEvent(*e);
    *e = nullptr;
  }
}

// Fills one record and starts its thread. The record is cleared first, so a slot left by a failed
// attempt can be used again, and on failure no event is left behind.
bool bStartOne(DeviceRecord* device, D3dContext* ctx, WorkerRecord& w) {
  w = {};
  w.lRun = 1;
  w.pfnJob = vWorkerEmptyJob;
  w.pvJobArgument = ctx;
  w.lStatus = -1;
  if (!EngCreateEvent(&w.pIdleEvent) || !EngCreateEvent(&w.pWakeEvent) || !EngCreateEvent(&w.pExitEvent)) {
    vDeleteEvents(w);
    return false;
  }
  // A new worker counts as idle. Without this signal the first hand-off, or a destroy before any
  // job, would wait forever on pIdleEvent.
  EngSetEvent(w.pIdleEvent);
  // The landed loop is handed the run flag's address; the record starts just before it.
  ThreadStartRequest request{sizeof(ThreadStartRequest), ulWorkerThreadLoop, nullptr, const_cast<LONG*>(&w.lRun)};
  // The thread comes last because it is given an address inside the record: events, job and run
  // flag must be in place before it runs. A zero handle means it did not start.
  w.lThread = lStartSystemThread(&request, hMiniport(device));
  if (w.lThread == 0) {
    vDeleteEvents(w);
    return false;
  }
  return true;
}

// Deals the created workers out in table order, each kind taking the next consecutive records.
// With the 4+ CPU table, ulMTTemp1 = 0x03 and three workers, the 0x02 row gets record 0 in slot 1
// and the 0x01 row gets records 1 and 2 in slot 0. With only two workers the 0x01 row still passes
// its minimum of 1 and gets record 1 alone.
void vAssignKinds(D3dContext* ctx, const WorkerKindRow* table) {
  D3dWorkerSet& set = ctx->Workers;
  ULONG left = set.ulCreated, next = 0;
  for (ULONG i = 0; i < WORKER_JOB_KINDS; ++i) {
    const WorkerKindRow& row = table[i];
    // A kind that is switched off or lacks its minimum keeps the cleared entry {null, -1, 0}.
    // Since the 0x20 rows have a minimum equal to their worker count, that kind gets its full
    // number or nothing.
    if (!(set.ulMTTemp1 & row.ulKindBit) || left < row.ulMinimumLeft) continue;
    const ULONG count = std::min(row.ulWorkers, left);
    ctx->aWorkerSet[row.ulSlot] = {set.pRecords, static_cast<LONG>(next), count};
    left -= count;
    next += count;
  }
}

WorkerJob* pJob(const D3dContext* ctx) { return ctx->Workers.pJob; }

// ---- range recording ----

bool bRecordRanges(const WorkerJob* job) { return (job->pContext->Workers.ulMTTemp2 & kTemp2RecordRanges) != 0; }

// Saturates instead of wrapping, so a range that passes 4 GB ends at the top of the 32-bit space
// and does not turn into a small, wrong one.
ULONG ulClamp(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

// Every system-memory stream of the job with the bytes [first vertex, first + count) it reads; an
// instanced stream, or a job recording whole buffers, enters its buffer whole. A system-memory
// stream without a buffer (the caller's vertices) cannot be snapshot, so the draw fails to record.
bool bStreamsDraw(WorkerJob* job, WorkerDraw* draw, ULONGLONG byteBase, ULONGLONG firstVertex, ULONGLONG vertices) {
  for (ULONG s = 0; s < D3D_STREAMS; ++s) {
    if (!(job->ulSysStreamMask & (1u << s))) continue;
    const WorkerJobStream& js = job->aStream[s];
    if (!js.pBuffer) return false;
    WorkerDrawRange& r = draw->aRange[s];
    r.pBuffer = js.pBuffer;
    r.ulFlags = js.ulFlags & WORKER_STREAM_INSTANCED ? WORKER_RANGE_WHOLE : 0;
    // The sum is done in 64 bits and clamped afterwards. For offset 64, base 0, first vertex 10,
    // stride 32 and 20 vertices, the range is 64 + 320 = 384 up to 384 + 640 = 1024, the end being
    // exclusive.
    const ULONGLONG first = js.ulOffset + byteBase + firstVertex * js.ulStride;
    r.ulFirst = ulClamp(first);
    r.ulEnd = ulClamp(first + vertices * js.ulStride);
  }
  return true;
}

// Called last, once each range of the draw is filled in, so a draw that failed halfway never
// reaches the list.
bool bEnter(WorkerJob* job, WorkerDraw* draw) {
  draw->ulFlags = job->ulFlags & WORKER_JOB_WHOLE ? WORKER_RANGE_WHOLE : 0;
  return bWorkerSnapshotAdd(&job->Ranges, draw) != FALSE;
}

// Succeeds without adding anything when the indices are not in system memory. Otherwise the end is
// the start plus index count times index size: start byte 12 with 30 two-byte indices ends at 72.
bool bIndexRange(WorkerJob* job, WorkerDraw* draw, ULONGLONG startByte, ULONG kind, ULONG primitives) {
  if (!(job->ulSysStreamMask & WORKER_SYS_INDEX_BIT)) return true;
  const WorkerJobStream& ix = job->aStream[WORKER_INDEX_STREAM];
  if (!ix.pBuffer) return false;
  WorkerDrawRange& r = draw->aRange[WORKER_INDEX_STREAM];
  r.pBuffer = ix.pBuffer;
  r.ulFirst = ulClamp(startByte);
  r.ulEnd = ulClamp(startByte + ULONGLONG{ulDrawCount(kind, primitives)} * ix.ulStride);
  return true;
}

// ---- the pre-scan ----

struct Scan {
  D3dContext* ctx;
  WorkerJob* job;  // null: nothing is recorded
  // Under the null driver nothing is recorded, and the scan itself carries out the query commands.
  bool nullDriver;
  // When false the split is refused although the scan still runs to its end.
  bool answer = true;
};

// The job's stream and index records as the context has them bound when the buffer starts.
void vJobStreamsFromContext(WorkerJob* job, D3dContext* ctx) {
  const bool instancing = ulD3dSetting(ctx->pDevice, SET_GI) || (ctx->ulFlags & kCtxFlagInstancing);
  // The mask is rebuilt from nothing for each scan, so bindings followed through an earlier buffer
  // do not leak into this one.
  job->ulSysStreamMask = 0;
  for (ULONG s = 0; s < D3D_STREAMS; ++s) {
    const D3dStreamRecord& c = ctx->aStreams[s];
    WorkerJobStream& js = job->aStream[s];
    // The context holds stride and offset in 4-byte units while the job works in bytes: a context
    // stride of 8 becomes 32. The records in the command stream are already in bytes and are not
    // scaled.
    js = {0, c.ulStride * 4, c.ulOffset * 4, c.pBuffer};
    // Bit 31 of the frequency marks instance data. Stream 0 is left out here and in
    // vScanFrequency, so the two agree on which streams can be instanced.
    if (s > 0 && instancing && (c.ulFrequency & 0x80000000u)) js.ulFlags = WORKER_STREAM_INSTANCED;
    if (c.pBuffer && c.pBuffer->ulPlacement == BUF_PLACEMENT_USER) job->ulSysStreamMask |= 1u << s;
  }
  const D3dStreamRecord& ix = ctx->Index;
  // Unlike the vertex streams, the index size is taken over without scaling.
  job->aStream[WORKER_INDEX_STREAM] = {0, ix.ulStride, 0, ix.pBuffer};
  if (ix.pBuffer && ix.pBuffer->ulPlacement == BUF_PLACEMENT_USER) job->ulSysStreamMask |= WORKER_SYS_INDEX_BIT;
}

BufRecord* pBuffer(D3dContext* ctx, ULONG handle) {
  return pHandleToBuffer(handle, static_cast<SurfHandleNode*>(ctx->pSurfNode));
}

// Ops 49 and 80; FALSE (a barrier) for an unknown handle.
bool bScanStreams(Scan& sc, const Dp2Command* cmd, ULONG recordBytes) {
  const BYTE* r = pDp2Records(cmd);
  bool ok = true;
  for (ULONG i = 0; i < cmd->wCount; ++i, r += recordBytes) {
    const ULONG stream = ulDp2Word(r), handle = ulDp2Word(r, 4);
    // A record with a stream number out of range or a null handle leaves the job's view of that
    // stream as it was.
    if (stream >= D3D_STREAMS || handle == 0) continue;
    BufRecord* b = pBuffer(sc.ctx, handle);
    if (!b) {
      // The remaining records are still followed, so the job's bindings are current for the
      // commands after the barrier this causes.
      ok = false;
      continue;
    }
    WorkerJobStream& js = sc.job->aStream[stream];
    if (b->ulPlacement == BUF_PLACEMENT_USER) {
      sc.job->ulSysStreamMask |= 1u << stream;
      js.pBuffer = b;
      // A 16-byte record is {stream, handle, offset, stride} and a 12-byte one {stream, handle,
      // stride}. The stride is the last word in both, and the short form starts at offset 0.
      js.ulOffset = recordBytes == 16 ? ulDp2Word(r, 8) : 0;
      js.ulStride = ulDp2Word(r, recordBytes - 4);
    } else {
      // Clearing the bit is enough: the old buffer, offset and stride stay in the record, but the
      // recording functions skip a stream whose bit is clear.
      sc.job->ulSysStreamMask &= ~(1u << stream);
    }
  }
  return ok;
}

bool bScanIndices(Scan& sc, const Dp2Command* cmd) {
  if (cmd->wCount == 0) return true;
  // Only the last record matters, as each one replaces the index buffer set before it. A null
  // handle there unbinds it, while an unknown one returns false and makes the command a barrier.
  const BYTE* last = pDp2Records(cmd) + (cmd->wCount - 1) * 8;
  const ULONG handle = ulDp2Word(last);
  BufRecord* b = handle ? pBuffer(sc.ctx, handle) : nullptr;
  if (handle && !b) return false;
  if (b && b->ulPlacement == BUF_PLACEMENT_USER) {
    sc.job->ulSysStreamMask |= WORKER_SYS_INDEX_BIT;
    sc.job->aStream[WORKER_INDEX_STREAM] = {0, ulDp2Word(last, 4), 0, b};
  } else {
    sc.job->ulSysStreamMask &= ~WORKER_SYS_INDEX_BIT;
    sc.job->aStream[WORKER_INDEX_STREAM].pBuffer = nullptr;
  }
  return true;
}

bool bScanDraws(Scan& sc, const Dp2Command* cmd, ULONG recordBytes) {
  const BYTE op = cmd->bCommand;
  const bool indexed = op == 53 || op == 60;
  // Nothing needs recording when no source is in system memory. The index bit counts only for
  // indexed ops, so a system-memory index buffer alone does not make ops 52, 58 and 59 record.
  if (indexed ? sc.job->ulSysStreamMask == 0 : (sc.job->ulSysStreamMask & 0xFFFF) == 0) return true;
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += recordBytes) {
    const BOOL ok = op == 53 ? bJobRecordIndexedDraw(sc.job, r)
                    : op == 60 ? bJobRecordIndexedDraw2(sc.job, r)
                               : bJobRecordDraw(sc.job, op, r);
    // The ranges of the command's earlier records may already be in the list. The barrier that
    // follows from false empties it.
    if (!ok) return false;
  }
  return true;
}

void vScanFrequency(Scan& sc, const Dp2Command* cmd) {
  if (!ulD3dSetting(sc.ctx->pDevice, SET_GI) && !(sc.ctx->ulFlags & kCtxFlagInstancing)) return;
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += 8) {
    const ULONG stream = ulDp2Word(r);
    if (stream < 1 || stream >= D3D_STREAMS) continue;
    ULONG& flags = sc.job->aStream[stream].ulFlags;
    // Later draws of the scan see the new state: an instanced stream is entered whole, because its
    // vertex range does not tell which bytes are read.
    flags = ulDp2Word(r, 4) & 0x80000000u ? flags | WORKER_STREAM_INSTANCED : flags & ~WORKER_STREAM_INSTANCED;
  }
}

// Ops 81 and 96: a blit from a system-memory source level uploads and ends a split region.
enum class Blit { kPlain, kBarrier, kUnknown };
Blit eScanBlits(Scan& sc, const Dp2Command* cmd) {
  const BYTE* r = pDp2Records(cmd);
  Blit answer = Blit::kPlain;
  for (ULONG i = 0; i < cmd->wCount; ++i, r += 52) {
    SurfRecord* src = pHandleToTextureLevel(ulDp2Word(r), static_cast<SurfHandleNode*>(sc.ctx->pSurfNode), ulDp2Word(r, 20));
    if (!src) return Blit::kUnknown;
    // The loop goes on after a barrier is found, since an unknown source in a later record must
    // still stop the whole scan.
    if (src->ulCaps & kSourceSystemMemory) answer = Blit::kBarrier;
  }
  return answer;
}

bool bScanRange(Scan& sc, BYTE* start, BYTE* end, BYTE** split, ULONG* sinceBarrier, ULONG depth);

// Op 39. FALSE: the scan stops with "no split"; *barrier: the command ends a split region.
bool bScanStateSet(Scan& sc, const Dp2Command* cmd, bool* barrier, ULONG depth) {
  const BYTE* r = pDp2Records(cmd);
  const ULONG operation = ulDp2Word(r);
  if (operation > kSbLastOperation) return false;
  // A capture reads the bound streams and is recorded like a draw. If that fails the whole split
  // is refused, where a failed draw would only make a barrier.
  if (operation == kSbCapture) return sc.job ? bJobRecordCapture(sc.job) != FALSE : true;
  if (operation != kSbExecute) return true;
  const StateBlock* block = pSbLookup(sc.ctx, ulDp2Word(r, 4));
  if (!block) return false;
  if (block->ulUsed == 0) return true;
  if (depth >= kMaxBlockDepth) {
    *barrier = true;
    return true;
  }
  // The block's commands are scanned for what they draw; its own barriers make the execute one.
  Scan inner = sc;
  // The inner scan moves this pointer past each barrier it meets, so any value other than the
  // block's start afterwards means the block held one.
  BYTE* innerSplit = block->pbBuffer;
  // Not used afterwards: the execute counts as one command of the outer buffer, however many the
  // block holds.
  ULONG innerCount = 0;
  // The copied Scan points at the same job, so stream changes and draws inside the block carry
  // over to the commands after the execute.
  const bool ok = bScanRange(inner, block->pbBuffer, block->pbBuffer + block->ulUsed, &innerSplit, &innerCount, depth + 1);
  if (!ok || !inner.answer || innerSplit != block->pbBuffer) *barrier = true;
  return true;
}

// One command at `at` whose size is known; FALSE stops the scan ("no split").
bool bScanCommand(Scan& sc, const Dp2Command* cmd, bool* barrier, ULONG depth) {
  const BYTE op = cmd->bCommand;
  const bool record = !sc.nullDriver && sc.job;
  switch (op) {
    case 38:
    case 63:
    case 64:
      *barrier = true;
      return true;
    // From here stream 0 is the caller's own vertices: its system-memory bit is set but there is
    // no buffer. While ranges are recorded, each draw then fails and becomes a barrier until
    // stream 0 is bound to a buffer again.
    case 50:
      *barrier = true;
      if (record) {
        sc.job->ulSysStreamMask |= 1u;
        sc.job->aStream[0].pBuffer = nullptr;
      }
      return true;
    // Being a barrier, the deletion stays in the part ahead of the split. Under the null driver
    // the queries are deleted here, during the scan.
    case 90:
      *barrier = true;
      if (sc.nullDriver) {
        const BYTE* r = pDp2Records(cmd);
        for (ULONG i = 0; i < cmd->wCount; ++i) vQueryDelete(ulDp2Word(r, 4 * i), sc.ctx);
      }
      return true;
    case 39:
      return bScanStateSet(sc, cmd, barrier, depth);
    case 49:
    case 80:
      if (record && !bScanStreams(sc, cmd, op == 49 ? 12 : 16)) *barrier = true;
      return true;
    case 51:
      if (record && !bScanIndices(sc, cmd)) *barrier = true;
      return true;
    case 52:
    case 58:
    case 59:
    case 53:
    case 60:
      if (record && !bScanDraws(sc, cmd, op == 53 || op == 60 ? 24 : 12)) *barrier = true;
      return true;
    case 81:
    case 96: {
      if (sc.nullDriver) return true;
      const Blit b = eScanBlits(sc, cmd);
      // An unknown source refuses the split outright instead of ending a region.
      if (b == Blit::kUnknown) return false;
      if (b == Blit::kBarrier) *barrier = true;
      return true;
    }
    case 84:
    case 91: {
      const BYTE* r = pDp2Records(cmd);
      if (!sc.nullDriver) {
        // Done during the scan, before any part of the buffer goes to the worker.
        if (op == 91) vJobQueryRebegin(sc.ctx, r, cmd->wCount);
        return true;
      }
      for (ULONG i = 0; i < cmd->wCount; ++i, r += 8) {
        const HRESULT hr = op == 84 ? dQueryCreate(sc.ctx, ulDp2Word(r), ulDp2Word(r, 4))
                                    : dQueryIssue(sc.ctx, ulDp2Word(r), ulDp2Word(r, 4));
        // Under the null driver a failed create or issue stops the scan and refuses the split. The
        // query records before it have already taken effect.
        if (hr != S_OK) return false;
      }
      return true;
    }
    case 95:
      if (record) vScanFrequency(sc, cmd);
      return true;
    default:
      return true;
  }
}

// Ops whose primitives carry their data in the command stream: the scan gives them no size of its
// own, so a buffer holding one is parsed by the caller.
bool bInlineDataOp(BYTE op) { return (op >= 1 && op <= 3) || (op >= 15 && op <= 24) || op == 26 || op == 27; }

// Walks the commands, leaving *split just after the last barrier and *sinceBarrier at the number
// of commands behind it. For A, barrier, B, C the split is at B and the count is 2. The caller
// presets *split to the start, which then means no barrier was met. False means no split at all.
bool bScanRange(Scan& sc, BYTE* start, BYTE* end, BYTE** split, ULONG* sinceBarrier, ULONG depth) {
  BYTE* at = start;
  while (at < end) {
    const auto* cmd = reinterpret_cast<const Dp2Command*>(at);
    const ULONG available = static_cast<ULONG>(end - at);
    if (available < DP2_HEADER_BYTES || bInlineDataOp(cmd->bCommand)) return false;
    ULONGLONG bytes = 0;
    BYTE* next = nullptr;
    // A positive answer means the size is known, zero ends the scan, and a negative one passes the
    // command to the runtime's parse callback to find where it ends.
    const LONG known = lDp2CommandBytes(sc.ctx, at, available, &bytes);
    if (known == 0 || (known == 1 && bytes < DP2_HEADER_BYTES)) return false;
    if (known < 0) {
      PFN_D3D_PARSE_UNKNOWN callback = sc.ctx->pDevice->D3d.pfnParseUnknown;
      PVOID n = nullptr;
      if (!callback || callback(at, &n) != S_OK) return false;
      next = static_cast<BYTE*>(n);
      // The callback must move forward and stay within the buffer, otherwise the loop could repeat
      // forever or run past the end.
      if (next <= at || next > end) return false;
    } else {
      next = at + bytes;
    }
    bool barrier = false;
    // Commands measured by the callback are stepped over and counted but not looked into.
    if (known > 0 && !bScanCommand(sc, cmd, &barrier, depth)) return false;
    if (barrier) {
      // Ranges gathered so far belong to commands ahead of the new split point, which do not go to
      // the worker, so only draws after it remain listed.
      if (sc.job) vWorkerSnapshotReset(&sc.job->Ranges);
      *split = next;
      *sinceBarrier = 0;
    } else {
      ++*sinceBarrier;
    }
    at = next;
  }
  return true;
}

// The copy of the tail, grown to `length`; FALSE when it cannot be had.
bool bCopyTail(WorkerJob* job, const BYTE* tail, ULONG length) {
  // The copy only grows and is reused between calls. Its old content is overwritten, so it is
  // freed, not carried over. The worker must be idle here because it parses from this same memory.
  if (job->ulCopyCapacity < length) {
    if (job->pCopy) EngFreeMem(job->pCopy);
    job->pCopy = static_cast<BYTE*>(EngAllocMem(0, length, D3D_TAG));
    // A failed allocation leaves a null copy with capacity 0, so the next call tries again.
    job->ulCopyCapacity = job->pCopy ? length : 0;
    if (!job->pCopy) return false;
  }
  if (length) std::memcpy(job->pCopy, tail, length);
  job->pCopyEnd = job->pCopy + length;
  return true;
}

// Null when the slot got no worker. Entries start with lFirst -1, and a kind may hold an entry
// with a count of 0, hence the three tests.
WorkerRecord* pDp2Worker(const D3dContext* ctx) {
  const WorkerSetEntry& e = ctx->aWorkerSet[WORKER_SLOT_DP2];
  return e.pRecords && e.lFirst >= 0 && e.ulCount ? &e.pRecords[e.lFirst] : nullptr;
}

}  // namespace

// ---- the worker set ----

const WorkerKindRow* pWorkerKindTable(ULONG cpuCount) {
  return cpuCount >= 4 ? kKinds4 : cpuCount == 3 ? kKinds3 : kKinds2;
}

BOOL bWorkersPossible(DeviceRecord* device, const D3dContext* ctx) {
  // One processor rules workers out unless a minimum worker count is set, which overrides this
  // test.
  if (device->aulProcessorCounts[1] <= 1 && ctx->Workers.ulMTMinWorkerThreads == 0) return FALSE;
  return bHasEngReadStateEvent();
}

// Adds up the workers of the enabled kinds, raises the sum to the configured minimum and then caps
// it by what the device has left. With the 4+ CPU table, kinds 0x03 want 1 + 2 = 3; a maximum of 8
// with 6 in use leaves room for 2, so the answer is 2. The cap wins over the minimum.
ULONG ulWorkerCount(DeviceRecord* device, const WorkerKindRow* table, const D3dContext* ctx) {
  if (!bWorkersPossible(device, ctx)) return 0;
  const D3dWorkerSet& set = ctx->Workers;
  ULONG n = 0;
  for (ULONG i = 0; i < WORKER_JOB_KINDS; ++i) {
    if (set.ulMTTemp1 & table[i].ulKindBit) n += table[i].ulWorkers;
  }
  n = std::max(n, set.ulMTMinWorkerThreads);
  const ULONG used = __atomic_load_n(&device->D3d.ulWorkerCounter, __ATOMIC_ACQUIRE);
  // The comparison keeps the unsigned subtraction from wrapping to a huge number when the maximum
  // is already reached.
  const ULONG room = set.ulMTMaxWorkerThreads > used ? set.ulMTMaxWorkerThreads - used : 0;
  return std::min(n, room);
}

// pRecords must hold ulRequested records. The started workers end up packed at the front, with
// ulCreated as their count.
void vWorkerStart(DeviceRecord* device, D3dContext* ctx) {
  D3dWorkerSet& set = ctx->Workers;
  for (ULONG i = 0; i < set.ulRequested; ++i) {
    // A worker that fails leaves its slot to the next one.
    if (bStartOne(device, ctx, set.pRecords[set.ulCreated])) set.ulCreated++;
  }
}

void vWorkerJobInit(D3dContext* ctx) {
  auto* job = static_cast<WorkerJob*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(WorkerJob), D3D_TAG));
  ctx->Workers.pJob = job;
  // Having workers but no job is a valid state: the split functions test for a null job and leave
  // the buffer to the caller.
  if (!job) return;
  job->pContext = ctx;
  if (ctx->Workers.ulMTTemp2 & kTemp2RecordRanges) {
    // If this allocation fails pItems stays null. The job remains usable, but draws that need
    // recording fail and become barriers.
    job->Ranges.pItems = static_cast<WorkerRangeItem*>(
        EngAllocMem(FL_ZERO_MEMORY, WORKER_RANGE_ITEMS * sizeof(WorkerRangeItem), D3D_TAG));
  }
  // 64 bits: clocks above 4,294 MHz pass 32 bits once multiplied.
  const ULONGLONG threshold = ULONGLONG{ctx->pDevice->ulCpuClockMhz} * 1000000ull / 3072;
  // At 3,072 MHz this gives 1,000,000 units of 1,024 ticks, 1,024,000,000 ticks in all, which is a
  // third of a second.
  job->ulSplitThreshold = ulClamp(threshold);
}

void vWorkerSetCreate(D3dContext* ctx) {
  // Cleared before any early return, so a context without workers has empty slots and pDp2Worker
  // answers null.
  for (WorkerSetEntry& e : ctx->aWorkerSet) e = {nullptr, -1, 0};
  DeviceRecord* device = ctx->pDevice;
  D3dWorkerSet& set = ctx->Workers;
  set = {};
  set.lDedicated = -1;
  set.ulMTEnable = ulD3dSetting(device, SET_MTEnable);
  set.ulMTMaxWorkerThreads = ulD3dSetting(device, SET_MTMaxWorkerThreads);
  set.ulMTMinWorkerThreads = ulD3dSetting(device, SET_MTMinWorkerThreads);
  set.ulMTTemp1 = ulD3dSetting(device, SET_MTTemp1);
  set.ulMTTemp2 = ulD3dSetting(device, SET_MTTemp2);
  if (!set.ulMTEnable) return;
  const WorkerKindRow* table = pWorkerKindTable(device->aulProcessorCounts[2]);
  set.ulRequested = ulWorkerCount(device, table, ctx);
  if (set.ulRequested == 0) return;
  set.pRecords = static_cast<WorkerRecord*>(EngAllocMem(FL_ZERO_MEMORY, set.ulRequested * sizeof(WorkerRecord), D3D_TAG));
  if (!set.pRecords) return;
  vWorkerStart(device, ctx);
  // With no worker started the array is freed at once, because vWorkerSetDestroy returns early
  // when ulCreated is 0 and would not free it.
  if (set.ulCreated == 0) {
    EngFreeMem(set.pRecords);
    set.pRecords = nullptr;
    return;
  }
  // Must follow vWorkerStart, as it shares out the workers that really started, not the number
  // requested.
  vAssignKinds(ctx, table);
  set.lDedicated = ctx->aWorkerSet[WORKER_SLOT_DEDICATED].lFirst;
  vWorkerJobInit(ctx);
  // The counter is shared by the device's contexts and limits them in ulWorkerCount. It grows by
  // ulCreated, the same number the destroy takes off.
  lAtomicAdd(&device->D3d.ulWorkerCounter, static_cast<LONG>(set.ulCreated));
}

void vWorkerSetDestroy(D3dContext* ctx) {
  D3dWorkerSet& set = ctx->Workers;
  if (set.ulCreated == 0) {
    for (WorkerSetEntry& e : ctx->aWorkerSet) e = {nullptr, -1, 0};
    return;
  }
  // A busy worker still parses from the copy and its ranges: every worker stops before they go.
  for (ULONG i = 0; i < set.ulCreated; ++i) {
    WorkerRecord& w = set.pRecords[i];
    EngWaitForSingleObject(w.pIdleEvent, nullptr);
    // The run flag and the empty job are stored before the wake, so the woken thread finds no old
    // job to repeat and sees that it must end.
    w.lRun = 0;
    w.pfnJob = vWorkerEmptyJob;
    w.pvJobArgument = ctx;
    EngSetEvent(w.pWakeEvent);
    // The thread must be done with the record before its handle is closed and its events are
    // deleted.
    EngWaitForSingleObject(w.pExitEvent, nullptr);
    ULONG thread = static_cast<ULONG>(w.lThread);
    DWORD returned = 0;
    EngDeviceIoControl(hMiniport(ctx->pDevice), IOCTL_MINIPORT_CLOSE_THREAD, &thread, sizeof(thread), nullptr, 0, &returned);
    w.lThread = 0;
    vDeleteEvents(w);
  }
  if (WorkerJob* job = set.pJob) {
    if (job->Ranges.pItems) EngFreeMem(job->Ranges.pItems);
    if (job->pCopy) EngFreeMem(job->pCopy);
    EngFreeMem(job);
    set.pJob = nullptr;
  }
  EngFreeMem(set.pRecords);
  set.pRecords = nullptr;
  // Uses ulCreated, so it has to come before the count is zeroed.
  lAtomicAdd(&ctx->pDevice->D3d.ulWorkerCounter, -static_cast<LONG>(set.ulCreated));
  set.ulCreated = 0;
  set.lDedicated = -1;
  for (WorkerSetEntry& e : ctx->aWorkerSet) e = {nullptr, -1, 0};
}

// ---- range recording ----

BOOL bJobRecordDraw(WorkerJob* job, BYTE op, const BYTE* record) {
  // With recording switched off the draw counts as recorded, so it does not become a barrier.
  if (!bRecordRanges(job)) return TRUE;
  if (!job->Ranges.pItems) return FALSE;
  WorkerDraw draw{};
  ULONGLONG byteBase = 0, first = 0, vertices = 0;
  if (op == 58) {
    // {first vertex byte offset, edge flags, primitive count}: a fan.
    byteBase = ulDp2Word(record);
    // A fan of n triangles uses n + 2 vertices: 4 triangles read 6.
    vertices = ULONGLONG{ulDp2Word(record, 8)} + 2;
  } else {
    const ULONG kind = ulDrawKindForType(ulDp2Word(record));
    // Turns the primitive count into a vertex count. The start word is then a vertex index for op
    // 52 and a byte offset for op 59, so only the former is multiplied by the stride.
    vertices = ulDrawCount(kind, ulDp2Word(record, 8));
    (op == 52 ? first : byteBase) = ulDp2Word(record, 4);
  }
  return bStreamsDraw(job, &draw, byteBase, first, vertices) && bEnter(job, &draw);
}

// Op 53 {type, base vertex, minimum index, vertex count, start index, primitives}.
BOOL bJobRecordIndexedDraw(WorkerJob* job, const BYTE* record) {
  if (!bRecordRanges(job)) return TRUE;
  if (!job->Ranges.pItems) return FALSE;
  WorkerDraw draw{};
  const ULONG kind = ulDrawIndexedKindForType(ulDp2Word(record));
  // Added in 64 bits so that a large base plus the minimum index does not wrap.
  const ULONGLONG first = ULONGLONG{ulDp2Word(record, 4)} + ulDp2Word(record, 8);
  // The record gives the start as an index number: 100 with two-byte indices is byte 200.
  const ULONGLONG startByte = ULONGLONG{ulDp2Word(record, 16)} * job->aStream[WORKER_INDEX_STREAM].ulStride;
  return bStreamsDraw(job, &draw, 0, first, ulDp2Word(record, 12)) &&
         bIndexRange(job, &draw, startByte, kind, ulDp2Word(record, 20)) && bEnter(job, &draw);
}

// Op 60 {type, base byte offset, minimum index, vertex count, start byte, primitives}.
BOOL bJobRecordIndexedDraw2(WorkerJob* job, const BYTE* record) {
  if (!bRecordRanges(job)) return TRUE;
  if (!job->Ranges.pItems) return FALSE;
  WorkerDraw draw{};
  // Base and start are already byte offsets in this record, so neither is multiplied by a stride
  // or index size.
  const ULONG kind = ulDrawIndexedKindForType(ulDp2Word(record));
  return bStreamsDraw(job, &draw, ulDp2Word(record, 4), ulDp2Word(record, 8), ulDp2Word(record, 12)) &&
         bIndexRange(job, &draw, ulDp2Word(record, 16), kind, ulDp2Word(record, 20)) && bEnter(job, &draw);
}

// A captured state set reads every system-memory stream whole.
BOOL bJobRecordCapture(WorkerJob* job) {
  // One instanced stream switches the job to whole buffers for the draws entered from here on.
  // This happens even when range recording is off.
  for (ULONG s = 0; s < D3D_STREAMS; ++s) {
    if (job->aStream[s].ulFlags & WORKER_STREAM_INSTANCED) job->ulFlags |= WORKER_JOB_WHOLE;
  }
  if (!bRecordRanges(job)) return TRUE;
  if (!job->Ranges.pItems) return FALSE;
  WorkerDraw draw{};
  for (ULONG s = 0; s < D3D_STREAMS; ++s) {
    if (!(job->ulSysStreamMask & (1u << s))) continue;
    if (!job->aStream[s].pBuffer) return FALSE;
    draw.aRange[s] = {WORKER_RANGE_WHOLE, 0, 0, job->aStream[s].pBuffer};
  }
  return bEnter(job, &draw);
}

// ---- the pre-scan and the split ----

BOOL bDp2PreScan(D3dContext* ctx, BYTE* start, BYTE* end, const DrawPrimitives2Data* data) {
  Scan sc{ctx, pJob(ctx), ulD3dSetting(ctx->pDevice, SET_NullDriver) != 0};
  // Only the answer is refused. The scan still runs, with its effects on queries and on the job's
  // stream records.
  if (data && (data->dwFlags & DP2_FLAG_WRITE_RENDER_STATES) && data->lpdwRStates) sc.answer = false;
  WorkerJob* job = sc.job;
  if (job) {
    // dDp2SplitToWorker reads this flag after the scan, so a split point from an earlier buffer
    // must not survive.
    job->ulFlags &= ~WORKER_JOB_SPLIT;
    vJobStreamsFromContext(job, ctx);
  }
  BYTE* split = start;
  ULONG sinceBarrier = 0;
  // A false answer can leave ranges in the list; both callers in this file empty it afterwards.
  if (!bScanRange(sc, start, end, &split, &sinceBarrier, 0) || !sc.answer) return FALSE;
  const ULONG temp2 = ctx->Workers.ulMTTemp2;
  // A barrier as the last command leaves nothing to hand over. The top byte of ulMTTemp2 is the
  // fewest commands worth handing over: with 0x05000001 at least 5 must follow the last barrier.
  if (split == end || sinceBarrier < (temp2 >> 24)) return FALSE;
  // No barrier was met, so the whole buffer can go and no split point is set.
  if (split == start) return TRUE;
  if (!(temp2 & kTemp2SplitAfterBarrier) || !job) return FALSE;
  job->pSplit = split;
  job->ulFlags |= WORKER_JOB_SPLIT;
  return TRUE;
}

// Runs the scan for its side effects alone: the answer is dropped and the recorded ranges are
// discarded.
HRESULT dDp2WorkerPrescan(D3dContext* ctx, BYTE* start, BYTE* end, BOOL) {
  bDp2PreScan(ctx, start, end, nullptr);
  if (WorkerJob* job = pJob(ctx)) vWorkerSnapshotReset(&job->Ranges);
  return S_OK;
}

// On TRUE the tail from *split on has been copied and its ranges are listed. The caller then
// either hands it off with vWorkerHandOffCall or drops it with vWorkerAbandonSplit. On FALSE
// *split is the end, so the whole buffer is the caller's.
BOOL dDp2SplitToWorker(D3dContext* ctx, DrawPrimitives2Data* data, BYTE* start, BYTE* end, BYTE** split) {
  *split = end;
  WorkerJob* job = pJob(ctx);
  // A failed parse by the worker stays in hrWorker and turns down each later split here, before
  // any scanning.
  if (!job || !pDp2Worker(ctx) || ctx->ulInterfaceVersion < kMinimumVersion || job->hrWorker != S_OK) return FALSE;
  BOOL answer = bDp2PreScan(ctx, start, end, data);
  // Tested after the scan, so the scan's effects on queries take place even when slow frames rule
  // the split out.
  if (ctx->Timing.ulAverageInterval >= job->ulSplitThreshold) answer = FALSE;
  BYTE* tail = job->ulFlags & WORKER_JOB_SPLIT ? job->pSplit : start;
  const ULONG length = static_cast<ULONG>(end - tail);
  if (!answer || !bCopyTail(job, tail, length)) {
    vWorkerSnapshotReset(&job->Ranges);
    return FALSE;
  }
  *split = tail;
  return TRUE;
}

// Only the ranges are dropped; the copied tail stays allocated for the next split.
void vWorkerAbandonSplit(D3dContext* ctx) {
  if (WorkerJob* job = pJob(ctx)) vWorkerSnapshotReset(&job->Ranges);
}

// Needs a DrawPrimitives2 worker and a filled Entry with its lock, neither of which is tested
// here. A TRUE from dDp2SplitToWorker vouches for the worker.
void vWorkerHandOff(WorkerJob* job) {
  D3dContext* ctx = job->pContext;
  WorkerRecord* w = pDp2Worker(ctx);
  // The wait uses up the idle signal, so later waiters block until the worker signals that it is
  // idle again.
  EngWaitForSingleObject(w->pIdleEvent, nullptr);
  // The recorded ranges are copied before the worker is woken, while the call that supplied them
  // is still in progress.
  bWorkerSnapshotCopy(&job->Ranges, ctx->pDevice);
  w->pfnJob = ulWorkerRunDp2;
  w->pvJobArgument = job;
  // Until the worker names its own thread, the record stands for it: the caller no longer owns the
  // lock, so its next call waits instead of entering recursively.
  __atomic_store_n(&job->Entry.pLock->pOwnerThread, static_cast<PVOID>(w), __ATOMIC_RELEASE);
  // Set before the wake. Otherwise a quick worker could clear the flag first and it would then
  // stay set with no job running.
  __atomic_or_fetch(&job->ulFlags, WORKER_JOB_BUSY, __ATOMIC_ACQ_REL);
  EngSetEvent(w->pWakeEvent);
}

void vWorkerHandOffCall(D3dContext* ctx, const DxCallbackState& entry) {
  WorkerJob* job = pJob(ctx);
  job->Entry = entry;
  vWorkerHandOff(job);
}

// Returns at once when there is no job, no worker or nothing in progress. The flag may clear just
// after the test, in which case the wait simply ends early.
void vWorkerWaitDp2Idle(D3dContext* ctx) {
  WorkerJob* job = pJob(ctx);
  WorkerRecord* w = pDp2Worker(ctx);
  if (!job || !w || !(__atomic_load_n(&job->ulFlags, __ATOMIC_ACQUIRE) & WORKER_JOB_BUSY)) return;
  EngWaitForSingleObject(w->pIdleEvent, nullptr);
  // The wait used up the signal, so it is put back for the next hand-off or destroy, which would
  // otherwise hang.
  EngSetEvent(w->pIdleEvent);
}

// The worker's side of the hand-off: it takes over the lock's ownership, parses the copied tail,
// keeps the result for the next split decision and finishes the call's entry.
extern "C" void APIENTRY ulWorkerRunDp2(PVOID argument) {
  auto* job = static_cast<WorkerJob*>(argument);
  DeviceLock* lock = job->Entry.pLock;
  if (lock) __atomic_store_n(&lock->pOwnerThread, EngGetCurrentThread(), __ATOMIC_RELEASE);
  BYTE* current = job->pCopy;
  // A null copy is an empty tail, as bCopyTail allocates nothing for length 0 when it has no copy
  // yet; it counts as success.
  job->hrWorker = current ? dDp2Parse(job->pContext, &current, job->pCopyEnd, nullptr) : S_OK;
  vWorkerSnapshotReset(&job->Ranges);
  // Cleared while the lock is still held, so the next call to get the lock finds the job finished.
  __atomic_and_fetch(&job->ulFlags, ~WORKER_JOB_BUSY, __ATOMIC_ACQ_REL);
  // The caller's marks and lock, removed as its callback would have.
  vDxCallbackLeave(job->Entry);
}

// A wrap that goes is named by no job entry any more. Its stream keeps the system-memory mark, so a
// later draw of the scan cannot record and ends the region instead of reading freed memory.
void vWorkerSnapshotForget(D3dContext* ctx, BufRecord* r) {
  WorkerJob* job = ctx ? pJob(ctx) : nullptr;
  if (!job || !r) return;
  // Covers the index record too, as it is the last element of the same array.
  for (WorkerJobStream& js : job->aStream) {
    if (js.pBuffer == r) js.pBuffer = nullptr;
  }
  WorkerRangeList& list = job->Ranges;
  // The item number kept in the buffer may stem from a list that has since been reset, so it is
  // trusted only if it is within the count and the item names this buffer.
  if (list.pItems && r->ulWorkerItem < list.ulCount && list.pItems[r->ulWorkerItem].pBuffer == r) {
    // The item stays in place with a null buffer, so the positions of the other items do not
    // shift.
    list.pItems[r->ulWorkerItem].pBuffer = nullptr;
  }
}

void vJobQueryRebegin(D3dContext* ctx, const BYTE* records, ULONG count) {
  constexpr ULONG kIssueBegin = 0x2;
  for (ULONG i = 0; i < count; ++i, records += 8) {
    D3dQuery* q = pQueryFind(ctx, ulDp2Word(records));
    // Only an occlusion query that is still pending and is being begun again is released; an issue
    // without the begin bit leaves it pending, and an unknown handle is skipped.
    if (q && q->ulType == kOcclusionQuery && (q->ulFlags & QUERY_FLAG_PENDING) && (ulDp2Word(records, 4) & kIssueBegin)) {
      vQueryUnpend(ctx, q);
    }
  }
}
