// Family-6 performance counters (slots 86 to 95): the three tables, the select, index and value
// registers by chip, the type-0 register writes, the software counters and the sample's index writes.
#include <string>

#include "eng/eng_test.h"
#include "hwl6/perf_counters.h"
#include "hwl6_slots_fixture.h"
#include "hwl_perf_support.h"

namespace {
using namespace hwl6test;
using namespace perftest;

// Runs each test against a fresh performance-counter state on the base fixture's device. PerfHost
// supplies the register window and the per-counter records, and PerfReader decodes what the calls
// put into the command buffer. Tests follow one pattern: choose a chip, make a call, Read(), then
// compare. A Read() sees only what was written since the previous Mark() or Read(), so a skipped
// Read() leaves earlier writes mixed into the next comparison.
class Hwl6Perf : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    host = std::make_unique<PerfHost>(device.get());
    ASSERT_EQ(dHwl6PerfStateAlloc(device.get()), S_OK);
    reader = std::make_unique<PerfReader>(device.get());
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the counter state goes while the host and the
    // device still exist.
    dHwlPerfStateFree(device.get());
    host.reset();
    Hwl6Slots::TearDown();
  }
  // May be called in mid-test without remaking the state, because tables and registers are chosen
  // from these two fields at each call.
  void Chip(ULONG chip, ULONG revision) { device->ulChipFamily = chip, device->ulChipRevision = revision; }
  // Looks the table up by the device's present chip, so call it after Chip().
  const PerfBlockTable* Table() const { return pHwl6PerfTableOf(device.get()); }
  std::unique_ptr<PerfHost> host;
  std::unique_ptr<PerfReader> reader;
};

TEST_F(Hwl6Perf, TablesByChip) {
  struct Case {
    ULONG chip, instances, sqCounters;
  } cases[] = {{81, 63, 8}, {70, 26, 8}, {72, 26, 4}, {85, 26, 4}};
  // The SQ counter count does not follow the instance count: chips 70 and 72 both have 26
  // instances, yet 8 and 4 SQ counters.
  for (const Case& c : cases) {
    const PerfBlockTable* t = pHwl6PerfTable(c.chip);
    PerfLocation sq;
    EXPECT_EQ(t->ulInstances, c.instances) << c.chip;
    ASSERT_TRUE(bHwlPerfLocate(t, 14, &sq));
    EXPECT_EQ(sq.pBlock->ulCounters, c.sqCounters) << c.chip;
  }
  PerfLocation td, soft, blank;
  ASSERT_TRUE(bHwlPerfLocate(pHwl6PerfTable(81), 30, &td));
  ASSERT_TRUE(bHwlPerfLocate(pHwl6PerfTable(81), HWL6_PERF_SOFT_INSTANCE, &soft));
  ASSERT_TRUE(bHwlPerfLocate(pHwl6PerfTable(81), 20, &blank));
  EXPECT_EQ(td.pBlock->ulInstanceWord, 9u | 1u << 8);
  // Instance 30 is at position 4 of its block, so the block starts at instance 26, the first
  // number that the 26-instance tables lack.
  EXPECT_EQ(td.ulWithin, 4u);
  EXPECT_EQ(std::string(soft.pBlock->ppszEventNames[4]), "04_CMD_BUFFER_FRAME_LOAD");
  EXPECT_EQ(std::string(blank.pBlock->pszName), "");
  EXPECT_FALSE(bHwlPerfInTable(pHwl6PerfTable(81), 20, 0, 0, TRUE)) << "the blank block offers no event";
}

