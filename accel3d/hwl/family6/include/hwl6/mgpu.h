// Family-6 multi-GPU operations: slots 75, 76, 79, 80 and 82 to 84 on the shared packets (hwl/mgpu_ops.h).
// Family 6 has no enable gate and no slot 85.
#pragma once
#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;
struct MgpuSignalRequest;
struct MgpuWaitRequest;
struct MgpuSyncSurfaceRequest;
struct HwlDispatchTable;

constexpr ULONG HWL6_POLL_INTERVAL = 10;  // the family's poll-interval word (no registry value)

extern "C" {
void APIENTRY vHwl6MgpuStart(DeviceRecord* device);
void APIENTRY vHwl6MgpuStop(DeviceRecord* device);
void APIENTRY vHwl6MgpuSignal(DeviceRecord* device, const MgpuSignalRequest* request);
void APIENTRY vHwl6MgpuWait(DeviceRecord* device, const MgpuWaitRequest* request);
HRESULT APIENTRY dHwl6MgpuSyncSurface(DeviceRecord* device, const MgpuSyncSurfaceRequest* request);
HRESULT APIENTRY dHwl6MgpuFillPrimary(DeviceRecord* device, SurfRecord* surface);
HRESULT APIENTRY dHwl6MgpuVisualConfirm(DeviceRecord* device, SurfRecord* surface);
}
void vHwl6FillMgpuSlots(HwlDispatchTable* table);
