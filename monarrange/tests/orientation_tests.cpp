// The orientation check over the medpanelfd stand-in's panel positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edid_builder.h"
#include "monarrange/monarrange.h"
#include "monarrange/orientation.h"
#include "sim/medpanel.h"
#include "sim/medpanelfd.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
using userboard::DisplayName;
// Judges whether the desktop mode suits the way the panels are mounted, for one simulated medical
// board. The adapter's device key is the machine root plus this path, so values the tests write
// here are the settings the check reads. reset() builds a board that is attached but has no panel
// connected; a test adds a mode, registry switches and panel positions and then asks for the
// verdict. An answer of 0 means a proven mismatch, and whatever cannot be decided gives 1.
const std::u16string kShortKey = u"System\\CurrentControlSet\\Control\\Video\\{5B1E0A2C-0000-4E11-9A31-00000000000B}\\0000";

class Orientation : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
  }
  static void reset() {
    UserTestReset();
    MedpanelTestReset();
    MedpanelfdTestReset();
    UserTestSetVirtualTime(true);
    UserTestRefusePlainNames(true);
    UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", 3);
    // State 5 is attached to the desktop plus primary display; without the attached bit the board
    // would not be counted.
    UserTestAddDisplayDevice({DisplayName(1), u"Talen MedPanel 2", 5, u"PCI\\VEN_7A02", u"\\Registry\\Machine\\" + kShortKey});
    UserTestAddMonitor(0, u"Talen Medical Panel");
    UserTestCreateKey(kShortKey);
    edidtest::BaseBlock b;
    b.manufacturer = "QDV";
    // Matches none of the large panel classes, which would pass before their positions are looked
    // at.
    b.descriptors[0] = edidtest::Monitor(0xFC, "MODEL 9");
    MedpanelTestSetEdid(edidtest::Build(b));
    // With this type the check is switched by EnableEDIDFromMonitor; type 6 listens to another
    // value.
    MedpanelTestSetBoardType(2);
  }
  static bool reported(const std::string& text) {
    for (const auto& e : UserTestEventLog())
      if (!e.strings.empty() && Narrow(e.strings[0]) == text) return true;
    return false;
  }
};

TEST_F(Orientation, ModeShapeAgainstPanelMounting) {
  struct Case {
    const char* what;
    DWORD width, height, rows, columns, checkOn, dualView;
    // In these cases 0 and 3 stand for landscape mounting, 1 and 4 for portrait.
    DWORD positions[2];
    BOOL match;
  };
  // The shape is taken per panel: 2048 over two rows is 1024, less than 1536, so that tall mode
  // needs landscape panels. The start-up mode fails even on landscape panels once the check is on.
  // The 3x3 row would be a mismatch as a single tile, but passes because its tiling is not known.
  const Case cases[] = {
      {"start-up mode with the check on", 800, 600, 1, 1, 1, 0, {0, 0}, 0},
      {"start-up mode with the check off", 800, 600, 1, 1, 0, 0, {1, 1}, 1},
      {"portrait mode, portrait panels", 1200, 1600, 1, 1, 1, 0, {1, 4}, 1},
      {"portrait mode, landscape panels", 1200, 1600, 1, 1, 1, 0, {0, 3}, 0},
      {"two rows: 1536 is more than half of 2048", 1536, 2048, 2, 1, 1, 0, {0, 3}, 1},
      {"two rows, portrait panels", 1536, 2048, 2, 1, 1, 0, {1, 1}, 0},
      {"two columns: 3200 halved is more than 1200", 3200, 1200, 1, 2, 1, 0, {3, 0}, 1},
      {"without dual view the second panel counts", 1200, 1600, 1, 1, 1, 0, {1, 0}, 0},
      {"dual view tests only the first panel", 1200, 1600, 1, 1, 1, 1, {1, 0}, 1},
      {"an unknown tiling decides nothing", 1200, 1600, 3, 3, 1, 0, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {c.width, c.height, 32, 60, 0, 0});
    UserTestSetDword(kShortKey, u"NumRows", c.rows);
    UserTestSetDword(kShortKey, u"NumColumns", c.columns);
    UserTestSetDword(kShortKey, u"EnableEDIDFromMonitor", c.checkOn);
    MedpanelFacts facts;
    facts.dualView = c.dualView;
    MedpanelTestSetFacts(facts);
    MedpanelfdPanels panels;
    panels.positions[0] = c.positions[0];
    panels.positions[1] = c.positions[1];
    MedpanelfdTestSetPanels(DisplayName(1), panels);
    // Shows that a 1 below is a verdict on a display and not the result of having none to check.
    EXPECT_EQ(CountMedPanelDisplays(), 1u);
    EXPECT_EQ(AllDisplaysMatchOrientation(), c.match);
  }
}