TEST_F(Hwl6Perf, RegisterRulesByChip) {
  // On the late chip an instance is picked by an index write ahead of the event. Instance 30 has
  // position 4 and is programmed with index 5; the read puts the same 5 in the upper half, 5 << 16
  // = 0x50000. The early TA and SMX rows need no index write. SMX takes its event one bit up, so 5
  // arrives as 0x0A.
  struct Case {
    const char* what;
    ULONG chip, revision, instance, counter, event;
    std::vector<Write> program, read;
  } cases[] = {
      {"early TA", 72, 0, 17, 1, 0x21, {{9571, 0x21}}, {{8703, 0x402}}},
      {"late TD", 81, 5, 30, 0, 0x07, {{9508, 5}, {9516, 7}}, {{8703, 0x402}, {9508, 0x50000}}},
      {"late CB", 81, 5, 61, 3, 0x09, {{9863, 0x10002}, {9867, 9}}, {{8703, 0x402}, {9863, 2}}},
      {"late TCC", 81, 5, 52, 1, 0x03, {{9632, 1}, {9643, 3}, {9632, 0x80000000}}, {{8703, 0x402}, {9633, 1}}},
      {"SMX", 72, 0, 11, 2, 0x05, {{10434, 0x0A}}, {{8703, 0x402}}},
      {"SQ", 70, 0, 14, 5, 0x33, {{0, 0xA239}, {1, 1}, {9013, 0x533}}, {{8703, 0x402}}},
  };
  const ULONG options[4] = {1, 0, 1, 0};
  for (const Case& c : cases) {
    Chip(c.chip, c.revision);
    reader->Mark();
    ASSERT_EQ(dHwl6PerfCounterProgram(device.get(), c.instance, c.counter, c.event, options), S_OK) << c.what;
    // Takes the programming writes out of the way, so that the Read() after the counter read
    // returns only that call's packets.
    reader->Read();
    EXPECT_EQ(reader->writes, c.program) << c.what;
    ASSERT_EQ(dHwl6PerfCounterRead(device.get(), c.instance, c.counter), S_OK) << c.what;
    reader->Read();
    EXPECT_EQ(reader->writes, c.read) << c.what;
    // The same three events in the same order accompany the read of every block in the list.
    EXPECT_EQ(reader->events, (std::vector<ULONG>{24, 27, 23})) << c.what;
  }
  // The value registers the reads see.
  Chip(72, 0);
  EXPECT_EQ(ulHwl6PerfValueReg(device.get(), 17, 1, 0), 9573u);
  // Puts a value in the register window at the address just checked; the read must bring it back
  // into the counter's record.
  host->window[9573] = 77;
  ASSERT_EQ(dHwl6PerfCounterRead(device.get(), 17, 1), S_OK);
  EXPECT_EQ(host->Record(17, 1).ulLastValue, 77u);
  Chip(81, 5);
  EXPECT_EQ(ulHwl6PerfValueReg(device.get(), 30, 0, 0), 9518u);
  EXPECT_EQ(ulHwl6PerfValueReg(device.get(), 61, 3, 0), 9874u);
  // Value words lie two to a counter: from 2681, counter 1 word 1 is 2681 + 2 * 1 + 1 = 2684.
  EXPECT_EQ(ulHwl6PerfValueReg(device.get(), HWL6_PERF_MC_INSTANCE, 1, 1), 2684u);
  // The software instance has no hardware register, and 63 is the first instance past chip 81's
  // table; both give register 0.
  EXPECT_EQ(ulHwl6PerfValueReg(device.get(), HWL6_PERF_SOFT_INSTANCE, 0, 0), 0u);
  EXPECT_EQ(ulHwl6PerfValueReg(device.get(), 63, 0, 0), 0u);
  // Out of the table: nothing at all.
  reader->Mark();
  EXPECT_EQ(dHwl6PerfCounterProgram(device.get(), 63, 0, 0, nullptr), E_INVALIDARG);
  // Instance 61 has counters 0 to 3, so 4 is the first one refused.
  EXPECT_EQ(dHwl6PerfCounterRead(device.get(), 61, 4), E_INVALIDARG);
  EXPECT_EQ(dHwl6PerfCounterControl(device.get(), 70, 0), E_INVALIDARG);
  // The table of chip 72 ends at instance 25, so instance 30, valid on chip 81 above, is refused
  // here. Event 35 is likewise the first past GRBM's 0 to 34.
  Chip(72, 0);
  EXPECT_EQ(dHwl6PerfCounterProgram(device.get(), 30, 0, 0, nullptr), E_INVALIDARG) << "only chip 81 has it";
  EXPECT_EQ(dHwl6PerfCounterProgram(device.get(), 4, 0, 35, nullptr), E_INVALIDARG) << "GRBM has 35 events here";
  // One Read() covers all the refused calls since the Mark(): arguments must be checked before the
  // first packet or event is written.
  reader->Read();
  EXPECT_TRUE(reader->writes.empty() && reader->events.empty());
}

TEST_F(Hwl6Perf, WritesAreTypeZeroPacketsOrDirect) {
  ASSERT_EQ(dHwl6PerfCounterProgram(device.get(), 9, 2, 0x1234, nullptr), S_OK);
  const CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  // pulCur points past the last word written, so the packet is at -2 and -1. A type-0 header has
  // zero in its top two bits and a count field of zero for one value, which leaves just the
  // register number, 8842.
  EXPECT_EQ(cb->pulCur[-2], 8842u) << "the header is the register number";
  EXPECT_EQ(cb->pulCur[-1], 0x1234u) << "a whole-word block takes the whole event word";
  // From here on register writes go to the window at once and the command buffer gets nothing, so
  // the result is checked in the window.
  device->Perf.bDirectRegisters = 1;
  reader->Mark();
  ASSERT_EQ(dHwl6PerfCounterControl(device.get(), 22, 0), S_OK);
  reader->Read();
  EXPECT_TRUE(reader->writes.empty());
  EXPECT_EQ(host->window[3977], 0u) << "the pulse ends on the shadow word";
}

