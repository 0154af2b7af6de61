// The program's pass in this process: the hidden window and its class, the shell wait, the preference
// mask and the messages from the string table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monarrange/monarrange.h"
#include "monarrange/progress.h"
#include "sim/medpanel.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
// These tests call the program's own functions directly against a simulated system whose windows,
// tray, registry and event log can be read back afterwards. The fixture resets that system before
// a test and checks for leaked keys and device contexts after it. One test takes WinMain through a
// full pass and compares all reports in order; the others call the shell wait, the preference mask
// change and the message display on their own. Tests that loop over cases reset the system again
// for each one, so their settings have to be repeated inside the loop.
const std::u16string kDesktopKey = u"HKEY_CURRENT_USER\\Control Panel\\Desktop";

class Monarrange : public ::testing::Test {
 protected:
  // The resets come first because the virtual clock and the report level are settings of the
  // simulated system, and a later reset would put them at risk.
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", 3);  // every level
  }
  void TearDown() override {
    // The program's state goes first, so that handles it still holds are not counted as leaks
    // below. One test has already released it by then, so a second release has to be harmless.
    ReleaseMonarrangeState();
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
  }
  // Only the first string of an event is taken, and events without strings are skipped, so an
  // index here need not match the index in the event log.
  static std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& e : UserTestEventLog())
      if (!e.strings.empty()) out.push_back(Narrow(e.strings[0]));
    return out;
  }
  // The whole text must be equal; a report that merely contains it does not count.
  static bool reported(const std::string& text) {
    for (const auto& r : reports())
      if (r == text) return true;
    return false;
  }
};

