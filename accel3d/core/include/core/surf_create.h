// Surface creation: the request handed to the hardware layer, the placement list, and the steps that
// DirectDraw surfaces, driver-internal surfaces and the desktop primary share.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "core/device_lock.h"
#include "core/driver_calls.h"
#include "core/surf_record.h"
#include "ddi/ddraw_surface.h"
#include "win/status.h"
#include "win/types.h"

struct DeviceRecord;

// Candidate placement kinds, first tried first; the start of an AllocRequest.
struct PlacementList {
  ULONG ulCount;
  ULONG aulKind[ALLOC_MAX_KINDS];
};
static_assert(sizeof(PlacementList) == 36);
static_assert(offsetof(AllocRequest, ulSubCount) == sizeof(PlacementList));

// What the device core and dispatch slot 11 exchange for one surface; zeroed before each attempt.
struct SurfCreateRequest {
  ULONG ulAllocate;        // out: non-zero when the core is to allocate the memory described
  ULONG ulFlags;           // SCR_*
  ULONG ulPitch;           // in/out
  ULONG ulPitchPixels;     // in/out
  ULONG ulRows;            // in/out
  ULONG aulLayer[5];       // the layer's own
  ULONG ulSize;            // in/out
  ULONG ulAlignment;       // out
  ULONG ulPitchAlignment;  // out
  ULONG ulSubCount;
  BYTE abSub[8];
  ULONG ulFormatIndex;     // in with SCR_FORCED_INDEX
  ULONG ulTilingFlags;     // in
  ULONG ulTileParams;      // in: tiling parameters of memory that exists already (low 16 bits)
};
static_assert(sizeof(SurfCreateRequest) == 19 * 4);
static_assert(offsetof(SurfCreateRequest, ulSize) == 10 * 4);
static_assert(offsetof(SurfCreateRequest, ulFormatIndex) == 16 * 4);
constexpr ULONG SCR_FIRST_LEVEL = 0x1;
constexpr ULONG SCR_FORCED_INDEX = 0x4;
constexpr ULONG SCR_INTERNAL = 0x10;
constexpr ULONG SCR_PITCH_GIVEN = 0x20;
constexpr ULONG SCR_SIZE_GIVEN = 0x80;

// ulSurfFlags bits of surface creation
constexpr ULONG SURF_FLAG_BACK_BUFFER = 0x2;   // a back buffer of the primary's size
constexpr ULONG SURF_FLAG_HAS_MEMORY = 0x4;
constexpr ULONG SURF_FLAG_READ_ONLY_LOCK = 0x100;
constexpr ULONG SURF_FLAG_ROTATED = 0x200;
constexpr ULONG SURF_FLAG_DISPLAY_MEMORY = 0x1000;
constexpr ULONG SURF_FLAG_POW2 = 0x1000000;
constexpr ULONG SURF_FLAG_DISPLAY_TARGET = 0x10000000;  // a 3D target of the display's described surface
constexpr ULONG SURF_FLAG_WRITTEN = 0x8000000;  // cleared by a writing lock
constexpr ULONG SURF_FLAG3_DEPTH_TEXTURE = 0x40;
constexpr ULONG SURF_FLAG3_DEPTH_DEFERRED = 0x100;
constexpr ULONG SURF_FLAG2_NOT_LOCKABLE = 0x10000;

constexpr ULONG FOURCC_DDES = MakeFourcc('D', 'D', 'E', 'S');
constexpr ULONG FOURCC_PBSM = MakeFourcc('P', 'B', 'S', 'M');
constexpr ULONG FOURCC_NULL = MakeFourcc('N', 'U', 'L', 'L');

// The surface format index in bits 16-20 of ulSurfFlags.
inline ULONG ulSurfFormatIndex(const SurfRecord* s) {
  return (s->ulSurfFlags >> SURF_FORMAT_INDEX_SHIFT) & SURF_FORMAT_INDEX_MASK;
}
inline void vSurfSetFormatIndex(SurfRecord* s, ULONG index) {
  s->ulSurfFlags = (s->ulSurfFlags & ~(SURF_FORMAT_INDEX_MASK << SURF_FORMAT_INDEX_SHIFT)) |
                   (index & SURF_FORMAT_INDEX_MASK) << SURF_FORMAT_INDEX_SHIFT;
}

// Bits per pixel of a pixel format; block formats count 4 or 8, planar YUV formats their mean.
ULONG ulFormatBitsPerPixel(const DDPIXELFORMAT* format);
// The D3D format code of a pixel format: the FourCC, or 0 for the formats the front end maps.
ULONG ulPixelFormatToD3dFormat(const DDPIXELFORMAT* format);
BOOL bIsYuvFourCC(ULONG fourcc);
// The same with the planar answer: 1 for the planar codes, 0 for the packed ones.
BOOL bIsYuvFourCCPlanar(ULONG fourcc, ULONG* planar);
// The tiling permission mask of the settings record.
ULONG ulTilingPermissionMask(const DeviceRecord* device);

