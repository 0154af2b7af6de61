// Texture-stage and sampler state, and textures bound to samplers by handle: the words as set, the
// effective words after the driver's filter policies, and every dirty bit the hardware layers read.
#include <bit>

#include "core/surf_create.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/rules.h"

namespace {

// Turns texture-stage, sampler and binding calls into context words and dirty bits. Many settings
// have two words, the value as set and the effective value after driver settings, so the effective
// one can be derived again when a shader, texture or related filter changes. Dirtiness has two
// levels: a mask bit names the stage or sampler, and its own word says what changed.
// vTexAnisoPromote reads those words, so it must run while they are still set, and
// vTexFlushForDraw then readies the textures a draw can sample. The remaining functions track
// stale multi-GPU copies and answer mip-chain queries.
constexpr ULONG kDirtyAStageCount = 0x4000000, kDirtyATexCoord = 0x2000000, kDirtyATransformFlags = 0x80;
constexpr ULONG kStageMaskCountMayChange = 0x80000000;
constexpr ULONG kStageDirtyAlpha = 0x1, kStageDirtyColor = 0x2, kStageDirtyTexCoord = 0x4, kStageDirtyFlags = 0x8;
constexpr ULONG kStageDirtyBump = 0x10, kStageDirtyConstant = 0x20;
constexpr ULONG kSsDirtyTexture = 0x1, kSsDirtyTextureRs = 0x2, kSsDirtyAddress = 0x4, kSsDirtyFilters = 0x8;
constexpr ULONG kSsDirtyBorder = 0x10, kSsDirtyState29 = 0x20, kSsDirtyState31 = 0x40;
constexpr ULONG kAlphaOpFromTexture = 0x7FFFFFFF;
constexpr ULONG kAddressClamp = 3, kFilterAniso = 3;
constexpr ULONG kViVertexTextures = 0x8000;
constexpr ULONG kAppFetch4Toggle = 170, kAppNoLodAdjust1 = 103, kAppNoLodAdjust2 = 247;
// Pixel shader version words compare as plain numbers: 2.0 is 0xFFFF0200 and lies above this,
// while no shader counts as 0 and lies below.
constexpr ULONG kPsVersionNoProjection = 0xFFFF0104;
// Codes that arrive as a LOD bias in sampler state 19: the first switches fetch4 on, the second
// off.
constexpr ULONG kFourccGet4 = MakeFourcc('G', 'E', 'T', '4'), kFourccGet1 = MakeFourcc('G', 'E', 'T', '1');
constexpr ULONG kSurfCapsMipmap = 0x400000;
constexpr ULONG HWL_SLOT_SURFACE_NOTIFY = 26;
constexpr ULONG HWL_SLOT_RELEASE_SHADER_RESOURCES = 48;
constexpr ULONG kMgpuUpdateFlag = 0x1;

const TexRecord* pTexOf(const SurfRecord* s) { return s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr; }
// False for no surface and for one without a texture record.
bool bIsCube(const SurfRecord* s) {
  const TexRecord* t = pTexOf(s);
  return t && (t->ulFlags & TEX_FLAG_CUBE);
}

// The per-sampler dirty word of a sampler block (pixel samplers, the displacement sampler, vertex samplers).
ULONG& ulSamplerDirty(D3dContext* ctx, ULONG block) {
  // Blocks 0 to 15 are the pixel samplers, 16 the displacement sampler and 17 upward the vertex
  // samplers. D3D_SAMPLER_NONE must be filtered out before this is called, since it would index
  // outside the arrays.
  if (block < 16) return ctx->aulSamplerDirty[block];
  if (block == 16) return ctx->ulDisplacementDirty;
  return ctx->aulVertexSamplerDirty[block - 17];
}

// Block 16 has no bit in either mask; its dirty word alone carries the change.
void vMarkSampler(D3dContext* ctx, ULONG block, ULONG dirty) {
  if (block < 16) {
    ctx->ulSamplerDirtyMask |= 1u << block;
  } else if (block > 16) {
    ctx->ulVertexSamplerDirtyMask |= 1u << (block - 17);
  }
  ulSamplerDirty(ctx, block) |= dirty;
}

ULONG ulSet(const D3dContext* ctx, SettingWord w) { return ulD3dSetting(ctx->pDevice, w); }

ULONG ulPsVersion(const D3dContext* ctx) {
  const auto* ps = static_cast<const PsObject*>(ctx->pCurrentPixelShader);
  return ps ? ps->ulVersion : 0;
}

// Sets only the stage's own dirty word. The caller must also set the stage's bit in
// ulStageDirtyMask, as vTssSet does at its end.
void vStageSet(D3dContext* ctx, ULONG stage, ULONG word, ULONG value, ULONG dirty) {
  ctx->aulStage[stage][word] = value;
  ctx->aulStageDirty[stage] |= dirty;
}

ULONG ulFixArgument(ULONG stage, ULONG v, bool limit) {
  // With the limit on, an argument with an unknown source or bits beyond the modifiers becomes 2,
  // the texture.
  if (limit && (v >= 64 || (v & 0xF) > 6)) v = 2;
  // Stage 0 has no previous result, so "current" (1) becomes "diffuse" (0) while the modifier bits
  // stay: 0x11 turns into 0x10.
  if (stage == 0 && (v & 0xF) == 1) v &= ~0xFu;
  return v;
}

void vRefreshTransformFlags(D3dContext* ctx, ULONG stage) {
  // Starts from the word as set, so the projection bit comes back once a shader below version 1.4,
  // or none, is current.
  ULONG flags = ctx->aulStage[stage][TSS_FLAGS_AS_SET];
  if (ulPsVersion(ctx) >= kPsVersionNoProjection) flags &= ~0x100u;
  // An unchanged result leaves the dirty bits alone.
  if (flags == ctx->aulStage[stage][TSS_FLAGS]) return;
  ctx->aulStage[stage][TSS_FLAGS] = flags;
  ctx->ulDirtyA |= kDirtyATransformFlags;
  ctx->ulStageDirtyMask |= 1u << stage;
  ctx->aulStageDirty[stage] |= kStageDirtyFlags;
}

}  // namespace

