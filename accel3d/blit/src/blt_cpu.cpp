// The CPU paths: the work done through the client's locks and the format table's routines, for
// requests the hardware layers cannot hand to the GPU.
#include "blt_cpu.h"
#include <cmath>
#include <cstring>
#include "blt_device.h"
#include "blt_layout_common.h"
#include "blt_ops.h"
#ifdef BLTLIB_CLIENT_ORRINMGR
#include "addrlib/surfaddr_rev2.h"
#else
#include "addrlib/surfaddr.h"
#endif

namespace {

// Flags of the copy engine below, numbered apart from the request flags: request bit 7 of a copy
// means sRGB decode, while bit 7 here means encode. The entry points translate them one by one.
constexpr uint32_t kOpBilinear = 1u << 15;
constexpr uint32_t kOpSrgbEncode = 1u << 7;
constexpr uint32_t kOpSrgbDecode = 1u << 8;

// One locked surface: its CPU base and how to find an element in it.
class CpuSurface {
public:
    // Keeps a reference to the descriptor, not a copy, so the descriptor must outlive this object.
    // A missing allocation or a failed lock leaves m_locked null, and callers must test Locked()
    // before they ask for an element.
    CpuSurface(BltDevice* device, const BltSurfaceDesc& desc, uint32_t offsetLow) : m_device(device), m_desc(desc) {
        const BltFormatEntry* e = device->FormatTable->FormatEntry(desc.Format, 0);
        m_bits = e ? e->BitsPerElement : 0;
        m_locked = desc.Allocation ? static_cast<uint8_t*>(device->Lock(desc.Allocation)) : nullptr;
        // The lock answers the allocation's address less the low word of its GPU address, so this
        // sum is the CPU address of the surface's first byte.
        if (m_locked) m_base = m_locked + desc.GpuAddress.Low + offsetLow;
    }
    // Gives back just a lock that was obtained, so an early return in a caller needs no cleanup of
    // its own.
    ~CpuSurface() {
        if (m_locked) m_device->Unlock(m_desc.Allocation);
    }
    CpuSurface(const CpuSurface&) = delete;
    CpuSurface& operator=(const CpuSurface&) = delete;

    bool Locked() const { return m_locked != nullptr; }
    const BltSurfaceDesc& Desc() const { return m_desc; }
    // Rounds down, so a 1-bit format gives 0; RunRect reads that as "no whole bytes to copy".
    uint32_t ElementBytes() const { return m_bits / 8; }

    // Prepares tiled addressing; 0, or 4 when the surface cannot be addressed here.
    uint32_t Prepare() {
        if (m_bits == 0) return BLT_UNSUPPORTED;
        // Tile modes 0 and 1 are addressed by plain arithmetic in Element, so they need neither
        // the address library nor a whole-byte element.
        if (m_desc.TileMode <= 1) return BLT_OK;
        // The tiled branch of Element yields a byte address and leaves the bit index at 0, so
        // elements smaller than a byte cannot be reached in a tiled surface.
        if (m_bits < 8) return BLT_UNSUPPORTED;
        void* lib = m_device->AddrLibHandle;
        if (lib == nullptr) return BLT_UNSUPPORTED;
#ifdef BLTLIB_CLIENT_ORRINMGR
        // The later revision converts the five parameters into its tile word and splits that.
        m_tile = BltTileCodesOf<SurfAddrTileInfoRev2>(m_desc);
        // Input and output name the same structure, so the conversion happens in place. If it
        // fails, the tile information is zeroed, and the swizzle split then runs on the zeroed
        // values.
        SurfAddrTileInfoInRev2 tin = {sizeof(tin), 1, &m_tile};
        SurfAddrTileInfoOutRev2 tout = {sizeof(tout), &m_tile};
        if (dSurfAddrTileInfo(lib, &tin, &tout) != SURFADDR_OK) m_tile = {};
        SurfAddrSplitSwizzleInRev2 sin = {sizeof(sin), m_desc.BaseTileSwizzle, &m_tile};
        SurfAddrSplitSwizzleOut sout = {sizeof(sout), 0, 0};
        if (dSurfAddrSplitSwizzle(lib, &sin, &sout) == SURFADDR_OK) {
            m_bankSwizzle = sout.bankSwizzle;
            m_pipeSwizzle = sout.pipeSwizzle;
        }
        return BLT_OK;
#else
        // The descriptor's codes go through a temporary, and m_tile receives the converted form
        // that the swizzle split and every later Element call use.
        SurfAddrTileInfo codes = BltTileCodesOf<SurfAddrTileInfo>(m_desc);
        SurfAddrTileInfoIn tin = {sizeof(tin), 1, &codes, -1};
        SurfAddrTileInfoOut tout = {sizeof(tout), &m_tile};
        if (dSurfAddrTileInfo(lib, &tin, &tout) != SURFADDR_OK) m_tile = {};
        SurfAddrSplitSwizzleIn sin = {sizeof(sin), m_desc.BaseTileSwizzle, &m_tile, -1};
        SurfAddrSplitSwizzleOut sout = {sizeof(sout), 0, 0};
        // The base swizzle is split once here because Element passes the bank and pipe parts
        // separately for each pixel; both stay 0 if the split fails.
        if (dSurfAddrSplitSwizzle(lib, &sin, &sout) == SURFADDR_OK) {
            m_bankSwizzle = sout.bankSwizzle;
            m_pipeSwizzle = sout.pipeSwizzle;
        }
        return BLT_OK;
#endif
    }

