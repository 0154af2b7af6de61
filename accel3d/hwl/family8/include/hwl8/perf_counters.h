// Family-8 performance counters: dispatch slots 86 and 89 to 95 on the shared counter machinery
// (hwl/perf_counters.h), with the family's two published tables and register rules.
#pragma once
#include "hwl/perf_counters.h"
#include "win/types.h"

struct DeviceRecord;

constexpr ULONG HWL8_PERF_TWO_ENGINE_INSTANCES = 116;
constexpr ULONG HWL8_PERF_ONE_ENGINE_INSTANCES = 69;
constexpr ULONG HWL8_PERF_MC_INSTANCE = 68;
constexpr ULONG HWL8_GRAPHICS_INDEX_REG = 8203;

// The table the chip publishes: two engines on chip codes 90 and 91 below revision 20.
const PerfBlockTable* pHwl8PerfTable(ULONG chip, ULONG revision);
const PerfBlockTable* pHwl8PerfTableOf(const DeviceRecord* device);

void vHwl8PerfWriteReg(DeviceRecord* device, ULONG reg, ULONG value);
// The value register of an instance's counter (value word w of the memory controller); 0 outside.
ULONG ulHwl8PerfValueReg(ULONG instance, ULONG counter, ULONG w = 0);

extern "C" {
HRESULT APIENTRY dHwl8PerfStateAlloc(DeviceRecord* device);
HRESULT APIENTRY dHwl8PerfCounterProgram(DeviceRecord* device, ULONG instance, ULONG counter, ULONG eventWord,
                                         const ULONG* options);
HRESULT APIENTRY dHwl8PerfCounterRead(DeviceRecord* device, ULONG instance, ULONG counter);
HRESULT APIENTRY dHwl8PerfCounterSample(DeviceRecord* device, const PerfBlockTable* table, ULONG addressLow,
                                        ULONG addressHigh);
HRESULT APIENTRY dHwl8PerfCounterCollect(DeviceRecord* device, const PerfBlockTable* table, ULONG arrayIndex,
                                         const ULONG* results);
HRESULT APIENTRY dHwl8PerfCounterGetTable(DeviceRecord* device, const PerfBlockTable** out);
HRESULT APIENTRY dHwl8PerfCounterControl(DeviceRecord* device, ULONG instance, ULONG counter);
HRESULT APIENTRY dHwl8PerfCounterStop(DeviceRecord* device, const PerfBlockTable* table);
}
// Fills slots 86 and 89 to 95.
struct HwlDispatchTable;
void vHwl8FillPerfSlots(HwlDispatchTable* table);
