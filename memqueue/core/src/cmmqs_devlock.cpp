// The device lock's acquire and set-up, from the device core's lock library built into this image.
#include <type_traits>

#include "cmmqs_lock.h"
#include "core/device_lock.h"

static_assert(sizeof(CmmqsRecursiveLock) == sizeof(DeviceLock));
static_assert(offsetof(CmmqsRecursiveLock, inCallback) == offsetof(DeviceLock, ullInCallback));
static_assert(offsetof(CmmqsRecursiveLock, kind) == offsetof(DeviceLock, ulKind));
static_assert(offsetof(CmmqsRecursiveLock, wait) == offsetof(DeviceLock, pfnWait));

namespace {
DeviceLock* asDeviceLock(CmmqsRecursiveLock* lock) { return reinterpret_cast<DeviceLock*>(lock); }
}  // namespace

bool bCmmqsDeviceLockLinked() { return true; }

// The set-up's own answer is not relied on: success is both events present afterwards.
bool bCmmqsLockInitLocal(CmmqsRecursiveLock* lock) {
  vDxLockInitLocal(asDeviceLock(lock));
  return lock->kind == CMMQS_LOCK_KIND_READY && lock->wakeEvent && lock->drainEvent;
}

void vCmmqsLockAcquire(CmmqsRecursiveLock* lock) { vDxLockAcquire(asDeviceLock(lock)); }

void vCmmqsLockFreeLocal(CmmqsRecursiveLock* lock) { vDxLockFreeLocal(asDeviceLock(lock)); }
