// Settings and CPU information of a device created through the image.
#include <gtest/gtest.h>

#include "core/device_core.h"
#include "eng/eng_test.h"
#include "hosted_device.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/kernel_services_accel3d.h"

namespace {

// Checks what device creation leaves in the device record: setting words, CPU feature bits and
// heap totals. Each test fills the simulated board or memory manager first, because the values are
// compared right after InitDevice. The words are read through the live device, so they may be
// looked at only between InitDevice and ExitDevice.
class DeviceSettings : public HostedDevice<0x2E00> {
 protected:
  const ULONG* words() { return device()->pSettings->aulWord; }
};

TEST_F(DeviceSettings, ValuesComeFromTheBoardsRegistryPerFamily) {
  for (ULONG family : {8u, 6u}) {
    board.familyCode = family;
    // Number forms differ: 512 is read back as 0x20000000 (512 * 2^20 bytes), hexadecimal 0x40 as
    // 64, the text True as 0, and a queue size of 12 as 10. HeavyValidation is not listed here, so
    // its 1 does not come from the registry.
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

namespace {

// A heap setting whose heap the memory manager does not have is switched off at creation; a heap
// that is there counts in the device's non-local total.
TEST_F(DeviceSettings, HeapSettingsFollowTheHeapsTheManagerHas) {
  auto& memory = sim::ActiveAccel3dKernelServices().memory;
  board.registry = {{"AGPEnable", "1"}, {"FBINVEnable", "6"}};
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_EQ(words()[SET_AGPEnable], 1u);
  EXPECT_EQ(words()[SET_FBINVEnable], 6u);
  EXPECT_EQ(device()->ullTotalNonLocalMem, memory.heapBytes[sim::MemoryManagerAccel3d::kNonLocal]);
  host->ExitDevice(kHandle, &cell);

  const ULONGLONG nonLocal = memory.heapBytes[sim::MemoryManagerAccel3d::kNonLocal];
  const ULONGLONG invisible = memory.heapBytes[sim::MemoryManagerAccel3d::kInvisible];
  // A size of zero stands for a heap the manager does not have. The registry still asks for 1 and
  // 6, so the zeros expected below can come only from the heaps.
  memory.heapBytes[sim::MemoryManagerAccel3d::kNonLocal] = 0;
  memory.heapBytes[sim::MemoryManagerAccel3d::kInvisible] = 0;
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_EQ(words()[SET_AGPEnable], 0u);
  EXPECT_EQ(words()[SET_FBINVEnable], 0u);
  EXPECT_EQ(device()->ullTotalNonLocalMem, 0u);
  memory.heapBytes[sim::MemoryManagerAccel3d::kNonLocal] = nonLocal;
  memory.heapBytes[sim::MemoryManagerAccel3d::kInvisible] = invisible;
}

}  // namespace
