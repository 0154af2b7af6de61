// What the display steps share: enumeration, mode records, reports, the apply of stored changes.
#pragma once
#include <string>

#include "talen/talen_error.h"
#include "user/win32.h"

namespace ma {

constexpr DWORD kReportInformation = 1;
constexpr DWORD kReportWarning = 2;
constexpr DWORD kReportError = 3;
inline void inform(const std::u16string& text) { ReportMessage(kReportInformation, FALSE, text.c_str()); }
inline void warn(const std::u16string& text) { ReportMessage(kReportWarning, FALSE, text.c_str()); }
inline void fail(const std::u16string& text) { ReportMessage(kReportError, FALSE, text.c_str()); }

inline std::u16string number(long long v) {
  std::string n = std::to_string(v);
  return std::u16string(n.begin(), n.end());
}

// Display device i of the desktop (no device name, flags 0, full-size record).
inline bool displayDevice(DWORD i, DISPLAY_DEVICEW* dd) {
  *dd = DISPLAY_DEVICEW{};
  dd->cb = sizeof(*dd);
  return EnumDisplayDevicesW(nullptr, i, dd, 0) != FALSE;
}
inline bool attached(const DISPLAY_DEVICEW& dd) { return (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0; }

inline DEVMODEW clearedMode() {
  DEVMODEW m{};
  m.dmSize = sizeof(m);
  return m;
}
// Current settings, else registry settings, into a cleared record.
inline bool currentElseRegistry(PCWSTR name, DEVMODEW* mode) {
  *mode = clearedMode();
  if (EnumDisplaySettingsW(name, ENUM_CURRENT_SETTINGS, mode)) return true;
  return EnumDisplaySettingsW(name, ENUM_REGISTRY_SETTINGS, mode) != FALSE;
}

inline std::u16string upper(const WCHAR* text) {
  std::u16string s = text;
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}
inline bool contains(const std::u16string& text, const char16_t* part) {
  return text.find(part) != std::u16string::npos;
}
// A maker display: its adapter text, upper-cased, names the maker.
inline bool makerDisplay(const DISPLAY_DEVICEW& dd) { return contains(upper(dd.DeviceString), u"TALEN"); }

// The display index of the device of this name (exact comparison), or -1.
inline LONG displayIndexOf(const std::u16string& name) {
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i)
    if (name == dd.DeviceName) return static_cast<LONG>(i);
  return -1;
}

}  // namespace ma