// The sampler word holds the record's address as a 32-bit number, so records must live at
// addresses that fit; 0 reads back as null.
SurfRecord* pBound(const D3dContext* ctx, ULONG block) {
  return reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(ctx->aulSampler[block][SS_TEXTURE]));
}

void vHwlReleaseShaderResources(D3dContext* ctx, PVOID shader) {
  using PFN_RELEASE = HRESULT(APIENTRY*)(D3dContext*, ULONG, PVOID);
  // The layer may leave this slot empty, and then nothing is done.
  if (auto release = pfnHwlSlot<PFN_RELEASE>(ctx->pDevice, HWL_SLOT_RELEASE_SHADER_RESOURCES)) release(ctx, 0, shader);
}

// A pixel shader change across version 1.4 re-derives every stage's effective flags.
void vTssRederiveStages(D3dContext* ctx) {
  for (ULONG stage = 0; stage < D3D_STAGES; ++stage) {
    vRefreshTransformFlags(ctx, stage);
    // Marked even when the effective flags did not change, unlike in vRefreshTransformFlags.
    ctx->ulStageDirtyMask |= 1u << stage;
    ctx->aulStageDirty[stage] |= kStageDirtyFlags;
  }
}

namespace {
bool bForced(const D3dContext* ctx, bool mag) { return ulSet(ctx, mag ? SET_ForceMagFilter : SET_ForceMinFilter) != 0; }

// The magnification or minification binding of a pixel sampler; the other filter may follow it to
// anisotropic and back.
void vFilterBind(D3dContext* ctx, ULONG block, bool mag, ULONG a) {
  ULONG* w = ctx->aulSampler[block];
  // The filter numbers used here are 0 none, 1 point, 2 linear and 3 anisotropic; a value above 7
  // becomes point.
  if (a > 7) a = 1;
  // Force settings store the filter plus one so that 0 can mean "not forced"; a setting of 3
  // forces linear.
  if (const ULONG force = ulSet(ctx, mag ? SET_ForceMagFilter : SET_ForceMinFilter)) {
    // A degree of 1 turns anisotropic filtering off, and linear is the nearest filter left.
    a = force - 1;
  } else if (ctx->Settings.ulAnisoDegree == 1 && a == kFilterAniso) {
    a = 2;
  }
  const ULONG self = mag ? SS_MAG_FILTER : SS_MIN_FILTER, other = mag ? SS_MIN_FILTER : SS_MAG_FILTER;
  if (ulSet(ctx, SET_BindMinMagAniso)) {
    // The request is kept apart from the effective word, because the other filter may overwrite
    // the latter and must be able to undo that.
    w[mag ? SS_MAG_REQUESTED : SS_MIN_REQUESTED] = a;
    const ULONG otherRequested = w[mag ? SS_MIN_REQUESTED : SS_MAG_REQUESTED];
    const bool mip = w[SS_MIP_FILTER_SET] != 0;
    // With mipmapping on, an anisotropic request lifts the other filter too, unless that one is
    // forced.
    if (a == kFilterAniso && mip) {
      if (!bForced(ctx, !mag)) w[other] = kFilterAniso;
    } else {
      // Otherwise the other filter returns to its own request, which may in turn lift this one.
      // With both requests linear, setting minification to 3 makes both 3, and setting it back to
      // 2 makes both 2 again.
      w[other] = otherRequested;
      if (otherRequested == kFilterAniso && mip && !bForced(ctx, mag)) a = kFilterAniso;
    }
  }
  w[self] = a;
}

}  // namespace

