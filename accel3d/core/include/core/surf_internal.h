// Driver-internal surfaces: the descriptor of pSurfCreateInternal and the routines around it.
#pragma once
#include <cstddef>

#include "ddi/ddraw.h"
#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;
struct AllocRecord;

struct InternalSurfDesc {
  ULONG ulFlags;  // 0x1 apply the display rotation, 0x2 a forced surface format index is given
  ULONG ulWidth, ulHeight, ulDepth;
  LONG lRequestFlags;
  ULONG ulTilingFlags;
  DDPIXELFORMAT PixelFormat;
  LONG lCaps;
  ULONG ulCaps2;
  ULONG aulCaps3And4[2];  // third and fourth caps, passed on by linear-copy temporaries
  ULONG ulKindCount;  // a PlacementList starts here
  LONG alKind[8];
  ULONG ulAlignment;
  ULONG ulPitchAlignment;
  ULONG ulUnread29;
  ULONGLONG ullMinSize;
  ULONG ulFormatIndex;
};
static_assert(offsetof(InternalSurfDesc, PixelFormat) == 6 * 4);
static_assert(offsetof(InternalSurfDesc, ulKindCount) == 18 * 4);
static_assert(offsetof(InternalSurfDesc, ullMinSize) == 30 * 4);
static_assert(sizeof(InternalSurfDesc) == 33 * 4);

SurfRecord* pSurfCreateInternal(DeviceRecord* device, const InternalSurfDesc* desc);
void vSurfDestroyInternal(SurfRecord* surface, DeviceRecord* device);

// The descriptor of a temporary wrap of an existing allocation.
struct TempSurfDesc {
  ULONG ulFlags;  // 0x4 a forced surface format index is given (low byte read)
  ULONG ulWidth;
  ULONG ulRows;   // in: the most rows wanted; out: the rows that fit
  ULONG ulFormatCode;
  ULONG ulBpp;
  ULONG ulKindCount;  // a PlacementList
  ULONG aulKind[8];
  ULONG ulTilingFlags;
  ULONG ulFormatIndex;
  AllocRecord* pAlloc;
  ULONG ulFence;
};
static_assert(offsetof(TempSurfDesc, ulKindCount) == 5 * 4);
static_assert(offsetof(TempSurfDesc, pAlloc) == 16 * 4);
SurfRecord* pSurfWrapTemp(DeviceRecord* device, TempSurfDesc* desc);
void vSurfUnwrapTemp(SurfRecord* surface, DeviceRecord* device, AllocRecord* allocOut, ULONG* fenceOut);
// Widens the tiling permission flags of a descriptor and masks them with the settings' mask.
ULONG ulWidenTilingFlags(const DeviceRecord* device, ULONG flags);
// A small internal surface in local memory.
SurfRecord* pSurfCreateInternalRect(const DDPIXELFORMAT* format, DeviceRecord* device, ULONG width, ULONG height);
// The same with local memory first (or non-local first when "AGPEnable" is 1) and a cached fallback;
// `firstWord` and `lastWord` become the descriptor's flags and forced format index.
SurfRecord* pSurfCreateInternalPlaced(DeviceRecord* device, ULONG width, ULONG height, const DDPIXELFORMAT* format,
                                      ULONG firstWord, ULONG lastWord);
