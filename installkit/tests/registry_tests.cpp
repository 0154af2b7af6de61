// Registry helpers, the saved-values list and the service-name translations against the model registry.
#include <gtest/gtest.h>

#include <cstring>

#include "installkit/installkit.h"
#include "internal.h"
#include "user/user_board.h"

namespace {
// Gives each test an empty model registry and checks that the helpers have closed their keys and
// freed their lists, also on the paths that fail.
class InstallRegistry : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  void TearDown() override {
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
  }
};

TEST_F(InstallRegistry, DwordAndStringRoundTrip) {
  EXPECT_EQ(SetRegistryDWORD(u"SOFTWARE\\Talen\\New", u"Count", 42), 0u);  // creates the key
  DWORD v = 0;
  EXPECT_EQ(GetRegistryDWORD(u"SOFTWARE\\Talen\\New", u"Count", &v), 0u);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(SetRegistryString(u"SOFTWARE\\Talen\\Missing", u"S", u"x"), 2u);  // the key must exist
  EXPECT_EQ(SetRegistryString(u"SOFTWARE\\Talen\\New", u"S", u"hello"), 0u);
  std::u16string stored;
  ASSERT_TRUE(UserTestGetString(u"SOFTWARE\\Talen\\New", u"S", &stored));
  EXPECT_EQ(stored, u"hello");
  WCHAR out[16];
  EXPECT_EQ(GetRegistryString(u"SOFTWARE\\Talen\\New", u"S", out, 16), 0u);
  EXPECT_EQ(std::u16string(out), u"hello");
  // "hello" needs 6 characters with its terminator, so a buffer of 3 gives 234, ERROR_MORE_DATA.
  EXPECT_EQ(GetRegistryString(u"SOFTWARE\\Talen\\New", u"S", out, 3), 234u);
  const BYTE blob[3] = {1, 2, 3};
  EXPECT_EQ(SetRegistryBinary(u"SOFTWARE\\Talen\\New", u"B", blob, 3), 0u);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(UserTestGetValue(u"SOFTWARE\\Talen\\New", u"B", &type, &data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, (std::vector<BYTE>{1, 2, 3}));
  // The key exists and the value does not; the answer is 2, ERROR_FILE_NOT_FOUND, the same as for
  // a missing key.
  EXPECT_EQ(GetRegistryDWORD(u"SOFTWARE\\Talen\\New", u"Nothing", &v), 2u);
}

TEST_F(InstallRegistry, UnterminatedTextComesBackTerminated) {
  std::vector<BYTE> raw = {'a', 0, 'b', 0};  // "ab" without its terminator
  UserTestSetValue(u"K", u"T", REG_SZ, raw);
  WCHAR out[8];
  // The fill leaves no zero in the buffer, so the terminator found below must come from the call.
  std::memset(out, 0x55, sizeof(out));
  EXPECT_EQ(GetRegistryString(u"K", u"T", out, 8), 0u);
  EXPECT_EQ(std::u16string(out), u"ab");
  // The four bytes of "ab" fit a buffer of 2 characters exactly, so the data can be read but
  // leaves no room for a terminator. The last character is given up for it and the answer is 234.
  EXPECT_EQ(GetRegistryString(u"K", u"T", out, 2), 234u);
  EXPECT_EQ(out[1], 0);
}

// A value longer than the buffer fails in the registry itself: whatever it left there is not a text.
TEST_F(InstallRegistry, ValueLargerThanTheBufferGivesAnEmptyText) {
  // Both values are larger than the 4 bytes of the buffer below, 7 bytes here and a longer text
  // next. Unlike in the test above, the result is empty and not a cut text.
  UserTestSetValue(u"K", u"B", REG_BINARY, {1, 2, 3, 4, 5, 6, 7});
  UserTestSetString(u"K", u"S", u"longer than four");
  for (const char16_t* name : {u"B", u"S"}) {
    WCHAR out[2];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(GetRegistryString(u"K", name, out, 2), 234u);
    EXPECT_EQ(out[0], 0);
  }
}

// 87 is ERROR_INVALID_PARAMETER. The key "K" does not exist here, so the arguments must be checked
// before the registry is touched, or the answer would be 2.
TEST_F(InstallRegistry, MissingArgumentsGive87) {
  DWORD v;
  WCHAR out[8];
  EXPECT_EQ(GetRegistryDWORD(nullptr, u"a", &v), 87u);
  EXPECT_EQ(GetRegistryDWORD(u"K", u"a", nullptr), 87u);
  EXPECT_EQ(GetRegistryString(u"K", nullptr, out, 8), 87u);
  EXPECT_EQ(SetRegistryDWORD(u"K", nullptr, 1), 87u);
  EXPECT_EQ(SetRegistryBinary(u"K", u"a", nullptr, 1), 87u);
  EXPECT_EQ(SetRegistryString(u"K", u"a", nullptr), 87u);
  EXPECT_EQ(SetRegistryDWORDForAllDeviceSubkeys(nullptr, u"a", 1), 87u);
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(nullptr, out, 0), 87u);
  EXPECT_EQ(GetServiceNameFromDeviceRegistryPath(u"x", nullptr, 8), 87u);
  EXPECT_EQ(GetDeviceRegistryPathFromDisplayName(nullptr, out), 87u);
  EXPECT_FALSE(SaveRegistrySettings(nullptr, nullptr));
  EXPECT_FALSE(RestoreRegistrySettings(nullptr, nullptr));
}

