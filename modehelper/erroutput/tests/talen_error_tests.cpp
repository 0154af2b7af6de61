// Routing of the error output by level setting and destination, in both builds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "talen/talen_error.h"
#include "user/user_test.h"

namespace {
// Resets the simulated system before each test and checks afterwards that the code closed its
// registry keys and event source handles, so a leak on a tested path fails the test that took it.
class ErrorOutput : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  void TearDown() override {
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestOpenEventSources(), 0u);
  }
  // Both builds keep their level under the same key and differ in the value name alone.
  static void setProgramLevel(DWORD l) { UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", l); }
  static void setLibraryLevel(DWORD l) { UserTestSetDword(u"SOFTWARE\\Talen", u"TalenError_ErrorOutputLevel", l); }
};

// One registry setting and the outcome for each record level; setting is ignored when present is
// false.
struct LevelRow {
  bool present;
  DWORD setting;
  bool passes[4];  // levels 1, 2, 3, 4
};

// Runs each setting against each level, 7 rows by 4 levels or 28 cases. A missing value must
// behave like 0, and 4 and 0xFFFFFFFF must let even level 4 through.
TEST_F(ErrorOutput, LevelSettingDecidesWhatPasses) {
  const LevelRow rows[] = {
      {false, 0, {false, false, true, false}}, {true, 0, {false, false, true, false}},
      {true, 1, {true, false, false, false}},  {true, 2, {true, true, false, false}},
      {true, 3, {true, true, true, false}},    {true, 4, {true, true, true, true}},
      {true, 0xFFFFFFFF, {true, true, true, true}},
  };
  for (const auto& row : rows) {
    for (DWORD level = 1; level <= 4; ++level) {
      // Reset inside the loop, so that the single expected line is this record's and the row
      // without a value really has none.
      UserTestReset();
      if (row.present) setProgramLevel(row.setting);
      TalenErrorOutput(u"text", TALEN_ERROR_OUTPUT_DEBUGGER, 0, level, 0).Report();
      EXPECT_EQ(UserTestDebugOutput().size(), row.passes[level - 1] ? 1u : 0u)
          << "setting " << row.setting << " present " << row.present << " level " << level;
    }
  }
}

// Setting 3 passes every record here, so the destination alone decides where each one ends up. The
// record for nowhere must show up in none of the three outputs.
TEST_F(ErrorOutput, DestinationsOfAPassingRecord) {
  setProgramLevel(3);
  TalenErrorOutput(u"to debugger", 5, 0, 3, 0).Report();
  TalenErrorOutput(u"nowhere", TALEN_ERROR_OUTPUT_NOWHERE, 0, 3, 0).Report();
  TalenErrorOutput(u"boxed", TALEN_ERROR_OUTPUT_MESSAGE_BOX, 0, 3, 0).Report();
  // Level 2, unlike the others, so that the log must show the warning type and the identifier at
  // index 1.
  TalenErrorOutput(u"logged", TALEN_ERROR_OUTPUT_EVENT_LOG, 0, 2, 0).Report();

  auto dbg = UserTestDebugOutput();
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0], u"to debugger");
  auto boxes = UserTestMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"boxed");
  EXPECT_EQ(boxes[0].caption, u"Talen: ERROR");
  EXPECT_EQ(boxes[0].type, MB_OK);
  auto log = UserTestEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, u"Talen");
  EXPECT_EQ(log[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(log[0].eventId, 0xA000002Du);
  ASSERT_EQ(log[0].strings.size(), 1u);
  EXPECT_EQ(log[0].strings[0], u"logged");
}

// Compares the count of registry reads for both builds: the destination is tested before the
// level, so the setting is not looked up.
TEST_F(ErrorOutput, DestinationZeroReadsNothing) {
  size_t before = UserTestRegistryReads();
  TalenErrorOutput(u"x", TALEN_ERROR_OUTPUT_NONE, 0, 3, 0).Report();
  TalenError(TALEN_ERROR_OUTPUT_NONE, u"x", 31).Report();
  EXPECT_EQ(UserTestRegistryReads(), before);
  EXPECT_TRUE(UserTestDebugOutput().empty());
}

struct EventRow {
  DWORD level;
  WORD type;
  DWORD programId;
  DWORD libraryId;
};

// Level 4 has no event type of its own and must come out as an error, so its row repeats that of
// level 3.
TEST_F(ErrorOutput, EventTypesAndIdentifiersPerBuild) {
  const EventRow rows[] = {
      {1, EVENTLOG_INFORMATION_TYPE, 0x6000002D, 0x6007002D},
      {2, EVENTLOG_WARNING_TYPE, 0xA000002D, 0xA007002D},
      {3, EVENTLOG_ERROR_TYPE, 0xE000002D, 0xE007002D},
      {4, EVENTLOG_ERROR_TYPE, 0xE000002D, 0xE007002D},
  };
  setProgramLevel(0xFFFFFFFF);
  setLibraryLevel(0xFFFFFFFF);
  for (const auto& row : rows) {
    UserTestClearOutputs();
    TalenErrorOutput program(u"p", TALEN_ERROR_OUTPUT_EVENT_LOG, 0, row.level, 0);
    program.Report();
    TalenError library(TALEN_ERROR_OUTPUT_EVENT_LOG, u"l", row.level, 13);
    library.Report();
    auto log = UserTestEventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].source, u"Talen");
    EXPECT_EQ(log[0].type, row.type);
    EXPECT_EQ(log[0].eventId, row.programId);
    EXPECT_EQ(log[1].source, u"Talen modehelper.dll");
    EXPECT_EQ(log[1].type, row.type);
    EXPECT_EQ(log[1].eventId, row.libraryId);
    // The handle is closed by now; the record keeps its value to show which one was used.
    EXPECT_NE(program.eventSource, nullptr);
  }
}

