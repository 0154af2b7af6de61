// Flips, the flip queue and its pending flip, vertical blank, scan line and the overlay callbacks,
// and the surface busy test that every other callback uses.
#include <type_traits>

#include "callbacks_shared.h"
#include "core/blt.h"
#include "core/cpu.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/exports.h"
#include "core/surf_create.h"
#include "ddi/ddraw_blt.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "d3d/d3d_frontend.h"
#include "mgpu/afr.h"
#include "mgpu/rules.h"
#include "mgpu/stats.h"
#include "mgpu/sync.h"
#include "win/status.h"

namespace {
constexpr ULONG kVideoOverlayFlip = 21;
constexpr ULONG kVideoOverlayBusy = 22;
constexpr ULONG kVideoUpdateOverlay = 26;
constexpr ULONG kVideoSetOverlayPosition = 27;
constexpr ULONG kSubExtFormat = 0x400152;
constexpr ULONG kSubExtFormatOld = 0x400129;
constexpr ULONG kFlipDoneQuery = 4;
constexpr ULONG kSurfFlagShown = SURF_FLAG_DISPLAY_MEMORY;
constexpr ULONG kSurfFlagLeftDisplay = 0x8000000;
constexpr ULONG kHeadTimingWord = 14;  // the refresh the display driver reports; 0 while the head shows no mode
// A head refreshes at 24 Hz or faster: a blank status that has not changed within this long never will.
constexpr LONGLONG kVblankBoundMs = 100;

using PFN_VIDEO = HRESULT(APIENTRY*)(PVOID object, PVOID data);

HRESULT lCallVideo(ULONG entry, PVOID object, PVOID data, bool* called) {
  const ULONG_PTR p = VideoDllEntries.entry(entry);
  *called = p && object;
  return *called ? reinterpret_cast<PFN_VIDEO>(p)(object, data) : DD_OK;
}

ULONG ulInVblank(DeviceRecord* device) {
  return device->Hwl.pfnGetVBlankStatus ? device->Hwl.pfnGetVBlankStatus(device, ulCurrentHead(device)) : 0;
}

// Spins while slot 23's answer is (or is not) `inBlank`; FALSE when the engine clock ran out first.
BOOL bSpinWhileBlank(DeviceRecord* device, bool inBlank) {
  LONGLONG start = 0, now = 0, frequency = 0;
  EngQueryPerformanceFrequency(&frequency);
  EngQueryPerformanceCounter(&start);
  const LONGLONG bound = frequency > 0 ? frequency * kVblankBoundMs / 1000 : 0;
  while ((ulInVblank(device) != 0) == inBlank) {
    EngQueryPerformanceCounter(&now);
    if (now - start > bound) return FALSE;
  }
  return TRUE;
}

ULONG ulQueueLength(ULONG length) {
  if (length == 0) return 1;
  return length < FLIP_QUEUE_ENTRIES ? length : FLIP_QUEUE_ENTRIES;
}

BOOL bFenceRetired(DeviceRecord* device, ULONG fence) {
  if (fence == 0) return TRUE;
  const BOOL wait = ulSettingOf(device, SET_UseBltFlipQueueWait) ? TRUE : FALSE;
  return ulFenceWait(fence, device, wait, 2) == 1;
}

// The newest fence handed out: that of the buffer the flip went in, or of one written after it.
ULONG ulLatestFence(const DeviceRecord* device) {
  const CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  return cur && cur->ulFence ? cur->ulFence : device->ulFenceCounter;
}
}  // namespace

ULONG ulCurrentHead(const DeviceRecord* device) {
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  return ~area[11] & 1;
}

