// Statistics capture: window, per-frame bookkeeping, counting hooks and timing wrappers.
#include "mgpu/stats.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/device_core.h"
#include "core/device_record.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_device.h"
#include "eng/eng.h"
#include "win/status.h"

// The front end's statistics records of a context.
HRESULT dCtxAllocStats(D3dContext* context);
void vCtxFlushStats(D3dContext* context);

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");

PFN_STATS_TIME_STAMP g_timeSource = nullptr;

// lStatsFrameEnd converts differences of these stamps to seconds with ulCpuClockMhz, so a
// replacement source has to count at that clock for the rates to be right.
ULONGLONG ullNow() { return g_timeSource ? g_timeSource() : EngReadTimeStampCounter(); }

// The table as the hardware layer filled it, for the slots the statistics area keeps.
ULONG_PTR ulFilledSlot(const DeviceRecord* device, ULONG slot) {
  // The wrappers must call through these saved copies. While hooks are installed the live table
  // holds the wrappers themselves, and calling through it would recurse without end.
  if (slot >= HWL_SLOT_STATS_FIRST_COPY && slot <= HWL_SLOT_STATS_FIRST_COPY_LAST)
    return device->Stats.aulSavedSlots4to26[slot - HWL_SLOT_STATS_FIRST_COPY];
  if (slot >= HWL_SLOT_STATS_SECOND_COPY && slot <= HWL_SLOT_STATS_SECOND_COPY_LAST)
    return device->Stats.aulSavedSlots27to74[slot - HWL_SLOT_STATS_SECOND_COPY];
  return 0;
}

// Treats the live table as a flat array of pointer-sized entries, so that a slot can be
// overwritten by number.
ULONG_PTR& SlotRef(DeviceRecord* device, ULONG slot) { return reinterpret_cast<ULONG_PTR*>(&device->Hwl)[slot]; }

void vTimingAdd(StatsTiming& t, ULONGLONG start, ULONGLONG end) {
  t.ullStart = start;
  t.ullEnd = end;
  const ULONGLONG ticks = end - start;
  // The longest call is kept in 32 bits and saturates instead of wrapping; the total takes the
  // full 64-bit value.
  const ULONG ticks32 = ticks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(ticks);
  t.ulLongest = std::max(t.ulLongest, ticks32);
  t.ullTotal += ticks;
}

void vGroupAdd(D3dStatsGroup& g, ULONGLONG ticks) {
  const ULONG ticks32 = ticks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(ticks);
  g.ulMax = std::max(g.ulMax, ticks32);
  g.ullTotal += ticks;
}

// ---- device-slot wrappers: the record index is the slot's place in the device's nine ----
template <ULONG Slot>
constexpr ULONG kDeviceRecordIndex = Slot == 11 ? 0 : Slot == 25 ? 8 : Slot == 20 ? 6 : Slot - 12;

// The call is counted even when the saved slot is empty, in which case the caller gets E_NOTIMPL.
// Slots 11, 13 to 17, 20 and 25 use records 0, 1 to 5, 6 and 8.
template <ULONG Slot, typename... Args>
HRESULT APIENTRY dTimeDeviceSlot(DeviceRecord* device, Args... args) {
  using Fn = HRESULT(APIENTRY*)(DeviceRecord*, Args...);
  auto fn = reinterpret_cast<Fn>(ulFilledSlot(device, Slot));
  StatsTiming& t = device->Capture.aTiming[kDeviceRecordIndex<Slot>];
  ++t.ulCalls;
  const ULONGLONG start = ullNow();
  const HRESULT hr = fn ? fn(device, args...) : E_NOTIMPL;
  vTimingAdd(t, start, ullNow());
  return hr;
}

void vRefreshAverages(StatsState& s) {
  const ULONG count = s.ulDrawCalls;
  for (StatsRunningAverage& a : s.aAverages) {
    if (!a.bDirty) continue;
    if (count) {
      const double diff = static_cast<double>(count) - a.ulCount;
      // Each run of draws since the last refresh is weighted by its own length. From zero, a
      // refresh at 4 draws gives 16 / 4 = 4; the next at 10 draws gives (4 * 4 + 6 * 6) / 10 =
      // 5.2. With no draws counted yet the division is skipped.
      a.dAverage = (a.dAverage * a.ulCount + diff * diff) / count;
    }
    a.ulCount = count;
    a.bDirty = 0;
  }
}

