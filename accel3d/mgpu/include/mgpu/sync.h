// Inter-GPU sync commands and transfers, and the surface operations built on them: what makes the
// copies of a surface on the GPUs consistent at the moments the rest of the driver names.
#pragma once
#include "core/device_core.h"
#include "mgpu/mgpu.h"
#include "win/status.h"
#include "win/types.h"

// ---- the multi-GPU marks of a surface record ----
// ulMgpuFlags (the flag word; the rules set most of them)
constexpr ULONG MGPU_SURF_ONE_GPU = 0x1;
constexpr ULONG MGPU_SURF_SPLIT = 0x2;         // the chain may be stale within the frame
constexpr ULONG MGPU_SURF_STALE = 0x4;         // stale within the frame: frame-local transfer before use
constexpr ULONG MGPU_SURF_SUPER_AA_ASK = 0x10;
constexpr ULONG MGPU_SURF_SUPER_AA_DONE = 0x20;
constexpr ULONG MGPU_SURF_GDI_WRITTEN = 0x40;
constexpr ULONG MGPU_SURF_GDI_WRITTEN2 = 0x80;
constexpr ULONG MGPU_SURF_PENDING_COUNT = 0x400;  // a draw clears the repeat counter
constexpr ULONG MGPU_SURF_LIMITED = 0x800;     // the repeat counter limits transfers
constexpr ULONG MGPU_SURF_SKIP = 0x10000000;   // no multi-GPU handling
constexpr ULONG MGPU_SURF_BROADCAST = 0x20000000;
constexpr ULONG MGPU_SURF_NO_THRESHOLD = 0x80000000;
// ulMgpuMarks
constexpr ULONG MGPU_MARK_NEEDS_UPDATE = 0x1;
constexpr ULONG MGPU_MARK_RECHECK = 0x2;
constexpr ULONG MGPU_MARK_LOCK_SYNC = 0x4;        // needs sync before a CPU lock
constexpr ULONG MGPU_MARK_GDI_PENDING = 0x8;      // a GDI transfer is pending
constexpr ULONG MGPU_MARK_NO_TARGET_SYNC = 0x10;  // no sync between the two staging steps
constexpr ULONG MGPU_MARK_LOCK_FROM_OTHERS = 0x20;  // a lock copies from every GPU but GPU 0
constexpr ULONG MGPU_MARK_NOT_REACHABLE = 0x40;   // not directly reachable from the other GPU
constexpr ULONG MGPU_MARK_EXCLUDE_A = 0x80;       // both exclusion marks: staged copies only
constexpr ULONG MGPU_MARK_EXCLUDE_B = 0x100;
constexpr ULONG MGPU_MARK_HANDLED = 0x200;        // the GDI primary's transfer is done

// ---- transfer flags ----
constexpr ULONG MGPU_XFER_PASS_BIT0 = 0x1;
constexpr ULONG MGPU_XFER_FRAME_LOCAL = 0x2;
constexpr ULONG MGPU_XFER_PASS_BIT2 = 0x4;
constexpr ULONG MGPU_XFER_SECOND_STAGING = 0x80000000;

// ---- dispatch slots 77-84 as this code calls them ----
extern "C" {
using PFN_MGPU_COPY = HRESULT(APIENTRY*)(DeviceRecord*, MgpuTransferRequest*);        // 77
using PFN_MGPU_SIGNAL = void(APIENTRY*)(DeviceRecord*, MgpuSignalRequest*);           // 79
using PFN_MGPU_WAIT = void(APIENTRY*)(DeviceRecord*, MgpuWaitRequest*);               // 80
using PFN_MGPU_SYNC_HOOK = void(APIENTRY*)(DeviceRecord*);                            // 81
using PFN_MGPU_SYNC_SURFACE = HRESULT(APIENTRY*)(DeviceRecord*, MgpuSyncSurfaceRequest*);  // 82
using PFN_MGPU_SURFACE_OP = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);           // 83, 84
}

