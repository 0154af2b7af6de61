// Buffer records: placement in local or non-local memory, CPU locks of every kind the driver needs,
// renaming and ring growth that keep the record's identity, ring ranges, wraps of caller memory,
// shadows, and release only after the GPU has passed the memory.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "mgpu/afr.h"
#include "mgpu/stats.h"
#include "swvertex/swv_vb_copy.h"
#include "ddi/ddraw_surface.h"

namespace {
// The statistics capture counts a buffer by its kind, its memory and the shadow mark (0x40).
void vCountBuffer(DeviceRecord* device, const BufRecord* r, bool created) {
  const ULONG marked = (r->ulFlags & BUF_FLAG_SHADOW) ? 1 : 0;
  const ULONG index = (r->ulFlags & BUF_FLAG_INDEX) == BUF_FLAG_INDEX ? 1 : 0;
  const ULONG nonLocal = r->ulPlacement == PLACEMENT_NONLOCAL ? 1 : 0;
  if (created) vStatsBufferCreated(device, r->ulSize, marked, index, nonLocal);
  else vStatsBufferDestroyed(device, nonLocal, r->ulSize, marked, index);
}
}  // namespace

namespace {

constexpr ULONG kPage = 4096;
constexpr ULONG kClassLocal = 0x1, kClassNonLocal = 0x2;
constexpr ULONG kPlaceOfferKind4 = 0x8, kPlacePreferLocal = 0x10000000, kPlaceInternal = 0x20000000;
constexpr ULONG kPlaceSteady = 0x40000000, kPlaceDynamic = 0x80000000;
constexpr ULONG kAllocBuffer = 0x40, kAllocInternal = 0x1, kAllocDynamic = 0x40000, kAllocSteady = 0x80000;
constexpr ULONG kLockNoSync = 0x1, kLockNoWait = 0x8, kLockProcess = 0x20, kLockExplicit = 0x80;
constexpr ULONG kFenceTest = 2;
constexpr ULONG kRenameAttempts = 4;  // submit and wait between attempts; a record that never idles fails
constexpr ULONG kRingAppId = 170;
constexpr ULONG HWL_SLOT_SURFACE_ALLOCATED = 69;
constexpr ULONG HWL_SLOT_SURFACE_FREED = 70;

bool bIsIndex(const BufAllocRequest* r) { return (r->ulCaps2 & DDSCAPS2_INDEXBUFFER) != 0; }

ULONG ulPlacementWord(const DeviceRecord* device) {
  const D3dContext* ctx = device->D3d.pCurrentContext;
  return (ctx ? ctx->Settings.ulVbMemLoader : ulD3dSetting(device, SET_VBMemLoader)) & 0xFFFF;
}

ULONG ulMemMode(const DeviceRecord* device) { return device->ulMgpuMode & 0xFFFF; }

CmdBuf* pCur(DeviceRecord* device) { return device->CmdBufs.pCmdBufCur; }
bool bIsCurrentFence(DeviceRecord* device, ULONG fence) {
  CmdBuf* cur = pCur(device);
  return cur && fence && cur->ulFence == fence;
}

void vCallSlot(DeviceRecord* device, ULONG slot, BufRecord* r) {
  using PFN = HRESULT(APIENTRY*)(DeviceRecord*, BufRecord*);
  if (auto fn = pfnHwlSlot<PFN>(device, slot)) fn(device, r);
}

// Placement classes and flags of a request, from its kind, its hints and the per-application word.
ULONG ulPlacementFlags(DeviceRecord* device, const BufAllocRequest* r) {
  ULONG classes = kClassLocal | (ulD3dSetting(device, SET_AGPEnable) ? kClassNonLocal : 0);
  const ULONG word = ulPlacementWord(device);
  ULONG flags = 0;
  auto apply = [&](ULONG offer4, ULONG prefer, ULONG never) {
    if (word & offer4) flags |= kPlaceOfferKind4;
    if (word & prefer) flags |= kPlacePreferLocal;
    if (word & never) classes &= ~kClassLocal;
  };
  const bool steady = r->ulCaps2 & DDSCAPS2_HINTSTATIC, dynamic = r->ulCaps2 & DDSCAPS2_HINTDYNAMIC;
  if (r->ulKindFlags & BUF_REQ_APPLICATION) {
    const bool index = bIsIndex(r);
    if (steady) {
      index ? apply(0x2000, 0x10, 0x200) : apply(0x1000, 0x1, 0x80);
    } else if (dynamic) {
      index ? apply(0, 0x20, 0x400) : apply(0, 0x2, 0x100);
    } else {
      const ULONG position = r->ulFvf & 0xE;
      if (position == 2 || position >= 6) apply(0, 0x4, 0);
      if (position == 4) apply(0, 0x8, 0);
    }
  } else if (!(r->ulKindFlags & BUF_REQ_EXEMPT)) {
    apply(0, 0x40, 0x800);
    flags |= kPlaceInternal;
  } else {
    flags |= kPlaceInternal;
  }
  vMgpuTrackResource(&classes, device, r->ulKindFlags, dynamic, steady, bIsIndex(r),
                     r->ulCaps2 & 0x2000000, r->ulSize);
  if (steady) flags |= kPlaceSteady;
  if (dynamic) flags |= kPlaceDynamic;
  return flags | classes;
}

ULONGLONG ullLocalCap(const DeviceRecord* device) {
  const ULONGLONG mb = ulD3dSetting(device, SET_MaxLocalVb);
  return mb ? mb << 20 : device->ullLocalMemSize;
}

BufRecord* pRecordTake(ObjPool* pool, DeviceRecord* device) {
  auto* r = static_cast<BufRecord*>(pPoolAlloc(pool));
  if (!r) return nullptr;
  r->cjRecord = ulBufRecordBytes(device);
  r->ulKind = BUF_RECORD_KIND;
  r->pPool = pool;
  r->ulWorkerItem = BUF_WORKER_ITEM_NONE;
  return r;
}

void vSubmitIfHolds(DeviceRecord* device, ULONG fence) {
  if (bIsCurrentFence(device, fence)) vCmdBufSubmit(pCur(device));
}

// The placement flags a record's memory is re-made with when it is renamed or grown.
ULONG ulReplaceFlags(DeviceRecord* device, const BufRecord* r, bool preferLocal) {
  ULONG classes = kClassLocal | (ulD3dSetting(device, SET_AGPEnable) ? kClassNonLocal : 0);
  const ULONG word = ulPlacementWord(device);
  const bool index = (r->ulFlags & BUF_FLAG_INDEX) == BUF_FLAG_INDEX;
  if (r->ulFlags & BUF_FLAG_INTERNAL) {
    if (word & 0x800) classes &= ~kClassLocal;
  } else if ((index && (word & 0x600)) || (!index && (word & 0x180))) {
    classes &= ~kClassLocal;
  }
  ULONG flags = classes | ((r->ulFlags & BUF_FLAG_INTERNAL) ? kPlaceInternal : 0);
  if (r->ulFlags & BUF_FLAG_DYNAMIC) {
    flags |= kPlaceDynamic;
    if ((index && (word & 0x20)) || (!index && (word & 0x2))) flags |= kPlacePreferLocal;
  }
  if (preferLocal) flags |= kPlacePreferLocal;
  return flags;
}

// Gives `r` the memory of `fresh` and `fresh` the old memory, keeping what names the record.
void vExchangeMemory(DeviceRecord* device, BufRecord* r, BufRecord* fresh) {
  const BufRecord keep = *r;
  const ULONG bytes = ulBufRecordBytes(device);
  BYTE tmp[BUF_FRONT_END_BYTES];
  std::memcpy(tmp, r, BUF_FRONT_END_BYTES);
  std::memcpy(r, fresh, BUF_FRONT_END_BYTES);
  std::memcpy(fresh, tmp, BUF_FRONT_END_BYTES);
  // The hardware part describes the memory, so it moves with it.
  for (ULONG i = BUF_FRONT_END_BYTES; i < bytes; ++i) std::swap(reinterpret_cast<BYTE*>(r)[i], reinterpret_cast<BYTE*>(fresh)[i]);
  r->ulHandle = keep.ulHandle;
  r->pOwner = keep.pOwner;
  r->ulSize = keep.ulSize;
  r->ulDdLockCount = keep.ulDdLockCount;
  r->pPool = keep.pPool;
  r->ulWorkerItem = keep.ulWorkerItem;
  r->pbWorkerCopy = keep.pbWorkerCopy;
  r->pIbo = keep.pIbo;
  r->ulNoReorder = keep.ulNoReorder;
  r->ulMgpuWriteMark = keep.ulMgpuWriteMark;
  r->ulDirtyStart = keep.ulDirtyStart;
  r->ulDirtyEnd = keep.ulDirtyEnd;
  r->ulFlags = (r->ulFlags & ~BUF_FLAGS_KEPT_ON_RENAME) | (keep.ulFlags & BUF_FLAGS_KEPT_ON_RENAME);
  fresh->ulHandle = 0;
  fresh->pOwner = nullptr;
  fresh->pbWorkerCopy = nullptr;
  fresh->pIbo = nullptr;
}

PVOID pLockAllocation(DeviceRecord* device, BufRecord* r, ULONG flags, PVOID* process, ULONGLONG stamp = 0) {
  AllocLockRequest lock{flags, nullptr, {static_cast<ULONG>(stamp), static_cast<ULONG>(stamp >> 32)}};
  const PVOID cpu = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(llAllocLock(&r->Alloc, device, &lock)));
  if (process) *process = lock.pvProcess;
  if (r->Alloc.ulPlacement) r->ulPlacement = r->Alloc.ulPlacement;
  return cpu;
}

