// Hardware performance counters, the machinery both layers share: the published block tables, the
// counter records of the statistics code, the device's counter words and one implementation each of
// the table check, the register access, the sampling walk, collect and stop. A family supplies its
// tables and register rules.
#pragma once
#include <cstddef>

#include "core/cmdbuf.h"
#include "win/types.h"

struct DeviceRecord;

// One entry of a published table. Bits 0-7 of the instance word are the entry's instances, bits 8-15
// how many instances of the same block earlier entries already list (the layers read bits 0-7 only).
struct PerfBlockDesc {
  const char* pszName;
  ULONG ulInstanceWord;
  ULONG ulEvents;
  ULONG ulCounters;
  const char* const* ppszEventNames;  // one per event
};
struct PerfBlockTable {
  ULONG ulInstances;
  const PerfBlockDesc* const* ppBlocks;  // instances numbered in array order
};
inline ULONG ulPerfEntryInstances(const PerfBlockDesc* block) { return block->ulInstanceWord & 0xFF; }

constexpr ULONG PERF_MAX_COUNTERS = 8;  // counters of one instance
constexpr ULONG PERF_MODE_OFF = 0;
constexpr ULONG PERF_MODE_SAMPLES = 1;  // every sample into a per-GPU array
constexpr ULONG PERF_MODE_TOTALS = 2;   // 64-bit totals per GPU
constexpr ULONG PERF_MAX_GPUS = 4;

// The statistics code's record of one instance and counter.
struct PerfCounterRecord {
  ULONG ulMode;
  ULONG ulEvent;
  ULONGLONG aullTotal[PERF_MAX_GPUS];
  ULONG ulLastValue;  // what the read-now slot read
  ULONG* pulSamples;
  ULONG aulReserved[4];
};
static_assert(sizeof(PerfCounterRecord) == 64);

// What the device keeps for its counters. The records are instance-major, PERF_MAX_COUNTERS each, and
// cover ulRecordInstances instances.
struct PerfDeviceWords {
  PVOID pState;              // HwlPerfState of slot 86
  ULONG cjState;
  ULONG bCountersAbsent;     // the device has no counter support: slot 93 answers nothing
  ULONG bDirectRegisters;    // registers are written at once, not through the command buffer
  PerfCounterRecord* pRecords;
  ULONG ulRecordInstances;
  ULONG ulSampleStride;      // S: GPU g's results start 10 x S bytes after GPU 0's
  ULONG ulArrayStride;       // bytes between GPUs' sample arrays (mode 1)
  ULONG hResults;            // the results allocation the sampling packets are relocated against
  ULONGLONG ullResultsGpu;   // its GPU address and CPU view (the family-6 software counters)
  BYTE* pbResultsCpu;
  ULONG ulResultsBytes;
};

// The layer's counter state: the index-changed word, family words, then the select-word shadows.
struct HwlPerfState {
  ULONG ulIndexChanged;  // the graphics-index register was written
  ULONG aulSoftEnable[5];
  ULONG ulLastSubmits;   // family 6's submission count as last reported
  ULONG aulFragments[4]; // family 6's 1-, 2-, 4- and 8-fragment element counts
  ULONG aulShadow[1];    // as many as the family's state size holds
};
constexpr ULONG HWL_PERF_STATE_HEADER = offsetof(HwlPerfState, aulShadow);
constexpr ULONG HWL8_PERF_STATE_BYTES = 1608;
constexpr ULONG HWL6_PERF_STATE_BYTES = 876;

// Where an instance lies in a table: its entry, its first instance number and the entry's index.
struct PerfLocation {
  const PerfBlockDesc* pBlock;
  ULONG ulFirst;
  ULONG ulEntry;
  ULONG ulWithin;  // instance - ulFirst
};
// FALSE unless the instance is in the table.
BOOL bHwlPerfLocate(const PerfBlockTable* table, ULONG instance, PerfLocation* at);
// The check every counter slot makes of what the statistics escape hands it: instance, counter and
// (when `checkEvent`) the event byte inside the published table.
BOOL bHwlPerfInTable(const PerfBlockTable* table, ULONG instance, ULONG counter, ULONG event, BOOL checkEvent);

PerfDeviceWords* pHwlPerfWords(DeviceRecord* device);
HwlPerfState* pHwlPerfState(DeviceRecord* device);
// The record of an instance and counter, or null outside what the records cover.
PerfCounterRecord* pHwlPerfRecord(DeviceRecord* device, ULONG instance, ULONG counter);
// The shadow select word of an instance and counter, or null when the state is missing or too small.
// Counters sharing one select register (`sharedWord`) share counter 0's word.
ULONG* pHwlPerfShadow(DeviceRecord* device, const PerfBlockTable* table, ULONG instance, ULONG counter,
                      BOOL sharedWord);

// Slot 86 of a family: zero-filled state of `bytes`, E_OUTOFMEMORY with the pointer left empty.
HRESULT dHwlPerfStateAllocSized(DeviceRecord* device, ULONG bytes);
// Slot 93: the table unless the device has no counters (then the output stays untouched).
HRESULT dHwlPerfGetTableFrom(DeviceRecord* device, const PerfBlockTable* table, const PerfBlockTable** out);