    // The element's byte address and the bit index within it (1-bit formats), or null.
    uint8_t* Element(uint32_t x, uint32_t y, uint32_t z, uint32_t* bitIndex) {
        *bitIndex = 0;
        if (m_desc.TileMode <= 1) {
            // Counts in bits and in 64-bit arithmetic, so that sub-byte formats work and large
            // surfaces do not wrap. With 1-bit elements and a pitch of 64, element (10, 1) is bit
            // 74, which is byte 9, bit 2.
            const uint64_t bit = ((uint64_t)z * m_desc.PaddedHeight * m_desc.Pitch + (uint64_t)y * m_desc.Pitch + x) * m_bits;
            *bitIndex = (uint32_t)(bit % 8);
            return m_base + bit / 8;
        }
#ifdef BLTLIB_CLIENT_ORRINMGR
        SurfAddrElemAddrInRev2 in = {};
#else
        SurfAddrElemAddrIn in = {};
#endif
        in.size = sizeof(in);
        in.x = x;
        in.y = y;
        in.slice = z;
        in.bitsPerElement = m_bits;
        in.pitch = m_desc.Pitch;
        in.height = m_desc.PaddedHeight;
        // A depth of 0 counts as one slice.
        in.numSlices = m_desc.Depth ? m_desc.Depth : 1;
        in.numSamples = 1;
        in.numFrags = 1;
        in.tileMode = m_desc.TileMode;
        in.isDepth = m_desc.IsDepth;
        in.pipeSwizzle = m_pipeSwizzle;
        in.bankSwizzle = m_bankSwizzle;
        in.pTileInfo = &m_tile;
        SurfAddrElemAddrOut out = {};
        out.size = sizeof(out);
        // The library answers an offset from the surface start, so m_base, which already includes
        // the request's own offset, is added to it.
        if (dSurfAddrElemAddrFromCoord(m_device->AddrLibHandle, &in, &out) != SURFADDR_OK) return nullptr;
        return m_base + out.addr;
    }

private:
    BltDevice* m_device;
    const BltSurfaceDesc& m_desc;
    uint32_t m_bits = 0;
    uint8_t* m_locked = nullptr;
    uint8_t* m_base = nullptr;
#ifdef BLTLIB_CLIENT_ORRINMGR
    SurfAddrTileInfoRev2 m_tile = {};
#else
    SurfAddrTileInfo m_tile = {};
#endif
    uint32_t m_bankSwizzle = 0, m_pipeSwizzle = 0;
};

// Right and bottom are exclusive, so a rectangle may end exactly at the width or height, and an
// empty one passes. Passing this check is what makes the casts to unsigned in RunRect valid. The
// 64-bit casts keep the comparison signed.
bool RectInside(const BltRect& r, const BltSurfaceDesc& d) {
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && (int64_t)r.right <= d.Width &&
           (int64_t)r.bottom <= d.Height;
}

struct CopyPass {
    CpuSurface* src;  // null for a fill
    CpuSurface* dst;
    // Four channel values as raw bits, used when src is null.
    const uint32_t* fill;
    uint32_t opFlags;
    uint32_t writeMask;
};

uint32_t Fetch(const BltFormatTable& table, CpuSurface& s, uint32_t x, uint32_t y, uint32_t z, uint32_t decode, float* c) {
    uint32_t bit;
    const uint8_t* e = s.Element(x, y, z, &bit);
    if (e == nullptr) return BLT_INVALID;
    return table.UnpackPixel(s.Desc().Format, e, bit, c, decode);
}

// Takes normalized coordinates and reads the descriptor's current slice. Without the bilinear flag
// the scaled coordinate is cut down to one texel; with it, four neighbours are read and blended.
uint32_t Sample(const BltFormatTable& table, CpuSurface& s, float u, float v, uint32_t opFlags, float* c) {
    const BltSurfaceDesc& d = s.Desc();
    const uint32_t decode = (opFlags & kOpSrgbDecode) ? 1 : 0;
    const uint32_t lastX = d.Width ? d.Width - 1 : 0, lastY = d.Height ? d.Height - 1 : 0;
    auto limit = [](float f, uint32_t last) -> uint32_t {
        // Written as a negated test so that NaN gives 0 as negative values do, because converting
        // either to unsigned would be undefined. The upper clamp repeats the last texel at the
        // edge.
        if (!(f > 0.0f)) return 0;
        return f >= (float)last ? last : (uint32_t)f;
    };
    const float cx = (float)d.Width * u, cy = (float)d.Height * v;
    if (!(opFlags & kOpBilinear)) return Fetch(table, s, limit(cx, lastX), limit(cy, lastY), d.SliceIndex, decode, c);
    const float i = std::floor(cx), j = std::floor(cy);
    const float fx = std::fabs(cx - i), fy = std::fabs(cy - j);
    const uint32_t x0 = limit(i, lastX), x1 = limit(i + 1.0f, lastX), y0 = limit(j, lastY), y1 = limit(j + 1.0f, lastY);
    const uint32_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    // The weights follow the order of xs and ys and add up to 1: fx 0.25 and fy 0.5 give 0.375,
    // 0.125, 0.375 and 0.125.
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), fy * (1 - fx), fx * fy};
    for (uint32_t k = 0; k < 4; ++k) c[k] = 0.0f;
    for (uint32_t n = 0; n < 4; ++n) {
        float t[4];
        const uint32_t status = Fetch(table, s, xs[n], ys[n], d.SliceIndex, decode, t);
        if (status != BLT_OK) return status;
        for (uint32_t k = 0; k < 4; ++k) c[k] += w[n] * t[k];
    }
    return BLT_OK;
}

