// Chip start on the miniport stand-in: the register aperture it hands over, and the write-back
// block and ring it places in the pools the CPU can reach.
#include <cstdint>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "device_fixture.h"

namespace {

class ChipPlacement : public DeviceFixture {
 protected:
  // At device creation only local memory is usable: the ring and the write-back block land in
  // the Frame Buffer, which the miniport backs with memory the test can read.
  void CreateWithAperture() {
    frameBufferCpu = miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
    ASSERT_NE(frameBufferCpu, 0u);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    Create();
    chip = device->chip;
    ASSERT_NE(chip->writeBack, nullptr);
    ASSERT_NE(chip->ringBlock.block, nullptr);
  }
  // The CPU address of a GPU address inside the backed Frame Buffer row.
  uintptr_t cpuOf(ULONGLONG gpu) {
    const sim::AdapterMemory::Row& row = miniport.Memory().rows[CMMQS_POOL_FRAME_BUFFER];
    EXPECT_GE(gpu, row.gpuAddress);
    EXPECT_LT(gpu, row.gpuAddress + row.size);
    return frameBufferCpu + static_cast<ULONG>(gpu - row.gpuAddress);
  }

  ULONG frameBufferCpu = 0;
  CmmqsChip* chip = nullptr;
};

TEST_F(ChipPlacement, PlacesTheWriteBackBlockAndTheRingInPoolMemory) {
  CreateWithAperture();
  EXPECT_EQ(chip->writeBackGpuAddress % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(chip->writeBack), cpuOf(chip->writeBackGpuAddress));
  EXPECT_EQ(chip->writeBackPlacementKind, CMMQS_POOL_FRAME_BUFFER);

  EXPECT_EQ(chip->ring->writeBack, chip->writeBack);
  EXPECT_EQ(chip->ring->sizeDwords, device->settings.QSringBufferSizeBytes / 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(chip->ring->base), cpuOf(chip->ringGpuAddress));
  EXPECT_EQ(chip->ringGpuAddress % CMMQS_CHIP_RING_ALIGNMENT, 0u);
  EXPECT_EQ(chip->ringPlacementKind, CMMQS_POOL_FRAME_BUFFER);
  // Neither overlaps the other.
  EXPECT_TRUE(chip->writeBackGpuAddress + 976 <= chip->ringGpuAddress ||
              chip->ringGpuAddress + chip->ringBytes <= chip->writeBackGpuAddress);
}

TEST_F(ChipPlacement, TheRingsFirstPacketLandsInPoolMemoryAndTheWriteIndexInTheBlock) {
  CreateWithAperture();
  ASSERT_TRUE(ulCmmqsChipCall(chip, kChipWriteCacheFlush));
  // Family 90 is line C: the five-dword flush, padded with fillers to 64 bytes.
  const auto* ring = reinterpret_cast<const ULONG*>(cpuOf(chip->ringGpuAddress));
  EXPECT_EQ(ring[0], 0xC0034300u);
  EXPECT_EQ(ring[2], 0xFFFFFFFFu);
  EXPECT_EQ(ring[5], CMMQS_PACKET_FILLER);
  EXPECT_EQ(ring[15], CMMQS_PACKET_FILLER);
  EXPECT_EQ(chip->writeBack->writeIndex, 16u);
}

TEST_F(ChipPlacement, RingStartProgramsTheApertureInOrderAndReadPointerWriteBackTargetsTheBlock) {
  CreateWithAperture();
  sim::RegisterAperture& regs = miniport.Registers();
  regs.Set(CMMQS_REG_RING_READ_POINTER, 0x40);
  regs.ClearWrites();
  ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));

  auto base = regs.WritesTo(0xC100);
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0].value, static_cast<ULONG>(chip->ringGpuAddress >> 8));
  auto control = regs.WritesTo(0xC104);
  ASSERT_GE(control.size(), 3u);
  EXPECT_EQ(control[0].value & 0x3F, 17u);  // 1 MB ring: log2 20, less 3
  EXPECT_TRUE(control[1].value & 0x80000000u);
  EXPECT_FALSE(control.back().value & 0x80000000u);
  // The read pointer is handed to both pointer registers while the ring is held.
  for (ULONG r : {0xC108u, ULONG(CMMQS_REG_RING_WRITE_POINTER)}) {
    auto w = regs.WritesTo(r);
    ASSERT_FALSE(w.empty()) << std::hex << r;
    EXPECT_EQ(w.back().value, 0x40u);
  }
  EXPECT_EQ(regs.Get(0xC100), static_cast<ULONG>(chip->ringGpuAddress >> 8));

  regs.ClearWrites();
  ulCmmqsChipCall(chip, kChipEnableReadPointerWriteBack);
  auto low = regs.WritesTo(0xC10C);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0].value, static_cast<ULONG>(chip->writeBackGpuAddress + 128));
  EXPECT_TRUE(chip->writeBack->flags & CMMQS_WB_READ_POINTER_WRITEBACK);
}

TEST_F(ChipPlacement, WithoutAnApertureTheBlocksAreStillPlaced) {
  Create();
  EXPECT_EQ(device->chip->registers, nullptr);
  EXPECT_NE(device->chip->writeBack, nullptr);
  EXPECT_NE(device->chip->ringBlock.block, nullptr);
}

// The write-back block would land where the CPU cannot read what the engine writes back: the
// chip's start, and with it device creation, fails and gives everything back.
TEST_F(ChipPlacement, AFrameBufferTheCpuCannotSeeFailsDeviceCreation) {
  miniport.Memory().frameBufferCpuView = false;
  chipArgumentRecord = miniport.Registers().ChipArgument();
  EXPECT_FALSE(TryCreate());
  EXPECT_EQ(device, nullptr);
}

// No pool has room for the write-back block: the chip's start, and with it device creation, fails
// and gives everything back.
TEST_F(ChipPlacement, NoRoomForTheWriteBackBlockFailsDeviceCreation) {
  miniport.Memory().rows[CMMQS_POOL_FRAME_BUFFER].size = 0;
  miniport.Memory().rows[CMMQS_POOL_INVISIBLE_FRAME_BUFFER].size = 0;
  chipArgumentRecord = miniport.Registers().ChipArgument();
  EXPECT_FALSE(TryCreate());
  EXPECT_EQ(device, nullptr);
}

}  // namespace
