// Family-6 Clear (slot 44): whole-surface or repeated-value clears are marked fast for the blit
// library, the rest are drawn; "TarnSwClear" moves colour, depth or stencil clears onto the CPU.
// The slot never fails: a missing request buffer skips that rectangle.
#include <cstring>

#include "addrlib/surfaddr_calc.h"
#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/numeric.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl6/mgpu.h"
#include "hwl6/blits.h"
#include "hwl6/context_state.h"
#include "surface_internal.h"

using namespace hwl6;

// Clears colour, depth and stencil rectangle by rectangle, either through fill requests to the
// blit library or by writing texels from the CPU. dHwl6Clear chooses the path for each part,
// widens the rectangle for the hardware path and decides whether depth and stencil qualify for a
// fast clear. That decision rests on state kept in the surface's words: the last clear values and
// the "kept" marks, which vHwl6ClearDepthStencil updates for later calls to compare with. The CPU
// helpers meet in vCpuFill, which maps the surface, fills through lHwl6SoftFillRect and unmaps it.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {
constexpr ULONG kFillFast = 0x1, kFillDepth = 0x2, kFillStencil = 0x4, kFillSrgb = 0x80;
constexpr ULONG kCapsDepth = 0x20000;      // fourth flags word
constexpr ULONG kCapsMgpuCopies = 0x10;    // fourth flags word
constexpr ULONG kCaps3Displayed = 0x10;    // sixth flags word
constexpr ULONG kFlags2Split = 0x2;        // second flags word
// The two kept marks record that a fast depth or stencil clear was requested; dHwl6Clear needs
// them before it lets a partial rectangle repeat the stored value as a fast clear.
constexpr ULONG kMarkDepthKept = 1u << 5, kMarkStencilKept = 1u << 6, kMarkDepthExpanded = 1u << 14;
constexpr ULONG kFormatNull = MakeFourcc('N', 'U', 'L', 'L');

// The height is read out of a raw byte block as its ULONG number 17, so it depends on that block's
// layout.
ULONG ulDisplayHeight(const DeviceRecord* device) {
  return reinterpret_cast<const ULONG*>(device->abDisplayEvent160a)[17];
}
bool bDisplayed(const SurfRecord* s) { return (s->ulCaps3 & kCaps3Displayed) != 0; }
bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == 1; }
// lDepth is the index of the top entry, so 0 means one mask is pushed; a negative value means an
// empty stack, answered with mask 1.
ULONG ulMaskTop(const DeviceRecord* device) {
  const GpuMaskStack& m = device->MaskStack;
  return m.lDepth >= 0 ? m.aulEntry[m.lDepth] : 1;
}

// The sRGB-write rule: the context writes sRGB and the target's format has an sRGB form (format
// marks bit 1, the four-channel 8-bit formats).
constexpr ULONG kRsSrgbWriteEnable = 194;
bool bSrgbWrite(const D3dContext* context, SurfRecord* s) {
  return ulGetRenderState(context, kRsSrgbWriteEnable) != 0 && (pHwl6Words(s)->ulFormatMarks & HWL6_MARK_COPY_AS_32) != 0;
}

// Clamped to the surface: no CPU fill reaches past its width or height.
RECTL Clamp(const SurfRecord* s, LONG left, LONG top, LONG right, LONG bottom) {
  const LONG w = static_cast<LONG>(s->ulWidth), h = static_cast<LONG>(s->ulHeight);
  auto c = [](LONG v, LONG hi) { return v < 0 ? 0 : v > hi ? hi : v; };
  // On a 1024 by 768 surface, (-5, 10, 2000, 50) becomes (0, 10, 1024, 50). A rectangle wholly to
  // the right, from 1100 to 1200, collapses to 1024-1024, which vCpuFill drops as empty.
  return {c(left, w), c(top, h), c(right, w), c(bottom, h)};
}

