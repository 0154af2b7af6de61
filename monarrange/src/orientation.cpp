// The orientation check: a display's mode shape against its panels' mounting, as medpanelfd reports it,
// switched on by the display's own registry values.
#include "monarrange/orientation.h"

#include <string>

#include "displays.h"
#include "libraries.h"
#include "monarrange/detection.h"

using namespace ma;

namespace {
using BoardTypeFn = DWORD(WINAPI*)(HDC);
using DualViewFn = DWORD(WINAPI*)(HDC, PCWSTR);
using ConnectionFn = DWORD(WINAPI*)(HDC, DWORD, DWORD*);
using PanelPositionFn = DWORD(WINAPI*)(HDC, DWORD, DWORD*);

constexpr PCWSTR kMedicalBoardNames[] = {u"MedPanel", u"MEDPANEL", nullptr};
constexpr DWORD kDualViewBoard = 2;
constexpr DWORD kPnPBoard = 6;
constexpr LONG kUndecided = -1;

// The defaults stand for a single panel with the check off, which is what a display gets when its
// key cannot be found or opened.
struct Tiling {
  DWORD rows = 1, columns = 1, checkOn = 0;
};

// A value that is missing, or whose size is not exactly four bytes, gives the fallback.
DWORD readDword(HKEY key, PCWSTR name, DWORD fallback) {
  DWORD value = 0, size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      size != sizeof(value))
    return fallback;
  return value;
}

// The tiling and the switch from the display's device key, from its "System" part on.
Tiling readTiling(const DISPLAY_DEVICEW& dd, DWORD boardType) {
  Tiling t;
  size_t length = 0;
  while (length < 128 && dd.DeviceKey[length]) ++length;
  const std::u16string key(dd.DeviceKey, length);
  // The device key starts with a kernel-style root that HKEY_LOCAL_MACHINE cannot open, so the
  // path is taken from "System" on. The search is case-sensitive, and without a hit the check
  // stays off.
  size_t at = key.find(u"System");
  if (at == std::u16string::npos) return t;
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str() + at, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return t;
  // Only type 2 reads a tiling; type 6 keeps one row and one column, and other types never switch
  // the check on.
  if (boardType == kDualViewBoard) {
    t.rows = readDword(hkey, u"NumRows", 1);
    t.columns = readDword(hkey, u"NumColumns", 1);
    t.checkOn = readDword(hkey, u"EnableEDIDFromMonitor", 0);
  } else if (boardType == kPnPBoard) {
    t.checkOn = readDword(hkey, u"TalenEnablePnP", 0);
  }
  RegCloseKey(hkey);
  return t;
}

// Gives the shape of one panel's share of the mode: 1 for portrait or square, 0 for landscape.
// With two columns, 2400 x 1600 gives each panel 1200 x 1600, so 1; 3200 x 1200 gives 1600 x 1200,
// so 0. Other tilings are undecided.
LONG shapeOf(const Tiling& t, DWORD w, DWORD h) {
  if (t.rows == 2 && t.columns == 1) return w <= h / 2 ? 1 : 0;
  if (t.rows == 1 && t.columns == 2) return w / 2 > h ? 0 : 1;
  if (t.rows == 1 && t.columns == 1) return h >= w ? 1 : 0;
  return kUndecided;
}

// Landscape mountings (0, 3) want shape 0, portrait ones (1, 4) shape 1; anything else fits.
bool mismatch(LONG position, LONG shape) {
  // The value -1, for an unread position or an undecided shape, is in neither list, so it never
  // counts as a mismatch.
  return ((position == 0 || position == 3) && shape == 1) || ((position == 1 || position == 4) && shape == 0);
}

LONG panelPosition(PanelPositionFn get, HDC dc, DWORD panel) {
  DWORD position = 0;
  return get(dc, panel, &position) ? static_cast<LONG>(position) : kUndecided;
}

bool medicalBoard(const DISPLAY_DEVICEW& dd) { return TextContainsAnyOf(dd.DeviceString, kMedicalBoardNames); }

