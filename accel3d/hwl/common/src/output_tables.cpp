// The output-merger translation tables both families share.
#include "hwl/output_tables.h"

#include "hwl/packets.h"

#include <cstddef>
#include <cstring>

#include "core/device_core.h"
#include "d3d/d3d_context.h"

namespace {
// Translates Direct3D 9 output-merger values into hardware codes and derives hi-stencil rules and
// alpha-sharpening constants from context state. The enumerations start at 1, so entry 0 of each
// of those tables is filler, while the sample tables are indexed by the count itself. Values past
// a table's end give 0, except for compare functions, where the caller supplies the fallback.
constexpr ULONG kCompare[9] = {0, 0, 1, 2, 3, 4, 5, 6, 7};
constexpr ULONG kStencilOp[9] = {0, 0, 1, 2, 3, 4, 5, 6, 7};
// The order is not simply shifted: reverse subtract (3) becomes 4, min (4) becomes 2 and max (5)
// becomes 3.
constexpr ULONG kBlendFunction[6] = {0, 0, 1, 4, 2, 3};
constexpr ULONG kColorFactor[18] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Inputs 3, 4, 9, 10, 12, 13, 16 and 17 give 0, the code for zero; the others match kColorFactor.
constexpr ULONG kAlphaFactor[18] = {0, 0, 1, 0, 0, 4, 5, 6, 7, 0, 0, 10, 0, 0, 13, 14, 0, 0};
// Counts between powers of two round up, so 3 samples give 2 and 5 give 3.
constexpr ULONG kSampleLog2[9] = {0, 0, 1, 2, 2, 3, 3, 3, 3};
constexpr ULONG kMaxDistance[9] = {0, 0, 4, 6, 6, 8, 8, 8, 8};
constexpr ULONG kMaxDistanceWide[9] = {0, 0, 6, 8, 8, 8, 8, 8, 8};

template <size_t N>
ULONG ulLookup(const ULONG (&table)[N], ULONG v, ULONG fallback) {
  return v < N ? table[v] : fallback;
}
}  // namespace

ULONG ulHwlCompareCode(ULONG d3dFunc, ULONG fallback) { return ulLookup(kCompare, d3dFunc, fallback); }
ULONG ulHwlStencilOpCode(ULONG d3dOp) { return ulLookup(kStencilOp, d3dOp, 0); }
ULONG ulHwlBlendFunction(ULONG d3dOp) { return ulLookup(kBlendFunction, d3dOp, 0); }
ULONG ulHwlColorFactor(ULONG d3dBlend) { return ulLookup(kColorFactor, d3dBlend, 0); }
ULONG ulHwlAlphaFactor(ULONG d3dBlend) { return ulLookup(kAlphaFactor, d3dBlend, 0); }
ULONG ulHwlSampleCountLog2(ULONG samples) { return ulLookup(kSampleLog2, samples, 0); }
ULONG ulHwlMaxSampleDistance(ULONG samples, BOOL wide) {
  return wide ? ulLookup(kMaxDistanceWide, samples, 0) : ulLookup(kMaxDistance, samples, 0);
}

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

void vHwlHiStencilRule(const D3dContext* c, ULONG mode, ULONG cleared, ULONG* first, ULONG* second) {
  constexpr ULONG RS_STENCILZFAIL = 54, RS_STENCILPASS = 55, RS_STENCILFUNC = 56, RS_STENCILREF = 57,
                  RS_STENCILMASK = 58;
  constexpr ULONG OP_REPLACE = 3, OP_INCR = 7, OP_DECR = 8, CMP_NEVER = 1, CMP_ALWAYS = 8;
  const ULONG mask = ulGetRenderState(c, RS_STENCILMASK), ref = ulGetRenderState(c, RS_STENCILREF);
  auto fill = [&](ULONG* word, ULONG value, ULONG function) {
    // A nonzero word counts as taken and is kept. A packed word has bit 24 set, so it can never
    // look free.
    if (!*word) vHwlPackStencilCompare(mask, value, function, word);
  };
  if (mode == 1) {
    const ULONG zfail = ulGetRenderState(c, RS_STENCILZFAIL), pass = ulGetRenderState(c, RS_STENCILPASS);
    auto is = [&](ULONG a, ULONG b) { return zfail == a || zfail == b || pass == a || pass == b; };
    // Increment or decrement in either operation takes priority over replace. Replacing with the
    // cleared value itself adds no rule.
    if (is(OP_INCR, OP_DECR)) fill(second, cleared, 1);
    else if (is(OP_REPLACE, OP_REPLACE) && ref != cleared) fill(second, ref, 2);
  } else if (mode == 2) {
    const ULONG func = ulGetRenderState(c, RS_STENCILFUNC);
    if (func == CMP_ALWAYS || func == CMP_NEVER) return;
    // The rule goes into the first word if it is free, otherwise the second; if both are taken,
    // nothing changes.
    fill(*first ? second : first, ref, ulHwlCompareCode(func, 3));
  }
}

BOOL bHwlAlphaToCoverage(const D3dContext* c) {
  return (c->ulAlphaToMaskRequest || (c->ulFlags & 0x1000)) && (c->ulMsaaFlags & 1) ? TRUE : FALSE;
}

BOOL bHwlAlphaSharpenConsts(const D3dContext* c, BOOL programBound, FLOAT k[4]) {
  constexpr ULONG RS_ALPHAREF = 24;
  const ULONG ref = ulGetRenderState(c, RS_ALPHAREF);
  // A zero reference must leave here, because k[0] divides by it.
  if (!c->Settings.ulSharpen || ref == 0 || !programBound) return FALSE;
  auto setting = [&](ULONG word) {
    // The setting word holds the bits of a float, so it is copied bitwise, not converted.
    const ULONG bits = ulSettingOf(c->pDevice, word);
    FLOAT f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  const FLOAT scale = setting(SET_ATMAlphaSharpenScale), bias = setting(SET_ATMAlphaSharpenBias);
  const FLOAT r = static_cast<FLOAT>(ref);
  // With a reference of 128 and scale and bias both 1.0, the constants are about 1.99, -0.50 and
  // 0.50.
  k[0] = scale * 255.0f / r;
  k[1] = -(r * bias * scale) / 255.0f;
  k[2] = r / 255.0f;
  k[3] = 0.0f;
  return TRUE;
}
