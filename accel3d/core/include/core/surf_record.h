// The video-memory allocation record and accel3d's surface record, as far as the device core reads them.
#pragma once
#include <cstddef>

#include "ddi/ddraw.h"
#include "win/types.h"

struct AllocRecord {
  ULONG ulTag;
  ULONG ulFlags;
  PVOID pvDriver;   // non-zero while allocated
  PVOID pvProcess;
  ULONGLONG ullGpuAddr;
  ULONGLONG ullGpuAddr2;
  ULONG ulPlacement;
  ULONG ulSize;
  ULONG ulAlignment;
  ULONG ulExtra;
  HANDLE hMem;
  HANDLE hKmm;
  ULONG ulKmmLock;
  ULONG ulLockCount;
  ULONG ulOwnerPid;
  ULONG ulReqFlags;
  ULONG ulReqSize;
  PVOID pCacheNode;
};
static_assert(sizeof(AllocRecord) == 80);
static_assert(offsetof(AllocRecord, ullGpuAddr) == 16);
static_assert(offsetof(AllocRecord, hMem) == 48);

// Placement kinds of surface memory.
constexpr ULONG PLACEMENT_LOCAL = 1;
constexpr ULONG PLACEMENT_NONLOCAL = 2;
constexpr ULONG PLACEMENT_CACHED = 3;
constexpr ULONG PLACEMENT_LOCAL_INVISIBLE = 4;

// ulSurfFlags bits read by the device core
constexpr ULONG SURF_FLAG_MSAA_COMPANION = 0x40;
constexpr ULONG SURF_FLAG_DESCRIBE_BIT0 = 0x20000;  // copied to describe flag 0x1
constexpr ULONG SURF_FLAG_DESCRIBE_BIT1 = 0x40000;  // 0x2
constexpr ULONG SURF_FLAG_DESCRIBE_BIT2 = 0x80000;  // 0x4
constexpr ULONG SURF_FLAG_WA_RECORD_POINTER = 0x200000;
constexpr ULONG SURF_FLAG_METADATA_EXPAND = 0x800000;
constexpr ULONG SURF_FLAG_DESCRIBED = 0x2000000;
constexpr ULONG SURF_FORMAT_INDEX_SHIFT = 16;
constexpr ULONG SURF_FORMAT_INDEX_MASK = 0x1F;

// The record's size comes from the dispatch table (cjSurface); these are its leading fields.
struct SurfRecord {
  ULONG cjRecord;
  ULONG ulSurfFlags;
  ULONG ulSurfFlags2;
  ULONG ulSurfFlags3;
  ULONG ulCaps;
  ULONG ulCaps2;
  ULONG ulCaps3;
  ULONG ulCaps4;
  ULONG ulCountFlags;
  AllocRecord Alloc;
  HANDLE hSurfKmm;
  ULONGLONG ullSurfGpuAddr;
  ULONG ulSizeWord;      // the word the 2D driver's surface description carries at +60
  ULONG ulTileParams;
  ULONG ulTileWord;
  ULONG ulKind;          // placement kind; 0 when not placed
  ULONG ulSize;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulSlices;
  ULONG ulSlicePitch;
  ULONG ulPitchPixels;
  ULONG ulRows;
  ULONG ulSliceWord;
  ULONG ulPitch;
  ULONG ulBpp;
  ULONG ulFence;
  DDPIXELFORMAT PixelFormat;
  ULONG ulFormatCode;
  PVOID pHw;
  PVOID pMsaaCompanion;
  PVOID pPool;
  ULONG ulHandle;
  PVOID pHandleNode;
  SurfRecord* pMemOwner;
  SurfRecord* pLinkPrev;
  SurfRecord* pLinkNext;
  ULONG ulMgpuValid;
  PVOID pPlaneBlock;
  ULONG ulPrimaryRefs;
  // Fields of surface creation.
  ULONG ulAllocOffset;      // offset of the surface within its allocation
  ULONG ulSampleCount;
  ULONG ulFlagWord12;       // flag word 12 of the primary (bit 0x100 read by GDI access)
  ULONG ulFlagWord16;       // flag word 16 of the primary (bits 0x2, 0x4 read by GDI access)
};
