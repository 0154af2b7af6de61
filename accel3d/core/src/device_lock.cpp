// The recursive device lock, its lock window and the in-callback word.
#include "core/device_lock.h"

#include <cassert>
#include <cstring>

namespace {

// Serialises callers on a device with a recursive lock and tracks callbacks in flight in one
// atomic word. While the window state is 0, callbacks mark that word and skip the lock.
// vDxLockOpenWindow takes the lock, raises the state so that new callbacks queue on the lock, and
// gives running ones a bounded time to finish. The state returned by an enter or open call must go
// to the matching leave or close on the same thread, because it records whether the lock was taken
// and whether the kind bit was set.
template <typename T>
T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// A kind that fails the check gives mask 0, which neither sets nor clears a bit.
ULONGLONG kindMask(ULONG kindBit) { return bDxKindBitValid(kindBit) ? 1ull << kindBit : 0; }

// One more callback in flight: the 3-bit count saturates and the extra field takes the rest.
ULONGLONG addOne(ULONGLONG word) {
  if ((word & DX_INCB_COUNT_MASK) != DX_INCB_COUNT_MASK) return word + (1ull << DX_INCB_COUNT_SHIFT);
  if ((word & DX_INCB_EXTRA_MASK) != DX_INCB_EXTRA_MASK) return word + (1ull << DX_INCB_EXTRA_SHIFT);
  // With both fields full the word stays as it is, so no carry runs into neighbouring bits.
  return word;
}

ULONGLONG removeOne(ULONGLONG word) {
  // Takes from the extra field first. That keeps the extra field non-zero only while the 3-bit
  // count is full, which addOne relies on.
  if (word & DX_INCB_EXTRA_MASK) return word - (1ull << DX_INCB_EXTRA_SHIFT);
  if (word & DX_INCB_COUNT_MASK) return word - (1ull << DX_INCB_COUNT_SHIFT);
  return word;
}

void drainCallbacks(DeviceLock* lock) {
  LARGE_INTEGER step{};
  step.QuadPart = DX_LOCK_DRAIN_STEP_100NS;
  // The word is tested after a wait, so even an idle lock costs one step. The loop gives up after
  // DX_LOCK_DRAIN_WAITS steps, and the caller goes on with callbacks possibly still running.
  for (ULONG i = 0; i < DX_LOCK_DRAIN_WAITS; ++i) {
    lock->pfnWait(lock->pDrainEvent, &step);
    if (load(lock->ullInCallback) == 0) return;
  }
}

}  // namespace

BOOL vDxLockInitLocal(DeviceLock* lock) {
  if (!lock) return FALSE;
  std::memset(lock, 0, sizeof(*lock));
  lock->ulKind = DX_LOCK_KIND_VALID;
  lock->pOwnerThread = DX_LOCK_NO_OWNER;
  lock->pfnSetEvent = EngSetEvent;
  lock->pfnWait = EngWaitForSingleObject;
  if (!EngCreateEvent(&lock->pWakeEvent)) {
    lock->pWakeEvent = nullptr;
    return FALSE;
  }
  if (!EngCreateEvent(&lock->pDrainEvent)) {
    lock->pDrainEvent = nullptr;
    EngDeleteEvent(lock->pWakeEvent);
    lock->pWakeEvent = nullptr;
    return FALSE;
  }
  return TRUE;
}

void vDxLockFreeLocal(DeviceLock* lock) {
  if (!lock) return;
  if (lock->pDrainEvent) EngDeleteEvent(lock->pDrainEvent);
  if (lock->pWakeEvent) EngDeleteEvent(lock->pWakeEvent);
  lock->pDrainEvent = nullptr;
  lock->pWakeEvent = nullptr;
  lock->ulKind = 0;
}

void vDxLockAcquire(DeviceLock* lock) {
  if (!lock) return;
  PVOID self = EngGetCurrentThread();
  // The count covers the owner's nested holds and the waiting threads. Only the step from 0 to 1
  // takes a free lock.
  if (__atomic_add_fetch(&lock->lAcquireCount, 1, __ATOMIC_ACQ_REL) != 1) {
    // No lock is needed for this test: a thread finds itself here only if it stored itself.
    if (load(lock->pOwnerThread) == self) {
      lock->ulRecursion++;
      return;
    }
    // Ownership is handed over directly. If A holds the lock and B waits, the count is 2; A's
    // release leaves 1, so a newcomer gets 2 and cannot slip in before B.
    lock->pfnWait(lock->pWakeEvent, nullptr);
  }
  store(lock->pOwnerThread, self);
  lock->ulRecursion = 1;
}

