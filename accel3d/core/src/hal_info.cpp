// DirectDraw HAL information: caps from the hardware layer and the settings, the driver-information
// query with its lock window, the available-memory, exclusive-mode and colour-control callbacks, and
// the floating-point save area every DirectDraw callback uses.
#include <cstring>

#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "core/hal_info.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

using PFN_VID_WITH_ARG = ULONG_PTR(APIENTRY*)(PVOID object, PVOID arg);
constexpr ULONG VID_ENTRY_MOTION_COMP = 2;
constexpr ULONG VID_ENTRY_HAL_INFO_C = 14;
constexpr ULONG VID_ENTRY_KERNEL = 15;
constexpr ULONG VID_ENTRY_HAL_INFO_A = 19;
constexpr ULONG VID_ENTRY_COLOR_CONTROL = 28;

// Calls a video entry taking an object and one argument. A missing entry or a null object skips
// the call silently, so callers need no checks of their own.
void vCallVideo(ULONG entry, PVOID object, PVOID arg) {
  const ULONG_PTR p = VideoDllEntries.entry(entry);
  if (p && object) reinterpret_cast<PFN_VID_WITH_ARG>(p)(object, arg);
}

DeviceRecord* pDeviceOf(PVOID handle) {
  return DriverCalls.pfnDeviceFromHandle ? DriverCalls.pfnDeviceFromHandle(handle) : nullptr;
}

// Lets the settings override what the hardware layer reported. The order counts: the Direct3D
// switch comes last because it must also clear the execute-buffer bit that the first step may have
// set.
void vAdjustCaps(const DeviceRecord* device, DDNTCORECAPS* caps) {
  auto set = [](DWORD* word, DWORD bits, bool on) { *word = on ? (*word | bits) : (*word & ~bits); };
  set(&caps->ddsCaps.dwCaps, DDSCAPS_EXECUTEBUFFER, ulSettingOf(device, SET_LVB) == 1);
  set(&caps->dwCaps, DDCAPS_BLTCOLORFILL, ulSettingOf(device, SET_ColorFill) != 0);
  caps->dwCaps2 |= DDCAPS2_CANRENDERWINDOWED;
  // One of these conditions is enough to withdraw non-local video memory, and both caps words must
  // agree on it.
  if (ulSettingOf(device, SET_AGPEnable) == 0 || device->Ks.bEmuActive || (ulSettingOf(device, SET_TCoreDxFlags) & 4)) {
    caps->dwCaps2 &= ~DDCAPS2_NONLOCALVIDMEM_BOTH;
    caps->ddsCaps.dwCaps &= ~DDSCAPS_NONLOCALVIDMEM;
  }
  if (!ulSettingOf(device, SET_SysMemBlts)) {
    caps->dwSVBCaps = caps->dwSVBCKeyCaps = caps->dwSVBFXCaps = 0;
    std::memset(caps->dwSVBRops, 0, sizeof(caps->dwSVBRops));
  }
  if (!ulSettingOf(device, SET_VidToSysMemBlts)) {
    caps->dwVSBCaps = caps->dwVSBCKeyCaps = caps->dwVSBFXCaps = 0;
    std::memset(caps->dwVSBRops, 0, sizeof(caps->dwVSBRops));
  }
  if (ulSettingOf(device, SET_DisableD3D)) caps->ddsCaps.dwCaps &= ~(DDSCAPS_3DDEVICE | DDSCAPS_EXECUTEBUFFER);
}

// The HAL information keeps the address of this table, so it has static storage. All devices share
// it, and each vFillHalInfo call writes the same contents.
DD_D3DBUFCALLBACKS D3dBufCallbacks;

}  // namespace

// ---- HAL information ----

