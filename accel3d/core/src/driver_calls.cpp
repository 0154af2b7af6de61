// The image entry, the hand-over of the 2D display driver's driver calls and the choice of the device lock.
#include <cstring>

#include "core/driver_calls.h"
#include "core/exports.h"

DriverCallsTable DriverCalls;
DeviceLock* DeviceLockPointer;
DeviceLock LocalDeviceLock;

namespace {

BOOL bUseLocalLock() {
  if (!vDxLockInitLocal(&LocalDeviceLock)) return FALSE;  // nothing of it is left behind
  DeviceLockPointer = &LocalDeviceLock;
  return TRUE;
}

// The local lock's events live until the image goes away; free them then, so an unload leaks nothing.
__attribute__((destructor)) void vFreeLocalLockAtUnload() {
  if (DeviceLockPointer == &LocalDeviceLock) DeviceLockPointer = nullptr;
  vDxLockFreeLocal(&LocalDeviceLock);
}

BOOL DrvEnableDriver(ULONG, ULONG, PVOID) { return TRUE; }

}  // namespace

BOOL bDxChooseDeviceLock() {
  // A lock chosen by an earlier hand-over stays: devices may already hold it.
  if (DeviceLockPointer) return TRUE;
  DeviceLock* offered = DriverCalls.pLock;
  if (offered && offered->ulKind == DX_LOCK_KIND_VALID) {
    DeviceLockPointer = offered;
    return TRUE;
  }
  return bUseLocalLock();
}

extern "C" {

// The stack-protection set-up is the compiler's; the 2D driver never uses the engine's table here.
BOOL APIENTRY GsDrvEnableDriver(ULONG engineVersion, ULONG size, PVOID driverEnable) {
  return DrvEnableDriver(engineVersion, size, driverEnable);
}

// The older hand-over: exactly 43 slots, no offer of a lock. The callbacks still need one, so the
// driver's own lock is set up here when no hand-over chose one before.
void APIENTRY vD3dHslSetDriverCalls(const ULONG_PTR* slots) {
  if (!slots) return;
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  std::memcpy(&DriverCalls, slots, DRIVER_CALLS_BYTES);
  if (!DeviceLockPointer) bUseLocalLock();
}

// `calls`: a size word, then that many bytes of slots; read no further than the size states.
BOOL APIENTRY bD3dHslSetDriverCallsEx(ULONG version, const ULONG* calls) {
  if (version != DRIVER_CALLS_VERSION || !calls) return FALSE;
  ULONG bytes = calls[0] < DRIVER_CALLS_BYTES ? calls[0] : DRIVER_CALLS_BYTES;
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  std::memcpy(&DriverCalls, calls + 1, bytes);
  return bDxChooseDeviceLock();
}

}  // extern "C"
