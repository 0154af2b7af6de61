// Family-6 pixel programs: building a shader's program for a state key, the known application
// streams, and the state-keyed variants kept in the context's cache and the shader's list.
#include <cstring>
#include <initializer_list>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl/known_streams.h"
#include "hwl/variant_list.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"
#include "hwl6/shaders.h"
#include "il/il_buffer.h"
#include "win/status.h"

// The front end's render-state read.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);
constexpr ULONG RS_FOGENABLE = 28, RS_FOGTABLEMODE = 35, RS_FOGVERTEXMODE = 140;
// Room for eight constant rows of five words each, the most ulHwl6PsFloatConstRows writes. Every
// copy, clear and compare of the row area uses this size, so unused rows must be zero for equal
// states to give equal keys.
constexpr ULONG kRowWords = 40;

// Shared by every context. vHwl6SetKnownStreams keeps the pair consistent: either a table with a
// nonzero count, or null with 0.
const HwlKnownStream* g_known = nullptr;
ULONG g_knownCount = 0;

const Hwl6Settings* pTail(const D3dContext* c) { return pHwl6Settings(c->pDevice); }
HashCache* pCache(const D3dContext* c) {
  const Hwl6ContextState* s = pHwl6Block(c);
  return s ? static_cast<HashCache*>(s->pPixelVariants) : nullptr;
}
// Picks the compile slot whose work area, token buffer and compiler binding a build uses. No
// workers counts as one slot, more than HWL6_WORKER_SLOTS is cut to that limit, and a slot outside
// the range falls back to 0. With three workers, slot 2 is kept and slot 3 becomes 0.
ULONG ulSlotOf(const D3dContext* c, const Hwl6Program* p) {
  const ULONG workers = c->aWorkerSet[WORKER_SLOT_HWL].ulCount;
  const ULONG n = workers == 0 ? 1 : workers > HWL6_WORKER_SLOTS ? HWL6_WORKER_SLOTS : workers;
  return p->ulCompileSlot < n ? p->ulCompileSlot : 0;
}
bool bBoolVariants(const D3dContext* c, const PsObject* ps) {
  return c->Settings.ulBoolConstOpt && (ps->ulFlags & PS_FLAG_BOOL_IF) && ps->ulAppBoolMask;
}

// Removes a variant under its stored key with the zero word cleared; the cache's callback drops it.
void vRemove(D3dContext* c, Hwl6PixelProgram* v) {
  v->aulCacheKey[3] = 0;
  // The shader part is fetched before the removal because the cache's callback may free v, after
  // which v->pShader can no longer be read.
  Hwl6PsHw* hw = pHwl6Ps(v->pShader);
  if (HashCache* cache = pCache(c)) vHashCacheRemove(v->aulCacheKey, cache, c->pDevice);
  // A record the cache no longer held is dropped here, so the list always empties. One the callback
  // dropped is freed and off the list: it is looked for, not read.
  for (Hwl6PixelProgram* p = hw->pListHead; p; p = p->pNext) {
    if (p != v) continue;
    vHwl6PsVariantDrop(c->pDevice, c, v);
    return;
  }
}

// A pool record built for `key`, cached under `cacheKey` and linked; null when a step fails.
Hwl6PixelProgram* pMakeVariant(D3dContext* c, PsObject* ps, const ULONG* key, const ULONG* cacheKey, HRESULT* hr) {
  Hwl6PsHw* hw = pHwl6Ps(ps);
  auto* v = static_cast<Hwl6PixelProgram*>(hw->pVariantPool ? pPoolAlloc(hw->pVariantPool) : nullptr);
  if (!v) return nullptr;
  v->pShader = ps;
  // Until the record is cached and linked, vHwl6PsVariantDrop cannot undo it, so both failure
  // paths release the program, its memory and the pool record by hand, in that order. No draw has
  // used the memory yet, so it is freed with fence 0. A build failure leaves *hr alone; only a
  // failed insert sets it.
  if (dHwl6BuildPixelProgramAuto(c, ps, key, v) != S_OK) {
    vHwl6FinishProgram(c, &v->Program);
    vHwFreeMemBlock(&v->Program.Mem, c->pDevice, 0);
    pPoolFree(hw->pVariantPool, v);
    return nullptr;
  }
  ++hw->ulVariantCount;
  // The record keeps its own copy of the cache key, since vRemove later has nothing else to look
  // it up with.
  std::memcpy(v->aulCacheKey, cacheKey, sizeof(v->aulCacheKey));
  if (dHashCacheInsert(c->pDevice, pCache(c), v, v->aulCacheKey) != S_OK) {
    vHwl6FinishProgram(c, &v->Program);
    vHwFreeMemBlock(&v->Program.Mem, c->pDevice, 0);
    pPoolFree(hw->pVariantPool, v);
    *hr = kCompileFailed;
    return nullptr;
  }
  // Linking comes after the insert, so a record that failed to enter the cache never reaches the
  // list.
  vHwlVariantLinkFront(hw, v);
  return v;
}

