// Maker display detection over EDID fixtures read through the medpanel stand-in's I2C bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edid_builder.h"
#include "monarrange/detection.h"
#include "sim/medpanel.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
using edidtest::Monitor;

std::vector<BYTE> edidWith(const std::vector<edidtest::Descriptor>& descriptors, const std::string& maker = "MDX") {
  edidtest::BaseBlock b;
  b.manufacturer = maker;
  for (size_t i = 0; i < descriptors.size() && i < 4; ++i) b.descriptors[i] = descriptors[i];
  return edidtest::Build(b);
}

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestRefusePlainNames(true);
    UserTestAddDisplayDevice({userboard::DisplayName(1), u"Talen Medical Display Controller", 5, u"PCI\\VEN_7A02",
                              u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{A}\\0000"});
    dc_ = CreateDCW(userboard::DisplayName(1).c_str(), userboard::DisplayName(1).c_str(), nullptr, nullptr);
    ASSERT_NE(dc_, nullptr);
  }
  // The DC has to go before the counts, which expect that nothing a test or the code under test
  // opened is still held.
  void TearDown() override {
    DeleteDC(dc_);
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
  }
  HDC dc_ = nullptr;
};

TEST_F(Detection, PanelModelsByMonitorName) {
  struct Case {
    const char* what;
    std::vector<edidtest::Descriptor> descriptors;
    // Bits of the model rows asked for. The cases use 1 for PNLA 7201, 2 for PNLB or 7202, 4 for
    // PNLC and 8 for PNLD 72003; 0xF asks for all four, so the first case fails for lack of a 0xFC
    // descriptor and not because of its mask.
    DWORD mask;
    BOOL match;
  };
  // The last two rows differ by one space: 4 letters + 3 spaces + 5 digits are 12 characters and
  // match, while a fourth space pushes the final 3 out and leaves 7200.
  const Case cases[] = {
      {"no name descriptor", {Monitor(0xFF, "PNLA 7201"), Monitor(0xFE, "PNLA 7201")}, 0xF, 0},
      {"PNLB and 7202 are row 2", {Monitor(0xFC, "PNLB 7202")}, 2, 1},
      {"PNLB and 7202 are not type 1", {Monitor(0xFC, "PNLB 7202")}, 1, 0},
      {"PNLC whatever else", {Monitor(0xFC, "PNLC 9 PNLA")}, 4, 1},
      {"PNLA with 7202 is the last row", {Monitor(0xFC, "PNLA-7202")}, 2, 1},
      {"a later name overwrites", {Monitor(0xFC, "PNLA 7201"), Monitor(0xFC, "OTHER")}, 1, 0},
      {"12 characters hold the model", {Monitor(0xFC, "PNLD   72003")}, 8, 1},
      {"the 13th character is cut", {Monitor(0xFC, "PNLD    72003")}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedpanelTestSetEdid(edidWith(c.descriptors));
    EXPECT_EQ(MatchPanelModel(dc_, c.mask), c.match);
  }
}

TEST_F(Detection, MonitorNameIsCutToTwelveCharacters) {
  auto edid = edidWith({Monitor(0xFC, "ABCDEFGHIJKLM")});
  WCHAR name[13];
  // The fill makes a missing terminator or an unwritten character show up in the comparison.
  std::fill(std::begin(name), std::end(name), u'#');
  ASSERT_TRUE(GetMonitorNameFromEdid(edid.data(), name));
  EXPECT_EQ(Narrow(name), "ABCDEFGHIJKL");
  auto shortName = edidWith({Monitor(0xFC, "PNLB")});
  ASSERT_TRUE(GetMonitorNameFromEdid(shortName.data(), name));
  // 4 letters + 1 line feed + 7 spaces = 12, so the cut counts raw characters and does not stop at
  // the line feed.
  EXPECT_EQ(Narrow(name), "PNLB\n       ");  // the line feed and padding are kept
  EXPECT_FALSE(GetMonitorNameFromEdid(edidWith({}).data(), name));
}

TEST_F(Detection, MakerCodeInBothEdidStructures) {
  MedpanelTestSetEdid(edidWith({}, "QDV"));
  EXPECT_EQ(IsTalenEdidManufacturer(dc_, 0), 1);
  MedpanelTestSetEdid(edidWith({}, "MDX"));
  EXPECT_EQ(IsTalenEdidManufacturer(dc_, 0), 0);
  // EDID 2.0 carries the code in bytes 1-2; bytes 8-9 mean nothing there.
  std::vector<BYTE> v2(256, 0);
  // The first byte tells the two structures apart; a 1.x block starts with 0 instead.
  v2[0] = 0x20;
  // QDV packed as three 5-bit letters, A being 1: 17 * 1024 + 4 * 32 + 22 = 0x4496, high byte
  // first.
  v2[1] = 0x44;
  v2[2] = 0x96;
  MedpanelTestSetEdid(v2);
  EXPECT_EQ(IsTalenEdidManufacturer(dc_, 0), 1);
  // Moves the same code to bytes 8-9, where a 1.x block keeps it, and leaves zeros in 1-2. A
  // reader that ignored the structure version would still answer 1.
  std::swap(v2[1], v2[8]);
  std::swap(v2[2], v2[9]);
  MedpanelTestSetEdid(v2);
  EXPECT_EQ(IsTalenEdidManufacturer(dc_, 0), 0);
}

TEST_F(Detection, BlockAddressesAndFailures) {
  std::vector<BYTE> edid(8 * 128);
  // Each 128-byte block is filled with its own number, so the data read back names the block it
  // came from.
  for (size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<BYTE>(i / 128);
  MedpanelTestSetEdid(edid);
  BYTE out[128] = {};
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 1, 5, out), kEdidReadOk);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[127], 5);
  MedpanelTestCounts counts = MedpanelTestGetCounts();
  // Two blocks share one device address: block 5 is the odd half of pair 2, giving 0xA0 + 2 * 2 =
  // 0xA4 and offset 128.
  EXPECT_EQ(counts.lastReadAddress, 0xA4u);
  EXPECT_EQ(counts.lastReadOffset, 128);
  EXPECT_EQ(counts.lastBus, 1u);

  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 2, 0, out), kEdidBadArgument);
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 0, 8, out), kEdidBadArgument);
  EXPECT_EQ(ReadEdidBlockOverI2C(nullptr, 0, 0, out), kEdidBadArgument);
  MedpanelTestFailReads(true);
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 0, 0, out), kEdidReadFailed);
  MedpanelTestFailReads(false);
  // The export is hidden before the library, since a hidden library would mask the missing export;
  // both give the same code.
  UserTestHideExport("medpanel", "TalenReadI2CDevice");
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 0, 0, out), kEdidNoLibrary);
  UserTestHideLibrary("medpanel", true);
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 0, 0, out), kEdidNoLibrary);
}