// ---- context-slot wrappers: the records are the context's, in its statistics record ----
template <ULONG Slot, ULONG Group, typename... Args>
HRESULT APIENTRY dTimeContextSlot(D3dContext* context, Args... args) {
  using Fn = HRESULT(APIENTRY*)(D3dContext*, Args...);
  DeviceRecord* device = context->pDevice;
  auto fn = reinterpret_cast<Fn>(ulFilledSlot(device, Slot));
  if (!fn) return E_NOTIMPL;
  D3dCtxStats* stats = context->pStats;
  // A context without a statistics record still works; its call goes straight through, uncounted.
  if (!stats) return fn(context, args...);
  D3dStatsGroup& g = stats->aGroup[STATS_CTX_GROUP_SLOTS + Group];
  ++g.ulCount;
  const ULONGLONG start = ullNow();
  const HRESULT hr = fn(context, args...);
  vGroupAdd(g, ullNow() - start);
  // Slot 39 is the one wrapper that refreshes the averages, using the draw count at the time of
  // its call.
  if (Slot == 39) vRefreshAverages(device->Capture);
  return hr;
}

// One function serves every entry of the timing table; kind selects both the saved function to
// call and the group that takes the time. The saved table must have been stored in the context's
// record before this table is installed.
HRESULT APIENTRY dTimeDrawEntry(D3dContext* context, ULONG kind, ULONG primitives, ULONG count) {
  D3dCtxStats* stats = context->pStats;
  // The front end's own tables have fewer entries than the timing table; a kind past them has no entry.
  if (!stats || kind >= D3D_DRAW_ENTRIES) return E_INVALIDARG;
  const auto* saved = static_cast<const PFN_D3D_DRAW*>(stats->pSavedDrawTable);
  if (!saved || !saved[kind]) return E_INVALIDARG;
  DeviceRecord* device = context->pDevice;
  D3dStatsGroup& g = stats->aGroup[STATS_CTX_GROUP_DRAW + kind];
  ++g.ulCount;
  ++device->Capture.ulDrawCalls;
  device->Capture.ullPrimitives += primitives;
  const ULONGLONG start = ullNow();
  const HRESULT hr = saved[kind](context, kind, primitives, count);
  vGroupAdd(g, ullNow() - start);
  return hr;
}

// The address of this table doubles as the mark of a hooked context: the install and remove code
// compares pDrawTable with it.
const PFN_D3D_DRAW kTimingDrawTable[STATS_DRAW_ENTRIES] = {
    dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry,
    dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry,
    dTimeDrawEntry, dTimeDrawEntry, dTimeDrawEntry};

struct HookedSlot {
  ULONG slot;
  ULONG_PTR wrapper;
};
// The types listed after the slot number must match the real function's parameters, because the
// wrapper casts the saved pointer to that signature and calls it.
#define DEV_WRAP(n, ...) {n, reinterpret_cast<ULONG_PTR>(&dTimeDeviceSlot<n, ##__VA_ARGS__>)}
#define CTX_WRAP(n, g, ...) {n, reinterpret_cast<ULONG_PTR>(&dTimeContextSlot<n, g, ##__VA_ARGS__>)}
const HookedSlot kHookedSlots[] = {
    DEV_WRAP(11, SurfRecord*, PVOID, PVOID),
    DEV_WRAP(13, SurfRecord*),
    DEV_WRAP(14, SurfRecord*),
    DEV_WRAP(15, SurfRecord*),
    DEV_WRAP(16, PVOID),
    DEV_WRAP(17, PVOID),
    DEV_WRAP(20, PVOID),
    DEV_WRAP(25, PVOID),
    CTX_WRAP(39, 0, ULONG),
    CTX_WRAP(44, 1, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR),
    CTX_WRAP(45, 2, ULONG_PTR),
    CTX_WRAP(46, 3, ULONG_PTR),
    CTX_WRAP(47, 4, ULONG_PTR),
};
#undef DEV_WRAP
#undef CTX_WRAP
// Entry 8 is slot 39. Its wrapper's presence in the live table is the mark that the hooks are
// installed, so a new entry placed before it means changing this index.
const ULONG_PTR kStateWrapper = kHookedSlots[8].wrapper;

