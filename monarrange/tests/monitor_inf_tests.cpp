// The monitor INF for plug-and-play monitors and the default modes of maker displays.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "edid_builder.h"
#include "monarrange/monarrange.h"
#include "monarrange/monitor_inf.h"
#include "sim/medpanel.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
using userboard::DisplayName;
const std::u16string kBoard = u"{5B1E0A2C-0000-4E11-9A31-000000000001}";
const std::u16string kInf = u"C:\\Windows\\system32\\quenbymonitors.inf";
// Writes a mode to the registry without switching to it. Stored modes take effect with a later
// call that names neither device nor mode, which applies() counts.
constexpr DWORD kStore = CDS_NORESET | CDS_UPDATEREGISTRY;
// Stores the mode and switches at once, even if it equals the current one.
constexpr DWORD kStoreAndReset = CDS_RESET | CDS_UPDATEREGISTRY;

// The maker code answers whether the monitor is the maker's; the name decides whether it is a
// large panel, so "PNLA 7201" takes the two-head path and "OTHER" does not.
std::vector<BYTE> edid(const std::string& maker, const std::string& name) {
  edidtest::BaseBlock b;
  b.manufacturer = maker;
  b.descriptors[0] = edidtest::Monitor(0xFC, name);
  return edidtest::Build(b);
}

class MonitorInf : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // The program's state is released before the counts, so whatever is still open afterwards is a
  // leak and not something the state was holding.
  void TearDown() override {
    ReleaseMonarrangeState();
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestOpenDeviceSets(), 0u);
  }
  static void reset() {
    ReleaseMonarrangeState();
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestRefusePlainNames(true);
    UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", 3);
  }
  // Current and registry mode are kept equal, so a test does not depend on which of the two the
  // code reads.
  static void setMode(DWORD display, UserMode m) {
    UserTestSetMode(display, ENUM_CURRENT_SETTINGS, m);
    UserTestSetMode(display, ENUM_REGISTRY_SETTINGS, m);
  }
  // In the order they were made. The final apply carries no device name and is therefore not among
  // them.
  static std::vector<UserDisplayChange> changesOf(const std::u16string& display) {
    std::vector<UserDisplayChange> out;
    for (const auto& c : UserTestDisplayChanges())
      if (c.device == display) out.push_back(c);
    return out;
  }
  static size_t applies() {
    size_t n = 0;
    for (const auto& c : UserTestDisplayChanges()) n += c.device.empty() && !c.hasMode;
    return n;
  }
  // Only a head that is switched off asks for the driver type after its default mode: the display of
  // the last query before that ask.
  static std::vector<std::string> switchedOffHeads() {
    std::vector<std::string> off;
    std::u16string queried;
    for (const auto& call : MedpanelTestCalls()) {
      if (call.entry == "TalenQueryDefaultModeForDisplay") queried = call.display;
      if (call.entry == "TalenGetDriverType" && !queried.empty()) off.push_back(Narrow(queried));
    }
    return off;
  }
  // The whole text has to match, trailing line feed included; entries without strings are passed
  // over.
  static size_t reportCount(const std::string& text) {
    size_t n = 0;
    for (const auto& e : UserTestEventLog()) n += !e.strings.empty() && Narrow(e.strings[0]) == text;
    return n;
  }
};

