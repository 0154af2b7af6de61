// Family-6 textures and samplers: slot 35, the null resource, and the resource and sampler-block
// writes of the dirty stages.
#include "hwl6/textures.h"

#include <cmath>
#include <cstring>

#include "core/numeric.h"
#include "hwl/packets.h"
#include "hwl/sampler_tables.h"
#include "core/device_core.h"
#include "hwl6/settings.h"
#include "hwl6/surface.h"
#include "hwl6/validate.h"
#include "hwl6/writers.h"

namespace {

constexpr ULONG kFilter[] = {0, 0, 1, 5, 1, 1, 1, 1, 3};
constexpr ULONG kDepthCompareFormats[] = {28, 50, 70, 74, 76, 80, 81, 82, 83, 111, 114};
constexpr ULONG kSurfTiledDepth = 1u << 17;
constexpr ULONG kWordCtl = CTL_CONST_BASE;

void vField(ULONG* word, ULONG shift, ULONG bits, ULONG value) {
  const ULONG mask = ((1u << bits) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
bool bBlockPitch(ULONG fourcc) {
  const char a = static_cast<char>(fourcc), b = static_cast<char>(fourcc >> 8), c = static_cast<char>(fourcc >> 16);
  return (a == 'D' && b == 'X' && c == 'T') || fourcc == FOURCC_ZYN1 || fourcc == FOURCC_ZYN2;
}
bool bTiledDepthKind(SurfRecord* s) {
  const ULONG kind = pHwl6Words(s)->ulRenderFormat;
  return (s->ulSurfFlags & kSurfTiledDepth) && (kind == 1 || kind == 6 || kind == 7);
}
SurfRecord* pStageTexture(const D3dContext* c, ULONG block) {
  return reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[block][SS_TEXTURE]));
}
void vCtl(Hwl6ContextState* s, D3dContext* c, ULONG kind, ULONG stage, ULONG word) {
  vHwl6EmitCtlConst(kind, kWordCtl + word, stage, c->pCmdBuf, s->aulSampler[kind][stage][word]);
}

// The resource words a bound texture is written with: its kept words, placed at its current address.
bool bStageWords(SurfRecord* t, ULONG words[7]) {
  auto* tex = t ? static_cast<TexRecord*>(t->pTexRecord) : nullptr;
  if (!tex) return false;
  std::memcpy(words, pHwl6TexHw(tex)->aulResource, 7 * sizeof(ULONG));
  words[6] &= ~0xE0u;
  vField(&words[0], 7, 1, bTiledDepthKind(t) ? 1 : 0);
  words[2] = static_cast<ULONG>(t->ullSurfGpuAddr >> 8) | (t->ulTileWord & 0xFFFFFF);
  return true;
}

void vStageTexture(D3dContext* c, ULONG kind, ULONG stage, SurfRecord* t) {
  ULONG words[7];
  ULONG handle = 0;
  if (bStageWords(t, words)) {
    handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t->Alloc.hMem));
  } else {
    // An empty stage reads the null resource rather than whatever was bound before.
    vHwl6NullResource(words);
  }
  vHwl6EmitResource(kind, c->pCmdBuf, stage, handle, words);
}

// Late chips filter cube maps across faces unless the stage wraps on all three axes.
void vStageFilterBit(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss, SurfRecord* t) {
  if (!bHwl6LateChip(ulChipCode(c->pDevice), ulChipRevision(c->pDevice))) return;
  const auto* tex = t ? static_cast<const TexRecord*>(t->pTexRecord) : nullptr;
  if (!tex || !(tex->ulFlags & TEX_FLAG_CUBE)) return;
  constexpr ULONG kWrap = 1;
  const bool allWrap = ss[SS_ADDRESS_U] == kWrap && ss[SS_ADDRESS_V] == kWrap && ss[SS_ADDRESS_W] == kWrap;
  vField(&s->aulSampler[kind][stage][15], 10, 1, allWrap ? 0 : 1);
  vCtl(s, c, kind, stage, 15);
}

void vStageAddress(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  ULONG* w = s->aulSampler[kind][stage];
  for (ULONG k = 0; k < 3; ++k) w[k] = ulHwlAddressCode(ss[SS_ADDRESS_U + k]);
  for (ULONG k = 0; k < 3; ++k) vCtl(s, c, kind, stage, k);
}

}  // namespace

