// The family-6 register writers, checked through the packet decoder: registers and chip groups,
// relocation kinds and flags, predicated per-GPU groups and the settings-driven variants.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hwl_test_support.h"
#include "hwl6/hwl6.h"
#include "hwl6/writers.h"
#include "sim/packets.h"

namespace {

// Runs the family-6 writers on small command buffers on the stack, decodes the dwords they leave
// and compares packets, payloads and relocation entries with worked values. The buffer points its
// CmdBuf at its own storage and relocation list, so it must not be copied; a writer advances
// pulCur and the decoder reads from the start up to there. The fixture supplies a zeroed device
// record whose chip codes, GPU count and settings steer the output, so a test sets them before it
// calls a writer.
struct LocalBuffer {
  explicit LocalBuffer(DeviceRecord* device) {
    cb.pDev = device;
    cb.Desc.pulStorage = storage;
    cb.Desc.ulSizeDwords = 256;
    cb.pulCur = storage;
    cb.ulLeft = 256;
    cb.ulRelocMode = 1;
    cb.pRelocCur = list;
  }
  // Decodes from the start of storage each time, so a second call returns the earlier packets too.
  // A bad stream is only a non-fatal failure, hence the value of asserting the packet count before
  // indexing.
  std::vector<sim::Packet3> Packets() {
    sim::DecodedStream d = sim::DecodePackets(std::vector<ULONG>(storage, cb.pulCur));
    EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    return d.packets;
  }
  ULONG Kind(ULONG i) const { return list[i].ulControl >> 24; }
  // Dword index from the buffer's start: in a first packet 0 is the header and 1 the register
  // offset, so word n of the data is at n + 2.
  ULONG Dword(ULONG i) const { return list[i].ulByteOffset / 4; }
  ULONG storage[256] = {};
  CmdBufReloc list[16] = {};
  CmdBuf cb{};
};

using Payload = std::vector<ULONG>;

class Hwl6WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raw memory cleared by memset, with no constructor run: a field that no test sets reads as 0.
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 1;
    Chip(72, 30);
    storage[SET_cjSize] = HWL6_SETTINGS_BYTES;
    device->pSettings = reinterpret_cast<HwlSettings*>(storage);
    vHwl6BuildConstantTables();
  }
  void Chip(ULONG chip, ULONG rev) {
    device->ulChipFamily = chip;
    device->ulChipRevision = rev;
  }
  Hwl6Settings* tail() { return pHwl6Settings(device.get()); }
  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device;
  ULONG storage[HWL6_SETTINGS_BYTES / 4] = {};
};

// The all-ones input shows which bits are dropped: 0xFB5F7FFF lacks bits 15, 21, 23 and 26.
// Revisions 0 of chip 81 and 255 of chip 85 mark the edges where the word passes unchanged.
TEST_F(Hwl6WriterTest, ColorInfoByChipGroup) {
  const struct {
    ULONG chip, rev, written;
  } cases[] = {{81, 5, 0xFB5F7FFF}, {81, 0, 0xFFFFFFFF}, {85, 254, 0xFB5F7FFF}, {85, 255, 0xFFFFFFFF}, {72, 30, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    Chip(c.chip, c.rev);
    LocalBuffer b(device.get());
    vHwl6EmitColorInfo(3, &b.cb, 0xFFFFFFFF);
    auto p = b.Packets();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].payload, (Payload{43, c.written})) << c.chip << " rev " << c.rev;
  }
}

// The format can override the caller's value in both directions: 26 and FP11 force 1 on chip 81,
// DXT5 and ZYN1 force 0, and the other rows return the value as passed.
TEST_F(Hwl6WriterTest, ColorExportBit) {
  const struct {
    ULONG chip, rev, format, value, result;
  } cases[] = {
      {81, 5, 26, 0, 1},   {81, 5, MakeFourcc('F', 'P', '1', '1'), 0, 1},
      {72, 30, 26, 0, 0},  {72, 30, 26, 1, 1},
      {81, 5, MakeFourcc('D', 'X', 'T', '5'), 1, 0}, {72, 30, MakeFourcc('Z', 'Y', 'N', '1'), 1, 0},
      {81, 5, 21, 1, 1},
  };
  for (const auto& c : cases) {
    Chip(c.chip, c.rev);
    EXPECT_EQ(ulHwl6ColorExportBit(c.value, device.get(), c.format), c.result) << c.chip << " format " << c.format;
  }
}

