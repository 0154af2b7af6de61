// Per-context glue: whether a context takes the software path, its pipeline and engine, the services
// the engine allocates and caches through, caps adjustment, make-current and the constant hooks.
#include "swvertex/swv_glue.h"

#include <cstring>

#include "compiler/sc_interface.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/exports.h"
#include "core/hash_cache.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng.h"
#include "hwl/d3d_caps_request.h"
#include "il/il_translate.h"
#include "swvertex/swv_register.h"
#include "swv_frontend.h"

namespace {

// Connects a drawing context to the software vertex engine. dSwvContextInit reads the enable
// settings, builds a pipeline and its engine, and hangs the pipeline on the context; the shader,
// declaration and constant entry points look it up there and do nothing when it is absent or
// disabled. Calls into the engine go through request blocks stored in the engine itself, filled
// just before each call, so they are shared scratch state. Links stored on shaders and
// declarations carry their engine, which lets them be released later without a lookup.
constexpr ULONG kTag = MakePoolTag("DZYN");
// Positional: the whole array is copied into the creation parameters, so its order must follow the
// SWV_LIMIT_ indices.
constexpr DWORD kCreationLimits[SWV_LIMIT_COUNT] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
constexpr DWORD DBG_FETCH_SWITCH = 0x1, DBG_NO_BINDING_CACHE = 0x8, DBG_INTERPRET = 0x80, DBG_KEEP_POINT_SCALE = 0x100;

SwvPipeline* Pipeline(const D3dContext* ctx) { return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr; }
// A pipeline can exist with no enable bit in its low byte, when dSwvContextInit gave up part way
// without an error. Callers here then see null, as if there were none, while the teardown
// functions use Pipeline and still free it.
SwvPipeline* ActivePipeline(const D3dContext* ctx) {
  SwvPipeline* p = Pipeline(ctx);
  return p && (p->flFlags & 0xFF) ? p : nullptr;
}
SwvPipeline* PipelineOf(const BufRecord* b) { return b->pOwner ? Pipeline(b->pOwner) : nullptr; }
constexpr DWORD kLockNoOverwrite = 4;
DWORD Setting(const DeviceRecord* device, ULONG word) { return device ? ulSettingOf(device, word) : 0; }

// The worker set names a dedicated worker only by an index into records it made.
bool bHasDedicatedWorker(const D3dContext* ctx) {
  const D3dWorkerSet& set = ctx->Workers;
  return set.pRecords && set.lDedicated >= 0 && static_cast<ULONG>(set.lDedicated) < set.ulCreated;
}

void vNoDebug(DWORD, DWORD, DWORD, DWORD) {}

// The pair itself is the glue's block: it goes with its binding.
void vBindingEvict(PVOID, PVOID, PVOID pvValue) {
  // The release reads both pointers of the pair, so it has to come before the pair is freed.
  lSwvProgramCacheEvict(pvValue);
  vSwvMemFree(pvValue, 8);
}

// The low six bits pick a table entry, with 9 and above giving none, and the top two bits add
// flags. For example 0x45 takes entry 5, 0x6000, and adds 0x600 to give 0x6600.
DWORD ContextFlagsOf(DWORD ulOutputModeByte) {
  static constexpr DWORD kByK[9] = {0, 0, 0, 0, 0x1000, 0x6000, 0x4000, 0x8000, 0x200};
  const DWORD k = ulOutputModeByte & 0x3F;
  DWORD fl = k < 9 ? kByK[k] : 0;
  if (ulOutputModeByte & 0x40) fl |= 0x600;
  if (ulOutputModeByte & 0x80) fl |= 0xA00;
  return fl;
}

// Fills in the defaults, then lets packed setting words override them. In bits, each field counts
// only when its own switch bit is set: 0x00050080 sets three lag limits to 5 and leaves the
// special one at 14.
void vLoadBalanceDefaults(SwvLoadBalance* lb, DWORD bits, DWORD param, DWORD cjChunk) {
  lb->ulLagLimit = lb->ulBaseLagLimit = lb->ulSpecialLagLimit = lb->ulNormalLagLimit = 14;
  lb->ulSizeClassLimit = 8;
  lb->ulMirrorLog2 = 26;
  lb->cjChunkCopy = cjChunk;
  lb->ulBits = bits;
  if (bits & 0x80) lb->ulLagLimit = lb->ulNormalLagLimit = lb->ulBaseLagLimit = (bits >> 16) & 0x3F;
  if (bits & 0x100) {
    // A field of 0 is read as 31, so the logarithm can never become 0.
    const DWORD l = (bits >> 22) & 0x1F;
    lb->ulMirrorLog2 = l ? l : 31;
  }
  if (bits & 0x200) lb->ulSizeClassLimit = bits >> 27;
  // These two bytes have no switch bit; 0 means keep what is there. A param of 0x05140000 gives a
  // special lag limit of 20 and an output mode of 5.
  if (const DWORD b2 = (param >> 16) & 0xFF) lb->ulSpecialLagLimit = b2;
  if (const DWORD b3 = param >> 24) lb->ucOutputMode = static_cast<BYTE>(b3);
}

// What dSwvContextInit made, in reverse order; the context is left without a pipeline.
void vUnwind(D3dContext* ctx, SwvPipeline* p) {
  vSwvFreeOutputBuffers(ctx, p);
  vSwvReleaseFixedFunction(ctx);
  if (p->pEngine) dSwvDestroy(p->pEngine);
  if (p->pvBindingCache) vHashCacheDestroy(static_cast<HashCache*>(p->pvBindingCache), ctx->pDevice);
  if (p->ilBuffer.pBegin) EngFreeMem(p->ilBuffer.pBegin);
  if (p->copies.bPoolReady) vPoolDestroy(&p->copies.pool);
  vSwvFreeBufferStats(p);
  EngFreeMem(p);
  ctx->pSwvPipeline = nullptr;
}

}  // namespace

