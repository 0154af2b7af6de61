// The three fast processor copies that the copy-engine set-up may install. Each cuts the count into a
// head that aligns the destination, whole blocks and a tail (the plans below, which the tests read
// too); every part copies front to back, as the manager relies on for a destination well past its
// source.
#include <emmintrin.h>
#include <mmintrin.h>
#include <xmmintrin.h>

#include "bc_private.h"

namespace {

// BcSsePlan compares with less-than and BcSseAlignedPlan with less-or-equal, so a copy of exactly
// 512 bytes gets blocks from the first and is all tail in the second.
constexpr ULONG kSseThreshold = 512;
constexpr ULONG kSseBlock = 128;
constexpr ULONG kStreamSmall = 64;
constexpr ULONG kStreamBlock = 64;
constexpr ULONG kStreamNoAlignFirst = 32769, kStreamNoAlignLast = 65536;
constexpr ULONG kStreamNonTemporalBlocks = 1024;
constexpr ULONG kStreamGroupedBlocks = 3152;
constexpr ULONG kStreamGroup = 128;  // blocks: 8 KB
constexpr ULONG kStreamPrefetchAhead = 568;

// Dwords, then the last 0-3 bytes, front to back.
void Ordinary(BYTE*& d, const BYTE*& s, ULONG count) {
  // Both pointers are references and move with the copy, so the next part starts where this one
  // stopped. The fixed-size memcpy calls let either address be unaligned.
  for (; count >= 4; count -= 4, d += 4, s += 4) {
    ULONG v;
    __builtin_memcpy(&v, s, 4);
    __builtin_memcpy(d, &v, 4);
  }
  for (; count; --count) *d++ = *s++;
}

// The stores need d on a 16-byte boundary and fault otherwise. Both SSE plans provide that through
// their head, or ask for no blocks at all. The source may have any alignment, which is tested once
// because steps of 128 don't change it.
void SseBlocks(BYTE*& d, const BYTE*& s, ULONG blocks, bool prefetch) {
  const bool aligned = (reinterpret_cast<uintptr_t>(s) & 15) == 0;
  for (ULONG b = 0; b < blocks; ++b, d += kSseBlock, s += kSseBlock) {
    if (prefetch) _mm_prefetch(reinterpret_cast<const char*>(s + kSseBlock), _MM_HINT_NTA);
    __m128i v[8];
    for (int i = 0; i < 8; ++i) {
      const auto* from = reinterpret_cast<const __m128i*>(s + 16 * i);
      v[i] = aligned ? _mm_load_si128(from) : _mm_loadu_si128(from);
    }
    for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(d + 16 * i), v[i]);
  }
}

void StreamBlock(BYTE* d, const BYTE* s, bool nonTemporal) {
  for (int i = 0; i < 8; ++i) {
    __m64 v;
    __builtin_memcpy(&v, s + 8 * i, 8);
    if (nonTemporal) {
      _mm_stream_pi(reinterpret_cast<__m64*>(d + 8 * i), v);
    } else {
      __builtin_memcpy(d + 8 * i, &v, 8);
    }
  }
}

}  // namespace

BcCopyPlan BcSsePlan(ULONG destination, ULONG count) {
  if (count < kSseThreshold) return {0, 0, kSseBlock, count};
  // A destination ending in 0x05 gives a head of 27. With a count of 1000 that leaves 973 bytes: 7
  // blocks and a tail of 77. The threshold keeps count above the largest head, so rest can't wrap.
  const ULONG head = (0u - destination) & 31;
  const ULONG rest = count - head;
  return {head, rest / kSseBlock, kSseBlock, rest % kSseBlock};
}

BcCopyPlan BcSseAlignedPlan(ULONG destination, ULONG count) {
  if (count <= kSseThreshold) return {0, 0, kSseBlock, count};
  // An aligned destination gets a head of 16, not 0, which still leaves it aligned; one ending in
  // 5 gets 11.
  const ULONG head = 16 - (destination & 15);
  const ULONG rest = count - head;
  return {head, rest / kSseBlock, kSseBlock, rest % kSseBlock};
}

BcCopyPlan BcStreamPlan(ULONG destination, ULONG count) {
  if (count < kStreamSmall) return {0, 0, kStreamBlock, count};
  // Counts from 32769 to 65536 go without a head: 40000 bytes become 625 blocks and no tail,
  // whatever the destination.
  const bool skipAlign = count >= kStreamNoAlignFirst && count <= kStreamNoAlignLast;
  const ULONG head = skipAlign ? 0 : (0u - destination) & 7;
  const ULONG rest = count - head;
  return {head, rest / kStreamBlock, kStreamBlock, rest % kStreamBlock};
}

void* pBcCopySse(void* destination, const void* source, ULONG count) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  _mm_prefetch(static_cast<const char*>(source), _MM_HINT_NTA);
  const BcCopyPlan plan = BcSsePlan(static_cast<ULONG>(reinterpret_cast<uintptr_t>(d)), count);
  Ordinary(d, s, plan.head);
  SseBlocks(d, s, plan.blocks, true);
  Ordinary(d, s, plan.tail);
  return destination;
}

void* pBcCopySseAligned(void* destination, const void* source, ULONG count) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  const BcCopyPlan plan = BcSseAlignedPlan(static_cast<ULONG>(reinterpret_cast<uintptr_t>(d)), count);
  Ordinary(d, s, plan.head);
  SseBlocks(d, s, plan.blocks, false);
  Ordinary(d, s, plan.tail);
  return destination;
}

void* pBcCopyStream(void* destination, const void* source, ULONG count) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  const BcCopyPlan plan = BcStreamPlan(static_cast<ULONG>(reinterpret_cast<uintptr_t>(d)), count);
  Ordinary(d, s, plan.head);
  ULONG blocks = plan.blocks;
  // Decided once from the full block count (1024 blocks are 64 KB), so the blocks left over after
  // the groups are streamed too.
  const bool nonTemporal = blocks >= kStreamNonTemporalBlocks;
  if (blocks >= kStreamGroupedBlocks) {
    // With 3152 blocks this runs 24 times and leaves 80 for the loop below.
    for (; blocks >= kStreamGroup; blocks -= kStreamGroup) {
      // Bring the group's source into the cache, last line first, then stream it out.
      volatile BYTE touch = 0;
      // The offset runs from 8064 down to 0 and must be signed, or the test for the end would
      // never fail. The volatile sum keeps the reads from being dropped.
      for (LONG off = kStreamGroup * kStreamBlock - 128; off >= 0; off -= 128) touch = touch + s[off];
      for (ULONG b = 0; b < kStreamGroup; ++b, d += kStreamBlock, s += kStreamBlock) StreamBlock(d, s, true);
    }
  }
  for (; blocks; --blocks, d += kStreamBlock, s += kStreamBlock) {
    if (!nonTemporal) _mm_prefetch(reinterpret_cast<const char*>(s + kStreamPrefetchAhead), _MM_HINT_NTA);
    StreamBlock(d, s, nonTemporal);
  }
  // The __m64 values live in registers shared with x87, so floating-point code run later would
  // break without this.
  _mm_empty();
  Ordinary(d, s, plan.tail);
  // Streaming stores are weakly ordered; the fence puts them ahead of any store the caller makes
  // next.
  _mm_sfence();
  return destination;
}
