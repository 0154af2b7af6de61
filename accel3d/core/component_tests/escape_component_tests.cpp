// Escapes and display events of a device created through the image.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/device_core.h"
#include "eng/eng_test.h"
#include "hosted_device.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/escapes_accel3d.h"
#include "win/status.h"

namespace {

class DeviceEscapes : public HostedDevice<0x2F00> {
};

TEST_F(DeviceEscapes, HeadEventsRunTheCallbackAndReReadHeadInformation) {
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_GE(sim::DisplayEventRegistrations(host), 1u);
  // Creation itself does not send this escape, so the two counted after the event come from the
  // callback, one for each head.
  EXPECT_EQ(count(0x12000A), 0u);
  EXPECT_EQ(sim::FireDisplayEvent(host, 0x10008), 1u);
  EXPECT_EQ(count(0x12000A), 2u) << "both heads, once";
  EXPECT_EQ(device()->aulHeadInfo[0][14], 60u);
  EXPECT_EQ(device()->aulHeadInfo[1][0], 96u);
  EXPECT_EQ(sim::FireDisplayEvent(host, 0x40), 1u);
  EXPECT_EQ(device()->aulPanRects[10], 1920u);
}

// A wrong size is fatal for this reply, unlike the head block in the next test, which is zeroed
// and passed over.
TEST_F(DeviceEscapes, AChipInformationReplyOfTheWrongSizeEndsCreation) {
  board.badSizeEscapes = {0x400103};
  EXPECT_FALSE(host->InitDevice(kHandle, &cell));
  EXPECT_EQ(cell, nullptr);
}

TEST_F(DeviceEscapes, HeadBlockOfTheWrongSizeIsZeroedAndCreationGoesOn) {
  board.badSizeEscapes = {0x400146};
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  // Zero shows that the data of the badly sized reply was not kept.
  EXPECT_EQ(device()->ChipInfo.aulHead[0][0], 0u);
}

TEST_F(DeviceEscapes, TopologyAndProcessorCountsFromTheBoard) {
  // The board's counts have to be set before InitDevice, since the device record takes them over
  // during creation.
  board.gpuCount = 2;
  board.processorCounts[0] = 4;
  board.processorCounts[1] = 8;
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_EQ(device()->ulSavedGpuCount, 2u);
  EXPECT_EQ(device()->aulProcessorCounts[0], 4u);
  EXPECT_EQ(device()->aulProcessorCounts[2], 4u);
  EXPECT_TRUE(device()->ulCpuFeatures & 0x8000);
}

}  // namespace
