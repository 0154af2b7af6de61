// Computations shared by both families: the surface-info frame, padding, pixel order, linear
// addressing, metadata layouts, depth-stencil packing and the channel range test.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "addrlib_test_support.h"

namespace {

// Feeds tables of requests to libraries configured as family 6, or to the calculator's static
// functions, and compares the answers with values worked out beforehand. Tests on this fixture
// find a library of 2 pipes and 4 banks in lib6; those that need other pipe counts or chips create
// and delete their own. Inverse functions are checked by going from coordinates to an address and
// back, or by walking a layout and marking each block named. The allocation log g_addrLog is
// shared state: it has to be reset before a library is created, and its live count means something
// only once the last library is deleted.
class AddrLibCommon : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the creation so that the live count covers this test's library
        // alone; it also puts failAt back to -1, so no allocation is made to fail.
        g_addrLog = {};
        lib6 = CreateFamily6(2, 4);
        // A fatal failure in SetUp skips the test body, so the tests can use lib6 without checking
        // it; TearDown still runs, and deleting a null pointer does nothing.
        ASSERT_NE(lib6, nullptr);
    }
    void TearDown() override {
        // The library has to go first: its own memory counts as live until then, and the check for
        // leaks would fail.
        delete lib6;
        EXPECT_EQ(g_addrLog.live, 0);
    }
    SurfAddrCalc* lib6 = nullptr;
};

TEST_F(AddrLibCommon, BlockFormatRoundsToFourBeforeDividing) {
    // The bit count is passed as 0, so the element size has to come from the format. 5 x 5 pixels
    // round up to 8 x 8, which is 2 x 2 blocks of 64 bits; the pixel units are the block counts
    // times four.
    SurfAddrSurfaceIn in = SurfIn(0, 0, 5, 5);
    in.format = 49;
    SurfAddrSurfaceOut out{};
    ASSERT_EQ(lib6->SurfaceInfo(&in, &out), SURFADDR_OK);
    EXPECT_EQ(out.pitch, 2u);
    EXPECT_EQ(out.height, 2u);
    EXPECT_EQ(out.bitsPerElement, 64u);
    EXPECT_EQ(out.pixelPitch, 8u);
    EXPECT_EQ(out.pixelHeight, 8u);
}

TEST_F(AddrLibCommon, MipChainDimensions) {
    // Each level is the base shifted right by the mip number, at least 1, then rounded up to a
    // power of two. Mip 3 of 100 x 60 is 12 x 7, hence 16 x 8; mip 9 shifts to zero and becomes 1
    // x 1. Slices shrink the same way (8 >> 2 = 2) unless they are cube faces. Level 0 keeps 100 x
    // 60 unrounded, even with the chain flag set.
    struct Row {
        uint32_t width, height, slices, mip, flags, pitch, outHeight, depth;
    } rows[] = {
        {100, 60, 1, 3, SURFADDR_SF_MIP_CHAIN, 16, 8, 1},
        {100, 60, 8, 2, SURFADDR_SF_MIP_CHAIN, 32, 16, 2},
        {100, 60, 6, 2, SURFADDR_SF_MIP_CHAIN | SURFADDR_SF_CUBE, 32, 16, 8},  // cube faces keep their count, padded
        {100, 60, 1, 9, SURFADDR_SF_MIP_CHAIN, 1, 1, 1},
        {100, 60, 1, 0, SURFADDR_SF_MIP_CHAIN, 100, 60, 1},
    };
    for (const Row& r : rows) {
        SurfAddrSurfaceIn in = SurfIn(0, 32, r.width, r.height, r.slices, 1, r.flags);
        in.mipLevel = r.mip;
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(lib6->SurfaceInfo(&in, &out), SURFADDR_OK);
        EXPECT_EQ(out.pitch, r.pitch) << r.mip;
        EXPECT_EQ(out.height, r.outHeight) << r.mip;
        EXPECT_EQ(out.depth, r.depth) << r.mip;
    }
}