TEST_F(InstallRegistry, DwordForAllDeviceSubkeys) {
  const std::u16string adapter = u"System\\CurrentControlSet\\Control\\Video\\{A1}";
  // Of these four, the numbered keys and the one starting with "Device" are device subkeys and get
  // the value; "Video" sits beside them and must stay untouched.
  for (const char16_t* sub : {u"0000", u"0001", u"Video", u"Device0"}) UserTestCreateKey(adapter + u"\\" + sub);
  // The path names one subkey, but the write goes to its siblings too: the last part is taken off
  // and the subkeys of the parent are walked.
  EXPECT_EQ(SetRegistryDWORDForAllDeviceSubkeys((adapter + u"\\0000").c_str(), u"Flag", 7), 0u);
  DWORD v = 0;
  EXPECT_TRUE(UserTestGetDword(adapter + u"\\0000", u"Flag", &v));
  EXPECT_TRUE(UserTestGetDword(adapter + u"\\0001", u"Flag", &v));
  EXPECT_TRUE(UserTestGetDword(adapter + u"\\Device0", u"Flag", &v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(UserTestGetDword(adapter + u"\\Video", u"Flag", &v));
  // The service form of the path ends in "\\Device0".
  UserTestCreateKey(u"SYSTEM\\CurrentControlSet\\Services\\talen\\Device0");
  EXPECT_EQ(SetRegistryDWORDForAllDeviceSubkeys(u"SYSTEM\\CurrentControlSet\\Services\\talen\\Device0", u"F", 1), 0u);
  EXPECT_TRUE(UserTestGetDword(u"SYSTEM\\CurrentControlSet\\Services\\talen\\Device0", u"F", &v));
  // With no parent key to walk, the answer is 2, ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(SetRegistryDWORDForAllDeviceSubkeys(u"System\\Nowhere\\{X}\\0000", u"F", 1), 2u);
}

const std::u16string kDeviceKey = u"System\\CurrentControlSet\\Control\\Video\\{A1}\\0000";

// The key must already exist, so tests store a value under it first. The caller closes the handle
// before TearDown counts the open keys.
HKEY openDevice() {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey.c_str(), 0, KEY_ALL_ACCESS, &key), 0);
  return key;
}

