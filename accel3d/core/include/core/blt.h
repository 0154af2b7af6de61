// Blits, flips and the system-memory transfers: the requests the device core hands to dispatch slots
// 16 to 20, the operations that offer work to those slots and fall back to the CPU, and the CPU pixel
// primitives behind every fallback.
#pragma once
#include <cstddef>

#include "core/device_record.h"
#include "core/surf_record.h"
#include "ddi/ddraw.h"
#include "win/types.h"

// ---- requests (fields in order, 32-bit words) ----

// DdRectRequest flags
constexpr ULONG RECT_LINEAR_CONTENT = 0x1;
constexpr ULONG RECT_SRC_KEY = 0x10;
constexpr ULONG RECT_DST_KEY = 0x20;
constexpr ULONG RECT_OVERLAP = 0x100;
constexpr ULONG RECT_RIGHT_TO_LEFT = 0x200;
constexpr ULONG RECT_BOTTOM_UP = 0x400;
constexpr ULONG RECT_DIRECTION_MASK = 0x700;
constexpr ULONG RECT_BLEND = 0x1000;
constexpr ULONG RECT_WAIT_SCANLINE = 0x4000000;
constexpr ULONG RECT_PRESENT = 0x8000000;
constexpr ULONG RECT_FLOAT_SOURCE = 0x80000000;
// DdRectRequest filters
constexpr ULONG RECT_FILTER_NONE = 0;
constexpr ULONG RECT_FILTER_STAGED = 1;
constexpr ULONG RECT_FILTER_STRETCH = 2;
constexpr ULONG ROP_SRCCOPY = 0xCC0020;

struct RectF {
  FLOAT left, top, right, bottom;
};

// The copy request of lBltRect (dispatch slot 20).
struct DdRectRequest {
  ULONG ulFlags;
  RECTL rSrc;
  RectF rSrcFloat;
  RECTL rDst;
  ULONG ulSrcWidth, ulSrcHeight, ulDstWidth, ulDstHeight;
  ULONG ulRop;
  ULONG ulSrcOffset, ulReserved1, ulDstOffset, ulReserved2;
  SurfRecord* pSrc;
  SurfRecord* pDst;
  ULONG ulFilter;
  ULONG ulSrcKey, ulDstKey;
  ULONG ulSrcBlend, ulDstBlend;
};
static_assert(sizeof(DdRectRequest) == 29 * 4);
static_assert(offsetof(DdRectRequest, rDst) == 9 * 4 && offsetof(DdRectRequest, ulRop) == 17 * 4);
static_assert(offsetof(DdRectRequest, pSrc) == 22 * 4 && offsetof(DdRectRequest, ulFilter) == 24 * 4);

constexpr ULONG FILL_RAW_COLOUR = 0x1;
// The fill request of lBltColorFill (dispatch slot 16).
struct DdFillRequest {
  ULONG ulFlags;
  RECTL rect;
  ULONG ulWidth, ulHeight;
  SurfRecord* pDst;
  ULONG ulColour;
};
static_assert(sizeof(DdFillRequest) == 9 * 4);

// The upload request of lBltFromSysMem (dispatch slot 17).
struct DdUploadRequest {
  ULONG ulSrcLeft, ulSrcTop, ulDstLeft, ulDstTop;
  ULONG ulWidth, ulHeight;
  SurfRecord* pDst;
  ULONG ulDstOffset;
  BYTE* pbSrc;
  ULONG ulSrcPitch;
  ULONG ulBpp;
  ULONG ulD3dFormat;
  ULONG ulSrcWidth, ulSrcHeight;
  ULONG ulReserved;
};
static_assert(sizeof(DdUploadRequest) == 15 * 4);
static_assert(offsetof(DdUploadRequest, pbSrc) == 8 * 4);

// The read-back request of lBltToSysMem (dispatch slot 19).
struct DdReadbackRequest {
  ULONG ulSrcLeft, ulSrcTop, ulDstLeft, ulDstTop;
  ULONG ulWidth, ulHeight;
  SurfRecord* pSrc;
  ULONG ulDstOffset;
  SurfRecord* pDst;     // filled by the direct path
  AllocRecord* pAlloc;  // filled by the direct path
  ULONG ulDstPitch;
  ULONG ulDstWidthPixels;
  ULONG ulDstHeight;
  ULONG ulD3dFormat;
  ULONG ulBpp;
};
static_assert(sizeof(DdReadbackRequest) == 15 * 4);

