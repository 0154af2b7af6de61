// The bodies of the Direct3D buffer callbacks (create, destroy, lock, unlock), the stream-binding
// marks, the index range of the parser and the statistics hooks.
#include <algorithm>

#include "core/alloc.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "mgpu/mgpu_state.h"
#include "mgpu/stats.h"
#include "mgpu/sync.h"
#include "swvertex/swv_glue.h"
#include "mgpu/app.h"
#include "ddi/ddraw_surface.h"

namespace {

// Carries out the create, destroy, lock and unlock requests for vertex and index buffers, and
// keeps the context's dirty marks for buffers, streams and index ranges. Creation stores the
// BufRecord's address in the surface global's dwReserved1, where destroy and lock find it again,
// while unlock is handed the record itself. Lock and unlock both mark the owning context's vertex
// input dirty when the buffer is bound there, then call the hardware layer's slot. The statistics
// hooks at the end add to the device's totals only while a capture window is open.
constexpr ULONG kCapsWriteOnly = 0x10000;
constexpr ULONG kDescNoHwBuffer = 0x400000;
constexpr ULONG kDescHasFvf = 0x200000;
constexpr ULONG kLockNoOverwrite = 0x1000;
constexpr ULONG kRefusedBigBuffer = 0x4000000;
constexpr ULONG kMaxIndexRange = 0xFFFFFF;
constexpr ULONG kDirtyStreamsUsed = 0x900;
constexpr ULONG HWL_SLOT_BUFFER_CREATE_CHECK = 68;
constexpr ULONG HWL_SLOT_BUFFER_LOCK = 71;
constexpr ULONG HWL_SLOT_BUFFER_UNLOCK = 72;
constexpr ULONG HWL_SLOT_CONTEXT_UNBIND = 66;
constexpr ULONG kP2PBufferBroadcast = 0x8;   // the device copies written buffers to its other GPUs
constexpr ULONG kAllocBroadcastCopy = 0x4000;  // an allocation the memory mode keeps one per GPU

// Null when the global part is missing or its reserved word is 0, the state destroy leaves behind.
BufRecord* pRecordOf(const DD_SURFACE_LOCAL* l) {
  return l && l->lpGbl ? reinterpret_cast<BufRecord*>(l->lpGbl->dwReserved1) : nullptr;
}
// A buffer has no rows, so the pitch field carries its size in bytes.
ULONG ulLinearSize(const DD_SURFACE_GLOBAL* g) { return static_cast<ULONG>(g->lPitch); }

// An empty slot is skipped and the layer's answer is dropped, so the layer cannot make a lock or
// unlock fail.
void vCallBufferSlot(DeviceRecord* device, ULONG slot, BufRecord* r) {
  using PFN = HRESULT(APIENTRY*)(DeviceRecord*, BufRecord*);
  if (auto fn = pfnHwlSlot<PFN>(device, slot)) fn(device, r);
}

void vMarkBoundContext(BufRecord* r) {
  if (r && r->pOwner) bBufferBoundMark(r->pOwner, r);
}

// 0 when the buffer may go to video memory; else the refusal that sends it to system memory.
HRESULT dBufferRefusal(DeviceRecord* device, const DDSURFACEDESC* desc, ULONG size) {
  const ULONG caps2 = desc->ddsCapsEx.dwCaps2;
  const ULONG hwIb = ulD3dSetting(device, SET_HwIB);
  const bool index = caps2 & DDSCAPS2_INDEXBUFFER, dynamic = caps2 & DDSCAPS2_HINTDYNAMIC;
  // These refusals hold whatever the settings say: command buffers, descriptions with the
  // no-hardware flag, and buffers the application did not declare write-only.
  if ((caps2 & DDSCAPS2_COMMANDBUFFER) || (desc->dwFlags & kDescNoHwBuffer) || !(desc->ddsCaps.dwCaps & kCapsWriteOnly)) {
    return E_FAIL;
  }
  if (index) {
    if ((caps2 & DDSCAPS2_HINTSTATIC) && !(hwIb & 1)) return E_FAIL;
    // A dynamic index buffer must pass both size limits. With a dynamic minimum of 4096 and a
    // general minimum of 1024, 2048 bytes are refused here although the next test would accept
    // them. Bit 0 of the setting admits static buffers and bit 1 dynamic ones.
    if (dynamic && (!(hwIb & 2) || size < ulD3dSetting(device, SET_HwIbDynMinSize))) return E_FAIL;
    if (size < ulD3dSetting(device, SET_HwIbMinSize)) return E_FAIL;
  } else if (dynamic && size < ulD3dSetting(device, SET_HwVbDynMinSize)) {
    return E_FAIL;
  }
  using PFN_CHECK = HRESULT(APIENTRY*)(DeviceRecord*, const DDSURFACEDESC*);
  // The layer has the last word: any nonzero answer refuses the buffer, and a layer without the
  // slot accepts it.
  if (auto check = pfnHwlSlot<PFN_CHECK>(device, HWL_SLOT_BUFFER_CREATE_CHECK); check && check(device, desc)) {
    return E_FAIL;
  }
  return S_OK;
}

// The applications recognised by the first four detection records lock busy buffers without
// waiting for them.
bool bDetectionSkipsBusyWait(const DeviceRecord* device) {
  if (!(ulD3dSetting(device, SET_ESP) & 1)) return false;
  for (ULONG id = 1; id <= 4; ++id) {
    if (device->AppDetect.aEntry[id].ulFlags & 1) return true;
  }
  return false;
}

// What the CPU wrote went to the rendering GPU's copy only: the others get it at unlock.
void vBroadcastUnlocked(DeviceRecord* device, BufRecord* r) {
  if (!bMgpuModeOn(device)) return;
  const bool memoryMode = (device->ulMgpuMode & 0xFFFF) != 0;
  const bool local = r->ulPlacement == PLACEMENT_LOCAL;
  // A buffer in local memory is broadcast in either case. Any other placement needs both a nonzero
  // memory mode (the low 16 bits) and an allocation flagged for one copy per GPU.
  if (!local && !(memoryMode && (r->Alloc.ulFlags & kAllocBroadcastCopy))) return;
  lMgpuBufferBroadcast(device, r, memoryMode && bResMemIsNonLocal(r, device) ? MGPU_BUFCOPY_NONLOCAL : 0);
}

}  // namespace

