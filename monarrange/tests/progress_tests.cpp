// The progress dialog on its own thread and the reboot warning.
#include <gtest/gtest.h>

#include <string>

#include "monarrange/monarrange.h"
#include "edid_builder.h"
#include "monarrange/progress.h"
#include "sim/medpanel.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
// Exercises the progress window and the reboot question against simulated dialogs, threads and
// restarts. Creating the window starts a thread that owns the dialog; texts and steps then reach
// it as sent messages, and closing ends dialog and thread together. One test goes through WinMain
// to see how far a whole run moves the bar. Closing belongs in the teardown ahead of the heap and
// thread counts, and it must tolerate a window that is already closed or was never created.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    UserTestSetVirtualTime(true);
  }
  void TearDown() override {
    CloseProgressWindow();
    ReleaseMonarrangeState();
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestLiveHeapBlocks(), 0u);
    EXPECT_EQ(UserTestLiveThreads(), 0u);
  }
  static std::u16string itemText(const UserDialog& d, int item) {
    for (const auto& t : d.texts)
      if (t.first == item) return t.second;
    // Differs from an empty text, so an item that was never set cannot pass for a cleared one.
    return u"<unset>";
  }
  static UserProgressBar bar(const UserDialog& d) {
    for (const auto& b : d.bars)
      if (b.first == 1006) return b.second;
    // Stands for a dialog without the bar; -1 is outside the range a real position can take.
    return UserProgressBar{-1, -1, -1, -1};
  }
};

TEST_F(Progress, DialogRunsOnItsOwnThreadAndTakesTheMessages) {
  HWND window = CreateProgressWindow(reinterpret_cast<HINSTANCE>(0x400000));
  ASSERT_NE(window, nullptr);
  // A copy of the records at this moment, which is why it is fetched again after the messages and
  // after the close.
  auto dialogs = UserTestDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].templateId, 114);
  EXPECT_FALSE(dialogs[0].modal);
  EXPECT_EQ(dialogs[0].owner, nullptr);
  EXPECT_TRUE(dialogs[0].visible);
  EXPECT_EQ(dialogs[0].x, 0);
  EXPECT_EQ(dialogs[0].y, 0);
  EXPECT_EQ(UserTestLiveThreads(), 1u);
  // Proves that the caller does not own the window, so it need not pump messages for it.
  EXPECT_NE(UserTestWindows()[0].threadId, GetCurrentThreadId());
  // The template's texts stand before the program sets any.
  EXPECT_EQ(Narrow(itemText(dialogs[0], 1007)), "Current status:");
  EXPECT_EQ(Narrow(itemText(dialogs[0], 1008)), "Initializing");
  EXPECT_EQ(Narrow(itemText(dialogs[0], -1)), "Please wait while we set up your Talen display system.");
  EXPECT_EQ(Narrow(dialogs[0].caption), "");

  // A sent message returns after the dialog's thread has handled it, so the results can be read
  // without waiting.
  SendMessageW(window, kProgressStatus, 0, reinterpret_cast<LPARAM>(u"Initializing..."));
  SendMessageW(window, kProgressLabel, 0, reinterpret_cast<LPARAM>(u"Now:"));
  for (int i = 0; i < 3; ++i) SendMessageW(window, kProgressStep, 0, 0);
  dialogs = UserTestDialogs();
  EXPECT_EQ(Narrow(itemText(dialogs[0], 1008)), "Initializing...");
  EXPECT_EQ(Narrow(itemText(dialogs[0], 1007)), "Now:");
  UserProgressBar b = bar(dialogs[0]);
  EXPECT_EQ(b.low, 0);
  EXPECT_EQ(b.high, 100);
  EXPECT_EQ(b.step, 20);
  // 3 steps of 20.
  EXPECT_EQ(b.position, 60);

  CloseProgressWindow();
  dialogs = UserTestDialogs();
  EXPECT_TRUE(dialogs[0].destroyed);
  // The close travels as a message because Windows lets a window be destroyed only by the thread
  // that created it.
  EXPECT_EQ(dialogs[0].messages.back(), kProgressClose);
  // The thread is gone by the time the close returns, so the caller may release shared state
  // straight away.
  EXPECT_EQ(UserTestLiveThreads(), 0u);
  EXPECT_TRUE(UserTestMessageBoxes().empty());
}

TEST_F(Progress, NoWindowWithinTwoSecondsGivesTheBoxAndANullHandle) {
  UserTestFailDialogs(true);
  DWORD start = GetTickCount();
  EXPECT_EQ(CreateProgressWindow(nullptr), nullptr);
  // The wait for the window is bounded; virtual time lets the two seconds pass without a real
  // delay.
  EXPECT_GE(GetTickCount() - start, 2000u);
  auto boxes = UserTestMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(Narrow(boxes[0].text), "Couldn't create progress window thread");
  EXPECT_EQ(Narrow(boxes[0].caption), "Error");
  EXPECT_EQ(boxes[0].type, MB_ICONERROR);
  // Later sends to the null handle do nothing; the close only frees the record.
  EXPECT_EQ(SendMessageW(nullptr, kProgressStep, 0, 0), 0);
  CloseProgressWindow();
  EXPECT_TRUE(UserTestDialogs().empty());
}