TEST_F(MonitorInf, InstallNeededByMonitorTexts) {
  struct Case {
    const char* what;
    const char16_t* adapter;
    const char* maker;
    std::vector<std::u16string> monitors;
    BOOL countUnnamed, needed;
  };
  // Three conditions must meet for a 1: the maker's board, a maker monitor by EDID, and at least
  // one monitor text without the maker's name. An empty text counts as such only when the caller
  // asks for it.
  const Case cases[] = {
      {"all monitors carry the maker's name", u"Talen Medical Display Controller", "QDV", {u"Talen PNLA", u"Talen PNLB"}, 0, 0},
      {"a generic monitor", u"Talen Medical Display Controller", "QDV", {u"Talen PNLA", u"Generic PnP Monitor"}, 0, 1},
      {"an unnamed monitor", u"Talen Medical Display Controller", "QDV", {u""}, 0, 0},
      {"an unnamed monitor, counted", u"Talen Medical Display Controller", "QDV", {u""}, 1, 1},
      {"another maker's board", u"Other Graphics Adapter", "QDV", {u"Generic PnP Monitor"}, 0, 0},
      {"the board shows another maker's monitor", u"Talen Medical Display Controller", "MDX", {u"Generic PnP Monitor"}, 0, 0},
      {"a Qelt board with maker monitors only", u"Talen Qelt Board", "QDV", {u"Talen PNLA"}, 0, 0},
      {"a Qelt board with a generic monitor", u"Talen Qelt Board", "QDV", {u"Generic PnP Monitor"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    UserTestAddDisplayDevice({DisplayName(1), c.adapter, 5, u"PCI\\VEN_7A02", userboard::kVideoKey + kBoard + u"\\0000"});
    // Index 0 is the adapter just added, so every monitor of the row hangs on the same board.
    for (const auto& m : c.monitors) UserTestAddMonitor(0, m);
    MedpanelTestSetEdid(edid(c.maker, "PANEL"));
    EXPECT_EQ(InstallNeeded(c.countUnnamed), c.needed);
  }
}

TEST_F(MonitorInf, OnlyMonitorsWhoseFirstIdNamesTheMakerAreUpdated) {
  const UserDriverOffer ours{u"Talen Monitor", kInf};
  const UserDriverOffer theirs{u"Generic Monitor", u"C:\\Windows\\inf\\monitor.inf"};
  UserTestAddMonitorDevice({u"MONITOR\\QDV1234"}, {ours});
  UserTestAddMonitorDevice({u"MONITOR\\ABC0001", u"MONITOR\\QDV9999"}, {ours});  // only the second id is the maker's
  UserTestAddMonitorDevice({u"MONITOR\\QDV5555"}, {theirs});  // nothing in the INF: out of the set
  // 50 characters and two offers: the identifier must arrive uncut, and the extra foreign driver
  // must neither block the update nor cause a second one.
  UserTestAddMonitorDevice({u"MONITOR\\QDV7777WITHAVERYLONGHARDWAREIDENTIFIERTEXT"}, {ours, theirs});
  EXPECT_NE(InstallTalenPnPMonitor(reinterpret_cast<HWND>(0x44), TRUE), 0);
  auto updates = UserTestDriverUpdates();
  // Fatal on a wrong count, because the next lines index both entries.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(Narrow(updates[0].hardwareId), "MONITOR\\QDV1234");
  EXPECT_EQ(Narrow(updates[1].hardwareId), "MONITOR\\QDV7777WITHAVERYLONGHARDWAREIDENTIFIERTEXT");
  for (const auto& u : updates) {
    EXPECT_EQ(u.infPath, kInf);
    // The flag makes Windows take the given INF even if the driver already installed ranks higher.
    EXPECT_EQ(u.flags, INSTALLFLAG_FORCE);
    EXPECT_EQ(u.owner, reinterpret_cast<HWND>(0x44));
  }
  EXPECT_EQ(reportCount("InstallTalenPnPMonitor for MONITOR\\QDV1234 returned 1\n"), 1u);
}

TEST_F(MonitorInf, WithoutTheInfNothingIsInstalled) {
  UserTestAddMonitorDevice({u"MONITOR\\QDV1234"}, {UserDriverOffer{u"Generic Monitor", u"C:\\Windows\\inf\\monitor.inf"}});
  EXPECT_EQ(InstallTalenPnPMonitor(nullptr, FALSE), 0);
  EXPECT_TRUE(UserTestDriverUpdates().empty());
  // The first device stays in place but offers nothing from the INF, so the single update recorded
  // below is the failed attempt on the second device.
  UserTestFailDriverUpdates(ERROR_GEN_FAILURE);
  UserTestAddMonitorDevice({u"MONITOR\\QDV4321"}, {UserDriverOffer{u"Talen Monitor", kInf}});
  EXPECT_EQ(InstallTalenPnPMonitor(nullptr, FALSE), 0);  // a failed update is no install
  EXPECT_EQ(UserTestDriverUpdates().size(), 1u);
}

TEST_F(MonitorInf, FrequencyOffByOneKeepsTheCurrentMode) {
  struct Case {
    DWORD frequency;
    BOOL applied;
  };
  // The default is 60 Hz. 59 and 61 differ by 1 and count as equal to it, while 58 differs by 2
  // and is replaced.
  for (Case c : {Case{59, 0}, Case{61, 0}, Case{60, 0}, Case{58, 1}}) {
    SCOPED_TRACE(c.frequency);
    reset();
    userboard::AddSharedKeyBoard(1, kBoard, 1);
    setMode(0, {1600, 1200, 32, c.frequency, 0, 0});
    MedpanelTestSetEdid(edid("QDV", "OTHER"));
    MedpanelFacts facts;
    facts.displayDefaultModes[DisplayName(1)] = {1600, 1200, 60};
    MedpanelTestSetFacts(facts);
    EXPECT_EQ(SetDefaultModeForDisplays(nullptr), c.applied);
    auto changes = changesOf(DisplayName(1));
    // A mode is stored in every case, even when it is the one already running; the return value
    // and the apply tell whether anything changed.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].flags, kStore);
    EXPECT_EQ(changes[0].mode.dmDisplayFrequency, c.applied ? 60u : c.frequency);
    EXPECT_EQ(applies(), c.applied ? 1u : 0u);
  }
}

// A 3280-wide panel on both heads: the head whose other head already shows the default width goes.
TEST_F(MonitorInf, LargePanelTakesTheOtherHead) {
  struct Case {
    const char* what;
    DWORD driverType;
    WindowsOSVersionCode os;
    DWORD secondWidth;  // of display 2; display 1 runs the default width
    std::vector<int> offHeads;  // the displays switched off, in order
  };
  // Driver type 1 detaches a head through a mode change, type 2 disables it through the helper
  // library. With display 2 at 1280, head 1 finds no default width on its neighbour and stays,
  // while head 2 finds 3280 on display 1 and goes.
  const Case cases[] = {
      {"XP driver model: the second head is detached", 1, WINDOWS_OS_XP, 1280, {2}},
      {"WDDM: the second head is disabled", 2, WINDOWS_OS_VISTA, 1280, {2}},
      {"WDDM on Windows 7, both at the default: the head later in the order goes", 2, WINDOWS_OS_7_OR_LATER, 3280, {2}},
      // The refused disable leaves the first head showing, so the second finds it too.
      {"WDDM before Windows 7, both at the default: the first head goes", 2, WINDOWS_OS_VISTA, 3280, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Set after reset(), which releases the state that holds it.
    Monarrange().osCode = c.os;
    userboard::AddSharedKeyBoard(1, kBoard);
    setMode(0, {3280, 2048, 32, 60, 0, 0});
    // Placed at x = 3280, directly to the right of the first display.
    setMode(1, {c.secondWidth, 2048, 32, 60, 3280, 0});
    MedpanelTestSetEdid(edid("QDV", "PNLA 7201"));
    MedpanelFacts facts;
    facts.driverType = c.driverType;
    facts.displayDefaultModes[DisplayName(1)] = {3280, 2048, 60};
    facts.displayDefaultModes[DisplayName(2)] = {3280, 2048, 60};
    MedpanelTestSetFacts(facts);
    UserTestHideExport("modehelper", "bDisableHead_WDDM");  // its failure report marks the attempt
    SetDefaultModeForDisplays(nullptr);
    std::vector<std::string> expected;
    for (int head : c.offHeads) expected.push_back(Narrow(DisplayName(head)));
    EXPECT_EQ(switchedOffHeads(), expected);
    for (int head = 1; head <= 2; ++head) {
      SCOPED_TRACE(head);
      bool detached = false;
      // A width of 0 is how a mode change detaches a display from the desktop.
      for (const auto& ch : changesOf(DisplayName(head))) detached = detached || ch.mode.dmPelsWidth == 0;
      bool off = std::find(c.offHeads.begin(), c.offHeads.end(), head) != c.offHeads.end();
      // Checked for both heads, so one that should stay is covered too, and under WDDM neither may
      // be detached this way.
      EXPECT_EQ(detached, c.driverType == 1 && off);
    }
    // One report per attempt: two in the last row, where both heads are tried, and none on the XP
    // driver model.
    EXPECT_EQ(reportCount("SetDefaultModeForDisplays: Failed to disable requested head"),
              c.driverType == 2 ? c.offHeads.size() : 0u);
  }
}

TEST_F(MonitorInf, QeltBoardOnTheXpDriverModelStartsAtTheSafeMode) {
  UserTestAddDisplayDevice({DisplayName(1), u"Talen QELT Board", 5, u"PCI\\VEN_7A02", userboard::kVideoKey + kBoard + u"\\0000"});
  // The same key as the adapter's device key, written without the machine root.
  UserTestCreateKey(userboard::kShortVideoKey + kBoard + u"\\0000");
  setMode(0, {1280, 1024, 16, 75, 0, 0});
  MedpanelTestSetEdid(edid("QDV", "OTHER"));
  MedpanelFacts facts;
  facts.driverType = 1;
  facts.displayDefaultModes[DisplayName(1)] = {1920, 1200, 60};
  MedpanelTestSetFacts(facts);
  EXPECT_EQ(SetDefaultModeForDisplays(nullptr), 1);
  auto changes = changesOf(DisplayName(1));
  ASSERT_EQ(changes.size(), 3u);
  struct Expected {
    DWORD flags, width, height, bits, frequency;
  };
  // The safe mode is stored and then set again with an immediate reset, so the board really runs
  // 800x600 before the default is stored. The default itself takes effect with the single apply
  // counted at the end.
  const Expected expected[] = {{kStore, 800, 600, 32, 60}, {kStoreAndReset, 800, 600, 32, 60}, {kStore, 1920, 1200, 32, 60}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].flags, expected[i].flags);
    EXPECT_EQ(changes[i].mode.dmPelsWidth, expected[i].width);
    EXPECT_EQ(changes[i].mode.dmPelsHeight, expected[i].height);
    EXPECT_EQ(changes[i].mode.dmBitsPerPel, expected[i].bits);
    EXPECT_EQ(changes[i].mode.dmDisplayFrequency, expected[i].frequency);
    // Colour depth 0x40000, width 0x80000, height 0x100000 and frequency 0x400000. Windows ignores
    // a value whose bit is missing, so correct numbers alone would not be enough.
    EXPECT_EQ(changes[i].mode.dmFields & 0x5C0000u, 0x5C0000u);
  }
  EXPECT_EQ(applies(), 1u);
}

TEST_F(MonitorInf, QuiltSwitchOnlyUnderTheMachineRoot) {
  const std::u16string shortKey = userboard::kShortVideoKey + kBoard + u"\\0000";
  UserTestSetDword(shortKey, u"TalenEnableDualviewForQuilt", 1);
  struct Case {
    std::u16string key;
    BOOL enabled;
  };
  // The root is compared without regard to case and then cut off to reach the value. In the third
  // row the first 18 characters already take in one letter of the short key, so they differ from
  // the root. The last row fails although the value exists under that very path.
  const Case cases[] = {
      {userboard::kVideoKey + kBoard + u"\\0000", 1},
      {u"\\REGISTRY\\MACHINE\\" + shortKey, 1},
      {u"\\Registry\\Machin\\" + shortKey, 0},  // 18 characters, but not the root
      {u"\\Registry", 0},                        // shorter than the root
      {shortKey, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.key));
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    std::copy(c.key.begin(), c.key.end(), dd.DeviceKey);
    EXPECT_EQ(IsDualviewForQuiltEnabled(nullptr, &dd), c.enabled);
  }
  // Only 1 switches it on; another nonzero value counts as off.
  UserTestSetDword(shortKey, u"TalenEnableDualviewForQuilt", 2);
  DISPLAY_DEVICEW dd{};
  const std::u16string key = userboard::kVideoKey + kBoard + u"\\0000";
  std::copy(key.begin(), key.end(), dd.DeviceKey);
  EXPECT_EQ(IsDualviewForQuiltEnabled(nullptr, &dd), 0);
}

TEST_F(MonitorInf, QeltDriverTypeAnswers) {
  // A start value that none of the answers uses, so an output left unwritten would be noticed.
  DWORD type = 9;
  EXPECT_EQ(GetQeltDriverType(nullptr), 13u);
  MedpanelFacts facts;
  facts.driverType = 1;
  MedpanelTestSetFacts(facts);
  EXPECT_EQ(GetQeltDriverType(&type), 0u);
  EXPECT_EQ(type, 1u);
  MedpanelTestSetResult("TalenGetDriverType", 31, 1);
  EXPECT_EQ(GetQeltDriverType(&type), 31u);
  // The driver's error code is passed on, and the output is cleared so that the earlier 1 cannot
  // be taken for an answer.
  EXPECT_EQ(type, 0u);
  UserTestHideLibrary("medpanel", true);
  EXPECT_EQ(GetQeltDriverType(&type), 6u);
  EXPECT_EQ(SetDefaultModeForDisplays(nullptr), 0);
  // One report in all, although both calls above ran without the library.
  EXPECT_EQ(reportCount("Failed to load medpanel.dll."), 1u);
}
}  // namespace
