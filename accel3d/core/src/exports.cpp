// The DirectDraw (DD4DISP) and HSL exports that the 2D display driver and the video image call.
#include <cstring>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "win/status.h"
#include "eng/eng.h"

namespace {

using PFN_VID_PAN = void(APIENTRY*)(PVOID objA, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using PFN_VID_UPDATE_PDEV = void(CDECLCALL*)(PVOID value);
using PFN_VID_VPE_ACCESS = ULONG_PTR(APIENTRY*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);

// The number goes to VideoDllEntries.entry and the result is cast to the matching PFN_VID type
// above, so a number and its signature have to change together.
constexpr ULONG VID_ENTRY_UPDATE_PDEV = 4;
constexpr ULONG VID_ENTRY_VPE_ACCESS = 17;
constexpr ULONG VID_ENTRY_PAN = 23;
constexpr ULONG_PTR VPE_ACCESS_NO_IMAGE = 5;

// The other GPUs' mask: every GPU but the first.
ULONG ulOtherGpusMask(const DeviceRecord* device) { return ulMgpuAllMask(device) & ~1u; }

// Prepares the primary for CPU drawing while several GPUs are in use. With flag 0x4 set, the first
// begin gathers the other GPUs' parts onto the first GPU, so that the CPU sees one whole image.
// vGdiAccessEnd does the reverse.
void vGdiAccessBegin(DeviceRecord* device, SurfRecord* primary) {
  if (primary->ulFlagWord16 & 0x4) {
    // A mark of 1 means an earlier begin has not been closed by a full end. Gathering again would
    // copy the other GPUs' contents over what the CPU has drawn since.
    if (!bSurfIsNonLocal(device, primary) && device->ulGdiAccessMark == 0) {
      MgpuTransfer gather{2, 0, ulOtherGpusMask(device), 1, primary, primary};
      lMgpuTransferSurface(device, &gather);
      if (device->ulLinkUsable) {
        // The fill must come after the gather, because it overwrites the pixels the gather reads.
        // The pushed mask limits it to the other GPUs: with two GPUs the full mask is 3 and this
        // one is 2. The pop below restores the earlier mask, so the two calls must stay paired.
        vMgpuPushMask(device, ulOtherGpusMask(device));
        RECTL whole{0, 0, static_cast<LONG>(primary->ulWidth), static_cast<LONG>(primary->ulHeight)};
        DdFillRequest fill = FillRequestOf(primary, 0, &whole);
        lBltColorFill(device, &fill);
        vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
      }
    }
    // The transfer and fill are only queued commands until the buffer is kicked, so this comes
    // before the CPU access hook.
    vCmdBufKick(device);
  }
  if (device->Hwl.pfnSurfaceBeginCpuAccess) device->Hwl.pfnSurfaceBeginCpuAccess(device, primary);
  device->ulGdiAccessMark = 1;
}

// Closes the CPU access first, and only then copies the first GPU's image to the others, so the
// copy includes everything that was drawn.
void vGdiAccessEnd(DeviceRecord* device, SurfRecord* primary) {
  if (device->Hwl.pfnSurfaceEndCpuAccess) device->Hwl.pfnSurfaceEndCpuAccess(device, primary);
  // This path neither spreads the image nor clears the mark. Bit 0x4 of 0x84 is the one
  // vGdiAccessBegin tests, so a later begin kicks the buffer, but skips the gather while the mark
  // is still 1.
  if (primary->ulFlagWord16 & 0x2) {
    primary->ulFlagWord16 |= 0x84;  // the mark stays set
    return;
  }
  if (!(primary->ulFlagWord12 & 0x100) && !bSurfIsNonLocal(device, primary)) {
    // The mode is read once, so that the mask changed before the transfer is popped exactly when
    // it was changed. The pop waits until after the sync, which belongs to the same transfer.
    bool afr = device->ulAfrMode == 1;
    if (afr) vMgpuResetMask(device, 1);
    MgpuTransfer spread{0, 0, 1, ulOtherGpusMask(device), primary, primary};
    lMgpuTransferSurface(device, &spread);
    lMgpuSync(device, 0, ulMgpuAllMask(device), ulMgpuAllMask(device));
    if (afr) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  }
  device->ulGdiAccessMark = 0;
}

// What both describe forms share: the checks, the flag bits and the addresses.
struct DescribeFacts {
  SurfRecord* record = nullptr;
  ULONGLONG gpuAddr = 0;
  // Stays 0 for cached or unknown placement, in which case the heap offset reported equals the GPU
  // address itself.
  ULONGLONG heapBase = 0;
  ULONG placeFlag = 0;
  BOOL placed = FALSE;
};

// Decides whether a surface may be described at all, and writes facts only on success. The caller
// passes the rotation word because the two forms read it from different chip info blocks; any
// value but 0 refuses the surface.
BOOL bDescribeCheck(DeviceRecord* device, DD_SURFACE_LOCAL* surface, ULONG inFlags, ULONG rotationWord,
                    DescribeFacts* facts) {
  if (!device || !surface || !surface->lpGbl) return FALSE;
  auto* record = reinterpret_cast<SurfRecord*>(surface->lpGbl->dwReserved1);
  if (!record || bMgpuModeOn(device) || (surface->ddsCaps.dwCaps & DDSCAPS_ZBUFFER)) return FALSE;
  // Sample counts 0 and 1 pass. A count of 4, for example, passes only if the caller sets the
  // accept flag and the setting allows it too.
  if (record->ulSampleCount >= 2 &&
      !((inFlags & DESCRIBE_IN_ACCEPT_MSAA) && bSettingEnableAADescribeSurface(device))) {
    return FALSE;
  }
  if (rotationWord != 0) return FALSE;
  facts->record = record;
  return TRUE;
}

ULONG ulDescribeCopiedFlags(const SurfRecord* record) {
  ULONG flags = 0;
  if (record->ulSurfFlags & SURF_FLAG_DESCRIBE_BIT0) flags |= 0x1;
  if (record->ulSurfFlags & SURF_FLAG_DESCRIBE_BIT1) flags |= 0x2;
  if (record->ulSurfFlags & SURF_FLAG_DESCRIBE_BIT2) flags |= 0x4;
  return flags;
}

// Needs facts->record from bDescribeCheck. It also changes the record: it is marked as described,
// and its ulKind is refreshed when it has an allocation.
void vDescribeAddresses(DeviceRecord* device, DescribeFacts* facts) {
  SurfRecord* record = facts->record;
  record->ulSurfFlags |= SURF_FLAG_DESCRIBED;
  if (record->Alloc.hMem) {
    // Residency is requested before the address and placement are read, so that both describe the
    // allocation as it stands after the call.
    vAllocMakeResident(device, &record->Alloc);
    // Either the surface has its own address, or it lies inside its allocation: base 0x10000000
    // with offset 0x2000 gives 0x10002000.
    facts->gpuAddr = device->aulOrrinCaps[0] == 1 ? record->ullSurfGpuAddr
                                                  : record->Alloc.ullGpuAddr + record->ulAllocOffset;
    record->ulKind = record->Alloc.ulPlacement;
  } else {
    facts->gpuAddr = record->ullSurfGpuAddr;
  }
  facts->placed = TRUE;
  switch (record->ulKind) {
    case PLACEMENT_LOCAL:
      facts->placeFlag = DESCRIBE_OUT_LOCAL;
      facts->heapBase = device->ullHeapBase[0];
      break;
    case PLACEMENT_NONLOCAL:
      facts->placeFlag = DESCRIBE_OUT_NONLOCAL;
      facts->heapBase = device->ullHeapBase[1];
      break;
    case PLACEMENT_CACHED:
      facts->placeFlag = DESCRIBE_OUT_CACHED;
      break;
    default:
      facts->placed = FALSE;  // the record is still filled
      break;
  }
}

// A template because the two info records are separate types that share these field names.
// Addresses, tiling and output flags differ between them and are left to the callers.
template <typename Info>
void vDescribeCommonFields(DeviceRecord* device, const SurfRecord* record, Info* info) {
  info->hMemMgrConn = ulMemMgrConnection(device, 0);
  info->hMem = record->Alloc.hMem;
  info->ulPitch = record->ulPitch;
  info->ulBytesPerPixel = record->ulBpp >> 3;
  // The pitch expressed in pixels: 4096 bytes at 32 bits per pixel is 4096 / 4 = 1024. Formats
  // under 8 bits per pixel give 0 bytes per pixel, and the test then avoids a division by zero.
  info->ulPaddedWidth = info->ulBytesPerPixel ? record->ulPitch / info->ulBytesPerPixel : 0;
  info->ulWidth = record->ulWidth;
  info->ulHeight = record->ulHeight;
  info->ulSize = record->ulSize;
  info->pvCpu = record->Alloc.pvDriver;
  info->ulFormatCode = ulSurfDescribeFormat(record);
  info->ulPaddedHeight = record->ulRows;
  info->ulSurfWord = record->ulSizeWord;
}

}  // namespace

extern "C" {

// Either table may be null and is then skipped. DirectDraw goes by the flag bits to learn which
// entries are present, so each pointer set here needs its bit in dwFlags, and each bit its
// pointer.
void APIENTRY vDD4DISPSetDDCallBacks(PVOID, DD_CALLBACKS* callbacks, DD_SURFACECALLBACKS* surfaceCallbacks) {
  if (callbacks) {
    std::memset(callbacks, 0, sizeof(*callbacks));
    callbacks->dwSize = sizeof(*callbacks);
    callbacks->dwFlags = DDHAL_CB32_CREATESURFACE | DDHAL_CB32_WAITFORVERTICALBLANK | DDHAL_CB32_CANCREATESURFACE |
                         DDHAL_CB32_GETSCANLINE;
    callbacks->CreateSurface = DdCreateSurface;
    callbacks->WaitForVerticalBlank = DdWaitForVerticalBlank;
    callbacks->CanCreateSurface = DdCanCreateSurface;
    callbacks->GetScanLine = DdGetScanLine;
  }
  if (surfaceCallbacks) {
    std::memset(surfaceCallbacks, 0, sizeof(*surfaceCallbacks));
    surfaceCallbacks->dwSize = sizeof(*surfaceCallbacks);
    surfaceCallbacks->dwFlags = DDHAL_SURFCB32_DESTROYSURFACE | DDHAL_SURFCB32_FLIP | DDHAL_SURFCB32_LOCK |
                                DDHAL_SURFCB32_UNLOCK | DDHAL_SURFCB32_BLT | DDHAL_SURFCB32_SETCOLORKEY |
                                DDHAL_SURFCB32_GETBLTSTATUS | DDHAL_SURFCB32_GETFLIPSTATUS |
                                DDHAL_SURFCB32_UPDATEOVERLAY | DDHAL_SURFCB32_SETOVERLAYPOSITION;
    surfaceCallbacks->DestroySurface = DdDestroySurface;
    surfaceCallbacks->Flip = DdFlip;
    surfaceCallbacks->Lock = DdLock;
    surfaceCallbacks->Unlock = DdUnlock;
    surfaceCallbacks->Blt = DdBlt;
    surfaceCallbacks->SetColorKey = DdSetColorKey;
    surfaceCallbacks->GetBltStatus = DdGetBltStatus;
    surfaceCallbacks->GetFlipStatus = DdGetFlipStatus;
    surfaceCallbacks->UpdateOverlay = DdUpdateOverlay;
    surfaceCallbacks->SetOverlayPosition = DdSetOverlayPosition;
  }
}

BOOL APIENTRY bDD4DISPEnableDD(PVOID) { return TRUE; }

// Clearing the fence table restarts the numbering, so a fence number kept from before this call no
// longer identifies its old work.
void APIENTRY vDD4DISPDisableDD(DeviceRecord* device) {
  if (!device) return;
  vCmdBufReleaseCurrentStorage(device);
  vFenceTableReset(device);
}

void APIENTRY vDD4DISPResetDxObj(DeviceRecord* oldDevice, DeviceRecord* newDevice) {
  if (oldDevice && newDevice && bStatsCaptureOn(oldDevice)) vStatsCarryOver(oldDevice, newDevice);
}

void APIENTRY vDD4DISPFlush3D(DeviceRecord* device) {
  if (device) vCmdBufFlushPending(device);
}

// notice: word 0 the kind (low two bits), word 1 the surface.
void APIENTRY vDD4DISPSurfaceNotify(DeviceRecord* device, const ULONG_PTR* notice) {
  if (!device || !notice) return;
  vSurfNotifyChange(device, reinterpret_cast<SurfRecord*>(notice[1]), static_cast<ULONG>(notice[0] & 3));
}

// A nonzero begin opens the access and 0 closes it. The primary is looked up anew on each call, so
// both calls of a pair work on the same surface only if the current primary has not changed in
// between.
void APIENTRY vDD4DispGDIPrimaryAccess(DeviceRecord* device, ULONG begin) {
  if (!device || !device->pSurfCurrentPrimary || !bMgpuModeOn(device)) return;
  if (begin) {
    vGdiAccessBegin(device, device->pSurfCurrentPrimary);
  } else {
    vGdiAccessEnd(device, device->pSurfCurrentPrimary);
  }
}

// Fills the 32-bit form. FALSE has two meanings: a refused surface leaves info untouched, while an
// unknown placement returns FALSE with the record filled in.
BOOL APIENTRY bDD4DISPDescribeSurface(DeviceRecord* device, DD_SURFACE_LOCAL* surface, SurfaceDescribeInfo* info) {
  if (!info) return FALSE;
  DescribeFacts facts;
  ULONG rotation = device ? device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD] : 0;
  if (!bDescribeCheck(device, surface, info->ulFlags, rotation, &facts)) return FALSE;
  SurfRecord* record = facts.record;
  info->ulFlags |= ulDescribeCopiedFlags(record);
  vDescribeAddresses(device, &facts);
  vDescribeCommonFields(device, record, info);
  // Only the low 32 bits of the address fit here, but the subtraction is done in 64 bits first.
  // Address 0x120005000 with heap base 0x120000000 gives 0x20005000 and offset 0x5000.
  info->ulGpuAddr = static_cast<ULONG>(facts.gpuAddr);
  info->ulHeapOffset = static_cast<ULONG>(facts.gpuAddr - facts.heapBase);
  info->ulFlags |= facts.placeFlag | DESCRIBE_OUT_ALWAYS;
  // The caller gets a pointer to the live record, not a copy. Without the flag, pRecord keeps
  // whatever the caller had in it.
  if (record->ulSampleCount >= 2 || (record->ulSurfFlags & SURF_FLAG_METADATA_EXPAND)) {
    info->ulFlags |= DESCRIBE_OUT_RECORD;
    info->pRecord = record;
  }
  return facts.placed;
}

// Follows the same steps as the form above, but takes the rotation word from the extended chip
// block, reports full 64-bit addresses and adds the tiling. Here the record pointer depends on its
// own surface flag, not on the sample count.
BOOL APIENTRY bDD4DISPDescribeSurface_WA(DeviceRecord* device, DD_SURFACE_LOCAL* surface,
                                         SurfaceDescribeInfoWA* info) {
  if (!info) return FALSE;
  DescribeFacts facts;
  ULONG rotation = device ? device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD] : 0;
  if (!bDescribeCheck(device, surface, info->ulFlags, rotation, &facts)) return FALSE;
  SurfRecord* record = facts.record;
  info->ulFlags |= ulDescribeCopiedFlags(record);
  vDescribeAddresses(device, &facts);
  vDescribeCommonFields(device, record, info);
  ULONGLONG offset = facts.gpuAddr - facts.heapBase;
  info->ulGpuAddrLow = static_cast<ULONG>(facts.gpuAddr);
  // The halves rejoin as high * 2^32 + low: 0x123456000 is stored as high 1 and low 0x23456000.
  info->ulGpuAddrHigh = static_cast<ULONG>(facts.gpuAddr >> 32);
  info->ulHeapOffsetLow = static_cast<ULONG>(offset);
  info->ulHeapOffsetHigh = static_cast<ULONG>(offset >> 32);
  // Replaces only the bits under the mask; the caller's other bits in ulTiling survive.
  info->ulTiling = (info->ulTiling & ~DESCRIBE_TILING_MASK) | (record->ulTileParams & DESCRIBE_TILING_MASK);
  info->ulFlags |= facts.placeFlag | DESCRIBE_OUT_ALWAYS | DESCRIBE_OUT_WA;
  if (record->ulSurfFlags & SURF_FLAG_WA_RECORD_POINTER) {
    info->ulFlags |= DESCRIBE_OUT_RECORD;
    info->pRecord = record;
  }
  return facts.placed;
}

