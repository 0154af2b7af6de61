// The model machine behaves as the components rely on: registry sizes and enumeration, display list,
// outputs, virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "user/user_checked.h"
#include "user/user_test.h"

namespace {
// Pins down the behaviour of the modelled Windows calls that other code depends on, in two groups.
// The UserModel tests start from a reset machine, set it up through UserTest functions and then
// call the Windows functions as a program would, checking results, sizes and error codes. The
// UserCheckedPools tests switch on the checking allocator and cover fill patterns, live block
// counts and the messages given for misuse. Both fixtures tidy up after each test, so one test's
// settings do not decide another's result.
class UserModel : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  // A key left open fails the test here, so each successful open needs its RegCloseKey.
  void TearDown() override { EXPECT_EQ(UserTestOpenKeys(), 0u); }
};

TEST_F(UserModel, QueryValueReportsSizeAndShortBuffer) {
  UserTestSetString(u"SOFTWARE\\Talen", u"Name", u"abc");
  HKEY key = nullptr;
  // The key and value are asked for in a different case than they were created in, so this also
  // checks that names ignore case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\TALEN", 0, KEY_READ, &key), 0);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  // Three characters and the terminator, 2 bytes each, make 8.
  EXPECT_EQ(size, 8u);
  WCHAR small[2];
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), 234);
  // The 4-byte buffer is too short, and the call replaces the size passed in with the full 8 that
  // a retry needs.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size), 2);
  RegCloseKey(key);
}

// The value could be stored, but the handle was opened for reading, so the write itself is refused
// with error 5.
TEST_F(UserModel, WriteNeedsSetValueAccess) {
  UserTestCreateKey(u"SOFTWARE\\Talen");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Talen", 0, KEY_READ, &key), 0);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 5);
  RegCloseKey(key);
}

TEST_F(UserModel, EnumeratesSubkeysAndValuesInOrder) {
  UserTestCreateKey(u"A\\First");
  UserTestCreateKey(u"A\\Second");
  UserTestSetDword(u"A", u"x", 1);
  UserTestSetDword(u"A", u"y", 2);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &key), 0);
  WCHAR name[16];
  DWORD cch = 16;
  EXPECT_EQ(RegEnumKeyExW(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"Second");
  // The count returned leaves out the terminator: 6 for "Second".
  EXPECT_EQ(cch, 6u);
  // The count is both input and output, so it is set again before each call. Here 3 is too small
  // for "First", which needs 6 with its terminator.
  cch = 3;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 234);
  cch = 16;
  // Subkeys have indexes 0 and 1, so 2 is past the end and gives 259, the value that stops an
  // enumeration loop.
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
  cch = 16;
  DWORD type = 0, data = 0, size = 4;
  EXPECT_EQ(RegEnumValueW(key, 1, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size), 0);
  EXPECT_EQ(std::u16string(name), u"y");
  EXPECT_EQ(data, 2u);
  RegCloseKey(key);
}

TEST_F(UserModel, DisplayDevicesAndDeviceContexts) {
  UserTestAddDisplayDevice({u"\\\\.\\DISPLAY1", u"Board", 1, u"PCI\\VEN", u"\\Registry\\Machine\\System\\X"});
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 0, &dd, 0));
  EXPECT_EQ(std::u16string(dd.DeviceName), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(std::u16string(dd.DeviceKey), u"\\Registry\\Machine\\System\\X");
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 1, &dd, 0));
  // The display is found although its name is given in lower case.
  HDC dc = CreateDCW(u"\\\\.\\display1", u"\\\\.\\display1", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(CreateDCW(nullptr, u"\\\\.\\DISPLAY9", nullptr, nullptr), nullptr);
  // The failed creation above must not be counted as a live context.
  EXPECT_EQ(UserTestLiveDcs(), 1u);
  DeleteDC(dc);
  EXPECT_EQ(UserTestLiveDcs(), 0u);
}

