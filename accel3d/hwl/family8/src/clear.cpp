// Family-8 Clear: a fast clear rewrites only the metadata and records the value; anything else is
// drawn by the blit library's fill. The expand turns metadata-held contents back into pixels.
#include <cmath>
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/numeric.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_msaa.h"
#include "hwl/helpers.h"
#include "hwl/packets.h"
#include "hwl8/blits.h"
#include "hwl8/clear.h"
#include "hwl8/context_state.h"
#include "hwl8/writers.h"
#include "surface_internal.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

using namespace hwl8;

namespace {
constexpr ULONG kFillFast = 0x1, kFillDepth = 0x2, kFillStencil = 0x4, kFillSrgb = 0x80;
constexpr ULONG kRsSrgbWriteEnable = 194;
constexpr ULONG kFlagsCompressed = 0x800000;      // first flags word
constexpr ULONG kFlags2SuperSample = 0x10;        // second flags word
constexpr ULONG kFlags3MsSurface = 0x10;          // third flags word
constexpr ULONG kCapsMgpuCopies = 0x10;           // fourth flags word
constexpr ULONG kCaps3Displayed = 0x10;           // sixth flags word
constexpr ULONG kCtxCrossGpuSuperSample = 0x10;   // D3dContext::ulMsaaFlags
constexpr ULONG kColorInfoFastClear = 0x20000;
constexpr ULONG kPfStencil = 0x4000;
constexpr ULONG kFormatNull = MakeFourcc('N', 'U', 'L', 'L');
constexpr ULONG kFormatFp11 = MakeFourcc('F', 'P', '1', '1');

ULONG ulDisplayHeight(const DeviceRecord* device) {
  return reinterpret_cast<const ULONG*>(device->abDisplayEvent160a)[17];
}

// A null rectangle is whole even on a displayed surface, because that test comes first. A
// rectangle may reach past the surface and still count, but one line short of 768 on a 768-line
// surface does not.
bool bWholeRect(const RECTL* r, const SurfRecord* s, const DeviceRecord* device, bool colour) {
  if (!r) return true;
  if (r->left != 0 || r->top != 0 || r->right < static_cast<LONG>(s->ulWidth) ||
      r->bottom < static_cast<LONG>(s->ulHeight)) {
    return false;
  }
  if (!(s->ulCaps3 & kCaps3Displayed)) return true;
  // A displayed surface counts as whole only when the clear stops above the display's last line.
  return colour && r->bottom < static_cast<LONG>(ulDisplayHeight(device));
}

// Null when the device has no private record; the callers in this file turn a null handle into
// status 1.
BltLibHandle hContext(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  return priv ? static_cast<BltLibHandle>(priv->hBltContext) : nullptr;
}

bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == 1; }

// ---- colour packing ----
ULONG ulWiden16(ULONG v) { return v * 257; }
// Repeats the top two bits at the bottom so that full scale stays full scale: 0xFF gives 0x3FF and
// 0x80 gives 0x202.
ULONG ulWiden10(ULONG v) { return v << 2 | v >> 6; }
// Makes an unsigned float with a 5-bit exponent of bias 15, cutting surplus mantissa bits instead
// of rounding. With 6 mantissa bits 1.0 has e 127 and gives 15 << 6, or 0x3C0. Negative input
// gives 0, and finite values too large give the largest finite code, 0x7BF.
ULONG ulSmallFloat(FLOAT f, ULONG mantissaBits) {
  ULONG bits;
  std::memcpy(&bits, &f, 4);
  const ULONG e = (bits >> 23) & 0xFF, m = bits & 0x7FFFFF;
  const bool negative = (bits >> 31) != 0;
  const ULONG top = m >> (23 - mantissaBits);
  if (e == 255) return negative ? 0 : (31u << mantissaBits) | top;
  if (negative) return 0;
  if (e > 142) return (30u << mantissaBits) | ((1u << mantissaBits) - 1);
  if (e >= 113) return ((e - 112) << mantissaBits) | top;
  // Below 2^-14 the result is a denormal, so the implied leading one is made explicit and shifted
  // down: 2^-15 has shift 1 and gives 0x20 with 6 mantissa bits. Zero has shift 113, which must
  // return early because shifting a 32-bit value that far is undefined.
  const ULONG shift = 113 - e;
  if (shift > 24) return 0;
  return ((m | 0x800000) >> shift) >> (23 - mantissaBits);
}
}  // namespace

