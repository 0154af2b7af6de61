// Family-6 textures and samplers: slot 35, the null resource, and the resource and sampler-block
// writes of the dirty stages.
#include "hwl6/textures.h"

#include <cmath>
#include <cstring>

#include "core/numeric.h"
#include "core/surf_internal.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng.h"
#include "hwl6/blits.h"
#include "hwl6/surface_slots.h"
#include "hwl/packets.h"
#include "hwl/sampler_tables.h"
#include "core/device_core.h"
#include "hwl6/settings.h"
#include "hwl6/surface.h"
#include "hwl6/validate.h"
#include "hwl6/writers.h"

namespace {

// Indexed by the D3D filter number: 2 gives code 1 and 3 gives code 5. ulHwl6FilterCode answers
// numbers past the end with the last entry.
constexpr ULONG kFilter[] = {0, 0, 1, 5, 1, 1, 1, 1, 3};
constexpr ULONG kDepthCompareFormats[] = {28, 50, 70, 74, 76, 80, 81, 82, 83, 111, 114};
constexpr ULONG kSurfTiledDepth = 1u << 17;
// Block word 0 lies 4 past the stage's block offset, where the whole-block writes put it too
// (control constants 0-3 are the state's own words).
constexpr ULONG kWordCtl = CTL_CONST_BASE + 4;
// A texture the pixel path reads as depth.
constexpr ULONG kTexDepthRead = 0x40;
constexpr ULONG kFormat35 = 35;
// Validation bit 22: application 160's sampler-15 copy of stage 1.
constexpr ULONG kApp160Copy = 1u << 22;

// Replaces one field and leaves the rest of the word alone. A value too wide loses its high bits:
// 9 in a 3-bit field is stored as 1. The shift that builds the mask needs bits below 32.
void vField(ULONG* word, ULONG shift, ULONG bits, ULONG value) {
  const ULONG mask = ((1u << bits) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
// Compares the first three letters, low byte first, so the whole DXT family matches whatever its
// fourth character is.
bool bBlockPitch(ULONG fourcc) {
  const char a = static_cast<char>(fourcc), b = static_cast<char>(fourcc >> 8), c = static_cast<char>(fourcc >> 16);
  return (a == 'D' && b == 'X' && c == 'T') || fourcc == FOURCC_ZYN1 || fourcc == FOURCC_ZYN2;
}
bool bTiledDepthKind(SurfRecord* s) {
  const ULONG kind = pHwl6Words(s)->ulRenderFormat;
  return (s->ulSurfFlags & kSurfTiledDepth) && (kind == 1 || kind == 6 || kind == 7);
}
// The sampler state holds the surface pointer as an integer; a state of 0 gives null, which
// callers take as an empty stage.
SurfRecord* pStageTexture(const D3dContext* c, ULONG block) {
  return reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[block][SS_TEXTURE]));
}
// Sends the kept copy of one control word, so the caller must have stored the new value in
// aulSampler before calling.
void vCtl(Hwl6ContextState* s, D3dContext* c, ULONG kind, ULONG stage, ULONG word) {
  vHwl6EmitCtlConst(kind, kWordCtl + word, stage, c->pCmdBuf, s->aulSampler[kind][stage][word]);
}

// The resource words a bound texture is written with: its kept words, placed at its current address.
bool bStageWords(SurfRecord* t, ULONG words[7]) {
  auto* tex = t ? static_cast<TexRecord*>(t->pTexRecord) : nullptr;
  if (!tex) return false;
  std::memcpy(words, pHwl6TexHw(tex)->aulResource, 7 * sizeof(ULONG));
  // Bits 5 to 7 are cleared in the copy. vHwl6EmitStageTexture reads their kept value from the
  // record and puts back a scaled one in multi-GPU mode 1.
  words[6] &= ~0xE0u;
  vField(&words[0], 7, 1, bTiledDepthKind(t) ? 1 : 0);
  // The surface can have moved since its words were built, so the address is taken afresh, in
  // units of 256 bytes, with the tile word's low 24 bits merged in.
  words[2] = static_cast<ULONG>(t->ullSurfGpuAddr >> 8) | (t->ulTileWord & 0xFFFFFF);
  return true;
}

const TexRecord* pTex(const SurfRecord* t) { return t ? static_cast<const TexRecord*>(t->pTexRecord) : nullptr; }
void vSetBit(ULONG* mask, ULONG i, bool on) { *mask = on ? *mask | (1u << i) : *mask & ~(1u << i); }
const Hwl6Settings* pTail(const D3dContext* c) { return pHwl6Settings(c->pDevice); }
// A device without a settings record reads as 0, which leaves the work-arounds tested through this
// helper off.
ULONG ulTailWord(const D3dContext* c, ULONG Hwl6Settings::*word) {
  const Hwl6Settings* t = pTail(c);
  return t ? t->*word : 0;
}

}  // namespace

