// The built program started as a process on a prepared model machine: exit codes, what it reported
// and showed, and that a run without "-initialize" touches no display.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {
struct ProgramRun {
  int exitCode = -1;
  std::string output;
  bool has(const std::string& line) const { return output.find(line + "\n") != std::string::npos; }
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs the program with the set-up lines (after the common ones) and the arguments.
ProgramRun runProgram(const std::vector<std::string>& setup, const std::vector<std::string>& args) {
  char setupPath[] = "/tmp/monarrange_setup_XXXXXX";
  int fd = mkstemp(setupPath);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(setupPath);
    out << "virtual-time\n"
        << "dword|SOFTWARE\\Talen|TALENERROR_ERROR_OUTPUT_LEVEL_STR|3\n"
        << "board|1|{5B1E0A2C-0000-4E11-9A31-000000000001}\n";
    for (const auto& line : setup) out << line << "\n";
  }
  std::vector<std::string> argv = words(MONARRANGE_EMULATOR);
  argv.push_back(MONARRANGE_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("WINUSER_SETUP=", 0) != 0) env.push_back(*e);
  env.push_back(std::string("WINUSER_SETUP=") + setupPath);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  ProgramRun run;
  int spawned = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof(buf))) > 0;) run.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    // The whole code comes on the last line; the process status holds its low 8 bits.
    size_t at = run.output.rfind("exit code: ");
    if (at != std::string::npos && WIFEXITED(status)) {
      run.exitCode = std::stoi(run.output.substr(at + 11));
      EXPECT_EQ(WEXITSTATUS(status), run.exitCode & 0xFF);
    }
  }
  close(pipeFds[0]);
  std::remove(setupPath);
  EXPECT_EQ(spawned, 0) << cargv[0];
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
    EXPECT_TRUE(run.has(kInfo + "monarrange::WinMain Parsing command line")) << run.output;
    EXPECT_EQ(run.has(kInfo + "finished!"), c.exitCode == 0) << run.output;
    EXPECT_EQ(run.has("message box \"PLEASE NOTE:\" (0x40): This program is not compatible with your operating system."),
              c.exitCode == 1150)
        << run.output;
  }
}

TEST(MonarrangeRun, WithoutInitializeAndNoInfNeededNoModeIsTouched) {
  ProgramRun run = runProgram({"os|6|1|1"}, {});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(run.has(kInfo + "No need to install monitor INFs -- all displays are up to date.")) << run.output;
  EXPECT_FALSE(run.has(kInfo + "Attaching all displays to desktop")) << run.output;
  EXPECT_FALSE(run.has(kInfo + "Now setting default mode on enabled displays...")) << run.output;
  EXPECT_TRUE(run.has("display changes: 0")) << run.output;
}

TEST(MonarrangeRun, InitializeCountsInsideALongerWord) {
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
    EXPECT_FALSE(run.has(kInfo + "monarrange::WinMain Parsing command line")) << run.output;
  }
  ProgramRun missing = runProgram({"os|6|1|1", "hide-library|installkit"}, {});
  EXPECT_EQ(missing.exitCode, 1157);
  EXPECT_TRUE(missing.has("message box \"Error\" (0x0): installkit.DLL failed to load: Couldn't load installkit.DLL"))
      << missing.output;
}
}  // namespace
