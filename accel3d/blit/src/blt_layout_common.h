// The address-library steps the family surface layouts share: one-slice layouts, the depth and
// colour metadata of a surface, the depth-to-colour metadata lookup table and growing scratch.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"
#include "blt_views.h"

class BltDevice;
struct SurfAddrTileInfo;

struct BltLayout {
    uint32_t Pitch, Height, Size, BaseAlign, Slices;
};
struct BltHtileLayout {
    uint64_t Bytes;
    uint32_t Pitch, Height, BaseAlign;
};

// The address library's tile codes of a surface from its tiling words: banks, bank width, bank
// height, macro aspect and tile split are words 2, 3, 4, 6 and 0; an FMASK view's bank height is
// word 5. `Codes` is the library's tile-parameter record of either revision.
template <class Codes>
Codes BltTileCodesOf(const BltSurfaceDesc& s, bool fmaskBankHeight = false) {
    const uint32_t* t = s.TilingParams;
    Codes c{};
    c.banks = t[2], c.bankWidth = t[3], c.bankHeight = fmaskBankHeight ? t[5] : t[4];
    c.macroAspect = t[6], c.tileSplit = t[0];
    return c;
}

// Surface flags of the address library's layout request (its flag bits 0, 1 and 3).
constexpr uint32_t BLT_LAYOUT_COLOR = 1u << 0, BLT_LAYOUT_DEPTH = 1u << 1, BLT_LAYOUT_ASPECT = 1u << 3;

// Metadata is laid out linearly when the surface is small against the device's threshold.
uint32_t MetaIsLinear(uint32_t pitch, uint32_t paddedHeight, uint32_t setting2);

// One slice and one sample through the address library; a size that does not fit an allocation
// request is refused (3). `tile` may be null (no tiling parameters given).
uint32_t dBltLayOut(void* lib, uint32_t format, uint32_t bits, uint32_t tileMode, uint32_t width, uint32_t height,
                    uint32_t flags, const SurfAddrTileInfo* tile, BltLayout* out);
// The HTILE of one slice of the surface, blocks of 8 x 8.
uint32_t dBltHtileOf(const BltDevice& device, const BltSurfaceDesc& s, BltHtileLayout* layout);
// The CMASK of a surface laid out as 16-bit elements, one per 16 x 16 block of it.
uint32_t dBltCmaskLayout(const BltDevice& device, const BltSurfaceDesc& s, BltLayout* out);

// Rows of 512 dwords covering the HTILE rounded up to 16 KB.
uint32_t ulBltTableRows(const BltHtileLayout& h);
uint32_t ulBltRoundedHtile(const BltHtileLayout& h);
void vBltPlainView(BltSurfaceDesc& d, uint32_t format, uint32_t tileMode, uint32_t width, uint32_t pitch,
                   uint32_t height, uint32_t paddedHeight);

// Fills the lookup table of a kind-3 view from HTILE words to CMASK element positions. A lock
// that gives no pointer leaves it unfilled (0). The family-8 form looks the element up at the
// even byte address of the CMASK byte, without the nibble's bit position or tiling parameters.
uint32_t dBltFillMetaLookup(BltDevice& device, const BltView& entry, const BltSurfaceDesc& surface, uint32_t size,
                            bool family8Form);

constexpr uint32_t BLT_LOOKUP_TABLE_WIDTH = 512;

// The kind-3 view: a 512-dword-wide table of its own allocation (flags 6), filled through a lock.
// A failure releases the allocation again.
uint32_t dBltCreateLookupView(BltDevice& device, BltView* entry, const BltSurfaceDesc& surface, bool family8Form);
// Frees the allocation a view owns and clears it.
void vBltReleaseOwnView(BltDevice* device, BltView* entry);
