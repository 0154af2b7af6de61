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
constexpr ULONG SURF_FLAG_PRIMARY_RECORD = 0x1;
constexpr ULONG SURF_FLAG_LOCKS_UNCOUNTED = 0x2;
constexpr ULONG SURF_FLAG_PLANES = 0x8;  // the plane block holds valid equations
constexpr ULONG SURF_FLAG_LAYOUT_WANTED = 0x10;
constexpr ULONG SURF_FLAG_LAYOUT_REGISTERED = 0x20;
constexpr ULONG SURF_FLAG_STRETCH_MAP = 0x4000;
constexpr ULONG SURF_FLAG_FENCE_VALID = 0x8000;
constexpr ULONG SURF_FLAG_LAYOUT_MASK = 0x1F0010;
constexpr ULONG SURF_FLAG_SHARED_ALLOC = 0x4000000;
constexpr ULONG SURF_FLAG_READ_LOCKS = 0x20000000;
constexpr ULONG SURF_FLAG2_LOCKS_UNCOUNTED = 0x200000;
constexpr ULONG SURF_FLAG2_SCALED = 0x100000;  // reports a scaled size; blits and fills are scaled
constexpr ULONG SURF_COUNTED = 0x10;  // ulCountFlags
constexpr ULONG SURF_FLAG_MSAA_COMPANION = 0x40;
constexpr ULONG SURF_FLAG_DESCRIBE_BIT0 = 0x20000;  // copied to describe flag 0x1
constexpr ULONG SURF_FLAG_DESCRIBE_BIT1 = 0x40000;  // 0x2
constexpr ULONG SURF_FLAG_DESCRIBE_BIT2 = 0x80000;  // 0x4
constexpr ULONG SURF_FLAG_WA_RECORD_POINTER = 0x200000;
constexpr ULONG SURF_FLAG_METADATA_EXPAND = 0x800000;
constexpr ULONG SURF_FLAG_DESCRIBED = 0x2000000;
constexpr ULONG SURF_FORMAT_INDEX_SHIFT = 16;
constexpr ULONG SURF_FORMAT_INDEX_MASK = 0x1F;

// Block formats.
constexpr ULONG MakeFourcc(char a, char b, char c, char d) {
  return ULONG(BYTE(a)) | ULONG(BYTE(b)) << 8 | ULONG(BYTE(c)) << 16 | ULONG(BYTE(d)) << 24;
}
constexpr ULONG FOURCC_DXT1 = MakeFourcc('D', 'X', 'T', '1');
constexpr ULONG FOURCC_DXT2 = MakeFourcc('D', 'X', 'T', '2');
constexpr ULONG FOURCC_DXT3 = MakeFourcc('D', 'X', 'T', '3');
constexpr ULONG FOURCC_DXT4 = MakeFourcc('D', 'X', 'T', '4');
constexpr ULONG FOURCC_DXT5 = MakeFourcc('D', 'X', 'T', '5');
constexpr ULONG FOURCC_ZYN1 = MakeFourcc('Z', 'Y', 'N', '1');
constexpr ULONG FOURCC_ZYN2 = MakeFourcc('Z', 'Y', 'N', '2');
// Bytes per block of a block format: 8 for DXT1 and "ZYN1", 16 for the others, 0 for any other code.
constexpr ULONG ulBlockFormatBytes(ULONG formatCode) {
  if (formatCode == FOURCC_DXT1 || formatCode == FOURCC_ZYN1) return 8;
  if (formatCode == FOURCC_DXT2 || formatCode == FOURCC_DXT3 || formatCode == FOURCC_DXT4 ||
      formatCode == FOURCC_DXT5 || formatCode == FOURCC_ZYN2) {
    return 16;
  }
  return 0;
}

