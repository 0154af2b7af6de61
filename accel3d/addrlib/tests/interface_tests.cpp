// Creation, destruction, status numbers and record-size checks of the C entries.
#include <gtest/gtest.h>
#include <cstring>
#include "addrlib_test_support.h"

namespace {

// The allocation log is global and starts empty for a test. Its live count holds the blocks taken
// and not yet freed, so a test that forgets a delete fails in TearDown.
class AddrLibInterface : public ::testing::Test {
protected:
    void SetUp() override { g_addrLog = {}; }
    void TearDown() override { EXPECT_EQ(g_addrLog.live, 0) << "blocks left allocated"; }
};

// Creation makes two allocations in a fixed order, the object and then its 28-byte format decoder,
// which is why bytes[0] and bytes[1] can be checked by index. Deleting the object returns both
// through the client's free callback. The exact sizes are pinned, so the rows have to follow when
// either request changes size.
TEST_F(AddrLibInterface, CreatesEachFamilyThroughTheCallbacksAndFreesBothBlocks) {
    struct Row {
        uint32_t family, config0, config3, objectBytes;
    } rows[] = {{6, Cfg6(2, 4), 0, 64}, {8, Cfg8(4), 1, 92}};
    for (const Row& r : rows) {
        // The counts are per row; without this reset the second family would show 4 allocations
        // instead of 2.
        g_addrLog = {};
        AddrLibConfig c;
        c.family = r.family;
        c.config[0] = r.config0;
        c.config[3] = r.config3;
        uint32_t status = 99;
        SurfAddrCalc* pCalc = CreateAddrLib(c, &status);
        ASSERT_EQ(status, SURFADDR_OK);
        ASSERT_NE(pCalc, nullptr);
        EXPECT_EQ(pCalc->Family(), r.family);
        EXPECT_EQ(g_addrLog.allocs, 2);
        EXPECT_EQ(g_addrLog.bytes[0], r.objectBytes);
        EXPECT_EQ(g_addrLog.bytes[1], 28u);
        EXPECT_EQ(g_addrLog.lastClient, 0x1234u);
        delete pCalc;
        EXPECT_EQ(g_addrLog.frees, 2);
        EXPECT_EQ(g_addrLog.live, 0);
    }
}

// failAt is the index of the allocation to refuse, with -1 for none. At 1 the object already
// exists when the decoder fails, so a live count of 0 shows that creation gives the object back.
TEST_F(AddrLibInterface, CreationFailuresGiveStatusOneAndLeaveNothing) {
    AddrLibConfig good;
    good.config[0] = Cfg6(2, 4);
    struct Row {
        const char* what;
        uint32_t family, config0;
        int failAt;
    } rows[] = {
        {"unknown family", 7, Cfg6(2, 4), -1},
        {"pipe code rejected", 6, 4u << 1, -1},
        {"bank code rejected", 6, 2u << 4, -1},
        {"bank-swap bit 13", 6, Cfg6(2, 4) | (1u << 13), -1},
        {"object allocation fails", 6, Cfg6(2, 4), 0},
        {"decoder allocation fails", 6, Cfg6(2, 4), 1},
        {"family-8 row code 3", 8, Cfg8(2, 256, 1, 1, 16, 3), -1},
    };
    for (const Row& r : rows) {
        g_addrLog = {};
        g_addrLog.failAt = r.failAt;
        AddrLibConfig c = good;
        c.family = r.family;
        c.config[0] = r.config0;
        uint32_t status = 0;
        SurfAddrCalc* pCalc = CreateAddrLib(c, &status);
        EXPECT_EQ(status, SURFADDR_FAILED) << r.what;
        EXPECT_EQ(pCalc, nullptr) << r.what;
        EXPECT_EQ(g_addrLog.live, 0) << r.what;
    }

    SurfAddrCreateInfo info{};
    info.family = 6;
    info.tilingConfig[0] = Cfg6(2, 4);
    info.pfnAlloc = TestAddrAlloc;
    SurfAddrCreateOutput out{};
    // pfnFree is left null, which is enough for a refusal. hLib starts as a non-null pointer so
    // that the null written on failure can be seen.
    out.hLib = &info;
    EXPECT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_FAILED);
    EXPECT_EQ(out.hLib, nullptr);
}

TEST_F(AddrLibInterface, SizeCheckedCreationWantsBothSizes) {
    SurfAddrCreateInfo info{};
    info.family = 6;
    info.tilingConfig[0] = Cfg6(2, 4);
    info.pfnAlloc = TestAddrAlloc;
    info.pfnFree = TestAddrFree;
    info.flags = SURFADDR_CREATE_CHECK_SIZES;
    SurfAddrCreateOutput out{};
    out.hLib = &info;
    // The input size is 60 instead of 64, while the output size of 8 is right. The refusal has to
    // come before the first allocation and still clear hLib.
    info.size = 60;
    out.size = 8;
    EXPECT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_BADSIZE);
    EXPECT_EQ(out.hLib, nullptr);
    EXPECT_EQ(g_addrLog.allocs, 0);
    info.size = 64;
    out.size = 8;
    ASSERT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_OK);
    SurfAddrCalc* pCalc = static_cast<SurfAddrCalc*>(out.hLib);
    EXPECT_TRUE(pCalc->ChecksSizes());
    delete pCalc;
}

