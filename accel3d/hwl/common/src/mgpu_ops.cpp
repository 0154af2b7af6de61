// The multi-GPU packets both layers share (see hwl/mgpu_ops.h).
#include "hwl/mgpu_ops.h"

#include "core/device_core.h"
#include "core/device_record.h"
#include "hwl/packets.h"
#include "mgpu/mgpu.h"

// Emits the packets by which GPUs signal, wait for each other and mark flips, and replays the
// display driver's flip lists. Signals and flip marks share the end-of-pipe emitter, while waits
// have their own. Nothing is returned, so a request that cannot be served is dropped silently.
void vHwlEmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                       ULONG addressHigh, ULONG value);

void vHwlEmitWaitMemory(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                        ULONG addressHigh, ULONG pollInterval) {
  if (!cmdbuf) return;
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  // The wait takes seven dwords and the optional predicate two more; two relocations are reserved
  // for the address halves.
  bCmdBufWritePacketWith(cmdbuf, predicated ? 9 : 7, 2, FALSE, [&](ULONG* at) {
    if (predicated) {
      at[0] = Type3Header(PKT3_PRED_EXEC, 1);
      // The top byte selects the GPU and 7 is the length of the wait packet it governs. Moving the
      // pointer on keeps the relocation indices relative to that packet.
      at[1] = ulMgpuGpuSelect(gpuIndex) << 24 | 7;
      at += 2;
    }
    vHwlAddReloc(cmdbuf, at, 2, hAlloc, addressLow, RELOC_WAIT_MEMORY, 0, high);
    if (high) pCmdBufAddReloc(0, 0, cmdbuf, at, hAlloc, addressHigh, RELOC_WAIT_MEMORY_HIGH, 3);
    at[0] = Type3Header(PKT3_WAIT_REG_MEM, 6);
    at[1] = HWL_WAIT_EQUAL_MEMORY;
    at[2] = addressLow & ~0xFu;
    at[3] = addressHigh;
    // The wait compares all 32 bits with 1, the value vHwlMgpuSignal writes when ulReset is zero.
    at[4] = 1;
    at[5] = 0xFFFFFFFF;
    at[6] = pollInterval;
  });
}

void vHwlMgpuSignal(DeviceRecord* device, const MgpuSignalRequest* r) {
  if (!device || !r) return;
  vHwlEmitEndOfPipe(r->ulFlags & 1, device->CmdBufs.pCmdBufCur, r->ulGpuIndex, r->hAlloc, r->aulAddress[0],
                    r->aulAddress[1], r->ulReset ? 0 : 1);
}

void vHwlMgpuWait(DeviceRecord* device, const MgpuWaitRequest* r, ULONG pollInterval) {
  if (!device || !r) return;
  vHwlEmitWaitMemory(r->ulFlags & 1, device->CmdBufs.pCmdBufCur, r->ulGpuIndex, r->hAlloc, r->aulAddress[0],
                     r->aulAddress[1], pollInterval);
}

// GPUs 1 to n - 1 own marker words 0 to n - 2. Each GPU clears its predecessor's word if that GPU
// is in the marker mask, then sets its own. With four GPUs, GPU 2 clears word 0 and sets word 1,
// while GPU 0 only clears word 2, GPU 3's.
void vHwlMgpuFlipMarks(DeviceRecord* device) {
  const MgpuSyncState& s = device->MgpuSync;
  const ULONG n = device->ulGpuCount;
  if (!s.hMarkerAlloc || !s.ullMarkerBase || n < 2) return;
  const ULONG g = ulMgpuCurrentGpuIndex(device), m = s.ulMarkerGpuMask;
  if (g >= n) return;
  auto mark = [&](ULONG word, ULONG value) {
    const ULONGLONG at = s.ullMarkerBase + 4ull * word;
    vHwlEmitEndOfPipe(0, device->CmdBufs.pCmdBufCur, 0, s.hMarkerAlloc, static_cast<ULONG>(at),
                      static_cast<ULONG>(at >> 32), value);
  };
  auto release = [&](ULONG word) {
    mark(word, 0);
    // The clear is submitted at once instead of staying in the current buffer.
    if (CmdBuf* cb = device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(cb);  // only when it holds work
  };
  if (g == 0) {
    if (m & (1u << (n - 1))) release(n - 2);
  } else if (g == 1) {
    mark(0, 1);
  } else {
    if (m & (1u << (g - 1))) release(g - 2);
    mark(g - 1, 1);
  }
}

void vHwlEmitFlipGpuBlock(ULONG mask, DeviceRecord* device) {
  if (!device || !mask) return;
  const FlipGpuLists& lists = device->Present.FlipGpu;
  if (lists.bUnusable) return;
  ULONG a = 0;
  while ((1ull << a) < mask) ++a;  // 0 for 1, 1 for 2, ceil(log2) above
  if (a >= FLIP_GPU_LISTS) return;
  // Frames 0 and 3 of each group of four use set 0, and frames 1 and 2 use set 1.
  static constexpr ULONG kSetOfFrame[4] = {0, 1, 1, 0};
  const FlipGpuList& list = lists.aSet[kSetOfFrame[device->ulFrameIndex % 4]][a];
  if (list.ulCount > FLIP_GPU_LIST_PACKETS) return;  // the display driver's count, checked before use
  vHwlEmitPredicatedBlock(mask, device->CmdBufs.pCmdBufCur, list.ulCount, list.aulPacket);
}
