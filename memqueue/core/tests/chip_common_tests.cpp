// Chip object common part: construction fields, lines, location kinds, register signatures and
// the write-pointer hand-over.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "addrlib/surfaddr_rev2.h"
#include "cmmqs_chip.h"
#include "cmmqs_ring.h"
#include "device_fixture.h"
#include "orrin/surface.h"

namespace {

// Checks two pure mappings without building a chip: two chip classes for each of the lines A, B
// and C, then the location kind taken from bits 15 and 16 of a word.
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
  // Bit 16 wins when both bits are set: the answer stays 8 and does not become the 2 that bit 15
  // gives alone. With neither bit set the kind is 4.
  EXPECT_EQ(ulCmmqsChipLocationKind(1u << 16 | 1u << 15), 8u);
  EXPECT_EQ(ulCmmqsChipLocationKind(1u << 15), 2u);
  EXPECT_EQ(ulCmmqsChipLocationKind(0), 4u);
}

TEST(ChipCommon, SignatureMismatchMarksTheChip) {
  // Plain memory stands in for the register space. Addresses are in bytes and the vector is in
  // dwords, so 0x1000 entries reach address 0x3FFC and register 0x2000 is entry 0x800.
  std::vector<ULONG> registers(0x1000);
  CmmqsChip chip{};
  chip.registers = registers.data();
  chip.signatureRegisters[0] = 0x2000;
  // The high half holds the selector 5 and the low half the address 0x2004. Nothing else fills
  // that entry, so the 5 expected in signatures[1] is the selector itself, read back from plain
  // memory.
  chip.signatureRegisters[1] = 0x5 << 16 | 0x2004;  // selector written before the read
  registers[0x2000 / 4] = 0x1234;
  // A last argument of 1 records the current values as the reference; 0 compares the registers
  // with that reference. The recording call has to come first, or the later checks have nothing
  // valid to compare with.
  vCmmqsChipCheckSignatures(&chip, 1);
  EXPECT_EQ(chip.signatures[0], 0x1234u);
  EXPECT_EQ(chip.signatures[1], 5u);
  vCmmqsChipCheckSignatures(&chip, 0);
  EXPECT_FALSE(chip.state & CMMQS_CHIP_SIGNATURE_MISMATCH);
  // Changing one recorded register is enough to set the mismatch bit on the next comparing call.
  // The unchanged pass just before shows that comparing alone does not set it.
  registers[0x2000 / 4] = 0x9999;
  vCmmqsChipCheckSignatures(&chip, 0);
  EXPECT_TRUE(chip.state & CMMQS_CHIP_SIGNATURE_MISMATCH);
}

// Runs the hand-over with a flush pending on lines A and C, which flush through different
// registers: line A writes 1 to 0x5480, while line C writes the chip's flushValue to 0x2F34.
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
    // The packet writer returns the position just past its last dword, so the distance from the
    // start must equal the announced dword count. If a packet changes length, both functions have
    // to change together.
    EXPECT_EQ(pCmmqsChipWriteHostPathFlush(&chip, packet) - packet, LONG(ulCmmqsChipFlushPacketDwords(&chip)));
  }
}

class ChipObject : public DeviceFixture {};

TEST_F(ChipObject, CreatedChipCarriesTheCommonFields) {
  // Bit 15 without bit 16 gives location kind 2, which is checked below on the finished chip.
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
  // An additional chip on the same device is linked to the first through partner and carries the
  // partner bit, which the first chip was just shown to lack. It is destroyed here, separately
  // from the fixture's own chip.
  CmmqsChip* second = pCmmqsCreateAdditionalChip(device, adapter, 90, 10, 0, chipArgument, kept);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->partner, chip);
  EXPECT_TRUE(second->state & CMMQS_CHIP_HAS_PARTNER);
  vCmmqsDestroyChip(second);
}

}  // namespace