// The frame adjusts the dimensions and sets the three-component flag on the call's own record: later
// steps see them, the caller's record stays as given (callers reuse it for the next mip level), so a
// second call with the same record lays the same surface out.
TEST_F(AddrLibCommon, AdjustedInputReachesLaterStepsButNotTheCaller) {
    SurfAddrSurfaceIn in = SurfIn(1, 24, 40, 20, 1, 1, SURFADDR_SF_MIP_CHAIN);
    in.format = 44;  // 24-bit, three 8-bit components
    in.mipLevel = 1;
    const SurfAddrSurfaceIn given = in;
    SurfAddrSurfaceOut first{};
    ASSERT_EQ(lib6->SurfaceInfo(&in, &first), SURFADDR_OK);
    EXPECT_EQ(std::memcmp(&in, &given, sizeof in), 0);
    // Mip 1 of 40 x 20 is 20 x 10, rounded to 32 x 16, expanded to 96 x 16 elements of 8 bits; with the
    // three-component flag set above mip 0 the pixel units are not restored.
    EXPECT_EQ(first.bitsPerElement, 8u);
    EXPECT_EQ(first.pixelBits, 24u);
    // Only a lower bound is checked, because the alignment of mode 1 may widen the 96 elements
    // further.
    EXPECT_GE(first.pitch, 96u);
    EXPECT_EQ(first.pixelPitch, first.pitch);
    SurfAddrSurfaceOut second{};
    ASSERT_EQ(lib6->SurfaceInfo(&in, &second), SURFADDR_OK);
    EXPECT_EQ(second.pitch, first.pitch);
    EXPECT_EQ(second.height, first.height);
    EXPECT_EQ(second.surfSize, first.surfSize);
}

TEST_F(AddrLibCommon, ElementFormatsExpandAndRestore) {
    struct Row {
        uint32_t format, mode, width, bits, pitch, pixelPitch, pixelBits;
    } rows[] = {
        {26, 0, 10, 32, 10, 10, 32},
        {37, 0, 64, 8, 8, 64, 1},   // 1-bit formats are laid out as bytes of eight pixels
        {47, 0, 10, 32, 30, 10, 96},  // three-component: three 32-bit elements a pixel
        {50, 0, 16, 128, 4, 16, 128},
    };
    for (const Row& r : rows) {
        SurfAddrSurfaceIn in = SurfIn(r.mode, 0, r.width, 4);
        in.format = r.format;
        // The caller passes the bits of a whole pixel, and the layout answers in its own elements:
        // format 47 goes in as 96 bits and comes out as 32, with 10 pixels turned into 30
        // elements. At mip 0 the pixel pitch and pixel bits are restored to the caller's units.
        in.bitsPerElement = r.pixelBits;
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(lib6->SurfaceInfo(&in, &out), SURFADDR_OK) << r.format;
        EXPECT_EQ(out.bitsPerElement, r.bits) << r.format;
        EXPECT_EQ(out.pitch, r.pitch) << r.format;
        EXPECT_EQ(out.pixelPitch, r.pixelPitch) << r.format;
        EXPECT_EQ(out.pixelBits, r.pixelBits) << r.format;
    }
    SurfAddrSurfaceIn bad = SurfIn(0, 0, 8, 8);
    SurfAddrSurfaceOut out{};
    EXPECT_EQ(lib6->SurfaceInfo(&bad, &out), SURFADDR_INVALID) << "no format and no bits";
    bad.format = 60;
    EXPECT_EQ(lib6->SurfaceInfo(&bad, &out), SURFADDR_INVALID) << "unknown format";
}

TEST_F(AddrLibCommon, LastSliceOfAPaddedThickSurfaceCoversThePadding) {
    SurfAddrSurfaceIn in = SurfIn(3, 32, 64, 64, 3);
    in.slice = 2;
    SurfAddrSurfaceOut out{};
    ASSERT_EQ(lib6->SurfaceInfo(&in, &out), SURFADDR_OK);
    ASSERT_EQ(out.tileMode, 3u);
    ASSERT_EQ(out.depth, 4u);
    // Three slices are padded to four. Slice 2 is the last one asked for, so its size also takes
    // in padding slice 3, two quarters of the surface; slice 1 below gets a single quarter.
    EXPECT_EQ(out.sliceSize, static_cast<uint32_t>(out.surfSize / 4 * 2));
    in.slice = 1;
    ASSERT_EQ(lib6->SurfaceInfo(&in, &out), SURFADDR_OK);
    EXPECT_EQ(out.sliceSize, static_cast<uint32_t>(out.surfSize / 4));
    // Both fields hold the highest 8 x 8 tile index, not a count: a layout of 64 x 64 would give 7
    // for the row and 63 for the slice.
    EXPECT_EQ(out.pitchTileMax, out.pitch / 8 - 1);
    EXPECT_EQ(out.sliceTileMax, out.pitch * out.height / 64 - 1);
}

