// Hardware performance-counter records of a capture: one 64-byte record per counter of every instance
// of the layer's table (slot 93), their programming, and the per-frame sampling, either by reading the
// counters directly or through a ring of result slots the GPUs write.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "eng/eng.h"
#include "hwl/perf_counters.h"
#include "mgpu/stats.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
// A counter's value takes at most eight words of a result region (the memory-controller block's
// channels); the region is sized for that.
constexpr ULONG kMaxValueWords = 8;

using PFN_GET_TABLE = HRESULT(APIENTRY*)(DeviceRecord*, const PerfBlockTable**);
using PFN_PROGRAM = HRESULT(APIENTRY*)(DeviceRecord*, ULONG, ULONG, ULONG, const ULONG*);
using PFN_COUNTER = HRESULT(APIENTRY*)(DeviceRecord*, ULONG, ULONG);
using PFN_SAMPLE = HRESULT(APIENTRY*)(DeviceRecord*, const PerfBlockTable*, ULONG, ULONG);
using PFN_COLLECT = HRESULT(APIENTRY*)(DeviceRecord*, const PerfBlockTable*, ULONG, const ULONG*);
using PFN_TABLE_OP = HRESULT(APIENTRY*)(DeviceRecord*, const PerfBlockTable*);

// The cast checks nothing, so F has to be the signature that belongs to the slot number. Callers
// test the result for null where the function is optional.
template <typename F>
F Slot(DeviceRecord* device, ULONG slot) {
  return reinterpret_cast<F>(device->Hwl.slot(slot));
}

// The results ring and the sample arrays are sized with this count and later indexed with it, so
// ulGpuCount must not grow between lPerfRecordsAlloc and lPerfRecordsFree.
ULONG ulGpus(const DeviceRecord* device) {
  return std::clamp<ULONG>(device->ulGpuCount, 1, PERF_MAX_GPUS);
}
ULONG ulAllGpus(const DeviceRecord* device) { return (1u << ulGpus(device)) - 1; }

// Runs `f` with the all-GPU mask pushed while a multi-GPU mode is on.
template <typename F>
auto AllGpus(DeviceRecord* device, F f) {
  // The mode is read once, so the pop matches the push even if f changes it. f has to return a
  // value, which is handed on after the pop.
  const bool push = bMgpuModeOn(device);
  if (push) vMgpuPushMask(device, ulAllGpus(device));
  auto r = f();
  if (push) ulMgpuPopMask(device);
  return r;
}

// Visits the counters that have a record, in table order. The walk is bounded by the table and by
// the allocated records, and does nothing before lPerfRecordsAlloc has succeeded.
template <typename F>
void vForEachCounter(DeviceRecord* device, F f) {
  const PerfBlockTable* table = device->Capture.Perf.pTable;
  if (!table || !device->Perf.pRecords) return;
  for (ULONG i = 0; i < table->ulInstances && i < device->Perf.ulRecordInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    for (ULONG c = 0; c < at.pBlock->ulCounters && c < PERF_MAX_COUNTERS; ++c) {
      PerfCounterRecord* r = pHwlPerfRecord(device, i, c);
      if (r) f(i, c, *r);
    }
  }
}

// Uses the same limit per instance as vForEachCounter, so the total covers every counter that walk
// can visit. Three instances of 4 counters give 12.
ULONG ulAllCounters(const PerfBlockTable* table) {
  ULONG n = 0;
  for (ULONG i = 0; i < table->ulInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    n += std::min(at.pBlock->ulCounters, PERF_MAX_COUNTERS);
  }
  return n;
}

// The ring is stored GPU by GPU: all slots of GPU 0, then all of GPU 1. With ten slots, slot 3 of
// GPU 1 is region 13. ulSampleStride is the region's size in bytes.
ULONG* pResultSlot(DeviceRecord* device, ULONG gpu, ULONG slot) {
  const ULONG region = device->Perf.ulSampleStride;
  const size_t at = (size_t{gpu} * PERF_RESULT_SLOTS + slot) * region;
  return reinterpret_cast<ULONG*>(device->Perf.pbResultsCpu + at);
}
void vMarkSlot(DeviceRecord* device, ULONG slot) {
  for (ULONG g = 0; g < ulGpus(device); ++g) std::fill_n(pResultSlot(device, g, slot), device->Perf.ulSampleStride / 4, PERF_RESULT_MARKER);
}
// Looks at the first word of the slot for each GPU, and one GPU still to write makes the whole
// slot unready. A first value equal to the marker would also count as not written.
bool bSlotWritten(DeviceRecord* device, ULONG slot) {
  for (ULONG g = 0; g < ulGpus(device); ++g) {
    if (*pResultSlot(device, g, slot) == PERF_RESULT_MARKER) return false;
  }
  return true;
}

