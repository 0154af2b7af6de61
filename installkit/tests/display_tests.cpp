// The other head of a board and the displays of one adapter, on boards of one and two heads shown
// both ways Windows shows them.
#include <gtest/gtest.h>

#include <cstring>

#include "installkit/installkit.h"
#include "internal.h"
#include "user/user_board.h"

namespace {
using userboard::DisplayName;

class Displays : public ::testing::Test {
 protected:
  // The tests depend on the version set here: under 6.1 PCI locations are compared after
  // rewriting, and one test switches to 5.1 to get the other comparison.
  void SetUp() override {
    UserTestReset();
    UserTestSetOsVersion(6, 1, VER_NT_WORKSTATION);
  }
  // Runs after each test, including those that take error paths, so a registry key or local
  // allocation left behind by a failed search fails the test that caused it.
  void TearDown() override {
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
  }
  // Filling the buffer with 0x41 bytes makes each WCHAR 0x4141, so the failure branch can prove
  // that nothing was written. The empty string stands for "no other head found", which lets a test
  // compare success and failure in the same way. On success the library must have written a
  // terminator, because the return reads up to it.
  static std::u16string otherHead(int display) {
    WCHAR out[32];
    std::memset(out, 0x41, sizeof(out));
    if (!GetDisplayNameForOtherHead(DisplayName(display).c_str(), out)) {
      EXPECT_EQ(out[0], 0x4141) << "a failed search leaves the output alone";
      return u"";
    }
    return out;
  }
  // Hands back the return code and whatever the call left in the buffer, on failure too. The fill
  // holds no terminator, so the copy into name relies on the call ending or clearing the string
  // for every outcome.
  static DWORD enumAll(int display, DWORD index, std::u16string* name) {
    WCHAR out[32];
    std::memset(out, 0x41, sizeof(out));
    DWORD rc = EnumAllDisplaysPerAdapterW(DisplayName(display).c_str(), out, index);
    *name = out;
    return rc;
  }
  // Compares whole lines, so the expected text must include its trailing newline.
  static bool debugSaid(const char* text) {
    for (const auto& line : UserTestDebugOutput())
      if (Narrow(line) == text) return true;
    return false;
  }
};

TEST_F(Displays, SharedAdapterKeyWithoutHaldenPairsTheHeads) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  EXPECT_EQ(otherHead(1), DisplayName(2));
  EXPECT_EQ(otherHead(2), DisplayName(1));
  WCHAR path[260];
  EXPECT_EQ(GetDeviceRegistryPathFromDisplayName(DisplayName(2).c_str(), path), 0u);
  EXPECT_EQ(std::u16string(path), u"System\\CurrentControlSet\\Control\\Video\\{A1}\\0001");
  EXPECT_EQ(GetDeviceRegistryPathFromDisplayName(u"\\\\.\\display2", path), 87u) << "names compare exactly";
}

TEST_F(Displays, HaldenSerialNumbersDecide) {
  // Two boards under one adapter key: the serial numbers tell them apart.
  userboard::AddSharedKeyBoard(1, u"{A1}", 2, u"SN-1");
  // The display device carries the long path built from kVideoKey, while the registry value below
  // is written through kShortVideoKey. Both must name the same device, {A1}\0002, or the serial
  // number would not belong to DISPLAY3.
  UserTestAddDisplayDevice({DisplayName(3), userboard::kBoardString, 1, u"PCI",
                            std::u16string(userboard::kVideoKey) + u"{A1}\\0002"});
  UserTestSetString(std::u16string(userboard::kShortVideoKey) + u"{A1}\\0002\\Halden", u"FlashROMHeader1.SerialNum",
                    u"SN-2");
  // All three displays sit under {A1}. DISPLAY1 and DISPLAY2 share SN-1 and pair, while DISPLAY3
  // has SN-2 and no partner.
  EXPECT_EQ(otherHead(1), DisplayName(2));
  EXPECT_EQ(otherHead(3), u"") << "serials differ and the PCI method finds nothing";
}

