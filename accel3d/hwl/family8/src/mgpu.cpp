// Family-8 multi-GPU operations: the settings switch of slots 75 and 76, the semaphore packets of
// slots 79 and 80 and the frame markers of slot 85.
#include "hwl8/mgpu.h"

#include "core/device_core.h"
#include "core/device_record.h"
#include "hwl/dispatch.h"
#include "hwl/mgpu_fills.h"
#include "hwl/mgpu_ops.h"
#include "hwl8/blits.h"
#include "hwl8/hwl8.h"
#include "core/surf_record.h"
#include "hwl8/settings.h"
#include "hwl8/surface.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

namespace {
constexpr ULONG kMgpuHeapSelect = 0x110;
constexpr ULONG kCpShadowWorkaround = 0x4;

// The device overload is tested first, so missing settings give null and d->pSettings is converted
// only when they exist. The result is writable, which start and stop need.
Hwl8Settings* Tail(DeviceRecord* d) { return pHwl8Settings(d) ? pHwl8Settings(d->pSettings) : nullptr; }
// Any nonzero ulGemelEnable passes here, while dHwl8MgpuSyncSurface and dHwl8MgpuFillPrimary
// demand exactly 1. A true result also proves that the settings exist, which dHwl8MgpuWait relies
// on.
bool bGate(DeviceRecord* d) {
  const Hwl8Settings* t = pHwl8Settings(d);
  return t && t->ulGemelEnable != 0;
}
// Shifting a 32-bit value by 32 or more is undefined in C++, so such exponents give 0, which
// dHwl8MgpuStart takes as a sign to leave the alignment alone.
ULONG ulPow2(ULONG e) { return e < 32 ? 1u << e : 0; }

void Prepare(DeviceRecord* d, SurfRecord* s) { dHwl8ExpandMetadata(d, s); }
void Describe(DeviceRecord* d, SurfRecord* s, BltFillRequest* r, BOOL) { vHwl8FillBltSurfaceDesc(&r->Desc.Color, d, s, 0, 0); }
ULONG Fill(DeviceRecord* d, BltFillDesc* r) {
  const Hwl8Private* p = pHwl8Private(d);
  // Without a blit context the library is not called and the status is 1.
  return p && p->hBltContext ? dBltLibFill(static_cast<BltLibHandle>(p->hBltContext), r) : 1;
}
const HwlMgpuFillOps kFillOps = {Prepare, Describe, Fill, vHwl8RequestFullEmit};

void DescribeOne(DeviceRecord* d, SurfRecord* s, BltSurfaceDesc* desc) { vHwl8FillBltSurfaceDesc(desc, d, s, 0, 0); }
ULONG Copy(DeviceRecord* d, BltCopyDesc* r) {
  const Hwl8Private* p = pHwl8Private(d);
  return p && p->hBltContext ? dBltLibCopy(static_cast<BltLibHandle>(p->hBltContext), r) : 1;
}
// The source's metadata expanded; the target GPUs no longer hold an expanded copy.
void PrepareTransfer(DeviceRecord* d, const MgpuTransferRequest* q) {
  dHwl8ExpandMetadata(d, q->pSource);
  // The marks sit one byte up in the word: a target word of 0x2 clears bit 9 and leaves the other
  // GPUs' marks alone.
  q->pSource->ulMgpuValid &= ~((q->ulTargetWord & 0xFF) << 8);
}
ULONG Transfer(DeviceRecord* d, BltTransferRequest* r) {
  const Hwl8Private* p = pHwl8Private(d);
  return p && p->hBltContext ? dBltLibTransfer(static_cast<BltLibHandle>(p->hBltContext), r) : 1;
}
// Filled by position, so the entries must follow the member order of HwlMgpuTransferOps.
const HwlMgpuTransferOps kTransferOps = {PrepareTransfer, DescribeOne, Copy, Transfer, nullptr, MakeDdHresult(0x827)};
const HwlMgpuSyncOps kSyncOps = {pHwl8CompanionMsSurface, DescribeOne, Copy, 0x1, FALSE, vHwl8RequestFullEmit};
}  // namespace

void vHwl8EmitFlipGpuBlock(ULONG gpuSelect, DeviceRecord* device) { vHwlEmitFlipGpuBlock(gpuSelect, device); }

