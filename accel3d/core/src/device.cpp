// Device creation and teardown.
#include <cstdlib>
#include <cstring>

#include "core/device_core.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "ddi/ddraw.h"
#include "hwl6/hwl6.h"
#include "hwl8/hwl8.h"
#include "mgpu/app.h"
#include "mgpu/mode.h"
#include "mgpu/stats.h"
#include "win/status.h"

namespace {

// Builds a device record for the 2D driver's enable call and takes it apart again. bDD4DISPInitDD
// allocates the zeroed record and passes it to lDeviceInit, which queries the adapter, picks the
// hardware layer by family code, reads the settings, creates the command buffer and fills the HAL
// data; later stages read fields that earlier ones left. A stage that fails returns at once and
// leaves what it made in the record. vDeviceTeardown releases that, so it serves both the failure
// path and the normal exit. vFlipModeSwitch stands apart and moves a running device into or out of
// flip mode.
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kPoolPagePayload = 4064;
constexpr ULONG kPoolGrowth = 16;

struct FamilyRange {
  ULONG first, last, familyClass;
};
// Both ends of a range are inclusive and no two ranges overlap, so the order of the rows does not
// matter. Gaps are meant as unlisted: 50 lies between 47-49 and 51 and gets class 0.
constexpr FamilyRange kFamilyClasses[] = {
    {5, 7, 1},   {22, 24, 1}, {42, 43, 1}, {8, 8, 2},   {25, 25, 2}, {47, 49, 2}, {51, 51, 2},
    {44, 46, 3}, {52, 56, 3}, {60, 60, 3}, {62, 62, 3}, {70, 72, 6}, {75, 75, 6}, {81, 82, 6},
    {85, 85, 6},
};

ULONG ulFamilyCode(const DeviceRecord* device) {
  ULONG flags = device->ChipInfo.aulChipInfo[CHIPINFO_FLAGS_WORD] & 0xFF;
  // The code word from the chip information describes the real chip, so an emulated family
  // bypasses it and goes through the range table instead.
  if ((flags & CHIPINFO_FLAG_FAMILY_CODE) && !device->bEmuChipFamilySet) {
    return device->ChipInfo.aulChipInfo[CHIPINFO_FAMILY_CODE_WORD];
  }
  return ulChipFamilyClass(device->ulChipFamily);
}

HRESULT lFillDispatch(DeviceRecord* device) {
  HwlDispatchTable frame{};
  HRESULT hr;
  switch (device->ulFamilyCode) {
    case 6:
      hr = dHwl6FillDispatch(device, &frame);
      break;
    case 8:
      hr = dHwl8FillDispatch(&frame, device);
      break;
    default:
      // Classes 1 to 3 and the 0 of an unlisted family end here, and device creation fails with
      // them. The range table yields no 8, so that layer is reached through the chip information's
      // code word.
      return E_NOTIMPL;
  }
  if (hr != S_OK) return hr;
  // The layer fills a local table first. When it fails, the record's own table stays zeroed and
  // vDeviceTeardown finds no disable slot to call.
  device->Hwl = frame;
  std::memset(&device->Stats, 0, sizeof(device->Stats));
  // Slots are counted in 32-bit words from the start of the table. The copies begin at words 4 and
  // 27, and the destination arrays set their lengths, so a change to the table's layout must keep
  // these positions.
  const auto* slots = reinterpret_cast<const ULONG*>(&frame);
  std::memcpy(device->Stats.aulSavedSlots4to26, slots + 4, sizeof(device->Stats.aulSavedSlots4to26));
  std::memcpy(device->Stats.aulSavedSlots27to74, slots + 27, sizeof(device->Stats.aulSavedSlots27to74));
  return S_OK;
}

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
ULONG ulPadTo4(ULONG size) { return (size + 3) & ~3u; }

// The pool may be null here, when creation stopped before it was made.
void vPoolDestroyField(PVOID* pool) {
  vDevicePoolDestroy(*pool);
  *pool = nullptr;
}

}  // namespace

BOOL bDeviceHasLock() { return pDxDeviceLock() != nullptr; }

ULONG ulChipFamilyClass(ULONG familyId) {
  for (const FamilyRange& r : kFamilyClasses) {
    if (familyId >= r.first && familyId <= r.last) return r.familyClass;
  }
  return 0;
}

