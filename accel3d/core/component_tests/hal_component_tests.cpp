// The HAL information a device hands out, used as DirectDraw would: the driver-information query and
// the available-memory callback it returns, over the display driver's memory manager.
#include <gtest/gtest.h>

#include "ddi/ddraw_driverinfo.h"
#include "hosted_device.h"
#include "sim/kernel_services_accel3d.h"
#include "win/status.h"

namespace {

class HalLife : public HostedDevice<0x2D10> {};

TEST_F(HalLife, DriverInfoHandsOutTheMemoryCallbackWhichReadsTheManagersHeaps) {
  sim::MemoryManagerAccel3d& manager = sim::ActiveAccel3dKernelServices().memory;
  const size_t before = manager.allocations.size();
  DD_HALINFO hal{};
  ASSERT_TRUE(host->InitDevice(kHandle, &cell, nullptr, reinterpret_cast<BYTE*>(&hal)));
  EXPECT_EQ(hal.dwFlags, 0x0Cu);
  ASSERT_NE(hal.GetDriverInfo, nullptr);
  ASSERT_NE(hal.lpD3DBufCallbacks, nullptr);
  // The floating-point save area, and the family-8 blit library's programs, work area and
  // recorded initial state.
  EXPECT_EQ(manager.allocations.size(), before + 4);

  using Callback = DWORD(APIENTRY*)(PVOID);
  auto getDriverInfo = reinterpret_cast<Callback>(hal.GetDriverInfo);
  DD_MISCELLANEOUSCALLBACKS misc{};
  DD_GETDRIVERINFODATA q{};
  q.dhpdev = kHandle;
  q.dwSize = sizeof(q);
  q.guidInfo = GUID_MiscellaneousCallbacks;
  q.dwExpectedSize = sizeof(misc);
  q.lpvData = &misc;
  ASSERT_EQ(getDriverInfo(&q), DDHAL_DRIVER_HANDLED);
  ASSERT_EQ(q.ddRVal, S_OK);
  ASSERT_NE(misc.GetAvailDriverMemory, nullptr);

  DD_DIRECTDRAW_GLOBAL dd{kHandle, 0, 0};
  DD_GETAVAILDRIVERMEMORYDATA m{&dd, {DDSCAPS_LOCALVIDMEM}, 0, 0, E_FAIL, nullptr};
  ASSERT_EQ(misc.GetAvailDriverMemory(&m), DDHAL_DRIVER_HANDLED);
  EXPECT_EQ(m.ddRVal, S_OK);
  // Local memory with the invisible part ("FBINVEnable" is 31 by default).
  EXPECT_EQ(m.dwTotal, manager.heapBytes[sim::MemoryManagerAccel3d::kLocal] +
                           manager.heapBytes[sim::MemoryManagerAccel3d::kInvisible]);
  EXPECT_LE(m.dwFree, m.dwTotal);

  host->ExitDevice(kHandle, &cell);
  EXPECT_EQ(manager.allocations.size(), before);
}

}  // namespace
