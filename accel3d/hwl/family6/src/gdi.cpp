// Family-6 GDI operations of both request forms on the shared thin-slot frame: the device core's
// builder fills the request, the layer adds the rotation and stretch words, the blit library runs on
// the family-6 blit context. The status is not mapped except for the palette slot.
#include "hwl6/gdi.h"

#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "hwl/dispatch.h"
#include "hwl/gdi_frame.h"
#include "hwl6/blits.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

// Carries out GDI drawing requests through the blit library. Each dispatch slot leads to an
// exported entry, which in most cases only picks the builder for its request form and passes it to
// a helper such as dStretch or dText. The helper gives the shared frame two callables, one that
// fills a typed request and one that runs it on the blit context from the private record. The
// library is reached through the function tables g_Hwl6Gdi and g_Hwl6Blt. Some operations also
// mark the current context for a full emit of its state.
ULONG ulGradientEntry(BltLibHandle h, BltGradientRequest* q) { return dBltLibGradientFill(h, q); }
ULONG ulAATextEntry(BltLibHandle h, BltAATextRequest* q) { return dBltLibAATextOut(h, q); }
ULONG ulCompositionEntry(BltLibHandle h, const BltCompositionRequest* q) { return dBltLibDesktopComposition(h, q); }
ULONG ulPaletteEntry(BltLibHandle h, const BltPaletteRequest* q) { return dBltLibTalenTranslatePalette(h, q); }

// Gives null when the layer has no private record or its blit library is not open; the shared
// frame gets the handle as it is.
BltLibHandle hBlt(DeviceRecord* d) {
  const Hwl6Private* p = pHwl6Private(d);
  return p ? static_cast<BltLibHandle>(p->hBltContext) : nullptr;
}
// Form 1 draws on the first display record's rotation, form 2 on the second's.
ULONG ulRotation(const DeviceRecord* d, int form) {
  return form == 1 ? d->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD]
                   : d->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD];
}
// Bit 1 of the current context's full-emit request.
void vFullEmit(DeviceRecord* d) {
  // The bit is added to the requests already pending. Without a context block there is nothing to
  // mark.
  if (Hwl6ContextState* s = pHwl6Block(d->D3d.pCurrentContext)) s->ulReemit |= HWL6_EMIT_FULL;
}

template <class Request, class Build, class Run>
HRESULT dGdiOp(DeviceRecord* d, const ULONG* gdi, ULONG bytes, bool reemit, Build&& build, Run&& run) {
  // Null arguments are turned away before the frame starts, because the builders read the request
  // words directly.
  if (!d || !gdi) return E_FAIL;
  ULONG status = 0;
  // Two kinds of failure end as E_FAIL: the frame returns false, or it runs and leaves a nonzero
  // status. The status value itself does not reach the caller.
  if (!bHwlGdiRun<Request>(d, bytes, hBlt(d), &status, build, run, [&] {
        if (reemit) vFullEmit(d);
      }))
    return E_FAIL;
  return status ? E_FAIL : S_OK;
}

