// Family-6 surface notify (slot 26), render-target marks, coherency writes, query events and the
// metadata expand.
#pragma once
#include "core/cmdbuf.h"
#include "hwl6/surface_slots.h"

extern "C" HRESULT APIENTRY dHwl6SurfaceNotify(DeviceRecord* device, SurfRecord* surf, ULONG flags);

void vHwl6MarkColorTargets(D3dContext* context);
void vHwl6MarkDepthTarget(D3dContext* context);
void vHwl6SurfaceChainSync(SurfRecord* surf, DeviceRecord* device);
void vHwl6SurfaceMarkAction(ULONG mode, DeviceRecord* device, SurfRecord* surf);
void vHwl6SyncSurface(SurfRecord* surf, DeviceRecord* device, ULONG action);
void vHwl6RecordTargetUse(SurfRecord* surf, DeviceRecord* device, ULONG addressWord, ULONG addressHigh);
// The pending member's marks cleared along its chain (at most 84 members).
void vHwl6ResetGpuMarks(DeviceRecord* device, SurfRecord* surf);
void vHwl6SyncMemoryRange(DeviceRecord* device, ULONG addressLow, ULONG addressHigh, ULONG size, ULONG hAlloc);

// The coherency writer: base >> 8, size in 256-byte units; returns where the wait packet was written.
ULONG* pHwl6EmitSurfaceSync(CmdBuf* cmdbuf, ULONG base, ULONG size, ULONG hAlloc, ULONG coherency, ULONG interval);
void vHwl6EmitSurfaceSync(CmdBuf* cmdbuf, ULONG base, ULONG size, ULONG hAlloc, ULONG coherency, ULONG interval);
void vHwl6EmitEvent(ULONG type, CmdBuf* cmdbuf, ULONG addressHigh, ULONG addressLow, ULONG hAlloc, ULONG predicated,
                    ULONG gpuSelect, ULONG reemit);
void vHwl6EmitEvent22Wait(CmdBuf* cmdbuf, BOOL reemit);
void vHwl6EmitEvent44Wait(CmdBuf* cmdbuf, BOOL reemit);

HRESULT dHwl6ExpandSurfaceMetadata(DeviceRecord* device, SurfRecord* surf);
void vHwl6ExpandSurfaceMetadataOnly(SurfRecord* surf, DeviceRecord* device);
void vHwl6ClearPendingFlag(SurfRecord* surf);

// The flip unit's wait on each active head's pending flip.
ULONG* pHwl6EmitPendingFlipWait(DeviceRecord* device);