// Takes the pointer by reference so that the caller's copy becomes null as well. FALSE is the
// expected answer here: the call refuses the filled list and frees it.
void freeList(SavedRegistryValue*& list) {
  // Handing a filled list to SaveRegistrySettings releases it.
  EXPECT_FALSE(SaveRegistrySettings(HKEY_LOCAL_MACHINE, &list));
  EXPECT_EQ(list, nullptr);
}

TEST_F(InstallRegistry, SaveAndRestoreAroundAnUpgrade) {
  // One value for each case of the report: a changed number, a changed text, an unchanged block of
  // bytes and a value that will disappear.
  UserTestSetDword(kDeviceKey, u"TalenMode", 3);
  UserTestSetString(kDeviceKey, u"TalenName", u"old");
  UserTestSetValue(kDeviceKey, u"TalenBlob", REG_BINARY, {9, 8, 7, 6, 5});
  UserTestSetDword(kDeviceKey, u"Dropped", 1);
  HKEY key = openDevice();
  SavedRegistryValue* list = nullptr;
  ASSERT_TRUE(SaveRegistrySettings(key, &list));
  ASSERT_NE(list, nullptr);
  // Each saved value is put in front of the earlier ones, so the one stored last is the head of
  // the list.
  EXPECT_EQ(std::u16string(list->name), u"Dropped");  // newest first
  // Counts characters without the terminator.
  EXPECT_EQ(list->nameLength, 7u);

  // The new driver's INF writes its own values and drops one.
  UserTestSetDword(kDeviceKey, u"TalenMode", 1);
  UserTestSetString(kDeviceKey, u"TalenName", u"new");
  RegDeleteValueW(key, u"Dropped");
  // Empties the captured debug output, so that the report read below comes from the restore alone.
  UserTestClearOutputs();
  ASSERT_TRUE(RestoreRegistrySettings(key, list));
  DWORD mode = 0;
  std::u16string name;
  EXPECT_TRUE(UserTestGetDword(kDeviceKey, u"TalenMode", &mode));
  EXPECT_EQ(mode, 3u);
  EXPECT_TRUE(UserTestGetString(kDeviceKey, u"TalenName", &name));
  EXPECT_EQ(name, u"old");
  EXPECT_FALSE(UserTestGetDword(kDeviceKey, u"Dropped", &mode)) << "a removed value is reported, not rewritten";

  std::string report;
  // The pieces are joined before searching, so the checks do not depend on how the report is split
  // over debug output calls.
  for (const auto& line : UserTestDebugOutput()) report += Narrow(line);
  EXPECT_NE(report.find("The following device registry settings were restored during upgrade: \n"), std::string::npos);
  // Names are right-aligned to 50 columns, 43 spaces and 7 letters here, 41 and 9 for the names
  // below. The type column is 12 wide.
  EXPECT_NE(report.find(std::string(43, ' ') + "Dropped ::      REMOVED :: Value removed during install.\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(std::string(41, ' ') + "TalenName ::       REG_SZ :: new :: old\n"), std::string::npos);
  // The value found at restore time comes first and the saved one second, so 1 is replaced by 3.
  // The first number is padded to 10 columns.
  EXPECT_NE(report.find(std::string(41, ' ') + "TalenMode ::    REG_DWORD ::        0x1 :: 0x3\n"),
            std::string::npos);
  // A binary value is shown by its first four bytes as a little-endian number: 9, 8, 7, 6 give
  // 0x06070809, printed without the leading zero. The fifth byte does not appear, and an unchanged
  // value is listed too.
  EXPECT_NE(report.find(std::string(41, ' ') + "TalenBlob ::   REG_BINARY ::  0x6070809 :: 0x6070809\n"),
            std::string::npos);
  EXPECT_NE(report.find(std::string(99, '-') + "\n\n"), std::string::npos);
  freeList(list);
  RegCloseKey(key);
}

TEST_F(InstallRegistry, SaveRefusesAFilledListAndFreesIt) {
  UserTestSetDword(kDeviceKey, u"A", 1);
  HKEY key = openDevice();
  SavedRegistryValue* list = nullptr;
  ASSERT_TRUE(SaveRegistrySettings(key, &list));
  // The filled list makes the call fail, yet it is released and the pointer set to null. A caller
  // that wants a new list has to call once more.
  EXPECT_FALSE(SaveRegistrySettings(key, &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(RestoreRegistrySettings(key, nullptr));
  RegCloseKey(key);
}

TEST_F(InstallRegistry, SaveLeavesNoPartialListWhenMemoryRunsOut) {
  for (const char16_t* n : {u"A", u"B", u"C"}) UserTestSetDword(kDeviceKey, n, 1);
  HKEY key = openDevice();
  // The skip moves the failing allocation along the sequence. All six positions must make the save
  // fail, so saving three values takes at least six allocations.
  for (unsigned skip = 0; skip < 6; ++skip) {
    SavedRegistryValue* list = nullptr;
    UserTestFailAllocation(skip);
    EXPECT_FALSE(SaveRegistrySettings(key, &list)) << skip;
    EXPECT_EQ(list, nullptr);
    // Entries built before the failure must be gone as well, since the caller gets a null list and
    // could not free them.
    EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
  }
  RegCloseKey(key);
}

TEST_F(InstallRegistry, ServiceNameFromDeviceRegistryPath) {
  // The service name is kept in the "Video" key beside the numbered ones. The call has to drop the
  // "\\Registry\\Machine" prefix and put "Video" in place of the last part, "0000".
  UserTestSetString(u"System\\CurrentControlSet\\Control\\Video\\{A1}\\Video", u"Service", u"talenkm");
  WCHAR out[32];
  EXPECT_EQ(GetServiceNameFromDeviceRegistryPath(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{A1}\\0000", out, 32),
            0u);
  EXPECT_EQ(std::u16string(out), u"talenkm");
  // This path has the prefix but no such key behind it; the answer is 31, ERROR_GEN_FAILURE.
  EXPECT_EQ(GetServiceNameFromDeviceRegistryPath(u"\\Registry\\Machine\\System\\Something\\Else", out, 32), 31u);
  EXPECT_EQ(GetServiceNameFromDeviceRegistryPath(u"Video\\{A1}\\0000", out, 32), 31u);  // no "\\System"
}

TEST_F(InstallRegistry, PathFromServiceNameByWindowsVersion) {
  WCHAR out[260];
  UserTestSetOsVersion(4, 0, VER_NT_WORKSTATION);
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 0), 1u);
  UserTestSetOsVersion(5, 0, VER_NT_WORKSTATION);
  // No registry key was created, so on version 5.0 the path is built from the service name alone.
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 0), 0u);
  EXPECT_EQ(std::u16string(out), u"SYSTEM\\CurrentControlSet\\Services\\talenkm\\Device0");
  // Only index 0 exists in this form. 259 is ERROR_NO_MORE_ITEMS, which lets a caller count the
  // index up until it appears.
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 1), 259u);
}

