// Family-6 layouts: mode selection, alignments, element addresses and their inverse, swizzles.
#include <gtest/gtest.h>
#include <string>
#include "addrlib_test_support.h"

namespace {

// Lays surfaces out for a range of pipe, bank and chip settings and checks the chosen mode, the
// alignments and the element addresses. Each test creates its own library, since the configuration
// is fixed at creation, and deletes it before the fixture checks that no allocation is left.
// Expected values come from tables, while whole surfaces go through CheckRoundTrip, which compares
// addresses with the coordinates computed back from them. Swizzle words are built by one call and
// taken apart by another, so the two have to agree.
class Family6 : public ::testing::Test {
protected:
    void SetUp() override { g_addrLog = {}; }
    void TearDown() override { EXPECT_EQ(g_addrLog.live, 0); }
};

struct Family6Config {
    uint32_t pipes, banks, interleave, chip;
};

// The first base brings the log reset and the leak check, the second GetParam, so each
// configuration runs as a separate test with its own clean count.
class Family6EveryMode : public Family6, public ::testing::WithParamInterface<Family6Config> {};

TEST_P(Family6EveryMode, RoundTripsOverWholeSurfaces) {
    const Family6Config cfg = GetParam();
    SurfAddrCalc* pCalc = CreateFamily6(cfg.pipes, cfg.banks, cfg.interleave, cfg.chip);
    ASSERT_NE(pCalc, nullptr);
    for (uint32_t mode = 0; mode <= 15; ++mode) {
        const uint32_t bitsList[] = {8, 32, 128};
        for (uint32_t bits : bitsList) {
            // Thick modes get four slices and thin ones two, so that more than one slice is walked
            // in either case.
            uint32_t slices = SurfAddrCalc::Thickness(mode) > 1 ? 4 : 2;
            RoundTripCase c;
            c.surface = SurfIn(mode, bits, 40, 24, slices);
            // At the base level only one-pipe rotation and the sample-split rules change the mode.
            bool split = SurfAddrCalc::Thickness(mode) > 1 && bits == 128;
            // Modes 5, 6, 9 and 10 are never pinned, nor are modes from 12 up on one pipe; for
            // those expectMode keeps ~0u and only the addresses are checked. A thick mode at 128
            // bits may be demoted: from 13 up, on more than one pipe, it must drop to the number
            // just below, so 13 becomes 12.
            if (!split && (mode <= 4 || (mode >= 7 && mode <= 8) || mode == 11 || (cfg.pipes > 1 && mode >= 12)))
                c.expectMode = mode;
            else if (split && mode >= 13 && cfg.pipes > 1)
                c.expectMode = mode - 1;
            CheckRoundTrip(pCalc, c);
        }
    }
    delete pCalc;
}

INSTANTIATE_TEST_SUITE_P(Configs, Family6EveryMode,
                         ::testing::Values(Family6Config{1, 4, 256, 0}, Family6Config{2, 4, 256, 0},
                                           Family6Config{4, 8, 256, 70}, Family6Config{8, 8, 512, 0},
                                           Family6Config{8, 4, 256, 85}),
                         [](const ::testing::TestParamInfo<Family6Config>& info) {
                             // The test framework requires unique names, and the interleave is not
                             // part of this one. Two configurations that differ in nothing else
                             // would collide.
                             return "pipes" + std::to_string(info.param.pipes) + "_banks" +
                                    std::to_string(info.param.banks) + "_chip" + std::to_string(info.param.chip);
                         });

TEST_F(Family6, SamplesDepthSwizzlesAndMipLevelsRoundTrip) {
    SurfAddrCalc* pCalc = CreateFamily6(4, 8);
    ASSERT_NE(pCalc, nullptr);
    // With 4 pipes and 8 banks the swizzles may run to 3 and 7, which the first row of mode 12
    // uses at full range.
    struct Row {
        uint32_t mode, bits, samples, depth, pipeSw, bankSw, mip;
    } rows[] = {
        {4, 32, 2, 0, 0, 0, 0}, {4, 32, 4, 0, 1, 3, 0}, {4, 64, 8, 0, 0, 0, 0}, {4, 32, 4, 1, 2, 5, 0},
        {12, 16, 1, 0, 3, 7, 0}, {8, 32, 1, 0, 1, 2, 0}, {7, 32, 1, 0, 0, 1, 0}, {2, 16, 1, 1, 0, 0, 0},
        {4, 32, 1, 0, 0, 0, 1}, {4, 32, 1, 0, 0, 0, 3},  {13, 32, 1, 0, 1, 1, 2},
    };
    for (const Row& r : rows) {
        RoundTripCase c;
        // 130 x 70 is no multiple of the tile sizes, so the walk also covers padding. The chain
        // flag is set even at level 0. Mip 3 is 16 x 8, smaller than a macro tile, so the mode may
        // change on the way and is left unpinned.
        c.surface = SurfIn(r.mode, r.bits, 130, 70, SurfAddrCalc::Thickness(r.mode) > 1 ? 8 : 2, r.samples,
                           (r.depth ? uint32_t(SURFADDR_SF_DEPTH) : 0u) | SURFADDR_SF_MIP_CHAIN);
        c.surface.mipLevel = r.mip;
        c.isDepth = r.depth;
        c.pipeSwizzle = r.pipeSw;
        c.bankSwizzle = r.bankSw;
        CheckRoundTrip(pCalc, c);
    }
    delete pCalc;
}

TEST_F(Family6, ModeSelection) {
    // The outcome depends on the size of the level, not of the base. Mip 3 of 256 x 256 is 32 x
    // 32, below the 64 x 64 macro tile of 8 pipes and 8 banks at 32 bits, so mode 4 falls to 2. In
    // the last row, mip 1 leaves one of two slices, too few for a thick tile, and mode 3 falls to
    // 2.
    struct Row {
        uint32_t pipes, mode, bits, samples, mip, width, height, slices, flags, chosen;
    } rows[] = {
        {8, 3, 32, 4, 0, 256, 256, 4, 0, 7},     // 4 samples turn micro thick into macro thick
        {8, 3, 32, 4, 1, 512, 512, 8, SURFADDR_SF_MIP_CHAIN, 4},  // and the second pass thins it
        {1, 12, 32, 1, 0, 256, 256, 1, 0, 4},    // no rotation left on one pipe
        {2, 12, 32, 1, 0, 256, 256, 1, 0, 12},
        {8, 4, 32, 1, 3, 256, 256, 1, SURFADDR_SF_MIP_CHAIN, 2},  // mip level smaller than a macro tile
        {8, 2, 32, 4, 0, 64, 64, 1, 0, 4},       // micro tiles hold one sample
        {8, 7, 32, 1, 0, 64, 64, 4, SURFADDR_SF_DEPTH, 4},
        {8, 8, 32, 1, 0, 64, 64, 1, SURFADDR_SF_FMASK, 4},  // FMASK only demotes
        {8, 3, 32, 1, 1, 64, 64, 2, SURFADDR_SF_MIP_CHAIN, 2},
    };
    for (const Row& r : rows) {
        // The pipe count is part of the configuration word, so each row needs a library of its
        // own.
        SurfAddrCalc* pCalc = CreateFamily6(r.pipes, 8);
        ASSERT_NE(pCalc, nullptr);
        SurfAddrSurfaceIn in = SurfIn(r.mode, r.bits, r.width, r.height, r.slices, r.samples, r.flags);
        in.mipLevel = r.mip;
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
        EXPECT_EQ(out.tileMode, r.chosen) << "pipes " << r.pipes << " mode " << r.mode << " mip " << r.mip;
        delete pCalc;
    }
}

TEST_F(Family6, AlignmentsOfTheLayouts) {
    SurfAddrCalc* pCalc = CreateFamily6(8, 8);
    ASSERT_NE(pCalc, nullptr);
    // A row of mode 1 fills at least 256 bytes: 64 elements of 32 bits or 256 of 8 bits. A row of
    // mode 2 tiles does too, which takes 8 elements of 32 bits or 32 of 8 bits across 8 lines. The
    // macro tile of mode 4 holds 64 * 64 * 4 = 16384 bytes, equal to 8 pipes * 8 banks * 256, and
    // that is also its base alignment.
    struct Row {
        uint32_t mode, bits, width, height, pitch, height2, base, pitchAlign, heightAlign;
    } rows[] = {
        {0, 32, 10, 10, 10, 10, 1, 1, 1},
        {0, 1, 10, 10, 16, 10, 1, 8, 1},
        {1, 32, 10, 10, 64, 10, 256, 64, 1},
        {1, 8, 10, 10, 256, 10, 256, 256, 1},
        {2, 32, 10, 10, 16, 16, 256, 8, 8},
        {2, 8, 10, 10, 32, 16, 256, 32, 8},
        {4, 32, 100, 100, 128, 128, 16384, 64, 64},
    };
    for (const Row& r : rows) {
        SurfAddrSurfaceIn in = SurfIn(r.mode, r.bits, r.width, r.height);
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
        EXPECT_EQ(out.pitch, r.pitch) << r.mode << " " << r.bits;
        EXPECT_EQ(out.height, r.height2) << r.mode << " " << r.bits;
        EXPECT_EQ(out.baseAlign, r.base) << r.mode << " " << r.bits;
        EXPECT_EQ(out.pitchAlign, r.pitchAlign) << r.mode << " " << r.bits;
        EXPECT_EQ(out.heightAlign, r.heightAlign) << r.mode << " " << r.bits;
        // The bits are multiplied in before the division, because a 1-bit element has no whole
        // byte size: 16 * 10 * 1 / 8 = 20 bytes.
        EXPECT_EQ(out.surfSize, uint64_t(out.pitch) * out.height * r.bits / 8);
    }
    SurfAddrSurfaceIn bad = SurfIn(16, 32, 64, 64);
    SurfAddrSurfaceOut out{};
    EXPECT_EQ(pCalc->SurfaceInfo(&bad, &out), SURFADDR_INVALID) << "extra thick is not a family-6 mode";
    delete pCalc;
}

TEST_F(Family6, OriginOfAMacroTileIsAddressZero) {
    SurfAddrCalc* pCalc = CreateFamily6(8, 8);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrElemAddrIn in{};
    in.bitsPerElement = 32;
    in.pitch = 64, in.height = 64, in.numSlices = 1, in.numSamples = 1, in.tileMode = 4;
    SurfAddrElemAddrOut out{};
    // A starting value other than zero proves that the call writes the address.
    out.addr = 77;
    ASSERT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &in, &out), SURFADDR_OK);
    EXPECT_EQ(out.addr, 0u);
    EXPECT_EQ(out.bitPosition, 0u);
    delete pCalc;
}