// Derives the effective mip filter from m. It reads the minification filter and SS_MIP_FILTER_SET,
// so callers must store both first.
ULONG ulTexMipRule(D3dContext* ctx, ULONG block, ULONG m) {
  ULONG* w = ctx->aulSampler[block];
  const ULONG type = ctx->Settings.ulAnisoType;
  if (type && w[SS_MIN_FILTER] == kFilterAniso && w[SS_MIP_FILTER_SET]) {
    // Under anisotropic minification, type 1 reduces every sampler to point mip filtering, while
    // type 2 keeps linear on sampler 0 and uses point on the others.
    if (type == 1) m = 1;
    if (type == 2) m = block == 0 ? 2 : 1;
  }
  if (const ULONG force = ulSet(ctx, SET_ForceMipFilter)) m = force - 1;
  // Whether the two filters are coupled depends on mipmapping being on, so a change of mip filter
  // has to bind minification again.
  if (ulSet(ctx, SET_BindMinMagAniso)) vFilterBind(ctx, block, false, w[SS_MIN_REQUESTED]);
  return m;
}

namespace {

// Older runtimes number magnification and mip filters differently.
ULONG ulLegacyFilter(ULONG state, ULONG v) {
  if (state == 16) {
    // Old magnification values 3, 4 and 5 become 4, 5 and 3; the last is anisotropic.
    static constexpr ULONG kMag[6] = {0, 1, 2, 4, 5, 3};
    return v >= 1 && v <= 5 ? kMag[v] : v;
  }
  // The old mip numbering starts at 1 for "none", the current one at 0.
  if (state == 18 && v >= 1 && v <= 3) return v - 1;
  return v;
}

FLOAT fLodOffset(const D3dContext* ctx, ULONG sampler) {
  // The setting word holds the bits of a float, and the samplers' settings follow each other in
  // the enumeration from SET_LODAdj00.
  return std::bit_cast<FLOAT>(ulSet(ctx, static_cast<SettingWord>(SET_LODAdj00 + sampler)));
}

void vSetFetch4(D3dContext* ctx, ULONG block, ULONG value) {
  ctx->aulSampler[block][SS_FETCH4] = value;
  // Dirties the texture part, not the filters. The sampler's mask bit is not set here;
  // vSamplerStateSet has set it by then.
  ulSamplerDirty(ctx, block) |= kSsDirtyTexture;
}

// The texture's chain top made valid for this draw: companion resolved, multi-GPU copies refreshed.
void vTexMakeReady(D3dContext* ctx, SurfRecord* texture) {
  if (!texture) return;
  SurfRecord* top = texture->pChainTop ? texture->pChainTop : texture;
  // The work is done on the chain top, because the flags and the companion pointer are read from
  // that record and not from a sublevel.
  if ((top->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && top->pMsaaCompanion) dMsaaResolve(ctx, top->pMsaaCompanion);
  DeviceRecord* device = ctx->pDevice;
  if (bMgpuModeOn(device)) vMgpuSurfSyncForD3d(device, top);
  if (!bMgpuTexNeedsUpdate(device, top)) return;
  using PFN_NOTIFY = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG);
  if (auto notify = pfnHwlSlot<PFN_NOTIFY>(device, HWL_SLOT_SURFACE_NOTIFY)) notify(device, top, 1);
  // Clearing the stale mark after the notification lets the next draw return early. It is cleared
  // even when the layer has no notify slot.
  vMgpuTexClearStale(device, top);
}

}  // namespace

void vTexSetByHandle(ULONG sampler, ULONG handle, D3dContext* ctx) {
  const ULONG block = ulSamplerBlock(sampler);
  if (block == D3D_SAMPLER_NONE) return;
  if (block < 16) ctx->ulSamplerDirtyMask |= 1u << block;
  if (block > 16) ctx->ulVertexSamplerDirtyMask |= 1u << (block - 17);
  SurfRecord* record = pHandleToVidTexture(handle, static_cast<SurfHandleNode*>(ctx->pSurfNode));
  // A NULL-format surface has no texels to sample, so it binds as no texture. The handle is zeroed
  // with it so that both sampler words agree.
  if (record && record->PixelFormat.dwFourCC == FOURCC_NULL && (record->PixelFormat.dwFlags & DDPF_FOURCC)) {
    record = nullptr;
    handle = 0;
  }
  ctx->aulSampler[block][SS_HANDLE] = handle;
  // The table starts with the displacement sampler, so block 16 is entry 0 and the first vertex
  // sampler is entry 1. A stream number out of range means no stream feeds the sampler and nothing
  // needs evaluating again.
  if ((ctx->ulVertexInputDirty & kViVertexTextures) && block >= 16) {
    const BYTE stream = ctx->abVertexTextureStreams[block - 16];
    if (stream < D3D_STREAMS) ctx->Draw.ulVtReevalMask |= 1u << stream;
  }
  vTexBindToSampler(record, sampler, ctx);
}

