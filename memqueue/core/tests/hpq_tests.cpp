// High-priority queue markers on the primary ring, checked on what the simulated command
// processor executed.
#include <vector>

#include "cmmqs_hpq.h"
#include "eng/eng_test.h"
#include "queue_server_fixture.h"

namespace {

class HighPriority : public QueueServerFixture {
 protected:
  void SetUp() override {
    QueueServerFixture::SetUp();
    if (HasFatalFailure()) return;
    device->settings.flags &= ~(1u << 29);  // DisableHighPriorityQueue off
    ASSERT_TRUE(CreateHpq(chip, server));
    ASSERT_TRUE(bCmmqsHighPriorityQueueCreated(server));
    server->highPriorityEnable |= 1;
    marker = chip->hpq->marker;
  }
  void TearDown() override {
    processor().Stall(false);
    QueueServerFixture::TearDown();
  }
  // A buffer of one filler dword submitted at the level; its GPU address.
  ULONGLONG SubmitAt(ULONG level, LONGLONG* stamp = nullptr) {
    CmmqsQueueBufferRequest a = Allocate(4096);
    Words(a)[0] = CMMQS_PACKET_FILLER;
    CmmqsQueueBufferRequest rq = Request(4, 0, a.bufferOut);
    rq.options = level << CMMQS_QBO_PRIORITY_SHIFT;
    EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &rq), CMMQS_QS_DONE);
    if (stamp) *stamp = rq.timestamp;
    return a.gpuAddress;
  }
  std::vector<ULONGLONG> Executed() {
    std::vector<ULONGLONG> out;
    for (const sim::ExecutedBuffer& e : processor().Executed()) out.push_back(e.gpuAddress);
    return out;
  }
  ULONG Ring(LONG index, ULONG k) { return chip->ring->base[(index + k) % chip->ring->sizeDwords]; }
  CmmqsHpqMarker* marker = nullptr;
};

TEST_F(HighPriority, EachLevelAdvancesTheIssuedCounterByItsStep) {
  const LONGLONG before = server->timestamps.counter;
  LONGLONG stamps[3];
  for (ULONG level = 0; level < 3; ++level) SubmitAt(level, &stamps[level]);
  EXPECT_EQ(server->timestamps.counter - before, 122);
  EXPECT_EQ(stamps[0], before + 100);
  EXPECT_EQ(stamps[2], before + 122);
  EXPECT_EQ(processor().Error(), "");
  EXPECT_EQ(Executed().size(), 3u);  // the GPU had passed every marker: nothing was skipped
  // The chain: each marker names the one before it, and is told where the next one is.
  const LONG last = marker->previous;
  ASSERT_GE(last, 0);
  EXPECT_EQ(Ring(last, 0), CMMQS_MARKER_HEADER);
  EXPECT_EQ(Ring(last, 1), CMMQS_MARKER_MAGIC);
  EXPECT_EQ(Ring(last, 4), 2u);
  const ULONG back = Ring(last, 2);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(Ring(last - static_cast<LONG>(back), 3), back);
  EXPECT_EQ(Ring(last - static_cast<LONG>(back), 4), 1u);
  EXPECT_EQ(Ring(last, 6), static_cast<ULONG>(stamps[2]));
}

TEST_F(HighPriority, AHigherLevelBatchRunsBeforeTheWaitingOnesWhichFollowAsCopies) {
  processor().StallUntilOpcode(CMMQS_OPCODE_MEMORY_WRITE);
  const ULONGLONG a = SubmitAt(0);
  const LONG markerA = marker->previous;
  const ULONGLONG b = SubmitAt(0);
  const LONG markerB = marker->previous;
  EXPECT_TRUE(Executed().empty());  // the GPU is behind
  const ULONGLONG c = SubmitAt(2);
  EXPECT_EQ(processor().Error(), "");
  EXPECT_EQ(Executed(), (std::vector<ULONGLONG>{c, a, b}));
  // Both waiting markers became skips up to their next marker.
  EXPECT_EQ((Ring(markerA, 0) >> 16 & 0x3FFF) + 2, Ring(markerA, 3));
  EXPECT_EQ((Ring(markerB, 0) >> 16 & 0x3FFF) + 2, Ring(markerB, 3));
  // The copies retire after the high-priority batch.
  EXPECT_EQ(llCmmqsChipRetiredTimestamp(chip), server->timestamps.counter - 2);
}

