// The immediate-index draw of both layers.
#include "hwl/draw_immediate.h"

#include <cstring>

#include "core/cmdbuf.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl/draw_common.h"
#include "win/status.h"

// The front end's buffer locks.
PVOID pSurfLock(DeviceRecord* device, BufRecord* record, BufLockRequest* request);
void vSurfUnlockRange(ULONG used, D3dContext* context, BufRecord* record);

namespace {

constexpr ULONG kPktPrimType = 0xC0016800, kPrimTypeReg = 0x256, kPktIndexType = 0xC0002A00;
constexpr ULONG kPktNumInstances = 0xC0002F00, kPktDrawImmediate = 0xC0002E00;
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
bool bMakeRoom(CmdBuf* cb, ULONG dwords, ULONG relocs) {
  if (bCmdBufHasRoom(cb, dwords, relocs)) return true;
  vCmdBufSubmit(cb);
  vCmdBufBegin(cb, TRUE);
  return bCmdBufHasRoom(cb, dwords, relocs);
}
ULONG* pWritePreamble(ULONG* p, ULONG type, ULONG indexType, ULONG instances) {
  p[0] = kPktPrimType;
  p[1] = kPrimTypeReg;
  p[2] = type;
  p[3] = kPktIndexType;
  p[4] = indexType;
  p[5] = kPktNumInstances;
  p[6] = instances;
  return p + 7;
}
void vReleaseIndexLock(D3dContext* c) { vSurfUnlockRange(0, c, c->Index.pBuffer); }

}  // namespace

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
  if (kind == 5) {
    std::memcpy(pivot, src, s);
    src += s;
  }
  const ULONG step = kind == 1 ? 4 : S;
  const ULONG type = kind == 1 ? 4 : f.pulPrimTypes[kind];
  const ULONG g = (s == 2 && U > 1) ? (2 * U + 3) >> 2 : 0;
  const ULONG padFlag = g ? 1 : 0;
  auto window = [&] { return cb->pulCur ? (cb->ulLeft < kWindow ? cb->ulLeft : kWindow) : 0; };
  // e: primitives a packet carries; d: instances a packet carries.
  ULONG e = 0, d = U;
  ULONG v = window();
  if (v > g + 13) {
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
    if (B > static_cast<ULONGLONG>(U) * F && g < A) {
      e = static_cast<ULONG>((B / U - F) / step + 1);
      d = U;
    } else {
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
      if (kind == 3 && a < left) a &= ~1u;
      ULONG C = ulHwlIndexCount(kind, a);
      ULONG pad = 0;
      if (quadLines) C *= 2;
      else if ((C & 1) && s == 2 && n > 1) pad = 2;
      const ULONG D = C * s;
      const ULONG E = static_cast<ULONG>((static_cast<ULONGLONG>(n) * (D + pad) + 3) / 4);
      if (!bMakeRoom(cb, E + kPreamble, 0)) {
        left = 0;
        drawn = U;
        break;
      }
      ULONG* p = pWritePreamble(cb->pulCur, type, s == 4 ? 1 : 0, n);
      p[0] = kPktDrawImmediate | (E + 1) << 16;
      p[1] = C;
      p[2] = ulInitiator(c, 1);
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
      cur += kind == 5 ? D - s - T * s : kind == 1 ? 4 * a * s : D - T * s;
      left -= a;
    }
    drawn += n;
  }
  if (moved) f.pfnRestoreInstances(c);
  vReleaseIndexLock(c);
  return S_OK;
}

