// INI sections as key and value lists.
#include <gtest/gtest.h>

#include "installkit/installkit.h"
#include "user/user_test.h"

namespace {
const char16_t kIni[] = u"C:\\Setup\\product.ini";

// Each test supplies its own INI text, and most read a section back through read(). Teardown
// compares the live allocations with the count taken when the fixture was built, so a list that is
// not released, or a failed call that keeps memory, shows up.
class IniLists : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  void TearDown() override { EXPECT_EQ(UserTestLiveLocalAllocations(), live_); }
  size_t live_ = UserTestLiveLocalAllocations();

  // Returns the section as pairs and checks the rules for failure on the way: count starts at 99
  // and must become 0, and the list must stay null. The entries are copied before the list is
  // released, because the pairs must not point into freed memory. Pass ok to tell a refused
  // section from an empty result.
  std::vector<std::pair<std::u16string, std::u16string>> read(const char16_t* section, BOOL* ok = nullptr) {
    INISectionKeyList* list = nullptr;
    DWORD count = 99;
    BOOL r = GetINISectionKeysList(kIni, section, &list, &count);
    if (ok) *ok = r;
    std::vector<std::pair<std::u16string, std::u16string>> out;
    if (!r) {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(list, nullptr);
      return out;
    }
    // The list is one block holding count entries in a row, so it can be indexed as an array.
    const auto* e = reinterpret_cast<const INISectionKeyEntry*>(list);
    for (DWORD i = 0; i < count; ++i) out.emplace_back(e[i].key, e[i].value);
    EXPECT_TRUE(ReleaseINISectionKeysList(list));
    return out;
  }
};

TEST_F(IniLists, BlanksTrimmedEmptyValuesAndBlankKeys) {
  UserTestSetIniFile(kIni, u"[Components]\r\n  Driver  =  accel3d.sys  \r\nEmpty=\r\n   =only value\r\nno equals\r\n"
                           u"\tTab\t=x\r\n[Other]\r\nA=1\r\n");
  // Five lines give five entries, in file order. Blanks are trimmed around both key and value, and
  // neither an empty key nor an empty value drops the line.
  auto rows = read(u"Components");
  using P = std::pair<std::u16string, std::u16string>;
  // A line without "=" keeps an empty entry; tabs are not blanks.
  std::vector<P> want = {P{u"Driver", u"accel3d.sys"}, P{u"Empty", u""}, P{u"", u"only value"}, P{u"", u""},
                         P{u"\tTab\t", u"x"}};
  EXPECT_EQ(rows, want);
  // The component list is the same reading of "Components".
  void* list = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(GetApplicationComponentList(kIni, &list, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_TRUE(ReleaseApplicationComponentList(list));
  // Releasing null is answered with false, so callers can tell it from a real release.
  EXPECT_FALSE(ReleaseINISectionKeysList(nullptr));
  EXPECT_FALSE(ReleaseApplicationComponentList(nullptr));
}

TEST_F(IniLists, MissingSectionFileOrArgumentsGiveZero) {
  UserTestSetIniFile(kIni, u"[Components]\nA=1\n[Empty]\n");
  BOOL ok = TRUE;
  EXPECT_TRUE(read(u"Missing", &ok).empty());
  EXPECT_FALSE(ok);
  // A section that exists without any lines is treated like a missing one: the call fails and does
  // not return an empty list.
  EXPECT_TRUE(read(u"Empty", &ok).empty());
  EXPECT_FALSE(ok);
  INISectionKeyList* list = nullptr;
  DWORD count = 7;
  EXPECT_FALSE(GetINISectionKeysList(u"C:\\none.ini", u"Components", &list, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(GetINISectionKeysList(u"", u"Components", &list, &count));
  EXPECT_FALSE(GetINISectionKeysList(nullptr, u"Components", &list, &count));
  EXPECT_FALSE(GetINISectionKeysList(kIni, u"", &list, &count));
  EXPECT_FALSE(GetINISectionKeysList(kIni, u"Components", nullptr, &count));
  EXPECT_FALSE(GetINISectionKeysList(kIni, u"Components", &list, nullptr));
  // The starting text shows that a failed lookup leaves the caller's buffer untouched.
  WCHAR v[8] = u"keep";
  EXPECT_FALSE(GetINIKeyValue(nullptr, u"Components", u"A", v, 8));
  EXPECT_FALSE(GetINIKeyValue(kIni, u"Components", u"B", v, 8));
  EXPECT_EQ(std::u16string(v), u"keep");
}

TEST_F(IniLists, LaterKeyWinsIgnoringCase) {
  UserTestSetIniFile(kIni, u"[S]\nVersion=1.0\nother=x\nVERSION = 2.0\n");
  WCHAR v[16] = {};
  // Version and VERSION are the same key, and the later line wins, so the result is 2.0 and not
  // 1.0.
  ASSERT_TRUE(GetINIKeyValue(kIni, u"S", u"version", v, 16));
  EXPECT_EQ(std::u16string(v), u"2.0");
  WCHAR small[3] = {};
  ASSERT_TRUE(GetINIKeyValue(kIni, u"S", u"other", small, 3));
  EXPECT_EQ(std::u16string(small), u"x");
  // The buffer has room for two characters and the terminator. The value 2.0 is cut to "2." and
  // the call still succeeds, so callers get no sign of the cut.
  ASSERT_TRUE(GetINIKeyValue(kIni, u"S", u"Version", small, 3));
  EXPECT_EQ(std::u16string(small), u"2.");
}

TEST_F(IniLists, LongLinesKeysAndValuesAreCutToTheirFields) {
  std::u16string key(70, u'k'), value(300, u'v');
  UserTestSetIniFile(kIni, u"[S]\n" + key + u"=" + value + u"\nshort=" + std::u16string(250, u'w') + u"\n");
  auto rows = read(u"S");
  ASSERT_EQ(rows.size(), 2u);
  // The key field keeps 63 of the 70 characters. The rest of the key is dropped and does not spill
  // into the value.
  EXPECT_EQ(rows[0].first, std::u16string(63, u'k'));
  // The line itself holds 259 characters: 70 of key, the "=", 188 of value.
  EXPECT_EQ(rows[0].second, std::u16string(188, u'v'));
  // This line has 5 + 1 + 250 = 256 characters, which fits within the 259, so nothing is cut.
  EXPECT_EQ(rows[1].second, std::u16string(250, u'w'));
}

TEST_F(IniLists, OversizedSectionIsRefusedWhole) {
  std::u16string text = u"[Big]\n";
  // Each line takes 96 characters with its line end, so 700 of them make 67,200. A section this
  // large must fail as a whole, because a shortened list would look complete to the caller.
  for (int i = 0; i < 700; ++i) text += u"Key" + std::u16string(90, u'x') + u"=1\n";
  UserTestSetIniFile(kIni, text);
  INISectionKeyList* list = nullptr;
  DWORD count = 0;
  EXPECT_FALSE(GetINISectionKeysList(kIni, u"Big", &list, &count));
  EXPECT_EQ(list, nullptr);
}

TEST_F(IniLists, FailedAllocationsGiveZeroAndLeaveNothing) {
  UserTestSetIniFile(kIni, u"[S]\nA=1\n");
  // Skipping 0 makes the first allocation fail, and skipping 1 the second. In the second case the
  // block already obtained has to be freed, which teardown checks.
  for (unsigned skip : {0u, 1u}) {
    UserTestFailAllocation(skip);
    INISectionKeyList* list = nullptr;
    DWORD count = 0;
    EXPECT_FALSE(GetINISectionKeysList(kIni, u"S", &list, &count)) << skip;
  }
}
}  // namespace
