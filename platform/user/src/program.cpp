// The entry of a program on the model machine: its set-up file, its command line, WinMain, and what it
// left on the screen and in the logs printed afterwards.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"
#include "user/user_board.h"
#include "user/user_program.h"

namespace {
// Runs a WinMain on the model machine and prints what it left behind, or starts such a program as
// a child process and collects that print-out. UserRunProgram first applies the set-up file named
// by WINUSER_SETUP, one command a line with fields split at '|', then calls WinMain and prints.
// UserStartProgram is the other end: it writes that file, passes its path in the child's
// environment and reads the child's output from a pipe. Both rely on the "exit code: " line being
// printed last, since the parent takes the full code from it.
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

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" gives 8. Text that does
// not start with a number gives 0.
DWORD number(const std::string& s) { return static_cast<DWORD>(std::strtoul(s.c_str(), nullptr, 0)); }

std::vector<BYTE> hexBytes(const std::string& s) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// medpanel keeps its own state: the line goes to its set-up entry, and the library stays loaded for the
// program's run so that the state is the one the program sees.
bool medpanelSetUp(const std::vector<std::string>& f) {
  // A static, so the load is tried once, at the first medpanel line, and the handle is kept for
  // later ones.
  static HMODULE medpanel = LoadLibraryW((UserTestSystemDirectory() + u"\\medpanel.dll").c_str());
  using SetUpFn = BOOL (*)(const char* line);
  auto setUpLine = medpanel ? reinterpret_cast<SetUpFn>(GetProcAddress(medpanel, "MedpanelSetUpLine")) : nullptr;
  if (!setUpLine) return false;
  std::string rest;
  // Joins the fields again without the command's name: medpanel|a|b hands on "a|b".
  for (size_t i = 1; i < f.size(); ++i) rest += (i > 1 ? "|" : "") + f[i];
  return setUpLine(rest.c_str()) != FALSE;
}

// One set-up command; false for one that is not known or lacks fields.
bool apply(const std::vector<std::string>& f) {
  // Safe to index, because fields returns at least one entry even for an empty line.
  const std::string& c = f[0];
  // The counts include the command's own name, so "os" takes three arguments. Only medpanel
  // accepts a varying number; elsewhere one '|' too many makes the line unknown.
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
    // Negative values in the last two fields survive the unsigned parse: "-1280" becomes
    // 0xFFFFFB00 as a DWORD, and the cast to LONG gives -1280 again.
    UserTestSetMode(number(f[1]), f[2] == "current" ? ENUM_CURRENT_SETTINGS : ENUM_REGISTRY_SETTINGS,
                    {number(f[3]), number(f[4]), number(f[5]), number(f[6]), static_cast<LONG>(number(f[7])),
                     static_cast<LONG>(number(f[8]))});
  } else if (c == "tray-refusals" && f.size() == 2) {
    UserTestSetTrayRefusals(number(f[1]));
  } else if (c == "display-state" && f.size() == 3) {
    UserTestSetDisplayState(number(f[1]), number(f[2]));
  } else if (c == "monitor" && f.size() == 3) {
    UserTestAddMonitor(number(f[1]), U16(f[2].c_str()));
  } else if (c == "monitor-device" && f.size() == 3) {
    std::vector<std::u16string> ids;
    std::istringstream list(f[1]);
    // The order of the ids matters: UserTestAddMonitorDevice takes the first as the main hardware
    // id and the others as additional ones.
    for (std::string id; std::getline(list, id, ',');) ids.push_back(U16(id.c_str()));
    UserTestAddMonitorDevice(ids, {UserDriverOffer{u"Monitor", U16(f[2].c_str())}});
  } else if (c == "medpanel" && f.size() >= 2) {
    return medpanelSetUp(f);
  } else {
    return false;
  }
  return true;
}

// Applies the lines in file order and stops at the first bad one; commands before it stay in
// force.
bool setUp(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "set-up file %s not found\n", path);
    return false;
  }
  std::string line;
  // n also counts blank and comment lines, so the number in the message is the line's place in the
  // file.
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
// The result points into the strings of words, so words must outlive it and stay unchanged. The
// closing null ends the array, as posix_spawnp requires for arguments and environment.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}
}  // namespace

extern char** environ;