TEST_F(Family6, ElementRequestsOutOfRange) {
    SurfAddrCalc* pCalc = CreateFamily6(4, 4);
    ASSERT_NE(pCalc, nullptr);
    struct Row {
        const char* what;
        uint32_t x, y, pipeSw, bankSw, samples, mode;
        uint32_t status;
    } rows[] = {
        {"inside", 63, 63, 3, 3, 8, 4, SURFADDR_OK},
        {"x at the pitch", 64, 0, 0, 0, 1, 4, SURFADDR_INVALID},
        {"y at the height", 0, 64, 0, 0, 1, 4, SURFADDR_INVALID},
        {"pipe swizzle", 0, 0, 4, 0, 1, 4, SURFADDR_INVALID},
        {"bank swizzle", 0, 0, 0, 4, 1, 4, SURFADDR_INVALID},
        {"samples", 0, 0, 0, 0, 9, 4, SURFADDR_INVALID},
        {"unknown mode", 0, 0, 0, 0, 1, 16, SURFADDR_OK},
    };
    for (const Row& r : rows) {
        SurfAddrElemAddrIn in{};
        in.x = r.x, in.y = r.y, in.pipeSwizzle = r.pipeSw, in.bankSwizzle = r.bankSw, in.numSamples = r.samples;
        in.bitsPerElement = 32, in.pitch = 64, in.height = 64, in.numSlices = 1, in.tileMode = r.mode;
        SurfAddrElemAddrOut out{};
        out.addr = 5;
        EXPECT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &in, &out), r.status) << r.what;
        // An unknown mode is no error for an element address: the call succeeds and overwrites the
        // preset 5 with 0. SurfaceInfo, by contrast, rejects mode 16.
        if (r.mode == 16) {
            EXPECT_EQ(out.addr, 0u);
        }
    }
    SurfAddrElemCoordIn cin{};
    cin.bitsPerElement = 32, cin.pitch = 64, cin.height = 64, cin.numSlices = 1, cin.tileMode = 4;
    // Bit positions within a byte run from 0 to 7, so 8 is the first one refused.
    cin.bitPosition = 8;
    SurfAddrElemCoordOut cout{};
    EXPECT_EQ(dSurfAddrElemCoordFromAddr(pCalc, &cin, &cout), SURFADDR_INVALID);
    delete pCalc;
}

