// The application table, name matching and the id lists.
#include <algorithm>
#include <cstring>

#include "mgpu/app.h"

// Finds an application's id from its path or image name and answers which id lists it is on. The
// id is the row's position: the macro drops the id argument, so the rows must stand in id order
// without gaps. Id 0 means no match.
const AppTableRow AppTable[APP_TABLE_ROWS] = {
#define APP_ROW(id, pattern, version) {pattern, version},
#include "app_table_rows.def"
#undef APP_ROW
};

namespace {
constexpr ULONG kMaxNameChars = 256;

#define APP_ROW(id, pattern, version) static_assert(id < APP_TABLE_ROWS);
#include "app_table_rows.def"
#undef APP_ROW

// Each list must be in ascending order, because bAppIdOnList searches it by halving.
#define APP_LIST(name, ...) constexpr ULONG k##name[] = {__VA_ARGS__};
#include "mgpu/app_lists.def"
#undef APP_LIST

struct ListView {
  const ULONG* ids;
  ULONG count;
};
// Expands the same list file again, so its order has to agree with the AppList enumerators used as
// indices.
constexpr ListView kLists[APP_LIST_COUNT] = {
#define APP_LIST(name, ...) {k##name, sizeof(k##name) / sizeof(ULONG)},
#include "mgpu/app_lists.def"
#undef APP_LIST
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

ULONG ulBoundedLength(const char* s) {
  ULONG n = 0;
  while (n < kMaxNameChars && s[n]) ++n;
  return n;
}
}  // namespace

// Ignores ASCII case. The first '*' takes up the whole difference in length, so a later one covers
// exactly one character: "a*b*c" matches "axxbyc".
BOOL bAppNameMatch(const char* pattern, const char* name) {
  if (!pattern || !name) return FALSE;
  const LONG patternLength = static_cast<LONG>(ulBoundedLength(pattern));
  const LONG nameLength = static_cast<LONG>(ulBoundedLength(name));
  LONG i = 0, j = 0;
  for (;;) {
    const bool patternEnd = i >= patternLength, nameEnd = j >= nameLength;
    if (patternEnd || nameEnd) {
      // Lets a final '*' match nothing, so "game*" accepts "game".
      if (!patternEnd && nameEnd && pattern[i] == '*' && i + 1 == patternLength) return TRUE;
      return patternEnd && nameEnd ? TRUE : FALSE;
    }
    const char p = Lower(pattern[i]);
    if (p == Lower(name[j])) {
      ++i;
      ++j;
      continue;
    }
    if (p == '*') {
      if (i + 1 == patternLength) return TRUE;
      // The rest of the pattern must line up with the end of the name.
      const LONG to = i + nameLength - patternLength + 1;
      // Signed arithmetic matters: "*.exe" against "a" gives -3 and fails.
      if (to < j) return FALSE;
      j = to;
      ++i;
      continue;
    }
    if (p == '?') {
      ++i;
      ++j;
      continue;
    }
    return FALSE;
  }
}

ULONG ulAppIdFromName(const char* fullPath, const char* imageName) {
  const ULONG pathLength = fullPath ? ulBoundedLength(fullPath) : 0;
  for (ULONG id = 1; id < APP_TABLE_ROWS; ++id) {
    const char* pattern = AppTable[id].pszPattern;
    if (!pattern || !pattern[0]) continue;
    if (pattern[0] == '\\') {
      const ULONG length = ulBoundedLength(pattern);
      if (!fullPath || pathLength < length) continue;
      // Compares a tail as long as the pattern.
      if (bAppNameMatch(pattern, fullPath + pathLength - length)) return id;
    } else if (imageName && bAppNameMatch(pattern, imageName)) {
      return id;
    }
  }
  return 0;
}

ULONG ulAppTableVersion(ULONG id) { return id < APP_TABLE_ROWS ? AppTable[id].ulVersion : 0; }

BOOL bAppIdOnList(ULONG id, AppList list) {
  if (list >= APP_LIST_COUNT) return FALSE;
  const ListView& l = kLists[list];
  return std::binary_search(l.ids, l.ids + l.count, id) ? TRUE : FALSE;
}