void vHwl6StageLodTuning(Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  constexpr ULONG kMipLinear = 2, kMagLinear = 2, kMinAnisotropic = 3, kMipNone = 0;
  ULONG* w = s->aulSampler[kind][stage];
  const ULONG code = ulHwlAnisotropyCode(ss[SS_MAX_ANISOTROPY]);
  const FLOAT a = static_cast<FLOAT>(code);
  const ULONG tuneStage = stage < 16 ? stage : 15;
  FLOAT t = ss[SS_MIP_FILTER] == kMipLinear ? 3.0f * s->afTune[0][tuneStage] : 0.0f;
  FLOAT l = 0.0f, n = 0.0f;
  if (ss[SS_MIN_FILTER] == kMinAnisotropic && ss[SS_MAX_ANISOTROPY] > 1) {
    t = std::fmin(std::fmax((a * 0.0909f + 1.0f) * t, 0.0f), 7.0f);
    const bool plainMagnify = ss[SS_MIP_FILTER] == kMipNone && ss[SS_MAG_FILTER] == kMagLinear && ss[SS_LOD_BIAS] == 0;
    if (!plainMagnify) {
      l = 0.75f * s->afTune[1][tuneStage];
      n = -(l * 0.606f);
    }
  }
  const ULONG tBits = static_cast<ULONG>(std::lround(t)) & 7;
  const ULONG lBits = static_cast<ULONG>(std::lround(32.0f * l)) & 0x3F;
  const ULONG nBits = static_cast<ULONG>(lFloatToFixed(6, 6, n)) & 0xFFF;
  w[14] = (w[14] & ~(0x7u | 0x7FFFE0u)) | tBits | lBits << 5 | nBits << 11;
  w[6] = code;
}

namespace {

void vStageFilters(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  ULONG* w = s->aulSampler[kind][stage];
  w[3] = ulHwl6FilterCode(ss[SS_MIN_FILTER]);
  w[4] = ulHwl6FilterCode(ss[SS_MAG_FILTER]);
  w[5] = ulHwlMipCode(ss[SS_MIP_FILTER]);
  w[6] = ulHwlAnisotropyCode(ss[SS_MAX_ANISOTROPY]);
  w[7] = static_cast<ULONG>(lFloatToFixed(5, 6, static_cast<FLOAT>(ss[SS_MAX_MIP_LEVEL])));
  FLOAT bias;
  std::memcpy(&bias, &ss[SS_LOD_BIAS], 4);
  w[8] = static_cast<ULONG>(lFloatToFixed(6, 6, bias)) & 0xFFF;
  if (ulSettingOf(c->pDevice, SET_SorrelAI)) vHwl6StageLodTuning(s, kind, stage, ss);
  else w[14] &= ~(0x7u | 0x7FFFE0u);
  for (ULONG k = 3; k <= 8; ++k) vCtl(s, c, kind, stage, k);
  vCtl(s, c, kind, stage, 14);
}

void vStageBorder(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  const ULONG colour = ss[SS_BORDER_COLOR];
  ULONG* w = s->aulSampler[kind][stage];
  w[9] = ulHwl6BorderMode(colour);
  if (w[9] == 3) {
    FLOAT f[4];
    vColorToFloat4(colour, f);
    if (w[11]) {
      for (ULONG k = 0; k < 3; ++k) f[k] = f[k] <= 0.04045f ? f[k] / 12.92f : std::pow((f[k] + 0.055f) / 1.055f, 2.4f);
    }
    ULONG words[4];
    std::memcpy(words, f, sizeof(words));
    vHwl6EmitBorderColor(kind, c->pCmdBuf, words, stage);
  }
  vCtl(s, c, kind, stage, 9);
}

}  // namespace

void vHwl6NullResource(ULONG words[7]) {
  std::memset(words, 0, 7 * sizeof(ULONG));
  words[4] = HWL6_NULL_RESOURCE_WORD4;
}

