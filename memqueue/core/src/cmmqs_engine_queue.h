// Engine queues of the auxiliary engines (Vidblk, IDCT, AVP, DRMDMA): the sizes their rings and
// indirect-buffer heaps start from and how a size that does not fit is tried again.
#pragma once
#include "cmmqs_objects.h"

enum : ULONG {
  CMMQS_QUEUE_VIDBLK = 1,
  CMMQS_QUEUE_IDCT = 2,
  CMMQS_QUEUE_AVP = 3,
  CMMQS_QUEUE_DRMDMA = 4,
};

constexpr ULONG CMMQS_RING_SIZE_MIN = 128;
constexpr ULONG CMMQS_RING_SIZE_MAX = 0x2000000;
constexpr ULONG CMMQS_RING_SIZE_DEFAULT = 0x10000;
constexpr ULONG CMMQS_DRMDMA_RING_SIZE_MAX = 0x10000;
constexpr ULONG CMMQS_IB_SIZE_DEFAULT = 0x40000;

// The base rule: a power of two between 128 and 0x2000000 bytes, the largest not above the size;
// `exponent` (7 to 25) receives its power.
ULONG ulCmmqsNormalizeRingSize(ULONG size, ULONG* exponent);
// The DRMDMA rule: at most 0x10000 bytes, rounded up to a power of two.
ULONG ulCmmqsNormalizeDrmdmaRingSize(ULONG size, ULONG* exponent);
// The sizes set-up starts from: a ring below 4096 bytes takes 0x10000 (DRMDMA's configured size
// of 15 or less too), an indirect-buffer heap of 4095 bytes or less takes 0x40000.
ULONG ulCmmqsStartRingSize(ULONG configured);
ULONG ulCmmqsDrmdmaConfiguredRingSize(ULONG configured);
ULONG ulCmmqsStartIbSize(ULONG configured);

// Tries `place` with the size, halving it after each refusal while it stays above `floor`; the
// size that was placed, or 0. Indirect-buffer heaps stop above 4095, rings above 8191.
constexpr ULONG CMMQS_IB_HALVING_FLOOR = 4095;
constexpr ULONG CMMQS_RING_HALVING_FLOOR = 8191;
ULONG ulCmmqsPlaceHalving(ULONG size, ULONG floor, bool (*place)(void* context, ULONG size), void* context);