// Builds the seven resource words for one stage, adjusts them for depth compare and multi-GPU
// mode, keeps a copy in aulStageResource and sends them. The copy matters: the format-35 pass
// patches it and bHwl6StageResourceImage reads it back.
void vHwl6EmitStageTexture(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss, SurfRecord* t) {
  ULONG words[7];
  ULONG handle = 0;
  ULONG* w = s->aulSampler[kind][stage];
  const TexRecord* tex = pTex(t);
  if (!bStageWords(t, words)) {
    // An empty stage reads the null resource rather than whatever was bound before.
    vHwl6NullResource(words);
    if (kind == 0) vSetBit(&s->ulHasTextureMask, stage, false);
    std::memcpy(s->aulStageResource[kind][stage], words, sizeof(words));
    vHwl6EmitResource(kind, c->pCmdBuf, stage, 0, words);
    return;
  }
  handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t->Alloc.hMem));
  // Under alternate frames each GPU samples with the target-size scale.
  const ULONG kept = (pHwl6TexHw(const_cast<TexRecord*>(tex))->aulResource[6] >> 5) & 7;
  // The kept 3-bit value is scaled and cut to an integer: a kept 7 with a scale of 0.5 gives 3.
  if (c->pDevice->ulMgpuMode == 1)
    vField(&words[6], 5, 3, static_cast<ULONG>(static_cast<FLOAT>(kept) * s->fTargetSizeScale));
  if (kind == 0 && (tex->ulFlags & kTexDepthRead)) s->ulDepthReadMask |= 1u << stage;
  // Compare mode needs both the sampler's fetch4 state and a listed depth format; either alone
  // leaves the stage sampling normally.
  const bool compare = ss[SS_FETCH4] && bHwl6IsDepthCompareFormat(t->ulFormatCode);
  const ULONG hwFormat = pHwl6Words(t)->ulHwFormat;
  if (compare) {
    if ((ulTailWord(c, &Hwl6Settings::ulDbWorkArounds) & 4) && (hwFormat == 1 || hwFormat == 6)) w[15] &= ~(1u << 6);
    // The two masks are complements within bits 16 to 27, so that field ends up as exactly 0x688,
    // which is 0, 1, 2, 3 in three-bit groups from the low end. The other bits of the word are
    // kept.
    words[4] = (words[4] & 0xF688FFFF) | 0x6880000;
  } else if (w[15] & (1u << 7)) {
    // The stage still carries compare mode from its previous texture, so the selects in bits 16 to
    // 27 are taken from the surface again.
    words[4] = (words[4] & ~0x0FFF0000u) | (pHwl6Words(t)->ulTexComponent & 0x0FFF0000u);
  }
  // Control word 15 is sent only when compare mode changes. Bits 7 and 8 are cleared together,
  // then bit 7 alone is set for compare.
  if (((w[15] >> 7) & 1) != (compare ? 1u : 0u)) {
    w[15] = (w[15] & ~(3u << 7)) | (compare ? 1u << 7 : 0);
    vCtl(s, c, kind, stage, 15);
  }
  if (kind == 0) vSetBit(&s->ulHasTextureMask, stage, (tex->ulFlags & (1u << 5)) != 0);
  if (c->ulAppId == 140 && stage == 1 && !ulTailWord(c, &Hwl6Settings::ulBrillTruncateTxCoord)) {
    ULONG k[4] = {};
    // 0x3B000000 is the float 1/512, which is 0.5 / (64 * 4), the same formula as for the depth
    // but with the 4-texel side. A texture of another size sends four zeros, which removes offsets
    // left by an earlier one.
    if (t->ulWidth == 4 && t->ulHeight == 4) {
      const ULONG depth = t->ulSlices ? t->ulSlices : 1;
      const FLOAT e = 0.5f / (64.0f * static_cast<FLOAT>(depth));
      k[0] = k[1] = 0x3B000000;
      std::memcpy(&k[2], &e, 4);
    }
    bHwlEmitRegs(c->pCmdBuf, PKT3_SET_ALU_CONST, 1012, k, 4, TRUE);
  }
  vHwl6EmitStageFilterBit(c, s, kind, stage, ss, t);
  // Kept after the last change to the words, so the copy and what is sent agree.
  std::memcpy(s->aulStageResource[kind][stage], words, sizeof(words));
  vHwl6EmitResource(kind, c->pCmdBuf, stage, handle, words);
}