// The draw-binding cache's entries are {draw record, engine} pairs.
LONG lSwvProgramCacheEvict(void* pvEntry) {
  auto* pair = static_cast<void**>(pvEntry);
  // An incomplete pair holds no binding to release. The pair's own memory is left to the caller in
  // either case.
  if (!pair || !pair[0] || !pair[1]) return 0;
  SwvEngine* e = static_cast<SwvEngine*>(pair[1]);
  e->requests.drawRelease.pDraw = static_cast<SwvDrawRecord*>(pair[0]);
  return static_cast<LONG>(vSwvReleaseDrawBinding(&e->requests.drawRelease, &e->compileState));
}

// ---- services ----

void* pSwvMemAlloc(DWORD cjSize) { return pDdHslSharedMemCalloc(cjSize); }
void vSwvMemFree(void* pvBlock, DWORD) {
  if (pvBlock) EngFreeMem(pvBlock);
}

void* pSwvAllocRetry(SwvPipeline* pPipeline, DWORD cjSize) {
  // Zeroed memory is part of the contract on both attempts: dSwvContextInit and its unwinding test
  // members that were never assigned.
  if (void* pv = EngAllocMem(FL_ZERO_MEMORY, cjSize, kTag)) return pv;
  // Stale vertex-buffer copies may make room for one more try.
  if (!bSwvCopyPolicyActive(pPipeline)) return nullptr;
  vSwvEvictVBCopies(pPipeline);
  return EngAllocMem(FL_ZERO_MEMORY, cjSize, kTag);
}

void* pSwvHashCreate(void* pvDevice, DWORD cjKey, DWORD) {
  // The cache counts its key in 32-bit words, so a 12-byte key becomes 3; a key size that is not a
  // multiple of four would lose its tail.
  HashCacheCreate c{HASH_CACHE_INSERT_TAIL, HASH_KIND_JENKINS, cjKey / 4, 0, 0, 9, nullptr, nullptr};
  return pHashCacheCreate(&c, pvDevice);
}
void vSwvHashDestroy(void* pvCache, void* pvDevice, DWORD) {
  if (pvCache) vHashCacheDestroy(static_cast<HashCache*>(pvCache), pvDevice);
}
DWORD bSwvHashInsert(void* pvCache, void* pvDevice, void* pvValue, DWORD, const void* pvKey, DWORD) {
  // The cache reports success as 0 and the engine's callback as nonzero, hence the comparison. A
  // null cache counts as a failed insert.
  return pvCache && dHashCacheInsert(pvDevice, static_cast<HashCache*>(pvCache), pvValue,
                                     static_cast<const ULONG*>(pvKey)) == 0;
}
void* pSwvHashFind(void* pvCache, void* pvDevice, const void* pvKey, DWORD) {
  return pvCache ? pHashCacheFind(static_cast<const ULONG*>(pvKey), static_cast<HashCache*>(pvCache), pvDevice)
                 : nullptr;
}
void vSwvHashRemove(void* pvCache, void* pvDevice, const void* pvKey, DWORD) {
  if (pvCache) vHashCacheRemove(static_cast<const ULONG*>(pvKey), static_cast<HashCache*>(pvCache), pvDevice);
}

void* pSwvCompilerCreate(void* pCreate, void* pReply, DWORD ulFlags) {
  return ScCompilerCreate(static_cast<const ScCreateInfo*>(pCreate), pReply, ulFlags);
}
DWORD dSwvCompilerCompile(void* h, void* pInput, void* pOutput) {
  return ScCompilerCompile(static_cast<ScCompiler*>(h), static_cast<const ScCompileInput*>(pInput),
                           static_cast<ScCompileOutput*>(pOutput));
}
DWORD dSwvCompilerDestroy(void* h) { return ScCompilerDestroy(static_cast<ScCompiler*>(h)); }

// ---- programs ----

