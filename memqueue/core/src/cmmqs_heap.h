// Heaps: one contiguous range of a pool's memory handed out by offset. Block records, pending
// bins and heap records come from the memory manager's caches, so that allocating and freeing a
// block calls no system allocator while the caches last. Callers serialise all use of a manager.
#pragma once
#include "cmmqs_list.h"

struct CmmqsMemoryManager;
struct CmmqsPool;
struct CmmqsHeap;

struct CmmqsHeapBlock {
  CmmqsHeapBlock* next;
  CmmqsHeapBlock* previous;
  ULONGLONG size;
  ULONGLONG offset;
  ULONG usage;  // 0 while free; kind code in bits 0-9, class in bits 12-15
};
static_assert(offsetof(CmmqsHeapBlock, next) == 0 && offsetof(CmmqsHeapBlock, previous) == 4);

// The first six words are a CmmqsList, so list cursors and links work on blocks and bins alike.
struct CmmqsBlockList {
  CmmqsList links;
  CmmqsMemoryManager* owner;  // receives the records this list gives up
  ULONGLONG total;            // sum of the sizes of the blocks (bins: of the bins' totals)
};
static_assert(offsetof(CmmqsBlockList, owner) == 24);

struct CmmqsPendingBin {
  CmmqsPendingBin* next;
  CmmqsPendingBin* previous;
  CmmqsMemoryManager* owner;
  CmmqsBlockList blocks;  // offset order, merged
  LONGLONG key;
  BYTE engineFlag;  // 0: the 3D engine's timestamp, 1: the other one
};

using CmmqsBlockLinks = CmmqsListLinks<offsetof(CmmqsHeapBlock, next)>;
using CmmqsBinLinks = CmmqsListLinks<offsetof(CmmqsPendingBin, next)>;

struct CmmqsMemHandle {
  CmmqsHeap* heap;
  CmmqsHeapBlock* block;
};
static_assert(sizeof(CmmqsMemHandle) == 8);

struct CmmqsAlignment {
  ULONG alignment;  // A; 0 places as 1 does
  ULONG phase;      // B: an aligned address modulo A equals B
};

struct CmmqsAddressRange {
  ULONGLONG start;
  ULONGLONG end;
};

using PFN_CMMQS_HEAP_SET_ATTRIBUTE = void(CDECLCALL*)(CmmqsHeap* heap, ULONG attribute);

struct CmmqsHeap {
  PFN_CMMQS_HEAP_SET_ATTRIBUTE setAttribute;
  CmmqsHeap* nextHeap;
  CmmqsHeap* previousHeap;
  CmmqsMemoryManager* manager;
  CmmqsPool* pool;
  CmmqsBlockList freeList;
  CmmqsBlockList usedList;
  CmmqsBlockList pendingList;  // of CmmqsPendingBin
  ULONG orderKey;
  BYTE exact;  // aligned sizes are not rounded up to 32 bytes
  ULONGLONG secondAddress;
  ULONG cpuAddress;
  ULONGLONG size;
  ULONGLONG gpuAddress;
  ULONG backing[4];  // backing handle, then three further words of the backing descriptor
  ULONG mode;        // 0 any request, 1 engine requests only, 2 others only (split pools)
  ULONG attribute;   // pool id, or 15 for aperture heaps
  // Kept by the pool kinds: the aperture range or the parent block of a sub-heap, the client
  // mappings of the heap, and the system allocation behind a system-memory heap.
  CmmqsMemHandle range;
  ULONG mappingCount;
  void* allocation;
};

constexpr ULONG CMMQS_HEAP_ATTRIBUTE_APERTURE = 15;
constexpr ULONG CMMQS_HEAP_GRANULE = 32;

// Usage words: kind code, class, and the high byte that allocation sites clear.
constexpr ULONG CMMQS_USAGE_CODE_MASK = 0x3FF;
constexpr ULONG CMMQS_USAGE_CLASS_SHIFT = 12;
constexpr ULONG CMMQS_USAGE_CLASS_MASK = 0xF000;
inline ULONG ulCmmqsUsageWord(ULONG code, ULONG usageClass) {
  return (code & CMMQS_USAGE_CODE_MASK) | ((usageClass << CMMQS_USAGE_CLASS_SHIFT) & CMMQS_USAGE_CLASS_MASK);
}
void vCmmqsSetUsageClass(CmmqsHeapBlock* block, ULONG usageClass);

