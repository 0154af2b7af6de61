// Family-8 DirectDraw blits and surface copies (slots 16 to 20 and 61), the request buffer they
// share, and the engine-sync writers that order the DMA engine against the 3D engine.
#pragma once
#include "blit/bltlib.h"
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "hwl/helpers.h"
#include "hwl8/surface.h"

// The device's scratch request while it is free, else a zero-filled pool block of `size` bytes: the
// rule both layers share (hwl/helpers.h).
using Hwl8RequestBuffer = HwlRequestBuffer;
inline BOOL bHwl8TakeRequest(DeviceRecord* device, ULONG size, Hwl8RequestBuffer* buffer) {
  return bHwlTakeRequest(device, size, buffer);
}
inline void vHwl8ReleaseRequest(DeviceRecord* device, Hwl8RequestBuffer* buffer) { vHwlReleaseRequest(device, buffer); }

extern "C" {
HRESULT APIENTRY dHwl8ColorFill(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl8UploadFromSysMem(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl8CopyToSurface(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl8ReadbackToSysMem(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl8Blt(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl8SurfaceCopy(DeviceRecord* device, HwSurfaceCopyRequest* request);
}

HRESULT dHwl8BltRect(DeviceRecord* device, DdRectRequest* request, ULONG secondPathMask);
BOOL bHwl8RawCopyAllowed(ULONG srcFormat, ULONG dstFormat, ULONG copyFlags, ULONG srcOrder, ULONG dstOrder);
BOOL bHwl8DmaCopyEligible(DdRectRequest* request, DeviceRecord* device);
HRESULT dHwl8DmaSurfaceCopy(DeviceRecord* device, DdRectRequest* request, ULONG* usedGpuPath);
HRESULT dHwl8ReadbackFlush(DdReadbackRequest* request, DeviceRecord* device);

// ---- engine sync (engine_sync.cpp) ----
void vHwl8WaitIdleClean(CmdBuf* cmdbuf);
void vHwl8EmitDmaSemaphore(CmdBuf* cmdbuf, ULONG hAlloc, ULONG addressLow, ULONG addressHigh, BOOL signal);
void vHwl8EmitWaitMemory(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                         ULONG addressHigh);
void vHwl8SyncGfxToDma(DeviceRecord* device);
void vHwl8SyncDmaToGfx(DeviceRecord* device);
void vHwl8DmaSelfSync(DeviceRecord* device);
void vHwl8EmitTimestamp(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc);

// ---- services of other units ----
// The multisample surface of a surface's companion, or null; its resolve into the surface.
SurfRecord* pHwl8CompanionMsSurface(SurfRecord* surf);
HRESULT dHwl8ResolveCompanion(DeviceRecord* device, SurfRecord* surf);
// The front end's resolve of a companion (its owning context resolves it).
struct D3dContext;
HRESULT dMsaaResolve(D3dContext* context, PVOID companion);
// The current process's "DRMDMABlt" profile value (1 when no profile names it).
ULONG ulHwl8ProfileDrmDmaBlt(DeviceRecord* device);
