// Growable 64-byte-aligned buffers: every list of the code generator and the generated code live in one.
#include "swvertex/swv_emit.h"

// Keeps a block, its capacity and the count of bytes in use together in one header. dSwvBufInit
// gives the header its first block, dSwvBufReserve enlarges it on demand, and callers write at
// pbData + cjUsed and advance cjUsed themselves. Growth may move the block, so a position that
// must outlive it has to be kept as an offset, not as a pointer.
DWORD dSwvBufInit(SwvBuffer* pBuf, const SwvCallbacks* pCallbacks, DWORD ulGrowthKind) {
  if (!pBuf) return SWV_ERR_INVALID;
  *pBuf = {nullptr, 0, 0, SWV_BUF_ALIGN, ulGrowthKind, pCallbacks};
  void* pvData = pSwvAlignedAlloc(pCallbacks, SWV_BUF_ALIGN, SWV_BUF_FIRST_CAPACITY);
  if (!pvData) return SWV_ERR_NOMEMORY;
  pBuf->pbData = static_cast<BYTE*>(pvData);
  pBuf->cjCapacity = SWV_BUF_FIRST_CAPACITY;
  return SWV_OK;
}

// A failed growth also empties the header, so the caller loses what the buffer held and not just
// the new room.
DWORD dSwvBufReserve(DWORD cjNeeded, SwvBuffer* pBuf) {
  if (!pBuf) return SWV_ERR_NOMEMORY;
  if (pBuf->pbData && pBuf->cjCapacity >= cjNeeded) return SWV_OK;
  const DWORD cjHave = pBuf->pbData ? pBuf->cjCapacity : 0;
  // The missing bytes are rounded up to whole growth steps, in 64 bits so that a request near 4 GB
  // cannot wrap. A request of zero on an empty header still gets one step.
  const uint64_t cjGrow = (uint64_t{cjNeeded} - cjHave + SWV_BUF_GROW_STEP - 1) / SWV_BUF_GROW_STEP * SWV_BUF_GROW_STEP;
  const uint64_t cjNew = cjHave + (cjGrow ? cjGrow : SWV_BUF_GROW_STEP);
  void* pvNew = nullptr;
  if (cjNew <= 0xFFFFFFFFu - SWV_BUF_ALIGN - 15) {
    const DWORD ulAlign = pBuf->ulAlign ? pBuf->ulAlign : SWV_BUF_ALIGN;
    pvNew = pBuf->ulGrowthKind == 0
                ? pSwvAlignedRealloc(ulAlign, static_cast<DWORD>(cjNew), pBuf->pbData, pBuf->pCallbacks)
                : pSwvAlignedReplace(pBuf->pbData, ulAlign, pBuf->pCallbacks, static_cast<DWORD>(cjNew));
  } else if (pBuf->pbData) {
    // Too large to ask for: the old block goes as it would on a failed reallocation.
    if (!(pSwvBlockHeader(pBuf->pbData)->flFlags & SWV_BLOCK_NOT_OWNED)) vSwvBlockFree(pBuf->pCallbacks, pBuf->pbData);
  }
  if (!pvNew) {
    pBuf->pbData = nullptr;
    pBuf->cjCapacity = 0;
    pBuf->cjUsed = 0;
    return SWV_ERR_NOMEMORY;
  }
  pBuf->pbData = static_cast<BYTE*>(pvNew);
  pBuf->cjCapacity = static_cast<DWORD>(cjNew);
  // Only growth kind 0 keeps the used count; with other kinds the buffer fills again from offset
  // 0.
  if (pBuf->ulGrowthKind != 0) pBuf->cjUsed = 0;
  return SWV_OK;
}

bool bSwvBufHasRoom(const SwvBuffer* pBuf, DWORD cj) {
  return pBuf && pBuf->pbData && uint64_t{pBuf->cjUsed} + cj < pBuf->cjCapacity;
}

void vSwvBufFree(SwvBuffer* pBuf) {
  if (!pBuf || !pBuf->pbData) return;
  vSwvBlockFree(pBuf->pCallbacks, pBuf->pbData);
  pBuf->pbData = nullptr;
  pBuf->cjCapacity = 0;
  pBuf->cjUsed = 0;
}
