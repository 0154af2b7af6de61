// Files, version records and processes of the model machine.
#include <cstring>
#include <vector>

#include "machine.h"

namespace {
// A version of 0 stands for a file without a version resource.
struct File {
  std::u16string path;
  ULONGLONG version;
  bool translation;
};
using Object = usermodel::HandleObject;
std::vector<File> g_files;
std::vector<UserProcessStart> g_starts;
// Counts handle objects of all kinds. resetFiles leaves the number of open ones alone, as those
// handles still have to be closed.
size_t g_openObjects = 0, g_waited = 0;
DWORD g_exitCode = 0;

// Returns the first match. The pointer leads into g_files, so it must not be kept across adding or
// removing a file.
const File* find(LPCWSTR path) {
  for (const auto& f : g_files)
    if (usermodel::sameText(f.path, usermodel::text(path))) return &f;
  return nullptr;
}

// The version block: a marker, whether a translation is held, the fixed record.
struct Block {
  DWORD marker;
  DWORD translation;
  DWORD language;
  VS_FIXEDFILEINFO fixed;
};
// Written by GetFileVersionInfoW and checked by VerQueryValueW, which refuses a block that does
// not start with it.
constexpr DWORD kMarker = 0x56455253;
}  // namespace

namespace usermodel {
bool removeFile(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> g(lock());
  for (size_t i = 0; i < g_files.size(); ++i)
    if (sameText(g_files[i].path, path)) {
      // Later files move down one place, so pointers obtained from find are no longer good after
      // this.
      g_files.erase(g_files.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}
// Wraps a thread's state in a handle of the same type as files and processes, so CloseHandle and
// WaitForSingleObject accept it. The caller owns the handle.
HANDLE newHandle(std::shared_ptr<ThreadState> thread) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ++g_openObjects;
  return new Object{false, 0, std::move(thread)};
}
bool addFile(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // Unlike UserTestAddFile, this refuses a path that exists already. The new file gets version 0.
  if (find(path.c_str())) return false;
  g_files.push_back({path, 0, true});
  return true;
}
void resetFiles() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_files.clear();
  g_starts.clear();
  g_waited = 0;
  g_exitCode = 0;
}
}  // namespace usermodel