void vTexBindToSampler(SurfRecord* r, ULONG sampler, D3dContext* ctx) {
  const ULONG block = ulSamplerBlock(sampler);
  // A sampler number without a block changes no sampler state, but the texture still records its
  // owner.
  if (block == D3D_SAMPLER_NONE) {
    if (r) r->pOwnerContext = ctx;
    return;
  }
  ULONG* w = ctx->aulSampler[block];
  // Read before the new record is stored at the end; the tests below compare old with new.
  SurfRecord* old = pBound(ctx, block);
  if (block < 16) {
    const ULONG bit = 1u << block;
    vMarkSampler(ctx, block, kSsDirtyTexture);
    // Cleared for every bind and set again below only for a texture with exactly one level.
    ctx->ulSingleLevelMask &= ~bit;
    // Only going between "no texture" and "some texture" can change how many stages are active;
    // swapping one texture for another does not.
    if ((old == nullptr) != (r == nullptr)) {
      ctx->ulDirtyA |= kDirtyAStageCount;
      ctx->ulStageDirtyMask |= kStageMaskCountMayChange;
      if (block < D3D_STAGES) {
        ctx->ulStageDirtyMask |= bit;
        ctx->aulStageDirty[block] |= kStageDirtyAlpha | kStageDirtyColor;
      }
    }
    // This stage's alpha operation is derived from the bound texture, so any bind has to derive it
    // again.
    if (block < D3D_STAGES && ctx->aulStage[block][TSS_ALPHA_OP] == kAlphaOpFromTexture) {
      ctx->ulStageDirtyMask |= bit;
      ctx->aulStageDirty[block] |= kStageDirtyAlpha;
    }
    if (ulGetRenderState(ctx, 41) || ulGetRenderState(ctx, 144)) ctx->aulSamplerDirty[block] |= kSsDirtyTextureRs;
    // The new record is passed in because the sampler word still names the old one.
    const ULONG level = ulMaxMipLevel(sampler, ctx, r);
    const TexRecord* t = pTexOf(r);
    if (t && t->ulLevelCount == 1) ctx->ulSingleLevelMask |= bit;
    if (level != w[SS_MAX_MIP_LEVEL]) {
      w[SS_MAX_MIP_LEVEL] = level;
      ctx->aulSamplerDirty[block] |= kSsDirtyFilters;
    }
  } else {
    vMarkSampler(ctx, block, kSsDirtyTexture);
  }
  // Acts only when the sampler changes between cube and other textures; going from one cube map to
  // another leaves the clamp in place.
  if (ulSet(ctx, SET_ForceClampOnCubeMap)) {
    const bool was = bIsCube(old), is = bIsCube(r);
    if (is && !was) {
      // Only the effective words are overwritten. The words as set stay and are copied back when a
      // non-cube texture is bound.
      w[SS_ADDRESS_U] = w[SS_ADDRESS_V] = w[SS_ADDRESS_W] = kAddressClamp;
      ulSamplerDirty(ctx, block) |= kSsDirtyAddress;
    } else if (!is && was) {
      w[SS_ADDRESS_U] = w[SS_ADDRESS_U_SET];
      w[SS_ADDRESS_V] = w[SS_ADDRESS_V_SET];
      w[SS_ADDRESS_W] = w[SS_ADDRESS_W_SET];
      ulSamplerDirty(ctx, block) |= kSsDirtyAddress;
    }
  }
  w[SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r));
  if (r) r->pOwnerContext = ctx;
}

