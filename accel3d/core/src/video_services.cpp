// The video image's surface and blit services: surface queries, colour fill, rectangle blit with
// pitch replacement, idle waits and kernel buffers. Requests cross from the outside image at fixed
// offsets; their sizes and records are checked before use.
#include <cstring>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "core/surf_record.h"
#include "core/surf_side.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kRopCopy = 0xCC0020;
constexpr ULONG kSurfFlagNeedsExpand = 0x800000;
constexpr ULONG kSurfFlagVideoLinked = 0x80;
constexpr ULONG kBltClass1 = 0x1000000, kBltClass2 = 0x2000000;

// A record shown on a head is addressed from that head's origin in the desktop, as the blit callback
// addresses it; a floating-point source rectangle moves with the integer one the layers replace by it.
void vHeadOrigin(const DeviceRecord* device, const SurfRecord* s, RECTL* r, RectF* f) {
  LONG x, y;
  if (!bHeadOrigin(device, s, &x, &y)) return;
  r->left += x, r->right += x, r->top += y, r->bottom += y;
  if (f) f->left += FLOAT(x), f->right += FLOAT(x), f->top += FLOAT(y), f->bottom += FLOAT(y);
}

// ---- surface queries ----
void APIENTRY vDdHslQuerySurfaceInfoByPtr(DeviceRecord* device, SurfRecord* s, ULONG item, ULONG* out) {
  if (!device || !s || !out) return;
  if ((s->ulSurfFlags & kSurfFlagNeedsExpand) && device->Hwl.pfnSurfaceExpand) device->Hwl.pfnSurfaceExpand(device, s);
  vCmdBufKick(device);
  const ULONGLONG gpu = s->Alloc.pvDriver ? s->Alloc.ullGpuAddr + s->ulAllocOffset : s->ullSurfGpuAddr;
  switch (item) {
    case 1: *out = static_cast<ULONG>(gpu); break;
    case 2: *out = ulSurfFormatColumn(ulSurfFormatIndex(s), 3); break;
    case 3: {
      const SurfSideRecord* side = pSurfSide(s, FALSE);
      *out = side ? side->ulVideoTag : 0;
      break;
    }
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
  vSurfTrackUse(fill.pDst, device->CmdBufs.pCmdBufCur);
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
  vHeadOrigin(device, src, &q.rSrc, (flags & 0x80) ? &q.rSrcFloat : nullptr);
  vHeadOrigin(device, dst, &q.rDst, nullptr);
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
  // A blit of a submission class of its own does not share a buffer with earlier work; the class
  // itself travels nowhere, since buffers are submitted with the class bits clear.
  if (flags & (kBltClass1 | kBltClass2)) vCmdBufSubmitIfWork(device);
  const LONG hr = lBltRect(device, &q);
  vPitchRestore(device, dstSwap);
  vPitchRestore(device, srcSwap);
  if (hr != S_OK) return 0;
  // Both surfaces wait for this buffer before the CPU or a later destroy touches them.
  vSurfTrackUse(src, device->CmdBufs.pCmdBufCur);
  vSurfTrackUse(dst, device->CmdBufs.pCmdBufCur);
  if (device->CmdBufs.pCmdBufCur) vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  return 1;
}

ULONG FASTCALL ulVidSvcSurfaceWaitIdle(DeviceRecord* device, SurfRecord* s) {
  return device && s ? ulSurfWaitIdle(s, TRUE, device) : 0;
}

// ---- driver-internal surfaces for video ----

constexpr ULONG kCreateShortBytes = 48;
constexpr ULONG kCreateLongBytes = 72;  // through the 64-bit minimum size at +64
constexpr ULONG kCreateRotate = 0x10000, kCreateRequestBit = 0x80000000u, kCreateMinSize = 0x800000;
constexpr ULONG kCreateOverlay = 0x400000, kCreateDepth = 0x200000, kCreate3d = 0x100000;

// Builds the descriptor of a long request; false for a kind without a pixel format.
bool bVideoSurfaceDesc(const ULONG* r, InternalSurfDesc* d) {
  std::memset(d, 0, sizeof *d);
  const ULONG kind = r[3], usage = r[4], fourcc = r[6], flags = r[7];
  d->ulWidth = r[1];
  d->ulHeight = r[2];
  if (flags & kCreateRotate) d->ulFlags |= 0x1;
  if (flags & kCreateRequestBit) d->lRequestFlags |= 1;
  ULONG tiling = 0;
  vSurfCapsPermute(&tiling, usage);
  if (tiling & 0x4000) {
    if (tiling & 0x1) tiling |= 0x40;
    if (tiling & 0x8000) tiling |= 0x10000;
  }
  d->ulTilingFlags = tiling;
  DDPIXELFORMAT& pf = d->PixelFormat;
  pf.dwSize = sizeof pf;
  ULONG caps = (flags & kCreateOverlay) ? DDSCAPS_OVERLAY : 0;
  if (kind == 0) {
    pf.dwFlags = bIsYuvFourCC(fourcc) ? 0x204 : DDPF_FOURCC;
    pf.dwFourCC = fourcc;
  } else if (kind == 16 || kind == 32) {
    if (flags & kCreateDepth) {
      caps |= DDSCAPS_ZBUFFER;
      pf.dwFlags = DDPF_ZBUFFER;
      pf.dwRGBBitCount = kind;
      pf.dwGBitMask = kind == 16 ? 0xFFFF : 0xFFFFFF00u;  // the depth mask
    } else {
      if (flags & kCreate3d) caps |= DDSCAPS_3DDEVICE;
      pf.dwFlags = DDPF_RGB;
      pf.dwRGBBitCount = kind;
      pf.dwRBitMask = kind == 16 ? 0xF800 : 0xFF0000;
      pf.dwGBitMask = kind == 16 ? 0x7E0 : 0xFF00;
      pf.dwBBitMask = kind == 16 ? 0x1F : 0xFF;
    }
  } else {
    return false;
  }
  d->lCaps = static_cast<LONG>(caps);
  switch (flags & 0xFFFF) {
    case 0: d->ulKindCount = 1, d->alKind[0] = PLACEMENT_LOCAL; break;
    case 1: d->ulKindCount = 1, d->alKind[0] = PLACEMENT_NONLOCAL; break;
    case 2: d->ulKindCount = 1, d->alKind[0] = PLACEMENT_CACHED; break;
    case 4: d->ulKindCount = 2, d->alKind[0] = PLACEMENT_LOCAL_INVISIBLE, d->alKind[1] = PLACEMENT_LOCAL; break;
    default: d->ulKindCount = 2, d->alKind[0] = PLACEMENT_LOCAL, d->alKind[1] = PLACEMENT_NONLOCAL; break;
  }
  // An alignment goes on only with a smaller pitch alignment.
  if (r[14] < r[13]) {
    d->ulAlignment = r[13];
    d->ulPitchAlignment = r[14];
  }
  if (flags & kCreateMinSize) d->ullMinSize = static_cast<ULONGLONG>(r[17]) << 32 | r[16];
  return true;
}

// Creates from a long request and reports into it; none when the surface has no GPU address.
SurfRecord* pVideoSurfaceCreate(DeviceRecord* device, ULONG* r) {
  InternalSurfDesc d;
  if (!bVideoSurfaceDesc(r, &d)) return nullptr;
  SurfRecord* s = pSurfCreateInternal(device, &d);
  if (!s) return nullptr;
  r[4] = ulSurfFormatColumn(ulSurfFormatIndex(s), 3);
  r[5] = s->ulPitch;
  r[8] = s->ulPitchPixels;
  r[9] = s->ulRows;
  if (s->Alloc.ullGpuAddr == 0) {
    vSurfDestroyInternal(s, device);
    return nullptr;
  }
  const ULONGLONG gpu = s->Alloc.ullGpuAddr + s->ulAllocOffset;
  r[10] = static_cast<ULONG>(gpu);
  r[11] = static_cast<ULONG>(gpu >> 32);
  r[12] = s->Alloc.pvDriver ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.pvDriver)) + s->ulAllocOffset : 0;
  return s;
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

