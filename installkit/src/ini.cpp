// INI sections read into key and value lists, the "Components" list and the key look-up.
#include <cstring>

#include "internal.h"

namespace {
constexpr DWORD kSectionChars = 64000;
constexpr size_t kLineChars = 260;

// Copies at most cch - 1 characters of a NUL-terminated text and terminates: a longer line, key or
// value is cut to its field.
void copyCut(WCHAR* out, size_t cch, PCWSTR text) {
  size_t n = 0;
  while (n + 1 < cch && text[n]) {
    out[n] = text[n];
    ++n;
  }
  out[n] = 0;
}
}  // namespace

extern "C" {

BOOL WINAPI GetINISectionKeysList(PCWSTR iniPath, PCWSTR section, INISectionKeyList** list, DWORD* count) {
  if (!iniPath || !*iniPath || !section || !*section || !list || !count) return FALSE;
  *list = nullptr;
  *count = 0;
  auto* buffer = static_cast<WCHAR*>(LocalAlloc(LMEM_ZEROINIT, kSectionChars * sizeof(WCHAR)));
  if (!buffer) return FALSE;
  DWORD got = GetPrivateProfileSectionW(section, buffer, kSectionChars, iniPath);
  // The answer size - 2 says the section did not fit: refuse it whole.
  if (got == kSectionChars - 2) {
    LocalFree(buffer);
    return FALSE;
  }
  buffer[kSectionChars - 1] = buffer[kSectionChars - 2] = 0;  // the walk below always finds its end
  DWORD n = static_cast<DWORD>(CountMultiStringItems(buffer));
  *count = n;
  if (n == 0) {
    LocalFree(buffer);
    return FALSE;
  }
  auto* entries = static_cast<INISectionKeyEntry*>(LocalAlloc(LMEM_ZEROINIT, n * sizeof(INISectionKeyEntry)));
  if (!entries) {
    LocalFree(buffer);
    return FALSE;
  }
  *list = reinterpret_cast<INISectionKeyList*>(entries);
  PCWSTR at = buffer;
  WCHAR line[kLineChars];
  for (DWORD i = 0; i < n; ++i) {
    copyCut(line, kLineChars, at);
    PWSTR value = SplitKeyValue(line);
    if (value) {
      copyCut(entries[i].key, sizeof(entries[i].key) / sizeof(WCHAR), TrimBlanks(line));
      copyCut(entries[i].value, sizeof(entries[i].value) / sizeof(WCHAR), TrimBlanks(value));
    }
    at += std::char_traits<char16_t>::length(at) + 1;
  }
  LocalFree(buffer);
  return TRUE;
}

BOOL WINAPI ReleaseINISectionKeysList(INISectionKeyList* list) {
  if (!list) return FALSE;
  LocalFree(list);
  return TRUE;
}

BOOL WINAPI GetApplicationComponentList(PCWSTR iniPath, void** list, DWORD* count) {
  return GetINISectionKeysList(iniPath, u"Components", reinterpret_cast<INISectionKeyList**>(list), count);
}

BOOL WINAPI ReleaseApplicationComponentList(void* list) {
  return ReleaseINISectionKeysList(static_cast<INISectionKeyList*>(list));
}

BOOL WINAPI GetINIKeyValue(PCWSTR iniPath, PCWSTR section, PCWSTR key, PWSTR value, DWORD cch) {
  if (!key || !value || !cch) return FALSE;
  INISectionKeyList* list = nullptr;
  DWORD count = 0;
  if (!GetINISectionKeysList(iniPath, section, &list, &count)) return FALSE;
  bool found = false;
  // The walk goes on past a match: the later line wins.
  for (DWORD i = 0; i < count; ++i) {
    const INISectionKeyEntry& e = reinterpret_cast<const INISectionKeyEntry*>(list)[i];
    if (ik::sameNoCase(e.key, ik::text(key))) {
      ik::copyOut(value, cch, e.value);
      found = true;
    }
  }
  ReleaseINISectionKeysList(list);
  return found;
}
}
