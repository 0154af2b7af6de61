// Aligned blocks and element lists: every block the engine owns carries a header naming its free service.
#include <cstring>

#include "swvertex/swv_engine_block.h"

namespace {

// Provides aligned memory blocks, and compares, measures and copies vertex element lists. A header
// in front of the data records the raw pointer, the sizes and the flags, so a release needs just
// the data pointer and the callbacks. The flags pass to the new block on reallocation and
// replacement; they choose the allocator pair and whether those two calls may free the old block.
// A copied element list is one such block, and vSwvFreeData gives it back.
const SwvCallbacks* CallbacksOf(const SwvEngine* pEngine) { return &pEngine->callbacks; }

PFN_SwvAlloc AllocFor(const SwvCallbacks* pCallbacks, DWORD flFlags) {
  return (flFlags & SWV_BLOCK_SECOND_POOL) ? pCallbacks->pfnAlloc2 : pCallbacks->pfnAlloc;
}

// Places the data of a fresh raw block on the alignment and writes its header.
void* PlaceAligned(void* pvRaw, DWORD ulAlign, DWORD cjRequested, DWORD cjSize, DWORD flFlags) {
  // Adding ulAlign + 15 before masking leaves at least 16 bytes in front of the data for the
  // header. A raw address of 0x1008 with alignment 64 gives 0x1057 & ~0x3F = 0x1040, which is 56
  // bytes in.
  uintptr_t data = (reinterpret_cast<uintptr_t>(pvRaw) + ulAlign + 15) & ~static_cast<uintptr_t>(ulAlign - 1);
  void* pvData = reinterpret_cast<void*>(data);
  *pSwvBlockHeader(pvData) = {pvRaw, cjRequested, cjSize, flFlags};
  return pvData;
}

// Raw allocation of size + alignment + 15 bytes from the pair the flags name; null on overflow or failure.
void* AllocAligned(const SwvCallbacks* pCallbacks, DWORD ulAlign, DWORD cjSize, DWORD flFlags) {
  if (!pCallbacks || ulAlign == 0 || (ulAlign & (ulAlign - 1)) != 0) return nullptr;
  uint64_t cjRequest = uint64_t{cjSize} + ulAlign + 15;
  if (cjRequest > 0xFFFFFFFFu) return nullptr;
  PFN_SwvAlloc pfnAlloc = AllocFor(pCallbacks, flFlags);
  if (!pfnAlloc) return nullptr;
  void* pvRaw = pfnAlloc(static_cast<DWORD>(cjRequest));
  if (!pvRaw) return nullptr;
  return PlaceAligned(pvRaw, ulAlign, static_cast<DWORD>(cjRequest), cjSize, flFlags);
}

// Frees unless the holder does not own the block.
void ReleaseOwned(const SwvCallbacks* pCallbacks, void* pvData) {
  if (pvData && !(pSwvBlockHeader(pvData)->flFlags & SWV_BLOCK_NOT_OWNED)) vSwvBlockFree(pCallbacks, pvData);
}

}  // namespace

// Frees even a block flagged SWV_BLOCK_NOT_OWNED; ReleaseOwned is the variant that respects the
// flag. The callbacks must match those that allocated the block.
void vSwvBlockFree(const SwvCallbacks* pCallbacks, void* pvData) {
  if (!pCallbacks || !pvData) return;
  const SwvBlockHeader* pHeader = pSwvBlockHeader(pvData);
  PFN_SwvFree pfnFree = (pHeader->flFlags & SWV_BLOCK_SECOND_POOL) ? pCallbacks->pfnFree2 : pCallbacks->pfnFree;
  if (pfnFree) pfnFree(pHeader->pvRaw, pHeader->cjData);
}

void* pSwvAlignedAlloc(const SwvCallbacks* pCallbacks, DWORD ulAlign, DWORD cjSize) {
  return AllocAligned(pCallbacks, ulAlign, cjSize, 0);
}

void* pSwvAlignedAllocFlags(const SwvCallbacks* pCallbacks, DWORD ulAlign, DWORD cjSize, DWORD flFlags) {
  return AllocAligned(pCallbacks, ulAlign, cjSize, flFlags);
}

