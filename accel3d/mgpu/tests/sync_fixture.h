// A simulated two-GPU board under alternate frames: surfaces in the display driver's memory, and
// recorders in the device's slots 77 (copy), 79 (signal), 80 (wait), 81 (sync hook), 83 and 84.
#pragma once
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "blt_fixture.h"
#include "mgpu/mode.h"
#include "mgpu/sync.h"

namespace mgpu_sync_test {

struct Event {
  char what;  // 'S' signal, 'C' clear (a signal writing 0), 'W' wait, 'X' copy, 'H' sync hook, 'P' slot 83
  ULONG gpu;  // signal, wait: the predicated GPU; copy: the target mask
  ULONGLONG address;
  ULONG topMask;  // the mask stack's top when the slot ran
  MgpuTransferRequest copy;
  PVOID targetMemory;  // copy: the target's allocation
  ULONG aulTargetSplit[8] = {};  // copy: the target's partition words when the slot ran
  ULONG bufferMask = 0;          // the GPUs the current command buffer goes to
};
inline std::vector<Event>* g_events = nullptr;
inline HRESULT g_copyAnswer = S_OK;

inline ULONG TopMask(DeviceRecord* d) { return d->MaskStack.lDepth >= 0 ? d->MaskStack.aulEntry[d->MaskStack.lDepth] : 0; }
inline void NoteBuffer(DeviceRecord* d) {
  if (d->CmdBufs.pCmdBufCur) g_events->back().bufferMask = d->CmdBufs.pCmdBufCur->ulGpuMask;
}

extern "C" {
inline void APIENTRY RecordSignal(DeviceRecord* d, MgpuSignalRequest* r) {
  EXPECT_EQ(r->ulFlags & 1, 1u) << "every semaphore operation is predicated";
  g_events->push_back({r->ulReset ? 'C' : 'S', r->ulGpuIndex,
                       ULONGLONG{r->aulAddress[1]} << 32 | r->aulAddress[0], TopMask(d), {}, nullptr});
  NoteBuffer(d);
}
inline void APIENTRY RecordWait(DeviceRecord* d, MgpuWaitRequest* r) {
  EXPECT_EQ(r->ulFlags & 1, 1u);
  g_events->push_back({'W', r->ulGpuIndex, ULONGLONG{r->aulAddress[1]} << 32 | r->aulAddress[0], TopMask(d), {}, nullptr});
  NoteBuffer(d);
}
inline HRESULT APIENTRY RecordCopy(DeviceRecord* d, MgpuTransferRequest* r) {
  g_events->push_back({'X', r->ulTargetWord & 0xFF, 0, TopMask(d), *r, r->pTarget ? r->pTarget->Alloc.pvDriver : nullptr});
  if (r->pTarget) {
    const ULONG* split = r->pTarget->aulMgpuSplit;
    std::copy(split, split + 8, g_events->back().aulTargetSplit);
  }
  return g_copyAnswer;
}
inline void APIENTRY RecordHook(DeviceRecord* d) { g_events->push_back({'H', 0, 0, TopMask(d), {}, nullptr}); }
inline HRESULT APIENTRY RecordSurfaceOp(DeviceRecord* d, SurfRecord*) {
  g_events->push_back({'P', 0, 0, TopMask(d), {}, nullptr});
  return S_OK;
}
inline HRESULT APIENTRY FailingCreate(DeviceRecord*, SurfRecord*, PVOID, PVOID) { return E_FAIL; }
}

class TwoGpuBoard : public memtest::BltTest {
 protected:
  void SetUp() override {
    BltTest::SetUp();
    g_events = &events;
    g_copyAnswer = S_OK;
    DeviceRecord* d = device.get();
    d->Hwl.pfnMgpuSignal = reinterpret_cast<HwlOp>(&RecordSignal);
    d->Hwl.pfnMgpuWait = reinterpret_cast<HwlOp>(&RecordWait);
    d->Hwl.pfnMgpuTransfer = reinterpret_cast<HwlOp>(&RecordCopy);
    d->Hwl.pfnMgpuSyncHook = reinterpret_cast<HwlOp>(&RecordHook);
    d->Hwl.pfnMgpuFillPrimary = reinterpret_cast<HwlOp>(&RecordSurfaceOp);
    d->Hwl.pfnMgpuVisualConfirm = reinterpret_cast<HwlOp>(&RecordSurfaceOp);
    Afr(2);
    d->Mgpu.ulP2PFlags = 0x7;  // every class of surface
    d->Mgpu.ulP2PBufAlign = 4096;
    d->Mgpu.ulP2PBufMinH = 1;
    d->Mgpu.ulP2PStBufMinH = 1;
  }
  void TearDown() override {
    DeviceRecord* d = device.get();
    vMgpuFreeResources(d);
    g_events = nullptr;
    BltTest::TearDown();
  }
  // Alternate frames over `gpus` GPUs, one GPU per frame.
  void Afr(ULONG gpus) {
    DeviceRecord* d = device.get();
    d->ulAfrMode = 1;
    d->ulMgpuMode = 0;
    d->ulGpuCount = gpus;
    d->ulGpusPerFrame = 1;
    d->ulFrameSlots = gpus;
    d->aulFrameMask[0] = 1;
    d->aulFrameMask[1] = gpus > 1 ? 2 : 1;
    vMgpuStackReset(d, 1);
  }
  void CreateSemaphores() {
    ASSERT_EQ(lMgpuSyncCommand(device.get(), 4), 0);
    device->Mgpu.ulMgpuAppFlags |= MGPU_APP_SEMAPHORES;
  }
  std::vector<Event> Only(char what) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.what == what) out.push_back(e);
    }
    return out;
  }
  std::string Kinds() const {
    std::string s;
    for (const Event& e : events) s += e.what;
    return s;
  }
  size_t LiveNonLocal() {
    vAllocCacheFlush(device.get());
    size_t n = 0;
    for (const auto& [h, a] : mm().allocations) n += a.heap == sim::MemoryManagerAccel3d::kNonLocal;
    return n;
  }
  std::vector<Event> events;
};

}  // namespace mgpu_sync_test