// Turns an ARGB colour into the one or two words a pixel of the surface's format would hold; a
// remapped format takes precedence over the surface's own. FALSE means the format has no packing
// here and words[0] is unset, so the caller must not record the words.
BOOL bHwl8PackClearColor(const SurfRecord* s, ULONG c, ULONG* words) {
  const Hwl8SurfWords* w = pHwl8Words(s);
  const ULONG format = w->ulRemappedFormat ? w->ulRemappedFormat : s->ulFormatCode;
  const ULONG A = c >> 24, R = (c >> 16) & 0xFF, G = (c >> 8) & 0xFF, B = c & 0xFF;
  FLOAT f[4];
  vColorToFloat4(c, f);  // red, green, blue, alpha
  ULONG half[2];
  vFloat4ToHalf4(f, half);
  words[1] = 0;
  switch (format) {
    case 21: case 22: words[0] = c; break;
    // The low bits of each channel are cut: 0xFFFF8000 gives 0xFC00.
    case 23: words[0] = (R >> 3) << 11 | (G >> 2) << 5 | (B >> 3); break;
    case 24: case 25: words[0] = (A >> 7) << 15 | (R >> 3) << 10 | (G >> 3) << 5 | (B >> 3); break;
    case 26: case 30: words[0] = (A >> 4) << 12 | (R >> 4) << 8 | (G >> 4) << 4 | (B >> 4); break;
    case 28: words[0] = A; break;
    case 31: words[0] = (A >> 6) << 30 | ulWiden10(B) << 20 | ulWiden10(G) << 10 | ulWiden10(R); break;
    // Swaps red and blue and leaves alpha and green in place: 0x11223344 becomes 0x11443322.
    case 32: case 33: words[0] = (c & 0xFF00FF00) | B << 16 | R; break;
    case 34: words[0] = ulWiden16(R) | ulWiden16(G) << 16; break;
    case 35: words[0] = (A >> 6) << 30 | ulWiden10(R) << 20 | ulWiden10(G) << 10 | ulWiden10(B); break;
    case 36:
      words[0] = ulWiden16(R) | ulWiden16(G) << 16;
      words[1] = ulWiden16(B) | ulWiden16(A) << 16;
      break;
    case 61: words[0] = (R >> 2) << 10 | (G >> 3) << 5 | (B >> 3); break;
    case 111: words[0] = half[0] & 0xFFFF; break;
    case 112: words[0] = half[0]; break;
    case 113: words[0] = half[0], words[1] = half[1]; break;
    case 114: std::memcpy(&words[0], &f[0], 4); break;
    case 115: std::memcpy(&words[0], &f[0], 4), std::memcpy(&words[1], &f[1], 4); break;
    // Red takes bits 0-10, green 11-21 and blue, with one mantissa bit fewer, 22-31: 1.0 in all
    // three gives 0x781E03C0.
    case kFormatFp11: words[0] = ulSmallFloat(f[0], 6) | ulSmallFloat(f[1], 6) << 11 | ulSmallFloat(f[2], 5) << 22; break;
    default: return FALSE;
  }
  return TRUE;
}

// ---- colour targets ----