void APIENTRY vDD4DISPHandlePanCallback(DeviceRecord* device, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
  auto pan = reinterpret_cast<PFN_VID_PAN>(VideoDllEntries.entry(VID_ENTRY_PAN));
  if (device && pan && device->pVideoObjA) pan(device->pVideoObjA, a, b, c);
}

// ---- HSL set ----

ULONG APIENTRY dDdHslEscape(DeviceRecord* device, ULONG escapeCode, ULONG inSize, PVOID in, ULONG outSize,
                            PVOID out) {
  if (!DriverCalls.pfnEscape) return 0;
  if (!device) return ERROR_INVALID_PARAMETER;
  return DriverCalls.pfnEscape(device->hDev2D, escapeCode, inSize, in, outSize, out);
}

// The handle is resolved through the display driver's call table. Null can mean a missing table
// entry, an unknown handle or type, or an object that is not set; the caller cannot tell these
// apart.
PVOID APIENTRY pDdHslQueryDeviceObject(HANDLE handle, ULONG type) {
  if (!DriverCalls.pfnDeviceFromHandle) return nullptr;
  DeviceRecord* device = DriverCalls.pfnDeviceFromHandle(handle);
  if (!device) return nullptr;
  switch (type) {
    case 0:
      return device->pVideoObjA;
    case 1:
      return device->pVideoObjB;
    case 2:
      return device->pVideoObjC;
    case 3:
      return device;
    default:
      return nullptr;
  }
}

