// Surface records: taking and freeing them, the device-internal primary records, use tracking and
// idle waits, CPU mapping through either manager, the format table and the bit-field helpers.
#include <cstring>
#include <initializer_list>

#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "core/surf_side.h"
#include "eng/eng.h"

namespace {

// Columns 0, 1, 2, 3, 5, 7, 9 of each row; columns 4, 6, 8 and 10 are read by nobody and stay 0.
struct FormatRow {
  LONG c0, c1, c2, c3, c5, c7, c9;
};
// The rows are read in two ways. Columns 0 and 1 are looked up by a surface's own format index,
// while columns 5, 7 and 9 are looked up by another party's tiling code and yield that index.
// Moving a row therefore breaks both readings.
constexpr FormatRow kFormatTable[SURF_FORMAT_ROWS] = {
    {1, 1, 0, 0, 15, 15, 0},     {5, 5, 17, 18, 0, 0, 16},    {2, 2, 16, 1, 2, 2, 21},
    {0, 0, -1, 18, 4, 4, 18},    {3, 3, 8, 2, 6, 6, 19},      {0, 0, -1, 18, 1, 1, 26},
    {4, 4, 24, 3, 1, 1, 27},     {0, 0, -1, 18, 12, 12, 23},  {0, 0, -1, 18, 16, 16, 4},
    {0, 0, -1, 18, 14, 14, 30},  {0, 0, -1, 18, 21, 21, 31},  {0, 0, -1, 18, 18, 18, 24},
    {7, 7, -1, 4, 19, 19, 25},   {0, 0, -1, 18, 26, 26, 28},  {8, 8, -1, 5, 27, 27, 31},
    {0, 0, -1, 18, 23, 23, 15},  {9, 9, 1, 18, 30, 30, 2},    {0, 0, -1, 18, 31, 31, 1},
    {11, 11, 3, 7, 24, 24, 1},   {12, 12, 4, 8, 25, 25, 15},  {0, 0, -1, 18, 28, 28, 15},
    {10, 10, 2, 6, 29, 29, 15},  {0, 0, -1, 18, 15, 15, 15},  {15, 15, 7, 11, 15, 15, 15},
    {18, 18, 11, 14, 15, 15, 6}, {19, 19, 12, 15, 15, 15, 15}, {13, 13, 5, 9, 15, 15, 15},
    {14, 14, 6, 10, 15, 15, 15}, {20, 20, 13, 16, 15, 15, 15}, {21, 21, 14, 17, 15, 15, 15},
    {16, 16, 9, 12, 15, 15, 15}, {17, 17, 10, 13, 15, 15, 15},
};

ULONG ulFormatIndex(const SurfRecord* s) { return (s->ulSurfFlags >> SURF_FORMAT_INDEX_SHIFT) & SURF_FORMAT_INDEX_MASK; }
ObjPool* pHwPool(DeviceRecord* device) { return static_cast<ObjPool*>(device->pSurfHwPool); }
// The handle on the record, not a device-wide setting, decides which manager a lock or unlock goes
// to.
bool bKmmSurface(const SurfRecord* s) { return s->hSurfKmm != nullptr; }
bool bLocksUncounted(const SurfRecord* s) {
  return (s->ulSurfFlags & SURF_FLAG_LOCKS_UNCOUNTED) || (s->ulSurfFlags2 & SURF_FLAG2_LOCKS_UNCOUNTED);
}
// The flag alone is not enough: the record must also still occupy one of the device's two primary
// slots.
bool bPrimaryRecord(const DeviceRecord* d, const SurfRecord* s) {
  return (s->ulSurfFlags & SURF_FLAG_PRIMARY_RECORD) && (s == d->pSurfFlipPrimary || s == d->pSurfPlainPrimary);
}
ULONG ulAddr(PVOID p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }
PVOID pAddr(ULONG_PTR v) { return reinterpret_cast<PVOID>(v); }

// Neighbours are cut loose, not joined to each other. Each pointer is checked first because a
// neighbour may already be linked to some other record.
void vUnlinkPair(SurfRecord* s) {
  for (SurfRecord* other : {s->pLinkPrev, s->pLinkNext}) {
    if (!other) continue;
    if (other->pLinkPrev == s) other->pLinkPrev = nullptr;
    if (other->pLinkNext == s) other->pLinkNext = nullptr;
  }
  s->pLinkPrev = s->pLinkNext = nullptr;
}

// Everything hanging off the record is released first, since its pointers are read from the record
// itself. The record goes back to the pool named in pPool, and s must not be touched afterwards.
void vReturnRecord(DeviceRecord* device, SurfRecord* s) {
  vSurfSideFree(s);
  if (s->pPlaneBlock) EngFreeMem(s->pPlaneBlock);
  s->pPlaneBlock = nullptr;
  if (s->pHw && pHwPool(device)) {
    vPoolListUnlink(pHwPool(device), s->pHw);
    pPoolFree(pHwPool(device), s->pHw);
  }
  auto* pool = static_cast<ObjPool*>(s->pPool);
  vPoolListUnlink(pool, s);
  pPoolFree(pool, s);
}

}  // namespace

