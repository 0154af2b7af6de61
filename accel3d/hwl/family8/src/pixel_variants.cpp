// Family-8 pixel-program variants: one pixel shader specialised for the current texture, fog,
// boolean and constant state, kept in the context's hash cache and the shader's variant list.
#include <cstring>
#include <initializer_list>

#include "core/device_core.h"
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl/variant_list.h"
#include "hwl8/context_state.h"
#include "hwl8/shaders.h"
#include "win/status.h"

namespace {

constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);
// Words below this index hold the handle, state words and masks; the rows of constants start here.
constexpr ULONG kKeyRowsFirst = 16;

HashCache* pCache(D3dContext* c) {
  HwlContextState* s = pHwl8State(c);
  return s ? s->pPixelVariants : nullptr;
}

// A variant record for `key`, built, cached and linked; null (status set) when any step fails.
Hwl8PixelVariant* pMakeVariant(D3dContext* c, PsObject* ps, const ULONG* key, HRESULT* status) {
  Hwl8PsHw* hw = pHwl8Ps(ps);
  auto* v = static_cast<Hwl8PixelVariant*>(hw->pVariantPool ? pPoolAlloc(hw->pVariantPool) : nullptr);
  if (!v) {
    *status = kCompileFailed;
    return nullptr;
  }
  // The record needs its own copy of the key before the compile and the insert, as both are given
  // v->aulKey and the caller's array may be a local one.
  std::memcpy(v->aulKey, key, sizeof(v->aulKey));
  v->pShader = ps;
  if (lHwl8CompilePixelVariant(c, ps, v->aulKey, v) != S_OK) {
    vHwl8FinishCompile(c, &v->Program);
    // Passes 0 as the last argument, where vHwl8DestroyPixelVariant passes the current fence,
    // because this program has not yet been selected for drawing.
    vHwFreeMemBlock(&v->Program.Mem, c->pDevice, 0);
    pPoolFree(hw->pVariantPool, v);
    *status = kCompileFailed;
    return nullptr;
  }
  ++hw->ulVariantCount;  // counted even when the cache refuses it
  if (dHashCacheInsert(c->pDevice, pCache(c), v, v->aulKey) != S_OK) {
    vHwl8FinishCompile(c, &v->Program);
    vHwFreeMemBlock(&v->Program.Mem, c->pDevice, 0);
    pPoolFree(hw->pVariantPool, v);
    *status = kCompileFailed;
    return nullptr;
  }
  // Linked only once the cache holds the record, so the failure paths above have no list to
  // repair.
  vHwlVariantLinkFront(hw, v);
  return v;
}

// Builds into the default variant unless it already holds this key's program.
HRESULT dUseDefault(D3dContext* c, PsObject* ps, const ULONG* key) {
  Hwl8PsHw* hw = pHwl8Ps(ps);
  // Set before the compile, so the default variant is current even when the compile fails. The
  // program is reused only if it has memory and the whole key is identical.
  hw->pCurrent = &hw->Default;
  if (hw->Default.Program.Mem.ulState && std::memcmp(hw->Default.aulKey, key, sizeof(hw->Default.aulKey)) == 0)
    return S_OK;
  return lHwl8CompilePixelVariant(c, ps, key, &hw->Default);
}

}  // namespace

void vHwl8RemovePixelVariant(D3dContext* c, Hwl8PixelVariant* v) {
  Hwl8PsHw* hw = pHwl8Ps(v->pShader);
  if (HashCache* cache = pCache(c)) vHashCacheRemove(v->aulKey, cache, c->pDevice);
  // A record the cache no longer held is released here, so the list always empties.
  if (hw->pListHead == v || v->pPrev || v->pNext) vHwl8DestroyPixelVariant(c->pDevice, c, v);
}

HRESULT dHwl8CreatePixelVariantCache(D3dContext* context) {
  HwlContextState* s = pHwl8State(context);
  if (!s) return E_FAIL;
  // The cache calls vHwl8DestroyPixelVariant with this context as its second argument, and that
  // function casts it back to D3dContext, so no other pointer may be passed here.
  HashCacheCreate create{HASH_CACHE_MOVE_ON_HIT | HASH_CACHE_LIMITED, HASH_KIND_JENKINS, HWL8_PS_KEY_WORDS,
                         HWL8_PS_VARIANT_CACHE_LIMIT, 1, HASH_CACHE_MIN_LOG2, vHwl8DestroyPixelVariant, context};
  s->pPixelVariants = pHashCacheCreate(&create, context->pDevice);
  return s->pPixelVariants ? S_OK : E_OUTOFMEMORY;
}