// Late chips filter cube maps across faces unless the stage wraps on all three axes.
void vHwl6EmitStageFilterBit(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss, SurfRecord* t) {
  if (!bHwl6LateChip(ulChipCode(c->pDevice), ulChipRevision(c->pDevice))) return;
  const auto* tex = t ? static_cast<const TexRecord*>(t->pTexRecord) : nullptr;
  // Other textures leave bit 10 as it was, since it concerns filtering across cube faces.
  if (!tex || !(tex->ulFlags & TEX_FLAG_CUBE)) return;
  constexpr ULONG kWrap = 1;
  const bool allWrap = ss[SS_ADDRESS_U] == kWrap && ss[SS_ADDRESS_V] == kWrap && ss[SS_ADDRESS_W] == kWrap;
  vField(&s->aulSampler[kind][stage][15], 10, 1, allWrap ? 0 : 1);
  vCtl(s, c, kind, stage, 15);
}

void vHwl6EmitStageAddress(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss, SurfRecord* t) {
  ULONG* w = s->aulSampler[kind][stage];
  for (ULONG k = 0; k < 3; ++k) w[k] = ulHwlAddressCode(ss[SS_ADDRESS_U + k]);
  for (ULONG k = 0; k < 3; ++k) vCtl(s, c, kind, stage, k);
  // The wrap modes decide the cube filter bit, so an address change has to work it out again even
  // when the texture stays the same.
  vHwl6EmitStageFilterBit(c, s, kind, stage, ss, t);
}

// Works out three tuning fields from the mip filter, the anisotropy and the two afTune tables, and
// packs them into control word 14. It sends nothing itself: vHwl6EmitStageFilters sends words 6
// and 14 afterwards.
void vHwl6StageLodTuning(Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  constexpr ULONG kMipLinear = 2, kMagLinear = 2, kMinAnisotropic = 3, kMipNone = 0;
  ULONG* w = s->aulSampler[kind][stage];
  const ULONG code = ulHwlAnisotropyCode(ss[SS_MAX_ANISOTROPY]);
  const FLOAT a = static_cast<FLOAT>(code);
  // Stages from 16 up share the tuning entry of stage 15.
  const ULONG tuneStage = stage < 16 ? stage : 15;
  FLOAT t = ss[SS_MIP_FILTER] == kMipLinear ? 3.0f * s->afTune[0][tuneStage] : 0.0f;
  FLOAT l = 0.0f, n = 0.0f;
  if (ss[SS_MIN_FILTER] == kMinAnisotropic && ss[SS_MAX_ANISOTROPY] > 1) {
    // With a tuning factor of 1 and an anisotropy code of 4, t goes from 3 to about 4.09 and is
    // stored as 4. The limit of 7 is the largest value the 3-bit field holds.
    t = std::fmin(std::fmax((a * 0.0909f + 1.0f) * t, 0.0f), 7.0f);
    // The bias state holds float bits, so this tests for the pattern of +0.0. In this case l and n
    // stay 0.
    const bool plainMagnify = ss[SS_MIP_FILTER] == kMipNone && ss[SS_MAG_FILTER] == kMagLinear && ss[SS_LOD_BIAS] == 0;
    if (!plainMagnify) {
      l = 0.75f * s->afTune[1][tuneStage];
      n = -(l * 0.606f);
    }
  }
  const ULONG tBits = static_cast<ULONG>(std::lround(t)) & 7;
  const ULONG lBits = static_cast<ULONG>(std::lround(32.0f * l)) & 0x3F;
  const ULONG nBits = static_cast<ULONG>(lFloatToFixed(6, 6, n)) & 0xFFF;
  // t takes bits 0 to 2, l bits 5 to 10 and n bits 11 to 22. Bits 3, 4 and those above 22 keep
  // their value. A tuning factor of 1 makes l 0.75, stored as 24 in steps of 1/32.
  w[14] = (w[14] & ~(0x7u | 0x7FFFE0u)) | tBits | lBits << 5 | nBits << 11;
  w[6] = code;
}

