// The Direct3D buffer record: vertex, index and the driver's own buffers. Its size is the hardware
// layer's (dispatch slot 30); the layer's part follows the front end's first 240 bytes. Renaming and
// ring growth exchange those 240 bytes between two records, and the layers read the fields by offset,
// so the layout is pinned.
#pragma once
#include <cstddef>

#include "core/surf_record.h"
#include "win/types.h"

struct D3dContext;
struct ObjPool;

constexpr ULONG BUF_RECORD_KIND = 3;
constexpr ULONG BUF_PLACEMENT_USER = 5;          // system memory, caller memory or the command stream
constexpr ULONG BUF_INLINE_HANDLE = 0x4D560000;  // | the low 16 bits of the data's address
constexpr ULONG BUF_FRONT_END_BYTES = 240;
constexpr ULONG BUF_WORKER_ITEM_NONE = 100;

// flags
constexpr ULONG BUF_FLAG_LOCKED = 0x2;
constexpr ULONG BUF_FLAG_INTERNAL = 0x4;
constexpr ULONG BUF_FLAG_VERTEX = 0x8;
constexpr ULONG BUF_FLAG_INDEX = 0x18;
constexpr ULONG BUF_FLAG_PROCESS_LOCK = 0x20;
constexpr ULONG BUF_FLAG_SHADOW = 0x40;
constexpr ULONG BUF_FLAG_SHADOW_COMPLETE = 0x80;
constexpr ULONG BUF_FLAG_NO_OVERWRITE = 0x800;
constexpr ULONG BUF_FLAG_CAPS2_2000000 = 0x2000;
constexpr ULONG BUF_FLAG_BUSY = 0x4000;        // the use fence is valid
constexpr ULONG BUF_FLAG_GPU_WRITE = 0x8000;   // the GPU-write fence is valid
constexpr ULONG BUF_FLAG_STEADY = 0x10000;
constexpr ULONG BUF_FLAG_DYNAMIC = 0x20000;
constexpr ULONG BUF_FLAG_SNAPSHOT = 0x80000;
constexpr ULONG BUF_FLAG_USE_SNAPSHOT = 0x100000;
constexpr ULONG BUF_FLAG_RING = 0x800000;
constexpr ULONG BUF_FLAG_PERSISTENT_LOCK = 0x1000000;
constexpr ULONG BUF_FLAGS_KEPT_ON_RENAME = 0x32018;