HRESULT lFillHalCaps(PVOID halInfo, DeviceRecord* device) {
  auto* hal = static_cast<DD_HALINFO*>(halInfo);
  device->Hal.pHalInfo = hal;
  HalCapsRequest req{};
  req.cjSize = sizeof(req);
  req.Caps.dwSize = sizeof(req.Caps);
  // With no hardware hook the result is S_OK and the request stays zeroed, so the caps then come
  // from vAdjustCaps alone.
  HRESULT hr = device->Hwl.pfnGetHalInfo ? device->Hwl.pfnGetHalInfo(device, &req) : S_OK;
  if (hr == S_OK) {
    DDNTCORECAPS& caps = req.Caps;
    // Keeps only the bits in the mask. This must run before vAdjustCaps, which may add bits such
    // as colour fill again.
    caps.dwCaps &= DDCAPS_DRIVER_CLEARED;
    caps.dwPalCaps = 0;
    device->ulFourCcCount = req.ulFourCcCount;
    // The pointer is stored, not the codes, so the list must outlive this call. A count of zero
    // stores null whatever the request holds.
    device->pulFourCc = req.ulFourCcCount ? req.pulFourCc : nullptr;
    caps.dwNumFourCCCodes = req.ulFourCcCount;
    device->aulExtSurfCaps[0] = req.ulWord;
    std::memcpy(device->Hal.aulNonLocalCaps, req.aulNonLocalCaps, sizeof(req.aulNonLocalCaps));
    // Word 0 holds ulWord and the surface caps start at word 1, which is where the
    // GUID_DDMoreSurfaceCaps answer reads them.
    std::memcpy(&device->aulExtSurfCaps[1], req.aulMoreSurfaceCaps, sizeof(req.aulMoreSurfaceCaps));
    vAdjustCaps(device, &caps);
    std::memcpy(hal->ddCaps, &caps, sizeof(caps));
  }
  // The video image sees the HAL information even when the caps failed.
  vCallVideo(VID_ENTRY_HAL_INFO_A, device->pVideoObjA, hal);
  vCallVideo(VID_ENTRY_HAL_INFO_C, device->pVideoObjC, hal);
  return hr;
}

void vFillHalInfo(DeviceRecord*, PVOID halInfo) {
  auto* hal = static_cast<DD_HALINFO*>(halInfo);
  D3dBufCallbacks = DD_D3DBUFCALLBACKS{sizeof(DD_D3DBUFCALLBACKS), 0x1F, DdCanCreateD3DBuffer, DdCreateD3DBuffer,
                                       DdDestroyD3DBuffer, DdLockD3DBuffer, DdUnlockD3DBuffer};
  hal->lpD3DBufCallbacks = &D3dBufCallbacks;
  hal->GetDriverInfo = reinterpret_cast<PVOID>(&DdGetDriverInfo);
  hal->dwFlags = DDHALINFO_GETDRIVERINFOSET | DDHALINFO_GETDRIVERINFO2;
}

// ---- the floating-point save area ----

ULONG bFpSaveAreaInit(DeviceRecord* device) {
  // A null buffer of size zero asks the engine how many bytes it needs. The size stays in the
  // device record, so a later init skips the question.
  if (!device->cjFpSave) device->cjFpSave = EngSaveFloatingPointState(nullptr, 0);
  if (!device->cjFpSave) return 0;
  std::memset(&device->FpSaveAlloc, 0, sizeof(device->FpSaveAlloc));
  PVOID area = ulAllocSystemBlock(&device->FpSaveAlloc, device, device->cjFpSave);
  if (!area) return 0;
  std::memset(area, 0, device->cjFpSave);
  // Set only once the area exists, because both FpSaveScope and vFpSaveAreaFree rely on this flag.
  // The return value is the size in bytes, with 0 for failure.
  device->Hal.bFpSaveArea = 1;
  return device->cjFpSave;
}

void vFpSaveAreaFree(DeviceRecord* device) {
  if (device->Hal.bFpSaveArea) vAllocFreeSystemBlock(device, &device->FpSaveAlloc);
  // Clearing the flag makes a second call harmless and stops later scopes from using the freed
  // block.
  device->Hal.bFpSaveArea = 0;
}