namespace {

// Drives the register routines on a bare chip structure with no device. SetUp points it at a
// zeroed register array and a write-back block; the GPU address lies above 4 GB so that its low
// and high parts can be told apart in the registers.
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
  // The ring's own size field is 17, since 0x100000 / 8 is 2 to the 17th. A setting of 0 yields
  // 0xF, 16 passes through unchanged, and 17, equal to the size field, yields 0x3F.
  EXPECT_EQ(ulCmmqsChipBlockSizeField(0, 0x100000), 0xFu);
  EXPECT_EQ(ulCmmqsChipBlockSizeField(16, 0x100000), 16u);
  chip.config.settings.CpRbBlksz = 17;
  // The top four bits are set on purpose: the register must receive just 5.
  chip.config.settings.WmWptrDelayClocks = 0xF0000005;
  // The base register takes the address shifted right by 8, so 0x1234567800 becomes 0x12345678.
  chip.ringGpu40 = 0x12'3456'7800ull;
  // Bit 27 is set beforehand to show that programming the ring keeps it while filling in the block
  // size at bit 8 and the ring size in the low bits.
  reg(0xC104) = 1u << 27;
  // The current read pointer is copied to both 0xC108 and the write pointer. With the two equal
  // the ring starts out empty, even though the read pointer is not 0.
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
  // The block's address 0x200001000 shifted right by 8.
  EXPECT_EQ(reg(0x8544), 0x2000010u);
  // Both registers are cleared so that values left from the first call cannot hide what the next
  // one does with flags 0xFC.
  reg(0x8540) = 0;
  reg(0x8544) = 0;
  chip.writeBackFlags = 0xFC;
  vCmmqsChipEnableScratchWriteBack(&chip);
  EXPECT_EQ(reg(0x8540), 0u);
  EXPECT_EQ(reg(0x8544), 0u);
  chip.writeBackFlags = 0;
  // Placement kind 9 also keeps scratch write-back off, and the call records this by turning flags
  // of 0 into 0xFD.
  chip.writeBackPlacementKind = 9;
  vCmmqsChipEnableScratchWriteBack(&chip);
  EXPECT_EQ(reg(0x8540), 0u);
  EXPECT_EQ(chip.writeBackFlags, 0xFDu);
  vCmmqsChipEnableReadPointerWriteBack(&chip);
  EXPECT_TRUE(wb.flags & CMMQS_WB_READ_POINTER_WRITEBACK);
  // The low register holds the low address half 0x1000 plus an offset of 0x80 into the block; the
  // next one holds the high half, 2.
  EXPECT_EQ(reg(0xC10C), 0x1080u);
  EXPECT_EQ(reg(0xC110), 2u);
  vCmmqsChipDisableReadPointerWriteBack(&chip);
  EXPECT_FALSE(wb.flags & CMMQS_WB_READ_POINTER_WRITEBACK);
  EXPECT_TRUE(reg(0xC104) & 1u << 27);
}

}  // namespace

