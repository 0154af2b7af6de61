// Family-8 slot 2: chip bands, registry order and parsing, timestamps, derived common words.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "hwl_test_support.h"
#include "eng/eng_test.h"
#include "hwl/settings_common.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

namespace {

// Checks how chip facts, registry text and adapter overrides turn into the family-8 settings
// block. The fixture prepares a zeroed device record and default facts, which a test changes
// before it calls Read(). Read() clears the storage, runs the settings reader and returns a
// pointer into that same storage, so a second call changes what an earlier pointer shows. The
// device's private block lives apart from it and keeps its values between reads, as the facts do
// within a test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_registry.clear();
    // The record is raw zeroed memory, not a constructed object, so it needs the matching freer in
    // the unique_ptr. dHwl8Disable in TearDown runs while the record still exists.
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->ulGpuCount = 1;
    HwlDispatchTable table{};
    ASSERT_EQ(dHwl8FillDispatch(&table, device.get()), S_OK);
    facts.ulChipCode = 100;
    facts.ulRevision = 30;
    facts.ulGpuCount = 1;
    facts.aulTimestampFreq[0] = facts.aulTimestampFreq[1] = 27000000;
    reader.pfnRead = ReadRegistry;
  }
  void TearDown() override { dHwl8Disable(device.get()); }
  Hwl8Settings* Read() {
    std::memset(storage, 0, sizeof(storage));
    // The size goes in after the clearing and before the reader runs.
    storage[SET_cjSize] = HWL8_SETTINGS_BYTES;
    vHwl8ReadSettingsFrom(device.get(), settings(), facts, &reader);
    return pHwl8Settings(settings());
  }
  HwlSettings* settings() { return reinterpret_cast<HwlSettings*>(storage); }
  ULONG word(ULONG w) const { return storage[w]; }

  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device;
  Hwl8DeviceFacts facts{};
  SettingsInputs reader{};
  ULONG storage[HWL8_SETTINGS_BYTES / 4];
};