// With checking on, a display takes only the modes its current list offers; the driver's switch to
// single-view modes changes both what the raw walk reads and what a change may set.
TEST_F(UserModel, ModesAreCheckedAgainstTheListTheDriverShows) {
  UserTestAddDisplayDevice({u"\\\\.\\DISPLAY1", u"Board", 1, u"PCI\\VEN", u"\\Registry\\Machine\\System\\X"});
  UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {1280, 1024, 32, 60, 0, 0});
  UserTestSetRawModes(0, {{800, 600, 32, 60, 0, 0}, {1280, 1024, 32, 60, 0, 0}});
  UserTestSetSingleViewModes(0, {{2560, 1024, 32, 60, 0, 0}});
  UserTestCheckModes(true);
  // Asks for a mode through the public call, with dmFields naming the three members that count.
  // The lambda returns the result code, so each step below reads as one line.
  auto set = [](DWORD w, DWORD h, DWORD hz) {
    DEVMODEW m{};
    m.dmSize = sizeof(m);
    m.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
    m.dmPelsWidth = w;
    m.dmPelsHeight = h;
    m.dmDisplayFrequency = hz;
    return ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &m, nullptr, CDS_UPDATEREGISTRY, nullptr);
  };
  auto width = []() {
    DEVMODEW m{};
    m.dmSize = sizeof(m);
    UserTestGetMode(0, ENUM_CURRENT_SETTINGS, &m);
    return m.dmPelsWidth;
  };
  auto rawWidths = []() {
    std::vector<DWORD> out;
    DEVMODEW m{};
    m.dmSize = sizeof(m);
    // The walk ends at the first index the list does not have, so the result shows both the modes
    // and their order.
    for (DWORD n = 0; EnumDisplaySettingsExW(u"\\\\.\\DISPLAY1", n, &m, EDS_RAWMODE); ++n) out.push_back(m.dmPelsWidth);
    return out;
  };
  // This size is in no list; the next request has a listed size but 75 Hz instead of 60. Both are
  // refused, and the width read afterwards shows that a refused change leaves the current mode at
  // 1280.
  EXPECT_EQ(set(1024, 768, 60), DISP_CHANGE_BADMODE);
  EXPECT_EQ(set(800, 600, 75), DISP_CHANGE_BADMODE) << "the refresh rate counts";
  EXPECT_EQ(width(), 1280u);
  EXPECT_EQ(set(800, 600, 60), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(width(), 800u);
  // 2560 by 1024 exists only in the single-view list, which is not shown yet. The same request
  // succeeds further down once that list replaces the raw one, while 800 by 600, accepted before,
  // is then refused.
  EXPECT_EQ(set(2560, 1024, 60), DISP_CHANGE_BADMODE);
  EXPECT_EQ(rawWidths(), (std::vector<DWORD>{800, 1280}));
  UserTestShowSingleViewModes(true);
  EXPECT_EQ(rawWidths(), (std::vector<DWORD>{2560}));
  EXPECT_EQ(set(800, 600, 60), DISP_CHANGE_BADMODE);
  EXPECT_EQ(set(2560, 1024, 60), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(width(), 2560u);
  // A zero size is in neither list, so this shows that detaching skips the list check.
  EXPECT_EQ(set(0, 0, 0), DISP_CHANGE_SUCCESSFUL) << "detaching is always taken";
  EXPECT_FALSE(UserTestDisplayState(0) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
}

TEST_F(UserModel, LibrariesAreFoundByNameWithoutCase) {
  HMODULE h = LoadLibraryW(u"LIBWINUSER.so");
  ASSERT_NE(h, nullptr) << UserTestLibraryFolder();
  EXPECT_NE(GetProcAddress(h, "RegOpenKeyExW"), nullptr);
  EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
  // A name with a folder part is not looked up like a plain name, even though the file itself can
  // be loaded.
  EXPECT_EQ(LoadLibraryW(u"..\\libwinuser.so"), nullptr);
  EXPECT_EQ(LoadLibraryA("nothere.dll"), nullptr);
  EXPECT_EQ(GetLastError(), 126u);
  EXPECT_TRUE(FreeLibrary(h));
  // Refused loads must not add to the count, so one FreeLibrary brings it back to zero.
  EXPECT_EQ(UserTestLoadedLibraries(), 0u);
}

TEST_F(UserModel, FullPathsOnlyInTheSystemAndBinaryFolders) {
  std::string bin = UserTestLibraryFolder();
  // Each row pairs a path with whether it may load. Case and either kind of slash make no
  // difference, while the parent of the system folder, a path with a step upwards and a subfolder
  // of the binary folder are refused.
  const struct {
    std::string name;
    bool found;
  } rows[] = {
      {"C:\\Windows\\system32\\libwinuser.so", true},
      {"c:\\windows\\SYSTEM32\\gdi32.dll", true},  // the stand-in serves gdi32 itself
      {bin + "\\libwinuser.so", true},
      {bin + "/libwinuser.so", true},
      {"C:\\Windows\\libwinuser.so", false},
      {"C:\\Windows\\system32\\..\\libwinuser.so", false},
      {bin + "/sub/libwinuser.so", false},
  };
  for (const auto& row : rows) {
    HMODULE h = LoadLibraryA(row.name.c_str());
    EXPECT_EQ(h != nullptr, row.found) << row.name;
    if (h) FreeLibrary(h);
  }
  HMODULE gdi = LoadLibraryA("C:\\Windows\\system32\\gdi32.dll");
  EXPECT_NE(GetProcAddress(gdi, "D3DKMTEscape"), nullptr);
  // Hiding works on a library that is already loaded: the same handle gave the address one line
  // earlier.
  UserTestHideExport("gdi32", "D3DKMTEscape");
  EXPECT_EQ(GetProcAddress(gdi, "D3DKMTEscape"), nullptr);
  FreeLibrary(gdi);

  UserTestRefusePlainNames(true);
  EXPECT_EQ(LoadLibraryA("libwinuser.so"), nullptr);
  // Hiding wins over an allowed folder, as this full path loaded in the first row of the table.
  UserTestHideLibrary("libwinuser", true);
  EXPECT_EQ(LoadLibraryA("C:\\Windows\\system32\\libwinuser.so"), nullptr);
  // A request is recorded even when the load is refused, with the path as it was given.
  EXPECT_EQ(UserTestLoadRequests().back(), "C:\\Windows\\system32\\libwinuser.so");
  EXPECT_EQ(UserTestLoadedLibraries(), 0u);

  WCHAR dir[64];
  EXPECT_EQ(GetSystemDirectoryW(dir, 64), 19u);
  EXPECT_EQ(std::u16string(dir), UserTestSystemDirectory());
  // Success returns 19, the length without the terminator; a short buffer gets 20, which includes
  // it.
  EXPECT_EQ(GetSystemDirectoryW(dir, 5), 20u) << "a short buffer is told the size it needs";
}

TEST_F(UserModel, VirtualTimeMovesOnReadsAndSleeps) {
  UserTestSetVirtualTime(true);
  DWORD t0 = GetTickCount();
  Sleep(5000);
  DWORD t1 = GetTickCount();
  EXPECT_GE(t1 - t0, 5000u);
  // The upper bound leaves a little room because reading the clock moves it too, yet shows that
  // the sleep adds no more than about its own 5000.
  EXPECT_LT(t1 - t0, 5010u);
  UserTestSetVirtualTime(false);
}

TEST_F(UserModel, SetupApiGrowingBuffer) {
  UserTestAddPciDevice(u"PCI\\VEN_1&DEV_2", u"PCI bus 1, device 0, function 0");
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof(data);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  DWORD need = 0;
  // The usual two calls: the first, without a buffer, fails with 122 and stores the size, and the
  // second uses a buffer of exactly that size.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), 122u);
  std::vector<BYTE> buf(need);
  EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, buf.data(), need, &need));
  EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(buf.data())), u"PCI\\VEN_1&DEV_2");
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &data));
  SetupDiDestroyDeviceInfoList(set);
}
// The current user's tree is its own: a test path with its root name reaches it, a plain one does not.
TEST_F(UserModel, CurrentUserTreeIsSeparate) {
  UserTestSetDword(u"HKEY_CURRENT_USER\\Control Panel\\Desktop", u"V", 7);
  HKEY key = nullptr;
  // The same path under the local machine root must fail, or the two trees would be sharing keys.
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Control Panel\\Desktop", 0, KEY_READ, &key), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"control panel\\desktop", 0, KEY_ALL_ACCESS, &key), 0);
  DWORD v = 9;
  EXPECT_EQ(RegSetValueExW(key, u"W", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
  RegCloseKey(key);
  EXPECT_TRUE(UserTestGetDword(u"HKEY_CURRENT_USER\\Control Panel\\Desktop", u"W", &v));
  EXPECT_EQ(v, 9u);
  // A test path without a root name means the local machine tree, so the key made above must not
  // show up there.
  EXPECT_FALSE(UserTestKeyExists(u"Control Panel"));
}

// An icon needs the full-size record and a live window, once per window; a refused add is recorded too.
TEST_F(UserModel, NotificationIconsFollowTheShellsRules) {
  UserTestAddWindow({u"w", u"", false, 0});
  HWND window = FindWindowExW(nullptr, nullptr, u"w", nullptr);
  NOTIFYICONDATAW icon{};
  // Four bytes short of the full record, which is enough to have the add refused.
  icon.cbSize = sizeof(icon) - 4;
  icon.hWnd = window;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &icon));
  icon.cbSize = sizeof(icon);
  // The next valid add is refused once and the one after it succeeds; the third fails because the
  // window already has an icon.
  UserTestSetTrayRefusals(1);
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &icon));
  EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &icon));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &icon));
  EXPECT_EQ(UserTestTrayIcons(), 1u);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &icon));
  // Two successes and four failures were made above, and all six are in the log.
  EXPECT_EQ(UserTestTrayCalls().size(), 6u);
}
}  // namespace

