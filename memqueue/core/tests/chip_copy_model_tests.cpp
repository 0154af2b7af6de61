// The chip's fills and copies carried out by the board's GPU model: what the ring's DMA packets and
// the copy by registers ask for lands in the frame buffer byte for byte.
#include <cstring>
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "device_fixture.h"

namespace {

class ChipCopiesOnTheBoard : public DeviceFixture {
 protected:
  static constexpr ULONG kScratch = 0x10000;  // the frame buffer's last bytes, clear of the ring

  void SetUp() override {
    ASSERT_NE(miniport.BackPool(CMMQS_POOL_FRAME_BUFFER), 0u);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    Create();
    chip = device->chip;
    ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));
    const auto& row = miniport.Memory().rows[CMMQS_POOL_FRAME_BUFFER];
    gpu = row.gpuAddress + row.size - kScratch;
    const ULONGLONG ring = ULONGLONG{miniport.Registers().Get(sim::kRingBaseRegister)} << 8;
    ASSERT_TRUE(ring + chip->ring->sizeDwords * 4ull <= gpu || ring >= gpu + kScratch);
    cpu = static_cast<BYTE*>(miniport.CpuOfGpu(gpu, kScratch));
    ASSERT_NE(cpu, nullptr);
    for (ULONG i = 0; i < kScratch / 2; ++i) cpu[i] = static_cast<BYTE>(i * 13 + 5);
    std::memset(cpu + kScratch / 2, 0, kScratch / 2);
    miniport.Processor().Model().ClearFaults();
  }
  void ExpectNoFaults() {
    for (const sim::gpu::Fault& f : miniport.Processor().Model().Faults()) ADD_FAILURE() << f.text;
  }

  CmmqsChip* chip = nullptr;
  ULONGLONG gpu = 0;
  BYTE* cpu = nullptr;
};

TEST_F(ChipCopiesOnTheBoard, AFillRepeatsThePatternOverTheWholeSurface) {
  constexpr ULONG kAt = 0x8000, kBytes = 0x1002;
  CmmqsChipFill fill{};
  fill.destination = gpu + kAt;
  fill.bytes = kBytes;
  fill.destinationCpu = reinterpret_cast<ULONG*>(cpu + kAt);
  fill.bitsPerPixel = 16;
  fill.value = 0xBEEF;
  ASSERT_EQ(ulCmmqsChipFillSurface(chip, &fill), 0u);
  ExpectNoFaults();
  for (ULONG i = 0; i < kBytes; i += 2) {
    USHORT v;
    std::memcpy(&v, cpu + kAt + i, 2);
    ASSERT_EQ(0xBEEF, v) << "byte " << i;
  }
  EXPECT_EQ(0, cpu[kAt + kBytes]) << "the fill ran past the surface";
}

TEST_F(ChipCopiesOnTheBoard, ACopyAndACopyByRegistersMoveTheSourceBytes) {
  CmmqsChipFill copy{};
  copy.source = gpu + 0x100;
  copy.destination = gpu + 0x8000;
  copy.bytes = 0x1234;
  ASSERT_EQ(ulCmmqsChipCopySurface(chip, &copy), 0u);
  ExpectNoFaults();
  EXPECT_EQ(0, std::memcmp(cpu + 0x100, cpu + 0x8000, 0x1234));
  EXPECT_EQ(0, cpu[0x8000 + 0x1234]);

  ASSERT_TRUE(bCmmqsChipCopyMemoryByRegisters(chip, gpu + 0x40, gpu + 0xC000, 0x777, 1));
  ExpectNoFaults();
  EXPECT_EQ(0, std::memcmp(cpu + 0x40, cpu + 0xC000, 0x777));
  EXPECT_EQ(0, cpu[0xC000 + 0x777]);
}

}  // namespace