// Two steps in the main road, a third when the monitor INF is installed: 40 or 60 of 100 at the end.
TEST_F(Progress, ARunStepsTheBarAtMostThreeTimes) {
  for (bool install : {false, true}) {
    SCOPED_TRACE(install);
    ReleaseMonarrangeState();
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestRefusePlainNames(true);
    // WinMain gets null arguments below, so the switch has to come from the process command line.
    UserTestSetCommandLine(u"monarrange.exe -initialize");
    userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}", 1);
    UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {1280, 1024, 32, 60, 0, 0});
    // The sole difference between the two runs: a text without the maker's name makes the INF
    // installation necessary.
    UserTestAddMonitor(0, install ? u"Generic PnP Monitor" : u"Talen Panel");
    edidtest::BaseBlock b;
    b.manufacturer = "QDV";
    MedpanelTestSetEdid(edidtest::Build(b));
    // Offered in both runs, so the missing update in the first comes from the decision and not
    // from a lack of devices.
    UserTestAddMonitorDevice({u"MONITOR\\QDV1234"}, {UserDriverOffer{u"Talen Monitor", u"C:\\Windows\\system32\\quenbymonitors.inf"}});
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, SW_SHOWDEFAULT), 0);
    auto dialogs = UserTestDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].destroyed);
    // Two steps of 20 give 40, and the installation adds the third.
    EXPECT_EQ(bar(dialogs[0]).position, install ? 60 : 40);
    EXPECT_EQ(Narrow(itemText(dialogs[0], 1008)), "Verify default display modes...");
    EXPECT_EQ(UserTestDriverUpdates().size(), install ? 1u : 0u);
    // Every step loads its libraries by full path.
    for (const auto& name : UserTestLoadRequests()) EXPECT_NE(name.find_first_of("\\/"), std::string::npos) << name;
    // The loop above would also pass on an empty list; this makes sure there was something to
    // check.
    EXPECT_GT(UserTestLoadRequests().size(), 5u);
  }
}

TEST_F(Progress, RebootWarningButtons) {
  // "No" ends the dialog with 0 and nothing restarts.
  UserTestSetDialogButtons({7});
  HWND owner = reinterpret_cast<HWND>(0x1234);
  EXPECT_EQ(ShowRebootWarning(nullptr, owner), 0);
  EXPECT_TRUE(UserTestRestarts().exitFlags.empty());

  // "Yes (reboot)" forces a restart and leaves the dialog open; "No" is still there to be pressed.
  UserTestSetDialogButtons({6, 7});
  EXPECT_EQ(ShowRebootWarning(nullptr, owner), 0);
  UserRestarts r = UserTestRestarts();
  ASSERT_EQ(r.exitFlags.size(), 1u);
  EXPECT_EQ(r.exitFlags[0], EWX_REBOOT | EWX_FORCE);
  // Windows refuses a restart to a process that has not enabled this privilege.
  EXPECT_TRUE(r.shutdownPrivilege);
  auto dialogs = UserTestDialogs();
  // The dialog of the first call is still on record, so the second one is at index 1.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].templateId, 106);
  EXPECT_EQ(dialogs[1].owner, owner);
  EXPECT_TRUE(dialogs[1].modal);
  // Had the first button closed the dialog, the second press would not be recorded.
  EXPECT_EQ(dialogs[1].pressed, (std::vector<int>{6, 7}));
  EXPECT_EQ(Narrow(dialogs[1].caption), "monarrange Warning");
  EXPECT_EQ(Narrow(itemText(dialogs[1], 6)), "Yes (reboot)");
  EXPECT_EQ(Narrow(itemText(dialogs[1], 7)), "No");
  // The warning is spread over several static texts that share the id -1, so they are joined in
  // template order and compared letter for letter.
  std::string warning;
  for (const auto& t : dialogs[1].texts)
    if (t.first == -1) warning += Narrow(t.second);
  EXPECT_EQ(warning,
            "At least one of the talen displays that is currently active on the desktop may not be in the same "
            "orientaton.  Please reboot thesystem to allow the monarrange application to automatically change the "
            "display mode to match the current display orientation.  Before doing so, please check to make sure that "
            "both displays attached to the same graphics board are positioned in the same orientaton.");
  EXPECT_TRUE(UserTestMessageBoxes().empty());
}
}  // namespace