DWORD dSwvBuildProgram(const DWORD* pulTokens, DWORD cjTokens, SwvEngine* e, SwvPipeline* p, SwvProgramLink** ppLink,
                       DWORD ulKind) {
  // Tested on its own because the out pointer is cleared next; from then on a failure leaves the
  // caller with null and not an old link.
  if (!ppLink) return SWV_ERR_MISSING;
  *ppLink = nullptr;
  if (!pulTokens || !e || !p) return SWV_ERR_MISSING;
  const DWORD ulEnable = p->flFlags;
  // This block is reused for each registration, so the flags and the record pointer are reset here
  // and do not carry over from the previous program.
  SwvProgramDesc& d = e->requests.registration;
  d.pTokens = const_cast<DWORD*>(pulTokens);
  d.cjTokens = cjTokens;
  // Asks for room beside the program record, which is where the link is placed below. The link
  // therefore has no allocation of its own and must not be freed separately.
  d.cjExtra = sizeof(SwvProgramLink);
  d.flFlags = 0;
  // Bit 1 of ulKind marks a fixed-function program, bit 2 a vertex shader, and 4 adds one more
  // flag. A kind of 6 tests only the shader copy switch here, skips the fixed-function key slot
  // and gets SWV_PF_FLAG8.
  if (((ulEnable & SWV_ENABLE_COPY_VS) && (ulKind & 2)) || ((ulEnable & SWV_ENABLE_COPY_FF) && (ulKind & 1)))
    d.flFlags |= SWV_PF_POSITION_ONLY;
  if (!(ulKind & 2)) d.flFlags |= 1;  // key slot 1 holds the fixed-function programs
  if (ulKind & 4) d.flFlags |= SWV_PF_FLAG8;
  d.pRecord = nullptr;
  if (DWORD s = dSwvRegisterProgram(&e->compileState, &d)) return s;
  auto* link = static_cast<SwvProgramLink*>(d.pRecord->pvExtra);
  if (!link) return SWV_ERR_MISSING;
  std::memset(link, 0, sizeof *link);
  link->pRecord = d.pRecord;
  link->pEngine = e;
  link->ulSerial = p->ulNextProgramSerial++;
  *ppLink = link;
  return SWV_OK;
}

DWORD dSwvReleaseProgramLink(SwvProgramLink* link) {
  // A missing or unfinished link has nothing to release and counts as success.
  if (!link || !link->pEngine || !link->pRecord) return SWV_OK;
  SwvEngine* e = link->pEngine;
  // The link lives in this record's extra space, so the caller must not use its link pointer after
  // the release.
  e->requests.release.pRecord = link->pRecord;
  return vSwvReleaseProgram(&e->requests.release, &e->compileState);
}

// ---- the processor ----

DWORD ulSwvCpuCaps(const DeviceRecord* device, SwvCreateParams* pParams) {
  struct Row {
    DWORD flFeatures, ulMask;
  };
  static constexpr DWORD F25 = 1u << 25, F24 = 1u << 24, F9 = 1u << 9, F8 = 1u << 8, F7 = 1u << 7, F6 = 1u << 6,
                         F5 = 1u << 5, F4 = 1u << 4, F1 = 1u << 1;
  // Ordered from the richest feature set to the poorest, and the first row whose bits are all
  // present wins. With bits 25, 5 and 4 but none of 6 to 9, the first four rows fail and the fifth
  // gives 15. Putting a poorer row earlier would hide the ones after it.
  static constexpr Row kRows[] = {{F25 | F9 | F8 | F5 | F4, 399}, {F25 | F8 | F4, 135}, {F25 | F7 | F6 | F5 | F4, 111},
                                  {F25 | F6 | F5 | F4, 47},       {F25 | F5 | F4, 15},  {F25 | F4, 7},
                                  {F25, 3},                       {F24 | F1, 1}};
  if (!device) return 0;
  const DWORD flFeatures = device->ulCpuFeatures;
  // Stays 0 when no row matches, which makes dSwvContextInit leave the context without a pipeline.
  DWORD ulMask = 0;
  for (const Row& r : kRows)
    if ((flFeatures & r.flFeatures) == r.flFeatures) {
      ulMask = r.ulMask;
      break;
    }
  DWORD ulType;
  switch (device->ulCpuKind) {
    case 8: ulType = 4; break;
    case 9: ulType = 5; break;
    case 18: case 21: case 23: ulType = 2; break;
    case 22: ulType = 1; break;
    case 24: ulType = 3; break;
    default: ulType = 0;
  }
  // The low 24 bits are a mask and the top byte is the type. A target of 0x0200000F on a processor
  // with mask 47 gives mask 15 and type 2.
  if (const DWORD ulTarget = Setting(device, SET_SoftVAPDbgTargetCPU)) {
    // The override may only narrow what the processor has: code for absent features would fault in the
    // kernel. Bit 23 (64-bit code) is never detected, so it never survives.
    ulMask = (ulTarget & 0xFFFFFF) & ulMask;
    // Unlike the mask, the type is replaced outright, even by 0.
    ulType = ulTarget >> 24;
  }
  // Callers that only want to know whether the processor is usable pass null and look at the
  // returned mask.
  if (pParams) {
    pParams->ulCpuCaps = ulMask;
    pParams->ulCpuType = ulType;
  }
  return ulMask;
}

// ---- context lifetime ----