void vSetCurrent(D3dContext* c, PsObject* ps, Hwl6PixelProgram* v) {
  Hwl6PsHw* hw = pHwl6Ps(ps);
  hw->pCurrent = v;
  Hwl6ContextState* s = pHwl6Block(c);
  // The context's bound program follows only when ps is the shader in use. Selecting for another
  // shader changes that shader's current record and leaves the binding alone.
  if (s && s->pCurrentPs == ps) s->pBoundPixelProgram = &v->Program;
}

}  // namespace

// Chip 75 is refused at any revision, chips 71 and 72 only for revisions 41 to 60 inclusive. Chip
// 71 at revision 40 or 61 therefore still gets TRUE.
BOOL bHwl6TakesApp88Replacement(const DeviceRecord* d) {
  const ULONG chip = ulChipCode(d), revision = ulChipRevision(d);
  if (chip == 75) return FALSE;
  return !((chip == 71 || chip == 72) && revision >= 41 && revision <= 60);
}

void vHwl6SetKnownStreams(const HwlKnownStream* table, ULONG count) {
  g_known = count ? table : nullptr;
  g_knownCount = table ? count : 0;
}

// ---- building ----

BOOL bHwl6PsFitsOneGroup(const DeviceRecord* d, const Hwl6CompiledPixel* p) {
  // Chip words 0 and 1 must both be nonzero, otherwise no program fits. Registers and temporaries
  // may equal their limit, but inputs must stay below theirs, so a zero in chip word 2 also makes
  // the answer FALSE.
  const Hwl6Settings* t = pHwl6Settings(d);
  if (!t || !t->aulChipWord[0] || !t->aulChipWord[1]) return FALSE;
  return p->ulRegisterCount <= t->aulChipWord[0] && p->ulTempCount <= t->aulChipWord[1] &&
         p->ulInputCount < t->aulChipWord[2];
}

BOOL bHwl6PsFitsTwoGroups(const DeviceRecord* d, const Hwl6CompiledPixel* p) {
  const Hwl6Settings* t = pHwl6Settings(d);
  if (!t || !t->aulChipWord[0] || !t->aulChipWord[1]) return FALSE;
  return p->ulRegisterCount <= 2 * t->aulChipWord[0] && p->ulTempCount <= 2 * t->aulChipWord[1] &&
         p->ulInputCount < 2 * t->aulChipWord[2];
}

