// File existence and versions, and program launch.
#include <cstdio>

#include "internal.h"

namespace {
// Folder, "\\" and file, or either alone; false when there is neither or the path would not fit.
bool joinPath(PCWSTR folder, PCWSTR file, ik::wstr* path) {
  ik::wstr f = ik::text(folder), n = ik::text(file);
  if (f.empty() && n.empty()) return false;
  *path = f.empty() ? n : n.empty() ? f : f + u"\\" + n;
  // At most 259 characters, which leaves room for the terminator in a buffer of kPathChars.
  return path->size() < ik::kPathChars;
}

// Tests existence by opening, so a folder, a file without read access or one that another program
// holds open for writing counts as missing.
bool opensForReading(const ik::wstr& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// The fixed file version, 0 when the file has no usable version record.
ULONGLONG versionOf(const ik::wstr& path) {
  DWORD handle = 0;
  // Cleared so that the test below can tell whether the version calls set an error of their own.
  SetLastError(0);
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  // At least one byte, so the block is not empty when there is no version record.
  std::vector<BYTE> block(size ? size : 1);
  if (!size || !GetFileVersionInfoW(path.c_str(), handle, size, block.data())) {
    if (GetLastError() == 0 && !opensForReading(path)) SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  void* p = nullptr;
  UINT len = 0;
  // A file without a translation table counts as having no version, even if it has the fixed
  // record. The pointer found here is replaced by the next query.
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len)) return 0;
  if (!VerQueryValueW(block.data(), u"\\", &p, &len) || len < sizeof(VS_FIXEDFILEINFO)) return 0;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
  // The high half holds major and minor: 0x00060001 and 0x00020003 give 0x0006000100020003, that
  // is 6.1.2.3. Versions in this form compare as plain numbers.
  return (static_cast<ULONGLONG>(fixed->dwFileVersionMS) << 32) | fixed->dwFileVersionLS;
}
}  // namespace

extern "C" {

BOOL WINAPI FileExists(PCWSTR folder, PCWSTR fileName) {
  // Refused here because joinPath would accept a folder alone.
  if (!fileName || !*fileName) return FALSE;
  ik::wstr path;
  return joinPath(folder, fileName, &path) && opensForReading(path);
}

ULONGLONG WINAPI GetFileVersion(PCWSTR folder, PCWSTR fileName) {
  ik::wstr path;
  if (!joinPath(folder, fileName, &path)) return 0;
  return versionOf(path);
}

// Returns 1 when the new file is missing or has no version, or when it would replace a newer one
// without being the expected version; otherwise 0, also for missing arguments.
DWORD WINAPI CheckUpgradeFileVersions(PCWSTR fileName, PCWSTR installedFolder, PCWSTR newFolder, DWORD expectedLow,
                                      DWORD expectedHigh) {
  if (!fileName || !*fileName || !newFolder || !*newFolder) return 0;
  ik::wstr newPath = ik::text(newFolder) + u"\\" + fileName;
  if (!FileExists(nullptr, newPath.c_str())) return 1;
  ULONGLONG newVersion = versionOf(newPath);
  if (!newVersion) return 1;
  ik::wstr installed = ik::text(installedFolder);
  // With no folder or "." the bare name is used, so the file is looked up relative to the current
  // directory.
  ik::wstr installedPath = installed.empty() || installed == u"." ? ik::text(fileName) : installed + u"\\" + fileName;
  if (!FileExists(nullptr, installedPath.c_str())) return 0;
  ULONGLONG installedVersion = versionOf(installedPath);
  // An installed file without a readable version does not stand in the way, nor does an equal or
  // older one.
  if (!installedVersion || installedVersion <= newVersion) return 0;
  ULONGLONG expected = (static_cast<ULONGLONG>(expectedHigh) << 32) | expectedLow;
  // Reached only for a downgrade. With 6.2 installed and 6.1 new, an expected 6.1 gives 0 and an
  // expected 6.3 gives 1; with no expectation the answer is 1.
  if (expected) return newVersion != expected ? 1 : 0;
  return 1;
}

BOOL WINAPI LaunchApplicationAndGetReturnValue(PCWSTR program, PCWSTR commandLine, BOOL wait, DWORD* exitCode) {
  if (!program || !*program) return FALSE;
  ik::wstr path = ik::text(program);
  // A path holding a blank is quoted, so the system cannot read its first word as another program.
  bool quoted = path.front() == u'"';
  ik::wstr line = !quoted && path.find(u' ') != ik::wstr::npos ? u"\"" + path + u"\"" : path;
  // The first token of commandLine is taken as the program's name and dropped, so arguments passed
  // without it lose their first word.
  if (PCWSTR rest = SkipProgramToken(commandLine); rest && *rest) line += u" " + ik::text(rest);
  // The process starts in the program's folder.
  ik::wstr bare = path;
  if (quoted) {
    // CutProgramToken edits its text in place, so it gets a writable, terminated copy.
    std::vector<WCHAR> cut(path.begin(), path.end());
    cut.push_back(0);
    CutProgramToken(cut.data());
    bare = cut.data();
  }
  // Without a backslash the folder stays empty and the new process inherits the caller's current
  // directory.
  size_t slash = bare.rfind(u'\\');
  ik::wstr folder = slash == ik::wstr::npos ? ik::wstr() : bare.substr(0, slash);

  // CreateProcessW may write into the command line, so it must not be given a constant string.
  std::vector<WCHAR> mutableLine(line.begin(), line.end());
  mutableLine.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &info))
    return FALSE;
  if (wait) {
    // Waits without limit. exitCode is written only on this path, so a caller that does not wait
    // finds its variable unchanged.
    WaitForSingleObject(info.hProcess, INFINITE);
    if (exitCode) GetExitCodeProcess(info.hProcess, exitCode);
  }
  // Closing the handles does not end the process; it only gives up this side's references.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return TRUE;
}