// Turns the stage's filter, mip, anisotropy and bias states into control words 3 to 8 and 14, then
// sends them. For pixel stages it also decides whether the shader variant must be looked up again.
void vHwl6EmitStageFilters(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  ULONG* w = s->aulSampler[kind][stage];
  ULONG m = ulHwl6FilterCode(ss[SS_MIN_FILTER]);
  ULONG g = ulHwl6FilterCode(ss[SS_MAG_FILTER]);
  if (kind == 0) {
    // The pixel-variant key follows anisotropic magnification; a change looks the program up again.
    constexpr ULONG kAnisoMag = 3;
    // The old code must be read before w[4] is overwritten below: validation bit 0 is raised only
    // when the magnify code enters or leaves kAnisoMag, which avoids needless lookups.
    const ULONG before = w[4];
    if ((s->ulValidation & kApp160Copy) && stage == 1) {
      // While the application-160 copy is active, stage 1 uses filter code 1 both ways, whatever
      // its states ask for.
      m = g = 1;
      vSetBit(&s->ulAnisoMagMask, stage, false);
      if (before == kAnisoMag) s->ulValidation |= 1;
    } else if (g == kAnisoMag) {
      vSetBit(&s->ulAnisoMagMask, stage, true);
      if (before != g) s->ulValidation |= 1;
    } else {
      vSetBit(&s->ulAnisoMagMask, stage, false);
      if (before == kAnisoMag) s->ulValidation |= 1;
    }
  }
  w[3] = m;
  w[4] = g;
  w[5] = ulHwlMipCode(ss[SS_MIP_FILTER]);
  w[6] = ulHwlAnisotropyCode(ss[SS_MAX_ANISOTROPY]);
  w[7] = static_cast<ULONG>(lFloatToFixed(5, 6, static_cast<FLOAT>(ss[SS_MAX_MIP_LEVEL])));
  FLOAT bias;
  // The state word holds the bias as float bits, so it is copied bit for bit; a cast would convert
  // the integer instead.
  std::memcpy(&bias, &ss[SS_LOD_BIAS], 4);
  w[8] = static_cast<ULONG>(lFloatToFixed(6, 6, bias)) & 0xFFF;
  if (ulSettingOf(c->pDevice, SET_SorrelAI)) vHwl6StageLodTuning(s, kind, stage, ss);
  else w[14] &= ~(0x7u | 0x7FFFE0u);
  for (ULONG k = 3; k <= 8; ++k) vCtl(s, c, kind, stage, k);
  vCtl(s, c, kind, stage, 14);
  if (ulTailWord(c, &Hwl6Settings::ulBrillTruncateTxCoord) == 1) {
    // Bit 9 is set when minify, magnify and mip codes are all 0. For applications 289 and 278 it
    // is cleared even then.
    const bool point = m == 0 && g == 0 && w[5] == 0 && c->ulAppId != 289 && c->ulAppId != 278;
    vField(&w[15], 9, 1, point ? 1 : 0);
    vCtl(s, c, kind, stage, 15);
  }
}

// Application 154 samples with the stage's own filters, or point filters for depth-read and
// format-35 textures, which then read no depth.
void vHwl6EmitStageFilterSync(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss, SurfRecord* t) {
  const TexRecord* tex = pTex(t);
  if (c->ulAppId != 154 || !tex) return;
  ULONG* w = s->aulSampler[kind][stage];
  ULONG m = ulHwl6FilterCode(ss[SS_MIN_FILTER]), g = ulHwl6FilterCode(ss[SS_MAG_FILTER]);
  if ((tex->ulFlags & kTexDepthRead) || pHwl6Words(t)->ulHwFormat == kFormat35) {
    m = g = 0;
    // Clears the mask for all stages, not just this one.
    s->ulDepthReadMask = 0;
  }
  // Runs after the stage's normal filter write, so it sends the two words only when they differ
  // from what that write left.
  if (w[3] == m && w[4] == g) return;
  w[3] = m, w[4] = g;
  vCtl(s, c, kind, stage, 3);
  vCtl(s, c, kind, stage, 4);
}

// 32-bit float textures ("TarnFP32FP"): filtered stages keep the surface's selects of bits 8-9,
// unfiltered ones read bit 8 alone.
void vHwl6EmitStageFormat35Swizzle(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, SurfRecord* t) {
  if (!ulTailWord(c, &Hwl6Settings::ulFP32FP) || !pTex(t) || pHwl6Words(t)->ulHwFormat != kFormat35) return;
  // Patches the kept words, so vHwl6EmitStageTexture must have filled them for this texture, and
  // the filter words must already be final because they choose the branch below.
  ULONG* words = s->aulStageResource[kind][stage];
  const ULONG* w = s->aulSampler[kind][stage];
  if (w[3] > 1 || w[4] > 1) words[4] = (words[4] & ~0x300u) | (pHwl6Words(t)->ulTexComponent & 0x300u);
  else words[4] = (words[4] & ~0x300u) | 0x100u;
  vHwl6EmitResource(kind, c->pCmdBuf, stage, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t->Alloc.hMem)), words);
}

