// Family-8 fixed-function pixel programs: the 16-dword key of the texture stages and fog, and the
// context's cache of at most 100 compiled programs in creation order.
#include <cstring>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_surfaces.h"
#include "ddi/ddraw_surface.h"
#include "hwl/ff_constant_groups.h"
#include "hwl8/context_state.h"
#include "hwl8/shaders.h"
#include "il/il_fixed_pixel.h"
#include "validate_parts.h"
#include "win/status.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr ULONG RS_FOGENABLE = 28, RS_SPECULARENABLE = 29, RS_FOGTABLEMODE = 35, RS_COLORKEYENABLE = 41,
                RS_SRGBWRITEENABLE = 194;
constexpr ULONG kAlphaOpFromTexture = 0x7FFFFFFF;

const TexRecord* pBoundTexture(const D3dContext* c, ULONG stage) {
  const auto* s = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[stage][SS_TEXTURE]));
  return s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
}
constexpr ULONG kColorOpDisable = 1;
constexpr ULONG kFfStages = 8;

// The w range the runtime sent last is 1.0 at both ends.
bool bAffineW(const D3dContext* c) { return c->fNearW == 1.0f && c->fFarW == 1.0f; }

// A program leaving the cache: its code block after the current buffer.
void vRelease(DeviceRecord* d, PVOID record, PVOID) {
  const CmdBuf* cur = pCmdBufCurrent(d);
  vHwFreeMemBlock(&static_cast<Hwl8FfPixelProgram*>(record)->Variant.Program.Mem, d, cur ? cur->ulFence : 0);
}

}  // namespace

const HwlFfCacheFamily kHwl8FfCacheFamily = {sizeof(Hwl8FfPixelProgram), HWL8_FF_KEY_WORDS, HWL8_FF_CACHE_LIMIT,
                                             {2, HASH_KIND_JENKINS, HWL8_FF_KEY_WORDS, 0, 0, 10, nullptr, nullptr},
                                             vRelease};

void vHwl8BuildFfPixelKey(D3dContext* c, ULONG* key) {
  std::memset(key, 0, HWL8_FF_KEY_WORDS * sizeof(ULONG));
  for (ULONG s = 0; s < kFfStages; ++s) {
    const ULONG* st = c->aulStage[s];
    if (st[TSS_COLOR_OP] == kColorOpDisable) break;
    const bool bound = c->aulSampler[s][SS_TEXTURE] != 0;
    const TexRecord* tex = pBoundTexture(c, s);
    const ULONG texFlags = tex ? tex->ulFlags : 0;
    key[2 * s] = (st[TSS_COLOR_OP] & 0x1F) | (st[TSS_COLOR_ARG0] & 0x3F) << 5 | (st[TSS_COLOR_ARG1] & 0x3F) << 11 |
                 (st[TSS_COLOR_ARG2] & 0x3F) << 17 | (st[TSS_RESULT_ARG] & 7) << 23 | (bound ? 1u << 26 : 0) |
                 ((st[TSS_FLAGS] & 0x100) ? 1u << 28 : 0) | ((texFlags & TEX_FLAG_CUBE) ? 1u << 29 : 0) |
                 ((texFlags & TEX_FLAG_COLOR_KEY) && ulGetRenderState(c, RS_COLORKEYENABLE) ? 1u << 30 : 0);
    key[2 * s + 1] = (st[TSS_ALPHA_OP] & 0x1F) | (st[TSS_ALPHA_ARG0] & 0x3F) << 5 | (st[TSS_ALPHA_ARG1] & 0x3F) << 11 |
                     (st[TSS_ALPHA_ARG2] & 0x3F) << 17;
  }
  const ULONG fog = ulGetRenderState(c, RS_FOGENABLE) ? 1 : 0;
  const HwlContextState* s = pHwl8State(c);
  key[0] |= ulGetRenderState(c, RS_SPECULARENABLE) ? 1u << 27 : 0;
  key[1] |= fog << 25 | (ulGetRenderState(c, RS_FOGTABLEMODE) & 3) << 26 | (bAffineW(c) ? 0 : 1u << 28);
  if (fog && s && s->bFogLinearize && ulGetRenderState(c, RS_SRGBWRITEENABLE)) key[1] |= 1u << 29;
  const TexRecord* t0 = pBoundTexture(c, 0);
  if (c->aulStage[0][TSS_ALPHA_OP] == kAlphaOpFromTexture && t0 && (t0->ulFlags & TEX_FLAG_ALPHA)) key[1] |= 1u << 23;
  // Word 1 bits 30-31 (the alpha-sharpen mode) stay 0, as the shader key's dword 9: the front end
  // keeps neither the target-state word nor the alpha-sharpen word that gate them.
}