// The results ring: (GPUs x region x 10 + 4) bytes, aligned to 64, local or cached memory, mapped.
bool bResultsAreaAlloc(DeviceRecord* device) {
  // vSampleResults calls these three functions without testing them, so results mode is allowed
  // only when the layer has them all.
  if (!device->Hwl.slot(91) || !device->Hwl.slot(92) || !device->Hwl.slot(95)) return false;
  const ULONG bytes = ulGpus(device) * device->Perf.ulSampleStride * PERF_RESULT_SLOTS + 4;
  auto* record = static_cast<AllocRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(AllocRecord), kTag));
  if (!record) return false;
  AllocRequest request{};
  request.ulKindCount = 2;
  request.aulKind[0] = PLACEMENT_LOCAL;
  request.aulKind[1] = PLACEMENT_CACHED;
  request.ulAlignment = 64;
  request.ulSize = bytes;
  vAllocCreate(record, device, &request);
  // The ring needs both a CPU mapping to read from and a GPU address to write to. With either
  // missing it is given up, and the capture falls back to direct reads.
  if (!record->pvDriver || !record->ullGpuAddr) {
    if (record->pvDriver) bAllocFree(record, device, nullptr);
    EngFreeMem(record);
    return false;
  }
  PerfCaptureState& p = device->Capture.Perf;
  p.pResultsAlloc = record;
  p.bResultsMode = 1;
  device->Perf.hResults = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record->hMem));
  device->Perf.ullResultsGpu = record->ullGpuAddr;
  device->Perf.pbResultsCpu = static_cast<BYTE*>(record->pvDriver);
  device->Perf.ulResultsBytes = bytes;
  // Marks the whole area, so that no slot looks written before a GPU has reached it.
  std::fill_n(reinterpret_cast<ULONG*>(device->Perf.pbResultsCpu), bytes / 4, PERF_RESULT_MARKER);
  return true;
}

bool bStepEnds(const DeviceRecord* device) {
  const StatsState& s = device->Capture;
  ULONG frames = s.ulFrame - s.ulStartFrame;
  // Alternate frames count in rounds of all GPUs: with two GPUs and a step of 3, frames 6 and 7
  // both divide to 3 and both end the step, one for each GPU.
  if (device->ulAfrMode == 1) frames /= ulGpus(device);
  // A step of 0 ends no step, which also keeps the modulo defined.
  return s.ulStep && frames % s.ulStep == 0;
}

void vSampleDirect(DeviceRecord* device) {
  PerfCaptureState& p = device->Capture.Perf;
  auto read = Slot<PFN_COUNTER>(device, 90);
  auto control = Slot<PFN_COUNTER>(device, 94);
  vForEachCounter(device, [&](ULONG i, ULONG c, PerfCounterRecord& r) {
    if (r.ulMode == PERF_MODE_OFF) return;
    if (read) read(device, i, c);
    // Samples beyond the array's length are dropped. Direct reads fill only the first GPU's part
    // of the array and the first total; the other parts keep the zeros they were allocated with.
    if (r.ulMode == PERF_MODE_SAMPLES && r.pulSamples && p.ulSamples < p.ulSampleLength) {
      r.pulSamples[p.ulSamples] = r.ulLastValue;
    } else if (r.ulMode == PERF_MODE_TOTALS) {
      r.aullTotal[0] += r.ulLastValue;
    }
  });
  // A second walk, so that every counter has been read before slot 94 is called for the first of
  // them.
  vForEachCounter(device, [&](ULONG i, ULONG c, PerfCounterRecord& r) {
    if (r.ulMode != PERF_MODE_OFF && control) control(device, i, c);
  });
  // Counts on past the array's length; the reply code limits the number to ulSampleLength.
  ++p.ulSamples;
}