DWORD dSwvContextInit(D3dContext* ctx) {
  // A return of 0 does not mean that a pipeline is running: it also covers contexts that stay on
  // the ordinary path. Only errors are nonzero.
  if (!ctx || !ctx->pDevice) return 0;
  DeviceRecord* device = ctx->pDevice;
  DWORD ulEnable = ctx->Settings.ulSoftVapEnable;
  const DWORD ulBits = ctx->Settings.ulSoftVapLbBits, ulParam = ctx->Settings.ulSoftVapLbParam;
  const DWORD ulDbg = Setting(device, SET_SoftVAPDbgDis);
  if (!ulEnable) return 0;
  // Checked before anything is allocated, so an unusable processor leaves nothing to undo.
  if (!ulSwvCpuCaps(device, nullptr)) return 0;

  // Null is passed because there is no pipeline yet whose vertex-buffer copies could be evicted.
  auto* p = static_cast<SwvPipeline*>(pSwvAllocRetry(nullptr, sizeof(SwvPipeline)));
  // Stored before the test, so a failed allocation leaves the context with a null pipeline and not
  // a stale one.
  ctx->pSwvPipeline = p;
  if (!p) return SWV_ERR_NOMEMORY;
  p->ulFetchSwitch = ulDbg & DBG_FETCH_SWITCH;
  p->ulPrimitivesWritten = 1;
  vSwvInitCopyStore(&p->copies, ctx);
  vLoadBalanceDefaults(&p->lb, ulBits, ulParam, Setting(device, SET_SoftVAPVBChunkCopySize));
  // Direct mode wins over copy mode for the same kind of program, so the two bits are never both
  // kept.
  if (ulEnable & SWV_ENABLE_DIRECT_FF) ulEnable &= ~SWV_ENABLE_COPY_FF;
  if (ulEnable & SWV_ENABLE_DIRECT_VS) ulEnable &= ~SWV_ENABLE_COPY_VS;
  // Only the low byte holds enable bits; the bits above it are left for state that changes while
  // drawing.
  p->flFlags = ulEnable & 0xFF;
  vSwvTakeChipEntries(p, ctx);
  // Tested again because the enable bits may be gone by now. The pipeline then stays allocated but
  // disabled until vSwvContextDestroy frees it.
  if (!(p->flFlags & 0xFF)) return 0;

  SwvCreateParams cp{};
  // The upper 16 debug bits are handed to the engine unchanged.
  cp.ulModeFlags = ((ulDbg & DBG_INTERPRET) ? SWV_MODE_INTERPRETED : 0) | (ulDbg & 0xFFFF0000u);
  // Needs vLoadBalanceDefaults to have run, since that is what sets the output mode from the
  // settings.
  cp.ulContextFlags = ContextFlagsOf(p->lb.ucOutputMode);
  std::memcpy(cp.aulLimits, kCreationLimits, sizeof kCreationLimits);
  ulSwvCpuCaps(device, &cp);
  p->ulCpuCaps = cp.ulCpuCaps;
  p->ulCpuType = cp.ulCpuType;
  cp.callbacks = {pSwvMemAlloc,   pSwvMemAlloc,    vSwvMemFree,    vSwvMemFree,  device,
                  pSwvHashCreate, vSwvHashDestroy, bSwvHashInsert, pSwvHashFind, vSwvHashRemove};
  cp.pfnCompilerCreate = pSwvCompilerCreate;
  cp.pfnCompilerCompile = dSwvCompilerCompile;
  cp.pfnCompilerDestroy = dSwvCompilerDestroy;
  cp.pfnDebug = vNoDebug;
  const WorkerSetEntry& workers = ctx->aWorkerSet[SWV_WORKER_KIND];
  // Points into the context itself and is not a copy.
  cp.pWorkerTable = &workers;
  // Without records, or with a negative first index, the engine is told there are no workers.
  cp.ulWorkerCount = workers.pRecords && workers.lFirst >= 0 ? workers.ulCount : 0;
  cp.ulThreadParam = Setting(device, SET_SoftVAPThreadParam);
  p->lb.ulSpecialState = 0;
  vSwvInitIndexReduce(&p->reduce, (device->ulCpuFeatures >> 25) & 1);

  if (!(ulDbg & DBG_NO_BINDING_CACHE)) {
    // Keys are three 32-bit words. Entries leave through vBindingEvict, which frees the pair, so
    // each entry must be a heap block that nothing else frees.
    HashCacheCreate c{HASH_CACHE_INSERT_TAIL | HASH_CACHE_LIMITED, HASH_KIND_JENKINS, 3, 512, 0, 9, vBindingEvict, p};
    p->pvBindingCache = pHashCacheCreate(&c, device);
    // A failed creation leaves no half-built pipeline behind.
    if (!p->pvBindingCache) {
      vUnwind(ctx, p);
      return SWV_ERR_NOMEMORY;
    }
  }
  if (DWORD s = dSwvCreate(&cp)) {
    // In direct mode the engine is required, so its failure is reported. Copy mode is optional:
    // its bits are cleared, 0 is returned and the context goes on with a pipeline that
    // ActivePipeline hides.
    if (p->flFlags & SWV_ENABLE_DIRECT) {
      vUnwind(ctx, p);
      return s;
    }
    p->flFlags &= ~(SWV_ENABLE_COPY_FF | SWV_ENABLE_COPY_VS);
    return 0;
  }
  p->pEngine = static_cast<SwvEngine*>(cp.pEngineOut);
  SwvEngineRequests& rq = p->pEngine->requests;
  // The extra sizes reserve room beside the engine's records for the glue's own link data.
  rq.registration.cjExtra = sizeof(SwvProgramLink);
  rq.copyElements.pElements = p->aStaging;
  rq.copyElements.cjExtra = sizeof(SwvDeclLink);
  rq.bindRange.cjExtra = 8;

  // From this point an engine exists, so each failure has to go through vUnwind, which also
  // destroys it.
  if (DWORD st = dSwvInitFixedFunctionCache(ctx)) {
    vUnwind(ctx, p);
    return st;
  }
  // A context drawn by a dedicated worker writes its index lists into the ring and needs no system record.
  p->ulDeferredDraw = 0;
  if (bHasDedicatedWorker(ctx)) {
    p->flFlags |= SWV_PIPE_DEDICATED;
    p->lb.ulBits &= ~SWV_LB_SPECIAL;
  }
  if (DWORD st = dSwvCreateOutputBuffers(ctx, p)) {
    vUnwind(ctx, p);
    return st;
  }
  if (!bIlBufferInit(&p->ilBuffer)) {
    vUnwind(ctx, p);
    return SWV_ERR_NOMEMORY;
  }
  // The order is fixed: vSwvNoteFloatConstants uses index 0, and dSetConstants uses 1 for integers
  // and 2 for booleans. Each range starts empty and points at register 0 of the context's array.
  p->aPending[0] = {SWV_CONST_FLOAT, 0, 0, ctx->Consts.paulVertexFloat};
  p->aPending[1] = {SWV_CONST_INT, 0, 0, ctx->Consts.aulVertexInt};
  p->aPending[2] = {SWV_CONST_BOOL, 0, 0, ctx->aulVertexBool};
  // Serials are handed out from 1, so this value cannot match the first declaration or program,
  // and neither is mistaken for the one used last.
  p->ulLastDeclSerial = p->ulLastProgramSerial = 0xFFFFFFFFu;
  p->ulQueryMode = device->Ks.aulKmmCaps[1];
  p->ulNextDeclSerial = p->ulNextProgramSerial = 1;
  // The fields are integers that must hold the bit pattern of 1.0, 0x3F800000; a plain assignment
  // would store the integer 1.
  const FLOAT one = 1.0f;
  std::memcpy(&ctx->aulSwvFlags[0], &one, 4);
  std::memcpy(&ctx->aulSwvFlags[1], &one, 4);
  p->cjMaxVBCopies = Setting(device, SET_SoftVAPMaxSizeOfVBCopies);
  return 0;
}

