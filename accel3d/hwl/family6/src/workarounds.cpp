// Family-6 depth-shader control and pipeline work-arounds: register 515 and its depth order, the two
// pre-draw steps, the blend flush events, the depth-cache events at binding, the export size, the
// scratch clear of a re-emit and the hierarchical-depth preload window.
#include <algorithm>
#include <cstring>

#include "blit/bltlib.h"
#include "compiler/sc_interface.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl6/blits.h"
#include "hwl6/surface.h"
#include "hwl6/surface_notify.h"
#include "hwl6/workarounds.h"
#include "hwl6/writers.h"
#include "surface_internal.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

using hwl6::ulTail;

namespace {

constexpr ULONG RS_ZWRITEENABLE = 14, RS_ZFUNC = 23, RS_ALPHABLENDENABLE = 27, RS_STENCILENABLE = 52,
                RS_STENCILWRITEMASK = 59, RS_COLORWRITEENABLE = 168;
constexpr ULONG kZfuncNotEqual = 6;
constexpr ULONG kRegDepthControl = 0x200, kRegAlphaTest = 260, kRegAlphaToMask = 849, kRegAaConfig = 769,
                kRegSetupMode = 517, kRegBlendConst = 261, kRegTargetMask = 142, kRegDepthShader = 515;
constexpr ULONG kEventBlendFlush = 0x26, kBlendFlushEvents = 14;
constexpr ULONG kValDepthRead = 1u << 2, kValSampledDepth = 1u << 15, kValNoColourWrite = 1u << 20;
constexpr ULONG kValFormatBit23Targets = 0xFu << 16;

ULONG ulDb(const D3dContext* c) { return ulTail(c->pDevice, &Hwl6Settings::ulDbWorkArounds); }
ULONG ulDepthOrder(ULONG word) { return (word >> 4) & 3; }
ULONG ulWithDepthOrder(ULONG word, ULONG z) { return (word & ~0x30u) | (z & 3) << 4; }
ULONG ulRs(const D3dContext* c, ULONG rs) { return ulGetRenderState(c, rs); }

// Does one face of the depth-control image write stencil? KEEP is 0; compare codes 0 NEVER, 7 ALWAYS.
bool bFaceWritesStencil(ULONG func, ULONG fail, ULONG zpass, ULONG zfail, bool depth, ULONG zfunc) {
  if (fail != 0 && func != 7) return true;
  if (func == 0) return false;
  return (zfail != 0 && depth && zfunc != 7) || (zpass != 0 && (!depth || zfunc != 0));
}

}  // namespace

void vHwl6EmitCtxReg515(CmdBuf* cb, ULONG value) { vHwlEmitCtxReg(cb, kRegDepthShader, value); }

void vHwl6EmitDepthShaderControl(Hwl6ContextState* s, D3dContext* c) {
  const Hwl6Program* p = s->pBoundPixelProgram;
  if (!p) return;
  const ULONG d = ulDb(c);
  const ULONG* r = s->aulCtxReg;
  ULONG z = ulDepthOrder(p->Info.ulDepthShaderWord);
  const bool zwrite = ulRs(c, RS_ZWRITEENABLE) != 0;
  if ((d & (1u << 2)) && zwrite && ulRs(c, RS_ZFUNC) == kZfuncNotEqual) {
    if (z == 2) z = 0;
    else if (z == 3) z = 1;
  }
  const bool alpha = (r[kRegAlphaTest] & 8) || (r[kRegAlphaToMask] & 1) || (s->ulValidation & kValSampledDepth);
  const bool writes = zwrite || (ulRs(c, RS_STENCILENABLE) && ulRs(c, RS_STENCILWRITEMASK)) ||
                      (s->ulValidation & kValDepthRead);
  const bool kill = (d & (1u << 15)) && alpha && writes;
  if ((d & (1u << 18)) && z != 0 && (s->ulValidation & kValNoColourWrite) && !kill) z = 0;
  const ULONG code = r[kRegAaConfig] & 3;
  if (d & (1u << 15)) {
    if (kill) z = (z == 2 || z == 3) ? 2 : 0;
    if (z != ulDepthOrder(s->ulLast515) || code != s->ulLastSampleCode) vHwl6WaitIdle(c->pCmdBuf);
  }
  s->ulLastSampleCode = code;
  ULONG word = ulWithDepthOrder(p->Info.ulDepthShaderWord, z);
  if ((ulTail(c->pDevice, &Hwl6Settings::ulBrillDbWorkArounds) & 4) && (r[kRegAlphaToMask] & 1)) word &= ~(1u << 9);
  s->ulLast515 = word;
  vHwl6EmitCtxReg515(c->pCmdBuf, word);
}

