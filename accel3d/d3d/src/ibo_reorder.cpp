// Index reordering: ranges of large indexed triangle lists are rebuilt a chunk at a time into a copy
// of the index buffer, paced by the triangles the context draws, and drawn from the copy once the
// last chunk is done. Every failure leaves the draw as the application issued it.
#include "ibo_reorder.h"

#include <algorithm>
#include <cstring>

#include "core/cmdbuf.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {

// Blocks are allocated as they are needed, so one record holds at most 32 + 96 + 256 + 640 = 1024
// results.
constexpr ULONG kResultsPerBlock[IBO_RESULT_BLOCKS] = {32, 96, 256, 640};
constexpr ULONG kFifoMax = 32;
// Cannot collide with an index: the vertex bound is at most 0xFFFFFFFF and each accepted index
// lies below it.
constexpr ULONG kEmptySlot = ~0u;
constexpr ULONG kFirstScale = 1024, kContinueScale = 2048;
constexpr ULONG kCacheFlags = HASH_CACHE_INSERT_TAIL | HASH_CACHE_LIMITED;
constexpr ULONG kCacheLog2Buckets = 10;
constexpr ULONG kCpuAccessRead = 4;
constexpr ULONG kCopyFromShadow = 1;
constexpr ULONG kLockPersistent = BUF_LOCK_NO_OVERWRITE;
constexpr ULONG kDrawKindIndexedList = 0;

IboReorderState* pState(const D3dContext* ctx) { return static_cast<IboReorderState*>(ctx->pReorder); }
IboRecord* pRecord(const BufRecord* buffer) { return static_cast<IboRecord*>(buffer->pIbo); }
bool bUserMemory(const BufRecord* buffer) { return buffer->ulPlacement == BUF_PLACEMENT_USER; }
ULONG ulIndexBytes(const IboChunk& c) { return (c.ulFlags & IBO_CHUNK_32BIT) ? 4 : 2; }

// The copy through memcpy allows any alignment, and the 64-bit product keeps large index positions
// from wrapping.
ULONG ulIndex(const BYTE* indices, ULONG i, BOOL is32) {
  if (is32) {
    ULONG v;
    std::memcpy(&v, indices + ULONGLONG{i} * 4, 4);
    return v;
  }
  USHORT v;
  std::memcpy(&v, indices + ULONGLONG{i} * 2, 2);
  return v;
}

void vPutIndex(BYTE* out, ULONG i, ULONG value, BOOL is32) {
  if (is32) {
    std::memcpy(out + ULONGLONG{i} * 4, &value, 4);
    return;
  }
  const auto v = static_cast<USHORT>(value);
  std::memcpy(out + ULONGLONG{i} * 2, &v, 2);
}

// Evicted results stay in their record's blocks.
void vResultForget(PVOID, PVOID, PVOID) {}

BOOL bScratchAlloc(IboScratch* s) {
  s->pb = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, IBO_SCRATCH_BYTES, D3D_TAG));
  s->cb = s->pb ? IBO_SCRATCH_BYTES : 0;
  return s->pb != nullptr;
}

// Works on an empty scratch too, which lets dIboReorderCreate free all three after any one of them
// failed.
void vScratchFree(IboScratch* s) {
  if (s->pb) EngFreeMem(s->pb);
  s->pb = nullptr;
  s->cb = 0;
}

// The record is dropped for good: the buffer is not tried again until it is released.
void vGiveUp(DeviceRecord* device, BufRecord* buffer) {
  // This frees the record and all its results, so callers must not touch either afterwards. The
  // flag then makes pIboReorderLookup turn the buffer away.
  vIboReorderRelease(device, buffer);
  buffer->ulNoReorder = 1;
}

// The CPU view of the source's bytes; caller memory is probed before it is read.
const BYTE* pSourceBytes(DeviceRecord* device, BufRecord* buffer) {
  // A non-null answer has to be paired with vBufferReleaseCpuPtr once the bytes have been read.
  auto* cpu = static_cast<const BYTE*>(pBufferGetCpuPtr(buffer, kCpuAccessRead, device));
  if (!cpu || !bUserMemory(buffer)) return cpu;
  return EngProbeUserRead(cpu, buffer->ulSize) ? cpu : nullptr;
}

// The CPU-writable side of the copy: the private allocation for caller memory, otherwise the
// shadow that vBufCopy later brings over to the buffer.
BYTE* pDestinationBase(const IboRecord* rec) { return rec->pbSysCopy ? rec->pbSysCopy : rec->pCopy->pbShadow; }