namespace {

class ChipStart : public DeviceFixture {};

// Creates chips of several families beside the fixture's own and checks the line code, the
// operation count and the ring. Revisions 79 and 80 of family 100 sit on either side of a change
// of line code, from 14 to 10.
TEST_F(ChipStart, LineCodesAndTheMicrocodeRecord) {
  struct Case {
    ULONG family, revision, lineCode;
    ULONG slots;
  } cases[] = {
      {70, 1, 0, CMMQS_CHIP_SLOTS_LINE_A}, {70, 2, 9, CMMQS_CHIP_SLOTS_LINE_A}, {81, 30, 14, CMMQS_CHIP_SLOTS},
      {90, 0, 15, CMMQS_CHIP_SLOTS},       {100, 79, 14, CMMQS_CHIP_SLOTS},    {100, 80, 10, CMMQS_CHIP_SLOTS},
  };
  Create();
  for (const Case& c : cases) {
    CmmqsChip* chip = pCmmqsCreateChip(device, adapter, c.family, c.revision, 0, chipArgument, 0);
    ASSERT_NE(chip, nullptr);
    ULONG record[3] = {};
    // The call answers in two ways: the line code is its return value, and the record is filled
    // through the pointer passed as an argument.
    EXPECT_EQ(ulCmmqsChipCall(chip, kChipGetMicrocodeInfo, reinterpret_cast<ULONG_PTR>(record)), c.lineCode)
        << c.family << "/" << c.revision;
    EXPECT_EQ(record[0], 64u);
    EXPECT_EQ(chip->opCount, c.slots);
    EXPECT_NE(chip->ring, nullptr) << "the ring object comes with the start";
    vCmmqsDestroyChip(chip);
  }
  // A family that is not supported yields null instead of a partly built chip.
  EXPECT_EQ(pCmmqsCreateChip(device, adapter, 73, 0, 0, chipArgument, 0), nullptr);
}

// The adapter names no address-library family here: the library refuses and layouts keep the
// given values; a kernel-registered client layout callback is asked with the surface request.
TEST_F(ChipStart, LayoutsFallBackWithoutALibraryAndAskTheClientCallback) {
  Create();
  CmmqsChip* chip = device->chip;
  EXPECT_EQ(chip->addressLibrary, nullptr);
  CmmqsSurfaceLayoutRequest rq{};
  rq.width = 100;
  rq.height = 50;
  rq.bitsPerElement = 32;
  rq.alignment = 4096;
  rq.pitch = 512;
  rq.layoutHeight = 64;
  rq.size = 512 * 64;
  ulCmmqsChipCall(chip, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&rq));
  EXPECT_EQ(rq.pitch, 512u);
  rq.formatWord = 5u << 8;  // a class whose layout is always computed
  ulCmmqsChipCall(chip, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&rq));
  EXPECT_EQ(rq.pitch, 512u);
  EXPECT_EQ(rq.alignment, 4096u);

  // A line B chip with the command manager's tiling engine registered as its client layout
  // callback: what memqueue takes from the reply must be the engine's own layout.
  CmmqsChip* lineB = pCmmqsCreateChip(device, adapter, 81, 5, 0, chipArgument, 0);
  ASSERT_NE(lineB, nullptr);
  OrrinTilingConfig tiling;
  vOrrinTilingDefaults(1, &tiling);
  // The first word is the record's size in bytes, ten dwords of 4. Word 1 carries the tiling
  // configuration and word 2 the callback, so tiling has to outlive the chip's use of the record.
  ULONG record[10] = {40, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&tiling)),
                      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&ulOrrinLayoutSurfaceInfo))};
  vCmmqsChipSetClientRecord40(lineB, record);
  struct Row {
    ULONG width, height, bits, tileMode;
  };
  for (const Row& r : {Row{100, 50, 32, 4}, Row{64, 64, 32, 4}, Row{100, 50, 16, 2}, Row{30, 3, 8, 1}}) {
    CmmqsSurfaceLayoutRequest asks{};
    asks.width = r.width;
    asks.height = r.height;
    asks.bitsPerElement = r.bits;
    asks.tileMode = r.tileMode;
    ulCmmqsChipCall(lineB, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&asks));
    // Puts the same question directly to the engine, so the expected values are not written out by
    // hand.
    const OrrinTileSurfaceRequest same{32, kFormatIsBits, r.bits, r.width, r.height, 1, r.tileMode, 0};
    OrrinTileLayout l;
    ASSERT_EQ(1u, ulOrrinTileLayoutForRequest(&same, &tiling, &l));
    EXPECT_EQ(asks.alignment, ULONG(ulOrrinTileBaseAlignment(&l))) << r.width << "x" << r.height;
    // The engine counts pitch in elements and the request in bytes: 128 elements of 16 bits would
    // be 256 bytes.
    EXPECT_EQ(asks.pitch, ULONG(ulOrrinTilePitch(&l)) * r.bits / 8) << r.width << "x" << r.height;
    EXPECT_EQ(asks.layoutHeight, ULONG(ulOrrinTileRows(&l))) << r.width << "x" << r.height;
    EXPECT_EQ(asks.size, ullOrrinTileTotalSize(&l)) << r.width << "x" << r.height;
    // Rules out a match in which both sides are merely zero.
    EXPECT_NE(asks.size, 0u);
  }
  // A layout the engine refuses (no bits per element) leaves the description's values.
  CmmqsSurfaceLayoutRequest refused{};
  refused.width = 100;
  refused.height = 50;
  refused.alignment = 4096;
  refused.pitch = 448;
  ulCmmqsChipCall(lineB, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&refused));
  EXPECT_EQ(refused.alignment, 4096u);
  EXPECT_EQ(refused.pitch, 448u);
  CmmqsSurfaceLayoutRequest asks{};
  asks.width = 100;
  asks.height = 50;
  asks.bitsPerElement = 32;
  asks.tileMode = 4;
  ulCmmqsChipCall(lineB, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&asks));
  // Saved before the next call, which reuses the same request and writes its results into it. The
  // caller's pitch must replace the computed one and the size must follow it, as 512 times these
  // rows.
  const ULONG rows = asks.layoutHeight;
  // A caller's pitch wins.
  const ULONG given[2] = {512, 0};
  ulCmmqsChipCall(lineB, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&asks),
                  reinterpret_cast<ULONG_PTR>(given));
  EXPECT_EQ(asks.pitch, 512u);
  EXPECT_EQ(asks.size, 512ull * rows);
  // A record with the wrong size word is not kept.
  record[0] = 64;
  vCmmqsChipSetClientRecord40(lineB, record);
  EXPECT_EQ(lineB->clientRecord40[1], 0u);
  vCmmqsDestroyChip(lineB);
}

