// The Direct3D HAL data of a device: caps from the hardware layer with the front end's adjustments,
// the lists the runtime asks for, the global driver data and the HAL callbacks.
#include "d3d/d3d_hal.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "core/driver_calls.h"
#include "d3d/d3d_frontend.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dxt_encoder.h"
#include "swvertex/swv_glue.h"

namespace {

// Builds what the runtime is told about the device's Direct3D abilities and keeps it in
// device->D3d. dD3dHalInit drives the work: dD3dHalQueryCaps has the hardware layer fill one
// request record, adjusts the caps inside that record, copies them to the device and only then
// derives the older caps layouts, the format lists and the global data. That order matters, since
// the derived structures read the stored copy and not the request's caps. At the end the HAL info
// receives pointers into the device record. vD3dHalExit frees the lists and clears the pointers to
// them.
constexpr DWORD kDevCapsSysMemBlt = 0x20000;
// Also contains the 0x20000 bit of kDevCapsSysMemBlt, so taking non-local texturing away clears
// that bit as well, whatever SET_SysMemBlts says.
constexpr DWORD kDevCapsNonLocal = 0x21000;
constexpr DWORD kDevCapsAlways = 0xA000;
constexpr DWORD kDevCapsLvb = 0x2000000;
constexpr DWORD kDevCapsPure = 0x100000;
constexpr DWORD kCaps2Always = 0x20000000;
constexpr DWORD kCaps2VideoImage = 0x120000;
constexpr DWORD kCaps2SurfaceCopy = 0x40000000;
constexpr ULONG kHalInfoCapsByte = 84;
constexpr ULONG kHalInfoCaps2Byte = 88;
constexpr ULONG kEventQuery = 8;
constexpr DWORD kPixel30 = 0xFFFF0300, kPixel20 = 0xFFFF0200;
constexpr DWORD kVertex30 = 0xFFFE0300, kVertex20 = 0xFFFE0200;
constexpr ULONG kFormatNoTexture = 51;
constexpr ULONG kFormatsCopyMultisample[] = {76, 77};
constexpr DWORD kPixelFormatDepth = 0x400;

D3dDeviceData& d3d(DeviceRecord* device) { return device->D3d; }

DWORD ulHalInfoWord(const PVOID halInfo, ULONG byte) {
  DWORD w;
  std::memcpy(&w, static_cast<const BYTE*>(halInfo) + byte, 4);
  return w;
}

// The layer's entries that exist: never more than its array holds.
ULONG ulFormatEntries(const HwlD3dFormatList& list) {
  // Entries are reached by plain array indexing, which is right only for this stride, so a list
  // with another stride counts as empty.
  if (!list.pEntries || list.ulStride != HWL_D3D_FORMAT_ENTRY_BYTES) return 0;
  return std::min(list.ulEntryCount, list.ulCapacity);
}

// Hands the layer's format array to the device by pointer: from here on CapsTail owns it, and
// vD3dHalExit frees it.
void vCopyCapsAndTail(DeviceRecord* device, const HwlD3dCapsRequest& r) {
  D3dDeviceData& d = d3d(device);
  d.Caps = r.Caps;
  d.CapsTail = {r.Formats.ulMarker,  r.Formats.ulEntryCount, r.Formats.ulDepth24Format,
                r.Formats.pEntries,  r.Formats.ulStride,     r.Formats.ulCapacity};
}

void vAdjustDevCaps(DeviceRecord* device, D3dCaps9& caps) {
  DWORD& dev = caps.DevCaps;
  if (ulD3dSetting(device, SET_SysMemBlts) == 0) dev &= ~kDevCapsSysMemBlt;
  // An emulated family (the word that also blocks the chip's own family code) has no non-local texturing.
  if (device->bEmuChipFamilySet || ulD3dSetting(device, SET_AGPEnable) == 0) dev &= ~kDevCapsNonLocal;
  dev |= kDevCapsAlways;
  // The LVB and PureDevice settings decide their bits outright, in both directions, whatever the
  // layer reported; the settings tested above can only take bits away.
  dev = ulD3dSetting(device, SET_LVB) ? dev | kDevCapsLvb : dev & ~kDevCapsLvb;
  dev = ulD3dSetting(device, SET_PureDevice) ? dev | kDevCapsPure : dev & ~kDevCapsPure;
}

void vAdjustCapsWords(DeviceRecord* device, PVOID halInfo, D3dCaps9& caps) {
  caps.Caps |= ulHalInfoWord(halInfo, kHalInfoCapsByte);
  caps.Caps2 |= ulHalInfoWord(halInfo, kHalInfoCaps2Byte) | kCaps2Always;
  bool videoImageAllows = DriverCalls.pfnCapsFlag && DriverCalls.pfnCapsFlag(device->hVideoImage) == 0;
  caps.Caps2 = videoImageAllows ? caps.Caps2 | kCaps2VideoImage : caps.Caps2 & ~kCaps2VideoImage;
  caps.Caps2 = device->Hwl.slot(HWL_SLOT_SURFACE_COPY) ? caps.Caps2 | kCaps2SurfaceCopy : caps.Caps2 & ~kCaps2SurfaceCopy;
  caps.VertexProcessingCaps &= ~0x80u;
  caps.DevCaps2 |= 0x41;
  if (caps.NumSimultaneousRTs == 0) caps.NumSimultaneousRTs = 1;
}

void vFillLists(DeviceRecord* device, const HwlD3dCapsRequest& r) {
  D3dDeviceData& d = d3d(device);
  // Count and pointer are set together, so driver-state codes 17 and 18 see either the layer's
  // list or none. The mode array is not copied and must stay valid as long as the device uses it.
  bool modes = ulD3dSetting(device, SET_ExtModes) && r.pModes;
  d.ulListBCount = modes ? r.ulModeCount : 0;
  d.pListB = modes ? r.pModes : nullptr;
  // The event query is offered whatever the layer says, and the loop skips it to avoid a
  // duplicate: a layer list of 9, 8 becomes 8, 9.
  d.aulListC[0] = kEventQuery;
  d.ulListCCount = 1;
  ULONG offered = std::min(r.ulQueryCount, HWL_D3D_QUERY_SLOTS);
  for (ULONG i = 0; i < offered; ++i) {
    if (r.aulQueryTypes[i] != kEventQuery) d.aulListC[d.ulListCCount++] = r.aulQueryTypes[i];
  }
}

void vClampShaderVersions(D3dCaps9& caps) {
  // Version 3.0 is kept only when both stages have it: pixel 3.0 with vertex 2.0 drops the pixel
  // side to 2.0. The later lines test the lowered versions, so in that case the 3.0 slot count
  // goes to 0 while PS20Caps stays.
  if (caps.PixelShaderVersion == kPixel30 && caps.VertexShaderVersion < kVertex30) caps.PixelShaderVersion = kPixel20;
  if (caps.VertexShaderVersion == kVertex30 && caps.PixelShaderVersion < kPixel30) caps.VertexShaderVersion = kVertex20;
  if (caps.PixelShaderVersion < kPixel30) caps.MaxPixelShader30InstructionSlots = 0;
  if (caps.PixelShaderVersion < kPixel20) caps.PS20Caps = {};
  if (caps.VertexShaderVersion < kVertex30) caps.MaxVertexShader30InstructionSlots = 0;
  if (caps.VertexShaderVersion < kVertex20) caps.VS20Caps = {};
}

bool bCopiesMultisample(ULONG format) {
  return std::find(std::begin(kFormatsCopyMultisample), std::end(kFormatsCopyMultisample), format) !=
         std::end(kFormatsCopyMultisample);
}

// The pixel format of a layer entry through the format table, or false when it has none the
// runtime can use. The two 24-bit depth formats carry the entry's multisample masks where the
// runtime reads them.
bool bEntryPixelFormat(const HwlD3dFormatEntry& entry, bool dropDepth, DDPIXELFORMAT* pf) {
  *pf = {};
  if (!bD3dFormatToPixelFormat(pf, entry.dwFormat)) return false;
  if (bCopiesMultisample(entry.dwFormat)) pf->dwGBitMask = entry.dwMultisample;
  return !dropDepth || (pf->dwFlags & kPixelFormatDepth) == 0;
}

template <typename Wanted>
ULONG ulCountEntries(const HwlD3dFormatList& list, Wanted wanted, bool dropDepth) {
  ULONG n = 0;
  DDPIXELFORMAT pf;
  for (ULONG i = 0; i < ulFormatEntries(list); ++i) {
    n += wanted(list.pEntries[i]) && bEntryPixelFormat(list.pEntries[i], dropDepth, &pf);
  }
  return n;
}

// One T per layer entry that `wanted` picks and that has a usable pixel format; an allocation
// failure gives an empty list.
template <typename T, typename Wanted, typename Fill>
ULONG ulBuildFormatList(const HwlD3dFormatList& list, Wanted wanted, bool dropDepth, Fill fill, T** out) {
  // Two passes with the same tests: the first sizes the array and the second fills it, so both
  // must pick the same entries. *out is overwritten without being freed, so it must own nothing on
  // entry.
  const ULONG count = ulCountEntries(list, wanted, dropDepth);
  *out = count ? static_cast<T*>(EngAllocMem(FL_ZERO_MEMORY, count * sizeof(T), D3D_TAG)) : nullptr;
  if (!*out) return 0;
  ULONG n = 0;
  DDPIXELFORMAT pf;
  for (ULONG i = 0; i < ulFormatEntries(list) && n < count; ++i) {
    if (wanted(list.pEntries[i]) && bEntryPixelFormat(list.pEntries[i], dropDepth, &pf)) fill((*out)[n++], pf);
  }
  return n;
}

void vBuildTextureFormats(DeviceRecord* device, const HwlD3dFormatList& list) {
  D3dDeviceData& d = d3d(device);
  auto wanted = [](const HwlD3dFormatEntry& e) {
    return (e.dwOperations & HWL_FORMAT_OP_TEXTURE) && e.dwFormat != kFormatNoTexture;
  };
  auto fill = [](D3dSurfaceDesc& desc, const DDPIXELFORMAT& pf) {
    desc.dwSize = sizeof(D3dSurfaceDesc);
    desc.dwFlags = D3D_TEXDESC_FLAGS;
    desc.dwCaps = D3D_TEXDESC_CAPS;
    desc.ddpfPixelFormat = pf;
  };
  // Passing true leaves depth formats out of the texture list even when the layer allows texturing
  // from them; vBuildZFormats passes false and keeps them.
  d.ulTexFormatCount = ulBuildFormatList(list, wanted, true, fill, &d.pTexFormats);
}

void vBuildZFormats(DeviceRecord* device, const HwlD3dFormatList& list) {
  D3dDeviceData& d = d3d(device);
  auto wanted = [](const HwlD3dFormatEntry& e) { return (e.dwOperations & HWL_FORMAT_OP_ZSTENCIL) != 0; };
  auto fill = [](DDPIXELFORMAT& z, const DDPIXELFORMAT& pf) { z = pf; };
  d.ulZFormatCount = ulBuildFormatList(list, wanted, false, fill, &d.pZFormats);
}

void vFillPrimCaps(D3dPrimCaps& p, const DWORD* dx8, const HwlD3dCapsRequest& r) {
  p.dwSize = sizeof(D3dPrimCaps);
  // Nine words in a row, from the misc caps to the texture filter caps, have the same order in
  // both layouts, so one copy serves. The texture address caps are not adjacent and come from word
  // 19.
  std::memcpy(&p.dwMiscCaps, dx8 + 8, 9 * 4);
  p.dwTextureBlendCaps = r.ulTextureBlendCaps;
  p.dwTextureAddressCaps = dx8[19];
  p.dwStippleWidth = r.ulMaxStippleWidth;
  p.dwStippleHeight = r.ulMaxStippleHeight;
}

void vFillBitDepths(D3dDeviceDesc& desc, const HwlD3dFormatList& list) {
  for (ULONG i = 0; i < ulFormatEntries(list); ++i) {
    const HwlD3dFormatEntry& e = list.pEntries[i];
    if (e.dwOperations & HWL_FORMAT_OP_RENDER_ANY) {
      // The DirectDraw bit-depth flags run against the size: 0x400 is 16 bits, 0x200 is 24 and
      // 0x100 is 32.
      if (e.dwBitCount == 16) desc.dwDeviceRenderBitDepth |= 0x400;
      if (e.dwBitCount == 24) desc.dwDeviceRenderBitDepth |= 0x200;
      if (e.dwBitCount == 32) desc.dwDeviceRenderBitDepth |= 0x100;
    }
    if (e.dwFormat == 70 || e.dwFormat == 80) desc.dwDeviceZBufferBitDepth |= 0x400;
    if (e.dwFormat == 71) desc.dwDeviceZBufferBitDepth |= 0x100;
  }
}

void vFillDeviceDesc(DeviceRecord* device, const HwlD3dCapsRequest& r) {
  D3dDeviceData& d = d3d(device);
  // pD3dCapsDx8 must have filled this array first; the word numbers used below are positions in
  // that layout.
  const auto* dx8 = reinterpret_cast<const DWORD*>(d.abCapsDx8);
  D3dDeviceDesc& desc = d.GlobalData.hwCaps;
  bool tnl = d.Caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT;
  desc.dwSize = sizeof(D3dDeviceDesc);
  // 511 is 483 plus 0x1C, the three bits that declare the transform, lighting and clipping fields
  // filled in below.
  desc.dwFlags = tnl ? 511 : 483;
  desc.dcmColorModel = 2;
  desc.dwDevCaps = d.Caps.DevCaps;
  if (tnl) {
    const DWORD vp = dx8[39];
    desc.dtcTransformCaps[0] = 8;
    desc.dtcTransformCaps[1] = 1;
    desc.bClipping = 1;
    desc.dlcLightingCaps[0] = 16;
    // Turns light kinds into the older flags: 0x10, positional lights, gives point and spot (3),
    // and 0x8 gives directional (4), so a word with both yields 7.
    desc.dlcLightingCaps[1] = ((vp & 0x10) ? 3 : 0) + ((vp & 0x8) ? 4 : 0);
    desc.dlcLightingCaps[2] = 1;
  }
  vFillPrimCaps(desc.dpcTriCaps, dx8, r);
  desc.dpcLineCaps = desc.dpcTriCaps;
  // Lines have no facing, so the three culling bits are taken out of the copy.
  desc.dpcLineCaps.dwMiscCaps &= ~0x70u;
  vFillBitDepths(desc, r.Formats);
}

void vFillExtendedCaps(DeviceRecord* device, const HwlD3dCapsRequest& r) {
  D3dDeviceData& d = d3d(device);
  const D3dCaps9& c = d.Caps;
  D3dExtendedCaps& x = d.ExtCaps;
  x = {};
  x.dwSize = sizeof(D3dExtendedCaps);
  x.dwMinTextureWidth = x.dwMinTextureHeight = 1;
  x.dwMaxTextureWidth = c.MaxTextureWidth;
  x.dwMaxTextureHeight = c.MaxTextureHeight;
  x.dwMaxStippleWidth = r.ulMaxStippleWidth;
  x.dwMaxStippleHeight = r.ulMaxStippleHeight;
  x.dwMaxTextureRepeat = c.MaxTextureRepeat;
  x.dwMaxTextureAspectRatio = c.MaxTextureAspectRatio;
  x.dwMaxAnisotropy = c.MaxAnisotropy;
  x.dvGuardBandLeft = c.GuardBandLeft;
  x.dvGuardBandTop = c.GuardBandTop;
  x.dvGuardBandRight = c.GuardBandRight;
  x.dvGuardBandBottom = c.GuardBandBottom;
  x.dvExtentsAdjust = c.ExtentsAdjust;
  x.dwStencilCaps = c.StencilCaps;
  x.dwFVFCaps = c.FVFCaps;
  x.dwTextureOpCaps = c.TextureOpCaps;
  x.wMaxTextureBlendStages = static_cast<WORD>(c.MaxTextureBlendStages);
  x.wMaxSimultaneousTextures = static_cast<WORD>(c.MaxSimultaneousTextures);
  x.dwMaxActiveLights = c.MaxActiveLights;
  x.dvMaxVertexW = c.MaxVertexW;
  x.wMaxUserClipPlanes = static_cast<WORD>(c.MaxUserClipPlanes);
  x.wMaxVertexBlendMatrices = static_cast<WORD>(c.MaxVertexBlendMatrices);
  x.dwVertexProcessingCaps = c.VertexProcessingCaps;
}

}  // namespace