// The end frame is excluded: a window of 10 to 20 covers frames 10 to 19. Continuous and short
// captures ignore both limits.
bool bInsideWindow(const StatsState& s) {
  return s.bContinuous || s.bShort || (s.ulFrame >= s.ulStartFrame && s.ulFrame < s.ulEndFrame);
}

// Pointers and entry count are reset as well, so it can run on partly allocated histories and run
// twice.
void vFreeHistories(StatsState& s) {
  for (ULONG*& h : s.apulHistory) {
    if (h) EngFreeMem(h);
    h = nullptr;
  }
  s.ulHistoryEntries = 0;
}

void vCallDeviceSlot(DeviceRecord* device, ULONG slot) {
  auto fn = reinterpret_cast<HRESULT(APIENTRY*)(DeviceRecord*)>(device->Hwl.slot(slot));
  if (fn) fn(device);
}

void vForEachContext(DeviceRecord* device, void (*fn)(D3dContext*)) {
  for (D3dContext* c = device->D3d.pContextList; c; c = c->pNext) fn(c);
}

}  // namespace

void vStatsSetTimeSource(PFN_STATS_TIME_STAMP source) { g_timeSource = source; }
const void* pStatsTimingDrawTable() { return kTimingDrawTable; }

BOOL bStatsCaptureOn(const DeviceRecord* device) { return device && device->Capture.bOn; }

// Ends any running capture, resets the state, then takes resources in stages, each skipped once an
// earlier one has failed. Any failure is undone through lStatsStop and its status returned.
LONG lStatsStart(ULONG endFrame, DeviceRecord* device, ULONG startFrame, ULONG step, ULONG continuous,
                 ULONG shortCapture, ULONG histories) {
  // Comes before the argument check, so a call with a bad range still ends the current capture. It
  // also frees the old histories, whose pointers the memset below would otherwise lose.
  lStatsStop(device);
  if (!shortCapture && (endFrame == 0 || endFrame <= startFrame)) return E_INVALIDARG;
  // lStatsFrameEnd divides by the step, so it must not be 0.
  if (step == 0 || shortCapture) step = 1;
  // Bounds the history arrays, which get one entry per frame of the window.
  if (endFrame - startFrame > STATS_MAX_SAMPLES) endFrame = startFrame + STATS_MAX_SAMPLES;
  if (shortCapture) continuous = 0;

  StatsState& s = device->Capture;
  // This is an all-zero record, so assigning it below clears the device's totals.
  const D3dCtxStats keptTotals{};
  std::memset(&s, 0, sizeof(s));
  s.ulStartFrame = startFrame;
  s.ulEndFrame = endFrame;
  s.ulStep = step;
  s.bContinuous = continuous;
  s.bShort = shortCapture;
  s.bHistories = histories;
  s.fMinRate = STATS_MIN_RATE_START;
  device->D3d.StatsTotals = keptTotals;
  // The capture counts as on from here, so the contexts take their statistics records.
  s.bOn = 1;

  LONG status = S_OK;
  if (auto alloc = reinterpret_cast<HRESULT(APIENTRY*)(DeviceRecord*)>(device->Hwl.slot(86))) status = alloc(device);
  if (status == S_OK) status = lPerfRecordsAlloc(device);
  for (D3dContext* c = device->D3d.pContextList; c && status == S_OK; c = c->pNext) {
    status = dCtxAllocStats(c);
    if (status == S_OK && c->pStats) std::memset(c->pStats, 0, sizeof(*c->pStats));
  }
  if (status == S_OK && histories) {
    const ULONG entries = continuous ? STATS_MAX_SAMPLES : shortCapture ? STATS_SHORT_SAMPLES : endFrame - startFrame;
    s.ulHistoryEntries = entries;
    for (ULONG*& h : s.apulHistory) {
      // Zeroed memory makes entries that are never sampled read as 0.
      h = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, entries * sizeof(ULONG), kTag));
      if (!h) {
        status = E_OUTOFMEMORY;
        break;
      }
    }
  }
  // Cleanup depends on bOn being set already, since lStatsStop returns at once when it is clear.
  if (status != S_OK) lStatsStop(device);
  return status;
}