// A list whose attached window has the window option runs its batches at level 0 in order,
// starting a fresh chain; without the option (or the window) the same batch preempts.
TEST_F(HighPriority, AListWhoseWindowAsksForItSubmitsAtLevelZero) {
  for (const ULONG flags : {CMMQS_QL_ATTACHED | CMMQS_QL_WINDOW_OPTION, CMMQS_QL_WINDOW_OPTION}) {
    SCOPED_TRACE(flags);
    processor().StallUntilOpcode(CMMQS_OPCODE_MEMORY_WRITE);
    const ULONGLONG a = SubmitAt(0);
    const ULONGLONG b = SubmitAt(0);
    const ULONG saved = List(list)->stateFlags;
    List(list)->stateFlags |= flags;
    const LONGLONG before = server->timestamps.counter;
    const ULONGLONG c = SubmitAt(2);
    List(list)->stateFlags = saved;
    const bool asks = flags & CMMQS_QL_ATTACHED;
    EXPECT_EQ(Ring(marker->current, 4), asks ? 0u : 2u);
    EXPECT_EQ(Ring(marker->current, 2) == 0, asks);
    EXPECT_EQ(server->timestamps.counter - before, asks ? 100 : 2);
    processor().Stall(false);
    const std::vector<ULONGLONG> order = Executed();
    ASSERT_GE(order.size(), 3u);
    const std::vector<ULONGLONG> last(order.end() - 3, order.end());
    EXPECT_EQ(last, asks ? (std::vector<ULONGLONG>{a, b, c}) : (std::vector<ULONGLONG>{c, a, b}));
    EXPECT_EQ(processor().Error(), "");
  }
}

class BrokenChain : public HighPriority, public ::testing::WithParamInterface<std::pair<ULONG, ULONG>> {};

TEST_P(BrokenChain, EndsTheWalkWithoutASkipPastIt) {
  processor().StallUntilOpcode(CMMQS_OPCODE_MEMORY_WRITE);
  const ULONGLONG a = SubmitAt(0);
  const LONG markerA = marker->previous;
  const ULONGLONG b = SubmitAt(0);
  const LONG markerB = marker->previous;
  // A's forward link as long as the limit, or its magic overwritten.
  const auto [word, value] = GetParam();
  chip->ring->base[(markerA + word) % chip->ring->sizeDwords] = value;
  const ULONGLONG c = SubmitAt(2);
  EXPECT_EQ(Ring(markerA, 0), CMMQS_MARKER_HEADER);
  EXPECT_NE(Ring(markerB, 0), CMMQS_MARKER_HEADER);
  EXPECT_EQ(Executed(), (std::vector<ULONGLONG>{a, c, b}));
  EXPECT_EQ(processor().Error(), "");
}
INSTANTIATE_TEST_SUITE_P(Links, BrokenChain,
                         ::testing::Values(std::make_pair(3u, CMMQS_MARKER_MAX_LINK), std::make_pair(1u, 0x12345678u)));

TEST_F(HighPriority, SkippedBatchesAreWrittenAgainWhenThePreemptionPointIsNotReachedInTime) {
  processor().Stall(true);  // the GPU never reaches the sequence write
  EngTestSetVirtualTime(true);
  const ULONGLONG a = SubmitAt(0);
  const ULONGLONG b = SubmitAt(0);
  const ULONGLONG c = SubmitAt(2);
  processor().Stall(false);
  EXPECT_EQ(Executed(), (std::vector<ULONGLONG>{c, a, b}));
  EXPECT_EQ(processor().Error(), "");
}

