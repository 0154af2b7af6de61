// Family-6 slots 9 and 34: the FourCC list by chip, the caps family 6 reports differently from
// family 8, the multisample masks and the format list with its two depth sets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "eng/eng.h"
#include "hwl/d3d_caps_request.h"
#include "hwl/hal_info.h"
#include "hwl_caps_query.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

// These tests ask the family-6 entry points dHwl6GetHalInfo and dHwl6GetD3dCaps what they report
// for a device record built by hand. The fixture fills a zeroed record and a settings block. A
// test then picks a chip with SetChip, overwrites settings words through storage or tail, and
// calls Query, after which it reads the result from request, Entry and Formats. The order matters:
// SetChip wipes the settings, so overrides go after it and before the Query that should see them.
constexpr ULONG F(char a, char b, char c, char d) { return MakeFourcc(a, b, c, d); }

class Hwl6CapsTest : public ::testing::Test, public HwlCapsQuery {
 protected:
  void SetUp() override {
    // The record is raw zeroed memory and no constructor runs, so a field that is not set below
    // reads as zero.
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 1;
    SetChip(72, 20);
    device->pSettings = settings();
  }
  // Slot 2 without registry values for the chip.
  void SetChip(ULONG chip, ULONG rev) {
    device->ulChipFamily = chip;
    device->ulChipRevision = rev;
    // The clear drops overrides left by an earlier chip, and it has to come before the size word,
    // which it would otherwise erase.
    std::memset(storage, 0, sizeof(storage));
    storage[SET_cjSize] = HWL6_SETTINGS_BYTES;
    SettingsInputs in{};
    vSettingsDefaults(storage, &in);
    Hwl6DeviceFacts facts{};
    // Both chip rows get the same values, so it makes no difference which of the two a setting is
    // derived from.
    facts.aulChip[0][0] = facts.aulChip[1][0] = chip;
    facts.aulChip[0][1] = facts.aulChip[1][1] = rev;
    facts.ulGpuCount = 1;
    facts.aulTimestampFreq[0] = 1000;
    vHwl6ReadSettingsFrom(nullptr, settings(), facts, nullptr);
  }
  void TearDown() override {
    FreeRequest();
    // The settings live in the fixture's own array, not on the heap, so the record lets go of them
    // before it is freed.
    device->pSettings = nullptr;
  }
  // This is a view of storage, not a copy: a word written through storage, settings() or tail()
  // changes the same block the device points at.
  HwlSettings* settings() { return reinterpret_cast<HwlSettings*>(storage); }
  Hwl6Settings* tail() { return pHwl6Settings(settings()); }
  void Query() { QueryWith(&dHwl6GetD3dCaps, device.get()); }

  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device;
  ULONG storage[HWL6_SETTINGS_BYTES / 4] = {};
};

TEST_F(Hwl6CapsTest, FourccListKeepsSortByChip) {
  // On chip 85 only the end revisions 0 and 255 are expected to have 28 codes; their neighbours 1
  // and 254 pin the edges at 27.
  const struct {
    ULONG chip, rev, count;
  } cases[] = {{85, 0, 28}, {85, 255, 28}, {85, 1, 27}, {85, 254, 27}, {81, 0, 28}, {82, 3, 27}, {75, 0, 27}, {70, 5, 28}};
  for (const auto& c : cases) {
    SetChip(c.chip, c.rev);
    HwlHalInfo info{};
    info.cjSize = 396;
    info.Caps.dwSize = 316;
    ASSERT_EQ(dHwl6GetHalInfo(device.get(), &info), S_OK);
    SCOPED_TRACE(::testing::Message() << "chip " << c.chip << " rev " << c.rev);
    EXPECT_EQ(info.ulFourCcCount, c.count);
    // Index 26 is the last place of the 27-code list, so the extra code of a 28-code list must
    // come behind it and not shift this one.
    EXPECT_EQ(info.pulFourCc[26], F('S', 'E', 'M', 'A'));
    EXPECT_EQ(info.Caps.dwCaps, 0x904203C1u);  // the rest is family 8's information
    EXPECT_EQ(info.aulMoreSurfaceCaps[0], 0x200u);
    Query();
    // The caps query has to agree with the information call: the sort code is listed exactly when
    // the count is 28.
    EXPECT_EQ(Entry(HWL6_FOURCC_SORT) != nullptr, c.count == 28);
  }
}

