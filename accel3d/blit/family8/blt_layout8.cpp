// Family-8 surface views. Each view is laid out through the address library from the surface it
// is derived from; the scratch views share six allocations that only ever grow.
#include "blt_layout8.h"
#include <initializer_list>
#include "../src/blt_layout_common.h"
#include "blt_device8.h"
#ifdef BLTLIB_CLIENT_ORRINMGR
#include "addrlib/surfaddr_rev2.h"
#else
#include "addrlib/surfaddr.h"
#endif

namespace {

// The surface's tiling codes as values, for layouts that must match its tiling. Kind 2 reads
// its bank height from word 5. Codes the library refuses are answered: a layout without them
// would not match the surface.
#ifdef BLTLIB_CLIENT_ORRINMGR
using FmaskTile = SurfAddrTileInfoRev2;
using FmaskIn = SurfAddrFmaskInRev2;
using FmaskOut = SurfAddrFmaskOutRev2;
// The library of this build takes a different structure, so the values land in a local one and the
// shared fields are copied out. On failure the library's own status is returned and out stays as
// it was.
uint32_t ConvertTileInfo(void* lib, const BltSurfaceDesc& s, bool maskView, SurfAddrTileInfo* out) {
    SurfAddrTileInfoRev2 codes = BltTileCodesOf<SurfAddrTileInfoRev2>(s, maskView), values = {};
    SurfAddrTileInfoInRev2 in = {sizeof(in), 1, &codes};
    SurfAddrTileInfoOutRev2 o = {sizeof(o), &values};
    const uint32_t status = dSurfAddrTileInfo(lib, &in, &o);
    if (status != SURFADDR_OK) return status;
    *out = {values.banks, values.bankWidth, values.bankHeight, values.macroAspect, values.tileSplit, 0};
    return SURFADDR_OK;
}
#else
using FmaskTile = SurfAddrTileInfo;
using FmaskIn = SurfAddrFmaskIn;
using FmaskOut = SurfAddrFmaskOut;
// Here the library's structure is the common one, so it fills the caller's record directly.
uint32_t ConvertTileInfo(void* lib, const BltSurfaceDesc& s, bool maskView, SurfAddrTileInfo* out) {
    SurfAddrTileInfo codes = BltTileCodesOf<SurfAddrTileInfo>(s, maskView);
    SurfAddrTileInfoIn in = {sizeof(in), 1, &codes, -1};
    SurfAddrTileInfoOut o = {sizeof(o), out};
    return dSurfAddrTileInfo(lib, &in, &o);
}
#endif

// Asks the library how large the multisample mask of one slice is, from the surface's width,
// height, tile mode and sample count. The two results are written on success alone.
uint32_t FmaskOf(void* lib, const BltSurfaceDesc& s, uint32_t* pitch, uint32_t* height) {
    FmaskTile tile = {};
    FmaskIn in = {};
    in.size = sizeof(in);
    in.tileMode = s.TileMode;
    in.pitch = s.Width;
    in.height = s.Height;
    in.numSlices = 1;
    in.numSamples = s.SampleCount;
    in.pTileInfo = &tile;
#ifndef BLTLIB_CLIENT_ORRINMGR
    in.tileIndex = -1;
#endif
    FmaskOut out = {};
    out.size = sizeof(out);
    const uint32_t status = dSurfAddrFmaskInfo(lib, &in, &out);
    if (status != SURFADDR_OK) return status;
    *pitch = out.pitch;
    *height = out.height;
    return BLT_OK;
}

// Every view takes these of its surface's tiling words.
void CopyTiling(BltSurfaceDesc& view, const BltSurfaceDesc& s, bool maskView) {
    // Words 1 and 5 of the view are not touched. For a mask view the surface's word 5 lands in the
    // view's word 4, where the other views carry word 4.
    for (uint32_t k : {0u, 2u, 3u, 6u}) view.TilingParams[k] = s.TilingParams[k];
    view.TilingParams[4] = s.TilingParams[maskView ? 5 : 4];
}

// One row per scratch view. LayoutFormat and Bits are what the address library is asked to lay
// out, ViewFormat is the code the finished view carries, and Scratch picks the shared allocation;
// slot 0 is left to GrowMetaScratch.
struct ScratchKind {
    uint32_t LayoutFormat, Bits, TileMode, SurfFlags, Scratch, ViewFormat, IsDepth;
    bool TileInfo;
};
constexpr ScratchKind kScratchKinds[5] = {
    {1, 8, 4, BLT_LAYOUT_ASPECT, 1, 56, 0, true},      // 6
    {35, 128, 4, BLT_LAYOUT_ASPECT, 2, 1, 0, true},    // 7
    {30, 64, 1, BLT_LAYOUT_ASPECT, 3, 12, 0, false},   // 8
    {17, 32, 4, BLT_LAYOUT_DEPTH, 4, 38, 1, true},     // 9
    {1, 8, 4, BLT_LAYOUT_ASPECT, 5, 51, 0, true},      // 10
};

}  // namespace

