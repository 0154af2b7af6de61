// Object pools and growable arrays over the engine's kernel memory.
#include "core/obj_pool.h"

#include <cassert>
#include <cstring>

#include "eng/eng.h"

namespace {

// Hands out fixed-size elements carved from larger pages, and grows plain arrays on demand. Each
// element has a trailer with its page slot and two links, which serve the free list while it is
// free and the caller's list while it is in use. So an element must be unlinked before pPoolFree,
// and linked only after pPoolAlloc. The page table is itself a growable array, so growing it can
// move the page records.
constexpr ULONG kPoolTag = MakePoolTag("DZYN");
constexpr ULONG kTrailerSize = sizeof(ObjPoolTrailer);

// The slot must already exist in the table, and the pointer goes stale when the table grows.
ObjPoolPage* pageEntry(ObjPool* pool, ULONG slot) {
  return static_cast<ObjPoolPage*>(pool->PageTable.pData) + slot;
}

ObjPoolPage* pageOf(ObjPool* pool, PVOID element) {
  return pageEntry(pool, pPoolTrailer(pool, element)->ulPage);
}

// Adds one page and puts its elements on the free list; FALSE when no memory or no element fits.
BOOL bPoolAddPage(ObjPool* pool) {
  const ULONG stride = ulPoolStride(pool);
  if (stride < kTrailerSize) return FALSE;  // element size wrapped
  const ULONG perPage = pool->ulPageSize / stride;
  if (perPage == 0) return FALSE;
  // This may grow and move the table, so the page record is looked up only afterwards. If the
  // allocation below fails, the pool's counters are still unchanged.
  const ULONG slot = ulPoolFindEmptySlot(pool);
  if (slot == OBJ_POOL_NO_SLOT) return FALSE;
  BYTE* mem = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, pool->ulPageSize, kPoolTag));
  if (!mem) return FALSE;
  if (pool->ulFirstFreeSlot < slot) pool->ulFirstFreeSlot = slot;
  if (pool->ulLastSlot < slot) pool->ulLastSlot = slot;
  ObjPoolPage* page = pageEntry(pool, slot);
  page->pMem = mem;
  page->ulInUse = 0;
  pool->ulPages += 1;
  pool->ulPerPage = perPage;
  pool->ulTotal += perPage;
  for (ULONG i = 0; i < perPage; ++i) {
    BYTE* element = mem + i * stride;
    // The slot has to be set first, because vPoolPageUnuse finds the page through it.
    pPoolTrailer(pool, element)->ulPage = slot;
    vPoolPageUnuse(pool, element);
  }
  return TRUE;
}

}  // namespace

// Picks the candidate size that wastes the smallest share of the page; on a tie the smaller size
// stays. A size below one stride has a ratio of 1 and loses to any size that holds an element.
ULONG ulPoolPageSize(BOOL bFit, ULONG elemSize) {
  if (!bFit) return OBJ_POOL_PAGE_BASE;
  const ULONG stride = elemSize + kTrailerSize;
  if (stride < kTrailerSize) return OBJ_POOL_PAGE_BASE;
  ULONG best = OBJ_POOL_PAGE_BASE;
  float bestRatio = static_cast<float>(best % stride) / static_cast<float>(best);
  for (ULONG k = 1; k < OBJ_POOL_FIT_SIZES; ++k) {
    const ULONG size = OBJ_POOL_PAGE_BASE + k * OBJ_POOL_PAGE_STEP;
    const float ratio = static_cast<float>(size % stride) / static_cast<float>(size);
    if (ratio < bestRatio) {
      best = size;
      bestRatio = ratio;
    }
  }
  return best;
}

void vPoolInit(BOOL bFitPage, ULONG elemSize, ObjPool* pool, ULONG check) {
  std::memset(pool, 0, sizeof(*pool));
  // Rounds up to a multiple of 4, so 13 becomes 16. No page is allocated until the first
  // pPoolAlloc.
  pool->ulElemSize = (elemSize + 3) & ~3u;
  pool->ulPageSize = ulPoolPageSize(bFitPage, pool->ulElemSize);
  pool->PageTable.ulElemSize = sizeof(ObjPoolPage);
  pool->ulCheck = check;
}