// The profiling overrides' colour-export step: 515 again, with bit 11 of the word for this write only.
void vHwl6ProfileDepthShaderExport(D3dContext* c, Hwl6ContextState* s) {
  Hwl6Program* p = s->pBoundPixelProgram;
  if (!p || !ulRs(c, RS_COLORWRITEENABLE)) return;
  const ULONG word = p->Info.ulDepthShaderWord;
  p->Info.ulDepthShaderWord = word | 1u << 11;
  vHwl6EmitDepthShaderControl(s, c);
  p->Info.ulDepthShaderWord = word;
}

void vHwl6UpdateDepthShaderControl(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return;
  const ULONG d = ulDb(c);
  const ULONG bits = s->aulCtxReg[kRegDepthControl] & 0x76;
  if ((d & (1u << 12)) && s->pBoundPixelProgram && bits != s->ulLastDepthBits) {
    s->ulLastDepthBits = bits;
    CmdBuf* cb = c->pCmdBuf;
    const ULONG word = ulWithDepthOrder(s->pBoundPixelProgram->Info.ulDepthShaderWord, 0);
    if ((d & (1u << 15)) && (s->ulLast515 & 0x30)) vHwl6WaitIdle(cb);
    vHwl6EmitCtxReg515(cb, word);
    s->ulLast515 = word;
    // Both polygon types drawn as triangles for the null triangle, then the image again.
    const ULONG setup = s->aulCtxReg[kRegSetupMode];
    vHwlEmitCtxReg(cb, kRegSetupMode, (setup & 0xFFFFFA5F) | 0x240);
    vHwl6DrawNullTriangle(c);
    vHwlEmitCtxReg(cb, kRegSetupMode, setup);
  }
  vHwl6EmitDepthShaderControl(s, c);
}

void vHwl6TrackStencilWriteUse(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || !(ulDb(c) & (1u << 13))) return;
  const ULONG dc = s->aulCtxReg[kRegDepthControl];
  const bool depth = (dc >> 1) & 1;
  const ULONG zfunc = (dc >> 4) & 7;
  ULONG use = 0;
  if (bFaceWritesStencil((dc >> 8) & 7, (dc >> 11) & 7, (dc >> 14) & 7, (dc >> 17) & 7, depth, zfunc))
    use = (s->aulCtxReg[268] >> 16) & 0xFF;
  if (bFaceWritesStencil((dc >> 20) & 7, (dc >> 23) & 7, (dc >> 26) & 7, (dc >> 29) & 7, depth, zfunc))
    use |= (s->aulCtxReg[269] >> 16) & 0xFF;
  if ((s->ulStencilWriteUse & ~use) && c->pDepth) {
    const Hwl6SurfWords* w = pHwl6Words(c->pDepth);
    if (((w->aulHiStencilCompare[0] | w->aulHiStencilCompare[1]) >> 12) & 0xFF) vHwl6EmitEvent22Wait(c->pCmdBuf, TRUE);
  }
  s->ulStencilWriteUse = use;
}

void vHwl6EmitBlendAndTargetMask(D3dContext* c, Hwl6ContextState* s) {
  CmdBuf* cb = c->pCmdBuf;
  bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, kRegBlendConst, &s->aulCtxReg[kRegBlendConst], 4, TRUE);
  vHwl6EmitCtxRegs480_483(cb, s->aulCtxReg[480]);
  vHwlEmitCtxReg(cb, kRegTargetMask, s->aulCtxReg[kRegTargetMask]);
}

void vHwl6EmitBlendFlushEvents(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || !(ulTail(c->pDevice, &Hwl6Settings::ulCbWorkArounds) & 1)) return;
  if (!(s->ulValidation & kValFormatBit23Targets) || !ulRs(c, RS_ALPHABLENDENABLE)) return;
  bCmdBufWritePacketWith(c->pCmdBuf, 2 * kBlendFlushEvents, 0, TRUE, [&](ULONG* at) {
    for (ULONG i = 0; i < kBlendFlushEvents; ++i) {
      at[2 * i] = Type3Header(PKT3_EVENT_WRITE, 1);
      at[2 * i + 1] = kEventBlendFlush;
    }
  });
}

void vHwl6SyncDepthTargetBits(D3dContext* c, SurfRecord* depth) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || !depth || !(ulDb(c) & (1u << 6))) return;
  const ULONG bits = pHwl6Words(depth)->ulHtileWord & 3;
  if (bits == s->ulRecorded841) return;
  vHwl6EmitEvent22Wait(c->pCmdBuf, FALSE);
  s->ulRecorded841 = bits;
}