extern "C" {
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition, DWORD, HANDLE) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Opening an existing file is the one disposition supported; creating one fails as if the file
  // were missing.
  if (disposition != OPEN_EXISTING || !find(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ++g_openObjects;
  return new Object{false, 0, nullptr};
}

BOOL WINAPI CloseHandle(HANDLE h) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Both values are screened out because neither points at an object that could be deleted.
  if (!h || h == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Also drops the handle's share of a thread's state, which lives on while others hold it.
  delete static_cast<Object*>(h);
  --g_openObjects;
  return TRUE;
}

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR name, DWORD* handle) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (handle) *handle = 0;
  const File* f = find(name);
  if (!f) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!f->version) {
    SetLastError(1813);  // no version resource
    return 0;
  }
  // The size is the same for every file, because the block has a fixed layout.
  return sizeof(Block);
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR name, DWORD, DWORD len, void* data) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  const File* f = find(name);
  if (!f || !f->version || !data || len < sizeof(Block)) {
    SetLastError(f ? ERROR_INSUFFICIENT_BUFFER : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  Block b{};
  b.marker = kMarker;
  b.translation = f->translation;
  b.language = 0x04B00409;
  b.fixed.dwSignature = 0xFEEF04BD;
  // The 64-bit version is split in halves: 0x0006000100000002 gives 0x00060001 here and 2 in the
  // low part.
  b.fixed.dwFileVersionMS = static_cast<DWORD>(f->version >> 32);
  b.fixed.dwFileVersionLS = static_cast<DWORD>(f->version);
  std::memcpy(data, &b, sizeof(b));
  return TRUE;
}

// Hands out pointers into the caller's block, so they last as long as that buffer does. No lock is
// needed, as no shared state is read.
BOOL WINAPI VerQueryValueW(const void* block, LPCWSTR sub, void** out, UINT* len) {
  auto* b = static_cast<const Block*>(block);
  if (!b || b->marker != kMarker || !out || !len) return FALSE;
  std::u16string what = usermodel::text(sub);
  if (what == u"\\") {
    *out = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
    *len = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (usermodel::sameText(what, u"\\VarFileInfo\\Translation") && b->translation) {
    *out = const_cast<DWORD*>(&b->language);
    *len = sizeof(DWORD);
    return TRUE;
  }
  return FALSE;
}

BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL inherit,
                           DWORD, void*, LPCWSTR folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::u16string line = usermodel::text(commandLine);
  // Recorded before the program is looked up, so failed starts are listed as well.
  g_starts.push_back({usermodel::text(app), line, usermodel::text(folder), inherit != FALSE,
                      startup ? startup->cb : 0, UserTestWow64RedirectionOff()});
  // The program is the application name, else the command line's first token (quoted or to a blank).
  std::u16string program = usermodel::text(app);
  if (program.empty()) {
    if (!line.empty() && line[0] == u'"') {
      size_t close = line.find(u'"', 1);
      // The length leaves out both quotes: in "C:\A B\t.exe" /q the closing quote is at 13, so 12
      // characters are taken from position 1. Without a closing quote the rest of the line is
      // used.
      program = line.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    } else {
      // A line without a blank is taken whole. An unquoted path is cut at its first blank, so C:\A
      // B\t.exe is looked up as C:\A.
      program = line.substr(0, line.find(u' '));
    }
  }
  if (!info || !find(program.c_str())) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The process and the thread handle are separate objects, and the caller has to close both.
  g_openObjects += 2;
  // The exit code is fixed at the start, so a later UserTestSetProcessExitCode affects later
  // processes only.
  info->hProcess = new Object{true, g_exitCode, nullptr};
  info->hThread = new Object{false, 0, nullptr};
  // The ids are the number of starts recorded so far. Failed ones count too: if the first start
  // fails, the second gets id 2.
  info->dwProcessId = info->dwThreadId = static_cast<DWORD>(g_starts.size());
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD) {
  if (!h || h == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Done before the lock is taken, because a thread being waited for may need that lock to finish.
  if (usermodel::waitForThread(static_cast<Object*>(h))) return WAIT_OBJECT_0;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // A process counts as finished at once, so the wait returns without blocking and just adds to
  // the tally.
  if (static_cast<Object*>(h)->process) ++g_waited;
  return WAIT_OBJECT_0;
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, DWORD* code) {
  auto* o = static_cast<Object*>(h);
  // The invalid value is compared before the object is read. File and thread handles are refused
  // here, as their process flag is false.
  if (!o || o == INVALID_HANDLE_VALUE || !o->process || !code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *code = o->exitCode;
  return TRUE;
}
}

extern "C" {
// A move needs the source file, a free destination name and the destination's folder.
BOOL WINAPI MoveFileW(LPCWSTR from, LPCWSTR to) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::u16string dest = usermodel::text(to);
  size_t slash = dest.rfind(u'\\');
  // The files themselves are not const, only the pointer from find, so the cast allows renaming
  // the entry in place.
  File* f = const_cast<File*>(find(from));
  if (!f) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Moving a file onto its own name also ends here, since the source itself is found.
  if (find(to)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  // The folder is everything before the last backslash, C:\A for C:\A\b.txt. A bare name has no
  // folder and is refused.
  if (slash == std::u16string::npos || !usermodel::folderExists(dest.substr(0, slash))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Renaming the entry keeps its version and translation with the file.
  f->path = dest;
  return TRUE;
}

// The attributes are not stored; the call just tells whether the file exists.
BOOL WINAPI SetFileAttributesW(LPCWSTR path, DWORD) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (find(path)) return TRUE;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  const std::u16string dir = u"C:\\Windows";
  // The name has 10 characters, so a buffer of 10 is too small and the answer is 11, the
  // terminator included. On success the answer is 10, without it.
  if (!buffer || size <= dir.size()) return static_cast<UINT>(dir.size() + 1);
  usermodel::copyOut(buffer, size, dir);
  return static_cast<UINT>(dir.size());
}
}

void UserTestAddFile(const std::u16string& path, ULONGLONG version, bool translation) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // No check for duplicates: if a path is added twice, find keeps returning the first entry.
  g_files.push_back({path, version, translation});
}
bool UserTestFileExists(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return find(path.c_str()) != nullptr;
}
// Despite the name this includes process and thread handles, as they are counted in the same
// place.
size_t UserTestOpenFileHandles() { return g_openObjects; }
std::vector<UserProcessStart> UserTestProcessStarts() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_starts;
}
void UserTestSetProcessExitCode(DWORD code) { g_exitCode = code; }
// Counts waits rather than processes, so waiting twice on one process handle adds two.
size_t UserTestWaitedProcesses() { return g_waited; }
