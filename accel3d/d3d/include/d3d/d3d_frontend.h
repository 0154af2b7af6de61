// The Direct3D front end's callbacks and the context operations that the device core, the hardware
// layers and the multi-GPU code call.
#pragma once
#include "d3d/d3d_context.h"
#include "ddi/d3dhal.h"
#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;

extern "C" {
// HAL callbacks: each answers 1 (handled) with its result in the data.
DWORD APIENTRY dD3dContextCreate(ContextCreateData* data);
DWORD APIENTRY dD3dContextDestroy(ContextDestroyData* data);
DWORD APIENTRY dD3dDrawPrimitives2(DrawPrimitives2Data* data);
DWORD APIENTRY dValidateTextureStageState(PVOID data);
}

// ---- context lifecycle ----
D3dContext* pCtxAlloc(DeviceRecord* device, ULONG interfaceVersion);
HRESULT dCtxInit(D3dContext* context, DeviceRecord* device);
HRESULT dCtxInitAntiAlias(D3dContext* context);
void vCtxSetDefaultState(D3dContext* context);
// Frees the context; answers the hardware layer's destroy slot when the context had its state.
HRESULT vCtxDestroy(DeviceRecord* device, D3dContext* context);
void vCtxMakeCurrent(D3dContext* context);
void vCtxEndFrame(D3dContext* context);
void vCtxFrameTiming(D3dContext* context);
void vCtxSetScissorRect(D3dContext* context, const RECTL* rect);
void vCtxSetWRange(D3dContext* context, FLOAT nearW, FLOAT farW);
// The pre-draw state check; `fullState` is 1 when all state must be emitted (another context's
// state, or a fresh command buffer). Answers the layer's validate slot: 0 is success.
HRESULT dCtxValidateState(D3dContext* context, ULONG fullState);

// ---- small operations of the hardware layers and the multi-GPU code ----
void vMgpuMarkSurface(DeviceRecord* device, SurfRecord* surface);
BOOL bMgpuSurfValidOnGpu(DeviceRecord* device, const SurfRecord* surface);
BOOL bCtxWritesDepthStencil(const D3dContext* context, const SurfRecord* surface);
