// Family-8 queries: the results allocation, the slot ring, the packets that make the GPU write counts
// and timestamps, and the reads that check the fence, flush the host read path and read twice.
#include <cstring>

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
#include "mgpu/mgpu.h"
#include "win/status.h"

namespace {

constexpr ULONG kOcclusion = 9, kTimestamp = 10, kDisjoint = 11, kFrequency = 12;
constexpr ULONG kIssueEnd = 0x1, kIssueBegin = 0x2;
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);
constexpr ULONG kFenceTest = 2;
constexpr ULONGLONG kWritten = 1ull << 63;

bool bHandled(ULONG type) { return type >= kOcclusion && type <= kFrequency; }
bool bHasResults(ULONG type) { return type == kOcclusion || type == kTimestamp; }

ULONG ulBackends(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? p->ulAdapterCfgA : 0;
}
// A set bit of the second tiling-configuration word marks a disabled render backend.
ULONG ulDisabledBackends(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? p->aulTilingConfig[1] : 0;
}
bool bMgpuConfigured(const DeviceRecord* d) { return d->Mgpu.ulHwSplitMode || d->Mgpu.ulHwAfrMode; }
// The GPUs the results hold a region for.
ULONG ulRegions(const DeviceRecord* d) {
  if (!bMgpuConfigured(d)) return 1;
  const ULONG n = d->ulGpuCount;
  return n == 0 ? 1 : n > HWL8_MAX_GPUS ? HWL8_MAX_GPUS : n;
}
ULONG ulCurrentFence(const D3dContext* c) { return c->pCmdBuf ? c->pCmdBuf->ulFence : 0; }
HwlContextState* pState(D3dContext* c) { return pHwl8State(c); }
void vValidationSet(D3dContext* c, ULONG bits) {
  if (HwlContextState* s = pState(c)) s->ulValidation |= bits;
}
void vValidationClear(D3dContext* c, ULONG bits) {
  if (HwlContextState* s = pState(c)) s->ulValidation &= ~bits;
}

// The results for one access: the kept mapping, or a lock undone at the end of the access.
class Results {
 public:
  Results(HwlQueryState* st, DeviceRecord* d) : st_(st), d_(d) {
    if (st->pbMapped) {
      p_ = st->pbMapped;
    } else if (st->Results.pvDriver) {
      AllocLockRequest lock{};
      p_ = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(static_cast<ULONG>(llAllocLock(&st->Results, d, &lock))));
      locked_ = p_ != nullptr;
    }
  }
  ~Results() {
    if (locked_) bAllocUnlock(d_, 0, &st_->Results);
  }
  Results(const Results&) = delete;
  Results& operator=(const Results&) = delete;
  // The bytes at `offset`, or null when they lie outside the allocation.
  BYTE* At(ULONG offset, ULONG bytes) const {
    if (!p_ || offset > st_->Results.ulSize || bytes > st_->Results.ulSize - offset) return nullptr;
    return p_ + offset;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  HwlQueryState* st_;
  DeviceRecord* d_;
  BYTE* p_ = nullptr;
  bool locked_ = false;
};

// Two reads of a GPU-written 64-bit value; false when they differ.
bool bReadTwice(const BYTE* at, ULONGLONG* value) {
  const volatile ULONG* w = reinterpret_cast<const volatile ULONG*>(at);
  const ULONG a0 = w[0], a1 = w[1];
  const ULONG b0 = w[0], b1 = w[1];
  *value = ULONGLONG{a1} << 32 | a0;
  return a0 == b0 && a1 == b1;
}

bool bIssueRetired(D3dQuery* q, D3dContext* c) { return ulFenceWait(q->ulIssuedFence, c->pDevice, FALSE, kFenceTest) != 0; }

void vStoreResult(D3dQuery* q, ULONGLONG value, ULONG bytes) {
  std::memset(q->abResult, 0, 8);
  std::memcpy(q->abResult, &value, bytes);
}

