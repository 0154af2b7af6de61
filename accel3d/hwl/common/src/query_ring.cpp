// The query machinery both families share: results allocation, slot ring, issue steps and reads
// that check the fence, flush the host read path and read twice.
#include "hwl/query_ring.h"

#include <cstring>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "hwl/packets.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

namespace {

// Runs queries over a ring of result slots in GPU-visible memory. An issue picks a slot, resets
// it, emits packets that make the GPU write there and notes the fence; a read checks that fence
// and the written marks before it gives a value. The current slot, slot fences and slot GPU masks
// in the query state tie these steps together, so an occlusion end must follow the begin that
// chose its slot. Choosing a slot calls the readers too, to learn whether an older result has
// arrived. Occlusion results have one region per GPU and are summed, while timestamps use the
// first region.
constexpr ULONG kOcclusion = 9, kTimestamp = 10, kDisjoint = 11, kFrequency = 12;
constexpr ULONG kIssueEnd = 0x1, kIssueBegin = 0x2;
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);
constexpr ULONG kFenceTest = 2;
// Top bit of a 64-bit counter, set once the GPU has written it. Begin zeroes the slot, so a set
// bit belongs to the present use of the slot.
constexpr ULONGLONG kWritten = 1ull << 63;
constexpr ULONG kTimestampEvent = 0x528;  // event type 0x28, index 5

bool bHandled(ULONG type) { return type >= kOcclusion && type <= kFrequency; }
bool bHasResults(ULONG type) { return type == kOcclusion || type == kTimestamp; }

ULONG ulCurrentFence(const D3dContext* c) { return c->pCmdBuf ? c->pCmdBuf->ulFence : 0; }
void vValidationSet(const HwlQueryFamily& f, D3dContext* c, ULONG bits) {
  if (ULONG* v = f.pulValidation(c)) *v |= bits;
}
void vValidationClear(const HwlQueryFamily& f, D3dContext* c, ULONG bits) {
  if (ULONG* v = f.pulValidation(c)) *v &= ~bits;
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
      // Records that this object took the lock, so the destructor leaves a kept mapping alone.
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
    // Testing the offset first keeps the subtraction from wrapping. With a size of 64, 16 bytes at
    // offset 48 pass, but at 56 they fail because just 8 remain.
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
  // Volatile makes the compiler perform both pairs of reads. A value caught between its two halves
  // being written shows up as a difference, and the caller tries again later.
  const volatile ULONG* w = reinterpret_cast<const volatile ULONG*>(at);
  const ULONG a0 = w[0], a1 = w[1];
  const ULONG b0 = w[0], b1 = w[1];
  *value = ULONGLONG{a1} << 32 | a0;
  return a0 == b0 && a1 == b1;
}

bool bIssueRetired(D3dQuery* q, D3dContext* c) { return ulFenceWait(q->ulIssuedFence, c->pDevice, FALSE, kFenceTest) != 0; }

void vStoreResult(D3dQuery* q, ULONGLONG value, ULONG bytes) {
  // Clears all eight bytes first so that a four-byte result leaves no old upper half behind.
  std::memset(q->abResult, 0, 8);
  std::memcpy(q->abResult, &value, bytes);
}

// Regions are laid out by GPU, and slots within a region. With 4 backends an occlusion slot takes
// 64 bytes and a region 256, so GPU 1, slot 2 starts at 256 + 128 = 384.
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
  // Fence 0 stands for nothing issued, so there is nothing to wait for.
  if (fence) ulFenceWait(fence, d, TRUE, kFenceTest);
}
bool bIfh(const DeviceRecord* d) { return ulSettingOf(d, SET_IFH) == 1; }

}  // namespace

BOOL bHwlQueryMgpuConfigured(const DeviceRecord* d) { return d->Mgpu.ulHwSplitMode || d->Mgpu.ulHwAfrMode; }

ULONG ulHwlQueryRegions(const DeviceRecord* d) {
  if (!bHwlQueryMgpuConfigured(d)) return 1;
  const ULONG n = d->ulGpuCount;
  // Begin, end and read loop over this count, so a reported count of 0 still gives one region and
  // a larger one is capped.
  return n == 0 ? 1 : n > HWL_QUERY_MAX_GPUS ? HWL_QUERY_MAX_GPUS : n;
}

// ---- the packets ----

