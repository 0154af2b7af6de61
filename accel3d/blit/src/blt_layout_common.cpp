// The address-library steps of the family surface layouts. The command manager's build calls the
// later library revision it links, with that revision's records (no tile indices, five tile words).
#include "blt_layout_common.h"
#include "blt_device.h"
#ifdef BLTLIB_CLIENT_ORRINMGR
#include "addrlib/surfaddr_rev2.h"
#else
#include "addrlib/surfaddr.h"
#endif

namespace {
// Sizes surface metadata through the address library and builds the table that leads from an HTILE
// word to its CMASK element. dBltCreateLookupView gets the HTILE size, derives the table's rows,
// lays the table out, allocates it and has dBltFillMetaLookup write it. The aliases below pick one
// revision of the library's records at compile time, so the functions are written once for both.
// Library failures are handed back to the caller with their own status value.
constexpr uint32_t kMetaRound = 0x3FFF;

// Metadata views of an empty surface are refused: 0 x 0 is also the key of a free cache entry.
bool EmptySurface(const BltSurfaceDesc& s) { return s.Pitch == 0 || s.PaddedHeight == 0; }

#ifdef BLTLIB_CLIENT_ORRINMGR
using LayoutTile = SurfAddrTileInfoRev2;
using LayoutIn = SurfAddrSurfaceInRev2;
using LayoutOut = SurfAddrSurfaceOutRev2;
using HtileIn = SurfAddrHtileInRev2;
using HtileCoordIn = SurfAddrHtileCoordInRev2;
using CmaskIn = SurfAddrCmaskInRev2;
using CmaskAddrIn = SurfAddrCmaskAddrInRev2;
using ElemCoordIn = SurfAddrElemCoordInRev2;
// Copied field by field because the two records are different types; a null input gives a zeroed
// record.
LayoutTile LayoutTileOf(const SurfAddrTileInfo* t) {
    return t ? LayoutTile{t->banks, t->bankWidth, t->bankHeight, t->macroAspect, t->tileSplit} : LayoutTile{};
}
#else
using LayoutTile = SurfAddrTileInfo;
using LayoutIn = SurfAddrSurfaceIn;
using LayoutOut = SurfAddrSurfaceOut;
using HtileIn = SurfAddrHtileIn;
using HtileCoordIn = SurfAddrHtileCoordIn;
using CmaskIn = SurfAddrCmaskIn;
using CmaskAddrIn = SurfAddrCmaskAddrIn;
using ElemCoordIn = SurfAddrElemCoordIn;
LayoutTile LayoutTileOf(const SurfAddrTileInfo* t) { return t ? *t : SurfAddrTileInfo{}; }
#endif
}  // namespace

// The product is taken in 64 bits: a large surface must not wrap to a small one.
uint32_t MetaIsLinear(uint32_t pitch, uint32_t paddedHeight, uint32_t setting2) {
    // A zero setting gives 0 and avoids the division. With a setting of 4, 1024 x 1024 gives
    // 262144, below 524288, so 1; 4096 x 4096 gives 4194304, so 0.
    return setting2 != 0 && (uint64_t)pitch * paddedHeight / setting2 < 0x80000 ? 1 : 0;
}

// A row is 2048 bytes, and clearing the low three bits keeps whole groups of 8 rows, or 16 KB. For
// 20000 bytes, 36383 >> 11 is 17, which becomes 16 rows or 32768 bytes.
uint32_t ulBltTableRows(const BltHtileLayout& h) { return (uint32_t)((h.Bytes + kMetaRound) >> 11) & 0x1FFFF8; }
// Gives the same size as ulBltTableRows times 2048. The sum must fit 32 bits, which dBltHtileOf
// ensures by refusing larger sizes.
uint32_t ulBltRoundedHtile(const BltHtileLayout& h) { return (uint32_t)(h.Bytes + kMetaRound) & ~kMetaRound; }

