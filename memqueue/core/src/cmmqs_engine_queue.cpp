#include "cmmqs_engine_queue.h"

namespace {

ULONG log2Floor(ULONG v) {
  ULONG e = 0;
  while (v >>= 1) ++e;
  return e;
}

}  // namespace

ULONG ulCmmqsNormalizeRingSize(ULONG size, ULONG* exponent) {
  ULONG e = size < CMMQS_RING_SIZE_MIN ? 7 : size > CMMQS_RING_SIZE_MAX ? 25 : log2Floor(size);
  if (exponent) *exponent = e;
  return 1u << e;
}

ULONG ulCmmqsNormalizeDrmdmaRingSize(ULONG size, ULONG* exponent) {
  if (size > CMMQS_DRMDMA_RING_SIZE_MAX) size = CMMQS_DRMDMA_RING_SIZE_MAX;
  ULONG e = size <= 1 ? 0 : log2Floor(size - 1) + 1;
  if (exponent) *exponent = e;
  return 1u << e;
}

ULONG ulCmmqsStartRingSize(ULONG configured) { return configured < 4096 ? CMMQS_RING_SIZE_DEFAULT : configured; }
ULONG ulCmmqsDrmdmaConfiguredRingSize(ULONG configured) {
  return configured <= 15 ? CMMQS_RING_SIZE_DEFAULT : configured;
}
ULONG ulCmmqsStartIbSize(ULONG configured) { return configured <= 4095 ? CMMQS_IB_SIZE_DEFAULT : configured; }

ULONG ulCmmqsPlaceHalving(ULONG size, ULONG floor, bool (*place)(void* context, ULONG size), void* context) {
  for (; size > floor; size /= 2)
    if (place(context, size)) return size;
  return 0;
}
