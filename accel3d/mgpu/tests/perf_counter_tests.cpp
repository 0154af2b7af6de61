// The capture's hardware-counter records over a fake layer table: programming, per-frame sampling read
// directly or through the results ring, and the reply's counter sections.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hwl/perf_counters.h"
#include "memory_fixture.h"
#include "mgpu/stats.h"

namespace memtest {
namespace {

// Instance 0 is block "A" (two counters, four named events); instances 1 and 2 block "B" (one counter,
// no event list).
const char* const kEventsA[] = {"A_ZERO", "A_ONE", "A_TWO", "A_THREE"};
const PerfBlockDesc kBlockA{"A", 1, 4, 2, kEventsA};
const PerfBlockDesc kBlockB{"B", 2, 0, 1, nullptr};
const PerfBlockDesc* const kBlocks[] = {&kBlockA, &kBlockB};
const PerfBlockTable kTable{3, kBlocks};

struct Layer {
  std::vector<std::vector<ULONG>> calls;  // slot, then its arguments
  ULONG nextValue = 100;
  bool skipWrite = false;  // slot 91 leaves its slot unwritten once
};
Layer* g_layer = nullptr;

HRESULT APIENTRY GetTable(DeviceRecord*, const PerfBlockTable** out) {
  *out = &kTable;
  return S_OK;
}
HRESULT APIENTRY Program(DeviceRecord*, ULONG i, ULONG c, ULONG event, const ULONG* options) {
  g_layer->calls.push_back({89, i, c, event, options[0]});
  return S_OK;
}
HRESULT APIENTRY Read(DeviceRecord* device, ULONG i, ULONG c) {
  g_layer->calls.push_back({90, i, c});
  pHwlPerfRecord(device, i, c)->ulLastValue = g_layer->nextValue++;
  return S_OK;
}
HRESULT APIENTRY Control(DeviceRecord*, ULONG i, ULONG c) {
  g_layer->calls.push_back({94, i, c});
  return S_OK;
}
HRESULT APIENTRY Stop(DeviceRecord*, const PerfBlockTable*) {
  g_layer->calls.push_back({95});
  return S_OK;
}
// The GPU's part: one word per counter in use at the slot's address.
HRESULT APIENTRY Sample(DeviceRecord* device, const PerfBlockTable* table, ULONG low, ULONG high) {
  g_layer->calls.push_back({91, low, high});
  if (g_layer->skipWrite) {
    g_layer->skipWrite = false;
    return S_OK;
  }
  const ULONGLONG at = (ULONGLONG{high} << 32 | low) - device->Perf.ullResultsGpu;
  auto* words = reinterpret_cast<ULONG*>(device->Perf.pbResultsCpu + at);
  for (ULONG k = 0; k < ulHwlPerfCountersInUse(device, table); ++k) words[k] = g_layer->nextValue++;
  return S_OK;
}
HRESULT APIENTRY Collect(DeviceRecord* device, const PerfBlockTable* table, ULONG index, const ULONG* results) {
  g_layer->calls.push_back({92, index});
  vHwlPerfCollect(device, table, index, results, nullptr);
  return S_OK;
}

// Under alternate frames only the GPU whose turn it is (the top mask's) writes its part of the slot;
// GPU g's part lies g x 10 regions on.
HRESULT APIENTRY SampleOnTurn(DeviceRecord* device, const PerfBlockTable* table, ULONG low, ULONG high) {
  g_layer->calls.push_back({91, low, high});
  const GpuMaskStack& m = device->MaskStack;
  const ULONG top = m.lDepth >= 0 ? m.aulEntry[m.lDepth] : 0;
  const ULONG gpu = top & 1 ? 0 : 1;
  const ULONGLONG at = (ULONGLONG{high} << 32 | low) - device->Perf.ullResultsGpu +
                       ULONGLONG{gpu} * PERF_RESULT_SLOTS * device->Perf.ulSampleStride;
  auto* words = reinterpret_cast<ULONG*>(device->Perf.pbResultsCpu + at);
  for (ULONG k = 0; k < ulHwlPerfCountersInUse(device, table); ++k) words[k] = g_layer->nextValue++;
  return S_OK;
}

ULONGLONG ullStillClock() { return 5000; }

class PerfCounterTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    g_layer = &layer;
    device->ulCpuClockMhz = 1000;
    vStatsSetTimeSource(ullStillClock);
    Fill(89, Program);
    Fill(90, Read);
    Fill(93, GetTable);
    Fill(94, Control);
    Fill(95, Stop);
  }
  void TearDown() override {
    lStatsStop(device.get());
    vStatsSetTimeSource(nullptr);
    MemoryTest::TearDown();
  }
  template <typename F>
  void Fill(ULONG slot, F f) {
    reinterpret_cast<ULONG_PTR*>(&device->Hwl)[slot] = reinterpret_cast<ULONG_PTR>(f);
  }
  void Frame() {
    lStatsFrameBegin(device.get());
    lStatsFrameEnd(device.get());
  }
  std::vector<std::vector<ULONG>> CallsOf(ULONG slot) const {
    std::vector<std::vector<ULONG>> out;
    for (const auto& c : layer.calls) {
      if (c[0] == slot) out.push_back(c);
    }
    return out;
  }
  PerfCounterRecord& Record(ULONG i, ULONG c) { return *pHwlPerfRecord(device.get(), i, c); }
  Layer layer;
};