void vHwl8PixelVariantCacheDestroy(D3dContext* context, HashCache* cache) {
  if (cache) vHashCacheDestroy(cache, context->pDevice);
}

// Creates the shader's pool on first need and may be called repeatedly. It refuses when the
// context has no variant cache, which keeps the caller from setting flags that lead to a cache
// lookup.
BOOL bHwl8CreatePixelVariantList(D3dContext* context, PsObject* ps) {
  Hwl8PsHw* hw = pHwl8Ps(ps);
  if (hw->pVariantPool) return TRUE;
  if (!pCache(context)) return FALSE;
  hw->pVariantPool = static_cast<ObjPool*>(
      pPoolCreate(sizeof(Hwl8PixelVariant), 0, 0, ulSettingOf(context->pDevice, SET_HeavyValidation)));
  return hw->pVariantPool ? TRUE : FALSE;
}

void vHwl8DestroyPixelVariant(PVOID, PVOID context, PVOID value) {
  auto* c = static_cast<D3dContext*>(context);
  auto* v = static_cast<Hwl8PixelVariant*>(value);
  PsObject* ps = v->pShader;
  Hwl8PsHw* hw = pHwl8Ps(ps);
  vHwl8FinishCompile(c, &v->Program);
  // The system copy is freed separately only when the program block is not itself marked as system
  // memory.
  if (v->Program.pvSystemCopy && !(v->Program.Mem.ulState & MEMBLOCK_SYSTEM)) EngFreeMem(v->Program.pvSystemCopy);
  const CmdBuf* cur = pCmdBufCurrent(c->pDevice);
  vHwFreeMemBlock(&v->Program.Mem, c->pDevice, cur ? cur->ulFence : 0);
  vHwlVariantUnlink(hw, v);
  // The shader and the context may both still point at this record, so both are moved to the
  // default variant before the record returns to the pool.
  if (hw->pCurrent == v) hw->pCurrent = &hw->Default;
  if (HwlContextState* s = pHwl8State(c); s && s->pBoundPixelProgram == &v->Program)
    s->pBoundPixelProgram = &hw->Default.Program;
  pPoolFree(hw->pVariantPool, v);
}

