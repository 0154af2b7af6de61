// Shared by the library's sources: failing with a record, resources that free themselves while a
// record unwinds (so every exit releases them), and loading the libraries the library calls.
#pragma once
#include <string>

#include "modehelper/modehelper_types.h"
#include "talen/talen_error.h"

namespace mh {

// Message shapes: the class prefix is pasted onto the text at compile time, since a record keeps a
// pointer to its text and never owns it.
#define MH_TEXT(prefix, method, text) u"" prefix method ": " text "\n"

[[noreturn]] inline void Fail(DWORD destination, PCWSTR message, DWORD number) {
  throw TalenError(destination, message, number);
}
inline void Require(bool ok, DWORD destination, PCWSTR message, DWORD number = ERROR_INVALID_DATA) {
  if (!ok) Fail(destination, message, number);
}
// A called operation's failure ends the caller with the same number and the caller's own text.
inline void Check(DWORD rc, DWORD destination, PCWSTR message) {
  if (rc != ERROR_SUCCESS) Fail(destination, message, rc);
}
// The plain frame with nothing to release beyond what unwinds by itself.
template <typename Body>
DWORD Frame(DWORD destination, PCWSTR exceptionText, Body body) {
  return TalenMethodFrame(destination, exceptionText, body, [] {});
}

class ScopedLibrary {
 public:
  explicit ScopedLibrary(HMODULE h = nullptr) : h_(h) {}
  ~ScopedLibrary() {
    if (h_) FreeLibrary(h_);
  }
  ScopedLibrary(const ScopedLibrary&) = delete;
  ScopedLibrary& operator=(const ScopedLibrary&) = delete;
  HMODULE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  template <typename Fn>
  Fn entry(PCSTR name) const {
    return reinterpret_cast<Fn>(GetProcAddress(h_, name));
  }

 private:
  HMODULE h_;
};

class ScopedDc {
 public:
  ScopedDc() = default;
  explicit ScopedDc(HDC dc) : dc_(dc) {}
  ~ScopedDc() {
    if (dc_) DeleteDC(dc_);
  }
  ScopedDc(const ScopedDc&) = delete;
  ScopedDc& operator=(const ScopedDc&) = delete;
  HDC* out() { return &dc_; }
  HDC get() const { return dc_; }
  void reset() {
    if (dc_) DeleteDC(dc_);
    dc_ = nullptr;
  }

 private:
  HDC dc_ = nullptr;
};

// A LocalAlloc block.
template <typename T>
class ScopedLocal {
 public:
  ScopedLocal() = default;
  explicit ScopedLocal(T* p) : p_(p) {}
  ~ScopedLocal() {
    if (p_) LocalFree(p_);
  }
  ScopedLocal(const ScopedLocal&) = delete;
  ScopedLocal& operator=(const ScopedLocal&) = delete;
  T** out() { return &p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

class ScopedKey {
 public:
  ~ScopedKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Libraries are loaded by full path, never through a search order: medpanel and gdi32 from the
// system directory, installkit from the folder of the binary that holds this library.
HMODULE LoadSystemLibrary(PCWSTR fileName);
HMODULE LoadProductLibrary(PCWSTR fileName);
inline HMODULE LoadMedpanel() { return LoadSystemLibrary(u"medpanel.dll"); }

inline size_t Length(PCWSTR s) { return std::char_traits<char16_t>::length(s); }
// A record's fixed text field, as a string even when it fills the field without a terminator.
template <size_t N>
std::u16string Field(const WCHAR (&chars)[N]) {
  size_t n = 0;
  while (n < N && chars[n]) ++n;
  return std::u16string(chars, n);
}
// True when a record's fixed text field ends inside the field.
template <typename C, size_t N>
bool Terminated(const C (&chars)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (!chars[i]) return true;
  return false;
}
// A report that does not change the result.
inline void Warn(DWORD destination, PCWSTR text) { TalenError(destination, text, TALEN_LEVEL_WARNING, 0).Report(); }
// A display's device key below the kernel's machine root ("\\Registry\\Machine\\", any case); empty when
// the key lies elsewhere or is the root alone.
std::u16string DeviceKeyBelowMachineRoot(const DISPLAY_DEVICEW& dd);
inline char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
bool SameTextNoCase(const std::u16string& a, const std::u16string& b);
// The lowest set bit's number; the mask must not be 0.
inline DWORD LowestBit(DWORD mask) { return static_cast<DWORD>(__builtin_ctz(mask)); }

}  // namespace mh
