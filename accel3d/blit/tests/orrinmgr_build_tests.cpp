// The command manager's build: its shorter creation record, the fixed matrix and its entry set.
#include "tests/blt_test_support.h"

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

}  // namespace
