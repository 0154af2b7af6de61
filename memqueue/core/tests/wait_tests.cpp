// The timed polling loop: deadlines, time-outs with hang report and recovery, the non-blocking
// timestamp check, the wait logic and the infinite timestamp time-out. All on the virtual clock.
#include <gtest/gtest.h>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_parts.h"
#include "cmmqs_ring.h"
#include "cmmqs_settings.h"
#include "cmmqs_wait.h"
#include "eng/eng_test.h"

namespace {

// A chip inside a bare device whose queue server holds the wait state.
class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    EngTestSetVirtualTime(true);
    chip.header.device = &device;
    chip.writeBack = &wb;
    device.queueServer = &server;
    settings.SmartSaveTimeout = 1;
    settings.QSPM4TSTimeout = 0x42C1D80;
    settings.AsicResponseTimeOutLimit = 2;
    settings.QSTS_WaitSleepDelay = 500;
    settings.flags = CMMQS_SF_DISABLE_SMART_SAVE;
    Refresh();
    g_ulCmmqsTimestampMisses = 0;
  }
  void TearDown() override { EngTestSetVirtualTime(false); }
  void Refresh() {
    vCmmqsRefreshWaitState(&state(), settings, 1000, CMMQS_QS_FULL_INTERFACE);
    state().clients[0] = CmmqsHangClient{1, nullptr, &Waits::recover, this};
  }
  CmmqsWaitState& state() { return server.waitState; }

  static BOOL recover(void* context, ULONG limit) {
    auto* self = static_cast<Waits*>(context);
    self->recoverLimit = limit;
    if (++self->recoverCalls == self->completeOnRecovery) self->wb.retiredTimestamp = self->completeTo;
    return self->recoveryWorks;
  }
  static bool counted(void* context) {
    auto* self = static_cast<Waits*>(context);
    ++self->tests;
    return self->met;
  }

  CmmqsWriteBackBlock wb{};
  CmmqsQueueServer server{};
  CmmqsDevice device{};
  CmmqsChip chip{};
  CmmqsSettings settings{};
  ULONG tests = 0;
  bool met = false;
  ULONG recoverCalls = 0, recoverLimit = 0, completeOnRecovery = 0;
  LONGLONG completeTo = 0;
  BOOL recoveryWorks = FALSE;
};

TEST_F(Waits, AConditionMetAtOnceNeverReadsTheClock) {
  met = true;
  LONGLONG before = EngTestNow100ns();
  CmmqsWait w = CmmqsWaitForFunction(&chip, &state(), counted, this);
  EXPECT_TRUE(w.Run());
  EXPECT_EQ(EngTestNow100ns(), before);
  EXPECT_EQ(tests, 1u);
}

TEST_F(Waits, ACallersStartTimeIsComparedInTheFirstRoundWithoutOneTheFirstRoundOnlySetsTheDeadline) {
  CmmqsWait given = CmmqsWaitForFunction(&chip, &state(), counted, this);
  given.giveUp = 1;
  given.start = EngTestNow100ns() - 2 * state().hangTimeout;
  EXPECT_FALSE(given.Run());
  EXPECT_EQ(tests, 1u);  // the test before the loop; the first round timed out
  EXPECT_EQ(state().hangReports, 1u);

  tests = 0;
  CmmqsWait fresh = CmmqsWaitForFunction(&chip, &state(), counted, this);
  fresh.giveUp = 1;
  fresh.timeout = 0;
  EXPECT_FALSE(fresh.Run());
  EXPECT_EQ(tests, 2u);  // one more round: the first only set the deadline
  EXPECT_EQ(state().hangReports, 2u);
  EXPECT_EQ(recoverCalls, 0u);  // DisableSmartSave is set
}

TEST_F(Waits, ARecoveryThatSucceedsEndsTheWaitWithFalse) {
  settings.flags = 0;
  Refresh();
  recoveryWorks = TRUE;
  CmmqsWait w = CmmqsWaitForFunction(&chip, &state(), counted, this);
  w.timeout = 0;
  EXPECT_FALSE(w.Run());  // no give-up flag: only the recovery ends it
  EXPECT_EQ(recoverCalls, 1u);
  EXPECT_EQ(recoverLimit, 2u);
  EXPECT_EQ(state().engineResets, 1u);
}

TEST_F(Waits, ALostDeviceEndsEveryWaitAtOnceAndTimestampWaitsReportPassed) {
  CmmqsRing ring{};
  ring.deviceState = CMMQS_RING_LOST;
  chip.ring = &ring;
  CmmqsWait w = CmmqsWaitForFunction(&chip, &state(), counted, this);
  EXPECT_FALSE(w.Run());
  EXPECT_EQ(tests, 0u);
  EXPECT_EQ(ulCmmqsTimestampWait(&chip, 5, CMMQS_TS_BLOCKING, nullptr), CMMQS_TS_PASSED);
}