// The same warning is sent twice. The first time no library value exists, so 0 applies and passes
// errors alone; setting 2 then lets the warning out.
TEST_F(ErrorOutput, LibraryBuildReadsItsOwnLevelValue) {
  setProgramLevel(0xFFFFFFFF);  // not the library's value: a warning stays silent
  TalenError(5, u"warn", TALEN_LEVEL_WARNING, 0).Report();
  EXPECT_TRUE(UserTestDebugOutput().empty());
  setLibraryLevel(2);
  TalenError(5, u"warn", TALEN_LEVEL_WARNING, 0).Report();
  EXPECT_EQ(UserTestDebugOutput().size(), 1u);
}

// Checks which field each argument of the constructor forms lands in, without reporting. Forms
// that take no level get 3.
TEST_F(ErrorOutput, RecordForms) {
  TalenError withLevel(TALEN_ERROR_OUTPUT_MESSAGE_BOX, u"m", 1, 13);
  EXPECT_EQ(withLevel.level, 1u);
  EXPECT_EQ(withLevel.errorNumber, 13u);
  EXPECT_EQ(withLevel.rethrow, 0u);
  EXPECT_EQ(std::u16string(withLevel.sinkText), u"Talen modehelper.dll: ERROR");
  // The type of TALEN_RETHROW selects the form in which 31 is the error number and not the level.
  TalenError rethrown(TALEN_ERROR_OUTPUT_EVENT_LOG, u"m", 31, TALEN_RETHROW);
  EXPECT_EQ(rethrown.level, 3u);
  EXPECT_EQ(rethrown.rethrow, 1u);
  EXPECT_EQ(std::u16string(rethrown.sinkText), u"TalenmodehelperErrorOutput.txt");
  TalenError plain(4, u"m", 6);
  EXPECT_EQ(plain.level, 3u);
  EXPECT_EQ(plain.rethrow, 0u);
  EXPECT_EQ(plain.eventSource, nullptr);
  TalenErrorOutput program(u"m", 4, 0, 2, 0);
  EXPECT_EQ(std::u16string(program.sinkText), u"TalenErrorOutput.txt");
}

TEST_F(ErrorOutput, ReportMessageWithMessageBox) {
  ReportMessage(3, TRUE, u"both");
  auto log = UserTestEventLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].strings[0], u"both");
  auto boxes = UserTestMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"both");
  // Kind 7 is information, silent at the default setting.
  UserTestClearOutputs();
  ReportMessage(7, TRUE, u"note");
  EXPECT_TRUE(UserTestEventLog().empty());
  EXPECT_TRUE(UserTestMessageBoxes().empty());
}

