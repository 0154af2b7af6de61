// Family-8 fixed-function pixel constants: the texture-stage parameters a fixed-function pixel program
// reads from ALU constants, written per group when their inputs changed and all again on a re-emit.
#include <algorithm>
#include <bit>

#include "core/numeric.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/samplers.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG RS_TEXTUREFACTOR = 60;
constexpr ULONG kStages = 8;
constexpr ULONG kSelectZero = 4, kSelectOne = 5;  // destination-select codes of the resource's word 4

// Bump and luminance (0x08), per-stage colours (0x10), colour keys (0x20), texture factor (0x40).
constexpr ULONG kBumpBit = 0x08, kStageBit = 0x10, kKeyBit = 0x20, kFactorBit = 0x40;
// The constants each group's value area holds: a placement never reads past it.
constexpr ULONG kGroupConsts[FFC_GROUPS] = {8, 8, 8, 1, 8};

void vWriteGroup(D3dContext* c, const Hwl8FfPixelCache* cache, ULONG group, const ULONG* values) {
  const ULONG word = cache->aulPlacement[group];
  const ULONG first = word & 0xFF, count = std::min(word >> 24, kGroupConsts[group]);
  if (!count) return;
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_ALU_CONST, 4 * first, values, 4 * count, TRUE);
}

void vFloats(ULONG* out, FLOAT a, FLOAT b, FLOAT c, FLOAT d) {
  out[0] = std::bit_cast<ULONG>(a);
  out[1] = std::bit_cast<ULONG>(b);
  out[2] = std::bit_cast<ULONG>(c);
  out[3] = std::bit_cast<ULONG>(d);
}
void vColor(ULONG* out, ULONG argb) {
  FLOAT f[4];
  vColorToFloat4(argb, f);
  vFloats(out, f[0], f[1], f[2], f[3]);
}

// The key in the texture's own format; its alpha as the descriptor's w select makes it read.
void vColorKey(ULONG* out, const SurfRecord* s, const TexRecord* t) {
  FLOAT f[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  vHwlUnpackPixel(t->ulColorKey, s->ulFormatCode, f);
  const ULONG w = (pHwl8TexResource(t)[4] >> 25) & 7;
  if (w == kSelectOne) f[3] = 1.0f;
  if (w == kSelectZero) f[3] = 0.0f;
  vFloats(out, f[0], f[1], f[2], f[3]);
}

}  // namespace

void vHwl8EmitFfPixelConsts(D3dContext* c, HwlContextState* st) {
  Hwl8FfPixelCache* cache = st->pFfPixelCache;
  const ULONG v = st->ulValidation;
  st->ulValidation &= ~0x78u;
  if (!cache) return;
  if (v & kBumpBit) {
    for (ULONG i = 0; i < kStages; ++i) {
      const ULONG* r = c->aulStage[i];
      const ULONG bump[4] = {r[TSS_BUMP00], r[TSS_BUMP10], r[TSS_BUMP01], r[TSS_BUMP11]};
      const ULONG lum[4] = {r[TSS_LUMINANCE_OFFSET], r[TSS_LUMINANCE_SCALE], 0, 0};
      for (ULONG k = 0; k < 4; ++k) cache->aulBump[i][k] = bump[k], cache->aulLuminance[i][k] = lum[k];
    }
    vWriteGroup(c, cache, FFC_LUMINANCE, cache->aulLuminance[0]);
    vWriteGroup(c, cache, FFC_BUMP, cache->aulBump[0]);
  }
  if (v & kStageBit) {
    for (ULONG i = 0; i < kStages; ++i) vColor(cache->aulStage[i], c->aulStage[i][TSS_CONSTANT]);
    vWriteGroup(c, cache, FFC_STAGE, cache->aulStage[0]);
  }
  if (v & kFactorBit) {
    vColor(cache->aulTextureFactor, ulGetRenderState(c, RS_TEXTUREFACTOR));
    vWriteGroup(c, cache, FFC_TEXTURE_FACTOR, cache->aulTextureFactor);
  }
  if (v & kKeyBit) {
    for (ULONG i = 0; i < kStages; ++i) {
      const auto* s = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[i][SS_TEXTURE]));
      const auto* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
      if (t) vColorKey(cache->aulColorKey[i], s, t);
    }
    vWriteGroup(c, cache, FFC_COLOR_KEY, cache->aulColorKey[0]);
  }
}

void vHwl8ReemitFfPixelConsts(D3dContext* c, HwlContextState* st) {
  const Hwl8FfPixelCache* cache = st ? st->pFfPixelCache : nullptr;
  if (!cache) return;
  vWriteGroup(c, cache, FFC_BUMP, cache->aulBump[0]);
  vWriteGroup(c, cache, FFC_LUMINANCE, cache->aulLuminance[0]);
  vWriteGroup(c, cache, FFC_STAGE, cache->aulStage[0]);
  vWriteGroup(c, cache, FFC_TEXTURE_FACTOR, cache->aulTextureFactor);
  vWriteGroup(c, cache, FFC_COLOR_KEY, cache->aulColorKey[0]);
}