void vSwvContextFreeBuffers(D3dContext* ctx) {
  SwvPipeline* p = Pipeline(ctx);
  if (!p) return;
  vSwvFreeAllVBCopies(p);
  vSwvFreeOutputBuffers(ctx, p);
  vSwvMemFree(p->draw.scratch.pv, p->draw.scratch.cjCapacity);
  // Cleared so that a second call, such as the one from vSwvContextDestroy, does not free the
  // scratch block again.
  p->draw.scratch = {};
}

void vSwvContextDestroy(D3dContext* ctx) {
  SwvPipeline* p = Pipeline(ctx);
  if (!p) return;
  vSwvReleaseFixedFunction(ctx);
  vSwvContextFreeBuffers(ctx);
  // Cached bindings are released through the engine named in their pair, so the cache has to go
  // before the engine is destroyed.
  if (p->pvBindingCache) {
    vHashCacheDestroy(static_cast<HashCache*>(p->pvBindingCache), ctx->pDevice);
    p->pvBindingCache = nullptr;
    // With a cache, the current binding is one of its entries and has just been released; without
    // this reset the eviction below would release it a second time.
    p->pvDrawBinding = nullptr;
  }
  // Reached with a binding only when there is no cache, and then the pipeline is its sole owner.
  if (p->pvDrawBinding) vBindingEvict(nullptr, nullptr, p->pvDrawBinding);
  p->pvDrawBinding = nullptr;
  if (p->pEngine) dSwvDestroy(p->pEngine);
  p->pEngine = nullptr;
  if (p->ilBuffer.pBegin) EngFreeMem(p->ilBuffer.pBegin);
  p->ilBuffer = {};
  if (p->copies.bPoolReady) vPoolDestroy(&p->copies.pool);
  vSwvFreeBufferStats(p);
  EngFreeMem(p);
  ctx->pSwvPipeline = nullptr;
}

// Carries a write into the system-memory copy of b, reading the bytes back from the record that
// was written. It returns 0 on every path, because a copy that cannot be updated does not fail the
// write.
DWORD dSwvUpdateBufferCopy(D3dContext* ctx, BufRecord* written, BufRecord* b, DWORD, DWORD cjOffset, DWORD cj) {
  if (!ctx || !written || !b || !(b->ulFlags & SWV_BUF_HAS_COPY) || !ActivePipeline(ctx)) return 0;
  // The written range must lie in the written record; the copy checks its own end.
  if (cjOffset > written->ulSize || cj > written->ulSize - cjOffset || cj == 0) return 0;
  // The copy is looked up in the pipeline of the buffer's owner, which need not be the context
  // doing the write.
  SwvVBCopy* c = pSwvFindVBCopy(PipelineOf(b), b);
  if (!c) return 0;
  // Bytes the GPU is still writing cannot be read yet: the copy is taken again once it is done.
  if (bSwvBufferBusy(ctx->pDevice, written)) {
    vSwvInvalidateVBCopy(b);
    return 0;
  }
  const auto* pb = static_cast<const BYTE*>(pSwvBufferCpu(written, kLockNoOverwrite, ctx->pDevice));
  if (!pb) return 0;
  // The same offset is used on both sides, so the two records must share one layout.
  vSwvCopyVertexData(b, cjOffset, pb + cjOffset, cj);
  vSwvBufferRelease(written, ctx->pDevice);
  return 0;
}

// ---- caps and make-current ----

