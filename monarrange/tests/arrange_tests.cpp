// Display changes, attachment and the one-row arrangement over the model machine's displays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monarrange/arrange.h"
#include "monarrange/monarrange.h"
#include "sim/medpanel.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
using userboard::DisplayName;
// Checks how displays are moved, attached, detached and switched to dual view, by running the
// arrangement functions against simulated displays and then reading back the positions, the
// recorded changes and the event log. The fixture resets the simulation and loads the installkit
// entries before a test; afterwards it releases the state and checks that no device context,
// library or registry key is left open. Tests set up displays and modes, plan refusals or hidden
// libraries where needed, and then call the code. Display indexes count from 0 but DisplayName
// counts from 1, so index 0 is DisplayName(1).
const std::u16string kBoard1 = u"{5B1E0A2C-0000-4E11-9A31-000000000001}";
const std::u16string kBoard2 = u"{5B1E0A2C-0000-4E11-9A31-000000000002}";

class Arrange : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestRefusePlainNames(true);
    UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", 3);
    Monarrange().entries = new InstallkitEntries;
    Monarrange().entries->Load();
  }
  void TearDown() override {
    // Released before the counts are taken, so that what the state still holds is not counted as
    // left open.
    ReleaseMonarrangeState();
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
  }
  // The number goes into the registry key as well, so two adapters do not share one: 2 gives
  // {OTHER2}.
  static void addOther(int n, DWORD state) {
    UserTestAddDisplayDevice({DisplayName(n), u"Other Graphics Adapter", state, u"PCI\\VEN_OTHER",
                              u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{OTHER" +
                                  U16(std::to_string(n).c_str()) + u"}\\0000"});
  }
  // Current and stored mode are made equal, so the arrangement sees no difference between them;
  // RegistryFrequencyOffByOneCountsAsUnchanged sets them apart itself.
  static void setMode(DWORD display, UserMode m) {
    UserTestSetMode(display, ENUM_CURRENT_SETTINGS, m);
    UserTestSetMode(display, ENUM_REGISTRY_SETTINGS, m);
  }
  static POINTL position(DWORD display) {
    DEVMODEW m{};
    m.dmSize = sizeof(m);
    EXPECT_TRUE(UserTestGetMode(display, ENUM_CURRENT_SETTINGS, &m));
    return m.dmPosition;
  }
  static bool primary(DWORD display) { return (UserTestDisplayState(display) & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0; }
  // Looks at the first string of an event and needs the full text, line break included.
  static bool reported(const std::string& text) {
    for (const auto& e : UserTestEventLog())
      if (!e.strings.empty() && Narrow(e.strings[0]) == text) return true;
    return false;
  }
};

TEST_F(Arrange, NonMakerDisplaysInOneRowFromTheFirst) {
  addOther(1, 1);
  addOther(2, 5);
  addOther(3, 1);
  // The display at the origin starts as index 1, so the row has to be rebuilt from index 0: it
  // begins at 0, index 1 follows at 1280 and index 2 at 1280 + 1600 = 2880.
  setMode(0, {1280, 1024, 32, 60, 1600, 0});
  setMode(1, {1600, 1200, 32, 60, 0, 0});
  setMode(2, {1024, 768, 32, 60, 2880, 200});
  RearrangeMonitorsOnDesktop();
  EXPECT_EQ(position(0).x, 0);
  EXPECT_EQ(position(1).x, 1280);
  EXPECT_EQ(position(2).x, 2880);
  // Its x was 2880 from the start, so the y going from 200 to 0 is what shows that it was moved.
  EXPECT_EQ(position(2).y, 0);
  EXPECT_TRUE(primary(0));
  EXPECT_FALSE(primary(1));
}

TEST_F(Arrange, ThreeDMakerDisplayIsPrimaryAndItsOtherHeadStays) {
  userboard::AddSharedKeyBoard(1, kBoard1);
  userboard::AddSharedKeyBoard(3, kBoard2);
  for (DWORD i = 0; i < 4; ++i) setMode(i, {1280, 1024, 32, 60, static_cast<LONG>(1280 * i), 0});
  UserTestSetDisplayState(2, 1);
  UserTestSetDisplayState(3, 1);
  MedpanelFacts facts;
  facts.threeD[DisplayName(3)] = true;
  facts.threeD[DisplayName(4)] = true;
  MedpanelTestSetFacts(facts);
  RearrangeMonitorsOnDesktop();
  EXPECT_TRUE(primary(2));
  EXPECT_FALSE(primary(0));
  // The first head of the 3D board goes from 2560 to the start of the row, and the next board
  // begins at its width, 1280.
  EXPECT_EQ(position(2).x, 0);
  EXPECT_EQ(position(3).x, 3840);  // the primary's second head is not moved
  EXPECT_EQ(position(0).x, 1280);  // the non-3D board follows
  EXPECT_EQ(position(1).x, 1280);  // and its second head stays too
}

// A 3D primary whose move the driver refuses is stored through a mode of its own size from its list, at
// the row's start; a primary of another list is not retried.
TEST_F(Arrange, RefusedThreeDPrimaryTakesAModeOfItsSize) {
  for (bool threeD : {true, false}) {
    SCOPED_TRACE(threeD);
    // Each round needs its own displays and change records, so the setup is repeated; the entries
    // loaded in SetUp are kept.
    UserTestReset();
    MedpanelTestReset();
    UserTestRefusePlainNames(true);
    userboard::AddSharedKeyBoard(1, kBoard1);
    // The pair starts at 1280 and 2560, so the first head has to move to reach 0.
    for (DWORD i = 0; i < 2; ++i) setMode(i, {1280, 1024, 32, 60, static_cast<LONG>(1280 + 1280 * i), 0});
    // The first entry has the wrong size. The second has the right size at 75 Hz instead of 60, so
    // the 75 checked below proves that the mode was taken from this list.
    UserTestSetRawModes(0, {{1024, 768, 32, 60, 0, 0}, {1280, 1024, 32, 75, 0, 0}});
    MedpanelFacts facts;
    facts.threeD[DisplayName(1)] = threeD;
    MedpanelTestSetFacts(facts);
    UserTestFailDisplayChanges(0, 1);  // the primary's first move
    RearrangeMonitorsOnDesktop();
    std::vector<UserDisplayChange> ofPrimary;
    for (const auto& c : UserTestDisplayChanges())
      if (c.device == DisplayName(1)) ofPrimary.push_back(c);
    ASSERT_FALSE(ofPrimary.empty());
    EXPECT_EQ(ofPrimary[0].flags, CDS_NORESET | CDS_UPDATEREGISTRY | CDS_SET_PRIMARY);
    if (threeD) {
      ASSERT_EQ(ofPrimary.size(), 2u);
      // The retry stores the mode without asking for the primary role again.
      EXPECT_EQ(ofPrimary[1].flags, CDS_NORESET | CDS_UPDATEREGISTRY);
      EXPECT_EQ(ofPrimary[1].mode.dmPelsWidth, 1280u);
      EXPECT_EQ(ofPrimary[1].mode.dmDisplayFrequency, 75u);
      EXPECT_EQ(ofPrimary[1].mode.dmPosition.x, 0);
      EXPECT_EQ(position(0).x, 0);
    } else {
      EXPECT_EQ(ofPrimary.size(), 1u);
      EXPECT_EQ(position(0).x, 1280);
    }
  }
}

TEST_F(Arrange, RegistryFrequencyOffByOneCountsAsUnchanged) {
  struct Case {
    DWORD registryFrequency;
    bool reset;
  };
  // The current mode runs at 60: 61 and 59 differ by one and are left alone, while 62 differs by
  // two and makes the arrangement set the stored mode again.
  for (Case c : {Case{61, false}, Case{59, false}, Case{62, true}}) {
    SCOPED_TRACE(c.registryFrequency);
    UserTestReset();
    UserTestRefusePlainNames(true);
    addOther(1, 5);
    UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {1280, 1024, 32, 60, 0, 0});
    UserTestSetMode(0, ENUM_REGISTRY_SETTINGS, {1280, 1024, 32, c.registryFrequency, 0, 0});
    RearrangeMonitorsOnDesktop();
    bool reset = false;
    for (const auto& change : UserTestDisplayChanges())
      if (change.flags == (CDS_RESET | CDS_UPDATEREGISTRY)) {
        reset = true;
        EXPECT_EQ(change.mode.dmDisplayFrequency, c.registryFrequency);
      }
    EXPECT_EQ(reset, c.reset);
  }
}