// The hooks come off first, because their removal reads the saved draw table in each context's
// statistics record, which vCtxFlushStats then works on. bOn is cleared last. The device must not
// be null.
LONG lStatsStop(DeviceRecord* device) {
  StatsState& s = device->Capture;
  if (!s.bOn) return 0;
  vStatsHooksRemove(device);
  vForEachContext(device, vCtxFlushStats);
  lPerfRecordsFree(device);
  vCallDeviceSlot(device, 87);
  vFreeHistories(s);
  s.bOn = 0;
  return 0;
}

// Runs at the start of every frame inside the window, so it has to be repeatable. Empty slots stay
// empty, so callers that test a slot before calling see no change.
void vStatsHooksInstall(DeviceRecord* device) {
  if (device->Hwl.slot(39) != kStateWrapper) {
    for (const HookedSlot& h : kHookedSlots)
      if (device->Hwl.slot(h.slot)) SlotRef(device, h.slot) = h.wrapper;
  }
  // Contexts are walked even when the slots are already hooked, which picks up contexts that were
  // added since the last frame.
  for (D3dContext* c = device->D3d.pContextList; c; c = c->pNext) {
    // Without the second test the timing table would be saved as its own original, and
    // dTimeDrawEntry would call itself.
    if (!c->pStats || c->pDrawTable == kTimingDrawTable) continue;
    c->pStats->pSavedDrawTable = c->pDrawTable;
    c->pDrawTable = kTimingDrawTable;
  }
}

void vStatsHooksRemove(DeviceRecord* device) {
  if (device->Hwl.slot(39) == kStateWrapper) {
    // Restores from the saved copies, which cover only two slot ranges. A newly hooked slot must
    // lie inside them, or this would write 0 over it.
    for (const HookedSlot& h : kHookedSlots) SlotRef(device, h.slot) = ulFilledSlot(device, h.slot);
  }
  for (D3dContext* c = device->D3d.pContextList; c; c = c->pNext) {
    if (c->pDrawTable != kTimingDrawTable) continue;
    // If the statistics record is gone, the saved table went with it, so the context falls back to
    // its own draw functions.
    c->pDrawTable = c->pStats ? static_cast<const PFN_D3D_DRAW*>(c->pStats->pSavedDrawTable) : c->apfnOwnDraw;
  }
}

// Hooks a context again after its draw table was replaced, saving the new table as the one to call
// through. It returns 0 whether or not it did anything.
LONG lPerfHookReinstall(D3dContext* context) {
  DeviceRecord* device = context->pDevice;
  if (!device->Capture.bOn || !context->pStats || context->pDrawTable == kTimingDrawTable) return 0;
  if (device->Hwl.slot(39) != kStateWrapper) return 0;  // outside the window the filled tables stay
  context->pStats->pSavedDrawTable = context->pDrawTable;
  context->pDrawTable = kTimingDrawTable;
  return 0;
}

LONG lStatsFrameBegin(DeviceRecord* device) {
  StatsState& s = device->Capture;
  if (!s.bOn) return 0;
  // Counts before the window test, so the first frame after lStatsStart is frame 1.
  ++s.ulFrame;
  if (!bInsideWindow(s)) {
    vStatsHooksRemove(device);
    return 0;
  }
  vStatsHooksInstall(device);
  // Only per-frame counters are reset; the byte levels and live buffer counts run on across
  // frames.
  s.ulTexCreatedFrame = s.ulTexDestroyedFrame = s.ulTexUploadedFrame = s.ulBufferUploadsFrame = 0;
  s.ulFrontEndFrameCount = 0;
  std::fill(std::begin(s.aulDraw), std::end(s.aulDraw), 0u);
  if (s.ulFrame == s.ulStartFrame) lPerfBegin(device);
  // Stamped last, so that installing hooks and clearing counters is not charged to the frame.
  s.ullFrameBegin = ullNow();
  return 0;
}

