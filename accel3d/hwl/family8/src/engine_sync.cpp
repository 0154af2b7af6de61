// Ordering between the 3D engine and the DMA engine through the engine-sync block: the 3D engine
// signals +0 after an end-of-pipe flush and waits on +16, which the DMA engine signals when done.
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "hwl/mgpu_ops.h"
#include "hwl/packets.h"
#include "hwl/query_ring.h"
#include "mgpu/mgpu.h"
#include "hwl8/blits.h"
#include "hwl8/writers.h"
#include "surface_internal.h"

using namespace hwl8;

namespace {
constexpr ULONG kDmaSignal = 0x50600000;
constexpr ULONG kDmaWait = 0x50200000;
constexpr ULONG kWaitIdleCleanValue = 0x20000;  // also waits for the caches to be clean

// The block's word at `offset`: its handle and 64-bit address, the carry in the high word.
struct SyncWord {
  ULONG hAlloc, low, high;
};
// Answers false and leaves `w` untouched when the block is not valid. The offset is added in 64
// bits before the split: a low half of 0xFFFFFFF8 plus 16 gives a low word of 8 and raises the
// high word by one.
bool bSyncWord(DeviceRecord* device, ULONG offset, SyncWord* w) {
  Hwl8Private* priv = pHwl8Private(device);
  if (!priv || !priv->bEngineSyncValid) return false;
  const ULONGLONG at = priv->EngineSyncAlloc.ullGpuAddr + offset;
  *w = {static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(priv->EngineSyncAlloc.hMem)), static_cast<ULONG>(at),
        static_cast<ULONG>(at >> 32)};
  return true;
}
void vSemaphoreAt(DeviceRecord* device, ULONG offset, BOOL signal) {
  SyncWord w;
  if (bSyncWord(device, offset, &w)) vHwl8EmitDmaSemaphore(pCmdBufSecond(device), w.hAlloc, w.low, w.high, signal);
}
}  // namespace

// Devices of the variant wait through a surface sync over all surfaces; the others write the
// wait-idle register.
void vHwl8WaitIdleClean(CmdBuf* cmdbuf) {
  const DeviceRecord* device = cmdbuf ? cmdbuf->pDev : nullptr;
  if (device && bVariant(device)) {
    vHwl8EmitSurfaceSync(HWL8_SURFACE_SYNC_ALL, cmdbuf, 0, 0, 0, 0);
    return;
  }
  vHwlEmitConfigReg(cmdbuf, HWL8_REG_WAIT_IDLE, kWaitIdleCleanValue);
}

void vHwl8EmitDmaSemaphore(CmdBuf* cmdbuf, ULONG hAlloc, ULONG addressLow, ULONG addressHigh, BOOL signal) {
  vHwlEmitDmaSemaphoreWord(cmdbuf, hAlloc, addressLow, addressHigh, signal ? kDmaSignal : kDmaWait);
}

void vHwl8EmitWaitMemory(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                         ULONG addressHigh) {
  DeviceRecord* device = cmdbuf ? cmdbuf->pDev : nullptr;
  // The poll interval comes from the device settings and is 0 without a device.
  const ULONG interval = device ? ulTail(device, &Hwl8Settings::ulSyncWaitInterval) : 0;
  vHwlEmitWaitMemory(predicated, cmdbuf, gpuIndex, hAlloc, addressLow, addressHigh, interval);
}

void vHwl8SyncGfxToDma(DeviceRecord* device) {
  SyncWord w0, w16;
  // Both words are looked up before anything is emitted, so the sequence is written whole or not
  // at all.
  if (bSyncWord(device, 0, &w0) && bSyncWord(device, 16, &w16)) {
    CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
    vHwl8EmitEvent(HWL8_EVENT_CACHE_FLUSH, FALSE, cmdbuf);
    vHwl8WaitIdleClean(cmdbuf);
    // The +16 word is cleared before +0 is set to 1. The DMA engine is released by +0, so by then
    // an old +16 signal can no longer satisfy the 3D engine's next wait.
    vHwlEmitEndOfPipe(0, cmdbuf, 0, w16.hAlloc, w16.low, w16.high, 0);
    vHwlEmitEndOfPipe(0, cmdbuf, 0, w0.hAlloc, w0.low, w0.high, 1);
    vHwl8EmitDmaSemaphore(pCmdBufSecond(device), w0.hAlloc, w0.low, w0.high, FALSE);
  }
  vCmdBufFlushPending(device);
}

// Submits pending work first, then queues the signal on the DMA side and the matching wait on the
// 3D side. The current command buffer is read after that flush, so the wait goes into the buffer
// that is current then. Without a valid block only the flushes remain.
void vHwl8SyncDmaToGfx(DeviceRecord* device) {
  vCmdBufFlushPending(device);
  SyncWord w16;
  if (bSyncWord(device, 16, &w16)) {
    vHwl8EmitDmaSemaphore(pCmdBufSecond(device), w16.hAlloc, w16.low, w16.high, TRUE);
    vHwl8EmitWaitMemory(0, device->CmdBufs.pCmdBufCur, 0, w16.hAlloc, w16.low, w16.high);
  }
  vCmdBufFlushPending(device);
}

// Signal and wait go into the same DMA buffer on a word of their own, +32. The signal must come
// first: a wait queued ahead of it would hold up the signal it waits for.
void vHwl8DmaSelfSync(DeviceRecord* device) {
  vSemaphoreAt(device, 32, TRUE);
  vSemaphoreAt(device, 32, FALSE);
}

void vHwl8EmitTimestamp(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc) {
  vHwlEmitTimestamp(cmdbuf, addressLow, addressHigh, hAlloc);
}
