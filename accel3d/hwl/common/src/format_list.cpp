// The Direct3D format list a layer fills: one 32-byte entry a format, in a growable array of
// kernel memory that the front end frees.
#include <cstring>

#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "ddi/ddraw_surface.h"
#include "hwl/d3d_caps_request.h"

namespace {

// Appends Direct3D formats to a caller's list, adjusting what each entry claims on the way.
// pFormatListAdd checks the list's stride and turns one request into one or two entries; bAppend
// trims operations and multisample masks for certain depth formats, looks up a missing bit count
// and stores the entry. The entry count rises after the entry is filled, so a failed append leaves
// it unchanged.
constexpr ULONG kD16Lockable = 70;
constexpr ULONG kD16 = 80;
constexpr ULONG kD32FLockable = 82;

static_assert(sizeof(GrowArray) == sizeof(HwlD3dFormatList) - offsetof(HwlD3dFormatList, pEntries));

ULONG ulBitsOfCode(ULONG format) {
  DDPIXELFORMAT pf{};
  pf.dwSize = sizeof(pf);
  pf.dwFlags = DDPF_FOURCC;
  pf.dwFourCC = format;
  return ulFormatBitsPerPixel(&pf);
}

// A nonempty mask gains bit 0, so 0x14 becomes 0x15 while 0 stays 0. The cut to 16 bits lets two
// masks share one dword.
ULONG ulMaskWithBase(ULONG mask) { return mask ? (mask | 1) & 0xFFFF : 0; }

bool bAppend(HwlD3dFormatList* list, ULONG format, ULONG operations, ULONG bits, ULONG flipMask, ULONG bltMask) {
  if (format == kD32FLockable && (flipMask || bltMask)) flipMask = bltMask = 0;
  // This bit is an instruction to bAppend, so it is read and then stripped before the operations
  // reach the entry.
  const bool keepTexture = operations & HWL_FORMAT_OP_KEEP_TEXTURE;
  operations &= ~HWL_FORMAT_OP_KEEP_TEXTURE;
  if ((format == 76 || format == 77 || format == kD16) && !keepTexture) operations &= ~HWL_FORMAT_OP_TEXTURE;
  // Zero bits asks for a lookup, and the pixel-size operation is added when that finds a size.
  if (bits == 0) {
    bits = ulBitsOfCode(format);
    if (bits) operations |= HWL_FORMAT_OP_PIXELSIZE;
  }
  // The list's array fields are laid out as a growable array.
  GrowArray array{};
  std::memcpy(&array, &list->pEntries, sizeof(array));
  if (array.ulElemSize == 0) array.ulElemSize = HWL_D3D_FORMAT_ENTRY_BYTES;
  auto* e = static_cast<HwlD3dFormatEntry*>(pArrayElement(list->ulEntryCount, &array));
  // Asking for an element can change the array's fields, so they are copied back before the null
  // check; otherwise the list could keep an outdated pointer.
  std::memcpy(&list->pEntries, &array, sizeof(array));
  if (!e) return false;
  *e = {};
  e->dwSize = HWL_D3D_FORMAT_ENTRY_BYTES;
  e->dwFlags = HWL_DDPF_D3DFORMAT;
  e->dwFormat = format;
  e->dwBitCount = bits;
  e->dwOperations = operations;
  e->dwMultisample = ulMaskWithBase(flipMask) | ulMaskWithBase(bltMask) << 16;
  list->ulEntryCount++;
  return true;
}

}  // namespace

HwlD3dFormatList* pFormatListAdd(HwlD3dFormatList* list, ULONG format, ULONG operations, ULONG bits, ULONG flipMask,
                                 ULONG bltMask) {
  if (!list || (list->ulStride && list->ulStride != HWL_D3D_FORMAT_ENTRY_BYTES)) return nullptr;
  // One request for the lockable format yields two entries: 80 with everything asked for, then 70
  // without texturing or multisampling. If the second append fails, the first entry stays in the
  // list although null is returned.
  if (format == kD16Lockable) {
    if (!bAppend(list, kD16, operations, bits, flipMask, bltMask)) return nullptr;
    return bAppend(list, format, operations & ~HWL_FORMAT_OP_TEXTURE, bits, 0, 0) ? list : nullptr;
  }
  return bAppend(list, format, operations, bits, flipMask, bltMask) ? list : nullptr;
}