// Register access outside the command stream: the escape when the kernel services report the
// emulated family (feature 0x10000), else the mapped register window (bounded by its size).
void vHwlPerfDirectWrite(DeviceRecord* device, ULONG reg, ULONG value);
ULONG ulHwlPerfDirectRead(DeviceRecord* device, ULONG reg);

constexpr ULONG HWL_PERF_CONTROL_REG = 8703;
constexpr ULONG HWL_PERF_CONTROL_SAMPLE = 0x402;
constexpr ULONG HWL_PERF_EVENT_BEGIN_A = 24;
constexpr ULONG HWL_PERF_EVENT_BEGIN_B = 27;
constexpr ULONG HWL_PERF_EVENT_END = 23;
constexpr ULONG HWL_PERF_MC_SELECT_REG = 2048;
constexpr ULONG RELOC_PERF_RESULT = 20, RELOC_PERF_RESULT_HIGH = 111;
constexpr ULONG PKT3_COPY_DW = 0x3B;
void vHwlPerfEmitEvent(CmdBuf* cmdbuf, ULONG event);

// GPUs that take part in a sample: the top of the GPU-mask stack while a multi-GPU mode is on, GPU 0
// otherwise or when the stack is empty or its top 0.
ULONG ulHwlPerfSampleGpus(DeviceRecord* device);
// How many counters of the table have a record in use.
ULONG ulHwlPerfCountersInUse(DeviceRecord* device, const PerfBlockTable* table);

// A family's part of the sampling walk.
struct HwlPerfSampleOps {
  ULONG ulHighPart;  // the family's high-part relocation word
  // Value words of an instance (8 for the memory-controller block).
  ULONG (*pfnValueWords)(DeviceRecord* device, ULONG instance);
  // Before a counter in use (`first`: the instance's first); the index register writes.
  void (*pfnBeforeCounter)(DeviceRecord* device, const PerfLocation& at, ULONG instance, ULONG counter, BOOL first);
  void (*pfnAfterCounter)(DeviceRecord* device, const PerfLocation& at, ULONG instance, ULONG counter);
  // The source register of value word w, after any channel select it needs.
  ULONG (*pfnSourceReg)(DeviceRecord* device, const PerfLocation& at, ULONG instance, ULONG counter, ULONG w);
  // TRUE when the family computes the value on the CPU (it then wrote it at results + d itself).
  BOOL (*pfnCpuValue)(DeviceRecord* device, ULONG instance, ULONG counter, ULONGLONG address);
};
// Walks the table's counters in use, writing the copies of each value word to A + d (d += 4 a word)
// for every GPU taking part (PRED_EXEC first with two or more GPUs, 10 strides apart per GPU).
void vHwlPerfSampleWalk(DeviceRecord* device, const PerfBlockTable* table, ULONGLONG address,
                        const HwlPerfSampleOps& ops);
// One COPY_DW of a register into memory at `address`, relocated against the results allocation.
void vHwlPerfEmitCopy(CmdBuf* cmdbuf, ULONG hResults, ULONG sourceReg, ULONGLONG address, ULONG highPart);

// Slot 92: the sampled dwords back into the records; `valueWords` as in the walk.
void vHwlPerfCollect(DeviceRecord* device, const PerfBlockTable* table, ULONG arrayIndex, const ULONG* results,
                     ULONG (*valueWords)(DeviceRecord*, ULONG));
// Slot 95: the family's control for every counter whose record is in use.
void vHwlPerfStopAll(DeviceRecord* device, const PerfBlockTable* table,
                     HRESULT(APIENTRY* control)(DeviceRecord*, ULONG, ULONG));

// Event-name lists made at compile time: PREFIX_EVENT_nnn, or PREFIX_n for a numbered list, with the
// first names and the last one optionally given.
template <ULONG N, ULONG W = 32>
struct PerfEventNames {
  char text[N][W];
  const char* names[N];
  constexpr PerfEventNames(const char* prefix, bool numbered, const char* last = nullptr,
                           const char* const* first = nullptr, ULONG firstCount = 0)
      : text{}, names{} {
    for (ULONG i = 0; i < N; ++i) {
      ULONG k = 0;
      for (const char* p = prefix; *p && k < W - 12; ++p) text[i][k++] = *p;
      text[i][k++] = '_';
      if (!numbered) {
        for (const char* p = "EVENT_"; *p; ++p) text[i][k++] = *p;
        text[i][k++] = static_cast<char>('0' + i / 100);
        text[i][k++] = static_cast<char>('0' + i / 10 % 10);
        text[i][k++] = static_cast<char>('0' + i % 10);
      } else {
        if (i >= 100) text[i][k++] = static_cast<char>('0' + i / 100);
        if (i >= 10) text[i][k++] = static_cast<char>('0' + i / 10 % 10);
        text[i][k++] = static_cast<char>('0' + i % 10);
      }
      text[i][k] = 0;
      names[i] = text[i];
    }
    for (ULONG i = 0; i < firstCount && i < N; ++i) Put(i, first[i]);
    if (last && N) Put(N - 1, last);
  }
  constexpr void Put(ULONG i, const char* name) {
    ULONG k = 0;
    for (const char* p = name; *p && k < W - 1; ++p) text[i][k++] = *p;
    text[i][k] = 0;
  }
};
// The memory-controller list both families publish.
extern const char* const kPerfMcEventNames[6];
