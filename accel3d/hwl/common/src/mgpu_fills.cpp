// The multi-GPU fills both layers share (see hwl/mgpu_fills.h).
#include "hwl/mgpu_fills.h"

#include <bit>
#include <cstring>

#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/numeric.h"
#include "core/settings.h"
#include "core/surf_record.h"
#include "hwl/helpers.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

namespace {
// Fills surfaces and mode indicators, refreshes a surface from its companion across GPUs, and
// performs transfers and present copies. Each operation borrows a request buffer, builds a
// descriptor in it, hands it to a callback from the calling layer and releases the buffer before
// returning. Once the descriptor has been handed over, the result is S_OK whatever the library
// answers. The fills and the surface sync also call pfnReemit after their work.
constexpr ULONG kSplit = 2, kTiled = 3, kSuperSample = 4;
constexpr ULONG kAfrColourDefault = 21, kAfrFormat = 21;
constexpr LONG kCorner = 128, kStrip = 4;

void vColour(BltFillRequest* r, float red, float green, float blue, float alpha) {
  const float c[4] = {red, green, blue, alpha};
  // The colour travels as raw float bits, so 1.0f is stored as 0x3F800000.
  for (ULONG k = 0; k < 4; ++k) r->Desc.FillColor[k] = std::bit_cast<uint32_t>(c[k]);
}
void vRun(DeviceRecord* d, SurfRecord* s, BltFillRequest* r, const HwlMgpuFillOps& ops, BOOL tiledBlock) {
  ops.pfnDescribe(d, s, r, tiledBlock);
  // Set after pfnDescribe so that these values stand. Rects points into the same request, which
  // must therefore stay held until pfnFill returns.
  r->Desc.RectCount = 1;
  r->Desc.Rects = &r->Rect;
  ops.pfnFill(d, &r->Desc);  // the library's answer is not reported
}
}  // namespace

HRESULT dHwlMgpuFillPrimary(DeviceRecord* d, SurfRecord* s, const HwlMgpuFillOps& ops) {
  if (!d || !s) return E_FAIL;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltFillRequest), &buf)) return E_FAIL;
  ops.pfnPrepare(d, s);
  auto* r = static_cast<BltFillRequest*>(buf.pv);
  std::memset(r, 0, sizeof(*r));
  r->Rect = {0, 0, static_cast<LONG>(s->ulWidth), static_cast<LONG>(s->ulHeight)};
  r->Desc.Flags = HWL_MGPU_FILL_FLAGS;
  r->Desc.WriteMask = 15;
  s->ulSurfFlags2 |= HWL_SURF2_MGPU_FILLED;
  vRun(d, s, r, ops, FALSE);
  ops.pfnReemit(d);
  vHwlReleaseRequest(d, &buf);
  return S_OK;
}

