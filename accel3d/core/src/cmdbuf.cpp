// Command buffers: reservation, relocations, submission and the second buffer.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "win/status.h"

namespace {

// Set in the control word of the first entry of a pair to tie it to the entry that follows; the
// second entry goes in without it.
constexpr ULONG kRelocPairFlag = 0x1000;

// The memset drops whatever the record held, so it must not run on a record that still owns
// storage. The mask starts at 1, the value vCmdBufSetGpuMaskOf also forces when multi-GPU mode is
// off. `which` is 0 for the current buffer and 1 for the second, and only buffer 0 takes part in
// the fence table.
void vCmdBufCreateRecord(DeviceRecord* device, CmdBuf* cmdbuf, ULONG which) {
  std::memset(cmdbuf, 0, sizeof(*cmdbuf));
  cmdbuf->pDev = device;
  cmdbuf->pDesc = &cmdbuf->Desc;
  cmdbuf->Desc.pulStorage = nullptr;
  cmdbuf->Desc.ulSizeDwords = CMDBUF_CAPACITY_BYTES / 4;
  cmdbuf->pulScratch = device->aScratchCmd;
  cmdbuf->ulGpuMask = 1;
  cmdbuf->ulWhich = which;
}

// The scratch commands lie inside the device record, so a buffer pointing at them owns nothing
// that could be given back.
bool bHoldsStorage(const CmdBuf* cmdbuf) {
  return cmdbuf->Desc.pulStorage && cmdbuf->Desc.pulStorage != cmdbuf->pulScratch;
}

void vReleaseStorage(CmdBuf* cmdbuf) {
  if (!bHoldsStorage(cmdbuf)) {
    cmdbuf->Desc.pulStorage = nullptr;
    return;
  }
  // Storage goes back by the same route it came from: vCmdBufBegin chooses its acquire call by
  // this same setting.
  if (cmdbuf->pDev->Ks.bKmmInUse) {
    vCmdBufReleaseKmm(cmdbuf);
  } else {
    vCmdBufReleaseDirect(cmdbuf);
  }
}

void vEmitState(DeviceRecord* device) {
  // A fresh buffer holds no state: the layer re-emits its shadow, or, without that slot, the current
  // Direct3D context brings all of its state. Never both: the state would go in twice.
  if (device->Hwl.pfnReemitState) {
    device->Hwl.pfnReemitState(device);
  } else if (D3dContext* ctx = device->D3d.pCurrentContext) {
    dCtxValidateState(ctx, 1);
  }
}

// The stamp test polled without sleeping. A service that never answers would hold the device
// forever, so unanswered queries end the wait after a bounded count, which is recorded.
void vWaitStampDone(DeviceRecord* device, CmdBuf* cmdbuf, ULONG waitMode, ULONG mask, const ULONGLONG* stamps) {
  // The count covers the whole wait: a non-negative answer other than 1 polls again without
  // resetting it. Nothing is returned, so callers go on the same way after a finished wait and
  // after giving up.
  for (ULONG unanswered = 0;;) {
    LONG state = lFenceStampState(waitMode, mask, stamps, device, cmdbuf);
    if (state == 1) return;
    if (state < 0 && ++unanswered >= CMDBUF_UNANSWERED_LIMIT) {
      device->Ks.ulFenceGiveUps++;
      return;
    }
  }
}

}  // namespace

CmdBuf* pCmdBufCurrent(DeviceRecord* device) { return device->CmdBufs.pCmdBufCur; }
CmdBuf* pCmdBufSecond(DeviceRecord* device) { return device->CmdBufs.pCmdBufSecond; }

void vCmdBufInit(DeviceRecord* device) {
  vFenceTableReset(device);
  CmdBufGroup& g = device->CmdBufs;
  vCmdBufCreateRecord(device, &g.Cur, 0);
  g.pCmdBufCur = &g.Cur;
  // This runs before the second record is made because that record copies ulRelocMode from this
  // one, which vCmdBufCreateRecord has just zeroed.
  vCmdBufRecordInit(&g.Cur, device);
  const CmdBufSettings& s = device->Ks.Settings;
  if (s.ulUseDrmDmaVVBlt || s.ulUseDrmDmaVSBlt || s.ulOptimizeVSBlt) {
    vCmdBufCreateRecord(device, &g.Second, 1);
    g.Second.ulRelocMode = g.Cur.ulRelocMode;
    g.pCmdBufSecond = &g.Second;
    g.bSecondCmdBuf = 1;
  }
}

