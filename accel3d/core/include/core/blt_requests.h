// The request builders both hardware layers share: blit-library descriptors from surface records,
// fill, clear, resolve and peer-copy requests, the GDI operations' requests from the 2D display
// driver's records, and the status map.
#pragma once
#include "blit/bltlib.h"
#include "core/device_record.h"
#include "win/types.h"

void vHwFillSurfInfo(DeviceRecord* device, BltSurfaceDesc* desc, const SurfRecord* surface);
void vHwSetRect(BltFillRequest* request, LONG left, LONG top, LONG right, LONG bottom);
void vHwInitSurfDesc(BltFillRequest* request, const BltRect* rect, ULONG argb, ULONG bltFormat);
// A DirectDraw colour fill in the surface's D3D format: its colour is raw with FILL_RAW_COLOUR, else
// a value of that format.
struct DdFillRequest;
void vHwOpDescColorFill(const DdFillRequest* fill, ULONG d3dFormat, BltFillRequest* request);
// flags bit 1: depth with `depth`; bit 2: stencil with `stencil`.
void vHwOpDescClear(BltFillRequest* request, const BltRect* rect, const SurfRecord* surface, ULONG flags, FLOAT depth,
                    ULONG stencil);
// A resolve drawn as a whole-surface copy; kinds 2 and 3 filter.
void vHwOpDescResolve(BltCopyRequest* request, const SurfRecord* dst, ULONG kind, const SurfRecord* src);
// A DirectDraw blit as a copy request: rectangles (by the block shifts unless the source rectangle
// is given in floats), colour keys, the stretch filter, the source's colour matrix and the byte
// offsets (within one slice for volumes). bPresent lets linear content be written as sRGB.
struct DdRectRequest;
void vHwOpDescFromBlt(const DdRectRequest* rect, BltCopyRequest* request, BOOL bPresent);
// A block-compressed source copied into another format is read as its blocks' raw texels.
void vHwOpDescBlockFixup(const DdRectRequest* rect, BltCopyRequest* request);
// The present-copy request of the multi-GPU code: a byte range of an allocation copied for presentation.
struct AllocRecord;
struct HwPresentCopyRequest {
  ULONG ulFlags;
  ULONG ulOffset;
  ULONG ulSize;       // bytes
  AllocRecord* pAlloc;
  PVOID pBuffer;      // the buffer record (not read here)
};
// A copy of the request's bytes as one row of 32-bit elements, the allocation on both sides; a range
// outside the allocation, or one of fewer than four bytes, leaves an empty rectangle.
void vHwOpDescBufferCopy(BltCopyRequest* request, const HwPresentCopyRequest* present);
// A copy request for the rows a multi-GPU transfer names: from the source's ulSourceRow onto the
// target's ulTargetRow, ulRowCount rows (0: the whole surface), cut to both surfaces.
struct MgpuTransferRequest;
void vHwOpDescCopyRect(BltCopyRequest* request, const MgpuTransferRequest* transfer);
void vHwOpDescPeerCopy(const BltSurfaceDesc* dst, BltCopyRequest* request, const BltSurfaceDesc* src, BOOL bFiltered);
HRESULT dHwStatusToHresult(ULONG status);

// ---- GDI operations ----
// The 2D display driver's format codes (0 to 35) and format indices (0 to 31) of its records.
constexpr ULONG GDI_FORMAT_CODES = 36;
constexpr ULONG GDI_FORMAT_INDICES = 32;
ULONG ulGdiBltFormat(ULONG formatCode);  // 0 for codes without an entry or above 35
LONG lGdiTileMode(ULONG formatIndex);    // -1 for indices without a tile mode or above 31

// Word counts of the second-form records.
constexpr ULONG GDI_STRETCH_WORDS = 31;
constexpr ULONG GDI_ALPHA_WORDS = 32;
constexpr ULONG GDI_GRADIENT_WORDS = 14;
constexpr ULONG GDI_SOLID_WORDS = 19;

// Second form: 0, or 3 when a format code or index is outside its table (nothing is built).
ULONG vGdiOpDescStretchBltWA(const ULONG* gdi, BltCopyRequest* request);
ULONG vGdiOpDescAlphaBltWA(const ULONG* gdi, BltCopyRequest* request);
ULONG vGdiOpDescSolidFillWA(const ULONG* gdi, BltFillRequest* request);
// The number of vertices used (3 triangle, 2 rectangle), 0 for any other mode or a refused record.
LONG lGdiOpDescGradientFillWA(const ULONG* gdi, BltGradientRequest* request, ULONG vertexIndex);
constexpr ULONG GDI_AATEXT_WORDS = 32;
ULONG vGdiOpDescAATextOutWA(const ULONG* gdi, BltAATextRequest* request);
// Composition, encode and palette records point to GDI surface records (11 words); a null
// surface the operation needs refuses the record with 3.
ULONG vGdiOpDescDesktopCompositionWA(const ULONG* gdi, BltCompositionRequest* request);
ULONG vGdiOpDescTalenEncodeWA(const ULONG* gdi, BltEncodeRequest* request);
ULONG vGdiOpDescTalenTranslatePaletteWA(const ULONG* gdi, BltPaletteRequest* request);
// First form: converted to the second form, then built by it.
ULONG vGdiOpDescAATextOut(const ULONG* gdi, BltAATextRequest* request);
ULONG vGdiOpDescStretchBlt(const ULONG* gdi, BltCopyRequest* request);
ULONG vGdiOpDescAlphaBlt(const ULONG* gdi, BltCopyRequest* request);
ULONG vGdiOpDescSolidFill(const ULONG* gdi, BltFillRequest* request);
LONG lGdiOpDescGradientFill(const ULONG* gdi, BltGradientRequest* request, ULONG vertexIndex);
