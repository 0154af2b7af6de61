// Parking pre-installed GPU drivers' INF files and putting them back, and the system facts that come
// from the processor, the process token, the restart call and the environment.
#include <gtest/gtest.h>

#include "installkit/installkit.h"
#include "internal.h"
#include "user/user_test.h"

namespace {
const std::u16string kList = u"SOFTWARE\\Talen\\DisabledDrivers";
const std::u16string kParking = u"C:\\Program Files\\Talen";

// Prepares the parking folder on a fresh machine, and offers helpers to add a device with its
// driver offers and to read the list of parked files back.
class PreInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    // CreateDirectoryW makes only the last part of a path, so the parent has to come first.
    CreateDirectoryW(u"C:\\Program Files", nullptr);
    CreateDirectoryW(kParking.c_str(), nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestOpenDeviceSets(), 0u);
  }
  static void addDevice(const std::vector<UserDriverOffer>& drivers) {
    UserPciDevice d;
    d.hardwareId = u"PCI\\VEN_7A02&DEV_0100";
    d.present = false;  // not connected devices count too
    d.drivers = drivers;
    UserTestAddPciDevice(d);
  }
  // Collects infPath1, infPath2 and so on up to the first missing number. That gap is the loop's
  // only exit, and values after it are not seen.
  static std::vector<std::u16string> listed() {
    std::vector<std::u16string> out;
    for (int n = 1;; ++n) {
      std::u16string v;
      if (!UserTestGetString(kList, u"infPath" + U16(std::to_string(n).c_str()), &v)) return out;
      out.push_back(v);
    }
  }
};

TEST_F(PreInstalled, ParksMatchingDriversOnceAndPutsThemBack) {
  // The two paths spell the folder as "inf" and "INF". The list keeps each spelling as offered,
  // and putting the files back has to accept both.
  const std::u16string ardena = u"C:\\Windows\\inf\\oem3.inf", pyrrin = u"C:\\Windows\\INF\\oem7.inf";
  UserTestAddFile(ardena);
  UserTestAddFile(pyrrin);
  UserTestAddFile(u"C:\\Windows\\inf\\oem9.inf");
  // Two devices offer the same driver; "pyrrin" in lower case is no match.
  addDevice({{u"Ardena Graphics", ardena, 1}, {u"Talen Medical Display", u"C:\\Windows\\inf\\oem1.inf", 1}});
  // Offering the same path again must not list it twice or move it twice. The file oem1.inf of the
  // device above was never created, so trying to park that driver would make the call fail.
  addDevice({{u"Ardena Graphics", ardena, 1}, {u"PYRRIN HD", pyrrin, 1}, {u"pyrrin hd", u"C:\\Windows\\inf\\oem9.inf", 1}});
  ASSERT_TRUE(DisablePreInstalledWDDMDrivers());
  // The order is that of the devices and their offers, numbered from 1 without gaps.
  EXPECT_EQ(listed(), (std::vector<std::u16string>{ardena, pyrrin}));
  DWORD type = 0;
  std::vector<BYTE> data;
  // Read as raw bytes, because the type and the exact size of the stored value matter here and
  // listed() shows neither.
  ASSERT_TRUE(UserTestGetValue(kList, u"infPath1", &type, &data));
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(data.size(), ardena.size() * 2);  // no terminator
  EXPECT_TRUE(UserTestFileExists(kParking + u"\\oem3.inf"));
  EXPECT_TRUE(UserTestFileExists(kParking + u"\\oem7.inf"));
  EXPECT_TRUE(UserTestFileExists(u"C:\\Windows\\inf\\oem9.inf"));

  EXPECT_TRUE(ReEnablePreInstalledWDDMDrivers());
  EXPECT_TRUE(UserTestFileExists(ardena));
  EXPECT_TRUE(UserTestFileExists(pyrrin));
  // Once the files are back, the whole list is deleted. That is what lets the next call see that
  // nothing is disabled.
  EXPECT_FALSE(UserTestKeyExists(kList));
  EXPECT_FALSE(ReEnablePreInstalledWDDMDrivers());  // nothing disabled
}

