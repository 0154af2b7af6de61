// Mutated INI files and registry values through installkit's exports: every answer is one the entry
// documents, every text it hands back is terminated inside the caller's buffer, and nothing is left
// allocated or open.
#include <gtest/gtest.h>

#include <cstring>

#include "fuzz/fuzz.h"
#include "installkit/installkit.h"
#include "user/user_test.h"

namespace {
using KeysList = BOOL(WINAPI*)(PCWSTR, PCWSTR, INISectionKeyList**, DWORD*);
using ReleaseKeys = BOOL(WINAPI*)(INISectionKeyList*);
using ComponentList = BOOL(WINAPI*)(PCWSTR, void**, DWORD*);
using ReleaseComponents = BOOL(WINAPI*)(void*);
using KeyValue = BOOL(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PWSTR, DWORD);
using RegString = DWORD(WINAPI*)(PCWSTR, PCWSTR, PWSTR, DWORD);
using RegDword = DWORD(WINAPI*)(PCWSTR, PCWSTR, DWORD*);
using SaveSettings = BOOL(WINAPI*)(HKEY, SavedRegistryValue**);
using RestoreSettings = BOOL(WINAPI*)(HKEY, SavedRegistryValue*);

const char16_t kIni[] = u"C:\\Setup\\product.ini";
const char16_t kKey[] = u"SOFTWARE\\Product\\Settings";

// Gives the characters as raw bytes in host order. size() leaves out the terminator, so a seed
// that needs one has to add it itself.
std::vector<uint8_t> Utf16(const std::u16string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return std::vector<uint8_t>(p, p + text.size() * 2);
}
// The reverse of Utf16 for mutated input. An odd last byte is dropped: 5 bytes give 2 characters
// and 4 copied bytes. memcpy is used because data may start at an address not aligned for
// char16_t.
std::u16string Text(const uint8_t* data, size_t size) {
  std::u16string t(size / 2, u'\0');
  if (!t.empty()) std::memcpy(t.data(), data, t.size() * 2);
  return t;
}

// The caller's buffer of `chars` characters ends at the guard page: a write past it faults.
struct GuardedText {
  // The 0xCD fill leaves no zero character in the buffer, so a terminator found later must have
  // been written by the export under test.
  explicit GuardedText(DWORD chars) : memory(std::vector<uint8_t>(chars * 2, 0xCD)) {}
  PWSTR data() const { return reinterpret_cast<PWSTR>(memory.data()); }
  // Looks no further than the caller's size. The text may be shorter than the buffer, but a zero
  // has to appear within chars characters.
  bool Terminated(DWORD chars) const {
    for (DWORD i = 0; i < chars; ++i)
      if (data()[i] == 0) return true;
    return false;
  }
  fuzz::GuardedInput memory;
};

// Shares the loaded image, the typed lookup of its exports and the leak counters between the INI
// and the registry target. Each test fills a fuzz::Target with seeds and a read callback, then
// hands it to fuzz::Run.
class InstallkitFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    module_ = LoadLibraryW(u"installkit.dll");
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override { FreeLibrary(module_); }
  // A missing name is reported without ending the test, because a fatal assertion cannot be used
  // in a function that returns a value. Each test therefore asserts its pointers before it builds
  // the target.
  template <typename Fn>
  Fn entry(const char* name) {
    auto fn = reinterpret_cast<Fn>(GetProcAddress(module_, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  // Pairs a label with the counter function itself, not with its present value, so the counters
  // can be read again while the cases run.
  std::vector<fuzz::LiveCount> Live() const {
    return {{"local allocations", UserTestLiveLocalAllocations}, {"open keys", UserTestOpenKeys}};
  }
  HMODULE module_ = nullptr;
};

TEST_F(InstallkitFuzz, IniSections) {
  auto keys = entry<KeysList>("GetINISectionKeysList");
  auto release = entry<ReleaseKeys>("ReleaseINISectionKeysList");
  auto components = entry<ComponentList>("GetApplicationComponentList");
  auto releaseComponents = entry<ReleaseComponents>("ReleaseApplicationComponentList");
  auto value = entry<KeyValue>("GetINIKeyValue");
  ASSERT_TRUE(keys && release && components && releaseComponents && value);
  // Longer than both fields of a list entry, 64 characters for the key and 256 for the value. The
  // long-lines seed uses it once on each side of the equals sign.
  const std::u16string longLine(300, u'k');
  fuzz::Target t;
  t.name = "installkit-ini";
  // The seeds cover the shapes the parser has to tell apart: blanks around keys and values, a
  // missing key, value or equals sign, a repeated section or key, an unclosed section header and a
  // last line without a line break.
  t.corpus = {
      {"components", Utf16(u"[Components]\r\n  Driver  =  accel3d.sys  \r\nEmpty=\r\n   =only value\r\nno equals\r\n"
                           u"\tTab\t=x\r\n[Other]\r\nA=1\r\n"), {}},
      {"long-lines", Utf16(u"[Components]\nDriver=" + longLine + u"\n" + longLine + u"=v\n;c\n[Components]\nB=2\n"), {}},
      {"sections", Utf16(u"[Setup]\nDriver=x\n[Components]\nDriver=1\nDriver=2\n[]\n=\n[Components\nC=3"), {}},
  };
  t.cases = 1500;
  t.read = [&](uint8_t* data, size_t size, fuzz::Verdict& v) {
    // Each case replaces the contents of the same file, so the exports below all read the same
    // mutated text.
    UserTestSetIniFile(kIni, Text(data, size));
    for (const char16_t* section : {u"Components", u"Setup", u""}) {
      INISectionKeyList* list = nullptr;
      DWORD count = 0;
      BOOL ok = keys(kIni, section, &list, &count);
      v.Status(ok, {FALSE, TRUE}, "GetINISectionKeysList");
      // The list and its count are looked at only after TRUE; on FALSE there is nothing to walk or
      // release.
      if (ok) {
        // The list type is a handle to the caller. The entries behind it form one array, walked
        // here with the count the export returned.
        const auto* e = reinterpret_cast<const INISectionKeyEntry*>(list);
        // The limits 64 and 256 are the sizes of the entry's two fields and must change with them.
        // A key that filled all 64 characters would leave no zero to find and fail the case.
        for (DWORD i = 0; i < count; ++i)
          if (!std::char_traits<char16_t>::find(e[i].key, 64, 0) || !std::char_traits<char16_t>::find(e[i].value, 256, 0))
            v.Fail("an entry without its terminator");
        if (!release(list)) v.Fail("release refused its own list");
      }
    }
    void* list = nullptr;
    DWORD count = 0;
    // No status is judged here. The call is made for its memory accesses and for the allocation
    // count after the list is released.
    if (components(kIni, &list, &count)) releaseComponents(list);
    // The sizes run from room for a terminator alone up to 300 characters. The long-lines seed has
    // a value of 300 characters, which needs 301 with its terminator, so even the largest buffer
    // cannot hold it whole.
    for (DWORD chars : {1u, 2u, 8u, 300u}) {
      GuardedText out(chars);
      BOOL ok = value(kIni, u"Components", u"Driver", out.data(), chars);
      v.Status(ok, {FALSE, TRUE}, "GetINIKeyValue");
      if (ok && !out.Terminated(chars)) v.Fail("GetINIKeyValue answered a text without its terminator");
    }
  };
  t.live = Live();
  fuzz::Report r = fuzz::Run(t);
  // Guards against a run that executed nothing, which would also report no failures.
  EXPECT_GT(r.casesRun, 0u);
  // The streamed front() is evaluated only when the expectation fails, so it is not called on an
  // empty list.
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

TEST_F(InstallkitFuzz, RegistryValues) {
  auto getString = entry<RegString>("GetRegistryString");
  auto getDword = entry<RegDword>("GetRegistryDWORD");
  auto save = entry<SaveSettings>("SaveRegistrySettings");
  auto restore = entry<RestoreSettings>("RestoreRegistrySettings");
  ASSERT_TRUE(getString && getDword && save && restore);
  // The first byte picks the value's type, the next the length of its name; the rest is its data.
  auto seed = [](const char* name, BYTE type, const std::u16string& valueName, std::vector<uint8_t> data) {
    // The length counts characters, not bytes: "Path" is stored as 4 and followed by 8 bytes of
    // name.
    std::vector<uint8_t> b = {type, static_cast<uint8_t>(valueName.size())};
    auto n = Utf16(valueName);
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), data.begin(), data.end());
    // Marks the single byte at offset 1, the name length, as a size field for the mutator.
    return fuzz::Seed{name, b, {{1, 1, fuzz::FieldKind::size}}};
  };
  fuzz::Target t;
  t.name = "installkit-registry";
  // A string literal loses its terminator on the way into std::u16string, so this seed adds one
  // and the next leaves it out on purpose. The multi seed passes the length 5 to keep its embedded
  // zeros.
  t.corpus = {seed("string", REG_SZ, u"Path", Utf16(std::u16string(u"C:\\Program Files\\Product") + u'\0')),
              seed("unterminated", REG_SZ, u"Path", Utf16(u"abcdefgh")),
              seed("dword", REG_DWORD, u"Level", {1, 0, 0, 0}),
              seed("binary", REG_BINARY, u"Blob", {1, 2, 3, 4, 5, 6, 7}),
              seed("multi", REG_MULTI_SZ, u"List", Utf16(std::u16string(u"a\0b\0\0", 5)))};
  t.cases = 1500;
  t.read = [&](uint8_t* data, size_t size, fuzz::Verdict& v) {
    // Mutated names differ from case to case, so without the reset values of earlier cases would
    // pile up under the key and be saved along with this one.
    UserTestReset();
    // The remainder keeps the type within 0 to 11, the range of the defined registry types: a
    // mutated byte of 13 becomes 1, REG_SZ.
    const DWORD type = size > 0 ? data[0] % 12 : REG_SZ;
    const size_t nameChars = size > 1 ? data[1] : 0;
    // The claimed name length is cut to the bytes that are there. With 20 bytes of input and a
    // length of 200, the name gets min(18, 400) = 18 bytes, at becomes 20 and the value's data is
    // empty.
    const size_t nameBytes = std::min(size > 2 ? size - 2 : 0, nameChars * 2);
    // An input shorter than the two header bytes must not move the pointer past its end, hence the
    // second min.
    std::u16string name = Text(data + std::min<size_t>(size, 2), nameBytes);
    const size_t at = std::min(size, 2 + nameBytes);
    UserTestSetValue(kKey, name, type, std::vector<BYTE>(data + at, data + size));
    UserTestSetString(kKey, u"Other", u"kept");
    for (DWORD chars : {1u, 3u, 16u, 260u}) {
      GuardedText out(chars);
      // c_str() ends at the first zero inside a mutated name, so the name asked for can be shorter
      // than the one stored. That is one reason why a missing value is an accepted answer.
      DWORD rc = getString(kKey, name.c_str(), out.data(), chars);
      v.Status(rc, {ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER}, "GetRegistryString");
      if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && !out.Terminated(chars))
        v.Fail("GetRegistryString answered a text without its terminator");
    }
    // Exactly the four bytes of a DWORD before the guard page, so a longer value, such as the
    // seven bytes of the binary seed, cannot spill over unnoticed.
    fuzz::GuardedInput word(std::vector<uint8_t>(4, 0));
    v.Status(getDword(kKey, name.c_str(), reinterpret_cast<DWORD*>(word.data())),
             {ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER}, "GetRegistryDWORD");
    HKEY key = nullptr;
    // The key exists because the values above were stored under it, so a failed open is reported
    // as a failure of the case.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return v.Fail("no key");
    SavedRegistryValue* saved = nullptr;
    BOOL ok = save(key, &saved);
    v.Status(ok, {FALSE, TRUE}, "SaveRegistrySettings");
    if (ok && saved) {
      v.Status(restore(key, saved), {FALSE, TRUE}, "RestoreRegistrySettings");
      // A list handed back to the save is freed there.
      save(key, &saved);
    }
    // The key is closed within the case, since open keys are among the counters in Live.
    RegCloseKey(key);
  };
  t.live = Live();
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
