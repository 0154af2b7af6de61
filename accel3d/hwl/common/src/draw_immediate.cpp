// The immediate-index draw of both layers.
#include "hwl/draw_immediate.h"

#include <cstring>

#include "core/cmdbuf.h"
#include "core/packet_writers.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl/draw_common.h"
#include "win/status.h"

// The front end's buffer and stream locks.
PVOID pSurfLock(DeviceRecord* device, BufRecord* record, BufLockRequest* request);
void vSurfUnlockRange(ULONG used, D3dContext* context, BufRecord* record);
PVOID pSurfLockRange(ULONG bytes, BufRecord* record, D3dContext* context, ULONGLONG* gpuAddress);
void vStreamsLockBound(D3dContext* context);
void vStreamsUnlockBound(D3dContext* context);
BOOL bBufIsDriverRing(const BufRecord* record);
BufRecord* pCtxEdgeLineBuffer(D3dContext* context, ULONG bytes);

namespace {

constexpr ULONG kPktDrawImmediate = 0xC0002E00;
// Dwords of a buffer the path considers, and those kept for the preamble.
constexpr ULONG kWindow = 16386, kPreamble = 10;

bool bTess(const D3dContext* c) { return (c->ulFlags & CTX_FLAG_TESSELLATION) != 0; }
bool bQuad(const D3dContext* c) { return (c->ulFlags & CTX_FLAG_QUAD_PATCH) != 0; }
ULONG ulInitiator(const D3dContext* c, ULONG base) { return base | (bTess(c) ? 4 : 0); }
bool bIndexSizeOk(ULONG s) { return s == 2 || s == 4; }
bool bIndexRangeOk(const D3dContext* c, ULONGLONG bytes) {
  const BufRecord* b = c->Index.pBuffer;
  return b && static_cast<ULONGLONG>(c->Index.ulOffset) + bytes <= b->ulSize;
}
ULONGLONG ullIndexBytes(ULONG kind, ULONG prims, ULONG s) { return ullHwlIndexBytes(kind, prims, s); }
void vReleaseIndexLock(D3dContext* c) { vSurfUnlockRange(0, c, c->Index.pBuffer); }
ULONG ulHandleOf(const BufRecord* b) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b->Alloc.hKmm)); }

}  // namespace

