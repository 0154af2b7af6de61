// Ordering between the 3D engine and the DMA engine through the engine-sync block, with the family's
// semaphore words; the DMA copy of read-backs, which falls back to the GPU copy.
#include <initializer_list>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "hwl/packets.h"
#include "hwl6/blits.h"
#include "hwl6/hwl6.h"
#include "hwl6/surface_notify.h"
#include "surface_internal.h"

using namespace hwl6;

// The shared end-of-pipe writer and the bit-for-bit DMA eligibility rule.
void vHwlEmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                       ULONG addressHigh, ULONG value);
BOOL bHwl8DmaCopyEligible(DdRectRequest* request, DeviceRecord* device);

// The shared writer takes the relocation-tag word from the device, which enable sets from the
// family's settings: the family's own form.
void vHwl6EmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                        ULONG addressHigh, ULONG value) {
  vHwlEmitEndOfPipe(predicated, cmdbuf, gpuIndex, hAlloc, addressLow, addressHigh, value);
}

namespace {
// The signal and wait words differ only in bit 22, so a caller picks the direction with its signal
// flag.
constexpr ULONG kDmaSignal = 0x50480000, kDmaWait = 0x50080000;

struct SyncWord {
  ULONG hAlloc, low, high;
};
// Gives handle and address of the engine-sync word at a byte offset, the 64-bit address split into
// two 32-bit halves. On FALSE the output is left unset, so callers must test the result before
// using it.
bool bSyncWord(DeviceRecord* device, ULONG offset, SyncWord* w) {
  Hwl6Private* priv = pHwl6Private(device);
  if (!priv || !priv->bEngineSyncValid) return false;
  const ULONGLONG at = priv->EngineSyncAlloc.ullGpuAddr + offset;
  *w = {static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(priv->EngineSyncAlloc.hMem)), static_cast<ULONG>(at),
        static_cast<ULONG>(at >> 32)};
  return true;
}
void vSemaphoreAt(DeviceRecord* device, ULONG offset, BOOL signal) {
  SyncWord w;
  if (bSyncWord(device, offset, &w)) vHwl6EmitDmaSemaphore(pCmdBufSecond(device), w.hAlloc, w.low, w.high, signal);
}
}  // namespace

void vHwl6EmitDmaSemaphore(CmdBuf* cmdbuf, ULONG hAlloc, ULONG addressLow, ULONG addressHigh, BOOL signal) {
  vHwlEmitDmaSemaphoreWord(cmdbuf, hAlloc, addressLow, addressHigh, signal ? kDmaSignal : kDmaWait);
}

// Word 16 is zeroed before word 0 is set to 1. The DMA side waits on word 0, so the word it
// signals later in vHwl6SyncDmaToGfx has its reset queued ahead of that release.
void vHwl6SyncGfxToDma(DeviceRecord* device) {
  SyncWord w0, w16;
  if (bSyncWord(device, 0, &w0) && bSyncWord(device, 16, &w16)) {
    CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
    vHwl6EmitEvent22Wait(cmdbuf, FALSE);
    vHwl6EmitEndOfPipe(0, cmdbuf, 0, w16.hAlloc, w16.low, w16.high, 0);
    vHwl6EmitEndOfPipe(0, cmdbuf, 0, w0.hAlloc, w0.low, w0.high, 1);
    vHwl6EmitDmaSemaphore(pCmdBufSecond(device), w0.hAlloc, w0.low, w0.high, FALSE);
  }
  // The flush runs even without sync memory, so the pending commands are still submitted in that
  // case.
  vCmdBufFlushPending(device);
}

// The DMA engine signals word 16 and the 3D engine waits on it. The first flush submits what is
// already pending, the second the semaphore pair itself.
void vHwl6SyncDmaToGfx(DeviceRecord* device) {
  vCmdBufFlushPending(device);
  SyncWord w16;
  if (bSyncWord(device, 16, &w16)) {
    vHwl6EmitDmaSemaphore(pCmdBufSecond(device), w16.hAlloc, w16.low, w16.high, TRUE);
    vHwl6EmitWaitMemory(0, device->CmdBufs.pCmdBufCur, 0, w16.hAlloc, w16.low, w16.high);
  }
  vCmdBufFlushPending(device);
}

// Both packets go to the DMA command buffer. The signal must come first, since a wait queued ahead
// of it would hold back the very signal it needs.
void vHwl6DmaSelfSync(DeviceRecord* device) {
  vSemaphoreAt(device, 32, TRUE);
  vSemaphoreAt(device, 32, FALSE);
}

BOOL bHwl6DmaCopyEligible(const RECTL* rect, const RECTL* memRect, DeviceRecord* device, SurfRecord* src,
                          SurfRecord* dst) {
  if (!src || !dst) return FALSE;
  DdRectRequest q{};
  q.rSrc = *rect;
  q.rDst = *memRect;
  q.ulSrcWidth = src->ulWidth, q.ulSrcHeight = src->ulHeight;
  q.ulDstWidth = dst->ulWidth, q.ulDstHeight = dst->ulHeight;
  q.pSrc = src, q.pDst = dst;
  return bHwl8DmaCopyEligible(&q, device);
}

LONG lHwl6DmaSurfaceCopy(DeviceRecord* device, SurfRecord* src, SurfRecord* dst, AllocRecord* block, const RECTL* rect,
                         const RECTL* memRect) {
  bool done = false;
  // Without a blit handle or eligibility nothing is queued, and done stays false for the GPU path.
  if (bHwl6DmaCopyEligible(rect, memRect, device, src, dst) && hBlt(device)) {
    BltTransferRequest t{};
    t.Engine = 2;
    vHwl6FillBltSurfaceDesc(src, &t.Src, device, 0, 0);
    vHwl6FillBltSurfaceDesc(dst, &t.Dst, device, 0, 0);
    vHwl6SyncGfxToDma(device);
    done = g_Hwl6Blt.pfnTransfer(hBlt(device), &t) == 0;
    if (done) {
      // The one-pixel transfer back keeps the DMA engine's writes ordered before the 3D engine's reads.
      BltTransferRequest back{};
      back.Engine = 2;
      back.Src = t.Dst, back.Dst = t.Src;
      // Swapping the two descriptors reverses the direction, and sizes of 1 cut the transfer to a
      // single pixel.
      for (BltSurfaceDesc* d : {&back.Src, &back.Dst}) d->Width = d->Height = d->Pitch = d->PaddedHeight = 1;
      vHwl6DmaSelfSync(device);
      done = g_Hwl6Blt.pfnTransfer(hBlt(device), &back) == 0;
    }
    // This runs after a failed transfer too, because vHwl6SyncGfxToDma has already queued its half
    // of the handshake.
    vHwl6SyncDmaToGfx(device);
  }
  // A failure of either transfer repeats the whole copy on the GPU, so the result is always 0. The
  // destination and its rectangle come first here, the reverse of this function's own order.
  if (!done) vHwl6GpuReadback(dst, *memRect, *rect, device, src, block);
  return 0;
}
