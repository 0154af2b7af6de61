// Family-6 multi-GPU operations: the settings switch of slots 75 and 76, and the semaphore packets
// of slots 79 and 80 and the engine syncs (the family's wait writer).
#include "hwl6/mgpu.h"

#include <cstddef>

#include "core/device_core.h"
#include "core/device_record.h"
#include "hwl/dispatch.h"
#include "hwl/mgpu_fills.h"
#include "hwl/mgpu_ops.h"
#include "hwl6/blits.h"
#include "core/surf_record.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"
#include "hwl6/surface.h"
#include "hwl6/surface_slots.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

namespace {
// With both bits the copy heap word is 0x110, and with the base alone 0x10; dHwl6MgpuStart chooses
// between them.
constexpr ULONG kHeapSelectBase = 0x10, kHeapSelectLocalMask = 0x100;
constexpr ULONG kCompressedContents = 0x800000;
// Null when the device has no family-6 settings, in which case start and stop return without
// changing anything. The lookup by device guards the lookup by pSettings, whose result can be
// written through.
Hwl6Settings* Tail(DeviceRecord* d) { return pHwl6Settings(d) ? pHwl6Settings(d->pSettings) : nullptr; }

void Prepare(DeviceRecord*, SurfRecord* s) { s->ulSurfFlags &= ~kCompressedContents; }
// The fill of the primary always gets the multi-GPU block; the marks only in tiled mode.
template <bool kAlways>
void Describe(DeviceRecord* d, SurfRecord* s, BltFillRequest* r, BOOL tiled) {
  // The multi-GPU block is part of the fill descriptor itself, at the words pinned by the asserts
  // further down. Sync is passed as 0, so describing a fill does not start a GPU sync.
  vHwl6FillBltSurfaceDesc(s, &r->Desc.Color, d, 0, 0);
  if (kAlways || tiled) vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(&r->Desc), d, s, 0);
}
void Reemit(DeviceRecord* d) {
  if (Hwl6ContextState* st = pHwl6Block(d->D3d.pCurrentContext)) st->ulReemit |= HWL6_EMIT_FULL;
}
// The two tables differ in the template argument alone: the primary's fill gets its block even
// when tiled is false.
const HwlMgpuFillOps kPrimaryOps = {Prepare, Describe<true>, ulHwl6BltFill, Reemit};
const HwlMgpuFillOps kMarkOps = {Prepare, Describe<false>, ulHwl6BltFill, Reemit};

void DescribeOne(DeviceRecord* d, SurfRecord* s, BltSurfaceDesc* desc) { vHwl6FillBltSurfaceDesc(s, desc, d, 0, 0); }
constexpr ULONG kSurf3Metadata = 0x2000, kSurf3Depth = 0x20000;
bool bDepth(const SurfRecord* s) { return (s->ulSurfFlags3 & kSurf3Depth) != 0; }
// The source's metadata state.
void PrepareTransfer(DeviceRecord* d, const MgpuTransferRequest* q) {
  // The branches exclude each other. A source with the metadata bit just loses its compressed
  // mark, even if it is a depth surface; the expand is left for depth sources without that bit.
  SurfRecord* src = q->pSource;
  if (src->ulSurfFlags3 & kSurf3Metadata) src->ulSurfFlags &= ~kCompressedContents;
  else if (bDepth(src)) bHwl6DepthExpand(d, src);
}
// With the request held: the valid masks of depth surfaces (their expand runs per GPU) and, with flag
// bit 1, the target's multi-GPU block (no sync mid-transfer).
void TransferHeld(DeviceRecord* d, const MgpuTransferRequest* q, BltCopyDesc* r) {
  SurfRecord* src = q->pSource;
  const ULONG target = q->ulTargetWord & 0xFF, split = d->ulMgpuMode;
  const bool block = (q->ulFlags & MGPU_TRANSFER_FILL_BLOCK) != 0;
  if (bDepth(src) || bDepth(q->pTarget)) {
    if (block && (split == 2 || split == 3)) {
      // The expand must reach the target GPUs and no others, so their mask is pushed around it and
      // popped straight after. The command buffer then gets ulMgpuMask(d, 8) explicitly, so what
      // follows does not run under the expand's mask.
      vMgpuPushMask(d, target);
      bHwl6DepthExpand(d, q->pTarget);
      ulMgpuPopMask(d);
      vCmdBufSetGpuMask(d, ulMgpuMask(d, 8));
    } else {
      // Both surfaces end with the source's valid GPUs plus the target. Source bits 0x1 and target
      // 0x2 give 0x3 on both, while the upper 24 bits of each word stay as they were.
      const ULONG valid = (src->ulMgpuValid & 0xFF) | target;
      src->ulMgpuValid = (src->ulMgpuValid & ~0xFFu) | valid;
      q->pTarget->ulMgpuValid = (q->pTarget->ulMgpuValid & ~0xFFu) | valid;
    }
  }
  if (block) vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(r), d, q->pTarget, 0);
}
// Family 6 has no conditional path.
const HwlMgpuTransferOps kTransferOps = {PrepareTransfer, DescribeOne, ulHwl6BltCopy, nullptr, TransferHeld, E_FAIL};
const HwlMgpuSyncOps kSyncOps = {pHwl6CompanionMsSurface, DescribeOne, ulHwl6BltCopy, 0x2, TRUE, Reemit};
}  // namespace

