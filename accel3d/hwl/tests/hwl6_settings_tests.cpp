// Family-6 slot 2: hardware configuration, chip bands and their routines, work-around defaults,
// hybrid boards, the reduced-caps overrides and the derived words.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "hwl_test_support.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

// Runs the settings reader on a plain zeroed block. The chip comes from facts and the registry
// from g_registry, so a test is a chosen chip plus chosen keys, followed by Read and a look at the
// resulting words.
class Hwl6SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry map is shared between tests, so keys left by an earlier one would change the
    // defaults checked here.
    g_registry.clear();
    // Raw zeroed memory with no constructor run: fields that SetUp leaves alone read as 0.
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 1;
    device->ulChipFamily = 70;
    device->ulChipRevision = 5;
    HwlDispatchTable table{};
    ASSERT_EQ(dHwl6FillDispatch(device.get(), &table), S_OK);
    Chip(70, 5);
    facts.ulGpuCount = 1;
    // Both clocks are nonzero because a GPU without one switches the timestamp queries off, as
    // DerivedWords checks.
    facts.aulTimestampFreq[0] = facts.aulTimestampFreq[1] = 27000000;
    reader.pfnRead = ReadRegistry;
  }
  // Runs while the record still exists; the unique_ptr frees it later, when the fixture is
  // destroyed.
  void TearDown() override { dHwl6Disable(device.get()); }
  // Gives both GPUs the same chip, so it overwrites a mixed pair set earlier. It changes facts
  // alone: the device record keeps its own chip and revision, which matter to the tests that call
  // dHwl6Enable or vHwl6DeviceFacts.
  void Chip(ULONG chip, ULONG rev) {
    facts.aulChip[0][0] = facts.aulChip[1][0] = chip;
    facts.aulChip[0][1] = facts.aulChip[1][1] = rev;
  }
  // Clears the block first, so nothing survives from an earlier call. The returned pointer refers
  // to the fixture's storage, so the next Read replaces the values behind it. The reader can also
  // rewrite the chips in facts.
  Hwl6Settings* Read() {
    std::memset(storage, 0, sizeof(storage));
    storage[SET_cjSize] = HWL6_SETTINGS_BYTES;
    vHwl6ReadSettingsFrom(device.get(), settings(), facts, &reader);
    return pHwl6Settings(settings());
  }
  HwlSettings* settings() { return reinterpret_cast<HwlSettings*>(storage); }
  // Reads a word of the shared part by its SET_ index; the family's own fields are reached through
  // the pointer that Read returns.
  ULONG word(ULONG w) const { return storage[w]; }

  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device;
  Hwl6DeviceFacts facts{};
  SettingsInputs reader{};
  ULONG storage[HWL6_SETTINGS_BYTES / 4];
};