// The one-pixel flush copy after a copy into cached memory (dispatch slot 18): destination point,
// source point, size, the surface read, the surface written and where it lies.
struct DdFlushCopyRequest {
  ULONG ulDstX, ulDstY, ulSrcX, ulSrcY;
  ULONG ulWidth, ulHeight;
  SurfRecord* pSrc;
  ULONG ulReserved;
  SurfRecord* pDst;
  AllocRecord* pAlloc;
  ULONG ulPitch, ulPitchPixels, ulRows;
  ULONG ulOne;
};
static_assert(sizeof(DdFlushCopyRequest) == 14 * 4);
static_assert(offsetof(DdFlushCopyRequest, pSrc) == 6 * 4 && offsetof(DdFlushCopyRequest, pDst) == 8 * 4);

// ---- blit operations (blt.cpp) ----
LONG lBltColorFill(DeviceRecord* device, DdFillRequest* request);
LONG lBltRect(DeviceRecord* device, DdRectRequest* request);
// A fill of `rect` (the whole surface when null) with `colour`.
DdFillRequest FillRequestOf(SurfRecord* surface, ULONG colour, const RECTL* rect);
// A source copy between two rectangles of the same or different sizes.
DdRectRequest CopyRequestOf(SurfRecord* dst, const RECTL& dstRect, SurfRecord* src, const RECTL& srcRect);
LONG lSurfCopyWhole(SurfRecord* src, DeviceRecord* device, SurfRecord* dst);
LONG lSurfCopyAndSubmit(SurfRecord* dst, SurfRecord* src, DeviceRecord* device);
LONG lStatusTextBlend(DeviceRecord* device, SurfRecord* target);
SurfRecord* pSurfMarkDirty(SurfRecord* surface);
SurfRecord* pSurfClearTexPending(SurfRecord* surface);
void vSurfRetireFence(SurfRecord* surface, DeviceRecord* device);
BOOL bBltQueueWait(DeviceRecord* device, SurfRecord* surface);
// Submits the current buffer when it holds work.
void vCmdBufSubmitIfWork(DeviceRecord* device);

// ---- flips (flip.cpp) ----
BOOL bFlipQueueReady(DeviceRecord* device);
void vFlipFormatChange(SurfRecord* target, DeviceRecord* device);
// The head the device shows: bit 0 of the inverted head word.
ULONG ulCurrentHead(const DeviceRecord* device);

// ---- system-memory transfers (sysmem.cpp) ----
LONG lBltFromSysMem(DdUploadRequest* request, DeviceRecord* device);
LONG lBltFromSysMemStaged(DeviceRecord* device, DdUploadRequest* request, BOOL planar);
LONG lBltToSysMem(DeviceRecord* device, DdReadbackRequest* request, BYTE* dst);
constexpr ULONG BUFFER_UPLOAD_MAPPED = 0x1;
LONG lBufferUploadRange(ULONG flags, ULONG byteOffset, ULONG srcOffset, DeviceRecord* device, SurfRecord* resource,
                        SurfRecord* buffer, ULONG byteCount);
// Frees the staging memory a device still holds (with its last fence).
void vStagingRelease(DeviceRecord* device);
constexpr ULONG STAGING_BYTES = 0x40000;
constexpr ULONG READBACK_BAND_BYTES = 0x400000;

// A record shown on a head is addressed from that head's origin in the desktop: FALSE (origin 0, 0)
// for any other record.
BOOL bHeadOrigin(const DeviceRecord* device, const SurfRecord* surface, LONG* x, LONG* y);

// ---- CPU pixel primitives (cpu_pixels.cpp) ----
// FALSE, with nothing written, for what the CPU copy cannot do (unequal sizes).
BOOL vCpuCopyRect(const RECTL* srcRect, const RECTL* dstRect, BYTE* dst, const BYTE* src, LONG dstPitch, LONG srcPitch,
                  ULONG bpp, ULONG flags);
void vCpuCopyPlanar(ULONG fourcc, const RECTL* srcRect, const RECTL* dstRect, BYTE* dst, const BYTE* src,
                    ULONG dstPitch, ULONG srcPitch, ULONG dstHeight, ULONG srcHeight);
void vCpuFillRect(ULONG bpp, const RECTL* rect, BYTE* address, LONG pitch, ULONG colour);
void vBlockRectFromPixels(ULONG fourcc, RECTL* out, const RECTL* pixels);
// Planar YUV formats: the chroma planes' shifts; FALSE for any other format.
BOOL bPlanarShifts(ULONG fourcc, ULONG* s, ULONG* t);