TEST_F(AddrLibCommon, StereoDoublesHeightAndSizeAndReportsTheRightEyeOffset) {
    SurfAddrSurfaceIn in = SurfIn(1, 32, 64, 30, 1, 1, SURFADDR_SF_STEREO);
    uint32_t eye[2] = {};
    SurfAddrSurfaceOut out{};
    // The caller owns the two words that receive the stereo answer. The first is the height of one
    // eye, 30 rows, and the second the byte offset of the right eye, 64 * 30 * 4 = 7680, which is
    // half of the doubled surface size.
    out.pStereo = eye;
    ASSERT_EQ(lib6->SurfaceInfo(&in, &out), SURFADDR_OK);
    EXPECT_EQ(eye[0], 30u);
    EXPECT_EQ(eye[1], 64u * 30 * 4);
    EXPECT_EQ(out.height, 60u);
    EXPECT_EQ(out.pixelHeight, 60u);
    EXPECT_EQ(out.surfSize, 2ull * 64 * 30 * 4);
}

TEST(AddrLibPixelIndex, OrderInsideAMicroTile) {
    // Each row sets a single coordinate bit, so the expected index is the weight of that bit in
    // the pixel order. At 8 bits and type 0, y = 1 weighs 16 but y = 2 weighs 8, so the order is
    // not plain interleaving. Mode 3 spans four slices and ignores z = 4, while modes 16 and 17
    // give it weight 256. Type 3 mixes z into the low bits: z = 1 weighs 4. 24-bit elements are
    // ordered like 32-bit ones.
    struct Row {
        uint32_t x, y, z, bits, mode, type, index;
    } rows[] = {
        {1, 0, 0, 8, 2, 0, 1},     {0, 1, 0, 8, 2, 0, 16},   {0, 2, 0, 8, 2, 0, 8},
        {0, 1, 0, 16, 2, 0, 8},    {4, 0, 0, 32, 2, 0, 8},   {0, 1, 0, 32, 2, 0, 4},
        {2, 0, 0, 64, 2, 0, 4},    {0, 1, 0, 64, 2, 0, 2},   {1, 0, 0, 128, 2, 0, 2},
        {0, 1, 0, 128, 2, 0, 1},   {4, 0, 0, 24, 2, 0, 8},   {2, 0, 0, 32, 2, 1, 4},
        {0, 4, 0, 8, 2, 2, 32},    {0, 0, 1, 32, 3, 0, 64},  {0, 0, 2, 32, 3, 0, 128},
        {0, 0, 4, 32, 16, 0, 256}, {0, 0, 4, 32, 3, 0, 0},   {0, 0, 1, 32, 3, 3, 4},
        {2, 0, 0, 32, 3, 3, 8},    {0, 0, 4, 32, 17, 3, 256},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SurfAddrCalc::PixelIndex(r.x, r.y, r.z, r.bits, r.mode, r.type), r.index)
            << r.x << "," << r.y << "," << r.z << " bits " << r.bits << " type " << r.type;
}

TEST(AddrLibLinear, AddressAndCoordinatesRoundTrip) {
    uint64_t addr;
    uint32_t bit;
    // Pitch 16, height 8 and 3 slices of 4-byte elements make 1536 bytes per sample, so samples
    // are the outermost dimension of a linear surface.
    SurfAddrCalc::LinearElemAddr(0, 0, 0, 1, 32, 16, 8, 3, &addr, &bit);
    EXPECT_EQ(addr, 3u * 8 * 16 * 4) << "sample 1 starts after all slices of sample 0";
    // Elements of 1 and 4 bits share byte addresses, so the bit position has to travel along with
    // the address. With a pitch of 9, rows of such elements also start in the middle of a byte,
    // and 24 bits covers an element size that is no power of two.
    const uint32_t bitsList[] = {1, 4, 8, 24, 32, 128};
    for (uint32_t bits : bitsList) {
        for (uint32_t s = 0; s < 2; ++s)
            for (uint32_t z = 0; z < 3; ++z)
                for (uint32_t y = 0; y < 5; ++y)
                    for (uint32_t x = 0; x < 9; ++x) {
                        SurfAddrCalc::LinearElemAddr(x, y, z, s, bits, 9, 5, 3, &addr, &bit);
                        SurfAddrMicroPos pos{};
                        SurfAddrCalc::LinearCoord(addr, bit, bits, 9, 5, 3, &pos);
                        ASSERT_EQ(pos.x, x);
                        ASSERT_EQ(pos.y, y);
                        ASSERT_EQ(pos.slice, z);
                        ASSERT_EQ(pos.sample, s);
                    }
    }
}

