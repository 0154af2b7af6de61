// Video-memory allocations: the request, the reuse-cache and deferred-free nodes, the device's
// allocation state, the memory manager's records behind kernel-services slot 16, and the allocator.
#pragma once
#include <cstddef>

#include "core/obj_pool.h"
#include "core/surf_record.h"
#include "win/types.h"

struct DeviceRecord;

constexpr ULONG ALLOC_MAX_KINDS = 8;
struct AllocRequest {
  ULONG ulKindCount;  // 0 = nothing can be allocated; more than 8 allocates nothing either
  ULONG aulKind[ALLOC_MAX_KINDS];
  ULONG ulSubCount;
  const BYTE* pbSub;
  ULONG ulAlignment;
  ULONG ulExtra;
  ULONG ulSize;
  ULONG ulFlags;
};
static_assert(sizeof(AllocRequest) == 60);

// Placement kinds beyond those of the surface records.
constexpr ULONG PLACEMENT_SYSTEM = 6;
constexpr ULONG PLACEMENT_POOL7 = 7;

// AllocRecord::ulFlags
constexpr ULONG ALLOC_SECONDARY = 1u << 0;
constexpr ULONG ALLOC_CALLER_MEMORY = 1u << 1;
constexpr ULONG ALLOC_VARIANT_NONLOCAL = 1u << 8;
constexpr ULONG ALLOC_KMM_LOCAL_CHOICE = 0x4000;
constexpr ULONG ALLOC_KMM_NONLOCAL_CHOICE = 0x8000;
constexpr ULONG ALLOC_KMM_INVISIBLE_CHOICE = 0x10000;
constexpr ULONG ALLOC_KMM_COUNTS_LOCAL = 0x20000;
constexpr ULONG ALLOC_FROM_CACHE = 1u << 28;
constexpr ULONG ALLOC_NEVER_CACHE = 1u << 29;
constexpr ULONG ALLOC_MAPPED = 1u << 30;
constexpr ULONG ALLOC_KMM = 1u << 31;
constexpr ULONG ALLOC_CACHE_KEEP_MASK = 0x900FD101;

constexpr ULONG ALLOC_TAG = 0x4D560000;

// Reuse-cache node: the key, the in-use word, the frame of last use and the record's copy.
struct AllocCacheNode {
  ULONG ulReqFlags;
  ULONG ulAlignment;
  ULONG ulExtra;
  ULONG ulSize;
  ULONG bInUse;
  ULONG ulLastFrame;
  AllocRecord Record;
  // The fence the record was freed with: the node is not handed out before it retires.
  ULONG bFenced;
  ULONGLONG ullFenceStamp;
};
// A record waiting for its owner process to end, with the fence it was freed with.
struct AllocDeferredNode {
  AllocRecord Record;
  ULONG bFenced;
  ULONGLONG ullFenceStamp;
};
struct AllocProcessNode {
  ULONG ulPid;
};

// The device's allocation state (a group of the device record).
struct AllocState {
  ObjPool Cache;     // AllocCacheNode
  ObjPool Deferred;  // AllocRecord copies waiting for their owner process to end
  ObjPool Processes; // AllocProcessNode
  ULONGLONG ullVidMemUsed;
  // Filled by application detection and the profile lookup.
  ULONG ulDetectedAppId;
  ULONG ulDetectedAppFlags;  // bit 0 read by the available-memory report
  ULONG ulProfileAppId;
  ULONG ulProfileConditions; // the profile state's two device condition bits (bits 0 and 1)
  ULONG ulCacheFlushes;      // whole-cache releases after a failed allocation
};

