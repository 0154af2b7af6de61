// The later revision in the command manager's and the memory queue's builds: creation record of
// the build's caller, destruction entry, smaller records and their null-handle answers.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "addrlib/surfaddr_calc.h"

namespace {

// Exercises the dSurfAddr entry points with the Rev2 records, from creation through the surface,
// tile, HTILE, CMASK and FMASK queries to destruction. CreateRecord builds a creation record whose
// callbacks are Alloc and Free, so blocks requested through them are counted in g_live and
// g_frees. The fixture zeroes both counters before a test and expects g_live to be zero again
// afterwards, so a test that creates a library must also destroy it. g_client is not reset; it
// holds the value of the latest request.
int g_live = 0;
int g_frees = 0;
uint32_t g_client = 0;

void* Alloc(const SurfAddrAllocRequest* pRequest) {
    ++g_live;
    g_client = pRequest->client;
    return std::calloc(1, pRequest->bytes);
}

uint32_t Free(const SurfAddrFreeRequest* pRequest) {
    --g_live;
    ++g_frees;
    std::free(pRequest->pMem);
    return 0;
}

// Value-initialisation leaves unset fields zero. The memory-queue build assigns no client here,
// and its test expects the callback to see 0.
SurfAddrCreateInfoRev2 CreateRecord(uint32_t family, uint32_t flags) {
    SurfAddrCreateInfoRev2 info{};
    info.size = sizeof(info);
    info.family = family;
    info.pfnAlloc = Alloc;
    info.pfnFree = Free;
    info.flags = flags;
    // Family 6 packs pipes, banks and row size into one word: 4 + 16 + 256 = 0x114. Any other
    // family, including the unknown family 0 used below, takes the second layout, where the banks
    // have their own field.
    if (family == 6) {
        info.tilingConfig = (2u << 1) | (1u << 4) | (1u << 8);  // 4 pipes, 8 banks, 2048-byte rows
    } else {
        info.tilingConfig = 2u | (1u << 28);  // 4 pipes, 2048-byte rows
        info.bankCode = 1;                    // 8 banks
    }
#if !defined(SURFADDR_CLIENT_MEMQUEUE)
    info.client = 0x77;
#endif
    return info;
}

class AddrLibRev2 : public ::testing::Test {
protected:
    void SetUp() override {
        g_live = 0;
        g_frees = 0;
    }
    void TearDown() override { EXPECT_EQ(g_live, 0); }
};

TEST_F(AddrLibRev2, CreationRecordOfThisBuild) {
#if defined(SURFADDR_CLIENT_MEMQUEUE)
    // The caller puts sizeof into info.size and a mismatch is refused under the size check, so a
    // changed record size breaks callers already built against it.
    EXPECT_EQ(sizeof(SurfAddrCreateInfoRev2), 56u);
    const uint32_t client = 0;
#else
    EXPECT_EQ(sizeof(SurfAddrCreateInfoRev2), 52u);
    const uint32_t client = 0x77;
#endif
    const uint32_t families[] = {6, 8};
    for (uint32_t family : families) {
        SurfAddrCreateInfoRev2 info = CreateRecord(family, SURFADDR_CREATE_CHECK_SIZES);
        SurfAddrCreateOutput out = {8, nullptr};
        ASSERT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_OK);
        ASSERT_NE(out.hLib, nullptr);
        EXPECT_EQ(g_client, client);
        EXPECT_EQ(static_cast<SurfAddrCalc*>(out.hLib)->Family(), family);
        EXPECT_TRUE(static_cast<SurfAddrCalc*>(out.hLib)->ChecksSizes());
        EXPECT_EQ(dSurfAddrDestroy(out.hLib), SURFADDR_OK);
        EXPECT_EQ(g_live, 0);
    }
    // Two families with two blocks each give four frees; a different count means the library's
    // allocation pattern has changed.
    EXPECT_EQ(g_frees, 4);
    EXPECT_EQ(dSurfAddrDestroy(nullptr), SURFADDR_FAILED);
}

