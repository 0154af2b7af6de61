// The owner lock over the device lock record, and list walks that survive removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmmqs_list.h"
#include "cmmqs_lock.h"
#include "core/device_lock.h"
#include "eng/eng_test.h"

namespace {

// Drives the owner lock and the cursor-aware list directly, without a device. The lock tests work
// on one local lock record, set up and freed around each test: they follow the holder count, owner
// and depth through nested acquires, then the window counter and the callback word through
// exclusive sections timed on a virtual clock. The list tests link five elements held by the
// fixture and unlink some of them while cursors are registered, to show that a walk never steps
// onto a removed element.
class OwnerLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bCmmqsLockInitLocal(&lock)); }
  // Tests that switch to virtual time leave it on, so it is switched back here, which also covers
  // a test that stopped at a failed assertion.
  void TearDown() override {
    EngTestSetVirtualTime(false);
    vCmmqsLockFreeLocal(&lock);
  }
  // Waits (bounded) until another thread has raised the holder count to `count`.
  bool holderCountReaches(LONG count) {
    // The bound turns a thread that never arrives into a failed test instead of an endless loop.
    for (int i = 0; i < 200000; ++i) {
      if (__atomic_load_n(&lock.holderCount, __ATOMIC_SEQ_CST) == count) return true;
      std::this_thread::yield();
    }
    return false;
  }
  alignas(8) CmmqsRecursiveLock lock{};
};

TEST_F(OwnerLock, SetUpByTheDeviceLock) {
  EXPECT_EQ(lock.kind, CMMQS_LOCK_KIND_READY);
  EXPECT_EQ(lock.owner, reinterpret_cast<PVOID>(-1));
  EXPECT_NE(lock.wakeEvent, nullptr);
  EXPECT_NE(lock.drainEvent, nullptr);
}

TEST_F(OwnerLock, RecursiveAcquireNeedsAsManyReleasesAndTheLastWakesAWaiter) {
  vCmmqsLockAcquire(&lock);
  vCmmqsLockAcquire(&lock);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    vCmmqsLockAcquire(&lock);
    entered = true;
    vCmmqsLockRelease(&lock);
  });
  // Two acquires here and the blocked one make 3, so a waiter is counted before it owns the lock.
  // Releasing earlier could let the other thread arrive late, and the check that it has not
  // entered would prove nothing.
  ASSERT_TRUE(holderCountReaches(3));
  vCmmqsLockRelease(&lock);
  EXPECT_EQ(lock.owner, EngGetCurrentThread());
  EXPECT_EQ(lock.depth, 1u);
  EXPECT_FALSE(entered.load());
  vCmmqsLockRelease(&lock);
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(lock.holderCount, 0);
  EXPECT_EQ(lock.owner, reinterpret_cast<PVOID>(-1));
}

TEST_F(OwnerLock, ExclusiveSectionInsideAnOpenWindowDoesNotWait) {
  EngTestSetVirtualTime(true);
  lock.windowCounter = 1;
  // Callbacks in flight are counted in units of 1 << 61, so this is one callback. With the window
  // already open, entry raises the counter from 1 to 2 and lets no virtual time pass.
  lock.inCallback = 1ull << 61;
  LONGLONG before = EngTestNow100ns();
  BOOL set = bCmmqsLockEnterExclusive(&lock, CMMQS_MARK_HALT);
  EXPECT_EQ(EngTestNow100ns(), before);
  EXPECT_EQ(lock.windowCounter, 2u);
  EXPECT_EQ(lock.budget, 100u);
  EXPECT_EQ(lock.inCallback, (1ull << 61) + CMMQS_MARK_HALT);
  EXPECT_EQ(lock.owner, EngGetCurrentThread());
  vCmmqsLockLeaveExclusive(&lock, CMMQS_MARK_HALT, set);
  EXPECT_EQ(lock.windowCounter, 1u);
  EXPECT_EQ(lock.inCallback, 1ull << 61);
  EXPECT_EQ(lock.holderCount, 0);
}

TEST_F(OwnerLock, ExclusiveSectionDrainsAtMost51Rounds) {
  EngTestSetVirtualTime(true);
  lock.inCallback = 1ull << 61;  // a callback that never leaves
  LONGLONG before = EngTestNow100ns();
  BOOL set = bCmmqsLockEnterExclusive(&lock, CMMQS_MARK_DRIVER_OBJECT_CLEANUP);
  // One round is 1,000,000 units of 100 ns, or 100 ms, so entry gives up on the stuck callback
  // after 5.1 virtual seconds.
  EXPECT_EQ(EngTestNow100ns() - before, 51 * 1'000'000LL);
  vCmmqsLockLeaveExclusive(&lock, CMMQS_MARK_DRIVER_OBJECT_CLEANUP, set);
  EXPECT_EQ(lock.windowCounter, 1u);  // raised by two, lowered by one
}