TEST_F(AddrLibInterface, CreationFlagsBecomeLibraryFlags) {
    AddrLibConfig c;
    c.config[0] = Cfg6(2, 4, 256, 5);
    // 0x3F sets the six lowest creation bits together, which along with the row code turns on the
    // eight low bits of the library flags.
    c.flags = 0x3F;
    c.chip = 81;
    SurfAddrCalc* pCalc = CreateAddrLib(c);
    ASSERT_NE(pCalc, nullptr);
    // bit 0, bit 1 (row code 5), bit 2 (read), bit 3 (creation bit 1), slice mode 3, size checks, tile indices
    EXPECT_EQ(pCalc->LibFlags(), 0xFFu);
    EXPECT_EQ(pCalc->ChipClass(), 2u);
    EXPECT_EQ(pCalc->FormatDecoder()->modeWord1, 1u);
    EXPECT_EQ(pCalc->FormatDecoder()->modeWord2, 1u);
    delete pCalc;

    // No creation flags are given here, so bit 3 comes from the chip: class 1 sets it, classes 0
    // and 2 do not. flagBit3 is 8 or 0 because the check masks the bit without shifting it.
    struct Row {
        uint32_t chip, chipClass, flagBit3, mode1, mode2;
    } rows[] = {{70, 1, 8, 0, 1}, {75, 1, 8, 0, 1}, {85, 2, 0, 1, 1}, {60, 0, 0, 1, 2}};
    for (const Row& r : rows) {
        AddrLibConfig d;
        d.config[0] = Cfg6(2, 4);
        d.chip = r.chip;
        SurfAddrCalc* p = CreateAddrLib(d);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ChipClass(), r.chipClass) << r.chip;
        EXPECT_EQ(p->LibFlags() & 8, r.flagBit3) << r.chip;
        EXPECT_EQ(p->FormatDecoder()->modeWord1, r.mode1) << r.chip;
        EXPECT_EQ(p->FormatDecoder()->modeWord2, r.mode2) << r.chip;
        delete p;
    }
}