TEST_F(Hwl6SettingsTest, BandRoutinesByChip) {
  // The last three columns hold the debug words before the experiments bit is added. Chip 75
  // appears twice because revisions 5 and 17 share a band but differ in the first debug image and
  // in the watermarks.
  struct Case {
    ULONG chip, rev;
    ULONG sqgprs, threadMgmt, c1, c2, c3, c4, c5, megaFetch, udgprs, txReq, highPart, rpe, extended;
    ULONG dbDebug, dbWatermarks, dbDebug8x;
  } cases[] = {
      {70, 5, 0x403800C0, 0x04043088, 2, 8, 4, 256, 0x1E00, 0, 0, 2, 0, 0, 0, 0x82200000, 0x01020204, 0x82200000},
      {71, 10, 0x40240054, 0x04043088, 1, 2, 2, 128, 0x1E00, 1, 0, 1, 0, 0, 0, 0x80000000, 0x01020204, 0x80000000},
      {75, 5, 0x40240054, 0x04043088, 1, 2, 2, 128, 0x1E00, 1, 0, 1, 0, 0, 0, 0x88000000, 0x81020204, 0x88000000},
      {75, 17, 0x40240054, 0x04043088, 1, 2, 2, 128, 0x1E00, 1, 0, 1, 0, 0, 0, 0x80000000, 0x01020204, 0x80000000},
      {72, 23, 0x40240054, 0x04043088, 2, 6, 2, 128, 0x1E00, 0, 2, 2, 0, 0, 0, 0x90000000, 0x01020204, 0x90400000},
      {72, 30, 0x40240054, 0x04043088, 2, 6, 2, 128, 0x1E00, 0, 2, 2, 0, 0, 0, 0x90000000, 0x01020204, 0x98000000},
      {72, 50, 0x40280090, 0x04043088, 2, 8, 4, 192, 0x1E00, 0, 0, 2, 0, 0, 0, 0x80000000, 0x01020204, 0x80000000},
      {71, 90, 0x40240054, 0x04043088, 2, 6, 2, 128, 0x1E00, 0, 2, 2, 0, 0, 0, 0x80000000, 0x01020204, 0x88000000},
      {81, 5, 0x403800C0, 0x3CBC, 2, 8, 4, 256, 0x2000, 0, 0, 2, 1, 1, 1, 0, 0x00420204, 0},
      {82, 30, 0x40240054, 0x3CBC, 2, 6, 2, 128, 0x2000, 0, 2, 2, 1, 0, 1, 0, 0x00420204, 0},
      {81, 50, 0x403800C0, 0x3090, 1, 2, 2, 256, 0x2000, 1, 0, 1, 1, 0, 1, 0, 0x00420204, 0},
      {85, 7, 0x40240054, 0x2060, 1, 2, 2, 128, 0x2000, 1, 2, 1, 1, 0, 1, 0, 0x00420204, 0},
  };
  facts.aulAdapterCaps[0] = 1u << 23;  // the relocation capability
  for (const Case& c : cases) {
    Chip(c.chip, c.rev);
    SCOPED_TRACE(::testing::Message() << "chip " << c.chip << " rev " << c.rev);
    const Hwl6Settings* t = Read();
    EXPECT_EQ(t->ulSQGPRS, c.sqgprs);
    EXPECT_EQ(t->ulSQTHREADMGMT, c.threadMgmt);
    EXPECT_EQ(t->aulChipWord[0], c.c1);
    EXPECT_EQ(t->aulChipWord[1], c.c2);
    EXPECT_EQ(t->aulChipWord[2], c.c3);
    EXPECT_EQ(t->aulChipWord[3], c.c4);
    EXPECT_EQ(t->aulChipWord[4], c.c5);
    EXPECT_EQ(t->ulForceMegaFetchAll, c.megaFetch);
    EXPECT_EQ(t->ulUDGPRS, c.udgprs);
    EXPECT_EQ(t->ulTXReqSize, c.txReq);
    // The relocation capability is set for every row, yet chips 70 to 75 expect 0, so the
    // capability alone does not switch it on.
    EXPECT_EQ(t->ulHighPartRelocs, c.highPart);
    EXPECT_EQ(t->ulRPE, c.rpe);
    EXPECT_EQ(t->ulExtendedFormats, c.extended);
    // Chips 70 to 75 default the experiments word to 3, whose bit 1 adds bit 25 to the debug images.
    const ULONG experiment = c.chip < 80 ? 1u << 25 : 0;
    // For chip 71 this makes 0x80000000 into 0x82000000. Chip 70's 0x82200000 already contains bit
    // 25 and stays as it is.
    EXPECT_EQ(t->aulDbDebug[0], c.dbDebug | experiment);
    EXPECT_EQ(t->aulDbWatermarks[0], c.dbWatermarks);
    EXPECT_EQ(t->ulDbDebug8x, c.dbDebug8x | experiment);
  }
}

