// Inter-GPU sync commands: semaphores in GPU-visible memory that one GPU signals and another waits
// on. Every GPU of the current mask executes the command buffer, so each semaphore operation is
// predicated on the single GPU that performs it.
#include <cstring>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "mgpu/mode.h"
#include "mgpu/sync.h"

namespace {
constexpr ULONG kSemPlacement = PLACEMENT_NONLOCAL;
constexpr ULONG kPage = 4096;

ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }

bool bFilterPasses(const DeviceRecord* device, ULONG kind) {
  // A value of 1 lets kind 0 through and a value of 2 lets kinds 1 to 3 through. Create and
  // destroy pass with either, so the semaphores exist whichever group is in use.
  const ULONG enable = ulSet(device, SET_GemelWaitSemaphoreEnable);
  if (enable == 3) return true;
  switch (kind) {
    case 4:
    case 5:
      return enable != 0;
    case 0:
      return (enable & 0x1) != 0;
    case 1:
    case 2:
    case 3:
      return (enable & 0x2) != 0;
    default:
      return true;  // the dispatch refuses unknown kinds
  }
}

void vSignal(DeviceRecord* device, ULONG gpu, ULONGLONG address, BOOL reset) {
  auto slot = reinterpret_cast<PFN_MGPU_SIGNAL>(device->Hwl.pfnMgpuSignal);
  if (!slot) return;
  MgpuSignalRequest r{};
  r.ulFlags = 1;
  r.ulGpuIndex = gpu;
  r.hAlloc = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device->MgpuSync.SemAlloc.pvDriver));
  r.aulAddress[0] = static_cast<ULONG>(address);
  r.aulAddress[1] = static_cast<ULONG>(address >> 32);
  r.ulReset = reset ? 1 : 0;
  slot(device, &r);
}

void vWait(DeviceRecord* device, ULONG gpu, ULONGLONG address) {
  auto slot = reinterpret_cast<PFN_MGPU_WAIT>(device->Hwl.pfnMgpuWait);
  if (!slot) return;
  MgpuWaitRequest r{};
  r.ulFlags = 1;
  r.ulGpuIndex = gpu;
  r.hAlloc = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device->MgpuSync.SemAlloc.pvDriver));
  r.aulAddress[0] = static_cast<ULONG>(address);
  r.aulAddress[1] = static_cast<ULONG>(address >> 32);
  slot(device, &r);
}

bool bCurrentFrameIsGpu0(DeviceRecord* device) { return (ulMgpuMask(device, 2) & 0x1) != 0; }

// Kind 0: every GPU of B waits until every other GPU of A has passed this point.
LONG lCrossOrder(DeviceRecord* device, ULONG maskA, ULONG maskB) {
  MgpuSyncState& s = device->MgpuSync;
  // Without semaphore memory there is no ordering at all and the call still returns 0, so callers
  // need not know whether the create succeeded.
  if (!s.SemAlloc.pvDriver || s.ulRingSize == 0) return 0;
  const ULONG gpus = device->ulGpuCount < MGPU_MAX_GPUS ? device->ulGpuCount : MGPU_MAX_GPUS;
  // The waits are collected here and emitted after all the signals. Emitted pair by pair, a GPU's
  // later signal would sit behind its own wait and hold up the GPU that needs it.
  struct Pending {
    ULONG gpu;
    ULONGLONG address;
  } pending[MGPU_MAX_GPUS * MGPU_MAX_GPUS];
  ULONG n = 0;
  for (ULONG i = 0; i < gpus; ++i) {
    if (!(maskB & (1u << i))) continue;
    const ULONGLONG ring = i == 0 ? s.ullRing0 : s.ullRing1;
    for (ULONG j = 0; j < gpus; ++j) {
      if (j == i || !(maskA & (1u << j))) continue;
      // The waiting GPU picks the ring and the index, and each GPU it waits for takes a slot of
      // its own. With a ring size of 4 the slots run 0, 1, 2, 3, 0, so a slot comes back only
      // after a full lap.
      const ULONGLONG address = ring + ULONGLONG{s.ulStride} * s.aulRingIndex[i];
      s.aulRingIndex[i] = (s.aulRingIndex[i] + 1) % s.ulRingSize;
      vSignal(device, j, address, FALSE);
      pending[n++] = {i, address};
    }
  }
  for (ULONG k = 0; k < n; ++k) {
    vWait(device, pending[k].gpu, pending[k].address);
    // The GPU that waited resets the slot itself, after its wait. Otherwise the next lap would
    // find the slot still signalled and pass without waiting.
    vSignal(device, pending[k].gpu, pending[k].address, TRUE);
  }
  return 0;
}