// The old memory of a renamed or grown record: its locks are let go, and it is freed once the GPU
// has passed its use fence.
void vReleaseExchanged(DeviceRecord* device, BufRecord* old) {
  while (old->Alloc.ulLockCount) bAllocUnlock(device, 0, &old->Alloc);
  old->ulFlags &= ~(BUF_FLAG_LOCKED | BUF_FLAG_PROCESS_LOCK | BUF_FLAG_PERSISTENT_LOCK | BUF_FLAG_RING);
  dResMemFree(device, old);
}

// A process lock the record held on its old memory is made again on the new one.
void vRelockForProcess(DeviceRecord* device, BufRecord* r) {
  PVOID process = nullptr;
  if (pLockAllocation(device, r, kLockProcess, &process)) r->ulFlags |= BUF_FLAG_LOCKED | BUF_FLAG_PROCESS_LOCK;
}

void vRingDropPersistent(DeviceRecord* device, BufRecord* r) {
  if (!(r->ulFlags & BUF_FLAG_PERSISTENT_LOCK)) return;
  r->ulFlags &= ~BUF_FLAG_PERSISTENT_LOCK;
  r->pbRingCpu = r->pbRingProcess = nullptr;
  r->ulRingPosition = r->ulRingOffset = 0;
  bSurfUnlock(r, device);
}

}  // namespace

ULONG ulBufRecordBytes(const DeviceRecord* device) {
  return (std::max<ULONG>(device->Hwl.cjResourceHw, sizeof(BufRecord)) + 3) & ~3u;
}

