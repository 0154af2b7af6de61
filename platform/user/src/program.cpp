// The entry of a program on the model machine: its set-up file, its command line, WinMain, and what it
// left on the screen and in the logs printed afterwards.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "machine.h"
#include "user/user_board.h"
#include "user/user_program.h"

namespace {
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

DWORD number(const std::string& s) { return static_cast<DWORD>(std::strtoul(s.c_str(), nullptr, 0)); }

std::vector<BYTE> hexBytes(const std::string& s) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// One set-up command; false for one that is not known or lacks fields.
bool apply(const std::vector<std::string>& f) {
  const std::string& c = f[0];
  if (c == "os" && f.size() == 4) {
    UserTestSetOsVersion(number(f[1]), number(f[2]), static_cast<BYTE>(number(f[3])));
  } else if (c == "virtual-time" && f.size() == 1) {
    UserTestSetVirtualTime(true);
  } else if (c == "hide-library" && f.size() == 2) {
    UserTestHideLibrary(f[1], true);
  } else if (c == "hide-export" && f.size() == 3) {
    UserTestHideExport(f[1], f[2]);
  } else if (c == "dword" && f.size() == 4) {
    UserTestSetDword(U16(f[1].c_str()), U16(f[2].c_str()), number(f[3]));
  } else if (c == "binary" && f.size() == 4) {
    UserTestSetValue(U16(f[1].c_str()), U16(f[2].c_str()), REG_BINARY, hexBytes(f[3]));
  } else if (c == "board" && f.size() == 3) {
    userboard::AddSharedKeyBoard(static_cast<int>(number(f[1])), U16(f[2].c_str()));
  } else if (c == "mode" && f.size() == 9 && (f[2] == "current" || f[2] == "registry")) {
    UserTestSetMode(number(f[1]), f[2] == "current" ? ENUM_CURRENT_SETTINGS : ENUM_REGISTRY_SETTINGS,
                    {number(f[3]), number(f[4]), number(f[5]), number(f[6]), static_cast<LONG>(number(f[7])),
                     static_cast<LONG>(number(f[8]))});
  } else if (c == "tray-refusals" && f.size() == 2) {
    UserTestSetTrayRefusals(number(f[1]));
  } else {
    return false;
  }
  return true;
}

bool setUp(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "set-up file %s not found\n", path);
    return false;
  }
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!apply(fields(line))) {
      std::fprintf(stderr, "%s:%u: unknown set-up line: %s\n", path, n, line.c_str());
      return false;
    }
  }
  return true;
}

// One line of output: line breaks in a text are shown as "\n".
std::string oneLine(const std::u16string& s) {
  std::string out;
  for (char c : Narrow(s)) {
    if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out;
}

const char* typeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    default:
      return "information";
  }
}
}  // namespace

int UserRunProgram(UserWinMain winMain, int argc, char** argv) {
  if (const char* path = std::getenv("WINUSER_SETUP"); path && *path && !setUp(path)) return 2;
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    std::u16string arg = U16(argv[i]);
    if (i) line += u' ';
    line += arg.find(u' ') != std::u16string::npos ? u"\"" + arg + u"\"" : arg;
  }
  UserTestSetCommandLine(line);
  std::string tail;
  for (int i = 1; i < argc; ++i) tail += (i > 1 ? " " : "") + std::string(argv[i]);
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(winMain), &self);

  int result = winMain(self, nullptr, tail.data(), SW_SHOWDEFAULT);

  for (const auto& e : UserTestEventLog()) {
    std::string text;
    for (const auto& s : e.strings) text += (text.empty() ? "" : " ") + oneLine(s);
    std::printf("event log %s %s 0x%08X: %s\n", Narrow(e.source).c_str(), typeName(e.type), e.eventId, text.c_str());
  }
  for (const auto& b : UserTestMessageBoxes())
    std::printf("message box \"%s\" (0x%X): %s\n", oneLine(b.caption).c_str(), b.type, oneLine(b.text).c_str());
  std::printf("display changes: %zu\n", UserTestDisplayChanges().size());
  // The host's exit status keeps only the low 8 bits of a Windows exit code.
  std::printf("exit code: %d\n", result);
  std::fflush(stdout);
  return result;
}