HRESULT dHwl6BuildPixelProgram(D3dContext* c, PsObject* ps, const ULONG* key, Hwl6PixelProgram* record,
                               BOOL deferred) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || !ps || !record || !key) return kInternalError;
  Hwl6PsHw* hw = pHwl6Ps(ps);
  // The slot comes from the record being built. The options, token buffer and compiler binding
  // below all use this index, so builds running at once need different slots.
  const ULONG slot = ulSlotOf(c, &record->Program);
  Hwl6SlotWork& work = s->aSlotWork[slot];
  IlPsState& o = work.Ps;
  std::memset(&o, 0, sizeof(o));
  // Fog values 0 and 1 leave the translator's fog off, 2 turns it on, and 3 turns it on with
  // ulFogMode set. The full value still goes to the compiler and into the record, so 0 and 1
  // remain distinct there.
  const ULONG fog = key[4] & 3;
  o.ulProjectedMask = key[0];
  o.ulCompareMask = key[6];
  o.ulFog = fog >= 2 ? 1 : 0;
  o.ulFogMode = fog == 3 ? 1 : 0;
  o.ulFogParamConst = 250;
  o.ulFogColorConst = 251;
  const DWORD* tokens = ps->pulTokens;
  ULONG cj = ps->ulTokenBytes;
  // A known application stream can replace the tokens and their length and change the shader's
  // marks. The marks are therefore read for booleans and constants only after this call, and the
  // token check also covers the replacement.
  vHwlApplyKnownStream(pHwlFindKnownStream(g_known, g_knownCount, c->ulAppId, tokens, cj), c->pDevice, &hw->ulMarks,
                       &tokens, &cj);
  if (!tokens || cj < 4) return kCompileFailed;
  IlTokenBuffer* il = &c->aIlBuffers[1 + slot];
  if (!il->pBegin && !bIlBufferInit(il)) return E_OUTOFMEMORY;
  if (dIlTranslatePixelShader(cj, tokens, &o, il) != IL_PS_OK) return kCompileFailed;
  const ULONG* bools = (hw->ulMarks & HWL6_PSM_BOOLS) ? work.aulBool : nullptr;
  const ScIndexedConstRow* rows = nullptr;
  ULONG rowCount = 0;
  // The rows point straight into the key, so the key must outlive the compile. The count is held
  // to the eight rows the key has room for and to the number of float constants the context holds.
  if (hw->ulMarks & HWL6_PSM_CONSTS) {
    rowCount = key[10] < 8 ? key[10] : 8;
    if (rowCount > c->Consts.ulPixelFloatCount) rowCount = c->Consts.ulPixelFloatCount;
    rows = reinterpret_cast<const ScIndexedConstRow*>(&key[HWL6_PS_KEY_ROWS]);
  }
  record->ulFogMode = fog;
  if (!bHwl6CompilePixelProgram(c, static_cast<Hwl6CompilerBinding*>(s->apWorkerBinding[slot]), ps, &record->Program,
                                &record->Compiled, il->pBegin, il->cUsed * 4, bools, bools ? 16 : 0, rows, rowCount,
                                fog, deferred))
    return kCompileFailed;
  // The key is stored only after a successful compile, so a failed build leaves the record's
  // previous key in place. The test avoids a memcpy onto itself when a caller rebuilds a record
  // from its own key.
  if (key != record->aulKey) std::memcpy(record->aulKey, key, sizeof(record->aulKey));
  record->Program.Info.ulVersion = ps->ulVersion;
  // The mask gathers the dependencies of every build of this shader and never loses a bit here.
  // The variant key uses it to ignore state that no build so far has depended on.
  hw->ulDependMask |= record->Compiled.aulWords2236[1];
  if (record->Compiled.ulMarks & HWL6_PSM_SPECIALISE) hw->ulMarks |= HWL6_PSM_SPECIALISE;
  if (bHwl6PsFitsOneGroup(c->pDevice, &record->Compiled)) hw->ulMarks |= HWL6_PSM_ONE_GROUP;
  if (bHwl6PsFitsTwoGroups(c->pDevice, &record->Compiled)) hw->ulMarks |= HWL6_PSM_TWO_GROUPS;
  const ULONG chip = ulChipCode(c->pDevice);
  if (c->ulAppId == 140 && (chip == 70 || chip == 71 || chip == 72 || chip == 75)) record->Compiled.ulModeWord |= 0x30;
  // These marks are set after the compile, so they shape later keys and builds and not the one
  // just finished. The base key's word 5 must be overwritten after the copy above, or the copy
  // would erase the marker value.
  if (bBoolVariants(c, ps) || (hw->ulMarks & HWL6_PSM_SPECIALISE)) {
    if (c->Settings.ulBoolConstOpt && (ps->ulFlags & PS_FLAG_BOOL_IF)) {
      hw->ulMarks |= HWL6_PSM_BOOLS;
      hw->Base.aulKey[5] = 0x80000000;  // no built key holds it: the base never matches one again
    }
    if ((hw->ulMarks & HWL6_PSM_SPECIALISE) && !(hw->ulMarks & HWL6_PSM_NO_CONSTS)) hw->ulMarks |= HWL6_PSM_CONSTS;
  }
  if (record == &hw->Base) hw->ulStageCount = record->Compiled.ulTexCoordCount;
  return S_OK;
}