TEST_F(InstallRegistry, PathFromServiceNameOnXpThroughPciDevices) {
  UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);
  const std::u16string base = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_7A02&DEV_0100";
  // The location text is what links a registry instance to a PCI device. The instance then gives
  // the service to compare and the VideoID from which the path is built.
  UserTestSetString(base + u"\\inst0", u"LocationInformation", u"PCI bus 1, device 0, function 0");
  UserTestSetString(base + u"\\inst0", u"Service", u"talenkm");
  UserTestSetString(base + u"\\inst0\\Device Parameters", u"VideoID", u"{V0}");
  UserTestSetString(base + u"\\inst1", u"LocationInformation", u"PCI bus 2, device 0, function 0");
  UserTestSetString(base + u"\\inst1", u"Service", u"talenkm");
  UserTestSetString(base + u"\\inst1\\Device Parameters", u"VideoID", u"{V1}");
  UserTestAddPciDevice(u"PCI\\VEN_7A01&DEV_1111", u"PCI bus 0, device 2, function 0");
  // The devices are added in the opposite order of the instances, so the test can tell which of
  // the two the index follows.
  UserTestAddPciDevice(u"PCI\\VEN_7A02&DEV_0100", u"PCI bus 2, device 0, function 0");
  UserTestAddPciDevice(u"PCI\\VEN_7A02&DEV_0100", u"PCI bus 1, device 0, function 0");
  WCHAR out[260];
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 0), 0u);
  // Index 0 is the first matching device, the one on bus 2. Its location leads to inst1 and so to
  // {V1}; index 1 leads to {V0} in the same way.
  EXPECT_EQ(std::u16string(out), u"SYSTEM\\CurrentControlSet\\Control\\Video\\{V1}\\0000");
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 1), 0u);
  EXPECT_EQ(std::u16string(out), u"SYSTEM\\CurrentControlSet\\Control\\Video\\{V0}\\0000");
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 2), 259u);
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"other", out, 0), 259u);
}