void pD3dCapsDx8(const D3dCaps9* caps, BYTE* out) {
  DWORD w[D3D_CAPS8_BYTES / 4];
  std::memcpy(w, caps, sizeof(w));
  w[8] &= ~0x4000u;
  w[9] &= ~0x3000000u;
  w[11] &= ~0x2000u;
  w[12] &= ~0x2000u;
  w[15] &= ~0x200000u;
  w[21] &= ~0x20u;
  w[34] &= ~0x100u;
  w[39] &= ~0x300u;
  // The sense is inverted between the two layouts: DeclTypes bit 0 says that UBYTE4 vertex data
  // works, while 0x80 in the older word says that it does not.
  if (!(caps->DeclTypes & 1)) w[39] |= 0x80;
  constexpr ULONG kVertexWord = offsetof(D3dCaps9, VertexShaderVersion) / 4;
  constexpr ULONG kPixelWord = offsetof(D3dCaps9, PixelShaderVersion) / 4;
  if (w[kPixelWord] >= 0xFFFF0105) w[kPixelWord] = 0xFFFF0104;
  if (w[kVertexWord] > 0xFFFE0101) w[kVertexWord] = 0xFFFE0101;
  std::memcpy(out, w, sizeof(w));
}

void vD3dHalMultisampleTypes(DeviceRecord* device, const HwlD3dCapsRequest* r) {
  D3dDeviceData& d = d3d(device);
  d.ulMsaaCount = 0;
  // A list from the layer wins and is taken as it comes, cut to the slots available; deriving one
  // from the format entries is the fallback.
  if (r->ulMsaaCount) {
    d.ulMsaaCount = std::min(r->ulMsaaCount, D3D_MSAA_LIST_SLOTS);
    std::memcpy(d.aulMsaaSamples, r->aulMsaaSamples, d.ulMsaaCount * 4);
    return;
  }
  DWORD mask = 0;
  for (ULONG i = 0; i < ulFormatEntries(r->Formats); ++i) {
    const HwlD3dFormatEntry& e = r->Formats.pEntries[i];
    if ((e.dwOperations & HWL_FORMAT_OP_MULTISAMPLE) && (e.dwMultisample & 1)) mask |= e.dwMultisample & 0xFFFF;
  }
  // Bit n - 1 stands for n samples, so a mask of 0x000A gives 2 and 4. Starting at 2 leaves out
  // bit 0, which is set in each entry that got this far.
  for (ULONG n = 2; n <= 16 && d.ulMsaaCount < D3D_MSAA_LIST_SLOTS; ++n) {
    if (mask & (1u << (n - 1))) d.aulMsaaSamples[d.ulMsaaCount++] = n;
  }
}