// No buffer size is passed, so out must hold the whole block for its type: 64 bytes for type 1, 96
// for 2, 4 and 6, 88 for 3 and 192 for 7. Type 5 is not served.
BOOL CDECLCALL bDdHslQueryCIInfo(DeviceRecord* device, ULONG type, ULONG* out) {
  if (!device || !out) return FALSE;
  const ChipInfoBlocks& ci = device->ChipInfo;
  switch (type) {
    case 1:
      std::memcpy(out, ci.aulChipInfo, 16 * 4);
      return TRUE;
    case 2:
      std::memcpy(out, ci.aulAdapter, 24 * 4);
      return TRUE;
    case 3:
      std::memcpy(out, ci.aulCaps, 22 * 4);
      return TRUE;
    case 4:
      std::memcpy(out, device->abDisplayEvent160a, 24 * 4);
      return TRUE;
    case 6:
      std::memcpy(out, device->abDisplayEvent160b, 24 * 4);
      return TRUE;
    case 7:
      std::memcpy(out, ci.aulChipInfoExt, 48 * 4);
      return FALSE;  // copied, but the video image is told no
    default:
      return FALSE;
  }
}

BOOL APIENTRY bDdHslQueryRegistryValue(DeviceRecord* device, PCSTR name, ULONG kind, PVOID out) {
  if (!device || !name) return FALSE;
  return bRegReadTyped(device, name, kind, out);
}