LONG lCreate(DeviceRecord* device) {
  MgpuSyncState& s = device->MgpuSync;
  // A second create (a new choice) keeps nothing of the first.
  if (s.SemAlloc.pvDriver) bAllocFree(&s.SemAlloc, device, nullptr);
  std::memset(&s.SemAlloc, 0, sizeof(s.SemAlloc));
  s.ulRingSize = ulMgpuRingSizeSetting(device);
  s.ulStride = MGPU_SEM_STRIDE;
  // Room for two single semaphores and two rings. With a ring size of 4 that is 10 strides: slots
  // 0 and 1 are the single ones, 2 to 5 the first ring and 6 to 9 the second, which matches the
  // addresses set below.
  const ULONGLONG bytes = 2ull * s.ulStride * (s.ulRingSize + 1);
  const ULONGLONG rounded = (bytes + kPage - 1) / kPage * kPage;
  // The check is made on the 64-bit value, before the size is narrowed to the 32-bit field of the
  // request.
  if (rounded > 0x10000000ull) return DDERR_OUTOFVIDEOMEMORY;
  AllocRequest r{};
  r.ulKindCount = 1;
  r.aulKind[0] = kSemPlacement;
  r.ulAlignment = MGPU_SEM_STRIDE;
  r.ulSize = static_cast<ULONG>(rounded);
  vAllocCreate(&s.SemAlloc, device, &r);
  if (!s.SemAlloc.pvDriver) return DDERR_OUTOFVIDEOMEMORY;
  AllocLockRequest lock{};
  lock.ulFlags = ALLOC_LOCK_PLAIN;
  auto* words = reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(llAllocLock(&s.SemAlloc, device, &lock)));
  if (!words) {
    bAllocFree(&s.SemAlloc, device, nullptr);
    std::memset(&s.SemAlloc, 0, sizeof(s.SemAlloc));
    return DDERR_OUTOFVIDEOMEMORY;
  }
  // The whole allocation is filled before any GPU can wait on it, as a stray value in fresh memory
  // could read as a signal.
  for (ULONG i = 0; i < r.ulSize / 4; ++i) words[i] = MGPU_SEM_INITIAL;
  bAllocUnlock(device, 0, &s.SemAlloc);
  const ULONGLONG base = s.SemAlloc.ullGpuAddr;
  s.ullSem0 = base;
  s.ullSem1 = base + s.ulStride;
  s.ullRing0 = base + 2ull * s.ulStride;
  s.ullRing1 = base + ULONGLONG{s.ulRingSize + 2} * s.ulStride;
  s.aulRingIndex[0] = s.aulRingIndex[1] = 0;
  return 0;
}

LONG lDestroy(DeviceRecord* device) {
  MgpuSyncState& s = device->MgpuSync;
  if (!(device->Mgpu.ulMgpuAppFlags & MGPU_APP_SEMAPHORES)) return 0;
  // Commands already recorded may still name the semaphores, so they are submitted before the
  // memory goes.
  vCmdBufSubmitIfWork(device);
  if (s.SemAlloc.pvDriver) bAllocFree(&s.SemAlloc, device, nullptr);
  // This clears the whole sync state, including the overlay-flip flag and the failed-transfer
  // count that other code keeps in it. lCreate resets just the semaphore fields.
  std::memset(&s, 0, sizeof(s));
  return 0;
}
}  // namespace