// The sample count picks the word: 2 takes the first, 4 the second, 8 the last two, one per
// register, and 3 writes zeros. Chip 81 repeats the low half of the two-sample word, so 0x12345678
// becomes 0x56785678.
TEST_F(Hwl6WriterTest, SamplePositionsBySampleCountAndChip) {
  const struct {
    ULONG chip, rev, samples, x, y;
  } cases[] = {
      {72, 30, 2, 0x12345678, 0x12345678}, {81, 5, 2, 0x56785678, 0x56785678}, {72, 30, 4, 0xB, 0xB},
      {72, 30, 8, 0xC, 0xD},               {72, 30, 3, 0, 0},
  };
  for (const auto& c : cases) {
    Chip(c.chip, c.rev);
    LocalBuffer b(device.get());
    vHwl6EmitSamplePositions(&b.cb, c.samples, 0x12345678, 0xB, 0xC, 0xD);
    auto p = b.Packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].payload, (Payload{775, c.x})) << c.samples;
    EXPECT_EQ(p[1].payload, (Payload{776, c.y})) << c.samples;
  }
  // Chip code 70 has its own registers: a wait, then four config registers.
  Chip(70, 5);
  LocalBuffer b(device.get());
  vHwl6EmitSamplePositions(&b.cb, 4, 1, 2, 3, 4);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].payload, (Payload{0x10, 0x8000}));
  EXPECT_EQ(p[4].opcode, PKT3_SET_CONFIG_REG);
  EXPECT_EQ(p[4].payload, (Payload{0x2D3, 4}));
}

TEST_F(Hwl6WriterTest, PerGpuGroupsArePredicated) {
  const ULONG a[2] = {0x11, 0x21}, b2[2] = {0x12, 0x22}, c[2] = {0x13, 0x23}, d[2] = {0x14, 0x24};
  LocalBuffer once(device.get());
  vHwl6EmitSamplePositionsPerGpu(1, a, &once.cb, b2, c, d, 4);
  auto p = once.Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].payload, (Payload{775, 0x12}));
  LocalBuffer each(device.get());
  // Two groups come out although the fixture's GPU count is still 1 here.
  vHwl6EmitSamplePositionsPerGpu(0, a, &each.cb, b2, c, d, 8);
  p = each.Packets();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].opcode, PKT3_PRED_EXEC);
  // The top byte is the GPU mask and the low bits count the dwords under the predicate: two
  // register packets of three dwords make 6.
  EXPECT_EQ(p[0].payload[0], 0x01000006u);
  EXPECT_EQ(p[3].payload[0], 0x02000006u);
  EXPECT_EQ(p[4].payload, (Payload{775, 0x23}));
  Chip(70, 5);
  LocalBuffer seventy(device.get());
  vHwl6EmitSamplePositionsPerGpu(2, a, &seventy.cb, b2, c, d, 8);
  p = seventy.Packets();
  ASSERT_EQ(p.size(), 12u);
  // On chip 70 a group is the wait plus four registers, five packets of three dwords, so the
  // predicate must cover 15.
  EXPECT_EQ(p[0].payload[0], 0x0100000Fu);
  EXPECT_EQ(p[6].payload[0], 0x0200000Fu);
  EXPECT_EQ(p[11].payload, (Payload{0x2D3, 0x24}));

  // Register 659: bit 12 clear writes one packet; set, once per GPU with bit 18 from bit 11 of its word.
  device->ulGpuCount = 2;
  const ULONG words[2] = {0x800, 0};
  LocalBuffer plain(device.get());
  vHwl6EmitCtxReg659(&plain.cb, 0x40000, words);
  p = plain.Packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Payload{659, 0x40000}));
  LocalBuffer split(device.get());
  // Bit 18 is set in the input but replaced for each GPU: 0x800 moved up by 7 gives 0x40000 for
  // GPU 0, while GPU 1's zero word clears it and leaves 0x1000.
  vHwl6EmitCtxReg659(&split.cb, 0x1000 | 0x40000, words);
  p = split.Packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].payload[0], 0x01000003u);
  EXPECT_EQ(p[1].payload, (Payload{659, 0x41000}));
  EXPECT_EQ(p[3].payload, (Payload{659, 0x1000}));
  // Registers 132/133: one predicated pair per GPU in a multi-GPU mode, one pair otherwise.
  const ULONG first[2] = {1, 2}, second[2] = {3, 4};
  LocalBuffer pair(device.get());
  // The last argument selects a register pair, two registers apart: 133 + 2 * 2 = 137. A first
  // argument of 1 splits the write here, whereas it gave a single unpredicated group for the
  // sample positions.
  vHwl6EmitCtxRegs132_133(1, first, &pair.cb, second, 2);
  p = pair.Packets();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[5].payload, (Payload{137, 4}));
  LocalBuffer single(device.get());
  vHwl6EmitCtxRegs132_133(0, first, &single.cb, second, 2);
  EXPECT_EQ(single.Packets().size(), 2u);
}

