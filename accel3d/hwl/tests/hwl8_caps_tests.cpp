// Family-8 slots 9 and 34: HAL information, Direct3D caps, query types and the format list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/cmdbuf.h"
#include "eng/eng.h"
#include "hwl/d3d_caps_request.h"
#include "hwl/hal_info.h"
#include "hwl_caps_query.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

namespace {

// Runs the family-8 caps functions on a zeroed device record and compares the words they return.
// The fixture lays a settings block over a plain ULONG array, fills in the common defaults and
// then the family's own, and hangs the block on the device. A test changes words of that block,
// calls Query and reads the shared request, so a changed setting shows up at the next Query. The
// HAL information test calls its function directly and reads its own record.
class CapsTest : public ::testing::Test, public HwlCapsQuery {
 protected:
  void SetUp() override {
    // Raw zeroed memory stands for the record: no constructor runs, so each field a query reads is
    // 0 unless SetUp sets it. Plain delete would not match this allocation, hence the deleter type
    // of its own.
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 1;
    device->ulChipFamily = 100;
    device->ulChipRevision = 30;
    storage[SET_cjSize] = HWL8_SETTINGS_BYTES;
    SettingsInputs in{};
    vSettingsDefaults(storage, &in);
    ReadFamilyDefaults(1);
    device->pSettings = settings();
  }
  // Slot 2 without registry values, for chip 100 revision 30 with `gpus` GPUs of which only the first
  // has a time-stamp clock.
  void ReadFamilyDefaults(ULONG gpus) {
    Hwl8DeviceFacts facts{};
    facts.ulChipCode = 100;
    facts.ulRevision = 30;
    facts.ulGpuCount = gpus;
    facts.aulTimestampFreq[0] = 1000;
    vHwl8ReadSettingsFrom(nullptr, settings(), facts, nullptr);
  }
  void TearDown() override {
    FreeRequest();
    // The block lives in the fixture's own array, which ends before the device member does, so the
    // device must not keep pointing at it.
    device->pSettings = nullptr;
  }
  HwlSettings* settings() { return reinterpret_cast<HwlSettings*>(storage); }
  Hwl8Settings* tail() { return pHwl8Settings(settings()); }
  void Query() { QueryWith(&dHwl8GetD3dCaps, device.get()); }

  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device;
  ULONG storage[HWL8_SETTINGS_BYTES / 4] = {};
};

TEST_F(CapsTest, HalInfoByPrimaryDepth) {
  for (ULONG bpp : {32u, 8u}) {
    device->ddpfDisplay.dwRGBBitCount = bpp;
    HwlHalInfo info{};
    info.cjSize = 396;
    info.Caps.dwSize = 316;
    ASSERT_EQ(dHwl8GetHalInfo(device.get(), &info), S_OK);
    EXPECT_EQ(info.ulFourCcCount, 27u);
    EXPECT_EQ(info.pulFourCc[0], MakeFourcc('Y', 'U', 'Y', '2'));
    EXPECT_EQ(info.pulFourCc[26], MakeFourcc('S', 'E', 'M', 'A'));
    EXPECT_EQ(info.ulWord, 0xD00u);
    // An 8-bit primary loses bits 0x300 of the caps word; the non-local copy checked next keeps
    // them at both depths.
    EXPECT_EQ(info.Caps.dwCaps, bpp == 8 ? 0x904200C1u : 0x904203C1u);
    EXPECT_EQ(info.aulNonLocalCaps[1], 0x904203C1u);
    EXPECT_EQ(info.aulNonLocalCaps[0], 52u);
    EXPECT_EQ(info.aulNonLocalCaps[12], 0x80000000u);
    EXPECT_EQ(info.Caps.ddsCaps.dwCaps, 0x3042727Cu);
    EXPECT_EQ(info.Caps.dwSVBRops[6], 0x1000u);
    EXPECT_EQ(info.aulMoreSurfaceCaps[0], 0x200u);
  }
}

TEST_F(CapsTest, ReducedFormatList) {
  tail()->ulReduceCaps = 1;
  for (ULONG w : {SET_ExportBumpMappedTex, SET_ExportCompressedTex, SET_DTex, SET_ExtModes}) storage[w] = 1;
  tail()->ulExtendedFormats = 1;
  Query();
  const std::vector<ULONG> want = {23, 60, 22, 21, MakeFourcc('D', 'X', 'T', '1'), 116, 80, 70, 76, 82, 74,
                                   MakeFourcc('U', 'Y', 'V', 'Y')};
  EXPECT_EQ(Formats(), want);
  EXPECT_EQ(request.Formats.ulDepth24Format, 76u);
  // The expected value comes to 0xC0, while format 76 adds bit 0 and has 0xC1.
  EXPECT_EQ(Entry(70)->dwOperations, 0x800000C0u & 0xC0);  // ZC without TEXTURE
  EXPECT_EQ(Entry(76)->dwOperations, 0xC1u);               // ZC keeps TEXTURE on 76
}

// The kernel services' information slot, answering with the command and memory manager's feature.
ULONG APIENTRY KsInfoWithKmm(HANDLE, PVOID info) {
  static_cast<KsInfoRecord*>(info)->ulFeatures = KS_FEATURE_KMM;
  return 0;
}

TEST_F(CapsTest, TheEventFlagFormatNeedsTheSettingsWordAndTheKernelFeature) {
  const ULONG eflg = MakeFourcc('E', 'F', 'L', 'G');
  device->Ks.Info.ulFeatures = KS_FEATURE_KMM;
  device->KernelServices.slot(5) = reinterpret_cast<ULONG_PTR>(&KsInfoWithKmm);
  struct Case {
    ULONG word;
    bool feature, listed;
  } cases[] = {{1, true, true}, {0, true, false}, {1, false, false}};
  // In the third case slot 5 still answers with the feature while the device's stored feature word
  // is 0, and the format must be absent: the stored word decides.
  for (const Case& c : cases) {
    tail()->ulKernelFeatureState = c.word;
    device->Ks.Info.ulFeatures = c.feature ? KS_FEATURE_KMM : 0;
    Query();
    EXPECT_EQ(Entry(eflg) != nullptr, c.listed) << c.word << " " << c.feature;
  }
  device->KernelServices.slot(5) = 0;
}

TEST_F(CapsTest, FullListRowsAndMasks) {
  storage[SET_AntiAlias] = 1;
  storage[SET_ExtModes] = 0;
  Query();
  const auto formats = Formats();
  // 69 rows: "DF24"'s own row sets the depth word, "EFLG" needs the kernel feature, 70 brings 80.
  EXPECT_EQ(formats.size(), 69u - 1 - 1 + 1);
  EXPECT_EQ(Entry(35)->dwOperations, 0xCA601Fu);  // RT without "ExtModes"
  // The shift binds tighter than the OR, so this is 0x008B008B, the same mask in both halves. The
  // revision test below reads the low half.
  EXPECT_EQ(Entry(21)->dwMultisample, 0x8B | 0x8B << 16);
  EXPECT_EQ(Entry(82)->dwMultisample, 0u);
  const HwlD3dFormatEntry* yuy2 = Entry(MakeFourcc('Y', 'U', 'Y', '2'));
  ASSERT_NE(yuy2, nullptr);
  EXPECT_EQ(yuy2->dwBitCount, 0u);  // written as it stands
  EXPECT_EQ(yuy2->dwOperations, 0x6000u);
  // Without multisampling every mask is 0.
  storage[SET_AntiAlias] = 0;
  Query();
  for (ULONG i = 0; i < request.Formats.ulEntryCount; ++i) EXPECT_EQ(request.Formats.pEntries[i].dwMultisample, 0u);
  // Without "DTex" depth formats are Z0 and the depth FourCCs are left out.
  storage[SET_DTex] = 0;
  Query();
  EXPECT_EQ(Entry(MakeFourcc('I', 'N', 'T', 'Z')), nullptr);
  EXPECT_EQ(Entry(MakeFourcc('D', 'F', '2', '4')), nullptr);
  EXPECT_EQ(Entry(74)->dwOperations, 0xC0u);
}

TEST_F(CapsTest, MultisampleMaskByRevision) {
  storage[SET_AntiAlias] = 1;
  // The rows sit on both sides of each boundary: revisions 60 and 79 lack bit 0x80, while 59 and
  // 80 have it.
  const ULONG cases[][2] = {{79, 0xB}, {80, 0x8B}, {60, 0xB}, {59, 0x8B}};
  for (const auto& c : cases) {
    device->ulChipRevision = c[0];
    Query();
    EXPECT_EQ(Entry(23)->dwMultisample & 0xFFFF, c[1]) << "revision " << c[0];
  }
}

TEST_F(CapsTest, CapsFieldsAndSettings) {
  storage[SET_AntiAlias] = 0;
  storage[SET_TCLEnable] = 0;
  storage[SET_TableFogEnable] = storage[SET_WFogEnable] = storage[SET_ZFogEnable] = 1;
  Query();
  const D3dCaps9& c = request.Caps;
  // The base word has none of the three fog bits, so each one added here must come from its own
  // setting.
  EXPECT_EQ(c.RasterCaps, 0xF4260B3u | 0x100 | 0x100000 | 0x200000);
  EXPECT_EQ(c.DevCaps, 0xA1EF1u);
  EXPECT_EQ(c.VertexShaderVersion, 0xFFFE0300u);
  EXPECT_EQ(c.MaxVertexShaderConst, 256u);
  EXPECT_EQ(c.PixelShaderVersion, 0xFFFF0300u);
  EXPECT_EQ(c.DevCaps2, 0x40000060u);
  EXPECT_EQ(request.ulModeCount, 5u);
  EXPECT_EQ(request.pModes[4].Width, 1600u);
  EXPECT_EQ(request.ulTextureBlendCaps, 0xCFu);
  EXPECT_EQ(request.ulQueryCount, 4u);
  EXPECT_EQ(request.aulQueryTypes[1], 10u);
  EXPECT_EQ(request.aulQueryTypes[2], 12u);
  storage[SET_TCLEnable] = storage[SET_HwIB] = 1;
  storage[SET_VertexShaderVersion] = 0;
  storage[SET_PixelShaderVersion] = 3000;  // too wide: the major number keeps to its byte
  tail()->ulEnableTimeStampQueries = 0;
  Query();
  EXPECT_EQ(request.Caps.DevCaps, 0x40B1EF1u);
  EXPECT_EQ(request.Caps.VertexShaderVersion, 0xFFFE0000u);
  EXPECT_EQ(request.Caps.MaxVertexShaderConst, 0u);
  // 3000 gives major number 300, or 0x12C; cut to a byte it is 0x2C, so the version reads
  // 0xFFFF2C00 and the upper half stays intact.
  EXPECT_EQ(request.Caps.PixelShaderVersion, 0xFFFF0000u | (300 & 0xFF) << 8);
  EXPECT_EQ(request.ulQueryCount, 1u);
  EXPECT_EQ(request.aulQueryTypes[0], 9u);
}

TEST_F(CapsTest, SecondGpuWithoutClockLeavesOnlyOcclusion) {
  // The second GPU's clock frequency stays 0 in the facts. The device's own GPU count is still 1,
  // so the shorter query list comes from the settings read again here.
  ReadFamilyDefaults(2);
  Query();
  EXPECT_EQ(request.ulQueryCount, 1u);
  EXPECT_EQ(request.aulQueryTypes[0], 9u);
}

}  // namespace
