/*
 * Drives a recursive lock, and the window that decides whether callbacks take it, on a test engine
 * with a virtual clock, so a drain wait shows as a clock step instead of real time. The tests
 * enter callbacks or open the window, then read the lock's fields directly: acquire count, owner,
 * window state and the in-callback word. The state returned by an enter or an open has to be
 * handed to the matching leave or close, or the word does not return to zero. Threads are lined up
 * by spinning on counters, not by sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/device_lock.h"
#include "eng/eng_test.h"

namespace {

// One callback in the count part of ullInCallback, which sits above the kind bits. In the
// expectations below, 2 * kOne | 1ull << kind means two callbacks in flight plus the bit of that
// kind.
constexpr ULONGLONG kOne = 1ull << DX_INCB_COUNT_SHIFT;

class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngTestSetVirtualTime(true);
    // Counted before the lock is made, so its two events show as new and TearDown can tell that
    // both were freed.
    eventsBefore = EngTestLiveEvents();
    ASSERT_TRUE(vDxLockInitLocal(&lock));
  }
  void TearDown() override {
    vDxLockFreeLocal(&lock);
    EXPECT_EQ(EngTestLiveEvents(), eventsBefore);
    EngTestSetVirtualTime(false);
  }
  // Opens the window from closed (no callback in flight: one drain step) and closes it again.
  void openWindow() { vDxLockCloseWindow(vDxLockOpenWindow(&lock, DX_KIND_QUERY)); }
  void spin(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
  }

  DeviceLock lock{};
  size_t eventsBefore = 0;
};

TEST_F(DeviceLockTest, InitLocalSetsKindOwnerEventsAndRoutines) {
  EXPECT_EQ(lock.ulKind, DX_LOCK_KIND_VALID);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
  EXPECT_NE(lock.pWakeEvent, nullptr);
  EXPECT_NE(lock.pDrainEvent, nullptr);
  EXPECT_EQ(lock.pfnSetEvent, &EngSetEvent);
  EXPECT_EQ(lock.pfnWait, &EngWaitForSingleObject);
  EXPECT_EQ(EngTestLiveEvents(), eventsBefore + 2);
  EXPECT_EQ(lock.ulWindowState, 0u);
  EXPECT_EQ(lock.ullInCallback, 0u);
}

TEST_F(DeviceLockTest, ThreeAcquiresNeedThreeReleasesBeforeAnotherThreadProceeds) {
  for (int i = 0; i < 3; ++i) vDxLockAcquire(&lock);
  EXPECT_EQ(lock.ulRecursion, 3u);
  std::atomic<bool> got{false};
  std::thread other([&] {
    vDxLockAcquire(&lock);
    got = true;
    EXPECT_EQ(lock.pOwnerThread, EngGetCurrentThread());
    vDxLockRelease(&lock);
  });
  // The count covers waiting threads as well as holds: three holds here plus the other thread's
  // attempt make 4. Releasing before that could let the other thread in without it ever having
  // waited. The field is plain, so it is read with an explicit atomic load.
  spin([&] { return __atomic_load_n(&lock.lAcquireCount, __ATOMIC_ACQUIRE) == 4; });
  vDxLockRelease(&lock);
  vDxLockRelease(&lock);
  // The wake event is set only by the last release, so the other thread cannot have proceeded.
  EXPECT_FALSE(got.load());
  // Two of the three holds are gone, so ownership has not moved yet.
  EXPECT_EQ(lock.pOwnerThread, EngGetCurrentThread());
  vDxLockRelease(&lock);
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(lock.lAcquireCount, 0);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
}

TEST_F(DeviceLockTest, AnotherThreadMayReleaseTheLockItWasHandedAndAWaiterProceeds) {
  vDxLockAcquire(&lock);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    vDxLockAcquire(&lock);
    got = true;
    vDxLockRelease(&lock);
  });
  // One hold plus one waiter: the worker must not release until the waiter is counted.
  spin([&] { return __atomic_load_n(&lock.lAcquireCount, __ATOMIC_ACQUIRE) == 2; });
  // The worker never acquired the lock, so release must not insist that the caller is the owner.
  std::thread worker([&] { vDxLockRelease(&lock); });  // the hand-off to a worker thread
  worker.join();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(lock.lAcquireCount, 0);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
}

TEST_F(DeviceLockTest, ClosedWindowCallbacksTakeNoLockButMarkTheWord) {
  DxCallbackState s = vDxCallbackEnter(&lock, DX_KIND_BLT);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
  EXPECT_EQ(lock.ullInCallback, kOne | 1ull << DX_KIND_BLT);
  vDxCallbackLeave(s);
  EXPECT_EQ(lock.ullInCallback, 0u);
  EXPECT_EQ(lock.lAcquireCount, 0);
}

TEST_F(DeviceLockTest, WindowLocksOneHundredCallbacksThenTheNextRunsUnlocked) {
  openWindow();
  EXPECT_EQ(lock.ulWindowState, 1u);
  EXPECT_EQ(lock.ulWindowBudget, 100u);
  EXPECT_EQ(lock.ullInCallback, 0u);
  for (int i = 1; i <= 100; ++i) {
    DxCallbackState s = vDxCallbackEnter(&lock, DX_KIND_LOCK);
    EXPECT_EQ(lock.pOwnerThread, EngGetCurrentThread()) << "callback " << i;
    vDxCallbackLeave(s);
    // Checked after the leave: the hundredth callback still runs locked, and it is its leave that
    // brings the state to 0.
    EXPECT_EQ(lock.ulWindowState, i < 100 ? 1u : 0u) << "callback " << i;
  }
  // Callback 101 finds the window closed and takes no lock.
  DxCallbackState s = vDxCallbackEnter(&lock, DX_KIND_LOCK);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
  vDxCallbackLeave(s);
  EXPECT_EQ(lock.lAcquireCount, 0);
}

TEST_F(DeviceLockTest, OpeningWhileOpenRefillsTheBudgetWithoutWaiting) {
  openWindow();
  for (int i = 0; i < 40; ++i) vDxCallbackLeave(vDxCallbackEnter(&lock, DX_KIND_FLIP));
  EXPECT_EQ(lock.ulWindowBudget, 60u);
  // An opening that drained would move the virtual clock, so an unchanged time shows that no wait
  // took place.
  LONGLONG before = EngTestNow100ns();
  DxCallbackState w = vDxLockOpenWindow(&lock, DX_KIND_DESTROY_SURFACE);
  // The state is 2 between open and close of a refill, and falls back to 1 when the opener closes.
  EXPECT_EQ(lock.ulWindowState, 2u);
  // Callbacks inside the opening caller's run spend no budget.
  vDxCallbackLeave(vDxCallbackEnter(&lock, DX_KIND_FLIP));
  vDxLockCloseWindow(w);
  EXPECT_EQ(EngTestNow100ns(), before);
  EXPECT_EQ(lock.ulWindowState, 1u);
  EXPECT_EQ(lock.ulWindowBudget, 100u);
}

TEST_F(DeviceLockTest, SameKindNestedKeepsTheBitForTheFirstToClear) {
  DxCallbackState outer = vDxCallbackEnter(&lock, DX_KIND_QUERY);
  DxCallbackState inner = vDxCallbackEnter(&lock, DX_KIND_QUERY);
  EXPECT_TRUE(outer.bSetKindBit);
  // The inner entry found the bit already set, so its leave only lowers the count. Were it to
  // clear the bit, the outer callback would still be in flight without its mark.
  EXPECT_FALSE(inner.bSetKindBit);
  EXPECT_EQ(lock.ullInCallback, 2 * kOne | 1ull << DX_KIND_QUERY);
  vDxCallbackLeave(inner);
  EXPECT_EQ(lock.ullInCallback, kOne | 1ull << DX_KIND_QUERY);
  vDxCallbackLeave(outer);
  EXPECT_EQ(lock.ullInCallback, 0u);
}

TEST_F(DeviceLockTest, EighthCallbackInFlightDoesNotWrapTheCount) {
  // States are popped from the back, so the entry that set the kind bit is the last to leave and
  // the bit must hold until then.
  std::vector<DxCallbackState> states;
  for (int i = 0; i < 10; ++i) {
    states.push_back(vDxCallbackEnter(&lock, DX_KIND_DRAW));
    // The count field stops at 7, yet the count read from the same word must go on to 10, so the
    // excess has to be kept elsewhere in the word.
    EXPECT_EQ(ulDxInCallbackCount(lock.ullInCallback), static_cast<ULONG>(i + 1));
    EXPECT_NE(lock.ullInCallback & DX_INCB_COUNT_MASK, 0u);
  }
  EXPECT_EQ(lock.ullInCallback & DX_INCB_COUNT_MASK, DX_INCB_COUNT_MASK);  // saturated at 7
  EXPECT_EQ(lock.ullInCallback & 1ull << DX_KIND_DRAW, 1ull << DX_KIND_DRAW);
  while (!states.empty()) {
    vDxCallbackLeave(states.back());
    states.pop_back();
    EXPECT_EQ(ulDxInCallbackCount(lock.ullInCallback), states.size());
    if (!states.empty()) {
      EXPECT_NE(lock.ullInCallback & 1ull << DX_KIND_DRAW, 0u);
    }
  }
  EXPECT_EQ(lock.ullInCallback, 0u);
}

TEST_F(DeviceLockTest, WindowMarkOfAKindAlreadyInFlightDoesNotCarryIntoTheNextBit) {
  DxCallbackState status = vDxCallbackEnter(&lock, DX_KIND_QUERY);  // e.g. GetBltStatus
  // The opening's drain would wait for the callback above; keep it short for this case.
  lock.ulWindowState = 1;
  lock.ulWindowBudget = 100;
  DxCallbackState query = vDxLockOpenWindow(&lock, DX_KIND_QUERY);
  // Adding a kind bit that is already set would carry into the bit above it; the mark must be
  // merged instead.
  EXPECT_EQ(lock.ullInCallback & 1ull << DX_KIND_LOCK, 0u);
  EXPECT_EQ(lock.ullInCallback, 2 * kOne | 1ull << DX_KIND_QUERY);
  // The earlier entry leaves first, so the two do not unwind in stack order, and the word must
  // still come back to zero.
  vDxCallbackLeave(status);
  vDxLockCloseWindow(query);
  EXPECT_EQ(lock.ullInCallback, 0u);
  EXPECT_EQ(lock.lAcquireCount, 0);
}

TEST_F(DeviceLockTest, OpeningFromClosedWaitsOneStepWhenNothingIsInFlight) {
  LONGLONG before = EngTestNow100ns();
  openWindow();
  // The step is negative, as relative NT timeouts are, so negating it gives the time that passed.
  EXPECT_EQ(EngTestNow100ns() - before, -DX_LOCK_DRAIN_STEP_100NS);
}

TEST_F(DeviceLockTest, OpeningWithACallbackStuckInFlightProceedsAfterFiftyOneWaits) {
  DxCallbackState stuck = vDxCallbackEnter(&lock, DX_KIND_UNLOCK);
  LONGLONG before = EngTestNow100ns();
  DxCallbackState w = vDxLockOpenWindow(&lock, DX_KIND_QUERY);
  // The drain is bounded: after 51 steps the opener goes on although the callback is still in
  // flight. Without a bound, a callback that does not leave would block it forever.
  EXPECT_EQ(EngTestNow100ns() - before, 51 * -DX_LOCK_DRAIN_STEP_100NS);
  EXPECT_EQ(lock.pOwnerThread, EngGetCurrentThread());
  vDxLockCloseWindow(w);
  vDxCallbackLeave(stuck);
  EXPECT_EQ(lock.ullInCallback, 0u);
  EXPECT_EQ(lock.lAcquireCount, 0);
}

TEST_F(DeviceLockTest, OpeningStopsWaitingOnceTheInFlightCallbackLeaves) {
  std::atomic<bool> entered{false};
  LONGLONG before = EngTestNow100ns();
  std::thread t([&] {
    DxCallbackState s = vDxCallbackEnter(&lock, DX_KIND_BLT);
    entered = true;
    // The callback stays until three steps have passed on the virtual clock, which the opener's
    // drain moves forward.
    spin([&] { return EngTestNow100ns() - before >= 3 * -DX_LOCK_DRAIN_STEP_100NS; });
    vDxCallbackLeave(s);
  });
  // Opening before the callback has entered could end the drain early and leave the thread
  // spinning for steps that do not come.
  spin([&] { return entered.load(); });
  DxCallbackState w = vDxLockOpenWindow(&lock, DX_KIND_QUERY);
  LONGLONG waited = (EngTestNow100ns() - before) / -DX_LOCK_DRAIN_STEP_100NS;
  vDxLockCloseWindow(w);
  t.join();
  // A range, not an exact number: the drain may take more steps before the thread is scheduled and
  // leaves.
  EXPECT_GE(waited, 3);
  EXPECT_LT(waited, 51);
}

TEST_F(DeviceLockTest, TwoThreadsRacingThroughCallbacksWithNestedSteps) {
  constexpr int kPerThread = 400;
  int inside = 0;  // plain on purpose: only the lock guards it
  std::atomic<int> overlaps{0};
  std::atomic<int> lockedRuns{0};
  auto run = [&](ULONG kind) {
    for (int i = 0; i < kPerThread; ++i) {
      DxCallbackState s = vDxCallbackEnter(&lock, kind);
      // Only callbacks entered while the window was open hold the lock; the others must keep away
      // from the plain counter.
      if (s.ulWindowState != 0) {
        lockedRuns++;
        if (++inside != 1) overlaps++;
        // The flip step nests inside Flip on the same thread and must not wait for itself.
        vDxCallbackLeave(vDxCallbackEnter(&lock, DX_KIND_FLIP_STEP));
        --inside;
      }
      vDxCallbackLeave(s);
      // Reopens after callbacks 0, 100, 200 and 300, and only after the leave, so that a drain
      // does not wait for this thread's own callback.
      if (i % 100 == 0) openWindow();
    }
  };
  std::thread a(run, DX_KIND_FLIP);
  std::thread b(run, DX_KIND_FLIP);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  // One full budget is the least to expect; the exact number depends on how the threads
  // interleave.
  EXPECT_GE(lockedRuns.load(), 100);
  EXPECT_EQ(lock.ullInCallback, 0u);
  EXPECT_EQ(lock.lAcquireCount, 0);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
}

TEST(DeviceLockNull, NullLockIsANoOp) {
  // The state made for a null lock must itself be accepted by leave, and likewise for open and
  // close.
  DxCallbackState s = vDxCallbackEnter(nullptr, DX_KIND_BLT);
  vDxCallbackLeave(s);
  vDxLockCloseWindow(vDxLockOpenWindow(nullptr, DX_KIND_QUERY));
  vDxLockAcquire(nullptr);
  vDxLockRelease(nullptr);
  EXPECT_FALSE(vDxLockInitLocal(nullptr));
  EXPECT_EQ(ullDxInCallbackWord(nullptr), 0u);
}

}  // namespace