TEST_F(Family6, SwizzlesSplitMergeAndRotate) {
    struct Config {
        uint32_t pipes, banks, interleave;
    } configs[] = {{2, 4, 256}, {4, 8, 256}, {8, 8, 512}};
    for (const Config& cfg : configs) {
        SurfAddrCalc* pCalc = CreateFamily6(cfg.pipes, cfg.banks, cfg.interleave);
        ASSERT_NE(pCalc, nullptr);
        // A fatal failure inside a helper returns from the helper alone; this wrapper makes it end
        // the test as well.
        ASSERT_NO_FATAL_FAILURE(CheckSwizzleSplitsBack(pCalc, cfg.banks, cfg.pipes, nullptr));
        // Slice rotation of mode 4 steps the bank by (banks/2 - 1) a slice; mode 2 has no swizzle.
        SurfAddrSurfaceSwizzleIn win{};
        win.size = 32, win.tileMode = 4, win.slice = 1, win.tileIndex = -1;
        SurfAddrSurfaceSwizzleOut wout{};
        ASSERT_EQ(pCalc->SurfaceSwizzle(&win, &wout), SURFADDR_OK);
        // The swizzle comes back as one combined word, so it is split again to read the bank and
        // pipe parts separately.
        SurfAddrSplitSwizzleIn sin = {16, wout.swizzle, nullptr, -1};
        SurfAddrSplitSwizzleOut sout{};
        ASSERT_EQ(dSurfAddrSplitSwizzle(pCalc, &sin, &sout), SURFADDR_OK);
        // One slice on, 4 banks give a step of 1 and 8 banks a step of 3; the pipe does not move
        // in mode 4.
        EXPECT_EQ(sout.bankSwizzle, (cfg.banks / 2 - 1) % cfg.banks);
        EXPECT_EQ(sout.pipeSwizzle, 0u);
        win.tileMode = 2;
        ASSERT_EQ(pCalc->SurfaceSwizzle(&win, &wout), SURFADDR_OK);
        EXPECT_EQ(wout.swizzle, 0u);
        delete pCalc;
    }
}