TEST_F(Hwl6Perf, ControlRows) {
  Chip(81, 5);
  // Gives IH's shared control word some bits that belong to another counter: 3 << 10 = 0xC00. The
  // reset of counter 0 below must keep them, so it writes 0xC00 | 0x202 = 0xE02 and then 0xC00
  // again.
  ASSERT_EQ(dHwl6PerfCounterProgram(device.get(), 22, 1, 0x03, nullptr), S_OK);  // IH counter 1: bits 10-14
  reader->Read();
  // Blocks reset in different ways. Some pulse one register with two writes, MC swaps its top two
  // bits between two writes, and instance 60 zeroes both value words of its four counters, 9868 to
  // 9875. The software instance has no register and writes nothing.
  struct Case {
    ULONG instance, counter;
    std::vector<Write> writes;
  } cases[] = {
      {5, 1, {{946, 0}, {946, 1}}},
      {22, 0, {{3977, 0xE02}, {3977, 0xC00}}},
      {HWL6_PERF_MC_INSTANCE, 0, {{2679, 0x7FFFFFFF}, {2679, 0xBFFFFFFF}}},
      {HWL6_PERF_SOFT_INSTANCE, 0, {}},
      {21, 1, {{9996, 0}}},
      {60, 0, {{9868, 0}, {9869, 0}, {9870, 0}, {9871, 0}, {9872, 0}, {9873, 0}, {9874, 0}, {9875, 0}}},
      {0, 0, {{8703, 0}, {8703, 1}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(dHwl6PerfCounterControl(device.get(), c.instance, c.counter), S_OK);
    reader->Read();
    EXPECT_EQ(reader->writes, c.writes) << c.instance;
  }
  Chip(72, 0);
  ASSERT_EQ(dHwl6PerfCounterControl(device.get(), HWL6_PERF_MC_INSTANCE, 1), S_OK);
  reader->Read();
  // Only the register numbers are compared: the early chip does the same pair of writes at 2591
  // instead of 2679.
  EXPECT_EQ(reader->Regs(), (std::vector<ULONG>{2591, 2591}));
}

TEST_F(Hwl6Perf, FragmentCodesAndSubmissionCounter) {
  ULONG counts[4] = {};
  // The word is read as eight 4-bit codes. 0x95 holds 5, 9 and six zeros; the zeros go to the
  // first count, 5 and 9 to the second.
  const ULONG word = 0x00000095;
  vHwl6CountFragmentCodes(&word, 1, counts);
  EXPECT_EQ(counts[0], 6u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2] + counts[3], 0u);
  // Together the two words hold each 4-bit value once. The counts sum to 5 + 9 = 14, so two of the
  // sixteen values are not counted at all.
  const ULONG mixed[2] = {0x76543210, 0xFEDCBA98};
  ULONG all[4] = {};
  vHwl6CountFragmentCodes(mixed, 2, all);
  EXPECT_EQ(all[0], 5u) << "0, 1, 4, 8 and 12";
  EXPECT_EQ(all[1] + all[2] + all[3], 9u);

  PerfCounterRecord& load = host->Record(HWL6_PERF_SOFT_INSTANCE, 0);
  // Event 4 of the software block is the command-buffer load event named in TablesByChip; the
  // record needs it as well as the programming call.
  load.ulEvent = 4;
  ASSERT_EQ(dHwl6PerfCounterProgram(device.get(), HWL6_PERF_SOFT_INSTANCE, 0, 4, nullptr), S_OK);
  // Read once before the submissions, so that the second read reports the three made in between.
  ASSERT_EQ(dHwl6PerfCounterRead(device.get(), HWL6_PERF_SOFT_INSTANCE, 0), S_OK);
  for (int i = 0; i < 3; ++i) {
    vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_END);  // any defined event: work to submit
    vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  }
  ASSERT_EQ(dHwl6PerfCounterRead(device.get(), HWL6_PERF_SOFT_INSTANCE, 0), S_OK);
  EXPECT_EQ(load.ulLastValue, 3u);
}