// Chooses the program for a key and writes the handle into that key. The variant flags stay on the
// shader between calls, so once a non-default state has been seen, later plain states go through
// the cache too.
HRESULT dHwl8SelectPixelVariant(D3dContext* c, PsObject* ps, ULONG* key) {
  Hwl8PsHw* hw = pHwl8Ps(ps);
  HwlContextState* s = pHwl8State(c);
  ULONG& flags = hw->ulVariantFlags;
  const bool boolOpt = c->Settings.ulBoolConstOpt != 0;
  const bool many = (flags & HWL8_PSV_MANY) != 0;
  HRESULT status = S_OK;
  // 1-2. which parts the key carries
  if ((boolOpt && many && ps->ulAppBoolMask) || (flags & HWL8_PSV_SPECIALISE)) {
    if (bHwl8CreatePixelVariantList(c, ps)) {
      if (boolOpt && many) flags |= HWL8_PSV_BOOLS;
      if ((flags & HWL8_PSV_SPECIALISE) && !(flags & HWL8_PSV_NO_CONSTS)) flags |= HWL8_PSV_CONSTS;
    }
  }
  if ((key[1] == 1 || !bHwlKeyWordsZero(key, {9, 10, 11, 12, 13})) && bHwl8CreatePixelVariantList(c, ps))
    flags |= HWL8_PSV_NON_DEFAULT;
  const ULONG parts = HWL8_PSV_BOOLS | HWL8_PSV_CONSTS | HWL8_PSV_NON_DEFAULT;
  if (!(flags & parts)) {
    status = dUseDefault(c, ps, key);
  } else {
    // 4. a cached variant
    key[0] = ps->ulHandle;
    // The cache serves the context's pixel shaders together, so word 0 carries the shader's handle
    // to keep their keys apart. Word 7 is cleared so that it cannot split otherwise equal keys.
    key[7] = 0;
    if (auto* hit = static_cast<Hwl8PixelVariant*>(pHashCacheFind(key, pCache(c), c->pDevice))) {
      hw->pCurrent = hit;
      vHwlVariantTouch(hw, hit);
    } else {
      // 5. the reduced key's choice serves this draw while the full variant is made
      Hwl8PixelVariant* reduced = nullptr;
      if (key[14] || (flags & HWL8_PSV_CONSTS)) {
        ULONG rk[HWL8_PS_KEY_WORDS];
        std::memcpy(rk, key, sizeof(rk));
        // Removes the booleans and constants, leaving a key that more draws can share.
        rk[14] = rk[15] = 0;
        std::memset(&rk[kKeyRowsFirst], 0, (HWL8_PS_KEY_WORDS - kKeyRowsFirst) * sizeof(ULONG));
        reduced = static_cast<Hwl8PixelVariant*>(pHashCacheFind(rk, pCache(c), c->pDevice));
        if (!reduced) {
          HRESULT ignored = S_OK;
          // If the remaining state words are zero too, the default program can serve and no
          // reduced variant is built. A failed build leaves reduced null without touching the
          // returned status.
          reduced = bHwlKeyWordsZero(key, {3, 5, 6, 9, 10, 11, 12, 13}) ? &hw->Default : pMakeVariant(c, ps, rk, &ignored);
        }
      }
      if (hw->ulVariantCount >= hw->ulVariantLimit) {
        // Constant specialisation goes for good: every variant of the shader is dropped.
        const bool giveUp = (flags & HWL8_PSV_CONSTS) != 0;
        reduced = pHwlVariantLimitStep(hw, reduced, &hw->Default, giveUp,
                                       [&](Hwl8PixelVariant* v) { vHwl8RemovePixelVariant(c, v); });
        if (giveUp) {
          // HWL8_PSV_NO_CONSTS stops the flag step at the top from turning constants on again at
          // the next call.
          flags = (flags & ~(HWL8_PSV_SPECIALISE | HWL8_PSV_CONSTS)) | HWL8_PSV_NO_CONSTS;
          hw->ulVariantCount = 0;
          std::memset(&key[kKeyRowsFirst], 0, (HWL8_PS_KEY_WORDS - kKeyRowsFirst) * sizeof(ULONG));
        }
      }
      Hwl8PixelVariant* made = nullptr;
      // Giving up constants may have cleared the last part flag, in which case the default variant
      // is built for the key instead.
      if (flags & parts) {
        made = pMakeVariant(c, ps, key, &status);
        if (!made) made = &hw->Default;
      } else {
        status = dUseDefault(c, ps, key);
        made = &hw->Default;
      }
      // The full variant is already in the cache. With the reduced one current, the next
      // validation sees a key mismatch and picks the full one up from there.
      hw->pCurrent = reduced ? reduced : made;
    }
  }
  c->ulStageDirtyMask |= 0x80000000;
  if (s) {
    s->ulGroupDirty |= 0xC0;
    // The bound program changes only if this shader is the current one; otherwise just its own
    // choice is updated.
    if (s->pCurrentPs == ps) s->pBoundPixelProgram = &hw->pCurrent->Program;
  }
  return status;
}

// ---- the key of the current state ----

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {
constexpr ULONG RS_FOGENABLE = 28, RS_FOGTABLEMODE = 35, RS_SRGBWRITEENABLE = 194;
// Eight rows of five words occupy key words 16 to 55, so HWL8_PS_KEY_WORDS must cover them.
constexpr ULONG kKeyRowWords = 5, kKeyMaxRows = 8;
ULONG ulVersionWord(const PsObject* ps) { return ps->ulVersion & 0xFFFF; }
}  // namespace