// Commands not yet submitted are dropped, not executed. Storage is released before the record is
// destroyed, and the pointers are cleared last so that later flushes and kicks find no buffer.
void vCmdBufTeardown(DeviceRecord* device) {
  CmdBufGroup& g = device->CmdBufs;
  if (g.pCmdBufSecond) vReleaseStorage(g.pCmdBufSecond);
  if (g.pCmdBufCur) {
    vReleaseStorage(g.pCmdBufCur);
    vCmdBufRecordDestroy(g.pCmdBufCur, device);
  }
  g.pCmdBufCur = g.pCmdBufSecond = nullptr;
  g.bSecondCmdBuf = 0;
}

// Opens a buffer for writing: storage, write position, relocation list, fence, then state. With
// the kernel memory manager, storage still held is used again; the direct path acquires on each
// call. If no storage comes, ulLeft becomes 0, so the reservation functions report failure to
// their callers.
void vCmdBufBegin(CmdBuf* cmdbuf, BOOL bEmitState) {
  DeviceRecord* device = cmdbuf->pDev;
  CmdBufDesc& d = cmdbuf->Desc;
  if (!device->Ks.bKmmInUse) {
    vCmdBufAcquireDirect(cmdbuf);
  } else if (!d.pulStorage) {
    vCmdBufAcquireKmm(cmdbuf);
  }
  if (!d.pulStorage) {
    cmdbuf->ulLeft = 0;
    return;
  }
  cmdbuf->pulCur = d.pulStorage;
  cmdbuf->ulLeft = d.ulSizeDwords;
  cmdbuf->ulRelocCount = 0;
  cmdbuf->pRelocCur = d.pRelocBase;
  cmdbuf->ulFence = ulFenceAdvance(device);
  // The fence table is a ring indexed by the low 16 bits: fence 0x10005 lands in slot 5, which
  // fence 5 used before. The older submission must be done before its entry is overwritten, or its
  // stamps would be lost while still needed. The second buffer skips this because its submissions
  // are not recorded there.
  if (cmdbuf->ulWhich == 0) {
    FenceEntry& e = device->aFences[cmdbuf->ulFence & 0xFFFF];
    if (!e.bRetired) {
      vWaitStampDone(device, cmdbuf, device->Ks.Settings.ulUseQSWait, e.ulGpuMask, e.aullStamp);
      e.bRetired = 1;
    }
  }
  // State comes last because emitting it needs the write position and room set above.
  if (bEmitState) {
    vEmitState(device);
    cmdbuf->bStateNotEmitted = 0;
  } else {
    cmdbuf->bStateNotEmitted = 1;
  }
}

// Makes room without moving the write position; the caller writes at pulCur afterwards. If the
// dwords or relocations don't fit, the open buffer is submitted and a new one begun.
BOOL vCmdBufReserveSlow(CmdBuf* cmdbuf, ULONG nDwords, ULONG nRelocs, BOOL bEmitState) {
  // A request larger than a whole buffer would submit empty buffers forever.
  if (nDwords > cmdbuf->Desc.ulSizeDwords) return FALSE;
  bool relocs = cmdbuf->ulRelocMode == 1;
  if (relocs && nRelocs > CMDBUF_USABLE_RELOCS) return FALSE;
  if (cmdbuf->pulCur && cmdbuf->ulLeft >= nDwords &&
      (!relocs || cmdbuf->ulRelocCount + nRelocs <= CMDBUF_USABLE_RELOCS)) {
    return TRUE;
  }
  vCmdBufSubmit(cmdbuf);
  vCmdBufBegin(cmdbuf, bEmitState);
  // The test is repeated because acquiring storage can fail and emitted state can already have
  // used part of the new buffer.
  return cmdbuf->pulCur && cmdbuf->ulLeft >= nDwords ? TRUE : FALSE;
}