ULONG dHwl8ClearTarget(const RECTL* rect, D3dContext* context, SurfRecord* target, ULONG colour) {
  DeviceRecord* device = context->pDevice;
  Hwl8RequestBuffer buf;
  if (!bHwl8TakeRequest(device, sizeof(BltFillRequest), &buf)) return static_cast<ULONG>(kInternalError);
  auto* fill = static_cast<BltFillRequest*>(buf.pv);
  const BltRect r = rect ? BltRect{rect->left, rect->top, rect->right, rect->bottom}
                         : BltRect{0, 0, static_cast<LONG>(target->ulWidth), static_cast<LONG>(target->ulHeight)};
  vHwInitSurfDesc(fill, &r, colour, ulD3dToBltFormat(target->ulFormatCode));
  vHwl8FillBltSurfaceDesc(&fill->Desc.Color, device, target, 0, 0);
  // The render state counts for target 0 alone, and only when that surface itself is sRGB.
  if (!(context->ulFlags & 1) && context->apTarget[0] == target && ulGetRenderState(context, kRsSrgbWriteEnable) &&
      bHwl8SurfaceSrgb(target))
    fill->Desc.Flags |= kFillSrgb;
  Hwl8SurfWords* w = pHwl8Words(target);
  const bool whole = bWholeRect(rect, target, device, true);
  if (ulSettingOf(device, SET_FastColorClear) && (target->ulSurfFlags & HWL8_SURF_METADATA) && whole) {
    ULONG c = colour;
    // The packed words are the stored pixel values, so the sRGB encoding must be done before
    // packing. Alpha stays linear.
    if (fill->Desc.Flags & kFillSrgb) {
      FLOAT f[4];
      vColorToFloat4(c, f);
      c = ulHwlPackFloat4(eHwlLinearToSrgb(f[0]), eHwlLinearToSrgb(f[1]), eHwlLinearToSrgb(f[2]), f[3]);
    }
    ULONG words[2];
    if (bHwl8PackClearColor(target, c, words)) {
      fill->Desc.Flags |= kFillFast;
      w->aulLastClear[0] = words[0], w->aulLastClear[1] = words[1];
      w->aulLastClear[2] = w->aulLastClear[3] = 0;
      vMgpuMarkSurface(device, target);
    }
  } else if ((ulTail(device, &Hwl8Settings::ulSwClear) & 1) && !(target->ulSurfFlags3 & kFlags3MsSurface)) {
    fill->Desc.Flags |= BLT_FILL_CPU;
    // The CPU is about to write the pixels, so GPU work on the surface has to finish first.
    ulSurfWaitIdle(target, TRUE, device);
  }
  BltLibHandle h = hContext(device);
  const ULONG status = h ? dBltLibFill(h, &fill->Desc) : 1;
  vHwl8ReleaseRequest(device, &buf);
  return status;
}

// ---- depth and stencil ----

ULONG dHwl8FastClearHtile(DeviceRecord* device, SurfRecord* s, FLOAT depth) {
  // 1.0 gives 0x3FFF; 0.5 gives 8191.5, which lround takes to 0x2000.
  const ULONG z = static_cast<ULONG>(std::lround(depth * 16383.0f)) & 0x3FFF;
  const Hwl8SurfWords* w = pHwl8Words(s);
  ULONG word;
  if (bVariant(device) && (w->ulDepthExtra & 1)) {
    // Holds the same depth twice, in two 14-bit fields above the low four bits: 1.0 gives
    // 0xFFFFFFF0. The other layout holds it once, in the top 14 bits, so 1.0 without the stencil
    // part gives 0xFFFC00F0.
    word = (z | z << 14) << 4;
  } else {
    const bool stencilPart = (s->PixelFormat.dwFlags & kPfStencil) && ulTail(device, &Hwl8Settings::ulHiSEnabled) == 1;
    word = z << 18 | (stencilPart ? 0xE0 : 0xF0);
  }
  SurfHwRecord* hw = pHwl8Hw(s);
  // Without an HTILE allocation nothing is submitted, and the nonzero status keeps the caller from
  // recording a clear value.
  if (!hw || !hw->Meta.Htile.pvDriver) return 3;
  BltMetadataFillRequest m{};
  m.Flags = 7;
  if (ulTail(device, &Hwl8Settings::ulSwClear) & 4) {
    m.Flags |= 8;
    vHwl8EmitEvent(HWL8_EVENT_CACHE_FLUSH, FALSE, device->CmdBufs.pCmdBufCur);
  }
  m.Allocation = &hw->Meta.Htile;
  m.GpuAddress.Set(hw->Meta.Htile.ullGpuAddr);
  // The fill counts 32-bit words: 4096 bytes of metadata make 1024.
  m.Count = hw->ulMetaSize / 4;
  m.Value = word;
  BltLibHandle h = hContext(device);
  const ULONG status = h ? dBltLibFillMetadata(h, &m) : 1;
  if (status == 0) vMgpuMarkSurface(device, s);
  return status;
}