// ---- the format table ----

ULONG ulSurfFormatColumn(ULONG formatIndex, ULONG column) {
  // Rows past the end and columns that are not stored give 0. An entry of -1 in column 2 comes out
  // as 0xFFFFFFFF because of the cast, so callers must test for that value.
  if (formatIndex >= SURF_FORMAT_ROWS) return 0;
  const FormatRow& r = kFormatTable[formatIndex];
  switch (column) {
    case 0: return static_cast<ULONG>(r.c0);
    case 1: return static_cast<ULONG>(r.c1);
    case 2: return static_cast<ULONG>(r.c2);
    case 3: return static_cast<ULONG>(r.c3);
    case 5: return static_cast<ULONG>(r.c5);
    case 7: return static_cast<ULONG>(r.c7);
    case 9: return static_cast<ULONG>(r.c9);
    default: return 0;
  }
}

// Format index 1 has class 5 in the table; at 32 bits per pixel it becomes 6, at 16 it stays 5.
// Other classes do not depend on the depth.
ULONG ulSurfFormatClass(ULONG formatIndex, ULONG bpp) {
  ULONG formatClass = ulSurfFormatColumn(formatIndex & SURF_FORMAT_INDEX_MASK, 1);
  return formatClass == 5 && bpp == 32 ? 6 : formatClass;
}

ULONG ulSurfDescribeFormat(const SurfRecord* surface) { return ulSurfFormatClass(ulFormatIndex(surface), surface->ulBpp); }

// ---- records ----

SurfRecord* pSurfRecordAlloc(BOOL bWithHw, ObjPool* pool, DeviceRecord* device) {
  if (!pool) return nullptr;
  PVOID hw = nullptr;
  if (bWithHw && device->Surf.bWantHwRecords) {
    // When a hardware record is wanted but cannot be had, the whole allocation fails, so callers
    // never receive a surface record that lacks one unnoticed.
    if (!pHwPool(device) || !(hw = pPoolAlloc(pHwPool(device)))) return nullptr;
    vPoolListInsert(pHwPool(device), nullptr, hw);
  }
  auto* s = static_cast<SurfRecord*>(pPoolAlloc(pool));
  if (!s) {
    // The hardware record was taken first and already linked, so it must be unlinked and returned
    // here or it would stay in its pool with no owner.
    if (hw) {
      vPoolListUnlink(pHwPool(device), hw);
      pPoolFree(pHwPool(device), hw);
    }
    return nullptr;
  }
  s->cjRecord = device->Hwl.cjSurface;
  s->pPool = pool;
  s->pHw = hw;
  vPoolListInsert(pool, nullptr, s);
  return s;
}