void vHwl6EmitStageBorder(D3dContext* c, Hwl6ContextState* s, ULONG kind, ULONG stage, const ULONG* ss) {
  const ULONG colour = ss[SS_BORDER_COLOR];
  ULONG* w = s->aulSampler[kind][stage];
  // Modes 0 to 2 cover colours the hardware needs no values for, so the four floats are sent for
  // mode 3 alone.
  w[9] = ulHwl6BorderMode(colour);
  if (w[9] == 3) {
    FLOAT f[4];
    vColorToFloat4(colour, f);
    if (ss[SS_STATE29]) {
      // The standard sRGB curve to linear: 0.5 becomes about 0.214. Alpha is left out because it
      // is not encoded. The colours of modes 0 to 2 need no such step, as the curve maps 0 and 1
      // to themselves.
      for (ULONG k = 0; k < 3; ++k) f[k] = f[k] <= 0.04045f ? f[k] / 12.92f : std::pow((f[k] + 0.055f) / 1.055f, 2.4f);
    }
    ULONG* words = s->aulBorderColour[kind][stage];
    std::memcpy(words, f, sizeof(f));
    vHwl6EmitBorderColor(kind, c->pCmdBuf, words, stage);
  }
  vCtl(s, c, kind, stage, 9);
}

void vHwl6NullResource(ULONG words[7]) {
  std::memset(words, 0, 7 * sizeof(ULONG));
  words[4] = HWL6_NULL_RESOURCE_WORD4;
}

// Builds the seven resource words from the surface and its texture record. Word 6 is read as well
// as written, so w must hold defined contents on entry; the rest is written from scratch.
void vHwl6TextureResourceWords(SurfRecord* s, ULONG w[7]) {
  Hwl6SurfWords* sw = pHwl6Words(s);
  auto* tex = static_cast<TexRecord*>(s->pTexRecord);
  const ULONG texFlags = tex ? tex->ulFlags : 0;
  const ULONG levels = tex && tex->ulLevelCount ? tex->ulLevelCount : 1;
  const ULONG fourcc = ulHwl6FourccOf(s);
  // The cube flag wins over the volume flag; a surface with neither, or without a texture record,
  // is described as 2D.
  const ULONG dim = (texFlags & TEX_FLAG_CUBE) ? 3 : (texFlags & TEX_FLAG_VOLUME) ? 2 : 1;
  // The field counts units less one. A plain surface 256 pixels in pitch gives 31; a block format
  // with a pitch of 512 gives 255.
  const ULONG pitchField = bBlockPitch(fourcc) ? s->ulPitch / 2 - 1 : s->ulPitchPixels / 8 - 1;
  const ULONG keep6 = w[6];
  w[0] = dim | (sw->ulLibTileMode & 0xF) << 3 | (bTiledDepthKind(s) ? 1u : 0) << 7 | (pitchField & 0x7FF) << 8 |
         ((s->ulWidth - 1) & 0x1FFF) << 19;
  const ULONG depth = s->ulSlices ? s->ulSlices : 1;
  // Sizes are stored less one, so a height of 1024 becomes 1023 and 13 bits reach 8192. A slice
  // count of 0 has been raised to 1 above, since 0 less one would fill the field.
  w[1] = ((s->ulHeight - 1) & 0x1FFF) | ((depth - 1) & 0x1FFF) << 13 | (sw->ulHwFormat & 0x3F) << 26;
  w[2] = static_cast<ULONG>(s->ullSurfGpuAddr >> 8) | (s->ulTileWord & 0xFFFFFF);
  w[3] = 0;
  // Word 3 points at the second mip level, and stays 0 for a single-level texture or when that
  // level has no surface.
  if (levels >= 2 && tex && tex->apLevel[1]) {
    w[3] = static_cast<ULONG>(tex->apLevel[1]->ullSurfGpuAddr >> 8);
    if (s->ppLevels) w[3] |= ulSurfMip1Swizzle(s);
  }
  w[4] = sw->ulTexComponent;
  w[5] = (levels - 1) & 0xF;
  // Replaces bits 0 to 8, 30 and 31 and keeps the others from before. Bits 4 to 7 end up set,
  // which makes the 3-bit value that vHwl6EmitStageTexture scales start at 7.
  w[6] = (keep6 & ~(0xFu | 0xF0u | 1u << 8 | 1u << 30)) | 0xF0u | 1u << 31;
}