BufRecord* pBoundIndexBuffer(const D3dContext* ctx) { return ctx->Index.pBuffer; }

}  // namespace

// ---- set-up and destruction ----
HRESULT dIboReorderCreate(D3dContext* ctx) {
  // With the setting off this stays null and the call still succeeds; the draw hook, its
  // counterpart and the destructor take null as nothing to do.
  ctx->pReorder = nullptr;
  if (!(ctx->Settings.ulIboBits & IBO_BIT_ON)) return S_OK;
  auto* s = static_cast<IboReorderState*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(IboReorderState), D3D_TAG));
  if (!s) return E_FAIL;
  const bool soft = (ctx->Settings.ulSoftVapEnable & 0x3) != 0;
  s->ulUserMemory = soft ? 1 : 0;
  // The threshold is in simulated cache misses per triangle, and ranges below it are left alone:
  // at 1.0, a list of 1000 triangles with 900 misses is not reordered.
  s->fThreshold = soft ? 1.75f : 1.0f;
  s->ulFifoSize = IBO_FIFO_SIZE;
  if (!bScratchAlloc(&s->Output) || !bScratchAlloc(&s->Work) || !bScratchAlloc(&s->Vertex)) {
    vScratchFree(&s->Output);
    vScratchFree(&s->Work);
    vScratchFree(&s->Vertex);
    EngFreeMem(s);
    return E_FAIL;
  }
  vPoolInit(FALSE, sizeof(BufRecord*), &s->Records, 0);
  s->ulDrawnTriangles = 0;
  s->ulIboBits = ctx->Settings.ulIboBits;
  ctx->pReorder = s;
  return S_OK;
}

void vIboReorderDestroy(D3dContext* ctx) {
  IboReorderState* s = pState(ctx);
  if (!s) return;
  DeviceRecord* device = ctx->pDevice;
  // Each release unlinks its buffer from Records, which ends the loop. It must run before the
  // cache and the state are destroyed, since a release removes its results from both.
  while (s->Records.pHead) {
    auto* buffer = *static_cast<BufRecord**>(s->Records.pHead);
    vIboReorderRelease(device, buffer);
  }
  if (s->pCache) vHashCacheDestroy(s->pCache, device);
  vScratchFree(&s->Output);
  vScratchFree(&s->Work);
  vScratchFree(&s->Vertex);
  vPoolDestroy(&s->Records);
  EngFreeMem(s);
  ctx->pReorder = nullptr;
}

// Growth is by whole steps and keeps the old bytes. On failure the old scratch is freed as well,
// leaving it empty, so its former contents cannot be relied on after FALSE.
BOOL bIboScratchGrow(ULONGLONG bytes, IboScratch* s) {
  if (bytes <= s->cb) return TRUE;
  const ULONGLONG size = s->cb + (bytes - s->cb + IBO_SCRATCH_STEP - 1) / IBO_SCRATCH_STEP * IBO_SCRATCH_STEP;
  BYTE* grown = size <= 0xFFFFFFFFull ? static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(size), D3D_TAG))
                                      : nullptr;
  if (grown && s->pb) std::memcpy(grown, s->pb, s->cb);
  vScratchFree(s);
  if (!grown) return FALSE;
  s->pb = grown;
  s->cb = static_cast<ULONG>(size);
  return TRUE;
}

// ---- the draw hook ----
void vIboReorderDrawHook(D3dContext* ctx, ULONG kind, ULONG triangles) {
  IboReorderState* s = pState(ctx);
  if (!s) return;
  s->pSavedIndex = nullptr;
  BufRecord* ib = pBoundIndexBuffer(ctx);
  if (triangles <= IBO_MIN_TRIANGLES || kind != kDrawKindIndexedList || !ib) return;
  if (bUserMemory(ib) && s->ulUserMemory != 1) return;
  // A record belongs to the context that made it, as do the cache and scratch behind it, so other
  // contexts draw the buffer as it is.
  if (ib->pIbo && pRecord(ib)->pOwner != ctx) return;
  if (ib->ulFlags & (BUF_FLAG_DYNAMIC | BUF_FLAG_INTERNAL)) return;
  // A vertex bound past 32 bits cannot be had: the range is left alone.
  const ULONGLONG bound = ULONGLONG{ctx->ulRangeCount} + 1;
  if (bound > 0xFFFFFFFFull) return;
  if (ib->ulFlags & BUF_FLAG_IBO_DROP) {
    // Giving up sets ulNoReorder, so the lookup further down answers null and this draw uses the
    // application's buffer.
    if (ib->pIbo) vGiveUp(ctx->pDevice, ib);
    else ib->ulFlags &= ~BUF_FLAG_IBO_DROP;
  }
  // Set before the lookup, because the lookup, the build and the continuation all take the source
  // buffer from here.
  s->pSavedIndex = ib;
  s->ulSavedOffset = ctx->Index.ulOffset;
  s->Chunk = {};
  s->Chunk.ulFlags = ctx->Index.ulStride == 4 ? IBO_CHUNK_32BIT : 0;
  s->Chunk.ulTriangles = triangles;
  s->Chunk.ulVertexBound = static_cast<ULONG>(bound);
  IboResult* result = pIboReorderLookup(ctx);
  s->pLastResult = result;
  // Partial and failed results fall through to the application's own indices; a copy is drawn only
  // when it is finished.
  if (result && result->ulState == IBO_RESULT_READY && ib->pIbo) {
    ctx->Index.pBuffer = pRecord(ib)->pCopy;
    ctx->Index.ulOffset = result->ulCopyOffset;
    return;
  }
  s->pSavedIndex = nullptr;
}