TEST_F(AddrLibRev2, CreationAnswers) {
    SurfAddrCreateInfoRev2 info = CreateRecord(6, SURFADDR_CREATE_CHECK_SIZES);
    SurfAddrCreateOutput out = {8, nullptr};
    // 64 matches neither build's record (56 or 52 bytes), so both builds must refuse it.
    info.size = 64;
    EXPECT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_BADSIZE);
    info.size = sizeof(info);
    info.pfnFree = nullptr;
    // Success does not imply a library here, so a caller has to test the handle as well as the
    // status.
    EXPECT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_OK) << "a missing callback makes nothing";
    EXPECT_EQ(out.hLib, nullptr);
    info = CreateRecord(0, 0);
    EXPECT_EQ(dSurfAddrCreate(&info, &out), SURFADDR_FAILED);
    EXPECT_EQ(out.hLib, nullptr);
}

// Six entry points answer 3 for a null handle, while the HTILE and CMASK queries answer 1; callers
// may depend on the difference.
TEST_F(AddrLibRev2, NullHandleAnswersOfTheLaterRevision) {
    uint8_t in[96] = {}, out[96] = {};
    EXPECT_EQ(dSurfAddrSurfaceInfo(nullptr, reinterpret_cast<SurfAddrSurfaceInRev2*>(in),
                                   reinterpret_cast<SurfAddrSurfaceOutRev2*>(out)), 3u);
    EXPECT_EQ(dSurfAddrElemAddrFromCoord(nullptr, reinterpret_cast<SurfAddrElemAddrInRev2*>(in),
                                         reinterpret_cast<SurfAddrElemAddrOut*>(out)), 3u);
    EXPECT_EQ(dSurfAddrElemCoordFromAddr(nullptr, reinterpret_cast<SurfAddrElemCoordInRev2*>(in),
                                         reinterpret_cast<SurfAddrElemCoordOut*>(out)), 3u);
    EXPECT_EQ(dSurfAddrFmaskInfo(nullptr, reinterpret_cast<SurfAddrFmaskInRev2*>(in),
                                 reinterpret_cast<SurfAddrFmaskOutRev2*>(out)), 3u);
    EXPECT_EQ(dSurfAddrSplitSwizzle(nullptr, reinterpret_cast<SurfAddrSplitSwizzleInRev2*>(in),
                                    reinterpret_cast<SurfAddrSplitSwizzleOut*>(out)), 3u);
    EXPECT_EQ(dSurfAddrTileInfo(nullptr, reinterpret_cast<SurfAddrTileInfoInRev2*>(in),
                                reinterpret_cast<SurfAddrTileInfoOutRev2*>(out)), 3u);
    EXPECT_EQ(dSurfAddrHtileInfo(nullptr, reinterpret_cast<SurfAddrHtileInRev2*>(in),
                                 reinterpret_cast<SurfAddrHtileOut*>(out)), 1u);
    EXPECT_EQ(dSurfAddrCmaskInfo(nullptr, reinterpret_cast<SurfAddrCmaskInRev2*>(in),
                                 reinterpret_cast<SurfAddrCmaskOut*>(out)), 1u);
}