TEST_F(Monarrange, RunRegistersAndHidesItsWindowAndWaitsForTheShell) {
  UserTestSetOsVersion(6, 1, VER_NT_WORKSTATION);
  // WinMain gets a null command line argument below, so the switch can reach it only through the
  // process command line set here.
  UserTestSetCommandLine(u"C:\\Windows\\system32\\monarrange.exe -initialize");
  // An arbitrary value that is never dereferenced here; it only has to come back unchanged in the
  // window class.
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(0x400000);
  EXPECT_EQ(WinMain(instance, nullptr, nullptr, SW_SHOWDEFAULT), 0);

  auto classes = UserTestWindowClasses();
  ASSERT_EQ(classes.size(), 1u);
  const UserWindowClass& c = classes[0];
  EXPECT_EQ(Narrow(c.name), "monarrange");
  EXPECT_EQ(c.style, 0u);
  EXPECT_EQ(c.proc, &HiddenWindowProc);
  EXPECT_EQ(c.classExtra + c.windowExtra, 0);
  EXPECT_EQ(c.instance, instance);
  EXPECT_EQ(c.icon, nullptr);
  EXPECT_EQ(c.smallIcon, nullptr);
  EXPECT_TRUE(c.arrowCursor);
  EXPECT_FALSE(c.menu);
  EXPECT_EQ(c.brushColour, 0x808080u);

  std::vector<UserWindowInfo> windows;
  for (const auto& w : UserTestWindows())
    if (w.className != u"#32770") windows.push_back(w);  // the progress dialog has its own tests
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(Narrow(windows[0].title), "Talen PnP Monitor Installation");
  EXPECT_EQ(windows[0].style, 0x80000020u);
  EXPECT_EQ(windows[0].x + windows[0].y, 0);
  EXPECT_EQ(windows[0].width, 100);
  EXPECT_EQ(windows[0].height, 100);
  EXPECT_FALSE(windows[0].visible);
  EXPECT_EQ(UserTestLastThreadPriority(), THREAD_PRIORITY_HIGHEST);

  // One add and one delete in that order mean the first try succeeded and the trial icon was taken
  // away again.
  auto tray = UserTestTrayCalls();
  ASSERT_EQ(tray.size(), 2u);
  EXPECT_EQ(tray[0].message, NIM_ADD);
  EXPECT_EQ(tray[1].message, NIM_DELETE);
  EXPECT_EQ(tray[0].size, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(UserTestTrayIcons(), 0u);

  const std::vector<std::string> expected = {"monarrange::WinMain started",
                                             "monarrange::WinMain Parsing command line",
                                             "Attaching all displays to desktop",
                                             "InstallNeeded about to probe display devices...",
                                             "No need to install monitor INFs -- all displays are up to date.",
                                             "Now setting default mode on enabled displays...",
                                             "monarrange - RearrangeMonitorsOnDesktop",
                                             // no display at all: the arrangement has nothing to place
                                             "Attaching and identifying displays...",
                                             "PairHeadsInList failed: 3D Talen list may be empty.",
                                             "PairHeadsInList failed: non-Talen list may be empty.",
                                             "PairHeadsInList failed: non-3D Talen list may be empty.",
                                             "Unknown list type encountered  No primary display could be set.",
                                             "finished!"};
  // The vectors are compared whole, so an extra, lost or swapped report fails the test, down to
  // the double space in the list type message.
  EXPECT_EQ(reports(), expected);
  EXPECT_TRUE(UserTestMessageBoxes().empty());

  // The window ends with the state; its procedure posts the quit message.
  ReleaseMonarrangeState();
  // No class is filtered out here, so a progress dialog must be gone as well as the hidden window.
  for (const auto& w : UserTestWindows()) EXPECT_TRUE(w.destroyed) << Narrow(w.className);
  EXPECT_EQ(UserTestQuitPosts(), 1u);
}

// The shell refuses `refusals` adds: each try waits a second first; after five refusals the wait gives up.
TEST_F(Monarrange, ShellWaitTriesFiveTimesASecondApart) {
  struct Case {
    unsigned refusals;
    BOOL result;
    unsigned adds;
  };
  // With 3 refusals the fourth add succeeds, giving 4 adds and about 4000 ms. With 5 refusals the
  // fifth add is the last one tried, so the result is FALSE after about 5000 ms.
  for (Case c : {Case{0, TRUE, 1}, Case{3, TRUE, 4}, Case{5, FALSE, 5}}) {
    SCOPED_TRACE(c.refusals);
    UserTestReset();
    UserTestSetVirtualTime(true);
    UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", 3);
    // The wait needs an existing window to own the icon, so one is added for this thread and then
    // found by its class.
    UserTestAddWindow({u"monarrange", u"", false, GetCurrentThreadId()});
    HWND window = FindWindowExW(nullptr, nullptr, u"monarrange", nullptr);
    UserTestSetTrayRefusals(c.refusals);
    DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSystemToBeReady(window), c.result);
    // Unsigned subtraction gives the right span even if the tick count wraps between the two
    // readings.
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 1000 * c.adds);
    // The 100 ms of slack is less than one wait, so an additional second after the last try would
    // be caught.
    EXPECT_LT(elapsed, 1000 * c.adds + 100);
    unsigned adds = 0, deletes = 0;
    for (const auto& t : UserTestTrayCalls()) {
      EXPECT_EQ(t.window, window);
      (t.message == NIM_ADD ? adds : deletes)++;
    }
    EXPECT_EQ(adds, c.adds);
    // An icon that was never added must not be removed, so a failed wait makes no delete call.
    EXPECT_EQ(deletes, c.result ? 1u : 0u);
    EXPECT_EQ(reported("WaitForSystemToBeReady: Failed to add icon -- desktop may not be ready."), !c.result);
    EXPECT_TRUE(UserTestMessageBoxes().empty());
  }
}

TEST_F(Monarrange, IconThatCannotBeRemovedIsReportedAndTheShellCountsAsReady) {
  UserTestAddWindow({u"monarrange", u"", false, GetCurrentThreadId()});
  // Only the removal fails; the add has worked by then, and that alone decides the TRUE result.
  UserTestFailTrayDelete(true);
  EXPECT_TRUE(WaitForSystemToBeReady(FindWindowExW(nullptr, nullptr, u"monarrange", nullptr)));
  EXPECT_TRUE(reported("WaitForSystemToBeReady: Failed to remove system icon in tray"));
}

