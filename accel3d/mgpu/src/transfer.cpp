// Surface transfers between GPUs: directly from GPU to GPU, or in two steps through a pair of
// staging buffers used in turn, and the device staging those steps fall back on.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "d3d/d3d_buffer.h"
#include "mgpu/mode.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

namespace {
constexpr ULONG kStagingPlacement = PLACEMENT_NONLOCAL;
constexpr ULONG kKmmStagingFlag = 0x400;
constexpr ULONG kAdapterPeerWrites = 1u << 25;
constexpr ULONG kP2PAllClasses = 0x7;
constexpr ULONG kP2PStaged = 0x10;
constexpr ULONG kP2PSkipSourceSide = 1u << 10;
constexpr ULONG kP2PSkipTargetSide = 1u << 11;
constexpr ULONG kP2PNoTempStaging = 1u << 8;
constexpr ULONG kP2PFailStaging = 1u << 9;

ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
bool bTiled(const DeviceRecord* device) { return device->ulMgpuMode == 3; }
ULONG ulRoundUp(ULONG v, ULONG m) { return m ? (v + m - 1) / m * m : v; }
ULONG ulBits(ULONG mask) { return static_cast<ULONG>(__builtin_popcount(mask)); }

void vPopApply(DeviceRecord* device) { vCmdBufSetGpuMask(device, ulMgpuPopMask(device)); }

HRESULT hCopy(DeviceRecord* device, SurfRecord* source, SurfRecord* target, ULONG flags, ULONG sourceMask,
              ULONG targetMask, ULONG sourceRow, ULONG targetRow, ULONG rows) {
  auto slot = reinterpret_cast<PFN_MGPU_COPY>(device->Hwl.pfnMgpuTransfer);
  if (!slot) return S_OK;
  MgpuTransferRequest r{};
  // Just these three bits are handed to the hardware layer. The frame-local flag is not among
  // them, as it steers the choice of staging in hStaged.
  r.ulFlags = flags & (MGPU_XFER_PASS_BIT0 | MGPU_XFER_PASS_BIT2 | MGPU_XFER_SECOND_STAGING);
  r.ulSourceMask = sourceMask;
  r.ulTargetWord = targetMask & 0xFF;
  r.ulSourceRow = sourceRow;
  r.ulTargetRow = targetRow;
  r.ulRowCount = rows;
  r.pSource = source;
  r.pTarget = target;
  return slot(device, &r);
}

bool bClassEnabled(const DeviceRecord* device, const SurfRecord* source) {
  const ULONG p2p = device->Mgpu.ulP2PFlags;
  if ((p2p & kP2PAllClasses) == kP2PAllClasses) return true;
  ULONG bit = 0x1;
  // The texture test comes first, so a depth surface that is also a texture is governed by the
  // texture bit.
  if (source->ulCaps & DDSCAPS_TEXTURE) {
    bit = 0x2;
  } else if (source->ulCaps & DDSCAPS_ZBUFFER) {
    bit = 0x4;
  }
  return (p2p & bit) != 0;
}

bool bNeedsStaging(const DeviceRecord* device, const SurfRecord* source, const SurfRecord* target) {
  if (device->Mgpu.ulP2PFlags & kP2PStaged) return true;
  const bool invisibleOk = ulSet(device, SET_GemelAllow1StepP2PInvisible) && bMgpuModeOn(device) &&
                           (device->aulAdapterWords[0] & kAdapterPeerWrites);
  for (const SurfRecord* s : {source, target}) {
    const bool unreachable = s->ulKind == PLACEMENT_LOCAL_INVISIBLE || (s->ulMgpuMarks & MGPU_MARK_NOT_REACHABLE);
    // The peer-write exception excuses unreachable memory but not the pair of exclude marks tested
    // below, which forces staging by itself.
    if (unreachable && !invisibleOk) return true;
    const ULONG both = MGPU_MARK_EXCLUDE_A | MGPU_MARK_EXCLUDE_B;
    if ((s->ulMgpuMarks & both) == both) return true;
  }
  return false;
}

constexpr ULONG kPlanarRows = 48;
bool bPlanar(const SurfRecord* s) {
  const ULONG f = s->ulFormatCode;
  return bIsYuvFourCC(f) && f != MakeFourcc('Y', 'U', 'Y', '2') && f != MakeFourcc('U', 'Y', 'V', 'Y') &&
         f != MakeFourcc('A', 'Y', 'U', 'V');
}

// A frame-local copy in a split mode moves each GPU group's part of the target: the staging records
// carry the target's partition, clipped to the staging surface.
void vStagingTakePartition(SurfRecord* staging, const SurfRecord* target) {
  constexpr MgpuSplitWord kX[] = {SPLIT_LEFT, SPLIT_X, SPLIT_X_IN_USE, SPLIT_WIDTH};
  constexpr MgpuSplitWord kY[] = {SPLIT_TOP, SPLIT_BOTTOM, SPLIT_Y_IN_USE, SPLIT_HEIGHT};
  // Each word is clipped to the staging surface: a split at column 1000 on a staging width of 800
  // becomes 800.
  for (MgpuSplitWord w : kX) staging->aulMgpuSplit[w] = std::min(target->aulMgpuSplit[w], staging->ulWidth);
  for (MgpuSplitWord w : kY) staging->aulMgpuSplit[w] = std::min(target->aulMgpuSplit[w], staging->ulHeight);
}

ULONG ulRowsOf(const SurfRecord* s) {
  // A row of a block format covers four lines, and a partial block counts as a full row: a height
  // of 10 gives 3 rows.
  return ulBlockFormatBytes(s->ulFormatCode) ? (s->ulHeight + 3) / 4 : s->ulHeight;
}

// Makes one copy per slice and target GPU, run by the source GPUs. No sync is issued here, so
// ordering against earlier and later use of the surface is left to the caller.
HRESULT hDirect(DeviceRecord* device, const MgpuTransfer* t, ULONG sourceMask, ULONG targetMask) {
  SurfRecord* source = t->pSource;
  const ULONG slices = std::max<ULONG>(source->ulSlices, 1);
  const ULONG rows = ulRowsOf(source);
  const bool tiny = ulSet(device, SET_GemelForceTinyP2PSurfBlts) != 0;
  for (ULONG slice = 0; slice < slices; ++slice) {
    for (ULONG gpu = 0; gpu < MGPU_MAX_GPUS; ++gpu) {
      if (!(targetMask & (1u << gpu))) continue;
      // A GPU does not copy to itself. With source and target mask both 3, GPU 1 feeds GPU 0 and
      // GPU 0 feeds GPU 1; with both masks 1 nothing is copied.
      const ULONG from = sourceMask & ~(1u << gpu);
      if (!from) continue;
      vMgpuPushMask(device, from);
      hCopy(device, source, t->pTarget, t->ulFlags, from, 1u << gpu, slice * rows, slice * rows, tiny ? 1 : rows);
      vPopApply(device);
    }
  }
  return S_OK;
}

// The buffer pointers lead either to the device's staging pair or into this object's own temp
// array. A copy of the object would therefore still point into the first one, so it is passed by
// reference.
struct Staging {
  AllocRecord temp[2] = {};
  AllocRecord* buffer[2] = {};
  SurfRecord* record[2] = {};
  bool temporary = false;
  ULONG rows = 0;  // rows per staging buffer
};

SurfRecord* pWrap(DeviceRecord* device, const SurfRecord* source, AllocRecord* buffer, ULONG rows) {
  TempSurfDesc d{};
  d.ulWidth = source->ulWidth;
  d.ulRows = rows;
  d.ulFormatCode = source->ulFormatCode;
  d.ulBpp = source->ulBpp;
  d.ulKindCount = 1;
  d.aulKind[0] = kStagingPlacement;
  d.pAlloc = buffer;
  // Fewer rows may fit (planar formats keep room for their chroma); the caller takes what fits.
  return pSurfWrapTemp(device, &d);
}

void vReleaseStaging(DeviceRecord* device, Staging& st) {
  // The wrappers are removed before the memory under them is freed. The device's own pair is left
  // allocated, and only temporary buffers go.
  for (SurfRecord*& r : st.record) {
    if (r) vSurfUnwrapTemp(r, device, nullptr, nullptr);
    r = nullptr;
  }
  if (st.temporary) {
    // The copies that use the buffers may still be waiting in the command buffer, so its fence
    // delays the free. Without a current buffer the fence is 0 and vMgpuStagingFree frees at once.
    const ULONG fence = device->CmdBufs.pCmdBufCur ? device->CmdBufs.pCmdBufCur->ulFence : 0;
    const ULONG fences[2] = {fence, fence};
    vMgpuStagingFree(device, st.temp, fences, 2);
  }
}

// A fresh temporary buffer in place of one the target may still be reading.
bool bMgpuStagingReplace(DeviceRecord* device, Staging& st, ULONG i, const SurfRecord* source, ULONG pitch) {
  // The new buffer and its wrapper are complete before the old ones are touched, so a failure
  // leaves the staging usable and the caller can fall back on a GPU wait. To be called just for
  // temporary staging, since it frees the temp entry.
  AllocRecord fresh{};
  if (lMgpuStagingAlloc(1, device, &fresh, device->Mgpu.ulP2PBufAlign, pitch * st.rows) != 0) return false;
  SurfRecord* wrap = pWrap(device, source, &fresh, st.rows);
  // The chunk size is already fixed for the running transfer, so a wrapper with fewer rows than
  // that is of no use.
  if (wrap && wrap->ulHeight < st.rows) {
    vSurfUnwrapTemp(wrap, device, nullptr, nullptr);
    wrap = nullptr;
  }
  if (!wrap) {
    vMgpuStagingFree(device, &fresh, nullptr, 1);
    return false;
  }
  // Read before the submit, because the fence must belong to the buffer that holds the commands
  // using the old memory.
  const ULONG fence = device->CmdBufs.pCmdBufCur ? device->CmdBufs.pCmdBufCur->ulFence : 0;
  vCmdBufSubmitIfWork(device);
  vSurfUnwrapTemp(st.record[i], device, nullptr, nullptr);
  vMgpuStagingFree(device, &st.temp[i], &fence, 1);
  st.temp[i] = fresh;
  st.record[i] = wrap;
  return true;
}

// Cuts each slice into chunks and sends them through two buffers in turn: the source GPUs fill a
// buffer, the targets wait for them, then the targets read it. The second buffer lets the source
// go on filling while the first is being read.
HRESULT hStaged(DeviceRecord* device, const MgpuTransfer* t, ULONG sourceMask, ULONG targetMask) {
  SurfRecord* source = t->pSource;
  SurfRecord* target = t->pTarget;
  MgpuState& m = device->Mgpu;
  const ULONG p2p = m.ulP2PFlags;
  const bool frameLocal = (t->ulFlags & MGPU_XFER_FRAME_LOCAL) != 0;
  const bool singleSource = ulBits(sourceMask) == 1;
  const ULONG rowsPerSlice = ulRowsOf(source);
  const ULONG slices = std::max<ULONG>(source->ulSlices, 1);
  const ULONG pitch = ulRoundUp(source->ulPitch, ulSet(device, SET_MaxSurfPitchAlign));
  // The pitch is a divisor below, so zero has to leave here.
  if (pitch == 0) return S_FALSE;

  Staging st;
  const bool deviceStaging = m.aStaging[0].pvDriver && m.aStaging[1].pvDriver;
  const ULONG deviceRows = deviceStaging ? std::min(m.aStaging[0].ulSize, m.aStaging[1].ulSize) / pitch : 0;
  const bool fail = (p2p & kP2PFailStaging) != 0;
  // Planar formats go by their plane and need at least 48 rows of staging.
  const bool planar = bPlanar(source);
  ULONG bufferRows = ulSet(device, SET_Gemel2StepP2PBuffer_H);
  // A setting of 16 with a minimum step of 16 grows to 48. With no minimum, one step of 48 takes
  // it to 64.
  if (planar) {
    while (bufferRows < kPlanarRows) bufferRows += m.ulP2PBufMinH ? m.ulP2PBufMinH : kPlanarRows;
  }
  // Both device buffers together should hold a slice, so that one pass over the pair is enough.
  // Buffers of 1 MiB with a pitch of 4096 hold 256 rows each: a slice of 500 rows fits in the 512,
  // one of 600 asks for temporary buffers.
  const bool tooSmall = planar ? deviceRows < kPlanarRows : 2 * deviceRows < rowsPerSlice;
  if (tooSmall && !(singleSource && (p2p & kP2PNoTempStaging))) {
    ULONG rows = std::min(rowsPerSlice, bufferRows);
    const ULONG minRows = frameLocal && bTiled(device) ? m.ulP2PStBufMinH : m.ulP2PBufMinH;
    // At least one row is asked for, then the count is rounded up to the minimum height: 100 rows
    // with a minimum of 64 become 128.
    rows = ulRoundUp(std::max<ULONG>(rows, 1), minRows);
    const ULONGLONG bytes = ULONGLONG{pitch} * rows;
    // The size is computed in 64 bits and limited before it is narrowed for the allocation. The
    // same bound covers the later product of pitch and rows when a buffer is replaced.
    if (!fail && bytes <= 0x10000000ull &&
        lMgpuStagingAlloc(2, device, st.temp, m.ulP2PBufAlign, static_cast<ULONG>(bytes)) == 0) {
      st.temporary = true;
      st.rows = rows;
      st.buffer[0] = &st.temp[0];
      st.buffer[1] = &st.temp[1];
    } else {
      // The first buffer may exist although the second failed, so both entries are released and
      // cleared.
      vMgpuStagingFree(device, st.temp, nullptr, 2);
      if (frameLocal && bTiled(device)) return S_FALSE;
    }
  }
  if (!st.temporary) {
    // Device buffers that were judged too small still serve if they hold at least one row; the
    // slice then just takes more chunks.
    if (!deviceStaging || fail || deviceRows == 0) return S_FALSE;
    st.rows = std::min(rowsPerSlice, deviceRows);
    st.buffer[0] = &m.aStaging[0];
    st.buffer[1] = &m.aStaging[1];
  }
  for (ULONG i = 0; i < 2; ++i) {
    st.record[i] = pWrap(device, source, st.buffer[i], st.rows);
    if (!st.record[i]) {
      vReleaseStaging(device, st);
      device->MgpuSync.ulFailedTransfers++;
      return E_OUTOFMEMORY;
    }
    // The wrapper may offer fewer rows than asked for, and both buffers must share one chunk size,
    // so the smaller count wins.
    st.rows = std::min(st.rows, st.record[i]->ulHeight);
    if (frameLocal && device->ulMgpuMode >= 2 && device->ulMgpuMode <= 4) vStagingTakePartition(st.record[i], target);
  }

  const bool targetSync = !(target->ulMgpuMarks & MGPU_MARK_NO_TARGET_SYNC);
  // The chunk count runs on across slices, so the buffers keep alternating where a new slice
  // begins.
  ULONG chunk = 0;
  for (ULONG slice = 0; slice < slices; ++slice) {
    for (ULONG row = 0; row < rowsPerSlice; ++chunk) {
      // A slice of 600 rows with 256 per buffer goes as 256, 256 and 88 rows. The third chunk uses
      // buffer 0 again, which is why the check below starts at chunk 2.
      const ULONG n = std::min(st.rows, rowsPerSlice - row);
      const ULONG i = chunk % 2;
      if (chunk >= 2 && singleSource) {
        // The buffer may still be read by the target side of chunk - 2: a temporary one is replaced
        // (with the command and memory manager, waited for), else the source waits for the target.
        bool free = false;
        if (st.temporary) {
          free = device->Ks.bKmmInUse ? bMgpuWaitSurfaceIdle(device, st.record[i]) != FALSE
                                      : bMgpuStagingReplace(device, st, i, source, pitch);
        }
        if (!free) {
          // Both sides must execute the commands, so the mask covers them together. The source GPU
          // then waits until the targets are past their read of this buffer.
          vMgpuPushMask(device, sourceMask | targetMask);
          lMgpuSync(device, 0, targetMask, sourceMask);
          vPopApply(device);
        }
      }
      const ULONG first = slice * rowsPerSlice + row;
      SurfRecord* buffer = st.record[i];
      if (!(p2p & kP2PSkipSourceSide)) {
        vMgpuPushMask(device, sourceMask);
        // The source GPUs copy within their own side, into the buffer, which is filled from row 0
        // for each chunk. The position in the surface is in first.
        hCopy(device, source, buffer, t->ulFlags, sourceMask, sourceMask, first, 0, n);
        vPopApply(device);
      }
      if (targetSync) {
        vMgpuPushMask(device, sourceMask | targetMask);
        // The targets may not read the buffer before the source side has filled it. The
        // no-target-sync mark on the target surface leaves this order out.
        lMgpuSync(device, 0, sourceMask, targetMask);
        vPopApply(device);
      }
      if (!(p2p & kP2PSkipTargetSide)) {
        vMgpuPushMask(device, targetMask);
        // The rows swap roles against the first step: read from row 0 of the buffer, written at
        // first in the target.
        hCopy(device, buffer, target, t->ulFlags | MGPU_XFER_SECOND_STAGING, targetMask, targetMask, 0, first, n);
        vPopApply(device);
      }
      vSurfTrackUse(buffer, device->CmdBufs.pCmdBufCur);
      row += n;
    }
  }
  vReleaseStaging(device, st);
  return S_OK;
}
}  // namespace

