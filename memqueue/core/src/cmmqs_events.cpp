/*
 * Creates, deletes and shares kernel events, and selects the block copy that a shared function
 * pointer runs. The event calls all depend on one global revision: below the full value they
 * return false and leave the caller's cell or record untouched. The vector copies move a bytewise
 * head until the destination is aligned, then 128-byte blocks, then a bytewise tail.
 */
#include "cmmqs_events.h"

#include <emmintrin.h>

#include <cstring>

#include "cmmqs_procedures.h"

ULONG g_ulCmmqsInterfaceRevision = CMMQS_REVISION_FULL;

namespace {

constexpr ULONG kShareRequestSize = 24;
constexpr ULONG kMiniportSuccess = 1;
// Answer words point here when the miniport gave none.
const ULONG g_ulZeroWord = 0;

using PFN_SHARE_EVENT = ULONG(STDCALL*)(void* context, ULONG* request, ULONG* answer);
constexpr ULONG kShareEventEntry = 148;

bool eventsUsable() { return g_ulCmmqsInterfaceRevision >= CMMQS_REVISION_FULL; }

}  // namespace

bool bCmmqsCreateEvent(PEVENT* cell) {
  if (!eventsUsable() || !cell) return false;
  // Success needs both a true result and a non-null event; otherwise the cell is nulled, so a
  // failed create never leaves a stale pointer for the delete call.
  if (EngCreateEvent(cell) && *cell) return true;
  *cell = nullptr;
  return false;
}

bool bCmmqsDeleteEvent(PEVENT* cell) {
  if (!eventsUsable() || !cell || !*cell) return false;
  // The cell keeps its event when deletion fails, and is nulled only on success, so a repeated
  // delete stops at the check above.
  if (!EngDeleteEvent(*cell)) return false;
  *cell = nullptr;
  return true;
}

bool bCmmqsShareEvent(const CmmqsMiniportInterface* mp, CmmqsSharedEvent* record, ULONG userAddress, ULONG size) {
  if (!eventsUsable() || !mp || !record) return false;
  PFN_SHARE_EVENT share;
  std::memcpy(&share, reinterpret_cast<const BYTE*>(&mp->table) + kShareEventEntry, sizeof share);
  if (!share) return false;
  // The first word is the request's own size in bytes: six words of four bytes make 24.
  ULONG request[6] = {kShareRequestSize, static_cast<ULONG>(reinterpret_cast<uintptr_t>(record->event)),
                      record->callerWords[0], record->callerWords[1], userAddress, size};
  ULONG answer[3] = {};
  ULONG status = share(mp->table.context, request, answer);
  record->answerWords[0] = answer[1];
  record->answerWords[1] = answer[2];
  // One missing answer word replaces both with the address of the zero word, so the record never
  // mixes a real answer with a placeholder. The returned status is judged separately.
  if (!answer[1] || !answer[2]) {
    ULONG zero = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&g_ulZeroWord));
    record->answerWords[0] = record->answerWords[1] = zero;
  }
  return status == kMiniportSuccess;
}

void CDECLCALL vCmmqsEmptyOperation(ULONG) {}

void* CDECLCALL pvCmmqsCopyPlain(void* destination, const void* source, size_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return destination;
}

namespace {

// Moves 128-byte blocks through eight vector registers into an aligned destination.
template <bool kPrefetch>
size_t copyBlocks(unsigned char* d, const unsigned char* s, size_t count) {
  size_t done = 0;
  // Testing the source once is enough, because each step advances it by 128, a multiple of 16.
  bool aligned = (reinterpret_cast<uintptr_t>(s) & 15) == 0;
  for (; count - done >= 128; done += 128) {
    const auto* src = reinterpret_cast<const __m128i*>(s + done);
    auto* dst = reinterpret_cast<__m128i*>(d + done);
    if (kPrefetch) _mm_prefetch(reinterpret_cast<const char*>(src) + 256, _MM_HINT_NTA);
    __m128i r0, r1, r2, r3, r4, r5, r6, r7;
    if (aligned) {
      r0 = _mm_load_si128(src + 0), r1 = _mm_load_si128(src + 1), r2 = _mm_load_si128(src + 2);
      r3 = _mm_load_si128(src + 3), r4 = _mm_load_si128(src + 4), r5 = _mm_load_si128(src + 5);
      r6 = _mm_load_si128(src + 6), r7 = _mm_load_si128(src + 7);
    } else {
      r0 = _mm_loadu_si128(src + 0), r1 = _mm_loadu_si128(src + 1), r2 = _mm_loadu_si128(src + 2);
      r3 = _mm_loadu_si128(src + 3), r4 = _mm_loadu_si128(src + 4), r5 = _mm_loadu_si128(src + 5);
      r6 = _mm_loadu_si128(src + 6), r7 = _mm_loadu_si128(src + 7);
    }
    _mm_store_si128(dst + 0, r0), _mm_store_si128(dst + 1, r1), _mm_store_si128(dst + 2, r2);
    _mm_store_si128(dst + 3, r3), _mm_store_si128(dst + 4, r4), _mm_store_si128(dst + 5, r5);
    _mm_store_si128(dst + 6, r6), _mm_store_si128(dst + 7, r7);
  }
  return done;
}

template <size_t kAlign, bool kPrefetch>
void* vectorCopy(void* destination, const void* source, size_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  // Bytes needed to reach the next aligned destination: an address ending in 5 with 16-byte
  // alignment gives 11, and an aligned one gives 0. The head is at most kAlign - 1, so callers
  // must pass a larger count or count - head would wrap; their size thresholds ensure that.
  size_t head = (kAlign - (reinterpret_cast<uintptr_t>(d) & (kAlign - 1))) & (kAlign - 1);
  pvCmmqsCopyPlain(d, s, head);
  size_t done = head + copyBlocks<kPrefetch>(d + head, s + head, count - head);
  pvCmmqsCopyPlain(d + done, s + done, count - done);
  return destination;
}

}  // namespace

void* CDECLCALL pvCmmqsCopyVector16(void* destination, const void* source, size_t count) {
  if (count <= 512) return pvCmmqsCopyPlain(destination, source, count);
  return vectorCopy<16, false>(destination, source, count);
}

void* CDECLCALL pvCmmqsCopyVector32(void* destination, const void* source, size_t count) {
  if (count < 256) return pvCmmqsCopyPlain(destination, source, count);
  return vectorCopy<32, true>(destination, source, count);
}

void vCmmqsSelectBlockCopy(ULONG capabilityBits) {
  // The 16-byte variant wins when both capability bits are set, and the plain copy serves when
  // neither is.
  if (capabilityBits & CMMQS_COPY_CAP_VECTOR16)
    g_pfnCmmqsBlockCopy = pvCmmqsCopyVector16;
  else if (capabilityBits & CMMQS_COPY_CAP_VECTOR32)
    g_pfnCmmqsBlockCopy = pvCmmqsCopyVector32;
  else
    g_pfnCmmqsBlockCopy = pvCmmqsCopyPlain;
}