TEST_F(Arrange, DetachedMakerDisplayWithoutStoredSizeJoinsTheRow) {
  struct Case {
    DWORD storedFrequency, frequency;
  };
  // A stored frequency of 0 is replaced by 60; a stored 75 is kept.
  for (Case c : {Case{0, 60}, Case{75, 75}}) {
    SCOPED_TRACE(c.storedFrequency);
    UserTestReset();
    UserTestRefusePlainNames(true);
    addOther(1, 5);
    setMode(0, {1024, 768, 32, 60, 0, 0});
    UserTestAddDisplayDevice({DisplayName(2), u"Talen Medical Display Controller", 0, u"PCI\\VEN_7A02",
                              u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{T}\\0000"});
    // No stored width or height, so the code has to fall back to a size of its own, 800 x 600.
    UserTestSetMode(1, ENUM_REGISTRY_SETTINGS, {0, 0, 32, c.storedFrequency, 0, 0});
    RearrangeMonitorsOnDesktop();
    const UserDisplayChange* attach = nullptr;
    for (const auto& change : UserTestDisplayChanges())
      if (change.device == DisplayName(2) && change.flags == (CDS_RESET | CDS_UPDATEREGISTRY)) attach = &change;
    ASSERT_NE(attach, nullptr);
    EXPECT_EQ(attach->mode.dmFields & 0x1C0020u, 0x1C0020u);
    EXPECT_EQ(attach->mode.dmPelsWidth, 800u);
    EXPECT_EQ(attach->mode.dmPelsHeight, 600u);
    EXPECT_EQ(attach->mode.dmDisplayFrequency, c.frequency);
    // The row so far ends at the right edge of the first display, 0 + 1024.
    EXPECT_EQ(attach->mode.dmPosition.x, 1024);
    EXPECT_TRUE(UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  }
}

TEST_F(Arrange, AttachedMakerDisplaysAreDetachedAgain) {
  userboard::AddSharedKeyBoard(1, kBoard1);
  setMode(0, {1280, 1024, 32, 60, 0, 0});
  UserTestSetDisplayState(1, 0);
  DisplayList list;
  AttachAllDisplays(&list);
  // The head that was on the desktop already is not listed, and so will not be detached later.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::u16string(list[0].deviceName), DisplayName(2));
  EXPECT_TRUE(UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  auto changes = UserTestDisplayChanges();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0].device, DisplayName(2));
  EXPECT_EQ(changes[0].flags, CDS_RESET | CDS_UPDATEREGISTRY);
  EXPECT_EQ(changes[0].mode.dmFields, 0x180020u);
  EXPECT_EQ(changes[0].mode.dmPelsWidth, 800u);
  EXPECT_FALSE(changes[1].hasMode);  // the apply

  DetachListedDisplays(&list);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  // Read again, because the earlier copy does not hold the changes made by the detach.
  changes = UserTestDisplayChanges();
  // The last entry is the apply, so the detach is the one before it. It lacks CDS_UPDATEREGISTRY,
  // which the attach had: the stored settings are not rewritten.
  EXPECT_EQ(changes[changes.size() - 2].flags, CDS_RESET);
  EXPECT_EQ(changes[changes.size() - 2].mode.dmFields, 0x7C0020u);
  EXPECT_FALSE(changes.back().hasMode);

  // An empty list makes no change and no apply.
  size_t before = UserTestDisplayChanges().size();
  DetachListedDisplays(&list);
  EXPECT_EQ(UserTestDisplayChanges().size(), before);
}

// Before Windows 7 a Qelt head that stayed detached is tried again, its board allowed to leave clone first.
TEST_F(Arrange, QeltHeadIsRetriedWithCloneChangesAllowed) {
  // Version 5.1 is Windows XP, which lies before Windows 7 (6.1) and so takes the retry path.
  UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);
  UserTestAddDisplayDevice({DisplayName(1), u"TALEN QELT Board", 5, u"PCI\\VEN_7A02",
                            userboard::kVideoKey + kBoard1 + u"\\0000"});
  UserTestAddDisplayDevice({DisplayName(2), u"TALEN QELT Board", 0, u"PCI\\VEN_7A02", userboard::kVideoKey + kBoard1 + u"\\0001"});
  UserTestCreateKey(userboard::kShortVideoKey + kBoard1 + u"\\0000");
  UserTestCreateKey(userboard::kShortVideoKey + kBoard1 + u"\\0001");
  setMode(0, {1280, 1024, 32, 60, 0, 0});
  UserTestFailDisplayChanges(1, 2);  // the first try and its stored fallback
  DisplayList list;
  AttachAllDisplays(&list);
  EXPECT_EQ(list.size(), 2u);  // listed by both passes
  EXPECT_TRUE(UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  std::vector<std::u16string> allowed;
  for (const auto& call : MedpanelTestCalls())
    if (call.entry == "TalenSetAllowCloneModeChange") allowed.push_back(call.display);
  // The record carries the other head's name, so the change is allowed through that head.
  EXPECT_EQ(allowed, std::vector<std::u16string>{DisplayName(1)});
  const UserDisplayChange* last = nullptr;
  for (const auto& c : UserTestDisplayChanges())
    if (c.device == DisplayName(2)) last = &c;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->mode.dmFields, 0x1C0020u);
  EXPECT_EQ(last->mode.dmBitsPerPel, 32u);
}

TEST_F(Arrange, SafeDisplayChangeFailuresAreCaught) {
  addOther(1, 5);
  setMode(0, {1280, 1024, 32, 60, 0, 0});
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  mode.dmPelsWidth = 1024;
  mode.dmPelsHeight = 768;
  const std::u16string name = DisplayName(1);

  // A reset the driver refuses is stored whole and applied.
  UserTestFailDisplayChanges(0, 1);
  EXPECT_EQ(SafeDisplayChange(name.c_str(), &mode, nullptr, CDS_RESET | CDS_UPDATEREGISTRY, nullptr), 0);
  auto changes = UserTestDisplayChanges();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1].flags, CDS_NORESET | CDS_UPDATEREGISTRY);
  // The caller set two fields; the stored mode has more of them, so the missing ones were filled
  // in.
  EXPECT_EQ(changes[1].mode.dmFields, 0x7C0020u);
  EXPECT_EQ(changes[2].flags, CDS_RESET);
  EXPECT_FALSE(changes[2].hasMode);

  UserTestFailDisplayChanges(0, 2);
  // Two refusals use up the reset and its stored fallback, and the result is 31 instead of 0.
  EXPECT_EQ(SafeDisplayChangeWithRetry(name.c_str(), &mode, nullptr, CDS_RESET | CDS_UPDATEREGISTRY, nullptr), 31);
  EXPECT_TRUE(reported("SafeDisplayChange: ChangeDisplaySettings Failed, Returned Error: -1\n"));
  EXPECT_TRUE(reported("SafeDisplayChange reached its max number of retries and gave up"));

  // Without medpanel no named change is made.
  size_t before = UserTestDisplayChanges().size();
  // The single missing export is tried before the missing library: with the library gone the call
  // stops at TalenBoardType and does not report this one.
  UserTestHideExport("medpanel", "TalenDualViewEnabled");
  EXPECT_EQ(SafeDisplayChange(name.c_str(), &mode, nullptr, 0, nullptr), 31);
  EXPECT_TRUE(reported("TalenDualViewEnabled entrypoint not found"));
  UserTestHideLibrary("medpanel", true);
  EXPECT_EQ(SafeDisplayChange(name.c_str(), &mode, nullptr, 0, nullptr), 31);
  EXPECT_TRUE(reported("TalenBoardType entrypoint not found"));
  EXPECT_EQ(UserTestDisplayChanges().size(), before);
  EXPECT_EQ(SafeDisplayChange(nullptr, nullptr, nullptr, 0, nullptr), 0);  // an apply needs no medpanel
}

