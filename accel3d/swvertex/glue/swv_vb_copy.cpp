// Vertex-buffer system copies: creation under the total cap, plain chunks, converted chunks four vertices
// at a time, the refresh for a draw, write-through, freeing, stamps and the eviction policy.
#include "swvertex/swv_vb_copy.h"

#include <bit>
#include <cstring>

#include "core/cpu.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "swv_frontend.h"
#include "swvertex/swv_glue.h"

namespace {

// Keeps system-memory copies of vertex buffers for the software vertex pipeline, either byte for
// byte or with each element widened to floats in groups of four vertices. dSwvUpdateVBCopy picks
// the form, creates the copy and advances it by a chunk; the buffer's flags tell whether a copy
// exists and is complete, while cjDone in the copy record holds the progress. Records live in the
// pipeline's pool, so vSwvInitCopyStore has to run first. Writes to the buffer either go through
// to the copy or restart it, and the stamps left on bound copies decide what vSwvEvictVBCopies
// frees.
constexpr DWORD kLockNoOverwriteNoWait = 5, kLockNoOverwrite = 4;
constexpr DWORD kFrameLimit = 10000, kDrawLimit = 1000000, kTimeLimitMs = 60000, kKeptLimit = 100;

SwvPipeline* PipelineOf(const D3dContext* ctx) {
  return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
}
SwvCopyStore* StoreOf(const SwvPipeline* p) { return p ? const_cast<SwvCopyStore*>(&p->copies) : nullptr; }

// The list links sit in the pool's trailer behind each record, so they are reachable only while
// the record is still allocated.
SwvVBCopy* Next(SwvCopyStore* s, SwvVBCopy* c) {
  return static_cast<SwvVBCopy*>(pPoolTrailer(&s->pool, c)->pNext);
}

bool NeverCopied(const BufRecord* b) {
  return (b->ulFlags & SWV_BUF_NO_COPY) || b->ulPlacement == BUF_PLACEMENT_USER;
}

// Components a converted element of the type holds, 0 for a type the copies do not convert.
DWORD ComponentsOf(DWORD type) {
  static constexpr BYTE kComponents[15] = {1, 2, 3, 4, 4, 4, 2, 4, 4, 2, 4, 2, 4, 3, 3};
  return type < 15 ? kComponents[type] : 0;
}
// Bytes the element reads from its vertex.
DWORD SourceBytesOf(DWORD type) {
  // The index is not checked here; callers must first have got a nonzero ComponentsOf for the
  // type.
  static constexpr BYTE kBytes[15] = {4, 8, 12, 16, 4, 4, 4, 8, 4, 4, 8, 4, 8, 4, 4};
  return kBytes[type];
}

// Every element of the stream is one the copies convert and lies inside the vertex.
bool Convertible(const SwvElementList* list, DWORD stream, DWORD cjSourceStride) {
  if (!list || !cjSourceStride) return false;
  DWORD n = 0;
  for (DWORD i = 0; i < list->ulCount; ++i) {
    const SwvElement& e = list->pElements[i];
    if (e.ulStream != stream) continue;
    const DWORD type = e.ulType & SWV_ELEMENT_TYPE_MASK;
    // The offset is compared first so that the subtraction cannot wrap. With a stride of 32 and an
    // offset of 24, 8 bytes remain, so a 12-byte element is refused.
    if (!ComponentsOf(type) || e.ulOffset > cjSourceStride || SourceBytesOf(type) > cjSourceStride - e.ulOffset)
      return false;
    ++n;
  }
  // A stream with no elements in the declaration is refused too, as is one with more than the copy
  // record's element array holds.
  return n && n <= SWV_COPY_ELEMENTS;
}

float Component(DWORD type, const BYTE* p, DWORD k) {
  // The reciprocals the fetch generators multiply by, so a converted copy reads as a fetch would.
  const float k255 = std::bit_cast<float>(0x3B808081u);
  auto word = [&](DWORD i) {
    WORD w;
    std::memcpy(&w, p + 2 * i, 2);
    return w;
  };
  DWORD d;
  // Loading four bytes is within bounds for every type, since the smallest source size in the
  // table is 4 and Convertible has checked that the element fits the vertex.
  std::memcpy(&d, p, 4);
  switch (type) {
    case 0: case 1: case 2: case 3: {
      float f;
      std::memcpy(&f, p + 4 * k, 4);
      return f;
    }
    case 4: case 8: return static_cast<float>(p[k]) * k255;
    case 5: return p[k];
    case 6: case 7: return static_cast<SHORT>(word(k));
    case 9: case 10: return static_cast<float>(static_cast<SHORT>(word(k))) * std::bit_cast<float>(0x38000100u);
    case 11: case 12: return static_cast<float>(word(k)) * std::bit_cast<float>(0x37800080u);
    // The shift binds before the mask, so k = 1 yields bits 10 to 19 as an unscaled value from 0
    // to 1023.
    case 13: return static_cast<float>(d >> 10 * k & 1023);
    // The left shift puts the field's top bit in bit 31 and the arithmetic right shift by 22
    // extends its sign: a field of 1023 becomes -1 before scaling.
    default: return static_cast<float>(static_cast<LONG>(d << (22 - 10 * k)) >> 22) * std::bit_cast<float>(0x3B004020u);
  }
}

void StampCopy(SwvCopyStore* s, SwvVBCopy* c, DWORD kept, DWORD total) {
  c->ulLastFrame = s->policy.ulCurrentFrame;
  c->ulLastDraw = s->policy.ulDrawCount;
  c->ullLastTime = EngReadTimeStampCounter();
  c->ulKept = kept;
  c->ulTotal = total;
}

// The walk ends once ulBoundStreams flagged streams are met: with streams 0 and 3 bound it stops
// after stream 3. Streams without a buffer or a copy count as seen but stamp nothing.
void StampBound(SwvPipeline* p, DWORD kept, DWORD total) {
  SwvCopyStore* s = StoreOf(p);
  DWORD seen = 0;
  for (DWORD i = 0; i < SWV_COPY_STREAMS && seen < s->ulBoundStreams; ++i) {
    if (!(s->aStreams[i].flFlags & 2)) continue;
    ++seen;
    if (SwvVBCopy* c = s->aStreams[i].pBuffer ? pSwvFindVBCopy(p, s->aStreams[i].pBuffer) : nullptr)
      StampCopy(s, c, kept, total);
  }
}

// Any one enabled test is enough to evict. The differences are unsigned, so they stay right when a
// counter wraps, and the limits are strict: at a frame limit of 10000, a copy idle for 10000
// frames stays and one idle for 10001 goes.
bool Evictable(const SwvCopyPolicy& pol, const SwvVBCopy& c, ULONGLONG now) {
  const DWORD f = pol.flFlags & 0xFF;
  if ((f & SWV_POLICY_FRAME) && pol.ulCurrentFrame - c.ulLastFrame > pol.ulFrameLimit) return true;
  if ((f & SWV_POLICY_DRAW) && pol.ulDrawCount - c.ulLastDraw > pol.ulDrawLimit) return true;
  if (f & SWV_POLICY_TIME) {
    // Megahertz equal ticks per microsecond, so a 3000 MHz clock gives 3,000,000 ticks per
    // millisecond. A clock of 0 turns the time test off instead of dividing by zero.
    const ULONGLONG ticksPerMs = ULONGLONG{pol.ulTicksPerUs} * 1000;
    if (ticksPerMs && (now - c.ullLastTime) / ticksPerMs > pol.ullTimeLimitMs) return true;
  }
  if (f & SWV_POLICY_KEPT) {
    const DWORD total = c.ulTotal < 2 ? 1 : c.ulTotal;
    // The kept share in thousandths: 950 of 1000 gives 950, and the remaining 50 is below a limit
    // of 100, so the copy is evicted; 900 of 1000 leaves exactly 100 and stays.
    const DWORD ratio = static_cast<DWORD>(ULONGLONG{c.ulKept} * 1000 / total);
    if (1000u - ratio < pol.ulKeptLimit) return true;
  }
  return false;
}

// A converted copy for the draw's declaration, carrying the serials given.
bool CreateConverted(D3dContext* ctx, BufRecord* b, DWORD cjSourceStride, DWORD stream, const DWORD* serials,
                     DWORD count) {
  SwvPipeline* p = PipelineOf(ctx);
  SwvCopyStore* s = StoreOf(p);
  const DWORD cjConverted = ulSwvStreamConvertedBytes(s->pDeclList, stream);
  // Creation also succeeds when the buffer already has a copy, whatever its strides, so callers
  // come here only when there is none or after freeing it.
  if (!bSwvCreateVBCopy(ctx, b, cjSourceStride, cjConverted)) return false;
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  std::memcpy(c->aulDeclSerials, serials, 4 * count);
  c->ulDeclCount = count;
  c->ulStream = stream;
  // The list points into the record's own array, so a record must not be moved or duplicated
  // bytewise.
  c->elements = {0, nullptr, c->aElements, 0};
  for (DWORD i = 0; i < s->pDeclList->ulCount && c->elements.ulCount < SWV_COPY_ELEMENTS; ++i)
    if (s->pDeclList->pElements[i].ulStream == stream) c->aElements[c->elements.ulCount++] = s->pDeclList->pElements[i];
  c->flFlags |= SWV_COPY_CONVERTED;
  return true;
}

}  // namespace