// ---- the key ----

ULONG ulHwl6PsFogMode(D3dContext* c, const PsObject* ps) {
  // The low half of the version holds major and minor, so 0x300 means shader model 3.0, from which
  // the result is 0. Below that, 3 needs both table and vertex fog. Otherwise 2 is chosen if the
  // program fits one group or the setting forces it, and 1 if neither holds.
  if (!ulGetRenderState(c, RS_FOGENABLE) || (ps->ulVersion & 0xFFFF) >= 0x300) return 0;
  const Hwl6PsHw* hw = pD3dHwPart<const Hwl6PsHw>(ps);
  const bool both = ulGetRenderState(c, RS_FOGTABLEMODE) && ulGetRenderState(c, RS_FOGVERTEXMODE);
  const Hwl6Settings* t = pTail(c);
  if (both) return 3;
  if ((hw->ulMarks & HWL6_PSM_ONE_GROUP) || (t && t->ulForceFogBlendInPS)) return 2;
  return 1;
}

ULONG ulHwl6PsProjectedMask(const D3dContext* c, const PsObject* ps) {
  ULONG mask = 0;
  if ((ps->ulVersion & 0xFFFF) < 0x104)
    for (ULONG i = 0; i < 8; ++i)
      if (c->aulStage[i][TSS_FLAGS] & 0x100) mask |= 1u << i;
  return mask;
}

ULONG ulHwl6PsTexFlagMask(D3dContext* c, const PsObject* ps) {
  return (ps->ulVersion & 0xFFFF) < 0x200 || c->ulAppId == 143 ? ulHwlTextureFlagMask(c, 8) : 0;
}

ULONG ulHwl6PsBoolMask(const D3dContext* c, const PsObject* ps) {
  ULONG mask = 0;
  // Only booleans that the application stream uses and that are currently nonzero count. With
  // ulAppBoolMask 0x5 and constants 0 and 1 set, the result is 0x1: constant 1 is outside the mask
  // and constant 2 is zero.
  if (pD3dHwPart<const Hwl6PsHw>(ps)->ulMarks & HWL6_PSM_BOOLS)
    for (ULONG i = 0; i < 16; ++i)
      if ((ps->ulAppBoolMask >> i & 1) && c->aulPixelBool[i]) mask |= 1u << i;
  return mask;
}

ULONG ulHwl6PsFloatConstRows(const D3dContext* c, const PsObject* ps, ULONG* rows) {
  const Hwl6PsHw* hw = pD3dHwPart<const Hwl6PsHw>(ps);
  ULONG n = 0;
  if (!(hw->ulMarks & HWL6_PSM_CONSTS) || !c->Consts.paulPixelFloat) return 0;
  // The base program's compile decides which constants are worth fixing, and only c0 to c31 can be
  // chosen. Mask 0xA gives two rows whose first words are 0x10000 and 0x30000, each followed by
  // that constant's four floats. Registers beyond the context's count are skipped without using up
  // a row.
  const ULONG mask = hw->Base.Compiled.ulSpecMask;
  for (ULONG r = 0; r < 32 && n < 8; ++r) {
    if (!(mask >> r & 1) || r >= c->Consts.ulPixelFloatCount) continue;
    ULONG* row = &rows[5 * n++];
    row[0] = r << 16;
    std::memcpy(&row[1], c->Consts.paulPixelFloat[r], 16);
  }
  return n;
}

