// Family-8 performance counters (slots 86 to 95): the published tables, the register sequences of
// program, read, control and sample, collect, and what out-of-table input gets.
#include <algorithm>

#include <cstring>
#include <string>

#include "eng/eng_test.h"
#include "hwl8/perf_counters.h"
#include "hwl8_surface_fixture.h"
#include "hwl_perf_support.h"

namespace {
using namespace hwl8test;
using namespace perftest;

class Hwl8Perf : public Hwl8Surfaces {
 protected:
  // The base makes the device the helpers are built on, so it runs first. The counter state must
  // exist before a test asks the host for a record.
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    host = std::make_unique<PerfHost>(device.get());
    ASSERT_EQ(dHwl8PerfStateAlloc(device.get()), S_OK);
    reader = std::make_unique<PerfReader>(device.get());
  }
  // Releases in reverse: state and host go while the device they were made on still exists.
  void TearDown() override {
    dHwlPerfStateFree(device.get());
    host.reset();
    Hwl8Surfaces::TearDown();
  }
  // Selects the 116-instance table. Tests that use the second engine's instances, such as 72 or
  // 80, need this first, because the 69-instance table ends at 68.
  void TwoEngines() { device->ulChipFamily = 90, device->ulChipRevision = 19; }
  // Looks the table up on each call, so it follows a chip change made inside a test.
  const PerfBlockTable* Table() const { return pHwl8PerfTableOf(device.get()); }
  std::unique_ptr<PerfHost> host;
  std::unique_ptr<PerfReader> reader;
};