void vIboReorderDrawDone(D3dContext* ctx) {
  IboReorderState* s = pState(ctx);
  if (!s || !s->pSavedIndex) return;
  ctx->Index.pBuffer = s->pSavedIndex;
  ctx->Index.ulOffset = s->ulSavedOffset;
  s->pSavedIndex = nullptr;
}

// ---- lookup, budget and records ----
IboResult* pIboReorderLookup(D3dContext* ctx) {
  IboReorderState* s = pState(ctx);
  DeviceRecord* device = ctx->pDevice;
  BufRecord* ib = s->pSavedIndex;
  if (ib->ulNoReorder) return nullptr;
  bool made = false;
  if (!ib->pIbo) {
    if (!bIboRecordCreate(ctx, ib)) {
      vGiveUp(device, ib);
      return nullptr;
    }
    made = true;
  }
  IboRecord* rec = pRecord(ib);
  if (rec->pOwner != ctx || !s->pCache) return nullptr;
  // The count was taken when the record was made; if it differs, the buffer has been locked since
  // and the copy may no longer match it.
  if (ib->ulDdLockCount != rec->ulDdLockCount) {
    vGiveUp(device, ib);
    return nullptr;
  }
  const ULONG t = s->Chunk.ulTriangles;
  const ULONGLONG bytes = ULONGLONG{ulIndexBytes(s->Chunk)} * 3 * t;
  // The draw routine checked the range against the buffer; a range that does not fit is never read.
  if (bytes > 0xFFFFFFFFull || ULONGLONG{ctx->Index.ulOffset} + bytes > ib->ulSize) return nullptr;
  // One cache serves all buffers of the context, so the key names the record as well as the byte
  // range. vIboReorderRelease rebuilds the same three words to find the entry.
  const ULONG key[3] = {ctx->Index.ulOffset, static_cast<ULONG>(bytes),
                        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(rec))};
  auto* result = static_cast<IboResult*>(pHashCacheFind(key, s->pCache, device));
  if (result) {
    // Caller memory can change without a lock, so the whole range is hashed again at each lookup.
    // Failed results are drawn from the source and need no check.
    if (bUserMemory(ib) && result->ulState != IBO_RESULT_FAILED) {
      if (const BYTE* cpu = pSourceBytes(device, ib)) {
        const ULONG hash = ulHashJenkins(cpu + key[0], key[1]);
        vBufferReleaseCpuPtr(ib, device);
        if (hash != result->ulHash) {
          vGiveUp(device, ib);
          return nullptr;
        }
      }
    }
    if (result->ulState == IBO_RESULT_PARTIAL) vIboResultContinue(ctx, result);
  } else {
    const ULONG chunk = ulIboReorderBudget(t, ctx, kFirstScale);
    if (chunk) {
      // On the draw that made the record, the first chunk is 0: the range is measured and copied
      // but not reordered, and later draws continue from triangle 0.
      result = pIboResultBuild(ctx, made ? 0 : chunk, key);
      // The build may have given the buffer up; its record and cache entries are gone then.
      if (result && ib->pIbo == rec) {
        dHashCacheInsert(device, s->pCache, result, key);
        // Restarts the pacing count; this draw's own triangles are added just below.
        s->ulDrawnTriangles = 0;
      }
    }
  }
  s->ulDrawnTriangles += t;
  return ib->pIbo == rec ? result : nullptr;
}