// One rectangle pair through the copy engine; stops at the first pixel that fails.
uint32_t RunRect(const BltFormatTable& table, const CopyPass& p, const BltRect& sr, const BltRect& dr) {
    CpuSurface& dst = *p.dst;
    const BltSurfaceDesc& dd = dst.Desc();
    const bool sameSize = p.src && sr.right - sr.left == dr.right - dr.left && sr.bottom - sr.top == dr.bottom - dr.top;
    // Equal size and format with all channels written and no sRGB conversion lets the element
    // bytes be copied unchanged, which avoids a round trip through float. The bilinear flag does
    // not matter in this case. Formats under 8 bits go through unpack and pack, since they need
    // the bit index.
    const bool raw = sameSize && p.src->Desc().Format == dd.Format && p.writeMask == 15 &&
                     !(p.opFlags & (kOpSrgbEncode | kOpSrgbDecode)) && dst.ElementBytes() != 0;
    const uint32_t encode = (p.opFlags & kOpSrgbEncode) ? 1 : 0;
    for (int32_t y = dr.top; y < dr.bottom; ++y) {
        for (int32_t x = dr.left; x < dr.right; ++x) {
            uint32_t bit;
            uint8_t* out = dst.Element((uint32_t)x, (uint32_t)y, dd.SliceIndex, &bit);
            if (out == nullptr) return BLT_INVALID;
            if (raw) {
                uint32_t sbit;
                const uint8_t* in = p.src->Element((uint32_t)(x - dr.left + sr.left), (uint32_t)(y - dr.top + sr.top),
                                                   p.src->Desc().SliceIndex, &sbit);
                if (in == nullptr) return BLT_INVALID;
                std::memcpy(out, in, dst.ElementBytes());
                continue;
            }
            float c[4];
            if (p.src) {
                const BltSurfaceDesc& sd = p.src->Desc();
                const float w = (float)sd.Width, h = (float)sd.Height;
                // The loops run just for a non-empty destination, so these divisions never see a
                // zero extent.
                const float t = (float)(x - dr.left) / (float)(dr.right - dr.left);
                const float s = (float)(y - dr.top) / (float)(dr.bottom - dr.top);
                // Interpolates between the source edges and adds half a texel. Source columns 0 to
                // 4 of a surface 8 wide, drawn onto 2 columns: x = 1 gives t 0.5 and u 0.25 +
                // 0.0625, which scales back to 2.5, so point sampling reads column 2.
                const float u = (sr.left / w) * (1 - t) + t * (sr.right / w) + 0.5f / w;
                const float v = (sr.top / h) * (1 - s) + s * (sr.bottom / h) + 0.5f / h;
                const uint32_t status = Sample(table, *p.src, u, v, p.opFlags, c);
                if (status != BLT_OK) return status;
            } else {
                // The fill words are already float bits, so they are copied as bits and not
                // converted.
                std::memcpy(c, p.fill, sizeof(c));
            }
            const uint32_t status = table.PackPixel(dd.Format, c, bit, out, p.writeMask, encode);
            if (status != BLT_OK) return status;
        }
    }
    return BLT_OK;
}

