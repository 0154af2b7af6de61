// What the hardware layers call of the multi-GPU code, beyond the mask stack the device core declares
// (core/device_core.h, core/cmdbuf.h). Without a multi-GPU mode every answer is the single-GPU one.
#pragma once
#include "core/device_core.h"
#include "win/types.h"

struct D3dContext;
struct SurfRecord;

// ---- requests the multi-GPU code builds for dispatch slots 79, 80, 77 and 82 ----
struct MgpuSignalRequest {
  ULONG ulFlags;  // bit 0: predicated
  ULONG ulGpuIndex;
  ULONG hAlloc;
  ULONG ulUnread;
  ULONG aulAddress[2];  // low, high
  ULONG ulReset;        // 0 writes 1, non-zero writes 0
};
static_assert(sizeof(MgpuSignalRequest) == 28);
struct MgpuWaitRequest {
  ULONG ulFlags;  // bit 0: predicated
  ULONG ulGpuIndex;
  ULONG hAlloc;
  ULONG ulUnread;
  ULONG aulAddress[2];
};
static_assert(sizeof(MgpuWaitRequest) == 24);
constexpr ULONG MGPU_TRANSFER_CONDITIONAL = 0x80000000;
constexpr ULONG MGPU_TRANSFER_ALT_ADDRESS = 0x4;
constexpr ULONG MGPU_TRANSFER_FILL_BLOCK = 0x2;
struct MgpuTransferRequest {
  ULONG ulFlags;
  ULONG ulUnread1;
  ULONG ulSourceGpuWord;
  ULONG ulTargetGpuWord;
  ULONG ulSourceMask;  // family 6 only
  ULONG ulTargetWord;  // low byte: the target GPU mask
  // The chunk: rows of the source from ulSourceRow onto the target's from ulTargetRow (slices follow
  // each other); a row count of 0 means the whole surface.
  ULONG ulSourceRow;
  ULONG ulTargetRow;
  ULONG ulRowCount;
  SurfRecord* pSource;
  SurfRecord* pTarget;
};
static_assert(sizeof(MgpuTransferRequest) == 44);
struct MgpuSyncSurfaceRequest {
  ULONG ulFlags;  // bit 0: the second mask pair
  SurfRecord* pSurface;
};
static_assert(sizeof(MgpuSyncSurfaceRequest) == 8);

// The multi-GPU words of a texture record the blit's sync class reads (bits 4 and 5 of the flags).
// The update flag and the per-GPU stale bytes are the surface's, kept by the front end
// (bMgpuTexNeedsUpdate, vMgpuTexClearStale).
struct MgpuTexRecord {
  ULONG ulFlags;
  BYTE bNeedsUpdate;
  BYTE bPerGpu;
  BYTE abReserved[2];
};

// ---- masks ----
ULONG ulMgpuContextGpuMask(const D3dContext* context);
ULONG ulMgpuCurrentGpuIndex(DeviceRecord* device);
// Per-GPU select byte of predicated packets: GPU i is (1 << i).
inline ULONG ulMgpuGpuSelect(ULONG gpuIndex) { return gpuIndex < 8 ? 1u << gpuIndex : 0; }
// Split frame, tiled, super-sampling or alternate frame: the writers then repeat per GPU.
inline BOOL bMgpuRepeatsPerGpu(const DeviceRecord* device) { return bMgpuModeOn(device); }

// ---- surfaces and textures ----
// Clears the resolved mark of a multisample companion (MsaaCompanion flags bit 0) and, with per-GPU
// masks, the current GPUs' (every GPU's with `all`) bits of its resolved byte.
void vMgpuClearValid(DeviceRecord* device, PVOID companion, ULONG all);
// Whether companions keep per-GPU bytes: a multi-GPU mode with "GemelEnableAAMasks" set.
BOOL bMgpuCompanionBytesOn(const DeviceRecord* device);
// The GPUs a companion bit operation acts on: with `all` every GPU in use, else the top of the mask
// stack; 1 without a multi-GPU mode.
ULONG ulMgpuCompanionGpus(DeviceRecord* device, ULONG all);
void vMgpuFilterPlacement(PVOID placementList, DeviceRecord* device, PVOID surfaceDesc);
void vMgpuSurfaceFinish(SurfRecord* surface, DeviceRecord* device);
void vMgpuBltSync(DeviceRecord* device, SurfRecord* target, SurfRecord* source);
void vMgpuSyncOnTargetChange(SurfRecord* oldTarget, DeviceRecord* device, SurfRecord* newTarget);
BOOL bMgpuSwAfrSync(DeviceRecord* device, SurfRecord* surface, ULONG check);
void vMgpuReset(DeviceRecord* device);

// ---- alternate-frame slots ----
// Outside alternate-frame rendering four zeros, else the 64 x 64 square of the current slot.
ULONG* pAfrSlotInfo(DeviceRecord* device, ULONG* rect);
// Outside alternate-frame rendering the colour comes back unchanged.
ULONG ulAfrSlotColour(ULONG colour, DeviceRecord* device);
BOOL bMgpuPeerWriteOn(const DeviceRecord* device);