HRESULT dBufferCreate(DeviceRecord* device, DD_SURFACE_LOCAL* surface, const DDSURFACEDESC* desc,
                      DD_DIRECTDRAW_GLOBAL* dd) {
  if (!device || !surface || !surface->lpGbl || !desc) return E_FAIL;
  DD_SURFACE_GLOBAL* g = surface->lpGbl;
  BufAllocRequest req{};
  req.ulSize = ulLinearSize(g);
  req.pvAddress = reinterpret_cast<PVOID>(g->fpVidMem);
  req.ulKindFlags = BUF_REQ_APPLICATION;
  req.ulCaps = desc->ddsCaps.dwCaps;
  req.ulCaps2 = desc->ddsCapsEx.dwCaps2;
  req.ulCaps3 = desc->ddsCapsEx.dwCaps3;
  req.ulCaps4 = desc->ddsCapsEx.dwCaps4;
  if (desc->dwFlags & kDescHasFvf) req.ulFvf = desc->dwReserved;  // the FVF code rides in the reserved word
  // Refusing comes before anything is charged or allocated, so this return has nothing to undo.
  if (HRESULT hr = dBufferRefusal(device, desc, req.ulSize)) return hr;
  LocalSurfList* list = pLocalSurfListCreate(dd, device);
  if (!list) return D3DERR_OUTOFVIDEOMEMORY;
  const AppBufferDesc seen{req.ulSize, desc->dwFlags, req.ulFvf};
  // Detection runs before the allocation, so it also sees buffers that then fail to get memory.
  lAppDetectOnBufferCreate(device, &seen, device->D3d.pCurrentContext);
  BufRecord* r = nullptr;
  // Remembered because only a granted charge may be released below; a refused charge also skips
  // the allocation.
  const bool charged = bVidMemBudgetCharge(device, req.ulSize);
  if (charged) r = pSurfAllocVidMem(device, &list->BufPool, &req);
  if (r) {
    g->dwReserved1 = reinterpret_cast<ULONG_PTR>(r);
    g->fpVidMem = reinterpret_cast<ULONG_PTR>(r->Alloc.pvDriver);
    return S_OK;
  }
  // Given back in every memory mode: a failed allocation holds no memory.
  if (charged) vVidMemBudgetRelease(device, req.ulSize);
  // The limit is 0x4000000 bytes, 64 MB. For a detected application a failed request above it
  // answers E_FAIL instead of out of video memory; exactly 64 MB still answers the latter.
  if ((ulD3dSetting(device, SET_ESP) & 1) && (device->Alloc.ulDetectedAppFlags & 1) && req.ulSize > kRefusedBigBuffer) {
    return E_FAIL;
  }
  return D3DERR_OUTOFVIDEOMEMORY;
}