DWORD vSwvAdjustCaps(DeviceRecord* device, HwlD3dCapsRequest* pCaps) {
  if (!device || !pCaps || !device->pSettings) return 0;
  // Changes both the reported caps and the device's setting words, so later readers of those
  // settings see the adjusted values.
  const DWORD ulEnable = Setting(device, SET_SoftVAPEnable);
  if (!(ulEnable & SWV_ENABLE_DIRECT)) return 0;
  D3dCaps9& c = pCaps->Caps;
  ULONG* w = device->pSettings->aulWord;
  if (ulSwvCpuCaps(device, nullptr)) {
    if (w[SET_SoftVAPDbgDis] & DBG_KEEP_POINT_SCALE) c.PrimitiveMiscCaps &= ~0x100u;
    if (ulEnable & SWV_ENABLE_DIRECT_VS) {
      // Only a device that reports no vertex shaders is raised, to version 1.1, which Direct3D
      // encodes as 0xFFFE0101. A version already set is kept.
      if (w[SET_VertexShaderVersion] == 0) {
        w[SET_VertexShaderVersion] = 11;
        c.VertexShaderVersion = 0xFFFE0101u;
      }
      if (c.MaxVertexShaderConst == 0) c.MaxVertexShaderConst = 256;
      HwlD3dFormatList& f = pCaps->Formats;
      for (ULONG k = 0; f.pEntries && k < f.ulEntryCount; ++k) f.pEntries[k].dwOperations &= ~0x800000u;
    }
    // The earlier test passes when any direct bit is set; this one needs all of them.
    if ((ulEnable & SWV_ENABLE_DIRECT) == SWV_ENABLE_DIRECT) {
      w[SET_LVB] = 0;
      w[SET_HwIB] = 0;
      c.MaxVertexBlendMatrixIndex = 0;
    }
  } else {
    // Direct mode was asked for but the processor cannot run it, so vertex processing is no longer
    // advertised.
    w[SET_TCLEnable] = 0;
    c.DevCaps &= ~0x100000u;
    c.VertexProcessingCaps = c.MaxActiveLights = c.MaxUserClipPlanes = c.MaxVertexBlendMatrices =
        c.MaxVertexBlendMatrixIndex = 0;
  }
  return 0;
}

void vSwvContextMakeCurrent(D3dContext* ctx) {
  SwvPipeline* p = ActivePipeline(ctx);
  if (!p) return;
  if (ctx->ulDirtyA) {
    // Combined with OR because changes may pile up over several calls before the pipeline uses
    // them.
    p->aulDirty[0] |= ctx->ulDirtyA;
    p->aulDirty[1] |= ctx->ulDirtyB;
    p->aulDirty[2] |= ctx->ulStageDirtyMask;
    p->aulDirty[3] |= ctx->ulSamplerDirtyMask;
    // Which world and texture matrices changed goes with the bits, for the fixed-function constants.
    D3dTransformState& t = ctx->Transform;
    p->ff.aulBlendDirty[0] |= t.aulWorldDirtyMask[0];
    p->ff.aulBlendDirty[1] |= t.aulWorldDirtyMask[1];
    p->ff.ulTextureDirty |= t.ulTextureDirtyMask;
  }
  // Direct fixed-function mode takes over this state, so the context's own bits are cleared. This
  // has to follow the merge above, or the changes would be lost to the pipeline as well.
  if (p->flFlags & SWV_ENABLE_DIRECT_FF) {
    ctx->ulDirtyA &= 0xFDEF85C4u;
    // Bits 0x400 and 0x4 pass the previous mask and survive only with the debug switch on.
    if (!(Setting(ctx->pDevice, SET_SoftVAPDbgDis) & DBG_KEEP_POINT_SCALE)) ctx->ulDirtyA &= 0xFFFFFBFBu;
    ctx->ulDirtyB = ctx->ulStageDirtyMask = ctx->ulSamplerDirtyMask = 0;
    ctx->Transform.aulWorldDirtyMask[0] = ctx->Transform.aulWorldDirtyMask[1] = ctx->Transform.ulTextureDirtyMask = 0;
  }
}

DWORD vSwvInstallDrawHooks(D3dContext* ctx) {
  SwvPipeline* p = ActivePipeline(ctx);
  if (!p) return 0;
  // Decided once, when the tables are hooked, and not for each draw; a later change in the
  // instance count needs the hooks installed again.
  const DWORD bInstancing = bSwvInstancingWanted(p, ctx);
  if (p->flFlags & SWV_PIPE_COPY_MODE) {
    vSwvHookDrawTable2(p, ctx, bInstancing);
  } else {
    vSwvHookDrawTable(p, bInstancing, ctx);
  }
  return 0;
}

// ---- constants ----