// ---- placement and allocation ----
HRESULT dBufRecordPlace(BufRecord* r, DeviceRecord* device, ULONG flags, const BufAllocRequest* request) {
  const ULONGLONG size64 = (ULONGLONG{request->ulSize} + kPage - 1) & ~ULONGLONG{kPage - 1};
  if (size64 > 0xFFFFFFFFull || size64 == 0) return E_OUTOFMEMORY;
  const auto size = static_cast<ULONG>(size64);
  D3dDeviceData& d = device->D3d;
  const bool nonLocal = (flags & kClassNonLocal) && d.ullBufNonLocalBytes + size < ulD3dSetting(device, SET_MaxAgpVb);
  // Added in 64 bits: a large request must not wrap past the cap.
  const bool local = (flags & kClassLocal) && d.ullBufLocalBytes + size < ullLocalCap(device);
  if (!nonLocal && !local) return E_OUTOFMEMORY;
  AllocRequest a{};
  auto add = [&](ULONG kind) { a.aulKind[a.ulKindCount++] = kind; };
  const bool offer4 = (flags & kPlaceOfferKind4) && local;
  if (flags & kPlacePreferLocal) {
    if (offer4) add(PLACEMENT_LOCAL_INVISIBLE);
    if (local) add(PLACEMENT_LOCAL);
    if (nonLocal) add(PLACEMENT_NONLOCAL);
  } else {
    if (nonLocal) add(PLACEMENT_NONLOCAL);
    if (offer4) add(PLACEMENT_LOCAL_INVISIBLE);
    if (local) add(PLACEMENT_LOCAL);
  }
  a.ulKindCount = std::min<ULONG>(a.ulKindCount, (nonLocal ? 1 : 0) + (local ? 1 : 0));
  a.ulAlignment = kPage;
  a.ulSize = size;
  a.ulFlags = kAllocBuffer | ((flags & kPlaceInternal) ? kAllocInternal : 0) | ((flags & kPlaceDynamic) ? kAllocDynamic : 0) |
              ((flags & kPlaceSteady) ? kAllocSteady : 0);
  vAllocCreate(&r->Alloc, device, &a);
  if (!r->Alloc.pvDriver) return E_OUTOFMEMORY;
  r->pvCpu = r->Alloc.pvDriver;
  r->ulGpuBase = static_cast<ULONG>(r->Alloc.ullGpuAddr);
  r->ulGpuHigh = static_cast<ULONG>(r->Alloc.ullGpuAddr >> 32);
  r->ulAllocSize = r->ulFreeBytes = size;
  r->hMem = r->Alloc.hMem;
  r->ulPlacement = r->Alloc.ulPlacement;
  r->ulFlags = 0;
  if (ulMemMode(device) == 0) {
    (r->ulPlacement == PLACEMENT_NONLOCAL ? d.ullBufNonLocalBytes : d.ullBufLocalBytes) += size;
  }
  return S_OK;
}

BufRecord* pBufRecordAlloc(DeviceRecord* device, ObjPool* pool, ULONG flags, BufAllocRequest* request) {
  if (request->ulSize < ulD3dSetting(device, SET_MinVBSize)) {
    request->bTooSmall = TRUE;
    return nullptr;
  }
  BufRecord* r = pRecordTake(pool, device);
  if (!r) return nullptr;
  if (dBufRecordPlace(r, device, flags, request) != S_OK) {
    pPoolFree(pool, r);
    return nullptr;
  }
  vPoolListInsert(pool, nullptr, r);
  return r;
}

BufRecord* pSurfAllocVidMem(DeviceRecord* device, ObjPool* pool, BufAllocRequest* request) {
  const ULONG flags = ulPlacementFlags(device, request);
  BufRecord* r = pBufRecordAlloc(device, pool, flags, request);
  if (!r) return nullptr;
  if (flags & kPlaceSteady) r->ulFlags |= BUF_FLAG_STEADY;
  if (flags & kPlaceDynamic) r->ulFlags |= BUF_FLAG_DYNAMIC;
  r->ulSize = request->ulSize;
  if (request->ulKindFlags & BUF_REQ_APPLICATION) {
    r->ulFlags |= bIsIndex(request) ? BUF_FLAG_INDEX : BUF_FLAG_VERTEX;
    if (request->ulCaps2 & 0x2000000) r->ulFlags |= BUF_FLAG_CAPS2_2000000;
    vCallSlot(device, HWL_SLOT_SURFACE_ALLOCATED, r);
  } else {
    r->ulFlags |= BUF_FLAG_INTERNAL;
  }
  vCountBuffer(device, r, true);
  return r;
}

BufRecord* pResMemWrapUser(const BufWrapDesc* desc, DeviceRecord* device, ObjPool* pool) {
  BufRecord* r = pRecordTake(pool, device);
  if (!r) return nullptr;
  if (!desc) {
    r->ulFlags = BUF_FLAG_INTERNAL;
  } else if (desc->ulCaps2 & DDSCAPS2_INDEXBUFFER) {
    r->ulFlags = (desc->ulCaps2 & DDSCAPS2_HINTDYNAMIC)  ? 0x20010
                 : (desc->ulCaps2 & DDSCAPS2_HINTSTATIC) ? 0x10010
                                                          : 0x10;
  }
  if (desc) {
    r->ulSize = desc->ulSize;
    r->pvCpu = desc->pvAddress;
  }
  const auto address = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->pvCpu));
  r->ulPlacement = BUF_PLACEMENT_USER;
  r->hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(BUF_INLINE_HANDLE | (address & 0xFFFF)));
  r->Alloc.hMem = r->hMem;
  r->Alloc.pvDriver = r->pvCpu;
  r->Alloc.ulPlacement = BUF_PLACEMENT_USER;
  r->Alloc.ulFlags = ALLOC_CALLER_MEMORY;
  r->ulGpuBase = address;
  vPoolListInsert(pool, nullptr, r);
  if (!(r->ulFlags & BUF_FLAG_INTERNAL)) vCallSlot(device, HWL_SLOT_SURFACE_ALLOCATED, r);
  return r;
}

