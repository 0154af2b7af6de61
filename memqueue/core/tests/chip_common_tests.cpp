// Chip object common part: construction fields, lines, location kinds, register signatures and
// the write-pointer hand-over.
#include <gtest/gtest.h>

#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_ring.h"
#include "device_fixture.h"

namespace {

TEST(ChipCommon, LineAndLocationKind) {
  struct {
    CmmqsChipClass chipClass;
    CmmqsChipLine line;
  } lines[] = {
      {CmmqsChipClass::Family70Variant, CmmqsChipLine::A}, {CmmqsChipClass::Family75, CmmqsChipLine::A},
      {CmmqsChipClass::Family81A, CmmqsChipLine::B},       {CmmqsChipClass::Family85, CmmqsChipLine::B},
      {CmmqsChipClass::Family90A, CmmqsChipLine::C},       {CmmqsChipClass::Family100E, CmmqsChipLine::C},
  };
  for (auto c : lines) EXPECT_EQ(eCmmqsChipLine(c.chipClass), c.line) << pszCmmqsChipClassName(c.chipClass);
  EXPECT_EQ(ulCmmqsChipLocationKind(1u << 16), 8u);
  EXPECT_EQ(ulCmmqsChipLocationKind(1u << 16 | 1u << 15), 8u);
  EXPECT_EQ(ulCmmqsChipLocationKind(1u << 15), 2u);
  EXPECT_EQ(ulCmmqsChipLocationKind(0), 4u);
}

TEST(ChipCommon, SignatureMismatchMarksTheChip) {
  std::vector<ULONG> registers(0x1000);
  CmmqsChip chip{};
  chip.registers = registers.data();
  chip.signatureRegisters[0] = 0x2000;
  chip.signatureRegisters[1] = 0x5 << 16 | 0x2004;  // selector written before the read
  registers[0x2000 / 4] = 0x1234;
  vCmmqsChipCheckSignatures(&chip, 1);
  EXPECT_EQ(chip.signatures[0], 0x1234u);
  EXPECT_EQ(chip.signatures[1], 5u);
  vCmmqsChipCheckSignatures(&chip, 0);
  EXPECT_FALSE(chip.state & CMMQS_CHIP_SIGNATURE_MISMATCH);
  registers[0x2000 / 4] = 0x9999;
  vCmmqsChipCheckSignatures(&chip, 0);
  EXPECT_TRUE(chip.state & CMMQS_CHIP_SIGNATURE_MISMATCH);
}

TEST(ChipCommon, WritePointerHandOverFlushesFirstWhenPending) {
  std::vector<ULONG> registers(0x4000);
  for (CmmqsChipLine line : {CmmqsChipLine::A, CmmqsChipLine::C}) {
    CmmqsChip chip{};
    chip.line = line;
    chip.registers = registers.data();
    chip.flushValue = 0x77;
    chip.state = CMMQS_CHIP_FLUSH_PENDING;
    vCmmqsChipWriteRingWritePointer(&chip, 0x40);
    EXPECT_EQ(registers[CMMQS_REG_RING_WRITE_POINTER / 4], 0x40u);
    EXPECT_EQ(line == CmmqsChipLine::A ? registers[0x5480 / 4] : registers[0x2F34 / 4],
              line == CmmqsChipLine::A ? 1u : 0x77u);
    ULONG packet[8] = {};
    EXPECT_EQ(pCmmqsChipWriteHostPathFlush(&chip, packet) - packet, LONG(ulCmmqsChipFlushPacketDwords(&chip)));
  }
}

class ChipObject : public DeviceFixture {};

TEST_F(ChipObject, CreatedChipCarriesTheCommonFields) {
  adapter[2] = 1u << 15;
  Create();
  CmmqsChip* chip = device->chip;
  EXPECT_EQ(chip->line, CmmqsChipLine::C);
  EXPECT_EQ(chip->ready, 1);
  EXPECT_EQ(chip->locationKind, 2u);
  EXPECT_EQ(chip->fixedValues[0], 1024u);
  EXPECT_EQ(chip->fixedValues[1], 120u);
  EXPECT_FALSE(chip->state & CMMQS_CHIP_HAS_PARTNER);
  ULONG kept[4] = {};
  CmmqsChip* second = pCmmqsCreateAdditionalChip(device, adapter, 90, 10, 0, chipArgument, kept);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->partner, chip);
  EXPECT_TRUE(second->state & CMMQS_CHIP_HAS_PARTNER);
  vCmmqsDestroyChip(second);
}

}  // namespace

namespace {

class ChipRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.registers = registers.data();
    chip.writeBack = &wb;
    chip.writeBackGpuAddress = 0x2'0000'1000ull;
  }
  ULONG& reg(ULONG address) { return registers[address / 4]; }
  std::vector<ULONG> registers = std::vector<ULONG>(0x4000);
  CmmqsWriteBackBlock wb{};
  CmmqsChip chip{};
};

TEST_F(ChipRegisters, RingBlockSizeField) {
  // 1 MB ring: log2 20, size field 17.
  EXPECT_EQ(ulCmmqsChipBlockSizeField(17, 0x100000), 0x3Fu);
  EXPECT_EQ(ulCmmqsChipBlockSizeField(0, 0x100000), 0xFu);
  EXPECT_EQ(ulCmmqsChipBlockSizeField(16, 0x100000), 16u);
  chip.config.settings.CpRbBlksz = 17;
  chip.config.settings.WmWptrDelayClocks = 0xF0000005;
  chip.ringGpu40 = 0x12'3456'7800ull;
  reg(0xC104) = 1u << 27;
  reg(CMMQS_REG_RING_READ_POINTER) = 0x44;
  vCmmqsChipProgramRing(&chip, 0x100000);
  EXPECT_EQ(reg(0xC104), 1u << 27 | 0x3F << 8 | 17);
  EXPECT_EQ(reg(0x8704), 5u);
  EXPECT_EQ(reg(0xC100), 0x12345678u);
  EXPECT_EQ(reg(0xC108), 0x44u);
  EXPECT_EQ(reg(CMMQS_REG_RING_WRITE_POINTER), 0x44u);
}

TEST_F(ChipRegisters, WriteBackMasks) {
  vCmmqsChipEnableScratchWriteBack(&chip);
  EXPECT_EQ(reg(0x8540), 0xF0u);
  EXPECT_EQ(reg(0x8544), 0x2000010u);
  reg(0x8540) = 0;
  reg(0x8544) = 0;
  chip.writeBackFlags = 0xFC;
  vCmmqsChipEnableScratchWriteBack(&chip);
  EXPECT_EQ(reg(0x8540), 0u);
  EXPECT_EQ(reg(0x8544), 0u);
  chip.writeBackFlags = 0;
  chip.writeBackPlacementKind = 9;
  vCmmqsChipEnableScratchWriteBack(&chip);
  EXPECT_EQ(reg(0x8540), 0u);
  EXPECT_EQ(chip.writeBackFlags, 0xFDu);
  vCmmqsChipEnableReadPointerWriteBack(&chip);
  EXPECT_TRUE(wb.flags & CMMQS_WB_READ_POINTER_WRITEBACK);
  EXPECT_EQ(reg(0xC10C), 0x1080u);
  EXPECT_EQ(reg(0xC110), 2u);
  vCmmqsChipDisableReadPointerWriteBack(&chip);
  EXPECT_FALSE(wb.flags & CMMQS_WB_READ_POINTER_WRITEBACK);
  EXPECT_TRUE(reg(0xC104) & 1u << 27);
}

}  // namespace