// Maps the surface, writes the value over the rectangle and unmaps it.
void vCpuFill(DeviceRecord* device, SurfRecord* s, const RECTL& r, ULONG value[4], ULONG tileBase, ULONG compBits,
              bool setBits) {
  // Checked before the lock, so an empty rectangle costs no mapping and leaves nothing to unlock.
  if (!pCalc(device) || r.right <= r.left || r.bottom <= r.top) return;
  BYTE* mapped = nullptr;
  vHwl6LockForCpu(s, device, &mapped);
  if (!mapped) return;
  Hwl6TexelAccess access{};
  vHwl6TexelAccessInit(&access, s, device);
  // Depth and stencil fills narrow the write to a bit range of the element. This has to follow the
  // init call, which sets up the record being overridden.
  if (setBits) access.tileBase = tileBase, access.compBits = compBits;
  // The surface size goes along as the limit that the fill checks its addresses against.
  Hwl6TexelContext ctx = {device, mapped, &access, s->ulSize};
  lHwl6SoftFillRect(&r, device, &ctx, value);
  vHwl6UnlockForCpu(s, device);
}
}  // namespace

// ---- the rectangle ----

void vHwl6ExtendClearRect(RECTL* r, const SurfRecord* s, const D3dContext* context) {
  if (!r || !s) return;
  // A rectangle covering the full width is stretched over the row padding: with width 1000 and
  // pitch 1024, 0-1000 becomes 0-1024. A partial width stays as given.
  if (r->left == 0 && r->right >= static_cast<LONG>(s->ulWidth)) r->right = static_cast<LONG>(s->ulPitchPixels);
  const bool reaches = r->top == 0 && r->bottom >= static_cast<LONG>(s->ulHeight);
  if (!bDisplayed(s)) {
    if (reaches) r->bottom = static_cast<LONG>(s->ulRows);
    return;
  }
  // A displayed surface: its rows below the display belong to it only up to the padded height.
  const LONG display = context && context->pDevice ? static_cast<LONG>(ulDisplayHeight(context->pDevice)) : 0;
  // A full-height rectangle that ends exactly at the display height is not extended by this test.
  // Without a context the display height is 0, so a full-height rectangle starting at row 0 is
  // extended by the second test instead.
  if (reaches && r->bottom < display) {
    r->bottom = static_cast<LONG>(s->ulRows);
  } else if (r->top == display && r->bottom >= static_cast<LONG>(s->ulHeight)) {
    r->bottom = static_cast<LONG>(s->ulRows);
  }
}

// ---- colour packing for the CPU ----

void vHwl6PackColorForCpu(ULONG out[2], ULONG format, ULONG c) {
  // The input is 8-bit ARGB, and narrower channels keep their top bits. For format 23, 0xFFFF8000
  // gives 31 << 11 | 32 << 5 | 0 = 0xFC00.
  const ULONG A = c >> 24, R = (c >> 16) & 0xFF, G = (c >> 8) & 0xFF, B = c & 0xFF;
  // Only format 36 needs the second word; clearing it first leaves the others with a defined upper
  // half.
  out[1] = 0;
  switch (format) {
    case 23: out[0] = (R >> 3) << 11 | (G >> 2) << 5 | (B >> 3); break;
    case 24: case 25: out[0] = (A >> 7) << 15 | (R >> 3) << 10 | (G >> 3) << 5 | (B >> 3); break;
    case 26: case 30: out[0] = (A >> 4) << 12 | (R >> 4) << 8 | (G >> 4) << 4 | (B >> 4); break;
    // Ten-bit channels are made by a shift alone, so 255 becomes 1020, not 1023.
    case 31: out[0] = (A >> 6) << 30 | (B << 2) << 20 | (G << 2) << 10 | (R << 2); break;
    // Red and blue trade places while alpha and green stay: 0x11223344 becomes 0x11443322.
    case 32: case 33: out[0] = (c & 0xFF00FF00) | B << 16 | R; break;
    // Each 8-bit channel lands in the high byte of its 16 bits, so 0xFF becomes 0xFF00.
    case 34: out[0] = (R << 8) | (G << 8) << 16; break;
    case 35: out[0] = (A >> 6) << 30 | (R << 2) << 20 | (G << 2) << 10 | (B << 2); break;
    case 36:
      out[0] = (R << 8) | (G << 8) << 16;
      out[1] = (B << 8) | (A << 8) << 16;
      break;
    case 61: out[0] = (R >> 2) << 10 | (G >> 3) << 5 | (B >> 3); break;
    default: out[0] = c; break;
  }
}