// Gathers finished slots first, then has the GPUs write the next one, so results arrive one or
// more samples late and the CPU does not wait for them.
void vSampleResults(DeviceRecord* device) {
  PerfCaptureState& p = device->Capture.Perf;
  auto collect = Slot<PFN_COLLECT>(device, 92);
  // Slots the GPUs have written, oldest first; one still marked ends the walk.
  while (p.ulReadPos != p.ulWritePos && bSlotWritten(device, p.ulReadPos)) {
    if (p.ulSamples < p.ulSampleLength) collect(device, p.pTable, p.ulSamples, pResultSlot(device, 0, p.ulReadPos));
    ++p.ulSamples;
    // The marker must be back before the slot is used again, or the old values would pass for new
    // ones.
    vMarkSlot(device, p.ulReadPos);
    p.ulReadPos = (p.ulReadPos + 1) % PERF_RESULT_SLOTS;
  }
  // The address of the write slot in the first GPU's part of the ring, passed on as its low and
  // high 32 bits.
  const ULONGLONG address = device->Perf.ullResultsGpu + ULONGLONG{p.ulWritePos} * device->Perf.ulSampleStride;
  Slot<PFN_SAMPLE>(device, 91)(device, p.pTable, static_cast<ULONG>(address), static_cast<ULONG>(address >> 32));
  Slot<PFN_TABLE_OP>(device, 95)(device, p.pTable);
  if (device->Capture.bShort) {
    vCmdBufKick(device);
  } else if (device->CmdBufs.pCmdBufCur) {
    vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  }
  // Under alternate frames the ring moves on once the last GPU has had its turn.
  if (device->ulAfrMode == 1 && bMgpuModeOn(device)) {
    const GpuMaskStack& m = device->MaskStack;
    const ULONG top = m.lDepth >= 0 && m.lDepth < GPU_MASK_STACK_ENTRIES ? m.aulEntry[m.lDepth] : 0;
    // With two GPUs the last one is bit 1, so a current mask of 1 leaves the write position alone
    // and the second GPU writes the same slot number in its own part.
    if (!(top & (1u << (ulGpus(device) - 1)))) return;
  }
  p.ulWritePos = (p.ulWritePos + 1) % PERF_RESULT_SLOTS;
  // Equal positions mean an empty ring, so when the writer catches up the oldest unread slot is
  // given up. With ten slots, at most nine can be waiting.
  if (p.ulWritePos == p.ulReadPos) p.ulReadPos = (p.ulReadPos + 1) % PERF_RESULT_SLOTS;
}

}  // namespace

// Starts over: earlier records go first, even when the request is then refused. A layer without a
// counter table is no error; the table pointer stays null and the later calls return early.
LONG lPerfRecordsAlloc(DeviceRecord* device) {
  lPerfRecordsFree(device);
  const StatsState& s = device->Capture;
  // A capture of fixed length takes one sample per step: frames 100 to 700 with a step of 3 make
  // 200. A step of 0 is taken as 1.
  ULONG samples = s.bShort ? STATS_SHORT_SAMPLES : s.bContinuous ? STATS_MAX_SAMPLES
                                                                 : (s.ulEndFrame - s.ulStartFrame) / std::max(s.ulStep, 1u);
  if (samples > STATS_MAX_SAMPLES) return E_NOTIMPL;
  samples = std::max(samples, 1u);
  const PerfBlockTable* table = nullptr;
  if (auto get = Slot<PFN_GET_TABLE>(device, 93)) get(device, &table);
  if (!table || table->ulInstances == 0) return S_OK;
  auto* records = static_cast<PerfCounterRecord*>(
      EngAllocMem(FL_ZERO_MEMORY, table->ulInstances * PERF_MAX_COUNTERS * sizeof(PerfCounterRecord), kTag));
  if (!records) return E_OUTOFMEMORY;
  PerfCaptureState& p = device->Capture.Perf;
  // Has to come before bResultsAreaAlloc, which stores the ring and the results mode in this
  // state.
  p = PerfCaptureState{};
  p.pTable = table;
  p.ulSampleLength = samples;
  device->Perf.pRecords = records;
  device->Perf.ulRecordInstances = table->ulInstances;
  // The size in bytes of one GPU's samples for one counter.
  device->Perf.ulArrayStride = 4 * samples;
  // Eight words of 4 bytes for each counter of the table: 12 counters make 384 bytes. The ring's
  // size depends on this, so it is set first.
  device->Perf.ulSampleStride = 4 * kMaxValueWords * std::max(ulAllCounters(table), 1u);
  // Without a results ring the records are read directly.
  bResultsAreaAlloc(device);
  return S_OK;
}