TEST_F(Arrange, DualViewBoardMovesTheOtherHeadOutOfTheWay) {
  userboard::AddSharedKeyBoard(1, kBoard1);
  setMode(0, {1280, 1024, 32, 60, 0, 0});
  setMode(1, {1280, 1024, 32, 60, 1280, 0});
  MedpanelTestSetBoardType(2);
  MedpanelFacts facts;
  facts.dualView = 1;
  MedpanelTestSetFacts(facts);
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  mode.dmFields = 0x5C0000;
  mode.dmPelsWidth = 1600;
  mode.dmPelsHeight = 1200;
  mode.dmBitsPerPel = 32;
  mode.dmDisplayFrequency = 60;
  EXPECT_EQ(SafeDisplayChange(DisplayName(1).c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr), 0);
  auto changes = UserTestDisplayChanges();
  // Both changes to the other head come before the requested one, so it is out of the way when the
  // new size arrives.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].device, DisplayName(2));
  EXPECT_EQ(changes[0].flags, CDS_UPDATEREGISTRY);
  EXPECT_EQ(changes[0].mode.dmFields, 0x7C0020u);
  EXPECT_EQ(changes[0].mode.dmPelsWidth, 0u);
  EXPECT_EQ(changes[1].device, DisplayName(2));
  EXPECT_EQ(changes[1].flags, CDS_NORESET);
  EXPECT_EQ(changes[2].device, DisplayName(1));

  // The primary head is never moved away, nor a head that already matches.
  UserTestClearOutputs();
  size_t before = UserTestDisplayChanges().size();
  // Now the second head is the one to change and the other is the primary, so just the requested
  // change is added.
  EXPECT_EQ(SafeDisplayChange(DisplayName(2).c_str(), &mode, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr), 0);
  EXPECT_EQ(UserTestDisplayChanges().size(), before + 1);
}