void vEmuChipFamilyOverride(DeviceRecord* device) {
  char text[32];
  if (!bRegReadString(device, "EmuChipFamily", text, sizeof(text))) return;
  char* end = nullptr;
  // Parsing is decimal and stops at the first other character, so "22x" gives 22. Text without a
  // leading number leaves the record untouched.
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text) return;
  device->ulEmuChipFamily = static_cast<ULONG>(value);
  device->bEmuChipFamilySet = 1;
}

HRESULT lAdapterInit(DeviceRecord* device) {
  HRESULT remembered = S_OK;
  // The failure is held back so that the main event registration below still runs. If that fails
  // too, its E_FAIL is what the caller sees. The memory manager is not opened when the kernel
  // services fail.
  if (lKernelServicesInit(device) != S_OK || !bMemMgrOpen(device)) remembered = E_NOTIMPL;
  if (!bDisplayEventRegisterMain(device)) return E_FAIL;
  if (remembered != S_OK) return remembered;
  // A registered area holds its own size, which tells its readers that the display driver fills it.
  auto registerArea = [device](ULONG mask, BYTE* area, ULONG bytes) {
    ULONG& size = *reinterpret_cast<ULONG*>(area);
    // A size already present means the area is registered, so a second registration is skipped.
    if (size) return;
    size = bytes;
    // A refused registration is no error for the device; the size goes back to zero so that
    // readers treat the area as unfilled.
    if (!bDisplayEventRegister(mask, device, area, nullptr)) size = 0;
  };
  registerArea(0x80000, device->abDisplayEvent64, sizeof(device->abDisplayEvent64));
  registerArea(0x400000, device->abDisplayEvent32, sizeof(device->abDisplayEvent32));
  bDisplayEventRegisterMode(device);
  // Must run before bQueryChipInfo, whose head query reads ulGpuCount to decide whether to ask for
  // a second head.
  vTopologyInit(device);
  bQueryAdapterBlock(device);
  return bQueryChipInfo(device) ? S_OK : E_FAIL;
}

HRESULT lDdHalInit(DeviceRecord* device, PVOID halInfo) {
  auto* hal = static_cast<DD_HALINFO*>(halInfo);
  device->aulDisplayWords[0] = device->aulDisplayWords[1] = 0;
  hal->dwSize = sizeof(DD_HALINFO);
  ULONG check = device->pSettings ? device->pSettings->aulWord[SET_HeavyValidation] : 0;
  device->pPool80 = pPoolCreate(80, kPoolPagePayload, kPoolGrowth, check);
  device->pPool4 = pPoolCreate(4, kPoolPagePayload, kPoolGrowth, check);
  device->pPool112 = pPoolCreate(112, kPoolPagePayload, kPoolGrowth, check);
  // Pools that were made stay in the record; the caller's teardown frees them.
  if (!device->pPool80 || !device->pPool4 || !device->pPool112) return E_OUTOFMEMORY;
  bVidDllObjectsCreate(device);
  // The object size comes from the hardware layer, so lFillDispatch must have run before.
  device->pSurfPool = pPoolCreate(ulPadTo4(device->Hwl.cjSurface), 0, kPoolGrowth, check);
  if (!device->pSurfPool) return E_OUTOFMEMORY;
  // A layer without a hardware part per surface reports zero, and the second pool stays null.
  if (device->Hwl.cjSurfaceHw) {
    device->pSurfHwPool = pPoolCreate(ulPadTo4(device->Hwl.cjSurfaceHw), kPoolPagePayload, kPoolGrowth, check);
    if (!device->pSurfHwPool) return E_OUTOFMEMORY;
  }
  HRESULT hr = lFillHalCaps(halInfo, device);
  if (hr != S_OK) return hr;
  device->ullTotalLocalMem = device->ullLocalMemSize;
  bFpSaveAreaInit(device);  // without an area the callbacks save nothing
  // A setting that asks for a heap the manager does not have is switched off, so that no placement
  // list offers that heap.
  if (device->pSettings && device->pSettings->aulWord[SET_AGPEnable]) {
    AllocHeapSummary nonLocal{};
    vAllocHeapSummary(device, &nonLocal, PLACEMENT_NONLOCAL);
    if (nonLocal.ullTotal) {
      device->ullTotalNonLocalMem += nonLocal.ullTotal;
    } else {
      device->pSettings->aulWord[SET_AGPEnable] = 0;
    }
  }
  if (device->pSettings && device->pSettings->aulWord[SET_FBINVEnable]) {
    AllocHeapSummary invisible{};
    vAllocHeapSummary(device, &invisible, PLACEMENT_LOCAL_INVISIBLE);
    if (!invisible.ullTotal) device->pSettings->aulWord[SET_FBINVEnable] = 0;
  }
  vFillHalInfo(device, halInfo);
  return S_OK;
}

