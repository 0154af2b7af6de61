// Creation of the layers' library objects, the libraries' client services, and the register
// access the layers use.
#pragma once
#include "blit/bltlib.h"
#include "compiler/sc_interface.h"
#include "core/device_record.h"
#include "win/types.h"

// ---- the address library ----
// `params`: creation flags, then the tiling configuration words (`words` in all, at most 8).
HRESULT dHwCreateSurfAddrCalc(DeviceRecord* device, const ULONG* params, ULONG words, HANDLE* handle);
void vHwReleaseSurfAddrCalc(DeviceRecord* device, HANDLE handle);
// The address library's surface flags from a surface record's DirectDraw caps.
void vHwSurfFlagsToAddrCalcFlags(ULONG* out, const SurfRecord* surface);

// ---- the blit library ----
// The layer's 42-word parameter record, in order.
struct BltLibParams {
  ULONG bTwoGpus;
  ULONG ulTilingConfig;
  ULONG ulSetting2;
  ULONG ulSetting5;
  ULONG bFlag1;
  ULONG bFlag3;
  ULONG ulSampleTableMask;
  ULONG aulSampleTables[BLT_SAMPLE_TABLES];
  ULONG bFlag0;
  ULONG bFlag4;
  ULONG ulAddrLib;
};
static_assert(sizeof(BltLibParams) == 42 * 4);
constexpr ULONG BLT_SCRATCH_REQUEST_BYTES = sizeof(BltCompositionRequest);  // the largest request

// Device and context from the parameters; also makes the device's request scratch record.
// 0, else the library's status or 1; nothing is left behind on failure.
HRESULT dHwCreateBltLib(DeviceRecord* device, const ULONG* params, HANDLE* bltDevice, HANDLE* bltContext);
void vHwDestroyBltLib(DeviceRecord* device, HANDLE bltDevice, HANDLE bltContext);
// The ten client callbacks, in the library's order.
void vHwFillBltCallbacks(BltLibClientCallbacks* callbacks);
// A request record of `size` bytes: the scratch record when free and large enough, else fresh memory.
PVOID pHwAlloc(DeviceRecord* device, ULONG size);
void vHwFree(PVOID record, DeviceRecord* device);

// ---- the shader compiler ----
void vFillScCreateInfo(ScCreateInfo* info, DeviceRecord* device);
// The compiler's derived-surface service; no derived surfaces are made yet, so it answers 0.
uint32_t pDD4DISPDeriveSurface(void* userData, ...);

// ---- device memory blocks ----
struct MemBlock {
  ULONG ulKindCount;  // the placement description, as in AllocRequest
  ULONG aulKind[ALLOC_MAX_KINDS];
  ULONG ulAlignment;
  ULONG ulExtra;
  ULONG ulSizeGranule;
  ULONG ulSubCount;
  ULONG bSystemMemory;
  BYTE abSub[8];
  ULONG ulState;  // bit 0 allocated, bit 1 system memory
  ULONG ulSpare;
  AllocRecord Alloc;  // a system block keeps its kernel allocation in pvDriver and capacity in ulSize
};
static_assert(sizeof(MemBlock) == 18 * 4 + sizeof(AllocRecord));
constexpr ULONG MEMBLOCK_ALLOCATED = 0x1;
constexpr ULONG MEMBLOCK_SYSTEM = 0x2;
// The block's CPU address, or null.
PVOID pHwAllocMemBlock(DeviceRecord* device, ULONG size, MemBlock* block);
// 3 for a missing argument; frees after the fence `fenceIndex` (0: at once).
ULONG vHwFreeMemBlock(MemBlock* block, DeviceRecord* device, ULONG fenceIndex);

BOOL bHwCommandManagerActive(const DeviceRecord* device);
// The family's high-part relocation word: non-zero pairs every address relocation with one for its high
// part. The layer sets it at set-up; the one place it is read.
ULONG ulHwCommandManagerRelocMode(const DeviceRecord* device);

// Chip code and revision as the chip information reported them.
inline ULONG ulChipCode(const DeviceRecord* device) { return device->ulChipFamily; }
inline ULONG ulChipRevision(const DeviceRecord* device) { return device->ulChipRevision; }