TEST_F(Family6, FmaskLayouts) {
    SurfAddrCalc* pCalc = CreateFamily6(4, 8);
    ASSERT_NE(pCalc, nullptr);
    // Two, four and eight samples take 1, 2 and 3 bits for each sample. Sixteen samples are
    // refused with status 3, and the loop then skips the layout checks.
    struct Row {
        uint32_t samples, bits;
        uint32_t status;
    } rows[] = {{2, 1, 0}, {4, 2, 0}, {8, 3, 0}, {16, 0, 3}};
    for (const Row& r : rows) {
        SurfAddrFmaskIn in = {40, 4, 256, 256, 1, r.samples, 0, 0, nullptr, -1};
        SurfAddrFmaskOut out{};
        ASSERT_EQ(pCalc->FmaskInfo(&in, &out), r.status) << r.samples;
        if (r.status != 0) continue;
        EXPECT_EQ(out.bitsPerElement, r.bits);
        EXPECT_GE(out.pitch, 256u);
        EXPECT_EQ(out.pitch % out.pitchAlign, 0u);
        // The size counts every sample: 8 samples of 3 bits make 24 bits a pixel, so 256 x 256
        // without padding would take 196608 bytes. Adding 7 rounds a partial byte up.
        EXPECT_EQ(out.fmaskBytes, (uint64_t(out.pitch) * out.height * r.bits * r.samples + 7) / 8);
    }
    delete pCalc;
}

}  // namespace

