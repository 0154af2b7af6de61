/*
 * Keeps one growing array of tokens for a writer that advances its own pointer. Reserve checks the
 * room behind that pointer and, when it is short, records the written count, grows the block and
 * moves the pointer into the new one, so saved addresses die while offsets stay valid.
 */
#include "il/il_buffer.h"

#include <cstring>

#include "eng/eng.h"
#include "il/il_tokens.h"

static_assert(IL_TOKEN_POOL_TAG == MakePoolTag("DZYN"));

BOOL bIlBufferInit(IlTokenBuffer* pBuffer) {
  pBuffer->pBegin = nullptr;
  pBuffer->pEnd = nullptr;
  pBuffer->cUsed = 0;
  return bIlBufferGrow(pBuffer);
}

BOOL bIlBufferGrow(IlTokenBuffer* pBuffer) {
  ULONG cjOld = pBuffer->pBegin ? static_cast<ULONG>((pBuffer->pEnd - pBuffer->pBegin)) * sizeof(DWORD) : 0;
  ULONG cjNew = cjOld + IL_BUFFER_GROWTH;
  if (cjNew < cjOld) return 0;
  auto* pNew = static_cast<DWORD*>(EngAllocMem(FL_ZERO_MEMORY, cjNew, IL_TOKEN_POOL_TAG));
  if (!pNew) return 0;
  if (pBuffer->pBegin) {
    ULONG cCopy = pBuffer->cUsed < cjOld / sizeof(DWORD) ? pBuffer->cUsed : cjOld / sizeof(DWORD);
    memcpy(pNew, pBuffer->pBegin, cCopy * sizeof(DWORD));
    EngFreeMem(pBuffer->pBegin);
  }
  pBuffer->pBegin = pNew;
  pBuffer->pEnd = reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(pNew) + cjNew);
  return 1;
}

BOOL bIlBufferReserve(IlTokenBuffer* pBuffer, DWORD** ppWrite) {
  BYTE* pWrite = reinterpret_cast<BYTE*>(*ppWrite);
  BYTE* pEnd = reinterpret_cast<BYTE*>(pBuffer->pEnd);
  if (pBuffer->pBegin && pEnd - pWrite >= static_cast<ptrdiff_t>(IL_BUFFER_RESERVE)) return 1;
  ULONG cWritten = pBuffer->pBegin ? static_cast<ULONG>(*ppWrite - pBuffer->pBegin) : 0;
  // Growing copies no more than cUsed tokens, so the count must be current before the call or the
  // newest tokens would be lost.
  pBuffer->cUsed = cWritten;
  if (!bIlBufferGrow(pBuffer)) return 0;
  *ppWrite = pBuffer->pBegin + cWritten;
  return 1;
}

ULONG ulIlMapRegister(ULONG packed, ULONG version, ULONG* pIndex, ULONG semanticKind) {
  // From 3.0 on, packed 0x25 means type 5, index 2; below that the whole value is the index.
  if ((version & 0xFFFF) >= 0x300) {
    *pIndex = (packed >> 4) & 0xF;
    return packed & 0xF;
  }
  *pIndex = packed;
  switch (semanticKind) {
    case il::kSemanticPosition: return 0;
    case il::kSemanticPointSize: return 4;
    case il::kSemanticColor: return 10;
    case il::kSemanticFog: return 11;
    default: return 5;
  }
}
