// Family-8 layouts: tile parameters, alignments, element addresses and their inverse, swizzles,
// FMASK and tile-parameter codes.
#include <gtest/gtest.h>
#include "addrlib_test_support.h"

namespace {

// The log g_addrLog is global, so SetUp clears it and TearDown checks that the blocks counted
// there have been given back. A test therefore has to delete the calculators it creates. A failing
// ASSERT returns early and skips that delete, so a "live" failure reported after it is a
// consequence.
class Family8 : public ::testing::Test {
protected:
    void SetUp() override { g_addrLog = {}; }
    void TearDown() override { EXPECT_EQ(g_addrLog.live, 0); }
};

// Mode 5 is left out because SurfaceInfo refuses it, and mode 18 because it needs particular chips
// and pipe counts and has its own test below.
const uint32_t kModes8[] = {0, 1, 2, 3, 4, 7, 12, 13, 16, 17};

TEST_F(Family8, EveryModeRoundTripsOverWholeSurfaces) {
    struct Config {
        uint32_t pipes, bankCode, interleave, engines, rowCode, seTile;
    } configs[] = {{2, 0, 256, 1, 1, 16}, {4, 1, 256, 1, 2, 16}, {8, 2, 512, 1, 1, 16}, {8, 1, 256, 2, 1, 16},
                   {8, 1, 256, 2, 1, 32}};
    for (const Config& cfg : configs) {
        AddrLibConfig lib;
        lib.family = 8;
        lib.config[0] = Cfg8(cfg.pipes, cfg.interleave, 1, cfg.engines, cfg.seTile, cfg.rowCode);
        lib.config[3] = cfg.bankCode;
        SurfAddrCalc* pCalc = CreateAddrLib(lib);
        ASSERT_NE(pCalc, nullptr);
        for (uint32_t mode : kModes8) {
            const uint32_t bitsList[] = {8, 32, 64};
            for (uint32_t bits : bitsList) {
                uint32_t slices = SurfAddrCalc::Thickness(mode) > 1 ? SurfAddrCalc::Thickness(mode) : 2;
                RoundTripCase c;
                c.surface = SurfIn(mode, bits, 40, 24, slices);
                uint32_t rowBytes = 1024u << cfg.rowCode;
                // A thick macro mode survives if one thick micro tile, thickness x bytes x 64, is
                // strictly smaller than a memory row; otherwise mode 4 is expected. With row code
                // 1 the row is 1024 << 1 = 2048 bytes: mode 7 at 32 bits needs 4 x 4 x 64 = 1024
                // and stays, at 64 bits it needs 2048 and becomes 4. Mode 3 is thick but
                // micro-tiled, so the row limit does not apply to it.
                bool thickFits = SurfAddrCalc::Thickness(mode) * (bits / 8) * 64 < rowBytes;
                c.expectMode = (mode == 7 || mode == 13 || mode == 16 || mode == 17) && !thickFits ? 4 : mode;
                SCOPED_TRACE(::testing::Message() << "pipes " << cfg.pipes << " bank code " << cfg.bankCode
                                                  << " engines " << cfg.engines << " engine tile " << cfg.seTile);
                CheckRoundTrip(pCalc, c);
            }
        }
        delete pCalc;
    }
}

TEST_F(Family8, SamplesDepthTileSplitsAndMipLevelsRoundTrip) {
    SurfAddrCalc* pCalc = CreateFamily8(4, 1);
    ASSERT_NE(pCalc, nullptr);
    struct Row {
        uint32_t mode, bits, samples, flags, microType, pipeSw, bankSw, mip;
    } rows[] = {
        {4, 32, 2, SURFADDR_SF_COLOR, 0, 0, 0, 0},
        {4, 32, 8, SURFADDR_SF_COLOR, 0, 1, 2, 0},  // tile split across samples
        {4, 64, 4, SURFADDR_SF_COLOR, 0, 0, 0, 0},
        {4, 32, 4, SURFADDR_SF_DEPTH | SURFADDR_SF_SPLIT_TABLE, 1, 3, 5, 0},
        {12, 16, 1, 0, 0, 2, 7, 0},
        {13, 32, 1, 0, 3, 1, 1, 0},
        {2, 32, 4, 0, 0, 0, 0, 0},
        {4, 32, 1, SURFADDR_SF_MIP_CHAIN, 0, 0, 0, 2},
        {4, 32, 1, SURFADDR_SF_ASPECT_SEARCH, 0, 0, 0, 0},
        {17, 8, 1, 0, 0, 1, 3, 0},
    };
    for (const Row& r : rows) {
        RoundTripCase c;
        uint32_t t = SurfAddrCalc::Thickness(r.mode);
        c.surface = SurfIn(r.mode, r.bits, 130, 70, t > 1 ? t * 2 : 2, r.samples, r.flags);
        // Level 2 goes with SURFADDR_SF_MIP_CHAIN in its row; without that flag the extent given
        // would be taken as the level's own.
        c.surface.mipLevel = r.mip;
        c.isDepth = (r.flags & SURFADDR_SF_DEPTH) ? 1 : 0;
        c.microTileType = r.microType;
        c.pipeSwizzle = r.pipeSw;
        c.bankSwizzle = r.bankSw;
        CheckRoundTrip(pCalc, c);
    }
    delete pCalc;
}

// Mode 18 is accepted here with chip class 4, more than one pipe and a single slice. The test
// first shows the mode working, then breaks these conditions one at a time.
TEST_F(Family8, BankInterleavedLinearModeOnTheNewestChips) {
    AddrLibConfig c;
    c.family = 8;
    c.config[0] = Cfg8(4, 256, 1, 1, 16, 1, true);
    c.config[3] = 0;
    SurfAddrCalc* pCalc = CreateAddrLib(c);
    ASSERT_NE(pCalc, nullptr);
    ASSERT_EQ(pCalc->ChipClass(), 4u);
    const uint32_t bitsList[] = {8, 16, 32, 64};
    for (uint32_t bits : bitsList) {
        RoundTripCase rt;
        rt.surface = SurfIn(18, bits, 60, 20);
        rt.expectMode = 18;
        CheckRoundTrip(pCalc, rt);
    }
    SurfAddrSurfaceIn in = SurfIn(18, 32, 64, 64, 2);
    SurfAddrSurfaceOut out{};
    EXPECT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_INVALID) << "arrays are not eligible";
    delete pCalc;

