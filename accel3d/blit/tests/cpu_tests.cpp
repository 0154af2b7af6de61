// The CPU paths over host memory: the fake's lock answers the allocation handle itself, so a
// descriptor's allocation is the host buffer and its GPU address 0.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "addrlib_test_support.h"
#include "blt_test_support.h"

namespace {

// Runs the library's copy, transfer, fill, metadata-fill and buffer-copy calls over host vectors
// and compares the bytes they leave behind. The fixture makes the fake client answer a lock with
// the allocation handle itself, so a vector's data pointer serves as the allocation and the result
// is read straight from the vector. Contents are written after Linear has built a descriptor,
// because Linear sizes and zeroes the vector. After the body of each test the locks and unlocks
// must be equal in number, which holds the refused calls to the same rule as the successful ones.
class BltCpu : public BltOps {
protected:
    void SetUp() override {
        BltOps::SetUp();
        // With this off a lock answers the fake's own lockMemory, and the vectors would never be
        // touched.
        client.lockAnswersAllocation = true;
    }
    void TearDown() override {
        EXPECT_EQ(client.locks.size(), client.unlocks.size()) << "every lock is undone";
        BltOps::TearDown();
    }
    // Rows are packed without padding, so pixel (x, y) starts at byte (y * w + x) * bytes. The
    // descriptor keeps the raw data pointer: the vector must outlive it and must not grow
    // afterwards.
    static BltSurfaceDesc Linear(std::vector<uint8_t>& memory, uint32_t format, uint32_t w, uint32_t h, uint32_t bytes) {
        memory.assign((size_t)w * h * bytes, 0);
        BltSurfaceDesc d = Surface(format, w, h, 0);
        d.TileMode = 1;
        d.Allocation = memory.data();
        return d;
    }
    // The rectangles are kept by pointer and must outlive the call. RectsNotDone starts at 9 so
    // that a call which never writes the field cannot pass for one that reports 0.
    BltCopyDesc Copy(const BltSurfaceDesc& src, const BltSurfaceDesc& dst, const BltRect* s, const BltRect* d) {
        BltCopyDesc c = {};
        c.Flags = BLT_COPY_CPU;
        c.Src = src;
        c.Dst = dst;
        c.SrcRects = s;
        c.DstRects = d;
        c.WriteMask = 15;
        c.RectsNotDone = 9;
        return c;
    }
};

TEST_F(BltCpu, MagnifyingCopySamplesAtTexelCentresAndClampsTheLastColumn) {
    std::vector<uint8_t> a, b;
    BltSurfaceDesc src = Linear(a, 50, 2, 2, 1), dst = Linear(b, 50, 4, 4, 1);
    // Replaces the zeroes with the same number of bytes, so the pointer in src stays good.
    a = {10, 20, 30, 40};
    const BltRect s = {0, 0, 2, 2}, d = {0, 0, 4, 4};
    BltCopyDesc c = Copy(src, dst, &s, &d);
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(c.RectsNotDone, 0u);
    // Both axes pick source indices 0, 1, 1, 1. That fits a position of x * 2/4 + 0.5, which gives
    // 0.5, 1.0, 1.5 and 2.0: the whole parts are 0, 1, 1 and 2, and the last is clamped to 1.
    const std::vector<uint8_t> expect = {10, 20, 20, 20, 30, 40, 40, 40, 30, 40, 40, 40, 30, 40, 40, 40};
    EXPECT_EQ(b, expect);

    // Bilinear: the first texel centre of a 2 x 1 to 4 x 1 copy lies half way between the texels.
    std::vector<uint8_t> e, f;
    BltSurfaceDesc row = Linear(e, 50, 2, 1, 1), wide = Linear(f, 50, 4, 1, 1);
    e = {0, 200};
    const BltRect rs = {0, 0, 2, 1}, rd = {0, 0, 4, 1};
    c = Copy(row, wide, &rs, &rd);
    c.Flags |= 1u << 5;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    // Position 0.5 weighs 0 and 200 equally and gives 100, where the unfiltered copy would give 0.
    // The last column reaches 2.0, past the last texel, and so stays at 200.
    EXPECT_EQ(f[0], 100);
    EXPECT_EQ(f[3], 200);
}

TEST_F(BltCpu, SameFormatCopiesAreByteCopiesAndMasksLimitTheRest) {
    std::vector<uint8_t> a, b;
    BltSurfaceDesc src = Linear(a, 44, 4, 4, 2), dst = Linear(b, 44, 4, 4, 2);
    // The bytes 01 7E make the little-endian half float 0x7E01: exponent bits all set, mantissa
    // not zero.
    for (size_t i = 0; i < a.size(); i += 2) a[i] = 0x01, a[i + 1] = 0x7E;  // a NaN payload conversion would lose
    const BltRect r = {0, 0, 4, 4};
    BltCopyDesc c = Copy(src, dst, &r, &r);
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(a, b);

    std::vector<uint8_t> before = b;
    // The source is zeroed next while the destination still holds the first copy, so a write that
    // ignored the mask would show.
    c.WriteMask = 0;
    std::memset(a.data(), 0, a.size());
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(b, before) << "write mask 0 writes nothing";
}

TEST_F(BltCpu, RefusalsAndBadRectanglesWriteNothing) {
    std::vector<uint8_t> a, b;
    BltSurfaceDesc src = Linear(a, 25, 4, 4, 4), dst = Linear(b, 25, 4, 4, 4);
    // With the source all 0xAB and the destination all 0, the one loop after the five refused
    // copies catches a write by any of them.
    std::memset(a.data(), 0xAB, a.size());
    // The right edge at 6 lies two columns beyond the 4-wide surface.
    const BltRect inside = {0, 0, 4, 4}, outside = {2, 2, 6, 4};
    BltCopyDesc c = Copy(src, dst, &inside, &outside);
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_INVALID);
    // The refusal still replaces the 9, so a count of 0 does not prove that the rectangle was
    // copied; the status has to be read as well.
    EXPECT_EQ(c.RectsNotDone, 0u);
    // Each case starts from a fresh record, so the one field changed after it accounts for the
    // status.
    c = Copy(src, dst, &inside, &inside);
    c.Src.SampleCount = 2;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_UNSUPPORTED);
    c = Copy(src, dst, &inside, &inside);
    c.ClipCount = 1;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_UNSUPPORTED);
    c = Copy(src, dst, &inside, &inside);
    c.Src.Allocation = nullptr;  // the lock gives null
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_INVALID);
    // A format without an unpack routine stops at the first pixel.
    c = Copy(src, dst, &inside, &inside);
    c.Src.Format = 21;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_UNSUPPORTED);
    for (uint8_t v : b) ASSERT_EQ(v, 0);

    BltTransferRequest t = {};
    t.Flags = 1;
    t.Src = src;
    t.Dst = dst;
    t.Src.TileMode = t.Dst.TileMode = 4;
    EXPECT_EQ(dBltLibTransfer(context, &t), BLT_UNSUPPORTED) << "two tiled surfaces";
    t.Src.TileMode = t.Dst.TileMode = 1;
    // No rectangle is given, and the whole surface moves: 4 x 4 x 4 = 64 bytes.
    EXPECT_EQ(dBltLibTransfer(context, &t), BLT_OK);
    EXPECT_EQ(a, b);
}