void vHwlEmitTimestamp(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc) {
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 6, 2, FALSE, [&](ULONG* at) {
    vHwlAddReloc(cmdbuf, at, 2, hAlloc, addressLow, RELOC_EVENT, 0, high);
    // The 2 and 3 passed to the relocations are the positions of the address words in the packet
    // and must stay in step with at[2] and at[3].
    if (high) pCmdBufAddReloc(0, 0, cmdbuf, at, hAlloc, addressHigh, RELOC_EVENT_HIGH, 3);
    at[0] = Type3Header(PKT3_EVENT_WRITE_EOP, 5);
    at[1] = kTimestampEvent;
    at[2] = addressLow;
    // Eight high bits are kept, so the address has 40 bits; the rest of the word holds control
    // bits.
    at[3] = (addressHigh & 0xFF) | 0x60000000;
    at[4] = 0;
    at[5] = 0;
  });
}

// ---- the results ----

HRESULT dHwlQueryAllocResults(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  AllocRequest r{};
  ULONG regions = 1;
  // The family sets the region count for the allocation. The GPU addresses built later are not
  // checked against the size, so this count must not be below ulHwlQueryRegions.
  f.vPlacement(d, &r, &regions);
  r.ulAlignment = 8;
  r.ulSize = st->ulRegionBytes * regions;
  vAllocCreate(&st->Results, d, &r);
  return st->Results.pvDriver ? S_OK : E_OUTOFMEMORY;
}

BOOL bHwlQueryFreeResults(D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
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

ULONG ulHwlOcclusionSlot(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  // With this setting slot 0 is reused with no read and no wait.
  if (bIfh(d)) return 0;
  ULONG s = st->ulCurrentSlot % HWL_QUERY_SLOTS;
  // The reader looks at the current slot, so that is switched for the call and then put back. If
  // the slot has no end fence, the begin counters alone decide.
  auto complete = [&](ULONG slot) {
    const ULONG keep = st->ulCurrentSlot;
    st->ulCurrentSlot = slot;
    const BOOL done = bHwlOcclusionRead(f, q, c, st->aulSlotFence[slot][1] != 0);
    st->ulCurrentSlot = keep;
    return done;
  };
  // A slot that was never begun, or whose results have arrived, is used again at once; the ring
  // moves on when the GPU is behind.
  if (st->aulSlotFence[s][0] == 0 || complete(s)) return s;
  s = (s + 1) % HWL_QUERY_SLOTS;
  st->ulCurrentSlot = s;
  if (st->aulSlotFence[s][0] == 0 && st->aulSlotFence[s][1] == 0) return s;
  // The end fence is the later of the two; the begin fence serves for a slot that was begun but
  // not ended.
  vWaitFence(d, st->aulSlotFence[s][1] ? st->aulSlotFence[s][1] : st->aulSlotFence[s][0]);
  // A passed fence is not taken as proof that the counters are visible, so the written marks are
  // polled as well.
  vPollUntil(d, [&] { return complete(s); });
  return s;
}

ULONG ulHwlTimestampSlot(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  if (bIfh(d)) return 0;
  const ULONG s = st->ulCurrentSlot % HWL_QUERY_SLOTS;
  // The reader tests the current slot, which is s here. No end fence means that no timestamp is
  // pending in it.
  if (st->aulSlotFence[s][1] == 0 || bHwlTimestampRead(f, q, c)) return s;
  const ULONG next = (s + 1) % HWL_QUERY_SLOTS;
  if (st->aulSlotFence[next][1] == 0) return next;
  // The poll below reads whichever slot is current. With this flag it watches the slot about to be
  // reused; without it, the one issued last.
  if (f.bCurrentBeforeWait) st->ulCurrentSlot = next;
  vWaitFence(d, st->aulSlotFence[next][1]);
  // The ring is full: a result must have been written before its slot is reused.
  vPollUntil(d, [&] { return bHwlTimestampRead(f, q, c); });
  return next;
}

// ---- issue steps ----

void vHwlOcclusionBegin(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  Results r(st, d);
  if (!r) return;
  // Choosing may read and wait on old contents, so it must come before the fences and memory of
  // the slot are cleared.
  const ULONG s = ulHwlOcclusionSlot(f, q, c);
  st->ulCurrentSlot = s;
  const ULONG mask = ulMgpuContextGpuMask(c);
  // End and read use this saved mask, so they address the same GPUs even if the context's mask
  // changes in between.
  st->aulSlotGpuMask[s] = mask;
  st->aulSlotFence[s][0] = st->aulSlotFence[s][1] = 0;
  const BOOL predicated = bMgpuModeOn(d);
  for (ULONG g = 0; g < ulHwlQueryRegions(d); ++g) {
    // Clearing removes the old written marks, which a reader would otherwise take for new counts.
    // It must come before the packets, and it covers regions of GPUs outside the mask too.
    if (BYTE* at = r.At(g * st->ulRegionBytes + s * st->ulSlotBytes, st->ulSlotBytes)) std::memset(at, 0, st->ulSlotBytes);
    if (!(mask & (1u << g))) continue;
    const ULONGLONG a = ullSlotAddress(st, g, s);
    f.vEmitCountEvent(c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32), ulHandle(st), predicated,
                      1u << g);
  }
  st->aulSlotFence[s][0] = ulCurrentFence(c);
}

