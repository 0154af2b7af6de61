// Family-6 fixed-function pixel programs: the 16-word key of the texture-stage state, and the
// context's cache of at most 100 programs, the least recently used evicted first.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_surfaces.h"
#include "ddi/ddraw_surface.h"
#include "hwl/ff_constant_groups.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"
#include "hwl6/shaders.h"
#include "il/il_buffer.h"
#include "il/il_fixed_pixel.h"
#include "win/status.h"

// Gives a context the pixel program that does the work of its fixed-function texture stages.
// dHwl6SelectFfPixelProgram packs the stage and render state into a key and looks it up in the
// cache. On a miss it generates IL in the context's first buffer, compiles it into a new entry and
// adds that under the key; hit or miss, it then binds the program. State that changes the
// generated code has to be in the key, or two different states would share one program. vRelease
// is the callback through which the shared cache helpers let an entry go.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kNoRecord = MakeDdHresult(0x17C);
constexpr ULONG RS_FOGENABLE = 28, RS_SPECULARENABLE = 29, RS_FOGTABLEMODE = 35, RS_FOGVERTEXMODE = 140;
constexpr ULONG kColorOpDisable = 1, kStages = 8;
constexpr ULONG kFourccGrgb = 0x42475247, kFourccRgbg = 0x47424752;

const SurfRecord* pStageSurface(const D3dContext* c, ULONG stage) {
  return reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[stage][SS_TEXTURE]));
}

// Fog mode 1, 2 when the fog is blended in the program, 3 for table and vertex fog together.
ULONG ulFfFogMode(const D3dContext* c, ULONG stagesInUse) {
  if (!ulGetRenderState(c, RS_FOGENABLE)) return 0;
  // This test comes before the settings are looked at, so table and vertex fog together give 3
  // even when blending is forced or the stage count is over the limit.
  if (ulGetRenderState(c, RS_FOGTABLEMODE) && ulGetRenderState(c, RS_FOGVERTEXMODE)) return 3;
  const Hwl6Settings* t = pHwl6Settings(c->pDevice);
  // With a limit word of 4, five stages in use give 2 and four give 1, unless blending is forced.
  // A device without a settings record gets 1.
  if (t && (t->ulForceFogBlendInPS || stagesInUse > t->aulChipWord[0])) return 2;
  return 1;
}

// A program leaving the cache: its code after the current buffer, and no longer the bound one.
void vRelease(DeviceRecord* d, PVOID record, PVOID user) {
  auto* e = static_cast<Hwl6FfProgram*>(record);
  const CmdBuf* cur = pCmdBufCurrent(d);
  // The free carries the current buffer's fence because commands recorded there may still run this
  // code.
  vHwFreeMemBlock(&e->Record.Program.Mem, d, cur ? cur->ulFence : 0);
  // The bound pointer leads into the entry itself, so it would dangle once the entry is gone. The
  // user pointer may be null.
  if (auto* s = static_cast<Hwl6ContextState*>(user); s && s->pBoundPixelProgram == &e->Record.Program)
    s->pBoundPixelProgram = nullptr;
}

// The same descriptor goes to init, new, add, discard and teardown, so entry size, key length and
// release callback agree across the whole life of an entry.
const HwlFfCacheFamily kFamily6 = {
    sizeof(Hwl6FfProgram), HWL6_FF_KEY_WORDS, HWL6_FF_CACHE_LIMIT,
    {HASH_CACHE_MOVE_ON_HIT, 1, HWL6_FF_KEY_WORDS, HWL6_FF_CACHE_LIMIT, 0, 10, nullptr, nullptr}, vRelease};

}  // namespace

void vHwl6FfPixelKey(ULONG* key, D3dContext* c) {
  // Words of unused stages must be zero, or equal states would get different keys.
  std::memset(key, 0, HWL6_FF_KEY_WORDS * sizeof(ULONG));
  ULONG stages = 0;
  for (; stages < kStages; ++stages) {
    const ULONG* st = c->aulStage[stages];
    // The first disabled stage ends the chain. With stages 0 and 1 active and 2 disabled, words 0
    // to 3 are filled and the count is 2.
    if (st[TSS_COLOR_OP] == kColorOpDisable) break;
    const SurfRecord* surface = pStageSurface(c, stages);
    const ULONG fourcc = surface && (surface->PixelFormat.dwFlags & DDPF_FOURCC) ? surface->PixelFormat.dwFourCC : 0;
    // Each field is masked to its width so that it cannot spill into the next. An op of 4 with a
    // first argument of 2 gives 4 | 2 << 5 = 68. Bit 27 is left free for the specular flag set
    // after the loop.
    key[2 * stages] = (st[TSS_COLOR_OP] & 0x1F) | (st[TSS_COLOR_ARG1] & 0x3F) << 5 |
                      (st[TSS_COLOR_ARG2] & 0x3F) << 11 | (st[TSS_COLOR_ARG0] & 0x3F) << 17 |
                      (st[TSS_RESULT_ARG] & 7) << 23 | (surface ? 1u << 26 : 0) |
                      ((st[TSS_FLAGS] & 0x100) ? 1u << 28 : 0) |
                      (fourcc == kFourccGrgb || fourcc == kFourccRgbg ? 1u << 31 : 0);
    key[2 * stages + 1] = (st[TSS_ALPHA_OP] & 0x1F) | (st[TSS_ALPHA_ARG1] & 0x3F) << 5 |
                          (st[TSS_ALPHA_ARG2] & 0x3F) << 11 | (st[TSS_ALPHA_ARG0] & 0x3F) << 17;
  }
  if (ulGetRenderState(c, RS_SPECULARENABLE)) key[0] |= 1u << 27;
  // The fog mode depends on the final stage count, so it is added after the loop. The alpha fields
  // end at bit 22, which leaves bits 25 and 26 free for it.
  key[1] |= (ulFfFogMode(c, stages) & 3) << 25;
}