void vHwl6PsVariantKey(D3dContext* c, PsObject* ps, ULONG* key) {
  std::memset(key, 0, HWL6_PS_KEY_WORDS * sizeof(ULONG));
  const Hwl6PsHw* hw = pHwl6Ps(ps);
  const Hwl6ContextState* s = pHwl6Block(c);
  key[0] = ulHwl6PsProjectedMask(c, ps);
  key[1] = ulHwl6PsTexFlagMask(c, ps);
  key[4] = ulHwl6PsFogMode(c, ps);
  key[5] = ulHwl6PsBoolMask(c, ps);
  if (s) {
    key[2] = s->ulAnisoMagMask;
    // Depth reads are masked here, so textures the shader does not depend on cannot split
    // variants. Word 2 is stored whole and masked only when keys are compared.
    key[6] = s->ulDepthReadMask & hw->ulDependMask;
    key[8] = s->aulTargetMask[0], key[9] = s->aulTargetMask[1];
  }
  // Without the constants mark the rows and their count stay 0.
  if ((hw->ulMarks & HWL6_PSM_CONSTS) && c->Consts.paulPixelFloat) key[10] = ulHwl6PsFloatConstRows(c, ps, &key[HWL6_PS_KEY_ROWS]);
}

// The shader handle leads, so shaders with identical state do not share an entry in the
// context-wide cache. The state words follow in a different order from the key, with word 3 fixed
// at 0, then key words 4 to 10 at 6 to 12 and the rows from 13. vRemove depends on this layout for
// its lookup.
void vHwl6PsCacheKey(const PsObject* ps, const ULONG* key, ULONG* ck) {
  ck[0] = ps->ulHandle;
  ck[1] = key[0];
  ck[2] = key[1];
  ck[3] = 0;
  ck[4] = key[3];
  ck[5] = key[2];
  for (ULONG w = 4; w <= 10; ++w) ck[2 + w] = key[w];
  std::memcpy(&ck[13], &key[HWL6_PS_KEY_ROWS], kRowWords * sizeof(ULONG));
}

BOOL bHwl6PsVariantKeyMatches(D3dContext* c, Hwl6ContextState* s) {
  auto* ps = static_cast<PsObject*>(c->pCurrentPixelShader);
  if (!ps) return TRUE;
  Hwl6PsHw* hw = pHwl6Ps(ps);
  // The fresh key is written into the context, and dHwl6SelectPsVariant later reads it without
  // rebuilding it. This check must therefore run first whenever shader or state has changed.
  ULONG* key = s->aulPsKey;
  vHwl6PsVariantKey(c, ps, key);
  const Hwl6PixelProgram* cur = hw->pCurrent ? hw->pCurrent : &hw->Base;
  const ULONG* had = cur->aulKey;
  for (ULONG w : {0u, 1u, 4u, 5u, 6u, 7u, 8u, 9u})
    if (key[w] != had[w]) return FALSE;
  // A change in word 2 matters only for bits some build of the shader depended on. If only bit 3
  // differs and the depend mask is 0x7, the current program is kept.
  if ((key[2] & hw->ulDependMask) != (had[2] & hw->ulDependMask)) return FALSE;
  return std::memcmp(&key[HWL6_PS_KEY_ROWS], &had[HWL6_PS_KEY_ROWS], kRowWords * sizeof(ULONG)) == 0;
}

// ---- the variants ----

PVOID pHwl6PsVariantCacheCreate(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return nullptr;
  if (s->pPixelVariants) return s->pPixelVariants;
  // The cache is given the context and vHwl6PsVariantDrop, so an entry leaving it also leaves the
  // shader's list and frees its program.
  HashCacheCreate create{10, HASH_KIND_JENKINS, HWL6_PS_CACHE_KEY_WORDS, 2048, 1, HASH_CACHE_MIN_LOG2,
                         vHwl6PsVariantDrop, c};
  s->pPixelVariants = pHashCacheCreate(&create, c->pDevice);
  return s->pPixelVariants;
}

void vHwl6PsVariantCacheDestroy(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  auto* v = s ? static_cast<HashCache*>(s->pPixelVariants) : nullptr;
  if (!v) return;
  if (v->ulEntries) vHashCacheClear(v, c->pDevice, TRUE);
  if (!(v->ulFlags & HASH_CACHE_FAILED)) vHashCacheDescribe(v);
  vHashCacheDestroy(v, c->pDevice);
  s->pPixelVariants = nullptr;
}