void vD3dHalFillGlobalData(DeviceRecord* device, const HwlD3dCapsRequest* r) {
  D3dDeviceData& d = d3d(device);
  pD3dCapsDx8(&d.Caps, d.abCapsDx8);
  d.GlobalData = {};
  d.GlobalData.dwSize = sizeof(D3dGlobalDriverData);
  vFillDeviceDesc(device, *r);
  vBuildTextureFormats(device, r->Formats);
  d.GlobalData.dwNumTextureFormats = d.ulTexFormatCount;
  // Shares the array and does not copy it, so pTexFormats must live as long as the runtime may
  // read the global data.
  d.GlobalData.lpTextureFormats = d.pTexFormats;
  vBuildZFormats(device, r->Formats);
  vFillExtendedCaps(device, *r);
}

HRESULT dD3dHalQueryCaps(DeviceRecord* device, PVOID halInfo) {
  HwlD3dCapsRequest r{};
  r.cjSize = HWL_D3D_CAPS_REQUEST_BYTES;
  r.Formats.ulMarker = HWL_D3D_FORMAT_LIST_MARKER;
  r.Formats.ulStride = HWL_D3D_FORMAT_ENTRY_BYTES;
  // With Direct3D disabled the layer is not asked at all: the device gets empty caps and an empty
  // format list, and the S_OK lets dD3dHalInit go on to install the callbacks.
  if (ulD3dSetting(device, SET_DisableD3D)) {
    d3d(device).ExtCaps = {};
    d3d(device).ExtCaps.dwSize = sizeof(D3dExtendedCaps);
    vCopyCapsAndTail(device, r);
    return S_OK;
  }
  auto getCaps = pfnHwlSlot<PFN_HWL_GET_D3D_CAPS>(device, HWL_SLOT_GET_D3D_CAPS);
  HRESULT hr = getCaps ? getCaps(device, &r) : E_NOTIMPL;
  if (hr != S_OK) {
    // The list the layer may have grown is not the device's yet: nothing else would free it.
    if (r.Formats.pEntries) EngFreeMem(r.Formats.pEntries);
    return hr;
  }
  vSwvAdjustCaps(device, &r);
  vAdjustDevCaps(device, r.Caps);
  vAdjustCapsWords(device, halInfo, r.Caps);
  vFillLists(device, r);
  vD3dHalMultisampleTypes(device, &r);
  vClampShaderVersions(r.Caps);
  vCopyCapsAndTail(device, r);
  vD3dHalFillGlobalData(device, &r);
  return S_OK;
}

