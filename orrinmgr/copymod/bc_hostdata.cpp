// The inline-data upload: eight register writes and a port header, then the source rows in place, all
// inside the caller's command space.
#include <cstring>

#include "bc_private.h"

namespace {

constexpr ULONG kHeaderDwords = kBcHostDataHeaderBytes / 4;
constexpr ULONG kHeaderRoom = 72;

}  // namespace

ULONG ulBcHostDataHeader(const BcHostDataRequest* q, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  ULONG block = 0;
  if (ULONG r = ulBcBlockParam(q->format, &block)) return r;
  if (q->rotation < 1 || q->rotation > 4) return kBcBadTiling;
  if (*cmdBytesRef < kHeaderRoom) return kBcNoCommandSpace;
  const ULONG words[kHeaderDwords] = {
      0x051B, (block << 8) | 0x53CC30FA,
      0x0501, q->destination,
      0x0502, q->destinationPitch,
      0x05C0, q->rotation - 1,
      0x05BB, (q->position[0] & 0x3FFF) << 16 | (q->position[1] & 0x3FFF),
      0x05BC, (q->size[0] & 0x3FFF) << 16 | (q->size[1] & 0x7FFF),
      0x050E, (q->clip[0] & 0x3FFF) << 16 | (q->clip[1] & 0x3FFF),
      0x050F, (q->clip[3] & 0x3FFF) << 16 | (q->clip[2] & 0x3FFF),
      (q->packetDwords - 1) << 16 | 0x85F9,
  };
  std::memcpy(*cmdPtrRef, words, sizeof words);
  *cmdPtrRef += sizeof words;
  *cmdBytesRef -= sizeof words;
  return kBcOk;
}

ULONG ulBcHostData(void* request, void*, const void* source, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  if (!request || !cmdPtrRef || !*cmdPtrRef || !cmdBytesRef) return kBcBadArgument;
  const auto* q = static_cast<const BcHostDataRequest*>(request);
  // The port header announces packetDwords: rows that add up to another count would leave the
  // stream misread after them.
  if (q->packetDwords == 0 || q->packetDwords > 0x4000 ||
      static_cast<ULONGLONG>(q->rows) * q->rowDwords != q->packetDwords || (q->rows && !source)) {
    return kBcBadArgument;
  }
  BYTE* const entryPtr = *cmdPtrRef;
  const ULONG entryBytes = *cmdBytesRef;
  if (ULONG r = ulBcHostDataHeader(q, cmdPtrRef, cmdBytesRef)) return r;
  const BYTE* from = static_cast<const BYTE*>(source);
  const ULONG rowBytes = q->rowDwords * 4;
  for (ULONG row = 0; row < q->rows; ++row) {
    if (*cmdBytesRef < rowBytes) {
      *cmdPtrRef = entryPtr;
      *cmdBytesRef = entryBytes;
      return kBcNoCommandSpace;
    }
    if (q->copy) {
      q->copy(*cmdPtrRef, from, rowBytes);
    } else {
      std::memcpy(*cmdPtrRef, from, rowBytes);
    }
    // The rows stay behind the header: the caller's next command goes after them.
    *cmdPtrRef += rowBytes;
    *cmdBytesRef -= rowBytes;
    from += q->sourcePitch;
  }
  return kBcOk;
}