// Chooses between the direct and the staged path and submits the result. S_FALSE means the
// transfer could not be made, for instance with an empty mask or no staging, while an empty
// surface gives S_OK. Callers that track valid copies have to tell these apart.
HRESULT hMgpuTransfer(DeviceRecord* device, const MgpuTransfer* t) {
  if (!device || !t || !t->pSource || !t->pTarget) return S_FALSE;
  // GPUs beyond the board's count are not there to copy from or to.
  const ULONG sourceMask = ulMgpuBoardMask(device, t->ulSourceMask);
  const ULONG targetMask = ulMgpuBoardMask(device, t->ulTargetMask);
  if (!sourceMask || !targetMask || device->ulGpuCount < 2) return S_FALSE;
  if (!bClassEnabled(device, t->pSource)) return S_FALSE;
  if (ulRowsOf(t->pSource) == 0 || t->pSource->ulWidth == 0) return S_OK;
  HRESULT hr;
  if (!bNeedsStaging(device, t->pSource, t->pTarget)) {
    hr = hDirect(device, t, sourceMask, targetMask);
  } else if (bTiled(device)) {
    return S_FALSE;  // tiled mode copies only directly
  } else {
    hr = hStaged(device, t, sourceMask, targetMask);
  }
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  // Both surfaces are tied to the command buffer that was current before the submit.
  vSurfTrackUse(t->pSource, cur);
  vSurfTrackUse(t->pTarget, cur);
  vCmdBufSubmitIfWork(device);
  return hr;
}