TEST_F(BltCpu, FillsWriteColourDepthAndStencilAsAsked) {
    std::vector<uint8_t> a;
    BltFillDesc f = {};
    f.Flags = BLT_FILL_CPU | BLT_FILL_COLOR;
    f.Color = Linear(a, 81, 4, 2, 4);
    // Right and bottom are exclusive: columns 1 and 2 of both rows are filled, which is px[1],
    // px[2], px[5] and px[6].
    const BltRect r = {1, 0, 3, 2};
    f.Rects = &r;
    const float colour[4] = {1.0f, 0.0f, 0.5f, 1.0f};
    std::memcpy(f.FillColor, colour, sizeof(colour));
    ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
    uint32_t px[8];
    std::memcpy(px, a.data(), sizeof(px));
    EXPECT_EQ(px[0], 0u);
    // The two channels at 1.0 become FF, 0.0 becomes 00, and 0.5 * 255 = 127.5 rounds up to 0x80.
    EXPECT_EQ(px[1], 0xFFFF0080u);
    EXPECT_EQ(px[6], 0xFFFF0080u);
    EXPECT_EQ(px[7], 0u);

    // Depth and stencil in one element: the stencil alone leaves the depth bits.
    std::vector<uint8_t> d;
    BltFillDesc z = {};
    z.Flags = BLT_FILL_CPU | BLT_FILL_STENCIL;
    z.Depth = Linear(d, 38, 2, 1, 4);
    std::memset(d.data(), 0x11, d.size());
    const BltRect zr = {0, 0, 2, 1};
    z.Rects = &zr;
    z.DepthValue = 1.0f;
    z.StencilValue = 0x42;
    ASSERT_EQ(dBltLibFill(context, &z), BLT_OK);
    uint32_t zw[2];
    std::memcpy(zw, d.data(), sizeof(zw));
    // Only the top byte takes 0x42. The low 24 bits keep 0x111111 although DepthValue is 1.0,
    // because the depth flag is not set.
    EXPECT_EQ(zw[0], 0x42111111u);
    EXPECT_EQ(zw[1], 0x42111111u);
    z.Rotation = 1;
    EXPECT_EQ(dBltLibFill(context, &z), BLT_UNSUPPORTED);

    // A separate stencil plane: the depth pass writes the 32-bit float depth, the stencil pass the
    // plane's bytes; each pass only when asked.
    std::vector<uint8_t> depthPlane, stencilPlane(4 * 2, 0x11);
    const float depthValue = 0.375f;
    uint32_t depthBits;
    std::memcpy(&depthBits, &depthValue, 4);
    for (uint32_t flags : {BLT_FILL_DEPTH, BLT_FILL_STENCIL, BLT_FILL_DEPTH | BLT_FILL_STENCIL}) {
        SCOPED_TRACE(flags);
        BltFillDesc s = {};
        s.Flags = BLT_FILL_CPU | flags;
        // Linear zeroes the depth plane again and the next line resets the stencil plane, so
        // nothing carries over from the previous flags.
        s.Depth = Linear(depthPlane, 15, 4, 2, 4);
        std::fill(stencilPlane.begin(), stencilPlane.end(), 0x11);
        s.Depth.AuxAllocation = stencilPlane.data();
        // Covers x = 1 and 2 of row 1 only, leaving untouched neighbours on every side that the
        // surface has.
        const BltRect sr = {1, 1, 3, 2};
        s.Rects = &sr;
        s.DepthValue = depthValue;
        s.StencilValue = 0x42;
        ASSERT_EQ(dBltLibFill(context, &s), BLT_OK);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                const bool inside = y == 1 && x >= 1 && x < 3;
                uint32_t word;
                std::memcpy(&word, depthPlane.data() + 4 * (4 * y + x), 4);
                EXPECT_EQ(word, inside && (flags & BLT_FILL_DEPTH) ? depthBits : 0u) << x << "," << y;
                EXPECT_EQ(stencilPlane[4 * y + x], inside && (flags & BLT_FILL_STENCIL) ? 0x42 : 0x11) << x << "," << y;
            }
    }
}

