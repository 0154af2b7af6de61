// Engine creation in the fixed order of its sub-records, destruction, the stream requests, the run entry,
// and the bridge to the GPU shader compiler.
#include "swvertex/swv_create.h"

#include <cstdint>
#include <cstddef>
#include <cstring>

#include "compiler/sc_interface.h"
#include "eng/eng.h"
#include "swvertex/swv_pregen.h"
#include "swvertex/swv_run.h"

// Creates and destroys the engine, binds and resets its streams, starts runs and connects the code
// generator to the shader compiler. dSwvCreate places the engine in one zeroed block, dBuild sets
// up its sub-records in order of dependence, and vTearDown undoes them on failure or destruction.
// A run copies its request into the execution context and dispatches through the batch table by
// primitive kind. The bridge allocates through the engine's own callbacks, found by way of the
// emitter. Addresses travel in 32-bit words in several records, so the code relies on pointers
// fitting there.
PFN_SwvTimeStamp pfnSwvReadTimeStamp = [] { return static_cast<ULONGLONG>(EngReadTimeStampCounter()); };

namespace {

// The creator's debug routine; one for the whole driver.
PFN_SwvDebug g_pfnDebug = nullptr;

template <typename T>
T* FromWord(DWORD w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}

SwvEngine* pEngineOf(void* pvData) { return static_cast<SwvEngine*>(pvData); }

void vFreeEngineBlock(const SwvCallbacks* pCallbacks, SwvEngine* pEngine) {
  const SwvBlockHeader* h = pSwvBlockHeader(pEngine);
  PFN_SwvFree pfnFree = (h->flFlags & SWV_BLOCK_SECOND_POOL) ? pCallbacks->pfnFree2 : pCallbacks->pfnFree;
  if (pfnFree) pfnFree(h->pvRaw, h->cjData);
}

// Everything creation made so far, in reverse order; every sub-record's free takes a record that was
// never set up, since the block starts zeroed.
void vTearDown(SwvEngine* e, bool bCompileState) {
  if (bCompileState) dSwvCompileStateFree(&e->compileState);
  SwvCodegen& cg = e->codegen;
  // The compiler goes before the emitter because its free callback, dSwvBridgeFree, finds the
  // allocator through the emitter's callback pointer. With the emitter gone first, blocks the
  // compiler releases while being destroyed could no longer be returned.
  if (cg.hCompiler && cg.pfnCompilerDestroy) {
    reinterpret_cast<PFN_SwvCompilerDestroy>(cg.pfnCompilerDestroy)(cg.hCompiler);
    cg.hCompiler = nullptr;
  }
  vSwvRegAllocFree(&e->regAlloc);
  if (e->analysis.pCallbacks) vSwvAnalysisDestroy(&e->analysis);
  vSwvEmitterFree(&e->emitter);
  vSwvFreeExecContext(&e->execContext);
}

// Writes the engine's address into the request records so that each names its engine. In the run
// request it is word 0, which dSwvRunProgram refuses when zero and turns back into a pointer.
void vSeedRequests(SwvEngine* e) {
  SwvEngineRequests& r = e->requests;
  r.constants.pEngine = e;
  r.bind.pEngine = e;
  r.run.aulWords[0] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(e));
  r.pExecContext = &e->execContext;
  r.registration.pEngine = e;
  r.release.pEngine = e;
  r.copyElements.pEngine = e;
  r.free.pEngine = e;
  r.bindRange.ulReserved = static_cast<DWORD>(reinterpret_cast<uintptr_t>(e));
  r.drawRelease.pEngine = e;
}

DWORD dInterpreted(SwvEngine* e, DWORD ulModeFlags, const SwvCreateParams* p) {
  // The compile state stands in as the interpreter's state: runs then never call generated code.
  const DWORD s = dSwvInitCompileContext(&e->compileState, ulModeFlags & 0xFFFF0010u, &e->execContext,
                                         p->aulLimits, &e->callbacks, &e->emitter, nullptr);
  return s ? s : SWV_ERR_MISSING;
}

