// Vertex-input, vertex-output and fog computations both families share.
#include "hwl/vertex_common.h"

#include <cmath>
#include <cstring>

#include "d3d/d3d_buffer.h"
#include "il/il_buffer.h"

namespace {

constexpr ULONG kNotWritten = 8;
constexpr BYTE kNoSemantic = 0xFF;

// From 3.0 an output register's components may carry declarations of their own.
BYTE bDeclaredOutputSemantic(const VsObject* vs, ULONG reg, ULONG component) {
  if (!vs) return kNoSemantic;
  const ULONG n = vs->ulOutputCount < VS_MAX_IO ? vs->ulOutputCount : VS_MAX_IO;
  for (ULONG k = 0; k < n; ++k) {
    const ULONG w = vs->aOutputs[k].ulWord;
    if (((w >> 16) & 0xFF) != reg || !((w >> (24 + component)) & 1)) continue;
    return static_cast<BYTE>((w & 0xF) | ((w >> 8) & 0xF) << 4);
  }
  return kNoSemantic;
}

}  // namespace

void vHwlMapVertexOutputIds(const ScOutputRow20* rows, ULONG count, const VsObject* vs, ULONG version,
                            BYTE ids[40], LONG* kind4Reg) {
  std::memset(ids, kNoSemantic, 40);
  *kind4Reg = -1;
  const bool below3 = (version & 0xFFFF) < 0x300;
  for (ULONG k = 0; k < count; ++k) {
    const ScOutputRow20& row = rows[k];
    if (row.kind == 0 || row.kind == 1) continue;
    // The fog is a parameter export too: the pixel program's fog input finds it by its id.
    if (row.kind == 4 && below3) *kind4Reg = row.reg;
    if (row.semanticIndex > 9) continue;
    for (ULONG c = 0; c < 4; ++c) {
      if (row.select[c] == kNotWritten) continue;
      BYTE semantic;
      if (below3) {
        ULONG index = 0;
        const ULONG usage = ulIlMapRegister(row.reg, version, &index, row.kind);
        semantic = static_cast<BYTE>((usage & 0xF) | (index & 0xF) << 4);
      } else {
        semantic = bDeclaredOutputSemantic(vs, row.reg, c);
      }
      ids[row.semanticIndex * 4 + c] = semantic;
    }
  }
}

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
