// monarrange step: the plug-and-play helper program run with "-initialize" as its own process on the
// simulated two-head board under Windows 7; its event-log reports, message boxes and exit code.
#include <cstdio>
#include <sstream>
#include <string>

#include "demo.h"
#include "user/user_program.h"

namespace {
int runMonarrange(const demo::Options&) {
  const std::vector<std::string> setup = {
      "os|6|1|1",
      "virtual-time",
      "dword|SOFTWARE\\Talen|TALENERROR_ERROR_OUTPUT_LEVEL_STR|3",
      "board|1|{5B1E0A2C-0000-4E11-9A31-000000000001}",
      "mode|0|current|1280|1024|32|60|0|0",
      "mode|0|registry|1280|1024|32|60|0|0",
      "mode|1|current|1280|1024|32|60|1280|0",
      "mode|1|registry|1280|1024|32|60|1280|0",
  };
  std::printf("   monarrange -initialize on a two-head board (Windows 7):\n");
  std::string output;
  int code = UserStartProgram(MONARRANGE_EMULATOR, MONARRANGE_PROGRAM, {"-initialize"}, setup, &output);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) std::printf("     %s\n", line.c_str());
  std::printf("   monarrange exit code %d\n", code);
  return code == 0 ? 0 : 1;
}
}  // namespace

DEMO_STEP(950, "monarrange", runMonarrange);