// Without an area there is nowhere to save to: the callback runs without the protection.
FpSaveScope::FpSaveScope(DeviceRecord* device)
    : pBuffer(device && device->Hal.bFpSaveArea ? device->FpSaveAlloc.pvDriver : nullptr) {
  // There is one area per device, so scopes on the same device must not nest or overlap: an inner
  // save would overwrite the state the outer one has to restore.
  if (pBuffer) EngSaveFloatingPointState(pBuffer, device->cjFpSave);
}
FpSaveScope::~FpSaveScope() {
  if (pBuffer) EngRestoreFloatingPointState(pBuffer);
}

// ---- the driver-information query ----

namespace {

// Copies at most the expected size (nothing below one size word); the copy's size word holds what
// was copied. Answers the number of bytes copied.
ULONG ulCopyAnswer(DD_GETDRIVERINFODATA* req, const void* answer, ULONG size) {
  // With 12 bytes expected and an answer of 20, 12 are copied, the copy's size word says 12 and
  // dwActualSize says 20. With fewer than 4 expected nothing is copied, yet the query still
  // succeeds and tells the caller the full size.
  ULONG copied = req->lpvData && req->dwExpectedSize >= 4 ? (req->dwExpectedSize < size ? req->dwExpectedSize : size) : 0;
  if (copied) {
    std::memcpy(req->lpvData, answer, copied);
    *static_cast<ULONG*>(req->lpvData) = copied;
  }
  req->dwActualSize = size;
  req->ddRVal = S_OK;
  return copied;
}

// T must be a plain structure that begins with its size word, because ulCopyAnswer overwrites the
// first four bytes of the copy.
template <class T>
void vAnswer(DD_GETDRIVERINFODATA* req, const T& answer) {
  ulCopyAnswer(req, &answer, sizeof(T));
}

// Picks the answer by GUID. The caller has already set ddRVal to DDERR_CURRENTLYNOTAVAIL, so a
// branch that answers nothing leaves the query refused.
void vAnswerDriverInfo(DD_GETDRIVERINFODATA* req, DeviceRecord* device) {
  const GUID& g = req->guidInfo;
  if (bGuidEqual(g, GUID_MiscellaneousCallbacks)) {
    vAnswer(req, DD_MISCELLANEOUSCALLBACKS{sizeof(DD_MISCELLANEOUSCALLBACKS), 1, DdGetAvailDriverMemory});
  } else if (bGuidEqual(g, GUID_Miscellaneous2Callbacks)) {
    vAnswer(req, DD_MISCELLANEOUS2CALLBACKS{sizeof(DD_MISCELLANEOUS2CALLBACKS), 14, nullptr, DdCreateSurfaceEx,
                                            DdGetDriverState, DdDestroyDDLocal});
  } else if (bGuidEqual(g, GUID_NonLocalVidMemCaps)) {
    DD_NONLOCALVIDMEMCAPS caps;
    std::memcpy(&caps, device->Hal.aulNonLocalCaps, sizeof(caps));
    vAnswer(req, caps);
  } else if (bGuidEqual(g, GUID_DDMoreSurfaceCaps)) {
    DD_MORESURFACECAPS more{sizeof(DD_MORESURFACECAPS), {}, {}};
    std::memcpy(more.adwCaps, &device->aulExtSurfCaps[1], sizeof(more.adwCaps));
    // Replaces the full size that ulCopyAnswer stored with the number of bytes copied, unlike the
    // other answers.
    req->dwActualSize = ulCopyAnswer(req, &more, sizeof(more));
  } else if (bGuidEqual(g, GUID_DDStereoMode)) {
    // DirectDraw reuses the stereo-mode GUID for its second kind of query, marked by -1 in the
    // second word. The size check comes first because that word lies in bytes 4 to 7.
    if (req->lpvData && req->dwExpectedSize >= 8 && static_cast<const LONG*>(req->lpvData)[1] == -1) {
      bD3dGetDriverState(device, req);
    }
  } else if (bGuidEqual(g, GUID_ColorControlCallbacks)) {
    vAnswer(req, DD_COLORCONTROLCALLBACKS{sizeof(DD_COLORCONTROLCALLBACKS), 1, DdColorControl});
  } else if (bGuidEqual(g, GUID_MotionCompCallbacks)) {
    // Entry 2 leaves its arguments to the caller.
    using FnCdecl = void(CDECLCALL*)(PVOID, PVOID);
    // vCallVideo cannot be used here, since it calls with the APIENTRY convention, where the
    // callee removes the arguments.
    if (const ULONG_PTR p = VideoDllEntries.entry(VID_ENTRY_MOTION_COMP); p && device->pVideoObjB) {
      reinterpret_cast<FnCdecl>(p)(device->pVideoObjB, req);
    }
  } else if (bGuidEqual(g, GUID_VideoPortCallbacks) || bGuidEqual(g, GUID_VideoPortCaps) ||
             bGuidEqual(g, GUID_KernelCallbacks) || bGuidEqual(g, GUID_KernelCaps)) {
    vCallVideo(VID_ENTRY_KERNEL, device->pVideoObjC, req);
  } else if (bGuidEqual(g, GUID_NTCallbacks)) {
    vAnswer(req, DD_NTCALLBACKS{sizeof(DD_NTCALLBACKS), 2, nullptr, DdSetExclusiveMode, nullptr});
  } else if (bGuidEqual(g, GUID_NTPrivateDriverCaps)) {
    vAnswer(req, DD_NTPRIVATEDRIVERCAPS{sizeof(DD_NTPRIVATEDRIVERCAPS), DDHAL_PRIVATECAP_ATOMICSURFACECREATION |
                                                                           DDHAL_PRIVATECAP_NOTIFYPRIMARYCREATION});
  } else {
    bD3dGetDriverInfo(req, device);
  }
}

// ---- available memory ----

ULONG ulSaturate32(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }
// Stops at zero instead of wrapping, so 5 minus 7 gives 0.
ULONGLONG ullMinus(ULONGLONG a, ULONGLONG b) { return a > b ? a - b : 0; }

// L, N and F are the totals from heap summaries 1, 2 and 4, and the names ending in f are the free
// parts.
struct HeapTotals {
  ULONGLONG L, Lf, N, Nf, F, Ff;
};

// Pairs whose setting is off stay zero, so callers can add them without testing the settings
// again.
HeapTotals HeapTotalsOf(DeviceRecord* device) {
  HeapTotals h{};
  AllocHeapSummary s{};
  vAllocHeapSummary(device, &s, 1);
  h.L = s.ullTotal, h.Lf = s.ullFree;
  if (ulSettingOf(device, SET_AGPEnable)) {
    vAllocHeapSummary(device, &s, 2);
    h.N = s.ullTotal, h.Nf = s.ullFree;
  }
  if (ulSettingOf(device, SET_FBINVEnable) >= 2) {
    vAllocHeapSummary(device, &s, 4);
    h.F = s.ullTotal, h.Ff = s.ullFree;
  }
  if (device->Ks.bKmmInUse && device->Ks.aulKmmCaps[0] == 0) {
    const ULONGLONG total = device->ullTotalLocalMem + device->ullTotalNonLocalMem;  // as device creation counted it
    const ULONGLONG used = device->Alloc.ullVidMemUsed;
    // Usage is charged to L first and spills into N. With a total of 512 MB and N at 128, L is
    // 384. At 100 used, Lf is 284 and Nf 128; at 400 used, Lf is 0 and Nf 112.
    h.L = ullMinus(total, h.N);
    if (used < h.L) {
      h.Lf = h.L - used;
      h.Nf = h.N;
    } else {
      h.Lf = 0;
      h.Nf = ullMinus(total, used);
    }
    h.F = h.Ff = 0;
  }
  return h;
}

}  // namespace