void vSwvInitCopyPolicy(SwvCopyPolicy* pol, D3dContext* ctx) {
  if (!pol || !ctx) return;
  const DeviceRecord* device = ctx->pDevice;
  pol->flFlags = device ? ulSettingOf(device, SET_SoftVAPSysVBFlags) : 0;
  pol->ulCurrentFrame = 0;  // the context counts no frames yet
  pol->ulTicksPerUs = device ? device->ulCpuClockMhz : 0;
  pol->ulDrawCount = 0;
  pol->ulFrameLimit = kFrameLimit;
  pol->ulDrawLimit = kDrawLimit;
  pol->ullTimeLimitMs = kTimeLimitMs;
  pol->ulKeptLimit = kKeptLimit;
}

void vSwvInitCopyStore(SwvCopyStore* s, D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  // Without a device the cap is 0, and bSwvCreateVBCopy then refuses every copy.
  s->cjCopyLimit = device ? ulSettingOf(device, SET_SoftVAPMaxSizeOfVBCopies) : 0;
  s->cjChunk = device ? ulSettingOf(device, SET_SoftVAPVBChunkCopySize) : 0;
  vPoolInit(FALSE, sizeof(SwvVBCopy), &s->pool, device ? ulSettingOf(device, SET_HeavyValidation) : 0);
  s->bPoolReady = 1;
  vSwvInitCopyPolicy(&s->policy, ctx);
}