// ---- CPU fills ----

LONG lHwl6SoftFillRect(const RECTL* r, DeviceRecord* device, Hwl6TexelContext* m, ULONG value[4]) {
  Hwl6TexelAccess* a = m->pAccess;
  const ULONG b = a->bitsPerElement;
  if (b == 0 || r->left < 0 || r->top < 0 || r->right <= r->left || r->bottom <= r->top) return 0;
  // The number of elements in one 8-byte write: 4 at 16 bits, 1 at 64. It is 0 for wider elements.
  const ULONG n = b <= 64 ? 64 / b : 0;
  const ULONG left = static_cast<ULONG>(r->left), width = static_cast<ULONG>(r->right - r->left);
  const ULONG samples = a->numSamples ? a->numSamples : 1, slices = a->numSlices ? a->numSlices : 1;
  SurfAddrCalc* calc = pCalc(device);
  // The fast path writes 8 bytes at a time, so elements must divide evenly into 8 bytes and the
  // rectangle must start and end on such a group. The order of the tests matters: b <= 64 fails
  // first for wide elements, before anything is divided by n = 0. Depth goes element by element.
  const bool fast = calc && b >= 8 && b <= 64 && (b & (b - 1)) == 0 && !a->isDepth && left % n == 0 && width % n == 0;
  LONG count = 0;
  if (fast) {
    ULONGLONG element = (ULONGLONG{value[1]} << 32 | value[0]);
    // The mask drops stray upper bits that would spill into the neighbouring copies. At 64 bits it
    // is skipped, because shifting by the full width is undefined.
    if (b < 64) element &= (ULONGLONG{1} << b) - 1;
    ULONGLONG pattern = 0;
    // A 16-bit 0xF800 becomes 0xF800F800F800F800.
    for (ULONG k = 0; k < n; ++k) pattern |= element << (k * b);
    for (ULONG smp = 0; smp < samples; ++smp) {
      for (ULONG sl = 0; sl < slices; ++sl) {
        for (LONG y = r->top; y < r->bottom; ++y) {
          // One address is computed per group; the other n - 1 elements are taken to follow it in
          // memory.
          for (ULONG x = left; x < static_cast<ULONG>(r->right); x += n) {
            // The access record doubles as the address input, so the caller's coordinates, slice
            // and sample are overwritten.
            a->x = x, a->y = static_cast<ULONG>(y), a->slice = sl, a->sample = smp;
            SurfAddrElemAddrOut out{};
            out.size = sizeof(out);
            if (calc->ElemAddr(a, &out) != SURFADDR_OK) continue;
            const ULONGLONG at = out.addr;
            // The first test keeps the subtraction from wrapping; the second makes room for the
            // whole 8-byte write. A skipped group is not counted.
            if (at >= m->ulMemoryBytes || m->ulMemoryBytes - at < 8) continue;
            std::memcpy(m->pbMemory + at, &pattern, 8);
            count += static_cast<LONG>(n);
          }
        }
      }
    }
    return count;
  }
  // Up to four words: the four 32-bit float channels are the widest element.
  BYTE bytes[16];
  std::memcpy(bytes, value, sizeof(bytes));
  for (ULONG smp = 0; smp < samples; ++smp) {
    for (ULONG sl = 0; sl < slices; ++sl) {
      for (LONG y = r->top; y < r->bottom; ++y) {
        for (LONG x = r->left; x < r->right; ++x) {
          a->x = static_cast<ULONG>(x), a->y = static_cast<ULONG>(y), a->slice = sl, a->sample = smp;
          // The writer gets the memory size as well, since no address is checked in this loop. The
          // count here is of elements handed to it.
          lHwl6ElementWrite(device, a, bytes, m->pbMemory, m->ulMemoryBytes);
          ++count;
        }
      }
    }
  }
  return count;
}