TEST_F(Displays, DifferentSerialsGoOnToThePciLocation) {
  // The board is added without a serial number, and each head is then given its own: SN-1 for
  // \0000 and SN-9 for \0001. The shared key alone therefore no longer pairs them, and the search
  // has to go on to PCI.
  userboard::AddSharedKeyBoard(1, u"{A1}", 2);
  UserTestSetString(std::u16string(userboard::kShortVideoKey) + u"{A1}\\0000\\Halden", u"FlashROMHeader1.SerialNum",
                    u"SN-1");
  UserTestSetString(std::u16string(userboard::kShortVideoKey) + u"{A1}\\0001\\Halden", u"FlashROMHeader1.SerialNum",
                    u"SN-9");
  EXPECT_EQ(otherHead(1), u"") << "no PCI video list";
  // The PCI enumeration knows {A1} as function 0 and a second function {A2} owned by DISPLAY3.
  const std::u16string pci = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_7A02&DEV_0100\\i0";
  UserTestCreateKey(pci + u"\\Control");
  UserTestSetString(pci + u"\\Device Parameters", u"VideoID", u"{A1}");
  // The numbers in parentheses are bus, device and function. This entry is (4,0,0), and the
  // function added next is bus 4, device 0, function 1, so the two differ in the function only and
  // DISPLAY3 becomes the other head.
  UserTestSetString(pci, u"LocationInformation", u"x;(4,0,0)");
  userboard::AddPciFunction(3, u"{A2}", u"VEN_7A02&DEV_0110", u"i1", 4, 0, 1, true);
  EXPECT_EQ(otherHead(1), DisplayName(3));
  // Only the version changes here and the registry stays as it was, so the different answer comes
  // from how the locations are read.
  UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);  // raw locations differ in their last character only
  EXPECT_EQ(otherHead(1), u"");
}

// Each head has its own adapter key here, {B0} and {B1}, so the shared key cannot pair them and
// the PCI location has to. DISPLAY3 sits on bus 2 with no second function beside it and must find
// nobody, not a head of the first board.
TEST_F(Displays, PciFunctionsPairWhenTheOtherHasVolatileSettings) {
  userboard::AddPciFunctionBoard(1, u"{B0}", u"{B1}");
  userboard::AddPciFunction(3, u"{C0}", u"VEN_7A01&DEV_0001", u"4&2&0&0010", 2, 0, 0, true);  // another board
  EXPECT_EQ(otherHead(1), DisplayName(2));
  EXPECT_EQ(otherHead(2), DisplayName(1));
  EXPECT_EQ(otherHead(3), u"");
}

// A later PCI entry with the same video id (a stale instance on another bus) does not move the display.
TEST_F(Displays, TheFirstPciEntryOfTheVideoIdGivesItsLocation) {
  userboard::AddPciFunctionBoard(1, u"{B0}", u"{B1}");
  // Two PCI entries now claim {B0}. If this later one on bus 7 replaced the first, DISPLAY1 would
  // be looked for on a bus without a second function and lose its partner.
  const std::u16string stale = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_7A02&DEV_0100&SUBSYS_00017A02&REV_00\\stale";
  UserTestCreateKey(stale + u"\\Control");
  UserTestSetString(stale + u"\\Device Parameters", u"VideoID", u"{B0}");
  UserTestSetString(stale, u"LocationInformation", u"PCI bus 7, device 0, function 0;(7,0,0)");
  EXPECT_EQ(otherHead(1), DisplayName(2));
}

// Both functions are at bus 1, device 0 and differ only in function, so the location alone would
// pair them. The last argument, false for {B1}, leaves out the volatile settings, and that is what
// rules it out.
TEST_F(Displays, PciFunctionWithoutVolatileSettingsIsNoHead) {
  userboard::AddPciFunction(1, u"{B0}", u"VEN_7A02&DEV_0100", u"i0", 1, 0, 0, true);
  userboard::AddPciFunction(2, u"{B1}", u"VEN_7A02&DEV_0110", u"i1", 1, 0, 1, false);
  EXPECT_EQ(otherHead(1), u"");
}