HRESULT dBufferDestroy(DeviceRecord* device, DD_SURFACE_LOCAL* surface) {
  BufRecord* r = pRecordOf(surface);
  if (!r) return S_OK;
  // This is the local surface's reserved word, which holds the handle node, not the global's,
  // which holds the record. The handle is read from the record, so this comes before the record is
  // destroyed.
  if (auto* node = reinterpret_cast<SurfHandleNode*>(surface->dwReserved1)) {
    vSurfFree(device, node, r->ulHandle);
    surface->dwReserved1 = 0;
  }
  // The linear size is what creation charged: a ring buffer's record has grown past it.
  vVidMemBudgetRelease(device, ulLinearSize(surface->lpGbl));
  vBufRecordDestroy(0, r, device);
  // With the word cleared, a later destroy or lock finds no record and returns S_OK.
  surface->lpGbl->dwReserved1 = 0;
  return S_OK;
}

HRESULT dBufferLock(DeviceRecord* device, DD_LOCKDATA* lock) {
  BufRecord* r = lock ? pRecordOf(lock->lpDDSurface) : nullptr;
  if (!r) return S_OK;
  r->ulFlags &= ~(BUF_FLAG_INTERNAL | BUF_FLAG_SHADOW_COMPLETE | 0x200 | 0x40000);
  r->ulShadowBytes = 0;
  r->pRelated = nullptr;
  r->ulDdLockCount++;
  BufLockRequest req{BUF_LOCK_PROCESS, static_cast<ULONG>(lock->fpProcess), nullptr, nullptr};
  // No-overwrite wins when both flags are given, so the discard bit is then not requested. Only a
  // lock with neither flag checks whether the buffer is busy.
  if (lock->dwFlags & kLockNoOverwrite) {
    r->ulFlags |= BUF_FLAG_NO_OVERWRITE;
  } else if (lock->dwFlags & DDLOCK_DISCARDCONTENTS) {
    req.ulKind |= BUF_LOCK_DISCARD;
  } else if (!bDetectionSkipsBusyWait(device) && bSurfIsBusy(device, r)) {
    vSurfDiscardReset(r, device);
  }
  // The lock's own range is not used: the whole buffer counts as dirty, 0 to 300 for one of 300
  // bytes.
  r->ulDirtyStart = 0;
  r->ulDirtyEnd = r->ulSize;
  if (!(lock->dwFlags & DDLOCK_READONLY) && (device->Mgpu.ulP2PFlags & kP2PBufferBroadcast)) r->ulMgpuWriteMark = 1;
  HRESULT hr = D3DERR_LOCKFAILED;
  PVOID cpu = pSurfLock(device, r, &req);
  if (cpu && req.pvProcess) {
    // The base is taken only by the first lock; a further lock before the unlock clears the flag
    // keeps it.
    if (!(r->ulFlags & BUF_FLAG_PROCESS_LOCK)) r->ulProcessBase = static_cast<ULONG>(lock->fpProcess);
    r->ulFlags |= BUF_FLAG_PROCESS_LOCK;
    lock->lpSurfData = req.pvProcess;
    lock->lpDDSurface->lpGbl->fpVidMem = reinterpret_cast<ULONG_PTR>(r->Alloc.pvProcess);
    hr = S_OK;
  } else if (cpu) {
    bSurfUnlock(r, device);  // a failed lock leaves the record unlocked
  }
  vMarkBoundContext(r);
  vCallBufferSlot(device, HWL_SLOT_BUFFER_LOCK, r);
  return hr;
}

HRESULT dBufferUnlock(BufRecord* r, DeviceRecord* device) {
  if (!r) return S_OK;
  r->ulFlags &= ~(BUF_FLAG_NO_OVERWRITE | BUF_FLAG_PROCESS_LOCK);
  vMarkBoundContext(r);
  vCallBufferSlot(device, HWL_SLOT_BUFFER_UNLOCK, r);
  vBroadcastUnlocked(device, r);
  // Unlocking comes last, after the layer's slot and the broadcast have run. A persistently locked
  // record stays locked.
  if (!(r->ulFlags & BUF_FLAG_PERSISTENT_LOCK)) bSurfUnlock(r, device);
  return S_OK;
}

BOOL bBufferBoundMark(D3dContext* ctx, const BufRecord* r) {
  if (!ctx || !r) return FALSE;
  bool bound = ctx->Index.pBuffer == r;
  for (const D3dStreamRecord& s : ctx->aStreams) bound |= s.pBuffer == r;
  if (bound) ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  return bound ? TRUE : FALSE;
}

