// Direct3D format codes and the runtime's 32-byte pixel formats, format questions, the device's format
// list entries and the depth FourCCs applications create special depth surfaces with.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"

namespace {

constexpr DWORD kPfAlphaOnly = 0x2, kPfPalette8 = 0x20, kPfStencil = 0x4000, kPfLuminance = 0x20000;
constexpr ULONG kD16Lockable = 70, kD16 = 80, kD32FLockable = 82;

// Bit count and exact flags to a format code; green (16-bit) or red (32-bit) masks pick among rows.
struct RgbRow {
  ULONG bits, flags, mask, code;  // mask 0: any
};
// Bits and flags must match exactly, so one extra flag bit means no match. Where rows share both,
// the green mask parts them: 16 bits, flags 0x40 and green 0x7E0 give code 23, while green 0x3E0
// gives 24.
constexpr RgbRow kRgbRows[] = {
    {8, 0x2, 0, 28},      {8, 0x40, 0, 27},     {8, 0x60, 0, 41},     {8, 0x20000, 0, 50},
    {8, 0x20001, 0, 52},  {16, 0x40, 0xF0, 30}, {16, 0x40, 0x3E0, 24}, {16, 0x40, 0x7E0, 23},
    {16, 0x41, 0x1C, 29}, {16, 0x41, 0xF0, 26}, {16, 0x41, 0x3E0, 25}, {16, 0x20001, 0, 51},
    {16, 0x80000, 0, 60}, {16, 0xC0000, 0, 61}, {24, 0x40, 0, 20},    {32, 0x40, 0, 22},
    {32, 0x41, 0, 21},    {32, 0xC0000, 0, 62},
};

// For a depth format the colour fields of DDPIXELFORMAT double as depth fields: the bit count is
// the depth size, red the number of stencil bits, green the depth mask and blue the stencil mask.
// A result of 0 means that the combination has no code.
ULONG ulDepthCode(const DDPIXELFORMAT& pf) {
  const bool stencil = pf.dwFlags & kPfStencil;
  if (pf.dwRGBBitCount == 16) {
    // Codes 70 and 80 have identical rows in kPfRows, so a description made from 70 comes back as
    // 80.
    if (!stencil) return 80;
    const ULONG low = pf.dwBBitMask & 0xFFFF;
    return low == 1 ? 73 : low == 0x8000 ? 72 : 0;
  }
  if (stencil) {
    // The place of the stencil mask picks the code: eight stencil bits at 0xFF give 75, at
    // 0xFF000000 they give 74.
    if (pf.dwRBitMask == 4) return pf.dwBBitMask == 0xF ? 79 : pf.dwBBitMask == 0x0F000000 ? 78 : 0;
    if (pf.dwRBitMask == 8) return pf.dwBBitMask == 0xFF ? 75 : pf.dwBBitMask == 0xFF000000 ? 74 : 0;
    return 0;
  }
  switch (pf.dwGBitMask) {
    case 0x00FFFFFF: return 76;
    case 0xFFFFFF00: return 77;
    case 0xFFFFFFFF: return 71;
    default: return 0;
  }
}

// Code to pixel format: flags, bits and the four masks (for depth formats stencil depth, depth mask,
// stencil mask and an alpha word left alone).
struct PfRow {
  ULONG code, flags, bits, m0, m1, m2, m3;
  // Tells bD3dFormatToPixelFormat to leave the alpha mask and dwFourCC as the caller had them.
  bool depth;
};
constexpr PfRow kPfRows[] = {
    {20, 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0, false},
    {21, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, false},
    {22, 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0, false},
    {23, 0x40, 16, 0xF800, 0x7E0, 0x1F, 0, false},
    {24, 0x40, 16, 0x7C00, 0x3E0, 0x1F, 0, false},
    {25, 0x41, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, false},
    {26, 0x41, 16, 0xF00, 0xF0, 0xF, 0xF000, false},
    {27, 0x40, 8, 0xE0, 0x1C, 0x3, 0, false},
    {28, 0x2, 8, 0, 0, 0, 0xFF, false},
    {29, 0x41, 16, 0xE0, 0x1C, 0x3, 0xFF00, false},
    {30, 0x40, 16, 0xF00, 0xF0, 0xF, 0, false},
    {41, 0x60, 8, 0, 0, 0, 0, false},
    {50, 0x20000, 8, 0xFF, 0, 0, 0, false},
    {51, 0x20001, 16, 0xFF, 0, 0, 0xFF00, false},
    {52, 0x20001, 8, 0xF, 0, 0, 0xF0, false},
    {60, 0x80000, 16, 0xFF, 0xFF00, 0, 0, false},
    {61, 0xC0000, 16, 0x1F, 0x3E0, 0xFC00, 0, false},
    {62, 0xC0000, 32, 0xFF, 0xFF00, 0xFF0000, 0, false},
    {70, 0x400, 16, 0, 0xFFFF, 0, 0, true},
    {71, 0x400, 32, 0, 0xFFFFFFFF, 0, 0, true},
    {72, 0x4400, 16, 1, 0x7FFF, 0x8000, 0, true},
    {73, 0x4400, 16, 1, 0xFFFE, 1, 0, true},
    {74, 0x4400, 32, 8, 0xFFFFFF, 0xFF000000, 0, true},
    {75, 0x4400, 32, 8, 0xFFFFFF00, 0xFF, 0, true},
    {76, 0x400, 32, 0, 0xFFFFFF, 0, 0, true},
    {77, 0x400, 32, 0, 0xFFFFFF00, 0, 0, true},
    {78, 0x4400, 32, 4, 0xFFFFFF, 0x0F000000, 0, true},
    {79, 0x4400, 32, 4, 0xFFFFFF00, 0xF, 0, true},
    {80, 0x400, 16, 0, 0xFFFF, 0, 0, true},
};

bool bIn(ULONG v, std::initializer_list<ULONG> set) {
  for (ULONG s : set) {
    if (s == v) return true;
  }
  return false;
}

// Read from the layer's format list: the Z pixel formats of 76 and 77 carry multisample masks in
// the word that would tell them apart.
bool bDeviceListsDepth(const DeviceRecord* device, ULONG code) {
  const D3dCapsTail& t = device->D3d.CapsTail;
  const auto* entries = static_cast<const HwlD3dFormatEntry*>(t.pFormatBase);
  // The entries are walked as an array of HwlD3dFormatEntry, so a list with another stride would
  // be misread and counts as listing nothing.
  if (!entries || t.ulFormatStride != HWL_D3D_FORMAT_ENTRY_BYTES) return false;
  const ULONG count = std::min(t.ulFormatEntryCount, t.ulFormatCount);
  for (ULONG i = 0; i < count; ++i) {
    if (entries[i].dwFormat == code && (entries[i].dwOperations & HWL_FORMAT_OP_ZSTENCIL)) return true;
  }
  return false;
}

// A nonzero mask gains bit 0 and is cut to 16 bits so that it fits one half of dwMultisample; 0x14
// becomes 0x15, and 0 stays 0 for no multisampling.
ULONG ulMaskWithBase(ULONG mask) { return mask ? (mask | 1) & 0xFFFF : 0; }

// Fills the entry at ulEntryCount and raises the count last, so a failed growth returns false with
// the count unchanged.
bool bListAppend(HwlD3dFormatList* list, ULONG format, ULONG operations, ULONG bits, ULONG flipMask, ULONG bltMask) {
  if (format == kD32FLockable && (flipMask || bltMask)) flipMask = bltMask = 0;
  // KEEP_TEXTURE is a request to this function alone: it spares the texture operation of 76, 77
  // and D16 below and is stripped before the operations are stored.
  const bool keepTexture = operations & HWL_FORMAT_OP_KEEP_TEXTURE;
  operations &= ~HWL_FORMAT_OP_KEEP_TEXTURE;
  if (bIn(format, {76, 77, kD16}) && !keepTexture) operations &= ~HWL_FORMAT_OP_TEXTURE;
  // A caller that passes 0 bits has the size looked up from the format code, and the PIXELSIZE
  // operation is added only when the lookup finds one.
  if (bits == 0) {
    DDPIXELFORMAT pf{sizeof(DDPIXELFORMAT), DDPF_FOURCC, format, 0, 0, 0, 0, 0};
    bits = ulFormatBitsPerPixel(&pf);
    if (bits) operations |= HWL_FORMAT_OP_PIXELSIZE;
  }
  // The list's array fields are laid out as a growable array.
  static_assert(sizeof(GrowArray) == sizeof(HwlD3dFormatList) - offsetof(HwlD3dFormatList, pEntries));
  GrowArray array{};
  std::memcpy(&array, &list->pEntries, sizeof(array));
  if (array.ulElemSize == 0) array.ulElemSize = HWL_D3D_FORMAT_ENTRY_BYTES;
  auto* e = static_cast<HwlD3dFormatEntry*>(pArrayElement(list->ulEntryCount, &array));
  // Copied back before the null test, so whatever pArrayElement changed in the array reaches the
  // list on failure as well.
  std::memcpy(&list->pEntries, &array, sizeof(array));
  if (!e) return false;
  *e = {};
  e->dwSize = HWL_D3D_FORMAT_ENTRY_BYTES;
  e->dwFlags = HWL_DDPF_D3DFORMAT;
  e->dwFormat = format;
  e->dwBitCount = bits;
  e->dwOperations = operations;
  // The flip mask takes the low half and the blit mask the high half: 0x4 and 0x14 are stored as
  // 0x00150005.
  e->dwMultisample = ulMaskWithBase(flipMask) | ulMaskWithBase(bltMask) << 16;
  list->ulEntryCount++;
  return true;
}

}  // namespace