TEST_F(Hwl8Perf, TablesByChipAndTheirNameLists) {
  struct Case {
    ULONG chip, revision, instances;
  } cases[] = {{90, 19, 116}, {90, 20, 69}, {91, 0, 116}, {100, 5, 69}};
  // Family 90 changes tables between revisions 19 and 20, so both sides of that boundary are
  // tried.
  for (const Case& c : cases) EXPECT_EQ(pHwl8PerfTable(c.chip, c.revision)->ulInstances, c.instances) << c.chip;

  const PerfBlockTable* two = pHwl8PerfTable(90, 19);
  PerfLocation sc0, sc1, cb0, cb1, drm, mc;
  ASSERT_TRUE(bHwlPerfLocate(two, 11, &sc0) && bHwlPerfLocate(two, 70, &sc1));
  ASSERT_TRUE(bHwlPerfLocate(two, 21, &cb0) && bHwlPerfLocate(two, 79, &cb1));
  ASSERT_TRUE(bHwlPerfLocate(two, 0, &drm) && bHwlPerfLocate(two, 68, &mc));
  EXPECT_EQ(sc1.pBlock->ppszEventNames, sc0.pBlock->ppszEventNames) << "the second engine shares its twin's list";
  EXPECT_EQ(std::string(sc1.pBlock->pszName), "SC1");
  // Instance 21 is the second of its block, so the block starts at 20; instance 22 in the program
  // test therefore gets index 2.
  EXPECT_EQ(cb0.ulWithin, 1u);
  EXPECT_EQ(cb0.pBlock->ulEvents, 122u);
  EXPECT_EQ(cb1.pBlock->ulEvents, 123u);
  EXPECT_EQ(cb1.pBlock->ulInstanceWord, 4u | 4u << 8);
  // Entry 122 is the last of CB1's 123 names and has no counterpart among CB0's 122, so the two
  // blocks cannot share one list.
  EXPECT_EQ(std::string(cb1.pBlock->ppszEventNames[122]), "CB_WC_STALL_MA_BACKPRESSURE");
  EXPECT_EQ(std::string(drm.pBlock->ppszEventNames[63]), "DRM_63");
  EXPECT_EQ(std::string(mc.pBlock->ppszEventNames[4]), "04_ACTIVATION_WAIT");
  EXPECT_EQ(std::string(sc0.pBlock->ppszEventNames[0]), "SC_SRPS_WINDOW_VALID");
  EXPECT_EQ(std::string(sc0.pBlock->ppszEventNames[17]), "SC_EVENT_017");

  // Slot 93 publishes the chip's table, and nothing while the device has no counters.
  const PerfBlockTable* out = nullptr;
  EXPECT_EQ(dHwl8PerfCounterGetTable(device.get(), &out), S_OK);
  EXPECT_EQ(out, Table());
  device->Perf.bCountersAbsent = 1;
  // Cleared so that the pointer from the first call cannot remain; null afterwards means that no
  // table was handed out.
  out = nullptr;
  EXPECT_EQ(dHwl8PerfCounterGetTable(device.get(), &out), S_OK);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Hwl8Perf, ProgramWritesIndexSelectAndBroadcast) {
  ASSERT_EQ(dHwl8PerfCounterProgram(device.get(), 11, 2, 0xA5, nullptr), S_OK);
  reader->Read();
  // An indexed block takes three writes in this order: pick the instance, write the select, return
  // the index to broadcast. Without the last one, later register writes would still reach a single
  // instance.
  EXPECT_EQ(reader->writes, (std::vector<Write>{{8203, 0}, {8878, 0xA5}, {8203, 0xC0000000}}));
  EXPECT_EQ(pHwlPerfState(device.get())->ulIndexChanged, 1u);

  // The event word's bits 8-15 and 24-29 pass into the index; the 9-bit field keeps the rest.
  ASSERT_EQ(dHwl8PerfCounterProgram(device.get(), 11, 2, 0x3F00FF11, nullptr), S_OK);
  reader->Read();
  // The event splits into 0x3F00FF00 for the index and 0x11 for the select. The same index bits
  // also stay in the closing broadcast: 0xC0000000 | 0x3F00FF00 = 0xFF00FF00. Bit 8 belongs to the
  // index here, so the select is 0x11 and not 0x111.
  EXPECT_EQ(reader->writes, (std::vector<Write>{{8203, 0x3F00FF00}, {8878, 0x11}, {8203, 0xFF00FF00}}));

  // SQ takes the option bits; CB writes its second register 0; DRMDMA keeps the other counter's field.
  // Each program kicks the buffers first, so each is read on its own.
  const ULONG options[4] = {0x7F, 0, 0, 0};
  // The order of the steps matters. Instance 1 keeps both counters in register 13326: event 0x33
  // at bit 2 gives 0xCC, then event 1 at bit 10 adds 0x400, giving 0x4CC. The last row fails if
  // the row before it is dropped. For instance 13, options[0] lands above the event: 0x7F << 8 |
  // 0x22 = 0x7F22.
  struct Step {
    ULONG instance, counter, event;
    std::vector<Write> writes;
  } steps[] = {
      {13, 1, 0x22, {{8203, 0}, {9009, 0x7F22}, {8203, 0xC0000000}}},
      {22, 3, 0x71, {{8203, 2}, {9870, 0x71}, {9871, 0}, {8203, 0xC0000000}}},
      {1, 0, 0x33, {{13326, 0xCC}}},
      {1, 1, 0x01, {{13326, 0x4CC}}},
  };
  for (const Step& st : steps) {
    ASSERT_EQ(dHwl8PerfCounterProgram(device.get(), st.instance, st.counter, st.event, options), S_OK);
    reader->Read();
    EXPECT_EQ(reader->writes, st.writes) << st.instance;
  }
}