TEST_F(Hwl6CapsTest, ReducedListWithBothDepthSets) {
  for (ULONG w : {SET_ExportBumpMappedTex, SET_ExportCompressedTex, SET_DTex}) storage[w] = 1;
  tail()->ulReduceCaps = 1;
  tail()->ulDepthCompareFormats = 0;
  Query();
  // Vectors are compared in order, so a format that moves fails the test just as a missing one
  // does.
  std::vector<ULONG> want = {23, 60, 22, 21, F('D', 'X', 'T', '1'), F('U', 'Y', 'V', 'Y'), 80, 70, 76, 82, 83, 74, 116};
  EXPECT_EQ(Formats(), want);  // chip 72: 83 follows 82
  EXPECT_EQ(Entry(76)->dwOperations, 0xC0u);  // first depth set Z: the list drops TEXTURE without the mark
  EXPECT_EQ(Entry(82)->dwOperations, 0xC0u);  // second depth set: Z0
  EXPECT_EQ(Entry(74)->dwOperations, 0xC0u);
  // 83 follows 82 on chips 70-72 and 75 only.
  const std::vector<ULONG> with83 = want;
  std::vector<ULONG> without83 = want;
  // Index 10 is the 83, counted from 23 at index 0.
  without83.erase(without83.begin() + 10);
  struct Row {
    ULONG chip, rev;
    bool has83;
  } rows[] = {{70, 5, true}, {71, 30, true}, {75, 5, true}, {81, 5, false}, {82, 30, false}, {85, 7, false}};
  for (const Row& r : rows) {
    SetChip(r.chip, r.rev);
    // SetChip has just cleared the block, so the switches are set again for this row.
    for (ULONG w : {SET_ExportBumpMappedTex, SET_ExportCompressedTex, SET_DTex}) storage[w] = 1;
    tail()->ulReduceCaps = 1;
    tail()->ulDepthCompareFormats = 0;
    Query();
    EXPECT_EQ(Formats(), r.has83 ? with83 : without83) << "chip " << r.chip << " rev " << r.rev;
  }
  // With the compare formats on, both sets are ZC (76 keeps TEXTURE through the list's mark).
  tail()->ulDepthCompareFormats = 1;
  // This still runs on the loop's last row, chip 85 revision 7, with the reduced list on.
  Query();
  EXPECT_EQ(Entry(76)->dwOperations, 0xC1u);
  EXPECT_EQ(Entry(82)->dwOperations & 0xC0, 0xC0u);
  // Without "DTex" the first set is Z0 and the depth FourCCs are left out.
  storage[SET_DTex] = 0;
  // The reduced list has neither DF16 nor INTZ even with "DTex" on, so only the full list can show
  // that the setting removes them.
  tail()->ulReduceCaps = 0;
  Query();
  EXPECT_EQ(Entry(76)->dwOperations, 0xC0u);
  EXPECT_EQ(Entry(F('D', 'F', '1', '6')), nullptr);
  EXPECT_EQ(Entry(F('I', 'N', 'T', 'Z')), nullptr);
  EXPECT_EQ(request.Formats.ulDepth24Format, 0u);
}

TEST_F(Hwl6CapsTest, FullListConditionsAndDirectRows) {
  for (ULONG w : {SET_ExportBumpMappedTex, SET_ExportCompressedTex, SET_DTex}) storage[w] = 1;
  tail()->ulExtendedFormats = 1;
  Query();
  EXPECT_NE(Entry(65), nullptr);   // W11V11U10 on chips 70 to 75
  EXPECT_EQ(Entry(61), nullptr);   // L6V5U5 needs its own setting
  EXPECT_NE(Entry(F('I', 'N', 'T', 'Z')), nullptr);
  EXPECT_NE(Entry(F('N', 'U', 'L', 'L')), nullptr);
  EXPECT_EQ(request.Formats.ulDepth24Format, 76u);
  const HwlD3dFormatEntry* ayuv = Entry(F('A', 'Y', 'U', 'V'));
  ASSERT_NE(ayuv, nullptr);
  EXPECT_EQ(ayuv->dwOperations, 0x7000u);
  EXPECT_EQ(ayuv->dwBitCount, 32u);
  const HwlD3dFormatEntry* eapi = Entry(F('E', 'A', 'P', 'I'));
  ASSERT_NE(eapi, nullptr);
  EXPECT_EQ(eapi->dwOperations, 0x4000u);
  EXPECT_NE(Entry(F('T', 'E', 'S', 'S')), nullptr);
  EXPECT_EQ(Entry(F('E', 'F', 'L', 'G')), nullptr);  // no kernel feature here
  SetChip(81, 5);
  for (ULONG w : {SET_ExportBumpMappedTex, SET_DTex}) storage[w] = 1;
  // Compressed textures are turned off explicitly here, which is what the missing DXT1 below
  // checks.
  storage[SET_ExportCompressedTex] = 0;
  tail()->ulExportL6V5U5TexFmt = 1;
  tail()->ulTessellationSupport = 0;
  tail()->ulExDF = 0;
  Query();
  EXPECT_NE(Entry(61), nullptr);
  EXPECT_EQ(Entry(65), nullptr);
  EXPECT_EQ(Entry(83), nullptr);
  EXPECT_EQ(Entry(F('T', 'E', 'S', '1')), nullptr);
  EXPECT_EQ(Entry(F('D', 'F', '2', '4')), nullptr);
  EXPECT_EQ(Entry(F('D', 'X', 'T', '1')), nullptr);
  // "DTex" is 1 in this half, so the zero cannot be put down to that setting.
  EXPECT_EQ(request.Formats.ulDepth24Format, 0u);
}

