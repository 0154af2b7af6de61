// Family-6 queries: the family's table for the shared query machinery and slots 57 to 60 over it.
#include "hwl6/queries.h"

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "hwl6/settings.h"
#include "hwl6/surface_notify.h"

namespace {

// Reports zero backends when the device has no settings block, so callers get a count without
// testing for null.
ULONG ulBackends(DeviceRecord* d) {
  const Hwl6Settings* t = pHwl6Settings(d);
  return t ? t->ulRenderBackendCount : 0;
}
// A set bit of the family's backend mask marks a backend that takes part.
BOOL bBackendRead(DeviceRecord* d, ULONG b) {
  // The b < 32 test comes before the shift because shifting a 32-bit value by 32 or more is
  // undefined. With mask 0x0D, backends 0, 2 and 3 take part and backend 1 does not.
  const Hwl6Settings* t = pHwl6Settings(d);
  return t && b < 32 && (t->ulBackendMask & (1u << b)) ? TRUE : FALSE;
}
// Hands out a pointer into the context's own block, so a write through it changes the live
// validation bits. Null means no context or no family block.
ULONG* pulValidation(D3dContext* c) {
  Hwl6ContextState* s = c ? pHwl6Block(c) : nullptr;
  return s ? &s->ulValidation : nullptr;
}
void vPlacement(DeviceRecord* d, AllocRequest* r, ULONG* regions) {
  // Kinds are appended at ulKindCount in order of preference, at most two per call, so the request
  // needs room for two more entries.
  r->aulKind[r->ulKindCount++] = PLACEMENT_CACHED;
  if (!bHwlQueryMgpuConfigured(d)) {
    r->aulKind[r->ulKindCount++] = PLACEMENT_LOCAL;
    *regions = 1;
    return;
  }
  const ULONG agp = ulSettingOf(d, SET_AGPEnable);
  // Settings 0 and 2 add no second kind, which leaves cached memory as the sole placement on
  // multi-GPU devices.
  if (agp != 0 && agp != 2) r->aulKind[r->ulKindCount++] = PLACEMENT_NONLOCAL;
  *regions = ulHwlQueryRegions(d);
}
// This is the array that vDerived passes to bHwlTimestampClocks while the settings are read.
const ULONG* pulFrequencies(DeviceRecord* d) {
  const Hwl6Private* p = pHwl6Private(d);
  return p ? p->aulGpuTimestampFreq : nullptr;
}
const double* pdRatios(DeviceRecord* d) {
  const Hwl6Private* p = pHwl6Private(d);
  return p ? p->adGpuTimestampRatio : nullptr;
}
// The event writer takes the high address half before the low one, the reverse of this signature.
void vCountEvent(CmdBuf* cb, ULONG addressLow, ULONG addressHigh, ULONG hAlloc, BOOL predicated, ULONG gpuSelect) {
  vHwl6EmitEvent(HWL_ZPASS_DONE, cb, addressHigh, addressLow, hAlloc, predicated, gpuSelect, 0);
}

void vWriteFlush(DeviceRecord* d, ULONG reg) {
  if (d->Ks.Info.ulFeatures & KS_FEATURE_EMU_FAMILY) {
    // Devices with the emulation feature go through the register-write routine; the others store
    // straight into the register window.
    vHwWriteReg(reg, 1, d);
  } else if (d->Regs.pulWindow && d->Regs.ulWindowWords > reg) {
    // The index counts words, so register 5 needs a window of at least 6. Without a window that
    // long the flush is dropped silently.
    d->Regs.pulWindow[reg] = 1;
  }
}

}  // namespace

// pulFrequencies returns a bare pointer with no length, so the array must hold exactly as many
// entries as the shared limit.
static_assert(sizeof(Hwl6Private::aulGpuTimestampFreq) / sizeof(ULONG) == HWL_QUERY_MAX_GPUS);

// The initializers are positional and must follow the member order of HwlQueryFamily.
const HwlQueryFamily kHwl6QueryFamily = {
    HWL6_VALIDATE_OCCLUSION_EXACT, HWL6_VALIDATE_OCCLUSION_CONTROL, FALSE, TRUE, pulValidation, ulBackends,
    bBackendRead, vHwl6FlushHostRead, vCountEvent, vHwl6EmitTimestamp, vPlacement, pulFrequencies, pdRatios,
};

void vHwl6FlushHostRead(DeviceRecord* d) {
  if (bHwl6LateChip(ulChipCode(d), ulChipRevision(d))) {
    vWriteFlush(d, HWL6_REG_HOST_READ_FLUSH_LATE);
  } else {
    vWriteFlush(d, HWL6_REG_HOST_READ_FLUSH);
    vWriteFlush(d, HWL6_REG_HOST_READ_FLUSH);
  }
}

void vHwl6EmitTimestamp(CmdBuf* cb, ULONG addressLow, ULONG addressHigh, ULONG hAlloc) {
  vHwlEmitTimestamp(cb, addressLow, addressHigh, hAlloc);
}

extern "C" {

// The four entry points just bind the family table and return the shared routine's HRESULT
// unchanged.
HRESULT APIENTRY dHwl6QueryCreate(D3dContext* c, D3dQuery* q) { return dHwlQueryCreate(kHwl6QueryFamily, c, q); }
HRESULT APIENTRY dHwl6QueryDestroy(D3dContext* c, D3dQuery* q) { return dHwlQueryDestroy(kHwl6QueryFamily, c, q); }
HRESULT APIENTRY dHwl6QueryIssue(D3dContext* c, D3dQuery* q, ULONG flags) {
  return dHwlQueryIssue(kHwl6QueryFamily, c, q, flags);
}
HRESULT APIENTRY dHwl6QueryGetData(D3dContext* c, D3dQuery* q) { return dHwlQueryGetData(kHwl6QueryFamily, c, q); }

}  // extern "C"