// Clears the whole descriptor first, including allocation and address, so call it before storing
// those and only on a view that owns nothing.
void vBltPlainView(BltSurfaceDesc& d, uint32_t format, uint32_t tileMode, uint32_t width, uint32_t pitch,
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

// Clearing the allocation makes a second call free nothing.
void vBltReleaseOwnView(BltDevice* device, BltView* entry) {
    if (entry->Desc.Allocation && device) device->VidMemFree(entry->Desc.Allocation);
    entry->Desc.Allocation = nullptr;
    entry->Desc.GpuAddress = {};
}

uint32_t dBltCreateLookupView(BltDevice& device, BltView* entry, const BltSurfaceDesc& surface, bool family8Form) {
    BltHtileLayout h;
    uint32_t status = dBltHtileOf(device, surface, &h);
    if (status != BLT_OK) return status;
    const uint32_t rows = ulBltTableRows(h);
    BltLayout l = {};
    status = dBltLayOut(device.AddrLibHandle, 15, 32, 2, BLT_LOOKUP_TABLE_WIDTH, rows,
                        BLT_LAYOUT_COLOR | BLT_LAYOUT_ASPECT, nullptr, &l);
    if (status != BLT_OK) return status;
    vBltPlainView(entry->Desc, 31, 2, BLT_LOOKUP_TABLE_WIDTH, BLT_LOOKUP_TABLE_WIDTH, rows, rows);
    BltVidAllocation a = {};
    status = device.VidMemAlloc({6, l.Size, l.BaseAlign}, &a);
    // A success that brings no allocation is treated as out of memory, so the code below can rely
    // on the handle.
    if (status == BLT_OK && a.Allocation == nullptr) status = BLT_OUT_OF_MEMORY;
    if (status == BLT_OK) {
        // Both fields must be set before the fill, which locks this allocation and adds the low
        // address word to the lock's answer.
        entry->Desc.Allocation = a.Allocation;
        entry->Desc.GpuAddress = a.GpuAddress;
        if (device.AddrLibHandle) status = dBltFillMetaLookup(device, *entry, surface, l.Size, family8Form);
    }
    // One exit serves all failures from here on. If the allocation itself failed, the handle is
    // still null from vBltPlainView and nothing is freed.
    if (status != BLT_OK) vBltReleaseOwnView(&device, entry);
    return status;
}

// dBltLayOut passes its flags to the library untranslated, so the two sets of values must stay
// equal.
static_assert(BLT_LAYOUT_COLOR == SURFADDR_SF_COLOR && BLT_LAYOUT_DEPTH == SURFADDR_SF_DEPTH &&
              BLT_LAYOUT_ASPECT == SURFADDR_SF_ASPECT_RULE);

uint32_t dBltLayOut(void* lib, uint32_t format, uint32_t bits, uint32_t tileMode, uint32_t width, uint32_t height,
                    uint32_t flags, const SurfAddrTileInfo* tileIn, BltLayout* out) {
    // A local copy, because the library gets the same record for input and output and the caller's
    // is const.
    LayoutTile tile = LayoutTileOf(tileIn);
    LayoutIn in = {};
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
#ifndef BLTLIB_CLIENT_ORRINMGR
    in.tileIndex = -1;
#endif
    LayoutOut o = {};
    o.size = sizeof(o);
    o.pTileInfo = &tile;
    const uint32_t status = dSurfAddrSurfaceInfo(lib, &in, &o);
    if (status != SURFADDR_OK) return status;
    // The size is narrowed to 32 bits below; without this test 0x100000100 bytes would turn into
    // 0x100.
    if (o.surfSize == 0 || o.surfSize > 0xFFFFFFFFu) return BLT_INVALID;
    *out = {o.pitch, o.height, (uint32_t)o.surfSize, o.baseAlign, o.depth};
    return BLT_OK;
}

uint32_t dBltHtileOf(const BltDevice& device, const BltSurfaceDesc& s, BltHtileLayout* layout) {
    if (EmptySurface(s)) return BLT_INVALID;
    HtileIn in = {};
    in.size = sizeof(in);
    in.pitch = s.Pitch;
    in.height = s.PaddedHeight;
    in.numSlices = 1;
    // dBltFillMetaLookup must reach the same answer for the same surface, or it would decode
    // addresses of a different layout. Both therefore use MetaIsLinear with the same arguments.
    in.isLinear = MetaIsLinear(s.Pitch, s.PaddedHeight, device.Setting2);
    in.blockWidth = 8;
    in.blockHeight = 8;
#ifndef BLTLIB_CLIENT_ORRINMGR
    SurfAddrTileInfo tile = {};
    in.pTileInfo = &tile;
    in.tileIndex = -1;
#endif
    SurfAddrHtileOut out = {};
    out.size = sizeof(out);
    const uint32_t status = dSurfAddrHtileInfo(device.AddrLibHandle, &in, &out);
    if (status != SURFADDR_OK) return status;
    // Sizes past 4 GB cannot be requested; nothing to decode for an empty surface.
    if (out.htileBytes == 0 || out.htileBytes > 0xFFFFFFFFu - kMetaRound) return BLT_INVALID;
    *layout = {out.htileBytes, out.pitch, out.height, out.baseAlign};
    return BLT_OK;
}

uint32_t dBltCmaskLayout(const BltDevice& device, const BltSurfaceDesc& s, BltLayout* out) {
    if (EmptySurface(s)) return BLT_INVALID;
    CmaskIn in = {};
    in.size = sizeof(in);
    in.pitch = s.Pitch;
    in.height = s.PaddedHeight;
    in.numSlices = 1;
#ifndef BLTLIB_CLIENT_ORRINMGR
    SurfAddrTileInfo tile = {};
    in.pTileInfo = &tile;
    in.tileIndex = -1;
#endif
    SurfAddrCmaskOut cmask = {};
    cmask.size = sizeof(cmask);
    const uint32_t status = dSurfAddrCmaskInfo(device.AddrLibHandle, &in, &cmask);
    if (status != SURFADDR_OK) return status;
    // A CMASK of 1024 x 512 pixels becomes a view of 64 x 32 elements, each holding four nibbles.
    return dBltLayOut(device.AddrLibHandle, 5, 16, 2, cmask.pitch / 16, cmask.height / 16,
                      BLT_LAYOUT_COLOR | BLT_LAYOUT_ASPECT, nullptr, out);
}

uint32_t dBltFillMetaLookup(BltDevice& device, const BltView& entry, const BltSurfaceDesc& surface, uint32_t size,
                            bool family8Form) {
    BltLayout view1 = {};
    // Done before the lock, so a failure can return without unlocking.
    uint32_t status = dBltCmaskLayout(device, surface, &view1);
    if (status != BLT_OK) return status;
    // The lock answers the allocation's first byte less the low word of its GPU address.
    auto* mapped = static_cast<uint8_t*>(device.Lock(entry.Desc.Allocation));
    if (mapped == nullptr) return BLT_OK;
    auto* table = reinterpret_cast<uint32_t*>(mapped + entry.Desc.GpuAddress.Low);
    void* lib = device.AddrLibHandle;
    LayoutTile tile = {};
    const uint32_t linear = MetaIsLinear(surface.Pitch, surface.PaddedHeight, device.Setting2);
    // The size is in bytes and is the table's, so the walk also covers the entries added by
    // rounding the HTILE up. Entry i belongs to the HTILE dword at byte 4 * i.
    for (uint32_t i = 0; i < size / 4 && status == BLT_OK; ++i) {
        HtileCoordIn hin = {};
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
        // Leaves the loop instead of returning, so that the unlock below still runs.
        if (status != SURFADDR_OK) break;

        CmaskAddrIn cin = {};
        cin.size = sizeof(cin);
        cin.x = hout.x;
        cin.y = hout.y;
        cin.pitch = surface.Pitch;
        cin.height = surface.PaddedHeight;
        cin.numSlices = 1;
#ifndef BLTLIB_CLIENT_ORRINMGR
        cin.pTileInfo = &tile;
#endif
        SurfAddrCmaskAddrOut cout = {};
        cout.size = sizeof(cout);
        status = dSurfAddrCmaskAddrFromCoord(lib, &cin, &cout);
        if (status != SURFADDR_OK) break;

        // n counts CMASK nibbles: two per byte.
        const uint64_t n = cout.addr * 2 + ((cout.bitPosition >> 2) & 1);
        ElemCoordIn ein = {};
        ein.size = sizeof(ein);
        // Clearing the low bit gives the start of the 16-bit element. For byte 7 with bit position
        // 4, n is 15 and the address 6; the nibble's place in the element, 3, is kept separately
        // in n & 3.
        ein.addr = family8Form ? (n >> 1) & ~1ull : cout.addr;
        ein.bitPosition = family8Form ? 0 : cout.bitPosition;
        ein.bitsPerElement = 16;
        ein.pitch = view1.Pitch;
        ein.height = view1.Height;
        ein.numSlices = 1;
        ein.numSamples = 1;
        ein.numFrags = 1;
        ein.tileMode = 2;
        // The newer library reads given tiling parameters as the bank count; the view has none.
        ein.pTileInfo = family8Form ? nullptr : &tile;
        SurfAddrElemCoordOut eout = {};
        eout.size = sizeof(eout);
        status = dSurfAddrElemCoordFromAddr(lib, &ein, &eout);
        if (status != SURFADDR_OK) break;

        // Bits 0 to 15 hold the element's x, 16 and 17 the nibble within it, 18 to 31 its y. For x
        // 9, y 5 and nibble 3 the entry is 0x00170009. Only 14 bits of y fit.
        table[i] = ((uint32_t)(n & 3) | eout.y << 2) << 16 | (eout.x & 0xFFFF);
    }
    // Reached on success and failure alike. After a failure the table is filled only in part, and
    // dBltCreateLookupView releases it on the returned status.
    device.Unlock(entry.Desc.Allocation);
    return status;
}