void vSurfRecordFree(DeviceRecord* device, SurfRecord* surface) {
  if (!surface) return;
  // Clearing SURF_COUNTED along with the decrement keeps a shared primary, which may pass through
  // here several times, from lowering the count more than once.
  if ((surface->ulCountFlags & SURF_COUNTED) && device->Surf.ulSurfaceCount) device->Surf.ulSurfaceCount--;
  surface->ulCountFlags &= ~SURF_COUNTED;
  vUnlinkPair(surface);
  if (bPrimaryRecord(device, surface)) {
    // A shared primary survives until its last reference: with two references the first call only
    // drops the count to 1, and the second empties the slot and returns the record.
    if (surface->ulPrimaryRefs > 1) {
      surface->ulPrimaryRefs--;
      return;
    }
    SurfRecord** slot = surface == device->pSurfFlipPrimary ? &device->pSurfFlipPrimary : &device->pSurfPlainPrimary;
    // The remaining primary, if there is one, takes over as the current one, so
    // pSurfCurrentPrimary never points at the record about to be returned.
    SurfRecord* other = slot == &device->pSurfFlipPrimary ? device->pSurfPlainPrimary : device->pSurfFlipPrimary;
    *slot = nullptr;
    if (device->pSurfCurrentPrimary == surface) device->pSurfCurrentPrimary = other;
  }
  surface->ulPrimaryRefs = 0;
  vReturnRecord(device, surface);
}

// Each successful call adds one reference, including the call that creates the record, and must be
// matched by one vSurfRecordFree. The pool is used only when the slot is empty.
SurfRecord* pSurfGetPrimaryRecord(ObjPool* pool, DeviceRecord* device, BOOL bFirst) {
  SurfRecord** slot = bFirst ? &device->pSurfFlipPrimary : &device->pSurfPlainPrimary;
  if (!*slot) {
    SurfRecord* s = pSurfRecordAlloc(TRUE, pool, device);
    if (!s) return nullptr;
    s->ulSurfFlags = SURF_FLAG_PRIMARY_RECORD;
    *slot = s;
  }
  SurfRecord* s = *slot;
  s->ulSurfFlags |= SURF_FLAG_PRIMARY_RECORD;
  s->ulPrimaryRefs++;
  // The flip primary takes over as current each time it is requested; the plain one becomes
  // current only when there is none.
  if (bFirst || !device->pSurfCurrentPrimary) device->pSurfCurrentPrimary = s;
  return s;
}

void vSurfPoolDestroy(ObjPool* pool, DeviceRecord* device) {
  if (!pool) return;
  // The link to the next element is read from e after the loop body, so the body must leave e in
  // the pool's list. Memory goes back in one piece at the end.
  for (PVOID e = pool->pHead; e; e = pPoolTrailer(pool, e)->pNext) {
    auto* s = static_cast<SurfRecord*>(e);
    if (s->pHandleNode) vSurfFree(device, s->pHandleNode, s->ulHandle);
    vSurfSideFree(s);
  }
  vDevicePoolDestroy(pool);
}

// ---- use tracking and idle waits ----

void vSurfTrackUse(SurfRecord* surface, CmdBuf* cmdbuf) {
  if (!surface || !cmdbuf) return;
  // Fences live on the record that owns the memory, so surfaces sharing it see each other's
  // pending work. ulSurfWaitIdle takes the same step and must stay in line with this.
  if (surface->pMemOwner) surface = surface->pMemOwner;
  // A buffer with all its dwords still free holds no commands that could use the surface.
  if (!cmdbuf->pulCur || cmdbuf->ulLeft >= cmdbuf->Desc.ulSizeDwords) return;
  DeviceRecord* device = cmdbuf->pDev;
  ULONG fence = cmdbuf->ulFence ? cmdbuf->ulFence : device->ulFenceCounter;
  if (fence == 0) return;
  // The fence of the buffer being written cannot have retired; testing it would submit the buffer.
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  // A result of 1 means the fence has already retired, so there is nothing to wait for and the
  // surface stays unmarked.
  if (!(cur && fence == cur->ulFence) && ulFenceWait(fence, device, FALSE, 2) == 1) return;
  surface->ulFence = fence;
  surface->ulSurfFlags |= SURF_FLAG_FENCE_VALID;
}