    c.chip = 90;  // class 3
    pCalc = CreateAddrLib(c);
    ASSERT_NE(pCalc, nullptr);
    in = SurfIn(18, 32, 64, 64);
    EXPECT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_INVALID);
    delete pCalc;

    // One pipe cannot hold the two lower pipes the layout groups.
    c.chip = 0;
    c.config[0] = Cfg8(1, 256, 1, 1, 16, 1, true);
    pCalc = CreateAddrLib(c);
    ASSERT_NE(pCalc, nullptr);
    EXPECT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_INVALID);
    SurfAddrElemAddrIn ain{};
    // The request is complete and in range, so the refusal comes from the mode with one pipe. The
    // address entry takes the mode directly, without a SurfaceInfo call before it, and has to
    // check it itself.
    ain.bitsPerElement = 32, ain.pitch = 64, ain.height = 64, ain.numSlices = 1, ain.numSamples = 1;
    ain.tileMode = 18;
    SurfAddrElemAddrOut aout{};
    EXPECT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &ain, &aout), SURFADDR_INVALID);
    delete pCalc;
}

TEST_F(Family8, TileParametersAndMacroTile) {
    AddrLibConfig c;
    c.family = 8;
    c.config[0] = Cfg8(4, 256, 1, 1, 16, 1);
    c.config[3] = 1;
    SurfAddrCalc* pCalc = CreateAddrLib(c);
    ASSERT_NE(pCalc, nullptr);
    // Parameters given by the client: 8 banks, bank width 1, height 2, aspect 1.
    SurfAddrTileInfo given = {8, 1, 2, 1, 0, 0};
    SurfAddrTileInfo chosen{};
    SurfAddrSurfaceIn in = SurfIn(4, 32, 100, 100);
    // The input parameters are read from given and the completed set is written to chosen. given
    // leaves the tile split at 0 and the library fills in 2048, so the address call below has to
    // use chosen: a zero split is refused there.
    in.pTileInfo = &given;
    SurfAddrSurfaceOut out{};
    out.pTileInfo = &chosen;
    ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
    EXPECT_EQ(chosen.banks, 8u);
    EXPECT_EQ(chosen.tileSplit, 2048u);
    // The width is 8 pixels x bank width 1 x 4 pipes x aspect 1 = 32, the height 8 x bank height 2
    // x 8 banks / aspect 1 = 128. The extent of 100 is rounded up to 4 x 32 = 128 across and 1 x
    // 128 down.
    EXPECT_EQ(out.pitchAlign, 32u) << "macro tile 32 pixels wide";
    EXPECT_EQ(out.heightAlign, 128u) << "and 128 high";
    EXPECT_EQ(out.pitch, 128u);
    EXPECT_EQ(out.height, 128u);
    SurfAddrElemAddrIn ain{};
    ain.bitsPerElement = 32, ain.pitch = out.pitch, ain.height = out.height, ain.numSlices = 1;
    ain.numSamples = 1, ain.tileMode = 4, ain.pTileInfo = &chosen;
    SurfAddrElemAddrOut aout{};
    aout.addr = 9;
    ASSERT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &ain, &aout), SURFADDR_OK);
    EXPECT_EQ(aout.addr, 0u);

    // For 4 samples of 32-bit colour, log2 4 = 2 gives a split of 2 x 4 x 64 = 512, half of the
    // 1024 bytes the micro tile takes with its samples. Bank heights follow the 256-byte
    // interleave: 64-byte tiles of 8 bits need 4 to fill it, 128-byte split parts need 2, and the
    // colour tiles of 256 bytes or more need 1. The single-sample depth row is larger, with 2 x 4.
    struct Row {
        uint32_t mode, bits, samples, flags, split, bankWidth, bankHeight;
    } rows[] = {
        {4, 32, 1, SURFADDR_SF_COLOR, 2048, 1, 1},
        {4, 32, 4, SURFADDR_SF_COLOR, 512, 1, 1},    // split from pow2(log2 samples) x bytes x 64
        {4, 32, 1, SURFADDR_SF_DEPTH, 2048, 2, 4},
        {4, 32, 4, SURFADDR_SF_DEPTH | SURFADDR_SF_SPLIT_TABLE, 128, 1, 2},
        {4, 8, 1, SURFADDR_SF_COLOR, 2048, 1, 4},
    };
    for (const Row& r : rows) {
        SurfAddrTileInfo t{};
        SurfAddrSurfaceIn s = SurfIn(r.mode, r.bits, 256, 256, 1, r.samples, r.flags);
        SurfAddrSurfaceOut o{};
        o.pTileInfo = &t;
        ASSERT_EQ(pCalc->SurfaceInfo(&s, &o), SURFADDR_OK);
        EXPECT_EQ(t.tileSplit, r.split) << r.bits << " bits " << r.samples << " samples flags " << r.flags;
        EXPECT_EQ(t.bankWidth, r.bankWidth) << r.bits << " bits " << r.samples << " samples flags " << r.flags;
        EXPECT_EQ(t.bankHeight, r.bankHeight) << r.bits << " bits " << r.samples << " samples flags " << r.flags;
        EXPECT_EQ(o.pitch % o.pitchAlign, 0u);
        EXPECT_EQ(o.height % o.heightAlign, 0u);
    }
    delete pCalc;
}