void vD3dHalFillCallbacks(DeviceRecord* device, PVOID halInfo) {
  D3dDeviceData& d = d3d(device);
  d.pfnParseUnknown = nullptr;
  d.Callbacks = {};
  d.Callbacks.dwSize = sizeof(D3dHalCallbacks);
  d.Callbacks.ContextCreate = reinterpret_cast<PFN_D3D_CALLBACK>(&dD3dContextCreate);
  d.Callbacks.ContextDestroy = reinterpret_cast<PFN_D3D_CALLBACK>(&dD3dContextDestroy);
  auto* hal = static_cast<DD_HALINFO*>(halInfo);
  // Both pointers lead into the device record itself, which must therefore outlive the runtime's
  // use of them.
  hal->lpD3DGlobalDriverData = &d.GlobalData;
  hal->lpD3DHALCallbacks = &d.Callbacks;
}

HRESULT dD3dHalInit(DeviceRecord* device, PVOID halInfo) {
  D3dDeviceData& d = d3d(device);
  d.ulContextCount = 0;
  d.pContextList = nullptr;
  d.pCurrentContext = nullptr;
  d.ulWorkerCounter = 0;
  HRESULT hr = dD3dHalQueryCaps(device, halInfo);
  // Leaving here keeps the HAL info's two Direct3D pointers as they were, since they are set only
  // once the caps are known.
  if (hr != S_OK) return hr;
  vD3dHalFillCallbacks(device, halInfo);
  // The hook is global and not per device, so an encoder that is already installed is kept.
  if (!g_pfnDxtEncodeBlock) g_pfnDxtEncodeBlock = &vDxtEncodeBlock;
  return S_OK;
}