ULONGLONG ullSlotAddress(const HwlQueryState* st, ULONG gpu, ULONG slot) {
  return st->Results.ullGpuAddr + ULONGLONG{gpu} * st->ulRegionBytes + ULONGLONG{slot} * st->ulSlotBytes;
}
ULONG ulHandle(const HwlQueryState* st) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(st->Results.hMem)); }

// Polls `ready` until it holds, with the power plan's sleeps between polls.
template <class Ready>
void vPollUntil(DeviceRecord* d, Ready&& ready) {
  while (!ready()) vBusyBackoff(d);
}
void vWaitFence(DeviceRecord* d, ULONG fence) {
  if (fence) ulFenceWait(fence, d, TRUE, kFenceTest);
}
bool bIfh(const DeviceRecord* d) { return ulSettingOf(d, SET_IFH) == 1; }

// ---- occlusion ----

void vOcclusionBegin(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  Results r(st, d);
  if (!r) return;
  const ULONG s = ulHwl8OcclusionSlot(q, c);
  st->ulCurrentSlot = s;
  const ULONG mask = ulMgpuContextGpuMask(c);
  st->aulSlotGpuMask[s] = mask;
  st->aulSlotFence[s][0] = st->aulSlotFence[s][1] = 0;
  const BOOL predicated = bMgpuModeOn(d);
  for (ULONG g = 0; g < ulRegions(d); ++g) {
    if (BYTE* at = r.At(g * st->ulRegionBytes + s * st->ulSlotBytes, st->ulSlotBytes)) std::memset(at, 0, st->ulSlotBytes);
    if (!(mask & (1u << g))) continue;
    const ULONGLONG a = ullSlotAddress(st, g, s);
    vHwl8EmitCountEvent(c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32), ulHandle(st), predicated,
                        1u << g);
  }
  st->aulSlotFence[s][0] = ulCurrentFence(c);
  vValidationSet(c, HWL8_VALIDATE_OCCLUSION_EXACT);
}

void vOcclusionEnd(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  const ULONG s = st->ulCurrentSlot % HWL8_QUERY_SLOTS;
  const BOOL predicated = bMgpuModeOn(d);
  for (ULONG g = 0; g < ulRegions(d); ++g) {
    if (!(st->aulSlotGpuMask[s] & (1u << g))) continue;
    const ULONGLONG a = ullSlotAddress(st, g, s) + 8;
    vHwl8EmitCountEvent(c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32), ulHandle(st), predicated,
                        1u << g);
  }
  st->aulSlotFence[s][1] = ulCurrentFence(c);
  vValidationClear(c, HWL8_VALIDATE_OCCLUSION_EXACT);
}

// ---- timestamps ----

void vTimestampEnd(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  Results r(st, d);
  if (!r) return;
  const ULONG s = ulHwl8TimestampSlot(q, c);
  st->ulCurrentSlot = s;
  st->aulSlotGpuMask[s] = ulMgpuContextGpuMask(c);
  st->aulSlotFence[s][1] = 0;
  if (BYTE* at = r.At(s * 8, 8)) std::memcpy(at, &HWL8_TIMESTAMP_MARKER, 8);
  const ULONGLONG a = st->Results.ullGpuAddr + s * 8;
  vHwl8EmitTimestamp(c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32), ulHandle(st));
  st->aulSlotFence[s][1] = ulCurrentFence(c);
}

}  // namespace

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

// ---- the results ----

HRESULT dHwl8QueryAllocResults(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  AllocRequest r{};
  r.aulKind[r.ulKindCount++] = PLACEMENT_CACHED;
  const ULONG agp = ulSettingOf(d, SET_AGPEnable);
  if (agp != 0 && agp != 2) r.aulKind[r.ulKindCount++] = PLACEMENT_NONLOCAL;
  r.ulAlignment = 8;
  r.ulSize = st->ulRegionBytes * ulRegions(d);
  r.ulFlags = 1;
  vAllocCreate(&st->Results, d, &r);
  return st->Results.pvDriver ? S_OK : E_OUTOFMEMORY;
}