TEST_F(Hwl6WriterTest, ResourcesAndTheirRelocations) {
  const ULONG descriptor[7] = {0x100, 1, 0x200, 0x300, 4, 5, 6};
  LocalBuffer b(device.get());
  vHwl6EmitResource(1, &b.cb, 15, 0x44, descriptor);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(b.storage[0], 0xC0076D00u);
  // Slots are seven dwords wide, so slot 15 is (160 + 15) * 7 = 1225; the vertex-stream block
  // below starts at 320 and gives 2345.
  EXPECT_EQ(p[0].payload[0], 1225u);
  EXPECT_EQ(b.cb.ulRelocCount, 2u);
  EXPECT_EQ(b.Kind(0), 5u);
  // Dword 4 is descriptor word 2 and dword 5 is word 3, the two words that take a relocation in
  // this form.
  EXPECT_EQ(b.Dword(0), 4u);
  EXPECT_EQ(b.list[0].ulValue, 0x200u);
  EXPECT_EQ(b.Kind(1), 32u);
  EXPECT_EQ(b.Dword(1), 5u);
  EXPECT_EQ(b.list[1].ulControl & 0x1000, 0u);
  // The vertex-stream resource: its own offset, kind 48 on word 0, and with high-part relocations
  // the pair flag and kind 98 on word 2.
  tail()->ulHighPartRelocs = 1;
  LocalBuffer f(device.get());
  vHwl6EmitFetchResource(&f.cb, 0x44, descriptor, 15);
  p = f.Packets();
  EXPECT_EQ(p[0].payload[0], 2345u);
  ASSERT_EQ(f.cb.ulRelocCount, 2u);
  EXPECT_EQ(f.Kind(0), 48u);
  EXPECT_EQ(f.Dword(0), 2u);
  // The whole control word is compared: kind in the top byte, the slot number 15 from bit 14 up,
  // and the pair flag 0x1000 that was clear while high-part relocations were off.
  EXPECT_EQ(f.list[0].ulControl, 48u << 24 | 15u << 14 | 0x1000);
  EXPECT_EQ(f.Kind(1), 98u);
  EXPECT_EQ(f.Dword(1), 4u);
  // Out-of-range slots write nothing.
  LocalBuffer none(device.get());
  // Here the first argument, 2, is what gets refused, as slot 0 is valid; in the next call it is
  // slot 16, one past the slot 15 used above.
  vHwl6EmitResource(2, &none.cb, 0, 0x44, descriptor);
  vHwl6EmitFetchResource(&none.cb, 0x44, descriptor, 16);
  EXPECT_TRUE(none.Packets().empty());
}

TEST_F(Hwl6WriterTest, TargetBasesRelocationFlagsAndBaseUpdate) {
  LocalBuffer current(device.get());
  device->CmdBufs.pCmdBufCur = &current.cb;
  LocalBuffer b(device.get());
  vHwl6EmitColorBase(&b.cb, 2, 0x44, 0x1000, 0x10 | 0x20 | 0x1 | 0x5000000);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (Payload{18, 0x1000}));
  EXPECT_EQ(b.Kind(0), 22u);
  // The 5 in bits 24 to 26 of the flags argument arrives in bits 2 to 4 of the control word; the
  // mask leaves out the kind and bit 0.
  EXPECT_EQ(b.list[0].ulControl & 0x103E, 0x1000u | 5u << 2 | 2);
  EXPECT_TRUE(current.Packets().empty());  // no work-around bit
  tail()->ulMiscWorkArounds = 0x40;
  vHwl6EmitColorBase(&b.cb, 2, 0x44, 0x1000, 0);
  vHwl6EmitDepthBase(&b.cb, 0x2000, 0x45);
  // The base updates go to the device's current command buffer, not to the one passed in, which
  // gets only the registers and relocations.
  p = current.Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(current.storage[0], 0xC0007300u);
  // Colour slot n is bit n + 1, so slot 2 gives 8; bit 0 belongs to depth.
  EXPECT_EQ(p[0].payload, (Payload{2u << 2}));
  EXPECT_EQ(p[1].payload, (Payload{1}));
  // Entry 0 is still the flagged call's, because b collects relocations across all three calls.
  EXPECT_EQ(b.Kind(1), 1u);
  EXPECT_EQ(b.Kind(2), 3u);
  // The device outlives this test body, so the pointer to the local buffer is dropped before that
  // buffer goes away.
  device->CmdBufs.pCmdBufCur = nullptr;
}