void vHwl6FlushDepthCachesAtBind(D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  if (bHwl6LateChip(d->ulChipFamily, d->ulChipRevision)) {
    if (ulTail(d, &Hwl6Settings::ulBrillDbWorkArounds) & 1) vHwl6EmitEvent44Wait(c->pCmdBuf, FALSE);
  } else if (ulTail(d, &Hwl6Settings::ulDBWorkaroundExperiments) & 1) {
    vHwl6EmitEvent22Wait(c->pCmdBuf, FALSE);
  }
}

void vHwl6EmitSxExportSize(CmdBuf* cb) {
  DeviceRecord* d = cb ? cb->pDev : nullptr;
  if (!d || !(ulTail(d, &Hwl6Settings::ulMiscWorkArounds) & 0x10)) return;
  vHwlEmitConfigReg(cb, 0x2403, 0x1F0300 | std::min<ULONG>(ulTail(d, &Hwl6Settings::ulWorkAroundSxExportCBSizes), 31));
}

void vHwl6ReemitScratchClear(Hwl6ContextState* s, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  CmdBuf* cb = pCmdBufCurrent(d);
  if (!cb) return;
  bCmdBufWritePacketWith(cb, 2, 0, FALSE, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_EVENT_WRITE, 1);
    at[1] = 22;
  });
  if (!s->pSharedMetadata || !s->pScratchRects || !s->pScratchRects->pRects) return;
  BltFillRequest fill{};
  BltFillDesc& f = fill.Desc;
  f.Flags = 9;
  hwl6::SurfHwRecord& hw = s->pSharedMetadata->Hw;
  BltSurfaceDesc& t = f.Color;
  t.Allocation = &hw.Meta;
  t.GpuAddress.Set(hw.Meta.ullGpuAddr);
  t.MetaAllocation = &hw.Meta;
  t.MetaAddress.Set(hw.Meta.ullGpuAddr);
  t.Width = t.Pitch = 2048;
  t.Height = t.PaddedHeight = 1024;
  t.Format = 56;
  t.TileMode = 2;
  t.MetaPitch = hw.ulCmaskSlice;
  f.WriteMask = 15;
  // The rectangles are four 32-bit edges each, the library's own rectangle layout.
  static_assert(sizeof(Hwl6Rect) == sizeof(BltRect));
  f.Rects = reinterpret_cast<const BltRect*>(s->pScratchRects->pRects);
  f.RectCount = s->pScratchRects->ulCount;
  ulHwl6BltFill(d, &f);  // its status is not looked at: the clear only primes the scratch area
  s->pSharedMetadata->ullStamp = cb->aullLastStamp[0];
  s->ulReemit |= HWL6_EMIT_FULL;
}

void vHwl6ClampHtileExtent(SurfRecord* surf, const Hwl6Settings* t, ULONG* width, ULONG* height) {
  const ULONG limit = t ? t->aulChipWord[4] : 0;
  const ULONG w = std::min(*width, limit), h = std::min(*height, limit);
  const bool narrowed = w != *width, lowered = h != *height;
  *width = w, *height = h;
  if ((!narrowed && !lowered) || !w || !h) return;
  Hwl6SurfWords* sw = pHwl6Words(surf);
  sw->ulHtileWord |= 0x13;
  // The preload area budget is the render-backend count, in units of 512 K pixels.
  const ULONGLONG area = ULONGLONG{t->ulRenderBackendCount} << 19;
  // A byte holds 255 units of 32 pixels: an extent of 8192 would wrap to 0.
  auto unit = [](ULONGLONG pixels) { return static_cast<BYTE>(std::min<ULONGLONG>(pixels >> 5, 255)); };
  BYTE* win = sw->abPreloadWindow;
  win[0] = win[1] = 0;
  if (narrowed) {
    win[2] = unit(w);
    win[3] = unit(std::min<ULONGLONG>(area / w, h));
  } else {
    win[2] = unit(std::min<ULONGLONG>(area / h, w));
    win[3] = unit(h);
  }
  sw->ulHtileWord3d = t->ulHTPrefetchPreload3D == 1 ? sw->ulHtileWord & 0xFFFC001F : sw->ulHtileWord;
}

void vHwl6SetCompilerWorkaroundOptions(const Hwl6Settings* t, uint32_t* options) {
  if (!t || !options) return;
  static const ULONG kOption[3] = {5, 6, 43};
  for (ULONG b = 0; b < 3; ++b)
    if (t->ulShaderWorkArounds & (1u << (4 + b))) ScBitSet(options, kOption[b], true);
}
