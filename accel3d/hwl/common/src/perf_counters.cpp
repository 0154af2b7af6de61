// The counter machinery both layers share (see hwl/perf_counters.h).
#include "hwl/perf_counters.h"

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/packet_writers.h"
#include "eng/eng.h"
#include "hwl/packets.h"
#include "win/status.h"

namespace {
// Keeps the performance-counter records and register shadows, emits copies of counter values to
// result memory, and folds the results into totals or sample arrays. Instances are numbered across
// all blocks in table order, and bHwlPerfLocate turns such a number into a block and a position
// within it. vHwlPerfSampleWalk and vHwlPerfCollect must visit the same counters with the same
// word counts, because a result is identified only by how many words precede it. Modes must
// therefore not change between the two.
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kSampleGpuSpan = 10;  // GPU g's results lie g x 10 strides on

ULONG ulShadowWords(const DeviceRecord* device) {
  const PerfDeviceWords& p = device->Perf;
  return p.cjState > HWL_PERF_STATE_HEADER ? (p.cjState - HWL_PERF_STATE_HEADER) / 4 : 0;
}
}  // namespace

const char* const kPerfMcEventNames[6] = {"00_IDLE",   "01_READ",           "02_WRITE",
                                          "03_NOT_USED", "04_ACTIVATION_WAIT", "05_PRECHARGE_WAIT"};

// Walks the blocks, adding up their instances. With blocks of 2, 1 and 4 instances, instance 4 is
// in entry 2, which starts at 3, at position 1. A null entry ends the table early; on FALSE the
// location is not written.
BOOL bHwlPerfLocate(const PerfBlockTable* table, ULONG instance, PerfLocation* at) {
  if (!table || !table->ppBlocks || instance >= table->ulInstances) return FALSE;
  ULONG first = 0;
  for (ULONG e = 0; first < table->ulInstances; ++e) {
    const PerfBlockDesc* block = table->ppBlocks[e];
    if (!block) return FALSE;
    const ULONG n = ulPerfEntryInstances(block);
    if (instance < first + n) {
      *at = {block, first, e, instance - first};
      return TRUE;
    }
    first += n;
  }
  return FALSE;
}

BOOL bHwlPerfInTable(const PerfBlockTable* table, ULONG instance, ULONG counter, ULONG event, BOOL checkEvent) {
  PerfLocation at;
  if (!bHwlPerfLocate(table, instance, &at)) return FALSE;
  if (counter >= at.pBlock->ulCounters || counter >= PERF_MAX_COUNTERS) return FALSE;
  return !checkEvent || event < at.pBlock->ulEvents;
}

PerfDeviceWords* pHwlPerfWords(DeviceRecord* device) { return device ? &device->Perf : nullptr; }

HwlPerfState* pHwlPerfState(DeviceRecord* device) {
  // A state too small for its header is treated as absent.
  return device && device->Perf.pState && device->Perf.cjState >= HWL_PERF_STATE_HEADER
             ? static_cast<HwlPerfState*>(device->Perf.pState)
             : nullptr;
}

PerfCounterRecord* pHwlPerfRecord(DeviceRecord* device, ULONG instance, ULONG counter) {
  PerfDeviceWords* p = pHwlPerfWords(device);
  if (!p || !p->pRecords || instance >= p->ulRecordInstances || counter >= PERF_MAX_COUNTERS) return nullptr;
  // Records use a fixed row of PERF_MAX_COUNTERS per instance, however many counters the block
  // has.
  return &p->pRecords[instance * PERF_MAX_COUNTERS + counter];
}

ULONG* pHwlPerfShadow(DeviceRecord* device, const PerfBlockTable* table, ULONG instance, ULONG counter,
                      BOOL sharedWord) {
  HwlPerfState* state = pHwlPerfState(device);
  PerfLocation at;
  if (!state || !bHwlPerfLocate(table, instance, &at) || counter >= at.pBlock->ulCounters) return nullptr;
  // One word per counter, in instance order.
  ULONG index = 0;
  // Shadow words are packed, unlike the records. After a block of 2 instances with 4 counters,
  // counter 1 of the second instance of a 2-counter block is at 8 + 2 + 1 = 11.
  for (ULONG e = 0; e < at.ulEntry; ++e) index += ulPerfEntryInstances(table->ppBlocks[e]) * table->ppBlocks[e]->ulCounters;
  // A shared register uses the instance's first word for all its counters.
  index += at.ulWithin * at.pBlock->ulCounters + (sharedWord ? 0 : counter);
  return index < ulShadowWords(device) ? &state->aulShadow[index] : nullptr;
}

