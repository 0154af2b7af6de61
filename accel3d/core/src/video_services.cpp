// The video image's surface and blit services: surface queries, colour fill, rectangle blit with
// pitch replacement, idle waits and kernel buffers. Requests cross from the outside image at fixed
// offsets; their sizes and records are checked before use.
#include <cstring>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/surf_create.h"
#include "core/surf_record.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kRopCopy = 0xCC0020;
constexpr ULONG kSurfFlagNeedsExpand = 0x800000;

// ---- surface queries ----
void APIENTRY vDdHslQuerySurfaceInfoByPtr(DeviceRecord* device, SurfRecord* s, ULONG item, ULONG* out) {
  if (!device || !s || !out) return;
  if ((s->ulSurfFlags & kSurfFlagNeedsExpand) && device->Hwl.pfnSurfaceExpand) device->Hwl.pfnSurfaceExpand(device, s);
  vCmdBufKick(device);
  const ULONGLONG gpu = s->Alloc.pvDriver ? s->Alloc.ullGpuAddr + s->ulAllocOffset : s->ullSurfGpuAddr;
  switch (item) {
    case 1: *out = static_cast<ULONG>(gpu); break;
    case 2: *out = ulSurfFormatColumn(ulSurfFormatIndex(s), 3); break;
    case 4: *out = s->ulPitch; break;
    case 5: *out = s->ulSizeWord; break;
    case 6: *out = reinterpret_cast<ULONG_PTR>(s->Alloc.hMem); break;
    case 7: *out = s->ulAllocOffset; break;
    case 8: *out = s->ulSize; break;
    case 11: std::memcpy(out, &gpu, 8); break;
    case 12: {
      // The six tiling fields in their own bit ranges.
      constexpr ULONG kTilingMask = 0x7 | 0x7 << 3 | 0x7 << 6 | 0x7 << 9 | 0xF << 12 | 0xF << 16;
      *out = s->ulTileWord & kTilingMask;
      break;
    }
    case 13: *out = s->ulRows; break;
    case 14: *out = s->ulPitchPixels; break;
    default: break;  // other items write nothing
  }
}

void APIENTRY vDdHslQuerySurfaceInfo(DeviceRecord* device, DD_SURFACE_LOCAL* surface, ULONG item, ULONG* out) {
  vDdHslQuerySurfaceInfoByPtr(device, pSurfOfLocal(surface), item, out);
}

// ---- colour fill and blit ----
LONG FASTCALL lVidSvcColorFill(DeviceRecord* device, const ULONG* r) {
  if (!device || !r) return 0;
  DdFillRequest fill{};
  std::memcpy(&fill.rect, r, 16);
  fill.ulWidth = r[4];
  fill.ulHeight = r[5];
  fill.pDst = reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(r[6]));
  fill.ulColour = r[7];
  if (!fill.pDst || lBltColorFill(device, &fill) != S_OK) return 0;
  if (device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  return 1;
}

struct PitchSwap {
  SurfRecord* s = nullptr;
  ULONG pitch = 0, height = 0, rows = 0, pitchPixels = 0;
};

// Views a surface at a wider pitch: k = new / old rows fold into one. k of 0 (a narrower pitch) is refused.
bool bPitchReplace(DeviceRecord* device, SurfRecord* s, ULONG pitch, PitchSwap* saved) {
  if (!s->ulPitch || pitch < s->ulPitch) return false;
  const ULONG k = pitch / s->ulPitch;
  *saved = {s, s->ulPitch, s->ulHeight, s->ulRows, s->ulPitchPixels};
  s->ulPitch = pitch;
  s->ulHeight /= k;
  s->ulRows /= k;
  s->ulPitchPixels *= k;
  if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, s, 1);
  return true;
}
void vPitchRestore(DeviceRecord* device, const PitchSwap& p) {
  if (!p.s) return;
  p.s->ulPitch = p.pitch;
  p.s->ulHeight = p.height;
  p.s->ulRows = p.rows;
  p.s->ulPitchPixels = p.pitchPixels;
  if (device->Hwl.pfnSurfaceFinish) device->Hwl.pfnSurfaceFinish(device, p.s, 1);
}

