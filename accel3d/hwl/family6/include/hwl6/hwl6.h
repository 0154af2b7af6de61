// The family-6 hardware layer: revision check, table fill, constant tables, enable and disable.
#pragma once
#include <cstddef>

#include "core/device_record.h"
#include "core/surf_record.h"
#include "hwl/dispatch.h"
#include "hwl6/settings.h"

struct Hwl6Private {
  HANDLE hSurfAddr;
  HANDLE hBltDevice;
  HANDLE hBltContext;
  ULONG aulGpuTimestampFreq[2];
  alignas(8) double adGpuTimestampRatio[2];
  SurfRecord* pStagingSurf;
  ULONG bEngineSyncValid;
  AllocRecord EngineSyncAlloc;
  // The screen-space override's vectors: made on first use, freed by disable with the device.
  AllocRecord ScreenSpaceBlock;
  ULONG aulScreenSpaceResource[7];
};
static_assert(offsetof(Hwl6Private, ScreenSpaceBlock) == 128);
static_assert(offsetof(Hwl6Private, adGpuTimestampRatio) == 24);
static_assert(offsetof(Hwl6Private, EngineSyncAlloc) == 48);

constexpr ULONG HWL6_SURFACE_BYTES = 648;
constexpr ULONG HWL6_SURFACE_HW_BYTES = 176;
constexpr ULONG HWL6_PULSE_REGISTER = 0x0B00;
constexpr ULONG HWL6_PULSE_BIT = 1u << 30;
constexpr ULONG HWL6_REG_CACHE_FLUSH_NOP = 0x2142;

// Process-wide constant tables of the register writers, rebuilt by every fill.
extern ULONG Hwl6TexResourceOffset[2][16];
extern ULONG Hwl6SamplerOffset[2][16];
extern ULONG Hwl6FetchResourceOffset[16];

inline Hwl6Private* pHwl6Private(DeviceRecord* device) { return static_cast<Hwl6Private*>(device->pHwlPrivate); }

HRESULT dHwl6CheckRevision(ULONG chipCode, ULONG revision);
// The engine-sync block of enable (with the second command buffer; without memory for it the DMA copy
// path is switched off) and its release at disable.
void vHwl6InitSyncBlock(DeviceRecord* device, Hwl6Private* priv);
void vHwl6FreeSyncBlock(DeviceRecord* device, Hwl6Private* priv);
// Slot 3's work: the sync block, the blit library objects, the staging surface, the address library
// object and the private record.
HRESULT dHwl6ReleaseBltLib(DeviceRecord* device, Hwl6Private* priv);
// An end-of-pipe write of `value` at the address; its relocations pair by the family's
// relocation-tag word, which enable hands to the device.
void vHwl6EmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                        ULONG addressHigh, ULONG value);
void vHwl6Teardown(DeviceRecord* device);
// Enable's step after the blit library: under the command manager a set relocation-tag word takes
// the manager's relocation mode (for the device core's writers too).
void vHwl6TakeManagerRelocMode(DeviceRecord* device);
// The writes the pulse of register 0x0B00 makes after reading `first`; returns their count.
ULONG ulHwl6PulseWrites(ULONG first, ULONG writes[2]);
ULONG ulHwl6PulseReg0B00(DeviceRecord* device);
void vHwl6BuildConstantTables();
HRESULT dHwl6FillDispatch(DeviceRecord* device, HwlDispatchTable* table);

struct HwlD3dCapsRequest;
struct HwlD3dFormatList;
struct D3dContext;

constexpr ULONG HWL6_FOURCC_SORT = MakeFourcc('S', 'O', 'R', 'T');
// The chips whose FourCC and format lists carry "SORT".
bool bHwl6KeepsSort(ULONG chipCode, ULONG revision);
// The reduced-caps filter: with `reduced` set only the reduced set reaches pFormatListAdd. The mask
// is both the flip and the blt mask.
void vHwl6AddFormatReduced(ULONG format, ULONG mask, ULONG bits, ULONG ops, BOOL reduced, HwlD3dFormatList* list);

extern "C" {
HRESULT APIENTRY dHwl6Enable(DeviceRecord* device);
HRESULT APIENTRY dHwl6Disable(DeviceRecord* device);
HRESULT APIENTRY dHwl6ReadSettings(DeviceRecord* device, PVOID settings);
// Slot 9: the DirectDraw HAL information of the hardware.
HRESULT APIENTRY dHwl6GetHalInfo(DeviceRecord* device, PVOID halInfo);
// Slot 34: the Direct3D caps, formats and lists. Slot 36: the context's hardware state.
HRESULT APIENTRY dHwl6GetD3dCaps(DeviceRecord* device, HwlD3dCapsRequest* request);
HRESULT APIENTRY dHwl6ContextCreate(D3dContext* context);
}