TEST_F(PreInstalled, FailureAfterSomeMovesStillListsThem) {
  const std::u16string first = u"C:\\Windows\\inf\\oem3.inf";
  UserTestAddFile(first);
  // The second driver matches, but its file does not exist, so the call fails when the first file
  // has already been moved.
  addDevice({{u"Bellmar 3D", first, 1}, {u"Corvine Pro", u"C:\\Windows\\inf\\gone.inf", 1}});
  EXPECT_FALSE(DisablePreInstalledWDDMDrivers());
  // The first move is recorded although the call answered FALSE. Without that entry the parked
  // file could not be found again by the call below.
  EXPECT_EQ(listed(), (std::vector<std::u16string>{first}));
  EXPECT_TRUE(ReEnablePreInstalledWDDMDrivers());
  EXPECT_TRUE(UserTestFileExists(first));
}

TEST_F(PreInstalled, ListRoundTripAndGaps) {
  // The folder part has 15 characters, so 15 + 181 + 4 for the extension makes 200. The same 15 is
  // cut off below to get the bare file name.
  const std::u16string longPath = u"C:\\Windows\\inf\\" + std::u16string(181, u'a') + u".inf";
  ASSERT_EQ(longPath.size(), 200u);
  UserTestAddFile(kParking + u"\\" + longPath.substr(15));
  // Stored as raw characters without a terminator, the form in which the disabling call writes its
  // entries, so the reader must take the length from the value's size.
  UserTestSetValue(kList, u"infPath1", REG_EXPAND_SZ,
                   std::vector<BYTE>(reinterpret_cast<const BYTE*>(longPath.data()),
                                     reinterpret_cast<const BYTE*>(longPath.data() + longPath.size())));
  // A gap hides every later value: infPath3 is never read, so its file is not asked for.
  UserTestSetString(kList, u"infPath3", u"C:\\Windows\\inf\\hidden.inf");
  EXPECT_TRUE(ReEnablePreInstalledWDDMDrivers());
  EXPECT_TRUE(UserTestFileExists(longPath));
}

TEST_F(PreInstalled, ListedPathsOutsideTheInfFolderAreRefused) {
  // Each path breaks one rule: a parent step, a different folder, a different extension, no folder
  // at all, and a step to the current folder.
  const char16_t* bad[] = {u"C:\\Windows\\inf\\..\\system32\\oem3.inf", u"C:\\Temp\\oem3.inf",
                           u"C:\\Windows\\inf\\oem3.exe", u"oem3.inf", u"C:\\Windows\\inf\\.\\oem3.inf"};
  for (const char16_t* path : bad) {
    // The reset also clears the folders made in SetUp, so they are created again for each path.
    UserTestReset();
    CreateDirectoryW(u"C:\\Program Files", nullptr);
    CreateDirectoryW(kParking.c_str(), nullptr);
    // The parked files exist under both names, so a refusal comes from the listed path and not
    // from a missing file.
    UserTestAddFile(kParking + u"\\oem3.inf");
    UserTestAddFile(kParking + u"\\oem3.exe");
    // The first entry is valid and the second is not. Since the valid file must stay parked, the
    // whole list has to be checked before the first move.
    UserTestSetString(kList, u"infPath1", u"C:\\Windows\\inf\\OEM1.INF");
    UserTestAddFile(kParking + u"\\OEM1.INF");
    UserTestSetString(kList, u"infPath2", path);
    EXPECT_FALSE(ReEnablePreInstalledWDDMDrivers()) << Narrow(path);
    EXPECT_TRUE(UserTestKeyExists(kList));
    EXPECT_TRUE(UserTestFileExists(kParking + u"\\OEM1.INF"));  // nothing moved
  }
}

TEST_F(PreInstalled, NothingHappensBeforeVista) {
  UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);
  UserTestAddFile(u"C:\\Windows\\inf\\oem3.inf");
  addDevice({{u"Ardena Graphics", u"C:\\Windows\\inf\\oem3.inf", 1}});
  EXPECT_TRUE(DisablePreInstalledWDDMDrivers());
  // Before Vista this answers TRUE with nothing listed, while on later systems an absent list
  // gives FALSE.
  EXPECT_TRUE(ReEnablePreInstalledWDDMDrivers());
  EXPECT_TRUE(UserTestFileExists(u"C:\\Windows\\inf\\oem3.inf"));
  EXPECT_FALSE(UserTestKeyExists(kList));
}

