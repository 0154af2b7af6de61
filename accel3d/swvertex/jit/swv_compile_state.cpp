// Set-up, reset and release of the compile state and its variant work areas.
#include <cstring>

#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_parse.h"

namespace {

// An empty header: no block until the first growth.
SwvBuffer EmptyBuffer(const SwvCallbacks* pCallbacks) { return {nullptr, 0, 0, SWV_BUF_ALIGN, 0, pCallbacks}; }

// Also works on a half-built state, because vSwvBufFree skips a header that has no block.
void FreeLists(SwvCompileState* s) {
  vSwvBufFree(&s->fetchIr);
  vSwvBufFree(&s->fetchCode);
  vSwvBufFree(&s->fetchCache);
  vSwvBufFree(&s->lastList);
}

}  // namespace

// Headers are overwritten without being freed, so the work area must not own any blocks on entry.
// pState has to carry its callbacks already.
DWORD dSwvVariantWorkInit(SwvCompileState* pState, SwvVariantWork* pWork) {
  if (!pState || !pWork || !pState->pCallbacks) return SWV_ERR_INVALID;
  const SwvCallbacks* cb = pState->pCallbacks;
  // All headers are emptied before the first allocation, so the failure path below can hand the
  // whole array to vSwvVariantWorkFree.
  for (SwvBuffer& b : pWork->aBuffers) b = EmptyBuffer(cb);
  // Buffers from SWV_VW_FIRST_EMPTY onwards get no block here; their first dSwvBufReserve makes
  // it.
  for (DWORD i = 0; i < SWV_VW_FIRST_EMPTY; ++i) {
    SwvBuffer& b = pWork->aBuffers[i];
    if (i == SWV_VW_CODE) {
      // The code buffer's first block through the general aligned form, header flags 0.
      b.pbData = static_cast<BYTE*>(pSwvAlignedAllocFlags(cb, SWV_BUF_ALIGN, SWV_BUF_FIRST_CAPACITY, 0));
      b.cjCapacity = b.pbData ? SWV_BUF_FIRST_CAPACITY : 0;
    } else {
      dSwvBufInit(&b, cb, 0);
    }
    // This one test covers both branches: dSwvBufInit's status is dropped because a failed call
    // leaves pbData null.
    if (!b.pbData) {
      vSwvVariantWorkFree(pWork);
      return SWV_ERR_NOMEMORY;
    }
  }
  return SWV_OK;
}

// Forgets the contents but keeps the blocks and their capacity, so the next program allocates only
// where it needs more than an earlier one did.
void vSwvVariantWorkReset(SwvVariantWork* pWork) {
  if (!pWork) return;
  for (SwvBuffer& b : pWork->aBuffers) b.cjUsed = 0;
  memset(pWork->aulDescription, 0, sizeof pWork->aulDescription);
  memset(pWork->aInputDecl, 0, sizeof pWork->aInputDecl);
  memset(pWork->abInputUse, 0, sizeof pWork->abInputUse);
  memset(pWork->aOutputDecl, 0, sizeof pWork->aOutputDecl);
  memset(pWork->aSpecialInputs, 0, sizeof pWork->aSpecialInputs);
  memset(&pWork->parse, 0, sizeof pWork->parse);
  pWork->ulInstructionCount = pWork->ulWrittenComponents = 0;
  pWork->flFlags = pWork->flFlags2 = 0;
  pWork->ulConstantSet = 0;
  memset(pWork->ausInputReads, 0, sizeof pWork->ausInputReads);
  memset(pWork->aInputMap, 0, sizeof pWork->aInputMap);
  memset(pWork->aOutputMap, 0, sizeof pWork->aOutputMap);
  memset(pWork->aOutputWrites, 0, sizeof pWork->aOutputWrites);
  memset(pWork->aulUsedSlots, 0, sizeof pWork->aulUsedSlots);
  pWork->ulInputMapCount = pWork->ulOutputMapCount = pWork->ulOutputWriteCount = pWork->ulUsedSlotCount = 0;
}

void vSwvVariantWorkFree(SwvVariantWork* pWork) {
  if (!pWork) return;
  for (SwvBuffer& b : pWork->aBuffers) vSwvBufFree(&b);  // each by the pool its header names
}

// Prepares for another compile without releasing memory. The contents of fetchCache and lastList,
// the cache object and the counters are left as they are.
DWORD dSwvCompileStateReset(SwvCompileState* pState) {
  if (!pState) return SWV_ERR_INVALID;
  for (SwvVariantWork& w : pState->aWork) vSwvVariantWorkReset(&w);
  pState->fetchIr.cjUsed = pState->fetchCode.cjUsed = 0;
  pState->aulControlFlow[0] = pState->aulControlFlow[1] = 0;
  return SWV_OK;
}

