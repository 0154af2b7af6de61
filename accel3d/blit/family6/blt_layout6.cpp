// Family-6 surface views. Each view is laid out through the address library; the scratch views
// share six allocations that only ever grow.
#include "blt_layout6.h"
#include <cstring>
#include "blt_device6.h"
#include "../src/blt_layout_common.h"

namespace {

constexpr uint32_t kAllocScratch = 13;

// What each scratch view is laid out as.
struct ScratchKind {
    // LayoutFormat, Bits and SurfFlags go to the address library, while ViewFormat and IsDepth end
    // up in the view's descriptor. Scratch is the slot to grow; the table uses 1 to 5 because slot
    // 0 belongs to views 4 and 5.
    uint32_t LayoutFormat, Bits, Scratch, ViewFormat, SurfFlags, IsDepth;
};
constexpr uint32_t kColorScratch = BLT_LAYOUT_ASPECT;
// Entries are indexed by kind - 6, so their order must follow the kind numbers: kind 9 reads entry
// 3, the 32-bit depth layout in slot 4. Other kinds give nullptr, which CreateScratchView doesn't
// test for, so it must be called with 6 to 10 only.
const ScratchKind* ScratchKindOf(uint32_t kind) {
    static constexpr ScratchKind kKinds[5] = {
        {1, 8, 1, 56, kColorScratch, 0},         // 6
        {35, 128, 2, 1, kColorScratch, 0},       // 7
        {30, 64, 3, 12, kColorScratch, 0},       // 8
        {17, 32, 4, 38, BLT_LAYOUT_DEPTH, 1},   // 9
        {1, 8, 5, 51, kColorScratch, 0},         // 10
    };
    return kind >= 6 && kind <= 10 ? &kKinds[kind - 6] : nullptr;
}

}  // namespace

uint32_t BltSurfaceLayout6::CreateView1(BltView* entry, const BltSurfaceDesc* surface) {
    BltLayout l = {};
    const uint32_t status = dBltCmaskLayout(*Device, *surface, &l);
    if (status != BLT_OK) return status;
    vBltPlainView(entry->Desc, 47, 2, l.Pitch, l.Pitch, l.Height, l.Height);
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateView3(BltView* entry, const BltSurfaceDesc* surface) {
    return dBltCreateLookupView(*Device, entry, *surface, false);
}

void BltSurfaceLayout6::ReleaseView3(BltView* entry) { vBltReleaseOwnView(Device, entry); }

uint32_t BltSurfaceLayout6::CreateView4(BltView* entry, const BltSurfaceDesc* surface) {
    BltHtileLayout h;
    uint32_t status = dBltHtileOf(*Device, *surface, &h);
    if (status != BLT_OK) return status;
    const uint32_t rows = ulBltTableRows(h);
    // An empty table is refused before slot 0 is grown.
    if (rows == 0) return BLT_INVALID;
    // CreateView5 grows the same slot with the same size expression, so both views of one surface
    // ask for equal storage.
    status = GrowScratch(0, BLT6_ALLOC_SYNC, ulBltRoundedHtile(h), h.BaseAlign);
    if (status != BLT_OK) return status;
    vBltPlainView(entry->Desc, 36, 2, BLT_LOOKUP_TABLE_WIDTH, BLT_LOOKUP_TABLE_WIDTH, rows, rows);
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateView5(BltView* entry, const BltSurfaceDesc* surface) {
    BltHtileLayout h;
    uint32_t status = dBltHtileOf(*Device, *surface, &h);
    if (status != BLT_OK) return status;
    status = GrowScratch(0, BLT6_ALLOC_SYNC, ulBltRoundedHtile(h), h.BaseAlign);
    if (status != BLT_OK) return status;
    // Saved before vBltPlainView is handed this same descriptor, so the merge below starts from
    // the entry's earlier bits whatever that call writes.
    const uint32_t oldFlags = entry->Desc.Flags;
    BltSurfaceDesc& d = entry->Desc;
    vBltPlainView(d, 38, surface->TileMode, h.Pitch, h.Pitch, h.Height, h.Height);
    d.IsDepth = 1;
    // Clears bit 3, sets bits 0, 1 and 4 and keeps the rest: 0x28 becomes 0x33.
    d.Flags = (oldFlags & ~(1u << 3)) | 1u << 0 | 1u << 1 | 1u << 4;
    d.MetaBlockWidth = 8;
    d.MetaBlockHeight = 8;
    d.MetaFlags = MetaIsLinear(surface->Pitch, surface->PaddedHeight, Device->Setting2);
    // Read after GrowScratch, so the descriptor refers to the allocation the slot holds once any
    // growth is done.
    d.MetaAllocation = Scratch[0].Allocation;
    d.MetaAddress = Scratch[0].GpuAddress;
    d.MetaTileSwizzle = 0;
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateScratchView(BltView* entry, const BltSurfaceDesc* surface, uint32_t kind) {
    const ScratchKind& k = *ScratchKindOf(kind);
    if (surface->Width == 0 || surface->Height == 0) return BLT_INVALID;
    BltLayout l = {};
    uint32_t status = dBltLayOut(Device->AddrLibHandle, k.LayoutFormat, k.Bits, 4, surface->Width, surface->Height,
                             k.SurfFlags, nullptr, &l);
    if (status != BLT_OK) return status;
    status = GrowScratch(k.Scratch, kAllocScratch, l.Size, l.BaseAlign);
    if (status != BLT_OK) return status;
    // Width and height remain the surface's own, while pitch and padded height come from the
    // layout, which may be larger.
    vBltPlainView(entry->Desc, k.ViewFormat, 4, surface->Width, l.Pitch, surface->Height, l.Height);
    entry->Desc.IsDepth = k.IsDepth;
    return BLT_OK;
}

// Each of these five kinds has its own scratch slot, so their views don't overwrite one another's
// contents.
uint32_t BltSurfaceLayout6::CreateView6(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 6); }
uint32_t BltSurfaceLayout6::CreateView7(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 7); }
uint32_t BltSurfaceLayout6::CreateView8(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 8); }
uint32_t BltSurfaceLayout6::CreateView9(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 9); }
uint32_t BltSurfaceLayout6::CreateView10(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 10); }
