// Device-core routines that the exports and the hardware layers call, grouped by the unit that owns
// them. Several are still thin: see each unit's source file.
#pragma once
#include "core/device_record.h"
#include "core/surf_record.h"
#include "win/types.h"

// ---- device creation and teardown (device.cpp) ----
BOOL bDeviceHasLock();

// ---- registry settings (settings.cpp) ----
struct HwlSettings {
  ULONG ulEnableAADescribeSurface;
  ULONG aulCommon[511];
};
enum RegValueKind : ULONG { REG_KIND_BOOL0 = 0, REG_KIND_INT = 1, REG_KIND_FLOAT = 2, REG_KIND_BOOL = 3 };
// Typed read of one value; TRUE when read. `out` receives the value for the kinds above only.
BOOL bRegReadTyped(DeviceRecord* device, PCSTR name, ULONG kind, PVOID out);
BOOL bSettingEnableAADescribeSurface(const DeviceRecord* device);

// ---- command buffers (cmdbuf.cpp) ----
void vCmdBufReleaseCurrentStorage(DeviceRecord* device);
void vCmdBufFlushPending(DeviceRecord* device);
void vCmdBufKick(DeviceRecord* device);
void vCmdBufSetGpuMask(DeviceRecord* device, ULONG mask);

// ---- fences (fence.cpp) ----
void vFenceTableReset(DeviceRecord* device);

// ---- allocations (alloc.cpp) ----
void vAllocRefresh(DeviceRecord* device, AllocRecord* alloc);
ULONG ulMemMgrPrimaryConnection(const DeviceRecord* device);

// ---- surface records (surf_record.cpp) ----
BOOL bSurfIsNonLocal(const DeviceRecord* device, const SurfRecord* surface);
void vSurfNotifyChange(DeviceRecord* device, SurfRecord* surface, ULONG kind);
ULONG ulSurfDescribeFormat(const SurfRecord* surface);

// ---- colour fill (blt.cpp) ----
LONG lBltColorFill(DeviceRecord* device, SurfRecord* surface, ULONG colour, const RECTL* rect);

// ---- multi-GPU (mgpu.cpp) ----
struct MgpuTransfer {
  ULONG ulFlags;
  ULONG ulReserved;
  ULONG ulSourceMask;
  ULONG ulTargetMask;
  SurfRecord* pSource;
  SurfRecord* pTarget;
};
BOOL bMgpuModeOn(const DeviceRecord* device);
ULONG ulMgpuAllMask(const DeviceRecord* device);
void vMgpuPushMask(DeviceRecord* device, ULONG mask);
ULONG ulMgpuPopMask(DeviceRecord* device);
void vMgpuResetMask(DeviceRecord* device, ULONG kind);
LONG lMgpuTransferSurface(DeviceRecord* device, const MgpuTransfer* transfer);
LONG lMgpuSync(DeviceRecord* device, ULONG kind, ULONG mask1, ULONG mask2);

// ---- statistics capture (stats.cpp) ----
BOOL bStatsCaptureOn(const DeviceRecord* device);
void vStatsCarryOver(DeviceRecord* from, DeviceRecord* to);

// ---- video image (video_image.cpp) ----
constexpr ULONG VIDEO_DLL_ENTRY_WORDS = 55;
struct VideoDllEntryTable {
  ULONG cjSize;  // 220, set before the hand-over
  ULONG_PTR aEntry[VIDEO_DLL_ENTRY_WORDS - 1];  // entry k at word k
  ULONG_PTR entry(ULONG k) const { return k >= 1 && k < VIDEO_DLL_ENTRY_WORDS ? aEntry[k - 1] : 0; }
  ULONG_PTR& entry(ULONG k) { return aEntry[k - 1]; }
};
static_assert(sizeof(VideoDllEntryTable) == 220);
extern VideoDllEntryTable VideoDllEntries;
void vVidMemoryAlloc(DeviceRecord* device, ULONG size, PVOID* out, ULONG kind);
BOOL bVidMemoryFree(DeviceRecord* device, PVOID block);