TEST_F(InstallRegistry, PathFromServiceNameOnWindows7) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  userboard::AddSharedKeyBoard(3, u"{B2}", 1);
  UserTestSetString(u"System\\CurrentControlSet\\Control\\Video\\{A1}\\Video", u"Service", u"talenkm");
  // The second board belongs to a different service, so its heads must not be counted for the
  // first one.
  UserTestSetString(u"System\\CurrentControlSet\\Control\\Video\\{B2}\\Video", u"Service", u"otherkm");
  WCHAR out[260];
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 1), 0u);
  // Index 1 is the second head of the same board, hence the subkey 0001 under the shared key.
  EXPECT_EQ(std::u16string(out), u"System\\CurrentControlSet\\Control\\Video\\{A1}\\0001");
  // Both heads are used up, and the search must not run on into the other board.
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenkm", out, 2), 259u);
  // No display has the service: the display class keys are searched, without regard to case.
  const std::u16string cls =
      u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}";
  // Does not match, so index 0 has to fall on key 0001: the index counts matches and not class
  // keys.
  UserTestSetString(cls + u"\\0000", u"TalenServiceName", u"other");
  UserTestSetString(cls + u"\\0001", u"TalenServiceName", u"TALENOLD");
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenold", out, 0), 0u);
  EXPECT_EQ(std::u16string(out), cls + u"\\0001");
  EXPECT_EQ(GetDeviceRegistryPathFromServiceName(u"talenold", out, 1), 259u);
}

TEST_F(InstallRegistry, WindowsVersionCodes) {
  // A product of 1 is a workstation and 3 a server, which separates XP from Server 2003 and Vista
  // from Server 2008. The code for 7 or later covers 6.1 and 6.2 here, while 10.0 is unknown, as
  // is 3.51.
  const struct {
    DWORD major, minor;
    BYTE product;
    WindowsOSVersionCode code;
  } rows[] = {{4, 0, 1, WINDOWS_OS_NT4},  {5, 0, 1, WINDOWS_OS_2000},        {5, 1, 1, WINDOWS_OS_XP},
              {5, 1, 3, WINDOWS_OS_SERVER_2003}, {5, 2, 1, WINDOWS_OS_SERVER_2003}, {6, 0, 1, WINDOWS_OS_VISTA},
              {6, 0, 3, WINDOWS_OS_SERVER_2008}, {6, 1, 1, WINDOWS_OS_7_OR_LATER}, {6, 2, 1, WINDOWS_OS_7_OR_LATER},
              {10, 0, 1, WINDOWS_OS_UNKNOWN},    {3, 51, 1, WINDOWS_OS_UNKNOWN}};
  for (const auto& r : rows) {
    // Only the version changes between rows. The processor stays at the 32-bit default, on which
    // 5.2 for a workstation is Server 2003.
    UserTestSetOsVersion(r.major, r.minor, r.product);
    EXPECT_EQ(GetWindowsOSVersion(), r.code) << r.major << "." << r.minor;
  }
}
}  // namespace
