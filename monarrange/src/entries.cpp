// The record of installkit's entries, loaded by name from the program's own folder.
#include <string>

#include "libraries.h"
#include "monarrange/monarrange.h"

// Each name in the entry list is both a field here and an export to look up, so the two must match
// exactly. A missing library or export throws its message as a string; after a missing export,
// module stays set for Release to free.
void InstallkitEntries::Load() {
  module = LoadInstallkitLibrary();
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