// Draws an AFR slot square, a marker for split modes 2 to 4, or both. With neither mode set it
// returns S_OK before preparing anything or taking a buffer.
HRESULT dHwlMgpuVisualConfirm(DeviceRecord* d, SurfRecord* s, const HwlMgpuFillOps& ops) {
  if (!d || !s) return E_FAIL;
  const ULONG split = d->Mgpu.ulHwSplitMode, afr = d->Mgpu.ulHwAfrMode == 1;
  if (!split && !afr) return S_OK;
  ops.pfnPrepare(d, s);
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltFillRequest), &buf)) return E_FAIL;
  auto* r = static_cast<BltFillRequest*>(buf.pv);
  std::memset(r, 0, sizeof(*r));
  const LONG w = static_cast<LONG>(s->ulWidth), h = static_cast<LONG>(s->ulHeight);
  const bool splitKind = split >= kSplit && split <= kSuperSample;
  r->Desc.Flags = BLT_FILL_COLOR;
  r->Desc.WriteMask = 15;
  if (afr) {
    ULONG cell[4];
    pAfrSlotInfo(d, cell);
    const BltRect square{static_cast<LONG>(cell[0]), static_cast<LONG>(cell[1]), static_cast<LONG>(cell[2]),
                         static_cast<LONG>(cell[3])};
    vHwInitSurfDesc(r, &square, ulAfrSlotColour(kAfrColourDefault, d), ulD3dToBltFormat(kAfrFormat));
    // With AFR and a split marker both due, the AFR square is filled now, because the code below
    // overwrites the rectangle and colour in the same request. With AFR alone, the common fill
    // further down draws it.
    if (splitKind) vRun(d, s, r, ops, FALSE);
  }
  ULONG secondMask = 0;
  if (split == kSuperSample) {
    r->Rect = {w - kCorner, 0, w, kCorner};
    vColour(r, 1.0f, 1.0f, 0, 0);
    // Each mask bit names a GPU that refills the square in a second colour: 5 is GPUs 0 and 2, and
    // 1 is GPU 0 alone.
    if (d->Mgpu.ulSuperAaHw) secondMask = afr && d->ulGpuCount == 4 ? 5 : 1;
  } else if (split == kSplit) {
    // Without a recorded split edge, the line is the surface's right border.
    BltRect line{w, 0, w, h};
    if (s->ulSurfFlags2 & HWL_SURF2_SPLIT_EDGE) {
      const ULONG* first = s->aulMgpuSplit;
      const ULONG* second = s->aulMgpuSplit + 4;
      line = {static_cast<LONG>(second[0]), static_cast<LONG>(second[1]), static_cast<LONG>(first[2]),
              static_cast<LONG>(first[3])};
    }
    // The strip ends at the line. Halves {0,0,800,1200} and {800,0,1600,1200} give the line
    // {800,0,800,1200} and the strip {796,0,800,1200}. Halves stacked at 600 give equal top and
    // bottom instead, and the strip covers rows 596 to 600.
    r->Rect = line.left == line.right ? BltRect{line.left - kStrip, line.top, line.left, line.bottom}
                                      : BltRect{line.left, line.top - kStrip, line.right, line.top};
    vColour(r, 0, 1.0f, 1.0f, 0);
  } else if (split == kTiled) {
    r->Rect = {w - kCorner, 0, w, kCorner};
    vColour(r, 1.0f, 0, 1.0f, 0);
    const ULONG frame = ulMgpuMask(d, 2);
    // A frame mask of 3 leaves 2; a mask with a single GPU leaves 0, so no second fill follows.
    secondMask = frame & (frame - 1);  // without its lowest GPU
  }
  if (afr || splitKind) vRun(d, s, r, ops, split == kTiled);
  if (secondMask) {
    // Only the colour is rewritten for the second fill. The pushed mask must be popped before the
    // command buffer's GPU mask is set again, since that mask is computed from the state after the
    // pop.
    vMgpuPushMask(d, secondMask);
    vColour(r, 0, 1.0f, 1.0f, 0);
    vRun(d, s, r, ops, split == kTiled);
    ulMgpuPopMask(d);
    vCmdBufSetGpuMask(d, ulMgpuMask(d, 8));
  }
  ops.pfnReemit(d);
  vHwlReleaseRequest(d, &buf);
  return S_OK;
}