TEST_F(OwnerLock, ExclusiveSectionWaitsOnceWhenNothingIsInFlight) {
  EngTestSetVirtualTime(true);
  LONGLONG before = EngTestNow100ns();
  BOOL set = bCmmqsLockEnterExclusive(&lock, CMMQS_MARK_HALT);
  // Even with no callback to drain, opening the window costs one round of 100 ms.
  EXPECT_EQ(EngTestNow100ns() - before, 1'000'000LL);
  vCmmqsLockLeaveExclusive(&lock, CMMQS_MARK_HALT, set);
}

TEST_F(OwnerLock, ExclusiveSectionBesideSevenCallbacksKeepsCountAndTheirKindBit) {
  EngTestSetVirtualTime(true);
  lock.windowCounter = 1;
  lock.inCallback = (7ull << 61) | (1ull << 57);  // seven in flight, one of them marked like a halt
  BOOL set = bCmmqsLockEnterExclusive(&lock, CMMQS_MARK_HALT);
  // FALSE reports that the halt's bit was already there. Handing this result to the leave keeps
  // the bit for the callback that brought it.
  EXPECT_FALSE(set);
  EXPECT_EQ(ulDxInCallbackCount(lock.inCallback), 8u);
  vCmmqsLockLeaveExclusive(&lock, CMMQS_MARK_HALT, set);
  EXPECT_EQ(lock.inCallback, (7ull << 61) | (1ull << 57));
}

TEST_F(OwnerLock, WindowRaiseAndLower) {
  struct Step {
    void (*op)(CmmqsRecursiveLock*);
    ULONG expected;
  };
  // The first raise takes the counter from 0 to 2 and later ones add one. Lowering stops at 1, so
  // the last step changes nothing.
  for (Step s : {Step{vCmmqsLockWindowRaise, 2}, Step{vCmmqsLockWindowRaise, 3}, Step{vCmmqsLockWindowLower, 2},
                 Step{vCmmqsLockWindowLower, 1}, Step{vCmmqsLockWindowLower, 1}}) {
    s.op(&lock);
    EXPECT_EQ(lock.windowCounter, s.expected);
    EXPECT_EQ(lock.holderCount, 0);
  }
}

// The list is given only the offset of next, so previous has to stay directly behind it.
struct Element {
  int value;
  void* next;
  void* previous;
};
using Links = CmmqsListLinks<offsetof(Element, next)>;

class ListWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      e[i].value = i;
      Links::Append(&list, &e[i]);
    }
  }
  CmmqsList list{};
  Element e[5]{};
};

TEST_F(ListWalk, RemovingTheNextElementMovesTheWalkPastIt) {
  CmmqsListCursor cursor{};
  std::vector<int> seen;
  for (auto* p = static_cast<Element*>(Links::Begin(&cursor, &list)); p; p = static_cast<Element*>(Links::Step(&cursor))) {
    seen.push_back(p->value);
    // The cursor already holds e[2] as its next stop. Unlinking has to move it on to e[3], because
    // e[2] loses its links and the walk would end there.
    if (p->value == 1) Links::Unlink(&list, &e[2]);
    // Removing the current element is harmless to the walk, since the cursor has already noted
    // e[4].
    if (p->value == 3) Links::Unlink(&list, p);  // the current one
  }
  Links::End(&cursor);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.cursorCount, 0u);
  EXPECT_EQ(list.firstCursor, nullptr);
  EXPECT_EQ(e[2].next, nullptr);
  EXPECT_EQ(e[2].previous, nullptr);
}

TEST_F(ListWalk, UnlinkAtTheEndsAndTwoCursors) {
  CmmqsListCursor a{}, b{};
  Links::Begin(&a, &list);
  Links::Begin(&b, &list);
  EXPECT_EQ(list.cursorCount, 2u);
  Links::Unlink(&list, &e[1]);  // both cursors would visit it next
  EXPECT_EQ(a.after, &e[2]);
  EXPECT_EQ(b.after, &e[2]);
  Links::Unlink(&list, &e[0]);
  Links::Unlink(&list, &e[4]);
  EXPECT_EQ(list.first, &e[2]);
  EXPECT_EQ(list.last, &e[3]);
  EXPECT_EQ(e[2].previous, nullptr);
  EXPECT_EQ(e[3].next, nullptr);
  // The cursors end in the order they began, so the head of the cursor chain has to pass from a to
  // b.
  Links::End(&a);
  EXPECT_EQ(list.firstCursor, &b);
  Links::End(&b);
  EXPECT_EQ(list.lastCursor, nullptr);
}

}  // namespace
