// The fixed-function pixel constant groups both families write.
#include "hwl/ff_constant_groups.h"

#include "il/il_fixed_pixel.h"

#include <algorithm>
#include <cstring>

#include "d3d/d3d_surfaces.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"

// Gathers fixed-function pixel constants from a context's stage, render and sampler state into
// float groups, then writes the placed groups to the ALU constant registers. Each fill function
// writes its own array in HwlFfConstGroups, so they can run in any order, but they must run before
// vHwlFfWriteAll. A placement word gives a group's first register in its low byte, and
// ulHwlFfGroupCount derives the count from it. vHwlFfPlaceOptions passes the same first registers
// to the program options, so program and constants must use the same placement array.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {
constexpr ULONG RS_TEXTUREFACTOR = 60;
constexpr ULONG kSelectOne = 5, kSelectZero = 4;
// Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0.
FLOAT fWord(ULONG u) {
  FLOAT f;
  std::memcpy(&f, &u, 4);
  return f;
}
const SurfRecord* pStageSurface(const D3dContext* c, ULONG stage) {
  return reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[stage][SS_TEXTURE]));
}
}  // namespace

// Alpha sits in the top byte but goes out last: 0x80FF0000 becomes 1, 0, 0, 0.502.
void vHwlFfColorToFloat4(ULONG colour, FLOAT out[4]) {
  out[0] = static_cast<FLOAT>(colour >> 16 & 0xFF) / 255.0f;
  out[1] = static_cast<FLOAT>(colour >> 8 & 0xFF) / 255.0f;
  out[2] = static_cast<FLOAT>(colour & 0xFF) / 255.0f;
  out[3] = static_cast<FLOAT>(colour >> 24 & 0xFF) / 255.0f;
}

void vHwlFfFillBumpLuminance(const D3dContext* c, HwlFfConstGroups* g) {
  for (ULONG i = 0; i < HWL_FF_STAGES; ++i) {
    const ULONG* st = c->aulStage[i];
    // The terms are stored in the order 00, 10, 01, 11, which swaps the middle two against row
    // order.
    g->afBump[i][0] = fWord(st[TSS_BUMP00]);
    g->afBump[i][1] = fWord(st[TSS_BUMP10]);
    g->afBump[i][2] = fWord(st[TSS_BUMP01]);
    g->afBump[i][3] = fWord(st[TSS_BUMP11]);
    g->afLuminance[i][0] = fWord(st[TSS_LUMINANCE_OFFSET]);
    g->afLuminance[i][1] = fWord(st[TSS_LUMINANCE_SCALE]);
    g->afLuminance[i][2] = g->afLuminance[i][3] = 0.0f;
  }
}

void vHwlFfFillStageColors(const D3dContext* c, HwlFfConstGroups* g) {
  for (ULONG i = 0; i < HWL_FF_STAGES; ++i) vHwlFfColorToFloat4(c->aulStage[i][TSS_CONSTANT], g->afStage[i]);
}

void vHwlFfFillTexFactor(const D3dContext* c, HwlFfConstGroups* g) {
  vHwlFfColorToFloat4(ulGetRenderState(c, RS_TEXTUREFACTOR), g->afTexFactor);
}

void vHwlFfFillColorKeys(const D3dContext* c, HwlFfConstGroups* g, ULONG (*wSelect)(const SurfRecord*)) {
  for (ULONG i = 0; i < HWL_FF_STAGES; ++i) {
    const SurfRecord* s = pStageSurface(c, i);
    const auto* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
    // A stage without a surface or texture record keeps whatever its key entry held before the
    // call.
    if (!s || !t) continue;
    vHwlUnpackPixel(t->ulColorKey, s->ulFormatCode, g->afKey[i]);
    const ULONG w = wSelect ? wSelect(s) : 0;
    // Other select values leave the fourth component as the unpacking left it.
    if (w == kSelectOne) g->afKey[i][3] = 1.0f;
    else if (w == kSelectZero) g->afKey[i][3] = 0.0f;
  }
}

void vHwlFfWriteGroup(CmdBuf* cb, ULONG placement, const FLOAT* values, ULONG count) {
  if (!count || !values) return;
  ULONG words[HWL_FF_STAGES * 4];
  // The count is in four-float registers, and clamping it before the copy keeps the local buffer
  // from overflowing.
  count = std::min<ULONG>(count, HWL_FF_STAGES);
  std::memcpy(words, values, count * 16);
  // Register numbers become dword offsets here: a first register of 10 is written at offset 40.
  bHwlEmitRegs(cb, PKT3_SET_ALU_CONST, (placement & 0xFF) * 4, words, 4 * count, TRUE);
}

void vHwlFfWriteAll(CmdBuf* cb, const HwlFfConstGroups& g) {
  const ULONG* p = g.aulPlacement;
  vHwlFfWriteGroup(cb, p[FFG_BUMP], &g.afBump[0][0], ulHwlFfGroupCount(p[FFG_BUMP]));
  vHwlFfWriteGroup(cb, p[FFG_LUMINANCE], &g.afLuminance[0][0], ulHwlFfGroupCount(p[FFG_LUMINANCE]));
  vHwlFfWriteGroup(cb, p[FFG_STAGE], &g.afStage[0][0], ulHwlFfGroupCount(p[FFG_STAGE]));
  // There is a single texture factor, so a nonzero count is reduced to one register; a larger one
  // would read beyond the array.
  vHwlFfWriteGroup(cb, p[FFG_TEXFACTOR], g.afTexFactor, ulHwlFfGroupCount(p[FFG_TEXFACTOR]) ? 1 : 0);
  vHwlFfWriteGroup(cb, p[FFG_KEY], &g.afKey[0][0], ulHwlFfGroupCount(p[FFG_KEY]) ? HWL_FF_STAGES : 0);
}

void vHwlFfPlaceOptions(const ULONG* p, IlFfPsOptions* o) {
  auto first = [p](ULONG group) { return static_cast<BYTE>(p[group] & 0xFF); };
  // Both bump bases name one register because a stage's four matrix terms are packed into a single
  // float4.
  o->bBump0Base = o->bBump1Base = first(FFG_BUMP);
  o->bBump0Stride = o->bBump1Stride = 1;
  o->bBump1ZW = 1;
  o->bLumBase = first(FFG_LUMINANCE);
  o->bLumStride = 1;
  o->bStageConstBase = first(FFG_STAGE);
  o->bStageConstStride = 1;
  o->ulTexFactorConst = first(FFG_TEXFACTOR);
  o->bKeyBase = first(FFG_KEY);
  o->bKeyStride = 1;
}