// ---- busy tests and fences ----
BOOL bSurfIsBusy(DeviceRecord* device, BufRecord* r) {
  if ((r->ulFlags & BUF_FLAG_BUSY) && r->ulFence &&
      (bIsCurrentFence(device, r->ulFence) || ulFenceWait(r->ulFence, device, FALSE, kFenceTest) == 0)) {
    return TRUE;
  }
  r->ulFence = r->ulGpuWriteFence = 0;
  r->ulFlags &= ~(BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
  return FALSE;
}

BOOL bBufFenceWait(DeviceRecord* device, ULONG which, BufRecord* r, BOOL wait) {
  const ULONG flag = which == 1 ? BUF_FLAG_BUSY : BUF_FLAG_GPU_WRITE;
  ULONG& fence = which == 1 ? r->ulFence : r->ulGpuWriteFence;
  if (!(r->ulFlags & flag) || fence == 0) return TRUE;
  if (!wait && bIsCurrentFence(device, fence)) return FALSE;
  if (ulFenceWait(fence, device, wait, kFenceTest) == 0) return FALSE;
  fence = 0;
  r->ulFlags &= ~flag;
  return TRUE;
}

// ---- locks ----
// Ring fast path: a dynamic buffer that the application discards often is doubled once, mapped
// persistently, and its discards alternate between the two halves without locking again.
// Null when the normal path is to run (after the persistent lock was set up or dropped).
PVOID pSurfLockRingFast(DeviceRecord* device, BufRecord* r, BufLockRequest* req) {
  const ULONG opt = ulD3dSetting(device, SET_VBLockOpt);
  D3dContext* ctx = r->pOwner;
  const bool eligible = (req->ulKind & BUF_LOCK_KIND_MASK) == BUF_LOCK_DISCARD && (req->ulKind & BUF_LOCK_PROCESS) &&
                        (r->ulFlags & BUF_FLAG_DYNAMIC) && ctx && ctx->ulAppId == kRingAppId && (opt & 1) &&
                        ((opt >> 16) & 0xFF) < r->ulDdLockCount;
  if (!eligible) {
    vRingDropPersistent(device, r);
    return nullptr;
  }
  if (r->ulFlags & BUF_FLAG_PERSISTENT_LOCK) {
    const ULONG half = r->ulSize / 2;
    if (r->Alloc.pvDriver && r->ulProcessBase && r->pbRingCpu && r->pbRingProcess && r->ulRingPosition <= half) {
      ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
      r->ulRingOffset = r->ulRingPosition;
      r->ulRingPosition += half;
      r->ulFlags |= BUF_FLAG_LOCKED;
      req->pvProcess = r->pbRingProcess + r->ulRingOffset;
      return r->pbRingCpu + r->ulRingOffset;
    }
    vRingDropPersistent(device, r);
  }
  const ULONGLONG budget = ULONGLONG{opt >> 24} << 20;
  if (!(r->ulFlags & BUF_FLAG_RING) && device->D3d.ulRingGrowthBytes < budget && r->ulRingPosition < r->ulSize) {
    vBufGrowRing(device, r);
  }
  if (r->ulFlags & BUF_FLAG_RING) {
    r->ulFlags |= BUF_FLAG_PERSISTENT_LOCK;
    r->ulRingPosition = r->ulRingOffset = 0;
  }
  return nullptr;
}

PVOID pSurfLock(DeviceRecord* device, BufRecord* r, BufLockRequest* req) {
  if (!r || !req) return nullptr;
  if (PVOID ring = pSurfLockRingFast(device, r, req)) return ring;
  const bool noWait = req->ulKind & BUF_LOCK_NO_WAIT, process = req->ulKind & BUF_LOCK_PROCESS;
  ULONG flags = (noWait ? kLockNoWait : 0) | (process ? kLockProcess : 0);
  bool stamped = false, explicitLock = false;
  ULONGLONG stamp = 0;
  switch (req->ulKind & BUF_LOCK_KIND_MASK) {
    case BUF_LOCK_WAIT_IDLE:
      if ((r->ulFlags & BUF_FLAG_BUSY) && r->ulFence &&
          ((noWait && bIsCurrentFence(device, r->ulFence)) || ulFenceWait(r->ulFence, device, !noWait, kFenceTest) == 0)) {
        return nullptr;
      }
      r->ulFence = r->ulGpuWriteFence = 0;
      r->ulFlags &= ~(BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
      break;
    case BUF_LOCK_AFTER_GPU_WRITE:
      if (!bBufFenceWait(device, 2, r, !noWait)) return nullptr;
      flags |= kLockNoSync;
      break;
    case BUF_LOCK_NO_OVERWRITE: flags |= kLockNoSync; break;
    case BUF_LOCK_DISCARD:
      if (device->D3d.bRenameByMemMgr) {
        // The memory manager renames: the old memory goes once the GPU passed the stamp.
        flags |= ALLOC_LOCK_DISCARD;
        stamped = true;
        if ((r->ulFlags & BUF_FLAG_BUSY) && r->ulFence) {
          vSubmitIfHolds(device, r->ulFence);
          stamp = static_cast<ULONGLONG>(llFenceGpu(r->ulFence, device));
        }
        break;
      }
      vBufRename(device, r);
      if (bSurfIsBusy(device, r)) return nullptr;  // no memory could be had and the GPU never let go
      break;
    case BUF_LOCK_EXPLICIT:
      flags = kLockExplicit;
      explicitLock = true;
      break;
    default: break;
  }
  PVOID cpu = nullptr, processAddress = nullptr;
  if (process && !r->hMem && r->Alloc.ulPlacement == PLACEMENT_LOCAL) {
    cpu = pLockAllocation(device, r, 0, nullptr);
    if (cpu) {
      processAddress = reinterpret_cast<PVOID>(r->ulProcessBase + reinterpret_cast<ULONG_PTR>(cpu) -
                                               device->Surf.ulpLocalMemBase);
    }
  } else {
    if (((r->ulFlags & BUF_FLAG_NO_OVERWRITE) || (r->ulFlags & BUF_FLAG_INTERNAL)) && !stamped) flags |= kLockNoSync;
    if (r->ulFlags & BUF_FLAG_USE_SNAPSHOT) {
      cpu = r->pbWorkerCopy;
    } else if (r->ulPlacement == BUF_PLACEMENT_USER) {
      cpu = r->pvCpu;  // caller memory needs no lock
    } else {
      cpu = pLockAllocation(device, r, flags, process ? &processAddress : nullptr, stamp);
    }
  }
  if (!cpu) return nullptr;
  r->ulFlags |= BUF_FLAG_LOCKED;
  if ((r->ulFlags & (BUF_FLAG_RING | BUF_FLAG_PERSISTENT_LOCK)) == (BUF_FLAG_RING | BUF_FLAG_PERSISTENT_LOCK)) {
    // The mapping the fast path serves the next halves from.
    r->pbRingCpu = static_cast<BYTE*>(cpu);
    r->pbRingProcess = static_cast<BYTE*>(processAddress);
    r->ulRingPosition = r->ulRingOffset + r->ulSize / 2;
  }
  if (r->ulFlags & BUF_FLAG_RING) {
    cpu = static_cast<BYTE*>(cpu) + r->ulRingOffset;
    if (processAddress) processAddress = static_cast<BYTE*>(processAddress) + r->ulRingOffset;
  }
  if (process) req->pvProcess = processAddress;
  if (stamped || explicitLock) {
    r->hMem = r->Alloc.hMem;
    r->ulGpuBase = static_cast<ULONG>(r->Alloc.ullGpuAddr);
    r->ulGpuHigh = static_cast<ULONG>(r->Alloc.ullGpuAddr >> 32);
    r->ulFence = r->ulGpuWriteFence = 0;
    r->ulFlags &= ~(BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
  }
  return cpu;
}

BOOL bSurfUnlock(BufRecord* r, DeviceRecord* device) {
  if (!r || (r->ulFlags & BUF_FLAG_PERSISTENT_LOCK)) return TRUE;
  if (!(r->ulFlags & BUF_FLAG_USE_SNAPSHOT) && r->ulPlacement != BUF_PLACEMENT_USER) bAllocUnlock(device, 0, &r->Alloc);
  if (r->Alloc.ulPlacement) r->ulPlacement = r->Alloc.ulPlacement;
  if (r->Alloc.ulLockCount == 0) r->ulFlags &= ~BUF_FLAG_LOCKED;
  return TRUE;
}

// Doubles a record's memory for ring use; the record keeps its identity, handle and bindings.
void vBufGrowRing(DeviceRecord* device, BufRecord* r) {
  if (!r->pPool || r->ulSize > 0x7FFFFFFF) return;
  BufAllocRequest req{};
  req.ulSize = r->ulSize * 2;
  BufRecord* fresh = pRecordTake(r->pPool, device);
  if (!fresh) return;
  if (dBufRecordPlace(fresh, device, ulReplaceFlags(device, r, false), &req) != S_OK) {
    pPoolFree(r->pPool, fresh);
    return;
  }
  vPoolListInsert(r->pPool, nullptr, fresh);
  const bool processLocked = r->ulFlags & BUF_FLAG_PROCESS_LOCK;
  const ULONG processBase = r->ulProcessBase;
  vExchangeMemory(device, r, fresh);
  r->ulSize = req.ulSize;
  r->ulProcessBase = processBase;
  r->ulFlags |= BUF_FLAG_RING;
  if (processLocked) vRelockForProcess(device, r);
  device->D3d.ulRingGrowthBytes += r->ulAllocSize / 2;
  vReleaseExchanged(device, fresh);
}

// A discard of a busy record takes fresh memory under the same record. The retries are bounded:
// between them the work holding the record is submitted and waited for; a record that is still
// busy afterwards is left as it was (the caller then fails the lock).
void vBufRename(DeviceRecord* device, BufRecord* r) {
  for (ULONG attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (!bSurfIsBusy(device, r)) {
      r->ulFreeBytes = r->ulAllocSize;
      return;
    }
    BufAllocRequest req{};
    req.ulSize = r->ulSize;
    const bool preferLocal = r->ulPlacement != PLACEMENT_NONLOCAL;
    BufRecord* fresh = r->pPool ? pRecordTake(r->pPool, device) : nullptr;
    if (fresh && dBufRecordPlace(fresh, device, ulReplaceFlags(device, r, preferLocal), &req) == S_OK) {
      vPoolListInsert(r->pPool, nullptr, fresh);
      const bool processLocked = r->ulFlags & BUF_FLAG_PROCESS_LOCK;
      const ULONG ring = r->ulFlags & (BUF_FLAG_RING | BUF_FLAG_PERSISTENT_LOCK);
      const ULONG processBase = r->ulProcessBase;
      vExchangeMemory(device, r, fresh);
      r->ulFlags |= ring;
      if (!(r->ulFlags & BUF_FLAG_INTERNAL)) {
        r->ulProcessBase = processBase;
        if (processLocked) vRelockForProcess(device, r);
      }
      vReleaseExchanged(device, fresh);
      return;
    }
    if (fresh) pPoolFree(r->pPool, fresh);
    // No memory now: let the GPU finish what holds the record, then try again.
    vSubmitIfHolds(device, r->ulFence);
    bBufFenceWait(device, 1, r, TRUE);
  }
  if (!bSurfIsBusy(device, r)) r->ulFreeBytes = r->ulAllocSize;
}

BufRecord* pBufReplace(BufRecord* r, DeviceRecord* device, ULONG size) {
  ObjPool* pool = r->pPool;
  dResMemFree(device, r);
  BufAllocRequest req{};
  req.ulSize = size;
  req.ulKindFlags = BUF_REQ_EXEMPT;
  return pool ? pSurfAllocVidMem(device, pool, &req) : nullptr;
}

PVOID pSurfLockRange(ULONG bytes, BufRecord* r, D3dContext* ctx, ULONGLONG* gpu) {
  if (!r || !ctx || bytes > r->ulSize || bytes > r->ulAllocSize) return nullptr;
  BufLockRequest req{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  if (r->ulFreeBytes < bytes) req.ulKind = BUF_LOCK_DISCARD;
  BYTE* cpu = static_cast<BYTE*>(pSurfLock(ctx->pDevice, r, &req));
  if (!cpu) return nullptr;
  if (req.ulKind == BUF_LOCK_DISCARD) r->ulFreeBytes = r->ulAllocSize;
  const ULONG offset = r->ulAllocSize - r->ulFreeBytes;
  if (gpu) *gpu = (ULONGLONG{r->ulGpuHigh} << 32 | r->ulGpuBase) + offset;
  return cpu + offset;
}

void vSurfUnlockRange(ULONG used, D3dContext* ctx, BufRecord* r) {
  if (!r) return;
  r->ulFreeBytes -= std::min(used, r->ulFreeBytes);
  bSurfUnlock(r, ctx ? ctx->pDevice : nullptr);
}

void vSurfDiscardReset(BufRecord* r, DeviceRecord* device) {
  if ((r->ulFlags & BUF_FLAG_BUSY) && r->ulFence) {
    vSubmitIfHolds(device, r->ulFence);
    ulFenceWait(r->ulFence, device, TRUE, kFenceTest);
  }
  r->ulFence = r->ulGpuWriteFence = 0;
  r->ulFlags &= ~(BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
  r->ulFreeBytes = r->ulAllocSize;
}

// ---- release ----
void vBufRecordFreeMem(BufRecord* r, DeviceRecord* device, BOOL freeMemory) {
  if (BufRecord* p = r->pPartner) {
    p->pPartner = nullptr;
    r->pPartner = nullptr;
  }
  if (r->pbShadow) EngFreeMem(r->pbShadow);
  r->pbShadow = nullptr;
  r->ulFlags &= ~(BUF_FLAG_SHADOW | BUF_FLAG_SHADOW_COMPLETE);
  // The engine finds the copy in its owner context's pipeline.
  pSwvFreeVBCopy(r, nullptr);
  if (r->pbWorkerCopy) EngFreeMem(r->pbWorkerCopy);
  r->pbWorkerCopy = nullptr;
  if (r->pReleaseBuffer) EngFreeMem(r->pReleaseBuffer);
  vIboReorderRelease(device, r);
  const bool memory = r->ulPlacement != BUF_PLACEMENT_USER && r->Alloc.pvDriver;
  if (freeMemory && memory) {
    ULONGLONG stamp = 0;
    const bool fenced = (r->ulFlags & BUF_FLAG_BUSY) && r->ulFence;
    if (fenced) {
      vSubmitIfHolds(device, r->ulFence);
      stamp = static_cast<ULONGLONG>(llFenceGpu(r->ulFence, device));
    }
    bAllocFree(&r->Alloc, device, fenced ? &stamp : nullptr);
  }
  if (memory && ulMemMode(device) == 0) {
    ULONGLONG& counter = r->ulPlacement == PLACEMENT_NONLOCAL ? device->D3d.ullBufNonLocalBytes : device->D3d.ullBufLocalBytes;
    counter -= std::min<ULONGLONG>(counter, r->ulAllocSize);
  }
  const ULONG cj = r->cjRecord;
  std::memset(r, 0, BUF_FRONT_END_BYTES);
  r->cjRecord = cj;
  r->ulKind = BUF_RECORD_KIND;
}

void dResMemFree(DeviceRecord* device, BufRecord* r) {
  if (!r) return;
  ObjPool* pool = r->pPool;
  if (r->pOwner) vCtxUnbindBuffer(r->pOwner, r);
  if (pool) vPoolListUnlink(pool, r);
  vBufRecordFreeMem(r, device, TRUE);
  if (pool) pPoolFree(pool, r);
}

void vResMemFree(BufRecord* r, DeviceRecord* device) {
  if (!r) return;
  if (!(r->ulFlags & BUF_FLAG_INTERNAL)) vCallSlot(device, HWL_SLOT_SURFACE_FREED, r);
  if (D3dContext* ctx = r->pOwner) {
    vCtxUnbindBuffer(ctx, r);
    vWorkerSnapshotForget(ctx, r);
  }
  if (r->pbWorkerCopy) EngFreeMem(r->pbWorkerCopy);
  r->pbWorkerCopy = nullptr;
  vIboReorderRelease(device, r);
  ObjPool* pool = r->pPool;
  const ULONG cj = r->cjRecord;
  std::memset(r, 0, BUF_FRONT_END_BYTES);
  r->cjRecord = cj;
  r->ulKind = BUF_RECORD_KIND;
  if (pool) {
    vPoolListUnlink(pool, r);
    pPoolFree(pool, r);
  }
}

void vBufRecordDestroy(ULONG, BufRecord* r, DeviceRecord* device) {
  if (!r) return;
  if (r->ulFlags & BUF_FLAG_PERSISTENT_LOCK) {
    r->ulFlags &= ~BUF_FLAG_PERSISTENT_LOCK;
    bSurfUnlock(r, device);
  }
  if (r->ulFlags & BUF_FLAG_RING) {
    ULONG& grown = device->D3d.ulRingGrowthBytes;
    grown -= std::min(grown, r->ulAllocSize / 2);
  }
  vCallSlot(device, HWL_SLOT_SURFACE_FREED, r);
  vCountBuffer(device, r, false);
  dResMemFree(device, r);
}

void vPoolReleaseBuffers(ObjPool* pool, DeviceRecord* device) {
  while (pool->pHead) {
    auto* r = static_cast<BufRecord*>(pool->pHead);
    if (r->ulPlacement == BUF_PLACEMENT_USER) {
      vResMemFree(r, device);
    } else {
      dResMemFree(device, r);
    }
  }
}

BOOL bResMemIsNonLocal(const BufRecord* r, const DeviceRecord* device) {
  if ((device->ulMgpuMode & 0xFFFF) && !(device->ulMgpuMode >> 16)) return (r->Alloc.ulFlags & ALLOC_KMM_COUNTS_LOCAL) ? FALSE : TRUE;
  return r->ulPlacement == PLACEMENT_LOCAL || r->ulPlacement == PLACEMENT_LOCAL_INVISIBLE ? FALSE : TRUE;
}

BOOL vCtxUnbindBuffer(D3dContext* ctx, BufRecord* r) {
  if (!ctx || !r) return FALSE;
  BOOL bound = FALSE;
  for (D3dStreamRecord& s : ctx->aStreams) {
    if (s.pBuffer != r) continue;
    vStreamRecordUnbind(ctx, &s);
    s.pBuffer = nullptr;
    bound = TRUE;
  }
  if (ctx->Index.pBuffer == r) {
    ctx->Index.pBuffer = nullptr;
    ctx->Index.ulHandle = 0;
    ctx->ulVertexInputDirty |= VI_DIRTY_INDEX_BOUND;
    ctx->ulStreamMemory &= ~STREAM_MEM_INDEX_VIDMEM;
    bound = TRUE;
  }
  if (r->pOwner == ctx) r->pOwner = nullptr;
  return bound;
}

// ---- shadows and CPU pointers ----
BOOL bBufShadowFill(ULONG bytes, BufRecord* r, DeviceRecord* device) {
  if ((r->ulFlags & BUF_FLAG_DYNAMIC) || r->ulPlacement == BUF_PLACEMENT_USER) return FALSE;
  if (!bBufShadowAlloc(r)) return FALSE;
  BufLockRequest req{BUF_LOCK_AFTER_GPU_WRITE, 0, nullptr, nullptr};
  auto* cpu = static_cast<const BYTE*>(pSurfLock(device, r, &req));
  if (!cpu) return FALSE;
  const ULONG n = std::min(bytes, r->ulSize - r->ulShadowBytes);
  std::memcpy(r->pbShadow + r->ulShadowBytes, cpu + r->ulShadowBytes, n);
  r->ulShadowBytes += n;
  bSurfUnlock(r, device);
  if (r->ulShadowBytes >= r->ulSize) r->ulFlags |= BUF_FLAG_SHADOW_COMPLETE;
  return TRUE;
}

BOOL bBufShadowAlloc(BufRecord* r) {
  if (!r) return FALSE;
  if (!r->pbShadow) {
    r->pbShadow = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, std::max<ULONG>(r->ulSize, 1), D3D_TAG));
    if (!r->pbShadow) return FALSE;
    r->ulShadowBytes = 0;
    r->ulFlags |= BUF_FLAG_SHADOW;
  }
  return TRUE;
}

PVOID pBufferGetCpuPtr(BufRecord* r, ULONG access, DeviceRecord* device) {
  if (!r) return nullptr;
  if (r->ulPlacement == BUF_PLACEMENT_USER) return r->pvCpu;
  if (r->ulFlags & BUF_FLAG_SHADOW_COMPLETE) return r->pbShadow;
  if ((access == 4 || access == 5) && !bBufFenceWait(device, 2, r, access == 4)) return nullptr;
  if (bBufShadowFill(r->ulSize, r, device) && (r->ulFlags & BUF_FLAG_SHADOW_COMPLETE)) return r->pbShadow;
  BufLockRequest req{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  return pSurfLock(device, r, &req);
}

void vBufferReleaseCpuPtr(BufRecord* r, DeviceRecord* device) {
  if (!r || r->ulPlacement == BUF_PLACEMENT_USER || (r->ulFlags & BUF_FLAG_SHADOW_COMPLETE)) return;
  bSurfUnlock(r, device);
}

namespace {

// What the blit engine is given of a buffer record: its allocation, with the CPU address the
// upload reads from.
SurfRecord sBufferView(const BufRecord* r, PVOID cpu) {
  SurfRecord v{};
  v.cjRecord = sizeof(SurfRecord);
  v.Alloc = r->Alloc;
  if (cpu) v.Alloc.pvDriver = cpu;
  v.ulKind = r->ulPlacement;
  v.ulSize = r->ulAllocSize;
  v.ullSurfGpuAddr = ULONGLONG{r->ulGpuHigh} << 32 | r->ulGpuBase;
  return v;
}

}  // namespace

// The range goes through the blit engine; the destination stays busy until the copy's fence.
LONG lBufCopyByBlit(DeviceRecord* device, BufRecord* src, BufRecord* dst, const BYTE* shadow, ULONG bytes,
                    ULONG srcOffset, ULONG dstOffset) {
  BufLockRequest sr{BUF_LOCK_AFTER_GPU_WRITE, 0, nullptr, nullptr};
  const PVOID from = shadow ? const_cast<BYTE*>(shadow) : pSurfLock(device, src, &sr);
  if (!from) return D3DERR_LOCKFAILED;
  SurfRecord source = sBufferView(src, from);
  SurfRecord target = sBufferView(dst, nullptr);
  const LONG hr = lBufferUploadRange(BUFFER_UPLOAD_MAPPED, dstOffset, srcOffset, device, &source, &target, bytes);
  if (!shadow) bSurfUnlock(src, device);
  if (hr != S_OK) return hr;
  dst->ulFence = dst->ulGpuWriteFence = device->ulFenceCounter;
  dst->ulFlags |= BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE;
  if (CmdBuf* cur = pCur(device)) vCmdBufSubmitCurrent(cur);
  return S_OK;
}

void vBufCopy(ULONG flags, ULONG bytes, DeviceRecord* device, BufRecord* src, BufRecord* dst, ULONG srcOffset,
              ULONG dstOffset) {
  if (!device || !src || !dst) return;
  if (ULONGLONG{srcOffset} + bytes > src->ulSize || ULONGLONG{dstOffset} + bytes > dst->ulSize) return;
  const BYTE* shadow = (flags & 1) && (src->ulFlags & BUF_FLAG_SHADOW_COMPLETE) ? src->pbShadow : nullptr;
  const bool blit = ulD3dSetting(device, SET_VBMemCopyUseHostBlt) && !(bMgpuModeOn(device) && bResMemIsNonLocal(dst, device));
  // A blit the engine cannot take is done on the CPU instead.
  if (blit && lBufCopyByBlit(device, src, dst, shadow, bytes, srcOffset, dstOffset) == S_OK) return;
  const BYTE* from = shadow;
  BufLockRequest sr{BUF_LOCK_AFTER_GPU_WRITE, 0, nullptr, nullptr};
  if (!from) from = static_cast<const BYTE*>(pSurfLock(device, src, &sr));
  BufLockRequest dr{BUF_LOCK_WAIT_IDLE, 0, nullptr, nullptr};
  auto* to = static_cast<BYTE*>(pSurfLock(device, dst, &dr));
  if (from && to) std::memmove(to + dstOffset, from + srcOffset, bytes);
  if (to) bSurfUnlock(dst, device);
  if (from && from != shadow) bSurfUnlock(src, device);
}

// ---- the context's own buffers: copy buffers in host memory and the scratch wraps ----
ObjPool* pContextBufferPool(const D3dContext* ctx) {
  auto* node = static_cast<SurfHandleNode*>(ctx->pSurfNode);
  return node && node->pList ? &node->pList->BufPool : nullptr;
}

BufRecord* pBufAllocVidMem(D3dContext* ctx, ULONG bytes) {
  if (bytes == 0) return nullptr;
  const ULONG cj = ulBufRecordBytes(ctx->pDevice);
  auto* r = static_cast<BufRecord*>(EngAllocMem(FL_ZERO_MEMORY, cj, D3D_TAG));
  if (!r) return nullptr;
  r->pReleaseBuffer = EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG);
  if (!r->pReleaseBuffer) {
    EngFreeMem(r);
    return nullptr;
  }
  r->cjRecord = cj;
  r->ulKind = BUF_RECORD_KIND;
  r->ulFlags = BUF_FLAG_INTERNAL;
  r->ulPlacement = PLACEMENT_LOCAL;
  r->pvCpu = r->pReleaseBuffer;
  r->ulSize = r->ulAllocSize = r->ulFreeBytes = bytes;
  r->ulGpuBase = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->pvCpu));
  r->ulWorkerItem = BUF_WORKER_ITEM_NONE;
  r->pOwner = ctx;
  return r;
}

void vCtxBufferFree(BufRecord** record) {
  if (BufRecord* r = *record) {
    if (r->pReleaseBuffer) EngFreeMem(r->pReleaseBuffer);
    EngFreeMem(r);
  }
  *record = nullptr;
}

void vCtxFreeScratch(D3dContext* ctx) {
  vCtxBufferFree(&ctx->pScratchVertices);
  vCtxBufferFree(&ctx->pScratchIndices);
  vCtxBufferFree(&ctx->pEdgeLines);
}

// Only the driver writes into its internal buffers, and it hands out their tails by the free bytes.
// A wrap of caller or command-stream memory is not one, even when the driver made the wrap.
BOOL bBufIsDriverRing(const BufRecord* r) {
  return r && (r->ulFlags & BUF_FLAG_INTERNAL) && r->ulPlacement != BUF_PLACEMENT_USER;
}

// The context's ring for the lines of edge-flag draws, with room for at least `bytes` in one range.
// It is marked as used by the current fence, so a range lock that wraps waits for the GPU first.
BufRecord* pCtxEdgeLineBuffer(D3dContext* ctx, ULONG bytes) {
  DeviceRecord* device = ctx->pDevice;
  BufRecord*& r = ctx->pEdgeLines;
  if (r && r->ulSize < bytes) {
    vSurfDiscardReset(r, device);
    vCtxBufferFree(&r);
  }
  if (!r) {
    r = pBufAllocVidMem(ctx, std::max(bytes, ulD3dSetting(device, SET_DefaultVBSize)));
    if (!r) return nullptr;
    // Locks of a record without a memory-manager allocation hand back this address.
    r->Alloc.pvDriver = r->pvCpu;
  }
  r->ulFence = device->ulFenceCounter;
  r->ulFlags |= BUF_FLAG_BUSY;
  return r;
}

// ---- worker snapshots: the byte ranges a worker's draws read, copied before the hand-off ----
namespace {

WorkerRangeItem* pSnapshotItem(WorkerRangeList* list, BufRecord* r) {
  if (r->ulWorkerItem < list->ulCount && list->pItems[r->ulWorkerItem].pBuffer == r) return &list->pItems[r->ulWorkerItem];
  if (list->ulCount >= WORKER_RANGE_ITEMS || r->ulSize > WORKER_RANGE_MAX_BYTES) return nullptr;
  if (!r->pbWorkerCopy) {
    r->pbWorkerCopy = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, std::max<ULONG>(r->ulSize, 1), D3D_TAG));
    if (!r->pbWorkerCopy) return nullptr;
  }
  r->ulFlags |= BUF_FLAG_SNAPSHOT;
  r->ulWorkerItem = list->ulCount;
  WorkerRangeItem* item = &list->pItems[list->ulCount++];
  *item = {r->ulSize, 0, r};  // empty until widened
  return item;
}

}  // namespace

