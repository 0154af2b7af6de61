// Family-6 surface views. Each view is laid out through the address library; the scratch views
// share six allocations that only ever grow.
#include "blt_layout6.h"
#include <cstring>
#include "blt_device6.h"
#ifndef BLTLIB_CLIENT_ORRINMGR
#include "addrlib/surfaddr.h"
#endif
#include "blt_surface6.h"

namespace {

constexpr uint32_t kAllocScratch = 13;
constexpr uint32_t kTableWidth = 512;
constexpr uint32_t kMetaRound = 0x3FFF;

struct Layout {
    uint32_t Pitch, Height, Size, BaseAlign;
};
struct HtileLayout {
    uint64_t Bytes;
    uint32_t Pitch, Height, BaseAlign;
};

uint32_t IsLinearMeta(const BltDevice& device, const BltSurfaceDesc& s) {
    return MetaIsLinear6(s.Pitch, s.PaddedHeight, device.Setting2);
}

// The command manager's build links the later address library revision only: it has no
// family-6 views, as it has no tiled CPU paths.
#ifdef BLTLIB_CLIENT_ORRINMGR
uint32_t LayOut(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, Layout*) { return BLT_UNSUPPORTED; }
uint32_t HtileOf(const BltDevice&, const BltSurfaceDesc&, HtileLayout*) { return BLT_UNSUPPORTED; }
uint32_t CmaskLayout(const BltDevice&, const BltSurfaceDesc&, Layout*) { return BLT_UNSUPPORTED; }
constexpr uint32_t kLayoutColor = 0, kLayoutDepth = 0, kLayoutAspect = 0;
#else
constexpr uint32_t kLayoutColor = SURFADDR_SF_COLOR, kLayoutDepth = SURFADDR_SF_DEPTH,
                   kLayoutAspect = SURFADDR_SF_ASPECT_RULE;

// One slice, one sample; a size that does not fit an allocation request is refused.
uint32_t LayOut(void* lib, uint32_t format, uint32_t bits, uint32_t tileMode, uint32_t width, uint32_t height,
                uint32_t flags, Layout* out) {
    SurfAddrTileInfo tile = {};
    SurfAddrSurfaceIn in = {};
    in.size = sizeof(in);
    in.tileMode = tileMode;
    in.format = format;
    in.bitsPerElement = bits;
    in.numSamples = 1;
    in.numFrags = 1;
    in.width = width;
    in.height = height;
    in.numSlices = 1;
    in.flags = flags;
    in.pTileInfo = &tile;
    in.tileIndex = -1;
    SurfAddrSurfaceOut o = {};
    o.size = sizeof(o);
    o.pTileInfo = &tile;
    const uint32_t status = dSurfAddrSurfaceInfo(lib, &in, &o);
    if (status != SURFADDR_OK) return status;
    if (o.surfSize == 0 || o.surfSize > 0xFFFFFFFFu) return BLT_INVALID;
    *out = {o.pitch, o.height, (uint32_t)o.surfSize, o.baseAlign};
    return BLT_OK;
}

// Metadata views of an empty surface are refused: 0 x 0 is also the key of a free cache entry.
bool EmptySurface(const BltSurfaceDesc& s) { return s.Pitch == 0 || s.PaddedHeight == 0; }

uint32_t HtileOf(const BltDevice& device, const BltSurfaceDesc& s, HtileLayout* layout) {
    if (EmptySurface(s)) return BLT_INVALID;
    SurfAddrTileInfo tile = {};
    SurfAddrHtileIn in = {};
    in.size = sizeof(in);
    in.pitch = s.Pitch;
    in.height = s.PaddedHeight;
    in.numSlices = 1;
    in.isLinear = IsLinearMeta(device, s);
    in.blockWidth = 8;
    in.blockHeight = 8;
    in.pTileInfo = &tile;
    in.tileIndex = -1;
    SurfAddrHtileOut out = {};
    out.size = sizeof(out);
    const uint32_t status = dSurfAddrHtileInfo(device.AddrLibHandle, &in, &out);
    if (status != SURFADDR_OK) return status;
    // Sizes past 4 GB cannot be requested; nothing to decode for an empty surface.
    if (out.htileBytes == 0 || out.htileBytes > 0xFFFFFFFFu - kMetaRound) return BLT_INVALID;
    *layout = {out.htileBytes, out.pitch, out.height, out.baseAlign};
    return BLT_OK;
}


// The CMASK of a surface laid out as 16-bit elements, one per 16 x 16 block of it.
uint32_t CmaskLayout(const BltDevice& device, const BltSurfaceDesc& s, Layout* out) {
    if (EmptySurface(s)) return BLT_INVALID;
    SurfAddrTileInfo tile = {};
    SurfAddrCmaskIn in = {};
    in.size = sizeof(in);
    in.pitch = s.Pitch;
    in.height = s.PaddedHeight;
    in.numSlices = 1;
    in.pTileInfo = &tile;
    in.tileIndex = -1;
    SurfAddrCmaskOut cmask = {};
    cmask.size = sizeof(cmask);
    const uint32_t status = dSurfAddrCmaskInfo(device.AddrLibHandle, &in, &cmask);
    if (status != SURFADDR_OK) return status;
    return LayOut(device.AddrLibHandle, 5, 16, 2, cmask.pitch / 16, cmask.height / 16,
                  SURFADDR_SF_COLOR | SURFADDR_SF_ASPECT_RULE, out);
}
#endif

// Rows of 512 dwords covering the HTILE rounded up to 16 KB.
uint32_t TableRows(const HtileLayout& h) { return (uint32_t)((h.Bytes + kMetaRound) >> 11) & 0x1FFFF8; }
uint32_t RoundedHtile(const HtileLayout& h) { return (uint32_t)(h.Bytes + kMetaRound) & ~kMetaRound; }

void PlainView(BltSurfaceDesc& d, uint32_t format, uint32_t tileMode, uint32_t width, uint32_t pitch,
               uint32_t height, uint32_t paddedHeight) {
    d = {};
    d.Format = format;
    d.TileMode = tileMode;
    d.SampleCount = 1;
    d.Width = width;
    d.Pitch = pitch;
    d.Height = height;
    d.PaddedHeight = paddedHeight;
}

// What each scratch view is laid out as.
struct ScratchKind {
    uint32_t LayoutFormat, Bits, Scratch, ViewFormat, SurfFlags, IsDepth;
};
constexpr uint32_t kColorScratch = kLayoutAspect;
const ScratchKind* ScratchKindOf(uint32_t kind) {
    static constexpr ScratchKind kKinds[5] = {
        {1, 8, 1, 56, kColorScratch, 0},         // 6
        {35, 128, 2, 1, kColorScratch, 0},       // 7
        {30, 64, 3, 12, kColorScratch, 0},       // 8
        {17, 32, 4, 38, kLayoutDepth, 1},   // 9
        {1, 8, 5, 51, kColorScratch, 0},         // 10
    };
    return kind >= 6 && kind <= 10 ? &kKinds[kind - 6] : nullptr;
}

}  // namespace