TEST_F(SettingsTest, WorkaroundDefaultsByChipBand) {
  // Chip 100 has its work-arounds on from revision 20 to 79. Just outside, at 19 and 80, they are
  // 0, the partial shadow word is 2 and the DMA word 0. For chip 95 they start at revision 1, and
  // chip info version 11 drops the CP one that version 10 has. Within the chip 100 band the SQ
  // word still differs, 0 at 20 and 2 at 79.
  struct Case {
    ULONG chip, revision, infoVersion;
    ULONG db, misc, pa, tc, cp, sq;
    ULONG shadowPartial, drmDma;
  } cases[] = {
      {95, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {95, 1, 10, 1, 1, 1, 0, 1, 2, 0, 1},
      {95, 1, 11, 1, 1, 1, 0, 0, 2, 0, 1},
      {100, 19, 0, 0, 0, 0, 0, 0, 0, 2, 0},
      {91, 20, 0, 1, 1, 1, 0, 1, 0, 0, 1},
      {100, 20, 0, 1, 1, 1, 1, 1, 0, 0, 1},
      {100, 79, 0, 1, 1, 1, 1, 1, 2, 0, 1},
      {100, 80, 0, 0, 0, 0, 0, 0, 0, 2, 0},
  };
  for (const Case& c : cases) {
    facts.ulChipCode = c.chip;
    facts.ulRevision = c.revision;
    facts.ulChipInfoVersion = c.infoVersion;
    const Hwl8Settings* t = Read();
    SCOPED_TRACE(::testing::Message() << c.chip << " rev " << c.revision << " info " << c.infoVersion);
    EXPECT_EQ(t->ulDBworkarounds, c.db);
    EXPECT_EQ(t->ulMiscworkarounds, c.misc);
    EXPECT_EQ(t->ulPAworkarounds, c.pa);
    EXPECT_EQ(t->ulTCworkarounds, c.tc);
    EXPECT_EQ(t->ulCPworkarounds, c.cp);
    EXPECT_EQ(t->ulSQworkarounds, c.sq);
    EXPECT_EQ(t->ulShadowConfigPartial, c.shadowPartial);
    EXPECT_EQ(word(SET_UseDrmDmaVSBlt), c.drmDma);
  }
}

TEST_F(SettingsTest, ReduceCapsBitEightIsOverriddenByLaterValues) {
  g_registry = {{"CragReduceCaps", "0x100"}, {"CragHiSEnabled", "1"}};
  const Hwl8Settings* t = Read();
  EXPECT_EQ(t->ulReduceCaps, 0x100u);
  EXPECT_EQ(t->ulHiSEnabled, 1u);     // read after the bit-8 rule
  EXPECT_EQ(t->ulSMaskEnabled, 0u);   // not in the registry: the rule stands
  EXPECT_EQ(t->ulSwClear, 7u);
  EXPECT_EQ(t->ulSWBlt, 31u);
  EXPECT_EQ(word(SET_HierarchicalZEnable), 0u);
  EXPECT_EQ(word(SET_FBINVEnable), 0u);
  EXPECT_EQ(word(SET_ZCompressionMode) & 0xC0000000, 0x80000000u);  // no stencil mask: bit 30 off
}

TEST_F(SettingsTest, BoolAndIntParsing) {
  // Bools are read as decimal, so "0x1" stops at the x and gives 0, while a non-zero number such
  // as 7 is stored as 1. Integers take C prefixes: 0x1F is hexadecimal and 017 is octal, 15. Text
  // without a number gives 0, and -1 wraps to 0xFFFFFFFF.
  struct Case {
    const char* key;
    const char* text;
    size_t offset;
    ULONG expected;
  } cases[] = {
      {"CragMTE", "0x1", offsetof(Hwl8Settings, ulMTE), 0},  // a bool reads decimal only
      {"CragMTE", "7", offsetof(Hwl8Settings, ulMTE), 1},
      {"CragGenOpts", "0x1F", offsetof(Hwl8Settings, ulGenOpts), 0x1F},
      {"CragGenOpts", "017", offsetof(Hwl8Settings, ulGenOpts), 15},
      {"CragGenOpts", "fast", offsetof(Hwl8Settings, ulGenOpts), 0},
      {"CragSyncWaitInterval", "-1", offsetof(Hwl8Settings, ulSyncWaitInterval), 0xFFFFFFFF},
      {"CragSQThreadResMgmt", "0x55", offsetof(Hwl8Settings, ulSQThreadResMgmt), 0x55},
  };
  for (const Case& c : cases) {
    g_registry = {{c.key, c.text}};
    // The offsets are relative to the family-8 part that Read() returns, not to the start of the
    // storage.
    const auto* t = reinterpret_cast<const BYTE*>(Read());
    ULONG v;
    std::memcpy(&v, t + c.offset, 4);
    EXPECT_EQ(v, c.expected) << c.key << " = " << c.text;
  }
}

TEST_F(SettingsTest, TimestampsPerGpu) {
  facts.ulGpuCount = 2;
  // Twice the 27000000 of GPU 0, hence the ratios 1.0 and 2.0 below.
  facts.aulTimestampFreq[1] = 54000000;
  const Hwl8Settings* t = Read();
  EXPECT_EQ(t->ulEnableTimeStampQueries, 1u);
  const Hwl8Private* priv = pHwl8Private(device.get());
  EXPECT_EQ(priv->aulGpuTimestampFreq[1], 54000000u);
  EXPECT_DOUBLE_EQ(priv->adGpuTimestampRatio[0], 1.0);
  EXPECT_DOUBLE_EQ(priv->adGpuTimestampRatio[1], 2.0);
  EXPECT_EQ(t->ulShadowEnable, 1u);
  // With one GPU the band test expects a CP word of 0 or 1, so bit 2 is new here; the mask ignores
  // the chip's own bit.
  EXPECT_EQ(t->ulCPworkarounds & 4, 4u);
  // A second GPU without a clock turns the queries off for the device.
  facts.aulTimestampFreq[1] = 0;
  EXPECT_EQ(Read()->ulEnableTimeStampQueries, 0u);
}

TEST_F(SettingsTest, AdapterOverrideAndDerivedWords) {
  // Bit 4 makes the first two override words count: 0xAB becomes ulAdapterCfgA and 4 the render
  // backend count.
  facts.ulOverrideFlags = 0x10;
  facts.aulOverride[0] = 0xAB;
  facts.aulOverride[1] = 4;
  facts.aulAdapterCaps[1] = 1u << 23;
  facts.ulChipCode = 95;
  facts.ulRevision = 17;
  facts.ulCpuKind = 9;
  const Hwl8Settings* t = Read();
  const Hwl8Private* priv = pHwl8Private(device.get());
  EXPECT_EQ(priv->ulAdapterCfgA, 0xABu);
  EXPECT_EQ(priv->ulRenderBackendCount, 4u);
  EXPECT_EQ(t->ulHighPartRelocs, 1u);
  EXPECT_EQ(t->ulEnableBFC, 1u);
  EXPECT_EQ(word(SET_SoftVAPEnable) & 0xC, 0xCu);  // fast enough CPU
  EXPECT_EQ(word(SET_SoftVAPLbBits), 0xA0CB8u);
  EXPECT_EQ(word(SET_MTTemp1) & 0x20, 0x20u);
  EXPECT_EQ(t->ulHeapSelectCopy, t->ulResourceHeapSelect);
  // The pointer leads into the settings block itself, so a plain byte copy of the block would
  // still point at the original's data.
  EXPECT_EQ(t->pulDataBlock, t->aulTesDataBlock);
  EXPECT_EQ(t->ulDataBlockBytes, 128u);
  EXPECT_EQ(t->aulTesDataBlock[2], 0x2000003Cu);
  EXPECT_EQ(t->aulTesDataBlock[22], 0x41700000u);
  EXPECT_EQ(word(SET_CMipLevel), 5u);
  EXPECT_EQ(word(SET_Orrin), 1u);
  EXPECT_EQ(word(SET_VertexShaderVersion), 30u);
  // In chip emulation the override is not taken and the emulation defaults apply.
  facts.bEmulated = 1;
  priv = pHwl8Private(device.get());
  // The private block still holds 0xAB from the first read. Without this reset the check below
  // could not tell a skipped override from an old value.
  pHwl8Private(device.get())->ulAdapterCfgA = 0;
  t = Read();
  EXPECT_EQ(priv->ulAdapterCfgA, 0u);
  EXPECT_EQ(t->ulSWBlt, 31u);
  EXPECT_EQ(t->ulResourceHeapSelect, 0x11111u);
}

// The override block comes from the adapter's caps record: flag word, then its words in order.
TEST_F(SettingsTest, TheAdapterOverrideIsTakenFromTheDevicesCapsRecord) {
  ULONG* caps = device->ChipInfo.aulCaps;
  caps[CHIPCAPS_OVERRIDE_WORD] = 0x20;
  caps[CHIPCAPS_OVERRIDE_WORD + 1] = 6;
  caps[CHIPCAPS_OVERRIDE_WORD + 2] = 3;
  // The reader works from facts, not from the caps record, so a change to the record has to pass
  // through this call before Read().
  vHwl8DeviceFacts(device.get(), &facts);
  Read();
  const Hwl8Private* priv = pHwl8Private(device.get());
  EXPECT_EQ(priv->ulAdapterCfgA, 6u);
  EXPECT_EQ(priv->ulRenderBackendCount, 3u);
  // Flag bits other than 4-6 (quad and unit words only) leave the words as they were.
  pHwl8Private(device.get())->ulAdapterCfgA = pHwl8Private(device.get())->ulRenderBackendCount = 0;
  // Bits 0 and 2 alone. The words 6 and 3 are still in the record, so taking them by mistake would
  // show in the zeroed fields.
  caps[CHIPCAPS_OVERRIDE_WORD] = 0x5;
  vHwl8DeviceFacts(device.get(), &facts);
  Read();
  EXPECT_EQ(priv->ulAdapterCfgA, 0u);
  EXPECT_EQ(priv->ulRenderBackendCount, 0u);
}

}  // namespace