HRESULT dHwlPerfStateAllocSized(DeviceRecord* device, ULONG bytes) {
  // The new state is allocated before the old one is freed, so a failure leaves the device as it
  // was. Success replaces the old contents with zeroed memory.
  PVOID state = EngAllocMem(FL_ZERO_MEMORY, bytes, kTag);
  if (!state) return E_OUTOFMEMORY;
  if (device->Perf.pState) EngFreeMem(device->Perf.pState);
  device->Perf.pState = state;
  device->Perf.cjState = bytes;
  return S_OK;
}

HRESULT dHwlPerfGetTableFrom(DeviceRecord* device, const PerfBlockTable* table, const PerfBlockTable** out) {
  // Absent counters also give S_OK with the output unwritten, so the caller must initialize it
  // beforehand.
  if (!device || !out || device->Perf.bCountersAbsent) return S_OK;
  *out = table;
  return S_OK;
}

// The emulation family goes through the register helper; other devices use the mapped window,
// indexed in dwords. A write outside the window is dropped, and the matching read gives 0.
void vHwlPerfDirectWrite(DeviceRecord* device, ULONG reg, ULONG value) {
  if (device->Ks.Info.ulFeatures & KS_FEATURE_EMU_FAMILY) {
    vHwWriteReg(reg, value, device);
    return;
  }
  const RegisterAccess& regs = device->Regs;
  if (regs.pulWindow && reg < regs.ulWindowWords) regs.pulWindow[reg] = value;
}

ULONG ulHwlPerfDirectRead(DeviceRecord* device, ULONG reg) {
  if (device->Ks.Info.ulFeatures & KS_FEATURE_EMU_FAMILY) return ulHwReadRegValue(reg, device);
  const RegisterAccess& regs = device->Regs;
  return regs.pulWindow && reg < regs.ulWindowWords ? regs.pulWindow[reg] : 0;
}

void vHwlPerfEmitEvent(CmdBuf* cmdbuf, ULONG event) {
  if (cmdbuf) bCmdBufWritePacket(cmdbuf, Type3Header(PKT3_EVENT_WRITE, 1), &event, 1, 0, TRUE);
}

// Falls back to GPU 0 alone when the mode is off or the mask stack has no usable entry.
ULONG ulHwlPerfSampleGpus(DeviceRecord* device) {
  if (!bMgpuModeOn(device)) return 1;
  const GpuMaskStack& s = device->MaskStack;
  if (s.lDepth < 0 || s.lDepth >= GPU_MASK_STACK_ENTRIES || s.aulEntry[s.lDepth] == 0) return 1;
  return s.aulEntry[s.lDepth];
}

ULONG ulHwlPerfCountersInUse(DeviceRecord* device, const PerfBlockTable* table) {
  ULONG n = 0;
  if (!table) return 0;
  for (ULONG i = 0; i < table->ulInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    for (ULONG c = 0; c < at.pBlock->ulCounters; ++c) {
      const PerfCounterRecord* r = pHwlPerfRecord(device, i, c);
      // The comparison adds 1 for each counter that is on and 0 otherwise.
      n += r && r->ulMode != PERF_MODE_OFF;
    }
  }
  return n;
}

void vHwlPerfEmitCopy(CmdBuf* cmdbuf, ULONG hResults, ULONG sourceReg, ULONGLONG address, ULONG highPart) {
  const ULONG low = static_cast<ULONG>(address) & ~3u, high = static_cast<ULONG>(address >> 32);
  // The packet is exactly 6 dwords, a length vHwlPerfSampleWalk repeats in its predicate; change
  // both together.
  bCmdBufWritePacketWith(cmdbuf, 6, highPart ? 2 : 1, FALSE, [&](ULONG* at) {
    if (cmdbuf->ulRelocMode == 1) {
      vHwlAddReloc(cmdbuf, at, 4, hResults, low, RELOC_PERF_RESULT, 0, highPart);
      if (highPart) pCmdBufAddReloc(0, 0, cmdbuf, at, hResults, high, RELOC_PERF_RESULT_HIGH, 5);
    }
    at[0] = Type3Header(PKT3_COPY_DW, 5);
    at[1] = 2;  // source register, destination memory
    at[2] = sourceReg;
    at[3] = 0;
    at[4] = low;
    at[5] = high;
  });
}