LONG lStatsFrameEnd(DeviceRecord* device) {
  StatsState& s = device->Capture;
  if (!s.bOn) return 0;
  // The frame during which a capture moved to this device is not recorded; its end only clears the
  // mark.
  if (s.bCarriedOver) {
    s.bCarriedOver = 0;
    return 0;
  }
  if (!bInsideWindow(s)) return 0;
  const ULONG frames = s.ulFrame - s.ulStartFrame;
  ULONG rate = 0;
  if (!s.bShort) {
    lPerfSample(device);
    vCallDeviceSlot(device, 88);
    s.ullFrameEnd = ullNow();
    // Frame ticks stay 64-bit: a long frame at a high clock passes 2^32 ticks.
    const ULONGLONG ticks = s.ullFrameEnd - s.ullFrameBegin;
    const double hz = static_cast<double>(device->ulCpuClockMhz) * 1000000.0;
    // At 2000 MHz a frame of 40,000,000 ticks gives 50 frames per second. A frame of zero ticks is
    // taken as 60 to avoid dividing by zero.
    const float f = ticks ? static_cast<float>(hz / static_cast<double>(ticks)) : 60.0f;
    s.ullTotalTicks += ticks;
    // frames counts from 0, hence the added 1: in the third frame it is 2, and 3 frames over 0.06
    // seconds average 50.
    if (s.ullTotalTicks && hz > 0) s.dAverageRate = (frames + 1.0) / (static_cast<double>(s.ullTotalTicks) / hz);
    if (f < s.fMinRate) {
      s.fMinRate = f;
      s.ulMinRateFrame = frames;
    } else if (f > s.fMaxRate) {
      s.fMaxRate = f;
      s.ulMaxRateFrame = frames;
    }
    // Converting a float beyond the range of ULONG is undefined, so it is capped first.
    rate = f >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<ULONG>(f);
  }
  // Totals count each texture once more at the end of its frame.
  s.ulTexCreatedTotal += s.ulTexCreatedFrame;
  s.ulTexDestroyedTotal += s.ulTexDestroyedFrame;
  // The strict comparison here and in the peaks below keeps the first frame that reached a
  // maximum.
  if (s.ulTexCreatedFrame > s.ulMostCreated) {
    s.ulMostCreated = s.ulTexCreatedFrame;
    s.ulMostCreatedFrame = frames;
  }
  if (s.ulTexDestroyedFrame > s.ulMostDestroyed) {
    s.ulMostDestroyed = s.ulTexDestroyedFrame;
    s.ulMostDestroyedFrame = frames;
  }
  const ULONG texBytes = s.ulTexLocalBytes + s.ulTexNonLocalBytes;
  if (texBytes > s.ulLargestTexBytes) {
    s.ulLargestTexBytes = texBytes;
    s.ulLargestTexBytesFrame = frames;
  }
  if (s.ulFrontEndFrameCount > s.ulFrontEndFrameMax) {
    s.ulFrontEndFrameMax = s.ulFrontEndFrameCount;
    s.ulFrontEndFrameMaxFrame = frames;
  }

  ULONG index;
  if (s.bContinuous) {
    // A full continuous capture stops storing samples, but the rates and peaks above go on being
    // updated.
    if (s.ulSampleIndex >= STATS_MAX_SAMPLES) return 0;
    index = s.ulSampleIndex;
  } else {
    // With step 4, frames 4 to 7 map to index 1, and only frame 4 has position 0 and stores a
    // value.
    index = frames / s.ulStep;
  }
  const ULONG position = frames % s.ulStep;
  if (s.bHistories) {
    // Slots 0, 1 and those from 8 up are summed, and 2 to 7 hold maxima. The summed test in the
    // loop below must be kept in step with this layout.
    ULONG* a = s.aulAccum;
    a[0] += rate;
    a[1] += s.ulTexCreatedFrame;
    a[2] = std::max(a[2], s.ulTexLocalBytes);
    a[3] = std::max(a[3], s.ulTexNonLocalBytes);
    a[4] = std::max(a[4], s.aBuffers[0].ulLocalBytes + s.aBuffers[1].ulLocalBytes);
    a[5] = std::max(a[5], s.aBuffers[0].ulNonLocalBytes + s.aBuffers[1].ulNonLocalBytes);
    a[6] = std::max(a[6], s.ulTexUploadedFrame);
    a[7] = std::max(a[7], s.ulBufferUploadsFrame);
    for (ULONG i = 0; i < STATS_DRAW_COUNTERS; ++i) a[8 + i] += s.aulDraw[i];
  }
  if (position == 0) {
    if (s.bHistories) {
      for (ULONG h = 0; h < STATS_HISTORIES; ++h) {
        // The summed values are averaged over the step; the maxima are kept as they are.
        const bool summed = h < 2 || h >= 8;
        const ULONG value = summed ? s.aulAccum[h] / s.ulStep : s.aulAccum[h];
        // A short capture can outlast its arrays. Samples past the end are dropped, while the
        // accumulators are still cleared for the next step.
        if (index < s.ulHistoryEntries && s.apulHistory[h]) s.apulHistory[h][index] = value;
        s.aulAccum[h] = 0;
      }
    }
    s.ulSampleIndex = index + 1;
  }
  return 0;
}

