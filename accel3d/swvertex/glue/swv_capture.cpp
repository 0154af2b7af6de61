// Draw capture helpers: the vertex range of a draw, the point expansion decision and the viewport and
// guard-band values the clipper works with.
#include "swvertex/swv_capture.h"

#include <cstring>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "swvertex/swv_glue.h"

// Works out which vertices a draw touches, whether its points must be expanded, and the viewport
// and guard-band numbers for clipping. vSwvComputeVertexRange keeps a usable range from the
// context or scans the indices, and the scans store the end as one past the highest index. The
// viewport function fills an output state in the layout vSwvSetClipState reads.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG RS_FILLMODE = 8, RS_POINTSIZE = 154, RS_POINTSPRITEENABLE = 156;
constexpr DWORD CPU_SSE2 = 1u << 25;
constexpr DWORD DBG_RUNTIME_RANGE_OFF = 0x10, DBG_NO_GUARD_BAND = 0x4;
constexpr LONG kPointGuard = 128;

float Float(ULONG bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

// Indices 5, 2, 9 give 2 and 10; an empty list gives 0 and 0 instead of the start values.
void vSwvIndexRange16(D3dContext* ctx, const WORD* pus, DWORD count) {
  DWORD lo = 0xFFFF, hi = 0;
  for (DWORD i = 0; i < count; ++i) {
    lo = pus[i] < lo ? pus[i] : lo;
    hi = pus[i] > hi ? pus[i] : hi;
  }
  ctx->ulMinVertexIndex = count ? lo : 0;
  ctx->ulMaxVertexIndex = count ? hi + 1 : 0;
}

void vSwvIndexRange32(D3dContext* ctx, const DWORD* pul, DWORD count) {
  DWORD lo = 0x7FFFFFFF, hi = 0;
  for (DWORD i = 0; i < count; ++i) {
    lo = pul[i] < lo ? pul[i] : lo;
    hi = pul[i] > hi ? pul[i] : hi;
  }
  ctx->ulMinVertexIndex = count ? lo : 0;
  // An index of 0xFFFFFFFF has no end inside 32 bits: the range stops there.
  ctx->ulMaxVertexIndex = count ? (hi == 0xFFFFFFFF ? hi : hi + 1) : 0;
}

void vSwvComputeVertexRange(D3dContext* ctx, const void* pvIndices, DWORD count) {
  if (!ctx) return;
  const DeviceRecord* device = ctx->pDevice;
  const DWORD dbg = device ? ulSettingOf(device, SET_SoftVAPDbgDis) : 0;
  // Computed in 64 bits because a range over all 32-bit indices would wrap to 0.
  const ULONGLONG given = ULONGLONG{ctx->ulMaxVertexIndex} - ctx->ulMinVertexIndex + 1;
  // The given range is kept when the draw has more indices than the range has vertices, such as 36
  // indices over 24 vertices. A sparser draw is scanned, as its true range may be smaller.
  if (ctx->ulInterfaceVersion > 3 && !(dbg & DBG_RUNTIME_RANGE_OFF) && ctx->ulMaxVertexIndex >= ctx->ulMinVertexIndex &&
      count > given)
    return;
  if (!(ctx->ulVertexInputDirty & VI_DIRTY_INDEXED) || !pvIndices) {
    ctx->ulMinVertexIndex = 0;
    ctx->ulMaxVertexIndex = count;
    return;
  }
  if (ctx->Index.ulStride == 4) return vSwvIndexRange32(ctx, static_cast<const DWORD*>(pvIndices), count);
  const auto* pus = static_cast<const WORD*>(pvIndices);
  SwvVertexRange r;
  // The scan can decline by returning false, and the plain loop below then does the work.
  if (device && (device->ulCpuFeatures & CPU_SSE2) && bSwvScanIndexRange16(&r, pus, count)) {
    ctx->ulMinVertexIndex = r.ulFirst;
    ctx->ulMaxVertexIndex = r.ulEnd;
    return;
  }
  vSwvIndexRange16(ctx, pus, count);
}

DWORD ulSwvPointExpansion(const D3dContext* ctx, DWORD code, DWORD bWritesSize) {
  // Points of size 1 without sprites or a size written by the shader already cover one pixel, so
  // they need no expansion.
  if (!ulGetRenderState(ctx, RS_POINTSPRITEENABLE) && Float(ulGetRenderState(ctx, RS_POINTSIZE)) == 1.0f &&
      !bWritesSize)
    return 0;
  if (code == 11) return 1;
  return code <= 6 && ulGetRenderState(ctx, RS_FILLMODE) == 1 ? 1 : 0;
}

void vSwvFillViewportState(const D3dContext* ctx, const SwvInternalDraw* pInternal, DWORD bPoints,
                           SwvOutputState* s) {
  const D3dViewport& v = ctx->Viewport;
  float kx, ky;
  std::memcpy(&kx, &ctx->aulSwvFlags[0], 4);
  std::memcpy(&ky, &ctx->aulSwvFlags[1], 4);
  const float sx = static_cast<float>(v.ulWidth) * kx, sy = static_cast<float>(v.ulHeight) * ky;
  const float ox = static_cast<float>(v.ulX) * kx, oy = static_cast<float>(v.ulY) * ky;
  // A 640 pixel wide viewport at x = 0 with kx = 1 gives scale 320 and centre 320. The y scale is
  // negative because clip space points up and the screen down.
  s->afViewport[0] = sx * 0.5f;
  s->afViewport[1] = sy * -0.5f;
  s->afViewport[2] = v.fMaxZ - v.fMinZ;
  s->afViewport[3] = sx * 0.5f + ox;
  s->afViewport[4] = oy + sy * 0.5f;
  s->afViewport[5] = v.fMinZ;
  LONG g[4] = {0, 0, 0, 0};
  if (pInternal) std::memcpy(g, pInternal->alGuardBand, sizeof g);
  const DeviceRecord* device = ctx->pDevice;
  const bool bNone = device && (ulSettingOf(device, SET_SoftVAPDbgDis) & DBG_NO_GUARD_BAND);
  const float sx1 = sx + 1.0f, sy1 = sy + 1.0f;
  // A guard-band entry of 0, or the debug setting, gives 1.0, which clips at the viewport edge.
  auto value = [&](DWORD i, float v) { return g[i] == 0 || bNone ? 1.0f : v; };
  // Expanded points need room inside the guard band for their half size.
  const float f0 = static_cast<float>(g[0] + (bPoints ? kPointGuard : 0)), f1 = static_cast<float>(g[1] - (bPoints ? kPointGuard : 0));
  const float f2 = static_cast<float>(g[2] + (bPoints ? kPointGuard : 0)), f3 = static_cast<float>(g[3] - (bPoints ? kPointGuard : 0));
  // With sx = 640, ox = 0 and a left limit of -1000, c0 is (2000 + 641) / 641, about 4.12 times
  // the viewport's half width.
  const float c0 = value(0, (2.0f * (ox - f0) + sx1) / sx1), c1 = value(1, (2.0f * (f1 - ox) - sx1) / sx1);
  const float c2 = value(2, (2.0f * (oy - f2) + sy1) / sy1), c3 = value(3, (2.0f * (f3 - oy) - sy1) / sy1);
  // The order changes here from left, right to right, left, as vSwvSetClipState expects it.
  s->afGuardBand[0] = c1;
  s->afGuardBand[1] = c0;
  s->afGuardBand[2] = c2;
  s->afGuardBand[3] = c3;
}