TEST_F(Family8, ModeChoices) {
    struct Row {
        uint32_t mode, bits, slices, rowCode, flags;
        uint32_t status, chosen;
    } rows[] = {
        {7, 64, 4, 1, 0, 0, 4},    // a thick micro tile of 2048 bytes fills the row
        {7, 32, 4, 1, 0, 0, 7},
        {16, 128, 8, 2, 0, 3, 0},  // extra thick holds at most 64 bits
        {5, 32, 1, 1, 0, 3, 0},    // bank-swapped modes are not laid out
        {4, 32, 1, 1, 0, 0, 4},
    };
    for (const Row& r : rows) {
        // The row size is fixed when the library is created, hence a new library for each row.
        SurfAddrCalc* pCalc = CreateFamily8(4, 1, 0, 0, 256, 1, r.rowCode);
        ASSERT_NE(pCalc, nullptr);
        SurfAddrSurfaceIn in = SurfIn(r.mode, r.bits, 128, 128, r.slices, 1, r.flags);
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), r.status) << r.mode;
        if (r.status == 0) {
            EXPECT_EQ(out.tileMode, r.chosen) << r.mode;
        }
        delete pCalc;
    }
    SurfAddrCalc* pLinear = CreateFamily8(4, 1, 0, SURFADDR_CREATE_FORCE_LINEAR);
    ASSERT_NE(pLinear, nullptr);
    for (uint32_t mode : kModes8) {
        SurfAddrSurfaceIn in = SurfIn(mode, 32, 64, 64, SurfAddrCalc::Thickness(mode));
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(pLinear->SurfaceInfo(&in, &out), SURFADDR_OK);
        EXPECT_EQ(out.tileMode, 1u) << mode;
    }
    delete pLinear;
}