void vHwl6TextureResourceWords(SurfRecord* s, ULONG w[7]) {
  Hwl6SurfWords* sw = pHwl6Words(s);
  auto* tex = static_cast<TexRecord*>(s->pTexRecord);
  const ULONG texFlags = tex ? tex->ulFlags : 0;
  const ULONG levels = tex && tex->ulLevelCount ? tex->ulLevelCount : 1;
  const ULONG fourcc = ulHwl6FourccOf(s);
  const ULONG dim = (texFlags & TEX_FLAG_CUBE) ? 3 : (texFlags & TEX_FLAG_VOLUME) ? 2 : 1;
  const ULONG pitchField = bBlockPitch(fourcc) ? s->ulPitch / 2 - 1 : s->ulPitchPixels / 8 - 1;
  const ULONG keep6 = w[6];
  w[0] = dim | (sw->ulLibTileMode & 0xF) << 3 | (bTiledDepthKind(s) ? 1u : 0) << 7 | (pitchField & 0x7FF) << 8 |
         ((s->ulWidth - 1) & 0x1FFF) << 19;
  const ULONG depth = s->ulSlices ? s->ulSlices : 1;
  w[1] = ((s->ulHeight - 1) & 0x1FFF) | ((depth - 1) & 0x1FFF) << 13 | (sw->ulHwFormat & 0x3F) << 26;
  w[2] = static_cast<ULONG>(s->ullSurfGpuAddr >> 8) | (s->ulTileWord & 0xFFFFFF);
  w[3] = 0;
  if (levels >= 2 && tex && tex->apLevel[1]) {
    w[3] = static_cast<ULONG>(tex->apLevel[1]->ullSurfGpuAddr >> 8);
    if (s->ppLevels) w[3] |= ulSurfMip1Swizzle(s);
  }
  w[4] = sw->ulTexComponent;
  w[5] = (levels - 1) & 0xF;
  w[6] = (keep6 & ~(0xFu | 0xF0u | 1u << 8 | 1u << 30)) | 0xF0u | 1u << 31;
}

extern "C" HRESULT APIENTRY dHwl6BuildTextureDesc(PVOID, SurfRecord* s) {
  if (!s || !s->pTexRecord) return S_OK;
  vHwl6TextureResourceWords(s, pHwl6TexHw(static_cast<TexRecord*>(s->pTexRecord))->aulResource);
  return S_OK;
}

BOOL bHwl6IsDepthCompareFormat(ULONG format) {
  for (ULONG f : kDepthCompareFormats)
    if (f == format) return TRUE;
  return FALSE;
}

ULONG ulHwl6FilterCode(ULONG filter) {
  constexpr ULONG n = sizeof(kFilter) / sizeof(kFilter[0]);
  return filter < n ? kFilter[filter] : kFilter[n - 1];
}

ULONG ulHwl6BorderMode(ULONG colour) {
  return colour == 0 ? 0 : colour == 0xFF000000 ? 1 : colour == 0xFFFFFFFF ? 2 : 3;
}

void vHwl6EmitTextureStages(D3dContext* c, Hwl6ContextState* s, ULONG kind) {
  const ULONG stages = kind == 0 ? HWL6_PIXEL_STAGES : HWL6_VERTEX_STAGES;
  ULONG& mask = kind == 0 ? c->ulSamplerDirtyMask : c->ulVertexSamplerDirtyMask;
  ULONG* dirt = kind == 0 ? c->aulSamplerDirty : c->aulVertexSamplerDirty;
  for (ULONG i = 0; i < stages && mask; ++i) {
    if (!(mask & (1u << i))) continue;
    const ULONG block = kind == 0 ? i : ulSamplerBlock(D3D_SAMPLER_VERTEX0 + i);
    if (block >= D3D_SAMPLERS) continue;
    const ULONG* ss = c->aulSampler[block];
    SurfRecord* t = pStageTexture(c, block);
    const ULONG f = dirt[i];
    if (f & HWL6_STAGE_TEXTURE) {
      vStageTexture(c, kind, i, t);
      vStageFilterBit(c, s, kind, i, ss, t);
      if (kind == 0) s->ulValidation |= 0x19;
    }
    if (f & HWL6_STAGE_ADDRESS) {
      vStageAddress(c, s, kind, i, ss);
      vStageFilterBit(c, s, kind, i, ss, t);
    }
    if (f & HWL6_STAGE_FILTERS) vStageFilters(c, s, kind, i, ss);
    if (f & HWL6_STAGE_SRGB) {
      vCtl(s, c, kind, i, 11);
    }
    if (f & (HWL6_STAGE_BORDER | HWL6_STAGE_SRGB)) vStageBorder(c, s, kind, i, ss);
    if ((f & HWL6_STAGE_PROPERTY) && kind == 0) s->ulValidation |= 0x18;
    dirt[i] = 0;
    mask &= ~(1u << i);
  }
}

void vHwl6EmitSamplers(D3dContext* c, Hwl6ContextState* s, ULONG kind) { vHwl6EmitTextureStages(c, s, kind); }

BOOL bHwl6PixelResourceImage(D3dContext* c, ULONG slot, ULONG* descriptor) {
  if (!c || slot >= HWL6_PIXEL_STAGES) return FALSE;
  return bStageWords(pStageTexture(c, slot), descriptor) ? TRUE : FALSE;
}