// A FourCC is returned as it stands, depth formats go by their masks, and everything else is
// matched against kRgbRows. Null and unmatched formats both give 0.
ULONG ulPixelFormatToD3dFormat(const DDPIXELFORMAT* pf) {
  if (!pf) return 0;
  if (pf->dwFlags & DDPF_FOURCC) return pf->dwFourCC;
  if (pf->dwFlags & DDPF_ZBUFFER) return ulDepthCode(*pf);
  for (const RgbRow& r : kRgbRows) {
    if (r.bits != pf->dwRGBBitCount || r.flags != pf->dwFlags) continue;
    // Tested before the row's own code is returned, because the 32-bit rows have mask 0 and would
    // report these two red masks as 22 or 21.
    if (r.bits == 32 && r.flags != 0xC0000 && (pf->dwRBitMask == 0x3FF00000 || pf->dwRBitMask == 0x3FC00000)) return 35;
    if (r.mask && r.mask != pf->dwGBitMask) continue;
    return r.code;
  }
  return 0;
}

// FALSE does not mean that the structure is untouched: code 35 and codes in neither list are
// filled in and still answer FALSE. Only a null pointer or code 40 leaves it unwritten.
BOOL bD3dFormatToPixelFormat(DDPIXELFORMAT* pf, ULONG code) {
  if (!pf || code == 40) return FALSE;
  pf->dwSize = sizeof(DDPIXELFORMAT);
  if (code == 35) {
    *pf = {sizeof(DDPIXELFORMAT), 0x44, 35, 32, 0x3FC00000, 0xFF000, 0x3FC, 0xC0000000};
    return FALSE;
  }
  for (const PfRow& r : kPfRows) {
    if (r.code != code) continue;
    pf->dwFlags = r.flags;
    pf->dwRGBBitCount = r.bits;
    pf->dwRBitMask = r.m0;
    pf->dwGBitMask = r.m1;
    pf->dwBBitMask = r.m2;
    if (!r.depth) {
      pf->dwRGBAlphaBitMask = r.m3;
      // bFormatHasAlpha compares dwFourCC with plain format codes without testing the FourCC flag,
      // so a leftover 35 here would make an opaque format look as if it had alpha.
      pf->dwFourCC = 0;
    }
    return TRUE;
  }
  *pf = {sizeof(DDPIXELFORMAT), DDPF_FOURCC, code, 0, 0, 0, 0, 0};
  return bIn(code, {FOURCC_DXT1, FOURCC_DXT2, FOURCC_DXT3, FOURCC_DXT4, FOURCC_DXT5, MakeFourcc('Y', 'U', 'Y', '2'),
                    MakeFourcc('U', 'Y', 'V', 'Y')});
}