// Limits are tried at the first bad value: pitch and height 128 allow 0 to 127, 4 pipes allow
// swizzles 0 to 3, and 8 banks allow 0 to 7. The "inside" row sits on the largest valid value of
// all four at once.
TEST_F(Family8, ElementRequestsOutOfRange) {
    SurfAddrCalc* pCalc = CreateFamily8(4, 1);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrTileInfo tile = {8, 1, 2, 1, 2048, 0};
    SurfAddrTileInfo broken = {8, 1, 2, 1, 0, 0};
    struct Row {
        const char* what;
        uint32_t x, y, pipeSw, bankSw, mode;
        SurfAddrTileInfo* pTile;
        uint32_t status;
    } rows[] = {
        {"inside", 127, 127, 3, 7, 4, &tile, SURFADDR_OK},
        {"x at the pitch", 128, 0, 0, 0, 4, &tile, SURFADDR_INVALID},
        {"y at the height", 0, 128, 0, 0, 4, &tile, SURFADDR_INVALID},
        {"pipe swizzle", 0, 0, 4, 0, 4, &tile, SURFADDR_INVALID},
        {"bank swizzle", 0, 0, 0, 8, 4, &tile, SURFADDR_INVALID},
        {"tile parameters missing", 0, 0, 0, 0, 4, nullptr, SURFADDR_INVALID},
        {"tile split zero", 0, 0, 0, 0, 4, &broken, SURFADDR_INVALID},
        {"mode not laid out", 0, 0, 0, 0, 5, &tile, SURFADDR_OK},
    };
    for (const Row& r : rows) {
        SurfAddrElemAddrIn in{};
        in.x = r.x, in.y = r.y, in.pipeSwizzle = r.pipeSw, in.bankSwizzle = r.bankSw, in.numSamples = 1;
        in.bitsPerElement = 32, in.pitch = 128, in.height = 128, in.numSlices = 1, in.tileMode = r.mode;
        in.pTileInfo = r.pTile;
        SurfAddrElemAddrOut out{};
        // Preset so that the mode 5 row can tell a written 0 from an untouched field. Mode 5 gives
        // OK and address 0 here, although SurfaceInfo refuses the same mode.
        out.addr = 5;
        EXPECT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &in, &out), r.status) << r.what;
        if (r.mode == 5) {
            EXPECT_EQ(out.addr, 0u);
        }
    }
    SurfAddrElemCoordIn cin{};
    cin.bitsPerElement = 32, cin.pitch = 128, cin.height = 128, cin.numSlices = 1, cin.tileMode = 5;
    cin.pTileInfo = &tile;
    // The coordinates start at 7 because 0 could also be a computed result. In this direction mode
    // 5 returns OK but leaves them as they were, unlike the forward call, which stores 0.
    SurfAddrElemCoordOut cout = {20, 7, 7, 7, 7};
    EXPECT_EQ(dSurfAddrElemCoordFromAddr(pCalc, &cin, &cout), SURFADDR_OK);
    EXPECT_EQ(cout.x, 7u) << "an unsupported mode writes nothing";
    // A bit position counts within a byte, 0 to 7. The mode is still 5, so this check has to come
    // before the early return for modes that are not laid out.
    cin.bitPosition = 8;
    EXPECT_EQ(dSurfAddrElemCoordFromAddr(pCalc, &cin, &cout), SURFADDR_INVALID);
    delete pCalc;
}