struct BufRecord {
  ULONG cjRecord;  // the slot-30 size
  ULONG ulKind;    // 3
  ULONG ulHandle;
  ULONG ulFence;           // use fence: the last command buffer that used it, valid under BUF_FLAG_BUSY
  ULONG ulGpuWriteFence;   // the last GPU copy into it, valid under BUF_FLAG_GPU_WRITE
  ULONG ulFlags;
  ULONG ulPlacement;       // 1 local, 2 non-local, 4 the second local kind, 5 system or caller memory
  D3dContext* pOwner;      // the context that binds it as a stream or index buffer
  ULONG ulSize;            // requested size
  PVOID pvCpu;             // the caller's address for a wrap, else the allocation's address word
  ULONG ulGpuBase;         // GPU address, low and high words
  ULONG ulGpuHigh;
  ULONG ulAllocSize;       // the request brought up to a multiple of 4,096 bytes
  HANDLE hMem;             // the memory manager's handle; 0 when the driver maps the memory itself
  AllocRecord Alloc;
  ULONG ulProcessBase;     // the process mapping base given with the last process lock
  ULONG ulFreeBytes;       // not yet handed out at the tail (ring use)
  ULONG ulDdLockCount;
  BYTE* pbShadow;
  ULONG ulShadowBytes;
  PVOID pRelated;          // cleared on each DirectDraw lock
  PVOID pReleaseBuffer;    // freed with the memory
  ObjPool* pPool;          // null once released
  BufRecord* pPartner;
  PVOID pIbo;              // the index-reorder record
  ULONG ulNoReorder;
  ULONG ulWorkerItem;      // 100: none
  BYTE* pbWorkerCopy;
  ULONG ulRingPosition;
  ULONG ulRingOffset;
  ULONG ulMgpuWriteMark;
  ULONG ulDirtyStart;
  ULONG ulDirtyEnd;
  ULONG ulHighWater;       // highest GPU byte address a draw has read
  BYTE* pbRingCpu;         // the persistent lock's mapping of a ring buffer (CPU, process)
  BYTE* pbRingProcess;
  BYTE abReserved[BUF_FRONT_END_BYTES - 220];
};
static_assert(sizeof(BufRecord) == BUF_FRONT_END_BYTES);
static_assert(offsetof(BufRecord, ulKind) == 4 && offsetof(BufRecord, ulHandle) == 8);
static_assert(offsetof(BufRecord, ulFence) == 12 && offsetof(BufRecord, ulFlags) == 20);
static_assert(offsetof(BufRecord, pOwner) == 28 && offsetof(BufRecord, ulSize) == 32);
static_assert(offsetof(BufRecord, ulGpuBase) == 40 && offsetof(BufRecord, hMem) == 52);
static_assert(offsetof(BufRecord, Alloc) == 56 && offsetof(BufRecord, ulProcessBase) == 136);
static_assert(offsetof(BufRecord, pPool) == 164 && offsetof(BufRecord, ulWorkerItem) == 180);
static_assert(offsetof(BufRecord, ulDirtyEnd) == 204 && offsetof(BufRecord, pbRingCpu) == 212);

// The lock request (16 bytes).
struct BufLockRequest {
  ULONG ulKind;         // bit 0 no wait; bits 1-7 the kind; bit 8 also return the process address
  ULONG ulProcessBase;
  PVOID pvExplicit;
  PVOID pvProcess;      // out
};
static_assert(sizeof(BufLockRequest) == 16);
constexpr ULONG BUF_LOCK_NO_WAIT = 0x1;
constexpr ULONG BUF_LOCK_WAIT_IDLE = 2;
constexpr ULONG BUF_LOCK_AFTER_GPU_WRITE = 4;
constexpr ULONG BUF_LOCK_NO_OVERWRITE = 8;
constexpr ULONG BUF_LOCK_DISCARD = 16;
constexpr ULONG BUF_LOCK_EXPLICIT = 32;
constexpr ULONG BUF_LOCK_KIND_MASK = 0xFE;
constexpr ULONG BUF_LOCK_PROCESS = 0x100;

// Worker snapshots: the byte ranges of the buffers a worker's draws read (at most 100 buffers of at
// most 1 MB each), copied into each buffer's system copy before the hand-off.
constexpr ULONG WORKER_RANGE_ITEMS = 100;
constexpr ULONG WORKER_RANGE_MAX_BYTES = 0x100000;
constexpr ULONG WORKER_RANGE_WHOLE = 0x4;  // the whole buffer, not the draw's range
struct WorkerRangeItem {
  ULONG ulFirst;  // first byte
  ULONG ulEnd;    // end byte
  BufRecord* pBuffer;
};
static_assert(sizeof(WorkerRangeItem) == 12);
struct WorkerRangeList {
  WorkerRangeItem* pItems;  // WORKER_RANGE_ITEMS entries
  ULONG ulCount;
};
// What one draw reads: streams 0-15, then the index buffer.
constexpr ULONG WORKER_DRAW_RANGES = 17;
struct WorkerDrawRange {
  ULONG ulFlags;  // WORKER_RANGE_WHOLE
  ULONG ulFirst;
  ULONG ulEnd;
  BufRecord* pBuffer;
};
struct WorkerDraw {
  WorkerDrawRange aRange[WORKER_DRAW_RANGES];
  ULONG ulFlags;  // WORKER_RANGE_WHOLE: the worker asks for whole buffers
};