// Says how many of n triangles may be reordered now, 0 meaning wait. The mapping figure times
// scale caps the chunk: with a figure of 2 and n of 5000, scale 1024 allows 2048 and scale 2048
// allows 4096, provided IBO_MIN_TRIANGLES is no larger.
ULONG ulIboReorderBudget(ULONG n, D3dContext* ctx, ULONG scale) {
  const IboReorderState* s = pState(ctx);
  const ULONG bits = s->ulIboBits;
  ULONG chunk = n;
  if (!(bits & IBO_BIT_WHOLE_CHUNK)) {
    ULONGLONG candidate = n;
    if (!(bits & IBO_BIT_NO_MAPPING_CAP)) {
      candidate = std::min<ULONGLONG>(n, ULONGLONG{ulKmmLookupMapping(ctx->pDevice)} * scale);
    }
    // The floor keeps a chunk from shrinking to nothing when the mapping figure is 0, and never
    // exceeds n.
    chunk = static_cast<ULONG>(std::max<ULONGLONG>(std::min(n, IBO_MIN_TRIANGLES), candidate));
  }
  // A chunk has to be earned by drawing IBO_MIN_TRIANGLES times as many triangles first, which
  // spreads the CPU cost over many draws.
  if (!(bits & IBO_BIT_NO_PACING) && ULONGLONG{s->ulDrawnTriangles} < ULONGLONG{chunk} * IBO_MIN_TRIANGLES) return 0;
  return chunk;
}

BOOL bIboRecordCreate(D3dContext* ctx, BufRecord* ib) {
  IboReorderState* s = pState(ctx);
  DeviceRecord* device = ctx->pDevice;
  auto* rec = static_cast<IboRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(IboRecord), D3D_TAG));
  if (!rec) return FALSE;
  // Attached before anything can fail, together with owner and state: on FALSE the caller gives
  // the buffer up, and the release frees whatever parts of the record exist.
  ib->pIbo = rec;
  rec->pOwner = ctx;
  rec->pState = s;
  ObjPool* pool = pContextBufferPool(ctx);
  const bool user = bUserMemory(ib);
  // A wrap of caller memory has no allocation of its own: its size is the one it was entered with.
  const ULONG bufferBytes = user && ib->ulAllocSize ? ib->ulAllocSize : ib->ulSize;
  const ULONGLONG size = ULONGLONG{bufferBytes} + IBO_COPY_SLACK;
  if (!pool || size > 0xFFFFFFFFull) return FALSE;
  if (user) {
    rec->pbSysCopy = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(size), D3D_TAG));
    if (!rec->pbSysCopy) return FALSE;
    const BufWrapDesc desc{static_cast<ULONG>(size), rec->pbSysCopy, 0, 0};
    rec->pCopy = pResMemWrapUser(&desc, device, pool);
    if (!rec->pCopy) return FALSE;
  } else {
    BufAllocRequest req{};
    req.ulSize = static_cast<ULONG>(size);
    rec->pCopy = pSurfAllocVidMem(device, pool, &req);
    // The shadow is required, since pDestinationBase hands it out as the place where the CPU
    // writes reordered indices.
    if (!rec->pCopy || !bBufShadowAlloc(rec->pCopy) || !(rec->pCopy->ulFlags & BUF_FLAG_SHADOW)) return FALSE;
    rec->pCopy->ulFlags |= BUF_FLAG_SHADOW_COMPLETE;
  }
  rec->ulTaken = 0;
  // Without the host blit the copy is written back on the CPU: it stays mapped.
  if (!ulD3dSetting(device, SET_VBMemCopyUseHostBlt) || (bMgpuModeOn(device) && bResMemIsNonLocal(rec->pCopy, device))) {
    BufLockRequest req{kLockPersistent, 0, nullptr, nullptr};
    rec->pvMap = pSurfLock(device, rec->pCopy, &req);
    if (!rec->pvMap) return FALSE;
  }
  // Made with the context's first record and then shared; it outlives the records and goes in
  // vIboReorderDestroy.
  if (!s->pCache) {
    const HashCacheCreate create{kCacheFlags, HASH_KIND_JENKINS, 3, IBO_CACHE_LIMIT, 0, kCacheLog2Buckets,
                                 &vResultForget, ctx};
    s->pCache = pHashCacheCreate(&create, device);
    if (!s->pCache) return FALSE;
  }
  rec->ulDdLockCount = ib->ulDdLockCount;
  // Linking comes last. Until pElement is set, a release knows that there is nothing to unlink
  // from the pool.
  auto* element = static_cast<BufRecord**>(pPoolAlloc(&s->Records));
  if (!element) return FALSE;
  *element = ib;
  vPoolListInsert(&s->Records, s->Records.pTail, element);
  rec->pElement = element;
  return TRUE;
}

