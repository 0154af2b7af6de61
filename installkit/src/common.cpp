// Small shared pieces: texts, diagnostics, registry reads and the display list.
#include <cstring>
#include <string>

#include "internal.h"
#include "talen/talen_error.h"

namespace ik {
// Cuts the text to cch - 1 characters and terminates it: with cch 32, a text of 40 characters
// leaves 31 and the terminator in out[31]. A null buffer or a size of zero writes nothing.
void copyOut(PWSTR out, size_t cch, const wstr& s) {
  if (!out || !cch) return;
  size_t n = s.size() < cch - 1 ? s.size() : cch - 1;
  std::memcpy(out, s.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

bool sameNoCase(const wstr& a, const wstr& b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z only and ignores the locale, so accented letters must match exactly.
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string narrow(const wstr& s) {
  std::string n;
  for (char16_t c : s) n.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return n;
}

void debug(const char* message) {
  wstr w;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into 0xFFxx
  // characters.
  for (const char* p = message; *p; ++p) w.push_back(static_cast<unsigned char>(*p));
  OutputDebugStringW(w.c_str());
}

void report(DWORD level, const wstr& message) { ReportMessage(level, FALSE, message.c_str()); }

// Fills each %s from left to right with a, b and c. Inserted text is not scanned again, and a
// fourth %s or any other percent sign is copied as it stands.
wstr format(const char16_t* pattern, const wstr& a, const wstr& b, const wstr& c) {
  const wstr* args[] = {&a, &b, &c};
  wstr out;
  size_t next = 0;
  for (const char16_t* p = pattern; *p; ++p) {
    if (p[0] == u'%' && p[1] == u's' && next < 3) {
      out += *args[next++];
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

void reportWindowsError(const wstr& operation) {
  // Read before anything else, since the calls below may replace the last error. It is put back at
  // the end so that the caller can still query it.
  DWORD error = GetLastError();
  WCHAR text[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512, nullptr);
  wstr number;
  for (char ch : std::to_string(error)) number.push_back(static_cast<char16_t>(ch));
  report(3, operation + u" failed with error " + number + u": " + text);
  SetLastError(error);
}

HMODULE loadSystemLibrary(const wstr& name) {
  WCHAR dir[kPathChars] = {};
  UINT n = GetSystemDirectoryW(dir, kPathChars);
  // Zero means failure, and a value of at least the buffer size means that the path did not fit.
  if (n == 0 || n >= kPathChars) return nullptr;
  return LoadLibraryW((wstr(dir) + u"\\" + name).c_str());
}

// An empty result means either no subkeys or a key that could not be opened; only rc tells them
// apart, and it carries the result of the open alone.
std::vector<wstr> subkeyNames(const wstr& keyPath, DWORD maxChars, LONG* rc) {
  std::vector<wstr> names;
  HKEY key = nullptr;
  LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
  if (rc) *rc = opened;
  if (opened != ERROR_SUCCESS) return names;
  std::vector<WCHAR> name(maxChars + 1);
  for (DWORD i = 0;; ++i) {
    // The call overwrites cch with the length of the name, so the full capacity has to be set
    // again for each index.
    DWORD cch = maxChars + 1;
    LONG e = RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e == ERROR_SUCCESS) names.emplace_back(name.data());
  }
  RegCloseKey(key);
  return names;
}

// Leaves *out untouched on failure. A value longer than maxChars is an error, not a shortened
// text.
LONG readString(const wstr& keyPath, const wstr& valueName, size_t maxChars, wstr* out) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  wstr buf(maxChars, u'\0');
  DWORD size = static_cast<DWORD>(maxChars * sizeof(WCHAR));
  rc = RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  // The size is now the bytes returned: "abc" stored with its terminator gives 8 bytes, 4
  // characters, and is cut to 3 below. A multi-string keeps its first item only.
  buf.resize(size / sizeof(WCHAR));
  // Registry texts need not carry their terminator.
  auto nul = buf.find(u'\0');
  if (nul != wstr::npos) buf.resize(nul);
  *out = buf;
  return ERROR_SUCCESS;
}

bool keyExists(const wstr& keyPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool displayDevice(DWORD index, DISPLAY_DEVICEW* out) {
  std::memset(out, 0, sizeof(*out));
  out->cb = sizeof(*out);
  return EnumDisplayDevicesW(nullptr, index, out, 0) != FALSE;
}
}  // namespace ik

// Walks a list of terminated texts that ends with an empty one: "a\0b\0\0" counts 2. The closing
// empty text must be there, as nothing else stops the walk.
size_t CountMultiStringItems(PCWSTR list) {
  if (!list) return 0;
  size_t n = 0;
  while (*list) {
    ++n;
    list += std::char_traits<char16_t>::length(list) + 1;
  }
  return n;
}

// Cuts the line in place at the first equals sign and returns a pointer into the same buffer:
// "a=b=c" leaves "a" and returns "b=c". Without a sign the line stays whole and the result is
// null.
PWSTR SplitKeyValue(PWSTR line) {
  if (!line) return nullptr;
  for (PWSTR p = line; *p; ++p) {
    if (*p == u'=') {
      *p = 0;
      return p + 1;
    }
  }
  return nullptr;
}

// Returns a pointer into the given buffer, possibly past its start, so it must not be freed in
// place of the buffer. Tabs are kept.
PWSTR TrimBlanks(PWSTR text) {
  if (!text) return nullptr;
  while (*text == u' ') ++text;
  size_t n = std::char_traits<char16_t>::length(text);
  while (n > 0 && text[n - 1] == u' ') text[--n] = 0;
  return text;
}

// Returns the arguments after the program, skipping one character behind the token. A quoted
// program with nothing after it gives an empty text, while an unquoted one without a blank, or an
// unclosed quote, gives null.
PCWSTR SkipProgramToken(PCWSTR commandLine) {
  if (!commandLine) return nullptr;
  if (*commandLine == u'"') {
    PCWSTR close = commandLine + 1;
    while (*close && *close != u'"') ++close;
    if (!*close) return nullptr;
    return close[1] ? close + 2 : close + 1;
  }
  for (PCWSTR p = commandLine; *p; ++p)
    if (*p == u' ') return p + 1;
  return nullptr;
}

// The counterpart of SkipProgramToken keeps the program and drops the rest. For a quoted program
// the characters move one place left over the opening quote, so "a b" x becomes a b without
// quotes.
void CutProgramToken(PWSTR text) {
  if (!text) return;
  if (*text == u'"') {
    size_t i = 1;
    while (text[i] && text[i] != u'"') {
      text[i - 1] = text[i];
      ++i;
    }
    text[i - 1] = 0;
    return;
  }
  for (PWSTR p = text; *p; ++p) {
    if (*p == u' ') {
      *p = 0;
      return;
    }
  }
}

// A bare name without a backslash gives null, not the name itself; a path that ends in a backslash
// gives an empty text.
PCWSTR FileNameOfPath(PCWSTR path) {
  if (!path) return nullptr;
  PCWSTR last = nullptr;
  for (PCWSTR p = path; *p; ++p)
    if (*p == u'\\') last = p;
  return last ? last + 1 : nullptr;
}
