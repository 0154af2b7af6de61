// The family-8 hardware layer: its table fill and the frame slots (enable, disable, library objects).
#pragma once
#include <cstddef>

#include "core/device_record.h"
#include "core/surf_record.h"
#include "hwl/dispatch.h"
#include "hwl8/settings.h"

// Device creation caps the GPU count at two; the per-GPU arrays below are sized to that cap.
constexpr ULONG HWL8_MAX_GPUS = 2;

struct Hwl8Private {
  ULONG ulAdapterCfgA;
  ULONG ulRenderBackendCount;
  HANDLE hBltDevice;
  HANDLE hBltContext;
  ULONG aulGpuTimestampFreq[HWL8_MAX_GPUS];
  alignas(8) double adGpuTimestampRatio[HWL8_MAX_GPUS];
  HANDLE hSurfAddr;
  ULONG aulTilingConfig[7];
  ULONG ulTiledPitchAlign;
  ULONG ulTiledHeightAlign;
  ULONG ulTiledBaseAlign;
  PVOID pScratchPage;
  SurfRecord* pStagingSurf;
  ULONG bEngineSyncValid;
  AllocRecord EngineSyncAlloc;
  ULONG aulChipCtxReg[4];
  ULONG aulBankSwizzleCounter[2];  // textures, then targets and depth buffers (CragBankPipeSwizzle)
};
static_assert(sizeof(Hwl8Private) == 200);
static_assert(offsetof(Hwl8Private, adGpuTimestampRatio) == 24);
static_assert(offsetof(Hwl8Private, EngineSyncAlloc) == 96);

constexpr ULONG HWL8_SURFACE_BYTES = 744;
constexpr ULONG HWL8_SURFACE_HW_BYTES = 224;
constexpr ULONG HWL8_SCRATCH_PAGE_BYTES = 4096;

inline Hwl8Private* pHwl8Private(DeviceRecord* device) { return static_cast<Hwl8Private*>(device->pHwlPrivate); }

HRESULT dHwl8FillDispatch(HwlDispatchTable* table, DeviceRecord* device);
// Chip code 100 below revision 20 or from 80 on: the variant with slot 52 and the lower registers.
bool bHwl8IsChip100Variant(ULONG chipCode, ULONG revision);
void vHwl8SetChipRegNumbers(DeviceRecord* device);
HRESULT dHwl8CreateLibraryObjects(DeviceRecord* device);
HRESULT dHwl8ReleaseLibraryObjects(DeviceRecord* device);

struct HwlD3dCapsRequest;
struct HwlD3dFormatList;
// Passes the entry to pFormatListAdd; with bit 0 of "CragReduceCaps" only the reduced set.
void vHwl8AddFormatReduced(const Hwl8Settings* settings, HwlD3dFormatList* list, ULONG format, ULONG ops, ULONG bits,
                           ULONG flipMask, ULONG bltMask);
struct D3dContext;

extern "C" {
HRESULT APIENTRY dHwl8Enable(DeviceRecord* device);
HRESULT APIENTRY dHwl8Disable(DeviceRecord* device);
HRESULT APIENTRY dHwl8RecreateLibraryObjects(DeviceRecord* device);
HRESULT APIENTRY dHwl8ReadSettings(DeviceRecord* device, PVOID settings);
// Slot 9: the DirectDraw HAL information of the hardware.
HRESULT APIENTRY dHwl8GetHalInfo(DeviceRecord* device, PVOID halInfo);
// Slot 34: the Direct3D caps, formats and lists. Slot 36: the context's hardware state.
HRESULT APIENTRY dHwl8GetD3dCaps(DeviceRecord* device, HwlD3dCapsRequest* request);
}
