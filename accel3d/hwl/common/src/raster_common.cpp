// Raster-state algorithms both families share.
#include "hwl/raster_common.h"

#include <algorithm>
#include <cstring>

#include "core/device_core.h"

namespace {
// Turns Direct3D state into register words in arrays the caller owns and emits nothing itself.
// Floats travel as their bit patterns. The guard band is worked out from the viewport words, so
// those must be computed first and passed on. The view-projection inverse is likewise made once
// and then handed in for each clip plane, while the scissor, tessellation and point size words
// stand alone.
constexpr ULONG kVsScreenSpace = 1u << 18;
ULONG ulBits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
FLOAT fOf(ULONG u) {
  FLOAT f;
  std::memcpy(&f, &u, 4);
  return f;
}
constexpr ULONG RS_COLORWRITEENABLE = 168;
}  // namespace

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {
ULONG ulRs(const D3dContext* c, ULONG s) { return ulGetRenderState(c, s); }
}  // namespace

BOOL bHwlScreenSpace(const D3dContext* c) {
  // A vertex shader rules this out; without one, a missing declaration counts as screen space as
  // well.
  return c->ulVsHandle == 0 && (!c->Vs.pCurrentDecl || (c->Vs.pCurrentDecl->ulFlags & kVsScreenSpace));
}

void vHwlViewportWords(const D3dContext* c, ULONG words[6], ULONG* control) {
  ULONG dw = 1, dh = 1;
  if (ulRs(c, RS_COLORWRITEENABLE) && c->apTarget[0]) dw = c->apTarget[0]->ulWidth, dh = c->apTarget[0]->ulHeight;
  else if (c->pDepth) dw = c->pDepth->ulWidth, dh = c->pDepth->ulHeight;
  const D3dViewport& v = c->Viewport;
  const FLOAT w = static_cast<FLOAT>(v.ulWidth ? v.ulWidth : dw), h = static_cast<FLOAT>(v.ulHeight ? v.ulHeight : dh);
  FLOAT t[6];
  // Scale and offset pairs for x, y and z. A 640 × 480 viewport at the origin gives 320, 320,
  // -240, 240; the negative scale turns y up into rows counting down.
  t[0] = w * 0.5f;
  t[1] = static_cast<FLOAT>(v.ulX) + t[0];
  t[2] = h * -0.5f;
  t[3] = static_cast<FLOAT>(v.ulY) - t[2];
  t[4] = v.fMaxZ - v.fMinZ;
  t[5] = v.fMinZ;
  if (bHwlScreenSpace(c)) {
    *control = (*control & ~0x43Fu) | 0x300;
    // A target the video image scaled down takes its factors as the scales of its screen positions.
    const SurfRecord* target = c->apTarget[0];
    if (c->pDevice && c->pDevice->Video.ulPlaybackMark && target && (target->ulSurfFlags2 & SURF_FLAG2_SCALED)) {
      t[0] = target->fScaleX;
      t[2] = target->fScaleY;
      *control |= 0x5;
    }
  } else {
    *control = (*control & ~0x300u) | 0x43F;
  }
  for (ULONG k = 0; k < 6; ++k) words[k] = ulBits(t[k]);
}

void vHwlGuardBandWords(const D3dContext* c, const ULONG vp[6], FLOAT L, FLOAT M, ULONG band[4]) {
  const FLOAT xs = fOf(vp[0]), xo = fOf(vp[1]), ys = fOf(vp[2]), yo = fOf(vp[3]);
  // Recovers the rectangle from scale and offset. The y scale is negative, so h is the positive
  // half height; both half sizes are divisors below and must not be 0.
  const FLOAT left = xo - xs, width = 2 * xs, h = -ys, top = yo - h, height = 2 * h;
  DeviceRecord* d = c->pDevice;
  // The clip band may grow by the smallest of the room on the left, the room on the right and the
  // setting. With L and M 8192, a 640-wide viewport at 0 and a larger setting, v is 8191 - 640 =
  // 7551 and the factor below is (320 + 7551) / 320, about 24.6.
  FLOAT v = std::min({left + L - 1, M - 1 - (left + width), static_cast<FLOAT>(ulSettingOf(d, SET_TclGuardbandClipAcceptX))});
  FLOAT w = std::min({top + L - 1, M - 1 - (top + height), static_cast<FLOAT>(ulSettingOf(d, SET_TclGuardbandClipAcceptY))});
  // A nonzero limit can tighten the clip band but not widen it, and leaves the discard band alone.
  if (c->ulLimitWord) {
    v = std::min(v, static_cast<FLOAT>(c->ulLimitWord));
    w = std::min(w, static_cast<FLOAT>(c->ulLimitWord));
  }
  FLOAT dx = static_cast<FLOAT>(ulSettingOf(d, SET_TclGuardbandDiscardX));
  FLOAT dy = static_cast<FLOAT>(ulSettingOf(d, SET_TclGuardbandDiscardY));
  if (c->ulPrimitiveKind == 11) {
    // Points reach past their centres.
    v = std::max(v, 128.0f), w = std::max(w, 128.0f), dx = std::max(dx, 128.0f), dy = std::max(dy, 128.0f);
  }
  band[0] = ulBits((h + w) / h);
  band[1] = ulBits((h + dy) / h);
  band[2] = ulBits((xs + v) / xs);
  band[3] = ulBits((xs + dx) / xs);
}