BOOL bFormatHasAlpha(const DDPIXELFORMAT* pf) {
  if (!pf) return FALSE;
  if (pf->dwFlags & DDPF_ALPHAPIXELS) return TRUE;
  const ULONG f = pf->dwFourCC;
  // Dropping the fourth character lets one test cover the whole DXT family, so DXT1 counts as
  // having alpha too.
  if ((pf->dwFlags & DDPF_FOURCC) && ((f & 0xFFFFFF) == MakeFourcc('D', 'X', 'T', 0) || f == FOURCC_ZYN1 || f == FOURCC_ZYN2)) {
    return TRUE;
  }
  return bIn(f, {31, 32, 35, 36, 67, 113, 116});
}

// Bits 0 to 2 stand for the colour channels and bit 3 for alpha: alpha-only 28 gives 8, 51 with
// one colour mask and alpha gives 9, and 20 without alpha gives 7. A code in none of the lists
// gets all four.
ULONG ulFormatChannelMask(ULONG code) {
  if (bIn(code, {20, 22, 23, 24, 27, 30, 33, 41})) return 7;
  if (code == 28) return 8;
  if (bIn(code, {34, 73, 75, 79, 83, 112, 115, FOURCC_ZYN2})) return 3;
  if (bIn(code, {50, 70, 71, 77, 80, 81, 82, 111, 114, FOURCC_ZYN1, FOURCC_DF24, FOURCC_DF16})) return 1;
  if (code == 51 || code == 52) return 9;
  return 15;
}