// For callers that need no outcome: the result is dropped and a refused transfer also returns 0.
LONG lMgpuTransferSurface(DeviceRecord* device, const MgpuTransfer* transfer) {
  hMgpuTransfer(device, transfer);
  return 0;
}

// Stops at the first failure and leaves the earlier buffers allocated and later records untouched.
// The caller should therefore pass cleared records and release all of them on failure. A size of 0
// counts as a failure.
LONG lMgpuStagingAlloc(ULONG count, DeviceRecord* device, AllocRecord* records, ULONG alignment, ULONG size) {
  if (!device || !records) return E_INVALIDARG;
  for (ULONG i = 0; i < count; ++i) {
    std::memset(&records[i], 0, sizeof(records[i]));
    AllocRequest r{};
    r.ulKindCount = 1;
    r.aulKind[0] = kStagingPlacement;
    r.ulAlignment = alignment ? alignment : 1;
    r.ulSize = size;
    if (device->Ks.bKmmInUse) r.ulFlags |= kKmmStagingFlag;
    if (size) vAllocCreate(&records[i], device, &r);
    if (!records[i].pvDriver) return DDERR_OUTOFVIDEOMEMORY;
  }
  return 0;
}

// A null fence array or a fence of 0 frees at once; another value delays the free until that
// fence. Records are cleared afterwards, so a second call on them frees nothing.
void vMgpuStagingFree(DeviceRecord* device, AllocRecord* records, const ULONG* fences, ULONG count) {
  if (!device || !records) return;
  for (ULONG i = 0; i < count; ++i) {
    if (records[i].pvDriver) {
      if (fences && fences[i]) {
        bAllocFreeFenced(device, fences[i], &records[i]);
      } else {
        bAllocFree(&records[i], device, nullptr);
      }
    }
    std::memset(&records[i], 0, sizeof(records[i]));
  }
}