TEST_F(Hwl8Perf, InputOutsideThePublishedTableWritesNothing) {
  // Each row breaks one limit by the smallest step where it can: 116 entries end at instance 115,
  // and event 68 follows 67. The far instance guards against a bounds check that wraps.
  struct Case {
    const char* what;
    ULONG chip, revision, instance, counter, event;
  } cases[] = {
      {"instance past the table", 90, 19, 116, 0, 0},
      {"second engine on a one-engine chip", 90, 20, 70, 0, 0},
      {"counter past the block", 100, 0, 28, 2, 0},
      {"event past the block", 100, 0, 28, 0, 68},
      {"far instance", 100, 0, 0xFFFFFFFF, 0, 0},
  };
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip, device->ulChipRevision = c.revision;
    const ULONG submits = device->CmdBufs.ulSubmitCount;
    reader->Mark();
    EXPECT_EQ(dHwl8PerfCounterProgram(device.get(), c.instance, c.counter, c.event, nullptr), E_INVALIDARG) << c.what;
    // Read and control take no event, so the row whose only error is its event would be valid
    // input for them.
    if (c.event == 0) {
      EXPECT_EQ(dHwl8PerfCounterRead(device.get(), c.instance, c.counter), E_INVALIDARG) << c.what;
      EXPECT_EQ(dHwl8PerfCounterControl(device.get(), c.instance, c.counter), E_INVALIDARG) << c.what;
    }
    reader->Read();
    EXPECT_TRUE(reader->writes.empty() && reader->events.empty()) << c.what;
    EXPECT_EQ(device->CmdBufs.ulSubmitCount, submits) << c.what << ": not even a kick";
  }
  // A table that is not the chip's is refused by the table slots.
  const PerfBlockTable* other = pHwl8PerfTable(90, 19);
  EXPECT_EQ(dHwl8PerfCounterSample(device.get(), other, 0x1000, 0), E_INVALIDARG);
  EXPECT_EQ(dHwl8PerfCounterCollect(device.get(), nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(dHwl8PerfCounterStop(device.get(), other), E_INVALIDARG);
}

TEST_F(Hwl8Perf, ReadNowSequenceAndMemoryChannels) {
  host->window[8882] = 1234;  // SC value register of counter 1
  ASSERT_EQ(dHwl8PerfCounterRead(device.get(), 11, 1), S_OK);
  reader->Read();
  // The value read from the window is stored in the counter's record, which is where callers find
  // it.
  EXPECT_EQ(host->Record(11, 1).ulLastValue, 1234u);
  EXPECT_EQ(reader->writes, (std::vector<Write>{{8703, 0x402}, {8203, 0}, {8203, 0xC0000000}}));
  EXPECT_EQ(reader->events, (std::vector<ULONG>{24, 27, 23}));

  // The memory controller sums both registers of four channels.
  host->window[2683] = 5, host->window[2684] = 7;
  ASSERT_EQ(dHwl8PerfCounterRead(device.get(), HWL8_PERF_MC_INSTANCE, 1), S_OK);
  reader->Read();
  // The window answers the same for every channel, so the sum is 4 x (5 + 7) = 48.
  EXPECT_EQ(host->Record(HWL8_PERF_MC_INSTANCE, 1).ulLastValue, 48u);
  EXPECT_EQ(reader->Regs(), (std::vector<ULONG>{8703, 2048, 2048, 2048, 2048, 8203}));
  // Entry 0 is the write to 8703, so entry 4 is the last of the four writes to 2048.
  EXPECT_EQ(reader->writes[4].second, 63u);

  // Direct mode writes through the register window instead of the command buffer.
  device->Perf.bDirectRegisters = 1;
  ASSERT_EQ(dHwl8PerfCounterProgram(device.get(), 10, 3, 0x42, nullptr), S_OK);
  reader->Read();
  EXPECT_TRUE(reader->writes.empty());
  // Instance 10 has one select register per counter, starting at 8840, so counter 3 is at 8843.
  EXPECT_EQ(host->window[8843], 0x42u);
}

TEST_F(Hwl8Perf, ControlRowsAndStop) {
  TwoEngines();
  // Gives the shared register a known content: event 1 at bit 2 is the 4 found in both 0x206 and
  // 0x105 below, which shows that control keeps the programmed event.
  ASSERT_EQ(dHwl8PerfCounterProgram(device.get(), 1, 0, 0x01, nullptr), S_OK);
  reader->Read();
  struct Case {
    ULONG instance, counter;
    std::vector<Write> writes;
  } cases[] = {
      {0, 0, {{5482, 0}, {5482, 1}}},
      {1, 1, {{13326, 0x206}, {13326, 0x105}}},
      {72, 3, {{8998, 0}}},
      {HWL8_PERF_MC_INSTANCE, 0, {{2679, 0x7FFFFFFF}, {2679, 0xBFFFFFFF}}},
      {80, 2, {{9876, 0}, {9877, 0}}},
      {40, 0, {{8703, 0}, {8703, 1}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(dHwl8PerfCounterControl(device.get(), c.instance, c.counter), S_OK);
    reader->Read();
    EXPECT_EQ(reader->writes, c.writes) << c.instance;
  }
  // Stop goes by the records' modes. Only these two have one, so instance 1, though programmed
  // above, gets no write. The active ones get the same writes as control, in table order.
  host->Record(0, 1).ulMode = PERF_MODE_TOTALS;
  host->Record(72, 3).ulMode = PERF_MODE_SAMPLES;
  ASSERT_EQ(dHwl8PerfCounterStop(device.get(), Table()), S_OK);
  reader->Read();
  EXPECT_EQ(reader->writes, (std::vector<Write>{{5482, 0}, {5482, 1}, {8998, 0}}));
}

TEST_F(Hwl8Perf, SampleCopiesConsecutiveDwordsOnOneGpu) {
  host->Record(4, 1).ulMode = PERF_MODE_TOTALS;
  host->Record(11, 0).ulMode = PERF_MODE_TOTALS;
  host->Record(67, 3).ulMode = PERF_MODE_SAMPLES;
  device->Perf.hResults = 0x77;
  // With less room than 4 x 17 dwords left, a fresh buffer is begun first.
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  vHwlPerfEmitEvent(cb, HWL_PERF_EVENT_END);  // any defined event: work in the buffer
  const ULONG submits = device->CmdBufs.ulSubmitCount;
  // Room for the control write and two events only; the rest is filled with type-2 fillers so the
  // submitted buffer holds nothing unwritten.
  const ULONG gap = cb->ulLeft - (67 + 5);
  ULONG* filler = pCmdBufReserveDwords(cb, gap);
  ASSERT_NE(filler, nullptr);
  std::fill(filler, filler + gap, 0x80000000u);
  recorder.StandIn(0x1FFFFFFF8, 16);  // results across the 4 GiB line
  // The address comes as low and high dwords. Each copy moves on by 4 bytes, so the third, at
  // 0x1FFFFFFF8 + 8, crosses into the next high dword.
  ASSERT_EQ(dHwl8PerfCounterSample(device.get(), Table(), 0xFFFFFFF8, 0x1), S_OK);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, submits + 1);
  reader->Read();
  ASSERT_EQ(reader->copies.size(), 3u);
  EXPECT_EQ(reader->copies[0].source, 944u);
  EXPECT_EQ(reader->copies[0].address, 0x1FFFFFFF8ull);
  EXPECT_EQ(reader->copies[1].source, 8880u);
  EXPECT_EQ(reader->copies[1].address, 0x1FFFFFFFCull);
  EXPECT_EQ(reader->copies[2].source, 8786u);
  EXPECT_EQ(reader->copies[2].address, 0x200000000ull) << "the carry goes into the high dword";
  EXPECT_EQ(reader->copies[2].predicate, 0u);
  // SC is indexed: index, copy, broadcast around its copy.
  EXPECT_EQ(reader->Regs(), (std::vector<ULONG>{8203, 8203}));
  EXPECT_EQ(reader->events.back(), 23u);
}

TEST_F(Hwl8Perf, SampleOnTwoGpusFollowsTheMaskOnTop) {
  device->ulGpuCount = 2;
  // GPU 1's results start ten strides on: 0x1000 + 10 x 0x100 = 0x1A00. The predicate names the
  // GPU by bit 24 or 25.
  device->Perf.ulSampleStride = 0x100;
  host->Record(5, 0).ulMode = PERF_MODE_TOTALS;
  host->Record(5, 1).ulMode = PERF_MODE_TOTALS;
  recorder.StandIn(0x1000, 0x1000);
  struct Case {
    const char* what;
    ULONG mode, mask;
    std::vector<ULONG> predicates;
    std::vector<ULONGLONG> addresses;
  } cases[] = {
      {"both GPUs", 1, 3, {0x01000006, 0x02000006, 0x01000006, 0x02000006}, {0x1000, 0x1A00, 0x1004, 0x1A04}},
      {"second GPU only", 1, 2, {0x02000006, 0x02000006}, {0x1A00, 0x1A04}},
      {"no multi-GPU mode", 0, 3, {0x01000006, 0x01000006}, {0x1000, 0x1004}},
      {"top of stack 0", 1, 0, {0x01000006, 0x01000006}, {0x1000, 0x1004}},
  };
  for (const Case& c : cases) {
    device->ulAfrMode = c.mode;
    // Depth 0 makes entry 0 the top of the stack, the one that sample looks at.
    device->MaskStack.lDepth = 0;
    device->MaskStack.aulEntry[0] = c.mask;
    reader->Mark();
    ASSERT_EQ(dHwl8PerfCounterSample(device.get(), Table(), 0x1000, 0), S_OK);
    reader->Read();
    std::vector<ULONG> predicates;
    std::vector<ULONGLONG> addresses;
    for (const Copy& k : reader->copies) predicates.push_back(k.predicate), addresses.push_back(k.address);
    EXPECT_EQ(predicates, c.predicates) << c.what;
    EXPECT_EQ(addresses, c.addresses) << c.what;
  }
  device->ulAfrMode = 0;
  device->ulGpuCount = 1;
}

TEST_F(Hwl8Perf, CollectIntoTotalsAndSampleArrays) {
  device->ulGpuCount = 2;
  device->Perf.ulSampleStride = 8;    // GPU 1's values 80 bytes on
  device->Perf.ulArrayStride = 40;    // GPU 1's samples 10 entries on
  PerfCounterRecord& total = host->Record(4, 0);
  total.ulMode = PERF_MODE_TOTALS;
  // Adding 2 to this must carry past 32 bits, giving 0x100000001.
  total.aullTotal[0] = 0xFFFFFFFF;
  ULONG samples[20] = {};
  PerfCounterRecord& mc = host->Record(HWL8_PERF_MC_INSTANCE, 0);
  mc.ulMode = PERF_MODE_SAMPLES;
  mc.pulSamples = samples;
  ULONG results[40] = {};
  // Results are packed in table order: one dword for instance 4, then eight for the memory
  // controller. GPU 1 repeats that 80 bytes, or 20 dwords, later.
  results[0] = 2, results[20] = 9;  // SRBM on GPU 0 and GPU 1
  for (ULONG w = 0; w < 8; ++w) results[1 + w] = w + 1, results[21 + w] = 100;
  ASSERT_EQ(dHwl8PerfCounterCollect(device.get(), Table(), 3, results), S_OK);
  EXPECT_EQ(total.aullTotal[0], 0x100000001ull);
  EXPECT_EQ(total.aullTotal[1], 9u);
  // Sample index 3 picks the entry: 1 + 2 + ... + 8 = 36 goes to samples[3], and GPU 1's 8 x 100
  // goes ten entries on, to samples[13].
  EXPECT_EQ(samples[3], 36u) << "the memory controller's eight words add up";
  EXPECT_EQ(samples[13], 800u);
  device->ulGpuCount = 1;
}

TEST_F(Hwl8Perf, StateAllocFailsCleanlyAndFreeReleases) {
  dHwlPerfStateFree(device.get());
  EXPECT_EQ(device->Perf.pState, nullptr);
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwl8PerfStateAlloc(device.get()), E_OUTOFMEMORY);
  // Must come before the allocation at the end of the test, which is expected to succeed.
  EngTestClearAllocationFailure();
  EXPECT_EQ(device->Perf.pState, nullptr);
  // Without state the slots still write (no shadow is kept).
  reader->Mark();
  EXPECT_EQ(dHwl8PerfCounterProgram(device.get(), 10, 0, 0x12, nullptr), S_OK);
  reader->Read();
  EXPECT_EQ(reader->writes, (std::vector<Write>{{8840, 0x12}}));
  // Allocates again, so TearDown has a state to free as in the other tests.
  EXPECT_EQ(dHwl8PerfStateAlloc(device.get()), S_OK);
  EXPECT_EQ(device->Perf.cjState, HWL8_PERF_STATE_BYTES);
}

}  // namespace