// Can be called again at any time, since each pointer is tested and then cleared. The sample
// arrays go before the records that hold their pointers, and the capture state is cleared last
// because it holds the ring's allocation.
void lPerfRecordsFree(DeviceRecord* device) {
  PerfCaptureState& p = device->Capture.Perf;
  if (PerfCounterRecord* records = device->Perf.pRecords) {
    for (ULONG k = 0; k < device->Perf.ulRecordInstances * PERF_MAX_COUNTERS; ++k) {
      if (records[k].pulSamples) EngFreeMem(records[k].pulSamples);
    }
    EngFreeMem(records);
  }
  if (auto* record = static_cast<AllocRecord*>(p.pResultsAlloc)) {
    bAllocFree(record, device, nullptr);
    EngFreeMem(record);
  }
  device->Perf.pRecords = nullptr;
  device->Perf.ulRecordInstances = 0;
  device->Perf.hResults = 0;
  device->Perf.ullResultsGpu = 0;
  device->Perf.pbResultsCpu = nullptr;
  device->Perf.ulResultsBytes = 0;
  p = PerfCaptureState{};
}

LONG lPerfCounterProgram(DeviceRecord* device, ULONG instance, ULONG counterIndex, ULONG counterId, ULONG mode,
                         const BYTE* data) {
  PerfCaptureState& p = device->Capture.Perf;
  PerfLocation at;
  // The same limits as in vForEachCounter, so a counter that passes here is also one the sampling
  // and the reply will visit.
  if (!device->Perf.pRecords || !p.pTable || instance >= device->Perf.ulRecordInstances ||
      !bHwlPerfLocate(p.pTable, instance, &at) || counterIndex >= std::min(at.pBlock->ulCounters, PERF_MAX_COUNTERS)) {
    return E_NOTIMPL;
  }
  // A block without an event list takes any id.
  if (at.pBlock->ulEvents && counterId >= at.pBlock->ulEvents) return E_NOTIMPL;
  if (mode > PERF_MODE_TOTALS) return E_INVALIDARG;
  // Without data the options are zero; with data, the caller must supply at least 16 bytes.
  ULONG options[4] = {};
  if (data) std::memcpy(options, data, sizeof(options));
  if (auto program = Slot<PFN_PROGRAM>(device, 89)) {
    const HRESULT hr = AllGpus(device, [&] { return program(device, instance, counterIndex, counterId, options); });
    // The layer is asked first, so a refusal leaves the record and its samples as they were.
    if (hr != S_OK) return hr;
  }
  PerfCounterRecord& r = *pHwlPerfRecord(device, instance, counterIndex);
  if (r.pulSamples) EngFreeMem(r.pulSamples);
  r.pulSamples = nullptr;
  // Off until the new array exists, so a failed allocation leaves a counter that sampling skips.
  r.ulMode = PERF_MODE_OFF;
  if (mode == PERF_MODE_SAMPLES) {
    // One array for all GPUs, each with its own stretch of ulArrayStride bytes.
    r.pulSamples = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, ulGpus(device) * device->Perf.ulArrayStride, kTag));
    if (!r.pulSamples) return E_OUTOFMEMORY;
  }
  r.ulMode = mode;
  r.ulEvent = counterId;
  std::fill(std::begin(r.aullTotal), std::end(r.aullTotal), 0ull);
  // The region layout follows the counters in use, so every slot is written afresh.
  if (p.bResultsMode) {
    for (ULONG slot = 0; slot < PERF_RESULT_SLOTS; ++slot) vMarkSlot(device, slot);
    p.ulReadPos = p.ulWritePos = 0;
  }
  // lPerfSample does nothing until this count is above zero.
  ++p.ulPrograms;
  if (!p.bResultsMode) {
    if (auto control = Slot<PFN_COUNTER>(device, 94)) control(device, instance, counterIndex);
  } else if (auto stop = Slot<PFN_TABLE_OP>(device, 95)) {
    AllGpus(device, [&] { return stop(device, p.pTable); });
  }
  // All counters share one sample index, so programming one of them restarts the samples of the
  // others too.
  p.ulSamples = 0;
  return S_OK;
}

