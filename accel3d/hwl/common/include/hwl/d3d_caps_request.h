// The record that dispatch slot 34 (pfnGetD3dCaps) fills: the front end zeroes it, sets its size and
// the format list header, calls the slot and reads everything back.
#pragma once
#include <cstddef>

#include "ddi/d3dhal.h"
#include "win/types.h"

struct DeviceRecord;

constexpr ULONG HWL_D3D_CAPS_REQUEST_BYTES = 412;
constexpr ULONG HWL_D3D_FORMAT_LIST_MARKER = 0xDEAD0800;
constexpr ULONG HWL_D3D_FORMAT_ENTRY_BYTES = 32;
constexpr ULONG HWL_D3D_QUERY_SLOTS = 5;
constexpr ULONG HWL_D3D_MSAA_SLOTS = 8;

// A format-list entry: a pixel format in the form the Direct3D 9 driver interface uses.
struct HwlD3dFormatEntry {
  DWORD dwSize;  // 32
  DWORD dwFlags;
  DWORD dwFormat;  // Direct3D format number or FourCC
  DWORD dwBitCount;
  DWORD dwOperations;
  DWORD dwMultisample;  // flip mask (low 16 bits), blit mask (high 16 bits); bit n-1 for n samples
  DWORD adwReserved[2];
};
static_assert(sizeof(HwlD3dFormatEntry) == HWL_D3D_FORMAT_ENTRY_BYTES);
constexpr DWORD HWL_FORMAT_OP_TEXTURE = 0x1;
constexpr DWORD HWL_FORMAT_OP_ZSTENCIL = 0x40;
constexpr DWORD HWL_FORMAT_OP_MULTISAMPLE = 0x800;
constexpr DWORD HWL_FORMAT_OP_RENDER_ANY = 0x818;

// The format list the layer grows: marker, entries, the depth format behind "DF24", and the array.
struct HwlD3dFormatList {
  ULONG ulMarker;
  ULONG ulEntryCount;
  ULONG ulDepth24Format;
  HwlD3dFormatEntry* pEntries;  // a growable array {base, stride, count} of kernel memory
  ULONG ulStride;
  ULONG ulCapacity;
};
static_assert(sizeof(HwlD3dFormatList) == 24);

struct HwlD3dCapsRequest {
  ULONG cjSize;  // 412
  D3dCaps9 Caps;
  ULONG ulModeCount;  // list B
  D3dDisplayMode* pModes;
  ULONG ulQueryCount;  // list C
  ULONG aulQueryTypes[HWL_D3D_QUERY_SLOTS];
  ULONG ulTextureBlendCaps;
  ULONG ulMaxStippleWidth;
  ULONG ulMaxStippleHeight;
  HwlD3dFormatList Formats;
  ULONG ulMsaaCount;  // explicit multisample list, or 0
  ULONG aulMsaaSamples[HWL_D3D_MSAA_SLOTS];
};
static_assert(sizeof(HwlD3dCapsRequest) == HWL_D3D_CAPS_REQUEST_BYTES);
static_assert(offsetof(HwlD3dCapsRequest, Caps) == 4 && offsetof(HwlD3dCapsRequest, ulModeCount) == 308);
static_assert(offsetof(HwlD3dCapsRequest, ulQueryCount) == 316 && offsetof(HwlD3dCapsRequest, aulQueryTypes) == 320);
static_assert(offsetof(HwlD3dCapsRequest, ulTextureBlendCaps) == 340);
static_assert(offsetof(HwlD3dCapsRequest, Formats) == 352 && offsetof(HwlD3dCapsRequest, ulMsaaCount) == 376);
static_assert(offsetof(HwlD3dCapsRequest, aulMsaaSamples) == 380);

// Appends a format entry (format 70 brings 80 ahead of it); the list, or null when it cannot grow,
// with nothing appended. Defined with the front end's format tables. Bit 31 of the operations keeps TEXTURE on formats 76, 77 and 80.
HwlD3dFormatList* pFormatListAdd(HwlD3dFormatList* list, ULONG format, ULONG operations, ULONG bits, ULONG flipMask,
                                 ULONG bltMask);
constexpr DWORD HWL_FORMAT_OP_KEEP_TEXTURE = 0x80000000;
constexpr DWORD HWL_FORMAT_OP_PIXELSIZE = 0x1000;
constexpr DWORD HWL_DDPF_D3DFORMAT = 0x200000;

extern "C" {
using PFN_HWL_GET_D3D_CAPS = HRESULT(APIENTRY*)(DeviceRecord* device, HwlD3dCapsRequest* request);
}