TEST(AddrLibPadding, DimensionsPaddedByLevel) {
    g_addrLog = {};
    SurfAddrCalc* pCalc = CreateFamily6(2, 4);
    ASSERT_NE(pCalc, nullptr);
    // The level says how many dimensions are padded: 1 the pitch, 2 the height as well, 3 also the
    // slices of a cube; level 0 pads pitch and height here too. A pitch of 13 aligned to 24 must
    // give 24, so masking with the alignment minus one would not do. With a depth alignment of 4,
    // five slices become eight even at level 1.
    struct Row {
        uint32_t mode, pa, ha, da, level;
        bool cube;
        uint32_t pitch, height, slices, outPitch, outHeight, outSlices;
    } rows[] = {
        {2, 8, 8, 1, 0, false, 13, 13, 3, 16, 16, 3},
        {2, 24, 8, 1, 0, false, 13, 13, 3, 24, 16, 3},   // pitch alignment not a power of two
        {2, 8, 8, 1, 1, false, 13, 13, 3, 16, 13, 3},    // level 1 pads the pitch only
        {2, 8, 8, 1, 3, true, 13, 13, 3, 16, 16, 4},     // cube slices to a power of two
        {2, 8, 8, 1, 2, true, 13, 13, 3, 16, 16, 3},
        {3, 8, 8, 4, 1, false, 13, 13, 5, 16, 13, 8},    // thick: depth alignment at every level
    };
    for (const Row& r : rows) {
        // PadDimensions changes the record in place, so each row starts from a fresh one.
        SurfAddrDims d{r.pitch, r.height, r.slices};
        pCalc->PadDimensions(r.mode, r.pa, r.ha, r.da, r.level, r.cube, false, &d);
        EXPECT_EQ(d.pitch, r.outPitch);
        EXPECT_EQ(d.height, r.outHeight);
        EXPECT_EQ(d.slices, r.outSlices);
    }
    delete pCalc;
}

TEST_F(AddrLibCommon, HtileLayouts) {
    // The element size is stated per 8 x 8 pixels: 32 bits for one 8 x 8 block, 64 for two of 4 x
    // 8 and 128 for four of 4 x 4. Pitch and height round up to whole macro tiles, so 100 x 100
    // becomes 256 x 256 with tiles of that size, and 128 x 112 with linear tiles of 128 x 16.
    struct Row {
        uint32_t pipes, blockW, blockH, isLinear, pitch, height, bits, macroW, macroH, outPitch, outHeight;
    } rows[] = {
        {2, 8, 8, 0, 100, 100, 32, 256, 256, 256, 256},
        {2, 4, 4, 0, 100, 100, 128, 128, 128, 128, 128},
        {2, 4, 8, 0, 100, 100, 64, 256, 128, 256, 128},
        {8, 4, 4, 0, 100, 100, 128, 256, 256, 256, 256},
        {2, 8, 8, 1, 100, 100, 32, 128, 16, 128, 112},
    };
    for (const Row& r : rows) {
        SurfAddrCalc* pCalc = CreateFamily6(r.pipes, 4);
        ASSERT_NE(pCalc, nullptr);
        SurfAddrHtileIn in = {36, r.pitch, r.height, 1, r.isLinear, r.blockW, r.blockH, nullptr, -1};
        SurfAddrHtileOut out{};
        ASSERT_EQ(dSurfAddrHtileInfo(pCalc, &in, &out), SURFADDR_OK);
        EXPECT_EQ(out.bitsPerElement, r.bits);
        EXPECT_EQ(out.macroWidth, r.macroW) << r.pipes << " " << r.blockW;
        EXPECT_EQ(out.macroHeight, r.macroH) << r.pipes << " " << r.blockW;
        EXPECT_EQ(out.pitch, r.outPitch);
        EXPECT_EQ(out.height, r.outHeight);
        EXPECT_EQ(out.htileBytes % (r.pipes * 2048), 0u);
        // For the first row, 256 * 256 * 32 / 64 / 8 = 4096 bytes, exactly 2 pipes * 2048. The
        // linear row needs just 896 bytes, so there the multiple-of-2048-per-pipe rule sets the
        // size.
        EXPECT_GE(out.htileBytes, uint64_t(out.pitch) * out.height * r.bits / 64 / 8);
        delete pCalc;
    }
}

