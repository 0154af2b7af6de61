// Family-8 GDI operations of the second request form (slots 109 to 116): each takes a request buffer,
// lets the device core's builder turn the GDI record into a blit-library request, adds the family's
// words and hands it to the library on the layer's blit context.
#include <algorithm>
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "hwl/helpers.h"
#include "hwl8/blits.h"
#include "hwl8/gdi.h"
#include "hwl8/hwl8.h"
#include "hwl8/surface.h"
#include "win/status.h"

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr ULONG kNoContext = 1;         // the library's generic failure
constexpr ULONG kStretchModeWord = 27;  // the stretch record's 28th word
constexpr ULONG kStretchFiltered = 102;
constexpr ULONG kFlagWord = 1, kKindWord = 2, kPassCountWord = 10;
constexpr ULONG kRotateFlag = 0x2;
constexpr ULONG kEncodeKind = 10;
constexpr ULONG kAATextBytes = 744, kPaletteBytes = 680;

BltLibHandle hBlt(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? static_cast<BltLibHandle>(p->hBltContext) : nullptr;
}
// The display rotation of the form-2 interface's display record.
ULONG ulRotation(const DeviceRecord* d) { return d->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD]; }

// The steps every slot shares: the buffer, the build, the library call on a built request, the
// full-emit mark and the release. `build` answers the builder's status; `run` the library's.
template <class Request, class Build, class Run>
HRESULT dGdiOp(DeviceRecord* d, const ULONG* gdi, ULONG bytes, HRESULT noBuffer, Build&& build, Run&& run) {
  if (!d || !gdi) return kInternalError;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, std::max<ULONG>(bytes, sizeof(Request)), &buf)) return noBuffer;
  auto* q = static_cast<Request*>(buf.pv);
  std::memset(q, 0, sizeof(Request));
  ULONG status = build(q);
  // A record the builder refused is not drawn: the library would read what was never built.
  if (status == 0) {
    BltLibHandle h = hBlt(d);
    status = h ? run(h, q) : kNoContext;
    vHwl8RequestFullEmit(d);
  }
  vHwlReleaseRequest(d, &buf);
  return dHwStatusToHresult(status);
}

}  // namespace

extern "C" {

HRESULT APIENTRY dHwl8GdiStretchBltWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltCopyRequest>(
      d, gdi, sizeof(BltCopyRequest), kInternalError,
      [&](BltCopyRequest* q) {
        const ULONG s = vGdiOpDescStretchBltWA(gdi, q);
        q->Desc.RotationOrSwizzle = ulRotation(d);
        if (gdi[kStretchModeWord] == kStretchFiltered) q->Desc.Option = 2;
        return s;
      },
      [](BltLibHandle h, BltCopyRequest* q) { return dBltLibCopy(h, &q->Desc); });
}

HRESULT APIENTRY dHwl8GdiAlphaBltWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltCopyRequest>(
      d, gdi, sizeof(BltCopyRequest), kInternalError,
      [&](BltCopyRequest* q) {
        const ULONG s = vGdiOpDescAlphaBltWA(gdi, q);
        q->Desc.RotationOrSwizzle = ulRotation(d);
        return s;
      },
      [](BltLibHandle h, BltCopyRequest* q) { return dBltLibCopy(h, &q->Desc); });
}

// In passes: each build takes as many items as one library request holds, from item `s` on.
HRESULT APIENTRY dHwl8GdiGradientFillWA(DeviceRecord* d, const ULONG* gdi) {
  if (!d || !gdi) return kInternalError;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltGradientRequest), &buf)) return E_FAIL;
  auto* q = static_cast<BltGradientRequest*>(buf.pv);
  BltLibHandle h = hBlt(d);
  ULONG status = 0;
  for (ULONG pass = 0, s = 0; pass < gdi[kPassCountWord] && status == 0; ++pass) {
    std::memset(q, 0, sizeof(*q));
    const LONG used = lGdiOpDescGradientFillWA(gdi, q, s);
    // A pass that takes no items would repeat for ever: the record is refused.
    if (used <= 0) {
      status = 3;
      break;
    }
    status = h ? dBltLibGradientFill(h, q) : kNoContext;
    s += static_cast<ULONG>(used);
  }
  if (gdi[kPassCountWord]) vHwl8RequestFullEmit(d);
  vHwlReleaseRequest(d, &buf);
  return dHwStatusToHresult(status);
}

HRESULT APIENTRY dHwl8GdiAATextOutWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltAATextRequest>(
      d, gdi, kAATextBytes, E_FAIL, [&](BltAATextRequest* q) { return vGdiOpDescAATextOutWA(gdi, q); },
      [](BltLibHandle h, BltAATextRequest* q) { return dBltLibAATextOut(h, q); });
}

HRESULT APIENTRY dHwl8GdiSolidFillWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltFillRequest>(
      d, gdi, sizeof(BltFillRequest), kInternalError, [&](BltFillRequest* q) { return vGdiOpDescSolidFillWA(gdi, q); },
      [](BltLibHandle h, BltFillRequest* q) { return dBltLibFill(h, &q->Desc); });
}

HRESULT APIENTRY dHwl8GdiDesktopCompositionWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltCompositionRequest>(
      d, gdi, sizeof(BltCompositionRequest), E_FAIL,
      [&](BltCompositionRequest* q) {
        const ULONG s = vGdiOpDescDesktopCompositionWA(gdi, q);
        if (gdi[kFlagWord] & kRotateFlag) q->Rotation = ulRotation(d);
        return s;
      },
      [](BltLibHandle h, BltCompositionRequest* q) { return dBltLibDesktopComposition(h, q); });
}

HRESULT APIENTRY dHwl8GdiTalenEncodeWA(DeviceRecord* d, const ULONG* gdi) {
  if (!gdi || gdi[kKindWord] != kEncodeKind) return S_OK;
  return dGdiOp<BltEncodeRequest>(
      d, gdi, sizeof(BltEncodeRequest), E_FAIL,
      [&](BltEncodeRequest* q) {
        const ULONG s = vGdiOpDescTalenEncodeWA(gdi, q);
        if (gdi[kFlagWord] & kRotateFlag) q->Rotation = ulRotation(d);
        return s;
      },
      [](BltLibHandle h, BltEncodeRequest* q) { return dBltLibTalenEncode(h, q); });
}

HRESULT APIENTRY dHwl8GdiTalenTranslatePaletteWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltPaletteRequest>(
      d, gdi, kPaletteBytes, kInternalError,
      [&](BltPaletteRequest* q) { return vGdiOpDescTalenTranslatePaletteWA(gdi, q); },
      [](BltLibHandle h, BltPaletteRequest* q) { return dBltLibTalenTranslatePalette(h, q); });
}

}  // extern "C"