// Byte 1's two known values are changed; bit 0x04 of byte 2 is always cleared; the size read is kept.
TEST_F(Monarrange, PreferenceMaskOnABoardOfTypeTwo) {
  struct Case {
    std::vector<BYTE> mask, written;
    BOOL result;
  };
  // In the first two rows byte 1 loses the bits 0x16: 62 is 0x3E and becomes 0x28, 30 is 0x1E and
  // becomes 0x08. The third row's 0x12 has some of those bits and keeps them, so the change is
  // tied to the two values. That row also shows that the result reports the change of byte 1 only:
  // byte 2 is still written, from 0x07 to 0x03, yet the result is 0.
  const Case cases[] = {
      {{0x9E, 62, 0x07, 0x80, 0x12, 0, 0, 0}, {0x9E, 40, 0x03, 0x80, 0x12, 0, 0, 0}, 1},
      {{0x9E, 30, 0x05, 0x80}, {0x9E, 8, 0x01, 0x80}, 1},
      {{0x9E, 0x12, 0x07, 0x80, 0x10, 0, 0, 0}, {0x9E, 0x12, 0x03, 0x80, 0x10, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    UserTestReset();
    userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}");
    MedpanelTestSetBoardType(2);
    UserTestSetValue(kDesktopKey, u"UserPreferencesMask", REG_BINARY, c.mask);
    EXPECT_EQ(AdjustUserPreferencesMask(nullptr, nullptr), c.result);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(UserTestGetValue(kDesktopKey, u"UserPreferencesMask", &type, &data));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, c.written);
  }
}

TEST_F(Monarrange, PreferenceMaskUntouchedWithoutABoardOfTypeTwo) {
  // Both byte 1 and byte 2 hold values that would be changed on a matching board, so an unchanged
  // mask shows that the board check stopped the work.
  const std::vector<BYTE> mask = {0x9E, 62, 0x07, 0x80};
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    UserTestReset();
    // The board type is kept apart from the rest of the simulated system, so it is reset too and
    // no type set by an earlier test or variant carries over.
    MedpanelTestReset();
    userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}");
    if (variant == 0) MedpanelTestSetBoardType(6);
    if (variant == 1) UserTestHideLibrary("medpanel", true);
    if (variant == 2) {  // the board of type 2 is not attached
      MedpanelTestSetBoardType(2);
      // Both heads are cleared, because one attached head would leave the board in use.
      UserTestSetDisplayState(0, 0);
      UserTestSetDisplayState(1, 0);
    }
    UserTestSetValue(kDesktopKey, u"UserPreferencesMask", REG_BINARY, mask);
    EXPECT_EQ(AdjustUserPreferencesMask(nullptr, nullptr), 0);
    std::vector<BYTE> data;
    ASSERT_TRUE(UserTestGetValue(kDesktopKey, u"UserPreferencesMask", nullptr, &data));
    EXPECT_EQ(data, mask);
  }
}

TEST_F(Monarrange, ResourceMessagesAndTheirFallbacks) {
  ShowResourceMessage(nullptr, kStringIncompatibleOs, kStringPleaseNote, nullptr, MB_ICONINFORMATION);
  // No string has the number 42, so the text falls back to one that names the number, and the
  // extra text still follows it.
  ShowResourceMessage(nullptr, 42, kStringError, u" (extra)", MB_ICONERROR);
  // Here the caption is the one not found; its fallback is a fixed text without the number, and
  // the message text is unaffected.
  ShowResourceMessage(nullptr, kStringDriverInfoError, 77, nullptr, MB_OK);
  auto boxes = UserTestMessageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(Narrow(boxes[0].text), "This program is not compatible with your operating system.");
  EXPECT_EQ(Narrow(boxes[0].caption), "PLEASE NOTE:");
  EXPECT_EQ(boxes[0].type, MB_ICONINFORMATION);
  EXPECT_EQ(Narrow(boxes[1].text), "**Message #42\n (extra)");
  EXPECT_EQ(Narrow(boxes[1].caption), "ERROR:");
  EXPECT_EQ(Narrow(boxes[2].text), "Error building driver info.");
  EXPECT_EQ(Narrow(boxes[2].caption), "**String Resource Not Available");
}
}  // namespace