// Walks past occupied slots until it meets one without memory. Beyond the old end pArrayElement
// grows the table with zeroed entries, so the walk stops there or when growth fails.
ULONG ulPoolFindEmptySlot(ObjPool* pool) {
  for (ULONG slot = pool->ulFirstFreeSlot; slot != OBJ_POOL_NO_SLOT; ++slot) {
    auto* page = static_cast<ObjPoolPage*>(pArrayElement(slot, &pool->PageTable));
    if (!page) return OBJ_POOL_NO_SLOT;
    if (!page->pMem) return slot;
  }
  return OBJ_POOL_NO_SLOT;
}

// Free elements of one page stay next to each other in the free list, so a page leaves it in one step.
void vPoolPageUnuse(ObjPool* pool, PVOID element) {
  ObjPoolPage* page = pageOf(pool, element);
  ObjPoolTrailer* t = pPoolTrailer(pool, element);
  PVOID first = page->pFirstFree;
  // A first element that isn't the list head has a predecessor, so ft->pPrev can be followed
  // without a test. With a list of A1 B1 B2, freeing B3 of the second page gives A1 B3 B1 B2.
  if (first && first != pool->pFreeHead) {
    ObjPoolTrailer* ft = pPoolTrailer(pool, first);
    t->pNext = first;
    t->pPrev = ft->pPrev;
    pPoolTrailer(pool, ft->pPrev)->pNext = element;
    ft->pPrev = element;
  } else {
    t->pNext = pool->pFreeHead;
    t->pPrev = nullptr;
    if (pool->pFreeHead) pPoolTrailer(pool, pool->pFreeHead)->pPrev = element;
    pool->pFreeHead = element;
  }
  page->pFirstFree = element;
  // New elements go in front, so the end of the run is set only when the run was empty.
  if (!page->pLastFree) page->pLastFree = element;
  pool->ulFree += 1;
}

PVOID pPoolAlloc(ObjPool* pool) {
  if (!pool->pFreeHead && !bPoolAddPage(pool)) return nullptr;
  BYTE* element = static_cast<BYTE*>(pool->pFreeHead);
  ObjPoolTrailer* t = pPoolTrailer(pool, element);
  ObjPoolPage* page = pageEntry(pool, t->ulPage);
  // Clears the element but not its trailer, whose page slot is still needed.
  std::memset(element, 0, pool->ulElemSize);
  if (page->pFirstFree == element) {
    // The run continues only if the next free element is from the same page; otherwise this page
    // has none left.
    if (t->pNext && pPoolTrailer(pool, t->pNext)->ulPage == t->ulPage) {
      page->pFirstFree = t->pNext;
    } else {
      page->pFirstFree = nullptr;
      page->pLastFree = nullptr;
    }
  }
  pool->pFreeHead = t->pNext;
  if (t->pNext) pPoolTrailer(pool, t->pNext)->pPrev = nullptr;
  t->pNext = nullptr;
  t->pPrev = nullptr;
  pool->ulFree -= 1;
  page->ulInUse += 1;
  return element;
}

// Every element of the page must be free, as the counters drop by a whole page. The run is cut out
// between its neighbors before the memory goes, because its links lie in that memory.
BOOL bPoolReleasePage(ObjPool* pool, ULONG slot) {
  ObjPoolPage* page = pageEntry(pool, slot);
  if (!page->pMem) return FALSE;
  if (page->pFirstFree) {
    PVOID before = pPoolTrailer(pool, page->pFirstFree)->pPrev;
    PVOID after = pPoolTrailer(pool, page->pLastFree)->pNext;
    if (before) {
      pPoolTrailer(pool, before)->pNext = after;
    } else {
      pool->pFreeHead = after;
    }
    if (after) pPoolTrailer(pool, after)->pPrev = before;
  }
  EngFreeMem(page->pMem);
  std::memset(page, 0, sizeof(*page));
  pool->ulPages -= 1;
  pool->ulFree -= pool->ulPerPage;
  pool->ulTotal -= pool->ulPerPage;
  if (pool->ulFirstFreeSlot > slot) pool->ulFirstFreeSlot = slot;
  if (pool->ulLastSlot == slot && slot > 0) pool->ulLastSlot -= 1;
  return TRUE;
}

