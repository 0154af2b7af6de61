// Family-8 multi-GPU operations: slots 75 to 80 and 82 to 85 (the shared packets of hwl/mgpu_ops.h).
// Every slot but 85 does nothing unless "CragGemelEnable" is on.
#pragma once
#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;
struct MgpuSignalRequest;
struct MgpuWaitRequest;
struct MgpuSyncSurfaceRequest;
struct MgpuTransferRequest;
struct HwPresentCopyRequest;
struct HwlDispatchTable;

// The flip's per-GPU register block (the family-8 flip calls it after its scan-out waits).
void vHwl8EmitFlipGpuBlock(ULONG gpuSelect, DeviceRecord* device);

extern "C" {
HRESULT APIENTRY dHwl8MgpuStart(DeviceRecord* device);
HRESULT APIENTRY dHwl8MgpuStop(DeviceRecord* device);
HRESULT APIENTRY dHwl8MgpuSignal(DeviceRecord* device, const MgpuSignalRequest* request);
HRESULT APIENTRY dHwl8MgpuWait(DeviceRecord* device, const MgpuWaitRequest* request);
HRESULT APIENTRY dHwl8MgpuTransfer(DeviceRecord* device, const MgpuTransferRequest* request);
HRESULT APIENTRY dHwl8MgpuPresentCopy(DeviceRecord* device, const HwPresentCopyRequest* request);
HRESULT APIENTRY dHwl8MgpuSyncSurface(DeviceRecord* device, const MgpuSyncSurfaceRequest* request);
HRESULT APIENTRY dHwl8MgpuFillPrimary(DeviceRecord* device, SurfRecord* surface);
HRESULT APIENTRY dHwl8MgpuVisualConfirm(DeviceRecord* device, SurfRecord* surface);
HRESULT APIENTRY dHwl8MgpuFlipMark(DeviceRecord* device);
}
void vHwl8FillMgpuSlots(HwlDispatchTable* table);