// ---- sync commands ----
constexpr ULONG MGPU_SEM_STRIDE = 16;  // a semaphore's stride and alignment
constexpr ULONG MGPU_SEM_INITIAL = 0;
constexpr ULONG MGPU_RING_SIZE_DEFAULT = 128;
struct MgpuSyncCmd {
  ULONG ulKind;
  ULONG ulMaskA;
  ULONG ulMaskB;
};
static_assert(sizeof(MgpuSyncCmd) == 12);
// lMgpuSync (core/device_core.h) filters by "GemelWaitSemaphoreEnable", then dispatches.
LONG lMgpuSyncDispatch(DeviceRecord* device, const MgpuSyncCmd* command);
// The ring size sync command 4 records: the setting, or the default when the setting is 0.
ULONG ulMgpuRingSizeSetting(const DeviceRecord* device);

// ---- transfers and staging ----
// lMgpuTransferSurface answers 0 always; this answers what became of the transfer: S_OK when it was
// made (or nothing was asked), S_FALSE when it was skipped, E_OUTOFMEMORY when it could not be made.
HRESULT hMgpuTransfer(DeviceRecord* device, const MgpuTransfer* transfer);
LONG lMgpuStagingAlloc(ULONG count, DeviceRecord* device, AllocRecord* records, ULONG alignment, ULONG size);
void vMgpuStagingFree(DeviceRecord* device, AllocRecord* records, const ULONG* fences, ULONG count);
BOOL bMgpuWaitSurfaceIdle(DeviceRecord* device, SurfRecord* surface);

// The buffer-range copy of slot 78: `ulPages` 4096-byte pages from `ulStartOffset`. Flags: bit 0
// a staging step (with bit 1 from the staging record into the buffer, else from the buffer into it),
// bit 2 the buffer lies outside local video memory.
struct BufRecord;
struct MgpuBufferCopyRequest {
  ULONG ulFlags;
  ULONG ulStartOffset;
  ULONG ulSourceMask;
  ULONG ulTargetMask;
  ULONG ulPages;
  AllocRecord* pStaging;
  BufRecord* pBuffer;
};
constexpr ULONG MGPU_BUFCOPY_STAGED = 0x1;
constexpr ULONG MGPU_BUFCOPY_FROM_STAGING = 0x2;
constexpr ULONG MGPU_BUFCOPY_NONLOCAL = 0x4;
extern "C" {
using PFN_MGPU_BUFFER_COPY = HRESULT(APIENTRY*)(DeviceRecord*, MgpuBufferCopyRequest*);  // 78
}
// Copies a buffer's dirty pages from GPU 0 to the others, then empties the dirty range.
LONG lMgpuBufferBroadcast(DeviceRecord* device, BufRecord* buffer, ULONG requestFlags);

// ---- surface operations ----
// The multisample surface of a surface's companion (the front end's MsaaCompanion), or null.
SurfRecord* pMgpuCompanionMsSurface(const SurfRecord* surface);
void vMgpuSurfSyncForUse(SurfRecord* chain, DeviceRecord* device, ULONG neededMask, ULONG useKind, BOOL firstOnly);
LONG lMgpuSurfSyncForLock(ULONG* busy, DeviceRecord* device, SurfRecord* surface, ULONG lockFlags, ULONG request);
LONG lMgpuSurfSyncAfterUnlock(DeviceRecord* device, SurfRecord* surface);
void vMgpuSurfMarkWritten(DeviceRecord* device, SurfRecord* surface);
LONG lMgpuPrimarySync(DeviceRecord* device, SurfRecord* surface);
void vMgpuPrimaryTransfer(DeviceRecord* device);
LONG lMgpuSuperAaPrepare(DeviceRecord* device, SurfRecord* surface);
LONG lMgpuSurfHook(DeviceRecord* device, SurfRecord* surface);
// A shown overlay under alternate frames, and the mode report that goes with it.
void vMgpuOverlayUpdate(BOOL shown, DeviceRecord* device);
ULONG ulMgpuOverlayReportValue(const DeviceRecord* device, BOOL shown);
// The blit's sync (S the source, D the destination); `bltFlags` bit 27 marks a presentation blit.
void vMgpuBltSyncRequest(DeviceRecord* device, SurfRecord* target, SurfRecord* source, ULONG bltFlags);

// (MgpuTransfer is the transfer record's name: the layers call lMgpuTransferSurface with one.)
// (vMgpuMarkSurface and bMgpuSurfValidOnGpu are the front end's, d3d/d3d_frontend.h.)

// Bits of the masks that name GPUs the board has.
inline ULONG ulMgpuBoardMask(const DeviceRecord* device, ULONG mask) { return mask & ulMgpuAllMask(device); }
