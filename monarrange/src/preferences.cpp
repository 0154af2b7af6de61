// The user's preference mask on boards of type 2: two animation bits of byte 1 and one of byte 2 off.
#include <string>

#include "monarrange/monarrange.h"

namespace {
constexpr size_t kPathChars = 260;
constexpr DWORD kDualViewBoard = 2;
using BoardTypeFn = DWORD(WINAPI*)(HDC dc);

// True when an attached display sits on a board of type 2.
bool hasDualViewBoard() {
  WCHAR dir[kPathChars] = {};
  UINT n = GetSystemDirectoryW(dir, kPathChars);
  if (n == 0 || n >= kPathChars) return false;
  HMODULE medpanel = LoadLibraryW((std::u16string(dir, n) + u"\\medpanel.dll").c_str());
  if (!medpanel) return false;
  auto boardType = reinterpret_cast<BoardTypeFn>(GetProcAddress(medpanel, "TalenBoardType"));
  bool found = false;
  // Without the entry the loop body never runs and the answer is false. After a hit the loop still
  // runs on to the last display.
  for (DWORD i = 0; boardType; ++i) {
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    if (!EnumDisplayDevicesW(nullptr, i, &dd, 0)) break;
    if (!(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    HDC dc = CreateDCW(dd.DeviceName, dd.DeviceName, nullptr, nullptr);
    if (!dc) continue;
    if (boardType(dc) == kDualViewBoard) found = true;
    DeleteDC(dc);
  }
  FreeLibrary(medpanel);
  return found;
}
}  // namespace

// Returns 1 only when byte 1 was changed. A missing board, key or value gives 0.
BOOL AdjustUserPreferencesMask(HINSTANCE, HWND) {
  if (!hasDualViewBoard()) return 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  BYTE mask[8] = {};
  DWORD size = sizeof(mask);
  DWORD type = 0;
  BOOL changed = 0;
  if (RegQueryValueExW(key, u"UserPreferencesMask", nullptr, &type, mask, &size) == ERROR_SUCCESS) {
    // This bit is cleared and written back whatever byte 1 holds, but does not by itself make the
    // result 1.
    mask[2] &= static_cast<BYTE>(~0x04);
    // Only these two values are replaced: 62 (0x3E) to 40 (0x28), and 30 (0x1E) to 8 (0x08). Both
    // steps clear the bits 0x16 and keep the others.
    if (mask[1] == 62) {
      mask[1] = 40;
      changed = 1;
    } else if (mask[1] == 30) {
      mask[1] = 8;
      changed = 1;
    }
    // size is the length the query gave, so the value keeps its stored length.
    RegSetValueExW(key, u"UserPreferencesMask", 0, REG_BINARY, mask, size);
  }
  RegCloseKey(key);
  return changed;
}