namespace {

class UserCheckedPools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old mode is read before it is changed, so that TearDown can put it back for tests
    // outside this fixture.
    before_ = UserTestCheckedPoolMode();
    UserTestSetCheckedPoolMode(1);
  }
  void TearDown() override { UserTestSetCheckedPoolMode(before_); }
  int before_ = 0;
};

// Volatile, so the compiler has to keep the faulty reads in the death tests whose result nobody
// uses.
volatile BYTE g_sink;

TEST_F(UserCheckedPools, LocalAndHeapBlocksAreFilledAndFreedAsTheyCame) {
  auto* fresh = static_cast<BYTE*>(LocalAlloc(0, 9));
  auto* zeroed = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, 9));
  auto* heap = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, 9));
  ASSERT_TRUE(fresh && zeroed && heap);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(fresh[i], 0xCD);
    EXPECT_EQ(zeroed[i], 0);
    EXPECT_EQ(heap[i], 0xCD);
  }
  // Taken while both local blocks are live. The heap block is live as well, so a drop of exactly 2
  // shows the local frees being counted.
  const size_t live = UserTestLiveLocalAllocations();
  EXPECT_EQ(LocalFree(fresh), nullptr);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  EXPECT_EQ(UserTestLiveLocalAllocations(), live - 2);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, heap));
}

