// Vertex-input and fog computations both families share.
#include "hwl/vertex_common.h"

#include <cmath>

#include "d3d/d3d_buffer.h"

ULONGLONG ullHwlStreamAddress(const D3dStreamRecord& r, ULONG* lastByte) {
  const BufRecord* b = r.pBuffer;
  const ULONGLONG base = static_cast<ULONGLONG>(b->ulGpuHigh) << 32 | b->ulGpuBase;
  const LONGLONG offset = static_cast<LONGLONG>(static_cast<LONG>(r.ulOffset)) * 4;
  if (offset >= 0 && static_cast<ULONGLONG>(offset) <= b->ulSize) {
    *lastByte = b->ulSize - static_cast<ULONG>(offset) - 1;  // offset = size: 0xFFFFFFFF, nothing to fetch
    return base + static_cast<ULONGLONG>(offset);
  }
  // An offset outside the buffer fetches nothing rather than memory past either end.
  *lastByte = 0xFFFFFFFF;
  return base;
}

FLOAT eHwlFogLinearRecip(FLOAT start, FLOAT end) {
  start = std::fmin(start, end);
  return end == start ? 16777216.0f : 1.0f / (end - start);
}

void vHwlFogColor(ULONG argb, BOOL linearize, FLOAT rgba[4]) {
  for (ULONG k = 0; k < 3; ++k) rgba[k] = static_cast<FLOAT>(argb >> (16 - 8 * k) & 0xFF) / 255.0f;
  rgba[3] = 1.0f;
  if (linearize)
    for (ULONG k = 0; k < 3; ++k) rgba[k] = std::pow(rgba[k], 2.2f);
}

void vHwlApplyWrapToInputs(ULONG* words, ULONG count, const ULONG* wrap, ULONG wrapMask) {
  for (ULONG i = 0; i < count; ++i) {
    words[i] &= ~(0xFu << 13);
    if (!wrapMask || (words[i] & 0xF) != 5) continue;
    words[i] |= (wrap[words[i] >> 4 & 0xF] & 0xF) << 13;
  }
}
