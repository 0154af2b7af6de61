// The libraries the program loads, always by full path so that no search order can put another
// library of the same name in their place.
#pragma once
#include <string>

#include "user/win32.h"

// The system directory (at most 260 characters); empty when it cannot be had.
std::u16string SystemDirectory();
// The file in the system directory; null when the directory or the library is missing.
HMODULE LoadSystemLibrary(const char16_t* file);
// installkit beside the program; empty when the program's own path is not known.
std::u16string InstallkitPath();
HMODULE LoadInstallkitLibrary();

// A loaded library, freed when the scope ends.
struct Library {
  HMODULE module;
  explicit Library(HMODULE m) : module(m) {}
  ~Library() {
    if (module) FreeLibrary(module);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}
