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

}  // namespace

static_assert(HWL8_MAX_GPUS == HWL_QUERY_MAX_GPUS);

const HwlQueryFamily kHwl8QueryFamily = {
    HWL8_VALIDATE_OCCLUSION_EXACT, HWL8_VALIDATE_OCCLUSION_CONTROL, TRUE, FALSE, pulValidation, ulBackends,
    bBackendRead, vHwl8FlushHostReads, vHwl8EmitCountEvent, vHwl8EmitTimestamp, vPlacement, pulFrequencies,
    pdRatios,
};

// ---- the packets ----

void vHwl8EmitCountEvent(CmdBuf* cb, ULONG addressLow, ULONG addressHigh, ULONG hAlloc, BOOL predicated,
                         ULONG gpuSelect) {
  const ULONG high = ulHwlHighPartRelocs(cb);
  const ULONG n = predicated ? 6 : 4;
  bCmdBufWritePacketWith(cb, n, 2, TRUE, [&](ULONG* at) {
    if (predicated) {
      at[0] = Type3Header(PKT3_PRED_EXEC, 1);
      at[1] = (gpuSelect << 24) + 4;
      at += 2;
    }
    vHwlAddReloc(cb, at, 2, hAlloc, addressLow & ~7u, RELOC_EVENT, 0, high);
    if (high) pCmdBufAddReloc(0, 0, cb, at, hAlloc, addressHigh, RELOC_EVENT_HIGH, 3);
    at[0] = Type3Header(PKT3_EVENT_WRITE, 3);
    at[1] = HWL8_ZPASS_DONE | 1u << 8;
    at[2] = addressLow & ~7u;
    at[3] = addressHigh & 0xFF;
  });
}

// ---- the results, the slot ring and the reads ----

HRESULT dHwl8QueryAllocResults(D3dQuery* q, D3dContext* c) { return dHwlQueryAllocResults(kHwl8QueryFamily, q, c); }
BOOL bHwl8QueryFreeResults(D3dQuery* q, D3dContext* c) { return bHwlQueryFreeResults(q, c); }
ULONG ulHwl8OcclusionSlot(D3dQuery* q, D3dContext* c) { return ulHwlOcclusionSlot(kHwl8QueryFamily, q, c); }
ULONG ulHwl8TimestampSlot(D3dQuery* q, D3dContext* c) { return ulHwlTimestampSlot(kHwl8QueryFamily, q, c); }
BOOL bHwl8OcclusionRead(D3dQuery* q, D3dContext* c, BOOL endIssued) {
  return bHwlOcclusionRead(kHwl8QueryFamily, q, c, endIssued);
}
BOOL bHwl8TimestampRead(D3dQuery* q, D3dContext* c) { return bHwlTimestampRead(kHwl8QueryFamily, q, c); }

// ---- slots 57 to 60 ----

extern "C" {

HRESULT APIENTRY dHwl8QueryCreate(D3dContext* c, D3dQuery* q) { return dHwlQueryCreate(kHwl8QueryFamily, c, q); }
HRESULT APIENTRY dHwl8QueryDestroy(D3dContext* c, D3dQuery* q) { return dHwlQueryDestroy(kHwl8QueryFamily, c, q); }
HRESULT APIENTRY dHwl8QueryIssue(D3dContext* c, D3dQuery* q, ULONG flags) {
  return dHwlQueryIssue(kHwl8QueryFamily, c, q, flags);
}
HRESULT APIENTRY dHwl8QueryGetData(D3dContext* c, D3dQuery* q) { return dHwlQueryGetData(kHwl8QueryFamily, c, q); }

}  // extern "C"