void vHwlOcclusionEnd(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  const ULONG s = st->ulCurrentSlot % HWL_QUERY_SLOTS;
  const BOOL predicated = bMgpuModeOn(d);
  for (ULONG g = 0; g < ulHwlQueryRegions(d); ++g) {
    if (!(st->aulSlotGpuMask[s] & (1u << g))) continue;
    // A backend has a 16-byte pair, begin at 0 and end at 8, which is the layout the reader
    // expects.
    const ULONGLONG a = ullSlotAddress(st, g, s) + 8;
    f.vEmitCountEvent(c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32), ulHandle(st), predicated,
                      1u << g);
  }
  st->aulSlotFence[s][1] = ulCurrentFence(c);
}

void vHwlTimestampIssue(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  Results r(st, d);
  if (!r) return;
  const ULONG s = ulHwlTimestampSlot(f, q, c);
  st->ulCurrentSlot = s;
  // The timestamp is written once, but the read needs this mask to find which GPU's clock it came
  // from.
  st->aulSlotGpuMask[s] = ulMgpuContextGpuMask(c);
  st->aulSlotFence[s][1] = 0;
  // The marker shows that the GPU has not written yet. It has to be in place before the packet is
  // emitted, or it could overwrite a real timestamp.
  if (BYTE* at = r.At(s * 8, 8)) std::memcpy(at, &HWL_TIMESTAMP_MARKER, 8);
  const ULONGLONG a = st->Results.ullGpuAddr + s * 8;
  f.vEmitTimestamp(c->pCmdBuf, static_cast<ULONG>(a), static_cast<ULONG>(a >> 32), ulHandle(st));
  st->aulSlotFence[s][1] = ulCurrentFence(c);
}

// ---- reading ----

BOOL bHwlOcclusionRead(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c, BOOL endIssued) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  // A read that fails therefore leaves a count of 0 rather than an earlier one.
  std::memset(q->abResult, 0, 4);
  if (!bIssueRetired(q, c)) return FALSE;
  Results r(st, d);
  if (!r) return FALSE;
  f.vFlushHostRead(d);
  const ULONG s = st->ulCurrentSlot % HWL_QUERY_SLOTS;
  // A slot holds 16 bytes per backend, so 64 bytes mean 4 backends.
  const ULONG backends = st->ulSlotBytes / 16;
  bool ready = true;
  ULONGLONG sum = 0;
  for (ULONG g = 0; g < ulHwlQueryRegions(d) && ready; ++g) {
    if (!(st->aulSlotGpuMask[s] & (1u << g))) continue;
    for (ULONG b = 0; b < backends && ready; ++b) {
      // A backend the family leaves out is neither waited for nor counted.
      if (!f.bBackendRead(d, b)) continue;
      const BYTE* at = r.At(g * st->ulRegionBytes + s * st->ulSlotBytes + b * 16, 16);
      ULONGLONG begin = 0, end = 0;
      // Before the end is issued its mark cannot be set, so the begin mark is enough for the slot
      // choice.
      ready = at && bReadTwice(at, &begin) && bReadTwice(at + 8, &end) && (begin & kWritten) &&
              (!endIssued || (end & kWritten));
      // The marks are removed before subtracting: begin 0x8000000000000064 and end
      // 0x80000000000000FA add 250 - 100 = 150. A sum built from unready data is dropped below.
      sum += (end & ~kWritten) - (begin & ~kWritten);
    }
  }
  // The result has 32 bits, so a larger sum is held at the maximum: 0x100000005 gives 0xFFFFFFFF
  // instead of wrapping to 5.
  if (ready && endIssued) vStoreResult(q, sum >> 32 ? 0xFFFFFFFFull : sum, 4);
  return ready ? TRUE : FALSE;
}

BOOL bHwlTimestampRead(const HwlQueryFamily& f, D3dQuery* q, D3dContext* c) {
  DeviceRecord* d = c->pDevice;
  HwlQueryState* st = pHwlQueryState(q);
  if (!bIssueRetired(q, c)) return FALSE;
  Results r(st, d);
  if (!r) return FALSE;
  f.vFlushHostRead(d);
  const ULONG s = st->ulCurrentSlot % HWL_QUERY_SLOTS;
  const BYTE* at = r.At(s * 8, 8);
  ULONGLONG raw = 0;
  if (!at || !bReadTwice(at, &raw) || raw == HWL_TIMESTAMP_MARKER) return FALSE;
  // The reported frequency is the first GPU's: another GPU's ticks are brought to it by dividing by
  // that GPU's frequency over the first one's.
  const double* ratios = f.pdRatios(d);
  // Takes the lowest GPU in the slot's mask, so 0x2 gives GPU 1; an empty mask ends at the last
  // index.
  ULONG gpu = 0;
  while (gpu + 1 < HWL_QUERY_MAX_GPUS && !(st->aulSlotGpuMask[s] & (1u << gpu))) ++gpu;
  // A missing or non-positive ratio counts as 1. With a ratio of 1.25, 1000 raw ticks become 800
  // ticks of the first GPU.
  const double factor = ratios && ratios[gpu] > 0.0 ? ratios[gpu] : 1.0;
  vStoreResult(q, static_cast<ULONGLONG>(static_cast<double>(raw) / factor), 8);
  return TRUE;
}