TEST_F(Arrange, CloneChangeGoesThroughTheOtherHeadWhenTheDisplayHasNoDc) {
  userboard::AddSharedKeyBoard(1, kBoard1);
  // The first head gives no device context, which forces the call to go through the second.
  UserTestRefuseDc(0, true);
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 0, &dd, 0));
  EXPECT_EQ(AllowCloneModeChange(&dd), 1);
  auto calls = MedpanelTestCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().entry, "TalenSetAllowCloneModeChange");
  EXPECT_EQ(calls.back().display, DisplayName(2));
  // Starts at 9, which is no display here, so the 1 below must have been written by the call.
  DWORD index = 9;
  EXPECT_EQ(GetOtherHeadAndPanelPosition(&dd, &index), 1);
  EXPECT_EQ(index, 1u);

  // Without installkit the other head cannot be found, so with the first head's context refused as
  // well both ways are closed and the result is 0.
  UserTestHideLibrary("installkit", true);
  EXPECT_EQ(GetOtherHeadAndPanelPosition(&dd, &index), 0);
  EXPECT_EQ(AllowCloneModeChange(&dd), 0);
  EXPECT_TRUE(reported("AllowCloneModeChange: GetOtherHeadAndPanelPosition Failed"));
  EXPECT_TRUE(reported("AllowCloneModeChange: Failed to Create DC"));
}