// A surface without a texture record has nowhere to keep the words, so the call does nothing and
// still reports success. The record must therefore be attached first, as pMakeChain does.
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
  // Transparent black, opaque black and opaque white have modes of their own. The match is exact:
  // 0x00FFFFFF, white with zero alpha, falls to mode 3.
  return colour == 0 ? 0 : colour == 0xFF000000 ? 1 : colour == 0xFFFFFFFF ? 2 : 3;
}

// Walks the dirty stages of one shader kind and sends what their flags name. The order inside the
// loop counts: texture, address and filters first, then the two passes that correct what those
// left in the kept words.
void vHwl6EmitTextureStages(D3dContext* c, Hwl6ContextState* s, ULONG kind) {
  const ULONG stages = kind == 0 ? HWL6_PIXEL_STAGES : HWL6_VERTEX_STAGES;
  // A reference into the context, so clearing a stage's bit updates the real mask and lets the
  // loop stop as soon as no stage is left.
  ULONG& mask = kind == 0 ? c->ulSamplerDirtyMask : c->ulVertexSamplerDirtyMask;
  ULONG* dirt = kind == 0 ? c->aulSamplerDirty : c->aulVertexSamplerDirty;
  for (ULONG i = 0; i < stages && mask; ++i) {
    if (!(mask & (1u << i))) continue;
    const ULONG block = kind == 0 ? i : ulSamplerBlock(D3D_SAMPLER_VERTEX0 + i);
    // A stage without a sampler block is skipped with its dirty bits still set.
    if (block >= D3D_SAMPLERS) continue;
    const ULONG* ss = c->aulSampler[block];
    SurfRecord* t = pStageTexture(c, block);
    const ULONG f = dirt[i];
    if (f & HWL6_STAGE_TEXTURE) {
      vHwl6EmitStageTexture(c, s, kind, i, ss, t);
      if (kind == 0) s->ulValidation |= 0x19;
    }
    if (f & HWL6_STAGE_ADDRESS) vHwl6EmitStageAddress(c, s, kind, i, ss, t);
    if (f & HWL6_STAGE_FILTERS) vHwl6EmitStageFilters(c, s, kind, i, ss);
    if (f & (HWL6_STAGE_TEXTURE | HWL6_STAGE_FILTERS)) {
      vHwl6EmitStageFilterSync(c, s, kind, i, ss, t);
      vHwl6EmitStageFormat35Swizzle(c, s, kind, i, t);
    }
    // The sRGB state also changes how the border colour is converted, so it causes the border to
    // be sent again.
    if (f & (HWL6_STAGE_BORDER | HWL6_STAGE_SRGB)) vHwl6EmitStageBorder(c, s, kind, i, ss);
    if (f & HWL6_STAGE_SRGB) {
      s->aulSampler[kind][i][11] = ss[SS_STATE29] ? 1 : 0;
      vCtl(s, c, kind, i, 11);
    }
    if ((f & HWL6_STAGE_PROPERTY) && kind == 0) s->ulValidation |= 0x18;
    dirt[i] = 0;
    mask &= ~(1u << i);
  }
}

// The texture-stage word's part: the first eight stages' flags folded into the validation word.
ULONG ulHwl6CollectStageDirt(D3dContext* c, ULONG* validation) {
  ULONG flags = 0;
  for (ULONG i = 0; i < 8; ++i) {
    if (!(c->ulStageDirtyMask & (1u << i))) continue;
    flags |= c->aulStageDirty[i] & 0x3B;
    c->aulStageDirty[i] &= ~0x3Bu;
    c->ulStageDirtyMask &= ~(1u << i);
  }
  if (flags & (0x1 | 0x2 | 0x8)) *validation |= 1u << 3;
  if (flags & (0x1 | 0x8)) *validation |= 1u << 0;
  if (flags & 0x20) *validation |= 0x40;
  if (flags & 0x10) *validation |= 0x20;
  return flags;
}

// Unlike the overload that takes a kind, this one sends nothing; it folds the stage flags into the
// validation word.
void vHwl6EmitTextureStages(D3dContext* c, Hwl6ContextState* s) { ulHwl6CollectStageDirt(c, &s->ulValidation); }

void vHwl6EmitSamplers(D3dContext* c, Hwl6ContextState* s, ULONG kind) { vHwl6EmitTextureStages(c, s, kind); }