TEST_F(Displays, OneHeadBoard) {
  userboard::AddSharedKeyBoard(1, u"{A1}", 1);
  EXPECT_EQ(otherHead(1), u"");
  std::u16string name;
  EXPECT_EQ(enumAll(1, 0, &name), 0u);
  EXPECT_EQ(name, DisplayName(1));
  // Index 1 on a board with one head gives 31, ERROR_GEN_FAILURE, while index 2 gives 1413,
  // ERROR_INVALID_INDEX. Callers can thus tell a missing second head from an index out of range.
  EXPECT_EQ(enumAll(1, 1, &name), 31u);
  EXPECT_EQ(name, u"") << "the output is cleared";
  EXPECT_EQ(enumAll(1, 2, &name), 1413u);
}

TEST_F(Displays, EnumerateASharedKeyBoard) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  userboard::AddSharedKeyBoard(3, u"{B2}", 1);
  std::u16string name;
  // 234 is ERROR_MORE_DATA: the name is valid and a further index will succeed. 0 marks the last
  // display. For DISPLAY2 the sequence is 234, 0, 1413, and the display under {B2} is not counted.
  EXPECT_EQ(enumAll(2, 0, &name), 234u);
  EXPECT_EQ(name, DisplayName(2)) << "the given display comes first";
  EXPECT_EQ(enumAll(2, 1, &name), 0u);
  EXPECT_EQ(name, DisplayName(1));
  EXPECT_EQ(enumAll(2, 2, &name), 1413u);
}

TEST_F(Displays, EnumerateThreeDisplaysOfOneAdapter) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  UserTestAddDisplayDevice({DisplayName(3), userboard::kBoardString, 1, u"PCI",
                            std::u16string(userboard::kVideoKey) + u"{A1}\\0002"});
  std::u16string name;
  // With three displays under {A1}, index 1 is no longer the last and returns 234. The end moves
  // to index 2, and index 3 is refused.
  EXPECT_EQ(enumAll(1, 1, &name), 234u);
  EXPECT_EQ(enumAll(1, 2, &name), 0u);
  EXPECT_EQ(name, DisplayName(3));
  EXPECT_EQ(enumAll(1, 3, &name), 1413u);
  auto log = UserTestEventLog();
  // back() on an empty log would be undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Narrow(log.back().strings[0]),
            "EnumAllDisplaysPerAdapterT: Error: New Method used and Index was larger then the number of found display "
            "devices.");
  EXPECT_EQ(log.back().source, u"Talen");
}

TEST_F(Displays, EnumerateAPciFunctionBoardThroughTheOtherHead) {
  userboard::AddPciFunctionBoard(1, u"{B0}", u"{B1}");
  std::u16string name;
  // The heads have different adapter keys, so counting displays under {B0} finds only one. Index 0
  // still returns 234, which shows that the other head is already taken into account there.
  EXPECT_EQ(enumAll(1, 0, &name), 234u);
  EXPECT_EQ(name, DisplayName(1));
  EXPECT_EQ(enumAll(1, 1, &name), 0u);
  EXPECT_EQ(name, DisplayName(2));
}

