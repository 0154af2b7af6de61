// A board with accel3d loaded and the driver calls handed over; a device made in a test is ended and
// checked for leftovers when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>

#include "core/device_record.h"
#include "eng/eng_test.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/escapes_accel3d.h"

template <ULONG_PTR Handle>
class HostedDevice : public ::testing::Test {
 protected:
  static inline HANDLE const kHandle = reinterpret_cast<HANDLE>(Handle);

  void SetUp() override {
    host = new sim::Accel3dHost(board);
    ASSERT_TRUE(host->Load());
    ASSERT_TRUE(host->HandOver());
  }
  void TearDown() override {
    if (cell) host->ExitDevice(kHandle, &cell);
    EXPECT_EQ(sim::DisplayEventRegistrations(host), 0u) << "registration ends with the device";
    delete host;
    EngTestClearAllocationFailure();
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