void vHwl6SoftClearTarget(const RECTL* rect, SurfRecord* s, D3dContext* context, DeviceRecord* device, ULONG colour) {
  if (!s || !rect) return;
  FLOAT f[4];
  vColorToFloat4(colour, f);
  ULONG value[4] = {};
  // Float formats take the unpacked channels, as halves or as full floats; the rest are packed as
  // integers from the 8-bit colour.
  switch (pHwl6Words(s)->ulRenderFormat) {
    case 6: case 16: case 32: vFloat4ToHalf4(f, value); break;
    case 14: case 30: case 35: std::memcpy(value, f, sizeof(f)); break;  // the element takes what it holds
    default: {
      // sRGB conversion needs a context to ask, so fills from vHwl6SoftColorFill, which pass null,
      // keep their colour as it is. Alpha stays linear.
      ULONG c = colour;
      if (context && bSrgbWrite(context, s))
        c = ulHwlPackFloat4(eHwlLinearToSrgb(f[0]), eHwlLinearToSrgb(f[1]), eHwlLinearToSrgb(f[2]), f[3]);
      vHwl6PackColorForCpu(value, s->ulFormatCode, c);
    }
  }
  vCpuFill(device, s, Clamp(s, rect->left, rect->top, rect->right, rect->bottom), value, 0, 0, false);
  s->ulSurfFlags2 = (s->ulSurfFlags2 & ~(1u << 2)) | (1u << 7);
}

void vHwl6SoftClearTargets(ULONG colour, const RECTL* rect, D3dContext* context) {
  DeviceRecord* device = context->pDevice;
  for (ULONG k = 0; k < 4; ++k) {
    // With the force setting on, each of the four passes resolves to the current primary, whatever
    // the context has bound; otherwise empty target slots are skipped.
    SurfRecord* s = ulTail(device, &Hwl6Settings::ulForceRenderToPrimary) ? device->pSurfCurrentPrimary
                                                                             : context->apTarget[k];
    if (s) vHwl6SoftClearTarget(rect, s, context, device, colour);
  }
}

void vHwl6SoftFillDepth(DeviceRecord* device, SurfRecord* s, ULONG depthBits, LONG left, LONG top, LONG right,
                        LONG bottom) {
  SurfAddrCalc* calc = pCalc(device);
  if (!calc || !s) return;
  BYTE element[8] = {};
  SurfAddrDepthStencilIn in{};
  in.size = sizeof(in);
  in.format = pHwl6Words(s)->ulRenderFormat;
  // depthBits is a float's bit pattern, so it is copied and not converted: 1.0 arrives as
  // 0x3F800000.
  std::memcpy(&in.depth, &depthBits, 4);
  SurfAddrDepthStencilOut out{};
  out.size = sizeof(out);
  out.pBuffer = element;
  // The address library encodes the depth for the surface's own format and reports how many bits
  // it takes. If it refuses the format, the surface stays untouched.
  if (calc->DepthStencilInfo(&in, &out) != SURFADDR_OK) return;
  ULONG value[4] = {};
  std::memcpy(value, element, 8);
  // Only the depth part of each element is written: it starts at bit 0 of the decoded element.
  vCpuFill(device, s, Clamp(s, left, top, right, bottom), value, 0, out.depthBits, true);
}

void vHwl6SoftFillStencil(D3dContext* context, ULONG stencil, LONG left, LONG top, LONG right, LONG bottom) {
  SurfRecord* s = context->pDepth;
  if (!s) return;
  const ULONG format = pHwl6Words(s)->ulRenderFormat;
  if (format != 3 && format != 5) return;  // no stencil part
  // Only the low byte counts: 0x1FF writes 0xFF.
  ULONG value[4] = {stencil & 0xFF};
  vCpuFill(context->pDevice, s, Clamp(s, left, top, right, bottom), value, 0, 8, true);
}