// The view is as wide and high as the laid-out metadata, padding included, so a pass over it
// covers the whole buffer and not just the part under the visible surface.
uint32_t BltSurfaceLayout8::CreateView1(BltView* entry, const BltSurfaceDesc* surface) {
    BltLayout l = {};
    const uint32_t status = dBltCmaskLayout(*Device, *surface, &l);
    if (status != BLT_OK) return status;
    vBltPlainView(entry->Desc, 47, 2, l.Pitch, l.Pitch, l.Height, l.Height);
    CopyTiling(entry->Desc, *surface, false);
    return BLT_OK;
}

// Works in two layouts: the library first gives the mask's pitch and height, then these are laid
// out again as an ordinary colour surface with the tiling values of the surface's mask.
uint32_t BltSurfaceLayout8::CreateView2(BltView* entry, const BltSurfaceDesc* surface) {
    const BltSurfaceDesc& s = *surface;
    uint32_t pitch = 0, height = 0;
    uint32_t status = FmaskOf(Device->AddrLibHandle, s, &pitch, &height);
    if (status != BLT_OK) return status;
    SurfAddrTileInfo tile = {};
    status = ConvertTileInfo(Device->AddrLibHandle, s, true, &tile);
    if (status != SURFADDR_OK) return status;
    // Eight samples make a mask element 32 bits wide; lower counts are viewed with 8-bit elements.
    // The layout format and the view format below must follow the same choice.
    const bool eight = s.SampleCount == 8;
    BltLayout l = {};
    status = dBltLayOut(Device->AddrLibHandle, eight ? 13 : 1, eight ? 32 : 8, s.TileMode, pitch, height,
                        BLT_LAYOUT_COLOR | BLT_LAYOUT_ASPECT, &tile, &l);
    if (status != BLT_OK) return status;
    BltSurfaceDesc& d = entry->Desc;
    vBltPlainView(d, eight ? 36 : 51, s.TileMode, l.Pitch, l.Pitch, l.Height, l.Height);
    d.IsDepth = 1;
    d.Depth = d.SliceSize = l.Slices;
    // The mask variant must match the one given to ConvertTileInfo above, or the view would name
    // another bank height than the layout was computed with.
    CopyTiling(d, s, true);
    return BLT_OK;
}

uint32_t BltSurfaceLayout8::CreateScratchView(BltView* entry, const BltSurfaceDesc* surface, uint32_t kind) {
    // The table starts at kind 6, so kind must lie between 6 and 10; kind 9 reads row 3.
    const ScratchKind& k = kScratchKinds[kind - 6];
    const BltSurfaceDesc& s = *surface;
    if (s.Width == 0 || s.Height == 0) return BLT_INVALID;
    SurfAddrTileInfo tile = {};
    uint32_t status = k.TileInfo ? ConvertTileInfo(Device->AddrLibHandle, s, false, &tile) : SURFADDR_OK;
    if (status != SURFADDR_OK) return status;
    BltLayout l = {};
    status = dBltLayOut(Device->AddrLibHandle, k.LayoutFormat, k.Bits, k.TileMode, s.Width, s.Height,
                        k.SurfFlags, k.TileInfo ? &tile : nullptr, &l);
    if (status != BLT_OK) return status;
    // Makes sure the kind's shared allocation is large enough. Views of one kind use the same
    // memory, so the contents of one do not outlast a pass through another.
    status = GrowScratch(k.Scratch, BLT8_ALLOC_SCRATCH, l.Size, l.BaseAlign);
    if (status != BLT_OK) return status;
    BltSurfaceDesc& d = entry->Desc;
    vBltPlainView(d, k.ViewFormat, k.TileMode, s.Width, l.Pitch, s.Height, l.Height);
    CopyTiling(d, s, false);
    d.IsDepth = k.IsDepth;
    // Read after GrowScratch, since growing may have replaced the allocation.
    d.Allocation = Scratch[k.Scratch].Allocation;
    d.GpuAddress = Scratch[k.Scratch].GpuAddress;
    // PrepareDraw takes the second plane of a depth source from the auxiliary fields, so the depth
    // view points them at its own memory instead of leaving them unset.
    if (kind == 9) {
        d.AuxAllocation = d.Allocation;
        d.AuxAddress = d.GpuAddress;
    }
    return BLT_OK;
}

