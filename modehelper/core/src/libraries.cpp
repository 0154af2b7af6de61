// Loading the libraries the helper calls, by full path; small helpers shared by the sources.
#include <string>

#include "frame.h"

namespace mh {
namespace {
// Builds full paths for the libraries to load and offers text helpers for registry keys. Both
// loaders find a folder and hand it to loadFrom, and return null on failure.
constexpr DWORD kPathChars = 260;

HMODULE loadFrom(std::u16string folder, PCWSTR fileName) {
  if (folder.empty()) return nullptr;
  if (folder.back() != u'\\') folder.push_back(u'\\');
  return LoadLibraryW((folder + fileName).c_str());
}

// An address inside this library, whichever binary it is linked into.
void selfMarker() {}
}  // namespace

HMODULE LoadSystemLibrary(PCWSTR fileName) {
  WCHAR dir[kPathChars] = {};
  UINT n = GetSystemDirectoryW(dir, kPathChars);
  // A result of kPathChars or more means the path did not fit. The last error is set so that
  // callers have a number to report.
  if (n == 0 || n >= kPathChars) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return loadFrom(dir, fileName);
}

HMODULE LoadProductLibrary(PCWSTR fileName) {
  HMODULE self = nullptr;
  // The unchanged reference count means self must not be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&selfMarker), &self))
    return nullptr;
  WCHAR path[kPathChars] = {};
  DWORD n = GetModuleFileNameW(self, path, kPathChars);
  if (n == 0 || n >= kPathChars) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  std::u16string folder(path, n);
  size_t cut = folder.find_last_of(u"\\/");
  if (cut == std::u16string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // "C:\tool.exe" is cut to "C:", and loadFrom puts the backslash back.
  return loadFrom(folder.substr(0, cut), fileName);
}

std::u16string DeviceKeyBelowMachineRoot(const DISPLAY_DEVICEW& dd) {
  static constexpr char16_t kRoot[] = u"\\Registry\\Machine\\";
  static constexpr size_t kRootChars = 18;
  std::u16string key = Field(dd.DeviceKey);
  // The root has 18 characters, so "\REGISTRY\Machine\System\X" gives "System\X".
  if (key.size() <= kRootChars || !SameTextNoCase(key.substr(0, kRootChars), kRoot)) return {};
  return key.substr(kRootChars);
}

// Only A to Z are folded, so accented letters must match exactly.
bool SameTextNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}
}  // namespace mh