// ---- the slot operations ----

HRESULT dHwlQueryCreate(const HwlQueryFamily& f, D3dContext* c, D3dQuery* q) {
  if (!c || !q || !bHandled(q->ulType)) return E_NOTIMPL;
  HwlQueryState* st = pHwlQueryState(q);
  std::memset(st, 0, sizeof(*st));
  // Disjoint and frequency queries need no memory, since their answers are made up when they are
  // read.
  if (!bHasResults(q->ulType)) return S_OK;
  const ULONG backends = f.ulBackends(c->pDevice);
  st->ulSlotBytes = q->ulType == kOcclusion ? 16 * backends : 8;
  // A region has room for four slots: 4 × 16 bytes per backend for occlusion, 4 × 8 for
  // timestamps.
  st->ulRegionBytes = q->ulType == kOcclusion ? 64 * backends : 32;
  if (st->ulSlotBytes == 0) return kInvalidCall;
  const HRESULT hr = dHwlQueryAllocResults(f, q, c);
  if (hr != S_OK) return hr;
  if (f.bMarkerAtCreate && q->ulType == kTimestamp && st->pbMapped) {
    // This marks the first slot alone; an issue writes the marker into the slot it picks.
    std::memcpy(st->pbMapped, &HWL_TIMESTAMP_MARKER, 8);
  }
  return S_OK;
}

HRESULT dHwlQueryDestroy(const HwlQueryFamily& f, D3dContext* c, D3dQuery* q) {
  if (!c || !q || !bHasResults(q->ulType)) return S_OK;
  bHwlQueryFreeResults(q, c);
  ULONG* v = f.pulValidation(c);
  // A query destroyed after its begin gets no end to drop the exact-count bit, so the bit is
  // dropped here.
  if (q->ulType == kOcclusion && v && (*v & f.ulValidateExact) && (q->ulFlags & QUERY_FLAG_BEGUN)) {
    *v = (*v & ~f.ulValidateExact) | f.ulValidateControl;
  }
  return S_OK;
}

HRESULT dHwlQueryIssue(const HwlQueryFamily& f, D3dContext* c, D3dQuery* q, ULONG flags) {
  if (!c || !q || !bHandled(q->ulType)) return E_NOTIMPL;
  if (!bHasResults(q->ulType)) return S_OK;
  HwlQueryState* st = pHwlQueryState(q);
  if (st->Results.pvDriver) {
    if (q->ulType == kOcclusion) {
      // Begin wins when both flags are passed.
      if (flags & kIssueBegin) {
        vHwlOcclusionBegin(f, q, c);
        vValidationSet(f, c, f.ulValidateExact);
      } else if (flags & kIssueEnd) {
        vHwlOcclusionEnd(f, q, c);
        vValidationClear(f, c, f.ulValidateExact);
      }
      vValidationSet(f, c, f.ulValidateControl);
    } else if (flags & kIssueEnd) {
      vHwlTimestampIssue(f, q, c);
    }
  }
  // Set after the packets and for timestamps and occlusion alike: the readers give no result, and
  // freeing does not go ahead, until this fence has passed.
  q->ulIssuedFence = c->pDevice->ulFenceCounter;
  return S_OK;
}

// Returns nonzero once abResult holds a result and 0 while it is pending, so a caller can ask
// repeatedly.
HRESULT dHwlQueryGetData(const HwlQueryFamily& f, D3dContext* c, D3dQuery* q) {
  if (!c || !q) return 0;
  switch (q->ulType) {
    case kOcclusion: return bHwlOcclusionRead(f, q, c, TRUE);
    case kTimestamp: return bHwlTimestampRead(f, q, c);
    case kDisjoint: vStoreResult(q, 0, 4); return 1;
    case kFrequency: {
      const ULONG* freq = f.pulFrequencies(c->pDevice);
      // Timestamps are scaled to the first GPU's clock, so its frequency is the one to report.
      vStoreResult(q, freq ? freq[0] : 0, 8);
      return 1;
    }
    default: return 0;
  }
}
