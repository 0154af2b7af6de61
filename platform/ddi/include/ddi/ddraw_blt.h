// DirectDraw blit, flip, vertical-blank, scan-line, overlay and colour-key records, as far as accel3d
// reads and fills them.
#pragma once
#include <cstddef>

#include "ddi/ddraw.h"
#include "ddi/ddraw_driverinfo.h"
#include "win/types.h"

// Passes the arguments of DirectDraw blit, flip, status, timing, overlay and colour-key calls to a
// driver callback and brings its answer back. Each DD_ record starts with the DirectDraw object,
// goes on with the request and returns the result in ddRVal. DDBLTFX sits by value inside both the
// blit and the overlay record, so changing its size moves the result field of both.
struct DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
};

struct DDBLTFX {
  DWORD dwSize;
  DWORD dwROP;
  DWORD dwFillColor;
  DDCOLORKEY ddckDestColorkey;
  DDCOLORKEY ddckSrcColorkey;
};

// DD_BLTDATA dwFlags
constexpr DWORD DDBLT_COLORFILL = 0x400;
constexpr DWORD DDBLT_DDFX = 0x800;
constexpr DWORD DDBLT_DDROPS = 0x1000;
// Takes the destination key from the record's bltFX instead of from the surface.
constexpr DWORD DDBLT_KEYDESTOVERRIDE = 0x4000;
constexpr DWORD DDBLT_KEYSRCOVERRIDE = 0x10000;
constexpr DWORD DDBLT_ROP = 0x20000;
constexpr DWORD DDBLT_DEPTHFILL = 0x2000000;
constexpr DWORD DDBLT_PRESENTATION = 0x10000000;
constexpr DWORD DDBLT_LAST_PRESENTATION = 0x20000000;
// Changes how the low bits of dwFlags read: 0x40000010 carries DDBLT_EXTENDED_STRETCH_FACTOR,
// whereas 0x10 without this bit does not.
constexpr DWORD DDBLT_EXTENDED_FLAGS = 0x40000000;
// Read in dwFlags while DDBLT_EXTENDED_FLAGS is set.
constexpr DWORD DDBLT_EXTENDED_LINEAR_CONTENT = 0x4;
constexpr DWORD DDBLT_EXTENDED_STRETCH_FACTOR = 0x10;

struct DD_BLTDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDDestSurface;
  RECTL rDest;
  DD_SURFACE_LOCAL* lpDDSrcSurface;
  RECTL rSrc;
  DWORD dwFlags;
  DDBLTFX bltFX;
  HRESULT ddRVal;
  PVOID Blt;
};

// DD_GETBLTSTATUSDATA / DD_GETFLIPSTATUSDATA dwFlags
constexpr DWORD DDGBS_CANBLT = 0x1;
constexpr DWORD DDGBS_ISBLTDONE = 0x2;
// The flip pair repeats the values of the blit pair, so what 1 or 2 asks depends on the record
// that carries it.
constexpr DWORD DDGFS_CANFLIP = 0x1;
constexpr DWORD DDGFS_ISFLIPDONE = 0x2;

struct DD_GETBLTSTATUSDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  DWORD dwFlags;
  HRESULT ddRVal;
  PVOID GetBltStatus;
};

// DD_FLIPDATA dwFlags
constexpr DWORD DDFLIP_NOVSYNC = 0x8;

struct DD_FLIPDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpSurfCurr;
  DD_SURFACE_LOCAL* lpSurfTarg;
  DWORD dwFlags;
  HRESULT ddRVal;
  PVOID Flip;
};

struct DD_GETFLIPSTATUSDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  DWORD dwFlags;
  HRESULT ddRVal;
  PVOID GetFlipStatus;
};

// DD_WAITFORVERTICALBLANKDATA dwFlags
constexpr DWORD DDWAITVB_BLOCKBEGIN = 0x1;
constexpr DWORD DDWAITVB_BLOCKEND = 0x4;
// Compare this as a whole value: it contains bit 0x4, so a plain bit test for DDWAITVB_BLOCKEND
// matches it too.
constexpr DWORD DDWAITVB_I_TESTVB = 0x80000006;

struct DD_WAITFORVERTICALBLANKDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DWORD dwFlags;
  DWORD bIsInVB;
  ULONG_PTR hEvent;
  HRESULT ddRVal;
  PVOID WaitForVerticalBlank;
};

struct DD_GETSCANLINEDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DWORD dwScanLine;
  HRESULT ddRVal;
  PVOID GetScanLine;
};

// DD_UPDATEOVERLAYDATA dwFlags
constexpr DWORD DDOVER_HIDE = 0x200;
// Equals DDBLT_KEYDESTOVERRIDE, so overlay and blit flags must not be mixed.
constexpr DWORD DDOVER_SHOW = 0x4000;

struct DD_UPDATEOVERLAYDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDDestSurface;
  RECTL rDest;
  DD_SURFACE_LOCAL* lpDDSrcSurface;
  RECTL rSrc;
  DWORD dwFlags;
  DDBLTFX overlayFX;
  HRESULT ddRVal;
  PVOID UpdateOverlay;
};

struct DD_SETOVERLAYPOSITIONDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  // Source comes before destination here, the reverse of DD_UPDATEOVERLAYDATA. Both pointers have
  // one type, so the compiler accepts a swap.
  DD_SURFACE_LOCAL* lpDDSrcSurface;
  DD_SURFACE_LOCAL* lpDDDestSurface;
  LONG lXPos;
  LONG lYPos;
  HRESULT ddRVal;
  PVOID SetOverlayPosition;
};

struct DD_SETCOLORKEYDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  DWORD dwFlags;
  DDCOLORKEY ckNew;
  HRESULT ddRVal;
  PVOID SetColorKey;
};