// Bank codes 0, 1 and 2 stand for 4, 8 and 16 banks. SurfaceSwizzle packs the bank and pipe
// rotation of a slice into one word, and dSurfAddrSplitSwizzle takes it apart so that the two can
// be compared separately.
TEST_F(Family8, SwizzlesForSeveralPipeAndBankConfigurations) {
    struct Config {
        uint32_t pipes, bankCode, banks;
    } configs[] = {{2, 0, 4}, {4, 1, 8}, {8, 2, 16}};
    for (const Config& cfg : configs) {
        SurfAddrCalc* pCalc = CreateFamily8(cfg.pipes, cfg.bankCode);
        ASSERT_NE(pCalc, nullptr);
        SurfAddrTileInfo tile = {cfg.banks, 1, 1, 1, 1024, 0};
        // A fatal assertion inside the helper ends just the helper; this wrapper makes it end the
        // test too.
        ASSERT_NO_FATAL_FAILURE(CheckSwizzleSplitsBack(pCalc, cfg.banks, cfg.pipes, &tile));
        // The bank moves by banks / 2 - 1 per tile layer, modulo the bank count: with 8 banks
        // slice 1 gives 3 and slice 2 gives 6. Mode 7 tiles are 4 slices thick, so slice 4 is
        // layer 1 and gives 3 again. Mode 12 rotates pipes instead, by 1 for 2 or 4 pipes and by 3
        // for 8. Micro-tiled mode 2 gets no rotation.
        struct Row {
            uint32_t mode, slice, bank, pipe;
        } rows[] = {
            {4, 1, cfg.banks / 2 - 1, 0},
            {4, 2, (cfg.banks - 2) % cfg.banks, 0},
            {7, 4, cfg.banks / 2 - 1, 0},
            {12, 1, 0, (cfg.pipes > 3 ? cfg.pipes / 2 - 1 : 1) % cfg.pipes},
            {2, 3, 0, 0},
        };
        for (const Row& r : rows) {
            SurfAddrSurfaceSwizzleIn win{};
            win.size = 32, win.tileMode = r.mode, win.slice = r.slice, win.pTileInfo = &tile, win.tileIndex = -1;
            SurfAddrSurfaceSwizzleOut wout{};
            ASSERT_EQ(pCalc->SurfaceSwizzle(&win, &wout), SURFADDR_OK);
            SurfAddrSplitSwizzleIn sin = {16, wout.swizzle, &tile, -1};
            SurfAddrSplitSwizzleOut sout{};
            ASSERT_EQ(dSurfAddrSplitSwizzle(pCalc, &sin, &sout), SURFADDR_OK);
            EXPECT_EQ(sout.bankSwizzle, r.bank) << "mode " << r.mode << " slice " << r.slice;
            EXPECT_EQ(sout.pipeSwizzle, r.pipe) << "mode " << r.mode << " slice " << r.slice;
        }
        // A record with zero banks gives nothing to rotate over and is refused like a missing one.
        SurfAddrTileInfo empty{};
        SurfAddrSurfaceSwizzleIn win{};
        win.size = 32, win.tileMode = 4, win.pTileInfo = &empty, win.tileIndex = -1;
        SurfAddrSurfaceSwizzleOut wout{};
        EXPECT_EQ(pCalc->SurfaceSwizzle(&win, &wout), SURFADDR_INVALID);
        win.pTileInfo = nullptr;
        EXPECT_EQ(pCalc->SurfaceSwizzle(&win, &wout), SURFADDR_INVALID);
        delete pCalc;
    }
}