// Hands out zeroed slots in order. Blocks are not moved or freed before the record is released, so
// the pointers held by the hash cache stay valid. The 33rd result opens the second block.
IboResult* pIboResultAlloc(IboRecord* rec) {
  while (rec->ulBlock < IBO_RESULT_BLOCKS) {
    const ULONG b = rec->ulBlock;
    if (!rec->apBlocks[b]) {
      rec->apBlocks[b] = static_cast<IboResult*>(EngAllocMem(FL_ZERO_MEMORY, kResultsPerBlock[b] * sizeof(IboResult), D3D_TAG));
      if (!rec->apBlocks[b]) {
        // Marks all blocks as used up, so later ranges of this buffer do not retry the allocation.
        rec->ulBlock = IBO_RESULT_BLOCKS;
        return nullptr;
      }
    }
    if (rec->ulTakenInBlock < kResultsPerBlock[b]) {
      rec->ulTaken++;
      return &rec->apBlocks[b][rec->ulTakenInBlock++];
    }
    rec->ulBlock++;
    rec->ulTakenInBlock = 0;
  }
  return nullptr;
}

// ---- building and continuing a range ----
IboResult* pIboResultBuild(D3dContext* ctx, ULONG firstChunk, const ULONG* key) {
  IboReorderState* s = pState(ctx);
  DeviceRecord* device = ctx->pDevice;
  BufRecord* ib = s->pSavedIndex;
  IboRecord* rec = pRecord(ib);
  IboResult* res = pIboResultAlloc(rec);
  if (!res) return nullptr;
  res->ulSourceOffset = key[0];
  res->ulByteCount = key[1];
  res->ulHash = 0;
  const ULONG t = s->Chunk.ulTriangles;
  // Ranges are packed at four-byte steps: 1001 triangles of 16-bit indices take 6006 bytes and
  // reserve 6008.
  const ULONG need = static_cast<ULONG>((ULONGLONG{key[1]} + 3) & ~3ull);
  if (ULONGLONG{rec->ulUsed} + need > rec->pCopy->ulSize) {
    res->ulState = IBO_RESULT_FAILED;
    res->ulCopyOffset = res->ulDone = 0;
    return res;
  }
  res->ulState = IBO_RESULT_READY;
  res->ulCopyOffset = rec->ulUsed;
  res->ulDone = 0;
  rec->ulUsed += need;
  const BYTE* src = pSourceBytes(device, ib);
  BYTE* dst = pDestinationBase(rec);
  if (!src || !dst) {
    rec->ulUsed -= need;
    if (src) vBufferReleaseCpuPtr(ib, device);
    return nullptr;
  }
  s->Pass = {src, dst, key[0], res->ulCopyOffset, t, std::min(firstChunk, t)};
  const BOOL passed = bIboReorderFirst(s);
  if (passed) {
    if (s->Pass.ulFirstOrDone < t) {
      res->ulState = IBO_RESULT_PARTIAL;
      res->ulDone = s->Pass.ulFirstOrDone;
    }
    // The hash is what later lookups compare caller memory with. Other buffers need the finished
    // shadow bytes copied over instead, at the same offset.
    if (bUserMemory(ib)) res->ulHash = ulHashJenkins(src + key[0], key[1]);
    else vBufCopy(kCopyFromShadow, need, device, rec->pCopy, rec->pCopy, res->ulCopyOffset, res->ulCopyOffset);
    vBufferReleaseCpuPtr(ib, device);
    return res;
  }
  res->ulState = IBO_RESULT_FAILED;
  res->ulCopyOffset = res->ulDone = 0;
  rec->ulUsed -= need;
  // The room is given back, but the rejected bytes still count. Once they pass three quarters of
  // the copy's size, for example 75000 of 100000, the buffer is given up as not worth measuring
  // further.
  rec->ulWasted += need;
  vBufferReleaseCpuPtr(ib, device);
  if (rec->ulWasted > ULONGLONG{rec->pCopy->ulSize} * 3 / 4) {
    vGiveUp(device, ib);
    return nullptr;
  }
  return res;
}

