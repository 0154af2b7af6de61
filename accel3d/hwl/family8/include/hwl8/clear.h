// Family-8 Clear (slot 44) and the metadata expand every reader of a surface runs first (slot 53).
#pragma once
#include "hwl8/surface.h"

constexpr ULONG HWL8_CLEAR_COLOR = 1, HWL8_CLEAR_DEPTH = 2, HWL8_CLEAR_STENCIL = 4;

extern "C" {
HRESULT APIENTRY dHwl8Clear(D3dContext* context, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil,
                            const RECTL* rects, ULONG count);
HRESULT APIENTRY dHwl8SurfaceExpand(DeviceRecord* device, SurfRecord* surf);
}
// Blit-library statuses (0x88760827 when no request buffer).
ULONG dHwl8ClearTarget(const RECTL* rect, D3dContext* context, SurfRecord* target, ULONG colour);
ULONG dHwl8FastClearHtile(DeviceRecord* device, SurfRecord* surf, FLOAT depth);
// One or two clear words of `colour` in the surface's render format; FALSE when it cannot be packed.
BOOL bHwl8PackClearColor(const SurfRecord* surf, ULONG colour, ULONG* words);
HRESULT dHwl8ExpandColor(DeviceRecord* device, SurfRecord* surf);
HRESULT dHwl8ExpandDepth(DeviceRecord* device, SurfRecord* surf);
void vHwl8MarkTargetDirty(SurfRecord* surf, D3dContext* context);