TEST_F(AddrLibCommon, CmaskLayoutsAndTheBlockLimit) {
    struct Row {
        uint32_t pitch, height, status, blockMax;
    } rows[] = {
        {256, 256, 0, 3},
        {16384, 16384, 3, 4095},
        {128, 128, 0, 3},  // height grows until a slice fills whole pipe groups
    };
    for (const Row& r : rows) {
        SurfAddrCmaskIn in = {28, r.pitch, r.height, 2, 0, nullptr, -1};
        SurfAddrCmaskOut out{};
        // A layout over the block limit still fills its output: for 16384 x 16384 the status is 3,
        // yet blockMax is held at 4095 and the alignment, size and macro tile checks below apply
        // to that row as well. Hence an EXPECT and no early exit.
        EXPECT_EQ(dSurfAddrCmaskInfo(lib6, &in, &out), r.status) << r.pitch;
        EXPECT_EQ(out.blockMax, r.blockMax) << r.pitch;
        EXPECT_EQ(out.baseAlign, 2u * 256);
        EXPECT_EQ((out.cmaskBytes / 2) % out.baseAlign, 0u) << "slice bytes fill whole pipe groups";
        EXPECT_GE(out.pitch, r.pitch);
        EXPECT_NE(out.macroWidth, 0u);
    }
}

TEST_F(AddrLibCommon, MetadataAddressesOfTheOrigin) {
    // Zero coordinates must give byte 0, bit 0, and the HTILE request further down, whose address
    // stays zero from its initialiser, must give the first block.
    SurfAddrCmaskAddrIn in = {40, 0, 0, 0, 256, 256, 1, 0, nullptr, 0};
    SurfAddrCmaskAddrOut out{};
    ASSERT_EQ(dSurfAddrCmaskAddrFromCoord(lib6, &in, &out), SURFADDR_OK);
    EXPECT_EQ(out.addr, 0u);
    EXPECT_EQ(out.bitPosition, 0u);
    SurfAddrHtileCoordIn cin{};
    cin.size = 56;
    cin.pitch = 256;
    cin.height = 256;
    cin.numSlices = 1;
    cin.blockWidth = 8;
    cin.blockHeight = 8;
    SurfAddrHtileCoordOut cout{};
    ASSERT_EQ(dSurfAddrHtileCoordFromAddr(lib6, &cin, &cout), SURFADDR_OK);
    EXPECT_EQ(cout.x, 0u);
    EXPECT_EQ(cout.y, 0u);
    EXPECT_EQ(cout.slice, 0u);
}

// Family 6's pipe of a pixel, written out bit by bit.
uint32_t PipeOfPixel6(uint32_t x, uint32_t y, uint32_t pipes) {
    auto b = [](uint32_t v, uint32_t k) { return (v >> k) & 1; };
    if (pipes == 2) return b(x, 3) ^ b(y, 3);
    // The shift binds tighter than the OR, so the second term forms pipe bit 1. With 4 pipes,
    // pixel (16, 0) lies on pipe 1 and pixel (8, 0) on pipe 2. This is computed apart from the
    // library, so that the walk below has an independent answer to compare with.
    if (pipes == 4) return (b(x, 4) ^ b(y, 3)) | (b(x, 3) ^ b(y, 4)) << 1;
    if (pipes == 8) return (b(x, 5) ^ b(y, 3)) | (b(x, 4) ^ b(x, 5) ^ b(y, 4)) << 1 | (b(x, 3) ^ b(y, 5)) << 2;
    return 0;
}