void vIboResultContinue(D3dContext* ctx, IboResult* res) {
  IboReorderState* s = pState(ctx);
  DeviceRecord* device = ctx->pDevice;
  BufRecord* ib = s->pSavedIndex;
  IboRecord* rec = pRecord(ib);
  const ULONG t = s->Chunk.ulTriangles;
  // The last chunk leaves the state PARTIAL; the next lookup arrives here and turns it READY, and
  // that draw is the first to use the copy.
  if (res->ulDone >= t) {
    res->ulState = IBO_RESULT_READY;
    return;
  }
  const ULONG chunk = ulIboReorderBudget(t - res->ulDone, ctx, kContinueScale);
  if (!chunk) return;
  BYTE* dst = pDestinationBase(rec);
  const BYTE* src = pSourceBytes(device, ib);
  if (src && dst) {
    const ULONG size = ulIndexBytes(s->Chunk);
    // Byte position of the first triangle not yet handled, the same in source and copy: 2048
    // finished triangles of 16-bit indices give 12288.
    const ULONG at = res->ulDone * 3 * size;
    s->Chunk.pSource = src + res->ulSourceOffset + at;
    s->Chunk.pDestination = dst + res->ulCopyOffset + at;
    s->Chunk.ulTriangles = chunk;
    // A FALSE here leaves the chunk in source order, which the build already placed in the copy,
    // so the chunk still counts as done below.
    if (bIboReorderNext(s) && !bUserMemory(ib)) {
      // Rounds up to four bytes: five triangles of 16-bit indices are 30 bytes, and (10 + 1) * 3 =
      // 33 is cut to 32. Four triangles stay at 24.
      const ULONG bytes = ((size * chunk + 1) * 3) & ~3u;
      vBufCopy(kCopyFromShadow, bytes, device, rec->pCopy, rec->pCopy, res->ulCopyOffset + at, res->ulCopyOffset + at);
    }
    s->Chunk.ulTriangles = t;
    res->ulDone += chunk;
  }
  if (src) vBufferReleaseCpuPtr(ib, device);
}

// ---- passes and chunks ----
BOOL bIboReorderFirst(IboReorderState* s) {
  IboPass& p = s->Pass;
  IboChunk& c = s->Chunk;
  const ULONG v = c.ulVertexBound;
  if (!bIboScratchGrow(ULONGLONG{v} * 4, &s->Vertex)) return FALSE;
  std::memset(s->Vertex.pb, 0, ULONGLONG{v} * 4);
  const BYTE* src = p.pSourceBase + p.ulSourceOffset;
  BYTE* dst = p.pDestinationBase + p.ulDestinationOffset;
  const BOOL is32 = (c.ulFlags & IBO_CHUNK_32BIT) != 0;
  const ULONG misses = ulVcacheSimulate(src, s->ulFifoSize, is32, v, p.ulTriangles, reinterpret_cast<ULONG*>(s->Vertex.pb));
  // The simulation answers 0 when an index reaches the vertex bound, so such a range also fails
  // this test and is not copied.
  if (static_cast<FLOAT>(misses) / static_cast<FLOAT>(p.ulTriangles) < s->fThreshold) return FALSE;
  std::memcpy(dst, src, ULONGLONG{3} * ulIndexBytes(c) * p.ulTriangles);
  // The first chunk is reordered inside the copy, which no one else writes.
  c.pSource = dst;
  c.pDestination = dst;
  const ULONG t = c.ulTriangles;
  c.ulTriangles = p.ulFirstOrDone;
  // The answer is not needed: a chunk that is not reordered is still a correct copy of the source.
  bIboReorderChunk(s);
  c.ulTriangles = t;
  return TRUE;
}

BOOL bIboReorderNext(IboReorderState* s) {
  IboChunk& c = s->Chunk;
  // Caller memory can change under the reorder: the chunk is taken into the copy first and
  // reordered there, so the indices checked are the ones reordered.
  if (c.pSource != c.pDestination) std::memmove(c.pDestination, c.pSource, ULONGLONG{3} * ulIndexBytes(c) * c.ulTriangles);
  c.pSource = c.pDestination;
  return bIboReorderChunk(s);
}