DWORD dBuild(SwvEngine* e, SwvCreateParams* p) {
  const DWORD ulMode = p->ulModeFlags;
  if (ulMode & SWV_MODE_INTERPRETED) return dInterpreted(e, ulMode, p);
  if (dSwvInitCpuLevel(p->ulCpuCaps, &e->emitter, &e->callbacks, p->ulCpuType, &e->execContext) != SWV_OK) {
    if (!e->emitter.ulIsaLevel) return dInterpreted(e, ulMode, p);
    return SWV_ERR_NOMEMORY;  // the level was taken; its buffers were not
  }
  const SwvWorkerInfo workers{p->pWorkerTable, p->ulWorkerCount, p->ulThreadParam};
  SwvExecContext* c = &e->execContext;
  if (DWORD s = dSwvInitCompileContext(nullptr, ulMode, c, p->aulLimits, &e->callbacks, &e->emitter, &workers))
    return s;
  if (!e->callbacks.pfnCacheCreate) c->ulModeFlags |= SWV_MODE_NO_CACHE;
  // The clipper picks its math by the emitter's ISA level, so this must follow dSwvInitCpuLevel.
  // Run earlier, it would see the zeroed emitter and settle for portable code.
  if (DWORD s = dSwvClipInit(&c->clipper, &e->emitter)) return s;
  if (DWORD s = dSwvRegAllocInit(c, &e->callbacks, &e->emitter, &e->regAlloc)) return s;
  if (DWORD s = dSwvInitCodegenOps(&e->regAlloc, &e->emitter, &e->codegen)) return s;
  c->pCodegen = &e->codegen;
  if ((ulMode & SWV_MODE_BRIDGE) && p->pfnCompilerCreate && p->pfnCompilerCompile && p->pfnCompilerDestroy) {
    e->codegen.ulBridgeEnabled = 1;
    e->codegen.pfnCompilerCreate = reinterpret_cast<void*>(p->pfnCompilerCreate);
    e->codegen.pfnCompilerCompile = reinterpret_cast<void*>(p->pfnCompilerCompile);
    e->codegen.pfnCompilerDestroy = reinterpret_cast<void*>(p->pfnCompilerDestroy);
    bSwvBridgeCreate(&e->codegen);  // without a handle every bridge compile answers 1
  }
  if (DWORD s = dSwvAnalysisInit(ulMode, &e->analysis, &e->callbacks)) return s;
  if (DWORD s = dSwvCompileStateInit(&e->compileState, ulMode, &e->codegen, &e->emitter, c, &e->regAlloc,
                                     &e->analysis))
    return s;
  if (DWORD s = dSwvPregenRoutines(c)) {
    // dSwvCreate tears a failed build down without touching the compile state, so the state set up
    // just above has to be freed here.
    dSwvCompileStateFree(&e->compileState);
    return s;
  }
  return SWV_OK;
}

}  // namespace

// Header and engine share one allocation, the header directly in front, where pSwvBlockHeader
// looks for it. The engine is zeroed before anything is built because vTearDown may meet
// sub-records that were never set up. pEngineOut is written on success alone, so callers must go
// by the status.
DWORD dSwvCreate(SwvCreateParams* p) {
  if (!p || !p->callbacks.pfnAlloc) return SWV_ERR_MISSING;
  const DWORD cjRequest = sizeof(SwvBlockHeader) + sizeof(SwvEngine);
  void* pvRaw = p->callbacks.pfnAlloc(cjRequest);
  if (!pvRaw) return SWV_ERR_NOMEMORY;
  auto* h = static_cast<SwvBlockHeader*>(pvRaw);
  *h = {pvRaw, cjRequest, sizeof(SwvEngine), 0};
  SwvEngine* e = pEngineOf(h + 1);
  std::memset(static_cast<void*>(e), 0, sizeof(SwvEngine));
  e->callbacks = p->callbacks;
  e->ulModeFlags = p->ulModeFlags;
  g_pfnDebug = p->pfnDebug;

  // A creation that stops leaves nothing behind: no one could free an engine it never learnt of.
  if (DWORD s = dBuild(e, p)) {
    vTearDown(e, false);
    vFreeEngineBlock(&p->callbacks, e);
    return s;
  }
  vSeedRequests(e);
  e->execContext.ulContextFlags = p->ulContextFlags;
  p->pEngineOut = e;
  return SWV_OK;
}

DWORD dSwvDestroy(SwvEngine* e) {
  if (!e) return SWV_OK;
  const SwvCallbacks cb = e->callbacks;
  vTearDown(e, true);
  vFreeEngineBlock(&cb, e);
  return SWV_OK;
}

DWORD dSwvSetStream(SwvBindRequest* pRequest) {
  if (!pRequest || !pRequest->pEngine) return SWV_ERR_MISSING;
  SwvExecContext* c = &static_cast<SwvEngine*>(pRequest->pEngine)->execContext;
  c->ulStreamRemainder = pRequest->binding.aulCaller[0];
  return dSwvBindInput(c, pRequest);
}

