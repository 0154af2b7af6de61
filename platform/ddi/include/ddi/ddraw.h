// DirectDraw driver records that accel3d reads and fills, defined from what the driver uses of them.
#pragma once
#include <cstddef>

#include "win/types.h"

struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
};
static_assert(sizeof(DDPIXELFORMAT) == 32);

struct DDSCAPS {
  DWORD dwCaps;
};
constexpr DWORD DDSCAPS_ZBUFFER = 0x20000;

// The global (shared) part of a DirectDraw surface.
struct DD_SURFACE_GLOBAL {
  DWORD dwBlockSizeY;
  DWORD dwBlockSizeX;
  PVOID lpVidMemHeap;
  ULONG_PTR fpVidMem;
  LONG lPitch;
  LONG yHint;
  LONG xHint;
  DWORD wHeight;
  DWORD wWidth;
  ULONG_PTR dwReserved1;  // the driver's own word: accel3d keeps its surface record here
  DDPIXELFORMAT ddpfSurface;
  DWORD dwUserMemSize;  // bytes the runtime allocates for a user-memory surface
};
static_assert(offsetof(DD_SURFACE_GLOBAL, fpVidMem) == 12);
static_assert(offsetof(DD_SURFACE_GLOBAL, dwReserved1) == 36);
static_assert(sizeof(DD_SURFACE_GLOBAL) == 76);

// The local (per-process) part of a DirectDraw surface.
struct DD_SURFACE_MORE;
struct DD_SURFACE_LOCAL;
// The surfaces attached to a surface (mip levels, cube faces, flip chain), one link each.
struct DD_ATTACHLIST {
  DD_ATTACHLIST* lpLink;
  DD_SURFACE_LOCAL* lpAttached;
};
struct DD_SURFACE_LOCAL {
  DD_SURFACE_GLOBAL* lpGbl;
  DWORD dwFlags;
  DDSCAPS ddsCaps;
  ULONG_PTR dwReserved1;  // the driver's own word: the Direct3D front end keeps the surface's handle node
  DD_SURFACE_MORE* lpSurfMore;  // the extended caps; may be absent
  DD_ATTACHLIST* lpAttachList;
  DWORD dwSrcBltKeyLow;  // the source blit colour key's low value (flag DDRAWISURF_HASCKEYSRCBLT)
  DWORD dwSrcBltKeyHigh;
};
constexpr DWORD DDRAWISURF_HASCKEYSRCBLT = 0x800;
static_assert(offsetof(DD_SURFACE_LOCAL, ddsCaps) == 8);
static_assert(offsetof(DD_SURFACE_LOCAL, lpSurfMore) == 16);

extern "C" {
using PDD_CALLBACK = DWORD(APIENTRY*)(PVOID data);
}

// DD_CALLBACKS flags
constexpr DWORD DDHAL_CB32_DESTROYDRIVER = 0x1;
constexpr DWORD DDHAL_CB32_CREATESURFACE = 0x2;
constexpr DWORD DDHAL_CB32_SETCOLORKEY = 0x4;
constexpr DWORD DDHAL_CB32_SETMODE = 0x8;
constexpr DWORD DDHAL_CB32_WAITFORVERTICALBLANK = 0x10;
constexpr DWORD DDHAL_CB32_CANCREATESURFACE = 0x20;
constexpr DWORD DDHAL_CB32_CREATEPALETTE = 0x40;
constexpr DWORD DDHAL_CB32_GETSCANLINE = 0x80;

struct DD_CALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;
  PDD_CALLBACK DestroyDriver;
  PDD_CALLBACK CreateSurface;
  PDD_CALLBACK SetColorKey;
  PDD_CALLBACK SetMode;
  PDD_CALLBACK WaitForVerticalBlank;
  PDD_CALLBACK CanCreateSurface;
  PDD_CALLBACK CreatePalette;
  PDD_CALLBACK GetScanLine;
  PDD_CALLBACK MapMemory;
};
static_assert(sizeof(DD_CALLBACKS) == 44);

// DD_SURFACECALLBACKS flags
constexpr DWORD DDHAL_SURFCB32_DESTROYSURFACE = 0x1;
constexpr DWORD DDHAL_SURFCB32_FLIP = 0x2;
constexpr DWORD DDHAL_SURFCB32_SETCLIPLIST = 0x4;
constexpr DWORD DDHAL_SURFCB32_LOCK = 0x8;
constexpr DWORD DDHAL_SURFCB32_UNLOCK = 0x10;
constexpr DWORD DDHAL_SURFCB32_BLT = 0x20;
constexpr DWORD DDHAL_SURFCB32_SETCOLORKEY = 0x40;
constexpr DWORD DDHAL_SURFCB32_ADDATTACHEDSURFACE = 0x80;
constexpr DWORD DDHAL_SURFCB32_GETBLTSTATUS = 0x100;
constexpr DWORD DDHAL_SURFCB32_GETFLIPSTATUS = 0x200;
constexpr DWORD DDHAL_SURFCB32_UPDATEOVERLAY = 0x400;
constexpr DWORD DDHAL_SURFCB32_SETOVERLAYPOSITION = 0x800;
constexpr DWORD DDHAL_SURFCB32_SETPALETTE = 0x2000;

struct DD_SURFACECALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;
  PDD_CALLBACK DestroySurface;
  PDD_CALLBACK Flip;
  PDD_CALLBACK SetClipList;
  PDD_CALLBACK Lock;
  PDD_CALLBACK Unlock;
  PDD_CALLBACK Blt;
  PDD_CALLBACK SetColorKey;
  PDD_CALLBACK AddAttachedSurface;
  PDD_CALLBACK GetBltStatus;
  PDD_CALLBACK GetFlipStatus;
  PDD_CALLBACK UpdateOverlay;
  PDD_CALLBACK SetOverlayPosition;
  PDD_CALLBACK Reserved4;
  PDD_CALLBACK SetPalette;
};
static_assert(sizeof(DD_SURFACECALLBACKS) == 64);
static_assert(offsetof(DD_SURFACECALLBACKS, SetOverlayPosition) == 52);

// Video-memory information at the head of the HAL information.
struct VIDEOMEMORYINFO {
  ULONG_PTR fpPrimary;
  DWORD dwFlags;
  DWORD dwDisplayWidth;
  DWORD dwDisplayHeight;
  LONG lDisplayPitch;
  DDPIXELFORMAT ddpfDisplay;
  DWORD dwOffscreenAlign;
  DWORD dwOverlayAlign;
  DWORD dwTextureAlign;
  DWORD dwZBufferAlign;
  DWORD dwAlphaAlign;
  PVOID pvPrimary;
};
static_assert(sizeof(VIDEOMEMORYINFO) == 76);

constexpr ULONG DDNTCORECAPS_BYTES = 316;

// The HAL information the driver fills at DirectDraw initialisation.
struct DD_HALINFO {
  DWORD dwSize;
  VIDEOMEMORYINFO vmiData;
  BYTE ddCaps[DDNTCORECAPS_BYTES];
  PVOID GetDriverInfo;
  DWORD dwFlags;
  PVOID lpD3DGlobalDriverData;
  PVOID lpD3DHALCallbacks;
  PVOID lpD3DBufCallbacks;
};
static_assert(sizeof(DD_HALINFO) == 416);
static_assert(offsetof(DD_HALINFO, vmiData) + offsetof(VIDEOMEMORYINFO, ddpfDisplay) == 24);
static_assert(offsetof(DD_HALINFO, lpD3DGlobalDriverData) == 404);
static_assert(offsetof(DD_HALINFO, lpD3DHALCallbacks) == 408);