TEST_F(PerfCounterTest, ProgramsAreCheckedAgainstTheTable) {
  ASSERT_EQ(lStatsStart(20, device.get(), 1, 1, 0, 0, 0), S_OK);
  ASSERT_NE(device->Perf.pRecords, nullptr);
  EXPECT_EQ(device->Capture.Perf.bResultsMode, 0u);  // the layer offers no sampling slot 91
  const BYTE options[16] = {7};
  struct Case {
    ULONG instance, index, id, mode;
    LONG want;
  };
  const Case cases[] = {
      {0, 1, 3, 1, S_OK},
      {0, 2, 0, 1, E_NOTIMPL},   // block A has two counters
      {0, 0, 4, 1, E_NOTIMPL},   // and four events
      {3, 0, 0, 1, E_NOTIMPL},   // no instance 3
      {2, 0, 999, 2, S_OK},      // block B takes any id
      {2, 0, 1, 3, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lPerfCounterProgram(device.get(), c.instance, c.index, c.id, c.mode, options), c.want)
        << c.instance << "/" << c.index << "/" << c.id;
  }
  EXPECT_EQ(CallsOf(89), (std::vector<std::vector<ULONG>>{{89, 0, 1, 3, 7}, {89, 2, 0, 999, 7}}));
  EXPECT_EQ(CallsOf(94), (std::vector<std::vector<ULONG>>{{94, 0, 1}, {94, 2, 0}}));
  EXPECT_EQ(device->Capture.Perf.ulPrograms, 2u);
  EXPECT_NE(Record(0, 1).pulSamples, nullptr);
  EXPECT_EQ(Record(2, 0).pulSamples, nullptr);
  // Without records (no capture) every program is out of range.
  lStatsStop(device.get());
  EXPECT_EQ(device->Perf.pRecords, nullptr);
  EXPECT_EQ(lPerfCounterProgram(device.get(), 0, 0, 0, 1, options), E_NOTIMPL);
}

TEST_F(PerfCounterTest, DirectSamplesFollowTheStep) {
  ASSERT_EQ(lStatsStart(20, device.get(), 1, 2, 0, 0, 0), S_OK);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 0, 1, 3, 1, nullptr), S_OK);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 1, 0, 5, 2, nullptr), S_OK);
  layer.calls.clear();
  for (int f = 0; f < 5; ++f) Frame();
  // Frames 1 to 5: those a whole number of steps after the start (1, 3, 5) sample.
  EXPECT_EQ(device->Capture.Perf.ulSamples, 3u);
  EXPECT_EQ(CallsOf(90).size(), 6u);
  EXPECT_EQ(Record(0, 1).pulSamples[0], 100u);
  EXPECT_EQ(Record(0, 1).pulSamples[2], 104u);
  EXPECT_EQ(Record(1, 0).aullTotal[0], 101u + 103u + 105u);
  EXPECT_EQ(CallsOf(95).size(), 1u);  // the begin at the capture's first frame
}

TEST_F(PerfCounterTest, ResultsRingIsCollectedOnlyOnceWritten) {
  Fill(91, Sample);
  Fill(92, Collect);
  ASSERT_EQ(lStatsStart(20, device.get(), 1, 1, 0, 0, 0), S_OK);
  ASSERT_EQ(device->Capture.Perf.bResultsMode, 1u);
  ASSERT_NE(device->Perf.pbResultsCpu, nullptr);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 0, 1, 3, 1, nullptr), S_OK);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 2, 0, 9, 2, nullptr), S_OK);
  EXPECT_EQ(reinterpret_cast<const ULONG*>(device->Perf.pbResultsCpu)[0], PERF_RESULT_MARKER);
  layer.calls.clear();
  Frame();  // slot 0 asked for, nothing to collect yet
  Frame();  // slot 0 collected (100, 101), slot 1 asked for
  layer.skipWrite = true;
  Frame();  // slot 1 collected (102, 103), slot 2 asked for but left unwritten
  Frame();  // slot 2 still marked: nothing collected
  EXPECT_EQ(device->Capture.Perf.ulSamples, 2u);
  EXPECT_EQ(CallsOf(92), (std::vector<std::vector<ULONG>>{{92, 0}, {92, 1}}));
  EXPECT_EQ(Record(0, 1).pulSamples[0], 100u);
  EXPECT_EQ(Record(0, 1).pulSamples[1], 102u);
  EXPECT_EQ(Record(2, 0).aullTotal[0], 101u + 103u);
  // Each request goes to the next slot of the ring.
  const auto asks = CallsOf(91);
  ASSERT_EQ(asks.size(), 4u);
  EXPECT_EQ(asks[1][1] - asks[0][1], device->Perf.ulSampleStride);
  lStatsStop(device.get());
  EXPECT_EQ(device->Perf.pbResultsCpu, nullptr);
}

