// Settings and CPU information of a device created through the image.
#include <gtest/gtest.h>

#include "core/device_core.h"
#include "eng/eng_test.h"
#include "sim/displaydrv_accel3d.h"

namespace {

HANDLE const kHandle = reinterpret_cast<HANDLE>(0x2E00);

class DeviceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    host = new sim::Accel3dHost(board);
    ASSERT_TRUE(host->Load());
    ASSERT_TRUE(host->HandOver());
  }
  void TearDown() override {
    if (cell) host->ExitDevice(kHandle, &cell);
    delete host;
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), 0u);
  }
  DeviceRecord* device() { return static_cast<DeviceRecord*>(cell); }
  const ULONG* words() { return device()->pSettings->aulWord; }
  sim::Board board;
  sim::Accel3dHost* host = nullptr;
  PVOID cell = nullptr;
};

TEST_F(DeviceSettings, ValuesComeFromTheBoardsRegistryPerFamily) {
  for (ULONG family : {8u, 6u}) {
    board.familyCode = family;
    board.registry = {{"FlipQueueSize", "12"}, {"MaxLocalVb", "512"}, {"SleepInUS", "0x40"}, {"GameGamma", "True"}};
    ASSERT_TRUE(host->InitDevice(kHandle, &cell));
    EXPECT_EQ(words()[SET_cjSize], family == 8 ? 1840u : 2136u);
    EXPECT_EQ(words()[SET_FlipQueueSize], 10u);
    EXPECT_EQ(ullSettingMaxLocalVb(words()), 0x20000000ull);
    EXPECT_EQ(words()[SET_SleepInUS], 64u);
    EXPECT_EQ(words()[SET_GameGamma], 0u);
    EXPECT_EQ(words()[SET_HeavyValidation], 1u);
    host->ExitDevice(kHandle, &cell);
    cell = nullptr;
  }
}

TEST_F(DeviceSettings, CpuInformationIsRecorded) {
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_TRUE(device()->ulCpuFeatures & 0x8) << "the build needs SSE2";
  EXPECT_GE(device()->aulProcessorCounts[2], 1u);
}

}  // namespace