// Transfers between the surface and its companion, then copies the companion into the surface. A
// surface with no owner context or no companion needs no work and gives S_OK, while null arguments
// give the same code as a failed buffer request.
HRESULT dHwlMgpuSyncSurface(DeviceRecord* d, const MgpuSyncSurfaceRequest* q, const HwlMgpuSyncOps& ops,
                            ULONG formatMarks) {
  constexpr HRESULT kNoMemory = MakeDdHresult(0x827);
  if (!d || !q || !q->pSurface) return kNoMemory;
  SurfRecord* s = q->pSurface;
  if (!s->pOwnerContext) return S_OK;
  HwlRequestBuffer buf{};
  // bTakeFirst only decides whether the buffer is taken before or after the companion lookup. The
  // zeroed buf lets buf.pv tell the later steps whether it is already held.
  if (ops.bTakeFirst && !bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return kNoMemory;
  SurfRecord* companion = (s->ulSurfFlags & HWL_SURF_MS_COMPANION) ? ops.pfnCompanion(s) : nullptr;
  if (!companion) {
    if (buf.pv) vHwlReleaseRequest(d, &buf);
    return S_OK;
  }
  if (!buf.pv && !bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return kNoMemory;
  const ULONG frame = ulMgpuMask(d, 2);
  ULONG source = frame, target = frame;
  if ((q->ulFlags & 1) && !d->Mgpu.ulSuperAaHw) {
    const bool active = bMgpuModeOn(d);
    // With all four GPUs in the mask, 0xF becomes 0xE, so GPUs 1 to 3 are the source and GPU 0 the
    // target. With the mode off, both are GPU 0.
    source = active ? ulMgpuAllMask(d) & ~1u : 1;
    target = 1;
  }
  lMgpuSync(d, 0, frame, frame);
  const MgpuTransfer transfer{0, 0, source, target, s, companion};
  lMgpuTransferSurface(d, &transfer);
  lMgpuSync(d, 0, frame, frame);
  auto* r = static_cast<BltCopyRequest*>(buf.pv);
  std::memset(r, 0, sizeof(*r));
  BltSurfaceDesc from{}, to{};
  ops.pfnDescribe(d, companion, &from);
  ops.pfnDescribe(d, s, &to);
  vHwOpDescPeerCopy(&to, r, &from, (formatMarks & ops.ulPeerMark) ? TRUE : FALSE);
  ops.pfnCopy(d, &r->Desc);
  ops.pfnReemit(d);
  vHwlReleaseRequest(d, &buf);
  return S_OK;
}

// GPU g owns word g - 1, so with a base of 0x1000 GPU 2 gets 0x1004. GPU 0 has no word; on FALSE
// the address is left unwritten.
BOOL bHwlMgpuMarkerWord(DeviceRecord* d, ULONGLONG* address) {
  const MgpuSyncState& s = d->MgpuSync;
  if (!s.hMarkerAlloc || !s.ullMarkerBase || !s.pCondTransferState) return FALSE;
  const ULONG g = ulMgpuCurrentGpuIndex(d);
  if (g == 0 || g >= d->ulGpuCount) return FALSE;
  *address = s.ullMarkerBase + 4ull * g - 4;
  return TRUE;
}

namespace {
// Both descriptors with the request's GPU words; for a transfer to the alternate address the target
// flag 0x40 and the target word in the request's target-GPU word (`SampleMask`, which that flag has
// the library read).
void vDescribePair(DeviceRecord* d, const MgpuTransferRequest* q, const HwlMgpuTransferOps& ops, BltSurfaceDesc* src,
                   BltSurfaceDesc* dst, uint32_t* targetGpu) {
  ops.pfnDescribe(d, q->pSource, src);
  ops.pfnDescribe(d, q->pTarget, dst);
  // Written after pfnDescribe, so the request's GPU words replace whatever the description put
  // there.
  ulHwlDescGpuWord(*src) = q->ulSourceGpuWord;
  ulHwlDescGpuWord(*dst) = q->ulTargetGpuWord;
  if (q->ulFlags & MGPU_TRANSFER_ALT_ADDRESS) {
    dst->Flags |= HWL_DESC_ALT_ADDRESS;
    *targetGpu = q->ulTargetWord;
  }
}
}  // namespace

HRESULT dHwlMgpuTransfer(DeviceRecord* d, const MgpuTransferRequest* q, const HwlMgpuTransferOps& ops) {
  if (!d || !q || !q->pSource || !q->pTarget) return ops.hrNoMemory;
  ops.pfnPrepare(d, q);
  ULONGLONG marker = 0;
  // The conditional path needs the callback, the request flag, the setting and a marker word for
  // the current GPU. If one is lacking, the request falls back to the plain copy below instead of
  // failing.
  const bool conditional = ops.pfnTransfer && (q->ulFlags & MGPU_TRANSFER_CONDITIONAL) && d->pSettings &&
                           d->pSettings->aulWord[SET_GemelEnableSWAFRCondAbort] && bHwlMgpuMarkerWord(d, &marker);
  HwlRequestBuffer buf;
  if (conditional) {
    if (!bHwlTakeRequest(d, sizeof(BltTransferRequest), &buf)) return ops.hrNoMemory;
    auto* t = static_cast<BltTransferRequest*>(buf.pv);
    std::memset(t, 0, sizeof(*t));
    t->Flags = HWL_TRANSFER_CONDITIONAL;
    t->FilterWord0 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d->MgpuSync.pCondTransferState));
    // The 64-bit marker address is split into its low and high halves.
    t->FilterWord1 = static_cast<uint32_t>(marker);
    t->FilterWord2 = static_cast<uint32_t>(marker >> 32);
    vDescribePair(d, q, ops, &t->Src, &t->Dst, &t->SampleMask);
    ops.pfnTransfer(d, t);  // the library's answer is not reported
  } else {
    if (!bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return ops.hrNoMemory;
    auto* r = static_cast<BltCopyRequest*>(buf.pv);
    vHwOpDescCopyRect(r, q);
    // This optional hook runs before the surfaces are described, so the GPU words and the
    // alternate-address fields set next take precedence over its own.
    if (ops.pfnHeld) ops.pfnHeld(d, q, &r->Desc);
    vDescribePair(d, q, ops, &r->Desc.Src, &r->Desc.Dst, &r->Desc.SampleMask);
    ops.pfnCopy(d, &r->Desc);  // the library's answer is not reported
  }
  vHwlReleaseRequest(d, &buf);
  return S_OK;
}

HRESULT dHwlMgpuPresentCopy(DeviceRecord* d, const HwPresentCopyRequest* q, ULONG (*copy)(DeviceRecord*, BltCopyDesc*),
                            HRESULT noMemory) {
  if (!d || !q) return noMemory;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return noMemory;
  auto* r = static_cast<BltCopyRequest*>(buf.pv);
  vHwOpDescBufferCopy(r, q);
  // An empty rectangle skips the copy, yet the call still succeeds.
  if (r->SrcRect.right > r->SrcRect.left) copy(d, &r->Desc);  // the library's answer is not reported
  vHwlReleaseRequest(d, &buf);
  return S_OK;
}
