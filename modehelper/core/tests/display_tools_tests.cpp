// Display devices and modes over the model machine's displays.
#include <cstring>

#include "fixture.h"
#include "modehelper/display_tools.h"

namespace {
using mhtest::kDebugger;
using mhtest::Mode;
using T = CTalenDisplayTools;

// Adds nothing to the fixture, so each test starts with displays 0 and 1, both at 1280 x 1024, the
// second at x 1280. TearDown counts live device contexts and local allocations, so a test must
// release each one it receives.
class DisplayTools : public mhtest::ModehelperTest {};

TEST_F(DisplayTools, RecordNameAndIndexOfADisplay) {
  DISPLAY_DEVICEW dd;
  // Junk fill, so the size and name checked below can only come from the call.
  std::memset(&dd, 0xAB, sizeof(dd));
  ASSERT_EQ(T::GetDisplayDeviceFromDisplayDeviceIndex(&dd, 1, kDebugger), 0u);
  // 840 is the full wide record: 4 bytes of size, 64 of name, 256 of description, 4 of flags, then
  // 256 each for ID and key.
  EXPECT_EQ(dd.cb, 840u);
  EXPECT_EQ(std::u16string(dd.DeviceName), u"\\\\.\\DISPLAY2");

  WCHAR name[32];
  // Each character becomes 0x4141. The name takes 12 characters and its terminator index 12, so a
  // zero at index 31 shows that the tail was cleared too.
  std::memset(name, 0x41, sizeof(name));
  ASSERT_EQ(T::GetDisplayDeviceNameWCHARFromDeviceIndex(name, 0, kDebugger), 0u);
  EXPECT_EQ(std::u16string(name), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(name[31], 0) << "the rest of the buffer is cleared";

  // 99 is no display here, so the 1 expected below must have been written by the call.
  DWORD index = 99;
  EXPECT_EQ(T::GetDisplayDeviceIndexFromDeviceNameWCHAR(&index, u"\\\\.\\DISPLAY2", kDebugger), 0u);
  EXPECT_EQ(index, 1u);
  // Case matters, and a name that is not found is no report.
  EXPECT_EQ(T::GetDisplayDeviceIndexFromDeviceNameWCHAR(&index, u"\\\\.\\display2", kDebugger), 31u);
  // Has to come before the null-pointer call, which does leave a report; output accumulates within
  // a test.
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(T::GetDisplayDeviceIndexFromDeviceNameWCHAR(nullptr, u"x", kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR: pdwDeviceIndex is NULL\n"));
}

TEST_F(DisplayTools, IndexPastTheLastDisplayIsAnErrorOrAWarning) {
  DISPLAY_DEVICEW dd;
  // With displays 0 and 1 present, 2 is the first index past the end.
  EXPECT_EQ(T::GetDisplayDeviceFromDisplayDeviceIndex(&dd, 2, kDebugger), 13u);
  EXPECT_EQ(T::GetDisplayDeviceWIDEFromDisplayDeviceIndex(&dd, 2, kDebugger), 13u);
  EXPECT_EQ(Reports(), (std::vector<std::u16string>{
                           u"CTalenDisplayTools::GetDisplayDeviceFromDisplayDeviceIndex: EnumDisplayDevices Failed\n",
                           u"CTalenDisplayTools::GetDisplayDeviceWIDEFromDisplayDeviceIndex: EnumDisplayDevicesW "
                           u"Failed\n"}));
  // Level setting 2 passes warnings only: the WIDE twin's report is the warning.
  UserTestClearOutputs();
  // Replaces the level 4 that the fixture sets, which lets both reports through as seen above.
  UserTestSetDword(u"SOFTWARE\\Talen", u"TalenError_ErrorOutputLevel", 2);
  T::GetDisplayDeviceFromDisplayDeviceIndex(&dd, 2, kDebugger);
  T::GetDisplayDeviceWIDEFromDisplayDeviceIndex(&dd, 2, kDebugger);
  // Two calls failed since the outputs were cleared, but one report got through. The return code
  // does not depend on the level.
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(T::GetDisplayDeviceFromDisplayDeviceIndex(nullptr, 0, kDebugger), 13u);
}

TEST_F(DisplayTools, StateFlagsAndDeviceContexts) {
  // 7 is neither TRUE nor FALSE, so the checks prove that exactly 1 or 0 is stored, not merely
  // something nonzero.
  BOOL primary = 7, attached = 7;
  EXPECT_EQ(T::GetIfDisplayDeviceIsWindowsPrimary(&primary, 0, kDebugger), 0u);
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(T::GetIfDisplayDeviceIsWindowsPrimary(&primary, 1, kDebugger), 0u);
  EXPECT_EQ(primary, 0);
  EXPECT_EQ(T::GetIfDisplayDeviceIsConnectedToDesktop(&attached, 1, kDebugger), 0u);
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(T::GetIfDisplayDeviceIsConnectedToDesktop(&attached, 5, kDebugger), 13u);

  HDC dc = nullptr;
  ASSERT_EQ(T::CreateDCFromDeviceIndex(&dc, 1, kDebugger), 0u);
  EXPECT_EQ(UserTestDcDevice(dc), u"\\\\.\\DISPLAY2");
  DeleteDC(dc);
  UserTestFailCreateDc(true);
  EXPECT_EQ(T::CreateDCFromDeviceIndex(&dc, 1, kDebugger), 6u);
  // The variable still held the handle deleted above, so null here means the failing call clears
  // its output. A caller is not left with a stale handle.
  EXPECT_EQ(dc, nullptr);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::CreateDCFromDeviceIndex: Failed to CreateDC\n"));
}

// One state of a third display. The width is compared only when the expected result is 0.
struct ModeRow {
  const char* what;
  DWORD flags;
  bool hasCurrent;
  DWORD expected;
  DWORD width;  // of the record that comes back
};

TEST_F(DisplayTools, CurrentModeOfAttachedAndDetachedDisplays) {
  const ModeRow rows[] = {
      {"attached with a mode", 1, true, 0, 1280},
      {"detached: a size-only record", 0, false, 0, 0},
      {"attached without a mode", 1, false, 31, 0},
  };
  for (const auto& row : rows) {
    // Rebuilds the two-display machine for each row, so the display added next lands at index 2
    // every time. Without it the second row would add index 3 and still query index 2.
    SetUp();
    AddDisplay(u"\\\\.\\DISPLAY3", row.flags, u"\\Registry\\Machine\\System\\Video\\{C}\\0000");
    if (row.hasCurrent) UserTestSetMode(2, ENUM_CURRENT_SETTINGS, Mode(1280, 1024));
    DEVMODEW dm;
    // Makes the width nonzero beforehand, so the detached row passes only if the call really
    // writes 0 there and 220 into the size.
    std::memset(&dm, 0x5A, sizeof(dm));
    EXPECT_EQ(T::GetCurrentDevModeFromDisplayDeviceIndex(&dm, 2, ENUM_CURRENT_SETTINGS, kDebugger), row.expected)
        << row.what;
    if (row.expected == 0) {
      EXPECT_EQ(dm.dmSize, 220u) << row.what;
      EXPECT_EQ(dm.dmPelsWidth, row.width) << row.what;
    }
  }
  // The failing row comes last, so no later SetUp follows its report. The text names the function
  // that takes a display record, though the test called the index form: the index form hands the
  // query on.
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::GetCurrentDevModeFromDisplayDevice: EnumDisplaySettings Failed\n"));
}

TEST_F(DisplayTools, ModeNumbersOtherThanCurrentAndRegistryAreRefusedBeforeAnyQuery) {
  DEVMODEW dm{};
  DISPLAY_DEVICEW dd{};
  // 0 and 1 are ordinary positions in a mode list; 0xFFFFFFFD lies just below the registry
  // (0xFFFFFFFE) and current (0xFFFFFFFF) constants, the two values that are accepted.
  for (DWORD mode : {0u, 1u, 0xFFFFFFFDu}) {
    UserTestClearOutputs();
    // Display 9 does not exist: the mode number is refused before the display is looked for.
    EXPECT_EQ(T::GetCurrentDevModeFromDisplayDeviceIndex(&dm, 9, mode, kDebugger), 13u);
    // Compares the whole list, so a second report from a display lookup would fail the test. That
    // is why the outputs are cleared on each turn.
    EXPECT_EQ(Reports(), std::vector<std::u16string>{
                             u"CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex: iModeNum is invalid\n"});
    EXPECT_EQ(T::GetCurrentDevModeWIDEFromDisplayDevice(&dd, &dm, mode, kDebugger), 13u);
    EXPECT_EQ(T::SetupDevModeStructFromDisplayDeviceIndex(&dm, 9, mode, nullptr, nullptr, nullptr, 0, kDebugger), 13u);
  }
  // The mode number is valid this time, so the refusal comes from the null display record, as the
  // report confirms.
  EXPECT_EQ(T::GetCurrentDevModeFromDisplayDevice(nullptr, &dm, ENUM_CURRENT_SETTINGS, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::GetCurrentDevModeFromDisplayDevice: pDD is NULL\n"));
}

TEST_F(DisplayTools, ModeRecordsTakeTheGivenFieldsOnly) {
  DEVMODEW dm{};
  DWORD w = 1600, h = 1200, hz = 75;
  // Starts from the current mode of display 1 and replaces only what has a non-null pointer: width
  // becomes 1600 and rate 75, while the null height leaves 1024.
  ASSERT_EQ(T::SetupDevModeStructFromDisplayDeviceIndex(&dm, 1, ENUM_CURRENT_SETTINGS, &w, nullptr, &hz, 0, kDebugger),
            0u);
  EXPECT_EQ(dm.dmPelsWidth, 1600u);
  EXPECT_EQ(dm.dmPelsHeight, 1024u);
  EXPECT_EQ(dm.dmDisplayFrequency, 75u);
  EXPECT_EQ(dm.dmPosition.x, 1280);
  DWORD fields = dm.dmFields;

  // Drops the current depth to 16 bits, so the 32 found afterwards cannot have been copied from
  // the system's mode.
  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 16));
  ASSERT_EQ(T::SetupDevModeStructFromDisplayDeviceIndexModeRequired(&dm, 1, ENUM_CURRENT_SETTINGS, w, h, hz, kDebugger),
            0u);
  EXPECT_EQ(dm.dmPelsWidth, 1600u);
  EXPECT_EQ(dm.dmPelsHeight, 1200u);
  EXPECT_EQ(dm.dmBitsPerPel, 32u) << "forced to 32 bits";
  EXPECT_EQ(dm.dmFields, fields) << "the system's fields are kept";

  DEVMODEW plain{};
  // A null display record is accepted here, whereas a null mode record is refused below.
  ASSERT_EQ(T::SetupDevModeStruct(nullptr, &plain, ENUM_CURRENT_SETTINGS, nullptr, nullptr, 24, nullptr, 1, -1920, 1,
                                  kDebugger),
            0u);
  EXPECT_EQ(plain.dmBitsPerPel, 24u) << "a given depth wins over the force flag";
  // A display left of the primary has a negative x, so the sign must survive.
  EXPECT_EQ(plain.dmPosition.x, -1920);
  EXPECT_EQ(
      T::SetupDevModeStruct(nullptr, nullptr, ENUM_CURRENT_SETTINGS, nullptr, nullptr, 0, nullptr, 0, 0, 0, kDebugger),
      13u);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::SetupDevModeStruct: pdm is NULL\n"));
}

TEST_F(DisplayTools, SafeModeFallsBackToTheRegistryMode) {
  DEVMODEW dm{};
  // The leading 1 asks for the given x: 800 replaces the current mode's 1280. With 0, further
  // down, the same 800 is ignored.
  ASSERT_EQ(T::SetupSafeModeDevModeStructFromDisplayDeviceIndex(1, &dm, 1, 800, kDebugger), 0u);
  EXPECT_EQ(dm.dmPelsWidth, 800u);
  EXPECT_EQ(dm.dmPelsHeight, 600u);
  EXPECT_EQ(dm.dmBitsPerPel, 32u);
  EXPECT_EQ(dm.dmDisplayFrequency, 60u);
  EXPECT_EQ(dm.dmPosition.x, 800);

  UserTestClearMode(1, ENUM_CURRENT_SETTINGS);
  // Every value differs from the safe mode's 800 x 600, 32 bits, 60 Hz, so each must be
  // overwritten, while x 2000 marks what is carried over from the registry mode.
  UserTestSetMode(1, ENUM_REGISTRY_SETTINGS, Mode(1024, 768, 16, 70, 2000));
  // Wipes the first call's results, which would otherwise satisfy the same checks.
  dm = {};
  ASSERT_EQ(T::SetupSafeModeDevModeStructFromDisplayDeviceIndex(0, &dm, 1, 800, kDebugger), 0u);
  EXPECT_EQ(dm.dmPelsWidth, 800u);
  EXPECT_EQ(dm.dmPelsHeight, 600u);
  EXPECT_EQ(dm.dmBitsPerPel, 32u);
  EXPECT_EQ(dm.dmDisplayFrequency, 60u);
  EXPECT_EQ(dm.dmPosition.x, 2000) << "the registry mode's other fields, no x asked for";

  // With the current mode already cleared, neither source is left and the call gives 31.
  UserTestClearMode(1, ENUM_REGISTRY_SETTINGS);
  EXPECT_EQ(T::SetupSafeModeDevModeStructFromDisplayDeviceIndex(0, &dm, 1, 0, kDebugger), 31u);
  EXPECT_TRUE(
      Reported(u"MODEHELPER: CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex: "
               u"CTalenDisplayTools::SetupSafeModeDevModeStruct Failed\n"));
  EXPECT_EQ(T::SetupSafeModeDevModeStructFromDisplayDeviceIndex(0, nullptr, 1, 0, kDebugger), 13u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex: wdmModeToSet is NULL\n"));
}

TEST_F(DisplayTools, ModeListRefreshWalksTheRawModes) {
  UserTestSetRawModes(0, {Mode(640, 480), Mode(800, 600), Mode(1280, 1024)});
  EXPECT_EQ(T::RefreshModeListFromDeviceIndex(0, kDebugger), 0u);
  EXPECT_EQ(UserTestRawModeReads(), 4u) << "three modes and the read that ends the walk";
  // Display 1 was given no raw modes, so a walk that finds nothing is a failure, though a silent
  // one.
  EXPECT_EQ(T::RefreshModeListFromDeviceIndex(1, kDebugger), 31u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(DisplayTools, CurrentModeIsWrittenToTheRegistryOnly) {
  // The registry mode is still the fixture's 1280 x 1024, so the stored height of 1200 checked at
  // the end proves the copy.
  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, Mode(1600, 1200, 32, 60, 1280));
  ASSERT_EQ(T::UpdateWindowsRegistryWithNewMode(1, kDebugger), 0u);
  auto changes = UserTestDisplayChanges();
  // Stops the test here if nothing was recorded, since the lines below index the first entry.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device, u"\\\\.\\DISPLAY2");
  EXPECT_EQ(changes[0].flags, 0x10000001u);
  ASSERT_TRUE(changes[0].hasMode);
  EXPECT_EQ(changes[0].mode.dmPelsWidth, 1600u);
  DEVMODEW stored{};
  ASSERT_TRUE(UserTestGetMode(1, ENUM_REGISTRY_SETTINGS, &stored));
  EXPECT_EQ(stored.dmPelsHeight, 1200u);

  // A failed change returns the system's error code, here 5. When that code is 0, which would read
  // as success, 31 is returned instead.
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 5);
  EXPECT_EQ(T::UpdateWindowsRegistryWithNewMode(1, kDebugger), 5u);
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
  EXPECT_EQ(T::UpdateWindowsRegistryWithNewMode(1, kDebugger), 31u);
  EXPECT_TRUE(Reports().empty());
}

// One Windows version and its outcome. A null report means that no output at all is expected, not
// just that the text is unchecked.
struct KeyRow {
  DWORD platform, major, minor;
  BYTE product;
  DWORD expected;
  const char16_t* report;  // the key operation's own, or none
};

// The primary-display operations report as the rest of the class does: no module prefix.
TEST_F(DisplayTools, PrimaryDisplayFailuresNameTheOperationWithoutModulePrefix) {
  DEVMODEW mode{};
  DWORD index = 0;
  EXPECT_EQ(T::SetPrimaryDisplayWIDE(nullptr, 1, kDebugger), 13u);
  EXPECT_EQ(T::ResetPrimaryDisplay(1, nullptr, kDebugger), 13u);
  EXPECT_EQ(T::SaveCurrentPrimaryDisplayWIDE(&mode, nullptr, kDebugger), 13u);
  // Leaves both displays attached but takes the primary flag from each, so the search for a
  // primary finds none.
  for (DWORD d = 0; d < 2; ++d) UserTestSetDisplayState(d, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_EQ(T::SaveCurrentPrimaryDisplay(&mode, &index, kDebugger), 31u);
  EXPECT_EQ(Reports(), (std::vector<std::u16string>{
                           u"CTalenDisplayTools::SetPrimaryDisplayWIDE: pwDM is NULL\n",
                           u"CTalenDisplayTools::ResetPrimaryDisplay: pwDM is NULL\n",
                           u"CTalenDisplayTools::SaveCurrentPrimaryDisplayWIDE: pulIndexPrimary is NULL\n",
                           u"CTalenDisplayTools::SaveCurrentPrimaryDisplay: Unable to Find Primary Display\n"}));
}

TEST_F(DisplayTools, DeviceRegistryKeyByOperatingSystem) {
  const KeyRow rows[] = {
      {VER_PLATFORM_WIN32_NT, 5, 1, VER_NT_WORKSTATION, 0, nullptr},   // XP
      {VER_PLATFORM_WIN32_NT, 6, 0, VER_NT_WORKSTATION, 0, nullptr},   // Vista
      {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION, 0, nullptr},   // 7
      {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_SERVER, 0, nullptr},        // Server 2008 R2, as Windows 7
      {VER_PLATFORM_WIN32_NT, 5, 0, VER_NT_WORKSTATION, 31, nullptr},  // 2000: no key, no report
      {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 31,
       u"CTalenDisplayTools::GetDeviceRegistryKey: Unknown OS or older then Windows 2000\n"},
      {VER_PLATFORM_WIN32_NT, 6, 2, VER_NT_WORKSTATION, 31,
       u"CTalenDisplayTools::GetDeviceRegistryKey: GetOSVersion Failed\n"},
  };
  for (const auto& row : rows) {
    UserTestClearOutputs();
    UserTestSetOsPlatform(row.platform);
    UserTestSetOsVersion(row.major, row.minor, row.product);
    // A marker that is never dereferenced; a failing call must leave it alone, while the length
    // goes from -1 to 0.
    PWSTR key = reinterpret_cast<PWSTR>(0x1234);
    LONG length = -1;
    EXPECT_EQ(T::GetDeviceRegistryKey(&key, 1, &length, kDebugger), row.expected) << row.major << "." << row.minor;
    if (row.report)
      EXPECT_TRUE(Reported(row.report)) << row.major << "." << row.minor;
    else
      EXPECT_TRUE(Reports().empty()) << row.major << "." << row.minor;
    if (row.expected != 0) {
      EXPECT_EQ(key, reinterpret_cast<PWSTR>(0x1234)) << "the pointer is untouched";
      EXPECT_EQ(length, 0);
      // Skips the LocalFree below, since the marker is not an allocation.
      continue;
    }
    EXPECT_EQ(std::u16string(key), mhtest::DeviceKey(1));
    // The length counts characters without the terminator.
    EXPECT_EQ(length, static_cast<LONG>(mhtest::DeviceKey(1).size()));
    // The caller owns the returned string and frees it with LocalFree.
    LocalFree(key);
  }
}

TEST_F(DisplayTools, DeviceRegistryKeyOnlyFromAMachineKey) {
  AddDisplay(u"\\\\.\\DISPLAY3", 1, u"\\Registry\\User\\Video\\{C}\\0000");
  // Only the prefix with nothing after it, which is refused like a key from another root.
  AddDisplay(u"\\\\.\\DISPLAY4", 1, u"\\Registry\\Machine\\");
  // The upper-case prefix still matches. It is replaced by HKEY_LOCAL_MACHINE and the rest is kept
  // as written.
  AddDisplay(u"\\\\.\\DISPLAY5", 1, u"\\REGISTRY\\MACHINE\\System\\Video\\{E}\\0000");
  PWSTR key = nullptr;
  LONG length = 0;
  EXPECT_EQ(T::GetDeviceRegistryKey(&key, 2, &length, kDebugger), 31u);
  EXPECT_EQ(T::GetDeviceRegistryKey(&key, 3, &length, kDebugger), 31u);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::GetDeviceRegistryKey: DeviceKey is not under \\Registry\\Machine\\\n"));
  ASSERT_EQ(T::GetDeviceRegistryKey(&key, 4, &length, kDebugger), 0u);
  EXPECT_EQ(std::u16string(key), u"HKEY_LOCAL_MACHINE\\System\\Video\\{E}\\0000");
  LocalFree(key);
  // The three added displays take indexes 2 to 4, so 5 is the first that does not exist.
  EXPECT_EQ(T::GetDeviceRegistryKey(&key, 5, &length, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::GetDeviceRegistryKey: EnumDisplayDevices Failed invalid devnum\n"));
  EXPECT_EQ(T::GetDeviceRegistryKey(&key, 0, nullptr, kDebugger), 13u);
  EXPECT_EQ(T::GetDeviceRegistryKey(nullptr, 0, &length, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenDisplayTools::GetDeviceRegistryKey: pptcDeviceKey is NULL\n"));
}
}  // namespace