// Returns null in every case, so a caller can clear its pointer in the same statement.
PVOID pPoolFree(ObjPool* pool, PVOID element) {
  if (!element) return nullptr;
  assert(element != pool->pHead && element != pool->pTail);
  const ULONG slot = pPoolTrailer(pool, element)->ulPage;
  vPoolPageUnuse(pool, element);
  ObjPoolPage* page = pageEntry(pool, slot);
  const ULONG wasInUse = page->ulInUse;
  assert(wasInUse > 0);
  page->ulInUse = wasInUse - 1;
  // Empty pages are given back only above a threshold, which avoids allocating and freeing a page
  // over and over at low use.
  if (wasInUse == 1 && pool->ulPages > OBJ_POOL_RELEASE_PAGES) bPoolReleasePage(pool, slot);
  return nullptr;
}

// Frees the pages even if elements are still in use, so all element pointers become invalid. The
// pool needs vPoolInit before it can allocate again.
void vPoolDestroy(ObjPool* pool) {
  auto* pages = static_cast<ObjPoolPage*>(pool->PageTable.pData);
  for (ULONG i = 0; pages && i < pool->PageTable.ulCapacity; ++i) {
    if (pages[i].pMem) EngFreeMem(pages[i].pMem);
  }
  if (pages) EngFreeMem(pages);
  std::memset(pool, 0, sizeof(*pool));
}

// A null `after` puts the element at the head.
void vPoolListInsert(ObjPool* pool, PVOID after, PVOID element) {
  ObjPoolTrailer* t = pPoolTrailer(pool, element);
  PVOID next = after ? pPoolTrailer(pool, after)->pNext : pool->pHead;
  t->pPrev = after;
  t->pNext = next;
  if (after) {
    pPoolTrailer(pool, after)->pNext = element;
  } else {
    pool->pHead = element;
  }
  if (next) {
    pPoolTrailer(pool, next)->pPrev = element;
  } else {
    pool->pTail = element;
  }
  pool->ulCount += 1;
}

// The element must be on the list: with both links null it is taken for the only entry, and head
// and tail become null.
void vPoolListUnlink(ObjPool* pool, PVOID element) {
  ObjPoolTrailer* t = pPoolTrailer(pool, element);
  if (t->pPrev) {
    pPoolTrailer(pool, t->pPrev)->pNext = t->pNext;
  } else {
    pool->pHead = t->pNext;
  }
  if (t->pNext) {
    pPoolTrailer(pool, t->pNext)->pPrev = t->pPrev;
  } else {
    pool->pTail = t->pPrev;
  }
  t->pNext = nullptr;
  t->pPrev = nullptr;
  pool->ulCount -= 1;
}

BOOL bArrayGrow(ULONG index, GrowArray* array) {
  const ULONG s = array->ulElemSize;
  if (s == 0) return FALSE;
  if (index < array->ulCapacity) return TRUE;
  // Computed in 64 bits, so a large index cannot wrap and seem to fit.
  const ULONGLONG need = static_cast<ULONGLONG>(s) * (static_cast<ULONGLONG>(index) + 1);
  const ULONG used = array->ulCapacity * s;
  // Rounding up recovers the size before the slack was taken off, and doubling goes on from there.
  // A size that wraps to 0 ends the attempt.
  ULONG size = used == 0 ? GROW_ARRAY_STEP : (used + GROW_ARRAY_STEP - 1) & ~(GROW_ARRAY_STEP - 1);
  if (size == 0) return FALSE;
  while (size - GROW_ARRAY_SLACK < need) {
    size <<= 1;
    if (size == 0) return FALSE;
  }
  // The zeroed memory matters: ulPoolFindEmptySlot takes a null pMem in a new entry as an empty
  // slot. On failure the old array stays as it was.
  PVOID data = EngAllocMem(FL_ZERO_MEMORY, size - GROW_ARRAY_SLACK, kPoolTag);
  if (!data) return FALSE;
  if (array->pData) {
    std::memcpy(data, array->pData, used);
    EngFreeMem(array->pData);
  }
  array->pData = data;
  array->ulCapacity = (size - GROW_ARRAY_SLACK) / s;
  return TRUE;
}

// Grows the array if needed, so the pointer holds only until a later call grows it again.
PVOID pArrayElement(ULONG index, GrowArray* array) {
  if (!bArrayGrow(index, array)) return nullptr;
  return static_cast<BYTE*>(array->pData) + static_cast<size_t>(index) * array->ulElemSize;
}