// Unlike vCmdBufReserveSlow, this hands out the space and advances past it at once, checks no
// relocation room, and begins a new buffer without state, leaving bStateNotEmitted set.
ULONG* pCmdBufReserveDwordsSlow(CmdBuf* cmdbuf, ULONG nDwords) {
  if (nDwords > cmdbuf->Desc.ulSizeDwords) return nullptr;
  if (!cmdbuf->pulCur || cmdbuf->ulLeft < nDwords) {
    vCmdBufSubmit(cmdbuf);
    vCmdBufBegin(cmdbuf, FALSE);
    if (!cmdbuf->pulCur || cmdbuf->ulLeft < nDwords) return nullptr;
  }
  ULONG* at = cmdbuf->pulCur;
  cmdbuf->pulCur += nDwords;
  cmdbuf->ulLeft -= nDwords;
  return at;
}

ULONG vCmdBufSubmit(CmdBuf* cmdbuf) {
  if (!cmdbuf->pulCur) return 0;
  DeviceRecord* device = cmdbuf->pDev;
  ULONGLONG stamp = device->Ks.bKmmInUse ? ullCmdBufSubmitKmm(cmdbuf) : ullCmdBufSubmitDirect(cmdbuf);
  if (cmdbuf->ulWhich == 0) {
    vFenceRecord(cmdbuf->ulGpuMask, cmdbuf->ulFence, cmdbuf, device, stamp);
    if (device->Ks.bLastSubmitLost) {
      device->aFences[cmdbuf->ulFence & 0xFFFF].ulReserved = 1;
    }
    // With this setting each submission of the first buffer is waited for before the call returns.
    // Both stamp entries hold the same value because there is just one submission to wait for.
    if (device->Ks.Settings.ulQSWaitTimeStamp) {
      ULONGLONG stamps[2] = {stamp, stamp};
      vWaitStampDone(device, cmdbuf, 0, cmdbuf->ulGpuMask, stamps);
    }
  } else {
    device->CmdBufs.ullSecondStamp = stamp;
  }
  // A null pulCur marks the buffer closed: a repeated submit does nothing and the next reservation
  // begins a new buffer.
  cmdbuf->pulCur = nullptr;
  cmdbuf->ulLeft = 0;
  cmdbuf->ulFence = 0;
  device->CmdBufs.ulSubmitCount++;
  // The software vertex engine's lag adapts to the submissions of a frame.
  device->D3d.ulCallbacksSinceFrame++;
  return 0;
}

// Emptiness is judged by ulLeft alone. A writer must lower it together with advancing pulCur, as
// pCmdBufReserveDwordsSlow does, or its commands would stay behind here.
ULONG vCmdBufSubmitCurrent(CmdBuf* cmdbuf) {
  if (cmdbuf->pulCur && cmdbuf->ulLeft < cmdbuf->Desc.ulSizeDwords) vCmdBufSubmit(cmdbuf);
  return 0;
}

void vCmdBufFlushPending(DeviceRecord* device) {
  if (device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  if (device->CmdBufs.bSecondCmdBuf && device->CmdBufs.pCmdBufSecond) {
    vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufSecond);
  }
}

void vCmdBufKick(DeviceRecord* device) {
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  if (!cur) return;
  vCmdBufSubmitCurrent(cur);
  if (device->CmdBufs.pCmdBufSecond) {
    vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufSecond);
    ULONGLONG stamps[2] = {device->CmdBufs.ullSecondStamp, 0};
    bFenceStampDone(1, 1, stamps, device, device->CmdBufs.pCmdBufSecond);
  }
  vKsStartGpu(device);
}

void vCmdBufSetGpuMaskOf(ULONG mask, CmdBuf* cmdbuf) {
  if (!cmdbuf) return;
  // With multi-GPU mode off, a request for mask 3 becomes 1, equals the initial mask and returns
  // without submitting.
  if (!bMgpuModeOn(cmdbuf->pDev)) mask = 1;
  if (mask == cmdbuf->ulGpuMask) return;
  // Commands already written belong to the old mask, which vCmdBufSubmit records with their fence,
  // so they must go out before the mask changes.
  vCmdBufSubmitCurrent(cmdbuf);
  cmdbuf->ulGpuMask = mask;
}