BOOL bSwvCopyPolicyActive(const SwvPipeline* p) { return p && (p->copies.policy.flFlags & 0xFF) != 0; }

// The buffer's flag is tested before the linear walk, so buffers without a copy cost nothing.
// Whoever clears that flag must do so after the lookup, or the record can no longer be found.
SwvVBCopy* pSwvFindVBCopy(const SwvPipeline* p, const BufRecord* b) {
  SwvCopyStore* s = StoreOf(p);
  if (!s || !s->bPoolReady || !b || !(b->ulFlags & SWV_BUF_HAS_COPY)) return nullptr;
  for (auto* c = static_cast<SwvVBCopy*>(s->pool.pHead); c; c = Next(s, c))
    if (c->pBuffer == b) return c;
  return nullptr;
}

BOOL bSwvCreateVBCopy(D3dContext* ctx, BufRecord* b, DWORD cjSourceStride, DWORD cjConvertedStride) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !b || !p->copies.bPoolReady) return FALSE;
  if (b->ulFlags & SWV_BUF_HAS_COPY) return TRUE;
  if (NeverCopied(b)) return FALSE;
  SwvCopyStore* s = StoreOf(p);
  const bool bConverted = cjSourceStride && cjConvertedStride;
  ULONGLONG size = b->ulSize;
  // A partial vertex at the end is dropped. The eight spare vertices leave room for the last
  // group, which is written four lanes wide even when fewer remain, and the 16 bytes allow for
  // aligning the start. A 1000-byte buffer of stride 32 holds 31 vertices; at a converted stride
  // of 48 that takes (31 + 8) * 48 + 16 = 1888 bytes.
  if (bConverted) size = (ULONGLONG{b->ulSize / cjSourceStride} + 8) * cjConvertedStride + 16;
  // The cap is strict: a copy that would reach it is not made.
  if (size == 0 || ULONGLONG{s->cjCopyBytes} + size >= s->cjCopyLimit) return FALSE;
  void* data = pSwvAllocRetry(p, static_cast<DWORD>(size));
  if (!data) return FALSE;
  auto* c = static_cast<SwvVBCopy*>(pPoolAlloc(&s->pool));
  if (!c) {
    // Nothing has been counted or linked yet, so giving back the data block undoes everything.
    vSwvMemFree(data, static_cast<DWORD>(size));
    return FALSE;
  }
  vPoolListInsert(&s->pool, nullptr, c);
  s->cjCopyBytes += static_cast<DWORD>(size);
  c->cjAlloc = static_cast<DWORD>(size);
  c->pvAlloc = data;
  c->pbData = static_cast<BYTE*>(data);
  c->cjDataLength = b->ulSize;
  c->pBuffer = b;
  if (bConverted) {
    c->cjSourceStride = cjSourceStride;
    c->cjConvertedStride = cjConvertedStride;
    c->cjDataLength = b->ulSize / cjSourceStride * cjConvertedStride;
    // The data starts on a 16-byte boundary, which keeps each run of four floats aligned; pvAlloc
    // retains the address to free.
    c->pbData = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(data) + 15) & ~uintptr_t{15});
  }
  b->ulFlags = (b->ulFlags | SWV_BUF_HAS_COPY) & ~SWV_BUF_COPY_COMPLETE;
  if (bSwvCopyPolicyActive(p)) StampBound(p, 1, 1);
  return TRUE;
}