// Returns 1 when the surface is idle and 0 while its fence is pending. With bWait false it can be
// used as a poll. Once the fence has retired it is forgotten, so later calls answer without asking
// again.
ULONG ulSurfWaitIdle(SurfRecord* surface, BOOL bWait, DeviceRecord* device) {
  if (surface->pMemOwner) surface = surface->pMemOwner;
  if (!(surface->ulSurfFlags & SURF_FLAG_FENCE_VALID)) return 1;
  if (ulFenceWait(surface->ulFence, device, bWait, 2) != 1) return 0;
  surface->ulFence = 0;
  surface->ulSurfFlags &= ~SURF_FLAG_FENCE_VALID;
  return 1;
}

// ---- CPU mapping ----

namespace {

constexpr ULONG kKmmReplyBytes = 192;

// Block-compressed formats have no whole size per pixel, so 8-byte and 16-byte blocks are reported
// by code instead of bits.
ULONG ulElementSize(const SurfRecord* s) {
  switch (ulBlockFormatBytes(s->ulFormatCode)) {
    case 8: return 171;
    case 16: return 172;
    default: return s->ulBpp;
  }
}

bool bPlanarYuv(const SurfRecord* s) {
  return s->ulFormatCode == MakeFourcc('N', 'V', '1', '2') || s->ulFormatCode == MakeFourcc('Y', 'V', '1', '2') ||
         s->ulFormatCode == MakeFourcc('N', 'V', '2', '1');
}

// The setting's value matters twice: it must be nonzero here, and its low byte is sent in the lock
// request.
bool bTiledSizeOption(const DeviceRecord* device) {
  // The conditions belong to the application profiles; until they are filled none holds.
  const ULONG app = device->Alloc.ulProfileAppId;
  return ulSettingOf(device, SET_OrrinTiledNonLocalSurfSize) && (app == 195 || app == 215) &&
         (device->Alloc.ulProfileConditions & 0x3);
}

// Locks through the command manager and records the result in s->Alloc. The caller keeps the lock
// count; this function only reads it to decide whether a new lock is needed.
PVOID pLockKmmSurface(ULONG lockFlags, DeviceRecord* device, SurfRecord* s, PVOID* pProcessAddr) {
  const bool discard = lockFlags & SURF_LOCK_DISCARD;
  const bool locked = s->Alloc.ulLockCount > 0;
  const bool mapped = s->Alloc.ulFlags & ALLOC_MAPPED;
  // A held lock is reused unless the caller wants a process address and there is no process
  // mapping yet. Primaries are locked again for each such request.
  const bool want = !locked || (pProcessAddr && (!mapped || bPrimaryRecord(device, s) || s == device->pSurfCurrentPrimary));
  if (!want) return s->Alloc.pvDriver;
  ULONG req[32] = {128, device->Ks.hKmmContext, ulAddr(s->hSurfKmm)};
  // The access word is built bit by bit. A write-only discard lock with a process address gives 1
  // + 16 + 128 + 8 = 0x99.
  ULONG access;
  if (lockFlags & SURF_LOCK_WRITE_ONLY) {
    access = 1u << 0;
  } else {
    access = (s->ulSurfFlags & SURF_FLAG_READ_LOCKS) ? 1u << 1 : 0;
  }
  access |= 1u << 4;
  if (discard) access |= 1u << 7;
  access |= pProcessAddr ? 1u << 3 : 1u << 2;
  if (bTiledSizeOption(device)) {
    // Bits 8 and 10 to 17 are cleared before the setting's low byte is placed at bit 10, so
    // nothing already there mixes with it. Bit 9 is set alongside.
    access = (access & ~(1u << 8) & ~(0xFFu << 10)) | 1u << 9 |
             (ulSettingOf(device, SET_OrrinTiledNonLocalSurfSize) & 0xFF) << 10;
  }
  req[3] = access;
  req[4] = (s->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED) || s->ulKind == PLACEMENT_LOCAL_INVISIBLE
               ? ulSurfFormatColumn(ulFormatIndex(s), 0)
               : 1;
  req[5] = s->ulSlices > 1 ? 3 : 2;
  req[6] = ulElementSize(s);
  // For planar video formats the full pitch and row count are sent, since the planes take more
  // rows than the visible height.
  req[8] = bPlanarYuv(s) ? s->ulPitchPixels : s->ulWidth;
  req[9] = bPlanarYuv(s) ? s->ulRows : s->ulHeight;
  req[10] = s->ulPitch;
  req[11] = s->ulRows;
  req[12] = s->ulSizeWord;
  req[13] = 3;
  req[14] = s->ulSlices;
  req[15] = s->ulSlicePitch;
  // A discard lock also passes the GPU stamp of the last tracked use. Without a valid fence these
  // words stay 0.
  if (discard && (s->ulSurfFlags & SURF_FLAG_FENCE_VALID)) {
    ULONGLONG stamp = static_cast<ULONGLONG>(llFenceGpu(s->ulFence, device));
    req[18] = static_cast<ULONG>(stamp);
    req[19] = static_cast<ULONG>(stamp >> 32);
  }
  req[20] = s->ulTileWord;
  req[22] = s->ulSizeWord;
  req[24] = s->ulTileParams & 0xFFFF;
  ULONG reply[kKmmReplyBytes / 4] = {kKmmReplyBytes};
  // Saved now because a successful lock overwrites ulKmmLock, and the old lock must still be
  // released at the end.
  const ULONG previousLock = s->Alloc.ulKmmLock;
  // The highest reply word read below is 21, so 22 words, or 88 bytes, are the least that must
  // have been filled in.
  if (ulKmmEntry(device, ORRIN_LOCK_ALLOCATION, req, reply) != ORRIN_OK || reply[0] < 88) {
    if (locked) return s->Alloc.pvDriver;  // the lock held stays as it was
    s->Alloc.pvDriver = s->Alloc.pvProcess = nullptr;
    s->Alloc.ulKmmLock = 0;
    return nullptr;
  }
  if (pProcessAddr) s->Alloc.ulFlags |= ALLOC_MAPPED;
  s->Alloc.pvDriver = pAddr(reply[6]);
  s->Alloc.pvProcess = pAddr(reply[8]);
  s->Alloc.ulKmmLock = reply[3];
  // The low two bits of the answer being 1 makes the record drop its layout bits, after which the
  // layer has to work out pitch and size afresh.
  if ((s->ulSurfFlags & SURF_FLAG_LAYOUT_MASK) && (reply[5] & 3) == 1) {
    s->ulSurfFlags &= ~SURF_FLAG_LAYOUT_MASK;
    if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, s, 2);
  }
  if (s->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED) s->ulSurfFlags |= SURF_FLAG_LAYOUT_REGISTERED;
  // When the first capability word is 0, the placement is taken from each lock's answer. Otherwise
  // a discard may have brought different memory, so the handle and both addresses are replaced and
  // the allocation is attached again.
  if (!device->Ks.aulKmmCaps[0]) {
    s->ulKind = s->Alloc.ulPlacement = ulKindFromManagerCode(reply[4]);
  } else if (discard) {
    s->hSurfKmm = s->Alloc.hKmm = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(reply[2]));
    s->Alloc.ullGpuAddr = device->ulTiledLayoutMode ? ULONGLONG{reply[17]} << 32 | reply[16] : reply[10];
    s->Alloc.ullGpuAddr2 = ULONGLONG{reply[21]} << 32 | reply[20];
    lSurfAttachAlloc(device, s, &s->Alloc);
  }
  // The old lock is released only after the new one is held, so the memory is never left unlocked
  // between the two.
  if (locked) ulKmmUnlock(device, ulAddr(s->hSurfKmm), previousLock);
  return s->Alloc.pvDriver;
}

