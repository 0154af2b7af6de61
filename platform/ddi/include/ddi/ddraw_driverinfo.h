// DirectDraw HAL caps, the driver-information query and the small miscellaneous callbacks, as far as
// accel3d fills or reads them. The GUID values are this stand-in's own.
#pragma once
#include <cstddef>

#include "ddi/ddraw.h"
#include "win/types.h"

// The core caps record inside DD_HALINFO (ddCaps).
struct DDNTCORECAPS {
  DWORD dwSize;
  DWORD dwCaps;
  DWORD dwCaps2;
  DWORD dwCKeyCaps;
  DWORD dwFXCaps;
  DWORD dwFXAlphaCaps;
  DWORD dwPalCaps;
  // Fills bytes 28 to 75 (12 words of 4 bytes), which puts dwNumFourCCCodes at 76. The reserved
  // arrays are named after their byte offset.
  DWORD adwReserved28[12];
  DWORD dwNumFourCCCodes;  // +76
  DWORD adwReserved80[5];
  // One bit for each of the 256 ternary raster operations: code 0xCC (204) is word 204 / 32 = 6,
  // bit 204 % 32 = 12.
  DWORD dwRops[8];
  DDSCAPS ddsCaps;  // +132
  DWORD adwReserved136[9];
  // The SVB group describes blits from system to video memory, the VSB group below those from
  // video to system memory.
  DWORD dwSVBCaps;  // +172
  DWORD dwSVBCKeyCaps;
  DWORD dwSVBFXCaps;
  DWORD dwSVBRops[8];
  DWORD dwVSBCaps;  // +216
  DWORD dwVSBCKeyCaps;
  DWORD dwVSBFXCaps;
  DWORD dwVSBRops[8];
  DWORD adwReserved260[14];
};
// These checks turn a resized reserved array into a build error instead of a silent shift of the
// fields behind it.
static_assert(sizeof(DDNTCORECAPS) == DDNTCORECAPS_BYTES);
static_assert(offsetof(DDNTCORECAPS, dwPalCaps) == 24);
static_assert(offsetof(DDNTCORECAPS, dwNumFourCCCodes) == 76);
static_assert(offsetof(DDNTCORECAPS, ddsCaps) == 132);
static_assert(offsetof(DDNTCORECAPS, dwSVBCaps) == 172);
static_assert(offsetof(DDNTCORECAPS, dwVSBCaps) == 216);

constexpr DWORD DDCAPS_BLTCOLORFILL = 0x4000000;
// An AND mask, not a set of capabilities to report: its complement is 0x08208400, so applying it
// clears those four bits and leaves the others as they were.
constexpr DWORD DDCAPS_DRIVER_CLEARED = 0xF7DF7BFF;  // keeps all but GDI, palette, z-overlays, bank switching
// Two bits: a non-zero AND proves only one of them, so a test for both has to compare the result
// with 0x600.
constexpr DWORD DDCAPS2_NONLOCALVIDMEM_BOTH = 0x600;  // non-local video memory and its caps
constexpr DWORD DDCAPS2_CANRENDERWINDOWED = 0x80000;
constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x40;
constexpr DWORD DDSCAPS_TEXTURE = 0x1000;
constexpr DWORD DDSCAPS_3DDEVICE = 0x2000;
constexpr DWORD DDSCAPS_EXECUTEBUFFER = 0x800000;
constexpr DWORD DDSCAPS_LOCALVIDMEM = 0x10000000;
constexpr DWORD DDSCAPS_NONLOCALVIDMEM = 0x20000000;

constexpr DWORD DDHALINFO_GETDRIVERINFOSET = 0x4;
constexpr DWORD DDHALINFO_GETDRIVERINFO2 = 0x8;

// The DirectDraw object of the process: the driver's device handle first.
struct DD_DIRECTDRAW_GLOBAL {
  PVOID dhpdev;
  ULONG_PTR dwReserved1;
  ULONG_PTR dwReserved2;
};

// The process's DirectDraw object as a context or surface names it.
struct DD_DIRECTDRAW_LOCAL {
  DD_DIRECTDRAW_GLOBAL* lpGbl;
  ULONG_PTR dwAddressWord;  // the word whose address plus 4 a context keeps
};
// Holds only with 4-byte pointers. It also fixes dwAddressWord at offset 4, so the address a
// context keeps, that word plus 4, is the object's start plus 8.
static_assert(sizeof(DD_DIRECTDRAW_LOCAL) == 8);

struct DD_GETDRIVERINFODATA {
  PVOID dhpdev;
  DWORD dwSize;
  DWORD dwFlags;
  GUID guidInfo;
  // The room the caller offers at lpvData. An answer must not be copied beyond it, even when the
  // driver's own record is larger.
  DWORD dwExpectedSize;
  PVOID lpvData;
  DWORD dwActualSize;
  HRESULT ddRVal;
};
// 4 + 4 + 4 bytes, 16 for the GUID, then five 4-byte fields make 44, which again assumes 32-bit
// pointers.
static_assert(sizeof(DD_GETDRIVERINFODATA) == 44);

struct DD_GETAVAILDRIVERMEMORYDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  // Selects the kind of memory that dwTotal and dwFree are to report on.
  DDSCAPS DDSCaps;
  DWORD dwTotal;
  DWORD dwFree;
  HRESULT ddRVal;
  PVOID GetAvailDriverMemory;
};

struct DD_SETEXCLUSIVEMODEDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DWORD dwEnterExcl;
  DWORD dwReserved;
  HRESULT ddRVal;
  PVOID SetExclusiveMode;
};

struct DD_COLORCONTROLDATA {
  DD_DIRECTDRAW_GLOBAL* lpDD;
  DD_SURFACE_LOCAL* lpDDSurface;
  PVOID lpColorData;
  DWORD dwFlags;
  HRESULT ddRVal;
  PVOID ColorControl;
};

// Answers of the driver-information query.
struct DD_MISCELLANEOUSCALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;  // 1: GetAvailDriverMemory
  PDD_CALLBACK GetAvailDriverMemory;
};
static_assert(sizeof(DD_MISCELLANEOUSCALLBACKS) == 12);

struct DD_MISCELLANEOUS2CALLBACKS {
  DWORD dwSize;
  // A callback counts as present only when its bit is set here, so filling a pointer alone is not
  // enough.
  DWORD dwFlags;
  PDD_CALLBACK AlphaBlt;
  PDD_CALLBACK CreateSurfaceEx;
  PDD_CALLBACK GetDriverState;
  PDD_CALLBACK DestroyDDLocal;
};
static_assert(sizeof(DD_MISCELLANEOUS2CALLBACKS) == 24);

struct DD_NTCALLBACKS {
  DWORD dwSize;
  // The bits follow the order of the pointers: SetExclusiveMode is the second one and has the
  // second bit, value 2.
  DWORD dwFlags;  // 2: SetExclusiveMode
  PDD_CALLBACK FreeDriverMemory;
  PDD_CALLBACK SetExclusiveMode;
  PDD_CALLBACK FlipToGDISurface;
};
static_assert(sizeof(DD_NTCALLBACKS) == 20);

struct DD_COLORCONTROLCALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;  // 1: ColorControl
  PDD_CALLBACK ColorControl;
};
static_assert(sizeof(DD_COLORCONTROLCALLBACKS) == 12);

struct DD_NTPRIVATEDRIVERCAPS {
  DWORD dwSize;
  DWORD dwPrivateCaps;
};
static_assert(sizeof(DD_NTPRIVATEDRIVERCAPS) == 8);
constexpr DWORD DDHAL_PRIVATECAP_ATOMICSURFACECREATION = 0x1;
constexpr DWORD DDHAL_PRIVATECAP_NOTIFYPRIMARYCREATION = 0x2;

struct DD_MORESURFACECAPS {
  DWORD dwSize;
  DWORD adwCaps[3];
  DWORD adwReserved[6];
};
static_assert(sizeof(DD_MORESURFACECAPS) == 40);

struct DD_NONLOCALVIDMEMCAPS {
  DWORD dwSize;
  DWORD adwCaps[12];
};
static_assert(sizeof(DD_NONLOCALVIDMEMCAPS) == 52);

// Direct3D buffer callbacks handed out with the HAL information.
struct DD_D3DBUFCALLBACKS {
  DWORD dwSize;
  DWORD dwFlags;
  // All five slots share the type PDD_CALLBACK, so the compiler cannot notice a callback stored in
  // the wrong one.
  PDD_CALLBACK CanCreateD3DBuffer;
  PDD_CALLBACK CreateD3DBuffer;
  PDD_CALLBACK DestroyD3DBuffer;
  PDD_CALLBACK LockD3DBuffer;
  PDD_CALLBACK UnlockD3DBuffer;
};
static_assert(sizeof(DD_D3DBUFCALLBACKS) == 28);

// The GUIDs the driver-information query knows (the stand-in's own values).
constexpr GUID DdGuid(DWORD n) { return GUID{0x7A01D000u + n, 0x7A01, 0x0001, {0x80, 0, 0, 0, 0, 0, 0, BYTE(n)}}; }
// The number goes into both Data1 and the last byte of Data4: 1 gives 0x7A01D001 and a final 1. It
// must be unique in this list, or two queries become indistinguishable.
inline constexpr GUID GUID_MiscellaneousCallbacks = DdGuid(1);
inline constexpr GUID GUID_Miscellaneous2Callbacks = DdGuid(2);
inline constexpr GUID GUID_NonLocalVidMemCaps = DdGuid(3);
inline constexpr GUID GUID_DDMoreSurfaceCaps = DdGuid(4);
inline constexpr GUID GUID_DDStereoMode = DdGuid(5);
inline constexpr GUID GUID_ColorControlCallbacks = DdGuid(6);
inline constexpr GUID GUID_MotionCompCallbacks = DdGuid(7);
inline constexpr GUID GUID_VideoPortCallbacks = DdGuid(8);
inline constexpr GUID GUID_VideoPortCaps = DdGuid(9);
inline constexpr GUID GUID_KernelCallbacks = DdGuid(10);
inline constexpr GUID GUID_KernelCaps = DdGuid(11);
inline constexpr GUID GUID_NTCallbacks = DdGuid(12);
inline constexpr GUID GUID_NTPrivateDriverCaps = DdGuid(13);

// Compares field by field, which lets it run in constant expressions. Two different DdGuid values
// already differ in Data1, so for them the loop is not reached.
constexpr bool bGuidEqual(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
