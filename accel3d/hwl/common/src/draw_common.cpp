/*
 * Does the index arithmetic for splitting draws and writes the packets that precede one. Three
 * tables, indexed by draw kind, give the indices of the first primitive, those each further
 * primitive adds, and those neighbouring pieces share. A caller picks a piece size, makes room in
 * the command buffer, writes the preamble and moves on by the piece's advance. The last table
 * entry, 0, belongs to no kind.
 */
#include "core/cmdbuf.h"
#include "hwl/draw_common.h"

#include "d3d/d3d_context.h"

const ULONG kHwlPrimFirstIndexCount[HWL_DRAW_KINDS + 1] = {3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 1, 0};
const ULONG kHwlPrimIndexStep[HWL_DRAW_KINDS + 1] = {3, 3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 1, 0};
const ULONG kHwlPrimIndexOverlap[HWL_DRAW_KINDS + 1] = {0, 0, 0, 2, 2, 1, 1, 0, 0, 1, 1, 0, 0};

ULONG ulHwlIndexCount(ULONG kind, ULONG n) {
  if (kind >= HWL_DRAW_KINDS || n == 0) return 0;
  const ULONGLONG c = kHwlPrimFirstIndexCount[kind] + static_cast<ULONGLONG>(n - 1) * kHwlPrimIndexStep[kind];
  return c > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(c);
}

namespace {
ULONGLONG ullGcd(ULONGLONG a, ULONGLONG b) {
  while (b) {
    const ULONGLONG r = a % b;
    a = b;
    b = r;
  }
  return a;
}
}  // namespace

// Answers the largest multiple of all instanced step rates that is not above n, or 0 when there is
// none. Rates 2 and 3 have the multiple 6: n = 20 gives 18, n = 5 gives 0.
ULONG ulHwlRoundToStreamLcm(const D3dContext* context, ULONG n) {
  constexpr ULONG kInstancedInUse = STREAM_FLAG_USED | STREAM_FLAG_INSTANCED;
  ULONGLONG l = 0;
  ULONG inUse = context->ulStreamsUsed;
  for (ULONG i = 0; i < D3D_STREAMS && inUse; ++i) {
    const D3dStreamRecord& s = context->aStreams[i];
    if (!(s.ulFlags & STREAM_FLAG_USED)) continue;
    --inUse;
    // A step rate of 0 counts as not instanced.
    if ((s.ulFlags & kInstancedInUse) != kInstancedInUse || s.ulDivider == 0) continue;
    const ULONGLONG r = s.ulDivider;
    if (l == 0) l = r;
    else if (r != l) l = l / ullGcd(l > r ? l : r, l > r ? r : l) * r;
    // Folded in 64 bits and stopped once past n, so the multiple never wraps to a zero divisor.
    if (l > n) return 0;
  }
  if (l == 0) return n;
  return static_cast<ULONG>(l * (n / l));
}

// When the rest is under two full pieces it is halved, which avoids a tiny last piece: r = 100, m
// = 60 gives 50, trimmed to 48 for kind 0. Kind 5 answers 0, as it cannot be split by an advance
// alone.
ULONG ulHwlIndexedPiece(ULONG kind, ULONG r, ULONG m) {
  if (kind >= HWL_DRAW_KINDS || r == 0 || m == 0) return 0;
  if (r <= m) return r;
  if (kind == 5) return 0;
  ULONG n = r - m < m ? r / 2 : m;
  // Trimmed for the hardware's piece sizes; never to nothing.
  const ULONG trimmed = kind == 3 ? n & ~1u : kind == 0 ? n & ~3u : n;
  if (trimmed) n = trimmed;
  return n;
}

// Needs n of at least 1 and a valid kind, or the subtraction can wrap. Ten primitives of kind 3
// use 12 indices, share 2 and advance 10.
ULONGLONG ullHwlPieceAdvance(ULONG kind, ULONG n) {
  const ULONGLONG consumed = kind == 1 ? 4ull * n : ulHwlIndexCount(kind, n);
  return consumed - kHwlPrimIndexOverlap[kind];
}

ULONGLONG ullHwlIndexBytes(ULONG kind, ULONG n, ULONG s) {
  if (kind >= HWL_DRAW_KINDS || n == 0) return 0;
  if (kind == 1) return 4ull * n * s;
  return static_cast<ULONGLONG>(kHwlPrimFirstIndexCount[kind]) * s +
         static_cast<ULONGLONG>(n - 1) * kHwlPrimIndexStep[kind] * s;
}

// A submit starts a new buffer, so read pulCur only after this call. False means that even the
// fresh buffer is too small.
bool bHwlMakeDrawRoom(CmdBuf* cb, ULONG dwords, ULONG relocs) {
  if (bCmdBufHasRoom(cb, dwords, relocs)) return true;
  vCmdBufSubmit(cb);
  vCmdBufBegin(cb, TRUE);
  return bCmdBufHasRoom(cb, dwords, relocs);
}

ULONG* pHwlWriteDrawPreamble(ULONG* p, ULONG type, ULONG indexType, ULONG instances) {
  constexpr ULONG kPktPrimType = 0xC0016800, kPrimTypeReg = 0x256, kPktIndexType = 0xC0002A00;
  constexpr ULONG kPktNumInstances = 0xC0002F00;
  p[0] = kPktPrimType;
  p[1] = kPrimTypeReg;
  p[2] = type;
  p[3] = kPktIndexType;
  p[4] = indexType;
  p[5] = kPktNumInstances;
  p[6] = instances;
  return p + 7;
}