// Each pointer is cleared once its object is released, so a second call finds nothing left to
// free. The callbacks must still be usable at this point, as both the cache and the buffers go
// back through them.
DWORD dSwvCompileStateFree(SwvCompileState* pState) {
  if (!pState) return SWV_ERR_INVALID;
  const SwvCallbacks* cb = pState->pCallbacks;
  if (pState->pvCache && cb && cb->pfnCacheDestroy) cb->pfnCacheDestroy(pState->pvCache, cb->pvUser, 1);
  pState->pvCache = nullptr;
  for (SwvVariantWork& w : pState->aWork) vSwvVariantWorkFree(&w);
  FreeLists(pState);
  return SWV_OK;
}

// Builds the state in stages, each of which runs only while ulStatus is still SWV_OK; the end of
// the function undoes everything if one of them failed. Like dSwvVariantWorkInit, it must not be
// run on a state that still owns blocks.
DWORD dSwvCompileStateInit(SwvCompileState* pState, DWORD ulModeFlags, SwvCodegen* pRecord, SwvEmitter* pEmitter,
                           SwvExecContext* pContext, SwvRegAlloc* pAlloc, SwvAnalysisState* pAnalysis) {
  if (!pState || !pContext || !pContext->pCallbacks) return SWV_ERR_INVALID;
  SwvCompileState& s = *pState;
  s.pCodegen = pRecord;
  s.pEmitter = pEmitter;
  s.pContext = pContext;
  s.pAlloc = pAlloc;
  s.pAnalysis = pAnalysis;
  s.pCallbacks = pContext->pCallbacks;
  const DWORD flCtx = pContext->ulModeFlags;
  // SWV_MODE_FIXED_STRATEGY counts only without SWV_MODE_TWO_PASS: with both bits set the masked
  // value differs from the single flag and the comparison is false.
  const bool bNoPositionFirst = pContext->ulInterpreter || (flCtx & SWV_MODE_ONE_VARIANT) ||
                                (flCtx & (SWV_MODE_FIXED_STRATEGY | SWV_MODE_TWO_PASS)) == SWV_MODE_FIXED_STRATEGY;
  // The caller's own SWV_CS_POSITION_FIRST bit has no effect, because it is either cleared or set
  // here.
  s.flFlags = bNoPositionFirst ? ulModeFlags & ~SWV_CS_POSITION_FIRST : ulModeFlags | SWV_CS_POSITION_FIRST;
  s.ulCurrentVariant = 0;
  s.pvCache = nullptr;
  for (SwvVariantWork& w : s.aWork)
    for (SwvBuffer& b : w.aBuffers) b = EmptyBuffer(s.pCallbacks);
  // Together with the loop above this leaves every header valid before anything can fail,
  // including those of variants the next loop may not reach.
  s.fetchIr = s.fetchCode = s.fetchCache = s.lastList = EmptyBuffer(s.pCallbacks);

  DWORD ulStatus = SWV_OK;
  for (DWORD v = 0; v < SWV_VARIANTS && ulStatus == SWV_OK; ++v) {
    ulStatus = dSwvVariantWorkInit(pState, &s.aWork[v]);
    memset(&s.aBindings[v], 0, 64);
  }
  if (ulStatus == SWV_OK && (dSwvBufInit(&s.fetchIr, s.pCallbacks, 0) != SWV_OK ||
                             dSwvBufInit(&s.fetchCode, s.pCallbacks, 0) != SWV_OK))
    ulStatus = SWV_ERR_NOMEMORY;
  if (ulStatus == SWV_OK) {
    // So far the work areas have only their buffers; this reset is what zeroes their declaration
    // tables, maps and counters.
    dSwvCompileStateReset(pState);
    vSwvInitDefaultInstr(&s.defaultInstr);
    s.ulProgramsRegistered = s.ulProgramsReleased = s.ulBindingsBuilt = s.ulBindingsReleased = 0;
    s.cjCode = s.cjCodePeak = 0;
    s.ulSequence = 1;
    memset(s.aulHits, 0, sizeof s.aulHits);
    memset(s.aulMisses, 0, sizeof s.aulMisses);
    const SwvCallbacks* cb = s.pCallbacks;
    // Running without a cache is allowed: the mode flag or an absent create callback leaves
    // pvCache null with no error. Only a create call that returns null fails the set-up.
    if (!(flCtx & SWV_MODE_NO_CACHE) && cb->pfnCacheCreate) {
      s.pvCache = cb->pfnCacheCreate(cb->pvUser, SWV_CACHE_KEY_BYTES, 1);
      if (!s.pvCache) ulStatus = SWV_ERR_NOMEMORY;
    }
  }
  if (ulStatus == SWV_OK && (dSwvBufInit(&s.fetchCache, s.pCallbacks, 0) != SWV_OK ||
                             dSwvBufInit(&s.lastList, s.pCallbacks, 0) != SWV_OK))
    ulStatus = SWV_ERR_NOMEMORY;
  if (ulStatus != SWV_OK) dSwvCompileStateFree(pState);  // nothing half made is left behind
  return ulStatus;
}