struct DeviceRecord;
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
  ULONG ulAlignment;        // the allocation's alignment
  ULONG ulSampleQuality;
  SurfRecord* pChainNext;   // next member of a single-allocation chain (on the head and members)
  SurfRecord** ppLevels;    // generated mipmap levels, entry 0 the record itself
  ULONG ulLevelCount;
  SurfRecord* pLockShadow;  // the 32 x 32 staging surface of a lock outside CPU reach
  BYTE* pbShadowUserMem;    // the application's view of such a lock
  ULONG ulBudgetCharge;     // bytes charged to the video-memory budget for this record
  ULONG bMetadata;          // dispatch slot 100 made metadata that slot 101 must free
  // Fields of the blit code.
  ULONG aulBltQueue[3];     // fences of the last presentations from this surface (0 = empty)
  ULONG ulBltQueueIndex;
  LONG alStretchSrcOrigin[2];  // the stretch mapping, valid under SURF_FLAG_STRETCH_MAP
  LONG alStretchDstOrigin[2];
  FLOAT afStretchScale[2];
  // Fields of the Direct3D front end's handle tables.
  ULONG ulRecordKind;        // 1 surface, 2 texture (a BufRecord's kind word is 3)
  PVOID pTexRecord;          // the front end's texture record
  SurfRecord* pAlias;        // the record a handle of this record stands for
  SurfRecord* pChainTop;     // the top of its surface chain (mip levels, cube faces)
  PVOID pOwnerContext;       // the Direct3D context that last bound it
  DeviceRecord* pCreator;    // the device that made it
  PVOID pvPersistentMap;     // a CPU mapping held across locks
  ULONG ulMgpuNeedsUpdate;   // GPUs whose copy is stale (alternate frames)
  // Fields of the multi-GPU code (mgpu/sync.h names the bits).
  ULONG ulMgpuFlags;          // the multi-GPU flag word
  ULONG ulMgpuMarks;          // needs update, re-check, lock sync, GDI transfer pending, no target-side sync
  ULONG ulMgpuLastWrite;      // frame index of the last write
  ULONG aulMgpuSlotWrite[2];  // frame index of the last write per frame slot
  ULONG ulMgpuRepeat;         // transfers still allowed (flag 0x800)
  ULONG aulMgpuSplit[8];      // left, top, split x, bottom, x split, y split, width, height
  // Fields of the scale factors the video image sets (SURF_FLAG2_SCALED).
  USHORT usScaleSavedWidth;   // the layers' record sizes leave room for 16-bit saved sizes only
  USHORT usScaleSavedHeight;
  FLOAT fScaleX;
  FLOAT fScaleY;
  PVOID pVideoObject;         // the video image's per-surface object
  PVOID pOverlayObject;       // the image's object for the overlay list, handed back when it goes
};

static_assert(offsetof(SurfRecord, Alloc) == 36);

// ---- surface records (surf_record.cpp) ----
struct DeviceRecord;
struct ObjPool;
constexpr ULONG SURF_FORMAT_ROWS = 32;
constexpr ULONG SURF_FORMAT_COLUMNS = 11;
// One word of the surface format table (a column of -1 reads 0xFFFFFFFF); 0 outside the table.
ULONG ulSurfFormatColumn(ULONG formatIndex, ULONG column);
ULONG ulSurfFormatClass(ULONG formatIndex, ULONG bpp);
SurfRecord* pSurfRecordAlloc(BOOL bWithHw, ObjPool* pool, DeviceRecord* device);
void vSurfRecordFree(DeviceRecord* device, SurfRecord* surface);
SurfRecord* pSurfGetPrimaryRecord(ObjPool* pool, DeviceRecord* device, BOOL bFirst);
void vSurfPoolDestroy(ObjPool* pool, DeviceRecord* device);
struct CmdBuf;
void vSurfTrackUse(SurfRecord* surface, CmdBuf* cmdbuf);
ULONG ulSurfWaitIdle(SurfRecord* surface, BOOL bWait, DeviceRecord* device);
constexpr ULONG SURF_LOCK_DISCARD = 0x2;
constexpr ULONG SURF_LOCK_WRITE_ONLY = 0x40;
PVOID bSurfLockMemory(ULONG lockFlags, DeviceRecord* device, SurfRecord* surface, ULONG offset, PVOID* pProcessAddr);
BOOL bSurfUnlockMemory(DeviceRecord* device, SurfRecord* surface);
BOOL bSurfIsNonLocal(const DeviceRecord* device, const SurfRecord* surface);
void vSurfSetPlaneEquations(const FLOAT* planes, SurfRecord* surface);
void vSurfNotifyChange(DeviceRecord* device, SurfRecord* surface, ULONG flags);
void vSurfCapsShift(ULONG* out, ULONG flags);
void vSurfCapsPermute(ULONG* out, ULONG flags);
void vSurfSetTileField(ULONG value, ULONG kind, ULONG* word);
// The display driver's format code of a surface: column 2 of its format table row.
ULONG ulSurfDescribeFormat(const SurfRecord* surface);
