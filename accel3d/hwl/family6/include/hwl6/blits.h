// Family-6 DirectDraw fills and copies (slots 16 to 20 and 61), the read-back modes, the depth copy
// and Clear (slot 44) with its CPU fills. Requests come from the shared scratch rule (hwl/helpers.h).
#pragma once
#include "blit/bltlib.h"
#include "core/blt.h"
#include "hwl/helpers.h"
#include "hwl6/surface_slots.h"

// The blit-library entries the layer calls. The real library's by default; a host test may put a
// recorder in their place and must restore them.
struct Hwl6BltEntries {
  ULONG (*pfnFill)(BltLibHandle context, BltFillDesc* request);
  ULONG (*pfnCopy)(BltLibHandle context, BltCopyDesc* request);
  ULONG (*pfnDecompress)(BltLibHandle context, const BltDecompressRequest* request);
  ULONG (*pfnDepthCopy)(BltLibHandle context, BltBufferCopyRequest* request);
  ULONG (*pfnTransfer)(BltLibHandle context, const BltTransferRequest* request);
  ULONG (*pfnResolve)(BltLibHandle context, const BltResolveRequest* request);
};
extern Hwl6BltEntries g_Hwl6Blt;
// The library's answer without a context is its generic failure (1).
ULONG ulHwl6BltFill(DeviceRecord* device, BltFillDesc* request);
ULONG ulHwl6BltCopy(DeviceRecord* device, BltCopyDesc* request);
ULONG ulHwl6BltDecompress(DeviceRecord* device, const BltDecompressRequest* request);
ULONG ulHwl6BltResolve(DeviceRecord* device, const BltResolveRequest* request);
ULONG ulHwl6BltDepthCopy(DeviceRecord* device, BltBufferCopyRequest* request);

// The device core's copy request built from a rectangle request, and its block-format fix-up.
void vHwOpDescFromBlt(const DdRectRequest* rect, BltCopyRequest* request, BOOL bPresent);
void vHwOpDescBlockFixup(const DdRectRequest* rect, BltCopyRequest* request);

extern "C" {
HRESULT APIENTRY dHwl6ColorFill(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl6UploadFromSysMem(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl6CopyToSurface(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl6ReadbackToSysMem(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl6Blt(DeviceRecord* device, PVOID request);
HRESULT APIENTRY dHwl6SurfaceCopy(DeviceRecord* device, HwSurfaceCopyRequest* request);
HRESULT APIENTRY dHwl6Clear(D3dContext* context, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil,
                            const RECTL* rects, ULONG count);
}

// Read-back modes: bit 0 two steps, bit 1 DMA staging, bit 2 GPU staging, bit 3 DMA final copy,
// bit 4 GPU final copy; 0 leaves the copy to the device core.
ULONG ulHwl6ReadbackMode(ULONG width, DeviceRecord* device, ULONG height);
// The depth-surface copy: TRUE when the library copied the whole surface (and its metadata).
BOOL bHwl6DepthCopy(DdRectRequest* request, SurfRecord* dstHw, DeviceRecord* device, SurfRecord* srcHw);

// ---- the DMA engine (engine_sync.cpp) ----
void vHwl6EmitDmaSemaphore(CmdBuf* cmdbuf, ULONG hAlloc, ULONG addressLow, ULONG addressHigh, BOOL signal);
void vHwl6SyncGfxToDma(DeviceRecord* device);
void vHwl6SyncDmaToGfx(DeviceRecord* device);
void vHwl6DmaSelfSync(DeviceRecord* device);
BOOL bHwl6DmaCopyEligible(const RECTL* rect, const RECTL* memRect, DeviceRecord* device, SurfRecord* src,
                          SurfRecord* dst);
// Always 0: a copy the DMA engine cannot make goes through the GPU.
LONG lHwl6DmaSurfaceCopy(DeviceRecord* device, SurfRecord* src, SurfRecord* dst, AllocRecord* block, const RECTL* rect,
                         const RECTL* memRect);
// The GPU copy of a read-back rectangle, then the flush copy through the memory block when given.
void vHwl6GpuReadback(SurfRecord* dst, const RECTL& memRect, const RECTL& rect, DeviceRecord* device, SurfRecord* src,
                      AllocRecord* block);
// The wait on a memory word (mgpu.cpp, on the shared writer).
void vHwl6EmitWaitMemory(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                         ULONG addressHigh);

// ---- Clear ----
constexpr ULONG HWL6_CLEAR_COLOR = 1, HWL6_CLEAR_DEPTH = 2, HWL6_CLEAR_STENCIL = 4;
// Widens a rectangle to the surface's allocation where it reaches the surface's edges.
void vHwl6ExtendClearRect(RECTL* rect, const SurfRecord* surf, const D3dContext* context);
ULONG dHwl6ClearTargets(D3dContext* context, const RECTL* rect, ULONG colour);
void vHwl6ClearDepthStencil(DeviceRecord* device, SurfRecord* surf, const RECTL* rect, ULONG flags, ULONG fast,
                            FLOAT depth, ULONG stencil);
void vHwl6SoftColorFill(DdFillRequest* request, DeviceRecord* device);
void vHwl6SoftClearTargets(ULONG colour, const RECTL* rect, D3dContext* context);
void vHwl6SoftClearTarget(const RECTL* rect, SurfRecord* surf, D3dContext* context, DeviceRecord* device,
                          ULONG colour);
void vHwl6SoftFillDepth(DeviceRecord* device, SurfRecord* surf, ULONG depthBits, LONG left, LONG top, LONG right,
                        LONG bottom);
void vHwl6SoftFillStencil(D3dContext* context, ULONG stencil, LONG left, LONG top, LONG right, LONG bottom);
// Writes `value` (its first bits-per-element bits) into every element of the rectangle; the count.
LONG lHwl6SoftFillRect(const RECTL* rect, DeviceRecord* device, Hwl6TexelContext* memory, ULONG value[4]);
// One or two words of an A8R8G8B8 colour in the element layout of a Direct3D format.
void vHwl6PackColorForCpu(ULONG out[2], ULONG d3dFormat, ULONG colour);

// A surface's multisample companion surface, or null.
SurfRecord* pHwl6CompanionMsSurface(SurfRecord* surface);

// The per-GPU flip register block for the GPUs of `gpuSelect`.
void vHwl6EmitFlipGpuBlock(ULONG gpuSelect, DeviceRecord* device);