// The return value says whether the display could be judged, and *match holds the verdict. Both
// matter to the caller, since a 0 return makes it ignore *match.
BOOL judge(const DISPLAY_DEVICEW& dd, HDC dc, HMODULE medpanel, HMODULE medpanelfd, BOOL* match) {
  if (MatchPanelModel(dc, kPanelLargeClasses)) {
    *match = 1;  // the maker's large panels are not checked
    return 1;
  }
  auto boardType = Entry<BoardTypeFn>(medpanel, "TalenBoardType");
  auto dualView = Entry<DualViewFn>(medpanel, "TalenDualViewEnabled");
  auto position = Entry<PanelPositionFn>(medpanelfd, "GetPanelPosition");
  auto connection = Entry<ConnectionFn>(medpanelfd, "GetConnection");
  if (!boardType || !dualView || !position || !connection) return 0;
  *match = 1;
  DWORD connected = 0;
  // Without a panel reported on connection 0 there is no mounting to compare, so the display
  // counts as not readable.
  if (connection(dc, 0, &connected) != 1 || !connected) return 0;
  const LONG first = panelPosition(position, dc, 0);
  DEVMODEW mode = clearedMode();
  EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &mode);
  const DWORD w = mode.dmPelsWidth, h = mode.dmPelsHeight;
  const Tiling tiling = readTiling(dd, boardType(dc));
  if (!tiling.checkOn) return 1;
  // One matching side is enough, so 1024 x 600 is held to be a start-up mode as well as 800 x 600.
  if (w == 640 || h == 480 || w == 800 || h == 600) {
    *match = 0;  // still a start-up mode
    return 1;
  }
  // In dual view the mode is compared whole with panel 0, and the tiling is left out.
  if (dualView(dc, dd.DeviceName) == 1) {
    if (mismatch(first, h >= w ? 1 : 0)) *match = 0;
    return 1;
  }
  const LONG shape = shapeOf(tiling, w, h);
  if (mismatch(first, shape)) *match = 0;
  // Outside dual view both panels share the mode, so one wrongly mounted panel is enough. If
  // position 1 cannot be read, it changes nothing.
  if (mismatch(panelPosition(position, dc, 1), shape)) *match = 0;
  return 1;
}
}  // namespace

DWORD CountMedPanelDisplays() {
  DWORD count = 0;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i)
    if (attached(dd) && !(dd.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER) && medicalBoard(dd)) ++count;
  return count;
}

// Without a display, a place for the verdict or a device context it returns 0 and leaves *match as
// the caller set it.
BOOL CheckDisplayOrientation(const DISPLAY_DEVICEW* display, HMODULE medpanel, HMODULE medpanelfd, BOOL* match) {
  if (!display || !match) return 0;
  HDC dc = CreateDCW(u"DISPLAY", display->DeviceName, nullptr, nullptr);
  if (!dc) return 0;
  BOOL judged = judge(*display, dc, medpanel, medpanelfd, match);
  DeleteDC(dc);
  return judged;
}

// Answers 0 only when a display was judged and did not fit. Missing libraries or unreadable
// displays therefore count as matching.
BOOL AllDisplaysMatchOrientation() {
  HMODULE medpanelfd = LoadSystemLibrary(u"medpanelfd.dll");
  if (!medpanelfd) {
    ReportMessage(kReportError, TRUE, u"monarrange failed to load medpanelfd.dll");
    return 1;
  }
  HMODULE medpanel = LoadSystemLibrary(u"medpanel.dll");
  if (!medpanel) {
    ReportMessage(kReportError, TRUE, u"monarrange failed to load medpanel.dll");
    FreeLibrary(medpanelfd);
    return 1;
  }
  BOOL result = 1;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    if (!attached(dd)) continue;
    DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof(monitor);
    // Only the adapter's first monitor is asked for; its description must carry the maker's name.
    if (!EnumDisplayDevicesW(dd.DeviceName, 0, &monitor, 0)) continue;
    if (!contains(monitor.DeviceString, u"Talen") || !medicalBoard(dd)) continue;
    BOOL match = 1;
    if (!CheckDisplayOrientation(&dd, medpanel, medpanelfd, &match)) {
      warn(u"Could not read orientation of display.");
      continue;
    }
    if (!match) result = 0;
  }
  FreeLibrary(medpanel);
  FreeLibrary(medpanelfd);
  return result;
}