extern "C" {

HRESULT APIENTRY dHwl8MgpuStart(DeviceRecord* d) {
  Hwl8Settings* t = Tail(d);
  if (!t || !t->ulGemelEnable) return S_OK;
  // Set before the split test, so the copy heap changes even when no split is running;
  // dHwl8MgpuStop puts ulResourceHeapSelect back under the same enable test.
  t->ulHeapSelectCopy = kMgpuHeapSelect;
  // The configured pair decides: a split configuration the hardware runs as alternate frames has
  // no active split word.
  if (!d->Mgpu.ulHwSplitMode && !d->Mgpu.ulHwAfrMode) return S_OK;
  if (t->ulGemelShadowEnable == 1) {
    t->ulShadowEnable = 1;
    t->ulCPworkarounds |= kCpShadowWorkaround;
  } else {
    t->ulShadowEnable = 0;
  }
  // This path only ever raises the flag; dHwl8MgpuStop is what lowers it.
  if (t->ulShadowEnable) d->Mgpu.ulHwShadowOn = 1;
  if (const Hwl8Private* p = pHwl8Private(d)) {
    const ULONG* cfg = p->aulTilingConfig;
    const ULONG a = ulPow2(cfg[3] + 2) * ulPow2(cfg[4]), b = ulPow2(cfg[0] & 7);
    // With cfg[3] = 0, cfg[4] = 2 and cfg[0] = 1, a is 4 * 4 = 16 and b is 2, so the alignment is
    // 32 * 65536 / 128 = 16384. The product is 32-bit and is formed before the division, so a * b
    // has to stay below 65536. When a is 0 the setting keeps its earlier value.
    if (a && b) d->pSettings->aulWord[SET_Gemel2StepP2PBufAlign] = a * b * 65536u / 128;
  }
  return S_OK;
}

HRESULT APIENTRY dHwl8MgpuStop(DeviceRecord* d) {
  Hwl8Settings* t = Tail(d);
  if (!t || !t->ulGemelEnable) return S_OK;
  d->Mgpu.ulHwShadowOn = 0;
  t->ulHeapSelectCopy = t->ulResourceHeapSelect;
  return S_OK;
}

HRESULT APIENTRY dHwl8MgpuSignal(DeviceRecord* d, const MgpuSignalRequest* request) {
  if (bGate(d)) vHwlMgpuSignal(d, request);
  return S_OK;
}

HRESULT APIENTRY dHwl8MgpuWait(DeviceRecord* d, const MgpuWaitRequest* request) {
  if (!bGate(d)) return S_OK;
  vHwlMgpuWait(d, request, pHwl8Settings(d)->ulSyncWaitInterval);
  return S_OK;
}

HRESULT APIENTRY dHwl8MgpuTransfer(DeviceRecord* d, const MgpuTransferRequest* request) {
  return bGate(d) ? dHwlMgpuTransfer(d, request, kTransferOps) : S_OK;
}

HRESULT APIENTRY dHwl8MgpuPresentCopy(DeviceRecord* d, const HwPresentCopyRequest* request) {
  return bGate(d) ? dHwlMgpuPresentCopy(d, request, Copy, MakeDdHresult(0x827)) : S_OK;
}

HRESULT APIENTRY dHwl8MgpuSyncSurface(DeviceRecord* d, const MgpuSyncSurfaceRequest* request) {
  const Hwl8Settings* t = pHwl8Settings(d);
  if (!t || t->ulGemelEnable != 1) return S_OK;
  // A missing request or surface gives marks of 0 here, and the request is still handed on as it
  // came.
  const ULONG marks = request && request->pSurface ? pHwl8Words(request->pSurface)->ulFormatMarks : 0;
  return dHwlMgpuSyncSurface(d, request, kSyncOps, marks);
}

HRESULT APIENTRY dHwl8MgpuFillPrimary(DeviceRecord* d, SurfRecord* surface) {
  const Hwl8Settings* t = pHwl8Settings(d);
  if (!t || t->ulGemelEnable != 1) return S_OK;
  return dHwlMgpuFillPrimary(d, surface, kFillOps);
}

HRESULT APIENTRY dHwl8MgpuVisualConfirm(DeviceRecord* d, SurfRecord* surface) {
  return bGate(d) ? dHwlMgpuVisualConfirm(d, surface, kFillOps) : S_OK;
}

// Unlike its neighbours this slot does not look at ulGemelEnable: a non-null device is enough for
// the markers to be written.
HRESULT APIENTRY dHwl8MgpuFlipMark(DeviceRecord* d) {
  if (d) vHwlMgpuFlipMarks(d);
  return S_OK;
}

}  // extern "C"

// The operations have different signatures but the slots share one pointer type. A caller must
// convert a slot back to the exact signature of its operation before calling it, so changing a
// parameter list here means changing the callers too.
void vHwl8FillMgpuSlots(HwlDispatchTable* t) {
  t->pfnMgpuStart = reinterpret_cast<HwlOp>(&dHwl8MgpuStart);
  t->pfnMgpuStop = reinterpret_cast<HwlOp>(&dHwl8MgpuStop);
  t->pfnMgpuSignal = reinterpret_cast<HwlOp>(&dHwl8MgpuSignal);
  t->pfnMgpuWait = reinterpret_cast<HwlOp>(&dHwl8MgpuWait);
  t->pfnMgpuTransfer = reinterpret_cast<HwlOp>(&dHwl8MgpuTransfer);
  t->pfnMgpuPresentCopy = reinterpret_cast<HwlOp>(&dHwl8MgpuPresentCopy);
  t->pfnMgpuSyncSurface = reinterpret_cast<HwlOp>(&dHwl8MgpuSyncSurface);
  t->pfnMgpuFillPrimary = reinterpret_cast<HwlOp>(&dHwl8MgpuFillPrimary);
  t->pfnMgpuVisualConfirm = reinterpret_cast<HwlOp>(&dHwl8MgpuVisualConfirm);
  t->pfnMgpuFlipMark = reinterpret_cast<HwlOp>(&dHwl8MgpuFlipMark);
}