uint32_t BltSurfaceLayout6::GrowScratch(uint32_t index, uint32_t flags, uint32_t size, uint32_t alignment) {
    if (index >= BLT_SCRATCH_ALLOCS || Device == nullptr) return BLT_INVALID;
    BltScratchAlloc& s = Scratch[index];
    if (s.Allocation && ScratchSize(s) >= size) return BLT_OK;
    if (s.Allocation) Device->VidMemFree(s.Allocation);
    s = {};
    BltVidAllocation a = {};
    const uint32_t status = Device->VidMemAlloc({flags, size, alignment}, &a);
    if (status != BLT_OK || a.Allocation == nullptr) return status != BLT_OK ? status : BLT_OUT_OF_MEMORY;
    s.Allocation = a.Allocation;
    s.Reserved = a.Reserved;
    s.GpuAddress = a.GpuAddress;
    s.FamilyWords[0] = size;
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateView1(BltView* entry, const BltSurfaceDesc* surface) {
    Layout l = {};
    const uint32_t status = CmaskLayout(*Device, *surface, &l);
    if (status != BLT_OK) return status;
    PlainView(entry->Desc, 47, 2, l.Pitch, l.Pitch, l.Height, l.Height);
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateView3(BltView* entry, const BltSurfaceDesc* surface) {
    HtileLayout h;
    uint32_t status = HtileOf(*Device, *surface, &h);
    if (status != BLT_OK) return status;
    const uint32_t rows = TableRows(h);
    Layout l = {};
    status = LayOut(Device->AddrLibHandle, 15, 32, 2, kTableWidth, rows, kLayoutColor | kLayoutAspect, &l);
    if (status != BLT_OK) return status;
    PlainView(entry->Desc, 31, 2, kTableWidth, kTableWidth, rows, rows);
    BltVidAllocation a = {};
    status = Device->VidMemAlloc({BLT6_ALLOC_DEVICE, l.Size, l.BaseAlign}, &a);
    if (status == BLT_OK && a.Allocation == nullptr) status = BLT_OUT_OF_MEMORY;
    if (status == BLT_OK) {
        entry->Desc.Allocation = a.Allocation;
        entry->Desc.GpuAddress = a.GpuAddress;
        if (Device->AddrLibHandle) status = FillDecodeTable(*entry, *surface, l.Size);
    }
    if (status != BLT_OK) ReleaseView3(entry);
    return status;
}

void BltSurfaceLayout6::ReleaseView3(BltView* entry) {
    if (entry->Desc.Allocation && Device) Device->VidMemFree(entry->Desc.Allocation);
    entry->Desc.Allocation = nullptr;
    entry->Desc.GpuAddress = {};
}

uint32_t BltSurfaceLayout6::FillDecodeTable(const BltView& entry, const BltSurfaceDesc& surface, uint32_t size) {
    Layout view1 = {};
    uint32_t status = CmaskLayout(*Device, surface, &view1);
    if (status != BLT_OK) return status;
#ifdef BLTLIB_CLIENT_ORRINMGR
    (void)entry, (void)size;
    return status;
#else
    // The lock answers the allocation's first byte less the low word of its GPU address.
    auto* mapped = static_cast<uint8_t*>(Device->Lock(entry.Desc.Allocation));
    if (mapped == nullptr) return BLT_OK;
    auto* table = reinterpret_cast<uint32_t*>(mapped + entry.Desc.GpuAddress.Low);
    void* lib = Device->AddrLibHandle;
    SurfAddrTileInfo tile = {};
    const uint32_t linear = IsLinearMeta(*Device, surface);
    for (uint32_t i = 0; i < size / 4 && status == BLT_OK; ++i) {
        SurfAddrHtileCoordIn hin = {};
        hin.size = sizeof(hin);
        hin.addr = 4ull * i;
        hin.pitch = surface.Pitch;
        hin.height = surface.PaddedHeight;
        hin.numSlices = 1;
        hin.isLinear = linear;
        hin.blockWidth = 8;
        hin.blockHeight = 8;
        hin.pTileInfo = &tile;
        SurfAddrHtileCoordOut hout = {};
        hout.size = sizeof(hout);
        status = dSurfAddrHtileCoordFromAddr(lib, &hin, &hout);
        if (status != SURFADDR_OK) break;

        SurfAddrCmaskAddrIn cin = {};
        cin.size = sizeof(cin);
        cin.x = hout.x;
        cin.y = hout.y;
        cin.pitch = surface.Pitch;
        cin.height = surface.PaddedHeight;
        cin.numSlices = 1;
        cin.pTileInfo = &tile;
        SurfAddrCmaskAddrOut cout = {};
        cout.size = sizeof(cout);
        status = dSurfAddrCmaskAddrFromCoord(lib, &cin, &cout);
        if (status != SURFADDR_OK) break;

        SurfAddrElemCoordIn ein = {};
        ein.size = sizeof(ein);
        ein.addr = cout.addr;
        ein.bitPosition = cout.bitPosition;
        ein.bitsPerElement = 16;
        ein.pitch = view1.Pitch;
        ein.height = view1.Height;
        ein.numSlices = 1;
        ein.numSamples = 1;
        ein.numFrags = 1;
        ein.tileMode = 2;
        ein.pTileInfo = &tile;
        SurfAddrElemCoordOut eout = {};
        eout.size = sizeof(eout);
        status = dSurfAddrElemCoordFromAddr(lib, &ein, &eout);
        if (status != SURFADDR_OK) break;

        const uint32_t nibble = (((cout.bitPosition >> 2) & 1) | ((uint32_t)cout.addr << 1)) & 3;
        table[i] = (nibble | eout.y << 2) << 16 | (eout.x & 0xFFFF);
    }
    Device->Unlock(entry.Desc.Allocation);
    return status;
#endif
}

uint32_t BltSurfaceLayout6::CreateView4(BltView* entry, const BltSurfaceDesc* surface) {
    HtileLayout h;
    uint32_t status = HtileOf(*Device, *surface, &h);
    if (status != BLT_OK) return status;
    const uint32_t rows = TableRows(h);
    if (rows == 0) return BLT_INVALID;
    status = GrowScratch(0, BLT6_ALLOC_SYNC, RoundedHtile(h), h.BaseAlign);
    if (status != BLT_OK) return status;
    PlainView(entry->Desc, 36, 2, kTableWidth, kTableWidth, rows, rows);
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateView5(BltView* entry, const BltSurfaceDesc* surface) {
    HtileLayout h;
    uint32_t status = HtileOf(*Device, *surface, &h);
    if (status != BLT_OK) return status;
    status = GrowScratch(0, BLT6_ALLOC_SYNC, RoundedHtile(h), h.BaseAlign);
    if (status != BLT_OK) return status;
    const uint32_t oldFlags = entry->Desc.Flags;
    BltSurfaceDesc& d = entry->Desc;
    PlainView(d, 38, surface->TileMode, h.Pitch, h.Pitch, h.Height, h.Height);
    d.IsDepth = 1;
    d.Flags = (oldFlags & ~(1u << 3)) | 1u << 0 | 1u << 1 | 1u << 4;
    d.MetaBlockWidth = 8;
    d.MetaBlockHeight = 8;
    d.MetaFlags = IsLinearMeta(*Device, *surface);
    d.MetaAllocation = Scratch[0].Allocation;
    d.MetaAddress = Scratch[0].GpuAddress;
    d.MetaTileSwizzle = 0;
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateScratchView(BltView* entry, const BltSurfaceDesc* surface, uint32_t kind) {
    const ScratchKind& k = *ScratchKindOf(kind);
    if (surface->Width == 0 || surface->Height == 0) return BLT_INVALID;
    Layout l = {};
    uint32_t status = LayOut(Device->AddrLibHandle, k.LayoutFormat, k.Bits, 4, surface->Width, surface->Height,
                             k.SurfFlags, &l);
    if (status != BLT_OK) return status;
    status = GrowScratch(k.Scratch, kAllocScratch, l.Size, l.BaseAlign);
    if (status != BLT_OK) return status;
    PlainView(entry->Desc, k.ViewFormat, 4, surface->Width, l.Pitch, surface->Height, l.Height);
    entry->Desc.IsDepth = k.IsDepth;
    return BLT_OK;
}

uint32_t BltSurfaceLayout6::CreateView6(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 6); }
uint32_t BltSurfaceLayout6::CreateView7(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 7); }
uint32_t BltSurfaceLayout6::CreateView8(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 8); }
uint32_t BltSurfaceLayout6::CreateView9(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 9); }
uint32_t BltSurfaceLayout6::CreateView10(BltView* e, const BltSurfaceDesc* s) { return CreateScratchView(e, s, 10); }