// Clears the bound flags and active lists but leaves the other binding fields, such as base and
// stride, as they were. The limits are capped at SWV_MAX_BINDINGS, since a larger one would run
// past the arrays.
DWORD vSwvResetStreams(SwvEngine* e) {
  if (!e) return SWV_OK;
  SwvExecContext& c = e->execContext;
  const DWORD ulIn = c.aulLimits[SWV_L_IN_BINDINGS] < SWV_MAX_BINDINGS ? c.aulLimits[SWV_L_IN_BINDINGS] : SWV_MAX_BINDINGS;
  const DWORD ulOut =
      c.aulLimits[SWV_L_OUT_BINDINGS] < SWV_MAX_BINDINGS ? c.aulLimits[SWV_L_OUT_BINDINGS] : SWV_MAX_BINDINGS;
  for (DWORD i = 0; i < ulIn; ++i) c.aInputs[i].ulBound = 0, c.aulActiveInputs[i] = 0;
  c.ulActiveInputs = 0;
  for (DWORD i = 0; i < ulOut; ++i) c.aOutputs[i].ulBound = 0, c.aulActiveOutputs[i] = 0;
  c.ulActiveOutputs = 0;
  return SWV_OK;
}

// Checks kind and flags before use, because the kind indexes the batch table directly. Word 0 must
// be the address of a live engine; just zero is caught. If the batch routine fails, its status is
// returned and neither the results nor the sample history is updated.
DWORD dSwvRunProgram(SwvRunParams* pRequest) {
  if (!pRequest || !pRequest->aulWords[0]) return SWV_ERR_MISSING;
  const DWORD flDraw = pRequest->aulWords[SWV_RP_DRAW_FLAGS];
  const DWORD ulKind = pRequest->aulWords[SWV_RP_KIND];
  if (flDraw >= SWV_DRAW_FLAGS_LIMIT || ulKind >= SWV_PRIMITIVE_KINDS) return SWV_ERR_INVALID;
  SwvEngine* e = FromWord<SwvEngine>(pRequest->aulWords[0]);
  SwvExecContext* c = &e->execContext;
  std::memcpy(c->aulRunParams, pRequest->aulWords, sizeof pRequest->aulWords);
  // These two words follow the copied request and hold the counts of primitives and of primitives
  // to clip, which dSwvClipPrimitives reads. Without the reset, counts from the previous run could
  // be reported again.
  c->aulRunParams[SWV_RUN_PARAM_WORDS] = c->aulRunParams[SWV_RUN_PARAM_WORDS + 1] = 0;
  c->clipper.ulFlatColour = (flDraw & SWV_DRAW_FLAT) ? 1 : 0;
  if (!c->pBatchTable) return SWV_ERR_MISSING;
  if (DWORD s = c->pBatchTable->apfnKind[ulKind](c)) return s;

  auto* pDraw = FromWord<SwvDrawRecord>(c->aulRunParams[SWV_RP_BINDING]);
  if (!(flDraw & 0x80) && pDraw && pDraw->pProgram && (pDraw->pProgram->flFlags & 0x2)) {
    // Keeps the last eight values in a ring and averages those present. Values of 400 and then 600
    // give averages of 400 and 500, and the ninth overwrites the first. The count is at least one
    // by the time of the division.
    pDraw->aulSamples[pDraw->ulSampleIndex % 8] = pDraw->ulKeptPerMille;
    pDraw->ulSampleIndex = (pDraw->ulSampleIndex + 1) % 8;
    if (pDraw->ulSampleCount < 8) ++pDraw->ulSampleCount;
    DWORD ulSum = 0;
    for (DWORD i = 0; i < pDraw->ulSampleCount; ++i) ulSum += pDraw->aulSamples[i];
    pDraw->ulSampleAverage = ulSum / pDraw->ulSampleCount;
  }
  pRequest->aulResults[0] = c->aulRunParams[SWV_RUN_PARAM_WORDS];
  pRequest->aulResults[1] = c->aulRunParams[SWV_RUN_PARAM_WORDS + 1];
  return SWV_OK;
}

// ---- the compiler bridge ----

namespace {

DWORD dReturnsOne(void*, ...) { return 1; }
DWORD dReturnsZero2(DWORD, DWORD) { return 0; }

const SwvCallbacks* CallbacksOfRecord(const SwvCodegen* pRecord) {
  const auto* pEmitter = static_cast<const SwvEmitter*>(pRecord->ops.apSlot[SWV_CG_EMITTER]);
  return pEmitter ? pEmitter->pCallbacks : nullptr;
}

template <typename F>
DWORD Word(F f) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(f)));
}

}  // namespace