// ---- memory-manager operations (kernel-services slot 16) ----
enum MemMgrOp : ULONG {
  MM_OPEN = 1,
  MM_CLOSE = 2,
  MM_FREE = 4,
  MM_QUERY_PRIMARY = 5,
  MM_REGISTER_LAYOUT = 8,
  MM_UNREGISTER_LAYOUT = 9,
  MM_HEAP_INFO = 10,
  MM_REGISTER_BLOCK = 13,
  MM_FREE_BLOCK = 14,
  MM_ALLOCATE = 18,
  MM_ALLOCATE_WIDE = 26,
  MM_QUERY_PRIMARY_WIDE = 27,
  MM_REGISTER_LAYOUT_TILED = 31,
  MM_REGISTER_BLOCK_WIDE = 32,
  MM_MEMORY_CONFIG = 34,
  MM_UNREGISTER_LAYOUT_TILED = 37,
};
constexpr ULONG MM_SIZE_REFUSED = 104;  // the input record's size is not accepted
constexpr ULONG MM_OPEN_PRIMARY = 0x401111;
constexpr ULONG MM_OPEN_SECONDARY = 0x400311;
constexpr ULONG MM_CONN_TILED = 0x800000;  // connection flag: the wide forms may be used

// Reply sizes the memory manager must fill at least.
constexpr ULONG MM_CONN_BYTES = 32;
constexpr ULONG MM_ALLOC_REPLY_BYTES = 144;
constexpr ULONG MM_HEAP_INFO_BYTES = 352;
constexpr ULONG MM_MEMORY_CONFIG_BYTES = 1848;

// The memory manager's 208-byte surface description, read in this one place only.
constexpr ULONG CMMQS_SURFACE_DESCRIPTION_BYTES = 208;
struct CmmqsSurfaceDescription {
  ULONG aul[CMMQS_SURFACE_DESCRIPTION_BYTES / 4];
};
inline ULONG ulCmmqsDescSize(const CmmqsSurfaceDescription& d) { return d.aul[0]; }
inline ULONG ulCmmqsDescHandle(const CmmqsSurfaceDescription& d) { return d.aul[8 / 4]; }
// +12 is the mapping handed back to the calling client, +16 the surface's second address value.
inline ULONG ulCmmqsDescProcessAddress(const CmmqsSurfaceDescription& d) { return d.aul[12 / 4]; }
inline ULONG ulCmmqsDescDriverAddress(const CmmqsSurfaceDescription& d) { return d.aul[16 / 4]; }
inline ULONGLONG ullCmmqsDescGpuAddress(const CmmqsSurfaceDescription& d) {
  return ULONGLONG{d.aul[52 / 4]} << 32 | d.aul[48 / 4];
}
inline ULONGLONG ullCmmqsDescSecondGpuAddress(const CmmqsSurfaceDescription& d) {
  return ULONGLONG{d.aul[140 / 4]} << 32 | d.aul[136 / 4];
}
// The layout's tiling code (a column-7 code of the surface format table) and its rows.
inline ULONG ulCmmqsDescTilingCode(const CmmqsSurfaceDescription& d) { return d.aul[20 / 4]; }
inline ULONG ulCmmqsDescRows(const CmmqsSurfaceDescription& d) { return d.aul[40 / 4]; }
// The 144-byte first revision carries 32-bit GPU addresses at +44 and +108.
inline ULONGLONG ullCmmqsDescShortGpuAddress(const CmmqsSurfaceDescription& d) { return d.aul[44 / 4]; }
inline ULONGLONG ullCmmqsDescShortSecondGpuAddress(const CmmqsSurfaceDescription& d) { return d.aul[108 / 4]; }

// One memory-manager request; the answer of slot 16 (0 success), or ERROR_NOT_SUPPORTED without it.
ULONG ulMemMgrCall(DeviceRecord* device, ULONG operation, ULONG inSize, PVOID in, ULONG outSize, PVOID out);
// A reply is usable only when the request succeeded and its size word covers what is read.
inline bool bMemMgrReplyCovers(ULONG answer, const void* reply, ULONG need) {
  return answer == 0 && *static_cast<const ULONG*>(reply) >= need;
}
BOOL bMemMgrOpen(DeviceRecord* device);
void vMemMgrClose(DeviceRecord* device);
ULONG ulMemMgrConnection(const DeviceRecord* device, ULONG which);
ULONG ulMemMgrConnFlags(const DeviceRecord* device, ULONG which);