TEST_F(Displays, EnumerateBadInput) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  // The path of DISPLAY5 has no adapter key in braces, so the display exists but its adapter
  // cannot be worked out. It gets the same 87 as DISPLAY9, which does not exist at all.
  UserTestAddDisplayDevice({DisplayName(5), u"Other", 0, u"ROOT", u"\\Registry\\Machine\\System\\NoBrace\\0000"});
  std::u16string name;
  WCHAR out[32];
  std::memset(out, 0x41, sizeof(out));
  EXPECT_EQ(EnumAllDisplaysPerAdapterW(nullptr, out, 0), 87u);
  EXPECT_EQ(out[0], 0) << "the output is cleared even without a display name";
  EXPECT_EQ(EnumAllDisplaysPerAdapterW(DisplayName(1).c_str(), nullptr, 0), 87u);
  EXPECT_EQ(enumAll(9, 0, &name), 87u);
  EXPECT_EQ(enumAll(5, 0, &name), 87u);
  EXPECT_FALSE(GetDisplayNameForOtherHead(nullptr, out));
  EXPECT_FALSE(GetDisplayNameForOtherHead(DisplayName(9).c_str(), out));
  EXPECT_TRUE(debugSaid("GetDeviceRegistryPathFromDisplayName failed.\n"));
}

TEST_F(Displays, NarrowEnumeration) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  char out[32];
  EXPECT_EQ(EnumAllDisplaysPerAdapterA("\\\\.\\DISPLAY1", out, 1), 0u);
  EXPECT_STREQ(out, "\\\\.\\DISPLAY2");
  std::memset(out, 'A', sizeof(out));
  EXPECT_EQ(EnumAllDisplaysPerAdapterA(nullptr, out, 0), 87u);
  EXPECT_EQ(out[0], 0);
  std::memset(out, 'A', sizeof(out));
  // The argument is the number of allocations let through before one fails, so the second fails
  // here. The call must answer 14, ERROR_OUTOFMEMORY, and still clear the caller's buffer.
  UserTestFailAllocation(1);
  EXPECT_EQ(EnumAllDisplaysPerAdapterA("\\\\.\\DISPLAY1", out, 1), 14u);
  EXPECT_EQ(out[0], 0);
}

TEST(DevicePaths, ShortAndAdapterKeys) {
  EXPECT_EQ(std::u16string(GetShortRegistryPathFromLongPath(u"\\Registry\\Machine\\System\\X\\{A}\\0000")),
            u"System\\X\\{A}\\0000");
  EXPECT_EQ(std::u16string(GetShortRegistryPathFromLongPath(u"Video\\{A}")), u"Video\\{A}");
  EXPECT_EQ(GetShortRegistryPathFromLongPath(nullptr), nullptr);
  // A null adapter means the path must be refused. Endings such as 0001 and Device0 count as
  // device numbers and are cut off with their backslash, while Video does not.
  const struct {
    const char16_t* path;
    const char16_t* adapter;
  } rows[] = {{u"System\\Video\\{A}\\0001", u"System\\Video\\{A}"},
              {u"SYSTEM\\Services\\talen\\Device0", u"SYSTEM\\Services\\talen"},
              {u"System\\Video\\{A}\\Video", nullptr}};
  for (const auto& r : rows) {
    ik::wstr out;
    EXPECT_EQ(ChopDeviceNumberFromRegPath(r.path, &out), r.adapter != nullptr) << Narrow(r.path);
    if (r.adapter) {
      EXPECT_EQ(out, r.adapter);
    }
  }
}

// Three numbers in parentheses are needed for a rewrite: (3,0,1) becomes bus 3, device 0, function
// 1. In "(a)(12,4,0)" the first group does not hide the second. An unclosed group or one with two
// numbers leaves the text as it was.
TEST(DevicePaths, LocationRewrite) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } rows[] = {
      {u"@system32\\drivers\\pci.sys,#65536;PCI bus %1, device %2, function %3;(3,0,1)",
       u"PCI bus 3, device 0, function 1"},
      {u"(a)(12,4,0)", u"PCI bus 12, device 4, function 0"},
      {u"PCI bus 1, device 0, function 0", u"PCI bus 1, device 0, function 0"},  // no parentheses
      {u"broken (1,2", u"broken (1,2"},
      {u"two (1,2)", u"two (1,2)"},
  };
  for (const auto& r : rows) EXPECT_EQ(RewritePciLocation(r.in), r.out) << Narrow(r.in);
}
}  // namespace