BOOL WINAPI LaunchApplication(PCWSTR program, PCWSTR commandLine, BOOL wait) {
  return LaunchApplicationAndGetReturnValue(program, commandLine, wait, nullptr);
}

// A 32-bit program on a 64-bit system sees the 32-bit system folder unless redirection is off, and
// the system's own tools live in the 64-bit one.
BOOL WINAPI LaunchApplicationWithSysWow64RedirectionDisabled(PCWSTR program, PCWSTR commandLine, BOOL wait) {
  if (!Is64BitOS()) return LaunchApplication(program, commandLine, wait);
  using DisableFn = BOOL(WINAPI*)(void**);
  using RevertFn = BOOL(WINAPI*)(void*);
  static constexpr char16_t kName[] = u"LaunchApplicationWithSysWow64RedirectionDisabled: ";
  HMODULE kernel32 = ik::loadSystemLibrary(u"kernel32.dll");
  auto disable = kernel32 ? reinterpret_cast<DisableFn>(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"))
                          : nullptr;
  auto revert = kernel32 ? reinterpret_cast<RevertFn>(GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"))
                         : nullptr;
  BOOL result = FALSE;
  void* old = nullptr;
  // Both functions are required before redirection is touched, so it is never switched off without
  // a way to switch it back.
  if (!disable || !revert) {
    ik::report(3, ik::wstr(kName) + u"Failed to get function pointers");
  } else if (!disable(&old)) {
    ik::report(3, ik::wstr(kName) + u"Wow64DisableWow64FsRedirection Failed");
  } else {
    // The setting belongs to the calling thread. With `wait` it stays off until the program ends.
    BOOL launched = LaunchApplication(program, commandLine, wait);
    if (!launched) ik::report(3, ik::wstr(kName) + u"Failed to launch pnputil");
    // Reverted even after a failed launch. If that fails, the result stays FALSE although the
    // program may have started.
    if (!revert(old))
      ik::report(3, ik::wstr(kName) + u"Wow64RevertWow64FsRedirection Failed");
    else
      result = launched;  // a program that did not start is not reported as launched
  }
  if (kernel32) FreeLibrary(kernel32);
  return result;
}
}