// While a flip is pending, the surface it left (or any surface) is busy until slot 26 says the display
// has let go of it; that answer closes the flip and queues the fence of the buffer that carried it.
ULONG ulSurfBusy(DeviceRecord* device, SurfRecord* surface) {
  if (!device) return 0;
  ULONG answer = 0;
  if (device->ulFlipPending && (surface == SURF_BUSY_ANY || surface == device->pSurfFlipAway)) {
    answer = device->Hwl.pfnSurfaceNotify
                 ? static_cast<ULONG>(device->Hwl.pfnSurfaceNotify(device, nullptr, kFlipDoneQuery))
                 : 0;
    if (answer) return answer;
    PresentState& ps = device->Present;
    device->ulFlipPending = 0;
    ps.aulFlipFence[ps.ulFlipQueueWrite % FLIP_QUEUE_ENTRIES] = ulLatestFence(device);
    if (SurfRecord* away = device->pSurfFlipAway) {
      vSurfTrackUse(away, device->CmdBufs.pCmdBufCur);
      // The other GPUs may use the surface again only after the first has let go of it.
      if (away->ulSurfFlags2 & SURF_FLAG2_SPREAD_OVER_GPUS) lMgpuSync(device, 0, 1, ulMgpuAllMask(device) & ~1u);
    }
    device->pSurfFlipAway = nullptr;
  }
  if (surface && surface != SURF_BUSY_ANY && (surface->ulCaps & DDSCAPS_OVERLAY)) {
    bool called = false;
    struct {
      SurfRecord* pRecord;
      ULONG ulCaps;
    } query{surface, surface->ulCaps};
    if (lCallVideo(kVideoOverlayBusy, device->pVideoObjA, &query, &called) != 0 && called) {
      vSleepMicroseconds(1000);
      return static_cast<ULONG>(DDERR_WASSTILLDRAWING);
    }
  }
  return answer;
}

BOOL bFlipQueueReady(DeviceRecord* device) {
  const PresentState& ps = device->Present;
  return bFenceRetired(device, ps.aulFlipFence[ps.ulFlipQueueRead % FLIP_QUEUE_ENTRIES]);
}

void vFlipFormatChange(SurfRecord* target, DeviceRecord* device) {
  vCmdBufKick(device);
  const ULONG ext = target && (target->ulCaps2 & DDSCAPS2_EXTENDEDFORMATPRIMARY) ? 1 : 0;
  const ULONG fourcc = target && (target->PixelFormat.dwFlags & DDPF_FOURCC) ? target->PixelFormat.dwFourCC : 0;
  ULONG payload[16] = {sizeof(payload), ext, fourcc};
  const ULONG sub = bEscSupported(device, kSubExtFormat) ? kSubExtFormat : kSubExtFormatOld;
  if (lEscSend(device, sub, payload, sizeof(payload), nullptr, 0) == 0) device->Present.ulDisplayExtFormat = ext;
}

namespace {
DWORD dOverlayFlip(DeviceRecord* device, DD_FLIPDATA* d, SurfRecord* target) {
  DxLockedScope step(DX_KIND_FLIP_STEP);
  if (target && !ulSurfWaitIdle(target, FALSE, device)) {
    d->ddRVal = DDERR_WASSTILLDRAWING;
    return DDHAL_DRIVER_HANDLED;
  }
  bool called = false;
  const HRESULT hr = lCallVideo(kVideoOverlayFlip, device->pVideoObjA, d, &called);
  if (called) d->ddRVal = hr;
  return DDHAL_DRIVER_HANDLED;
}

// The overlay callbacks hand their record to the video image; without its entry ddRVal stays.
template <class Data>
DWORD dOverlayCall(Data* d, ULONG entryNumber) {
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device) return DDHAL_DRIVER_HANDLED;
  DxLockedScope entry(DX_KIND_OVERLAY);
  if constexpr (std::is_same_v<Data, DD_UPDATEOVERLAYDATA>) {
    // Showing or hiding an overlay changes how the GPUs share the display.
    if (bMgpuModeOn(device) && (d->dwFlags & (DDOVER_HIDE | DDOVER_SHOW))) {
      vMgpuOverlayUpdate((d->dwFlags & DDOVER_SHOW) ? TRUE : FALSE, device);
    }
  }
  bool called = false;
  const HRESULT hr = lCallVideo(entryNumber, device->pVideoObjA, d, &called);
  if (called) d->ddRVal = hr;
  return DDHAL_DRIVER_HANDLED;
}

bool bImmediate(const DeviceRecord* device, DWORD flags) {
  const ULONG vsync = ulSettingOf(device, SET_VSync);
  return vsync == 0 || (vsync != 3 && (flags & DDFLIP_NOVSYNC));
}

// The presented surface must be whole on the GPU that scans it out. A split surface whose other part
// is stale comes over from the first GPU; a super-sampled one is blended in hardware across the GPUs
// or prepared on them. (The primary sync of a split target needs a primary-sync word the device does
// not keep: such a target takes the peer transfer.)
void vFlipSyncTarget(DeviceRecord* device, SurfRecord* target) {
  const ULONG flags = target->ulMgpuFlags;
  const ULONG all = ulMgpuAllMask(device);
  if (flags & MGPU_SURF_SPLIT) {
    if (!(flags & MGPU_SURF_STALE)) return;
    const ULONG others = all & ~1u;
    const MgpuTransfer t{0, 0, 1, others, target, target};
    hMgpuTransfer(device, &t);
    lMgpuSync(device, 0, 1, others);
  } else if (flags & MGPU_SURF_SUPER_AA_ASK) {
    if (device->Mgpu.ulSuperAaHw) {
      lMgpuSync(device, 0, all, all);
    } else {
      lMgpuSuperAaPrepare(device, target);
    }
  }
}