TEST_F(Hwl6CapsTest, MultisampleMasksByChip) {
  const struct {
    // The two masks differ in bit 7 alone: 0x8B is 0xB plus 0x80. Chip 72 changes between
    // revisions 20 and 21, so those two rows mark the boundary.
    ULONG chip, rev, mask;
  } cases[] = {{72, 20, 0xB}, {72, 21, 0x8B}, {71, 70, 0xB}, {75, 3, 0xB}, {81, 50, 0xB}, {81, 5, 0x8B}, {70, 5, 0x8B}};
  for (const auto& c : cases) {
    SetChip(c.chip, c.rev);
    storage[SET_AntiAlias] = 1;
    Query();
    SCOPED_TRACE(::testing::Message() << "chip " << c.chip << " rev " << c.rev);
    EXPECT_EQ(Entry(23)->dwMultisample & 0xFFFF, c.mask);
    EXPECT_EQ(Entry(24)->dwMultisample & 0xFFFF, c.mask);  // mask R follows A
    tail()->ulEnableMsaaRTZFormats = 0;
    // The request holds the answer of the last query, so a changed setting shows only after
    // another one.
    Query();
    EXPECT_EQ(Entry(24)->dwMultisample, 0u);
  }
}

TEST_F(Hwl6CapsTest, CapsThatDifferFromFamily8) {
  storage[SET_TCLEnable] = 0;
  storage[SET_RasterGuardbandEnable] = 1;
  Query();
  const D3dCaps9& c = request.Caps;
  EXPECT_EQ(c.Caps2 & 0x40000000, 0x40000000u);
  EXPECT_EQ(c.DevCaps2, 0x60u);
  EXPECT_EQ(c.LineCaps, 0x1Fu);
  EXPECT_EQ(c.MaxVolumeExtent, 8192u);
  EXPECT_EQ(c.GuardBandLeft, -8192.0f);
  EXPECT_EQ(c.GuardBandBottom, 8192.0f);
  // With TCL off just bit 8 is left; turning it on below adds bits 0 to 6 and gives 0x17F.
  EXPECT_EQ(c.VertexProcessingCaps, 0x100u);
  EXPECT_EQ(c.MaxActiveLights, 0u);
  EXPECT_EQ(c.MaxUserClipPlanes, 0u);
  EXPECT_EQ(c.MaxVertexBlendMatrices, 0u);
  EXPECT_EQ(c.PrimitiveMiscCaps, 0x1FECF3u);  // the second pass ends at family 8's values
  EXPECT_EQ(c.StencilCaps, 0x1FFu);
  EXPECT_EQ(c.VertexShaderVersion, 0xFFFE0300u);
  EXPECT_EQ(request.ulQueryCount, 4u);
  EXPECT_EQ(request.aulQueryTypes[3], 11u);
  EXPECT_EQ(request.ulModeCount, 5u);
  EXPECT_EQ(request.ulTextureBlendCaps, 0xCFu);
  storage[SET_TCLEnable] = 1;
  storage[SET_RasterGuardbandEnable] = 0;
  // This adds bit 5 to the line caps, 0x1F becoming 0x3F.
  tail()->ulAALineEnable = 1;
  // Three of the four query types depend on this setting, so the count falls from 4 to 1.
  tail()->ulTimeStampQueries = 0;
  Query();
  EXPECT_EQ(request.Caps.LineCaps, 0x3Fu);
  EXPECT_EQ(request.Caps.VertexProcessingCaps, 0x17Fu);
  EXPECT_EQ(request.Caps.GuardBandTop, 0.0f);
  EXPECT_EQ(request.ulQueryCount, 1u);
}

}  // namespace
