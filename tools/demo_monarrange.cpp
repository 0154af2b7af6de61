// monarrange step: the plug-and-play helper program run with "-initialize" as its own process on the
// simulated two-head board under Windows 7, its second head detached and a maker monitor still on the
// generic driver: its event-log reports, message boxes, monitor driver updates, the final arrangement
// and exit code.
#include <cstdio>
#include <sstream>
#include <string>

#include "demo.h"
#include "user/user_program.h"

namespace {
// A maker monitor's EDID block ("QDV", monitor name "PANEL") as medpanel's set-up line takes it.
std::string makerEdidHex() {
  unsigned char b[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x44, 0x96};
  b[18] = 1;
  b[19] = 3;
  const unsigned char name[18] = {0, 0, 0, 0xFC, 0, 'P', 'A', 'N', 'E', 'L', '\n', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (int i = 0; i < 18; ++i) b[54 + i] = name[i];
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += b[i];
  b[127] = static_cast<unsigned char>(0x100 - (sum & 0xFF));
  std::string hex;
  char two[3];
  for (unsigned char c : b) {
    std::snprintf(two, sizeof(two), "%02X", c);
    hex += two;
  }
  return hex;
}

int runMonarrange(const demo::Options&) {
  const std::vector<std::string> setup = {
      "os|6|1|1",
      "virtual-time",
      "dword|SOFTWARE\\Talen|TALENERROR_ERROR_OUTPUT_LEVEL_STR|3",
      "board|1|{5B1E0A2C-0000-4E11-9A31-000000000001}",
      "mode|0|current|1280|1024|32|60|0|0",
      "mode|0|registry|1280|1024|32|60|0|0",
      "mode|1|registry|1280|1024|32|60|1280|0",
      "display-state|1|0",
      "monitor|0|Generic PnP Monitor",
      "monitor|1|Generic PnP Monitor",
      "monitor-device|MONITOR\\QDV1234,MONITOR\\PNP0001|C:\\Windows\\system32\\quenbymonitors.inf",
      "medpanel|edid|" + makerEdidHex(),
      "medpanel|default-mode|\\\\.\\DISPLAY1|1600|1200|60",
      "medpanel|default-mode|\\\\.\\DISPLAY2|1600|1200|60",
  };
  std::printf("   monarrange -initialize on a two-head board (Windows 7), head 2 detached, a generic monitor driver:\n");
  std::string output;
  int code = UserStartProgram(MONARRANGE_EMULATOR, MONARRANGE_PROGRAM, {"-initialize"}, setup, &output);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) std::printf("     %s\n", line.c_str());
  std::printf("   monarrange exit code %d\n", code);
  return code == 0 ? 0 : 1;
}
}  // namespace

DEMO_STEP(950, "monarrange", runMonarrange);