TEST_F(Orientation, LargePanelClassesAlwaysMatch) {
  for (const char* name : {"PNLA 7201", "PNLB 7202", "PNLD 72003"}) {
    SCOPED_TRACE(name);
    reset();
    edidtest::BaseBlock b;
    b.descriptors[0] = edidtest::Monitor(0xFC, name);
    MedpanelTestSetEdid(edidtest::Build(b));
    // With the check on, this mode fails for an ordinary panel, so the class alone explains the
    // pass.
    UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {800, 600, 32, 60, 0, 0});
    UserTestSetDword(kShortKey, u"EnableEDIDFromMonitor", 1);
    EXPECT_EQ(AllDisplaysMatchOrientation(), 1);
    // No panel is connected: only the class check keeps this from being a display that cannot be judged.
    EXPECT_FALSE(reported("Could not read orientation of display."));
  }
}

TEST_F(Orientation, PlugAndPlayBoardsUseTheirOwnSwitch) {
  MedpanelTestSetBoardType(6);
  UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {800, 600, 32, 60, 0, 0});
  // Connects panels in their default positions; without them the display could not be judged and
  // would pass anyway.
  MedpanelfdTestSetPanels(DisplayName(1), MedpanelfdPanels{});
  UserTestSetDword(kShortKey, u"EnableEDIDFromMonitor", 1);  // not read for this board
  EXPECT_EQ(AllDisplaysMatchOrientation(), 1);
  UserTestSetDword(kShortKey, u"TalenEnablePnP", 1);
  // Nothing but the board's own switch changed between the two answers.
  EXPECT_EQ(AllDisplaysMatchOrientation(), 0);
}

TEST_F(Orientation, WhatCannotBeJudgedPasses) {
  UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {800, 600, 32, 60, 0, 0});
  UserTestSetDword(kShortKey, u"EnableEDIDFromMonitor", 1);
  // No panel connected.
  EXPECT_EQ(AllDisplaysMatchOrientation(), 1);
  EXPECT_TRUE(reported("Could not read orientation of display."));
  EXPECT_TRUE(UserTestMessageBoxes().empty());

  MedpanelfdTestSetPanels(DisplayName(1), MedpanelfdPanels{});
  // The control case: with panels connected the same setup fails, so the passes that follow come
  // from what is taken away.
  EXPECT_EQ(AllDisplaysMatchOrientation(), 0);
  UserTestHideExport("medpanelfd", "GetPanelPosition");
  EXPECT_EQ(AllDisplaysMatchOrientation(), 1);

  UserTestHideLibrary("medpanel", true);
  EXPECT_EQ(AllDisplaysMatchOrientation(), 1);
  UserTestHideLibrary("medpanelfd", true);
  EXPECT_EQ(AllDisplaysMatchOrientation(), 1);
  auto boxes = UserTestMessageBoxes();
  // Two boxes over both runs, although medpanel is still hidden in the second. The missing export
  // before them raised none.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(Narrow(boxes[0].text).find("monarrange failed to load medpanel.dll"), std::string::npos);
  EXPECT_NE(Narrow(boxes[1].text).find("monarrange failed to load medpanelfd.dll"), std::string::npos);
}

TEST_F(Orientation, OnlyAttachedMedicalBoardsAreCounted) {
  // Each addition fails on one point: this one is attached but not a medical board by its text,
  // the next is not attached, and the last is a mirroring driver.
  UserTestAddDisplayDevice({DisplayName(2), u"Talen Medical Display Controller", 1, u"PCI\\VEN_7A02", u""});
  UserTestAddDisplayDevice({DisplayName(3), u"TALEN MEDPANEL", 0, u"PCI\\VEN_7A02", u""});
  UserTestAddDisplayDevice({DisplayName(4), u"Talen MedPanel mirror", 1 | DISPLAY_DEVICE_MIRRORING_DRIVER, u"", u""});
  EXPECT_EQ(CountMedPanelDisplays(), 1u);
  // Index 2 is the third display, which now counts and also shows that the text is matched in
  // capitals.
  UserTestSetDisplayState(2, 1);
  EXPECT_EQ(CountMedPanelDisplays(), 2u);
}
}  // namespace