// Direction 0 turns values into codes, direction 1 codes into values. Banks are 2 << code, widths,
// heights and aspects 1 << code, splits 64 << code, so 16 banks is code 3 and 4096 bytes code 6. A
// field out of range makes the status invalid, but the others are still converted: split 8192
// gives code 0, and the codes 4, 5 and 7 in the last row give the values of code 0: 2 banks,
// height 1 and 64 bytes.
TEST_F(Family8, TileParameterCodes) {
    SurfAddrCalc* pCalc = CreateFamily8(4, 1);
    ASSERT_NE(pCalc, nullptr);
    struct Row {
        uint32_t direction;
        SurfAddrTileInfo src, dst;
        uint32_t status;
    } rows[] = {
        {0, {16, 8, 2, 4, 4096, 9}, {3, 3, 1, 2, 6, 9}, SURFADDR_OK},
        {1, {3, 3, 1, 2, 6, 9}, {16, 8, 2, 4, 4096, 9}, SURFADDR_OK},
        {0, {8, 1, 1, 1, 8192, 0}, {2, 0, 0, 0, 0, 0}, SURFADDR_INVALID},
        {1, {4, 0, 5, 0, 7, 0}, {2, 1, 1, 1, 64, 0}, SURFADDR_INVALID},
    };
    for (const Row& r : rows) {
        SurfAddrTileInfo src = r.src, dst{};
        SurfAddrTileInfoIn in = {16, r.direction, &src, -1};
        SurfAddrTileInfoOut out = {8, &dst};
        EXPECT_EQ(dSurfAddrTileInfo(pCalc, &in, &out), r.status);
        EXPECT_EQ(dst.banks, r.dst.banks);
        EXPECT_EQ(dst.bankWidth, r.dst.bankWidth);
        EXPECT_EQ(dst.bankHeight, r.dst.bankHeight);
        EXPECT_EQ(dst.macroAspect, r.dst.macroAspect);
        EXPECT_EQ(dst.tileSplit, r.dst.tileSplit);
        EXPECT_EQ(dst.spare, r.dst.spare);
    }
    SurfAddrTileInfoIn in = {16, 0, nullptr, -1};
    SurfAddrTileInfo dst{};
    SurfAddrTileInfoOut out = {8, &dst};
    EXPECT_EQ(dSurfAddrTileInfo(pCalc, &in, &out), SURFADDR_INVALID);
    delete pCalc;
}

TEST_F(Family8, MetadataSizesAndFmask) {
    SurfAddrCalc* pCalc = CreateFamily8(4, 1);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrHtileIn hin = {36, 1000, 1000, 2, 0, 4, 4, nullptr, -1};
    SurfAddrHtileOut hout{};
    ASSERT_EQ(pCalc->HtileInfo(&hin, &hout), SURFADDR_OK);
    EXPECT_EQ(hout.bitsPerElement, 32u) << "family 8 keeps 32 bits for every block size";
    EXPECT_EQ(hout.baseAlign, 4u * 256);
    EXPECT_EQ(hout.htileBytes % (4 * 2048), 0u);
    SurfAddrCmaskIn cin = {28, 16384, 16384, 1, 0, nullptr, -1};
    SurfAddrCmaskOut cout{};
    EXPECT_EQ(pCalc->CmaskInfo(&cin, &cout), SURFADDR_OK) << "the family-8 block counter is wider";
    // 16384 x 16384 pixels make 16384 blocks of 128 x 128; blockMax is that count less one, which
    // needs 14 bits.
    EXPECT_EQ(cout.blockMax, 16383u);

    // A fragment count of 0 is taken as the sample count: 8 samples need 4 bits, but with 2
    // fragments 2 bits are enough. The 1-bit row is laid out with 8 samples, and resolved rows
    // pack the samples into one element, such as 4 samples x 2 bits = 8.
    struct Row {
        uint32_t samples, frags, resolved, bits, samplesUsed;
    } rows[] = {{4, 0, 0, 2, 4}, {8, 0, 0, 4, 8}, {2, 0, 0, 1, 8}, {8, 2, 0, 2, 8}, {4, 0, 1, 8, 1}, {8, 1, 1, 8, 1}};
    for (const Row& r : rows) {
        SurfAddrTileInfo tile{};
        SurfAddrFmaskIn in = {40, 4, 256, 256, 1, r.samples, r.frags, r.resolved, nullptr, -1};
        SurfAddrFmaskOut out{};
        out.pTileInfo = &tile;
        ASSERT_EQ(pCalc->FmaskInfo(&in, &out), SURFADDR_OK) << r.samples << " " << r.frags;
        EXPECT_EQ(out.bitsPerElement, r.bits) << r.samples << " " << r.frags;
        EXPECT_EQ(out.numSamples, r.samplesUsed) << r.samples << " " << r.frags;
        EXPECT_NE(tile.banks, 0u);
        EXPECT_EQ(out.pitch % out.pitchAlign, 0u);
    }
    delete pCalc;
}