LONG lSurfAttachAlloc(DeviceRecord* device, SurfRecord* surface, const AllocRecord* alloc);
LONG lSurfAllocFromRequest(ULONG requestFlags, const PlacementList* list, SurfCreateRequest* request,
                           DeviceRecord* device, SurfRecord* surface);
LONG lSurfBuildPlacementList(DeviceRecord* device, const SurfRecord* surface, PlacementList* list);
LONG lSurfAllocMipSubsurfaces(DeviceRecord* device, SurfRecord* surface, ULONG levels);
void vSurfFreeList(DeviceRecord* device, DD_SURFACE_LOCAL** list, ULONG count);
// The memory-free part of vSurfFreeList for one record: unlink, slot 13, release memory and counts.
void vSurfFreeRecord(DeviceRecord* device, SurfRecord* surface);
// The busy test of the flip code: 0, or the code dispatch slot 26 gives while the pending flip has not
// left the surface (SURF_BUSY_ANY asks for any surface).
inline SurfRecord* const SURF_BUSY_ANY = reinterpret_cast<SurfRecord*>(~ULONG_PTR{0});
ULONG ulSurfBusy(DeviceRecord* device, SurfRecord* surface);

// ---- primary surfaces and display tiling (surf_primary.cpp) ----
void vSurfQueryPrimary(DeviceRecord* device);
LONG lSurfCreateDesktopPrimary(DeviceRecord* device, DD_CREATESURFACEDATA* data);
BOOL bSurfRetilePrimary(DeviceRecord* device, ULONG formatWord);
void vSurfRotateSize(DeviceRecord* device, SurfRecord* surface);
// The display's rotation and whether the desktop needs a record of its own (slot 40 or the display word).
struct DisplayRotation {
  ULONG ulRotation;
  ULONG bPrimaryFlag;   // driver-calls slot 40's answer
  ULONG ulDisplayWord;  // bit 8: a desktop primary record is wanted
  ULONG ulDisplayWidth;
};
DisplayRotation RotationOf(DeviceRecord* device);

// Copies `rows` rows of `bytes` bytes between two pitched regions (the CPU pixel primitives' row copy).
void vCpuCopyRows(BYTE* dst, ULONG dstPitch, const BYTE* src, ULONG srcPitch, ULONG bytes, ULONG rows);

// ---- what the surface callbacks share ----
inline DeviceRecord* pDdDevice(DD_DIRECTDRAW_GLOBAL* dd) {
  return dd && DriverCalls.pfnDeviceFromHandle ? DriverCalls.pfnDeviceFromHandle(dd->dhpdev) : nullptr;
}
// The device of a callback's record; a record naming none answers DDERR_INVALIDOBJECT.
template <class Data>
DeviceRecord* pCallbackDevice(Data* d) {
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device) d->ddRVal = DDERR_INVALIDOBJECT;
  return device;
}
inline SurfRecord* pSurfOfLocal(const DD_SURFACE_LOCAL* l) {
  return l && l->lpGbl ? reinterpret_cast<SurfRecord*>(l->lpGbl->dwReserved1) : nullptr;
}
// "DDES", and "PBSM" with bit count 0xFFFFFFFF: surfaces in memory the runtime allocates.
inline bool bIsUserMemFormat(const DDPIXELFORMAT& pf) {
  if (!(pf.dwFlags & DDPF_FOURCC)) return false;
  return pf.dwFourCC == FOURCC_DDES || (pf.dwFourCC == FOURCC_PBSM && pf.dwRGBBitCount == 0xFFFFFFFF);
}
// "TES1" and "ZYNC": the private command-channel surfaces.
inline bool bIsCommandChannel(const DD_SURFACE_GLOBAL& g) {
  const DDPIXELFORMAT& pf = g.ddpfSurface;
  return (pf.dwFlags & DDPF_FOURCC) && (pf.dwFourCC == MakeFourcc('T', 'E', 'S', '1') || pf.dwFourCC == MakeFourcc('Z', 'Y', 'N', 'C'));
}
// The locked-callback entry for the scope of a callback (nothing without a device lock).
struct DxLockedScope {
  explicit DxLockedScope(unsigned kind) : lock(pDxDeviceLock()) {
    if (lock) state = vDxCallbackEnter(lock, kind);
  }
  ~DxLockedScope() {
    if (lock) vDxCallbackLeave(state);
  }
  DxLockedScope(const DxLockedScope&) = delete;
  DxLockedScope& operator=(const DxLockedScope&) = delete;
  DeviceLock* lock;
  DxCallbackState state{};
};
