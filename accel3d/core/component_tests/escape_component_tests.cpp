// Escapes and display events of a device created through the image.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/device_core.h"
#include "eng/eng_test.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/escapes_accel3d.h"
#include "win/status.h"

namespace {

HANDLE const kHandle = reinterpret_cast<HANDLE>(0x2F00);

class DeviceEscapes : public ::testing::Test {
 protected:
  void SetUp() override {
    host = new sim::Accel3dHost(board);
    ASSERT_TRUE(host->Load());
    ASSERT_TRUE(host->HandOver());
  }
  void TearDown() override {
    if (cell) host->ExitDevice(kHandle, &cell);
    EXPECT_EQ(sim::DisplayEventRegistrations(host), 0u) << "registration ends with the device";
    delete host;
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), 0u);
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZEQ")), 0u);
  }
  DeviceRecord* device() { return static_cast<DeviceRecord*>(cell); }
  size_t count(ULONG sub) const {
    const auto& sent = host->EscapesSent();
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), sub));
  }
  sim::Board board;
  sim::Accel3dHost* host = nullptr;
  PVOID cell = nullptr;
};

TEST_F(DeviceEscapes, HeadEventsRunTheCallbackAndReReadHeadInformation) {
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_GE(sim::DisplayEventRegistrations(host), 1u);
  EXPECT_EQ(count(0x12000A), 0u);
  EXPECT_EQ(sim::FireDisplayEvent(host, 0x10008), 1u);
  EXPECT_EQ(count(0x12000A), 2u) << "both heads, once";
  EXPECT_EQ(device()->aulHeadInfo[0][14], 60u);
  EXPECT_EQ(device()->aulHeadInfo[1][0], 96u);
  EXPECT_EQ(sim::FireDisplayEvent(host, 0x40), 1u);
  EXPECT_EQ(device()->aulPanRects[10], 1920u);
}

TEST_F(DeviceEscapes, AChipInformationReplyOfTheWrongSizeEndsCreation) {
  board.badSizeEscapes = {0x400103};
  EXPECT_FALSE(host->InitDevice(kHandle, &cell));
  EXPECT_EQ(cell, nullptr);
}

TEST_F(DeviceEscapes, HeadBlockOfTheWrongSizeIsZeroedAndCreationGoesOn) {
  board.badSizeEscapes = {0x400146};
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  EXPECT_EQ(device()->ChipInfo.aulHead[0][0], 0u);
}

TEST_F(DeviceEscapes, TopologyAndProcessorCountsFromTheBoard) {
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