using CopyBuilder = ULONG (*)(const ULONG*, BltCopyRequest*);
HRESULT dStretch(DeviceRecord* d, const ULONG* gdi, CopyBuilder builder, int form) {
  return dGdiOp<BltCopyRequest>(
      d, gdi, sizeof(BltCopyRequest), true,
      [&](BltCopyRequest* q) {
        const ULONG s = builder(gdi, q);
        // Set after the builder has run, so this rotation replaces whatever the builder stored.
        q->Desc.RotationOrSwizzle = ulRotation(d, form);
        // Only the filtered mode changes the option; in other modes the builder's value stands.
        if (gdi[HWL_GDI_STRETCH_MODE_WORD] == HWL_GDI_STRETCH_FILTERED) q->Desc.Option = 2;
        return s;
      },
      [](BltLibHandle h, BltCopyRequest* q) { return g_Hwl6Blt.pfnCopy(h, &q->Desc); });
}
// Uses the same copy call as the stretch, but sets no filter option and does not ask for a full
// emit.
HRESULT dAlpha(DeviceRecord* d, const ULONG* gdi, CopyBuilder builder, int form) {
  return dGdiOp<BltCopyRequest>(
      d, gdi, sizeof(BltCopyRequest), false,
      [&](BltCopyRequest* q) {
        const ULONG s = builder(gdi, q);
        q->Desc.RotationOrSwizzle = ulRotation(d, form);
        return s;
      },
      [](BltLibHandle h, BltCopyRequest* q) { return g_Hwl6Blt.pfnCopy(h, &q->Desc); });
}
HRESULT dGradient(DeviceRecord* d, const ULONG* gdi, LONG (*builder)(const ULONG*, BltGradientRequest*, ULONG)) {
  if (!d || !gdi) return E_FAIL;
  ULONG status = 0;
  // The gradient builder takes an extra ULONG and returns a LONG, which does not fit dGdiOp, so a
  // shared helper of its own drives it. Errors are folded into E_FAIL in the same way, and no full
  // emit is requested.
  if (!bHwlGdiGradientPasses(
          d, gdi, hBlt(d), &status, [&](BltGradientRequest* q, ULONG s) { return builder(gdi, q, s); },
          [](BltLibHandle h, BltGradientRequest* q) { return g_Hwl6Gdi.pfnGradient(h, q); }))
    return E_FAIL;
  return status ? E_FAIL : S_OK;
}
HRESULT dText(DeviceRecord* d, const ULONG* gdi, ULONG (*builder)(const ULONG*, BltAATextRequest*)) {
  // The request size is a named constant here, where the copy and fill helpers use the size of the
  // type.
  return dGdiOp<BltAATextRequest>(
      d, gdi, HWL_GDI_AATEXT_BYTES, false, [&](BltAATextRequest* q) { return builder(gdi, q); },
      [](BltLibHandle h, BltAATextRequest* q) { return g_Hwl6Gdi.pfnAAText(h, q); });
}
// Asks for a full emit, as the stretch does, and runs through the fill entry of the blit table and
// not through g_Hwl6Gdi.
HRESULT dSolid(DeviceRecord* d, const ULONG* gdi, ULONG (*builder)(const ULONG*, BltFillRequest*)) {
  return dGdiOp<BltFillRequest>(
      d, gdi, sizeof(BltFillRequest), true, [&](BltFillRequest* q) { return builder(gdi, q); },
      [](BltLibHandle h, BltFillRequest* q) { return g_Hwl6Blt.pfnFill(h, &q->Desc); });
}

}  // namespace

// The entries are given by position and must follow the member order of the type. The helpers read
// the pointer at each call, so a replaced entry takes effect with the next operation.
Hwl6GdiEntries g_Hwl6Gdi = {ulGradientEntry, ulAATextEntry, ulCompositionEntry, ulPaletteEntry};

