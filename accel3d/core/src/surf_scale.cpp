// Surface scale factors: the video image may have a surface report a smaller size while it keeps its
// memory; blits and fills that address such a surface have their coordinates scaled.
#include "core/blt.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/surf_record.h"
#include "win/status.h"

namespace {

constexpr ULONG kVideoScaleCopy = 49;
constexpr ULONG kVideoScaleTell = 50;
constexpr ULONG kFloatRectFilled = 0x80000000;
constexpr ULONG kFilterScaled = 2;

// A coordinate is taken as unsigned, scaled in floating point and truncated.
ULONG ulScaled(ULONG value, FLOAT factor) { return static_cast<ULONG>(static_cast<double>(value) * factor); }
LONG lScaled(LONG value, FLOAT factor) { return static_cast<LONG>(ulScaled(static_cast<ULONG>(value), factor)); }

bool bScaled(const SurfRecord* s) { return s && (s->ulSurfFlags2 & SURF_FLAG2_SCALED); }
// Both ends are excluded, so passing 1.0 does not scale but returns a scaled surface to its full
// size.
bool bInside(FLOAT f) { return f > 0.0f && f < 1.0f; }

void vScaleRect(RECTL& r, const SurfRecord* s) {
  r.left = lScaled(r.left, s->fScaleX);
  r.right = lScaled(r.right, s->fScaleX);
  r.top = lScaled(r.top, s->fScaleY);
  r.bottom = lScaled(r.bottom, s->fScaleY);
}

}  // namespace

// Sizes are computed from the saved original, so repeated calls do not compound: 1920 at 0.5 gives
// 960, and then 0.25 gives 480, not 240. A factor out of range or the end of playback restores the
// original.
LONG lSurfSetScale(DeviceRecord* device, SurfRecord* s, FLOAT horizontal, FLOAT vertical) {
  if (!device || !s) return E_INVALIDARG;
  // The saved size has 16 bits per side, so larger surfaces cannot be scaled. One that is already
  // scaled passed this test earlier.
  const bool fits = bScaled(s) || (s->ulWidth <= 0xFFFF && s->ulHeight <= 0xFFFF);
  if (device->Video.ulPlaybackMark && bInside(horizontal) && bInside(vertical) && fits) {
    if (!bScaled(s)) {
      s->usScaleSavedWidth = static_cast<USHORT>(s->ulWidth);
      s->usScaleSavedHeight = static_cast<USHORT>(s->ulHeight);
    }
    s->ulWidth = ulScaled(s->usScaleSavedWidth, horizontal);
    s->ulHeight = ulScaled(s->usScaleSavedHeight, vertical);
    s->ulSurfFlags2 |= SURF_FLAG2_SCALED;
    s->fScaleX = horizontal;
    s->fScaleY = vertical;
  } else if (bScaled(s)) {
    s->ulWidth = s->usScaleSavedWidth;
    s->ulHeight = s->usScaleSavedHeight;
    s->usScaleSavedWidth = s->usScaleSavedHeight = 0;
    s->fScaleX = s->fScaleY = 0.0f;
    s->ulSurfFlags2 &= ~SURF_FLAG2_SCALED;
  }
  return S_OK;
}

// Callers give coordinates in the size the surface reports. Source and destination are handled
// separately, as either or both may be scaled.
void vBltScaleRects(DeviceRecord* device, DdRectRequest* r) {
  if (!device || !r || !device->Video.ulPlaybackMark) return;
  SurfRecord* src = r->pSrc;
  SurfRecord* dst = r->pDst;
  if (bScaled(src)) {
    // The video object is told about the source only when the destination is neither the plain
    // primary nor scaled itself.
    if (dst != device->pSurfPlainPrimary && !bScaled(dst)) {
      using Fn = LONG(CDECLCALL*)(PVOID, PVOID*, ULONG, PVOID);
      auto tell = reinterpret_cast<Fn>(VideoDllEntries.entry(kVideoScaleCopy));
      if (tell && device->pVideoObjB) tell(device->pVideoObjB, &src->pVideoObject, 1, dst ? dst->pVideoObject : nullptr);
    }
    // A float rectangle the caller already filled is scaled as it is. Otherwise it is made from
    // the integer source rectangle, which itself stays unscaled.
    if (!(r->ulFlags & kFloatRectFilled)) {
      r->rSrcFloat = {static_cast<FLOAT>(static_cast<ULONG>(r->rSrc.left)), static_cast<FLOAT>(static_cast<ULONG>(r->rSrc.top)),
                      static_cast<FLOAT>(static_cast<ULONG>(r->rSrc.right)),
                      static_cast<FLOAT>(static_cast<ULONG>(r->rSrc.bottom))};
      r->ulFlags |= kFloatRectFilled;
      r->ulFilter = kFilterScaled;
    }
    r->rSrcFloat.left *= src->fScaleX;
    r->rSrcFloat.right *= src->fScaleX;
    r->rSrcFloat.top *= src->fScaleY;
    r->rSrcFloat.bottom *= src->fScaleY;
    r->ulSrcWidth = ulScaled(r->ulSrcWidth, src->fScaleX);
    r->ulSrcHeight = ulScaled(r->ulSrcHeight, src->fScaleY);
  }
  if (bScaled(dst)) {
    // The scaling filter is chosen even when only the destination is scaled.
    r->ulFilter = kFilterScaled;
    vScaleRect(r->rDst, dst);
    r->ulDstWidth = ulScaled(r->ulDstWidth, dst->fScaleX);
    r->ulDstHeight = ulScaled(r->ulDstHeight, dst->fScaleY);
  }
}

// A fill has no source, so only the rectangle and its stated size change, and no filter is
// involved.
void vFillScaleRect(DdFillRequest* r) {
  if (!r || !bScaled(r->pDst)) return;
  vScaleRect(r->rect, r->pDst);
  r->ulWidth = ulScaled(r->ulWidth, r->pDst->fScaleX);
  r->ulHeight = ulScaled(r->ulHeight, r->pDst->fScaleY);
}

// Reports a scale to the video object and remembers what was reported. The memory is updated only
// when the call returns 0 or there is nobody to tell, so a refused report is tried again on the
// next flip.
void vFlipTellScale(SurfRecord* target, DeviceRecord* device, ULONG on) {
  if (!device) return;
  VideoImageState& v = device->Video;
  using Fn = LONG(CDECLCALL*)(PVOID, PVOID, ULONG);
  auto tell = reinterpret_cast<Fn>(VideoDllEntries.entry(kVideoScaleTell));
  if (!device->pVideoObjB) tell = nullptr;
  if (on) {
    // An unchanged scale needs no second report.
    if (!target || (v.fToldScaleX == target->fScaleX && v.fToldScaleY == target->fScaleY)) return;
    ULONG request[6] = {};
    // The factors travel as raw float bits in integer words, so they are copied, not converted.
    // Words 2 and 3 stay 0.
    __builtin_memcpy(&request[0], &target->fScaleX, 4);
    __builtin_memcpy(&request[1], &target->fScaleY, 4);
    request[4] = target->ulWidth;
    request[5] = target->ulHeight;
    if (!tell || tell(device->pVideoObjB, request, 1) == 0) {
      v.fToldScaleX = target->fScaleX;
      v.fToldScaleY = target->fScaleY;
    }
    return;
  }
  // Turning scaling off resets the remembered factors, so the next scaled flip is reported even if
  // its factors are the same as before.
  if (!tell || tell(device->pVideoObjB, nullptr, 0) == 0) v.fToldScaleX = v.fToldScaleY = 0.0f;
}