// The record must be an element of this context's aStreams, because its index comes from pointer
// subtraction: the record at index 3 clears mask bit 0x8. Each flag is cleared with its counter,
// so a second call changes nothing.
void vStreamRecordUnbind(D3dContext* ctx, D3dStreamRecord* s) {
  if (s->ulFlags & STREAM_FLAG_USED) {
    if (ctx->ulStreamsUsed) ctx->ulStreamsUsed--;
    ctx->ulStreamMask &= ~(1u << static_cast<ULONG>(s - ctx->aStreams));
    s->ulFlags &= ~STREAM_FLAG_USED;
    ctx->ulVertexInputDirty |= kDirtyStreamsUsed;
  }
  if (s->ulFlags & STREAM_FLAG_BOUND) {
    if (ctx->ulStreamsWithBuffer) ctx->ulStreamsWithBuffer--;
    s->ulFlags &= ~(STREAM_FLAG_BOUND | STREAM_FLAG_LAYER_SELECTED);
    ctx->ulVertexInputDirty |= kDirtyStreamsUsed;
  }
}

void vCtxSetIndexRange(D3dContext* ctx, ULONG low, ULONG high) {
  if (ulD3dSetting(ctx->pDevice, SET_ForceMaxIndexRange)) {
    low = 0;
    high = kMaxIndexRange;
  }
  // An unchanged range sets no dirty bit. With the forced maximum, calls after the first therefore
  // end here. The second value is stored in ulRangeCount just as passed.
  if (ctx->ulRangeLow == low && ctx->ulRangeCount == high) return;
  ctx->ulRangeLow = low;
  ctx->ulRangeCount = high;
  ctx->ulVertexInputDirty |= VI_DIRTY_RANGE;
}

void vCtxDropSwvRefs(D3dContext* ctx) {
  using PFN_UNBIND = HRESULT(APIENTRY*)(D3dContext*);
  // The layer unbinds before the software vertex engine's buffers are freed.
  if (auto unbind = pfnHwlSlot<PFN_UNBIND>(ctx->pDevice, HWL_SLOT_CONTEXT_UNBIND)) unbind(ctx);
  vSwvContextFreeBuffers(ctx);
}

// ---- statistics hooks: nothing is counted while no capture window is open ----
void vStatsCountResolve(D3dContext* ctx) {
  if (bStatsWindowOpen(ctx)) ctx->pDevice->D3d.ulResolveCount++;
}
void vStatsCountPsCreate(D3dContext* ctx, ULONG tokenBytes) {
  if (!bStatsWindowOpen(ctx)) return;
  D3dDeviceData& d = ctx->pDevice->D3d;
  d.ulPsCreated++;
  d.ulPsLargestTokens = std::max(d.ulPsLargestTokens, tokenBytes);
}
void vStatsCountPsDelete(D3dContext* ctx) {
  if (bStatsWindowOpen(ctx)) ctx->pDevice->D3d.ulPsDeleted++;
}
void vStatsMarkChange(D3dContext* ctx, ULONG mark) {
  // The mark indexes an array, so a value out of range is ignored.
  if (mark < D3D_STATS_MARKS && bStatsWindowOpen(ctx)) ctx->pDevice->D3d.aulStatsChangeMark[mark] = 1;
}
void vStatsAddBufferUpload(D3dContext* ctx, ULONG bytes) {
  if (bStatsWindowOpen(ctx)) ctx->pDevice->D3d.ulBufferUploadBytes += bytes;
}
void vStatsAddTextureUpload(D3dContext* ctx, const SurfRecord* top, ULONG levels, const RECTL* rect) {
  if (!bStatsWindowOpen(ctx) || !top || !rect) return;
  ULONGLONG bytes = 0;
  // The bound of 32 keeps the shift below the width of the 32-bit size, past which C++ leaves the
  // result undefined.
  for (ULONG l = 0; l < levels && l < 32; ++l) bytes += top->ulSize >> l;
  const ULONGLONG area = ULONGLONG{top->ulWidth} * top->ulHeight;
  const LONG w = rect->right - rect->left, h = rect->bottom - rect->top;
  // A zero area would divide by zero below, and an empty or inverted rectangle uploads nothing.
  if (area == 0 || w <= 0 || h <= 0) return;
  // The share of the top level the rectangle covers, at most all of it.
  const ULONGLONG covered = std::min<ULONGLONG>(ULONGLONG(w) * ULONGLONG(h), area);
  // Multiplying first keeps the fraction that integer division would drop. With 10000 bytes and a
  // 64 x 64 rectangle of a 256 x 256 texture, 10000 x 4096 / 65536 adds 625.
  ctx->pDevice->D3d.ullTextureUploadBytes += bytes * covered / area;
}