// Copies the indices into the command stream, once per instance. It first settles how many
// primitives (e) and instances (d) a packet carries, then loops over instance groups and, within
// each, over pieces of the primitives. Unusable input, a failed lock or a lack of room ends the
// draw with S_OK. Once the index buffer is locked, every way out must release it.
HRESULT dHwlDrawImmediate(const HwlImmediateFamily& f, D3dContext* c, ULONG kind, ULONG primitives) {
  if (kind >= HWL_DRAW_KINDS || primitives == 0) return S_OK;
  BufRecord* ib = c->Index.pBuffer;
  const ULONG s = c->Index.ulStride;
  const bool quadLines = bTess(c) && bQuad(c);
  if (quadLines && kind != 7) return S_OK;
  if (!ib || !bIndexSizeOk(s)) return S_OK;
  // Quad-patch lines write every piece's index count twice over from the source.
  const ULONGLONG need = ullIndexBytes(kind, primitives, s) * (quadLines ? 2 : 1);
  if (!bIndexRangeOk(c, need)) return S_OK;
  BufLockRequest req{};
  req.ulKind = BUF_LOCK_NO_OVERWRITE;
  auto* base = static_cast<const BYTE*>(pSurfLock(c->pDevice, ib, &req));
  if (!base) return S_OK;
  CmdBuf* cb = c->pCmdBuf;
  const BYTE* src = base + c->Index.ulOffset;
  const ULONG w = s == 2 ? 2 : 1;
  const ULONG F = kHwlPrimFirstIndexCount[kind], S = kHwlPrimIndexStep[kind], T = kHwlPrimIndexOverlap[kind];
  const ULONG U = f.pfnInstances(c);
  const ULONG P = primitives;
  BYTE pivot[4] = {};
  // Every primitive of kind 5 uses the first index, so it is kept aside and written again at the
  // head of each piece.
  if (kind == 5) {
    std::memcpy(pivot, src, s);
    src += s;
  }
  const ULONG step = kind == 1 ? 4 : S;
  const ULONG type = kind == 1 ? 4 : f.pulPrimTypes[kind];
  // Dwords reserved for one 2-byte pad per instance, rounded up: 5 instances need 10 bytes, so (2
  // * 5 + 3) >> 2 = 3.
  const ULONG g = (s == 2 && U > 1) ? (2 * U + 3) >> 2 : 0;
  const ULONG padFlag = g ? 1 : 0;
  auto window = [&] { return cb->pulCur ? (cb->ulLeft < kWindow ? cb->ulLeft : kWindow) : 0; };
  // e: primitives a packet carries; d: instances a packet carries.
  ULONG e = 0, d = U;
  ULONG v = window();
  if (v > g + 13) {
    // Payload dwords times indices per dword, shared among the instances. With v = 1010, 2-byte
    // indices, one instance and kind 0, cap is 2000 and e is (2000 - 3) / 3 + 1 = 666.
    const ULONGLONG cap = static_cast<ULONGLONG>(v - 10 - g) * w / U;
    e = cap >= F ? static_cast<ULONG>((cap - F) / step + 1) : 0;
  }
  if (P > e) {
    // A buffer with anything in it is submitted: the groups are sized on a whole buffer.
    if (!bCmdBufHasRoom(cb, kWindow - 1, 0)) {
      vCmdBufSubmitCurrent(cb);
      if (!cb->pulCur) vCmdBufBegin(cb, TRUE);
    }
    v = window();
    if (v < kPreamble + g + 16) {
      vReleaseIndexLock(c);
      return S_OK;
    }
    const ULONG A = v - kPreamble;
    const ULONGLONG B = static_cast<ULONGLONG>(A - g) * w;
    auto single = [&] { return static_cast<ULONG>((static_cast<ULONGLONG>(A - padFlag) * w - F) / step + 1); };
    // Preferred plan: each packet carries all instances and a part of the primitives, if each
    // instance has room for at least one. Otherwise a packet takes the whole draw for a group of
    // instances, and failing that a part of the draw for a single instance.
    if (!f.bWholeDrawGroups && B > static_cast<ULONGLONG>(U) * F && g < A) {
      e = static_cast<ULONG>((B / U - F) / step + 1);
      d = U;
    } else {
      // W is the dwords one instance needs. 1000 primitives of kind 0 with 2-byte indices need
      // 1500, plus 1 for padding; A = 16376 then holds 10 instances, and a step rate of 4 lowers
      // that to 8 so that each group starts on a step boundary.
      const ULONGLONG W = (static_cast<ULONGLONG>(ulHwlIndexCount(kind, P)) * s + 3) / 4 + padFlag;
      d = A > W ? ulHwlRoundToStreamLcm(c, static_cast<ULONG>(A / W)) : 0;
      if (d) e = P;
      else d = 1, e = single();
    }
    // Strip pieces are trimmed to even counts: a capacity of one would never advance.
    if (kind == 3 && e < 2) d = 1, e = single();
  }
  ULONG drawn = 0;
  bool moved = false;
  while (drawn < U) {
    const ULONG n = d < U - drawn ? d : U - drawn;
    if (drawn) {
      f.pfnOffsetInstances(c, drawn);
      moved = true;
    }
    const BYTE* cur = src;
    for (ULONG left = P; left;) {
      ULONG a = left < e ? left : e;
      // Strip triangles alternate their winding, so a piece that is not the last keeps an even
      // count and the next one starts with the right facing.
      if (kind == 3 && a < left) a &= ~1u;
      ULONG C = ulHwlIndexCount(kind, a);
      // With 2-byte indices and an odd count, each instance's copy gets 2 more bytes so that the
      // next starts on a dword. Three instances of 5 indices take 3 * (10 + 2) = 36 bytes, 9
      // dwords.
      ULONG pad = 0;
      if (quadLines) C *= 2;
      else if ((C & 1) && s == 2 && n > 1) pad = 2;
      const ULONG D = C * s;
      const ULONG E = static_cast<ULONG>((static_cast<ULONGLONG>(n) * (D + pad) + 3) / 4);
      // Giving up must end both loops yet still reach the instance restore and the unlock below.
      if (!bHwlMakeDrawRoom(cb, E + kPreamble, 0)) {
        left = 0;
        drawn = U;
        break;
      }
      ULONG* p = pHwlWriteDrawPreamble(cb->pulCur, type, s == 4 ? 1 : 0, n);
      // The header's count field is the dwords after it less one: count, initiator and E index
      // dwords give E + 1. This adds three dwords to the preamble's seven, hence kPreamble.
      p[0] = kPktDrawImmediate | (E + 1) << 16;
      p[1] = C;
      p[2] = ulInitiator(c, 1);
      // Cleared first, so pad bytes and the rounded-up tail hold no stale data.
      std::memset(p + 3, 0, E * 4);
      BYTE* out = reinterpret_cast<BYTE*>(p + 3);
      for (ULONG k = 0; k < n; ++k, out += D + pad) {
        if (kind == 5) {
          std::memcpy(out, pivot, s);
          std::memcpy(out + s, cur, D - s);
        } else if (kind == 1) {
          for (ULONG t = 0; t < a; ++t) std::memcpy(out + 3 * t * s, cur + 4 * t * s, 3 * s);
        } else {
          std::memcpy(out, cur, D);
        }
      }
      cb->pulCur += E + kPreamble;
      cb->ulLeft -= E + kPreamble;
      // Steps back over the indices the next piece shares. Kind 5 also leaves out the pivot, which
      // was not read from `cur`: 4 primitives write 6 indices and advance 6 - 1 - 1 = 4. Kind 1
      // skips four source indices per primitive although three are written.
      cur += kind == 5 ? D - s - T * s : kind == 1 ? 4 * a * s : D - T * s;
      left -= a;
    }
    drawn += n;
  }
  if (moved) f.pfnRestoreInstances(c);
  vReleaseIndexLock(c);
  return S_OK;
}