// Uses the same poll interval as dHwl6MgpuWait, so the two ways of waiting stay alike.
void vHwl6EmitWaitMemory(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                         ULONG addressHigh) {
  vHwlEmitWaitMemory(predicated, cmdbuf, gpuIndex, hAlloc, addressLow, addressHigh, HWL6_POLL_INTERVAL);
}

// Where the requests keep the block: the mode word three words after the GPU count, all 30 words inside.
#define HWL6_BLOCK_FITS(R, mode)                                             \
  static_assert(offsetof(R, mode) == offsetof(R, PatternCount) + 12, #R); \
  static_assert(offsetof(R, PatternCount) + sizeof(MgpuBlitInfo) <= sizeof(R), #R)
HWL6_BLOCK_FITS(BltFillDesc, Pattern);
HWL6_BLOCK_FITS(BltCopyDesc, Pattern);
HWL6_BLOCK_FITS(BltDecompressRequest, Pattern);
HWL6_BLOCK_FITS(BltResolveRequest, PatternMode);
#undef HWL6_BLOCK_FITS
static_assert(offsetof(MgpuBlitInfo, aulSplit) == 16 && offsetof(MgpuBlitInfo, aulTileOffset) == 88);
// Slot 77 writes the target word as the copy's target-GPU word.
static_assert(offsetof(BltCopyDesc, SampleMask) == offsetof(BltCopyDesc, PatternCount) + offsetof(MgpuBlitInfo, ulTargetWord));

// With multi-GPU mode off the block is left untouched, so callers must hand in a request already
// zeroed or otherwise valid. A nonzero sync matters for non-local surfaces, where the frame's GPUs
// are synced before the block is filled; dHwl6MsaaResolve asks for it.
void vHwl6FillMgpuBlitInfo(MgpuBlitInfo* b, DeviceRecord* d, SurfRecord* s, ULONG sync) {
  if (!b || !d || !s || !bMgpuModeOn(d)) return;
  if (sync && bSurfIsNonLocal(d, s)) {
    const ULONG frame = ulMgpuMask(d, 2);
    lMgpuSync(d, 0, frame, frame);
  }
  // This copy is the divisor of the remainders below and so must not be zero; the block itself
  // receives the raw count.
  const ULONG perFrame = d->ulGpusPerFrame ? d->ulGpusPerFrame : 1;
  b->ulGpusPerFrame = d->ulGpusPerFrame;
  b->ulMode = 0;
  const ULONG split = d->ulMgpuMode;
  const ULONG gpus = d->ulGpuCount < HWL6_BLOCK_GPUS ? d->ulGpuCount : HWL6_BLOCK_GPUS;
  if (split == 2) {
    b->ulMode = 1;
    for (ULONG i = 0; i < gpus; ++i) {
      // With two GPUs per frame, GPUs 0 to 3 take rectangles 0, 1, 0, 1, which start at words 0
      // and 4 of aulMgpuSplit.
      const ULONG entry = (i % perFrame) % 2;  // the surface keeps two rectangles
      for (ULONG k = 0; k < 4; ++k) b->aulSplit[i][k] = s->aulMgpuSplit[4 * entry + k];
    }
  } else if (split == 3 || split == 4) {
    b->ulMode = 2;
    const Hwl6Settings* t = pHwl6Settings(d);
    const ULONG cfg = t ? t->ulBackendCfg : 0;
    const ULONG first = ulHwl6GpuTileWord(d->ulGpusPerFrame, 0, 0, cfg);
    // Bits 3 and 4 of the tile word select 16, 32, 64 or 128. A word of 0x148 gives a tile size of
    // 32, and the loop below would read offsets 2 and 1 from it.
    b->ulTileWidth = b->ulTileHeight = 16u << ((first >> 3) & 3);
    for (ULONG j = 0; j < gpus; ++j) {
      // The remainder makes the GPUs of a later frame group repeat the tile offsets of the first
      // group.
      const ULONG word = ulHwl6GpuTileWord(d->ulGpusPerFrame, 0, j % perFrame, cfg);
      b->aulTileOffset[j][0] = word >> 5 & 7;
      b->aulTileOffset[j][1] = word >> 8 & 7;
    }
  }
}

void vHwl6EmitFlipGpuBlock(ULONG gpuSelect, DeviceRecord* device) { vHwlEmitFlipGpuBlock(gpuSelect, device); }

extern "C" {

void APIENTRY dHwl6MgpuStart(DeviceRecord* d) {
  Hwl6Settings* t = Tail(d);
  if (!t) return;
  t->ulHeapSelectCopy = kHeapSelectBase | (t->ulGemelNonLocalMaskRam ? 0 : kHeapSelectLocalMask);
  const ULONG split = d->ulMgpuMode;
  // State shadowing stays on only where the settings allow it for the mode in use: split modes 2
  // to 4 have one switch, alternate-frame mode another.
  if (!t->ulSFRStateShadowEnable && split >= 2 && split <= 4) t->ulShadowEnable = 0;
  if (d->ulAfrMode == 1) {
    if (!t->ulAFRStateShadowEnable) t->ulShadowEnable = 0;
    // Tested last, because either check above may just have cleared ulShadowEnable.
    if (t->ulShadowEnable) d->Mgpu.ulHwShadowOn = 1;
  }
}

void APIENTRY dHwl6MgpuStop(DeviceRecord* d) {
  Hwl6Settings* t = Tail(d);
  if (!t) return;
  d->Mgpu.ulHwShadowOn = 0;
  t->ulHeapSelectCopy = t->ulResourceHeapSelect;
}

void APIENTRY dHwl6MgpuSignal(DeviceRecord* d, const MgpuSignalRequest* request) { vHwlMgpuSignal(d, request); }

void APIENTRY dHwl6MgpuWait(DeviceRecord* d, const MgpuWaitRequest* request) {
  vHwlMgpuWait(d, request, HWL6_POLL_INTERVAL);
}

HRESULT APIENTRY dHwl6MgpuTransfer(DeviceRecord* d, const MgpuTransferRequest* request) {
  return dHwlMgpuTransfer(d, request, kTransferOps);
}

HRESULT APIENTRY dHwl6MgpuPresentCopy(DeviceRecord* d, const HwPresentCopyRequest* request) {
  return dHwlMgpuPresentCopy(d, request, ulHwl6BltCopy, E_FAIL);
}

HRESULT APIENTRY dHwl6MgpuSyncSurface(DeviceRecord* d, const MgpuSyncSurfaceRequest* request) {
  // A null request or surface gives marks of 0, and the shared routine is still called with it.
  const ULONG marks = request && request->pSurface ? pHwl6Words(request->pSurface)->ulFormatMarks : 0;
  return dHwlMgpuSyncSurface(d, request, kSyncOps, marks);
}

HRESULT APIENTRY dHwl6MgpuFillPrimary(DeviceRecord* d, SurfRecord* surface) {
  return dHwlMgpuFillPrimary(d, surface, kPrimaryOps);
}

HRESULT APIENTRY dHwl6MgpuVisualConfirm(DeviceRecord* d, SurfRecord* surface) {
  return dHwlMgpuVisualConfirm(d, surface, kMarkOps);
}

}  // extern "C"

void vHwl6FillMgpuSlots(HwlDispatchTable* t) {
  // The table holds one generic function type, so a caller must cast an entry back to the exact
  // signature defined above; the compiler can no longer check the match.
  t->pfnMgpuStart = reinterpret_cast<HwlOp>(&dHwl6MgpuStart);
  t->pfnMgpuStop = reinterpret_cast<HwlOp>(&dHwl6MgpuStop);
  t->pfnMgpuSignal = reinterpret_cast<HwlOp>(&dHwl6MgpuSignal);
  t->pfnMgpuWait = reinterpret_cast<HwlOp>(&dHwl6MgpuWait);
  t->pfnMgpuTransfer = reinterpret_cast<HwlOp>(&dHwl6MgpuTransfer);
  t->pfnMgpuPresentCopy = reinterpret_cast<HwlOp>(&dHwl6MgpuPresentCopy);
  t->pfnMgpuSyncSurface = reinterpret_cast<HwlOp>(&dHwl6MgpuSyncSurface);
  t->pfnMgpuFillPrimary = reinterpret_cast<HwlOp>(&dHwl6MgpuFillPrimary);
  t->pfnMgpuVisualConfirm = reinterpret_cast<HwlOp>(&dHwl6MgpuVisualConfirm);
}