int UserRunProgram(UserWinMain winMain, int argc, char** argv) {
  // An unset or empty variable means no set-up. A failed one returns before WinMain and prints no
  // exit code line, so UserStartProgram reports -1 for it.
  if (const char* path = std::getenv("WINUSER_SETUP"); path && *path && !setUp(path)) return 2;
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    std::u16string arg = U16(argv[i]);
    if (i) line += u' ';
    // Arguments with a space are quoted, so they stay in one piece when the program splits its
    // command line.
    line += arg.find(u' ') != std::u16string::npos ? u"\"" + arg + u"\"" : arg;
  }
  UserTestSetCommandLine(line);
  std::string tail;
  for (int i = 1; i < argc; ++i) tail += (i > 1 ? " " : "") + std::string(argv[i]);
  HMODULE self = nullptr;
  // The first flag makes the call read winMain as an address inside the wanted module instead of a
  // name. The second leaves the reference count alone, so self needs no release.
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
  for (const auto& u : UserTestDriverUpdates())
    std::printf("driver update: %s from %s\n", Narrow(u.hardwareId).c_str(), Narrow(u.infPath).c_str());
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i) {
    DEVMODEW m{};
    m.dmSize = sizeof(m);
    // The mode is asked for only when the display is attached. An attached display without a
    // current mode is printed as detached too.
    bool shown = (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) && UserTestGetMode(i, ENUM_CURRENT_SETTINGS, &m);
    if (!shown) {
      std::printf("display %s: detached\n", Narrow(dd.DeviceName).c_str());
      continue;
    }
    std::printf("display %s: %lux%lu, %lu bits, %lu Hz at (%ld, %ld)%s\n", Narrow(dd.DeviceName).c_str(),
                static_cast<unsigned long>(m.dmPelsWidth), static_cast<unsigned long>(m.dmPelsHeight),
                static_cast<unsigned long>(m.dmBitsPerPel), static_cast<unsigned long>(m.dmDisplayFrequency),
                static_cast<long>(m.dmPosition.x), static_cast<long>(m.dmPosition.y),
                (dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) ? ", primary" : "");
  }
  // The host's exit status keeps only the low 8 bits of a Windows exit code.
  std::printf("exit code: %d\n", result);
  // Into a pipe stdout is fully buffered; the flush sends the text on before the caller goes on to
  // end the process.
  std::fflush(stdout);
  return result;
}

// Returns the program's whole exit code, or -1 when the temporary file, the pipe or the start
// fails, the child ends abnormally, or its exit line is absent or disagrees with the process
// status. A program that itself returns -1 looks the same.
int UserStartProgram(const std::string& emulator, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& setup, std::string* output) {
  char setupPath[] = "/tmp/winuser_setup_XXXXXX";
  // mkstemp fills in the X's in place, so the path must be a writable array. The descriptor is
  // closed at once because the stream below opens the file by name.
  int fd = mkstemp(setupPath);
  if (fd < 0) return -1;
  close(fd);
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before the
    // child reads it.
    std::ofstream out(setupPath);
    for (const auto& line : setup) out << line << "\n";
  }
  std::vector<std::string> argv;
  // The emulator text may carry its own options, split at white space. When it is empty, the
  // program itself becomes the first word and is started directly.
  std::istringstream words(emulator);
  for (std::string w; words >> w;) argv.push_back(w);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("WINUSER_SETUP=", 0) != 0) env.push_back(*e);
  env.push_back(std::string("WINUSER_SETUP=") + setupPath);
  // Taken only now that both lists are complete; a later push_back could move the strings these
  // pointers name.
  auto cargv = pointers(argv);
  auto cenv = pointers(env);

  int result = -1;
  int fds[2];
  if (pipe(fds) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading. While it is open, read would wait for
    // more data after the child has ended.
    close(fds[1]);
    std::string text;
    if (spawned == 0) {
      char buf[4096];
      // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, and
      // waiting first would hang both.
      for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
      int status = 0;
      waitpid(pid, &status, 0);
      // The whole code comes on the last line; the process status must agree with its low 8 bits.
      size_t at = text.rfind("exit code: ");
      if (at != std::string::npos && WIFEXITED(status)) {
        // 11 is the length of "exit code: ".
        int code = std::atoi(text.c_str() + at + 11);
        // A code of 259 leaves status 3, and 259 & 0xFF is 3, so 259 is returned. For -1 both
        // sides are 255.
        if ((code & 0xFF) == WEXITSTATUS(status)) result = code;
      }
    }
    close(fds[0]);
    if (output) *output = text;
  }
  std::remove(setupPath);
  return result;
}