// The caps argument decides which level grows. A texture with neither memory bit is counted but
// adds no bytes.
void vStatsSurfaceCreated(DeviceRecord* device, ULONG caps, const SurfRecord* surface) {
  StatsState& s = device->Capture;
  if (!s.bOn || !bInsideWindow(s) || !surface || !(caps & DDSCAPS_TEXTURE)) return;
  const ULONG bytes = surface->ulSize;
  if (caps & DDSCAPS_LOCALVIDMEM) s.ulTexLocalBytes += bytes;
  if (caps & DDSCAPS_NONLOCALVIDMEM) s.ulTexNonLocalBytes += bytes;
  ++s.ulTexCreatedFrame;
  ++s.ulTexCreatedTotal;
  vStatsMaxUpdate(device);
}

void vStatsSurfaceDestroyed(DeviceRecord* device, const SurfRecord* surface, ULONG caps) {
  StatsState& s = device->Capture;
  if (!s.bOn || !bInsideWindow(s) || !surface || !(caps & DDSCAPS_TEXTURE)) return;
  const ULONG bytes = surface->ulSize;
  // Subtracts at most what is recorded. A texture created before the window opened was never
  // added, and removing its full size would wrap the level round to a huge number.
  if (caps & DDSCAPS_LOCALVIDMEM) s.ulTexLocalBytes -= std::min(bytes, s.ulTexLocalBytes);
  if (caps & DDSCAPS_NONLOCALVIDMEM) s.ulTexNonLocalBytes -= std::min(bytes, s.ulTexNonLocalBytes);
  ++s.ulTexDestroyedFrame;
  ++s.ulTexDestroyedTotal;
}

void vStatsBufferCreated(DeviceRecord* device, ULONG size, ULONG marked, ULONG index, ULONG nonLocal) {
  StatsState& s = device->Capture;
  if (!s.bOn || !bInsideWindow(s)) return;
  StatsBufferSet& b = s.aBuffers[index ? STATS_INDEX_BUFFERS : STATS_VERTEX_BUFFERS];
  (nonLocal ? b.ulNonLocalBytes : b.ulLocalBytes) += size;
  if (marked) b.ulMarkedBytes += size;
  ++b.ulAlive;
  ++b.ulCreated;
  // Has to follow the increment, so that the new buffer is part of the peak.
  b.ulMostAlive = std::max(b.ulMostAlive, b.ulAlive);
  if (size > b.ulLargest) {
    b.ulLargest = size;
  } else if (b.ulSmallest == 0 || size < b.ulSmallest) {
    b.ulSmallest = size;
  }
  vStatsMaxUpdate(device);
}

// The arguments come in a different order from vStatsBufferCreated, and since they are all ULONG
// the compiler will not catch a mix-up. Levels and the live count stop at 0, as buffers older than
// the window were never added.
void vStatsBufferDestroyed(DeviceRecord* device, ULONG nonLocal, ULONG size, ULONG marked, ULONG index) {
  StatsState& s = device->Capture;
  if (!s.bOn || !bInsideWindow(s)) return;
  StatsBufferSet& b = s.aBuffers[index ? STATS_INDEX_BUFFERS : STATS_VERTEX_BUFFERS];
  ULONG& bytes = nonLocal ? b.ulNonLocalBytes : b.ulLocalBytes;
  bytes -= std::min(bytes, size);
  if (marked) b.ulMarkedBytes -= std::min(b.ulMarkedBytes, size);
  ++b.ulDestroyed;
  if (b.ulAlive) --b.ulAlive;
}