void vHwl6SoftColorFill(DdFillRequest* q, DeviceRecord* device) {
  SurfRecord* s = q ? q->pDst : nullptr;
  if (!s) return;
  // A colour not flagged as raw is in the surface's own format and is turned into ARGB, because
  // the target clear below packs from ARGB.
  const ULONG colour = (q->ulFlags & FILL_RAW_COLOUR) ? q->ulColour : ulClearValueToArgb(s->ulFormatCode, q->ulColour);
  if (s->ulCaps & kCapsDepth) {
    vHwl6SoftFillDepth(device, s, colour, q->rect.left, q->rect.top, q->rect.right, q->rect.bottom);
  } else {
    vHwl6SoftClearTarget(&q->rect, s, nullptr, device, colour);
  }
}

// ---- hardware clears ----

ULONG dHwl6ClearTargets(D3dContext* context, const RECTL* rect, ULONG colour) {
  DeviceRecord* device = context->pDevice;
  HwlRequestBuffer buf;
  // Returns 1 when no request buffer can be had; otherwise the result is the status of the last
  // target filled, or 0 if none was.
  if (!bHwlTakeRequest(device, sizeof(BltFillRequest), &buf)) return 1;
  auto* fill = static_cast<BltFillRequest*>(buf.pv);
  ULONG status = 0;
  // Bit 0 of the context flags limits the clear to the first target.
  const ULONG last = (context->ulFlags & 1) ? 1 : 4;
  for (ULONG k = 0; k < last; ++k) {
    SurfRecord* t = context->apTarget[k];
    if (!t || t->ulFormatCode == kFormatNull) continue;
    // One request serves all the targets in turn, so it is wiped each time; otherwise the fast and
    // sRGB flags of one target would carry over to the next.
    std::memset(fill, 0, sizeof(*fill));
    const BltRect r{rect->left, rect->top, rect->right, rect->bottom};
    vHwInitSurfDesc(fill, &r, colour, ulD3dToBltFormat(t->ulFormatCode));
    vHwl6FillBltSurfaceDesc(t, &fill->Desc.Color, device, 0, 0);
    // A fast clear works through the metadata, so it needs a surface that has some, and the
    // surface is then marked as having live metadata.
    if (ulSettingOf(device, SET_FastColorClear) && (t->ulSurfFlags & HWL6_SURF_METADATA)) {
      fill->Desc.Flags |= kFillFast;
      t->ulSurfFlags |= HWL6_SURF_META_DIRTY;
    }
    if (!(context->ulFlags & 1) && k == 0 && bSrgbWrite(context, t)) {
      fill->Desc.Flags |= kFillSrgb;
      // A fast fill gets its colour converted here, red, green and blue only; a drawn fill carries
      // just the flag and keeps the linear colour.
      if (fill->Desc.Flags & kFillFast) {
        FLOAT rgb[3];
        std::memcpy(rgb, fill->Desc.FillColor, sizeof(rgb));
        vLinearToSrgb3(rgb);
        std::memcpy(fill->Desc.FillColor, rgb, sizeof(rgb));
      }
    }
    if ((t->ulSurfFlags2 & kFlags2Split) && ulSettingOf(device, SET_GemelSFRSplitBlts))
      vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(&fill->Desc), device, t, 1);
    status = ulHwl6BltFill(device, &fill->Desc);
  }
  // The fills went through the context's hardware state, so its full state is marked to be emitted
  // again.
  if (ContextState* st = pHwl6ContextState(context)) st->ulReemit |= HWL6_EMIT_FULL;
  vHwlReleaseRequest(device, &buf);
  return status;
}