// Each element of a tiled HTILE names one 8 x 8 block, no two elements the same one, and the block
// lies on the pipe that the element's address carries.
TEST_F(AddrLibCommon, HtileElementsNameEveryBlockOnceOnItsPipe) {
    const uint32_t pipeCounts[] = {1, 2, 4, 8};
    for (uint32_t pipes : pipeCounts) {
        SurfAddrCalc* pCalc = CreateFamily6(pipes, 4);
        ASSERT_NE(pCalc, nullptr);
        const uint32_t slices = 2;
        SurfAddrHtileIn info = {36, 256, 256, slices, 0, 8, 8, nullptr, -1};
        SurfAddrHtileOut layout{};
        ASSERT_EQ(dSurfAddrHtileInfo(pCalc, &info, &layout), SURFADDR_OK);
        const uint32_t across = layout.pitch / 8, down = layout.height / 8;
        std::vector<bool> seen(size_t(across) * down * slices, false);
        // The walk takes as many elements as the padded layout has blocks. With equal numbers on
        // both sides, no repeat and no block out of range together prove that every block is
        // named.
        for (uint64_t addr = 0; addr < uint64_t(seen.size()) * layout.bitsPerElement / 8;
             addr += layout.bitsPerElement / 8) {
            SurfAddrHtileCoordIn in{};
            in.size = 56;
            in.addr = addr;
            in.pitch = 256, in.height = 256, in.numSlices = slices;
            in.blockWidth = 8, in.blockHeight = 8;
            SurfAddrHtileCoordOut out{};
            ASSERT_EQ(dSurfAddrHtileCoordFromAddr(pCalc, &in, &out), SURFADDR_OK);
            ASSERT_TRUE(out.x % 8 == 0 && out.y % 8 == 0) << pipes << " pipes, address " << addr;
            // This also guards the index into seen, so it has to stay ahead of the lookup below.
            ASSERT_TRUE(out.x < layout.pitch && out.y < layout.height && out.slice < slices)
                << pipes << " pipes, address " << addr << " -> " << out.x << ", " << out.y << ", " << out.slice;
            // The library interleaves pipes every 256 bytes, so the pipe number starts at address
            // bit 8: with 2 pipes, address 0x300 gives 3 & 1 = pipe 1. With one pipe the mask is
            // zero and both sides are 0.
            ASSERT_EQ(PipeOfPixel6(out.x, out.y, pipes), uint32_t(addr >> 8) & (pipes - 1))
                << pipes << " pipes, address " << addr << " -> " << out.x << ", " << out.y;
            // Blocks are numbered row by row, slice after slice. In a layout of 32 x 32 blocks, x
            // = 16, y = 8 in slice 1 gives (32 + 1) * 32 + 2 = 1058.
            const size_t block = (size_t(out.slice) * down + out.y / 8) * across + out.x / 8;
            ASSERT_FALSE(seen[block]) << pipes << " pipes, address " << addr << " repeats " << out.x << ", "
                                      << out.y << ", " << out.slice;
            seen[block] = true;
        }
        delete pCalc;
    }
}

