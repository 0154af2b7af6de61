// Family-6 multi-GPU operations: slots 75 to 80 and 82 to 84 on the shared packets (hwl/mgpu_ops.h).
// Family 6 has no enable gate and no slot 85.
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

constexpr ULONG HWL6_POLL_INTERVAL = 10;

// The multi-GPU block of a family-6 blit request: GPUs per frame, a word not written, the target word,
// the mode (0 none, 1 split, 2 tiled or super-sampling), the per-GPU split rectangles, the tile size
// and the per-GPU tile offsets (pattern positions 0 to 7).
constexpr ULONG HWL6_BLOCK_GPUS = 4;
struct MgpuBlitInfo {
  ULONG ulGpusPerFrame;
  ULONG ulUnwritten;
  ULONG ulTargetWord;
  ULONG ulMode;
  ULONG aulSplit[HWL6_BLOCK_GPUS][4];
  ULONG ulTileWidth, ulTileHeight;
  ULONG aulTileOffset[HWL6_BLOCK_GPUS][2];
};
static_assert(sizeof(MgpuBlitInfo) == 30 * 4);
// Fills the block for a surface (nothing without a surface or a multi-GPU mode); with `sync` a
// surface outside local memory is first synchronised across the current frame's GPUs.
void vHwl6FillMgpuBlitInfo(MgpuBlitInfo* block, DeviceRecord* device, SurfRecord* surface, ULONG sync);
// The library's requests carry the block at their pattern words: the GPU count, two words, then
// the pattern mode, its sixteen words, its size and its four positions.
template <class Request>
inline MgpuBlitInfo* pHwl6MgpuBlock(Request* request) {
  return reinterpret_cast<MgpuBlitInfo*>(&request->PatternCount);
}

extern "C" {
void APIENTRY dHwl6MgpuStart(DeviceRecord* device);
void APIENTRY dHwl6MgpuStop(DeviceRecord* device);
void APIENTRY dHwl6MgpuSignal(DeviceRecord* device, const MgpuSignalRequest* request);
void APIENTRY dHwl6MgpuWait(DeviceRecord* device, const MgpuWaitRequest* request);
HRESULT APIENTRY dHwl6MgpuTransfer(DeviceRecord* device, const MgpuTransferRequest* request);
HRESULT APIENTRY dHwl6MgpuPresentCopy(DeviceRecord* device, const HwPresentCopyRequest* request);
HRESULT APIENTRY dHwl6MgpuSyncSurface(DeviceRecord* device, const MgpuSyncSurfaceRequest* request);
HRESULT APIENTRY dHwl6MgpuFillPrimary(DeviceRecord* device, SurfRecord* surface);
HRESULT APIENTRY dHwl6MgpuVisualConfirm(DeviceRecord* device, SurfRecord* surface);
}
void vHwl6FillMgpuSlots(HwlDispatchTable* table);