// The zeroed 128-byte buffers serve as the records of all ten calls, being larger than the 96-byte
// surface output. An entry without a library has to return 1 before it touches its output, and the
// loop at the end shows that nothing was written.
TEST_F(AddrLibInterface, NullHandleGivesOneAtEveryEntry) {
    uint8_t in[128] = {}, out[128] = {};
    EXPECT_EQ(dSurfAddrSurfaceInfo(nullptr, reinterpret_cast<SurfAddrSurfaceIn*>(in),
                                   reinterpret_cast<SurfAddrSurfaceOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrElemAddrFromCoord(nullptr, reinterpret_cast<SurfAddrElemAddrIn*>(in),
                                         reinterpret_cast<SurfAddrElemAddrOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrElemCoordFromAddr(nullptr, reinterpret_cast<SurfAddrElemCoordIn*>(in),
                                         reinterpret_cast<SurfAddrElemCoordOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrHtileInfo(nullptr, reinterpret_cast<SurfAddrHtileIn*>(in),
                                 reinterpret_cast<SurfAddrHtileOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrHtileCoordFromAddr(nullptr, reinterpret_cast<SurfAddrHtileCoordIn*>(in),
                                          reinterpret_cast<SurfAddrHtileCoordOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrCmaskInfo(nullptr, reinterpret_cast<SurfAddrCmaskIn*>(in),
                                 reinterpret_cast<SurfAddrCmaskOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrCmaskAddrFromCoord(nullptr, reinterpret_cast<SurfAddrCmaskAddrIn*>(in),
                                          reinterpret_cast<SurfAddrCmaskAddrOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrFmaskInfo(nullptr, reinterpret_cast<SurfAddrFmaskIn*>(in),
                                 reinterpret_cast<SurfAddrFmaskOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrSplitSwizzle(nullptr, reinterpret_cast<SurfAddrSplitSwizzleIn*>(in),
                                    reinterpret_cast<SurfAddrSplitSwizzleOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrTileInfo(nullptr, reinterpret_cast<SurfAddrTileInfoIn*>(in),
                                reinterpret_cast<SurfAddrTileInfoOut*>(out)), 1u);
    for (uint8_t b : out) ASSERT_EQ(b, 0);
}

// One wrong size of the two is enough: HTILE has an input size of 35 instead of 36, and CMASK has
// a right input size of 28 beside an output size left at 0.
TEST_F(AddrLibInterface, SizeCheckingRejectsWrongSizesAndWritesNothing) {
    SurfAddrCalc* pCalc = CreateFamily6(2, 4, 256, 0, SURFADDR_CREATE_CHECK_SIZES);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrSurfaceIn in = SurfIn(1, 32, 64, 64);
    SurfAddrSurfaceOut out{};
    out.size = 95;
    EXPECT_EQ(dSurfAddrSurfaceInfo(pCalc, &in, &out), SURFADDR_BADSIZE);
    EXPECT_EQ(out.pitch, 0u);
    // out.size is still 95, so this call breaks two rules at once and the status tells which check
    // runs first.
    in.bitsPerElement = 129;
    EXPECT_EQ(dSurfAddrSurfaceInfo(pCalc, &in, &out), SURFADDR_INVALID) << "bit count is checked first";
    in.bitsPerElement = 32;
    out.size = 96;
    EXPECT_EQ(dSurfAddrSurfaceInfo(pCalc, &in, &out), SURFADDR_OK);

    SurfAddrHtileIn hin{};
    hin.size = 35;
    SurfAddrHtileOut hout{};
    hout.size = 40;
    EXPECT_EQ(dSurfAddrHtileInfo(pCalc, &hin, &hout), SURFADDR_BADSIZE);
    SurfAddrCmaskIn cin{};
    cin.size = 28;
    SurfAddrCmaskOut cout{};
    EXPECT_EQ(dSurfAddrCmaskInfo(pCalc, &cin, &cout), SURFADDR_BADSIZE);
    SurfAddrElemAddrIn ein{};
    SurfAddrElemAddrOut eout{};
    EXPECT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &ein, &eout), SURFADDR_BADSIZE);
    SurfAddrDepthStencilIn din{};
    SurfAddrDepthStencilOut dout{};
    // This goes straight to the method and not through a C entry, so the method has to check the
    // sizes itself.
    EXPECT_EQ(pCalc->DepthStencilInfo(&din, &dout), SURFADDR_BADSIZE);
    EXPECT_EQ(dout.depthBits, 0u);
    delete pCalc;
}

TEST_F(AddrLibInterface, WithoutSizeCheckingZeroSizeWordsAreAccepted) {
    SurfAddrCalc* pCalc = CreateFamily6(2, 4);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrSurfaceIn in = SurfIn(1, 32, 64, 64);
    // Without the creation flag the size words are not compared, and out.size is not filled in for
    // the caller either.
    in.size = 0;
    SurfAddrSurfaceOut out{};
    EXPECT_EQ(dSurfAddrSurfaceInfo(pCalc, &in, &out), SURFADDR_OK);
    EXPECT_EQ(out.pitch, 64u);
    EXPECT_EQ(out.size, 0u);
    delete pCalc;
}

TEST_F(AddrLibInterface, TileInfoOnFamilySixIsUnsupportedAndFmaskNeedsTwoSamples) {
    SurfAddrCalc* pCalc = CreateFamily6(2, 4);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrTileInfo src{}, dst{};
    SurfAddrTileInfoIn tin = {16, 0, &src, -1};
    SurfAddrTileInfoOut tout = {8, &dst};
    EXPECT_EQ(dSurfAddrTileInfo(pCalc, &tin, &tout), SURFADDR_UNSUPPORTED);

    SurfAddrFmaskIn fin = {40, 4, 64, 64, 1, 1, 0, 0, nullptr, -1};
    SurfAddrFmaskOut fout;
    // The fill makes each byte nonzero, so the loop shows that this failure clears the whole
    // record, unlike a wrong size or a null handle, which write nothing. It also leaves a
    // meaningless pointer in pTileInfo, which the call must not follow before refusing.
    std::memset(&fout, 0xAB, sizeof(fout));
    EXPECT_EQ(dSurfAddrFmaskInfo(pCalc, &fin, &fout), SURFADDR_INVALID);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&fout);
    for (size_t i = 0; i < sizeof(fout); ++i) ASSERT_EQ(bytes[i], 0) << i;
    delete pCalc;
}

// With a tile index and no record from the caller, the library works on one of its own for the
// length of the call. Leaving its address in either structure would hand the caller a pointer to
// storage that is gone, so both pointers have to be null afterwards. When the caller supplies a
// record, the chosen parameters stay in it.
TEST_F(AddrLibInterface, TileIndexPointsTheInputAtTheOutputRecordForTheCallOnly) {
    AddrLibConfig c;
    c.family = 8;
    c.config[0] = Cfg8(4);
    c.config[3] = 1;
    c.flags = SURFADDR_CREATE_TILE_INDEX;
    SurfAddrCalc* pCalc = CreateAddrLib(c);
    ASSERT_NE(pCalc, nullptr);
    SurfAddrSurfaceIn in = SurfIn(4, 32, 256, 256);
    in.tileIndex = 3;
    SurfAddrSurfaceOut out{};
    ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
    EXPECT_EQ(out.pTileInfo, nullptr) << "the call's own record is not left behind";
    EXPECT_EQ(in.pTileInfo, nullptr) << "the caller's input is not changed";
    SurfAddrTileInfo tile{};
    out.pTileInfo = &tile;
    ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
    EXPECT_NE(tile.banks, 0u);
    delete pCalc;
}

}  // namespace
