// Shortcuts and the start-menu shortcut of monarrange.
#include <gtest/gtest.h>

#include "installkit/installkit.h"
#include "user/user_test.h"

namespace {
const std::u16string kFolder = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Talen Medical";
const std::u16string kLink = kFolder + u"\\monarrange.lnk";

// Runs each test against a fresh machine and checks afterwards that the shortcut code has balanced
// its use of COM.
class Links : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  void TearDown() override {
    EXPECT_EQ(UserTestLiveComObjects(), 0u);
    // The depth is signed, so both a missing and a surplus uninitialize call would show up here.
    EXPECT_EQ(UserTestComInitDepth(), 0);
  }
};

TEST_F(Links, MonarrangeLinkOnceAndElevatedFromVista) {
  for (bool vista : {true, false}) {
    // Each pass needs its own machine: the link and the save count of the first pass would
    // otherwise make the second one find its shortcut already there.
    UserTestReset();
    if (!vista) UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);
    EXPECT_EQ(AddMonarrangeToRun(0), 0u);
    // The second call succeeds as well but finds the link in place, which is why the save count
    // below stays at 1.
    EXPECT_EQ(AddMonarrangeToRun(0), 0u);
    EXPECT_EQ(UserTestShellLinkSaves(), 1u);
    UserShellLink l;
    ASSERT_TRUE(UserTestShellLink(kLink, &l));
    EXPECT_EQ(l.target, u"C:\\Windows\\system32\\monarrange.exe");
    EXPECT_EQ(l.arguments, u"-initialize");
    EXPECT_EQ(l.workingDirectory, u"C:\\Windows\\system32");
    EXPECT_EQ(l.description, u"Update your Talen Plug and Play Helper Service configuration");
    EXPECT_EQ(l.parts, 1u | 2u | 8u);
    // Only the elevation bit is compared, so other data flags on the link do not matter here.
    EXPECT_EQ(l.dataFlags & SLDF_RUNAS_USER, vista ? SLDF_RUNAS_USER : 0u) << vista;
  }
  // Works on the link left by the last loop pass. The first removal takes the link and its folder;
  // the second finds nothing and answers FALSE.
  EXPECT_TRUE(RemoveMonarrangeFromRun());
  EXPECT_FALSE(UserTestShellLink(kLink, nullptr));
  EXPECT_FALSE(UserTestFolderExists(kFolder));
  EXPECT_FALSE(RemoveMonarrangeFromRun());
}

TEST_F(Links, OtherLinksGetExactlyTheirPartsAndNeverElevation) {
  const std::u16string path = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\tool.lnk";
  ShellLinkRecord r{};
  r.target = u"C:\\tool.exe";
  r.flags = 4 | 0x20;
  // The bit for the description is not in flags, so this text must not reach the link; the empty
  // description below checks that.
  r.description = u"ignored";
  r.iconPath = u"C:\\tool.ico";
  r.iconIndex = 3;
  r.showCommand = 7;
  EXPECT_EQ(Shell_CreateLink(path.c_str(), &r), S_OK);
  UserShellLink l;
  ASSERT_TRUE(UserTestShellLink(path, &l));
  EXPECT_EQ(l.target, u"C:\\tool.exe");
  EXPECT_EQ(l.parts, 4u | 0x20u);
  EXPECT_EQ(l.description, u"");
  EXPECT_EQ(l.iconPath, u"C:\\tool.ico");
  EXPECT_EQ(l.iconIndex, 3);
  EXPECT_EQ(l.showCommand, 7);
  // This runs on the model's default system, the one on which the monarrange link above does get
  // the elevation flag.
  EXPECT_EQ(l.dataFlags, 0u);
  // A missing link path or record writes nothing; a folder that does not exist fails the save.
  EXPECT_LT(Shell_CreateLink(nullptr, &r), 0);
  // Failure codes of type HRESULT are negative, so these checks accept whichever error the call
  // picks.
  EXPECT_LT(Shell_CreateLink(u"", &r), 0);
  EXPECT_LT(Shell_CreateLink(path.c_str(), nullptr), 0);
  EXPECT_LT(Shell_CreateLink(u"C:\\nowhere\\x.lnk", &r), 0);
  // Still the one save from the valid call at the top; none of the rejected calls added to it.
  EXPECT_EQ(UserTestShellLinkSaves(), 1u);
}
}  // namespace
