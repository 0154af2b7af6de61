// Family-8 flips (slot 22), vertical blank (23) and scan line (24): scan-out addresses written as
// register writes in the command stream, display state read from the display registers.
#pragma once
#include "hwl8/surface.h"

extern "C" {
HRESULT APIENTRY dHwl8Flip(DeviceRecord* device, SurfRecord* surf, ULONG headMask, ULONG immediate);
ULONG APIENTRY dHwl8GetVBlankStatus(DeviceRecord* device, ULONG head);
ULONG APIENTRY dHwl8GetScanLine(DeviceRecord* device, ULONG head);
}
ULONG ulHwl8SetFlipMode(DeviceRecord* device, ULONG head, ULONG immediate);
ULONG ulHwl8RawScanLine(DeviceRecord* device, ULONG head);
LONG lHwl8AfrVLineWait(DeviceRecord* device);
void vHwl8AfrHLineWait(ULONG count, DeviceRecord* device);
HRESULT dHwl8FlipClearMetadata(SurfRecord* surf, DeviceRecord* device);
// Heads whose flip mode was never set (process-wide, bit per head), and the heads last set to flip
// at vertical retrace.
extern ULONG g_ulHwl8FlipFirstUse;
extern ULONG g_ulHwl8VRetraceMask;

// ---- services of other units ----
// The device core's display words: heads present (bit per head), no register access.
ULONG ulHwl8HeadMask(DeviceRecord* device);
BOOL bHwl8NoRegisterAccess(DeviceRecord* device);