// Gives a caller the seven words a stage is, or would be, bound with. It returns FALSE for a bad
// kind or slot and for an empty stage, leaving descriptor untouched; hAlloc may be null.
BOOL bHwl6StageResourceImage(D3dContext* c, ULONG kind, ULONG slot, ULONG* descriptor, ULONG* hAlloc) {
  if (!c || kind > 1 || slot >= (kind == 0 ? HWL6_PIXEL_STAGES : HWL6_VERTEX_STAGES)) return FALSE;
  const ULONG block = kind == 0 ? slot : ulSamplerBlock(D3D_SAMPLER_VERTEX0 + slot);
  if (block >= D3D_SAMPLERS) return FALSE;
  SurfRecord* t = pStageTexture(c, block);
  if (!bStageWords(t, descriptor)) return FALSE;
  if (hAlloc) *hAlloc = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t->Alloc.hMem));
  // Once the stage was written for this texture its words carry what the stage pass added (compare
  // mode, the alternate-frame scale, the float selects); only the address is taken afresh.
  const Hwl6ContextState* s = pHwl6Block(c);
  const ULONG mask = kind == 0 ? c->ulSamplerDirtyMask : c->ulVertexSamplerDirtyMask;
  const ULONG dirt = (kind == 0 ? c->aulSamplerDirty : c->aulVertexSamplerDirty)[slot];
  // While a texture change is still pending, the kept words belong to the previous texture, so the
  // freshly built ones are returned instead.
  if (s && !((mask >> slot & 1) && (dirt & HWL6_STAGE_TEXTURE))) {
    const ULONG address = descriptor[2];
    std::memcpy(descriptor, s->aulStageResource[kind][slot], 7 * sizeof(ULONG));
    descriptor[2] = address;
  }
  return TRUE;
}

namespace {

constexpr ULONG kPsFlagMipChain = 0x20;

// Also handles a half-built chain: the memory starts zeroed, so surfaces not yet made and a
// missing buffer are null and get skipped. The surfaces go before the buffer because their records
// live in it.
void vFreeChain(DeviceRecord* d, Hwl6MipChain* m) {
  for (SurfRecord*& surf : m->apSurf)
    if (surf) {
      surf->pTexRecord = nullptr;  // the chain's buffer holds it
      vSurfDestroyInternal(surf, d);
      surf = nullptr;
    }
  if (m->pBuffer) EngFreeMem(m->pBuffer);
  EngFreeMem(m);
}

// Four levels, each half the one before, from half of texture 0; their texture records live in the
// chain's buffer.
Hwl6MipChain* pMakeChain(DeviceRecord* d, SurfRecord* base) {
  auto* m = static_cast<Hwl6MipChain*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6MipChain), MakePoolTag("6MIP")));
  if (!m) return nullptr;
  m->pBuffer = EngAllocMem(FL_ZERO_MEMORY, 4 * HWL6_TEXTURE_BYTES, MakePoolTag("6MIP"));
  if (!m->pBuffer) {
    vFreeChain(d, m);
    return nullptr;
  }
  const auto* baseTex = static_cast<const TexRecord*>(base->pTexRecord);
  ULONG w = base->ulWidth / 2, h = base->ulHeight / 2;
  for (ULONG k = 0; k < 4; ++k, w /= 2, h /= 2) {
    InternalSurfDesc desc{};
    desc.ulWidth = w, desc.ulHeight = h, desc.ulDepth = 1;
    desc.PixelFormat = base->PixelFormat;
    desc.lCaps = DDSCAPS_TEXTURE;
    desc.ulKindCount = 1;
    desc.alKind[0] = PLACEMENT_LOCAL;
    // A level that would shrink to zero fails the whole chain. A 256 by 128 base gives 128x64,
    // 64x32, 32x16 and 16x8; a side below 16 halves to 0 by the fourth level.
    SurfRecord* surf = w && h ? pSurfCreateInternal(d, &desc) : nullptr;
    if (!surf) {
      vFreeChain(d, m);
      return nullptr;
    }
    m->apSurf[k] = surf;
    auto* tex = reinterpret_cast<TexRecord*>(static_cast<BYTE*>(m->pBuffer) + k * HWL6_TEXTURE_BYTES);
    tex->ulFlags = baseTex->ulFlags;
    // Each level is a texture of its own with one mip level, so its descriptor gets no
    // second-level address.
    tex->ulLevelCount = 1;
    surf->pTexRecord = tex;
    dHwl6BuildTextureDesc(nullptr, surf);
  }
  return m;
}

