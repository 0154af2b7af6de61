// Device-core routines that the exports and the hardware layers call, grouped by the unit that owns
// them. Several are still thin: see each unit's source file.
#pragma once
#include "core/alloc.h"
#include "core/blt.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "core/surf_record.h"
#include "win/types.h"

// ---- device creation and teardown (device.cpp) ----
BOOL bDeviceHasLock();
ULONG ulChipFamilyClass(ULONG familyId);
void vEmuChipFamilyOverride(DeviceRecord* device);
HRESULT lDeviceInit(DeviceRecord* device, PVOID halInfo);
HRESULT lAdapterInit(DeviceRecord* device);
HRESULT lDdHalInit(DeviceRecord* device, PVOID halInfo);
void vDeviceTeardown(DeviceRecord* device);
// Run by surface creation and destruction after ulFlipModeOn changed.
void vFlipModeSwitch(DeviceRecord* device);

// ---- escapes to the display driver (escape.cpp) ----
constexpr ULONG ESCAPE_CODE = 0x7306;
struct EscapeHeader {
  ULONG cjSize;  // 16
  ULONG ulSubFunction;
  ULONG ulParameter;
  ULONG ulTarget;
};
static_assert(sizeof(EscapeHeader) == 16);
// Sends header and payload through driver-calls slot 1; 0 when done (or when the slot is absent).
LONG lEscSend(DeviceRecord* device, ULONG subFunction, const void* payload, ULONG payloadSize, void* reply,
              ULONG replySize, ULONG parameter = 0, ULONG target = 0);
BOOL bEscSupported(DeviceRecord* device, ULONG subFunction);
BOOL bQueryChipInfo(DeviceRecord* device);
BOOL bQueryHeadBlocks(DeviceRecord* device);
void vTopologyInit(DeviceRecord* device);
BOOL bQueryAdapterBlock(DeviceRecord* device);
BOOL bDisplayEventRegisterMain(DeviceRecord* device);
BOOL bDisplayEventRegister(ULONG mask, DeviceRecord* device, BYTE* area1, BYTE* area2);
BOOL bDisplayEventRegisterMode(DeviceRecord* device);
void vDisplayEventsUnregisterAll(DeviceRecord* device);
LONG lEscWithReply(PVOID reply, ULONG replySize, HANDLE hDev, ULONG code, ULONG inSize, PVOID input);
BOOL bDisplayEventUnregister(DeviceRecord* device);
BOOL bDisplayEventUnregisterMain(DeviceRecord* device);
extern "C" void APIENTRY vDisplayEventCallback(PVOID record);
void vUpdateDisplayFormat(DeviceRecord* device);
void vPanNotify(DeviceRecord* device);
void vEscQueryHeadInfo(DeviceRecord* device);
LONG lEscQueryLinkedAdapter(DeviceRecord* device, ULONG a, ULONG b, ULONG c, ULONG* answer);
BOOL bEscQueryTopology(DeviceRecord* device, ULONG* reply);
BOOL bEscQueryTopologyOld(ULONG* reply, DeviceRecord* device);
LONG lEscQueryAdapterBlock(ULONG idCount, DeviceRecord* device, const ULONG* ids);
ULONG ulEscMgpuState(ULONG flags, DeviceRecord* device, ULONG type, ULONG enable);
void vEscNotifyState(ULONG set, DeviceRecord* device, ULONG value);
BOOL bEscSetScanoutFormat(ULONG format, DeviceRecord* device);
LONG lEscGameGamma(DeviceRecord* device, ULONG entering);
void vEscRectNotify(DeviceRecord* device, LONG left, LONG top, LONG right, LONG bottom);
void vEscFirstBltNotice(DeviceRecord* device);
void vEscPrimaryFormat(const SurfRecord* surface, DeviceRecord* device, ULONG value);
// The adapter-block consumer of the private surface commands (private_surface.cpp).
LONG lAdapterBlockApply(DeviceRecord* device, const ULONG* block);
// Chip-information words that the display driver's records give (its own layout).
constexpr ULONG CHIPINFO_FAMILY_ID_WORD = 3;
constexpr ULONG CHIPINFO_COMPANION_WORD = 4;
constexpr ULONG CHIPINFO_FLAGS_WORD = 6;        // flags byte in the low byte
constexpr ULONG CHIPINFO_FAMILY_CODE_WORD = 7;
constexpr ULONG CHIPINFO_REVISION_WORD = 8;
constexpr ULONG CHIPINFO_FLAG_FAMILY_CODE = 0x40;
// A board of two different chips: GPU 1's chip code and revision (0: the same chip as GPU 0).
constexpr ULONG CHIPINFO_GPU1_CHIP_WORD = 13;
constexpr ULONG CHIPINFO_GPU1_REVISION_WORD = 14;
// Adapter-block words the blit library is created with (the display driver's layout): the 16-bit chip
// configuration value in the low half of one word, a capability word whose bits 0 and 2 say that the
// two client factors after it are given.
constexpr ULONG ADAPTER_CHIP_CONFIG_WORD = 16;
constexpr ULONG ADAPTER_BLT_CAPS_WORD = 17;
constexpr ULONG ADAPTER_BLT_FACTOR3_WORD = 18;
constexpr ULONG ADAPTER_BLT_FACTOR4_WORD = 19;

// ---- kernel services (kernel_services.cpp) ----
HRESULT lKernelServicesInit(DeviceRecord* device);
// Surface layouts at the memory manager (slot 16).
BOOL bKmmRegisterSurface(DeviceRecord* device, SurfRecord* surface);
void vKmmUnregisterSurface(DeviceRecord* device, SurfRecord* surface);

