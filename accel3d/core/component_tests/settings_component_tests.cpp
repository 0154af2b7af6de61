// Settings and CPU information of a device created through the image.
#include <gtest/gtest.h>

#include "core/device_core.h"
#include "eng/eng_test.h"
#include "hosted_device.h"
#include "sim/displaydrv_accel3d.h"

namespace {

class DeviceSettings : public HostedDevice<0x2E00> {
 protected:
  const ULONG* words() { return device()->pSettings->aulWord; }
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
