// Registry exports under HKEY_LOCAL_MACHINE, the save and restore of a device key's values, and the
// translation between a display driver's service name and its device registry paths.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

using ik::wstr;

namespace {
// Opens, runs `body` on the key and always closes it again.
template <typename Body>
LONG withKey(PCWSTR path, REGSAM access, Body body) {
  HKEY key = nullptr;
  // A missing key is not created; its error code goes back to the caller.
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = body(key);
  RegCloseKey(key);
  return rc;
}

size_t find(const wstr& s, const char16_t* what) { return s.find(what); }
}  // namespace

extern "C" {

// Returns the registry's own code, which lets callers tell an absent key or value from a failed
// read. A value of more than four bytes does not fit and gives ERROR_MORE_DATA.
DWORD WINAPI GetRegistryDWORD(PCWSTR keyPath, PCWSTR valueName, DWORD* out) {
  if (!keyPath || !valueName || !out) return ERROR_INVALID_PARAMETER;
  return withKey(keyPath, KEY_READ, [&](HKEY key) {
    DWORD size = sizeof(DWORD);
    return RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
  });
}

// sizeChars counts characters, the registry counts bytes. Once the arguments are accepted, out
// holds a terminated text on every path out of the read itself.
DWORD WINAPI GetRegistryString(PCWSTR keyPath, PCWSTR valueName, PWSTR out, DWORD sizeChars) {
  if (!keyPath || !valueName || !out || !sizeChars) return ERROR_INVALID_PARAMETER;
  return withKey(keyPath, KEY_READ, [&](HKEY key) -> LONG {
    DWORD size = sizeChars * sizeof(WCHAR);
    LONG rc = RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    // A failed read may have left part of the value in the buffer: hand back no text rather than that.
    if (rc != ERROR_SUCCESS) {
      out[0] = 0;
      return rc;
    }
    // A text stored without its terminator must still come back terminated.
    DWORD chars = size / sizeof(WCHAR);
    // "abc" stored with its terminator has 8 bytes, so chars is 4, out[3] is 0 and nothing is left
    // to do.
    if (chars > 0 && out[chars - 1] == 0) return ERROR_SUCCESS;
    // "abc" stored without a terminator has 6 bytes, so chars is 3. A buffer of 4 gets its
    // terminator at out[3]; a buffer of 3 has no room, so the caller gets "ab" and
    // ERROR_MORE_DATA. An empty value has chars 0 and becomes an empty text.
    if (chars >= sizeChars) {
      out[sizeChars - 1] = 0;
      return ERROR_MORE_DATA;
    }
    out[chars] = 0;
    return ERROR_SUCCESS;
  });
}

// Creates the key when it is missing, unlike the binary and string setters, which need an existing
// key. The shared-file counts and the saved service setting are written through this method.
DWORD WINAPI SetRegistryDWORD(PCWSTR keyPath, PCWSTR valueName, DWORD value) {
  if (!keyPath || !valueName) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_FILE_NOT_FOUND)
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return rc;
}

DWORD WINAPI SetRegistryBinary(PCWSTR keyPath, PCWSTR valueName, const BYTE* data, DWORD size) {
  if (!keyPath || !valueName || !data) return ERROR_INVALID_PARAMETER;
  return withKey(keyPath, KEY_ALL_ACCESS,
                 [&](HKEY key) { return RegSetValueExW(key, valueName, 0, REG_BINARY, data, size); });
}

DWORD WINAPI SetRegistryString(PCWSTR keyPath, PCWSTR valueName, PCWSTR text) {
  if (!keyPath || !valueName || !text) return ERROR_INVALID_PARAMETER;
  // The terminator is stored too: "abc" takes (3 + 1) * 2 = 8 bytes.
  DWORD size = static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR));
  return withKey(keyPath, KEY_ALL_ACCESS, [&](HKEY key) {
    return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size);
  });
}