// The key's fog bits: enable (0), table mode (1-2), a w range that is not affine (3), linearised (4).
// Table fog is computed from the position's z, or its w when the w range is not affine.
// The cache's placement words are in the shared group order.
static_assert(ULONG{FFC_BUMP} == ULONG{FFG_BUMP} && ULONG{FFC_LUMINANCE} == ULONG{FFG_LUMINANCE} &&
              ULONG{FFC_STAGE} == ULONG{FFG_STAGE} && ULONG{FFC_TEXTURE_FACTOR} == ULONG{FFG_TEXFACTOR} &&
              ULONG{FFC_COLOR_KEY} == ULONG{FFG_KEY});
static void vHwl8FfPixelOptions(const D3dContext* c, const ULONG* key, IlFfPsOptions* o) {
  if (const HwlContextState* s = pHwl8State(c); s && s->pFfPixelCache) vHwlFfPlaceOptions(s->pFfPixelCache->aulPlacement, o);
  const ULONG fog = (key[1] >> 25) & 0x1F, table = (fog >> 1) & 3;
  o->bFog = fog & 1;
  o->bFogFromPosition = table != 0;
  o->ulFogMode = table;
  o->ulFogPositionComponent = bAffineW(c) ? 2 : 3;
  o->ulFogParamConst = 224;
  o->ulFogColorConst = 225;
  o->bFogCurve = (fog >> 4) & 1;
}

static void vHwl8FfPixelInput(const D3dContext* c, IlFfPsInput* in) {
  in->paulStage = c->aulStage;
  for (ULONG s = 0; s < kFfStages; ++s) {
    const auto* surface = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[s][SS_TEXTURE]));
    const TexRecord* tex = pBoundTexture(c, s);
    in->aTexture[s].bBound = surface != nullptr;
    in->aTexture[s].ulFlags = tex ? tex->ulFlags : 0;
    in->aTexture[s].ulFourcc = surface && (surface->PixelFormat.dwFlags & DDPF_FOURCC) ? surface->PixelFormat.dwFourCC : 0;
  }
  in->bSpecularAdd = ulGetRenderState(c, RS_SPECULARENABLE) ? 1 : 0;
  in->bColorKey = ulGetRenderState(c, RS_COLORKEYENABLE) ? 1 : 0;
}

HRESULT dHwl8SelectFfPixelProgram(D3dContext* c) {
  HwlContextState* s = pHwl8State(c);
  Hwl8FfPixelCache* cache = s ? s->pFfPixelCache : nullptr;
  if (!cache) return kOutOfVideoMemory;
  DeviceRecord* d = c->pDevice;
  ULONG key[HWL8_FF_KEY_WORDS];
  vHwl8BuildFfPixelKey(c, key);
  auto* e = static_cast<Hwl8FfPixelProgram*>(pHwlFfCacheFind(cache, d, key));
  if (!e) {
    e = static_cast<Hwl8FfPixelProgram*>(pHwlFfCacheNew(cache, d, kHwl8FfCacheFamily, nullptr));
    if (!e) return kOutOfVideoMemory;
    IlFfPsOptions o{};
    vHwl8FfPixelOptions(c, key, &o);
    IlFfPsInput in{};
    vHwl8FfPixelInput(c, &in);
    IlTokenBuffer* il = &c->aIlBuffers[0];
    vIlBuildFixedPixelShader(&in, kFfStages, &o, il);
    // The compile reads a shader object's version and keeps its words; a fixed program has its own.
    std::vector<ULONGLONG> shader(HWL8_PS_OBJECT_BYTES / 8 + 1);
    auto* ps = reinterpret_cast<PsObject*>(shader.data());
    ps->ulVersion = HWL8_FF_PIXEL_VERSION;
    e->Variant.pShader = nullptr;
    if (!il->pBegin || !bHwl8CompilePixelProgram(static_cast<Hwl8CompilerBinding*>(s->pMainBinding), c, ps,
                                                 &e->Variant, il->pBegin, il->cUsed * 4, &e->Variant.Program.Mem,
                                                 nullptr, 0, nullptr, 0, FALSE)) {
      vHwlFfCacheDiscard(cache, d, kHwl8FfCacheFamily, e, nullptr);
      return kInternalError;
    }
    if (!bHwlFfCacheAdd(cache, d, kHwl8FfCacheFamily, e, key, nullptr)) return kOutOfVideoMemory;
  }
  s->pBoundPixelProgram = &e->Variant.Program;
  s->pCurrentPs = nullptr;
  s->ulGroupDirty |= 0xC0;
  c->ulStageDirtyMask |= 0x80000000;
  return S_OK;
}

void vHwl8SelectFfPixelProgram(D3dContext* context, HwlContextState*) { dHwl8SelectFfPixelProgram(context); }