BOOL bWorkerSnapshotAdd(WorkerRangeList* list, const WorkerDraw* draw) {
  if (!list || !list->pItems || !draw) return FALSE;
  BOOL ok = TRUE;
  for (const WorkerDrawRange& s : draw->aRange) {
    BufRecord* r = s.pBuffer;
    if (!r) continue;
    WorkerRangeItem* item = pSnapshotItem(list, r);
    if (!item) {
      ok = FALSE;
      continue;
    }
    ULONG first = 0, end = r->ulSize;
    if (!((s.ulFlags | draw->ulFlags) & WORKER_RANGE_WHOLE)) {
      first = std::min(s.ulFirst, r->ulSize);
      end = std::min(std::max(s.ulEnd, first), r->ulSize);
    }
    item->ulFirst = std::min(item->ulFirst, first);
    item->ulEnd = std::max(item->ulEnd, end);
  }
  return ok;
}

BOOL bWorkerSnapshotCopy(WorkerRangeList* list, DeviceRecord* device) {
  if (!list || !list->pItems) return FALSE;
  BOOL ok = TRUE;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    WorkerRangeItem& item = list->pItems[i];
    BufRecord* r = item.pBuffer;
    if (!r || !r->pbWorkerCopy) {
      ok = FALSE;
      continue;
    }
    if (item.ulFirst < item.ulEnd) {
      const auto* from = static_cast<const BYTE*>(pBufferGetCpuPtr(r, 0, device));
      if (!from) {
        ok = FALSE;
        continue;
      }
      std::memcpy(r->pbWorkerCopy + item.ulFirst, from + item.ulFirst, item.ulEnd - item.ulFirst);
      vBufferReleaseCpuPtr(r, device);
    }
    r->ulFlags |= BUF_FLAG_USE_SNAPSHOT;
  }
  return ok;
}

