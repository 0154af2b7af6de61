// The 2D display driver's table of driver calls, handed over once before any device exists.
#pragma once
#include <cstddef>

#include "core/device_lock.h"
#include "win/types.h"

struct DeviceRecord;

extern "C" {
using PFN_DC_DEVICE_FROM_HANDLE = DeviceRecord*(APIENTRY*)(HANDLE hDev);
using PFN_DC_ESCAPE = ULONG(APIENTRY*)(HANDLE hDev, ULONG escapeCode, ULONG inSize, PVOID in, ULONG outSize,
                                       PVOID out);
using PFN_DC_KERNEL_SERVICES = ULONG(APIENTRY*)(HANDLE hDev, PVOID table, ULONG requestId);
using PFN_DC_STATE_WORD = LONG(APIENTRY*)(HANDLE hDev);
using PFN_DC_ONE_ARG = ULONG_PTR(APIENTRY*)(ULONG_PTR);
using PFN_DC_TWO_ARGS = ULONG_PTR(APIENTRY*)(ULONG_PTR, ULONG_PTR);
using PFN_DC_OPEN_COMMAND_MANAGER = ULONG(APIENTRY*)(HANDLE hDev, ULONG zero, PVOID request, PVOID entryTable);
using PFN_DC_LOCK_NOTICE = void(APIENTRY*)(HANDLE hDev, HANDLE hMem);
using PFN_DC_VIDEO_REQUEST = ULONG_PTR(APIENTRY*)(ULONG_PTR, BYTE kind, ULONG_PTR);
using PFN_DC_PRIMARY_NOTICE = void(APIENTRY*)(HANDLE hDev, ULONG value);
using PFN_DC_FLAG = ULONG(APIENTRY*)(HANDLE hDev);
}

constexpr ULONG DRIVER_CALLS_SLOTS = 43;
constexpr ULONG DRIVER_CALLS_BYTES = DRIVER_CALLS_SLOTS * 4;
constexpr ULONG DRIVER_CALLS_VERSION = 4;

// Slots the driver uses are typed; the others are copied and never read.
struct DriverCallsTable {
  PFN_DC_DEVICE_FROM_HANDLE pfnDeviceFromHandle;  // 0
  PFN_DC_ESCAPE pfnEscape;                        // 1
  ULONG_PTR aulSlot2to4[3];
  PFN_DC_KERNEL_SERVICES pfnKernelServices;       // 5
  ULONG_PTR aulSlot6to12[7];
  PFN_DC_STATE_WORD pfnStateWord;                 // 13
  ULONG_PTR aulSlot14to15[2];
  PFN_DC_ONE_ARG pfnVideo16;                      // 16
  PFN_DC_ONE_ARG pfnVideo17;                      // 17
  PFN_DC_TWO_ARGS pfnVideo18;                     // 18
  ULONG_PTR aulSlot19to34[16];
  DeviceLock* pLock;                              // 35: not a call
  PFN_DC_OPEN_COMMAND_MANAGER pfnOpenCommandManager;  // 36
  PFN_DC_LOCK_NOTICE pfnLockNotice;               // 37
  PFN_DC_VIDEO_REQUEST pfnVideoRequest;           // 38
  PFN_DC_PRIMARY_NOTICE pfnPrimaryNotice;         // 39
  PFN_DC_FLAG pfnPrimaryFlag;                     // 40
  PFN_DC_FLAG pfnCapsFlag;                        // 41
  ULONG_PTR ulSlot42;
};
static_assert(sizeof(DriverCallsTable) == DRIVER_CALLS_BYTES);
static_assert(offsetof(DriverCallsTable, pfnEscape) == 1 * 4);
static_assert(offsetof(DriverCallsTable, pfnKernelServices) == 5 * 4);
static_assert(offsetof(DriverCallsTable, pfnStateWord) == 13 * 4);
static_assert(offsetof(DriverCallsTable, pfnVideo16) == 16 * 4);
static_assert(offsetof(DriverCallsTable, pfnVideo18) == 18 * 4);
static_assert(offsetof(DriverCallsTable, pLock) == 35 * 4);
static_assert(offsetof(DriverCallsTable, pfnOpenCommandManager) == 36 * 4);
static_assert(offsetof(DriverCallsTable, pfnCapsFlag) == 41 * 4);

// Process-wide, live as long as the image.
extern DriverCallsTable DriverCalls;
extern DeviceLock* DeviceLockPointer;  // set only by the hand-over; shared by all devices
extern DeviceLock LocalDeviceLock;     // the driver's own lock when the 2D driver offers none

// Chooses the device lock after a hand-over; keeps a lock chosen earlier. FALSE when no usable
// lock exists (the local lock's events could not be made).
BOOL bDxChooseDeviceLock();
// The device lock, or null before any hand-over gave one.
inline DeviceLock* pDxDeviceLock() { return DeviceLockPointer; }