void vTssSet(D3dContext* ctx, ULONG stage, ULONG state, ULONG v) {
  // Numbers past the last stage can only be samplers, so the call goes on with its state number
  // unchanged.
  if (stage >= D3D_STAGES) {
    vSamplerStateSet(ctx, stage, state, v);
    return;
  }
  ULONG* s = ctx->aulStage[stage];
  switch (state) {
    case 1:
    case 4: {
      // Stage 0 has no current alpha to blend by, so blending by current alpha (16) becomes
      // blending by diffuse alpha (12).
      if (stage == 0 && v == 16) v = 12;
      const ULONG word = state == 1 ? TSS_COLOR_OP : TSS_ALPHA_OP;
      // Colour operation 1 disables a stage, so only a change to or from 1 can alter the stage
      // count.
      if (state == 1 && (s[word] == 1) != (v == 1)) {
        ctx->ulStageDirtyMask |= kStageMaskCountMayChange;
        ctx->ulDirtyA |= kDirtyAStageCount;
      }
      vStageSet(ctx, stage, word, v, state == 1 ? kStageDirtyColor : kStageDirtyAlpha);
      break;
    }
    case 2: vStageSet(ctx, stage, TSS_COLOR_ARG1, ulFixArgument(stage, v, true), kStageDirtyColor); break;
    case 3: vStageSet(ctx, stage, TSS_COLOR_ARG2, ulFixArgument(stage, v, false), kStageDirtyColor); break;
    case 5: vStageSet(ctx, stage, TSS_ALPHA_ARG1, ulFixArgument(stage, v, true), kStageDirtyAlpha); break;
    case 6: vStageSet(ctx, stage, TSS_ALPHA_ARG2, ulFixArgument(stage, v, false), kStageDirtyAlpha); break;
    case 26: vStageSet(ctx, stage, TSS_COLOR_ARG0, ulFixArgument(stage, v, false), kStageDirtyColor); break;
    case 27: vStageSet(ctx, stage, TSS_ALPHA_ARG0, ulFixArgument(stage, v, false), kStageDirtyAlpha); break;
    case 7:
    case 8:
    case 9:
    // The four states map to consecutive words: state 9 lands in TSS_BUMP00 + 2.
    case 10: vStageSet(ctx, stage, TSS_BUMP00 + state - 7, v, kStageDirtyBump); break;
    case 22:
    case 23: vStageSet(ctx, stage, TSS_LUMINANCE_SCALE + state - 22, v, kStageDirtyBump); break;
    case 11:
      vStageSet(ctx, stage, TSS_TEXCOORD_INDEX, v, kStageDirtyTexCoord);
      ctx->ulDirtyA |= kDirtyATexCoord;
      break;
    case 24:
      // The low three bits are a coordinate count of at most 4, so 5 to 7 become 4 while higher
      // bits such as projection stay: 0x107 is stored as 0x104.
      vStageSet(ctx, stage, TSS_FLAGS_AS_SET, ((v & 4) ? 4 : v & 7) | (v & ~7u), kStageDirtyFlags);
      ctx->ulDirtyA |= kDirtyATransformFlags;
      // Must follow the store, since it derives the effective flags from the word just written.
      vRefreshTransformFlags(ctx, stage);
      break;
    case 28: vStageSet(ctx, stage, TSS_RESULT_ARG, v, kStageDirtyAlpha | kStageDirtyColor); break;
    case 32: vStageSet(ctx, stage, TSS_CONSTANT, v, kStageDirtyConstant); break;
    // Returns early because no stage word changed; the stage's mask bit below belongs to stage
    // states only.
    default: vSamplerStateSet(ctx, stage, state, v); return;
  }
  ctx->ulStageDirtyMask |= 1u << stage;
}

