// Family-6 performance counters: slots 86 and 89 to 95 on the shared counter machinery, with the
// family's three tables, register rules and the software counters only this family has.
#pragma once
#include "hwl/perf_counters.h"
#include "win/types.h"

struct DeviceRecord;
struct PerfCounterRecord;

constexpr ULONG HWL6_PERF_LATE_INSTANCES = 63;  // chip code 81's table
constexpr ULONG HWL6_PERF_INSTANCES = 26;
constexpr ULONG HWL6_PERF_MC_INSTANCE = 24;
constexpr ULONG HWL6_PERF_SOFT_INSTANCE = 25;

const PerfBlockTable* pHwl6PerfTable(ULONG chip);
const PerfBlockTable* pHwl6PerfTableOf(const DeviceRecord* device);

void vHwl6PerfWriteReg(DeviceRecord* device, ULONG reg, ULONG value);
// The value register of this family's read table (the second MC register for an odd value word); 0
// for the software block and for instances above 62.
ULONG ulHwl6PerfValueReg(const DeviceRecord* device, ULONG instance, ULONG counter, ULONG parity);
// The fragment codes of metadata words into the four counts (1, 2, 4 and 8 fragments).
void vHwl6CountFragmentCodes(const ULONG* words, ULONG count, ULONG* counts);
void vHwl6SoftCountFragments(DeviceRecord* device);
ULONG ulHwl6SoftCounterValue(DeviceRecord* device, const PerfCounterRecord* record);

extern "C" {
HRESULT APIENTRY dHwl6PerfStateAlloc(DeviceRecord* device);
HRESULT APIENTRY dHwl6PerfCounterProgram(DeviceRecord* device, ULONG instance, ULONG counter, ULONG eventWord,
                                         const ULONG* options);
HRESULT APIENTRY dHwl6PerfCounterRead(DeviceRecord* device, ULONG instance, ULONG counter);
HRESULT APIENTRY dHwl6PerfCounterSample(DeviceRecord* device, const PerfBlockTable* table, ULONG addressLow,
                                        ULONG addressHigh);
HRESULT APIENTRY dHwl6PerfCounterCollect(DeviceRecord* device, const PerfBlockTable* table, ULONG arrayIndex,
                                         const ULONG* results);
HRESULT APIENTRY dHwl6PerfCounterGetTable(DeviceRecord* device, const PerfBlockTable** out);
HRESULT APIENTRY dHwl6PerfCounterControl(DeviceRecord* device, ULONG instance, ULONG counter);
HRESULT APIENTRY dHwl6PerfCounterStop(DeviceRecord* device, const PerfBlockTable* table);
}
struct HwlDispatchTable;
void vHwl6FillPerfSlots(HwlDispatchTable* table);