// Fills the rectangles of one surface with a colour; locks, checks and unlocks.
uint32_t FillSurface(BltContext* context, const BltSurfaceDesc& desc, const BltRect* rects, uint32_t count,
                     const uint32_t* color, uint32_t opFlags, uint32_t writeMask) {
    // The whole list is checked before the lock, so one bad rectangle rejects the request with
    // nothing written.
    for (uint32_t i = 0; i < count; ++i)
        if (!RectInside(rects[i], desc)) return BLT_INVALID;
    CpuSurface dst(context->Device, desc, 0);
    if (!dst.Locked()) return BLT_INVALID;
    uint32_t status = dst.Prepare();
    const CopyPass pass = {nullptr, &dst, color, opFlags, writeMask};
    // A failed Prepare skips the loop and its status is returned. The rectangle is passed twice,
    // but a fill ignores the source one.
    for (uint32_t i = 0; i < count && status == BLT_OK; ++i)
        status = RunRect(*context->Device->FormatTable, pass, rects[i], rects[i]);
    return status;
}

// The bits of a float as a word, for the fill words that RunRect copies back into floats.
uint32_t FloatWord(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

}  // namespace

uint32_t dBltCpuCopy(BltContext* context, BltCopyDesc* request) {
    request->RectsNotDone = 0;
    // Requests with any of these flags, multisampling, clipping, a pattern or an option are turned
    // down before anything is locked, so the caller can still send them elsewhere.
    constexpr uint32_t kRefused = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 8) | (1u << 11) |
                                  (1u << 12) | (1u << 13) | (1u << 14);
    const BltSurfaceDesc& sd = request->Src;
    const BltSurfaceDesc& dd = request->Dst;
    if (sd.SampleCount > 1 || dd.SampleCount > 1 || (request->Flags & kRefused) || request->ClipCount ||
        request->Pattern.PatternMode || request->Option)
        return BLT_UNSUPPORTED;
    uint32_t opFlags = 0;
    if (request->Flags & (1u << 5)) opFlags |= kOpBilinear;
    if (request->Flags & (1u << 1)) opFlags |= kOpSrgbEncode;
    if (request->Flags & (1u << 7)) opFlags |= kOpSrgbDecode;
    const uint32_t count = ulBltCount(request->RectCount);
    if (request->SrcRects == nullptr || request->DstRects == nullptr) return BLT_INVALID;
    for (uint32_t i = 0; i < count; ++i)
        if (!RectInside(request->SrcRects[i], sd) || !RectInside(request->DstRects[i], dd)) return BLT_INVALID;
    // Tested after validation, so a malformed request still fails even when it would write
    // nothing.
    if (request->WriteMask == 0) return BLT_OK;  // no channel to write on this path

    // Each surface takes its own lock, also when both name the same allocation, and each
    // destructor releases its own.
    CpuSurface src(context->Device, sd, request->SrcOffset.Low);
    CpuSurface dst(context->Device, dd, request->DstOffset.Low);
    if (!src.Locked() || !dst.Locked()) return BLT_INVALID;
    uint32_t status = src.Prepare();
    if (status == BLT_OK) status = dst.Prepare();
    const CopyPass pass = {&src, &dst, nullptr, opFlags, request->WriteMask};
    // Stops at the first rectangle that fails; the pixels written before it stay written.
    for (uint32_t i = 0; i < count && status == BLT_OK; ++i)
        status = RunRect(*context->Device->FormatTable, pass, request->SrcRects[i], request->DstRects[i]);
    return status;
}