HRESULT lDeviceInit(DeviceRecord* device, PVOID halInfo) {
  HRESULT hr = lAdapterInit(device);
  if (hr != S_OK) return hr;
  // Needs the chip information and family that lAdapterInit has just stored.
  device->ulFamilyCode = ulFamilyCode(device);
  // The 1 set by bDD4DISPInitDD stays in force unless the registry gives a value.
  ULONG force = device->ulForceReadRegByEscape;
  if (bRegReadTyped(device, "ForceReadRegByEscape", REG_KIND_BOOL0, &force)) device->ulForceReadRegByEscape = force;
  if ((hr = lFillDispatch(device)) != S_OK) return hr;
  vCpuDetect(device);
  if ((hr = lReadSettings(device)) != S_OK) return hr;
  if ((hr = lCmdBufCreate(device)) != S_OK) return hr;
  if ((hr = lDdHalInit(device, halInfo)) != S_OK) return hr;
  if ((hr = dD3dHalInit(device, halInfo)) != S_OK) return hr;
  // The layer's enable slot is optional and runs last, when the settings, command buffer and pools
  // exist.
  return device->Hwl.pfnEnable ? device->Hwl.pfnEnable(device) : S_OK;
}

namespace {

// A flip-mode change starts application detection afresh; an application already recognised for
// good (bit 0x2) keeps its mark.
void vFlipModeResetDetection(DeviceRecord* device) {
  device->D3d.pCurrentContext = nullptr;
  vAppDetectContextStart(device);
  for (AppDetectEntry& e : device->AppDetect.aEntry) {
    if (!(e.ulFlags & 0x2)) e.ulFlags = 0;
  }
}

// Leaving flip mode: the other GPUs hand their part of the flipping primary back to the first.
void vFlipModeHandBack(DeviceRecord* device) {
  SurfRecord* flip = device->pSurfFlipPrimary;
  if (!device->ulLinkUsable || !flip || !(flip->ulFlagWord16 & 0x2) || flip->ulKind != PLACEMENT_LOCAL) return;
  const ULONG all = ulMgpuAllMask(device);
  // Brings the GPUs into step before their surface contents are copied.
  lMgpuSync(device, 0, all, all);
  if (device->ulLinkUsable == 1) {
    MgpuTransfer everyGpu{2, 0, all, all, flip, flip};
    lMgpuTransferSurface(device, &everyGpu);
  } else if (device->ulLinkUsable == 2 && device->ulGdiAccessMark == 0) {
    // With two GPUs and the mode on, the mask 0x3 loses bit 0 and leaves 0x2, the GPUs other than
    // the first. With the mode off it is 1.
    const ULONG others = bMgpuModeOn(device) ? ulMgpuAllMask(device) & ~1u : 1u;
    MgpuTransfer gather{2, 0, others, 1, flip, flip};
    lMgpuTransferSurface(device, &gather);
    // The fill of the whole surface runs between this push and the pop below, which puts the
    // former GPU mask back.
    vMgpuPushMask(device, others);
    RECTL whole{0, 0, static_cast<LONG>(flip->ulWidth), static_cast<LONG>(flip->ulHeight)};
    DdFillRequest fill = FillRequestOf(flip, 0, &whole);
    lBltColorFill(device, &fill);
    vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  }
}

}  // namespace

// ulFlipModeOn must already hold the new state. Entering needs just the gamma call; leaving also
// gathers the flipping primary, returns to the plain one and retiles it.
void vFlipModeSwitch(DeviceRecord* device) {
  vFlipModeResetDetection(device);
  if (device->ulFlipModeOn) {
    lEscGameGamma(device, 1);
    return;
  }
  // Comes before the primary is switched, while the flipping surface is still the current one.
  vFlipModeHandBack(device);
  if (SurfRecord* plain = device->pSurfPlainPrimary) {
    device->pSurfCurrentPrimary = plain;
    device->ulPrimaryTileParams = plain->ulTileParams;
  }
  // Queued work, including the hand-back above, is sent off before the primary's tiling changes.
  vCmdBufKick(device);
  bSurfRetilePrimary(device, device->ulDesktopFormatWord);
  lEscGameGamma(device, 0);
}