// Blocks allocated before a test turns the checks on (or off) are freed as they came.
TEST_F(UserCheckedPools, BlocksAllocatedInOneModeAreFreedInAnother) {
  // Each pair allocates in the first mode and frees in the second, where 0 means no checks. A free
  // that went by the current mode instead of the block's own would fail here or leave a count off.
  for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 2}}) {
    UserTestSetCheckedPoolMode(from);
    const size_t local = UserTestLiveLocalAllocations(), heap = UserTestLiveHeapBlocks();
    HANDLE l = LocalAlloc(LMEM_ZEROINIT, 12);
    void* h = HeapAlloc(GetProcessHeap(), 0, 12);
    ASSERT_TRUE(l && h);
    UserTestSetCheckedPoolMode(to);
    EXPECT_EQ(LocalFree(l), nullptr);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, h));
    EXPECT_EQ(UserTestLiveLocalAllocations(), local) << from << " to " << to;
    EXPECT_EQ(UserTestLiveHeapBlocks(), heap) << from << " to " << to;
  }
}

TEST_F(UserCheckedPools, FaultsAreReportedWithTheBlock) {
  // In this style the child process is forked and runs the statement straight away, so it inherits
  // the pool mode from SetUp. The crash stays in the child and the test goes on.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        auto* p = static_cast<BYTE*>(LocalAlloc(0, 4096));
        g_sink = p[4096];
      },
      "user: checked pool: over-run after block 0x[0-9a-f]+ \\(local memory, tag 0x00000000, 4096 bytes");
  EXPECT_DEATH(
      {
        auto* p = static_cast<BYTE*>(LocalAlloc(0, 16));
        LocalFree(p);
        g_sink = p[0];
      },
      "use after free of block .*local memory.*freed by");
  EXPECT_DEATH(
      {
        HANDLE p = LocalAlloc(0, 16);
        LocalFree(p);
        LocalFree(p);
      },
      "double free of block .*local memory");
  // The block comes from LocalAlloc but is freed as heap memory; the message has to name both
  // kinds.
  EXPECT_DEATH(HeapFree(GetProcessHeap(), 0, LocalAlloc(0, 16)), "local memory.* as process heap");
  // Even with the checks off, a pointer that no allocation returned, here one into a static array,
  // must be stopped.
  UserTestSetCheckedPoolMode(0);
  static BYTE notABlock[32];
  EXPECT_DEATH(LocalFree(notABlock + 8), "never allocated");
}

}  // namespace