// Returns 0 when the copy is complete, 1 when more chunks are due and 2 when no plain copy can be
// made or the buffer cannot be mapped. A 10000-byte buffer with a chunk of 4096 copies 4096, 4096
// and 1808 bytes over three calls, returning 1, 1 and 0.
DWORD dSwvCopyVBChunk(D3dContext* ctx, BufRecord* b, DWORD cjConvertedStride, DWORD cjChunk, DWORD cjSourceStride) {
  if (!bSwvCreateVBCopy(ctx, b, cjSourceStride, cjConvertedStride)) return 2;
  if (b->ulFlags & SWV_BUF_COPY_COMPLETE) return 0;
  SwvVBCopy* c = pSwvFindVBCopy(PipelineOf(ctx), b);
  if (!c || (c->flFlags & SWV_COPY_CONVERTED)) return 2;
  auto* src = static_cast<const BYTE*>(pSwvBufferCpu(b, kLockNoOverwriteNoWait, ctx->pDevice));
  if (!src) return 2;
  // A chunk of 0 would never finish the copy under the device lock.
  DWORD n = cjChunk ? cjChunk : b->ulSize;
  if (n > b->ulSize - c->cjDone) n = b->ulSize - c->cjDone;
  pfnFastCopy(c->pbData + c->cjDone, src + c->cjDone, n);
  c->cjDone += n;
  vSwvBufferRelease(b, ctx->pDevice);
  if (c->cjDone != b->ulSize) return 1;
  b->ulFlags |= SWV_BUF_COPY_COMPLETE;
  return 0;
}

// Writes one component of all four vertices side by side before the next component: x0 x1 x2 x3,
// then y0 y1 y2 y3. Elements follow in list order, each only as wide as its own component count.
// Returns the bytes written.
DWORD cjSwvConvertGroup(const SwvVBCopy* c, const BYTE* const src[4], BYTE* out) {
  auto* f = reinterpret_cast<float*>(out);
  const SwvElementList* list = &c->elements;
  for (DWORD i = 0; list && i < list->ulCount; ++i) {
    const SwvElement& e = list->pElements[i];
    if (e.ulStream != c->ulStream) continue;
    const DWORD type = e.ulType & SWV_ELEMENT_TYPE_MASK;
    for (DWORD k = 0; k < ComponentsOf(type); ++k)
      for (DWORD lane = 0; lane < 4; ++lane) *f++ = Component(type, src[lane] + e.ulOffset, k);
  }
  return static_cast<DWORD>(reinterpret_cast<BYTE*>(f) - out);
}