// The old pair is released first, which also clears the records. If just one buffer can be created
// it stays in place, and users of the pair test both entries.
BOOL bMgpuStagingCreate(DeviceRecord* device, ULONG alignment, ULONG bytes) {
  if (!device) return FALSE;
  vMgpuStagingFree(device);
  return lMgpuStagingAlloc(2, device, device->Mgpu.aStaging, alignment, bytes) == 0 ? TRUE : FALSE;
}

void vMgpuStagingFree(DeviceRecord* device) {
  if (!device) return;
  vMgpuStagingFree(device, device->Mgpu.aStaging, nullptr, 2);
}

BOOL bMgpuWaitSurfaceIdle(DeviceRecord* device, SurfRecord* surface) {
  if (!device || !surface) return FALSE;
  // Commands still in the current buffer would not be covered by the lock below, so they are
  // submitted first. FALSE means the lock failed and nothing may be assumed idle; hStaged then
  // makes the GPUs wait instead.
  vCmdBufSubmitIfWork(device);
  if (!bSurfLockMemory(0, device, surface, 0, nullptr)) return FALSE;
  bSurfUnlockMemory(device, surface);
  return TRUE;
}

namespace {
constexpr ULONG kPage = 4096;
constexpr ULONG kMaxDirectPages = 8192;  // the device keeps no maximum surface height: 8192 rows of a page
constexpr ULONG kP2PBufferBroadcast = 0x8;
constexpr ULONG kP2PBufferStaged = 0x20;
constexpr ULONG kP2PForceWaits = 1u << 12;
constexpr ULONG kP2PBufferNoTemp = 1u << 13;

void vBufferCopy(DeviceRecord* device, MgpuBufferCopyRequest* r) {
  if (auto slot = reinterpret_cast<PFN_MGPU_BUFFER_COPY>(device->Hwl.pfnMgpuPresentCopy)) slot(device, r);
}
}  // namespace