TEST_F(BltCpu, TiledFillLandsOnTheAddressLibrarysElements) {
    const SurfAddrHandle lib = CreateTestAddrLib();
    ASSERT_NE(lib, nullptr);
    // The test owns this library; the device only borrows the handle to place tiled elements.
    device->AddrLibHandle = lib;

    std::vector<uint8_t> memory(64 * 64 * 4, 0);
    BltFillDesc f = {};
    f.Flags = BLT_FILL_CPU | BLT_FILL_COLOR;
    f.Color = Surface(36, 64, 64, 0);
    f.Color.TileMode = 4;
    f.Color.Allocation = memory.data();
    const float value[4] = {7.0f, 0, 0, 0};
    std::memcpy(f.FillColor, value, sizeof(value));
    for (uint32_t x : {0u, 9u, 63u}) {
        for (uint32_t y : {0u, 5u, 40u}) {
            const BltRect r = {(int32_t)x, (int32_t)y, (int32_t)x + 1, (int32_t)y + 1};
            f.Rects = &r;
            std::fill(memory.begin(), memory.end(), 0);
            ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
            SurfAddrElemAddrIn in = {};
            in.size = sizeof(in);
            // These inputs must mirror f.Color (64 x 64, 32 bits, tile mode 4), or the address
            // would belong to another surface.
            in.x = x, in.y = y, in.bitsPerElement = 32, in.pitch = 64, in.height = 64, in.numSlices = 1;
            in.numSamples = 1, in.numFrags = 1, in.tileMode = 4;
            SurfAddrTileInfo tile = {};
            in.pTileInfo = &tile;
            SurfAddrElemAddrOut out = {};
            out.size = sizeof(out);
            ASSERT_EQ(dSurfAddrElemAddrFromCoord(lib, &in, &out), SURFADDR_OK);
            uint32_t word;
            std::memcpy(&word, memory.data() + out.addr, 4);
            EXPECT_EQ(word, 7u) << x << "," << y;
            size_t touched = 0;
            for (uint8_t b : memory) touched += b != 0;
            // The word 7 has a single non-zero byte, so a count of one means the 1 x 1 fill left
            // nothing non-zero elsewhere.
            EXPECT_EQ(touched, 1u);
        }
    }
    DestroyTestAddrLib(lib);
}

TEST_F(BltCpu, MetadataFillsAndBufferCopies) {
    std::vector<uint8_t> m(16, 0);
    BltMetadataFillRequest f = {};
    f.Flags = 1u << 3 | 1u << 2;
    f.Allocation = m.data();
    // The address acts as a byte offset into the host buffer and Count counts 32-bit words: 4 and
    // 2 cover bytes 4 to 11, words 1 and 2.
    f.GpuAddress.Set(4);
    f.Count = 2;
    f.Value = 0x11223344;
    f.CountNotDone = 5;
    ASSERT_EQ(dBltLibFillMetadata(context, &f), BLT_OK);
    EXPECT_EQ(f.CountNotDone, 0u);
    uint32_t w[4];
    std::memcpy(w, m.data(), 16);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0x11223344u);
    EXPECT_EQ(w[2], 0x11223344u);
    EXPECT_EQ(w[3], 0u);

    std::vector<uint8_t> dst(8, 0);
    BltBufferCopyRequest c = {};
    c.Flags = 1u << 2;
    c.SrcAllocation = m.data();
    // Offset 4 selects the word 0x11223344 written above, whose lowest byte, 0x44, comes first in
    // memory.
    c.SrcAddress.Set(4);
    c.DstAllocation = dst.data();
    c.Size = 4;
    ASSERT_EQ(dBltLibBufferCopy(context, &c), BLT_OK);
    EXPECT_EQ(dst[0], 0x44);
    c.DstAllocation = nullptr;
    EXPECT_EQ(dBltLibBufferCopy(context, &c), BLT_INVALID);
}

}  // namespace