// For chip 100 the class depends on the revision, and not in one direction: 10 gives class 4, 30
// gives class 3 and 90 gives class 4 again.
TEST_F(Family8, ChipClassesAndQuirks) {
    struct Row {
        uint32_t chip, revision, chipClass;
    } rows[] = {{90, 10, 3}, {91, 70, 3}, {95, 0, 3}, {100, 10, 4}, {100, 30, 3}, {100, 90, 4}, {120, 0, 4}};
    for (const Row& r : rows) {
        SurfAddrCalc* pCalc = CreateFamily8(4, 1, r.chip, 0, 256, 1, 1, r.revision);
        ASSERT_NE(pCalc, nullptr);
        EXPECT_EQ(pCalc->ChipClass(), r.chipClass) << r.chip << " rev " << r.revision;
        delete pCalc;
    }
    AddrLibConfig c;
    c.family = 8;
    c.config[0] = Cfg8(4);
    c.config[3] = 3;  // bank code out of range
    EXPECT_EQ(CreateAddrLib(c), nullptr);
    // The bank code is valid again, so the rank code alone causes the next refusal.
    c.config[3] = 1;
    c.config[4] = 2;  // rank code out of range
    EXPECT_EQ(CreateAddrLib(c), nullptr);
}

}  // namespace

// 4 pipes, 8 banks, interleave 256, 2048-byte rows; values worked by hand from the tile parameters the
// library picks (32 bits: one micro tile per bank, macro tile 32 x 64; 8 bits: bank height 4, 32 x 256).
TEST_F(Family8, MipLevelsThinOrFallBackToMicroTiles) {
    // A level that does not cover a macro tile drops to micro tiling of the same thickness, 4 to 2
    // and 7 to 3, while too few slices turn thick mode 7 into thin mode 4. At 8 bits the macro
    // tile is 8 x bank height 4 x 8 banks = 256 rows, so 128 rows fall back.
    struct Row {
        uint32_t mode, bits, width, height, slices, chosen, pitch, height2;
    } rows[] = {
        {7, 32, 256, 256, 2, 4, 256, 256},  // two slices cannot fill a thick tile
        {4, 32, 16, 256, 1, 2, 16, 256},    // narrower than the 32-pixel macro tile
        {7, 32, 16, 256, 8, 3, 16, 256},    // thick stays thick, but micro-tiled
        {4, 8, 256, 256, 1, 4, 256, 256},
        {4, 8, 256, 128, 1, 2, 256, 128},   // lower than the 256-row macro tile
    };
    SurfAddrCalc* pCalc = CreateFamily8(4, 1);
    ASSERT_NE(pCalc, nullptr);
    for (const Row& r : rows) {
        // Without the chain flag the extent given is the level's own.
        SurfAddrSurfaceIn in = SurfIn(r.mode, r.bits, r.width, r.height, r.slices);
        // The fallback for small extents needs a level above 0. The 40 x 24 surfaces of the first
        // round-trip test, which set no level, keep mode 4 although they are lower than a macro
        // tile.
        in.mipLevel = 1;
        SurfAddrSurfaceOut out{};
        ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK) << r.mode << " " << r.width << " x " << r.height;
        EXPECT_EQ(out.tileMode, r.chosen) << r.mode << " " << r.width << " x " << r.height;
        EXPECT_EQ(out.pitch, r.pitch) << r.mode << " " << r.width << " x " << r.height;
        EXPECT_EQ(out.height, r.height2) << r.mode << " " << r.width << " x " << r.height;
    }
    delete pCalc;
}