uint32_t BltSurfaceLayout8::CreateView3(BltView* entry, const BltSurfaceDesc* surface) {
    const uint32_t status = dBltCreateLookupView(*Device, entry, *surface, true);
    // A failed creation leaves the entry's tiling words as they were.
    if (status == BLT_OK) CopyTiling(entry->Desc, *surface, false);
    return status;
}

// The one release with work to do; the other views sit on memory that is not theirs to free.
void BltSurfaceLayout8::ReleaseView3(BltView* entry) { vBltReleaseOwnView(Device, entry); }

// Fills h for the caller and grows slot 0 to the rounded metadata size. Views 4 and 5 both go
// through here, so the decoded table and the scratch metadata share one allocation.
uint32_t BltSurfaceLayout8::GrowMetaScratch(const BltSurfaceDesc& surface, BltHtileLayout* h) {
    const uint32_t status = dBltHtileOf(*Device, surface, h);
    if (status != BLT_OK) return status;
    return GrowScratch(0, BLT8_ALLOC_META_SCRATCH, ulBltRoundedHtile(*h), h->BaseAlign);
}

uint32_t BltSurfaceLayout8::CreateView4(BltView* entry, const BltSurfaceDesc* surface) {
    BltHtileLayout h;
    const uint32_t status = GrowMetaScratch(*surface, &h);
    if (status != BLT_OK) return status;
    const uint32_t rows = ulBltTableRows(h);
    vBltPlainView(entry->Desc, 36, 2, BLT_LOOKUP_TABLE_WIDTH, BLT_LOOKUP_TABLE_WIDTH, rows, rows);
    CopyTiling(entry->Desc, *surface, false);
    return BLT_OK;
}

uint32_t BltSurfaceLayout8::CreateView5(BltView* entry, const BltSurfaceDesc* surface) {
    BltHtileLayout h;
    const uint32_t status = GrowMetaScratch(*surface, &h);
    if (status != BLT_OK) return status;
    // The entry's flags are read before vBltPlainView sets up the descriptor, because the new
    // flags build on them: bit 3 is dropped and bits 0, 1 and 4 are set.
    const uint32_t oldFlags = entry->Desc.Flags;
    BltSurfaceDesc& d = entry->Desc;
    vBltPlainView(d, 38, surface->TileMode, h.Pitch, h.Pitch, h.Height, h.Height);
    CopyTiling(d, *surface, false);
    d.IsDepth = 1;
    d.Flags = (oldFlags & ~8u) | 0x13;
    d.MetaAllocation = Scratch[0].Allocation;
    d.MetaAddress = Scratch[0].GpuAddress;
    // One metadata element stands for a block of 8 x 8 pixels.
    d.MetaBlockWidth = d.MetaBlockHeight = 8;
    d.MetaFlags = MetaIsLinear(surface->Pitch, surface->PaddedHeight, Device->Setting2);
    return BLT_OK;
}

uint32_t BltSurfaceLayout8::CreateView6(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 6); }
uint32_t BltSurfaceLayout8::CreateView7(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 7); }
uint32_t BltSurfaceLayout8::CreateView8(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 8); }
uint32_t BltSurfaceLayout8::CreateView9(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 9); }
uint32_t BltSurfaceLayout8::CreateView10(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 10); }