PVOID pLockMemMgrSurface(DeviceRecord* device, SurfRecord* s, ULONG offset, PVOID* process) {
  const AllocRecord& a = s->Alloc;
  ULONG_PTR driver = reinterpret_cast<ULONG_PTR>(a.pvDriver);
  // A surface may start inside its allocation. With the allocation at GPU address 0x100000 and the
  // surface at 0x104000, the driver pointer moves on by 0x4000.
  if (a.ullGpuAddr) driver += static_cast<ULONG_PTR>(s->ullSurfGpuAddr - a.ullGpuAddr);
  // A tiled surface that cannot be registered must not be handed out, so the lock fails as a
  // whole.
  if ((s->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED) && !bKmmRegisterSurface(device, s)) {
    *process = nullptr;
    return nullptr;
  }
  switch (s->ulKind) {
    // For local memory the process value is not a pointer but a distance from the start of the
    // mapped local memory.
    case PLACEMENT_LOCAL:
      *process = pAddr(driver + offset - device->Surf.ulpLocalMemBase);
      break;
    case PLACEMENT_NONLOCAL:
    // The process mapping runs parallel to the driver mapping, so the surface's displacement
    // within the allocation is the same in both.
    case PLACEMENT_CACHED:
      *process = pAddr(reinterpret_cast<ULONG_PTR>(a.pvProcess) + (driver - reinterpret_cast<ULONG_PTR>(a.pvDriver)));
      break;
    default:
      *process = nullptr;
      break;
  }
  return pAddr(driver);
}

}  // namespace

