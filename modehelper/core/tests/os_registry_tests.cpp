// The operating-system code and the registry helpers: reads straight from the registry, writes
// through medpanel under a display's device key.
#include <cstring>

#include "fixture.h"
#include "modehelper/talen_os.h"
#include "modehelper/talen_registry.h"

namespace {
using mhtest::kDebugger;
using R = CTalenRegistry;

// Tests of CTalenOS and CTalenRegistry against a simulated system and a recording medpanel. Reads
// are checked by placing values in the model registry and fetching them back. Writes are followed
// from the CTalenRegistry call through the recorded medpanel calls to the value that ends up under
// a display's device key. Both the returned numbers and the report texts are compared, so outputs
// are cleared wherever a test needs the reports of one step alone.
class OsAndRegistry : public mhtest::ModehelperTest {
 protected:
  static std::vector<BYTE> Bytes(DWORD v) {
    std::vector<BYTE> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // Adds up the calls to the three medpanel entries that change the registry, so one comparison
  // with 0 shows that none of them was reached.
  static size_t MedpanelWrites() {
    return Calls("TalenRegSetValueEx").size() + Calls("TalenCreateRegistryKey").size() +
           Calls("TalenDeleteRegistryValue").size();
  }
};

struct OsRow {
  DWORD platform, major, minor;
  BYTE product;
  // Matters for version 5.2, where it alone decides between code 6 and code 7.
  bool r2;
  // The returned number and the system code are separate: an unknown system returns 31 and stores
  // code 0.
  DWORD expected, code;
};

TEST_F(OsAndRegistry, OperatingSystemCodes) {
  const DWORD W = VER_PLATFORM_WIN32_WINDOWS, N = VER_PLATFORM_WIN32_NT;
  const BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER;
  // The same version can mean different things. 4.0 is code 1 on the Windows 9x platform but
  // unknown on NT, and 6.0 is code 8 for a workstation and 9 otherwise. Product type 2, a domain
  // controller, counts as a server, hence 9 as well.
  const OsRow rows[] = {
      {W, 4, 0, 0, false, 0, 1},   {W, 4, 10, 0, false, 0, 2},  {W, 4, 90, 0, false, 0, 3},
      {N, 5, 0, ws, false, 0, 4},  {N, 5, 1, ws, false, 0, 5},  {N, 5, 2, srv, false, 0, 6},
      {N, 5, 2, srv, true, 0, 7},  {N, 6, 0, ws, false, 0, 8},  {N, 6, 0, srv, false, 0, 9},
      {N, 6, 0, 2, false, 0, 9},   {N, 6, 1, ws, false, 0, 10}, {N, 6, 1, srv, false, 0, 11},
      {N, 6, 2, ws, false, 31, 0}, {N, 4, 0, ws, false, 31, 0}, {W, 5, 1, 0, false, 31, 0},
  };
  for (const auto& row : rows) {
    UserTestSetOsPlatform(row.platform);
    UserTestSetOsVersion(row.major, row.minor, row.product);
    UserTestSetServerR2(row.r2);
    // 77 is none of the expected codes, so the rows that fail also prove that the function
    // overwrites its output with 0.
    TalenOSVersion code = static_cast<TalenOSVersion>(77);
    EXPECT_EQ(CTalenOS::GetOSVersion(&code, kDebugger), row.expected) << row.major << "." << row.minor;
    EXPECT_EQ(code, row.code) << row.major << "." << row.minor;
  }
  EXPECT_TRUE(Reported(u"CTalenOS::GetOSVersion: Unknown OS\n"));
  EXPECT_TRUE(CTalenOS::IsVistaOrServer2008(TALEN_OS_SERVER_2008));
  EXPECT_FALSE(CTalenOS::IsVistaOrServer2008(TALEN_OS_WINDOWS_7));
  // From here the version query itself fails, which has its own report but the same number, 31, as
  // an unknown system.
  UserTestFailGetVersion(true);
  TalenOSVersion code{};
  EXPECT_EQ(CTalenOS::GetOSVersion(&code, kDebugger), 31u);
  EXPECT_TRUE(Reported(u"CTalenOS::GetOSVersion: GetVersionEx Failed\n"));
  EXPECT_EQ(CTalenOS::GetOSVersion(nullptr, kDebugger), 13u);
}

// A path and what the split should make of it; root and sub are compared for successful rows only,
// so failing rows leave them null.
struct SplitRow {
  const char16_t* path;
  DWORD expected;
  HKEY root;
  const char16_t* sub;
};

TEST_F(OsAndRegistry, SplitMatchesRootsAtTheStartOnly) {
  // There are three outcomes. A root at the start, followed by a backslash or the end, is split
  // off with 0. A root name found elsewhere, or running on as in HKEY_LOCAL_MACHINEX, gives 13. No
  // root name at all gives 31, and so does a lower-case one, because the match is case-sensitive.
  // HKEY_USER is accepted as another spelling of HKEY_USERS.
  const SplitRow rows[] = {
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen", 0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Talen"},
      {u"HKEY_CURRENT_USER\\Software\\X", 0, HKEY_CURRENT_USER, u"Software\\X"},
      {u"HKEY_USERS\\S-1-5\\X", 0, HKEY_USERS, u"S-1-5\\X"},
      {u"HKEY_USER\\S-1-5", 0, HKEY_USERS, u"S-1-5"},
      {u"HKEY_CLASSES_ROOT\\.txt", 0, HKEY_CLASSES_ROOT, u".txt"},
      {u"HKEY_DYN_DATA\\Perf", 0, HKEY_DYN_DATA, u"Perf"},
      {u"HKEY_LOCAL_MACHINE", 0, HKEY_LOCAL_MACHINE, u""},
      // A root name later in a path that starts with another root is part of its sub-path.
      {u"HKEY_CURRENT_USER\\Software\\HKEY_LOCAL_MACHINE", 0, HKEY_CURRENT_USER, u"Software\\HKEY_LOCAL_MACHINE"},
      {u"SOFTWARE\\HKEY_LOCAL_MACHINE", 13, nullptr, nullptr},
      {u"HKEY_LOCAL_MACHINEX\\Y", 13, nullptr, nullptr},
      {u"SOFTWARE\\Talen", 31, nullptr, nullptr},
      {u"hkey_local_machine\\SOFTWARE", 31, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    // Needed for every row, because the failing rows compare the whole list of reports and not
    // just one entry.
    UserTestClearOutputs();
    HKEY root = nullptr;
    WCHAR sub[64];
    // Fills the buffer with non-zero characters, so the row with an empty sub-path passes only
    // when a terminator was really written.
    std::memset(sub, 0x41, sizeof(sub));
    EXPECT_EQ(R::GetHKeyAndOrPathWithoutHKey(row.path, &root, sub, 64, kDebugger), row.expected) << Narrow(row.path);
    if (row.expected == 0) {
      EXPECT_EQ(root, row.root) << Narrow(row.path);
      EXPECT_EQ(std::u16string(sub), row.sub) << Narrow(row.path);
    }
    if (row.expected == 13) {
      // Both texts are expected, in this order and with nothing else: the inner check reports
      // first, then its caller.
      EXPECT_EQ(Reports(),
                (std::vector<std::u16string>{u"CTalenRegistry::IsThisPathThisHKEY: Found HKey, but not at begining, "
                                             u"Path is constructed incorrectly\n",
                                             u"CTalenRegistry::GetHKeyAndOrPathWithoutHKey: IsThisPathThisHKEY "
                                             u"Failed\n"}))
          << Narrow(row.path);
    }
    if (row.expected == 31) {
      // A path without a root is not reported at this level; GetRegValue adds its own report when
      // it passes the 31 on.
      EXPECT_TRUE(Reports().empty()) << Narrow(row.path);
    }
  }
  WCHAR small[4];
  // SOFTWARE needs nine characters with its terminator and the buffer holds four, hence 122. The
  // null root pointer is accepted because a path buffer was given.
  EXPECT_EQ(R::GetHKeyAndOrPathWithoutHKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE", nullptr, small, 4, kDebugger), 122u);
  // With both outputs null there is nothing to answer, which is refused with 13.
  EXPECT_EQ(R::GetHKeyAndOrPathWithoutHKey(u"HKEY_LOCAL_MACHINE\\X", nullptr, nullptr, 0, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::GetHKeyAndOrPathWithoutHKey: phKey and ptcKeyPath are NULL\n"));
}

TEST_F(OsAndRegistry, ReadsFindValuesSizesAndAbsentKeys) {
  // The model registry takes paths without a root and keeps them under HKEY_LOCAL_MACHINE, as the
  // read through that root shows.
  UserTestSetDword(u"SOFTWARE\\Talen", u"Level", 3);
  UserTestSetValue(u"SOFTWARE\\Talen", u"Blob", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
  DWORD value = 0;
  BOOL exists = 0;
  EXPECT_EQ(R::GetRegistryValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen", u"Level", &value, &exists, kDebugger), 0u);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(exists, 1);

  DWORD size = 0;
  // A null data pointer asks for the size alone: the blob has eight bytes, so size becomes 8.
  EXPECT_EQ(
      R::GetRegValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen", u"Blob", REG_BINARY, nullptr, &size, &exists, kDebugger),
      0u);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(size, 8u);
  // GetRegistryValue reads into a DWORD, so the eight-byte blob does not fit in its four bytes and
  // gives 122.
  EXPECT_EQ(R::GetRegistryValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen", u"Blob", &value, &exists, kDebugger), 122u);

  // The second path names a key that exists, but under the other root, so the root must take part
  // in the lookup.
  for (const char16_t* path : {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent", u"HKEY_CURRENT_USER\\SOFTWARE\\Talen"}) {
    // Preset to wrong answers so that the call has to reset both. An absent key is not an error:
    // the number is 0, exists is 0 and size is 0.
    size = 99;
    exists = 1;
    EXPECT_EQ(R::GetRegValue(path, u"Level", REG_DWORD, reinterpret_cast<BYTE*>(&value), &size, &exists, kDebugger),
              0u);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(size, 0u);
  }
  // Here the key exists and the value does not; that too is success with exists at 0.
  size = 4;
  EXPECT_EQ(
      R::GetRegValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen", u"None", REG_DWORD, nullptr, &size, &exists, kDebugger),
      0u);
  EXPECT_EQ(exists, 0);

  UserTestSetDword(mhtest::ShortDeviceKey(1), u"ColorFormat", 6);
  UserTestClearOutputs();
  // The unsigned literal selects the overload that takes a display index and finds that display's
  // device key itself.
  EXPECT_EQ(R::GetRegistryValue(1u, u"ColorFormat", &value, &exists, kDebugger), 0u);
  EXPECT_EQ(value, 6u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(OsAndRegistry, ReadsRefuseBadTypesAndMissingPointers) {
  DWORD size = 4, value = 0;
  BOOL exists = 0;
  // 10 and 12 lie on either side of REG_QWORD, which is 11 and is accepted below.
  for (DWORD type : {10u, 12u, 0xFFFFFFFFu})
    EXPECT_EQ(R::GetRegValue(u"HKEY_LOCAL_MACHINE\\X", u"V", type, nullptr, &size, &exists, kDebugger), 13u) << type;
  EXPECT_TRUE(Reported(u"CTalenRegistry::GetRegValue: dwValueType is unsupported?\n"));
  // The key is absent, so 0 here means that the type check was passed and the lookup went ahead.
  EXPECT_EQ(R::GetRegValue(u"HKEY_LOCAL_MACHINE\\X", u"V", REG_QWORD, nullptr, &size, &exists, kDebugger), 0u);
  EXPECT_EQ(R::GetRegistryValue(u"HKEY_LOCAL_MACHINE\\X", nullptr, &value, &exists, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::GetRegistryValue: ptcValueName is NULL\n"));
  // The split finds no root and answers 31, which GetRegValue returns unchanged.
  EXPECT_EQ(R::GetRegValue(u"SOFTWARE\\X", u"V", REG_DWORD, nullptr, &size, &exists, kDebugger), 31u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::GetRegValue: GetHKeyAndOrPathWithoutHKey Failed\n"));
}

TEST_F(OsAndRegistry, WritesGoThroughMedpanelUnderTheDeviceKey) {
  ASSERT_EQ(R::SetRegistryDWORD(1u, u"ColorFormat", 0x1234, kDebugger), 0u);
  DWORD stored = 0;
  ASSERT_TRUE(UserTestGetDword(mhtest::ShortDeviceKey(1), u"ColorFormat", &stored));
  EXPECT_EQ(stored, 0x1234u);
  auto creates = Calls("TalenCreateRegistryKey");
  // An ASSERT, so that the element accesses after it stay within the list.
  ASSERT_EQ(creates.size(), 1u);
  std::u16string sub = mhtest::ShortDeviceKey(1);
  EXPECT_EQ(creates[0].path, sub);
  // The arguments recorded are the path length in characters, without a terminator, and the access
  // asked for.
  EXPECT_EQ(creates[0].args, (std::vector<DWORD>{static_cast<DWORD>(sub.size()), KEY_WRITE}));
  auto sets = Calls("TalenRegSetValueEx");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].valueName, u"ColorFormat");
  EXPECT_EQ(sets[0].args, (std::vector<DWORD>{TALEN_VALUE_KIND_DWORD, 4}));
  // The value goes under the key of display index 1, yet medpanel is reached through the name of
  // display index 0. The display that carries the call is chosen separately from the key being
  // written.
  EXPECT_EQ(sets[0].display, u"\\\\.\\DISPLAY1") << "the first attached display of board 6";

  const BYTE blob[3] = {9, 8, 7};
  ASSERT_EQ(R::SetRegistryBinary(0u, u"Data", blob, 3, kDebugger), 0u);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(UserTestGetValue(mhtest::ShortDeviceKey(0), u"Data", &type, &data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, (std::vector<BYTE>{9, 8, 7}));

  // No value name is the key's default value.
  const DWORD one = 1;
  // medpanel is told the name {Default}, while the registry holds the value under the empty name;
  // both sides are checked.
  ASSERT_EQ(R::SetRegValue(mhtest::DeviceKey(0).c_str(), nullptr, 0, reinterpret_cast<const BYTE*>(&one), 4, kDebugger),
            0u);
  EXPECT_EQ(Calls("TalenRegSetValueEx").back().valueName, u"{Default}");
  EXPECT_TRUE(UserTestGetDword(mhtest::ShortDeviceKey(0), u"", &stored));

  ASSERT_EQ(R::DeleteRegistryValue(0u, u"Data", kDebugger), 0u);
  EXPECT_FALSE(UserTestGetValue(mhtest::ShortDeviceKey(0), u"Data", &type, &data));
  EXPECT_TRUE(Reports().empty());
  auto requests = UserTestLoadRequests();
  ASSERT_FALSE(requests.empty());
  // The library is asked for by its full path in the system directory, not by its bare name.
  EXPECT_EQ(requests[0], "C:\\Windows\\system32\\medpanel.dll");
}

// Holds plain pointers, so the strings built in the test must live as long as the rows.
struct RefusedRow {
  const char16_t* path;
  const char16_t* report;
};

TEST_F(OsAndRegistry, WritesOutsideADisplaysDeviceKeySendNothing) {
  const std::u16string key0 = mhtest::DeviceKey(0);
  const std::u16string outside = u"CTalenRegistry::SetRegValue: Path is not under the device key of a display\n";
  const std::u16string badRoot = u"CTalenRegistry::SetRegValue: Invalid or unsupported hKEY\n";
  // Begins with the whole device key but names a different key beside it, so comparing the prefix
  // alone would wrongly accept it.
  const std::u16string lookalike = key0 + u"X";
  // Cutting the end off the device key gives a path above it, which must be refused like any other
  // outside path.
  const std::u16string above = key0.substr(0, key0.size() - 5);
  const RefusedRow rows[] = {
      {u"HKEY_CLASSES_ROOT\\.txt", badRoot.c_str()},
      {u"HKEY_DYN_DATA\\Perf", badRoot.c_str()},
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen", outside.c_str()},
      {u"HKEY_CURRENT_USER\\Software\\Talen", outside.c_str()},
      {lookalike.c_str(), outside.c_str()},
      {above.c_str(), outside.c_str()},
  };
  const DWORD v = 1;
  for (const auto& row : rows) {
    UserTestClearOutputs();
    // Writing, deleting and creating are each tried, since all three have to keep to the same
    // boundary.
    EXPECT_EQ(R::SetRegValue(row.path, u"V", 0, reinterpret_cast<const BYTE*>(&v), 4, kDebugger), 13u)
        << Narrow(row.path);
    EXPECT_TRUE(Reported(row.report)) << Narrow(row.path);
    EXPECT_EQ(R::DeleteRegistryValue(row.path, u"V", kDebugger), 13u) << Narrow(row.path);
    EXPECT_EQ(R::CreateRegistryPath(row.path, kDebugger), 13u) << Narrow(row.path);
  }
  EXPECT_EQ(MedpanelWrites(), 0u);
  // Stricter than counting writes: no medpanel entry of any kind was called for the refused paths.
  EXPECT_TRUE(MedpanelTestCalls().empty()) << "nothing reached medpanel";

  // Below the key, in another case, is the key's own.
  std::u16string below = key0 + u"\\Sub";
  // 19 is the length of HKEY_LOCAL_MACHINE with its backslash. The root is left as it is and the
  // rest goes to upper case, 32 being the distance between the ASCII cases. The write must still
  // land under the original key.
  for (size_t i = 19; i < below.size(); ++i)
    if (below[i] >= u'a' && below[i] <= u'z') below[i] = static_cast<char16_t>(below[i] - 32);
  EXPECT_EQ(R::SetRegistryDWORD(below.c_str(), u"V", 1, kDebugger), 0u);
  EXPECT_TRUE(UserTestKeyExists(mhtest::ShortDeviceKey(0) + u"\\Sub"));
}

TEST_F(OsAndRegistry, KeyCreationGetsAtMostTheSubPath) {
  std::u16string sub = mhtest::ShortDeviceKey(0);
  HKEY key = nullptr;
  // 5000 is more than the path holds, and the length passed on is cut down to the real one.
  ASSERT_EQ(R::CreateRegistryKey(sub.c_str(), HKEY_LOCAL_MACHINE, 5000, &key, kDebugger), 0u);
  // The key handed back belongs to the caller, who has to close it.
  RegCloseKey(key);
  EXPECT_EQ(Calls("TalenCreateRegistryKey").back().args[0], sub.size());
  // A shorter length names the key above the device key.
  EXPECT_EQ(R::CreateRegistryKey(sub.c_str(), HKEY_LOCAL_MACHINE, 6, &key, kDebugger), 13u);
  EXPECT_EQ(R::CreateRegistryKey(sub.c_str(), HKEY_CLASSES_ROOT, 6, &key, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::CreateRegistryKey: hKey is Invalid\n"));
  EXPECT_EQ(R::CreateRegistryKey(sub.c_str(), HKEY_LOCAL_MACHINE, 6, nullptr, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::CreateRegistryKey: hKResult is NULL\n"));
  // The count is still that of the first creation, so none of the refused calls reached medpanel.
  EXPECT_EQ(Calls("TalenCreateRegistryKey").size(), 1u);
}

TEST_F(OsAndRegistry, WritesNeedAnAttachedDisplayOfBoardSixThatSupportsTheEntry) {
  // With the entry unsupported on DISPLAY1, the search moves on to the next attached display,
  // which carries the call.
  MedpanelTestSetUnsupported(u"\\\\.\\DISPLAY1");
  ASSERT_EQ(R::SetRegistryDWORD(0u, u"V", 1, kDebugger), 0u);
  EXPECT_EQ(Calls("TalenRegSetValueEx").back().display, u"\\\\.\\DISPLAY2");

  // With another board type no display qualifies, so the write fails with 13 before the medpanel
  // entry is called. The call count further down stays at 1.
  MedpanelTestSetBoardType(8);
  EXPECT_EQ(R::SetRegistryDWORD(0u, u"W", 1, kDebugger), 13u);
  EXPECT_TRUE(
      Reported(u"CTalenRegistry::GetDisplayDeviceIndexForMedPanelOperation: Failed to find a graphics board "
               u"which supports requested function\n"));
  EXPECT_TRUE(Reported(u"CTalenRegistry::SetRegistryDWORD: SetRegistryDWORD Failed\n"));
  EXPECT_EQ(Calls("TalenRegSetValueEx").size(), 1u);
  EXPECT_EQ(R::DeleteRegistryValue(0u, u"V", kDebugger), 13u);
  EXPECT_TRUE(Calls("TalenDeleteRegistryValue").empty());
}

TEST_F(OsAndRegistry, MedpanelFailuresAreTheWritesNumbers) {
  // A number from medpanel is returned as it is. The steps after it take away more and more: a
  // missing export gives 127 and a missing library 126.
  MedpanelTestSetResult("TalenRegSetValueEx", 5);
  const DWORD v = 1;
  EXPECT_EQ(R::SetRegValue(mhtest::DeviceKey(0).c_str(), u"V", 0, reinterpret_cast<const BYTE*>(&v), 4, kDebugger), 5u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::SetRegValue: medpanel.dll Function Failed\n"));

  UserTestHideExport("medpanel", "TalenDeleteRegistryValue");
  EXPECT_EQ(R::DeleteRegistryValue(mhtest::DeviceKey(0).c_str(), u"V", kDebugger), 127u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::DeleteRegistryValue: Get medpanel.dll Function Pointer Failed\n"));

  UserTestHideLibrary("medpanel", true);
  EXPECT_EQ(R::SetRegValue(mhtest::DeviceKey(0).c_str(), u"V", 0, reinterpret_cast<const BYTE*>(&v), 4, kDebugger),
            126u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::SetRegValue: Failed to open Medpanel.dll\n"));
  // The library is still hidden, yet the answer is 13 and not 126, so a missing path is found
  // before any attempt to load medpanel.
  EXPECT_EQ(R::SetRegValue(nullptr, u"V", 0, reinterpret_cast<const BYTE*>(&v), 4, kDebugger), 13u);
  EXPECT_EQ(R::SetRegValue(mhtest::DeviceKey(0).c_str(), u"V", 0, nullptr, 4, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"CTalenRegistry::SetRegValue: lpData is NULL\n"));
}

TEST_F(OsAndRegistry, NarrowStringsWiden) {
  PWSTR wide = nullptr;
  DWORD size = 0;
  // The wide string is allocated for the caller, who releases it with LocalFree. The byte E9
  // becomes the character U+00E9.
  ASSERT_EQ(R::AllocateAndCopyCharStringToWCHARString("Gamma\xE9", &wide, &size, kDebugger), 0u);
  EXPECT_EQ(std::u16string(wide), u"Gamma\u00E9");
  EXPECT_EQ(size, 8u);
  LocalFree(wide);
  ASSERT_EQ(R::AllocateAndCopyCharStringToWCHARString("", &wide, &size, kDebugger), 0u);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(size, 2u);
  LocalFree(wide);
  UserTestSetDword(u"SOFTWARE\\Talen", u"TalenError_ErrorOutputLevel", 0);  // no allocations from level reads
  // Makes the first allocation from here on fail, which the conversion answers with 8, the Windows
  // number for too little memory.
  UserTestFailAllocation(0);
  EXPECT_EQ(R::AllocateAndCopyCharStringToWCHARString("x", &wide, &size, TALEN_ERROR_OUTPUT_NONE), 8u);
  EXPECT_EQ(R::AllocateAndCopyCharStringToWCHARString(nullptr, &wide, &size, kDebugger), 13u);

  PCWSTR same = nullptr;
  ASSERT_EQ(R::AllocateAndCopyTCHARStringToWCHARString(u"abc", &same, &size, kDebugger), 0u);
  // This variant counts characters without the terminator: three for abc.
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::u16string(same), u"abc");
}
}  // namespace