TEST_F(Hwl6Perf, SampleWritesReadIndexOnceAndSoftValuesOnTheCpu) {
  Chip(81, 5);
  host->Record(30, 0).ulMode = PERF_MODE_TOTALS;
  // Counters 1 and 3 of instance 41 are both on, so that the sample can show one index write
  // serving two copies.
  host->Record(41, 1).ulMode = PERF_MODE_TOTALS;
  host->Record(41, 3).ulMode = PERF_MODE_TOTALS;
  PerfCounterRecord& soft = host->Record(HWL6_PERF_SOFT_INSTANCE, 1);
  soft.ulMode = PERF_MODE_TOTALS;
  soft.ulEvent = 4;
  std::vector<ULONG> results(16, 0xEEEEEEEE);
  device->Perf.ullResultsGpu = 0x40000;
  recorder.StandIn(0x40000, 0x1000);
  // The CPU pointer and the GPU address 0x40000 name the same 16-dword buffer. Copies by the GPU
  // are only recorded here, so dword 1 keeps its fill pattern while dword 0 changes.
  device->Perf.pbResultsCpu = reinterpret_cast<BYTE*>(results.data());
  device->Perf.ulResultsBytes = 64;
  reader->Mark();
  ASSERT_EQ(dHwl6PerfCounterSample(device.get(), Table(), 0x40000, 0), S_OK);
  reader->Read();
  EXPECT_EQ(reader->writes, (std::vector<Write>{{8703, 0x402}, {9508, 0x50000}, {9602, 0}}));
  ASSERT_EQ(reader->copies.size(), 3u);
  EXPECT_EQ(reader->copies[0].source, 9518u);
  EXPECT_EQ(reader->copies[0].address, 0x40004u) << "the software counter took the first dword";
  EXPECT_EQ(reader->copies[1].source, 9614u);
  EXPECT_EQ(reader->copies[2].source, 9620u);
  EXPECT_EQ(reader->copies[2].address, 0x4000Cu);
  EXPECT_NE(results[0], 0xEEEEEEEEu) << "written by the CPU";
  EXPECT_EQ(results[1], 0xEEEEEEEEu);
  // The vector ends with the test body, before TearDown runs, so the device must not keep a
  // pointer into it.
  device->Perf.pbResultsCpu = nullptr;
}

// The memory-channel select before each of MC's eight value words: (w << 3) | 0xF on the late
// chips, (w << 4) | 0x1F on the early ones, on both as a type-0 write (register 2048 lies below
// config space, where SET_CONFIG_REG cannot reach).
TEST_F(Hwl6Perf, SampledMemoryChannelsAreSelectedByTypeZeroWritesOnEveryChip) {
  for (const ULONG chip : {81u, 72u}) {
    Chip(chip, 5);
    host->Record(HWL6_PERF_MC_INSTANCE, 0).ulMode = PERF_MODE_TOTALS;
    reader->Mark();
    recorder.StandIn(0x40000, 0x1000);
    ASSERT_EQ(dHwl6PerfCounterSample(device.get(), Table(), 0x40000, 0), S_OK);
    reader->Read();
    std::vector<ULONG> selects;
    for (const Write& w : reader->writes)
      if (w.first == HWL_PERF_MC_SELECT_REG) selects.push_back(w.second);
    ASSERT_EQ(selects.size(), 8u) << chip;
    // Words go in pairs, because the fixed low bits swallow the lowest bit of w. On chip 81, words
    // 2 and 3 both select 0x1F; on chip 72 both select 0x3F. The copies then alternate between the
    // two value registers of that selection.
    for (ULONG w = 0; w < 8; ++w) EXPECT_EQ(selects[w], chip == 81 ? (w << 3 | 0xF) : (w << 4 | 0x1F)) << chip << " word " << w;
    for (ULONG r : reader->configRegs) EXPECT_NE(r, HWL_PERF_MC_SELECT_REG) << chip;
    ASSERT_EQ(reader->copies.size(), 8u);
    const ULONG base = chip == 81 ? 2681 : 2585;
    for (ULONG w = 0; w < 8; ++w) EXPECT_EQ(reader->copies[w].source, base + (w & 1)) << chip << " word " << w;
    host->Record(HWL6_PERF_MC_INSTANCE, 0).ulMode = PERF_MODE_OFF;
  }
}

// Slot 86 on an empty pool answers E_OUTOFMEMORY and keeps nothing; slot 87 frees the state it made.
TEST_F(Hwl6Perf, StateAllocFailsCleanlyAndFreeReleases) {
  constexpr ULONG kTag = MakePoolTag("DZYN");
  // SetUp has already made a state; it goes first, so that the baseline count below does not
  // include it.
  dHwlPerfStateFree(device.get());
  const size_t live = EngTestLiveAllocations(kTag);
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwl6PerfStateAlloc(device.get()), E_OUTOFMEMORY);
  EngTestClearAllocationFailure();
  EXPECT_EQ(device->Perf.pState, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), live);
  ASSERT_EQ(dHwl6PerfStateAlloc(device.get()), S_OK);
  EXPECT_EQ(device->Perf.cjState, HWL6_PERF_STATE_BYTES);
  EXPECT_EQ(EngTestLiveAllocations(kTag), live + 1);
  // TearDown frees once more after this, so the free must accept a device whose state pointer is
  // already null.
  dHwlPerfStateFree(device.get());
  EXPECT_EQ(device->Perf.pState, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), live);
}

}  // namespace