void vDxLockRelease(DeviceLock* lock) {
  if (!lock) return;
  assert(lock->ulRecursion > 0);
  if (--lock->ulRecursion > 0) {
    __atomic_sub_fetch(&lock->lAcquireCount, 1, __ATOMIC_ACQ_REL);
    return;
  }
  // The owner is cleared before the count drops; the other way round, this store could overwrite
  // the next owner.
  store(lock->pOwnerThread, DX_LOCK_NO_OWNER);
  if (__atomic_sub_fetch(&lock->lAcquireCount, 1, __ATOMIC_ACQ_REL) != 0) lock->pfnSetEvent(lock->pWakeEvent);
}

BOOL bDxInCallbackMark(DeviceLock* lock, ULONG kindBit) {
  assert(bDxKindBitValid(kindBit));
  ULONGLONG mask = kindMask(kindBit);
  ULONGLONG old = load(lock->ullInCallback);
  ULONGLONG next;
  bool set;
  do {
    // True only if this call turned the bit on. A nested callback of the same kind finds it set
    // and must leave it for the outer one. A failed exchange reloads old, so this is worked out
    // afresh.
    set = mask && !(old & mask);
    next = addOne(old | mask);
  } while (!__atomic_compare_exchange_n(&lock->ullInCallback, &old, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return set ? TRUE : FALSE;
}

void vDxInCallbackUnmark(DeviceLock* lock, ULONG kindBit, BOOL setKindBit) {
  ULONGLONG clear = setKindBit ? kindMask(kindBit) : 0;
  ULONGLONG old = load(lock->ullInCallback);
  ULONGLONG next;
  do {
    next = removeOne(old) & ~clear;
  } while (!__atomic_compare_exchange_n(&lock->ullInCallback, &old, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
}

ULONGLONG ullDxInCallbackWord(const DeviceLock* lock) { return lock ? load(lock->ullInCallback) : 0; }

ULONG ulDxInCallbackCount(ULONGLONG word) {
  // Nine callbacks in flight read as 7 in the count plus 2 in the extra field.
  return static_cast<ULONG>((word & DX_INCB_COUNT_MASK) >> DX_INCB_COUNT_SHIFT) +
         static_cast<ULONG>((word & DX_INCB_EXTRA_MASK) >> DX_INCB_EXTRA_SHIFT);
}

DxCallbackState vDxCallbackEnter(DeviceLock* lock, ULONG kindBit) {
  DxCallbackState state{lock, 0, kindBit, FALSE};
  if (!lock) return state;
  state.ulWindowState = load(lock->ulWindowState);
  if (state.ulWindowState != 0) {
    vDxLockAcquire(lock);
    // Only the owner changes the window fields; a state of 2+ means an opening caller runs.
    if (load(lock->ulWindowState) == 1) {
      if (lock->ulWindowBudget > 0) lock->ulWindowBudget--;
      if (lock->ulWindowBudget == 0) store(lock->ulWindowState, ULONG{0});
    }
  }
  state.bSetKindBit = bDxInCallbackMark(lock, kindBit);
  return state;
}

void vDxCallbackLeave(const DxCallbackState& state) {
  if (!state.pLock) return;
  vDxInCallbackUnmark(state.pLock, state.ulKindBit, state.bSetKindBit);
  // Uses the state seen on entry, not the present one, so the lock is released exactly when the
  // entry took it.
  if (state.ulWindowState != 0) vDxLockRelease(state.pLock);
}

DxCallbackState vDxLockOpenWindow(DeviceLock* lock, ULONG markBit) {
  DxCallbackState state{lock, 0, markBit, FALSE};
  if (!lock) return state;
  vDxLockAcquire(lock);
  ULONG windowState = load(lock->ulWindowState) + 1;
  lock->ulWindowBudget = DX_LOCK_WINDOW_BUDGET;
  // From 0 the state jumps to 2 and callbacks are drained. From 1 it becomes 2 without a drain, as
  // callbacks already take the lock. From 2 a nested opening makes 3.
  if (windowState == 1) {
    windowState = 2;
    // Stored before the drain, so callbacks arriving meanwhile go to the lock.
    store(lock->ulWindowState, windowState);
    drainCallbacks(lock);
  } else {
    store(lock->ulWindowState, windowState);
  }
  state.ulWindowState = windowState;
  // Marked after the drain, which would otherwise wait for the caller's own mark.
  state.bSetKindBit = bDxInCallbackMark(lock, markBit);
  return state;
}

void vDxLockCloseWindow(const DxCallbackState& state) {
  DeviceLock* lock = state.pLock;
  if (!lock) return;
  vDxInCallbackUnmark(lock, state.ulKindBit, state.bSetKindBit);
  ULONG windowState = load(lock->ulWindowState);
  // Closing the outermost window goes from 2 to 1, not 0, so the budget set at opening starts to
  // count down.
  if (windowState > 0) store(lock->ulWindowState, windowState - 1);
  vDxLockRelease(lock);
}