void vSamplerStateSet(D3dContext* ctx, ULONG sampler, ULONG state, ULONG v) {
  const ULONG block = ulSamplerBlock(sampler);
  if (block == D3D_SAMPLER_NONE) return;
  const bool address = state == 12 || state == 13 || state == 14 || state == 25;
  if (address && (v < 1 || v > 5)) return;  // not an address mode: ignored whole
  if (block < 16) ctx->ulSamplerDirtyMask |= 1u << block;
  if (block > 16) ctx->ulVertexSamplerDirtyMask |= 1u << (block - 17);
  // Older interfaces pass the old filter numbers, so they are converted before anything below
  // compares or stores them.
  if (ctx->ulInterfaceVersion <= 3) v = ulLegacyFilter(state, v);
  ULONG* w = ctx->aulSampler[block];
  const bool pixel = block < 16;
  const bool clampCube = ulSet(ctx, SET_ForceClampOnCubeMap) && bIsCube(pBound(ctx, block));
  if (clampCube && address) v = kAddressClamp;
  ULONG& dirty = ulSamplerDirty(ctx, block);
  switch (state) {
    case 12:
      dirty |= kSsDirtyAddress;
      // State 12 sets U and V together and leaves W as it was.
      w[SS_ADDRESS_U] = w[SS_ADDRESS_V] = w[SS_LEGACY_ADDRESS] = w[SS_ADDRESS_U_SET] = w[SS_ADDRESS_V_SET] = v;
      break;
    case 13:
    case 14:
    case 25: {
      dirty |= kSsDirtyAddress;
      // States 13, 14 and 25 give axis 0, 1 and 2; this relies on the U, V and W words being
      // adjacent in both groups.
      const ULONG axis = state == 25 ? 2 : state - 13;
      w[SS_ADDRESS_U + axis] = w[SS_ADDRESS_U_SET + axis] = v;
      break;
    }
    case 15:
      dirty |= kSsDirtyBorder;
      w[SS_BORDER_COLOR] = v;
      break;
    case 16:
      dirty |= kSsDirtyFilters;
      w[SS_MAG_FILTER_SET] = v;
      // Force and anisotropy settings apply to pixel samplers only; the others take the value as
      // given.
      if (pixel) {
        vFilterBind(ctx, block, true, v);
      } else {
        w[SS_MAG_FILTER] = v;
      }
      // For this application the effective magnification filter works as a switch: point turns
      // fetch4 on and linear turns it off.
      if (ctx->ulAppId == kAppFetch4Toggle && (w[SS_MAG_FILTER] == 1 || w[SS_MAG_FILTER] == 2)) {
        vSetFetch4(ctx, block, w[SS_MAG_FILTER] == 1 ? 1 : 0);
      }
      break;
    case 17:
      dirty |= kSsDirtyFilters;
      w[SS_MIN_FILTER_SET] = v;
      if (pixel) {
        vFilterBind(ctx, block, false, v);
        // Runs after the filter is bound, because the mip rule depends on whether minification
        // ended up anisotropic.
        w[SS_MIP_FILTER] = ulTexMipRule(ctx, block, w[SS_MIP_FILTER_SET]);
      } else {
        w[SS_MIN_FILTER] = v;
      }
      break;
    case 18:
      dirty |= kSsDirtyFilters;
      // Stored first, because ulTexMipRule binds minification again and reads this word there.
      w[SS_MIP_FILTER_SET] = v;
      w[SS_MIP_FILTER] = block == 16 ? v : ulTexMipRule(ctx, block, v);
      break;
    case 19:
      // A fetch4 code is a command and not a bias: it returns before the bias words are touched
      // and keeps the previous bias.
      if (v == kFourccGet4 || v == kFourccGet1) {
        vSetFetch4(ctx, block, v == kFourccGet4 ? 1 : 0);
        return;
      }
      if (ctx->ulAppId == kAppFetch4Toggle && w[SS_FETCH4]) vSetFetch4(ctx, block, 0);
      dirty |= kSsDirtyFilters;
      w[SS_LOD_BIAS_SET] = w[SS_LOD_BIAS] = v;
      if (pixel && ctx->ulAppId != kAppNoLodAdjust1 && ctx->ulAppId != kAppNoLodAdjust2) {
        // Both words carry float bits, so the offset is added as a float: 0x3F800000 (1.0) with an
        // offset of -0.5 gives 0x3F000000. The word as set keeps the caller's value.
        w[SS_LOD_BIAS] = std::bit_cast<ULONG>(std::bit_cast<FLOAT>(v) + fLodOffset(ctx, block));
      }
      break;
    case 20:
      dirty |= kSsDirtyFilters;
      w[SS_MAX_MIP_LEVEL_SET] = v;
      // ulMaxMipLevel starts from the word as set, so that must be stored first.
      w[SS_MAX_MIP_LEVEL] = ulMaxMipLevel(sampler, ctx, pBound(ctx, block));
      break;
    case 21: {
      dirty |= kSsDirtyFilters;
      // A driver degree above 1 replaces the application's value. A level above the device limit
      // falls to 1 and is not cut to the limit: with a limit of 8, 16 becomes 1.
      ULONG level = ctx->Settings.ulAnisoDegree > 1 ? ctx->Settings.ulAnisoDegree : v;
      if (ctx->pDevice && level > ctx->pDevice->D3d.Caps.MaxAnisotropy) level = 1;
      w[SS_MAX_ANISOTROPY_SET] = w[SS_MAX_ANISOTROPY] = level;
      break;
    }
    case 29:
      dirty |= kSsDirtyState29;
      w[SS_STATE29] = v;
      break;
    case 31:
      dirty |= kSsDirtyState31;
      w[SS_STATE31] = v;
      break;
    default: break;
  }
}

