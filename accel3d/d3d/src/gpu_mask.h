// A GPU mask pushed for one operation: popped, and the command buffer's mask put back, on every path
// that leaves the operation.
#pragma once
#include "core/cmdbuf.h"
#include "core/device_core.h"

class ScopedGpuMask {
 public:
  explicit ScopedGpuMask(DeviceRecord* device) : device_(device) {}
  ScopedGpuMask(const ScopedGpuMask&) = delete;
  ScopedGpuMask& operator=(const ScopedGpuMask&) = delete;
  ~ScopedGpuMask() { Pop(); }
  void Push(ULONG mask) {
    if (pushed_ || mask == 0) return;
    vMgpuPushMask(device_, mask);
    pushed_ = true;
  }
  void PushKind(ULONG kind) { Push(ulMgpuMask(device_, kind)); }
  void Pop() {
    if (pushed_) vCmdBufSetGpuMask(device_, ulMgpuPopMask(device_));
    pushed_ = false;
  }
  bool Pushed() const { return pushed_; }

 private:
  DeviceRecord* device_;
  bool pushed_ = false;
};
