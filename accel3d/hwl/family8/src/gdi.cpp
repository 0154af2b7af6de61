// Family-8 GDI operations of the second request form (slots 109 to 116): each takes a request buffer,
// lets the device core's builder turn the GDI record into a blit-library request, adds the family's
// words and hands it to the library on the layer's blit context.
#include <algorithm>
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "hwl/gdi_frame.h"
#include "hwl/helpers.h"
#include "hwl8/blits.h"
#include "hwl8/gdi.h"
#include "hwl8/hwl8.h"
#include "hwl8/surface.h"
#include "win/status.h"

namespace {

// Operations return either this code or E_FAIL when the shared frame reports failure; each passes
// its choice to dGdiOp as noBuffer.
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr ULONG kEncodeKind = 10;

BltLibHandle hBlt(DeviceRecord* d) {
  // A device without the family's private block gives a null handle, so a missing block is not
  // dereferenced here.
  const Hwl8Private* p = pHwl8Private(d);
  return p ? static_cast<BltLibHandle>(p->hBltContext) : nullptr;
}
// The display rotation of the form-2 interface's display record.
ULONG ulRotation(const DeviceRecord* d) { return d->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD]; }

// The shared frame with this family's full-emit mark and mapped status.
template <class Request, class Build, class Run>
HRESULT dGdiOp(DeviceRecord* d, const ULONG* gdi, ULONG bytes, HRESULT noBuffer, Build&& build, Run&& run) {
  // Tested before the call below because evaluating its arguments already uses the device: hBlt(d)
  // looks up the private block. Some of the lambdas passed in also index gdi without a test of
  // their own.
  if (!d || !gdi) return kInternalError;
  ULONG status = 0;
  // When the frame returns false, status is ignored and the operation's own noBuffer code goes
  // back. The full-emit mark is handed over as a callback, so the frame decides when it is made.
  if (!bHwlGdiRun<Request>(d, bytes, hBlt(d), &status, build, run, [d] { vHwl8RequestFullEmit(d); }))
    return noBuffer;
  return dHwStatusToHresult(status);
}

}  // namespace

extern "C" {

HRESULT APIENTRY dHwl8GdiStretchBltWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltCopyRequest>(
      d, gdi, sizeof(BltCopyRequest), kInternalError,
      [&](BltCopyRequest* q) {
        // The builder runs first and its status is returned unchanged, so the rotation and filter
        // set after it are the values that stay in the request.
        const ULONG s = vGdiOpDescStretchBltWA(gdi, q);
        q->Desc.RotationOrSwizzle = ulRotation(d);
        // Option is touched for the filtered mode alone; in other modes it keeps what the builder
        // left.
        if (gdi[HWL_GDI_STRETCH_MODE_WORD] == HWL_GDI_STRETCH_FILTERED) q->Desc.Option = 2;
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
  // This operation does not pass through dGdiOp, so it repeats the null test.
  if (!d || !gdi) return kInternalError;
  ULONG status = 0;
  if (!bHwlGdiGradientPasses(
          d, gdi, hBlt(d), &status, [&](BltGradientRequest* q, ULONG s) { return lGdiOpDescGradientFillWA(gdi, q, s); },
          [](BltLibHandle h, BltGradientRequest* q) { return dBltLibGradientFill(h, q); }))
    return E_FAIL;
  // The mark is made once after the passes, and a record with a pass count of 0 leaves the state
  // unmarked. A failed run has already returned E_FAIL above.
  if (gdi[HWL_GDI_PASS_COUNT_WORD]) vHwl8RequestFullEmit(d);
  return dHwStatusToHresult(status);
}

HRESULT APIENTRY dHwl8GdiAATextOutWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltAATextRequest>(
      d, gdi, HWL_GDI_AATEXT_BYTES, E_FAIL, [&](BltAATextRequest* q) { return vGdiOpDescAATextOutWA(gdi, q); },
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
        // The display's rotation replaces the builder's value only when the record's flag word
        // asks for it.
        if (gdi[HWL_GDI_FLAG_WORD] & HWL_GDI_ROTATE_FLAG) q->Rotation = ulRotation(d);
        return s;
      },
      [](BltLibHandle h, BltCompositionRequest* q) { return dBltLibDesktopComposition(h, q); });
}

HRESULT APIENTRY dHwl8GdiTalenEncodeWA(DeviceRecord* d, const ULONG* gdi) {
  // A missing record or a kind other than 10 is not an error: the call returns S_OK before the
  // device is looked at. Kind 9 succeeds even with a null device, while kind 10 with a null device
  // gets kInternalError from dGdiOp.
  if (!gdi || gdi[HWL_GDI_KIND_WORD] != kEncodeKind) return S_OK;
  return dGdiOp<BltEncodeRequest>(
      d, gdi, sizeof(BltEncodeRequest), E_FAIL,
      [&](BltEncodeRequest* q) {
        const ULONG s = vGdiOpDescTalenEncodeWA(gdi, q);
        if (gdi[HWL_GDI_FLAG_WORD] & HWL_GDI_ROTATE_FLAG) q->Rotation = ulRotation(d);
        return s;
      },
      [](BltLibHandle h, BltEncodeRequest* q) { return dBltLibTalenEncode(h, q); });
}

HRESULT APIENTRY dHwl8GdiTalenTranslatePaletteWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltPaletteRequest>(
      d, gdi, HWL_GDI_PALETTE_BYTES, kInternalError,
      [&](BltPaletteRequest* q) { return vGdiOpDescTalenTranslatePaletteWA(gdi, q); },
      [](BltLibHandle h, BltPaletteRequest* q) { return dBltLibTalenTranslatePalette(h, q); });
}

}  // extern "C"