// Copies the smaller of the two sizes, so growing from 4096 to 8192 bytes leaves the upper half
// unset. An owned old block is released even when the allocation fails, so the old pointer is dead
// after a null result. The header is copied first because the release may free it.
void* pSwvAlignedRealloc(DWORD ulAlign, DWORD cjSize, void* pvOld, const SwvCallbacks* pCallbacks) {
  if (!pvOld) return pSwvAlignedAlloc(pCallbacks, ulAlign, cjSize);
  const SwvBlockHeader old = *pSwvBlockHeader(pvOld);
  void* pvNew = AllocAligned(pCallbacks, ulAlign, cjSize, old.flFlags);
  if (pvNew) memcpy(pvNew, pvOld, cjSize < old.cjData ? cjSize : old.cjData);
  ReleaseOwned(pCallbacks, pvOld);
  return pvNew;
}

// Keeps the flags but not the contents. An owned block is released before the new one is
// requested; one flagged as not owned survives, and the caller must free it.
void* pSwvAlignedReplace(void* pvOld, DWORD ulAlign, const SwvCallbacks* pCallbacks, DWORD cjSize) {
  if (!pvOld) return pSwvAlignedAlloc(pCallbacks, ulAlign, cjSize);
  const DWORD flOld = pSwvBlockHeader(pvOld)->flFlags;
  ReleaseOwned(pCallbacks, pvOld);
  return AllocAligned(pCallbacks, ulAlign, cjSize, flOld);
}

// ---- elements ----

void vSwvSetElementType(SwvElement* pElement, DWORD ulDeclType) {
  // Declaration type 17 is stored as type 0; bits of ulType outside the mask are kept.
  DWORD ulType = ulDeclType == 17 ? 0 : ulDeclType & SWV_ELEMENT_TYPE_MASK;
  pElement->ulType = (pElement->ulType & ~SWV_ELEMENT_TYPE_MASK) | ulType;
}

DWORD ulSwvConvertedWords(DWORD ulType) {
  // Words per converted element for types 0-72; the engine's own forms come after the declaration types.
  static constexpr BYTE kWords[SWV_ELEMENT_TYPE_LAST + 1] = {
      1, 2, 3, 4, 4, 4, 2, 4, 4, 2,  // 0-9
      4, 2, 4, 3, 3, 2, 4, 1, 1, 1,  // 10-19
      1, 1, 1, 0, 0, 4, 4, 3, 0, 0,  // 20-29
      1, 2, 3, 4, 1, 2, 3, 1, 3, 1,  // 30-39
      2, 3, 4, 1, 2, 3, 4, 1, 2, 3,  // 40-49
      4, 1, 3, 1, 2, 3, 4, 1, 2, 3,  // 50-59
      1, 3, 1, 3, 1, 2, 3, 4, 1, 2,  // 60-69
      3, 4, 2};                      // 70-72
  // Types past the table count as 0 words and so add nothing to a stream's size.
  return ulType <= SWV_ELEMENT_TYPE_LAST ? kWords[ulType] : 0;
}

// Returns 1 unless each kind-0 entry of each bound variant has a match in pB by stream, offset and
// masked type. A null pB counts as empty, so one such entry is then enough to report missing.
DWORD ulSwvBindingMissing(const SwvDrawRecord* pBinding, const SwvElementList* pB) {
  if (!pBinding) return 1;
  const DWORD ulCountB = pB && pB->pElements ? pB->ulCount : 0;
  for (const SwvBoundVariant* v : pBinding->apBound) {
    for (DWORD i = 0; v && v->pEntries && i < v->ulEntries; ++i) {
      const SwvBindingEntry& a = v->pEntries[i];
      if (a.ucKind != 0) continue;  // defaults read no element
      if (a.ulStaging) return 1;
      bool bFound = false;
      for (DWORD j = 0; j < ulCountB && !bFound; ++j) {
        const SwvElement& b = pB->pElements[j];
        bFound = a.ucStream == b.ulStream && a.cjOffset == b.ulOffset &&
                 (a.ulType & SWV_ELEMENT_TYPE_MASK) == (b.ulType & SWV_ELEMENT_TYPE_MASK);
      }
      if (!bFound) return 1;
    }
  }
  return 0;
}