// Record caches of the memory manager.
CmmqsHeapBlock* pCmmqsTakeBlockRecord(CmmqsMemoryManager* manager);
CmmqsPendingBin* pCmmqsTakeBinRecord(CmmqsMemoryManager* manager);
bool bCmmqsAddBlockRecords(CmmqsMemoryManager* manager, ULONG units);
bool bCmmqsAddBinRecords(CmmqsMemoryManager* manager, ULONG units);
bool bCmmqsAddHeapRecords(CmmqsMemoryManager* manager, ULONG count);
CmmqsHeap* pCmmqsTakeHeapRecord(CmmqsMemoryManager* manager);
void vCmmqsHeapRecordInit(CmmqsHeap* heap, CmmqsMemoryManager* manager);
void vCmmqsRecycleBlockRecord(CmmqsMemoryManager* manager, CmmqsHeapBlock* block);
void vCmmqsRecycleHeapRecord(CmmqsMemoryManager* manager, CmmqsHeap* heap);

// List primitives.
void vCmmqsFreeListInsert(CmmqsBlockList* list, CmmqsHeapBlock* block);
void vCmmqsFreeListMerge(CmmqsBlockList* list, CmmqsHeapBlock* block);
void vCmmqsBlockListUnlink(CmmqsBlockList* list, CmmqsHeapBlock* block);

// Heap operations; sizes are 64-bit, results a block or null.
CmmqsHeapBlock* pCmmqsHeapTakeUnaligned(CmmqsHeap* heap, ULONGLONG size, bool engine);
CmmqsHeapBlock* pCmmqsHeapAlloc(bool engine, CmmqsHeap* heap, ULONG direction, ULONGLONG size,
                                CmmqsAlignment alignment, const CmmqsAddressRange* window);
CmmqsHeapBlock* pCmmqsHeapTakeTail(CmmqsHeap* heap, bool engine, ULONG alignment);
bool bCmmqsHeapCarveAligned(CmmqsHeap* heap, CmmqsHeapBlock* block, ULONGLONG size, CmmqsAlignment alignment);
void vCmmqsHeapShrinkBlock(CmmqsHeap* heap, CmmqsHeapBlock* block, ULONGLONG newSize);
void vCmmqsHeapFreeBlock(CmmqsMemHandle* handle);
void vCmmqsHeapFreeDeferred(CmmqsHeap* heap, CmmqsHeapBlock* block, BYTE engineFlag, LONGLONG timestamp);
bool bCmmqsHeapRetire(CmmqsHeap* heap, LONGLONG timestampA, LONGLONG timestampB);
void vCmmqsHeapClear(CmmqsHeap* heap);
ULONGLONG ullCmmqsLargestFreeBlock(const CmmqsBlockList* list);
ULONGLONG ullCmmqsLargestAlignedExtent(const CmmqsHeap* heap, CmmqsAlignment alignment);
ULONGLONG ullCmmqsBlockGpuAddress(const CmmqsHeapBlock* block, const CmmqsHeap* heap);
// The offset of the lowest (or highest) aligned placement of `size` bytes in [offset, offset +
// length); callers check that it lies inside.
ULONGLONG ullCmmqsAlignOffset(const CmmqsHeap* heap, CmmqsAlignment alignment, ULONGLONG offset, ULONGLONG length,
                              ULONGLONG size, bool highest);
// Whether the heap serves a request with or without the engine flag.
bool bCmmqsHeapServes(const CmmqsHeap* heap, bool engine);
// Gives a heap of the pool one free block covering it; false without a block record.
bool bCmmqsHeapAttach(CmmqsHeap* heap, CmmqsPool* pool, ULONG attribute);
inline BYTE* pCmmqsBlockCpuAddress(const CmmqsHeap* heap, const CmmqsHeapBlock* block) {
  return reinterpret_cast<BYTE*>(static_cast<uintptr_t>(heap->cpuAddress + static_cast<ULONG>(block->offset)));
}

// The image's objects, handle tables and contexts: zero-filled driver memory from the manager's
// Pageable pool, usage code in the block; null (and an empty handle) without memory.
void* pvCmmqsHeapAlloc(CmmqsMemoryManager* manager, ULONG size, ULONG usage, CmmqsMemHandle* handle);
void vCmmqsHeapFree(CmmqsMemHandle* handle);
// Marks the block as holding a handle table's slot or side array.
void vCmmqsHeapMarkHandleTableBlock(const CmmqsMemHandle& handle);