TEST_F(Arrange, WithoutMedpanelNothingIsArranged) {
  addOther(1, 5);
  // Placed at 300, so a working arrangement would have to move it; the empty change list then
  // proves that none took place.
  setMode(0, {1280, 1024, 32, 60, 300, 0});
  UserTestHideLibrary("medpanel", true);
  RearrangeMonitorsOnDesktop();
  EXPECT_TRUE(UserTestDisplayChanges().empty());
  EXPECT_TRUE(reported("Failed to get address to TalenIs3DDevice function"));
  EXPECT_TRUE(reported("PairHeadsInList failed: non-Talen list may be empty."));
  EXPECT_TRUE(reported("Unknown list type encountered  No primary display could be set."));
}

// A Qelt board that modehelper finds in clone is set to dual view at 800 x 600 x 32 on both heads; a
// board already in dual view is left alone.
TEST_F(Arrange, QeltCloneBecomesDualView) {
  UserTestAddDisplayDevice({DisplayName(1), u"TALEN QELT Board", 5, u"PCI\\VEN_7A02",
                            userboard::kVideoKey + kBoard1 + u"\\0000"});
  UserTestAddDisplayDevice({DisplayName(2), u"TALEN QELT Board", 1, u"PCI\\VEN_7A02",
                            userboard::kVideoKey + kBoard1 + u"\\0001"});
  UserTestCreateKey(userboard::kShortVideoKey + kBoard1 + u"\\0000");
  UserTestCreateKey(userboard::kShortVideoKey + kBoard1 + u"\\0001");
  setMode(0, {1280, 1024, 32, 60, 0, 0});
  setMode(1, {1280, 1024, 32, 60, 1280, 0});
  UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);
  MedpanelFacts facts;
  facts.driverType = 1;  // the XP driver model, whose configuration the driver model answers
  MedpanelTestSetFacts(facts);
  for (DWORD d = 0; d < 2; ++d) UserTestSetRawModes(d, {{800, 600, 32, 60, 0, 0}, {1280, 1024, 32, 60, 0, 0}});
  // Adapter configuration 2 is the clone case and 4 the dual view; the board must end at 4 from
  // either.
  for (DWORD config : {2u, 4u}) {
    SCOPED_TRACE(config);
    // Each controller's record (size, number, mode, display vector c + 1), both vectors loaded.
    MedpanelDriverModel model;
    for (DWORD c = 0; c < 2; ++c) {
      const DWORD words[11] = {76, c, 1280, 1024, 0x55, 0, 0, 0, 0, 0, c + 1};
      std::memcpy(model.controllerConfig[c], words, sizeof(words));
    }
    model.vectorMask = 0x3;
    model.adapterConfig = config;
    MedpanelTestSetDriverModel(model);
    // The change log carries over from the first round, so the count is compared with the one
    // taken here.
    const size_t before = UserTestDisplayChanges().size();
    // Returns 1 in both rounds: finding nothing to switch is a success too.
    EXPECT_EQ(EnableQeltCloneDisplays(), 1);
    EXPECT_EQ(MedpanelTestDriverModel().adapterConfig, 4u);
    // Compared with config == 2, so one line demands a change in the clone round and none in the
    // dual view round.
    EXPECT_EQ(MedpanelTestDriverModel().controllerSets != 0, config == 2);
    EXPECT_EQ(UserTestDisplayChanges().size() > before, config == 2);
    if (config == 2)
      for (DWORD d = 0; d < 2; ++d) {
        DEVMODEW m{};
        m.dmSize = sizeof(m);
        ASSERT_TRUE(UserTestGetMode(d, ENUM_CURRENT_SETTINGS, &m));
        EXPECT_EQ(m.dmPelsWidth, 800u);
        EXPECT_EQ(m.dmPelsHeight, 600u);
        EXPECT_EQ(m.dmBitsPerPel, 32u);
      }
    for (const auto& e : UserTestEventLog()) EXPECT_NE(e.type, EVENTLOG_ERROR_TYPE) << Narrow(e.strings[0]);
  }
}

TEST_F(Arrange, QeltCloneNeedsModehelper) {
  UserTestHideLibrary("modehelper", true);
  // 0 is the failure result, against the 1 that the test above gets.
  EXPECT_EQ(EnableQeltCloneDisplays(), 0);
  EXPECT_TRUE(reported("EnableQeltCloneDisplays: Failed to load Library"));
}
}  // namespace