uint32_t dBltCpuFill(BltContext* context, BltFillDesc* request) {
    request->RectsNotDone = 0;
    const uint32_t f = request->Flags;
    const bool colour = f & BLT_FILL_COLOR, depth = f & BLT_FILL_DEPTH, stencil = f & BLT_FILL_STENCIL;
    if ((f & 0x7) || (f & (1u << 11)) || request->ClipCount || request->Rotation || request->Pattern.PatternMode ||
        request->Option)
        return BLT_UNSUPPORTED;
    if ((colour && request->Color.SampleCount > 1) || ((depth || stencil) && request->Depth.SampleCount > 1))
        return BLT_UNSUPPORTED;
    const uint32_t count = ulBltCount(request->RectCount);
    if (request->Rects == nullptr) return BLT_INVALID;
    const uint32_t mask = ulBltWriteMask(request->WriteMask);
    uint32_t status = BLT_OK;
    if (colour) {
        const uint32_t opFlags = (f & (1u << 7)) ? kOpSrgbEncode : 0;
        // Colour goes first and a failure ends the request, so depth and stencil are then
        // untouched. In the other direction, a later depth failure leaves the colour fill in
        // place.
        status = FillSurface(context, request->Color, request->Rects, count, request->FillColor, opFlags, mask);
        if (status != BLT_OK) return status;
    }
    if (!depth && !stencil) return BLT_OK;
    const uint32_t depthBits = FloatWord(request->DepthValue);
    // The pack routine takes channels as floats, so stencil 5 is passed as the bits of 5.0f even
    // though the target holds integers.
    const uint32_t stencilBits = FloatWord((float)request->StencilValue);
    const BltSurfaceDesc& ds = request->Depth;
    // With no second allocation, depth and stencil are channels 0 and 1 of one surface. Clearing a
    // mask bit preserves the half that was not asked for: mask 15 with depth alone becomes 13.
    if (ds.AuxAllocation == nullptr) {
        const uint32_t words[4] = {depthBits, stencilBits, 0, 0};
        uint32_t m = mask;
        if (!depth) m &= ~1u;
        if (!stencil) m &= ~2u;
        return FillSurface(context, ds, request->Rects, count, words, 0, m);
    }
    if (depth) {
        // With separate planes, the depth plane is filled through a copy of the descriptor whose
        // combined format is replaced by a single-channel one. The write mask is then fixed at
        // channel 0, whatever the request's mask says.
        BltSurfaceDesc plane = ds;
        if (plane.Format == BLT_FMT_D32F_S8 || plane.Format == BLT_FMT_D32F_S8_PACKED) plane.Format = BLT_FMT_R32_FLOAT_DEPTH;
        const uint32_t words[4] = {depthBits, 0, 0, 0};
        status = FillSurface(context, plane, request->Rects, count, words, 0, 1);
        if (status != BLT_OK) return status;
    }
    if (stencil) {
        // The stencil plane shares the size and pitch of the depth descriptor but has its own
        // allocation, address, swizzle and first tiling parameter. All four must be swapped
        // together, or the pixels would be addressed with the depth plane's layout.
        BltSurfaceDesc plane = ds;
        plane.Allocation = ds.AuxAllocation;
        plane.GpuAddress = ds.AuxAddress;
        plane.BaseTileSwizzle = ds.AuxTileSwizzle;
        plane.TilingParams[0] = ds.TilingParams[1];
        plane.Format = BLT_FMT_R8_UINT;
        const uint32_t words[4] = {stencilBits, 0, 0, 0};
        status = FillSurface(context, plane, request->Rects, count, words, 0, 1);
    }
    return status;
}