namespace {

// Grows a pending range to cover both the old and the new registers, including any gap. First 4,
// count 4 widened by 2 registers at 10 becomes first 4, count 8. An empty range is not special:
// from 0, 0 the same write gives first 0, count 12.
void vWiden(SwvPendingConsts* r, DWORD ulFirst, DWORD ulCount) {
  const DWORD ulEnd = r->usFirst + r->usCount;
  const DWORD ulNewEnd = ulFirst + ulCount > ulEnd ? ulFirst + ulCount : ulEnd;
  if (ulFirst < r->usFirst) r->usFirst = static_cast<WORD>(ulFirst);
  r->usCount = static_cast<WORD>(ulNewEnd - r->usFirst);
}

DWORD dSetConstants(DWORD ulKind, DWORD ulFirst, D3dContext* ctx, DWORD ulCount, const void* pvData) {
  SwvPipeline* p = ActivePipeline(ctx);
  if (!p) return 0;
  // The range must fit 16-bit fields. Subtracting avoids a sum that could wrap: first 0xFFF0 with
  // count 0x10 is refused, as only 0xF remain.
  if (ulFirst > 0xFFFF || ulCount > 0xFFFF - ulFirst) return SWV_ERR_INVALID;
  if (p->flFlags & SWV_PIPE_DEDICATED_WORKER) {
    // Only the range is noted here; the values are read later from the context's own array, so
    // pvData is not used and need not stay valid.
    vWiden(&p->aPending[ulKind == SWV_CONST_INT ? 1 : 2], ulFirst, ulCount);
    return 0;
  }
  // This local record lies outside aPending, so dSwvFlushConstants uses pvData as it is, without
  // moving it to the first register.
  const SwvPendingConsts r{static_cast<WORD>(ulKind), static_cast<WORD>(ulFirst), static_cast<WORD>(ulCount), pvData};
  return dSwvFlushConstants(ctx, &r);
}

}  // namespace

// Float constants are always deferred, whatever the worker mode. A range that does not fit 16 bits
// is dropped without an error.
void vSwvNoteFloatConstants(D3dContext* ctx, ULONG ulFirst, ULONG ulCount) {
  SwvPipeline* p = ActivePipeline(ctx);
  if (!p || ulFirst > 0xFFFF || ulCount > 0xFFFF - ulFirst) return;
  vWiden(&p->aPending[0], ulFirst, ulCount);
}

DWORD dSwvSetIntConstants(DWORD ulFirst, D3dContext* ctx, DWORD ulCount, const void* pvData) {
  return dSetConstants(SWV_CONST_INT, ulFirst, ctx, ulCount, pvData);
}
DWORD dSwvSetBoolConstants(DWORD ulFirst, D3dContext* ctx, DWORD ulCount, const void* pvData) {
  return dSetConstants(SWV_CONST_BOOL, ulFirst, ctx, ulCount, pvData);
}

DWORD dSwvFlushConstants(D3dContext* ctx, const SwvPendingConsts* r) {
  SwvPipeline* p = Pipeline(ctx);
  if (!p || !p->pEngine || !r) return SWV_ERR_MISSING;
  SwvConstantWrite& w = p->pEngine->requests.constants;
  w.ulBank = 0;
  w.ulFirst = r->usFirst;
  w.ulCount = r->usCount;
  // A caller's pointer already stands at the first register. A pending range starting at register
  // 3 is moved on by 12 bytes for booleans and by 48 for the other kinds. The range itself is not
  // emptied here.
  w.pvData = r->pvData;
  // The pipeline's own ranges point at the context's whole arrays, whose register 0 comes first.
  if (r >= p->aPending && r < p->aPending + 3 && r->pvData)
    w.pvData = static_cast<const BYTE*>(r->pvData) + r->usFirst * (r->usKind == SWV_CONST_BOOL ? 4u : 16u);
  SwvExecContext* c = &p->pEngine->execContext;
  switch (r->usKind) {
    case SWV_CONST_FLOAT: return dSwvWriteConstants(&w, c);
    case SWV_CONST_INT: return dSwvWriteConstantsInt(&w, c);
    case SWV_CONST_BOOL: return dSwvWriteConstantsBool(&w, c);
    default: return 0;
  }
}

// ---- declarations ----

namespace {
constexpr ULONG DECL_NOT_LINKED = 0x440000;  // the engine's own output declarations and their kind
}

HRESULT dSwvCreateDeclaration(D3dContext* ctx, VsDeclObject* decl) {
  SwvPipeline* p = ActivePipeline(ctx);
  if (!p || !p->pEngine || !decl) return 0;
  // An existing link is kept, so a repeated call does not build a second list.
  if ((decl->ulFlags & DECL_NOT_LINKED) || decl->pvEngineLink) return 0;
  // The staging area holds 64 elements; a longer declaration is left to the hardware.
  if (decl->ulElementCount > SWV_STAGING_ELEMENTS) return SWV_ERR_INVALID;
  for (DWORD i = 0; i < decl->ulElementCount; ++i) {
    const VsElement& v = decl->aElements[i];
    SwvElement& e = p->aStaging[i];
    e.ulKind = SWV_ELEMENT_STREAM;
    e.ulStream = v.usStream;
    e.ulOffset = v.usOffset;
    vSwvSetElementType(&e, v.bType);
  }
  SwvCopyElementsRequest& r = p->pEngine->requests.copyElements;
  r.pElements = p->aStaging;
  r.ulCount = decl->ulElementCount;
  // The link is placed in the list's extra space, so both are freed together.
  r.cjExtra = sizeof(SwvDeclLink);
  r.pListOut = nullptr;
  if (DWORD s = dSwvCopyElementList(&r)) return static_cast<HRESULT>(s);
  SwvElementList* list = r.pListOut;
  auto* link = static_cast<SwvDeclLink*>(list->pvExtra);
  link->pList = list;
  link->pEngine = p->pEngine;
  link->ulSerial = p->ulNextDeclSerial++;
  vIlMapDeclUsages(nullptr, link->aulUsageMap, decl);
  // Set last, so a declaration whose creation failed stays unlinked and can be deleted or tried
  // again.
  decl->pvEngineLink = link;
  return 0;
}

