// The built program started as a process on a prepared model machine: exit codes, what it reported
// and showed, and that a run without "-initialize" touches no display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user/user_program.h"

namespace {
// Each case describes a model machine in text lines, starts the built program on it through
// runProgram and searches the captured output for report lines. The common lines go in first and
// the case's own lines follow them. The search in has anchors only the end of a line, so "display
// changes: 0" is not satisfied by "display changes: 05", while other text may stand before the
// match. Reports that must be absent count as much as those present, since they show how far a run
// came.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
  bool has(const std::string& line) const { return output.find(line + "\n") != std::string::npos; }
};

// Runs the program on a two-head board with every report level passing, after the case's set-up lines.
ProgramRun runProgram(const std::vector<std::string>& setup, const std::vector<std::string>& args) {
  std::vector<std::string> lines = {"virtual-time", "dword|SOFTWARE\\Talen|TALENERROR_ERROR_OUTPUT_LEVEL_STR|3",
                                    "board|1|{5B1E0A2C-0000-4E11-9A31-000000000001}"};
  lines.insert(lines.end(), setup.begin(), setup.end());
  ProgramRun run;
  run.exitCode = UserStartProgram(MONARRANGE_EMULATOR, MONARRANGE_PROGRAM, args, lines, &run.output);
  return run;
}

const std::string kInfo = "event log Talen information 0x6000002D: ";
// Windows 2000 runs; Windows NT 4.0 and an unknown version quit after the progress window.
TEST(MonarrangeRun, OperatingSystemDecidesTheExitCode) {
  struct Case {
    const char* os;
    int exitCode;
  };
  for (Case c : {Case{"os|5|0|1", 0}, Case{"os|4|0|1", 1150}, Case{"os|3|51|1", 1150}}) {
    SCOPED_TRACE(c.os);
    ProgramRun run = runProgram({c.os}, {"-initialize"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    // All three systems must get this far, so a refused run ends after the command line report,
    // not before it.
    EXPECT_TRUE(run.has(kInfo + "monarrange::WinMain Parsing command line")) << run.output;
    // Comparing the search result with the condition checks both directions: a run that ends with
    // 1150 must not claim to have finished.
    EXPECT_EQ(run.has(kInfo + "finished!"), c.exitCode == 0) << run.output;
    EXPECT_EQ(run.has("message box \"PLEASE NOTE:\" (0x40): This program is not compatible with your operating system."),
              c.exitCode == 1150)
        << run.output;
  }
}

TEST(MonarrangeRun, WithoutInitializeAndNoInfNeededNoModeIsTouched) {
  ProgramRun run = runProgram({"os|6|1|1"}, {});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The check for monitor INFs does not depend on the switch, so its report is expected even with
  // no arguments.
  EXPECT_TRUE(run.has(kInfo + "No need to install monitor INFs -- all displays are up to date.")) << run.output;
  EXPECT_FALSE(run.has(kInfo + "Attaching all displays to desktop")) << run.output;
  EXPECT_FALSE(run.has(kInfo + "Now setting default mode on enabled displays...")) << run.output;
  EXPECT_TRUE(run.has("display changes: 0")) << run.output;
}

TEST(MonarrangeRun, InitializeCountsInsideALongerWord) {
  // The argument is "/re", "-initialize" and "d" joined together, so the switch must be found as a
  // substring, not as a separate word.
  ProgramRun run = runProgram({"os|6|1|1"}, {"/re-initialized"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(run.has(kInfo + "Attaching all displays to desktop")) << run.output;
  EXPECT_TRUE(run.has(kInfo + "monarrange - RearrangeMonitorsOnDesktop")) << run.output;
  EXPECT_FALSE(runProgram({"os|6|1|1"}, {"-Initialize"}).has(kInfo + "Attaching all displays to desktop"));
}

TEST(MonarrangeRun, IncompleteInstallkitEndsTheRunWith1157) {
  for (const char* hide : {"hide-export|installkit|StartDWMService", "hide-export|installkit|FileExists"}) {
    SCOPED_TRACE(hide);
    ProgramRun run = runProgram({"os|6|1|1", hide}, {"-initialize"});
    EXPECT_EQ(run.exitCode, 1157) << run.output;
    EXPECT_TRUE(run.has("message box \"Error\" (0x0): installkit.DLL failed to load: Incorrect version of "
                        "installkit.DLL found, and is missing entrypoints."))
        << run.output;
    // The entry points are checked before the command line is read, so this report must not
    // appear.
    EXPECT_FALSE(run.has(kInfo + "monarrange::WinMain Parsing command line")) << run.output;
  }
  // Hiding the whole library gives the same exit code but a different reason after the common
  // prefix, and it does so without the switch too.
  ProgramRun missing = runProgram({"os|6|1|1", "hide-library|installkit"}, {});
  EXPECT_EQ(missing.exitCode, 1157);
  EXPECT_TRUE(missing.has("message box \"Error\" (0x0): installkit.DLL failed to load: Couldn't load installkit.DLL"))
      << missing.output;
}
}  // namespace