void vHwlPerfSampleWalk(DeviceRecord* device, const PerfBlockTable* table, ULONGLONG address,
                        const HwlPerfSampleOps& ops) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  if (!cb || !table) return;
  const ULONG gpus = device->ulGpuCount ? device->ulGpuCount : 1;
  const ULONG taking = ulHwlPerfSampleGpus(device);
  // With a stride of 256 bytes, GPU 2's results start 5120 bytes in.
  const ULONGLONG span = static_cast<ULONGLONG>(kSampleGpuSpan) * device->Perf.ulSampleStride;
  ULONGLONG d = 0;
  for (ULONG i = 0; i < table->ulInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    BOOL first = TRUE;
    for (ULONG c = 0; c < at.pBlock->ulCounters; ++c) {
      const PerfCounterRecord* r = pHwlPerfRecord(device, i, c);
      if (!r || r->ulMode == PERF_MODE_OFF) continue;
      // A value the CPU supplies takes one 4-byte slot and skips both hooks, so it does not use up
      // the first flag.
      if (ops.pfnCpuValue && ops.pfnCpuValue(device, i, c, address + d)) {
        d += 4;
        continue;
      }
      if (ops.pfnBeforeCounter) ops.pfnBeforeCounter(device, at, i, c, first);
      first = FALSE;
      const ULONG words = ops.pfnValueWords ? ops.pfnValueWords(device, i) : 1;
      for (ULONG w = 0; w < words; ++w) {
        const ULONG source = ops.pfnSourceReg(device, at, i, c, w);
        if (gpus < 2) {
          vHwlPerfEmitCopy(cb, device->Perf.hResults, source, address + d, ops.ulHighPart);
        } else {
          for (ULONG g = 0; g < gpus && g < PERF_MAX_GPUS; ++g) {
            // GPUs outside the sampling mask get no copy, but their slots stay reserved because
            // the offset advances regardless.
            if (!(taking & (1u << g))) continue;
            // Each GPU writes to a different address, so every copy has its own predicate, limited
            // to the 6 dwords that follow.
            const ULONG pred[2] = {Type3Header(PKT3_PRED_EXEC, 1), ((1u << g) << 24) | 6};
            bCmdBufWritePacket(cb, pred[0], &pred[1], 1, 0, FALSE);
            vHwlPerfEmitCopy(cb, device->Perf.hResults, source, address + g * span + d, ops.ulHighPart);
          }
        }
        // The offset advances once per value word, not per GPU; GPUs are kept apart by span.
        d += 4;
      }
      if (ops.pfnAfterCounter) ops.pfnAfterCounter(device, at, i, c);
    }
  }
}

void vHwlPerfCollect(DeviceRecord* device, const PerfBlockTable* table, ULONG arrayIndex, const ULONG* results,
                     ULONG (*valueWords)(DeviceRecord*, ULONG)) {
  if (!table || !results) return;
  const ULONG gpus = device->ulGpuCount ? device->ulGpuCount : 1;
  // The same spacing as in the sampling walk, counted in dwords: a stride of 256 bytes gives 640.
  const ULONG gpuDwords = kSampleGpuSpan * device->Perf.ulSampleStride / 4;
  const ULONG arrayDwords = device->Perf.ulArrayStride / 4;
  ULONG v = 0;
  for (ULONG i = 0; i < table->ulInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    for (ULONG c = 0; c < at.pBlock->ulCounters; ++c) {
      PerfCounterRecord* r = pHwlPerfRecord(device, i, c);
      if (!r || r->ulMode == PERF_MODE_OFF) continue;
      const ULONG words = valueWords ? valueWords(device, i) : 1;
      // The position advances even when the record's mode stores nothing, which keeps later
      // counters aligned with their results.
      for (ULONG w = 0; w < words; ++w, ++v) {
        for (ULONG g = 0; g < gpus && g < PERF_MAX_GPUS; ++g) {
          const ULONG s = results[v + g * gpuDwords];
          if (r->ulMode == PERF_MODE_TOTALS) {
            // Totals keep growing over repeated calls, whereas a sample slot is rewritten by each
            // collection.
            r->aullTotal[g] += s;
          } else if (r->ulMode == PERF_MODE_SAMPLES && r->pulSamples) {
            // The first word overwrites the slot and later words are added, so a counter split
            // over two words yields one sum. Each GPU has its own array, arrayDwords apart.
            ULONG* slot = &r->pulSamples[arrayIndex + g * arrayDwords];
            *slot = w ? *slot + s : s;
          }
        }
      }
    }
  }
}

void vHwlPerfStopAll(DeviceRecord* device, const PerfBlockTable* table,
                     HRESULT(APIENTRY* control)(DeviceRecord*, ULONG, ULONG)) {
  if (!table) return;
  for (ULONG i = 0; i < table->ulInstances; ++i) {
    PerfLocation at;
    if (!bHwlPerfLocate(table, i, &at)) break;
    for (ULONG c = 0; c < at.pBlock->ulCounters; ++c) {
      const PerfCounterRecord* r = pHwlPerfRecord(device, i, c);
      // Only counters in use are passed to the callback, and its result is ignored so that one
      // failure does not keep the rest running.
      if (r && r->ulMode != PERF_MODE_OFF) control(device, i, c);
    }
  }
}