void vHwlScissorPair(ULONG* pair, ULONG left, ULONG top, ULONG right, ULONG bottom, ULONG bits, ULONG keep) {
  // Coordinates are cut to this many bits, not clamped, and more than 16 would run into the upper
  // half. With 14 bits, left 16 and top 32 pack to 0x00200010 plus the kept bits.
  const ULONG m = (1u << bits) - 1;
  pair[0] = (pair[0] & keep) | (left & m) | (top & m) << 16;
  pair[1] = (pair[1] & keep) | (right & m) | (bottom & m) << 16;
}

void vHwlClipPlaneInverse(const D3dContext* c, Matrix4* inverse) {
  Matrix4 m{};
  // The product goes to the second argument. The world matrix takes no part, so the inverse suits
  // planes given in world space.
  dMatrixMultiply(&c->Transform.View, &m, &c->Transform.Projection);
  dMatrixInverse(inverse, &m);
}

void vHwlClipPlane(const D3dContext* c, ULONG i, const Matrix4* inverse, FLOAT plane[4]) {
  // An index out of range leaves the output untouched; a null inverse below copies the plane as it
  // is.
  if (i >= D3D_CLIP_PLANES) return;
  if (inverse) vTransformPlane(inverse, plane, c->afClipPlanes[i]);
  else std::memcpy(plane, c->afClipPlanes[i], 4 * sizeof(FLOAT));
}

namespace {
constexpr ULONG RS_MINTESSELLATIONLEVEL = 178, RS_MAXTESSELLATIONLEVEL = 179, RS_ENABLEADAPTIVETESSELLATION = 184;
constexpr ULONG RS_POINTSIZE = 154, RS_POINTSIZE_MIN = 155, RS_POINTSIZE_MAX = 166;
constexpr ULONG kCtxFlagNPatchWide = 1u << 14;
FLOAT fRs(const D3dContext* c, ULONG s) {
  const ULONG bits = ulRs(c, s);
  FLOAT f;
  std::memcpy(&f, &bits, 4);
  return f;
}
}  // namespace

void vHwlTessWords(const D3dContext* c, ULONG reuseDepth, ULONG* t) {
  const bool wide = (c->ulFlags & kCtxFlagNPatchWide) != 0;
  const bool adaptive = ulRs(c, RS_ENABLEADAPTIVETESSELLATION) != 0;
  const ULONG kind = c->ulPrimitiveKind;
  const bool strip = kind == 3 || kind == 4;
  FLOAT maxLevel = fRs(c, RS_MAXTESSELLATIONLEVEL);
  // The negated tests send NaN to a limit too: NaN becomes 1, and a level of 20 becomes 15.
  if (!(maxLevel > 1.0f)) maxLevel = 1.0f;
  if (!(maxLevel < 15.0f)) maxLevel = 15.0f;
  FLOAT minLevel = fRs(c, RS_MINTESSELLATIONLEVEL);
  // The minimum is brought into range for adaptive levels; otherwise the state value goes out as
  // it is. With a maximum of 4, a minimum of 9 becomes 4.
  if (adaptive) {
    if (!(minLevel > 1.0f)) minLevel = 1.0f;
    if (!(minLevel < maxLevel)) minLevel = maxLevel;
  }
  t[1] = ulBits(maxLevel);
  t[2] = ulBits(minLevel);
  t[3] = reuseDepth;
  t[5] = wide ? 4 : 3;
  t[6] = wide ? 4 : strip ? 1 : 3;
  if (adaptive) {
    // Keeps the other bits of t[0], so the caller must have filled it in; the fixed-level path
    // below overwrites the whole word.
    t[0] = (t[0] & ~1u) | 2;
    t[4] = wide ? 0x800E : 0xD;
    const ULONG v = wide ? 15 : 7, f = wide ? 8 : 6;
    t[7] = 1 | f << 8;
    t[8] = v | f << 8 | f << 16;
    t[9] = 0x66462607;
    t[10] = 0x61462606;
    return;
  }
  t[0] = 1;
  t[4] = wide ? 0x8004 : 2;
  t[8] = t[10] = 0;
  // With 16-bit indices these kinds take smaller counts. Kind 3 without the wide flag packs 7, 3
  // and 1 to 0x10307, against 7, 6 and 2 otherwise.
  if ((kind == 0 || kind == 3 || kind == 7) && c->Index.ulStride == 2) {
    t[7] = wide ? 15 | 4 << 8 | 4 << 16 : 7 | 3 << 8 | (kind == 3 ? 1u : 3u) << 16;
    t[9] = 0x30201000;
  } else {
    t[7] = wide ? 15 | 8 << 8 | 8 << 16 : 7 | 6 << 8 | (strip ? 2u : 6u) << 16;
    t[9] = 0x61412101;
  }
}

void vHwlPointSizeWords(const D3dContext* c, ULONG words[2]) {
  const FLOAT max = std::min(fRs(c, RS_POINTSIZE_MAX), 256.0f);
  const FLOAT min = fRs(c, RS_POINTSIZE_MIN);
  FLOAT size = fRs(c, RS_POINTSIZE);
  if (!(size < max)) size = max;
  // Tested last, so the minimum wins if it is above the maximum.
  if (!(size > min)) size = min;
  auto half = [](FLOAT v) {
    const LONG fixed = lFloatToFixed(13, 4, v);
    // Sizes are stored as halves, rounded up, with negatives set to 0. At four fraction bits a
    // size of 10 is 160 and gives 80; 161 gives 81.
    const ULONG h = fixed < 0 ? 0 : (static_cast<ULONG>(fixed) + 1) >> 1;
    return std::min<ULONG>(h, 0xFFFF);
  };
  words[0] = half(size) | half(size) << 16;
  words[1] = half(min) | half(max) << 16;
}