// Accepts the path of one device and writes the value to all its sibling keys: the path is cut
// back to the parent, whose subkeys are then listed and filtered by name.
DWORD WINAPI SetRegistryDWORDForAllDeviceSubkeys(PCWSTR deviceRegistryPath, PCWSTR valueName, DWORD value) {
  if (!deviceRegistryPath || !valueName) return ERROR_INVALID_PARAMETER;
  wstr path = wstr(deviceRegistryPath).substr(0, 1000);
  // Keeps the closing brace and drops the rest: "Class\{G}\0001" becomes "Class\{G}".
  if (size_t p = find(path, u"}\\000"); p != wstr::npos) path.resize(p + 1);
  // Handles the other form of device path: "Video\{G}\Device0" becomes "Video\{G}".
  if (size_t p = find(path, u"\\Device"); p != wstr::npos) path.resize(p);

  // A name longer than 40 characters is not a device subkey.
  LONG rc = ERROR_SUCCESS;
  std::vector<wstr> targets;
  for (const wstr& sub : ik::subkeyNames(path, 40, &rc)) {
    if (sub.find(u"Device") != wstr::npos || sub.find(u"000") != wstr::npos) targets.push_back(path + u"\\" + sub);
  }
  if (rc != ERROR_SUCCESS) return rc;
  // With no matching subkey the loop does not run and the ERROR_SUCCESS from the listing is
  // returned.
  for (const auto& t : targets) {
    rc = withKey(t.c_str(), KEY_ALL_ACCESS, [&](HKEY key) {
      return RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    });
  }
  return rc;
}
}

// ---- save and restore of a device key's values ----

void ik::freeSaved(SavedRegistryValue*& list) {
  // The head is taken by reference and ends as null, so a caller whose save failed is not left
  // with a pointer to freed records.
  while (list) {
    // Read before the record is freed, since the link lies inside it.
    SavedRegistryValue* next = list->next;
    if (list->data) LocalFree(list->data);
    LocalFree(list);
    list = next;
  }
}

namespace {
using ik::freeSaved;

// Used for the log only. Both byte orders of a DWORD share one name.
const char* typeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD";
    default:
      return "UNKNOWN";
  }
}

// The first text of a value, bounded by its size.
std::string valueText(const BYTE* data, DWORD size) {
  wstr s(reinterpret_cast<const char16_t*>(data), size / sizeof(WCHAR));
  // A REG_MULTI_SZ holds several texts, each ended by a zero, so only its first one is shown.
  if (auto nul = s.find(u'\0'); nul != wstr::npos) s.resize(nul);
  return ik::narrow(s);
}

// A value shorter than four bytes is filled up with zeros: the bytes 01 02 give 0x0201. A
// big-endian DWORD is not swapped. Copying avoids any demand on the alignment of data.
DWORD firstWord(const BYTE* data, DWORD size) {
  DWORD w = 0;
  std::memcpy(&w, data, size < 4 ? size : 4);
  return w;
}

// The attribute lets the compiler check the arguments against the format text.
void debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugf(const char* fmt, ...) {
  char line[1200];
  va_list args;
  va_start(args, fmt);
  // Longer output is cut to 1199 characters and stays terminated.
  std::vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  ik::debug(line);
}

const std::string kDashes(99, '-');

// Here current is what the registry held just before the write, and it goes under PREV VALUE. The
// saved data in v goes under CURRENT VALUE, because by now it has been restored.
void restoreLine(const SavedRegistryValue& v, const BYTE* current, DWORD currentSize) {
  std::string name = ik::narrow(wstr(v.name, v.nameLength < 260 ? v.nameLength : 259));
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
      debugf("%50s ::%13s :: %s :: %s\n", name.c_str(), typeName(v.type), valueText(current, currentSize).c_str(),
             valueText(v.data, v.dataSize).c_str());
      break;
    case REG_BINARY:
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      debugf("%50s ::%13s ::%#11x :: %#x\n", name.c_str(), typeName(v.type), firstWord(current, currentSize),
             firstWord(v.data, v.dataSize));
      break;
    default:
      // Other types are restored like the rest, but their contents are not printed.
      debugf("%50s ::%13s ::%11s :: UNKNOWN\n", name.c_str(), "UNKNOWN", "UNKNOWN");
      break;
  }
}
}  // namespace