TEST(SystemFacts, SixtyFourBitAndVersionCode) {
  UserTestReset();
  EXPECT_FALSE(Is64BitOS());
  UserTestSetNativeArchitecture(PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_TRUE(Is64BitOS());
  // Version 5.2 on a workstation counts as XP here because the native processor is still AMD64
  // from above; on a 32-bit machine the same numbers mean Server 2003.
  UserTestSetOsVersion(5, 2, VER_NT_WORKSTATION);
  EXPECT_EQ(GetWindowsOSVersion(), WINDOWS_OS_XP);
  UserTestSetOsVersion(6, 2, VER_NT_WORKSTATION);
  EXPECT_EQ(GetWindowsOSVersion(), WINDOWS_OS_7_OR_LATER);
  // Without the native query only the emulated view remains.
  UserTestHideExport("kernel32", "GetNativeSystemInfo");
  EXPECT_FALSE(Is64BitOS());
  EXPECT_EQ(UserTestLoadedLibraries(), 0u);
}

TEST(SystemFacts, AdministratorByTokenGroup) {
  struct Row {
    // present says whether the administrators group is in the token at all, enabled whether it is
    // active there. A limited token still carries the group, but not enabled.
    bool present, enabled;
    DWORD elevation;
    BYTE major;
    BOOL result;
    DWORD error;
  };
  // The second and third rows hold the same token and differ only in the major version, which
  // decides whether the special error is reported.
  const Row rows[] = {
      {true, true, 2, 6, TRUE, 0},                         // elevated
      {true, false, 3, 6, FALSE, ERROR_SPECIAL_ACCOUNT},  // limited token
      {true, false, 3, 5, FALSE, 0},                       // no elevation types before Vista
      {false, false, 1, 6, FALSE, 0},                      // not an administrator
  };
  for (const auto& r : rows) {
    UserTestReset();
    UserTestSetOsVersion(r.major, 1, VER_NT_WORKSTATION);
    UserTestSetToken(r.present, r.enabled, r.elevation);
    // A leftover value that no row expects, so an expected error of 0 proves that the call cleared
    // it.
    SetLastError(77);
    EXPECT_EQ(IsAdministrator(), r.result);
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_EQ(UserTestOpenFileHandles(), 0u);
}

TEST(SystemFacts, RebootAndProgramFiles) {
  UserTestReset();
  UserTestSetVirtualTime(true);
  Reboot(FALSE);
  // FALSE leaves the restart to a prompt, so no exit call may have been made yet.
  EXPECT_EQ(UserTestRestarts().prompts, 1u);
  EXPECT_TRUE(UserTestRestarts().exitFlags.empty());
  Reboot(TRUE);
  auto restarts = UserTestRestarts();
  EXPECT_EQ(restarts.exitFlags, (std::vector<UINT>{EWX_REBOOT | EWX_FORCE}));
  // The forced restart needs the shutdown privilege, which the process must enable in its token
  // first.
  EXPECT_TRUE(restarts.shutdownPrivilege);
  UserTestSetVirtualTime(false);

  WCHAR out[64];
  // The x86 variable is not set yet, so the plain ProgramFiles value is used as the fallback.
  EXPECT_TRUE(Get32BitProgramFilesFolder(out, 64));
  EXPECT_EQ(std::u16string(out), u"C:\\Program Files");
  UserTestSetEnvironment(u"ProgramFiles(x86)", u"C:\\Program Files (x86)");
  EXPECT_TRUE(Get32BitProgramFilesFolder(out, 64));
  EXPECT_EQ(std::u16string(out), u"C:\\Program Files (x86)");
  // The path has 22 characters and needs 23 with its terminator. On failure the buffer must hold
  // an empty text and not a cut path.
  EXPECT_FALSE(Get32BitProgramFilesFolder(out, 8));  // does not fit
  EXPECT_EQ(out[0], 0);
  UserTestSetEnvironment(u"ProgramFiles(x86)", u"");
  UserTestSetEnvironment(u"ProgramFiles", u"");
  EXPECT_FALSE(Get32BitProgramFilesFolder(out, 64));
}
}  // namespace