// A scaled copy of the whole of `src` onto the whole of `dst`.
void vScaledCopy(DeviceRecord* d, SurfRecord* src, SurfRecord* dst) {
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return;
  auto* copy = static_cast<BltCopyRequest*>(buf.pv);
  BltCopyDesc& c = copy->Desc;
  vHwl6FillBltSurfaceDesc(src, &c.Src, d, 0, 0);
  vHwl6FillBltSurfaceDesc(dst, &c.Dst, d, 0, 0);
  copy->SrcRect = {0, 0, static_cast<LONG>(src->ulWidth), static_cast<LONG>(src->ulHeight)};
  copy->DstRect = {0, 0, static_cast<LONG>(dst->ulWidth), static_cast<LONG>(dst->ulHeight)};
  c.RectCount = 1;
  // The rectangles live in the request buffer beside the descriptor, so these pointers hold until
  // the request is released below. The copy must run before that.
  c.SrcRects = &copy->SrcRect;
  c.DstRects = &copy->DstRect;
  c.WriteMask = 15;
  ulHwl6BltCopy(d, &c);
  vHwlReleaseRequest(d, &buf);
}

}  // namespace

void vHwl6FreeStage0MipChain(DeviceRecord* d, Hwl6ContextState* s) {
  if (s->pStage0MipChain) vFreeChain(d, s->pStage0MipChain);
  // Clearing the pointer makes a second call harmless and lets bHwl6BuildStage0MipChain make a new
  // chain.
  s->pStage0MipChain = nullptr;
}

// Makes the chain on first need and keeps it until vHwl6FreeStage0MipChain, but refills it on each
// successful call. It returns TRUE only when the current pixel shader asks for the chain and the
// levels exist.
BOOL bHwl6BuildStage0MipChain(D3dContext* c, Hwl6ContextState* s) {
  auto* ps = static_cast<PsObject*>(c->pCurrentPixelShader);
  if (!ps || !(ps->ulFlags & kPsFlagMipChain)) return FALSE;
  SurfRecord* base = pStageTexture(c, 0);
  if (!s->pStage0MipChain && base && base->pTexRecord) s->pStage0MipChain = pMakeChain(c->pDevice, base);
  Hwl6MipChain* m = s->pStage0MipChain;
  if (!m || !base) {
    // The flag is cleared on the shader object, so later calls with this shader leave at the first
    // test and do not retry the allocation.
    ps->ulFlags &= ~kPsFlagMipChain;  // the work-around is off
    return FALSE;
  }
  SurfRecord* from = base;
  // Each level is scaled from the one before, not from the base, so every copy halves the size and
  // the order cannot change.
  for (SurfRecord* level : m->apSurf) {
    vScaledCopy(c->pDevice, from, level);
    from = level;
  }
  return TRUE;
}

// Marks the pixel stages that sample this depth surface, so the next stage pass rewrites their
// resource words, including the tiled-depth bit. Surfaces of other render kinds have no such bit
// and are left alone.
void vHwl6MarkDepthTexturesDirty(D3dContext* c, SurfRecord* surf) {
  if (!c || !surf) return;
  const ULONG kind = pHwl6Words(surf)->ulRenderFormat;
  if (kind != 1 && kind != 6 && kind != 7) return;
  for (ULONG i = 0; i < HWL6_PIXEL_STAGES; ++i) {
    if (pStageTexture(c, i) != surf) continue;
    c->ulSamplerDirtyMask |= 1u << i;
    c->aulSamplerDirty[i] |= HWL6_STAGE_TEXTURE;
  }
  // A vertex stage marks the pixel stage of its own number.
  for (ULONG k = 0; k < HWL6_VERTEX_STAGES; ++k) {
    const ULONG block = ulSamplerBlock(D3D_SAMPLER_VERTEX0 + k);
    if (block >= D3D_SAMPLERS || pStageTexture(c, block) != surf) continue;
    c->ulSamplerDirtyMask |= 1u << k;
    c->aulSamplerDirty[k] |= HWL6_STAGE_TEXTURE;
  }
}

// Returns a surface record to its zeroed state without freeing anything. Other pointers in it are
// simply lost, so whatever they own must be released first.
void vHwl6ResetSurfaceRecord(DeviceRecord* device, SurfRecord* surface) {
  if (!device || !surface) return;
  // The device core's own words stay: the record's size and pool, and the sub-record it owns.
  PVOID hw = surface->pHw;
  PVOID pool = surface->pPool;
  const ULONG size = surface->cjRecord;
  // The core's record size is used when set, as it can differ from sizeof(SurfRecord); the saved
  // words must be read before this and put back after.
  std::memset(surface, 0, device->Hwl.cjSurface ? device->Hwl.cjSurface : sizeof(SurfRecord));
  surface->pHw = hw, surface->pPool = pool, surface->cjRecord = size;
  // The sub-record keeps its address and is just zeroed; without a known size it is left as it
  // was.
  if (hw && device->Hwl.cjSurfaceHw) std::memset(hw, 0, device->Hwl.cjSurfaceHw);
}