// Draws the flagged edges of triangles stored as four indices, three corners and a flag word. The
// end vertices of each edge are copied to a scratch range, stream 0 is pointed at it for one
// non-indexed line draw, and then the stream and the registers are put back.
HRESULT dHwlDrawEdgeFlagLines(const HwlEdgeFlagFamily& f, D3dContext* c, ULONG primitives) {
  BufRecord* ib = c->Index.pBuffer;
  const ULONG s = c->Index.ulStride;
  ULONG* desc = f.pfnStream0Fetch(c);
  const ULONG* regs = f.pfnRegs256(c);
  if (!desc || !regs || !ib || primitives == 0 || !bIndexSizeOk(s) || !bIndexRangeOk(c, 4ull * primitives * s)) return S_OK;
  BufLockRequest req{};
  req.ulKind = BUF_LOCK_NO_OVERWRITE;
  auto* base = static_cast<const BYTE*>(pSurfLock(c->pDevice, ib, &req));
  if (!base) return S_OK;
  const BYTE* src = base + c->Index.ulOffset;
  vStreamsLockBound(c);
  D3dStreamRecord& s0 = c->aStreams[0];
  BufRecord* vb = s0.pBuffer;
  const ULONG stride = s0.ulStride * 4;
  // Worst case of three edges with two vertices each: 100 triangles of 32-byte vertices reserve
  // 19200 bytes.
  const ULONGLONG rangeBytes = 6ull * primitives * stride;
  ULONGLONG gpu = 0;
  BYTE* range = nullptr;
  // The lines go where only the driver writes: the free tail of stream 0's buffer when that is one of
  // the driver's rings with room (no wrap, which would discard what this draw reads), else the
  // context's own line ring. An application's buffer is never written.
  BufRecord* lines = nullptr;
  if (vb && s0.pvLocked && stride && rangeBytes <= 0xFFFFFFFFull) {
    const auto bytes = static_cast<ULONG>(rangeBytes);
    if (bBufIsDriverRing(vb) && vb->ulFreeBytes >= bytes) {
      lines = vb;
      range = static_cast<BYTE*>(pSurfLockRange(bytes, vb, c, &gpu));
    }
    if (!range) {
      lines = pCtxEdgeLineBuffer(c, bytes);
      range = lines ? static_cast<BYTE*>(pSurfLockRange(bytes, lines, c, &gpu)) : nullptr;
    }
  }
  HRESULT result = S_OK;
  // Fails only when stream 0 was usable but no range could be had; an unusable stream draws
  // nothing and answers S_OK.
  if (vb && s0.pvLocked && stride && !range) result = E_OUTOFMEMORY;
  if (range) {
    // Vertices are read only inside stream 0's buffer. An index counts from the base vertex, a
    // whole vertex of stride bytes each, not from four bytes per base vertex.
    const LONGLONG first = 4ll * s0.ulOffset + static_cast<LONGLONG>(c->lBaseVertex) * stride;
    const ULONGLONG limit = vb->ulSize;
    const BYTE* vertices = static_cast<const BYTE*>(s0.pvLocked);
    auto index = [&](ULONG t, ULONG k) -> ULONG {
      const BYTE* at = src + (4 * t + k) * s;
      if (s == 2) {
        USHORT v;
        std::memcpy(&v, at, 2);
        return v;
      }
      ULONG v;
      std::memcpy(&v, at, 4);
      return v;
    };
    // Signed 64-bit arithmetic, so a negative base vertex gives a negative offset that is rejected
    // instead of wrapping.
    auto inside = [&](ULONG i) {
      const LONGLONG at = first + static_cast<LONGLONG>(i) * stride;
      return at >= 0 && static_cast<ULONGLONG>(at) + stride <= limit;
    };
    // Two corners and the flag bit of the edge between them: flags 0x500 draw edges 0-1 and 0-2
    // but not 1-2.
    static const ULONG kEdge[3][3] = {{0, 1, 0x100}, {1, 2, 0x200}, {0, 2, 0x400}};
    ULONG count = 0;
    for (ULONG t = 0; t < primitives; ++t) {
      const ULONG flags = index(t, 3);
      for (const ULONG* e : kEdge) {
        const ULONG i0 = index(t, e[0]), i1 = index(t, e[1]);
        if (!(flags & e[2]) || !inside(i0) || !inside(i1)) continue;
        std::memcpy(range + 2 * count * stride, vertices + first + static_cast<LONGLONG>(i0) * stride, stride);
        std::memcpy(range + (2 * count + 1) * stride, vertices + first + static_cast<LONGLONG>(i1) * stride, stride);
        ++count;
      }
    }
    // Runs even with no edges, to end the lock, and passes the bytes really written in place of
    // the worst case.
    vSurfUnlockRange(2 * count * stride, c, lines);
    if (count) {
      // The descriptor is the context's own, so its three words are saved and emitted again after
      // the draw; later draws would otherwise fetch from the line range.
      const ULONG saved[3] = {desc[0], desc[1], desc[2]};
      desc[0] = static_cast<ULONG>(gpu);
      desc[1] = 2 * count * stride - 1;
      desc[2] = (desc[2] & ~0xFFu) | static_cast<ULONG>(gpu >> 32 & 0xFF);
      f.pfnEmitStream0(c, ulHandleOf(lines), desc);
      // The lines were copied from the base vertex on: the range's vertices start at index 0.
      vEmitCtxRegs256_258(c->pCmdBuf, 2 * count - 1, 0, 0, nullptr, nullptr);
      f.pfnDrawAuto(c, 8, count, 2 * count);
      desc[0] = saved[0], desc[1] = saved[1], desc[2] = saved[2];
      f.pfnEmitStream0(c, ulHandleOf(vb), desc);
      vEmitCtxRegs256_258(c->pCmdBuf, regs[0], regs[1], regs[2], nullptr, nullptr);
    }
  }
  vReleaseIndexLock(c);
  vStreamsUnlockBound(c);
  return result;
}