TEST_F(HighPriority, NoQueueOnASmallRingOrWhenSwitchedOff) {
  vCmmqsDestroyHpq(chip);
  EXPECT_FALSE(bCmmqsHighPriorityQueueCreated(server));
  const ULONG size = chip->ring->sizeDwords;
  chip->ring->sizeDwords = CMMQS_HPQ_MIN_RING_DWORDS;
  EXPECT_FALSE(CreateHpq(chip, server));
  chip->ring->sizeDwords = size;
  device->settings.flags |= 1u << 29;
  EXPECT_FALSE(CreateHpq(chip, server));
  // Submissions then take one stamp each.
  const LONGLONG before = server->timestamps.counter;
  SubmitAt(2);
  EXPECT_EQ(server->timestamps.counter, before + 1);
}

// An engine's own implementation: counts the bracket's calls and stamps each batch itself.
class RecordingAlternate : public CmmqsHpqAlternate {
 public:
  explicit RecordingAlternate(bool passes) : passes(passes) {}
  bool Check() override { return passes; }
  void ForgetChain() override { ++forgets; }
  bool BeginBatch() override { ++begins; return true; }
  void EndBatch() override { ++ends; }
  bool IsReady() override { return true; }
  LONGLONG GetBatchTimestamp() override { return 0x5000 + ends; }
  bool passes;
  int forgets = 0, begins = 0, ends = 0;
};

struct AlternateCase {
  bool serverAllows;
  bool checkPasses;
  bool taken;
};

class AlternateImplementation : public HighPriority, public ::testing::WithParamInterface<AlternateCase> {};

TEST_P(AlternateImplementation, IsTakenOnlyWhenTheServerAllowsItAndItsCheckPasses) {
  const AlternateCase c = GetParam();
  RecordingAlternate alternate(c.checkPasses);
  vCmmqsDestroyHpq(chip);
  chip->hpqAlternate = &alternate;
  const ULONG flags = server->flags;
  server->flags = c.serverAllows ? flags | CMMQS_QS_FLAG_HPQ_ALTERNATE : flags & ~CMMQS_QS_FLAG_HPQ_ALTERNATE;
  ASSERT_TRUE(CreateHpq(chip, server));
  EXPECT_EQ(chip->hpq->alternate != nullptr, c.serverAllows);
  EXPECT_EQ(bCmmqsHpqAlternateInUse(chip), c.taken);

  const LONGLONG before = server->timestamps.counter;
  LONGLONG stamp = 0;
  const ULONGLONG buffer = SubmitAt(2, &stamp);
  if (c.taken) {
    // The bracket ran through the alternate: no marker on the ring, its stamp answered.
    EXPECT_EQ(alternate.begins, 1);
    EXPECT_EQ(alternate.ends, 1);
    EXPECT_EQ(stamp, 0x5001);
    EXPECT_EQ(server->timestamps.counter, before);
  } else {
    EXPECT_EQ(alternate.begins, 0);
    EXPECT_EQ(server->timestamps.counter, before + ulCmmqsLevelStep(2));
    EXPECT_EQ(Executed(), std::vector<ULONGLONG>{buffer});
  }

  // Capability bit 7 of procedure 76 tells whether the alternate is the one in use.
  ULONG record[12] = {48};
  ulCmmqsProc76(context, record);
  EXPECT_EQ((record[8] >> 7) & 1, c.taken ? 1u : 0u);

  vCmmqsDestroyHpq(chip);
  chip->hpqAlternate = nullptr;
  server->flags = flags;
  ASSERT_TRUE(CreateHpq(chip, server));
}

INSTANTIATE_TEST_SUITE_P(Choices, AlternateImplementation,
                         ::testing::Values(AlternateCase{true, true, true}, AlternateCase{true, false, false},
                                           AlternateCase{false, true, false}));

}  // namespace