TEST_F(PerfCounterTest, AlternateFramesShareARingSlotAndStepInGpuTurns) {
  Fill(91, SampleOnTurn);
  Fill(92, Collect);
  device->ulGpuCount = 2;
  device->ulAfrMode = 1;
  ASSERT_EQ(lStatsStart(20, device.get(), 1, 2, 0, 0, 0), S_OK);
  ASSERT_EQ(device->Capture.Perf.bResultsMode, 1u);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 2, 0, 9, 2, nullptr), S_OK);
  layer.calls.clear();
  // Frames alternate between GPU 0 and GPU 1; with step 2 the frames since start are counted in
  // pairs, so frames 1, 2, 5 and 6 sample and 3, 4 do not.
  for (ULONG f = 1; f <= 6; ++f) {
    vMgpuPushMask(device.get(), f % 2 ? 1 : 2);
    Frame();
    ulMgpuPopMask(device.get());
  }
  const auto asks = CallsOf(91);
  ASSERT_EQ(asks.size(), 4u);
  // Both GPUs' turns of a pair write into one slot; the ring moves on after the last GPU's.
  EXPECT_EQ(asks[0][1], asks[1][1]);
  EXPECT_EQ(asks[2][1], asks[3][1]);
  EXPECT_EQ(asks[2][1] - asks[0][1], device->Perf.ulSampleStride);
  // The first pair's slot is collected at frame 5 once both GPUs wrote it: GPU 0 100, GPU 1 101.
  EXPECT_EQ(CallsOf(92), (std::vector<std::vector<ULONG>>{{92, 0}}));
  EXPECT_EQ(device->Capture.Perf.ulSamples, 1u);
  EXPECT_EQ(Record(2, 0).aullTotal[0], 100u);
  EXPECT_EQ(Record(2, 0).aullTotal[1], 101u);
  EXPECT_EQ(device->Capture.Perf.ulWritePos, 2u);
}

TEST_F(PerfCounterTest, ReplySectionsDescribeTheBlocksAndCarryTheValues) {
  ASSERT_EQ(lStatsStart(20, device.get(), 1, 1, 0, 0, 0), S_OK);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 0, 1, 3, 1, nullptr), S_OK);
  ASSERT_EQ(lPerfCounterProgram(device.get(), 1, 0, 5, 2, nullptr), S_OK);
  Frame();
  Frame();
  ULONG size = 0;
  ASSERT_EQ(lStatsReplySize(device.get(), 128, &size), S_OK);
  EXPECT_EQ(size, 24u + (32 + 4 * 2) + (32 + 8) + 4);
  ASSERT_EQ(lStatsReplySize(device.get(), 32, &size), S_OK);
  EXPECT_EQ(size, 24u + (428 + 4 * 64) + 428 + 428 + 4);

  std::vector<BYTE> out(size + 4096);
  ULONG_PTR at = reinterpret_cast<ULONG_PTR>(out.data());
  ASSERT_EQ(lStatsReplyWrite(device.get(), 32 | 128, &at), S_OK);
  auto word = [&](size_t offset) {
    ULONG v;
    std::memcpy(&v, out.data() + offset, 4);
    return v;
  };
  EXPECT_EQ(word(12), 3u + 2u + 1u);  // three descriptions, two values, the end
  // Descriptions: instance, display name, the event names.
  EXPECT_EQ(word(24), 32u);
  EXPECT_EQ(word(28), 424u + 4 * 64);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 24 + 12), "A");
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 24 + 428 + 3 * 64), "A_THREE");
  const size_t b1 = 24 + 428 + 4 * 64;
  EXPECT_EQ(word(b1 + 8), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + b1 + 12), "B0");
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + b1 + 428 + 12), "B1");
  // Values: mode 1 with its two samples, mode 2 with its total.
  const size_t v = b1 + 2 * 428;
  const ULONG wantSamples[] = {128, 28 + 8, 1, 0, 3, 1, 2, 8, 100, 102};
  for (ULONG k = 0; k < 10; ++k) EXPECT_EQ(word(v + 4 * k), wantSamples[k]) << k;
  const size_t t = v + 40;
  EXPECT_EQ(word(t + 8), 2u);
  EXPECT_EQ(word(t + 12), 1u);
  EXPECT_EQ(word(t + 32), 101u + 103u);
  EXPECT_EQ(word(t + 36), 0u);
  EXPECT_EQ(word(t + 40), 4096u);
}

}  // namespace
}  // namespace memtest