// Values worked by hand: 4 pipes, 8 banks, interleave 256, 32-bit mode 4 gives macro tiles 64 x 32.
TEST_F(Family6, ChipClassOneWidensEvenMacroColumnsAndDoublesTheBase) {
    // The first two rows lay out the same surface on both chips: 130 pixels need three columns,
    // 192, and only chip 70 adds a fourth. The base is 4 pipes * 8 banks * 256 = 8192, doubled on
    // chip 70 whether or not the pitch grows. In the fourth row the height triggers the growth,
    // but it is the pitch that widens.
    struct Row {
        uint32_t chip, width, height, pitch, base;
    } rows[] = {
        {0, 130, 8, 192, 8192},  {70, 130, 8, 256, 16384},  // (130 - 1) / 64 is even and 64 < 130: grows by 64
        {70, 65, 8, 128, 16384},                              // one odd column: no growth
        {70, 64, 70, 128, 16384},                             // one column, but (70 - 1) / 32 even and 32 < 70
        {70, 64, 40, 64, 16384},                              // (40 - 1) / 32 odd
    };
    for (const Row& r : rows) {
        SurfAddrCalc* pCalc = CreateFamily6(4, 8, 256, r.chip);
        ASSERT_NE(pCalc, nullptr);
        SurfAddrSurfaceIn in = SurfIn(4, 32, r.width, r.height);
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
        EXPECT_EQ(out.pitch, r.pitch) << "chip " << r.chip << " " << r.width << " x " << r.height;
        EXPECT_EQ(out.baseAlign, r.base) << "chip " << r.chip;
        delete pCalc;
    }
}

// 8 pipes, 8 banks: pixel (64, 0) lies in the second macro tile (16384 bytes in) on pipe 0, bank 0;
// the high row codes fold x6 into bank bit 0, which lands at address bit 11.
TEST_F(Family6, HighRowCodeFoldsAWiderXBitIntoTheBank) {
    const uint32_t rowCodes[] = {1, 5};
    for (uint32_t rowCode : rowCodes) {
        SurfAddrCalc* pCalc = CreateFamily6(8, 8, 256, 0, 0, rowCode);
        ASSERT_NE(pCalc, nullptr);
        SurfAddrElemAddrIn in{};
        in.bitsPerElement = 32;
        // A pitch of 128 is two macro tiles of 64 x 64, each 64 * 64 * 4 = 16384 bytes, so x = 64
        // starts the second one.
        in.pitch = 128, in.height = 64, in.numSlices = 1, in.numSamples = 1, in.tileMode = 4;
        in.x = 64;
        SurfAddrElemAddrOut out{};
        ASSERT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &in, &out), SURFADDR_OK);
        // Below the bank lie 8 bits of interleave offset and 3 of pipe number, so bank bit 0 is
        // address bit 11, worth 2048.
        EXPECT_EQ(out.addr, rowCode >= 4 ? 16384u + 2048u : 16384u) << "row code " << rowCode;
        // The inverse has to undo the same fold: under row code 5 address 18432 must still give x
        // = 64, not a pixel in another bank.
        SurfAddrElemCoordIn back{};
        back.addr = out.addr;
        back.bitsPerElement = 32;
        back.pitch = 128, back.height = 64, back.numSlices = 1, back.numSamples = 1, back.tileMode = 4;
        SurfAddrElemCoordOut pos{};
        ASSERT_EQ(dSurfAddrElemCoordFromAddr(pCalc, &back, &pos), SURFADDR_OK);
        EXPECT_EQ(pos.x, 64u);
        EXPECT_EQ(pos.y, 0u);
        delete pCalc;
    }
}
