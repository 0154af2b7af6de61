// The shared text helpers.
#include <gtest/gtest.h>

#include "internal.h"
#include "user/user_test.h"

namespace {
TEST(TextHelpers, ProgramTokens) {
  // A null rest marks lines with no arguments to point at: an unquoted program standing alone, or
  // a quote that is never closed.
  const struct {
    const char16_t* line;
    const char16_t* rest;  // null: none
  } rows[] = {
      {u"\"C:\\Program Files\\x.exe\" -initialize", u"-initialize"},
      {u"\"C:\\Program Files\\x.exe\"", u""},
      {u"C:\\x.exe -a -b", u"-a -b"},
      {u"C:\\x.exe", nullptr},
      {u"\"unclosed", nullptr},
  };
  for (const auto& r : rows) {
    PCWSTR rest = SkipProgramToken(r.line);
    if (!r.rest) {
      EXPECT_EQ(rest, nullptr) << Narrow(r.line);
    } else {
      // A fatal check, because building a string from a null pointer on the next line would crash
      // the test run.
      ASSERT_NE(rest, nullptr) << Narrow(r.line);
      EXPECT_EQ(std::u16string(rest), r.rest);
    }
  }
  // The cut works in place, so it needs a writable array. The result starts at the array's first
  // character, without the quotes.
  char16_t quoted[] = u"\"C:\\Program Files\\x.exe\" -a";
  CutProgramToken(quoted);
  EXPECT_EQ(std::u16string(quoted), u"C:\\Program Files\\x.exe");
  char16_t plain[] = u"C:\\x.exe -a";
  CutProgramToken(plain);
  EXPECT_EQ(std::u16string(plain), u"C:\\x.exe");
}

TEST(TextHelpers, KeysValuesBlanksAndNames) {
  char16_t line[] = u"Key=Value=More";
  // Only the first equals sign splits. It is overwritten in the caller's buffer, which leaves the
  // key there and the value pointing into the same array.
  PWSTR value = SplitKeyValue(line);
  EXPECT_EQ(std::u16string(line), u"Key");
  EXPECT_EQ(std::u16string(value), u"Value=More");
  char16_t noValue[] = u"JustKey";
  EXPECT_EQ(SplitKeyValue(noValue), nullptr);
  // Only spaces are trimmed: the trailing tab stays, and stops the trimming of anything before it.
  char16_t padded[] = u"  text\t  ";
  EXPECT_EQ(std::u16string(TrimBlanks(padded)), u"text\t");
  EXPECT_EQ(std::u16string(FileNameOfPath(u"C:\\dir\\file.dll")), u"file.dll");
  // A path without a directory gives null, not the name itself, so callers must handle that case.
  EXPECT_EQ(FileNameOfPath(u"file.dll"), nullptr);
  // The literal's own terminator follows the last written one and supplies the second zero that
  // ends the list.
  EXPECT_EQ(CountMultiStringItems(u"a\0bc\0d\0"), 3u);
  EXPECT_EQ(CountMultiStringItems(u""), 0u);
}
}  // namespace