LONG lPerfBegin(DeviceRecord* device) {
  PerfCaptureState& p = device->Capture.Perf;
  // A missing table means there is nothing to count, which is reported as success.
  if (!p.pTable) return S_OK;
  if (!p.bResultsMode) {
    if (auto stop = Slot<PFN_TABLE_OP>(device, 95)) AllGpus(device, [&] { return stop(device, p.pTable); });
    return S_OK;
  }
  auto control = Slot<PFN_COUNTER>(device, 94);
  vForEachCounter(device, [&](ULONG i, ULONG c, PerfCounterRecord& r) {
    if (r.ulMode == PERF_MODE_OFF) return;
    std::fill(std::begin(r.aullTotal), std::end(r.aullTotal), 0ull);
    // Slot 94 is called for the counters in use, after their totals have been set to zero.
    if (control) control(device, i, c);
  });
  return S_OK;
}

LONG lPerfSample(DeviceRecord* device) {
  const StatsState& s = device->Capture;
  const PerfCaptureState& p = s.Perf;
  if (!p.ulPrograms || !p.pTable) return S_OK;
  if (s.bShort) {
    // Short captures ignore the step and take a sample at every call until the limit.
    // vPerfReplyDone sets the count back to 0 so that they can go on.
    if (p.ulSamples >= STATS_SHORT_SAMPLES) return S_OK;
  } else {
    if (!bStepEnds(device)) return S_OK;
    if (s.bContinuous && s.ulSampleIndex >= STATS_MAX_SAMPLES) return S_OK;
  }
  if (p.bResultsMode) {
    vSampleResults(device);
  } else {
    vSampleDirect(device);
  }
  return S_OK;
}

// ---- the reply's counter sections ----
namespace {

// A block may have events without a name list; it is then described with no names.
ULONG ulNameCount(const PerfBlockDesc* block) { return block->ppszEventNames ? block->ulEvents : 0; }

// Needs only the table, not the records, and passes over blocks without counters. The size and the
// write pass both use this walk, so their sections agree.
template <typename F>
void vForEachDescribed(DeviceRecord* device, F f) {
  const PerfBlockTable* table = device->Capture.Perf.pTable;
  if (!table) return;
  for (ULONG i = 0; i < table->ulInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    if (at.pBlock->ulCounters) f(i, at);
  }
}

// Samples take 4 bytes and a total takes 8, for each GPU: with two GPUs, 5 samples make 40 bytes
// and a total makes 16.
ULONG ulValueBytes(const DeviceRecord* device, const PerfCounterRecord& r) {
  const PerfCaptureState& p = device->Capture.Perf;
  const ULONG samples = std::min(p.ulSamples, p.ulSampleLength);
  return ulGpus(device) * (r.ulMode == PERF_MODE_SAMPLES ? 4 * samples : 8);
}

// Copies bytewise, so the address need not be aligned.
void vPut(BYTE* at, ULONG offset, ULONG value) { std::memcpy(at + offset, &value, 4); }

}  // namespace

// Gives the space ulPerfDescribeWrite needs: 428 bytes and 64 for each event name, so 10 names
// make 1068. The two formulas must be changed together.
ULONG ulPerfDescribeBytes(DeviceRecord* device) {
  ULONG n = 0;
  vForEachDescribed(device, [&](ULONG, const PerfLocation& at) { n += 428 + 64 * ulNameCount(at.pBlock); });
  return n;
}