LONG FASTCALL lVidSvcBlt(DeviceRecord* device, const ULONG* r) {
  if (!device || !r) return 0;
  auto* src = reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(r[11]));
  auto* dst = reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(r[12]));
  if (!src || !dst) return 0;
  const ULONG flags = r[13];
  DdRectRequest q{};
  std::memcpy(&q.rSrc, r, 16);
  std::memcpy(&q.rDst, r + 4, 16);
  if (flags & 0x80) {
    std::memcpy(&q.rSrcFloat, r + 18, 16);
    q.rSrc = {static_cast<LONG>(q.rSrcFloat.left), static_cast<LONG>(q.rSrcFloat.top),
              static_cast<LONG>(q.rSrcFloat.right), static_cast<LONG>(q.rSrcFloat.bottom)};
    q.ulFlags |= 0x80000000;
  }
  q.ulSrcWidth = static_cast<ULONG>(q.rSrc.right - q.rSrc.left);
  q.ulSrcHeight = static_cast<ULONG>(q.rSrc.bottom - q.rSrc.top);
  q.ulDstWidth = static_cast<ULONG>(q.rDst.right - q.rDst.left);
  q.ulDstHeight = static_cast<ULONG>(q.rDst.bottom - q.rDst.top);
  q.ulRop = kRopCopy;
  q.ulFilter = (q.ulSrcWidth == q.ulDstWidth && q.ulSrcHeight == q.ulDstHeight) ? 0 : 2;
  if (flags & 0x1) q.ulFlags |= 0x10, q.ulSrcKey = r[14];
  if (flags & 0x2) q.ulFlags |= 0x20, q.ulDstKey = r[15];
  if (flags & 0x10) {
    q.ulFlags |= 0x100;
    if (!(flags & 0x20)) q.ulFlags |= 0x200;
    if (!(flags & 0x40)) q.ulFlags |= 0x400;
  }
  q.ulSrcOffset = (flags & 0x100) ? r[22] : r[9];
  q.ulDstOffset = (flags & 0x100) ? r[24] : r[10];
  q.pSrc = src;
  q.pDst = dst;

  PitchSwap srcSwap, dstSwap;
  if ((flags & 0x4) && !bPitchReplace(device, src, r[16], &srcSwap)) return 0;
  if ((flags & 0x8) && !bPitchReplace(device, dst, r[17], &dstSwap)) {
    vPitchRestore(device, srcSwap);
    return 0;
  }
  const LONG hr = lBltRect(device, &q);
  vPitchRestore(device, dstSwap);
  vPitchRestore(device, srcSwap);
  if (hr != S_OK) return 0;
  if (device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  return 1;
}

ULONG FASTCALL ulVidSvcSurfaceWaitIdle(DeviceRecord* device, SurfRecord* s) {
  return device && s ? ulSurfWaitIdle(s, TRUE, device) : 0;
}

// ---- buffers: kind 1 non-paged, kind 4 system memory with its allocation record, others paged ----
constexpr ULONG kBufferWithRecord = 4;

PVOID pBufferWithRecord(DeviceRecord* device, ULONG size) {
  if (size > 0xFFFFFFFFu - 8) return nullptr;
  auto* record = static_cast<AllocRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(AllocRecord), kTag));
  if (!record) return nullptr;
  auto* memory = static_cast<BYTE*>(ulAllocSystemBlock(record, device, size + 8));
  if (!memory) {
    EngFreeMem(record);
    return nullptr;
  }
  std::memset(memory, 0, size + 8);
  // The answer sits past a word that keeps the record: aligned up to 4, plus 4.
  const ULONG_PTR aligned = (reinterpret_cast<ULONG_PTR>(memory) + 3) & ~static_cast<ULONG_PTR>(3);
  auto* answer = reinterpret_cast<ULONG_PTR*>(aligned + 4);
  answer[-1] = reinterpret_cast<ULONG_PTR>(record);
  return answer;
}

PVOID APIENTRY lVidSvcBufferAlloc(DeviceRecord* device, const ULONG* request) {
  if (!device || !request) return nullptr;
  if (request[2] == kBufferWithRecord) return pBufferWithRecord(device, request[0]);
  return EngAllocMem(FL_ZERO_MEMORY | (request[2] == 1 ? FL_NONPAGED_MEMORY : 0), request[0], kTag);
}
BOOL APIENTRY bVidSvcBufferFree(DeviceRecord* device, const ULONG* request) {
  if (!request || !request[0]) return TRUE;
  auto* pointer = reinterpret_cast<ULONG_PTR*>(static_cast<ULONG_PTR>(request[0]));
  if (request[1] != kBufferWithRecord) {
    EngFreeMem(pointer);
  } else if (device) {
    auto* record = reinterpret_cast<AllocRecord*>(pointer[-1]);
    vAllocFreeSystemBlock(device, record);
    EngFreeMem(record);
  }
  return TRUE;
}