DWORD pDD4DISPDeriveSurface(DWORD, DWORD, DWORD) { return 0; }
DWORD dSwvNullCallback5(DWORD, DWORD, DWORD, DWORD, DWORD) { return 0; }
DWORD dSwvNullCallback4(DWORD, DWORD, DWORD, DWORD) { return 0; }

// Allocates for the compiler with the engine's allocator, putting the same header in front that
// dSwvBridgeFree later reads. pvOwner must be the codegen record. The size check stops the header
// from wrapping the 32-bit request, and the data comes back zeroed, which dSwvBridgeCompile relies
// on for the fields it leaves alone.
void* pSwvBridgeAlloc(void* pvOwner, DWORD cjSize) {
  const SwvCallbacks* cb = pvOwner ? CallbacksOfRecord(static_cast<SwvCodegen*>(pvOwner)) : nullptr;
  if (!cb || !cb->pfnAlloc || cjSize > 0xFFFFFFFFu - sizeof(SwvBlockHeader)) return nullptr;
  const DWORD cjRequest = cjSize + sizeof(SwvBlockHeader);
  void* pvRaw = cb->pfnAlloc(cjRequest);
  if (!pvRaw) return nullptr;
  auto* h = static_cast<SwvBlockHeader*>(pvRaw);
  *h = {pvRaw, cjRequest, cjSize, 0};
  std::memset(h + 1, 0, cjSize);
  return h + 1;
}

DWORD dSwvBridgeFree(void* pvOwner, void* pvData) {
  if (!pvData || !pvOwner) return SWV_OK;
  const SwvCallbacks* cb = CallbacksOfRecord(static_cast<SwvCodegen*>(pvOwner));
  if (!cb) return SWV_OK;
  const SwvBlockHeader* h = pSwvBlockHeader(pvData);
  PFN_SwvFree pfnFree = (h->flFlags & SWV_BLOCK_SECOND_POOL) ? cb->pfnFree2 : cb->pfnFree;
  if (pfnFree) pfnFree(h->pvRaw, h->cjData);
  return SWV_OK;
}

// Fills the creation record by word position, with the codegen record in word 11 as owner and the
// callbacks behind it; the size assertion ties the array to ScCreateInfo. The emitter slot must be
// set first, or pSwvBridgeAlloc has no allocator to use, which is why dBuild calls this after
// dSwvInitCodegenOps.
DWORD bSwvBridgeCreate(SwvCodegen* pRecord) {
  if (!pRecord || !pRecord->pfnCompilerCreate) return 0;
  DWORD aulCreate[21] = {};
  aulCreate[0] = 0xFF10;
  aulCreate[2] = 14;  // IL output
  aulCreate[11] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(pRecord));
  aulCreate[12] = Word(pSwvBridgeAlloc);
  aulCreate[13] = Word(dSwvBridgeFree);
  aulCreate[14] = Word(dReturnsOne);
  aulCreate[16] = Word(pDD4DISPDeriveSurface);
  aulCreate[17] = Word(dReturnsZero2);
  aulCreate[18] = Word(dSwvNullCallback5);
  aulCreate[19] = Word(dSwvNullCallback4);
  aulCreate[20] = Word(pDD4DISPDeriveSurface);
  static_assert(sizeof aulCreate == sizeof(ScCreateInfo));
  DWORD aulReply[3] = {};
  pRecord->hCompiler = reinterpret_cast<PFN_SwvCompilerCreate>(pRecord->pfnCompilerCreate)(aulCreate, aulReply, 0);
  return pRecord->hCompiler ? 1 : 0;
}