BOOL bHwl6PsVariantListCreate(D3dContext* c, PsObject* ps) {
  Hwl6PsHw* hw = pHwl6Ps(ps);
  if (hw->pVariantPool) return TRUE;
  // Without a cache there is nowhere to find variants again, so no pool is made and the caller
  // does not turn on the variant marks.
  if (!pCache(c)) return FALSE;
  hw->pVariantPool = static_cast<ObjPool*>(
      pPoolCreate(sizeof(Hwl6PixelProgram), 0, 0, ulSettingOf(c->pDevice, SET_HeavyValidation)));
  hw->ulVariantLimit = (ps->ulFlags & 0x10000) ? 1024 : 64;
  return hw->pVariantPool ? TRUE : FALSE;
}

void vHwl6PsVariantDrop(PVOID, PVOID context, PVOID value) {
  auto* c = static_cast<D3dContext*>(context);
  auto* v = static_cast<Hwl6PixelProgram*>(value);
  Hwl6PsHw* hw = pHwl6Ps(v->pShader);
  // Every pointer to the record is moved off it before its program and memory go. The bound
  // program needs its own check, because vSetCurrent changes it only when this shader is the
  // context's current one.
  if (hw->pCurrent == v) vSetCurrent(c, v->pShader, &hw->Base);
  if (Hwl6ContextState* s = pHwl6Block(c); s && s->pBoundPixelProgram == &v->Program)
    s->pBoundPixelProgram = &hw->Base.Program;
  if (hw->pGeneric == v) hw->pGeneric = nullptr;
  vHwl6FinishProgram(c, &v->Program);
  const CmdBuf* cur = pCmdBufCurrent(c->pDevice);
  // Memory a submitted command buffer may still use is freed under the current buffer's fence.
  // System memory, or having no current buffer, uses 0.
  vHwFreeMemBlock(&v->Program.Mem, c->pDevice, (v->Program.Mem.ulState & MEMBLOCK_SYSTEM) || !cur ? 0 : cur->ulFence);
  vHwlVariantUnlink(hw, v);
  pPoolFree(hw->pVariantPool, v);
}

void vHwl6PsDropVariants(D3dContext* c, PsObject* ps) {
  Hwl6PsHw* hw = pHwl6Ps(ps);
  while (Hwl6PixelProgram* v = hw->pListHead) vRemove(c, v);
  // The pool goes only after the list is empty, because each drop returns its record to it.
  if (hw->pVariantPool) vDevicePoolDestroy(hw->pVariantPool);
  hw->pVariantPool = nullptr;
  hw->pGeneric = nullptr;
}