// ---- the allocator ----
void vAllocCreate(AllocRecord* record, DeviceRecord* device, const AllocRequest* request);
void vAllocCreateAligned(const ULONG* description, DeviceRecord* device, ULONG alignment, ULONG size,
                         AllocRecord* record);
void vAllocCreateAlignedSecondary(const ULONG* description, DeviceRecord* device, ULONG alignment, ULONG size,
                                  AllocRecord* record);
PVOID ulAllocSystemBlock(AllocRecord* record, DeviceRecord* device, ULONG size);
void vAllocFreeSystemBlock(DeviceRecord* device, AllocRecord* record);
// Answers 0 always: callers must not test it.
BOOL bAllocFree(AllocRecord* record, DeviceRecord* device, const ULONGLONG* fenceStamp);
BOOL bAllocFreeFenced(DeviceRecord* device, ULONG fenceIndex, AllocRecord* record);
void vAllocCacheTrim(DeviceRecord* device);
void vAllocCacheFlush(DeviceRecord* device);
void vProcessListAdd(DeviceRecord* device, ULONG pid);
void vProcessListRemove(DeviceRecord* device, ULONG pid);
BOOL bProcessIsClient(DeviceRecord* device, ULONG pid);
void vAllocFreeProcessDeferred(DeviceRecord* device, ULONG pid);
void vAllocFreeAllDeferred(DeviceRecord* device);
// Releases the cache, the deferred records and the lists' pools (device exit).
void vAllocStateDestroy(DeviceRecord* device);

// The lock request's words: flags first, two words copied for a discard at +2 and +3.
struct AllocLockRequest {
  ULONG ulFlags;    // 0x01 allocation lock, 0x02 discard, 0x20 process address wanted, 0x80 renaming
  PVOID pvProcess;  // out with 0x20
  ULONG aulDiscard[2];
};
constexpr ULONG ALLOC_LOCK_PLAIN = 0x01;
constexpr ULONG ALLOC_LOCK_DISCARD = 0x02;
constexpr ULONG ALLOC_LOCK_PROCESS = 0x20;
constexpr ULONG ALLOC_LOCK_RENAME = 0x80;
// pvDriver in the low half, the lock request's address in the high half.
ULONGLONG llAllocLock(AllocRecord* record, DeviceRecord* device, AllocLockRequest* lock);
BOOL bAllocUnlock(DeviceRecord* device, ULONG flags, AllocRecord* record);
void vAllocMakeResident(DeviceRecord* device, AllocRecord* record);
void vAllocCreateMemBlock(DeviceRecord* device, AllocRecord* record, PVOID address, ULONG size);
void vAllocCreateUserMem(AllocRecord* record, DeviceRecord* device, PVOID address, ULONG size);
void vAllocFreeMemBlock(DeviceRecord* device, AllocRecord* record);

struct AllocHeapSummary {
  ULONGLONG ullTotal;
  ULONGLONG ullFree;
  ULONG ulFurther;
  ULONG ulKept;  // left as it was
  ULONGLONG ullAddress;
};
static_assert(sizeof(AllocHeapSummary) == 32);
void vAllocHeapSummary(DeviceRecord* device, AllocHeapSummary* summary, ULONG kind);

void vAllocPlacementFromFlags(ULONG* pair, ULONG flags);
void vListRemoveValue(ULONG* list, ULONG value);
BOOL bVidMemBudgetCharge(DeviceRecord* device, ULONGLONG bytes);
void vVidMemBudgetRelease(DeviceRecord* device, ULONGLONG bytes);
// The placement kind of a manager's placement code 0-5 (other codes 0).
ULONG ulKindFromManagerCode(ULONG code);
