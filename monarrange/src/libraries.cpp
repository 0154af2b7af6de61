// Full paths of the libraries the program loads.
#include "libraries.h"

namespace {
constexpr size_t kPathChars = 260;
}

std::u16string SystemDirectory() {
  WCHAR dir[kPathChars] = {};
  UINT n = GetSystemDirectoryW(dir, kPathChars);
  // The call gives 0 on failure and the needed size when the buffer is too short, so 260 or more
  // means dir holds no usable path.
  if (n == 0 || n >= kPathChars) return {};
  return std::u16string(dir, n);
}

HMODULE LoadSystemLibrary(const char16_t* file) {
  std::u16string dir = SystemDirectory();
  if (dir.empty()) return nullptr;
  return LoadLibraryW((dir + u"\\" + file).c_str());
}

std::u16string InstallkitPath() {
  WCHAR self[kPathChars] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, kPathChars);
  // A path that does not fit is cut and n comes back as 260, so that case counts as unknown too.
  if (n == 0 || n >= kPathChars) return {};
  std::u16string path(self, n);
  size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return {};
  return path.substr(0, cut) + u"\\installkit.DLL";
}

HMODULE LoadInstallkitLibrary() {
  std::u16string path = InstallkitPath();
  return path.empty() ? nullptr : LoadLibraryW(path.c_str());
}