// The YUV FourCCs: planar ones answer *planar = 1, packed ones 0; other codes FALSE.
BOOL bIsYuvFourCCPlanar(ULONG f, ULONG* planar) {
  static constexpr ULONG kPlanar[] = {MakeFourcc('N', 'V', '1', '2'), MakeFourcc('N', 'V', '2', '1'),
                                      MakeFourcc('Y', 'V', '1', '2'), MakeFourcc('I', 'M', 'C', '4'),
                                      MakeFourcc('I', 'F', '0', '9'), MakeFourcc('Y', 'V', 'U', '9'),
                                      MakeFourcc('X', 'E', 'N', 'C'), MakeFourcc('I', 'Y', 'U', 'V')};
  static constexpr ULONG kPacked[] = {MakeFourcc('Y', 'U', 'Y', '2'), MakeFourcc('A', 'Y', 'U', 'V'),
                                      MakeFourcc('U', 'Y', 'V', 'Y')};
  for (ULONG code : kPlanar) {
    if (code == f) return planar ? (*planar = 1, TRUE) : TRUE;
  }
  for (ULONG code : kPacked) {
    if (code == f) return planar ? (*planar = 0, TRUE) : TRUE;
  }
  return FALSE;
}

BOOL bIsYuvFourCC(ULONG f) { return bIsYuvFourCCPlanar(f, nullptr); }

SurfRecord* FASTCALL pVidSvcSurfaceCreateEx(DeviceRecord* device, ULONG* r) {
  if (!device || !r || r[0] < kCreateLongBytes) return nullptr;
  return pVideoSurfaceCreate(device, r);
}