ULONG ulMaxMipLevel(ULONG sampler, D3dContext* ctx, const SurfRecord* t) {
  const ULONG block = ulSamplerBlock(sampler);
  if (block == D3D_SAMPLER_NONE) return 0;
  ULONG level = ctx->aulSampler[block][SS_MAX_MIP_LEVEL_SET];
  const ULONG discard = ulSet(ctx, SET_TexLevelDiscard);
  // Levels are discarded only for a pixel sampler with a texture whose own limit is 0; a limit
  // chosen by the application is never raised.
  if (block >= 16 || !t || level != 0 || !discard || ctx->ulAppId == kAppNoLodAdjust1 ||
      ctx->ulAppId == kAppNoLodAdjust2) {
    return level;
  }
  auto atLeast = [&](ULONG side) { return t->ulWidth >= side && t->ulHeight >= side; };
  // Each bit of the setting drops one more level when both sides reach its size. With a setting of
  // 7, a 1024 x 1024 texture starts at level 2 and a 1024 x 512 one at level 1.
  if (atLeast(512) && (discard & 1)) level++;
  if (atLeast(1024) && (discard & 2)) level++;
  if (atLeast(2048) && (discard & 4)) level++;
  return level;
}

void vTexAnisoPromote(D3dContext* ctx) {
  if (ctx->Settings.ulAnisoDegree <= 1) return;
  for (ULONG n = 0; n < 16; ++n) {
    // The outcome depends on the texture and the filters, so a sampler with neither dirty keeps
    // its earlier result.
    if (!(ctx->aulSamplerDirty[n] & (kSsDirtyTexture | kSsDirtyFilters))) continue;
    ULONG* w = ctx->aulSampler[n];
    const ULONG before[2] = {w[SS_MAG_FILTER], w[SS_MIN_FILTER]};
    const SurfRecord* t = pBound(ctx, n);
    const bool mipmapped = t && (t->ulCaps & kSurfCapsMipmap);
    for (int i = 0; i < 2; ++i) {
      const bool mag = i == 0;
      const ULONG word = mag ? SS_MAG_FILTER : SS_MIN_FILTER;
      if (bForced(ctx, mag)) continue;
      if (w[SS_MIP_FILTER] && mipmapped) {
        // Linear is raised through vFilterBind, so the coupling of the two filters and the degree
        // settings still apply.
        if (w[word] == 2) vFilterBind(ctx, n, mag, kFilterAniso);
      } else if (w[word] == kFilterAniso) {
        // Without mipmaps an earlier promotion is undone by going back to the filter as set.
        w[word] = w[mag ? SS_MAG_FILTER_SET : SS_MIN_FILTER_SET];
      }
    }
    // Compares both filters at the end, because binding one may have changed the other.
    if (before[0] != w[SS_MAG_FILTER] || before[1] != w[SS_MIN_FILTER]) ctx->aulSamplerDirty[n] |= kSsDirtyFilters;
  }
}

ULONG ulVsSampledSources(D3dContext* ctx) {
  const auto* vs = static_cast<const VsObject*>(ctx->Vs.pCurrentProgram);
  if (!vs || !(vs->ulFlags & VS_FLAG_FUNCTION)) return 0;
  ULONG sources = 0;
  for (ULONG source = 0; source < D3D_VT_SOURCES; ++source) {
    // Source 0 is the displacement input and has its own flag; source n above it is vertex sampler
    // n - 1 in the shader's mask. The result uses the same numbering, one bit per source.
    const bool declared = source == 0 ? (vs->ulFlags & VS_FLAG_SAMPLE_INPUT) != 0 : (vs->ulSamplerMask >> (source - 1)) & 1;
    const BYTE stream = ctx->abVertexTextureStreams[source];
    const bool streamed = stream < D3D_STREAMS && bStreamVertexTextureSource(stream, ctx);
    if (declared || streamed) sources |= 1u << source;
  }
  return sources;
}

void vTexFlushForDraw(D3dContext* ctx) {
  // Without a pixel shader the fixed-function stages read samplers 0-7; with one, the samplers it uses.
  ULONG counted = 0xFF;
  if (const auto* ps = static_cast<const PsObject*>(ctx->pCurrentPixelShader)) {
    vHwlReleaseShaderResources(ctx, ctx->pCurrentPixelShader);
    counted = ps->ulSamplerMask & 0xFFFF;
  }
  for (ULONG n = 0; n < 16; ++n) {
    if (counted & (1u << n)) vTexMakeReady(ctx, pBound(ctx, n));
  }
  const ULONG sources = ulVsSampledSources(ctx);
  for (ULONG source = 0; source < D3D_VT_SOURCES; ++source) {
    // Sources follow the block order, so adding the source to the displacement block reaches the
    // vertex samplers: source 1 is block 17.
    if (sources >> source & 1) vTexMakeReady(ctx, pBound(ctx, ulSamplerBlock(D3D_SAMPLER_DISPLACEMENT) + source));
  }
}

namespace {
// The current GPU mask: the mask stack's top, GPU 0 when the stack is empty.
ULONG ulMaskTop(const DeviceRecord* device) {
  // lDepth is the index of the top entry, so an empty stack is negative; a depth past the array is
  // treated in the same way.
  const GpuMaskStack& s = device->MaskStack;
  return s.lDepth >= 0 && s.lDepth < static_cast<LONG>(GPU_MASK_STACK_ENTRIES) ? s.aulEntry[s.lDepth] : 1;
}
}  // namespace

