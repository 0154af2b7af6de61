// The least behaviour of services whose words or units the device core and the front end do not
// keep yet: the surfaces' sRGB state word, the copy-request builders, the
// element-format table and the built-in application list. Weak, so the real definitions replace them.
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/numeric.h"
#include "hwl/packets.h"
#include "hwl8/blits.h"
#include "hwl8/clear.h"
#include "hwl8/flip.h"
#include "hwl8/surface.h"
#include "hwl8/context_state.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "validate_parts.h"
#include "win/status.h"

#define LATER_UNIT __attribute__((weak))

// Surfaces carry no sRGB flag and contexts no sRGB-write state yet.
LATER_UNIT BOOL bHwl8SrgbClear(D3dContext*, SurfRecord*) { return FALSE; }
LATER_UNIT BOOL bHwl8SurfaceSrgb(const SurfRecord*) { return FALSE; }

// ---- the device core's copy-request builders ----

namespace {
BltRect ShiftedRect(const RECTL& r, ULONG shift) { return {r.left >> shift, r.top, r.right >> shift, r.bottom}; }
ULONG ulVolumeOffset(const SurfRecord* s, ULONG offset) {
  return (s->ulCaps2 & 0x200000) && s->ulSlicePitch ? offset % s->ulSlicePitch : offset;
}
}  // namespace

// Rectangles by the block shifts, colour keys, the stretch filter and the byte offsets; the source's
// colour matrix is not carried until surfaces hold one.
LATER_UNIT void vHwOpDescFromBlt(const DdRectRequest* r, BltCopyRequest* q, BOOL bPresent) {
  std::memset(q, 0, sizeof(*q));
  BltCopyDesc& c = q->Desc;
  c.RectCount = 1;
  c.SrcRects = &q->SrcRect;
  c.DstRects = &q->DstRect;
  c.WriteMask = 15;
  if (r->pSrc && (r->pSrc->ulCaps & 0x200)) c.Flags |= BLT_COPY_ROTATE_SRC;
  if (r->pDst && (r->pDst->ulSurfFlags & 0x200)) c.Flags |= BLT_COPY_ROTATE_DST;
  if (r->ulFilter == RECT_FILTER_STRETCH) c.Flags |= 1u << 5;
  if (r->ulFlags & RECT_SRC_KEY) c.Flags |= 1u << 2, c.SrcColorKey = r->ulSrcKey;
  if (r->ulFlags & RECT_DST_KEY) c.Flags |= 1u << 3, c.DstColorKey = r->ulDstKey;
  if ((r->ulFlags & RECT_LINEAR_CONTENT) && bPresent) c.Flags |= 1u << 1;
  if (r->ulFlags & RECT_FLOAT_SOURCE) {
    q->SrcRect = {static_cast<LONG>(r->rSrcFloat.left), static_cast<LONG>(r->rSrcFloat.top),
                  static_cast<LONG>(r->rSrcFloat.right), static_cast<LONG>(r->rSrcFloat.bottom)};
  } else {
    q->SrcRect = ShiftedRect(r->rSrc, r->pSrc ? ulBlockShift(r->pSrc) : 0);
  }
  q->DstRect = ShiftedRect(r->rDst, r->pDst ? ulBlockShift(r->pDst) : 0);
  if (r->pSrc) c.SrcOffset.Set(ulVolumeOffset(r->pSrc, r->ulSrcOffset));
  if (r->pDst) c.DstOffset.Set(ulVolumeOffset(r->pDst, r->ulDstOffset));
}

LATER_UNIT void vHwOpDescBlockFixup(const DdRectRequest* r, BltCopyRequest* q) {
  const SurfRecord* s = r->pSrc;
  if (!s || !r->pDst) return;
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  if (!block || s->ulFormatCode == r->pDst->ulFormatCode) return;
  q->SrcRect = {r->rSrc.left, r->rSrc.top, r->rSrc.right, r->rSrc.bottom};
  q->Desc.Src.Width = s->ulWidth;
  q->Desc.Src.Height = s->ulHeight;
  q->Desc.Src.Pitch = s->ulPitch / block * 4;
  q->Desc.Src.Format = ulBltFormatBlockCode(s->ulFormatCode);
}

// Equal formats copy as themselves until the element-format table exists.
LATER_UNIT ULONG ulHwTileIndexForBpp(ULONG, ULONG hwFormat) { return hwFormat; }

// ---- what the context state, the groups and validation call of later units ----

// No built-in programs until their unit.
LATER_UNIT BOOL bHwAppInBuiltInList(ULONG) { return FALSE; }

