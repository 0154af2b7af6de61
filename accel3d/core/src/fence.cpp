// Fences: a slot per begun buffer of the current kind, recycled by generation.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/cpu.h"
#include "core/device_core.h"

namespace {
constexpr ULONG kMaxGpus = 2;
constexpr ULONG kWaitFlagTest = 0x2;

// Counts outside 1 to 2 are treated as a single GPU: both 0 and 3 give 1.
ULONG ulGpusInUse(const DeviceRecord* device) {
  return device->ulGpuCount >= 1 && device->ulGpuCount <= kMaxGpus ? device->ulGpuCount : 1;
}

// A stamp of 0 means there is nothing to wait for, so it counts as finished without asking either
// service.
LONG lAskOne(DeviceRecord* device, CmdBuf* cmdbuf, ULONG waitMode, ULONGLONG stamp) {
  if (stamp == 0) return 1;
  return device->Ks.bKmmInUse ? lKmmFenceDone(stamp, device, cmdbuf, waitMode) : lKsFenceDone(device, stamp, waitMode);
}
}  // namespace

void vFenceTableReset(DeviceRecord* device) {
  device->ulFenceCounter = 0;
  std::memset(device->aFences, 0, sizeof(device->aFences));
}

// The low 16 bits are the slot and the high 16 the generation. Slot 0 is skipped on wrapping
// because index 0 means no fence. If FENCE_SLOTS were 0x1000, 0x00030FFF would be followed by
// 0x00040001.
ULONG ulFenceAdvance(DeviceRecord* device) {
  ULONG c = device->ulFenceCounter + 1;
  if ((c & 0xFFFF) >= FENCE_SLOTS) c = ((c & 0xFFFF0000u) + 0x10000) | 1;
  device->ulFenceCounter = c;
  return c;
}

void vFenceRecord(ULONG mask, ULONG index, CmdBuf* cmdbuf, DeviceRecord* device, ULONGLONG stamp) {
  if (index == 0) return;
  FenceEntry& e = device->aFences[index & 0xFFFF];
  e.bRetired = 0;
  e.ulGeneration = index >> 16;
  e.ulGpuMask = mask;
  e.ulReserved = 0;
  // Only GPUs in the mask get the new stamp; the others keep the buffer's last one, which is
  // copied into the entry below.
  for (ULONG i = 0; i < kMaxGpus; ++i) {
    if (mask & (1u << i)) cmdbuf->aullLastStamp[i] = stamp;
  }
  ULONG n = ulGpusInUse(device);
  for (ULONG i = 0; i < kMaxGpus; ++i) e.aullStamp[i] = i < n ? cmdbuf->aullLastStamp[i] : 0;
}

LONGLONG llFenceGpu(ULONG index, const DeviceRecord* device) {
  if ((index & 0xFFFF) >= FENCE_SLOTS) return 0;
  const FenceEntry& e = device->aFences[index & 0xFFFF];
  if (e.ulGeneration != index >> 16) return 0;
  return static_cast<LONGLONG>(e.aullStamp[ulLowestSetBit(e.ulGpuMask) & 1]);
}

// Every GPU of the mask must have finished, not only the lowest one.
LONG lFenceStampState(ULONG waitMode, ULONG mask, const ULONGLONG* stamps, DeviceRecord* device, CmdBuf* cmdbuf) {
  mask &= (1u << kMaxGpus) - 1;
  if (mask == 0) return 1;
  LONG state = 1;
  for (ULONG i = 0; i < kMaxGpus; ++i) {
    if (!(mask & (1u << i))) continue;
    LONG one = lAskOne(device, cmdbuf, waitMode, stamps[i]);
    if (one < 0) device->Ks.ulFenceUnanswered++;
    // The worst answer wins: 1 and 0 give 0, and any negative answer outranks both.
    if (one < state) state = one;
  }
  return state;
}

BOOL bFenceStampDone(ULONG waitMode, ULONG mask, const ULONGLONG* stamps, DeviceRecord* device, CmdBuf* cmdbuf) {
  return lFenceStampState(waitMode, mask, stamps, device, cmdbuf) == 1 ? TRUE : FALSE;
}

// Needs a matching generation, since a recycled slot's mark belongs to a newer fence.
BOOL bFenceLost(ULONG index, const DeviceRecord* device) {
  if (index == 0 || (index & 0xFFFF) >= FENCE_SLOTS) return FALSE;
  const FenceEntry& e = device->aFences[index & 0xFFFF];
  return e.ulGeneration == index >> 16 && e.ulReserved ? TRUE : FALSE;
}

// Busy answers and fence polls sleep only when the settings ask for it (always, or while the adapter
// runs on reduced power); otherwise the caller spins.
void vBusyBackoff(DeviceRecord* device) {
  if (!device) return;
  const ULONG plan = ulSettingOf(device, SET_Dozeplan);
  if (plan == 2 || (plan == 1 && (device->Present.ulAdapterPowerWord & 0x20))) {
    vSleepMicroseconds(ulSettingOf(device, SET_SleepInUS));
  }
}

ULONG ulFenceWait(ULONG index, DeviceRecord* device, BOOL bWait, ULONG flags) {
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  // The fence of the buffer still being filled cannot complete until that buffer is submitted, so
  // it is flushed first. This happens even when the flags ask for no test.
  if (cur && index != 0 && index == cur->ulFence) vCmdBufFlushPending(device);
  if (!(flags & kWaitFlagTest) || index == 0) return 1;
  ULONG slot = index & 0xFFFF;
  if (slot == 0 || slot >= FENCE_SLOTS) return 1;
  ULONG waitMode = device->Ks.Settings.ulUseQSWait ? (bWait ? 1 : 0) : 0;
  FenceEntry& e = device->aFences[slot];
  // A different generation means the slot was recycled, and the older fence counts as finished.
  if (e.bRetired || e.ulGeneration != index >> 16) return 1;
  for (ULONG unanswered = 0;;) {
    LONG state = lFenceStampState(waitMode, e.ulGpuMask, e.aullStamp, device, cur);
    if (state == 1) break;
    if (!bWait) return 0;
    // A service that stopped answering would hold the device lock forever.
    if (state < 0 && ++unanswered >= CMDBUF_UNANSWERED_LIMIT) {
      device->Ks.ulFenceGiveUps++;
      break;
    }
    vBusyBackoff(device);
  }
  // Also set after giving up, so later waits on this fence return at once.
  e.bRetired = 1;
  return 1;
}