// Either rewrites the HTILE or hands the library a fill that may use the metadata for depth and
// stencil separately. keepDepth and keepStencil note which values the metadata now stands for, and
// only those are recorded at the end.
ULONG dHwl8ClearDepthStencil(const RECTL* rect, DeviceRecord* device, SurfRecord* s, ULONG flags, FLOAT depth,
                              ULONG stencil) {
  Hwl8SurfWords* w = pHwl8Words(s);
  const bool whole = bWholeRect(rect, s, device, false);
  const bool meta = (s->ulSurfFlags & HWL8_SURF_METADATA) != 0;
  const bool fastZ = ulSettingOf(device, SET_FastZClearEnabled) != 0;
  // Depth is compared and recorded as raw bits: 1.0 is 0x3F800000, and 0.0 and -0.0 count as
  // different values.
  ULONG depthBits;
  std::memcpy(&depthBits, &depth, 4);
  bool keepDepth = false, keepStencil = false;
  ULONG status;
  if (meta && (ulTail(device, &Hwl8Settings::ulGenOpts) & 1) && fastZ && whole && flags != HWL8_CLEAR_STENCIL) {
    status = dHwl8FastClearHtile(device, s, depth);
    keepDepth = (flags & HWL8_CLEAR_DEPTH) != 0;
    keepStencil = (flags & HWL8_CLEAR_STENCIL) != 0;
  } else {
    Hwl8RequestBuffer buf;
    if (!bHwl8TakeRequest(device, sizeof(BltFillRequest), &buf)) return 2;
    auto* fill = static_cast<BltFillRequest*>(buf.pv);
    const RECTL all{0, 0, static_cast<LONG>(s->ulWidth), static_cast<LONG>(s->ulHeight)};
    const RECTL& rr = rect ? *rect : all;
    const BltRect r{rr.left, rr.top, rr.right, rr.bottom};
    vHwOpDescClear(fill, &r, s, flags, depth, stencil);
    BltSurfaceDesc& d = fill->Desc.Depth;
    vHwl8FillBltSurfaceDesc(&d, device, s, 0, 0);
    // The CPU path skips the metadata choices below, so it leaves the recorded clear values as
    // they were.
    if (ulTail(device, &Hwl8Settings::ulSwClear) & 2) {
      fill->Desc.Flags |= BLT_FILL_CPU;
      ulSurfWaitIdle(s, TRUE, device);
    } else if (meta) {
      const bool invalid = !bMgpuSurfValidOnGpu(device, s);
      // The surface has one recorded depth for its cleared tiles, so a clear may use it only if
      // the value is unchanged, the old contents are not valid on this GPU, or the whole surface
      // is covered. With 1.0 recorded, a partial clear to 1.0 qualifies; one to 0.5 on a valid
      // surface does not. Stencil follows the same rule.
      const bool depthMeta = (flags & HWL8_CLEAR_DEPTH) && (depthBits == w->aulLastClear[1] || invalid || whole);
      const bool stencilMeta = (flags & HWL8_CLEAR_STENCIL) && (stencil == w->aulLastClear[0] || invalid || whole);
      if (fastZ && depthMeta) {
        fill->Desc.Flags |= kFillDepth;
        // Replaces the previous clear value that the filler copied in, so this has to follow the
        // filler call.
        d.ClearValue[0] = depthBits;
        keepDepth = true;
      }
      if (fastZ && stencilMeta) {
        fill->Desc.Flags |= kFillStencil;
        d.ClearValue[1] = stencil;
        keepStencil = true;
      }
      if (d.Flags & (1u << 0 | 1u << 1 | 1u << 3 | 1u << 4)) {
        const bool differs = ((flags & HWL8_CLEAR_DEPTH) && depthBits != w->aulLastClear[1]) ||
                             ((flags & HWL8_CLEAR_STENCIL) && stencil != w->aulLastClear[0]);
        // Tiles outside the rectangle may still stand for the old value, so they are turned into
        // pixels first. The expand builds its own descriptor from aulLastClear, which still holds
        // the old values because the new ones are stored after the fill.
        if (bAfr(device) && !whole && differs) dHwl8ExpandMetadata(device, s);
        vMgpuMarkSurface(device, s);
      }
      if (ulTail(device, &Hwl8Settings::ulHiSEnabled) == 1 && stencilMeta)
        vHwlPackStencilCompare(0xFF, stencil, 2, &w->ulHiStencilCompare);
    }
    if (s->ulSurfFlags3 & kFlags3MsSurface) {
      const auto* owner = static_cast<const D3dContext*>(s->pOwnerContext);
      if (owner && (owner->ulMsaaFlags & kCtxCrossGpuSuperSample)) d.Flags |= BLT_DESC_PASS_BIT7;
    }
    BltLibHandle h = hContext(device);
    status = h ? dBltLibFill(h, &fill->Desc) : 1;
    vHwl8ReleaseRequest(device, &buf);
  }
  // After a failure the old values stay, since the metadata may still refer to them.
  if (status == 0) {
    if (keepDepth) w->aulLastClear[1] = depthBits;
    if (keepStencil) w->aulLastClear[0] = stencil;
  }
  return status;
}