TEST_F(Detection, SilentDisplayCostsOneHundredMillisecondsOnce) {
  MedpanelTestSetEdid(edidWith({Monitor(0xFC, "PNLA 7201")}));
  // The argument is how many writes are refused; this value outlasts any retrying.
  MedpanelTestFailWrites(~0u);
  BYTE out[128];
  DWORD start = GetTickCount();
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 0, 0, out), kEdidTimeOut);
  DWORD elapsed = GetTickCount() - start;
  EXPECT_GE(elapsed, 100u);
  // The upper bound proves that the 100 ms are spent once per call: a second round of waiting
  // would bring the total to about 200. Virtual time keeps the margin narrow.
  EXPECT_LT(elapsed, 110u);
  EXPECT_EQ(MedpanelTestGetCounts().i2cReads, 0u);
  // A display that answers late is still read.
  MedpanelTestFailWrites(30);
  EXPECT_EQ(ReadEdidBlockOverI2C(dc_, 0, 0, out), kEdidReadOk);
}

TEST_F(Detection, MakerDisplaysByAdapterTextAndMonitor) {
  struct Case {
    const char* what;
    const char16_t* adapter;
    const char* maker;
    DWORD extendedInfo;  // 0: the driver cannot describe the display
    DWORD bus;
    BOOL talen;
  };
  // The last two MDX rows differ in the device information alone: with it the monitor decides and
  // the answer is 0, without it the medical board is taken as the maker's.
  const Case cases[] = {
      {"other board, maker monitor", u"Talen Medical Display Controller", "QDV", 1, 0, 1},
      {"other board, other monitor", u"Talen Medical Display Controller", "MDX", 1, 0, 0},
      {"medical board, other monitor", u"Talen MedPanel 2", "MDX", 1, 0, 0},
      {"medical board, maker monitor on bus 1", u"TALEN MEDPANEL", "QDV", 1, 1, 1},
      {"medical board without its device information", u"Talen MedPanel 2", "MDX", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedpanelTestReset();
    MedpanelFacts facts;
    facts.i2cBus[userboard::DisplayName(1)] = c.bus;
    MedpanelTestSetFacts(facts);
    if (!c.extendedInfo) MedpanelTestSetResult("TalenGetExtendedDEVINFO", 0);
    MedpanelTestSetEdid(edidWith({}, c.maker));
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    std::u16string name = userboard::DisplayName(1);
    // The structure was zeroed, so the copied text stays terminated.
    std::copy(name.begin(), name.end(), dd.DeviceName);
    std::u16string adapter = c.adapter;
    std::copy(adapter.begin(), adapter.end(), dd.DeviceString);
    EXPECT_EQ(IsTalenDisplay(&dd, 0), c.talen);
    if (c.extendedInfo) {
      // The bus 1 row is the telling one: it shows that the number comes from the driver's facts
      // and is not fixed at 0.
      EXPECT_EQ(MedpanelTestGetCounts().lastBus, c.bus);
    }
  }
}

TEST_F(Detection, BoardNames) {
  // The null pointer ends the list. Matching is by substring and respects case, and a null text or
  // a null list counts as no match.
  const PCWSTR list[] = {u"ab", u"cd", nullptr};
  EXPECT_TRUE(TextContainsAnyOf(u"xxcd", list));
  EXPECT_FALSE(TextContainsAnyOf(u"AB", list));
  EXPECT_FALSE(TextContainsAnyOf(nullptr, list));
  EXPECT_FALSE(TextContainsAnyOf(u"ab", nullptr));
  EXPECT_TRUE(IsQeltBoardName(u"TALEN QELT 4"));
  EXPECT_FALSE(IsQeltBoardName(u"Talen Qelt 4"));
}
}  // namespace