uint32_t dBltCpuFillMetadata(BltContext* context, BltMetadataFillRequest* request) {
    request->CountNotDone = 0;
    BltDevice* device = context->Device;
    uint8_t* locked = request->Allocation ? static_cast<uint8_t*>(device->Lock(request->Allocation)) : nullptr;
    if (locked == nullptr) return BLT_INVALID;
    uint8_t* p = locked + request->GpuAddress.Low;
    // This flag also changes the unit of Count: a count of 16 covers 64 bytes when it is set, and
    // 16 bytes of the value's low byte otherwise.
    if (request->Flags & (1u << 2)) {
        for (uint32_t i = 0; i < request->Count; ++i) std::memcpy(p + 4 * (size_t)i, &request->Value, 4);
    } else {
        std::memset(p, (int)(request->Value & 0xFF), request->Count);
    }
    device->Unlock(request->Allocation);
    return BLT_OK;
}

uint32_t dBltCpuBufferCopy(BltContext* context, BltBufferCopyRequest* request) {
    request->BytesNotDone = 0;
    BltDevice* device = context->Device;
    uint8_t* src = request->SrcAllocation ? static_cast<uint8_t*>(device->Lock(request->SrcAllocation)) : nullptr;
    uint8_t* dst = request->DstAllocation ? static_cast<uint8_t*>(device->Lock(request->DstAllocation)) : nullptr;
    // Both ranges may lie in one allocation and overlap, which memmove permits and memcpy does
    // not.
    if (src && dst) std::memmove(dst + request->DstAddress.Low, src + request->SrcAddress.Low, request->Size);
    // Either lock may have failed alone, so each one is released on its own condition.
    if (src) device->Unlock(request->SrcAllocation);
    if (dst) device->Unlock(request->DstAllocation);
    return src && dst ? BLT_OK : BLT_INVALID;
}

// Turns the transfer into an unscaled copy of the source's full extent at the slice each
// descriptor names. It accepts equal non-depth formats with at most one tiled side.
uint32_t dBltCpuTransfer(BltContext* context, const BltTransferRequest* request) {
    const BltSurfaceDesc& s = request->Src;
    const BltSurfaceDesc& d = request->Dst;
    if (s.SampleCount > 1 || d.SampleCount > 1 || request->Engine == 1 || s.Format != d.Format || s.IsDepth ||
        d.IsDepth || (s.TileMode > 1 && d.TileMode > 1))
        return BLT_UNSUPPORTED;
    BltCopyDesc copy;
    // Zeroed flags, clip count, pattern and option are what let this request pass the refusal test
    // in dBltCpuCopy.
    std::memset(&copy, 0, sizeof(copy));
    copy.Src = s;
    copy.Dst = d;
    // The source size serves for both sides, so a destination smaller than the source fails the
    // bounds check with BLT_INVALID.
    const BltRect rect = {0, 0, (int32_t)s.Width, (int32_t)s.Height};
    copy.RectCount = 1;
    copy.SrcRects = copy.DstRects = &rect;
    copy.WriteMask = 15;
    return dBltCpuCopy(context, &copy);
}
