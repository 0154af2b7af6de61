// DirectDraw surface creation, destruction and lock records, as far as accel3d reads and fills them.
#pragma once
#include <cstddef>

#include "ddi/ddraw.h"
#include "ddi/ddraw_driverinfo.h"
#include "win/types.h"

// DDSCAPS (first word)
constexpr DWORD DDSCAPS_BACKBUFFER = 0x4;
constexpr DWORD DDSCAPS_FLIP = 0x10;
constexpr DWORD DDSCAPS_OVERLAY = 0x80;
constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x200;
constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x800;
constexpr DWORD DDSCAPS_VIDEOMEMORY = 0x4000;
constexpr DWORD DDSCAPS_MIPMAP = 0x400000;
// second word
constexpr DWORD DDSCAPS2_HINTDYNAMIC = 0x4;
constexpr DWORD DDSCAPS2_HINTSTATIC = 0x8;
constexpr DWORD DDSCAPS2_COMMANDBUFFER = 0x40;
constexpr DWORD DDSCAPS2_VERTEXBUFFER = 0x20;
// Has the same value as DDSCAPS_PRIMARYSURFACE in the first word. Test it against dwCaps2 only, or
// a cube map passes for a primary surface.
constexpr DWORD DDSCAPS2_CUBEMAP = 0x200;
constexpr DWORD DDSCAPS2_MIPMAPSUBLEVEL = 0x10000;
constexpr DWORD DDSCAPS2_VOLUME = 0x200000;
constexpr DWORD DDSCAPS2_NOTUSERLOCKABLE = 0x400000;
constexpr DWORD DDSCAPS2_INDEXBUFFER = 0x4000000;
constexpr DWORD DDSCAPS2_ENABLEALPHACHANNEL = 0x20000000;
constexpr DWORD DDSCAPS2_EXTENDEDFORMATPRIMARY = 0x40000000;
constexpr DWORD DDSCAPS2_ADDITIONALPRIMARY = 0x80000000;
// third word
constexpr DWORD DDSCAPS3_LIGHTWEIGHTMIPMAP = 0x400;
// Belongs to dwCaps3; in the first word the same 0x800 means DDSCAPS_SYSTEMMEMORY.
constexpr DWORD DDSCAPS3_AUTOGENMIPMAP = 0x800;

// DDPIXELFORMAT flags
constexpr DWORD DDPF_ALPHAPIXELS = 0x1;
constexpr DWORD DDPF_FOURCC = 0x4;
constexpr DWORD DDPF_RGB = 0x40;
constexpr DWORD DDPF_ZBUFFER = 0x400;

// DD_SURFACE_LOCAL flags
constexpr DWORD DDRAWISURF_HASPIXELFORMAT = 0x2000;

constexpr DWORD DDLOCK_READONLY = 0x10;
// The caller gives up the old contents, so a driver may hand out other memory rather than wait for
// the hardware to finish with the surface.
constexpr DWORD DDLOCK_DISCARDCONTENTS = 0x2000;

// fpVidMem of a surface whose memory the runtime is asked to allocate in user memory
constexpr ULONG_PTR DDHAL_PLEASEALLOC_USERMEM = 4;

struct DDSCAPSEX {
  DWORD dwCaps2;
  DWORD dwCaps3;
  // Mask before use: 0x00010008 holds depth 8, not 65544.
  DWORD dwCaps4;  // low 16 bits: the depth of a volume
};
struct DD_SURFACE_MORE {
  DWORD dwMipMapCount;
  PVOID lpVideoPort;
  DWORD dwOverlayFlags;
  DDSCAPSEX ddsCapsEx;
  DWORD dwSurfaceHandle;
};
// Three 4-byte fields precede ddsCapsEx. An 8-byte lpVideoPort would move it to 20 and stop the
// build.
static_assert(offsetof(DD_SURFACE_MORE, ddsCapsEx) == 12);

// The description an application asks for.
struct DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  // Height comes before width, which matters when the record is filled by position.
  DWORD dwHeight;
  DWORD dwWidth;
  LONG lPitch;
  DWORD dwBackBufferCount;
  DWORD dwMipMapCount;
  DWORD dwAlphaBitDepth;
  DWORD dwReserved;
  PVOID lpSurface;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS ddsCaps;
  DDSCAPSEX ddsCapsEx;
};

struct DD_CANCREATESURFACEDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DDSURFACEDESC* lpDDSurfaceDesc;
  DWORD bIsDifferentPixelFormat;
  HRESULT ddRVal;
  PVOID CanCreateSurface;
};
struct DD_CREATESURFACEDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DDSURFACEDESC* lpDDSurfaceDesc;
  // Points to an array of dwSCnt surface pointers, since one call can create a whole chain;
  // indexes run from 0 to dwSCnt - 1.
  DD_SURFACE_LOCAL** lplpSList;
  DWORD dwSCnt;
  HRESULT ddRVal;
  PVOID CreateSurface;
};
struct DD_DESTROYSURFACEDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  HRESULT ddRVal;
  PVOID DestroySurface;
};
// Unlike the create and destroy records above, this one starts with dwFlags and names the
// process's local object, so code that expects lpDD as the first field cannot handle it.
struct DD_CREATESURFACEEXDATA {
  DWORD dwFlags;
  DD_DIRECTDRAW_LOCAL* lpDDLcl;
  DD_SURFACE_LOCAL* lpDDSLcl;
  HRESULT ddRVal;
};
struct DD_DESTROYDDLOCALDATA {
  DWORD dwFlags;
  DD_DIRECTDRAW_LOCAL* pDDLcl;
  HRESULT ddRVal;
};
// Also has no DirectDraw object; dwhContext is what identifies the target of the query.
struct DD_GETDRIVERSTATEDATA {
  DWORD dwFlags;
  ULONG_PTR dwhContext;
  DWORD* lpdwStates;
  DWORD dwLength;
  HRESULT ddRVal;
};
struct DD_LOCKDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  // When this is zero the lock covers the whole surface and rArea must not be read.
  DWORD bHasRect;
  RECTL rArea;
  // Filled by the driver with the address at which the caller may access the locked memory.
  PVOID lpSurfData;
  HRESULT ddRVal;
  PVOID Lock;
  DWORD dwFlags;
  ULONG_PTR fpProcess;
};
struct DD_UNLOCKDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  HRESULT ddRVal;
  PVOID Unlock;
};
