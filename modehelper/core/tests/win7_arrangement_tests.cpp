// The display-configuration path of Windows 7, the primary display and the desktop arrangement.
#include "fixture.h"
#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/wddm.h"

namespace {
using mhtest::kDebugger;
using mhtest::Mode;
using mhtest::Request;

// `sourceMode` and `targetMode` are indices into the mode array passed along with the paths, not
// ids. Two paths with the same `source` show the same picture, which is what makes a clone.
DISPLAYCONFIG_PATH_INFO Path(UINT source, UINT sourceMode, UINT targetMode) {
  DISPLAYCONFIG_PATH_INFO p{};
  p.sourceInfo.adapterId = {0x7A02, 0};
  p.sourceInfo.id = source;
  p.sourceInfo.modeInfoIdx = sourceMode;
  p.targetInfo.adapterId = {0x7A02, 0};
  p.targetInfo.modeInfoIdx = targetMode;
  return p;
}
// A source 1280 x 1024 in size with its top edge at 0. `x` matters most, because a path is matched
// to a display by the position of its source.
DISPLAYCONFIG_MODE_INFO SourceMode(LONG x, UINT id = 0) {
  DISPLAYCONFIG_MODE_INFO m{};
  m.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
  m.id = id;
  m.sourceMode = {1280, 1024, 4, {x, 0}};
  return m;
}
// Only the type is set. A target entry is here to take up its index in the mode array.
DISPLAYCONFIG_MODE_INFO TargetMode() {
  DISPLAYCONFIG_MODE_INFO m{};
  m.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
  return m;
}

// Uses the base fixture's two displays side by side, the second at x = 1280. The helpers read the
// resulting state back from the fake user32, so that tests check effects as well as return codes.
class Win7Test : public mhtest::ModehelperTest {
 protected:
  static HDC Dc(DWORD index) {
    HDC dc = nullptr;
    EXPECT_EQ(CTalenDisplayTools::CreateDCFromDeviceIndex(&dc, index, kDebugger), 0u);
    return dc;
  }
  // Switches a display off through its own context and deletes that context whatever the result.
  static DWORD Disable(DWORD index) {
    HDC dc = Dc(index);
    DWORD rc = CWDDM11::DisableHead_WDDM_Win7(dc, 0, kDebugger);
    DeleteDC(dc);
    return rc;
  }
  static bool Attached(DWORD d) { return UserTestDisplayState(d) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP; }
  static bool Primary(DWORD d) { return UserTestDisplayState(d) & DISPLAY_DEVICE_PRIMARY_DEVICE; }
  static DEVMODEW Current(DWORD d) {
    DEVMODEW m{};
    EXPECT_TRUE(UserTestGetMode(d, ENUM_CURRENT_SETTINGS, &m));
    return m;
  }
  // Counts loads of the system User32. Each query pass makes one, so the number tells how many
  // passes ran, and zero means that no query was made.
  static size_t User32Loads() {
    size_t n = 0;
    for (const auto& r : UserTestLoadRequests()) n += r == "C:\\Windows\\system32\\User32.dll";
    return n;
  }
  // Places display 2 at 2560 = 2 x 1280, directly right of the other two.
  static void AddThirdDisplay() {
    AddDisplay(userboard::DisplayName(3), 1, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{C3}\\0000");
    UserTestSetMode(2, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 32, 60, 2560));
  }
};

TEST_F(Win7Test, TheQueryRetriesAShortBufferTwentyTimesAtMost) {
  DISPLAYCONFIG_MODE_INFO* modes = nullptr;
  DISPLAYCONFIG_PATH_INFO* paths = nullptr;
  UINT numModes = 0, numPaths = 0;
  // 19 short-buffer failures leave the twentieth and last pass to succeed.
  UserTestFailDisplayConfigQuery(19);
  ASSERT_EQ(CWDDM11::CallQueryDisplayConfig(&modes, &numModes, &numPaths, &paths, kDebugger), 0u);
  EXPECT_EQ(User32Loads(), 20u);  // each pass loads the library anew, by full path
  ASSERT_EQ(numPaths, 2u);
  // One source and one target entry for each of the two paths.
  ASSERT_EQ(numModes, 4u);
  EXPECT_EQ(paths[1].sourceInfo.id, 1u);
  EXPECT_EQ(modes[paths[1].sourceInfo.modeInfoIdx].sourceMode.position.x, 1280);
  // The arrays belong to the caller after a success and are released with `LocalFree`.
  LocalFree(paths);
  LocalFree(modes);

  modes = nullptr;
  paths = nullptr;
  // One more failure uses up all the passes, and the caller gets 122, the insufficient-buffer
  // error of the last one.
  UserTestFailDisplayConfigQuery(20);
  EXPECT_EQ(CWDDM11::CallQueryDisplayConfig(&modes, &numModes, &numPaths, &paths, kDebugger), 122u);
  EXPECT_EQ(paths, nullptr);  // nothing left to free
  EXPECT_EQ(modes, nullptr);

  UserTestSetDisplayConfigSizesResult(31);
  // A failure to get the sizes is returned as 13, not as the 31 that the system call gave.
  EXPECT_EQ(CWDDM11::CallQueryDisplayConfig(&modes, &numModes, &numPaths, &paths, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: CWDDM11::CallQueryDisplayConfig: GetDisplayConfigBufferSizes Failed\n"));
  UserTestSetDisplayConfigSizesResult(0);

  // Missing pointers, checked in their order.
  UserTestClearOutputs();
  // Three pointers are missing, but only the path count is reported, because it is checked first
  // and ends the call.
  EXPECT_EQ(CWDDM11::CallQueryDisplayConfig(nullptr, nullptr, nullptr, &paths, kDebugger), 6u);
  EXPECT_EQ(CWDDM11::CallQueryDisplayConfig(&modes, nullptr, &numPaths, &paths, kDebugger), 6u);
  EXPECT_EQ(Reports(), (std::vector<std::u16string>{
                           u"MODEHELPER: CWDDM11::CallQueryDisplayConfig: puiNumPathArrayElements is NULL\n",
                           u"MODEHELPER: CWDDM11::CallQueryDisplayConfig: puiNumModeInfoArrayElements is NULL\n"}));
  UserTestHideExport("user32", "QueryDisplayConfig");
  EXPECT_NE(CWDDM11::CallQueryDisplayConfig(&modes, &numModes, &numPaths, &paths, kDebugger), 0u);
  EXPECT_TRUE(Reported(u"MODEHELPER: CWDDM11::CallQueryDisplayConfig: Failed to load QueryDisplayConfig function pointer\n"));
}

// Counts whose arrays would wrap the 32-bit block size: a short block would be overrun by the query.
TEST_F(Win7Test, ACountWhoseArrayWouldWrapGetsNoArray) {
  const struct {
    UINT numPaths, numModes;
    const char16_t* text;
  } rows[] = {
      {0x38E38E4u, 4, u"MODEHELPER: CWDDM11::CallQueryDisplayConfig: Failed to allocate memory for *ppPathInfoArray\n"},
      {2, 0x4000000u, u"MODEHELPER: CWDDM11::CallQueryDisplayConfig: Failed to allocate memory for *ppModeInfoArray\n"},
  };
  for (const auto& row : rows) {
    UserTestClearOutputs();
    UserTestSetDisplayConfigSizes(row.numPaths, row.numModes);
    DISPLAYCONFIG_MODE_INFO* modes = nullptr;
    DISPLAYCONFIG_PATH_INFO* paths = nullptr;
    UINT numModes = 0, numPaths = 0;
    EXPECT_EQ(CWDDM11::CallQueryDisplayConfig(&modes, &numModes, &numPaths, &paths, kDebugger),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Reports(), std::vector<std::u16string>{row.text});
    // In the second row the two paths would fit. Their pointer must be null all the same, so a
    // caller has nothing to release after a failure.
    EXPECT_EQ(paths, nullptr);
    EXPECT_EQ(modes, nullptr);
  }
}

TEST_F(Win7Test, DualViewFromCloneGivesTheSecondPathItsOwnSourceThenSetsTheModes) {
  // A clone: both paths on source 0, the second display not on the desktop.
  UserTestSetDisplayState(1, 0);
  UserTestSetDisplayConfig({Path(0, 0, 1), Path(0, 0, 2)}, {SourceMode(0), TargetMode(), TargetMode()});
  const DWORD index[2] = {0, 1};
  DEVMODEW modes[2] = {Request(1280, 1024), Request(1024, 768)};
  ASSERT_EQ(CWDDM11::SetDualViewFromClone(index, modes, kDebugger), 0u);
  auto sets = UserTestDisplayConfigSets();
  ASSERT_EQ(sets.size(), 2u);
  // The first call only validates (0x40) and the second applies (0x80). Both pass a topology
  // (0x10) and allow the path order to change (0x2000).
  EXPECT_EQ(sets[0].flags, 0x2050u);
  EXPECT_EQ(sets[1].flags, 0x2090u);
  ASSERT_EQ(sets[1].paths.size(), 2u);
  // A supplied topology comes without modes, so every mode index in its paths must be the invalid
  // marker. Indices left from the query would point into an array that is not passed.
  EXPECT_TRUE(sets[1].modes.empty());
  EXPECT_EQ(sets[1].paths[0].sourceInfo.id, 0u);
  EXPECT_EQ(sets[1].paths[1].sourceInfo.id, 1u);
  for (const auto& p : sets[1].paths) {
    EXPECT_EQ(p.sourceInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
    EXPECT_EQ(p.targetInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
  }
  // The second display must be on the desktop before its mode can be set, hence topology first and
  // modes after.
  ASSERT_TRUE(Attached(1));
  EXPECT_EQ(Current(1).dmPelsWidth, 1024u);
}

// One query result that is not a clone, with a label for the trace.
struct NotCloneRow {
  const char* what;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
};

TEST_F(Win7Test, DualViewFromCloneRefusesWhatIsNotACloneAndSetsNothing) {
  // A clone needs two paths that share a source. The first row has sources 0 and 1, the second has
  // just one path.
  const NotCloneRow rows[] = {
      {"two sources", {Path(0, 0, 1), Path(1, 2, 3)}},
      {"one path", {Path(0, 0, 1)}},
  };
  const DWORD index[2] = {0, 1};
  DEVMODEW modes[2] = {Request(1280, 1024), Request(1024, 768)};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UserTestSetDisplayConfig(row.paths, {SourceMode(0), TargetMode(), SourceMode(1280, 1), TargetMode()});
    // The change log grows over the rows, so its length before the call is the reference.
    size_t changes = UserTestDisplayChanges().size();
    EXPECT_EQ(CWDDM11::SetDualViewFromClone(index, modes, kDebugger), 31u);
    EXPECT_TRUE(Reported(u"MODEHELPER: CWDDM11::SetDualViewFromClone: Configuration retrieved is not clone\n"));
    EXPECT_TRUE(UserTestDisplayConfigSets().empty());
    EXPECT_EQ(UserTestDisplayChanges().size(), changes);
  }
  // A refused check applies nothing and skips the modes.
  UserTestSetDisplayConfig({Path(0, 0, 1), Path(0, 0, 2)}, {SourceMode(0), TargetMode(), TargetMode()});
  UserTestFailSetDisplayConfig(SDC_VALIDATE, 87);
  size_t changes = UserTestDisplayChanges().size();
  EXPECT_EQ(CWDDM11::SetDualViewFromClone(index, modes, kDebugger), 87u);
  // The one recorded call is the refused validation itself; the applying call never followed. Its
  // error, 87, is returned unchanged.
  EXPECT_EQ(UserTestDisplayConfigSets().size(), 1u);
  EXPECT_EQ(UserTestDisplayChanges().size(), changes);
}

TEST_F(Win7Test, SwitchingOffAHeadRemovesItsPathAndLowersTheLaterModeIndices) {
  AddThirdDisplay();
  ASSERT_EQ(Disable(1), 0u);
  auto sets = UserTestDisplayConfigSets();
  ASSERT_EQ(sets.size(), 2u);
  // Again validate, then apply. 0x460 is validate (0x40) with the supplied configuration (0x20)
  // and changes allowed (0x400). 0x16A0 applies (0x80) with the same two, saves to the database
  // (0x200) and forces mode enumeration (0x1000).
  EXPECT_EQ(sets[0].flags, 0x460u);
  EXPECT_EQ(sets[1].flags, 0x16A0u);
  // Paths of displays 0 and 2 remain; display 2's modes (4, 5) move down past the removed 2 and 3.
  const auto& applied = sets[1];
  ASSERT_EQ(applied.paths.size(), 2u);
  ASSERT_EQ(applied.modes.size(), 4u);
  EXPECT_EQ(applied.paths[0].sourceInfo.modeInfoIdx, 0u);
  EXPECT_EQ(applied.paths[0].targetInfo.modeInfoIdx, 1u);
  EXPECT_EQ(applied.paths[1].sourceInfo.modeInfoIdx, 2u);
  EXPECT_EQ(applied.paths[1].targetInfo.modeInfoIdx, 3u);
  // The mode entries themselves moved too: index 2 now holds the source of display 2, so the
  // lowered indices still point at the right data.
  EXPECT_EQ(applied.modes[2].sourceMode.position.x, 2560);
  EXPECT_FALSE(Attached(1));
  EXPECT_TRUE(Attached(0) && Attached(2));
}

TEST_F(Win7Test, SwitchingOffThePrimaryMovesThePrimaryToTheLowestOtherAttachedDisplayFirst) {
  // With three displays two could take over as primary, which makes the choice of the lowest one
  // visible.
  AddThirdDisplay();
  ASSERT_TRUE(Primary(0));
  ASSERT_EQ(Disable(0), 0u);
  EXPECT_TRUE(Primary(1));
  EXPECT_FALSE(Attached(0));
  // The primary display is the one at the origin, so display 1 moves there from 1280.
  EXPECT_EQ(Current(1).dmPosition.x, 0);
}

TEST_F(Win7Test, ADisplayNotOnTheDesktopIsLeftWithoutAQuery) {
  UserTestSetDisplayState(1, 0);
  EXPECT_EQ(Disable(1), 0u);
  // Being off the desktop already counts as success, and the check comes before the library is
  // loaded.
  EXPECT_EQ(User32Loads(), 0u);
  EXPECT_TRUE(UserTestDisplayConfigSets().empty());
}

// A configuration in which display 1 cannot be switched off, with the report expected for it.
struct LastHeadRow {
  const char* what;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  const char16_t* text;
};

TEST_F(Win7Test, TheLastHeadOrAnUnknownPathIsNotSwitchedOff) {
  // The first two rows have too few modes or paths for a second head to remain. In the third the
  // path's source is at 2000 while display 1 is at 1280, so nothing matches. In the last the path
  // matches, but its source and target share index 2, so there are no two separate entries to
  // remove.
  const LastHeadRow rows[] = {
      {"two paths, two modes", {Path(1, 0, 1), Path(0, 0, 1)}, {SourceMode(1280, 1), TargetMode()},
       u"MODEHELPER: CWDDM11::DisableHead_WDDM_Win7: Can't disable only head left\n"},
      {"one path", {Path(1, 0, 1)}, {SourceMode(1280, 1), TargetMode(), TargetMode()},
       u"MODEHELPER: CWDDM11::DisableHead_WDDM_Win7: Can't disable only head left\n"},
      {"no path at its position", {Path(0, 0, 1), Path(1, 2, 3)},
       {SourceMode(0), TargetMode(), SourceMode(2000, 1), TargetMode()},
       u"MODEHELPER: CWDDM11::DisableHead_WDDM_Win7: Failed to get Mode Info Index\n"},
      {"one mode for source and target", {Path(0, 0, 1), Path(1, 2, 2)},
       {SourceMode(0), TargetMode(), SourceMode(1280, 1), TargetMode()},
       u"MODEHELPER: CWDDM11::DisableHead_WDDM_Win7: Failed to get Mode Info Index\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UserTestSetDisplayConfig(row.paths, row.modes);
    EXPECT_EQ(Disable(1), 31u);
    EXPECT_TRUE(Reported(row.text));
    // Every refusal comes before the first call that would set a configuration, so the display
    // stays on.
    EXPECT_TRUE(UserTestDisplayConfigSets().empty());
    EXPECT_TRUE(Attached(1));
  }
}

// The primary display

TEST_F(Win7Test, ANewPrimaryGoesToTheOriginAndTheOldOneRightOfIt) {
  // A width other than display 0's 1280 shows whose width places the old primary: it goes to 1600,
  // the width of the new one.
  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, Mode(1600, 1200, 32, 60, 1280));
  DEVMODEW wide = Current(1);
  ASSERT_EQ(CTalenDisplayTools::SetPrimaryDisplayWIDE(&wide, 1, kDebugger), 0u);
  EXPECT_TRUE(Primary(1));
  EXPECT_FALSE(Primary(0));
  EXPECT_EQ(Current(1).dmPosition.x, 0);
  EXPECT_EQ(Current(0).dmPosition.x, 1600);
  EXPECT_EQ(wide.dmPosition.x, 1280);  // the caller's record is not changed

  // Made primary again with another mode: at the origin with that mode.
  DEVMODEW small = Request(1024, 768);
  ASSERT_EQ(CTalenDisplayTools::SetPrimaryDisplayWIDE(&small, 1, kDebugger), 0u);
  EXPECT_TRUE(Primary(1));
  EXPECT_EQ(Current(1).dmPosition.x, 0);
  EXPECT_EQ(Current(1).dmPelsWidth, 1024u);
}

TEST_F(Win7Test, ThePrimaryIsResetOnlyOnAnAttachedDisplayThatIsNotPrimary) {
  DEVMODEW mode = Current(1);
  // The count after the next two calls must equal this one: both return success without touching a
  // display.
  size_t changes = UserTestDisplayChanges().size();
  EXPECT_EQ(CTalenDisplayTools::ResetPrimaryDisplay(0, &mode, kDebugger), 0u);  // already primary
  UserTestSetDisplayState(1, 0);
  EXPECT_EQ(CTalenDisplayTools::ResetPrimaryDisplay(1, &mode, kDebugger), 0u);  // not attached
  EXPECT_EQ(UserTestDisplayChanges().size(), changes);
  EXPECT_FALSE(Primary(1));
  // Attached but not primary, the one state in which the reset does its work.
  UserTestSetDisplayState(1, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_EQ(CTalenDisplayTools::ResetPrimaryDisplay(1, &mode, kDebugger), 0u);
  EXPECT_TRUE(Primary(1));
  EXPECT_EQ(CTalenDisplayTools::ResetPrimaryDisplay(1, nullptr, kDebugger), 13u);
}

// The arrangement

bool AssertionShown(const char* text) {
  for (const auto& r : UserTestDebugOutput())
    if (r.find(U16(text)) != std::u16string::npos && r.find(u"primary_display.cpp, line ") != std::u16string::npos)
      return true;
  return false;
}

TEST_F(Win7Test, SavingFillsOneElementPerAttachedDisplayInEitherForm) {
  AddThirdDisplay();
  // Two elements for three attached displays: the call fails, but the two that fit are filled.
  DEVMODEW list[2];
  EXPECT_FALSE(CTalenDisplayTools::SaveDesktopArrangement(list, 2, sizeof(DEVMODEW)));
  EXPECT_TRUE(AssertionShown("Insufficient allocation of devModeList"));
  EXPECT_EQ(mh::Field(list[0].dmDeviceName), userboard::DisplayName(1));
  EXPECT_EQ(mh::Field(list[1].dmDeviceName), userboard::DisplayName(2));
  EXPECT_EQ(list[1].dmPosition.x, 1280);

  UserTestSetDisplayState(2, 0);
  DEVMODEA narrow[3];
  // A pattern other than zero shows that the call clears the list itself, including elements it
  // does not use.
  std::memset(narrow, 0xEE, sizeof(narrow));
  ASSERT_TRUE(CTalenDisplayTools::SaveDesktopArrangement(narrow, 3, sizeof(DEVMODEA)));
  EXPECT_STREQ(narrow[1].dmDeviceName, "\\\\.\\DISPLAY2");
  EXPECT_EQ(narrow[1].dmSize, sizeof(DEVMODEA));
  // Saved elements name no valid fields. The restore sets its own field mask, as the next test
  // checks.
  EXPECT_EQ(narrow[1].dmFields, 0u);
  EXPECT_EQ(narrow[1].dmPelsWidth, 1280u);
  EXPECT_EQ(narrow[1].dmPosition.x, 1280);
  EXPECT_EQ(narrow[2].dmDeviceName[0], 0);  // cleared, and detached displays take no element

  // The element size is what tells the wide form from the narrow one, and 100 is neither.
  EXPECT_FALSE(CTalenDisplayTools::SaveDesktopArrangement(narrow, 3, 100));
  EXPECT_TRUE(AssertionShown("invalid element size"));
  EXPECT_FALSE(CTalenDisplayTools::SaveDesktopArrangement(nullptr, 3, sizeof(DEVMODEW)));
}

TEST_F(Win7Test, RestoringAppliesPositionsAndTheDisplayAtTheOriginBecomesPrimary) {
  // The spare zeroed elements have an empty name, which ends the list for the restore.
  DEVMODEW list[8] = {};
  ASSERT_TRUE(CTalenDisplayTools::SaveDesktopArrangement(list, 8, sizeof(DEVMODEW)));
  // Display 1 now has the origin and display 0 has 1280, so the restore must also change the
  // primary.
  std::swap(list[0].dmPosition, list[1].dmPosition);
  ASSERT_TRUE(CTalenDisplayTools::ResetDesktopArrangement(list, 8, sizeof(DEVMODEW)));
  EXPECT_TRUE(Primary(1));
  EXPECT_EQ(Current(0).dmPosition.x, 1280);
  auto changes = UserTestDisplayChanges();
  // One change per display, then one without a device mode that makes them take effect together.
  ASSERT_EQ(changes.size(), 3u);
  // Position (0x20), display flags (0x200000) and frequency (0x400000). The size is not among the
  // fields.
  EXPECT_EQ(changes[0].mode.dmFields, 0x00600020u);
  // Both displays are written to the registry without a reset (0x10000001). The one at the origin
  // also carries the set-primary flag, 0x10.
  EXPECT_EQ(changes[0].flags, 0x10000001u);
  EXPECT_EQ(changes[1].flags, 0x10000011u);
  EXPECT_FALSE(changes[2].hasMode);

  // A list that ends at once still applies, and reports the apply's outcome.
  DEVMODEW empty[2] = {};
  EXPECT_TRUE(CTalenDisplayTools::ResetDesktopArrangement(empty, 2, sizeof(DEVMODEW)));
  EXPECT_EQ(UserTestDisplayChanges().size(), 4u);
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
  EXPECT_FALSE(CTalenDisplayTools::ResetDesktopArrangement(empty, 2, sizeof(DEVMODEW)));
  EXPECT_TRUE(AssertionShown("ChangeDisplaySettingsEx failed"));
}

TEST_F(Win7Test, AMalformedElementIsRefusedBeforeAnythingChanges) {
  DEVMODEW list[2] = {};
  ASSERT_TRUE(CTalenDisplayTools::SaveDesktopArrangement(list, 2, sizeof(DEVMODEW)));
  // The first element is good in this list and the next. A restore that checked each element only
  // when its turn came would already have changed display 0.
  DEVMODEW badSize[2] = {list[0], list[1]};
  badSize[1].dmSize = 0;
  DEVMODEW noEnd[2] = {list[0], list[1]};
  // Fills the whole name field and leaves no terminator, so reading it as a string would run on
  // past its end.
  for (auto& c : noEnd[1].dmDeviceName) c = u'A';
  DEVMODEA narrow[2] = {};
  ASSERT_TRUE(CTalenDisplayTools::SaveDesktopArrangement(narrow, 2, sizeof(DEVMODEA)));
  std::memset(narrow[0].dmDeviceName, 'A', sizeof(narrow[0].dmDeviceName));
  size_t changes = UserTestDisplayChanges().size();
  EXPECT_FALSE(CTalenDisplayTools::ResetDesktopArrangement(badSize, 2, sizeof(DEVMODEW)));
  EXPECT_FALSE(CTalenDisplayTools::ResetDesktopArrangement(noEnd, 2, sizeof(DEVMODEW)));
  EXPECT_FALSE(CTalenDisplayTools::ResetDesktopArrangement(narrow, 2, sizeof(DEVMODEA)));
  EXPECT_EQ(UserTestDisplayChanges().size(), changes);
  // The narrow form round-trips.
  ASSERT_TRUE(CTalenDisplayTools::SaveDesktopArrangement(narrow, 2, sizeof(DEVMODEA)));
  // A position unlike the saved 1280, so that the check cannot pass without the restore.
  narrow[1].dmPosition.x = 2000;
  ASSERT_TRUE(CTalenDisplayTools::ResetDesktopArrangement(narrow, 2, sizeof(DEVMODEA)));
  EXPECT_EQ(Current(1).dmPosition.x, 2000);
}
}  // namespace