TEST_F(ErrorOutput, LastErrorOrGenFailure) {
  SetLastError(0);
  EXPECT_EQ(LastErrorOrGenFailure(), 31u);
  SetLastError(5);
  EXPECT_EQ(LastErrorOrGenFailure(), 5u);
}

// Reads the list back as separate strings, stopping at the empty one; a missing value gives an
// empty vector.
std::vector<std::u16string> sources() {
  DWORD type = 0;
  std::vector<BYTE> data;
  std::vector<std::u16string> out;
  if (!UserTestGetValue(u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", u"Sources", &type, &data))
    return out;
  EXPECT_EQ(type, REG_MULTI_SZ);
  std::u16string all(data.size() / 2, 0);
  std::memcpy(all.data(), data.data(), all.size() * 2);
  for (size_t pos = 0; pos < all.size() && all[pos];) {
    size_t end = all.find(u'\0', pos);
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

const char16_t kAppKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// The Application key exists but has no list, so the list must be created and then hold the new
// name alone.
TEST_F(ErrorOutput, RegisterSourceWhenSourcesIsMissing) {
  UserTestCreateKey(kAppKey);
  EXPECT_TRUE(RegisterEventLogSource(u"C:\\monarrange.exe", u"monarrange"));
  EXPECT_EQ(sources(), std::vector<std::u16string>{u"monarrange"});
  std::u16string file;
  DWORD types = 0;
  EXPECT_TRUE(UserTestGetString(std::u16string(kAppKey) + u"\\monarrange", u"EventMessageFile", &file));
  EXPECT_EQ(file, u"C:\\monarrange.exe");
  EXPECT_TRUE(UserTestGetDword(std::u16string(kAppKey) + u"\\monarrange", u"TypesSupported", &types));
  EXPECT_EQ(types, 7u);
  EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
}

TEST_F(ErrorOutput, RegisterSourceAlreadyListedOrCaseDiffers) {
  const char16_t list[] = u"Application\0monarrange\0";  // two strings and the list terminator
  // sizeof counts the terminator that ends the literal, which closes the list: 12 + 11 + 1 = 24
  // characters, 48 bytes.
  std::vector<BYTE> data(reinterpret_cast<const BYTE*>(list), reinterpret_cast<const BYTE*>(list) + sizeof(list));
  UserTestSetValue(kAppKey, u"Sources", REG_MULTI_SZ, data);
  EXPECT_TRUE(RegisterEventLogSource(u"f", u"monarrange"));
  std::vector<BYTE> after;
  UserTestGetValue(kAppKey, u"Sources", nullptr, &after);
  EXPECT_EQ(after, data);
  // The comparison is case-sensitive, so this spelling is a new entry at the end.
  EXPECT_TRUE(RegisterEventLogSource(u"f", u"Monarrange"));
  EXPECT_EQ(sources(), (std::vector<std::u16string>{u"Application", u"monarrange", u"Monarrange"}));
}

TEST_F(ErrorOutput, RegisterSourceFailures) {
  // Sources of the wrong type.
  UserTestSetDword(kAppKey, u"Sources", 1);
  EXPECT_FALSE(RegisterEventLogSource(u"f", u"monarrange"));
  EXPECT_FALSE(RegisterEventLogSource(nullptr, u"monarrange"));
  // 55 characters of key prefix and 250 of name exceed the limit of 260, so it is refused before
  // anything is written.
  EXPECT_FALSE(RegisterEventLogSource(u"f", std::u16string(250, u'x').c_str()));
  EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
}

TEST_F(ErrorOutput, RegisterMonarrangeUsesTheProgramFile) {
  UserTestCreateKey(kAppKey);
  EXPECT_TRUE(RegisterMonarrangeEventSource());
  std::u16string file;
  EXPECT_TRUE(UserTestGetString(std::u16string(kAppKey) + u"\\monarrange", u"EventMessageFile", &file));
  EXPECT_NE(file.find(u"talen_erroutput_tests"), std::u16string::npos) << Narrow(file);
}

// The order matters: the failing read and write come before the key is created, and the same write
// succeeds after.
TEST_F(ErrorOutput, HklmHelpers) {
  DWORD v = 0;
  EXPECT_FALSE(ReadHklmValue(u"SOFTWARE\\Talen", u"V", &v));
  EXPECT_FALSE(WriteHklmDword(u"SOFTWARE\\Talen", u"V", 9));  // the key must exist
  EXPECT_TRUE(CreateHklmKey(u"SOFTWARE\\Talen"));
  EXPECT_TRUE(WriteHklmDword(u"SOFTWARE\\Talen", u"V", 9));
  EXPECT_TRUE(ReadHklmValue(u"SOFTWARE\\Talen", u"V", &v));
  EXPECT_EQ(v, 9u);
  EXPECT_TRUE(WriteHklmString(u"SOFTWARE\\Talen", u"S", u"ab"));
  EXPECT_FALSE(ReadHklmValue(u"SOFTWARE\\Talen", u"S", &v));  // 6 bytes, not a 4-byte value
  EXPECT_FALSE(ReadHklmValue(nullptr, u"V", &v));
  EXPECT_FALSE(WriteHklmString(u"SOFTWARE\\Talen", u"S", nullptr));
}
}  // namespace

namespace {
// Covers the frames that turn exceptions into result codes. Library setting 3 lets errors and
// warnings through, and released counts the runs of the cleanup callback.
class ErrorFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    UserTestSetDword(u"SOFTWARE\\Talen", u"TalenError_ErrorOutputLevel", 3);
  }
  int released = 0;
  std::function<void()> release() {
    return [this] { ++released; };
  }
};

constexpr char16_t kExceptionText[] = u"MODEHELPER: Cmodehelper_DLL::ForceModeSet: Exception Encountered!\n";

// The record's error number becomes the result, its own text is reported once instead of
// kExceptionText, and the cleanup runs once.
TEST_F(ErrorFrame, ThrownRecordBecomesTheResult) {
  DWORD rc = TalenMethodFrame(
      5, kExceptionText,
      []() -> DWORD { throw TalenError(5, u"MODEHELPER: X::Y: hDC is NULL\n", 13); }, release());
  EXPECT_EQ(rc, 13u);
  EXPECT_EQ(released, 1);
  auto dbg = UserTestDebugOutput();
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0], u"MODEHELPER: X::Y: hDC is NULL\n");
}