// A one-way test: additional elements in pB do not matter, and an empty pA is satisfied by
// anything. Unlike ulSwvBindingMissing it compares the whole ulType, including bits outside the
// mask.
DWORD ulSwvElementsMissing(const SwvElementList* pA, const SwvElementList* pB) {
  if (!pA || pA->ulCount == 0) return 0;
  const DWORD ulCountB = pB ? pB->ulCount : 0;
  for (DWORD i = 0; i < pA->ulCount; ++i) {
    const SwvElement& a = pA->pElements[i];
    bool bFound = false;
    for (DWORD j = 0; j < ulCountB && !bFound; ++j) {
      const SwvElement& b = pB->pElements[j];
      bFound = a.ulStream == b.ulStream && a.ulOffset == b.ulOffset && a.ulType == b.ulType;
    }
    if (!bFound) return 1;
  }
  return 0;
}

// Elements of types 1 and 2 on the stream take 2 + 3 words, giving 20 bytes.
DWORD ulSwvStreamConvertedBytes(const SwvElementList* pList, DWORD ulStream) {
  if (!pList) return 0;
  DWORD ulWords = 0;
  for (DWORD i = 0; i < pList->ulCount; ++i) {
    const SwvElement& e = pList->pElements[i];
    if (e.ulStream == ulStream) ulWords += ulSwvConvertedWords(e.ulType & SWV_ELEMENT_TYPE_MASK);
  }
  return 4 * ulWords;
}

// Header, list, elements and the extra bytes share one allocation, so freeing the list frees them
// all. The extra bytes are not initialised, and their pointer is null when none were asked for. On
// failure pListOut is left unwritten.
DWORD dSwvCopyElementList(SwvCopyElementsRequest* pRequest) {
  if (!pRequest || !pRequest->pEngine || (pRequest->ulCount && !pRequest->pElements)) return SWV_ERR_MISSING;
  const SwvCallbacks* pCallbacks = CallbacksOf(pRequest->pEngine);
  const uint64_t cjElements = uint64_t{pRequest->ulCount} * sizeof(SwvElement);
  const uint64_t cjData = sizeof(SwvElementList) + cjElements + pRequest->cjExtra;
  const uint64_t cjBlock = sizeof(SwvBlockHeader) + cjData;
  // The sums are 64-bit so that a huge count is refused here instead of wrapping to a small
  // allocation.
  if (cjBlock > 0xFFFFFFFFu || !pCallbacks->pfnAlloc) return SWV_ERR_NOMEMORY;
  void* pvRaw = pCallbacks->pfnAlloc(static_cast<DWORD>(cjBlock));
  if (!pvRaw) return SWV_ERR_NOMEMORY;

  auto* pHeader = static_cast<SwvBlockHeader*>(pvRaw);
  *pHeader = {pvRaw, static_cast<DWORD>(cjBlock), static_cast<DWORD>(cjData), 0};
  auto* pList = reinterpret_cast<SwvElementList*>(pHeader + 1);
  auto* pElements = reinterpret_cast<SwvElement*>(pList + 1);
  if (cjElements) memcpy(pElements, pRequest->pElements, static_cast<size_t>(cjElements));
  *pList = {0, pRequest->cjExtra ? reinterpret_cast<BYTE*>(pElements) + cjElements : nullptr, pElements,
            pRequest->ulCount};
  pRequest->pListOut = pList;
  return SWV_OK;
}

// Clearing pvData makes a second call with the same request do nothing.
void vSwvFreeData(SwvFreeRequest* pRequest) {
  if (!pRequest || !pRequest->pEngine || !pRequest->pvData) return;
  vSwvBlockFree(CallbacksOf(pRequest->pEngine), pRequest->pvData);
  pRequest->pvData = nullptr;
}
