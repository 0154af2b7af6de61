// Private surface commands of the user-mode compute layer: private FourCCs, the placement descriptor,
// the command channel read at Unlock of a command surface, the texture-blit commands and binding.
#pragma once
#include "ddi/ddraw.h"
#include "win/types.h"

// The placement descriptor that command 2 stores (flags PRIV_DESC_*).
struct PrivPlacementDesc {
  ULONG ulPresent;
  ULONG ulSpare;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulFormat;
  ULONG ulFlags;
  ULONG ulSelector;
};
constexpr ULONG PRIV_DESC_NO_ADDRESS = 0x1;
constexpr ULONG PRIV_DESC_NO_TILING = 0x2;
constexpr ULONG PRIV_DESC_ARENA_ALIGN = 0x4;

constexpr ULONG ADAPTER_BLOCK_BYTES = 7040;
constexpr ULONG ADAPTER_MAX_ENTRIES = 16;
constexpr ULONG ADAPTER_REPLY_BYTES = 5720;

// Device state of the private commands. The applied adapter block (1760 words) is larger than the room
// the device record has left, so the record holds it by pointer ("DZYN", freed with the device).
struct PrivSurfState {
  PrivPlacementDesc Desc;
  ULONG ulAdapterBlockApplied;  // 1 once a link command succeeded
  ULONG* pulAdapterBlock;       // the block last applied, null before the first
  BYTE abAdapterPos[ADAPTER_MAX_ENTRIES];  // adapter id -> entry position
};

// ulSurfFlags2 bits of the private surfaces
constexpr ULONG SURF_FLAG2_COMMAND = 0x1000;     // has an information block
constexpr ULONG SURF_FLAG2_BOUND = 0x2000;       // bound to caller memory: has a saved-allocation block
constexpr ULONG SURF_FLAG2_BOUND_PEER = 0x4000;  // bound to another adapter's memory
constexpr ULONG SURF_FLAG2_ARENA_ALIGN = 0x8000;
constexpr ULONG SURF_FLAG2_UNREPORTED = 0x10000;  // placed without an address, for binding

struct DeviceRecord;
struct SurfRecord;
struct PlacementList;
struct DD_CANCREATESURFACEDATA;

BOOL bIsPrivateFourCC(const DDPIXELFORMAT* pf);
LONG lCanCreatePrivateSurface(DeviceRecord* device, const DD_CANCREATESURFACEDATA* data);
// Called by CreateSurface after the ordinary placement list; may replace the list, add request flag
// 0x100, clear the tiling permission flags and the choice to report an address.
LONG lPrivSurfPlacement(ULONG* requestFlags, DeviceRecord* device, PlacementList* list, SurfRecord* surface,
                        ULONG* tilingFlags, BOOL* reportAddress);
// Runs the command header at the start of `memory` (the command surface's `bytes` bytes).
LONG lPrivSurfCmdChannel(DeviceRecord* device, SurfRecord* surface, const void* memory, ULONG bytes);
LONG lPrivValidateLinkIds(DeviceRecord* device, const ULONG* ids, ULONG count, ULONG* out, ULONG* outCount);
LONG lPrivSurfBltCommand(PVOID context, SurfRecord* source, SurfRecord* destination, const POINTL* point,
                         const RECTL* rect);
LONG lAdapterBaseForPlacement(DeviceRecord* device, ULONG selector, ULONG adapterId, ULONGLONG* base);
void vPrivSurfFree(DeviceRecord* device, SurfRecord* surface);
void vPrivSurfStateFree(DeviceRecord* device);