// f names the parts to clear, while k says which may go fast: bit 0 for depth, bit 1 for stencil.
// The caller works out k; the settings checked here can still refuse the fast flag.
void vHwl6ClearDepthStencil(DeviceRecord* device, SurfRecord* s, const RECTL* rect, ULONG f, ULONG k, FLOAT depth,
                            ULONG stencil) {
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(device, sizeof(BltFillRequest), &buf)) return;
  auto* fill = static_cast<BltFillRequest*>(buf.pv);
  const BltRect r{rect->left, rect->top, rect->right, rect->bottom};
  vHwOpDescClear(fill, &r, s, f, depth, stencil);
  Hwl6SurfWords* w = pHwl6Words(s);
  if (f & HWL6_CLEAR_DEPTH) {
    if (ulSettingOf(device, SET_FastZClearEnabled) && (k & 1) && ulTail(device, &Hwl6Settings::ulAllowDepthClearEnable)) {
      fill->Desc.Flags |= kFillDepth;
      w->ulFormatMarks |= kMarkDepthKept;
    }
    // The value is stored whenever k permits, even if a setting refused the fast flag. It must
    // happen before the descriptor is filled below, which copies it into ClearValue.
    if (k & 1) std::memcpy(&w->aulLastClear[0], &depth, 4);
  }
  if (f & HWL6_CLEAR_STENCIL) {
    if (ulTail(device, &Hwl6Settings::ulFastStencilClearEnabled) && (k & 2) &&
        ulTail(device, &Hwl6Settings::ulAllowStencilClearEnable)) {
      fill->Desc.Flags |= kFillStencil;
      w->ulFormatMarks |= kMarkStencilKept;
    }
    if (k & 2) {
      // Stencil goes in the low byte and stencil - 7, wrapped to a byte, in bits 16-23: 10 gives
      // 0x0003000A and 0 gives 0x00F90000.
      w->aulLastClear[1] = (stencil & 0xFF) | ((stencil - 7) & 0xFF) << 16;
      if (ulTail(device, &Hwl6Settings::ulHiSEnabled) == 1) {
        vHwlPackStencilCompare(0xFF, stencil, 2, &w->aulHiStencilCompare[0]);
        // With this workaround bit a second compare word is packed for stencil + 1; without it the
        // word is zeroed, so no value from an earlier clear lingers.
        if (ulTail(device, &Hwl6Settings::ulDbWorkArounds) & (1u << 11)) {
          vHwlPackStencilCompare(0xFF, stencil + 1, 4, &w->aulHiStencilCompare[1]);
        } else {
          w->aulHiStencilCompare[1] = 0;
        }
      }
    }
  }
  // A reference into the request buffer, so its flags have to be read before the buffer is
  // released at the end.
  BltSurfaceDesc& d = fill->Desc.Depth;
  vHwl6FillBltSurfaceDesc(s, &d, device, 0, 0);
  if (bHwl6Msaa(s)) {
    auto* owner = static_cast<D3dContext*>(s->pOwnerContext);
    if (owner && (owner->ulFlags & (1u << 4))) d.Flags |= 0x80;
  }
  ulHwl6BltFill(device, &fill->Desc);
  vHwl6RequestReemit(device);
  // The mask covers bits 0, 1, 3 and 4. Bit 4 is the one vDepthFields sets for hierarchical
  // stencil, so even a drawn clear can mark the metadata here.
  if (d.Flags & 0x1B) s->ulSurfFlags |= HWL6_SURF_META_DIRTY;
  vHwlReleaseRequest(device, &buf);
}

// ---- slot 44 ----

