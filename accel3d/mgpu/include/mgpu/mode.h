// The multi-GPU mode choice, its reset and stop, the report to the display driver, and the status
// text drawn from the choice.
#pragma once
#include "core/device_core.h"
#include "win/types.h"

constexpr ULONG MGPU_MODE_AUTOMATIC = 100;

// Reason bits of the choice and of surface creation, shown by the status text.
constexpr ULONG MGPU_REASON_ONE_GPU = 0x1;
constexpr ULONG MGPU_REASON_AA_OFF = 0x2;
constexpr ULONG MGPU_REASON_ROTATION = 0x4;
constexpr ULONG MGPU_REASON_SORREL_OFF = 0x8;
constexpr ULONG MGPU_REASON_APP_SETTINGS = 0x10;
constexpr ULONG MGPU_REASON_SW_AFR_EXCLUDED = 0x20;
constexpr ULONG MGPU_REASON_NO_FLIP_CHAIN = 0x40;
constexpr ULONG MGPU_REASON_NO_PRIMARY = 0x80;
constexpr ULONG MGPU_REASON_SUPER_AA_OFF = 0x100;

// The report values of escape 0x400137.
constexpr ULONG MGPU_REPORT_OFF = 1;
constexpr ULONG MGPU_REPORT_AFR = 2;
constexpr ULONG MGPU_REPORT_SPLIT = 4;
constexpr ULONG MGPU_REPORT_SUPER_AA_HW = 5;
constexpr ULONG MGPU_REPORT_NO_LINK = 6;

// `headBit` is 1 when bit 0 of the device's head word is clear.
LONG lMgpuChooseMode(ULONG headBit, DeviceRecord* device);
// Stops multi-GPU rendering: the layer leaves its multi-GPU state and the device goes back to one GPU.
void vMgpuReset(DeviceRecord* device);
void vMgpuResetState(DeviceRecord* device);
void vMgpuFreeResources(DeviceRecord* device);
LONG lMgpuReportMode(DeviceRecord* device);
// The value lMgpuReportMode sends.
ULONG ulMgpuReportValue(const DeviceRecord* device);
BOOL bMgpuSemaphoresInit(DeviceRecord* device);

// The topology reply's words that the multi-GPU state keeps (escape.cpp calls it).
void vMgpuTopologyFromReply(DeviceRecord* device, const ULONG* reply, ULONG gpuCount);

// ---- what the inter-GPU sync and alternate-frame units offer the choice ----
// Sync commands: 1 start alternate frames, 4 create the semaphores, 5 destroy them.
LONG lMgpuSyncCommand(DeviceRecord* device, ULONG command);
BOOL bMgpuStagingCreate(DeviceRecord* device, ULONG alignment, ULONG bytes);
void vMgpuStagingFree(DeviceRecord* device);
BOOL bAfrAllocChain(DeviceRecord* device, ULONG surfaces);
void vMgpuLogoFree(DeviceRecord* device);
// Submits the current work and waits until every surface is idle.
void vMgpuWaitAllIdle(DeviceRecord* device);

// ---- status text ----
constexpr ULONG STATUS_SURFACE_WIDTH = 4096;
constexpr ULONG STATUS_SURFACE_HEIGHT = 30;
constexpr ULONG STATUS_LINE_BYTES = 512;
extern const BYTE StatusFont[128][8];
void vStatusTextDraw(DeviceRecord* device, ULONG reasons);
ULONG vStatusLineMgpu(DeviceRecord* device, ULONG reasons, char* buffer, ULONG capacity);
ULONG vStatusLineApp(DeviceRecord* device, ULONG reasons, char* buffer, ULONG capacity);
ULONG vStatusLineProfile(DeviceRecord* device, ULONG reasons, char* buffer, ULONG capacity);
// The runs of set bits of one glyph row, from bit 7 towards bit 1, as pixel offsets [left, right).
ULONG ulStatusRowRuns(ULONG bits, ULONG (*runs)[2]);
void vStatusGlyphDraw(ULONG character, ULONG y, SurfRecord* surface, DeviceRecord* device, ULONG x, ULONG colour);
