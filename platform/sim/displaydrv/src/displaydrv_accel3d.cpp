#include "sim/displaydrv_accel3d.h"

#include <cstring>
#include <vector>

#include "win/status.h"

namespace sim {
namespace {
// The driver-call slots are plain functions: they find the host that handed them over here.
Accel3dHost* g_host = nullptr;
}  // namespace

Accel3dHost::Accel3dHost(Board& board) : board_(board) {
  lock_.ulKind = 3;
  lock_.pOwnerThread = reinterpret_cast<PVOID>(~uintptr_t{0});
  lock_.pfnSetEvent = EngSetEvent;
  lock_.pfnWait = EngWaitForSingleObject;
  EngCreateEvent(&lock_.pWakeEvent);
  EngCreateEvent(&lock_.pDrainEvent);
  slots_[kSlotDeviceFromHandle] = reinterpret_cast<ULONG_PTR>(&DeviceFromHandle);
  slots_[kSlotEscape] = reinterpret_cast<ULONG_PTR>(&Escape);
  slots_[kSlotLock] = reinterpret_cast<ULONG_PTR>(&lock_);
}

Accel3dHost::~Accel3dHost() {
  Unload();
  if (lock_.pWakeEvent) EngDeleteEvent(lock_.pWakeEvent);
  if (lock_.pDrainEvent) EngDeleteEvent(lock_.pDrainEvent);
  if (g_host == this) g_host = nullptr;
}

bool Accel3dHost::Load() {
  if (image_) return true;
  image_ = EngLoadImage(u"accel3d");
  return image_ != nullptr;
}

void Accel3dHost::Unload() {
  if (!image_) return;
  EngUnloadImage(image_);
  image_ = nullptr;
}

PVOID Accel3dHost::Export(const char* name) const { return image_ ? EngFindImageProcAddress(image_, name) : nullptr; }

bool Accel3dHost::HandOver(bool offerLock, ULONG version) {
  using SetCallsEx = BOOL(APIENTRY*)(ULONG, const ULONG*);
  auto setCalls = reinterpret_cast<SetCallsEx>(Export("bD3dHslSetDriverCallsEx"));
  if (!setCalls) return false;
  g_host = this;
  std::vector<ULONG> record(1 + kDriverCallsSlots);
  record[0] = kDriverCallsSlots * 4;
  for (ULONG i = 0; i < kDriverCallsSlots; ++i) record[1 + i] = static_cast<ULONG>(slots_[i]);
  if (!offerLock) record[1 + kSlotLock] = 0;
  return setCalls(version, record.data()) != FALSE;
}

PVOID APIENTRY Accel3dHost::DeviceFromHandle(HANDLE handle) {
  if (!g_host) return nullptr;
  auto it = g_host->devices_.find(handle);
  return it == g_host->devices_.end() ? nullptr : it->second;
}

// No escape is answered yet.
ULONG APIENTRY Accel3dHost::Escape(HANDLE, ULONG, ULONG, PVOID, ULONG, PVOID) { return ERROR_NOT_SUPPORTED; }

}  // namespace sim