// The pairs sit on the edges of the ranges: on chips 71 and 72, revision 20 is still A, 21 and 40
// are B, 41 and 60 are C, 61 and 80 are A again, and D starts at 81. Chip 70 has no band even
// though the settings reader knows it.
TEST(Hwl6ChipBand, RevisionRangesAreInclusiveAndChipsOutsideHaveNone) {
  // The letters repeat the function's numeric results, so they must follow any renumbering of the
  // bands.
  constexpr ULONG A = 0, B = 1, C = 2, D = 3, E = 4, F = 5, G = 6, none = HWL6_NO_BAND;
  const struct {
    ULONG chip, rev, band;
  } cases[] = {
      {71, 0, A},  {72, 20, A}, {71, 21, B},  {72, 40, B},  {71, 41, C},  {72, 60, C},  {71, 61, A},
      {72, 80, A}, {71, 81, D}, {72, 255, D}, {75, 0, A},   {75, 255, A}, {81, 0, none}, {81, 1, E},
      {82, 20, E}, {82, 21, F}, {81, 40, F},  {82, 41, G},  {81, 60, G},  {82, 61, E},  {85, 0, none},
      {85, 1, G},  {85, 254, G}, {85, 255, none}, {70, 5, none}, {90, 5, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ulHwl6ChipBand(c.chip, c.rev), c.band) << "chip " << c.chip << " rev " << c.rev;
}

TEST_F(Hwl6SettingsTest, AdapterWordsComeFromTheChipInformationRecords) {
  // This test sets the chip in the device record, because vHwl6DeviceFacts fills facts from there.
  device->ulChipFamily = 71;
  device->ulChipRevision = 10;
  ULONG* info = device->ChipInfo.aulChipInfo;
  ULONG* caps = device->ChipInfo.aulCaps;
  info[CHIPINFO_VERSION_WORD] = 7;
  info[CHIPINFO_MEMORY_WORD] = 32;
  caps[CHIPCAPS_ADAPTER_BYTE_WORD] = 0x108;  // only the low byte is the capability byte
  // The six words are, in order, the flags, the quads, the units, and the back ends' mask, count
  // and maximum. Flags 0x75 has bits 0, 2, 4, 5 and 6 set, and all five values are taken over
  // below.
  const ULONG override[6] = {0x75, 2, 3, 0x0F, 4, 2};
  for (ULONG i = 0; i < 6; ++i) caps[CHIPCAPS_OVERRIDE_WORD + i] = override[i];
  vHwl6DeviceFacts(device.get(), &facts);
  EXPECT_EQ(facts.ulChipInfoVersion, 7u);
  EXPECT_EQ(facts.ulMemoryWord, 32u);
  EXPECT_EQ(facts.ulAdapterCapsByte, 0x08u);
  EXPECT_EQ(facts.ulOverrideFlags, 0x75u);
  EXPECT_EQ(facts.ulOverrideQuads, 2u);
  EXPECT_EQ(facts.ulOverrideUnits, 3u);
  EXPECT_EQ(facts.aulOverrideBackends[0], 0x0Fu);
  EXPECT_EQ(facts.aulOverrideBackends[1], 4u);
  EXPECT_EQ(facts.aulOverrideBackends[2], 2u);
  // What slot 2 makes of them on chip 71 revision 10 (band routine A).
  const Hwl6Settings* t = Read();
  EXPECT_EQ(t->ulQuadCount, 2u);
  EXPECT_EQ(t->ulChipUnitCount, 2u * 3u) << "bit 2: the quad count times the unit word";
  EXPECT_EQ(t->ulBackendMask, 0x0Fu);
  EXPECT_EQ(t->ulRenderBackendCount, 4u);
  EXPECT_EQ(t->ulMaxBackends, 2u);
  EXPECT_EQ(word(SET_SeparateHeaps), 1u) << "a memory word of 32";
  EXPECT_EQ(t->ulMiscWorkArounds, 0x41u) << "capability bit 3: Misc gains 1, and 0x40 for the version";
}

TEST_F(Hwl6SettingsTest, WorkaroundDefaultsByChip) {
  struct Case {
    ULONG chip, rev, infoVersion, capsByte;
    // The first two rows differ only in the capability byte: without its bit 3, Misc goes from
    // 0x17 to 0x37. The two rows of chip 85 show that revision 0 lacks the Brill misc and shader
    // bits that revision 7 gets.
    ULONG db, cb, shader, misc, experiments, brillDb, brillMisc, brillShader;
  } cases[] = {
      {70, 5, 0, 8, 0x01A6FB5C, 13, 0x3D, 0x17, 3, 0, 0, 0},
      {70, 5, 0, 0, 0x01A6FB5C, 13, 0x3D, 0x37, 3, 0, 0, 0},
      {72, 50, 0, 8, 0x01A4B318, 17, 0x6C, 1, 3, 0, 0, 0},  // (Db & 0xFEDB4CE3) | 0x0124B318, then bit 23
      {71, 10, 1, 8, 0x0135B31C, 1, 0x3C, 0x41, 3, 0, 0, 0},
      {71, 24, 0, 8, 0x01B5B31C, 17, 0x3C, 1, 3, 0, 0, 0},
      {75, 5, 0, 8, 0x0124B31C, 1, 0x6C, 1, 3, 0, 0, 0},
      {81, 5, 0, 8, 0x01000000, 0, 24, 0, 0, 11, 3, 0},
      {82, 50, 0, 8, 0x01000000, 0, 24, 0, 0, 9, 0, 0},
      {85, 7, 0, 8, 0x01000000, 0, 24, 0, 0, 8, 2, 1},
      {85, 0, 0, 8, 0x01000000, 0, 24, 0, 0, 8, 0, 0},
  };
  for (const Case& c : cases) {
    Chip(c.chip, c.rev);
    // Both facts are written for each row, since facts keeps its values from one Read to the next.
    facts.ulChipInfoVersion = c.infoVersion;
    facts.ulAdapterCapsByte = c.capsByte;
    SCOPED_TRACE(::testing::Message() << "chip " << c.chip << " rev " << c.rev);
    const Hwl6Settings* t = Read();
    EXPECT_EQ(t->ulDbWorkArounds, c.db);
    EXPECT_EQ(t->ulCbWorkArounds, c.cb);
    EXPECT_EQ(t->ulShaderWorkArounds, c.shader);
    EXPECT_EQ(t->ulMiscWorkArounds, c.misc);
    EXPECT_EQ(t->ulDBWorkaroundExperiments, c.experiments);
    EXPECT_EQ(t->ulBrillDbWorkArounds, c.brillDb);
    EXPECT_EQ(t->ulBrillMiscWorkArounds, c.brillMisc);
    EXPECT_EQ(t->ulBrillShaderWorkArounds, c.brillShader);
  }
}

TEST_F(Hwl6SettingsTest, HardwareConfigurationFromRegisters) {
  facts.ulReg263C = 0x36;  // pipes code 3, banks bits 4-5 set
  facts.ulReg0902 = 1;
  facts.ulReg0901 = 0x4321;
  facts.ulReg0801 = 0x2765;
  facts.ulReg2255 = 0xFC000000;
  facts.ulReg2254 = 0x0000F800;
  facts.ulReg263D = 0x00030000;
  facts.ulReg22C8 = 0x18;
  Chip(70, 5);
  const Hwl6Settings* t = Read();
  EXPECT_EQ(t->ulTilingConfig, 0x36u);
  // Bits 1 to 3 of 0x36 hold 3, and 1 << 3 gives eight pipes.
  EXPECT_EQ(t->ulPipeCount, 8u);
  EXPECT_EQ(t->ulBankCount, 8u);
  EXPECT_EQ(t->ulGroupBytes, 256u);
  const ULONG seq[10] = {8, 1, 9, 10, 11, 12, 13, 14, 15, 4};
  for (ULONG i = 0; i < 10; ++i) EXPECT_EQ(t->aulSeqConfig[i], seq[i]) << i;
  EXPECT_EQ(t->ulSimdCount, 10u);
  EXPECT_EQ(t->ulQuadCount, 3u);
  // Chip 70: back ends 20-23 forced off, 16 and 17 disabled by the register.
  EXPECT_EQ(t->ulMaxBackends, 4u);
  // Of the four back ends left, bits 16 and 17 of ulReg263D take out numbers 0 and 1. That leaves
  // mask 0x0C and a count of 2, and the configuration word 3 names the two removed.
  EXPECT_EQ(t->ulRenderBackendCount, 2u);
  EXPECT_EQ(t->ulBackendMask, 0x0Cu);
  EXPECT_EQ(t->ulBackendCfg, 3u);
  EXPECT_EQ(t->ulChipUnitCount, 16u);
  // A one-back-end chip clears bit 16; the overrides replace the counts.
  Chip(75, 5);
  // These flags replace the quads, the units and the back-end count. The mask and the maximum keep
  // what the chip gives, so a count of 3 stands beside mask 0x01. The unit count becomes 2 * 5 =
  // 10.
  facts.ulOverrideFlags = 0x1 | 0x4 | 0x20;
  facts.ulOverrideQuads = 2;
  facts.ulOverrideUnits = 5;
  facts.aulOverrideBackends[1] = 3;
  t = Read();
  EXPECT_EQ(t->ulMaxBackends, 1u);
  EXPECT_EQ(t->ulBackendMask, 0x01u);
  EXPECT_EQ(t->ulRenderBackendCount, 3u);
  EXPECT_EQ(t->ulQuadCount, 2u);
  EXPECT_EQ(t->ulChipUnitCount, 10u);
  // Chip emulation: fixed tiling and sequencer words.
  facts.ulOverrideFlags = 0;
  facts.bEmulated = 1;
  Chip(81, 10);
  t = Read();
  // The registers set above no longer count. 0x8A06 & 0x38CF is 0x0806, and with the fixed bits
  // the word is 0xFA50CB16.
  EXPECT_EQ(t->ulTilingConfig, (0x8A06u & 0x38CF) | 0xFA50C310);
  EXPECT_EQ(t->aulSeqConfig[9], 8u);
  EXPECT_EQ(t->ulSWBlt, 15u);
  // The default of 2 stays and emulation adds 8.
  EXPECT_EQ(t->ulReduceCaps, 2u | 8u);
  EXPECT_EQ(t->ulResourceHeapSelect, 0x1111u);
}

TEST_F(Hwl6SettingsTest, HybridBoardAndGemelKeys) {
  facts.ulGpuCount = 2;
  // Chip 75 paired with chip 71 makes the hybrid board. The chips are set one by one because Chip
  // would make them equal.
  facts.aulChip[0][0] = 75;
  facts.aulChip[0][1] = 5;
  facts.aulChip[1][0] = 71;
  facts.aulChip[1][1] = 65;
  // A copy is kept because reading can change the chips in facts; each later part starts again
  // from this board.
  Hwl6DeviceFacts board = facts;
  const Hwl6Settings* t = Read();
  EXPECT_EQ(t->ulHybridGemel, 1u);
  EXPECT_EQ(t->aulDbDebug[0], 0x88000000u | 1u << 25);  // chip 75, revision 5; bit 25 from the experiments
  EXPECT_EQ(t->aulDbDebug[1], 0x80000000u | 1u << 25);  // GPU 1 is chip 71, and hybrid
  EXPECT_EQ(t->ulShadowEnable, 0u);
  // Switched off in the registry: GPU 1 takes GPU 0's chip.
  facts = board;
  g_registry = {{"GemelForceHybridCF", "0"}};
  t = Read();
  EXPECT_EQ(t->ulHybridGemel, 0u);
  EXPECT_EQ(facts.aulChip[1][0], 75u);
  EXPECT_EQ(facts.aulChip[1][1], 5u);
  // Forced chips while hybrid.
  facts = board;
  // Key value 3 selects chip 71, revision 61, for GPU 0. Value 9 selects nothing, so GPU 1 keeps
  // 71 and 65.
  g_registry = {{"GemelForceHybridCF", "1"}, {"GemelForceAsicFamily1", "3"}, {"GemelForceAsicFamily2", "9"}};
  t = Read();
  EXPECT_EQ(t->ulHybridGemel, 1u);
  EXPECT_EQ(facts.aulChip[0][0], 71u);
  EXPECT_EQ(facts.aulChip[0][1], 61u);
  EXPECT_EQ(facts.aulChip[1][0], 71u);  // 9 leaves the pair
  EXPECT_EQ(facts.aulChip[1][1], 65u);
  // Two GPUs of chip 71 alone are not hybrid.
  facts = board;
  // The revisions still differ, 5 against 65, so the result depends on the chips and not on equal
  // revisions.
  facts.aulChip[0][0] = 71;
  g_registry.clear();
  EXPECT_EQ(Read()->ulHybridGemel, 0u);
}

TEST_F(Hwl6SettingsTest, ReduceCapsOverridesByChip) {
  // Bit 0x100 asks for the reduced set. Chip 75 ignores it and keeps its defaults, while chip 71
  // turns to the software paths and loses masks, shadow and swizzle.
  g_registry = {{"TarnReduceCaps", "0x100"}};
  Chip(75, 5);  // no override at all
  const Hwl6Settings* t = Read();
  EXPECT_EQ(t->ulSwClear, 0u);
  EXPECT_EQ(t->ulSWBlt, 0u);
  EXPECT_EQ(t->ulBankPipeSwizzle, 5u);
  EXPECT_EQ(t->ulShadowEnable, 127u);
  Chip(71, 10);
  t = Read();
  EXPECT_EQ(t->ulSwClear, 7u);
  EXPECT_EQ(t->ulSWBlt, 1u);
  EXPECT_EQ(t->ulResourceHeapSelect, 0x222u);
  EXPECT_EQ(t->ulSMaskEnabled, 0u);
  EXPECT_EQ(t->ulShadowEnable, 0u);
  EXPECT_EQ(t->ulBankPipeSwizzle, 0u);
  EXPECT_EQ(word(SET_ZMaskEnable), 0u);
  EXPECT_EQ(word(SET_FBINVEnable), 0u);
  // Other chips: the preamble setting alone switches the software paths on, without the tail.
  g_registry = {{"TarnPreambleOnce", "1"}};
  Chip(81, 5);
  t = Read();
  EXPECT_EQ(t->ulSwClear, 7u);
  EXPECT_EQ(t->ulSWBlt, 15u);
  // The swizzle keeps its default of 5, which shows that the preamble setting stops short of the
  // changes that the reduce-caps bit makes.
  EXPECT_EQ(t->ulBankPipeSwizzle, 5u);
  // Values read after the overrides win.
  g_registry = {{"TarnReduceCaps", "0x100"}, {"TarnSWBlt", "2"}, {"TarnBankPipeSwizzle", "0x3"}};
  t = Read();
  EXPECT_EQ(t->ulSWBlt, 2u);
  EXPECT_EQ(t->ulBankPipeSwizzle, 3u);
  EXPECT_EQ(t->ulShadowEnable, 0u);
}

TEST_F(Hwl6SettingsTest, DerivedWords) {
  facts.ulCpuKind = 9;
  facts.bKernelFeature17 = 1;
  facts.ulCapsWord = 1u << 17;
  // Experiments value 2 has bit 1 set but not bit 0, which is enough for bit 25 of the debug
  // images.
  g_registry = {{"TarnDBWorkaroundExperiments", "2"}, {"TarnResourceHeapSelect", "0x1234"}};
  Chip(70, 5);
  const Hwl6Settings* t = Read();
  EXPECT_EQ(t->aulDbDebug[0], 0x82200000u | 1u << 25);
  EXPECT_EQ(t->aulDbDebug[1], 0x82200000u);  // not hybrid
  EXPECT_EQ(t->ulDbDebug8x, 0x82200000u | 1u << 25);
  // The copy has to follow the registry value and not the chip's default, so it must be taken
  // after the key is read.
  EXPECT_EQ(t->ulHeapSelectCopy, 0x1234u);
  EXPECT_EQ(word(SET_SoftVAPEnable) & 0xC, 0xCu);
  EXPECT_EQ(word(SET_MTTemp1) & 0x20, 0x20u);
  EXPECT_EQ(word(SET_OptimizeVSBlt), 1u);
  EXPECT_EQ(word(SET_CMipLevel), 5u);
  EXPECT_EQ(word(SET_iboBits), 1u);
  EXPECT_EQ(word(SET_ForceClampOnCubeMap), 1u);
  EXPECT_EQ(t->ulKernelFeatureState, 1u);
  // The block points into itself, so a byte copy of the settings would still refer to the
  // original's table.
  EXPECT_EQ(t->pulDataBlock, t->aulTesDataBlock);
  EXPECT_EQ(t->aulTesDataBlock[2], 0x2000003Cu);
  EXPECT_EQ(t->ulTimeStampQueries, 1u);
  // Band E keeps the software vertex engine off and the late chips do not clamp cube maps.
  Chip(81, 5);
  t = Read();
  EXPECT_EQ(word(SET_SoftVAPEnable) & 0xC, 0u);
  EXPECT_EQ(word(SET_ForceClampOnCubeMap), 0u);
  EXPECT_EQ(word(SET_EPVD), 1u);
  EXPECT_EQ(t->ulForceVFetchFrmTCache, 1u);
  EXPECT_EQ(t->ulHTPL, 0u);
  // A second GPU without a clock turns the timestamp queries off.
  facts.ulGpuCount = 2;
  // One GPU without a clock is enough to turn the queries off, even though GPU 0 still has one.
  facts.aulTimestampFreq[1] = 0;
  t = Read();
  EXPECT_EQ(t->ulTimeStampQueries, 0u);
  EXPECT_EQ(word(SET_OptimizeVSBlt), 0u);
}

TEST_F(Hwl6SettingsTest, BadRegistryTextKeepsTheDefaultAndWideValuesAreMasked) {
  // Numbers follow C notation: 017 is octal 15, 0x123456789 keeps its low 32 bits, and a decimal
  // too long to represent ends as 0xFFFFFFFF. Text without a leading number leaves the default.
  // Bools become 0 or 1, so 12 reads as 1.
  struct Case {
    const char* key;
    const char* text;
    // A pointer to member lets one table check a different field in each row.
    ULONG Hwl6Settings::*field;
    ULONG expected;
  } cases[] = {
      {"TarnSQGPRS", "lots", &Hwl6Settings::ulSQGPRS, 0x403800C0},  // chip 70's default stays
      {"TarnSQGPRS", "", &Hwl6Settings::ulSQGPRS, 0x403800C0},
      {"TarnSQGPRS", "0x40280090", &Hwl6Settings::ulSQGPRS, 0x40280090},
      {"TarnHTSS", "0x123456789", &Hwl6Settings::ulHTSS, 0x23456789},
      {"TarnHTSS", "99999999999999999999999", &Hwl6Settings::ulHTSS, 0xFFFFFFFF},
      {"TarnHTSS", "017", &Hwl6Settings::ulHTSS, 15},
      {"TarnHTSS", " 12 kB", &Hwl6Settings::ulHTSS, 12},  // the number it starts with
      {"TarnREZT", "-1", &Hwl6Settings::ulREZT, 0xFFFFFFFF},
      {"TarnSMaskEnabled", "yes", &Hwl6Settings::ulSMaskEnabled, 1},
      {"TarnSMaskEnabled", "0", &Hwl6Settings::ulSMaskEnabled, 0},
      {"TarnDEE", "0x0", &Hwl6Settings::ulDEE, 0},  // a bool reads decimal: "0" then text
      {"TarnForceNoZImport", "12", &Hwl6Settings::ulForceNoZImport, 1},
      {"TarnReduceCaps", "none", &Hwl6Settings::ulReduceCaps, 2},
  };
  for (const Case& c : cases) {
    // Assigning the whole map drops the previous row's key.
    g_registry = {{c.key, c.text}};
    EXPECT_EQ(Read()->*c.field, c.expected) << c.key << " = \"" << c.text << "\"";
  }
  // A hybrid switch that is no number counts as absent: the board stays hybrid.
  facts.ulGpuCount = 2;
  facts.aulChip[1][0] = 75;
  Chip(75, 5);
  // Unlike the "0" in HybridBoardAndGemelKeys, "off" does not split the pair. Both GPUs are chip
  // 75 here, since Chip sets the two alike.
  g_registry = {{"GemelForceHybridCF", "off"}};
  EXPECT_EQ(Read()->ulHybridGemel, 1u);
}

// Band A gives 8 units and the other bands 16. Chip 70 also gets 16 although it has no band; the
// remaining chips and revisions without one get 1.
TEST_F(Hwl6SettingsTest, ChipUnitCountByBandAndOneOutsideEveryBand) {
  struct Case {
    ULONG chip, rev, units;
  } cases[] = {
      {75, 5, 8},   {71, 20, 8},  {72, 61, 8},  {71, 80, 8}, {70, 5, 16},  {71, 30, 16},
      {72, 81, 16}, {81, 1, 16},  {82, 200, 16}, {85, 1, 16}, {85, 254, 16},
      {81, 0, 1},   {82, 0, 1},   {85, 0, 1},   {85, 255, 1}, {90, 5, 1},
  };
  for (const Case& c : cases) {
    Chip(c.chip, c.rev);
    EXPECT_EQ(Read()->ulChipUnitCount, c.units) << "chip " << c.chip << " rev " << c.rev;
  }
}

// The replacement needs both a band A chip and the value 6. Chip 72 changes at revision 70 but not
// at 50, which is band C, and a value of 4 stays even on chip 75.
TEST_F(Hwl6SettingsTest, EnableReplacesAarmSixByTheNextFieldOnBandAChips) {
  struct Case {
    ULONG chip, rev, aarm, expected;
  } cases[] = {
      {75, 5, 6, 3}, {71, 20, 6, 3}, {72, 70, 6, 3}, {72, 50, 6, 6}, {71, 30, 6, 6}, {81, 5, 6, 6}, {75, 5, 4, 4},
  };
  // Enable works directly on the fixture's block, so its change can be read back through word().
  device->pSettings = settings();
  device->ulFamilyCode = 6;
  for (const Case& c : cases) {
    Read();
    // Both fields are set after Read, which would clear them. The two values differ, so a replaced
    // 6 shows up as 3.
    storage[SET_AARM] = c.aarm;
    storage[SET_AADefaultMode] = 3;
    // Enable takes the chip from the device record, so calling Chip would have no effect on this
    // step.
    device->ulChipFamily = c.chip;
    device->ulChipRevision = c.rev;
    dHwl6Enable(device.get());  // the library steps may fail on a bare record; the mode step comes first
    EXPECT_EQ(word(SET_AARM), c.expected) << "chip " << c.chip << " rev " << c.rev;
  }
  // Detached before the teardown, so the device no longer points into the fixture's storage when
  // it is disabled and freed.
  device->pSettings = nullptr;
}

TEST_F(Hwl6SettingsTest, EnablePairsTheDeviceCoresRelocationsByTheFamilyWord) {
  Chip(81, 5);
  // Here the capability is in the second word, where BandRoutinesByChip uses the first; either one
  // alone is enough for chip 81.
  facts.aulAdapterCaps[1] = 1u << 23;
  // Checked with ASSERT because the result after Enable says nothing unless the settings word was
  // 1 to begin with.
  ASSERT_EQ(Read()->ulHighPartRelocs, 1u);
  device->pSettings = settings();
  device->ulFamilyCode = 6;
  dHwl6Enable(device.get());  // a bare record: the blit library cannot place its programs
  // The device record still names chip 70, so this value follows the settings word and not the
  // record's chip.
  EXPECT_EQ(device->Regs.ulHighPartRelocs, 1u);
  device->pSettings = nullptr;
}

}  // namespace
