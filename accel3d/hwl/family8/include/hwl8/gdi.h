// Family-8 GDI operations of the second request form (slots 109 to 116; 104 to 108 stay empty).
#pragma once
#include "win/types.h"

// Declares eight GDI entry points with C linkage and one shared signature, a device record plus a
// read-only array of ULONG words; the device type stays incomplete here, since only pointers to it
// are passed.
struct DeviceRecord;

extern "C" {
// No word count accompanies the gdi pointer, so its extent has to be agreed between caller and
// operation.
HRESULT APIENTRY dHwl8GdiStretchBltWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiAlphaBltWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiGradientFillWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiAATextOutWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiSolidFillWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiDesktopCompositionWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiTalenEncodeWA(DeviceRecord* device, const ULONG* gdi);
HRESULT APIENTRY dHwl8GdiTalenTranslatePaletteWA(DeviceRecord* device, const ULONG* gdi);
}