// ---- video memory ----
struct VideoMemory {
  PVOID pvCpu;
  ULONGLONG ullGpu;
  PVOID pvProcess;
  AllocRecord* pRecord;
};

// Placement by the low 16 bits of the kind; bit 31 asks for the secondary memory-manager connection.
VideoMemory VideoMemoryAlloc(DeviceRecord* device, ULONG size, ULONG kind) {
  VideoMemory m{};
  if (!device || !size) return m;
  AllocRequest r{};
  r.ulKindCount = 1;
  switch (kind & 0xFFFF) {
    case 1: r.aulKind[0] = 2; break;
    case 2: r.aulKind[0] = 3; break;
    case 4:
      r.ulKindCount = 2;
      r.aulKind[0] = 4;
      r.aulKind[1] = 1;
      break;
    default: r.aulKind[0] = 1; break;
  }
  r.ulAlignment = 1;
  r.ulSize = size;
  r.ulFlags = kind >> 31;
  auto* record = static_cast<AllocRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(AllocRecord), kTag));
  if (!record) return m;
  vAllocCreate(record, device, &r);
  if (!record->pvDriver) {
    EngFreeMem(record);
    return m;
  }
  return {record->pvDriver, record->ullGpuAddr, record->pvProcess, record};
}

BOOL bVideoMemoryFree(DeviceRecord* device, AllocRecord* record) {
  if (!device || !record) return FALSE;
  bAllocFree(record, device, nullptr);
  EngFreeMem(record);
  return TRUE;
}

// Request: +0 size, +8 CPU address, +16 GPU address (64-bit), +24 process address, +28 record, +32 kind.
void APIENTRY vVidSvcVideoMemoryAlloc(DeviceRecord* device, ULONG* request) {
  if (!request) return;
  const VideoMemory m = VideoMemoryAlloc(device, request[0], request[8]);
  request[2] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m.pvCpu));
  std::memcpy(&request[4], &m.ullGpu, 8);
  request[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m.pvProcess));
  request[7] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m.pRecord));
}
BOOL APIENTRY bVidSvcVideoMemoryFree(DeviceRecord* device, const ULONG* request) {
  return request && bVideoMemoryFree(device, reinterpret_cast<AllocRecord*>(static_cast<ULONG_PTR>(request[7])));
}

}  // namespace

// Output words 0, 2, 3 and 4: CPU address, GPU address (low), process address, allocation record.
void vVidMemoryAlloc(DeviceRecord* device, ULONG size, PVOID* out, ULONG kind) {
  if (!out) return;
  const VideoMemory m = VideoMemoryAlloc(device, size, kind);
  auto* w = reinterpret_cast<ULONG*>(out);
  w[0] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m.pvCpu));
  w[2] = static_cast<ULONG>(m.ullGpu);
  w[3] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m.pvProcess));
  w[4] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(m.pRecord));
}
// The block is the allocation record the allocation reported.
BOOL bVidMemoryFree(DeviceRecord* device, PVOID block) {
  return bVideoMemoryFree(device, static_cast<AllocRecord*>(block));
}

void vVidSurfaceServices(VideoDllServices* s) {
  auto put = [s](ULONG offset, auto fn) { s->aulWord[offset / 4] = reinterpret_cast<ULONG_PTR>(fn); };
  put(0x2C, vDdHslQuerySurfaceInfo);
  put(0x40, lVidSvcColorFill);
  put(0x44, lVidSvcBlt);
  put(0x48, ulVidSvcSurfaceWaitIdle);
  put(0x58, vDdHslQuerySurfaceInfoByPtr);
  put(0xAC, lVidSvcBufferAlloc);
  put(0xB0, bVidSvcBufferFree);
  put(0xB4, vVidSvcVideoMemoryAlloc);
  put(0xB8, bVidSvcVideoMemoryFree);
}
