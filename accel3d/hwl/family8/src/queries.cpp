// Family-8 queries: the family's table for the shared query machinery (registers, packets, the
// backend rule and validation bits) and slots 57 to 60 over it.
#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/blits.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "hwl8/queries.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"
#include "win/status.h"

namespace {

ULONG ulBackends(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? p->ulAdapterCfgA : 0;
}
// A set bit of the second tiling-configuration word marks a disabled render backend.
BOOL bBackendRead(DeviceRecord* d, ULONG b) {
  const Hwl8Private* p = pHwl8Private(d);
  const ULONG disabled = p ? p->aulTilingConfig[1] : 0;
  return b >= 32 || !(disabled & (1u << b));
}
ULONG* pulValidation(D3dContext* c) {
  HwlContextState* s = pHwl8State(c);
  return s ? &s->ulValidation : nullptr;
}
void vPlacement(DeviceRecord* d, AllocRequest* r, ULONG* regions) {
  r->aulKind[r->ulKindCount++] = PLACEMENT_CACHED;
  const ULONG agp = ulSettingOf(d, SET_AGPEnable);
  if (agp != 0 && agp != 2) r->aulKind[r->ulKindCount++] = PLACEMENT_NONLOCAL;
  r->ulFlags = ALLOC_SECONDARY;
  *regions = ulHwlQueryRegions(d);
}
const ULONG* pulFrequencies(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? p->aulGpuTimestampFreq : nullptr;
}
const double* pdRatios(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? p->adGpuTimestampRatio : nullptr;
}

// The query code's count event: event type 21 of the event writer.
void vCountEvent(CmdBuf* cb, ULONG addressLow, ULONG addressHigh, ULONG hAlloc, BOOL predicated, ULONG gpuSelect) {
  vHwl8EmitEvent(HWL8_EVENT_COUNT, TRUE, cb, addressHigh, addressLow, hAlloc, predicated, gpuSelect);
}

}  // namespace

static_assert(HWL8_MAX_GPUS == HWL_QUERY_MAX_GPUS);
static_assert(HWL8_EVENT_COUNT == HWL_ZPASS_DONE);

const HwlQueryFamily kHwl8QueryFamily = {
    HWL8_VALIDATE_OCCLUSION_EXACT, HWL8_VALIDATE_OCCLUSION_CONTROL, TRUE, FALSE, pulValidation, ulBackends,
    bBackendRead, vHwl8FlushHostReads, vCountEvent, vHwl8EmitTimestamp, vPlacement, pulFrequencies,
    pdRatios,
};

// ---- slots 57 to 60 ----

extern "C" {

HRESULT APIENTRY dHwl8QueryCreate(D3dContext* c, D3dQuery* q) { return dHwlQueryCreate(kHwl8QueryFamily, c, q); }
HRESULT APIENTRY dHwl8QueryDestroy(D3dContext* c, D3dQuery* q) { return dHwlQueryDestroy(kHwl8QueryFamily, c, q); }
HRESULT APIENTRY dHwl8QueryIssue(D3dContext* c, D3dQuery* q, ULONG flags) {
  return dHwlQueryIssue(kHwl8QueryFamily, c, q, flags);
}
HRESULT APIENTRY dHwl8QueryGetData(D3dContext* c, D3dQuery* q) { return dHwlQueryGetData(kHwl8QueryFamily, c, q); }

}  // extern "C"