// The caller provides at least ulPerfDescribeBytes bytes, as nothing here checks the room left in
// out.
ULONG ulPerfDescribeWrite(DeviceRecord* device, BYTE* out, ULONG* bytes) {
  ULONG sections = 0, used = 0;
  vForEachDescribed(device, [&](ULONG i, const PerfLocation& at) {
    BYTE* o = out + used;
    const ULONG names = ulNameCount(at.pBlock);
    const ULONG size = 428 + 64 * names;
    // Clearing the section supplies the bytes not written below and the zero after each event
    // name.
    std::memset(o, 0, size);
    vPut(o, 0, 32);
    // The length leaves out the first word of the section, as it does in ulPerfValuesWrite.
    vPut(o, 4, size - 4);
    vPut(o, 8, i);
    // The block's name, with the instance number when the block has more than one.
    char name[32] = {};
    const char* block = at.pBlock->pszName ? at.pBlock->pszName : "";
    ULONG k = 0;
    // Stops one short of the buffer, so the name keeps its closing zero.
    for (; block[k] && k < sizeof(name) - 1; ++k) name[k] = block[k];
    if (ulPerfEntryInstances(at.pBlock) > 1) {
      char digits[12];
      ULONG d = 0;
      ULONG v = at.ulWithin;
      // The digits come out lowest first and are copied back in reverse: 12 is stored as 2, 1 and
      // appended as 12. The loop runs at least once, so instance 0 gets its digit.
      do digits[d++] = static_cast<char>('0' + v % 10); while ((v /= 10) && d < sizeof(digits));
      while (d && k < sizeof(name) - 1) name[k++] = digits[--d];
    }
    std::memcpy(o + 12, name, sizeof(name));
    vPut(o, 44, at.pBlock->ulEvents);
    vPut(o, 48, std::min(at.pBlock->ulCounters, 4u));
    vPut(o, 424, names);
    for (ULONG e = 0; e < names; ++e) {
      const char* event = at.pBlock->ppszEventNames[e];
      // Names are cut at 63 characters to keep the closing zero, and a missing name leaves an
      // empty entry in its place.
      if (event) std::memcpy(o + 428 + 64 * e, event, std::min<size_t>(std::strlen(event), 63));
    }
    used += size;
    ++sections;
  });
  *bytes = used;
  return sections;
}

// The sizes depend on the samples taken so far, so no sample may come between this call and
// ulPerfValuesWrite.
ULONG ulPerfValuesBytes(DeviceRecord* device) {
  ULONG n = 0;
  vForEachCounter(device, [&](ULONG, ULONG, PerfCounterRecord& r) {
    if (r.ulMode != PERF_MODE_OFF) n += 32 + ulValueBytes(device, r);
  });
  return n;
}

// Writes a section of 32 header bytes and the values, GPU by GPU, for each counter in use. out
// must hold what ulPerfValuesBytes returned.
ULONG ulPerfValuesWrite(DeviceRecord* device, BYTE* out, ULONG* bytes) {
  const PerfCaptureState& p = device->Capture.Perf;
  const ULONG samples = std::min(p.ulSamples, p.ulSampleLength);
  ULONG sections = 0, used = 0;
  vForEachCounter(device, [&](ULONG i, ULONG c, PerfCounterRecord& r) {
    if (r.ulMode == PERF_MODE_OFF) return;
    BYTE* o = out + used;
    const ULONG data = ulValueBytes(device, r);
    vPut(o, 0, 128);
    vPut(o, 4, 28 + data);
    vPut(o, 8, r.ulMode);
    vPut(o, 12, i);
    vPut(o, 16, r.ulEvent);
    vPut(o, 20, c);
    // A total has no sample count, so 0 is written and the mode word tells the reader which kind
    // of data follows.
    vPut(o, 24, r.ulMode == PERF_MODE_SAMPLES ? samples : 0);
    vPut(o, 28, data);
    BYTE* d = o + 32;
    for (ULONG g = 0; g < ulGpus(device); ++g) {
      if (r.ulMode == PERF_MODE_SAMPLES) {
        if (r.pulSamples) {
          // In the record the GPUs lie a full array apart, in the reply they are packed. With room
          // for 200 samples and 5 taken, GPU 1's are read from word 200 and written 20 bytes into
          // the data.
          std::memcpy(d, r.pulSamples + g * (device->Perf.ulArrayStride / 4), 4 * samples);
        } else {
          std::memset(d, 0, 4 * samples);
        }
        d += 4 * samples;
      } else {
        std::memcpy(d, &r.aullTotal[g], 8);
        d += 8;
      }
    }
    used += 32 + data;
    ++sections;
  });
  *bytes = used;
  return sections;
}

// Belongs before ulPerfValuesBytes, because the extra sample can make the reply longer.
void vPerfReplyPrepare(DeviceRecord* device) {
  // A short capture's counters are sampled once more for the reply.
  if (device->Capture.bOn && device->Capture.bShort) lPerfSample(device);
}

void vPerfReplyDone(DeviceRecord* device) {
  // A short capture starts its next series at sample 0 once the reply is out; other captures keep
  // counting.
  if (device->Capture.bShort) device->Capture.Perf.ulSamples = 0;
}