ULONG ulMgpuRingSizeSetting(const DeviceRecord* device) {
  // The ring index advances modulo the size: a size of 0 is refused for the default.
  const ULONG size = ulSet(device, SET_GemelRendSemaRingSize);
  return size ? size : MGPU_RING_SIZE_DEFAULT;
}

LONG lMgpuSyncDispatch(DeviceRecord* device, const MgpuSyncCmd* command) {
  if (!device || !command) return E_INVALIDARG;
  const ULONG a = ulMgpuBoardMask(device, command->ulMaskA);
  const ULONG b = ulMgpuBoardMask(device, command->ulMaskB);
  MgpuSyncState& s = device->MgpuSync;
  switch (command->ulKind) {
    case 0:
      return lCrossOrder(device, a, b);
    case 1: {
      if (device->ulGpuCount != 2 || !s.SemAlloc.pvDriver) return 0;
      vMgpuPushMask(device, ulMgpuAllMask(device));
      const bool f = bCurrentFrameIsGpu0(device);
      // Kinds 1 to 3 pass a turn between two GPUs. If the current frame is GPU 0's, word 0 starts
      // released and word 1 reset. Kind 2 lets GPU 0 through and resets word 0, kind 3 from GPU 0
      // releases word 1, and GPU 1's kind 2 can then pass.
      vSignal(device, 0, s.ullSem0, f ? FALSE : TRUE);
      vSignal(device, 1, s.ullSem1, f ? TRUE : FALSE);
      // Each GPU writes its word on its own time: neither may release the other's word before that
      // GPU has set it, or the release is lost and both GPUs wait for each other.
      lCrossOrder(device, ulMgpuAllMask(device), ulMgpuAllMask(device));
      vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
      return 0;
    }
    case 2:
      if (!s.SemAlloc.pvDriver) return 0;
      if (device->Mgpu.ulAfrSkipMode == 1 && bCurrentFrameIsGpu0(device)) {
        if (auto hook = reinterpret_cast<PFN_MGPU_SYNC_HOOK>(device->Hwl.pfnMgpuSyncHook)) hook(device);
      }
      if (command->ulMaskB & 0x1) {
        vWait(device, 0, s.ullSem0);
        vSignal(device, 0, s.ullSem0, TRUE);
      } else {
        vWait(device, 1, s.ullSem1);
        vSignal(device, 1, s.ullSem1, TRUE);
      }
      return 0;
    case 3:
      if (!s.SemAlloc.pvDriver) return 0;
      if (command->ulMaskA & 0x1) {
        // A GPU releases the other one's word, never its own: GPU 0 signals word 1, and GPU 1
        // signals word 0 below.
        vSignal(device, 0, s.ullSem1, FALSE);
      } else {
        vSignal(device, 1, s.ullSem0, FALSE);
      }
      return 0;
    case 4:
      return lCreate(device);
    case 5:
      return lDestroy(device);
    default:
      return E_INVALIDARG;
  }
}

// A filtered command returns 0 just like an executed one, so the result does not tell whether the
// GPUs were ordered.
LONG lMgpuSync(DeviceRecord* device, ULONG kind, ULONG maskA, ULONG maskB) {
  if (!device) return E_INVALIDARG;
  if (!bFilterPasses(device, kind)) return 0;
  const MgpuSyncCmd command{kind, maskA, maskB};
  return lMgpuSyncDispatch(device, &command);
}

LONG lMgpuSyncCommand(DeviceRecord* device, ULONG command) {
  if (!device) return E_INVALIDARG;
  return lMgpuSync(device, command, ulMgpuAllMask(device), ulMgpuAllMask(device));
}