// Fills the key from the current state and returns TRUE when the current variant already fits it,
// so that no new selection is needed.
BOOL bHwl8BuildPixelProgramKey(ULONG* key, PsObject* ps, D3dContext* c) {
  // Unused words must be zero, since whole keys are hashed and compared.
  std::memset(key, 0, HWL8_PS_KEY_WORDS * sizeof(ULONG));
  Hwl8PsHw* hw = pHwl8Ps(ps);
  const HwlContextState* s = pHwl8State(c);
  const ULONG version = ulVersionWord(ps);
  // Pixel shaders from version 3.0 on compute fog themselves, so fog state would only multiply
  // their variants.
  if (version < 0x300 && ulGetRenderState(c, RS_FOGENABLE)) {
    key[1] = ulGetRenderState(c, RS_FOGENABLE);
    key[2] = s && s->bFogLinearize && ulGetRenderState(c, RS_SRGBWRITEENABLE) ? 1 : 0;
    key[3] = ulGetRenderState(c, RS_FOGTABLEMODE);
    key[4] = c->fNearW == 1.0f && c->fFarW == 1.0f ? 0 : 1;
  }
  if (version < 0x104) {
    const ULONG stages = hw->ulStageCount < D3D_STAGES ? hw->ulStageCount : D3D_STAGES;
    for (ULONG i = 0; i < stages; ++i)
      if (c->aulStage[i][TSS_FLAGS] & 0x100) key[5] |= 1u << i;
  }
  if (version < 0x200 || c->ulAppId == 143) key[6] = ulHwlTextureFlagMask(c, hw->ulSamplerCount);
  // Dword 9 stays 0: the front end keeps no target-state word nor alpha-sharpen word to gate it.
  // Dwords 12-13 are the target-kind masks, whose change makes validation look the variant up again.
  if (s) {
    key[10] = s->ulCompareMask;
    key[11] = s->ulSurfFlagMask & hw->ulSamplerMask;
    key[12] = s->aulTargetMask[0];
    key[13] = s->aulTargetMask[1];
  }
  if (hw->ulVariantFlags & HWL8_PSV_BOOLS) {
    for (ULONG i = 0; i < 16; ++i)
      if ((ps->ulAppBoolMask >> i & 1) && c->aulPixelBool[i]) key[14] |= 1u << i;
  }
  if ((hw->ulVariantFlags & HWL8_PSV_CONSTS) && c->Consts.paulPixelFloat) {
    const ULONG mask = hw->Default.ulSpecMask;
    ULONG n = 0;
    // Takes the lowest-numbered constants in the mask, at most eight, and skips those beyond the
    // context's count. A mask of 0x22 puts constants 1 and 5 at words 16 and 21, headed 0x10000
    // and 0x50000, and sets word 15 to 2.
    for (ULONG k = 0; k < 32 && n < kKeyMaxRows; ++k) {
      if (!(mask >> k & 1) || k >= c->Consts.ulPixelFloatCount) continue;
      ULONG* row = &key[kKeyRowsFirst + kKeyRowWords * n++];
      row[0] = k << 16;
      // Copies raw bits, so 0.0 and -0.0 count as different values.
      std::memcpy(&row[1], c->Consts.paulPixelFloat[k], 4 * sizeof(ULONG));
    }
    key[15] = n;
  }
  const Hwl8PixelVariant* v = hw->pCurrent;
  if (!v) return FALSE;
  // Words 0 and 7 are left out because dHwl8SelectPixelVariant fills them in later, and word 6
  // because it gets a looser test at the end.
  for (ULONG w : {1u, 2u, 3u, 4u, 5u, 9u, 10u, 11u, 12u, 13u, 14u})
    if (key[w] != v->aulKey[w]) return FALSE;
  if (std::memcmp(&key[kKeyRowsFirst], &v->aulKey[kKeyRowsFirst], (HWL8_PS_KEY_WORDS - kKeyRowsFirst) * 4)) return FALSE;
  // A difference in word 6 counts only for samplers set in both of the variant's masks. A
  // difference of 6 with masks 3 and 2 leaves bit 1, so the variant does not fit.
  return ((key[6] ^ v->aulKey[6]) & v->ulSamplerMask & v->ulCubeMask) == 0 ? TRUE : FALSE;
}

// Validation: the bound shader's variant for the state at hand.
void vHwl8SelectPixelVariant(D3dContext* context, HwlContextState* state) {
  PsObject* ps = state->pCurrentPs;
  if (!ps || !context->bPixelShaderInUse) return;
  ULONG key[HWL8_PS_KEY_WORDS];
  if (bHwl8BuildPixelProgramKey(key, ps, context)) return;
  // The status is dropped: after a failed build, drawing goes on with the reduced or default
  // variant that was made current.
  dHwl8SelectPixelVariant(context, ps, key);
}