BOOL bHwl8QueryFreeResults(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  if (!st->Results.pvDriver) return FALSE;
  // The GPU may still write into the results until the last issue has retired.
  vWaitFence(d, q->ulIssuedFence);
  if (st->pbMapped) {
    bAllocUnlock(d, 0, &st->Results);
    st->pbMapped = nullptr;
  }
  return bAllocFree(&st->Results, d, nullptr);
}

// ---- choosing a slot ----

ULONG ulHwl8OcclusionSlot(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  if (bIfh(d)) return 0;
  ULONG s = st->ulCurrentSlot % HWL8_QUERY_SLOTS;
  auto complete = [&](ULONG slot) {
    const ULONG keep = st->ulCurrentSlot;
    st->ulCurrentSlot = slot;
    const BOOL done = bHwl8OcclusionRead(q, c, st->aulSlotFence[slot][1] != 0);
    st->ulCurrentSlot = keep;
    return done;
  };
  if (st->aulSlotFence[s][0] == 0 || complete(s)) return s;
  s = (s + 1) % HWL8_QUERY_SLOTS;
  st->ulCurrentSlot = s;
  if (st->aulSlotFence[s][0] == 0 && st->aulSlotFence[s][1] == 0) return s;
  vWaitFence(d, st->aulSlotFence[s][1] ? st->aulSlotFence[s][1] : st->aulSlotFence[s][0]);
  vPollUntil(d, [&] { return complete(s); });
  return s;
}

ULONG ulHwl8TimestampSlot(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  if (bIfh(d)) return 0;
  const ULONG s = st->ulCurrentSlot % HWL8_QUERY_SLOTS;
  if (st->aulSlotFence[s][1] == 0 || bHwl8TimestampRead(q, c)) return s;
  const ULONG next = (s + 1) % HWL8_QUERY_SLOTS;
  if (st->aulSlotFence[next][1] == 0) return next;
  vWaitFence(d, st->aulSlotFence[next][1]);
  // The ring is full: the oldest result must have been written before its slot is reused.
  vPollUntil(d, [&] { return bHwl8TimestampRead(q, c); });
  return next;
}

// ---- reading ----

BOOL bHwl8OcclusionRead(D3dQuery* q, D3dContext* c, BOOL endIssued) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  std::memset(q->abResult, 0, 4);
  if (!bIssueRetired(q, c)) return FALSE;
  Results r(st, d);
  if (!r) return FALSE;
  vHwl8FlushHostReads(d);
  const ULONG s = st->ulCurrentSlot % HWL8_QUERY_SLOTS;
  const ULONG backends = st->ulSlotBytes / 16, disabled = ulDisabledBackends(d);
  bool ready = true;
  ULONGLONG sum = 0;
  for (ULONG g = 0; g < ulRegions(d) && ready; ++g) {
    if (!(st->aulSlotGpuMask[s] & (1u << g))) continue;
    for (ULONG b = 0; b < backends && ready; ++b) {
      if (b < 32 && (disabled & (1u << b))) continue;
      const BYTE* at = r.At(g * st->ulRegionBytes + s * st->ulSlotBytes + b * 16, 16);
      ULONGLONG begin = 0, end = 0;
      ready = at && bReadTwice(at, &begin) && bReadTwice(at + 8, &end) && (begin & kWritten) &&
              (!endIssued || (end & kWritten));
      sum += (end & ~kWritten) - (begin & ~kWritten);
    }
  }
  if (ready && endIssued) vStoreResult(q, sum >> 32 ? 0xFFFFFFFFull : sum, 4);
  return ready ? TRUE : FALSE;
}

