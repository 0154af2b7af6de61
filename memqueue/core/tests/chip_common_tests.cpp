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
