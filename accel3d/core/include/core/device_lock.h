// The recursive device lock with its lock window and in-callback word. The record's layout is shared
// with the 2D display driver's own lock object (and with memqueue), so its offsets are fixed.
// Self-contained: it needs only the engine's events, so every image that links it keeps its own copy.
#pragma once
#include <cstddef>

#include "eng/eng.h"

extern "C" {
using PFN_DX_SET_EVENT = LONG(APIENTRY*)(PEVENT);
using PFN_DX_WAIT = BOOL(APIENTRY*)(PEVENT, PLARGE_INTEGER);
}

constexpr ULONG DX_LOCK_KIND_VALID = 3;
constexpr ULONG DX_LOCK_WINDOW_BUDGET = 100;
constexpr ULONG DX_LOCK_DRAIN_WAITS = 51;
constexpr LONGLONG DX_LOCK_DRAIN_STEP_100NS = -1'000'000;  // 100 ms, relative

// In-callback word: bits 61-63 count callbacks in flight (saturating at 7); callbacks beyond the
// seventh are counted in bits 37-48, which no kind owns (accel3d's kinds lie in 23-35 and 49-50,
// memqueue's exclusive sections mark 36 and 57), so the word never wraps to zero while callbacks run.
// The other bits below 61 are marks of callback kinds, one bit per kind.
constexpr unsigned DX_INCB_COUNT_SHIFT = 61;
constexpr unsigned DX_INCB_EXTRA_SHIFT = 37;
constexpr ULONGLONG DX_INCB_COUNT_MASK = 7ull << DX_INCB_COUNT_SHIFT;
constexpr ULONGLONG DX_INCB_EXTRA_MASK = 0xFFFull << DX_INCB_EXTRA_SHIFT;
constexpr bool bDxKindBitValid(unsigned kindBit) {
  return kindBit < DX_INCB_COUNT_SHIFT && ((DX_INCB_EXTRA_MASK >> kindBit) & 1) == 0;
}

// Kind bits of the callbacks.
constexpr unsigned DX_KIND_DRAW = 23;  // SetColorKey, DrawPrimitives2, ValidateTextureStageState
constexpr unsigned DX_KIND_CONTEXT_CREATE = 24;
constexpr unsigned DX_KIND_CONTEXT_DESTROY = 25;
constexpr unsigned DX_KIND_D3D_BUFFER = 26;
constexpr unsigned DX_KIND_BLT = 27;
constexpr unsigned DX_KIND_CREATE_SURFACE = 28;
constexpr unsigned DX_KIND_DESTROY_SURFACE = 29;
constexpr unsigned DX_KIND_FLIP = 30;
constexpr unsigned DX_KIND_QUERY = 31;  // GetAvailDriverMemory, GetBltStatus, GetFlipStatus, GetDriverInfo
constexpr unsigned DX_KIND_LOCK = 32;
constexpr unsigned DX_KIND_UNLOCK = 33;
constexpr unsigned DX_KIND_DESTROY_DDLOCAL = 35;
constexpr unsigned DX_KIND_OVERLAY = 49;
constexpr unsigned DX_KIND_FLIP_STEP = 50;

struct DeviceLock {
  LONG lAcquireCount;        // interlocked only
  PVOID pOwnerThread;        // -1 when free
  ULONG ulRecursion;
  PEVENT pWakeEvent;
  ULONG ulWindowState;       // 0 closed, 1 open, 2+ an opening caller runs
  ULONG ulWindowBudget;      // locked callbacks left before the window closes
  PEVENT pDrainEvent;
  ULONG ulReserved1C;
  ULONGLONG ullInCallback;   // low half at +0x20, high half at +0x24
  BYTE abReserved28[20];
  ULONG ulKind;              // 3 for a usable lock
  ULONG ulReserved40;
  PFN_DX_SET_EVENT pfnSetEvent;
  PFN_DX_WAIT pfnWait;
  ULONG ulReserved4C;
};
static_assert(sizeof(DeviceLock) == 80);
static_assert(offsetof(DeviceLock, lAcquireCount) == 0x00);
static_assert(offsetof(DeviceLock, pOwnerThread) == 0x04);
static_assert(offsetof(DeviceLock, ulRecursion) == 0x08);
static_assert(offsetof(DeviceLock, pWakeEvent) == 0x0C);
static_assert(offsetof(DeviceLock, ulWindowState) == 0x10);
static_assert(offsetof(DeviceLock, ulWindowBudget) == 0x14);
static_assert(offsetof(DeviceLock, pDrainEvent) == 0x18);
static_assert(offsetof(DeviceLock, ullInCallback) == 0x20);
static_assert(offsetof(DeviceLock, abReserved28) == 0x28);
static_assert(offsetof(DeviceLock, ulKind) == 0x3C);
static_assert(offsetof(DeviceLock, pfnSetEvent) == 0x44);
static_assert(offsetof(DeviceLock, pfnWait) == 0x48);
static_assert(offsetof(DeviceLock, ulReserved4C) == 0x4C);

inline PVOID const DX_LOCK_NO_OWNER = reinterpret_cast<PVOID>(~uintptr_t{0});

// What a callback (or window opening) did on entry, handed back on leave.
struct DxCallbackState {
  DeviceLock* pLock;
  ULONG ulWindowState;  // window state read at entry; non-zero: the lock was taken
  ULONG ulKindBit;
  BOOL bSetKindBit;     // this entry set the kind bit and clears it on leave
};

// Zero the record, kind 3, no owner, both events and the engine's routines. TRUE when both events
// exist; on FALSE neither event is left behind and the lock must not be used.
BOOL vDxLockInitLocal(DeviceLock* lock);
// Deletes the events a vDxLockInitLocal made (image unload); the record is left unusable.
void vDxLockFreeLocal(DeviceLock* lock);

void vDxLockAcquire(DeviceLock* lock);
// Releases one level; need not run on the thread that acquired (a worker may release).
void vDxLockRelease(DeviceLock* lock);

// The protocol every locked callback wraps around its work.
DxCallbackState vDxCallbackEnter(DeviceLock* lock, ULONG kindBit);
void vDxCallbackLeave(const DxCallbackState& state);

// Entry and exit of the callers that open the lock window (driver-information query, draining
// DestroySurface, DestroyDDLocal, context destruction).
DxCallbackState vDxLockOpenWindow(DeviceLock* lock, ULONG markBit);
void vDxLockCloseWindow(const DxCallbackState& state);

// The in-callback word's mark and count rules, for callers that mark themselves directly.
BOOL bDxInCallbackMark(DeviceLock* lock, ULONG kindBit);  // TRUE when this call set the kind bit
void vDxInCallbackUnmark(DeviceLock* lock, ULONG kindBit, BOOL setKindBit);
ULONGLONG ullDxInCallbackWord(const DeviceLock* lock);
ULONG ulDxInCallbackCount(ULONGLONG word);  // callbacks in flight, counting those beyond the seventh