// Copies the dirty part of a buffer from GPU 0 to the other GPUs in whole pages, either directly
// or through two staging buffers in turn as hStaged does. The range is marked clean at the end
// unless no staging could be had.
LONG lMgpuBufferBroadcast(DeviceRecord* device, BufRecord* buffer, ULONG requestFlags) {
  if (!device || !buffer) return 0;
  MgpuState& m = device->Mgpu;
  if (!(m.ulP2PFlags & kP2PBufferBroadcast)) return 0;
  const ULONG limit = buffer->ulAllocSize ? buffer->ulAllocSize : ulRoundUp(buffer->ulSize, kPage);
  // The range grows outward to page borders but not past the allocation: bytes 5000 to 9000 become
  // 4096 to 12288, two pages.
  const ULONG end = std::min(ulRoundUp(buffer->ulDirtyEnd, kPage), limit);
  const ULONG start = buffer->ulDirtyStart / kPage * kPage;
  const ULONG targets = ulMgpuAllMask(device) & ~1u;
  bool copied = true;
  if (start < end && targets) {
    const ULONG pages = (end - start) / kPage;
    const ULONG all = ulMgpuAllMask(device);
    const ULONG flags = requestFlags & MGPU_BUFCOPY_NONLOCAL;
    if (m.ulP2PFlags & kP2PBufferStaged) {
      AllocRecord temp[2] = {};
      AllocRecord* staging[2] = {&m.aStaging[0], &m.aStaging[1]};
      const bool have = m.aStaging[0].pvDriver && m.aStaging[1].pvDriver;
      ULONG room = have ? std::min(m.aStaging[0].ulSize, m.aStaging[1].ulSize) / kPage : 0;
      bool temporary = false;
      // Temporary buffers are tried if the device pair cannot take the range in one pass. For 40
      // pages and room for 16 in each buffer, 65536 is below 81920, so they are. If that fails,
      // the device pair is used in more steps.
      if (room * kPage < (end - start) / 2 && !(m.ulP2PFlags & kP2PBufferNoTemp)) {
        const ULONG want = std::max<ULONG>(1, std::min(pages, ulSettingOf(device, SET_Gemel2StepP2PBuffer_H)));
        if (lMgpuStagingAlloc(2, device, temp, m.ulP2PBufAlign, want * kPage) == 0) {
          temporary = true;
          staging[0] = &temp[0];
          staging[1] = &temp[1];
          room = want;
        } else {
          vMgpuStagingFree(device, temp, nullptr, 2);
        }
      }
      // Without any staging nothing is copied: the range stays dirty for the next draw.
      copied = temporary || have;
      if (copied) {
        ULONG k = 0;
        for (ULONG done = 0; done < pages && room; done += room, ++k) {
          const ULONG n = std::min(room, pages - done);
          // From the third step on a buffer is used again, so GPU 0 waits until the targets are
          // past their read of it. The force flag adds this wait to the first two steps as well.
          if (k >= 2 || (m.ulP2PFlags & kP2PForceWaits)) {
            vMgpuPushMask(device, all);
            lMgpuSync(device, 0, targets, 1);
            vPopApply(device);
          }
          MgpuBufferCopyRequest r{flags | MGPU_BUFCOPY_STAGED, start + done * kPage, 1, 1, n, staging[k % 2], buffer};
          vMgpuPushMask(device, 1);
          vBufferCopy(device, &r);
          vPopApply(device);
          vMgpuPushMask(device, all);
          // The targets wait here for GPU 0 to fill the buffer, before they run the second half of
          // the step.
          lMgpuSync(device, 0, 1, targets);
          vPopApply(device);
          // The same request now describes the way back, from the buffer to the same pages of each
          // target's own copy, so the address and page count stay as they are.
          r.ulFlags |= MGPU_BUFCOPY_FROM_STAGING;
          r.ulSourceMask = r.ulTargetMask = targets;
          vMgpuPushMask(device, targets);
          vBufferCopy(device, &r);
          vPopApply(device);
        }
      }
      if (temporary) {
        const ULONG fence = device->CmdBufs.pCmdBufCur ? device->CmdBufs.pCmdBufCur->ulFence : 0;
        const ULONG fences[2] = {fence, fence};
        vMgpuStagingFree(device, temp, fences, 2);
      }
    } else {
      vMgpuPushMask(device, 1);
      // Long ranges are split by the page limit: 20000 pages go as 8192, 8192 and 3616.
      for (ULONG done = 0; done < pages; done += kMaxDirectPages) {
        MgpuBufferCopyRequest r{flags, start + done * kPage, 1, targets, std::min(kMaxDirectPages, pages - done),
                                nullptr, buffer};
        vBufferCopy(device, &r);
      }
      vPopApply(device);
    }
  }
  // An empty range or a board with no other GPU also ends here as clean, since there was nothing
  // to send.
  if (copied) buffer->ulDirtyStart = buffer->ulDirtyEnd = 0;
  return 0;
}