// Reorders through the Output scratch because source and destination are the same memory here, and
// vVcacheReorder reads the source while it writes.
BOOL bIboReorderChunk(IboReorderState* s) {
  IboChunk& c = s->Chunk;
  const ULONG n = c.ulTriangles;
  if (n == 0) return TRUE;
  const ULONG v = c.ulVertexBound;
  const ULONGLONG bytes = ULONGLONG{3} * ulIndexBytes(c) * n;
  if (!bIboScratchGrow(bytes, &s->Output) || !bIboScratchGrow(ULONGLONG{v} * 4, &s->Vertex)) return FALSE;
  std::memset(s->Vertex.pb, 0, ULONGLONG{v} * 4);
  const BOOL is32 = (c.ulFlags & IBO_CHUNK_32BIT) != 0;
  // Besides skipping chunks already in good order, this is the bounds check for vVcacheReorder,
  // which uses the indices as subscripts without testing them.
  const ULONG misses = ulVcacheSimulate(c.pSource, s->ulFifoSize, is32, v, n, reinterpret_cast<ULONG*>(s->Vertex.pb));
  if (static_cast<FLOAT>(misses) / static_cast<FLOAT>(n) < s->fThreshold) return FALSE;
  // One word per triangle, two sets of three words per triangle, and one word per vertex, with one
  // to spare: 1000 triangles and a bound of 500 need 30004 bytes.
  const ULONGLONG work = (ULONGLONG{7} * n + v) * 4 + 4;
  if (!bIboScratchGrow(work, &s->Work)) return FALSE;
  std::memset(s->Work.pb, 0, work);
  vVcacheReorder(s->ulFifoSize, c.pSource, s->Output.pb, n, reinterpret_cast<ULONG*>(s->Work.pb), is32);
  std::memcpy(c.pDestination, s->Output.pb, bytes);
  return TRUE;
}

// ---- the cache simulation and the reorder ----
ULONG ulVcacheSimulate(const BYTE* indices, ULONG fifoSize, BOOL is32, ULONG vertexBound, ULONG triangles, ULONG* presence) {
  if (triangles == 0) return 0;
  const ULONG size = std::clamp<ULONG>(fifoSize, 3, kFifoMax);
  ULONG fifo[kFifoMax];
  // The first three corners are counted as misses even if they repeat a vertex.
  for (ULONG i = 0; i < 3; ++i) {
    const ULONG x = ulIndex(indices, i, is32);
    if (x >= vertexBound) return 0;
    fifo[i] = x;
    presence[x] = 1;
  }
  for (ULONG i = 3; i < size; ++i) fifo[i] = kEmptySlot;
  ULONG misses = 3, k = 3 % size;
  const ULONGLONG count = ULONGLONG{triangles} * 3;
  for (ULONGLONG i = 3; i < count; ++i) {
    const ULONG x = ulIndex(indices, static_cast<ULONG>(i), is32);
    if (x >= vertexBound) return 0;
    // A hit does not move the vertex back in the queue; only misses replace the oldest slot.
    if (presence[x]) continue;
    misses++;
    if (fifo[k] != kEmptySlot) presence[fifo[k]] = 0;
    fifo[k] = x;
    k = k + 1 == size ? 0 : k + 1;
    presence[x] = 1;
  }
  return misses;
}

