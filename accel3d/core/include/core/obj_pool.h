// Object pools of fixed-size records in pages of kernel memory, and the growable array behind their
// page tables. Each element carries a 12-byte trailer that links it into the pool's free list or into
// the owner's one intrusive list. Pools are used under the device lock or by one owner.
#pragma once
#include <cstddef>

#include "win/types.h"

constexpr ULONG OBJ_POOL_PAGE_BASE = 4064;  // 4096 less the engine's allocation header room
constexpr ULONG OBJ_POOL_PAGE_STEP = 4096;
constexpr ULONG OBJ_POOL_FIT_SIZES = 4;     // 4064, 8160, 12256, 16352
constexpr ULONG OBJ_POOL_RELEASE_PAGES = 10;  // wholly free pages are released above this many pages
constexpr ULONG GROW_ARRAY_STEP = 4096;
constexpr ULONG GROW_ARRAY_SLACK = 32;

struct GrowArray {
  PVOID pData;
  ULONG ulElemSize;
  ULONG ulCapacity;  // elements
};
static_assert(sizeof(GrowArray) == 12);
static_assert(offsetof(GrowArray, pData) == 0);
static_assert(offsetof(GrowArray, ulElemSize) == 4);
static_assert(offsetof(GrowArray, ulCapacity) == 8);

// Follows each element's data.
struct ObjPoolTrailer {
  PVOID pNext;
  PVOID pPrev;
  ULONG ulPage;  // page-table index of the element's page
};
static_assert(sizeof(ObjPoolTrailer) == 12);
static_assert(offsetof(ObjPoolTrailer, pNext) == 0);
static_assert(offsetof(ObjPoolTrailer, pPrev) == 4);
static_assert(offsetof(ObjPoolTrailer, ulPage) == 8);

struct ObjPoolPage {
  PVOID pMem;        // null for an empty slot
  ULONG ulInUse;     // elements of the page not on the free list
  PVOID pFirstFree;  // the page's run of free elements in the free list
  PVOID pLastFree;
};
static_assert(sizeof(ObjPoolPage) == 16);
static_assert(offsetof(ObjPoolPage, pMem) == 0);
static_assert(offsetof(ObjPoolPage, ulInUse) == 4);
static_assert(offsetof(ObjPoolPage, pFirstFree) == 8);
static_assert(offsetof(ObjPoolPage, pLastFree) == 12);

struct ObjPool {
  ULONG ulElemSize;  // multiple of 4; the trailer starts here
  PVOID pHead;       // the owner's list
  PVOID pTail;
  ULONG ulPageSize;
  ULONG ulTotal;
  ULONG ulFirstFreeSlot;
  ULONG ulLastSlot;
  ULONG ulPages;
  ULONG ulPerPage;
  ULONG ulFree;
  ULONG ulCount;  // elements in the owner's list
  PVOID pFreeHead;
  GrowArray PageTable;  // ObjPoolPage entries
  ULONG ulCheck;        // the owner's check flag, kept for the owner
};
static_assert(sizeof(ObjPool) == 64);
static_assert(offsetof(ObjPool, ulElemSize) == 0x00);
static_assert(offsetof(ObjPool, pHead) == 0x04);
static_assert(offsetof(ObjPool, pTail) == 0x08);
static_assert(offsetof(ObjPool, ulPageSize) == 0x0C);
static_assert(offsetof(ObjPool, ulTotal) == 0x10);
static_assert(offsetof(ObjPool, ulFirstFreeSlot) == 0x14);
static_assert(offsetof(ObjPool, ulLastSlot) == 0x18);
static_assert(offsetof(ObjPool, ulPages) == 0x1C);
static_assert(offsetof(ObjPool, ulPerPage) == 0x20);
static_assert(offsetof(ObjPool, ulFree) == 0x24);
static_assert(offsetof(ObjPool, ulCount) == 0x28);
static_assert(offsetof(ObjPool, pFreeHead) == 0x2C);
static_assert(offsetof(ObjPool, PageTable) == 0x30);
static_assert(offsetof(ObjPool, ulCheck) == 0x3C);

// Bytes from one element to the next: the data and its trailer, padded so that every element of a
// page keeps the 8-byte alignment of the page (records hold 64-bit fields). The trailer stays right
// after the data; the padding follows it.
constexpr ULONG OBJ_POOL_ALIGN = 8;
inline ULONG ulPoolStride(const ObjPool* pool) {
  return (pool->ulElemSize + static_cast<ULONG>(sizeof(ObjPoolTrailer)) + OBJ_POOL_ALIGN - 1) & ~(OBJ_POOL_ALIGN - 1);
}

// The trailer of an element of this pool.
inline ObjPoolTrailer* pPoolTrailer(const ObjPool* pool, PVOID element) {
  return reinterpret_cast<ObjPoolTrailer*>(static_cast<BYTE*>(element) + pool->ulElemSize);
}

ULONG ulPoolPageSize(BOOL bFit, ULONG elemSize);
void vPoolInit(BOOL bFitPage, ULONG elemSize, ObjPool* pool, ULONG check);
// A zero-filled element, or null when no page can be had.
PVOID pPoolAlloc(ObjPool* pool);
// The element must not be in the owner's list. Answers null, for the caller's pointer.
PVOID pPoolFree(ObjPool* pool, PVOID element);
void vPoolDestroy(ObjPool* pool);

// The owner's list: after null inserts at the head.
void vPoolListInsert(ObjPool* pool, PVOID after, PVOID element);
void vPoolListUnlink(ObjPool* pool, PVOID element);

// Page-table steps. ulPoolFindEmptySlot answers OBJ_POOL_NO_SLOT when the table cannot grow.
constexpr ULONG OBJ_POOL_NO_SLOT = ~0u;
ULONG ulPoolFindEmptySlot(ObjPool* pool);
void vPoolPageUnuse(ObjPool* pool, PVOID element);
BOOL bPoolReleasePage(ObjPool* pool, ULONG slot);

// Growable arrays: storage is zero-filled, so elements reached for the first time read as zero.
BOOL bArrayGrow(ULONG index, GrowArray* array);
PVOID pArrayElement(ULONG index, GrowArray* array);