void vCmdBufSetGpuMask(DeviceRecord* device, ULONG mask) { vCmdBufSetGpuMaskOf(mask, device->CmdBufs.pCmdBufCur); }

// Storage the device holds when the display driver disables DirectDraw goes back unexecuted.
void vCmdBufReleaseCurrentStorage(DeviceRecord* device) {
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  if (!cur) return;
  vReleaseStorage(cur);
  cur->pulCur = nullptr;
  cur->ulLeft = 0;
  cur->ulFence = 0;
}

// Returns pPos unchanged whether or not an entry was added, so callers can go on writing from the
// result. A zero handle needs no patching and adds nothing.
ULONG* pCmdBufAddReloc(ULONG flags, ULONG slot, CmdBuf* cmdbuf, ULONG* pPos, ULONG handle, ULONG value, ULONG kind,
                       ULONG dwordOffset) {
  if (cmdbuf->ulRelocMode != 1 || handle == 0 || !cmdbuf->pRelocCur) return pPos;
  // The reservation keeps room; a writer that did not reserve must not run past the list.
  if (cmdbuf->ulRelocCount >= CMDBUF_USABLE_RELOCS) {
    cmdbuf->pDev->Ks.ulRelocOverflows++;
    return pPos;
  }
  if ((flags & 0x10) && kind >= 1 && kind <= 3) kind += 21;
  CmdBufReloc* r = cmdbuf->pRelocCur++;
  cmdbuf->ulRelocCount++;
  // The slot takes bits 14 to 22 and the kind starts at bit 24; flag 1 sets bit 1 and moves flag
  // bits 24 to 27 into bits 2 to 5. Flags 0x03000001, slot 5 and kind 2 give 0x0201400E.
  ULONG control = ((slot & 0x1FF) << 14) | (kind << 24);
  if (flags & 1) control |= ((flags >> 24) & 0xF) << 2 | 2;
  if (flags & 0x20) control |= kRelocPairFlag;
  r->ulControl = control;
  r->hAlloc = handle;
  r->ulValue = value;
  // The offset is in bytes from the start of the storage, so pPos must point into this buffer:
  // position 10 with dwordOffset 2 gives 48.
  r->ulByteOffset = static_cast<ULONG>(reinterpret_cast<BYTE*>(pPos + dwordOffset) -
                                       reinterpret_cast<BYTE*>(cmdbuf->Desc.pulStorage));
  return pPos;
}

// Both entries share handle and slot but have their own value, kind and position. A pair uses two
// list entries, which a reservation has to count.
ULONG* pCmdBufAddRelocPair(ULONG flags, ULONG slot, CmdBuf* cmdbuf, ULONG* pPos, ULONG handle, ULONG value, ULONG kind,
                           ULONG dwordOffset, ULONG value2, ULONG kind2, ULONG dwordOffset2, ULONG bPair) {
  if (!bPair) return pCmdBufAddReloc(flags, slot, cmdbuf, pPos, handle, value, kind, dwordOffset);
  pCmdBufAddReloc(flags | 0x20, slot, cmdbuf, pPos, handle, value, kind, dwordOffset);
  return pCmdBufAddReloc(flags & ~0x20u, slot, cmdbuf, pPos, handle, value2, kind2, dwordOffset2);
}

void vCmdBufAddRelocPairAtCur(ULONG flags, ULONG slot, CmdBuf* cmdbuf, ULONG handle, ULONG value, ULONG kind,
                              ULONG dwordOffset, ULONG value2, ULONG kind2, ULONG dwordOffset2, ULONG bPair) {
  if (!cmdbuf->ulRelocMode || !cmdbuf->pulCur) return;
  pCmdBufAddRelocPair(flags, slot, cmdbuf, cmdbuf->pulCur, handle, value, kind, dwordOffset, value2, kind2,
                      dwordOffset2, bPair);
}

HRESULT lCmdBufCreate(DeviceRecord* device) {
  // The settings must be read first, since vCmdBufInit decides from them whether a second buffer
  // exists.
  vCmdBufReadSettings(device);
  vCmdBufInit(device);
  return S_OK;
}

void vCmdBufRelease(DeviceRecord* device) { vCmdBufTeardown(device); }