SurfRecord* FASTCALL pVidSvcSurfaceCreate(DeviceRecord* device, ULONG* r) {
  if (!device || !r || r[0] != kCreateShortBytes) return nullptr;
  ULONG longForm[kCreateLongBytes / 4] = {};
  std::memcpy(longForm, r, kCreateShortBytes);
  longForm[0] = kCreateLongBytes;
  longForm[10] = longForm[11] = 0;
  SurfRecord* s = pVideoSurfaceCreate(device, longForm);
  if (!s) return nullptr;
  r[5] = longForm[5];
  r[8] = longForm[8];
  r[9] = longForm[9];
  r[10] = longForm[10];
  r[11] = longForm[12];
  return s;
}

void FASTCALL vVidSvcSurfaceDestroy(DeviceRecord* device, SurfRecord* s) {
  if (device && s) vSurfDestroyInternal(s, device);
}

// ---- CPU locks and mappings ----
// The map record: +12 the CPU address, +16 the allocation record.
void APIENTRY vVidSvcAllocMap(DeviceRecord* device, ULONG* map) {
  if (!device || !map) return;
  auto* record = reinterpret_cast<AllocRecord*>(static_cast<ULONG_PTR>(map[4]));
  if (!record || record->hKmm) return;
  ULONG request[4] = {16, ulMemMgrConnection(device, 0), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record->hMem)), 1};
  ULONG reply[4] = {16};
  const ULONG answer = ulMemMgrCall(device, 0x13, sizeof request, request, sizeof reply, reply);
  map[3] = answer == 0 ? reply[2] : 0;
}

void APIENTRY vVidSvcAllocUnmap(DeviceRecord* device, ULONG* map) {
  if (!device || !map || !map[3]) return;
  auto* record = reinterpret_cast<AllocRecord*>(static_cast<ULONG_PTR>(map[4]));
  if (!record || record->hKmm) return;
  ULONG request[3] = {16, ulMemMgrConnection(device, 0), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record->hMem))};
  ulMemMgrCall(device, 0x14, sizeof request, request, 0, nullptr);
  map[3] = 0;
}

PVOID APIENTRY pVidSvcSurfaceLock(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s) return nullptr;
  PVOID address = nullptr;
  // A command-manager surface locks through its handle; a memory-manager one is mapped.
  if (s->hSurfKmm) {
    address = bSurfLockMemory(0, device, s, 0, nullptr);
  } else {
    ULONG map[5] = {16, 0, 0, 0, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&s->Alloc))};
    vVidSvcAllocMap(device, map);
    address = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(map[3]));
  }
  if (device->Hwl.pfnSurfaceBeginCpuAccess) device->Hwl.pfnSurfaceBeginCpuAccess(device, s);
  return address;
}

void APIENTRY vVidSvcSurfaceUnlock(DeviceRecord* device, SurfRecord* s, ULONG value) {
  if (!device || !s) return;
  if (s->hSurfKmm) {
    bSurfUnlockMemory(device, s);
    return;
  }
  ULONG map[5] = {16, 0, 0, value, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&s->Alloc))};
  vVidSvcAllocUnmap(device, map);
}

// ---- tags and links the image keeps on surfaces ----
void FASTCALL vVidSvcSetSurfaceTag(ULONG_PTR, SurfRecord* s, ULONG value) {
  if (!s) return;
  // A zero tag needs no side record; a failed allocation leaves the tag 0.
  SurfSideRecord* side = pSurfSide(s, value != 0);
  if (side) side->ulVideoTag = value;
}

// link: word 1 the kind, word 2 the other surface.
void FASTCALL vVidSvcSurfaceLink(ULONG_PTR, SurfRecord* s, const ULONG_PTR* link) {
  if (!s || !link) return;
  if (link[1] == 1) {
    s->ulSurfFlags |= kSurfFlagVideoLinked;
  } else if (link[1] == 2) {
    auto* other = reinterpret_cast<SurfRecord*>(link[2]);
    if (s->pLinkNext && s->pLinkNext->pLinkPrev == s) s->pLinkNext->pLinkPrev = nullptr;
    s->pLinkNext = other;
    if (other) other->pLinkPrev = s;
  }
}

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
  put(0x34, pVidSvcSurfaceCreate);
  put(0x38, vVidSvcSurfaceDestroy);
  put(0x40, lVidSvcColorFill);
  put(0x44, lVidSvcBlt);
  put(0x48, ulVidSvcSurfaceWaitIdle);
  put(0x58, vDdHslQuerySurfaceInfoByPtr);
  put(0x60, pVidSvcSurfaceLock);
  put(0x64, vVidSvcSurfaceUnlock);
  put(0x68, vVidSvcAllocMap);
  put(0x6C, vVidSvcAllocUnmap);
  put(0xA4, vVidSvcSetSurfaceTag);
  put(0xA8, vVidSvcSurfaceLink);
  put(0xAC, lVidSvcBufferAlloc);
  put(0xB0, bVidSvcBufferFree);
  put(0xB4, vVidSvcVideoMemoryAlloc);
  put(0xB8, bVidSvcVideoMemoryFree);
  put(0xBC, pVidSvcSurfaceCreateEx);
}