// Accepts a partly built device, so steps test their field or take null. It frees the record
// itself, and the caller must drop its pointer afterwards.
void vDeviceTeardown(DeviceRecord* device) {
  lStatsStop(device);  // puts the filled tables back before the layer goes
  if (device->Hwl.pfnDisable) device->Hwl.pfnDisable(device);
  vVidDllObjectsDestroy(device);
  // The surface goes back while the surface pools still exist.
  if (device->pSurfStatusText) vSurfDestroyInternal(device->pSurfStatusText, device);
  device->pSurfFlipPrimary = device->pSurfPlainPrimary = device->pSurfStatusText = nullptr;
  vPoolDestroyField(&device->pPool112);
  // The semaphores, staging and chain tables go while the settings and allocator are still there.
  vMgpuFreeResources(device);
  vFreeSettings(device);
  vAppProfileRelease(device->pAppProfile);
  device->pAppProfile = nullptr;
  if (device->pDisplayGroupBuffer) EngFreeMem(device->pDisplayGroupBuffer);
  device->pDisplayGroupBuffer = nullptr;
  vFpSaveAreaFree(device);
  vPrivSurfStateFree(device);
  vStagingRelease(device);
  vAllocStateDestroy(device);
  if (device->pSurfPool) vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device);
  device->pSurfPool = nullptr;
  vPoolDestroyField(&device->pSurfHwPool);
  vPoolDestroyField(&device->pPool80);
  vPoolDestroyField(&device->pPool4);
  vMemMgrClose(device);
  vCmdBufRelease(device);
  EngFreeMem(device);
}

extern "C" {

// A call with an existing device builds nothing and just reports the FOURCC codes, so a caller can
// fetch the count first and the codes in a second call.
BOOL APIENTRY bDD4DISPInitDD(HANDLE hDev, PVOID, ULONG_PTR videoContext, DeviceRecord** deviceCell, PVOID halInfo,
                             ULONG* fourCcCount, ULONG* fourCcCodes) {
  if (!deviceCell || !halInfo) return FALSE;
  DeviceRecord* device = *deviceCell;
  if (!device) {
    // The callbacks need a device lock; without one no device is made.
    if (!bDeviceHasLock()) return FALSE;
    device = static_cast<DeviceRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(DeviceRecord), kTag));
    if (!device) return FALSE;
    device->hDev2D = device->hDev2DServices = hDev;
    device->ulForceReadRegByEscape = 1;
    *deviceCell = device;
    // Must precede lDeviceInit, because bQueryChipInfo replaces the queried family with this
    // value.
    vEmuChipFamilyOverride(device);
    auto* hal = static_cast<DD_HALINFO*>(halInfo);
    // Saved before lDeviceInit, which writes its own data into the same HAL structure.
    device->ddpfDisplay = hal->vmiData.ddpfDisplay;
    device->hDev2DLive = hDev;
    device->ulVideoContext = videoContext;
    if (lDeviceInit(device, halInfo) != S_OK) {
      // A failure after the Direct3D HAL was built (the layer's enable slot) must not leak its lists.
      vD3dHalExit(device);
      // The display driver holds the record as its callback context, so events must end before the
      // record is freed.
      vDisplayEventsUnregisterAll(device);
      device->hDev2DLive = nullptr;
      vDeviceTeardown(device);
      // The caller's HAL structure must not keep pointers into data that is gone.
      hal->lpD3DGlobalDriverData = nullptr;
      hal->lpD3DHALCallbacks = nullptr;
      *deviceCell = nullptr;
      return FALSE;
    }
  }
  if (fourCcCount) *fourCcCount = device->ulFourCcCount;
  // The caller's array needs four bytes per code: three codes copy 12 bytes.
  if (fourCcCodes && device->pulFourCc) std::memcpy(fourCcCodes, device->pulFourCc, device->ulFourCcCount * 4);
  return TRUE;
}

void APIENTRY vDD4DISPExitDD(DeviceRecord* device) {
  if (!device) return;
  vD3dHalExit(device);
  device->hDev2DLive = nullptr;
  vDisplayEventsUnregisterAll(device);
  vDeviceTeardown(device);
}

}  // extern "C"