TEST_F(Waits, SevenNonBlockingMissesNeverCheckTheTimeOutTheEighthDoes) {
  recoveryWorks = TRUE;  // never asked: DisableSmartSave is set
  for (int miss = 1; miss <= 7; ++miss) {
    EXPECT_EQ(ulCmmqsTimestampWait(&chip, 10, 0, nullptr), CMMQS_TS_PENDING) << miss;
    EngTestAdvance100ns(5 * state().hangTimeout);
  }
  EXPECT_EQ(state().hangReports, 0u);
  EXPECT_EQ(ulCmmqsTimestampWait(&chip, 10, 0, nullptr), CMMQS_TS_PENDING);
  EXPECT_EQ(state().hangReports, 1u);
  EXPECT_EQ(recoverCalls, 0u);
  wb.retiredTimestamp = 10;
  EXPECT_EQ(ulCmmqsTimestampWait(&chip, 10, 0, nullptr), CMMQS_TS_PASSED);
  EXPECT_EQ(g_ulCmmqsTimestampMisses, 0u);
}

TEST_F(Waits, WaitLogic0302PollsNonBlockingWaitsAndTakesInterruptsForBlockingOnes) {
  settings.QSTS_WaitLogic = 0x0302;
  Refresh();
  int handle = 0;
  EXPECT_EQ(TimestampWaitLogic(&state(), &handle, false), 1u);
  EXPECT_EQ(TimestampWaitLogic(&state(), &handle, true), 3u);
  // Without an interrupt handle, or with interrupts off, blocking waits poll.
  EXPECT_EQ(TimestampWaitLogic(&state(), nullptr, true), 1u);
  vCmmqsRefreshWaitState(&state(), settings, 1000, 1280);
  EXPECT_EQ(TimestampWaitLogic(&state(), &handle, true), 1u);
  // Logic 0: blocking waits would sleep, which without a wait event is polling too.
  settings.QSTS_WaitLogic = 0;
  Refresh();
  EXPECT_EQ(TimestampWaitLogic(&state(), &handle, true), 1u);
}

// A target within the poll-ahead distance spins instead of sleeping; on a staged ring that
// distance is a hundred times longer.
TEST_F(Waits, AnInterruptWaitSpinsOnlyForACloseTargetAStagedRingReachingFarther) {
  settings.QSTS_WaitLogic = 0x0300;
  settings.QSPM4TSPollAheadCount = 2;
  Refresh();
  ASSERT_TRUE(EngCreateEvent(&state().waitEvent));
  int handle = 0;
  ULONG staging[16] = {};
  CmmqsRing ring{};
  chip.ring = &ring;
  wb.retiredTimestamp = 100;
  const struct {
    bool staged;
    LONGLONG target;
    bool spins;
  } rows[] = {{false, 102, true}, {false, 103, false}, {true, 300, true}, {true, 301, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    ring.staging = row.staged ? staging : nullptr;
    state().spins = 0;
    EXPECT_EQ(ulCmmqsTimestampWait(&chip, row.target, CMMQS_TS_BLOCKING, &handle), CMMQS_TS_TIMED_OUT);
    EXPECT_EQ(state().spins > 0, row.spins);
  }
  chip.ring = nullptr;
  EngDeleteEvent(state().waitEvent);
  state().waitEvent = nullptr;
}

TEST_F(Waits, AnInfiniteTimestampTimeOutKeepsWaitingPastEveryTimeOut) {
  settings.flags = 0;  // recovery asked, and refused, at every time-out
  settings.QSPM4TSTimeout = 0;
  Refresh();
  EXPECT_TRUE(state().timestampInfinite);
  completeOnRecovery = 3;
  completeTo = 40;
  EXPECT_EQ(ulCmmqsTimestampWait(&chip, 40, CMMQS_TS_BLOCKING, nullptr), CMMQS_TS_PASSED);
  EXPECT_EQ(recoverCalls, 3u);
  EXPECT_EQ(state().hangReports, 3u);
}

TEST_F(Waits, AFiniteTimestampTimeOutGivesUpAtTheFirstTimeOut) {
  settings.flags = 0;
  Refresh();
  EXPECT_EQ(ulCmmqsTimestampWait(&chip, 40, CMMQS_TS_BLOCKING, nullptr), CMMQS_TS_TIMED_OUT);
  EXPECT_EQ(recoverCalls, 1u);
}

TEST_F(Waits, WriteBackWordSelectorsPickTheirWordAndOthersNeverMatch) {
  wb.scratch[2] = 0x77;
  CmmqsWait hit = CmmqsWaitForWriteBackWord(&chip, &state(), 64, 0x77);
  EXPECT_TRUE(hit.Run());
  CmmqsWait other = CmmqsWaitForWriteBackWord(&chip, &state(), 8, 0);
  other.giveUp = 1;
  EXPECT_FALSE(other.Run());
}

}  // namespace
