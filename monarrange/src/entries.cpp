// The record of installkit's entries, loaded by name from the program's own folder.
#include <string>

#include "monarrange/monarrange.h"

namespace {
constexpr size_t kPathChars = 260;

// The full path of installkit beside the program, so the system's search order cannot pick another
// library of that name; empty when the program's own path is not known.
std::u16string installkitPath() {
  WCHAR self[kPathChars] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, kPathChars);
  if (n == 0 || n >= kPathChars) return {};
  std::u16string path(self, n);
  size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return {};
  return path.substr(0, cut) + u"\\installkit.DLL";
}
}  // namespace

void InstallkitEntries::Load() {
  std::u16string path = installkitPath();
  module = path.empty() ? nullptr : LoadLibraryW(path.c_str());
  if (!module) throw std::u16string(u"Couldn't load installkit.DLL");
#define MONARRANGE_RESOLVE(name)                                                              \
  name = reinterpret_cast<decltype(name)>(GetProcAddress(module, #name));                    \
  if (!name) throw std::u16string(u"Incorrect version of installkit.DLL found, and is missing entrypoints.");
  MONARRANGE_INSTALLKIT_ENTRIES(MONARRANGE_RESOLVE)
#undef MONARRANGE_RESOLVE
}

void InstallkitEntries::Release() {
  if (module) FreeLibrary(module);
  module = nullptr;
#define MONARRANGE_CLEAR(name) name = nullptr;
  MONARRANGE_INSTALLKIT_ENTRIES(MONARRANGE_CLEAR)
#undef MONARRANGE_CLEAR
}