// Runs one token stream through the compiler and hands back its instruction list. On success the
// list is not freed here and passes to the caller. The three work records are released on each
// path, and freeAll copes with a partial allocation because dSwvBridgeFree ignores null. The count
// and list are not written when an early check or an allocation fails.
DWORD dSwvBridgeCompile(SwvCodegen* pRecord, const DWORD* pulIl, DWORD ulTokenCount, DWORD ulMode, DWORD* pulCount,
                        const SwvIlInstr** ppList) {
  if (!pRecord || !pRecord->hCompiler || !pRecord->pfnCompilerCompile || !pulCount || !ppList)
    return SWV_ERR_MISSING;
  static_assert(sizeof(SwvBridgeInput::aulCompilerWords) == sizeof(ScCompileInput));
  static_assert(sizeof(SwvBridgeOutput::aulCompilerWords) == sizeof(ScCompileOutput));
  static_assert(offsetof(SwvBridgeOutput, pInstrs) == offsetof(ScIlOutput, program) &&
                offsetof(SwvBridgeOutput, cjInstrs) == offsetof(ScIlOutput, programBytes));
  auto* pIn = static_cast<SwvBridgeInput*>(pSwvBridgeAlloc(pRecord, sizeof(SwvBridgeInput)));
  auto* pOut = static_cast<SwvBridgeOutput*>(pSwvBridgeAlloc(pRecord, sizeof(SwvBridgeOutput)));
  auto* pSide = static_cast<SwvBridgeSide*>(pSwvBridgeAlloc(pRecord, sizeof(SwvBridgeSide)));
  auto freeAll = [&] {
    dSwvBridgeFree(pRecord, pSide);
    dSwvBridgeFree(pRecord, pOut);
    dSwvBridgeFree(pRecord, pIn);
  };
  // An allocation failure is a failure: answering 0 would pass an empty rewrite off as done.
  if (!pIn || !pOut || !pSide) {
    freeAll();
    return SWV_ERR_NOMEMORY;
  }
  *pulCount = 0;
  *ppList = nullptr;
  for (DWORD i = 0; i < SWV_BRIDGE_REGS; ++i) pOut->aabRegMap[i][0] = 6, pOut->aabRegMap[i][1] = static_cast<BYTE>(i);
  pSide->aulWords[60] = 128;
  pSide->aulWords[61] = 0;
  auto* pScIn = reinterpret_cast<ScCompileInput*>(pIn->aulCompilerWords);
  pScIn->shaderState = reinterpret_cast<const ScShaderState*>(pSide);
  // The record's size tells the compiler that the list's address and length have their words.
  reinterpret_cast<ScCompileOutput*>(pOut->aulCompilerWords)->recordSize = sizeof(SwvBridgeOutput);
  pIn->pSide = pSide;
  pIn->ulRegMask |= 0xFFFF0000u;
  if (ulMode != 0) {
    freeAll();
    return SWV_ERR_UNSUPPORTED;
  }
  // The tables belong to the codegen record and not to this call, so they are cleared for each
  // compile, and two compiles on one record must not overlap.
  for (DWORD t = 0; t < 3; ++t) {
    std::memset(pRecord->aaulBridgeTables[t], 0, sizeof pRecord->aaulBridgeTables[t]);
    pOut->apTables[t] = pRecord->aaulBridgeTables[t];
  }
  pOut->ulFirstReg = 0;
  pOut->ulLastReg = 31;
  // The compiler reads no further than it is told: a stream without its length is refused.
  pScIn->ilTokens = reinterpret_cast<const uint32_t*>(pulIl);
  pScIn->ilTokenCount = ulTokenCount;
  // Four bytes per token fit 32 bits up to 0x3FFFFFFF tokens, giving 0xFFFFFFFC. One more would
  // wrap to a small size, so such counts are passed with a size of 0.
  pScIn->ilByteSize = ulTokenCount <= 0x3FFFFFFF ? 4 * ulTokenCount : 0;
  pIn->pOwner = pRecord;
  // This slot holds a number in a pointer's place, so it is converted and never dereferenced. If
  // both mode bits are set, 0x100 wins.
  const DWORD ulCgMode = static_cast<DWORD>(reinterpret_cast<uintptr_t>(pRecord->ops.apSlot[SWV_CG_MODE]));
  if (ulCgMode & 0x100) ScBitSet(pScIn->compileFlags, 13, true);
  else if (ulCgMode & 0x200) ScBitSet(pScIn->compileFlags, 14, true);
  ScBitSet(pScIn->compileFlags, 38, true);

  const DWORD r = reinterpret_cast<PFN_SwvCompilerCompile>(pRecord->pfnCompilerCompile)(pRecord->hCompiler, pIn, pOut);
  DWORD ulStatus = SWV_ERR_MISSING;
  if (r == 0) {
    *pulCount = pOut->cjInstrs / sizeof(SwvIlInstr);
    *ppList = pOut->pInstrs;
    ulStatus = SWV_OK;
  } else {
    // A compile that stopped after handing a list over leaves it to us.
    dSwvBridgeFree(pRecord, const_cast<SwvIlInstr*>(pOut->pInstrs));
    // Of the compiler's failure answers just 4 is told apart, as unsupported; the others stay
    // SWV_ERR_MISSING.
    if (r == 4) ulStatus = SWV_ERR_UNSUPPORTED;
  }
  freeAll();
  return ulStatus;
}