// The result is the error number and not the level, so a reported warning can still end in 0.
TEST_F(ErrorFrame, WarningWithNumberZeroEndsWithZero) {
  DWORD rc = TalenMethodFrame(
      5, kExceptionText, []() -> DWORD { throw TalenError(5, u"MODEHELPER: Warning: w\n", TALEN_LEVEL_WARNING, 0); },
      release());
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(UserTestDebugOutput().size(), 1u);
}

// An exception that is no TalenError has no number or text to pass on; the frame gives 31 and
// reports the text it was called with.
TEST_F(ErrorFrame, OtherExceptionsGive31) {
  DWORD rc = TalenMethodFrame(
      5, kExceptionText, []() -> DWORD { throw std::runtime_error("boom"); }, release());
  EXPECT_EQ(rc, 31u);
  EXPECT_EQ(released, 1);
  auto dbg = UserTestDebugOutput();
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(dbg[0], kExceptionText);
}

// The inner frame reports, cleans up and passes the record on; the outer one reports and cleans up
// again and returns 8, hence two of each.
TEST_F(ErrorFrame, RethrowFlagReportsAtEveryLevelUpToTheExport) {
  // A constructor's record: reported in its own handler and again by the caller's.
  DWORD rc = TalenExportFrame(
      5, u"MODEHELPER: ForceModeSet: Exception Encountered!\n",
      [this]() -> DWORD {
        return TalenMethodFrame(
            5, kExceptionText,
            []() -> DWORD { throw TalenError(5, u"MODEHELPER: ctor failed\n", 8, TALEN_RETHROW); }, release());
      },
      release());
  EXPECT_EQ(rc, 8u);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(UserTestDebugOutput().size(), 2u);
}

// Without an exception the cleanup must not run: releasing is for the failed path alone.
TEST_F(ErrorFrame, BodyResultPassesThrough) {
  EXPECT_EQ(TalenExportFrame(5, kExceptionText, []() -> DWORD { return 0; }, release()), 0u);
  EXPECT_EQ(released, 0);
  EXPECT_TRUE(UserTestDebugOutput().empty());
}
}  // namespace