TEST_F(AddrLibRev2, SurfaceInfoFillsTheCallersFiveTileWords) {
    SurfAddrCreateInfoRev2 info = CreateRecord(8, SURFADDR_CREATE_CHECK_SIZES);
    SurfAddrCreateOutput created = {8, nullptr};
    ASSERT_EQ(dSurfAddrCreate(&info, &created), SURFADDR_OK);
    // One tile record serves as input and output, so the values the library picks land in the
    // caller's own storage, and the output must still point at it afterwards.
    SurfAddrTileInfoRev2 tile{};
    SurfAddrSurfaceInRev2 in{};
    in.size = 52;
    in.tileMode = 4;
    in.bitsPerElement = 32;
    in.numSamples = 1;
    in.width = 200;
    in.height = 100;
    in.numSlices = 1;
    in.pTileInfo = &tile;
    SurfAddrSurfaceOutRev2 out{};
    out.size = 80;
    out.pTileInfo = &tile;
    ASSERT_EQ(dSurfAddrSurfaceInfo(created.hLib, &in, &out), SURFADDR_OK);
    EXPECT_EQ(out.size, 80u);
    EXPECT_EQ(out.tileMode, 4u);
    EXPECT_GE(out.pixelPitch, 200u);
    EXPECT_EQ(out.pixelBits, 32u);
    // One slice of one sample at 32 bits is 4 bytes per element. The 64-bit cast keeps the product
    // from wrapping.
    EXPECT_EQ(out.surfSize, uint64_t(out.pitch) * out.height * 4);
    EXPECT_EQ(out.pitch % out.pitchAlign, 0u);
    EXPECT_NE(tile.banks, 0u);
    EXPECT_NE(tile.tileSplit, 0u);
    EXPECT_EQ(out.pTileInfo, &tile);

    SurfAddrTileInfoRev2 codes = {2, 0, 1, 0, 4};  // 8 banks, width 1, height 2, aspect 1, split 1024
    // Input and output share the same record, so the codes are converted in place: bank code 2
    // becomes 8, height code 1 becomes 2 and split code 4 becomes 1024.
    SurfAddrTileInfoInRev2 tin = {12, 1, &codes};
    SurfAddrTileInfoOutRev2 tout = {8, &codes};
    ASSERT_EQ(dSurfAddrTileInfo(created.hLib, &tin, &tout), SURFADDR_OK);
    EXPECT_EQ(codes.banks, 8u);
    EXPECT_EQ(codes.bankHeight, 2u);
    EXPECT_EQ(codes.tileSplit, 1024u);

    out.size = 96;
    EXPECT_EQ(dSurfAddrSurfaceInfo(created.hLib, &in, &out), SURFADDR_BADSIZE);
    in.bitsPerElement = 0;
    // The correct size is restored first, so the refusal comes from the missing bits and not from
    // the size check.
    out.size = 80;
    EXPECT_EQ(dSurfAddrSurfaceInfo(created.hLib, &in, &out), SURFADDR_INVALID) << "no format and no bits";

    SurfAddrHtileInRev2 hin = {28, 256, 256, 1, 0, 8, 8};
    SurfAddrHtileOut hout{};
    hout.size = 40;
    ASSERT_EQ(dSurfAddrHtileInfo(created.hLib, &hin, &hout), SURFADDR_OK);
    EXPECT_EQ(hout.bitsPerElement, 32u);
    EXPECT_NE(hout.htileBytes, 0u);
    SurfAddrCmaskInRev2 cin = {16, 256, 256, 1};
    SurfAddrCmaskOut cout{};
    cout.size = 40;
    ASSERT_EQ(dSurfAddrCmaskInfo(created.hLib, &cin, &cout), SURFADDR_OK);
    // 4 pipes of 256 bytes each give an alignment of 1024.
    EXPECT_EQ(cout.baseAlign, 4u * 256);
    SurfAddrFmaskInRev2 fin = {36, 4, 256, 256, 1, 1, 0, 0, nullptr};
    SurfAddrFmaskOutRev2 fout;
    // The 0xAB pattern makes the zeros checked below proof that the failing call cleared the
    // record, its size word included.
    std::memset(&fout, 0xAB, sizeof(fout));
    fout.size = 48;
    EXPECT_EQ(dSurfAddrFmaskInfo(created.hLib, &fin, &fout), SURFADDR_INVALID);
    EXPECT_EQ(fout.size, 0u);
    EXPECT_EQ(fout.pitch, 0u);
    EXPECT_EQ(dSurfAddrDestroy(created.hLib), SURFADDR_OK);
}

}  // namespace