// Returns TRUE only once the whole buffer is converted; FALSE means either a failure or vertices
// still left for another call.
BOOL bSwvConvertVBChunk(BufRecord* b, D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  if (!c || !(c->flFlags & SWV_COPY_CONVERTED) || !c->cjSourceStride || !c->cjConvertedStride) return FALSE;
  auto* src = static_cast<const BYTE*>(pSwvBufferCpu(b, kLockNoOverwrite, ctx->pDevice));
  if (!src) return FALSE;
  const DWORD sv = c->cjSourceStride, cv = c->cjConvertedStride;
  // At least one group per pass, whatever the chunk setting, so the draw's copy loop ends.
  DWORD budgetVertices = p->copies.cjChunk / sv & ~3u;
  if (budgetVertices < 4) budgetVertices = 4;
  const ULONGLONG budget = ULONGLONG{budgetVertices} * cv;
  const DWORD total = c->cjDataLength;
  const ULONGLONG left = total - c->cjDone;
  DWORD n = static_cast<DWORD>((budget < left ? budget : left) / cv);
  // Only whole groups are converted while four or more vertices remain, so a tail of one to three
  // waits for its own call: 31 vertices go as 28, then 3.
  if (n > 4) n &= ~3u;
  // cjDone counts converted bytes, so it is turned into a vertex number before being scaled by the
  // source stride.
  const BYTE* first = src + ULONGLONG{c->cjDone / cv} * sv;
  if (n >= 4) {
    for (DWORD g = 0; g < n / 4; ++g) {
      const BYTE* v[4] = {first, first + sv, first + 2 * sv, first + 3 * sv};
      cjSwvConvertGroup(c, v, c->pbData + c->cjDone);
      first += 4 * sv;
      c->cjDone += 4 * cv;
    }
  } else if (n) {
    BYTE* scratch = static_cast<BYTE*>(pSwvMemAlloc(sv));
    if (scratch) {
      const BYTE* v[4];
      // Lanes past the last vertex read from the scratch vertex, so nothing beyond the end of the
      // buffer is touched.
      for (DWORD lane = 0; lane < 4; ++lane) v[lane] = lane < n ? first + lane * sv : scratch;
      cjSwvConvertGroup(c, v, c->pbData + c->cjDone);
      vSwvMemFree(scratch, sv);
      // Progress counts only the real vertices, so that it meets cjDataLength exactly. If the
      // scratch allocation failed, it stays put and a later call tries the tail again.
      c->cjDone += n * cv;
    }
  }
  vSwvBufferRelease(b, ctx->pDevice);
  if (c->cjDone != total) return FALSE;
  b->ulFlags |= SWV_BUF_COPY_COMPLETE;
  c->flFlags |= SWV_COPY_CONVERTED;
  return TRUE;
}

// Returns 0 when the copy can serve the draw, 2 when it cannot, and 1 from the plain path while
// chunks remain.
DWORD dSwvUpdateVBCopy(D3dContext* ctx, BufRecord* b, DWORD cjSourceStride, DWORD stream) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !b || NeverCopied(b)) return 2;
  SwvCopyStore* s = StoreOf(p);
  const DWORD serial = s->ulDeclSerial;
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  if (!c) {
    // A stream whose elements the copies cannot convert is copied plainly.
    if (!Convertible(s->pDeclList, stream, cjSourceStride)) return dSwvCopyVBChunk(ctx, b, 0, s->cjChunk, 0);
    return CreateConverted(ctx, b, cjSourceStride, stream, &serial, 1) ? (bSwvConvertVBChunk(b, ctx) ? 0 : 2) : 2;
  }
  // A plain copy stays plain until it is freed, even if a later declaration could be converted.
  if (!(c->flFlags & SWV_COPY_CONVERTED)) return dSwvCopyVBChunk(ctx, b, 0, s->cjChunk, 0);
  if (!(b->ulFlags & SWV_BUF_COPY_COMPLETE)) return bSwvConvertVBChunk(b, ctx) ? 0 : 2;
  // The serials name the declarations matched so far, the one the copy was made for among them.
  for (DWORD i = 0; i < c->ulDeclCount; ++i)
    if (c->aulDeclSerials[i] == serial) return 0;
  // Or it holds every element the current binding fetches.
  if (const auto* pair = static_cast<void* const*>(p->pvDrawBinding);
      pair && !ulSwvBindingMissing(static_cast<const SwvDrawRecord*>(pair[0]), &c->elements))
    return 0;
  // The copy holds an element the draw's declaration lacks, or has no room for another serial: from now
  // on the buffer is copied plainly.
  if (ulSwvElementsMissing(&c->elements, s->pDeclList) || c->ulDeclCount >= SWV_COPY_SERIALS ||
      !Convertible(s->pDeclList, stream, cjSourceStride)) {
    pSwvFreeVBCopy(b, p);
    return dSwvCopyVBChunk(ctx, b, 0, s->cjChunk, 0);
  }
  DWORD serials[SWV_COPY_SERIALS];
  const DWORD count = c->ulDeclCount;
  // The serials are saved first because freeing returns the record that holds them to the pool.
  // The check above guarantees room for one more.
  std::memcpy(serials, c->aulDeclSerials, 4 * count);
  serials[count] = serial;
  // Freeing also clears the buffer's copy flag; otherwise creation would report success without
  // making a new copy.
  pSwvFreeVBCopy(b, p);
  if (!CreateConverted(ctx, b, cjSourceStride, stream, serials, count + 1)) return 2;
  return bSwvConvertVBChunk(b, ctx) ? 0 : 2;
}

