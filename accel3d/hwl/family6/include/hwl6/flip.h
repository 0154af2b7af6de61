// Family-6 flips (slot 22), vertical blank (23) and scan line (24), the flip-mode switch of a head,
// the pending-flip wait and the two multi-GPU scan-out waits.
#pragma once
#include "hwl6/surface_slots.h"

extern "C" {
HRESULT APIENTRY dHwl6Flip(DeviceRecord* device, SurfRecord* surf, ULONG headMask, ULONG immediate);
ULONG APIENTRY dHwl6GetVBlankStatus(DeviceRecord* device, ULONG head);
ULONG APIENTRY dHwl6GetScanLine(DeviceRecord* device, ULONG head);
}
ULONG ulHwl6RawScanLine(ULONG head, DeviceRecord* device);
LONG lHwl6AfrVLineWait(DeviceRecord* device);
void vHwl6AfrHLineWait(ULONG count, DeviceRecord* device);
// The path without register access: the offset posted through the mapped register block.
LONG lHwl6FlipIndirect(SurfRecord* surf, DeviceRecord* device, ULONG headMask, ULONG immediate);
// The device reaches the GPU through the kernel's alternative access path (its no-register-access word).
inline BOOL bHwl6NoRegisterAccess(const DeviceRecord* device) { return device->Regs.ulNoRegisterAccess != 0; }

// Process-wide: heads whose flip mode was never set, heads last set to flip at vertical retrace, the
// offset last posted on the indirect path (-1: none), and the indirect waits given up.
extern ULONG g_ulHwl6FlipFirstUse;
extern ULONG g_ulHwl6VRetraceMask;
extern ULONG g_ulHwl6LastPostedOffset;
extern ULONG g_ulHwl6IndirectTimeouts;
// How the indirect path reads a word of the mapped register block (the block itself by default; the
// host's display stand-in may answer instead).
extern ULONG (*g_pfnHwl6IndirectRead)(DeviceRecord* device, ULONG index);
