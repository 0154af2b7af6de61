// The command manager's build: its shorter creation record, the fixed matrix and its entry set.
#include "tests/blt_test_support.h"
#include "family6/blt_device6.h"
#include "family8/blt_device8.h"
#include "addrlib/surfaddr_rev2.h"
#include "src/blt_layout_common.h"
#include <cstdlib>
#include <vector>

namespace {

TEST_F(BltOps, CommandManagerBuildCreatesDevicesFromItsShorterRecord) {
    // Pins the record at 280 bytes, so a change to its size stops the build instead of shifting
    // what a caller hands over.
    static_assert(sizeof(BltLibCreateInfo) == 280);
    const uint32_t video[4] = {0xBD808081, 0xBF008080, 0xBF008080, 0};
    EXPECT_EQ(std::memcmp(device->YuvMatrix, video, sizeof(video)), 0) << "always the studio-range matrix";

    BltLibDeviceInfo out = {};
    BltLibCreateInfo real = MakeCreateInfo(&client, 8);
    ASSERT_EQ(dBltLibCreateDevice(&real, &out), BLT_OK);
    EXPECT_EQ(dBltLibDestroyDevice(out.Device), BLT_OK);
}

TEST_F(BltOps, CommandManagerBuildReachesContextSlotsThreeAndFour) {
    // Null is answered with BLT_INVALID, a live context without state blocks with BLT_UNSUPPORTED,
    // so a caller can tell a bad handle from a missing feature.
    EXPECT_EQ(dBltLibEmitContextState(nullptr), BLT_INVALID);
    EXPECT_EQ(dBltLibEmitShortState(nullptr), BLT_INVALID);
    // The base context has no state blocks of its own.
    EXPECT_EQ(dBltLibEmitContextState(context), BLT_UNSUPPORTED);
    EXPECT_EQ(dBltLibEmitShortState(context), BLT_UNSUPPORTED);
}

TEST_F(BltOps, CommandManagerBuildKeepsTheBufferCopyUnderItsName) {
    BltBufferCopyRequest b = {};
    b.Engine = 2;
    b.Size = 32;
    b.DstAddress.Set(0x1000);
    b.SrcAddress.Set(0x2000);
    // The depth-copy entry takes a buffer-copy request here and carries it out as one: 32 bytes
    // between addresses divisible by 16 are again copied in 16-byte elements.
    ASSERT_EQ(dBltLibDepthCopy(context, &b), BLT_OK);
    EXPECT_EQ(Call(0).targets[0].Format, (uint32_t)BLT_FMT_RGBA32_UINT);
}

// A real family device of this build on the client fake.
struct RealDevice {
    ClientFake client;
    BltLibHandle device = nullptr;
    BltLibHandle context = nullptr;
    BltClientCmdBufPair pair{};
    // Creates the device first and the context from it. Fatal assertions cannot be used in a
    // constructor, so a failed creation leaves a handle null and a test must check it before use.
    // The memory count is reset at the start, so that the destructor's check is not upset by
    // earlier tests.
    RealDevice(uint32_t family, uint32_t chip, uint32_t revision) {
        ResetSysMemory();
        client.main.capacity = client.aux.capacity = 16384;
        BltLibCreateInfo info = MakeCreateInfo(&client, family);
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        BltLibDeviceInfo out = {};
        EXPECT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = out.Device;
        // The context is given a pointer to this member, so the pair has to live as long as the
        // context.
        pair = CmdBufPair(&client);
        if (device) context = pBltLibCreateContext(device, &pair);
    }
    // Takes things down in reverse, context before device, then expects no system block and no
    // video allocation to remain, which makes each test that uses the type a leak check as well.
    // The client is a member and so still exists here.
    ~RealDevice() {
        if (context) {
            EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    uint32_t Copy() {
        BltRect srcRect = {0, 0, 64, 32}, dstRect = {0, 0, 64, 32};
        BltCopyDesc c = {};
        c.Src = Surface(25, 64, 32, 0x100000);
        c.Dst = Surface(25, 64, 32, 0x200000);
        c.SrcRects = &srcRect;
        c.DstRects = &dstRect;
        return dBltLibCopy(context, &c);
    }
};

TEST(BltCommandManagerBuild, LoadsOnlyTheFirstPrograms) {
    {
        // The inner block ends this device before the family 8 one is built. The count of system
        // blocks is not kept per device, so two living at once would disturb each other's reset
        // and final check.
        RealDevice six(6, 71, 10);
        ASSERT_NE(six.device, nullptr);
        const auto* d = static_cast<BltDevice6*>(six.device);
        // Entry 43 is the last one loaded for family 6; for family 8 the boundary lies one later,
        // at 44. Checking both sides of it catches a program too few as well as one too many.
        EXPECT_NE(d->ProgramSet.Entries[43].CodeSize, 0u);
        for (uint32_t i = 44; i < BLT6_PROGRAMS; ++i) EXPECT_EQ(d->ProgramSet.Entries[i].CodeSize, 0u) << i;
    }
    RealDevice eight(8, 90, 10);
    ASSERT_NE(eight.device, nullptr);
    const auto* d = static_cast<BltDevice8*>(eight.device);
    EXPECT_NE(d->ProgramSet.Entries[44].CodeSize, 0u);
    for (uint32_t i = 45; i < BLT8_PROGRAMS; ++i) EXPECT_EQ(d->ProgramSet.Entries[i].CodeSize, 0u) << i;
}

TEST(BltCommandManagerBuild, ChipsWithTheRevisionQuirkRefuseEveryOperation) {
    for (auto [revision, quirk] : {std::pair{10u, true}, {80u, true}, {30u, false}}) {
        RealDevice d(8, 100, revision);
        ASSERT_NE(d.context, nullptr) << revision;
        const auto* device = static_cast<BltDevice8*>(d.device);
        EXPECT_FALSE(device->LayoutB()) << "always the other chips' layout";
        EXPECT_EQ(device->RevisionQuirk(), quirk) << revision;
        if (quirk) {
            // Creation succeeds on such chips too, as the context is asserted above; the refusal
            // comes only when an operation is asked for.
            EXPECT_EQ(d.Copy(), BLT_UNSUPPORTED) << revision;
        } else {
            EXPECT_EQ(d.Copy(), BLT_OK) << revision;
        }
    }
}

void* AddrAlloc(const SurfAddrAllocRequest* r) { return std::calloc(1, r->bytes); }
uint32_t AddrFree(const SurfAddrFreeRequest* r) {
    std::free(r->pMem);
    return 0;
}

// A family-6 address library of the later revision: 4 pipes, 8 banks, 2048-byte rows.
SurfAddrHandle LaterAddrLib(uint32_t flags = 0) {
    SurfAddrCreateInfoRev2 info{};
    info.size = sizeof(info);
    info.family = 6;
    info.flags = flags;
    info.pfnAlloc = AddrAlloc;
    info.pfnFree = AddrFree;
    // The three codes are packed at bits 1, 4 and 8: 2 for 4 pipes, 1 for 8 banks and 1 for
    // 2048-byte rows, 0x114 in all.
    info.tilingConfig = (2u << 1) | (1u << 4) | (1u << 8);
    SurfAddrCreateOutput out = {8, nullptr};
    return dSurfAddrCreate(&info, &out) == SURFADDR_OK ? out.hLib : nullptr;
}

TEST_F(BltOps, CommandManagerBuildTilesOnTheProcessorThroughTheLaterLibrary) {
    const SurfAddrHandle lib = LaterAddrLib();
    ASSERT_NE(lib, nullptr);
    device->AddrLibHandle = lib;
    client.lockAnswersAllocation = true;
    std::vector<uint8_t> linear(64 * 64 * 4), tiled(64 * 64 * 4, 0);
    // A row of 64 pixels is 256 bytes, and i * 13 cut to a byte repeats every 256 bytes, so all
    // rows would look alike. The shifted term adds the row number and lets the comparison notice
    // swapped rows.
    for (size_t i = 0; i < linear.size(); ++i) linear[i] = (uint8_t)(i * 13 + (i >> 8));
    BltCopyDesc c = {};
    c.Flags = BLT_COPY_CPU;
    c.Src = Surface(36, 64, 64, 0);
    c.Src.TileMode = 1;
    c.Src.Allocation = linear.data();
    c.Dst = Surface(36, 64, 64, 0);
    c.Dst.TileMode = 4;
    c.Dst.Allocation = tiled.data();
    const BltRect r = {0, 0, 64, 64};
    c.SrcRects = c.DstRects = &r;
    c.WriteMask = 15;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_NE(linear, tiled) << "the tiled side is not laid out linearly";
    for (uint32_t x : {0u, 9u, 63u}) {
        for (uint32_t y : {0u, 5u, 63u}) {
            SurfAddrTileInfoRev2 tile = {};
            SurfAddrElemAddrInRev2 in = {};
            in.size = sizeof(in);
            in.x = x, in.y = y, in.bitsPerElement = 32, in.pitch = 64, in.height = 64, in.numSlices = 1;
            in.numSamples = 1, in.numFrags = 1, in.tileMode = 4;
            in.pTileInfo = &tile;
            SurfAddrElemAddrOut out = {};
            out.size = sizeof(out);
            ASSERT_EQ(dSurfAddrElemAddrFromCoord(lib, &in, &out), SURFADDR_OK);
            // The library itself says where each pixel belongs, so the test fixes no tiled
            // offsets. On the linear side, pixel 9, 5 lies at (5 * 64 + 9) * 4 = 1316.
            EXPECT_EQ(std::memcmp(tiled.data() + out.addr, linear.data() + (y * 64 + x) * 4, 4), 0) << x << "," << y;
        }
    }
    // The fixture's device outlives the library, so it must give up the handle before the library
    // is destroyed.
    device->AddrLibHandle = nullptr;
    EXPECT_EQ(dSurfAddrDestroy(lib), SURFADDR_OK);
}

// The layout helpers hand the later revision its own records: a library that checks record sizes
// answers them, and with what it answers its own entries.
TEST_F(BltOps, CommandManagerBuildLaysOutMetadataThroughTheLaterLibrary) {
    const SurfAddrHandle lib = LaterAddrLib(SURFADDR_CREATE_CHECK_SIZES);
    ASSERT_NE(lib, nullptr);
    device->AddrLibHandle = lib;
    device->Setting2 = 1;
    const BltSurfaceDesc s = Surface(25, 256, 128);

    BltHtileLayout h = {};
    ASSERT_EQ(dBltHtileOf(*device, s, &h), BLT_OK);
    SurfAddrHtileInRev2 hin = {sizeof(hin), 256, 128, 1, 1, 8, 8};  // 256 x 128 is linear against 1
    SurfAddrHtileOut hout = {};
    hout.size = sizeof(hout);
    // Asks the library directly about the same surface, so the helper is held to the library's own
    // answer and no sizes are written down here.
    ASSERT_EQ(dSurfAddrHtileInfo(lib, &hin, &hout), SURFADDR_OK);
    EXPECT_EQ(h.Bytes, uint64_t(hout.htileBytes));
    EXPECT_EQ(h.Pitch, hout.pitch);
    EXPECT_EQ(h.Height, hout.height);
    EXPECT_EQ(h.BaseAlign, hout.baseAlign);

    // The CMASK seen as 16-bit micro-tiled elements, one per 16 x 16 block of it.
    BltLayout c = {};
    ASSERT_EQ(dBltCmaskLayout(*device, s, &c), BLT_OK);
    SurfAddrCmaskInRev2 cin = {sizeof(cin), 256, 128, 1};
    SurfAddrCmaskOut cout = {};
    cout.size = sizeof(cout);
    ASSERT_EQ(dSurfAddrCmaskInfo(lib, &cin, &cout), SURFADDR_OK);
    SurfAddrSurfaceInRev2 in = {};
    in.size = sizeof(in);
    in.tileMode = 2;
    in.format = 5;
    in.bitsPerElement = 16;
    in.numSamples = 1;
    in.numFrags = 1;
    in.width = cout.pitch / 16;
    in.height = cout.height / 16;
    in.numSlices = 1;
    in.flags = BLT_LAYOUT_COLOR | BLT_LAYOUT_ASPECT;
    SurfAddrSurfaceOutRev2 out = {};
    out.size = sizeof(out);
    ASSERT_EQ(dSurfAddrSurfaceInfo(lib, &in, &out), SURFADDR_OK);
    EXPECT_EQ(c.Pitch, out.pitch);
    EXPECT_EQ(c.Height, out.height);
    EXPECT_EQ(c.Size, uint32_t(uint64_t(out.surfSize)));
    EXPECT_EQ(c.BaseAlign, out.baseAlign);
    // Without this line the comparison of sizes above could be met by zeros on both sides.
    EXPECT_NE(c.Size, 0u);
    device->AddrLibHandle = nullptr;
    EXPECT_EQ(dSurfAddrDestroy(lib), SURFADDR_OK);
}

}  // namespace