TEST(AddrLibDepthStencil, PacksClearValues) {
    g_addrLog = {};
    SurfAddrCalc* class0 = CreateFamily6(2, 4, 256, 0);
    SurfAddrCalc* class1 = CreateFamily6(2, 4, 256, 70);
    ASSERT_NE(class0, nullptr);
    ASSERT_NE(class1, nullptr);
    // Bytes are listed lowest first. 0.5 in 16 bits is 32767.5, rounded up to 0x8000, and a depth
    // of -1 clamps to 0. Stencil 300 and stencil -1 both end as 0xFF, so neither is cut to its low
    // byte. Format 5 stores 0.5 as the 32-bit float 0x3F000000 on chip 0, with the stencil in a
    // fifth byte, but as the 24-bit value 0xE00000 on chip 70, with the stencil in the fourth.
    struct Row {
        SurfAddrCalc* lib;
        uint32_t format;
        float depth;
        int32_t stencil;
        uint8_t bytes[5];
        uint32_t depthBits, stencilBits, stencilOffset;
    } rows[] = {
        {class0, 1, 0.5f, 0, {0x00, 0x80, 0xEE, 0xEE, 0xEE}, 16, 0, 0},
        {class0, 1, 1.0f, 0, {0xFF, 0xFF, 0xEE, 0xEE, 0xEE}, 16, 0, 0},
        {class0, 1, -1.0f, 0, {0x00, 0x00, 0xEE, 0xEE, 0xEE}, 16, 0, 0},
        {class0, 3, 1.0f, 300, {0xFF, 0xFF, 0xFF, 0xFF, 0xEE}, 24, 8, 0},
        {class0, 3, 0.0f, -1, {0x00, 0x00, 0x00, 0xFF, 0xEE}, 24, 8, 0},
        {class0, 5, 0.5f, 7, {0x00, 0x00, 0x00, 0x3F, 0x07}, 24, 8, 0},  // decoded as a 32-bit float
        {class1, 5, 0.5f, 7, {0x00, 0x00, 0xE0, 0x07, 0xEE}, 24, 8, 512},
        {class1, 4, 1.0f, 0, {0x00, 0x00, 0xF0, 0xEE, 0xEE}, 24, 8, 512},
        {class0, 7, 2.0f, 1, {0x00, 0x00, 0x00, 0x40, 0x01}, 32, 8, 0},
        {class0, 9, 0.5f, 1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 0, 0, 0},
    };
    for (const Row& r : rows) {
        uint8_t buffer[5];
        // The 0xEE fill shows which bytes a format leaves alone, as the last row does with all
        // five; the 99s below likewise prove that the output fields are written even when the
        // answer is 0.
        std::memset(buffer, 0xEE, sizeof(buffer));
        SurfAddrDepthStencilIn in = {16, r.format, r.depth, r.stencil};
        SurfAddrDepthStencilOut out = {24, buffer, 99, 99, 99, 99};
        ASSERT_EQ(r.lib->DepthStencilInfo(&in, &out), SURFADDR_OK);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(buffer[i], r.bytes[i]) << "format " << r.format << " byte " << i << " depth " << r.depth;
        EXPECT_EQ(out.depthBits, r.depthBits);
        EXPECT_EQ(out.stencilBits, r.stencilBits);
        EXPECT_EQ(out.stencilOffset, r.stencilOffset);
        EXPECT_EQ(out.zero, 0u);
    }
    // This test has no fixture, so it deletes both libraries itself before it reads the live
    // count.
    delete class0;
    delete class1;
    EXPECT_EQ(g_addrLog.live, 0);
}

TEST(AddrLibChannels, RangeTestByFormatNumberFormatAndChip) {
    g_addrLog = {};
    SurfAddrCalc* class0 = CreateFamily6(2, 4, 256, 0);
    SurfAddrCalc* class1 = CreateFamily6(2, 4, 256, 70);
    ASSERT_NE(class0, nullptr);
    ASSERT_NE(class1, nullptr);
    // Every row is put to both chips. Chip 70 is the stricter one: it refuses the float rows that
    // chip 0 accepts (formats 6 and 21, and format 26 with number format 7) and accepts nothing
    // that chip 0 refuses.
    struct Row {
        uint32_t format, numberFormat, swap, class0Answer, class1Answer;
    } rows[] = {
        {26, 0, 0, 1, 1},  // 8:8:8:8 unsigned normalised
        {26, 7, 3, 1, 0},  // narrow floats count as wide kinds
        {5, 0, 0, 0, 0},   // 16-bit normalised is too wide
        {6, 0, 0, 1, 0},   // 16-bit float: only where wide kinds pass
        {14, 0, 0, 0, 0},  // 32-bit float
        {21, 7, 0, 1, 0},  // 11:11:10 float
        {18, 0, 1, 0, 0},  // the 8-bit integer stencil is out of range
        {7, 4, 0, 0, 0},   // integer channels are out of range
        {8, 0, 2, 1, 1},
        {40, 0, 0, 1, 1},  // no channels
    };
    for (const Row& r : rows) {
        EXPECT_EQ(bSurfAddrChannelsInRange(class0->FormatDecoder(), r.format, r.numberFormat, r.swap), r.class0Answer)
            << r.format;
        EXPECT_EQ(bSurfAddrChannelsInRange(class1->FormatDecoder(), r.format, r.numberFormat, r.swap), r.class1Answer)
            << r.format;
    }
    delete class0;
    delete class1;
}

}  // namespace
