#include "cmmqs_lock.h"

#include "core/device_lock.h"

CmmqsRecursiveLock* g_pCmmqsCurrentLock = nullptr;

namespace {
constexpr LONGLONG kDrainRound100ns = -1'000'000;  // 100 ms, relative
constexpr ULONG kDrainRoundUs = 100'000;
constexpr ULONG kDrainLimitUs = 5'000'000;
constexpr ULONG kWindowBudget = 100;
constexpr ULONG kBudgetWhileLetGo = 0x7FFFFFFF;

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

// A mark is one callback of the count (1 << 61) and one kind bit. It goes through the lock's own
// counting, which the 3D driver's callbacks share: a plain add would wrap the 3-bit count while seven
// of them are in flight, and a kind bit that another holder set stays theirs.
ULONG ulMarkKindBit(ULONGLONG mark) {
  ULONGLONG kind = mark & ~DX_INCB_COUNT_MASK;
  return kind ? static_cast<ULONG>(__builtin_ctzll(kind)) : DX_INCB_COUNT_SHIFT;
}

BOOL bCmmqsLockEnterExclusive(CmmqsRecursiveLock* lock, ULONGLONG mark) {
  vCmmqsLockAcquire(lock);
  lock->budget = kWindowBudget;
  if (++lock->windowCounter == 1) {
    ++lock->windowCounter;
    drain(lock);
  }
  return bDxInCallbackMark(reinterpret_cast<DeviceLock*>(lock), ulMarkKindBit(mark));
}

void vCmmqsLockLeaveExclusive(CmmqsRecursiveLock* lock, ULONGLONG mark, BOOL setKindBit) {
  vDxInCallbackUnmark(reinterpret_cast<DeviceLock*>(lock), ulMarkKindBit(mark), setKindBit);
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

ULONG ulCmmqsLockLetGo(CmmqsRecursiveLock* lock) {
  if (!lock || lock->kind != CMMQS_LOCK_KIND_READY || lock->owner != EngGetCurrentThread()) return 0;
  const ULONG depth = lock->depth;
  // Callbacks that take the lock meanwhile must not close the window under this holder.
  if (lock->windowCounter != 0) lock->budget = kBudgetWhileLetGo;
  for (ULONG i = 0; i < depth; ++i) vCmmqsLockRelease(lock);
  return depth;
}

void vCmmqsLockTakeBack(CmmqsRecursiveLock* lock, ULONG depth) {
  if (!depth) return;
  for (ULONG i = 0; i < depth; ++i) vCmmqsLockAcquire(lock);
  if (lock->windowCounter != 0) lock->budget = kWindowBudget;
}