// Translates a special depth code to the format that backs it. Codes that are not translated are
// returned unchanged, and pf is then left unwritten.
ULONG ulDepthFourccFormat(ULONG code, DeviceRecord* device, DDPIXELFORMAT* pf) {
  ULONG result = code;
  switch (code) {
    case FOURCC_DF16: result = 80; break;
    case FOURCC_INTZ: result = 74; break;
    case FOURCC_RESZ: result = 21; break;
    case FOURCC_DF24: {
      const bool appForce = (ulD3dSetting(device, SET_E3DMP) & 1) && ulD3dCurrentAppId(device) == 103;
      // The forced 16-bit format needs either its own setting or both bit 0 of the other setting
      // and application 103; otherwise the device's 24-bit choice is used.
      result = ulD3dSetting(device, SET_DTexForceDF16) || appForce ? kD16Lockable : device->D3d.CapsTail.ulDepth24Format;
      break;
    }
    case kD16: {
      const ULONG app = ulD3dCurrentAppId(device);
      // Two applications get a deeper buffer for D16, 77 before 76, but only if the device lists
      // that format for depth use; without either, D16 stays.
      if (app != 99 && app != 45) return code;
      if (bDeviceListsDepth(device, 77)) {
        result = 77;
      } else if (bDeviceListsDepth(device, 76)) {
        result = 76;
      } else {
        return code;
      }
      break;
    }
    default: return code;
  }
  if (pf) bD3dFormatToPixelFormat(pf, result);
  return result;
}

// Returns the list, or null when nothing was added. A stride of 0 is accepted as a list that has
// not set one; any other stride must equal the entry size that bListAppend writes.
HwlD3dFormatList* pFormatListAdd(HwlD3dFormatList* list, ULONG format, ULONG operations, ULONG bits, ULONG flipMask,
                                 ULONG bltMask) {
  if (!list || (list->ulStride && list->ulStride != HWL_D3D_FORMAT_ENTRY_BYTES)) return nullptr;
  if (format == kD16Lockable) {
    if (!bListAppend(list, kD16, operations, bits, flipMask, bltMask)) return nullptr;
    // Lockable D16 is entered as a pair: plain D16 first with everything the caller asked for,
    // then code 70 without texturing or multisample masks.
    if (bListAppend(list, format, operations & ~HWL_FORMAT_OP_TEXTURE, bits, 0, 0)) return list;
    // A list that cannot grow gets nothing: the D16 entry goes again.
    list->ulEntryCount--;
    return nullptr;
  }
  return bListAppend(list, format, operations, bits, flipMask, bltMask) ? list : nullptr;
}