HRESULT lFlip(DeviceRecord* device, DD_FLIPDATA* d, SurfRecord* target, SurfRecord* current) {
  // Under alternate frames the flip's commands go to the GPUs of the frame it presents, and the
  // application's surfaces stand for the chain copies this frame uses.
  if (device->ulAfrMode == 1) {
    vMgpuResetMask(device, 2);
    target = pAfrMapSurface(device, target);
    if (current) current = pAfrMapSurface(device, current);
  }
  bool immediate = bImmediate(device, d->dwFlags);
  // The display shows the single-sample surface: its multisample image is resolved into it first.
  if (target->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) {
    D3dContext* resolving = pPresentResolveModeOn(device, target);
    pMsaaResolveSurface(target);
    vPresentResolveModeOff(resolving);
  }
  PresentState& ps = device->Present;
  // A flip refused before it is programmed gives back the frame's mask it pushed.
  const auto refuse = [device](HRESULT hr) {
    if (device->ulAfrMode == 1) vMgpuResetMask(device, 6);
    return hr;
  };
  if (!bFenceRetired(device, ps.aulFlipFence[ps.ulFlipQueueRead % FLIP_QUEUE_ENTRIES])) {
    return refuse(DDERR_WASSTILLDRAWING);
  }
  if (const ULONG busy = ulSurfBusy(device, SURF_BUSY_ANY)) return refuse(HRESULT(busy));
  if ((target->ulSurfFlags & SURF_FLAG_ROTATED) && device->pSurfDesktopPrimary &&
      lSurfCopyAndSubmit(target, device->pSurfDesktopPrimary, device) != S_OK) {
    return refuse(DDERR_NOTFLIPPABLE);
  }
  if (ulSettingOf(device, SET_IFH) && !immediate) {
    if (!bSpinWhileBlank(device, true) || !bSpinWhileBlank(device, false)) return refuse(DDERR_GENERIC);
  }
  if (device->CmdBufs.pCmdBufCur) device->CmdBufs.pCmdBufCur->bPresentMark = 1;
  const ULONG ext = (target->ulCaps2 & DDSCAPS2_EXTENDEDFORMATPRIMARY) ? 1 : 0;
  const bool formatChange = ps.ulDisplayExtFormat != ext;
  if (formatChange) immediate = false;
  const bool mgpu = bMgpuModeOn(device) != FALSE;
  if (mgpu) {
    vFlipSyncTarget(device, target);
    vAfrFlipPrepare(device, target);
    lMgpuSurfHook(device, target);
  }
  lStatusTextBlend(device, target);
  if (mgpu && ulSettingOf(device, SET_DisplayTwinrunLogo) == 1) vMgpuDrawLogo(device, target);
  if (device->Video.ulPlaybackMark && (target->ulSurfFlags2 & SURF_FLAG2_SCALED)) vFlipTellScale(target, device, 1);
  device->ulFlipPending = 1;
  device->pSurfFlipAway = current;
  ps.ulFlipQueueWrite = ps.ulFlipQueueRead;
  const ULONG length = ulQueueLength(immediate ? ps.ulFlipQueueLenImmediate : ps.ulFlipQueueLenVsync);
  ps.ulFlipQueueRead = (ps.ulFlipQueueRead + 1) % length;
  // Slot 22 takes a mask of heads (bit 0 head 0), where slots 23 and 24 take the head's index.
  const ULONG headBit = 1u << ulCurrentHead(device);
  const HRESULT hr = device->Hwl.pfnFlip ? device->Hwl.pfnFlip(device, target, headBit, immediate ? 1 : 0)
                                         : DDERR_UNSUPPORTED;
  if (formatChange) {
    vFlipFormatChange(target, device);
  } else {
    vCmdBufSubmitIfWork(device);
  }
  target->ulSurfFlags |= kSurfFlagShown;
  if (current) {
    current->ulSurfFlags &= ~kSurfFlagShown;
    current->ulSurfFlags |= kSurfFlagLeftDisplay;
  }
  lStatsFrameEnd(device);
  lStatsFrameBegin(device);
  // Whatever slot 22 answered: the next frame's GPU already waits for this release.
  if (mgpu) vAfrFlipDone(device, target);
  // The context that drew the frame ends it (its frame count ages the allocation cache).
  if (auto* ctx = static_cast<D3dContext*>(target->pOwnerContext)) vCtxEndFrame(ctx);
  return hr;
}
}  // namespace