void vSwvCopyVertexData(BufRecord* b, DWORD cjOffset, const void* pvSource, DWORD cj) {
  if (!b || !pvSource || !(b->ulFlags & SWV_BUF_HAS_COPY)) return;
  SwvVBCopy* c = pSwvFindVBCopy(b->pOwner ? PipelineOf(b->pOwner) : nullptr, b);
  if (!c) return;
  // A converted copy, or a write that does not lie inside the copy, makes the copy be taken again.
  if ((c->flFlags & SWV_COPY_CONVERTED) || cjOffset > c->cjDataLength || cj > c->cjDataLength - cjOffset) {
    vSwvInvalidateVBCopy(b);
    return;
  }
  // Bytes past cjDone may be written early; a later chunk takes them from the buffer again.
  pfnFastCopy(c->pbData + cjOffset, pvSource, cj);
}

// The memory and the record are kept; only the progress goes back to zero, so the next update
// refills the same allocation.
void vSwvInvalidateVBCopy(BufRecord* b) {
  if (!b || !(b->ulFlags & SWV_BUF_HAS_COPY)) return;
  SwvVBCopy* c = pSwvFindVBCopy(b->pOwner ? PipelineOf(b->pOwner) : nullptr, b);
  if (!c) return;
  b->ulFlags &= ~(SWV_BUF_COPY_COMPLETE | SWV_BUF_COPY_FRESH);
  c->cjDone = 0;
}

SwvVBCopy* pSwvFreeVBCopy(BufRecord* b, SwvPipeline* p) {
  if (!b) return nullptr;
  // Without a pipeline (the front end's buffer release) the copy is its owner's: a buffer keeps the flag
  // only while that context lives, since the context's buffer release frees every copy first.
  if (!p && (b->ulFlags & SWV_BUF_HAS_COPY) && b->pOwner) {
    p = PipelineOf(b->pOwner);
    // Only the front end's release comes without a pipeline: the buffer goes, and its statistic with it.
    vSwvDropBufferStats(p, b);
  }
  if (SwvVBCopy* c = pSwvFindVBCopy(p, b)) {
    SwvCopyStore* s = StoreOf(p);
    vSwvMemFree(c->pvAlloc, c->cjAlloc);
    s->cjCopyBytes -= c->cjAlloc;
    vPoolListUnlink(&s->pool, c);
    pPoolFree(&s->pool, c);
  }
  // Cleared last, since the lookup above depends on the flag, and cleared even when no record was
  // found. The result is null in every case, so a caller can assign it to its pointer.
  b->ulFlags &= ~(SWV_BUF_HAS_COPY | SWV_BUF_COPY_COMPLETE | SWV_BUF_COPY_FRESH);
  return nullptr;
}

void vSwvFreeAllVBCopies(SwvPipeline* p) {
  SwvCopyStore* s = StoreOf(p);
  if (!s || !s->bPoolReady) return;
  for (auto* c = static_cast<SwvVBCopy*>(s->pool.pHead); c;) {
    // Read before the free, because the link lives in the record's trailer.
    SwvVBCopy* next = Next(s, c);
    pSwvFreeVBCopy(c->pBuffer, p);
    c = next;
  }
}

void vSwvStampVBCopies(SwvPipeline* p, DWORD kept, DWORD total) {
  if (p && p->copies.bPoolReady) StampBound(p, kept, total);
}

void vSwvEvictVBCopies(SwvPipeline* p) {
  SwvCopyStore* s = StoreOf(p);
  // With no policy bit set in the low byte, copies stay until they are freed explicitly.
  if (!s || !s->bPoolReady || !(s->policy.flFlags & 0xFF)) return;
  // One time reading serves the whole pass, so all copies are judged against the same moment.
  const ULONGLONG now = EngReadTimeStampCounter();
  for (auto* c = static_cast<SwvVBCopy*>(s->pool.pHead); c;) {
    SwvVBCopy* next = Next(s, c);
    if (Evictable(s->policy, *c, now)) pSwvFreeVBCopy(c->pBuffer, p);
    c = next;
  }
}