extern "C" {

DWORD APIENTRY DdGetDriverInfo(PVOID data) {
  auto* req = static_cast<DD_GETDRIVERINFODATA*>(data);
  if (!req) return DDHAL_DRIVER_HANDLED;
  DeviceLock* lock = pDxDeviceLock();
  DxCallbackState window{};
  // The device is looked up inside the window, which must be closed on every path once opened.
  if (lock) window = vDxLockOpenWindow(lock, DX_KIND_QUERY);
  DeviceRecord* device = pDeviceOf(req->dhpdev);
  req->ddRVal = DDERR_CURRENTLYNOTAVAIL;
  if (device) {
    // The inner block ends the scope, so the floating-point state is restored before the window
    // closes.
    FpSaveScope fp(device);
    vAnswerDriverInfo(req, device);
  }
  if (lock) vDxLockCloseWindow(window);
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdGetAvailDriverMemory(PVOID data) {
  auto* d = static_cast<DD_GETAVAILDRIVERMEMORYDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = d->lpDD ? pDeviceOf(d->lpDD->dhpdev) : nullptr;
  if (!device) {
    d->ddRVal = DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DeviceLock* lock = pDxDeviceLock();
  DxCallbackState state{};
  if (lock) state = vDxCallbackEnter(lock, DX_KIND_QUERY);
  {
    FpSaveScope fp(device);
    const HeapTotals h = HeapTotalsOf(device);
    const DWORD caps = d->DDSCaps.dwCaps;
    const ULONG fb = ulSettingOf(device, SET_FBINVEnable);
    ULONGLONG total, free;
    // The first match wins. A request with both the texture and local bits takes the second branch
    // and so counts N as well as L.
    if (caps & DDSCAPS_NONLOCALVIDMEM) {
      total = h.N, free = h.Nf;
    } else if (caps & (DDSCAPS_TEXTURE | DDSCAPS_OFFSCREENPLAIN)) {
      total = h.N + h.L, free = h.Lf + h.Nf;
      // F counts for textures only with bit 0x2 of the setting, and for offscreen surfaces only
      // with bit 0x10.
      if (((caps & DDSCAPS_TEXTURE) && (fb & 0x2)) || ((caps & DDSCAPS_OFFSCREENPLAIN) && (fb & 0x10))) {
        total += h.F, free += h.Ff;
      }
    } else if (caps & DDSCAPS_LOCALVIDMEM) {
      total = h.L + h.F, free = h.Lf + h.Ff;
    } else {
      total = h.N + h.L + h.F, free = h.Lf + h.Ff + h.Nf;
    }
    // Sizes beyond 32 bits read as the largest, never as their low bits.
    ULONG t = ulSaturate32(total), f = ulSaturate32(free);
    const bool espApp = (ulSettingOf(device, SET_ESP) & 1) && (device->Alloc.ulDetectedAppFlags & 1);
    // An exact 2 GB total becomes 0x7FFFFFFF, which is still positive as a signed number. Free
    // memory drops along with it when equal, so it never exceeds the total.
    if (t == 0x80000000u || (t == 0x40000000u && espApp)) {
      if (f == t) --f;
      --t;
    }
    // For this profile a total of 0xC0000000 reads as 0x7FFFFFFF. A free size of 0xA0000000 is cut
    // the same way, while 0x10000000 stays as it is.
    if (static_cast<LONG>(t) < 0 && device->Alloc.ulProfileAppId == 86) {
      t = 0x7FFFFFFF;
      if (static_cast<LONG>(f) < 0) f = 0x7FFFFFFF;
    }
    d->dwTotal = t;
    d->dwFree = f;
    d->ddRVal = S_OK;
  }
  if (lock) vDxCallbackLeave(state);
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdSetExclusiveMode(PVOID data) {
  auto* d = static_cast<DD_SETEXCLUSIVEMODEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  // The lookup result is dropped: the mode is not recorded here and the answer is S_OK either way.
  if (d->lpDD) pDeviceOf(d->lpDD->dhpdev);
  d->ddRVal = S_OK;
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdColorControl(PVOID data) {
  auto* d = static_cast<DD_COLORCONTROLDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = d->lpDD ? pDeviceOf(d->lpDD->dhpdev) : nullptr;
  // Set before the video call, which receives the whole request and can still change the result.
  // Without a device the answer stays S_OK.
  d->ddRVal = S_OK;
  if (device) vCallVideo(VID_ENTRY_COLOR_CONTROL, device->pVideoObjA, d);
  return DDHAL_DRIVER_HANDLED;
}

}  // extern "C"