TEST_F(ChipStart, TheLibraryGivesLayoutsWhenTheAdapterNamesItsFamily) {
  adapter[7] = 1u << 12;  // family 6
  Create();
  CmmqsChip* chip = device->chip;
  ASSERT_NE(chip->addressLibrary, nullptr);
  CmmqsSurfaceLayoutRequest rq{};
  rq.width = 100;
  rq.height = 50;
  rq.bitsPerElement = 32;
  rq.tileMode = 1;
  rq.formatWord = 11u << 8;
  ulCmmqsChipCall(chip, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&rq));
  // Lower bounds, because the library may round up: 100 elements of 4 bytes need at least 400
  // bytes per row.
  EXPECT_GE(rq.pitch, 400u);
  EXPECT_GE(rq.layoutHeight, 50u);
  EXPECT_NE(rq.alignment, 0u);
  EXPECT_EQ(rq.size, ULONGLONG(rq.pitch) * rq.layoutHeight);
}

}  // namespace

namespace {

class ChipLayoutC : public DeviceFixture {};

// A line C chip with a family-8 library stores the tile parameters of the layout as their
// hardware codes: banks 2..16 -> 0..3, widths and aspect 1..8 -> 0..3, split 64..4096 -> 0..6.
TEST_F(ChipLayoutC, TheTileWordCarriesTheCodesOfTheChosenParameters) {
  adapter[2] = 1u << 15;  // line C
  adapter[6] = 4;         // family 8
  Create();
  CmmqsChip* chip = device->chip;
  ASSERT_EQ(chip->line, CmmqsChipLine::C);
  ASSERT_NE(chip->addressLibrary, nullptr);
  CmmqsSurfaceLayoutRequest rq{};
  rq.width = 256;
  rq.height = 256;
  rq.bitsPerElement = 32;
  rq.tileMode = 4;
  ulCmmqsChipCall(chip, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&rq));

  // One structure serves as both tile input and output, so after the call it holds the parameters
  // the library chose.
  SurfAddrTileInfoRev2 values{};
  SurfAddrSurfaceInRev2 in{};
  in.size = sizeof in;
  in.tileMode = 4;
  in.bitsPerElement = 32;
  in.numSamples = 1;
  in.width = 256;
  in.height = 256;
  in.numSlices = 1;
  in.pTileInfo = &values;
  SurfAddrSurfaceOutRev2 out{};
  out.size = sizeof out;
  out.pTileInfo = &values;
  ASSERT_EQ(dSurfAddrSurfaceInfo(chip->addressLibrary, &in, &out), SURFADDR_OK);
  // A zero bank count would make the logarithm below meaningless, since counting trailing zeros of
  // 0 gives 32.
  ASSERT_NE(values.banks, 0u);
  // Trailing zeros equal the logarithm just for powers of two, which these parameters are expected
  // to be.
  auto log2 = [](ULONG v) { return ULONG(std::countr_zero(v)); };
  // For example, 8 banks, width 1, height 2, aspect 2 and split 1024 give 2 | 0 | 1 << 6 | 1 << 9
  // | 4 << 12, which is 0x4242.
  const ULONG expected = (log2(values.banks) - 1) | log2(values.bankWidth) << 3 | log2(values.bankHeight) << 6 |
                         log2(values.macroAspect) << 9 | (log2(values.tileSplit) - 6) << 12;
  EXPECT_EQ(rq.tileWord, expected) << std::hex << rq.tileWord;
  // The library's pitch is in elements of 4 bytes.
  EXPECT_EQ(rq.pitch, out.pitch * 4);
  EXPECT_EQ(rq.size, out.surfSize);
}

}  // namespace
