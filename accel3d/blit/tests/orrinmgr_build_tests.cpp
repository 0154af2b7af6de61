// The command manager's build: its shorter creation record, the fixed matrix and its entry set.
#include "tests/blt_test_support.h"
#include "family6/blt_device6.h"
#include "family8/blt_device8.h"

namespace {

TEST_F(BltOps, CommandManagerBuildCreatesDevicesFromItsShorterRecord) {
    static_assert(sizeof(BltLibCreateInfo) == 280);
    const uint32_t video[4] = {0xBD808081, 0xBF008080, 0xBF008080, 0};
    EXPECT_EQ(std::memcmp(device->YuvMatrix, video, sizeof(video)), 0) << "always the studio-range matrix";

    BltLibDeviceInfo out = {};
    BltLibCreateInfo real = MakeCreateInfo(&client, 8);
    ASSERT_EQ(dBltLibCreateDevice(&real, &out), BLT_OK);
    EXPECT_EQ(dBltLibDestroyDevice(out.Device), BLT_OK);
}

TEST_F(BltOps, CommandManagerBuildReachesContextSlotsThreeAndFour) {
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
    ASSERT_EQ(dBltLibDepthCopy(context, &b), BLT_OK);
    EXPECT_EQ(Call(0).targets[0].Format, (uint32_t)BLT_FMT_RGBA32_UINT);
}

// A real family device of this build on the client fake.
struct RealDevice {
    ClientFake client;
    BltLibHandle device = nullptr;
    BltLibHandle context = nullptr;
    BltClientCmdBufPair pair{};
    RealDevice(uint32_t family, uint32_t chip, uint32_t revision) {
        ResetSysMemory();
        client.main.capacity = client.aux.capacity = 16384;
        BltLibCreateInfo info = MakeCreateInfo(&client, family);
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        BltLibDeviceInfo out = {};
        EXPECT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = out.Device;
        pair = CmdBufPair(&client);
        if (device) context = pBltLibCreateContext(device, &pair);
    }
    ~RealDevice() {
        if (context) EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        if (device) EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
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
        RealDevice six(6, 71, 10);
        ASSERT_NE(six.device, nullptr);
        const auto* d = static_cast<BltDevice6*>(six.device);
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
            EXPECT_EQ(d.Copy(), BLT_UNSUPPORTED) << revision;
        } else {
            EXPECT_EQ(d.Copy(), BLT_OK) << revision;
        }
    }
}

}  // namespace