PVOID pHwl6FfCacheCreate(DeviceRecord* d) {
  auto* cache = static_cast<Hwl6FfCache*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6FfCache), MakePoolTag("DZYN")));
  if (!cache) return nullptr;
  cache->ulChip = ulChipCode(d);
  if (!bHwlFfCacheInit(cache, d, kFamily6, 0)) {
    EngFreeMem(cache);
    return nullptr;
  }
  return cache;
}

void vHwl6FfCacheDestroy(DeviceRecord* d, PVOID p) {
  auto* cache = static_cast<Hwl6FfCache*>(p);
  if (!cache) return;
  vHwlFfCacheTeardown(cache, d, kFamily6);
  EngFreeMem(cache);
}

HRESULT dHwl6SelectFfPixelProgram(D3dContext* c, Hwl6ContextState* s) {
  auto* cache = s ? static_cast<Hwl6FfCache*>(s->pFfPixelCache) : nullptr;
  if (!cache) return kNoRecord;
  DeviceRecord* d = c->pDevice;
  ULONG key[HWL6_FF_KEY_WORDS];
  vHwl6FfPixelKey(key, c);
  auto* e = static_cast<Hwl6FfProgram*>(pHwlFfCacheFind(cache, d, key));
  if (!e) {
    e = static_cast<Hwl6FfProgram*>(pHwlFfCacheNew(cache, d, kFamily6, s));
    if (!e) return kNoRecord;
    const ULONG fog = (key[1] >> 25) & 3;
    IlFfPsOptions o{};
    // Mode 1 reaches the key and the compiler but puts no fog into the IL. Mode 2 turns fog on
    // with option 0, mode 3 turns it on as linear.
    o.bFog = fog >= 2;
    o.ulFogMode = fog == 3 ? ILFF_FOG_LINEAR : 0;
    o.ulFogParamConst = 250;
    o.ulFogColorConst = 251;
    vHwlFfPlaceOptions(s->FfConsts.aulPlacement, &o);
    IlFfPsInput in{};
    in.paulStage = c->aulStage;
    for (ULONG k = 0; k < kStages; ++k) {
      const SurfRecord* surface = pStageSurface(c, k);
      in.aTexture[k].bBound = surface != nullptr;
      in.aTexture[k].ulFourcc = surface && (surface->PixelFormat.dwFlags & DDPF_FOURCC) ? surface->PixelFormat.dwFourCC : 0;
    }
    in.bSpecularAdd = ulGetRenderState(c, RS_SPECULARENABLE) ? 1 : 0;
    IlTokenBuffer* il = &c->aIlBuffers[0];
    // The front end's IL buffer: a context without one has nowhere to generate the program.
    if (!il->pBegin) {
      vHwlFfCacheDiscard(cache, d, kFamily6, e, s);
      return kInternalError;
    }
    vIlBuildFixedPixelShader(&in, kStages, &o, il);
    e->Record.ulFogMode = fog;
    PsObject* ps = reinterpret_cast<PsObject*>(e->abShader);
    e->Record.pShader = ps;
    // The length is passed in bytes, four for each token. An empty token buffer counts as a
    // failure, and the entry, not yet in the cache, is discarded.
    if (!il->cUsed || !bHwl6CompilePixelProgram(c, static_cast<Hwl6CompilerBinding*>(s->pMainBinding), ps,
                                                &e->Record.Program, &e->Record.Compiled, il->pBegin, il->cUsed * 4,
                                                nullptr, 0, nullptr, 0, fog, FALSE)) {
      vHwlFfCacheDiscard(cache, d, kFamily6, e, s);
      return kInternalError;
    }
    if (!bHwlFfCacheAdd(cache, d, kFamily6, e, key, s)) return kInternalError;
  }
  // Both pointers lead into the cache entry, so they hold only as long as the entry stays cached.
  s->pBoundPixelProgram = &e->Record.Program;
  s->pCurrentPs = reinterpret_cast<PsObject*>(e->abShader);
  s->ulGroupDirty |= 0x6;
  c->ulStageDirtyMask |= 0x80000000u;
  return S_OK;
}