HRESULT dSwvDeleteDeclaration(D3dContext*, VsDeclObject* decl) {
  if (!decl || !decl->pvEngineLink) return 0;
  auto* link = static_cast<SwvDeclLink*>(decl->pvEngineLink);
  // The engine comes from the link and not from the context, so that engine must still exist when
  // the declaration is deleted.
  SwvFreeRequest& r = link->pEngine->requests.free;
  r.pvData = link->pList;
  vSwvFreeData(&r);
  decl->pvEngineLink = nullptr;
  return 0;
}

// ---- vertex shaders ----

namespace {
constexpr DWORD LB_COPY_VETO = 0x10, SHADER_COPY_VETO = 0x20000, DBG_FOG_OUTPUT = 0x20;
constexpr DWORD kMaxPairs = 16;

// An input word packs both values: 0x00030105 holds the pair 0x0105 and register 3.
WORD Pair(ULONG ioWord) { return static_cast<WORD>(ioWord & 0xFFFF); }  // usage, usage index
DWORD Register(ULONG ioWord) { return (ioWord >> 16) & 0xFF; }
}  // namespace

HRESULT dSwvCreateVertexShader(D3dContext* ctx, VsObject* vs) {
  SwvPipeline* p = ActivePipeline(ctx);
  if (!p || !p->pEngine || !vs || !vs->pulTokens || vs->pvProgramLink) return 0;
  const DWORD ulDbg = Setting(ctx->pDevice, SET_SoftVAPDbgDis);
  p->aulIlState[0] = (ulDbg & DBG_FOG_OUTPUT) ? 1 : 0;
  IlVsOptions options{};
  options.ulFogOwnOutput = p->aulIlState[0];
  options.ulDeviceValue = p->aulIlState[1];
  const IlShaderCode code{vs->ulTokenBytes, vs->pulTokens};
  // The buffer is reused from shader to shader, so its tokens last only until the next
  // translation.
  p->ilBuffer.cUsed = 0;
  if (!dIlTranslateVertexShader(&code, &options, &p->ilBuffer)) return SWV_ERR_MISSING;
  // The translator has filled in the version by now. A major version of 3 or more gives kind 6,
  // and lower ones give 2.
  const DWORD ulKind = ((options.ulVersion >> 8) & 0xFF) >= 3 ? 6 : 2;
  SwvProgramLink* link = nullptr;
  if (DWORD s = dSwvBuildProgram(p->ilBuffer.pBegin, 4 * p->ilBuffer.cUsed, p->pEngine, p, &link, ulKind))
    return static_cast<HRESULT>(s);

  const SwvProgramRecord* rec = link->pRecord;
  // Collects a bit for each of the first 16 input registers the registered program reads, so
  // declared but unread inputs can be left out below.
  DWORD flRead = 0;
  for (DWORD k = 0; rec->pInputMap && k < rec->ulInputMapCount; ++k) {
    const DWORD r = rec->pInputMap[k].ulReg & 0xFFFF;
    if (r < 16) flRead |= 1u << r;
  }
  const DWORD ulInputs = vs->ulInputCount < VS_MAX_IO ? vs->ulInputCount : VS_MAX_IO;
  link->ulStreamMask = ~0u;
  link->ulUsedPairs = 0;
  // Used pairs are listed in ascending register order, while the list of all pairs keeps the
  // declared order. If A sits in register 2 and B in register 0, the lists are B, A and A, B.
  for (DWORD r = 0; r < 16; ++r) {
    if (!(flRead & (1u << r))) continue;
    for (DWORD k = 0; k < ulInputs && link->ulUsedPairs < kMaxPairs; ++k)
      if (Register(vs->aInputs[k].ulWord) == r) link->ausUsedPairs[link->ulUsedPairs++] = Pair(vs->aInputs[k].ulWord);
  }
  link->ulAllPairs = 0;
  for (DWORD k = 0; k < ulInputs && link->ulAllPairs < kMaxPairs; ++k)
    link->ausAllPairs[link->ulAllPairs++] = Pair(vs->aInputs[k].ulWord);
  const SwvCompiledVariant* first = nullptr;
  for (const SwvCompiledVariant* v : rec->apVariants)
    if (v && !first) first = v;
  if ((p->lb.ulBits & LB_COPY_VETO) && first && (first->flFlags & 0x80000000u)) vs->ulFlags |= SHADER_COPY_VETO;
  if (DWORD s = dSwvBuildVertexFetch(ctx, link, options.ulVersion, 0x3800000)) {
    dSwvReleaseProgramLink(link);  // the front end frees a shader whose creation failed without telling us
    return static_cast<HRESULT>(s);
  }
  vs->pvProgramLink = link;
  return 0;
}

HRESULT dSwvDeleteVertexShader(D3dContext* ctx, VsObject* vs) {
  if (!vs || !vs->pvProgramLink) return 0;
  auto* link = static_cast<SwvProgramLink*>(vs->pvProgramLink);
  // The output declaration is reached through the link, whose memory belongs to the program
  // record, so it must be freed before the program is released.
  vSwvFreeOutputDecl(static_cast<VsDeclObject*>(link->pOutputDecl), ctx);
  link->pOutputDecl = nullptr;
  // Cleared before the release, so deleting again does nothing even if the release reports an
  // error.
  vs->pvProgramLink = nullptr;
  return static_cast<HRESULT>(dSwvReleaseProgramLink(link));
}
