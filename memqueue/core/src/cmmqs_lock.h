// The recursive owner lock: the 80-byte device-lock record shared with the 3D driver and the
// display driver. Acquire and set-up are the device lock's own routines, built into this image.
#pragma once
#include "eng/eng.h"

using PFN_CMMQS_SET_EVENT = LONG(APIENTRY*)(PEVENT event);
using PFN_CMMQS_WAIT = BOOL(APIENTRY*)(PEVENT event, PLARGE_INTEGER timeout);

struct CmmqsRecursiveLock {
  volatile LONG holderCount;     // 0x00, changed only by locked exchange-add
  PVOID owner;                   // 0x04, -1 when free
  ULONG depth;                   // 0x08
  PEVENT wakeEvent;              // 0x0C
  ULONG windowCounter;           // 0x10
  ULONG budget;                  // 0x14
  PEVENT drainEvent;             // 0x18
  ULONG reserved1C;              // 0x1C
  volatile ALIGNED_ULONGLONG inCallback;  // 0x20
  BYTE reserved28[20];           // 0x28
  ULONG kind;                    // 0x3C, 3 when set up
  ULONG reserved40;              // 0x40
  PFN_CMMQS_SET_EVENT setEvent;  // 0x44
  PFN_CMMQS_WAIT wait;           // 0x48
  ULONG reserved4C;              // 0x4C
};
static_assert(sizeof(CmmqsRecursiveLock) == 80);
static_assert(offsetof(CmmqsRecursiveLock, owner) == 0x04);
static_assert(offsetof(CmmqsRecursiveLock, depth) == 0x08);
static_assert(offsetof(CmmqsRecursiveLock, wakeEvent) == 0x0C);
static_assert(offsetof(CmmqsRecursiveLock, windowCounter) == 0x10);
static_assert(offsetof(CmmqsRecursiveLock, budget) == 0x14);
static_assert(offsetof(CmmqsRecursiveLock, drainEvent) == 0x18);
static_assert(offsetof(CmmqsRecursiveLock, inCallback) == 0x20);
static_assert(offsetof(CmmqsRecursiveLock, kind) == 0x3C);
static_assert(offsetof(CmmqsRecursiveLock, setEvent) == 0x44);
static_assert(offsetof(CmmqsRecursiveLock, wait) == 0x48);

constexpr ULONG CMMQS_LOCK_KIND_READY = 3;
constexpr ULONGLONG CMMQS_MARK_HALT = 0x2200000000000000ull;
constexpr ULONGLONG CMMQS_MARK_DRIVER_OBJECT_CLEANUP = 0x2000001000000000ull;

// The lock of the device of the most recently opened context.
extern CmmqsRecursiveLock* g_pCmmqsCurrentLock;

// True when this image carries the device lock's acquire and set-up routines.
bool bCmmqsDeviceLockLinked();
// Sets up a local lock record in place; true when both of its events exist afterwards.
bool bCmmqsLockInitLocal(CmmqsRecursiveLock* lock);
// Deletes the events of a lock set up by bCmmqsLockInitLocal.
void vCmmqsLockFreeLocal(CmmqsRecursiveLock* lock);
void vCmmqsLockAcquire(CmmqsRecursiveLock* lock);
void vCmmqsLockRelease(CmmqsRecursiveLock* lock);

// Answers whether this section set the mark's kind bit; hand that to the leave.
BOOL bCmmqsLockEnterExclusive(CmmqsRecursiveLock* lock, ULONGLONG mark);
void vCmmqsLockLeaveExclusive(CmmqsRecursiveLock* lock, ULONGLONG mark, BOOL setKindBit);
void vCmmqsLockWindowRaise(CmmqsRecursiveLock* lock);
// The in-callback kind of the window change callback.
constexpr ULONG CMMQS_WINDOW_CALLBACK_KIND_BIT = 9;
// Lets go of the lock when this thread holds it, at any depth, keeping an open window open
// meanwhile; answers the depth that vCmmqsLockTakeBack restores (0: not held).
ULONG ulCmmqsLockLetGo(CmmqsRecursiveLock* lock);
void vCmmqsLockTakeBack(CmmqsRecursiveLock* lock, ULONG depth);
void vCmmqsLockWindowLower(CmmqsRecursiveLock* lock);