// ---- CPU detection (cpu.cpp) ----
void vCpuDetect(DeviceRecord* device);
struct CpuInfo;
void vQueryProcessorCounts(DeviceRecord* device, CpuInfo* info);
char* pGetProcessImageName(ULONG fullSize, char* fullName, DeviceRecord* device, char* name, ULONG nameSize);

// ---- object pools (pools.cpp) ----
PVOID pPoolCreate(ULONG elementSize, ULONG pagePayload, ULONG growth, ULONG checkFlag);
void vDevicePoolDestroy(PVOID pool);

// ---- HAL information (hal_info.cpp) ----
HRESULT lFillHalCaps(PVOID halInfo, DeviceRecord* device);
void vFillHalInfo(DeviceRecord* device, PVOID halInfo);
// The save size, 0 when no area could be had (the callbacks then save nothing).
ULONG bFpSaveAreaInit(DeviceRecord* device);
void vFpSaveAreaFree(DeviceRecord* device);
// Floating-point protection around a DirectDraw callback's work.
struct FpSaveScope {
  explicit FpSaveScope(DeviceRecord* device);
  ~FpSaveScope();
  FpSaveScope(const FpSaveScope&) = delete;
  FpSaveScope& operator=(const FpSaveScope&) = delete;
  PVOID pBuffer;
};

// ---- Direct3D front end (accel3d/d3d, d3d/d3d_hal.h) ----
HRESULT dD3dHalInit(DeviceRecord* device, PVOID halInfo);
void vD3dHalExit(DeviceRecord* device);

// ---- registry settings (settings.cpp) ----
// The settings record: this common part, then the family tail (its size is dispatch slot 0).
struct HwlSettings {
  ULONG aulWord[SET_CommonWords];  // word 0 is the record's size; the others are named by SettingWord
};
static_assert(sizeof(HwlSettings) == SETTINGS_COMMON_BYTES);
enum RegValueKind : ULONG { REG_KIND_BOOL0 = 0, REG_KIND_INT = 1, REG_KIND_FLOAT = 2, REG_KIND_BOOL = 3 };
// Typed read of one value; TRUE when read. `out` receives the value for the kinds above only.
BOOL bRegReadTyped(DeviceRecord* device, PCSTR name, ULONG kind, PVOID out);
// One read of a string value into `text` (at most `chars` characters with the terminator).
BOOL bRegReadString(DeviceRecord* device, PCSTR name, char* text, ULONG chars);
HRESULT lReadSettings(DeviceRecord* device);
// One word of the device's settings record; 0 before the record exists.
inline ULONG ulSettingOf(const DeviceRecord* device, ULONG word) {
  return device->pSettings ? device->pSettings->aulWord[word] : 0;
}
void vFreeSettings(DeviceRecord* device);
BOOL bSettingEnableAADescribeSurface(const DeviceRecord* device);

// ---- command buffers (cmdbuf.cpp) ----
void vCmdBufReleaseCurrentStorage(DeviceRecord* device);
void vCmdBufFlushPending(DeviceRecord* device);
void vCmdBufKick(DeviceRecord* device);
void vCmdBufSetGpuMask(DeviceRecord* device, ULONG mask);
HRESULT lCmdBufCreate(DeviceRecord* device);
void vCmdBufRelease(DeviceRecord* device);

// ---- fences (fence.cpp) ----
void vFenceTableReset(DeviceRecord* device);

// ---- allocations (alloc.cpp, core/alloc.h) and surface records (surf_record.cpp, core/surf_record.h) ----

// ---- blits, flips and system-memory transfers: core/blt.h ----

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
// Texture counts of the capture window, for surfaces made and freed.
void vStatsSurfaceCreated(DeviceRecord* device, ULONG caps, const SurfRecord* surface);
void vStatsSurfaceDestroyed(DeviceRecord* device, const SurfRecord* surface, ULONG caps);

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
// The services handed to the image: word 0 the size, then one word per service at its offset.
struct VideoDllServices {
  ULONG_PTR aulWord[50];
};
static_assert(sizeof(VideoDllServices) == 200);
HANDLE bVidDllLoad();
BOOL bVidDllObjectsCreate(DeviceRecord* device);
void vVidDllObjectsDestroy(DeviceRecord* device);
LONG lVidSurfaceHook(PVOID a, PVOID b);
// Entry `entry` of the image with (object, data) in the entry's own calling convention; 0, and
// `called` FALSE, when the entry or the object does not exist.
LONG lVidEntryCall(ULONG entry, PVOID object, PVOID data, BOOL* called);
extern "C" LONG APIENTRY lVidSvcSetVideoState(DeviceRecord* device, ULONG bits);
// Surface scale factors the video image sets (surf_scale.cpp).
struct DdRectRequest;
struct DdFillRequest;
LONG lSurfSetScale(DeviceRecord* device, SurfRecord* surface, FLOAT horizontal, FLOAT vertical);
void vBltScaleRects(DeviceRecord* device, DdRectRequest* request);
void vFillScaleRect(DdFillRequest* request);
void vFlipTellScale(SurfRecord* target, DeviceRecord* device, ULONG on);
// Fills the surface, memory and blit services of the table.
void vVidSurfaceServices(VideoDllServices* services);
void vVidMemoryAlloc(DeviceRecord* device, ULONG size, PVOID* out, ULONG kind);
BOOL bVidMemoryFree(DeviceRecord* device, PVOID block);