// Writes each triangle once, corner order kept, when the first of its vertices is taken, so
// triangles around a vertex come out together. The next vertex comes from a triangle just seen. P
// and Q must be zero on entry, n nonzero, and all indices below the bound that sized work.
void vVcacheReorder(ULONG fifoSize, const BYTE* I, BYTE* O, ULONG n, ULONG* work, BOOL is32) {
  const LONG half = static_cast<LONG>(fifoSize / 2) - 3;
  // Limits how long the walk may keep following older triangles: a cache of 16 gives 5. A size of
  // 7 or less gives 0, which N never equals, so the scoring is not flipped at all.
  const ULONG period = half > 0 ? static_cast<ULONG>(half) : 0;
  const ULONG corners = 3 * n;
  ULONG* P = work;
  ULONG* R = P + n;
  ULONG* E = R + corners;
  ULONG* Q = E + corners;
  auto at = [&](ULONG i) { return ulIndex(I, i, is32); };
  ULONG distinct = 0;
  // Together the next three loops group corners by vertex. For triangles 0 1 2 and 2 1 3 the
  // counts are 1 2 2 1, the running totals 1 3 5 6, and the fill leaves the starts 0 1 3 5 in Q.
  for (ULONG i = 0; i < corners; ++i) {
    const ULONG v = at(i);
    if (++Q[v] == 1) R[distinct++] = v;
  }
  ULONG total = 0;
  for (ULONG j = 0; j < distinct; ++j) {
    total += Q[R[j]];
    Q[R[j]] = total;
  }
  for (ULONG i = 0; i < corners; ++i) {
    const ULONG v = at(i);
    E[--Q[v]] = i;
  }
  ULONG D = 0, K = 0, T = 0, N = 0, written = 0;
  for (;;) {
    const ULONG v = at(E[D]);
    T += 4;
    N += 1;
    const bool flip = N == period;
    // Zero marks a vertex as taken. The one group that starts at 0 is the first one walked, so its
    // start cannot be mistaken for the mark.
    Q[v] = 0;
    LONG best = -1;
    ULONG bestTriangle = 0, bestCorner = 0;
    bool haveBest = false;
    for (; D < corners && at(E[D]) == v; ++D) {
      const ULONG c = E[D], t = c / 3;
      const ULONG u = P[t] + 1;
      P[t] = u;
      LONG score = static_cast<LONG>(u);
      if ((static_cast<LONG>(T) > static_cast<LONG>(u)) == flip) score = static_cast<LONG>(u & 3);
      if (score == 1) {
        // The low two bits count the corners visited and the rest records when the triangle was
        // written. A triangle has three corners, so a score of 1 comes up once and it cannot be
        // written twice.
        P[t] = u + T + 4;
        for (ULONG j = 0; j < 3; ++j) vPutIndex(O, written++, at(3 * t + j), is32);
        if (best < 1) {
          best = 1;
          bestTriangle = t, bestCorner = c, haveBest = true;
        }
      } else if (score + 4 > best && (score & 3) == 2) {
        best = score + 4;
        bestTriangle = t, bestCorner = c, haveBest = true;
      }
      if (D == K) K++;
    }
    bool haveNext = false;
    ULONG next = 0;
    if (haveBest) {
      const ULONG base = 3 * bestTriangle, j = bestCorner - base;
      // The two corners other than the current one; the second is used if the first has already
      // been taken.
      const ULONG first = at(base + (j == 0 ? 1 : 0)), second = at(base + (j == 2 ? 1 : 2));
      next = Q[first] ? first : second;
      haveNext = true;
    }
    // N counts steps in a row that chose a triangle from further back, whose score is 8 or more;
    // any other step starts the count again.
    if (flip || best < 8 || !haveNext) N = 0;
    if (haveNext && Q[next]) {
      D = Q[next];
    } else {
      while (K < corners && Q[at(E[K])] == 0) K++;
      D = K;
    }
    // Everything before K belongs to vertices already taken, so reaching the end means that all
    // triangles are written.
    if (K >= corners) break;
  }
  for (ULONG j = 0; j < distinct; ++j) Q[R[j]] = 0;
  std::memset(work, 0, ULONGLONG{7} * n * 4);
}

// ---- release ----
void vIboReorderRelease(DeviceRecord* device, BufRecord* buffer) {
  // Accepts buffers without a record and records that were only partly built, since each part is
  // tested before it is freed.
  if (!buffer || !buffer->pIbo) return;
  IboRecord* rec = pRecord(buffer);
  IboReorderState* s = rec->pState;
  if (BufRecord* copy = rec->pCopy) {
    // The lasting map has to go before the copy it belongs to, and the copy before the private
    // memory it wraps.
    if (rec->pvMap) bSurfUnlock(copy, device);
    rec->pvMap = nullptr;
    if (rec->pbSysCopy) vResMemFree(copy, device);
    else dResMemFree(device, copy);
    rec->pCopy = nullptr;
  }
  if (rec->pbSysCopy) EngFreeMem(rec->pbSysCopy);
  rec->pbSysCopy = nullptr;
  ULONG left = rec->ulTaken;
  for (ULONG b = 0; b < IBO_RESULT_BLOCKS; ++b) {
    IboResult* block = rec->apBlocks[b];
    if (!block) continue;
    // Results fill the blocks in order, so counting down from ulTaken visits just the slots handed
    // out.
    for (ULONG i = 0; i < kResultsPerBlock[b] && left; ++i, --left) {
      IboResult* r = &block[i];
      if (s->pLastResult == r) s->pLastResult = nullptr;
      if (!s->pCache) continue;
      // Entries must leave the cache before the record is freed: its address is part of the key,
      // and a later record at the same address could otherwise find a result in freed memory.
      const ULONG key[3] = {r->ulSourceOffset, r->ulByteCount, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(rec))};
      // Only this result's own entry: a range may have been cached anew after an eviction.
      if (pHashCacheFind(key, s->pCache, device) == r) vHashCacheRemove(key, s->pCache, device);
    }
    EngFreeMem(block);
  }
  if (rec->pElement) {
    vPoolListUnlink(&s->Records, rec->pElement);
    pPoolFree(&s->Records, rec->pElement);
  }
  EngFreeMem(rec);
  buffer->pIbo = nullptr;
}
