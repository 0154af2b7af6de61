// Family-6 GDI operations: the form-1 slots 104 to 108 and the form-2 slots 109 to 114 and 116 on
// the shared thin-slot frame (hwl/gdi_frame.h). Slot 115 stays empty.
#pragma once
#include "blit/bltlib.h"
#include "win/types.h"

struct DeviceRecord;

// The library entries beyond the fill and copy of g_Hwl6Blt (hwl6/blits.h); the real library's by
// default, a host test may put a recorder in their place and must restore them.
struct Hwl6GdiEntries {
  ULONG (*pfnGradient)(BltLibHandle context, BltGradientRequest* request);
  ULONG (*pfnAAText)(BltLibHandle context, BltAATextRequest* request);
  ULONG (*pfnComposition)(BltLibHandle context, const BltCompositionRequest* request);
  ULONG (*pfnPalette)(BltLibHandle context, const BltPaletteRequest* request);
};
extern Hwl6GdiEntries g_Hwl6Gdi;

extern "C" {
HRESULT APIENTRY dHwl6GdiStretchBlt(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiAlphaBlt(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiGradientFill(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiAATextOut(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiSolidFill(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiStretchBltWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiAlphaBltWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiGradientFillWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiAATextOutWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiSolidFillWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiDesktopCompositionWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl6GdiTalenTranslatePaletteWA(DeviceRecord* device, const ULONG* gdi);
}
struct HwlDispatchTable;
void vHwl6FillGdiSlots(HwlDispatchTable* table);