BOOL bMgpuTexNeedsUpdate(DeviceRecord* device, const SurfRecord* texture) {
  if (!device || !texture) return FALSE;
  // Bit 0 marks the texture stale for all GPUs, whichever mask is current.
  if (texture->ulMgpuNeedsUpdate & kMgpuUpdateFlag) return TRUE;
  if (device->ulAfrMode != 1) return FALSE;
  const ULONG top = ulMaskTop(device);
  // Bits 8 to 15 hold one stale bit per GPU, and only those of the GPUs in the current mask count:
  // 0x0200 needs an update under mask 2 but not under mask 1.
  return (top & (texture->ulMgpuNeedsUpdate >> 8) & 0xFF) ? TRUE : FALSE;
}

void vMgpuTexClearStale(DeviceRecord* device, SurfRecord* texture) {
  if (!device || !texture) return;
  texture->ulMgpuNeedsUpdate &= ~kMgpuUpdateFlag;
  if (device->ulAfrMode != 1) return;
  const ULONG top = ulMaskTop(device);
  const ULONG perGpu = (texture->ulMgpuNeedsUpdate >> 16) & 0xFF;
  // Bits 8 to 15 are rebuilt from the GPU set in bits 16 to 23 without the current GPUs, and not
  // merely cleared. With 0x030300 and mask 1 the word becomes 0x030200, so GPU 1 still has to
  // update.
  texture->ulMgpuNeedsUpdate = (texture->ulMgpuNeedsUpdate & ~0xFF00u) | ((perGpu & ~top) & 0xFF) << 8;
}

// ---- mip-chain queries of the hardware layers ----
namespace {
// The layer asks while the chain is being laid out, before the texture record exists: then the
// memory owner is the chain's top and the generated levels stand in for the record's.
const SurfRecord* pTopOf(const SurfRecord* s) {
  if (s->pChainTop) return s->pChainTop;
  return s->pMemOwner ? s->pMemOwner : s;
}
ULONG ulLargest(const SurfRecord* s) {
  ULONG depth = s->ulSlices ? s->ulSlices : 1;
  ULONG m = s->ulWidth > s->ulHeight ? s->ulWidth : s->ulHeight;
  return m > depth ? m : depth;
}
// The index is flat, face * TEX_LEVELS + level, so index 1 is level 1 of face 0.
const SurfRecord* pLevelAt(const SurfRecord* top, ULONG index) {
  const TexRecord* t = pTexOf(top);
  if (!t) return top->ppLevels && index < top->ulLevelCount ? top->ppLevels[index] : nullptr;
  return index < TEX_FACES * TEX_LEVELS ? t->apLevel[index] : nullptr;
}
}  // namespace

ULONG ulSurfMipLevelOffset(const SurfRecord* s) {
  if (!s || !(s->ulCaps & kSurfCapsMipmap)) return 0;
  ULONG big = ulLargest(pTopOf(s)), small = ulLargest(s), n = 0;
  // Counts the halvings from the top's largest dimension to this level's: 256 to 64 gives 2. The
  // test against 1 ends the loop even for a level of size 0.
  while (big > small && big > 1) {
    big >>= 1;
    n++;
  }
  return n;
}

ULONG ulSurfMip1Swizzle(const SurfRecord* s) {
  if (!s) return 0;
  const SurfRecord* top = pTopOf(s);
  if (!(top->ulCaps & kSurfCapsMipmap)) return 0;
  // The level table holds the +X face's next level for cube maps too.
  const SurfRecord* next = pLevelAt(top, 1);
  return next ? next->ulTileWord : 0;
}

ULONG ulSurfCubeBaseSwizzle(const SurfRecord* s, ULONG flag) {
  if (!s) return 0;
  const SurfRecord* top = pTopOf(s);
  if (!(top->ulCaps2 & DDSCAPS2_CUBEMAP)) return 0;
  // Flag 0 asks for the top level's tile word, any other value for that of the next level down.
  return flag == 0 ? top->ulTileWord : ulSurfMip1Swizzle(s);
}

ULONG ulCubeFaceFromCaps(ULONG caps2) {
  // Only a single face bit is recognised. The first face (0x400), no face at all and several bits
  // together all give 0.
  switch (caps2 & 0xFC00) {
    case 0x800: return 1;
    case 0x1000: return 2;
    case 0x2000: return 3;
    case 0x4000: return 4;
    case 0x8000: return 5;
    default: return 0;
  }
}