extern "C" HRESULT APIENTRY dHwl6Clear(D3dContext* context, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil,
                                       const RECTL* rects, ULONG count) {
  // Null rectangles or a zero count clear nothing; they do not stand for the whole surface.
  if (!context || !context->pDevice || !rects || count == 0) return S_OK;
  DeviceRecord* device = context->pDevice;
  // Bit 0 sends colour to the CPU, bit 1 depth and bit 2 stencil, each on its own, so one call may
  // use both paths.
  const ULONG sw = ulTail(device, &Hwl6Settings::ulSwClear);
  ULONG depthBits;
  std::memcpy(&depthBits, &depth, 4);
  for (ULONG i = 0; i < count; ++i) {
    const RECTL& given = rects[i];
    SurfRecord* t0 = context->apTarget[0];
    if (flags & HWL6_CLEAR_COLOR) {
      if (sw & 1) {
        vHwl6SoftClearTargets(colour, &given, context);
      } else {
        // Only the hardware path widens its copy; the CPU path takes the given rectangle and
        // clamps it to the surface.
        RECTL copy = given;
        // Under alternate-frame rendering, a colour clear that comes with depth or stencil is
        // issued under the mask for 2 if the target has per-GPU copies and the current mask is the
        // one for 1.
        const bool push = bAfr(device) && (flags & (HWL6_CLEAR_DEPTH | HWL6_CLEAR_STENCIL)) && t0 &&
                          (t0->ulCaps & kCapsMgpuCopies) && ulMaskTop(device) == ulMgpuMask(device, 1);
        if (push) vMgpuPushMask(device, ulMgpuMask(device, 2));
        vHwl6ExtendClearRect(&copy, t0, context);
        dHwl6ClearTargets(context, &copy, colour);
        // Undoes the push, so the depth and stencil clear that follows runs under the earlier mask
        // again.
        if (push) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
      }
      ContextState* st = pHwl6ContextState(context);
      if (context->ulAppId == 140 && st && t0 && (given.top > 0 || given.bottom < static_cast<LONG>(t0->ulHeight))) {
        st->alClearRect[0] = given.left;
        st->alClearRect[1] = given.top >> 1;
        st->alClearRect[2] = given.right >> 1;
        st->alClearRect[3] = given.bottom >> 1;
      }
    }
    SurfRecord* z = context->pDepth;
    if (!(flags & (HWL6_CLEAR_DEPTH | HWL6_CLEAR_STENCIL)) || !z) continue;
    RECTL copy = given;
    vHwl6ExtendClearRect(&copy, z, context);
    Hwl6SurfWords* w = pHwl6Words(z);
    // Judged on the rectangle as given, before widening. A displayed surface does not count as
    // whole, so it can only go fast by repeating the stored value.
    const bool whole = given.left == 0 && given.top == 0 && given.right >= static_cast<LONG>(z->ulWidth) &&
                       given.bottom >= static_cast<LONG>(z->ulHeight) && !bDisplayed(z);
    const bool meta = (z->ulSurfFlags & HWL6_SURF_METADATA) != 0;
    ULONG f = 0, k = 0;
    if (flags & HWL6_CLEAR_DEPTH) {
      // Dropped for CPU and hardware clears alike.
      w->ulFormatMarks &= ~kMarkDepthExpanded;
      if (sw & 2) {
        vHwl6SoftFillDepth(device, z, depthBits, given.left, given.top, given.right, given.bottom);
      } else {
        f = HWL6_CLEAR_DEPTH;
        FLOAT last;
        std::memcpy(&last, &w->aulLastClear[0], 4);
        // After a fast whole clear to 1.0, a partial clear to 1.0 also qualifies, since cleared
        // areas keep one shared value; a partial clear to 0.5 does not and is drawn.
        if (meta && (whole || ((w->ulFormatMarks & kMarkDepthKept) && depth == last))) k |= 1;
      }
    }
    if (flags & HWL6_CLEAR_STENCIL) {
      if (sw & 4) {
        vHwl6SoftFillStencil(context, stencil, given.left, given.top, given.right, given.bottom);
      } else {
        f |= HWL6_CLEAR_STENCIL;
        // The same rule as for depth, against the stored low byte.
        if (meta && (whole || ((w->ulFormatMarks & kMarkStencilKept) && stencil == (w->aulLastClear[1] & 0xFF))))
          k |= 2;
      }
    }
    // Depth and stencil share one request. f stays 0 when the CPU handled everything asked for,
    // and nothing is sent.
    if (f) vHwl6ClearDepthStencil(device, z, &copy, f, k, depth, stencil);
  }
  return S_OK;
}