// Each pointer is tested, freed and then nulled, so a second call finds nothing left to free.
void vD3dHalExit(DeviceRecord* device) {
  D3dDeviceData& d = d3d(device);
  if (d.pZFormats) EngFreeMem(d.pZFormats);
  d.pZFormats = nullptr;
  d.ulZFormatCount = 0;
  if (d.pTexFormats) EngFreeMem(d.pTexFormats);
  d.pTexFormats = nullptr;
  d.ulTexFormatCount = 0;
  d.GlobalData.lpTextureFormats = nullptr;
  d.GlobalData.dwNumTextureFormats = 0;
  if (d.CapsTail.pFormatBase) EngFreeMem(d.CapsTail.pFormatBase);
  d.CapsTail.pFormatBase = nullptr;
  // A count of 0 also makes driver-state code 3 refuse every index, although ulFormatEntryCount
  // keeps its value.
  d.CapsTail.ulFormatStride = d.CapsTail.ulFormatCount = 0;
  if (d.pExtraHalBuffer) EngFreeMem(d.pExtraHalBuffer);
  d.pExtraHalBuffer = nullptr;
  if (d.pbCompressScratch) EngFreeMem(d.pbCompressScratch);
  d.pbCompressScratch = nullptr;
  d.ulCompressScratchBytes = 0;
}