// ---- slot 44 ----

extern "C" HRESULT APIENTRY dHwl8Clear(D3dContext* context, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil,
                                       const RECTL* rects, ULONG count) {
  if (!context || !context->pDevice) return D3DERR_INVALIDCALL;
  DeviceRecord* device = context->pDevice;
  // Without rectangles the count is ignored and one whole-surface pass is made; a rectangle array
  // with count 0 clears nothing.
  const ULONG n = rects ? count : 1;
  ULONG status = 0;
  for (ULONG i = 0; i < n && status == 0; ++i) {
    const RECTL* rect = rects ? &rects[i] : nullptr;
    if (flags & HWL8_CLEAR_COLOR) {
      SurfRecord* t0 = context->apTarget[0];
      const bool push = bAfr(device) && (flags & (HWL8_CLEAR_DEPTH | HWL8_CLEAR_STENCIL)) && t0 &&
                        (t0->ulCaps & kCapsMgpuCopies) && ulGpuMaskTop(device) == ulMgpuMask(device, 1);
      // Only the colour clears run under this mask. It is popped before the depth clear, so no
      // path between the push and the pop may return.
      if (push) vMgpuPushMask(device, ulMgpuMask(device, 2));
      for (ULONG k = 0; k < 4 && status == 0; ++k) {
        SurfRecord* t = context->apTarget[k];
        // Empty slots and NULL-format targets, which have no pixels to clear, are skipped without
        // failing the call.
        if (!t || t->ulFormatCode == kFormatNull) continue;
        status = dHwl8ClearTarget(rect, context, t, colour);
      }
      auto* hs = static_cast<HwlContextState*>(context->pHwlState);
      if (context->ulAppId == 140 && rects && t0 && hs &&
          (rects[0].top > 0 || rects[0].bottom < static_cast<LONG>(t0->ulHeight))) {
        hs->alClearRect[0] = rects[0].left;
        hs->alClearRect[1] = rects[0].top >> 1;
        hs->alClearRect[2] = rects[0].right >> 1;
        hs->alClearRect[3] = rects[0].bottom >> 1;
      }
      if (push) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
    }
    if ((flags & (HWL8_CLEAR_DEPTH | HWL8_CLEAR_STENCIL)) && context->pDepth && status == 0)
      status = dHwl8ClearDepthStencil(rect, device, context->pDepth, flags, depth, stencil);
  }
  // Done after a failure too, because earlier fills may already have been submitted.
  vHwl8SetFullEmit(context);
  return dHwStatusToHresult(status);
}

// ---- the expand ----