TEST_F(Hwl6WriterTest, SettingDrivenValues) {
  LocalBuffer b(device.get());
  vHwl6EmitCtxReg10(0x11223344, &b.cb);
  vHwl6EmitDbRenderOverride(7, &b.cb);
  tail()->ulDbWorkArounds = 0x4000;
  tail()->ulDbRenderOverride = 0x99;
  vHwl6EmitCtxReg10(0x11223344, &b.cb);
  vHwl6EmitCtxReg10(0x11220050, &b.cb);  // the low byte below 103 wraps
  vHwl6EmitDbRenderOverride(7, &b.cb);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].payload, (Payload{10, 0x11223344}));
  EXPECT_EQ(p[1].payload, (Payload{836, 7}));
  // The low byte less 103, modulo 256, lands in bits 0 to 7 and 16 to 23: 0x44 is 68, and 68 - 103
  // = -35 becomes 0xDD. The other two bytes stay.
  EXPECT_EQ(p[2].payload, (Payload{10, (0x11223344u & 0xFF00FF00) + 0xDD * 0x10001}));
  EXPECT_EQ(p[3].payload, (Payload{10, (0x11220050u & 0xFF00FF00) + 0xE9 * 0x10001}));
  // The setting replaces the caller's 7 outright; it is not merged with it.
  EXPECT_EQ(p[4].payload, (Payload{836, 0x99}));
}

TEST_F(Hwl6WriterTest, RegisterGroupsByChip) {
  const struct {
    ULONG chip, rev;
    std::vector<ULONG> regs;
    ULONG value;
  } cases[] = {{70, 5, {513}, 0x2000}, {72, 30, {480, 481, 482, 483}, 0x2000}, {82, 1, {480, 481, 482, 483}, 0}};
  for (const auto& c : cases) {
    Chip(c.chip, c.rev);
    LocalBuffer b(device.get());
    vHwl6EmitCtxRegs480_483(&b.cb, 0x2000);
    auto p = b.Packets();
    ASSERT_EQ(p.size(), c.regs.size());
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].payload, (Payload{c.regs[i], c.value}));
  }
  // Config registers 0x260C/0x260E only on chip codes 70 to 75.
  Chip(81, 5);
  LocalBuffer none(device.get());
  vHwl6EmitConfigRegs1548_1550(&none.cb, 1, 2);
  EXPECT_TRUE(none.Packets().empty());
  Chip(75, 5);
  LocalBuffer some(device.get());
  vHwl6EmitConfigRegs1548_1550(&some.cb, 1, 2);
  auto p = some.Packets();
  ASSERT_EQ(p.size(), 3u);
  // The payload holds the offset from the config block's start, 0x2000, so 0x260E is written as
  // 0x60E.
  EXPECT_EQ(p[2].payload, (Payload{0x60E, 2}));
  // Border colours: one packet of four words; control constants at the sampler block's offset.
  const ULONG colour[4] = {1, 2, 3, 4};
  LocalBuffer border(device.get());
  vHwl6EmitBorderColor(1, &border.cb, colour, 2);
  vHwl6EmitCtlConst(1, 0xF400, 3, &border.cb, 9);
  p = border.Packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(border.storage[3], 0xC0046800u);
  // Each sampler has four words, so sampler 2 starts 8 past 0x980.
  EXPECT_EQ(p[1].payload, (Payload{0x988, 1, 2, 3, 4}));
  EXPECT_EQ(p[2].opcode, PKT3_SET_CTL_CONST);
  // Offsets count from 0xF3FC, which makes this 4 + 288 + 48 = 340; the 48 is sixteen for each of
  // three slots.
  EXPECT_EQ(p[2].payload, (Payload{0xF400 + 288 + 48 - 0xF3FC, 9}));
  // Registers 567 and 550-553 in two packets.
  const ULONG words[4] = {5, 6, 7, 8};
  LocalBuffer group(device.get());
  vHwl6EmitCtxRegs567_550(&group.cb, 1, words);
  vHwl6EmitCtxRegs148_149(&group.cb, 3, 10, 11);
  p = group.Packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[1].payload, (Payload{550, 5, 6, 7, 8}));
  // The pairs interleave: index 3 gives 148 + 2 * 3 = 154 and 149 + 2 * 3 = 155.
  EXPECT_EQ(p[2].payload, (Payload{154, 10}));
  EXPECT_EQ(p[3].payload, (Payload{155, 11}));
}

}  // namespace
