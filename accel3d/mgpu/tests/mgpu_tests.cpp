// The multi-GPU services the layers call: single-GPU answers, and the alternate-frame words they
// already follow.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "mgpu/mgpu.h"

namespace {

// Checks the multi-GPU helpers on a zeroed device record, first with one GPU and then with two
// taking turns by frame. The record comes from raw operator new, so Freer returns the memory
// without running a destructor. Afr writes the count, the mode and the frame masks directly, with
// no mode choice involved, and the test then reads the mask, the index and the slot rectangle.
struct Freer {
  void operator()(DeviceRecord* d) const { ::operator delete(d); }
};

class MgpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 1;
    context = std::make_unique<D3dContext>();
    context->pDevice = device.get();
  }
  // Two GPUs alternating frames; frame `frame` renders on GPU frame % 2.
  void Afr(ULONG frame) {
    device->ulGpuCount = 2;
    device->ulAfrMode = 1;
    vMgpuBuildFrameMasks(device.get(), 2);
    device->ulFrameIndex = frame;
  }
  std::unique_ptr<DeviceRecord, Freer> device;
  std::unique_ptr<D3dContext> context;
};

TEST_F(MgpuTest, OneGpuAnswers) {
  EXPECT_EQ(ulMgpuContextGpuMask(context.get()), 1u);
  EXPECT_EQ(ulMgpuCurrentGpuIndex(device.get()), 0u);
  EXPECT_EQ(ulAfrSlotColour(0x123456, device.get()), 0x123456u);
  // Starts nonzero, so the zeros checked below must have been written by the call.
  ULONG rect[4] = {9, 9, 9, 9};
  EXPECT_EQ(pAfrSlotInfo(device.get(), rect), rect);
  for (ULONG v : rect) EXPECT_EQ(v, 0u);
  EXPECT_FALSE(bMgpuPeerWriteOn(device.get()));
  EXPECT_FALSE(bMgpuSwAfrSync(device.get(), nullptr, 0));
}

TEST_F(MgpuTest, AlternateFrameMasksFollowTheFrame) {
  // Frame 3 gives 3 % 2 = 1, hence mask 1 << 1 = 2 and index 1.
  Afr(3);
  EXPECT_EQ(ulMgpuContextGpuMask(context.get()), 2u);
  EXPECT_EQ(ulMgpuCurrentGpuIndex(device.get()), 1u);
  ULONG rect[4];
  device->Mgpu.ulAfrSlot = 3;  // column: frame 3 on two slots; row: ring entry 3 over two slots
  pAfrSlotInfo(device.get(), rect);
  // Column and row both come to 1, so with a slot size of 64 the rectangle runs from 64 to 128
  // each way.
  EXPECT_EQ(rect[0], 64u);
  EXPECT_EQ(rect[1], 64u);
  EXPECT_EQ(rect[2], 128u);
  EXPECT_EQ(rect[3], 128u);
  vMgpuReset(device.get());
  EXPECT_EQ(ulMgpuContextGpuMask(context.get()), 1u);
  EXPECT_EQ(ulMgpuCurrentGpuIndex(device.get()), 0u);
}

TEST_F(MgpuTest, ClearValidDropsOnlyTheResolvedBit) {
  MsaaCompanion companion{};
  companion.ulFlags = MSAA_COMPANION_RESOLVED | MSAA_COMPANION_LOAD_PENDING | 0x4;
  vMgpuClearValid(device.get(), &companion, 0);
  EXPECT_EQ(companion.ulFlags, MSAA_COMPANION_LOAD_PENDING | 0x4);
  // A null companion must be accepted too.
  vMgpuClearValid(device.get(), nullptr, 0);
}

}  // namespace
