#include "cmmqs_lock.h"

CmmqsRecursiveLock* g_pCmmqsCurrentLock = nullptr;

namespace {
constexpr LONGLONG kDrainRound100ns = -1'000'000;  // 100 ms, relative
constexpr ULONG kDrainRoundUs = 100'000;
constexpr ULONG kDrainLimitUs = 5'000'000;
constexpr ULONG kWindowBudget = 100;

ULONGLONG inCallback(const CmmqsRecursiveLock* lock) {
  return __atomic_load_n(&lock->inCallback, __ATOMIC_SEQ_CST);
}

void drain(CmmqsRecursiveLock* lock) {
  ULONG counted = 0;
  do {
    LARGE_INTEGER timeout{};
    timeout.QuadPart = kDrainRound100ns;
    if (lock->wait) lock->wait(lock->drainEvent, &timeout);
    counted += kDrainRoundUs;
  } while (inCallback(lock) != 0 && counted <= kDrainLimitUs);
}
}  // namespace

void vCmmqsLockRelease(CmmqsRecursiveLock* lock) {
  if (--lock->depth > 0) {
    __atomic_fetch_sub(&lock->holderCount, 1, __ATOMIC_SEQ_CST);
    return;
  }
  lock->owner = reinterpret_cast<PVOID>(-1);
  LONG before = __atomic_fetch_sub(&lock->holderCount, 1, __ATOMIC_SEQ_CST);
  if (before > 1 && lock->setEvent) lock->setEvent(lock->wakeEvent);
}

void vCmmqsLockEnterExclusive(CmmqsRecursiveLock* lock, ULONGLONG mark) {
  vCmmqsLockAcquire(lock);
  lock->budget = kWindowBudget;
  if (++lock->windowCounter == 1) {
    ++lock->windowCounter;
    drain(lock);
  }
  __atomic_fetch_add(&lock->inCallback, mark, __ATOMIC_SEQ_CST);
}

void vCmmqsLockLeaveExclusive(CmmqsRecursiveLock* lock, ULONGLONG mark) {
  __atomic_fetch_sub(&lock->inCallback, mark, __ATOMIC_SEQ_CST);
  --lock->windowCounter;
  vCmmqsLockRelease(lock);
}

void vCmmqsLockWindowRaise(CmmqsRecursiveLock* lock) {
  vCmmqsLockAcquire(lock);
  lock->windowCounter += lock->windowCounter == 0 ? 2 : 1;
  vCmmqsLockRelease(lock);
}

void vCmmqsLockWindowLower(CmmqsRecursiveLock* lock) {
  vCmmqsLockAcquire(lock);
  if (lock->windowCounter >= 2) --lock->windowCounter;
  vCmmqsLockRelease(lock);
}