// Returns the driver's address, or null on failure, and hands out the process address on request.
// Each counted success needs one bSurfUnlockMemory.
PVOID bSurfLockMemory(ULONG lockFlags, DeviceRecord* device, SurfRecord* surface, ULONG offset, PVOID* pProcessAddr) {
  // A discard can replace the memory behind a record, which would separate it from the others that
  // share the allocation.
  if (surface->ulSurfFlags & SURF_FLAG_SHARED_ALLOC) lockFlags &= ~SURF_LOCK_DISCARD;
  const bool alreadyLocked = surface->Alloc.ulLockCount > 0;
  PVOID driver;
  if (bKmmSurface(surface)) {
    driver = pLockKmmSurface(lockFlags, device, surface, pProcessAddr);
    if (pProcessAddr) *pProcessAddr = driver ? surface->Alloc.pvProcess : nullptr;
  } else {
    PVOID process = nullptr;
    driver = pLockMemMgrSurface(device, surface, offset, &process);
    if (pProcessAddr) *pProcessAddr = process;
  }
  // Failed locks are not counted. A surface with uncounted locks stops at 1 however often it is
  // locked.
  if (driver && !(bLocksUncounted(surface) && alreadyLocked)) surface->Alloc.ulLockCount++;
  return driver;
}

// Returns TRUE only when the command manager refuses to unlock; a count that is still above 0 is
// not an error.
BOOL bSurfUnlockMemory(DeviceRecord* device, SurfRecord* surface) {
  AllocRecord& a = surface->Alloc;
  // A surface whose locks are not counted stays mapped once locked.
  if (bLocksUncounted(surface) || !a.ulLockCount) return FALSE;
  // Only the last of several nested locks releases the mapping: three locks need three unlocks.
  if (--a.ulLockCount) return FALSE;
  if (bKmmSurface(surface)) {
    if (!a.pvDriver) return FALSE;
    ULONG answer = ulKmmUnlock(device, ulAddr(surface->hSurfKmm), a.ulKmmLock);
    // The addresses are dropped even if the manager refused, so nobody goes on using them and the
    // next lock asks for new ones.
    a.pvDriver = a.pvProcess = nullptr;
    a.ulFlags &= ~ALLOC_MAPPED;
    a.ulKmmLock = 0;
    // Matches the lock, which fills in the placement when the first capability word is 0; between
    // locks the placement is unknown.
    if (!device->Ks.aulKmmCaps[0]) surface->ulKind = 0;
    if (answer != ORRIN_OK) return TRUE;
    // Registration lasts only as long as the mapping, and the next successful lock sets the bit
    // again.
    if (surface->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED) surface->ulSurfFlags &= ~SURF_FLAG_LAYOUT_REGISTERED;
    return FALSE;
  }
  if (surface->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED) vKmmUnregisterSurface(device, surface);
  return FALSE;
}

BOOL bSurfIsNonLocal(const DeviceRecord* device, const SurfRecord* surface) {
  // In this mode ulKind is 0 while the surface is unlocked and would read as non-local, so the
  // allocation's flag is used instead.
  if (device->Ks.bKmmInUse && !device->Ks.aulKmmCaps[0] && bKmmSurface(surface)) {
    return surface->Alloc.ulFlags & ALLOC_KMM_COUNTS_LOCAL ? FALSE : TRUE;
  }
  return surface->ulKind == PLACEMENT_LOCAL || surface->ulKind == PLACEMENT_LOCAL_INVISIBLE ? FALSE : TRUE;
}

