// The counter tests' reader of what a slot put into the device's current command buffer since a mark:
// register writes (config-register packets and one-register type-0 packets) in order, events, copies
// and predicates, with the registers a read sees answered from a host window.
#pragma once
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/device_record.h"
#include "hwl/packets.h"
#include "hwl/perf_counters.h"

namespace perftest {

using Write = std::pair<ULONG, ULONG>;  // (register, value)
struct Copy {
  ULONG source;
  ULONGLONG address;
  ULONG predicate;  // the PRED_EXEC select word before it, 0 for none
};

struct PerfReader {
  explicit PerfReader(DeviceRecord* d) : device(d) { Mark(); }
  void Mark() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    from = cb && cb->pulCur ? cb->pulCur : nullptr;
    storage = cb ? cb->Desc.pulStorage : nullptr;
    submits = device->CmdBufs.ulSubmitCount;
  }
  // Everything written since the mark (from the buffer's start when a fresh one was begun).
  void Read() {
    writes.clear(), events.clear(), copies.clear(), order.clear(), configRegs.clear();
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    if (!cb || !cb->pulCur) return;
    if (!from || submits != device->CmdBufs.ulSubmitCount || storage != cb->Desc.pulStorage || from > cb->pulCur)
      from = cb->Desc.pulStorage;
    ULONG predicate = 0;
    for (const ULONG* p = from; p < cb->pulCur;) {
      if (p[0] >> 30 == 0) {  // type 0: register number, then count + 1 values
        const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1;
        for (ULONG k = 0; k < n; ++k) writes.push_back({(p[0] & 0xFFFF) + k, p[1 + k]}), order.push_back('w');
        p += n + 1;
        continue;
      }
      ASSERT_EQ(p[0] >> 30, 3u);
      const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1, op = (p[0] >> 8) & 0xFF;
      if (op == PKT3_SET_CONFIG_REG)
        for (ULONG k = 1; k < n; ++k) {
          writes.push_back({p[1] + CONFIG_REG_BASE + k - 1, p[1 + k]}), order.push_back('w');
          configRegs.push_back(p[1] + CONFIG_REG_BASE + k - 1);
        }
      if (op == PKT3_EVENT_WRITE) events.push_back(p[1]), order.push_back('e');
      if (op == PKT3_PRED_EXEC) predicate = p[1];
      if (op == PKT3_COPY_DW) {
        EXPECT_EQ(p[1], 2u) << "register to memory";
        copies.push_back({p[2], static_cast<ULONGLONG>(p[5]) << 32 | p[4], predicate}), order.push_back('c');
        predicate = 0;
      }
      p += n + 1;
    }
    Mark();
  }
  std::vector<ULONG> Regs() const {
    std::vector<ULONG> r;
    for (const Write& w : writes) r.push_back(w.first);
    return r;
  }
  DeviceRecord* device;
  const ULONG* from = nullptr;
  const ULONG* storage = nullptr;
  ULONG submits = 0;
  std::vector<Write> writes;
  std::vector<ULONG> events;
  std::vector<Copy> copies;
  std::vector<char> order;  // w(rite), e(vent), c(opy) in stream order
  std::vector<ULONG> configRegs;  // the registers of `writes` that came through SET_CONFIG_REG
};

// Counter records and a register window for the device.
struct PerfHost {
  explicit PerfHost(DeviceRecord* d) : device(d) {
    device->Perf.pRecords = records.data();
    device->Perf.ulRecordInstances = 116;
    device->Regs.pulWindow = window.data();
    device->Regs.ulWindowWords = static_cast<ULONG>(window.size());
  }
  ~PerfHost() {
    device->Perf.pRecords = nullptr;
    device->Perf.ulRecordInstances = 0;
    device->Regs.pulWindow = nullptr;
    device->Regs.ulWindowWords = 0;
  }
  PerfCounterRecord& Record(ULONG instance, ULONG counter) { return records[instance * PERF_MAX_COUNTERS + counter]; }
  DeviceRecord* device;
  std::vector<PerfCounterRecord> records = std::vector<PerfCounterRecord>(116 * PERF_MAX_COUNTERS);
  std::vector<ULONG> window = std::vector<ULONG>(16384);
};

}  // namespace perftest
