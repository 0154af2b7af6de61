// The device lock's acquire and set-up, from the device core's lock library built into this image.
#include "cmmqs_lock.h"

#if defined(MEMQUEUE_HAS_DEVLOCK)
#error "device lock adaptor not written yet"
#else
// Without the lock library the image has no acquire of its own and makes no local lock; a device
// then needs the miniport's shared lock record.
bool bCmmqsDeviceLockLinked() { return false; }
bool bCmmqsLockInitLocal(CmmqsRecursiveLock*) { return false; }
void vCmmqsLockAcquire(CmmqsRecursiveLock*) { EngDebugBreak(); }
#endif