void vHwl8MarkTargetDirty(SurfRecord* s, D3dContext* context) {
  if (!context) return;
  auto* hs = static_cast<HwlContextState*>(context->pHwlState);
  for (ULONG i = 0; i < 4; ++i) {
    if (context->apTarget[i] != s) continue;
    if (hs) hs->ulGroupDirty |= 1u << (i + 1);
    return;
  }
}

namespace {
// Kind is 0 for colour and 1 for depth. descFlags are added after the filler, which starts by
// zeroing the descriptor.
HRESULT dDecompress(DeviceRecord* device, SurfRecord* s, ULONG kind, ULONG descFlags) {
  BltDecompressRequest r{};
  r.Flags = 1;
  r.Kind = kind;
  vHwl8FillBltSurfaceDesc(&r.Surface, device, s, 0, 0);
  r.Surface.Flags |= descFlags;
  BltLibHandle h = hContext(device);
  const ULONG status = h ? dBltLibDecompress(h, &r) : 1;
  return dHwStatusToHresult(status);
}
}  // namespace

HRESULT dHwl8ExpandColor(DeviceRecord* device, SurfRecord* s) {
  const HRESULT hr = dDecompress(device, s, 0, 0);
  if (hr == S_OK) {
    // The pixels now hold the real colours, so the fast-clear bit must go. The register word has
    // changed, so a bound target is also marked dirty.
    pHwl8Words(s)->ulColorInfo &= ~kColorInfoFastClear;
    vHwl8MarkTargetDirty(s, device->D3d.pCurrentContext);
    vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
  }
  vHwl8RequestFullEmit(device);
  return hr;
}

HRESULT dHwl8ExpandDepth(DeviceRecord* device, SurfRecord* s) {
  const HRESULT hr = dDecompress(device, s, 1, (s->ulSurfFlags2 & kFlags2SuperSample) ? BLT_DESC_PASS_BIT7 : 0);
  if (hr == S_OK) vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
  vHwl8RequestFullEmit(device);
  return hr;
}

// In AFR mode the work is limited to GPUs that are both in the current mask and in need of the
// expand: bits 0x3 under mask 0x2 run on 0x2 alone and leave 0x1 pending. Otherwise the metadata
// flag decides. A null surface succeeds with nothing done.
HRESULT dHwl8ExpandMetadata(DeviceRecord* device, SurfRecord* s) {
  if (!s) return S_OK;
  const bool afr = bAfr(device);
  ULONG a = 0;
  bool pushed = false;
  if (afr) {
    const ULONG g = ulGpuMaskTop(device);
    a = ulHwl8GpuExpand(s) & g;
    // A companion's multisample surface keeps no expand bits of its own: the GPUs whose resolved
    // copy is valid are the ones that drew into it.
    if (!a && (s->ulSurfFlags3 & kFlags3MsSurface) && s->pMsaaCompanion) {
      const SurfRecord* single = static_cast<const MsaaCompanion*>(s->pMsaaCompanion)->pSingle;
      if (single) a = single->ulMgpuValid & g & 0xFF;
    }
    // With 15 masks already stacked, the expand runs under the current mask; pushed stays false so
    // that the pop below is skipped.
    if (a && device->MaskStack.lDepth < 15) {
      vMgpuPushMask(device, a);
      pushed = true;
    }
  }
  HRESULT hr = S_OK;
  if ((!afr && (s->ulSurfFlags & HWL8_SURF_METADATA)) || a) {
    hr = (s->ulCaps & DDSCAPS_ZBUFFER) ? dHwl8ExpandDepth(device, s) : dHwl8ExpandColor(device, s);
    // The marks are cleared only on success, so after a failure a later call tries again.
    if (hr == S_OK) {
      if (afr) {
        vHwl8ClearGpuExpand(s, a);
      } else {
        s->ulSurfFlags &= ~kFlagsCompressed;
      }
    }
  }
  // The mask is restored whether or not the expand succeeded, keeping pushes and pops paired.
  if (pushed) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  return hr;
}

extern "C" HRESULT APIENTRY dHwl8SurfaceExpand(DeviceRecord* device, SurfRecord* s) {
  return dHwl8ExpandMetadata(device, s);
}