void vWorkerSnapshotReset(WorkerRangeList* list) {
  if (!list || !list->pItems) return;
  for (ULONG i = 0; i < list->ulCount; ++i) {
    if (BufRecord* r = list->pItems[i].pBuffer) {
      r->ulFlags &= ~BUF_FLAG_USE_SNAPSHOT;
      r->ulWorkerItem = BUF_WORKER_ITEM_NONE;
    }
  }
  list->ulCount = 0;
}

// ---- per-context statistics: a counter record only while the capture is on ----
HRESULT dCtxAllocStats(D3dContext* ctx) {
  if (!bStatsCaptureOn(ctx->pDevice)) {
    if (ctx->pStats) EngFreeMem(ctx->pStats);
    ctx->pStats = nullptr;
    return S_OK;
  }
  if (!ctx->pStats) ctx->pStats = static_cast<D3dCtxStats*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(D3dCtxStats), D3D_TAG));
  return ctx->pStats ? S_OK : E_OUTOFMEMORY;
}

void vCtxFlushStats(D3dContext* ctx) {
  D3dCtxStats* stats = ctx->pStats;
  if (!stats) return;
  D3dCtxStats& totals = ctx->pDevice->D3d.StatsTotals;
  for (ULONG g = 0; g < D3D_STATS_GROUPS; ++g) {
    const D3dStatsGroup& from = stats->aGroup[g];
    D3dStatsGroup& to = totals.aGroup[g];
    to.ulCount += from.ulCount;
    to.ullTotal += from.ullTotal;
    to.ulMax = std::max(to.ulMax, from.ulMax);
  }
  EngFreeMem(stats);
  ctx->pStats = nullptr;
}