extern "C" {

DWORD APIENTRY DdFlip(PVOID data) {
  auto* d = static_cast<DD_FLIPDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpSurfTarg) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DxLockedScope entry(DX_KIND_FLIP);
  FpSaveScope fp(device);
  SurfRecord* target = pSurfOfLocal(d->lpSurfTarg);
  if (d->lpSurfTarg->ddsCaps.dwCaps & DDSCAPS_OVERLAY) return dOverlayFlip(device, d, target);
  if (!target) {
    d->ddRVal = DDERR_NOTFLIPPABLE;
    return DDHAL_DRIVER_HANDLED;
  }
  d->ddRVal = lFlip(device, d, target, pSurfOfLocal(d->lpSurfCurr));
  if (d->ddRVal == DDERR_WASSTILLDRAWING) vBusyBackoff(device);
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdGetFlipStatus(PVOID data) {
  auto* d = static_cast<DD_GETFLIPSTATUSDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pCallbackDevice(d);
  if (!device) return DDHAL_DRIVER_HANDLED;
  DxLockedScope entry(DX_KIND_QUERY);
  FpSaveScope fp(device);
  d->ddRVal = DD_OK;
  SurfRecord* s = pSurfOfLocal(d->lpDDSurface);
  bool busy = false;
  if (d->lpDDSurface && (d->lpDDSurface->ddsCaps.dwCaps & DDSCAPS_OVERLAY)) {
    bool called = false;
    busy = lCallVideo(kVideoOverlayBusy, device->pVideoObjA, d->lpDDSurface, &called) != 0 && called;
  } else {
    busy = ulSurfBusy(device, SURF_BUSY_ANY) || (s && !ulSurfWaitIdle(s, FALSE, device)) ||
           ((d->dwFlags & DDGFS_CANFLIP) && !bFlipQueueReady(device));
  }
  if (busy) {
    vBusyBackoff(device);
    d->ddRVal = DDERR_WASSTILLDRAWING;
  }
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdWaitForVerticalBlank(PVOID data) {
  auto* d = static_cast<DD_WAITFORVERTICALBLANKDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pCallbackDevice(d);
  if (!device) return DDHAL_DRIVER_HANDLED;
  FpSaveScope fp(device);
  const bool showing = device->aulHeadInfo[ulCurrentHead(device)][kHeadTimingWord] != 0;
  BOOL spun = TRUE;
  switch (d->dwFlags) {
    case DDWAITVB_I_TESTVB:
      d->bIsInVB = ulInVblank(device);
      break;
    case DDWAITVB_BLOCKBEGIN:
      if (showing) spun = bSpinWhileBlank(device, true) && bSpinWhileBlank(device, false);
      break;
    case DDWAITVB_BLOCKEND:
      if (showing) spun = bSpinWhileBlank(device, false) && bSpinWhileBlank(device, true);
      break;
    default:
      d->ddRVal = DDERR_INVALIDPARAMS;
      return DDHAL_DRIVER_HANDLED;
  }
  d->ddRVal = spun ? DD_OK : DDERR_GENERIC;
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdGetScanLine(PVOID data) {
  auto* d = static_cast<DD_GETSCANLINEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pCallbackDevice(d);
  if (!device) return DDHAL_DRIVER_HANDLED;
  FpSaveScope fp(device);
  if (ulInVblank(device)) {
    d->ddRVal = DDERR_VERTICALBLANKINPROGRESS;
    return DDHAL_DRIVER_HANDLED;
  }
  d->dwScanLine = device->Hwl.pfnGetScanLine ? device->Hwl.pfnGetScanLine(device, ulCurrentHead(device)) : 0;
  d->ddRVal = DD_OK;
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdUpdateOverlay(PVOID data) {
  return dOverlayCall(static_cast<DD_UPDATEOVERLAYDATA*>(data), kVideoUpdateOverlay);
}

DWORD APIENTRY DdSetOverlayPosition(PVOID data) {
  return dOverlayCall(static_cast<DD_SETOVERLAYPOSITIONDATA*>(data), kVideoSetOverlayPosition);
}

}  // extern "C"