// ---- plane equations and change notices ----

void vSurfSetPlaneEquations(const FLOAT* planes, SurfRecord* surface) {
  // The 64-byte block is taken once and reused. Passing null only clears the flag; the block stays
  // with the record until it is freed.
  if (planes && !surface->pPlaneBlock) surface->pPlaneBlock = EngAllocMem(FL_ZERO_MEMORY, 64, MakePoolTag("DZYN"));
  if (!planes || !surface->pPlaneBlock) {
    surface->ulSurfFlags &= ~SURF_FLAG_PLANES;
    return;
  }
  auto* block = static_cast<FLOAT*>(surface->pPlaneBlock);
  const FLOAT* v = planes;
  // The input is four vectors of three floats, stored as four rows of four. The first is the base
  // the other three are measured against.
  for (int k = 0; k < 3; ++k) block[k] = v[k];
  block[3] = 0.0f;
  for (int i = 1; i <= 3; ++i) {
    const FLOAT* t = planes + 3 * i;
    FLOAT dot = t[0] * v[0] + t[1] * v[1] + t[2] * v[2];
    for (int k = 0; k < 3; ++k) block[4 * i + k] = t[k];
    // The fourth value is the product with the base, brought from a 0 to 255 scale down to 0 to 1:
    // a product of 51 is stored as 0.2.
    block[4 * i + 3] = dot * (1.0f / 255.0f);
  }
  surface->ulSurfFlags |= SURF_FLAG_PLANES;
}

void vSurfNotifyChange(DeviceRecord* device, SurfRecord* surface, ULONG flags) {
  if (!device || !surface) return;
  // Resolving applies only if the companion still names this very surface.
  if ((flags & 3) && (surface->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && surface->pMsaaCompanion &&
      pMsaaCompanionSurface(surface->pMsaaCompanion) == surface) {
    pMsaaResolveSurface(surface);
    // The resolve is submitted before the expansion below is started, so the expansion works on
    // resolved contents.
    vCmdBufKick(device);
    if (flags & 2) vMgpuMarkValid(device, surface->pMsaaCompanion, 1);
  }
  if ((surface->ulSurfFlags & SURF_FLAG_METADATA_EXPAND) && device->Hwl.pfnSurfaceExpand) {
    device->Hwl.pfnSurfaceExpand(device, surface);
    vCmdBufKick(device);
  }
}

// ---- bit fields the layers use ----

void vSurfCapsShift(ULONG* out, ULONG flags) { *out = (flags >> 2) & 0x7FFF; }

// Moves 17 bits to new places without overlap and drops the rest. Flags of 0x21 give 0x4002: bit 0
// goes to bit 14 and bit 5 to bit 1.
void vSurfCapsPermute(ULONG* out, ULONG flags) {
  ULONG o = 0;
  o |= (flags & 1u) << 14;
  o |= (flags >> 1) & 1u;
  o |= ((flags >> 2) & 1u) << 15;
  o |= ((flags >> 3) & 1u) << 6;
  o |= ((flags >> 4) & 1u) << 16;
  o |= ((flags >> 5) & 0x1Fu) << 1;
  o |= ((flags >> 10) & 0x7Fu) << 7;
  *out = o;
}

void vSurfSetTileField(ULONG value, ULONG kind, ULONG* word) {
  // Indexed by kind, giving the bit position in the word, or -1 for none. Kind 2 with value 1 sets
  // 0x4000; kind 8 changes nothing.
  static constexpr signed char kBit[32] = {-1, -1, 14, -1, 0,  -1, 6,  -1, -1, -1, -1, -1, 15, -1, 16, -1,
                                           -1, -1, 2,  3,  -1, 1,  -1, 7,  10, 11, 4,  5,  12, 13, 8,  9};
  if (kind >= 32 || kBit[kind] < 0) return;
  const ULONG bit = 1u << kBit[kind];
  *word = (value & 1) ? (*word | bit) : (*word & ~bit);
}