HRESULT dHwl6SelectPsVariantFor(D3dContext* c, PsObject* ps, ULONG* key) {
  Hwl6ContextState* s = pHwl6Block(c);
  Hwl6PsHw* hw = pHwl6Ps(ps);
  ULONG& marks = hw->ulMarks;
  HRESULT hr = S_OK;
  // 1-2. which variants the shader takes
  if (bBoolVariants(c, ps) || (marks & HWL6_PSM_SPECIALISE)) {
    if (bHwl6PsVariantListCreate(c, ps)) {
      if (c->Settings.ulBoolConstOpt && (ps->ulFlags & PS_FLAG_BOOL_IF)) marks |= HWL6_PSM_BOOLS;
      if ((marks & HWL6_PSM_SPECIALISE) && !(marks & HWL6_PSM_NO_CONSTS)) marks |= HWL6_PSM_CONSTS;
    }
  }
  // Fog, depth-read or target-mask state calls for variants, while words 0 to 2 alone do not. Once
  // set, the mark stays, so the shader keeps using the cache after the state returns to zero.
  if (!bHwlKeyWordsZero(key, {4, 6, 7, 8, 9}) && bHwl6PsVariantListCreate(c, ps)) marks |= HWL6_PSM_STATE;
  const ULONG kinds = HWL6_PSM_BOOLS | HWL6_PSM_CONSTS | HWL6_PSM_STATE;
  Hwl6PixelProgram* current = nullptr;
  ULONG ck[HWL6_PS_CACHE_KEY_WORDS];
  vHwl6PsCacheKey(ps, key, ck);
  if (!(marks & kinds)) {
    // 3. no variants: the current record is rebuilt with the key
    current = hw->pCurrent ? hw->pCurrent : &hw->Base;
    hr = dHwl6BuildPixelProgramAuto(c, ps, key, current);
  } else if (auto* hit = static_cast<Hwl6PixelProgram*>(pHashCacheFind(ck, pCache(c), c->pDevice))) {
    // 4. a hit moves to the front
    vHwlVariantTouch(hw, hit);
    current = hit;
  } else {
    // 5. the generic variant
    Hwl6PixelProgram* generic = nullptr;
    // The generic variant keeps the state words but drops boolean and constant values. If no other
    // state is set, the base record serves as generic and nothing is built for it.
    if (key[5] || (marks & HWL6_PSM_CONSTS)) {
      ULONG gk[HWL6_PS_KEY_WORDS], gck[HWL6_PS_CACHE_KEY_WORDS];
      std::memcpy(gk, key, sizeof(gk));
      gk[5] = gk[10] = 0;
      std::memset(&gk[HWL6_PS_KEY_ROWS], 0, kRowWords * sizeof(ULONG));
      vHwl6PsCacheKey(ps, gk, gck);
      generic = static_cast<Hwl6PixelProgram*>(pHashCacheFind(gck, pCache(c), c->pDevice));
      if (!generic && bHwlKeyWordsZero(key, {0, 1, 2, 4, 6, 7, 8, 9})) generic = &hw->Base;
      else if (!generic) generic = pMakeVariant(c, ps, gk, gck, &hr);
    }
    hw->pGeneric = generic;
    // 6. the limit
    if (hw->ulVariantCount >= hw->ulVariantLimit) {
      // At the limit, a shader with constant variants gives them up for good: NO_CONSTS stops
      // later builds and selections from setting the mark again. The rows are cleared in both key
      // and cache key so that a remaining boolean or state variant is stored without constant
      // values.
      const bool giveUp = (marks & HWL6_PSM_CONSTS) != 0;
      generic = pHwlVariantLimitStep(hw, generic, &hw->Base, giveUp, [&](Hwl6PixelProgram* v) { vRemove(c, v); });
      if (giveUp) {
        marks &= ~(HWL6_PSM_CONSTS | HWL6_PSM_SPECIALISE);
        marks |= HWL6_PSM_NO_CONSTS;
        hw->ulVariantCount = 0;
        std::memset(&key[HWL6_PS_KEY_ROWS], 0, kRowWords * sizeof(ULONG));
        std::memset(&ck[13], 0, kRowWords * sizeof(ULONG));
      }
      hw->pGeneric = generic;
    }
    // 7-8. the full-key variant, or the base record when no kind is left
    Hwl6PixelProgram* made = nullptr;
    if (marks & kinds) {
      HRESULT insert = S_OK;
      made = pMakeVariant(c, ps, key, ck, &insert);
      // pMakeVariant reports a code only when its insert fails, so a null result is turned into a
      // failure here whatever step went wrong.
      if (!made) hr = kCompileFailed;
    } else {
      made = &hw->Base;
      hr = dHwl6BuildPixelProgramAuto(c, ps, key, &hw->Base);
    }
    // 9. the generic program serves until the next validation with this key
    current = generic ? generic : made ? made : &hw->Base;
  }
  // A record is made current even when hr reports a failure, since the base stands in when nothing
  // else exists. The dirty bits are set either way.
  vSetCurrent(c, ps, current);
  c->ulStageDirtyMask |= 0x80000000u;
  if (s) s->ulGroupDirty |= 0x6;
  return hr;
}

HRESULT dHwl6SelectPsVariant(D3dContext* c, Hwl6ContextState* s) {
  auto* ps = static_cast<PsObject*>(c->pCurrentPixelShader);
  if (!ps) return S_OK;
  return dHwl6SelectPsVariantFor(c, ps, s->aulPsKey);
}