// Called after levels grow; the destroy hooks only lower them and so cannot set a new peak.
void vStatsMaxUpdate(DeviceRecord* device) {
  StatsState& s = device->Capture;
  const ULONG frames = s.ulFrame - s.ulStartFrame;
  for (StatsBufferSet& b : s.aBuffers) {
    const ULONG bytes = b.ulLocalBytes + b.ulNonLocalBytes;
    if (bytes > b.ulLargestBytes) {
      b.ulLargestBytes = bytes;
      b.ulLargestBytesFrame = frames;
    }
  }
  const StatsBufferSet& v = s.aBuffers[0];
  const StatsBufferSet& i = s.aBuffers[1];
  // These peaks are taken over the sum at one moment, which can be less than the sum of the
  // separate vertex and index peaks.
  s.ulLargestMarkedBytes = std::max(s.ulLargestMarkedBytes, v.ulMarkedBytes + i.ulMarkedBytes);
  s.ulLargestLocalBytes = std::max(s.ulLargestLocalBytes, s.ulTexLocalBytes + v.ulLocalBytes + i.ulLocalBytes);
  s.ulLargestNonLocalBytes =
      std::max(s.ulLargestNonLocalBytes, s.ulTexNonLocalBytes + v.ulNonLocalBytes + i.ulNonLocalBytes);
}

// Starts a capture with the same parameters on the new device, copies the progress made so far and
// then stops the old one. The two devices must differ, because lStatsStart clears the state of its
// target and o still refers to the source.
void vStatsCarryOver(DeviceRecord* from, DeviceRecord* to) {
  if (!from || !to || !from->Capture.bOn) return;
  const StatsState& o = from->Capture;
  if (lStatsStart(o.ulEndFrame, to, o.ulStartFrame, o.ulStep, o.bContinuous, o.bShort, o.bHistories) != S_OK) {
    // lStatsStart has already cleaned up the new device, so after a failure neither device is
    // capturing.
    lStatsStop(from);
    return;
  }
  StatsState& n = to->Capture;
  n.ulFrame = o.ulFrame;
  n.ullFrameBegin = o.ullFrameBegin;
  n.ullFrameEnd = o.ullFrameEnd;
  n.ullTotalTicks = o.ullTotalTicks;
  n.dAverageRate = o.dAverageRate;
  n.fMinRate = o.fMinRate;
  n.ulMinRateFrame = o.ulMinRateFrame;
  n.fMaxRate = o.fMaxRate;
  n.ulMaxRateFrame = o.ulMaxRateFrame;
  n.ulSampleIndex = o.ulSampleIndex;
  std::copy(std::begin(o.aTiming), std::end(o.aTiming), std::begin(n.aTiming));
  // Contents are copied rather than pointers, since lStatsStop on the old device frees its arrays.
  // Equal lengths keep the copy within both.
  if (n.bHistories && o.bHistories && o.ulHistoryEntries == n.ulHistoryEntries) {
    for (ULONG h = 0; h < STATS_HISTORIES; ++h)
      if (o.apulHistory[h] && n.apulHistory[h])
        std::memcpy(n.apulHistory[h], o.apulHistory[h], n.ulHistoryEntries * sizeof(ULONG));
    std::copy(std::begin(o.aulAccum), std::end(o.aulAccum), std::begin(n.aulAccum));
  }
  to->D3d.StatsTotals = from->D3d.StatsTotals;
  // Makes the next lStatsFrameEnd on the new device skip the frame that was interrupted by the
  // move.
  n.bCarriedOver = 1;
  // Must stay last, as it frees the histories that were read above.
  lStatsStop(from);
}

// The front end's window test for its own counters.
BOOL bStatsWindowOpen(D3dContext* context) {
  return context && context->pDevice && context->pDevice->Capture.bOn && bInsideWindow(context->pDevice->Capture);
}