BOOL bHwl8TimestampRead(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwl8QueryState(q);
  if (!bIssueRetired(q, c)) return FALSE;
  Results r(st, d);
  if (!r) return FALSE;
  vHwl8FlushHostReads(d);
  const ULONG s = st->ulCurrentSlot % HWL8_QUERY_SLOTS;
  const BYTE* at = r.At(s * 8, 8);
  ULONGLONG raw = 0;
  if (!at || !bReadTwice(at, &raw) || raw == HWL8_TIMESTAMP_MARKER) return FALSE;
  // The reported frequency is the first GPU's: another GPU's ticks are brought to it by dividing by
  // that GPU's frequency over the first one's.
  const Hwl8Private* p = pHwl8Private(d);
  ULONG gpu = 0;
  while (gpu + 1 < HWL8_MAX_GPUS && !(st->aulSlotGpuMask[s] & (1u << gpu))) ++gpu;
  const double factor = p && p->adGpuTimestampRatio[gpu] > 0.0 ? p->adGpuTimestampRatio[gpu] : 1.0;
  vStoreResult(q, static_cast<ULONGLONG>(static_cast<double>(raw) / factor), 8);
  return TRUE;
}

// ---- slots 57 to 60 ----

extern "C" {

HRESULT APIENTRY dHwl8QueryCreate(D3dContext* c, D3dQuery* q) {
  if (!c || !q || !bHandled(q->ulType)) return E_NOTIMPL;
  HwlQueryState* st = pHwl8QueryState(q);
  std::memset(st, 0, sizeof(*st));
  if (!bHasResults(q->ulType)) return S_OK;
  const ULONG backends = ulBackends(c->pDevice);
  st->ulSlotBytes = q->ulType == kOcclusion ? 16 * backends : 8;
  st->ulRegionBytes = q->ulType == kOcclusion ? 64 * backends : 32;
  if (st->ulSlotBytes == 0) return kInvalidCall;
  const HRESULT hr = dHwl8QueryAllocResults(q, c);
  if (hr != S_OK) return hr;
  if (q->ulType == kTimestamp && st->pbMapped) std::memcpy(st->pbMapped, &HWL8_TIMESTAMP_MARKER, 8);
  return S_OK;
}

HRESULT APIENTRY dHwl8QueryDestroy(D3dContext* c, D3dQuery* q) {
  if (!c || !q || !bHasResults(q->ulType)) return S_OK;
  HwlContextState* s = pState(c);
  if (q->ulType == kOcclusion && s && (s->ulValidation & HWL8_VALIDATE_OCCLUSION_EXACT) &&
      (q->ulFlags & QUERY_FLAG_BEGUN)) {
    s->ulValidation = (s->ulValidation & ~HWL8_VALIDATE_OCCLUSION_EXACT) | HWL8_VALIDATE_OCCLUSION_CONTROL;
  }
  bHwl8QueryFreeResults(q, c);
  return S_OK;
}

HRESULT APIENTRY dHwl8QueryIssue(D3dContext* c, D3dQuery* q, ULONG flags) {
  if (!c || !q || !bHandled(q->ulType)) return E_NOTIMPL;
  if (!bHasResults(q->ulType)) return S_OK;
  HwlQueryState* st = pHwl8QueryState(q);
  if (st->Results.pvDriver) {
    if (q->ulType == kOcclusion) {
      if (flags & kIssueBegin) {
        vOcclusionBegin(q, c);
      } else if (flags & kIssueEnd) {
        vOcclusionEnd(q, c);
      }
      vValidationSet(c, HWL8_VALIDATE_OCCLUSION_CONTROL);
    } else if (flags & kIssueEnd) {
      vTimestampEnd(q, c);
    }
  }
  q->ulIssuedFence = c->pDevice->ulFenceCounter;
  return S_OK;
}

HRESULT APIENTRY dHwl8QueryGetData(D3dContext* c, D3dQuery* q) {
  if (!c || !q) return 0;
  switch (q->ulType) {
    case kOcclusion: return bHwl8OcclusionRead(q, c, TRUE);
    case kTimestamp: return bHwl8TimestampRead(q, c);
    case kDisjoint: vStoreResult(q, 0, 4); return 1;
    case kFrequency: {
      const Hwl8Private* p = pHwl8Private(c->pDevice);
      vStoreResult(q, p ? p->aulGpuTimestampFreq[0] : 0, 8);
      return 1;
    }
    default: return 0;
  }
}

}  // extern "C"