extern "C" {

BOOL WINAPI SaveRegistrySettings(HKEY key, SavedRegistryValue** list) {
  if (!key || !list) return FALSE;
  // The caller must start with a null list. An old list is freed and the call refused, so two
  // saves never mix.
  if (*list) {
    freeSaved(*list);
    return FALSE;
  }
  for (DWORD i = 0;; ++i) {
    // Allocated before the enumeration so that the name and type land directly in the record. The
    // one made for the step past the last value is freed again. A key without values therefore
    // gives TRUE and a null list.
    auto* rec = static_cast<SavedRegistryValue*>(LocalAlloc(LMEM_ZEROINIT, sizeof(SavedRegistryValue)));
    if (!rec) {
      freeSaved(*list);
      return FALSE;
    }
    // Set in every round, because the call replaces it with the length of the name. A name that
    // does not fit the 260 characters with its terminator makes the whole save fail.
    DWORD cch = 260;
    // No data buffer is passed, so only the size is learned here; the data is read by name once
    // memory for it exists.
    LONG rc = RegEnumValueW(key, i, rec->name, &cch, nullptr, &rec->type, nullptr, &rec->dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) {
      LocalFree(rec);
      return TRUE;
    }
    if (rc != ERROR_SUCCESS) {
      LocalFree(rec);
      freeSaved(*list);
      return FALSE;
    }
    rec->nameLength = cch;
    rec->data = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, rec->dataSize));
    DWORD size = rec->dataSize;
    if (!rec->data ||
        RegQueryValueExW(key, rec->name, nullptr, nullptr, rec->data, &size) != ERROR_SUCCESS) {
      if (rec->data) LocalFree(rec->data);
      LocalFree(rec);
      freeSaved(*list);
      return FALSE;
    }
    // Keeps the number of bytes really read, which can be less than announced if the value changed
    // in between.
    rec->dataSize = size;
    // Records are put in front, so the list runs in reverse order of the enumeration. The caller
    // owns it and releases it through ik::freeSaved.
    rec->next = *list;
    *list = rec;
  }
}

// Writes back only values that the key still has. The list stays with the caller and is not freed
// here. An error ends the run, and values restored before it stay restored. A null list, as saved
// from an empty key, gives FALSE.
BOOL WINAPI RestoreRegistrySettings(HKEY key, SavedRegistryValue* list) {
  if (!key || !list) return FALSE;
  debugf("The following device registry settings were restored during upgrade: \n"
         "Previous value refers to the value set by the new driver's INF file. \n"
         "Current value refers to the value saved from the previous installation that is now restored. \n");
  debugf("%s\n", kDashes.c_str());
  debugf("%50s ::%13s ::%11s :: CURRENT VALUE \n", "NAME", "TYPE", "PREV VALUE");
  debugf("%s\n", kDashes.c_str());
  for (SavedRegistryValue* v = list; v; v = v->next) {
    DWORD size = 0;
    // Asks for the size only, which also shows whether the value still exists.
    LONG rc = RegQueryValueExW(key, v->name, nullptr, nullptr, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
      debugf("%50s ::%13s :: Value removed during install.\n", ik::narrow(v->name).c_str(), "REMOVED");
      continue;
    }
    if (rc != ERROR_SUCCESS) return FALSE;
    // At least one byte, so that the pointer is not null: with a null buffer the query would
    // report a size instead of reading.
    std::vector<BYTE> current(size ? size : 1);
    // The old contents must be read before the write replaces them, as the log line shows both.
    if (RegQueryValueExW(key, v->name, nullptr, nullptr, current.data(), &size) != ERROR_SUCCESS) return FALSE;
    // The saved type is written too, so a type changed by the INF file is put back with the data.
    if (RegSetValueExW(key, v->name, 0, v->type, v->data, v->dataSize) != ERROR_SUCCESS) return FALSE;
    restoreLine(*v, current.data(), size);
  }
  debugf("%s\n\n", kDashes.c_str());
  return TRUE;
}
}