extern "C" {

// The form number has to go with the builder, 1 here and 2 for the WA entries, because it chooses
// which display record supplies the rotation.
HRESULT APIENTRY dHwl6GdiStretchBlt(DeviceRecord* d, const ULONG* g) { return dStretch(d, g, vGdiOpDescStretchBlt, 1); }
HRESULT APIENTRY dHwl6GdiAlphaBlt(DeviceRecord* d, const ULONG* g) { return dAlpha(d, g, vGdiOpDescAlphaBlt, 1); }
HRESULT APIENTRY dHwl6GdiGradientFill(DeviceRecord* d, const ULONG* g) { return dGradient(d, g, lGdiOpDescGradientFill); }
HRESULT APIENTRY dHwl6GdiAATextOut(DeviceRecord* d, const ULONG* g) { return dText(d, g, vGdiOpDescAATextOut); }
HRESULT APIENTRY dHwl6GdiSolidFill(DeviceRecord* d, const ULONG* g) { return dSolid(d, g, vGdiOpDescSolidFill); }
HRESULT APIENTRY dHwl6GdiStretchBltWA(DeviceRecord* d, const ULONG* g) {
  return dStretch(d, g, vGdiOpDescStretchBltWA, 2);
}
HRESULT APIENTRY dHwl6GdiAlphaBltWA(DeviceRecord* d, const ULONG* g) { return dAlpha(d, g, vGdiOpDescAlphaBltWA, 2); }
HRESULT APIENTRY dHwl6GdiGradientFillWA(DeviceRecord* d, const ULONG* g) {
  return dGradient(d, g, lGdiOpDescGradientFillWA);
}
HRESULT APIENTRY dHwl6GdiAATextOutWA(DeviceRecord* d, const ULONG* g) { return dText(d, g, vGdiOpDescAATextOutWA); }
HRESULT APIENTRY dHwl6GdiSolidFillWA(DeviceRecord* d, const ULONG* g) { return dSolid(d, g, vGdiOpDescSolidFillWA); }

HRESULT APIENTRY dHwl6GdiDesktopCompositionWA(DeviceRecord* d, const ULONG* gdi) {
  return dGdiOp<BltCompositionRequest>(
      d, gdi, sizeof(BltCompositionRequest), false,
      [&](BltCompositionRequest* q) {
        const ULONG s = vGdiOpDescDesktopCompositionWA(gdi, q);
        // Rotation is filled in only when the request's flag word asks for it; otherwise the field
        // keeps what the builder left there.
        if (gdi[HWL_GDI_FLAG_WORD] & HWL_GDI_ROTATE_FLAG) q->Rotation = ulRotation(d, 2);
        return s;
      },
      [](BltLibHandle h, BltCompositionRequest* q) { return g_Hwl6Gdi.pfnComposition(h, q); });
}

HRESULT APIENTRY dHwl6GdiTalenTranslatePaletteWA(DeviceRecord* d, const ULONG* gdi) {
  // This entry does not use dGdiOp, which would turn every error into E_FAIL. Here the library's
  // status goes through the mapping, and so do the early failures.
  if (!d || !gdi) return dHwStatusToHresult(E_FAIL);
  ULONG status = 0;
  if (!bHwlGdiRun<BltPaletteRequest>(
          d, HWL_GDI_PALETTE_BYTES, hBlt(d), &status,
          [&](BltPaletteRequest* q) { return vGdiOpDescTalenTranslatePaletteWA(gdi, q); },
          [](BltLibHandle h, BltPaletteRequest* q) { return g_Hwl6Gdi.pfnPalette(h, q); }, [d] { vFullEmit(d); }))
    return dHwStatusToHresult(E_FAIL);
  return dHwStatusToHresult(status);
}

}  // extern "C"

// Each entry takes the device and an array of request words, so a caller has to turn the slot back
// into that signature before calling it.
void vHwl6FillGdiSlots(HwlDispatchTable* t) {
  t->pfnGdiStretchBlt = reinterpret_cast<HwlOp>(&dHwl6GdiStretchBlt);
  t->pfnGdiAlphaBlt = reinterpret_cast<HwlOp>(&dHwl6GdiAlphaBlt);
  t->pfnGdiGradientFill = reinterpret_cast<HwlOp>(&dHwl6GdiGradientFill);
  t->pfnGdiAATextOut = reinterpret_cast<HwlOp>(&dHwl6GdiAATextOut);
  t->pfnGdiSolidFill = reinterpret_cast<HwlOp>(&dHwl6GdiSolidFill);
  t->pfnGdiStretchBltWA = reinterpret_cast<HwlOp>(&dHwl6GdiStretchBltWA);
  t->pfnGdiAlphaBltWA = reinterpret_cast<HwlOp>(&dHwl6GdiAlphaBltWA);
  t->pfnGdiGradientFillWA = reinterpret_cast<HwlOp>(&dHwl6GdiGradientFillWA);
  t->pfnGdiAATextOutWA = reinterpret_cast<HwlOp>(&dHwl6GdiAATextOutWA);
  t->pfnGdiSolidFillWA = reinterpret_cast<HwlOp>(&dHwl6GdiSolidFillWA);
  t->pfnGdiDesktopCompositionWA = reinterpret_cast<HwlOp>(&dHwl6GdiDesktopCompositionWA);
  t->pfnGdiTalenTranslatePaletteWA = reinterpret_cast<HwlOp>(&dHwl6GdiTalenTranslatePaletteWA);
}
