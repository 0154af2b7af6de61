// The request entry (offset 272 of the interface table): function code, input and output.
#include <cstring>

#include "miniport_internal.h"
#include "win/status.h"

namespace sim {
namespace {

template <typename T>
void put(BYTE* p, ULONG offset, T value) {
  std::memcpy(p + offset, &value, sizeof value);
}

// Rows of the memory report, one per pool id, at 0x40 + 0x40 * id.
constexpr ULONG kRowBase = 0x40;
constexpr ULONG kRowStride = 0x40;
constexpr ULONG kRowSize = 0x30;
constexpr ULONG kPoolFrameBuffer = 1;
constexpr ULONG kPoolInvisibleFrameBuffer = 2;
constexpr ULONG kPoolGartUswc = 3;
constexpr ULONG kPoolGartCacheable = 6;

}  // namespace

// Local memory is split into a visible and an invisible half; non-local memory into the two
// GART apertures.
ULONG Miniport::MemoryReport(BYTE* out) {
  std::memset(out, 0, kMemoryReportSize);
  put<ULONG>(out, 0, kMemoryReportSize);
  ULONGLONG local = board_.localMemoryBytes;
  ULONGLONG nonLocal = board_.nonLocalMemoryBytes;
  ULONGLONG uswc = nonLocal / 2;
  ULONGLONG cacheable = nonLocal - uswc;
  put<ULONGLONG>(out, 0x18, uswc);
  put<ULONGLONG>(out, 0x20, uswc);
  put<ULONGLONG>(out, 0x28, cacheable);
  put<ULONGLONG>(out, kRowBase + kRowStride * kPoolFrameBuffer + kRowSize, local / 2);
  put<ULONGLONG>(out, kRowBase + kRowStride * kPoolInvisibleFrameBuffer + kRowSize, local - local / 2);
  put<ULONGLONG>(out, kRowBase + kRowStride * kPoolGartUswc + kRowSize, uswc);
  put<ULONGLONG>(out, kRowBase + kRowStride * kPoolGartCacheable + kRowSize, cacheable);
  return kMiniportSuccess;
}

ULONG Miniport::Request(ULONG function, void* in, ULONG inSize, void* out, ULONG outSize) {
  switch (function) {
    case kFnMemoryReport:
      if (!out || outSize != kMemoryReportSize) return ERROR_INVALID_PARAMETER;
      return MemoryReport(static_cast<BYTE*>(out));
    case kFnQuery15: {
      if (!in || inSize != 4 || !out || outSize != 24) return ERROR_INVALID_PARAMETER;
      ULONG value;
      std::memcpy(&value, in, 4);
      auto* o = static_cast<BYTE*>(out);
      std::memset(o, 0, 24);
      put<ULONG>(o, 0, 24);
      put<ULONG>(o, 4, value);
      return kMiniportSuccess;
    }
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

}  // namespace sim