// The block goes to EngFreeMem, so it must have come from EngAllocMem. Null is accepted and also
// answers TRUE.
BOOL APIENTRY bDdHslSharedMemFree(PVOID memory) {
  if (memory) EngFreeMem(memory);
  return TRUE;
}

void APIENTRY vDdHslVideoMemoryAlloc(DeviceRecord* device, PVOID, ULONG size, PVOID* out, ULONG kind) {
  vVidMemoryAlloc(device, size, out, kind);
}

BOOL APIENTRY bDdHslVideoMemoryFree(DeviceRecord* device, PVOID, PVOID block, PVOID) {
  return bVidMemoryFree(device, block);
}

void CDECLCALL vDVDHSLUpdatePDEV(PVOID value) {
  auto update = reinterpret_cast<PFN_VID_UPDATE_PDEV>(VideoDllEntries.entry(VID_ENTRY_UPDATE_PDEV));
  if (update && value) update(value);
}

// Passes the five arguments through unchanged. Without the entry the caller gets the fixed code 5
// instead of an answer from the video image.
ULONG_PTR APIENTRY VPEAccessCallback(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {
  auto access = reinterpret_cast<PFN_VID_VPE_ACCESS>(VideoDllEntries.entry(VID_ENTRY_VPE_ACCESS));
  return access ? access(a, b, c, d, e) : VPE_ACCESS_NO_IMAGE;
}

}  // extern "C"
