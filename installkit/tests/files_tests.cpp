// File existence, versions and the upgrade check; program launch.
#include <gtest/gtest.h>

#include "installkit/installkit.h"
#include "user/user_test.h"

namespace {
// Packs four numbers with the most significant first, so versions compare as plain integers:
// version(1, 2) is greater than version(1, 1). The casts must come before the shifts, because a
// WORD is promoted to int, which is too narrow for a shift by 32 or 48.
constexpr ULONGLONG version(WORD a, WORD b, WORD c = 0, WORD d = 0) {
  return (static_cast<ULONGLONG>(a) << 48) | (static_cast<ULONGLONG>(b) << 32) | (static_cast<ULONGLONG>(c) << 16) | d;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  void TearDown() override { EXPECT_EQ(UserTestOpenFileHandles(), 0u); }
};

TEST_F(Files, ExistenceAndVersions) {
  UserTestAddFile(u"C:\\Windows\\system32\\accel3d.dll", version(1, 2, 3, 4));
  UserTestAddFile(u"C:\\Windows\\system32\\plain.dll");
  // The last argument leaves out the translation table. The version 1.0 is there but cannot be
  // looked up, so the result is 0, as for a file with no version at all.
  UserTestAddFile(u"C:\\Windows\\system32\\notrans.dll", version(1, 0), false);
  EXPECT_TRUE(FileExists(u"C:\\Windows\\system32", u"ACCEL3D.dll"));
  EXPECT_TRUE(FileExists(nullptr, u"C:\\Windows\\system32\\plain.dll"));
  EXPECT_FALSE(FileExists(u"C:\\Windows\\system32", nullptr));
  EXPECT_FALSE(FileExists(u"C:\\Windows", u"accel3d.dll"));
  // The joined path would have 250 + 1 + 11 = 262 characters, so it is refused before any lookup.
  EXPECT_FALSE(FileExists(std::u16string(250, u'a').c_str(), u"accel3d.dll"));  // over 260 characters

  EXPECT_EQ(GetFileVersion(u"C:\\Windows\\system32", u"accel3d.dll"), version(1, 2, 3, 4));
  // Either argument may carry the full path when the other is null, and only both being null
  // leaves nothing to open.
  EXPECT_EQ(GetFileVersion(u"C:\\Windows\\system32\\accel3d.dll", nullptr), version(1, 2, 3, 4));
  EXPECT_EQ(GetFileVersion(nullptr, nullptr), 0u);
  EXPECT_EQ(GetFileVersion(nullptr, u"C:\\Windows\\system32\\notrans.dll"), 0u);
  EXPECT_EQ(GetFileVersion(nullptr, u"C:\\Windows\\system32\\plain.dll"), 0u);
  EXPECT_EQ(GetFileVersion(nullptr, u"C:\\missing.dll"), 0u);
  // A result of 0 covers several cases. The last error tells a missing file apart: 2 is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), 2u);
}

TEST_F(Files, UpgradeCheck) {
  UserTestAddFile(u"C:\\Windows\\system32\\a.dll", version(1, 2));
  UserTestAddFile(u"D:\\New\\a.dll", version(1, 1));
  UserTestAddFile(u"D:\\New\\b.dll", version(2, 0));
  UserTestAddFile(u"D:\\New\\c.dll");  // no version
  // Stored without a folder, so that only the rows with "." or an empty folder can find it.
  UserTestAddFile(u"b.dll", version(3, 0));
  // The upper half of version(1, 1): major 1 in the high word, minor 1 in the low. It equals the
  // version of the new a.dll and turns the answer from 1 to 0, while 0x00010000, version 1.0, does
  // not match and leaves it at 1.
  const DWORD hi11 = 0x00010001;
  const struct {
    const char16_t* file;
    const char16_t* installed;
    DWORD low, high;
    DWORD want;
  } rows[] = {
      {u"a.dll", u"C:\\Windows\\system32", 0, 0, 1},     // installed 1.2 is above new 1.1
      {u"a.dll", u"C:\\Windows\\system32", 0, hi11, 0},  // ... but the new one is the expected one
      {u"a.dll", u"C:\\Windows\\system32", 0, 0x00010000, 1},
      {u"b.dll", u"C:\\Windows\\system32", 0, 0, 0},  // nothing installed
      {u"b.dll", u".", 0, 0, 1},                      // the name alone: 3.0 above 2.0
      {u"b.dll", u"", 0, 0, 1},
      {u"c.dll", u"C:\\Windows\\system32", 0, 0, 1},  // new file without a version
      {u"z.dll", u"C:\\Windows\\system32", 0, 0, 1},  // no new file
  };
  for (const auto& r : rows)
    EXPECT_EQ(CheckUpgradeFileVersions(r.file, r.installed, u"D:\\New", r.low, r.high), r.want)
        << Narrow(r.file) << " " << Narrow(r.installed) << " " << r.high;
  // A null name or folder gives 0, unlike a new file that is missing or has no version, which
  // gives 1.
  EXPECT_EQ(CheckUpgradeFileVersions(nullptr, u".", u"D:\\New", 0, 0), 0u);
  EXPECT_EQ(CheckUpgradeFileVersions(u"a.dll", u".", nullptr, 0, 0), 0u);
}

TEST_F(Files, LaunchQuotesAPathWithBlanksAndStartsInItsFolder) {
  UserTestAddFile(u"C:\\Program Files\\Talen\\setup.exe");
  UserTestAddFile(u"C:\\Program.exe");  // what an unquoted line would run
  UserTestAddFile(u"C:\\tool.exe");
  UserTestAddFile(u"tool.exe");
  UserTestSetProcessExitCode(42);
  DWORD code = 0;
  // The first word of the arguments stands for the program name and is replaced by the real path,
  // so "x.exe -s /q" keeps only "-s /q". The path has a blank and gets quotes.
  ASSERT_TRUE(LaunchApplicationAndGetReturnValue(u"C:\\Program Files\\Talen\\setup.exe", u"x.exe -s /q", TRUE, &code));
  EXPECT_EQ(code, 42u);
  // Without a blank the path stays unquoted, and as "tool.exe" is the only word, nothing follows
  // it.
  ASSERT_TRUE(LaunchApplication(u"C:\\tool.exe", u"tool.exe", FALSE));
  ASSERT_TRUE(LaunchApplicationWithSysWow64RedirectionDisabled(u"tool.exe", nullptr, FALSE));
  EXPECT_FALSE(LaunchApplication(u"", u"x -a", FALSE));
  EXPECT_FALSE(LaunchApplication(nullptr, u"x -a", FALSE));
  EXPECT_FALSE(LaunchApplication(u"C:\\missing.exe", nullptr, FALSE));
  auto starts = UserTestProcessStarts();
  // Three successful launches and the attempt with missing.exe were recorded. The empty and the
  // null path were turned down before any start, so they add nothing.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].commandLine, u"\"C:\\Program Files\\Talen\\setup.exe\" -s /q");
  EXPECT_EQ(starts[0].folder, u"C:\\Program Files\\Talen");
  // No separate application name is passed, so Windows finds the program from the command line
  // alone. That is why the quotes matter while C:\Program.exe exists.
  EXPECT_EQ(starts[0].application, u"");
  EXPECT_FALSE(starts[0].inheritHandles);
  EXPECT_EQ(starts[0].startupSize, sizeof(STARTUPINFOW));
  EXPECT_EQ(starts[1].commandLine, u"C:\\tool.exe");
  EXPECT_EQ(starts[1].folder, u"C:");
  EXPECT_EQ(starts[2].commandLine, u"tool.exe");
  EXPECT_EQ(starts[2].folder, u"");
  // Only the first launch asked to wait, which it must do to have an exit code to return.
  EXPECT_EQ(UserTestWaitedProcesses(), 1u);
  EXPECT_FALSE(starts[2].redirectionOff);  // a 32-bit system has nothing to switch
}

// On a 64-bit system the program starts with redirection off, and it is switched back afterwards;
// each failing step is reported and answers false.
TEST_F(Files, LaunchWithRedirectionOffOnA64BitSystem) {
  // Adds the common prefix, so each check names only the failing step, and compares the whole
  // message.
  auto logged = [](const std::string& tail) {
    for (const auto& e : UserTestEventLog())
      if (Narrow(e.strings[0]) == "LaunchApplicationWithSysWow64RedirectionDisabled: " + tail) return true;
    return false;
  };
  const char16_t* kPnputil = u"C:\\Windows\\system32\\pnputil.exe";
  UserTestAddFile(kPnputil);
  UserTestSetNativeArchitecture(PROCESSOR_ARCHITECTURE_AMD64);
  ASSERT_TRUE(LaunchApplicationWithSysWow64RedirectionDisabled(kPnputil, u"p -a x.inf", TRUE));
  auto starts = UserTestProcessStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].redirectionOff);
  EXPECT_EQ(starts[0].commandLine, u"C:\\Windows\\system32\\pnputil.exe -a x.inf");
  EXPECT_FALSE(UserTestWow64RedirectionOff());

  EXPECT_FALSE(LaunchApplicationWithSysWow64RedirectionDisabled(u"C:\\missing.exe", nullptr, FALSE));
  EXPECT_TRUE(logged("Failed to launch pnputil"));
  // Redirection applies to the calling thread, so a failed launch must switch it back just like a
  // successful one.
  EXPECT_FALSE(UserTestWow64RedirectionOff());

  // The first argument makes switching off fail, the second switching back. In this case the
  // program has already been started, yet the call answers false.
  UserTestFailWow64Redirection(false, true);
  EXPECT_FALSE(LaunchApplicationWithSysWow64RedirectionDisabled(kPnputil, nullptr, FALSE));
  EXPECT_TRUE(logged("Wow64RevertWow64FsRedirection Failed"));
  UserTestFailWow64Redirection(true, false);
  EXPECT_FALSE(LaunchApplicationWithSysWow64RedirectionDisabled(kPnputil, nullptr, FALSE));
  EXPECT_TRUE(logged("Wow64DisableWow64FsRedirection Failed"));
  // The successful launch, the missing program and the failed switch back make three.
  EXPECT_EQ(UserTestProcessStarts().size(), 3u);  // the refused switch starts nothing

  // Hiding one function of the pair is enough to refuse the launch, since redirection must not be
  // switched off without a way back. The forced failures are cleared next, so the false result can
  // only come from the lookup.
  UserTestHideExport("kernel32", "Wow64RevertWow64FsRedirection");
  UserTestFailWow64Redirection(false, false);
  EXPECT_FALSE(LaunchApplicationWithSysWow64RedirectionDisabled(kPnputil, nullptr, FALSE));
  EXPECT_TRUE(logged("Failed to get function pointers"));
  EXPECT_EQ(UserTestProcessStarts().size(), 3u);
}
}  // namespace
